"""Network analysis of a coded-discourse table, end to end, with _ovik.

    python examples/analysis.py [--data FILE.csv] [--codes A,B,C] [--unit COL]
                                [--conversation COL] [--group COL] [--line COL] [--out DIR]

The table has one row per line of discourse: a column naming the unit (speaker), one naming the
conversation, one naming the group (condition), a line number, and one 0/1 (or count) column per
code. The steps:

 1. nesting report: codes nested in broader codes, duplicated codes;
 2. connection vectors per line, pooled over a lookback window within each conversation;
 3. accumulation per unit, normalisation, centring and a 2-D projection (SVD);
 4. per-group means with confidence and outlier intervals, and a two-group comparison;
 5. unit trajectories over time, fitted as curves, compared, and a following lag between the
    first two speakers of each conversation;
 6. the goodness of fit of the projection (distance-distance correlation).

It prints a report and writes figures (PNG) to the output folder.
"""
from __future__ import annotations

import argparse
import csv
import pathlib
import sys
from dataclasses import dataclass
from typing import Any, Sequence

import numpy as np
from numpy.typing import NDArray

from _ovik import adjacency, door, modeling, nesting, normalization, trajectory

Array = NDArray[np.float64]

HERE = pathlib.Path(__file__).resolve().parent
DEFAULT_DATA = HERE.parent / "data" / "discourse.csv"
WINDOW = 4  # lines in the lookback window: the current line and the three before it
SETTLE = 4  # leading lines of a unit left out of its trajectory


class InputError(Exception):
    """A problem with the user's data or options, reported as one line."""


@dataclass
class Table:
    codes: list[str]
    values: Array  # lines × codes
    unit: list[str]
    conversation: list[str]
    group: list[str]
    line: Array  # line number within its conversation


# --- loading ---------------------------------------------------------------------------------


def load_table(
    path: pathlib.Path,
    codes: Sequence[str] | None,
    unit: str,
    conversation: str,
    group: str,
    line: str,
) -> Table:
    """Read the CSV, check the columns, and order the lines by conversation and line number."""
    try:
        with path.open(newline="", encoding="utf-8") as f:
            rows = list(csv.reader(f))
    except FileNotFoundError:
        raise InputError(f"data file not found: {path}") from None
    except (OSError, UnicodeDecodeError) as e:
        raise InputError(f"cannot read {path}: {e}") from None
    if not rows:
        raise InputError(f"{path} is empty")
    header, body = rows[0], rows[1:]
    meta = [unit, conversation, group, line]
    for name in meta:
        if name not in header:
            raise InputError(f"column {name!r} not in {path.name} (columns: {', '.join(header)})")
    code_names = list(codes) if codes else [h for h in header if h not in meta]
    for name in code_names:
        if name not in header:
            raise InputError(f"code column {name!r} not in {path.name}")
    if len(code_names) < 2:
        raise InputError("need at least two code columns")
    if not body:
        raise InputError(f"{path} has no lines")

    index = {name: header.index(name) for name in header}
    values = np.empty((len(body), len(code_names)))
    numbers = np.empty(len(body))
    for r, row in enumerate(body, start=2):
        if len(row) != len(header):
            raise InputError(f"line {r} of {path.name} has {len(row)} fields, expected {len(header)}")
        for c, name in enumerate(code_names):
            values[r - 2, c] = _number(row[index[name]], name, r)
        numbers[r - 2] = _number(row[index[line]], line, r)

    def column(name: str) -> list[str]:
        return [row[index[name]] for row in body]

    conv = column(conversation)
    order = sorted(range(len(body)), key=lambda i: (conv[i], numbers[i]))
    return Table(
        codes=code_names,
        values=values[order],
        unit=[column(unit)[i] for i in order],
        conversation=[conv[i] for i in order],
        group=[column(group)[i] for i in order],
        line=numbers[order],
    )


def _number(text: str, column: str, row: int) -> float:
    try:
        return float(text)
    except ValueError:
        raise InputError(f"column {column!r} holds a non-numeric value {text!r} on line {row}") from None


def factorize(labels: Sequence[str]) -> tuple[list[str], NDArray[np.int64]]:
    """Distinct labels in order of first appearance, and each label's position among them."""
    seen: dict[str, int] = {}
    ids = np.array([seen.setdefault(x, len(seen)) for x in labels], dtype=np.int64)
    return list(seen), ids


# --- the pipeline ----------------------------------------------------------------------------


def line_connections(values: Array) -> Array:
    """Connection vector of every line: the products of its code pairs."""
    return np.vstack([adjacency.code_connections(row) for row in values])


def pool_lines(connections: Array, conversation_ids: Sequence[int], window: int = WINDOW) -> Array:
    """Sum each line's connections with those of the lines before it in its conversation."""
    return door.lookback_block(connections, lookback_size=window, segment_ids=list(conversation_ids))


def accumulate(pooled: Array, unit_ids: NDArray[np.int64], n_units: int) -> Array:
    """Network of each unit: the sum of its pooled lines, added in line order."""
    networks = np.zeros((n_units, pooled.shape[1]))
    for row, u in zip(pooled, unit_ids):
        networks[u] += row
    return networks


@dataclass
class Space:
    centred: Array  # normalised, centred unit networks
    mean: Array  # the mean that was subtracted (of the normalised networks)
    loadings: Array  # connections × 2
    points: Array  # units × 2
    explained: Array  # share of variance of the two axes


def project(networks: Array) -> Space:
    unit_sphere = normalization.normalize_networks(networks)
    centred = modeling.center_points(unit_sphere)
    _, s, vt = np.linalg.svd(centred, full_matrices=False)
    loadings = vt[:2].T.copy()
    # Fix each axis's sign so that the largest loading is positive (SVD signs are arbitrary).
    loadings *= np.sign(loadings[np.abs(loadings).argmax(axis=0), [0, 1]])
    points = centred @ loadings
    explained = s[:2] ** 2 / np.sum(s**2)
    return Space(centred, unit_sphere.mean(axis=0), loadings, points, explained)


def code_positions(codes: Sequence[str], loadings: Array) -> Array:
    """Place each code at the mean loading of the connections it takes part in."""
    i, j = adjacency.connection_indices(len(codes))
    pos = np.zeros((len(codes), 2))
    for c in range(len(codes)):
        pos[c] = loadings[(i == c) | (j == c)].mean(axis=0)
    return pos


def unit_paths(table: Table, pooled: Array, space: Space, unit_ids: NDArray[np.int64], n_units: int) -> list[tuple[Array, Array]]:
    """For every unit, its cumulative network after each of its lines, projected, with times.

    Time is the line's position in its conversation, scaled to [0, 1].
    """
    _, conv_ids = factorize(table.conversation)
    last_line = np.zeros(conv_ids.max() + 1)
    np.maximum.at(last_line, conv_ids, table.line)
    times = table.line / last_line[conv_ids]
    paths = []
    for u in range(n_units):
        rows = np.flatnonzero(unit_ids == u)
        cumulative = np.cumsum(pooled[rows], axis=0)
        # The first few lines of a unit say little about where it is heading: start at the fifth.
        if len(rows) > 2 * SETTLE:
            rows, cumulative = rows[SETTLE:], cumulative[SETTLE:]
        projected = (normalization.normalize_networks(cumulative) - space.mean) @ space.loadings
        paths.append((projected, times[rows]))
    return paths


# --- report ----------------------------------------------------------------------------------


def table_text(header: Sequence[str], rows: Sequence[Sequence[Any]]) -> str:
    """Aligned plain-text table; floats with 4 significant digits."""
    cells = [[_fmt(x) for x in row] for row in rows]
    widths = [max(len(h), *(len(r[k]) for r in cells)) if cells else len(h) for k, h in enumerate(header)]
    line = "  ".join(h.ljust(w) if k == 0 else h.rjust(w) for k, (h, w) in enumerate(zip(header, widths)))
    out = [line, "  ".join("-" * w for w in widths)]
    for r in cells:
        out.append("  ".join(c.ljust(w) if k == 0 else c.rjust(w) for k, (c, w) in enumerate(zip(r, widths))))
    return "\n".join("  " + x for x in out)


def _fmt(x: Any) -> str:
    if isinstance(x, (float, np.floating)):
        return f"{x:.4g}"
    return str(x)


def section(title: str) -> None:
    print(f"\n{title}\n{'=' * len(title)}")


# --- figures ---------------------------------------------------------------------------------


def draw_figures(
    out: pathlib.Path,
    table: Table,
    space: Space,
    groups: list[str],
    unit_group: NDArray[np.int64],
    intervals: dict[str, tuple[Array, Array]],
    group_networks: Array,
    fits: list[dict[str, Any]],
    paths: list[tuple[Array, Array]],
    unit_names: list[str],
    shown_units: list[int],
) -> list[pathlib.Path]:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Rectangle

    out.mkdir(parents=True, exist_ok=True)
    colours = ["tab:blue", "tab:red", "tab:green", "tab:purple"]
    written = []

    # 1. The projected space: units, group means with confidence intervals, outlier boxes.
    fig, ax = plt.subplots(figsize=(7, 6))
    for g, name in enumerate(groups):
        pts = space.points[unit_group == g]
        ax.scatter(pts[:, 0], pts[:, 1], s=18, alpha=0.6, color=colours[g % 4], label=f"{name} units")
        ci, oi = intervals[name]
        mx, my = ci[0, 0], ci[1, 0]
        ax.errorbar(mx, my, xerr=[[mx - ci[0, 1]], [ci[0, 2] - mx]], yerr=[[my - ci[1, 1]], [ci[1, 2] - my]],
                    fmt="s", color=colours[g % 4], markersize=9, capsize=4, label=f"{name} mean, 95% CI")
        ax.add_patch(Rectangle((mx + oi[0, 0], my + oi[1, 0]), oi[0, 1] - oi[0, 0], oi[1, 1] - oi[1, 0],
                               fill=False, ls="--", color=colours[g % 4], lw=1))
    ax.axhline(0, color="0.85", lw=0.8)
    ax.axvline(0, color="0.85", lw=0.8)
    ax.set_xlabel(f"axis 1 ({space.explained[0]:.0%} of variance)")
    ax.set_ylabel(f"axis 2 ({space.explained[1]:.0%} of variance)")
    ax.set_title("Units in the projected network space\n(dashed: outlier intervals around the group means)")
    ax.legend(fontsize=8, loc="best")
    fig.tight_layout()
    written.append(out / "space.png")
    fig.savefig(written[-1], dpi=120)
    plt.close(fig)

    # 2. The mean network of each group, as weighted edges between the codes.
    pos = code_positions(table.codes, space.loadings)
    i, j = adjacency.connection_indices(len(table.codes))
    fig, axes = plt.subplots(1, len(groups), figsize=(6 * len(groups), 5.5), squeeze=False)
    top = group_networks.max()
    for g, (name, ax) in enumerate(zip(groups, axes[0])):
        for k in np.argsort(group_networks[g]):
            w = group_networks[g, k] / top
            ax.plot(pos[[i[k], j[k]], 0], pos[[i[k], j[k]], 1], color=colours[g % 4], lw=0.5 + 7 * w,
                    alpha=0.25 + 0.75 * w, solid_capstyle="round", zorder=1)
        ax.scatter(pos[:, 0], pos[:, 1], s=60, color="black", zorder=2)
        for c, label in enumerate(table.codes):
            ax.annotate(label, pos[c], textcoords="offset points", xytext=(5, 5), fontsize=9)
        ax.set_title(f"Mean network: {name}")
        ax.set_aspect("equal", adjustable="datalim")
        ax.set_xticks([])
        ax.set_yticks([])
    fig.tight_layout()
    written.append(out / "networks.png")
    fig.savefig(written[-1], dpi=120)
    plt.close(fig)

    # 3. Fitted trajectories of a few units, with their sampled points.
    fig, ax = plt.subplots(figsize=(7, 6))
    for n, u in enumerate(shown_units):
        pts, times = paths[u]
        grid = np.linspace(times.min(), times.max(), 101)  # no extrapolation beyond the data
        curve = trajectory.eval_curve(fits[u]["coeffs_x"], fits[u]["coeffs_y"], grid)
        colour = plt.get_cmap("tab10")(n % 10)
        ax.scatter(pts[:, 0], pts[:, 1], s=6, alpha=0.35, color=colour)
        ax.plot(curve[:, 0], curve[:, 1], color=colour, lw=2,
                label=f"{unit_names[u]} (degree {fits[u]['degree']})")
        ax.scatter(curve[-1, 0], curve[-1, 1], marker=">", color=colour, s=50)
    ax.set_xlabel("axis 1")
    ax.set_ylabel("axis 2")
    ax.set_title("Unit trajectories over their conversations (fitted curves)")
    ax.legend(fontsize=8)
    fig.tight_layout()
    written.append(out / "trajectories.png")
    fig.savefig(written[-1], dpi=120)
    plt.close(fig)
    return written


# --- main ------------------------------------------------------------------------------------


def run(args: argparse.Namespace) -> None:
    codes = [c.strip() for c in args.codes.split(",")] if args.codes else None
    table = load_table(pathlib.Path(args.data), codes, args.unit, args.conversation, args.group, args.line)
    unit_names, unit_ids = factorize(table.unit)
    conv_names, conv_ids = factorize(table.conversation)
    groups, group_ids = factorize(table.group)
    n_units = len(unit_names)
    unit_group = np.zeros(n_units, dtype=np.int64)
    unit_group[unit_ids] = group_ids
    labels = adjacency.connection_names(table.codes)

    print(f"{len(table.unit)} lines, {len(conv_names)} conversations, {n_units} units, "
          f"{len(table.codes)} codes ({len(labels)} connections), groups: {', '.join(groups)}")

    section("Nesting")
    nest = nesting.nesting_candidates(table.values, threshold=0.95, min_rows=5)
    counts = np.diag(nest.cooccurrence)
    rows: list[list[Any]] = [
        [f"{table.codes[s]} in {table.codes[p]}", int(counts[s]), int(nest.cooccurrence[s, p]), float(c)]
        for (s, p), c in zip(nest.pairs, nest.containment)
    ]
    print(table_text(["nested code in parent", "lines", "shared", "containment"], rows) if rows
          else "  no nested codes")
    dropped = sorted({int(b) for _, b in nest.duplicates})
    for a, b in nest.duplicates:
        print(f"  duplicated codes: {table.codes[a]} and {table.codes[b]} are coded on the same lines")
    if dropped:
        print(f"  dropping {', '.join(table.codes[b] for b in dropped)}: a duplicate adds no information")
        keep = [c for c in range(len(table.codes)) if c not in dropped]
        table.codes = [table.codes[c] for c in keep]
        table.values = table.values[:, keep]
        labels = adjacency.connection_names(table.codes)

    section("Connections")
    per_line = line_connections(table.values)
    pooled = pool_lines(per_line, conv_ids.tolist())
    networks = accumulate(pooled, unit_ids, n_units)
    totals = networks.sum(axis=0)
    strongest = np.argsort(totals)[::-1][:8]
    print(f"  lookback window of {WINDOW} lines within each conversation; strongest connections:")
    print(table_text(["connection", "count"], [[labels[k], float(totals[k])] for k in strongest]))

    section("Projected space")
    space = project(networks)
    print(f"  axis 1 explains {space.explained[0]:.1%}, axis 2 {space.explained[1]:.1%} of the variance")
    fit = trajectory.dist_dist_correlation(space.centred, space.points)
    print(f"  goodness of fit (correlation of pairwise unit distances, network vs. projected space): {fit:.3f}")
    for axis in range(2):
        top = np.argsort(np.abs(space.loadings[:, axis]))[::-1][:3]
        print(f"  axis {axis + 1} loads on: " + ", ".join(f"{labels[k]} ({space.loadings[k, axis]:+.2f})" for k in top))

    section("Groups")
    intervals: dict[str, tuple[Array, Array]] = {}
    rows = []
    for g, name in enumerate(groups):
        pts = space.points[unit_group == g]
        ci = modeling.mean_ci(pts, conf_level=0.95)
        oi = modeling.outlier_ci(pts, iqr_factor=1.5)
        intervals[name] = (ci, oi)
        for axis in range(2):
            rows.append([name if axis == 0 else "", axis + 1, len(pts), float(ci[axis, 0]), float(ci[axis, 1]),
                         float(ci[axis, 2]), float(oi[axis, 0]), float(oi[axis, 1])])
    print(table_text(["group", "axis", "units", "mean", "ci low", "ci high", "outlier low", "outlier high"], rows))

    if len(groups) >= 2:
        g1, g2 = groups[0], groups[1]
        stats = modeling.group_stats(space.points[unit_group == 0], space.points[unit_group == 1])
        print(f"\n  {g1} (n={stats.n1}) vs {g2} (n={stats.n2}): Welch t-test and Wilcoxon rank-sum test")
        rows = [[axis + 1, float(stats.means[0, axis]), float(stats.means[1, axis]), float(stats.t[axis]),
                 float(stats.df[axis]), float(stats.pvalue_t[axis]), float(stats.cohens_d[axis]),
                 float(stats.U[axis]), float(stats.pvalue_u[axis]), float(stats.effect_r[axis])]
                for axis in range(2)]
        print(table_text(["axis", f"mean {g1}", f"mean {g2}", "t", "df", "p", "d", "U", "p (U)", "r"], rows))

    section("Trajectories")
    paths = unit_paths(table, pooled, space, unit_ids, n_units)
    fits = [trajectory.fit_poly(pts, t, max_degree=3) for pts, t in paths]
    degrees = np.bincount([f["degree"] for f in fits])
    print("  fitted curve degrees (leave-one-out CV): " +
          ", ".join(f"{d}: {n} units" for d, n in enumerate(degrees) if n))
    rows = []
    follow_rows = []
    for c, conv in enumerate(conv_names):
        members = [u for u in range(n_units) if conv_ids[unit_ids == u][0] == c]
        if len(members) < 2:
            continue
        # The two most active units of the conversation; the one named first counts as leader.
        busiest = sorted(members, key=lambda u: -int(np.sum(unit_ids == u)))[:2]
        a, b = sorted(busiest, key=lambda u: unit_names[u])
        fa, fb = fits[a], fits[b]
        together = trajectory.integrated_distance(fa["coeffs_x"], fa["coeffs_y"], fb["coeffs_x"], fb["coeffs_y"])
        lagged = trajectory.lagged_distance(fb["coeffs_x"], fb["coeffs_y"], fa["coeffs_x"], fa["coeffs_y"], lag=0.05)
        rows.append([f"{unit_names[b]} vs {unit_names[a]}", together, lagged])
        lines_a = table.line[unit_ids == a]
        lines_b = table.line[unit_ids == b]
        sweep = trajectory.sweep_signed_turn_lags(paths[b][0], paths[a][0], lines_b, lines_a, max_lag=10)
        follow_rows.append([f"{unit_names[b]} after {unit_names[a]}", int(sweep["best_lag"]),
                            float(sweep["min_mean_distance"]), float(sweep["mean_distances"][10])])
    print(table_text(["pair", "mean distance", "distance at lag 0.05"], rows))
    print("\n  following (sampled paths; best lag in lines, mean distance at it and at lag 0):")
    print(table_text(["follower after leader", "best lag", "distance", "at lag 0"], follow_rows))

    group_networks = np.vstack([normalization.normalize_networks(networks[unit_group == g]).mean(axis=0)
                                for g in range(len(groups))])
    shown = [u for u in range(n_units) if conv_ids[unit_ids == u][0] in (0, len(conv_names) - 1)][:6]
    written = draw_figures(pathlib.Path(args.out), table, space, groups, unit_group, intervals,
                           group_networks, fits, paths, unit_names, shown)
    section("Figures")
    for path in written:
        print(f"  {path}")


def parse_args(argv: Sequence[str] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0] if __doc__ else None)
    parser.add_argument("--data", default=str(DEFAULT_DATA), help="CSV file, one row per line of discourse")
    parser.add_argument("--codes", help="comma-separated code columns (default: every other column)")
    parser.add_argument("--unit", default="speaker", help="column naming the unit (default: speaker)")
    parser.add_argument("--conversation", default="conversation", help="column naming the conversation")
    parser.add_argument("--group", default="condition", help="column naming the group (default: condition)")
    parser.add_argument("--line", default="line", help="column holding the line number (default: line)")
    parser.add_argument("--out", default="out", help="folder for the figures (default: out)")
    return parser.parse_args(argv)


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    try:
        run(args)
    except InputError as e:
        print(f"error: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
