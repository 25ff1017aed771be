/*
 * Checks GraphIndex end to end on clustered synthetic data. It covers a borrowed view that must
 * answer exactly like the index it borrows from, distinct-neighbour rows that fall back to exact
 * search when the graph has no edges, cosine distances around zero vectors, the messages borrow
 * gives for graphs that do not fit, and the BuildParams table of names and range checks. Every
 * build and query runs inside a two-worker dedicated pool. exact_ids is the ground truth, a plain
 * scan sorted by closer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orlim/base/failure.hpp"
#include "orlim/base/parallel.hpp"
#include "orlim/graph_build/build_params.hpp"
#include "orlim/index/graph_index.hpp"
#include "synthetic_data.hpp"

namespace orlim {
namespace {

constexpr std::size_t kD = 8;

// Returns the parameters every test here starts from; only the metric varies, and the
// distinct-rows test overrides c_max and fanout on top.
BuildParams small_leaves(Metric metric) {
  BuildParams p;
  p.c_max = 32;  // several leaves even for a few hundred points
  p.l_max = 16;
  p.r = 12;
  p.metric = metric;
  return p;
}

// Exact k nearest of `q` among the rows of `values` by (squared distance, id), skipping `skip`.
std::vector<PointId> exact_ids(const Dataset& data, const float* q, std::size_t k, PointId skip) {
  // The distance is summed in float, column by column; the skip test passes a row's own id to
  // leave it out, while kNoPoint is passed to keep every row.
  std::vector<Neighbor> all;
  for (std::size_t j = 0; j < data.n; ++j) {
    if (j == skip) continue;
    float s = 0.0f;
    for (std::size_t c = 0; c < data.d; ++c) s += (q[c] - data.row(j)[c]) * (q[c] - data.row(j)[c]);
    all.push_back(Neighbor{static_cast<PointId>(j), s});
  }
  std::sort(all.begin(), all.end(), closer);
  std::vector<PointId> ids;
  // Requires k to be at most the number of rows kept, or all[p] reads past the end.
  for (std::size_t p = 0; p < k; ++p) ids.push_back(all[p].id);
  return ids;
}

// For both metrics, a view built by borrow over the built index's own values and graph must give
// identical answers.
TEST(GraphIndex, BorrowedRowsAnswerExactlyAsTheBuiltIndex) {
  for (const Metric metric : {Metric::Euclidean, Metric::Cosine}) {
    SCOPED_TRACE(static_cast<int>(metric));
    const std::vector<float> values = orlim_test::clustered(400, kD, 5, 3.0f, 7);
    const std::vector<float> queries = orlim_test::clustered(50, kD, 5, 3.0f, 8);
    Pool::dedicated(2)->run([&] {
      const GraphIndex built = GraphIndex::build(values, 400, kD, small_leaves(metric));
      const GraphIndex borrowed = GraphIndex::borrow(built.stored_values(), built.n(), built.d(),
                                                     built.params(), built.graph());
      EXPECT_EQ(borrowed.stored_values().data(), built.stored_values().data());  // no copy
      const SelfKnn a = built.query(queries, 50, SearchParams{10, 32});
      const SelfKnn b = borrowed.query(queries, 50, SearchParams{10, 32});
      // Equality is exact, not within a tolerance, because both indexes read the same stored bytes
      // and the same graph.
      EXPECT_EQ(a.indices, b.indices);
      EXPECT_EQ(a.distances, b.distances);
      EXPECT_EQ(built.self_knn_distinct(5, 32).indices, borrowed.self_knn_distinct(5, 32).indices);
    });
  }
}

TEST(GraphIndex, DistinctRowsFallBackToExactWhenTheGraphCannotFillThem) {
  // With a single point per leaf the graph has no edges: a query search reaches only its 16
  // seeds and a self search only the point, so rows of 20 must be completed exactly.
  const std::vector<float> values = orlim_test::clustered(300, kD, 3, 2.0f, 11);
  BuildParams params = small_leaves(Metric::Euclidean);
  // Together with fanout 1 this leaves the graph without edges, which the assertion below confirms
  // before any search.
  params.c_max = 1;
  params.fanout = 1;
  Pool::dedicated(2)->run([&] {
    const GraphIndex index = GraphIndex::build(values, 300, kD, params);
    ASSERT_TRUE(index.graph().neighbors.empty());
    constexpr std::size_t k = 20;
    // The ten queries are the first ten stored rows themselves, so each expected list holds the
    // query's own point at distance 0.
    const SelfKnn q = index.query_distinct({values.data(), 10 * kD}, 10, k, 16);
    const SelfKnn s = index.self_knn_distinct(k, 16);
    for (std::size_t i = 0; i < 10; ++i) {
      // Results are laid out k entries per query, so query i occupies [i * k, (i + 1) * k).
      const std::vector<PointId> got(q.indices.begin() + i * k, q.indices.begin() + (i + 1) * k);
      EXPECT_EQ(got, exact_ids(index.data(), index.data().row(i), k, kNoPoint)) << i;
      const std::vector<PointId> self(s.indices.begin() + i * k, s.indices.begin() + (i + 1) * k);
      EXPECT_EQ(self, exact_ids(index.data(), index.data().row(i), k, i)) << i;
    }
  });
}

TEST(GraphIndex, CosineZeroVectorsAreAtDistanceOne) {
  std::vector<float> values = orlim_test::clustered(200, kD, 4, 3.0f, 5);
  std::fill_n(values.begin() + 3 * kD, kD, 0.0f);  // row 3 is the zero vector
  std::vector<float> queries(values.begin(), values.begin() + 2 * kD);
  std::fill_n(queries.begin(), kD, 0.0f);  // query 0 too
  Pool::dedicated(2)->run([&] {
    const GraphIndex index = GraphIndex::build(values, 200, kD, small_leaves(Metric::Cosine));
    // k = 199 asks for every point but one, and a beam of 256 exceeds the 200 points, so each list
    // is complete.
    const SelfKnn q = index.query_distinct(queries, 2, 199, 256);
    for (std::size_t p = 0; p < 199; ++p) EXPECT_EQ(q.distances[p], 1.0f);  // zero query
    // The zero row is the farthest of all but anti-parallel points (distance above 1).
    const auto row = std::span(q.indices).subspan(199, 199);
    const auto at = std::find(row.begin(), row.end(), 3u) - row.begin();
    EXPECT_EQ(q.distances[199 + at], 1.0f);
    for (std::ptrdiff_t p = 0; p < at; ++p) EXPECT_LE(q.distances[199 + p], 1.0f);
  });
}

TEST(GraphIndex, BorrowRejectsGraphsThatDoNotFit) {
  const std::vector<float> values(4 * 2, 1.0f);
  // Five offsets for four points, starting at 0, never decreasing and ending at 3, the number of
  // ids: points 0, 1 and 2 each have one edge and point 3 has none.
  const std::vector<std::size_t> good_offsets = {0, 1, 2, 3, 3};
  const std::vector<PointId> good_ids = {1, 2, 3};
  struct Case {
    const char* name;
    std::vector<std::size_t> offsets;
    std::vector<PointId> ids;
    PointId entry;
    const char* message;
  };
  // Each case breaks one rule of the good graph, and only a substring of the message is checked.
  const std::vector<Case> cases = {
      {"too few offsets", {0, 1, 2, 3}, good_ids, 0, "row offsets for 4 points"},
      {"offsets not from 0", {1, 1, 2, 3, 3}, good_ids, 0, "start at 0"},
      {"offsets decrease", {0, 2, 1, 3, 3}, good_ids, 0, "decrease at row 2"},
      {"offsets past the edges", {0, 1, 2, 3, 4}, good_ids, 0, "end at 4 but there are 3"},
      {"edge id out of range", good_offsets, {1, 4, 3}, 0, "edge 1 has id 4"},
      {"entry out of range", good_offsets, good_ids, 4, "entry point 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A try block rather than EXPECT_THROW so the message of the Failure can be inspected;
    // returning normally is reported as "accepted".
    try {
      GraphIndex::borrow(values, 4, 2, BuildParams{}, GraphView(c.offsets, c.ids, c.entry));
      ADD_FAILURE() << "accepted";
    } catch (const Failure& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // Entry 3 is the last valid id, so this pins the boundary that the entry 4 case falls just past.
  EXPECT_NO_THROW(
      GraphIndex::borrow(values, 4, 2, BuildParams{}, GraphView(good_offsets, good_ids, 3)));
}

TEST(BuildParams, TableDrivesDefaultsAndChecks) {
  // The defaults must pass every check, reported as an empty message.
  EXPECT_EQ(build_params_error(BuildParams{}), "");
  std::vector<std::string> names;
  // The table's order is pinned here, so adding or reordering a parameter must update this list.
  for (const BuildParamSpec& decl : kBuildParamSpecs) names.push_back(decl.name);
  EXPECT_EQ(names, (std::vector<std::string>{"m", "l_max", "r", "alpha", "fanout", "c_min", "c_max",
                                             "runs", "seed"}));
  struct Case {
    void (*edit)(BuildParams&);
    const char* message;
  };
  // Each case edits one field of the defaults, and the message must name the allowed range and
  // echo the value received.
  const Case cases[] = {
      {[](BuildParams& p) { p.m = 17; }, "m must be between 1 and 16, got 17"},
      {[](BuildParams& p) { p.r = 0; }, "r must be between 1 and 65536, got 0"},
      {[](BuildParams& p) { p.alpha = 0.5f; }, "alpha must be at least 1, got 0.5"},
      {[](BuildParams& p) { p.alpha = __builtin_nanf(""); }, "alpha must be at least 1, got nan"},
      {[](BuildParams& p) { p.runs = 0; }, "runs must be between 1 and 1024, got 0"},
  };
  for (const Case& c : cases) {
    BuildParams p;
    c.edit(p);
    EXPECT_EQ(build_params_error(p), c.message);
  }
}

}  // namespace
}  // namespace orlim
