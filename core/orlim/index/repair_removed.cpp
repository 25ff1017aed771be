/*
 * Rebuilds every live row that lists a removed point into at most r live entries, then lays out
 * all rows anew with lay_out_rows. A first parallel pass marks those rows, and they get dense
 * slots of r entries in one buffer. A second pass fills each slot with repair_row. Removed rows
 * end with degree 0, and untouched live rows are copied whole.
 */
#include "orlim/index/repair_removed.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "orlim/base/failure.hpp"
#include "orlim/base/parallel.hpp"
#include "orlim/kernels/distance.hpp"

namespace orlim {

namespace {

// Ties by the second member, NaN as +infinity.
template <class T>
bool nearer(const std::pair<float, T>& a, const std::pair<float, T>& b) {
  const float da = dist_key(a.first), db = dist_key(b.first);
  return da < db || (da == db && a.second < b.second);
}

// The repaired list of live row v, which lists at least one removed point.
void repair_row(const Dataset& data, GraphView graph, std::span<const std::uint8_t> removed,
                PointId v, std::size_t r, std::vector<std::pair<float, std::size_t>>& dead,
                std::vector<std::pair<float, PointId>>& second, std::vector<PointId>& row) {
  const std::span<const PointId> list = graph.neighbors_of(v);
  row.clear();
  dead.clear();
  // Removed entries keep their position j so that their own rows can be read below. Live entries
  // other than v form the kept list.
  for (std::size_t j = 0; j < list.size(); ++j) {
    const PointId u = list[j];
    if (removed[u]) {
      dead.emplace_back(sq_l2(data.row(v), data.row(u), data.d), j);
    } else if (u != v) {
      row.push_back(u);
    }
  }
  // Sorting by id lets unique drop repeats and lets the binary search below test membership.
  std::sort(row.begin(), row.end());
  row.erase(std::unique(row.begin(), row.end()), row.end());
  const std::size_t kept = row.size();
  const std::size_t lenders = std::min(dead.size(), kRepairSources);
  // partial_sort orders only the lenders, which are all the loop below reads.
  std::partial_sort(dead.begin(), dead.begin() + static_cast<std::ptrdiff_t>(lenders), dead.end(),
                    nearer<std::size_t>);
  second.clear();
  for (std::size_t s = 0; s < lenders; ++s) {
    for (const PointId u : graph.neighbors_of(list[dead[s].second])) {
      // Even after these skips, the same id may still arrive from several lenders.
      if (removed[u] || u == v || std::binary_search(row.begin(), row.begin() + kept, u)) continue;
      second.emplace_back(sq_l2(data.row(v), data.row(u), data.d), u);
    }
  }
  // Repeats of one id carry the same distance, so after this sort they sit side by side.
  std::sort(second.begin(), second.end(), nearer<PointId>);
  // Kept live entries are cut in id order, not by distance, before anything is borrowed; for
  // example, r = 3 with five live entries keeps the three smallest ids and borrows none.
  if (row.size() > r) row.resize(r);
  for (std::size_t j = 0; j < second.size() && row.size() < r; ++j) {
    if (j > 0 && second[j].second == second[j - 1].second) continue;  // same id, same distance
    row.push_back(second[j].second);
  }
}

}  // namespace

LinkedRows repair_removed(const Dataset& data, GraphView graph,
                          std::span<const std::uint8_t> removed, std::size_t r) {
  const std::size_t n = data.n;
  if (graph.n() != n || removed.size() != n) fail("graph, data and removal marks differ in size");
  std::vector<std::uint8_t> touched(n, 0);
  parallel_for_blocks(n, 4096, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t v = lo; v < hi; ++v) {
      if (removed[v]) continue;
      for (const PointId u : graph.neighbors_of(v)) {
        // Ids are checked as each live row is scanned, up to its first removed entry.
        if (u >= n) fail("a neighbour id is not below n");
        if (removed[u]) {
          touched[v] = 1;
          break;
        }
      }
    }
  });
  std::vector<std::size_t> slot(n, 0);
  std::size_t n_touched = 0;
  for (std::size_t v = 0; v < n; ++v) {
    if (touched[v]) slot[v] = n_touched++;
  }
  std::vector<PointId> finished(checked_mul(n_touched, r, "repaired rows"));
  std::vector<std::size_t> degree(n, 0);
  parallel_for_blocks(n, 256, [&](std::size_t lo, std::size_t hi) {
    std::vector<std::pair<float, std::size_t>> dead;
    std::vector<std::pair<float, PointId>> second;
    std::vector<PointId> row;
    for (std::size_t v = lo; v < hi; ++v) {
      // Removed rows keep degree 0, so lay_out_rows gives them empty rows.
      if (removed[v]) continue;
      if (!touched[v]) {
        degree[v] = graph.neighbors_of(v).size();
        continue;
      }
      repair_row(data, graph, removed, static_cast<PointId>(v), r, dead, second, row);
      std::copy(row.begin(), row.end(),
                finished.begin() + static_cast<std::ptrdiff_t>(slot[v] * r));
      degree[v] = row.size();
    }
  });
  return lay_out_rows(graph, finished, slot, degree, r,
                      [&](std::size_t v) { return touched[v] != 0; });
}

}  // namespace orlim
