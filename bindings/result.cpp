#include "result.hpp"

#include "numpy_api.hpp"

#include <cstdint>
#include <initializer_list>
#include <new>
#include <utility>
#include <vector>

#include "py_ref.hpp"

namespace orlim_py {

namespace {

// Owns one native buffer (a heap-allocated std::vector) on behalf of the arrays based on it.
struct BufferOwner {
  PyObject_HEAD void* storage;
  void (*release)(void*);
};

void owner_dealloc(PyObject* self) {
  auto* owner = reinterpret_cast<BufferOwner*>(self);
  if (owner->release != nullptr) owner->release(owner->storage);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types hold a reference to their type
}

PyTypeObject* owner_type() {
  // Created on first use and kept for the life of the process.
  static PyTypeObject* type = [] {
    static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&owner_dealloc)},
                                  {0, nullptr}};
    static PyType_Spec decl = {"_orlim._BufferOwner", sizeof(BufferOwner), 0, Py_TPFLAGS_DEFAULT,
                               slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&decl));
  }();
  return type;
}

// An array of shape `dims` over `buffer`'s values, which it takes over.
template <class T>
PyRef adopt(std::vector<T>&& buffer, int typenum, std::initializer_list<npy_intp> dims) {
  PyTypeObject* type = owner_type();
  if (type == nullptr) return PyRef();
  auto* heap = new (std::nothrow) std::vector<T>(std::move(buffer));
  if (heap == nullptr) {
    PyErr_NoMemory();
    return PyRef();
  }
  PyRef owner(type->tp_alloc(type, 0));
  if (!owner) {
    delete heap;
    return PyRef();
  }
  auto* raw = reinterpret_cast<BufferOwner*>(owner.get());
  raw->storage = heap;
  raw->release = [](void* p) { delete static_cast<std::vector<T>*>(p); };

  PyRef array(PyArray_SimpleNewFromData(
      static_cast<int>(dims.size()), const_cast<npy_intp*>(dims.begin()), typenum, heap->data()));
  if (!array) return PyRef();
  // Steals the owner reference, also when it fails.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) != 0) {
    return PyRef();
  }
  return array;
}

}  // namespace

PyObject* to_result_tuple(orlim::SelfKnn&& knn) {
  static_assert(sizeof(orlim::PointId) == 4 && sizeof(float) == 4);
  const auto length = static_cast<npy_intp>(knn.indices.size());
  PyRef ids = adopt(std::move(knn.indices), NPY_UINT32, {length});
  if (!ids) return nullptr;
  PyRef dists = adopt(std::move(knn.distances), NPY_FLOAT32, {length});
  if (!dists) return nullptr;
  PyRef stride(PyLong_FromSize_t(knn.stride));
  if (!stride) return nullptr;
  return PyTuple_Pack(3, ids.get(), dists.get(), stride.get());
}

PyObject* to_tables(orlim::SelfKnn&& knn, std::size_t rows, std::size_t k) {
  const std::initializer_list<npy_intp> dims = {static_cast<npy_intp>(rows),
                                                static_cast<npy_intp>(k)};
  std::vector<std::int64_t> wide;
  try {
    wide.assign(knn.indices.begin(), knn.indices.end());
    knn.distances.resize(rows * k);  // empty when there are no rows
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
  PyRef ids = adopt(std::move(wide), NPY_INT64, dims);
  if (!ids) return nullptr;
  PyRef dists = adopt(std::move(knn.distances), NPY_FLOAT32, dims);
  if (!dists) return nullptr;
  return PyTuple_Pack(2, ids.get(), dists.get());
}

}  // namespace orlim_py
