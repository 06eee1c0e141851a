"""The results of an analysis as tidy tables, and as CSV files.

Every number the report prints is in one of these tables; scalars (counts, shares of variance,
the fit) are rows of ``summary.csv``.
"""

from __future__ import annotations

import io
from collections.abc import Callable, Collection, Iterator
from typing import Any

import numpy as np
import pandas as pd

from ..records import Records
from ..results import Analysis
from ..steps.clustered import PairEffect
from ..steps.following import Following
from ..steps.groups import GroupComparison
from ..steps.space import axis_names, contributions
from ..steps.trajectories import PairDistance, Trajectory

__all__ = [
    "tables",
    "each_table",
    "csv_bytes",
    "summary",
    "TABLE_NAMES",
]

# The order in which the tables are listed and written.
TABLE_NAMES = (
    "units.csv",
    "following.csv",
    "loadings.csv",
    "connections.csv",
    "groups.csv",
    "comparison.csv",
    "group_tests.csv",
    "group_networks.csv",
    "nesting.csv",
    "trajectories.csv",
    "group_trajectories.csv",
    "pairs.csv",
    "drift.csv",
    "claims.csv",
    "summary.csv",
)


def _units(a: Analysis) -> pd.DataFrame:
    n = a.space.n_axes if a.space is not None else 0
    units = pd.DataFrame({"unit": a.units, "group": a.unit_groups, "lines": a.unit_lines})
    points = (
        a.space.points.reindex(a.units)
        if a.space is not None
        else pd.DataFrame(index=pd.Index(a.units))
    )
    for name in axis_names(n):
        units[name] = points[name].to_numpy()
    units["conversations"] = a.unit_conversations
    units["cluster"] = a.unit_clusters if a.unit_clusters else [""] * len(a.units)
    units["empty_network"] = [u in set(a.empty_units) for u in a.units]
    short = set(a.short_units)
    units["too_few_lines"] = [u in short for u in a.units]
    if a.space is not None:
        shares = pd.DataFrame(
            contributions(a.space.points.to_numpy()),
            index=a.space.points.index,
            columns=[f"contribution_{name}" for name in axis_names(n)],
        ).reindex(a.units)
        for name in shares.columns:
            units[name] = shares[name].to_numpy()
    return units


def _following(a: Analysis) -> pd.DataFrame:
    f = Records.of(Following, a.following)
    strongest = {(s.conversation, s.leader, s.follower) for s in a.strongest.values()}
    conversation, leader, follower = (f.column(n) for n in ("conversation", "leader", "follower"))
    return pd.DataFrame(
        {
            "conversation": conversation,
            "leader": leader,
            "follower": follower,
            "result": f.column("result"),
            "best_lag": pd.Series(f.column("best_lag")).astype("Int64").array,
            "beyond_lags_tried": f.column("beyond"),
            "statistic": f.column("statistic"),
            "paired_lines": f.column("paired_lines"),
            "distance_back": f.column("distance_back"),
            "distance_ahead": f.column("distance_ahead"),
            "leader_lines": f.column("leader_lines"),
            "follower_lines": f.column("follower_lines"),
            "max_lag": f.column("max_lag"),
            "strongest": np.array(
                [k in strongest for k in zip(conversation, leader, follower)], dtype=bool
            ),
            "permutations": f.column("permutations"),
            "p_value": f.column("p_value"),
            "q_value": f.column("q_value"),
        }
    )


def _loadings(a: Analysis) -> pd.DataFrame:
    if a.space is None:
        return pd.DataFrame({"connection": a.connections})
    return a.space.loadings.reset_index()


def _groups(a: Analysis) -> pd.DataFrame:
    rows = []
    for g in a.summaries:
        for k in range(len(g.mean)):
            rows.append(
                {
                    "group": g.name,
                    "axis": k + 1,
                    "units": g.n_units,
                    "clusters": g.n_clusters,
                    "mean": g.mean[k],
                    "estimate": g.estimate[k] if g.estimate is not None else np.nan,
                    "ci_low": g.ci_low[k],
                    "ci_high": g.ci_high[k],
                    "ci_df": g.ci_df[k] if g.ci_df is not None else np.nan,
                    "fence_low": g.fence_low[k],
                    "fence_high": g.fence_high[k],
                    "outside": g.outside[k],
                    "level": g.level,
                }
            )
    columns = [
        "group",
        "axis",
        "units",
        "clusters",
        "mean",
        "estimate",
        "ci_low",
        "ci_high",
        "ci_df",
        "fence_low",
        "fence_high",
        "outside",
        "level",
    ]
    return pd.DataFrame(rows, columns=columns).astype({"outside": "Int64", "clusters": "Int64"})


def _pairwise(c: GroupComparison) -> dict[str, Any]:
    return {
        "axis": np.arange(1, len(c.t) + 1),
        "group_1": c.group_1,
        "group_2": c.group_2,
        "n1": c.n1,
        "n2": c.n2,
        "mean_1": c.mean_1,
        "mean_2": c.mean_2,
        "median_1": c.median_1,
        "median_2": c.median_2,
        "t": c.t,
        "df": c.df,
        "p_t": c.p_t,
        "cohens_d": c.cohens_d,
        "U": c.U,
        "p_u": c.p_u,
        "rank_biserial": c.rank_biserial,
    }


UNIT_LEVEL = "unit (description: units of one cluster are not independent)"


def _comparison(a: Analysis) -> pd.DataFrame | None:
    frame = _unit_comparison(a)
    if frame is not None:
        frame["level"] = UNIT_LEVEL
    return frame


def _unit_comparison(a: Analysis) -> pd.DataFrame | None:
    c = a.comparison
    if a.overall is None:
        return None if c is None else pd.DataFrame(_pairwise(c))
    # Several groups: the overall tests per axis, then every pair with Holm's adjustment.
    o = a.overall
    axes = np.arange(1, len(o.kruskal_h) + 1)
    frames = [
        pd.DataFrame(
            {
                "test": name,
                "axis": axes,
                "groups": ", ".join(o.groups),
                "statistic": stat,
                "df": df,
                "p": p,
            }
        )
        for name, stat, df, p in (
            ("Kruskal-Wallis", o.kruskal_h, o.kruskal_df, o.kruskal_p),
            (
                "Alexander-Govern",
                o.alexander_govern_a,
                np.full(len(axes), np.nan),
                o.alexander_govern_p,
            ),
        )
    ]
    for pair in a.pairwise:
        frames.append(
            pd.DataFrame(
                {
                    "test": "pairwise",
                    **_pairwise(pair),
                    "p_t_holm": pair.p_t_holm,
                    "p_u_holm": pair.p_u_holm,
                }
            )
        )
    return pd.concat(frames, ignore_index=True)


def _effect_rows(e: PairEffect, test: str) -> dict[str, Any]:
    return {
        "test": test,
        "axis": np.arange(1, len(e.estimate) + 1),
        "group_1": e.group_1,
        "group_2": e.group_2,
        "units": e.n_units,
        "clusters": e.n_clusters,
        "estimate": e.estimate,
        "se": e.se,
        "ci_low": e.ci_low,
        "ci_high": e.ci_high,
        "statistic": e.t,
        "df_1": np.nan,
        "df": e.df,
        "p": e.p,
        "p_adjusted": e.p_adjusted,
        "cluster_variance": e.cluster_variance,
        "residual_variance": e.residual_variance,
        "between_clusters": e.between_clusters,
        "method": e.method,
        "level": e.level,
    }


GROUP_TEST_COLUMNS = [
    "test",
    "axis",
    "group_1",
    "group_2",
    "units",
    "clusters",
    "estimate",
    "se",
    "ci_low",
    "ci_high",
    "statistic",
    "df_1",
    "df",
    "p",
    "p_adjusted",
    "cluster_variance",
    "residual_variance",
    "between_clusters",
    "method",
    "level",
]


def _group_tests(a: Analysis) -> pd.DataFrame | None:
    """The tests of groups at the level of replication, one row per test and axis."""
    frames = []
    r = a.rotation_test
    if a.effect is not None:
        rows = pd.DataFrame(_effect_rows(a.effect, "pair (t)"))
        if r is not None:
            # Built from the groups' own difference: the model's p of axis 1 tests the
            # selection, and the further axes separate them by nothing.
            rows[["statistic", "df", "p", "p_adjusted"]] = np.nan
        frames.append(rows)
    o = a.overall_effect
    if o is not None:
        frames.append(
            pd.DataFrame(
                {
                    "test": "overall (F)",
                    "axis": np.arange(1, len(o.F) + 1),
                    "group_1": ", ".join(o.groups),
                    "group_2": "",
                    "units": int(sum(o.sizes)),
                    "clusters": o.n_clusters,
                    "statistic": o.F,
                    "df_1": o.df_1,
                    "df": o.df_2,
                    "p": o.p,
                    "p_adjusted": o.p_adjusted,
                    "method": o.method,
                    "level": o.level,
                }
            )
        )
        for e in a.pairwise_effects:
            frames.append(pd.DataFrame(_effect_rows(e, "pairwise (t), Holm over the pairs")))
    if r is not None:
        frames.append(
            pd.DataFrame(
                {
                    "test": "rotated axis (permutation)",
                    "axis": [1],
                    "group_1": r.group_1,
                    "group_2": r.group_2,
                    "units": r.n_units,
                    "clusters": r.n_clusters,
                    "estimate": r.statistic,
                    "statistic": r.statistic,
                    "p": r.p,
                    "p_adjusted": r.p,
                    "method": f"permutation of group labels {r.design}, rotation repeated "
                    f"({r.permutations} permutations{', exact' if r.exact else ''})",
                    "level": r.level,
                }
            )
        )
    if not frames:
        return None
    out = pd.concat(frames, ignore_index=True).reindex(columns=GROUP_TEST_COLUMNS)
    return out.astype({"clusters": "Int64", "units": "Int64"})


def _group_networks(a: Analysis) -> pd.DataFrame:
    networks = a.group_networks.reset_index()
    c = a.comparison
    if c is not None:
        networks[f"{c.group_1}_minus_{c.group_2}"] = (
            a.group_networks[c.group_1].to_numpy() - a.group_networks[c.group_2].to_numpy()
        )
    return networks


def _nesting(a: Analysis) -> pd.DataFrame:
    nest = a.nesting
    lines = dict(zip(nest.codes, nest.code_lines))
    rows: list[dict[str, Any]] = [
        {
            "kind": "nested",
            "code": p.sub,
            "in_or_same_as": p.parent,
            "lines": p.lines,
            "shared": p.shared,
            "containment": p.containment,
        }
        for p in nest.pairs
    ]
    rows += [
        {
            "kind": "duplicate",
            "code": y,
            "in_or_same_as": x,
            "lines": lines[y],
            "shared": lines[y],
            "containment": 1.0,
        }
        for x, y in nest.duplicates
    ]
    rows += [
        {"kind": "constant", "code": c, "in_or_same_as": "", "lines": lines[c]}
        for c in nest.constant
    ]
    rows += [
        {"kind": "never used", "code": c, "in_or_same_as": "", "lines": 0} for c in nest.never_used
    ]
    frame = pd.DataFrame(
        rows, columns=["kind", "code", "in_or_same_as", "lines", "shared", "containment"]
    )
    return frame.astype({"lines": "Int64", "shared": "Int64"})


def _trajectories(a: Analysis) -> pd.DataFrame:
    ts = Records.of(Trajectory, a.trajectories)
    traj = pd.DataFrame(
        {
            name: ts.column(name)
            for name in ("unit", "group", "conversation", "first_line", "last_line")
        }
    )
    traj["points"] = ts.column("n_points")
    traj["degree"] = ts.column("degree")
    axes = min(2, a.space.n_axes) if a.space is not None else 2
    n = len(ts)
    start = ts.column("start").reshape(n, -1) if n else np.zeros((0, axes))
    end = ts.column("end").reshape(n, -1) if n else np.zeros((0, axes))
    for k in range(axes):
        traj[f"start_axis_{k + 1}"] = start[:, k]
        traj[f"end_axis_{k + 1}"] = end[:, k]
    traj["first_position"] = ts.column("first_position")
    traj["last_position"] = ts.column("last_position")
    return traj


def _pairs(a: Analysis) -> pd.DataFrame:
    ps = Records.of(PairDistance, a.pairs)
    names = ("conversation", "unit_a", "unit_b", "from_line", "to_line", "mean_distance")
    return pd.DataFrame({name: ps.column(name) for name in names})


def _drift(a: Analysis) -> pd.DataFrame:
    d = a.drift
    columns = [
        "axis",
        "mean_move",
        "se",
        "ci_low",
        "ci_high",
        "df",
        "t",
        "p",
        "p_adjusted",
        "moves",
        "units",
        "clusters",
        "method",
        "level",
    ]
    if d is None:
        return pd.DataFrame(columns=columns)
    return pd.DataFrame(
        {
            "axis": np.arange(1, len(d.estimate) + 1),
            "mean_move": d.estimate,
            "se": d.se,
            "ci_low": d.ci_low,
            "ci_high": d.ci_high,
            "df": d.df,
            "t": d.t,
            "p": d.p,
            "p_adjusted": d.p_adjusted,
            "moves": d.n_moves,
            "units": d.n_units,
            "clusters": d.n_clusters,
            "method": d.method,
            "level": d.level,
        },
        columns=columns,
    )


def summary(a: Analysis) -> pd.DataFrame:
    """The scalar results: one row per (section, quantity), with its value.

    Parameters
    ----------
    a : Analysis

    Returns
    -------
    pandas.DataFrame
        Columns ``section``, ``quantity``, ``value``.
    """
    rows: list[tuple[str, str, float]] = []

    def add(section: str, quantity: str, value: float) -> None:
        rows.append((section, quantity, float(value)))

    add("data", "rows read", a.n_rows)
    add("data", "lines", a.n_lines)
    add("data", "conversations", len(a.conversations))
    add("data", "units", len(a.units))
    add("data", "codes in the table", len(a.nesting.codes))
    add("data", "codes analysed", len(a.codes))
    add("data", "columns left out", len(a.left_out))
    if a.clusters is not None:
        add("data", f"clusters ({a.clusters.level})", len(a.clusters.names))
        add("data", "clusters joining several", a.clusters.joined)
    for g, n in a.group_sizes.items():
        add("data", f"units in group {g}", n)
    for f in a.provenance.inputs:  # what a project or a segment table became
        for quantity, n in (f.conversion.counts if f.conversion is not None else {}).items():
            add("data", f"{f.name}: {quantity}", n)
    for quantity, n in a.provenance.read_counts.items():
        add("data", quantity, n)
    add("connections", "connections", len(a.connections))
    add(
        "connections",
        f"weight ratio {a.settings.other_connect} / {a.settings.connect}",
        a.weight_ratio,
    )
    add("connections", "agreement of unit distances under both readings", a.other_agreement)
    add(
        "connections",
        "agreement: units in the sample",
        a.other_agreement_sample
        if a.other_agreement_sample is not None
        else (len(a.space.units) if a.space is not None else 0),
    )
    add("space", "units in the space", len(a.space.units) if a.space is not None else 0)
    add("space", "units with an empty network", len(a.empty_units))
    add("space", f"units with fewer than {a.settings.min_unit_lines} lines", len(a.short_units))
    if a.space is not None:
        add("space", "dimensions spanned", a.space.dimensions)
        for k, share in enumerate(a.space.explained):
            add("space", f"axis {k + 1} share of variance", share)
        add("space", "fit", a.space.fit)
        # Every unit where the fit is exact; the interval only where it was estimated.
        sample = a.space.fit_sample
        add("space", "fit: units in the sample", len(a.space.units) if sample is None else sample)
        add("space", "fit: interval low", a.space.fit_low)
        add("space", "fit: interval high", a.space.fit_high)
    add("trajectories", "trajectories", len(a.trajectories))
    add(
        "trajectories",
        "units with a trajectory",
        len(set(Records.of(Trajectory, a.trajectories).column("unit").tolist())),
    )
    add("trajectories", "paths too short for a curve", a.too_short)
    for degree, n in a.curve_degrees.items():
        add("trajectories", f"curves of degree {degree}", n)
    add("trajectories", "pairs of curves that overlap", a.overlapping_pairs)
    add("trajectories", "median distance between overlapping curves", a.median_pair_distance)
    add("following", "ordered pairs", len(a.following))
    for result, n in a.following_counts.items():
        add("following", f"pairs: {result}", n)
    following = Records.of(Following, a.following)
    tested = np.isfinite(following.column("p_value"))
    add("following", "pairs tested", int(tested.sum()))
    add(
        "following",
        f"pairs following at q < {a.settings.alpha:g}",
        int(np.sum(following.column("q_value")[tested] < a.settings.alpha)),
    )
    return pd.DataFrame(rows, columns=["section", "quantity", "value"])


def tables(analysis: Analysis, names: Collection[str] | None = None) -> dict[str, pd.DataFrame]:
    """The analysis as tidy DataFrames, keyed by file name.

    Parameters
    ----------
    analysis : Analysis
        The result of :func:`zavorer.analyze`.
    names : collection of str, optional
        Only these tables (default: all).

    Returns
    -------
    dict of str to pandas.DataFrame
        ``units.csv`` (unit, group, lines, coordinates on each axis — NaN outside the space —,
        conversations, cluster, empty_network, too_few_lines, and each unit's share of every
        axis's variance); ``following.csv`` (conversation, leader, follower, result, best_lag
        in lines, beyond_lags_tried, the mirror contrast at that lag (statistic), the follower
        lines matched both ways there, the mean distances back and ahead, the units' lines,
        max_lag, strongest, and the permutation test's permutations, p_value and q_value);
        ``loadings.csv``; ``connections.csv`` (weights and shares under
        both readings); ``groups.csv`` (the units' mean and fence, and the group's mean with its
        interval at the level of replication); ``comparison.csv`` (unit-level description:
        Welch, Wilcoxon, Cohen's d, rank-biserial r; with more than two groups Kruskal–Wallis,
        Alexander–Govern and every pair); ``group_tests.csv`` (the tests at the level of
        replication: the compared pair, the overall F and every pair, the rotated axis's
        permutation test); ``group_networks.csv``; ``nesting.csv`` (nested, duplicate, constant
        and never-used codes); ``trajectories.csv``; ``group_trajectories.csv`` (every group's mean
        trajectory over the fractions of its conversations, with the curves reaching each
        fraction and the quartiles on axis 1); ``pairs.csv``; ``drift.csv`` (the mean move
        per axis, tested over clusters); ``claims.csv`` (every statement of the report, its test
        and whether it passed); ``summary.csv`` (every scalar).

    Examples
    --------
    >>> import zavorer
    >>> frames = zavorer.tables(zavorer.analyze("data/discourse.csv"))
    >>> frames["units.csv"].shape, frames["claims.csv"].columns[:4].tolist()
    ((64, 11), ['section', 'subject', 'axis', 'claim'])
    >>> zavorer.tables(zavorer.analyze("data/discourse.csv"), names=["groups.csv"]).keys()
    dict_keys(['groups.csv'])
    """
    a = analysis
    # Each table built only when asked for: the large ones (following, trajectories) are
    # written one at a time instead of all being held together.
    builders: dict[str, Callable[[], pd.DataFrame | None]] = {
        "units.csv": lambda: _units(a),
        "following.csv": lambda: _following(a),
        "loadings.csv": lambda: _loadings(a),
        "connections.csv": lambda: a.weights.copy(),
        "groups.csv": lambda: _groups(a),
        "comparison.csv": lambda: _comparison(a),
        "group_tests.csv": lambda: _group_tests(a),
        "group_networks.csv": lambda: _group_networks(a),
        "nesting.csv": lambda: _nesting(a),
        "trajectories.csv": lambda: _trajectories(a),
        "group_trajectories.csv": lambda: a.group_curves.copy(),
        "pairs.csv": lambda: _pairs(a),
        "drift.csv": lambda: _drift(a),
        "claims.csv": lambda: a.claims.copy(),
        "summary.csv": lambda: summary(a),
    }
    out = {}
    for name, build in builders.items():
        if names is None or name in names:
            frame = build()
            if frame is not None:
                out[name] = frame
    return out


def each_table(analysis: Analysis) -> Iterator[tuple[str, pd.DataFrame]]:
    """The tables of :func:`tables` one at a time, each built when it is reached."""
    for name in TABLE_NAMES:
        frame = tables(analysis, [name]).get(name)
        if frame is not None:
            yield name, frame


def csv_bytes(frame: pd.DataFrame) -> bytes:
    """A table as the bytes of its CSV file (UTF-8, no index)."""
    buffer = io.StringIO()
    frame.to_csv(buffer, index=False, lineterminator="\n")
    return buffer.getvalue().encode("utf-8")
