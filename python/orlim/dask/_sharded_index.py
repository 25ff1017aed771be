"""A graph index cut into shards that live on Dask workers, queried where they live."""

from __future__ import annotations

import json
import os
import pathlib
import zlib
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

import dask
from dask.base import tokenize
from dask.delayed import delayed

import orlim

from .._checks import check_int
from ._graph import merge_rows, shard_threads, split_block
from ._routing import (
    as_dask_matrix,
    client_or_none,
    metric_is_cosine,
    nearest_leaders,
    plan_shards,
    rows_as_float64,
    runners,
)

__all__ = ["ShardedIndex"]

FORMAT = "orlim-sharded-index"
VERSION = 1
MANIFEST = "manifest.json"
LEADERS = "leaders.npy"
# A manifest lists a few entries per shard; anything far larger is not one.
_MANIFEST_MAX_BYTES = 64 << 20

Shard = Tuple[npt.NDArray[np.int64], "orlim.Index"]


def build_shard(metric: str, n_jobs: Optional[int], params: Dict[str, Any],
                *pieces: Tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]) -> Shard:
    gids = np.concatenate([p[0] for p in pieces])
    x = np.concatenate([p[1] for p in pieces])
    with shard_threads(n_jobs) as threads:
        index = orlim.Index(x, metric=metric, n_jobs=threads, **params)
    return gids, index


def query_shard(shard: Shard, q: npt.NDArray[np.float32], k: int,
                beam_l: int) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]:
    gids, index = shard
    ids, dist = index.query(q, k, beam_l=beam_l)
    return gids[ids], dist


def file_crc32(path: pathlib.Path) -> int:
    crc = 0
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            crc = zlib.crc32(block, crc)
    return crc


def save_npy(path: pathlib.Path, array: npt.NDArray[Any]) -> int:
    """Writes `array` to `path` through a temporary name; returns the file's CRC-32."""
    tmp = path.with_name(path.name + ".tmp")
    with open(tmp, "wb") as f:
        np.save(f, array, allow_pickle=False)
    os.replace(tmp, path)
    return file_crc32(path)


def load_npy(path: pathlib.Path, crc: int, what: str) -> npt.NDArray[Any]:
    if file_crc32(path) != crc:
        raise ValueError(f"{what} ({path.name}) does not match its checksum")
    try:
        return np.load(path, allow_pickle=False)
    except ValueError as e:  # pickled objects, a bad header
        raise ValueError(f"{what} ({path.name}) is not a plain array file: {e}") from e


def save_shard(shard: Shard, directory: str, number: int) -> Dict[str, Any]:
    gids, index = shard
    folder = pathlib.Path(directory)
    name = f"shard-{number:05d}"
    index.save(folder / f"{name}.orlim")
    crc = save_npy(folder / f"{name}.ids.npy", gids)
    return {"index": f"{name}.orlim", "ids": f"{name}.ids.npy", "ids_crc32": crc,
            "n": int(len(gids))}


def load_shard(directory: str, entry: Dict[str, Any], n: int, dim: int, metric: str,
               mmap: bool) -> Shard:
    folder = pathlib.Path(directory)
    gids = load_npy(folder / entry["ids"], entry["ids_crc32"], "a shard's ids")
    if gids.dtype != np.int64 or gids.ndim != 1 or len(gids) != entry["n"]:
        raise ValueError(f"{entry['ids']}: expected {entry['n']} int64 ids, got "
                         f"{gids.shape} {gids.dtype}")
    if len(gids) and (gids[0] < 0 or gids[-1] >= n or np.any(np.diff(gids) <= 0)):
        raise ValueError(f"{entry['ids']}: ids must be ascending, distinct and below {n}")
    index = orlim.Index.load(folder / entry["index"], mmap=mmap)
    if index.n != len(gids) or index.dim != dim or index.metric != metric:
        raise ValueError(f"{entry['index']} holds {index.n} {index.metric} points of "
                         f"dimension {index.dim}; the manifest says {len(gids)} {metric} "
                         f"points of dimension {dim}")
    return gids, index


def read_manifest(folder: pathlib.Path) -> Dict[str, Any]:
    """The manifest of a saved sharded index, its fields checked (the files they name are
    checked when read)."""
    path = folder / MANIFEST
    if path.stat().st_size > _MANIFEST_MAX_BYTES:
        raise ValueError(f"{path} is too large to be a sharded index's manifest")
    try:
        m = json.loads(path.read_text(encoding="utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise ValueError(f"{path} is not a sharded index's manifest: {e}") from e

    def field(obj: Any, key: str, kind: Any, where: str = "the manifest") -> Any:
        if not isinstance(obj, dict) or key not in obj:
            raise ValueError(f"{where} has no {key!r}")
        value = obj[key]
        if not isinstance(value, kind) or isinstance(value, bool):
            raise ValueError(f"{where}: {key!r} has the wrong type")
        return value

    if field(m, "format", str) != FORMAT:
        raise ValueError(f"{path} is not a sharded index's manifest")
    version = field(m, "version", int)
    if version != VERSION:
        raise ValueError(f"{path}: format version {version} is not supported (this orlim "
                         f"reads version {VERSION})")
    metric = field(m, "metric", str)
    if metric not in ("euclidean", "cosine"):
        raise ValueError(f"{path}: unknown metric {metric!r}")
    n, dim, n_probe = field(m, "n", int), field(m, "dim", int), field(m, "n_probe", int)
    crc = field(m, "leaders_crc32", int)
    shards = field(m, "shards", list)
    if n < 1 or dim < 1 or not shards or not 1 <= n_probe <= len(shards):
        raise ValueError(f"{path}: n, dim, n_probe or the shard count is out of range")
    for i, entry in enumerate(shards):
        where = f"shard {i} of the manifest"
        for key in ("index", "ids"):
            name = field(entry, key, str, where)
            # Only plain names of files beside the manifest.
            if name in ("", ".", "..") or name != os.path.basename(name) or "\\" in name:
                raise ValueError(f"{where}: {key!r} must name a file in the directory")
        if field(entry, "n", int, where) < 1:
            raise ValueError(f"{where}: an empty shard")
        field(entry, "ids_crc32", int, where)
    if sum(entry["n"] for entry in shards) != n:
        raise ValueError(f"{path}: the shards' sizes do not add up to n = {n}")
    return {"metric": metric, "n": n, "dim": dim, "n_probe": n_probe, "leaders_crc32": crc,
            "shards": shards}


class ShardedIndex:
    """An ``orlim.Index`` per shard of the rows, kept on the workers of a Dask cluster.

    The rows are routed to the nearest of a few leaders (k-means centres of a sample of rows,
    see ``orlim.dask.kneighbors_graph``), each shard's rows are gathered on one worker and
    indexed there, and the index stays in that worker's memory. A query goes to the shards of
    its `n_probe` nearest leaders, is answered by each where it lives, and the answers are
    merged into its k nearest. Without a ``distributed`` client the shards are built with
    Dask's local scheduler and kept in this process.

    Parameters
    ----------
    X : dask.array.Array or array-like of shape (n_samples, n_features)
        The points to index (used as float32, finite).
    metric : {"euclidean", "cosine"}, default "euclidean"
    shards : int or None, default None
        Leaders to draw; None takes one per 250,000 rows. Oversized shards are split, empty
        ones dropped (`n_shards` is the final count).
    n_probe : int, default 2
        Shards a query visits unless `query` says otherwise (at most `n_shards`).
    max_shard_size : int or None, default None
        Most rows of a shard, 1.5 times the mean by default.
    seed : int, default 0
        Seed of the sample and the leaders.
    n_jobs : int or None, default None
        Threads each shard's build uses; None the threads of its worker.
    client : distributed.Client or None, default None
        The cluster; None the current default client, or this process without one.
    **build_params
        Passed to ``orlim.Index`` for every shard (``orlim.Index``'s parameters).

    Attributes
    ----------
    n, dim : int
        Indexed rows and their features.
    metric : str
    n_shards : int
    shard_sizes : list of int

    Examples
    --------
    >>> import numpy as np, dask.array as da, orlim.dask
    >>> x = np.random.default_rng(0).standard_normal((4000, 8)).astype(np.float32)
    >>> index = orlim.dask.ShardedIndex(da.from_array(x, chunks=1000), shards=4)
    >>> ids, dist = index.query(x[:3], k=2)
    >>> ids[:, 0].tolist()
    [0, 1, 2]
    """

    def __init__(self, X: Any, *, metric: str = "euclidean", shards: Optional[int] = None,
                 n_probe: int = 2, max_shard_size: Optional[int] = None, seed: int = 0,
                 n_jobs: Optional[int] = None, client: Any = None,
                 **build_params: Any) -> None:
        X = as_dask_matrix(X)
        n, dim = X.shape
        cosine = metric_is_cosine(metric)
        seed = check_int(seed, "seed", 0, (1 << 64) - 1)
        if n < 1:
            raise ValueError("X has no rows")
        if shards is None:
            shards = max(1, -(-n // 250_000))
        shards = check_int(shards, "shards", 1, n)
        n_probe = check_int(n_probe, "n_probe", 1)
        if max_shard_size is None:
            max_shard_size = max(-(-3 * n // (2 * shards)), 2)
        cap = check_int(max_shard_size, "max_shard_size", 2)
        if n_jobs is not None:
            check_int(n_jobs, "n_jobs", 1, 1 << 16)
        build_params.setdefault("seed", seed)
        # The shards' parameters checked on a few rows before any work.
        probe = np.random.default_rng(0).standard_normal((4, dim)).astype(np.float32)
        orlim.Index(probe, metric=metric, n_jobs=1, **build_params)

        self._client = client_or_none(client)
        compute, persist = runners(self._client)
        plan, routing = plan_shards(X, shards, 1, cap, 1, cosine, seed, compute, persist)
        rows = plan.shard_counts()
        starts = np.vstack([np.zeros((1, plan.counts.shape[1]), np.int64),
                            np.cumsum(plan.counts, 0)])
        totals = plan.counts.sum(0)
        offsets = np.concatenate([[0], np.cumsum(X.chunks[0])]).astype(np.int64)
        token = tokenize(X.name, plan.leaders, plan.pieces, metric, build_params)
        x_blocks, r_blocks = X.to_delayed().ravel(), routing.to_delayed().ravel()
        from_chunk = []
        for c in range(len(x_blocks)):
            wanted = [s for s in range(plan.n_shards) if rows[c, s]]
            parts = delayed(split_block, pure=True, nout=len(wanted))(
                x_blocks[c], r_blocks[c], plan.pieces, starts[c], totals, int(offsets[c]),
                wanted, dask_key_name=f"orlim-split-{token}-{c}")
            from_chunk.append({s: parts[i] for i, s in enumerate(wanted)})
        builds = [
            delayed(build_shard, pure=True)(
                metric, n_jobs, build_params,
                *[from_chunk[c][s] for c in range(len(x_blocks)) if rows[c, s]],
                dask_key_name=f"orlim-shard-index-{token}-{s}")
            for s in range(plan.n_shards)
        ]
        # A piece cut from a leader's rows is routed to by that leader.
        leaders = np.repeat(plan.leaders, plan.pieces, axis=0)
        self._init(metric, n, dim, n_probe, leaders, rows.sum(0).tolist(),
                   self._hold(builds))

    def _init(self, metric: str, n: int, dim: int, n_probe: int,
              leaders: npt.NDArray[np.float64], sizes: List[int], shards: List[Any]) -> None:
        self.metric = metric_name(metric)
        self.n = int(n)
        self.dim = int(dim)
        self.n_probe = min(int(n_probe), len(shards))
        self._leaders = np.asarray(leaders, np.float64)
        self.shard_sizes = [int(s) for s in sizes]
        self._shards = shards

    def _hold(self, tasks: Sequence[Any]) -> List[Any]:
        """Runs `tasks` and keeps their results where they are: futures on a cluster, the
        objects themselves here without one."""
        if self._client is None:
            return list(dask.compute(*tasks))
        from distributed import wait

        futures = self._client.compute(list(tasks))
        wait(futures)
        for f in futures:  # raise the first failure here, not at the first query
            if f.status == "error":
                f.result()
        return futures

    def _run(self, fn: Any, *calls: Tuple[Any, ...]) -> List[Any]:
        """``fn(shard, *args)`` for each (shard, *args) in `calls`, where the shard lives."""
        if self._client is None:
            return [fn(*call) for call in calls]
        futures = [self._client.submit(fn, *call, pure=False) for call in calls]
        return self._client.gather(futures)

    def __getstate__(self) -> Any:
        # The shards are futures of one client's cluster (or objects of this process); a
        # copy elsewhere would hold dangling references.
        raise TypeError("a ShardedIndex does not pickle: save() it to a directory and load() "
                        "it where it is needed")

    @property
    def n_shards(self) -> int:
        return len(self._shards)

    def __repr__(self) -> str:
        where = "in this process" if self._client is None else "on a Dask cluster"
        return (f"ShardedIndex(n={self.n}, dim={self.dim}, metric={self.metric!r}, "
                f"n_shards={self.n_shards}, n_probe={self.n_probe}, {where})")

    def query(self, Q: Any, k: int = 10, *, n_probe: Optional[int] = None,
              beam_l: int = 64) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]:
        """The k indexed rows nearest to each query row.

        Parameters
        ----------
        Q : array-like of shape (n_queries, n_features)
            Query points (a Dask array is computed first).
        k : int, default 10
            Neighbours per query, 1 <= k <= n.
        n_probe : int or None, default None
            Shards each query visits, nearest leaders first (None: the index's `n_probe`);
            more are visited when these hold fewer than k rows.
        beam_l : int, default 64
            Each shard's search beam, as in ``orlim.Index.query``.

        Returns
        -------
        ids : ndarray of shape (n_queries, k), int64
            Row numbers in the indexed X, nearest first (ties by smaller id).
        distances : ndarray of shape (n_queries, k), float32
        """
        k = check_int(k, "k", 1, self.n)
        n_probe = self.n_probe if n_probe is None else check_int(n_probe, "n_probe", 1)
        n_probe = min(n_probe, self.n_shards)
        beam_l = check_int(beam_l, "beam_l", 1, 1 << 16)
        if hasattr(Q, "compute") and hasattr(Q, "chunks"):
            Q = Q.compute()
        q = np.asarray(Q)
        if q.ndim != 2 or q.shape[1] != self.dim:
            raise ValueError(f"Q must be a 2-D array with {self.dim} columns, got shape "
                             f"{q.shape}")
        if q.dtype.kind not in "biuf":
            raise TypeError(f"Q must hold real numbers, got dtype {q.dtype}")
        routed = rows_as_float64(q, self.metric == "cosine")
        q = np.ascontiguousarray(q, dtype=np.float32)
        nq = len(q)
        if nq == 0:
            return np.empty((0, k), np.int64), np.empty((0, k), np.float32)

        order = nearest_leaders(routed, self._leaders, self.n_shards)
        held = np.cumsum(np.asarray(self.shard_sizes)[order], axis=1)
        # Visit n_probe shards, and further ones while those hold fewer than k rows.
        enough = np.argmax(held >= k, axis=1) + 1
        visits = np.maximum(enough, n_probe)
        probe = np.zeros((nq, self.n_shards), bool)
        rank = np.arange(self.n_shards)[None, :] < visits[:, None]
        np.put_along_axis(probe, order, rank, axis=1)

        calls, rows = [], []
        for s in range(self.n_shards):
            mine = np.flatnonzero(probe[:, s])
            if len(mine):
                calls.append((self._shards[s], q[mine], min(k, self.shard_sizes[s]), beam_l))
                rows.append(mine)
        answers = self._run(query_shard, *calls)
        return merge_rows(k, 0, nq, *[(r, ids, dist) for r, (ids, dist) in zip(rows, answers)])

    def save(self, path: Any) -> None:
        """Writes the index to the directory `path`: ``manifest.json``, the leaders, and an
        index file and an id file per shard, each written by the worker that holds the shard
        (so on a cluster `path` must be on a file system every worker and this process
        share). The manifest is written last, through a temporary name, so a directory
        whose writing was interrupted does not load."""
        folder = pathlib.Path(os.fspath(path))
        folder.mkdir(parents=True, exist_ok=True)
        (folder / MANIFEST).unlink(missing_ok=True)
        entries = self._run(save_shard, *[(shard, str(folder.resolve()), i)
                                          for i, shard in enumerate(self._shards)])
        manifest = {
            "format": FORMAT, "version": VERSION, "metric": self.metric, "n": self.n,
            "dim": self.dim, "n_probe": self.n_probe,
            "leaders_crc32": save_npy(folder / LEADERS, self._leaders),
            "shards": entries,
        }
        tmp = folder / (MANIFEST + ".tmp")
        tmp.write_text(json.dumps(manifest, indent=1), encoding="utf-8")
        os.replace(tmp, folder / MANIFEST)

    @classmethod
    def load(cls, path: Any, *, mmap: bool = False, client: Any = None) -> "ShardedIndex":
        """Reads an index written by `save`, each shard on a worker (or here without a
        client).

        Nothing read is trusted: a manifest of the wrong form, a file name outside the
        directory, sizes that do not add up, a checksum mismatch or a shard that does not
        match its manifest entry raise ValueError.

        Parameters
        ----------
        path : str or os.PathLike
            The directory `save` wrote.
        mmap : bool, default False
            Map the shards' files instead of reading them (``orlim.Index.load``).
        client : distributed.Client or None, default None
            The cluster to load onto; None the current default client, or this process.
        """
        folder = pathlib.Path(os.fspath(path)).resolve()
        m = read_manifest(folder)
        leaders = load_npy(folder / LEADERS, m["leaders_crc32"], "the leaders")
        shards = m["shards"]
        if (leaders.dtype != np.float64 or leaders.shape != (len(shards), m["dim"])
                or not np.isfinite(leaders).all()):
            raise ValueError(f"{LEADERS} must hold {len(shards)} finite float64 rows of "
                             f"dimension {m['dim']}")
        self = cls.__new__(cls)
        self._client = client_or_none(client)
        tasks = [delayed(load_shard, pure=False)(str(folder), entry, m["n"], m["dim"],
                                                 m["metric"], bool(mmap))
                 for entry in shards]
        self._init(m["metric"], m["n"], m["dim"], m["n_probe"], leaders,
                   [e["n"] for e in shards], self._hold(tasks))
        return self


def metric_name(metric: str) -> str:
    return "cosine" if metric_is_cosine(metric) else "euclidean"
