/*
 * Defines the package's Python index type. index_new parses its keywords by hand and builds a
 * GraphIndex from a float32 copy of x inside run_package_job. query and self_knn check k, beam
 * width, thread count and query rows before searching. _arrays and _from_arrays expose or borrow
 * the raw values and compressed-row graph that the orlim._format helpers write and read. The
 * static helpers _link and _repair return new compressed rows for added or removed points. save,
 * load and pickling call functions of orlim._format, and a failing argument check returns null
 * with a Python error set.
 */
#include "index_type.hpp"

#include "numpy_api.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "call_frame.hpp"
#include "convert.hpp"
#include "index_object.hpp"
#include "orlim/base/failure.hpp"
#include "orlim/data/value_range.hpp"
#include "orlim/index/graph_index.hpp"
#include "orlim/index/link_points.hpp"
#include "orlim/index/repair_removed.hpp"
#include "orlim/index/search_params.hpp"
#include "py_ref.hpp"
#include "result.hpp"

namespace orlim_py {

namespace {

// The Python helpers that read and write the file format.
PyRef format_function(const char* name) {
  // The import runs on every call and is served from the module cache after the first; a missing
  // module or attribute leaves the Python error set and yields an empty PyRef.
  PyRef module(PyImport_ImportModule("orlim._format"));
  if (!module) return PyRef();
  return PyRef(PyObject_GetAttrString(module.get(), name));
}

// Linear scan of the build-parameter table by name; null when the key names no entry, which
// index_new turns into TypeError.
const orlim::BuildParamSpec* find_param(PyObject* key) {
  for (const orlim::BuildParamSpec& decl : orlim::kBuildParamSpecs) {
    if (PyUnicode_CompareWithASCIIString(key, decl.name) == 0) return &decl;
  }
  return nullptr;
}

// What the traversal of an index of dimension d ranks by, from a dtype name ("float32",
// "float16" or "sq8"; None or absent: sq8 up to kCodedByDefault dimensions, float32 above), or
// ValueError.
constexpr const char* kTraversalNames[] = {"float32", "sq8", "float16"};

// Codes cost d bytes a point beside the float32 rows that exact distances need. Measured against
// hnswlib at 100,000 points: at 96 dimensions and more ranking by the float32 rows kept 2.0-3.8
// times its queries per second (codes: 2.4-5.2 times) with an index 14-18 % smaller; at 64 it
// fell to 1.5 / 1.4 times at recall 0.95 / 0.99 (codes: 2.1 / 2.1), at 32 to 1.0-1.2 times
// (codes: 1.2-1.8). The codes stay where the float32 traversal would lose hnswlib's pace.
constexpr std::size_t kCodedByDefault = 64;

// Null or None picks by dimension: d = 64 gives Codes and d = 65 gives Float32. A given name maps
// to its position in kTraversalNames, so the cast relies on that array listing the names in
// TraversalRows order; get_dtype reads the same array back.
bool to_traversal(PyObject* obj, std::size_t d, orlim::TraversalRows& out) {
  if (obj == nullptr || obj == Py_None) {
    out = d <= kCodedByDefault ? orlim::TraversalRows::Codes : orlim::TraversalRows::Float32;
    return true;
  }
  for (std::size_t i = 0; i < std::size(kTraversalNames); ++i) {
    // The str check comes first, so an int or any other non-string falls through every name to the
    // ValueError below.
    if (PyUnicode_Check(obj) && PyUnicode_CompareWithASCIIString(obj, kTraversalNames[i]) == 0) {
      out = static_cast<orlim::TraversalRows>(i);
      // Only an explicit "sq8" is checked against kMaxCodedDim here.
      if (out == orlim::TraversalRows::Codes && d > orlim::kMaxCodedDim) {
        raise_value_error("dtype \"sq8\" needs at most " + std::to_string(orlim::kMaxCodedDim) +
                          " features, x has " + std::to_string(d));
        return false;
      }
      return true;
    }
  }
  // %R puts the repr of the given object in the message, whatever its type.
  PyErr_Format(PyExc_ValueError, "dtype must be \"float32\", \"float16\" or \"sq8\", got %R", obj);
  return false;
}

// ---- construction

PyObject* index_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Parsed by hand so that any keyword naming a build parameter is accepted beside the fixed ones.
  const Py_ssize_t given = PyTuple_GET_SIZE(args);
  PyObject* x = given >= 1 ? PyTuple_GET_ITEM(args, 0) : nullptr;
  if (given > 1) {
    return PyErr_Format(PyExc_TypeError, "Index() takes 1 positional argument but %zd were given",
                        given);
  }
  PyObject* metric_obj = nullptr;
  PyObject* jobs_obj = nullptr;
  PyObject* random_state = nullptr;
  PyObject* dtype_obj = nullptr;
  // params starts from its defaults; each build-parameter keyword overwrites one field.
  orlim::BuildParams params;
  bool seed_given = false;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // A keyword x counts only when no positional x was given; otherwise it falls through to the
      // build-parameter lookup.
      if (PyUnicode_CompareWithASCIIString(key, "x") == 0 && x == nullptr) {
        x = value;
      } else if (PyUnicode_CompareWithASCIIString(key, "metric") == 0) {
        metric_obj = value;
      } else if (PyUnicode_CompareWithASCIIString(key, "n_jobs") == 0) {
        jobs_obj = value;
      } else if (PyUnicode_CompareWithASCIIString(key, "random_state") == 0) {
        random_state = value;
      } else if (PyUnicode_CompareWithASCIIString(key, "dtype") == 0) {
        dtype_obj = value;
      } else if (const orlim::BuildParamSpec* decl = find_param(key)) {
        // seed_given records an explicit seed so that random_state can be refused beside it.
        if (!set_build_param(params, *decl, value)) return nullptr;
        seed_given |= std::string_view(decl->name) == "seed";
      } else {
        return PyErr_Format(PyExc_TypeError, "Index() got an unexpected keyword argument '%U'",
                            key);
      }
    }
  }
  if (x == nullptr) {
    PyErr_SetString(PyExc_TypeError, "Index() missing 1 required positional argument: 'x'");
    return nullptr;
  }
  if (!to_metric(metric_obj, params.metric)) return nullptr;
  // random_state None leaves the seed as given or defaulted; an int overwrites it after all
  // keywords are read, whatever order they came in.
  if (random_state != nullptr && random_state != Py_None) {
    if (seed_given) {
      PyErr_SetString(PyExc_TypeError, "Index() takes random_state or seed, not both");
      return nullptr;
    }
    if (!to_count(random_state, "random_state", 0, params.seed)) return nullptr;
  }
  std::size_t threads = 0;
  if (!to_threads(jobs_obj, threads)) return nullptr;
  // Checked only after every keyword has been applied, so the check sees the final values of all
  // parameters together.
  const std::string invalid = orlim::build_params_error(params);
  if (!invalid.empty()) return raise_value_error(invalid);

  PyRef matrix;
  std::span<const float> values;
  std::size_t n = 0, d = 0;
  // point_matrix converts x and reports its shape; values views the converted array, which matrix
  // keeps alive until the copy below is made.
  if (!point_matrix(x, params.metric, matrix, values, n, d)) return nullptr;
  orlim::TraversalRows traversal;
  // dtype is resolved only once d is known, because both its default and the sq8 limit depend on
  // it.
  if (!to_traversal(dtype_obj, d, traversal)) return nullptr;

  std::unique_ptr<orlim::GraphIndex> index;
  // On a false result the function returns null at once, leaving index empty.
  const bool ok = run_package_job(threads, [&] {
    // The index owns its values, so x is copied here even when it is already a float32 array.
    std::vector<float> copy = orlim::allocating("a copy of x as float32", values.size_bytes(), [&] {
      return std::vector<float>(values.begin(), values.end());
    });
    index = std::make_unique<orlim::GraphIndex>(
        orlim::GraphIndex::build(std::move(copy), n, d, params));
    index->set_traversal(traversal);
    // The plan is made with the build: when it chooses rows of its own for queries, they
    // replace the graph's, so that the index keeps one set of edges.
    index->adopt_plan_rows();
    index->pack_graph_rows();
  });
  if (!ok) return nullptr;
  // A built index borrows nothing, so keep and range are both null; the Euclidean range is made on
  // the first query that needs it.
  return wrap_index(type, std::move(index), nullptr, nullptr);
}

// ---- searches

bool check_k(std::uint64_t k, std::size_t most, std::size_t n, const char* what) {
  // most is n for query and n - 1 for self_knn: with n = 100, k = 100 passes for query but fails
  // for self_knn.
  if (k <= most) return true;
  raise_value_error("Expected k <= " + std::string(what) + ", but k = " + std::to_string(k) +
                    " and the index holds " + std::to_string(n) + " points");
  return false;
}

// The search's beam width from its row of the search table: the default when `obj` is null,
// otherwise an int within the row's range.
bool to_beam_width(PyObject* obj, std::uint64_t& beam_l) {
  // A default SearchParams supplies beam_l when the argument is absent; only the first
  // search-table row is set from obj, and params_error then checks the result.
  orlim::SearchParams search;
  if (obj != nullptr) {
    const auto for_each = [](auto& p, auto&& f) { orlim::for_each_search_param(p, f); };
    if (!set_table_param(search, for_each, orlim::kSearchParamSpecs[0], obj)) return false;
    const std::string invalid = orlim::params_error(search, for_each);
    if (!invalid.empty()) {
      raise_value_error(invalid);
      return false;
    }
  }
  beam_l = search.beam_l;
  return true;
}

// Threads of one search call: the process-wide pool unless `n_jobs` names a count (in
// scikit-learn's convention).
bool search_threads(PyObject* jobs_obj, std::size_t& threads) {
  // 0 stands for the process-wide pool; None and an absent n_jobs both keep it, any other value
  // goes through to_threads.
  threads = 0;
  return jobs_obj == nullptr || jobs_obj == Py_None || to_threads(jobs_obj, threads);
}

PyObject* index_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  // q is positional or keyword, k may be positional, and beam_l and n_jobs are keyword-only (the $
  // in the format).
  static const char* kNames[] = {"q", "k", "beam_l", "n_jobs", nullptr};
  PyObject* q = nullptr;
  PyObject* k_obj = nullptr;
  PyObject* beam_obj = nullptr;
  PyObject* jobs_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$OO:query", const_cast<char**>(kNames), &q,
                                   &k_obj, &beam_obj, &jobs_obj)) {
    return nullptr;
  }
  std::size_t threads = 0;
  if (!search_threads(jobs_obj, threads)) return nullptr;
  const orlim::GraphIndex& index = index_of(self);
  // k stays 10 when not given; beam_l is always overwritten by to_beam_width.
  std::uint64_t k = 10, beam_l = 0;
  if (k_obj != nullptr && !to_count(k_obj, "k", 1, k)) return nullptr;
  if (!to_beam_width(beam_obj, beam_l)) return nullptr;
  if (!check_k(k, index.n(), index.n(), "n")) return nullptr;
  // The array is held in matrix for the whole call; the span below reads its data as rows * cols
  // consecutive floats.
  PyRef matrix = float32_matrix(q, "q");
  if (!matrix) return nullptr;
  auto* array = reinterpret_cast<PyArrayObject*>(matrix.get());
  const auto rows = static_cast<std::size_t>(PyArray_DIM(array, 0));
  const auto cols = static_cast<std::size_t>(PyArray_DIM(array, 1));
  // The column count is checked before any value is read, so a query of the wrong width never
  // reaches the search.
  if (cols != index.d()) {
    return raise_value_error("q has " + std::to_string(cols) + " columns but the index has " +
                             std::to_string(index.d()));
  }
  const std::span<const float> values(static_cast<const float*>(PyArray_DATA(array)), rows * cols);
  if (!check_finite(values, "q")) return nullptr;
  // Cosine queries are normalized by the index; Euclidean ones must stay near the points.
  if (index.metric() == orlim::Metric::Euclidean &&
      !check_queries_near(self, values,
                          "q lies too far from the indexed points for float32 squared distances")) {
    return nullptr;
  }
  orlim::SelfKnn knn;
  // With zero query rows no search runs and to_tables gets an empty SelfKnn for 0 rows.
  if (rows > 0) {
    const bool ok =
        run_package_job(threads, [&] { knn = index.query_distinct(values, rows, k, beam_l); });
    if (!ok) return nullptr;
  }
  return to_tables(std::move(knn), rows, k);
}

PyObject* index_self_knn(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Unlike query, k is required here and has no default.
  static const char* kNames[] = {"k", "beam_l", "n_jobs", nullptr};
  PyObject* k_obj = nullptr;
  PyObject* beam_obj = nullptr;
  PyObject* jobs_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OO:self_knn", const_cast<char**>(kNames),
                                   &k_obj, &beam_obj, &jobs_obj)) {
    return nullptr;
  }
  std::size_t threads = 0;
  if (!search_threads(jobs_obj, threads)) return nullptr;
  const orlim::GraphIndex& index = index_of(self);
  std::uint64_t k = 0, beam_l = 0;
  if (!to_count(k_obj, "k", 1, k)) return nullptr;
  if (!to_beam_width(beam_obj, beam_l)) return nullptr;
  // With n = 1 the bound is 0, so every k of at least 1 is refused.
  if (!check_k(k, index.n() - 1, index.n(), "n - 1")) return nullptr;
  orlim::SelfKnn knn;
  const bool ok = run_package_job(threads, [&] { knn = index.self_knn_distinct(k, beam_l); });
  if (!ok) return nullptr;
  // One row of k neighbours for each indexed point.
  return to_tables(std::move(knn), index.n(), k);
}

// ---- the arrays behind the index, for the file format

PyObject* borrowed_array(PyObject* owner, int nd, npy_intp* dims, int type, const void* data) {
  // The array wraps data without copying; it is made without NPY_ARRAY_WRITEABLE, so NumPy treats
  // it as read-only.
  PyRef array(PyArray_New(&PyArray_Type, nd, dims, type, nullptr, const_cast<void*>(data), 0,
                          NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
  if (!array) return nullptr;
  // As the array's base, owner stays alive as long as the array does, and with it the memory the
  // array views.
  Py_INCREF(owner);
  // Steals the owner reference, even on failure.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner) != 0) {
    return nullptr;
  }
  return array.release();
}

// A new 1-D array holding `values`.
template <class T>
PyObject* array_of(const std::vector<T>& values, int type);

PyObject* index_arrays(PyObject* self, PyObject*) {
  const orlim::GraphIndex& index = index_of(self);
  // values is shaped (n, d) over the index's stored rows.
  npy_intp value_dims[2] = {static_cast<npy_intp>(index.n()), static_cast<npy_intp>(index.d())};
  // The offsets are exposed as uint64, which reads size_t offsets correctly only because the two
  // have the same width.
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
  PyRef values(borrowed_array(self, 2, value_dims, NPY_FLOAT32, index.stored_values().data()));
  PyRef offsets, edges;
  const orlim::GraphView graph = index.graph();
  if (index.rows_packed()) {
    // Packed rows are read out into new arrays.
    orlim::Graph unpacked;
    // The packed rows are read out into unpacked on a job; array_of then copies its vectors, so
    // these arrays do not depend on self.
    if (!run_package_job(0, [&] { index.graph_rows(unpacked); })) return nullptr;
    offsets = PyRef(array_of(unpacked.offsets, NPY_UINT64));
    edges = PyRef(array_of(unpacked.neighbors, NPY_UINT32));
    // Cleared so the copies are read-only like the borrowed views; a null from array_of is skipped
    // here and reported by the check below.
    for (PyObject* array : {offsets.get(), edges.get()}) {
      if (array != nullptr) {
        PyArray_CLEARFLAGS(reinterpret_cast<PyArrayObject*>(array), NPY_ARRAY_WRITEABLE);
      }
    }
  } else {
    npy_intp offset_dims[1] = {static_cast<npy_intp>(graph.offsets.size())};
    npy_intp edge_dims[1] = {static_cast<npy_intp>(graph.neighbors.size())};
    offsets = PyRef(borrowed_array(self, 1, offset_dims, NPY_UINT64, graph.offsets.data()));
    edges = PyRef(borrowed_array(self, 1, edge_dims, NPY_UINT32, graph.neighbors.data()));
  }
  // Any of the three being null returns null; PyRef releases the others.
  if (!values || !offsets || !edges) return nullptr;
  // The tuple takes its own references to the arrays; entry is passed as unsigned long (k).
  return Py_BuildValue("(OOOk)", values.get(), offsets.get(), edges.get(),
                       static_cast<unsigned long>(index.entry()));
}

// A read-only, C-contiguous, aligned array of `type` with `nd` dimensions, or ValueError.
PyArrayObject* exact_array(PyObject* obj, int nd, int type, const char* name) {
  // Nothing is converted, so callers get the very array passed in and can borrow its data pointer.
  if (!PyArray_Check(obj)) {
    raise_value_error(std::string(name) + " must be an ndarray");
    return nullptr;
  }
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  // ISCARRAY_RO requires C order and alignment; ISNOTSWAPPED rules out non-native byte order,
  // since the data is read as native floats and integers.
  if (PyArray_NDIM(array) != nd || PyArray_TYPE(array) != type || !PyArray_ISCARRAY_RO(array) ||
      !PyArray_ISNOTSWAPPED(array)) {
    raise_value_error(std::string(name) + " has the wrong shape, type or layout");
    return nullptr;
  }
  return array;
}

// What a file's stored rows break of the rules the build keeps ("" when nothing): every value
// finite, and for cosine every row of unit length (within the rounding of its normalization and
// of the norm's sum) or zero. A file that breaks them would answer wrongly without a sign.
std::string stored_values_error(const orlim::GraphIndex& index) {
  const std::vector<float>& norms = index.data().norms;
  const std::size_t d = index.d();
  const std::span<const float> stored = index.stored_values();
  // Each of the d squares and sums may round by half an ulp: 2^-21 per term is four times that.
  const double tolerance = static_cast<double>(d + 16) * 0x1p-21;
  for (std::size_t i = 0; i < index.n(); ++i) {
    const float norm = norms[i];
    if (!std::isfinite(norm)) {
      // A row with a non-finite value has a non-finite norm; only those rows need a look (far
      // from the origin, finite rows may overflow their norm: the range check covers them).
      for (std::size_t j = 0; j < d; ++j) {
        // The first non-finite value ends the whole check with this message.
        if (!std::isfinite(stored[i * d + j])) return "values contain NaN or infinity";
      }
    }
    // A zero norm is accepted for cosine, since a zero vector has no unit-length form.
    if (index.metric() == orlim::Metric::Cosine && norm != 0.0f &&
        std::abs(static_cast<double>(norm) - 1.0) > tolerance) {
      return "cosine values must have unit length, row " + std::to_string(i) +
             " has squared norm " + std::to_string(norm);
    }
  }
  return "";
}

// Checks the arrays' types, then sizes, entry, parameters, dtype, graph and values, in that order,
// and only then returns an index that borrows them.
PyObject* index_from_arrays(PyObject* cls, PyObject* args) {
  PyObject *values_obj, *offsets_obj, *edges_obj, *entry_obj, *metric_obj, *params_obj, *keep;
  PyObject* dtype_obj = nullptr;
  int graph_rows = 0;
  // metric must be a str (U) and params a dict (O!); dtype and graph_rows are optional, graph_rows
  // read as a truth value (p).
  if (!PyArg_ParseTuple(args, "OOOOUO!O|Op:_from_arrays", &values_obj, &offsets_obj, &edges_obj,
                        &entry_obj, &metric_obj, &PyDict_Type, &params_obj, &keep, &dtype_obj,
                        &graph_rows)) {
    return nullptr;
  }
  PyArrayObject* values = exact_array(values_obj, 2, NPY_FLOAT32, "values");
  // Each array is checked only when the one before passed, so just the first bad one is reported.
  PyArrayObject* offsets = values ? exact_array(offsets_obj, 1, NPY_UINT64, "offsets") : nullptr;
  PyArrayObject* edges = offsets ? exact_array(edges_obj, 1, NPY_UINT32, "neighbors") : nullptr;
  if (edges == nullptr) return nullptr;
  const auto n = static_cast<std::size_t>(PyArray_DIM(values, 0));
  const auto d = static_cast<std::size_t>(PyArray_DIM(values, 1));
  // Edge ids are stored as uint32, so n must fit 32 bits; an empty or zero-width matrix is
  // refused.
  if (n == 0 || d == 0 || n > 0xFFFFFFFFu) {
    return raise_value_error("index size " + std::to_string(n) + " x " + std::to_string(d) +
                             " is out of range");
  }
  std::uint64_t entry = 0;
  if (!to_count(entry_obj, "entry", 0, entry)) return nullptr;
  // entry must name one of the stored rows.
  if (entry >= n)
    return raise_value_error("entry point " + std::to_string(entry) + " is not below n");
  orlim::BuildParams params;
  if (!to_metric(metric_obj, params.metric)) return nullptr;
  // With exactly kBuildParamCount keys and every named one present, no unknown key can be present
  // either.
  if (PyDict_Size(params_obj) != static_cast<Py_ssize_t>(orlim::kBuildParamCount)) {
    return raise_value_error("the index does not list every build parameter");
  }
  for (const orlim::BuildParamSpec& decl : orlim::kBuildParamSpecs) {
    PyObject* value = PyDict_GetItemString(params_obj, decl.name);
    if (value == nullptr) {
      return raise_value_error(std::string("build parameter ") + decl.name + " missing");
    }
    if (!set_build_param(params, decl, value)) return nullptr;
  }
  const std::string invalid = orlim::build_params_error(params);
  if (!invalid.empty()) return raise_value_error(invalid);
  orlim::TraversalRows traversal;
  // The dtype default depends on d as in construction, so an absent dtype gives the same choice a
  // build would.
  if (!to_traversal(dtype_obj, d, traversal)) return nullptr;

  // The graph views the borrowed arrays directly; GraphIndex::borrow is left to reject a graph
  // that does not fit its points.
  const orlim::GraphView graph({static_cast<const std::size_t*>(PyArray_DATA(offsets)),
                                static_cast<std::size_t>(PyArray_DIM(offsets, 0))},
                               {static_cast<const orlim::PointId*>(PyArray_DATA(edges)),
                                static_cast<std::size_t>(PyArray_DIM(edges, 0))},
                               static_cast<orlim::PointId>(entry));
  const std::span<const float> stored(static_cast<const float*>(PyArray_DATA(values)), n * d);
  std::unique_ptr<orlim::GraphIndex> index;
  std::unique_ptr<orlim::ColumnRange> range;  // Euclidean: what queries are checked against
  std::string fault;
  const bool ok = run_package_job(0, [&] {
    try {
      index = std::make_unique<orlim::GraphIndex>(
          orlim::GraphIndex::borrow(stored, n, d, params, graph));
    } catch (const orlim::Failure& e) {
      fault = e.what();  // a graph that does not fit its points: bad input, not a broken invariant
      return;
    }
    index->set_traversal(traversal);
    // graph_rows makes queries search the graph's own rows.
    if (graph_rows) index->set_plan_rows(orlim::PlanRowChoice::Graph);
    // The values are checked after the index exists because the check reads its norms.
    fault = stored_values_error(*index);
    // For Euclidean the range is made here from all stored values, so a file whose values span too
    // wide a range is refused at load and the first query finds the range ready.
    if (fault.empty() && params.metric == orlim::Metric::Euclidean) {
      range = std::make_unique<orlim::ColumnRange>(orlim::empty_column_range(d));
      orlim::widen_column_range(*range, stored);
      if (!orlim::sq_distances_fit(*range)) {
        fault = "values span too wide a range for float32 squared distances";
      }
    }
  });
  if (!ok) return nullptr;
  if (!fault.empty()) return raise_value_error(fault);
  // keep holds all four objects so that every array the index borrows outlives it; _pack later
  // trims it to values and keep.
  PyRef tuple(PyTuple_Pack(4, values_obj, offsets_obj, edges_obj, keep));
  if (!tuple) return nullptr;
  return wrap_index(reinterpret_cast<PyTypeObject*>(cls), std::move(index), std::move(range),
                    tuple.get());
}

// A new 1-D array holding `values`.
template <class T>
PyObject* array_of(const std::vector<T>& values, int type) {
  npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
  PyRef array(PyArray_SimpleNew(1, dims, type));
  if (!array) return nullptr;
  // The copy is skipped for an empty vector, whose data pointer may be null.
  if (!values.empty()) {
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), values.data(),
                values.size() * sizeof(T));
  }
  return array.release();
}

// The compressed rows `offsets` (rows + 1 entries) and `edges` as a graph over `rows` points;
// false with ValueError set unless they are well formed with every id below rows.
bool to_graph(PyArrayObject* offsets, PyArrayObject* edges, std::size_t rows,
              orlim::GraphView& graph) {
  // The view takes rows + 1 offsets and is checked as a graph over max(rows, 1) points, so rows 0
  // is checked as if over one point.
  graph = orlim::GraphView({static_cast<const std::size_t*>(PyArray_DATA(offsets)), rows + 1},
                           {static_cast<const orlim::PointId*>(PyArray_DATA(edges)),
                            static_cast<std::size_t>(PyArray_DIM(edges, 0))},
                           0);
  const std::string invalid = orlim::graph_view_error(graph, std::max<std::size_t>(rows, 1));
  if (invalid.empty()) return true;
  raise_value_error(invalid);
  return false;
}

// The tuple (offsets, neighbors) of new arrays holding `rows`.
PyObject* rows_tuple(const orlim::LinkedRows& rows) {
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
  PyRef offsets(array_of(rows.offsets, NPY_UINT64));
  // edges is made only when offsets succeeded; either being null returns null with NumPy's error
  // set.
  PyRef edges(offsets ? array_of(rows.neighbors, NPY_UINT32) : nullptr);
  if (!edges) return nullptr;
  // PyTuple_Pack takes its own references; the PyRefs release theirs on return.
  return PyTuple_Pack(2, offsets.get(), edges.get());
}

// _link(values, offsets, neighbors, cands, metric, r, alpha): the compressed rows over every row
// of `values` once its rows past the graph's are linked in (see orlim/index/link_points.hpp).
PyObject* index_link(PyObject*, PyObject* args) {
  PyObject *values_obj, *offsets_obj, *edges_obj, *cands_obj, *metric_obj, *r_obj;
  double alpha = 0.0;
  // metric must be a str (U) and alpha a Python number read as a double (d); r is converted by
  // to_count below.
  if (!PyArg_ParseTuple(args, "OOOOUOd:_link", &values_obj, &offsets_obj, &edges_obj, &cands_obj,
                        &metric_obj, &r_obj, &alpha)) {
    return nullptr;
  }
  PyArrayObject* values = exact_array(values_obj, 2, NPY_FLOAT32, "values");
  PyArrayObject* offsets = values ? exact_array(offsets_obj, 1, NPY_UINT64, "offsets") : nullptr;
  PyArrayObject* edges = offsets ? exact_array(edges_obj, 1, NPY_UINT32, "neighbors") : nullptr;
  // cands is int64 so that -1 can mark an empty candidate slot.
  PyArrayObject* cands = edges ? exact_array(cands_obj, 2, NPY_INT64, "cands") : nullptr;
  if (cands == nullptr) return nullptr;
  orlim::Metric metric;
  if (!to_metric(metric_obj, metric)) return nullptr;
  std::uint64_t r = 0;
  if (!to_count(r_obj, "r", 1, r)) return nullptr;
  // Written as a negation so that NaN, which fails every comparison, is refused along with values
  // under 1 and from 1e30 up.
  if (!(alpha >= 1.0 && alpha < 1e30)) return raise_value_error("alpha must be at least 1");
  const auto n = static_cast<std::size_t>(PyArray_DIM(values, 0));
  const auto d = static_cast<std::size_t>(PyArray_DIM(values, 1));
  // The graph covers the first old_n rows of values and each candidate row is one new point: with
  // 11 offsets and 5 candidate rows, values must hold 15 rows.
  const auto old_n = static_cast<std::size_t>(PyArray_DIM(offsets, 0)) - 1;
  const auto m = static_cast<std::size_t>(PyArray_DIM(cands, 0));
  const auto width = static_cast<std::size_t>(PyArray_DIM(cands, 1));
  if (PyArray_DIM(offsets, 0) < 1 || n > 0xFFFFFFFFu || old_n + m != n) {
    return raise_value_error("values must hold the graph's rows and one row per candidate list");
  }
  orlim::GraphView graph;
  // Only the old rows must form a valid graph; the new rows get their edges from link_points.
  if (!to_graph(offsets, edges, old_n, graph)) return nullptr;
  const auto* given = static_cast<const std::int64_t*>(PyArray_DATA(cands));
  // ids keeps the m rows of width candidates in row-major order, like cands.
  std::vector<orlim::PointId> ids(m * width);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Any id of values, old row or new, is allowed; -1 becomes kNoPoint and anything below it is
    // refused.
    if (given[i] < -1 || given[i] >= static_cast<std::int64_t>(n)) {
      return raise_value_error("candidate id " + std::to_string(given[i]) + " is not below n");
    }
    ids[i] = given[i] < 0 ? orlim::kNoPoint : static_cast<orlim::PointId>(given[i]);
  }
  orlim::LinkedRows linked;
  const std::span<const float> stored(static_cast<const float*>(PyArray_DATA(values)), n * d);
  const bool ok = run_package_job(0, [&] {
    const orlim::Dataset data = orlim::Dataset::stored(stored, n, d, metric);
    // alpha is narrowed to float for link_points.
    linked = orlim::link_points(data, graph, ids, width, r, static_cast<float>(alpha));
  });
  if (!ok) return nullptr;
  return rows_tuple(linked);
}

// _repair(values, offsets, neighbors, removed, metric, r): the compressed rows with the edges
// around the removed points repaired (see orlim/index/repair_removed.hpp).
PyObject* index_repair(PyObject*, PyObject* args) {
  PyObject *values_obj, *offsets_obj, *edges_obj, *removed_obj, *metric_obj, *r_obj;
  if (!PyArg_ParseTuple(args, "OOOOUO:_repair", &values_obj, &offsets_obj, &edges_obj, &removed_obj,
                        &metric_obj, &r_obj)) {
    return nullptr;
  }
  PyArrayObject* values = exact_array(values_obj, 2, NPY_FLOAT32, "values");
  PyArrayObject* offsets = values ? exact_array(offsets_obj, 1, NPY_UINT64, "offsets") : nullptr;
  PyArrayObject* edges = offsets ? exact_array(edges_obj, 1, NPY_UINT32, "neighbors") : nullptr;
  PyArrayObject* removed = edges ? exact_array(removed_obj, 1, NPY_UINT8, "removed") : nullptr;
  if (removed == nullptr) return nullptr;
  orlim::Metric metric;
  if (!to_metric(metric_obj, metric)) return nullptr;
  std::uint64_t r = 0;
  if (!to_count(r_obj, "r", 1, r)) return nullptr;
  const auto n = static_cast<std::size_t>(PyArray_DIM(values, 0));
  const auto d = static_cast<std::size_t>(PyArray_DIM(values, 1));
  // offsets must hold n + 1 entries and removed one mark per row: with n = 100, 101 offsets and
  // 100 marks.
  if (n > 0xFFFFFFFFu || static_cast<std::size_t>(PyArray_DIM(offsets, 0)) != n + 1 ||
      static_cast<std::size_t>(PyArray_DIM(removed, 0)) != n) {
    return raise_value_error("values, offsets and removal marks differ in size");
  }
  orlim::GraphView graph;
  if (!to_graph(offsets, edges, n, graph)) return nullptr;
  orlim::LinkedRows repaired;
  const std::span<const float> stored(static_cast<const float*>(PyArray_DATA(values)), n * d);
  const std::span<const std::uint8_t> marks(static_cast<const std::uint8_t*>(PyArray_DATA(removed)),
                                            n);
  const bool ok = run_package_job(0, [&] {
    const orlim::Dataset data = orlim::Dataset::stored(stored, n, d, metric);
    repaired = orlim::repair_removed(data, graph, marks, r);
  });
  if (!ok) return nullptr;
  return rows_tuple(repaired);
}

// ---- persistence

PyObject* index_save(PyObject* self, PyObject* path) {
  PyRef save = format_function("save");
  if (!save) return nullptr;
  // Returns whatever orlim._format.save returns, or null with its exception.
  return PyObject_CallFunctionObjArgs(save.get(), self, path, nullptr);
}

PyObject* index_load(PyObject* cls, PyObject* args, PyObject* kwargs) {
  static const char* kNames[] = {"path", "mmap", "verify", nullptr};
  PyObject* path = nullptr;
  int mmap = 0, verify = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$pp:load", const_cast<char**>(kNames), &path,
                                   &mmap, &verify)) {
    return nullptr;
  }
  PyRef load = format_function("load");
  if (!load) return nullptr;
  // mmap and verify reach the helper as Python booleans, after cls and path.
  return PyObject_CallFunction(load.get(), "OOOO", cls, path, mmap ? Py_True : Py_False,
                               verify ? Py_True : Py_False);
}

// Pickling reduces to loads(dumps(self)): the data from dumps is the pickled state, and loads
// rebuilds the index from it when unpickled.
PyObject* index_reduce(PyObject* self, PyObject*) {
  PyRef dumps = format_function("dumps");
  PyRef loads = format_function("loads");
  if (!dumps || !loads) return nullptr;
  PyRef data(PyObject_CallOneArg(dumps.get(), self));
  if (!data) return nullptr;
  return Py_BuildValue("(O(O))", loads.get(), data.get());
}

// ---- attributes

PyObject* get_n(PyObject* self, void*) { return PyLong_FromSize_t(index_of(self).n()); }
PyObject* get_dim(PyObject* self, void*) { return PyLong_FromSize_t(index_of(self).d()); }
PyObject* get_nbytes(PyObject* self, void*) { return PyLong_FromSize_t(index_of(self).nbytes()); }
PyObject* get_edges(PyObject* self, void*) {
  return PyLong_FromSize_t(index_of(self).edge_count());
}
PyObject* get_dtype(PyObject* self, void*) {
  // The enum value indexes kTraversalNames, the same order to_traversal maps names by.
  return PyUnicode_FromString(kTraversalNames[static_cast<int>(index_of(self).traversal())]);
}
PyObject* get_query_rows(PyObject* self, void*) {
  return PyBool_FromLong(index_of(self).graph_rows_serve_queries());
}
// Returns whether the rows were packed; an unpacked index keeps keep as it was.
PyObject* index_pack(PyObject* self, PyObject*) {
  auto* obj = reinterpret_cast<IndexObject*>(self);
  bool packed = false;
  // Packing changes obj->index in place.
  if (!run_package_job(0, [&] { packed = obj->index->pack_graph_rows(); })) return nullptr;
  // Packed, the index no longer reads the offset and neighbour arrays it borrowed
  // (_from_arrays keeps (values, offsets, neighbors, keep)): only the values stay kept.
  if (packed && obj->keep != nullptr && PyTuple_Check(obj->keep) &&
      PyTuple_GET_SIZE(obj->keep) == 4) {
    PyObject* kept =
        PyTuple_Pack(2, PyTuple_GET_ITEM(obj->keep, 0), PyTuple_GET_ITEM(obj->keep, 3));
    if (kept == nullptr) return nullptr;
    // Py_SETREF stores the (values, keep) pair and then releases the old tuple, dropping the
    // index's references to the offset and neighbour arrays.
    Py_SETREF(obj->keep, kept);
  }
  return PyBool_FromLong(packed);
}
PyObject* index_prepare(PyObject* self, PyObject*) {
  const orlim::GraphIndex& index = index_of(self);
  bool reads_graph = true;
  // A failed job returns null rather than the default true.
  if (!run_package_job(0, [&] { reads_graph = index.plan_reads_graph(); })) return nullptr;
  return PyBool_FromLong(reads_graph);
}
PyObject* get_metric(PyObject* self, void*) {
  return PyUnicode_FromString(orlim::metric_name(index_of(self).metric()));
}

// Makes a new dict on each access; after the first failing field the rest are skipped and null is
// returned with that failure's error.
PyObject* get_params(PyObject* self, void*) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  bool ok = true;
  orlim::for_each_build_param(
      index_of(self).params(), [&](const orlim::BuildParamSpec& decl, const auto& field) {
        if (!ok) return;
        PyRef value;
        if constexpr (std::is_same_v<std::decay_t<decltype(field)>, float>) {
          // The shortest decimal that reads back as the same float32: 1.2, not 1.2000000476837158.
          char text[32];
          // to_chars writes the shortest text that reads back as the same float32, holding one
          // byte back for the terminator; strtod then gives the double nearest that text, so 1.2f
          // shows as 1.2.
          const auto end = std::to_chars(text, text + sizeof text - 1, field).ptr;
          *end = '\0';
          value = PyRef(PyFloat_FromDouble(std::strtod(text, nullptr)));
        } else {
          value = PyRef(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(field)));
        }
        // The dict takes its own reference to value; PyRef releases this one.
        ok = value && PyDict_SetItemString(dict.get(), decl.name, value.get()) == 0;
      });
  return ok ? dict.release() : nullptr;
}

PyObject* index_repr(PyObject* self) {
  const orlim::GraphIndex& index = index_of(self);
  // Shows the size, metric, edge count and r of the index.
  return PyUnicode_FromFormat("orlim.Index(n=%zu, dim=%zu, metric='%s', edges=%zu, r=%zu)",
                              index.n(), index.d(), orlim::metric_name(index.metric()),
                              index.edge_count(), index.params().r);
}

// ---- docstrings (numpydoc)

constexpr const char kClassDoc[] =
    "Index(x, *, metric=\"euclidean\", dtype=None, n_jobs=None, random_state=None,\n"
    "      **build_params)\n"
    "--\n"
    "\n"
    "Approximate nearest-neighbour graph index over the rows of a matrix.\n"
    "\n"
    "Built once, then queried any number of times, from any number of threads. It can be\n"
    "saved to a file and loaded back (optionally memory-mapped), and it pickles through the\n"
    "same format, so joblib and multiprocessing carry the built graph.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "x : array-like of shape (n_samples, n_features)\n"
    "    The points to index, converted to float32 and copied. Must be finite.\n"
    "metric : {\"euclidean\", \"cosine\"}, default \"euclidean\"\n"
    "    \"euclidean\" (alias \"l2\") or \"cosine\" (alias \"angular\"; the rows are stored\n"
    "    normalized, distances are 1 - cosine similarity, a zero vector is at distance 1).\n"
    "dtype : {\"sq8\", \"float16\", \"float32\"} or None, default None\n"
    "    What the search traversal ranks by: 8-bit codes (None: \"sq8\" up to 64\n"
    "    features, \"float32\" above), half-precision copies or the float32 rows. Distances\n"
    "    are measured exactly on the float32 rows either way.\n"
    "n_jobs : int or None, default None\n"
    "    Threads for the build, in scikit-learn's convention: None is 1, -1 every CPU the\n"
    "    process may use (its affinity mask and container quota), -2 all but one. Queries\n"
    "    use the process-wide pool unless given their own n_jobs.\n"
    "random_state : int or None, default None\n"
    "    Seed of the randomized build (same as ``seed``); None keeps ``seed``.\n"
    "**build_params\n"
    "    Build parameters by name, ``orlim.BUILD_PARAMS`` lists them with defaults and ranges:\n"
    "    m, l_max, r, alpha, fanout, c_min, c_max, runs, seed. An unknown name raises\n"
    "    TypeError, a value out of range ValueError.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "n : int\n"
    "    Number of indexed points.\n"
    "dim : int\n"
    "    Number of features.\n"
    "metric : str\n"
    "    \"euclidean\" or \"cosine\".\n"
    "params : dict\n"
    "    The build parameters the graph was built with.\n"
    "nbytes : int\n"
    "    Bytes of values, norms and graph rows the index reads (mapped ones included), and\n"
    "    of its search plan (graph rows of fixed width and 8-bit codes of the values) once\n"
    "    the first query has made it.\n"
    "\n"
    "Examples\n"
    "--------\n"
    ">>> import numpy as np, orlim\n"
    ">>> x = np.random.default_rng(0).standard_normal((1000, 16)).astype(np.float32)\n"
    ">>> index = orlim.Index(x, random_state=0)\n"
    ">>> ids, dist = index.query(x[:3], k=2)\n"
    ">>> ids[:, 0].tolist()\n"
    "[0, 1, 2]";

// The text before "--" becomes the method's __text_signature__, which inspect and help() show in
// place of the C signature.
constexpr const char kQueryDoc[] =
    "query($self, q, k=10, *, beam_l=64, n_jobs=None)\n"
    "--\n"
    "\n"
    "The k indexed points nearest to each query row.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "q : array-like of shape (n_queries, n_features)\n"
    "    Query points (converted to float32; cosine queries are normalized here).\n"
    "k : int, default 10\n"
    "    Neighbours per query, 1 <= k <= n (ValueError otherwise, as scikit-learn raises for\n"
    "    n_neighbors > n_samples_fit).\n"
    "beam_l : int, default 64\n"
    "    Search beam width: larger is slower and more accurate.\n"
    "n_jobs : int or None, default None\n"
    "    Threads of this call, in scikit-learn's convention (-1 every CPU the process may\n"
    "    use); None runs on the process-wide pool.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "ids : ndarray of shape (n_queries, k), int64\n"
    "    Distinct indexed rows, nearest first (ties by smaller id).\n"
    "distances : ndarray of shape (n_queries, k), float32\n"
    "    Euclidean distances, or cosine distances 1 - cos.";

constexpr const char kSelfKnnDoc[] =
    "self_knn($self, k, *, beam_l=64, n_jobs=None)\n"
    "--\n"
    "\n"
    "The k-NN graph of the indexed points, from the kept graph.\n"
    "\n"
    "As scikit-learn's ``kneighbors()`` without arguments and ``kneighbors_graph`` with\n"
    "``include_self=False``: row i lists the k nearest points other than i itself (exact\n"
    "duplicates of point i are listed, at distance 0).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "k : int\n"
    "    Neighbours per point, 1 <= k < n.\n"
    "beam_l : int, default 64\n"
    "    Search beam width.\n"
    "n_jobs : int or None, default None\n"
    "    Threads of this call; None runs on the process-wide pool.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "ids : ndarray of shape (n, k), int64\n"
    "distances : ndarray of shape (n, k), float32";

constexpr const char kSaveDoc[] =
    "save($self, path)\n"
    "--\n"
    "\n"
    "Write the index to `path` in the versioned binary format.\n"
    "\n"
    "The file is written beside `path` under a temporary name and renamed into place, so\n"
    "`path` never holds a partly written index. Every byte is covered by a CRC-32 or an\n"
    "exact check. Queries may run on the index meanwhile.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or os.PathLike\n"
    "    Destination file.";

constexpr const char kLoadDoc[] =
    "load(path, *, mmap=False, verify=True)\n"
    "--\n"
    "\n"
    "Read an index written by `save`.\n"
    "\n"
    "Nothing in the file is trusted: a wrong magic, a newer format version, a truncated file,\n"
    "a checksum mismatch, sections out of order, a graph row offset that decreases, an edge\n"
    "id or entry point not below n or a size that does not match the file raise ValueError.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or os.PathLike\n"
    "    File written by `save`.\n"
    "mmap : bool, default False\n"
    "    Map the values and graph rows read-only instead of reading them into memory; the\n"
    "    mapping lives as long as the index. Pages are shared with every process mapping it.\n"
    "verify : bool, default True\n"
    "    Check the CRC-32 of every section (the header's is always checked). The structure\n"
    "    (sizes, offsets, edge ids) is checked either way; without it, a flipped bit in the\n"
    "    values goes unnoticed.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "Index";

// query, self_knn and load take keywords, so their three-argument functions are cast to
// PyCFunction through a plain function pointer type.
PyMethodDef kMethods[] = {
    {"query", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&index_query)),
     METH_VARARGS | METH_KEYWORDS, kQueryDoc},
    {"self_knn", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&index_self_knn)),
     METH_VARARGS | METH_KEYWORDS, kSelfKnnDoc},
    {"save", &index_save, METH_O, kSaveDoc},
    {"load", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&index_load)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS, kLoadDoc},
    {"__reduce__", &index_reduce, METH_NOARGS, "Pickle through the file format."},
    {"_arrays", &index_arrays, METH_NOARGS,
     "(values, offsets, neighbors, entry): read-only views of the index's memory (packed\n"
     "rows are read out into new read-only arrays)."},
    {"_from_arrays", &index_from_arrays, METH_VARARGS | METH_CLASS,
     "_from_arrays(values, offsets, neighbors, entry, metric, params, keep, dtype=None,\n"
     "graph_rows=False): an index that borrows the arrays (kept alive with `keep`) after\n"
     "checking them; with graph_rows, its searches read the graph's own lists."},
    {"_link", &index_link, METH_VARARGS | METH_STATIC,
     "_link(values, offsets, neighbors, cands, metric, r, alpha): (offsets, neighbors) over\n"
     "every row of values, its rows past the graph's linked in with their candidates."},
    {"_repair", &index_repair, METH_VARARGS | METH_STATIC,
     "_repair(values, offsets, neighbors, removed, metric, r): (offsets, neighbors) in which no\n"
     "live point lists a removed one."},
    {"_pack", &index_pack, METH_NOARGS,
     "Make the search plan now and, where it reads the graph's own lists, keep them packed\n"
     "(their ids in as few bits as n needs) instead of the borrowed arrays; whether the rows\n"
     "are packed. Only before the index is shared: not while other calls read it."},
    {"_prepare", &index_prepare, METH_NOARGS,
     "Make the search plan now; whether its queries read the graph's own lists."},
    {nullptr, nullptr, 0, nullptr},
};

// Every attribute is read-only: none has a setter.
PyGetSetDef kGetSet[] = {
    {"n", &get_n, nullptr, "Number of indexed points.", nullptr},
    {"dim", &get_dim, nullptr, "Number of features.", nullptr},
    {"metric", &get_metric, nullptr, "\"euclidean\" or \"cosine\".", nullptr},
    {"dtype", &get_dtype, nullptr,
     "What the search traversal ranks by: \"float32\", \"float16\" or \"sq8\".", nullptr},
    {"params", &get_params, nullptr, "The build parameters, as a new dict.", nullptr},
    {"nbytes", &get_nbytes, nullptr, "Bytes of values, norms and graph rows.", nullptr},
    {"_edges", &get_edges, nullptr, "Number of edges in the graph's rows.", nullptr},
    {"_query_rows", &get_query_rows, nullptr,
     "Whether the graph's rows are the ones queries search, chosen for them when the index was "
     "built (a loaded index keeps them as they are).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The type object is a function-local static, filled on the first call; each call readies it and
// returns a new reference.
PyObject* create_package_index_type() {
  static PyTypeObject type = [] {
    PyTypeObject t = index_type_base("orlim.Index", kClassDoc, kMethods, &index_new);
    t.tp_repr = &index_repr;
    t.tp_getset = kGetSet;
    return t;
  }();
  return ready_type(type);
}

}  // namespace orlim_py
