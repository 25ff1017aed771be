"""Checks shared by every public call of the package: parameter ranges, ``n_jobs``, input
matrices, optional dependencies, and native failures turned into ordinary exceptions."""

from __future__ import annotations

import contextlib
import importlib
import math
import numbers
from typing import Any, Dict, Iterator, Mapping, Optional, Tuple

import numpy as np
import numpy.typing as npt

from ._index import BUILD_PARAMS, HNSW_PARAMS, REFINE_PARAMS, SEARCH_PARAMS

Range = Tuple[float, Optional[float]]


def _ranges(*tables: Any, kind: str) -> Dict[str, Range]:
    """{name: (low, high)} of the rows of `kind` ("int" or "float"); high None when unbounded.
    Every range comes from the tables the core declares its parameters in (orlim._index
    exposes them); the native module itself takes any unsigned 64-bit value."""
    return {name: (low, high) for table in tables
            for name, row_kind, _default, low, high, _doc in table if row_kind == kind}


# Where two tables name the same parameter (the refinement's partition rows are the build's),
# their ranges agree; HNSW's m is its own and applies to the HNSW backend only.
INT_RANGES: Dict[str, Range] = _ranges(BUILD_PARAMS, SEARCH_PARAMS, REFINE_PARAMS, kind="int")
REAL_RANGES: Dict[str, Range] = _ranges(BUILD_PARAMS, REFINE_PARAMS, kind="float")
HNSW_INT_RANGES: Dict[str, Range] = _ranges(HNSW_PARAMS, kind="int")


def check_int(value: Any, name: str, low: int, high: Optional[int] = None) -> int:
    """`value` as an int in [low, high]: TypeError for a non-integer, ValueError out of range."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an int, got {type(value).__name__}")
    value = int(value)
    if value < low or (high is not None and value > high):
        bound = f"at least {low}" if high is None else f"between {low} and {high}"
        raise ValueError(f"{name} must be {bound}, got {value}")
    return value


def check_real(value: Any, name: str, low: float, high: Optional[float] = None) -> float:
    """`value` as a finite float in [low, high]: TypeError for a non-number, ValueError out of
    range."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    value = float(value)
    if not (math.isfinite(value) and value >= low and (high is None or value <= high)):
        bound = f"at least {low:g}" if high is None else f"between {low:g} and {high:g}"
        raise ValueError(f"{name} must be a finite number {bound}, got {value}")
    return value


def check_params(params: Mapping[str, Any], hnsw: bool = False) -> Dict[str, Any]:
    """The parameters checked against their tables' ranges and normalised (ints as int, reals
    as float, ``n_jobs`` a thread count); names no table knows pass through unchanged."""
    out: Dict[str, Any] = {}
    for name, value in params.items():
        if name == "n_jobs":
            out[name] = native_n_jobs(value)
        elif hnsw and name in HNSW_INT_RANGES:
            out[name] = check_int(value, name, *HNSW_INT_RANGES[name])
        elif name in INT_RANGES:
            out[name] = check_int(value, name, *INT_RANGES[name])
        elif name == "target_recall" and value is None:  # no recall estimate
            out[name] = None
        elif name in REAL_RANGES:
            out[name] = check_real(value, name, *REAL_RANGES[name])
        else:
            out[name] = value
    return out


def native_n_jobs(n_jobs: Any) -> int:
    """The worker count for scikit-learn's ``n_jobs``, through joblib.

    None means 1 unless a joblib backend (``joblib.parallel_config(n_jobs=...)``) says
    otherwise; -1 means every CPU the process may use (its affinity mask and container quota,
    as joblib counts them), -2 all but one, and so on. The result is always a positive count,
    so the native call runs on a pool of exactly that many threads.
    """
    from joblib import effective_n_jobs

    if n_jobs is not None:
        n_jobs = check_int(n_jobs, "n_jobs", -(1 << 31), 1 << 16)
        if n_jobs == 0:
            raise ValueError("n_jobs must be a non-zero int or None, got 0")
    return max(1, int(effective_n_jobs(n_jobs)))


_F32_MAX = float(np.finfo(np.float32).max)


def reject_masked(X: Any, name: str = "X") -> None:
    """Masked arrays would lose their mask in the conversion and have the hidden values used."""
    if isinstance(X, np.ma.MaskedArray):
        raise TypeError(
            f"{name}: masked arrays are not supported; fill or drop the masked values first"
        )


def as_float32_matrix(X: Any, name: str = "X") -> npt.NDArray[np.float32]:
    """A C-contiguous float32 2-D array with the values of `X` (a copy only when needed).

    Raises TypeError for sparse matrices, masked arrays and non-numeric data, ValueError for
    other than two dimensions, NaN or infinite values, and finite values beyond float32's range
    (which would turn into infinities).
    """
    if hasattr(X, "tocsr") or hasattr(X, "toarray"):
        raise TypeError(f"{name}: sparse input is not supported; pass a dense array")
    reject_masked(X, name)
    arr = np.asarray(X)
    if arr.ndim != 2:
        raise ValueError(f"{name} must be a 2-D array, got {arr.ndim} dimension(s)")
    if arr.dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold real numbers, got dtype {arr.dtype}")
    if arr.dtype.kind == "f" and arr.size:
        # NaN or infinity make the smallest or largest value non-finite. Two scans without a
        # copy: np.abs would allocate a second array as large as the data (at a million
        # 128-d points, half a GiB and most of a second).
        largest = max(abs(arr.min()), abs(arr.max()))
        if not np.isfinite(largest):
            raise ValueError(f"{name} contains NaN or infinity")
        if arr.dtype.itemsize > 4 and largest > _F32_MAX:
            raise ValueError(
                f"{name} has values beyond the float32 range (largest magnitude "
                f"{_F32_MAX:.4g}), which the index uses; rescale the data"
            )
    return np.ascontiguousarray(arr, dtype=np.float32)


# Distribution names of the optional modules, as pip knows them.
_DISTRIBUTIONS = {"sklearn": "scikit-learn", "scipy": "scipy", "umap": "umap-learn"}


def require(module: str, feature: str, extra: str) -> Any:
    """Imports an optional dependency, or says which extra of orlim brings it."""
    try:
        return importlib.import_module(module)
    except ImportError as e:
        top = module.split(".")[0]
        raise ModuleNotFoundError(
            f"{feature} needs {_DISTRIBUTIONS.get(top, top)}, which is not installed: "
            f"pip install 'orlim[{extra}]'",
            name=top,
        ) from e


@contextlib.contextmanager
def native_failures() -> Iterator[None]:
    """Turns the native module's internal-failure exception, which derives from BaseException
    so that ``except Exception`` in plain callers does not hide it, into a RuntimeError: in
    the package, estimator searches (``GridSearchCV(error_score=...)``) must be able to record
    a failed fit and go on."""
    try:
        yield
    except BaseException as e:
        if type(e).__name__ == "InternalFailure" and type(e).__module__ in ("_orlim", "builtins"):
            raise RuntimeError(f"the index failed: {e}") from e
        raise
