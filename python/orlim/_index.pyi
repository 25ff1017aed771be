# Type stubs for orlim._index, the package's native module: the immutable graph index that
# orlim.Index wraps, the index-free self-kNN and the build-parameter table.

from typing import Any, Mapping, SupportsFloat, SupportsIndex, final

import numpy as np
import numpy.typing as npt

_Ids = npt.NDArray[np.int64]
_Distances = npt.NDArray[np.float32]

# The core's parameter tables, one row a parameter:
# (name, "int" or "float", default, least value, greatest value or None, description)
_ParamTable = tuple[tuple[str, str, int | float, int | float, int | float | None, str], ...]
BUILD_PARAMS: _ParamTable
SEARCH_PARAMS: _ParamTable
REFINE_PARAMS: _ParamTable
HNSW_PARAMS: _ParamTable

def refine_self_knn(
    x: npt.ArrayLike,
    k: SupportsIndex,
    *,
    metric: str = "euclidean",
    n_jobs: int | None = None,
    fanout: SupportsIndex = 3,
    c_max: SupportsIndex = 512,
    runs: SupportsIndex = 1,
    seed: SupportsIndex = 0,
    list_size: SupportsIndex = 0,
    sample: SupportsIndex = 0,
    max_rounds: SupportsIndex = 12,
    min_change: SupportsFloat = 0.003,
    target_recall: SupportsFloat | None = 0.975,
    extra_partitions: SupportsIndex = 2,
    report: bool = False,
) -> tuple[_Ids, _Distances] | tuple[_Ids, _Distances, dict[str, Any]]: ...
@final
class Index:
    def __new__(
        cls,
        x: npt.ArrayLike,
        *,
        metric: str = "euclidean",
        dtype: str | None = None,
        n_jobs: int | None = None,
        random_state: SupportsIndex | None = None,
        **build_params: SupportsIndex | SupportsFloat,
    ) -> Index: ...
    n: int
    dim: int
    metric: str
    dtype: str
    params: dict[str, int | float]
    nbytes: int
    _edges: int
    def query(
        self,
        q: npt.ArrayLike,
        k: SupportsIndex = 10,
        *,
        beam_l: SupportsIndex = 64,
        n_jobs: int | None = None,
    ) -> tuple[_Ids, _Distances]: ...
    def self_knn(
        self, k: SupportsIndex, *, beam_l: SupportsIndex = 64, n_jobs: int | None = None
    ) -> tuple[_Ids, _Distances]: ...
    def save(self, path: Any) -> None: ...
    @classmethod
    def load(cls, path: Any, *, mmap: bool = False, verify: bool = True) -> Index: ...
    def _arrays(
        self,
    ) -> tuple[
        npt.NDArray[np.float32], npt.NDArray[np.uint64], npt.NDArray[np.uint32], int
    ]: ...
    @classmethod
    def _from_arrays(
        cls,
        values: npt.NDArray[np.float32],
        offsets: npt.NDArray[np.uint64],
        neighbors: npt.NDArray[np.uint32],
        entry: SupportsIndex,
        metric: str,
        params: Mapping[str, Any],
        keep: object,
        dtype: str | None = None,
        graph_rows: bool = False,
    ) -> Index: ...
    def _prepare(self) -> bool: ...
    def _pack(self) -> bool: ...
    @staticmethod
    def _repair(
        values: npt.NDArray[np.float32],
        offsets: npt.NDArray[np.uint64],
        neighbors: npt.NDArray[np.uint32],
        removed: npt.NDArray[np.uint8],
        metric: str,
        r: SupportsIndex,
    ) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint32]]: ...
    @staticmethod
    def _link(
        values: npt.NDArray[np.float32],
        offsets: npt.NDArray[np.uint64],
        neighbors: npt.NDArray[np.uint32],
        cands: npt.NDArray[np.int64],
        metric: str,
        r: SupportsIndex,
        alpha: float,
    ) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint32]]: ...
