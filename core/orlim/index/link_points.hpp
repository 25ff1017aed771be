// New points linked into a built graph, as the build links its points: each new point's
// candidates are pruned by the build's alpha rule into its out-edges, and each chosen neighbour
// gets the reverse edge; a row that the reverse edges push past r keeps its r nearest entries, as
// the build's symmetrization does.
//
// Reads the Dataset and the old rows, which it never writes (they may be a mapped file); the
// result is new arrays. Runs its loops on the current pool.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "orlim/base/types.hpp"
#include "orlim/data/dataset.hpp"
#include "orlim/index/graph.hpp"
#include "orlim/index/linked_rows.hpp"

namespace orlim {

// Candidate lists are cut to their nearest this many before pruning: those decide the pruned row,
// and pruning costs the square of the length.
constexpr std::size_t kMaxLinkCandidates = 128;

// `data` holds the graph's graph.n() points first and the new ones after them, rows
// [graph.n(), data.n). `cands` holds `width` candidate ids per new point, in the new points'
// order; kNoPoint pads, and the point itself and repeats are skipped (Failure on another id not
// below data.n). An old row is read up to its first r entries. Returns the rows over all data.n
// points: the untouched old rows as they were; every new point's pruned candidates followed by
// the reverse edges of the new points that chose it; an old row that new points chose, its
// entries followed by those reverse edges, in the new points' order. A row holding more than r
// distinct entries keeps its r nearest, by (squared distance, id).
LinkedRows link_points(const Dataset& data, GraphView graph, std::span<const PointId> cands,
                       std::size_t width, std::size_t r, float alpha);

}  // namespace orlim
