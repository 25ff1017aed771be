"""orlim.kneighbors_graph beside pynndescent on the same job, in one process.

    python -m bench.graph_same_process --datasets clustered,manifold --n 100000 --repeats 3

For each data set (bench.datasets, seed 0; exact neighbours cached in --work): pynndescent with
n_neighbors = k + 1 runs once untimed to compile its kernels, then, alternating within each
repeat, orlim.kneighbors_graph with its defaults, pynndescent, and, where pynndescent's recall
is below --match-below, orlim with target_recall set to pynndescent's recall (the same job at
equal recall). Each row gives the minimum wall and process-CPU seconds over the repeats, the
recall@k of the last run, orlim's own recall estimate, and the ratios of the minima against
pynndescent (CPU ratios are the ones other jobs sharing the cores disturb least).
"""

from __future__ import annotations

import argparse
import os
import resource
import sys
import time
import warnings
from pathlib import Path

import numpy as np

from bench import datasets, groundtruth


def cpu_seconds() -> float:
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def prepare(name: str, n: int, k: int, work: Path):
    x_path = work / f"{name}-{n}.npy"
    gt_path = work / f"{name}-{n}-k{k}.gt.npz"
    metric = datasets.info(name).metric
    if not gt_path.exists():
        x = datasets.generate(name, n, seed=0)
        np.save(x_path, x)
        ids, dist = groundtruth.exact_knn(x, None, k, metric)
        np.savez(gt_path, ids=ids, dist=dist)
    x = np.load(x_path)
    with np.load(gt_path) as f:
        gt_ids, gt_dist = groundtruth.truth_from_exact(f["ids"], f["dist"], True)
    return x, metric, gt_ids, gt_dist


def main(argv=None) -> int:
    p = argparse.ArgumentParser(prog="python -m bench.graph_same_process")
    p.add_argument("--datasets", default="clustered,manifold,uniform,cosine,patches,embedding")
    p.add_argument("--n", type=int, default=100_000)
    p.add_argument("--k", type=int, default=10)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--match-below", type=float, default=0.9,
                   help="also run orlim at pynndescent's recall where that is below this")
    p.add_argument("--work", type=Path, default=Path("/tmp/refine_work"))
    args = p.parse_args(argv)
    args.work.mkdir(parents=True, exist_ok=True)
    for var in ("OMP_NUM_THREADS", "NUMBA_NUM_THREADS"):
        os.environ.setdefault(var, str(args.threads))
    import orlim
    import pynndescent

    k = args.k
    print(f"| data set | method | recall@{k} | estimate | wall s (min) | CPU s (min) | "
          "wall ratio | CPU ratio |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for name in args.datasets.split(","):
        x, metric, gt_ids, gt_dist = prepare(name, args.n, k, args.work)

        def score(ids):
            return groundtruth.recall_at_k(x, None, ids, gt_ids, gt_dist, metric)

        def pynnd():
            index = pynndescent.NNDescent(x, metric=metric, n_neighbors=k + 1,
                                          n_jobs=args.threads, random_state=0)
            return index.neighbor_graph[0][:, 1:]

        def ours(**params):
            def run():
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", orlim.RecallWarning)
                    g, est = orlim.kneighbors_graph(x, k, metric=metric, n_jobs=args.threads,
                                                    return_recall=True, **params)
                run.estimate = est
                return g.indices.reshape(-1, k)
            run.estimate = None
            return run

        pynnd()  # compiles the kernels, untimed
        methods = {"orlim (defaults)": ours(), "pynndescent": pynnd}
        times = {m: [] for m in methods}
        recalls = {}
        for rep in range(args.repeats):
            for label, run in list(methods.items()):
                w0, c0 = time.perf_counter(), cpu_seconds()
                ids = run()
                times[label].append((time.perf_counter() - w0, cpu_seconds() - c0))
                recalls[label] = score(ids)
            if rep == 0 and recalls["pynndescent"] < args.match_below:
                target = round(recalls["pynndescent"], 3)
                label = f"orlim (target_recall={target})"
                methods[label] = ours(target_recall=target)
                times[label] = []
        base_w = min(t[0] for t in times["pynndescent"])
        base_c = min(t[1] for t in times["pynndescent"])
        for label, run in methods.items():
            w = min(t[0] for t in times[label])
            c = min(t[1] for t in times[label])
            est = getattr(run, "estimate", None)
            est_s = f"{est:.4f}" if est is not None else ""
            print(f"| {name} | {label} | {recalls[label]:.4f} | {est_s} | {w:.2f} | {c:.2f} | "
                  f"{w / base_w:.2f} | {c / base_c:.2f} |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
