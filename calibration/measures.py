"""What a calibration run found: measures with Wilson intervals and targets.

:func:`aggregate` turns the labelled statements of many tables into measures per scenario and
(section, test, axis): the share of p-values at or below .05 and .01, the share of claims that
pass and of tables with a passing claim, each with its Wilson interval and its target where it
has one; the power of following by conversation length, echo rate and lag; the runs that fail
and the time per table. The page (:mod:`calibration.page`) is written from these measures
alone, so an earlier run's ``calibration.csv`` (:func:`read_metrics`) can be shown beside a new
one.
"""

from __future__ import annotations

import math
from typing import Any

import pandas as pd

__all__ = ["LENGTHS", "wilson", "target", "aggregate", "read_metrics"]

Z = 1.959963984540054  # the normal 97.5 % quantile
# Conversation lengths of the following power table.
LENGTHS = ((0, 120, "< 120"), (120, 240, "120–239"), (240, math.inf, ">= 240"))


def wilson(k: int, n: int) -> tuple[float, float]:
    """Wilson score 95 % interval of a proportion k / n (NaN for n = 0)."""
    if n == 0:
        return math.nan, math.nan
    p = k / n
    centre = (p + Z * Z / (2 * n)) / (1 + Z * Z / n)
    half = Z * math.sqrt(p * (1 - p) / n + Z * Z / (4 * n * n)) / (1 + Z * Z / n)
    return max(0.0, centre - half), min(1.0, centre + half)


def target(truth: str, kind: str, section: str, measure: str) -> tuple[float, float] | None:
    """The range a measure must fall in, where it has one.

    Type-I error of a claim's test at α = 5 %: within [2.5 %, 7 %] (following: [2.5 %, 5.5 %],
    and at most 1.3 % at α = 1 %); a false claim on null tables at most 7 % of the time
    (following: in at most 7 % of the tables, Benjamini–Hochberg's guarantee under a complete
    null). Description and power have none.
    """
    if truth != "null" or kind != "claim":
        return None
    following = section == "following"
    if measure == "p <= .05":
        return (0.025, 0.055) if following else (0.025, 0.07)
    if measure == "p <= .01":
        return (0.0, 0.013) if following else None
    if measure == "passed":
        return None if following else (0.0, 0.07)
    if measure == "tables with a pass":
        return (0.0, 0.07) if following else None
    return None


def _axis(value: Any) -> str:
    if value is None or (isinstance(value, float) and math.isnan(value)) or value == "":
        return ""
    try:
        return str(int(float(value)))
    except (TypeError, ValueError):
        return str(value)


def _measures(group: pd.DataFrame, tables: int) -> list[tuple[str, int, int]]:
    """(measure, k, n) of one group of rows."""
    p = pd.to_numeric(group["p"], errors="coerce")
    finite = p.notna()
    passed = group["passed"].astype(bool)
    any_pass = passed.groupby(group["seed"]).any()
    out = []
    if finite.any():
        out.append(("p <= .05", int((p[finite] <= 0.05).sum()), int(finite.sum())))
        out.append(("p <= .01", int((p[finite] <= 0.01).sum()), int(finite.sum())))
    out.append(("passed", int(passed.sum()), len(group)))
    out.append(("tables with a pass", int(any_pass.sum()), tables))
    return out


def _bucket(lines: float) -> str:
    for lo, hi, name in LENGTHS:
        if lo <= lines < hi:
            return name
    return ""


def _in_range(lag: Any, label: str) -> bool:
    if lag is None or pd.isna(lag) or not label:
        return False
    lo, _, hi = label.partition("–")
    return int(lo) <= int(lag) <= int(hi or lo)


def aggregate(rows: pd.DataFrame, meta: pd.DataFrame) -> pd.DataFrame:
    """Every measure of every (scenario, truth, kind, section, test, axis), with its interval.

    Returns
    -------
    pandas.DataFrame
        Columns scenario, truth, kind, section, test, axis, level, detail, measure, k, n,
        estimate, low, high, target_low, target_high, meets.
    """
    tables = meta.groupby("scenario").size().to_dict()
    out: list[dict[str, Any]] = []

    def add(keys: dict[str, Any], measure: str, k: int, n: int) -> None:
        low, high = wilson(k, n)
        goal = target(keys["truth"], keys["kind"], keys["section"], measure)
        estimate = k / n if n else math.nan
        meets = "" if goal is None or not n else ("yes" if goal[0] <= estimate <= goal[1] else "no")
        out.append(
            keys
            | dict(
                measure=measure,
                k=k,
                n=n,
                estimate=estimate,
                low=low,
                high=high,
                target_low=goal[0] if goal else math.nan,
                target_high=goal[1] if goal else math.nan,
                meets=meets,
            )
        )

    if len(rows):
        rows = rows.copy()
        rows["axis"] = rows["axis"].map(_axis)
        rows["truth"] = rows["truth"].fillna("")
        statements = rows[rows["kind"] != "error"]
        keys = ["scenario", "truth", "kind", "section", "test", "axis"]
        for key, group in statements.groupby(keys, sort=True, dropna=False):
            base = dict(zip(keys, key)) | dict(
                level=str(group["level"].dropna().iloc[0]) if group["level"].notna().any() else "",
                detail="",
            )
            for measure, k, n in _measures(group, tables[key[0]]):
                add(base, measure, k, n)
        # Power of following by conversation length, echo rate and lag (the tested pairs).
        planted = statements[
            (statements["section"] == "following")
            & (statements["truth"] == "effect")
            & (statements["kind"] == "claim")
            & pd.to_numeric(statements["p"], errors="coerce").notna()
        ].copy()
        if len(planted):
            planted["bucket"] = planted["echo_lines"].map(_bucket)
            for (scenario, test, lag, rate, bucket), group in planted.groupby(
                ["scenario", "test", "echo_lag", "echo_rate", "bucket"], sort=True
            ):
                base = dict(
                    scenario=scenario,
                    truth="effect",
                    kind="claim",
                    section="following power",
                    test=test,
                    axis="",
                    level="pair",
                    detail=f"lag {lag}; rate {rate:g}; {bucket} lines",
                    echo_lag=lag,
                    echo_rate=rate,
                    echo_lines=bucket,
                )
                passed = group["passed"].astype(bool)
                at_lag = [
                    bool(ok) and _in_range(best, lag) for ok, best in zip(passed, group["best_lag"])
                ]
                add(base, "found", int(passed.sum()), len(group))
                add(base, "p <= .05", int((group["p"] <= 0.05).sum()), len(group))
                add(base, "found at the planted lag", int(sum(at_lag)), len(group))
                add(base, "labelled follows", int((group["result"] == "follows").sum()), len(group))
        errors = rows[rows["kind"] == "error"]
        for (scenario, test), group in errors.groupby(["scenario", "test"], sort=True):
            base = dict(
                scenario=scenario,
                truth="",
                kind="error",
                section="run",
                test=test,
                axis="",
                level="",
                detail=str(group["claim"].value_counts().index[0]),
            )
            add(base, "tables failing", int(group["seed"].nunique()), tables[scenario])
    for scenario, group in meta.groupby("scenario", sort=True):
        base = dict(
            scenario=scenario,
            truth="",
            kind="time",
            section="run",
            test="CPU seconds per table",
            axis="",
            level="",
            detail=f"{group['lines'].mean():.0f} lines per table",
        )
        out.append(
            base
            | dict(
                measure="mean",
                k=len(group),
                n=len(group),
                estimate=float(group["seconds"].mean()),
                low=math.nan,
                high=math.nan,
                target_low=math.nan,
                target_high=math.nan,
                meets="",
            )
        )
    return pd.DataFrame(out)


def read_metrics(path: Any) -> pd.DataFrame:
    """The measures of an earlier run, as :func:`aggregate` returned them, from its CSV file."""
    text = ["commit", "mode", "scenario", "truth", "kind", "section", "test", "axis", "level"]
    text += ["detail", "measure", "meets", "echo_lag", "echo_lines"]
    frame = pd.read_csv(path, dtype=str, keep_default_na=False)
    for column in frame.columns:
        if column not in text:
            frame[column] = pd.to_numeric(frame[column].mask(frame[column] == ""))
    return frame
