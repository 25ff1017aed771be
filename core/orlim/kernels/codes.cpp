/*
 * Quantizes float rows to one byte per dimension and measures integer squared distances between
 * those codes and a query put into the same units. encode_rows makes two parallel passes over the
 * rows. The first takes per-block minima and maxima and merges them under a mutex into the
 * per-dimension offset and one shared step. The second rounds every value into a zero-padded row
 * of `stride` bytes. encode_query rescales a query with that offset and step into 16-bit levels
 * whose padding is 0, so the distance kernels can run over the whole stride and the padding adds
 * nothing. Each distance comes in scalar, AVX2 and AVX-512 forms, for one row or four at a time,
 * and the two kernel functions pick one form per process.
 */
#include "orlim/kernels/codes.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "orlim/base/cpu_features.hpp"
#include "orlim/base/failure.hpp"
#include "orlim/base/parallel.hpp"

namespace orlim {

namespace {

// Code rows are padded to whole 64-byte lines, except up to 32 dimensions: there a 32-byte row
// halves both the memory and the integer work of every distance (at 32 dimensions, half of a
// 64-byte row would be padding).
constexpr std::size_t kStrideAlign = 64;
constexpr std::size_t kShortStride = 32;
// The highest code: the widest dimension's range is split into this many steps, so codes run from
// 0 to 255.
constexpr float kLevels = 255.0f;

}  // namespace

RowCodes encode_rows(std::span<const float> values, std::size_t n, std::size_t d) {
  // The span must hold exactly n rows of d floats, since every later index is computed as i * d.
  if (values.size() != checked_mul(n, d, "coded rows")) fail("coded rows: size is not n*d");
  RowCodes codes;
  codes.d = d;
  // For example d = 20 gives 32, d = 33 gives 64 and d = 100 gives 128, so every stride is a
  // multiple of 32, as the distance kernels need.
  codes.stride =
      d <= kShortStride ? kShortStride : (d + kStrideAlign - 1) / kStrideAlign * kStrideAlign;
  codes.offset.assign(d, 0.0f);
  std::vector<float> high(d, 0.0f);
  // Both bounds start from row 0, so each merge below compares against a real value rather than 0.
  // With n = 0 they stay 0, the widest range is 0 and the step falls back to 1.
  if (n > 0) {
    std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(d),
              codes.offset.begin());
    std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(d), high.begin());
  }
  // Each block's own extremes, merged at the end: a minimum and a maximum of finite values do
  // not depend on the order they are taken in.
  std::mutex merge;  // guards offset and high while a block merges into them
  // Each block seeds its own bounds from its first row lo and scans the rest, taking the lock once
  // per block rather than once per row.
  parallel_for_blocks(n, 8192, [&](std::size_t lo, std::size_t hi) {
    std::vector<float> low_b(values.begin() + static_cast<std::ptrdiff_t>(lo * d),
                             values.begin() + static_cast<std::ptrdiff_t>(lo * d + d));
    std::vector<float> high_b(low_b);
    for (std::size_t i = lo + 1; i < hi; ++i) {
      const float* row = values.data() + i * d;
      for (std::size_t j = 0; j < d; ++j) {
        low_b[j] = std::min(low_b[j], row[j]);
        high_b[j] = std::max(high_b[j], row[j]);
      }
    }
    std::lock_guard<std::mutex> lock(merge);
    for (std::size_t j = 0; j < d; ++j) {
      codes.offset[j] = std::min(codes.offset[j], low_b[j]);
      high[j] = std::max(high[j], high_b[j]);
    }
  });
  // The range is taken in double so that a difference too large for float still fits. A column
  // from -3e38 to 3e38 spans 6e38, beyond float's maximum, yet 6e38 / 255 ≈ 2.4e36 is a usable
  // step.
  double widest = 0.0;
  for (std::size_t j = 0; j < d; ++j) {
    widest = std::max(widest, static_cast<double>(high[j]) - codes.offset[j]);
  }
  // Example: if the widest column runs from 0 to 510, the step is 2 and that column maps onto
  // levels 0..255. A zero or non-finite range gives step 1.
  codes.step = widest > 0.0 && std::isfinite(widest) ? static_cast<float>(widest / kLevels) : 1.0f;
  // Zero-filled so the bytes past d stay 0, matching the query's zero padding.
  codes.bytes.assign(checked_mul(n, codes.stride, "coded rows"), 0);
  const float inv = 1.0f / codes.step;
  parallel_for_blocks(n, 4096, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const float* row = values.data() + i * d;
      std::uint8_t* out = codes.bytes.data() + i * codes.stride;
      for (std::size_t j = 0; j < d; ++j) {
        // nearbyint rounds in the current rounding mode, which by default is to nearest with ties
        // to even. Value 7 with offset 0 and step 2 gives 3.5 and then level 4. The clamp keeps
        // rounding at the top of the widest column inside the byte range.
        const float level = std::nearbyint((row[j] - codes.offset[j]) * inv);
        out[j] = static_cast<std::uint8_t>(std::clamp(level, 0.0f, kLevels));
      }
    }
  });
  return codes;
}

// out must hold codes.stride values, not just d.
void encode_query(const RowCodes& codes, const float* query, std::int16_t* out) {
  const float inv = 1.0f / codes.step;
  for (std::size_t j = 0; j < codes.d; ++j) {
    float level = std::nearbyint((query[j] - codes.offset[j]) * inv);
    // A query may lie outside the stored rows' range, so levels below 0 and above 255 are kept but
    // bounded. Against codes in 0..255, each difference then stays within -510..510, which fits
    // int16, and its square is at most 260100.
    if (!(level >= -kLevels)) level = -kLevels;  // NaN too
    level = std::min(level, 2.0f * kLevels);
    out[j] = static_cast<std::int16_t>(level);
  }
  // The padded entries are 0, as are the code rows' padding bytes, so they add 0 to any distance.
  for (std::size_t j = codes.d; j < codes.stride; ++j) out[j] = 0;
}

// Runs over the whole stride, padding included. Each term is at most 510 * 510 = 260100.
std::uint32_t code_distance_scalar(const std::int16_t* q, const std::uint8_t* c,
                                   std::size_t stride) {
  std::uint32_t s = 0;
  for (std::size_t j = 0; j < stride; ++j) {
    const std::int32_t x = q[j] - static_cast<std::int32_t>(c[j]);
    s += static_cast<std::uint32_t>(x * x);
  }
  return s;
}

__attribute__((target("avx2"))) std::uint32_t code_distance_avx2(const std::int16_t* q,
                                                                 const std::uint8_t* c,
                                                                 std::size_t stride) {
  // Two independent accumulators, each taking 16 of the 32 entries per iteration, so consecutive
  // additions do not wait on each other.
  __m256i acc0 = _mm256_setzero_si256();
  __m256i acc1 = _mm256_setzero_si256();
  for (std::size_t j = 0; j < stride; j += 32) {
    // Sixteen code bytes are widened to 16-bit lanes. madd_epi16 then squares each difference and
    // adds adjacent pairs into 32-bit lanes, each at most 2 * 260100, well inside int32.
    const __m256i c0 =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + j)));
    const __m256i c1 =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + j + 16)));
    const __m256i x0 =
        _mm256_sub_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + j)), c0);
    const __m256i x1 =
        _mm256_sub_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + j + 16)), c1);
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(x0, x0));
    acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(x1, x1));
  }
  const __m256i acc = _mm256_add_epi32(acc0, acc1);
  // Horizontal sum: fold the two 128-bit halves together, then add the lanes swapped by 64-bit
  // halves and then by adjacent pairs, leaving the total in lane 0.
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(s));
}

// GCC 12 reports the undefined pass-through operand inside its own AVX-512 extract and reduce
// intrinsics as used uninitialized; the lanes it names are never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
__attribute__((target("avx512f,avx512bw"))) std::uint32_t code_distance_avx512(
    const std::int16_t* q, const std::uint8_t* c, std::size_t stride) {
  __m512i acc0 = _mm512_setzero_si512();
  __m512i acc1 = _mm512_setzero_si512();
  std::size_t j = 0;
  // 64 entries per iteration. Every stride is 32 or a multiple of 64, so at most 32 entries remain
  // for the block below.
  for (; j + 64 <= stride; j += 64) {
    const __m512i c0 =
        _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + j)));
    const __m512i c1 =
        _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + j + 32)));
    const __m512i x0 = _mm512_sub_epi16(_mm512_loadu_si512(q + j), c0);
    const __m512i x1 = _mm512_sub_epi16(_mm512_loadu_si512(q + j + 32), c1);
    acc0 = _mm512_add_epi32(acc0, _mm512_madd_epi16(x0, x0));
    acc1 = _mm512_add_epi32(acc1, _mm512_madd_epi16(x1, x1));
  }
  if (j < stride) {  // a 32-byte row
    const __m512i c0 =
        _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + j)));
    const __m512i x0 = _mm512_sub_epi16(_mm512_loadu_si512(q + j), c0);
    acc0 = _mm512_add_epi32(acc0, _mm512_madd_epi16(x0, x0));
  }
  // Integer sums are exact modulo 2^32, so this reduction order gives the scalar path's result.
  return static_cast<std::uint32_t>(_mm512_reduce_add_epi32(_mm512_add_epi32(acc0, acc1)));
}

#pragma GCC diagnostic pop

CodeDistFn code_distance_kernel() {
  // A function-local static is initialized once, thread-safely, on the first call; later calls
  // return the same pointer.
  static const CodeDistFn chosen = use_avx512() ? &code_distance_avx512
                                   : use_avx2() ? &code_distance_avx2
                                                : &code_distance_scalar;
  return chosen;
}

void code_distance_x4_scalar(const std::int16_t* q, const std::uint8_t* const c[4],
                             std::size_t stride, std::uint32_t out[4]) {
  // Four single distances: the reference that the vector versions must equal.
  for (std::size_t r = 0; r < 4; ++r) out[r] = code_distance_scalar(q, c[r], stride);
}

__attribute__((target("avx2"))) void code_distance_x4_avx2(const std::int16_t* q,
                                                           const std::uint8_t* const c[4],
                                                           std::size_t stride,
                                                           std::uint32_t out[4]) {
  __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                    _mm256_setzero_si256()};
  // Sixteen entries per step: the query block is loaded once and subtracted from all four rows,
  // each row with its own accumulator.
  for (std::size_t j = 0; j < stride; j += 16) {
    const __m256i qj = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + j));
    for (std::size_t r = 0; r < 4; ++r) {
      const __m256i x = _mm256_sub_epi16(
          qj, _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c[r] + j))));
      acc[r] = _mm256_add_epi32(acc[r], _mm256_madd_epi16(x, x));
    }
  }
  // Within each 128-bit half, the two hadd levels leave lane r holding row r's partial sum. Adding
  // the halves completes out[0..3] in order, so one store writes all four.
  const __m256i h =
      _mm256_hadd_epi32(_mm256_hadd_epi32(acc[0], acc[1]), _mm256_hadd_epi32(acc[2], acc[3]));
  const __m128i s = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), s);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"  // as for code_distance_avx512
// AVX2 is in the target too because the final reduction uses the 256-bit hadd and extract
// instructions.
__attribute__((target("avx512f,avx512bw,avx2"))) void code_distance_x4_avx512(
    const std::int16_t* q, const std::uint8_t* const c[4], std::size_t stride,
    std::uint32_t out[4]) {
  __m512i acc[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                    _mm512_setzero_si512()};
  // 32 entries per step, relying on stride being a multiple of 32.
  for (std::size_t j = 0; j < stride; j += 32) {
    const __m512i qj = _mm512_loadu_si512(q + j);
    for (std::size_t r = 0; r < 4; ++r) {
      const __m512i x = _mm512_sub_epi16(
          qj, _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c[r] + j))));
      acc[r] = _mm512_add_epi32(acc[r], _mm512_madd_epi16(x, x));
    }
  }
  __m256i half[4];
  // Each row's 16 lanes fold to 8, so the AVX2-style hadd reduction can finish all four.
  for (std::size_t r = 0; r < 4; ++r) {
    half[r] =
        _mm256_add_epi32(_mm512_castsi512_si256(acc[r]), _mm512_extracti64x4_epi64(acc[r], 1));
  }
  const __m256i h =
      _mm256_hadd_epi32(_mm256_hadd_epi32(half[0], half[1]), _mm256_hadd_epi32(half[2], half[3]));
  const __m128i s = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), s);
}

#pragma GCC diagnostic pop

CodeDistX4Fn code_distance_x4_kernel() {
  // Chosen once per process, like code_distance_kernel.
  static const CodeDistX4Fn chosen = use_avx512() ? &code_distance_x4_avx512
                                     : use_avx2() ? &code_distance_x4_avx2
                                                  : &code_distance_x4_scalar;
  return chosen;
}

}  // namespace orlim
