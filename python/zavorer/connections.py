"""Connections per line, pooling within conversations, accumulation per unit.

Two readings of the pooling window are offered (``connect``):

``"within"`` (the default)
    A line's connections are the products of its own code pairs (``code_connections``); each
    line's row is then pooled with the rows of the lines before it within its window and
    conversation (``lookback_block``). Only codes coded on one and the same line connect: a line
    coded only Data followed by a line coded only Design makes no Data & Design connection.
``"across"``
    A line's codes are connected with the codes of that line and of the lines before it within
    its window and conversation: the window's code counts (``lookback_block`` over the code
    columns) minus the line's own give the context, the line × context products form a directed
    network that ``fold_directed_network`` folds, and the line's own products
    (``code_connections``) are added. Here Data followed by Design does connect. No further
    pooling follows. With a window of 1 both readings coincide.

The default is ``"within"``: every connection it counts is one a coder put on a single line, so
nothing is inferred from adjacency, and its weights are those earlier results rest on.
``"across"`` is the reading of windowed network analyses in which a line responds to its recent
context; it makes every connection stronger and favours codes that follow each other.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
from numpy.typing import ArrayLike, NDArray

from _ovik import adjacency, door

from ._arrays import as_matrix
from .settings import CONNECT_CHOICES, Connect

__all__ = [
    "Connect",
    "line_connections",
    "window_connections",
    "pool_lines",
    "connection_rows",
    "unit_partials",
    "combine_partials",
]

Array = NDArray[np.float64]


def line_connections(values: ArrayLike) -> Array:
    """Connection vector of every line: the products of its own code pairs.

    Parameters
    ----------
    values : array_like, shape (lines, codes)
        Code values; lists, read-only arrays and DataFrames are accepted.

    Returns
    -------
    ndarray, shape (lines, codes·(codes−1)/2)
        Row i holds ``adjacency.code_connections(values[i])``, in the connection order of
        ``adjacency.connection_names``.
    """
    v = as_matrix(values)
    k = adjacency.n_connections(v.shape[1])
    if v.shape[0] == 0:
        return np.zeros((0, k))
    return np.vstack([adjacency.code_connections(row) for row in v])


def window_connections(
    values: ArrayLike, window: int, segment_ids: Sequence[int] | None = None
) -> Array:
    """Connections of every line with its own codes and those of the lines before it.

    Parameters
    ----------
    values : array_like, shape (lines, codes)
        Code values, lines in time order.
    window : int
        Lines in a window: the line itself and up to ``window − 1`` lines before it.
    segment_ids : sequence of int, optional
        One id per line (for example the conversation); a window never reaches back across a
        change of id. Default: one segment.

    Returns
    -------
    ndarray, shape (lines, codes·(codes−1)/2)
        For the pair (a, b): ``v[a]·c[b] + v[b]·c[a] + v[a]·v[b]``, where ``v`` is the line's
        codes and ``c`` the summed codes of the lines before it in its window.
    """
    v = as_matrix(values)
    n_lines, n_codes = v.shape
    k = adjacency.n_connections(n_codes)
    out = np.zeros((n_lines, k))
    if n_lines == 0 or k == 0:
        return out
    ids = [] if segment_ids is None else [int(s) for s in segment_ids]
    # Codes are counts, so subtracting the line from its window's sum is exact.
    context = door.lookback_block(v, lookback_size=window, segment_ids=ids) - v
    for i in range(n_lines):
        directed = np.outer(v[i], context[i]).ravel(order="F")
        out[i] = adjacency.fold_directed_network(directed) + adjacency.code_connections(v[i])
    return out


def pool_lines(
    connections: ArrayLike, window: int, segment_ids: Sequence[int] | None = None
) -> Array:
    """Sum each line's connections with those of the lines before it within its window.

    Parameters
    ----------
    connections : array_like, shape (lines, connections)
        One row per line, in time order.
    window : int
        Lines in a window (the line and up to ``window − 1`` before it); below 1 acts as 1.
    segment_ids : sequence of int, optional
        One id per line; pooling restarts at every change of id.

    Returns
    -------
    ndarray
        ``door.lookback_block(connections, window, segment_ids=segment_ids)``.
    """
    ids = [] if segment_ids is None else [int(s) for s in segment_ids]
    return door.lookback_block(as_matrix(connections), lookback_size=window, segment_ids=ids)


def connection_rows(values: ArrayLike, window: int, connect: Connect = "within") -> Array:
    """The row every line adds to its unit's network, within one conversation.

    Parameters
    ----------
    values : array_like, shape (lines, codes)
        Code values of one conversation, in line order.
    window : int
        Lines in the pooling window.
    connect : {"within", "across"}
        Reading of the window (see the module documentation).

    Returns
    -------
    ndarray, shape (lines, connections)
    """
    if connect == "within":
        return pool_lines(line_connections(values), window)
    if connect == "across":
        return window_connections(values, window)
    raise ValueError(f"connect must be one of {CONNECT_CHOICES}, not {connect!r}")


def unit_partials(rows: Array, unit: NDArray[np.str_]) -> tuple[list[str], Array]:
    """Sum the rows of every unit of one conversation.

    Parameters
    ----------
    rows : ndarray, shape (lines, connections)
        Rows of one conversation (see :func:`connection_rows`).
    unit : ndarray of str, shape (lines,)
        The unit of every line.

    Returns
    -------
    units : list of str
        The conversation's units, sorted.
    partial : ndarray, shape (units, connections)
        Row j is the sum of the rows of ``units[j]``.
    """
    units = sorted(set(unit.tolist()))
    partial = np.zeros((len(units), rows.shape[1]))
    for j, u in enumerate(units):
        partial[j] = rows[unit == u].sum(axis=0)
    return units, partial


def combine_partials(
    partials: Sequence[tuple[list[str], Array]], units: Sequence[str], n_connections: int
) -> Array:
    """Add per-conversation partial networks into unit networks.

    The partials are added in the order given (conversation order), so any split of the
    conversations over workers gives the same bits as one process.

    Parameters
    ----------
    partials : sequence of (units, partial)
        As returned by :func:`unit_partials`, one per conversation, in conversation order.
    units : sequence of str
        All units, in the row order of the result.
    n_connections : int
        Number of connections (columns).

    Returns
    -------
    ndarray, shape (units, connections)
    """
    index = {u: j for j, u in enumerate(units)}
    networks = np.zeros((len(units), n_connections))
    for names, partial in partials:
        for name, row in zip(names, partial):
            networks[index[name]] += row
    return networks
