// Linking new points into a graph, against a step-by-step reference on integer coordinates (every
// distance exact, so the rule decides, not rounding).
#include "orlim/index/link_points.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "orlim/base/failure.hpp"
#include "orlim/base/parallel.hpp"
#include "orlim/kernels/distance.hpp"

namespace {

using orlim::kNoPoint;
using orlim::PointId;

// Builds 60 old points that already have neighbour rows, plus 25 new points with ids 60 to 84,
// each with 12 candidate slots. The rows are kept as offsets into one flat neighbour array.
struct Fixture {
  std::size_t old_n = 60, m = 25, d = 4, r = 5, width = 12;
  std::vector<float> values;
  std::vector<std::size_t> offsets{0};
  std::vector<PointId> neighbors;
  std::vector<PointId> cands;

  explicit Fixture(unsigned seed) {
    std::mt19937 gen(seed);
    const std::size_t n = old_n + m;
    // Integer coordinates 0 to 19 make every squared distance an integer of at most 4 * 19^2 =
    // 1444, so float holds them exactly.
    for (std::size_t i = 0; i < n * d; ++i) values.push_back(static_cast<float>(gen() % 20));
    for (std::size_t v = 0; v < old_n; ++v) {
      // Some old rows are longer than r: only their first r entries count.
      const std::size_t degree = v % 7 == 0 ? r + 3 : gen() % (r + 1);
      std::vector<PointId> row;
      // Draws until the row has distinct neighbours other than v; this ends because degree (at
      // most 8) is below old_n.
      while (row.size() < degree) {
        const auto u = static_cast<PointId>(gen() % old_n);
        if (u != v && std::find(row.begin(), row.end(), u) == row.end()) row.push_back(u);
      }
      neighbors.insert(neighbors.end(), row.begin(), row.end());
      offsets.push_back(neighbors.size());
    }
    // Padding, repeats, the point itself and other new points among the candidates.
    for (std::size_t p = 0; p < m; ++p) {
      for (std::size_t j = 0; j < width; ++j) {
        const unsigned pick = gen() % 10;
        // About one slot in ten is padding, one in ten is the point itself, and the rest are any
        // id below n, new points included.
        cands.push_back(pick == 0   ? kNoPoint
                        : pick == 1 ? static_cast<PointId>(old_n + p)
                                    : static_cast<PointId>(gen() % n));
      }
      // Forces slots 1 and 2 of every list to hold the same candidate.
      cands[p * width + 1] = cands[p * width + 2];
    }
  }

  float dist(PointId a, PointId b) const {
    return orlim::sq_l2(values.data() + a * d, values.data() + b * d, d);
  }
  // Pairs sort by distance, then by id, so equal distances keep the smaller id first.
  std::vector<std::pair<float, PointId>> nearest_first(PointId p, std::vector<PointId> ids) const {
    std::vector<std::pair<float, PointId>> out;
    for (PointId u : ids) out.emplace_back(dist(p, u), u);
    std::sort(out.begin(), out.end());
    return out;
  }

  // The rows over all points, as the header describes them, one step at a time.
  std::vector<std::vector<PointId>> reference(float alpha) const {
    const std::size_t n = old_n + m;
    std::vector<std::vector<PointId>> rows(n);
    for (std::size_t v = 0; v < old_n; ++v) {
      rows[v].assign(neighbors.begin() + offsets[v], neighbors.begin() + offsets[v + 1]);
    }
    std::vector<std::vector<PointId>> incoming(n);
    std::vector<bool> touched(n, false);
    for (std::size_t p = 0; p < m; ++p) {
      const auto self = static_cast<PointId>(old_n + p);
      std::vector<PointId> ids;
      for (std::size_t j = 0; j < width; ++j) {
        const PointId c = cands[p * width + j];
        // Drops padding, self and repeats, keeping first-seen order; the sort that follows fixes
        // the final order anyway.
        if (c != kNoPoint && c != self && std::find(ids.begin(), ids.end(), c) == ids.end()) {
          ids.push_back(c);
        }
      }
      std::vector<PointId> kept;
      for (const auto& [dp, u] : nearest_first(self, ids)) {
        // At most r neighbours are kept, taken in nearest-first order.
        if (kept.size() == r) break;
        bool shadowed = false;
        // Distances are squared, so alpha is squared. With alpha = 1.5, dp = 10 and dist(c, u) =
        // 4, 10 > 2.25 * 4 = 9 drops u.
        for (PointId c : kept) shadowed |= dp > alpha * alpha * dist(c, u);
        if (!shadowed) kept.push_back(u);
      }
      rows[self] = kept;
      touched[self] = true;
      // Each kept neighbour gets a reverse edge from the new point. Only touched rows are rebuilt
      // in the second pass.
      for (PointId u : kept) {
        incoming[u].push_back(self);
        touched[u] = true;
      }
    }
    for (std::size_t v = 0; v < n; ++v) {
      if (!touched[v]) continue;
      // Untouched old rows keep all their entries, even past r. Touched rows keep their first r
      // and then gain the reverse edges that are not already in the row.
      std::vector<PointId> row(rows[v].begin(), rows[v].begin() + std::min(rows[v].size(), r));
      for (PointId u : incoming[v]) {
        if (u != v && std::find(row.begin(), row.end(), u) == row.end()) row.push_back(u);
      }
      if (row.size() > r) {
        const auto scored = nearest_first(static_cast<PointId>(v), row);
        row.clear();
        // An overfull row keeps its r nearest, with ties going to the smaller id.
        for (std::size_t j = 0; j < r; ++j) row.push_back(scored[j].second);
      }
      rows[v] = row;
    }
    return rows;
  }
};

TEST(LinkPoints, FollowsThePruneAndReverseEdgeRules) {
  auto pool = orlim::Pool::dedicated(2);
  ASSERT_TRUE(pool.has_value());
  for (unsigned seed : {1u, 2u, 3u}) {
    for (float alpha : {1.0f, 1.5f}) {
      const Fixture f(seed);
      const orlim::Dataset data(f.values, f.old_n + f.m, f.d, orlim::Metric::Euclidean);
      const orlim::GraphView graph(f.offsets, f.neighbors, 0);
      orlim::LinkedRows got;
      pool->run([&] { got = orlim::link_points(data, graph, f.cands, f.width, f.r, alpha); });
      const auto want = f.reference(alpha);
      // The result must hold one row for every point, old and new.
      ASSERT_EQ(got.offsets.size(), want.size() + 1);
      for (std::size_t v = 0; v < want.size(); ++v) {
        const std::vector<PointId> row(got.neighbors.begin() + got.offsets[v],
                                       got.neighbors.begin() + got.offsets[v + 1]);
        EXPECT_EQ(row, want[v]) << "seed " << seed << " alpha " << alpha << " row " << v;
      }
    }
  }
}

TEST(LinkPoints, RefusesCandidatesOutsideTheData) {
  Fixture f(4);
  // Id n, one past the last point, is out of range.
  f.cands[3] = static_cast<PointId>(f.old_n + f.m);
  const orlim::Dataset data(f.values, f.old_n + f.m, f.d, orlim::Metric::Euclidean);
  const orlim::GraphView graph(f.offsets, f.neighbors, 0);
  EXPECT_THROW(orlim::link_points(data, graph, f.cands, f.width, f.r, 1.2f), orlim::Failure);
  // This call still has the out-of-range id. It also uses a width of 11, which does not divide the
  // 300 candidates into whole rows.
  EXPECT_THROW(orlim::link_points(data, graph, f.cands, f.width - 1, f.r, 1.2f), orlim::Failure);
}

}  // namespace
