#include "orlim/refine/recall_sample.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "orlim/base/cancel.hpp"
#include "orlim/base/failure.hpp"
#include "orlim/base/parallel.hpp"
#include "orlim/base/rng.hpp"
#include "orlim/kernels/distance.hpp"
#include "orlim/kernels/gemm.hpp"

namespace orlim {

namespace {

// Sampled rows per task, and points per product: a task's product block is kRowsPerTask x
// kPointsPerBlock floats (512 KiB), and its rows are read once per block of points.
constexpr std::size_t kRowsPerTask = 32;
constexpr std::size_t kPointsPerBlock = 4096;

// Rows measured exactly per sampled row: the product's rounding can reorder near-ties around
// the k-th distance, never by many places.
std::size_t screened(std::size_t k, std::size_t n) { return std::min(n - 1, 2 * k + 16); }

// Distances of a group tested at once against the bound.
constexpr std::size_t kScanLanes = 64;

// dots[j] becomes (own + norms[j]) - 2 dots[j], element by element (the compiler may vectorize
// it without changing a bit).
void distances_from_products(float own, const float* __restrict norms, std::size_t count,
                             float* __restrict dots) {
  for (std::size_t j = 0; j < count; ++j) dots[j] = (own + norms[j]) - (dots[j] + dots[j]);
}

// Whether any of dists[0, count) is below `bound` (NaN is not), without a branch per entry.
bool any_below(const float* dists, std::size_t count, float bound) {
  int any = 0;
  for (std::size_t j = 0; j < count; ++j) any |= dists[j] < bound ? 1 : 0;
  return any != 0;
}

// The `keep` smallest (distance, id) pairs offered, unordered; the largest kept is tracked so
// that most offers are one comparison.
struct Smallest {
  void offer(float dist, PointId id) {
    if (items.size() < keep) {
      items.push_back({id, dist});
      if (items.size() == keep) find_largest();
      return;
    }
    if (!(dist < items[largest].dist)) return;
    items[largest] = {id, dist};
    find_largest();
  }
  void find_largest() {
    largest = 0;
    for (std::size_t j = 1; j < items.size(); ++j) {
      if (items[largest].dist < items[j].dist) largest = j;
    }
  }
  float bound() const { return items.size() < keep ? INFINITY : items[largest].dist; }

  std::vector<Neighbor> items;
  std::size_t keep = 0;
  std::size_t largest = 0;
};

}  // namespace

RecallSample draw_recall_sample(const Dataset& data, std::size_t count, std::size_t k,
                                std::uint64_t seed) {
  RecallSample out;
  const std::size_t n = data.n;
  out.k = k;
  if (n < 2 || k == 0 || count == 0 || data.d == 0) return out;
  if (k >= n) fail("recall sample: k must be below n");
  // A partial shuffle: the first `count` of a random permutation, drawn on the calling thread.
  const std::size_t s = std::min(count, n);
  {
    std::vector<PointId> perm(n);
    std::iota(perm.begin(), perm.end(), PointId{0});
    Rng rng(seed);
    for (std::size_t i = 0; i < s; ++i) {
      const std::size_t j = i + static_cast<std::size_t>(uniform_index(rng, n - i));
      std::swap(perm[i], perm[j]);
    }
    out.rows.assign(perm.begin(), perm.begin() + static_cast<std::ptrdiff_t>(s));
  }
  out.kth.assign(s, INFINITY);
  const std::size_t keep = screened(k, n);
  const std::size_t d = data.d;
  parallel_for_blocks(s, kRowsPerTask, [&](std::size_t lo, std::size_t hi) {
    const std::size_t m = hi - lo;
    std::vector<float> rows(m * d);
    for (std::size_t i = 0; i < m; ++i) {
      std::copy_n(data.row(out.rows[lo + i]), d, rows.data() + i * d);
    }
    std::vector<Smallest> best(m);
    for (Smallest& b : best) b.keep = keep;
    std::vector<float> block(m * kPointsPerBlock);
    for (std::size_t p0 = 0; p0 < n; p0 += kPointsPerBlock) {
      cancellation_point();
      const std::size_t p1 = std::min(n, p0 + kPointsPerBlock);
      const std::size_t b = p1 - p0;
      cross_products(rows.data(), m, data.row(p0), b, d, block.data());
      for (std::size_t i = 0; i < m; ++i) {
        const PointId self = out.rows[lo + i];
        const float own = data.norms[self];
        float* g = block.data() + i * b;
        distances_from_products(own, data.norms.data() + p0, b, g);
        Smallest& mine = best[i];
        float bound = mine.bound();
        for (std::size_t j0 = 0; j0 < b; j0 += kScanLanes) {
          const std::size_t j1 = std::min(b, j0 + kScanLanes);
          // Once the bound has settled nearly every group of distances loses against it.
          if (!any_below(g + j0, j1 - j0, bound)) continue;
          for (std::size_t j = j0; j < j1; ++j) {
            if (!(g[j] < bound) || p0 + j == self) continue;
            mine.offer(g[j], static_cast<PointId>(p0 + j));
            bound = mine.bound();
          }
        }
      }
    }
    const SqL2Fn exact = sq_l2_kernel();
    std::vector<float> dists;
    for (std::size_t i = 0; i < m; ++i) {
      const PointId self = out.rows[lo + i];
      dists.clear();
      for (const Neighbor& e : best[i].items) {
        dists.push_back(exact(data.row(self), data.row(e.id), d));
      }
      if (dists.size() < k) continue;  // non-finite values everywhere: nothing to check against
      std::nth_element(dists.begin(), dists.begin() + static_cast<std::ptrdiff_t>(k - 1),
                       dists.end());
      out.kth[lo + i] = dists[k - 1];
    }
  });
  return out;
}

double estimate_recall(const RecallSample& sample, const NeighborLists& lists) {
  if (sample.empty()) return 1.0;
  const std::size_t k = std::min(sample.k, lists.width());
  std::size_t found = 0;
  for (std::size_t i = 0; i < sample.rows.size(); ++i) {
    const auto row = lists.row(sample.rows[i]);
    for (std::size_t j = 0; j < k; ++j) {
      found += row[j].id != kNoPoint && row[j].dist <= sample.kth[i] ? 1 : 0;
    }
  }
  return static_cast<double>(found) / static_cast<double>(sample.rows.size() * sample.k);
}

}  // namespace orlim
