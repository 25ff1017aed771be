#include "orlim/graph_build/driver.hpp"

#include <algorithm>
#include <mutex>

#include "orlim/base/cancel.hpp"
#include "orlim/base/failure.hpp"
#include "orlim/base/parallel.hpp"
#include "orlim/base/profile.hpp"
#include "orlim/base/rng.hpp"
#include "orlim/graph_build/hyperplanes.hpp"
#include "orlim/graph_build/reservoir.hpp"
#include "orlim/graph_build/robust_prune.hpp"
#include "orlim/graph_build/symmetrize.hpp"
#include "orlim/kernels/distance.hpp"
#include "orlim/kernels/gemm.hpp"
#include "orlim/partition/ball_carving.hpp"
#include "orlim/partition/leaf_nearest.hpp"
#include "orlim/partition/leaf_rows.hpp"

namespace orlim {

namespace {

// Each reservoir with the mutex that guards it during the leaf phase. A worker holds one of
// these at a time, for one point's batch of inserts from one leaf.
struct GuardedReservoirs {
  GuardedReservoirs(std::size_t n, std::size_t capacity) : locks(n) {
    reservoirs.reserve(n);
    for (std::size_t p = 0; p < n; ++p) reservoirs.emplace_back(capacity);
  }
  std::vector<std::mutex> locks;  // locks[p] guards reservoirs[p]
  std::vector<Reservoir> reservoirs;
};

// A leaf row whose product rounding exceeds this share of its nearest distance is measured again.
constexpr float kRefineShare = 0x1p-6f;

// Centring keeps the products' rounding, about margin * (n_i + n_j) with the centred norms (see
// product_margin), far below the distances in a leaf of one tight group, wherever the group lies.
// A leaf that spans groups far apart from each other still has norms that hide the distances
// inside each group, and its rows' nearest would be picked, and stored, by rounding noise. Such a
// row (its bound above a share of its nearest distance) is repaired here: every entry that could
// still be among the k nearest (its lower bound at most the k-th's upper bound) is replaced by
// its exact distance; the others are certainly farther. Rows with exact duplicates come here too
// and cost about k exact distances. Returns whether the row changed, so that the caller selects
// again.
bool refine_leaf_row(const Dataset& data, std::span<const PointId> ids, const LeafRows& leaf,
                     std::size_t i, const std::uint64_t* keys, std::size_t k, float margin,
                     float* row) {
  const float* norms = leaf.norms.data();
  float widest = 0.0f;
  for (std::size_t c = 0; c < k; ++c) widest = std::max(widest, norms[key_index(keys[c])]);
  const float err = margin * (norms[i] + widest);
  if (err <= kRefineShare * key_dist(keys[0])) return false;
  const float upper = key_dist(keys[k - 1]) + err;
  const float* own = data.row(ids[i]);
  const SqL2Fn dist = sq_l2_kernel();
  for (std::size_t j = 0; j < leaf.t; ++j) {
    if (j == i || row[j] - margin * (norms[i] + norms[j]) > upper) continue;
    const float s = dist(own, data.row(ids[j]), data.d);
    row[j] = s > 0.0f ? s : 0.0f;  // NaN to 0, as the kernel does
  }
  return true;
}

// Offers every member of one leaf its nearest leaf-mates.
void leaf_work(const Dataset& data, std::span<const PointId> ids, const Projections& proj,
               std::size_t l_max, GuardedReservoirs& store, LeafScratch& scratch) {
  const std::size_t t = ids.size();
  if (t <= 1) return;
  const std::size_t k = std::min(t - 1, l_max);
  if (k == 0) return;
  // Every member's projection row is read by up to k relative codes per member: gathered once in
  // leaf order, they stay in cache instead of costing a miss per code.
  const std::size_t m = proj.m;
  scratch.side.resize(t * m);
  for (std::size_t i = 0; i < t; ++i) {
    std::copy_n(proj.row(ids[i]), m, scratch.side.data() + i * m);
  }
  const float margin = product_margin(data.d);
  for_each_leaf_row(data, ids, scratch, [&](std::size_t i, float* row) {
    // The reservoirs of the next members are scattered in memory: ask for them early.
    if (i + 2 < t) {
      __builtin_prefetch(&store.reservoirs[ids[i + 2]]);
      __builtin_prefetch(&store.locks[ids[i + 2]]);
    }
    if (i + 1 < t) {
      const Slot* next = store.reservoirs[ids[i + 1]].slots().data();
      for (std::size_t b = 0; b < l_max * sizeof(Slot); b += 64) {
        __builtin_prefetch(reinterpret_cast<const char*>(next) + b);
      }
    }
    const std::uint64_t* keys = nearest_leaf_keys(row, t, i, k, scratch.nearest);
    if (refine_leaf_row(data, ids, scratch.leaf, i, keys, k, margin, row)) {
      keys = nearest_leaf_keys(row, t, i, k, scratch.nearest);
    }
    const float* own = scratch.side.data() + i * m;
    const PointId p = ids[i];
    std::lock_guard<std::mutex> lock(store.locks[p]);
    Reservoir& reservoir = store.reservoirs[p];
    for (std::size_t c = 0; c < k; ++c) {
      const std::size_t q = key_index(keys[c]);
      reservoir.insert(ids[q], relative_code(scratch.side.data() + q * m, own, m),
                       key_dist(keys[c]));
    }
  });
}

// Every point once, in the order of its first leaf: points that share a leaf share most of their
// candidates, so the prune phase, taken in this order, finds the candidates' rows still in cache
// from the points before. Any order gives the same rows; this one only reads memory less.
std::vector<PointId> leaf_order(const Leaves& leaves, std::size_t n) {
  std::vector<PointId> order;
  order.reserve(n);
  std::vector<std::uint8_t> seen(n, 0);
  for (const PointId p : leaves.members) {
    if (seen[p]) continue;
    seen[p] = 1;
    order.push_back(p);
  }
  for (std::size_t p = 0; p < n; ++p) {
    if (!seen[p]) order.push_back(static_cast<PointId>(p));
  }
  return order;
}

// Returns the points in the order of the first run's leaves (leaf_order).
std::vector<PointId> run_leaf_phase(const Dataset& data, const BuildParams& params,
                                    const Projections& proj, GuardedReservoirs& store,
                                    bool profiling) {
  std::vector<PointId> order;
  const std::size_t runs = std::max<std::size_t>(params.runs, 1);
  for (std::size_t j = 0; j < runs; ++j) {
    BuildParams run_params = params;
    run_params.seed = run_seed(params.seed, j);
    const Leaves leaves = partition(data, run_params);
    if (profiling) {
      const double repl = static_cast<double>(leaves.members.size()) / static_cast<double>(data.n);
      print_run_line(j + 1, runs, leaves.size(), repl);
    }
    for_each_leaf(leaves, [&](std::span<const PointId> ids, LeafScratch& scratch) {
      leaf_work(data, ids, proj, params.l_max, store, scratch);
    });
    if (j == 0) order = leaf_order(leaves, data.n);
  }
  return order;
}

// Empties each reservoir in distance order, keeps the first c candidates if asked, and prunes
// the rest into the point's row of `pruned`, taking the points in `order` (each once). Each task
// owns its points' reservoirs and rows.
void run_prune_phase(const Dataset& data, const BuildParams& params, std::size_t c,
                     std::span<const PointId> order, GuardedReservoirs& store,
                     FlatAdjacency& pruned, RetainedCands& retained) {
  parallel_for_blocks(data.n, 64, [&](std::size_t lo, std::size_t hi) {
    std::vector<Neighbor> sorted;
    PruneScratch scratch;
    for (std::size_t at = lo; at < hi; ++at) {
      cancellation_point();
      const std::size_t p = order[at];
      // The next point's slots, scattered in memory, are requested while this one is pruned.
      if (at + 1 < hi) {
        const Slot* next = store.reservoirs[order[at + 1]].slots().data();
        for (std::size_t b = 0; b < params.l_max * sizeof(Slot); b += 64) {
          __builtin_prefetch(reinterpret_cast<const char*>(next) + b);
        }
      }
      store.reservoirs[p].into_sorted(sorted);
      if (c > 0) {
        const std::size_t keep = std::min(c, sorted.size());
        std::copy_n(sorted.begin(), keep,
                    retained.slots.begin() + static_cast<std::ptrdiff_t>(p * c));
        retained.counts[p] = static_cast<std::uint32_t>(keep);
      }
      const std::size_t degree = robust_prune_into(data, static_cast<PointId>(p), sorted,
                                                   params.alpha, pruned.row(p), scratch);
      pruned.degrees[p] = static_cast<std::uint32_t>(degree);
      store.reservoirs[p] = Reservoir();  // its slots are not needed again
    }
  });
}

}  // namespace

BuiltIndex build_index_with_cands(const Dataset& data, const BuildParams& params, std::size_t c) {
  const std::size_t n = data.n;
  if (n == 0) return BuiltIndex{Graph::from_adjacency({}, 0), RetainedCands{}};
  const bool profiling = profiling_enabled();
  Stopwatch timer;
  const Hyperplanes planes(params.m, data.d, params.seed);
  const Projections proj = sketch_all(planes, data);
  if (profiling) print_phase_line("sketch", timer.seconds());
  timer.restart();
  // Width-0 pruned rows could hold no edge at all; the partitioner rejects c_max = 0 itself.
  if (params.r == 0) fail("r must be at least 1");

  // A point has at most n - 1 others to link to: rows wider than that would only take memory
  // (r may be far larger than n), and the graph comes out the same.
  const std::size_t width = std::min<std::size_t>(params.r, std::max<std::size_t>(n - 1, 1));
  FlatAdjacency pruned(n, width);
  RetainedCands retained;
  std::vector<PointId> order;
  {
    GuardedReservoirs store(n, params.l_max);
    order = run_leaf_phase(data, params, proj, store, profiling);
    if (profiling) print_phase_line("leaf+hashprune", timer.seconds());
    timer.restart();

    if (c > 0) {
      retained.width = c;
      retained.slots.resize(checked_mul(n, c, "retained candidates"));
      retained.counts.assign(n, 0);
    }
    run_prune_phase(data, params, c, order, store, pruned, retained);
  }
  if (profiling) print_phase_line("robustprune", timer.seconds());
  timer.restart();

  const PointId entry = approx_medoid(data);
  const FlatAdjacency both_ways =
      symmetrize_flat(data, pruned.slots, pruned.degrees, n, width, order);
  BuiltIndex out{Graph::from_flat(both_ways, entry), std::move(retained)};
  if (profiling) print_phase_line("symmetrize", timer.seconds());
  return out;
}

}  // namespace orlim
