// Half-precision rows: conversions that round as the hardware does, kernels that give the scalar
// bits on every SIMD path, and rows that keep their digits whatever the data's offset and scale.
#include "orlim/kernels/halves.hpp"

#include <gtest/gtest.h>
#include <immintrin.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "orlim/base/cpu_features.hpp"
#include "synthetic_data.hpp"

namespace {

// Reference narrowing by the F16C instruction in round-to-nearest-even mode; the target attribute
// compiles the instruction only into this function, so it is called only after the CPU check.
__attribute__((target("f16c"))) std::uint16_t hardware_to_half(float v) {
  return static_cast<std::uint16_t>(_cvtss_sh(v, _MM_FROUND_TO_NEAREST_INT));
}

// Reference widening by the same instruction set, used to compare every half pattern bit for bit.
__attribute__((target("f16c"))) float hardware_to_float(std::uint16_t h) { return _cvtsh_ss(h); }

TEST(HalfConversion, RoundsToNearestEven) {
  struct Case {
    const char* what;
    float value;
    std::uint16_t bits;
  };
  const Case cases[] = {
      {"one", 1.0f, 0x3c00},
      {"minus two", -2.0f, 0xc000},
      {"tie between 1 and its successor goes to the even 1", 1.0f + 0x1p-11f, 0x3c00},
      {"tie above an odd mantissa goes up", 1.0f + 3 * 0x1p-11f, 0x3c02},
      {"largest finite", 65504.0f, 0x7bff},
      {"just below the tie with infinity", 65519.99f, 0x7bff},
      {"tie with infinity rounds to it", 65520.0f, 0x7c00},
      {"far beyond the range", 1e30f, 0x7c00},
      {"infinity", std::numeric_limits<float>::infinity(), 0x7c00},
      {"negative infinity", -std::numeric_limits<float>::infinity(), 0xfc00},
      {"NaN stays NaN", std::numeric_limits<float>::quiet_NaN(), 0x7e00},
      {"smallest normal", 0x1p-14f, 0x0400},
      {"smallest subnormal", 0x1p-24f, 0x0001},
      {"half the smallest subnormal ties to zero", 0x1p-25f, 0x0000},
      {"three quarters of it rounds up", 0x1.8p-25f, 0x0001},
      {"negative zero", -0.0f, 0x8000},
  };
  // The cases cover ties in both directions, the overflow edge at 65520, subnormals and the
  // underflow tie at 2^-25, and the sign of zero and of infinity.
  for (const Case& c : cases) EXPECT_EQ(orlim::float_to_half(c.value), c.bits) << c.what;
  EXPECT_EQ(orlim::half_to_float(0x7c00), std::numeric_limits<float>::infinity());
  EXPECT_EQ(orlim::half_to_float(0xfc00), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(orlim::half_to_float(0x7e00)));
  EXPECT_EQ(orlim::half_to_float(0x0001), 0x1p-24f);
  // Widening is exact: exponent field 13 minus bias 15 gives 2^-2, and mantissa 0x155 over 1024
  // gives 1 + 0x554/4096.
  EXPECT_EQ(orlim::half_to_float(0x3555), 0x1.554p-2f);
  // Every finite half reads back as itself.
  for (std::uint32_t h = 0; h < 0x10000; ++h) {
    const auto bits = static_cast<std::uint16_t>(h);
    // Patterns with every exponent bit set are infinities and NaNs, which the table above covers.
    if ((bits & 0x7c00) == 0x7c00) continue;
    EXPECT_EQ(orlim::float_to_half(orlim::half_to_float(bits)), bits) << h;
  }
}

TEST(HalfConversion, MatchesTheF16cInstructions) {
  if (!orlim::cpu_features().f16c) GTEST_SKIP() << "no F16C on this CPU";
  for (std::uint32_t h = 0; h < 0x10000; ++h) {
    const auto bits = static_cast<std::uint16_t>(h);
    const float want = hardware_to_float(bits);
    const float got = orlim::half_to_float(bits);
    // Only NaN-ness is compared, so NaN payload bits may differ from the instruction's.
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << h;
    } else {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want)) << h;
    }
  }
  std::mt19937 gen(5);
  for (int i = 0; i < 2'000'000; ++i) {
    // Exponents around the half range matter most: draw them there half of the time.
    std::uint32_t x = gen();
    // Keeps sign and mantissa and sets the biased float exponent to 100 through 149, that is 2^-27
    // to 2^22, a span that covers half subnormals, the underflow to zero and the overflow past
    // 65504.
    if (i % 2 == 0) x = (x & 0x807fffffu) | ((100u + x % 50u) << 23);
    const float v = std::bit_cast<float>(x);
    // Random bits can form a NaN, whose narrowed bits are not compared.
    if (std::isnan(v)) continue;
    ASSERT_EQ(orlim::float_to_half(v), hardware_to_half(v)) << std::hexfloat << v;
  }
}

TEST(HalfDistance, KernelsGiveTheScalarBits) {
  std::mt19937 gen(3);
  // A spread of 3000 gives values of several thousand, large in squared sums yet well inside the
  // half range.
  std::normal_distribution<float> normal(0.0f, 3000.0f);
  for (std::size_t stride : {32, 64, 160, 1024}) {
    std::vector<float> q(stride);
    std::vector<std::uint16_t> h(stride);
    for (auto& v : q) v = normal(gen);
    for (auto& v : h) v = orlim::float_to_half(normal(gen));
    const float want = orlim::half_distance_scalar(q.data(), h.data(), stride);
    const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
    // Each SIMD path is checked only where the CPU supports it; the dispatched kernel is checked
    // on every machine.
    if (orlim::use_avx2() && orlim::cpu_features().f16c) {
      EXPECT_EQ(bits(orlim::half_distance_f16c(q.data(), h.data(), stride)), bits(want)) << stride;
    }
    if (orlim::use_avx512()) {
      EXPECT_EQ(bits(orlim::half_distance_avx512(q.data(), h.data(), stride)), bits(want))
          << stride;
    }
    EXPECT_EQ(bits(orlim::half_distance_kernel()(q.data(), h.data(), stride)), bits(want));
    // A double-precision sum over the widened halves bounds the scalar kernel's float rounding to
    // a relative 1e-5.
    double exact = 0.0;
    for (std::size_t j = 0; j < stride; ++j) {
      const double x = static_cast<double>(q[j]) - orlim::half_to_float(h[j]);
      exact += x * x;
    }
    EXPECT_NEAR(want, exact, exact * 1e-5) << stride;
  }
}

// Rows decode to within half a unit in the last place of the widest column, however far from
// the origin and at whatever magnitude the data sit; the padding holds zeros; and a prepared
// query's half distance is the scaled squared distance.
TEST(HalfRows, KeepTheirDigitsAtAnyOffsetAndScale) {
  struct Case {
    const char* what;
    float offset;
    float spread;
  };
  const Case cases[] = {
      {"around the origin", 0.0f, 1.0f},
      {"far from the origin", 1e6f, 1.0f},
      {"tiny values", 0.0f, 1e-9f},
      {"huge values", -1e15f, 1e12f},
  };
  const std::size_t n = 40, d = 37;
  for (const Case& c : cases) {
    std::vector<float> x = orlim_test::clustered(n, d, 3, 4.0f, 7);
    for (float& v : x) v = c.offset + v * c.spread;
    const orlim::HalfRows rows = orlim::encode_halves(x, n, d);
    // Thirty-seven columns are padded to a stride of 64 halves.
    ASSERT_EQ(rows.stride, 64u) << c.what;
    int exponent = 0;
    // A power-of-two scale makes the multiplication exact apart from overflow and underflow, so it
    // adds no rounding of its own.
    EXPECT_EQ(std::frexp(rows.scale, &exponent), 0.5f) << c.what;  // a power of two
    double widest = 0.0;
    for (std::size_t i = 0; i < n * d; ++i) {
      // The entries are row-major, so column i % d selects the centre each entry is measured from.
      widest = std::max(widest, std::abs(static_cast<double>(x[i]) - rows.centre[i % d]));
    }
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < d; ++j) {
        // Decoding inverts the encoding: divide the half by the scale, then add the column's
        // centre back.
        const double back = orlim::half_to_float(rows.row(i)[j]) / rows.scale + rows.centre[j];
        // Half a half-ulp of the widest value, and the float rounding of row - centre.
        EXPECT_NEAR(back, x[i * d + j], widest * 0x1p-11 + std::abs(x[i * d + j]) * 0x1p-23)
            << c.what;
      }
      // Padding holds zeros, so a kernel that runs over the whole stride sees zeros there.
      for (std::size_t j = d; j < rows.stride; ++j) EXPECT_EQ(rows.row(i)[j], 0) << c.what;
    }
    std::vector<float> q(rows.stride);
    // Row 0 is prepared as the query and measured against row 1; the centre cancels in the
    // difference, so the expected value is the squared distance times scale squared.
    orlim::prepare_half_query(rows, x.data(), q.data());
    double sq = 0.0;
    for (std::size_t j = 0; j < d; ++j) {
      const double diff = static_cast<double>(x[j]) - x[d + j];
      sq += diff * diff;
    }
    const double scaled = sq * rows.scale * rows.scale;
    EXPECT_NEAR(orlim::half_distance_kernel()(q.data(), rows.row(1), rows.stride), scaled,
                scaled * 0.01 + widest * widest * rows.scale * rows.scale * 1e-5)
        << c.what;
  }
}

}  // namespace
