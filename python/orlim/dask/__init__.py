"""orlim on a Dask cluster: the k-NN graph of data that does not fit one machine, and a
graph index cut into shards that stay on the workers.

Needs Dask and distributed (``pip install 'orlim[dask]'``); nothing else in orlim imports
them.

Functions and classes
---------------------
kneighbors_graph
    The k nearest neighbours of every row of a Dask array, as Dask arrays of ids and
    distances aligned with the array's row chunks.
to_sparse
    That graph as a ``scipy.sparse`` matrix.
to_zarr
    That graph written to a Zarr store.
ShardedIndex
    An ``orlim.Index`` per shard, kept on the workers, queried where they live, saved as a
    directory.
"""

from __future__ import annotations

try:
    import dask.array  # noqa: F401
except ImportError as e:
    raise ModuleNotFoundError(
        "orlim.dask needs dask, which is not installed: pip install 'orlim[dask]'",
        name="dask") from e

from ._graph import kneighbors_graph, to_sparse, to_zarr
from ._sharded_index import ShardedIndex

__all__ = ["ShardedIndex", "kneighbors_graph", "to_sparse", "to_zarr"]
