#include "orlim/index/packed_rows.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "orlim/base/failure.hpp"
#include "orlim/base/parallel.hpp"

namespace orlim {

namespace {

constexpr std::size_t kRowsPerTask = 4096;

// Bits of each id's low part in a row of `degree` ids out of n points: floor(log2(n / degree)),
// which keeps the unary high parts to at most about two bits an id.
unsigned low_bits_for(std::size_t n, std::size_t degree) {
  const std::size_t ratio = degree == 0 ? 0 : n / degree;
  return ratio > 1 ? static_cast<unsigned>(std::bit_width(ratio)) - 1 : 0;
}

std::size_t most_degree(GraphView graph) {
  std::size_t most = 0;
  for (std::size_t v = 0; v < graph.n(); ++v) most = std::max(most, graph.neighbors_of(v).size());
  return most;
}

unsigned degree_bits_for(std::size_t most) {
  return std::max(1u, static_cast<unsigned>(std::bit_width(most)));
}

// Bytes of one packed row whose largest id is `largest`.
std::size_t row_bytes(std::size_t degree, PointId largest, unsigned degree_bits, unsigned low) {
  std::size_t bits = degree_bits;
  if (degree != 0) bits += degree * low + (std::size_t{largest} >> low) + degree;
  return (bits + 7) / 8;
}

// Sets `count` bits (count <= 64) of `buffer` from bit `at` on to the low bits of `value`.
void put_bits(std::uint64_t* buffer, std::size_t at, std::uint64_t value, unsigned count) {
  if (count == 0) return;
  const std::size_t word = at / 64;
  const unsigned shift = at % 64;
  buffer[word] |= value << shift;
  if (shift + count > 64) buffer[word + 1] |= value >> (64 - shift);
}

// Total bytes of the packed rows (without the spare word); each row's size lands in sizes[v + 1].
std::size_t packed_bytes(GraphView graph, unsigned degree_bits, std::uint64_t* sizes) {
  const std::size_t n = graph.n();
  std::size_t total = 0;
  for (std::size_t v = 0; v < n; ++v) {
    const auto row = graph.neighbors_of(v);
    const PointId largest = row.empty() ? 0 : *std::max_element(row.begin(), row.end());
    const std::size_t bytes =
        row_bytes(row.size(), largest, degree_bits, low_bits_for(n, row.size()));
    if (sizes != nullptr) sizes[v + 1] = bytes;
    total += bytes;
  }
  return total;
}

}  // namespace

bool packable(GraphView graph) {
  // Under 2^32 bytes, and every field of a row short enough for one 8-byte read (degrees and
  // ids below 2^32 are).
  return packed_bytes(graph, degree_bits_for(most_degree(graph)), nullptr) + 8 <
         std::numeric_limits<std::uint32_t>::max();
}

PackedRows pack_rows(GraphView graph) {
  const std::size_t n = graph.n();
  for (const PointId id : graph.neighbors) {
    if (id >= n) fail("graph neighbour id is not below n");
  }
  PackedRows out;
  out.entry = graph.entry;
  out.edge_count = graph.neighbors.size();
  const std::size_t most = most_degree(graph);
  out.degree_bits = degree_bits_for(most);
  out.low_bits.resize(most + 1);
  for (std::size_t m = 0; m <= most; ++m)
    out.low_bits[m] = static_cast<std::uint8_t>(low_bits_for(n, m));
  std::vector<std::uint64_t> ends(n + 1, 0);
  const std::size_t total = packed_bytes(graph, out.degree_bits, ends.data());
  if (total + 8 >= std::numeric_limits<std::uint32_t>::max()) fail("too many edges to pack");
  for (std::size_t v = 0; v < n; ++v) ends[v + 1] += ends[v];
  out.starts.assign(ends.begin(), ends.end());
  out.words.assign(total / 8 + 2, 0);
  auto* bytes = reinterpret_cast<unsigned char*>(out.words.data());
  const unsigned degree_bits = out.degree_bits;
  // Each row is assembled in the task's own buffer and copied to its own bytes, so no two tasks
  // write the same byte.
  parallel_for_blocks(n, kRowsPerTask, [&](std::size_t lo, std::size_t hi) {
    std::vector<PointId> ids;
    std::vector<std::uint64_t> buffer;
    for (std::size_t v = lo; v < hi; ++v) {
      const auto row = graph.neighbors_of(v);
      const std::size_t size = ends[v + 1] - ends[v];
      buffer.assign(size / 8 + 2, 0);
      ids.assign(row.begin(), row.end());
      std::sort(ids.begin(), ids.end());
      const std::size_t m = ids.size();
      const unsigned low = out.low_bits[m];
      put_bits(buffer.data(), 0, m, degree_bits);
      std::size_t at = degree_bits;
      for (const PointId id : ids) {
        put_bits(buffer.data(), at, id & ((std::uint64_t{1} << low) - 1), low);
        at += low;
      }
      for (std::size_t j = 0; j < m; ++j) {
        const std::size_t bit = at + (std::size_t{ids[j]} >> low) + j;
        buffer[bit / 64] |= std::uint64_t{1} << (bit % 64);
      }
      std::memcpy(bytes + ends[v], buffer.data(), size);
    }
  });
  return out;
}

Graph unpack_rows(const PackedRows& rows) {
  const std::size_t n = rows.n();
  Graph graph;
  graph.entry = rows.entry;
  graph.offsets.resize(n + 1);
  graph.offsets[0] = 0;
  for (std::size_t v = 0; v < n; ++v) graph.offsets[v + 1] = graph.offsets[v] + rows.degree(v);
  graph.neighbors.resize(rows.edges());
  parallel_for_blocks(n, kRowsPerTask, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t v = lo; v < hi; ++v)
      rows.read_row(v, graph.neighbors.data() + graph.offsets[v]);
  });
  return graph;
}

}  // namespace orlim
