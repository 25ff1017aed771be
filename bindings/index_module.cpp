// orlim._index, the orlim package's native module: the Index type, the index-free self-kNN and
// the build-parameter table the package derives its keyword lists from. It lives in _orlim's
// binary, over the same core; the package loads it from that file under this name
// (python/orlim/__init__.py).
#include "numpy_api.hpp"

#include <iterator>
#include <span>
#include <string_view>
#include <vector>

#include "convert.hpp"
#include "index_type.hpp"
#include "interruptible.hpp"
#include "orlim/graph_build/build_params.hpp"
#include "orlim/hnsw/graph.hpp"
#include "orlim/index/search_params.hpp"
#include "orlim/kernels/blas.hpp"
#include "orlim/refine/refine.hpp"
#include "py_ref.hpp"
#include "refine_call.hpp"

namespace {

using orlim_py::PyRef;

// The one parser of metric names, for the package's early checks.
PyObject* metric_name(PyObject*, PyObject* name) {
  orlim::Metric metric = orlim::Metric::Euclidean;
  if (!orlim_py::to_metric(name, metric)) return nullptr;
  return PyUnicode_FromString(orlim::metric_name(metric));
}

PyMethodDef g_methods[] = {
    {"refine_self_knn",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&orlim_py::refine_self_knn)),
     METH_VARARGS | METH_KEYWORDS, nullptr},  // docstring set at initialisation
    {"metric_name", &metric_name, METH_O,
     "metric_name(metric)\n--\n\n"
     "The canonical name (\"euclidean\" or \"cosine\") of a metric name or alias, as every call\n"
     "reads it: TypeError for a non-string, ValueError for an unknown name."},
    {nullptr, nullptr, 0, nullptr},
};

// The refinement's keywords: the partition's build parameters with the refinement's defaults,
// then its own table.
std::vector<orlim::ParamDecl> refine_param_rows() {
  std::vector<orlim::ParamDecl> rows;
  const orlim::BuildParams defaults = orlim::refine_build_params();
  orlim::for_each_build_param(defaults, [&](const orlim::ParamDecl& decl, const auto& field) {
    for (const char* name : orlim::kRefinePartitionParams) {
      if (std::string_view(name) != decl.name) continue;
      orlim::ParamDecl row = decl;
      row.default_value = static_cast<double>(field);
      rows.push_back(row);
    }
  });
  for (const orlim::ParamDecl& decl : orlim::kRefineParamSpecs) rows.push_back(decl);
  return rows;
}

// Adds the table `decls` to `module` as `name`; false with the error set.
bool add_table(PyObject* module, const char* name, std::span<const orlim::ParamDecl> decls) {
  PyRef table(orlim_py::param_table(decls));
  return table && PyModule_AddObjectRef(module, name, table.get()) == 0;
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
  PyRef type(orlim_py::create_package_index_type());
  if (!type || PyModule_AddObjectRef(module, "Index", type.get()) != 0) return -1;
  // The parameter tables of the core, from which the package derives its keywords and ranges.
  if (!add_table(module, "BUILD_PARAMS", orlim::kBuildParamSpecs) ||
      !add_table(module, "SEARCH_PARAMS", orlim::kSearchParamSpecs) ||
      !add_table(module, "REFINE_PARAMS", refine_param_rows()) ||
      !add_table(module, "HNSW_PARAMS", orlim::hnsw::kHnswParamSpecs)) {
    return -1;
  }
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

PyMODINIT_FUNC PyInit__index(void) {
  g_methods[0].ml_doc = orlim_py::refine_self_knn_doc();
  return PyModuleDef_Init(&g_module_def);
}
