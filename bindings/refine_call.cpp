/*
 * Implements refine_self_knn with its keywords driven by the parameter tables. Before parsing, it
 * walks kwargs and takes out the partition keywords (the names in kRefinePartitionParams, declared
 * in kBuildParamSpecs) and the refinement keywords (kRefineParamSpecs), each set by its
 * declaration. Whatever is left goes with the positional arguments to PyArg_ParseTupleAndKeywords,
 * which binds x, k, metric, n_jobs and report and rejects any other name. Build ranges are checked
 * before refinement ranges. The docstring is built once from the same tables, and the result hands
 * the knn buffers over by move.
 */
#include "refine_call.hpp"

#include "numpy_api.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "call_frame.hpp"
#include "convert.hpp"
#include "orlim/refine/refine.hpp"
#include "orlim/refine/refine_table.hpp"
#include "py_ref.hpp"
#include "result.hpp"

namespace orlim_py {

namespace {

// The keywords of the two tables the call reads: the partition's build parameters and the
// refinement's own.
const orlim::ParamDecl* partition_param(PyObject* key) {
  // A key counts only if kRefinePartitionParams names it; its declaration is then looked up in the
  // build table.
  for (const char* name : orlim::kRefinePartitionParams) {
    if (PyUnicode_CompareWithASCIIString(key, name) == 0) {
      return orlim::find_param(orlim::kBuildParamSpecs, name);
    }
  }
  return nullptr;
}

// A linear scan of the refinement table; nullptr lets the caller try the next kind of keyword.
const orlim::ParamDecl* refine_param(PyObject* key) {
  for (const orlim::ParamDecl& decl : orlim::kRefineParamSpecs) {
    if (PyUnicode_CompareWithASCIIString(key, decl.name) == 0) return &decl;
  }
  return nullptr;
}

// {"recall": estimate or None, "rounds", "extra_partitions", "short_of_target"}.
PyObject* report_dict(const orlim::RefineReport& report) {
  // PyRef::borrow gives the PyRef its own reference to None, so both branches hold one.
  PyRef recall(report.recall < 0.0 ? PyRef::borrow(Py_None)
                                   : PyRef(PyFloat_FromDouble(report.recall)));
  PyRef rounds(PyLong_FromSize_t(report.rounds));
  PyRef extra(PyLong_FromSize_t(report.extra_partitions));
  if (!recall || !rounds || !extra) return nullptr;
  return Py_BuildValue("{sOsOsOsO}", "recall", recall.get(), "rounds", rounds.get(),
                       "extra_partitions", extra.get(), "short_of_target",
                       report.short_of_target ? Py_True : Py_False);
}

// Integers are printed through a uint64 cast (512.0 becomes "512"). Reals use Python's repr, so
// 0.95 reads "0.95" rather than "0.950000". If repr fails, its error is cleared and std::to_string
// is used instead.
std::string shown_default(const orlim::ParamDecl& decl, double value) {
  if (decl.type != orlim::ParamType::Real) return std::to_string(static_cast<std::uint64_t>(value));
  PyRef text(PyObject_Repr(PyRef(PyFloat_FromDouble(value)).get()));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return std::to_string(value);
  }
  return utf8;
}

}  // namespace

// A function-local static, so the text is built on the first call and reused afterwards.
const char* refine_self_knn_doc() {
  // Made once, from the tables: the text signature lists every keyword with its default.
  static const std::string doc = [] {
    std::string sig = "refine_self_knn(x, k, *, metric='euclidean', n_jobs=None";
    const orlim::BuildParams defaults = orlim::refine_build_params();
    // Every build field is visited, but only those named in kRefinePartitionParams appear, with
    // their values from refine_build_params() rather than the table's defaults.
    orlim::for_each_build_param(defaults, [&](const orlim::ParamDecl& decl, const auto& field) {
      const auto& names = orlim::kRefinePartitionParams;
      if (std::none_of(std::begin(names), std::end(names),
                       [&](const char* name) { return std::strcmp(name, decl.name) == 0; })) {
        return;
      }
      sig += std::string(", ") + decl.name + "=" + shown_default(decl, static_cast<double>(field));
    });
    // Refinement keywords show their table defaults.
    for (const orlim::ParamDecl& decl : orlim::kRefineParamSpecs) {
      sig += std::string(", ") + decl.name + "=" + shown_default(decl, decl.default_value);
    }
    return sig +
           ", report=False)\n--\n\n"
           "The k nearest other points of every row of x, without an index: leaves of a random\n"
           "partition start each point's list, rounds of neighbour-of-neighbour joins refine it.\n"
           "The recall is estimated from a sample of rows checked exactly; while it is below\n"
           "target_recall (None: no estimate) once the joins settle, up to extra_partitions more\n"
           "partitions with larger leaves add comparisons. Returns (ids int64, distances\n"
           "float32), both (n, k), and with report=True a third item, a dict: recall (the\n"
           "estimate, or None), rounds, extra_partitions and short_of_target. Exact when\n"
           "n <= 2048, or when k or list_size is so close to n that the exact answer costs\n"
           "less.";
  }();
  return doc.c_str();
}

PyObject* refine_self_knn(PyObject*, PyObject* args, PyObject* kwargs) {
  // The tables' keywords are taken out first; the rest are bound by the interpreter's rules.
  orlim::BuildParams build = orlim::refine_build_params();
  orlim::RefineParams refine;
  PyRef rest(PyDict_New());
  if (!rest) return nullptr;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    // PyDict_Next yields borrowed key and value references.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (const orlim::ParamDecl* decl = partition_param(key)) {
        if (!set_build_param(build, *decl, value)) return nullptr;
      } else if (value == Py_None && PyUnicode_CompareWithASCIIString(key, "target_recall") == 0) {
        refine.target_recall = 0.0f;  // None: no estimate, as 0
      } else if (const orlim::ParamDecl* decl = refine_param(key)) {
        const bool ok = set_table_param(
            refine, [](orlim::RefineParams& p, auto&& f) { orlim::for_each_refine_param(p, f); },
            *decl, value);
        if (!ok) return nullptr;
      } else if (PyDict_SetItem(rest.get(), key, value) != 0) {
        return nullptr;
      }
    }
  }
  static const char* kNames[] = {"x", "k", "metric", "n_jobs", "report", nullptr};
  PyObject *x = nullptr, *k_obj = nullptr, *metric_obj = nullptr, *jobs_obj = nullptr;
  int want_report = 0;
  if (!PyArg_ParseTupleAndKeywords(args, rest.get(), "OO|$OOp:refine_self_knn",
                                   const_cast<char**>(kNames), &x, &k_obj, &metric_obj, &jobs_obj,
                                   &want_report)) {
    return nullptr;
  }
  orlim::Metric metric = orlim::Metric::Euclidean;
  if (!to_metric(metric_obj, metric)) return nullptr;
  build.metric = metric;
  // Refinement ranges are checked only when the build parameters pass, so at most one message is
  // raised.
  std::string invalid = orlim::build_params_error(build);
  if (invalid.empty()) {
    invalid = orlim::params_error(
        refine, [](const orlim::RefineParams& p, auto&& f) { orlim::for_each_refine_param(p, f); });
  }
  if (!invalid.empty()) return raise_value_error(invalid);
  std::uint64_t k = 0;
  // k must be at least 1; the bound k < n follows once the matrix gives n.
  if (!to_count(k_obj, "k", 1, k)) return nullptr;
  std::size_t threads = 0;
  if (!to_threads(jobs_obj, threads)) return nullptr;

  PyRef matrix;
  std::span<const float> values;
  std::size_t n = 0, d = 0;
  if (!point_matrix(x, metric, matrix, values, n, d)) return nullptr;
  // Each row has n - 1 other points: n = 10 refuses k = 10.
  if (k >= n) {
    return raise_value_error("Expected k < n, but k = " + std::to_string(k) + " and x has " +
                             std::to_string(n) + " rows");
  }
  // An empty message means the run may go ahead; anything else refuses it before the job starts.
  const std::string too_large = orlim::refine_memory_error(n, k, refine);
  if (!too_large.empty()) return raise_value_error(too_large);

  orlim::SelfKnn knn;
  orlim::RefineReport report;
  // The points are read in place, as NumPy's own calls that release the lock read them: a copy
  // would double the memory of the call, and nothing is kept past it.
  const bool ok = run_package_job(threads, [&] {
    const orlim::Dataset data(values, n, d, metric);
    knn = orlim::knn_self_refine_distinct(data, build, refine, k, &report);
  });
  if (!ok) return nullptr;

  // knn is moved, so to_tables adopts its distance buffer rather than copying it.
  PyRef tables(to_tables(std::move(knn), n, k));
  if (!tables || !want_report) return tables.release();
  PyRef info(report_dict(report));
  if (!info) return nullptr;
  // PyTuple_Pack adds its own references, so the two-item tuple may be freed when `tables` goes
  // out of scope.
  return PyTuple_Pack(3, PyTuple_GET_ITEM(tables.get(), 0), PyTuple_GET_ITEM(tables.get(), 1),
                      info.get());
}

}  // namespace orlim_py
