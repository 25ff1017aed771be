// A built graph index: the stored values (rows normalized for the cosine metric), the Dataset over
// them, the search graph, the build parameters and optionally the candidates the build retained.
//
// The values and graph rows are either owned (a fresh build) or borrowed from memory that the
// owner keeps alive and unchanged for the index's whole life (a mapped file). Immutable once made:
// any number of searches may read it at once without locks. Searches run their parallel loops on
// the current pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "orlim/data/dataset.hpp"
#include "orlim/data/knn_result.hpp"
#include "orlim/graph_build/build_params.hpp"
#include "orlim/graph_build/retained.hpp"
#include "orlim/index/graph.hpp"
#include "orlim/index/packed_rows.hpp"
#include "orlim/index/search_params.hpp"
#include "orlim/search/plan_search.hpp"

namespace orlim {

class GraphIndex {
 public:
  // Builds over `data`, which the index takes over (a Dataset that borrows its caller's values
  // keeps borrowing them). Retains up to `retain` candidates per point for the Warm and Reservoir
  // self-kNN modes. Failure on parameters the build cannot run with.
  static GraphIndex build(Dataset data, const BuildParams& params, std::size_t retain = 0);
  // Builds over n x d row-major `values` as given, taking them over (cosine keeps only the
  // normalized copy).
  static GraphIndex build(std::vector<float> values, std::size_t n, std::size_t d,
                          const BuildParams& params);
  // An index over `stored` values (n x d, rows as stored_values() gives them) and graph rows that
  // the caller keeps alive. Failure naming the fault when the graph does not fit n
  // (graph_view_error); the values themselves can hold anything finite.
  static GraphIndex borrow(std::span<const float> stored, std::size_t n, std::size_t d,
                           const BuildParams& params, GraphView graph);

  GraphIndex(GraphIndex&&) noexcept = default;
  GraphIndex& operator=(GraphIndex&&) noexcept = default;

  // k-NN of n_q external query rows (n_q x d, used as given), as knn_query produces them: stride
  // min(n, k), padded rows repeat their last entry. search.mode is not read.
  SelfKnn query(std::span<const float> queries, std::size_t n_q, const SearchParams& search) const;

  // k-NN of n_q query rows with k distinct neighbours per row (needs 1 <= k <= n): cosine queries
  // are normalized here, and a zero vector (query or indexed) is at cosine distance 1 from
  // everything; rows the graph search cannot fill with distinct points are answered exactly.
  // Searches through the query plan (made on the first call), and re-measures what it reports.
  SelfKnn query_distinct(std::span<const float> queries, std::size_t n_q, std::size_t k,
                         std::size_t beam_l) const;

  // Self-kNN of the indexed points from the kept graph (knn_self_graph / knn_self_reservoir by
  // search.mode): stride min(n, k + 1), each point first.
  SelfKnn self_knn(const SearchParams& search) const;

  // The k nearest other points of every indexed point (needs 1 <= k < n), distinct, by the rules
  // of query_distinct; the point itself is never listed, exact duplicates of it are. Exact by
  // brute force when n <= min(c_max, 2048).
  SelfKnn self_knn_distinct(std::size_t k, std::size_t beam_l) const;

  // What the query plan's traversal ranks by (exact distances are measured on the float rows
  // either way): set before the first query_distinct, default Codes. Failure for Codes above
  // kMaxCodedDim dimensions.
  void set_traversal(TraversalRows rows);
  TraversalRows traversal() const { return traversal_; }
  // Which neighbour rows the query plan searches (PlanOptions::rows): set before the first
  // query_distinct. An index searched only a few times (the intermediate indexes of an
  // insertion) takes the graph's own, which cost nothing to make.
  void set_plan_rows(PlanRowChoice rows);
  // Makes the query plan now; when it keeps rows re-chosen for queries, those rows (each cut to
  // r) become the index's graph, packed as by pack_graph_rows when they can be (else compressed,
  // nearest first), and the plan reads them in place, so that the index holds one set of edges
  // instead of two. What reads the graph afterwards (self_knn, query, saving, edits) reads them.
  // Returns whether the graph changed; Failure on a borrowed graph. Not while other calls read
  // the index.
  bool adopt_plan_rows();
  // Makes the query plan now and, when it reads the graph's own rows, keeps those rows packed
  // (packed_rows.hpp) in place of the compressed ones, borrowed or owned: about a third of their
  // bytes, each row's ids in ascending order. What reads the graph afterwards unpacks a copy
  // (graph_rows). Returns whether the rows are packed now. Not while other calls read the index.
  bool pack_graph_rows();
  bool rows_packed() const { return packed_ != nullptr; }
  // The graph's rows in compressed form: a view of them, or of `unpacked` filled from the packed
  // rows.
  GraphView graph_rows(Graph& unpacked) const;
  PointId entry() const { return packed_ != nullptr ? packed_->entry : graph_.entry; }
  std::size_t edge_count() const {
    return packed_ != nullptr ? packed_->edges() : graph_.neighbors.size();
  }
  // Whether the graph's rows are what queries search as they are: adopted by adopt_plan_rows,
  // packed by pack_graph_rows (the plan read them as they are), or fixed with
  // set_plan_rows(PlanRowChoice::Graph) (an index loaded from such rows).
  bool graph_rows_serve_queries() const {
    return adopted_ || packed_ != nullptr || plan_rows_ == PlanRowChoice::Graph;
  }
  // Makes the query plan now rather than on the first query_distinct.
  void prepare() const { plan(); }
  // Whether queries read the graph's own lists (otherwise only the plan's rows); makes the plan.
  bool plan_reads_graph() const { return plan().width == 0; }

  const Dataset& data() const { return data_; }
  // The compressed rows; empty once packed (graph_rows reads them either way).
  GraphView graph() const { return graph_; }
  const BuildParams& params() const { return params_; }
  const RetainedCands& retained() const { return retained_; }
  std::span<const float> stored_values() const { return data_.data; }
  std::size_t n() const { return data_.n; }
  std::size_t d() const { return data_.d; }
  Metric metric() const { return data_.metric; }
  // Bytes of the values, norms and graph rows the index reads (borrowed ones included), and of
  // the query plan once the first query has made it.
  std::size_t nbytes() const;

 private:
  GraphIndex(std::vector<float> values, Dataset data, const BuildParams& params);

  std::vector<float> owned_values_;  // what data_ borrows when the index owns Euclidean values
  Dataset data_;
  Graph owned_graph_;  // empty when the rows are borrowed or packed
  GraphView graph_;    // empty when the rows are packed
  // Behind a pointer, so that the plan's reference survives moves of the index.
  std::unique_ptr<PackedRows> packed_;
  RetainedCands retained_;
  BuildParams params_;
  std::size_t zero_rows_ = 0;  // cosine: indexed rows of norm 0, each at distance 1 from all
  TraversalRows traversal_ = TraversalRows::Codes;
  PlanRowChoice plan_rows_ = PlanOptions{}.rows;
  bool adopted_ = false;

  // The query plan, derived from the values and graph on the first query_distinct, and the
  // visited marks its searches keep between calls.
  struct Planned {
    std::once_flag once;
    std::atomic<bool> made{false};
    QueryPlan plan;
    VisitedPool visited;
  };
  const QueryPlan& plan() const;
  std::unique_ptr<Planned> planned_ = std::make_unique<Planned>();
};

}  // namespace orlim
