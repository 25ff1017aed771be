"""Query throughput at equal recall, every method in one process, runs alternated.

`python -m bench --task query` runs this after its per-method workers: a fresh
process builds hnswlib, `orlim.Index` (its defaults) and `_orlim.OrlimIndex`
over the same points, then answers the same queries with each method at each
value of its knob, one method after the other, `rounds` times over, and keeps
each setting's fastest run. Alternating in one process exposes every method to
the same load on a shared machine, so the ratios hold where absolute times do
not.

For each method and recall target the table gives the QPS at the target,
interpolated linearly in recall between the two adjacent settings of the sweep
that bracket it (the last below the target and the first at or above it), or
the measured QPS where a setting reaches the target with none below it, or
where a larger setting that reaches it measured faster; the same rule applies
to every method, and CPU time per query is interpolated the same way. The
ratio is to hnswlib's at the same target. The knob values are the same for
every method, in steps of an eighth to a quarter between 128 and 512 (where
the uniform set's 0.99 lies), so the two bracketing settings are close. A
second table gives the QPS of the fastest measured setting that reaches each
target, without interpolation.

Standalone: python -m bench.alternate --dataset clustered --n 100000 --queries 10000
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import time

import numpy as np

TARGETS = (0.95, 0.99)
# Knob values per method; hnswlib's ef is raised to k where lower.
_KNOB = [10, 12, 16, 20, 24, 32, 40, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 288,
         320, 384, 448, 512]
SWEEPS = {"hnswlib": _KNOB, "orlim-Index": _KNOB, "orlim-index": _KNOB,
          "orlim-Index/graph-rows": _KNOB, "orlim-Index/pruned-rows": _KNOB}


def sweep(method: str) -> list[int]:
    return SWEEPS[method.split("+")[0]]


def options(method: str) -> dict:
    """Build arguments a method name carries after its base name: "orlim-Index+r=32+dtype=float32"
    is orlim.Index built with r=32 and dtype="float32", for comparisons in one process."""
    out = {}
    for item in method.split("+")[1:]:
        name, _, text = item.partition("=")
        for kind in (int, float, str):
            try:
                out[name] = kind(text)
                break
            except ValueError:
                continue
    return out


def recall(ids: np.ndarray, gt_ids: np.ndarray, gt_dist: np.ndarray, base, queries,
           metric: str) -> float:
    from bench import groundtruth
    return groundtruth.recall_at_k(base, queries, ids, gt_ids, gt_dist, metric)


def build(method: str, x: np.ndarray, metric: str, threads: int, seed: int):
    """Build one index; returns (query function of (queries, k, knob), build seconds, first-query
    seconds, bytes)."""
    # orlim-Index/graph-rows and /pruned-rows fix the query plan's rows, which the index otherwise
    # chooses by measuring both as it is built, for a comparison in one process.
    rows = method.split("+")[0].partition("/")[2].removesuffix("-rows")
    if rows:
        os.environ["ORLIM_PLAN_ROWS"] = rows  # read when the plan is made
    t = time.perf_counter()
    if method == "hnswlib":
        import hnswlib
        index = hnswlib.Index(space="l2" if metric == "euclidean" else "cosine", dim=x.shape[1])
        index.init_index(max_elements=x.shape[0], ef_construction=200, M=16, random_seed=seed)
        index.set_num_threads(threads)
        index.add_items(x, np.arange(x.shape[0]), num_threads=threads)

        def query(q, k, ef):
            index.set_ef(max(ef, k))
            return index.knn_query(q, k=k, num_threads=threads)[0]
        size = lambda: index.index_file_size()  # noqa: E731  (its level-0 block and upper links)
    elif method.startswith("orlim-Index"):
        import orlim
        index = orlim.Index(x, metric=metric, n_jobs=threads, random_state=seed,
                            **options(method))

        def query(q, k, beam):
            return index.query(q, k=k, beam_l=beam)[0]
        size = lambda: index.nbytes  # noqa: E731  (values, graph and, once made, the query plan)
    else:
        import _orlim
        index = _orlim.OrlimIndex(x, metric=metric, n_jobs=threads, seed=seed)

        def query(q, k, beam):
            ids, _dist, stride = index.query(q, k, beam_l=beam)
            return np.asarray(ids).reshape(-1, stride)
        size = lambda: None  # noqa: E731
    seconds = time.perf_counter() - t
    # The first call's set-up, timed apart from the build and kept out of the query timings
    # (orlim.Index makes its query plan as it is built, and a loaded one on its first query).
    t = time.perf_counter()
    query(x[:1], 1, 16)
    first = time.perf_counter() - t
    os.environ.pop("ORLIM_PLAN_ROWS", None)
    return query, seconds, first, size()


def run(x, queries, gt_ids, gt_dist, metric: str, k: int, threads: int, seed: int,
        methods: list[str], rounds: int, say=lambda m: None) -> dict:
    built, builds = {}, {}
    for m in methods:
        query, seconds, first, size = build(m, x, metric, threads, seed)
        built[m] = query
        builds[m] = {"build_s": seconds, "first_query_s": first, "index_bytes": size}
        say(f"{m}: built in {seconds:.2f} s, first query {first:.2f} s")
    best: dict[tuple[str, int], list] = {}
    done: set[str] = set()
    for r in range(rounds):
        for m in methods:
            for v in sweep(m):
                key = (m, v)
                # Past the setting that first reached the highest target, larger ones are slower.
                if m in done and key not in best:
                    continue
                t, c = time.perf_counter(), time.process_time()
                ids = built[m](queries, k, v)
                dt, dc = time.perf_counter() - t, time.process_time() - c
                if key not in best:
                    rec = recall(np.asarray(ids), gt_ids, gt_dist, x, queries, metric)
                    best[key] = [dt, rec, dc]
                    if rec >= max(TARGETS):
                        done.add(m)
                        break
                else:
                    best[key][0] = min(best[key][0], dt)
                    best[key][2] = min(best[key][2], dc)
                    if best[key][1] >= max(TARGETS):
                        break
        say(f"round {r + 1}/{rounds} done")
    nq = queries.shape[0]
    points = [{"method": m, "value": v, "qps": nq / dt, "recall": rec, "cpu_us": 1e6 * dc / nq}
              for (m, v), (dt, rec, dc) in sorted(best.items())]
    summary = {}
    for m in methods:
        mine = [p for p in points if p["method"] == m]  # sorted by knob value
        for target in TARGETS:
            ok = [p for p in mine if p["recall"] >= target]
            summary[f"{m}@{target}:reached"] = max(p["qps"] for p in ok) if ok else None
            qps, cpu, knobs = at_target(mine, target)
            summary[f"{m}@{target}"] = qps
            summary[f"{m}@{target}:cpu"] = cpu
            summary[f"{m}@{target}:knobs"] = knobs
    return {"points": points, "summary": summary, "builds": builds}


def at_target(points: list[dict], target: float):
    """(QPS, CPU µs per query, knob values used) at a recall target from one method's sweep points,
    sorted by knob value: interpolated linearly in recall between the last setting below the target
    and the first at or above it (the first setting's own figures when it already reaches the
    target), unless a measured setting that reaches the target does better (a run the load
    favoured); (None, None, None) when no setting reaches it. Nothing is extrapolated."""
    ok = [i for i, p in enumerate(points) if p["recall"] >= target]
    if not ok:
        return None, None, None
    i = ok[0]
    hi = points[i]
    qps, cpu, knobs = hi["qps"], hi["cpu_us"], (hi["value"],)
    if i > 0:
        lo = points[i - 1]
        w = (target - lo["recall"]) / (hi["recall"] - lo["recall"])
        qps = lo["qps"] + w * (hi["qps"] - lo["qps"])
        cpu = lo["cpu_us"] + w * (hi["cpu_us"] - lo["cpu_us"])
        knobs = (lo["value"], hi["value"])
    fastest = max((points[j] for j in ok), key=lambda p: p["qps"])
    if fastest["qps"] > qps:
        qps, knobs = fastest["qps"], (fastest["value"],)
    cpu = min([cpu] + [points[j]["cpu_us"] for j in ok])
    return qps, cpu, knobs


def table(result: dict, methods: list[str]) -> str:
    s = result["summary"]
    lines = ["| Method | Build (s) | First query (s) | Index (MiB) | QPS @ 0.95 | ratio to hnswlib | "
             "QPS @ 0.99 | ratio to hnswlib |",
             "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for m in methods:
        b = result["builds"][m]
        cells = [m, f"{b['build_s']:.2f}", f"{b.get('first_query_s', 0.0):.2f}",
                 f"{b['index_bytes'] / 2**20:.1f}" if b["index_bytes"] else "–"]
        for target in TARGETS:
            v, h = s.get(f"{m}@{target}"), s.get(f"hnswlib@{target}")
            knobs = "–".join(str(x) for x in s.get(f"{m}@{target}:knobs") or ())
            cells.append(f"{v:,.0f} ({knobs})" if v else "not reached")
            cells.append(f"{v / h:.2f}" if v and h else "–")
        lines.append("| " + " | ".join(cells) + " |")
    lines.append("")
    lines.append("Without interpolation: QPS of the fastest measured setting that reaches each "
                 "target:")
    lines.append("")
    lines.append("| Method | QPS @ 0.95 | ratio to hnswlib | QPS @ 0.99 | ratio to hnswlib |")
    lines.append("|---|---:|---:|---:|---:|")
    for m in methods:
        cells = [m]
        for target in TARGETS:
            v, h = s.get(f"{m}@{target}:reached"), s.get(f"hnswlib@{target}:reached")
            cells.append(f"{v:,.0f}" if v else "not reached")
            cells.append(f"{v / h:.2f}" if v and h else "–")
        lines.append("| " + " | ".join(cells) + " |")
    lines.append("")
    lines.append("CPU time per query (both threads, the process's own: steadier than wall time on a "
                 "loaded machine), interpolated the same way, and hnswlib's over ours:")
    lines.append("")
    lines.append("| Method | CPU µs @ 0.95 | hnswlib / ours | CPU µs @ 0.99 | hnswlib / ours |")
    lines.append("|---|---:|---:|---:|---:|")
    for m in methods:
        cells = [m]
        for target in TARGETS:
            v, h = s.get(f"{m}@{target}:cpu"), s.get(f"hnswlib@{target}:cpu")
            cells.append(f"{v:.1f}" if v else "not reached")
            cells.append(f"{h / v:.2f}" if v and h else "–")
        lines.append("| " + " | ".join(cells) + " |")
    lines.append("")
    lines.append("| Method | Setting | QPS | CPU µs/query | Recall@k |")
    lines.append("|---|---:|---:|---:|---:|")
    for p in result["points"]:
        lines.append(f"| {p['method']} | {p['value']} | {p['qps']:,.0f} | {p['cpu_us']:.1f} | "
                     f"{p['recall']:.4f} |")
    return "\n".join(lines)


def _resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def resident_child(method: str, dataset: str, n: int, threads: int, seed: int) -> dict:
    """In this (fresh) process: the memory one index holds as the process sees it. The resident
    set is read with the data loaded, then again after the build, a first query (which makes
    orlim.Index's plan) and the release of the source array; the growth, plus the array's own
    bytes, is what the index keeps."""
    import gc

    from bench import datasets
    x, q = datasets.split(dataset, n, 100, seed)
    metric = datasets.info(dataset).metric
    gc.collect()
    before = _resident_bytes()
    query, _seconds, _first, size = build(method, x, metric, threads, seed)
    query(q, 10, 64)
    source = x.nbytes
    del x
    gc.collect()
    return {"method": method, "rss_bytes": _resident_bytes() - before + source,
            "index_bytes": size}


def resident(methods: list[str], args) -> list[dict]:
    """resident_child for each method, each in a fresh interpreter."""
    import subprocess
    out = []
    for m in methods:
        cmd = [sys.executable, "-m", "bench.alternate", "--resident-child", m, "--dataset",
               args.dataset, "--n", str(args.n), "--threads", str(args.threads), "--seed",
               str(args.seed)]
        done = subprocess.run(cmd, capture_output=True, text=True, check=True)
        out.append(json.loads(done.stdout.strip().splitlines()[-1]))
    return out


def main(argv: list[str] | None = None) -> int:
    from bench import datasets, groundtruth
    p = argparse.ArgumentParser(prog="python -m bench.alternate", description=__doc__.split("\n")[0])
    p.add_argument("--dataset", default="clustered")
    p.add_argument("--n", type=int, default=100_000)
    p.add_argument("--queries", type=int, default=10_000)
    p.add_argument("--k", type=int, default=10)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--methods", default="hnswlib,orlim-Index,orlim-index")
    p.add_argument("--json", default=None, help="also write the result here")
    p.add_argument("--memory", action="store_true",
                   help="only the memory each index keeps: nbytes, and the resident-set growth "
                        "of a fresh process that builds it, queries it and frees the source array")
    p.add_argument("--resident-child", default=None, help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.resident_child:
        print(json.dumps(resident_child(args.resident_child, args.dataset, args.n, args.threads,
                                        args.seed)))
        return 0
    if args.memory:
        n = args.n
        print(f"{args.dataset}, n = {n}: memory per indexed point, bytes\n")
        print("| Method | nbytes | resident-set growth |")
        print("|---|---:|---:|")
        for row in resident([m for m in args.methods.split(",") if m], args):
            size = row["index_bytes"]
            print(f"| {row['method']} | {size / n:.0f} | {row['rss_bytes'] / n:.0f} |"
                  if size else f"| {row['method']} | – | {row['rss_bytes'] / n:.0f} |")
        return 0
    info = datasets.info(args.dataset)
    x, q = datasets.split(args.dataset, args.n, args.queries, args.seed)
    crc = groundtruth.fingerprint(x, q)
    path = groundtruth.gt_path(args.dataset, args.n, args.queries, args.seed, args.k, info.metric)
    gt = groundtruth.load_gt(path, crc)
    if gt is None:
        ids, dist = groundtruth.exact_knn(x, q, args.k, info.metric)
        groundtruth.save_gt(path, ids, dist, crc)
        gt = (ids, dist)
    methods = [m for m in args.methods.split(",") if m]
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ.setdefault(var, str(args.threads))
    res = run(x, q, gt[0], gt[1], info.metric, args.k, args.threads, args.seed, methods,
              args.rounds, say=lambda m: print(m, file=sys.stderr, flush=True))
    print(f"{args.dataset}, n = {args.n}, {args.queries} queries, k = {args.k}, "
          f"{args.threads} threads, best of {args.rounds} alternated rounds; QPS at each target "
          "interpolated in recall between the two settings that bracket it (in brackets)\n")
    print(table(res, methods))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(res, f, indent=1)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
