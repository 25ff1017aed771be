"""Edits of a built graph: the edges around removed points repaired, removed rows dropped.

(New points are linked in natively: ``orlim._index.Index._link``.) The graph is held in
compressed rows (``offsets``, ``neighbors``) over the stored rows of ``values`` (normalized for
the cosine metric). Edits return new arrays and never write the ones they are given, which may
be read-only views of a mapped file.
"""

from __future__ import annotations

from typing import Tuple

import numpy as np
import numpy.typing as npt

Ids = npt.NDArray[np.int64]
Floats = npt.NDArray[np.float32]
Rows = Tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint32]]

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

