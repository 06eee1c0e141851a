"""Unit networks kept where they were summed, in blocks of units, when the driver cannot hold them.

Unit networks cost units × connections × 8 bytes per reading. Up to a budget the driver adds the
parts' partial networks into two matrices (:func:`zavorer.steps.connections.combine_partials`); above
it, the partials are cut by ranges of the sorted units and each range is summed by a task of its
own, so every block of units lives on one worker and the driver holds only what is small:

1. per block, which networks are empty and the column sums (the connection weights);
2. per block, the count and sum of the normalised non-empty networks (their mean), and per
   group (the group networks);
3. per block, the R factor of the QR factorisation of the centred normalised networks; the
   blocks' R factors stacked and factored again give the R of all of them (a tall-skinny QR),
   a connections × connections matrix whose SVD has the singular values and axes of the
   centred networks;
4. per block, the units' coordinates, and the centred rows the fit's fixed samples read.

Why a tall-skinny QR: it is an exact SVD up to rounding, as accurate as the local one, in
connections² memory on the driver whatever the units. ``dask.array.linalg.svd_compressed``
approximates the leading axes by random projections with an error that depends on the
spectrum; the eigenvectors of the cross-product (a two-pass covariance) square the condition
of the problem and lost two more digits of the axes in a comparison at 10^6 lines.
The networks are sums of products of whole code counts, so the blocks hold the same bits as the
driver's matrices; what differs from the local route is the order of the floating-point sums
behind the mean, the group means and the factorisation: results agree to rounding (about
1e-11 relative at 10^6 lines), not bit for bit.
"""

from __future__ import annotations

import operator
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd
from numpy.typing import NDArray

from _ovik import normalization

from ..settings import NETWORK_BUDGET
from ..steps.connections import combine_partials
from ..steps.fit import estimate_from_rows
from ..steps.parts import TableNetworks
from ..steps.space import (
    SAME_WAY,
    Rotation,
    Space,
    _signed,
    empty_rows,
    rotated_axes,
    rotation_axis,
    space_of,
    svd_rank,
    too_few_units,
)
from .executors import Executor

__all__ = [
    "NETWORK_BUDGET",
    "BLOCK_BYTES",
    "network_bytes",
    "UnitBlocks",
    "block_space",
    "moments",
]

Array = NDArray[np.float64]

# Bytes of one reading's networks per block: a few blocks per worker, each a modest transfer.
BLOCK_BYTES = 64 << 20


def network_bytes(n_units: int, n_connections: int) -> int:
    """Bytes of the unit networks of both readings."""
    return 2 * 8 * int(n_units) * int(n_connections)


@dataclass(frozen=True)
class Block:
    """Networks of a range of units under both readings (on a worker)."""

    within: Array
    across: Array

    def reading(self, name: str) -> Array:
        return self.within if name == "within" else self.across


# -- on the workers -------------------------------------------------------------------------


def _lines_of(part: TableNetworks) -> Any:
    return part.lines


def split_partials(
    part: TableNetworks, firsts: Sequence[str]
) -> list[tuple[list[str], Array, Array] | None]:
    """A part's partial networks cut by the blocks whose first units are ``firsts`` (sorted)."""
    names = np.asarray(part.units, dtype=str)
    block = np.searchsorted(np.asarray(firsts, dtype=str), names, side="right") - 1
    out: list[tuple[list[str], Array, Array] | None] = [None] * len(firsts)
    for b in np.unique(block).tolist():
        rows = np.flatnonzero(block == b)
        out[b] = (names[rows].tolist(), part.within[rows], part.across[rows])
    return out


def sum_block(
    pieces: Sequence[tuple[list[str], Array, Array] | None], units: Sequence[str], k: int
) -> Block:
    """Add the parts' pieces of one block, in part order (as the driver would)."""
    present = [p for p in pieces if p is not None]
    return Block(
        combine_partials([(names, w) for names, w, _ in present], units, k),
        combine_partials([(names, a) for names, _, a in present], units, k),
    )


def block_summary(block: Block) -> tuple[NDArray[np.bool_], NDArray[np.bool_], Array, Array]:
    """Which networks are empty under each reading, and each reading's column sums."""
    return (
        empty_rows(block.within),
        empty_rows(block.across),
        block.within.sum(axis=0),
        block.across.sum(axis=0),
    )


def _sphere(block: Block, reading: str, mask: NDArray[np.bool_]) -> Array:
    m = block.reading(reading)
    if not mask.any():
        return np.zeros((0, m.shape[1]))
    return normalization.normalize_networks(np.ascontiguousarray(m[mask]))


def block_moments(
    block: Block, reading: str, mask: NDArray[np.bool_], groups: NDArray[np.int64], n_groups: int
) -> tuple[int, Array, Array, NDArray[np.int64]]:
    """Count and sum of the normalised networks of the masked rows, overall and per group."""
    sphere = _sphere(block, reading, mask)
    ids = groups[mask]
    sums = np.zeros((n_groups, sphere.shape[1]))
    for g in range(n_groups):
        sums[g] = sphere[ids == g].sum(axis=0)
    counts = np.bincount(ids[ids >= 0], minlength=n_groups).astype(np.int64)
    return int(sphere.shape[0]), sphere.sum(axis=0), sums, counts


def block_factor(
    block: Block, reading: str, mask: NDArray[np.bool_], mean: Array
) -> tuple[Array, float]:
    """R of the QR factorisation of the masked rows' centred normalised networks, and their
    largest absolute entry."""
    centred = _sphere(block, reading, mask) - mean
    if centred.shape[0] == 0:
        return np.zeros((0, mean.size)), 0.0
    r: Array = np.linalg.qr(centred, mode="r")
    return r, float(np.abs(centred).max())


def block_project(
    block: Block, reading: str, mask: NDArray[np.bool_], mean: Array, loadings: Array
) -> Array:
    """Coordinates of the masked rows."""
    out: Array = (_sphere(block, reading, mask) - mean) @ loadings
    return out


def block_rows(block: Block, reading: str, rows: NDArray[np.intp], mean: Array | None) -> Array:
    """Rows of a block: raw networks, or (with ``mean``) centred normalised ones."""
    m = np.ascontiguousarray(block.reading(reading)[rows])
    if mean is None:
        return m
    out: Array = normalization.normalize_networks(m) - mean
    return out


# -- on the driver --------------------------------------------------------------------------


class UnitBlocks:
    """Unit networks of both readings, in blocks of consecutive units held by the executor.

    Parameters
    ----------
    ex : Executor
    blocks : list of handles
        One :class:`Block` per range ``starts[j]:starts[j + 1]`` of ``units``.
    starts : ndarray of int64
        First unit of every block, and the number of units at the end.
    units, connections : list of str
    """

    def __init__(
        self,
        ex: Executor,
        blocks: list[Any],
        starts: NDArray[np.int64],
        units: list[str],
        connections: list[str],
    ) -> None:
        self.ex = ex
        self.blocks = blocks
        self.starts = starts
        self.units = units
        self.connections = connections

    @classmethod
    def build(
        cls,
        ex: Executor,
        parts: list[Any],
        units: list[str],
        connections: list[str],
        block_bytes: int = BLOCK_BYTES,
    ) -> UnitBlocks:
        """Sum the parts' partial networks (handles of ``TableNetworks``) block by block."""
        k = len(connections)
        per_block = max(1, block_bytes // (8 * max(k, 1)))
        starts = np.r_[np.arange(0, len(units), per_block, dtype=np.int64), np.int64(len(units))]
        firsts = [units[s] for s in starts[:-1].tolist()]
        splits = [ex.submit(split_partials, p, firsts) for p in parts]
        blocks = []
        for j in range(len(firsts)):
            pieces = [ex.submit(operator.getitem, s, j) for s in splits]
            blocks.append(
                ex.submit(sum_block, pieces, units[int(starts[j]) : int(starts[j + 1])], k)
            )
        return cls(ex, blocks, starts, units, connections)

    def _each(self, fn: Any, *per_block: Sequence[Any]) -> list[Any]:
        """``fn(block, *args)`` on every block, the per-block arguments zipped; results here."""
        handles = [
            self.ex.submit(fn, b, *(args[j] for args in per_block))
            for j, b in enumerate(self.blocks)
        ]
        return self.ex.gather(handles)

    def _cut(self, values: NDArray[Any]) -> list[NDArray[Any]]:
        """A per-unit array cut into the blocks' ranges."""
        return [values[a:b] for a, b in zip(self.starts[:-1].tolist(), self.starts[1:].tolist())]

    def summary(self) -> tuple[NDArray[np.bool_], NDArray[np.bool_], Array, Array]:
        """Empty networks of every unit under each reading, and each reading's column sums."""
        parts = self._each(block_summary)
        k = len(self.connections)
        empty_w = np.concatenate([p[0] for p in parts]) if parts else np.zeros(0, dtype=bool)
        empty_a = np.concatenate([p[1] for p in parts]) if parts else np.zeros(0, dtype=bool)
        # Column sums of whole code counts: exact in any order, as in one matrix.
        total_w = np.sum([p[2] for p in parts], axis=0) if parts else np.zeros(k)
        total_a = np.sum([p[3] for p in parts], axis=0) if parts else np.zeros(k)
        return empty_w, empty_a, total_w, total_a

    def rows(self, reading: str, index: NDArray[np.intp], mean: Array | None = None) -> Array:
        """Rows ``index`` (sorted unit indices): raw, or centred and normalised with ``mean``."""
        index = np.asarray(index, dtype=np.intp)
        block = np.searchsorted(self.starts, index, side="right") - 1
        wanted = np.unique(block).tolist()
        handles = [
            self.ex.submit(
                block_rows,
                self.blocks[j],
                reading,
                index[block == j] - int(self.starts[j]),
                mean,
            )
            for j in wanted
        ]
        got = self.ex.gather(handles)
        k = len(self.connections)
        return np.concatenate(got) if got else np.zeros((0, k))

    def frame(self, reading: str, index: NDArray[np.intp]) -> pd.DataFrame:
        """The raw networks of units ``index`` (sorted), as a DataFrame like the local one."""
        return pd.DataFrame(
            self.rows(reading, index),
            index=pd.Index([self.units[i] for i in index.tolist()], name="unit"),
            columns=self.connections,
        )


def _reading_each(
    blocks: UnitBlocks, fn: Any, reading: str, *per_block: Sequence[Any]
) -> list[Any]:
    """``fn(block, reading, *args)`` on every block; results here."""
    return blocks._each(fn, [reading] * len(blocks.blocks), *per_block)


def block_space(
    blocks: UnitBlocks,
    reading: str,
    mask: NDArray[np.bool_],
    n_axes: int = 2,
    rotate: Rotation | None = None,
) -> Space | str:
    """:func:`zavorer.steps.space.fit_space` of the masked units' networks, kept in blocks.

    Returns the space, or why there is none (the messages of ``space_problem``).

    Raises
    ------
    ZavorerInputError
        When a group to rotate onto has no unit in the space or both have the same mean network.
    """
    units, connections = blocks.units, blocks.connections
    k = len(connections)
    n = int(mask.sum())
    if n < 2:
        return too_few_units(n)
    groups = np.full(len(units), -1, dtype=np.int64)
    if rotate is not None:
        index = {u: j for j, u in enumerate(units)}
        groups[[index[u] for u in rotate.units_1 if u in index]] = 0
        groups[[index[u] for u in rotate.units_2 if u in index]] = 1
    count, total, sums, counts = moments(blocks, reading, mask, groups, 2)
    mean = total / count
    cut_mask = blocks._cut(mask)
    parts = _reading_each(blocks, block_factor, reading, cut_mask, [mean] * len(blocks.blocks))
    largest = max(big for _, big in parts)
    if not largest > 1e-12:
        return SAME_WAY
    # The blocks' R factors stacked are the R of the whole (centred = Q·R): the singular values
    # and axes of R are those of the centred networks.
    r = np.linalg.qr(np.vstack([f for f, _ in parts]), mode="r")
    del parts
    _, s, vt = np.linalg.svd(r, full_matrices=False)
    rank = svd_rank(s, (n, k))
    n_axes = max(1, min(n_axes, rank))
    spread = float(np.sum(s**2))
    if rotate is None:
        loadings = _signed(np.ascontiguousarray(vt[:n_axes].T))
        explained = s[:n_axes] ** 2 / spread
    else:
        means = tuple(sums[g] / counts[g] - mean if counts[g] else None for g in (0, 1))
        first = rotation_axis(rotate, (means[0], means[1]), largest)
        # Removing the axis-1 component of every row removes it from R alike (Q is orthonormal).
        loadings, explained = rotated_axes(r, first, n_axes, spread, (n, k))
    pieces = _reading_each(
        blocks,
        block_project,
        reading,
        cut_mask,
        [mean] * len(blocks.blocks),
        [loadings] * len(blocks.blocks),
    )
    points = np.concatenate(pieces)
    placed_index = np.flatnonzero(mask)
    est = estimate_from_rows(lambda idx: blocks.rows(reading, placed_index[idx], mean), points)
    placed = [units[i] for i in placed_index.tolist()]
    return space_of(points, placed, loadings, connections, mean, explained, est, rank, rotate)


def moments(
    blocks: UnitBlocks,
    reading: str,
    mask: NDArray[np.bool_],
    groups: NDArray[np.int64],
    n_groups: int,
) -> tuple[int, Array, Array, NDArray[np.int64]]:
    """Count and sum of the normalised networks of the masked units, and per group id (0 ..
    n_groups − 1; −1: none): the sums and the counts."""
    k = len(blocks.connections)
    parts = _reading_each(
        blocks,
        block_moments,
        reading,
        blocks._cut(mask),
        blocks._cut(groups),
        [n_groups] * len(blocks.blocks),
    )
    total = np.zeros(k)
    sums = np.zeros((n_groups, k))
    counts = np.zeros(n_groups, dtype=np.int64)
    count = 0
    for c, t, s, g in parts:
        count += c
        total += t
        sums += s
        counts += g
    return count, total, sums, counts


def digests(ex: Executor, parts: list[Any]) -> list[Any]:
    """The parts' line digests, here."""
    return ex.gather([ex.submit(_lines_of, p) for p in parts])
