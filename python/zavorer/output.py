"""The tables of an analysis as CSV files."""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np
import pandas as pd

from .pipeline import Analysis

__all__ = ["tables", "write_tables"]


def _axes(prefix: str, n: int) -> list[str]:
    return [f"{prefix}axis_{k + 1}" for k in range(n)]


def tables(analysis: Analysis) -> dict[str, pd.DataFrame]:
    """The analysis as DataFrames, keyed by file name.

    Parameters
    ----------
    analysis : Analysis
        The result of :func:`zavorer.analyze`.

    Returns
    -------
    dict of str to pandas.DataFrame
        ``units.csv`` (unit, group, lines, coordinates on each axis), ``following.csv``
        (conversation, leader, follower, best_lag in lines, distance_at_best_lag,
        distance_at_lag_0), ``loadings.csv``, ``connections.csv``, ``groups.csv``,
        ``comparison.csv`` (when two groups were compared), ``group_networks.csv``,
        ``nesting.csv``, ``trajectories.csv`` and ``pairs.csv``.
    """
    a = analysis
    sp = a.space
    n = sp.n_axes
    out: dict[str, pd.DataFrame] = {}

    units = pd.DataFrame({"unit": a.units, "group": a.unit_groups, "lines": a.unit_lines})
    for k, name in enumerate(_axes("", n)):
        units[name] = sp.points[:, k]
    out["units.csv"] = units

    out["following.csv"] = pd.DataFrame(
        {
            "conversation": [f.conversation for f in a.following],
            "leader": [f.leader for f in a.following],
            "follower": [f.follower for f in a.following],
            "best_lag": [f.best_lag for f in a.following],
            "distance_at_best_lag": [f.distance_at_best_lag for f in a.following],
            "distance_at_lag_0": [f.distance_at_lag_0 for f in a.following],
        }
    )

    loadings = pd.DataFrame({"connection": a.connections})
    for k, name in enumerate(_axes("", n)):
        loadings[name] = sp.loadings[:, k]
    out["loadings.csv"] = loadings

    s = a.settings
    out["connections.csv"] = pd.DataFrame(
        {
            "connection": a.connections,
            f"weight_{s.connect}": a.networks.sum(axis=0),
            f"weight_{s.other_connect}": a.other_networks.sum(axis=0),
        }
    )

    rows = []
    for g in a.summaries:
        for k in range(n):
            rows.append(
                {
                    "group": g.name,
                    "axis": k + 1,
                    "units": g.n_units,
                    "mean": g.mean[k],
                    "ci_low": g.ci_low[k],
                    "ci_high": g.ci_high[k],
                    "fence_low": g.fence_low[k],
                    "fence_high": g.fence_high[k],
                }
            )
    out["groups.csv"] = pd.DataFrame(rows)

    c = a.comparison
    if c is not None:
        out["comparison.csv"] = pd.DataFrame(
            {
                "axis": np.arange(1, n + 1),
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
        )

    networks = pd.DataFrame({"connection": a.connections})
    for name, mean in a.group_networks.items():
        networks[name] = mean
    if c is not None:
        networks[f"{c.group_1}_minus_{c.group_2}"] = (
            a.group_networks[c.group_1] - a.group_networks[c.group_2]
        )
    out["group_networks.csv"] = networks

    nest = [
        {
            "kind": "nested",
            "code": p.sub,
            "in_or_same_as": p.parent,
            "lines": p.lines,
            "shared": p.shared,
            "containment": p.containment,
        }
        for p in a.nesting.pairs
    ] + [
        {
            "kind": "duplicate",
            "code": y,
            "in_or_same_as": x,
            "lines": np.nan,
            "shared": np.nan,
            "containment": 1.0,
        }
        for x, y in a.nesting.duplicates
    ]
    out["nesting.csv"] = pd.DataFrame(
        nest, columns=["kind", "code", "in_or_same_as", "lines", "shared", "containment"]
    )

    traj = pd.DataFrame(
        {
            "unit": [t.unit for t in a.trajectories],
            "group": [t.group for t in a.trajectories],
            "conversation": [t.conversation for t in a.trajectories],
            "first_line": [t.first_line for t in a.trajectories],
            "last_line": [t.last_line for t in a.trajectories],
            "points": [t.n_points for t in a.trajectories],
            "degree": [t.degree for t in a.trajectories],
        }
    )
    for k in range(2):
        traj[f"start_axis_{k + 1}"] = [t.start[k] for t in a.trajectories]
        traj[f"end_axis_{k + 1}"] = [t.end[k] for t in a.trajectories]
    out["trajectories.csv"] = traj

    out["pairs.csv"] = pd.DataFrame(
        {
            "conversation": [p.conversation for p in a.pairs],
            "unit_a": [p.unit_a for p in a.pairs],
            "unit_b": [p.unit_b for p in a.pairs],
            "from_line": [p.from_line for p in a.pairs],
            "to_line": [p.to_line for p in a.pairs],
            "mean_distance": [p.mean_distance for p in a.pairs],
        }
    )
    return out


def write_tables(analysis: Analysis, out: str | os.PathLike[str]) -> list[Path]:
    """Write the tables of :func:`tables` as CSV files into a folder.

    Parameters
    ----------
    analysis : Analysis
        The result of :func:`zavorer.analyze`.
    out : str or path
        Folder (created when missing).

    Returns
    -------
    list of Path
        The files written.
    """
    folder = Path(out)
    folder.mkdir(parents=True, exist_ok=True)
    written = []
    for name, frame in tables(analysis).items():
        path = folder / name
        frame.to_csv(path, index=False)
        written.append(path)
    return written
