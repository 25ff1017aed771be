// What the CPU can run, read once per process: every kernel with several instruction-set
// variants chooses among them from here and nowhere else.
//
// ORLIM_SIMD caps the level for the whole process ("sse2", "avx2" or "avx512"; anything else is
// ignored), so that the lower paths can be exercised and compared on a machine that has more.
#pragma once

namespace orlim {

enum class SimdLevel : int {
  Sse2 = 0,    // every x86-64
  Avx2 = 1,    // AVX2 + FMA + POPCNT
  Avx512 = 2,  // AVX-512 F, BW, DQ and VL
};

struct CpuFeatures {
  bool avx2 = false;
  bool fma = false;
  bool popcnt = false;
  bool f16c = false;  // half-precision conversions (every AVX-512 CPU has them)
  bool avx512f = false;
  bool avx512bw = false;
  bool avx512dq = false;
  bool avx512vl = false;
  bool avx512vnni = false;
  SimdLevel level = SimdLevel::Sse2;  // the best level the CPU has, after the ORLIM_SIMD cap
};

// Detected on the first call; the same object afterwards.
const CpuFeatures& cpu_features();

// The level to use given the detected features and the value of ORLIM_SIMD (nullptr: unset).
SimdLevel simd_level_for(const CpuFeatures& detected, const char* cap);

inline bool use_avx2() { return cpu_features().level >= SimdLevel::Avx2; }
inline bool use_avx512() { return cpu_features().level >= SimdLevel::Avx512; }

}  // namespace orlim
