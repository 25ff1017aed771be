// The candidates of one round of local joins: for each point, a bounded sample of the points
// linked to it in the working lists, split by whether the link is fresh (not yet joined) or old.
//
// A link is an entry q in row p of the lists; it makes q a candidate of p and p a candidate of q
// (its reverse neighbour). Each link draws a priority from a hash of the round seed and the pair,
// and each point keeps the `width` candidates of smallest (priority, id) on each side: a uniform
// sample that depends on the lists and the seed only: not on the number of workers, their
// schedule or how the offers are batched, down to the order of each row's keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "orlim/base/types.hpp"
#include "orlim/refine/neighbor_lists.hpp"

namespace orlim {

// Offers the candidate sampling sets aside at once, 12 bytes each. At a million points a round's
// offers then go in several runs; runs of a quarter as many offers (12 MB instead of 48) cost
// the joins no measurable time there and 27 MB less at the call's peak.
inline constexpr std::size_t kJoinSpillOffers = std::size_t{1} << 20;

// One side of one point's sampled candidates: ids in the low halves of (priority, id) keys.
struct CandidateRow {
  std::size_t size() const { return count; }
  PointId operator[](std::size_t i) const { return static_cast<PointId>(keys[i]); }
  bool contains(PointId id) const;

  const std::uint64_t* keys;
  std::size_t count;
};

struct JoinCandidates {
  JoinCandidates(std::size_t n, std::size_t width);

  CandidateRow fresh_of(std::size_t p) const { return row(p, 0); }
  CandidateRow old_of(std::size_t p) const { return row(p, 1); }

  // Asks for the cache lines of point p's row (both sides), ahead of reading it.
  void prefetch(std::size_t p) const {
    const char* first = reinterpret_cast<const char*>(rows.data() + 2 * p * side_words());
    const std::size_t bytes = 2 * side_words() * sizeof(std::uint64_t);
    for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(first + b);
    __builtin_prefetch(first + bytes - 1);
  }

  // Words per side of a row: a header (the count, and above it the slot last in sample order),
  // then `width` keys.
  std::size_t side_words() const { return width + 1; }

  std::size_t n;
  std::size_t width;
  // Per point, its fresh side then its old side.
  std::vector<std::uint64_t> rows;
  // The offers sampling sets aside for rows other than their source's, with their rows: kept
  // from round to round, at most max_spill of them at once (more only when one span of 2,048
  // sources links more points).
  std::vector<std::uint64_t> spill_keys;
  std::vector<PointId> spill_rows;
  std::size_t max_spill = kJoinSpillOffers;

 private:
  CandidateRow row(std::size_t p, std::size_t side) const {
    const std::uint64_t* words = rows.data() + (2 * p + side) * side_words();
    return {words + 1, static_cast<std::uint32_t>(words[0])};
  }
};

// Fills `out` from the links of `lists` (padding slots are no links) with priorities drawn from
// `seed`; each candidate appears at most once per side of a point, and never the point itself.
// A point without fresh candidates gets no old ones either (a join would not read them). Runs in
// parallel on the current pool.
void sample_join_candidates(const NeighborLists& lists, std::uint64_t seed, JoinCandidates& out);

// Clears the fresh flag of every entry q of row p that was sampled as a fresh candidate of p:
// the coming join measures it against the rest, and later rounds treat it as old. Fresh entries
// left out of the sample stay fresh for a later round.
void retire_sampled(NeighborLists& lists, const JoinCandidates& cands);

}  // namespace orlim
