"""Removed rows dropped from a built graph's compressed rows, the others renumbered.

(New points are linked in and the edges around removed points repaired natively:
``orlim._index.Index._link`` and ``_repair``.) The graph is held in compressed rows
(``offsets``, ``neighbors``); the result is new arrays, never written over the ones given,
which may be read-only views of a mapped file.
"""

from __future__ import annotations

from typing import Tuple

import numpy as np
import numpy.typing as npt

Rows = Tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint32]]


def drop_rows(offsets: npt.NDArray[np.uint64], neighbors: npt.NDArray[np.uint32],
              keep: npt.NDArray[np.bool_]) -> Rows:
    """The graph over the kept points only, renumbered in order (they must list no dropped
    point)."""
    new_id = np.cumsum(keep) - 1
    degrees = np.diff(offsets.astype(np.int64))[keep]
    source = np.repeat(np.arange(len(keep)), np.diff(offsets.astype(np.int64)))
    edges = neighbors[keep[source]].astype(np.int64)
    new_offsets = np.zeros(int(keep.sum()) + 1, dtype=np.uint64)
    np.cumsum(degrees, out=new_offsets[1:])
    return new_offsets, new_id[edges].astype(np.uint32)

