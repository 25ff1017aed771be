// orlim._index.refine_self_knn: the self-kNN by refinement, without an index.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace orlim_py {

PyObject* refine_self_knn(PyObject* module, PyObject* args, PyObject* kwargs);

// Its docstring, with the text signature made from the parameter tables.
const char* refine_self_knn_doc();

}  // namespace orlim_py
