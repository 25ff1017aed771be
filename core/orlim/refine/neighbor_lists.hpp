// The working k-NN lists of a self-kNN refinement: per point a fixed number of the nearest other
// points found so far, sorted by (distance, id), each entry flagged while it has not yet taken part
// in a local join.
//
// Rows are updated concurrently by the workers of a join: each row has its own spin lock, and its
// current worst distance is kept beside it so that most offers, which lose against it, are turned
// away without taking the lock. Between joins the rows are read and their flags cleared without
// locks.
//
// Each row is one record: its entries, then its worst distance, its lock and its fresh flags,
// padded to whole cache lines (two for the default 12 entries). An offer from a join lands on a
// row no other recent offer touched; kept in four arrays, the row cost four misses, as one record
// it costs the one or two lines it spans.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "orlim/base/types.hpp"

namespace orlim {

class NeighborLists {
 public:
  // n rows of `width` empty slots (id kNoPoint, distance +infinity, not fresh).
  NeighborLists(std::size_t n, std::size_t width);

  std::size_t size() const { return n_; }
  std::size_t width() const { return width_; }

  // Row p, nearest first; padding slots hold (kNoPoint, +infinity).
  std::span<const Neighbor> row(std::size_t p) const { return {entries(p), width_}; }
  std::span<const std::uint8_t> fresh(std::size_t p) const { return {flags(p), width_}; }
  std::span<std::uint8_t> fresh(std::size_t p) { return {flags(p), width_}; }

  // The distance key (dist_key) of row p's last entry; +infinity while the row is not full. May
  // be read while other workers offer to the row.
  float worst(PointId p) const {
    return std::atomic_ref<float>(*worst_of(p)).load(std::memory_order_relaxed);
  }

  // Bytes of one row's record.
  static std::size_t record_bytes(std::size_t width);

  // Puts q at squared distance `dist` into row p, flagged fresh, when it is not there yet and is
  // nearer in (distance, id) order than the row's last entry, which then drops out. Returns
  // whether the row changed. Safe to call from several workers at once. For pairs that always
  // come at the same distance (the joins measure them exactly): a row then ends the same
  // whatever order its offers come in.
  bool offer(PointId p, PointId q, float dist) {
    // A stale worst can only be larger than the current one: the locked insert checks again.
    if (dist_key(dist) > worst(p)) return false;
    return offer_locked(p, q, dist, false);
  }

  // The same for distances a pair may come at a few bits apart, as leaves measure it from rows
  // centred on each leaf: when q is there already it moves nearer, to the smaller distance, so
  // that the row still ends the same whatever order the offers come in.
  bool offer_nearer(PointId p, PointId q, float dist) {
    if (dist_key(dist) > worst(p)) return false;
    return offer_locked(p, q, dist, true);
  }

  // Offers (ids[e], dists[e]) for e in [0, count) to row p in that order, under one taking of
  // the row's lock: the row ends as after one offer_nearer() each. Returns how many changed the
  // row.
  std::size_t offer_all(PointId p, const PointId* ids, const float* dists, std::size_t count);

  // Asks for the cache lines an offer to row p reads, ahead of it.
  void prefetch(PointId p) const {
    const std::byte* record = records_.get() + std::size_t{p} * stride_;
    __builtin_prefetch(record + stride_ - 1);  // the worst distance and the last entry, read first
    __builtin_prefetch(record);
  }

  // The same without the lock, for a row only the caller touches.
  bool insert(PointId p, PointId q, float dist);

  // Empties row p (no lock: for a row only the caller touches).
  void clear(PointId p);

 private:
  bool offer_locked(PointId p, PointId q, float dist, bool move_nearer);
  template <bool kMoveNearer>
  bool insert_row(PointId p, PointId q, float dist);
  void lock(PointId p);  // spins until row p's lock is taken
  void unlock(PointId p);

  // Row p's record: `width` entries, the worst distance, the lock byte, `width` fresh flags.
  std::byte* record(std::size_t p) const { return records_.get() + p * stride_; }
  Neighbor* entries(std::size_t p) const { return reinterpret_cast<Neighbor*>(record(p)); }
  float* worst_of(std::size_t p) const {
    return reinterpret_cast<float*>(record(p) + width_ * sizeof(Neighbor));
  }
  std::uint8_t* lock_of(std::size_t p) const {
    return reinterpret_cast<std::uint8_t*>(record(p) + width_ * sizeof(Neighbor) + sizeof(float));
  }
  std::uint8_t* flags(std::size_t p) const { return lock_of(p) + 1; }  // 1 while not yet joined

  struct FreeAligned {
    void operator()(std::byte* bytes) const;
  };

  std::size_t n_ = 0;
  std::size_t width_ = 0;
  std::size_t stride_ = 0;  // record_bytes(width_)
  std::unique_ptr<std::byte[], FreeAligned> records_;
};

}  // namespace orlim
