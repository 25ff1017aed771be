"""orlim.dask on a two-worker LocalCluster started here: the graph's and the sharded index's
recall against one machine's, independence from the chunking, a worker killed mid-map,
saving and loading across processes, the sparse and Zarr helpers."""
import concurrent.futures
import logging
import os
import sys

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

import orlim  # noqa: E402
import orlim.dask  # noqa: E402
from conftest import SANITIZED, clustered, recall, true_knn  # noqa: E402

# The cluster's worker processes are plain interpreters: the sanitized run covers the same
# native calls in-process (test_dask_local.py).
pytestmark = pytest.mark.skipif(SANITIZED, reason="worker processes run without the sanitizers")

# Every call that waits on the cluster gives up after this long instead of hanging the run.
TIMEOUT = 300


def local_cluster(**kwargs):
    return distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                    dashboard_address=":0", silence_logs=logging.ERROR,
                                    **kwargs)


@pytest.fixture(scope="module")
def client():
    with local_cluster() as cluster, distributed.Client(cluster, timeout=60) as c:
        yield c


def within(timeout, fn, *args, **kwargs):
    """`fn(*args, **kwargs)` from another thread, failing the test if it takes longer than
    `timeout` seconds."""
    pool = concurrent.futures.ThreadPoolExecutor(1)
    try:
        return pool.submit(fn, *args, **kwargs).result(timeout=timeout)
    except concurrent.futures.TimeoutError:
        pytest.fail(f"no result within {timeout} s")
    finally:
        pool.shutdown(wait=False)


def self_truth(x, rows, k):
    """The exact k nearest other rows of x[rows]."""
    x64 = x.astype(np.float64)
    d = (x64 * x64).sum(1)[None, :] - 2 * x64[rows] @ x64.T
    d[np.arange(len(rows)), rows] = np.inf
    return np.argpartition(d, k, axis=1)[:, :k]


@pytest.fixture(scope="module")
def data50k():
    x = clustered(51000, 32, 50, seed=3)
    base, queries = x[:50000], x[50000:]
    rows = np.random.default_rng(1).choice(50000, 1000, replace=False)
    return dict(base=base, queries=queries, rows=rows, self_truth=self_truth(base, rows, 10),
                query_truth=true_knn(base, queries, 10))


def test_graph_matches_one_machine(client, data50k):
    x, rows = data50k["base"], data50k["rows"]
    one = orlim.kneighbors_graph(x, 10, n_jobs=2).indices.reshape(len(x), 10)
    X = da.from_array(x, chunks=7000)  # uneven: the last chunk is shorter
    ids, dist = within(TIMEOUT, orlim.dask.kneighbors_graph, X, 10, shards=8)
    assert ids.chunks == (X.chunks[0], (10,)) and dist.chunks == ids.chunks
    assert ids.dtype == np.int64 and dist.dtype == np.float32
    ids, dist = ids.compute(), dist.compute()
    assert recall(ids[rows], data50k["self_truth"]) >= recall(one[rows],
                                                              data50k["self_truth"]) - 0.01
    # Every row: distinct other rows, nearest first, at their true distances.
    assert not (ids == np.arange(len(x))[:, None]).any()
    ordered = np.sort(ids, axis=1)
    assert (ordered[:, 1:] != ordered[:, :-1]).all()
    assert (np.diff(dist, axis=1) >= 0).all()
    exact = np.linalg.norm(x[rows, None, :].astype(np.float64) - x[ids[rows]], axis=2)
    np.testing.assert_allclose(dist[rows], exact, rtol=1e-4, atol=1e-4)


def test_sharded_index_matches_one_machine_and_reloads(client, data50k, tmp_path):
    base, queries, truth = data50k["base"], data50k["queries"], data50k["query_truth"]
    one, _ = orlim.Index(base, n_jobs=2).query(queries, 10)
    index = within(TIMEOUT, orlim.dask.ShardedIndex, da.from_array(base, chunks=7000),
                   shards=8)
    ids, dist = within(TIMEOUT, index.query, queries, 10)
    assert recall(ids, truth) >= recall(one, truth) - 0.01
    assert (np.diff(dist, axis=1) >= 0).all()

    # Saved by the workers, loaded back onto the cluster and into this process alone.
    within(TIMEOUT, index.save, tmp_path / "index")
    again = within(TIMEOUT, orlim.dask.ShardedIndex.load, tmp_path / "index", mmap=True)
    assert again.n_shards == index.n_shards and again.shard_sizes == index.shard_sizes
    got = within(TIMEOUT, again.query, queries, 10)
    assert np.array_equal(got[0], ids) and np.array_equal(got[1], dist)


@pytest.mark.parametrize("metric", ["euclidean", "cosine"])
def test_graph_does_not_depend_on_chunking(client, metric):
    x = clustered(6000, 16, 12, seed=5)
    runs = []
    for chunks in [6000, 1000, (2500, 1, 3499)]:
        ids, dist = within(TIMEOUT, orlim.dask.kneighbors_graph,
                           da.from_array(x, chunks=(chunks, 16)), 5, metric=metric, shards=4,
                           fanout=2)
        runs.append((ids.compute(), dist.compute()))
    for ids, dist in runs[1:]:
        np.testing.assert_array_equal(ids, runs[0][0])
        np.testing.assert_array_equal(dist, runs[0][1])
    truth = self_truth(x / np.linalg.norm(x, axis=1, keepdims=True) if metric == "cosine"
                       else x, np.arange(0, 6000, 10), 5)
    assert recall(runs[0][0][::10], truth) > 0.97


class KillOnFirstShard(distributed.WorkerPlugin):
    """Ends its worker's process the first time any worker starts a shard's k-NN (a file
    marks that it happened); the nanny starts a new worker and the scheduler reruns the lost
    tasks."""

    def __init__(self, marker):
        self.marker = str(marker)

    def transition(self, key, start, finish, **kwargs):
        name = key if isinstance(key, str) else str(key[0] if isinstance(key, tuple) else key)
        if finish == "executing" and name.startswith("orlim-shard-knn-"):
            try:
                fd = os.open(self.marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
            except FileExistsError:
                return
            os.close(fd)
            os._exit(1)


def test_killed_worker_is_retried_with_the_same_result(client, tmp_path):
    import cloudpickle

    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    x = clustered(8000, 16, 12, seed=9)
    X = da.from_array(x, chunks=2000)
    expected = [a.compute() for a in
                within(TIMEOUT, orlim.dask.kneighbors_graph, X, 5, shards=4, client=client)]
    # A cluster of its own, which the killing plugin does not outlive.
    with local_cluster() as cluster, distributed.Client(cluster, timeout=60,
                                                        set_as_default=False) as c:
        marker = tmp_path / "killed"
        within(60, c.register_plugin, KillOnFirstShard(marker))
        got = within(TIMEOUT, orlim.dask.kneighbors_graph, X, 5, shards=4, client=c)
        got = [c.compute(a).result(timeout=TIMEOUT) for a in got]
        assert marker.exists()
    np.testing.assert_array_equal(got[0], expected[0])
    np.testing.assert_array_equal(got[1], expected[1])


def test_sparse_and_zarr_outputs(client, tmp_path):
    x = clustered(3000, 8, 6, seed=2)
    ids, dist = within(TIMEOUT, orlim.dask.kneighbors_graph, da.from_array(x, chunks=1000), 4,
                       shards=3)
    ids_np, dist_np = ids.compute(), dist.compute()
    graph = orlim.dask.to_sparse(ids, dist)
    assert graph.shape == (3000, 3000) and graph.nnz == 3000 * 4
    np.testing.assert_array_equal(graph.indices.reshape(3000, 4), ids_np)
    np.testing.assert_array_equal(graph.data.reshape(3000, 4), dist_np)
    assert (orlim.dask.to_sparse(ids, dist, mode="connectivity").data == 1).all()

    zarr = pytest.importorskip("zarr")
    within(TIMEOUT, orlim.dask.to_zarr, ids, dist, str(tmp_path / "g.zarr"))
    group = zarr.open_group(str(tmp_path / "g.zarr"), mode="r")
    np.testing.assert_array_equal(group["ids"][:], ids_np)
    np.testing.assert_array_equal(group["distances"][:], dist_np)
