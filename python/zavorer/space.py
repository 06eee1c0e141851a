"""Normalisation, centring and projection of unit networks, with loadings."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike, NDArray

from _ovik import adjacency, modeling, normalization, trajectory

from ._arrays import as_matrix

__all__ = ["Space", "fit_space", "code_positions"]

Array = NDArray[np.float64]


@dataclass(frozen=True)
class Space:
    """A low-dimensional projection of unit networks.

    Networks are put on the unit sphere (``normalize_networks``), centred
    (``center_points``) and projected onto their leading principal axes (NumPy's SVD).

    Attributes
    ----------
    connections : list of str
        Connection names ("A & B"), one per network column.
    mean : ndarray, shape (connections,)
        Mean of the normalised networks (subtracted before projecting).
    loadings : ndarray, shape (connections, axes)
        Unit-length axis directions in connection space. Each axis is oriented so that its
        largest loading (in absolute value) is positive.
    explained : ndarray, shape (axes,)
        Share of the variance of the centred networks along each axis.
    points : ndarray, shape (units, axes)
        Coordinates of the units.
    fit : float
        Goodness of fit: Pearson correlation of pairwise unit distances in network space and
        in the projection (``dist_dist_correlation``).
    """

    connections: list[str]
    mean: Array
    loadings: Array
    explained: Array
    points: Array
    fit: float

    @property
    def n_axes(self) -> int:
        """Number of axes."""
        return int(self.loadings.shape[1])

    def project(self, networks: ArrayLike) -> Array:
        """Coordinates of other networks (rows) in this space.

        Parameters
        ----------
        networks : array_like, shape (n, connections)
            Networks in the same connection order; they are normalised and centred with the
            units' mean before projecting.

        Returns
        -------
        ndarray, shape (n, axes)
        """
        sphere = normalization.normalize_networks(as_matrix(networks))
        projected: Array = (sphere - self.mean) @ self.loadings
        return projected

    def strongest(self, axis: int, sign: int, count: int = 3) -> list[tuple[str, float]]:
        """The connections with the largest loadings at one end of an axis.

        Parameters
        ----------
        axis : int
            Axis index (0-based).
        sign : {+1, -1}
            The positive or the negative end.
        count : int
            At most this many; loadings of the other sign are left out.

        Returns
        -------
        list of (connection, loading)
        """
        column = self.loadings[:, axis] * sign
        order = np.argsort(-column, kind="stable")[:count]
        return [
            (self.connections[k], float(self.loadings[k, axis])) for k in order if column[k] > 0
        ]

    def axis_label(self, axis: int, count: int = 2) -> str:
        """A two-line axis label: the axis, its variance share, and its strongest loadings."""
        plus = ", ".join(name for name, _ in self.strongest(axis, +1, count))
        minus = ", ".join(name for name, _ in self.strongest(axis, -1, count))
        return (
            f"axis {axis + 1} ({self.explained[axis]:.0%} of variance)\n"
            f"− {minus or 'nothing'}   ⟷   + {plus or 'nothing'}"
        )

    def towards(self, direction: ArrayLike, count: int = 3) -> tuple[list[str], list[str]]:
        """Connections a move in the space points towards and away from.

        Parameters
        ----------
        direction : array_like, shape (axes,)
            A displacement in the space (for example a difference of group means).
        count : int
            How many connections to name at each end.

        Returns
        -------
        towards, away : list of str
            Connections whose weight grows (shrinks) most along ``direction``, as read from the
            loadings.
        """
        change = self.loadings @ np.asarray(direction, dtype=np.float64)
        order = np.argsort(-change, kind="stable")
        up = [self.connections[k] for k in order[:count] if change[k] > 0]
        down = [self.connections[k] for k in order[::-1][:count] if change[k] < 0]
        return up, down


def fit_space(networks: ArrayLike, connections: Sequence[str], n_axes: int = 2) -> Space:
    """Project unit networks onto their leading principal axes.

    Parameters
    ----------
    networks : array_like, shape (units, connections)
        Accumulated unit networks.
    connections : sequence of str
        Connection names, one per column.
    n_axes : int, default 2
        Number of axes kept (at most the number of units and of connections).

    Returns
    -------
    Space

    Raises
    ------
    ValueError
        With fewer than two units, or when every network is empty.
    """
    m = as_matrix(networks)
    if m.shape[0] < 2:
        raise ValueError(f"a space needs at least two units, got {m.shape[0]}")
    sphere = normalization.normalize_networks(m)
    if not np.any(sphere):
        raise ValueError("every unit network is empty: no line carries two codes")
    centred = modeling.center_points(sphere)
    _, s, vt = np.linalg.svd(centred, full_matrices=False)
    n_axes = max(1, min(n_axes, vt.shape[0]))
    loadings = np.ascontiguousarray(vt[:n_axes].T)
    # SVD signs are arbitrary: make each axis's largest loading positive.
    signs = np.sign(loadings[np.abs(loadings).argmax(axis=0), np.arange(n_axes)])
    loadings *= np.where(signs == 0, 1.0, signs)
    points = np.ascontiguousarray(centred @ loadings)
    total = float(np.sum(s**2))
    explained = s[:n_axes] ** 2 / total if total > 0 else np.zeros(n_axes)
    return Space(
        connections=list(connections),
        mean=sphere.mean(axis=0),
        loadings=loadings,
        explained=explained,
        points=points,
        fit=float(trajectory.dist_dist_correlation(centred, points)),
    )


def code_positions(codes: Sequence[str], loadings: ArrayLike) -> Array:
    """Place every code at the mean loading of the connections it takes part in.

    Codes whose connections load on the positive end of an axis sit on that side, so a group's
    mean network drawn between these positions leans towards where its units lie.

    Parameters
    ----------
    codes : sequence of str
        Code names (n codes).
    loadings : array_like, shape (n·(n−1)/2, axes)
        Loadings of the connections, in connection order.

    Returns
    -------
    ndarray, shape (codes, axes)
    """
    load = as_matrix(loadings)
    n = len(codes)
    pairs = adjacency.connection_indices(n)
    pos = np.zeros((n, load.shape[1]))
    for c in range(n):
        pos[c] = load[(pairs[0] == c) | (pairs[1] == c)].mean(axis=0)
    return pos
