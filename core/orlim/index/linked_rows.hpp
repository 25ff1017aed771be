// The rows of a graph after an edit rewrote some of them: each rewritten row finished into its
// own slot of r entries, every other row as the old graph holds it, laid out as one flat array.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "orlim/base/parallel.hpp"
#include "orlim/base/types.hpp"
#include "orlim/index/graph.hpp"

namespace orlim {

struct LinkedRows {
  std::vector<std::size_t> offsets;  // points + 1
  std::vector<PointId> neighbors;
};

// Rows over degree.size() points. Where `rewritten(v)`, row v is the first degree[v] entries of
// slot slot[v] of `finished` (r entries a slot); otherwise it is the first degree[v] entries of
// graph.neighbors_of(v), which needs v below graph.n() unless degree[v] is 0.
template <class Rewritten>
LinkedRows lay_out_rows(GraphView graph, std::span<const PointId> finished,
                        std::span<const std::size_t> slot, std::span<const std::size_t> degree,
                        std::size_t r, Rewritten rewritten) {
  const std::size_t n = degree.size();
  LinkedRows rows;
  rows.offsets.assign(n + 1, 0);
  for (std::size_t v = 0; v < n; ++v) rows.offsets[v + 1] = rows.offsets[v] + degree[v];
  rows.neighbors.resize(rows.offsets[n]);
  parallel_for_blocks(n, 4096, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t v = lo; v < hi; ++v) {
      if (degree[v] == 0) continue;
      const PointId* from =
          rewritten(v) ? finished.data() + slot[v] * r : graph.neighbors_of(v).data();
      std::copy(from, from + degree[v],
                rows.neighbors.begin() + static_cast<std::ptrdiff_t>(rows.offsets[v]));
    }
  });
  return rows;
}

}  // namespace orlim
