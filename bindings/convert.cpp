/*
 * Turns Python arguments into native values and checks them. float32_matrix coerces array-likes to
 * contiguous 2-D float32; to_int, to_count, to_count_in and to_threads read integers; set_param
 * fills parameter-table fields; param_table exports a table as nested tuples. A failure comes back
 * as false, null or nullopt with a Python exception already set, so callers only pass it on.
 * point_matrix chains the matrix conversion, the shape checks, check_finite and check_base_range
 * in that order.
 */
#include "convert.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "orlim/base/parallel.hpp"

namespace orlim_py {

// parse_metric's result is passed through unchanged, so a nullopt here always comes with a
// ValueError pending.
std::optional<orlim::Metric> checked_metric(const std::string& name) {
  auto metric = orlim::parse_metric(name);
  if (!metric) raise_value_error("unsupported metric: " + name);
  return metric;
}

// NaN and both infinities share the all-ones exponent, so one mask test covers all three; an empty
// span leaves `bad` at 0 and passes.
bool check_finite(std::span<const float> values, const char* name) {
  // Exponent bits all set means infinity or NaN; integer arithmetic keeps the scan vectorisable.
  std::uint32_t bad = 0;
  for (const float v : values) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // The comparison yields 0 or 1, so each element is folded in without a branch or an early
    // exit.
    bad |= static_cast<std::uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
  }
  if (bad == 0) return true;
  raise_value_error(std::string(name) + " contains NaN or infinity");
  return false;
}

// Cosine gets the unit box whatever the values are, so it can never fail; only Euclidean input is
// measured.
bool check_base_range(std::span<const float> values, std::size_t cols, orlim::Metric metric,
                      orlim::ColumnRange& range) {
  if (metric == orlim::Metric::Cosine) {
    range = orlim::unit_column_range(cols);
    return true;
  }
  range = orlim::empty_column_range(cols);
  orlim::widen_column_range(range, values);
  if (!orlim::sq_distances_fit(range)) {
    raise_value_error("x spans too wide a range for float32 squared distances");
    return false;
  }
  return true;
}

// Works on a copy so that widening by the queries leaves the caller's base range as it was;
// queries pass only when base and queries together still fit.
bool check_query_range(const orlim::ColumnRange& base, std::span<const float> values,
                       const char* message) {
  orlim::ColumnRange range = base;
  orlim::widen_column_range(range, values);
  if (orlim::sq_distances_fit(range)) return true;
  raise_value_error(message);
  return false;
}

PyRef float32_matrix(PyObject* obj, const char* name) {
  // Any object exposing either attribute is refused as sparse, before any conversion is tried.
  if (PyObject_HasAttrString(obj, "toarray") || PyObject_HasAttrString(obj, "tocsr")) {
    PyErr_Format(PyExc_TypeError, "%s: sparse input is not supported; pass a dense array", name);
    return PyRef();
  }
  // The first conversion keeps the source dtype so its kind can be checked; a forced cast first
  // would silently turn complex or object data into floats.
  PyRef any(PyArray_FromAny(obj, nullptr, 0, 0, 0, nullptr));
  if (!any) return PyRef();
  auto* array = reinterpret_cast<PyArrayObject*>(any.get());
  const char kind = PyArray_DESCR(array)->kind;
  // Accepted kinds are bool, signed and unsigned integers, and floats; complex, string and object
  // arrays fall into the TypeError.
  if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') {
    PyRef dtype(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
    PyErr_Format(PyExc_TypeError, "%s must hold real numbers, got dtype %S", name,
                 dtype ? dtype.get() : Py_None);
    return PyRef();
  }
  // Checked before the cast so the message reports the actual number of dimensions rather than the
  // cast's own error.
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

namespace {

// An int (bool excluded) as `index`, and as `value` with `overflow` set as
// PyLong_AsLongLongAndOverflow sets it; TypeError naming `name` for anything else.
bool to_int(PyObject* obj, const char* name, PyRef& index, long long& value, int& overflow) {
  // Python bool is a subclass of int and passes PyIndex_Check, so it needs its own rejection; any
  // object with __index__ is accepted.
  if (PyBool_Check(obj) || !PyIndex_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s must be an int, got %s", name, Py_TYPE(obj)->tp_name);
    return false;
  }
  // The converted int is handed back so the caller can reread it as unsigned or print it in a
  // message.
  index = PyRef(PyNumber_Index(obj));
  if (!index) return false;
  overflow = 0;
  value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 is also a legitimate value, so only -1 together with a pending error means failure.
  return !(value == -1 && PyErr_Occurred());
}

}  // namespace

// Examples: 2**63 overflows upward and is read as unsigned; 2**64 fails that read too and gives
// "must be below 2**64"; -5 with min 0 gives "must be at least 0, got -5".
bool to_count(PyObject* obj, const char* name, long long min, std::uint64_t& out) {
  PyRef index;
  long long value = 0;
  int overflow = 0;
  if (!to_int(obj, name, index, value, overflow)) return false;
  if (overflow > 0) {  // above 2^63: only a seed can be that large
    const unsigned long long big = PyLong_AsUnsignedLongLong(index.get());
    if (big == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      // Drops the OverflowError from the unsigned read so a ValueError with this module's wording
      // replaces it.
      PyErr_Clear();
      raise_value_error(std::string(name) + " must be below 2**64");
      return false;
    }
    out = big;
    return true;
  }
  // Overflow below zero means under -2**63, which is under any `min`.
  if (overflow < 0 || value < min) {
    PyRef shown(PyObject_Str(index.get()));
    PyErr_Format(PyExc_ValueError, "%s must be at least %lld, got %S", name, min,
                 shown ? shown.get() : Py_None);
    return false;
  }
  out = static_cast<std::uint64_t>(value);
  return true;
}

// Ints are accepted for a float field and narrowed through double; neither the row's minimum nor
// its maximum is checked here.
bool set_param(const orlim::ParamDecl& decl, float& field, PyObject* value) {
  if (PyBool_Check(value) || !(PyFloat_Check(value) || PyIndex_Check(value))) {
    PyErr_Format(PyExc_TypeError, "%s must be a real number, got %s", decl.name,
                 Py_TYPE(value)->tp_name);
    return false;
  }
  const double v = PyFloat_AsDouble(value);
  if (v == -1.0 && PyErr_Occurred()) return false;
  field = static_cast<float>(v);
  return true;
}

// `largest` is the field type's maximum: for a uint16_t field, 70000 passes the row minimum but
// fails here with "is too large".
bool set_count_param(const orlim::ParamDecl& decl, std::uint64_t largest, std::uint64_t& out,
                     PyObject* value) {
  // Values below the row's range are refused here, those above it with the others' ranges.
  if (!to_count(value, decl.name, static_cast<long long>(decl.min), out)) return false;
  if (out <= largest) return true;
  raise_value_error(std::string(decl.name) + " is too large");
  return false;
}

PyObject* param_table(std::span<const orlim::ParamDecl> decls) {
  PyRef rows(PyTuple_New(static_cast<Py_ssize_t>(decls.size())));
  if (!rows) return nullptr;
  Py_ssize_t i = 0;
  for (const orlim::ParamDecl& decl : decls) {
    const bool real = decl.type == orlim::ParamType::Real;
    // Int rows are built with PyLong_FromDouble, so a stored default of 12.0 is shown as the int
    // 12.
    const auto number = [real](double v) {
      return PyRef(real ? PyFloat_FromDouble(v) : PyLong_FromDouble(v));
    };
    PyRef def = number(decl.default_value);
    PyRef lo = number(decl.min);
    // A borrowed None keeps `hi` non-null for the check below; Py_BuildValue's "O" takes its own
    // reference to each item.
    PyRef hi = decl.max == orlim::kUnbounded ? PyRef::borrow(Py_None) : number(decl.max);
    // Returning drops `rows`, which releases the partly filled tuple and every row already placed
    // in it.
    if (!def || !lo || !hi) return nullptr;
    PyObject* row = Py_BuildValue("(ssOOOs)", decl.name, real ? "float" : "int", def.get(),
                                  lo.get(), hi.get(), decl.doc);
    if (row == nullptr) return nullptr;
    // PyTuple_SET_ITEM steals the row's reference, so `row` is not decremented here.
    PyTuple_SET_ITEM(rows.get(), i++, row);
  }
  return rows.release();
}

// Example: max 100 and a value of 150 give "must be at most 100, got 150".
bool to_count_in(PyObject* obj, const char* name, long long min, std::uint64_t max,
                 std::uint64_t& out) {
  if (!to_count(obj, name, min, out)) return false;
  if (out <= max) return true;
  raise_value_error(std::string(name) + " must be at most " + std::to_string(max) + ", got " +
                    std::to_string(out));
  return false;
}

bool to_metric(PyObject* obj, orlim::Metric& out) {
  // An omitted argument leaves the caller's default in `out`.
  if (obj == nullptr) return true;
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "metric must be a str, got %s", Py_TYPE(obj)->tp_name);
    return false;
  }
  const char* text = PyUnicode_AsUTF8(obj);
  if (text == nullptr) return false;
  const auto metric = checked_metric(text);
  if (!metric) return false;
  out = *metric;
  return true;
}

// `threads` is set to 1 before any check, so it also holds 1 when the function fails.
bool to_threads(PyObject* obj, std::size_t& threads) {
  threads = 1;
  if (obj == nullptr || obj == Py_None) return true;
  PyRef index;
  long long value = 0;
  int overflow = 0;
  if (!to_int(obj, "n_jobs", index, value, overflow)) return false;
  if (value == 0 && overflow == 0) {
    raise_value_error("n_jobs must be a non-zero int or None, got 0");
    return false;
  }
  constexpr auto most = static_cast<long long>(orlim::Pool::kMaxThreads);
  // Overflow above zero means a value beyond 2**63, which is always over the limit.
  if (overflow > 0 || value > most) {
    raise_value_error("n_jobs must be at most " + std::to_string(most));
    return false;
  }
  if (value > 0) {
    threads = static_cast<std::size_t>(value);
    return true;
  }
  // -1 is every CPU, -2 all but one, ...; never fewer than one.
  const auto cpus = static_cast<long long>(orlim::available_cpus());
  // With 8 CPUs: -1 gives 8, -2 gives 7, -20 gives max(1, -11) = 1; below -2**63 also gives 1.
  threads = overflow < 0 ? 1 : static_cast<std::size_t>(std::max(1LL, cpus + 1 + value));
  // The CPU-derived count is capped as well, since the machine may have more CPUs than the pool
  // allows.
  threads = std::min<std::size_t>(threads, orlim::Pool::kMaxThreads);
  return true;
}

// `n` and `d` are written before the later checks, so they hold the shape even when the call
// fails.
bool point_matrix(PyObject* x, orlim::Metric metric, PyRef& matrix, std::span<const float>& values,
                  std::size_t& n, std::size_t& d) {
  matrix = float32_matrix(x, "x");
  if (!matrix) return false;
  auto* array = reinterpret_cast<PyArrayObject*>(matrix.get());
  n = static_cast<std::size_t>(PyArray_DIM(array, 0));
  d = static_cast<std::size_t>(PyArray_DIM(array, 1));
  if (n == 0) {
    raise_value_error("x has no rows");
    return false;
  }
  if (d == 0) {
    raise_value_error("x has no columns");
    return false;
  }
  // Only the row count is limited to 32 bits; the column count is not.
  if (n > 0xFFFFFFFFu) {
    raise_value_error("x has more than 4294967295 rows");
    return false;
  }
  // n * d is the full buffer because float32_matrix returned a C-contiguous array; the span
  // borrows from `matrix`, which must outlive it.
  values = std::span<const float>(static_cast<const float*>(PyArray_DATA(array)), n * d);
  orlim::ColumnRange range;
  // Short-circuiting runs the range check only on finite values, as it requires; the computed
  // range is not needed here.
  return check_finite(values, "x") && check_base_range(values, d, metric, range);
}

}  // namespace orlim_py
