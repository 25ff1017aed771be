// orlim._index: the Index type and the build-parameter table the Python package derives its
// keyword lists from. It lives in _orlim's binary, beside _orlim, over the same core; the package
// loads it from that file under this name (python/orlim/__init__.py).
#include "numpy_api.hpp"

#include "index_type.hpp"
#include "refine_call.hpp"
#include "orlim/graph_build/build_params.hpp"
#include "orlim/kernels/blas.hpp"
#include "interruptible.hpp"
#include "py_ref.hpp"

namespace {

using orlim_py::PyRef;

PyMethodDef g_methods[] = {
    {"refine_self_knn",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&orlim_index::refine_self_knn)),
     METH_VARARGS | METH_KEYWORDS, orlim_index::kRefineSelfKnnDoc},
    {nullptr, nullptr, 0, nullptr},
};

// ((name, type, default, min, max, doc), ...) in table order; type is "int" or "float".
PyObject* build_param_table() {
  PyRef rows(PyTuple_New(static_cast<Py_ssize_t>(orlim::kBuildParamCount)));
  if (!rows) return nullptr;
  Py_ssize_t i = 0;
  for (const orlim::BuildParamSpec& decl : orlim::kBuildParamSpecs) {
    const bool real = decl.type == orlim::ParamType::Real;
    PyRef def(real ? PyFloat_FromDouble(decl.default_value)
                   : PyLong_FromDouble(decl.default_value));
    PyRef lo(real ? PyFloat_FromDouble(decl.min) : PyLong_FromDouble(decl.min));
    PyRef hi(decl.max == orlim::kUnbounded
                 ? PyRef::borrow(Py_None)
                 : PyRef(real ? PyFloat_FromDouble(decl.max) : PyLong_FromDouble(decl.max)));
    if (!def || !lo || !hi) return nullptr;
    PyObject* row = Py_BuildValue("(ssOOOs)", decl.name, real ? "float" : "int", def.get(),
                                  lo.get(), hi.get(), decl.doc);
    if (row == nullptr) return nullptr;
    PyTuple_SET_ITEM(rows.get(), i++, row);
  }
  return rows.release();
}

int exec_module(PyObject* module) {
  if (!orlim_py::import_numpy()) return -1;
  try {
    orlim::load_blas();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return -1;
  }
  if (!orlim_py::install_exit_hook()) return -1;
  PyRef type(orlim_index::create_index_type());
  if (!type || PyModule_AddObjectRef(module, "Index", type.get()) != 0) return -1;
  PyRef table(build_param_table());
  if (!table || PyModule_AddObjectRef(module, "BUILD_PARAMS", table.get()) != 0) return -1;
  return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "orlim._index",
    "The native Index type of the orlim package and its index-free self-kNN.",
    0,
    g_methods,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__index(void) { return PyModuleDef_Init(&g_module_def); }
