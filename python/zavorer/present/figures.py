"""Figures of an analysis, drawn with matplotlib's object API.

The figures are built as :class:`matplotlib.figure.Figure` objects and rendered to PNG without
pyplot, so importing this module neither chooses a backend nor touches the user's open figures.
A figure whose subject is undefined for the data (no space, no trajectories) is not drawn.
Every figure is drawn with collections and limits computed once, so its cost grows linearly
with the units; above ``MAX_CURVES`` curves or ``MAX_POINTS`` points it draws a fixed-seed
sample from every group over summaries of all units, and says so in its caption.
"""

from __future__ import annotations

import io
from collections.abc import Callable

import numpy as np
from matplotlib.axes import Axes
from matplotlib.backends import backend_agg  # noqa: F401  compiled: loaded on import, not mid-run
from matplotlib.collections import LineCollection
from matplotlib.colors import to_rgba_array
from matplotlib.figure import Figure
from matplotlib.lines import Line2D
from matplotlib.patches import Rectangle
from matplotlib.patheffects import withStroke
from numpy.typing import NDArray

from _ovik import adjacency

from ..results import Analysis
from ..steps.sampling import group_sample as _sample
from ..steps.space import code_positions
from ..steps.trajectories import GROUP_FRACTIONS, GROUP_MIN_COVER, GROUP_MIN_COVER_SHARE
from .colours import NO_GROUP, group_colours

Array = NDArray[np.float64]

__all__ = ["figures", "png_bytes", "group_colours", "FIGURE_NAMES"]

FIGURE_NAMES = ("space.png", "networks.png", "trajectories.png")
DPI = 110
# Above this many codes a network panel labels only the codes of its strongest connections.
MANY_CODES = 30
MAX_EDGES = 150
# Above this many curves (trajectories) or points (units in the space) a figure draws a sample
# of them, every group kept, over summaries of all: thousands of lines or dots are unreadable
# and slow to render. The captions state the rule and the numbers.
MAX_CURVES = 400
MAX_POINTS = 5000
# A white rim keeps a group mean readable over the sample of curves under it.
RIM = [withStroke(linewidth=5.0, foreground="white")]
# Points along each drawn curve.
CURVE_POINTS = 80


def figures(analysis: Analysis) -> dict[str, Figure]:
    """The figures of an analysis, keyed by file name.

    Parameters
    ----------
    analysis : Analysis
        The result of :func:`zavorer.analyze`.

    Returns
    -------
    dict of str to matplotlib.figure.Figure
        ``space.png`` and ``trajectories.png`` need a space (and trajectories);
        ``networks.png`` is always drawn.
    """
    colours = group_colours(analysis.groups)
    makers: dict[str, Callable[[Analysis, dict[str, str]], Figure]] = {}
    if analysis.space is not None:
        makers["space.png"] = _space
    makers["networks.png"] = _networks
    if analysis.space is not None and analysis.trajectories:
        makers["trajectories.png"] = _trajectories
    return {name: make(analysis, colours) for name, make in makers.items()}


def png_bytes(fig: Figure) -> bytes:
    """A figure rendered as PNG."""
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png", dpi=DPI)
    return buffer.getvalue()


def _limits(*values: NDArray[np.float64] | float) -> tuple[float, float]:
    """Axis limits around every finite value with matplotlib's default 5 % margins."""
    flat = np.concatenate([np.ravel(np.asarray(v, dtype=np.float64)) for v in values])
    flat = flat[np.isfinite(flat)]
    if not len(flat):
        return -1.0, 1.0
    low, high = float(flat.min()), float(flat.max())
    pad = 0.05 * (high - low)
    if pad == 0:  # a single value: a window around it, as matplotlib widens one
        pad = max(0.05 * abs(low), 0.05)
    return low - pad, high + pad


def _drawn_note(drawn: int, total: int, what: str) -> str:
    return f"{drawn:,} of {total:,} {what} drawn, a fixed random sample from every group"


def _space(a: Analysis, colours: dict[str, str]) -> Figure:
    sp = a.space
    assert sp is not None
    group_of = dict(zip(a.units, a.unit_groups))
    labels = [group_of[u] for u in sp.units]
    all_pts = sp.points.to_numpy()
    drawn = _sample(labels, MAX_POINTS)
    thinned = len(drawn) < len(labels)
    pts = all_pts[drawn]
    drawn_labels = np.array(labels, dtype=object)[drawn]
    all_labels = np.array(labels, dtype=object)
    fig = Figure(figsize=(8.5, 7.5))
    ax = fig.subplots()
    one_axis = sp.n_axes < 2
    # With one axis, each group gets a row of its own.
    rows = {g: k for k, g in enumerate(a.groups or [""])}
    ax.axvline(0, color="0.85", lw=0.8, zorder=0)
    if not one_axis:
        ax.axhline(0, color="0.85", lw=0.8, zorder=0)
    xs: list[NDArray[np.float64] | float] = [pts[:, 0]]
    ys: list[NDArray[np.float64] | float] = []
    for g in a.groups or [""]:
        member = pts[drawn_labels == g]
        y = member[:, 1] if not one_axis else np.full(len(member), float(rows[g]))
        ys.append(y)
        name = g or "units"
        total = int(np.count_nonzero(all_labels == g))
        count = f"n={total:,}; {len(member):,} drawn" if thinned else f"n={total}"
        ax.scatter(member[:, 0], y, s=22, alpha=0.55, color=colours[g], label=f"{name} ({count})")
    for s in a.summaries:
        c = colours[s.name]
        # The interval is that of the clusters' model, centred on its estimate of the mean.
        centre = s.estimate if s.estimate is not None else s.mean
        mx = centre[0]
        my = centre[1] if not one_axis else float(rows[s.name])
        if s.n_units > 1:
            ax.errorbar(
                mx,
                my,
                xerr=[[mx - s.ci_low[0]], [s.ci_high[0] - mx]],
                yerr=None if one_axis else [[my - s.ci_low[1]], [s.ci_high[1] - my]],
                fmt="s",
                color=c,
                markersize=9,
                markeredgecolor="black",
                capsize=5,
                lw=2,
                label=f"{s.name}: mean ± {s.conf_level:.0%} CI"
                + (" (clusters as replicates)" if s.level else ""),
            )
            low_y = s.fence_low[1] if not one_axis else my - 0.3
            high_y = s.fence_high[1] if not one_axis else my + 0.3
            ax.add_patch(
                Rectangle(
                    (s.fence_low[0], low_y),
                    s.fence_high[0] - s.fence_low[0],
                    high_y - low_y,
                    fill=False,
                    ls="--",
                    color=c,
                    lw=1.2,
                    label=f"{s.name}: mean ± {s.iqr_factor:g}·IQR (outlier fence)",
                )
            )
            xs += [mx, s.ci_low[0], s.ci_high[0], s.fence_low[0], s.fence_high[0]]
            ys += [my, low_y, high_y]
            if not one_axis:
                ys += [s.ci_low[1], s.ci_high[1]]
    # Limits computed once from everything drawn: no artist re-fits the axes.
    ax.set_xlim(*_limits(*xs))
    ax.set_ylim(*_limits(*ys))
    ax.set_xlabel(sp.axis_label(0))
    if one_axis:
        ax.set_yticks(list(rows.values()), [g or "units" for g in rows])
        ax.set_ylabel("group (the networks span one dimension)")
    else:
        ax.set_ylabel(sp.axis_label(1, count=1))
    fit = (
        f"fit {sp.fit:.2f}: correlation of unit distances in network space and in this plane"
        + (
            ""
            if sp.fit_sample is None
            else f" (estimated on {sp.fit_sample:,} of {len(sp.points):,} units)"
        )
        if np.isfinite(sp.fit)
        else f"fit {sp.fit_note}"
    )
    left = f"; {len(a.empty_units)} units with an empty network not shown" if a.empty_units else ""
    sample = (
        f"\n{_drawn_note(len(drawn), len(labels), 'units')} (at most {MAX_POINTS:,});\n"
        "means, intervals and fences from all units"
        if thinned
        else ""
    )
    ax.set_title(
        f"Units in the network space ({a.settings.connect} reading, window {a.settings.window}"
        f"{left})\n{fit}{sample}",
        fontsize=10,
    )
    ax.legend(fontsize=8, loc="best", framealpha=0.9)
    fig.tight_layout()
    return fig


def _edge_legend(ax: Axes, top: float, width: float, colour: str, title: str) -> None:
    handles = [
        Line2D([], [], color=colour, lw=0.5 + width * frac, label=f"{top * frac:.3f}")
        for frac in (0.25, 0.5, 1.0)
    ]
    ax.legend(
        handles=handles,
        title=title,
        fontsize=7,
        title_fontsize=7,
        loc="lower right",
        framealpha=0.9,
    )


def _draw_network(
    ax: Axes,
    pos: NDArray[np.float64],
    codes: list[str],
    weights: NDArray[np.float64],
    colours: list[str],
    top: float,
    width: float,
) -> None:
    i, j = adjacency.connection_indices(len(codes))
    strength = np.abs(weights) / top if top > 0 else np.zeros(len(weights))
    order = np.argsort(strength, kind="stable")
    # Many codes: only the strongest edges, and labels on the codes they join.
    keep = order[strength[order] >= 0.02][-MAX_EDGES:]
    rgba = to_rgba_array([colours[k] for k in keep])
    rgba[:, 3] = 0.35 + 0.6 * strength[keep]
    # Weakest first, so that strong edges are drawn on top.
    ax.add_collection(
        LineCollection(
            [pos[[i[k], j[k]]] for k in keep],
            colors=rgba,
            linewidths=0.5 + width * strength[keep],
            zorder=1,
            capstyle="round",
        )
    )
    many = len(codes) > MANY_CODES
    ax.scatter(pos[:, 0], pos[:, 1], s=14 if many else 70, color="black", zorder=3)
    labelled = range(len(codes))
    if many:
        load = np.zeros(len(codes))
        np.add.at(load, i[keep], strength[keep])
        np.add.at(load, j[keep], strength[keep])
        labelled = np.argsort(-load, kind="stable")[:MANY_CODES].tolist()
    for c in labelled:
        ax.annotate(
            codes[c],
            pos[c],
            textcoords="offset points",
            xytext=(6, 6),
            fontsize=7 if many else 9,
            zorder=4,
            bbox={"boxstyle": "round,pad=0.15", "fc": "white", "ec": "none", "alpha": 0.8},
        )
    ax.set_xticks([])
    ax.set_yticks([])
    # A square window around the codes with room for their labels, in a square panel.
    centre = (pos.min(axis=0) + pos.max(axis=0)) / 2
    half = 0.68 * max(float(np.ptp(pos, axis=0).max()), 1e-9)
    ax.set_xlim(centre[0] - half, centre[0] + half)
    ax.set_ylim(centre[1] - half, centre[1] + half)
    ax.set_aspect("equal", adjustable="box")


def _networks(a: Analysis, colours: dict[str, str]) -> Figure:
    sp = a.space
    if sp is not None and sp.n_axes >= 2:
        pos = code_positions(a.codes, sp.loadings.to_numpy()[:, :2])
        placement = (
            "Node placement: each code sits at the mean loading of its connections on axes 1 "
            "(left–right) and 2 (down–up),\nso codes that pull units to one side of the space "
            "sit on that side."
        )
    else:
        angle = 2 * np.pi * np.arange(len(a.codes)) / len(a.codes)
        pos = np.column_stack([np.cos(angle), np.sin(angle)])
        placement = "Node placement: codes on a circle (the space has fewer than two axes)."
    c = a.comparison
    names = [str(g) for g in a.group_networks.columns]
    panels = len(names) + (1 if c is not None else 0)
    fig = Figure(figsize=(max(5.6 * panels, 9.0), 6.2))  # the caption needs 9 inches
    axes = fig.subplots(1, max(panels, 1), squeeze=False)
    top = max([float(np.max(a.group_networks[g])) for g in names] + [0.0])
    width = 9.0 if len(a.codes) <= MANY_CODES else 3.0  # many edges: thinner
    for ax, g in zip(axes[0], names):
        weights = a.group_networks[g].to_numpy()
        colour = colours.get(g, NO_GROUP)
        _draw_network(ax, pos, a.codes, weights, [colour] * len(weights), top, width)
        ax.set_title(f"Mean network: {g}", color=colour, fontsize=11)
        _edge_legend(ax, top, width, colour, "edge weight")
    if c is not None:
        ax = axes[0][-1]
        diff = a.group_networks[c.group_1].to_numpy() - a.group_networks[c.group_2].to_numpy()
        dtop = float(np.max(np.abs(diff)))
        edge_colours = [colours[c.group_1] if d > 0 else colours[c.group_2] for d in diff]
        _draw_network(ax, pos, a.codes, diff, edge_colours, dtop, width)
        ax.set_title(f"Difference: {c.group_1} − {c.group_2}", fontsize=11)
        handles = [
            Line2D([], [], color="0.3", lw=0.5 + width * f, label=f"{dtop * f:.3f}")
            for f in (0.25, 0.5, 1.0)
        ]
        handles += [
            Line2D([], [], color=colours[c.group_1], lw=3, label=f"stronger in {c.group_1}"),
            Line2D([], [], color=colours[c.group_2], lw=3, label=f"stronger in {c.group_2}"),
        ]
        ax.legend(
            handles=handles,
            title="|difference|",
            fontsize=7,
            title_fontsize=7,
            loc="lower right",
            framealpha=0.9,
        )
    # A caption under the panels; a suptitle there would still be given room at the top.
    fig.text(
        0.5,
        0.02,
        "Edge width: mean weight of a connection in the group's unit networks (each normalised "
        "to length 1; units with an empty network left out).\n"
        + placement
        + (
            f"\nWith {len(a.codes)} codes each panel draws its {MAX_EDGES} strongest edges and "
            f"labels the {MANY_CODES} codes they involve most (every weight is in "
            "group_networks.csv)."
            if len(a.codes) > MANY_CODES
            else ""
        ),
        fontsize=9,
        ha="center",
        va="bottom",
    )
    # Square panels fill their slots; tight_layout would place them before they are squared.
    fig.subplots_adjust(
        left=0.01,
        right=0.99,
        bottom=0.12 if len(a.codes) <= MANY_CODES else 0.15,
        top=0.93,
        wspace=0.05,
    )
    return fig


def _group_means(a: Analysis) -> dict[str, NDArray[np.float64]]:
    """Per group, rows over the fractions of ``group_trajectories.csv``: mean x, mean y, quartiles
    of x (NaN where too few curves reach)."""
    out: dict[str, NDArray[np.float64]] = {}
    curves = a.group_curves
    for g, rows in curves.groupby("group", sort=False):
        out[str(g)] = rows[["mean_axis_1", "mean_axis_2", "q25_axis_1", "q75_axis_1"]].to_numpy().T
    return out


def _mean_ends(ax: Axes, x: Array, y: Array, first: int, last: int, colour: str) -> None:
    """A group mean's start (open circle) and end (triangle), as the units' ends are marked."""
    ax.scatter(
        x[first], y[first], marker="o", s=44, facecolor="white", edgecolor=colour, lw=1.6, zorder=5
    )
    ax.scatter(
        x[last], y[last], marker="^", s=60, color=colour, edgecolor="black", lw=0.6, zorder=5
    )


def _trajectories(a: Analysis, colours: dict[str, str]) -> Figure:
    sp = a.space
    assert sp is not None
    fig = Figure(figsize=(14, 6.5))
    left, right = fig.subplots(1, 2, gridspec_kw={"width_ratios": [1.1, 1]})
    one_axis = sp.n_axes < 2
    trajs = a.trajectories
    drawn = _sample([t.group for t in trajs], MAX_CURVES)
    thinned = len(drawn) < len(trajs)
    order = list(dict.fromkeys([*a.groups, *(t.group for t in trajs)]))
    paths, timelines, rgba = [], [], []
    starts: dict[str, list[NDArray[np.float64]]] = {g: [] for g in order}
    ends: dict[str, list[NDArray[np.float64]]] = {g: [] for g in order}
    times: dict[str, list[float]] = {g: [] for g in order}
    for k in drawn:
        t = trajs[k]
        grid = np.linspace(t.first_position, t.last_position, CURVE_POINTS)
        curve = t.curve(grid)
        # Time as a fraction of the conversation: a long conversation squashes no other.
        span = max(a.conversation_lines.get(t.conversation, 2) - 1, 1)
        share = grid / span
        paths.append(curve[:, :2])
        timelines.append(np.column_stack([share, curve[:, 0]]))
        rgba.append(colours.get(t.group, NO_GROUP))
        starts[t.group].append(t.start)
        ends[t.group].append(t.end)
        times[t.group] += [share[0], share[-1]]
    # A sample is drawn thin and faint under the bands and group means; else every curve.
    alpha, lw = (0.3, 0.7) if thinned else (0.55, 1.0)
    colour_array = to_rgba_array(rgba) if rgba else np.zeros((0, 4))
    colour_array[:, 3] = alpha
    if not one_axis:
        left.add_collection(
            LineCollection(paths, colors=colour_array, linewidths=lw + 0.1, zorder=2),
            autolim=False,
        )
    right.add_collection(
        LineCollection(timelines, colors=colour_array, linewidths=lw, zorder=2), autolim=False
    )
    left_x: list[NDArray[np.float64]] = [p[:, 0] for p in paths]
    left_y: list[NDArray[np.float64]] = [p[:, 1] for p in paths]
    right_y: list[NDArray[np.float64]] = [p[:, 1] for p in timelines]
    if not thinned:
        for g in order:
            if not starts[g]:
                continue
            c = colours.get(g, NO_GROUP)
            s0, s1 = np.array(starts[g]), np.array(ends[g])
            t01 = np.array(times[g]).reshape(-1, 2)
            if not one_axis:
                left.scatter(
                    s0[:, 0],
                    s0[:, 1],
                    marker="o",
                    s=26,
                    facecolor="white",
                    edgecolor=c,
                    lw=1.2,
                    zorder=3,
                )
                left.scatter(
                    s1[:, 0],
                    s1[:, 1],
                    marker="^",
                    s=40,
                    color=c,
                    edgecolor="black",
                    lw=0.4,
                    zorder=3,
                )
                left_x += [s0[:, 0], s1[:, 0]]
                left_y += [s0[:, 1], s1[:, 1]]
            right.scatter(
                t01[:, 0], s0[:, 0], marker="o", s=20, facecolor="white", edgecolor=c, zorder=3
            )
            right.scatter(
                t01[:, 1],
                s1[:, 0],
                marker="^",
                s=30,
                color=c,
                edgecolor="black",
                lw=0.4,
                zorder=3,
            )
            right_y += [s0[:, 0], s1[:, 0]]
    else:
        fractions = np.linspace(0.0, 1.0, GROUP_FRACTIONS)
        means = _group_means(a)
        for g in order:
            if g not in means:
                continue
            mx, my, q1, q3 = means[g]
            c = colours.get(g, NO_GROUP)
            ok = np.isfinite(mx)
            if not ok.any():
                continue
            # NaN where too few curves reach: the lines and bands break there, never bridge.
            right.fill_between(fractions, q1, q3, where=ok, color=c, alpha=0.3, lw=0, zorder=3)
            right.plot(fractions, mx, color=c, lw=2.8, zorder=4, path_effects=RIM)
            first, last = np.flatnonzero(ok)[[0, -1]]
            _mean_ends(right, fractions, mx, first, last, c)
            right_y += [q1[ok], q3[ok], mx[ok]]
            if not one_axis:
                left.plot(mx, my, color=c, lw=2.8, zorder=4, path_effects=RIM)
                _mean_ends(left, mx, my, first, last, c)
                left_x.append(mx[ok])
                left_y.append(my[ok])
    handles = [Line2D([], [], color=colours[g], lw=2, label=g) for g in a.groups]
    of_mean = " of the group mean" if thinned else ""
    handles += [
        Line2D(
            [],
            [],
            marker="o",
            ls="",
            markerfacecolor="white",
            markeredgecolor="0.2",
            label="start" + of_mean,
        ),
        Line2D([], [], marker="^", ls="", color="0.2", label="end" + of_mean),
    ]
    units = len({t.unit for t in trajs})
    if one_axis:
        left.text(
            0.5, 0.5, "the space has one axis:\nsee the right panel", ha="center", va="center"
        )
        left.set_axis_off()
    else:
        left.legend(handles=handles, fontsize=8, loc="best", framealpha=0.9)
        left.set_xlabel(sp.axis_label(0))
        left.set_ylabel(sp.axis_label(1, count=1))
        left.set_xlim(*_limits(*left_x))
        left.set_ylim(*_limits(*left_y))
        left.set_title(
            f"Fitted trajectories in the space: {len(trajs):,} (one per unit and "
            f"conversation) of {units:,} units" + ("; thick: group mean paths" if thinned else ""),
            fontsize=10,
        )
    right.set_xlabel("fraction of the conversation (0: its first line, 1: its last)")
    right.set_xlim(-0.02, 1.02)  # the end markers at 1 whole
    right.set_ylim(*_limits(*right_y))
    right.set_ylabel(sp.axis_label(0, count=1))
    right.set_title(
        "Position on axis 1 over the conversation"
        + ("; thick: group means, bands: middle 50%" if thinned else ""),
        fontsize=10,
    )
    right.grid(True, color="0.92")
    if one_axis:
        right.legend(handles=handles, fontsize=8, loc="best", framealpha=0.9)
    rule = (
        f"\nThin lines: {_drawn_note(len(drawn), len(trajs), 'curves')} (at most "
        f"{MAX_CURVES:,}). Thick lines: group means over all {len(trajs):,} curves; bands: their "
        f"middle 50%;\nboth at each fraction of the conversation that at least {GROUP_MIN_COVER} and "
        f"{GROUP_MIN_COVER_SHARE:.0%} of the group's curves reach (a curve is not extended beyond its "
        "data); every value is in group_trajectories.csv."
        if thinned
        else ""
    )
    fig.suptitle(
        "Each curve: a unit's cumulative network after each of its lines, projected and fitted "
        f"with a polynomial in the line's position (first {a.settings.settle} points left out)"
        + rule,
        fontsize=9,
    )
    fig.tight_layout()
    return fig
