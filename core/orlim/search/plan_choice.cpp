#include "orlim/search/plan_choice.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "orlim/base/cancel.hpp"
#include "orlim/base/failure.hpp"
#include "orlim/base/parallel.hpp"

namespace orlim {

namespace {

// A strided sample of kTuneSample indexed points is searched for its kTuneK nearest by code
// distance over the beams of kTuneBeams, and the rows that reach kTuneTarget with fewer evaluations
// are kept.
constexpr std::size_t kTuneSample = 200;
constexpr std::size_t kTuneK = 10;
constexpr double kTuneTarget = 0.99;
constexpr std::size_t kTuneBeams[] = {10, 16, 24, 32, 48, 64, 96, 128, 192, 256};
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// The kTuneK nearest other points of each of the `sample` points by code distance, kTuneK per
// sample, nearest first. One pass over the codes: each task keeps its own lists for its block of
// rows, merged at the end.
std::vector<Neighbor> code_neighbours(const RowCodes& codes, std::span<const PointId> sample,
                                      std::size_t n) {
  const std::size_t s_count = sample.size();
  const std::size_t stride = codes.stride;
  std::vector<Neighbor> best(s_count * kTuneK, Neighbor{kNoPoint, kInfinity});
  std::mutex merge_mutex;  // guards `best` while a task merges its lists into it
  const CodeDistX4Fn dist = code_distance_x4_kernel();
  parallel_for_blocks(n, 8192, [&](std::size_t lo, std::size_t hi) {
    std::vector<Neighbor> mine(s_count * kTuneK, Neighbor{kNoPoint, kInfinity});
    std::vector<std::int16_t> from(stride);
    auto offer = [&](Neighbor* list, Neighbor c) {
      if (!closer(c, list[kTuneK - 1])) return;
      std::size_t pos = kTuneK - 1;
      while (pos > 0 && closer(c, list[pos - 1])) {
        list[pos] = list[pos - 1];
        --pos;
      }
      list[pos] = c;
    };
    for (std::size_t s = 0; s < s_count; ++s) {
      cancellation_point();
      const PointId self = sample[s];
      for (std::size_t j = 0; j < stride; ++j) from[j] = codes.row(self)[j];
      Neighbor* list = mine.data() + s * kTuneK;
      std::size_t i = lo;
      for (; i + 4 <= hi; i += 4) {
        const std::uint8_t* rows[4] = {codes.row(i), codes.row(i + 1), codes.row(i + 2),
                                       codes.row(i + 3)};
        std::uint32_t g[4];
        dist(from.data(), rows, stride, g);
        for (std::size_t q = 0; q < 4; ++q) {
          if (i + q != self) offer(list, {static_cast<PointId>(i + q), static_cast<float>(g[q])});
        }
      }
      for (; i < hi; ++i) {
        if (i == self) continue;
        const std::uint8_t* rows[4] = {codes.row(i), codes.row(i), codes.row(i), codes.row(i)};
        std::uint32_t g[4];
        dist(from.data(), rows, stride, g);
        offer(list, {static_cast<PointId>(i), static_cast<float>(g[0])});
      }
    }
    std::lock_guard<std::mutex> lock(merge_mutex);
    for (std::size_t s = 0; s < s_count; ++s) {
      for (std::size_t j = 0; j < kTuneK; ++j) {
        const Neighbor c = mine[s * kTuneK + j];
        if (c.id != kNoPoint) offer(best.data() + s * kTuneK, c);
      }
    }
  });
  return best;
}

// The maximum-likelihood estimate of the intrinsic dimension from each sample's nearest
// (`lists`, kTuneK per sample, squared distances, nearest first): the inverse of the mean
// log-ratio of the farthest distance to each nearer one, pooled over the samples. Lists with a
// zero or missing distance skip those entries (duplicates carry no dimension); 0 when none is left.
double intrinsic_dimension(std::span<const Neighbor> lists) {
  double log_ratios = 0.0;
  std::size_t terms = 0;
  for (std::size_t s = 0; s + kTuneK <= lists.size(); s += kTuneK) {
    const double far = lists[s + kTuneK - 1].dist;
    if (!(far > 0.0) || std::isinf(far)) continue;
    for (std::size_t j = 0; j + 1 < kTuneK; ++j) {
      const double near = lists[s + j].dist;
      if (!(near > 0.0)) continue;
      log_ratios += 0.5 * std::log(far / near);  // halved: the distances are squared
      ++terms;
    }
  }
  return log_ratios > 0.0 ? static_cast<double>(terms) / log_ratios : 0.0;
}

// Distance evaluations per query with which `plan` finds kTuneTarget of the sample's neighbours
// (`truth`, kTuneK per sample, by code distance), over widening beams, interpolated between the
// last beam short of the target and the first to reach it; infinity when no beam does.
double evaluations_to_target(const Dataset& data, const QueryPlan& plan,
                             std::span<const PointId> sample, std::span<const PointId> truth,
                             std::span<const float> queries) {
  const std::size_t s_count = sample.size();
  VisitedPool visited;
  double last_evals = 0.0, last_recall = 0.0;
  for (const std::size_t beam : kTuneBeams) {
    PlanSearchStats stats;
    const SelfKnn found =
        plan_query(data, plan, visited, queries, s_count, kTuneK + 1, beam, &stats);
    std::size_t hits = 0;
    for (std::size_t s = 0; s < s_count; ++s) {
      const PointId* row = found.indices.data() + s * found.stride;
      const PointId* want = truth.data() + s * kTuneK;
      std::size_t taken = 0;
      for (std::size_t j = 0; j < found.stride && taken < kTuneK; ++j) {
        if (row[j] == sample[s]) continue;
        ++taken;
        hits += static_cast<std::size_t>(std::find(want, want + kTuneK, row[j]) != want + kTuneK);
      }
    }
    const double recall = static_cast<double>(hits) / static_cast<double>(s_count * kTuneK);
    const double evals = static_cast<double>(stats.distances) / static_cast<double>(s_count);
    if (recall >= kTuneTarget) {
      if (recall <= last_recall) return evals;
      const double f = (kTuneTarget - last_recall) / (recall - last_recall);
      return last_evals + std::max(0.0, f) * (evals - last_evals);
    }
    last_evals = evals;
    last_recall = recall;
  }
  return std::numeric_limits<double>::infinity();
}

}  // namespace

RowTrial make_row_trial(const Dataset& data, const RowCodes& codes) {
  const std::size_t n = data.n;
  const std::size_t d = data.d;
  RowTrial trial;
  const std::size_t s_count = std::min(kTuneSample, n);
  const std::size_t step = n / s_count;
  // Offset from the seed pool's strided points, which a search finds at once.
  for (std::size_t s = 0; s < s_count; ++s) {
    trial.sample.push_back(static_cast<PointId>(s * step + step / 2));
  }
  const std::vector<Neighbor> nearest = code_neighbours(codes, trial.sample, n);
  trial.truth.resize(nearest.size());
  for (std::size_t j = 0; j < nearest.size(); ++j) trial.truth[j] = nearest[j].id;
  trial.intrinsic_dimension = intrinsic_dimension(nearest);
  trial.queries.resize(checked_mul(s_count, d, "sample queries"));
  for (std::size_t s = 0; s < s_count; ++s) {
    std::copy_n(data.row(trial.sample[s]), d, trial.queries.data() + s * d);
  }
  return trial;
}

double trial_cost(const Dataset& data, const QueryPlan& plan, const RowTrial& trial) {
  return evaluations_to_target(data, plan, trial.sample, trial.truth, trial.queries);
}

}  // namespace orlim
