# Type stubs for orlim._index, the package's native module: the immutable graph index that
# orlim.Index wraps, the index-free self-kNN and the build-parameter table.

from typing import Any, Mapping, SupportsFloat, SupportsIndex, final

import numpy as np
import numpy.typing as npt

_Ids = npt.NDArray[np.int64]
_Distances = npt.NDArray[np.float32]

# (name, "int" or "float", default, least value, greatest value or None, description)
BUILD_PARAMS: tuple[tuple[str, str, int | float, int | float, int | float | None, str], ...]

def refine_self_knn(
    x: npt.ArrayLike,
    k: SupportsIndex,
    *,
    metric: str = "euclidean",
    n_jobs: int | None = None,
    c_max: SupportsIndex = 512,
    fanout: SupportsIndex = 3,
    runs: SupportsIndex = 1,
    seed: SupportsIndex = 0,
    list_size: SupportsIndex = 0,
    max_rounds: SupportsIndex = 12,
) -> tuple[_Ids, _Distances]: ...
@final
class Index:
    def __new__(
        cls,
        x: npt.ArrayLike,
        *,
        metric: str = "euclidean",
        n_jobs: int | None = None,
        random_state: SupportsIndex | None = None,
        **build_params: SupportsIndex | SupportsFloat,
    ) -> Index: ...
    n: int
    dim: int
    metric: str
    params: dict[str, int | float]
    nbytes: int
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
    ) -> Index: ...
