"""orlim.Index with the caller's labels: adding and removing points, compaction, filtered
searches, and how labels and removals travel through files, file objects and pickles."""

import io
import pickle
import struct
import threading

import numpy as np
import pytest

import orlim
from orlim import _format

RNG = np.random.default_rng(22)
CENTERS = RNG.standard_normal((40, 16)).astype(np.float32) * 4
X = (CENTERS[RNG.integers(0, 40, 6000)] + RNG.standard_normal((6000, 16))).astype(np.float32)
Q = (CENTERS[RNG.integers(0, 40, 300)] + RNG.standard_normal((300, 16))).astype(np.float32)
PARAMS = dict(c_max=512, l_max=32, r=24, random_state=1, n_jobs=2)
LABELS = np.arange(6000, dtype=np.int64) * 7 + 1_000_000_000_000


def exact(data, queries, k, metric="euclidean"):
    a, b = data.astype(np.float64), queries.astype(np.float64)
    if metric == "cosine":
        a = a / np.linalg.norm(a, axis=1, keepdims=True)
        b = b / np.linalg.norm(b, axis=1, keepdims=True)
        dist = 1 - b @ a.T
    else:
        dist = np.sqrt(np.maximum((b * b).sum(1)[:, None] - 2 * b @ a.T + (a * a).sum(1), 0))
    ids = np.argsort(dist, axis=1, kind="stable")[:, :k]
    return ids, np.take_along_axis(dist, ids, axis=1)


def recall(got, want):
    return np.mean([len(set(g) & set(w)) / len(w) for g, w in zip(got, want)])


def graph_is_sound(index):
    """Rows in range, no self-loops or repeats, at most r edges each, no edge to a removed
    point after compaction."""
    values, offsets, neighbors, entry = index._arrays()
    n = len(values)
    assert offsets[0] == 0 and offsets[-1] == len(neighbors) and (np.diff(offsets) >= 0).all()
    assert (np.diff(offsets) <= index.params["r"]).all()
    assert (neighbors < n).all() and entry < n
    for v in range(n):
        row = neighbors[offsets[v] : offsets[v + 1]]
        assert v not in row and len(set(row)) == len(row)


@pytest.fixture(scope="module", params=["euclidean", "cosine"])
def metric(request):
    return request.param


@pytest.fixture(scope="module")
def halves(metric):
    """An index of the first half with the second half added, and one built over all."""
    grown = orlim.Index(X[:3000], metric=metric, **PARAMS)
    grown.add(X[3000:])
    whole = orlim.Index(X, metric=metric, **PARAMS)
    return grown, whole


def test_added_points_are_found_as_well_as_in_an_index_built_at_once(halves, metric):
    grown, whole = halves
    assert len(grown) == 6000 and grown.n == 6000
    np.testing.assert_array_equal(grown.ids, np.arange(6000))
    graph_is_sound(grown)
    want, want_dist = exact(X, Q, 10, metric)
    got, dist = grown.query(Q, k=10, beam_l=32)
    assert recall(got, want) >= recall(whole.query(Q, k=10, beam_l=32)[0], want) - 0.02
    hit = got == want
    np.testing.assert_allclose(dist[hit], want_dist[hit], rtol=1e-4, atol=1e-5)
    # Every added point is reachable: searching for it finds it first.
    assert (grown.query(X[3000::7], k=1)[0][:, 0] == np.arange(3000, 6000, 7)).mean() > 0.99


def test_adding_to_a_tiny_index_and_one_point_at_a_time():
    index = orlim.Index(X[:3], random_state=0)
    for i in range(3, 40):
        index.add(X[i])  # a 1-D row is one point
    index.add(X[40:900])
    graph_is_sound(index)
    want = exact(X[:900], Q[:50], 5)[0]
    assert recall(index.query(Q[:50], k=5)[0], want) > 0.97


def test_labels_are_returned_and_continue_after_the_largest():
    index = orlim.Index(X[:2000], ids=LABELS[:2000], **PARAMS)
    ids, _ = index.query(X[:5], k=1)
    np.testing.assert_array_equal(ids[:, 0], LABELS[:5])
    index.add(X[2000:2010])  # default labels continue after the largest one
    np.testing.assert_array_equal(index.ids[-10:], LABELS[1999] + 1 + np.arange(10))
    index.add(X[2010:2020], ids=[5, 3, 9, 1, 0, 2, 4, 6, 7, 8])
    assert index.query(X[2013], k=1)[0][0] == 1
    self_ids, _ = index.self_knn(3)
    assert self_ids.shape == (2020, 3) and np.isin(self_ids, index.ids).all()


LABEL_ERRORS = {
    "duplicate at build": (lambda: orlim.Index(X[:4], ids=[1, 2, 2, 3]), ValueError, "duplicate"),
    "wrong count": (lambda: orlim.Index(X[:4], ids=[1, 2, 3]), ValueError, "4 labels"),
    "float labels": (lambda: orlim.Index(X[:4], ids=[1.0, 2, 3, 4]), TypeError, "integers"),
    "duplicate of a stored label": (lambda: orlim.Index(X[:4]).add(X[:2], ids=[9, 3]),
                                    ValueError, "already in the index"),
    "duplicate within an add": (lambda: orlim.Index(X[:4]).add(X[:2], ids=[9, 9]), ValueError,
                                "duplicate"),
    "add width": (lambda: orlim.Index(X[:4]).add(X[:2, :5]), ValueError, "5 columns"),
    "add NaN": (lambda: orlim.Index(X[:4]).add(np.full((1, 16), np.nan)), ValueError, "NaN"),
    "add too far": (lambda: orlim.Index(X[:4]).add(np.full((1, 16), 1e30)), ValueError,
                    "too far"),
    "remove unknown": (lambda: orlim.Index(X[:4]).remove([4]), KeyError, "label 4"),
    "remove twice": (lambda: _removed(orlim.Index(X[:4]), [1]).remove(1), KeyError, "label 1"),
    "k above the live points": (lambda: _removed(orlim.Index(X[:4]), [1]).query(X[0], k=4),
                                ValueError, "3 of the index's points"),
    "filter of another type": (lambda: orlim.Index(X[:4]).query(X[0], k=1, filter=["a"]),
                               TypeError, "filter"),
}


def _removed(index, ids):
    index.remove(ids)
    return index


@pytest.mark.parametrize("call, exc, message", LABEL_ERRORS.values(), ids=list(LABEL_ERRORS))
def test_bad_labels_and_edits_raise(call, exc, message):
    with pytest.raises(exc, match=message):
        call()


def test_removed_points_never_come_back_and_compaction_repairs_the_graph(metric):
    index = orlim.Index(X, ids=LABELS, metric=metric, **PARAMS)
    gone = np.random.default_rng(5).permutation(6000)[:1800]
    index.remove(LABELS[gone])
    assert len(index) == 4200 and not np.isin(index.ids, LABELS[gone]).any()
    keep = np.setdiff1d(np.arange(6000), gone)
    want = LABELS[keep][exact(X[keep], Q, 10, metric)[0]]
    rest = orlim.Index(X[keep], metric=metric, **PARAMS)
    rest_recall = recall(LABELS[keep][rest.query(Q, k=10, beam_l=32)[0]], want)
    for stage in ("marked", "compacted"):
        got, _ = index.query(Q, k=10, beam_l=32)
        assert not np.isin(got, LABELS[gone]).any(), stage
        assert recall(got, want) >= rest_recall - 0.02, stage
        self_ids, _ = index.self_knn(5)
        assert self_ids.shape == (4200, 5) and not np.isin(self_ids, LABELS[gone]).any()
        index.compact()
    graph_is_sound(index)
    assert len(index._arrays()[0]) == 4200
    np.testing.assert_array_equal(index.ids, LABELS[keep])
    # After compaction a removed label may be used again.
    index.add(X[gone[:3]], ids=LABELS[gone[:3]])
    assert index.query(X[gone[0]], k=1)[0][0] == LABELS[gone[0]]


def test_removing_the_entry_point_and_nearly_everything():
    index = orlim.Index(X[:500], r=8, c_max=64, random_state=2)
    entry = index._arrays()[3]
    index.remove(np.setdiff1d(np.arange(500), [entry ^ 1, 17, 400]))
    ids, _ = index.query(X[:4], k=3)
    assert set(ids[0]) == {entry ^ 1, 17, 400}
    index.compact()
    assert sorted(index.query(X[:4], k=3)[0][0]) == sorted([entry ^ 1, 17, 400])
    index.remove(index.ids)
    assert len(index) == 0
    with pytest.raises(ValueError, match="every point"):
        index.compact()


@pytest.mark.parametrize("share", [0.5, 0.1, 0.01])
def test_filtered_queries_return_the_nearest_allowed_points(halves, metric, share):
    grown = halves[0]
    allowed = np.sort(np.random.default_rng(7).permutation(6000)[: int(6000 * share)])
    want_pos, want_dist = exact(X[allowed], Q, 10, metric)
    want = allowed[want_pos]
    mask = np.zeros(6000, dtype=bool)
    mask[allowed] = True
    for filter in (allowed, mask, list(allowed), set(allowed.tolist())):
        got, dist = grown.query(Q, k=10, beam_l=32, filter=filter)
        assert np.isin(got, allowed).all()
        assert all(len(set(row)) == 10 for row in got)
        assert recall(got, want) >= (0.97 if share >= 0.1 else 1.0)
        assert (np.diff(dist, axis=1) >= 0).all()
    hit = got == want
    np.testing.assert_allclose(dist[hit], want_dist[hit], rtol=1e-4, atol=1e-5)


def test_filters_combine_with_labels_and_removals():
    labels = np.arange(3000, dtype=np.int64)[::-1] * 2  # row i holds label 2 * (2999 - i)
    index = orlim.Index(X[:3000], ids=labels, **PARAMS)
    index.remove(labels[:100])
    # A label mask is indexed by label: labels past its end are not allowed.
    mask = np.zeros(int(labels[50]) + 1, dtype=bool)
    mask[labels[50:200]] = True
    got, _ = index.query(Q[:20], k=5, filter=mask)
    assert np.isin(got, labels[100:200]).all()
    # Labels that are not in the index, or removed, allow nothing.
    got, _ = index.query(Q[:20], k=3, filter=np.concatenate([labels[95:103], [-5, 13]]))
    assert np.isin(got, labels[100:103]).all()
    with pytest.raises(ValueError, match="k <= the number of allowed"):
        index.query(Q[:2], k=4, filter=labels[95:103])


# -- files, file objects and pickles ---------------------------------------------------------


def edited_index():
    index = orlim.Index(X[:1500], ids=LABELS[:1500], metric="cosine", **PARAMS)
    index.add(X[1500:1600], ids=LABELS[1500:1600])
    index.remove(LABELS[10:40])
    return index


def same_answers(a, b):
    assert len(a) == len(b)
    np.testing.assert_array_equal(a.ids, b.ids)
    for got, want in zip(a.query(Q[:50], k=7), b.query(Q[:50], k=7)):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("how", ["path", "mmap", "file object", "mmap of a file object",
                                 "pickle"])
def test_labels_and_removals_survive_every_way_of_saving(tmp_path, how):
    index = edited_index()
    path = tmp_path / "edited.orlim"
    if how == "pickle":
        loaded = pickle.loads(pickle.dumps(index))
    elif how in ("file object", "mmap of a file object"):
        with open(path, "wb") as f:
            index.save(f)
        with open(path, "rb") as f:
            loaded = orlim.Index.load(f, mmap=how.startswith("mmap"))
    else:
        index.save(path)
        loaded = orlim.Index.load(path, mmap=how == "mmap")
    same_answers(loaded, index)
    # A loaded (possibly read-only, mapped) index takes further edits.
    loaded.remove(LABELS[40])
    loaded.add(X[1600:1610], ids=LABELS[1600:1610])
    loaded.compact()
    assert len(loaded) == 1600 - 30 - 1 + 10


def test_in_memory_buffers_and_versions():
    buffer = io.BytesIO()
    plain = orlim.Index(X[:300], r=8, c_max=64)
    plain.save(buffer)
    # An index without labels or removals is written in the first version, which earlier
    # releases read; one with them in the second.
    assert struct.unpack_from("<I", buffer.getvalue(), 8)[0] == 1
    same_answers(orlim.Index.load(io.BytesIO(buffer.getvalue())), plain)
    assert struct.unpack_from("<I", _format.dumps(edited_index()), 8)[0] == 2
    with pytest.raises(ValueError, match="descriptor"):
        orlim.Index.load(io.BytesIO(buffer.getvalue()), mmap=True)
    with pytest.raises(TypeError, match="binary mode"):
        orlim.Index.load(io.StringIO("ORLIMIDX"))


def test_damaged_labels_and_marks_raise_value_error():
    import json

    data = _format.dumps(edited_index())
    length = struct.unpack_from("<Q", data, 16)[0]
    header = json.loads(data[64 : 64 + length])
    assert [s["name"] for s in header["sections"]] == [
        "values", "offsets", "neighbors", "labels", "removed"]
    repeated = _restamp(data, "labels", lambda a: a.__setitem__(1, a[0]))
    with pytest.raises(ValueError, match="labels repeat"):
        _format.loads(repeated)
    with pytest.raises(ValueError, match="removal marks"):
        _format.loads(_restamp(data, "removed", lambda a: a.__setitem__(0, 2)))
    # A first-version file cannot hold the second version's sections.
    with pytest.raises(ValueError, match="sections are not"):
        _format.loads(data[:8] + struct.pack("<I", 1) + data[12:28]
                      + struct.pack("<I", __import__("zlib").crc32(
                          data[:8] + struct.pack("<I", 1) + data[12:28])) + data[32:])


def _restamp(data, name, edit):
    """`data` with section `name` edited and every checksum made right again."""
    import json
    import zlib

    length = struct.unpack_from("<Q", data, 16)[0]
    header = json.loads(data[64 : 64 + length])
    body = bytearray(data)
    s = next(s for s in header["sections"] if s["name"] == name)
    view = np.frombuffer(body, dtype=np.dtype(s["dtype"]),
                         count=s["nbytes"] // np.dtype(s["dtype"]).itemsize, offset=s["offset"])
    edit(view)
    s["crc32"] = [zlib.crc32(bytes(body[s["offset"] + i : s["offset"] + min(
        i + s["block"], s["nbytes"])])) for i in range(0, s["nbytes"], s["block"])]
    text = json.dumps(header, sort_keys=True).encode()
    assert len(text) <= header["sections"][0]["offset"] - 64
    body[64 : 64 + length] = bytes(length)
    body[64 : 64 + len(text)] = text
    version = struct.unpack_from("<I", data, 8)[0]
    head = struct.pack("<8sIIQI", b"ORLIMIDX", version, 0x0A0B0C0D, len(text), zlib.crc32(text))
    body[:32] = head + struct.pack("<I", zlib.crc32(head))
    return bytes(body)


# -- conveniences ------------------------------------------------------------------------------


def test_one_dimensional_queries_random_states_and_concurrent_edits():
    index = orlim.Index(X[:2000], random_state=np.random.default_rng(3), r=16, c_max=256)
    ids, dist = index.query(X[5], k=4)
    assert ids.shape == dist.shape == (4,) and ids[0] == 5
    for state in (np.random.RandomState(1), np.random.default_rng(1), 7, None):
        assert len(orlim.Index(X[:50], random_state=state)) == 50
    with pytest.raises(TypeError, match="random_state"):
        orlim.Index(X[:50], random_state="7")
    same = [orlim.Index(X[:800], random_state=np.random.default_rng(9), n_jobs=1)
            for _ in range(2)]
    np.testing.assert_array_equal(same[0]._arrays()[2], same[1]._arrays()[2])

    # Searches in other threads see the index before or after each edit, never half of it.
    failures = []

    def search():
        for _ in range(20):
            try:
                got, _ = index.query(Q[:20], k=5)
            except Exception as error:  # noqa: BLE001 - any failure is the fault looked for
                failures.append(error)
                continue
            if got.shape != (20, 5) or not np.isin(got, np.arange(4000)).all():
                failures.append(got)

    threads = [threading.Thread(target=search) for _ in range(2)]
    for t in threads:
        t.start()
    index.add(X[2000:4000])
    index.remove(np.arange(0, 4000, 3))
    index.compact()
    for t in threads:
        t.join()
    assert not failures and len(index) == 4000 - len(range(0, 4000, 3))

    # Edits from several threads at once all take effect.
    parts = [(X[4000 + 200 * i : 4200 + 200 * i], np.arange(10_000 + 200 * i, 10_200 + 200 * i))
             for i in range(3)]
    editors = [threading.Thread(target=index.add, args=part) for part in parts]
    editors.append(threading.Thread(target=index.remove, args=([1, 2, 4],)))
    for t in editors:
        t.start()
    for t in editors:
        t.join()
    assert len(index) == 4000 - len(range(0, 4000, 3)) + 600 - 3
    assert np.isin(np.arange(10_000, 10_600), index.ids).all()


def test_the_low_level_index_says_why_it_does_not_pickle():
    index = orlim.OrlimIndex(X[:100])
    with pytest.raises(TypeError, match="use orlim.Index"):
        pickle.dumps(index)


def test_inner_product_ranks_by_the_largest_dot_product():
    rng = np.random.default_rng(8)
    scale = rng.uniform(0.2, 3.0, (3000, 1))
    x = (rng.standard_normal((3000, 12)) * scale).astype(np.float32)
    q = rng.standard_normal((100, 12)).astype(np.float32)

    def best(points, k):
        dots = q.astype(np.float64) @ points.astype(np.float64).T
        ids = np.argsort(-dots, axis=1, kind="stable")[:, :k]
        return ids, 1 - np.take_along_axis(dots, ids, axis=1)

    index = orlim.Index(x, metric="dot", **PARAMS)
    assert (index.metric, index.dim) == ("ip", 12)
    np.testing.assert_array_equal(index._arrays()[0][:, :12], x)  # stored as given
    want, want_dist = best(x, 10)
    ids, dist = index.query(q, k=10)
    assert recall(ids, want) > 0.95 and (np.diff(dist, axis=1) >= 0).all()
    hit = ids == want
    np.testing.assert_allclose(dist[hit], want_dist[hit], rtol=1e-5, atol=1e-5)

    # Rows longer than any stored one need a larger lift; the old rows follow.
    longer = x[:300] * 1.5
    index.add(longer, ids=np.arange(5000, 5300))
    both = np.vstack([x, longer])
    labels = np.concatenate([np.arange(3000), np.arange(5000, 5300)])
    assert recall(index.query(q, k=10, beam_l=128)[0], labels[best(both, 10)[0]]) > 0.93
    # Filters, self-kNN and saving keep the metric.
    got, _ = index.query(q, k=5, filter=np.arange(200))
    np.testing.assert_array_equal(got, best(x[:200], 5)[0])
    self_ids, _ = index.self_knn(4)
    assert not (self_ids == index.ids[:, None]).any()
    loaded = pickle.loads(pickle.dumps(index))
    assert loaded.metric == "ip"
    for got, want in zip(loaded.query(q, k=7), index.query(q, k=7)):
        np.testing.assert_array_equal(got, want)


def test_threads_are_chosen_per_search():
    index = orlim.Index(X[:3000], r=16, c_max=256, random_state=4)
    want = index.query(Q, k=5)
    for n_jobs in (1, 2, -1):
        for got, expected in zip(index.query(Q, k=5, n_jobs=n_jobs), want):
            np.testing.assert_array_equal(got, expected)
        np.testing.assert_array_equal(index.self_knn(3, n_jobs=n_jobs)[0], index.self_knn(3)[0])
    index.remove([0])
    np.testing.assert_array_equal(index.query(Q, k=5, n_jobs=1)[0], index.query(Q, k=5)[0])
    with pytest.raises(ValueError, match="n_jobs"):
        index.query(Q, k=5, n_jobs=0)
