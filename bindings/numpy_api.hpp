// Every source of the binary includes NumPy through this header, so all of them share the one
// API table that module.cpp defines and import_numpy() fills.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL orlim_ARRAY_API
#ifndef ORLIM_IMPORTS_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace orlim_py {

// Fills the API table; each module's initialisation calls it (again is harmless). False with
// ImportError set when NumPy cannot be imported.
bool import_numpy();

}  // namespace orlim_py
