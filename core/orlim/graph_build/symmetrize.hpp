// The last steps of a build: the entry point, and the pruned one-way lists turned into bounded
// two-way lists.
//
// Both read the Dataset and the pruned rows without writing them. symmetrize_flat runs its
// per-node step in parallel on the current pool; its result does not depend on the number of
// workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "orlim/base/types.hpp"
#include "orlim/data/dataset.hpp"
#include "orlim/index/graph.hpp"

namespace orlim {

// Adds every reverse edge to the n pruned rows of width r (`rows` holds n * r slots, `degrees` n
// entries, each at most r, ids below n; else Failure) and returns rows of the same width in which
// no node lists itself or an id twice. A node with at most r distinct neighbours keeps them all;
// one with more keeps the r nearest by squared distance, ties by smaller id. Each row is written
// in ascending id order. n must not exceed data.n. `order`, when given, lists the nodes (each once)
// in the order to take them: the rows are the same in any order, and one that keeps near nodes
// together reads the data set's rows from cache rather than memory.
FlatAdjacency symmetrize_flat(const Dataset& data, std::span<const PointId> rows,
                              std::span<const std::uint32_t> degrees, std::size_t n, std::size_t r,
                              std::span<const PointId> order = {});

// The point nearest (strictly, smallest id on ties) to the float32 centroid of the data set;
// 0 when the data set is empty or no distance is a number.
PointId approx_medoid(const Dataset& data);

}  // namespace orlim
