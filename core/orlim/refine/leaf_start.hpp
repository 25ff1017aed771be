// The starting lists of a self-kNN refinement, from the build's partitions: every leaf's distance
// matrix offers each member its nearest leaf-mates, straight into the member's list.
//
// The build routes the same offers through HashPrune reservoirs, whose relative codes, bfloat16
// distances and one-slot-per-code rule serve the pruned graph; a k-NN list needs none of them.
// Once a member's list is full, a later leaf only offers the entries of its row below the list's
// worst distance, found by one pass over the row instead of a selection.
#pragma once

#include <vector>

#include "orlim/base/types.hpp"
#include "orlim/data/dataset.hpp"
#include "orlim/graph_build/build_params.hpp"
#include "orlim/refine/neighbor_lists.hpp"

namespace orlim {

// The leaves of one partition each point belongs to (its carved leaf and its halo leaves), as
// fixed-width rows padded with kNoPoint. Two points that share a leaf had their distance computed
// in that leaf's product and offered both ways, and a list's worst only falls afterwards: a join
// that measured the pair again could not change either list.
struct LeafMates {
  // Whether rows a and b (each `width` leaf ids) name a common leaf.
  bool share(const PointId* a, const PointId* b) const {
    for (std::size_t i = 0; i < width; ++i) {
      if (a[i] == kNoPoint) break;
      for (std::size_t j = 0; j < width; ++j) {
        if (a[i] == b[j]) return true;
      }
    }
    return false;
  }
  const PointId* row(PointId p) const { return leaves.data() + std::size_t{p} * width; }

  std::size_t width = 0;
  std::vector<PointId> leaves;  // n * width
};

// Fills `lists` (empty, one row per point of `data`) from max(runs, 1) partitions with the build's
// run seeds (only c_max, fanout, runs and seed are read), then measures every entry again with the
// exact sq_l2 and sorts each row by it: the leaf products carry the rounding of their norm
// expansion. Rows stay short of full only when the leaves hold too few distinct leaf-mates. All
// entries come out fresh. Parallel over leaves, then over points, on the current pool; with one
// worker the lists are reproducible for a seed. Fails like the partitioner on c_max = 0.
// When `order` is given it receives every point once, leaf by leaf of the first partition: an
// order in which consecutive points share neighbours, and so the cache lines of their vectors.
// When `mates` is given it receives the leaves of the first partition (at most four per point).
void fill_from_leaves(const Dataset& data, const BuildParams& params, NeighborLists& lists,
                      std::vector<PointId>* order = nullptr, LeafMates* mates = nullptr);

// Offers the lists the leaves of one more partition (params as above), for lists already refined:
// the entries it brings are measured again exactly and come out fresh, those already there keep
// their distances and flags. Returns the number of entries it brought.
std::size_t add_from_leaves(const Dataset& data, const BuildParams& params, NeighborLists& lists);

}  // namespace orlim
