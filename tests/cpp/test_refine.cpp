#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "orlim/base/failure.hpp"
#include "orlim/base/parallel.hpp"
#include "orlim/kernels/distance.hpp"
#include "orlim/refine/join_candidates.hpp"
#include "orlim/refine/neighbor_lists.hpp"
#include "orlim/refine/recall_sample.hpp"
#include "orlim/refine/refine.hpp"
#include "orlim/search/bruteforce.hpp"
#include "synthetic_data.hpp"

namespace {

using orlim::BuildParams;
using orlim::Dataset;
using orlim::Metric;
using orlim::NeighborLists;
using orlim::PointId;
using orlim::RefineParams;
using orlim::SelfKnn;
using orlim_test::clustered;

SelfKnn refine(const Dataset& data, const BuildParams& build, const RefineParams& params,
               std::size_t k, std::size_t threads) {
  auto pool = orlim::Pool::dedicated(threads);
  SelfKnn out;
  pool->run([&] { out = orlim::knn_self_refine(data, build, params, k); });
  return out;
}

SelfKnn exact(const Dataset& data, std::size_t k) {
  auto pool = orlim::Pool::dedicated(2);
  SelfKnn out;
  pool->run([&] { out = orlim::knn_self_bruteforce(data, k); });
  return out;
}

// Leaves far smaller than the data, so that the joins have neighbours across leaves to find.
BuildParams small_leaves() {
  BuildParams p;
  p.c_max = 200;
  return p;
}

std::vector<float> uniform(std::size_t n, std::size_t d, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> v(n * d);
  for (float& x : v) x = u(gen);
  return v;
}

// Share of the exact k nearest others found; a point as near as the exact k-th counts (ties).
double recall(const SelfKnn& got, const SelfKnn& truth, std::size_t n) {
  const std::size_t k = truth.stride - 1;
  if (k == 0) return 1.0;
  std::size_t hits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const PointId* want = truth.indices.data() + i * truth.stride + 1;
    const float kth = truth.distances[i * truth.stride + k];
    for (std::size_t j = 1; j < got.stride; ++j) {
      const PointId id = got.indices[i * got.stride + j];
      const float dist = got.distances[i * got.stride + j];
      if (std::find(want, want + k, id) != want + k || dist <= kth) ++hits;
    }
  }
  return static_cast<double>(hits) / static_cast<double>(n * k);
}

// Row i: i first at distance 0, then distinct other points in (distance, id) order, each at its
// exact reported distance.
void expect_well_formed(const Dataset& data, const SelfKnn& got, std::size_t k) {
  const std::size_t n = data.n;
  ASSERT_EQ(got.stride, orlim::self_knn_stride(n, k));
  ASSERT_EQ(got.indices.size(), n * got.stride);
  ASSERT_EQ(got.distances.size(), n * got.stride);
  for (std::size_t i = 0; i < n; ++i) {
    const PointId* ids = got.indices.data() + i * got.stride;
    const float* dists = got.distances.data() + i * got.stride;
    ASSERT_EQ(ids[0], i);
    ASSERT_EQ(dists[0], 0.0f);
    std::set<PointId> seen{ids[0]};
    for (std::size_t j = 1; j < got.stride; ++j) {
      ASSERT_LT(ids[j], n) << "row " << i;
      ASSERT_TRUE(seen.insert(ids[j]).second) << "row " << i << " repeats " << ids[j];
      const float want = orlim::reported_distance(
          orlim::sq_l2(data.row(i), data.row(ids[j]), data.d), data.metric);
      ASSERT_EQ(dists[j], want) << "row " << i << " slot " << j;
      if (j > 1) {
        ASSERT_TRUE(dists[j - 1] < dists[j] || (dists[j - 1] == dists[j] && ids[j - 1] < ids[j]))
            << "row " << i << " out of order at slot " << j;
      }
    }
  }
}

TEST(RefineSelfKnn, RowsAreWellFormedOnEveryShape) {
  struct Case {
    const char* what;
    std::size_t n, d, k, c_max, fanout, rounds;
    Metric metric;
    bool duplicates;
  };
  const Case cases[] = {
      {"empty", 0, 8, 10, 200, 2, 10, Metric::Euclidean, false},
      {"one point", 1, 8, 10, 200, 2, 10, Metric::Euclidean, false},
      {"two points", 2, 8, 10, 200, 2, 10, Metric::Euclidean, false},
      {"k = 0", 300, 8, 0, 200, 2, 10, Metric::Euclidean, false},
      {"k covers the whole set", 40, 5, 60, 200, 2, 10, Metric::Euclidean, false},
      {"k = n - 1", 40, 5, 39, 200, 2, 10, Metric::Euclidean, false},
      {"several leaves", 2500, 16, 10, 200, 2, 10, Metric::Euclidean, false},
      {"cosine", 2500, 12, 7, 200, 2, 10, Metric::Cosine, false},
      {"no joins", 2500, 16, 10, 200, 2, 0, Metric::Euclidean, false},
      {"single-point leaves, random starts", 1500, 16, 10, 1, 1, 10, Metric::Euclidean, false},
      {"leaves shorter than the lists", 1500, 16, 10, 4, 1, 10, Metric::Euclidean, false},
      {"many exact duplicates", 1500, 6, 12, 200, 2, 10, Metric::Euclidean, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> values = clustered(c.n, c.d, 8, 5.0f, static_cast<std::uint32_t>(c.n + 7));
    if (c.duplicates) {
      // Every point is a copy of one of 20: rows are full of distance-0 ties.
      for (std::size_t i = 0; i < c.n; ++i) {
        std::copy_n(values.begin() + static_cast<std::ptrdiff_t>((i % 20) * c.d), c.d,
                    values.begin() + static_cast<std::ptrdiff_t>(i * c.d));
      }
    }
    const Dataset data(values, c.n, c.d, c.metric);
    BuildParams build = small_leaves();
    build.c_max = c.c_max;
    build.fanout = c.fanout;
    RefineParams params;
    params.max_rounds = c.rounds;
    const SelfKnn got = refine(data, build, params, c.k, 2);
    expect_well_formed(data, got, c.k);
    if (c.n > 0 && got.stride == c.n) {
      EXPECT_EQ(recall(got, exact(data, c.k), c.n), 1.0) << "rows short of the whole set";
    }
    if (c.duplicates) {
      EXPECT_EQ(recall(got, exact(data, c.k), c.n), 1.0);
    }
  }
}

// Floors from twelve seeds on 2 threads with the default refinement: clustered 0.9986-0.9995 and
// uniform 0.979-0.982, where the starting lists alone give 0.985-0.996 and 0.68-0.72. Uniform
// data is the case that needs the joins; the floors leave room for other seeds and schedules, not
// for joins that stopped working.
TEST(RefineSelfKnn, RecallAgainstExactNeighbours) {
  struct Case {
    const char* what;
    std::vector<float> values;
    std::size_t n, d;
    double floor;
  };
  const Case cases[] = {
      {"clustered", clustered(4000, 32, 20, 1.5f, 3), 4000, 32, 0.997},
      {"uniform", uniform(4000, 12, 5), 4000, 12, 0.965},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Dataset data(c.values, c.n, c.d, Metric::Euclidean);
    // Without a recall target the joins run until they settle: the floors are theirs.
    RefineParams params;
    params.target_recall = 0.0f;
    const SelfKnn got = refine(data, small_leaves(), params, 10, 2);
    EXPECT_GE(recall(got, exact(data, 10), c.n), c.floor);
  }
}

TEST(RefineSelfKnn, OneWorkerReproducesItsResultForASeed) {
  const auto values = uniform(3000, 10, 11);
  const Dataset data(values, 3000, 10, Metric::Euclidean);
  BuildParams build = small_leaves();
  build.runs = 2;
  build.seed = 42;
  const SelfKnn a = refine(data, build, RefineParams{}, 10, 1);
  const SelfKnn b = refine(data, build, RefineParams{}, 10, 1);
  EXPECT_EQ(a.indices, b.indices);
  EXPECT_EQ(a.distances, b.distances);
}

// Points on a coarse grid: many exact duplicates and equal distances, which the leaves' selection
// and the lists order differently unless ties are settled by id everywhere. The graph must not
// depend on the number of workers nor on how they happen to interleave.
TEST(RefineSelfKnn, TiesAndDuplicatesGiveTheSameGraphOnAnyNumberOfWorkers) {
  const std::size_t n = 6000, d = 6;
  std::mt19937 gen(5);
  std::vector<float> values(n * d);
  for (float& x : values) x = static_cast<float>(gen() % 4);
  const Dataset data(values, n, d, Metric::Euclidean);
  BuildParams build = small_leaves();
  build.seed = 3;
  const SelfKnn want = refine(data, build, RefineParams{}, 10, 1);
  for (const std::size_t threads : {1, 2, 3, 4, 2, 4}) {
    const SelfKnn got = refine(data, build, RefineParams{}, 10, threads);
    ASSERT_EQ(got.indices, want.indices) << threads << " workers";
    ASSERT_EQ(got.distances, want.distances) << threads << " workers";
  }
}

// The sample's k-th distances are the exact ones, and the estimate counts exactly the sampled
// rows' entries within them: 1 for exact lists, 0 for lists of the farthest points, and the share
// of hits for lists with some of their nearest replaced.
TEST(RecallSample, KthDistancesAreExactAndTheEstimateCountsHits) {
  const std::size_t n = 1500, d = 8, k = 10;
  const auto values = uniform(n, d, 21);
  const Dataset data(values, n, d, Metric::Euclidean);
  const SelfKnn truth = exact(data, n - 1);
  orlim::RecallSample sample;
  auto pool = orlim::Pool::dedicated(2);
  pool->run([&] { sample = orlim::draw_recall_sample(data, 200, k, 5); });
  ASSERT_EQ(sample.rows.size(), 200u);
  EXPECT_EQ(std::set<PointId>(sample.rows.begin(), sample.rows.end()).size(), 200u);
  for (std::size_t i = 0; i < sample.rows.size(); ++i) {
    const PointId row = sample.rows[i];
    const PointId kth = truth.indices[row * truth.stride + k];
    EXPECT_EQ(sample.kth[i], orlim::sq_l2(data.row(row), data.row(kth), d));
  }
  // Lists holding each row's nearest (first `near` of them) and then its farthest points.
  const auto lists_with = [&](std::size_t near) {
    NeighborLists lists(n, k + 2);
    for (std::size_t p = 0; p < n; ++p) {
      const PointId* ids = truth.indices.data() + p * truth.stride;
      const auto put = [&](std::size_t j) {
        lists.insert(PointId(p), ids[j], orlim::sq_l2(data.row(p), data.row(ids[j]), d));
      };
      for (std::size_t j = 1; j <= near; ++j) put(j);
      for (std::size_t j = n - 1; j + near + 2 > n; --j) put(j);
    }
    return lists;
  };
  EXPECT_EQ(orlim::estimate_recall(sample, lists_with(k + 2)), 1.0);
  EXPECT_EQ(orlim::estimate_recall(sample, lists_with(0)), 0.0);
  EXPECT_DOUBLE_EQ(orlim::estimate_recall(sample, lists_with(7)), 0.7);
}

// Uniform data with one round of joins falls short of a high target: the refinement adds its
// extra partitions, each of which raises the recall, and says when the budget ran out. Its
// estimate stays within sampling error of the true recall.
TEST(RefineSelfKnn, RecallTargetAddsPartitionsWithinItsBudget) {
  const std::size_t n = 4000, d = 16;
  const auto values = uniform(n, d, 31);
  const Dataset data(values, n, d, Metric::Euclidean);
  const SelfKnn truth = exact(data, 10);
  RefineParams params;
  params.max_rounds = 1;
  double last = 0.0;
  for (const std::size_t budget : {0u, 1u, 3u}) {
    SCOPED_TRACE(budget);
    params.extra_partitions = budget;
    params.target_recall = 0.999f;
    orlim::RefineReport report;
    auto pool = orlim::Pool::dedicated(2);
    SelfKnn got;
    pool->run([&] { got = orlim::knn_self_refine(data, small_leaves(), params, 10, &report); });
    expect_well_formed(data, got, 10);
    const double true_recall = recall(got, truth, n);
    EXPECT_NEAR(report.recall, true_recall, 0.04);
    EXPECT_LE(report.extra_partitions, budget);
    EXPECT_EQ(report.short_of_target, report.recall < 0.999 && report.extra_partitions == budget);
    EXPECT_GT(true_recall, last);
    last = true_recall;
    // The start is far below the target; with no partition to go to, the joins still run.
    if (budget == 0) {
      EXPECT_EQ(report.rounds, 1u);
    }
  }
  params.target_recall = 0.0f;  // no estimate, no extra work
  orlim::RefineReport report;
  auto pool = orlim::Pool::dedicated(2);
  pool->run([&] { orlim::knn_self_refine(data, small_leaves(), params, 10, &report); });
  EXPECT_LT(report.recall, 0.0);
  EXPECT_EQ(report.extra_partitions, 0u);
  EXPECT_EQ(report.rounds, 1u);
}

TEST(RefineSelfKnn, RejectsLeavesWithoutRoom) {
  const auto values = uniform(100, 4, 1);
  const Dataset data(values, 100, 4, Metric::Euclidean);
  BuildParams no_room;
  no_room.c_max = 0;
  EXPECT_THROW(refine(data, no_room, RefineParams{}, 5, 1), orlim::Failure);
}

// A row keeps the `width` nearest distinct offers by (distance, id) whatever their order, so
// offers spread over racing workers must end as a single worker's do.
TEST(NeighborLists, KeepTheNearestDistinctOffersFromRacingWorkers) {
  constexpr std::size_t kRows = 64;
  constexpr std::size_t kWidth = 6;
  // The joins' offers come at one distance per pair; the leaves' at up to three a little apart,
  // as leaves measuring a pair from differently centred rows give it.
  for (const bool leaves : {false, true}) {
    SCOPED_TRACE(leaves ? "leaf offers" : "join offers");
    struct Offer {
      PointId row, id;
      float dist;
    };
    std::mt19937 gen(9);
    std::vector<Offer> offers;
    for (int i = 0; i < 40000; ++i) {
      const PointId row = static_cast<PointId>(gen() % kRows);
      const PointId id = static_cast<PointId>(gen() % 200);
      // Many equal distances between ids.
      const float jitter = leaves ? 0.25f * static_cast<float>(gen() % 3) : 0.0f;
      offers.push_back({row, id, static_cast<float>((row * 31 + id * 17) % 50) + jitter});
    }
    NeighborLists serial(kRows, kWidth);
    for (const Offer& o : offers) {
      if (leaves) {
        serial.offer_nearer(o.row, o.id, o.dist);
      } else {
        serial.insert(o.row, o.id, o.dist);
      }
    }
    NeighborLists shared(kRows, kWidth);
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < 4; ++w) {
      workers.emplace_back([&, w] {
        for (std::size_t i = w; i < offers.size(); i += 4) {
          const Offer& o = offers[i];
          if (leaves) {
            shared.offer_nearer(o.row, o.id, o.dist);
          } else {
            shared.offer(o.row, o.id, o.dist);
          }
        }
      });
    }
    // The same offers again, each worker passing its own a few per row at once.
    NeighborLists batched(kRows, kWidth);
    for (std::size_t w = 0; w < 4; ++w) {
      workers.emplace_back([&, w] {
        std::vector<std::vector<PointId>> ids(kRows);
        std::vector<std::vector<float>> dists(kRows);
        const auto flush = [&](PointId row) {
          batched.offer_all(row, ids[row].data(), dists[row].data(), ids[row].size());
          ids[row].clear();
          dists[row].clear();
        };
        for (std::size_t i = w; i < offers.size(); i += 4) {
          const PointId row = offers[i].row;
          ids[row].push_back(offers[i].id);
          dists[row].push_back(offers[i].dist);
          if (ids[row].size() == 5) flush(row);
        }
        for (PointId row = 0; row < kRows; ++row) flush(row);
      });
    }
    for (std::thread& t : workers) t.join();
    for (std::size_t p = 0; p < kRows; ++p) {
      std::vector<orlim::Neighbor> want;
      for (const Offer& o : offers) {
        if (o.row != p) continue;
        // Each id at the smallest distance it was offered at.
        const auto seen =
            std::find_if(want.begin(), want.end(), [&](const auto& x) { return x.id == o.id; });
        if (seen == want.end()) {
          want.push_back({o.id, o.dist});
        } else {
          seen->dist = std::min(seen->dist, o.dist);
        }
      }
      std::sort(want.begin(), want.end(), orlim::closer);
      want.resize(std::min(want.size(), kWidth));
      for (std::size_t j = 0; j < kWidth; ++j) {
        ASSERT_EQ(serial.row(p)[j].id, j < want.size() ? want[j].id : orlim::kNoPoint);
        if (j < want.size()) {
          ASSERT_EQ(serial.row(p)[j].dist, want[j].dist);
        }
        ASSERT_EQ(shared.row(p)[j].id, serial.row(p)[j].id) << "row " << p << " slot " << j;
        ASSERT_EQ(shared.row(p)[j].dist, serial.row(p)[j].dist);
        ASSERT_EQ(batched.row(p)[j].id, serial.row(p)[j].id) << "row " << p << " slot " << j;
        ASSERT_EQ(batched.row(p)[j].dist, serial.row(p)[j].dist);
      }
    }
  }
}

// Lists of random links, some fresh; the links each side may sample from, per point.
// n lists of `width` random links, each left fresh with probability 1 - 1/old_one_in.
NeighborLists random_links(std::size_t n, std::size_t width, unsigned seed, unsigned old_one_in) {
  NeighborLists lists(n, width);
  std::mt19937 gen(seed);
  for (PointId p = 0; p < n; ++p) {
    for (std::size_t j = 0; j < width; ++j) {
      const PointId q = static_cast<PointId>(gen() % n);
      if (q != p) lists.insert(p, q, static_cast<float>(gen() % 1000));
    }
    // insert() flags every entry fresh; make some old.
    for (std::size_t j = 0; j < width; ++j) {
      if (gen() % old_one_in == 0) lists.fresh(p)[j] = 0;
    }
  }
  return lists;
}

struct LinkFixture {
  static constexpr std::size_t kN = 500;
  static constexpr std::size_t kWidth = 8;
  LinkFixture() : lists(random_links(kN, kWidth, 5, 3)), fresh_links(kN), old_links(kN) {
    for (PointId p = 0; p < kN; ++p) {
      for (std::size_t j = 0; j < kWidth; ++j) {
        const PointId q = lists.row(p)[j].id;
        if (q == orlim::kNoPoint) continue;
        auto& side = lists.fresh(p)[j] != 0 ? fresh_links : old_links;
        side[p].insert(q);
        side[q].insert(p);
      }
    }
  }
  NeighborLists lists;
  std::vector<std::set<PointId>> fresh_links, old_links;
};

std::set<PointId> ids_of(const orlim::CandidateRow& row) {
  std::set<PointId> out;
  for (std::size_t j = 0; j < row.size(); ++j) out.insert(row[j]);
  return out;
}

orlim::JoinCandidates sample(const NeighborLists& lists, std::size_t width, std::size_t threads,
                             std::uint64_t seed) {
  orlim::JoinCandidates out(lists.size(), width);
  auto pool = orlim::Pool::dedicated(threads);
  pool->run([&] { orlim::sample_join_candidates(lists, seed, out); });
  return out;
}

TEST(JoinCandidates, SamplesAreDistinctLinkedAndFullWhereTheyCanBe) {
  const LinkFixture f;
  for (const std::size_t width : {std::size_t{4}, std::size_t{64}}) {
    const auto cands = sample(f.lists, width, 2, 77);
    for (PointId p = 0; p < LinkFixture::kN; ++p) {
      const std::pair<orlim::CandidateRow, const std::set<PointId>*> sides[] = {
          {cands.fresh_of(p), &f.fresh_links[p]}, {cands.old_of(p), &f.old_links[p]}};
      for (const auto& [got, links] : sides) {
        const std::set<PointId> distinct = ids_of(got);
        ASSERT_EQ(distinct.size(), got.size()) << "point " << p;
        // Old candidates only matter beside fresh ones.
        const bool skipped = links == &f.old_links[p] && cands.fresh_of(p).size() == 0;
        ASSERT_EQ(got.size(), skipped ? 0 : std::min(width, links->size())) << "point " << p;
        for (const PointId q : distinct) ASSERT_TRUE(links->count(q)) << p << " -> " << q;
      }
    }
  }
}

TEST(JoinCandidates, SamplesDependOnTheSeedNotOnTheWorkers) {
  const LinkFixture f;
  const auto one = sample(f.lists, 4, 1, 77);
  const auto two = sample(f.lists, 4, 2, 77);
  const auto other_seed = sample(f.lists, 4, 2, 78);
  bool seed_matters = false;
  for (PointId p = 0; p < LinkFixture::kN; ++p) {
    ASSERT_EQ(ids_of(one.fresh_of(p)), ids_of(two.fresh_of(p)));
    ASSERT_EQ(ids_of(one.old_of(p)), ids_of(two.old_of(p)));
    seed_matters = seed_matters || ids_of(one.fresh_of(p)) != ids_of(other_seed.fresh_of(p));
  }
  EXPECT_TRUE(seed_matters);
}

// The reverse offers are spilled by destination and applied span by span: however many runs the
// spill is cut into and however many workers apply it, every row must receive its offers in the
// same order, and so hold the same keys in the same slots. The lists span several source and
// destination spans, with links anywhere.
TEST(JoinCandidates, RowsDoNotDependOnHowTheOffersAreBatched) {
  constexpr std::size_t n = 5000;
  constexpr std::size_t width = 10;
  NeighborLists lists = random_links(n, width, 11, 2);
  const auto rows_of = [&](std::size_t threads, std::size_t max_spill) {
    orlim::JoinCandidates out(n, 6);
    out.max_spill = max_spill;
    auto pool = orlim::Pool::dedicated(threads);
    pool->run([&] { orlim::sample_join_candidates(lists, 9, out); });
    return out.rows;
  };
  const auto whole = rows_of(1, std::size_t{1} << 22);
  for (const auto& [threads, max_spill] :
       {std::pair<std::size_t, std::size_t>{2, std::size_t{1} << 22}, {2, 100}, {1, 1}}) {
    const auto batched = rows_of(threads, max_spill);
    ASSERT_EQ(batched.size(), whole.size());
    // Keys past a row's count are left as they were: compare the counted ones.
    const std::size_t words = 6 + 1;
    for (std::size_t h = 0; h < 2 * n; ++h) {
      const std::size_t count = static_cast<std::uint32_t>(whole[h * words]);
      ASSERT_EQ(batched[h * words], whole[h * words]) << "row side " << h;
      for (std::size_t j = 1; j <= count; ++j) {
        ASSERT_EQ(batched[h * words + j], whole[h * words + j]) << "row side " << h;
      }
    }
  }
}

TEST(JoinCandidates, RetiringClearsExactlyTheSampledFreshEntries) {
  LinkFixture f;
  const NeighborLists before = [&] {
    NeighborLists copy(LinkFixture::kN, LinkFixture::kWidth);
    for (PointId p = 0; p < LinkFixture::kN; ++p) {
      for (std::size_t j = 0; j < LinkFixture::kWidth; ++j) {
        if (f.lists.row(p)[j].id != orlim::kNoPoint) {
          copy.insert(p, f.lists.row(p)[j].id, f.lists.row(p)[j].dist);
          copy.fresh(p)[j] = f.lists.fresh(p)[j];
        }
      }
    }
    return copy;
  }();
  const auto cands = sample(f.lists, 4, 2, 3);
  auto pool = orlim::Pool::dedicated(2);
  pool->run([&] { orlim::retire_sampled(f.lists, cands); });
  for (PointId p = 0; p < LinkFixture::kN; ++p) {
    const auto sampled = cands.fresh_of(p);
    for (std::size_t j = 0; j < LinkFixture::kWidth; ++j) {
      const bool was_fresh = before.fresh(p)[j] != 0;
      const bool in_sample = sampled.contains(f.lists.row(p)[j].id);
      EXPECT_EQ(f.lists.fresh(p)[j] != 0, was_fresh && !in_sample) << p << " slot " << j;
    }
  }
}

}  // namespace
