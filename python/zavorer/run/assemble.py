"""The analysis from data to :class:`~zavorer.results.Analysis`, on any executor.

:func:`load` runs the one validation path of :mod:`zavorer.load` (see :mod:`zavorer.load.plan`) and leaves tables of whole
conversations wherever the executor keeps them; :func:`assemble` runs the per-conversation steps
of :mod:`zavorer.steps.parts` on them and combines their records in sorted conversation order, so one
process and a cluster give the same result bit for bit. :func:`analyze` and :func:`load_table`
are the single-process entry points.
"""

from __future__ import annotations

import functools
import math
import os
from collections.abc import Callable
from dataclasses import dataclass, field, replace
from typing import Any

import numpy as np
import pandas as pd
from numpy.typing import NDArray

from _ovik import adjacency, normalization

from .._arrays import as_matrix
from .._memory import release_memory
from ..errors import ZavorerInputError
from ..load.files import InputFile
from ..load.layout import Layout, join_parts, merge_pieces, select_conversations
from ..load.lines import LINES_IN_REPORT, LineDigest, join_table_digests
from ..load.part import check_part, part_summary, part_table, summarize_part
from ..load.plan import Plan, plan_columns, profile_part
from ..load.read import list_sources, read_part
from ..load.segments import code_part, coded_raw, segment_reach, segment_table, segments_file
from ..load.table import CodedTable, concat_tables
from ..records import Records
from ..results import Analysis, Provenance, now
from ..settings import Columns, Reading, Settings
from ..steps.claims import (
    claims_frame,
    drift_claims,
    fit_claims,
    following_rows,
    group_claims,
    nesting_claims,
)
from ..steps.clustered import (
    DriftTest,
    OverallEffect,
    PairEffect,
    RotationTest,
    drift_test,
    group_effects,
    group_intervals,
    rotation_test,
)
from ..steps.connections import combine_partials
from ..steps.fit import reading_agreement
from ..steps.following import RESULTS, STOP_AFTER, Following, strongest_following, with_q_values
from ..steps.groups import (
    GroupComparison,
    GroupSummary,
    OverallTest,
    compare_groups,
    group_summaries,
    overall_tests,
    pairwise_comparisons,
)
from ..steps.nesting import NestingReport, nesting_from_cooccurrence
from ..steps.parts import count_table, join_dynamics, table_dynamics, table_networks, table_retest
from ..steps.sampling import listed_pairs, shown_units
from ..steps.space import (
    DOMINANT,
    Rotation,
    Space,
    dominant_units,
    empty_rows,
    fit_space,
    group_networks,
    space_problem,
)
from ..steps.trajectories import Move, PairDistance, Trajectory, group_curves
from .blocks import UnitBlocks, block_space, digests, moments, network_bytes
from .executors import Executor, LocalExecutor

__all__ = ["Loaded", "load", "assemble", "analyze", "load_table", "now"]

Array = NDArray[np.float64]
Data = str | os.PathLike[str] | pd.DataFrame


@dataclass(frozen=True)
class Loaded:
    """A validated table, laid out in tables of whole conversations.

    Attributes
    ----------
    source : str
        The data as named by the user.
    tables : list
        Handles (see :mod:`zavorer.run.executors`) of tables of whole conversations.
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
    coded_by: list[InputFile] = []
    if reading.segments is not None:
        segments = segment_table(columns, reading)
        coded = ex.map(code_part, raw, segments=segments, columns=columns)
        coded_by.append(segments_file(segments, ex.gather(ex.map(segment_reach, coded))))
        raw = ex.map(coded_raw, coded)
    profiles = ex.gather(ex.map(profile_part, raw, columns=columns))
    plan = plan_columns(profiles, columns, reading)
    checked = ex.map(check_part, raw, plan=plan, reading=reading)
    del raw  # the raw cells are no longer needed anywhere
    parts = ex.map(part_table, checked)
    summaries = ex.gather(ex.map(part_summary, checked))
    del checked
    layout = join_parts(summaries, plan)
    tables = []
    for part, summary in zip(parts, summaries):
        whole = [
            c for c in summary.conversations if len(layout.holders.get(c, ())) == 1
        ]  # conversations of a single line are left out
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
        inputs=[p.info for p in profiles if p.info is not None] + coded_by,
        skipped=skipped,
        n_rows=sum(p.rows for p in profiles),
        reading=reading,
    )


def _from_table(table: CodedTable) -> Loaded:
    """A table validated earlier, laid out as one part (its structure is checked again)."""
    codes = list(table.codes)
    columns = Columns(cluster=None if table.cluster is None else "cluster")
    plan = Plan(columns, codes, True, table.has_groups)
    layout = join_parts([summarize_part(table)], plan)
    if layout.left_out:
        table = select_conversations(table, layout.conversations)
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
    _named_groups(layout, settings.compare, "Settings(compare=...)", "compare")
    _named_groups(layout, settings.rotate, "Settings(rotate=...)", "rotate onto")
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
    effect: PairEffect | None = None
    overall_effect: OverallEffect | None = None
    pairwise_effects: list[PairEffect] = field(default_factory=list)
    rotation: RotationTest | None = None
    lean: tuple[list[str], list[str]] | None = None


def _group_tests(
    space: Space,
    layout: Layout,
    pair: tuple[str, str] | None,
    settings: Settings,
    notes: list[str],
    sphere: Callable[[], Array] | None,
) -> _GroupTests:
    """Intervals and tests of the groups: at the level of replication (the claims), and at the
    level of units (description only).

    ``sphere`` gives the placed units' normalised networks (for the test of a rotated axis), or
    is ``None`` where the networks are not here.
    """
    group_of = dict(zip(layout.units, layout.unit_groups))
    cluster_of = dict(zip(layout.units, layout.unit_clusters))
    labels = [group_of[u] for u in space.units]
    clusters = [cluster_of[u] for u in space.units]
    level = layout.clusters.label
    in_space = [g for g in layout.groups if g in labels]
    points = space.points.to_numpy()
    summaries = [
        replace(
            s,
            estimate=i.estimate,
            ci_low=i.ci_low,
            ci_high=i.ci_high,
            ci_df=i.df,
            n_clusters=i.n_clusters,
            level=level,
        )
        for s, i in zip(
            group_summaries(points, labels, in_space, settings.conf_level, settings.iqr_factor),
            group_intervals(points, labels, clusters, in_space, settings.conf_level),
        )
    ]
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
                f"{len(layout.groups)} groups; the networks compare {pair[0]} with {pair[1]}, "
                "the two furthest apart on axis 1 (choose two with Settings(compare=...))"
            )
    names = [s.name for s in testable]
    overall, pairwise = None, []
    if len(testable) > 2:
        overall = overall_tests(points, labels, names)
        pairwise = pairwise_comparisons(points, labels, names)
    comparison = None
    if pair is not None:
        counts = {g: sizes.get(g, 0) for g in pair}
        if min(counts.values()) < 2:
            notes.append(
                "the group comparison needs at least two units in the space in each group ("
                + ", ".join(f"{g}: {n}" for g, n in counts.items())
                + ")"
            )
            pair = None
        else:
            comparison = compare_groups(points, labels, *pair)
            for other in pairwise:
                if {other.group_1, other.group_2} == set(pair):
                    comparison = replace(
                        comparison, p_t_holm=other.p_t_holm, p_u_holm=other.p_u_holm
                    )
    effect, overall_effect, pairwise_effects = (
        group_effects(points, labels, clusters, names, pair, settings.conf_level, level)
        if len(names) >= 2
        else (None, None, [])
    )
    rotation = None
    rotate = settings.rotate
    if (
        rotate is not None
        and effect is not None
        and set(rotate) == {effect.group_1, effect.group_2}
    ):
        if sphere is None:
            notes.append(
                "the rotated axis is not tested: the unit networks stayed on the workers "
                "(above the network budget)"
            )
        else:
            rotation = rotation_test(
                sphere(),
                labels,
                clusters,
                rotate[0],
                rotate[1],
                settings.permutations,
                settings.seed,
                level,
            )
    lean = None
    if effect is not None:
        # The model's difference of the compared pair (group_1 − group_2) on every axis.
        lean = space.towards(np.where(np.isfinite(effect.estimate), effect.estimate, 0.0))
    return _GroupTests(
        summaries,
        comparison,
        overall,
        pairwise,
        effect,
        overall_effect,
        pairwise_effects,
        rotation,
        lean,
    )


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
    return reading_agreement(space.points.loc[units].to_numpy(), other_space.points.to_numpy())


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
    # The placed units' normalised networks, where the networks are here (a rotated axis's test).
    sphere: Callable[[], Array] | None = None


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
    enough: NDArray[np.bool_],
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
    # Units with too few lines take no part: the space is fitted on the others.
    problem = space_problem(chosen[enough])
    del within, across, chosen, other  # the two DataFrames hold their own copies
    space = (
        None
        if problem is not None
        else fit_space(
            networks if enough.all() else networks.iloc[np.flatnonzero(enough)],
            n_axes=settings.n_axes,
            rotate=rotation,
        )
    )
    agree = (
        (float("nan"), None)
        if space is None
        else _agreement(space, other_networks, settings.n_axes)
    )
    names, ids = _group_ids(layout)
    present = np.flatnonzero(~empty & enough)
    sums = np.zeros((len(names), len(connections)))
    counts = np.zeros(len(names), dtype=np.int64)
    for g in range(len(names)):
        members = present[ids[present] == g]
        if members.size:
            sphere = normalization.normalize_networks(as_matrix(networks.iloc[members].to_numpy()))
            sums[g], counts[g] = sphere.sum(axis=0), members.size
    groups = group_networks(sums, counts, names, connections)
    fitted = space if space is not None else str(problem)

    def placed_sphere() -> Array:
        assert space is not None
        rows = networks.loc[space.units].to_numpy()
        out: Array = normalization.normalize_networks(as_matrix(rows))
        return out

    return _SpaceStep(
        networks,
        other_networks,
        lines,
        weighting,
        empty,
        fitted,
        agree,
        groups,
        None,
        placed_sphere,
    )


def _space_in_blocks(
    ex: Executor,
    loaded: Loaded,
    settings: Settings,
    keep: list[int],
    connections: list[str],
    digest: bool,
    rotation: Rotation | None,
    enough: NDArray[np.bool_],
) -> _SpaceStep:
    """The networks summed and kept by the executor in blocks of units; the space factored
    block by block (see :mod:`zavorer.run.blocks`)."""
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
    fitted = block_space(blocks, reading, ~empty & enough, settings.n_axes, rotation)
    agree: tuple[float, int | None] = (float("nan"), None)
    both = ~empty & ~other_empty & enough
    if not isinstance(fitted, str) and int(both.sum()) >= 3:
        other_space = block_space(blocks, other_reading, both, settings.n_axes)
        if not isinstance(other_space, str):
            placed = np.flatnonzero(~empty & enough)
            agree = reading_agreement(
                fitted.points.to_numpy()[both[placed]], other_space.points.to_numpy()
            )
    names, ids = _group_ids(layout)
    _, _, sums, counts = moments(blocks, reading, ~empty & enough, ids, len(names))
    groups = group_networks(sums, counts, names, connections)
    nothing = pd.DataFrame(
        np.zeros((0, len(connections))), index=pd.Index([], name="unit"), columns=connections
    )
    return _SpaceStep(nothing, nothing, lines, weighting, empty, fitted, agree, groups, blocks)


def _resolve(
    ex: Executor,
    loaded: Loaded,
    keep: list[int],
    settings: Settings,
    following: Records[Following],
    notes: list[str],
) -> Records[Following]:
    """Further permutations for the pairs whose p-value is the smallest the draws can give.

    With m pairs tested and k of them at the floor 1/(1 + n), those k can pass the
    Benjamini–Hochberg correction only if 1/(1 + n) <= α·k/m; they draw more (from the same
    streams, so the first draws repeat) until the floor is half of that, or until
    ``max_permutations``. A pair that reaches its observed statistic again leaves the floor.
    """
    p = following.column("p_value")
    tested = np.isfinite(p)
    m = int(tested.sum())
    if m == 0 or settings.permutations == 0:
        return following
    draws = following.column("permutations").astype(np.int64)
    hits = np.zeros(len(following), dtype=np.int64)
    exact = np.zeros(len(following), dtype=bool)
    stopped = np.zeros(len(following), dtype=bool)
    # The first pass leaves a pair at its floor when no draw reached it and it drew them all.
    floor = tested & np.isclose(p, 1.0 / (1.0 + draws), rtol=1e-12, atol=0.0)
    key = list(
        zip(
            following.column("conversation").tolist(),
            following.column("leader").tolist(),
            following.column("follower").tolist(),
        )
    )
    row = {k: r for r, k in enumerate(key)}
    p = p.copy()
    while True:
        k = int(floor.sum())
        if k == 0:
            break
        # Fewer pairs at the floor need a finer one: k shrinks as pairs leave it.
        need = math.ceil(2.0 * m / (settings.alpha * k)) - 1
        target = min(need, settings.max_permutations)
        more = np.flatnonzero(floor & (draws < target))
        if len(more) == 0:
            break
        selection: dict[str, list[tuple[str, str]]] = {}
        for r in more.tolist():
            c, a, b = key[r]
            selection.setdefault(c, []).append((a, b))
        found = ex.each_table(
            functools.partial(
                table_retest, keep=keep, selection=selection, draws=target, settings=settings
            ),
            loaded.tables,
            "more permutations",
        )
        for part in found:
            for c, a, b, n, h, ex_, st in part:
                r = row[(c, a, b)]
                draws[r], hits[r], exact[r], stopped[r] = n, h, ex_, st
                p[r] = h / n if ex_ else (STOP_AFTER / n if st else (1.0 + h) / (1.0 + n))
                floor[r] = not ex_ and not st and h == 0
    capped = int(floor.sum())
    if capped and math.ceil(2.0 * m / (settings.alpha * capped)) - 1 > settings.max_permutations:
        notes.append(
            f"{capped} following pair(s) reached the smallest p-value "
            f"{settings.max_permutations:,} permutations can give "
            f"({1.0 / (settings.max_permutations + 1):.2g}), which the correction over "
            f"{m:,} tested pairs may not let pass: Settings(max_permutations=...) can raise the cap"
        )
    return following.with_column("p_value", p).with_column("permutations", draws)


def _placed_both(space: Space | None, step: _SpaceStep) -> int:
    """Units the agreement of the two readings was computed on."""
    if step.agreement[1] is not None:
        return int(step.agreement[1])
    return len(space.units) if space is not None else 0


def _drift(
    moves: Records[Move], layout: Layout, space: Space, settings: Settings
) -> DriftTest | None:
    """The drift test of the units' moves (second half minus first half), over clusters."""
    if len(moves) < 2:
        return None
    n = len(moves)
    late = moves.column("late").reshape(n, -1)
    early = moves.column("early").reshape(n, -1)
    cluster_of = dict(zip(layout.units, layout.unit_clusters))
    unit = moves.column("unit").tolist()
    test = drift_test(
        late - early,
        [cluster_of[u] for u in unit],
        unit,
        settings.conf_level,
        layout.clusters.label,
    )
    if test is None:
        return None
    towards, away = space.towards(np.where(np.isfinite(test.estimate), test.estimate, 0.0))
    return replace(test, towards=towards, away=away)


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
        where the executor summed them, in blocks of units (:mod:`zavorer.run.blocks`), and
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
    enough = np.asarray(layout.unit_lines) >= settings.min_unit_lines
    short_units = [u for u, ok in zip(units, enough.tolist()) if not ok]
    space_step = _space_in_blocks if too_large else _space_here
    step = space_step(ex, loaded, settings, keep, connections, digest, rotation, enough)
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
    dominant = dominant_units(space) if space is not None else []
    for unit, axis, share in dominant:
        assert space is not None
        notes.append(
            f"axis {axis}: unit {unit} holds {share:.0%} of the axis's variance (more than "
            f"{max(DOMINANT, 2.0 / len(space.units)):.0%}): the axis may describe that unit "
            "more than the data (units.csv: contribution_axis_" + f"{axis})"
        )
    tests = _GroupTests([], None, None, [])
    if space is not None and layout.groups:
        tests = _group_tests(space, layout, pair, settings, notes, step.sphere)

    trajectories: Records[Trajectory] = Records.from_records(Trajectory, [])
    pairs: Records[PairDistance] = Records.from_records(PairDistance, [])
    following: Records[Following] = Records.from_records(Following, [])
    moves: Records[Move] = Records.from_records(Move, [])
    too_short = 0
    if space is not None:
        per_table = ex.each_table(
            functools.partial(
                table_dynamics, keep=keep, settings=settings, space=space, sweeps=digest
            ),
            loaded.tables,
            "trajectories and following",
        )
        trajectories, pairs, untested, moves, too_short = join_dynamics(per_table)
        del per_table  # its columns are joined: one copy of the records is kept
        release_memory()
        untested = _resolve(ex, loaded, keep, settings, untested, notes)
        following = with_q_values(untested, settings.alpha)
        del untested
    if too_short:
        notes.append(
            f"{too_short} unit path(s) (unit in a conversation) with fewer than three placed "
            "points have no trajectory"
        )

    drift = None
    if space is not None:
        drift = _drift(moves, layout, space, settings)
    alpha_groups = 1.0 - settings.conf_level
    tested = np.flatnonzero(np.isfinite(following.column("p_value")))
    claims = claims_frame(
        group_claims(
            tests.effect,
            tests.overall_effect,
            tests.pairwise_effects,
            tests.rotation,
            tests.lean,
            alpha_groups,
        )
        + drift_claims(drift, alpha_groups)
        + nesting_claims(nesting, settings.threshold)
        + fit_claims(space, step.agreement[0], _placed_both(space, step)),
        following_rows(following, settings.alpha, tested),
    )

    networks, other_networks = step.networks, step.other_networks
    if step.blocks is not None:
        # The unit networks stay on the workers: bring back those of the units the page places.
        lines_kept = step.lines is not None
        listed = listed_pairs(following, lines_kept)
        index = np.flatnonzero(shown_units(units, layout.unit_groups, listed, lines_kept))
        networks = step.blocks.frame(settings.connect, index)
        other_networks = step.blocks.frame(settings.other_connect, index)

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
        codes_by=plan.codes_by,
        read_as=plan.read_as + layout.read_as,
        read_counts={**plan.read_counts, **layout.read_counts},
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
        networks=networks,
        other_networks=other_networks,
        networks_complete=step.blocks is None,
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
        effect=tests.effect,
        overall_effect=tests.overall_effect,
        pairwise_effects=tests.pairwise_effects,
        rotation_test=tests.rotation,
        lean=tests.lean,
        group_networks=step.group_networks,
        group_sizes={g: layout.unit_groups.count(g) for g in layout.groups},
        trajectories=trajectories,
        too_short=too_short,
        curve_degrees={
            int(d): int(n)
            for d, n in zip(*np.unique(trajectories.column("degree"), return_counts=True))
        },
        drift=drift,
        moves=moves,
        pairs=pairs,
        overlapping_pairs=len(finite),
        median_pair_distance=float(np.median(finite)) if len(finite) else float("nan"),
        following=following,
        following_counts={r: int(np.sum(following.column("result") == r)) for r in RESULTS},
        strongest=strongest_following(following),
        notes=notes,
        lines=step.lines,
        conversation_lines={c: conversation_lines[c] for c in sorted(conversation_lines)},
        group_curves=group_curves(trajectories, conversation_lines),
        unit_clusters=layout.unit_clusters,
        clusters=layout.clusters,
        short_units=short_units,
        dominant=dominant,
        claims=claims,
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
    >>> result = zavorer.analyze("data/discourse.csv")
    >>> result
    <Analysis of data/discourse.csv: 2983 lines, 16 conversations, 64 units, 8 codes, groups expert, novice; 2 axes>
    >>> result.effect.p_adjusted < 0.05   # groups differ on axis 1, not on axis 2
    array([ True, False])
    >>> settings = zavorer.Settings(window=2, connect="across", permutations=0)   # no following test
    >>> quick = zavorer.analyze("data/discourse.csv", zavorer.Columns(group="condition"), settings)
    >>> quick.following.column("result")[:2].tolist()
    ['not tested', 'not tested']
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
    >>> table = load_table("data/discourse.csv")
    >>> table
    <CodedTable data/discourse.csv: 2983 lines, 16 conversations, 9 codes>
    >>> table.values.shape, table.conversations()[:3]
    ((2983, 9), ['E01', 'E02', 'E03'])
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
