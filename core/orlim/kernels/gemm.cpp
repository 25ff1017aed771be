#include "orlim/kernels/gemm.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "orlim/base/cpu_features.hpp"
#include "orlim/base/failure.hpp"
#include "orlim/kernels/blas.hpp"

namespace orlim {

namespace {

// G = A[r0, r1) * A^T: the leaf's rows [r0, r1) against all t rows, row-major with row stride t.
void gram_rows(const float* a, std::size_t t, std::size_t d, std::size_t r0, std::size_t r1,
               float* g) {
  if (t > static_cast<std::size_t>(INT_MAX) || d > static_cast<std::size_t>(INT_MAX)) {
    fail("leaf too large for the BLAS integer type");
  }
  const int ti = static_cast<int>(t);
  const int di = static_cast<int>(d);
  sgemm_nt(static_cast<int>(r1 - r0), ti, di, a + r0 * d, di, a, di, g, ti);
}

// Turns one row of the product into distances: (norm_i + norms[j]) - (g[j] + g[j]), clamped at 0.
// Rounding can make the expansion slightly negative for near-duplicates, hence the clamp; NaN
// (from non-finite input) falls to 0 as well, so later comparisons stay ordered. The vector loop
// does the same float32 operations in the same order as the scalar tail, so results are
// identical; -O2 would not vectorize this loop on its own.
void expand_row(float* g, const float* norms, float norm_i, std::size_t t) {
  std::size_t j = 0;
#if defined(__SSE2__)
  const __m128 ni = _mm_set1_ps(norm_i);
  const __m128 zero = _mm_setzero_ps();
  for (; j + 4 <= t; j += 4) {
    const __m128 dot = _mm_loadu_ps(g + j);
    const __m128 s = _mm_sub_ps(_mm_add_ps(ni, _mm_loadu_ps(norms + j)), _mm_add_ps(dot, dot));
    _mm_storeu_ps(g + j, _mm_max_ps(s, zero));  // maxps yields its second operand for NaN
  }
#endif
  for (; j < t; ++j) {
    const float s = (norm_i + norms[j]) - (g[j] + g[j]);
    g[j] = s > 0.0f ? s : 0.0f;
  }
}

// Entry (a, b) of the leaf's distance matrix from its dot product g, as expand_row makes it;
// the sum of the norms is commutative, so (b, a) comes out with the same bits.
inline float expanded(float norm_a, float norm_b, float g) {
  const float s = (norm_a + norm_b) - (g + g);
  return s > 0.0f ? s : 0.0f;
}

// Copies the strict upper triangle of the t x t row-major `m` to its lower triangle. Tile by
// tile, so that the lower triangle's writes stay in cache, and 4 x 4 blocks at a time by register
// transposes. With kExpand, each upper entry is first turned from a dot product into a distance
// (expand_row's operations, so the rows expand_row would give) and the diagonal set to 0: one
// pass instead of two. Without it entries are moved, never computed, so the result does not
// depend on the path.
template <bool kExpand>
void mirror_upper(float* m, const float* norms, std::size_t t) {
  constexpr std::size_t kTile = 64;
  const auto entry = [&](std::size_t a, std::size_t b) {
    if constexpr (kExpand) m[a * t + b] = expanded(norms[a], norms[b], m[a * t + b]);
    m[b * t + a] = m[a * t + b];
  };
  for (std::size_t i0 = 0; i0 < t; i0 += kTile) {
    const std::size_t i1 = std::min(t, i0 + kTile);
    for (std::size_t j0 = i0; j0 < t; j0 += kTile) {
      const std::size_t j1 = std::min(t, j0 + kTile);
      for (std::size_t i = i0; i < i1; i += 4) {
        std::size_t j = std::max(j0, i);
#if defined(__SSE2__)
        // Whole blocks strictly above the diagonal.
        if (i + 4 <= i1) {
          j = std::max(j0, i + 4);
          const __m128 zero = _mm_setzero_ps();
          __m128 n0 = zero, n1 = zero, n2 = zero, n3 = zero;
          if constexpr (kExpand) {
            n0 = _mm_set1_ps(norms[i]);
            n1 = _mm_set1_ps(norms[i + 1]);
            n2 = _mm_set1_ps(norms[i + 2]);
            n3 = _mm_set1_ps(norms[i + 3]);
          }
          for (; j + 4 <= j1; j += 4) {
            __m128 nj = zero;
            if constexpr (kExpand) nj = _mm_loadu_ps(norms + j);
            // The operations of expand_row's vector loop; maxps yields its second operand for
            // NaN, as the scalar clamp does.
            const auto take = [&](__m128 ni, float* at) {
              const __m128 g = _mm_loadu_ps(at);
              if constexpr (!kExpand) {
                return g;
              } else {
                const __m128 s = _mm_max_ps(_mm_sub_ps(_mm_add_ps(ni, nj), _mm_add_ps(g, g)), zero);
                _mm_storeu_ps(at, s);
                return s;
              }
            };
            __m128 r0 = take(n0, m + i * t + j);
            __m128 r1 = take(n1, m + (i + 1) * t + j);
            __m128 r2 = take(n2, m + (i + 2) * t + j);
            __m128 r3 = take(n3, m + (i + 3) * t + j);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            _mm_storeu_ps(m + j * t + i, r0);
            _mm_storeu_ps(m + (j + 1) * t + i, r1);
            _mm_storeu_ps(m + (j + 2) * t + i, r2);
            _mm_storeu_ps(m + (j + 3) * t + i, r3);
          }
          // The diagonal block and the tile's ragged end, entry by entry.
          for (std::size_t a = i; a < i + 4; ++a) {
            for (std::size_t b = std::max(j0, a + 1); b < std::min(j1, std::max(j0, i + 4)); ++b) {
              entry(a, b);
            }
            for (std::size_t b = std::max(j, a + 1); b < j1; ++b) entry(a, b);
          }
          continue;
        }
#endif
        for (std::size_t a = i; a < std::min(i + 4, i1); ++a) {
          for (std::size_t b = std::max(j0, a + 1); b < j1; ++b) entry(a, b);
        }
      }
    }
  }
  if constexpr (kExpand) {
    for (std::size_t i = 0; i < t; ++i) m[i * t + i] = 0.0f;
  }
}

#if defined(__x86_64__)
// mirror_upper<true> in 8 x 8 blocks, for CPUs with AVX2: the same entries from the same
// operations (the lane width does not change a sum's bits), at half the shuffles per entry of
// the 4 x 4 transposes and without their register spills. Rows of the last block when t is not a
// multiple of 8, the diagonal blocks and the tiles' ragged ends go entry by entry.
__attribute__((target("avx2"))) void mirror_expand_avx2(float* m, const float* norms,
                                                        std::size_t t) {
  constexpr std::size_t kTile = 64;
  const auto entry = [&](std::size_t a, std::size_t b) {
    m[a * t + b] = expanded(norms[a], norms[b], m[a * t + b]);
    m[b * t + a] = m[a * t + b];
  };
  const __m256 zero = _mm256_setzero_ps();
  for (std::size_t i0 = 0; i0 < t; i0 += kTile) {
    const std::size_t i1 = std::min(t, i0 + kTile);
    for (std::size_t j0 = i0; j0 < t; j0 += kTile) {
      const std::size_t j1 = std::min(t, j0 + kTile);
      for (std::size_t i = i0; i < i1; i += 8) {
        if (i + 8 > i1) {
          for (std::size_t a = i; a < i1; ++a) {
            for (std::size_t b = std::max(j0, a + 1); b < j1; ++b) entry(a, b);
          }
          continue;
        }
        // Whole blocks strictly above the diagonal.
        std::size_t j = std::max(j0, i + 8);
        for (; j + 8 <= j1; j += 8) {
          const __m256 nj = _mm256_loadu_ps(norms + j);
          __m256 r[8];
          for (std::size_t q = 0; q < 8; ++q) {
            float* at = m + (i + q) * t + j;
            const __m256 g = _mm256_loadu_ps(at);
            // expand_row's operations; maxps yields its second operand for NaN.
            r[q] =
                _mm256_max_ps(_mm256_sub_ps(_mm256_add_ps(_mm256_broadcast_ss(norms + i + q), nj),
                                            _mm256_add_ps(g, g)),
                              zero);
            _mm256_storeu_ps(at, r[q]);
          }
          const __m256 a0 = _mm256_unpacklo_ps(r[0], r[1]);
          const __m256 a1 = _mm256_unpackhi_ps(r[0], r[1]);
          const __m256 a2 = _mm256_unpacklo_ps(r[2], r[3]);
          const __m256 a3 = _mm256_unpackhi_ps(r[2], r[3]);
          const __m256 a4 = _mm256_unpacklo_ps(r[4], r[5]);
          const __m256 a5 = _mm256_unpackhi_ps(r[4], r[5]);
          const __m256 a6 = _mm256_unpacklo_ps(r[6], r[7]);
          const __m256 a7 = _mm256_unpackhi_ps(r[6], r[7]);
          const __m256 b0 = _mm256_shuffle_ps(a0, a2, 0x44);
          const __m256 b1 = _mm256_shuffle_ps(a0, a2, 0xEE);
          const __m256 b2 = _mm256_shuffle_ps(a1, a3, 0x44);
          const __m256 b3 = _mm256_shuffle_ps(a1, a3, 0xEE);
          const __m256 b4 = _mm256_shuffle_ps(a4, a6, 0x44);
          const __m256 b5 = _mm256_shuffle_ps(a4, a6, 0xEE);
          const __m256 b6 = _mm256_shuffle_ps(a5, a7, 0x44);
          const __m256 b7 = _mm256_shuffle_ps(a5, a7, 0xEE);
          _mm256_storeu_ps(m + j * t + i, _mm256_permute2f128_ps(b0, b4, 0x20));
          _mm256_storeu_ps(m + (j + 1) * t + i, _mm256_permute2f128_ps(b1, b5, 0x20));
          _mm256_storeu_ps(m + (j + 2) * t + i, _mm256_permute2f128_ps(b2, b6, 0x20));
          _mm256_storeu_ps(m + (j + 3) * t + i, _mm256_permute2f128_ps(b3, b7, 0x20));
          _mm256_storeu_ps(m + (j + 4) * t + i, _mm256_permute2f128_ps(b0, b4, 0x31));
          _mm256_storeu_ps(m + (j + 5) * t + i, _mm256_permute2f128_ps(b1, b5, 0x31));
          _mm256_storeu_ps(m + (j + 6) * t + i, _mm256_permute2f128_ps(b2, b6, 0x31));
          _mm256_storeu_ps(m + (j + 7) * t + i, _mm256_permute2f128_ps(b3, b7, 0x31));
        }
        // The diagonal block and the tile's ragged end, entry by entry.
        for (std::size_t a = i; a < i + 8; ++a) {
          for (std::size_t b = std::max(j0, a + 1); b < std::min(j1, std::max(j0, i + 8)); ++b) {
            entry(a, b);
          }
          for (std::size_t b = std::max(j, a + 1); b < j1; ++b) entry(a, b);
        }
      }
    }
  }
  for (std::size_t i = 0; i < t; ++i) m[i * t + i] = 0.0f;
}
#endif

}  // namespace

void gram_upper(const float* rows, std::size_t count, std::size_t d, float* out) {
  if (count > static_cast<std::size_t>(INT_MAX) || d > static_cast<std::size_t>(INT_MAX)) {
    fail("gram: too many rows for the BLAS integer type");
  }
  if (count == 0) return;
  const int n = static_cast<int>(count);
  const int k = static_cast<int>(d);
  ssyrk_upper(n, k, rows, k, out, n);
}

void leaf_products_symmetric(const LeafRows& leaf, float* out) {
  const std::size_t t = leaf.t;
  if (t == 0) return;
  gram_upper(leaf.rows.data(), t, leaf.d, out);
  mirror_upper<false>(out, nullptr, t);
}

void leaf_distances_symmetric(const LeafRows& leaf, float* out) {
  const std::size_t t = leaf.t;
  if (t == 0) return;
  gram_upper(leaf.rows.data(), t, leaf.d, out);
#if defined(__x86_64__)
  static const bool wide = use_avx2();
  if (wide) {
    mirror_expand_avx2(out, leaf.norms.data(), t);
    return;
  }
#endif
  mirror_upper<true>(out, leaf.norms.data(), t);
}

void gram_upper_strip(const float* rows, std::size_t count, std::size_t first, std::size_t last,
                      std::size_t d, float* out) {
  if (count > static_cast<std::size_t>(INT_MAX) || d > static_cast<std::size_t>(INT_MAX)) {
    fail("gram strip: too many rows for the BLAS integer type");
  }
  if (first > last || last > count) fail("gram strip: rows past the matrix");
  if (first == last) return;
  const int m = static_cast<int>(last - first);
  const int ldc = static_cast<int>(count - first);
  const int k = static_cast<int>(d);
  const float* strip = rows + first * d;
  ssyrk_upper(m, k, strip, k, out, ldc);
  if (last < count) {
    sgemm_nt(m, static_cast<int>(count - last), k, strip, k, rows + last * d, k, out + m, ldc);
  }
}

void cross_products(const float* a, std::size_t rows_a, const float* b, std::size_t rows_b,
                    std::size_t d, float* out) {
  if (rows_a > static_cast<std::size_t>(INT_MAX) || rows_b > static_cast<std::size_t>(INT_MAX) ||
      d > static_cast<std::size_t>(INT_MAX)) {
    fail("cross products: too many rows for the BLAS integer type");
  }
  if (rows_a == 0 || rows_b == 0) return;
  const int nb = static_cast<int>(rows_b);
  const int k = static_cast<int>(d);
  sgemm_nt(static_cast<int>(rows_a), nb, k, a, k, b, k, out, nb);
}

float product_margin(std::size_t d) {
  return static_cast<float>((8.0 * static_cast<double>(d) + 128.0) * 0x1p-24);
}

float move_row(const float* from, const float* origin, std::size_t d, float* to) {
  std::size_t c = 0;
  float sum = 0.0f;
#if defined(__SSE2__)
  // Eight interleaved partial sums: any order suits the products' bound (product_margin), and
  // this one runs at the vector unit's speed rather than at one dependent addition per value.
  __m128 s0 = _mm_setzero_ps();
  __m128 s1 = _mm_setzero_ps();
  for (; c + 8 <= d; c += 8) {
    const __m128 a = _mm_sub_ps(_mm_loadu_ps(from + c), _mm_loadu_ps(origin + c));
    const __m128 b = _mm_sub_ps(_mm_loadu_ps(from + c + 4), _mm_loadu_ps(origin + c + 4));
    _mm_storeu_ps(to + c, a);
    _mm_storeu_ps(to + c + 4, b);
    s0 = _mm_add_ps(s0, _mm_mul_ps(a, a));
    s1 = _mm_add_ps(s1, _mm_mul_ps(b, b));
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, _mm_add_ps(s0, s1));
  sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
#endif
  for (; c < d; ++c) {
    to[c] = from[c] - origin[c];
    sum += to[c] * to[c];
  }
  return sum;
}

void centre_rows(float* rows, std::size_t count, std::size_t d, double* sums, float* mean,
                 float* norms) {
  std::fill_n(sums, d, 0.0);
  for (std::size_t i = 0; i < count; ++i) {
    const float* row = rows + i * d;
    for (std::size_t c = 0; c < d; ++c) sums[c] += static_cast<double>(row[c]);
  }
  const double scale = count > 0 ? 1.0 / static_cast<double>(count) : 0.0;
  for (std::size_t c = 0; c < d; ++c) {
    const auto m = static_cast<float>(sums[c] * scale);
    mean[c] = std::isfinite(m) ? m : 0.0f;
  }
  for (std::size_t i = 0; i < count; ++i) norms[i] = move_row(rows + i * d, mean, d, rows + i * d);
}

void gather_leaf(const Dataset& data, std::span<const PointId> ids, LeafRows& out) {
  const std::size_t t = ids.size();
  const std::size_t d = data.d;
  checked_mul(checked_mul(t, t, "leaf t * t"), sizeof(float), "leaf distance bytes");
  checked_mul(checked_mul(t, d, "leaf t * d"), sizeof(float), "leaf row bytes");
  out.t = t;
  out.d = d;
  out.rows.resize(t * d);
  out.norms.resize(t);
  out.sums.resize(d);
  out.mean.resize(d);
  // Every id is checked against the norms too: a data set with d = 0 has none, and nothing below
  // may read past them.
  for (std::size_t i = 0; i < t; ++i) {
    const PointId id = ids[i];
    if (id >= data.n || id >= data.norms.size()) fail("leaf id out of range");
    std::copy_n(data.row(id), d, out.rows.data() + i * d);
  }
  centre_rows(out.rows.data(), t, d, out.sums.data(), out.mean.data(), out.norms.data());
}

void leaf_products_rows(const LeafRows& leaf, std::size_t r0, std::size_t r1, float* out) {
  if (r0 >= r1) return;
  if (r1 > leaf.t) fail("leaf row range past the leaf");
  gram_rows(leaf.rows.data(), leaf.t, leaf.d, r0, r1, out);
}

void finish_leaf_row(const LeafRows& leaf, std::size_t i, float* row) {
  expand_row(row, leaf.norms.data(), leaf.norms[i], leaf.t);
  row[i] = 0.0f;  // exact, whatever the norms and the product gave
}

LeafDists leaf_sq_dists(const Dataset& data, std::span<const PointId> ids) {
  LeafDists out;
  out.t = ids.size();
  if (out.t == 0) return out;
  LeafRows leaf;
  gather_leaf(data, ids, leaf);
  out.values = std::make_unique_for_overwrite<float[]>(out.t * out.t);
  leaf_products_rows(leaf, 0, out.t, out.values.get());
  for (std::size_t i = 0; i < out.t; ++i) finish_leaf_row(leaf, i, out.values.get() + i * out.t);
  return out;
}

}  // namespace orlim
