#include "orlim/partition/ball_carving.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "orlim/base/cancel.hpp"
#include "orlim/base/cpu_features.hpp"
#include "orlim/base/failure.hpp"
#include "orlim/base/parallel.hpp"
#include "orlim/base/profile.hpp"
#include "orlim/kernels/distance.hpp"
#include "orlim/kernels/gemm.hpp"

namespace orlim {
namespace {

// One carving step assigns every id to one of at most this many leaders: len x 64 x d work per
// level, and a bucket label fits in a byte.
constexpr std::size_t kMaxLeaders = 64;
// Up to this depth an oversized bucket that shrank enough is carved again, one level deeper;
// past it every oversized bucket is chunked, so calls nest at most 24 deep whatever the data.
constexpr std::size_t kMaxCarveDepth = 23;
// Up to this many leaves the halo compares each point with every leaf centroid.
constexpr std::size_t kFlatHaloLeaves = 256;
// Above it a point only looks at the leaves of this many nearest groups.
constexpr std::size_t kHaloGroups = 3;

// The product halo draws this many times sqrt(L) pivots: smaller groups, so that the union of
// the groups a leaf's members ask for stays short. At a million clustered points it cut the
// halo's time by half against sqrt(L) groups; the start lists' recall moved by under 0.005 at
// 100,000 points.
constexpr double kProductGroupsPerRoot = 4.0;

// Points per parallel block: each costs up to 64 (carving) or L (halo) distances.
constexpr std::size_t kAssignGrain = 512;
constexpr std::size_t kHaloGrain = 128;

// Working memory of one carving, indexed by position in Leaves::members so that a nested call
// reuses its parent's slice (the parent is done with it by the time the child runs).
struct CarveScratch {
  std::vector<PointId> buffer;       // shuffled copy of a slice, then its ids sorted by bucket
  std::vector<std::uint8_t> bucket;  // nearest leader of the id at each position
  std::vector<float> leaders;        // leader vectors, kMaxLeaders x d
};

// Position of the nearest of k rows of `rows`: only a strictly smaller distance wins, so ties go
// to the lower position, NaN never wins, and position 0 is the answer when nothing wins.
//
// Distances are formed four rows at a time, bit for bit those of sq_l2: one distance alone is
// bound by its accumulation chain, four independent chains are not. The carving asks every point
// for up to 64 of them per level.
inline std::size_t nearest_row(SqL2x4Fn x4, const float* x, const float* rows, std::size_t k,
                               std::size_t d) {
  float best = std::numeric_limits<float>::infinity();
  std::size_t arg = 0;
  for (std::size_t j = 0; j < k; j += 4) {
    const float* b[4];
    for (std::size_t r = 0; r < 4; ++r) b[r] = rows + std::min(j + r, k - 1) * d;
    float out[4];
    x4(x, b, d, out);
    for (std::size_t r = 0; r < std::min<std::size_t>(4, k - j); ++r) {
      if (out[r] < best) {
        best = out[r];
        arg = j + r;
      }
    }
  }
  return arg;
}

// Shuffles members[lo, hi) and closes a leaf after every c_max of them (the last takes the rest).
void append_chunks(Leaves& leaves, std::size_t lo, std::size_t hi, std::size_t c_max, Rng& rng) {
  shuffle(std::span<PointId>(leaves.members.data() + lo, hi - lo), rng);
  for (std::size_t start = lo; start < hi; start += c_max) {
    leaves.offsets.push_back(std::min(start + c_max, hi));
  }
}

// Sorts members[lo, lo + len) by bucket, stably, and returns where each bucket starts (k + 1
// entries, relative to lo).
std::array<std::size_t, kMaxLeaders + 1> sort_by_bucket(Leaves& leaves, std::size_t lo,
                                                        std::size_t len, std::size_t k,
                                                        CarveScratch& scratch) {
  PointId* ids = leaves.members.data() + lo;
  PointId* sorted = scratch.buffer.data() + lo;
  const std::uint8_t* bucket = scratch.bucket.data() + lo;
  std::array<std::size_t, kMaxLeaders + 1> starts{};
  for (std::size_t i = 0; i < len; ++i) ++starts[bucket[i] + 1];
  std::partial_sum(starts.begin(), starts.begin() + k + 1, starts.begin());
  std::array<std::size_t, kMaxLeaders + 1> next = starts;
  for (std::size_t i = 0; i < len; ++i) sorted[next[bucket[i]]++] = ids[i];
  std::copy(sorted, sorted + len, ids);
  return starts;
}

void carve(const Dataset& data, std::size_t c_max, std::size_t lo, std::size_t hi,
           std::size_t depth, Rng& rng, CarveScratch& scratch, Leaves& leaves) {
  const std::size_t len = hi - lo;
  if (len <= c_max) {
    leaves.offsets.push_back(hi);
    return;
  }
  if (c_max == 0) fail("c_max must be at least 1");
  const std::size_t d = data.d;

  // Leaders: the first k of a shuffled copy. The whole copy is shuffled, not just k picks: every
  // later draw continues from where this shuffle leaves the stream.
  PointId* ids = leaves.members.data() + lo;
  std::span<PointId> perm(scratch.buffer.data() + lo, len);
  std::copy(ids, ids + len, perm.begin());
  shuffle(perm, rng);
  const std::size_t k = std::min({std::max<std::size_t>(2 * len / c_max, 2), len, kMaxLeaders});
  for (std::size_t j = 0; j < k; ++j) {
    std::copy(data.row(perm[j]), data.row(perm[j]) + d, scratch.leaders.begin() + j * d);
  }

  // The scan draws nothing, so splitting it over workers cannot change the result.
  parallel_for_blocks(len, kAssignGrain, [&](std::size_t first, std::size_t last) {
    const SqL2x4Fn x4 = sq_l2_x4_kernel();
    for (std::size_t i = first; i < last; ++i) {
      cancellation_point();
      scratch.bucket[lo + i] = static_cast<std::uint8_t>(
          nearest_row(x4, data.row(ids[i]), scratch.leaders.data(), k, d));
    }
  });
  const auto starts = sort_by_bucket(leaves, lo, len, k, scratch);

  // A bucket that kept more than 90% of its parent barely split (duplicates, one tight cluster):
  // carving it again could take many more levels, so it is chunked at random instead.
  const auto limit = static_cast<std::size_t>(0.9 * static_cast<double>(len));
  for (std::size_t b = 0; b < k; ++b) {
    const std::size_t first = lo + starts[b];
    const std::size_t last = lo + starts[b + 1];
    const std::size_t size = last - first;
    if (size == 0) continue;
    if (size <= c_max) {
      leaves.offsets.push_back(last);
    } else if (size > limit || depth > kMaxCarveDepth) {
      append_chunks(leaves, first, last, c_max, rng);
    } else {
      carve(data, c_max, first, last, depth + 1, rng, scratch, leaves);
    }
  }
}

// Element by element, so vectorizing it cannot change any rounding.
inline void add_row(float* __restrict sum, const float* __restrict x, std::size_t d) {
  for (std::size_t j = 0; j < d; ++j) sum[j] += x[j];
}

// Row l of the result is the mean of leaf l's vectors (summed in member order, then scaled by the
// float32 reciprocal of its size); home[p] becomes the leaf holding p.
std::vector<float> leaf_centroids(const Dataset& data, const Leaves& leaves,
                                  std::vector<PointId>& home) {
  const std::size_t d = data.d;
  std::vector<float> centroids(checked_mul(leaves.size(), d, "leaf centroids"), 0.0f);
  home.assign(data.n, kNoPoint);
  parallel_for_blocks(leaves.size(), 16, [&](std::size_t first, std::size_t last) {
    for (std::size_t l = first; l < last; ++l) {
      float* row = centroids.data() + l * d;
      const auto members = leaves.leaf(l);
      for (const PointId p : members) {
        home[p] = static_cast<PointId>(l);
        add_row(row, data.row(p), d);
      }
      const float inv = 1.0f / static_cast<float>(std::max<std::size_t>(members.size(), 1));
      for (std::size_t j = 0; j < d; ++j) row[j] *= inv;
    }
  });
  return centroids;
}

// Coarse groups of leaves for the two-level halo search: ceil(per_root * sqrt(L)) pivot leaves
// (at most L) drawn at random, every leaf in the group of its nearest pivot, groups in CSR form in
// ascending leaf order.
struct LeafGroups {
  std::vector<std::size_t> offsets;  // group g holds leaves[offsets[g], offsets[g + 1])
  std::vector<PointId> leaves;
  std::vector<float> centroids;  // mean of the group's leaf centroids, one row per group

  std::size_t size() const { return offsets.size() - 1; }
  std::span<const PointId> group(std::size_t g) const {
    return {leaves.data() + offsets[g], offsets[g + 1] - offsets[g]};
  }
};

LeafGroups group_leaves(const std::vector<float>& centroids, std::size_t num_leaves, std::size_t d,
                        std::uint64_t seed, double per_root = 1.0) {
  Rng rng(seed ^ kHaloPivotSeedXor);
  const auto k = std::min(
      num_leaves,
      static_cast<std::size_t>(std::ceil(per_root * std::sqrt(static_cast<double>(num_leaves)))));
  std::vector<PointId> order(num_leaves);
  std::iota(order.begin(), order.end(), PointId{0});
  shuffle(std::span<PointId>(order), rng);
  std::vector<float> pivots(k * d);
  for (std::size_t g = 0; g < k; ++g) {
    std::copy_n(centroids.data() + order[g] * d, d, pivots.data() + g * d);
  }

  std::vector<PointId> group_of(num_leaves);
  parallel_for_blocks(num_leaves, 64, [&](std::size_t first, std::size_t last) {
    const SqL2x4Fn x4 = sq_l2_x4_kernel();
    for (std::size_t l = first; l < last; ++l) {
      group_of[l] =
          static_cast<PointId>(nearest_row(x4, centroids.data() + l * d, pivots.data(), k, d));
    }
  });

  LeafGroups groups;
  groups.offsets.assign(k + 1, 0);
  for (const PointId g : group_of) ++groups.offsets[g + 1];
  std::partial_sum(groups.offsets.begin(), groups.offsets.end(), groups.offsets.begin());
  groups.leaves.resize(num_leaves);
  groups.centroids.assign(k * d, 0.0f);
  std::vector<std::size_t> next(groups.offsets.begin(), groups.offsets.end() - 1);
  for (std::size_t l = 0; l < num_leaves; ++l) {
    const PointId g = group_of[l];
    groups.leaves[next[g]++] = static_cast<PointId>(l);
    add_row(groups.centroids.data() + g * d, centroids.data() + l * d, d);
  }
  for (std::size_t g = 0; g < k; ++g) {
    const float inv = 1.0f / static_cast<float>(std::max<std::size_t>(groups.group(g).size(), 1));
    float* row = groups.centroids.data() + g * d;
    for (std::size_t j = 0; j < d; ++j) row[j] *= inv;
  }
  return groups;
}

// Rebuilds the leaves with each point p appended to the leaves of chosen[p * extra ...] (kNoPoint
// marks an unused slot). Points are visited in ascending order, so every leaf gets its new
// members in ascending id order after its carved ones.
void append_halo(Leaves& leaves, const std::vector<PointId>& chosen, std::size_t extra) {
  const std::size_t num_leaves = leaves.size();
  std::vector<std::size_t> added(num_leaves, 0);
  for (const PointId l : chosen) {
    if (l != kNoPoint) ++added[l];
  }
  Leaves out;
  out.offsets.resize(num_leaves + 1);
  out.offsets[0] = 0;
  std::vector<std::size_t> next(num_leaves);
  for (std::size_t l = 0; l < num_leaves; ++l) {
    const auto carved = leaves.leaf(l);
    next[l] = out.offsets[l] + carved.size();
    out.offsets[l + 1] = next[l] + added[l];
  }
  out.members.resize(out.offsets.back());
  for (std::size_t l = 0; l < num_leaves; ++l) {
    const auto carved = leaves.leaf(l);
    std::copy(carved.begin(), carved.end(), out.members.begin() + out.offsets[l]);
  }
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    if (chosen[i] != kNoPoint) out.members[next[chosen[i]]++] = static_cast<PointId>(i / extra);
  }
  leaves = std::move(out);
}

// Rows moved by `origin` into `out` (count x d), their squared norms into `norms`.
void move_rows(const float* const* from, std::size_t count, const float* origin, std::size_t d,
               std::vector<float>& out, std::vector<float>& norms) {
  out.resize(count * d);
  norms.resize(count);
  for (std::size_t i = 0; i < count; ++i)
    norms[i] = move_row(from[i], origin, d, out.data() + i * d);
}

// Offers `nearest` the entries c of [0, count) but those whose id is `skip`, in order, at
// distance (norm + norms[c]) - (dots[c] + dots[c]) (NaN as +infinity), with id id_of(c): the
// same offers as one offer() per entry. Four entries at a time are formed and tested against the
// list's bar, and only those that beat it are offered one by one: most of a row loses.
template <typename IdOf>
void offer_expanded(const float* dots, const float* norms, float norm, std::size_t count,
                    IdOf&& id_of, PointId skip, NearestLeaves& nearest);

#if defined(__x86_64__)
// offer_expanded's loop eight entries at a time, for CPUs with AVX2: the same distances (the
// lane width does not change them) and the same offers, since offer() tests each again against
// the list's current bar, which only falls during a step.
template <typename IdOf>
__attribute__((target("avx2"))) std::size_t offer_expanded_avx2(const float* dots,
                                                                const float* norms, float norm,
                                                                std::size_t count, IdOf& id_of,
                                                                PointId skip,
                                                                NearestLeaves& nearest) {
  const __m256 n = _mm256_set1_ps(norm);
  const __m256 inf = _mm256_set1_ps(INFINITY);
  std::size_t c = 0;
  for (; c + 8 <= count; c += 8) {
    const __m256 g = _mm256_loadu_ps(dots + c);
    __m256 s = _mm256_sub_ps(_mm256_add_ps(n, _mm256_loadu_ps(norms + c)), _mm256_add_ps(g, g));
    s = _mm256_blendv_ps(s, inf, _mm256_cmp_ps(s, s, _CMP_UNORD_Q));
    unsigned mask = nearest.has_room() ? 0xFFu
                                       : static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(
                                             s, _mm256_set1_ps(nearest.bar()), _CMP_LT_OQ)));
    if (mask == 0) continue;
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, s);
    for (std::size_t r = 0; r < 8; ++r) {
      if ((mask >> r) & 1u) {
        const PointId id = id_of(c + r);
        if (id != skip) nearest.offer(lanes[r], id);
      }
    }
  }
  return c;
}
#endif

template <typename IdOf>
void offer_expanded(const float* dots, const float* norms, float norm, std::size_t count,
                    IdOf&& id_of, PointId skip, NearestLeaves& nearest) {
  const auto one = [&](std::size_t c, float s) {
    const PointId id = id_of(c);
    if (id != skip) nearest.offer(std::isnan(s) ? INFINITY : s, id);
  };
  std::size_t c = 0;
#if defined(__x86_64__)
  static const bool wide = use_avx2();
  if (wide) c = offer_expanded_avx2(dots, norms, norm, count, id_of, skip, nearest);
#endif
#if defined(__SSE2__)
  const __m128 n = _mm_set1_ps(norm);
  const __m128 inf = _mm_set1_ps(INFINITY);
  for (; c + 4 <= count; c += 4) {
    const __m128 g = _mm_loadu_ps(dots + c);
    __m128 s = _mm_sub_ps(_mm_add_ps(n, _mm_loadu_ps(norms + c)), _mm_add_ps(g, g));
    const __m128 nan = _mm_cmpunord_ps(s, s);
    s = _mm_or_ps(_mm_andnot_ps(nan, s), _mm_and_ps(nan, inf));
    // A list with room keeps every offer; a full one only what is strictly below its bar.
    unsigned mask =
        nearest.has_room()
            ? 0xFu
            : static_cast<unsigned>(_mm_movemask_ps(_mm_cmplt_ps(s, _mm_set1_ps(nearest.bar()))));
    if (mask == 0) continue;
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, s);
    for (std::size_t r = 0; r < 4; ++r) {
      if ((mask >> r) & 1u) one(c + r, lanes[r]);
    }
  }
#endif
  for (; c < count; ++c) one(c, (norm + norms[c]) - (dots[c] + dots[c]));
}

// partition()'s two-level halo search with every distance from a matrix product. Leaf by leaf,
// the members meet the group centroids in one product; the union of the groups nearest to any
// member (kHaloGroups each) gives the leaf's candidates, whose centroids, stored group by group,
// meet the members in one more product. Each member thus sees at least the leaves partition()
// would show it, at the speed of the products. Everything is moved by the mean centroid first, so
// that the products' norms are of the data's spread, wherever the data sit.
void choose_halo_by_products(const Dataset& data, const Leaves& leaves,
                             const std::vector<float>& centroids, const LeafGroups& groups,
                             std::size_t extra, std::vector<PointId>& chosen) {
  const std::size_t d = data.d;
  const std::size_t num_leaves = leaves.size();
  const std::size_t num_groups = groups.size();
  std::vector<float> origin(d, 0.0f);
  {
    std::vector<double> sums(d, 0.0);
    for (std::size_t l = 0; l < num_leaves; ++l) {
      for (std::size_t j = 0; j < d; ++j) sums[j] += centroids[l * d + j];
    }
    for (std::size_t j = 0; j < d; ++j) {
      const auto m = static_cast<float>(sums[j] / static_cast<double>(num_leaves));
      origin[j] = std::isfinite(m) ? m : 0.0f;
    }
  }
  // Leaf centroids in group order, so that each group's are one block of rows.
  std::vector<const float*> from(num_leaves);
  for (std::size_t i = 0; i < num_leaves; ++i) {
    from[i] = centroids.data() + std::size_t{groups.leaves[i]} * d;
  }
  std::vector<float> leaf_rows;
  std::vector<float> leaf_norms;
  move_rows(from.data(), num_leaves, origin.data(), d, leaf_rows, leaf_norms);
  from.resize(num_groups);
  for (std::size_t g = 0; g < num_groups; ++g) from[g] = groups.centroids.data() + g * d;
  std::vector<float> group_rows;
  std::vector<float> group_norms;
  move_rows(from.data(), num_groups, origin.data(), d, group_rows, group_norms);

  parallel_for_blocks(num_leaves, 1, [&](std::size_t first, std::size_t last) {
    std::vector<const float*> member_rows;
    std::vector<float> rows;
    std::vector<float> norms;
    std::vector<float> dots;
    std::vector<std::uint8_t> wanted(num_groups);
    std::vector<std::size_t> candidates;  // positions in group order of the leaves offered
    std::vector<float> candidate_rows;
    std::vector<float> candidate_norms;
    std::vector<PointId> candidate_ids;
    std::vector<NearestLeaves> nearest;
    NearestLeaves near_groups(std::min(kHaloGroups, num_groups));
    for (std::size_t l = first; l < last; ++l) {
      cancellation_point();
      const auto members = leaves.leaf(l);
      const std::size_t m = members.size();
      if (m == 0) continue;
      member_rows.resize(m);
      for (std::size_t i = 0; i < m; ++i) member_rows[i] = data.row(members[i]);
      move_rows(member_rows.data(), m, origin.data(), d, rows, norms);
      dots.resize(m * num_groups);
      cross_products(rows.data(), m, group_rows.data(), num_groups, d, dots.data());
      std::fill(wanted.begin(), wanted.end(), std::uint8_t{0});
      for (std::size_t i = 0; i < m; ++i) {
        near_groups.reset();
        offer_expanded(
            dots.data() + i * num_groups, group_norms.data(), norms[i], num_groups,
            [](std::size_t c) { return static_cast<PointId>(c); }, kNoPoint, near_groups);
        for (const Neighbor& e : near_groups.best()) wanted[e.id] = 1;
      }
      // The wanted groups' leaves, in group order, as one block of rows: one product for them
      // all rather than one per group (where the data spread evenly, most members of a leaf
      // want different groups, and the leaf then asks for most of them, each only a few
      // leaves wide).
      candidates.clear();
      for (std::size_t c = 0; c < num_groups; ++c) {
        if (wanted[c] != 0) {
          for (std::size_t e = groups.offsets[c]; e < groups.offsets[c + 1]; ++e) {
            candidates.push_back(e);
          }
        }
      }
      const std::size_t count = candidates.size();
      if (nearest.size() < m) nearest.resize(m, NearestLeaves(extra));
      for (std::size_t i = 0; i < m; ++i) nearest[i].reset();
      if (count > 0) {
        candidate_rows.resize(count * d);
        candidate_norms.resize(count);
        candidate_ids.resize(count);
        for (std::size_t e = 0; e < count; ++e) {
          std::copy_n(leaf_rows.data() + candidates[e] * d, d, candidate_rows.data() + e * d);
          candidate_norms[e] = leaf_norms[candidates[e]];
          candidate_ids[e] = groups.leaves[candidates[e]];
        }
        dots.resize(m * count);
        cross_products(rows.data(), m, candidate_rows.data(), count, d, dots.data());
        const PointId* leaf_ids = candidate_ids.data();
        for (std::size_t i = 0; i < m; ++i) {
          offer_expanded(
              dots.data() + i * count, candidate_norms.data(), norms[i], count,
              [leaf_ids](std::size_t e) { return leaf_ids[e]; }, static_cast<PointId>(l),
              nearest[i]);
        }
      }
      for (std::size_t i = 0; i < m; ++i) {
        const auto best = nearest[i].best();
        PointId* slot = chosen.data() + std::size_t{members[i]} * extra;
        for (std::size_t e = 0; e < best.size(); ++e) slot[e] = best[e].id;
      }
    }
  });
}

}  // namespace

void NearestLeaves::insert(float dist, PointId leaf) {
  if (best_.size() < count_) {
    holds_nan_ = holds_nan_ || std::isnan(dist);
    best_.push_back({leaf, dist});
    if (best_.size() < 2) return;
    if (holds_nan_) fail("NaN distance while ranking centroids");
  } else {
    best_.back() = {leaf, dist};  // offer() let through only a strictly nearer distance
  }
  // The new entry is last; moving it before the strictly farther ones keeps equal distances in
  // the order they were offered.
  auto it = best_.end() - 1;
  while (it != best_.begin() && dist < (it - 1)->dist) {
    *it = *(it - 1);
    --it;
  }
  *it = {leaf, dist};
}

void nearest_centroids(const float* x, std::span<const float> centroids, std::size_t d,
                       PointId home, std::span<const PointId> candidates, NearestLeaves& nearest) {
  const SqL2Fn dist = sq_l2_kernel();
  for (const PointId c : candidates) {
    if (c == home) continue;
    nearest.offer(dist(x, centroids.data() + std::size_t{c} * d, d), c);
  }
}

void carve_disjoint(const Dataset& data, std::size_t c_max, std::size_t depth, Rng& rng,
                    Leaves& leaves) {
  const std::size_t lo = leaves.offsets.back();
  const std::size_t hi = leaves.members.size();
  if (lo > hi) fail("carve_disjoint: leaf offsets past the member list");
  CarveScratch scratch;
  if (hi - lo > c_max) {
    scratch.buffer.resize(hi);
    scratch.bucket.resize(hi);
    scratch.leaders.resize(checked_mul(kMaxLeaders, data.d, "carving leaders"));
  }
  carve(data, c_max, lo, hi, depth, rng, scratch, leaves);
}

void add_halo(const Dataset& data, Leaves& leaves, std::size_t fanout, std::uint64_t seed) {
  const std::size_t num_leaves = leaves.size();
  const std::size_t n = data.n;
  const std::size_t d = data.d;
  if (num_leaves < 2 || fanout < 2) return;
  if (leaves.members.size() != n) fail("add_halo: leaves must cover every point exactly once");
  const std::size_t extra = std::min(num_leaves - 1, fanout - 1);

  std::vector<PointId> home;
  const std::vector<float> centroids = leaf_centroids(data, leaves, home);
  const bool flat = num_leaves <= kFlatHaloLeaves;
  std::vector<PointId> all_leaves;
  LeafGroups groups;
  if (flat) {
    all_leaves.resize(num_leaves);
    std::iota(all_leaves.begin(), all_leaves.end(), PointId{0});
  } else {
    groups = group_leaves(centroids, num_leaves, d, seed);
  }

  std::vector<PointId> chosen(checked_mul(n, extra, "halo assignment"), kNoPoint);
  parallel_for_blocks(n, kHaloGrain, [&](std::size_t first, std::size_t last) {
    NearestLeaves nearest(extra);
    NearestLeaves near_groups(kHaloGroups);
    const SqL2Fn dist = sq_l2_kernel();
    for (std::size_t p = first; p < last; ++p) {
      cancellation_point();
      const float* x = data.row(p);
      nearest.reset();
      if (flat) {
        nearest_centroids(x, centroids, d, home[p], all_leaves, nearest);
      } else {
        near_groups.reset();
        for (std::size_t g = 0; g < groups.size(); ++g) {
          near_groups.offer(dist(x, groups.centroids.data() + g * d, d), static_cast<PointId>(g));
        }
        for (const Neighbor& g : near_groups.best()) {
          nearest_centroids(x, centroids, d, home[p], groups.group(g.id), nearest);
        }
      }
      const auto best = nearest.best();
      for (std::size_t i = 0; i < best.size(); ++i) chosen[p * extra + i] = best[i].id;
    }
  });
  append_halo(leaves, chosen, extra);
}

Leaves partition_by_products(const Dataset& data, const BuildParams& params) {
  if (data.n > std::numeric_limits<PointId>::max()) fail("too many points for 32-bit ids");
  if (params.c_max == 0 && data.n > 0) fail("c_max must be at least 1");
  Leaves leaves;
  leaves.members.resize(data.n);
  std::iota(leaves.members.begin(), leaves.members.end(), PointId{0});
  Rng rng(params.seed ^ kCarvingSeedXor);
  Stopwatch timer;
  carve_disjoint(data, params.c_max, 0, rng, leaves);
  if (profiling_enabled()) print_phase_line("carve", timer.seconds());
  const std::size_t num_leaves = leaves.size();
  if (params.fanout < 2 || num_leaves < 2) return leaves;
  const std::size_t extra = std::min(num_leaves - 1, params.fanout - 1);
  if (num_leaves <= kFlatHaloLeaves) {
    // Few leaves: partition()'s own halo, which compares each point with all of them.
    add_halo(data, leaves, params.fanout, params.seed);
    return leaves;
  }
  std::vector<PointId> home;
  const std::vector<float> centroids = leaf_centroids(data, leaves, home);
  const LeafGroups groups =
      group_leaves(centroids, num_leaves, data.d, params.seed, kProductGroupsPerRoot);
  std::vector<PointId> chosen(checked_mul(data.n, extra, "halo assignment"), kNoPoint);
  choose_halo_by_products(data, leaves, centroids, groups, extra, chosen);
  append_halo(leaves, chosen, extra);
  return leaves;
}

Leaves partition(const Dataset& data, const BuildParams& params) {
  if (data.n > std::numeric_limits<PointId>::max()) fail("too many points for 32-bit ids");
  if (params.c_max == 0 && data.n > 0) fail("c_max must be at least 1");
  Leaves leaves;
  leaves.members.resize(data.n);
  std::iota(leaves.members.begin(), leaves.members.end(), PointId{0});
  Rng rng(params.seed ^ kCarvingSeedXor);
  carve_disjoint(data, params.c_max, 0, rng, leaves);
  if (params.fanout > 1 && leaves.size() >= 2) add_halo(data, leaves, params.fanout, params.seed);
  return leaves;
}

}  // namespace orlim
