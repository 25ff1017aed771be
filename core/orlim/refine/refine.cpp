#include "orlim/refine/refine.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include <immintrin.h>

#include "orlim/base/cancel.hpp"
#include "orlim/base/failure.hpp"
#include "orlim/base/parallel.hpp"
#include "orlim/base/profile.hpp"
#include "orlim/base/rng.hpp"
#include "orlim/kernels/distance.hpp"
#include "orlim/refine/join_candidates.hpp"
#include "orlim/refine/leaf_start.hpp"
#include "orlim/refine/neighbor_lists.hpp"
#include "orlim/refine/recall_sample.hpp"
#include "orlim/search/row_finisher.hpp"

namespace orlim {

namespace {

// Seeds of the refinement's own draws, apart from every stream of the leaf phase.
constexpr std::uint64_t kJoinSeedXor = 0x6A09E667F3BCC909ull;
constexpr std::uint64_t kFillSeedXor = 0xBB67AE8584CAA73Bull;
constexpr std::uint64_t kSampleSeedXor = 0x3C6EF372FE94F82Bull;
constexpr std::uint64_t kExtraSeedXor = 0xA54FF53A5F1D36F1ull;

// A round of joins that gains less than this share of the recall still missing to the target
// counts as stalled while an extra partition is left. On uniform data and at a million clustered
// points the rounds past that point gained under 0.02 between them, while the next partition's
// larger leaves brought 0.2; on the sets the joins do finish (manifold, patches) a round gains
// more than the whole gap.
constexpr double kStalledGain = 0.1;

// Starting lists this far below the target go to the next partition before any join, when one is
// left. Joins improve lists through their neighbours' lists, and lists mostly wrong show them
// little: at a million clustered points the start reached 0.65 and three rounds took it to 0.755
// for over a third of the call's time, where the next partition's larger leaves alone took it to
// 0.982. Where the joins finish the job the start is nearer: manifold data start 0.185 below the
// default target, the low-intrinsic-dimension million 0.06.
constexpr double kFarBelowTarget = 0.25;

// Each extra partition's leaves are this many times as large as the last, up to kMaxExtraLeaf
// (the products go by blocks of bounded size). Where the start settles short of the target the
// leaves were too small for the data: at a million clustered points, leaves of 2,048 took the
// lists from 0.755 to 0.986 in one partition, where leaves of 1,024 and then 2,048 took two
// partitions and half as much time again; on uniform data the same budget ends at 0.97 instead
// of 0.95.
// Within kSmallGap of the target they only double: at a million low-intrinsic-dimension points
// 0.985 needed 0.990, and leaves of 1,024 cost half of what leaves of 2,048 do.
constexpr std::size_t kExtraLeafGrowth = 4;
constexpr double kSmallGap = 0.05;
constexpr std::size_t kMaxExtraLeaf = 4096;

// The rows of targets[t, t + 4), the last one repeated past `count`: a short group costs as much
// as a full one, but the four-at-once kernel gives the same bits as the single one.
void gather_four(const Dataset& data, const PointId* targets, std::size_t t, std::size_t count,
                 const float* b[4]) {
  for (std::size_t r = 0; r < 4; ++r) b[r] = data.row(targets[std::min(t + r, count - 1)]);
}

// Measures u against targets[0, count) four at a time and offers each pair both ways; returns
// the number of rows that changed.
std::size_t measure_and_offer(const Dataset& data, NeighborLists& lists, PointId u,
                              const PointId* targets, std::size_t count) {
  const SqL2x4Fn x4 = sq_l2_x4_kernel();
  const float* a = data.row(u);
  std::size_t changed = 0;
  for (std::size_t t = 0; t < count; t += 4) {
    const float* b[4];
    gather_four(data, targets, t, count, b);
    for (std::size_t r = t + 4; r < std::min(count, t + 8); ++r) {
      prefetch_row(data.row(targets[r]), data.d);
      lists.prefetch(targets[r]);
    }
    float out[4];
    x4(a, b, data.d, out);
    for (std::size_t r = 0; r < std::min<std::size_t>(4, count - t); ++r) {
      const PointId v = targets[t + r];
      changed += lists.offer(u, v, out[r]) ? 1 : 0;
      changed += lists.offer(v, u, out[r]) ? 1 : 0;
    }
  }
  return changed;
}

// Pads every row the leaves could not fill with random other points: rows are at most n - 1
// wide, so the draws always find enough.
void pad_with_random_points(const Dataset& data, std::uint64_t seed, NeighborLists& lists) {
  const std::size_t n = data.n;
  const std::size_t w = lists.width();
  parallel_for_blocks(n, 64, [&](std::size_t lo, std::size_t hi) {
    const SqL2Fn one = sq_l2_kernel();
    for (std::size_t p = lo; p < hi; ++p) {
      cancellation_point();
      if (lists.row(p)[w - 1].id != kNoPoint) continue;
      const PointId self = static_cast<PointId>(p);
      Rng rng(seed ^ (static_cast<std::uint64_t>(p) * kRunSeedStep));
      while (lists.row(p)[w - 1].id == kNoPoint) {
        const PointId q = static_cast<PointId>(uniform_index(rng, n));
        if (q != self) lists.insert(self, q, one(data.row(p), data.row(q), data.d));
      }
    }
  });
}

// A point's leaves (up to four, padded with kNoPoint) tested against other points' leaves with
// four comparisons of four lanes, in place of a branch per pair of leaf ids.
class MateTest {
 public:
  explicit MateTest(const PointId* mine) {
    const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mine));
    none_ = mine[0] == kNoPoint;
    // Padding lanes repeat the first leaf, so that they never meet the others' padding.
    const __m128i first = _mm_shuffle_epi32(row, 0x00);
    const __m128i pad = _mm_cmpeq_epi32(row, _mm_set1_epi32(-1));
    const __m128i own = _mm_or_si128(_mm_andnot_si128(pad, row), _mm_and_si128(pad, first));
    lane_[0] = first;
    lane_[1] = _mm_shuffle_epi32(own, 0x55);
    lane_[2] = _mm_shuffle_epi32(own, 0xAA);
    lane_[3] = _mm_shuffle_epi32(own, 0xFF);
  }

  bool shares(const PointId* other) const {
    if (none_) return false;
    const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(other));
    const __m128i hits =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi32(row, lane_[0]), _mm_cmpeq_epi32(row, lane_[1])),
                     _mm_or_si128(_mm_cmpeq_epi32(row, lane_[2]), _mm_cmpeq_epi32(row, lane_[3])));
    return _mm_movemask_epi8(hits) != 0;
  }

 private:
  bool none_;
  __m128i lane_[4];
};

constexpr std::size_t kMateLanes = 4;

// One round of local joins: for each point, every fresh candidate against the fresh ones after it
// and against every old one. Old pairs were measured in an earlier round, and pairs of leaf-mates
// in the leaves' products: both are skipped. Points are visited in `order`, so that consecutive
// ones share candidates.
std::size_t join_round(const Dataset& data, const JoinCandidates& cands, const LeafMates& mates,
                       std::span<const PointId> order, NeighborLists& lists) {
  std::atomic<std::size_t> changed{0};
  parallel_for_blocks(data.n, 32, [&](std::size_t lo, std::size_t hi) {
    std::vector<PointId> targets(2 * cands.width);
    // The leaves of the point's candidates, fresh then old, gathered once per point, four lanes
    // each.
    const std::size_t m = mates.width;
    const std::size_t lanes = std::max(m, kMateLanes);
    std::vector<PointId> leaves(2 * cands.width * lanes, kNoPoint);
    std::size_t local = 0;
    for (std::size_t pos = lo; pos < hi; ++pos) {
      // A point's joins cost the square of its candidates: with long lists, one point is a
      // long stretch.
      cancellation_point();
      // The points come in leaf order, so their candidate rows and the leaves and lists of their
      // candidates are scattered: ask for the rows two points ahead and, their rows having been
      // asked for then, the candidates' leaves and lists one point ahead. Every pair's measure
      // goes to both lists, and the first offer to a candidate's list missed on its worst
      // distance, a stretch of the same order as the measure itself.
      if (pos + 2 < hi) cands.prefetch(order[pos + 2]);
      if (pos + 1 < hi) {
        const PointId next = order[pos + 1];
        for (const CandidateRow side : {cands.fresh_of(next), cands.old_of(next)}) {
          for (std::size_t j = 0; j < side.size(); ++j) {
            __builtin_prefetch(mates.row(side[j]));
            lists.prefetch(side[j]);
          }
        }
      }
      const PointId p = order[pos];
      const CandidateRow fresh = cands.fresh_of(p);
      const CandidateRow old = cands.old_of(p);
      for (std::size_t i = 0; i < fresh.size(); ++i) {
        std::copy_n(mates.row(fresh[i]), m, leaves.data() + i * lanes);
      }
      const PointId* old_leaves = leaves.data() + fresh.size() * lanes;
      for (std::size_t j = 0; j < old.size(); ++j) {
        std::copy_n(mates.row(old[j]), m, leaves.data() + (fresh.size() + j) * lanes);
      }
      for (std::size_t i = 0; i < fresh.size(); ++i) {
        const PointId u = fresh[i];
        const PointId* mine = leaves.data() + i * lanes;
        std::size_t count = 0;
        if (lanes == kMateLanes) {
          const MateTest test(mine);
          for (std::size_t j = i + 1; j < fresh.size(); ++j) {
            if (!test.shares(leaves.data() + j * lanes)) targets[count++] = fresh[j];
          }
          for (std::size_t j = 0; j < old.size(); ++j) {
            if (old[j] != u && !test.shares(old_leaves + j * lanes)) targets[count++] = old[j];
          }
        } else {
          for (std::size_t j = i + 1; j < fresh.size(); ++j) {
            if (!mates.share(mine, leaves.data() + j * lanes)) targets[count++] = fresh[j];
          }
          for (std::size_t j = 0; j < old.size(); ++j) {
            if (old[j] != u && !mates.share(mine, old_leaves + j * lanes)) {
              targets[count++] = old[j];
            }
          }
        }
        if (count > 0) local += measure_and_offer(data, lists, u, targets.data(), count);
      }
    }
    changed.fetch_add(local, std::memory_order_relaxed);
  });
  return changed.load();
}

}  // namespace

std::size_t refine_list_width(std::size_t n, std::size_t others, const RefineParams& refine) {
  if (others == 0 || n < 2) return 0;
  const std::size_t wanted = refine.list_size > 0 ? refine.list_size : others + 2;
  return std::min(std::max(wanted, others), n - 1);
}

bool exact_is_cheaper(std::size_t n, std::size_t others, const RefineParams& refine) {
  const std::size_t width = refine_list_width(n, others, refine);
  const std::size_t side = refine.sample > 0 ? std::min(refine.sample, width) : width;
  // In doubles: the square of a width near 2^32 does not fit 64 bits.
  const double pairs = static_cast<double>(side) * static_cast<double>(side);
  return 4.0 * pairs >= static_cast<double>(n);
}

std::string refine_memory_error(std::size_t n, std::size_t k, const RefineParams& refine) {
  if (k == 0 || k >= n) return "";
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return "";
  const double memory = static_cast<double>(pages) * static_cast<double>(page);
  const std::size_t others = std::min(n - 1, k + kZeroRowMargin);
  const double width = static_cast<double>(refine_list_width(n, others, refine));
  const double side = refine.sample > 0 ? std::min<double>(refine.sample, width) : width;
  // Per point: the lists' record (entries and fresh flags, the worst distance and the lock,
  // padded to whole cache lines: at most 68 bytes more), and both sides of the join candidates,
  // with the offers set aside while sampling them (at most `side` per point); or, on the exact
  // path, the result rows alone.
  const double spill =
      std::min(static_cast<double>(n) * side, static_cast<double>(kJoinSpillOffers)) *
      static_cast<double>(sizeof(std::uint64_t) + sizeof(PointId));
  const double lists = static_cast<double>(n) * (width * (sizeof(Neighbor) + 1) + 68.0 +
                                                 2.0 * (side + 1) * sizeof(std::uint64_t)) +
                       spill;
  const double rows = static_cast<double>(n) * static_cast<double>(others + 1) *
                      (sizeof(PointId) + sizeof(float) + sizeof(std::int64_t));
  const bool exact = exact_is_cheaper(n, others, refine);
  // Lists longer than k asks for are the caller's choice: refused when they cannot fit, even
  // where the exact path would be taken instead, so that the work stays what the caller meant.
  const bool blame_list = refine.list_size > k + 2 && lists > memory;
  const double bytes = blame_list || !exact ? lists : rows;
  if (bytes <= memory) return "";
  char text[256];
  std::snprintf(text, sizeof text,
                "%s = %zu needs %.1f GiB of %s for %zu points, more than the %.1f GiB of memory "
                "this machine has",
                blame_list ? "list_size" : "k", blame_list ? refine.list_size : k, bytes / 0x1p30,
                blame_list || !exact ? "working lists" : "results", n, memory / 0x1p30);
  return text;
}

BuildParams refine_build_params() {
  BuildParams params;
  params.c_max = 512;
  params.fanout = 3;
  return params;
}

SelfKnn knn_self_refine(const Dataset& data, const BuildParams& build, const RefineParams& refine,
                        std::size_t k, RefineReport* report) {
  const std::size_t n = data.n;
  const std::size_t stride = self_knn_stride(n, k);
  RefineReport done;
  if (n == 0) {
    if (report != nullptr) *report = done;
    return make_knn_result(n, stride);
  }
  // The result is allocated once the working lists are done with all else, so that its rows do
  // not add to the working memory's peak (at a million points, 88 MB of it).
  SelfKnn out;
  const std::size_t others = stride - 1;
  // Without others to report (k = 0 or a single point) there is nothing to refine.
  const std::size_t width = refine_list_width(n, others, refine);
  const bool profiling = profiling_enabled();

  if (width > 0) {
    NeighborLists lists =
        allocating("the refinement's neighbour lists", n * NeighborLists::record_bytes(width),
                   [&] { return NeighborLists(n, width); });
    std::vector<PointId> order;
    LeafMates mates;
    {
      Stopwatch timer;
      fill_from_leaves(data, build, lists, &order, &mates);
      pad_with_random_points(data, build.seed ^ kFillSeedXor, lists);
      if (profiling) print_phase_line("start lists", timer.seconds());
    }
    const bool estimating = refine.target_recall > 0.0f && refine.recall_rows > 0;
    RecallSample sample;
    if (estimating) {
      Stopwatch timer;
      sample = draw_recall_sample(data, refine.recall_rows, others, build.seed ^ kSampleSeedXor);
      if (profiling) {
        print_phase_line("recall sample", timer.seconds());
        char line[64];
        std::snprintf(line, sizeof line, "[orlim] start recall=%.4f",
                      estimate_recall(sample, lists));
        print_line(line);
      }
    }
    const std::size_t sample_width = refine.sample > 0 ? refine.sample : width;
    // Held only while joins run: an extra partition's leaves need the room more (at a million
    // points the candidates are 208 MB, and with them the extra partition set the call's peak).
    std::optional<JoinCandidates> cands;
    const double stop_below = static_cast<double>(refine.min_change) * static_cast<double>(n) *
                              static_cast<double>(width);
    // Rounds until they settle, or until the estimate reaches the target: past it, more rounds
    // would spend time on recall nobody asked for.
    // While an extra partition is left, they also stop once a round gains less than a share of
    // the recall still missing: the joins have then found most of what the lists' neighbours can
    // show, and the next partition's larger leaves bring more for the time.
    const auto join_until_settled = [&] {
      const bool may_stall = estimating && done.extra_partitions < refine.extra_partitions;
      for (std::size_t round = 0; round < refine.max_rounds; ++round) {
        const double before = done.recall;
        if (estimating) {
          done.recall = estimate_recall(sample, lists);
          if (done.recall >= refine.target_recall) return;
          if (may_stall && round == 0 && done.recall < refine.target_recall - kFarBelowTarget) {
            return;
          }
          if (may_stall && round > 0 &&
              done.recall - before < kStalledGain * (refine.target_recall - done.recall)) {
            return;
          }
        }
        Stopwatch timer;
        if (!cands) {
          allocating("the refinement's join candidates", 2 * n * (sample_width + 1) * 8,
                     [&] { cands.emplace(n, sample_width); });
        }
        sample_join_candidates(lists, run_seed(build.seed ^ kJoinSeedXor, done.rounds), *cands);
        retire_sampled(lists, *cands);
        const std::size_t changed = join_round(data, *cands, mates, order, lists);
        ++done.rounds;
        if (profiling) {
          char line[128];
          const int used = std::snprintf(line, sizeof line, "[orlim] join %-9zu %7.3fs changed=%zu",
                                         done.rounds, timer.seconds(), changed);
          if (estimating && used > 0 && static_cast<std::size_t>(used) < sizeof line) {
            std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used), " recall=%.4f",
                          estimate_recall(sample, lists));
          }
          print_line(line);
        }
        if (static_cast<double>(changed) < stop_below) break;
      }
      if (estimating) done.recall = estimate_recall(sample, lists);
    };
    join_until_settled();
    if (estimating) {
      BuildParams extra = build;
      while (done.recall < refine.target_recall && refine.max_rounds > 0) {
        if (done.extra_partitions == refine.extra_partitions) {
          done.short_of_target = true;
          break;
        }
        // The lists settled short of the target: the joins found what their neighbours could
        // show them, so more comparisons must come from the leaves, larger than the last ones.
        Stopwatch timer;
        const std::size_t growth = refine.target_recall - done.recall > kSmallGap
                                       ? kExtraLeafGrowth
                                       : kExtraLeafGrowth / 2;
        extra.c_max = std::min<std::size_t>(growth * extra.c_max, kMaxExtraLeaf);
        extra.seed = run_seed(build.seed ^ kExtraSeedXor, done.extra_partitions);
        cands.reset();
        const std::size_t added = add_from_leaves(data, extra, lists);
        ++done.extra_partitions;
        if (profiling) {
          char line[128];
          std::snprintf(line, sizeof line,
                        "[orlim] partition %-4zu %7.3fs c_max=%zu added=%zu recall=%.4f",
                        done.extra_partitions, timer.seconds(), extra.c_max, added,
                        estimate_recall(sample, lists));
          print_line(line);
        }
        join_until_settled();
      }
      if (profiling) {
        char line[96];
        std::snprintf(line, sizeof line, "[orlim] recall estimate %.4f (%zu rows)", done.recall,
                      sample.rows.size());
        print_line(line);
      }
    }
    cands.reset();
    mates = LeafMates{};
    order = std::vector<PointId>{};
    out = make_knn_result(n, stride);
    parallel_for_blocks(n, 256, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t p = lo; p < hi; ++p) {
        const std::span<const Neighbor> row = lists.row(p);
        PointId* row_ids = out.indices.data() + p * stride;
        float* row_dists = out.distances.data() + p * stride;
        for (std::size_t j = 1; j < stride; ++j) {
          row_ids[j] = row[j - 1].id;
          row_dists[j] = reported_distance(row[j - 1].dist, data.metric);
        }
      }
    });
  } else {
    out = make_knn_result(n, stride);
  }
  for (std::size_t p = 0; p < n; ++p) {
    out.indices[p * stride] = static_cast<PointId>(p);
    out.distances[p * stride] = reported_distance(0.0f, data.metric);
  }
  if (report != nullptr) *report = done;
  return out;
}

}  // namespace orlim
