#include "orlim/index/packed_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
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

// Packing keeps every row's ids (as a sorted list, repeats included), through read_row and
// unpack_rows, whatever the id width (at and around powers of two) and row lengths (empty rows,
// rows of one id, rows longer than n), and across the boundaries of the tasks that pack it; no row
// takes more than its ids would as plain ids of the bits n - 1 needs, plus a header.
TEST(PackedRows, RowsComeBackSorted) {
  struct Case {
    std::size_t n, max_degree;
  };
  const Case cases[] = {{1, 3},     {2, 3},       {3, 5},      {256, 40},          {257, 40},
                        {70000, 9}, {100000, 64}, {9000, 300}, {(1u << 20) + 1, 2}};
  auto pool = orlim::Pool::dedicated(2);
  ASSERT_TRUE(pool.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE("n = " + std::to_string(c.n));
    const orlim::Graph graph = random_rows(c.n, c.max_degree, static_cast<unsigned>(c.n));
    orlim::Graph sorted = graph;
    const std::size_t id_bits = c.n > 1 ? std::bit_width(c.n - 1) : 1;
    std::size_t bound_bits = 0;
    for (std::size_t v = 0; v < c.n; ++v) {
      std::sort(sorted.neighbors.begin() + static_cast<std::ptrdiff_t>(sorted.offsets[v]),
                sorted.neighbors.begin() + static_cast<std::ptrdiff_t>(sorted.offsets[v + 1]));
      bound_bits += 8 * ((9 + 5 + graph.neighbors_of(v).size() * id_bits + 7) / 8);
    }
    pool->run([&] {
      ASSERT_TRUE(orlim::packable(graph));
      const orlim::PackedRows packed = orlim::pack_rows(graph);
      EXPECT_EQ(packed.n(), c.n);
      EXPECT_EQ(packed.edges(), graph.neighbors.size());
      EXPECT_LE(packed.words.size() * 64, bound_bits + 128);
      const orlim::Graph back = orlim::unpack_rows(packed);
      EXPECT_EQ(back.offsets, graph.offsets);
      EXPECT_EQ(back.neighbors, sorted.neighbors);
      EXPECT_EQ(back.entry, graph.entry);
      std::vector<PointId> row(c.max_degree + 1);
      for (std::size_t v = 0; v < c.n; ++v) {
        ASSERT_EQ(packed.degree(v), sorted.neighbors_of(v).size());
        const std::size_t got = packed.read_row(v, row.data());
        const auto want = sorted.neighbors_of(v);
        ASSERT_EQ(got, want.size());
        for (std::size_t j = 0; j < got; ++j) ASSERT_EQ(row[j], want[j]) << v << " " << j;
      }
    });
  }
  // Rows of 20,000 ids (about 2.5 kB each) cannot share 16-bit offsets in groups of 64: they come
  // back through smaller groups.
  std::vector<std::vector<PointId>> long_lists(300);
  std::mt19937_64 rng(5);
  for (std::size_t v = 0; v < 200; ++v) {
    long_lists[v].resize(20000);
    for (PointId& id : long_lists[v]) id = static_cast<PointId>(rng() % 300);
    std::sort(long_lists[v].begin(), long_lists[v].end());
    long_lists[v].back() = static_cast<PointId>(rng() % 300);  // one row out of order
  }
  const orlim::Graph long_rows = orlim::Graph::from_adjacency(long_lists, 0);
  pool->run([&] {
    const orlim::PackedRows packed = orlim::pack_rows(long_rows);
    EXPECT_LT(packed.group_shift, 6u);
    const orlim::Graph back = orlim::unpack_rows(packed);
    for (std::size_t v = 0; v < long_lists.size(); ++v) {
      std::sort(long_lists[v].begin(), long_lists[v].end());
      const auto row = back.neighbors_of(v);
      ASSERT_TRUE(std::equal(row.begin(), row.end(), long_lists[v].begin(), long_lists[v].end()))
          << v;
    }
  });
  // Long rows over many points take well under the 17 bits of a plain id.
  const orlim::Graph dense = random_rows(100000, 64, 7);
  pool->run([&] {
    const orlim::PackedRows packed = orlim::pack_rows(dense);
    EXPECT_LT(static_cast<double>(packed.words.size() * 64),
              15.0 * static_cast<double>(dense.neighbors.size()));
  });
}

TEST(PackedRows, AnIdNotBelowNFails) {
  orlim::Graph graph = random_rows(50, 4, 1);
  graph.neighbors.back() = 50;
  EXPECT_THROW(orlim::pack_rows(graph), orlim::Failure);
}

}  // namespace
