"""Edits of a built graph: new points linked in, and the edges around removed points repaired.

The graph is held in compressed rows (``offsets``, ``neighbors``) over the stored rows of
``values`` (normalized for the cosine metric). Edits follow the build's two rules: a point's
own edges are its candidates pruned (walking them nearest first, a candidate u is kept unless
an already kept neighbour c has ``|p - u|^2 > alpha^2 |c - u|^2``, and the walk stops at r),
and a row that reverse edges push past r keeps its r nearest entries, as the build's
symmetrization does. Edits return new arrays and never write the ones they are given, which
may be read-only views of a mapped file.
"""

from __future__ import annotations

from typing import Tuple

import numpy as np
import numpy.typing as npt

Ids = npt.NDArray[np.int64]
Floats = npt.NDArray[np.float32]
Rows = Tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint32]]

# Candidate lists are cut to this many entries before pruning: the nearest ones decide the
# pruned row, and the pairwise distances cost the square of the length.
MAX_CANDIDATES = 128
# Removed neighbours of a point whose lists supply its repair candidates.
REPAIR_SOURCES = 8
# Points whose candidate matrices are formed at once (memory: B * L * (L + d) floats).
PRUNE_BLOCK = 256


def sq_dist_to(values: Floats, points: Ids, cands: Ids) -> Floats:
    """|values[points[b]] - values[cands[b, j]]|^2 in float32; inf where cands is -1."""
    out = np.empty(cands.shape, dtype=np.float32)
    for lo in range(0, len(points), PRUNE_BLOCK):
        c = cands[lo : lo + PRUNE_BLOCK]
        valid = c >= 0
        diff = values[np.where(valid, c, 0)] - values[points[lo : lo + PRUNE_BLOCK]][:, None, :]
        d2 = np.einsum("bld,bld->bl", diff, diff)
        out[lo : lo + PRUNE_BLOCK] = np.where(valid, d2, np.float32(np.inf))
    return out


def sorted_candidates(points: Ids, cands: Ids, d2: Floats, limit: int) -> Tuple[Ids, Floats]:
    """Each row's candidates without -1, the point itself and repeats, nearest first (ties by
    id), cut to `limit` columns; padding is -1 at distance inf."""
    cands = np.where(cands == points[:, None], -1, cands)
    d2 = np.where(cands < 0, np.float32(np.inf), d2)
    order = np.lexsort((cands, d2), axis=-1)
    cands = np.take_along_axis(cands, order, axis=1)
    d2 = np.take_along_axis(d2, order, axis=1)
    repeat = np.zeros_like(cands, dtype=bool)
    repeat[:, 1:] = (cands[:, 1:] == cands[:, :-1]) & (cands[:, 1:] >= 0)
    # Repeats sit next to each other (same id, same distance): drop them and close the gaps.
    cands = np.where(repeat, -1, cands)
    d2 = np.where(repeat, np.float32(np.inf), d2)
    order = np.argsort(cands < 0, axis=1, kind="stable")[:, :limit]
    return np.take_along_axis(cands, order, axis=1), np.take_along_axis(d2, order, axis=1)


def prune(values: Floats, points: Ids, cands: Ids, d2: Floats, r: int,
          alpha: float) -> Tuple[Ids, npt.NDArray[np.int64]]:
    """The pruned rows of `points` from sorted candidate lists (see `sorted_candidates`): an
    (n, r) array padded with -1 and the count of each row."""
    n, width = cands.shape
    out = np.full((n, r), -1, dtype=np.int64)
    counts = np.zeros(n, dtype=np.int64)
    a2 = np.float32(alpha) * np.float32(alpha)
    for lo in range(0, n, PRUNE_BLOCK):
        hi = min(n, lo + PRUNE_BLOCK)
        c, dp = cands[lo:hi], d2[lo:hi]
        alive = c >= 0
        rows = values[np.where(alive, c, 0)]
        norms = np.einsum("bld,bld->bl", rows, rows)
        count = counts[lo:hi]
        block = out[lo:hi]
        for j in range(width):
            take = alive[:, j] & (count < r)
            if not take.any():
                if not alive[:, j:].any():
                    break
                continue
            where = np.flatnonzero(take)
            block[where, count[where]] = c[where, j]
            count[where] += 1
            # A kept neighbour c shadows every later u with |p - u|^2 > alpha^2 |c - u|^2.
            # Only the kept candidates' distances are needed, so they are formed here.
            dots = np.einsum("wd,wld->wl", rows[where, j], rows[where])
            pair = np.maximum(norms[where, j][:, None] + norms[where] - 2 * dots, 0)
            alive[where] &= ~(dp[where] > a2 * pair)
            alive[:, j] = False
    return out, counts


def row_lists(offsets: npt.NDArray[np.uint64], neighbors: npt.NDArray[np.uint32], rows: Ids,
              width: int) -> Ids:
    """The neighbour lists of `rows` as an (len(rows), width) array padded with -1 (lists
    longer than `width` are cut)."""
    starts = offsets[rows].astype(np.int64)
    degrees = np.minimum(offsets[rows + 1].astype(np.int64) - starts, width)
    cols = np.arange(width)
    inside = cols[None, :] < degrees[:, None]
    at = np.where(inside, starts[:, None] + cols[None, :], 0)
    return np.where(inside, neighbors[at].astype(np.int64), -1)


def replace_rows(offsets: npt.NDArray[np.uint64], neighbors: npt.NDArray[np.uint32], n: int,
                 rows: Ids, lists: Ids, counts: npt.NDArray[np.int64]) -> Rows:
    """Compressed rows over `n` points: those of `rows` (unique) from `lists`/`counts`, the
    others as in (`offsets`, `neighbors`) (rows past its end are empty)."""
    old_n = len(offsets) - 1
    degrees = np.zeros(n, dtype=np.int64)
    degrees[:old_n] = np.diff(offsets.astype(np.int64))
    changed = np.zeros(n, dtype=bool)
    changed[rows] = True
    degrees[rows] = counts
    new_offsets = np.zeros(n + 1, dtype=np.uint64)
    np.cumsum(degrees, out=new_offsets[1:])
    out = np.empty(int(new_offsets[-1]), dtype=np.uint32)
    old_degrees = np.diff(offsets.astype(np.int64))
    source = np.repeat(np.arange(old_n), old_degrees)
    keep = ~changed[source]
    position = np.arange(len(neighbors), dtype=np.int64) - offsets[source].astype(np.int64)
    out[new_offsets[source[keep]].astype(np.int64) + position[keep]] = neighbors[keep]
    cols = np.arange(lists.shape[1])
    inside = cols[None, :] < counts[:, None]
    target = new_offsets[rows].astype(np.int64)[:, None] + cols[None, :]
    out[target[inside]] = lists[inside]
    return new_offsets, out


def link(values: Floats, offsets: npt.NDArray[np.uint64], neighbors: npt.NDArray[np.uint32],
         points: Ids, cands: Ids, r: int, alpha: float) -> Rows:
    """Links `points` (rows of `values` past the graph's end, in order) into the graph: each
    gets its pruned candidates as out-edges, and each neighbour the reverse edge; a row then
    longer than r keeps its r nearest entries."""
    n = len(values)
    d2 = sq_dist_to(values, points, cands)
    cands, d2 = sorted_candidates(points, cands, d2, MAX_CANDIDATES)
    out, counts = prune(values, points, cands, d2, r, alpha)
    sources = np.repeat(points, counts)
    targets = out[out >= 0]
    # Every touched row: the new points and the targets of their edges, with what they list now
    # plus the reverse edges.
    touched = np.unique(np.concatenate([points, targets]))
    incoming_width = int(np.bincount(np.searchsorted(touched, targets),
                                     minlength=len(touched)).max(initial=0))
    width = r + incoming_width
    lists = np.full((len(touched), width), -1, dtype=np.int64)
    old = touched < len(offsets) - 1
    lists[old, :r] = row_lists(offsets, neighbors, touched[old], r)
    new_at = np.searchsorted(touched, points)
    lists[new_at, :r] = out
    slot = np.sum(lists >= 0, axis=1)
    at = np.searchsorted(touched, targets)
    order = np.argsort(at, kind="stable")
    at, sources = at[order], sources[order]
    rank = np.arange(len(at)) - np.searchsorted(at, at)
    lists[at, slot[at] + rank] = sources
    return finish_rows(values, offsets, neighbors, n, touched, lists, r)


def finish_rows(values: Floats, offsets: npt.NDArray[np.uint64],
                neighbors: npt.NDArray[np.uint32], n: int, touched: Ids, lists: Ids,
                r: int) -> Rows:
    """Rows of `touched` set to `lists` (repeats and self-loops dropped), each cut to its r
    nearest entries; the graph's other rows kept."""
    counts = np.sum(lists >= 0, axis=1)
    final = np.full((len(touched), r), -1, dtype=np.int64)
    short = counts <= r
    final[short] = _compacted(lists[short], r)
    over = np.flatnonzero(~short)
    if len(over):
        d2 = sq_dist_to(values, touched[over], lists[over])
        cut, _ = sorted_candidates(touched[over], lists[over], d2, r)
        final[over] = cut
    # Repeats and self-loops can only come with the reverse edges of new points.
    d2 = np.where(final >= 0, np.float32(0), np.float32(np.inf))
    final, _ = sorted_candidates(touched, final, d2, r)
    counts = np.sum(final >= 0, axis=1)
    return replace_rows(offsets, neighbors, n, touched, final, counts)


def _compacted(lists: Ids, width: int) -> Ids:
    """Each row's entries other than -1, in order, in `width` columns."""
    order = np.argsort(lists < 0, axis=1, kind="stable")[:, :width]
    out = np.take_along_axis(lists, order, axis=1)
    if out.shape[1] < width:
        out = np.hstack([out, np.full((len(out), width - out.shape[1]), -1, np.int64)])
    return out


def repair(values: Floats, offsets: npt.NDArray[np.uint64], neighbors: npt.NDArray[np.uint32],
           removed: npt.NDArray[np.bool_], r: int, alpha: float) -> Rows:
    """Rows over the same points in which no live point lists a removed one: a live point that
    did keeps its live neighbours and fills the freed places with the nearest live neighbours
    of the removed ones (nearest first). Removed points keep no edges. `alpha` is not needed:
    the kept edges were pruned already."""
    del alpha
    n = len(values)
    degrees = np.diff(offsets.astype(np.int64))
    source = np.repeat(np.arange(n), degrees)
    bad = removed[neighbors.astype(np.int64)] & ~removed[source]
    touched = np.unique(source[bad])
    gone = np.flatnonzero(removed)
    width = max(int(degrees.max(initial=0)), 1)
    finals, counts = [], []
    block = max(1, PRUNE_BLOCK * 32 // width)
    for lo in range(0, len(touched), block):
        rows = touched[lo : lo + block]
        own = row_lists(offsets, neighbors, rows, width)
        dead = (own >= 0) & removed[np.maximum(own, 0)]
        # Only the nearest few removed neighbours lend their lists: they hold the candidates
        # that can replace them, and each list costs a gather of its rows.
        near = np.argsort(np.where(dead, sq_dist_to(values, rows, own), np.inf), axis=1,
                          kind="stable")[:, :REPAIR_SOURCES]
        lenders = np.take_along_axis(np.where(dead, own, -1), near, axis=1)
        own = np.where(dead, -1, own)
        # Second-hand candidates: the lists of those removed neighbours, one after another.
        second = row_lists(offsets, neighbors, np.maximum(lenders, 0).ravel(), width)
        second = np.where(lenders.ravel()[:, None] >= 0, second, -1).reshape(len(rows), -1)
        second = np.where((second >= 0) & removed[np.maximum(second, 0)], -1, second)
        d2 = sq_dist_to(values, rows, second)
        # The kept neighbours come first (key -1); a candidate already kept is dropped.
        cands = np.concatenate([own, second], axis=1)
        key = np.concatenate([np.where(own >= 0, np.float32(-1), np.float32(np.inf)), d2],
                             axis=1)
        cands = np.where(cands == rows[:, None], -1, cands)
        key = np.where(cands < 0, np.float32(np.inf), key)
        order = np.lexsort((key, cands), axis=-1)
        cands, key = (np.take_along_axis(a, order, axis=1) for a in (cands, key))
        repeat = np.zeros(cands.shape, dtype=bool)
        repeat[:, 1:] = (cands[:, 1:] == cands[:, :-1]) & (cands[:, 1:] >= 0)
        key = np.where(repeat | (cands < 0), np.float32(np.inf), key)
        order = np.argsort(key, axis=1, kind="stable")[:, :r]
        final = np.take_along_axis(np.where(repeat, -1, cands), order, axis=1)
        final = np.where(np.take_along_axis(key, order, axis=1) < np.inf, final, -1)
        finals.append(final)
        counts.append(np.sum(final >= 0, axis=1))
    if len(touched):
        final = np.concatenate(finals)
        final = _compacted(final, r)
        offsets, neighbors = replace_rows(offsets, neighbors, n, touched, final,
                                          np.concatenate(counts))
    empty = np.zeros((len(gone), 1), dtype=np.int64)
    return replace_rows(offsets, neighbors, n, gone, empty, np.zeros(len(gone), np.int64))


def drop_rows(offsets: npt.NDArray[np.uint64], neighbors: npt.NDArray[np.uint32],
              keep: npt.NDArray[np.bool_]) -> Rows:
    """The graph over the kept points only, renumbered in order (they must list no dropped
    point)."""
    new_id = np.cumsum(keep) - 1
    degrees = np.diff(offsets.astype(np.int64))[keep]
    source = np.repeat(np.arange(len(keep)), np.diff(offsets.astype(np.int64)))
    edges = neighbors[keep[source]].astype(np.int64)
    new_offsets = np.zeros(int(keep.sum()) + 1, dtype=np.uint64)
    np.cumsum(degrees, out=new_offsets[1:])
    return new_offsets, new_id[edges].astype(np.uint32)

