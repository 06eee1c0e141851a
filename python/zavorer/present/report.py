"""The plain-text report of an analysis: a formatter of what the analysis computed.

Nothing is computed here: every number comes from the :class:`~zavorer.results.Analysis` and is
also in one of its tables (:mod:`zavorer.present.tables`). Where a quantity is undefined the report says
so instead of printing a number or reading a meaning into it.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import pandas as pd

from ..load.files import InputFile
from ..records import Records
from ..results import Analysis
from ..steps.claims import AGREEMENT_CAUTION, FIT_CAUTION
from ..steps.clustered import PairEffect
from ..steps.following import Following
from ..steps.space import Space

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
    # A table of coded segments is said apart: its rows are not lines.
    inputs = [f for f in a.provenance.inputs if not _is_segments(f)]
    formats = list(dict.fromkeys(f.format for f in inputs))
    if len(inputs) == 1:
        out.append(f"  read {inputs[0].name}: {inputs[0].format}, {inputs[0].rows} rows")
    elif inputs:
        shown = (
            formats[0] if len(formats) == 1 else "; ".join(f"{f.name}: {f.format}" for f in inputs)
        )
        out.append(f"  read {len(inputs)} files, {a.n_rows} rows: {shown}")
    for f in a.provenance.inputs:
        if f.conversion is None:
            continue
        if _is_segments(f):
            out.append(f"  coded from {f.name}: {f.format}, {_count(f.rows, 'segment')}")
        elif len(inputs) > 1:
            out.append(f"  {f.name}:")
        out += [f"    {line}" for line in f.conversion.lines]
    if a.provenance.skipped:
        out.append(f"  not read: {', '.join(a.provenance.skipped)} (not a data file)")
    if a.provenance.columns.long is not None and a.n_rows != a.n_lines:
        out.append(f"  {a.n_rows} rows of code labels make {a.n_lines} lines")
    out += [f"  {line}" for line in a.provenance.read_as]
    columns = a.provenance.columns
    how = "named with Columns(codes=...)" if columns.codes is not None else "columns of 0/1 values"
    if columns.long is not None:
        how = f"labels of column {columns.long!r}"
    elif columns.codes is None and a.provenance.codes_by:
        how = a.provenance.codes_by
    out.append(f"  codes ({how}): {', '.join(a.nesting.codes)}")
    if a.left_out:
        out.append("  left out (not codes): " + "; ".join(f"{c} ({why})" for c, why in a.left_out))
    return out


def _is_segments(f: InputFile) -> bool:
    return f.conversion is not None and f.conversion.kind == "segments"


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
        if not _claim_passed(a, "fit", "the two readings of the window"):
            out.append(
                f"  caution: r < {AGREEMENT_CAUTION:.2f} — the two readings place the units "
                "differently, so what follows depends on the reading; report both "
                f"(Settings(connect={a.settings.other_connect!r}))"
            )
    return out


def _claim_passed(a: Analysis, section: str, subject: str) -> bool:
    """Whether the claim about ``subject`` in ``section`` passed (True where there is none)."""
    c = a.claims
    if c.empty:
        return True
    rows = c[(c["section"] == section) & (c["subject"] == subject)]
    return bool(rows["passed"].all()) if len(rows) else True


def _space(a: Analysis) -> list[str]:
    out = _section("Space")
    sp = a.space
    if a.empty_units:
        out.append(
            f"  {_count(len(a.empty_units), 'unit')} with an empty network (no line of theirs "
            f"connects two codes) left out of the space and the tests: {_names(a.empty_units[:10])}"
            + (f" and {len(a.empty_units) - 10} more" if len(a.empty_units) > 10 else "")
        )
    if a.short_units:
        out.append(
            f"  {_count(len(a.short_units), 'unit')} with fewer than "
            f"{a.settings.min_unit_lines} lines (Settings(min_unit_lines=...)) left out of the space and the "
            f"tests: {_names(a.short_units[:10])}"
            + (f" and {len(a.short_units) - 10} more" if len(a.short_units) > 10 else "")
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
    if not _claim_passed(a, "fit", "space"):
        out.append(
            f"  caution: a fit below {FIT_CAUTION:.2f} means the axes keep less than half of the "
            "variance of the units' pairwise distances: units close in the plot may be far "
            "apart in their networks; read the loadings, and more axes"
        )
    for unit, axis, share in a.dominant:
        out.append(
            f"  caution: unit {unit} holds {share:.0%} of axis {axis}'s variance: the axis may "
            "describe that unit more than the data"
        )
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
    level = a.summaries[0].level or "conversation"
    out.append(
        f"  mean of the units, and the group's mean with its {s.conf_level:.0%} interval at the "
        f"level of replication (clusters: {level}; a mixed model of the group's units with a "
        f"random intercept per cluster, Satterthwaite df); fence = mean of the units ± "
        f"{s.iqr_factor:g}·IQR (a symmetric outlier fence, not Tukey's quartile fences)"
    )
    rows: list[list[Any]] = []
    for g in a.summaries:
        for axis in range(len(g.mean)):
            rows.append(
                [
                    g.name if axis == 0 else "",
                    axis + 1,
                    g.n_units,
                    g.n_clusters if g.n_clusters is not None else UNDEFINED,
                    float(g.mean[axis]),
                    float(g.estimate[axis]) if g.estimate is not None else math.nan,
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
                "clusters",
                "mean",
                "estimate",
                "ci low",
                "ci high",
                "fence low",
                "fence high",
                "outside",
            ],
            rows,
        )
    )
    if a.overall_effect is not None:
        out += _overall(a)
    e = a.effect
    if e is None:
        return out
    out += _pair(a, e)
    out += _unit_description(a)
    return out


def _claims(a: Analysis, section: str) -> Any:
    c = a.claims
    return c[c["section"] == section] if not c.empty else c


def _overall(a: Analysis) -> list[str]:
    o = a.overall_effect
    assert o is not None
    alpha = 1.0 - a.settings.conf_level
    rotated = a.rotation_test is not None
    axes = [k for k in range(len(o.F)) if not (rotated and k == 0)]
    out = [
        "",
        f"  {len(o.groups)} groups compared on every axis at the level of replication "
        f"({o.n_clusters} clusters): {o.method}; F of the {len(o.groups) - 1} differences, "
        "p adjusted over the axes (Holm)",
        text_table(
            ["axis", "F", "df", "df (denominator)", "p", "p (Holm)"],
            [
                [
                    k + 1,
                    float(o.F[k]),
                    float(o.df_1[k]),
                    float(o.df_2[k]),
                    _p(float(o.p[k])),
                    _p(float(o.p_adjusted[k])),
                ]
                for k in axes
            ],
        ),
    ]
    if rotated:
        out.append("  axis 1 is the rotated axis: it is tested by its permutation test below")
    out += [f"  {note}" for note in o.notes]
    for k in axes:
        if o.p_adjusted[k] < alpha:
            out.append(
                f"  the groups differ on axis {k + 1} (p (Holm) = {_p(float(o.p_adjusted[k]))})"
            )
    out.append(
        f"  every pair: t test of the same model's difference, p adjusted over the "
        f"{len(a.pairwise_effects)} pairs (Holm, per axis)"
    )
    rows: list[list[Any]] = []
    flat = set(a.settings.rotate) if rotated and a.settings.rotate else set()
    for e in a.pairwise_effects:
        shown = [
            k
            for k in range(len(e.estimate))
            if not (rotated and (k == 0 or {e.group_1, e.group_2} == flat))
        ]
        for i, k in enumerate(shown):
            rows.append(
                [
                    f"{e.group_1} − {e.group_2}" if i == 0 else "",
                    k + 1,
                    float(e.estimate[k]),
                    float(e.ci_low[k]),
                    float(e.ci_high[k]),
                    float(e.t[k]),
                    float(e.df[k]),
                    _p(float(e.p[k])),
                    _p(float(e.p_adjusted[k])),
                ]
            )
    out.append(
        text_table(
            ["pair", "axis", "difference", "ci low", "ci high", "t", "df", "p", "p (Holm)"], rows
        )
    )
    return out


def _pair(a: Analysis, e: PairEffect) -> list[str]:
    s = a.settings
    alpha = 1.0 - s.conf_level
    out = [""]
    r = a.rotation_test
    several = a.overall_effect is not None
    family = "the pairs, then the axes" if several else "the axes"
    if r is None:
        out.append(
            f"  {e.group_1} − {e.group_2} at the level of replication ({e.n_units} units in "
            f"{e.n_clusters} clusters: {e.level}): {e.method}; {s.conf_level:.0%} interval, p "
            f"adjusted over {family} (Holm)"
        )
        if e.between_clusters:
            out.append(
                f"  every cluster holds units of one group only: the groups are compared "
                f"between clusters, so the {e.n_clusters} clusters, not the {e.n_units} units, "
                "are the replicates"
            )
        out.append(
            text_table(
                [
                    "axis",
                    "difference",
                    "ci low",
                    "ci high",
                    "t",
                    "df",
                    "p",
                    "p (Holm)",
                    "cluster var",
                    "residual var",
                ],
                [
                    [
                        k + 1,
                        float(e.estimate[k]),
                        float(e.ci_low[k]),
                        float(e.ci_high[k]),
                        float(e.t[k]),
                        float(e.df[k]),
                        _p(float(e.p[k])),
                        _p(float(e.p_adjusted[k])),
                        float(e.cluster_variance[k]),
                        float(e.residual_variance[k]),
                    ]
                    for k in range(len(e.estimate))
                ],
            )
        )
        out += [f"  {note}" for note in e.notes]
    else:
        out.append(
            f"  axis 1 runs through the mean networks of {r.group_2} and {r.group_1}: it is built "
            "from the groups' own difference, so a model's p-value on it would test that "
            "choice. Its test repeats the rotation for every permutation of the group labels "
            f"{r.design} ({r.n_clusters} clusters: {r.level}; {r.permutations} permutations"
            f"{', all of them' if r.exact else ''}): distance between the mean networks "
            f"{_cell(r.statistic)}, p = {_p(r.p)}"
        )
        if r.note:
            out.append(f"  {r.note}")
        if r.exact and r.permutations:
            out.append(
                f"  with {r.permutations} distinct assignments the smallest p possible is "
                f"{1.0 / r.permutations:.3g}"
            )
        out.append(
            "  the further axes are orthogonal to axis 1: the two groups' means do not differ "
            "on them by construction, so they are not tested"
        )
    rows = _claims(a, "groups")
    subject = f"{e.group_1} vs {e.group_2}"
    own = rows[(rows["subject"] == subject)] if len(rows) else rows
    for _, c in own.iterrows():
        if pd.isna(c["axis"]) or not c["passed"]:
            continue
        name = "p" if r is not None else "p (Holm)"
        out.append(f"  {c['claim']} ({name} = {_p(float(c['q']))})")
    sentence = own[own["axis"].isna()] if len(own) else own
    if len(sentence) and bool(sentence["passed"].iloc[0]):
        out.append(f"  {sentence['claim'].iloc[0]}")
    elif r is None:
        out.append(
            f"  no axis separates the groups at p < {alpha:g} after adjustment: no lean is read"
        )
    else:
        out.append(
            f"  the rotated axis does not separate the groups at p < {alpha:g}: no lean is read"
        )
    return out


def _unit_description(a: Analysis) -> list[str]:
    c = a.comparison
    if c is None:
        return []
    return [
        "",
        f"  description at the level of units ({c.group_1} n={c.n1}, {c.group_2} n={c.n2}): "
        "units of one cluster are not independent, so these are effect sizes, not tests "
        "(their p-values are in comparison.csv, marked as description)",
        text_table(
            ["axis", f"mean {c.group_1}", f"mean {c.group_2}", "d", "r"],
            [
                [
                    k + 1,
                    float(c.mean_1[k]),
                    float(c.mean_2[k]),
                    float(c.cohens_d[k]),
                    float(c.rank_biserial[k]),
                ]
                for k in range(len(c.t))
            ],
        ),
        f"  d: Cohen's d; r: rank-biserial correlation 2U/(n1·n2) − 1, +1 when every "
        f"{c.group_1} unit lies above every {c.group_2} unit",
    ]


def _drift(a: Analysis) -> list[str]:
    s = a.settings
    alpha = 1.0 - s.conf_level
    out = _section("Drift")
    d = a.drift
    if d is None:
        out.append(f"  {_count(len(a.moves), 'move')} of a unit between halves: drift needs two")
    else:
        out.append(
            "  how units move over their conversations: each unit's network of the second half "
            "of its lines in a conversation against that of the first half (as many lines on "
            f"each side, both projected); {_count(d.n_moves, 'move')} of {_count(d.n_units, 'unit')} "
            f"in {d.n_clusters} clusters ({d.level}); the mean move per axis by a mixed model "
            f"with a random intercept per cluster (Satterthwaite df), {d.conf_level:.0%} "
            "interval, p adjusted over the axes (Holm)"
        )
        out.append(
            text_table(
                ["axis", "mean move", "ci low", "ci high", "t", "df", "p", "p (Holm)"],
                [
                    [
                        k + 1,
                        float(d.estimate[k]),
                        float(d.ci_low[k]),
                        float(d.ci_high[k]),
                        float(d.t[k]),
                        float(d.df[k]),
                        _p(float(d.p[k])),
                        _p(float(d.p_adjusted[k])),
                    ]
                    for k in range(len(d.estimate))
                ],
            )
        )
        out += [f"  {note}" for note in d.notes]
        rows = _claims(a, "drift")
        for _, c in rows.iterrows():
            if not pd.isna(c["axis"]) and c["passed"]:
                out.append(f"  {c['claim']} (p (Holm) = {_p(float(c['q']))})")
        sentence = rows[rows["axis"].isna()] if len(rows) else rows
        if len(sentence) and bool(sentence["passed"].iloc[0]):
            out.append(f"  {sentence['claim'].iloc[0]}")
        else:
            out.append(
                f"  no axis shows a move at p < {alpha:g} after adjustment: no direction is read"
            )
    out.append(
        "  trajectories (figures and pairs.csv): each unit's cumulative network after each of "
        f"its lines, the first {s.settle} points left out, fitted by a curve in the line's "
        "position that stays within the range of its points; degrees (leave-one-out "
        "cross-validation): "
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
        "  each line placed by its own code pairs; at lag l a follower's line is matched with "
        "the leader's latest line at least l lines earlier (l = 1: the leader's last line "
        "before it) and with the leader's earliest line at least l lines later; the mirror "
        "contrast is how much closer the follower comes to the line back than to the line "
        f"ahead, for l = 1 … {s.max_lag} lines of the conversation (at most its lines − 1); a "
        "pair's lag is the l of the largest contrast"
    )
    counts = a.following_counts
    out.append(
        f"  {_count(len(a.following), 'ordered pair')} of units in following.csv: "
        + ", ".join(f"{counts[r]} {r}" for r in counts if counts[r])
        + f" (not estimable: a unit with fewer than {s.min_lines} lines, outside the space, or "
        "no line of the follower between two of the leader's)"
    )
    if s.permutations == 0:
        return out + _untested(a)
    following = Records.of(Following, a.following)
    tested = np.flatnonzero(np.isfinite(following.column("p_value")))
    hits = tested[following.column("q_value")[tested] < s.alpha]
    found = sorted(following.take(hits), key=lambda f: (f.conversation, f.q_value))
    out.append(
        "  permutation test of every estimable pair: the follower's lines permuted "
        + (
            f"within blocks of {s.permute_within} consecutive lines"
            if s.permute_within
            else "among all its lines"
        )
        + f" ({s.permutations} permutations, more for pairs "
        f"at the smallest p-value they give, up to {s.max_permutations:,}; seed {s.seed}); "
        f"Benjamini–Hochberg q-values over the {_count(len(tested), 'pair')} tested"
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
                "lag (lines)",
                "contrast",
                "back",
                "ahead",
                "lines",
                "p",
                "q",
            ],
            [
                [
                    f.conversation,
                    f.leader,
                    f.follower,
                    f"{f.best_lag} or beyond" if f.beyond else f.best_lag,
                    f.statistic,
                    f.distance_back,
                    f.distance_ahead,
                    f.paired_lines,
                    _p(f.p_value),
                    _p(f.q_value),
                ]
                for f in found
            ],
        )
    )
    out.append(
        "  contrast: mean distance to the leader's line ahead minus to the line back; back, "
        "ahead: those mean distances; lines: follower lines matched both ways; 'or beyond': "
        "swept on to twice the largest lag tried (Settings(max_lag=...)), the contrast peaks beyond it"
    )
    return out


def _untested(a: Analysis) -> list[str]:
    out = [
        "  no permutation test (Settings(permutations=0)): which pairs follow beyond chance is unknown"
    ]
    strongest = [a.strongest[c] for c in a.conversations if c in a.strongest]
    if not strongest:
        return out
    out.append(
        "  per conversation, the pair with the largest contrast (a description, not a finding):"
    )
    out.append(
        text_table(
            ["conversation", "leader", "follower", "lag (lines)", "contrast", "lines"],
            [
                [f.conversation, f.leader, f.follower, f.best_lag, f.statistic, f.paired_lines]
                for f in strongest
            ],
        )
    )
    return out


def format_report(analysis: Analysis, wording: Callable[[str], str] | None = None) -> str:
    """The report of an analysis as plain text, for a terminal or a file.

    Parameters
    ----------
    analysis : Analysis
        The result of :func:`zavorer.analyze`.
    wording : callable, optional
        Rewrites the report's references to choices, which name the API's arguments
        (``Settings(max_lag=...)``), in the caller's words (the command line's options).

    Returns
    -------
    str

    Examples
    --------
    >>> import zavorer
    >>> report = zavorer.format_report(zavorer.analyze("data/discourse.csv"))
    >>> print(report.splitlines()[0])
    data/discourse.csv: 2983 lines, 16 conversations, 64 units, 9 codes; groups: expert (32 units), novice (32 units)
    >>> "Nesting" in report
    True
    """
    a = analysis
    out = _header(a)
    for section in (_nesting, _connections, _space, _groups, _drift, _following):
        out += section(a)
    if a.notes:
        out += _section("Notes")
        out += [f"  {n}" for n in a.notes]
    text = "\n".join(out)
    return text if wording is None else wording(text)
