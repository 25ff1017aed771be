"""orlim.Index: build and search, the saved format and what loading does with damaged files."""

import ast
import json
import os
import pickle
import struct
import subprocess
import sys
import textwrap
import threading
import zlib
from pathlib import Path

import numpy as np
import pytest

import orlim
from orlim import _format

RNG = np.random.default_rng(3)
X = RNG.standard_normal((3000, 12)).astype(np.float32)
Q = RNG.standard_normal((200, 12)).astype(np.float32)
SMALL = dict(c_max=256, l_max=24, r=16, random_state=5, n_jobs=2)


@pytest.fixture(scope="module", params=["euclidean", "cosine"])
def index(request):
    return orlim.Index(X, metric=request.param, **SMALL)


def exact(data, queries, k, metric, skip_self=False):
    a, b = data.astype(np.float64), queries.astype(np.float64)
    if metric == "cosine":
        na, nb = np.linalg.norm(a, axis=1), np.linalg.norm(b, axis=1)
        cos = (b @ a.T) / np.where(nb == 0, 1, nb)[:, None] / np.where(na == 0, 1, na)[None, :]
        dist = 1.0 - cos
        dist[(nb == 0)[:, None] | (na == 0)[None, :]] = 1.0
    else:
        dist = np.sqrt(np.maximum(
            (b * b).sum(1)[:, None] - 2 * b @ a.T + (a * a).sum(1)[None, :], 0))
    if skip_self:
        np.fill_diagonal(dist, np.inf)
    ids = np.argsort(dist, axis=1, kind="stable")[:, :k]
    return ids, np.take_along_axis(dist, ids, axis=1)


def recall(got, want):
    return np.mean([len(set(g) & set(w)) / len(w) for g, w in zip(got, want)])


def test_query_and_self_knn_follow_scikit_learn_conventions(index):
    ids, dist = index.query(Q, k=10)
    assert ids.shape == dist.shape == (200, 10)
    assert ids.dtype == np.int64 and dist.dtype == np.float32
    want_ids, want_dist = exact(X, Q, 10, index.metric)
    assert recall(ids, want_ids) > 0.95
    hit = ids == want_ids
    np.testing.assert_allclose(dist[hit], want_dist[hit], rtol=1e-4, atol=1e-5)
    assert (np.diff(dist, axis=1) >= 0).all()
    assert all(len(set(row)) == 10 for row in ids)

    s_ids, s_dist = index.self_knn(5)
    assert s_ids.shape == (3000, 5)
    assert not (s_ids == np.arange(3000)[:, None]).any()  # the point itself is not listed
    assert recall(s_ids, exact(X, X, 5, index.metric, skip_self=True)[0]) > 0.95


def test_cosine_queries_are_normalized_and_zero_vectors_are_at_distance_one():
    x = X.copy()
    x[7] = 0.0
    ix = orlim.Index(x, metric="cosine", **SMALL)
    q = np.vstack([Q[:5] * 40.0, np.zeros((1, 12), np.float32)])
    ids, dist = ix.query(q, k=3000)
    np.testing.assert_allclose(dist[:5], exact(x, q[:5], 3000, "cosine")[1], atol=1e-5)
    assert (dist[5] == 1.0).all()
    assert (dist[:5, :][ids[:5] == 7] == 1.0).all()

    # Many zero rows: they must not crowd the true neighbours out of the rows.
    x[:300] = 0.0
    ix = orlim.Index(x, metric="cosine", **SMALL)
    ids, dist = ix.query(Q, k=10)
    want_ids, want_dist = exact(x, Q, 10, "cosine")
    assert recall(ids, want_ids) > 0.95 and not (ids < 300).any()


def test_attributes_and_repr(index):
    assert type(index).__module__ == "orlim" and type(index).__name__ == "Index"
    assert (index.n, index.dim) == (3000, 12)
    assert index.params == {**{row[0]: row[2] for row in orlim.BUILD_PARAMS},
                            "c_max": 256, "l_max": 24, "r": 16, "seed": 5}
    assert index.nbytes >= X.nbytes
    assert repr(index).startswith(f"orlim.Index(n=3000, dim=12, metric='{index.metric}'")


REJECTED = {
    "unknown keyword": (lambda: orlim.Index(X, rr=3), TypeError,
                        "unexpected keyword argument 'rr'"),
    "misspelled metric": (lambda: orlim.Index(X, metric="l1"), ValueError, "unsupported metric"),
    "m out of range": (lambda: orlim.Index(X, m=17), ValueError,
                       "m must be between 1 and 16, got 17"),
    "negative r": (lambda: orlim.Index(X, r=-1), ValueError, "r must be at least 1, got -1"),
    "r = 0": (lambda: orlim.Index(X, r=0), ValueError, "r must be at least 1, got 0"),
    "l_max absurd": (lambda: orlim.Index(X, l_max=1 << 40), ValueError,
                     "l_max must be between 1 and 65536"),
    "float count": (lambda: orlim.Index(X, r=2.0), TypeError, "r must be an int"),
    "alpha text": (lambda: orlim.Index(X, alpha="1"), TypeError, "alpha must be a real number"),
    "seed twice": (lambda: orlim.Index(X, seed=1, random_state=2), TypeError, "not both"),
    "n_jobs 0": (lambda: orlim.Index(X, n_jobs=0), ValueError, "n_jobs"),
    "no rows": (lambda: orlim.Index(X[:0]), ValueError, "no rows"),
    "1-D data": (lambda: orlim.Index(X[0]), ValueError, "2-D"),
    "text data": (lambda: orlim.Index(X.astype(str)), TypeError, "real numbers"),
    "NaN": (lambda: orlim.Index(np.full((4, 2), np.nan)), ValueError, "NaN or infinity"),
    "k > n": (lambda: orlim.Index(X[:20]).query(Q[:, :12], k=21), ValueError, "k <= n"),
    "k = 0": (lambda: orlim.Index(X[:20]).query(Q, k=0), ValueError, "k must be at least 1"),
    "self k = n": (lambda: orlim.Index(X[:20]).self_knn(20), ValueError, "k <= n - 1"),
    "query width": (lambda: orlim.Index(X[:20]).query(Q[:, :5]), ValueError, "5 columns"),
}


@pytest.mark.parametrize("call, exc, message", REJECTED.values(), ids=list(REJECTED))
def test_bad_arguments_raise(call, exc, message):
    with pytest.raises(exc, match=message):
        call()


def test_empty_queries_and_small_indexes():
    ix = orlim.Index(X[:5])
    ids, dist = ix.query(Q[:0], k=5)
    assert ids.shape == (0, 5)
    ids, dist = ix.query(X[:5], k=5)  # k == n: every point, nearest first
    assert sorted(ids[0]) == [0, 1, 2, 3, 4] and ids[0, 0] == 0


# -- the saved format ------------------------------------------------------------------------


def same_answers(a, b):
    for got, want in zip(a.query(Q, k=7, beam_l=32), b.query(Q, k=7, beam_l=32)):
        np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(a.self_knn(4)[0], b.self_knn(4)[0])


@pytest.mark.parametrize("mmap", [False, True], ids=["copy", "mmap"])
def test_save_load_round_trip(index, tmp_path, mmap):
    path = tmp_path / "x.orlim"
    index.save(path)
    assert os.listdir(tmp_path) == ["x.orlim"]  # no temporary file left behind
    loaded = orlim.Index.load(path, mmap=mmap)
    assert (loaded.n, loaded.dim, loaded.metric, loaded.params) == (
        index.n, index.dim, index.metric, index.params)
    same_answers(loaded, index)
    if mmap:
        assert not loaded._arrays()[0].flags.writeable


def test_rows_chosen_for_queries_become_the_graph_and_stay_so_when_loaded(tmp_path):
    # Uniform 16-d points: the build's own rows need many evaluations per query here, so the
    # index chooses rows for queries and keeps them as its only graph.
    rng = np.random.default_rng(11)
    x = rng.random((6000, 16), dtype=np.float32)
    q = rng.random((300, 16), dtype=np.float32)
    index = orlim.Index(x, c_max=512, l_max=24, r=16, random_state=0)
    assert index._state.native._query_rows
    offsets = index._arrays()[1]
    assert np.diff(offsets).max() <= 16  # no row past r, for the edits that rely on it
    want, _ = exact(x, q, 10, "euclidean")
    assert recall(index.query(q, k=10, beam_l=64)[0], want) >= 0.97
    want_self, _ = exact(x, x[:300], 5, "euclidean", skip_self=True)
    assert recall(index.self_knn(5)[0][:300], want_self) >= 0.95
    size = index.nbytes
    path = tmp_path / "chosen.orlim"
    index.save(path)
    raw = path.read_bytes()
    header = json.loads(raw[64:64 + struct.unpack_from("<Q", raw, 16)[0]])
    assert header["rows"] == "queries"
    # In memory the rows are kept packed, in fewer bits than ids of n points take; a mapped index
    # reads the file's compressed rows in place instead.
    edges = len(index._arrays()[2])
    bits = (len(x) - 1).bit_length()
    in_place = 8 * (len(x) + 1) + 4 * edges
    sizes = {}
    for how, loaded in (("copy", orlim.Index.load(path)),
                        ("mmap", orlim.Index.load(path, mmap=True)),
                        ("pickle", pickle.loads(pickle.dumps(index)))):
        # The loaded index searches the same rows, and holds no second set of them.
        for got, expected in zip(loaded.query(q, k=10, beam_l=64),
                                 index.query(q, k=10, beam_l=64)):
            np.testing.assert_array_equal(got, expected)
        assert loaded._state.native._query_rows
        sizes[how] = loaded.nbytes
    assert sizes["copy"] == sizes["pickle"] == size
    packed = size - (sizes["mmap"] - in_place)
    assert 0 < packed < 4 * (len(x) + 1) + edges * bits / 8


def test_save_keeps_permissions_and_takes_long_names(index, tmp_path):
    old = os.umask(0o027)
    try:
        index.save(tmp_path / "new.orlim")  # a new file: the umask decides
        kept = tmp_path / "kept.orlim"
        kept.write_bytes(b"")
        kept.chmod(0o604)
        index.save(kept)  # over an existing file: its mode stays
    finally:
        os.umask(old)
    assert (tmp_path / "new.orlim").stat().st_mode & 0o777 == 0o640
    assert kept.stat().st_mode & 0o777 == 0o604
    # As long as a name may be: the temporary file beside it must not be longer.
    longest = tmp_path / ("n" * (os.pathconf(tmp_path, "PC_NAME_MAX") - 6) + ".orlim")
    index.save(longest)
    assert sorted(os.listdir(tmp_path)) == sorted(["new.orlim", "kept.orlim", longest.name])
    same_answers(orlim.Index.load(longest), index)


def test_save_refuses_what_is_not_a_regular_file(index, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    link = tmp_path / "link"
    link.symlink_to("/dev/null")
    for target, error in ((fifo, "Not a regular file"), (link, "Not a regular file"),
                          (tmp_path, "Is a directory")):
        with pytest.raises(OSError, match=error):
            index.save(target)
    assert fifo.is_fifo() and link.is_symlink()
    assert sorted(os.listdir(tmp_path)) == ["fifo", "link"]  # no temporary file left


def test_pickle_round_trip(index):
    same_answers(pickle.loads(pickle.dumps(index)), index)


def test_a_file_saved_by_one_process_loads_in_another(index, tmp_path):
    path = tmp_path / "other.orlim"
    code = (
        "import numpy as np, orlim, sys\n"
        f"x = np.random.default_rng(3).standard_normal((3000, 12)).astype(np.float32)\n"
        f"orlim.Index(x, metric={index.metric!r}, **{SMALL!r}).save(sys.argv[1])\n"
    )
    subprocess.run([sys.executable, "-c", code, str(path)], check=True, env=os.environ.copy())
    same_answers(orlim.Index.load(path, mmap=True), index)


def test_queries_run_while_another_thread_saves(index, tmp_path):
    want = index.query(Q, k=5)[0]
    failures = []

    def query():
        for _ in range(5):
            if not (index.query(Q, k=5)[0] == want).all():
                failures.append("changed")

    threads = [threading.Thread(target=query) for _ in range(3)]
    for t in threads:
        t.start()
    for i in range(3):
        index.save(tmp_path / f"{i}.orlim")
    for t in threads:
        t.join()
    assert not failures
    same_answers(orlim.Index.load(tmp_path / "2.orlim"), index)


def sections_of(data):
    length = struct.unpack_from("<Q", data, 16)[0]
    header = json.loads(data[64 : 64 + length])
    return header, [(s["offset"], s["offset"] + s["nbytes"]) for s in header["sections"]]


def rewrite_header(data, edit):
    """The file with its JSON header edited and every checksum made right again, so that only
    the structural checks stand between the edit and the index."""
    header, _ = sections_of(data)
    edit(header)
    for s in header["sections"]:
        chunk = data[s["offset"] : s["offset"] + s["nbytes"]]
        s["crc32"] = [zlib.crc32(chunk[i : i + s["block"]])
                      for i in range(0, len(chunk), s["block"])]
    text = json.dumps(header).encode()
    old = struct.unpack_from("<Q", data, 16)[0]
    assert len(text) <= sections_of(data)[1][0][0] - 64
    body = bytearray(data)
    body[64 : 64 + old] = bytes(old)
    body[64 : 64 + len(text)] = text
    head = struct.pack("<8sIIQI", b"ORLIMIDX", 1, 0x0A0B0C0D, len(text), zlib.crc32(text))
    body[:32] = head + struct.pack("<I", zlib.crc32(head))
    return bytes(body)


def rewrite_section(data, name, edit):
    header, _ = sections_of(data)
    s = next(s for s in header["sections"] if s["name"] == name)
    body = bytearray(data)
    dtype = np.dtype(s["dtype"])
    view = np.frombuffer(body, dtype=dtype, count=s["nbytes"] // dtype.itemsize,
                         offset=s["offset"])
    edit(view)
    return rewrite_header(bytes(body), lambda h: None)


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    ix = orlim.Index(X[:400], metric="cosine", c_max=64, r=8, random_state=1)
    path = tmp_path_factory.mktemp("saved") / "ok.orlim"
    ix.save(path)
    return path.read_bytes()


DAMAGE = {
    "wrong magic": (lambda d: b"X" + d[1:], "wrong magic"),
    "newer version": (lambda d: d[:8] + struct.pack("<I", 3) + d[12:], "version 3 is newer"),
    "other byte order": (lambda d: d[:12] + bytes(reversed(d[12:16])) + d[16:], "byte-order"),
    "empty file": (lambda d: b"", "empty"),
    "trailing bytes": (lambda d: d + b"\0" * 64, "size mismatch"),
    "padding byte": (lambda d: d[:40] + b"\1" + d[41:], "padding"),
    "offsets decrease": (
        lambda d: rewrite_section(d, "offsets", lambda o: o.__setitem__(5, o[4] - 1)),
        "decrease at row 5"),
    "edge id >= n": (lambda d: rewrite_section(d, "neighbors", lambda e: e.__setitem__(3, 400)),
                     "has id 400, not below n = 400"),
    "entry >= n": (lambda d: rewrite_header(d, lambda h: h.update(entry=400)), "entry point 400"),
    "n bigger than the values": (lambda d: rewrite_header(d, lambda h: h.update(n=401)),
                                 "section values holds"),
    "sections overlap": (lambda d: rewrite_header(
        d, lambda h: h["sections"][1].update(offset=h["sections"][0]["offset"])), "must increase"),
    "unknown dtype": (lambda d: rewrite_header(d, lambda h: h.update(dtype="int4")),
                      "header field 'dtype' is not one of"),
    "dtype not text": (lambda d: rewrite_header(d, lambda h: h.update(dtype=["sq8"])),
                       "header field 'dtype' is not one of"),
    "unknown parameter": (lambda d: rewrite_header(d, lambda h: h["params"].update(rr=3)),
                          "every build parameter"),
    "parameter out of range": (lambda d: rewrite_header(d, lambda h: h["params"].update(m=40)),
                               "m must be between"),
    "NaN value": (lambda d: rewrite_section(d, "values", lambda v: v.__setitem__(9, np.nan)),
                  "NaN or infinity"),
    # A cosine index compares dot products of unit rows: a longer row is no longer at distance 0
    # from itself (a Euclidean file relabelled cosine looks like this).
    "cosine row not of unit length": (
        lambda d: rewrite_section(d, "values",
                                  lambda v: v.__setitem__(slice(12, 24), v[12:24] * 1.25)),
        "unit length, row 1 has squared norm 1.56"),
    # Squared distances that overflow float32 rank every neighbour at infinity.
    "values too far apart": (
        lambda d: rewrite_header(rewrite_section(
            d, "values", lambda v: (v.__setitem__(0, 3e19), v.__setitem__(12, -3e19))),
            lambda h: h.update(metric="euclidean")),
        "too wide a range"),
}


@pytest.mark.parametrize("damage, message", DAMAGE.values(), ids=list(DAMAGE))
def test_damaged_files_raise_value_error_naming_the_fault(saved, tmp_path, damage, message):
    path = tmp_path / "bad.orlim"
    path.write_bytes(damage(saved))
    for mmap in (False, True):
        with pytest.raises(ValueError, match=message):
            orlim.Index.load(path, mmap=mmap)


def test_a_metric_name_that_is_not_text_is_refused_in_a_child_process(saved, tmp_path):
    # A lone surrogate is valid JSON but cannot be encoded: its conversion used to read a null
    # pointer, in the loader and in pickle.loads alike.
    path = tmp_path / "bad.orlim"
    path.write_bytes(rewrite_header(saved, lambda h: h.update(metric="\ud800")))
    code = textwrap.dedent("""
        import pickle, sys, orlim
        from orlim import _format
        data = open(sys.argv[1], "rb").read()
        class Crafted:  # pickles as an index whose bytes are the file's
            def __reduce__(self):
                return _format.loads, (data,)
        for load in (lambda: orlim.Index.load(sys.argv[1]),
                     lambda: orlim.Index.load(sys.argv[1], mmap=True),
                     lambda: pickle.loads(pickle.dumps(Crafted()))):
            try:
                load()
            except ValueError as error:
                print("ValueError", "surrogates not allowed" in str(error))
    """)
    out = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True,
                         text=True, timeout=120, env=os.environ.copy())
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["ValueError True"] * 3


def test_truncation_and_bit_flips_anywhere_raise_value_error(saved, tmp_path):
    _, spans = sections_of(saved)
    rng = np.random.default_rng(0)
    cuts = {0, 10, 63, 64, 65, len(saved) - 1}
    for start, stop in spans:
        cuts |= {start - 1, start, start + 1, stop - 1}
    cuts |= set(rng.integers(1, len(saved), 200).tolist())
    flips = set(rng.integers(0, len(saved), 2000).tolist())
    for start, stop in spans:  # every section, its first and last byte included
        flips |= {start, stop - 1, int(rng.integers(start, stop))}
    cases = [saved[:c] for c in sorted(cuts)]
    for at in sorted(flips):
        body = bytearray(saved)
        body[at] ^= 1 << int(rng.integers(0, 8))
        cases.append(bytes(body))
    path = tmp_path / "f.orlim"
    for i, data in enumerate(cases):
        path.write_bytes(data)
        with pytest.raises(ValueError):
            orlim.Index.load(path, mmap=bool(i % 2))
        with pytest.raises(ValueError):
            _format.loads(data)


# _orlim.pyi cannot be generated at import; this keeps it in line with the core's tables: the
# functions that take a table list its rows in table order with the table's defaults, and the
# other keywords between them.
STUB_TABLES = {
    "build": (("build_and_self_knn", "build_and_query", "__new__"), "BUILD_PARAMS",
              ("metric", "beam_l", "n_jobs")),
    "search": (("build_and_self_knn", "build_and_query", "query"), "SEARCH_PARAMS", ()),
    "hnsw": (("hnsw_self_knn",), "HNSW_PARAMS", ("metric", "quantize", "n_jobs")),
}


@pytest.mark.parametrize("functions, table_name, others", STUB_TABLES.values(),
                         ids=list(STUB_TABLES))
def test_the_stub_lists_the_parameter_tables(functions, table_name, others):
    from orlim import _index

    stub = Path(__file__).resolve().parents[2] / "bindings" / "_orlim.pyi"
    tree = ast.parse(stub.read_text())
    table = [(row[0], row[2]) for row in getattr(_index, table_name)]
    checked = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.FunctionDef) and node.name in functions:
            args = node.args.args
            defaults = dict(zip([a.arg for a in args[len(args) - len(node.args.defaults):]],
                                [ast.literal_eval(d) for d in node.args.defaults]))
            assert [(name, defaults[name]) for name, _ in table] == table, node.name
            if others:
                names = [a.arg for a in args if a.arg in defaults]
                assert [n for n in names if n not in others] == [n for n, _ in table], node.name
            checked.add(node.name)
    assert checked == set(functions)

