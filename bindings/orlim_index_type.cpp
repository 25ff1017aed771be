/*
 * Defines the OrlimIndex type. Its constructor parses its arguments, copies the base matrix into a
 * private float buffer, checks it, builds a graph index on a worker pool, and wraps the index and
 * the base's column range in the new object. `query` reads that index back through `index_of`,
 * checks the queries against it, searches on the process-wide pool and returns the result tuple.
 * Both run their native work through `run_job`.
 */
#include "orlim_index_type.hpp"

#include "numpy_api.hpp"

#include <array>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "args.hpp"
#include "call_frame.hpp"
#include "index_object.hpp"
#include "orlim/index/graph_index.hpp"
#include "result.hpp"

namespace orlim_py {

namespace {

// The constructor's parameter table: `x` and `metric` come first, followed by the build parameters
// that `graph_index_params` adds.
constexpr auto kNewParams =
    graph_index_params<2, false>({required_matrix("x"), text_param("metric", "euclidean")});
constexpr Signature kNewSignature{"OrlimIndex.__new__()", kNewParams};

constexpr std::array kQueryParams = {
    required_matrix("queries"),
    required_u64("n_neighbors"),
    table_param(orlim::kSearchParamSpecs[0]),
};
constexpr Signature kQuerySignature{"OrlimIndex.query()", kQueryParams};
// `table_param` above takes the first search spec as the `beam_l` keyword, so this assert stops
// the build if that table's order changes.
static_assert(std::string_view(orlim::kSearchParamSpecs[0].name) == "beam_l");

// The text before the "--" line is the signature that Python's introspection reports for the
// class.
constexpr const char kClassDoc[] =
    "OrlimIndex(x, metric=\"euclidean\", m=12, l_max=64, r=64, alpha=1.2, fanout=2, c_min=256, "
    "c_max=2048, runs=1, n_jobs=0, seed=0)\n"
    "--\n"
    "\n"
    "A persistent Orlim index: build once, query many. The right shape for the\n"
    "ANN-benchmark iso-recall harness, where build cost is amortized and only the\n"
    "per-query `beam_l` sweep is timed (unlike the fused one-shot `build_and_query`).";

constexpr const char kQueryDoc[] =
    "query($self, queries, n_neighbors, beam_l=64)\n"
    "--\n"
    "\n"
    "Query an external set. Returns `(indices, distances, stride)` flat arrays\n"
    "(`stride == n_neighbors`, no self edge). `beam_l` is the recall/speed knob.";

PyObject* index_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Arguments a;
  if (!a.parse(kNewSignature, args, kwargs)) return nullptr;
  const auto metric = checked_metric(a.text("metric"));
  if (!metric) return nullptr;
  const ReadonlyMatrix& x = a.matrix("x");
  // An empty base is refused before anything is copied or built.
  if (x.rows == 0) return raise_value_error("empty base matrix");

  // `allow_in_place` is false because the values are later moved into the index, which must not
  // take the caller's array.
  std::optional<MatrixValues> copy = matrix_values(x, /*allow_in_place=*/false);
  if (!copy) return nullptr;
  std::vector<float>& values = copy->copy;
  auto range = std::make_unique<orlim::ColumnRange>();
  // `check_base_range` fills `range`, which is then handed to the new object together with the
  // index.
  if (!check_matrix_values(x, values, "x") || !check_base_range(values, x.cols, *metric, *range)) {
    return nullptr;
  }
  const orlim::BuildParams params = build_params_from(a, *metric);
  const std::uint64_t n_jobs = a.u64("n_jobs");

  std::unique_ptr<orlim::GraphIndex> index;
  // The build runs inside the job, with the lock released. After this call `values` has been moved
  // out, so `copy` no longer holds the data.
  const bool ok = run_job(n_jobs, [&] {
    index = std::make_unique<orlim::GraphIndex>(
        orlim::GraphIndex::build(std::move(values), x.rows, x.cols, params));
  });
  if (!ok) return nullptr;

  return wrap_index(type, std::move(index), std::move(range), nullptr);
}

PyObject* index_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  const orlim::GraphIndex& index = index_of(self);
  Arguments a;
  if (!a.parse(kQuerySignature, args, kwargs)) return nullptr;
  const ReadonlyMatrix& queries = a.matrix("queries");
  // The width is checked before conversion, so a mismatched matrix fails without being copied.
  if (!check_query_width(queries, index.d())) return nullptr;
  const std::optional<MatrixValues> query = matrix_values(queries, /*allow_in_place=*/false);
  if (!query) return nullptr;
  // An empty query set skips the value and nearness checks but still runs the search.
  if (queries.rows > 0 && (!check_matrix_values(queries, query->values, "queries") ||
                           !check_queries_near(self, query->values, kQueriesTooFar))) {
    return nullptr;
  }
  if (!check_query_k(a.u64("n_neighbors"))) return nullptr;
  orlim::SearchParams search;
  search.k = a.u64("n_neighbors");
  // Fills each search field from the parsed argument that has the same name as its spec.
  orlim::for_each_search_param(
      search, [&](const orlim::ParamDecl& decl, auto& field) { field = a.u64(decl.name); });

  orlim::SelfKnn knn;  // queries always use the process-wide pool
  // A thread count of 0 makes `run_job` use the process-wide pool.
  const bool ok = run_job(0, [&] { knn = index.query(query->values, queries.rows, search); });
  if (!ok) return nullptr;
  return to_result_tuple(std::move(knn));
}

PyMethodDef kIndexMethods[] = {
    {"query", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&index_query)),
     METH_VARARGS | METH_KEYWORDS, kQueryDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* create_index_type() {
  // Its name carries no module prefix.
  static PyTypeObject type = index_type_base("OrlimIndex", kClassDoc, kIndexMethods, &index_new);
  return ready_type(type);
}

}  // namespace orlim_py
