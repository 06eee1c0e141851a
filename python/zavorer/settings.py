"""The choices a user makes: which columns mean what, how files are read, how the analysis runs.

Each choice is a field of a frozen dataclass with its default written once, here; the command
line takes its defaults from these classes. Every field is checked when the object is made, so a
wrong type or an out-of-range value is one :class:`~zavorer.errors.ZavorerInputError` naming the
field, never a low-level error deep inside a run.
"""

from __future__ import annotations

import codecs
import math
import os
import re
from collections.abc import Sequence
from dataclasses import dataclass, field, fields
from typing import Any, Literal

from .errors import ZavorerInputError

__all__ = [
    "Columns",
    "Reading",
    "Settings",
    "Connect",
    "CONNECT_CHOICES",
    "SEGMENT_CHOICES",
    "LONG_GAP_CHOICES",
    "SPEAKER_CHOICES",
    "SPEAKER_PATTERN",
    "INT32_MAX",
    "NETWORK_BUDGET",
    "PERMUTE_WITHIN",
]

Connect = Literal["within", "across"]
CONNECT_CHOICES: tuple[Connect, ...] = ("within", "across")
# Bytes of unit networks (both readings) a cluster's driver holds; above, they stay on the workers.
NETWORK_BUDGET = 2 << 30
# The follower's lines are permuted within blocks of this many of them: a topic drift the
# conversation shares stays where it was (calibrated in docs/calibration.md).
PERMUTE_WITHIN = 16
SEGMENT_CHOICES = ("line", "paragraph")
LONG_GAP_CHOICES = ("uncoded", "skip")
SPEAKER_CHOICES = ("prefix", "cases")
# A name of one to three words starting with a letter, then a colon and a space, at the start of
# a line: "Anna: ...", "Dr. Lee: ...", "Speaker 2: ..." (not "10:30", "http://", a sentence).
SPEAKER_PATTERN = (
    r"^\s*(?P<speaker>[^\W\d_][\w.'\u2019-]*(?:[ \t]+[\w.'\u2019-]+){0,2})[ \t]*:(?=\s|$)"
)
# The core takes window, lag, degree and count arguments as 32-bit signed integers.
INT32_MAX = 2**31 - 1


def _whole(owner: str, name: str, value: Any, low: int, high: int = INT32_MAX) -> int:
    """``value`` as an int in [low, high], or a one-line error naming the field."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise ZavorerInputError(
            f"{owner}: {name} must be a whole number, not {value!r} ({type(value).__name__})"
        )
    if value < low:
        raise ZavorerInputError(f"{owner}: {name} must be at least {low}, got {value}")
    if value > high:
        raise ZavorerInputError(f"{owner}: {name} must be at most {high}, got {value}")
    return int(value)


def _real(owner: str, name: str, value: Any) -> float:
    """``value`` as a finite float, or a one-line error naming the field."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ZavorerInputError(
            f"{owner}: {name} must be a number, not {value!r} ({type(value).__name__})"
        )
    x = float(value)
    if not math.isfinite(x):
        raise ZavorerInputError(f"{owner}: {name} must be finite, got {value!r}")
    return x


def _name(owner: str, role: str, value: Any) -> str:
    """A column name: a non-empty string."""
    if not isinstance(value, str):
        raise ZavorerInputError(
            f"{owner}: {role} must be a column name (a string), not {value!r} "
            f"({type(value).__name__})"
        )
    if value == "":
        raise ZavorerInputError(f"{owner}: {role} must not be an empty string")
    return value


def _names(owner: str, role: str, value: Any, what: str) -> tuple[str, ...]:
    """Several column names: a list or tuple of distinct non-empty strings."""
    if isinstance(value, str) or not isinstance(value, Sequence):
        raise ZavorerInputError(
            f"{owner}: {role} must be a list of column names, not {value!r}"
            + (f" (write {role}=[{value!r}, ...])" if isinstance(value, str) else "")
        )
    for v in value:
        if not isinstance(v, str) or v == "":
            raise ZavorerInputError(
                f"{owner}: {role} must hold column names (non-empty strings), not {v!r}"
            )
    names = tuple(value)
    seen: set[str] = set()
    for n in names:
        if n in seen:
            raise ZavorerInputError(f"{owner}: {role} names {what} {n!r} twice")
        seen.add(n)
    return names


@dataclass(frozen=True)
class Columns:
    """Which columns of the table carry its structure and which are codes.

    Parameters
    ----------
    unit : str or sequence of str, default "speaker"
        The column, or columns together, that identify a unit (usually a speaker). Give several
        when ids are only unique within something else, e.g. ``("conversation", "speaker")``
        when speaker ids restart in every conversation.
    conversation : str, default "conversation"
        The column naming the conversation; windows and following never cross one.
    group : str or None, default "condition"
        The column naming each unit's group (condition). ``None``, or the default when the table
        has no such column, runs every step that needs no groups.
    line : str, default "line"
        The column holding the line number: it orders the lines of a conversation; only its
        order matters (gaps and any start are fine).
    codes : sequence of str or None, default None
        The code columns. By default every column whose values are all 0/1 (booleans and
        TRUE/FALSE included) is a code; other columns are left out and reported. Named columns
        may hold counts (whole numbers >= 0).
    long : str or None, default None
        For a long table (one row per coded line and code label): the column holding the
        label. The table is reshaped to one 0/1 code column per label.
    text : str or None, default None
        A column holding what was said on each line, shown beside the lines in the HTML report
        (never analysed).
    cluster : str or None, default None
        The column naming the level of replication: the conversations, classes, plays or
        schools between which the evidence about groups and drift is independent. Default:
        the conversation. Units that speak in several conversations, and conversations that
        share units, are joined into one cluster (see :mod:`zavorer.load.replication`).

    Raises
    ------
    ZavorerInputError
        For a field of the wrong type, an empty name, or a column given two roles.

    Examples
    --------
    >>> import zavorer
    >>> columns = zavorer.Columns(unit="speaker", conversation="conversation", group="condition")
    >>> columns.unit, columns.codes   # codes None: every column of 0/1 values is a code
    ('speaker', None)
    >>> zavorer.Columns(unit=("conversation", "speaker")).unit   # ids that restart in each conversation
    ('conversation', 'speaker')
    """

    unit: str | tuple[str, ...] = "speaker"
    conversation: str = "conversation"
    group: str | None = "condition"
    line: str = "line"
    codes: tuple[str, ...] | None = None
    long: str | None = None
    text: str | None = None
    cluster: str | None = None

    def __post_init__(self) -> None:
        own = "Columns"
        if isinstance(self.unit, str):
            _name(own, "unit", self.unit)
        else:
            unit = _names(own, "unit", self.unit, "column")
            if not unit:
                raise ZavorerInputError(f"{own}: unit must name at least one column")
            object.__setattr__(self, "unit", unit[0] if len(unit) == 1 else unit)
        _name(own, "conversation", self.conversation)
        if self.group is not None:
            _name(own, "group", self.group)
        _name(own, "line", self.line)
        if self.codes is not None:
            object.__setattr__(self, "codes", _names(own, "codes", self.codes, "code"))
        if self.text is not None:
            _name(own, "text", self.text)
        if self.cluster is not None:
            _name(own, "cluster", self.cluster)
        if self.long is not None:
            _name(own, "long", self.long)
            if self.codes is not None:
                raise ZavorerInputError(
                    "give either codes (one column per code) or long (one column of code "
                    "labels), not both"
                )
        roles: dict[str, str] = {}
        for role, name in self.roles():
            other = roles.setdefault(name, role)
            # A unit may be named within its conversation: ("conversation", "speaker"); the
            # conversation (or a unit column) may be named as the cluster.
            if (
                other != role
                and {other, role} != {"unit", "conversation"}
                and "cluster" not in (other, role)
            ):
                raise ZavorerInputError(
                    f"column {name!r} cannot be both the {other} and the {role} column"
                )
        for name in (self.codes or ()) + ((self.long,) if self.long else ()):
            if name in roles:
                raise ZavorerInputError(
                    f"column {name!r} cannot be both a code and the {roles[name]} column"
                )

    @property
    def unit_columns(self) -> tuple[str, ...]:
        """The unit's columns as a tuple (one or more)."""
        return (self.unit,) if isinstance(self.unit, str) else self.unit

    def roles(self) -> list[tuple[str, str]]:
        """(role, column) of the structural columns in a fixed order; the group when given."""
        out = [("unit", c) for c in self.unit_columns]
        out += [("conversation", self.conversation)]
        if self.group is not None:
            out.append(("group", self.group))
        out.append(("line", self.line))
        if self.text is not None:
            out.append(("text", self.text))
        if self.cluster is not None:
            out.append(("cluster", self.cluster))
        return out

    @property
    def group_is_default(self) -> bool:
        """Whether ``group`` is the default name (then a table without it has no groups)."""
        return self.group == DEFAULT_GROUP


DEFAULT_GROUP = next(f.default for f in fields(Columns) if f.name == "group")


@dataclass(frozen=True)
class Reading:
    """How data files are read.

    Parameters
    ----------
    sep : str or None, default None
        Field separator of CSV and text files: one character, or ``"tab"``. ``None`` detects it
        from the first lines (comma, semicolon, tab or bar; ``.tsv`` files are tab-separated)
        and names it in the report.
    encoding : str, default "utf-8"
        Text encoding of CSV and text files; a UTF-8 byte-order mark is skipped.
    blank_as_zero : bool, default False
        Read blank cells of code columns as 0. By default a blank code cell is an error: a
        blank may mean "not coded" or "not yet coded", and only the user knows which.
    segment : {"line", "paragraph"}, default "line"
        What one line of discourse is in the text of a project (``.qdpx``): a line of the text,
        or a paragraph (lines up to a blank line). In a project's plain text every paragraph
        of the original document is one line, so "line" gives one turn per line of a
        transcript; "paragraph" joins lines broken by hand within a turn.
    speakers : {"prefix", "cases"}, default "prefix"
        Where the speaker of a project's line comes from: a prefix at its start
        (``speaker_pattern``; a line without one continues the last speaker's turn), or the
        case the project links to the line's coded selection or, failing that, to its source.
    speaker_pattern : str, default SPEAKER_PATTERN
        A regular expression matched at the start of every line (paragraph) of a project's
        text; its group ``speaker`` (or else its first group) is the speaker's name. The
        default takes a name of one to three words and a colon: ``Anna:``, ``Dr. Lee:``.
    segments : str, path or None, default None
        A table of coded segments (one row per coded stretch: conversation, code, first line,
        last line) that codes the lines of the line table; its codes replace code columns.
    segment_columns : sequence of four str, or None, default None
        The segment table's conversation, code, first-line and last-line columns. By default
        the line table's conversation column (or ``document``, ``document name``), ``code``,
        ``start`` (or ``begin``, ``beginning``, ``first line``) and ``end`` (or ``last line``),
        in any case.
    fold_labels : bool, default False
        Read labels (of units, conversations, groups, clusters, a long table's codes) that
        differ only in case ("Expert", "expert") or write one number in two ways ("1",
        "1.0"; "01" is another id) as their first spelling, and say so in the report. By
        default such look-alikes are an error: they would be two units or two groups.
        Whitespace around labels is always removed.
    long_gaps : {"uncoded", "skip"}, default "uncoded"
        A long table (``Columns(long=...)``) lists coded lines only. "uncoded": a whole line
        number missing between two listed lines of a conversation is an uncoded line, of the
        unit (and group) of the listed line before it, so that windows and lags count every
        line; "skip": the listed lines are the whole conversation. Line numbers that are times
        or not whole numbers have no gaps.

    Raises
    ------
    ZavorerInputError
        For a separator that is not one character, an unknown encoding, a non-bool flag, an
        unknown segment, speaker or gap choice, a pattern that is no regular expression with a
        group, or segment columns that are not four distinct names.

    Examples
    --------
    >>> import zavorer
    >>> reading = zavorer.Reading(sep=";", blank_as_zero=True)
    >>> reading.sep, reading.encoding, reading.blank_as_zero
    (';', 'utf-8', True)
    >>> zavorer.Reading(long_gaps="fill")
    Traceback (most recent call last):
        ...
    zavorer.errors.ZavorerInputError: Reading: long_gaps must be 'uncoded' or 'skip', not 'fill'
    """

    sep: str | None = None
    encoding: str = "utf-8"
    blank_as_zero: bool = False
    segment: Literal["line", "paragraph"] = "line"
    speakers: Literal["prefix", "cases"] = "prefix"
    speaker_pattern: str = SPEAKER_PATTERN
    segments: str | None = None
    segment_columns: tuple[str, ...] | None = None
    fold_labels: bool = False
    long_gaps: Literal["uncoded", "skip"] = "uncoded"

    def __post_init__(self) -> None:
        own = "Reading"
        if self.sep is not None:
            if not isinstance(self.sep, str):
                raise ZavorerInputError(f"{own}: sep must be a string, not {self.sep!r}")
            sep = {"tab": "\t", "\\t": "\t"}.get(self.sep.lower(), self.sep)
            if len(sep) != 1 or sep in '\r\n"':
                raise ZavorerInputError(
                    f"{own}: sep must be one character (or 'tab'), not {self.sep!r}"
                )
            object.__setattr__(self, "sep", sep)
        if not isinstance(self.encoding, str):
            raise ZavorerInputError(f"{own}: encoding must be a string, not {self.encoding!r}")
        try:
            codecs.lookup(self.encoding)
        except LookupError:
            raise ZavorerInputError(f"{own}: encoding {self.encoding!r} is unknown") from None
        if not isinstance(self.blank_as_zero, bool):
            raise ZavorerInputError(
                f"{own}: blank_as_zero must be True or False, not {self.blank_as_zero!r}"
            )
        if not isinstance(self.fold_labels, bool):
            raise ZavorerInputError(
                f"{own}: fold_labels must be True or False, not {self.fold_labels!r}"
            )
        if self.long_gaps not in LONG_GAP_CHOICES:
            raise ZavorerInputError(
                f"{own}: long_gaps must be 'uncoded' or 'skip', not {self.long_gaps!r}"
            )
        project_choices(own, self.segment, self.speakers, self.speaker_pattern)
        if self.segments is not None:
            if not isinstance(self.segments, (str, os.PathLike)) or os.fspath(self.segments) == "":
                raise ZavorerInputError(
                    f"{own}: segments must be the path of a table of coded segments, "
                    f"not {self.segments!r}"
                )
            object.__setattr__(self, "segments", os.fspath(self.segments))
        if self.segment_columns is not None:
            names = _names(own, "segment_columns", self.segment_columns, "column")
            if len(names) != 4:
                raise ZavorerInputError(
                    f"{own}: segment_columns must name four columns (conversation, code, first "
                    f"line, last line), not {len(names)}"
                )
            object.__setattr__(self, "segment_columns", names)


def project_choices(owner: str, segment: Any, speakers: Any, pattern: Any) -> None:
    """One-line errors for the choices of how a project's text becomes lines.

    Parameters
    ----------
    owner : str
        Who complains ("Reading", "read_qdpx").
    segment, speakers, pattern
        As the fields of :class:`Reading`.

    Raises
    ------
    ZavorerInputError
        For a choice not offered, or a pattern that is no regular expression with a group.
    """
    if segment not in SEGMENT_CHOICES:
        raise ZavorerInputError(f"{owner}: segment must be 'line' or 'paragraph', not {segment!r}")
    if speakers not in SPEAKER_CHOICES:
        raise ZavorerInputError(f"{owner}: speakers must be 'prefix' or 'cases', not {speakers!r}")
    if not isinstance(pattern, str):
        raise ZavorerInputError(
            f"{owner}: speaker_pattern must be a regular expression, not {pattern!r}"
        )
    try:
        compiled = re.compile(pattern)
    except re.error as e:
        raise ZavorerInputError(
            f"{owner}: speaker_pattern is not a regular expression ({e}): {pattern!r}"
        ) from None
    if compiled.groups == 0:
        raise ZavorerInputError(
            f"{owner}: speaker_pattern must hold a group around the name, e.g. "
            f"'^(?P<speaker>\\w+):', not {pattern!r}"
        )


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
        with those of the lines before it (see :mod:`zavorer.steps.connections`).
    n_axes : int, default 2
        Axes of the space (fewer when the networks span fewer dimensions).
    max_lag : int, default 10
        Largest lag of the following sweep, in lines of the conversation.
    min_lines : int, default 5
        Lines each unit of a pair needs before its following is estimated.
    min_unit_lines : int, default 10
        Lines a unit needs to take part in the space and the tests. A network resting on a few
        lines is placed by a few coded windows: on the bundled data, a unit's network rebuilt
        from 5 of its own lines lies beyond every real unit in 11 % of draws, from 10 lines in
        5 %, and a single line can decide an axis by itself. Such units are left out and named,
        like units with an empty network.
    settle : int, default 4
        Leading points left out of a unit's path (see :func:`zavorer.steps.trajectories.unit_paths`).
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
    compare : (str, str) or None, default None
        The two groups to compare; default: with two groups, both; with more, the two whose
        means lie furthest apart on axis 1 (the pair of ``rotate`` when that is given).
    rotate : (str, str) or None, default None
        Rotate the space so that axis 1 runs from the second group's mean network to the first
        group's (the first at its positive end); the further axes are the principal axes of
        what remains. Default: the principal axes.
    permutations : int, default 999
        Permutations of the test of every following pair, and of the test of a rotated axis
        (0: no test). The draws of a pair stop early once the answer is clearly not
        significant.
    permute_within : int, default 16
        The following test permutes each follower's lines within consecutive blocks of this
        many of its lines, so that a topic drift the conversation shares is kept under the
        null; 0 permutes all of them (more power, but a strong shared drift then passes for
        following more often than the p-value says; see "Inference" in docs/methods.md).
    max_permutations : int, default 99999
        Most permutations a following pair whose p-value sits at the smallest value
        ``permutations`` can give may draw, so that the correction over all tested pairs can
        pass it when its effect is clear; the report says when this cap binds.
    seed : int, default 20261216
        Seed of the permutations; the same seed gives the same p-values, bit for bit, in one
        process and on Dask.
    alpha : float, default 0.05
        False discovery rate at which a following pair is reported (Benjamini–Hochberg q-values
        over all tested pairs).

    Raises
    ------
    ZavorerInputError
        For a field of the wrong type or out of its range (the integer fields are passed to
        the core as 32-bit integers).

    Examples
    --------
    >>> import zavorer
    >>> settings = zavorer.Settings(window=4, connect="within", permutations=199, seed=7)
    >>> settings.window, settings.max_lag, settings.alpha
    (4, 10, 0.05)
    >>> zavorer.Settings(rotate=("expert", "novice")).rotate
    ('expert', 'novice')
    """

    window: int = 4
    connect: Connect = "within"
    n_axes: int = 2
    max_lag: int = 10
    min_lines: int = 5
    min_unit_lines: int = 10
    settle: int = 4
    max_degree: int = 3
    conf_level: float = 0.95
    iqr_factor: float = 1.5
    threshold: float = 0.95
    min_rows: int = 5
    compare: tuple[str, str] | None = field(default=None)
    rotate: tuple[str, str] | None = field(default=None)
    permutations: int = 999
    permute_within: int = PERMUTE_WITHIN
    max_permutations: int = 99_999
    seed: int = 20261216
    alpha: float = 0.05

    def __post_init__(self) -> None:
        own = "Settings"
        set_ = object.__setattr__
        set_(self, "window", _whole(own, "window", self.window, 1))
        if self.connect not in CONNECT_CHOICES:
            raise ZavorerInputError(
                f"{own}: connect must be 'within' or 'across', not {self.connect!r}"
            )
        set_(self, "n_axes", _whole(own, "n_axes", self.n_axes, 2))
        set_(self, "max_lag", _whole(own, "max_lag", self.max_lag, 1))
        set_(self, "min_lines", _whole(own, "min_lines", self.min_lines, 1))
        set_(self, "min_unit_lines", _whole(own, "min_unit_lines", self.min_unit_lines, 1))
        set_(self, "settle", _whole(own, "settle", self.settle, 0))
        set_(self, "max_degree", _whole(own, "max_degree", self.max_degree, 1))
        set_(self, "min_rows", _whole(own, "min_rows", self.min_rows, 0))
        conf = _real(own, "conf_level", self.conf_level)
        if not 0.0 < conf < 1.0:
            raise ZavorerInputError(f"{own}: conf_level must be between 0 and 1, got {conf:g}")
        set_(self, "conf_level", conf)
        iqr = _real(own, "iqr_factor", self.iqr_factor)
        if not iqr > 0.0:
            raise ZavorerInputError(f"{own}: iqr_factor must be greater than 0, got {iqr:g}")
        set_(self, "iqr_factor", iqr)
        threshold = _real(own, "threshold", self.threshold)
        if not 0.0 < threshold <= 1.0:
            raise ZavorerInputError(
                f"{own}: threshold must be greater than 0 and at most 1, got {threshold:g}"
            )
        set_(self, "threshold", threshold)
        for name in ("compare", "rotate"):
            pair = getattr(self, name)
            if pair is None:
                continue
            if isinstance(pair, str) or not isinstance(pair, Sequence) or len(pair) != 2:
                raise ZavorerInputError(f"{own}: {name} must be two group names, not {pair!r}")
            if not all(isinstance(g, str) and g for g in pair):
                raise ZavorerInputError(f"{own}: {name} must be two group names, not {pair!r}")
            if pair[0] == pair[1]:
                raise ZavorerInputError(
                    f"{own}: {name} needs two different groups, not {pair[0]!r} twice"
                )
            set_(self, name, (pair[0], pair[1]))
        set_(self, "permutations", _whole(own, "permutations", self.permutations, 0))
        set_(self, "permute_within", _whole(own, "permute_within", self.permute_within, 0))
        set_(
            self,
            "max_permutations",
            _whole(own, "max_permutations", self.max_permutations, self.permutations),
        )
        set_(self, "seed", _whole(own, "seed", self.seed, 0, 2**63 - 1))
        alpha = _real(own, "alpha", self.alpha)
        if not 0.0 < alpha < 1.0:
            raise ZavorerInputError(f"{own}: alpha must be between 0 and 1, got {alpha:g}")
        set_(self, "alpha", alpha)

    @property
    def other_connect(self) -> Connect:
        """The reading of the window not chosen (reported for comparison)."""
        return "across" if self.connect == "within" else "within"
