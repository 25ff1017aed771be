// Order-keeping selection of the smallest entries of a list of non-negative 32-bit integers (the
// bits of non-negative floats read as integers, which order the same way as the floats).
//
// The build selects a few dozen of a few hundred values many millions of times: a comparison
// sort or nth_element spends most of that time on mispredicted branches, so this counts instead
// (a bisection over the values, each step one vectorised count) and then compacts in one pass;
// short sorts count ranks in the same spirit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orlim {

// The (rank + 1)-th smallest of v[0, n); requires rank < n.
std::int32_t kth_smallest(const std::int32_t* v, std::size_t n, std::size_t rank);

// A value b with x <= b < x + 2^slack_bits, where x = kth_smallest(v, n, rank): the bisection
// stopped once its interval is that narrow, for callers that only need a threshold at or above
// the k-th value (for the bits of positive floats, 16 bits are a relative margin below 2^-7).
// Requires rank < n and slack_bits < 31.
std::int32_t kth_smallest_bound(const std::int32_t* v, std::size_t n, std::size_t rank,
                                unsigned slack_bits);

// Keeps the k smallest entries of v[0, n) by (value, position) and their ids, moved to the front
// in their original order; requires k <= n. Of several entries equal to the k-th smallest value,
// the first ones are kept.
void keep_smallest_in_order(std::int32_t* v, std::uint32_t* ids, std::size_t n, std::size_t k);

// Sorts n distinct 64-bit keys ascending; `scratch` has room for n keys. Short lists are ordered
// by counting each key's rank (no data-dependent branch), longer ones by a comparison sort.
void sort_distinct(std::uint64_t* keys, std::size_t n, std::uint64_t* scratch);

// Working space of keep_smallest_keys, reused from call to call.
struct KeySelectScratch {
  std::vector<std::int32_t> values;
  std::vector<std::uint64_t> ties;
  std::vector<std::uint64_t> sorted;
};

// Moves the k smallest of n distinct 64-bit keys, each holding an integer below 2^31 in its upper
// half (a distance above an id), to the front of `keys` in ascending order and returns
// how many there are, min(n, k): the first min(n, k) of a full sort. The threshold comes from
// kth_smallest on the upper halves, the keys below it from one pass, and only the keys at it are
// compared.
std::size_t keep_smallest_keys(std::uint64_t* keys, std::size_t n, std::size_t k,
                               KeySelectScratch& scratch);

}  // namespace orlim
