#include "orlim/search/plan_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "orlim/base/parallel.hpp"
#include "orlim/graph_build/driver.hpp"
#include "orlim/kernels/codes.hpp"
#include "orlim/kernels/distance.hpp"
#include "orlim/search/plan_choice.hpp"
#include "orlim/search/plan_rows.hpp"
#include "synthetic_data.hpp"

namespace {

using orlim::PointId;

// Every kernel variant the CPU runs, single or four at a time, gives the scalar sum, at every
// padded width, with the query at both ends of its clamped range.
TEST(CodeDistance, KernelsAgreeWithTheScalarSum) {
  std::mt19937 gen(3);
  std::uniform_int_distribution<int> byte(0, 255), level(-255, 510);
  for (std::size_t stride : {32, 64, 96, 128, 192, 1024}) {
    std::vector<std::uint8_t> c(stride);
    std::vector<std::int16_t> q(stride);
    for (auto& v : c) v = static_cast<std::uint8_t>(byte(gen));
    for (auto& v : q) v = static_cast<std::int16_t>(level(gen));
    q[0] = -255;
    q[stride - 1] = 510;
    const std::uint32_t want = orlim::code_distance_scalar(q.data(), c.data(), stride);
    if (orlim::avx2_supported()) {
      EXPECT_EQ(orlim::code_distance_avx2(q.data(), c.data(), stride), want) << stride;
    }
    if (orlim::avx512_supported()) {
      EXPECT_EQ(orlim::code_distance_avx512(q.data(), c.data(), stride), want) << stride;
    }
    EXPECT_EQ(orlim::code_distance_kernel()(q.data(), c.data(), stride), want) << stride;
    // Four different rows: the codes and their reversal, each at two offsets.
    std::vector<std::uint8_t> other(c.rbegin(), c.rend());
    other.push_back(7);
    const std::uint8_t* rows[4] = {c.data(), other.data(), other.data() + 1, c.data()};
    std::uint32_t want4[4];
    for (int r = 0; r < 4; ++r) want4[r] = orlim::code_distance_scalar(q.data(), rows[r], stride);
    std::vector<orlim::CodeDistX4Fn> kernels = {orlim::code_distance_x4_scalar,
                                                orlim::code_distance_x4_kernel()};
    if (orlim::avx2_supported()) kernels.push_back(orlim::code_distance_x4_avx2);
    if (orlim::avx512_supported()) kernels.push_back(orlim::code_distance_x4_avx512);
    for (const orlim::CodeDistX4Fn kernel : kernels) {
      std::uint32_t got[4];
      kernel(q.data(), rows, stride, got);
      for (int r = 0; r < 4; ++r) EXPECT_EQ(got[r], want4[r]) << stride << " row " << r;
    }
  }
}

// Codes decode to within half a step of each value, in rows of 32 bytes up to 32 dimensions and
// of whole 64-byte lines above; a query far outside the data's range is clamped instead of
// wrapping around.
TEST(CodeDistance, CodesStayWithinHalfAStep) {
  const std::size_t n = 50;
  for (const auto& [d, stride] :
       {std::pair<std::size_t, std::size_t>{20, 32}, {32, 32}, {70, 128}}) {
    const std::vector<float> x = orlim_test::clustered(n, d, 3, 4.0f, 5);
    const orlim::RowCodes codes = orlim::encode_rows(x, n, d);
    ASSERT_EQ(codes.stride, stride);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < d; ++j) {
        const float back = codes.offset[j] + codes.step * codes.row(i)[j];
        EXPECT_NEAR(back, x[i * d + j], 0.5f * codes.step * 1.0001f);
      }
      for (std::size_t j = d; j < codes.stride; ++j) EXPECT_EQ(codes.row(i)[j], 0);
    }
    std::vector<float> far(d, 1e30f);
    far[1] = -1e30f;
    std::vector<std::int16_t> q(codes.stride);
    orlim::encode_query(codes, far.data(), q.data());
    EXPECT_EQ(q[0], 510);
    EXPECT_EQ(q[1], -255);
  }
}

// On a built index the plan's search, whatever it ranks by, through the graph's rows or
// re-chosen ones, finds almost every true neighbour, lists each id once per row, and a beam as
// wide as the data finds them all (the re-chosen rows leave no node unreachable).
TEST(PlanSearch, FindsTheNeighboursOfABuiltIndex) {
  const std::size_t n = 3000, d = 24, n_q = 100, k = 10;
  const std::vector<float> all = orlim_test::clustered(n + n_q, d, 20, 3.0f, 11);
  const std::vector<float> x(all.begin(), all.begin() + n * d);
  const std::vector<float> queries(all.begin() + n * d, all.end());
  const orlim::Dataset data(x, n, d, orlim::Metric::Euclidean);
  auto pool = orlim::Pool::dedicated(2);
  ASSERT_TRUE(pool.has_value());
  pool->run([&] {
    orlim::BuildParams params;
    params.c_max = 256;
    const orlim::BuiltIndex built = orlim::build_index_with_cands(data, params, 0);
    using orlim::PlanRowChoice;
    using orlim::TraversalRows;
    for (const PlanRowChoice choice : {PlanRowChoice::Graph, PlanRowChoice::Pruned}) {
      for (const TraversalRows rows :
           {TraversalRows::Float32, TraversalRows::Codes, TraversalRows::Halves}) {
        orlim::PlanOptions options;
        options.traversal = rows;
        options.rows = choice;
        const orlim::QueryPlan plan = orlim::make_query_plan(data, built.graph, options);
        EXPECT_EQ(plan.coded(), rows == TraversalRows::Codes);
        EXPECT_EQ(plan.halved(), rows == TraversalRows::Halves);
        orlim::VisitedPool visited;
        for (std::size_t beam : {std::size_t{32}, n}) {
          orlim::PlanSearchStats stats;
          const orlim::SelfKnn found =
              orlim::plan_query(data, plan, visited, queries, n_q, 3 * k, beam, &stats);
          EXPECT_GT(stats.distances, 0u);
          std::size_t hits = 0;
          for (std::size_t q = 0; q < n_q; ++q) {
            const PointId* row = found.indices.data() + q * found.stride;
            EXPECT_EQ(std::set<PointId>(row, row + found.stride).size(), found.stride);
            std::vector<std::pair<float, PointId>> exact;
            for (std::size_t i = 0; i < n; ++i) {
              exact.emplace_back(orlim::sq_l2(&queries[q * d], &x[i * d], d), PointId(i));
            }
            std::partial_sort(exact.begin(), exact.begin() + k, exact.end());
            const std::set<PointId> got(row, row + found.stride);
            for (std::size_t j = 0; j < k; ++j) hits += got.count(exact[j].second);
          }
          const double recall = static_cast<double>(hits) / static_cast<double>(n_q * k);
          EXPECT_GE(recall, beam == n ? 0.999 : 0.95)
              << "rows " << static_cast<int>(rows) << " choice " << static_cast<int>(choice)
              << " beam " << beam;
        }
      }
    }
  });
}

// Re-chosen rows are well formed (ids below n, no self-loop, no repeat, at most the bound,
// nearest first by code distance) and the same whatever the number of workers; so is the tuned
// choice between them and the graph's rows.
TEST(PlanRows, PrunedAndTunedRowsAreWellFormedAndIndependentOfWorkers) {
  const std::size_t n = 6000, d = 16;
  const std::vector<float> x = orlim_test::clustered(n, d, 30, 2.0f, 5);
  const orlim::Dataset data(x, n, d, orlim::Metric::Euclidean);
  std::vector<orlim::PlanRowIds> pruned, tuned;
  for (std::size_t threads : {1, 2}) {
    auto pool = orlim::Pool::dedicated(threads);
    ASSERT_TRUE(pool.has_value());
    pool->run([&] {
      orlim::BuildParams params;
      params.c_max = 512;
      const orlim::BuiltIndex built = orlim::build_index_with_cands(data, params, 0);
      orlim::PlanOptions options;
      options.rows = orlim::PlanRowChoice::Pruned;
      pruned.push_back(orlim::make_query_plan(data, built.graph, options).rows);
      options.rows = orlim::PlanRowChoice::Tuned;
      tuned.push_back(orlim::make_query_plan(data, built.graph, options).rows);
    });
  }
  EXPECT_EQ(pruned[0], pruned[1]);
  EXPECT_EQ(tuned[0], tuned[1]);
  const orlim::RowCodes codes = orlim::encode_rows(x, n, d);
  const std::size_t width = pruned[0].size() / n;
  ASSERT_EQ(width % 16, 0u);
  ASSERT_GT(width, orlim::kPrunedWithReverse);
  std::vector<std::int16_t> from(codes.stride);
  for (std::size_t v = 0; v < n; ++v) {
    const PointId* row = pruned[0].data() + v * width;
    ASSERT_GE(row[0], 1u);
    ASSERT_LE(row[0], orlim::kPrunedWithReverse);
    std::set<PointId> seen;
    for (std::size_t j = 0; j < codes.stride; ++j) from[j] = codes.row(v)[j];
    std::uint32_t last = 0;
    for (std::size_t j = 1; j <= row[0]; ++j) {
      ASSERT_LT(row[j], n);
      EXPECT_NE(row[j], v);
      EXPECT_TRUE(seen.insert(row[j]).second);
      const std::uint32_t dist =
          orlim::code_distance_scalar(from.data(), codes.row(row[j]), codes.stride);
      EXPECT_GE(dist, last) << "row " << v << " entry " << j;
      last = dist;
    }
    for (std::size_t j = row[0] + 1; j < width; ++j) EXPECT_EQ(row[j], orlim::kNoPoint);
  }
}

// The trial's intrinsic dimension follows the data's, not the space's: points on a plane in 128
// dimensions read as 2 to 4 (the codes' rounding adds a little), points spread over all 128 read
// above the bound past which re-chosen rows are not made, and a set of one repeated point reads
// as 0, not as NaN.
TEST(RowTrial, EstimatesTheIntrinsicDimension) {
  const std::size_t n = 6000, d = 128;
  std::mt19937 rng(3);
  std::normal_distribution<float> gauss;
  std::vector<float> plane(n * d), full(n * d), same(n * d, 0.25f);
  std::vector<float> u(d), v(d);
  for (float& c : u) c = gauss(rng);
  for (float& c : v) c = gauss(rng);
  for (std::size_t i = 0; i < n; ++i) {
    const float a = gauss(rng), b = gauss(rng);
    for (std::size_t j = 0; j < d; ++j) {
      plane[i * d + j] = a * u[j] + b * v[j];
      full[i * d + j] = gauss(rng);
    }
  }
  struct Case {
    const char* name;
    const std::vector<float>* x;
    double lo, hi;
  };
  for (const Case& c :
       {Case{"plane", &plane, 1.5, 4.0}, Case{"full", &full, orlim::kMaxDimensionWorthPruning, 1e9},
        Case{"one point", &same, 0.0, 0.0}}) {
    const orlim::Dataset data(*c.x, n, d, orlim::Metric::Euclidean);
    const orlim::RowCodes codes = orlim::encode_rows(*c.x, n, d);
    const double dim = orlim::make_row_trial(data, codes).intrinsic_dimension;
    EXPECT_GE(dim, c.lo) << c.name;
    EXPECT_LE(dim, c.hi) << c.name;
  }
}

TEST(VisitedTags, WrapAroundClearsTheMarks) {
  orlim::VisitedTags tags(4);
  tags.epoch = 65535;
  tags.tags = {65535, 1, 0, 65535};
  tags.next_search();
  EXPECT_EQ(tags.epoch, 1);
  EXPECT_EQ(tags.tags, (std::vector<std::uint16_t>{0, 0, 0, 0}));
}

}  // namespace
