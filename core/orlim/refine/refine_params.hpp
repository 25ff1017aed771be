// The refinement's parameters, declared once (base/param_table.hpp), and which of the build's
// parameters its partitions read.
//
// list_size: a longer list finds more of the k nearest at a higher cost per round; two spare
// entries (the default, k + 2) bought more recall than a round of joins costs on every data set
// measured (bench/micro/refine.cpp).
// target_recall: the joins stop as soon as the estimate reaches it. 0.975 by default: at 0.95 the
// manifold benchmark set stopped at 0.958 where pynndescent (n_neighbors = k + 1) reaches 0.975;
// at 0.975 every set measured ends at or above pynndescent's recall, for 0-20 % more time. While
// the estimate is below it once the rounds stop changing the lists (or before any round, when the
// starting lists are far below it), the lists take the leaves of another partition, with leaves
// four times as large as the last (up to 4,096), and are joined again, up to extra_partitions
// times.
#pragma once

#include <cstddef>
#include <iterator>

#include "orlim/base/param_table.hpp"

namespace orlim {

// Most rounds of joins, and most extra partitions, a caller may ask for: past them a call would
// only spend time for nothing (each extra partition costs about a start's work).
inline constexpr double kMaxRefineRounds = 1000;
inline constexpr double kMaxExtraPartitions = 16;

// X(name, type, default, min, max, doc)
#define ORLIM_REFINE_PARAMS(X)                                                              \
  X(list_size, std::size_t, 0, 0, kMaxWidth,                                                \
    "entries kept per point besides itself while refining: 0 means k + 2, below k means k") \
  X(sample, std::size_t, 0, 0, kMaxWidth,                                                   \
    "candidates per point and round on each side (fresh and old); 0 means the list size")   \
  X(max_rounds, std::size_t, 12, 0, kMaxRefineRounds,                                       \
    "upper bound on the rounds of local joins; 0 keeps the starting lists")                 \
  X(min_change, float, 0.003, 0, 1,                                                         \
    "stop after a round that changes fewer than this fraction of all list entries")         \
  X(target_recall, float, 0.975, 0, 1,                                                      \
    "recall wanted, as estimated from rows checked exactly; 0 (or None) turns it off")      \
  X(extra_partitions, std::size_t, 2, 0, kMaxExtraPartitions,                               \
    "most partitions with larger leaves added while the estimate is below the target")

struct RefineParams {
  ORLIM_REFINE_PARAMS(ORLIM_PARAM_FIELD)
  // Rows the recall estimate checks exactly.
  std::size_t recall_rows = 256;
};

inline constexpr ParamDecl kRefineParamSpecs[] = {ORLIM_REFINE_PARAMS(ORLIM_PARAM_SPEC)};

ORLIM_PARAM_VISITOR(for_each_refine_param, ORLIM_REFINE_PARAMS, kRefineParamSpecs)

// The build parameters the refinement's partitions read (refine_build_params() gives their
// defaults); it ignores the others.
inline constexpr const char* kRefinePartitionParams[] = {"c_max", "fanout", "runs", "seed"};

}  // namespace orlim
