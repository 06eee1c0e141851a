"""The statements an analysis makes, one row each, and what a generated table planted behind them.

An analysis is read from its ``claims.csv``: one row per statement of the report, with its
section, subject, axis, test, level of replication, n, statistic, p, q and whether it passed.
The unit-level tests of ``comparison.csv`` are kept beside the claims as description
(``kind="description"``). (The audit of the code before the claims existed rebuilt these rows
from the tables it printed; its numbers are kept in ``docs/calibration-before.csv``.)

Rows are then labelled with what the generator planted: ``null`` where the statement is false
by construction, ``effect`` where it is true, empty where neither holds.
"""

from __future__ import annotations

import re
from collections.abc import Sequence
from typing import Any

import numpy as np
import pandas as pd

import zavorer

from .generator import Echo, Scenario, Table

__all__ = ["COLUMNS", "CLAIMS", "statements", "label", "lag_label"]

CLAIMS = "claims.csv"
COLUMNS = (
    "kind",
    "section",
    "subject",
    "axis",
    "claim",
    "test",
    "level",
    "n",
    "statistic",
    "p",
    "q",
    "passed",
    "conversation",
    "leader",
    "follower",
    "best_lag",
    "result",
)
# What the report prints when it reads a lean or a direction (zavorer.present.report).
LEAN = re.compile(r"^  \S.* units lean towards ", re.MULTILINE)
DIRECTION = re.compile(r"^  units move towards ", re.MULTILINE)


def _row(**values: Any) -> dict[str, Any]:
    row: dict[str, Any] = dict.fromkeys(COLUMNS, None)
    row.update(values)
    return row


def _truthy(value: Any) -> bool:
    if isinstance(value, str):
        return value.strip().lower() in ("true", "1", "yes")
    return bool(value) if value is not None and not pd.isna(value) else False


def _unit_tests(comparison: pd.DataFrame, alpha: float, kind: str) -> list[dict[str, Any]]:
    """The unit-level tests of comparison.csv (two groups, or overall and pairwise)."""
    out = []
    several = "test" in comparison.columns
    for r in comparison.to_dict("records"):
        axis = int(r["axis"])
        if several and r["test"] in ("Kruskal-Wallis", "Alexander-Govern"):
            name = "Kruskal–Wallis" if r["test"] == "Kruskal-Wallis" else "Alexander–Govern"
            p = float(r["p"])
            out.append(
                _row(
                    kind=kind,
                    section="groups",
                    subject=str(r["groups"]),
                    axis=axis,
                    claim=f"the groups differ on axis {axis}",
                    test=f"{name} on units",
                    level="unit",
                    statistic=float(r["statistic"]),
                    p=p,
                    q=p,
                    passed=p < alpha,
                )
            )
            continue
        pair = f"{r['group_1']} vs {r['group_2']}"
        holm = ", Holm over pairs" if several else ""
        for test, stat, p_name in (("Welch t", "t", "p_t"), ("Wilcoxon rank-sum", "U", "p_u")):
            p = float(r[p_name])
            q = float(r[f"{p_name}_holm"]) if several else p
            out.append(
                _row(
                    kind=kind,
                    section="groups",
                    subject=pair,
                    axis=axis,
                    claim=f"{pair} differ on axis {axis}",
                    test=f"{test} on units{holm}",
                    level="unit",
                    n=int(r["n1"]) + int(r["n2"]),
                    statistic=float(r[stat]),
                    p=p,
                    q=q,
                    passed=q < alpha,
                )
            )
    return out


def _name(name: str) -> re.Pattern[str]:
    """A unit or conversation name as a whole token of a sentence."""
    return re.compile(r"(?<![\w-])" + re.escape(name) + r"(?![\w-])")


def _pairs_of_claims(claims: pd.DataFrame, following: pd.DataFrame | None) -> pd.DataFrame:
    """Attach to following claims the pair (and its sweep) they are about.

    Explicit ``conversation``/``leader``/``follower`` columns are used when the claims have
    them; otherwise the pair is the one whose conversation, leader and follower the subject
    names, the leader first.
    """
    out = claims.copy()
    for column in ("conversation", "leader", "follower", "best_lag", "result"):
        if column not in out.columns:
            out[column] = None
    if following is None or not len(following):
        return out
    sweep = {
        (r["conversation"], r["leader"], r["follower"]): r for r in following.to_dict("records")
    }
    pattern: dict[str, re.Pattern[str]] = {}
    for key in sweep:
        for name in key:
            pattern.setdefault(name, _name(name))
    by_conversation: dict[str, list[tuple[str, str]]] = {}
    for conv, leader, follower in sweep:
        by_conversation.setdefault(conv, []).append((leader, follower))

    def named(subject: str) -> tuple[str, str, str] | None:
        for conv, members in by_conversation.items():
            if not pattern[conv].search(subject):
                continue
            for leader, follower in members:
                first, second = pattern[leader].search(subject), pattern[follower].search(subject)
                if first and second and first.start() < second.start():
                    return (conv, leader, follower)
        return None

    records = out.to_dict("records")
    for r in records:
        if r["section"] != "following":
            continue
        given = (r["conversation"], r["leader"], r["follower"])
        if all(isinstance(x, str) for x in given):
            key: tuple[str, str, str] | None = given
        else:
            key = named(str(r["subject"]))
        if key is None:
            continue
        r["conversation"], r["leader"], r["follower"] = key
        matched = sweep.get(key)
        if matched is not None:
            lag = matched["best_lag"]
            r["best_lag"] = None if pd.isna(lag) else int(lag)
            r["result"] = matched["result"]
    for column in ("conversation", "leader", "follower", "best_lag", "result"):
        out[column] = pd.Series([r[column] for r in records], index=out.index, dtype=object)
    return out


def statements(a: zavorer.Analysis) -> tuple[pd.DataFrame, str]:
    """Every statement of an analysis as a row, and where the rows came from.

    Parameters
    ----------
    a : zavorer.Analysis

    Returns
    -------
    rows : pandas.DataFrame
        Columns ``COLUMNS``; ``kind`` is "claim", "description" (unit-level tests beside the
        claims) or "error" (the report could not be formatted: ``claim`` holds the message).
    source : str
        "claims.csv".
    """
    tables = a.tables()
    errors = []
    try:
        report: str | None = zavorer.format_report(a)
    except Exception as e:  # a crash of the report is a finding, not the end of the run
        report = None
        errors.append(
            _row(
                kind="error",
                section="run",
                test="report is formatted",
                claim=f"{type(e).__name__}: {str(e).splitlines()[0] if str(e) else ''}".strip(),
                passed=False,
            )
        )
    claims = tables[CLAIMS].copy()
    claims["kind"] = "claim"
    claims = _pairs_of_claims(claims, tables.get("following.csv"))
    rows = claims.to_dict("records")
    comparison = tables.get("comparison.csv")
    if comparison is not None:
        rows += _unit_tests(comparison, 1.0 - a.settings.conf_level, "description")
    source = "claims.csv"
    del report  # formatted only to catch a crash of the report
    frame = pd.DataFrame(rows + errors)
    for column in COLUMNS:
        if column not in frame.columns:
            frame[column] = None
    frame = frame[list(COLUMNS)]
    frame["passed"] = [_truthy(v) for v in frame["passed"]]
    for column in ("p", "q", "statistic"):
        frame[column] = pd.to_numeric(frame[column], errors="coerce")
    return frame, source


def lag_label(lags: Sequence[int]) -> str:
    """A lag range as the documentation writes it: "3", or "3–6"."""
    lo, hi = int(lags[0]), int(lags[1])
    return str(lo) if lo == hi else f"{lo}–{hi}"


def label(rows: pd.DataFrame, scenario: Scenario, table: Table) -> pd.DataFrame:
    """Add what was planted behind every row: ``truth`` and, for following, the echo.

    ``truth`` is "effect" where the statement is true by construction (a planted group
    difference, a planted drift, the planted leader → follower, the planted nested code),
    "null" where it is false by construction, and empty where it is neither (the planted pair
    read the other way round, sections with nothing planted to compare, errors).
    """
    out = rows.copy()
    planted = {(e.conversation, e.leader, e.follower): e for e in table.echoes}
    reverse = {(e.conversation, e.follower, e.leader) for e in table.echoes}
    truth: list[str] = []
    echo: list[Echo | None] = []
    for r in out.to_dict("records"):
        section, e = r["section"], None
        if section == "groups":
            t = "effect" if scenario.group_effect else "null"
        elif section == "drift":
            t = "effect" if scenario.drift else "null"
        elif section == "following":
            key = (r["conversation"], r["leader"], r["follower"])
            if isinstance(r["conversation"], str):
                e = planted.get(key)  # type: ignore[arg-type]
                t = "effect" if e is not None else ("" if key in reverse else "null")
            else:  # a statement about no pair in particular
                t = "" if table.echoes else "null"
        elif section == "nesting":
            nested = table.nested
            t = (
                "effect"
                if nested is not None
                and _name(nested[0]).search(str(r["subject"]))
                and _name(nested[1]).search(str(r["subject"]))
                else "null"
            )
        else:
            t = ""
        truth.append(t)
        echo.append(e)
    out["truth"] = truth
    out["echo_rate"] = [e.rate if e else np.nan for e in echo]
    out["echo_lag"] = [lag_label(e.lags) if e else "" for e in echo]
    out["echo_lines"] = [e.lines if e else np.nan for e in echo]
    return out
