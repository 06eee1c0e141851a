"""The whole analysis, conversation by conversation.

Every step that reads lines works on one conversation at a time (pooling never crosses a
conversation), and its results are combined in sorted conversation order. The same steps run
in one process (:func:`analyze`) or on Dask workers (:mod:`zavorer.distributed`), with the same
results bit for bit.
"""

from __future__ import annotations

import functools
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from typing import Protocol, TypeVar

import numpy as np
from numpy.typing import NDArray
from tqdm.auto import tqdm

from _ovik import adjacency, modeling, normalization, trajectory

from .codes import NestingReport, cooccurrence, find_nesting, nesting_from_cooccurrence
from .connections import CONNECT_CHOICES, Connect, combine_partials, connection_rows, unit_partials
from .dynamics import (
    Following,
    PairDistance,
    Trajectory,
    fit_trajectory,
    follow,
    line_positions,
    pair_distance,
    unit_paths,
)
from .errors import ZavorerInputError
from .groups import GroupComparison, GroupSummary, compare_groups, group_summaries
from .space import Space, fit_space
from .table import CodedTable, Columns, Source, load_table

__all__ = ["Settings", "Drift", "Analysis", "analyze", "run_pipeline", "ConversationMapper"]

Array = NDArray[np.float64]
T = TypeVar("T")


@dataclass(frozen=True)
class Settings:
    """Choices of the analysis.

    Parameters
    ----------
    window : int, default 4
        Lines in the pooling window: a line and up to ``window − 1`` lines before it, within
        its conversation.
    connect : {"within", "across"}, default "within"
        Reading of the window: pool each line's own code pairs, or connect each line's codes
        with those of the lines before it (see :mod:`zavorer.connections`).
    n_axes : int, default 2
        Axes of the space.
    max_lag : int, default 10
        Largest lag, in lines, of the following sweep.
    settle : int, default 4
        Leading points left out of a unit's path (see :func:`zavorer.dynamics.unit_paths`).
    max_degree : int, default 3
        Highest degree of the trajectory curves.
    conf_level : float, default 0.95
        Confidence level of the group intervals.
    iqr_factor : float, default 1.5
        Half-width of the outlier fence around a group mean, in IQRs.
    threshold : float, default 0.95
        Containment at which a code counts as nested in another.
    min_rows : int, default 5
        Lines a code needs before it is tested for nesting.
    compare : (str, str) or None
        The two groups to compare; default the first two in sorted order.
    """

    window: int = 4
    connect: Connect = "within"
    n_axes: int = 2
    max_lag: int = 10
    settle: int = 4
    max_degree: int = 3
    conf_level: float = 0.95
    iqr_factor: float = 1.5
    threshold: float = 0.95
    min_rows: int = 5
    compare: tuple[str, str] | None = None

    def __post_init__(self) -> None:
        if self.window < 1:
            raise ZavorerInputError(f"window must be at least 1 line, got {self.window}")
        if self.connect not in CONNECT_CHOICES:
            raise ZavorerInputError(f"connect must be 'within' or 'across', not {self.connect!r}")
        if self.n_axes < 2:
            raise ZavorerInputError(f"the space needs at least 2 axes, got {self.n_axes}")
        if self.max_lag < 1:
            raise ZavorerInputError(f"max_lag must be at least 1 line, got {self.max_lag}")
        if not 0.0 < self.conf_level < 1.0:
            raise ZavorerInputError(f"conf_level must be in (0, 1), got {self.conf_level}")
        if not 0.0 < self.threshold <= 1.0:
            raise ZavorerInputError(f"threshold must be in (0, 1], got {self.threshold}")

    @property
    def other_connect(self) -> Connect:
        """The reading of the window not chosen (reported for comparison)."""
        return "across" if self.connect == "within" else "within"


@dataclass(frozen=True)
class Drift:
    """How units move over their conversations: end minus start of their fitted curves.

    Attributes
    ----------
    n_units : int
        Units with a fitted trajectory.
    mean, ci_low, ci_high : ndarray, shape (2,)
        Mean displacement on axes 1 and 2 with its t confidence interval.
    towards, away : list of str
        Connections the mean displacement points towards and away from (read from the
        loadings).
    """

    n_units: int
    mean: Array
    ci_low: Array
    ci_high: Array
    towards: list[str]
    away: list[str]


@dataclass(frozen=True)
class Analysis:
    """Everything the analysis found; :mod:`zavorer.report` prints it.

    Attributes
    ----------
    source : str
        Where the data came from.
    settings : Settings
        The choices made.
    n_lines : int
        Lines analysed.
    conversations : list of str
        Conversations, sorted.
    units : list of str
        Units, sorted (the row order of ``networks`` and ``space.points``).
    unit_groups : list of str
        The group of every unit.
    unit_lines : list of int
        Lines of every unit.
    groups : list of str
        Groups, sorted.
    nesting : NestingReport
        Nested and duplicated codes (of all codes).
    codes : list of str
        Codes analysed (duplicates dropped).
    connections : list of str
        Connection names, the columns of ``networks``.
    networks : ndarray, shape (units, connections)
        Unit networks under ``settings.connect``.
    other_networks : ndarray, shape (units, connections)
        Unit networks under the other reading of the window.
    space : Space
        The projection of ``networks``.
    other_agreement : float
        Correlation of pairwise unit distances in this space and in the space of
        ``other_networks`` (``dist_dist_correlation``).
    summaries : list of GroupSummary
        One per group.
    comparison : GroupComparison or None
        The two-group comparison, when there are two groups to compare.
    group_networks : dict of str to ndarray
        Mean normalised network of every group.
    trajectories : list of Trajectory
        Fitted paths of the units.
    drift : Drift or None
        Mean displacement of the units over their conversations.
    pairs : list of PairDistance
        Distances between the curves of units that share a conversation.
    following : list of Following
        Every ordered pair of units of every conversation.
    notes : list of str
        Things the reader should know (skipped steps, choices made for them).
    """

    source: str
    settings: Settings
    n_lines: int
    conversations: list[str]
    units: list[str]
    unit_groups: list[str]
    unit_lines: list[int]
    groups: list[str]
    nesting: NestingReport
    codes: list[str]
    connections: list[str]
    networks: Array
    other_networks: Array
    space: Space
    other_agreement: float
    summaries: list[GroupSummary]
    comparison: GroupComparison | None
    group_networks: dict[str, Array]
    trajectories: list[Trajectory]
    drift: Drift | None
    pairs: list[PairDistance]
    following: list[Following]
    notes: list[str] = field(default_factory=list)


class ConversationMapper(Protocol):
    """Runs a function on every conversation and returns the results in conversation order."""

    def map(self, fn: Callable[[CodedTable], T], desc: str) -> list[T]:
        """Apply ``fn`` to every conversation's table; results in sorted conversation order."""
        ...


class LocalMapper:
    """Run the per-conversation steps in this process.

    Parameters
    ----------
    table : CodedTable
        The whole table.
    progress : bool or None
        Show a progress bar; ``None`` shows one only on a terminal.
    """

    def __init__(self, table: CodedTable, progress: bool | None = False) -> None:
        self.blocks = list(table.blocks())
        self.progress = progress

    def map(self, fn: Callable[[CodedTable], T], desc: str) -> list[T]:
        """Apply ``fn`` to every conversation in turn."""
        disable = None if self.progress is None else not self.progress
        blocks: Iterable[CodedTable] = tqdm(
            self.blocks, desc=desc, unit="conv", disable=disable, leave=False
        )
        return [fn(b) for b in blocks]


# --- the per-conversation steps (top level, so that they travel to workers) -------------------


@dataclass(frozen=True)
class ConversationCounts:
    """What one conversation contributes before any choice is made."""

    conversation: str
    n_lines: int
    cooccurrence: NDArray[np.int64]
    unit_groups: dict[str, str]
    unit_lines: dict[str, int]


def count_conversation(block: CodedTable) -> ConversationCounts:
    """Lines, code co-occurrence and units of one conversation."""
    units, counts = np.unique(block.unit, return_counts=True)
    return ConversationCounts(
        conversation=str(block.conversation[0]),
        n_lines=block.n_lines,
        cooccurrence=cooccurrence(block.values),
        unit_groups=block.unit_groups(),
        unit_lines={str(u): int(c) for u, c in zip(units.tolist(), counts.tolist())},
    )


@dataclass(frozen=True)
class ConversationNetworks:
    """Partial unit networks of one conversation, under both readings of the window."""

    units: list[str]
    within: Array
    across: Array


def conversation_networks(
    block: CodedTable, keep: Sequence[int], window: int
) -> ConversationNetworks:
    """Partial networks of the units of one conversation."""
    part = block.select_codes(keep)
    units, within = unit_partials(connection_rows(part.values, window, "within"), part.unit)
    _, across = unit_partials(connection_rows(part.values, window, "across"), part.unit)
    return ConversationNetworks(units=units, within=within, across=across)


@dataclass(frozen=True)
class ConversationDynamics:
    """Trajectories, curve distances and following of one conversation."""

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
    fits = [
        fit_trajectory(p, settings.max_degree)
        for p in unit_paths(part, rows, space, settings.settle)
    ]
    kept = [f for f in fits if f is not None]
    pairs = [pair_distance(a, b) for i, a in enumerate(kept) for b in kept[i + 1 :]]
    following = follow(part, line_positions(part.values, space), settings.max_lag)
    return ConversationDynamics(
        trajectories=kept, pairs=pairs, following=following, too_short=len(fits) - len(kept)
    )


# --- assembly --------------------------------------------------------------------------------


def run_pipeline(
    mapper: ConversationMapper,
    codes: Sequence[str],
    settings: Settings,
    source: str,
    nesting_report: NestingReport | None = None,
) -> Analysis:
    """Run the analysis over the conversations that ``mapper`` reaches.

    Parameters
    ----------
    mapper : ConversationMapper
        Runs the per-conversation steps (here or on workers).
    codes : sequence of str
        The table's code columns.
    settings : Settings
        The choices.
    source : str
        Name of the data, for the report.
    nesting_report : NestingReport, optional
        Computed from the whole table when it is at hand; otherwise derived from the summed
        co-occurrence counts of the conversations (the same result).

    Returns
    -------
    Analysis
    """
    counts = mapper.map(count_conversation, "counting")
    conversations = [c.conversation for c in counts]
    unit_group: dict[str, str] = {}
    unit_lines: dict[str, int] = {}
    for c in counts:
        for u, g in c.unit_groups.items():
            if unit_group.setdefault(u, g) != g:
                raise ZavorerInputError(
                    f"unit {u!r} is in group {unit_group[u]!r} and in group {g!r}; "
                    "a unit belongs to one group"
                )
        for u, n in c.unit_lines.items():
            unit_lines[u] = unit_lines.get(u, 0) + n
    if nesting_report is None:
        total = functools.reduce(np.add, [c.cooccurrence for c in counts])
        nesting_report = nesting_from_cooccurrence(
            total, codes, settings.threshold, settings.min_rows
        )
    keep = nesting_report.kept()
    kept_codes = [codes[k] for k in keep]
    connections = adjacency.connection_names(kept_codes)
    units = sorted(unit_group)
    groups = sorted(set(unit_group.values()))
    unit_groups = [unit_group[u] for u in units]
    notes: list[str] = []

    parts = mapper.map(
        functools.partial(conversation_networks, keep=keep, window=settings.window), "networks"
    )
    within = combine_partials([(p.units, p.within) for p in parts], units, len(connections))
    across = combine_partials([(p.units, p.across) for p in parts], units, len(connections))
    networks, other = (within, across) if settings.connect == "within" else (across, within)
    try:
        space = fit_space(networks, connections, settings.n_axes)
        other_space = fit_space(other, connections, settings.n_axes)
    except ValueError as e:
        raise ZavorerInputError(f"{source}: {e}") from None
    agreement = float(trajectory.dist_dist_correlation(space.points, other_space.points))

    summaries = group_summaries(
        space.points, unit_groups, groups, settings.conf_level, settings.iqr_factor
    )
    comparison = None
    pair = _groups_to_compare(groups, settings.compare, notes)
    if pair is not None:
        comparison = compare_groups(space.points, unit_groups, *pair)
    labels = np.array(unit_groups)
    group_networks = {
        g: normalization.normalize_networks(np.ascontiguousarray(networks[labels == g])).mean(
            axis=0
        )
        for g in groups
    }

    dynamics = mapper.map(
        functools.partial(conversation_dynamics, keep=keep, settings=settings, space=space),
        "trajectories and following",
    )
    trajectories = [t for d in dynamics for t in d.trajectories]
    drift = _drift(trajectories, space)
    too_short = sum(d.too_short for d in dynamics)
    if too_short:
        notes.append(f"{too_short} unit path(s) with fewer than three lines have no trajectory")
    return Analysis(
        source=source,
        settings=settings,
        n_lines=sum(c.n_lines for c in counts),
        conversations=conversations,
        units=units,
        unit_groups=unit_groups,
        unit_lines=[unit_lines[u] for u in units],
        groups=groups,
        nesting=nesting_report,
        codes=kept_codes,
        connections=connections,
        networks=networks,
        other_networks=other,
        space=space,
        other_agreement=agreement,
        summaries=summaries,
        comparison=comparison,
        group_networks=group_networks,
        trajectories=trajectories,
        drift=drift,
        pairs=[p for d in dynamics for p in d.pairs],
        following=[f for d in dynamics for f in d.following],
        notes=notes,
    )


def _groups_to_compare(
    groups: list[str], compare: tuple[str, str] | None, notes: list[str]
) -> tuple[str, str] | None:
    if compare is not None:
        for g in compare:
            if g not in groups:
                raise ZavorerInputError(
                    f"group {g!r} to compare not found (groups: {', '.join(groups)})"
                )
        if compare[0] == compare[1]:
            raise ZavorerInputError(f"compare two different groups, not {compare[0]!r} twice")
        return compare
    if len(groups) < 2:
        notes.append(f"only one group ({groups[0]}): the group comparison is skipped")
        return None
    if len(groups) > 2:
        notes.append(
            f"{len(groups)} groups; comparing {groups[0]} with {groups[1]} "
            "(choose two with --compare)"
        )
    return groups[0], groups[1]


def _drift(trajectories: Sequence[Trajectory], space: Space) -> Drift | None:
    if len(trajectories) < 2:
        return None
    moves = np.ascontiguousarray(np.vstack([t.end - t.start for t in trajectories]))
    ci = modeling.mean_ci(moves)
    direction = np.zeros(space.n_axes)
    direction[:2] = ci[:, 0]
    towards, away = space.towards(direction)
    return Drift(
        n_units=len(trajectories),
        mean=ci[:, 0].copy(),
        ci_low=ci[:, 1].copy(),
        ci_high=ci[:, 2].copy(),
        towards=towards,
        away=away,
    )


def analyze(
    data: Source | CodedTable,
    columns: Columns | None = None,
    settings: Settings | None = None,
    progress: bool | None = False,
) -> Analysis:
    """Run the whole analysis in this process.

    Parameters
    ----------
    data : str, path, pandas.DataFrame or CodedTable
        A CSV or Parquet file, a folder of them, a DataFrame, or a table already loaded.
    columns : Columns, optional
        Column names (ignored for a ``CodedTable``).
    settings : Settings, optional
        The choices; default :class:`Settings()`.
    progress : bool or None, default False
        Progress bars for the long steps; ``None`` shows them only on a terminal.

    Returns
    -------
    Analysis

    Raises
    ------
    ZavorerInputError
        For bad data or settings, with a one-line message.

    Examples
    --------
    >>> import zavorer
    >>> result = zavorer.analyze("data/discourse.csv")          # doctest: +SKIP
    >>> print(zavorer.format_report(result))                   # doctest: +SKIP
    """
    settings = settings or Settings()
    table = data if isinstance(data, CodedTable) else load_table(data, columns)
    report = find_nesting(table.values, table.codes, settings.threshold, settings.min_rows)
    return run_pipeline(LocalMapper(table, progress), table.codes, settings, table.source, report)
