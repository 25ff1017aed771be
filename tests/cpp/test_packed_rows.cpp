#include "orlim/index/packed_rows.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "orlim/base/failure.hpp"
#include "orlim/base/parallel.hpp"

namespace {

using orlim::PointId;

// Random rows over n points, ids anywhere below n (the largest, n - 1, always among them, so that
// the top bit of every id width is used), degrees 0 to max_degree.
orlim::Graph random_rows(std::size_t n, std::size_t max_degree, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::vector<PointId>> lists(n);
  for (auto& list : lists) {
    list.resize(rng() % (max_degree + 1));
    for (PointId& id : list) id = static_cast<PointId>(rng() % n);
  }
  if (!lists.empty()) lists.back().push_back(static_cast<PointId>(n - 1));
  return orlim::Graph::from_adjacency(std::move(lists), static_cast<PointId>(n / 2));
}

// Packing keeps every row exactly, through read_row and unpack_rows, whatever the id width (at
// and around powers of two, up to 32 bits) and across the boundaries of the tasks that pack it
// (more than 262,144 entries); the bytes are those of the ids' bits, not of 32-bit ids.
TEST(PackedRows, RowsComeBackExactly) {
  struct Case {
    std::size_t n, max_degree;
    unsigned bits;
  };
  const Case cases[] = {{1, 3, 1},    {2, 3, 1},      {3, 5, 2},        {256, 40, 8},
                        {257, 40, 9}, {70000, 9, 17}, {100000, 64, 17}, {(1u << 20) + 1, 2, 21}};
  auto pool = orlim::Pool::dedicated(2);
  ASSERT_TRUE(pool.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE("n = " + std::to_string(c.n));
    const orlim::Graph graph = random_rows(c.n, c.max_degree, static_cast<unsigned>(c.n));
    pool->run([&] {
      const orlim::PackedRows packed = orlim::pack_rows(graph);
      EXPECT_EQ(packed.bits, c.bits);
      EXPECT_EQ(packed.n(), c.n);
      EXPECT_EQ(packed.edges(), graph.neighbors.size());
      EXPECT_LE(packed.words.size() * 64, graph.neighbors.size() * c.bits + 128);
      const orlim::Graph back = orlim::unpack_rows(packed);
      EXPECT_EQ(back.offsets, graph.offsets);
      EXPECT_EQ(back.neighbors, graph.neighbors);
      EXPECT_EQ(back.entry, graph.entry);
      std::vector<PointId> row(c.max_degree + 1);
      for (std::size_t v = 0; v < c.n; ++v) {
        const std::size_t got = packed.read_row(v, row.data());
        const auto want = graph.neighbors_of(v);
        ASSERT_EQ(got, want.size());
        for (std::size_t j = 0; j < got; ++j) ASSERT_EQ(row[j], want[j]) << v << " " << j;
      }
    });
  }
}

TEST(PackedRows, AnIdNotBelowNFails) {
  orlim::Graph graph = random_rows(50, 4, 1);
  graph.neighbors.back() = 50;
  EXPECT_THROW(orlim::pack_rows(graph), orlim::Failure);
}

}  // namespace
