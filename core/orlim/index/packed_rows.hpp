// Graph rows in fewer bits than plain ids of n points take, for an index that keeps its rows in
// memory for queries.
//
// Edge ids are most of an index's bytes beside its values: at 64 edges a point they are 256 bytes
// as 32-bit ids, 160 bytes at the 20 bits a million points need. A row's ids are kept sorted and
// split: the low `L` bits of each stored as they are, the rest as gaps in unary (one bit per id,
// after as many zeros as its high part rose since the previous one). With L = floor(log2(n / m))
// for a row of m ids, that is fewer than L + 3 bits an id whatever the ids are (16 at a million
// points and 62 edges, where plain ids take 20), and the row is read in one pass: a load, a shift
// and a mask for each low part and a bit scan for each high part, small beside the distance
// evaluation each id leads to. Immutable once made: any number of searches may read it at once.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "orlim/base/types.hpp"
#include "orlim/index/graph.hpp"

namespace orlim {

struct PackedRows {
  // Row v starts at byte starts[v] of `words` and holds, from bit 0 of that byte up: its degree m
  // in `degree_bits` bits; the low parts of its ids, ascending, low_bits[m] bits each; then the
  // unary high parts. `words` ends with a spare word, so that every field is read with one
  // unaligned 8-byte load.
  std::vector<std::uint32_t> starts;
  std::vector<std::uint64_t> words;
  std::vector<std::uint8_t> low_bits;  // indexed by degree
  unsigned degree_bits = 1;
  std::size_t edge_count = 0;
  PointId entry = 0;

  std::size_t n() const { return starts.empty() ? 0 : starts.size() - 1; }
  std::size_t edges() const { return edge_count; }
  std::size_t degree(std::size_t v) const {
    return bits_at(std::size_t{starts[v]} * 8) & ((std::uint64_t{1} << degree_bits) - 1);
  }

  // Writes row v's ids to `out` (room for degree(v)), in ascending order, and returns how many.
  std::size_t read_row(std::size_t v, PointId* out) const {
    const std::size_t at = std::size_t{starts[v]} * 8;
    const std::size_t count = bits_at(at) & ((std::uint64_t{1} << degree_bits) - 1);
    if (count == 0) return 0;
    const unsigned low = low_bits[count];
    const std::uint64_t low_mask = (std::uint64_t{1} << low) - 1;
    std::size_t low_at = at + degree_bits;
    const std::size_t high_at = low_at + count * low;
    // A window of the high parts: the bits from window_at on, window_len of them valid.
    std::size_t window_at = high_at;
    std::uint64_t window = bits_at(window_at);
    std::size_t window_len = 64 - (window_at & 7);
    for (std::size_t j = 0; j < count; ++j, low_at += low) {
      while (window == 0) {
        window_at += window_len;
        window = bits_at(window_at);
        window_len = 64 - (window_at & 7);
      }
      const std::size_t high =
          window_at + static_cast<std::size_t>(std::countr_zero(window)) - high_at - j;
      window &= window - 1;
      out[j] = static_cast<PointId>((high << low) | (bits_at(low_at) & low_mask));
    }
    return count;
  }
  // Asks for the first two lines of row v (a row of 64 ids takes about 130 bytes).
  void prefetch_row(std::size_t v) const {
    const auto* row = reinterpret_cast<const unsigned char*>(words.data()) + starts[v];
    __builtin_prefetch(row, 0, 3);
    __builtin_prefetch(row + 64, 0, 3);
  }

  std::size_t nbytes() const {
    return starts.size() * sizeof(std::uint32_t) + words.size() * sizeof(std::uint64_t) +
           low_bits.size();
  }

 private:
  // The 57 or more bits from bit `bit` of the rows on, in the low bits.
  std::uint64_t bits_at(std::size_t bit) const {
    std::uint64_t word;
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(words.data()) + (bit >> 3),
                sizeof word);
    return word >> (bit & 7);
  }
};

// Whether `graph` can be packed: its packed rows take fewer than 2^32 bytes.
bool packable(GraphView graph);
// `graph`'s rows packed (ids checked below graph.n(): Failure otherwise; Failure unless
// packable). Runs its loops on the current pool.
PackedRows pack_rows(GraphView graph);
// The compressed rows again: each row's ids as packed, in ascending order.
Graph unpack_rows(const PackedRows& rows);

}  // namespace orlim
