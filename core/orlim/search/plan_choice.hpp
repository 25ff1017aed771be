// The choice between a plan's two kinds of rows: the graph's own, and rows re-chosen for queries.
//
// Which serve better depends on the data: re-chosen rows need far fewer distance evaluations
// where the intrinsic dimension is low, and lose recall on well-separated clusters in high
// dimension, where the graph's nearest edges are what a search needs. So the choice is measured,
// on a sample of the indexed points searched for their own neighbours.
#pragma once

#include <cstddef>

#include "orlim/data/dataset.hpp"
#include "orlim/search/plan_rows.hpp"
#include "orlim/search/plan_search.hpp"

namespace orlim {

// Below this many points the graph's rows serve without a measurement.
inline constexpr std::size_t kMinTunedPoints = 5000;

// Whether searches through `pruned` reach a sample's neighbours with fewer distance evaluations
// than through `plan`'s rows. `plan` is complete and coded (plan.coded()); `pruned` has a row
// for each of its nodes. Deterministic: the sample is strided and every search is sequential.
bool pruned_rows_serve_better(const Dataset& data, const QueryPlan& plan, const PlanRows& pruned);

}  // namespace orlim
