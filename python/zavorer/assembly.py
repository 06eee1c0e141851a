"""The analysis from data to :class:`~zavorer.results.Analysis`, on any executor.

:func:`load` runs the one validation path of :mod:`zavorer.validation` and leaves tables of whole
conversations wherever the executor keeps them; :func:`assemble` runs the per-conversation steps
of :mod:`zavorer.steps` on them and combines their records in sorted conversation order, so one
process and a cluster give the same result bit for bit. :func:`analyze` and :func:`load_table`
are the single-process entry points.
"""

from __future__ import annotations

import functools
import os
from dataclasses import dataclass, replace
from datetime import UTC, datetime
from typing import Any

import numpy as np
import pandas as pd
from numpy.typing import NDArray

from _ovik import adjacency, normalization

from . import space as space_module
from ._arrays import as_matrix
from ._memory import release_memory
from .codes import NestingReport, nesting_from_cooccurrence
from .connections import combine_partials
from .errors import ZavorerInputError
from .executors import Executor, LocalExecutor
from .following import RESULTS, Following, strongest_following, with_q_values
from .groups import (
    GroupComparison,
    GroupSummary,
    MixedEffect,
    OverallTest,
    compare_groups,
    group_summaries,
    mixed_group_effect,
    overall_tests,
    pairwise_comparisons,
)
from .lines import LINES_IN_REPORT, LineDigest, join_table_digests
from .reading import InputFile, list_sources, read_part
from .records import Records
from .results import Analysis, Provenance
from .settings import Columns, Reading, Settings
from .space import Rotation, Space, distance_fit, empty_rows, fit_space, space_problem
from .steps import count_table, join_dynamics, table_dynamics, table_networks
from .table import CodedTable, concat_tables
from .trajectories import PairDistance, Trajectory, drift
from .unit_blocks import UnitBlocks, block_space, digests, moments, network_bytes
from .validation import (
    Layout,
    Plan,
    join_parts,
    merge_pieces,
    plan_columns,
    profile_part,
    select_conversations,
    summarize_part,
    validate_part,
)

__all__ = ["Loaded", "load", "assemble", "analyze", "load_table", "now"]

Array = NDArray[np.float64]
Data = str | os.PathLike[str] | pd.DataFrame


def now() -> str:
    """The time in UTC, ISO 8601, to the second."""
    return datetime.now(UTC).isoformat(timespec="seconds")


@dataclass(frozen=True)
class Loaded:
    """A validated table, laid out in tables of whole conversations.

    Attributes
    ----------
    source : str
        The data as named by the user.
    tables : list
        Handles (see :mod:`zavorer.executors`) of tables of whole conversations.
    plan : Plan
        What the columns mean.
    layout : Layout
        Conversations, units and groups of the whole table.
    inputs : list of InputFile
        The files read.
    skipped : list of str
        Folder entries not read.
    n_rows : int
        Rows read.
    reading : Reading
        How the files were read.
    """

    source: str
    tables: list[Any]
    plan: Plan
    layout: Layout
    inputs: list[InputFile]
    skipped: list[str]
    n_rows: int
    reading: Reading


def load(ex: Executor, data: Data, columns: Columns, reading: Reading) -> Loaded:
    """Read, validate and lay out the data on an executor.

    Parameters
    ----------
    ex : Executor
        Where the parts are read and checked.
    data : str, path or pandas.DataFrame
        A data file, a folder of them, or a DataFrame.
    columns : Columns
    reading : Reading

    Returns
    -------
    Loaded

    Raises
    ------
    ZavorerInputError
        For bad data, with one line naming the file, column, row and problem.
    """
    sources, skipped = list_sources(data)
    raw = ex.map(read_part, sources, reading=reading)
    profiles = ex.gather(ex.map(profile_part, raw, columns=columns))
    plan = plan_columns(profiles, columns)
    parts = ex.map(validate_part, raw, plan=plan, reading=reading)
    del raw  # the raw cells are no longer needed anywhere
    summaries = ex.gather(ex.map(summarize_part, parts))
    layout = join_parts(summaries, plan)
    tables = []
    for part, summary in zip(parts, summaries):
        whole = [c for c in summary.conversations if len(layout.holders[c]) == 1]
        if whole:
            tables.append(ex.submit(select_conversations, part, whole))
    for c in layout.conversations:
        if len(layout.holders[c]) > 1:
            pieces = [ex.submit(select_conversations, parts[k], [c]) for k in layout.holders[c]]
            tables.append(ex.submit(merge_pieces, pieces))
    return Loaded(
        source=data
        if isinstance(data, str)
        else "the DataFrame"
        if isinstance(data, pd.DataFrame)
        else os.fspath(data),
        tables=tables,
        plan=plan,
        layout=layout,
        inputs=[p.info for p in profiles if p.info is not None],
        skipped=skipped,
        n_rows=sum(p.rows for p in profiles),
        reading=reading,
    )


def _from_table(table: CodedTable) -> Loaded:
    """A table validated earlier, laid out as one part (its structure is checked again)."""
    codes = list(table.codes)
    plan = Plan(Columns(), codes, True, table.has_groups)
    layout = join_parts([summarize_part(table)], plan)
    return Loaded(table.source, [table], plan, layout, [], [], table.n_lines, Reading())


def _named_groups(layout: Layout, pair: tuple[str, str] | None, option: str, verb: str) -> None:
    """A one-line error unless both groups of an option are in the table."""
    if pair is None:
        return
    if not layout.groups:
        raise ZavorerInputError(f"{option} needs a group column; the table has none")
    for g in pair:
        if g not in layout.groups:
            raise ZavorerInputError(
                f"group {g!r} to {verb} not found (groups: {', '.join(layout.groups)})"
            )


def _compare(layout: Layout, settings: Settings, notes: list[str]) -> tuple[str, str] | None:
    """The pair to compare, where it is known before the space (else ``None``)."""
    _named_groups(layout, settings.compare, "--compare", "compare")
    _named_groups(layout, settings.rotate, "--rotate", "rotate onto")
    groups = layout.groups
    if settings.compare is not None:
        return settings.compare
    if settings.rotate is not None:
        return settings.rotate
    if not groups:
        return None
    if len(groups) < 2:
        notes.append(f"only one group ({groups[0]}): the group comparison is skipped")
        return None
    if len(groups) == 2:
        return groups[0], groups[1]
    return None  # several groups: the two furthest apart on axis 1, once the space is fitted


def _furthest(summaries: list[GroupSummary]) -> tuple[str, str] | None:
    """The two groups whose means lie furthest apart on axis 1 (in group order)."""
    best: tuple[float, str, str] | None = None
    for i, a in enumerate(summaries):
        for b in summaries[i + 1 :]:
            gap = abs(float(a.mean[0]) - float(b.mean[0]))
            if best is None or gap > best[0]:
                best = (gap, a.name, b.name)
    return None if best is None else (best[1], best[2])


@dataclass(frozen=True)
class _GroupTests:
    summaries: list[GroupSummary]
    comparison: GroupComparison | None
    overall: OverallTest | None
    pairwise: list[GroupComparison]
    mixed: MixedEffect | None
    lean: tuple[list[str], list[str]] | None


def _group_tests(
    space: Space,
    layout: Layout,
    pair: tuple[str, str] | None,
    settings: Settings,
    notes: list[str],
) -> _GroupTests:
    """Intervals, the overall and pairwise tests, the compared pair and its mixed model."""
    group_of = dict(zip(layout.units, layout.unit_groups))
    home_of = dict(zip(layout.units, layout.unit_homes))
    labels = [group_of[u] for u in space.units]
    in_space = [g for g in layout.groups if g in labels]
    points = space.points.to_numpy()
    summaries = group_summaries(points, labels, in_space, settings.conf_level, settings.iqr_factor)
    sizes = {g: labels.count(g) for g in in_space}
    testable = [s for s in summaries if s.n_units >= 2]
    small = [s for s in summaries if s.n_units < 2]
    if len(layout.groups) > 2 and small:
        notes.append(
            "groups with fewer than two units in the space are left out of the tests between "
            "groups: " + ", ".join(f"{s.name} ({s.n_units})" for s in small)
        )
    if pair is None and len(layout.groups) > 2:
        pair = _furthest(testable)
        if pair is not None:
            notes.append(
                f"{len(layout.groups)} groups; the networks and the mixed model compare "
                f"{pair[0]} with {pair[1]}, the two furthest apart on axis 1 (choose two with "
                "--compare)"
            )
    overall, pairwise = None, []
    if len(testable) > 2:
        names = [s.name for s in testable]
        overall = overall_tests(points, labels, names)
        pairwise = pairwise_comparisons(points, labels, names)
    comparison = mixed = lean = None
    if pair is not None:
        counts = {g: sizes.get(g, 0) for g in pair}
        if min(counts.values()) < 2:
            notes.append(
                "the group comparison needs at least two units in the space in each group ("
                + ", ".join(f"{g}: {n}" for g, n in counts.items())
                + ")"
            )
        else:
            comparison = compare_groups(points, labels, *pair)
            for other in pairwise:
                if {other.group_1, other.group_2} == set(pair):
                    comparison = replace(
                        comparison, p_t_holm=other.p_t_holm, p_u_holm=other.p_u_holm
                    )
            lean = space.towards(comparison.mean_1 - comparison.mean_2)
            homes = [home_of[u] for u in space.units]
            members = [h for h, g in zip(homes, labels) if g in pair]
            if all(members):
                mixed = mixed_group_effect(points, labels, homes, *pair, settings.conf_level)
            else:
                notes.append(
                    "no mixed model: some units speak in more than one conversation, so units "
                    "are not nested in conversations"
                )
    return _GroupTests(summaries, comparison, overall, pairwise, mixed, lean)


def _weights(
    connections: list[str], total: Array, other_total: Array, settings: Settings
) -> tuple[pd.DataFrame, float, list[str]]:
    """Total weight and share of every connection under both readings (their column sums),
    and what changes."""
    share = total / total.sum() if total.sum() > 0 else np.zeros_like(total)
    other_share = other_total / other_total.sum() if other_total.sum() > 0 else np.zeros_like(total)
    table = pd.DataFrame(
        {
            "connection": connections,
            f"weight_{settings.connect}": total,
            f"weight_{settings.other_connect}": other_total,
            f"share_{settings.connect}": share,
            f"share_{settings.other_connect}": other_share,
        }
    )
    ratio = float(other_total.sum() / total.sum()) if total.sum() > 0 else float("nan")
    gain = other_share - share
    order = np.argsort(-gain, kind="stable")[:3]
    # Only shares that change in the one decimal the report shows.
    visible = [k for k in order if round(other_share[k] * 1000) > round(share[k] * 1000)]
    return table, ratio, [connections[k] for k in visible]


def _agreement(space: Space, other: pd.DataFrame, n_axes: int) -> tuple[float, int | None]:
    """Correlation of unit distances in this space and in the other reading's space.

    Returns the correlation and, when it was estimated on a sample, the sample's size.
    """
    empty = empty_rows(other.loc[space.units].to_numpy())
    units = [u for u, e in zip(space.units, empty) if not e]
    placed = other.loc[units]
    if len(units) < 3 or space_problem(placed.to_numpy()) is not None:
        return float("nan"), None
    other_space = fit_space(placed, n_axes=n_axes)
    del placed
    fit, _ = distance_fit(space.points.loc[units].to_numpy(), other_space.points.to_numpy())
    return fit, (space_module.FIT_UNITS if len(units) > space_module.FIT_UNITS else None)


@dataclass(frozen=True)
class _SpaceStep:
    """The unit networks, what is summed from them, the space and the other reading's fit."""

    networks: pd.DataFrame
    other_networks: pd.DataFrame
    lines: LineDigest | None
    weights: tuple[pd.DataFrame, float, list[str]]  # as _weights returns them
    empty: NDArray[np.bool_]
    space: Space | str  # or why there is none
    agreement: tuple[float, int | None]  # as _agreement returns it
    group_networks: pd.DataFrame
    blocks: UnitBlocks | None = None


def _size(n: int) -> str:
    """Bytes in the largest binary unit that keeps a number of at least one."""
    for unit, scale in (("GiB", 2**30), ("MiB", 2**20), ("KiB", 2**10)):
        if n >= scale:
            return f"{n / scale:.1f} {unit}"
    return f"{n} bytes"


def _rotation(settings: Settings, units: list[str], unit_groups: list[str]) -> Rotation | None:
    if settings.rotate is None:
        return None
    g1, g2 = settings.rotate
    return Rotation(
        g1,
        g2,
        tuple(u for u, g in zip(units, unit_groups) if g == g1),
        tuple(u for u, g in zip(units, unit_groups) if g == g2),
    )


def _group_ids(layout: Layout) -> tuple[list[str], NDArray[np.int64]]:
    """The columns of the group networks and every unit's column."""
    if not layout.groups:
        return ["all units"], np.zeros(len(layout.units), dtype=np.int64)
    column = {g: k for k, g in enumerate(layout.groups)}
    return list(layout.groups), np.array([column[g] for g in layout.unit_groups], dtype=np.int64)


def _space_here(
    ex: Executor,
    loaded: Loaded,
    settings: Settings,
    keep: list[int],
    connections: list[str],
    digest: bool,
    rotation: Rotation | None,
) -> _SpaceStep:
    """The networks brought here and added into two matrices; the space fitted here."""
    layout = loaded.layout
    units = layout.units
    parts = ex.each_table(
        functools.partial(table_networks, keep=keep, window=settings.window, digest=digest),
        loaded.tables,
        "networks",
    )
    lines = (
        join_table_digests([p.lines for p in parts if p.lines is not None], units)
        if digest
        else None
    )
    within = combine_partials([(p.units, p.within) for p in parts], units, len(connections))
    across = combine_partials([(p.units, p.across) for p in parts], units, len(connections))
    del parts  # the partials and digests of every part: only their sums are kept
    release_memory()
    chosen, other = (within, across) if settings.connect == "within" else (across, within)
    index = pd.Index(units, name="unit")
    networks = pd.DataFrame(chosen, index=index, columns=connections)
    other_networks = pd.DataFrame(other, index=index, columns=connections)
    weighting = _weights(connections, chosen.sum(axis=0), other.sum(axis=0), settings)
    empty = empty_rows(chosen)
    problem = space_problem(chosen)
    del within, across, chosen, other  # the two DataFrames hold their own copies
    space = (
        None
        if problem is not None
        else fit_space(networks, n_axes=settings.n_axes, rotate=rotation)
    )
    agree = (
        (float("nan"), None)
        if space is None
        else _agreement(space, other_networks, settings.n_axes)
    )
    names, ids = _group_ids(layout)
    present = np.flatnonzero(~empty)
    mean_networks = {}
    for g, name in enumerate(names):
        members = present[ids[present] == g]
        if members.size:
            sphere = normalization.normalize_networks(as_matrix(networks.iloc[members].to_numpy()))
            mean_networks[name] = sphere.mean(axis=0)
    groups = pd.DataFrame(mean_networks, index=pd.Index(connections, name="connection"))
    fitted = space if space is not None else str(problem)
    return _SpaceStep(networks, other_networks, lines, weighting, empty, fitted, agree, groups)


def _space_in_blocks(
    ex: Executor,
    loaded: Loaded,
    settings: Settings,
    keep: list[int],
    connections: list[str],
    digest: bool,
    rotation: Rotation | None,
) -> _SpaceStep:
    """The networks summed and kept by the executor in blocks of units; the space factored
    block by block (see :mod:`zavorer.unit_blocks`)."""
    layout = loaded.layout
    units = layout.units
    parts = ex.map(table_networks, loaded.tables, keep=keep, window=settings.window, digest=digest)
    lines = (
        join_table_digests([d for d in digests(ex, parts) if d is not None], units)
        if digest
        else None
    )
    blocks = UnitBlocks.build(ex, parts, units, connections)
    del parts  # the blocks hold their sums
    empty_within, empty_across, total_within, total_across = blocks.summary()
    reading, other_reading = settings.connect, settings.other_connect
    empty, other_empty, total, other_total = (
        (empty_within, empty_across, total_within, total_across)
        if reading == "within"
        else (empty_across, empty_within, total_across, total_within)
    )
    weighting = _weights(connections, total, other_total, settings)
    fitted = block_space(blocks, reading, ~empty, settings.n_axes, rotation)
    agree: tuple[float, int | None] = (float("nan"), None)
    both = ~empty & ~other_empty
    if not isinstance(fitted, str) and int(both.sum()) >= 3:
        other_space = block_space(blocks, other_reading, both, settings.n_axes)
        if not isinstance(other_space, str):
            placed = np.flatnonzero(~empty)
            fit, _ = distance_fit(
                fitted.points.to_numpy()[both[placed]], other_space.points.to_numpy()
            )
            n_both = int(both.sum())
            agree = (fit, space_module.FIT_UNITS if n_both > space_module.FIT_UNITS else None)
    names, ids = _group_ids(layout)
    _, _, sums, counts = moments(blocks, reading, ~empty, ids, len(names))
    groups = pd.DataFrame(
        {name: sums[g] / counts[g] for g, name in enumerate(names) if counts[g] > 0},
        index=pd.Index(connections, name="connection"),
    )
    nothing = pd.DataFrame(
        np.zeros((0, len(connections))), index=pd.Index([], name="unit"), columns=connections
    )
    return _SpaceStep(nothing, nothing, lines, weighting, empty, fitted, agree, groups, blocks)


def assemble(
    ex: Executor,
    loaded: Loaded,
    settings: Settings,
    started: str | None = None,
    network_budget: int | None = None,
) -> Analysis:
    """Run the steps on the loaded conversations and combine them into an :class:`Analysis`.

    Parameters
    ----------
    ex : Executor
        Where the per-conversation steps run (where ``loaded`` was made).
    loaded : Loaded
    settings : Settings
    started : str, optional
        When the run started (default: now).
    network_budget : int, optional
        Bytes of unit networks (both readings) to bring to this process; above it they stay
        where the executor summed them, in blocks of units (:mod:`zavorer.unit_blocks`), and
        ``Analysis.networks`` holds only the units the report's page places. No limit by
        default.

    Returns
    -------
    Analysis

    Raises
    ------
    ZavorerInputError
        For settings the data cannot meet (an unknown group to compare, fewer than two codes
        in use), with one line.
    """
    started = started or now()
    plan, layout = loaded.plan, loaded.layout
    notes = list(plan.notes) + list(layout.notes)
    pair = _compare(layout, settings, notes)

    counts = ex.each_table(count_table, loaded.tables, "counting")
    total = functools.reduce(np.add, [c.cooccurrence for c in counts])
    conversation_lines = {c: n for t in counts for c, n in t.lines.items()}
    nesting: NestingReport = nesting_from_cooccurrence(
        total, plan.codes, layout.n_lines, settings.threshold, settings.min_rows
    )
    keep = nesting.kept()
    kept_codes = [plan.codes[k] for k in keep]
    if len(kept_codes) < 2:
        used = ", ".join(kept_codes) or "none"
        raise ZavorerInputError(
            f"{loaded.source}: fewer than two distinct codes are used (used: {used}; "
            f"dropped: {', '.join(nesting.dropped())}); no connection can be formed"
        )
    connections = adjacency.connection_names(kept_codes)
    units = layout.units

    digest = layout.n_lines <= LINES_IN_REPORT
    if not digest:
        notes.append(
            f"the interactive report lists the lines behind its numbers, and the following "
            f"sweeps, for tables of up to {LINES_IN_REPORT:,} lines; this one has "
            f"{layout.n_lines:,}"
        )
    rotation = _rotation(settings, units, layout.unit_groups)
    budget = network_budget if network_budget is not None else -1
    too_large = budget >= 0 and network_bytes(len(units), len(connections)) > budget
    step = (
        _space_in_blocks(ex, loaded, settings, keep, connections, digest, rotation)
        if too_large
        else _space_here(ex, loaded, settings, keep, connections, digest, rotation)
    )
    if too_large:
        notes.append(
            f"the unit networks ({len(units):,} units × {len(connections)} connections, "
            f"{_size(network_bytes(len(units), len(connections)))} under both readings) "
            f"exceed the driver's budget of {_size(budget)}: they "
            "stayed on the workers in blocks of units, the space comes from a QR factorisation "
            "block by block (the same axes as one SVD, up to rounding), and only the networks "
            "of the units the report's page places were brought back"
        )
    space, empty = (None, step.empty) if isinstance(step.space, str) else (step.space, step.empty)
    problem = step.space if isinstance(step.space, str) else None
    empty_units = [u for u, e in zip(units, empty) if e]
    if problem is not None:
        notes.append(f"no space: {problem}; groups, trajectories and following need one")
    tests = _GroupTests([], None, None, [], None, None)
    if space is not None and layout.groups:
        tests = _group_tests(space, layout, pair, settings, notes)

    trajectories: Records[Trajectory] = Records.from_records(Trajectory, [])
    pairs: Records[PairDistance] = Records.from_records(PairDistance, [])
    following: Records[Following] = Records.from_records(Following, [])
    too_short = 0
    if space is not None:
        per_table = ex.each_table(
            functools.partial(
                table_dynamics, keep=keep, settings=settings, space=space, sweeps=digest
            ),
            loaded.tables,
            "trajectories and following",
        )
        trajectories, pairs, untested, too_short = join_dynamics(per_table)
        del per_table  # its columns are joined: one copy of the records is kept
        release_memory()
        following = with_q_values(untested)
        del untested
        floor = 1.0 / (settings.permutations + 1)
        p_values = following.column("p_value")
        held = int(
            np.sum(
                (following.column("permutations") == settings.permutations)
                & (p_values <= floor * (1 + 1e-9))
                & ~(following.column("q_value") < settings.alpha)
            )
        )
        if held:
            notes.append(
                f"{held} following pair(s) have the smallest p-value {settings.permutations} "
                f"permutations can give ({floor:.3g}) yet q ≥ {settings.alpha:g} over "
                f"{int(np.isfinite(p_values).sum())} pairs: more permutations "
                "(--permutations) can tell whether they follow"
            )
    if too_short:
        notes.append(
            f"{too_short} unit path(s) (unit in a conversation) with fewer than three placed "
            "points have no trajectory"
        )

    distances = pairs.column("mean_distance")
    finite = distances[np.isfinite(distances)]
    provenance = Provenance(
        source=loaded.source,
        inputs=loaded.inputs,
        skipped=loaded.skipped,
        columns=plan.columns,
        reading=loaded.reading,
        started=started,
        finished=now(),
    )
    analysis = Analysis(
        provenance=provenance,
        settings=settings,
        n_rows=loaded.n_rows,
        n_lines=layout.n_lines,
        conversations=layout.conversations,
        units=units,
        unit_groups=layout.unit_groups,
        unit_lines=layout.unit_lines,
        unit_conversations=layout.unit_conversations,
        groups=layout.groups,
        left_out=list(plan.left_out),
        nesting=nesting,
        codes=kept_codes,
        connections=connections,
        networks=step.networks,
        other_networks=step.other_networks,
        weights=step.weights[0],
        weight_ratio=step.weights[1],
        share_gains=step.weights[2],
        space=space,
        empty_units=empty_units,
        other_agreement=step.agreement[0],
        other_agreement_sample=step.agreement[1],
        summaries=tests.summaries,
        comparison=tests.comparison,
        overall=tests.overall,
        pairwise=tests.pairwise,
        mixed=tests.mixed,
        lean=tests.lean,
        group_networks=step.group_networks,
        group_sizes={g: layout.unit_groups.count(g) for g in layout.groups},
        trajectories=trajectories,
        too_short=too_short,
        curve_degrees={
            int(d): int(n)
            for d, n in zip(*np.unique(trajectories.column("degree"), return_counts=True))
        },
        drift=drift(trajectories, space, settings.conf_level) if space is not None else None,
        pairs=pairs,
        overlapping_pairs=len(finite),
        median_pair_distance=float(np.median(finite)) if len(finite) else float("nan"),
        following=following,
        following_counts={r: int(np.sum(following.column("result") == r)) for r in RESULTS},
        strongest=strongest_following(
            following, settings.alpha if settings.permutations > 0 else None
        ),
        notes=notes,
        lines=step.lines,
        conversation_lines={c: conversation_lines[c] for c in sorted(conversation_lines)},
    )
    if step.blocks is not None:
        from .page import shown_unit_index

        index = shown_unit_index(analysis)
        analysis = replace(
            analysis,
            networks=step.blocks.frame(settings.connect, index),
            other_networks=step.blocks.frame(settings.other_connect, index),
            networks_complete=False,
        )
    return analysis


def analyze(
    data: Data | CodedTable,
    columns: Columns | None = None,
    settings: Settings | None = None,
    reading: Reading | None = None,
    progress: bool | None = False,
) -> Analysis:
    """Run the whole analysis in this process.

    Parameters
    ----------
    data : str, path, pandas.DataFrame or CodedTable
        A data file (CSV, TSV, text, Parquet, Excel), a folder of them, a DataFrame, or a table
        already loaded.
    columns : Columns, optional
        Which columns mean what (ignored for a ``CodedTable``).
    settings : Settings, optional
        The choices; default :class:`Settings()`.
    reading : Reading, optional
        How files are read (separator, encoding, blank cells).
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
    started = now()
    settings = settings if settings is not None else Settings()
    _check_types(columns, settings, reading)
    ex = LocalExecutor(progress)
    if isinstance(data, CodedTable):
        loaded = _from_table(data)
    else:
        loaded = load(ex, data, columns or Columns(), reading or Reading())
    return assemble(ex, loaded, settings, started)


def load_table(
    data: Data, columns: Columns | None = None, reading: Reading | None = None
) -> CodedTable:
    """Load and validate a coded-discourse table.

    Parameters
    ----------
    data : str, path or pandas.DataFrame
        A data file (CSV, TSV, text, Parquet, Excel), a folder of them (read one by one and
        joined), or a DataFrame.
    columns : Columns, optional
        Which columns mean what; by default ``speaker``, ``conversation``, ``condition`` and
        ``line``, and every 0/1 column is a code.
    reading : Reading, optional
        How files are read.

    Returns
    -------
    CodedTable
        Lines ordered by conversation and line number.

    Raises
    ------
    ZavorerInputError
        With a one-line message naming the file, column, row and problem.

    Examples
    --------
    >>> import pandas as pd
    >>> from zavorer import load_table
    >>> df = pd.DataFrame({"speaker": ["a", "b", "a"], "conversation": "c1",
    ...                    "condition": "g", "line": [1, 2, 3],
    ...                    "Data": [1, 0, 1], "Design": [1, 1, 0]})
    >>> load_table(df).codes
    ['Data', 'Design']
    """
    _check_types(columns, None, reading)
    ex = LocalExecutor()
    loaded = load(ex, data, columns or Columns(), reading or Reading())
    return concat_tables(ex.gather(loaded.tables), loaded.source)


def _check_types(
    columns: Columns | None, settings: Settings | None, reading: Reading | None
) -> None:
    """One-line errors for options of the wrong class (a dict for Settings, say)."""
    for value, cls in ((columns, Columns), (settings, Settings), (reading, Reading)):
        if value is not None and not isinstance(value, cls):
            raise ZavorerInputError(
                f"expected a {cls.__name__} object, got {type(value).__name__}"
                f" (write zavorer.{cls.__name__}(...))"
            )
