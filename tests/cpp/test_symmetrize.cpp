/*
 * Tests for symmetrize_flat and approx_medoid. Fixtures are written as nested id vectors, turned
 * into a FlatAdjacency (rows of r slots plus a degree per node) by to_flat and read back by
 * to_lists, so expected rows compare with EXPECT_EQ. Hand-made line graphs pin down reverse edges,
 * self loops, repeats and ties at the cut. A naive set-based merge checks a random graph, and the
 * result must not change with thread count or node order. Malformed rows and orders must throw
 * Failure, and the medoid tests cover empty input, ties, NaN and float rounding of the centroid.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orlim/base/failure.hpp"
#include "orlim/base/parallel.hpp"
#include "orlim/data/dataset.hpp"
#include "orlim/graph_build/symmetrize.hpp"
#include "orlim/index/graph.hpp"
#include "orlim/kernels/distance.hpp"

namespace orlim {
namespace {

using Lists = std::vector<std::vector<PointId>>;

// Lists longer than r fail the EXPECT_LE, and the copy is then cut to r so it never writes past
// the row; slots after the degree are left as the FlatAdjacency constructor set them.
FlatAdjacency to_flat(const Lists& lists, std::size_t r) {
  FlatAdjacency flat(lists.size(), r);
  for (std::size_t v = 0; v < lists.size(); ++v) {
    EXPECT_LE(lists[v].size(), r) << "fixture list longer than the row";
    const std::size_t degree = std::min(lists[v].size(), r);
    std::copy_n(lists[v].begin(), degree, flat.row(v).begin());
    flat.degrees[v] = static_cast<std::uint32_t>(degree);
  }
  return flat;
}

// Builds one vector per node from flat.list(v), so symmetrize_flat output compares directly with
// fixture Lists.
Lists to_lists(const FlatAdjacency& flat) {
  Lists lists(flat.n);
  for (std::size_t v = 0; v < flat.n; ++v) {
    const auto list = flat.list(v);
    lists[v].assign(list.begin(), list.end());
  }
  return lists;
}

// Calls symmetrize_flat without a node order, so the default order is used.
FlatAdjacency symmetrize(const Dataset& data, const Lists& pruned, std::size_t r) {
  const FlatAdjacency flat = to_flat(pruned, r);
  return symmetrize_flat(data, flat.slots, flat.degrees, flat.n, r);
}

// Every node's out- and in-neighbours as a set without the node itself; above r, the r nearest
// by (squared distance, id). Rows in ascending id.
Lists naive_symmetrize(const Dataset& data, const Lists& pruned, std::size_t r) {
  // The sets drop repeated ids and keep them ascending; inserting u into merged[w] adds the
  // reverse edge, which requires every w to be below pruned.size().
  std::vector<std::set<PointId>> merged(pruned.size());
  for (std::size_t u = 0; u < pruned.size(); ++u) {
    for (const PointId w : pruned[u]) {
      merged[u].insert(w);
      merged[w].insert(static_cast<PointId>(u));
    }
  }
  Lists out(pruned.size());
  for (std::size_t v = 0; v < pruned.size(); ++v) {
    // Self loops are erased only after the merge, because an edge u→u puts u into its own set.
    merged[v].erase(static_cast<PointId>(v));
    std::vector<std::pair<float, PointId>> near;
    for (const PointId w : merged[v]) {
      near.push_back({sq_l2_scalar(data.row(v), data.row(w), data.d), w});
    }
    // Pairs sort by distance and then id, so ties at the cut keep the smaller id: on the line {0,
    // 1, -1} with r = 1, node 0 sees (1, 1) and (1, 2) and keeps id 1.
    std::sort(near.begin(), near.end());
    if (near.size() > r) near.resize(r);
    for (const auto& [dist, w] : near) out[v].push_back(w);
    // Kept ids are re-sorted because symmetrize_flat rows are ascending by id.
    std::sort(out[v].begin(), out[v].end());
  }
  return out;
}

// Points on a line at the given coordinates.
struct Line {
  // values is declared before data, so it is filled first and data is built from the moved-in
  // vector; swapping the declarations would give Dataset a moved-from vector.
  explicit Line(std::vector<float> x)
      : values(std::move(x)), data(values, values.size(), 1, Metric::Euclidean) {}
  std::vector<float> values;
  Dataset data;
};

TEST(SymmetrizeFlat, SmallGraphs) {
  struct Case {
    const char* name;
    std::vector<float> x;
    std::size_t r;
    Lists pruned;
    Lists want;
  };
  // A hub at 0 with 24 in-edges from points at distance 1 on both sides: enough ties that the
  // selection reorders them, and only the smallest ids may survive.
  Case ties{"many ties at the cut go to the smallest ids", {0}, 5, {{}}, {{1, 2, 3, 4, 5}}};
  // Even i sit at 1 and odd i at -1, all at distance 1 from the hub, which keeps only ids 1 to 5
  // while each spoke keeps its single edge to 0.
  for (int i = 1; i <= 24; ++i) {
    ties.x.push_back(i % 2 == 0 ? 1.0f : -1.0f);
    ties.pruned.push_back({0});
    ties.want.push_back({0});
  }
  // In "tie at the cut, listed high id first", ids 2 and 3 both lie at squared distance 4 from
  // node 0, so after id 1 only id 2 fits in r = 2.
  const std::vector<Case> cases = {
      ties,
      {"reverse edges added, isolated node stays empty",
       {0, 1, 2, 3},
       3,
       {{1}, {0}, {}, {1}},
       {{1}, {0, 3}, {}, {1}}},
      {"self loops and repeats removed", {0, 1}, 3, {{1, 0, 1}, {1}}, {{1}, {0}}},
      {"at most r ids kept whole, ascending",
       {0, 5, 1, 9},
       3,
       {{3, 1}, {}, {0}, {}},
       {{1, 2, 3}, {0}, {0}, {0}}},
      {"above r the nearest are kept",
       {0, 1, 2, 3, 4, 5},
       2,
       {{}, {0}, {0}, {0}, {0}, {0}},
       {{1, 2}, {0}, {0}, {0}, {0}, {0}}},
      {"tie at the cut goes to the smaller id", {0, 1, -1}, 1, {{}, {0}, {0}}, {{1}, {0}, {0}}},
      {"tie at the cut, listed high id first",
       {0, 1, -2, 2},
       2,
       {{3, 2}, {0}, {}, {}},
       {{1, 2}, {0}, {0}, {0}}},
      {"no edges", {0, 1, 2}, 1, {{}, {}, {}}, {{}, {}, {}}},
      {"no nodes", {}, 4, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Line line(c.x);
    const FlatAdjacency got = symmetrize(line.data, c.pruned, c.r);
    EXPECT_EQ(to_lists(got), c.want);
    // Slots past the degree must hold kNoPoint, not stale ids.
    for (std::size_t v = 0; v < got.n; ++v) {
      for (std::size_t j = got.degrees[v]; j < c.r; ++j) EXPECT_EQ(got.row(v)[j], kNoPoint);
    }
  }
}

TEST(SymmetrizeFlat, MatchesTheNaiveMergeAndDoesNotDependOnTheThreadCount) {
  constexpr std::size_t kN = 3000;
  constexpr std::size_t kD = 5;
  // A small r makes hub nodes overflow their rows, so the nearest-r cut is exercised.
  constexpr std::size_t kR = 6;
  std::mt19937 gen(99);
  std::normal_distribution<float> normal;
  std::vector<float> values(kN * kD);
  for (float& v : values) v = normal(gen);
  const Dataset data(values, kN, kD, Metric::Euclidean);
  // Random one-way lists, a few hubs to push many nodes past r, with self loops and repeats.
  std::uniform_int_distribution<PointId> any(0, kN - 1);
  std::uniform_int_distribution<PointId> hub(0, 20);
  // Degrees run from 0 to kR inclusive, so empty and full rows both occur.
  std::uniform_int_distribution<std::size_t> degree(0, kR);
  Lists pruned(kN);
  for (auto& list : pruned) {
    list.resize(degree(gen));
    // About one edge in three goes to hub ids 0 to 20; any can pick the node itself or repeat an
    // id.
    for (PointId& w : list) w = gen() % 3 == 0 ? hub(gen) : any(gen);
  }
  const Lists want = naive_symmetrize(data, pruned, kR);

  // Slot threads - 1 holds the result built with that many threads, assigned inside the pool's
  // run.
  std::optional<FlatAdjacency> by_threads[2];
  for (std::size_t threads : {1, 2}) {
    std::optional<Pool> pool = Pool::dedicated(threads);
    ASSERT_TRUE(pool.has_value());
    pool->run([&] { by_threads[threads - 1] = symmetrize(data, pruned, kR); });
  }
  EXPECT_EQ(to_lists(*by_threads[0]), want);
  // Both thread counts must give identical slots and degrees, not just equal lists.
  EXPECT_EQ(by_threads[0]->slots, by_threads[1]->slots);
  EXPECT_EQ(by_threads[0]->degrees, by_threads[1]->degrees);
  // The two-thread result must also pass check_graph_invariants with degree bound kR.
  EXPECT_NO_THROW(check_graph_invariants(Graph::from_flat(*by_threads[1], 0), kR));

  // Taking the nodes in another order gives the same rows.
  std::vector<PointId> order(kN);
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), gen);
  const FlatAdjacency flat = to_flat(pruned, kR);
  std::optional<Pool> pool = Pool::dedicated(2);
  ASSERT_TRUE(pool.has_value());
  std::optional<FlatAdjacency> reordered;
  // order is a shuffled permutation of all node ids; passing it must leave every row unchanged.
  pool->run(
      [&] { reordered = symmetrize_flat(data, flat.slots, flat.degrees, flat.n, kR, order); });
  EXPECT_EQ(reordered->slots, by_threads[0]->slots);
  EXPECT_EQ(reordered->degrees, by_threads[0]->degrees);
}

TEST(SymmetrizeFlat, RejectsMalformedPrunedRows) {
  const Line line({0, 1, 2});
  FlatAdjacency flat = to_flat({{1}, {2}, {0}}, 2);
  // n varies while slots and degrees stay sized for three nodes.
  const auto run = [&](std::size_t n) {
    symmetrize_flat(line.data, flat.slots, flat.degrees, n, flat.r);
  };
  EXPECT_NO_THROW(run(3));
  // With n = 2 the three-row arrays are too long.
  EXPECT_THROW(run(2), Failure) << "rows and degrees longer than n";

  flat.row(1)[0] = 3;
  // Id 3 is not below n = 3.
  EXPECT_THROW(run(3), Failure) << "id out of range";
  flat.row(1)[0] = 2;
  flat.degrees[2] = 3;
  // Degree 3 exceeds r = 2.
  EXPECT_THROW(run(3), Failure) << "degree above r";

  // An order that is not a permutation of the nodes would leave rows unwritten.
  flat.degrees[2] = 1;
  const std::vector<PointId> good_order = {2, 0, 1};
  EXPECT_NO_THROW(symmetrize_flat(line.data, flat.slots, flat.degrees, 3, flat.r, good_order));
  // The bad orders are too short, hold a repeat, and hold an id out of range.
  const std::vector<std::vector<PointId>> bad_orders = {{0, 1}, {0, 1, 1}, {0, 1, 3}};
  for (const auto& order : bad_orders) {
    EXPECT_THROW(symmetrize_flat(line.data, flat.slots, flat.degrees, 3, flat.r, order), Failure);
  }

  // Three nodes over a dataset of two points.
  const Line short_line({0, 1});
  EXPECT_THROW(
      symmetrize_flat(short_line.data, to_flat({{1}, {2}, {0}}, 2).slots, flat.degrees, 3, 2),
      Failure)
      << "more nodes than points";
}

// In "clear winner" the sums are 23 per axis, giving centroid (4.6, 4.6); point 3 at (3, 3) lies
// at squared distance 2 × 1.6² = 5.12, far closer than any corner.
TEST(ApproxMedoid, PointNearestTheCentroid) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> values;
    std::size_t n;
    std::size_t d;
    PointId want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, 0, 3, 0},
      {"no dimensions", {}, 4, 0, 0},
      {"single point", {7, 7}, 1, 2, 0},
      {"clear winner", {0, 0, 10, 0, 0, 10, 3, 3, 10, 10}, 5, 2, 3},  // centroid (4.6, 4.6)
      // Centroid 0; ids 1 and 2 at distance 1, the smaller id wins even when listed later.
      {"tie to the smaller id", {-2, 1, -1, 2}, 4, 1, 1},
      // The centroid is NaN, so no distance is a number and nothing wins.
      {"NaN never wins", {1, nan, 3}, 3, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Dataset data(c.values, c.n, c.d, Metric::Euclidean);
    EXPECT_EQ(approx_medoid(data), c.want);
  }
}

TEST(ApproxMedoid, ScalesByTheFloat32ReciprocalOfN) {
  // Six values a few ulps apart near 5.52. sum * float(1/6) lands one ulp above sum / 6, and the
  // nearest point moves from id 0 (the divide's answer) to id 4.
  const std::vector<std::uint32_t> bits = {1085321749, 1085321752, 1085321753,
                                           1085321748, 1085321750, 1085321748};
  std::vector<float> values;
  // bit_cast places the exact bit patterns in the floats, with no decimal rounding in between.
  for (const std::uint32_t b : bits) values.push_back(std::bit_cast<float>(b));
  const Dataset data(values, values.size(), 1, Metric::Euclidean);
  EXPECT_EQ(approx_medoid(data), 4u);
}

}  // namespace
}  // namespace orlim
