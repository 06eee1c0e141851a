"""The plain-text report of an analysis."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

from .dynamics import Following
from .pipeline import Analysis

__all__ = ["format_report", "strongest_following", "text_table"]

READINGS = {
    "within": "each line's own code pairs, pooled with those of the lines before it in the window",
    "across": "each line's codes connected with its own and those of the lines before it in the window",
}


def text_table(header: Sequence[str], rows: Sequence[Sequence[Any]], indent: str = "  ") -> str:
    """An aligned plain-text table; the first column left-aligned, the others right-aligned.

    Parameters
    ----------
    header : sequence of str
        Column titles.
    rows : sequence of sequences
        Cells; floats are shown with 4 significant digits, p-values should be pre-formatted.
    indent : str
        Put before every line.

    Returns
    -------
    str
    """
    cells = [[_cell(x) for x in row] for row in rows]
    widths = [max([len(h)] + [len(r[k]) for r in cells]) for k, h in enumerate(header)]

    def line(values: Sequence[str]) -> str:
        return "  ".join(
            v.ljust(w) if k == 0 else v.rjust(w) for k, (v, w) in enumerate(zip(values, widths))
        ).rstrip()

    out = [line(header), "  ".join("-" * w for w in widths)] + [line(r) for r in cells]
    return "\n".join(indent + x for x in out)


def _cell(x: Any) -> str:
    if isinstance(x, (float, np.floating)):
        v = float(x)
        if np.isnan(v):
            return "nan"
        if v.is_integer() and abs(v) < 1e15:
            return str(int(v))
        return f"{v:.4f}" if abs(v) < 1000 else f"{v:.4g}"
    return str(x)


def _p(p: float) -> str:
    return "nan" if np.isnan(p) else ("< 1e-12" if p < 1e-12 else f"{p:.3g}")


def _section(title: str) -> list[str]:
    return ["", title, "=" * len(title)]


def strongest_following(analysis: Analysis) -> list[Following]:
    """Per conversation, the ordered pair that follows most clearly.

    Among the pairs whose best lag is positive (the follower comes after the leader) and inside
    the sweep, the one whose mean distance drops most, relative to lag 0, at its best lag.

    Parameters
    ----------
    analysis : Analysis

    Returns
    -------
    list of Following
        At most one per conversation, in conversation order.
    """
    best: dict[str, tuple[float, Following]] = {}
    for f in analysis.following:
        if not 0 < f.best_lag < f.max_lag or not f.distance_at_lag_0 > 0:
            continue
        gain = 1.0 - f.distance_at_best_lag / f.distance_at_lag_0
        if f.conversation not in best or gain > best[f.conversation][0]:
            best[f.conversation] = (gain, f)
    return [best[c][1] for c in analysis.conversations if c in best]


def format_report(analysis: Analysis) -> str:
    """The report of an analysis as plain text, for a terminal or a file.

    Parameters
    ----------
    analysis : Analysis
        The result of :func:`zavorer.analyze`.

    Returns
    -------
    str
    """
    a = analysis
    s = a.settings
    sp = a.space
    out: list[str] = []
    group_sizes = ", ".join(f"{g} ({a.unit_groups.count(g)} units)" for g in a.groups)
    out.append(
        f"{a.source}: {a.n_lines} lines, {len(a.conversations)} conversations, {len(a.units)} units, "
        f"{len(a.nesting.codes)} codes; groups: {group_sizes}"
    )

    out += _section("Nesting")
    if a.nesting.pairs:
        out.append(
            text_table(
                ["nested code in parent", "lines", "shared", "containment"],
                [
                    [f"{p.sub} in {p.parent}", p.lines, p.shared, p.containment]
                    for p in a.nesting.pairs
                ],
            )
        )
    else:
        out.append("  no nested codes")
    for x, y in a.nesting.duplicates:
        out.append(f"  duplicated codes: {x} and {y} are coded on exactly the same lines")
    if a.nesting.dropped():
        out.append(f"  dropping {', '.join(a.nesting.dropped())}: a duplicate adds no information")

    out += _section("Connections")
    out.append(
        f"  window: {s.window} line(s) (a line and up to {s.window - 1} before it, within its conversation)"
    )
    out.append(f"  reading '{s.connect}': {READINGS[s.connect]}")
    total = a.networks.sum(axis=0)
    other_total = a.other_networks.sum(axis=0)
    share = total / total.sum() if total.sum() > 0 else total
    other_share = other_total / other_total.sum() if other_total.sum() > 0 else other_total
    order = np.argsort(-total, kind="stable")[:8]
    out.append(
        text_table(
            [
                "connection",
                f"weight ({s.connect})",
                f"share ({s.connect})",
                f"share ({s.other_connect})",
            ],
            [
                [a.connections[k], float(total[k]), f"{share[k]:.1%}", f"{other_share[k]:.1%}"]
                for k in order
            ],
        )
    )
    gained = np.argsort(-(other_share - share), kind="stable")[:3]
    out.append(
        f"  the '{s.other_connect}' reading ({READINGS[s.other_connect]}) gives "
        f"{other_total.sum() / max(total.sum(), 1e-300):.2f}× the weight; its shares grow most for "
        + ", ".join(f"{a.connections[k]} ({share[k]:.1%} → {other_share[k]:.1%})" for k in gained)
    )
    out.append(
        f"  unit positions under the two readings agree at r = {a.other_agreement:.3f} "
        "(correlation of pairwise unit distances)"
    )

    out += _section("Space")
    out.append(
        "  unit networks normalised to length 1, centred, projected on their principal axes;"
        " loadings are the axes' weights on the connections"
    )
    for axis in range(sp.n_axes):
        plus = ", ".join(f"{n} ({v:+.2f})" for n, v in sp.strongest(axis, +1))
        minus = ", ".join(f"{n} ({v:+.2f})" for n, v in sp.strongest(axis, -1))
        out.append(f"  axis {axis + 1} ({sp.explained[axis]:.1%} of variance)")
        out.append(f"    + end: {plus or '-'}")
        out.append(f"    − end: {minus or '-'}")
    out.append(
        f"  goodness of fit: {sp.fit:.3f} (correlation of pairwise unit distances in network space "
        f"and on the {sp.n_axes} axes)"
    )

    out += _section("Groups")
    conf = f"{s.conf_level:.0%}"
    out.append(
        f"  mean with its {conf} t confidence interval; fence = mean ± {s.iqr_factor:g}·IQR "
        "(a symmetric outlier fence around the group mean, not Tukey's quartile fences)"
    )
    rows: list[list[Any]] = []
    for g in a.summaries:
        member = sp.points[np.array(a.unit_groups) == g.name]
        for axis in range(sp.n_axes):
            outside = int(
                np.sum(
                    (member[:, axis] < g.fence_low[axis]) | (member[:, axis] > g.fence_high[axis])
                )
            )
            rows.append(
                [
                    g.name if axis == 0 else "",
                    axis + 1,
                    g.n_units,
                    float(g.mean[axis]),
                    float(g.ci_low[axis]),
                    float(g.ci_high[axis]),
                    float(g.fence_low[axis]),
                    float(g.fence_high[axis]),
                    outside,
                ]
            )
    out.append(
        text_table(
            [
                "group",
                "axis",
                "units",
                "mean",
                "ci low",
                "ci high",
                "fence low",
                "fence high",
                "outside",
            ],
            rows,
        )
    )
    c = a.comparison
    if c is not None:
        out.append("")
        out.append(
            f"  {c.group_1} (n={c.n1}) vs {c.group_2} (n={c.n2}): Welch t-test, Cohen's d, Wilcoxon "
            f"rank-sum test; t, d and r are positive when {c.group_1} lies higher"
        )
        out.append(
            text_table(
                [
                    "axis",
                    f"mean {c.group_1}",
                    f"mean {c.group_2}",
                    "t",
                    "df",
                    "p",
                    "d",
                    "U",
                    "p (U)",
                    "r",
                ],
                [
                    [
                        axis + 1,
                        float(c.mean_1[axis]),
                        float(c.mean_2[axis]),
                        float(c.t[axis]),
                        float(c.df[axis]),
                        _p(float(c.p_t[axis])),
                        float(c.cohens_d[axis]),
                        float(c.U[axis]),
                        _p(float(c.p_u[axis])),
                        float(c.rank_biserial[axis]),
                    ]
                    for axis in range(sp.n_axes)
                ],
            )
        )
        out.append(
            f"  r: rank-biserial correlation 2U/(n1·n2) − 1, +1 when every {c.group_1} unit lies above "
            f"every {c.group_2} unit, −1 when below"
        )
        towards, away = sp.towards(c.mean_1 - c.mean_2)
        out.append(
            f"  {c.group_1} units lean towards {', '.join(towards) or '-'}; "
            f"{c.group_2} units towards {', '.join(away) or '-'}"
        )

    out += _section("Drift")
    d = a.drift
    if d is None:
        out.append("  too few trajectories")
    else:
        out.append(
            f"  how units move over their conversations: end minus start of their fitted trajectories "
            f"({d.n_units} units; time in line numbers; first {s.settle} lines of a unit left out)"
        )
        out.append(
            text_table(
                ["axis", "mean move", "ci low", "ci high"],
                [
                    [axis + 1, float(d.mean[axis]), float(d.ci_low[axis]), float(d.ci_high[axis])]
                    for axis in range(2)
                ],
            )
        )
        out.append(
            f"  units move towards {', '.join(d.towards) or '-'}; away from {', '.join(d.away) or '-'}"
        )
        degrees = np.bincount([t.degree for t in a.trajectories])
        out.append(
            "  curve degrees (leave-one-out cross-validation): "
            + ", ".join(f"{k}: {n} units" for k, n in enumerate(degrees) if n)
        )
    if a.pairs:
        finite = [p.mean_distance for p in a.pairs if np.isfinite(p.mean_distance)]
        if finite:
            out.append(
                f"  mean distance between the curves of two units of one conversation, where both "
                f"have a path: median {np.median(finite):.3g} over {len(finite)} pairs"
            )

    out += _section("Following")
    out.append(
        "  each line placed by its own code pairs; a follower's line is matched with the leader's "
        f"latest line at least `lag` lines earlier, lags −{s.max_lag} … +{s.max_lag} lines"
    )
    out.append(
        f"  {len(a.following)} ordered pairs in following.csv; per conversation the pair whose "
        "distance drops most from lag 0 to a positive best lag:"
    )
    strongest = strongest_following(a)
    if strongest:
        out.append(
            text_table(
                ["conversation", "leader", "follower", "best lag (lines)", "distance", "at lag 0"],
                [
                    [
                        f.conversation,
                        f.leader,
                        f.follower,
                        f.best_lag,
                        f.distance_at_best_lag,
                        f.distance_at_lag_0,
                    ]
                    for f in strongest
                ],
            )
        )
    else:
        out.append("  no pair follows another at a positive lag")

    if a.notes:
        out += _section("Notes")
        out += [f"  {n}" for n in a.notes]
    return "\n".join(out)
