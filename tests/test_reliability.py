"""Leaks and threads: repeated calls keep memory flat, concurrent calls give single-thread results."""

import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import _ovik

from sample_calls import plain, same, sample_calls

LINUX = os.path.isdir("/proc/self/task")


def test_sample_calls_cover_the_registry():
    names = [name for name, _ in sample_calls(np.random.default_rng(0))]
    registered = [
        name
        for sub in ("adjacency", "normalization", "modeling", "door", "trajectory", "nesting")
        for name, obj in vars(getattr(_ovik, sub)).items()
        if callable(obj) and not name.startswith("_") and not isinstance(obj, type)
    ]
    assert sorted(names) == sorted(registered)
    assert len(names) == len(registered)  # one sample call each, none twice


@pytest.mark.skipif(not LINUX, reason="reads /proc/self/status")
def test_repeated_calls_do_not_leak():
    # In a fresh interpreter: the resident size of a process that has run the rest of the suite
    # moves with what other tests left behind (threads, pools, a fragmented heap).
    code = textwrap.dedent(
        """
        import gc
        import numpy as np
        from sample_calls import sample_calls

        def rss_kib():
            with open("/proc/self/status") as f:
                return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))

        def live_results():
            return sum(
                type(o).__name__ in ("GroupStatsResult", "NestingCandidatesResult")
                for o in gc.get_objects()
            )

        calls = sample_calls(np.random.default_rng(20240601))

        def round_of(n):
            for _ in range(n):
                for _, call in calls:
                    call()

        round_of(200)  # warm-up: allocator pools, the quadrature rule, lazily created types
        gc.collect()
        rss, live = rss_kib(), live_results()
        round_of(2000)
        gc.collect()
        print(rss_kib() - rss, live_results() - live)
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), *sys.path]))
    out = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True
    )
    grown, live = map(int, out.stdout.split())
    # 2000 rounds of a call of each callable: a leak of even one small array per call would add
    # megabytes.
    assert grown < 4096
    assert live == 0


def test_no_leaked_instances_reported_at_exit():
    code = textwrap.dedent(
        """
        import numpy as np
        from sample_calls import sample_calls
        keep = [call() for _, call in sample_calls(np.random.default_rng(1))]
        print("ran", len(keep))
        del keep
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), *sys.path]))
    out = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True
    )
    assert out.stdout.strip() == f"ran {len(sample_calls(np.random.default_rng(1)))}"
    assert "leak" not in out.stderr.lower(), out.stderr


def test_concurrent_calls_match_single_thread_results():
    # A fresh interpreter, so that the threads race for the first use of the quadrature rule.
    code = textwrap.dedent(
        """
        import threading
        import numpy as np
        from sample_calls import plain, same, sample_calls

        calls = sample_calls(np.random.default_rng(7))
        barrier = threading.Barrier(4)
        results = {}

        def worker(k):
            order = calls[k:] + calls[:k]  # every thread starts elsewhere in the registry
            barrier.wait()
            results[k] = {name: [plain(call()) for _ in range(20)] for name, call in order}

        threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        reference = {name: plain(call()) for name, call in calls}
        bad = [name for k in results for name, runs in results[k].items()
               if not all(same(reference[name], r) for r in runs)]
        print("mismatch:", sorted(set(bad)))
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), *sys.path]))
    out = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True
    )
    assert out.stdout.strip() == "mismatch: []", out.stdout + out.stderr


def test_threads_in_this_process_share_the_module(rng):
    calls = sample_calls(rng)
    reference = {name: plain(call()) for name, call in calls}
    errors = []

    def worker():
        for _ in range(10):
            for name, call in calls:
                if not same(reference[name], plain(call())):
                    errors.append(name)

    threads = [threading.Thread(target=worker) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
