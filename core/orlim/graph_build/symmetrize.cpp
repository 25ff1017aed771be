#include "orlim/graph_build/symmetrize.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <vector>

#include "orlim/base/failure.hpp"
#include "orlim/base/parallel.hpp"
#include "orlim/base/reverse_rows.hpp"
#include "orlim/base/select.hpp"
#include "orlim/kernels/distance.hpp"

namespace orlim {
namespace {

// Nodes per parallel task: enough to amortise the task's two scratch lists, small enough for
// work stealing to even out nodes whose merged list needs distances.
constexpr std::size_t kNodesPerTask = 256;

// In-edges of every node in compressed rows: the sources u listing w are ids[off[w] .. off[w+1]),
// in ascending u. Out-edges stay in the pruned rows, so only half the edges are scattered.
struct InEdges {
  std::vector<std::size_t> off;
  std::vector<PointId> ids;
};

InEdges collect_in_edges(std::span<const PointId> rows, std::span<const std::uint32_t> degrees,
                         std::size_t n, std::size_t r) {
  for (std::size_t u = 0; u < n; ++u) {
    if (degrees[u] > r) fail("symmetrize_flat: pruned degree exceeds the row width");
  }
  InEdges in;
  reverse_rows(
      n, n, [&](std::size_t u) { return rows.subspan(u * r, degrees[u]); }, in.off, in.ids,
      "symmetrize_flat: pruned list holds an id out of range");
  return in;
}

}  // namespace

FlatAdjacency symmetrize_flat(const Dataset& data, std::span<const PointId> rows,
                              std::span<const std::uint32_t> degrees, std::size_t n, std::size_t r,
                              std::span<const PointId> order) {
  if (n > data.n) fail("symmetrize_flat: more nodes than points");
  if (degrees.size() != n || rows.size() != checked_mul(n, r, "pruned rows")) {
    fail("symmetrize_flat: pruned rows do not match n and r");
  }
  if (!order.empty()) {
    std::vector<std::uint8_t> listed(n, 0);
    for (const PointId v : order) {
      if (v >= n || listed[v]) fail("symmetrize_flat: the order must list every node once");
      listed[v] = 1;
    }
    if (order.size() != n) fail("symmetrize_flat: the order must list every node once");
  }
  const InEdges in = collect_in_edges(rows, degrees, n, r);
  FlatAdjacency out(n, r);

  const SqL2x4Fn dist4 = sq_l2_x4_kernel();
  const std::size_t d = data.d;

  parallel_for_blocks(n, kNodesPerTask, [&](std::size_t lo, std::size_t hi) {
    std::vector<PointId> outs, ids;
    std::vector<std::int32_t> bits;
    outs.reserve(r);
    ids.reserve(2 * r);
    bits.reserve(2 * r + 4);
    for (std::size_t at = lo; at < hi; ++at) {
      const std::size_t v = order.empty() ? at : order[at];
      // Taken out of id order, a node's lists are scattered: the next node's are requested now.
      if (!order.empty() && at + 1 < hi) {
        const std::size_t next = order[at + 1];
        for (std::size_t b = 0; b < r * sizeof(PointId); b += 64) {
          __builtin_prefetch(reinterpret_cast<const char*>(rows.data() + next * r) + b);
        }
        __builtin_prefetch(&in.off[next]);
        __builtin_prefetch(in.ids.data() + in.off[next]);
      }
      // The in-edges arrive in ascending source order, so only the out-edges need sorting before
      // the two lists are merged into one ascending list without repeats.
      const auto own = rows.subspan(v * r, degrees[v]);
      outs.assign(own.begin(), own.end());
      std::sort(outs.begin(), outs.end());
      const auto in_begin = in.ids.begin() + static_cast<std::ptrdiff_t>(in.off[v]);
      const auto in_end = in.ids.begin() + static_cast<std::ptrdiff_t>(in.off[v + 1]);
      ids.resize(outs.size() + static_cast<std::size_t>(in_end - in_begin));
      ids.erase(std::merge(outs.begin(), outs.end(), in_begin, in_end, ids.begin()), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      std::erase(ids, static_cast<PointId>(v));

      const auto row = out.row(v);
      const std::size_t count = ids.size();
      if (count > r) {
        // The r nearest by (distance, id), kept in ascending id order. A NaN (never made from
        // finite data) reads as larger than every number, so it is never kept ahead of one.
        const float* pv = data.row(v);
        bits.resize(count + 4);
        constexpr std::size_t kAhead = 8;  // rows requested ahead of their distance
        for (std::size_t j = 0; j < std::min(kAhead, count); ++j) {
          prefetch_row(data.row(ids[j]), d);
        }
        for (std::size_t j = 0; j < count; j += 4) {
          const float* others[4];
          for (std::size_t q = 0; q < 4; ++q) {
            const std::size_t at = std::min(j + q, count - 1);
            if (at + kAhead < count) prefetch_row(data.row(ids[at + kAhead]), d);
            others[q] = data.row(ids[at]);
          }
          float s[4];
          dist4(pv, others, d, s);
          for (std::size_t q = 0; q < 4; ++q) {
            bits[j + q] = std::bit_cast<std::int32_t>(s[q]) & 0x7FFFFFFF;
          }
        }
        keep_smallest_in_order(bits.data(), ids.data(), count, r);
        std::copy_n(ids.begin(), r, row.begin());
        out.degrees[v] = static_cast<std::uint32_t>(r);
      } else {
        std::copy(ids.begin(), ids.end(), row.begin());
        out.degrees[v] = static_cast<std::uint32_t>(count);
      }
    }
  });
  return out;
}

PointId approx_medoid(const Dataset& data) {
  const std::size_t n = data.n;
  const std::size_t d = data.d;
  if (n == 0) return 0;
  std::vector<float> centroid(d, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const float* x = data.row(i);
    for (std::size_t j = 0; j < d; ++j) centroid[j] += x[j];
  }
  // A reciprocal multiply, not a divide: the rounding of the centroid is part of the contract.
  const float inv = 1.0f / static_cast<float>(n);
  for (float& c : centroid) c *= inv;

  // The distances in blocks of points on the pool, each block's nearest merged in block order:
  // the same answer as one pass in id order.
  const SqL2Fn dist = sq_l2_kernel();
  constexpr std::size_t kPointsPerBlock = 16384;
  const std::size_t blocks = (n + kPointsPerBlock - 1) / kPointsPerBlock;
  std::vector<float> best(blocks, std::numeric_limits<float>::infinity());
  std::vector<PointId> nearest(blocks, 0);
  parallel_for_blocks(blocks, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t b = lo; b < hi; ++b) {
      const std::size_t end = std::min(n, (b + 1) * kPointsPerBlock);
      for (std::size_t i = b * kPointsPerBlock; i < end; ++i) {
        const float s = dist(data.row(i), centroid.data(), d);
        if (s < best[b]) {  // strict: ties keep the smaller id, NaN never wins
          best[b] = s;
          nearest[b] = static_cast<PointId>(i);
        }
      }
    }
  });
  float overall = std::numeric_limits<float>::infinity();
  PointId answer = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (best[b] < overall) {
      overall = best[b];
      answer = nearest[b];
    }
  }
  return answer;
}

}  // namespace orlim
