"""Normalisation, centring and projection of unit networks, with loadings."""

from __future__ import annotations

import functools
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
import pandas as pd
from numpy.typing import ArrayLike, NDArray

from _ovik import adjacency, modeling, normalization

from .._arrays import as_matrix
from ..errors import ZavorerInputError
from .fit import Array, FitEstimate, fit_estimate

__all__ = [
    "DOMINANT",
    "axis_names",
    "Rotation",
    "Space",
    "empty_rows",
    "group_networks",
    "space_problem",
    "too_few_units",
    "SAME_WAY",
    "fit_space",
    "space_of",
    "svd_rank",
    "rotation_axis",
    "rotated_axes",
    "code_positions",
    "contributions",
    "dominant_units",
]

# A unit holding more than this share of an axis's variance (and more than twice its fair share
# 1/n) can decide the axis by itself: the report names it.
DOMINANT = 0.2


def axis_names(n: int) -> list[str]:
    """Column names of the axes: axis_1, axis_2, ..."""
    return [f"axis_{k + 1}" for k in range(n)]


@dataclass(frozen=True)
class Rotation:
    """Axis 1 through the mean networks of two groups.

    Attributes
    ----------
    group_1, group_2 : str
        The groups; ``group_1``'s mean lies at the positive end of axis 1.
    units_1, units_2 : tuple of str
        Their units (units with an empty network are left out, as everywhere in the space).

    Examples
    --------
    >>> import pandas as pd
    >>> import zavorer
    >>> networks = pd.DataFrame([[4, 1, 0], [3, 2, 0], [0, 1, 4], [1, 0, 3]],
    ...                         index=["Ann", "Ben", "Cai", "Dee"],
    ...                         columns=["Data & Design", "Data & Tools", "Design & Tools"])
    >>> rotation = zavorer.Rotation("expert", "novice", ("Ann", "Ben"), ("Cai", "Dee"))
    >>> space = zavorer.fit_space(networks, rotate=rotation)
    >>> space.points["axis_1"].round(3)   # the experts at the positive end of axis 1
    unit
    Ann    0.629
    Ben    0.616
    Cai   -0.698
    Dee   -0.547
    Name: axis_1, dtype: float64
    """

    group_1: str
    group_2: str
    units_1: tuple[str, ...]
    units_2: tuple[str, ...]


@dataclass(frozen=True, repr=False)
class Space:
    """A low-dimensional projection of unit networks.

    Networks are put on the unit sphere (``normalize_networks``), centred (``center_points``)
    and projected onto their leading principal axes (NumPy's SVD). Only units with a non-empty
    network take part; an empty network has no direction.

    Attributes
    ----------
    points : pandas.DataFrame
        Coordinates of the units (index ``unit``, columns ``axis_1`` ...).
    loadings : pandas.DataFrame
        Unit-length axis directions in connection space (index ``connection``, columns
        ``axis_1`` ...). Each axis is oriented so that its largest loading (in absolute value)
        is positive.
    mean : pandas.Series
        Mean of the normalised networks, subtracted before projecting (index ``connection``).
    explained : ndarray, shape (axes,)
        Share of the variance of the centred networks along each axis.
    fit : float
        Pearson correlation of pairwise unit distances in network space and in the projection
        (``dist_dist_correlation``); NaN where undefined (see ``fit_note``).
    fit_note : str
        Why ``fit`` is undefined, or "".
    dimensions : int
        Dimensions the centred networks span (the axes are at most as many).
    rotation : Rotation or None
        The groups axis 1 runs through; ``None`` for principal axes.
    fit_sample : int or None
        Units of the fixed random sample ``fit`` was estimated on (see :func:`fit_estimate`);
        ``None`` when every unit took part and ``fit`` is exact.
    fit_low, fit_high : float
        The estimate's 95 % interval; NaN when ``fit`` is exact (or has no interval).

    Examples
    --------
    >>> import zavorer
    >>> space = zavorer.analyze("data/discourse.csv").space
    >>> space.points.shape, space.loadings.shape   # units × axes, connections × axes
    ((64, 2), (28, 2))
    >>> space.loadings["axis_1"].nlargest(2).round(3)
    connection
    Design & Critique       0.562
    Performance & Design    0.304
    Name: axis_1, dtype: float64
    >>> space.explained.round(3), round(space.fit, 2), space.rotation is None
    (array([0.353, 0.121]), 0.88, True)
    """

    points: pd.DataFrame
    loadings: pd.DataFrame
    mean: pd.Series
    explained: Array
    fit: float
    fit_note: str
    dimensions: int
    rotation: Rotation | None = None
    fit_sample: int | None = None
    fit_low: float = float("nan")
    fit_high: float = float("nan")

    def __repr__(self) -> str:
        shares = ", ".join(f"{x:.1%}" for x in self.explained)
        r = self.rotation
        rotated = f", axis 1 from {r.group_2} to {r.group_1}" if r is not None else ""
        return (
            f"<Space: {len(self.points)} units, {self.n_axes} axes ({shares} of variance), "
            f"fit {self.fit:.3f}{rotated}>"
        )

    @property
    def n_axes(self) -> int:
        """Number of axes."""
        return int(self.loadings.shape[1])

    @functools.cached_property
    def units(self) -> list[str]:
        """The units placed in the space, in the row order of ``points``."""
        return [str(u) for u in self.points.index]

    @functools.cached_property
    def connections(self) -> list[str]:
        """Connection names, in the row order of ``loadings``."""
        return [str(c) for c in self.loadings.index]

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
        projected: Array = (sphere - self.mean.to_numpy()) @ self.loadings.to_numpy()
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
        load = self.loadings.to_numpy()
        column = load[:, axis] * sign
        order = np.argsort(-column, kind="stable")[:count]
        names = self.connections
        return [(names[k], float(load[k, axis])) for k in order if column[k] > 0]

    def axis_label(self, axis: int, count: int = 2) -> str:
        """A two-line axis label: the axis, its variance share, and its strongest loadings."""
        plus = ", ".join(name for name, _ in self.strongest(axis, +1, count))
        minus = ", ".join(name for name, _ in self.strongest(axis, -1, count))
        r = self.rotation
        through = f"{r.group_2} → {r.group_1}, " if r is not None and axis == 0 else ""
        return (
            f"axis {axis + 1} ({through}{self.explained[axis]:.1%} of variance)\n"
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
        change = self.loadings.to_numpy() @ np.asarray(direction, dtype=np.float64)
        order = np.argsort(-change, kind="stable")
        names = self.connections
        up = [names[k] for k in order[:count] if change[k] > 0]
        down = [names[k] for k in order[::-1][:count] if change[k] < 0]
        return up, down


def empty_rows(networks: ArrayLike) -> NDArray[np.bool_]:
    """Which networks are empty (no finite non-zero weight): they have no direction."""
    m = as_matrix(networks)
    finite = np.where(np.isfinite(m), m, 0.0)
    flags: NDArray[np.bool_] = ~np.any(finite != 0.0, axis=1)
    return flags


def group_networks(
    sums: ArrayLike, counts: ArrayLike, names: Sequence[str], connections: Sequence[str]
) -> pd.DataFrame:
    """Every group's mean network: the mean of its placed units' normalised networks.

    Parameters
    ----------
    sums : array_like, shape (groups, connections)
        Sums of the normalised networks of each group's placed units.
    counts : array_like, shape (groups,)
        Those units per group; a group without any has no column.
    names, connections : sequence of str
        The groups and the connections.
    """
    s, n = np.asarray(sums), np.asarray(counts)
    return pd.DataFrame(
        {name: s[g] / n[g] for g, name in enumerate(names) if n[g] > 0},
        index=pd.Index(list(connections), name="connection"),
    )


def space_problem(networks: ArrayLike) -> str | None:
    """Why no space can be fitted to these networks, or ``None``.

    Parameters
    ----------
    networks : array_like, shape (units, connections)

    Returns
    -------
    str or None
    """
    m = as_matrix(networks)
    nonempty = int((~empty_rows(m)).sum())
    if nonempty < 2:
        return too_few_units(nonempty)
    sphere = normalization.normalize_networks(np.ascontiguousarray(m[~empty_rows(m)]))
    centred = modeling.center_points(sphere)
    if not np.any(np.abs(centred) > 1e-12):
        return SAME_WAY
    return None


def too_few_units(nonempty: int) -> str:
    """Why fewer than two non-empty networks make no space."""
    return (
        f"a space needs at least two units with a non-empty network, "
        f"{'found ' + str(nonempty) if nonempty else 'found none'}"
    )


SAME_WAY = (
    "every unit network points the same way (with one connection every network "
    "normalises to the same point): the units have no positions to compare"
)


def fit_space(
    networks: ArrayLike | pd.DataFrame,
    connections: Sequence[str] | None = None,
    n_axes: int = 2,
    units: Sequence[str] | None = None,
    rotate: Rotation | None = None,
) -> Space:
    """Project unit networks onto their leading principal axes, or onto two groups' axis.

    Parameters
    ----------
    networks : pandas.DataFrame or array_like, shape (units, connections)
        Accumulated unit networks; a DataFrame gives the unit (index) and connection (column)
        labels. Empty networks are left out.
    connections : sequence of str, optional
        Connection names, for an array.
    n_axes : int, default 2
        Axes kept; fewer when the networks span fewer dimensions.
    units : sequence of str, optional
        Unit names, for an array.
    rotate : Rotation, optional
        Make axis 1 the unit direction from ``group_2``'s mean centred network to
        ``group_1``'s; the further axes are the leading principal axes of the centred networks
        with their axis-1 component removed (so every axis is orthogonal to axis 1, and the two
        group means differ on axis 1 only). Variance shares are the centred networks' variance
        along each axis.

    Returns
    -------
    Space

    Raises
    ------
    ZavorerInputError
        With fewer than two non-empty networks, when they all point the same way, or when a
        group to rotate onto has no unit in the space or both have the same mean network.

    Examples
    --------
    >>> import pandas as pd
    >>> import zavorer
    >>> networks = pd.DataFrame(
    ...     [[4, 1, 0], [3, 2, 0], [0, 1, 4], [1, 0, 3], [2, 2, 2]],
    ...     index=["Ann", "Ben", "Cai", "Dee", "Eve"],
    ...     columns=["Data & Design", "Data & Tools", "Design & Tools"],
    ... )
    >>> space = zavorer.fit_space(networks, n_axes=2)
    >>> space.points.round(3)
          axis_1  axis_2
    unit
    Ann   -0.627  -0.219
    Ben   -0.609   0.119
    Cai    0.706   0.091
    Dee    0.547  -0.229
    Eve   -0.017   0.237
    >>> space.loadings.round(3)
                    axis_1  axis_2
    connection
    Data & Design   -0.609  -0.272
    Data & Tools    -0.210   0.961
    Design & Tools   0.764   0.048
    >>> space.explained.round(3), round(space.fit, 3)
    (array([0.879, 0.101]), 0.999)
    """
    if isinstance(networks, pd.DataFrame):
        units = [str(u) for u in networks.index]
        connections = [str(c) for c in networks.columns]
        m = as_matrix(networks.to_numpy(dtype=np.float64))
    else:
        m = as_matrix(networks)
        units = list(units) if units is not None else [str(k) for k in range(m.shape[0])]
        connections = (
            list(connections) if connections is not None else [str(k) for k in range(m.shape[1])]
        )
    problem = space_problem(m)
    if problem is not None:
        raise ZavorerInputError(problem)
    keep = ~empty_rows(m)
    sphere = normalization.normalize_networks(np.ascontiguousarray(m[keep]))
    del m  # at 10^5 units each of these arrays is tens of MB: keep only what is still read
    mean = sphere.mean(axis=0)
    centred = modeling.center_points(sphere)
    del sphere
    _, s, vt = np.linalg.svd(centred, full_matrices=False)
    rank = svd_rank(s, centred.shape)
    n_axes = max(1, min(n_axes, rank))
    placed = [u for u, k in zip(units, keep) if k]
    total = float(np.sum(s**2))
    if rotate is None:
        loadings = _signed(np.ascontiguousarray(vt[:n_axes].T))
        explained = s[:n_axes] ** 2 / total
    else:
        loadings, explained = _rotated(centred, placed, rotate, n_axes, total)
    points = np.ascontiguousarray(centred @ loadings)
    est = fit_estimate(centred, points)
    return space_of(points, placed, loadings, connections, mean, explained, est, rank, rotate)


def space_of(
    points: Array,
    placed: Sequence[str],
    loadings: Array,
    connections: Sequence[str],
    mean: Array,
    explained: Array,
    est: FitEstimate,
    dimensions: int,
    rotate: Rotation | None,
) -> Space:
    """A :class:`Space` of its arrays, labelled."""
    axes = axis_names(loadings.shape[1])
    by_connection = pd.Index(list(connections), name="connection")
    return Space(
        points=pd.DataFrame(points, index=pd.Index(list(placed), name="unit"), columns=axes),
        loadings=pd.DataFrame(loadings, index=by_connection, columns=axes),
        mean=pd.Series(mean, index=by_connection, name="mean"),
        explained=explained,
        fit=est.fit,
        fit_note=est.note,
        dimensions=dimensions,
        rotation=rotate,
        fit_sample=None if est.exact else est.sample_size,
        fit_low=est.low,
        fit_high=est.high,
    )


def _signed(loadings: Array) -> Array:
    """SVD signs are arbitrary: make each axis's largest loading positive."""
    n = loadings.shape[1]
    signs = np.sign(loadings[np.abs(loadings).argmax(axis=0), np.arange(n)])
    out: Array = loadings * np.where(signs == 0, 1.0, signs)
    return out


def svd_rank(s: Array, shape: tuple[int, ...]) -> int:
    """Dimensions of a matrix of ``shape`` with singular values ``s`` (descending)."""
    if not s[0] > 0:
        return 0
    return int(np.sum(s > s[0] * max(shape) * np.finfo(np.float64).eps))


def rotation_axis(
    rotate: Rotation, means: tuple[Array | None, Array | None], scale: float
) -> Array:
    """The unit direction from group 2's mean centred network to group 1's.

    ``means``: the two groups' means (``None`` for a group with no unit in the space);
    ``scale``: the largest absolute centred value, against which a difference is rounding.
    """
    one, two = means
    if one is None or two is None:
        name = rotate.group_1 if one is None else rotate.group_2
        raise ZavorerInputError(
            f"rotate: group {name!r} has no unit with a non-empty network in the space"
        )
    diff = one - two
    length = float(np.sqrt(diff @ diff))
    # Differences at rounding level have no direction to rotate onto.
    if not length > 1e-12 * max(1.0, scale):
        raise ZavorerInputError(
            f"rotate: {rotate.group_1} and {rotate.group_2} have the same mean network; "
            "no axis runs between them"
        )
    out: Array = diff / length
    return out


def rotated_axes(
    x: Array, first: Array, n_axes: int, total: float, shape: tuple[int, ...]
) -> tuple[Array, Array]:
    """Loadings and variance shares of axis ``first`` and the principal axes of what remains.

    ``x``: the centred networks, or any matrix with their cross-product (the R of their QR
    factorisation); ``shape``: the centred networks' shape, for the rank.
    """
    rest = x - np.outer(x @ first, first)
    _, s, vt = np.linalg.svd(rest, full_matrices=False)
    others = min(n_axes - 1, svd_rank(s, shape))
    loadings = np.column_stack([first, _signed(np.ascontiguousarray(vt[:others].T))])
    along = x @ first
    explained = np.concatenate([[float(along @ along) / total], s[:others] ** 2 / total])
    return np.ascontiguousarray(loadings), explained


def _rotated(
    centred: Array, placed: list[str], rotate: Rotation, n_axes: int, total: float
) -> tuple[Array, Array]:
    """Loadings and variance shares of the axes through two groups' means."""
    rows = {u: k for k, u in enumerate(placed)}
    means = []
    for members in (rotate.units_1, rotate.units_2):
        idx = [rows[u] for u in members if u in rows]
        means.append(centred[idx].mean(axis=0) if idx else None)
    first = rotation_axis(rotate, (means[0], means[1]), float(np.abs(centred).max()))
    return rotated_axes(centred, first, n_axes, total, centred.shape)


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

    Examples
    --------
    >>> import numpy as np
    >>> import zavorer
    >>> loadings = np.array([[0.8, 0.0],    # A & B
    ...                      [0.6, 0.6],    # A & C
    ...                      [0.0, 0.8]])   # B & C
    >>> zavorer.code_positions(["A", "B", "C"], loadings)   # each code: mean of its connections
    array([[0.7, 0.3],
           [0.4, 0.4],
           [0.3, 0.7]])
    """
    load = as_matrix(loadings)
    n = len(codes)
    pairs = adjacency.connection_indices(n)
    pos = np.zeros((n, load.shape[1]))
    for c in range(n):
        pos[c] = load[(pairs[0] == c) | (pairs[1] == c)].mean(axis=0)
    return pos


def contributions(points: ArrayLike) -> Array:
    """Every unit's share of every axis's variance: its squared coordinate over the axis's sum.

    Parameters
    ----------
    points : array_like, shape (units, axes)
        Centred coordinates.

    Returns
    -------
    ndarray, shape (units, axes)
        Shares (columns sum to 1); NaN on an axis without variance.
    """
    p = as_matrix(points)
    square = p * p
    total = square.sum(axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        out: Array = np.where(total > 0, square / np.where(total > 0, total, 1.0), np.nan)
    return out


def dominant_units(space: Space) -> list[tuple[str, int, float]]:
    """Units whose share of an axis's variance exceeds ``max(DOMINANT, 2/n)``.

    Returns
    -------
    list of (unit, axis, share)
        Axis 1-based, by axis then share (largest first).
    """
    shares = contributions(space.points.to_numpy())
    n = shares.shape[0]
    limit = max(DOMINANT, 2.0 / n) if n else DOMINANT
    out = []
    for axis in range(shares.shape[1]):
        column = shares[:, axis]
        for k in np.argsort(-np.nan_to_num(column, nan=-1.0), kind="stable"):
            if not column[k] > limit:
                break
            out.append((space.units[int(k)], axis + 1, float(column[k])))
    return out
