/*
 * Builds, borrows and searches a graph index. Every factory ends in the private constructor, then
 * sets the graph rows. Plain queries search the graph directly. The distinct queries fetch extra
 * candidates through a query plan and measure each row exactly with a RowFinisher in parallel
 * blocks. The plan is made once on first use. pack_graph_rows and adopt_plan_rows then replace the
 * graph's rows, so they need no concurrent readers.
 */
#include "orlim/index/graph_index.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "orlim/base/failure.hpp"
#include "orlim/base/heap_trim.hpp"
#include "orlim/base/mapped_allocator.hpp"
#include "orlim/base/parallel.hpp"
#include "orlim/base/profile.hpp"
#include "orlim/graph_build/driver.hpp"
#include "orlim/kernels/distance.hpp"
#include "orlim/search/batch_knn.hpp"
#include "orlim/search/bruteforce.hpp"
#include "orlim/search/row_finisher.hpp"

namespace orlim {

namespace {

// kRowsPerTask is the number of query rows per parallel block; kRerankPerNeighbour is the number
// of candidates measured exactly per requested neighbour.
constexpr std::size_t kRowsPerTask = 64;
constexpr std::size_t kRerankPerNeighbour = 3;

}  // namespace

GraphIndex::GraphIndex(std::vector<float> values, Dataset data, const BuildParams& params)
    : owned_values_(std::move(values)), data_(std::move(data)), params_(params) {
  // The metric is taken from the Dataset, so params_ always agrees with the rows actually stored.
  params_.metric = data_.metric;
  zero_rows_ = count_zero_rows(data_);
  // Above kMaxCodedDim, eight-bit codes are not allowed (set_traversal fails on them), so the
  // default switches to float rows.
  if (data_.d > kMaxCodedDim) traversal_ = TraversalRows::Float32;
}

GraphIndex GraphIndex::build(Dataset data, const BuildParams& params, std::size_t retain) {
  BuiltIndex built = build_index_with_cands(data, params, retain);
  GraphIndex index({}, std::move(data), params);
  index.owned_graph_ = std::move(built.graph);
  // graph_ is set after the move so it views the index's own arrays. Moving a vector keeps its
  // buffer, so the view stays valid when the index is returned.
  index.graph_ = index.owned_graph_;
  index.retained_ = std::move(built.retained);
  release_free_heap();
  return index;
}

GraphIndex GraphIndex::build(std::vector<float> values, std::size_t n, std::size_t d,
                             const BuildParams& params) {
  // A vector's buffer survives the move into the index, so the Dataset may borrow it already.
  Dataset data(values, n, d, params.metric);
  // Cosine keeps only the Dataset's normalized copy.
  if (params.metric != Metric::Euclidean) std::vector<float>().swap(values);
  BuiltIndex built = build_index_with_cands(data, params, 0);
  GraphIndex index(std::move(values), std::move(data), params);
  index.owned_graph_ = std::move(built.graph);
  index.graph_ = index.owned_graph_;
  release_free_heap();
  return index;
}

GraphIndex GraphIndex::borrow(std::span<const float> stored, std::size_t n, std::size_t d,
                              const BuildParams& params, GraphView graph) {
  // The graph is validated before any search can index it. The borrowed rows leave owned_graph_
  // empty.
  const std::string error = graph_view_error(graph, n);
  if (!error.empty()) fail(error);
  GraphIndex index({}, Dataset::stored(stored, n, d, params.metric), params);
  index.graph_ = graph;
  return index;
}

GraphView GraphIndex::graph_rows(Graph& unpacked) const {
  // The returned view may point into `unpacked`, so the caller must keep it alive while the view
  // is in use.
  if (packed_ == nullptr) return graph_;
  unpacked = unpack_rows(*packed_);
  return unpacked;
}

bool GraphIndex::pack_graph_rows() {
  if (packed_ != nullptr) return true;
  // The plan must exist first: packing only happens when the plan reads the graph's own rows
  // (width 0). The plan is pointed at packed_ before the compressed rows are dropped.
  plan();
  QueryPlan& made = planned_->plan;
  if (made.width != 0 || data_.n == 0 || !packable(graph_)) return false;
  packed_ = std::make_unique<PackedRows>(pack_rows(graph_));
  made.graph = GraphView{};
  made.packed = packed_.get();
  graph_ = GraphView{};
  owned_graph_ = Graph{};
  release_free_heap();
  return true;
}

SelfKnn GraphIndex::query(std::span<const float> queries, std::size_t n_q,
                          const SearchParams& search) const {
  Graph unpacked;
  return knn_query(data_, graph_rows(unpacked), queries, n_q, search.k, search.beam_l);
}

SelfKnn GraphIndex::query_distinct(std::span<const float> queries, std::size_t n_q, std::size_t k,
                                   std::size_t beam_l) const {
  if (k == 0 || k > data_.n) fail("distinct k-NN queries need 1 <= k <= n");
  if (queries.size() != checked_mul(n_q, data_.d, "query matrix")) {
    fail("query matrix length must equal n_q*d");
  }
  std::vector<float> normalized;
  if (data_.metric == Metric::Cosine) {
    normalized.assign(queries.begin(), queries.end());
    normalize_rows(normalized, data_.d);
    queries = normalized;
  }
  // Zero rows rank as distance 1/2 in the search but are reported at 1, so each could push a
  // true neighbour out of the row: search a few more, and rows still short are answered exactly.
  const std::size_t width = std::min(data_.n, k + std::min(zero_rows_, kZeroRowMargin));
  const QueryPlan& searched = plan();
  PlanSearchStats stats;
  const bool profile = profiling_enabled();
  const Stopwatch clock;
  // A coded or halved search ranks by approximate distances: its best min(beam_l, 3 k) are
  // measured exactly by the finisher, which keeps the k nearest.
  const std::size_t rerank =
      searched.coded() || searched.halved() ? std::min(beam_l, kRerankPerNeighbour * k) : 0;
  const SelfKnn found =
      plan_query(data_, searched, planned_->visited, queries, n_q,
                 std::min(data_.n, std::max(width, rerank)), beam_l, profile ? &stats : nullptr);
  // The counters are averaged per query; the n_q > 0 guard avoids dividing by zero.
  if (profile && n_q > 0) {
    const auto per_query = [&](std::uint64_t v) {
      return std::to_string(static_cast<double>(v) / static_cast<double>(n_q));
    };
    print_line("[orlim] search " + std::to_string(clock.seconds()) + "s distances/query " +
               per_query(stats.distances) + " expansions/query " + per_query(stats.expansions));
  }
  SelfKnn out = make_knn_result(n_q, k);
  const RowFinisher finisher{data_, k};
  const bool cosine = data_.metric == Metric::Cosine;
  // Each block reuses one scored buffer and writes only its own rows of out. kNoPoint means no id
  // is excluded for external queries.
  parallel_for_blocks(n_q, kRowsPerTask, [&](std::size_t lo, std::size_t hi) {
    std::vector<Neighbor> scored;
    for (std::size_t q = lo; q < hi; ++q) {
      const float* row = queries.data() + q * data_.d;
      const bool zero = cosine && sq_norm(row, data_.d) == 0.0f;
      finisher.finish(row, zero, {found.indices.data() + q * found.stride, found.stride}, kNoPoint,
                      scored, out.indices.data() + q * k, out.distances.data() + q * k);
    }
  });
  return out;
}

const QueryPlan& GraphIndex::plan() const {
  // call_once makes the plan exactly once, even when several const callers arrive at the same
  // time.
  std::call_once(planned_->once, [&] {
    PlanOptions options;
    options.traversal = traversal_;
    options.rows = plan_rows_;
    options.alpha = params_.alpha;
    // Fixes the rows for a comparison of the two (bench.alternate); the choice is measured
    // otherwise.
    if (const char* rows = std::getenv("ORLIM_PLAN_ROWS")) {
      if (std::string_view(rows) == "graph") options.rows = PlanRowChoice::Graph;
      if (std::string_view(rows) == "pruned") options.rows = PlanRowChoice::Pruned;
    }
    const Stopwatch clock;
    planned_->plan = make_query_plan(data_, graph_, options);
    if (profiling_enabled())
      print_line("[orlim] query plan " + std::to_string(clock.seconds()) + "s");
    // The release store is paired with the acquire loads in the setters and nbytes, so they see a
    // finished plan.
    planned_->made.store(true, std::memory_order_release);
    release_free_heap();
  });
  return planned_->plan;
}

bool GraphIndex::adopt_plan_rows() {
  // Packed rows are already in their final form, so there is nothing to adopt.
  if (packed_ != nullptr) return false;
  const bool owned = graph_.neighbors.data() == owned_graph_.neighbors.data() &&
                     graph_.offsets.data() == owned_graph_.offsets.data();
  if (!owned) fail("the graph's rows are borrowed");
  plan();
  QueryPlan& made = planned_->plan;
  // Width 0 means the plan already reads the graph itself.
  if (made.width == 0) return false;
  const std::size_t n = data_.n;
  // The rows are gathered into mapped arrays and packed from there when they can be: a heap
  // copy of them, dropped right after packing, could stay resident as the free top of a worker
  // thread's arena.
  std::vector<std::size_t, MappedAllocator<std::size_t>> offsets(n + 1, 0);
  for (std::size_t v = 0; v < n; ++v) {
    // Slot 0 of each plan row holds its count, and the ids follow at slot 1. For example, with
    // width 33, a count of 20 and r = 16, ids 1..16 of row v are kept.
    offsets[v + 1] = offsets[v] + std::min<std::size_t>(made.rows[v * made.width], params_.r);
  }
  std::vector<PointId, MappedAllocator<PointId>> ids(offsets[n]);
  for (std::size_t v = 0; v < n; ++v) {
    const PointId* row = made.rows.data() + v * made.width + 1;
    std::copy(row, row + (offsets[v + 1] - offsets[v]),
              ids.begin() + static_cast<std::ptrdiff_t>(offsets[v]));
  }
  const GraphView adopted(offsets, ids, graph_.entry);
  // Swapping frees the plan's own rows; width 0 makes the plan read the graph from now on.
  PlanRowIds().swap(made.rows);
  made.width = 0;
  adopted_ = true;
  if (n > 0 && packable(adopted)) {
    packed_ = std::make_unique<PackedRows>(pack_rows(adopted));
    made.graph = GraphView{};
    made.packed = packed_.get();
    graph_ = GraphView{};
    owned_graph_ = Graph{};
  } else {
    Graph kept;
    kept.entry = adopted.entry;
    kept.offsets.assign(offsets.begin(), offsets.end());
    kept.neighbors.assign(ids.begin(), ids.end());
    owned_graph_ = std::move(kept);
    graph_ = owned_graph_;
    made.graph = graph_;
  }
  release_free_heap();
  return true;
}

void GraphIndex::set_plan_rows(PlanRowChoice rows) {
  // Once made, the plan has already fixed the row choice, so changing it now would have no effect.
  if (planned_->made.load(std::memory_order_acquire)) fail("the query plan is already made");
  plan_rows_ = rows;
}

void GraphIndex::set_traversal(TraversalRows rows) {
  if (planned_->made.load(std::memory_order_acquire)) fail("the query plan is already made");
  if (rows == TraversalRows::Codes && data_.d > kMaxCodedDim) {
    fail("eight-bit codes need at most " + std::to_string(kMaxCodedDim) + " dimensions");
  }
  traversal_ = rows;
}

SelfKnn GraphIndex::self_knn(const SearchParams& search) const {
  Graph unpacked;
  const GraphView graph = graph_rows(unpacked);
  switch (search.mode) {
    case QueryMode::Warm:
      // Warm seeds the search with the retained candidates, while Reservoir answers from the
      // retained candidates alone. Beam falls through to a plain search.
      return knn_self_graph(data_, graph, &retained_, search.k, search.beam_l);
    case QueryMode::Reservoir:
      return knn_self_reservoir(data_, graph, retained_, search.k);
    case QueryMode::Beam:
      break;
  }
  return knn_self_graph(data_, graph, nullptr, search.k, search.beam_l);
}

SelfKnn GraphIndex::self_knn_distinct(std::size_t k, std::size_t beam_l) const {
  const std::size_t n = data_.n;
  // k must stay below n because the point itself is never listed.
  if (k == 0 || k >= n) fail("distinct self-kNN needs 1 <= k < n");
  // Rows list the point itself first; see query_distinct for the zero rows. Small data sets are
  // answered exactly, as the one-shot self-kNN answers them.
  const std::size_t width = std::min(n, k + 1 + std::min(zero_rows_, kZeroRowMargin));
  Graph unpacked;
  const SelfKnn found =
      n <= std::min(params_.c_max, kBruteForceRows)
          ? knn_self_bruteforce(data_, width - 1)
          : knn_self_graph(data_, graph_rows(unpacked), nullptr, width - 1, beam_l);
  SelfKnn out = make_knn_result(n, k);
  const RowFinisher finisher{data_, k};
  const bool cosine = data_.metric == Metric::Cosine;
  parallel_for_blocks(n, kRowsPerTask, [&](std::size_t lo, std::size_t hi) {
    std::vector<Neighbor> scored;
    for (std::size_t i = lo; i < hi; ++i) {
      const bool zero = cosine && data_.norms[i] == 0.0f;
      finisher.finish(data_.row(i), zero, {found.indices.data() + i * found.stride, found.stride},
                      static_cast<PointId>(i), scored, out.indices.data() + i * k,
                      out.distances.data() + i * k);
    }
  });
  return out;
}

std::size_t GraphIndex::nbytes() const {
  // Borrowed arrays are counted too. graph_ is empty once the rows are packed, so no edges are
  // counted twice.
  std::size_t total = data_.data.size() * sizeof(float) + data_.norms.size() * sizeof(float);
  total += graph_.offsets.size() * sizeof(std::size_t) + graph_.neighbors.size() * sizeof(PointId);
  if (packed_ != nullptr) total += packed_->nbytes();
  total += retained_.slots.size() * sizeof(Neighbor);
  total += retained_.counts.size() * sizeof(std::uint32_t);
  if (planned_ && planned_->made.load(std::memory_order_acquire)) total += planned_->plan.nbytes();
  return total;
}

}  // namespace orlim
