/*
 * Checks Hyperplanes and its helpers in four ways: the planes built from (m, d, seed) must match
 * stored reference bit patterns, m is capped at 16, sketch_all must give each plane's float32 dot
 * product with each row, and relative_code must set bit j from the sign of a projection
 * difference. Floats are compared through their bit patterns, so -0 and +0 count as different
 * values and rounding differences are caught.
 */
#include "orlim/graph_build/hyperplanes.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "data/hyperplanes_golden.hpp"
#include "orlim/base/failure.hpp"
#include "orlim/base/rng.hpp"
#include "orlim/data/dataset.hpp"

namespace orlim {
namespace {

// Reinterprets the float as its raw 32-bit pattern, which EXPECT_EQ compares exactly; a float
// comparison would treat -0.0f as equal to 0.0f.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

TEST(Hyperplanes, EntriesMatchReferenceBitForBit) {
  for (const auto& c : golden::kHyperplanes) {
    const Hyperplanes h(c.m, c.d, c.seed);
    ASSERT_EQ(h.m, c.m);
    ASSERT_EQ(h.d, c.d);
    ASSERT_EQ(h.planes.size(), c.entries.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      std::uint32_t want = c.entries[i];
#if !(defined(__GLIBC__) && defined(__x86_64__))
      // Another libm may round logf/cosf correctly where glibc does not.
      for (const auto& alt : c.alternatives) {
        // An alternative is taken only for its own index, and only when the computed entry equals
        // it exactly; any other value is still checked against the reference entry.
        if (alt.index == i && bits(h.planes[i]) == alt.entry) want = alt.entry;
      }
#endif
      EXPECT_EQ(bits(h.planes[i]), want) << "m=" << c.m << " d=" << c.d << " entry " << i;
    }
  }
}

TEST(Hyperplanes, PlaneCountLimit) {
  try {
    // The constructor must throw Failure for m = 17; if it returns, ADD_FAILURE records the miss
    // and the catch block is skipped.
    Hyperplanes(17, 4, 0);
    ADD_FAILURE() << "m = 17 accepted";
  } catch (const Failure& e) {
    EXPECT_STREQ(e.what(), "m must be <= 16 (code packs into u16)");
  }
  // Planes are stored flat, one row of d per plane: 16 planes of dimension 4 give 64 floats, and m
  // = 0 gives none.
  EXPECT_EQ(Hyperplanes(16, 4, 0).planes.size(), 64u);
  EXPECT_TRUE(Hyperplanes(0, 4, 0).planes.empty());
}

std::vector<float> random_values(std::size_t count, std::uint64_t seed) {
  Rng rng(seed);
  std::vector<float> out(count);
  // The top 24 bits scaled by 2^-23 lie in [0, 2), exact in float; subtracting 1 gives [-1, 1),
  // e.g. 0xFFFFFF gives 1 - 2^-23.
  for (float& v : out) v = static_cast<float>(rng.next_u32() >> 8) * 0x1p-23f - 1.0f;
  return out;
}

TEST(Hyperplanes, ProjectionsAreInOrderDotProducts) {
  // The vectorised pass must give exactly the sequential float32 sums, for any m, for d that is
  // not a multiple of the vector width, and over several parallel blocks (n = 3000).
  struct Shape {
    std::size_t n, d, m;
  };
  // The shapes cover d = 1, m = 1, m = 0 (no projections), d = 0 (every sum stays 0) and n = 3000.
  for (const Shape s : {Shape{9, 37, 12}, Shape{5, 1, 16}, Shape{4, 128, 1}, Shape{3, 6, 0},
                        Shape{2, 0, 5}, Shape{3000, 7, 16}}) {
    // The seed varies with the shape, e.g. d = 37, m = 12 gives 37 * 31 + 12 = 1159.
    const auto values = random_values(s.n * s.d, s.d * 31 + s.m);
    for (const Metric metric : {Metric::Euclidean, Metric::Cosine}) {
      const Dataset data(values, s.n, s.d, metric);
      const Hyperplanes h(s.m, s.d, 42);
      const Projections proj = sketch_all(h, data);
      ASSERT_EQ(proj.m, s.m);
      ASSERT_EQ(proj.values.size(), s.n * s.m);
      for (std::size_t p = 0; p < s.n; ++p) {
        for (std::size_t j = 0; j < s.m; ++j) {
          float want = 0.0f;
          // Reference sum in index order, with float rounding after each step, reading plane j at
          // offset j * d.
          for (std::size_t i = 0; i < s.d; ++i) want += h.planes[j * s.d + i] * data.row(p)[i];
          EXPECT_EQ(bits(proj.row(p)[j]), bits(want))
              << "n=" << s.n << " d=" << s.d << " m=" << s.m << " p=" << p << " j=" << j;
        }
      }
    }
  }
}

TEST(Hyperplanes, SketchRejectsDimensionMismatch) {
  const std::vector<float> values(12, 1.0f);
  const Dataset data(values, 3, 4, Metric::Euclidean);
  // The planes have d = 5 but the rows have 4 values, so the call must throw.
  EXPECT_THROW(sketch_all(Hyperplanes(4, 5, 0), data), Failure);
}

TEST(Hyperplanes, RelativeCodeBits) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> q, p;
    std::uint16_t code;
  };
  const std::vector<Case> cases = {
      {"no planes", {}, {}, 0},
      {"bit j set when q is on the positive side", {1, -1, 2}, {0, 0, 0}, 0b101},
      {"equal projections count as non-negative", {0.5f, -0.0f}, {0.5f, 0.0f}, 0b11},
      {"the difference decides, not the signs", {-1, 3}, {-2, 4}, 0b01},
      {"NaN gives 0", {kNaN, 1, kNaN}, {0, 0, 1}, 0b010},
      {"all 16 bits", std::vector<float>(16, 1.0f), std::vector<float>(16, 0.0f), 0xFFFF},
      {"bit 15 alone",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       std::vector<float>(16, 0.5f),
       0x8000},
  };
  for (const auto& c : cases) {
    // m is taken from q's length.
    EXPECT_EQ(relative_code(c.q.data(), c.p.data(), c.q.size()), c.code) << c.name;
  }
}

TEST(Hyperplanes, CodesSplitNeighboursByDirection) {
  // Points on opposite sides of p get complementary codes under m = 16 planes (no projection
  // difference is exactly 0 for these values), and every code leaves no bit above m set.
  const std::vector<float> values = {0.0f,  0.0f,  0.0f,   // p
                                     1.0f,  2.0f,  -0.5f,  // p + v
                                     -1.0f, -2.0f, 0.5f};  // p - v
  const Dataset data(values, 3, 3, Metric::Euclidean);
  const Projections proj = sketch_all(Hyperplanes(16, 3, 9), data);
  // p's projections are all 0, and p + v and p - v project to exact negatives of each other, so
  // each nonzero difference sets a bit in exactly one of the two codes.
  const std::uint16_t forward = relative_code(proj, 1, 0);
  const std::uint16_t backward = relative_code(proj, 2, 0);
  EXPECT_EQ(forward ^ backward, 0xFFFF);
  // Every difference is 0, and 0 counts as non-negative, so all 16 bits are set.
  EXPECT_EQ(relative_code(proj, 0, 0), 0xFFFF) << "a point seen from itself is all ones";

  const Projections few = sketch_all(Hyperplanes(5, 3, 9), data);
  // With 5 planes only bits 0 to 4 may be set, so masking them out (~0x1F) must leave 0.
  EXPECT_EQ(relative_code(few, 1, 0) & ~0x1Fu, 0u);
}

}  // namespace
}  // namespace orlim
