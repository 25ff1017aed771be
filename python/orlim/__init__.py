"""orlim: fast, reproducible k-nearest-neighbour graphs for NumPy data.

One way to each job:

Index
    A graph index queried from any thread, with points added and removed by the caller's
    labels and searches limited to some of them; saved, loaded (optionally memory-mapped)
    and pickled.
kneighbors_graph
    The sparse k-NN graph of a matrix, as ``sklearn.neighbors.kneighbors_graph`` returns it
    (needs SciPy: ``pip install 'orlim[sklearn]'``).
KNeighborsTransformer
    A drop-in for ``sklearn.neighbors.KNeighborsTransformer`` (needs scikit-learn:
    ``pip install 'orlim[sklearn]'``).
umap_precomputed_knn
    Neighbour tables for ``umap.UMAP(precomputed_knn=...)``.

Every call takes any real-valued array-like, checks its parameters before any work and
follows scikit-learn's ``n_jobs`` convention. ``BUILD_PARAMS``, ``SEARCH_PARAMS`` and
``REFINE_PARAMS`` list the tunable parameters: name, type, default, least and greatest
value, description.

The low-level native module ``_orlim`` (float32 input only, flat result arrays, ``n_jobs=0``
for the process-wide pool) is not re-exported here; import it directly if you need it.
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
    where = importlib.util.spec_from_file_location(name, _orlim.__file__, loader=loader)
    assert where is not None
    module = importlib.util.module_from_spec(where)
    sys.modules[name] = module
    try:
        loader.exec_module(module)
    except BaseException:
        del sys.modules[name]
        raise
    globals()["_index"] = module


_load_native_part()

from ._graph_index import Index
from ._index import BUILD_PARAMS, REFINE_PARAMS, SEARCH_PARAMS
from ._knn import RecallWarning, kneighbors_graph
from ._umap import umap_precomputed_knn

if TYPE_CHECKING:
    from ._transformer import KNeighborsTransformer

__all__ = [
    "BUILD_PARAMS",
    "Index",
    "KNeighborsTransformer",
    "RecallWarning",
    "__version__",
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
