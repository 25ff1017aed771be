// The binary's exceptions: where C++ exceptions become Python ones, and the ValueError every
// argument check raises.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

namespace orlim_py {

// Creates _orlim's internal-failure type (derived directly from BaseException). Call at import.
bool init_internal_failure_type();
PyObject* internal_failure_type();

// Translates the exception being handled into a Python error and returns nullptr: MemoryError
// for a failed allocation, otherwise `failure_type` with the exception's message (_orlim's
// internal-failure type when null; the orlim package raises RuntimeError). Call only inside a
// catch block, with the interpreter lock held.
PyObject* set_python_error(PyObject* failure_type = nullptr);

// ValueError with `message` (any bytes, decoded as UTF-8 with replacement); returns nullptr.
PyObject* raise_value_error(const std::string& message);

}  // namespace orlim_py
