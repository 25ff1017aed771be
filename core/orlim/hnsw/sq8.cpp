/*
 * Quantizes a Dataset to 8 bits per dimension and computes a weighted distance between codes. The
 * constructor finds each dimension's minimum and maximum over all rows, sets step = range / 255
 * and weight = step², and encodes each value against that minimum. The distance is the sum of
 * weight · (a − b)² over dimensions, which approximates the squared L2 distance of the original
 * vectors. Scalar, SSE2 and AVX2 kernels share the same eight-lane layout and combine order.
 * sq8_kernel chooses AVX2 or SSE2 once per process.
 */
#include "orlim/hnsw/sq8.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "orlim/base/cpu_features.hpp"
#include "orlim/base/failure.hpp"

namespace orlim::hnsw {

namespace {

// Code of x for a dimension starting at lo with the given step: round half away from zero, clamp
// to [0, 255], NaN to 0.
std::uint8_t encode(float x, float lo, float step) {
  // For example, lo = -1 and hi = 1 give step = 2 / 255. Then x = 0 gives 127.5, which rounds to
  // 128. A NaN quotient or a value below lo fails the test below and becomes 0.
  const float v = std::round((x - lo) / step);
  if (!(v > 0.0f)) return 0;
  return v >= 255.0f ? 255 : static_cast<std::uint8_t>(v);
}

}  // namespace

Sq8::Sq8(const Dataset& data) : dim(data.d) {
  const std::size_t n = data.n;
  const std::size_t d = data.d;
  // The first row sets both bounds, because every comparison against ±infinity succeeds for a
  // finite value, while a NaN value never moves them. With n = 0 they stay infinite, and the range
  // becomes -infinity.
  std::vector<float> lo(d, std::numeric_limits<float>::infinity());
  std::vector<float> hi(d, -std::numeric_limits<float>::infinity());
  for (std::size_t p = 0; p < n; ++p) {
    const float* row = data.row(p);
    for (std::size_t j = 0; j < d; ++j) {
      if (row[j] < lo[j]) lo[j] = row[j];
      if (row[j] > hi[j]) hi[j] = row[j];
    }
  }
  std::vector<float> step(d);
  weights.resize(d);
  for (std::size_t j = 0; j < d; ++j) {
    const float range = hi[j] - lo[j];
    // A constant dimension, an empty data set and a NaN range all get step 1.
    step[j] = range > 0.0f ? range / 255.0f : 1.0f;
    // With this weight, weight · (code difference)² is about (x − y)², because each code step
    // stands for step units of the original value.
    weights[j] = step[j] * step[j];
  }
  // n · d is checked for overflow before the allocation.
  codes.resize(checked_mul(n, d, "SQ8 codes"));
  for (std::size_t p = 0; p < n; ++p) {
    const float* row = data.row(p);
    std::uint8_t* out = codes.data() + p * d;
    for (std::size_t j = 0; j < d; ++j) out[j] = encode(row[j], lo[j], step[j]);
  }
}

namespace {

inline float term(const std::uint8_t* a, const std::uint8_t* b, const float* w, std::size_t j) {
  const float delta = static_cast<float>(a[j]) - static_cast<float>(b[j]);
  return delta * (w[j] * delta);
}

inline float combine_lanes(const float* t) {
  // This fixed summation order is shared by all three kernels, which keeps their sums in step.
  return (((t[0] + t[1]) + t[2]) + t[3]) + (((t[4] + t[5]) + t[6]) + t[7]);
}

inline float add_tail(float s, const std::uint8_t* a, const std::uint8_t* b, const float* w,
                      std::size_t j, std::size_t d) {
  for (; j < d; ++j) s += term(a, b, w, j);
  return s;
}

}  // namespace

float sq8_distance_scalar(const std::uint8_t* a, const std::uint8_t* b, const float* w,
                          std::size_t d) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // lanes 0-3 are A, 4-7 are B
  std::size_t j = 0;
  for (; j + 8 <= d; j += 8) {
    for (std::size_t l = 0; l < 8; ++l) acc[l] += term(a, b, w, j + l);
  }
  return add_tail(combine_lanes(acc), a, b, w, j, d);
}

float sq8_distance_sse2(const std::uint8_t* a, const std::uint8_t* b, const float* w,
                        std::size_t d) {
  const __m128i zero = _mm_setzero_si128();
  __m128 acc_a = _mm_setzero_ps();
  __m128 acc_b = _mm_setzero_ps();
  std::size_t j = 0;
  for (; j + 8 <= d; j += 8) {
    // Widen 8 codes to two 4 x int32 halves; their difference converts to float exactly.
    const __m128i a16 =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + j)), zero);
    const __m128i b16 =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + j)), zero);
    const __m128 lo = _mm_cvtepi32_ps(
        _mm_sub_epi32(_mm_unpacklo_epi16(a16, zero), _mm_unpacklo_epi16(b16, zero)));
    const __m128 hi = _mm_cvtepi32_ps(
        _mm_sub_epi32(_mm_unpackhi_epi16(a16, zero), _mm_unpackhi_epi16(b16, zero)));
    // The product is delta · (w · delta), the same order as term, so the lanes match the scalar
    // kernel.
    acc_a = _mm_add_ps(acc_a, _mm_mul_ps(lo, _mm_mul_ps(_mm_loadu_ps(w + j), lo)));
    acc_b = _mm_add_ps(acc_b, _mm_mul_ps(hi, _mm_mul_ps(_mm_loadu_ps(w + j + 4), hi)));
  }
  alignas(16) float t[8];
  _mm_store_ps(t, acc_a);
  _mm_store_ps(t + 4, acc_b);
  return add_tail(combine_lanes(t), a, b, w, j, d);
}

__attribute__((target("avx2"))) float sq8_distance_avx2(const std::uint8_t* a,
                                                        const std::uint8_t* b, const float* w,
                                                        std::size_t d) {
  __m256 acc = _mm256_setzero_ps();  // lanes 0-3 are A, 4-7 are B
  std::size_t j = 0;
  for (; j + 8 <= d; j += 8) {
    const __m256i ca =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + j)));
    const __m256i cb =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + j)));
    // Zero-extension to int32 makes the subtraction exact, and the difference lies in [-255, 255],
    // which converts to float without loss.
    const __m256 delta = _mm256_cvtepi32_ps(_mm256_sub_epi32(ca, cb));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(delta, _mm256_mul_ps(_mm256_loadu_ps(w + j), delta)));
  }
  alignas(32) float t[8];
  _mm256_store_ps(t, acc);
  return add_tail(combine_lanes(t), a, b, w, j, d);
}

Sq8Fn sq8_kernel() {
  // The CPU check runs once, on the first call; the scalar kernel is never chosen here.
  static const Sq8Fn chosen = use_avx2() ? &sq8_distance_avx2 : &sq8_distance_sse2;
  return chosen;
}

}  // namespace orlim::hnsw
