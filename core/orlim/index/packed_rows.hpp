// Graph rows with each neighbour id stored in just the bits n needs (17 at 100,000 points instead
// of 32), for an index that keeps its rows in memory for queries.
//
// Edge ids are most of an index's bytes beside its values: at 64 edges a point they are 256 bytes,
// and 17-bit ids make them 136. Reading a row costs one unaligned 8-byte load, a shift and a mask
// per id, which is small beside the distance evaluation each id leads to. Immutable once made:
// any number of searches may read it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "orlim/base/types.hpp"
#include "orlim/index/graph.hpp"

namespace orlim {

struct PackedRows {
  // Row v's ids are entries starts[v] .. starts[v + 1] of the packed sequence, `bits` bits each,
  // the first entry in the low bits of byte 0 of `words`; `words` ends with a spare word so that
  // every entry can be read with one 8-byte load.
  std::vector<std::uint32_t> starts;
  std::vector<std::uint64_t> words;
  unsigned bits = 0;
  PointId entry = 0;

  std::size_t n() const { return starts.empty() ? 0 : starts.size() - 1; }
  std::size_t edges() const { return starts.empty() ? 0 : starts.back(); }
  std::size_t degree(std::size_t v) const { return starts[v + 1] - starts[v]; }

  // Writes row v's ids to `out` (room for degree(v)) and returns how many.
  std::size_t read_row(std::size_t v, PointId* out) const {
    const std::size_t begin = starts[v];
    const std::size_t count = starts[v + 1] - begin;
    const auto* bytes = reinterpret_cast<const unsigned char*>(words.data());
    const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
    std::size_t bit = begin * bits;
    for (std::size_t j = 0; j < count; ++j, bit += bits) {
      std::uint64_t word;
      std::memcpy(&word, bytes + (bit >> 3), sizeof word);
      out[j] = static_cast<PointId>((word >> (bit & 7)) & mask);
    }
    return count;
  }
  // Asks for the first line of row v.
  void prefetch_row(std::size_t v) const {
    __builtin_prefetch(reinterpret_cast<const unsigned char*>(words.data()) +
                           ((std::size_t{starts[v]} * bits) >> 3),
                       0, 3);
  }

  std::size_t nbytes() const {
    return starts.size() * sizeof(std::uint32_t) + words.size() * sizeof(std::uint64_t);
  }
};

// Whether `graph` can be packed: fewer than 2^32 edges.
bool packable(GraphView graph);
// `graph`'s rows packed (ids checked below graph.n(): Failure otherwise; Failure unless
// packable). Runs its loops on the current pool.
PackedRows pack_rows(GraphView graph);
// The compressed rows again, exactly as packed.
Graph unpack_rows(const PackedRows& rows);

}  // namespace orlim
