"""Calibrate the report's tests by simulation: ``python calibration/run.py [--tables N] [--jobs 2]``.

For every scenario of :mod:`calibration.scenarios`, N tables (a share of N for power scenarios)
are generated and analysed through the public API, in a process pool; each table's statements
(:func:`calibration.claims.statements`, labelled with what was planted) are cached under
``build/calibration/`` per (scenario, seed) and code version, so an interrupted run resumes
where it stopped. The rows are then aggregated per scenario and (section, test, axis) — the
share with p <= .05 (and .01), the share of claims that pass, each with a Wilson interval, and
whether it meets its target — and written to ``docs/calibration.md`` and
``docs/calibration.csv``.
"""

from __future__ import annotations

import argparse
import functools
import gzip
import hashlib
import itertools
import json
import multiprocessing
import os
import signal
import subprocess
import sys
import time
from collections.abc import Iterable
from concurrent.futures import FIRST_COMPLETED, Future, ProcessPoolExecutor, wait
from dataclasses import fields
from datetime import UTC, datetime
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
if str(ROOT) not in sys.path:  # run as a script: the package lives beside this file
    sys.path.insert(0, str(ROOT))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import zavorer  # noqa: E402
from calibration import claims  # noqa: E402
from calibration.generator import GROUP_NAMES, Scenario, Table, generate  # noqa: E402
from calibration.measures import aggregate, read_metrics  # noqa: E402
from calibration.page import render  # noqa: E402
from calibration.scenarios import POWER, by_name  # noqa: E402

__all__ = [
    "analyse",
    "run",
    "load",
    "measure",
    "main",
    "NULL_TABLES",
]

NULL_TABLES = 500
CACHE = ROOT / "build" / "calibration"
# The columns of a table's rows kept in the cache (what the measures need, and the pair).
STORED = (
    "kind",
    "section",
    "test",
    "axis",
    "level",
    "p",
    "q",
    "passed",
    "truth",
    "claim",
    "conversation",
    "leader",
    "follower",
    "best_lag",
    "result",
    "echo_rate",
    "echo_lag",
    "echo_lines",
)
DOCS = ROOT / "docs"


# --- one table ----------------------------------------------------------------------------


def columns_for(table: Table) -> zavorer.Columns:
    """The table's columns; the higher cluster named where the API takes one."""
    kw: dict[str, Any] = dict(
        unit="speaker",
        conversation="conversation",
        group="condition",
        line="line",
        codes=list(table.codes),
    )
    if table.cluster is not None and "cluster" in {f.name for f in fields(zavorer.Columns)}:
        kw["cluster"] = table.cluster
    return zavorer.Columns(**kw)


def settings_for(scenario: Scenario, seed: int) -> zavorer.Settings:
    """The analysis's choices: defaults, but the scenario's permutations and rotation."""
    kw: dict[str, Any] = dict(permutations=scenario.permutations, seed=seed)
    if scenario.rotate:
        kw["rotate"] = (GROUP_NAMES[0], GROUP_NAMES[1])
    return zavorer.Settings(**kw)


def analyse(scenario: Scenario, seed: int) -> tuple[pd.DataFrame, dict[str, Any]]:
    """Generate one table, analyse it and return its labelled statements and a few facts.

    A failing analysis is a row of kind "error" (its message in ``claim``), not an exception.
    """
    table = generate(scenario, seed)
    start = time.process_time()
    try:
        analysis = zavorer.analyze(table.frame, columns_for(table), settings_for(scenario, seed))
    except Exception as e:
        message = str(e).splitlines()[0] if str(e) else ""
        rows = pd.DataFrame(
            [
                dict.fromkeys(claims.COLUMNS)
                | dict(
                    kind="error",
                    section="run",
                    test="analysis completes",
                    claim=f"{type(e).__name__}: {message}".strip(),
                    passed=False,
                )
            ]
        )
        source = ""
    else:
        rows, source = claims.statements(analysis)
    seconds = time.process_time() - start
    meta = dict(
        scenario=scenario.name,
        seed=seed,
        seconds=seconds,
        lines=len(table.frame),
        source=source,
    )
    return claims.label(rows, scenario, table), meta


@functools.cache
def _code_digest() -> bytes:
    """What the cached rows depend on besides the scenario: this code and the installed package."""
    h = hashlib.sha256()
    for name in ("generator.py", "claims.py"):
        h.update((HERE / name).read_bytes())
    import _ovik

    package = Path(zavorer.__file__).parent
    for path in sorted(package.rglob("*")):
        if path.suffix in (".py", ".so"):
            h.update(str(path.relative_to(package)).encode())
            h.update(path.read_bytes())
    h.update(Path(_ovik.__file__).read_bytes())
    return h.digest()


def fingerprint(scenario: Scenario) -> str:
    """A short key of the scenario and the code: cached rows of other code are never reused."""
    h = hashlib.sha256(f"{STORED}{scenario!r}".encode())
    h.update(_code_digest())
    return h.hexdigest()[:12]


def _cache_file(cache: Path, scenario: Scenario, seed: int) -> Path:
    return cache / f"{scenario.name}-{fingerprint(scenario)}" / f"{seed:05d}.json.gz"


def _task(scenario: Scenario, seed: int, path: str) -> dict[str, Any]:
    """Analyse one table and cache its rows (whole file or none)."""
    rows, meta = analyse(scenario, seed)
    kept = rows[list(STORED)]
    stored = {
        "meta": meta,
        "columns": list(STORED),
        "data": kept.astype(object).where(kept.notna(), None).to_numpy().tolist(),
    }
    target_path = Path(path)
    target_path.parent.mkdir(parents=True, exist_ok=True)
    tmp = target_path.with_name(f"{target_path.name}.tmp{os.getpid()}")
    tmp.write_bytes(gzip.compress(json.dumps(stored, default=_plain).encode(), mtime=0))
    os.replace(tmp, target_path)
    return meta


def _plain(x: Any) -> Any:
    if isinstance(x, np.generic):
        return x.item()
    raise TypeError(f"cannot store {type(x).__name__}")


# --- many tables --------------------------------------------------------------------------


def counts(scenarios: Iterable[Scenario], tables: int) -> dict[str, int]:
    """Tables of every scenario: ``tables`` for null scenarios, their share for power ones."""
    return {s.name: max(1, round(tables * s.tables)) for s in scenarios}


def run(
    scenarios: Iterable[Scenario],
    tables: int,
    jobs: int,
    cache: Path = CACHE,
    log: Any = sys.stderr,
) -> tuple[dict[str, int], int]:
    """Analyse every table of the scenarios that is not cached yet.

    Returns
    -------
    n : dict of str to int
        The tables of every scenario (seeds 1 … n), for :func:`load` and :func:`measure`.
    analysed : int
        Tables analysed now (the others were cached).
    """
    scenarios = list(scenarios)
    n = counts(scenarios, tables)
    todo = [
        (s, seed, str(_cache_file(cache, s, seed)))
        for s in scenarios
        for seed in range(1, n[s.name] + 1)
        if not _cache_file(cache, s, seed).exists()
    ]
    total = sum(n.values())
    print(f"{total} tables, {total - len(todo)} cached, {len(todo)} to analyse", file=log)
    if todo:
        _analyse_all(todo, jobs, log)
    return n, len(todo)


class _Progress:
    """A line on the log every half minute: tables done, time so far, time to go."""

    def __init__(self, total: int, log: Any) -> None:
        self.total, self.log = total, log
        self.done, self.started, self.last = 0, time.monotonic(), 0.0

    def step(self) -> None:
        self.done += 1
        now = time.monotonic()
        if now - self.last > 30 or self.done == self.total:
            self.last = now
            left = (now - self.started) / self.done * (self.total - self.done)
            print(
                f"  {self.done}/{self.total} tables, {now - self.started:.0f} s, "
                f"about {left / 60:.0f} min to go",
                file=self.log,
                flush=True,
            )


def _analyse_all(todo: list[tuple[Scenario, int, str]], jobs: int, log: Any) -> None:
    progress = _Progress(len(todo), log)
    if jobs == 1:  # in this process: no start-up cost, and a debugger sees every table
        for item in todo:
            _task(*item)
            progress.step()
        return
    pool = ProcessPoolExecutor(max_workers=jobs, mp_context=multiprocessing.get_context("spawn"))
    pending: set[Future[dict[str, Any]]] = set()
    queue = iter(todo)
    try:
        # A bounded queue: an interrupt leaves little to cancel.
        for item in itertools.islice(queue, 4 * jobs):
            pending.add(pool.submit(_task, *item))
        while pending:
            finished, pending = wait(pending, return_when=FIRST_COMPLETED)
            for f in finished:
                f.result()
                progress.step()
                nxt = next(queue, None)
                if nxt is not None:
                    pending.add(pool.submit(_task, *nxt))
    except BaseException:
        pool.shutdown(wait=False, cancel_futures=True)
        raise
    pool.shutdown()


def load(
    scenarios: Iterable[Scenario], n: dict[str, int], cache: Path = CACHE
) -> tuple[pd.DataFrame, pd.DataFrame]:
    """The cached rows and facts of the first ``n[name]`` tables of every scenario."""
    frames, metas = [], []
    for s in scenarios:
        for seed in range(1, n[s.name] + 1):
            stored = json.loads(gzip.decompress(_cache_file(cache, s, seed).read_bytes()))
            metas.append(stored["meta"])
            frame = pd.DataFrame(stored["data"], columns=stored["columns"])
            if len(frame):
                frame.insert(0, "seed", seed)
                frame.insert(0, "scenario", s.name)
                frames.append(frame)
    rows = pd.concat(frames, ignore_index=True) if frames else pd.DataFrame()
    return rows, pd.DataFrame(metas)


def measure(
    scenarios: Iterable[Scenario], n: dict[str, int], cache: Path = CACHE
) -> tuple[pd.DataFrame, pd.DataFrame]:
    """The measures of every scenario, one scenario's rows in memory at a time."""
    parts, metas = [], []
    for s in scenarios:
        rows, meta = load([s], n, cache)
        parts.append(aggregate(rows, meta))
        metas.append(meta)
    return pd.concat(parts, ignore_index=True), pd.concat(metas, ignore_index=True)


def _git_commit() -> str:
    try:
        out = subprocess.run(
            ["git", "-C", str(ROOT), "describe", "--always", "--dirty"],
            capture_output=True,
            text=True,
            check=True,
        )
        return out.stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def _write(path: Path, text: str) -> None:
    """Write a file whole or not at all."""
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_text(text)
    os.replace(tmp, path)


def main(argv: list[str] | None = None) -> int:
    # A terminated run shuts its worker processes down (as Ctrl-C does) instead of orphaning them.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--tables",
        type=int,
        default=NULL_TABLES,
        help=f"tables per null scenario (default {NULL_TABLES}; power scenarios get a share)",
    )
    parser.add_argument("--jobs", type=int, default=min(2, os.cpu_count() or 1))
    parser.add_argument("--only", help="comma-separated scenarios (then no docs unless --docs)")
    parser.add_argument("--cache", type=Path, default=CACHE)
    parser.add_argument("--docs", type=Path, help=f"folder of the docs (default {DOCS})")
    parser.add_argument("--baseline", type=Path, help="a calibration.csv of an earlier run")
    args = parser.parse_args(argv)
    if args.tables < 1 or args.jobs < 1:
        parser.error("--tables and --jobs must be at least 1")
    scenarios = by_name(args.only)
    started = time.monotonic()
    n, fresh = run(scenarios, args.tables, args.jobs, args.cache)
    metrics, meta = measure(scenarios, n, args.cache)
    wall = time.monotonic() - started
    sources = sorted(set(meta["source"]) - {""})
    full = counts(scenarios, NULL_TABLES)
    info = dict(
        date=datetime.now(UTC).strftime("%Y-%m-%d"),
        version=zavorer.__version__,
        package=_code_digest().hex()[:12],
        commit=_git_commit(),
        mode="claims.csv" if sources == ["claims.csv"] else "adapter",
        tables=args.tables,
        power_tables=max(1, round(args.tables * POWER)),
        analysed=len(meta),
        fresh=fresh,
        wall=wall,
        cpu=float(meta["seconds"].sum()),
        jobs=args.jobs,
        full_tables=NULL_TABLES,
        full_cpu=sum(
            float(meta.loc[meta["scenario"] == s.name, "seconds"].mean()) * full[s.name]
            for s in scenarios
        ),
    )
    metrics.insert(0, "commit", info["commit"])
    metrics.insert(1, "mode", info["mode"])
    baseline = None
    if args.baseline is not None and args.baseline.exists():
        baseline = read_metrics(args.baseline)
        same = set(baseline[["commit", "mode"]].itertuples(index=False, name=None))
        if same == {(info["commit"], info["mode"])}:
            baseline = None  # this run is the baseline
    text = render(metrics, scenarios, info, baseline)
    docs = args.docs if args.docs is not None else (None if args.only else DOCS)
    if docs is None:
        print(text)
    else:
        docs.mkdir(parents=True, exist_ok=True)
        buffer = metrics.to_csv(index=False, lineterminator="\n", float_format="%.6g")
        _write(docs / "calibration.csv", buffer)
        _write(docs / "calibration.md", text)
        print(f"wrote {docs / 'calibration.md'} and {docs / 'calibration.csv'}", file=sys.stderr)
    print(
        f"{info['analysed']} tables in {wall / 60:.1f} min; a full run needs about "
        f"{info['full_cpu'] / 3600:.1f} CPU-hours",
        file=sys.stderr,
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
