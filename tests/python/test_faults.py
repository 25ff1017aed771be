"""Faults that used to end the process: failed copies, threads that cannot start, Ctrl-C during a
long call, interpreter exit during a call. Each case runs in a child process, where a crash shows
as a return code instead of taking the test run down."""
import os
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _orlim
from conftest import SANITIZED

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE_DIR = os.path.dirname(os.path.abspath(_orlim.__file__))

# The child imports the module under test, lowers its address-space limit where asked, and proves
# at the end that the module still answers.
PRELUDE = """
import resource, sys, numpy as np
sys.path[:0] = [{module_dir!r}, {here!r}]
import _orlim

def limit_address_space(extra_bytes):
    with open("/proc/self/statm") as f:
        used = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + extra_bytes, resource.RLIM_INFINITY))

def still_usable():
    x = np.random.default_rng(9).standard_normal((300, 8), np.float32)
    ids, _, stride = _orlim.build_and_self_knn(x, 4, n_jobs=1)
    assert stride == 5 and ids.reshape(-1, 5)[:, 0].tolist() == list(range(300))
    print("usable", flush=True)
"""


def child(code, env=None, timeout=300, prelude=""):
    source = (PRELUDE.format(module_dir=MODULE_DIR, here=HERE) + textwrap.dedent(prelude)
              + textwrap.dedent(code))
    # In a session of its own, so that a timeout ends whatever it forked as well.
    with subprocess.Popen([sys.executable, "-c", source], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, start_new_session=True,
                          env=dict(os.environ, **(env or {}))) as proc:
        try:
            stdout, stderr = proc.communicate(timeout=timeout)
        finally:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    return subprocess.CompletedProcess(proc.args, proc.returncode, stdout, stderr)


def assert_clean(out, lines):
    assert out.returncode == 0, f"rc {out.returncode}\n{out.stdout}\n{out.stderr}"
    assert out.stdout.splitlines() == lines, out.stderr
    assert out.stderr == ""


# The sanitizer reserves terabytes of shadow memory, so an address-space limit cannot be set.
needs_rlimit = pytest.mark.skipif(SANITIZED, reason="an address-space limit breaks ASan")


@needs_rlimit
def test_a_copy_that_cannot_be_allocated_raises_memory_error():
    # Broadcast views stand for 12e9 values without owning any; every entry point must copy them.
    out = child("""
        limit_address_space(2 << 30)
        small = np.random.default_rng(0).standard_normal((50, 8), np.float32)
        wide = np.broadcast_to(np.ones((1, 1), np.float32), (3000, 4 * 10**6))
        tall = np.broadcast_to(np.ones((1, 8), np.float32), (1_500_000_000, 8))
        index = _orlim.OrlimIndex(small, c_max=16, n_jobs=1)
        cases = {
            "self_knn": lambda: _orlim.build_and_self_knn(wide, 2),
            "query base": lambda: _orlim.build_and_query(tall, small, 2),
            "query queries": lambda: _orlim.build_and_query(small, tall, 2),
            "index": lambda: _orlim.OrlimIndex(wide),
            "index.query": lambda: index.query(tall, 2),
            "hnsw": lambda: _orlim.hnsw_self_knn(wide, 2),
        }
        for name, call in cases.items():
            try:
                call()
                print(name, "returned")
            except MemoryError as error:
                # The message says what could not be allocated, and how much.
                said = str(error).startswith("could not allocate ") and "B for " in str(error)
                print(name, "MemoryError" if said else f"MemoryError {error!r}", flush=True)
        still_usable()
    """)
    assert_clean(out, [f"{name} MemoryError" for name in
                       ("self_knn", "query base", "query queries", "index", "index.query",
                        "hnsw")] + ["usable"])


THREAD_LIMITS = {
    # Not enough address space for 256 thread stacks: the dedicated pool is refused and the call
    # runs on the default pool.
    "256 threads in 1 GiB": ("limit_address_space(1 << 30)", {}, (256, 64, 16)),
    # Enough for the threads, not for one OpenBLAS buffer per worker: the BLAS calls in flight
    # must stay bounded (this used to hang).
    "256 then 64 threads in 4 GiB": ("limit_address_space(4 << 30)", {}, (256, 64)),
    # A default pool far larger than anything that can be started.
    "default pool of 100000": ("", {"RAYON_NUM_THREADS": "100000"}, (0,)),
}


@needs_rlimit
@pytest.mark.parametrize("limit, env, n_jobs", THREAD_LIMITS.values(), ids=list(THREAD_LIMITS))
def test_a_pool_that_cannot_be_started_never_aborts(limit, env, n_jobs):
    out = child(f"""
        {limit}
        x = np.random.default_rng(0).standard_normal((6000, 16), np.float32)
        want = _orlim.build_and_self_knn(x, 5, c_max=512, n_jobs=1)[0]
        for n_jobs in {n_jobs!r}:
            got = _orlim.build_and_self_knn(x, 5, c_max=512, n_jobs=n_jobs)[0]
            print(n_jobs, "same" if np.array_equal(got, want) else "different", flush=True)
        still_usable()
    """, env=env, timeout=300)
    # Pools of different sizes give the same result only up to the order of reservoir inserts;
    # what matters here is that every call returns.
    assert out.returncode == 0, f"rc {out.returncode}\n{out.stdout}\n{out.stderr}"
    assert [line.split()[0] for line in out.stdout.splitlines()] == \
        [str(n) for n in n_jobs] + ["usable"]
    assert "pthread_create" not in out.stderr


LONG_CALLS = {
    "build_and_self_knn": "_orlim.build_and_self_knn(x, 10)",
    "build_and_query, dedicated pool": "_orlim.build_and_query(x, x[:20000], 10, n_jobs=2)",
    "OrlimIndex": "_orlim.OrlimIndex(x, runs=3)",
    "hnsw_self_knn": "_orlim.hnsw_self_knn(x, 10, ef_construction=400)",
    "orlim.Index": "__import__('orlim').Index(x, runs=3, n_jobs=2)",
    "refine_self_knn, long lists":
        "__import__('orlim')._index.refine_self_knn(x, 10, list_size=100, n_jobs=2)",
}


@pytest.mark.parametrize("call", LONG_CALLS.values(), ids=list(LONG_CALLS))
def test_ctrl_c_stops_a_long_call_within_two_seconds(call):
    # The handler is set explicitly: a child started with SIGINT ignored (as a background job's
    # children are) would otherwise inherit that and never see the signal.
    source = PRELUDE.format(module_dir=MODULE_DIR, here=HERE) + textwrap.dedent(f"""
        import signal
        signal.signal(signal.SIGINT, signal.default_int_handler)
        x = np.random.default_rng(0).standard_normal((400_000, 32), np.float32)
        print("calling", flush=True)
        try:
            {call}
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        still_usable()
    """)
    proc = subprocess.Popen([sys.executable, "-c", source], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    # Lines are read on a thread of their own, so that every wait for one has a timeout.
    lines = queue.Queue()
    reader = threading.Thread(target=lambda: [lines.put(line) for line in proc.stdout],
                              daemon=True)
    reader.start()
    try:
        assert lines.get(timeout=120) == "calling\n"
        time.sleep(1.0)
        proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        line = lines.get(timeout=60)  # once the call has ended, one way or the other
        waited = time.monotonic() - sent
        assert proc.wait(timeout=120) == 0, proc.stderr.read()
        reader.join(timeout=60)
        rest = []
        while not lines.empty():
            rest.append(lines.get())
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    err = proc.stderr.read()
    assert line == "interrupted\n", err
    assert waited < 2.0, f"the call ended {waited:.1f} s after the signal"
    assert rest == ["usable\n"], err


def test_interpreter_exit_during_calls_is_clean():
    # Daemon threads keep calling while the main thread leaves at once; the interpreter used to
    # end them inside native frames (an abort or a segfault in about one run in four).
    code = """
        import random, threading, time, orlim
        x = np.random.default_rng(0).standard_normal((3000, 16), np.float32)
        # What the calls import on first use is imported now: an import can fail at exit.
        orlim.Index(x[:100], n_jobs=2)
        calls = [
            lambda: _orlim.build_and_self_knn(x[:1500], 10),
            lambda: _orlim.build_and_self_knn(x, 10, c_max=256, n_jobs=2),
            lambda: _orlim.OrlimIndex(x, c_max=256),
            lambda: _orlim.hnsw_self_knn(x[:1000], 5),
            lambda: orlim.Index(x, c_max=256, n_jobs=2).self_knn(5),
        ]
        def work(call):
            while True:
                call()
        for call in calls + calls[:1]:
            threading.Thread(target=work, args=(call,), daemon=True).start()
        time.sleep(random.uniform(0.05, 0.5))
        print("leaving", flush=True)
    """
    for _ in range(3 if SANITIZED else 12):
        assert_clean(child(code, timeout=120), ["leaving"])


def test_k_zero_for_queries_fails_before_the_build(monkeypatch, capfd):
    x = np.random.default_rng(3).standard_normal((5000, 8), np.float32)
    monkeypatch.setenv("ORLIM_PROFILE", "1")
    capfd.readouterr()
    with pytest.raises(BaseException, match=r"^k-NN queries need k >= 1$") as failure:
        _orlim.build_and_query(x, x[:10], 0)
    assert type(failure.value).__name__ == "InternalFailure"
    # The build prints its phase lines as it goes: a failure raised first prints none.
    assert "[orlim]" not in capfd.readouterr().err
    # Caller mistakes keep their own exceptions, raised before it.
    bad = x.copy()
    bad[7, 3] = np.nan
    with pytest.raises(ValueError, match="NaN"):
        _orlim.build_and_query(bad, x[:10], 0)


# The parent starts both kinds of pool (a dedicated one for the build, the default one for the
# queries); a thread keeps querying while the process forks, so that calls and pool threads are in
# flight at every fork. Each child must answer like the parent, and leave.
FORK_SETUP = {
    "_orlim": """
        index = _orlim.OrlimIndex(x, c_max=256, n_jobs=2)
        def search(data, q):
            ids, _, stride = _orlim.OrlimIndex(data, c_max=256, n_jobs=2).query(q, 5)
            return ids.reshape(-1, stride)
        def query(index, q):
            return index.query(q, 5)[0].reshape(-1, 5)
        data = x
    """,
    "orlim": """
        index = orlim.Index(x, c_max=256, n_jobs=2)
        def search(data, q):
            return data.query(q, 5)[0]
        query = search
        data = index
    """,
}


# The parent forks with another thread's query in flight, except under AddressSanitizer, whose
# allocator keeps no lock across fork: a child forked while that thread allocates waits for ever
# on the allocator's lock (glibc's malloc locks its arenas around fork, so plain builds do not).
@pytest.mark.parametrize("module", FORK_SETUP)
def test_a_forked_child_computes(module):
    out = child(FORK_SETUP[module] + """
        want = query(index, q)
        assert np.array_equal(search(data, q), want)
        if CALLS_IN_FLIGHT:
            busy = threading.Event()
            def keep_busy():
                while True:
                    query(index, q)
                    busy.set()
            threading.Thread(target=keep_busy, daemon=True).start()
            busy.wait()

        pid = os.fork()
        if pid == 0:
            # A plain exit: the exit hook must not wait for the parent's calls in flight.
            print("os.fork", np.array_equal(query(index, q), want) and
                  np.array_equal(search(data, q), want), flush=True)
            sys.exit(0)
        assert os.waitpid(pid, 0)[1] == 0
        parts = np.array_split(q, 4)
        with multiprocessing.get_context("fork").Pool(2) as pool:
            got = pool.starmap(search, [(data, part) for part in parts])
        print("multiprocessing", np.array_equal(np.vstack(got), want), flush=True)
        got = joblib.Parallel(n_jobs=2, backend="multiprocessing")(
            joblib.delayed(search)(data, part) for part in parts)
        print("joblib", np.array_equal(np.vstack(got), want), flush=True)
    """, prelude=f"""
        import multiprocessing, os, threading, joblib, orlim
        CALLS_IN_FLIGHT = {not SANITIZED}
        x = np.random.default_rng(0).standard_normal((4000, 16), np.float32)
        q = x[:64] + np.float32(0.01)
    """, timeout=120)
    assert_clean(out, ["os.fork True", "multiprocessing True", "joblib True"])


# Parameters whose work used to be unbounded: each case must end well within the timeout, with
# the exact answer or a ValueError naming the parameter.
BOUNDED_WORK = {
    # k close to n: the joins would measure about k^2 pairs per point, the exact path n.
    "k = 600 of 2049 points": ("""
        x = np.random.default_rng(0).standard_normal((2049, 16), np.float32)
        ids, dist = refine_self_knn(x, 600)
        d2 = ((x[:, None, :].astype(np.float64) - x[None, :, :]) ** 2).sum(-1)
        np.fill_diagonal(d2, np.inf)
        print(np.allclose(dist, np.sqrt(np.sort(d2, axis=1)[:, :600]), rtol=1e-4, atol=1e-4))
    """, "True"),
    # Lists as long as n allows.
    "list_size = 65536 on 3000 points": ("""
        x = np.random.default_rng(0).standard_normal((3000, 8), np.float32)
        ids, _ = refine_self_knn(x, 5, list_size=65536)
        d2 = ((x[:, None, :] - x[None, :, :]) ** 2).sum(-1)
        np.fill_diagonal(d2, np.inf)
        print(np.mean(ids == np.argsort(d2, axis=1, kind="stable")[:, :5]) > 0.999)
    """, "True"),
    # Lists that no memory holds: refused before any work.
    "list_size = 65536 on 4 million points": ("""
        x = np.zeros((4_000_000, 2), np.float32)
        x[:, 0] = np.arange(4_000_000)
        try:
            refine_self_knn(x, 10, list_size=65536)
        except ValueError as error:
            print(str(error).startswith("list_size = 65536 needs"))
    """, "True"),
}


@pytest.mark.parametrize("code, printed", BOUNDED_WORK.values(), ids=list(BOUNDED_WORK))
def test_refinement_work_is_bounded(code, printed):
    out = child(code, prelude="from orlim._index import refine_self_knn\n", timeout=120)
    assert_clean(out, [printed])


@needs_rlimit
def test_a_large_r_costs_no_more_memory_than_n_allows():
    # r = 65536 on 5,000 points used to take 2.5 GiB for rows no point can fill.
    out = child("""
        import orlim
        x = np.random.default_rng(0).standard_normal((5000, 16), np.float32)
        want = orlim.Index(x, r=4999, random_state=1)._arrays()[2]
        limit_address_space(1 << 30)
        got = orlim.Index(x, r=65536, random_state=1)._arrays()[2]
        print(np.array_equal(got, want), flush=True)
    """, timeout=300)
    assert_clean(out, ["True"])
