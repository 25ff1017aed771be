// The reverse of a list of rows of ids: for every id, the rows that list it, in ascending row
// order, as compressed rows. The graph build and the query plan both need the in-edges of every
// node, and a serial counting pass over every edge was one of the few phases a second worker
// could not shorten.
//
// Counted on the pool: the rows are cut into a few slices (their number depends on the rows
// alone), each slice counts its entries per id, and each slice writes its entries after those of
// the slices before it, so the lists come out the same whatever the number of workers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "orlim/base/failure.hpp"
#include "orlim/base/parallel.hpp"
#include "orlim/base/types.hpp"

namespace orlim {

// A slice's counts take 4 bytes per id: at most kReverseSlices slices keep them within 32 bytes
// per id, and slices of at least kReverseMinRows rows keep small inputs in one.
inline constexpr std::size_t kReverseSlices = 8;
inline constexpr std::size_t kReverseMinRows = 16384;

// Fills `off` (n + 1 offsets) and `ids` (off[n] row numbers) so that ids[off[w], off[w + 1]) are
// the rows u < count whose list row_of(u) (a span of PointId) holds w, ascending in u, once per
// time the row lists it. An id not below n is a Failure with the message `bad_id`. row_of is
// called twice per row, from the pool's workers.
template <class Offsets, class Ids, class RowOf>
void reverse_rows(std::size_t count, std::size_t n, const RowOf& row_of, Offsets& off, Ids& ids,
                  const char* bad_id, std::size_t max_slices = kReverseSlices,
                  std::size_t min_rows = kReverseMinRows) {
  const std::size_t slices = std::clamp<std::size_t>(count / std::max<std::size_t>(min_rows, 1), 1,
                                                     std::max<std::size_t>(max_slices, 1));
  const std::size_t per = (count + slices - 1) / slices;
  // counts[s * n + w]: first how often slice s lists w, then where its first such entry goes
  // within w's list.
  std::vector<std::uint32_t> counts(checked_mul(slices, n, "reverse row counts"), 0);
  parallel_for_blocks(slices, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t s = lo; s < hi; ++s) {
      std::uint32_t* mine = counts.data() + s * n;
      for (std::size_t u = s * per; u < std::min(count, (s + 1) * per); ++u) {
        for (const PointId w : row_of(u)) {
          if (w >= n) fail(bad_id);
          ++mine[w];
        }
      }
    }
  });
  off.assign(n + 1, 0);
  for (std::size_t w = 0; w < n; ++w) {
    std::uint32_t before = 0;
    for (std::size_t s = 0; s < slices; ++s) {
      const std::uint32_t c = counts[s * n + w];
      counts[s * n + w] = before;
      before += c;
    }
    off[w + 1] = off[w] + before;
  }
  ids.resize(off[n]);
  parallel_for_blocks(slices, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t s = lo; s < hi; ++s) {
      std::uint32_t* next = counts.data() + s * n;
      for (std::size_t u = s * per; u < std::min(count, (s + 1) * per); ++u) {
        for (const PointId w : row_of(u)) ids[off[w] + next[w]++] = static_cast<PointId>(u);
      }
    }
  });
}

}  // namespace orlim
