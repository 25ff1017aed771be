/*
 * Computes the float32 squared Euclidean distance along one association order in scalar, SSE2,
 * AVX2 and AVX-512 forms, so whichever path a CPU takes returns the same bits. Every vector path
 * keeps the scalar path's lane layout and accumulates full blocks in registers. It then stores the
 * eight combined lanes and hands them to the shared combine_lanes and add_tail, which repeat the
 * scalar path's last two steps. The four-row forms load each query block once for all four rows,
 * while each row keeps the operations of a single call. sq_l2_kernel and sq_l2_x4_kernel pick one
 * form per process from the CPU checks.
 */
#include "orlim/kernels/distance.hpp"

#include <immintrin.h>

#include "orlim/base/cpu_features.hpp"

namespace orlim {

// Lane l of s0 and s1 stands for lane l of a vector accumulator; float addition is not
// associative, so this layout fixes the result. For d = 27: values 0..15 go to s0 and s1, values
// 16..23 go to s0, and values 24..26 are added one by one after the combine.
float sq_l2_scalar(const float* a, const float* b, std::size_t d) {
  float s0[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  float s1[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 16 <= d; i += 16) {
    for (int l = 0; l < 8; ++l) {
      const float x = a[i + l] - b[i + l];
      const float y = a[i + 8 + l] - b[i + 8 + l];
      s0[l] += x * x;
      s1[l] += y * y;
    }
  }
  // Runs at most once, since fewer than 16 values remain after the loop above.
  for (; i + 8 <= d; i += 8) {
    for (int l = 0; l < 8; ++l) {
      const float x = a[i + l] - b[i + l];
      s0[l] += x * x;
    }
  }
  float t[8];
  // T = S0 + S1 lane by lane, before any lane is combined with another.
  for (int l = 0; l < 8; ++l) t[l] = s0[l] + s1[l];
  float s = (((t[0] + t[1]) + t[2]) + t[3]) + (((t[4] + t[5]) + t[6]) + t[7]);
  for (; i < d; ++i) {
    const float x = a[i] - b[i];
    s += x * x;
  }
  return s;
}

namespace {

// Lanes 0-3 and 4-7 of the horizontal combine, with the association order of the scalar path.
inline float combine_lanes(const float* t) {
  return (((t[0] + t[1]) + t[2]) + t[3]) + (((t[4] + t[5]) + t[6]) + t[7]);
}

// Continues from index i one value at a time, in index order, as the scalar path's tail does after
// its combine.
inline float add_tail(float s, const float* a, const float* b, std::size_t i, std::size_t d) {
  for (; i < d; ++i) {
    const float x = a[i] - b[i];
    s += x * x;
  }
  return s;
}

}  // namespace

float sq_l2_sse2(const float* a, const float* b, std::size_t d) {
  // Each 8-lane accumulator is two 4-lane registers: lo holds lanes 0-3, hi lanes 4-7.
  __m128 s0lo = _mm_setzero_ps(), s0hi = _mm_setzero_ps();
  __m128 s1lo = _mm_setzero_ps(), s1hi = _mm_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= d; i += 16) {
    // x0 and x1 are lanes 0-3 and 4-7 of S0's block, and y0 and y1 are those of S1. Lanes never
    // mix before the store, so four-lane registers give the eight-lane sums exactly.
    const __m128 x0 = _mm_sub_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i));
    const __m128 x1 = _mm_sub_ps(_mm_loadu_ps(a + i + 4), _mm_loadu_ps(b + i + 4));
    const __m128 y0 = _mm_sub_ps(_mm_loadu_ps(a + i + 8), _mm_loadu_ps(b + i + 8));
    const __m128 y1 = _mm_sub_ps(_mm_loadu_ps(a + i + 12), _mm_loadu_ps(b + i + 12));
    s0lo = _mm_add_ps(s0lo, _mm_mul_ps(x0, x0));
    s0hi = _mm_add_ps(s0hi, _mm_mul_ps(x1, x1));
    s1lo = _mm_add_ps(s1lo, _mm_mul_ps(y0, y0));
    s1hi = _mm_add_ps(s1hi, _mm_mul_ps(y1, y1));
  }
  for (; i + 8 <= d; i += 8) {
    const __m128 x0 = _mm_sub_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i));
    const __m128 x1 = _mm_sub_ps(_mm_loadu_ps(a + i + 4), _mm_loadu_ps(b + i + 4));
    s0lo = _mm_add_ps(s0lo, _mm_mul_ps(x0, x0));
    s0hi = _mm_add_ps(s0hi, _mm_mul_ps(x1, x1));
  }
  // _mm_store_ps needs 16-byte alignment.
  alignas(16) float t[8];
  _mm_store_ps(t, _mm_add_ps(s0lo, s1lo));
  _mm_store_ps(t + 4, _mm_add_ps(s0hi, s1hi));
  return add_tail(combine_lanes(t), a, b, i, d);
}

__attribute__((target("avx2"))) float sq_l2_avx2(const float* a, const float* b, std::size_t d) {
  __m256 s0 = _mm256_setzero_ps();
  __m256 s1 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= d; i += 16) {
    const __m256 x = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    const __m256 y = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
    s0 = _mm256_add_ps(s0, _mm256_mul_ps(x, x));
    s1 = _mm256_add_ps(s1, _mm256_mul_ps(y, y));
  }
  // An if rather than a loop: at most one 8-value block is left after the 16-value loop.
  if (i + 8 <= d) {
    const __m256 x = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    s0 = _mm256_add_ps(s0, _mm256_mul_ps(x, x));
    i += 8;
  }
  // _mm256_store_ps needs 32-byte alignment.
  alignas(32) float t[8];
  _mm256_store_ps(t, _mm256_add_ps(s0, s1));
  return add_tail(combine_lanes(t), a, b, i, d);
}

void sq_l2_x4_portable(const float* a, const float* const b[4], std::size_t d, float out[4]) {
  // Four sq_l2_sse2 calls: runs on any x86-64 and gives the same bits, without the shared loads.
  for (int r = 0; r < 4; ++r) out[r] = sq_l2_sse2(a, b[r], d);
}

__attribute__((target("avx2"))) void sq_l2_x4_avx2(const float* a, const float* const b[4],
                                                   std::size_t d, float out[4]) {
  __m256 s0[4], s1[4];
  for (int r = 0; r < 4; ++r) s0[r] = s1[r] = _mm256_setzero_ps();
  std::size_t i = 0;
  // a0 and a1 are loaded once per block and used by all four rows. Each row keeps its own S0 and
  // S1, so its sums are those of sq_l2_avx2.
  for (; i + 16 <= d; i += 16) {
    const __m256 a0 = _mm256_loadu_ps(a + i);
    const __m256 a1 = _mm256_loadu_ps(a + i + 8);
    for (int r = 0; r < 4; ++r) {
      const __m256 x = _mm256_sub_ps(a0, _mm256_loadu_ps(b[r] + i));
      const __m256 y = _mm256_sub_ps(a1, _mm256_loadu_ps(b[r] + i + 8));
      s0[r] = _mm256_add_ps(s0[r], _mm256_mul_ps(x, x));
      s1[r] = _mm256_add_ps(s1[r], _mm256_mul_ps(y, y));
    }
  }
  // d is shared, so either every row takes the 8-value block or none does.
  const bool block8 = i + 8 <= d;
  if (block8) {
    const __m256 a0 = _mm256_loadu_ps(a + i);
    for (int r = 0; r < 4; ++r) {
      const __m256 x = _mm256_sub_ps(a0, _mm256_loadu_ps(b[r] + i));
      s0[r] = _mm256_add_ps(s0[r], _mm256_mul_ps(x, x));
    }
    i += 8;
  }
  for (int r = 0; r < 4; ++r) {
    alignas(32) float t[8];
    _mm256_store_ps(t, _mm256_add_ps(s0[r], s1[r]));
    out[r] = add_tail(combine_lanes(t), a, b[r], i, d);
  }
}

// The two 8-lane accumulators side by side in one 16-lane register: lanes 0-7 are S0 and lanes
// 8-15 are S1, so a 16-value block is one subtract, multiply and add, and the sums are the scalar
// order's to the bit.
__attribute__((target("avx512f,avx512dq,avx512vl"))) float sq_l2_avx512(const float* a,
                                                                        const float* b,
                                                                        std::size_t d) {
  __m512 s = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= d; i += 16) {
    const __m512 x = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
    s = _mm512_add_ps(s, _mm512_mul_ps(x, x));
  }
  // After the 16-value loop the register splits into S0 and S1, so the remaining 8-value block can
  // go to S0 alone, as in the scalar order. _mm512_extractf32x8_ps is why AVX-512DQ is in the
  // target list.
  __m256 s0 = _mm512_castps512_ps256(s);
  const __m256 s1 = _mm512_extractf32x8_ps(s, 1);
  if (i + 8 <= d) {
    const __m256 x = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    s0 = _mm256_add_ps(s0, _mm256_mul_ps(x, x));
    i += 8;
  }
  alignas(32) float t[8];
  _mm256_store_ps(t, _mm256_add_ps(s0, s1));
  return add_tail(combine_lanes(t), a, b, i, d);
}

__attribute__((target("avx512f,avx512dq,avx512vl"))) void sq_l2_x4_avx512(const float* a,
                                                                          const float* const b[4],
                                                                          std::size_t d,
                                                                          float out[4]) {
  __m512 s[4];
  for (int r = 0; r < 4; ++r) s[r] = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= d; i += 16) {
    const __m512 q = _mm512_loadu_ps(a + i);
    for (int r = 0; r < 4; ++r) {
      const __m512 x = _mm512_sub_ps(q, _mm512_loadu_ps(b[r] + i));
      s[r] = _mm512_add_ps(s[r], _mm512_mul_ps(x, x));
    }
  }
  const bool block8 = i + 8 <= d;
  // Loaded once for all four rows; the zero vector is never subtracted, since block8 also guards
  // its use.
  const __m256 q8 = block8 ? _mm256_loadu_ps(a + i) : _mm256_setzero_ps();
  for (int r = 0; r < 4; ++r) {
    __m256 s0 = _mm512_castps512_ps256(s[r]);
    const __m256 s1 = _mm512_extractf32x8_ps(s[r], 1);
    if (block8) {
      const __m256 x = _mm256_sub_ps(q8, _mm256_loadu_ps(b[r] + i));
      s0 = _mm256_add_ps(s0, _mm256_mul_ps(x, x));
    }
    alignas(32) float t[8];
    _mm256_store_ps(t, _mm256_add_ps(s0, s1));
    // i is not advanced here, so the tail starts 8 values later when the 8-value block was taken.
    out[r] = add_tail(combine_lanes(t), a, b[r], block8 ? i + 8 : i, d);
  }
}

SqL2x4Fn sq_l2_x4_kernel() {
  // The static local is initialized on the first call, so later calls only read the chosen
  // pointer.
  static const SqL2x4Fn chosen = use_avx512() ? &sq_l2_x4_avx512
                                 : use_avx2() ? &sq_l2_x4_avx2
                                              : &sq_l2_x4_portable;
  return chosen;
}

// These pass the cpu_features decisions on to callers of this header.
bool avx2_supported() { return use_avx2(); }
bool avx512_supported() { return use_avx512(); }

SqL2Fn sq_l2_kernel() {
  static const SqL2Fn chosen = use_avx512() ? &sq_l2_avx512
                               : use_avx2() ? &sq_l2_avx2
                                            : &sq_l2_sse2;
  return chosen;
}

}  // namespace orlim
