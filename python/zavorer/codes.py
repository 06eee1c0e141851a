"""Nested and duplicated codes."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike, NDArray

from _ovik import nesting

from ._arrays import as_matrix

__all__ = [
    "NestedPair",
    "NestingReport",
    "find_nesting",
    "nesting_from_cooccurrence",
    "cooccurrence",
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
    """

    sub: str
    parent: str
    lines: int
    shared: int
    containment: float


@dataclass(frozen=True)
class NestingReport:
    """Nested pairs and duplicated codes of a table.

    Attributes
    ----------
    codes : list of str
        Code names, in column order.
    pairs : list of NestedPair
        Ordered by sub, then parent (column order).
    duplicates : list of (str, str)
        Codes coded on exactly the same lines, earlier column first.
    """

    codes: list[str]
    pairs: list[NestedPair]
    duplicates: list[tuple[str, str]]

    def dropped(self) -> list[str]:
        """Codes that duplicate an earlier code (they add no information), in column order."""
        later = {b for _, b in self.duplicates}
        return [c for c in self.codes if c in later]

    def kept(self) -> list[int]:
        """Column positions of the codes left after dropping duplicates."""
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


def find_nesting(
    values: ArrayLike, codes: Sequence[str], threshold: float = 0.95, min_rows: int = 5
) -> NestingReport:
    """Nested pairs and duplicates of a lines × codes table (``nesting.nesting_candidates``).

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
    """
    result = nesting.nesting_candidates(as_matrix(values), threshold=threshold, min_rows=min_rows)
    return _report(result.cooccurrence, result.pairs, result.containment, result.duplicates, codes)


def nesting_from_cooccurrence(
    counts: NDArray[np.int64], codes: Sequence[str], threshold: float = 0.95, min_rows: int = 5
) -> NestingReport:
    """The nesting report from co-occurrence counts alone.

    Used where the lines are spread over workers: the counts of every partition add up to the
    table's, and the rule needs nothing else. It gives the same report as :func:`find_nesting`:
    a pair (sub, parent) when the sub is coded on at least ``max(min_rows, 1)`` lines, at least
    ``threshold`` of them carry the parent, the parent is coded on more lines than the two
    share, and the two are not duplicates (identical presence).

    Parameters
    ----------
    counts : ndarray of int64, shape (codes, codes)
        As returned by :func:`cooccurrence`, summed over partitions.
    codes : sequence of str
        Code names.
    threshold, min_rows
        As for :func:`find_nesting`.

    Returns
    -------
    NestingReport
    """
    if not (0.0 < threshold <= 1.0):
        raise ValueError("threshold must be in (0, 1]")
    if min_rows < 0:
        raise ValueError("min_rows must be >= 0")
    n = counts.shape[0]
    diag = np.diag(counts)
    duplicate = np.zeros((n, n), dtype=bool)
    dups: list[tuple[int, int]] = []
    for i in range(n):
        if diag[i] == 0:
            continue
        for j in range(i + 1, n):
            if counts[i, j] == diag[i] and counts[i, j] == diag[j]:
                dups.append((i, j))
                duplicate[i, j] = duplicate[j, i] = True
    pairs: list[tuple[int, int]] = []
    containment: list[float] = []
    for s in range(n):
        c = int(diag[s])
        if c == 0 or c < min_rows:
            continue
        for p in range(n):
            if p == s or duplicate[s, p]:
                continue
            e = int(counts[s, p])
            share = e / c
            if share >= threshold and int(diag[p]) > e:
                pairs.append((s, p))
                containment.append(share)
    return _report(
        counts,
        np.array(pairs, dtype=np.int64).reshape(-1, 2),
        np.array(containment, dtype=np.float64),
        np.array(dups, dtype=np.int64).reshape(-1, 2),
        codes,
    )


def _report(
    counts: NDArray[np.int64],
    pairs: NDArray[np.int64],
    containment: NDArray[np.float64],
    duplicates: NDArray[np.int64],
    codes: Sequence[str],
) -> NestingReport:
    names = list(codes)
    return NestingReport(
        codes=names,
        pairs=[
            NestedPair(
                sub=names[s],
                parent=names[p],
                lines=int(counts[s, s]),
                shared=int(counts[s, p]),
                containment=float(c),
            )
            for (s, p), c in zip(pairs.tolist(), containment.tolist())
        ],
        duplicates=[(names[a], names[b]) for a, b in duplicates.tolist()],
    )
