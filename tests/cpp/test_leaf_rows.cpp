#include "orlim/partition/leaf_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "orlim/base/rng.hpp"
#include "orlim/data/dataset.hpp"

namespace orlim {
namespace {

std::vector<float> random_values(std::size_t count, std::uint64_t seed) {
  Rng rng(seed);
  std::vector<float> out(count);
  for (float& v : out) v = static_cast<float>(rng.next_u32() >> 8) * 0x1p-23f + 10.0f;
  return out;
}

// Each member but the last is visited once, in leaf order, with the dot products of its centred
// row against every later member's: on a leaf that takes one symmetric product and on one past
// kWholeLeafMembers that goes by blocks of rows (the second block starting inside the first's
// columns).
TEST(LeafUpperRows, EveryPairOnceWithItsProduct) {
  const std::size_t d = 3;
  for (const std::size_t t :
       {std::size_t{2}, std::size_t{3}, std::size_t{65}, kWholeLeafMembers + 1}) {
    SCOPED_TRACE("t=" + std::to_string(t));
    const auto values = random_values(t * d, t);
    const Dataset data(values, t, d, Metric::Euclidean);
    std::vector<PointId> ids(t);
    std::iota(ids.rbegin(), ids.rend(), PointId{0});  // leaf order differs from id order
    LeafScratch scratch;
    std::size_t next = 0;
    for_each_leaf_upper_row(data, ids, scratch, [&](std::size_t i, const float* dots) {
      ASSERT_EQ(i, next++);
      const float* rows = scratch.leaf.rows.data();
      for (std::size_t j = i + 1; j < t; ++j) {
        double want = 0.0;
        for (std::size_t c = 0; c < d; ++c) {
          want += static_cast<double>(rows[i * d + c]) * static_cast<double>(rows[j * d + c]);
        }
        const double scale = scratch.leaf.norms[i] + scratch.leaf.norms[j];
        ASSERT_NEAR(dots[j - i - 1], want, 1e-5 * scale + 1e-30) << "(" << i << ", " << j << ")";
      }
    });
    EXPECT_EQ(next, t - 1);
  }
}

}  // namespace
}  // namespace orlim
