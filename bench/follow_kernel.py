"""The compiled following kernel, zavorer._kernels.follow_pairs, on generated talk without following.

    python bench/follow_kernel.py [--lines 1e6] [--long-lines 62500] [--long-count 16]
                                  [--draws 999] [--stop-after 10] [--max-lag 10] [--old-sample 40]

Two sets, each measured in a fresh process:

- *many*: conversations of 170-210 lines (bench/generate.py's lengths) that add up to --lines;
- *long*: --long-count conversations of --long-lines lines.

Every conversation has four speakers (drawn 0.3/0.3/0.2/0.2, as bench/generate.py draws them)
and nine codes drawn independently on every line, so nobody follows anybody and p-values are
uniform: the draws stop as often as they would on a table without following. A line's network
is its code pairs, normalised. For every conversation one call tests its 12 ordered pairs
(--draws arrangements at most, Besag-Clifford stop after --stop-after, all lines permuted).

Reported per set: the calls' wall and CPU time (generating the data is not timed), pairs,
arrangements evaluated, the share of pairs stopped early and of p <= 0.05, the process's peak
RSS, and the most memory one call added to the process (its peak RSS above the RSS before it,
the high-water mark reset before every call through /proc/self/clear_refs, after freed heap
pages went back to the system through glibc's malloc_trim). With --old-sample
N, the per-pair Python test of zavorer.significance (one call per pair, its own statistic) on
the first N conversations of *many*, scaled to the whole set, for comparison.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import math
import resource
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from generate import SPEAKER_P, conversation_lengths, parse_lines  # noqa: E402

# Nine codes, each on about this share of lines.
RATES = np.array([0.30, 0.30, 0.12, 0.20, 0.25, 0.12, 0.15, 0.15, 0.20])
PAIRS = [(a, b) for a in range(4) for b in range(4) if a != b]
LEADERS = np.array([a for a, _ in PAIRS], np.int64)
FOLLOWERS = np.array([b for _, b in PAIRS], np.int64)


def talk(seed: int, index: int, n: int) -> tuple[np.ndarray, np.ndarray]:
    """Networks (n, 36) and speakers (n,) of conversation `index`."""
    rng = np.random.default_rng([seed, index])
    units = rng.choice(4, size=n, p=SPEAKER_P).astype(np.int64)
    codes = rng.random((n, len(RATES))) < RATES
    i, j = np.triu_indices(len(RATES), 1)
    net = (codes[:, i] & codes[:, j]).astype(np.float64)
    norm = np.sqrt(net.sum(axis=1))  # 0/1 entries: the squared norm is their count
    net /= np.where(norm > 0, norm, 1.0)[:, None]
    # Indexing columns gives Fortran order; the kernel reads C order (else a copy per call).
    return np.ascontiguousarray(net), units


def status_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def trim_heap() -> None:
    # Freed heap pages handed back first, so a call's peak counts the pages it touches anew.
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def reset_peak() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets VmHWM to the current RSS
        return True
    except OSError:
        return False


def measure(sizes: list[int], args: argparse.Namespace, seed: int) -> dict[str, float]:
    from zavorer import _kernels

    wall = cpu = 0.0
    draws = stopped = small = tested = 0
    added = 0
    can_reset = True
    for index, n in enumerate(sizes):
        networks, units = talk(seed, index, n)
        seeds = (np.arange(len(PAIRS), dtype=np.uint64) + np.uint64(index * 12)) * np.uint64(
            0x9E3779B97F4A7C15
        )
        trim_heap()
        before = status_kib("VmRSS")
        can_reset = reset_peak() and can_reset
        w, c = time.perf_counter(), time.process_time()
        r = _kernels.follow_pairs(
            networks,
            units,
            LEADERS,
            FOLLOWERS,
            args.max_lag,
            np.full(len(PAIRS), args.draws, np.int64),
            seeds,
            args.stop_after,
            0,
        )
        wall += time.perf_counter() - w
        cpu += time.process_time() - c
        added = max(added, status_kib("VmHWM") - before)
        done = r["draws"] > 0
        p = np.where(
            r["stopped"],
            args.stop_after / np.maximum(r["draws"], 1),
            np.where(
                r["exact"],
                r["hits"] / np.maximum(r["draws"], 1),
                (1 + r["hits"]) / (1 + r["draws"]),
            ),
        )
        draws += int(r["draws"].sum())
        stopped += int(r["stopped"].sum())
        small += int((p[done] <= 0.05).sum())
        tested += int(done.sum())
    return {
        "conversations": len(sizes),
        "lines": int(sum(sizes)),
        "pairs": len(sizes) * len(PAIRS),
        "tested": tested,
        "wall_s": wall,
        "cpu_s": cpu,
        "draws": draws,
        "stopped_share": stopped / max(tested, 1),
        "p05_share": small / max(tested, 1),
        "peak_rss_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
        "call_added_mib": added / 1024 if can_reset else math.nan,
    }


def measure_old(sizes: list[int], args: argparse.Namespace, seed: int) -> dict[str, float]:
    from zavorer import significance

    wall = 0.0
    for index, n in enumerate(sizes):
        networks, units = talk(seed, index, n)
        ids = significance.row_ids(networks)
        w = time.perf_counter()
        for a, b in PAIRS:
            fl, ll = np.flatnonzero(units == b), np.flatnonzero(units == a)
            significance.pair_test(
                networks[fl],
                networks[ll],
                fl,
                ll,
                args.max_lag,
                args.draws,
                np.random.default_rng([seed, index, a, b]),
                (ids[fl], ids[ll]),
            )
        wall += time.perf_counter() - w
    return {"conversations": len(sizes), "wall_s": wall}


def child(args: argparse.Namespace) -> int:
    if args.child == "many":
        sizes = conversation_lengths(args.lines, 1, "many").tolist()
        out = measure(sizes, args, 1)
    elif args.child == "long":
        out = measure([args.long_lines] * args.long_count, args, 2)
    else:
        sizes = conversation_lengths(args.lines, 1, "many").tolist()
        out = measure_old(sizes[: args.old_sample], args, 1)
        out["scaled_wall_s"] = out["wall_s"] * len(sizes) / args.old_sample
    print(json.dumps(out))
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lines", type=parse_lines, default=10**6)
    parser.add_argument("--long-lines", type=parse_lines, default=62_500)
    parser.add_argument("--long-count", type=int, default=16)
    parser.add_argument("--draws", type=int, default=999)
    parser.add_argument("--stop-after", type=int, default=10)
    parser.add_argument("--max-lag", type=int, default=10)
    parser.add_argument("--old-sample", type=int, default=0)
    parser.add_argument("--child", choices=["many", "long", "old"], help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        return child(args)
    passed = [a for a in (argv if argv is not None else sys.argv[1:])]
    sets = ["many", "long"] + (["old"] if args.old_sample else [])
    results = {}
    for name in sets:
        done = subprocess.run(
            [sys.executable, __file__, *passed, "--child", name],
            check=True,
            capture_output=True,
            text=True,
        )
        results[name] = json.loads(done.stdout)
        print(f"{name}: {results[name]}", file=sys.stderr)
    print(
        f"follow_pairs, {args.draws} draws at most, stop after {args.stop_after}, "
        f"lags -{args.max_lag} … {args.max_lag}, 12 ordered pairs per conversation\n"
    )
    print(
        "| set | conversations | lines | pairs | arrangements | wall | CPU | stopped | p <= .05 "
        "| peak RSS | one call adds |"
    )
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name in ("many", "long"):
        r = results[name]
        print(
            f"| {name} | {r['conversations']:,} | {r['lines']:,} | {r['pairs']:,} | {r['draws']:,} "
            f"| {r['wall_s']:.1f} s | {r['cpu_s']:.1f} s | {r['stopped_share']:.1%} "
            f"| {r['p05_share']:.1%} | {r['peak_rss_mib']:.0f} MiB | {r['call_added_mib']:.1f} MiB |"
        )
    if "old" in results:
        r = results["old"]
        print(
            f"\nzavorer.significance.pair_test (per pair, in Python) on {r['conversations']} "
            f"conversations of *many*: {r['wall_s']:.1f} s, about {r['scaled_wall_s']:.0f} s "
            f"for the whole set."
        )
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
