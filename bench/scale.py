"""End-to-end analysis of large generated tables, against a plain pandas/NumPy script.

    python bench/scale.py [--quick] [--lines 1e6 1e7] [--repeats N] [--out FILE.md]
                          [--data-dir DIR] [--permutations N] [--no-figures-run]

For every size (10^6 and 10^7 lines; 10^6 only with --quick) a table is generated with
bench/generate.py (many conversations of 170-210 lines, CSV) and measured in fresh processes,
interleaved (package, script, package in process, then again):

- *whole run*: ``zavorer analyze DATA --out TMP --overwrite --no-figures --no-html`` against
  ``python bench/plain_script.py DATA`` (read_csv plus the core steps);
- *core steps*: ``zavorer.analyze`` on a table already loaded with ``zavorer.load_table``
  (``Settings(permutations=0)``) against the script's steps after ``read_csv``;
- *peak RSS*: the high-water mark of resident memory of each process, taken by a small
  launcher process with ``wait4`` (a forked child inherits its parent's mark, so the parent
  is kept small);
- at the first size, once, the whole run with figures (the difference is the figures' cost).

Medians over the repeats (3 at 10^6, 1 at 10^7 by default). The table gives the ratios against
the targets: core steps <= 1.0x the script, whole run <= 2.0x the script, peak RSS <= 1.5 GiB,
time per line at the largest size <= 1.2x that at the smallest.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

from generate import generate, parse_lines  # noqa: E402

RSS_TARGET_MIB = 1.5 * 1024
# Passes the child's output through and reports its peak resident memory (KiB) last on stderr.
LAUNCHER = (
    "import os, subprocess, sys\n"
    "child = subprocess.Popen(sys.argv[1:])\n"
    "_, status, usage = os.wait4(child.pid, 0)\n"
    "print(f'maxrss_kib={usage.ru_maxrss}', file=sys.stderr)\n"
    "sys.exit(os.waitstatus_to_exitcode(status))\n"
)


def child_env() -> dict[str, str]:
    """The environment of the measured processes: the installed package (``make bench``
    installs this source tree first; the tree itself lacks the compiled kernels)."""
    return dict(os.environ)


@dataclass
class Run:
    wall: float
    rss_mib: float
    report: dict = field(default_factory=dict)


def measure(argv: list[str]) -> Run:
    """Wall time, peak RSS and the JSON line (if any) printed by one command."""
    start = time.perf_counter()
    done = subprocess.run(
        [sys.executable, "-c", LAUNCHER, *argv],
        capture_output=True,
        text=True,
        env=child_env(),
    )
    wall = time.perf_counter() - start
    err = done.stderr.strip().splitlines()
    rss = [int(x.split("=", 1)[1]) for x in err if x.startswith("maxrss_kib=")]
    if done.returncode != 0 or not rss:
        tail = "\n".join(err[-15:])
        raise RuntimeError(f"{' '.join(argv)} ended with status {done.returncode}:\n{tail}")
    report = {}
    for line in reversed(done.stdout.strip().splitlines()):
        if line.startswith("{"):
            report = json.loads(line)
            break
    return Run(wall, rss[-1] / 1024, report)


def package_command(data: Path, out: Path, figures: bool, permutations: int | None) -> list[str]:
    argv = [sys.executable, "-m", "zavorer", "analyze", str(data), "--out", str(out)]
    argv += ["--overwrite", "--no-html"] + ([] if figures else ["--no-figures"])
    if permutations is not None:
        argv += ["--permutations", str(permutations)]
    return argv


def core_steps(table: Any) -> tuple[float, float]:
    """The package's own calls for the script's steps on a loaded table: code counts (which
    codes are kept), every line's connections and both readings of the window, unit sums,
    normalise, centre, SVD, project. Returns the time of these steps and, inside it, of the
    goodness of fit (which the script does not compute)."""
    import numpy as np
    import pandas as pd

    import zavorer
    from _ovik import adjacency
    from zavorer.steps import space as zspace
    from zavorer.steps.connections import combine_partials
    from zavorer.steps.nesting import nesting_from_cooccurrence
    from zavorer.steps.parts import count_table, table_networks

    s = zavorer.Settings()
    t0 = time.perf_counter()
    counts = count_table(table)
    nesting = nesting_from_cooccurrence(
        counts.cooccurrence, table.codes, table.n_lines, s.threshold, s.min_rows
    )
    keep = nesting.kept()
    names = adjacency.connection_names([table.codes[k] for k in keep])
    part = table_networks(table, keep, s.window, digest=False)
    within = combine_partials([(part.units, part.within)], part.units, len(names))
    networks = pd.DataFrame(within, index=part.units, columns=names)
    fit_time = 0.0
    real_fit = zspace.fit_estimate

    def timed_fit(*args: Any, **kwargs: Any) -> Any:
        nonlocal fit_time
        t = time.perf_counter()
        try:
            return real_fit(*args, **kwargs)
        finally:
            fit_time += time.perf_counter() - t

    zspace.fit_estimate = timed_fit
    try:
        space = zspace.fit_space(networks, n_axes=2)
    finally:
        zspace.fit_estimate = real_fit
    assert np.isfinite(space.points.to_numpy()).all()
    return time.perf_counter() - t0, fit_time


def in_process(data: str) -> int:
    """Child: load the table, time the core steps, then ``zavorer.analyze`` (no test)."""
    import zavorer

    t0 = time.perf_counter()
    table = zavorer.load_table(data)
    t1 = time.perf_counter()
    core, fit = core_steps(table)
    t2 = time.perf_counter()
    analysis = zavorer.analyze(table, settings=zavorer.Settings(permutations=0))
    t3 = time.perf_counter()
    info = {"read": t1 - t0, "core": core, "fit": fit, "analysis": t3 - t2}
    print(json.dumps(info | {"lines": analysis.n_lines, "units": len(analysis.units)}))
    return 0


def fmt_time(s: float) -> str:
    return f"{s:.2f} s" if s < 100 else f"{s:.0f} s"


def fmt_ratio(x: float, target: float) -> tuple[str, str]:
    return f"{x:.2f}×", ("yes" if x <= target else "**no**")


HEADER = ["lines", "measure", "package", "script", "ratio", "target", "met"]


def measure_size(
    lines: int,
    data_dir: Path,
    repeats: int,
    permutations: int | None,
    figures: bool,
) -> tuple[list[list[str]], dict]:
    """Rows of the table for one size, and the medians for the scaling rows."""
    data = data_dir / f"many-{lines}.csv"
    gen = float("nan")
    if not data.exists():
        t0 = time.perf_counter()
        generate(lines, data)
        gen = time.perf_counter() - t0
    print(f"{lines} lines: {data} ({data.stat().st_size / 2**20:.0f} MiB)", flush=True)
    script = [sys.executable, str(HERE / "plain_script.py"), str(data)]
    child = [sys.executable, str(Path(__file__).resolve()), "--child", str(data)]
    runs: dict[str, list[Run]] = {"cli": [], "script": [], "inproc": []}
    with tempfile.TemporaryDirectory(prefix="zavorer-scale-") as tmp:
        out = Path(tmp) / "out"
        for r in range(repeats):
            for name, argv in (
                ("cli", package_command(data, out, False, permutations)),
                ("script", script),
                ("inproc", child),
            ):
                run = measure(argv)
                runs[name].append(run)
                print(
                    f"  [{r + 1}/{repeats}] {name}: {run.wall:.2f} s, {run.rss_mib:.0f} MiB"
                    + (f", {run.report}" if run.report else ""),
                    flush=True,
                )
        with_figures = measure(package_command(data, out, True, permutations)) if figures else None
        if with_figures:
            print(f"  with figures: {with_figures.wall:.2f} s", flush=True)

    def med(name: str, key: str | None = None) -> float:
        values = [r.report[key] if key else r.wall for r in runs[name]]
        return statistics.median(values)

    cli, scr = med("cli"), med("script")
    core_pkg, core_scr = med("inproc", "core"), med("script", "core")
    fit_pkg, analysis_pkg = med("inproc", "fit"), med("inproc", "analysis")
    read_pkg, read_scr = med("inproc", "read"), med("script", "read")
    rss_cli = max(r.rss_mib for r in runs["cli"])
    rss_scr = max(r.rss_mib for r in runs["script"])
    rss_in = max(r.rss_mib for r in runs["inproc"])
    n = f"{lines:,}"
    perms = "default" if permutations is None else str(permutations)
    rows = [
        [n, "core steps, in process", fmt_time(core_pkg), fmt_time(core_scr)]
        + [
            *fmt_ratio(core_pkg / core_scr, 1.0)[:1],
            "≤ 1.0×",
            fmt_ratio(core_pkg / core_scr, 1.0)[1],
        ],
        [n, "  of which the goodness of fit (not in the script)", fmt_time(fit_pkg), "–"]
        + ["–", "–", "–"],
        [n, "whole analysis in process, no test (permutations 0)", fmt_time(analysis_pkg)]
        + [fmt_time(core_scr), f"{analysis_pkg / core_scr:.2f}×", "–", "–"],
        [n, f"whole run, no figures (permutations: {perms})", fmt_time(cli), fmt_time(scr)]
        + [fmt_ratio(cli / scr, 2.0)[0], "≤ 2.0×", fmt_ratio(cli / scr, 2.0)[1]],
        [n, "reading (load_table / read_csv)", fmt_time(read_pkg), fmt_time(read_scr)]
        + [f"{read_pkg / read_scr:.2f}×", "–", "–"],
        [n, "peak RSS, whole run", f"{rss_cli:.0f} MiB", f"{rss_scr:.0f} MiB"]
        + rss_target(rss_cli, lines),
        [n, "peak RSS, load_table + analyze", f"{rss_in:.0f} MiB", "–"] + rss_target(rss_in, lines),
    ]
    if with_figures:
        rows.append(
            [n, "whole run with figures (figures alone)", fmt_time(with_figures.wall)]
            + [f"({fmt_time(with_figures.wall - cli)})", "–", "–", "–"]
        )
    if gen == gen:
        rows.append([n, "generating the table (bench/generate.py)", "–", fmt_time(gen)] + ["–"] * 3)
    return rows, {"lines": lines, "cli": cli, "core": core_pkg, "script": scr}


def rss_target(mib: float, lines: int) -> list[str]:
    """The memory columns: the 1.5 GiB target holds at 10^6 lines (one process holds the
    table, so memory grows with the lines)."""
    if lines != 10**6:
        return [f"{mib / lines * 1e6:.0f} MiB per 10^6 lines", "–", "–"]
    return [f"{mib / RSS_TARGET_MIB:.2f}× of 1.5 GiB", "≤ 1.5 GiB"] + [
        "yes" if mib <= RSS_TARGET_MIB else "**no**"
    ]


def scaling_rows(first: dict, last: dict) -> list[list[str]]:
    """Time per line at the largest size over that at the smallest, package and script."""
    rows = []
    for key, what in (("core", "core steps"), ("cli", "whole run, no figures")):
        per_small = first[key] / first["lines"]
        per_large = last[key] / last["lines"]
        x = per_large / per_small
        rows.append(
            [
                f"{last['lines']:,} vs {first['lines']:,}",
                f"time per line, {what}",
                f"{per_large * 1e6:.2f} µs",
                f"{per_small * 1e6:.2f} µs",
                *fmt_ratio(x, 1.2)[:1],
                "≤ 1.2×",
                fmt_ratio(x, 1.2)[1],
            ]
        )
    return rows


def markdown(rows: list[list[str]]) -> str:
    text = "| " + " | ".join(HEADER) + " |\n|" + "---|" * len(HEADER) + "\n"
    return text + "".join("| " + " | ".join(r) + " |\n" for r in rows)


NOTES = """
Whole run: `zavorer analyze DATA --out TMP --overwrite --no-figures --no-html` against
`python bench/plain_script.py DATA` (read_csv, then the core steps), each a fresh process.
Core steps: the package's own calls for the script's steps on a table from
`zavorer.load_table` (code counts, every line's connections, both readings of the window, unit
sums, normalise, centre, SVD, project, and the goodness of fit, shown apart) against the
script's steps after read_csv (sort, pairs, window sums, unit sums, normalise, centre, SVD,
project). Whole analysis in process: `zavorer.analyze(table, Settings(permutations=0))` (also
groups, the mixed model, trajectories, curve distances, following sweeps without their test). In the scaling
rows the *package* column is the largest size and the *script* column the smallest. Ratios
are package / script; for memory, package / target.
"""


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--quick", action="store_true", help="10^6 lines only")
    p.add_argument("--lines", type=parse_lines, nargs="+", help="sizes (default 1e6 1e7)")
    p.add_argument("--repeats", type=int, help="runs per size (default 3 up to 10^6, else 1)")
    p.add_argument("--out", help="write the table as markdown to this file")
    p.add_argument("--data-dir", help="keep (and reuse) the generated tables here")
    p.add_argument(
        "--permutations", type=int, help="--permutations of the command (default: its own)"
    )
    p.add_argument("--no-figures-run", action="store_true", help="skip the run with figures")
    p.add_argument("--child", help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.child:
        return in_process(args.child)
    sizes = args.lines or ([10**6] if args.quick else [10**6, 10**7])
    with tempfile.TemporaryDirectory(prefix="zavorer-scale-data-") as tmp:
        data_dir = Path(args.data_dir) if args.data_dir else Path(tmp)
        data_dir.mkdir(parents=True, exist_ok=True)
        rows: list[list[str]] = []
        medians = []
        for k, lines in enumerate(sorted(set(sizes))):
            repeats = args.repeats or (3 if lines <= 10**6 else 1)
            figures = k == 0 and not args.no_figures_run
            size_rows, med = measure_size(lines, data_dir, repeats, args.permutations, figures)
            rows += size_rows
            medians.append(med)
        if len(medians) > 1:
            rows += scaling_rows(medians[0], medians[-1])
    table = markdown(rows)
    print()
    print(table)
    if args.out:
        commit = subprocess.run(
            ["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True, cwd=ROOT
        ).stdout.strip()
        machine = f"{platform.processor() or platform.machine()}, {os.cpu_count()} CPUs"
        out = Path(args.out)
        # The file's later sections are earlier measurements (the cluster, 10^7 lines): kept.
        earlier = out.read_text(encoding="utf-8") if out.exists() else ""
        start = earlier.find("\n## ")
        out.write_text(
            f"# Scale benchmarks\n\nMachine: {machine}; commit {commit or 'unknown'}.\n\n"
            + table
            + NOTES
            + ("\n" + earlier[start + 1 :] if start >= 0 else "")
        )
        print(f"wrote {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
