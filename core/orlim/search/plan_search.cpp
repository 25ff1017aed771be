/*
 * Builds a query plan once from a graph and its data set, then answers batches of queries with a
 * best-first beam search over it. make_query_plan checks the graph, lays out a seed pool in the
 * graph's breadth-first order and optionally adds eight-bit codes, half-precision rows and
 * re-chosen neighbour rows. plan_query runs two parallel passes: the first picks each query's
 * nearest seeds with one matrix product per block and sorts the queries by their nearest seed. The
 * second runs a Beam per query with VisitedTags borrowed from a VisitedPool and copies the sorted
 * list into the result table. Every live VisitedPool is listed globally so that fork handlers can
 * hold all their locks.
 */
#include "orlim/search/plan_search.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <pthread.h>

#include "orlim/base/cancel.hpp"
#include "orlim/base/failure.hpp"
#include "orlim/base/parallel.hpp"
#include "orlim/base/profile.hpp"
#include "orlim/kernels/distance.hpp"
#include "orlim/kernels/gemm.hpp"
#include "orlim/search/plan_choice.hpp"
#include "orlim/search/plan_rows.hpp"

namespace orlim {

namespace {

// Queries per block in the seed pass and between cancellation points in the search pass, whose
// blocks are four times this size.
constexpr std::size_t kRowsPerTask = 64;
// Pool size: about 4 sqrt(n) strided points, within these bounds (and at most n). Clustered data
// need a seed near every cluster: the graph links clusters only thinly.
constexpr std::size_t kMinSeedPool = 64;
constexpr std::size_t kMaxSeedPool = 2048;
// Seeds per query: a quarter of the beam, at least one, at most this many. Each seed that is not
// on the way costs its whole neighbour row.
constexpr std::size_t kMaxSeeds = 8;
// Vectors requested ahead of their distance computation.
constexpr std::size_t kPrefetchAhead = 4;
// Lookahead for code and half rows, shared by score_codes and score_halves.
constexpr std::size_t kCodePrefetchAhead = 8;

// expanded is a 0/1 flag: set once the candidate's neighbour row has been read.
struct Candidate {
  float dist;
  PointId id;
  std::uint32_t expanded;
};

// One search over the plan's rows: the list, sorted by distance (equal distances in admission
// order), holds at most `beam` candidates; the nearest one not expanded yet is expanded next,
// until every candidate has been.
class Beam {
 public:
  // tags_ caches the tag vector's data pointer, so that vector must not be resized while this Beam
  // lives; the kernels are looked up once here rather than per distance.
  Beam(const Dataset& data, const QueryPlan& plan, VisitedTags& visited,
       std::vector<Candidate>& list)
      : data_(data),
        plan_(plan),
        tags_(visited.tags.data()),
        visited_(visited),
        list_(list),
        dist_(sq_l2_kernel()),
        dist_x4_(sq_l2_x4_kernel()),
        code_dist_(code_distance_kernel()),
        code_dist_x4_(code_distance_x4_kernel()),
        half_dist_(half_distance_kernel()) {
    if (plan.coded()) query_code_.resize(plan.codes.stride);
    if (plan.halved()) query_half_.resize(plan.halves.stride);
  }

  // Leaves its result in list_: at most beam candidates, ascending by the plan's distance. Needs
  // beam >= 1 and seed ids below n.
  void run(const float* query, std::span<const PointId> seeds, std::size_t beam) {
    visited_.next_search();
    epoch_ = visited_.epoch;
    query_ = query;
    if (plan_.coded()) encode_query(plan_.codes, query, query_code_.data());
    if (plan_.halved()) prepare_half_query(plan_.halves, query, query_half_.data());
    beam_ = beam;
    list_.clear();
    next_ = 0;
    std::size_t fresh_count = 0;
    for (const PointId s : seeds) {
      // A seed listed twice is scored once: its tag already equals the epoch.
      if (tags_[s] == epoch_) continue;
      tags_[s] = epoch_;
      fresh_[fresh_count++] = s;
    }
    score(fresh_, fresh_count);
    for (;;) {
      while (next_ < list_.size() && list_[next_].expanded) ++next_;
      if (next_ == list_.size()) return;
      // c refers into list_; score() below shifts entries, so c must not be used after it.
      Candidate& c = list_[next_];
      c.expanded = 1;
      std::span<const PointId> row;
      if (plan_.packed != nullptr) {
        // read_row unpacks the row into row_ and returns its length.
        row = {row_, plan_.packed->read_row(c.id, row_)};
      } else {
        row = plan_.neighbours(c.id);
      }
      ++expansions;
      // The next candidate in line is usually the next expanded: its row starts loading now.
      for (std::size_t j = next_ + 1; j < list_.size(); ++j) {
        if (!list_[j].expanded) {
          plan_.prefetch_neighbours(list_[j].id);
          break;
        }
      }
      // Only neighbours not yet tagged in this search are scored; for graph rows make_query_plan
      // keeps every degree below kMaxPlanDegree, the size of fresh_.
      fresh_count = 0;
      for (const PointId w : row) {
        if (tags_[w] == epoch_) continue;
        tags_[w] = epoch_;
        fresh_[fresh_count++] = w;
      }
      score(fresh_, fresh_count);
    }
  }

  std::uint64_t distances = 0;
  std::uint64_t expansions = 0;

 private:
  void prefetch(PointId id) const { prefetch_row(data_.row(id), data_.d); }

  // distances counts every scored id, admitted or not. Codes take precedence over halves, and
  // halves over float rows.
  void score(const PointId* ids, std::size_t count) {
    distances += count;
    if (plan_.coded()) {
      score_codes(ids, count);
      return;
    }
    if (plan_.halved()) {
      score_halves(ids, count);
      return;
    }
    // Pipeline example with count 10: rows 0..3 are requested here; the group at i=0 requests 4..7
    // and the group at i=4 requests 8..9; the loop stops at i=8 and the tail scores 8 and 9 one by
    // one.
    for (std::size_t j = 0; j < std::min(count, kPrefetchAhead); ++j) prefetch(ids[j]);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
      const std::size_t ahead_end = std::min(count, i + kPrefetchAhead + 4);
      for (std::size_t j = i + kPrefetchAhead; j < ahead_end; ++j) prefetch(ids[j]);
      const float* rows[4] = {data_.row(ids[i]), data_.row(ids[i + 1]), data_.row(ids[i + 2]),
                              data_.row(ids[i + 3])};
      float out[4];
      dist_x4_(query_, rows, data_.d, out);
      for (std::size_t b = 0; b < 4; ++b) offer(ids[i + b], out[b]);
    }
    for (; i < count; ++i) offer(ids[i], dist_(query_, data_.row(ids[i]), data_.d));
  }

  void score_codes(const PointId* ids, std::size_t count) {
    const RowCodes& codes = plan_.codes;
    const std::size_t stride = codes.stride;
    auto prefetch_code = [&](PointId id) {
      const char* p = reinterpret_cast<const char*>(codes.row(id));
      // One prefetch per 64-byte line across the code row's stride bytes.
      for (std::size_t off = 0; off < stride; off += 64) __builtin_prefetch(p + off, 0, 3);
    };
    for (std::size_t j = 0; j < std::min(count, kCodePrefetchAhead); ++j) prefetch_code(ids[j]);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
      const std::size_t ahead_end = std::min(count, i + kCodePrefetchAhead + 4);
      for (std::size_t j = i + kCodePrefetchAhead; j < ahead_end; ++j) prefetch_code(ids[j]);
      const std::uint8_t* rows[4] = {codes.row(ids[i]), codes.row(ids[i + 1]),
                                     codes.row(ids[i + 2]), codes.row(ids[i + 3])};
      std::uint32_t out[4];
      code_dist_x4_(query_code_.data(), rows, stride, out);
      // Integer code distances go into the list as floats, so with codes the list ranks in code
      // units, not squared float distances.
      for (std::size_t b = 0; b < 4; ++b) offer(ids[i + b], static_cast<float>(out[b]));
    }
    for (; i < count; ++i) {
      offer(ids[i], static_cast<float>(code_dist_(query_code_.data(), codes.row(ids[i]), stride)));
    }
  }

  void score_halves(const PointId* ids, std::size_t count) {
    const HalfRows& halves = plan_.halves;
    const std::size_t stride = halves.stride;
    auto prefetch_half = [&](PointId id) {
      const char* p = reinterpret_cast<const char*>(halves.row(id));
      // stride counts 16-bit elements, hence the byte span of stride * 2.
      for (std::size_t off = 0; off < stride * sizeof(std::uint16_t); off += 64) {
        __builtin_prefetch(p + off, 0, 3);
      }
    };
    for (std::size_t j = 0; j < std::min(count, kCodePrefetchAhead); ++j) prefetch_half(ids[j]);
    for (std::size_t i = 0; i < count; ++i) {
      if (i + kCodePrefetchAhead < count) prefetch_half(ids[i + kCodePrefetchAhead]);
      offer(ids[i], half_dist_(query_half_.data(), halves.row(ids[i]), stride));
    }
  }

  // A NaN distance is never admitted.
  void offer(PointId id, float dist) {
    const std::size_t size = list_.size();
    // A full list admits only a distance strictly below its last one; a tie with the last is
    // dropped.
    if (size >= beam_ && !(dist < list_.back().dist)) return;
    // dist == dist is false only for NaN.
    if (!(dist == dist)) return;
    std::size_t pos = size;
    while (pos > 0 && dist < list_[pos - 1].dist) --pos;
    // When full, the size stays and the shift below overwrites the last entry.
    if (size < beam_) list_.emplace_back();
    for (std::size_t j = list_.size() - 1; j > pos; --j) list_[j] = list_[j - 1];
    list_[pos] = Candidate{dist, id, 0};
    // A candidate inserted before next_ has not been expanded, so the expansion scan must return
    // to it.
    if (pos < next_) next_ = pos;
  }

  const Dataset& data_;
  const QueryPlan& plan_;
  std::uint16_t* tags_;
  VisitedTags& visited_;
  std::vector<Candidate>& list_;
  SqL2Fn dist_;
  SqL2x4Fn dist_x4_;
  CodeDistFn code_dist_;
  CodeDistX4Fn code_dist_x4_;
  HalfDistFn half_dist_;
  std::vector<std::int16_t> query_code_;
  std::vector<float> query_half_;
  const float* query_ = nullptr;
  std::size_t beam_ = 0;
  std::size_t next_ = 0;
  std::uint16_t epoch_ = 0;
  PointId fresh_[kMaxPlanDegree];
  PointId row_[kMaxPlanDegree];  // a packed row, read out
};

}  // namespace

// Epoch 0 is never used for a search, since fresh tags are 0. From 65535 the increment wraps to 0:
// the tags are cleared so that no mark left from an earlier search can match a reused epoch, and
// the count restarts at 1.
void VisitedTags::next_search() {
  if (++epoch == 0) {
    std::fill(tags.begin(), tags.end(), std::uint16_t{0});
    epoch = 1;
  }
}

namespace {

std::mutex g_pools_mutex;  // guards live_pools(); held from lock_all to unlock_all

// Constructed on first use, so a pool built during static initialisation still finds the list.
std::vector<VisitedPool*>& live_pools() {
  static std::vector<VisitedPool*> pools;
  return pools;
}

// Registered during static initialisation: lock_all before fork, unlock_all in parent and child.
// The flag only forces the call.
[[maybe_unused]] const bool g_pool_fork_handlers_registered =
    pthread_atfork(VisitedPool::lock_all, VisitedPool::unlock_all, VisitedPool::unlock_all) == 0;

}  // namespace

VisitedPool::VisitedPool() {
  std::lock_guard<std::mutex> lock(g_pools_mutex);
  live_pools().push_back(this);
}

VisitedPool::~VisitedPool() {
  std::lock_guard<std::mutex> lock(g_pools_mutex);
  auto& pools = live_pools();
  // The constructor added this pool, so find does not return end here.
  pools.erase(std::find(pools.begin(), pools.end(), this));
}

void VisitedPool::lock_all() {
  g_pools_mutex.lock();
  // Always the global mutex first, then each pool's lock; unlock_all releases them in the opposite
  // nesting.
  for (VisitedPool* pool : live_pools()) pool->mutex_.lock();
}

void VisitedPool::unlock_all() {
  for (VisitedPool* pool : live_pools()) pool->mutex_.unlock();
  g_pools_mutex.unlock();
}

// Free arrays of another size are dropped on the way (destroyed with their unique_ptr). With no
// match, a new zeroed array is allocated outside the lock.
std::unique_ptr<VisitedTags> VisitedPool::take(std::size_t n) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!free_.empty()) {
      std::unique_ptr<VisitedTags> tags = std::move(free_.back());
      free_.pop_back();
      if (tags->tags.size() == n) return tags;
    }
  }
  return std::make_unique<VisitedTags>(n);
}

void VisitedPool::give_back(std::unique_ptr<VisitedTags> tags) {
  std::lock_guard<std::mutex> lock(mutex_);
  free_.push_back(std::move(tags));
}

// Counts only the arrays the plan owns; the borrowed graph and packed rows are left out.
std::size_t QueryPlan::nbytes() const {
  return (rows.size() + seed_ids.size()) * sizeof(PointId) +
         (seed_rows.size() + seed_norms.size() + centre.size() + codes.offset.size() +
          halves.centre.size()) *
             sizeof(float) +
         codes.bytes.size() + halves.bits.size() * sizeof(std::uint16_t);
}

namespace {

// The seed pool: about 4 sqrt(n) strided points, put in the graph's breadth-first order
// (`order`), so that queries sorted by their nearest seed come in regions that follow each other.
void make_seed_pool(const Dataset& data, std::span<const PointId> order, QueryPlan& plan) {
  const std::size_t n = data.n;
  const std::size_t d = data.d;
  // For n = 10000: 400 points, step 25. step rounds down, so the pool can exceed `size`: n = 3000
  // gives size 219 and step 13, hence 231 seeds; n = 100 gives size 64 and step 1, hence all 100
  // points.
  const auto sqrt_rule = static_cast<std::size_t>(4.0 * std::sqrt(static_cast<double>(n)));
  const std::size_t size = std::min({n, kMaxSeedPool, std::max(sqrt_rule, kMinSeedPool)});
  const std::size_t step = std::max<std::size_t>(n / size, 1);
  std::vector<PointId> rank(n);
  // Inverts the breadth-first order; it assumes order is a permutation of 0..n-1.
  for (std::size_t r = 0; r < n; ++r) rank[order[r]] = static_cast<PointId>(r);
  for (std::size_t id = 0; id < n; id += step) plan.seed_ids.push_back(static_cast<PointId>(id));
  std::sort(plan.seed_ids.begin(), plan.seed_ids.end(),
            [&](PointId a, PointId b) { return rank[a] < rank[b]; });
  const std::size_t pool = plan.seed_ids.size();
  plan.seed_rows.resize(checked_mul(pool, d, "seed vectors"));
  for (std::size_t j = 0; j < pool; ++j) {
    std::copy(data.row(plan.seed_ids[j]), data.row(plan.seed_ids[j]) + d,
              plan.seed_rows.data() + j * d);
  }
  plan.seed_norms.resize(pool);
  plan.centre.resize(d);
  std::vector<double> sums(d);
  // sums is a double-precision scratch of d values for the centring.
  centre_rows(plan.seed_rows.data(), pool, d, sums.data(), plan.centre.data(),
              plan.seed_norms.data());
}

// Keeps the graph's rows in `plan` (complete and coded) or puts re-chosen rows in their place,
// whichever a trial on the indexed points finds cheaper.
void choose_rows(const Dataset& data, GraphView graph, std::span<const PointId> order, float alpha,
                 QueryPlan& plan) {
  // The clock only feeds the profile lines.
  const Stopwatch clock;
  const RowTrial trial = make_row_trial(data, plan.codes);
  const double trial_seconds = clock.seconds();
  const double graph_cost = trial_cost(data, plan, trial);
  const double graph_seconds = clock.seconds() - trial_seconds;
  const double mean_degree =
      static_cast<double>(graph.neighbors.size()) / static_cast<double>(data.n);
  double pruned_cost = std::numeric_limits<double>::infinity();
  double rows_seconds = 0.0;
  // Re-chosen rows are built only when the graph's trial cost exceeds kExpansionsWorthPruning
  // times the mean degree and the intrinsic dimension is below kMaxDimensionWorthPruning;
  // otherwise rows stay empty and the graph's lists serve.
  if (graph_cost > kExpansionsWorthPruning * mean_degree &&
      trial.intrinsic_dimension < kMaxDimensionWorthPruning) {
    const double start = clock.seconds();
    PlanRows pruned = pruned_rows(graph, plan.codes, order, alpha);
    rows_seconds = clock.seconds() - start;
    plan.rows = std::move(pruned.ids);
    plan.width = pruned.width;
    pruned_cost = trial_cost(data, plan, trial);
    // A cost that is not strictly lower, NaN included, restores the graph's rows.
    if (!(pruned_cost < graph_cost)) {
      plan.rows = {};
      plan.width = 0;
    }
  }
  if (profiling_enabled()) {
    print_line("[orlim] plan rows: evaluations per query to the target: graph's " +
               std::to_string(graph_cost) + ", re-chosen " +
               (std::isinf(pruned_cost) ? std::string("not made") : std::to_string(pruned_cost)) +
               " (mean degree " + std::to_string(mean_degree) + ", intrinsic dimension " +
               std::to_string(trial.intrinsic_dimension) + ")");
    print_line("[orlim] plan rows: trial's neighbours " + std::to_string(trial_seconds) +
               "s, graph's trial " + std::to_string(graph_seconds) + "s, re-chosen rows " +
               std::to_string(rows_seconds) + "s, all " + std::to_string(clock.seconds()) + "s");
  }
}

}  // namespace

QueryPlan make_query_plan(const Dataset& data, GraphView graph, const PlanOptions& options) {
  const std::size_t n = data.n;
  const std::size_t d = data.d;
  if (graph.n() != n) fail("graph and data set differ in size");
  const std::string error = graph_view_error(graph, n);
  if (!error.empty()) fail(error);
  // The search gathers a node's unvisited neighbours into a buffer of kMaxPlanDegree.
  for (std::size_t v = 0; v < n; ++v) {
    // Degree must stay below kMaxPlanDegree, the capacity of a Beam's fresh_ and row_ buffers.
    if (graph.neighbors_of(v).size() >= kMaxPlanDegree)
      fail("graph degree too large for the query plan");
  }
  QueryPlan plan;
  plan.graph = graph;
  plan.points = n;
  plan.entry = graph.entry;
  // An empty plan has no seeds; plan_query then fails on its width check, since width >= 1 exceeds
  // n.
  if (n == 0) return plan;
  const std::vector<PointId> order = breadth_first_order(graph);
  make_seed_pool(data, order, plan);
  const bool codable = d > 0 && d <= kMaxCodedDim;
  // Graph never prunes, Pruned always does when codable, and Tuned does so only from
  // kMinTunedPoints points on.
  const bool may_prune = codable && options.rows != PlanRowChoice::Graph &&
                         (options.rows == PlanRowChoice::Pruned || n >= kMinTunedPoints);
  const bool coded = codable && options.traversal == TraversalRows::Codes;
  if (coded || may_prune) plan.codes = encode_rows(data.data, n, d);
  if (may_prune && options.rows == PlanRowChoice::Pruned) {
    PlanRows pruned = pruned_rows(graph, plan.codes, order, options.alpha);
    plan.rows = std::move(pruned.ids);
    plan.width = pruned.width;
  } else if (may_prune) {
    choose_rows(data, graph, order, options.alpha, plan);
  }
  if (!coded) plan.codes = RowCodes{};
  // Halves traversal never keeps codes, so at most one of the two is present.
  if (options.traversal == TraversalRows::Halves && d > 0) {
    plan.halves = encode_halves(data.data, n, d);
  }
  return plan;
}

QueryPlan make_query_plan(const Dataset& data, GraphView graph, TraversalRows rows) {
  PlanOptions options;
  options.traversal = rows;
  return make_query_plan(data, graph, options);
}

QueryPlan make_query_plan(const Dataset& data, GraphView graph, bool coded) {
  return make_query_plan(data, graph, coded ? TraversalRows::Codes : TraversalRows::Float32);
}

SelfKnn plan_query(const Dataset& data, const QueryPlan& plan, VisitedPool& pool,
                   std::span<const float> queries, std::size_t n_q, std::size_t width,
                   std::size_t beam_l, PlanSearchStats* stats) {
  const std::size_t n = data.n;
  const std::size_t d = data.d;
  if (width == 0 || width > n) fail("plan search needs 1 <= width <= n");
  if (plan.n() != n) fail("query plan and data set differ in size");
  if (queries.size() != checked_mul(n_q, d, "query matrix")) {
    fail("query matrix length must equal n_q*d");
  }
  // The beam is at least width, so a full list can fill every output column.
  const std::size_t beam = std::max(beam_l, width);
  // Examples: beam 64 gives 16, capped to 8; beam 10 gives 2; beam 3 gives 0, raised to 1; all are
  // capped by the pool size.
  const std::size_t n_seeds =
      std::min({plan.seed_ids.size(), kMaxSeeds, std::max<std::size_t>(1, beam / 4)});
  const std::size_t n_pool = plan.seed_ids.size();

  // Each query's nearest seeds (by the product's distance: only the choice of starts depends on
  // it), and its position in the pool's order to sort the queries by.
  std::vector<PointId> starts(checked_mul(n_q, n_seeds, "query starts"));
  std::vector<std::uint32_t> key(n_q);
  parallel_for_blocks(n_q, kRowsPerTask, [&](std::size_t lo, std::size_t hi) {
    std::vector<float> moved;
    std::vector<float> dots;
    std::vector<std::pair<float, std::uint32_t>> near;
    for (std::size_t q0 = lo; q0 < hi; q0 += kRowsPerTask) {
      cancellation_point();
      const std::size_t q1 = std::min(hi, q0 + kRowsPerTask);
      moved.resize((q1 - q0) * d);
      for (std::size_t q = q0; q < q1; ++q) {
        const float* from = queries.data() + q * d;
        float* to = moved.data() + (q - q0) * d;
        // With the query centred like the seeds, norm(s)^2 - 2 q.s differs from the squared
        // distance only by norm(q)^2, which is constant per query, so the seeds rank the same.
        for (std::size_t c = 0; c < d; ++c) to[c] = from[c] - plan.centre[c];
      }
      dots.resize((q1 - q0) * n_pool);
      cross_products(moved.data(), q1 - q0, plan.seed_rows.data(), n_pool, d, dots.data());
      for (std::size_t q = q0; q < q1; ++q) {
        const float* dq = dots.data() + (q - q0) * n_pool;
        near.resize(n_pool);
        for (std::size_t j = 0; j < n_pool; ++j) {
          const float approx = plan.seed_norms[j] - (dq[j] + dq[j]);
          // NaN becomes infinity so partial_sort sees a strict weak order; pair comparison breaks
          // ties by pool index.
          near[j] = {approx == approx ? approx : std::numeric_limits<float>::infinity(),
                     static_cast<std::uint32_t>(j)};
        }
        std::partial_sort(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(n_seeds),
                          near.end());
        for (std::size_t s = 0; s < n_seeds; ++s) {
          starts[q * n_seeds + s] = plan.seed_ids[near[s].second];
        }
        // The nearest seed's pool index; the pool follows the graph's breadth-first order, so
        // queries sorted by it search neighbouring regions one after another.
        key[q] = near[0].second;
      }
    }
  });
  std::vector<std::size_t> order(n_q);
  for (std::size_t q = 0; q < n_q; ++q) order[q] = q;
  // Stable: queries with the same nearest seed keep their index order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return key[a] < key[b]; });

  SelfKnn out = make_knn_result(n_q, width);
  std::mutex stats_mutex;
  parallel_for_blocks(n_q, kRowsPerTask * 4, [&](std::size_t lo, std::size_t hi) {
    std::unique_ptr<VisitedTags> tags = pool.take(n);
    // Returns the tags on any exit from the block, exception included; search, declared later, is
    // destroyed first, so no Beam outlives the tags it points into.
    struct GiveBack {
      VisitedPool& pool;
      std::unique_ptr<VisitedTags>& tags;
      ~GiveBack() { pool.give_back(std::move(tags)); }
    } give_back{pool, tags};
    std::vector<Candidate> list;
    list.reserve(beam + 1);
    // Beam carries two arrays of kMaxPlanDegree ids and is allocated on the heap rather than in
    // the task's frame.
    auto search = std::make_unique<Beam>(data, plan, *tags, list);
    for (std::size_t pos = lo; pos < hi; ++pos) {
      if ((pos - lo) % kRowsPerTask == 0) cancellation_point();
      const std::size_t q = order[pos];
      search->run(queries.data() + q * d, {starts.data() + q * n_seeds, n_seeds}, beam);
      PointId* ids = out.indices.data() + q * width;
      float* dists = out.distances.data() + q * width;
      // For width 5 and a list of 3, columns 3 and 4 repeat column 2; an empty list gives (entry,
      // 0) everywhere.
      for (std::size_t p = 0; p < width; ++p) {
        if (p < list.size()) {
          ids[p] = list[p].id;
          dists[p] = list[p].dist;
        } else if (list.empty()) {
          ids[p] = plan.entry;
          dists[p] = 0.0f;
        } else {
          ids[p] = ids[p - 1];
          dists[p] = dists[p - 1];
        }
      }
    }
    // Each block adds its counters once, under the mutex.
    if (stats != nullptr) {
      std::lock_guard<std::mutex> lock(stats_mutex);
      stats->distances += search->distances;
      stats->expansions += search->expansions;
    }
  });
  return out;
}

}  // namespace orlim
