#include "orlim/kernels/halves.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "orlim/base/cpu_features.hpp"
#include "orlim/base/failure.hpp"
#include "orlim/base/parallel.hpp"

namespace orlim {

namespace {

constexpr std::size_t kStrideAlign = 32;  // halves per 64-byte line
constexpr std::size_t kLanes = 16;
// Stored magnitudes end below 2^15, where halves are still spaced 2^5 apart: well inside the
// largest finite half (65504), and far above the subnormals (below 2^-14).
constexpr int kTopExponent = 15;

// Sixteen lane sums added pairwise, as the AVX-512 and F16C kernels add their registers.
float sum_lanes(float* lane) {
  for (std::size_t width = kLanes / 2; width >= 1; width /= 2) {
    for (std::size_t j = 0; j < width; ++j) lane[j] = lane[j] + lane[j + width];
  }
  return lane[0];
}

}  // namespace

std::uint16_t float_to_half(float value) {
  std::uint32_t x = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  x &= 0x7fffffffu;
  if (x >= 0x47800000u) {  // 2^16 and above, infinity, NaN
    return static_cast<std::uint16_t>(sign | (x > 0x7f800000u ? 0x7e00u : 0x7c00u));
  }
  if (x < 0x38800000u) {  // below 2^-14: a subnormal half or zero
    // Adding 0.5 puts the half's ten mantissa bits at the bottom of the float's, rounded to
    // nearest even by the addition itself.
    const float aligned = std::bit_cast<float>(x) + 0.5f;
    return static_cast<std::uint16_t>(sign | (std::bit_cast<std::uint32_t>(aligned) - 0x3f000000u));
  }
  const std::uint32_t odd = (x >> 13) & 1u;
  // Rebias the exponent (127 -> 15) and round: below half an ulp stays, above carries, a tie
  // carries only from an odd mantissa. A carry out of 2^15 reaches the infinity pattern.
  x += 0xc8000fffu + odd;
  return static_cast<std::uint16_t>(sign | (x >> 13));
}

float half_to_float(std::uint16_t bits) {
  std::uint32_t x = static_cast<std::uint32_t>(bits & 0x7fffu) << 13;
  const std::uint32_t exponent = x & 0x0f800000u;
  x += 0x38000000u;  // 15 -> 127
  if (exponent == 0x0f800000u) {
    x += 0x38000000u;  // infinity and NaN keep an all-ones exponent
  } else if (exponent == 0) {
    // A subnormal (or zero) is its mantissa times 2^-24: make it 2^-14 + m 2^-24 and subtract.
    x += 0x00800000u;
    x = std::bit_cast<std::uint32_t>(std::bit_cast<float>(x) - 0x1p-14f);
  }
  return std::bit_cast<float>(x | static_cast<std::uint32_t>(bits & 0x8000u) << 16);
}

HalfRows encode_halves(std::span<const float> values, std::size_t n, std::size_t d) {
  if (values.size() != checked_mul(n, d, "half rows")) fail("half rows: size is not n*d");
  HalfRows rows;
  rows.d = d;
  rows.stride = std::max<std::size_t>((d + kStrideAlign - 1) / kStrideAlign, 1) * kStrideAlign;
  std::vector<double> sums(d, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const float* row = values.data() + i * d;
    for (std::size_t j = 0; j < d; ++j) sums[j] += row[j];
  }
  rows.centre.assign(d, 0.0f);
  double widest = 0.0;
  for (std::size_t j = 0; j < d; ++j) {
    if (n > 0) rows.centre[j] = static_cast<float>(sums[j] / static_cast<double>(n));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const float* row = values.data() + i * d;
    for (std::size_t j = 0; j < d; ++j) {
      widest = std::max(widest, std::abs(static_cast<double>(row[j]) - rows.centre[j]));
    }
  }
  if (widest > 0.0 && std::isfinite(widest)) {
    int exponent = 0;
    std::frexp(widest, &exponent);  // widest < 2^exponent
    rows.scale = std::ldexp(1.0f, std::clamp(kTopExponent - exponent, -100, 100));
  }
  rows.bits.assign(checked_mul(n, rows.stride, "half rows"), 0);
  parallel_for_blocks(n, 4096, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const float* row = values.data() + i * d;
      std::uint16_t* out = rows.bits.data() + i * rows.stride;
      for (std::size_t j = 0; j < d; ++j) {
        out[j] = float_to_half((row[j] - rows.centre[j]) * rows.scale);
      }
    }
  });
  return rows;
}

void prepare_half_query(const HalfRows& rows, const float* query, float* out) {
  for (std::size_t j = 0; j < rows.d; ++j) out[j] = (query[j] - rows.centre[j]) * rows.scale;
  for (std::size_t j = rows.d; j < rows.stride; ++j) out[j] = 0.0f;
}

float half_distance_scalar(const float* q, const std::uint16_t* h, std::size_t stride) {
  float lane[kLanes] = {};
  for (std::size_t j = 0; j < stride; j += kLanes) {
    for (std::size_t l = 0; l < kLanes; ++l) {
      const float x = q[j + l] - half_to_float(h[j + l]);
      lane[l] = lane[l] + x * x;
    }
  }
  return sum_lanes(lane);
}

__attribute__((target("avx2,f16c"))) float half_distance_f16c(const float* q,
                                                              const std::uint16_t* h,
                                                              std::size_t stride) {
  __m256 lo = _mm256_setzero_ps();  // lanes 0-7
  __m256 hi = _mm256_setzero_ps();  // lanes 8-15
  for (std::size_t j = 0; j < stride; j += kLanes) {
    const __m256 h0 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + j)));
    const __m256 h1 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + j + 8)));
    const __m256 x0 = _mm256_sub_ps(_mm256_loadu_ps(q + j), h0);
    const __m256 x1 = _mm256_sub_ps(_mm256_loadu_ps(q + j + 8), h1);
    lo = _mm256_add_ps(lo, _mm256_mul_ps(x0, x0));
    hi = _mm256_add_ps(hi, _mm256_mul_ps(x1, x1));
  }
  const __m256 s8 = _mm256_add_ps(lo, hi);
  const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
  const __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
  const __m128 s1 = _mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 0x55));
  return _mm_cvtss_f32(s1);
}

__attribute__((target("avx512f"))) float half_distance_avx512(const float* q,
                                                              const std::uint16_t* h,
                                                              std::size_t stride) {
  __m512 acc = _mm512_setzero_ps();
  for (std::size_t j = 0; j < stride; j += kLanes) {
    // The zero-masked forms: GCC 12 warns about the undefined source the plain ones pass.
    const __m512 hv =
        _mm512_maskz_cvtph_ps(0xffff, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + j)));
    const __m512 x = _mm512_sub_ps(_mm512_loadu_ps(q + j), hv);
    acc = _mm512_add_ps(acc, _mm512_mul_ps(x, x));
  }
  const __m512d both = _mm512_castps_pd(acc);
  const __m256 s8 = _mm256_add_ps(_mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xf, both, 0)),
                                  _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xf, both, 1)));
  const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
  const __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
  const __m128 s1 = _mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 0x55));
  return _mm_cvtss_f32(s1);
}

HalfDistFn half_distance_kernel() {
  static const HalfDistFn chosen = use_avx512()                        ? &half_distance_avx512
                                   : use_avx2() && cpu_features().f16c ? &half_distance_f16c
                                                                       : &half_distance_scalar;
  return chosen;
}

}  // namespace orlim
