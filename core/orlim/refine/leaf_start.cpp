#include "orlim/refine/leaf_start.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "orlim/base/cancel.hpp"
#include "orlim/base/failure.hpp"
#include "orlim/base/parallel.hpp"
#include "orlim/base/profile.hpp"
#include "orlim/base/rng.hpp"
#include "orlim/kernels/distance.hpp"
#include "orlim/kernels/gemm.hpp"
#include "orlim/partition/ball_carving.hpp"
#include "orlim/partition/leaf_nearest.hpp"
#include "orlim/partition/leaf_rows.hpp"

namespace orlim {

namespace {

// Offers every member of one leaf its nearest leaf-mates: a member whose list is not yet full
// selects them from its row; a full one only offers the entries below its list's worst distance.
void leaf_offers(const Dataset& data, std::span<const PointId> ids, NeighborLists& lists,
                 LeafScratch& scratch) {
  const std::size_t t = ids.size();
  if (t <= 1) return;
  const std::size_t k = std::min(t - 1, lists.width());
  if (k == 0) return;
  // Members' records lie anywhere in the lists: each is asked for a few rows ahead of its own,
  // whose selection then hides the miss.
  constexpr std::size_t kAhead = 4;
  for (std::size_t i = 0; i < std::min(t, kAhead); ++i) lists.prefetch(ids[i]);
  // A row's offers go to its member's list under one taking of its lock.
  scratch.offer_ids.resize(t);
  scratch.offer_dists.resize(t);
  PointId* offer_ids = scratch.offer_ids.data();
  float* offer_dists = scratch.offer_dists.data();
  auto visit = [&](std::size_t i, const float* row) {
    if (i + kAhead < t) lists.prefetch(ids[i + kAhead]);
    const PointId p = ids[i];
    const float worst = lists.worst(p);
    std::size_t offers = 0;
    float limit = worst;
    if (std::isinf(worst)) {
      // One key past the k-th, when the leaf has it, shows whether members tie with the k-th.
      const std::size_t wanted = std::min(k + 1, t - 1);
      const std::uint64_t* keys = nearest_leaf_keys(row, t, i, wanted, scratch.nearest);
      for (std::size_t c = 0; c < k; ++c) {
        offer_ids[c] = ids[key_index(keys[c])];
        offer_dists[c] = key_dist(keys[c]);
      }
      offers = k;
      // The selection breaks ties by leaf position, the lists by id: when members tie with the
      // k-th (duplicate points do), all of them are offered, or which ones a list keeps would
      // depend on whether another leaf had filled it first.
      limit = key_dist(keys[k - 1]);
      if (wanted == k || key_dist(keys[k]) > limit) {
        limit = -1.0f;  // no ties: the selection stands
      } else {
        offers = 0;
      }
    }
    if (limit >= 0.0f) {
      std::size_t count = 0;
      const std::uint32_t* picks = leaf_entries_at_most(row, t, limit, scratch.nearest, count);
      for (std::size_t e = 0; e < count; ++e) {
        const std::size_t j = picks[e];
        offer_ids[offers] = ids[j];
        offer_dists[offers] = row[j];
        offers += j != i ? 1 : 0;
      }
    }
    lists.offer_all(p, offer_ids, offer_dists, offers);
  };
  for_each_symmetric_leaf_row(data, ids, scratch, visit);
}

// Offers every pair of one leaf's members to both members' lists, when the lists are already
// full (an extra partition comes to refined lists): a pair then matters only to a list whose
// worst entry it beats, so each pair is tested once for both, from the upper triangle of the
// leaf's distance matrix, half the products and half the passes of whole rows. The worsts are
// read once per leaf and after each accepted offer; one lowered by another worker meanwhile only
// lets a few more pairs reach offer(), which tests again.
void leaf_pair_offers(const Dataset& data, std::span<const PointId> ids, NeighborLists& lists,
                      LeafScratch& scratch) {
  const std::size_t t = ids.size();
  if (t <= 1) return;
  std::vector<float>& limits = scratch.side;
  limits.resize(t);
  for (std::size_t j = 0; j < t; ++j) limits[j] = lists.worst(ids[j]);
  auto visit = [&](std::size_t i, const float* dots) {
    const PointId p = ids[i];
    const float* norms = scratch.leaf.norms.data();
    std::size_t count = 0;
    const std::uint32_t* picks =
        leaf_pairs_within(dots, norms + i + 1, limits.data() + i + 1, t - i - 1, norms[i],
                          lists.worst(p), scratch.nearest, count);
    const float* dists = scratch.nearest.dists.data();
    for (std::size_t e = 0; e < count; ++e) {
      const std::size_t j = i + 1 + picks[e];
      const PointId q = ids[j];
      lists.offer_nearer(p, q, dists[e]);
      if (lists.offer_nearer(q, p, dists[e])) limits[j] = lists.worst(q);
    }
  };
  for_each_leaf_upper_row(data, ids, scratch, visit);
}

// Replaces each row's leaf distances by exact ones, in the order they give. Rows are taken in
// `order` when there is one: leaf by leaf, consecutive rows share most of their entries, whose
// vectors are then still in cache (at 100,000 points the vectors do not fit it; in id order
// nearly every entry missed).
void measure_exactly(const Dataset& data, NeighborLists& lists, std::span<const PointId> order) {
  const auto point_at = [&](std::size_t pos) {
    return order.empty() ? static_cast<PointId>(pos) : order[pos];
  };
  parallel_for_blocks(data.n, 64, [&](std::size_t lo, std::size_t hi) {
    const SqL2x4Fn x4 = sq_l2_x4_kernel();
    std::vector<PointId> ids(lists.width());
    for (std::size_t pos = lo; pos < hi; ++pos) {
      const PointId p = point_at(pos);
      std::size_t count = 0;
      for (const Neighbor& e : lists.row(p)) {
        if (e.id != kNoPoint) ids[count++] = e.id;
      }
      lists.clear(p);
      const float* a = data.row(p);
      for (std::size_t t = 0; t < count; t += 4) {
        const float* b[4];
        for (std::size_t r = 0; r < 4; ++r) b[r] = data.row(ids[std::min(t + r, count - 1)]);
        float out[4];
        x4(a, b, data.d, out);
        for (std::size_t r = 0; r < std::min<std::size_t>(4, count - t); ++r) {
          lists.insert(p, ids[t + r], out[r]);
        }
      }
    }
  });
}

// Every point once, in the order of its first appearance among the leaves' members.
std::vector<PointId> leaf_order(const Leaves& leaves, std::size_t n) {
  std::vector<PointId> order;
  order.reserve(n);
  std::vector<std::uint8_t> seen(n, 0);
  for (const PointId p : leaves.members) {
    if (seen[p] != 0) continue;
    seen[p] = 1;
    order.push_back(p);
  }
  return order;
}

// Leaves of each point the joins compare: a test costs their square per pair, and a large fanout
// would make it cost more than the distance it saves. Keeping fewer only skips fewer pairs.
constexpr std::size_t kMaxMateLeaves = 4;

// Each point's leaves, in leaf order; a point in more leaves than `width` keeps its first ones.
LeafMates leaf_mates(const Leaves& leaves, std::size_t n, std::size_t width) {
  LeafMates mates;
  mates.width = width;
  mates.leaves.assign(checked_mul(n, width, "leaf memberships"), kNoPoint);
  for (std::size_t l = 0; l < leaves.size(); ++l) {
    for (const PointId p : leaves.leaf(l)) {
      PointId* row = mates.leaves.data() + std::size_t{p} * width;
      for (std::size_t j = 0; j < width; ++j) {
        if (row[j] != kNoPoint) continue;
        row[j] = static_cast<PointId>(l);
        break;
      }
    }
  }
  return mates;
}

// Offers every leaf of one partition to the lists; `full` when every list is already full.
void offer_partition(const Dataset& data, const BuildParams& params, NeighborLists& lists,
                     std::vector<PointId>* order, LeafMates* mates, bool full) {
  const bool profiling = profiling_enabled();
  Stopwatch timer;
  const Leaves leaves = partition_by_products(data, params);
  if (order != nullptr) *order = leaf_order(leaves, data.n);
  if (mates != nullptr) {
    *mates = leaf_mates(leaves, data.n, std::clamp<std::size_t>(params.fanout, 1, kMaxMateLeaves));
  }
  if (profiling) print_phase_line("partition", timer.seconds());
  timer.restart();
  for_each_leaf(leaves, [&](std::span<const PointId> ids, LeafScratch& scratch) {
    if (full) {
      leaf_pair_offers(data, ids, lists, scratch);
    } else {
      leaf_offers(data, ids, lists, scratch);
    }
  });
  if (profiling) print_phase_line("leaf offers", timer.seconds());
}

}  // namespace

std::size_t add_from_leaves(const Dataset& data, const BuildParams& params, NeighborLists& lists) {
  if (data.n == 0 || lists.width() == 0) return 0;
  // Fresh flags tell this partition's entries apart: the rows' own are set aside meanwhile.
  const std::size_t n = data.n;
  const std::size_t w = lists.width();
  std::vector<std::uint8_t> was_fresh(checked_mul(n, w, "fresh flags"));
  std::vector<PointId> before(n * w);
  parallel_for_blocks(n, 256, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t p = lo; p < hi; ++p) {
      const auto row = lists.row(p);
      const auto fresh = lists.fresh(p);
      for (std::size_t j = 0; j < w; ++j) {
        before[p * w + j] = row[j].id;
        was_fresh[p * w + j] = fresh[j];
      }
    }
  });
  bool full = true;
  for (std::size_t p = 0; p < n && full; ++p) full = lists.row(p)[w - 1].id != kNoPoint;
  const std::size_t runs = std::max<std::size_t>(params.runs, 1);
  for (std::size_t j = 0; j < runs; ++j) {
    BuildParams run_params = params;
    run_params.seed = run_seed(params.seed, j);
    offer_partition(data, run_params, lists, nullptr, nullptr, full);
  }
  std::atomic<std::size_t> added{0};
  parallel_for_blocks(n, 64, [&](std::size_t lo, std::size_t hi) {
    const SqL2Fn exact = sq_l2_kernel();
    std::vector<Neighbor> entries(w);
    std::vector<std::uint8_t> flags(w);
    std::size_t local = 0;
    for (std::size_t p = lo; p < hi; ++p) {
      const auto row = lists.row(p);
      const PointId* old_ids = before.data() + p * w;
      std::size_t count = 0;
      for (std::size_t j = 0; j < w; ++j) {
        if (row[j].id == kNoPoint) continue;
        const PointId* at = std::find(old_ids, old_ids + w, row[j].id);
        const bool kept = at != old_ids + w;
        // A kept entry flagged fresh may have been offered again at its leaf distance, which
        // then replaced its exact one: it is measured again too.
        const bool measured = kept && lists.fresh(p)[j] == 0;
        entries[count] = {row[j].id,
                          measured ? row[j].dist : exact(data.row(p), data.row(row[j].id), data.d)};
        flags[count++] = kept ? was_fresh[p * w + static_cast<std::size_t>(at - old_ids)] : 1;
        local += kept ? 0 : 1;
      }
      lists.clear(static_cast<PointId>(p));
      for (std::size_t e = 0; e < count; ++e)
        lists.insert(static_cast<PointId>(p), entries[e].id, entries[e].dist);
      const auto now = lists.row(p);
      const auto fresh = lists.fresh(p);
      for (std::size_t j = 0; j < w; ++j) {
        for (std::size_t e = 0; e < count; ++e) {
          if (entries[e].id == now[j].id) fresh[j] = flags[e];
        }
      }
    }
    added.fetch_add(local, std::memory_order_relaxed);
  });
  return added.load();
}

void fill_from_leaves(const Dataset& data, const BuildParams& params, NeighborLists& lists,
                      std::vector<PointId>* order, LeafMates* mates) {
  if (data.n == 0 || lists.width() == 0) return;
  const std::size_t runs = std::max<std::size_t>(params.runs, 1);
  for (std::size_t j = 0; j < runs; ++j) {
    BuildParams run_params = params;
    run_params.seed = run_seed(params.seed, j);
    offer_partition(data, run_params, lists, j == 0 ? order : nullptr, j == 0 ? mates : nullptr,
                    false);
  }
  Stopwatch timer;
  // The order is every point once (the leaves cover them all); anything else falls back to ids.
  const bool ordered = order != nullptr && order->size() == data.n;
  measure_exactly(data, lists,
                  ordered ? std::span<const PointId>(*order) : std::span<const PointId>());
  if (profiling_enabled()) print_phase_line("exact lists", timer.seconds());
}

}  // namespace orlim
