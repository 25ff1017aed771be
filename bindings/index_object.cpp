/*
 * Manages the lifetime of the Python index objects. wrap_index moves an owned index and an
 * optional column range into a new instance and takes a reference to the object the index borrows
 * from. index_dealloc frees the range and the index before releasing that reference.
 * check_queries_near makes the range from the stored points on its first call and keeps it for
 * later calls.
 */
#include "index_object.hpp"

#include <new>

#include "convert.hpp"

namespace orlim_py {

PyObject* wrap_index(PyTypeObject* type, std::unique_ptr<orlim::GraphIndex> index,
                     std::unique_ptr<orlim::ColumnRange> range, PyObject* keep) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* obj = reinterpret_cast<IndexObject*>(self);
  obj->index = index.release();
  obj->range = range.release();
  // keep may be null, for an index that owns its data; this reference is released only in
  // index_dealloc.
  Py_XINCREF(keep);
  obj->keep = keep;
  return self;
}

void index_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<IndexObject*>(self);
  delete obj->range;
  delete obj->index;  // before `keep`: the index may borrow from it
  Py_XDECREF(obj->keep);
  Py_TYPE(self)->tp_free(self);
}

PyTypeObject index_type_base(const char* name, const char* doc, PyMethodDef* methods,
                             newfunc make) {
  PyTypeObject t{};
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);  // what PyVarObject_HEAD_INIT sets
  t.tp_name = name;
  t.tp_basicsize = sizeof(IndexObject);
  t.tp_dealloc = &index_dealloc;
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  t.tp_doc = doc;
  t.tp_methods = methods;
  t.tp_new = make;
  return t;
}

PyObject* ready_type(PyTypeObject& type) {
  if (PyType_Ready(&type) != 0) return nullptr;
  // PyType_Ready hands back no reference, so the caller receives a new one to the static type
  // object.
  Py_INCREF(&type);
  return reinterpret_cast<PyObject*>(&type);
}

bool check_queries_near(PyObject* self, std::span<const float> queries, const char* message) {
  auto* obj = reinterpret_cast<IndexObject*>(self);
  try {
    // Made at most once and cached in obj->range; the interpreter lock, which callers must hold,
    // keeps two queries from building it at the same time.
    if (obj->range == nullptr) {
      auto range = std::make_unique<orlim::ColumnRange>(orlim::empty_column_range(obj->index->d()));
      orlim::widen_column_range(*range, obj->index->stored_values());
      obj->range = range.release();
    }
    return check_query_range(*obj->range, queries, message);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
}

}  // namespace orlim_py
