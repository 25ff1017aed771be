// Self-kNN by refinement: the build's partitions propose each point's first list (its nearest
// leaf-mates, leaf_start.hpp), and rounds of local joins (every pair of a point's neighbours and
// reverse neighbours is measured and offered to both) improve the lists until few entries still
// change.
//
// No reservoirs, no prune, no graph and no search: the leaves alone already hold most true
// neighbours, and a neighbour of a neighbour is the likeliest place for the rest. The work per
// point is a few dozen exact distances per round.
#pragma once

#include <cstddef>
#include <string>

#include "orlim/data/dataset.hpp"
#include "orlim/graph_build/build_params.hpp"
#include "orlim/search/bruteforce.hpp"

namespace orlim {

struct RefineParams {
  // Entries kept per point besides itself while refining: 0 means k + 2, values below k mean k.
  // A longer list finds more of the k nearest at a higher cost per round; two spare entries buy
  // more recall than a round of joins costs on every data set measured (bench/micro/refine.cpp).
  std::size_t list_size = 0;
  // Candidates per point and round, on each side (fresh and old); 0 means the list size.
  std::size_t sample = 0;
  // Upper bound on the rounds of local joins; 0 keeps the starting lists as they are.
  std::size_t max_rounds = 12;
  // Refinement stops after a round that changes fewer than this fraction of all list entries.
  float min_change = 0.003f;
  // Recall wanted, as estimated from `recall_rows` rows checked exactly; 0 turns the estimate off.
  // The joins stop as soon as the estimate reaches it. While it is below it once the rounds stop
  // changing the lists, the lists take the leaves of another partition, with leaves twice as
  // large as the last, and are joined again, up to `extra_partitions` times.
  float target_recall = 0.95f;
  std::size_t recall_rows = 256;
  std::size_t extra_partitions = 2;
};

// What a refinement did: its estimated recall (negative when not estimated), the rounds of joins
// and the extra partitions it ran, and whether it stopped short of the target with the budget
// spent.
struct RefineReport {
  double recall = -1.0;
  std::size_t rounds = 0;
  std::size_t extra_partitions = 0;
  bool short_of_target = false;
};

// The partition settings this strategy was tuned with: carved leaves of at most 512 points, each
// point also in its two next-nearest leaves. Against the build's 2048 and one extra leaf, the
// products cost less and the overlap lets the joins reach across more leaf borders: on the four
// benchmark sets at 100,000 points the call took 10-20 % less time at equal or higher recall.
BuildParams refine_build_params();

// Entries per row of the working lists for `others` reported entries on n points: list_size (k + 2
// when 0), at least `others`, at most n - 1.
std::size_t refine_list_width(std::size_t n, std::size_t others, const RefineParams& refine);

// Whether the exact self-kNN costs less than refining lists of refine_list_width: a round of joins
// measures about 1.5 s^2 pairs per point (s candidates on each side), the exact self-kNN n - 1,
// and several rounds run. So when k or list_size comes close to n, the exact path is taken.
bool exact_is_cheaper(std::size_t n, std::size_t others, const RefineParams& refine);

// Why a refinement for k reported entries on n points cannot run here ("" when it can): its
// working lists and join candidates would need more memory than the machine has. Names the
// parameter to lower (list_size when it asks for more than k + 2 entries, else k).
std::string refine_memory_error(std::size_t n, std::size_t k, const RefineParams& refine);

// Approximate self-kNN of `data`: row i holds i itself, then up to k other points nearest first
// by (squared distance, id), without repeats; stride self_knn_stride(n, k), distances reported as
// reported_distance() of exact sq_l2 values. Of `build`, the partitions read c_max, fanout, runs
// and seed (the seed also drives the sampling of the joins and the random padding of rows the
// leaves leave short); nothing else is read. Runs on the current pool; with one worker the result
// is reproducible for a seed, with more the order of concurrent updates can change it. Fails
// like the build on c_max = 0. The recall is estimated for the k reported neighbours; `report`,
// when given, receives what the call did.
SelfKnn knn_self_refine(const Dataset& data, const BuildParams& build, const RefineParams& refine,
                        std::size_t k, RefineReport* report = nullptr);

}  // namespace orlim
