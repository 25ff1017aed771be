/*
 * Implements the Python-callable refine_self_knn. It reads positional x and k plus keyword-only
 * options and turns each into a native value through the convert.hpp helpers. The four partition
 * keywords go onto a copy of refine_build_params(), their ranges checked together by
 * build_params_error, while the refinement's counts are bounded by the local limits below. The
 * point matrix is converted only after every scalar argument has passed, so a bad keyword fails
 * before any array copy. The refined table comes back as an (ids, distances) pair, or as a triple
 * ending in a report dict.
 */
#include "refine_call.hpp"

#include "numpy_api.hpp"

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "call_frame.hpp"
#include "convert.hpp"
#include "orlim/refine/refine_table.hpp"
#include "py_ref.hpp"

namespace orlim_index {

namespace {

using orlim_py::PyRef;

// Longest working list and most rounds a caller may ask for: past them a call would only spend
// memory or time for nothing.
constexpr std::uint64_t kMaxListSize = 65536;
constexpr std::uint64_t kMaxRounds = 1000;
// Most extra partitions a caller may allow the recall target: each costs about a start's work.
constexpr std::uint64_t kMaxExtraPartitions = 16;

// target_recall: None (no estimate) or a real number in [0, 1], 0 meaning none as well.
bool to_target(PyObject* obj, float& out) {
  // An absent keyword leaves `out`, the RefineParams default, as it is.
  if (obj == nullptr) return true;
  if (obj == Py_None) {
    out = 0.0f;
    return true;
  }
  // bool is refused first because it is a subclass of int; an object that passes only
  // PyNumber_Check is left to PyFloat_AsDouble, which can still fail and set its own error.
  if (PyBool_Check(obj) || !(PyFloat_Check(obj) || PyLong_Check(obj) || PyNumber_Check(obj))) {
    PyErr_Format(PyExc_TypeError, "target_recall must be a real number or None, got %s",
                 Py_TYPE(obj)->tp_name);
    return false;
  }
  const double value = PyFloat_AsDouble(obj);
  // -1.0 is both a legal result and the error sentinel, so PyErr_Occurred tells them apart.
  if (value == -1.0 && PyErr_Occurred()) return false;
  // Written negated so that NaN, which fails both comparisons, is refused as well; 1.5 gives
  // "target_recall must be between 0 and 1, got 1.500000".
  if (!(value >= 0.0 && value <= 1.0)) {
    value_error("target_recall must be between 0 and 1, got " + std::to_string(value));
    return false;
  }
  out = static_cast<float>(value);
  return true;
}

// {"recall": estimate or None, "rounds", "extra_partitions", "short_of_target"}.
PyObject* report_dict(const orlim::RefineReport& report) {
  // A negative recall stands for "no estimate" and is shown as None; Py_None gets its own
  // reference before PyRef holds it.
  PyRef recall(report.recall < 0.0 ? (Py_INCREF(Py_None), Py_None)
                                   : PyFloat_FromDouble(report.recall));
  PyRef rounds(PyLong_FromSize_t(report.rounds));
  PyRef extra(PyLong_FromSize_t(report.extra_partitions));
  if (!recall || !rounds || !extra) return nullptr;
  // "O" takes new references to its values, so the PyRefs still drop theirs on return.
  return Py_BuildValue("{sOsOsOsO}", "recall", recall.get(), "rounds", rounds.get(),
                       "extra_partitions", extra.get(), "short_of_target",
                       report.short_of_target ? Py_True : Py_False);
}

// Absent: `out` keeps its default. Otherwise to_count checks the type and the lower bound, and the
// upper bound is checked here; max_rounds=2000 gives "max_rounds must be at most 1000, got 2000".
bool count_in_range(PyObject* obj, const char* name, long long lo, std::uint64_t hi,
                    std::uint64_t& out) {
  if (obj == nullptr) return true;
  if (!to_count(obj, name, lo, out)) return false;
  if (out <= hi) return true;
  value_error(std::string(name) + " must be at most " + std::to_string(hi) + ", got " +
              std::to_string(out));
  return false;
}

}  // namespace

// The "--" line after the signature lets CPython expose the first line as the function's text
// signature.
extern const char kRefineSelfKnnDoc[] =
    "refine_self_knn(x, k, *, metric='euclidean', n_jobs=None, c_max=512, fanout=3, runs=1, "
    "seed=0, list_size=0, max_rounds=12, target_recall=0.95, extra_partitions=2, report=False)\n"
    "--\n\n"
    "The k nearest other points of every row of x, without an index: leaves of a random\n"
    "partition start each point's list, rounds of neighbour-of-neighbour joins refine it.\n"
    "The recall is estimated from a sample of rows checked exactly; while it is below\n"
    "target_recall (None: no estimate) once the joins settle, up to extra_partitions more\n"
    "partitions with larger leaves add comparisons. Returns (ids int64, distances float32),\n"
    "both (n, k), and with report=True a third item, a dict: recall (the estimate, or None),\n"
    "rounds, extra_partitions and short_of_target. Exact when n <= 2048, or when k or\n"
    "list_size is so close to n that the exact answer costs less.";

PyObject* refine_self_knn(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kNames[] = {"x",         "k",          "metric",        "n_jobs",
                                 "c_max",     "fanout",     "runs",          "seed",
                                 "list_size", "max_rounds", "target_recall", "extra_partitions",
                                 "report",    nullptr};
  PyObject *x = nullptr, *k_obj = nullptr, *metric_obj = nullptr, *jobs_obj = nullptr;
  PyObject *c_max_obj = nullptr, *fanout_obj = nullptr, *runs_obj = nullptr;
  PyObject *seed_obj = nullptr, *list_obj = nullptr, *rounds_obj = nullptr;
  PyObject *target_obj = nullptr, *extra_obj = nullptr;
  int want_report = 0;
  // x and k may be positional or keyword; everything after "$" is keyword-only, and report takes
  // any object's truth value through "p".
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOOOOOOOOOp:refine_self_knn",
                                   const_cast<char**>(kNames), &x, &k_obj, &metric_obj, &jobs_obj,
                                   &c_max_obj, &fanout_obj, &runs_obj, &seed_obj, &list_obj,
                                   &rounds_obj, &target_obj, &extra_obj, &want_report)) {
    return nullptr;
  }
  orlim::Metric metric = orlim::Metric::Euclidean;
  // The metric is read first because both the build parameters and point_matrix depend on it.
  if (!to_metric(metric_obj, metric)) return nullptr;

  orlim::BuildParams build = orlim::refine_build_params();
  build.metric = metric;
  const PyObject* given[] = {c_max_obj, fanout_obj, runs_obj, seed_obj};
  const char* names[] = {"c_max", "fanout", "runs", "seed"};
  // Each given value is matched to its table entry by name; set_build_param checks only its type,
  // the range waits for build_params_error.
  for (std::size_t i = 0; i < 4; ++i) {
    if (given[i] == nullptr) continue;
    for (const orlim::BuildParamSpec& decl : orlim::kBuildParamSpecs) {
      if (std::strcmp(decl.name, names[i]) != 0) continue;
      if (!set_build_param(build, decl, const_cast<PyObject*>(given[i]))) return nullptr;
    }
  }
  // Ranges are checked once all four are set, so a rule that ties two parameters sees both final
  // values.
  const std::string invalid = orlim::build_params_error(build);
  if (!invalid.empty()) return value_error(invalid);
  orlim::RefineParams refine;
  // rounds and extra start from the RefineParams defaults, so an omitted keyword keeps them;
  // list_size starts at 0.
  std::uint64_t list_size = 0, rounds = refine.max_rounds, k = 0;
  if (!count_in_range(list_obj, "list_size", 0, kMaxListSize, list_size)) return nullptr;
  if (!count_in_range(rounds_obj, "max_rounds", 0, kMaxRounds, rounds)) return nullptr;
  refine.list_size = list_size;
  refine.max_rounds = rounds;
  std::uint64_t extra = refine.extra_partitions;
  if (!count_in_range(extra_obj, "extra_partitions", 0, kMaxExtraPartitions, extra)) {
    return nullptr;
  }
  refine.extra_partitions = extra;
  if (!to_target(target_obj, refine.target_recall)) return nullptr;
  // k is checked for k >= 1 here but against n only once the matrix gives n.
  if (!to_count(k_obj, "k", 1, k)) return nullptr;
  std::size_t threads = 0;
  if (!to_threads(jobs_obj, threads)) return nullptr;

  PyRef matrix;
  std::span<const float> values;
  std::size_t n = 0, d = 0;
  if (!point_matrix(x, metric, matrix, values, n, d)) return nullptr;
  // A row has only n - 1 other points, so with n = 10 any k of 10 or more is refused.
  if (k >= n) {
    return value_error("Expected k < n, but k = " + std::to_string(k) + " and x has " +
                       std::to_string(n) + " rows");
  }
  // An empty message from refine_memory_error means these n, k and refine settings may run;
  // otherwise the call is refused before the job starts.
  const std::string too_large = orlim::refine_memory_error(n, k, refine);
  if (!too_large.empty()) return value_error(too_large);

  orlim::SelfKnn knn;
  orlim::RefineReport report;
  // The points are read in place, as NumPy's own calls that release the lock read them: a copy
  // would double the memory of the call, and nothing is kept past it.
  const bool ok = run_job(threads, [&] {
    const orlim::Dataset data(values, n, d, metric);
    knn = orlim::knn_self_refine_distinct(data, build, refine, k, &report);
  });
  // A false result from run_job ends the call with nullptr.
  if (!ok) return nullptr;

  PyRef tables(to_tables(knn, n, k));
  // Without report, the pair itself is the result.
  if (!tables || !want_report) return tables.release();
  PyRef info(report_dict(report));
  if (!info) return nullptr;
  // PyTuple_Pack takes its own references to both arrays, so `tables` can drop its tuple on
  // return.
  return PyTuple_Pack(3, PyTuple_GET_ITEM(tables.get(), 0), PyTuple_GET_ITEM(tables.get(), 1),
                      info.get());
}

}  // namespace orlim_index
