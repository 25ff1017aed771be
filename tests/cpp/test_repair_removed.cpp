// Repairing the edges around removed points, against a step-by-step reference on integer
// coordinates (every distance exact, so the rule decides, not rounding).
#include "orlim/index/repair_removed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "orlim/base/parallel.hpp"
#include "orlim/kernels/distance.hpp"

namespace {

using orlim::PointId;

// Builds a random graph for one seed: integer coordinates from 0 to 11, rows that may repeat ids
// or list the point itself, and about one point in three marked removed; reference() then derives
// the rows the repair must produce.
struct Fixture {
  std::size_t n = 90, d = 3, r = 6;
  std::vector<float> values;
  std::vector<std::vector<PointId>> rows;
  std::vector<std::uint8_t> removed;

  explicit Fixture(unsigned seed) {
    std::mt19937 gen(seed);
    // Small integer coordinates keep every squared distance exact in float, so equal distances
    // really tie and the tie rules are exercised.
    for (std::size_t i = 0; i < n * d; ++i) values.push_back(static_cast<float>(gen() % 12));
    for (std::size_t v = 0; v < n; ++v) {
      // Up to r + 4 entries, repeats and the point itself now and then.
      std::vector<PointId> row;
      // Degree runs from 0 to r + 4, so some rows are empty and some are longer than r and must be
      // cut.
      const std::size_t degree = gen() % (r + 5);
      for (std::size_t j = 0; j < degree; ++j) {
        row.push_back(gen() % 15 == 0 ? static_cast<PointId>(v) : static_cast<PointId>(gen() % n));
      }
      rows.push_back(row);
      removed.push_back(gen() % 3 == 0 ? 1 : 0);
    }
  }

  float dist(PointId a, PointId b) const {
    return orlim::sq_l2(values.data() + a * d, values.data() + b * d, d);
  }

  std::vector<std::vector<PointId>> reference() const {
    std::vector<std::vector<PointId>> out(n);
    for (std::size_t v = 0; v < n; ++v) {
      const auto& list = rows[v];
      const bool lists_removed =
          std::any_of(list.begin(), list.end(), [&](PointId u) { return removed[u] != 0; });
      if (removed[v]) continue;
      // A live row that names no removed point is copied as is, repeats and self-entries included.
      if (!lists_removed) {
        out[v] = list;
        continue;
      }
      // own holds the live neighbours without v or repeats; dead keys each removed neighbour by
      // (distance from v, position in the row), so equally far removed neighbours keep their row
      // order.
      std::vector<PointId> own;
      std::vector<std::pair<float, std::size_t>> dead;
      for (std::size_t j = 0; j < list.size(); ++j) {
        if (removed[list[j]]) {
          dead.emplace_back(dist(static_cast<PointId>(v), list[j]), j);
        } else if (list[j] != v && std::find(own.begin(), own.end(), list[j]) == own.end()) {
          own.push_back(list[j]);
        }
      }
      std::sort(own.begin(), own.end());
      std::sort(dead.begin(), dead.end());
      std::vector<std::pair<float, PointId>> second;
      // Only the nearest kRepairSources removed neighbours lend their rows; a removed id listed
      // twice counts as two sources.
      for (std::size_t s = 0; s < std::min(dead.size(), orlim::kRepairSources); ++s) {
        for (PointId u : rows[list[dead[s].second]]) {
          const std::pair<float, PointId> entry{dist(static_cast<PointId>(v), u), u};
          if (!removed[u] && u != v && std::find(own.begin(), own.end(), u) == own.end() &&
              std::find(second.begin(), second.end(), entry) == second.end()) {
            second.push_back(entry);
          }
        }
      }
      // Second-hand candidates order by distance from v, then by id.
      std::sort(second.begin(), second.end());
      std::vector<PointId> row = own;
      for (const auto& entry : second) row.push_back(entry.second);
      // own comes first, so the cut drops second-hand entries first: with four own neighbours and
      // r = 6, at most two are added.
      if (row.size() > r) row.resize(r);
      out[v] = row;
    }
    return out;
  }
};

TEST(RepairRemoved, LiveNeighboursFirstThenTheNearestOfTheRemovedOnesLists) {
  auto pool = orlim::Pool::dedicated(2);
  ASSERT_TRUE(pool.has_value());
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    const Fixture f(seed);
    // Flattens the rows into offsets and neighbors, where row v spans offsets[v] to offsets[v +
    // 1].
    std::vector<std::size_t> offsets{0};
    std::vector<PointId> neighbors;
    for (const auto& row : f.rows) {
      neighbors.insert(neighbors.end(), row.begin(), row.end());
      offsets.push_back(neighbors.size());
    }
    const orlim::Dataset data(f.values, f.n, f.d, orlim::Metric::Euclidean);
    orlim::LinkedRows got;
    pool->run([&] {
      got = orlim::repair_removed(data, orlim::GraphView(offsets, neighbors, 0), f.removed, f.r);
    });
    const auto want = f.reference();
    ASSERT_EQ(got.offsets.size(), f.n + 1);
    for (std::size_t v = 0; v < f.n; ++v) {
      const std::vector<PointId> row(got.neighbors.begin() + got.offsets[v],
                                     got.neighbors.begin() + got.offsets[v + 1]);
      EXPECT_EQ(row, want[v]) << "seed " << seed << " row " << v;
      // No repaired row may name a removed point.
      for (PointId u : row) EXPECT_FALSE(f.removed[u]) << "seed " << seed << " row " << v;
    }
  }
}

}  // namespace
