"""The record of a whole analysis.

:class:`Analysis` holds every number the analysis found, computed once; the report, the tables
and the figures only format it (:mod:`zavorer.present.report`, :mod:`zavorer.present.tables`,
:mod:`zavorer.present.figures`).
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, field
from datetime import UTC, datetime

import pandas as pd

from .load.files import InputFile
from .load.lines import LineDigest
from .load.replication import Clusters
from .settings import Columns, Reading, Settings
from .steps.clustered import DriftTest, OverallEffect, PairEffect, RotationTest
from .steps.following import Following
from .steps.groups import GroupComparison, GroupSummary, OverallTest
from .steps.nesting import NestingReport
from .steps.space import Space
from .steps.trajectories import Move, PairDistance, Trajectory

__all__ = ["Analysis", "Provenance", "now"]


def now() -> str:
    """The time in UTC, ISO 8601, to the second, as :class:`Provenance` records it."""
    return datetime.now(UTC).isoformat(timespec="seconds")


@dataclass(frozen=True)
class Provenance:
    """Where an analysis came from.

    Attributes
    ----------
    source : str
        The data as named by the user (a path, or "the DataFrame").
    inputs : list of InputFile
        Every file read, with its size and SHA-256 (empty for a DataFrame).
    skipped : list of str
        Entries of a data folder that were not read.
    columns : Columns
        The column choices (``codes`` as given, ``None`` for detected codes).
    reading : Reading
        How files were read.
    started, finished : str
        When the analysis started and ended (UTC, ISO 8601).
    codes_by : str
        Who named the codes when the data did ("the project's codebook"), else "".
    read_as : list of str
        What reading did to the cells: spaces removed around labels, look-alike labels
        folded, uncoded lines added where a long table's line numbers skip.
    read_counts : dict of str to int
        The counts of ``read_as``, as ``summary.csv`` lists them.

    Examples
    --------
    >>> import zavorer
    >>> provenance = zavorer.analyze("data/discourse.csv").provenance
    >>> provenance.source, [f.name for f in provenance.inputs]
    ('data/discourse.csv', ['discourse.csv'])
    >>> provenance.columns.group, provenance.reading.encoding
    ('condition', 'utf-8')
    """

    source: str
    inputs: list[InputFile]
    skipped: list[str]
    columns: Columns
    reading: Reading
    started: str
    finished: str
    codes_by: str = ""
    read_as: list[str] = field(default_factory=list)
    read_counts: dict[str, int] = field(default_factory=dict)


@dataclass(frozen=True, repr=False)
class Analysis:
    """Everything the analysis found.

    Attributes
    ----------
    provenance : Provenance
        The data, choices and times.
    settings : Settings
        The choices of the analysis.
    n_rows : int
        Rows read (a long table has several per line).
    n_lines : int
        Lines analysed.
    conversations : list of str
        Conversations, sorted.
    units : list of str
        Units, sorted (the row order of ``networks``).
    unit_groups : list of str
        The group of every unit ("" without groups).
    unit_lines : list of int
        Lines of every unit.
    unit_conversations : list of int
        Conversations every unit speaks in.
    groups : list of str
        Groups, sorted (empty when the table has none).
    left_out : list of (str, str)
        Columns of the table not analysed, with the reason.
    nesting : NestingReport
        Nested, duplicated, constant and unused codes (of all codes).
    codes : list of str
        Codes analysed (duplicates and unused codes dropped).
    connections : list of str
        Connection names, the columns of ``networks``.
    networks, other_networks : pandas.DataFrame
        Unit networks (index ``unit``, a column per connection) under the chosen reading of the
        window and under the other one. When ``networks_complete`` is false (a cluster run whose
        networks exceeded the driver's budget) only the rows of the units the report's page
        places.
    weights : pandas.DataFrame
        Per connection: its total weight and share of all weight under both readings.
    weight_ratio : float
        Total weight under the other reading over the chosen one.
    share_gains : list of str
        Connections whose share grows most under the other reading (only visible changes).
    space : Space or None
        The projection of the non-empty networks; ``None`` when none can be fitted.
    empty_units : list of str
        Units whose network is empty: left out of the space and of every test.
    other_agreement : float
        Correlation of pairwise unit distances in this space and in the space of the other
        reading (NaN where undefined).
    summaries : list of GroupSummary
        One per group with units in the space: the units' mean and outlier fence, and the
        group's mean with its interval at the level of replication.
    comparison : GroupComparison or None
        The unit-level comparison of two groups (description: Welch's t, Cohen's d, the
        rank-biserial r treat units as independent), when both have at least two units in the
        space (with Holm-adjusted p-values among several groups).
    overall : OverallTest or None
        With more than two groups: the unit-level Kruskal–Wallis and Alexander–Govern tests per
        axis (description).
    pairwise : list of GroupComparison
        With more than two groups: every pair at the unit level (description).
    effect : PairEffect or None
        The compared pair's difference per axis at the level of replication: what the report's
        claims about the two groups rest on.
    overall_effect : OverallEffect or None
        With more than two groups: the F test per axis at the level of replication.
    pairwise_effects : list of PairEffect
        With more than two groups: every pair at the level of replication, Holm over the pairs.
    rotation_test : RotationTest or None
        The permutation test of a rotated axis 1.
    lean : (list of str, list of str) or None
        Connections towards which the first and the second compared group lean.
    group_networks : pandas.DataFrame
        Mean normalised network of every group (index ``connection``, a column per group; one
        column "all units" without groups).
    group_sizes : dict of str to int
        Units in every group.
    trajectories : sequence of Trajectory
        Fitted paths: one per unit and conversation (a :class:`~zavorer.records.Records`, whose
        ``column(name)`` gives one field of all of them as an array).
    too_short : int
        Unit paths too short for a curve.
    curve_degrees : dict of int to int
        Trajectories of every degree chosen.
    drift : DriftTest or None
        The mean move of units over their conversations, tested over clusters.
    moves : sequence of Move
        Every placed unit's first and second half in each conversation, projected (Records).
    pairs : sequence of PairDistance
        Distances between the curves of units that share a conversation (Records).
    overlapping_pairs : int
        Pairs whose curves overlap (a finite distance).
    median_pair_distance : float
        Median of their distances (NaN without any).
    following : sequence of Following
        Every ordered pair of units of every conversation (Records).
    following_counts : dict of str to int
        Ordered pairs of every result ("follows", "precedes", "no following",
        "not estimable").
    strongest : dict of str to Following
        Per conversation, the pair that follows most clearly.
    notes : list of str
        What the reader should know: columns left out, skipped steps, choices made for them.
    lines : LineDigest or None
        Every line's conversation, unit, number and codes (what the HTML report links to).
    conversation_lines : dict of str to int
        Lines of every conversation.
    other_agreement_sample : int or None
        Units the agreement was computed on when it was estimated on a sample (``None``: on
        every unit placed under both readings).
    networks_complete : bool
        Whether ``networks`` and ``other_networks`` hold every unit.
    unit_clusters : list of str
        The cluster (level of replication) of every unit.
    clusters : Clusters or None
        The clusters: what they are, their names, how many were joined.
    short_units : list of str
        Units with fewer lines than ``Settings.min_unit_lines``: left out of the space and of
        every test.
    dominant : list of (str, int, float)
        Units that account for more of an axis's variance than :data:`zavorer.steps.space.DOMINANT`
        allows: (unit, axis, share).
    claims : pandas.DataFrame
        Every statement of the report with its test and whether it passed (``claims.csv``; see
        :mod:`zavorer.steps.claims`).
    group_curves : pandas.DataFrame
        Every group's mean trajectory over the fractions of its conversations
        (``group_trajectories.csv``; :func:`zavorer.steps.trajectories.group_curves`).

    Examples
    --------
    >>> import zavorer
    >>> result = zavorer.analyze("data/discourse.csv")
    >>> result.n_lines, len(result.units), result.groups
    (2983, 64, ['expert', 'novice'])
    >>> result.codes[:4]
    ['Data', 'Technical', 'Modeling', 'Performance']
    >>> result.space.points.shape   # units × axes
    (64, 2)
    >>> sorted(result.tables())[:4]
    ['claims.csv', 'comparison.csv', 'connections.csv', 'drift.csv']
    """

    provenance: Provenance
    settings: Settings
    n_rows: int
    n_lines: int
    conversations: list[str]
    units: list[str]
    unit_groups: list[str]
    unit_lines: list[int]
    unit_conversations: list[int]
    groups: list[str]
    left_out: list[tuple[str, str]]
    nesting: NestingReport
    codes: list[str]
    connections: list[str]
    networks: pd.DataFrame
    other_networks: pd.DataFrame
    weights: pd.DataFrame
    weight_ratio: float
    share_gains: list[str]
    space: Space | None
    empty_units: list[str]
    other_agreement: float
    summaries: list[GroupSummary]
    comparison: GroupComparison | None
    overall: OverallTest | None
    pairwise: list[GroupComparison]
    effect: PairEffect | None
    overall_effect: OverallEffect | None
    pairwise_effects: list[PairEffect]
    rotation_test: RotationTest | None
    lean: tuple[list[str], list[str]] | None
    group_networks: pd.DataFrame
    group_sizes: dict[str, int]
    trajectories: Sequence[Trajectory]
    too_short: int
    curve_degrees: dict[int, int]
    drift: DriftTest | None
    moves: Sequence[Move]
    pairs: Sequence[PairDistance]
    overlapping_pairs: int
    median_pair_distance: float
    following: Sequence[Following]
    following_counts: dict[str, int]
    strongest: dict[str, Following]
    notes: list[str] = field(default_factory=list)
    lines: LineDigest | None = None
    conversation_lines: dict[str, int] = field(default_factory=dict)
    other_agreement_sample: int | None = None
    networks_complete: bool = True
    unit_clusters: list[str] = field(default_factory=list)
    clusters: Clusters | None = None
    short_units: list[str] = field(default_factory=list)
    dominant: list[tuple[str, int, float]] = field(default_factory=list)
    claims: pd.DataFrame = field(default_factory=pd.DataFrame)
    group_curves: pd.DataFrame = field(default_factory=pd.DataFrame)

    @property
    def source(self) -> str:
        """The data as the user named it."""
        return self.provenance.source

    def __repr__(self) -> str:
        groups = f", groups {', '.join(self.groups)}" if self.groups else ""
        axes = f"{self.space.n_axes} axes" if self.space is not None else "no space"
        return (
            f"<Analysis of {self.source}: {self.n_lines} lines, {len(self.conversations)} "
            f"conversations, {len(self.units)} units, {len(self.codes)} codes{groups}; {axes}>"
        )

    def tables(self) -> dict[str, pd.DataFrame]:
        """The results as tidy DataFrames, keyed by the file names ``write_tables`` writes.

        Returns
        -------
        dict of str to pandas.DataFrame
            See :func:`zavorer.present.tables.tables`.
        """
        from .present.tables import tables

        return tables(self)
