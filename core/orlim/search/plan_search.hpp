// The product index's query search: the same graph and data as knn_query, read through a plan
// derived from them once, so that a query pays for nothing but its own search.
//
// What the plan changes against knn_query: graph rows of fixed width (one load per expansion
// instead of an offset and then the list); eight-bit codes of the rows that the traversal ranks
// by (a quarter of the bytes per neighbour, integer arithmetic); a seed pool kept in the graph's
// locality order, from which a query takes at most a quarter of its beam (a seed that is not on
// the way costs a whole neighbour row); visited marks by epoch in arrays kept between calls (no
// O(n) work per call or per task). The search is a best-first beam over a sorted list, as
// beam_search, but its result is only the candidate set: callers re-measure what they report
// (RowFinisher), so every reported distance is exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "orlim/base/types.hpp"
#include "orlim/data/dataset.hpp"
#include "orlim/data/knn_result.hpp"
#include "orlim/index/graph.hpp"
#include "orlim/index/packed_rows.hpp"
#include "orlim/kernels/codes.hpp"
#include "orlim/kernels/halves.hpp"
#include "orlim/search/plan_rows.hpp"

namespace orlim {

struct QueryPlan {
  // The neighbours a search reads: rows re-chosen for queries, where row v holds its degree at
  // rows[v * width] and its neighbours after it, the rest kNoPoint (width a multiple of 16:
  // 64-byte rows); or, with no rows (width 0), the graph's own lists, read in place so that the
  // index does not hold the same edges twice; or, when `packed` is set, the graph's lists packed
  // (width 0 and an empty `graph`). The graph's arrays, or the packed rows, must outlive the plan.
  PlanRowIds rows;
  std::size_t width = 0;
  GraphView graph;
  const PackedRows* packed = nullptr;
  std::size_t points = 0;
  PointId entry = 0;
  // Seed pool: ids in the graph's locality order, their rows moved by the pool's mean (`centre`)
  // side by side, and the moved rows' squared norms.
  std::vector<PointId> seed_ids;
  std::vector<float> seed_rows;
  std::vector<float> seed_norms;
  std::vector<float> centre;
  // Eight-bit codes of the rows, which the traversal ranks by when present (empty otherwise).
  RowCodes codes;
  // Half-precision copies of the rows, which the traversal ranks by when present (empty
  // otherwise; never together with codes).
  HalfRows halves;

  bool coded() const { return !codes.bytes.empty(); }
  bool halved() const { return !halves.bits.empty(); }
  std::size_t n() const { return points; }
  std::span<const PointId> neighbours(std::size_t v) const {
    if (width == 0) return graph.neighbors_of(v);
    const PointId* row = rows.data() + v * width;
    return {row + 1, row[0]};
  }
  // Asks for the first line of v's neighbours, ahead of reading them.
  void prefetch_neighbours(std::size_t v) const {
    if (packed != nullptr) {
      packed->prefetch_row(v);
      return;
    }
    __builtin_prefetch(
        width == 0 ? graph.neighbors.data() + graph.offsets[v] : rows.data() + v * width, 0, 3);
  }
  std::size_t nbytes() const;
};

// What the traversal ranks by: the float rows themselves, their eight-bit codes (only below
// kMaxCodedDim dimensions; the float rows above) or their half-precision copies.
enum class TraversalRows { Float32, Codes, Halves };

// Which neighbour rows a plan searches: the graph's own; rows re-chosen for queries
// (plan_rows.hpp's pruned_rows); or whichever of the two a sample of the indexed points finds
// its neighbours through with fewer distance evaluations (the graph's below a few thousand
// points).
enum class PlanRowChoice { Graph, Pruned, Tuned };

// How a plan is derived from the graph.
struct PlanOptions {
  TraversalRows traversal = TraversalRows::Codes;
  PlanRowChoice rows = PlanRowChoice::Tuned;
  float alpha = 1.2f;  // the re-chosen rows' pruning slack
};

// The plan for searching `graph` over `data` (graph.n() == data.n, ids checked: Failure on an id
// not below n). Re-chosen rows are chosen by codes: above kMaxCodedDim dimensions the graph's
// rows serve. Runs its loops on the current pool; the result does not depend on its size.
QueryPlan make_query_plan(const Dataset& data, GraphView graph, const PlanOptions& options);
// The same, with the rows chosen as by default and the traversal ranking by `rows`.
QueryPlan make_query_plan(const Dataset& data, GraphView graph, TraversalRows rows);
// The same, with codes when `coded`.
QueryPlan make_query_plan(const Dataset& data, GraphView graph, bool coded = true);

// Visited marks for one search at a time: a node is visited when its tag equals the epoch, so
// starting the next search is one increment (and one clear every 65,535 searches).
struct VisitedTags {
  explicit VisitedTags(std::size_t n) : tags(n, 0) {}
  void next_search();

  std::vector<std::uint16_t> tags;
  std::uint16_t epoch = 0;
};

// VisitedTags kept between calls, one per concurrent task. Thread-safe, and safe across fork():
// every pool's lock is held while the process forks, so that a child never inherits one that
// another thread held at that moment.
class VisitedPool {
 public:
  VisitedPool();
  ~VisitedPool();
  VisitedPool(const VisitedPool&) = delete;
  VisitedPool& operator=(const VisitedPool&) = delete;

  std::unique_ptr<VisitedTags> take(std::size_t n);
  void give_back(std::unique_ptr<VisitedTags> tags);

  // The fork handlers: before, every live pool's lock is taken; after, in parent and child,
  // released.
  static void lock_all();
  static void unlock_all();

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<VisitedTags>> free_;
};

// Counters of the work the searches of one call did.
struct PlanSearchStats {
  std::uint64_t distances = 0;   // distance evaluations in the traversal, seeds included
  std::uint64_t expansions = 0;  // nodes whose neighbour rows were read
};

// For each of the n_q query rows, the `width` best candidates the search found (width <= n),
// nearest first by their search distance (code distance when the plan has codes); a search that
// found fewer repeats its last entry, one that found nothing holds (entry, 0). Beam width
// max(beam_l, width). Distances in the table are the search's squared distances, for the caller to
// re-measure. Needs width >= 1.
SelfKnn plan_query(const Dataset& data, const QueryPlan& plan, VisitedPool& pool,
                   std::span<const float> queries, std::size_t n_q, std::size_t width,
                   std::size_t beam_l, PlanSearchStats* stats = nullptr);

}  // namespace orlim
