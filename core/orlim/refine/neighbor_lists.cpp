/*
 * Holds each point's neighbour row in one aligned record and keeps it sorted under concurrent
 * offers. Every change goes through insert_row, which turns away a candidate no nearer than the
 * last slot, can move an id already present nearer, shifts worse entries down with their fresh
 * flags, and publishes the new last distance as the row's worst. Locked offers wrap it in a
 * per-row byte spin lock; insert and clear take no lock.
 */
#include "orlim/refine/neighbor_lists.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>

#include <immintrin.h>

#include "orlim/base/failure.hpp"

namespace orlim {

namespace {

constexpr std::size_t kLine = 64;

}  // namespace

// Example: 21 raw bytes become 32, the smallest power of two from 8 that holds them; 70 raw bytes
// become 128, two whole lines.
std::size_t NeighborLists::record_bytes(std::size_t width) {
  const std::size_t raw =
      checked_mul(width, sizeof(Neighbor) + 1, "neighbour lists") + sizeof(float) + 1;
  // Whole lines, or for short rows the power of two that holds one, so that no record straddles
  // a line it does not need; 4-byte steps keep the entries and the worst distance aligned.
  if (raw > kLine / 2) return (raw + kLine - 1) / kLine * kLine;
  std::size_t bytes = 8;
  while (bytes < raw) bytes *= 2;
  return bytes;
}

void NeighborLists::FreeAligned::operator()(std::byte* bytes) const {
  ::operator delete[](bytes, std::align_val_t{kLine});
}

NeighborLists::NeighborLists(std::size_t n, std::size_t width)
    : n_(n), width_(width), stride_(record_bytes(width)) {
  const std::size_t bytes = checked_mul(n, stride_, "neighbour lists");
  records_.reset(new (std::align_val_t{kLine}) std::byte[std::max<std::size_t>(bytes, 1)]);
  for (std::size_t p = 0; p < n; ++p) {
    std::byte* r = record(p);
    // Zeroing the record first leaves the lock released and every fresh flag clear.
    std::fill_n(r, stride_, std::byte{0});
    std::uninitialized_fill_n(entries(p), width,
                              Neighbor{kNoPoint, std::numeric_limits<float>::infinity()});
    ::new (static_cast<void*>(worst_of(p))) float(std::numeric_limits<float>::infinity());
  }
}

template <bool kMoveNearer>
bool NeighborLists::insert_row(PointId p, PointId q, float dist) {
  const std::size_t w = width_;
  if (w == 0) return false;
  Neighbor* row = entries(p);
  std::uint8_t* fresh = flags(p);
  const Neighbor cand{q, dist};
  // An empty last slot holds +infinity, so a row not yet full takes nearly any candidate, while a
  // full one turns away whatever is not nearer than its worst.
  if (!closer(cand, row[w - 1])) return false;
  // The whole row is tested without an early exit: in the joins q is often there already, and
  // a loop leaving at a hit mispredicted its exit on about every such offer.
  bool present = false;
  for (std::size_t j = 0; j < w; ++j) present |= row[j].id == q;
  if (present) {
    if constexpr (!kMoveNearer) return false;
    std::size_t at = 0;
    while (row[at].id != q) ++at;
    if (!closer(cand, row[at])) return false;
    // q's old slot is closed by shifting later entries left. Example, width 3, as (id, distance):
    // (5,1),(7,2),(9,3) offered 7 at 0.5 becomes (5,1),(9,3),empty, then (7,0.5),(5,1),(9,3).
    for (; at + 1 < w; ++at) {
      row[at] = row[at + 1];
      fresh[at] = fresh[at + 1];
    }
    row[w - 1] = Neighbor{kNoPoint, std::numeric_limits<float>::infinity()};
    fresh[w - 1] = 0;
  }
  std::size_t i = w - 1;
  // When q was absent, this overwrites row[w-1], which is how the last entry drops out.
  for (; i > 0 && closer(cand, row[i - 1]); --i) {
    row[i] = row[i - 1];
    fresh[i] = fresh[i - 1];
  }
  row[i] = cand;
  fresh[i] = 1;
  // Stored atomically because offer() reads the worst without the lock.
  std::atomic_ref<float>(*worst_of(p)).store(dist_key(row[w - 1].dist), std::memory_order_relaxed);
  return true;
}

bool NeighborLists::insert(PointId p, PointId q, float dist) {
  return insert_row<false>(p, q, dist);
}

void NeighborLists::clear(PointId p) {
  const std::size_t w = width_;
  std::fill_n(entries(p), w, Neighbor{kNoPoint, std::numeric_limits<float>::infinity()});
  std::fill_n(flags(p), w, std::uint8_t{0});
  std::atomic_ref<float>(*worst_of(p))
      .store(std::numeric_limits<float>::infinity(), std::memory_order_relaxed);
}

void NeighborLists::lock(PointId p) {
  std::atomic_ref<std::uint8_t> held(*lock_of(p));
  // Waiters spin on plain loads between exchanges; acquire pairs with unlock's release.
  while (held.exchange(1, std::memory_order_acquire) != 0) {
    while (held.load(std::memory_order_relaxed) != 0) _mm_pause();
  }
}

void NeighborLists::unlock(PointId p) {
  std::atomic_ref<std::uint8_t>(*lock_of(p)).store(0, std::memory_order_release);
}

bool NeighborLists::offer_locked(PointId p, PointId q, float dist, bool move_nearer) {
  lock(p);
  const bool changed = move_nearer ? insert_row<true>(p, q, dist) : insert_row<false>(p, q, dist);
  unlock(p);
  return changed;
}

std::size_t NeighborLists::offer_all(PointId p, const PointId* ids, const float* dists,
                                     std::size_t count) {
  if (count == 0) return 0;
  std::size_t changed = 0;
  lock(p);
  // Each offer follows the move-nearer rule, as offer_nearer() does.
  for (std::size_t e = 0; e < count; ++e) changed += insert_row<true>(p, ids[e], dists[e]) ? 1 : 0;
  unlock(p);
  return changed;
}

}  // namespace orlim
