"""Routing rows to shards: the input as a Dask array, leaders drawn from a sample of rows, every
row sent to its nearest leaders, and a plan of shards whose sizes stay within a bound.

Everything a row's route depends on is computed row by row from that row's values and the
leaders (float64 differences, no matrix products whose rounding could vary with the chunk's
shape), so the shards, and everything built from them, do not depend on how X is chunked.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

import dask
import dask.array as da

# Rows fetched to the client to draw the leaders from: enough that every leader's load is
# estimated from a few hundred rows, few enough to be cheap at any n.
SAMPLE_PER_SHARD = 256
SAMPLE_MIN = 4096
# Rows whose exact distances to their candidate leaders are taken together.
_ROW_BLOCK = 512
# Rounds of splitting oversized and dropping undersized shards before the fallback split.
_PLAN_ROUNDS = 4


def metric_is_cosine(metric: Any) -> bool:
    # The native module's one parser of metric names, aliases and messages included.
    from .._knn import is_cosine

    return is_cosine(metric)


def as_dask_matrix(X: Any, name: str = "X") -> da.Array:
    """`X` as a 2-D Dask array of real numbers with known row chunks and one column chunk.

    A NumPy array (or anything ``np.asarray`` takes) is wrapped with Dask's automatic row
    chunks. Values are checked where the rows are read (NaN and infinities raise ValueError
    there), not here, so that nothing is computed yet.
    """
    if hasattr(X, "tocsr") or hasattr(X, "toarray"):
        raise TypeError(f"{name}: sparse input is not supported; pass a dense array")
    if isinstance(X, np.ma.MaskedArray):
        raise TypeError(f"{name}: masked arrays are not supported; fill or drop the masked "
                        "values first")
    if not isinstance(X, da.Array):
        X = np.asarray(X)
        if X.ndim == 2:
            X = da.from_array(X, chunks=("auto", -1))
    if X.ndim != 2:
        raise ValueError(f"{name} must be a 2-D array, got {X.ndim} dimension(s)")
    if X.dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold real numbers, got dtype {X.dtype}")
    if any(math.isnan(c) for c in X.chunks[0]) or math.isnan(X.shape[1]):
        raise ValueError(f"{name} has unknown chunk sizes; call {name}.compute_chunk_sizes() "
                         "first")
    if X.shape[1] == 0:
        raise ValueError(f"{name} has no columns")
    if len(X.chunks[1]) != 1:
        X = X.rechunk({1: -1})
    return X


def rows_as_float64(block: npt.NDArray[Any], cosine: bool) -> npt.NDArray[np.float64]:
    """The rows the routing measures: float64, unit length for cosine (zero rows stay zero).
    Raises ValueError for NaN or infinite values, or values beyond float32's range."""
    x = np.asarray(block, dtype=np.float64)
    if not np.isfinite(x).all():
        raise ValueError("X contains NaN or infinity")
    if x.size and np.abs(x).max() > np.finfo(np.float32).max:
        raise ValueError("X has values beyond the float32 range, which the index uses; "
                         "rescale the data")
    if cosine:
        norms = np.sqrt(np.einsum("ij,ij->i", x, x))
        x = x / np.where(norms > 0, norms, 1.0)[:, None]
    return x


def leader_distances(x: npt.NDArray[np.float64],
                     leaders: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """Squared distances (rows x leaders) by one matrix product: fast, but a row's values
    may differ in the last bits with the shape of `x` (the product's blocking)."""
    d = (np.einsum("ij,ij->i", x, x)[:, None] - 2.0 * (x @ leaders.T)
         + np.einsum("ij,ij->i", leaders, leaders)[None, :])
    return np.maximum(d, 0.0)


def exact_leader_distances(x: npt.NDArray[np.float64], leaders: npt.NDArray[np.float64],
                           which: npt.NDArray[np.intp]) -> npt.NDArray[np.float64]:
    """Squared distances of each row to the leaders `which[row]` lists, each from that row's
    own differences, so the same whatever else is computed with it."""
    out = np.empty(which.shape, np.float64)
    for lo in range(0, x.shape[0], _ROW_BLOCK):
        block = x[lo:lo + _ROW_BLOCK]
        for c in range(which.shape[1]):
            diff = block - leaders[which[lo:lo + _ROW_BLOCK, c]]
            out[lo:lo + _ROW_BLOCK, c] = np.einsum("ij,ij->i", diff, diff)
    return out


def nearest_leaders(x: npt.NDArray[np.float64], leaders: npt.NDArray[np.float64],
                    count: int) -> npt.NDArray[np.int32]:
    """The `count` nearest leaders of every row, nearest first, ties by smaller leader.

    Candidates come from the matrix product, with two to spare, and are ordered by their
    exact distances: a row's answer then depends on its values alone, not on the rows it
    was computed with (only a near-exact tie between the last candidate and the next one
    could change it)."""
    count = min(count, len(leaders))
    spare = min(count + 2, len(leaders))
    d = leader_distances(x, leaders)
    if spare < len(leaders):
        cand = np.argpartition(d, spare - 1, axis=1)[:, :spare]
    else:
        cand = np.broadcast_to(np.arange(len(leaders)), d.shape)
    cand = np.sort(cand, axis=1)  # ties then go to the smaller leader
    exact = exact_leader_distances(x, leaders, cand)
    order = np.argsort(exact, axis=1, kind="stable")[:, :count]
    return np.take_along_axis(cand, order, axis=1).astype(np.int32)


def kmeans(x: npt.NDArray[np.float64], k: int, rng: np.random.Generator,
           iterations: int = 10) -> npt.NDArray[np.float64]:
    """`k` centres of the rows of `x`: k-means++ seeding, then Lloyd iterations (a centre
    left without rows keeps its place). Requires ``len(x) >= k``."""
    centres = np.empty((k, x.shape[1]), np.float64)
    centres[0] = x[rng.integers(len(x))]
    closest = ((x - centres[0]) ** 2).sum(1)
    for i in range(1, k):
        total = closest.sum()
        j = rng.choice(len(x), p=closest / total) if total > 0 else rng.integers(len(x))
        centres[i] = x[j]
        closest = np.minimum(closest, ((x - centres[i]) ** 2).sum(1))
    for _ in range(iterations):
        label = np.argmin(leader_distances(x, centres), axis=1)
        sums = np.zeros_like(centres)
        np.add.at(sums, label, x)
        counts = np.bincount(label, minlength=k)
        filled = counts > 0
        moved = sums[filled] / counts[filled, None]
        if np.array_equal(moved, centres[filled]):
            break
        centres[filled] = moved
    return centres


def sample_rows(X: da.Array, size: int, seed: int, cosine: bool,
                compute: Any) -> npt.NDArray[np.float64]:
    """`size` distinct rows of X chosen by `seed` (the same rows whatever X's chunks)."""
    n = X.shape[0]
    idx = np.sort(np.random.default_rng(seed).choice(n, size=min(size, n), replace=False))
    (rows,) = compute(X[idx])
    return rows_as_float64(rows, cosine)


@dataclass
class ShardPlan:
    """Where the rows go: `leaders` (float64, unit rows for cosine), each row to its `fanout`
    nearest, then leader j's rows cut, in row order, into `pieces[j]` shards of near-equal
    size (1 unless splitting around leaders could not bring the shard within the bound).
    `counts[c, j]` is the number of rows of chunk c routed to leader j."""

    leaders: npt.NDArray[np.float64]
    fanout: int
    counts: npt.NDArray[np.int64]
    pieces: npt.NDArray[np.int64] = field(init=False)

    def __post_init__(self) -> None:
        self.pieces = np.ones(len(self.leaders), np.int64)

    @property
    def n_shards(self) -> int:
        return int(self.pieces.sum())

    def shard_counts(self) -> npt.NDArray[np.int64]:
        """Rows of chunk c in shard s, shape (chunks, shards): the pieces' row ranges within
        their leader's rows, intersected with each chunk's."""
        totals = self.counts.sum(0)
        starts = np.vstack([np.zeros((1, len(totals)), np.int64),
                            np.cumsum(self.counts, 0)])
        out = []
        for j, p in enumerate(self.pieces):
            cut = (np.arange(p + 1) * totals[j]) // p  # piece r holds ranks [cut[r], cut[r+1])
            lo = np.maximum(starts[:-1, j, None], cut[None, :-1])
            hi = np.minimum(starts[1:, j, None], cut[None, 1:])
            out.append(np.maximum(hi - lo, 0))
        return np.hstack(out)


def route_block(block: npt.NDArray[Any], leaders: npt.NDArray[np.float64], fanout: int,
                cosine: bool) -> npt.NDArray[np.int32]:
    return nearest_leaders(rows_as_float64(block, cosine), leaders, fanout)


def count_block(route: npt.NDArray[np.int32], n_leaders: int) -> npt.NDArray[np.int64]:
    return np.bincount(route.ravel(), minlength=n_leaders)[None, :]


def shard_members(route: npt.NDArray[np.int32], plan_pieces: npt.NDArray[np.int64],
                  chunk_starts: npt.NDArray[np.int64],
                  totals: npt.NDArray[np.int64]) -> List[npt.NDArray[np.int64]]:
    """For one chunk: the local row numbers of each shard's members, ascending.

    `chunk_starts[j]` is the number of rows of leader j in the chunks before this one and
    `totals[j]` its rows in all; leader j's rows, ranked in row order, are cut into
    `plan_pieces[j]` shards as `ShardPlan.shard_counts` does.
    """
    n_leaders = len(plan_pieces)
    flat = route.ravel().astype(np.int64)
    fanout = route.shape[1]
    rows = np.arange(flat.size, dtype=np.int64) // fanout
    order = np.argsort(flat, kind="stable")  # grouped by leader, rows ascending within
    leader = flat[order]
    row = rows[order]
    group_start = np.searchsorted(leader, np.arange(n_leaders))
    rank = np.arange(flat.size) - group_start[leader] + chunk_starts[leader]
    piece = (rank * plan_pieces[leader]) // np.maximum(totals[leader], 1)
    # piece r holds ranks [floor(r*t/p), floor((r+1)*t/p)): correct the floor division above
    # at the cuts, where rank*p/t lands exactly on an integer from below.
    cut_next = ((piece + 1) * totals[leader]) // plan_pieces[leader]
    piece = np.where(rank >= cut_next, piece + 1, piece)
    shard = np.concatenate([[0], np.cumsum(plan_pieces)])[leader] + piece
    n_shards = int(plan_pieces.sum())
    bounds = np.searchsorted(shard, np.arange(n_shards + 1))  # shard is sorted too
    return [row[bounds[s]:bounds[s + 1]] for s in range(n_shards)]


def plan_shards(
    X: da.Array,
    shards: int,
    fanout: int,
    cap: int,
    floor: int,
    cosine: bool,
    seed: int,
    compute: Any,
    persist: Any,
) -> Tuple[ShardPlan, da.Array]:
    """Leaders and the routing of every row, with shards of at most `cap` and at least `floor`
    rows (floor <= cap / 2).

    The leaders are k-means centres of a sample of rows. A leader whose share of the sample
    says it would exceed the bound is replaced by the two centres of its rows; one whose
    share is below `floor` is dropped. The routing is then computed over all rows and the same
    corrections made from the exact counts; a shard still above `cap` after a few rounds
    (say, many identical rows) is cut into consecutive pieces. Returns the plan and the
    routing (rows x fanout leader numbers, persisted).
    """
    n = X.shape[0]
    rng = np.random.default_rng(seed)
    sample = sample_rows(X, max(SAMPLE_MIN, SAMPLE_PER_SHARD * shards), seed, cosine, compute)
    leaders = kmeans(sample, min(shards, len(sample)), rng)

    def corrected(leaders: npt.NDArray[np.float64], load: npt.NDArray[np.float64],
                  members: npt.NDArray[np.int32],
                  split: bool = True) -> Optional[npt.NDArray[np.float64]]:
        """New leaders from the loads (oversized ones split in two, undersized ones dropped
        while one is left), or None when every load is within bounds."""
        out: List[npt.NDArray[np.float64]] = []
        changed = False
        keep = int(np.argmax(load))
        for j in range(len(leaders)):
            mine = sample[members == j]
            if split and load[j] > cap and len(mine) >= 2 and np.ptp(mine, axis=0).any():
                out.extend(kmeans(mine, 2, rng))
                changed = True
            elif load[j] < floor and j != keep:
                changed = True
            else:
                out.append(leaders[j])
        return np.array(out) if changed else None

    # On the sample: each row's share of n, with a margin for the sampling error.
    for _ in range(2 * _PLAN_ROUNDS):
        route = nearest_leaders(sample, leaders, min(fanout, len(leaders)))
        load = np.bincount(route.ravel(), minlength=len(leaders)) * (n / len(sample))
        if n > len(sample):
            load = load / 0.85
        fixed = corrected(leaders, load, route[:, 0])
        if fixed is None:
            break
        leaders = fixed

    # On every row. The last correction only drops leaders, which cannot leave another shard
    # below the floor, so the final routing has none.
    attempt = 0
    while True:
        fanout = min(fanout, len(leaders))
        routing = X.map_blocks(route_block, leaders, fanout, cosine, dtype=np.int32,
                               chunks=(X.chunks[0], (fanout,)))
        (routing,) = persist(routing)
        counts = routing.map_blocks(count_block, len(leaders), dtype=np.int64,
                                    chunks=((1,) * len(X.chunks[0]), (len(leaders),)))
        (counts,) = compute(counts)
        if attempt == _PLAN_ROUNDS:
            break
        first = nearest_leaders(sample, leaders, 1)[:, 0]
        fixed = corrected(leaders, counts.sum(0).astype(np.float64), first,
                          split=attempt < _PLAN_ROUNDS - 1)
        if fixed is None:
            break
        leaders = fixed
        attempt += 1

    plan = ShardPlan(leaders=leaders, fanout=fanout, counts=counts.astype(np.int64))
    totals = plan.counts.sum(0)
    plan.pieces = np.maximum(1, -(-totals // cap)).astype(np.int64)
    return plan, routing


def block_offsets(chunks: Sequence[int]) -> npt.NDArray[np.int64]:
    return np.concatenate([[0], np.cumsum(chunks)]).astype(np.int64)


def client_or_none(client: Any) -> Any:
    """The distributed client to run on: `client` if given, else the current default one,
    else None (Dask's default scheduler)."""
    if client is not None:
        return client
    try:
        from distributed import default_client
    except ImportError:
        return None
    try:
        return default_client()
    except ValueError:
        return None


def runners(client: Any) -> Tuple[Any, Any]:
    """`compute(*collections)` and `persist(*collections)` on `client`, or on Dask's default
    scheduler without one; persist waits until the results are held."""
    if client is None:
        return dask.compute, dask.persist

    def compute(*collections: Any) -> Any:
        return client.gather(client.compute(list(collections)))

    def persist(*collections: Any) -> Any:
        from distributed import wait

        held = client.persist(list(collections))
        wait(held)
        return held

    return compute, persist
