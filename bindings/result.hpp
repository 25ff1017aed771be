// Native k-NN results handed to Python without copying.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include "orlim/data/knn_result.hpp"

namespace orlim_py {

// (indices uint32[rows*stride], distances float32[rows*stride], stride). Each array adopts its
// buffer through an owner object that frees it exactly once. Consumes `knn`; needs the lock.
PyObject* to_result_tuple(orlim::SelfKnn&& knn);

// (ids int64, distances float32), both of shape (rows, k), from a table of rows x k distinct
// neighbours (the orlim package's convention); the distances' buffer is adopted. Consumes `knn`.
PyObject* to_tables(orlim::SelfKnn&& knn, std::size_t rows, std::size_t k);

}  // namespace orlim_py
