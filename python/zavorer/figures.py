"""Figures of an analysis (matplotlib, drawn off-screen)."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.axes import Axes  # noqa: E402
from matplotlib.lines import Line2D  # noqa: E402
from matplotlib.patches import Rectangle  # noqa: E402
from numpy.typing import NDArray  # noqa: E402

from _ovik import adjacency  # noqa: E402

from .pipeline import Analysis  # noqa: E402
from .space import code_positions  # noqa: E402

__all__ = ["draw_figures", "group_colours"]

PALETTE = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#e377c2", "#17becf"]


def group_colours(groups: list[str]) -> dict[str, str]:
    """One colour per group, the same in every figure."""
    return {g: PALETTE[k % len(PALETTE)] for k, g in enumerate(groups)}


def draw_figures(analysis: Analysis, out: str | os.PathLike[str]) -> list[Path]:
    """Draw the space, the group networks and the trajectories as PNG files.

    Parameters
    ----------
    analysis : Analysis
        The result of :func:`zavorer.analyze`.
    out : str or path
        Folder (created when missing).

    Returns
    -------
    list of Path
        ``space.png``, ``networks.png`` and ``trajectories.png`` in ``out``.
    """
    folder = Path(out)
    folder.mkdir(parents=True, exist_ok=True)
    colours = group_colours(analysis.groups)
    written = []
    for name, draw in (
        ("space.png", _space),
        ("networks.png", _networks),
        ("trajectories.png", _trajectories),
    ):
        fig = draw(analysis, colours)
        path = folder / name
        fig.savefig(path, dpi=110)
        plt.close(fig)
        written.append(path)
    return written


def _space(a: Analysis, colours: dict[str, str]) -> Any:
    sp = a.space
    labels = np.array(a.unit_groups)
    fig, ax = plt.subplots(figsize=(8.5, 7.5))
    ax.axhline(0, color="0.85", lw=0.8, zorder=0)
    ax.axvline(0, color="0.85", lw=0.8, zorder=0)
    for g in a.summaries:
        c = colours[g.name]
        pts = sp.points[labels == g.name]
        ax.scatter(
            pts[:, 0],
            pts[:, 1],
            s=22,
            alpha=0.55,
            color=c,
            label=f"{g.name}: units (n={g.n_units})",
        )
        mx, my = g.mean[0], g.mean[1]
        ax.errorbar(
            mx,
            my,
            xerr=[[mx - g.ci_low[0]], [g.ci_high[0] - mx]],
            yerr=[[my - g.ci_low[1]], [g.ci_high[1] - my]],
            fmt="s",
            color=c,
            markersize=9,
            markeredgecolor="black",
            capsize=5,
            lw=2,
            label=f"{g.name}: mean ± {g.conf_level:.0%} CI",
        )
        ax.add_patch(
            Rectangle(
                (g.fence_low[0], g.fence_low[1]),
                g.fence_high[0] - g.fence_low[0],
                g.fence_high[1] - g.fence_low[1],
                fill=False,
                ls="--",
                color=c,
                lw=1.2,
                label=f"{g.name}: mean ± {g.iqr_factor:g}·IQR (outlier fence)",
            )
        )
    ax.set_xlabel(sp.axis_label(0))
    ax.set_ylabel(sp.axis_label(1, count=1))
    ax.set_title(
        f"Units in the network space ({a.settings.connect} reading, window {a.settings.window})\n"
        f"fit {sp.fit:.2f}: correlation of unit distances in network space and in this plane",
        fontsize=10,
    )
    ax.legend(fontsize=8, loc="best", framealpha=0.9)
    fig.tight_layout()
    return fig


def _edge_legend(ax: Axes, top: float, width: float, colour: str, title: str) -> None:
    handles = []
    for frac in (0.25, 0.5, 1.0):
        handles.append(
            Line2D([], [], color=colour, lw=0.5 + width * frac, label=f"{top * frac:.3f}")
        )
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
    for k in np.argsort(np.abs(weights), kind="stable"):
        w = abs(weights[k]) / top if top > 0 else 0.0
        if w < 0.02:
            continue
        ax.plot(
            pos[[i[k], j[k]], 0],
            pos[[i[k], j[k]], 1],
            color=colours[k],
            lw=0.5 + width * w,
            alpha=0.35 + 0.6 * w,
            solid_capstyle="round",
            zorder=1,
        )
    ax.scatter(pos[:, 0], pos[:, 1], s=70, color="black", zorder=3)
    for c, label in enumerate(codes):
        ax.annotate(
            label,
            pos[c],
            textcoords="offset points",
            xytext=(6, 6),
            fontsize=9,
            zorder=4,
            bbox={"boxstyle": "round,pad=0.15", "fc": "white", "ec": "none", "alpha": 0.8},
        )
    ax.set_xticks([])
    ax.set_yticks([])
    ax.set_aspect("equal", adjustable="datalim")
    ax.margins(0.18)


def _networks(a: Analysis, colours: dict[str, str]) -> Any:
    sp = a.space
    pos = code_positions(a.codes, sp.loadings[:, :2])
    c = a.comparison
    panels = len(a.groups) + (1 if c is not None else 0)
    fig, axes = plt.subplots(1, panels, figsize=(5.6 * panels, 6.2), squeeze=False)
    top = max(float(np.max(m)) for m in a.group_networks.values())
    width = 9.0
    for ax, g in zip(axes[0], a.groups):
        weights = a.group_networks[g]
        _draw_network(ax, pos, a.codes, weights, [colours[g]] * len(weights), top, width)
        ax.set_title(f"Mean network: {g}", color=colours[g], fontsize=11)
        _edge_legend(ax, top, width, colours[g], "edge weight")
    if c is not None:
        ax = axes[0][-1]
        diff = a.group_networks[c.group_1] - a.group_networks[c.group_2]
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
    fig.suptitle(
        "Edge width: mean weight of a connection in the group's unit networks (each normalised to length 1).\n"
        "Node placement: each code sits at the mean loading of its connections on axes 1 (left–right) "
        "and 2 (down–up),\nso codes that pull units to one side of the space sit on that side.",
        fontsize=9,
        y=0.02,
        va="bottom",
    )
    fig.tight_layout(rect=(0, 0.1, 1, 1))
    return fig


def _trajectories(a: Analysis, colours: dict[str, str]) -> Any:
    sp = a.space
    fig, (left, right) = plt.subplots(
        1, 2, figsize=(14, 6.5), gridspec_kw={"width_ratios": [1.1, 1]}
    )
    for t in a.trajectories:
        c = colours[t.group]
        grid = np.linspace(t.first_line, t.last_line, 80)
        curve = t.curve(grid)
        left.plot(curve[:, 0], curve[:, 1], color=c, lw=1.1, alpha=0.55)
        left.scatter(*t.start, marker="o", s=26, facecolor="white", edgecolor=c, lw=1.2, zorder=3)
        left.scatter(*t.end, marker="^", s=40, color=c, edgecolor="black", lw=0.4, zorder=3)
        right.plot(grid, curve[:, 0], color=c, lw=1.0, alpha=0.55)
        right.scatter(
            t.first_line, t.start[0], marker="o", s=20, facecolor="white", edgecolor=c, zorder=3
        )
        right.scatter(
            t.last_line, t.end[0], marker="^", s=30, color=c, edgecolor="black", lw=0.4, zorder=3
        )
    handles = [Line2D([], [], color=colours[g], lw=2, label=g) for g in a.groups]
    handles += [
        Line2D(
            [], [], marker="o", ls="", markerfacecolor="white", markeredgecolor="0.2", label="start"
        ),
        Line2D([], [], marker="^", ls="", color="0.2", label="end"),
    ]
    left.legend(handles=handles, fontsize=8, loc="best", framealpha=0.9)
    left.set_xlabel(sp.axis_label(0))
    left.set_ylabel(sp.axis_label(1, count=1))
    left.set_title(f"Fitted trajectories of {len(a.trajectories)} units in the space", fontsize=10)
    right.set_xlabel("line number in the conversation")
    right.set_ylabel(sp.axis_label(0, count=1))
    right.set_title("Position on axis 1 over the conversation", fontsize=10)
    right.grid(True, color="0.92")
    fig.suptitle(
        "Each curve: a unit's cumulative network after each of its lines, projected and fitted with a "
        f"polynomial in the line number (first {a.settings.settle} lines left out)",
        fontsize=9,
    )
    fig.tight_layout()
    return fig
