// Graph rows in fewer bits than plain ids of n points take, for an index that keeps its rows in
// memory for queries.
//
// Edge ids are most of an index's bytes beside its values: at 64 edges a point they are 256 bytes
// as 32-bit ids, 160 at the 20 bits a million points need. A row's ids are kept sorted, as its
// first id and then the gaps between neighbours, each gap in the bits the row's largest one
// needs: about log2(n / m) + 2.5 bits an id for m ids spread over n points (17 at a million points
// and 62 edges a row, 13.5 at 100,000). Ids coded as unary gaps over their low bits would take
// about one bit less, but read at half the speed (a bit scan and a branch that mispredicts every
// few ids); fixed-width gaps read as fast as plain ids: a load, a shift, a mask and an add each,
// small beside the distance evaluation each id leads to. Immutable once made: any number of
// searches may read it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "orlim/base/types.hpp"
#include "orlim/index/graph.hpp"

namespace orlim {

struct PackedRows {
  // Row v starts at bit 0 of byte start(v) of `words` and holds its degree m (`degree_bits`
  // bits), the width w of its gaps (`width_bits` bits), then, when m > 0, its smallest id
  // (`id_bits` bits) and m - 1 gaps of w bits each. `words` ends with a spare word, so that every
  // field is read with one unaligned 8-byte load. Row starts take 2 bytes a point: a 16-bit
  // offset from the start of the row's group of 2^group_shift rows (64 unless rows are very long).
  std::vector<std::uint32_t> group_starts;
  std::vector<std::uint16_t> offsets;
  std::vector<std::uint64_t> words;
  unsigned group_shift = 0;
  unsigned degree_bits = 1;
  unsigned width_bits = 1;
  unsigned id_bits = 1;
  std::size_t edge_count = 0;
  PointId entry = 0;

  std::size_t n() const { return offsets.size(); }
  std::size_t start(std::size_t v) const {
    return std::size_t{group_starts[v >> group_shift]} + offsets[v];
  }
  std::size_t edges() const { return edge_count; }
  std::size_t degree(std::size_t v) const { return bits_at(start(v) * 8) & mask(degree_bits); }

  // Writes row v's ids to `out` (room for degree(v)), in ascending order, and returns how many.
  std::size_t read_row(std::size_t v, PointId* out) const {
    std::size_t at = start(v) * 8;
    const std::uint64_t head = bits_at(at);
    const std::size_t count = head & mask(degree_bits);
    if (count == 0) return 0;
    const unsigned width = static_cast<unsigned>((head >> degree_bits) & mask(width_bits));
    at += degree_bits + width_bits;
    std::uint64_t id = bits_at(at) & mask(id_bits);
    at += id_bits;
    out[0] = static_cast<PointId>(id);
    const std::uint64_t gap_mask = mask(width);
    for (std::size_t j = 1; j < count; ++j, at += width) {
      id += bits_at(at) & gap_mask;
      out[j] = static_cast<PointId>(id);
    }
    return count;
  }
  // Asks for the first two lines of row v (a row of 64 ids at 100,000 points takes about 110
  // bytes).
  void prefetch_row(std::size_t v) const {
    const auto* row = reinterpret_cast<const unsigned char*>(words.data()) + start(v);
    __builtin_prefetch(row, 0, 3);
    __builtin_prefetch(row + 64, 0, 3);
  }

  std::size_t nbytes() const {
    return group_starts.size() * sizeof(std::uint32_t) + offsets.size() * sizeof(std::uint16_t) +
           words.size() * sizeof(std::uint64_t);
  }

 private:
  static std::uint64_t mask(unsigned bits) { return (std::uint64_t{1} << bits) - 1; }
  // The 57 or more bits from bit `bit` of the rows on, in the low bits.
  std::uint64_t bits_at(std::size_t bit) const {
    std::uint64_t word;
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(words.data()) + (bit >> 3),
                sizeof word);
    return word >> (bit & 7);
  }
};

// Whether `graph` can be packed: its packed rows take fewer than 2^32 bytes (Failure on an id not
// below graph.n()). Runs its loops on the current pool.
bool packable(GraphView graph);
// `graph`'s rows packed (ids checked below graph.n(): Failure otherwise; Failure unless
// packable). Runs its loops on the current pool.
PackedRows pack_rows(GraphView graph);
// The compressed rows again: each row's ids as packed, in ascending order.
Graph unpack_rows(const PackedRows& rows);

}  // namespace orlim
