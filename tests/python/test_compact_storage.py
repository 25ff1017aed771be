"""orlim.Index(dtype=...): what the traversal reads, exact distances whatever it is, and the
memory a mapped compact index keeps resident."""

import io
import os
import pickle
import sys

import numpy as np
import pytest

import orlim

RNG = np.random.default_rng(24)
CENTERS = RNG.standard_normal((30, 40)).astype(np.float32) * 3
# Far from the origin on purpose: halves keep the digits of what lies around the centre.
X = (CENTERS[RNG.integers(0, 30, 5000)] + RNG.standard_normal((5000, 40)) + 50).astype(np.float32)
Q = (CENTERS[RNG.integers(0, 30, 300)] + RNG.standard_normal((300, 40)) + 50).astype(np.float32)
PARAMS = dict(c_max=512, l_max=32, r=24, random_state=2, n_jobs=2)
DTYPES = ["float32", "float16", "sq8"]
# Recall at beam 32 of a compact dtype against float32 on this fixture: the traversal ranks by
# approximate distances and re-ranks the best 3 k exactly, which loses at most this much.
RECALL_MARGIN = 0.01


def exact(points, queries, k, metric):
    a, b = points.astype(np.float64), queries.astype(np.float64)
    if metric == "euclidean":
        dist = np.sqrt(((b[:, None, :] - a[None, :, :]) ** 2).sum(-1))
    elif metric == "cosine":
        dist = 1 - (b / np.linalg.norm(b, axis=1)[:, None]) @ (
            a / np.linalg.norm(a, axis=1)[:, None]).T
    else:
        dist = 1 - b @ a.T
    ids = np.argsort(dist, axis=1, kind="stable")[:, :k]
    return ids, dist


def recall(got, want):
    return np.mean([len(set(g) & set(w)) / len(w) for g, w in zip(got, want)])


@pytest.fixture(scope="module", params=["euclidean", "cosine", "ip"])
def indexes(request):
    metric = request.param
    # Inner product wants rows of different lengths.
    x = X - 50 if metric == "ip" else X
    return metric, x, {dtype: orlim.Index(x, metric=metric, dtype=dtype, **PARAMS)
                       for dtype in DTYPES}


def test_every_dtype_reports_exact_distances_at_the_recall_of_float32(indexes):
    metric, x, built = indexes
    q = Q - 50 if metric == "ip" else Q
    want, all_dist = exact(x, q, 10, metric)
    reference = recall(built["float32"].query(q, k=10, beam_l=32)[0], want)
    assert reference > 0.95
    for dtype, index in built.items():
        assert index.dtype == dtype
        ids, dist = index.query(q, k=10, beam_l=32)
        assert recall(ids, want) >= reference - RECALL_MARGIN, dtype
        # The reported distance of every returned point is its own exact distance, not the
        # traversal's estimate, in order.
        np.testing.assert_allclose(dist, np.take_along_axis(all_dist, ids, axis=1),
                                   rtol=2e-6, atol=2e-6, err_msg=dtype)
        assert (np.diff(dist, axis=1) >= 0).all()


def test_the_default_is_sq8_up_to_64_features():
    assert orlim.Index(X[:300]).dtype == "sq8"  # 40 features
    rng = np.random.default_rng(2)
    assert orlim.Index(rng.standard_normal((300, 64)).astype(np.float32)).dtype == "sq8"
    assert orlim.Index(rng.standard_normal((300, 65)).astype(np.float32)).dtype == "float32"
    wide = np.random.default_rng(1).standard_normal((40, 4097)).astype(np.float32)
    assert orlim.Index(wide).dtype == "float32"
    assert orlim.Index(wide, dtype="float16").dtype == "float16"
    with pytest.raises(ValueError, match="sq8.*at most 4096 features"):
        orlim.Index(wide, dtype="sq8")


@pytest.mark.parametrize("dtype", ["int8", "float64", np.float64, "SQ8", "", 5, object()])
def test_bad_dtypes_raise_value_error(dtype):
    with pytest.raises(ValueError, match="dtype must be"):
        orlim.Index(X[:100], dtype=dtype)


@pytest.mark.parametrize("dtype, name", [(np.float16, "float16"), ("f4", "float32"),
                                         (np.dtype("float32"), "float32"), ("e", "float16")])
def test_numpy_spellings_of_the_float_dtypes(dtype, name):
    assert orlim.Index(X[:100], dtype=dtype).dtype == name


def _reloaded(index, how, path):
    if how == "pickle":
        return pickle.loads(pickle.dumps(index))
    if how == "file object":
        buffer = io.BytesIO()
        index.save(buffer)
        return orlim.Index.load(io.BytesIO(buffer.getvalue()))
    index.save(path)
    return orlim.Index.load(path, mmap=how == "mmap")


@pytest.mark.parametrize("how", ["path", "mmap", "file object", "pickle"])
@pytest.mark.parametrize("dtype", ["float16", "float32"])
def test_saving_loading_and_edits_keep_the_dtype(tmp_path, dtype, how):
    index = orlim.Index(X[:2000], dtype=dtype, **PARAMS)
    loaded = _reloaded(index, how, tmp_path / "ix.orlim")
    assert loaded.dtype == dtype
    for got, want in zip(loaded.query(Q, k=5), index.query(Q, k=5)):
        np.testing.assert_array_equal(got, want)
    loaded.add(X[2000:2300])
    loaded.remove([3, 4])
    loaded.compact()
    assert loaded.dtype == dtype and len(loaded) == 2298


def test_a_file_without_a_dtype_loads_with_the_default(tmp_path):
    from test_index import rewrite_header

    path = tmp_path / "old.orlim"
    orlim.Index(X[:500], dtype="float16", **PARAMS).save(path)
    path.write_bytes(rewrite_header(path.read_bytes(), lambda h: h.pop("dtype")))
    assert orlim.Index.load(path).dtype == "sq8"  # 40 features


def _present_share(array):
    """The share of the pages under `array` that this process has mapped in, from
    /proc/self/pagemap (bit 63 of each page's entry)."""
    page = os.sysconf("SC_PAGE_SIZE")
    first = array.ctypes.data // page
    last = (array.ctypes.data + array.nbytes - 1) // page
    with open("/proc/self/pagemap", "rb") as pagemap:
        pagemap.seek(first * 8)
        entries = np.frombuffer(pagemap.read((last - first + 1) * 8), dtype=np.uint64)
    return float(np.mean(entries >> np.uint64(63)))


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/pagemap")
@pytest.mark.parametrize("dtype", DTYPES)
def test_a_mapped_compact_index_gives_back_the_value_pages(tmp_path, dtype):
    rng = np.random.default_rng(5)
    x = rng.standard_normal((20000, 128)).astype(np.float32)
    path = tmp_path / f"{dtype}.orlim"
    orlim.Index(x, dtype=dtype, c_max=512, l_max=16, r=12, random_state=1).save(path)
    index = orlim.Index.load(path, mmap=True)
    values = index._arrays()[0]
    if dtype == "float32":
        assert _present_share(values) == 1.0  # the traversal reads the float32 rows
    else:
        # Loading read every page (checksums, norms, the compressed rows); the values do not
        # stay mapped in after it. Queries map in the pages of the rows they re-rank (how many
        # around each depends on the kernel's page-cache folios).
        assert _present_share(values) < 0.02
    assert index.query(x[:3], k=1)[0][:, 0].tolist() == [0, 1, 2]
