"""Nested, duplicated, constant and unused codes.

The nesting rule is applied to co-occurrence counts: counts add up exactly over any split of the
lines, so one process and a cluster of workers give the same report. The rule is the core's, the
one ``_ovik.nesting.nesting_candidates`` applies, called on the summed counts through the
package's kernels; the report then sets apart what the rule cannot tell: a code on every line
contains every other code without saying anything about them, and a code never used contains
nothing.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike, NDArray

from _ovik import nesting

from .._arrays import as_matrix
from ..errors import ZavorerInputError
from . import _kernel_calls

__all__ = [
    "NestedPair",
    "NestingReport",
    "cooccurrence",
    "nesting_rule",
    "nesting_from_cooccurrence",
    "find_nesting",
]


@dataclass(frozen=True)
class NestedPair:
    """A code (nearly) always coded on lines that carry a broader one.

    Attributes
    ----------
    sub, parent : str
        The nested code and the code it sits in.
    lines : int
        Lines on which ``sub`` is coded.
    shared : int
        Lines that carry both.
    containment : float
        ``shared / lines``.

    Examples
    --------
    >>> import zavorer
    >>> pair = zavorer.analyze("data/discourse.csv").nesting.pairs[0]
    >>> pair
    NestedPair(sub='Modeling', parent='Technical', lines=366, shared=366, containment=1.0)
    >>> f"{pair.sub} in {pair.parent}: {pair.shared} of {pair.lines} lines"
    'Modeling in Technical: 366 of 366 lines'
    """

    sub: str
    parent: str
    lines: int
    shared: int
    containment: float


@dataclass(frozen=True)
class NestingReport:
    """Nested pairs, duplicated, constant and unused codes of a table.

    Attributes
    ----------
    codes : list of str
        Code names, in column order.
    n_lines : int
        Lines counted.
    code_lines : list of int
        Lines on which each code is coded.
    pairs : list of NestedPair
        Ordered by sub, then parent (column order); pairs with a constant code left out.
    duplicates : list of (str, str)
        Codes coded on exactly the same lines, earlier column first.
    constant : list of str
        Codes coded on every line (they connect with every other code on every line).
    never_used : list of str
        Codes coded on no line.

    Examples
    --------
    >>> import numpy as np
    >>> import zavorer
    >>> values = np.array([[1, 1, 0], [1, 1, 0], [0, 1, 1], [0, 0, 1], [1, 1, 0]])
    >>> report = zavorer.find_nesting(values, ["Modeling", "Technical", "Data"], min_rows=2)
    >>> report.code_lines, report.duplicates, report.constant, report.never_used
    ([3, 4, 2], [], [], [])
    >>> report.pairs
    [NestedPair(sub='Modeling', parent='Technical', lines=3, shared=3, containment=1.0)]
    """

    codes: list[str]
    n_lines: int
    code_lines: list[int]
    pairs: list[NestedPair]
    duplicates: list[tuple[str, str]]
    constant: list[str]
    never_used: list[str]

    def dropped(self) -> list[str]:
        """Codes left out of the analysis, in column order: later duplicates and unused codes."""
        later = {b for _, b in self.duplicates} | set(self.never_used)
        return [c for c in self.codes if c in later]

    def kept(self) -> list[int]:
        """Column positions of the codes the analysis keeps."""
        drop = set(self.dropped())
        return [k for k, c in enumerate(self.codes) if c not in drop]


def cooccurrence(values: ArrayLike) -> NDArray[np.int64]:
    """Co-occurrence counts of the codes: (i, i) lines with code i, (i, j) lines with both.

    Parameters
    ----------
    values : array_like, shape (lines, codes)
        A value is present when it is finite and > 0.

    Returns
    -------
    ndarray of int64, shape (codes, codes)
        Counts add up exactly over any split of the lines.
    """
    table: NDArray[np.int64] = nesting.nesting_candidates(as_matrix(values)).cooccurrence
    return table


def nesting_rule(
    counts: NDArray[np.int64], threshold: float = 0.95, min_rows: int = 5
) -> tuple[NDArray[np.int64], NDArray[np.float64], NDArray[np.int64]]:
    """Nested pairs and duplicates from co-occurrence counts, as ``nesting_candidates`` finds them.

    A pair (sub, parent) when the sub is coded on at least ``max(min_rows, 1)`` lines, at least
    ``threshold`` of them carry the parent, the parent is coded on more lines than the two
    share, and the two are not duplicates (identical presence).

    Parameters
    ----------
    counts : ndarray of int64, shape (codes, codes)
        As returned by :func:`cooccurrence`, summed over any split of the lines.
    threshold : float, default 0.95
        Share of the sub's lines that must carry the parent, in (0, 1].
    min_rows : int, default 5
        Lines the sub must be coded on.

    Returns
    -------
    pairs : ndarray of int64, shape (k, 2)
        (sub, parent) column positions, by sub then parent.
    containment : ndarray, shape (k,)
    duplicates : ndarray of int64, shape (m, 2)
        (i, j), i < j, by i then j.
    """
    if not 0.0 < threshold <= 1.0:
        raise ZavorerInputError(
            f"threshold must be greater than 0 and at most 1, got {threshold:g}"
        )
    if min_rows < 0:
        raise ZavorerInputError(f"min_rows must be at least 0, got {min_rows}")
    return _kernel_calls.nesting_rule(counts, threshold, min_rows)


def nesting_from_cooccurrence(
    counts: NDArray[np.int64],
    codes: Sequence[str],
    n_lines: int,
    threshold: float = 0.95,
    min_rows: int = 5,
) -> NestingReport:
    """The nesting report of a table from its co-occurrence counts.

    Parameters
    ----------
    counts : ndarray of int64, shape (codes, codes)
        As returned by :func:`cooccurrence`, summed over the parts of the table.
    codes : sequence of str
        Code names.
    n_lines : int
        Lines of the table (a code on all of them is constant).
    threshold, min_rows
        As for :func:`nesting_rule`.

    Returns
    -------
    NestingReport

    Examples
    --------
    >>> import numpy as np
    >>> import zavorer
    >>> values = np.array([[1, 1, 0], [1, 1, 0], [0, 1, 1], [0, 0, 1], [1, 1, 0]])
    >>> counts = (values.T @ values).astype(np.int64)   # (i, i): lines with code i
    >>> counts
    array([[3, 3, 0],
           [3, 4, 1],
           [0, 1, 2]])
    >>> report = zavorer.nesting_from_cooccurrence(
    ...     counts, ["Modeling", "Technical", "Data"], n_lines=5, min_rows=2)
    >>> [(p.sub, p.parent, p.containment) for p in report.pairs]
    [('Modeling', 'Technical', 1.0)]
    """
    names = list(codes)
    pairs, containment, duplicates = nesting_rule(counts, threshold, min_rows)
    diag = [int(x) for x in np.diag(counts)]
    constant = {k for k, c in enumerate(diag) if n_lines > 0 and c == n_lines}
    return NestingReport(
        codes=names,
        n_lines=int(n_lines),
        code_lines=diag,
        pairs=[
            NestedPair(
                sub=names[s],
                parent=names[p],
                lines=diag[s],
                shared=int(counts[s, p]),
                containment=float(c),
            )
            for (s, p), c in zip(pairs.tolist(), containment.tolist())
            if s not in constant and p not in constant
        ],
        duplicates=[(names[a], names[b]) for a, b in duplicates.tolist()],
        constant=[names[k] for k in sorted(constant)],
        never_used=[names[k] for k, c in enumerate(diag) if c == 0],
    )


def find_nesting(
    values: ArrayLike, codes: Sequence[str], threshold: float = 0.95, min_rows: int = 5
) -> NestingReport:
    """The nesting report of a lines × codes table.

    Parameters
    ----------
    values : array_like, shape (lines, codes)
        Code values.
    codes : sequence of str
        Code names, one per column.
    threshold : float, default 0.95
        Share of the sub's lines that must carry the parent.
    min_rows : int, default 5
        Lines the sub must be coded on.

    Returns
    -------
    NestingReport

    Examples
    --------
    >>> import numpy as np
    >>> import zavorer
    >>> values = np.array([[1, 1, 0],    # Modeling, Technical, Data on five lines
    ...                    [1, 1, 0],
    ...                    [0, 1, 1],
    ...                    [0, 0, 1],
    ...                    [1, 1, 0]])
    >>> report = zavorer.find_nesting(values, ["Modeling", "Technical", "Data"], min_rows=2)
    >>> [(p.sub, p.parent, p.containment) for p in report.pairs]
    [('Modeling', 'Technical', 1.0)]
    """
    v = as_matrix(values)
    return nesting_from_cooccurrence(cooccurrence(v), codes, v.shape[0], threshold, min_rows)
