"""The recipes of docs/ run as written, and give what the library they plug into expects."""
import pathlib
import re
import warnings

import numpy as np
import pytest

DOCS = pathlib.Path(__file__).resolve().parents[2] / "docs"


def blocks(page):
    text = (DOCS / page).read_text()
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.S | re.M)


def test_scanpy_recipe_builds_the_graph_scanpy_builds_with_scikit_learn():
    sc = pytest.importorskip("scanpy")
    from sklearn.neighbors import KNeighborsTransformer

    (code,) = blocks("scanpy.md")
    namespace = {"__name__": "recipe"}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        exec(compile(code, "docs/scanpy.md", "exec"), namespace)
        adata = namespace["adata"]
        reference = adata.copy()
        sc.pp.neighbors(reference, use_rep="X_pca",
                        transformer=KNeighborsTransformer(n_neighbors=15))
    got, want = adata.obsp["distances"], reference.obsp["distances"]
    assert got.shape == want.shape == (3000, 3000)
    np.testing.assert_array_equal(got.getnnz(axis=1), want.getnnz(axis=1))
    assert got.diagonal().sum() == 0
    rows = [set(got.indices[s:e]) for s, e in zip(got.indptr[:-1], got.indptr[1:])]
    truth = [set(want.indices[s:e]) for s, e in zip(want.indptr[:-1], want.indptr[1:])]
    assert np.mean([len(a & b) / len(b) for a, b in zip(rows, truth)]) > 0.97
    connectivities = adata.obsp["connectivities"]
    assert connectivities.shape == (3000, 3000) and (connectivities != connectivities.T).nnz == 0
