#include "orlim/refine/join_candidates.hpp"

#include <algorithm>
#include <span>

#include "orlim/base/cancel.hpp"
#include "orlim/base/failure.hpp"
#include "orlim/base/parallel.hpp"

namespace orlim {

namespace {

// The splitmix64 finaliser: every bit of the pair and the seed reaches every bit of the priority.
std::uint32_t link_priority(std::uint64_t seed, PointId p, PointId q) {
  std::uint64_t z = seed ^ ((static_cast<std::uint64_t>(p) << 32) | q);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
}

// A candidate's place in the sample order: smaller priority first, equal priorities by id. A total
// order, so each row ends with the same candidates whatever order the offers come in.
std::uint64_t sample_key(std::uint32_t prio, PointId id) {
  return (static_cast<std::uint64_t>(prio) << 32) | id;
}

// Offers candidate c with priority `prio` to one side of a row (its header word, then `width`
// keys): a candidate already there keeps the smaller of its priorities; a full row swaps its last
// candidate in sample order for an earlier one. One worker at a time writes a row.
void offer(std::uint64_t* words, std::size_t width, PointId c, std::uint32_t prio) {
  const std::uint64_t head = words[0];
  std::uint64_t* keys = words + 1;
  std::size_t count = static_cast<std::uint32_t>(head);
  std::size_t last = head >> 32;
  const std::uint64_t key = sample_key(prio, c);
  // A key past the last of a full row cannot enter, and if c is there it already holds a
  // smaller priority.
  if (count == width && key > keys[last]) return;
  // Both scans run without branches on the keys (a row holds each candidate once): their
  // outcomes follow the random priorities, and branching on them mispredicted.
  std::size_t slot = count;
  for (std::size_t j = 0; j < count; ++j) slot = static_cast<PointId>(keys[j]) == c ? j : slot;
  if (slot < count) {
    if (key >= keys[slot]) return;
  } else {
    slot = count < width ? count++ : last;
  }
  keys[slot] = key;
  if (count == width) {
    last = 0;
    std::uint64_t top = keys[0];
    for (std::size_t j = 1; j < count; ++j) {
      const bool above = keys[j] > top;
      top = above ? keys[j] : top;
      last = above ? j : last;
    }
  }
  words[0] = (static_cast<std::uint64_t>(last) << 32) | count;
}

// Points per span of sources: the unit the links are counted and spilled by, fixed so that the
// spill's order does not depend on the workers.
constexpr std::size_t kSourceSpan = 2048;

// Points per span of destinations: as many rows as stay in a core's own cache while the spill
// meant for them is applied (a side of a row takes 104 bytes at the default width), and no more
// spans than keep the scatter's write streams few.
std::size_t destination_shift(std::size_t n) {
  std::size_t shift = 10;
  while ((n >> shift) > 256) ++shift;
  return shift;
}

}  // namespace

bool CandidateRow::contains(PointId id) const {
  for (std::size_t j = 0; j < count; ++j) {
    if (static_cast<PointId>(keys[j]) == id) return true;
  }
  return false;
}

JoinCandidates::JoinCandidates(std::size_t n_points, std::size_t row_width)
    : n(n_points),
      width(row_width),
      rows(checked_mul(checked_mul(2, n_points, "join candidates"), row_width + 1,
                       "join candidates")) {}

void sample_join_candidates(const NeighborLists& lists, std::uint64_t seed, JoinCandidates& out) {
  const std::size_t n = lists.size();
  const std::size_t words = out.side_words();
  // Only the headers need clearing: keys past a row's count are never read.
  for (std::size_t h = 0; h < 2 * n; ++h) out.rows[h * words] = 0;
  if (out.width == 0 || n == 0) return;
  const std::size_t shift = destination_shift(n);
  const std::size_t dests = ((n - 1) >> shift) + 1;
  const std::size_t spans = (n + kSourceSpan - 1) / kSourceSpan;
  // counts[s * dests + b]: links of source span s into destination span b; then, for the spans
  // of the current run, where they start in the spill.
  std::vector<std::size_t> counts(spans * dests);
  std::vector<std::size_t> starts(dests + 1);
  // Fresh links first. A join only reads the old side of a point with fresh candidates, so the
  // old links then go to such points only: in late rounds, when few lists still change, that
  // skips most of them.
  for (const std::size_t side : {std::size_t{0}, std::size_t{1}}) {
    const std::uint8_t wanted = side == 0 ? 1 : 0;
    const auto takes = [&](std::size_t t) {
      return side == 0 || static_cast<std::uint32_t>(out.rows[2 * t * words]) != 0;
    };
    // Calls visit(q) for each link p -> q of this side.
    const auto for_each_link = [&](std::size_t p, auto&& visit) {
      const std::span<const Neighbor> row = lists.row(p);
      const std::span<const std::uint8_t> fresh = lists.fresh(p);
      for (std::size_t j = 0; j < row.size(); ++j) {
        const PointId q = row[j].id;
        if (q == kNoPoint || q == p || fresh[j] != wanted) continue;
        visit(q);
      }
    };
    std::fill(counts.begin(), counts.end(), 0);
    parallel_for_blocks(spans, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t s = lo; s < hi; ++s) {
        cancellation_point();
        std::size_t* mine = counts.data() + s * dests;
        for (std::size_t p = s * kSourceSpan; p < std::min(n, (s + 1) * kSourceSpan); ++p) {
          for_each_link(p, [&](PointId q) { ++mine[q >> shift]; });
        }
      }
    });
    // The reverse offers (p to each q it links) land in scattered rows: rather than visit each
    // row once per offer, they are spilled by destination span, and each span's rows then take
    // their offers while they stay in cache, one worker per span and no locks. The spill is
    // bounded by out.max_spill: source spans are taken in runs whose offers fit it.
    for (std::size_t first = 0; first < spans;) {
      std::size_t last = first;
      std::size_t total = 0;
      while (last < spans) {
        std::size_t links = 0;
        for (std::size_t b = 0; b < dests; ++b) links += counts[last * dests + b];
        if (last > first && total + links > out.max_spill) break;
        total += links;
        ++last;
      }
      // Places in the spill: by destination span, then source span, then link.
      std::size_t at = 0;
      for (std::size_t b = 0; b < dests; ++b) {
        starts[b] = at;
        for (std::size_t s = first; s < last; ++s) {
          const std::size_t c = counts[s * dests + b];
          counts[s * dests + b] = at;
          at += c;
        }
      }
      starts[dests] = at;
      if (out.spill_keys.size() < total) {
        // Its contents are not kept: the old spill goes before the new one is allocated, so the
        // two are never held at once.
        out.spill_keys = {};
        out.spill_rows = {};
        allocating("the refinement's join candidates", total * 12, [&] {
          out.spill_keys.resize(total);
          out.spill_rows.resize(total);
        });
      }
      parallel_for_blocks(last - first, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t s = first + lo; s < first + hi; ++s) {
          cancellation_point();
          std::size_t* place = counts.data() + s * dests;
          for (std::size_t p = s * kSourceSpan; p < std::min(n, (s + 1) * kSourceSpan); ++p) {
            const PointId source = static_cast<PointId>(p);
            for_each_link(p, [&](PointId q) {
              const std::size_t e = place[q >> shift]++;
              out.spill_keys[e] = sample_key(link_priority(seed, source, q), source);
              out.spill_rows[e] = q;
            });
          }
        }
      });
      parallel_for_blocks(dests, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t b = lo; b < hi; ++b) {
          cancellation_point();
          // A point's own links, with the first run of spans.
          if (first == 0) {
            for (std::size_t p = b << shift; p < std::min(n, (b + 1) << shift); ++p) {
              if (!takes(p)) continue;
              std::uint64_t* words_p = out.rows.data() + (2 * p + side) * words;
              const PointId source = static_cast<PointId>(p);
              for_each_link(p, [&](PointId q) {
                offer(words_p, out.width, q, link_priority(seed, source, q));
              });
            }
          }
          for (std::size_t e = starts[b]; e < starts[b + 1]; ++e) {
            const std::size_t q = out.spill_rows[e];
            if (!takes(q)) continue;
            const std::uint64_t key = out.spill_keys[e];
            offer(out.rows.data() + (2 * q + side) * words, out.width, static_cast<PointId>(key),
                  static_cast<std::uint32_t>(key >> 32));
          }
        }
      });
      first = last;
    }
  }
}

void retire_sampled(NeighborLists& lists, const JoinCandidates& cands) {
  parallel_for_blocks(lists.size(), 256, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t p = lo; p < hi; ++p) {
      cancellation_point();
      const std::span<const Neighbor> row = lists.row(p);
      const std::span<std::uint8_t> fresh = lists.fresh(p);
      const CandidateRow sampled = cands.fresh_of(p);
      for (std::size_t j = 0; j < row.size(); ++j) {
        if (fresh[j] != 0 && sampled.contains(row[j].id)) fresh[j] = 0;
      }
    }
  });
}

}  // namespace orlim
