// Neighbour rows re-chosen for queries from the index's graph, and the graph's breadth-first
// order.
//
// Reads the graph, the codes and nothing else; every function runs its loops on the current pool
// and gives the same rows whatever the pool's size.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "orlim/base/mapped_allocator.hpp"
#include "orlim/base/types.hpp"
#include "orlim/index/graph.hpp"
#include "orlim/kernels/codes.hpp"

namespace orlim {

// Neighbours a plan row may hold: the search gathers one row at a time into a buffer this long.
inline constexpr std::size_t kMaxPlanDegree = 65536 / 8;

// n rows of `width` ids (a multiple of 16: 64-byte rows): row v holds its degree at
// [v * width] and its neighbours after it; the rest of the row is kNoPoint.
// Mapped (MappedAllocator): the rows are working state of the plan, made and dropped with it.
using PlanRowIds = std::vector<PointId, MappedAllocator<PointId>>;
struct PlanRows {
  PlanRowIds ids;
  std::size_t width = 0;
};

// Rows re-chosen for queries, nearest first: for each node, its out- and in-edges in the graph
// and the nearest neighbours of its nearest neighbours, measured by `codes` and pruned by the
// build's alpha rule to at most kPrunedDegree; then every chosen edge is made two-way, a node
// keeping all its own choices and the nearest of the nodes that chose it up to
// kPrunedWithReverse. `order` (all nodes, each once) is the order of work: breadth first keeps
// the codes a node reads in cache for the next one.
inline constexpr std::size_t kPrunedDegree = 31;
inline constexpr std::size_t kPrunedWithReverse = 47;
PlanRows pruned_rows(GraphView graph, const RowCodes& codes, std::span<const PointId> order,
                     float alpha);

}  // namespace orlim
