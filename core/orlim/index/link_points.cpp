/*
 * Links new points into an existing graph in two passes. First, each new point's candidates are
 * scored, sorted, deduplicated, cut to kMaxLinkCandidates and pruned by robust_prune_into into its
 * own slot of r out-edges. Then the chosen edges are inverted into per-target lists of reverse
 * edges. Each touched row (every new point, and every old point some new point chose) is rebuilt
 * from its base entries plus those reverse edges. lay_out_rows then joins the rebuilt rows with
 * the untouched old ones.
 */
#include "orlim/index/link_points.hpp"

#include <algorithm>

#include "orlim/base/cancel.hpp"
#include "orlim/base/failure.hpp"
#include "orlim/base/parallel.hpp"
#include "orlim/graph_build/robust_prune.hpp"
#include "orlim/kernels/distance.hpp"

namespace orlim {

namespace {

// New points per parallel task; each task sets up its scratch vectors once for its whole block.
constexpr std::size_t kPointsPerTask = 64;

// Squared distances from row p to the rows of `ids`, four at a time (bit for bit sq_l2).
void score(const Dataset& data, PointId p, std::span<const PointId> ids,
           std::vector<Neighbor>& out) {
  const float* from = data.row(p);
  const std::size_t count = ids.size();
  std::size_t j = 0;
  // Full groups of four use the four-row kernel, and the next loop scores the 0 to 3 left over;
  // for example, 10 ids give two groups and two single calls.
  for (; j + 4 <= count; j += 4) {
    const float* rows[4] = {data.row(ids[j]), data.row(ids[j + 1]), data.row(ids[j + 2]),
                            data.row(ids[j + 3])};
    float dist[4];
    sq_l2_x4(from, rows, data.d, dist);
    for (std::size_t b = 0; b < 4; ++b) out.push_back({ids[j + b], dist[b]});
  }
  for (; j < count; ++j) out.push_back({ids[j], sq_l2(from, data.row(ids[j]), data.d)});
}

// Ties by id, NaN as +infinity.
bool closer(const Neighbor& a, const Neighbor& b) {
  const float da = dist_key(a.dist), db = dist_key(b.dist);
  return da < db || (da == db && a.id < b.id);
}

// The pruned out-edges of every new point, r slots each (kNoPoint pads), and their counts.
void prune_new_points(const Dataset& data, std::size_t old_n, std::span<const PointId> cands,
                      std::size_t width, std::size_t r, float alpha, std::vector<PointId>& out,
                      std::vector<std::size_t>& counts) {
  const std::size_t m = data.n - old_n;
  // New point p owns slot p of r entries. Slots start as kNoPoint and counts at 0, so later passes
  // read only the first counts[p] entries of a slot.
  out.assign(checked_mul(m, r, "linked rows"), kNoPoint);
  counts.assign(m, 0);
  parallel_for_blocks(m, kPointsPerTask, [&](std::size_t lo, std::size_t hi) {
    PruneScratch scratch;
    std::vector<Neighbor> list;
    std::vector<PointId> ids;
    for (std::size_t p = lo; p < hi; ++p) {
      const auto self = static_cast<PointId>(old_n + p);
      ids.clear();
      for (std::size_t j = 0; j < width; ++j) {
        const PointId c = cands[p * width + j];
        if (c == kNoPoint || c == self) continue;
        // Ids are checked only after kNoPoint and self are dropped, and before data.row reads
        // them.
        if (c >= data.n) fail("a candidate id is not below n");
        ids.push_back(c);
      }
      list.clear();
      score(data, self, ids, list);
      // Sorting by (distance, id) brings repeats together for unique and lets the cut below keep
      // the nearest candidates.
      std::sort(list.begin(), list.end(), closer);
      // Repeats of an id have the same distance, so they sit side by side.
      list.erase(std::unique(list.begin(), list.end(),
                             [](const Neighbor& a, const Neighbor& b) { return a.id == b.id; }),
                 list.end());
      if (list.size() > kMaxLinkCandidates) list.resize(kMaxLinkCandidates);
      // The returned count is the row's length; the rest of the slot stays kNoPoint.
      counts[p] = robust_prune_into(data, self, list, alpha, {out.data() + p * r, r}, scratch);
    }
  });
}

// The final list of row v: `base`, then `incoming`, without repeats or v itself, cut to the r
// nearest when longer.
void finish_row(const Dataset& data, PointId v, std::span<const PointId> base,
                std::span<const PointId> incoming, std::size_t r, std::vector<Neighbor>& scored,
                std::vector<PointId>& row) {
  row.clear();
  for (const auto& part : {base, incoming}) {
    for (const PointId u : part) {
      // The linear search keeps each id's first occurrence in base-then-incoming order, at a cost
      // of the square of the row length.
      if (u != v && std::find(row.begin(), row.end(), u) == row.end()) row.push_back(u);
    }
  }
  // A row of at most r entries keeps that order. A longer one becomes its r nearest in distance
  // order; for example, r = 2 with distances 5, 1, 3 gives the second id, then the third.
  if (row.size() <= r) return;
  scored.clear();
  score(data, v, row, scored);
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(r), scored.end(),
                    closer);
  row.resize(r);
  for (std::size_t j = 0; j < r; ++j) row[j] = scored[j].id;
}

}  // namespace

LinkedRows link_points(const Dataset& data, GraphView graph, std::span<const PointId> cands,
                       std::size_t width, std::size_t r, float alpha) {
  const std::size_t old_n = graph.n();
  const std::size_t n = data.n;
  if (old_n > n) fail("the graph has more points than the data");
  const std::size_t m = n - old_n;
  if (cands.size() != checked_mul(m, width, "candidate lists")) {
    fail("candidate lists must hold width entries per new point");
  }
  if (r == 0) fail("linking needs r >= 1");
  std::vector<PointId> out;
  std::vector<std::size_t> out_counts;
  prune_new_points(data, old_n, cands, width, r, alpha, out, out_counts);
  cancellation_point();

  // Reverse edges grouped by target, each group in the new points' order.
  std::vector<std::size_t> in_offsets(n + 1, 0);
  // Counting sort of the reverse edges: each target's count lands one place up, so the prefix sum
  // gives start offsets. For example, with n = 5, point 3 choosing {1, 2} and point 4 choosing {1,
  // 3}, counts [0,0,2,1,1,0] become [0,0,2,3,4,4], and incoming(1) is [3, 4].
  for (std::size_t p = 0; p < m; ++p) {
    for (std::size_t j = 0; j < out_counts[p]; ++j) ++in_offsets[out[p * r + j] + 1];
  }
  for (std::size_t v = 0; v < n; ++v) in_offsets[v + 1] += in_offsets[v];
  std::vector<PointId> in_sources(in_offsets[n]);
  {
    // A copy of the group starts, advanced per target as it is filled. Visiting p in ascending
    // order keeps each group in the new points' order.
    std::vector<std::size_t> fill(in_offsets.begin(), in_offsets.end() - 1);
    for (std::size_t p = 0; p < m; ++p) {
      for (std::size_t j = 0; j < out_counts[p]; ++j) {
        in_sources[fill[out[p * r + j]]++] = static_cast<PointId>(old_n + p);
      }
    }
  }
  auto incoming = [&](std::size_t v) {
    return std::span<const PointId>(in_sources.data() + in_offsets[v],
                                    in_offsets[v + 1] - in_offsets[v]);
  };
  auto touched = [&](std::size_t v) { return v >= old_n || in_offsets[v + 1] > in_offsets[v]; };
  auto base = [&](std::size_t v) {
    if (v >= old_n)
      return std::span<const PointId>(out.data() + (v - old_n) * r, out_counts[v - old_n]);
    const std::span<const PointId> list = graph.neighbors_of(v);
    // Cutting here bounds the work in finish_row to r entries plus the incoming ones.
    return list.first(std::min(list.size(), r));
  };

  // Touched rows are finished into r slots each; then the rows are laid out.
  std::vector<std::size_t> slot(n, 0);
  std::size_t n_touched = 0;
  for (std::size_t v = 0; v < n; ++v) {
    // Touched rows are numbered densely in id order, so finished holds only n_touched slots of r.
    if (touched(v)) slot[v] = n_touched++;
  }
  std::vector<PointId> finished(checked_mul(n_touched, r, "linked rows"));
  std::vector<std::size_t> degree(n, 0);
  parallel_for_blocks(n, 4096, [&](std::size_t lo, std::size_t hi) {
    std::vector<Neighbor> scored;
    std::vector<PointId> row;
    for (std::size_t v = lo; v < hi; ++v) {
      if (!touched(v)) {
        // Untouched rows keep their full old length, which may exceed r; lay_out_rows copies them
        // from the graph itself.
        degree[v] = graph.neighbors_of(v).size();
        continue;
      }
      finish_row(data, static_cast<PointId>(v), base(v), incoming(v), r, scored, row);
      // Each v writes only its own slot and its own degree entry, so no two blocks write the same
      // place.
      std::copy(row.begin(), row.end(),
                finished.begin() + static_cast<std::ptrdiff_t>(slot[v] * r));
      degree[v] = row.size();
    }
  });
  return lay_out_rows(graph, finished, slot, degree, r, touched);
}

}  // namespace orlim
