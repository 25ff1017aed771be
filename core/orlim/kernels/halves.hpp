// Half-precision (IEEE binary16) copies of the stored rows for the product index's traversal:
// half the bytes of the float rows, and about three decimal digits of each value. The traversal
// ranks by the distance of a float query to them; the reported distances are measured again on
// the float rows.
//
// Rows are moved by the columns' means and scaled by one power of two before rounding, so that
// data far from the origin keep their digits and data of any magnitude stay inside the half
// range (a power of two scales every distance by the same factor: rankings do not change).
// Every SIMD path gives the same bits as the scalar one (one association order, no fused
// multiply-add), so the traversal does not depend on the CPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orlim {

struct HalfRows {
  std::vector<float> centre;  // d values: the mean of each column
  float scale = 1.0f;         // a power of two: a row is stored as (row - centre) * scale
  std::size_t d = 0;
  std::size_t stride = 0;           // halves per row: d rounded up to 32 (64 bytes), zero-padded
  std::vector<std::uint16_t> bits;  // n rows of `stride` halves

  const std::uint16_t* row(std::size_t i) const { return bits.data() + i * stride; }
};

// Round to nearest, ties to even, as the F16C instructions do: overflow gives infinity, NaN a
// quiet NaN. The scalar conversions every path agrees with.
std::uint16_t float_to_half(float value);
float half_to_float(std::uint16_t bits);

// Half rows of n x d row-major `values` (finite). Runs its loops on the current pool.
HalfRows encode_halves(std::span<const float> values, std::size_t n, std::size_t d);

// A query in the rows' units, `stride` floats (the padding 0): (query - centre) * scale.
void prepare_half_query(const HalfRows& rows, const float* query, float* out);

// sum over j < stride of (q[j] - h[j])^2 for a prepared query q and a half row h, in sixteen
// lanes (lane j % 16) added pairwise at the end; `stride` a multiple of 32.
using HalfDistFn = float (*)(const float* q, const std::uint16_t* h, std::size_t stride);
float half_distance_scalar(const float* q, const std::uint16_t* h, std::size_t stride);
float half_distance_f16c(const float* q, const std::uint16_t* h, std::size_t stride);
float half_distance_avx512(const float* q, const std::uint16_t* h, std::size_t stride);
// The fastest of them this CPU runs (base/cpu_features).
HalfDistFn half_distance_kernel();

}  // namespace orlim
