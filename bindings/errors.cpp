#include "errors.hpp"

#include <exception>
#include <new>

#include "orlim/base/failure.hpp"
#include "py_ref.hpp"

namespace orlim_py {

namespace {
PyObject* g_internal_failure = nullptr;  // one strong reference for the life of the process
}

bool init_internal_failure_type() {
  if (g_internal_failure != nullptr) return true;
  // Derived from BaseException so that a plain `except Exception` does not swallow a broken
  // invariant of the native code.
  g_internal_failure = PyErr_NewExceptionWithDoc(
      "_orlim.InternalFailure",
      "A failure inside the native computation (a broken invariant or an invalid build "
      "parameter). The call released everything it made; the module stays usable.",
      PyExc_BaseException, nullptr);
  return g_internal_failure != nullptr;
}

PyObject* internal_failure_type() { return g_internal_failure; }

PyObject* set_python_error(PyObject* failure_type) {
  if (failure_type == nullptr) failure_type = g_internal_failure;
  try {
    throw;
  } catch (const orlim::OutOfMemory& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError, "could not allocate the computation's working memory");
  } catch (const std::exception& e) {
    PyErr_SetString(failure_type, e.what());
  } catch (...) {
    PyErr_SetString(failure_type, "unknown native failure");
  }
  return nullptr;
}

PyObject* raise_value_error(const std::string& message) {
  PyRef text(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(PyExc_ValueError, text.get());
  return nullptr;
}

}  // namespace orlim_py
