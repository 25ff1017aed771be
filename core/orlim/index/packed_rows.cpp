#include "orlim/index/packed_rows.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "orlim/base/failure.hpp"
#include "orlim/base/parallel.hpp"

namespace orlim {

namespace {

constexpr std::size_t kRowsPerTask = 4096;

}  // namespace

bool packable(GraphView graph) {
  return graph.neighbors.size() < std::numeric_limits<std::uint32_t>::max();
}

PackedRows pack_rows(GraphView graph) {
  if (!packable(graph)) fail("too many edges to pack");
  const std::size_t n = graph.n();
  PackedRows out;
  out.entry = graph.entry;
  out.bits = n > 1 ? static_cast<unsigned>(std::bit_width(n - 1)) : 1u;
  out.starts.resize(n + 1);
  for (std::size_t v = 0; v <= n; ++v) out.starts[v] = static_cast<std::uint32_t>(graph.offsets[v]);
  const std::size_t total_bits = checked_mul(graph.neighbors.size(), out.bits, "packed rows");
  out.words.assign(total_bits / 64 + 2, 0);
  // Each chunk packs a run of entries whose bits start and end on word boundaries (a multiple
  // of 64 entries), so no two chunks write the same word.
  const std::size_t edges = graph.neighbors.size();
  const unsigned bits = out.bits;
  constexpr std::size_t kEntriesPerChunk = kRowsPerTask * 64;
  const std::size_t chunks = (edges + kEntriesPerChunk - 1) / kEntriesPerChunk;
  parallel_for_blocks(chunks, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t j = lo * kEntriesPerChunk; j < std::min(edges, hi * kEntriesPerChunk); ++j) {
      const std::uint64_t id = graph.neighbors[j];
      if (id >= n) fail("graph neighbour id is not below n");
      const std::size_t bit = j * bits;
      const std::size_t word = bit / 64;
      const unsigned shift = bit % 64;
      out.words[word] |= id << shift;
      if (shift + bits > 64) out.words[word + 1] |= id >> (64 - shift);
    }
  });
  return out;
}

Graph unpack_rows(const PackedRows& rows) {
  const std::size_t n = rows.n();
  Graph graph;
  graph.entry = rows.entry;
  graph.offsets.resize(n + 1);
  for (std::size_t v = 0; v <= n; ++v) graph.offsets[v] = rows.starts[v];
  graph.neighbors.resize(rows.edges());
  parallel_for_blocks(n, kRowsPerTask, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t v = lo; v < hi; ++v)
      rows.read_row(v, graph.neighbors.data() + graph.offsets[v]);
  });
  return graph;
}

}  // namespace orlim
