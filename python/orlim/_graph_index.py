"""`orlim.Index`: the graph index with the caller's labels, additions, removals and filters.

The native index (`orlim._index.Index`) is immutable and searched without locks. This class
holds one and replaces it whole on `add` and `compact`, together with the labels and the
removal marks, as one snapshot: a search reads the snapshot once, so searches running in other
threads during an edit see the index either before or after it, never half of it.
"""

from __future__ import annotations

import functools
import math
import numbers
import os
import threading
from typing import IO, Any, Callable, NamedTuple, Optional, Tuple, TypeVar, Union

import numpy as np
import numpy.typing as npt

from . import _graph_edit as edit
from ._checks import as_float32_matrix, check_int, native_failures, reject_masked
from ._index import Index as _NativeIndex

__all__ = ["Index"]

Ids = npt.NDArray[np.int64]
Distances = npt.NDArray[np.float32]
PathOrFile = Union[str, "os.PathLike[str]", IO[bytes]]
RandomState = Union[None, int, np.integer[Any], np.random.RandomState, np.random.Generator]

# Filtered searches answer exactly, by a scan of the allowed points, when fewer than this share
# of the live points is allowed or when at most EXACT_ROWS are: there a scan costs less than a
# graph search that must look past the many points it may not return.
EXACT_SELECTIVITY = 0.05
EXACT_ROWS = 2048
# Otherwise the graph search collects about OVERFETCH * k / selectivity points and keeps the
# allowed ones; a row that still holds fewer than k is answered exactly.
OVERFETCH = 1.5
# Points inserted at once by `add`: each batch is linked to the graph as it stood before the
# batch and to the batch's own nearest points, found exactly.
MIN_BATCH = 256
MAX_BATCH = 2048
# Queries scanned at once by the exact search (memory: EXACT_BLOCK * allowed floats).
EXACT_BLOCK = 256

_F32_MAX = float(np.finfo(np.float32).max)


class _State(NamedTuple):
    native: _NativeIndex
    labels: Optional[Ids]  # None: the labels are the row numbers
    removed: Optional[npt.NDArray[np.bool_]]  # None: nothing removed
    live: int
    # Inner product: the native index is Euclidean over the rows with one more coordinate,
    # sqrt(radius^2 - |x|^2), where radius is at least every row's norm. A query gets 0 there,
    # so |q - x|^2 = |q|^2 + radius^2 - 2 q.x: nearest in this space is largest in q.x.
    radius: Optional[float] = None


_IP_NAMES = ("ip", "dot", "inner_product")


def _is_ip(metric: Any) -> bool:
    return isinstance(metric, str) and metric.lower() in _IP_NAMES


def _lifted(x: npt.NDArray[np.float32], radius: float) -> npt.NDArray[np.float32]:
    """Rows of x with the coordinate that turns inner products into Euclidean distances."""
    sq = np.einsum("ij,ij->i", x, x, dtype=np.float64)
    extra = np.sqrt(np.maximum(radius * radius - sq, 0.0)).astype(np.float32)
    return np.ascontiguousarray(np.hstack([x, extra[:, None]]))


def _radius_of(x: npt.NDArray[np.float32]) -> float:
    if len(x) == 0:
        return 0.0
    # Float32 rounding must never leave a row longer than the radius.
    return float(np.sqrt(np.einsum("ij,ij->i", x, x, dtype=np.float64).max())) * (1 + 1e-6)


DTYPES = ("float32", "float16", "sq8")


def dtype_name(dtype: Any) -> Optional[str]:
    """The storage name for `dtype`: None (the default), one of DTYPES, or numpy's float32 or
    float16 in any spelling numpy takes; ValueError for anything else."""
    if dtype is None:
        return None
    if isinstance(dtype, str) and dtype in DTYPES:
        return dtype
    try:
        name: Optional[str] = np.dtype(dtype).name
    except (TypeError, ValueError):
        name = None
    if name in ("float32", "float16"):
        return name
    raise ValueError(f'dtype must be "float32", "float16" or "sq8", got {dtype!r}')


def seed_of(random_state: Any) -> Optional[int]:
    """The build seed for `random_state`: None, an int (used as it is), or a
    `numpy.random.RandomState` or `numpy.random.Generator` (a seed drawn from it)."""
    if random_state is None:
        return None
    if isinstance(random_state, numbers.Integral) and not isinstance(random_state, bool):
        return int(random_state)
    if isinstance(random_state, np.random.RandomState):
        return int(random_state.randint(0, np.iinfo(np.int64).max, dtype=np.int64))
    if isinstance(random_state, np.random.Generator):
        return int(random_state.integers(0, np.iinfo(np.int64).max))
    raise TypeError(
        "random_state must be None, an int, a numpy.random.RandomState or a "
        f"numpy.random.Generator, got {type(random_state).__name__}"
    )


def _labels_of(ids: Any, count: int, name: str = "ids") -> Ids:
    """`ids` as `count` distinct int64 labels (TypeError, ValueError otherwise)."""
    arr = np.asarray(ids)
    if arr.dtype.kind not in "iu" or arr.dtype == np.uint64 and arr.size and arr.max() >> 63:
        raise TypeError(f"{name} must be integers (int64 labels), got dtype {arr.dtype}")
    if arr.ndim != 1 or len(arr) != count:
        raise ValueError(f"{name} must be a 1-D array of {count} labels, got shape {arr.shape}")
    labels = arr.astype(np.int64)
    unique, counts = np.unique(labels, return_counts=True)
    if len(unique) != len(labels):
        raise ValueError(f"{name} holds duplicate labels, for instance {unique[counts > 1][0]}")
    return labels


def _sq_distances_fit(a: npt.NDArray[np.float32], b: npt.NDArray[np.float32]) -> bool:
    """Whether squared distances among the rows of a and b stay within float32."""
    low = np.minimum(a.min(axis=0), b.min(axis=0)).astype(np.float64)
    high = np.maximum(a.max(axis=0), b.max(axis=0)).astype(np.float64)
    return float(np.sum((high - low) ** 2)) < _F32_MAX


def _normalized(x: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
    norms = np.sqrt(np.einsum("ij,ij->i", x, x, dtype=np.float32))
    out: npt.NDArray[np.float32] = np.divide(x, norms[:, None], out=np.zeros_like(x),
                                             where=norms[:, None] > 0)
    return out


_Edit = TypeVar("_Edit", bound=Callable[..., None])


def _one_edit_at_a_time(edit: _Edit) -> _Edit:
    """Edits of one index run one after another: each builds on the snapshot the previous one
    left, so none is lost. Searches do not wait for them."""

    @functools.wraps(edit)
    def run(self: "Index", *args: Any, **kwargs: Any) -> None:
        with self._edit_lock:
            edit(self, *args, **kwargs)

    return run  # type: ignore[return-value]


class Index:
    """Approximate nearest-neighbour graph index over the rows of a matrix.

    Built once, then searched any number of times from any number of threads; points can be
    added (`add`) and removed (`remove`, `compact`) afterwards, and searches can be limited to
    some points (``filter``). It can be saved to a file or a file object and loaded back
    (optionally memory-mapped), and it pickles through the same format, so joblib and
    multiprocessing carry the built graph. Edits from several threads run one after another;
    a search running meanwhile sees the index as it was before or after each edit.

    Parameters
    ----------
    x : array-like of shape (n_samples, n_features)
        The points to index, converted to float32 and copied. Must be finite.
    ids : array-like of int of shape (n_samples,), optional
        The points' labels (distinct int64 values), which searches return instead of row
        numbers. By default the labels are the row numbers 0 .. n_samples - 1.
    metric : {"euclidean", "cosine", "ip"}, default "euclidean"
        "euclidean" (alias "l2"), "cosine" (alias "angular"; the rows are stored normalized,
        distances are 1 - cosine similarity, a zero vector is at distance 1) or "ip" (alias
        "dot"; neighbours by largest inner product, distances 1 - q.x as hnswlib and usearch
        report them, so that for unit vectors they equal cosine distances; the rows are
        stored as given, with one more coordinate that turns inner products into Euclidean
        distances).
    dtype : {"sq8", "float16", "float32"} or None, default None
        What the search traversal reads: 8-bit codes ("sq8", a byte per feature),
        half-precision copies ("float16", two bytes) or the float32 rows themselves. None is
        "sq8" up to 64 features and "float32" above (where codes cost more memory than the
        speed they buy is worth; docs/index.md). Distances are exact whatever the
        dtype: the traversal's best candidates are measured again on the float32 rows, which
        the index keeps too, in memory or, after `save` and ``load(mmap=True)``, in the
        mapped file, whose value pages a compact index then reads only for those candidates.
    n_jobs : int or None, default None
        Threads for the build, in scikit-learn's convention through joblib: None is 1
        unless a joblib backend says otherwise, -1 every CPU the process may use, -2 all
        but one. Queries use the process-wide pool.
    random_state : int, numpy.random.RandomState, numpy.random.Generator or None, default None
        Seed of the randomized build: an int is the seed itself (same as ``seed``), a
        RandomState or Generator gives one draw; None keeps ``seed``.
    **build_params
        Build parameters by name, ``orlim.BUILD_PARAMS`` lists them with defaults and ranges:
        m (1 to 16), l_max (1 to 65536), r (1 to 65536), alpha (from 1.0), fanout (1 to
        1024), c_min, c_max (from 1), runs (1 to 1024), seed. An unknown name raises
        TypeError, a value out of range ValueError.

    Attributes
    ----------
    n : int
        Number of live points (``len(index)``).
    dim : int
        Number of features.
    metric : str
        "euclidean", "cosine" or "ip".
    dtype : str
        What the search traversal reads: "sq8", "float16" or "float32".
    params : dict
        The build parameters the graph was built with.
    ids : ndarray of shape (n,), int64
        The labels of the live points.
    nbytes : int
        Bytes of values, norms, graph rows, labels and removal marks the index reads (mapped
        ones included).

    Examples
    --------
    >>> import numpy as np, orlim
    >>> x = np.random.default_rng(0).standard_normal((1000, 16)).astype(np.float32)
    >>> index = orlim.Index(x, random_state=0)
    >>> ids, dist = index.query(x[:3], k=2)
    >>> ids[:, 0].tolist()
    [0, 1, 2]
    >>> index.remove([1])
    >>> int(index.query(x[1], k=1)[0][0]) != 1, len(index)
    (True, 999)
    """

    __module__ = "orlim"

    def __init__(
        self,
        x: Any,
        ids: Any = None,
        *,
        metric: str = "euclidean",
        dtype: Any = None,
        n_jobs: Optional[int] = None,
        random_state: RandomState = None,
        **build_params: Any,
    ) -> None:
        dtype = dtype_name(dtype)
        if dtype is not None:
            build_params["dtype"] = dtype
        reject_masked(x, "x")
        labels = None
        if ids is not None:
            labels = _labels_of(ids, int(np.shape(x)[0]) if np.ndim(x) >= 1 else 0)
        seed = seed_of(random_state)
        extra = {} if seed is None else {"random_state": seed}
        radius = None
        if _is_ip(metric):
            rows = as_float32_matrix(x, "x")
            if len(rows) == 0:
                raise ValueError("x has no rows")
            radius = _radius_of(rows)
            if radius * radius >= _F32_MAX / 4:
                raise ValueError("x has rows too long for float32 inner products")
            x, metric = _lifted(rows, radius), "euclidean"
        native = _NativeIndex(x, metric=metric, n_jobs=n_jobs, **extra, **build_params)
        self._state = _State(native, labels, None, native.n, radius)
        self._edit_lock = threading.Lock()

    @classmethod
    def _wrap(cls, native: _NativeIndex, labels: Optional[Ids],
              removed: Optional[npt.NDArray[np.bool_]], radius: Optional[float] = None) -> "Index":
        index = cls.__new__(cls)
        if removed is not None and not removed.any():
            removed = None
        live = native.n - (0 if removed is None else int(removed.sum()))
        index._state = _State(native, labels, removed, live, radius)
        index._edit_lock = threading.Lock()
        return index

    # -- attributes ------------------------------------------------------------------------

    def __len__(self) -> int:
        return self._state.live

    @property
    def n(self) -> int:
        """Number of live points."""
        return self._state.live

    @property
    def dim(self) -> int:
        """Number of features."""
        state = self._state
        return int(state.native.dim) - (state.radius is not None)

    @property
    def metric(self) -> str:
        """"euclidean", "cosine" or "ip"."""
        state = self._state
        return "ip" if state.radius is not None else str(state.native.metric)

    @property
    def dtype(self) -> str:
        """What the search traversal ranks by: "sq8", "float16" or "float32"."""
        return str(self._state.native.dtype)

    @property
    def params(self) -> dict[str, Union[int, float]]:
        """The build parameters, as a new dict."""
        return dict(self._state.native.params)

    @property
    def ids(self) -> Ids:
        """The labels of the live points, in storage order (a new array)."""
        state = self._state
        rows = np.arange(state.native.n, dtype=np.int64)
        if state.removed is not None:
            rows = rows[~state.removed]
        return rows if state.labels is None else state.labels[rows]

    @property
    def nbytes(self) -> int:
        """Bytes of values, norms, graph rows, labels and removal marks."""
        state = self._state
        extra = sum(a.nbytes for a in (state.labels, state.removed) if a is not None)
        return int(state.native.nbytes) + extra

    def __repr__(self) -> str:
        state = self._state
        return (f"orlim.Index(n={state.live}, dim={self.dim}, metric='{self.metric}', "
                f"edges={state.native._edges}, r={self.params['r']})")

    # -- searches --------------------------------------------------------------------------

    def query(
        self,
        q: Any,
        k: int = 10,
        *,
        beam_l: int = 64,
        filter: Any = None,
        n_jobs: Optional[int] = None,
    ) -> Tuple[Ids, Distances]:
        """The k indexed points nearest to each query row.

        Parameters
        ----------
        q : array-like of shape (n_queries, n_features) or (n_features,)
            Query points (converted to float32; cosine queries are normalized here). A 1-D
            array is one query, answered with 1-D arrays.
        k : int, default 10
            Neighbours per query, 1 <= k <= the number of live (and allowed) points
            (ValueError otherwise, as scikit-learn raises for n_neighbors > n_samples_fit).
        beam_l : int, default 64
            Search beam width, at least 1: larger is slower and more accurate.
        filter : array-like, optional
            The points a query may return: an array of labels, or a boolean mask indexed
            by label (``mask[label]``; labels past its end are not allowed). Where few points
            are allowed (under 5 % of the live points, or at most 2048) the answer is exact,
            by a scan of the allowed points; otherwise the graph search looks further and
            keeps the allowed points, and rows it cannot fill are answered exactly.
        n_jobs : int or None, default None
            Threads of this call, in scikit-learn's convention (-1 every CPU the process may
            use, -2 all but one); None runs on the process-wide pool (every CPU unless
            ``RAYON_NUM_THREADS`` says otherwise).

        Returns
        -------
        ids : ndarray of shape (n_queries, k), int64
            Labels of distinct indexed points, nearest first (ties by smaller row).
        distances : ndarray of shape (n_queries, k), float32
            Euclidean distances, cosine distances 1 - cos, or 1 - q.x for "ip".

        Raises
        ------
        TypeError
            For a parameter of the wrong type, sparse input or non-numeric data.
        ValueError
            For k out of range, a width other than the index's, NaN or infinite values.
        """
        state = self._state
        queries, single = _query_matrix(q)
        if filter is None and state.removed is None and state.radius is None:
            with native_failures():
                ids, dist = state.native.query(queries, k, beam_l=beam_l, n_jobs=n_jobs)
        else:
            ids, dist = self._filtered(state, queries, k, beam_l, filter, n_jobs)
        if state.labels is not None:
            ids = state.labels[ids]
        if single:
            return ids[0], dist[0]
        return ids, dist

    def self_knn(self, k: int, *, beam_l: int = 64,
                 n_jobs: Optional[int] = None) -> Tuple[Ids, Distances]:
        """The k-NN graph of the indexed points, from the kept graph.

        As scikit-learn's ``kneighbors()`` without arguments and ``kneighbors_graph`` with
        ``include_self=False``: row i lists the k nearest points other than the i-th live
        point itself (exact duplicates of it are listed, at distance 0).

        Parameters
        ----------
        k : int
            Neighbours per point, 1 <= k < n.
        beam_l : int, default 64
            Search beam width, at least 1.
        n_jobs : int or None, default None
            Threads of this call, as in `query`.

        Returns
        -------
        ids : ndarray of shape (n, k), int64
            Labels, nearest first.
        distances : ndarray of shape (n, k), float32
        """
        state = self._state
        if state.removed is None and state.radius is None:
            with native_failures():
                ids, dist = state.native.self_knn(k, beam_l=beam_l, n_jobs=n_jobs)
        else:
            k = check_int(k, "k", 1)
            if k >= state.live:
                raise ValueError(f"Expected k <= n - 1, but k = {k} and the index holds "
                                 f"{state.live} points")
            rows = np.arange(state.native.n)
            if state.removed is not None:
                rows = rows[~state.removed]
            values = state.native._arrays()[0][rows, : self.dim]
            found, far = self._filtered(state, values, k + 1, beam_l, None, n_jobs)
            # Drop the point itself, or the farthest entry where the search missed it.
            order = np.argsort(found == rows[:, None], axis=1, kind="stable")[:, :k]
            ids = np.take_along_axis(found, order, axis=1)
            dist = np.take_along_axis(far, order, axis=1)
        if state.labels is not None:
            ids = state.labels[ids]
        return ids, dist

    def _allowed(self, state: _State, filter: Any) -> npt.NDArray[np.bool_]:
        n = state.native.n
        live = np.ones(n, dtype=bool) if state.removed is None else ~state.removed
        if filter is None:
            return live
        if isinstance(filter, (set, frozenset)):
            filter = np.fromiter(filter, dtype=np.int64, count=len(filter))
        mask = np.asarray(filter)
        if mask.ndim != 1:
            raise ValueError(f"filter must be 1-D, got shape {mask.shape}")
        labels = np.arange(n, dtype=np.int64) if state.labels is None else state.labels
        if mask.dtype == bool:
            inside = (labels >= 0) & (labels < len(mask))
            allowed = np.zeros(n, dtype=bool)
            allowed[inside] = mask[labels[inside]]
        elif mask.dtype.kind in "iu" or mask.size == 0:
            allowed = np.zeros(n, dtype=bool)
            rows, _ = _rows_of(state, mask.astype(np.int64, copy=False))
            allowed[rows] = True
        else:
            raise TypeError("filter must be an array of labels or a boolean mask, got dtype "
                            f"{mask.dtype}")
        return allowed & live

    def _filtered(self, state: _State, queries: Any, k: Any, beam_l: Any, filter: Any,
                  n_jobs: Optional[int] = None) -> Tuple[Ids, Distances]:
        k = check_int(k, "k", 1)
        beam_l = check_int(beam_l, "beam_l", 1)
        allowed = self._allowed(state, filter)
        q = as_float32_matrix(queries, "q")
        if q.shape[1] != self.dim:
            raise ValueError(f"q has {q.shape[1]} columns but the index has {self.dim}")
        count = int(allowed.sum())
        if k > count:
            raise ValueError(f"Expected k <= the number of allowed points, but k = {k} and "
                             f"{count} of the index's points are allowed")
        n = state.native.n
        share = count / n
        if filter is None and state.removed is None:
            share, width = 1.0, k  # inner product without a filter: a plain search
        else:
            width = min(n, int(math.ceil(OVERFETCH * k / share)) + 8)
        if len(q) == 0:
            return np.zeros((0, k), np.int64), np.zeros((0, k), np.float32)
        if share < EXACT_SELECTIVITY or count <= EXACT_ROWS or width * 4 > n:
            return exact_search(state, q, k, np.flatnonzero(allowed))
        with native_failures():
            if state.radius is None:
                ids, dist = state.native.query(q, width, beam_l=max(beam_l, width),
                                               n_jobs=n_jobs)
            else:
                lifted = np.hstack([q, np.zeros((len(q), 1), np.float32)])
                ids, _ = state.native.query(lifted, width, beam_l=max(beam_l, width),
                                            n_jobs=n_jobs)
                dist = _ip_distances(state, q, ids)
        ok = allowed[ids]
        if state.radius is not None:
            # The search ranks by the lifted distances; the rows by the exact products.
            order = np.lexsort((ids, dist), axis=-1)
            ids, dist, ok = (np.take_along_axis(a, order, axis=1) for a in (ids, dist, ok))
        order = np.argsort(~ok, axis=1, kind="stable")[:, :k]
        ids = np.take_along_axis(ids, order, axis=1)
        dist = np.take_along_axis(dist, order, axis=1)
        short = np.flatnonzero(ok.sum(axis=1) < k)
        if len(short):
            ids[short], dist[short] = exact_search(state, q[short], k, np.flatnonzero(allowed))
        return ids, dist

    # -- edits -----------------------------------------------------------------------------

    @_one_edit_at_a_time
    def add(self, x: Any, ids: Any = None, *, beam_l: int = 64) -> None:
        """Insert the rows of `x` into the built graph.

        Each new point is linked like the build links its points: its nearest indexed points
        (found by a graph search, and among the points inserted with it exactly) are pruned
        by the build's rule into its edges, and each chosen neighbour gets the reverse edge,
        pruned again where its row is full. The index is not rebuilt; its search quality
        stays close to that of an index built over all the points at once.

        Parameters
        ----------
        x : array-like of shape (n_new, n_features) or (n_features,)
            The new points, converted to float32 (a 1-D array is one point). Must be finite.
        ids : array-like of int of shape (n_new,), optional
            Their labels, distinct from every label in the index (removed ones included until
            `compact`). By default the labels continue after the largest one.
        beam_l : int, default 64
            Beam width of the searches that find each new point's neighbours (at least
            ``l_max`` is used).

        Raises
        ------
        TypeError
            For non-numeric data or labels.
        ValueError
            For a width other than the index's, NaN or infinite values, duplicate labels.
        """
        state = self._state
        beam_l = check_int(beam_l, "beam_l", 1)
        rows, single = _query_matrix(x)
        new = as_float32_matrix(rows, "x")
        if single and ids is not None:
            ids = np.atleast_1d(ids)
        if new.shape[1] != self.dim:
            raise ValueError(f"x has {new.shape[1]} columns but the index has {self.dim}")
        m = len(new)
        n = state.native.n
        old_labels = state.labels
        if ids is not None:
            labels = _labels_of(ids, m)
            known = np.arange(n, dtype=np.int64) if old_labels is None else old_labels
            taken = np.isin(labels, known)
            if taken.any():
                raise ValueError(f"ids holds labels already in the index, for instance "
                                 f"{labels[taken][0]} (a removed point keeps its label until "
                                 "compact())")
            all_labels: Optional[Ids] = np.concatenate(
                [np.arange(n, dtype=np.int64) if old_labels is None else old_labels, labels])
        elif old_labels is None:
            all_labels = None
        else:
            start = int(old_labels.max()) + 1
            all_labels = np.concatenate([old_labels, np.arange(start, start + m, dtype=np.int64)])
        if m == 0:
            return
        values, offsets, neighbors, entry = state.native._arrays()
        metric, params = state.native.metric, state.native.params
        radius = state.radius
        if metric == "cosine":
            new = _normalized(new)
        elif radius is not None:
            longest = _radius_of(new)
            if longest * longest >= _F32_MAX / 4:
                raise ValueError("x has rows too long for float32 inner products")
            if longest > radius:
                # A longer row needs a larger radius, and every stored row a new coordinate.
                radius = longest
                values = _lifted(np.ascontiguousarray(values[:, :-1]), radius)
            new = _lifted(new, radius)
        elif not _sq_distances_fit(values, new):
            raise ValueError("x lies too far from the indexed points for float32 squared "
                             "distances")
        everything = np.concatenate([values, new])
        removed = state.removed
        r, alpha, l_max = int(params["r"]), float(params["alpha"]), int(params["l_max"])
        native = state.native
        linked = n
        while linked < n + m:
            size = min(n + m - linked, max(MIN_BATCH, min(MAX_BATCH, linked // 4)))
            batch = everything[linked : linked + size]
            width = min(linked, l_max)
            if radius is not None:  # searched as queries, with 0 in the extra coordinate
                batch = np.hstack([batch[:, :-1], np.zeros((size, 1), np.float32)])
            with native_failures():
                found, _ = native.query(batch, width, beam_l=max(beam_l, width))
            if removed is not None:
                found = np.where(removed[found], -1, found)
            mates = _nearest_mates(everything[linked : linked + size],
                                   min(size - 1, l_max)) + linked
            cands = np.concatenate([found, mates], axis=1)
            with native_failures():
                offsets, neighbors = _NativeIndex._link(
                    everything[: linked + size], offsets, neighbors,
                    np.ascontiguousarray(cands, dtype=np.int64), metric, r, alpha)
            linked += size
            # The next batch searches this index once: its plan reads the graph's own lists
            # rather than re-choosing rows for queries, which costs more than the search.
            with native_failures():
                native = _NativeIndex._from_arrays(everything[:linked], offsets, neighbors,
                                                   int(entry), metric, params, None,
                                                   state.native.dtype, linked < n + m)
        if removed is not None:
            removed = np.concatenate([removed, np.zeros(m, dtype=bool)])
        if radius is not None and radius != state.radius:
            with native_failures():
                native = _NativeIndex._from_arrays(everything, offsets, neighbors, int(entry),
                                                   metric, params, None, state.native.dtype)
        self._state = _State(native, all_labels, removed, state.live + m, radius)

    @_one_edit_at_a_time
    def remove(self, ids: Any) -> None:
        """Mark the points with these labels removed: no search returns them any more.

        The points stay in the graph, which searches still walk through, until `compact`
        drops them and repairs the edges around them.

        Parameters
        ----------
        ids : int or array-like of int
            Labels of live points.

        Raises
        ------
        KeyError
            For a label that is not in the index or was already removed.
        """
        state = self._state
        wanted = np.atleast_1d(np.asarray(ids))
        if wanted.dtype.kind not in "iu":
            raise TypeError(f"ids must be integer labels, got dtype {wanted.dtype}")
        rows, found = _rows_of(state, wanted.astype(np.int64).ravel())
        removed = (np.zeros(state.native.n, dtype=bool) if state.removed is None
                   else state.removed.copy())
        if not found.all() or removed[rows].any():
            missing = wanted.ravel()[~found] if not found.all() else wanted.ravel()[
                removed[rows]]
            raise KeyError(f"label {int(missing[0])} is not a live point of the index")
        removed[rows] = True
        live = state.native.n - int(removed.sum())
        self._state = _State(state.native, state.labels, removed, live, state.radius)

    @_one_edit_at_a_time
    def compact(self) -> None:
        """Drop the removed points and repair the edges around them.

        Every live point that listed removed ones keeps its live neighbours and fills the
        freed places, up to the build's r, with the nearest live neighbours of its nearest
        removed ones. Row numbers change; labels do not (default labels become explicit
        ones).
        """
        state = self._state
        if state.removed is None:
            return
        if state.live == 0:
            raise ValueError("every point was removed; nothing is left to compact")
        values, offsets, neighbors, entry = state.native._arrays()
        params = state.native.params
        with native_failures():
            offsets, neighbors = _NativeIndex._repair(
                values, offsets, neighbors, state.removed.view(np.uint8),
                state.native.metric, int(params["r"]))
        keep = ~state.removed
        offsets, neighbors = edit.drop_rows(offsets, neighbors, keep)
        kept = np.ascontiguousarray(values[keep])
        if state.removed[entry]:
            centroid = kept.mean(axis=0, dtype=np.float64).astype(np.float32)
            entry = int(np.argmin(np.einsum("ij,ij->i", kept - centroid, kept - centroid)))
        else:
            entry = int(np.cumsum(keep)[entry] - 1)
        labels = np.arange(len(keep), dtype=np.int64) if state.labels is None else state.labels
        with native_failures():
            native = _NativeIndex._from_arrays(kept, offsets, neighbors, entry,
                                               state.native.metric, params, None,
                                               state.native.dtype)
        self._state = _State(native, labels[keep], None, state.live, state.radius)

    # -- persistence -----------------------------------------------------------------------

    def save(self, path: PathOrFile) -> None:
        """Write the index to a file in the versioned binary format.

        A path is written beside itself under a temporary name and renamed into place, so it
        never holds a partly written index; a file object is written from its position on.
        Every byte is covered by a CRC-32 or an exact check. Queries may run on the index
        meanwhile.

        Parameters
        ----------
        path : str, os.PathLike or binary file object
            Destination.
        """
        from . import _format

        _format.save(self, path)

    @classmethod
    def load(cls, path: PathOrFile, *, mmap: bool = False, verify: bool = True) -> "Index":
        """Read an index written by `save`.

        Nothing in the file is trusted: a wrong magic, a newer format version, a truncated
        file, a checksum mismatch, sections out of order, a graph row offset that decreases,
        an edge id or entry point not below n, repeated labels or a size that does not match
        the file raise ValueError. Files of earlier versions load.

        Parameters
        ----------
        path : str, os.PathLike or binary file object
            Written by `save`. A file object is read from its position to its end.
        mmap : bool, default False
            Map the values and graph rows read-only instead of reading them into memory; the
            mapping lives as long as the index. Pages are shared with every process mapping
            it. Needs a path or a file object with a descriptor (``fileno()``); the file is
            mapped whole. The query plan is made while loading, and the mapped pages that
            queries do not read are then given back: the graph sections, and the values
            unless ``dtype`` is "float32" (queries re-read only the rows they re-rank).
        verify : bool, default True
            Check the CRC-32 of every section (the header's is always checked). The structure
            (sizes, offsets, edge ids) is checked either way; without it, a flipped bit in the
            values goes unnoticed.

        Returns
        -------
        Index
        """
        from . import _format

        index: Index = _format.load(cls, path, mmap=mmap, verify=verify)
        return index

    def __reduce__(self) -> Tuple[Any, Tuple[bytes]]:
        from . import _format

        return _format.loads, (_format.dumps(self),)

    # The file format's view of the index.
    def _arrays(self) -> Tuple[Any, Any, Any, int]:
        return self._state.native._arrays()  # type: ignore[no-any-return]

    def _header_fields(self) -> dict[str, Any]:
        radius = self._state.radius
        return {} if radius is None else {"ip_radius": radius}

    @property
    def _rows_field(self) -> Optional[str]:
        # "queries" when the graph's rows were chosen for queries as the index was built: a
        # loaded index then searches them as they are rather than choosing rows again.
        return "queries" if self._state.native._query_rows else None

    @property
    def _dtype_field(self) -> str:
        return self.dtype

    def _extra_sections(self) -> dict[str, npt.NDArray[Any]]:
        state = self._state
        out: dict[str, npt.NDArray[Any]] = {}
        if state.labels is not None:
            out["labels"] = state.labels
        if state.removed is not None:
            out["removed"] = state.removed.view(np.uint8)
        return out

    @property
    def _stored_metric(self) -> str:
        return str(self._state.native.metric)


def _query_matrix(q: Any) -> Tuple[Any, bool]:
    """Queries as the native search takes them, and whether `q` was a single 1-D query."""
    reject_masked(q, "q")
    if hasattr(q, "toarray") or hasattr(q, "tocsr"):
        return q, False
    arr = np.asarray(q)
    if arr.ndim == 1:
        return arr[None, :], True
    return arr, False


def _rows_of(state: _State, labels: Ids) -> Tuple[Ids, npt.NDArray[np.bool_]]:
    """Rows holding `labels` (those found) and, per label, whether it was found."""
    n = state.native.n
    if state.labels is None:
        found = (labels >= 0) & (labels < n)
        return labels[found], found
    order = np.argsort(state.labels, kind="stable")
    ordered = state.labels[order]
    at = np.minimum(np.searchsorted(ordered, labels), n - 1)
    found = ordered[at] == labels
    return order[at[found]], found


def _nearest_mates(batch: npt.NDArray[np.float32], count: int) -> Ids:
    """For each row of `batch`, the positions of its `count` nearest other rows (-1 pads)."""
    size = len(batch)
    if count <= 0:
        return np.full((size, 0), -1, dtype=np.int64)
    norms = np.einsum("ij,ij->i", batch, batch)
    d2 = norms[:, None] + norms[None, :] - 2 * (batch @ batch.T)
    np.fill_diagonal(d2, np.inf)
    nearest = np.argpartition(d2, count - 1, axis=1)[:, :count]
    return nearest.astype(np.int64)


def _ip_distances(state: _State, q: npt.NDArray[np.float32], ids: Ids) -> Distances:
    """1 - q.x for the rows `ids` of each query, in float64 rounded to float32."""
    values = state.native._arrays()[0]
    points = values[ids, :-1].astype(np.float64)
    dots = np.einsum("bjd,bd->bj", points, q.astype(np.float64))
    return (1.0 - dots).astype(np.float32)


def exact_search(state: _State, q: npt.NDArray[np.float32], k: int,
                 rows: Ids) -> Tuple[Ids, Distances]:
    """The k nearest of `rows` for every query, by a scan: candidates by float32 products,
    then their distances in float64, sorted by (distance, row)."""
    native = state.native
    values = native._arrays()[0]
    cosine = native.metric == "cosine"
    ip = state.radius is not None
    if cosine:
        q = _normalized(q)
    points = values[rows, :-1] if ip else values[rows]
    point_norms = np.zeros(len(rows), np.float32) if ip else np.einsum("ij,ij->i", points,
                                                                         points)
    pick = min(len(rows), 2 * k + 8)
    ids = np.empty((len(q), k), dtype=np.int64)
    dist = np.empty((len(q), k), dtype=np.float32)
    for lo in range(0, len(q), EXACT_BLOCK):
        block = q[lo : lo + EXACT_BLOCK]
        approx = point_norms[None, :] - 2 * (block @ points.T)
        cand = np.argpartition(approx, pick - 1, axis=1)[:, :pick] if pick < len(rows) else \
            np.broadcast_to(np.arange(len(rows)), (len(block), len(rows)))
        chosen = points[cand].astype(np.float64)
        b = block.astype(np.float64)[:, None, :]
        if ip:
            exact = 1.0 - np.einsum("bjd,bd->bj", chosen, block.astype(np.float64))
        elif cosine:
            exact = 1.0 - np.einsum("bjd,bd->bj", chosen, block.astype(np.float64))
            zero = (np.einsum("ij,ij->i", block, block) == 0)[:, None] | (
                point_norms[cand] == 0)
            exact = np.where(zero, 1.0, exact)
        else:
            exact = np.sqrt(np.einsum("bjd,bjd->bj", chosen - b, chosen - b))
        found = rows[cand]
        order = np.lexsort((found, exact), axis=-1)[:, :k]
        ids[lo : lo + len(block)] = np.take_along_axis(found, order, axis=1)
        dist[lo : lo + len(block)] = np.take_along_axis(exact, order, axis=1)
    return ids, dist
