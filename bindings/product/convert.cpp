/*
 * Turns Python inputs into checked native values: a float32 matrix, bounded integer counts, build
 * parameters, a metric and a thread count. It also turns a k-NN result back into two NumPy tables.
 * Every converter returns false or null with a Python error set, so callers only propagate the
 * failure. `point_matrix` chains the steps in order: conversion, size limits, the finiteness scan,
 * then a range check for Euclidean.
 */
#include "convert.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "orlim/base/parallel.hpp"
#include "orlim/data/value_range.hpp"

namespace orlim_index {

using orlim_py::PyRef;

PyObject* value_error(const std::string& message) {
  PyRef text(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(PyExc_ValueError, text.get());
  return nullptr;
}

PyRef float32_matrix(PyObject* obj, const char* name) {
  // Objects that offer `toarray` or `tocsr` are treated as sparse and refused before any
  // conversion.
  if (PyObject_HasAttrString(obj, "toarray") || PyObject_HasAttrString(obj, "tocsr")) {
    PyErr_Format(PyExc_TypeError, "%s: sparse input is not supported; pass a dense array", name);
    return PyRef();
  }
  // The first conversion keeps the original dtype, so its kind can be checked before any cast.
  PyRef any(PyArray_FromAny(obj, nullptr, 0, 0, 0, nullptr));
  if (!any) return PyRef();
  auto* array = reinterpret_cast<PyArrayObject*>(any.get());
  const char kind = PyArray_DESCR(array)->kind;
  // The accepted kinds are bool, signed int, unsigned int and float. Complex, object and string
  // dtypes raise TypeError.
  if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
    PyRef dtype(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
    PyErr_Format(PyExc_TypeError, "%s must hold real numbers, got dtype %S", name,
                 dtype ? dtype.get() : Py_None);
    return PyRef();
  }
  // The dimension count is checked on the uncast array, so a 1-D vector is reported as having 1
  // dimension.
  if (PyArray_NDIM(array) != 2) {
    PyErr_Format(PyExc_ValueError, "%s must be a 2-D array, got %d dimension(s)", name,
                 PyArray_NDIM(array));
    return PyRef();
  }
  // float64 and integers are cast (rounded to float32); out-of-range values become infinities,
  // which the finiteness check then rejects.
  return PyRef(PyArray_FromAny(any.get(), PyArray_DescrFromType(NPY_FLOAT32), 2, 2,
                               NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST, nullptr));
}

bool to_count(PyObject* obj, const char* name, long long min, std::uint64_t& out) {
  // bool is an int subclass, so it is excluded explicitly; otherwise True would pass as 1.
  if (PyBool_Check(obj) || !PyIndex_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s must be an int, got %s", name, Py_TYPE(obj)->tp_name);
    return false;
  }
  PyRef index(PyNumber_Index(obj));
  if (!index) return false;
  int overflow = 0;
  // `overflow` is 1 above the long long range and -1 below it. A -1 result with an error set means
  // the conversion itself failed.
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (value == -1 && PyErr_Occurred()) return false;
  // Example: 2**63 overflows long long but fits unsigned and is stored as is, while 2**64 fails
  // here. `min` is not applied on this path because the value is positive.
  if (overflow > 0) {  // above 2^63: only a seed can be that large
    const unsigned long long big = PyLong_AsUnsignedLongLong(index.get());
    if (big == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      value_error(std::string(name) + " must be below 2**64");
      return false;
    }
    out = big;
    return true;
  }
  // Example: with min 1 and a value of 0, the error reads "must be at least 1, got 0". A negative
  // overflow is always below min.
  if (overflow < 0 || value < min) {
    PyRef shown(PyObject_Str(index.get()));
    PyErr_Format(PyExc_ValueError, "%s must be at least %lld, got %S", name, min,
                 shown ? shown.get() : Py_None);
    return false;
  }
  out = static_cast<std::uint64_t>(value);
  return true;
}

bool check_finite(std::span<const float> values, const char* name) {
  // Exponent bits all set means infinity or NaN; integer arithmetic keeps the scan vectorisable.
  std::uint32_t bad = 0;
  for (const float v : values) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // The mask covers float32's 8 exponent bits. Infinity (0x7f800000) and NaN (0x7fc00000) match,
    // while the largest finite float (0x7f7fffff) does not.
    bad |= static_cast<std::uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
  }
  if (bad == 0) return true;
  value_error(std::string(name) + " contains NaN or infinity");
  return false;
}

bool set_build_param(orlim::BuildParams& params, const orlim::BuildParamSpec& target,
                     PyObject* value) {
  bool ok = true;
  // The walk visits every build field, but only the one whose spec has the same address as
  // `target` is written. The lambda is instantiated per field type, and `if constexpr` picks the
  // branch.
  orlim::for_each_build_param(params, [&](const orlim::BuildParamSpec& decl, auto& field) {
    if (&decl != &target) return;
    using Field = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<Field, float>) {
      // Float fields accept Python floats and int-likes, but not bool.
      if (PyBool_Check(value) || !(PyFloat_Check(value) || PyIndex_Check(value))) {
        PyErr_Format(PyExc_TypeError, "%s must be a real number, got %s", decl.name,
                     Py_TYPE(value)->tp_name);
        ok = false;
        return;
      }
      const double v = PyFloat_AsDouble(value);
      if (v == -1.0 && PyErr_Occurred()) {
        ok = false;
        return;
      }
      field = static_cast<float>(v);
    } else {
      // Values below the range are caught here, those above it by the table's check.
      std::uint64_t v = 0;
      ok = to_count(value, decl.name, static_cast<long long>(decl.min), v);
      // `static_cast<Field>(-1)` is the field type's largest value. For a `uint32_t` field that is
      // 4294967295, so 2**32 is refused as too large.
      constexpr auto largest = static_cast<std::uint64_t>(static_cast<Field>(-1));
      if (ok && v > largest) {
        value_error(std::string(decl.name) + " is too large");
        ok = false;
      }
      if (ok) field = static_cast<Field>(v);
    }
  });
  return ok;
}

bool to_metric(PyObject* obj, orlim::Metric& out) {
  // An absent argument (nullptr) leaves `out` at the caller's default.
  if (obj == nullptr) return true;
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "metric must be a str, got %s", Py_TYPE(obj)->tp_name);
    return false;
  }
  // Returns null with an error set for strings that cannot be encoded as UTF-8, such as ones with
  // lone surrogates.
  const char* text = PyUnicode_AsUTF8(obj);
  if (text == nullptr) return false;
  const auto metric = orlim::parse_metric(text);
  if (!metric) {
    value_error(std::string("unsupported metric: ") + text);
    return false;
  }
  out = *metric;
  return true;
}

// n_jobs in scikit-learn's convention, resolved by the package as everywhere else in orlim
// (through joblib): None is 1 unless a joblib backend says otherwise, -1 every CPU the process
// may use, -2 all but one, and so on; 0 is refused. Always a positive count of threads.
bool to_threads(PyObject* obj, std::size_t& threads) {
  // Reset first, so a failure never leaves a stale count behind.
  threads = 0;
  PyRef checks(PyImport_ImportModule("orlim._checks"));
  if (!checks) return false;
  // The package's Python helper resolves the value; an absent argument is passed to it as None.
  PyRef count(PyObject_CallMethod(checks.get(), "native_n_jobs", "O", obj ? obj : Py_None));
  if (!count) return false;
  const Py_ssize_t value = PyNumber_AsSsize_t(count.get(), PyExc_OverflowError);
  if (value == -1 && PyErr_Occurred()) return false;
  // Results below 1 are raised to 1 before the upper bound is checked.
  threads = static_cast<std::size_t>(std::max<Py_ssize_t>(1, value));
  if (threads > orlim::Pool::kMaxThreads) {
    value_error("n_jobs must be at most " + std::to_string(orlim::Pool::kMaxThreads));
    return false;
  }
  return true;
}

bool point_matrix(PyObject* x, orlim::Metric metric, PyRef& matrix, std::span<const float>& values,
                  std::size_t& n, std::size_t& d) {
  matrix = float32_matrix(x, "x");
  if (!matrix) return false;
  auto* array = reinterpret_cast<PyArrayObject*>(matrix.get());
  // `float32_matrix` returns a 2-D C-contiguous array, so both dimensions and a flat span of n*d
  // floats are valid here.
  n = static_cast<std::size_t>(PyArray_DIM(array, 0));
  d = static_cast<std::size_t>(PyArray_DIM(array, 1));
  if (n == 0) {
    value_error("x has no rows");
    return false;
  }
  if (d == 0) {
    value_error("x has no columns");
    return false;
  }
  // Rows are limited to 2^32 − 1.
  if (n > 0xFFFFFFFFu) {
    value_error("x has more than 4294967295 rows");
    return false;
  }
  // The span views the array's own buffer, so `matrix` must stay alive as long as `values` is in
  // use.
  values = std::span<const float>(static_cast<const float*>(PyArray_DATA(array)), n * d);
  if (!check_finite(values, "x")) return false;
  // Only the Euclidean metric gets the range check: the per-column range is widened over all
  // values, then tested with `sq_distances_fit`.
  if (metric == orlim::Metric::Euclidean) {
    orlim::ColumnRange range = orlim::empty_column_range(d);
    orlim::widen_column_range(range, values);
    if (!orlim::sq_distances_fit(range)) {
      value_error("x spans too wide a range for float32 squared distances");
      return false;
    }
  }
  return true;
}


PyObject* to_tables(const orlim::SelfKnn& knn, std::size_t rows, std::size_t k) {
  // Both tables are rows × k: ids are int64 and distances float32.
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(k)};
  PyRef ids(PyArray_SimpleNew(2, dims, NPY_INT64));
  PyRef dists(PyArray_SimpleNew(2, dims, NPY_FLOAT32));
  if (!ids || !dists) return nullptr;
  auto* out = static_cast<std::int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(ids.get())));
  // Each index is widened to int64 as it is copied, element by element.
  for (std::size_t i = 0; i < knn.indices.size(); ++i) out[i] = knn.indices[i];
  if (!knn.distances.empty()) {
    // Distances are already float32 in the same row-major layout, so they are copied in one block.
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(dists.get())), knn.distances.data(),
                knn.distances.size() * sizeof(float));
  }
  // `PyTuple_Pack` takes its own references, and the PyRefs release theirs on return, leaving the
  // tuple as the only owner.
  return PyTuple_Pack(2, ids.get(), dists.get());
}

}  // namespace orlim_index
