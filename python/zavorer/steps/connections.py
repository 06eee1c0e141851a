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
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from _ovik import adjacency, door

from .._arrays import as_matrix
from ..settings import CONNECT_CHOICES, Connect

__all__ = [
    "Connect",
    "line_connections",
    "window_connections",
    "pool_lines",
    "connection_rows",
    "unit_partials",
    "unit_sums",
    "across_from_own",
    "across_rows",
    "rows_from_own",
    "combine_partials",
]

Array = NDArray[np.float64]


def _pairs(n_codes: int) -> tuple[NDArray[np.intp], NDArray[np.intp]]:
    """The two codes of every connection, in the order of ``adjacency.connection_names``."""
    # Column by column of the upper triangle: (0, 1), (0, 2), (1, 2), (0, 3), ...
    second, first = np.tril_indices(n_codes, -1)
    return first, second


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
        ``adjacency.connection_names``; one product per entry, so the bits are the same.

    Examples
    --------
    >>> import numpy as np
    >>> import zavorer
    >>> values = np.array([[1, 1, 0],   # codes A, B, C of three lines
    ...                    [1, 1, 1],
    ...                    [0, 0, 1]])
    >>> zavorer.line_connections(values)   # columns A & B, A & C, B & C
    array([[1., 0., 0.],
           [1., 1., 1.],
           [0., 0., 0.]])
    """
    v = as_matrix(values)
    k = adjacency.n_connections(v.shape[1])
    if v.shape[0] == 0 or k == 0:
        return np.zeros((v.shape[0], k))
    a, b = _pairs(v.shape[1])
    out: Array = v[:, a] * v[:, b]
    return out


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

    Examples
    --------
    >>> import numpy as np
    >>> import zavorer
    >>> values = np.array([[1, 0, 0],   # A, then B, then C: no line carries two codes
    ...                    [0, 1, 0],
    ...                    [0, 0, 1]])
    >>> zavorer.window_connections(values, window=2)   # columns A & B, A & C, B & C
    array([[0., 0., 0.],
           [1., 0., 0.],
           [0., 0., 1.]])
    >>> zavorer.window_connections(values, window=2, segment_ids=[1, 2, 2])   # line 2 starts anew
    array([[0., 0., 0.],
           [0., 0., 0.],
           [0., 0., 1.]])
    """
    v = as_matrix(values)
    n_lines, n_codes = v.shape
    k = adjacency.n_connections(n_codes)
    if n_lines == 0 or k == 0:
        return np.zeros((n_lines, k))
    ids = [] if segment_ids is None else [int(s) for s in segment_ids]
    return across_rows(v, line_connections(v), window, ids)


def across_rows(values: Array, own: Array, window: int, segments: list[int]) -> Array:
    """The "across" rows of lines whose own connections are already built (``own``)."""
    if own.shape[0] == 0 or own.shape[1] == 0:
        return np.zeros_like(own)
    # Codes are counts, so subtracting the line from its window's sum is exact.
    context = door.lookback_block(values, lookback_size=window, segment_ids=segments) - values
    return across_from_own(values, context, own)


def rows_from_own(
    values: Array, own: Array, window: int, connect: Connect, segments: list[int]
) -> Array:
    """The rows lines add to their units' networks, from their codes and own connections.

    ``segments``: one id per line, windows restart where it changes (``[]``: one segment).
    """
    if connect == "within":
        return pool_lines(own, window, segments)
    if connect == "across":
        return across_rows(values, own, window, segments)
    raise ValueError(f"connect must be one of {CONNECT_CHOICES}, not {connect!r}")


def across_from_own(values: Array, context: Array, own: Array) -> Array:
    """The "across" rows from the lines' codes, their windows' other codes and own connections.

    For the pair (a, b): ``(v[a]·c[b] + v[b]·c[a]) + own[a, b]``, the order in which folding the
    directed line × context network and adding the line's own products sums them.
    """
    a, b = _pairs(values.shape[1])
    out: Array = values[:, a] * context[:, b] + values[:, b] * context[:, a]
    out += own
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

    Examples
    --------
    >>> import numpy as np
    >>> import zavorer
    >>> connections = zavorer.line_connections(np.array([[1, 1, 0], [0, 1, 1], [1, 0, 1]]))
    >>> zavorer.pool_lines(connections, window=2)
    array([[1., 0., 0.],
           [1., 0., 1.],
           [0., 1., 1.]])
    >>> zavorer.pool_lines(connections, window=2, segment_ids=[1, 1, 2])   # line 3 starts anew
    array([[1., 0., 0.],
           [1., 0., 1.],
           [0., 1., 0.]])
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
    if connect not in CONNECT_CHOICES:
        raise ValueError(f"connect must be one of {CONNECT_CHOICES}, not {connect!r}")
    v = as_matrix(values)
    return rows_from_own(v, line_connections(v), window, connect, [])


def unit_sums(rows: Array, index: NDArray[np.intp], n_units: int) -> Array:
    """Sum the rows of every unit, units given as indices.

    Parameters
    ----------
    rows : ndarray, shape (lines, connections)
    index : ndarray of int, shape (lines,)
        Each line's unit, in ``range(n_units)``.
    n_units : int

    Returns
    -------
    ndarray, shape (n_units, connections)
        Row j adds the rows of unit j in line order (a unit without lines stays 0).
    """
    if rows.shape[0] == 0 or n_units == 0:
        return np.zeros((n_units, rows.shape[1]))
    import importlib

    sparse: Any = importlib.import_module("scipy.sparse")  # SciPy ships no type hints
    # A 0/1 matrix of units × lines, lines in order within each unit: its product adds each
    # unit's rows one after another, the order of a running sum.
    order = np.argsort(index, kind="stable")
    starts = np.r_[0, np.cumsum(np.bincount(index, minlength=n_units))]
    members = sparse.csr_matrix(
        (np.ones(len(order)), order, starts), shape=(n_units, rows.shape[0])
    )
    out: Array = np.asarray(members @ np.ascontiguousarray(rows))
    return out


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
        Row j is the sum of the rows of ``units[j]``, in line order.

    Examples
    --------
    >>> import numpy as np
    >>> import zavorer
    >>> rows = np.array([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [1.0, 0.0, 1.0]])
    >>> zavorer.unit_partials(rows, np.array(["Ann", "Ben", "Ann"]))
    (['Ann', 'Ben'], array([[2., 0., 1.],
           [0., 1., 0.]]))
    """
    units, index = np.unique(np.asarray(unit), return_inverse=True)
    return [str(u) for u in units], unit_sums(rows, index.reshape(-1), len(units))


def combine_partials(
    partials: Sequence[tuple[list[str], Array]], units: Sequence[str], n_connections: int
) -> Array:
    """Add partial networks (of conversations or of parts of the data) into unit networks.

    The partials are added in the order given; their entries are sums of products of whole
    code counts, so any split of the conversations over workers gives the same bits.

    Parameters
    ----------
    partials : sequence of (units, partial)
        As returned by :func:`unit_partials`, in conversation order.
    units : sequence of str
        All units, in the row order of the result.
    n_connections : int
        Number of connections (columns).

    Returns
    -------
    ndarray, shape (units, connections)

    Examples
    --------
    >>> import numpy as np
    >>> import zavorer
    >>> first = (["Ann", "Ben"], np.array([[2.0, 0.0, 1.0], [0.0, 1.0, 0.0]]))    # conversation 1
    >>> second = (["Ann", "Cai"], np.array([[1.0, 1.0, 0.0], [0.0, 0.0, 3.0]]))   # conversation 2
    >>> zavorer.combine_partials([first, second], ["Ann", "Ben", "Cai"], n_connections=3)
    array([[3., 1., 1.],
           [0., 1., 0.],
           [0., 0., 3.]])
    """
    index = {u: j for j, u in enumerate(units)}
    networks = np.zeros((len(units), n_connections))
    for names, partial in partials:
        rows = np.fromiter((index[name] for name in names), dtype=np.intp, count=len(names))
        networks[rows] += partial  # each unit once per partial
    return networks
