"""The plain-text report of an analysis: a formatter of what the analysis computed.

Nothing is computed here: every number comes from the :class:`~zavorer.results.Analysis` and is
also in one of its tables (:mod:`zavorer.tables`). Where a quantity is undefined the report says
so instead of printing a number or reading a meaning into it.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any

import numpy as np

from .following import Following
from .groups import GroupComparison
from .records import Records
from .results import Analysis
from .space import Space

__all__ = ["format_report", "text_table"]

READINGS = {
    "within": "each line's own code pairs, pooled with those of the lines before it in the window",
    "across": "each line's codes connected with its own and those of the lines before it in the window",
}
UNDEFINED = "n/a"


def text_table(header: Sequence[str], rows: Sequence[Sequence[Any]], indent: str = "  ") -> str:
    """An aligned plain-text table; the first column left-aligned, the others right-aligned.

    Parameters
    ----------
    header : sequence of str
        Column titles.
    rows : sequence of sequences
        Cells; floats are shown with 4 significant digits and NaN as "n/a"; p-values should be
        pre-formatted.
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
        if math.isnan(v):
            return UNDEFINED
        if v.is_integer() and abs(v) < 1e15:
            return str(int(v))
        text = f"{v:.4f}" if abs(v) < 1000 else f"{v:.4g}"
        return "0.0000" if text == "-0.0000" else text  # rounding leaves no sign
    return str(x)


def _p(p: float) -> str:
    return UNDEFINED if math.isnan(p) else ("< 1e-12" if p < 1e-12 else f"{p:.3g}")


def _section(title: str) -> list[str]:
    return ["", title, "=" * len(title)]


def _names(names: Sequence[str]) -> str:
    return ", ".join(names) or "-"


def _count(n: int, one: str, many: str | None = None) -> str:
    return f"{n} {one if n == 1 else (many or one + 's')}"


def _header(a: Analysis) -> list[str]:
    groups = (
        "groups: " + ", ".join(f"{g} ({_count(n, 'unit')})" for g, n in a.group_sizes.items())
        if a.groups
        else "no groups"
    )
    out = [
        f"{a.source}: {_count(a.n_lines, 'line')}, {_count(len(a.conversations), 'conversation')}, "
        f"{_count(len(a.units), 'unit')}, {_count(len(a.nesting.codes), 'code')}; {groups}"
    ]
    inputs = a.provenance.inputs
    formats = list(dict.fromkeys(f.format for f in inputs))
    if len(inputs) == 1:
        out.append(f"  read {inputs[0].name}: {inputs[0].format}, {inputs[0].rows} rows")
    elif inputs:
        shown = (
            formats[0] if len(formats) == 1 else "; ".join(f"{f.name}: {f.format}" for f in inputs)
        )
        out.append(f"  read {len(inputs)} files, {a.n_rows} rows: {shown}")
    if a.provenance.skipped:
        out.append(f"  not read: {', '.join(a.provenance.skipped)} (not a data file)")
    if a.n_rows != a.n_lines:
        out.append(f"  {a.n_rows} rows of code labels make {a.n_lines} lines")
    columns = a.provenance.columns
    how = "named with --codes" if columns.codes is not None else "columns of 0/1 values"
    if columns.long is not None:
        how = f"labels of column {columns.long!r}"
    out.append(f"  codes ({how}): {', '.join(a.nesting.codes)}")
    if a.left_out:
        out.append("  left out (not codes): " + "; ".join(f"{c} ({why})" for c, why in a.left_out))
    return out


def _nesting(a: Analysis) -> list[str]:
    nest = a.nesting
    out = _section("Nesting")
    if nest.pairs:
        out.append(
            text_table(
                ["nested code in parent", "lines", "shared", "containment"],
                [[f"{p.sub} in {p.parent}", p.lines, p.shared, p.containment] for p in nest.pairs],
            )
        )
    else:
        out.append("  no nested codes")
    for x, y in nest.duplicates:
        out.append(f"  duplicated codes: {x} and {y} are coded on exactly the same lines")
    lines = dict(zip(nest.codes, nest.code_lines))
    for c in nest.constant:
        out.append(
            f"  {c} is coded on every line ({lines[c]}): it connects with every other code on "
            "every line and is not tested as a parent"
        )
    if nest.never_used:
        out.append(f"  never used: {', '.join(nest.never_used)}")
    if nest.dropped():
        out.append(
            f"  dropping {', '.join(nest.dropped())}: a duplicate or unused code adds no information"
        )
    return out


def _connections(a: Analysis) -> list[str]:
    s = a.settings
    out = _section("Connections")
    out.append(
        f"  window: {s.window} line(s) (a line and up to {s.window - 1} before it, within its "
        "conversation)"
    )
    out.append(f"  reading '{s.connect}': {READINGS[s.connect]}")
    w = a.weights
    weight = w[f"weight_{s.connect}"].to_numpy()
    share = w[f"share_{s.connect}"].to_numpy()
    other = w[f"share_{s.other_connect}"].to_numpy()
    order = np.argsort(-weight, kind="stable")[:8]
    out.append(
        text_table(
            [
                "connection",
                f"weight ({s.connect})",
                f"share ({s.connect})",
                f"share ({s.other_connect})",
            ],
            [
                [a.connections[k], float(weight[k]), f"{share[k]:.1%}", f"{other[k]:.1%}"]
                for k in order
            ],
        )
    )
    index = {c: k for k, c in enumerate(a.connections)}
    if math.isnan(a.weight_ratio):
        out.append(f"  no connection carries weight under the '{s.connect}' reading")
    else:
        grows = (
            "its shares grow most for "
            + ", ".join(
                f"{c} ({share[index[c]]:.1%} → {other[index[c]]:.1%})" for c in a.share_gains
            )
            if a.share_gains
            else "no connection's share grows by a tenth of a percentage point or more"
        )
        out.append(
            f"  the '{s.other_connect}' reading ({READINGS[s.other_connect]}) gives "
            f"{a.weight_ratio:.2f}× the weight; {grows}"
        )
    if math.isnan(a.other_agreement):
        out.append(
            "  agreement of unit positions under the two readings: undefined (fewer than three "
            "units placed under both, or distances that do not vary)"
        )
    else:
        out.append(
            f"  unit positions under the two readings agree at r = {a.other_agreement:.3f} "
            "(correlation of pairwise unit distances"
            + (
                ")"
                if a.other_agreement_sample is None
                else f", estimated on a fixed random sample of {a.other_agreement_sample:,} units)"
            )
        )
    return out


def _space(a: Analysis) -> list[str]:
    out = _section("Space")
    sp = a.space
    if a.empty_units:
        out.append(
            f"  {_count(len(a.empty_units), 'unit')} with an empty network (no line of theirs "
            f"connects two codes) left out of the space and the tests: {_names(a.empty_units[:10])}"
            + (f" and {len(a.empty_units) - 10} more" if len(a.empty_units) > 10 else "")
        )
    if sp is None:
        out.append("  no space: see the notes")
        return out
    r = sp.rotation
    if r is None:
        out.append(
            f"  {len(sp.units)} unit networks normalised to length 1, centred, projected on their "
            "principal axes; loadings are the axes' weights on the connections"
        )
    else:
        out.append(
            f"  {len(sp.units)} unit networks normalised to length 1 and centred; the space is "
            f"rotated: axis 1 runs from the mean network of {r.group_2} to that of {r.group_1} "
            f"({r.group_1} at its + end), the further axes are the principal axes of what "
            "remains; loadings are the axes' weights on the connections"
        )
    if sp.n_axes < a.settings.n_axes:
        out.append(
            f"  the networks span {_count(sp.dimensions, 'dimension')}: "
            f"{_count(sp.n_axes, 'axis', 'axes')} instead of {a.settings.n_axes}"
        )
    for axis in range(sp.n_axes):
        plus = ", ".join(f"{n} ({v:+.2f})" for n, v in sp.strongest(axis, +1))
        minus = ", ".join(f"{n} ({v:+.2f})" for n, v in sp.strongest(axis, -1))
        out.append(f"  axis {axis + 1} ({sp.explained[axis]:.1%} of variance)")
        out.append(f"    + end: {plus or '-'}")
        out.append(f"    − end: {minus or '-'}")
    out.append(f"  {fit_sentence(sp)}")
    return out


def fit_sentence(sp: Space) -> str:
    """The goodness of fit of a space in words, saying when it was estimated on a sample."""
    if math.isnan(sp.fit):
        return f"goodness of fit: {sp.fit_note}"
    what = (
        f"correlation of pairwise unit distances in network space and on the "
        f"{_count(sp.n_axes, 'axis', 'axes')}"
    )
    if sp.fit_sample is None:
        return f"goodness of fit: {sp.fit:.3f} ({what})"
    interval = (
        f"95 % interval {sp.fit_low:.3f} … {sp.fit_high:.3f}"
        if math.isfinite(sp.fit_low) and math.isfinite(sp.fit_high)
        else "no interval: the distances of a further sample do not vary"
    )
    return (
        f"goodness of fit: {sp.fit:.3f} ({what}, estimated on {sp.fit_sample:,} of "
        f"{len(sp.points):,} units, a fixed random sample; {interval})"
    )


def _groups(a: Analysis) -> list[str]:
    s = a.settings
    out = _section("Groups")
    if not a.groups:
        out.append("  no group column: no group intervals or comparison")
        return out
    if not a.summaries:
        out.append("  no space: no group intervals or comparison")
        return out
    out.append(
        f"  mean with its {s.conf_level:.0%} t confidence interval; fence = mean ± "
        f"{s.iqr_factor:g}·IQR (a symmetric outlier fence around the group mean, not Tukey's "
        "quartile fences); both need at least two units"
    )
    rows: list[list[Any]] = []
    for g in a.summaries:
        for axis in range(len(g.mean)):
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
                    float(g.outside[axis]),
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
    if a.overall is not None:
        out += _overall(a)
    c = a.comparison
    if c is None:
        return out
    mixed = _mixed(a)
    m = a.mixed
    if m is not None and m.between_conversations:
        out.append("")
        out.append(
            f"  every conversation holds units of one group only: the conversation, not the "
            f"unit, is the unit of replication ({m.n_conversations} conversations). The mixed "
            "model comes first; the unit-level tests after it treat the "
            f"{c.n1 + c.n2} units as independent and overstate the evidence."
        )
        out += mixed
    out += _pair(a, c)
    if m is not None and not m.between_conversations:
        out += mixed
    return out


def _overall(a: Analysis) -> list[str]:
    o = a.overall
    assert o is not None
    out = [
        "",
        f"  {len(o.groups)} groups compared on every axis: Kruskal–Wallis test (ranks) and "
        "Alexander–Govern test (means, unequal variances allowed)",
        text_table(
            ["axis", "H", "df", "p (H)", "A", "p (A)"],
            [
                [
                    axis + 1,
                    float(o.kruskal_h[axis]),
                    float(o.kruskal_df[axis]),
                    _p(float(o.kruskal_p[axis])),
                    float(o.alexander_govern_a[axis]),
                    _p(float(o.alexander_govern_p[axis])),
                ]
                for axis in range(len(o.kruskal_h))
            ],
        ),
    ]
    if o.note:
        out.append(f"  {o.note}")
    out.append(
        f"  every pair: Welch t-test and Wilcoxon rank-sum test, p-values adjusted by Holm's "
        f"method over the {len(a.pairwise)} pairs (per axis and test)"
    )
    rows: list[list[Any]] = []
    for pair in a.pairwise:
        for axis in range(len(pair.t)):
            rows.append(
                [
                    f"{pair.group_1} vs {pair.group_2}" if axis == 0 else "",
                    axis + 1,
                    float(pair.mean_1[axis] - pair.mean_2[axis]),
                    float(pair.t[axis]),
                    _p(float(pair.p_t_holm[axis])) if pair.p_t_holm is not None else UNDEFINED,
                    float(pair.rank_biserial[axis]),
                    _p(float(pair.p_u_holm[axis])) if pair.p_u_holm is not None else UNDEFINED,
                ]
            )
    out.append(
        text_table(["pair", "axis", "difference", "t", "p (Holm)", "r", "p (U, Holm)"], rows)
    )
    return out


def _pair(a: Analysis, c: GroupComparison) -> list[str]:
    s = a.settings
    out = [""]
    out.append(
        f"  {c.group_1} (n={c.n1}) vs {c.group_2} (n={c.n2}): Welch t-test, Cohen's d, Wilcoxon "
        f"rank-sum test; t, d and r are positive when {c.group_1} lies higher"
    )
    holm = c.p_t_holm is not None and c.p_u_holm is not None
    columns: list[tuple[str, Any]] = [
        ("axis", lambda k: k + 1),
        (f"mean {c.group_1}", lambda k: float(c.mean_1[k])),
        (f"mean {c.group_2}", lambda k: float(c.mean_2[k])),
        ("t", lambda k: float(c.t[k])),
        ("df", lambda k: float(c.df[k])),
        ("p", lambda k: _p(float(c.p_t[k]))),
    ]
    if holm:
        columns.append(("p (Holm)", lambda k: _p(float(c.p_t_holm[k]))))  # type: ignore[index]
    columns += [
        ("d", lambda k: float(c.cohens_d[k])),
        ("U", lambda k: float(c.U[k])),
        ("p (U)", lambda k: _p(float(c.p_u[k]))),
    ]
    if holm:
        columns.append(("p (U, Holm)", lambda k: _p(float(c.p_u_holm[k]))))  # type: ignore[index]
    columns.append(("r", lambda k: float(c.rank_biserial[k])))
    header = [name for name, _ in columns]
    rows = [[cell(k) for _, cell in columns] for k in range(len(c.t))]
    out.append(text_table(header, rows))
    out.append(
        f"  r: rank-biserial correlation 2U/(n1·n2) − 1, +1 when every {c.group_1} unit lies "
        f"above every {c.group_2} unit, −1 when below"
    )
    alpha = 1.0 - s.conf_level
    p_used = c.p_t_holm if c.p_t_holm is not None else c.p_t
    if a.lean is not None and bool(np.any(p_used < alpha)):
        towards, away = a.lean
        out.append(
            f"  {c.group_1} units lean towards {_names(towards)}; "
            f"{c.group_2} units towards {_names(away)}"
        )
    else:
        adjusted = " (Holm)" if c.p_t_holm is not None else ""
        out.append(
            f"  no axis separates the groups at p < {alpha:g} (Welch{adjusted}): no lean is read"
        )
    return out


def _mixed(a: Analysis) -> list[str]:
    m = a.mixed
    assert m is not None
    out = [
        "",
        f"  units within conversations: linear mixed model of each axis with a random "
        f"intercept per conversation (REML; {m.n_units} units in {m.n_conversations} "
        f"conversations); estimate = {m.group_1} − {m.group_2}, Wald {m.conf_level:.0%} "
        "interval and p-value",
        text_table(
            ["axis", "estimate", "ci low", "ci high", "p", "conversation var", "residual var"],
            [
                [
                    axis + 1,
                    float(m.estimate[axis]),
                    float(m.ci_low[axis]),
                    float(m.ci_high[axis]),
                    _p(float(m.p[axis])),
                    float(m.conversation_variance[axis]),
                    float(m.residual_variance[axis]),
                ]
                for axis in range(len(m.estimate))
            ],
        ),
    ]
    out += [f"  {note}" for note in m.notes]
    return out


def _drift(a: Analysis) -> list[str]:
    s = a.settings
    out = _section("Drift")
    d = a.drift
    if d is None:
        out.append(
            f"  {_count(len(a.trajectories), 'trajectory', 'trajectories')}: drift needs two or more"
        )
        return out
    out.append(
        "  how units move over their conversations: end minus start of their fitted curves; "
        f"{_count(d.n_trajectories, 'trajectory', 'trajectories')} (one per unit and "
        f"conversation) of {_count(d.n_units, 'unit')}; time in lines of the conversation; the "
        f"first {s.settle} points of a path left out"
    )
    out.append(
        text_table(
            ["axis", "mean move", "ci low", "ci high"],
            [
                [axis + 1, float(d.mean[axis]), float(d.ci_low[axis]), float(d.ci_high[axis])]
                for axis in range(len(d.mean))
            ],
        )
    )
    if bool(np.any((d.ci_low > 0) | (d.ci_high < 0))):
        out.append(f"  units move towards {_names(d.towards)}; away from {_names(d.away)}")
    else:
        out.append(
            f"  the {d.conf_level:.0%} interval of the mean move holds 0 on every axis: no "
            "direction is read"
        )
    out.append(
        "  curve degrees (leave-one-out cross-validation): "
        + ", ".join(
            f"{k}: {_count(n, 'trajectory', 'trajectories')}" for k, n in a.curve_degrees.items()
        )
    )
    if a.overlapping_pairs:
        out.append(
            "  mean distance between the curves of two units of one conversation, where both "
            f"have a path: median {a.median_pair_distance:.3g} over "
            f"{_count(a.overlapping_pairs, 'pair')} of curves"
        )
    return out


def _following(a: Analysis) -> list[str]:
    s = a.settings
    out = _section("Following")
    if a.space is None:
        out.append("  no space: no line positions to compare")
        return out
    out.append(
        "  each line placed by its own code pairs; a follower's line is matched with the "
        f"leader's latest line at least `lag` lines earlier, lags −{s.max_lag} … +{s.max_lag} "
        "lines of the conversation (at most its lines − 1)"
    )
    counts = a.following_counts
    out.append(
        f"  {_count(len(a.following), 'ordered pair')} of units in following.csv: "
        f"{counts['follows']} follow, {counts['precedes']} precede, {counts['no following']} show "
        f"no following, {counts['not estimable']} not estimable (a unit with fewer than "
        f"{s.min_lines} lines, or outside the space)"
    )
    if s.permutations == 0:
        return out + _untested(a)
    following = Records.of(Following, a.following)
    # Only the pairs found become records: the rest stay columns.
    tested = np.flatnonzero(np.isfinite(following.column("p_value")))
    hits = tested[following.column("q_value")[tested] < s.alpha]
    found = sorted(following.take(hits), key=lambda f: (f.conversation, f.q_value))
    out.append(
        f"  permutation test of every estimable pair (up to {s.permutations} permutations of "
        f"the follower's lines, seed {s.seed}): is the follower closer to the leader's lines "
        "l* lines back than l* lines ahead, at its best lag l*? Benjamini–Hochberg q-values "
        f"over the {_count(len(tested), 'pair')} tested"
    )
    if not found:
        out.append(f"  no pair follows at q < {s.alpha:g}")
        return out
    out.append(f"  {_count(len(found), 'pair')} follow at q < {s.alpha:g}:")
    out.append(
        text_table(
            [
                "conversation",
                "leader",
                "follower",
                "best lag (lines)",
                "distance",
                "at lag 0",
                "matched lines",
                "p",
                "q",
            ],
            [
                [
                    f.conversation,
                    f.leader,
                    f.follower,
                    f.best_lag if f.result == "follows" else f"{f.best_lag} ({f.result})",
                    f.distance_at_best_lag,
                    f.distance_at_lag_0,
                    f.matched_lines,
                    _p(f.p_value),
                    _p(f.q_value),
                ]
                for f in found
            ],
        )
    )
    return out


def _untested(a: Analysis) -> list[str]:
    out = ["  no permutation test (--permutations 0): which pairs follow beyond chance is unknown"]
    strongest = [a.strongest[c] for c in a.conversations if c in a.strongest]
    if not strongest:
        out.append("  no pair follows another at a lag inside the sweep")
        return out
    out.append("  per conversation, the pair whose distance drops most from lag 0 to its best lag:")
    out.append(
        text_table(
            ["conversation", "leader", "follower", "best lag (lines)", "distance", "at lag 0"]
            + ["matched lines"],
            [
                [
                    f.conversation,
                    f.leader,
                    f.follower,
                    f.best_lag,
                    f.distance_at_best_lag,
                    f.distance_at_lag_0,
                    f.matched_lines,
                ]
                for f in strongest
            ],
        )
    )
    return out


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
    out = _header(a)
    for section in (_nesting, _connections, _space, _groups, _drift, _following):
        out += section(a)
    if a.notes:
        out += _section("Notes")
        out += [f"  {n}" for n in a.notes]
    return "\n".join(out)
