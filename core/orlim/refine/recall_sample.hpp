// An estimate of a self-kNN's recall from a few rows checked exactly.
//
// A uniform sample of rows gets its exact k-th nearest distance once (one product of the sampled
// rows against all points, then exact distances for the closest few); the recall of any later
// state of the lists is then the share of the sampled rows' first k entries that lie no farther
// than that distance (ties at the k-th distance count as found, as any of the tied points is a
// correct answer). Checking the lists costs s * k comparisons, so the refinement can look after
// every round.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orlim/data/dataset.hpp"
#include "orlim/refine/neighbor_lists.hpp"

namespace orlim {

struct RecallSample {
  std::vector<PointId> rows;  // sampled points, distinct
  std::vector<float> kth;     // exact squared distance of each one's k-th nearest other point
  std::size_t k = 0;

  bool empty() const { return rows.empty(); }
};

// `count` distinct rows drawn with `seed` (all rows when count >= n) and their exact k-th
// nearest distances (k < n, distances as the fixed-order sq_l2 gives them). Runs on the current
// pool.
RecallSample draw_recall_sample(const Dataset& data, std::size_t count, std::size_t k,
                                std::uint64_t seed);

// The share of the sampled rows' first k list entries within their exact k-th distance; 1 for an
// empty sample.
double estimate_recall(const RecallSample& sample, const NeighborLists& lists);

}  // namespace orlim
