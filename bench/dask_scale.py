"""The distributed k-NN graph (orlim.dask) beside the single-machine one, on one machine.

    python -m bench.dask_scale --n 200000 --shards 2,4,8,16 --fanouts 1,2,3

Starts a LocalCluster (--workers processes of one thread each), puts the data on it in
row chunks spread over the workers, and for each shard count (at --fanout) and each fanout
(at --fanout-shards shards) runs orlim.dask.kneighbors_graph, reporting the time of each stage
(route, map, reduce), the bytes the workers sent each other in each stage (each worker's
transfer_outgoing_bytes_total, Dask's own counter) and recall@k on a sample of rows. Before
every distributed run, orlim.kneighbors_graph runs on the whole data in this process with as
many threads as the cluster has, so that each row's ratio compares runs made under the same
load. One machine shares its memory bus and cores between the workers, and a transfer between
two of its processes costs a copy, not a network hop: the times say how the work divides, not
what a cluster of machines would take.
"""

from __future__ import annotations

import argparse
import json
import logging
import sys
import time
from pathlib import Path

import numpy as np

from bench import datasets, groundtruth
from bench.scale import exact_sample


def sent_bytes(client) -> int:
    return sum(client.run(lambda dask_worker: dask_worker.transfer_outgoing_bytes_total).values())


def on_cluster(client, x: np.ndarray, chunk: int):
    """x as a Dask array whose chunks are held by the workers, spread round-robin."""
    import dask.array as da

    blocks = [x[lo:lo + chunk] for lo in range(0, len(x), chunk)]
    futures = client.scatter(blocks)
    return da.concatenate([da.from_delayed(f, b.shape, b.dtype) for f, b in zip(futures, blocks)])


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="python -m bench.dask_scale",
                                description=__doc__.split("\n")[0])
    p.add_argument("--dataset", default="clustered", choices=datasets.NAMES)
    p.add_argument("--n", type=int, default=200_000)
    p.add_argument("--k", type=int, default=10)
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--sample", type=int, default=2000, help="rows whose recall is measured")
    p.add_argument("--workers", type=int, default=2)
    p.add_argument("--chunk", type=int, default=25_000, help="rows per chunk of X")
    p.add_argument("--shards", default="2,4,8,16")
    p.add_argument("--fanout", type=int, default=2, help="fanout of the shard sweep")
    p.add_argument("--fanouts", default="1,2,3")
    p.add_argument("--fanout-shards", type=int, default=8, help="shards of the fanout sweep")
    p.add_argument("--out", type=Path, help="write the rows as JSON here too")
    args = p.parse_args(argv)

    import distributed

    import orlim
    from orlim.dask._graph import build_graph, check_graph_args

    info = datasets.info(args.dataset)
    metric = info.metric
    x = datasets.generate(args.dataset, args.n, args.seed)
    rows = np.sort(np.random.default_rng(args.seed + 1).choice(len(x), args.sample, replace=False))
    gt_ids, gt_dist = exact_sample(x, rows, args.k, metric)

    def recall(found):
        return groundtruth.recall_at_k(x, x[rows], found, gt_ids, gt_dist, metric)

    runs = [(s, args.fanout) for s in map(int, args.shards.split(","))]
    runs += [(args.fanout_shards, f) for f in map(int, args.fanouts.split(","))
             if (args.fanout_shards, f) not in runs]
    out = []
    with distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                  dashboard_address=":0", silence_logs=logging.ERROR) as cluster, \
            distributed.Client(cluster) as client:
        X = on_cluster(client, x, args.chunk)
        for shards, fanout in runs:
            t = time.perf_counter()
            one = orlim.kneighbors_graph(x, args.k, metric=metric, n_jobs=args.workers)
            single_s = time.perf_counter() - t
            single_recall = recall(one.indices.reshape(len(x), args.k)[rows])

            Xc, k, cosine, fanout, shards, cap, seed = check_graph_args(
                X, args.k, metric, shards, fanout, None, args.seed, None, {})
            moved = {}
            last = [sent_bytes(client)]

            def stage(name):
                now = sent_bytes(client)
                moved[name] = now - last[0]
                last[0] = now

            t = time.perf_counter()
            ids, dist, stats = build_graph(Xc, k, metric, cosine, shards, fanout, cap, seed,
                                           None, {"seed": seed}, client, on_stage=stage)
            total_s = time.perf_counter() - t
            found = ids[rows].compute()
            del ids, dist
            row = dict(shards=shards, fanout=fanout, n_shards=len(stats["shard_sizes"]),
                       largest_shard=max(stats["shard_sizes"]),
                       routed_rows=int(sum(stats["shard_sizes"])),
                       seconds=total_s, route_s=stats["route"], map_s=stats["map"],
                       reduce_s=stats["reduce"], recall=recall(found),
                       single_seconds=single_s, single_recall=single_recall,
                       bytes_route=moved["route"], bytes_map=moved["map"],
                       bytes_reduce=moved["reduce"],
                       bytes_per_point=sum(moved.values()) / len(x))
            out.append(row)
            print(json.dumps(row), flush=True)

    print(f"\n{args.dataset}, n = {len(x):,}, d = {x.shape[1]}, k = {args.k}, "
          f"{args.workers} workers x 1 thread; single machine: orlim.kneighbors_graph, "
          f"{args.workers} threads, run just before each row\n")
    print("| shards (final) | fanout | largest shard | route s | map s | reduce s | total s "
          "| single s | time ratio | recall | single recall | bytes moved / point |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for r in out:
        print(f"| {r['shards']} ({r['n_shards']}) | {r['fanout']} | {r['largest_shard']:,} "
              f"| {r['route_s']:.1f} | {r['map_s']:.1f} | {r['reduce_s']:.1f} "
              f"| {r['seconds']:.1f} | {r['single_seconds']:.1f} "
              f"| {r['seconds'] / r['single_seconds']:.2f} | {r['recall']:.4f} "
              f"| {r['single_recall']:.4f} | {r['bytes_per_point']:.0f} |")
    if args.out:
        args.out.write_text(json.dumps(dict(dataset=args.dataset, n=len(x), d=x.shape[1],
                                             k=args.k, workers=args.workers, rows=out),
                                        indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
