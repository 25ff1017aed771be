// Eight-bit codes of the stored rows for the product index's traversal: one offset per
// dimension and one step for all of them, so that the squared distance between two codes, an
// integer, is the squared Euclidean distance of the decoded rows divided by step^2. The
// traversal ranks by it and the reported distances are measured again on the float rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orlim {

// Codes are kept below this dimension, where their integer distances cannot overflow.
constexpr std::size_t kMaxCodedDim = 4096;

struct RowCodes {
  std::vector<float> offset;  // d values: the smallest value of each dimension
  float step = 1.0f;          // the widest dimension's range / 255 (1 when all are flat)
  std::size_t d = 0;
  std::size_t stride =
      0;  // bytes per code row, zero-padded: 32 up to d = 32, else d rounded up to 64
  std::vector<std::uint8_t> bytes;  // n rows of `stride` bytes

  const std::uint8_t* row(std::size_t i) const { return bytes.data() + i * stride; }
};

// Codes of n x d row-major `values` (finite). Runs its loops on the current pool.
RowCodes encode_rows(std::span<const float> values, std::size_t n, std::size_t d);

// A query in the codes' units as 16-bit integers, `stride` of them (the padding 0): rounded,
// and clamped to [-255, 510] so that any difference to a code squares and sums within int32 for
// every d below 8,000.
void encode_query(const RowCodes& codes, const float* query, std::int16_t* out);

// sum over j < stride of (q[j] - c[j])^2: `stride` a multiple of 32.
using CodeDistFn = std::uint32_t (*)(const std::int16_t* q, const std::uint8_t* c,
                                     std::size_t stride);
std::uint32_t code_distance_scalar(const std::int16_t* q, const std::uint8_t* c,
                                   std::size_t stride);
std::uint32_t code_distance_avx2(const std::int16_t* q, const std::uint8_t* c, std::size_t stride);
std::uint32_t code_distance_avx512(const std::int16_t* q, const std::uint8_t* c,
                                   std::size_t stride);
// The fastest of them this CPU runs (base/cpu_features).
CodeDistFn code_distance_kernel();

// out[r] = the code distance from q to c[r] for r < 4, computed together (one reduction for the
// four sums): the same integers as four single calls.
using CodeDistX4Fn = void (*)(const std::int16_t* q, const std::uint8_t* const c[4],
                              std::size_t stride, std::uint32_t out[4]);
void code_distance_x4_scalar(const std::int16_t* q, const std::uint8_t* const c[4],
                             std::size_t stride, std::uint32_t out[4]);
void code_distance_x4_avx2(const std::int16_t* q, const std::uint8_t* const c[4],
                           std::size_t stride, std::uint32_t out[4]);
void code_distance_x4_avx512(const std::int16_t* q, const std::uint8_t* const c[4],
                             std::size_t stride, std::uint32_t out[4]);
CodeDistX4Fn code_distance_x4_kernel();

}  // namespace orlim
