// The edges around removed points repaired before the points are dropped: a live point that
// listed removed ones keeps its live neighbours and fills the freed places from the lists of
// its nearest removed neighbours, nearest first.
//
// Reads the Dataset and the old rows, which it never writes (they may be a mapped file); the
// result is new arrays. Runs its loops on the current pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "orlim/data/dataset.hpp"
#include "orlim/index/graph.hpp"
#include "orlim/index/link_points.hpp"

namespace orlim {

// Removed neighbours of a point whose lists supply its repair candidates: the nearest ones hold
// the candidates that can replace them, and each list costs its distances.
constexpr std::size_t kRepairSources = 8;

// Rows over the same graph.n() == data.n points (removed[v] != 0 marks a removed point) in
// which no live point lists a removed one. A live row that did becomes its live entries in id
// order (repeats and the point itself dropped), then the live entries of the lists of its
// kRepairSources nearest removed neighbours (ties by position in the row) that it does not
// list already, nearest first (ties by id), cut to r entries in all. Removed rows are emptied;
// the other rows stay as they were.
LinkedRows repair_removed(const Dataset& data, GraphView graph,
                          std::span<const std::uint8_t> removed, std::size_t r);

}  // namespace orlim
