#include "orlim/base/mapped_allocator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>
#include <vector>

namespace {

using Mapped = std::vector<std::uint32_t, orlim::MappedAllocator<std::uint32_t>>;

// A vector over the allocator keeps its contents as it grows from heap blocks to mapped ones,
// shrinks back and is copied; new elements are zero as in any vector.
TEST(MappedAllocator, VectorsGrowAcrossTheThresholdIntact) {
  Mapped v;
  const std::size_t big = 3 * orlim::kMappedBytes / sizeof(std::uint32_t) + 7;
  for (std::size_t size : {std::size_t{10}, big / 4, big, big + 1000, std::size_t{5}, big}) {
    const std::size_t old = v.size();
    v.resize(size);
    for (std::size_t i = old; i < size; ++i) {
      ASSERT_EQ(v[i], 0u);
      v[i] = static_cast<std::uint32_t>(i * 2654435761u);
    }
    for (std::size_t i = 0; i < size; i += 997)
      ASSERT_EQ(v[i], static_cast<std::uint32_t>(i * 2654435761u));
  }
  const Mapped copy = v;
  EXPECT_EQ(copy, v);
}

TEST(MappedAllocator, ImpossibleSizesThrow) {
  orlim::MappedAllocator<std::uint64_t> alloc;
  EXPECT_THROW(alloc.allocate(std::numeric_limits<std::size_t>::max() / 4), std::bad_alloc);
  // 2^61 bytes: no mapping (the sanitizer's heap would stop the process instead)
  if (orlim::kMapLargeBlocks) {
    EXPECT_THROW(alloc.allocate(std::size_t{1} << 58), std::bad_alloc);
  }
}

}  // namespace
