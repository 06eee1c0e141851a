"""``docs/calibration.md``: the measures of a run (and of a baseline run) as a page.

Nothing is computed here beyond formatting: every number on the page is a row of the measures
(:func:`calibration.measures.aggregate`), which ``docs/calibration.csv`` holds.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

import pandas as pd

from .generator import Scenario
from .measures import LENGTHS

__all__ = ["guidance_matrix", "render"]


def _pct(row: pd.Series | None) -> str:
    if row is None or not row["n"]:
        return "—"
    return f"{100 * row['estimate']:.1f} % [{100 * row['low']:.1f}, {100 * row['high']:.1f}]"


def _md_table(header: list[str], rows: list[list[str]]) -> list[str]:
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    out += ["| " + " | ".join(r) + " |" for r in rows]
    return out


def _knobs(s: Scenario) -> str:
    def show(value: Any) -> str:
        if isinstance(value, float):
            return f"{value:g}"
        if isinstance(value, tuple) and len(value) == 2 and all(isinstance(v, int) for v in value):
            return str(value[0]) if value[0] == value[1] else f"{value[0]}–{value[1]}"
        if isinstance(value, tuple):
            return ", ".join(show(v) for v in value)
        return str(value)

    parts = [f"{k} {show(v)}" for k, v in s.knobs().items() if k != "permutations"]
    if s.permutations:
        parts.append(f"following tested ({s.permutations} permutations)")
    return "; ".join(parts) or "—"


def _by(metrics: pd.DataFrame, keys: list[str]) -> dict[tuple[Any, ...], dict[str, pd.Series]]:
    """Measures of every group of keys, by measure name."""
    out: dict[tuple[Any, ...], dict[str, pd.Series]] = {}
    for _, r in metrics.iterrows():
        out.setdefault(tuple(r[k] for k in keys), {})[r["measure"]] = r
    return out


def _meets(measures: dict[str, pd.Series]) -> str:
    verdicts = [m["meets"] for m in measures.values() if m["meets"]]
    if not verdicts:
        return ""
    return "yes" if all(v == "yes" for v in verdicts) else "**no**"


def _type_one(metrics: pd.DataFrame, kind: str) -> list[str]:
    """The type-I error tables, one per section."""
    m = metrics[(metrics["truth"] == "null") & (metrics["kind"] == kind)]
    out: list[str] = []
    keys = ["section", "test", "axis", "level", "scenario"]
    groups = _by(m, keys)
    for section in sorted({k[0] for k in groups}, key=_section_order):
        following = section == "following"
        header = ["test", "axis", "level", "scenario", "n", "P(p ≤ .05)"]
        header += ["P(p ≤ .01)"] if following else []
        header += ["claims passing"] + (["tables with a passing claim"] if following else [])
        header += ["meets"] if kind == "claim" else []
        body = []
        for key in sorted(k for k in groups if k[0] == section):
            g = groups[key]
            n = g.get("p <= .05", g["passed"])["n"]
            row = [key[1], key[2] or "—", key[3], key[4], str(int(n)), _pct(g.get("p <= .05"))]
            row += [_pct(g.get("p <= .01"))] if following else []
            row += [_pct(g["passed"])]
            row += [_pct(g["tables with a pass"])] if following else []
            row += [_meets(g)] if kind == "claim" else []
            body.append(row)
        out += ["", f"### {section}", ""] + _md_table(header, body)
    return out


def _section_order(section: str) -> tuple[int, str]:
    order = ["groups", "drift", "following", "nesting", "fit"]
    return (order.index(section) if section in order else len(order), section)


def _power(metrics: pd.DataFrame) -> list[str]:
    m = metrics[(metrics["truth"] == "effect") & (metrics["section"] != "following power")]
    groups = _by(m, ["section", "test", "axis", "scenario", "kind"])
    body = []
    for key in sorted(groups, key=lambda k: (_section_order(k[0]), k[1:])):
        g = groups[key]
        body.append(
            [
                key[0] + (" (description)" if key[4] == "description" else ""),
                key[1],
                key[2] or "—",
                key[3],
                str(int(g["passed"]["n"])),
                _pct(g["passed"]),
                _pct(g.get("p <= .05")),
                _pct(g["tables with a pass"]),
            ]
        )
    header = ["section", "test", "axis", "scenario", "n", "claims passing", "P(p ≤ .05)"]
    return _md_table(header + ["tables with a passing claim"], body)


def _guidance(metrics: pd.DataFrame) -> list[str]:
    m = metrics[metrics["section"] == "following power"]
    groups = _by(m, ["scenario", "test", "echo_lag", "echo_rate", "echo_lines"])
    buckets = [name for _, _, name in LENGTHS]

    def order(key: tuple[Any, ...]) -> tuple[Any, ...]:
        first = int(str(key[2]).split("–")[0])
        return (key[0], key[1], first, float(key[3]), buckets.index(key[4]))

    body = []
    for key in sorted(groups, key=order):
        g = groups[key]
        body.append(
            [
                key[0],
                str(key[2]),
                f"{float(key[3]):g}",
                key[4],
                str(int(g["found"]["n"])),
                _pct(g["found"]),
                _pct(g["p <= .05"]),
                _pct(g["found at the planted lag"]),
                _pct(g["labelled follows"]),
            ]
        )
    header = ["scenario", "lag", "rate", "lines", "pairs", "found (claim passes)", "p ≤ .05"]
    return _md_table(header + ["found at the planted lag", "labelled 'follows'"], body)


def _glance(metrics: pd.DataFrame) -> list[str]:
    """One line per test: its error rate over the null scenarios, and how many meet the target."""
    m = metrics[(metrics["truth"] == "null") & metrics["kind"].isin(["claim", "description"])]
    body = []
    for (kind, section, test), g in m.groupby(["kind", "section", "test"], sort=False):
        measure = "p <= .05" if (g["measure"] == "p <= .05").any() else "passed"
        rates = g[(g["measure"] == measure) & (g["n"] > 0)]
        if not len(rates):
            continue
        worst = rates.loc[rates["estimate"].idxmax()]
        where = worst["scenario"] + (f", axis {worst['axis']}" if worst["axis"] else "")
        verdicts = g.groupby(["scenario", "axis"])["meets"].agg(
            lambda v: "" if not any(v) else ("yes" if all(x == "yes" for x in v if x) else "no")
        )
        judged = verdicts[verdicts != ""]
        body.append(
            [
                section + (" (description)" if kind == "description" else ""),
                test,
                "P(p ≤ .05)" if measure == "p <= .05" else "claims passing",
                f"{100 * rates['estimate'].min():.1f} – {100 * rates['estimate'].max():.1f} %",
                where,
                f"{int((judged == 'yes').sum())} of {len(judged)}" if len(judged) else "—",
            ]
        )
    body.sort(key=lambda r: (_section_order(r[0].split(" ")[0]), r[0], r[1]))
    header = ["section", "test", "measure", "over null scenarios", "highest in", "on target"]
    return _md_table(header, body)


def guidance_matrix(metrics: pd.DataFrame, scenario: str = "echo-grid") -> list[str]:
    """The share of planted echoes found, as a grid: lag and length down, echo rate across.

    Each cell: found (the claim passes) and, in brackets, p <= .05, in percent of the pairs.
    """
    m = metrics[(metrics["section"] == "following power") & (metrics["scenario"] == scenario)]
    if not len(m):
        return []
    cells = {
        (str(lag), str(lines), float(rate)): v
        for (lag, lines, rate), v in _by(m, ["echo_lag", "echo_lines", "echo_rate"]).items()
    }
    rates = sorted({k[2] for k in cells})
    buckets = [name for _, _, name in LENGTHS]
    rows = sorted(
        {k[:2] for k in cells}, key=lambda r: (int(r[0].split("–")[0]), buckets.index(r[1]))
    )
    body = []
    for lag, lines in rows:
        row = [lag, lines]
        for rate in rates:
            g = cells.get((lag, lines, rate))
            found = "—" if g is None else f"{100 * g['found']['estimate']:.0f} %"
            row.append(found if g is None else f"{found} ({100 * g['p <= .05']['estimate']:.0f} %)")
        body.append(row)
    return _md_table(["lag", "lines"] + [f"rate {r:g}" for r in rates], body)


def render(
    metrics: pd.DataFrame,
    scenarios: Iterable[Scenario],
    info: dict[str, Any],
    baseline: pd.DataFrame | None = None,
) -> str:
    """``docs/calibration.md`` from the measures of a run (and of a baseline run)."""
    scenarios = list(scenarios)
    adapter = info["mode"] == "adapter"
    times = metrics[metrics["kind"] == "time"].set_index("scenario")
    lines = [
        "# Calibration of the report's tests",
        "",
        "How often does the report claim a group difference, a drift or a following where "
        "there is none, and how often does it find one that was planted? `make calibrate` "
        "answers by simulation. Its generator (`calibration/generator.py`, written for this and "
        "sharing nothing with the demo's) draws coded conversations from latent topics with "
        "their own code combinations, turn-taking with unequal talkativeness and runs, "
        "conversations of varying length, a topic drift shared by each conversation, speakers "
        "whose topics follow an AR(1) latent, random effects of conversations, speakers and "
        "higher clusters, and, where a scenario plants them, group differences, drift, echoes "
        "and a stray one-line unit. Every table is analysed through the public API "
        "(`zavorer.analyze`) and every statement of the report becomes a row (from "
        "`claims.csv`, or rebuilt from today's tables where it does not exist yet: "
        "`calibration/claims.py`). On tables where a statement is false by construction "
        "(*null*), the share of tables with p ≤ .05 is the test's type-I error; where it is "
        "true (*effect*), the share of claims that pass is its power. Intervals are Wilson "
        "95 % intervals. Targets: type-I error at α = 5 % within [2.5 %, 7 %]; for following, "
        "P(p ≤ .05) within [2.5 %, 5.5 %] and P(p ≤ .01) ≤ 1.3 %, and a passing pair in at "
        "most 7 % of null tables; a claim that passes on null tables at most 7 % of the time. "
        "Pairs of one table are not independent, so the intervals over pairs are narrower "
        "than they should be.",
        "",
        f"This run: {info['date']}, zavorer {info['version']} at commit {info['commit']} "
        f"(digest of the installed package and this code: {info['package']}); "
        + (
            "statements rebuilt from today's tables (there is no `claims.csv` yet): **the "
            "audit before the claims**. "
            if adapter
            else "statements read from `claims.csv`. "
        )
        + f"{info['tables']} tables per null scenario, {info['power_tables']} per power "
        f"scenario: {info['analysed']} tables, {info['cpu'] / 3600:.2f} CPU-hours of analysis"
        + (
            f" ({info['fresh']} of them analysed by this invocation in "
            f"{info['wall'] / 60:.0f} min with {info['jobs']} processes). "
            if info["fresh"]
            else " (all read from the cache). "
        )
        + "A full run "
        f"(`make calibrate`: {info['full_tables']} tables per null scenario) needs about "
        f"{info['full_cpu'] / 3600:.1f} CPU-hours: about {info['full_cpu'] / 3600 / 2:.1f} h on "
        "2 idle cores. `make calibrate CALIBRATE_TABLES=60` is a quick look (±6 points).",
        "",
        "## Scenarios",
        "",
        "Defaults of every knob: 16 conversations of 80–240 lines, 3–5 speakers, talkativeness "
        "spread 0.6 (SD of log weights), runs 0.3, two groups between conversations, no drift, "
        "no random effects, no echo; 8 codes from 5 topics; the analysis's default settings "
        "(window 4, `within`), with the following test (999 permutations) only where a "
        "scenario calibrates it.",
        "",
    ]
    body = []
    for s in scenarios:
        t = times.loc[s.name] if s.name in times.index else None
        body.append(
            [
                s.name,
                str(int(t["n"])) if t is not None else "0",
                t["detail"].split(" ")[0] if t is not None else "—",
                s.purpose,
                _knobs(s),
            ]
        )
    lines += _md_table(["scenario", "tables", "lines", "what it holds", "knobs"], body)
    lines += [
        "",
        "## At a glance",
        "",
        "Each test's type-I error over the null scenarios (every scenario and axis where what "
        "it tests was not planted; for a statement without a p-value, how often it is made), "
        "and in how many of them it meets its target.",
        "",
    ]
    lines += _glance(metrics)
    lines += ["", "## Type-I error: the report's statements on null tables"]
    if adapter:
        lines += [
            "",
            "Today's report rests its group sentence on the unit-level Welch test and prints "
            "the rank-sum test and the mixed model beside it; drift is read from t intervals "
            "of the trajectories' end − start; following from the permutation test and the "
            "sweep's label. Each is a row here. The drift p-value is the one the interval "
            "inverts.",
        ]
    lines += _type_one(metrics, "claim")
    if (metrics["kind"] == "description").any():
        lines += [
            "",
            "## Unit-level tests (description, not claims)",
            "",
            "The Welch and rank-sum tests on units that `comparison.csv` keeps: they treat "
            "the units of one conversation as independent. Shown to say how far off they are.",
        ]
        lines += _type_one(metrics, "description")
    lines += ["", "## Power on planted effects", ""] + _power(metrics)
    if (metrics["section"] == "following power").any():
        lines += [
            "",
            "## Following: the share of planted echoes found",
            "",
            "By conversation length, echo rate (the share of the follower's lines that repeat "
            "the leader's latest line at least *l* lines earlier) and lag *l*. *Found*: the "
            "pair's claim passes (q < .05 after Benjamini–Hochberg over all tested pairs); "
            "*at the planted lag*: found, with a best lag inside the planted range; for echoes "
            "beyond the largest lag tried (10) a find is at a spurious lag. A researcher "
            "whose design has fewer lines or rarer echoes than a row should read "
            '"not significant" as "not seen", not as "absent". In each cell of the grid '
            "(the echo-grid scenario): found, and in brackets p ≤ .05, in percent of the "
            "planted pairs; the table after it gives the pairs and the intervals.",
            "",
        ]
        lines += guidance_matrix(metrics) + [""] + _guidance(metrics)
    failing = metrics[metrics["kind"] == "error"]
    lines += ["", "## Runs that fail", ""]
    if len(failing):
        lines += _md_table(
            ["scenario", "what fails", "tables", "share", "message"],
            [
                [
                    r["scenario"],
                    r["test"],
                    str(int(r["n"])),
                    _pct(r),
                    f"`{str(r['detail']).rstrip(':')}`",
                ]
                for _, r in failing.iterrows()
            ],
        )
    else:
        lines.append("None: every table was analysed and its report formatted.")
    lines += ["", "## Time", ""]
    lines += _md_table(
        ["scenario", "tables", "CPU seconds per table"],
        [
            [name, str(int(r["n"])), f"{r['estimate']:.2f}"]
            for name, r in times.sort_index().iterrows()
        ],
    )
    if baseline is not None:
        before = baseline.iloc[0]
        lines += [
            "",
            f"## Before: commit {before['commit']} ({before['mode']})",
            "",
            "The type-I error of the statements the report made before, from "
            "`docs/calibration-before.csv`: at a glance, then in full.",
            "",
        ]
        lines += _glance(baseline)
        lines += _type_one(baseline, "claim")
    return "\n".join(lines) + "\n"
