#include "orlim/index/packed_rows.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>
#include <span>

#include "orlim/base/failure.hpp"
#include "orlim/base/parallel.hpp"

namespace orlim {

namespace {

constexpr std::size_t kRowsPerTask = 4096;
constexpr unsigned kMaxGroupShift = 6;
constexpr std::size_t kLocalWords = 512;

struct Layout {
  unsigned degree_bits = 1;
  unsigned width_bits = 1;
  unsigned id_bits = 1;
};

Layout layout_of(GraphView graph) {
  const std::size_t n = graph.n();
  std::size_t most = 0;
  for (std::size_t v = 0; v < n; ++v) most = std::max(most, graph.neighbors_of(v).size());
  Layout out;
  out.degree_bits = std::max(1u, static_cast<unsigned>(std::bit_width(most)));
  out.id_bits = n > 1 ? static_cast<unsigned>(std::bit_width(n - 1)) : 1u;
  out.width_bits = static_cast<unsigned>(std::bit_width(out.id_bits));
  return out;
}

// Row v's ids in ascending order: the row itself when it is sorted, else `scratch` sorted.
std::span<const PointId> sorted_row(GraphView graph, std::size_t v, std::vector<PointId>& scratch) {
  const auto row = graph.neighbors_of(v);
  if (std::is_sorted(row.begin(), row.end())) return row;
  scratch.assign(row.begin(), row.end());
  std::sort(scratch.begin(), scratch.end());
  return scratch;
}

// Bits of the widest gap between neighbours of the sorted `ids`.
unsigned gap_width(std::span<const PointId> ids) {
  PointId widest = 0;
  for (std::size_t j = 1; j < ids.size(); ++j) widest = std::max(widest, ids[j] - ids[j - 1]);
  return static_cast<unsigned>(std::bit_width(widest));
}

std::size_t row_bytes(std::size_t degree, unsigned width, const Layout& layout) {
  std::size_t bits = layout.degree_bits + layout.width_bits;
  if (degree != 0) bits += layout.id_bits + (degree - 1) * width;
  return (bits + 7) / 8;
}

// Each row's byte count in sizes[v] (ids checked below n) and their total.
std::size_t packed_bytes(GraphView graph, const Layout& layout, std::uint32_t* sizes) {
  const std::size_t n = graph.n();
  std::atomic<std::size_t> total{0};
  parallel_for_blocks(n, kRowsPerTask, [&](std::size_t lo, std::size_t hi) {
    std::vector<PointId> scratch;
    std::size_t block = 0;
    for (std::size_t v = lo; v < hi; ++v) {
      const auto ids = sorted_row(graph, v, scratch);
      if (!ids.empty() && ids.back() >= n) fail("graph neighbour id is not below n");
      const std::size_t bytes = row_bytes(ids.size(), gap_width(ids), layout);
      // A row fits 32 bits whenever the total does, which the callers check.
      if (sizes != nullptr) sizes[v] = static_cast<std::uint32_t>(bytes);
      block += bytes;
    }
    total.fetch_add(block, std::memory_order_relaxed);
  });
  return total.load();
}

bool fits(std::size_t total) {
  return total < std::numeric_limits<std::uint32_t>::max() - 2 * sizeof(std::uint64_t);
}

// Sets `count` bits (count <= 64) of `buffer` from bit `at` on to `value` (below 2^count).
void put_bits(std::uint64_t* buffer, std::size_t at, std::uint64_t value, unsigned count) {
  if (count == 0) return;
  const std::size_t word = at / 64;
  const unsigned shift = at % 64;
  buffer[word] |= value << shift;
  if (shift + count > 64) buffer[word + 1] |= value >> (64 - shift);
}

}  // namespace

bool packable(GraphView graph) { return fits(packed_bytes(graph, layout_of(graph), nullptr)); }

PackedRows pack_rows(GraphView graph) {
  const std::size_t n = graph.n();
  const Layout layout = layout_of(graph);
  PackedRows out;
  out.entry = graph.entry;
  out.edge_count = graph.neighbors.size();
  out.degree_bits = layout.degree_bits;
  out.width_bits = layout.width_bits;
  out.id_bits = layout.id_bits;
  std::vector<std::uint32_t> starts(n);
  const std::size_t total = packed_bytes(graph, layout, starts.data());
  if (!fits(total)) fail("graph rows too large to pack");
  std::uint32_t at = 0;
  for (std::size_t v = 0; v < n; ++v) {
    const std::uint32_t size = starts[v];
    starts[v] = at;
    at += size;
  }
  // The largest groups (up to 64 rows) whose rows all start within 2^16 bytes of the group's
  // first; groups of one row always do.
  const auto groups_fit = [&](unsigned shift) {
    for (std::size_t v = 0; v < n; ++v) {
      if (starts[v] - starts[(v >> shift) << shift] > std::numeric_limits<std::uint16_t>::max())
        return false;
    }
    return true;
  };
  out.group_shift = kMaxGroupShift;
  while (out.group_shift > 0 && !groups_fit(out.group_shift)) --out.group_shift;
  out.group_starts.resize((n >> out.group_shift) + 1);
  for (std::size_t g = 0; g < out.group_starts.size(); ++g) {
    const std::size_t first = g << out.group_shift;
    out.group_starts[g] = first < n ? starts[first] : at;
  }
  out.offsets.resize(n);
  for (std::size_t v = 0; v < n; ++v)
    out.offsets[v] = static_cast<std::uint16_t>(starts[v] - out.group_starts[v >> out.group_shift]);
  out.words.assign(total / 8 + 2, 0);
  auto* bytes = reinterpret_cast<unsigned char*>(out.words.data());
  // Each row is assembled in the task's own buffer and copied to its own bytes, so that no two
  // tasks write the same byte. Rows of up to about 4 kB (a few thousand ids) are assembled on the
  // stack: the tasks then take nothing from the heap on the usual path of sorted rows.
  parallel_for_blocks(n, kRowsPerTask, [&](std::size_t lo, std::size_t hi) {
    std::vector<PointId> scratch;
    std::vector<std::uint64_t> long_row;
    std::uint64_t local[kLocalWords];
    for (std::size_t v = lo; v < hi; ++v) {
      const auto ids = sorted_row(graph, v, scratch);
      const unsigned width = gap_width(ids);
      const std::size_t size = row_bytes(ids.size(), width, layout);
      const std::size_t words = size / 8 + 2;
      std::uint64_t* buffer = local;
      if (words > kLocalWords) {
        long_row.resize(words);
        buffer = long_row.data();
      }
      std::fill_n(buffer, words, 0);
      put_bits(buffer, 0, ids.size(), layout.degree_bits);
      std::size_t bit = layout.degree_bits;
      put_bits(buffer, bit, width, layout.width_bits);
      bit += layout.width_bits;
      if (!ids.empty()) {
        put_bits(buffer, bit, ids[0], layout.id_bits);
        bit += layout.id_bits;
      }
      for (std::size_t j = 1; j < ids.size(); ++j, bit += width)
        put_bits(buffer, bit, ids[j] - ids[j - 1], width);
      std::memcpy(bytes + starts[v], buffer, size);
    }
  });
  return out;
}

Graph unpack_rows(const PackedRows& rows) {
  const std::size_t n = rows.n();
  Graph graph;
  graph.entry = rows.entry;
  graph.offsets.assign(n + 1, 0);
  for (std::size_t v = 0; v < n; ++v) graph.offsets[v + 1] = graph.offsets[v] + rows.degree(v);
  graph.neighbors.resize(rows.edges());
  parallel_for_blocks(n, kRowsPerTask, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t v = lo; v < hi; ++v)
      rows.read_row(v, graph.neighbors.data() + graph.offsets[v]);
  });
  return graph;
}

}  // namespace orlim
