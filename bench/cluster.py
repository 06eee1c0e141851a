"""The analysis of a table in part files on a Dask cluster of separate processes, as a user runs it.

    python bench/cluster.py [--lines 1e7] [--parts 16] [--no-single] [--permutations N]
                            [--data-dir DIR] [--estimate 1e8] [--estimate-workers 2 8 32]
                            [--out FILE.md] [--all-outputs] [--network-budget GIB]

Starts ``dask scheduler`` and two ``dask worker`` processes (one thread each) from the
environment's ``dask`` command, writes the table as part files (whole conversations per file,
bench/generate.py), runs ``zavorer analyze PARTS --scheduler ADDR --out DIR --no-figures
--no-html`` (with the figures and report.html too under --all-outputs) and measures the driver's wall time and peak RSS, and every worker's peak RSS (the
kernel's high-water mark of the worker process, reset before the run). Unless --no-single, the
same parts are analysed in one process and every CSV table of the two output folders is
compared byte for byte (a difference ends the script with status 1).

The tasks the workers ran are read from the scheduler's task stream: their compute time per
part gives the extrapolation to --estimate lines (time on W workers, memory per worker and for
the driver), with its assumptions printed beside it.

The cluster is stopped on the way out in every case (end, error, Ctrl-C, SIGTERM): each process
started here gets SIGTERM, then SIGKILL to its process group if it has not ended in 20 s.
"""

from __future__ import annotations

import argparse
import filecmp
import json
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from generate import generate, parse_lines  # noqa: E402
from scale import Run, child_env, measure  # noqa: E402

DASK = Path(sys.executable).with_name("dask")


def _stop_on_sigterm() -> None:
    """SIGTERM unwinds like Ctrl-C, so that the cluster is stopped by the finally clauses."""

    def handle(signum: int, frame: object) -> None:
        raise KeyboardInterrupt(f"signal {signum}")

    signal.signal(signal.SIGTERM, handle)


class Cluster:
    """A scheduler and worker processes started with the ``dask`` command, stopped on exit."""

    def __init__(self, workers: int, folder: Path) -> None:
        self.folder = folder
        self.file = folder / "scheduler.json"
        self.procs: list[subprocess.Popen[bytes]] = []
        self.logs: list[Path] = []
        self.n_workers = workers
        self.address = ""

    def _start(self, name: str, argv: list[str]) -> None:
        log = self.folder / f"{name}.log"
        self.logs.append(log)
        with log.open("wb") as f:
            # A session of its own: Ctrl-C in the terminal reaches this script, which stops it.
            self.procs.append(
                subprocess.Popen(
                    argv,
                    stdout=f,
                    stderr=subprocess.STDOUT,
                    start_new_session=True,
                    env=child_env(),
                )
            )

    def __enter__(self) -> Cluster:
        try:
            self._start(
                "scheduler",
                [str(DASK), "scheduler", "--port", "0", "--no-dashboard"]
                + ["--scheduler-file", str(self.file)],
            )
            deadline = time.monotonic() + 60
            while not self.file.exists() or not self.file.read_text().strip():
                self._check_alive(deadline)
                time.sleep(0.1)
            time.sleep(0.2)  # the file is written in one go, but give it a moment to be whole
            self.address = json.loads(self.file.read_text())["address"]
            for k in range(self.n_workers):
                self._start(
                    f"worker-{k}",
                    [str(DASK), "worker", "--scheduler-file", str(self.file)]
                    + ["--nworkers", "1", "--nthreads", "1", "--no-dashboard"]
                    + ["--name", f"w{k}", "--local-directory", str(self.folder / f"w{k}")],
                )
            self._wait_for_workers()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def _check_alive(self, deadline: float) -> None:
        for p, log in zip(self.procs, self.logs):
            if p.poll() is not None:
                tail = log.read_text(errors="replace").strip().splitlines()[-5:]
                raise RuntimeError(f"{log.stem} ended with status {p.returncode}: {tail}")
        if time.monotonic() > deadline:
            raise RuntimeError("the cluster did not start within 60 s")

    def _wait_for_workers(self) -> None:
        from distributed import Client

        with Client(self.address, timeout="30s") as client:
            client.wait_for_workers(self.n_workers, timeout=60)

    def worker_pids(self) -> dict[str, int]:
        """The worker process (the nanny's child) of every ``dask worker`` started here."""
        import psutil

        out = {}
        for k, p in enumerate(self.procs[1:]):
            children = psutil.Process(p.pid).children(recursive=True)
            # The nanny starts the worker; a multiprocessing helper may sit beside it.
            best = max(children or [psutil.Process(p.pid)], key=lambda c: c.memory_info().rss)
            out[f"w{k}"] = best.pid
        return out

    def stop(self) -> None:
        """SIGTERM to every process started here; SIGKILL to any of theirs still running later."""
        import psutil

        tree: list[psutil.Process] = []
        for p in self.procs:
            try:
                tree += psutil.Process(p.pid).children(recursive=True)
            except psutil.NoSuchProcess:
                pass
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + 20
        for p in self.procs:
            try:
                p.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        # A nanny's worker that outlived it: psutil checks the pid still names that process.
        _, alive = psutil.wait_procs(tree, timeout=max(0.1, deadline - time.monotonic()))
        for c in alive:
            try:
                c.kill()
            except psutil.NoSuchProcess:
                pass
        self.procs.clear()


def status_kib(pid: int, field: str) -> int:
    """A ``Vm*`` field of /proc/PID/status in KiB (0 when the process is gone)."""
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith(field + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def reset_peak(pid: int) -> bool:
    """Reset the high-water mark of resident memory of a process (Linux 4.0+)."""
    try:
        Path(f"/proc/{pid}/clear_refs").write_text("5")
        return True
    except OSError:
        return False


def task_stream(address: str, start: float | None) -> list[dict]:
    """Tasks the scheduler recorded since ``start`` (None: start recording now)."""
    from distributed import Client

    with Client(address, timeout="30s") as client:
        return (
            client.get_task_stream(start=start) if start is not None else client.get_task_stream()
        )


def compute_times(tasks: list[dict]) -> list[tuple[str, str, float, int]]:
    """(worker, result type, compute seconds, result bytes) of every finished task."""
    out = []
    for t in tasks:
        spent = sum(
            s["stop"] - s["start"] for s in t.get("startstops", []) if s["action"] == "compute"
        )
        out.append(
            (str(t.get("worker", "")), str(t.get("typename", "")), spent, int(t.get("nbytes", 0)))
        )
    return out


def compare_tables(a: Path, b: Path, rounding: bool = False) -> tuple[list[str], list[str]]:
    """Differences between the CSV tables of two output folders (empty when identical), and
    the tables equal only up to rounding.

    ``rounding``: tables whose bytes differ may still agree to 1e-9 (relative) in every number
    and exactly in every other cell (the space from blocks of unit networks).
    """
    names_a = sorted(p.relative_to(a) for p in a.rglob("*.csv"))
    names_b = sorted(p.relative_to(b) for p in b.rglob("*.csv"))
    problems = [f"only in one folder: {n}" for n in sorted(set(names_a) ^ set(names_b))]
    rounded: list[str] = []
    for n in sorted(set(names_a) & set(names_b)):
        if filecmp.cmp(a / n, b / n, shallow=False):
            continue
        if not rounding:
            problems.append(f"differs: {n}")
            continue
        import pandas as pd

        try:
            pd.testing.assert_frame_equal(
                pd.read_csv(a / n), pd.read_csv(b / n), check_exact=False, rtol=1e-9, atol=1e-12
            )
        except AssertionError as e:
            problems.append(f"differs beyond rounding: {n}: {str(e).splitlines()[0]}")
        else:
            rounded.append(str(n))
    if not names_a:
        problems.append("no CSV tables were written")
    return problems, rounded


def fmt_time(s: float) -> str:
    if s >= 3600:
        return f"{s / 3600:.1f} h"
    return f"{s / 60:.1f} min" if s >= 600 else f"{s:.1f} s"


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--lines", type=parse_lines, default=10**7)
    p.add_argument("--parts", type=int, default=16, help="part files (default 16)")
    p.add_argument("--workers", type=int, default=2, help="worker processes (default 2)")
    p.add_argument("--no-single", action="store_true", help="skip the one-process run")
    p.add_argument("--permutations", type=int, help="--permutations of the runs")
    p.add_argument("--data-dir", help="keep (and reuse) the part files here")
    p.add_argument("--estimate", type=parse_lines, default=10**8, help="lines to extrapolate to")
    p.add_argument("--estimate-workers", type=int, nargs="+", default=[2, 8, 32])
    p.add_argument("--out", help="write the tables as markdown to this file")
    p.add_argument(
        "--network-budget",
        type=float,
        metavar="GIB",
        help="the driver's budget of unit networks (the command's option); with 0 the space "
        "is computed from blocks kept on the workers and the tables are compared to rounding",
    )
    p.add_argument(
        "--all-outputs",
        action="store_true",
        help="also draw the figures and write report.html, as the command does by default",
    )
    args = p.parse_args(argv)
    _stop_on_sigterm()

    with tempfile.TemporaryDirectory(prefix="zavorer-cluster-") as tmp_name:
        tmp = Path(tmp_name)
        parts = (
            Path(args.data_dir) / f"parts-{args.lines}-{args.parts}"
            if args.data_dir
            else tmp / "parts"
        )
        if not (parts / f"part-{args.parts - 1:04d}.csv").exists():
            t0 = time.perf_counter()
            generate(args.lines, parts, parts=args.parts)
            print(
                f"generated {args.lines:,} lines in {args.parts} parts in {time.perf_counter() - t0:.1f} s"
            )
        extra = [] if args.permutations is None else ["--permutations", str(args.permutations)]
        outputs = [] if args.all_outputs else ["--no-figures", "--no-html"]
        common = ["--overwrite", *outputs, *extra]
        budget = (
            [] if args.network_budget is None else ["--network-budget", f"{args.network_budget:g}"]
        )
        zavorer = [sys.executable, "-m", "zavorer", "analyze", str(parts)]

        with Cluster(args.workers, tmp) as cluster:
            print(f"cluster: scheduler {cluster.address}, {args.workers} workers", flush=True)
            pids = cluster.worker_pids()
            idle = {w: status_kib(pid, "VmRSS") / 1024 for w, pid in pids.items()}
            reset = all(reset_peak(pid) for pid in pids.values())
            task_stream(cluster.address, None)  # the scheduler records tasks from here on
            started = time.time()
            run = measure(
                zavorer
                + ["--scheduler", cluster.address, "--out", str(tmp / "dist"), *common, *budget]
            )
            tasks = compute_times(task_stream(cluster.address, started))
            peaks = {w: status_kib(pid, "VmHWM") / 1024 for w, pid in pids.items()}
        print(f"driver: {run.wall:.1f} s, {run.rss_mib:.0f} MiB; workers: {peaks} MiB", flush=True)

        single: Run | None = None
        problems: list[str] = []
        rounded: list[str] = []
        if not args.no_single:
            single = measure(zavorer + ["--out", str(tmp / "single"), *common])
            problems, rounded = compare_tables(
                tmp / "dist", tmp / "single", rounding=args.network_budget is not None
            )
            print(f"one process: {single.wall:.1f} s, {single.rss_mib:.0f} MiB", flush=True)

    # The fixed share of every process: an interpreter that has imported the package and Dask.
    fixed = measure([sys.executable, "-c", "import zavorer, distributed, pandas"])
    text = report(args, run, idle, peaks, reset, tasks, single, problems, fixed, rounded)
    print(text)
    if args.out:
        Path(args.out).write_text("# Cluster benchmark\n\n" + text)
        print(f"wrote {args.out}")
    return 1 if problems else 0


def report(
    args: argparse.Namespace,
    run: Run,
    idle: dict[str, float],
    peaks: dict[str, float],
    reset: bool,
    tasks: list[tuple[str, str, float, int]],
    single: Run | None,
    problems: list[str],
    fixed: Run,
    rounded: list[str] | None = None,
) -> str:
    lines_per_part = args.lines / args.parts
    busy = sum(t[2] for t in tasks)
    per_worker = Counter()
    for w, _, spent, _ in tasks:
        per_worker[w] += spent
    rows = [
        ("lines, parts, workers", f"{args.lines:,}, {args.parts}, {args.workers}"),
        (
            "outputs",
            "tables, figures, report.html and the reports"
            if args.all_outputs
            else "tables and the reports (--no-figures --no-html)",
        ),
        (
            "unit networks",
            "on the driver (default budget)"
            if args.network_budget is None
            else f"budget {args.network_budget:g} GiB (above it: blocks on the workers)",
        ),
        ("driver wall time", fmt_time(run.wall)),
        ("driver peak RSS", f"{run.rss_mib:.0f} MiB"),
    ]
    for w in sorted(peaks):
        what = "peak RSS" + ("" if reset else " (since start: reset not allowed)")
        rows.append((f"worker {w} {what}", f"{peaks[w]:.0f} MiB (idle {idle[w]:.0f} MiB)"))
    rows += [
        ("tasks run, worker compute time", f"{len(tasks)}, {fmt_time(busy)}"),
        ("compute time per part (all steps)", f"{busy / args.parts:.2f} s"),
        (
            "longest task",
            f"{max((t[2] for t in tasks), default=0):.2f} s",
        ),
    ]
    by_type: dict[str, list[float]] = {}
    for _, typename, spent, _ in tasks:
        by_type.setdefault(typename, []).append(spent)
    for typename, spent in sorted(by_type.items()):
        rows.append(
            (
                f"tasks returning {typename or '?'}",
                f"{len(spent)} tasks, median {statistics.median(spent):.2f} s, total {sum(spent):.1f} s",
            )
        )
    if single is not None:
        rows += [
            (
                "one process: wall time, peak RSS",
                f"{fmt_time(single.wall)}, {single.rss_mib:.0f} MiB",
            ),
            (
                "CSV tables, cluster vs one process",
                "; ".join(problems)
                if problems
                else "identical byte for byte"
                if not rounded
                else f"equal to 1e-9 (bytes differ in {', '.join(rounded)}); the rest identical",
            ),
        ]
    text = "| measure | value |\n|---|---|\n" + "".join(f"| {a} | {b} |\n" for a, b in rows)

    # Extrapolation: the workers' compute grows with the parts (same part size); the driver's
    # own time and memory above an interpreter with the package loaded grow with the lines (its
    # units grow with them); a worker's memory above that fixed share with the lines it holds.
    scale = args.estimate / args.lines
    serial = max(run.wall - busy / args.workers - fixed.wall, 0.0)
    base = fixed.rss_mib
    per_line = max((peaks[w] - max(idle[w], base) for w in peaks), default=0.0) / (
        args.lines / args.workers
    )
    per_line = max(per_line, 0.0)
    driver = base + max(run.rss_mib - base, 0.0) * scale
    text += (
        f"\n### Estimate for {args.estimate:,} lines ({args.estimate / lines_per_part:.0f} parts "
        f"of {lines_per_part:,.0f} lines)\n\n| workers | time | memory per worker | driver memory |\n"
        "|---|---|---|---|\n"
    )
    for w in args.estimate_workers:
        t = fixed.wall + serial * scale + busy * scale / w
        mem = base + per_line * args.estimate / w
        text += f"| {w} | {fmt_time(t)} | {mem / 1024:.1f} GiB | {driver / 1024:.1f} GiB |\n"
    text += f"""
Assumptions: a process's fixed share is that of an interpreter that has imported zavorer,
pandas and Dask ({fixed.wall:.1f} s, {base:.0f} MiB measured). The workers' compute time grows
in proportion to the lines (parts of the same size, {busy / args.parts:.2f} s of compute
each, spread evenly over the workers). The driver's own time (its wall time less the compute
time divided by the workers and less the fixed share: {fmt_time(serial)} here, which includes
scheduling and transfers) and its memory above the fixed share ({run.rss_mib - base:.0f} MiB
here) grow in proportion to the lines, as its units and conversations do. A worker holds the
parts it read until the run ends, so its memory is the fixed share plus {per_line * 1e6:.0f}
MiB per million lines it holds (the growth of the busiest worker), the parts spread evenly.
Measurements at small sizes are dominated by fixed costs; extrapolate from 10^7 lines.
"""
    return text


if __name__ == "__main__":
    sys.exit(main())
