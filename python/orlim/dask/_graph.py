"""The k-NN graph of a Dask array as a map-reduce over overlapping shards.

Route: every row goes to the shards of its `fanout` nearest leaders. Map: each shard's rows are
gathered on one worker and get their self-kNN from ``orlim.kneighbors_graph``. Reduce: each
row's lists from its shards are merged, by id, into its k nearest. Dask schedules the tasks and
moves the pieces between workers; nothing here talks to the network itself.
"""

from __future__ import annotations

import contextlib
import threading
import time
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

import dask
import dask.array as da
from dask.base import tokenize
from dask.delayed import delayed

import orlim

from .._checks import check_int
from ._routing import (
    ShardPlan,
    as_dask_matrix,
    block_offsets,
    client_or_none,
    metric_is_cosine,
    plan_shards,
    runners,
    shard_members,
)

__all__ = ["kneighbors_graph", "to_sparse", "to_zarr"]

# Rows a shard holds by default when `shards` is not given: a few seconds of self-kNN and a
# few hundred MB of float32 rows at the usual widths.
DEFAULT_SHARD_ROWS = 250_000


# Keywords of orlim.kneighbors_graph that shape its output, which the shards' calls fix.
_NOT_PASSED_ON = ("mode", "include_self", "return_recall", "verbose")


def worker_threads() -> int:
    """The threads of the Dask worker running the current task, 1 outside one (Dask's local
    schedulers run one task per core)."""
    try:
        from distributed import get_worker

        worker = get_worker()
    except (ImportError, ValueError):
        return 1
    state = getattr(worker, "state", worker)
    return max(1, int(getattr(state, "nthreads", 1)))


# A worker of several threads runs as many tasks at once; a shard's k-NN or index build takes
# all of its threads, so these run one at a time in a process, and hold one shard's working
# memory rather than one per thread.
_ONE_SHARD_AT_A_TIME = threading.Lock()


@contextlib.contextmanager
def shard_threads(n_jobs: Optional[int]) -> Iterator[int]:
    """The threads for one shard's native call: `n_jobs`, or all of the worker's, taken one
    shard at a time when several."""
    threads = n_jobs or worker_threads()
    if threads == 1:
        yield 1
        return
    with _ONE_SHARD_AT_A_TIME:
        yield threads


def split_block(block: npt.NDArray[Any], route: npt.NDArray[np.int32],
                pieces: npt.NDArray[np.int64], chunk_starts: npt.NDArray[np.int64],
                totals: npt.NDArray[np.int64], first_row: int,
                wanted: Sequence[int]) -> Tuple[Tuple[npt.NDArray[np.int64],
                                                      npt.NDArray[np.float32]], ...]:
    """One chunk's rows for each shard in `wanted`: (global row ids, float32 rows)."""
    members = shard_members(route, pieces, chunk_starts, totals)
    x = np.asarray(block, dtype=np.float32)
    return tuple((members[s] + first_row, np.ascontiguousarray(x[members[s]]))
                 for s in wanted)


def shard_knn(k: int, metric: str, params: Dict[str, Any], n_jobs: Optional[int],
              bounds: Sequence[int], *pieces: Tuple[npt.NDArray[np.int64],
                                                    npt.NDArray[np.float32]]
              ) -> Tuple[Tuple[npt.NDArray[np.int64], npt.NDArray[np.int64],
                               npt.NDArray[np.float32]], ...]:
    """The self-kNN of one shard, in global ids, cut by the output chunks: for each of the
    row ranges [bounds[i], bounds[i + 1]), the (row ids, neighbour ids, distances) of the
    shard's rows in it."""
    gids = np.concatenate([p[0] for p in pieces])
    x = np.concatenate([p[1] for p in pieces])
    m = len(gids)
    width = min(k, m - 1)
    if width < 1:
        ids = np.empty((m, 0), np.int64)
        dist = np.empty((m, 0), np.float32)
    else:
        with shard_threads(n_jobs) as threads:
            graph = orlim.kneighbors_graph(x, width, metric=metric, n_jobs=threads, **params)
        ids = gids[graph.indices.reshape(m, width)]
        dist = graph.data.reshape(m, width).astype(np.float32)
    cuts = np.searchsorted(gids, bounds)
    return tuple((gids[lo:hi], ids[lo:hi], dist[lo:hi]) for lo, hi in zip(cuts[:-1], cuts[1:]))


def merge_rows(k: int, lo: int, hi: int,
               *pieces: Tuple[npt.NDArray[np.int64], npt.NDArray[np.int64],
                              npt.NDArray[np.float32]]
               ) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]:
    """Rows lo..hi's candidates from their shards merged into their k nearest: one entry per
    distinct id (the smallest distance any shard found for it), by ascending distance, ties
    by smaller id."""
    rows = np.concatenate([np.repeat(g - lo, i.shape[1]) for g, i, _ in pieces])
    cand = np.concatenate([i.ravel() for _, i, _ in pieces])
    dist = np.concatenate([d.ravel() for _, _, d in pieces])
    order = np.lexsort((dist, cand, rows))
    rows, cand, dist = rows[order], cand[order], dist[order]
    first = np.ones(len(rows), bool)
    first[1:] = (rows[1:] != rows[:-1]) | (cand[1:] != cand[:-1])
    rows, cand, dist = rows[first], cand[first], dist[first]
    order = np.lexsort((cand, dist, rows))
    rows, cand, dist = rows[order], cand[order], dist[order]
    n_rows = hi - lo
    start = np.searchsorted(rows, np.arange(n_rows + 1))
    if np.any(np.diff(start) < k):
        short = int(np.argmax(np.diff(start) < k)) + lo
        raise RuntimeError(f"row {short} has fewer than {k} candidates in its shards")
    take = (start[:-1, None] + np.arange(k)[None, :]).ravel()
    return cand[take].reshape(n_rows, k), dist[take].reshape(n_rows, k)


def check_graph_args(X: Any, n_neighbors: Any, metric: Any, shards: Any, fanout: Any,
                     max_shard_size: Any, seed: Any, n_jobs: Any,
                     params: Dict[str, Any]) -> Tuple[da.Array, int, bool, int, int, int, int]:
    X = as_dask_matrix(X)
    n, d = X.shape
    k = check_int(n_neighbors, "n_neighbors", 1)
    cosine = metric_is_cosine(metric)
    fanout = check_int(fanout, "fanout", 1, 1024)
    seed = check_int(seed, "seed", 0, (1 << 64) - 1)
    if n_jobs is not None:
        check_int(n_jobs, "n_jobs", 1, 1 << 16)
    if n < k + 1:
        raise ValueError(f"Expected n_neighbors < n_samples, but n_neighbors = {k}, "
                         f"n_samples = {n}")
    if shards is None:
        shards = min(max(fanout, -(-n * fanout // DEFAULT_SHARD_ROWS)), max(1, n // (k + 1)))
    shards = check_int(shards, "shards", 1, max(1, n // (k + 1)))
    if fanout > shards:
        raise ValueError(f"fanout must be at most shards ({shards}), got {fanout}")
    if max_shard_size is None:
        max_shard_size = max(-(-3 * fanout * n // (2 * shards)), 2 * (k + 1))
    max_shard_size = check_int(max_shard_size, "max_shard_size", 2 * (k + 1))
    for name in _NOT_PASSED_ON:
        if name in params:
            raise TypeError(f"kneighbors_graph() got an unexpected keyword argument '{name}' "
                            "(the shards' results are always the distance tables)")
    # The shards' own parameters, checked on a few rows before any work.
    probe = np.random.default_rng(0).standard_normal((4, d)).astype(np.float32)
    orlim.kneighbors_graph(probe, 1, metric=metric, n_jobs=1, **params)
    return X, k, cosine, fanout, shards, max_shard_size, seed


def build_graph(X: da.Array, k: int, metric: str, cosine: bool, shards: int, fanout: int,
                cap: int, seed: int, n_jobs: Optional[int], params: Dict[str, Any],
                client: Any, on_stage: Optional[Callable[[str], None]] = None
                ) -> Tuple[da.Array, da.Array, Dict[str, Any]]:
    """The graph and what it took: stage times in seconds and the shards' sizes.
    `on_stage(name)` is called as each stage ends ("route", "map", "reduce")."""
    on_stage = on_stage or (lambda name: None)
    compute, persist = runners(client)
    stats: Dict[str, Any] = {}
    t0 = time.perf_counter()
    plan, routing = plan_shards(X, shards, fanout, cap, k + 1, cosine, seed, compute, persist)
    t1 = time.perf_counter()
    stats["route"] = t1 - t0
    on_stage("route")
    shard_rows = plan.shard_counts()  # (chunks, shards)
    stats["shard_sizes"] = shard_rows.sum(0).tolist()
    stats["fanout"] = plan.fanout

    pieces = shard_pieces(X, routing, plan, shard_rows, metric, seed, params, k, n_jobs)
    held = persist(*[p for per_shard in pieces for p in per_shard.values()])
    held_iter = iter(held)
    pieces = [{c: next(held_iter) for c in per_shard} for per_shard in pieces]
    t2 = time.perf_counter()
    stats["map"] = t2 - t1
    on_stage("map")

    offsets = block_offsets(X.chunks[0])
    token = tokenize(X.name, plan.leaders, plan.pieces, k, metric, seed, params)
    id_blocks, dist_blocks = [], []
    for c, rows in enumerate(X.chunks[0]):
        mine = [pieces[s][c] for s in range(plan.n_shards) if c in pieces[s]]
        merged = delayed(merge_rows, pure=True, nout=2)(
            k, int(offsets[c]), int(offsets[c + 1]), *mine,
            dask_key_name=f"orlim-merge-{token}-{c}")
        id_blocks.append(da.from_delayed(merged[0], (rows, k), dtype=np.int64))
        dist_blocks.append(da.from_delayed(merged[1], (rows, k), dtype=np.float32))
    ids = da.concatenate(id_blocks) if id_blocks else da.empty((0, k), np.int64)
    dist = da.concatenate(dist_blocks) if dist_blocks else da.empty((0, k), np.float32)
    ids, dist = persist(ids, dist)
    stats["reduce"] = time.perf_counter() - t2
    on_stage("reduce")
    return ids, dist, stats


def shard_pieces(X: da.Array, routing: da.Array, plan: ShardPlan,
                 shard_rows: npt.NDArray[np.int64], metric: str, seed: int,
                 params: Dict[str, Any], k: int, n_jobs: Optional[int]) -> List[Dict[int, Any]]:
    """For each shard, its self-kNN cut by output chunk: {chunk: delayed piece}, for the
    chunks that have rows in the shard."""
    offsets = block_offsets(X.chunks[0])
    starts = np.vstack([np.zeros((1, plan.counts.shape[1]), np.int64),
                        np.cumsum(plan.counts, 0)])
    totals = plan.counts.sum(0)
    token = tokenize(X.name, plan.leaders, plan.pieces, k, metric, seed, params)
    x_blocks = X.to_delayed().ravel()
    r_blocks = routing.to_delayed().ravel()
    n_shards = plan.n_shards

    # Each chunk's rows, split by shard where the chunk lies.
    from_chunk: List[Dict[int, Any]] = []
    for c in range(len(x_blocks)):
        wanted = [s for s in range(n_shards) if shard_rows[c, s]]
        parts = delayed(split_block, pure=True, nout=len(wanted))(
            x_blocks[c], r_blocks[c], plan.pieces, starts[c], totals, int(offsets[c]), wanted,
            dask_key_name=f"orlim-split-{token}-{c}")
        from_chunk.append({s: parts[i] for i, s in enumerate(wanted)})

    out: List[Dict[int, Any]] = []
    for s in range(n_shards):
        chunks = [c for c in range(len(x_blocks)) if shard_rows[c, s]]
        # The result is cut at both ends of each of these chunks' row ranges (a cut between
        # two of them that are apart holds no rows and is not used).
        cut_bounds = sorted({int(offsets[c]) for c in chunks}
                            | {int(offsets[c + 1]) for c in chunks})
        result = delayed(shard_knn, pure=True, nout=len(cut_bounds) - 1)(
            k, metric, params, n_jobs, cut_bounds, *[from_chunk[c][s] for c in chunks],
            dask_key_name=f"orlim-shard-knn-{token}-{s}")
        by_start = {lo: i for i, lo in enumerate(cut_bounds[:-1])}
        out.append({c: result[by_start[int(offsets[c])]] for c in chunks})
    return out


def kneighbors_graph(
    X: Any,
    n_neighbors: int,
    *,
    metric: str = "euclidean",
    shards: Optional[int] = None,
    fanout: int = 2,
    max_shard_size: Optional[int] = None,
    seed: int = 0,
    n_jobs: Optional[int] = None,
    client: Any = None,
    **params: Any,
) -> Tuple[da.Array, da.Array]:
    """The k nearest neighbours of every row of a Dask array, computed shard by shard.

    A sample of rows is fetched to the client and its k-means centres become the shards'
    leaders; every row goes to the shards of its `fanout` nearest leaders; each shard's rows
    are gathered on one worker, which computes their k-NN with ``orlim.kneighbors_graph``;
    and each row's lists from its shards are merged into its k nearest. A pair of rows whose
    shards differ is found only if they share one, so larger `fanout` finds more of the
    true neighbours, at the cost of more rows per shard.

    The work runs on the Dask cluster of `client` (by default the current
    ``distributed.Client``, or Dask's local scheduler without one) and the result stays
    there, persisted; it does not depend on how X is chunked.

    Parameters
    ----------
    X : dask.array.Array or array-like of shape (n_samples, n_features)
        The points, one per row; any row chunks (columns are taken in one chunk). Values are
        used as float32 and must be finite. A NumPy array is wrapped with automatic chunks.
    n_neighbors : int
        Neighbours per row, other than the row itself; ``n_neighbors < n_samples``.
    metric : {"euclidean", "cosine"}, default "euclidean"
        As in ``orlim.kneighbors_graph`` ("l2" and "angular" are aliases).
    shards : int or None, default None
        Leaders to draw, one shard each; None takes one per 250,000 routed rows
        (``n_samples * fanout``). A shard that would exceed `max_shard_size` is split (its
        leader replaced by two), so the final count can be higher; one with fewer than
        ``n_neighbors + 1`` rows is dropped. At most ``n_samples // (n_neighbors + 1)``.
    fanout : int, default 2
        Shards each row goes to, at most `shards`. 1 cuts the data into disjoint pieces
        (fastest, and pairs across a cut are lost); 2 or 3 keep nearly every true neighbour.
    max_shard_size : int or None, default None
        Most rows a shard may hold, which bounds a worker's memory: None is 1.5 times the
        mean, ``1.5 * n_samples * fanout / shards``. At least ``2 * (n_neighbors + 1)``.
    seed : int, default 0
        Seed of the row sample and the leaders (and, unless `params` set their own, of the
        shards' partitions).
    n_jobs : int or None, default None
        Threads each shard's k-NN uses; None uses all the threads of the worker it runs on.
        With more than one, a worker process runs one shard's k-NN at a time (its other
        threads fetch the next shards' rows meanwhile).
    client : distributed.Client or None, default None
        The cluster to run on.
    **params
        Passed to ``orlim.kneighbors_graph`` for each shard: ``algorithm``, ``list_size``,
        ``max_rounds``, ``c_max``... (checked before any work).

    Returns
    -------
    ids : dask.array.Array of shape (n_samples, n_neighbors), int64
        Row i lists the ids (row numbers in X) of its nearest other rows, nearest first,
        ties by smaller id; row chunks as X's.
    distances : dask.array.Array of shape (n_samples, n_neighbors), float32
        The matching distances (cosine: 1 - cosine similarity).

    Raises
    ------
    TypeError
        For a parameter of the wrong type, sparse or masked input, an unknown keyword.
    ValueError
        For a parameter out of range, an unknown metric, too few rows, unknown chunk sizes
        and, when the rows are read, NaN, infinite or out-of-range values.

    See Also
    --------
    to_sparse : the result as a ``scipy.sparse`` matrix.
    to_zarr : the result written to a Zarr store.
    """
    X, k, cosine, fanout, shards, cap, seed = check_graph_args(
        X, n_neighbors, metric, shards, fanout, max_shard_size, seed, n_jobs, params)
    if "seed" not in params:
        params = {**params, "seed": seed}
    ids, dist, _ = build_graph(X, k, metric, cosine, shards, fanout, cap, seed, n_jobs, params,
                               client_or_none(client))
    return ids, dist


def to_sparse(ids: Any, distances: Any, mode: str = "distance") -> Any:
    """The graph as scikit-learn's ``kneighbors_graph`` returns it: a float64 CSR matrix of
    shape (n_samples, n_samples), row i's entries in ascending distance order. Computes both
    arrays into the client's memory.

    Parameters
    ----------
    ids, distances : dask.array.Array or ndarray of shape (n_samples, n_neighbors)
        As `kneighbors_graph` returns them.
    mode : {"distance", "connectivity"}, default "distance"
        Distances, or 1.0 for every edge.
    """
    from scipy.sparse import csr_matrix

    if mode not in ("distance", "connectivity"):
        raise ValueError(f"mode must be 'distance' or 'connectivity', got {mode!r}")
    ids, distances = dask.compute(ids, distances)
    ids = np.asarray(ids)
    distances = np.asarray(distances)
    if ids.ndim != 2 or ids.shape != distances.shape:
        raise ValueError("ids and distances must be 2-D arrays of one shape, got "
                         f"{ids.shape} and {distances.shape}")
    n, k = ids.shape
    indptr = np.arange(0, n * k + 1, k, dtype=np.int64)
    data = (np.ones(n * k) if mode == "connectivity"
            else distances.ravel().astype(np.float64))
    return csr_matrix((data, ids.ravel(), indptr), shape=(n, n))


def to_zarr(ids: da.Array, distances: da.Array, url: Any, *, overwrite: bool = False,
            **kwargs: Any) -> None:
    """Writes the graph to the Zarr store at `url` as two arrays, ``ids`` and ``distances``,
    chunk by chunk from where they are held (the workers of a cluster write directly).

    Parameters
    ----------
    ids, distances : dask.array.Array
        As `kneighbors_graph` returns them.
    url : str or os.PathLike or zarr store
        Where to write, as ``dask.array.to_zarr`` takes it.
    overwrite : bool, default False
        Replace arrays already there.
    **kwargs
        Passed to ``dask.array.to_zarr`` (``storage_options`` for a remote store...).
    """
    da.to_zarr(ids, url, component="ids", overwrite=overwrite, **kwargs)
    da.to_zarr(distances, url, component="distances", overwrite=overwrite, **kwargs)
