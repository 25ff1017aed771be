"""Memory, recall and speed of orlim.Index's storage dtypes against float32, on one graph.

    python -m bench.dtypes --dataset clustered --n 100000 --queries 10000 --threads 2

One index is built; the same graph is then searched through each dtype's traversal
("float32", "float16", "sq8"), so that only what the traversal reads differs.
- memory: each dtype's index is saved, and a fresh child process per dtype and per way of
  loading (read into memory; mapped with load(mmap=True)) reports, from /proc/self/status, the
  growth of its anonymous resident memory (private: what the index holds) and of its
  file-backed resident memory (the file's pages mapped in: page cache, shared with every
  process mapping the file and reclaimable) after loading and after answering every query at
  the largest beam; bytes per point. A mapped child then answers 200 queries with the file's
  pages dropped from memory (madvise and posix_fadvise) before each one, and 1,000 with them
  dropped before every 10: queries per second and value pages read back per query (mincore),
  the regime of a machine whose memory holds the index's own part but not its float32 rows.
- speed: all dtypes in this process, queried alternately over --rounds rounds at each beam;
  recall@k and the best queries per second, with the ratio to float32.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from bench import datasets
from bench.edits import exact, recall

DTYPES = ("float32", "float16", "sq8")


def _status() -> dict[str, int]:
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("RssAnon", "RssFile"):
                out[key] = int(rest.split()[0]) * 1024
    return out


def child(path: str, queries: str, k: int, beam_l: int, mmap: bool) -> None:
    """Prints the resident-memory growth of loading `path` and of querying it, as JSON."""
    import orlim

    q = np.load(queries)
    # Warm the query path's own allocations (thread pool, result buffers) on a small index.
    warm = orlim.Index(q[:256], random_state=0)
    warm.query(q[:256], k=k, beam_l=beam_l)
    before = _status()
    index = orlim.Index.load(path, mmap=mmap)
    loaded = _status()
    index.query(q, k=k, beam_l=beam_l)
    queried = _status()
    cold = None
    if mmap:
        cold = [_cold_queries(index, path, q[:200], k, beam_l, batch=1),
                _cold_queries(index, path, q[:1000], k, beam_l, batch=10)]
    print(json.dumps({"dtype": index.dtype, "nbytes": index.nbytes,
                      "loaded": {key: loaded[key] - before[key] for key in before},
                      "queried": {key: queried[key] - before[key] for key in before},
                      "cold": cold}))


def _cold_queries(index, path: str, q: np.ndarray, k: int, beam_l: int,
                  batch: int) -> dict[str, float]:
    """Queries per second, and value pages read per query, when the file's pages are dropped
    from memory before every `batch` queries: a machine whose memory holds the index's own
    part but not the float32 rows."""
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    values = index._arrays()[0]
    page = os.sysconf("SC_PAGE_SIZE")
    start = values.ctypes.data // page * page
    length = values.ctypes.data + values.nbytes - start
    fd = os.open(path, os.O_RDONLY)
    seconds, read = 0.0, 0.0
    try:
        for lo in range(0, len(q), batch):
            libc.madvise(ctypes.c_void_p(start), ctypes.c_size_t(length), 4)  # MADV_DONTNEED
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            before = _cached_share(fd, path, "values")
            t = time.perf_counter()
            index.query(q[lo : lo + batch], k=k, beam_l=beam_l)
            seconds += time.perf_counter() - t
            read += (_cached_share(fd, path, "values") - before) * values.nbytes / page
    finally:
        os.close(fd)
    return {"qps": len(q) / seconds, "pages_per_query": read / len(q),
            "resident_after_eviction": before}


def _cached_share(fd: int, path: str, name: str) -> float:
    """The share of the pages of section `name` of the file that are in the page cache."""
    import ctypes
    import mmap as _mmap

    from orlim import _format

    with open(path, "rb") as f:
        data = f.read(1 << 20)
    length = int.from_bytes(data[16:24], "little")
    header = json.loads(data[_format.PREAMBLE : _format.PREAMBLE + length])
    section = next(s for s in header["sections"] if s["name"] == name)
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                          ctypes.c_int, ctypes.c_long]
    size = os.fstat(fd).st_size
    address = libc.mmap(None, size, _mmap.PROT_READ, _mmap.MAP_SHARED, fd, 0)
    page = _mmap.PAGESIZE
    first, last = section["offset"] // page, (section["offset"] + section["nbytes"] - 1) // page
    pages = (size + page - 1) // page
    vec = (ctypes.c_ubyte * pages)()
    libc.mincore(ctypes.c_void_p(address), ctypes.c_size_t(size), vec)
    libc.munmap(ctypes.c_void_p(address), ctypes.c_size_t(size))
    cached = sum(vec[i] & 1 for i in range(first, last + 1))
    return cached / (last - first + 1)


def with_dtype(index, dtype):
    """The same graph and values, searched through `dtype`'s traversal."""
    import orlim
    from orlim._index import Index as Native

    values, offsets, neighbors, entry = index._arrays()
    native = Native._from_arrays(values, offsets, neighbors, entry, index._stored_metric,
                                 index.params, index._state.native, dtype)
    return orlim.Index._wrap(native, None, None)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dataset", default="clustered")
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--queries", type=int, default=10_000)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--beams", default="16,32,64")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--child", nargs=5, help=argparse.SUPPRESS)
    args = parser.parse_args()
    os.environ.setdefault("RAYON_NUM_THREADS", str(args.threads))
    if args.child:
        path, queries, k, beam_l, mmap = args.child
        child(path, queries, int(k), int(beam_l), mmap == "1")
        return

    import orlim

    info = datasets.info(args.dataset)
    x, q = datasets.split(args.dataset, args.n, args.queries, args.seed)
    beams = [int(b) for b in args.beams.split(",")]
    start = time.perf_counter()
    base = orlim.Index(x, metric=info.metric, dtype="float32", n_jobs=args.threads,
                       random_state=args.seed)
    print(f"# {args.dataset} n={args.n} d={x.shape[1]} queries={len(q)} k={args.k} "
          f"threads={args.threads}; build {time.perf_counter() - start:.1f} s", flush=True)
    truth = exact(x, q, args.k, info.metric)
    indexes = {dtype: with_dtype(base, dtype) for dtype in DTYPES}
    for index in indexes.values():
        index.query(q[:10], k=args.k)  # makes the query plan outside the timing

    print("\n| dtype | load | anonymous B/point after load | after queries | file pages "
          "mapped B/point after queries | nbytes B/point | values dropped before each query: "
          "QPS, pages read per query | before every 10 queries |")
    print("|---|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as tmp:
        queries = os.path.join(tmp, "q.npy")
        np.save(queries, q)
        for dtype, index in indexes.items():
            path = os.path.join(tmp, f"{dtype}.orlim")
            index.save(path)
            for mmap in (False, True):
                out = subprocess.run(
                    [sys.executable, "-m", "bench.dtypes", "--threads", str(args.threads),
                     "--child", path, queries, str(args.k), str(max(beams)), "1" if mmap else "0"],
                    check=True, capture_output=True, text=True).stdout
                m = json.loads(out.strip().splitlines()[-1])
                per = lambda v: f"{v / args.n:.0f}"  # noqa: E731
                print(f"| {dtype} | {'mmap' if mmap else 'memory'} | "
                      f"{per(m['loaded']['RssAnon'])} | {per(m['queried']['RssAnon'])} | "
                      f"{per(m['queried']['RssFile'])} | "
                      f"{per(m['nbytes'])} | "
                      + " | ".join(f"{c['qps']:,.0f}, {c['pages_per_query']:,.0f}"
                                   for c in m["cold"] or [])
                      + (" |" if m["cold"] else " | |"), flush=True)

    best = {(dtype, beam): float("inf") for dtype in DTYPES for beam in beams}
    found = {}
    for _ in range(args.rounds):
        for beam in beams:
            for dtype, index in indexes.items():
                start = time.perf_counter()
                ids, _ = index.query(q, k=args.k, beam_l=beam)
                best[dtype, beam] = min(best[dtype, beam], time.perf_counter() - start)
                found[dtype, beam] = ids
    print(f"\n| beam_l | dtype | recall@{args.k} | QPS | QPS / float32 |")
    print("|---|---|---|---|---|")
    for beam in beams:
        for dtype in DTYPES:
            qps = len(q) / best[dtype, beam]
            ratio = best["float32", beam] / best[dtype, beam]
            print(f"| {beam} | {dtype} | {recall(found[dtype, beam], truth):.4f} | {qps:,.0f} | "
                  f"{ratio:.2f} |")


if __name__ == "__main__":
    main()
