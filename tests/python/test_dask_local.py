"""orlim.dask without a cluster (Dask's local scheduler): exact answers where every shard is
exact, the bound on shard sizes, argument checks, and what a saved sharded index refuses."""
import json
import shutil

import numpy as np
import pytest

da = pytest.importorskip("dask.array")

import orlim.dask  # noqa: E402
from conftest import clustered  # noqa: E402
from orlim.dask._graph import build_graph  # noqa: E402


@pytest.fixture(autouse=True)
def no_default_client():
    """These tests run on Dask's local scheduler: skip them while a distributed client is
    the default (it would take the work)."""
    try:
        from distributed import default_client

        default_client()
    except (ImportError, ValueError):
        return
    pytest.skip("a distributed client is active")


def exact(x, k, metric):
    """Every row's k nearest other rows by (distance, id), and the distances, in float64."""
    x = x.astype(np.float64)
    if metric == "cosine":
        x = x / np.linalg.norm(x, axis=1, keepdims=True)
    d = ((x[:, None, :] - x[None, :, :]) ** 2).sum(2)
    np.fill_diagonal(d, np.inf)
    order = np.lexsort((np.broadcast_to(np.arange(len(x)), d.shape), d), axis=1)[:, :k]
    dist = np.take_along_axis(d, order, 1)
    return order, (np.sqrt(dist) if metric == "euclidean" else dist / 2)


@pytest.mark.parametrize("metric", ["euclidean", "cosine"])
def test_exact_when_every_shard_holds_every_row(metric):
    # fanout == shards: each of the 3 shards is all 1,500 rows, whose k-NN is exact; the merge
    # must drop the two extra copies of every candidate and keep the order.
    x = clustered(1500, 8, 5, seed=4)
    ids, dist = orlim.dask.kneighbors_graph(da.from_array(x, chunks=400), 6, metric=metric,
                                            shards=3, fanout=3)
    want_ids, want_dist = exact(x, 6, metric)
    np.testing.assert_allclose(dist.compute(), want_dist, rtol=1e-5, atol=1e-6)
    got = ids.compute()
    # Ids agree except where float32 rounding reorders near-ties.
    assert (got == want_ids).mean() > 0.999


def test_oversized_shards_are_split():
    # 80 % of the rows are one point: no leader can divide them, so the shard holding them is
    # cut into pieces; its rows still find their duplicates at distance 0.
    rng = np.random.default_rng(3)
    x = rng.standard_normal((3000, 4)).astype(np.float32)
    x[:2400] = x[0]
    X = da.from_array(x, chunks=700)
    ids, dist, stats = build_graph(X, 5, "euclidean", False, 4, 2, 900, 0, None, {}, None)
    assert max(stats["shard_sizes"]) <= 900
    assert min(stats["shard_sizes"]) >= 6
    assert (dist.compute()[:2400] == 0).all()
    i = ids.compute()
    assert not (i == np.arange(3000)[:, None]).any()


def test_sharded_index_exact_when_probing_every_shard():
    x = clustered(2400, 8, 6, seed=8)
    q = clustered(50, 8, 6, seed=9)
    index = orlim.dask.ShardedIndex(da.from_array(x, chunks=500), shards=6)
    assert sum(index.shard_sizes) == 2400 and index.n_shards >= 6
    d = ((q[:, None, :].astype(np.float64) - x[None]) ** 2).sum(2)
    want = np.argsort(d, axis=1, kind="stable")
    # Every shard is small enough to be searched exactly.
    ids, dist = index.query(q, 8, n_probe=index.n_shards)
    np.testing.assert_array_equal(ids, want[:, :8])
    # k beyond the largest shard: more shards are visited than n_probe says.
    big = max(index.shard_sizes) + 5
    ids, dist = index.query(q, big, n_probe=1)
    assert all(len(set(row)) == big for row in ids)
    assert (np.diff(dist, axis=1) >= 0).all()


BAD_GRAPH_ARGS = [
    (dict(X=np.zeros((10, 3, 2))), ValueError, "2-D"),
    (dict(X=np.array([["a", "b"]] * 10)), TypeError, "real numbers"),
    (dict(n_neighbors=0), ValueError, "n_neighbors"),
    (dict(n_neighbors=2.0), TypeError, "n_neighbors"),
    (dict(n_neighbors=100), ValueError, "n_samples"),
    (dict(fanout=0), ValueError, "fanout"),
    (dict(fanout=5, shards=4), ValueError, "fanout"),
    (dict(shards=0), ValueError, "shards"),
    (dict(max_shard_size=5), ValueError, "max_shard_size"),
    (dict(metric="manhattan"), ValueError, "metric"),
    (dict(list_size=-1), ValueError, "list_size"),
    (dict(bogus=1), TypeError, "bogus"),
    (dict(include_self=True), TypeError, "include_self"),
]


@pytest.mark.parametrize("args,error,match", BAD_GRAPH_ARGS)
def test_graph_arguments_are_checked_before_any_work(args, error, match):
    args = {"X": np.random.default_rng(0).standard_normal((100, 4)), "n_neighbors": 3, **args}
    with pytest.raises(error, match=match):
        orlim.dask.kneighbors_graph(args.pop("X"), args.pop("n_neighbors"), **args)


def test_nan_is_refused_where_rows_are_read():
    x = np.zeros((200, 4))
    x[150, 2] = np.nan
    with pytest.raises(ValueError, match="NaN"):
        orlim.dask.kneighbors_graph(da.from_array(x, chunks=50), 3, shards=2)


def corrupt_manifest(m):
    m["shards"][0]["index"] = "../elsewhere.orlim"


def wrong_version(m):
    m["version"] = 99


def sizes_off(m):
    m["n"] += 1


def missing_field(m):
    del m["metric"]


def ids_checksum(m):
    m["shards"][0]["ids_crc32"] ^= 1


@pytest.mark.parametrize("damage,match", [
    (corrupt_manifest, "a file in the directory"),
    (wrong_version, "version 99"),
    (sizes_off, "add up"),
    (missing_field, "no 'metric'"),
    (ids_checksum, "checksum"),
])
def test_saved_index_refuses_damage(tmp_path, damage, match):
    x = clustered(1200, 6, 4, seed=1)
    index = orlim.dask.ShardedIndex(da.from_array(x, chunks=300), shards=3)
    index.save(tmp_path / "good")
    loaded = orlim.dask.ShardedIndex.load(tmp_path / "good")
    for got, want in zip(loaded.query(x[:20], 5), index.query(x[:20], 5)):
        np.testing.assert_array_equal(got, want)
    shutil.copytree(tmp_path / "good", tmp_path / "bad")
    path = tmp_path / "bad" / "manifest.json"
    m = json.loads(path.read_text())
    damage(m)
    path.write_text(json.dumps(m))
    with pytest.raises(ValueError, match=match):
        orlim.dask.ShardedIndex.load(tmp_path / "bad")


def test_interrupted_save_does_not_load(tmp_path):
    x = clustered(600, 4, 3, seed=2)
    orlim.dask.ShardedIndex(da.from_array(x, chunks=300), shards=2).save(tmp_path)
    (tmp_path / "manifest.json").unlink()  # as a save stopped before its last step leaves it
    with pytest.raises(FileNotFoundError):
        orlim.dask.ShardedIndex.load(tmp_path)
