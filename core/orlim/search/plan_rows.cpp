#include "orlim/search/plan_rows.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

#include "orlim/base/cancel.hpp"
#include "orlim/base/failure.hpp"
#include "orlim/base/parallel.hpp"
#include "orlim/base/reverse_rows.hpp"
#include "orlim/base/select.hpp"

namespace orlim {

namespace {

constexpr std::size_t kRowAlign = 16;  // PointIds per 64-byte line
constexpr std::size_t kCodePrefetchAhead = 8;
// The nearest neighbours whose own nearest neighbours become candidates, and how many of those.
// The graph's lists come from an approximate candidate search that misses some true near
// neighbours; on data of low intrinsic dimension a neighbour's neighbours supply most of them.
constexpr std::size_t kHopFrom = 16;
constexpr std::size_t kHopTake = 16;
// Candidates the alpha rule walks: the nearest this many. Each choice is measured against every
// candidate still alive, so the walk costs up to kPrunedDegree times this. 40 rather than 64 makes
// the rows 20-25 % faster and no worse for queries: in the trial, manifold's rows needed 291
// evaluations per query instead of 342, uniform's and patches' about as many.
constexpr std::size_t kPruneCandidates = 40;
constexpr std::size_t kNodesPerTask = 4096;

std::size_t round_up(std::size_t v, std::size_t to) { return (v + to - 1) / to * to; }

// Sources of the edges into every node, in compressed rows, ascending within a row.
struct InEdges {
  std::vector<std::size_t, MappedAllocator<std::size_t>> off;
  PlanRowIds ids;
};

InEdges in_edges(GraphView graph, std::size_t n) {
  InEdges in;
  reverse_rows(
      n, n, [&](std::size_t u) { return graph.neighbors_of(u); }, in.off, in.ids,
      "graph neighbour id is not below n");
  return in;
}

// Row codes as the left side of a code distance (the kernel's query form): widened to 16 bits.
void widen(const std::uint8_t* code, std::size_t stride, std::int16_t* out) {
  for (std::size_t j = 0; j < stride; ++j) out[j] = code[j];
}

// A candidate as one integer, (code distance << 32) | id: sorting these orders candidates by
// distance, then id, with the cheapest comparison there is.
std::uint64_t candidate_key(std::uint32_t dist, PointId id) {
  return (static_cast<std::uint64_t>(dist) << 32) | id;
}
PointId key_id(std::uint64_t key) { return static_cast<PointId>(key); }
std::uint32_t key_dist(std::uint64_t key) { return static_cast<std::uint32_t>(key >> 32); }

// Code distances from `from` to the codes of `ids` as candidate keys, four at a time, codes
// requested ahead.
void measure_keys(const RowCodes& codes, CodeDistX4Fn dist4, const std::int16_t* from,
                  const PointId* ids, std::size_t count, std::uint64_t* out) {
  const std::size_t stride = codes.stride;
  auto ask = [&](PointId id) {
    const char* p = reinterpret_cast<const char*>(codes.row(id));
    for (std::size_t off = 0; off < stride; off += 64) __builtin_prefetch(p + off, 0, 3);
  };
  for (std::size_t j = 0; j < std::min(kCodePrefetchAhead, count); ++j) ask(ids[j]);
  for (std::size_t j = 0; j < count; j += 4) {
    const std::uint8_t* rows[4];
    for (std::size_t q = 0; q < 4; ++q) {
      const std::size_t at = std::min(j + q, count - 1);
      if (j + q < count && at + kCodePrefetchAhead < count) ask(ids[at + kCodePrefetchAhead]);
      rows[q] = codes.row(ids[at]);
    }
    std::uint32_t g[4];
    dist4(from, rows, stride, g);
    for (std::size_t q = 0; q < 4 && j + q < count; ++q)
      out[j + q] = candidate_key(g[q], ids[j + q]);
  }
}

// Cuts `cands` (distinct candidate keys) to its `keep` nearest, sorted.
void keep_nearest_keys(std::vector<std::uint64_t>& cands, std::size_t keep,
                       KeySelectScratch& scratch) {
  cands.resize(keep_smallest_keys(cands.data(), cands.size(), keep, scratch));
}

// Each node's `take` nearest neighbours in the graph by code distance, nearest first: n rows of
// `take` slots, kNoPoint past a short row.
PlanRowIds nearest_in_graph(GraphView graph, const RowCodes& codes, std::size_t n,
                            std::size_t take) {
  PlanRowIds near(checked_mul(n, take, "nearest neighbour rows"), kNoPoint);
  const CodeDistX4Fn dist = code_distance_x4_kernel();
  parallel_for_blocks(n, 4096, [&](std::size_t lo, std::size_t hi) {
    std::vector<std::uint64_t> cands;
    KeySelectScratch select;
    std::vector<std::int16_t> from(codes.stride);
    for (std::size_t v = lo; v < hi; ++v) {
      const std::span<const PointId> list = graph.neighbors_of(v);
      widen(codes.row(v), codes.stride, from.data());
      cands.resize(list.size());
      measure_keys(codes, dist, from.data(), list.data(), list.size(), cands.data());
      keep_nearest_keys(cands, take, select);
      for (std::size_t j = 0; j < cands.size(); ++j) near[v * take + j] = key_id(cands[j]);
    }
  });
  return near;
}
// The alpha rule over `cands` (candidate keys sorted, code distances from the node), whose codes
// lie side by side in `gathered`: walking them in order, a candidate u is chosen unless an earlier
// choice c has dist(node, u) > alpha^2 * dist(c, u). Writes at most `degree` ids to `out` and
// returns how many.
std::size_t prune_walk(std::span<const std::uint64_t> cands, const std::uint8_t* gathered,
                       std::size_t stride, double a2, CodeDistX4Fn dist, std::size_t degree,
                       std::vector<std::uint32_t>& live, std::vector<std::int16_t>& from,
                       PointId* out) {
  // `live` lists the candidates still in the walk, in order: each choice scores the ones after it
  // and keeps the survivors in place, so no later pass tests a mark per candidate (a branch that
  // mispredicts on every few candidates).
  const std::size_t m = cands.size();
  live.resize(m);
  for (std::size_t j = 0; j < m; ++j) live[j] = static_cast<std::uint32_t>(j);
  std::size_t kept = 0;
  std::size_t count = m;
  for (std::size_t pos = 0; pos < count && kept < degree; ++pos) {
    const std::size_t i = live[pos];
    out[kept++] = key_id(cands[i]);
    if (kept == degree) break;  // no later choice to screen
    widen(gathered + i * stride, stride, from.data());
    std::size_t write = pos + 1;
    for (std::size_t k = pos + 1; k < count; k += 4) {
      const std::size_t got = std::min<std::size_t>(4, count - k);
      const std::uint8_t* others[4];
      for (std::size_t q = 0; q < 4; ++q)
        others[q] = gathered + live[k + std::min(q, got - 1)] * stride;
      std::uint32_t g[4];
      dist(from.data(), others, stride, g);
      for (std::size_t q = 0; q < got; ++q) {
        const std::uint32_t c = live[k + q];
        live[write] = c;
        write += static_cast<std::size_t>(!(static_cast<double>(key_dist(cands[c])) > a2 * g[q]));
      }
    }
    count = write;
  }
  return kept;
}

// n-entry stamp arrays for the blocks of one pass: a block takes one as it starts and gives it
// back as it ends, so the pass zeroes one array per concurrent block rather than one per block
// (at a million points, thousands of megabytes of fresh pages). A reused array stays exact: node
// v marks with v + 1, which no other node writes.
class StampArrays {
 public:
  explicit StampArrays(std::size_t n) : n_(n) {}

  std::vector<std::uint32_t> take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        std::vector<std::uint32_t> stamp = std::move(free_.back());
        free_.pop_back();
        return stamp;
      }
    }
    return std::vector<std::uint32_t>(n_, 0);
  }
  void give_back(std::vector<std::uint32_t> stamp) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(stamp));
  }

 private:
  std::size_t n_;
  std::mutex mutex_;  // guards free_
  std::vector<std::vector<std::uint32_t>> free_;
};

// One-way rows of at most kPrunedDegree: the alpha rule over each node's candidates.
PlanRows one_way_rows(GraphView graph, const RowCodes& codes, std::span<const PointId> order,
                      float alpha) {
  const std::size_t n = order.size();
  const InEdges in = in_edges(graph, n);
  const PlanRowIds near = nearest_in_graph(graph, codes, n, kHopTake);
  PlanRows out;
  out.width = round_up(kPrunedDegree + 1, kRowAlign);
  out.ids.assign(checked_mul(n, out.width, "query plan rows"), kNoPoint);
  const CodeDistX4Fn dist = code_distance_x4_kernel();
  const double a2 = static_cast<double>(alpha) * static_cast<double>(alpha);
  const std::size_t stride = codes.stride;
  StampArrays stamps(n);
  parallel_for_blocks(n, kNodesPerTask, [&](std::size_t lo, std::size_t hi) {
    std::vector<std::uint32_t> stamp = stamps.take();  // v + 1 once v's candidates hold the node
    std::vector<PointId> ids;
    std::vector<std::uint64_t> cands;
    KeySelectScratch select;
    std::vector<std::uint8_t> gathered;
    std::vector<std::uint32_t> live;
    std::vector<std::int16_t> from(stride);
    for (std::size_t pos = lo; pos < hi; ++pos) {
      if ((pos - lo) % 1024 == 0) cancellation_point();
      const std::size_t v = order[pos];
      // The hop rows of the next node lie scattered over the n rows of `near`: requested now,
      // they arrive while this node is measured and pruned. Its own row of `near` was requested
      // one node earlier, like that of the node after it now.
      if (pos + 2 < hi) __builtin_prefetch(near.data() + std::size_t{order[pos + 2]} * kHopTake);
      if (pos + 1 < hi) {
        const std::size_t next = order[pos + 1];
        const PointId* hops = near.data() + next * kHopTake;
        for (std::size_t a = 0; a < kHopFrom; ++a) {
          if (hops[a] != kNoPoint)
            __builtin_prefetch(near.data() + std::size_t{hops[a]} * kHopTake);
        }
        __builtin_prefetch(graph.neighbors_of(next).data());
        __builtin_prefetch(in.ids.data() + in.off[next]);
      }
      const auto add = [&](PointId w) {
        if (w == kNoPoint || w == v || stamp[w] == v + 1) return;
        stamp[w] = static_cast<std::uint32_t>(v + 1);
        ids.push_back(w);
      };
      ids.clear();
      for (const PointId w : graph.neighbors_of(v)) add(w);
      for (std::size_t j = in.off[v]; j < in.off[v + 1]; ++j) add(in.ids[j]);
      // Most hop candidates repeat one another: keep every one's slot and advance past it only
      // when it is new, without a branch on the mark.
      std::size_t count = ids.size();
      ids.resize(count + kHopFrom * kHopTake);
      for (std::size_t a = 0; a < kHopFrom; ++a) {
        const PointId u = near[v * kHopTake + a];
        if (u == kNoPoint) break;
        const PointId* hop = near.data() + std::size_t{u} * kHopTake;
        for (std::size_t b = 0; b < kHopTake; ++b) {
          const PointId w = hop[b];
          if (w == kNoPoint) break;  // a short row ends here
          const bool fresh = (stamp[w] != v + 1) & (w != v);
          stamp[w] = static_cast<std::uint32_t>(v + 1);
          ids[count] = w;
          count += fresh;
        }
      }
      ids.resize(count);
      cands.resize(ids.size());
      widen(codes.row(v), stride, from.data());
      measure_keys(codes, dist, from.data(), ids.data(), ids.size(), cands.data());
      keep_nearest_keys(cands, kPruneCandidates, select);
      gathered.resize(cands.size() * stride);
      for (std::size_t j = 0; j < cands.size(); ++j) {
        std::copy_n(codes.row(key_id(cands[j])), stride, gathered.data() + j * stride);
      }
      PointId* row = out.ids.data() + v * out.width;
      row[0] = static_cast<PointId>(
          prune_walk(cands, gathered.data(), stride, a2, dist, kPrunedDegree, live, from, row + 1));
    }
    stamps.give_back(std::move(stamp));
  });
  return out;
}

// Each row of `first` with the nodes whose rows list it added, all its own entries kept and the
// nearest of the added ones up to `total`, nearest first. A node that no row lists could only be
// reached as a seed.
PlanRows with_reverse(const PlanRows& first, const RowCodes& codes, std::size_t n,
                      std::size_t total) {
  std::vector<std::size_t> off;
  PlanRowIds rev;
  reverse_rows(
      n, n,
      [&](std::size_t u) {
        const PointId* r = first.ids.data() + u * first.width;
        return std::span<const PointId>(r + 1, r[0]);
      },
      off, rev, "plan row id is not below n");
  PlanRows out;
  out.width = round_up(total + 1, kRowAlign);
  out.ids.assign(checked_mul(n, out.width, "query plan rows"), kNoPoint);
  const CodeDistX4Fn dist = code_distance_x4_kernel();
  const std::size_t stride = codes.stride;
  parallel_for_blocks(n, kNodesPerTask, [&](std::size_t lo, std::size_t hi) {
    std::vector<PointId> own, extra;
    std::vector<std::uint64_t> kept, added, both;
    KeySelectScratch select;
    std::vector<std::int16_t> from(stride);
    for (std::size_t v = lo; v < hi; ++v) {
      const PointId* r = first.ids.data() + v * first.width;
      own.assign(r + 1, r + 1 + r[0]);
      std::sort(own.begin(), own.end());
      extra.clear();
      for (std::size_t j = off[v]; j < off[v + 1]; ++j) {
        if (!std::binary_search(own.begin(), own.end(), rev[j])) extra.push_back(rev[j]);
      }
      widen(codes.row(v), stride, from.data());
      kept.resize(r[0]);
      measure_keys(codes, dist, from.data(), r + 1, r[0], kept.data());
      added.resize(extra.size());
      measure_keys(codes, dist, from.data(), extra.data(), extra.size(), added.data());
      const std::size_t room = total > kept.size() ? total - kept.size() : 0;
      keep_nearest_keys(added, room, select);
      keep_nearest_keys(kept, kept.size(), select);  // sorts them
      both.resize(kept.size() + added.size());
      std::merge(kept.begin(), kept.end(), added.begin(), added.end(), both.begin());
      PointId* row = out.ids.data() + v * out.width;
      row[0] = static_cast<PointId>(both.size());
      for (std::size_t j = 0; j < both.size(); ++j) row[1 + j] = key_id(both[j]);
    }
  });
  return out;
}

}  // namespace

PlanRows pruned_rows(GraphView graph, const RowCodes& codes, std::span<const PointId> order,
                     float alpha) {
  const std::size_t n = graph.n();
  if (order.size() != n || codes.bytes.size() != checked_mul(n, codes.stride, "codes")) {
    fail("pruned plan rows need an order and codes of every node");
  }
  const PlanRows first = one_way_rows(graph, codes, order, alpha);
  return with_reverse(first, codes, n, kPrunedWithReverse);
}

}  // namespace orlim
