// What an instance of either index type holds (_orlim.OrlimIndex, orlim.Index), and the checks of
// queries against it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <span>

#include "orlim/data/value_range.hpp"
#include "orlim/index/graph_index.hpp"

namespace orlim_py {

// The index never changes after construction, so any number of queries read it at once without
// locks; a running query holds a reference to the Python object, which keeps it alive.
struct IndexObject {
  PyObject_HEAD orlim::GraphIndex* index;
  // The per-column extent the queries' squared distances are bounded with: given at
  // construction, or made from the stored points on the first query that needs it (under the
  // interpreter lock), so that a mapped index is not read whole at load.
  orlim::ColumnRange* range;
  // Whatever the index borrows its values and graph rows from (arrays over a file or a
  // mapping), or null when it owns them.
  PyObject* keep;
};

inline orlim::GraphIndex& index_of(PyObject* self) {
  return *reinterpret_cast<IndexObject*>(self)->index;
}

// A new instance of `type` owning `index` and `range` (may be null), keeping `keep` alive.
PyObject* wrap_index(PyTypeObject* type, std::unique_ptr<orlim::GraphIndex> index,
                     std::unique_ptr<orlim::ColumnRange> range, PyObject* keep);

void index_dealloc(PyObject* self);

// A static type of IndexObject instances, to be completed by the caller: not subclassable (no
// Py_TPFLAGS_BASETYPE), no dict or weak-reference slots. ready_type readies it and returns a new
// reference, or null.
PyTypeObject index_type_base(const char* name, const char* doc, PyMethodDef* methods, newfunc make);
PyObject* ready_type(PyTypeObject& type);

// ValueError with `message` unless `queries`, added to the extent of the stored points, keep
// squared distances within float32. Needs the lock; false with the error set.
bool check_queries_near(PyObject* self, std::span<const float> queries, const char* message);

}  // namespace orlim_py
