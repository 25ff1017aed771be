/*
 * Turns Python call arguments into typed C++ values for the extension's callables. bind places
 * positional and keyword objects into one slot per Signature parameter, raising TypeError with the
 * interpreter's own wording. Arguments::parse then converts each slot by its Kind, or fills the
 * parameter's defaults, and on a conversion TypeError prefixes the parameter name. Getters look
 * values up by name in the signature last parsed, which must outlive the Arguments. The free
 * helpers check or copy matrices, assemble build parameters, and check query width and k, each
 * returning false with a Python error set.
 */
#include "args.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "orlim/base/failure.hpp"
#include "orlim/search/batch_knn.hpp"

namespace orlim_py {

namespace {

// Joins names in quotes as the interpreter does: one name gives 'a', two give 'a' and 'b', three
// give 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else {
        out += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

// Returns false so that callers can return its result directly.
bool raise_type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

// Binding with the interpreter's rules: positional in order, keywords by exact name, then the
// missing required parameters named all at once.
bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, std::vector<PyObject*>& slots) {
  // required is counted only for the "takes from R to C positional arguments" message.
  const std::size_t count = sig.params.size();
  std::size_t required = 0;
  for (const Param& p : sig.params) required += p.required ? 1 : 0;
  slots.assign(count, nullptr);

  // A null args counts as zero positional arguments.
  const std::size_t given = args != nullptr ? static_cast<std::size_t>(PyTuple_GET_SIZE(args)) : 0;
  if (given > count) {
    return raise_type_error(std::string(sig.display) + " takes from " + std::to_string(required) +
                            " to " + std::to_string(count) + " positional arguments but " +
                            std::to_string(given) + (given == 1 ? " was" : " were") + " given");
  }
  // Slots hold borrowed references, valid only while args and kwargs are alive.
  for (std::size_t i = 0; i < given; ++i) slots[i] = PyTuple_GET_ITEM(args, i);

  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // match stays equal to count when the key is not a str or names no parameter; both cases end
      // in the unexpected-keyword error.
      std::size_t match = count;
      for (std::size_t i = 0; i < count && PyUnicode_Check(key); ++i) {
        if (PyUnicode_CompareWithASCIIString(key, sig.params[i].name) == 0) match = i;
      }
      // A non-str key, or one that cannot be encoded, is shown as "?". The encoding error is
      // cleared so that only the TypeError below is raised.
      const char* shown = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
      if (shown == nullptr) {
        PyErr_Clear();
        shown = "?";
      }
      if (match == count) {
        return raise_type_error(std::string(sig.display) + " got an unexpected keyword argument '" +
                                shown + "'");
      }
      // A keyword for a slot already filled positionally is rejected rather than overwriting it.
      if (slots[match] != nullptr) {
        return raise_type_error(std::string(sig.display) + " got multiple values for argument '" +
                                shown + "'");
      }
      slots[match] = value;
    }
  }

  // Every missing required parameter is collected so the message names them all at once, for
  // example "missing 2 required positional arguments: 'x' and 'k'".
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < count; ++i) {
    if (sig.params[i].required && slots[i] == nullptr) missing.push_back(sig.params[i].name);
  }
  if (!missing.empty()) {
    return raise_type_error(std::string(sig.display) + " missing " +
                            std::to_string(missing.size()) + " required positional " +
                            (missing.size() == 1 ? "argument" : "arguments") + ": " +
                            quoted_list(missing));
  }
  return true;
}

// A TypeError raised while converting `name` becomes "argument 'name': <inner message>" with the
// inner error as its cause; any other exception is left as it is.
void wrap_type_error(const char* name) {
  // Other exceptions, such as the OverflowError from a negative integer, pass through unchanged.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  // Fetching clears the error indicator. Normalizing makes value an exception instance so the
  // traceback can be attached to it.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  PyRef inner(value);
  Py_XDECREF(type);
  Py_XDECREF(traceback);

  PyRef text(PyObject_Str(inner.get()));
  if (!text) return;  // an error while formatting is raised instead
  PyRef message(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!message) return;
  PyRef outer(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!outer) return;
  // SetContext and SetCause each take a reference: context gets a new one and cause takes inner's.
  // The traceback therefore shows the inner error as the direct cause.
  PyException_SetContext(outer.get(), PyRef::borrow(inner.get()).release());
  PyException_SetCause(outer.get(), inner.release());
  PyErr_SetObject(PyExc_TypeError, outer.get());
}

// Checks only that the object is an ndarray, has two dimensions and has a float32-equivalent
// dtype. Nothing is copied, and any strides are kept, so views and transposes are accepted.
bool to_matrix(PyObject* obj, ReadonlyMatrix& out) {
  if (!PyArray_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "expected a 2-D numpy.ndarray of float32, got %s",
                 Py_TYPE(obj)->tp_name);
    return false;
  }
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(array) != 2) {
    PyErr_Format(PyExc_TypeError, "expected a 2-D numpy.ndarray of float32, got a %d-D array",
                 PyArray_NDIM(array));
    return false;
  }
  PyRef float32(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_FLOAT32)));
  if (!PyArray_EquivTypes(PyArray_DESCR(array), reinterpret_cast<PyArray_Descr*>(float32.get()))) {
    PyRef dtype(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
    PyErr_Format(PyExc_TypeError, "expected a 2-D numpy.ndarray of float32, got dtype %S",
                 dtype ? dtype.get() : Py_None);
    return false;
  }
  // The held reference keeps the buffer behind base alive for as long as out is kept.
  out.array = PyRef::borrow(obj);
  out.base = static_cast<const char*>(PyArray_DATA(array));
  out.rows = static_cast<std::size_t>(PyArray_DIM(array, 0));
  out.cols = static_cast<std::size_t>(PyArray_DIM(array, 1));
  out.stride0 = PyArray_STRIDE(array, 0);
  out.stride1 = PyArray_STRIDE(array, 1);
  // Reading in place needs both this flag and aligned.
  out.c_contiguous = PyArray_IS_C_CONTIGUOUS(array);
  out.aligned = PyArray_ISALIGNED(array);
  return true;
}

// Objects that are not int go through __index__, so a float raises TypeError while any object
// defining __index__ is accepted.
bool to_u64(PyObject* obj, std::uint64_t& out) {
  PyRef index;
  if (!PyLong_Check(obj)) {
    index = PyRef(PyNumber_Index(obj));
    if (!index) return false;
    obj = index.get();
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(obj);
  // -1 is also the largest valid value, so only a set error marks failure.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool to_f32(PyObject* obj, float& out) {
  const double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) return false;
  out = static_cast<float>(value);  // round to nearest; out-of-range values become infinities
  return true;
}

bool to_text(PyObject* obj, std::string& out) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "expected str, got %s", Py_TYPE(obj)->tp_name);
    return false;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (utf8 == nullptr) return false;
  // Copying with the returned size keeps embedded NUL characters.
  out.assign(utf8, static_cast<std::size_t>(size));
  return true;
}

}  // namespace

// Rows are reached through stride0, so non-contiguous and broadcast (zero-stride) layouts all copy
// correctly. When columns are adjacent floats, a whole row is copied with one memcpy; a transposed
// 3x4 view has stride1 of 12 bytes and takes the per-element path.
std::vector<float> copy_row_major(const ReadonlyMatrix& m) {
  std::vector<float> out(m.rows * m.cols);
  float* dst = out.data();
  for (std::size_t i = 0; i < m.rows; ++i) {
    const char* row = m.base + static_cast<std::ptrdiff_t>(i) * m.stride0;
    if (m.stride1 == static_cast<std::ptrdiff_t>(sizeof(float))) {
      std::memcpy(dst, row, m.cols * sizeof(float));
      dst += m.cols;
      continue;
    }
    for (std::size_t j = 0; j < m.cols; ++j) {
      // memcpy: the source may be unaligned
      std::memcpy(dst++, row + static_cast<std::ptrdiff_t>(j) * m.stride1, sizeof(float));
    }
  }
  return out;
}

// Slots are converted in signature order and parsing stops at the first failure, leaving values_
// partly filled.
bool Arguments::parse(const Signature& signature, PyObject* args, PyObject* kwargs) {
  signature_ = &signature;
  std::vector<PyObject*> slots;
  if (!bind(signature, args, kwargs, slots)) return false;
  values_.clear();
  values_.resize(signature.params.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const Param& p = signature.params[i];
    Value& v = values_[i];
    PyObject* obj = slots[i];
    if (obj == nullptr) {  // an omitted optional parameter takes its default
      v.u64 = p.u64_default;
      v.f32 = p.f32_default;
      // An omitted parameter gets all three defaults whatever its kind; a null text default
      // becomes the empty string.
      v.text = p.text_default != nullptr ? p.text_default : "";
      continue;
    }
    bool ok = false;
    switch (p.kind) {
      case Kind::Matrix:
        ok = to_matrix(obj, v.matrix);
        break;
      case Kind::U64:
        ok = to_u64(obj, v.u64);
        break;
      case Kind::F32:
        ok = to_f32(obj, v.f32);
        break;
      case Kind::Text:
        ok = to_text(obj, v.text);
        break;
    }
    if (!ok) {
      wrap_type_error(p.name);
      return false;
    }
  }
  return true;
}

// A linear scan that returns the first parameter whose name matches.
const Arguments::Value& Arguments::find(std::string_view name) const {
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if (name == signature_->params[i].name) return values_[i];
  }
  // A name missing from its own table is a programming error of this module, caught by tests.
  static const Value missing{};
  // An unknown name reads a zeroed Value: an empty matrix, 0, 0.0f and "".
  return missing;
}

const ReadonlyMatrix& Arguments::matrix(std::string_view name) const { return find(name).matrix; }
std::uint64_t Arguments::u64(std::string_view name) const { return find(name).u64; }
float Arguments::f32(std::string_view name) const { return find(name).f32; }
const std::string& Arguments::text(std::string_view name) const { return find(name).text; }

// Checks run in this order: zero columns, then row count above the uint32 maximum, then finiteness
// of values.
bool check_matrix_values(const ReadonlyMatrix& m, std::span<const float> values, const char* name) {
  if (m.cols == 0) {
    raise_value_error(std::string(name) + " has zero columns");
    return false;
  }
  if (m.rows > std::numeric_limits<std::uint32_t>::max()) {
    raise_value_error(std::string(name) + " has more than 4294967295 rows");
    return false;
  }
  return check_finite(values, name);
}

// Float fields are read with f32 and every other field with u64, so each table name must also
// appear in the parsed Signature. Otherwise the getter's zeroed Value is used.
orlim::BuildParams build_params_from(const Arguments& a, orlim::Metric metric) {
  orlim::BuildParams p;
  orlim::for_each_build_param(p, [&](const orlim::BuildParamSpec& decl, auto& field) {
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, float>) {
      field = a.f32(decl.name);
    } else {
      field = a.u64(decl.name);
    }
  });
  // metric is set after the loop, so the loop's fields never overwrite it.
  p.metric = metric;
  return p;
}

// out.values points into out.copy's heap buffer. Moving the vector into the returned optional
// keeps that buffer, so the span stays valid.
std::optional<MatrixValues> matrix_values(const ReadonlyMatrix& m, bool allow_in_place) {
  MatrixValues out;
  if (allow_in_place && m.readable_in_place()) {
    out.values = m.in_place();
    return out;
  }
  try {
    out.copy = copy_row_major(m);
  } catch (const std::exception&) {  // no memory, or more values than a vector can address
    // The message carries the byte size of the copy; for example, 1000 x 128 floats is 512000
    // bytes.
    const orlim::OutOfMemory error("a copy of the input as float32",
                                   m.rows * m.cols * sizeof(float));
    PyErr_SetString(PyExc_MemoryError, error.what());
    return std::nullopt;
  }
  out.values = out.copy;
  return out;
}

bool check_query_width(const ReadonlyMatrix& queries, std::size_t dims) {
  if (queries.cols == dims) return true;
  raise_value_error("query dim " + std::to_string(queries.cols) + " != base dim " +
                    std::to_string(dims));
  return false;
}

// The core check throws, and set_python_error turns the exception in flight into the matching
// Python error.
bool check_query_k(std::size_t k) {
  try {
    orlim::check_query_k(k);
  } catch (...) {
    set_python_error();
    return false;
  }
  return true;
}

}  // namespace orlim_py
