#include "orlim/base/reverse_rows.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <span>
#include <vector>

#include "orlim/base/failure.hpp"
#include "orlim/base/parallel.hpp"

namespace orlim {
namespace {

using Lists = std::vector<std::vector<PointId>>;

// The reverse of `rows` as lists, by one pass in row order.
Lists naive_reverse(const Lists& rows, std::size_t n) {
  Lists in(n);
  for (std::size_t u = 0; u < rows.size(); ++u) {
    for (const PointId w : rows[u]) in[w].push_back(static_cast<PointId>(u));
  }
  return in;
}

Lists reversed(const Lists& rows, std::size_t n, std::size_t max_slices, std::size_t min_rows) {
  std::vector<std::size_t> off;
  std::vector<PointId> ids;
  reverse_rows(
      rows.size(), n, [&](std::size_t u) { return std::span<const PointId>(rows[u]); }, off, ids,
      "bad id", max_slices, min_rows);
  EXPECT_EQ(off.size(), n + 1);
  Lists in(n);
  for (std::size_t w = 0; w < n; ++w) in[w].assign(ids.begin() + off[w], ids.begin() + off[w + 1]);
  return in;
}

// Every list in ascending row order, repeats kept, whatever the slicing and the workers: one
// slice, slices of a few rows, more slices allowed than rows, and an empty input.
TEST(ReverseRows, MatchesOnePassInRowOrder) {
  struct Case {
    std::size_t rows, n, max_slices, min_rows;
  };
  const Case cases[] = {
      {500, 40, 1, 1}, {500, 40, 8, 7}, {5, 3, 8, 1}, {0, 4, 8, 1}, {301, 1, 3, 2}};
  std::mt19937 gen(17);
  for (const Case& c : cases) {
    std::uniform_int_distribution<PointId> id(0, static_cast<PointId>(c.n - 1));
    std::uniform_int_distribution<std::size_t> degree(0, 9);
    Lists rows(c.rows);
    for (auto& row : rows) {
      row.resize(degree(gen));
      for (PointId& w : row) w = id(gen);
    }
    const Lists want = naive_reverse(rows, c.n);
    for (const std::size_t threads : {1, 2}) {
      std::optional<Pool> pool = Pool::dedicated(threads);
      ASSERT_TRUE(pool.has_value());
      Lists got;
      pool->run([&] { got = reversed(rows, c.n, c.max_slices, c.min_rows); });
      EXPECT_EQ(got, want) << c.rows << " rows, " << c.max_slices << " slices, " << threads
                           << " workers";
    }
  }
}

TEST(ReverseRows, RejectsAnIdOutOfRange) {
  const Lists rows = {{0, 1}, {2}, {1}};
  for (const std::size_t min_rows : {1, 100}) {
    EXPECT_THROW(reversed(rows, 2, 8, min_rows), Failure) << min_rows;
  }
}

}  // namespace
}  // namespace orlim
