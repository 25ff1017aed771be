"""orlim: fast, reproducible k-nearest-neighbour graphs for NumPy data.

A graph index over the rows of a dense matrix (Euclidean or cosine distances) answers the
k nearest neighbours of every row (self-kNN) or of held-out queries, with scikit-learn and
UMAP adapters on top. Every call takes any real-valued array-like, checks its parameters
before any work, and follows scikit-learn's ``n_jobs`` convention.

Functions and classes
---------------------
Index
    A graph index queried from any thread, with points added and removed by the caller's
    labels and searches limited to some of them; saved, loaded (optionally memory-mapped)
    and pickled.
BUILD_PARAMS
    The build parameters of the index: name, type, default, least and greatest value.
build_and_self_knn
    The k nearest neighbours of every row within the data.
build_and_query
    The k nearest rows for a batch of held-out queries.
OrlimIndex
    An index built once and queried many times.
hnsw_self_knn
    Self-kNN from the HNSW backend, a comparison baseline.
kneighbors_graph
    A sparse k-NN graph as ``sklearn.neighbors.kneighbors_graph`` returns it (needs SciPy:
    ``pip install 'orlim[sklearn]'``).
KNeighborsTransformer
    A drop-in for ``sklearn.neighbors.KNeighborsTransformer`` (needs scikit-learn:
    ``pip install 'orlim[sklearn]'``).
umap_precomputed_knn
    Neighbour tables for ``umap.UMAP(precomputed_knn=...)``.
RecallWarning
    Warns that a k-NN graph's estimated recall stayed below the ``target_recall`` asked for.

The native module ``_orlim`` under this package keeps its own conventions (float32 input
only, ``n_jobs=0`` for the process-wide pool); see its docstrings.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import sys
from typing import TYPE_CHECKING, Any

import _orlim
from _orlim import __version__


def _load_native_part() -> None:
    """Loads orlim._index from _orlim's own file, where it lives beside _orlim: one binary and
    one copy of the core for both, so they share the worker pools and their thread limit."""
    name = __name__ + "._index"
    if name in sys.modules:
        return
    loader = importlib.machinery.ExtensionFileLoader(name, _orlim.__file__)
    spec = importlib.util.spec_from_file_location(name, _orlim.__file__, loader=loader)
    assert spec is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    try:
        loader.exec_module(module)
    except BaseException:
        del sys.modules[name]
        raise
    globals()["_index"] = module


_load_native_part()

from ._graph_index import Index
from ._index import BUILD_PARAMS
from ._knn import RecallWarning, kneighbors_graph
from ._native import OrlimIndex, build_and_query, build_and_self_knn, hnsw_self_knn
from ._umap import umap_precomputed_knn

if TYPE_CHECKING:
    from ._transformer import KNeighborsTransformer

__all__ = [
    "BUILD_PARAMS",
    "Index",
    "KNeighborsTransformer",
    "OrlimIndex",
    "RecallWarning",
    "__version__",
    "build_and_query",
    "build_and_self_knn",
    "hnsw_self_knn",
    "kneighbors_graph",
    "umap_precomputed_knn",
]


# Type checkers see the transformer through the import above; a module __getattr__ would make
# them accept any misspelled name too.
if not TYPE_CHECKING:

    def __getattr__(name: str) -> Any:
        """Imports the scikit-learn transformer on first use: scikit-learn is optional."""
        if name == "KNeighborsTransformer":
            from ._checks import require

            require("sklearn", "orlim.KNeighborsTransformer", "sklearn")
            require("scipy.sparse", "orlim.KNeighborsTransformer", "sklearn")
            from ._transformer import KNeighborsTransformer

            return KNeighborsTransformer
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    """The module's names; the transformer only where scikit-learn is installed, so that
    ``help(orlim)`` and other introspection work without it."""
    names = set(globals())
    try:
        found = importlib.util.find_spec("sklearn") is not None
    except (ImportError, ValueError):  # ValueError: blocked in sys.modules
        found = False
    if found:
        names.add("KNeighborsTransformer")
    return sorted(names)
