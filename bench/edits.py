"""Quality and speed of orlim.Index's edits and filtered searches, beside hnswlib.

    python -m bench.edits --dataset clustered --n 100000 --queries 2000 --threads 2

Rows, all on one data set and one query set with exact ground truth:
- add: an index of the first half takes the second half with `add`; its recall at the same
  beam_l against an index built over the whole set at once, and the add throughput (points/s)
  against hnswlib's `add_items` of the same points into an hnswlib index of the first half
  (M=16, ef_construction=200). Each library's add runs --repeats times on fresh copies,
  alternated; the minimum counts.
- remove: 30 % of the points removed, recall with the removals only marked and after
  `compact`, against an index built over the remaining points.
- filter: recall and queries per second of `query(..., filter=...)` at selectivities 50 %,
  10 % and 1 %, and hnswlib's `knn_query(..., filter=...)` at its ef giving the same recall
  unfiltered.
- memory: bytes per point of the index (`nbytes`) beside the data's own.
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np

from bench import datasets


def exact(x: np.ndarray, q: np.ndarray, k: int, metric: str) -> np.ndarray:
    out = np.empty((len(q), k), dtype=np.int64)
    a = x.astype(np.float32)
    if metric == "cosine":
        a = a / np.maximum(np.linalg.norm(a, axis=1, keepdims=True), 1e-30)
    norms = np.einsum("ij,ij->i", a, a)
    for lo in range(0, len(q), 256):
        b = q[lo : lo + 256]
        if metric == "cosine":
            d = -(b @ a.T)
        else:
            d = norms[None, :] - 2 * (b @ a.T)
        part = np.argpartition(d, k, axis=1)[:, :k]
        order = np.argsort(np.take_along_axis(d, part, axis=1), axis=1)
        out[lo : lo + 256] = np.take_along_axis(part, order, axis=1)
    return out


def recall(got: np.ndarray, want: np.ndarray) -> float:
    hits = sum(len(set(g) & set(w)) for g, w in zip(got, want))
    return hits / want.size


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dataset", default="clustered")
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--queries", type=int, default=2000)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--beam-l", type=int, default=64)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    os.environ.setdefault("RAYON_NUM_THREADS", str(args.threads))

    import hnswlib

    import orlim

    info = datasets.info(args.dataset)
    x, q = datasets.split(args.dataset, args.n, args.queries, args.seed)
    metric = info.metric
    space = "cosine" if metric == "cosine" else "l2"
    k, beam_l, n, half = args.k, args.beam_l, args.n, args.n // 2
    truth = exact(x, q, k, metric)
    print(f"{args.dataset}: n={n}, dim={x.shape[1]}, metric={metric}, {len(q)} queries, "
          f"k={k}, beam_l={beam_l}, {args.threads} threads")

    # -- add -------------------------------------------------------------------------------
    whole = orlim.Index(x, metric=metric, n_jobs=args.threads)
    whole_recall = recall(whole.query(q, k, beam_l=beam_l)[0], truth)
    base = orlim.Index(x[:half], metric=metric, n_jobs=args.threads)
    blob = orlim.Index.__reduce__(base)
    h_base = hnswlib.Index(space=space, dim=x.shape[1])
    h_base.init_index(max_elements=n, M=16, ef_construction=200, random_seed=args.seed)
    h_base.set_num_threads(args.threads)
    h_base.add_items(x[:half], np.arange(half))
    ours, theirs = [], []
    grown = h_grown = None
    for _ in range(args.repeats):
        grown = blob[0](*blob[1])
        seconds, _ = timed(lambda: grown.add(x[half:], beam_l=beam_l))
        ours.append(seconds)
        h_grown = hnswlib.Index(space=space, dim=x.shape[1])
        h_grown.init_index(max_elements=n, M=16, ef_construction=200, random_seed=args.seed)
        h_grown.set_num_threads(args.threads)
        h_grown.add_items(x[:half], np.arange(half))
        seconds, _ = timed(lambda: h_grown.add_items(x[half:], np.arange(half, n)))
        theirs.append(seconds)
    grown_recall = recall(grown.query(q, k, beam_l=beam_l)[0], truth)
    h_grown.set_ef(beam_l)
    h_recall = recall(h_grown.knn_query(q, k)[0], truth)
    added = n - half
    print(f"add {added} points to {half}: orlim {added / min(ours):,.0f} points/s, hnswlib "
          f"add_items {added / min(theirs):,.0f} points/s (ratio {min(theirs) / min(ours):.2f});"
          f" recall@{k} grown {grown_recall:.4f} vs built at once {whole_recall:.4f} "
          f"(difference {grown_recall - whole_recall:+.4f}); hnswlib grown at ef={beam_l} "
          f"{h_recall:.4f}")

    # -- remove ----------------------------------------------------------------------------
    gone = np.random.default_rng(args.seed).permutation(n)[: int(0.3 * n)]
    keep = np.setdiff1d(np.arange(n), gone)
    rest_truth = keep[exact(x[keep], q, k, metric)]
    rest = orlim.Index(x[keep], metric=metric, n_jobs=args.threads)
    rest_recall = recall(keep[rest.query(q, k, beam_l=beam_l)[0]], rest_truth)
    whole.remove(gone)
    marked_recall = recall(whole.query(q, k, beam_l=beam_l)[0], rest_truth)
    seconds, _ = timed(whole.compact)
    compact_recall = recall(whole.query(q, k, beam_l=beam_l)[0], rest_truth)
    print(f"remove 30 %: recall@{k} marked {marked_recall:.4f}, compacted {compact_recall:.4f}"
          f" (compact {seconds:.2f} s) vs built on the rest {rest_recall:.4f} (differences "
          f"{marked_recall - rest_recall:+.4f}, {compact_recall - rest_recall:+.4f})")

    # -- filters ---------------------------------------------------------------------------
    full = orlim.Index(x, metric=metric, n_jobs=args.threads)
    h_grown.set_num_threads(1)
    for share in (0.5, 0.1, 0.01):
        allowed = np.sort(np.random.default_rng(int(share * 1000)).permutation(n)[
            : int(n * share)])
        want = allowed[exact(x[allowed], q, k, metric)]
        best, got = float("inf"), None
        for _ in range(args.repeats):
            seconds, got = timed(lambda: full.query(q, k, beam_l=beam_l, filter=allowed))
            best = min(best, seconds)
        mask = np.zeros(n, dtype=bool)
        mask[allowed] = True
        h_best, h_got = float("inf"), None
        h_grown.set_ef(beam_l)
        for _ in range(args.repeats):
            seconds, h_got = timed(
                lambda: h_grown.knn_query(q, k, filter=lambda label: bool(mask[label])))
            h_best = min(h_best, seconds)
        print(f"filter {share:.0%}: orlim recall@{k} {recall(got[0], want):.4f} at "
              f"{len(q) / best:,.0f} QPS; hnswlib (ef={beam_l}, Python filter callback, one "
              f"thread) {recall(h_got[0], want):.4f} at {len(q) / h_best:,.0f} QPS")

    # -- inner product -----------------------------------------------------------------------
    # The same points scaled to unequal lengths, so that the largest inner product is not the
    # nearest point.
    scale = np.random.default_rng(args.seed + 1).uniform(0.5, 2.0, (n, 1)).astype(np.float32)
    xs = np.ascontiguousarray(x * scale)
    dots = np.empty((len(q), k), dtype=np.int64)
    for lo in range(0, len(q), 256):
        scores = q[lo : lo + 256] @ xs.T
        part = np.argpartition(-scores, k, axis=1)[:, :k]
        order = np.argsort(-np.take_along_axis(scores, part, axis=1), axis=1)
        dots[lo : lo + 256] = np.take_along_axis(part, order, axis=1)
    build, mips = timed(lambda: orlim.Index(xs, metric="ip", n_jobs=args.threads))
    h_ip = hnswlib.Index(space="ip", dim=x.shape[1])
    h_ip.init_index(max_elements=n, M=16, ef_construction=200, random_seed=args.seed)
    h_ip.set_num_threads(args.threads)
    h_build, _ = timed(lambda: h_ip.add_items(xs, np.arange(n)))
    h_ip.set_ef(beam_l)
    best = h_best = float("inf")
    for _ in range(args.repeats):
        seconds, got = timed(lambda: mips.query(q, k, beam_l=beam_l))
        best = min(best, seconds)
        seconds, h_got = timed(lambda: h_ip.knn_query(q, k))
        h_best = min(h_best, seconds)
    print(f"inner product (rows scaled 0.5-2): orlim recall@{k} {recall(got[0], dots):.4f} at "
          f"{len(q) / best:,.0f} QPS, build {build:.1f} s; hnswlib ip (ef={beam_l}) "
          f"{recall(h_got[0], dots):.4f} at {len(q) / h_best:,.0f} QPS, build {h_build:.1f} s")

    # -- memory ----------------------------------------------------------------------------
    per_point = full.nbytes / n
    print(f"memory: float32 index {per_point:.0f} bytes per point (data {4 * x.shape[1]} bytes"
          f" per point, graph and norms the rest)")


if __name__ == "__main__":
    main()
