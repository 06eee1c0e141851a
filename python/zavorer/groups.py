"""Group intervals and the comparison of two groups in the space."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike, NDArray

from _ovik import modeling

from ._arrays import as_matrix
from .errors import ZavorerInputError

__all__ = ["GroupSummary", "GroupComparison", "group_summaries", "compare_groups"]

Array = NDArray[np.float64]


@dataclass(frozen=True)
class GroupSummary:
    """A group's mean position with its confidence interval and outlier fence, per axis.

    Attributes
    ----------
    name : str
        The group.
    n_units : int
        Units in the group.
    mean : ndarray, shape (axes,)
        Mean coordinate on each axis.
    ci_low, ci_high : ndarray, shape (axes,)
        t confidence interval of the mean (``mean_ci``), at ``conf_level``.
    fence_low, fence_high : ndarray, shape (axes,)
        Outlier fence around the mean: ``mean ± iqr_factor·IQR`` (``outlier_ci`` gives
        ±iqr_factor·IQR around 0; the mean is added here). Units outside it are outliers. This
        is a symmetric fence about the mean, not Tukey's quartile fences.
    outside : ndarray, shape (axes,)
        Units of the group outside the fence on each axis (NaN without a fence).
    conf_level, iqr_factor : float
        The settings used.

    Notes
    -----
    With a single unit the interval and the fence are undefined and are NaN (``mean_ci`` would
    give an interval of −∞ … ∞).
    """

    name: str
    n_units: int
    mean: Array
    ci_low: Array
    ci_high: Array
    fence_low: Array
    fence_high: Array
    outside: Array
    conf_level: float
    iqr_factor: float


@dataclass(frozen=True)
class GroupComparison:
    """Two groups compared axis by axis (``group_stats``).

    Signs: ``t``, ``cohens_d`` and ``rank_biserial`` are positive when ``group_1`` lies higher
    on the axis.

    Attributes
    ----------
    group_1, group_2 : str
        The groups, in the order of the comparison.
    n1, n2 : int
        Units in each.
    mean_1, mean_2, median_1, median_2 : ndarray, shape (axes,)
        Group means and medians.
    t, df, p_t : ndarray, shape (axes,)
        Welch's t, its Welch–Satterthwaite degrees of freedom and two-sided p-value.
    cohens_d : ndarray, shape (axes,)
        Cohen's d on the pooled standard deviation.
    U, p_u : ndarray, shape (axes,)
        Wilcoxon rank-sum statistic of ``group_1`` and its two-sided p-value (normal
        approximation with tie and continuity correction).
    rank_biserial : ndarray, shape (axes,)
        ``2·U/(n1·n2) − 1``: +1 when every unit of ``group_1`` lies above every unit of
        ``group_2``, −1 when below. (``GroupStatsResult.effect_r`` is its negative.)
    """

    group_1: str
    group_2: str
    n1: int
    n2: int
    mean_1: Array
    mean_2: Array
    median_1: Array
    median_2: Array
    t: Array
    df: Array
    p_t: Array
    cohens_d: Array
    U: Array
    p_u: Array
    rank_biserial: Array


def group_summaries(
    points: ArrayLike,
    unit_groups: Sequence[str],
    groups: Sequence[str],
    conf_level: float = 0.95,
    iqr_factor: float = 1.5,
) -> list[GroupSummary]:
    """Mean, confidence interval and outlier fence of every group, per axis.

    Parameters
    ----------
    points : array_like, shape (units, axes)
        Unit coordinates.
    unit_groups : sequence of str
        The group of every unit.
    groups : sequence of str
        Groups to summarise, in this order.
    conf_level : float, default 0.95
        Confidence level of the t interval.
    iqr_factor : float, default 1.5
        Width of the outlier fence in IQRs on each side of the mean.

    Returns
    -------
    list of GroupSummary
    """
    pts = as_matrix(points)
    labels = np.asarray(unit_groups)
    out = []
    if len(labels) != pts.shape[0]:
        raise ZavorerInputError(f"{len(labels)} group labels for {pts.shape[0]} points")
    for name in groups:
        member = np.ascontiguousarray(pts[labels == name])
        ci = modeling.mean_ci(member, conf_level=conf_level)
        fence = modeling.outlier_ci(member, iqr_factor=iqr_factor)
        mean = ci[:, 0].copy()
        low, high = mean + fence[:, 0], mean + fence[:, 1]
        if member.shape[0] < 2:
            ci[:, 1:] = np.nan
            low, high = np.full_like(mean, np.nan), np.full_like(mean, np.nan)
        outside = ((member < low) | (member > high)).sum(axis=0).astype(np.float64)
        if member.shape[0] < 2:
            outside[:] = np.nan  # no fence, so nobody is outside it
        out.append(
            GroupSummary(
                name=name,
                n_units=int(member.shape[0]),
                mean=mean,
                ci_low=ci[:, 1].copy(),
                ci_high=ci[:, 2].copy(),
                fence_low=low,
                fence_high=high,
                outside=outside,
                conf_level=conf_level,
                iqr_factor=iqr_factor,
            )
        )
    return out


def compare_groups(
    points: ArrayLike, unit_groups: Sequence[str], group_1: str, group_2: str
) -> GroupComparison:
    """Compare two groups on every axis: Welch's t, Cohen's d and the Wilcoxon rank-sum test.

    Parameters
    ----------
    points : array_like, shape (units, axes)
        Unit coordinates.
    unit_groups : sequence of str
        The group of every unit.
    group_1, group_2 : str
        The two groups; signs are those of ``group_1 − group_2``.

    Returns
    -------
    GroupComparison
    """
    pts = as_matrix(points)
    labels = np.asarray(unit_groups)
    if len(labels) != pts.shape[0]:
        raise ZavorerInputError(f"{len(labels)} group labels for {pts.shape[0]} points")
    g1 = np.ascontiguousarray(pts[labels == group_1])
    g2 = np.ascontiguousarray(pts[labels == group_2])
    r = modeling.group_stats(g1, g2)
    return GroupComparison(
        group_1=group_1,
        group_2=group_2,
        n1=r.n1,
        n2=r.n2,
        mean_1=r.means[0].copy(),
        mean_2=r.means[1].copy(),
        median_1=r.medians[0].copy(),
        median_2=r.medians[1].copy(),
        t=r.t.copy(),
        df=r.df.copy(),
        p_t=r.pvalue_t.copy(),
        cohens_d=r.cohens_d.copy(),
        U=r.U.copy(),
        p_u=r.pvalue_u.copy(),
        rank_biserial=-r.effect_r,
    )
