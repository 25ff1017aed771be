/*
 * Detects the CPU's SIMD features once per process and picks a dispatch level from them, which the
 * ORLIM_SIMD environment variable can lower but never raise.
 */
#include "orlim/base/cpu_features.hpp"

#include <cstdlib>
#include <cstring>

namespace orlim {

namespace {

CpuFeatures detect() {
  __builtin_cpu_init();
  CpuFeatures f;
  f.avx2 = __builtin_cpu_supports("avx2");
  f.fma = __builtin_cpu_supports("fma");
  f.popcnt = __builtin_cpu_supports("popcnt");
  f.f16c = __builtin_cpu_supports("f16c");
  f.avx512f = __builtin_cpu_supports("avx512f");
  f.avx512bw = __builtin_cpu_supports("avx512bw");
  f.avx512dq = __builtin_cpu_supports("avx512dq");
  f.avx512vl = __builtin_cpu_supports("avx512vl");
  f.avx512vnni = __builtin_cpu_supports("avx512vnni");
  f.level = simd_level_for(f, std::getenv("ORLIM_SIMD"));
  return f;
}

}  // namespace

SimdLevel simd_level_for(const CpuFeatures& detected, const char* cap) {
  SimdLevel level = SimdLevel::Sse2;
  // AVX2 also needs FMA and POPCNT, and AVX-512 needs F, BW, DQ and VL; f16c and avx512vnni are
  // recorded but do not affect the level.
  if (detected.avx2 && detected.fma && detected.popcnt) {
    level = SimdLevel::Avx2;
    if (detected.avx512f && detected.avx512bw && detected.avx512dq && detected.avx512vl) {
      level = SimdLevel::Avx512;
    }
  }
  SimdLevel limit = level;
  // An unknown cap string is ignored. The lower of the two levels wins, so on an AVX2-only machine
  // "avx512" still gives Avx2.
  if (cap != nullptr) {
    if (std::strcmp(cap, "sse2") == 0) limit = SimdLevel::Sse2;
    if (std::strcmp(cap, "avx2") == 0) limit = SimdLevel::Avx2;
    if (std::strcmp(cap, "avx512") == 0) limit = SimdLevel::Avx512;
  }
  return static_cast<int>(limit) < static_cast<int>(level) ? limit : level;
}

const CpuFeatures& cpu_features() {
  // Detection runs once, so ORLIM_SIMD is read only on the first call.
  static const CpuFeatures features = detect();
  return features;
}

}  // namespace orlim
