/*
 * Sizes k-NN result rows and allocates their zero-filled index and distance arrays.
 */
#include "orlim/data/knn_result.hpp"

#include <algorithm>

#include "orlim/base/failure.hpp"

namespace orlim {

std::size_t self_knn_stride(std::size_t n, std::size_t k) {
  const std::size_t rows = std::max<std::size_t>(n, 1);
  // For n = 10, k = 3 gives 4 slots and k = 20 gives 10, and n = 0 counts as one row.
  return k >= rows ? rows : k + 1;  // k + 1 would wrap for k = 2^64 - 1
}

std::size_t query_knn_stride(std::size_t n, std::size_t k) {
  return std::min(std::max<std::size_t>(n, 1), k);
}

SelfKnn make_knn_result(std::size_t rows, std::size_t stride) {
  // The byte size below multiplies slots, so slots must not overflow.
  const std::size_t slots = checked_mul(rows, stride, "k-NN result");
  SelfKnn out;
  allocating("the k-NN result", slots * (sizeof(PointId) + sizeof(float)), [&] {
    out.indices.assign(slots, 0);
    out.distances.assign(slots, 0.0f);
  });
  out.stride = stride;
  return out;
}

}  // namespace orlim
