"""The per-conversation steps of the analysis.

Every step that reads lines works on one conversation at a time (windows and following never
cross one), takes a :class:`~zavorer.table.CodedTable` of one conversation and returns a small
record. The steps are top-level functions of plain arguments, so that they travel to Dask
workers; :mod:`zavorer.assembly` combines their records in sorted conversation order.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from _ovik import normalization

from .codes import cooccurrence
from .connections import connection_rows, line_connections, unit_partials
from .following import Following, follow
from .lines import LineDigest, digest_conversation
from .settings import Settings
from .space import Space
from .table import CodedTable
from .trajectories import PairDistance, Trajectory, fit_trajectory, pair_distance, unit_paths

__all__ = [
    "ConversationCounts",
    "ConversationNetworks",
    "ConversationDynamics",
    "count_conversation",
    "conversation_networks",
    "conversation_dynamics",
]

Array = NDArray[np.float64]


@dataclass(frozen=True)
class ConversationCounts:
    """What one conversation contributes before any choice is made.

    Attributes
    ----------
    conversation : str
    n_lines : int
    cooccurrence : ndarray of int64, shape (codes, codes)
        Lines with each code and with each pair of codes.
    """

    conversation: str
    n_lines: int
    cooccurrence: NDArray[np.int64]


def count_conversation(block: CodedTable) -> ConversationCounts:
    """Lines and code co-occurrence of one conversation."""
    return ConversationCounts(str(block.conversation[0]), block.n_lines, cooccurrence(block.values))


@dataclass(frozen=True)
class ConversationNetworks:
    """Partial unit networks of one conversation, under both readings of the window.

    Attributes
    ----------
    units : list of str
        The conversation's units, sorted.
    within, across : ndarray, shape (units, connections)
        Their networks in this conversation.
    lines : LineDigest
        Its lines, compactly (for the HTML report).
    """

    units: list[str]
    within: Array
    across: Array
    lines: LineDigest


def conversation_networks(
    block: CodedTable, keep: Sequence[int], window: int
) -> ConversationNetworks:
    """Partial networks of the units of one conversation, over the codes ``keep``."""
    part = block.select_codes(keep)
    units, within = unit_partials(connection_rows(part.values, window, "within"), part.unit)
    _, across = unit_partials(connection_rows(part.values, window, "across"), part.unit)
    return ConversationNetworks(
        units=units, within=within, across=across, lines=digest_conversation(block, keep)
    )


@dataclass(frozen=True)
class ConversationDynamics:
    """Trajectories, curve distances and following of one conversation.

    Attributes
    ----------
    trajectories : list of Trajectory
    pairs : list of PairDistance
    following : list of Following
    too_short : int
        Unit paths too short for a curve.
    """

    trajectories: list[Trajectory]
    pairs: list[PairDistance]
    following: list[Following]
    too_short: int


def conversation_dynamics(
    block: CodedTable, keep: Sequence[int], settings: Settings, space: Space
) -> ConversationDynamics:
    """Trajectories, pair distances and following sweeps of one conversation."""
    part = block.select_codes(keep)
    rows = connection_rows(part.values, settings.window, settings.connect)
    placed = set(space.units)
    fits = [
        fit_trajectory(p, settings.max_degree)
        for p in unit_paths(part, rows, space, settings.settle)
        if p.unit in placed
    ]
    kept = [f for f in fits if f is not None]
    pairs = [pair_distance(a, b, part.line) for i, a in enumerate(kept) for b in kept[i + 1 :]]
    # Each line's own connections, built once: projected for the sweep, normalised for the test.
    own = line_connections(part.values)
    following = follow(
        part,
        space.project(own),
        settings.max_lag,
        settings.min_lines,
        placed,
        settings.permutations,
        settings.seed,
        normalization.normalize_networks(own),
    )
    return ConversationDynamics(
        trajectories=kept, pairs=pairs, following=following, too_short=len(fits) - len(kept)
    )
