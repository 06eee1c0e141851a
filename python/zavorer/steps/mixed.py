"""Linear models with a random intercept per cluster, fitted by REML from per-cluster sums.

The model is ``y_ij = x_ijᵀβ + u_i + e_ij`` with ``u_i ~ N(0, τ²)`` and ``e_ij ~ N(0, σ²)``.
With ``λ = τ²/σ²`` the inverse covariance of a cluster of ``n_i`` units is
``(I − λ/(1 + n_i·λ)·11ᵀ)/σ²``, so every quadratic form the REML criterion needs splits into a
within-cluster part, which does not depend on λ, and a between-cluster part, a sum over clusters
of the cluster means weighted by ``w_i = n_i/(1 + n_i·λ)``:

    M(λ) = Wxx + Σ_i w_i·x̄_i·x̄_iᵀ                 (= XᵀH⁻¹X with H = V/σ²)
    r(λ) = min_β  ‖within residual‖² + Σ_i w_i·(ȳ_i − x̄_iᵀβ)²

and the REML deviance on lme4's scale, with σ² profiled out, is

    d(λ) = Σ_i log(1 + n_i·λ) + log det M(λ) + (N − p)·(1 + log(2π·r(λ)/(N − p))).

The profile is one-dimensional. Clusters of equal size share their weight, so after one pass
over the clusters an evaluation of ``d`` and of its derivatives costs a sum over the distinct
cluster sizes. Degrees of freedom follow Satterthwaite as lmerTest computes them, on the
variance parameters (θ, σ) with θ = τ/σ.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd
from numpy.typing import ArrayLike, NDArray

from ..errors import ZavorerInputError
from ._deferred import quiet_import

__all__ = [
    "ClusterSums",
    "RandomInterceptFit",
    "ContrastTest",
    "cluster_sums",
    "fit_random_intercept",
]

Array = NDArray[np.float64]
EPS = float(np.finfo(np.float64).eps)
# lmerTest's cut for the eigenvalues of the variance parameters' Hessian (smaller ones are left
# out of its inverse), applied here with σ in units of σ̂ and θ in units of max(θ̂, 1).
HESSIAN_TOL = 1e-8
# A residual sum of squares below this share of Σy² is rounding: the fixed effects fit exactly.
EXACT_FIT = 1e-24
# The coarse search for λ = τ²/σ²: 0 and half decades from 1e-8 to 1e8 (extended upwards while
# the criterion still falls at its top end).
GRID = np.concatenate([[0.0], 10.0 ** np.arange(-8.0, 8.25, 0.5)])
LAMBDA_MAX = 1e30


# --- per-cluster sums -------------------------------------------------------------------------


@dataclass(frozen=True)
class ClusterSums:
    """What the REML fit of a random-intercept model needs of the data, one pass over the units.

    Clusters are ordered by size (ascending; equal sizes in order of first appearance), so that
    clusters sharing a weight lie together. The means and extremes are in the data's units;
    every sum of squares or cross-products (and ``within_beta``, ``x_scale``) is of the columns
    divided by ``x_unit`` and ``y_unit``, their largest absolute values, so that none overflows
    or underflows whatever the data's scale.

    Attributes
    ----------
    n_obs : int
        Units (rows).
    labels : ndarray, shape (clusters,)
        The cluster labels, in the order of the per-cluster arrays.
    sizes : ndarray of int64, shape (clusters,)
        Units in each cluster.
    x_mean : ndarray, shape (clusters, p)
        Cluster means of the design's columns.
    y_mean : ndarray, shape (clusters, responses)
        Cluster means of the responses.
    within_root : ndarray, shape (p, p)
        A square root of the pooled within-cluster cross-product of the design:
        ``within_rootᵀ·within_root = Σ_i Σ_j (x_ij − x̄_i)(x_ij − x̄_i)ᵀ``, with directions
        the design does not vary in within clusters (to rounding) set to exactly 0.
    within_beta : ndarray, shape (p, responses)
        Least-squares coefficients of the within-cluster regression of the centred responses
        on the centred design (minimum norm where it is not unique).
    within_rss : ndarray, shape (responses,)
        Its residual sum of squares, summed from the residuals themselves.
    within_yy : ndarray, shape (responses,)
        ``Σ (y_ij − ȳ_i)²``.
    x_scale : ndarray, shape (p,)
        Euclidean norm of each design column; the fit works on columns scaled by it.
    x_rank : int
        Numerical rank of the design (columns scaled to unit norm, singular values above
        ``max(N, p)·ε``).
    within_rank : int
        Numerical rank of the centred design, on the same scale.
    y_min, y_max : ndarray, shape (responses,)
        Smallest and largest response.
    y_ss : ndarray, shape (responses,)
        ``Σ y_ij²``, the scale against which a residual counts as rounding.
    size_values, size_counts : ndarray of int64, shape (sizes,)
        The distinct cluster sizes, ascending, and how many clusters have each.
    size_x_cross : ndarray, shape (sizes, p, p)
        ``Σ x̄_i·x̄_iᵀ`` over the clusters of each size: clusters of one size share their
        weight in the fit, so the fit's sums over clusters are sums over sizes.
    x_unit, y_unit : ndarray, shape (p,) and (responses,)
        Largest absolute value of each column of X and y (1 for a column of zeros).

    Notes
    -----
    The within-cluster cross-products enter the REML criterion only as sums over clusters, so
    they are kept pooled; the within residual is summed as squares of residuals rather than as
    ``Wyy − Wxyᵀ·Wxx⁻¹·Wxy``, which cancels when the design explains most of the variation.
    """

    n_obs: int
    labels: NDArray[Any]
    sizes: NDArray[np.int64]
    x_mean: Array
    y_mean: Array
    within_root: Array
    within_beta: Array
    within_rss: Array
    within_yy: Array
    x_scale: Array
    x_rank: int
    within_rank: int
    y_min: Array
    y_max: Array
    y_ss: Array
    size_values: NDArray[np.int64]
    size_counts: NDArray[np.int64]
    size_x_cross: Array
    x_unit: Array
    y_unit: Array

    @property
    def n_clusters(self) -> int:
        """Clusters."""
        return int(self.sizes.size)

    @property
    def n_params(self) -> int:
        """Columns of the design."""
        return int(self.x_mean.shape[1])

    @property
    def n_responses(self) -> int:
        """Responses (columns of ``y``)."""
        return int(self.y_mean.shape[1])


def _finite(name: str, a: Array) -> None:
    """Refuse NaN and ±inf, naming the first row (1-based) that holds one."""
    if np.isfinite(a).all():
        return
    row = int(np.flatnonzero(~np.isfinite(a).reshape(a.shape[0], -1).all(axis=1))[0]) + 1
    raise ZavorerInputError(f"cluster_sums: {name} must be finite, row {row} is not")


def _cluster_codes(clusters: ArrayLike, n: int) -> tuple[NDArray[np.intp], NDArray[Any]]:
    """Integer codes 0…k−1 of the clusters, numbered by size then first appearance; the labels."""
    values: Any = clusters
    if not isinstance(values, pd.Series | pd.Index | pd.Categorical):
        values = np.asarray(values)
        if values.ndim != 1:
            raise ZavorerInputError(
                f"cluster_sums: clusters must be 1-D, got {values.ndim} dimension(s)"
            )
    if len(values) != n:
        raise ZavorerInputError(f"cluster_sums: clusters has {len(values)} rows but y has {n}")
    codes, uniques = pd.factorize(values, sort=False)
    if n and codes.min() < 0:
        row = int(np.flatnonzero(codes < 0)[0]) + 1
        raise ZavorerInputError(f"cluster_sums: clusters must not be missing, row {row} is")
    sizes = np.bincount(codes, minlength=len(uniques))
    order = np.argsort(sizes, kind="stable")
    rank = np.empty_like(order)
    rank[order] = np.arange(order.size)
    return rank[codes], np.asarray(uniques)[order]


def _cluster_means(values: Array, codes: NDArray[np.intp], sizes: Array) -> tuple[Array, Array]:
    """Cluster means of each column and the values centred on them (with a correcting pass)."""
    k = sizes.size
    means = np.empty((k, values.shape[1]))
    centred = np.empty_like(values)
    for j in range(values.shape[1]):
        m = np.bincount(codes, weights=values[:, j], minlength=k) / sizes
        d = values[:, j] - m[codes]
        fix = np.bincount(codes, weights=d, minlength=k) / sizes  # the rounding of the first pass
        means[:, j] = m + fix
        centred[:, j] = d - fix[codes]
    return means, centred


def _unit(a: Array) -> Array:
    """Largest |value| of each column (1 for a column of zeros): the unit the sums are kept in."""
    unit: Array = np.abs(a).max(axis=0) if a.shape[0] else np.ones(a.shape[1])
    unit[unit == 0.0] = 1.0
    return unit


def _rank_tol(n: int, p: int) -> float:
    """Singular values of unit-norm columns at or below this are rounding."""
    return max(n, p, 1) * EPS


def cluster_sums(y: ArrayLike, X: ArrayLike, clusters: ArrayLike) -> ClusterSums:
    """Reduce units to what a random-intercept REML fit needs: per-cluster means and pooled sums.

    Parameters
    ----------
    y : array_like, shape (n,) or (n, responses)
        The response, or several responses (axes) at once.
    X : array_like, shape (n, p)
        The fixed-effects design (include a column of ones for an intercept).
    clusters : array_like, shape (n,)
        The cluster of every unit: labels of any hashable kind, or integers.

    Returns
    -------
    ClusterSums

    Raises
    ------
    ZavorerInputError
        ``y`` or ``X`` is not numeric, ``X`` is not 2-D or has no column, ``y`` is not 1-D or
        2-D, the lengths differ, a value of ``y`` or ``X`` is NaN or infinite, or a cluster
        label is missing.

    Examples
    --------
    >>> import numpy as np
    >>> import zavorer
    >>> y = np.array([1.0, 1.2, 2.0, 2.3, 0.9, 1.1])
    >>> X = np.column_stack([np.ones(6), [0, 0, 1, 1, 0, 1]])   # intercept and a group indicator
    >>> sums = zavorer.cluster_sums(y, X, ["c1", "c1", "c2", "c2", "c3", "c3"])
    >>> sums.n_obs, sums.n_clusters, sums.labels, sums.sizes
    (6, 3, array(['c1', 'c2', 'c3'], dtype='<U2'), array([2, 2, 2]))
    >>> sums.y_mean.ravel()
    array([1.1 , 2.15, 1.  ])
    """
    try:
        yy = np.array(y, dtype=np.float64, copy=None)
        xx = np.array(X, dtype=np.float64, copy=None)
    except (TypeError, ValueError):
        raise ZavorerInputError("cluster_sums: y and X must be numeric arrays") from None
    if yy.ndim == 1:
        yy = yy[:, None]
    if yy.ndim != 2:
        raise ZavorerInputError(f"cluster_sums: y must be 1-D or 2-D, got {yy.ndim} dimension(s)")
    if xx.ndim != 2:
        raise ZavorerInputError(f"cluster_sums: X must be 2-D, got {xx.ndim} dimension(s)")
    if xx.shape[1] == 0:
        raise ZavorerInputError("cluster_sums: X must have at least one column")
    if xx.shape[0] != yy.shape[0]:
        raise ZavorerInputError(f"cluster_sums: y has {yy.shape[0]} rows but X has {xx.shape[0]}")
    _finite("y", yy)
    _finite("X", xx)
    n, p = xx.shape
    codes, labels = _cluster_codes(clusters, n)
    counts = np.bincount(codes, minlength=labels.size)
    sizes = counts.astype(np.float64)
    x_unit, y_unit = _unit(xx), _unit(yy)
    xx, yy = xx / x_unit, yy / y_unit  # |values| ≤ 1: no square overflows or underflows
    x_mean, xc = _cluster_means(xx, codes, sizes)
    y_mean, yc = _cluster_means(yy, codes, sizes)
    scale = np.sqrt(np.einsum("ij,ij->j", xx, xx))
    scale[scale == 0.0] = 1.0  # a zero column: the rank below says so
    tol = _rank_tol(n, p)
    # Within: the centred design on unit-norm columns, its singular directions above the cut.
    xs = xc / scale
    q, r_within = np.linalg.qr(xs)
    u, s, vt = np.linalg.svd(r_within, full_matrices=False)
    keep = s > tol
    root = (s[keep, None] * vt[keep]) * scale  # rows of S·Vᵀ, back on the columns' scale
    within_root = np.zeros((p, p))
    within_root[: int(keep.sum())] = root
    beta_scaled = vt[keep].T @ ((u[:, keep].T @ (q.T @ yc)) / s[keep, None])
    within_beta = beta_scaled / scale[:, None]
    residual = yc - xs @ beta_scaled
    # Rank of the whole design from its within part and the scaled cluster means.
    stacked = np.vstack([within_root / scale, np.sqrt(sizes)[:, None] * (x_mean / scale)])
    x_sv = np.linalg.svd(stacked, compute_uv=False) if stacked.size else np.zeros(0)
    # Clusters are numbered by size, so each size is a run of them.
    size_values, size_counts = np.unique(counts, return_counts=True)
    starts = (np.cumsum(size_counts) - size_counts).astype(np.intp)
    size_x_cross = (
        np.add.reduceat(x_mean[:, :, None] * x_mean[:, None, :], starts, axis=0)
        if starts.size
        else np.zeros((0, p, p))
    )
    return ClusterSums(
        n_obs=int(n),
        labels=labels,
        sizes=counts.astype(np.int64),
        x_mean=x_mean * x_unit,
        y_mean=y_mean * y_unit,
        within_root=within_root,
        within_beta=within_beta,
        within_rss=np.einsum("ij,ij->j", residual, residual),
        within_yy=np.einsum("ij,ij->j", yc, yc),
        x_scale=scale,
        x_rank=int(np.count_nonzero(x_sv > tol)),
        within_rank=int(keep.sum()),
        y_min=yy.min(axis=0) * y_unit if n else np.full(yy.shape[1], np.nan),
        y_max=yy.max(axis=0) * y_unit if n else np.full(yy.shape[1], np.nan),
        y_ss=np.einsum("ij,ij->j", yy, yy),
        size_values=size_values,
        size_counts=size_counts,
        size_x_cross=size_x_cross,
        x_unit=x_unit,
        y_unit=y_unit,
    )


# --- the REML profile ---------------------------------------------------------------------------


@dataclass(frozen=True)
class _Point:
    """The profile at one λ, on the scaled columns."""

    lam: float
    value: float  # the REML deviance d(λ), with log det of the scaled M
    r: float  # penalised residual sum of squares r(λ)
    delta: Array  # β(λ) − the centre of the sums
    m_inv: Array  # M(λ)⁻¹
    slope: float  # d′(λ)
    curvature: float  # d″(λ)
    r_slope: float  # r′(λ)
    b2: Array  # Σ w_i²·x̄_i·x̄_iᵀ = −M′(λ)


class _Profile:
    """The REML criterion of one response as a function of λ = τ²/σ², with two derivatives.

    Columns are scaled to unit norm. The cluster means enter through their residuals from a
    centre β₀ (``centre``): near the optimum these residuals are small, so ``r(λ)`` is a small
    correction to a sum of squares, never a difference of large raw moments. Clusters of one
    size share their weight, so each evaluation is a sum over the distinct sizes.
    """

    def __init__(self, sums: ClusterSums, column: int) -> None:
        scale = sums.x_scale
        self.p = sums.n_params
        self.residual_df = sums.n_obs - self.p
        self.scale = scale
        self.x_mean = sums.x_mean / sums.x_unit
        self.y_mean = sums.y_mean[:, column] / sums.y_unit[column]
        self.root = sums.within_root / scale
        self.wxx = self.root.T @ self.root
        self.beta_w = sums.within_beta[:, column] * scale
        self.ssw = float(sums.within_rss[column])
        self.size = sums.size_values.astype(np.float64)
        self.count = sums.size_counts.astype(np.float64)
        self.starts = np.cumsum(sums.size_counts) - sums.size_counts
        # Flattened, so that a weighted sum over sizes is one matrix-vector product.
        self.xx = (sums.size_x_cross / np.outer(scale, scale)).reshape(-1, self.p * self.p)
        self.centre(np.zeros(self.p))

    def centre(self, beta0: Array) -> None:
        """Re-express the sums around ``beta0``: per size, Σ x̄·e and Σ e² of e = ȳ − x̄ᵀβ₀."""
        self.beta0 = beta0
        e = self.y_mean - self.x_mean @ (beta0 / self.scale)
        self.xe = np.add.reduceat(self.x_mean * e[:, None], self.starts) / self.scale
        self.ee = np.add.reduceat(e * e, self.starts)
        self.c0 = self.root @ (beta0 - self.beta_w)

    def at(self, lam: float, derivatives: bool = True) -> _Point:
        """The criterion at ``lam`` (and its first two derivatives in λ)."""
        p, nres = self.p, self.residual_df
        w = self.size / (1.0 + self.size * lam)
        b = (w @ self.xx).reshape(p, p)
        m = self.wxx + b
        g = w @ self.xe - self.root.T @ self.c0
        m_inv = np.linalg.inv(m)  # M is positive definite: X has full rank
        delta = m_inv @ g
        r = self.ssw + float(self.c0 @ self.c0) + float(w @ self.ee) - float(g @ delta)
        logdet = float(np.linalg.slogdet(m)[1])
        value = (
            float(self.count @ np.log1p(self.size * lam))
            + logdet
            + nres * (1.0 + math.log(2.0 * math.pi * r / nres))
            if r > 0.0
            else -math.inf  # X fits y exactly (to rounding): the caller says so
        )
        if not derivatives:
            return _Point(lam, value, r, delta, m_inv, math.nan, math.nan, math.nan, b)
        # With e = ȳ − x̄ᵀβ(λ) = e₀ − x̄ᵀδ: Σ wᵏ·x̄·e and Σ wᵏ·e² from the centred sums.
        w2, w3 = w * w, w * w * w
        b2, b3 = (w2 @ self.xx).reshape(p, p), (w3 @ self.xx).reshape(p, p)
        u2 = w2 @ self.xe - b2 @ delta
        e2w2 = float(w2 @ self.ee) - 2.0 * float(delta @ (w2 @ self.xe)) + float(delta @ b2 @ delta)
        e2w3 = float(w3 @ self.ee) - 2.0 * float(delta @ (w3 @ self.xe)) + float(delta @ b3 @ delta)
        r1 = -e2w2
        r2 = 2.0 * e2w3 - 2.0 * float(u2 @ m_inv @ u2)
        mb2 = m_inv @ b2
        # tr(AB) of symmetric A, B as Σ A∘B.
        slope = float(self.count @ w) - float((m_inv * b2).sum()) + nres * r1 / r
        curvature = (
            -float(self.count @ w2)
            + 2.0 * float((m_inv * b3).sum())
            - float((mb2 * mb2.T).sum())
            + nres * (r2 / r - (r1 / r) ** 2)
        )
        return _Point(lam, value, r, delta, m_inv, slope, curvature, r1, b2)

    def values(self, lams: Array) -> Array:
        """The criterion at many λ at once (the coarse search)."""
        nres = self.residual_df
        w = self.size / (1.0 + np.outer(lams, self.size))
        m = self.wxx + (w @ self.xx).reshape(-1, self.p, self.p)
        g = w @ self.xe - self.root.T @ self.c0
        delta = np.linalg.solve(m, g[:, :, None])[:, :, 0]
        r = self.ssw + float(self.c0 @ self.c0) + w @ self.ee - np.einsum("gi,gi->g", g, delta)
        logdet = np.linalg.slogdet(m)[1]
        out: Array = (
            np.log1p(np.outer(lams, self.size)) @ self.count
            + logdet
            + nres * (1.0 + np.log(2.0 * math.pi * r / nres))
        )
        return out

    def recentre(self, lam: float) -> None:
        """Centre the sums on β(λ), so that the residuals at λ are as small as they get."""
        self.centre(self.beta0 + self.at(lam, derivatives=False).delta)


def _polish(profile: _Profile, lam: float, lo: float, hi: float) -> float:
    """Newton's method on d′(λ) = 0 inside [lo, hi], falling back to bisection when it strays."""
    for _ in range(100):
        pt = profile.at(lam)
        if pt.slope == 0.0:
            return lam
        if pt.slope < 0.0:
            lo = max(lo, lam)
        else:
            hi = min(hi, lam)
        new = lam - pt.slope / pt.curvature if pt.curvature > 0.0 else math.nan
        if not lo < new < hi:
            new = math.sqrt(lo * hi) if lo > 0.0 else 0.5 * hi
        if abs(new - lam) <= 4.0 * EPS * lam or hi - lo <= 4.0 * EPS * hi:
            return new
        lam = new
    return lam


def _optimum(profile: _Profile) -> tuple[float, str]:
    """λ̂ of the REML profile, with the profile centred there; or NaN and the reason.

    A grid with 0, SciPy's bounded search between the grid's neighbours of the smallest value,
    then Newton's method on the analytic derivative, before and after centring on β(λ).
    """
    lams = GRID
    values = profile.values(lams)
    while int(np.argmin(values)) == lams.size - 1 and lams[-1] < LAMBDA_MAX:
        more = lams[-1] * 10.0 ** np.arange(1.0, 9.0)
        lams, values = np.r_[lams, more], np.r_[values, profile.values(more)]
    j = int(np.argmin(values))
    if j == lams.size - 1:
        return math.nan, (
            f"the REML criterion still falls at τ²/σ² = {lams[-1]:.0e}: σ² is estimated at 0"
        )
    if j == 0 and profile.at(0.0).slope >= 0.0:
        profile.recentre(0.0)
        return 0.0, ""
    lo, hi = float(lams[max(j - 1, 0)]), float(lams[j + 1])
    optimize = quiet_import("scipy.optimize")
    found = optimize.minimize_scalar(
        lambda t: profile.at(t * t, derivatives=False).value,
        bounds=(math.sqrt(lo), math.sqrt(hi)),
        method="bounded",
        options={"xatol": 1e-4 * math.sqrt(hi)},  # the basin; Newton's method gives the digits
    )
    lam = _polish(profile, float(found.x) ** 2, lo, hi)
    profile.recentre(lam)
    lam = _polish(profile, lam, lo, hi)
    pt = profile.at(lam)
    if lam > 0.0 and abs(pt.slope) * lam > 1e-6 * profile.residual_df:
        return math.nan, f"the REML optimum was not found (slope {pt.slope:.3g} at λ = {lam:.6g})"
    return lam, ""


# --- the fit and its contrasts ------------------------------------------------------------------


@dataclass(frozen=True)
class ContrastTest:
    """A test of ``L·β = 0`` with Satterthwaite's denominator degrees of freedom (lmerTest's).

    Attributes
    ----------
    estimate : ndarray, shape (q,)
        ``L·β``.
    se : float
        Standard error of the estimate when ``L`` has one row; NaN otherwise.
    numerator_df : int
        The rank of ``L·cov_beta·Lᵀ``: the number of rows of ``L`` when they are independent.
    df : float
        Satterthwaite's denominator degrees of freedom (of t for one row, of F otherwise).
    statistic : float
        t for one row, F for several.
    p : float
        Two-sided p-value of t, or the upper tail of F.
    ci_low, ci_high : float
        Confidence interval of the estimate at ``conf_level`` (one row only; NaN otherwise).
    conf_level : float
        The confidence level used.
    note : str
        Why values are NaN, or what was changed (rows of ``L`` that depend on others); "".

    Examples
    --------
    >>> import numpy as np
    >>> import zavorer
    >>> y = np.array([1.0, 1.2, 1.1, 2.0, 2.3, 2.1, 0.9, 1.1, 1.4, 2.2, 2.6, 2.4])
    >>> X = np.column_stack([np.ones(12), np.repeat([0, 1, 0, 1], 3)])
    >>> fit = zavorer.fit_random_intercept(zavorer.cluster_sums(y, X, np.repeat([1, 2, 3, 4], 3)))
    >>> test = fit.contrast([[0, 1]])   # the group effect, tested over 4 clusters
    >>> test.estimate.round(3), round(test.statistic, 2), round(test.df, 2), round(test.p, 4)
    (array([1.15]), 8.56, 2.0, 0.0134)
    >>> round(test.ci_low, 3), round(test.ci_high, 3)
    (0.572, 1.728)
    """

    estimate: Array
    se: float
    numerator_df: int
    df: float
    statistic: float
    p: float
    ci_low: float
    ci_high: float
    conf_level: float
    note: str


@dataclass(frozen=True)
class RandomInterceptFit:
    """REML fit of ``y_ij = x_ijᵀβ + u_i + e_ij``, ``u_i ~ N(0, τ²)``, ``e_ij ~ N(0, σ²)``.

    Attributes
    ----------
    n_obs, n_clusters, n_params : int
        Units, clusters and columns of the design (p).
    beta : ndarray, shape (p,)
        Fixed effects (generalised least squares at the REML estimate of τ²/σ²).
    cov_beta : ndarray, shape (p, p)
        Their covariance ``σ²·M(λ)⁻¹`` with ``M = XᵀH⁻¹X`` and ``H = V/σ²``.
    residual_variance, cluster_variance : float
        σ² and τ².
    deviance : float
        The REML criterion at the optimum, on lme4's scale (its ``REMLcrit``).
    boundary : bool
        τ² is estimated at 0; the fit is then the fixed-effects model's.
    note : str
        Why the fields are NaN, or that τ² lies on the boundary; "" otherwise.
    variance_parameter_cov : ndarray, shape (2, 2)
        Asymptotic covariance of the variance parameters (θ, σ), θ = τ/σ: twice the inverse of
        the Hessian of the REML deviance in (θ, σ). As lmerTest, a pseudo-inverse without the
        eigenvalues at or below 1e-8, which are taken with σ in units of σ̂ and θ in units of
        max(θ̂, 1) (lmerTest takes them in θ's and σ's own units, so that its cut depends on the
        unit of y and drops θ's direction when σ is small beside τ).
    cov_beta_jacobian : ndarray, shape (2, p, p)
        Derivatives of ``cov_beta`` in θ and in σ.

    Notes
    -----
    The Hessian and the Jacobian are analytic: every derivative of the criterion in λ is a sum
    over clusters (of the weights' powers ``w_i², w_i³``), so they are exact and cost no more
    than the criterion itself, where finite differences would need a step that suits both a
    flat and a steep profile.

    Examples
    --------
    >>> import numpy as np
    >>> import zavorer
    >>> y = np.array([1.0, 1.2, 1.1, 2.0, 2.3, 2.1, 0.9, 1.1, 1.4, 2.2, 2.6, 2.4])
    >>> X = np.column_stack([np.ones(12), np.repeat([0, 1, 0, 1], 3)])
    >>> fit = zavorer.fit_random_intercept(zavorer.cluster_sums(y, X, np.repeat([1, 2, 3, 4], 3)))
    >>> fit.n_obs, fit.n_clusters, fit.n_params, fit.boundary
    (12, 4, 2, False)
    >>> fit.beta.round(3), np.sqrt(np.diag(fit.cov_beta)).round(3)   # estimates and their SEs
    (array([1.117, 1.15 ]), array([0.095, 0.134]))
    """

    n_obs: int
    n_clusters: int
    n_params: int
    beta: Array
    cov_beta: Array
    residual_variance: float
    cluster_variance: float
    deviance: float
    boundary: bool
    note: str
    variance_parameter_cov: Array
    cov_beta_jacobian: Array

    def contrast(self, L: ArrayLike, conf_level: float = 0.95) -> ContrastTest:
        """Test ``L·β = 0``: t with Satterthwaite's df for one row, lmerTest's F for several.

        Parameters
        ----------
        L : array_like, shape (p,) or (q, p)
            One contrast, or q of them tested together.
        conf_level : float, default 0.95
            Confidence level of the interval (one row only).

        Returns
        -------
        ContrastTest
            For one row, ``df = 2·(l·C·lᵀ)² / (gᵀ·A·g)`` with ``C = cov_beta``, ``g`` its
            gradient in (θ, σ) and ``A = variance_parameter_cov``. For several rows, as
            lmerTest's ``contestMD``: ``L·C·Lᵀ = P·D·Pᵀ`` (eigenvalues below √ε of the largest
            dropped), ``F = Σ_m (P_mᵀ·L·β)²/d_m / q``, one Satterthwaite ν_m per direction,
            and denominator df ``2E/(E − q)`` with ``E = Σ ν_m/(ν_m − 2)`` — 2 if any ν_m ≤ 2,
            their mean if they all agree to 1e-8. NaN, with a note, where the fit is NaN or
            ``L·C·Lᵀ`` is 0.

        Raises
        ------
        ZavorerInputError
            ``L`` is not of p columns or holds a value that is not finite, or ``conf_level``
            is not between 0 and 1.
        """
        p = self.n_params
        try:
            rows = np.array(L, dtype=np.float64, copy=None)
        except (TypeError, ValueError):
            raise ZavorerInputError("contrast: L must be a numeric array") from None
        if rows.ndim == 1:
            rows = rows[None, :]
        if rows.ndim != 2 or rows.shape[1] != p or rows.shape[0] == 0:
            raise ZavorerInputError(
                f"contrast: L must have shape ({p},) or (q, {p}), got {np.shape(L)}"
            )
        if not np.all(np.isfinite(rows)):
            raise ZavorerInputError("contrast: L must be finite")
        if not 0.0 < conf_level < 1.0:
            raise ZavorerInputError(
                f"contrast: conf_level must lie between 0 and 1, got {conf_level}"
            )
        estimate = rows @ self.beta
        if not np.all(np.isfinite(self.cov_beta)):
            return _empty_test(estimate, rows.shape[0], conf_level, self.note or "no fit")
        stats = quiet_import("scipy.stats")
        cov = rows @ self.cov_beta @ rows.T
        if rows.shape[0] == 1:
            var = float(cov[0, 0])
            if not var > 0.0:
                return _empty_test(estimate, 1, conf_level, "the contrast has no variance")
            df = self._satterthwaite(rows[0], var)
            se = math.sqrt(var)
            t = float(estimate[0]) / se
            half = float(stats.t.ppf(0.5 + 0.5 * conf_level, df)) * se
            return ContrastTest(
                estimate=estimate,
                se=se,
                numerator_df=1,
                df=df,
                statistic=t,
                p=float(2.0 * stats.t.sf(abs(t), df)),
                ci_low=float(estimate[0]) - half,
                ci_high=float(estimate[0]) + half,
                conf_level=conf_level,
                note="",
            )
        d, vectors = np.linalg.eigh(cov)
        d, vectors = d[::-1], vectors[:, ::-1]  # decreasing, as lmerTest takes them
        keep = d > max(math.sqrt(EPS) * d[0], 0.0)
        q = int(keep.sum())
        if q == 0:
            return _empty_test(estimate, 0, conf_level, "the contrasts have no variance")
        note = (
            f"the {rows.shape[0]} rows of L span {q} independent contrasts; F is on {q}"
            if q < rows.shape[0]
            else ""
        )
        directions = vectors[:, :q].T @ rows
        nu = np.array([self._satterthwaite(directions[m], float(d[m])) for m in range(q)])
        f = float(np.sum((directions @ self.beta) ** 2 / d[:q]) / q)
        ddf = _f_denominator_df(nu)
        return ContrastTest(
            estimate=estimate,
            se=math.nan,
            numerator_df=q,
            df=ddf,
            statistic=f,
            p=float(stats.f.sf(f, q, ddf)),
            ci_low=math.nan,
            ci_high=math.nan,
            conf_level=conf_level,
            note=note,
        )

    def _satterthwaite(self, row: Array, var: float) -> float:
        """Satterthwaite's df of ``row·β``, whose variance is ``var``."""
        # 2·var²/(gᵀAg) as 2/(ĝᵀAĝ) with ĝ = g/var: no square of the data's scale is formed.
        grad = np.array([row @ j @ row for j in self.cov_beta_jacobian]) / var
        spread = float(grad @ self.variance_parameter_cov @ grad)
        return 2.0 / spread if spread > 0.0 else math.inf


def _empty_test(estimate: Array, q: int, conf_level: float, note: str) -> ContrastTest:
    """A contrast that cannot be tested: NaN, with the reason."""
    return ContrastTest(
        estimate=estimate,
        se=math.nan,
        numerator_df=q,
        df=math.nan,
        statistic=math.nan,
        p=math.nan,
        ci_low=math.nan,
        ci_high=math.nan,
        conf_level=conf_level,
        note=note,
    )


def _f_denominator_df(nu: Array) -> float:
    """lmerTest's denominator df of F from the per-direction Satterthwaite df ν_m."""
    if nu.size == 1:
        return float(nu[0])
    if np.all(np.abs(np.diff(nu)) < 1e-8):
        return float(nu.mean())
    if np.any(nu <= 2.0):
        return 2.0
    e = float(np.sum(nu / (nu - 2.0)))
    return 2.0 * e / (e - nu.size)


def _nan_fit(sums: ClusterSums, note: str) -> RandomInterceptFit:
    """A fit that cannot be made: every estimate NaN, and why."""
    p = sums.n_params
    return RandomInterceptFit(
        n_obs=sums.n_obs,
        n_clusters=sums.n_clusters,
        n_params=p,
        beta=np.full(p, np.nan),
        cov_beta=np.full((p, p), np.nan),
        residual_variance=math.nan,
        cluster_variance=math.nan,
        deviance=math.nan,
        boundary=False,
        note=note,
        variance_parameter_cov=np.full((2, 2), np.nan),
        cov_beta_jacobian=np.full((2, p, p), np.nan),
    )


def _unfit_reason(sums: ClusterSums, column: int) -> str:
    """Why the model cannot be fitted to this response, or ""."""
    n, k, p = sums.n_obs, sums.n_clusters, sums.n_params
    if k < 2:
        return f"{k} cluster(s): telling clusters apart from units needs at least two"
    if p >= n:
        return f"X has {p} columns for {n} units: REML needs more units than columns"
    if sums.x_rank < p:
        return f"X is rank-deficient (rank {sums.x_rank} for {p} columns)"
    if sums.y_min[column] == sums.y_max[column]:
        return "every response is equal: there is no variance to estimate"
    if int(sums.sizes.max()) == 1:
        return "every cluster holds one unit: τ² and σ² cannot be told apart"
    if n - k - sums.within_rank == 0:
        return (
            "no unit varies around its cluster's mean beyond what X explains: τ² and σ² "
            "cannot be told apart"
        )
    if k + sums.within_rank == p:
        return "X determines every cluster's mean: the cluster variance cannot be estimated"
    return ""


def fit_random_intercept(sums: ClusterSums, column: int = 0) -> RandomInterceptFit:
    """Fit a linear model with a random intercept per cluster by REML, from per-cluster sums.

    λ = τ²/σ² is found on a grid of 0 and half decades, then by SciPy's bounded scalar search
    in θ = √λ between the grid points around the smallest value, then by Newton's method on the
    analytic derivative of the profile; σ² = r(λ)/(N − p) and β, its covariance, the Hessian of
    the criterion in (θ, σ) and the Jacobian of the covariance follow in closed form.

    Parameters
    ----------
    sums : ClusterSums
        From :func:`cluster_sums`.
    column : int, default 0
        The response (column of ``y``) to fit.

    Returns
    -------
    RandomInterceptFit
        NaN estimates with a ``note`` where the model cannot be fitted: fewer than two
        clusters; X rank-deficient or with as many columns as units; every response equal,
        or fitted exactly by X; every cluster of one unit, or no within-cluster residual
        degrees of freedom beyond X (τ² and σ² cannot then be told apart); X determining every
        cluster's mean (τ² cannot be estimated); every unit equal to its cluster's mean beyond
        X (σ² would be 0); variances beyond the range of double precision. A fit with τ² at 0
        has ``boundary`` set and says so in ``note``; its values stand.

    Raises
    ------
    ZavorerInputError
        ``column`` is not a column of the responses.

    Examples
    --------
    >>> import numpy as np
    >>> import zavorer
    >>> y = np.array([1.0, 1.2, 1.1, 2.0, 2.3, 2.1, 0.9, 1.1, 1.4, 2.2, 2.6, 2.4])
    >>> X = np.column_stack([np.ones(12), np.repeat([0, 1, 0, 1], 3)])
    >>> clusters = np.repeat(["c1", "c2", "c3", "c4"], 3)
    >>> fit = zavorer.fit_random_intercept(zavorer.cluster_sums(y, X, clusters))
    >>> fit.beta.round(3), round(fit.cluster_variance, 4), round(fit.residual_variance, 4)
    (array([1.117, 1.15 ]), 0.0067, 0.0342)
    """
    if (
        isinstance(column, bool)
        or not isinstance(column, int | np.integer)
        or not 0 <= column < sums.n_responses
    ):
        raise ZavorerInputError(
            f"fit_random_intercept: column must be an integer in [0, {sums.n_responses}), "
            f"got {column!r}"
        )
    column = int(column)
    why = _unfit_reason(sums, column)
    if why:
        return _nan_fit(sums, why)
    try:
        profile = _Profile(sums, column)
        profile.recentre(0.0)  # on the least-squares fit: residuals, not raw means, from here on
        if profile.at(0.0, derivatives=False).r <= EXACT_FIT * sums.y_ss[column]:
            return _nan_fit(sums, "X fits every response exactly: there is no variance to estimate")
        if sums.within_rss[column] <= EXACT_FIT * sums.y_ss[column]:
            return _nan_fit(
                sums, "every unit equals its cluster's mean beyond what X explains: σ² would be 0"
            )
        lam, why = _optimum(profile)
        if why:
            return _nan_fit(sums, why)
        pt = profile.at(lam)
    except np.linalg.LinAlgError:  # XᵀH⁻¹X singular to rounding, though X passed the rank test
        return _nan_fit(sums, "X is too close to rank-deficient for the fit")
    nres = profile.residual_df
    unit = float(sums.y_unit[column])
    sigma2_fit = pt.r / nres  # σ̂² of y/y_unit, the responses the sums hold
    theta = math.sqrt(lam)
    # The Hessian of the deviance in (θ/t, σ/σ̂), t = max(θ̂, 1), where lmerTest's cut for
    # small eigenvalues is applied: in σ's units it would depend on the unit of y, and in θ's
    # a large θ̂ (σ small beside τ) would shrink θ's eigenvalue under the cut and drop it.
    # The profile's curvature less the part that came from profiling σ out: d²D/dλ² at σ̂.
    f2 = pt.curvature + nres * (pt.r_slope / pt.r) ** 2
    t = max(theta, 1.0)
    h_tt = (4.0 * lam * f2 + 2.0 * pt.slope) * t * t
    h_ts = -4.0 * theta * pt.r_slope * nres / pt.r * t
    h_ss = 4.0 * nres  # 6·r/σ̂² − 2·(N − p) at σ̂² = r/(N − p)
    evals, evecs = np.linalg.eigh(np.array([[h_tt, h_ts], [h_ts, h_ss]]))
    if evals[0] < -HESSIAN_TOL:
        return _nan_fit(sums, "the REML criterion is not at a minimum in (θ, σ)")
    kept = evals > HESSIAN_TOL
    columns = sums.x_scale * sums.x_unit  # the data's columns over the fit's
    with np.errstate(all="ignore"):  # a scale beyond double precision is caught just below
        sigma2 = sigma2_fit * unit * unit
        sigma = math.sqrt(sigma2)
        to_data = np.outer(unit / columns, unit / columns)  # β's covariance: fit's → data's
        to_sigma = np.diag([t, sigma])
        fit = RandomInterceptFit(
            n_obs=sums.n_obs,
            n_clusters=sums.n_clusters,
            n_params=sums.n_params,
            beta=(profile.beta0 + pt.delta) * (unit / columns),
            cov_beta=sigma2_fit * pt.m_inv * to_data,
            residual_variance=sigma2,
            cluster_variance=lam * sigma2,
            deviance=pt.value + 2.0 * float(np.log(columns).sum()) + 2.0 * nres * math.log(unit),
            boundary=lam == 0.0,
            note="τ² is estimated at 0 (the boundary): the fit is the fixed-effects model's"
            if lam == 0.0
            else "",
            variance_parameter_cov=2.0
            * to_sigma
            @ (evecs[:, kept] / evals[kept])
            @ evecs[:, kept].T
            @ to_sigma,
            cov_beta_jacobian=np.stack(
                [
                    sigma2_fit * 2.0 * theta * (pt.m_inv @ pt.b2 @ pt.m_inv) * to_data,
                    2.0 * math.sqrt(sigma2_fit) * pt.m_inv * to_data / unit,
                ]
            ),
        )
    held = [fit.beta, fit.cov_beta, fit.cov_beta_jacobian, fit.variance_parameter_cov]
    if not (
        0.0 < sigma2 < math.inf
        and all(np.isfinite(v).all() for v in held)
        and np.all(np.diag(fit.cov_beta) > 0.0)
    ):
        return _nan_fit(sums, "the variances lie outside the range of double precision")
    return fit
