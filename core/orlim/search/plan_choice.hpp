// The choice between a plan's two kinds of rows: the graph's own, and rows re-chosen for queries.
//
// Which serve better depends on the data: re-chosen rows need far fewer distance evaluations
// where the intrinsic dimension is low, and lose recall on well-separated clusters in high
// dimension, where the graph's nearest edges are what a search needs. So the choice is measured,
// on a sample of the indexed points searched for their own neighbours.
#pragma once

#include <cstddef>
#include <vector>

#include "orlim/data/dataset.hpp"
#include "orlim/search/plan_rows.hpp"
#include "orlim/search/plan_search.hpp"

namespace orlim {

// Below this many points the graph's rows serve without a measurement.
inline constexpr std::size_t kMinTunedPoints = 5000;

// A strided sample of the indexed points, their nearest neighbours by code distance and their
// rows as queries: what a plan's rows are measured on.
struct RowTrial {
  std::vector<PointId> sample;
  std::vector<PointId> truth;  // the sample's nearest, a fixed number per point
  std::vector<float> queries;
  // Estimated from the distances to the sample's nearest; 0 when they are all duplicates.
  double intrinsic_dimension = 0.0;
};
RowTrial make_row_trial(const Dataset& data, const RowCodes& codes);

// Distance evaluations per query with which searches through `plan` (complete and coded) find
// nearly all of the trial's neighbours, over widening beams; infinity when no beam up to 256
// does. Deterministic: every search is sequential.
double trial_cost(const Dataset& data, const QueryPlan& plan, const RowTrial& trial);

// Re-chosen rows are made (their cost is about that of the build's pruning) only when the
// graph's rows need more than this many expansions' worth of evaluations (cost over the mean
// degree) to reach the target: below it they leave little to save.
inline constexpr double kExpansionsWorthPruning = 12.0;

// Nor are they made where the trial's sample shows an intrinsic dimension of this or more. There
// a search is long because the data is high-dimensional, and the graph's nearest edges are what it
// needs; re-chosen rows then cost as many evaluations or more (at a million clustered points in
// 128 dimensions, estimated at 53, they lost after taking a fifth of the build). Where they win,
// the estimate stays below 24 (32 dimensions uniform; manifolds and image patches near 9).
inline constexpr double kMaxDimensionWorthPruning = 36.0;

}  // namespace orlim
