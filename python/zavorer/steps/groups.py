"""Group means and unit-level comparisons of groups in the space.

The adjustments for multiplicity are in :mod:`zavorer.steps.multitest`.

The comparisons here treat units as independent: they describe how far apart the groups' units
lie (Welch's t, Cohen's d, the rank-biserial r, Kruskal–Wallis, Alexander–Govern). Units of one
conversation are not independent, so no claim rests on their p-values; the tests the report's
claims rest on, at the level of replication, are in :mod:`zavorer.steps.clustered`.
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Callable, Sequence
from dataclasses import dataclass, replace
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from _ovik import modeling

from .._arrays import as_matrix
from ..errors import ZavorerInputError
from ._deferred import quiet_import
from .multitest import holm

__all__ = [
    "GroupSummary",
    "GroupComparison",
    "OverallTest",
    "group_summaries",
    "compare_groups",
    "overall_tests",
    "pairwise_comparisons",
]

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
    estimate : ndarray, shape (axes,), or None
        Where the interval is at the level of replication: the group's mean as the mixed model
        of its units estimates it (a random intercept per cluster; the mean of the units when
        clusters are balanced), on which ``ci_low``/``ci_high`` are centred. ``None``: the
        interval is the units' t interval around ``mean``.
    ci_df : ndarray, shape (axes,), or None
        Degrees of freedom of that interval (Satterthwaite).
    n_clusters : int or None
        Clusters the group's units lie in.
    level : str
        What a cluster is ("" for the units' t interval).

    Notes
    -----
    With a single unit the interval and the fence are undefined and are NaN (``mean_ci`` would
    give an interval of −∞ … ∞).

    Examples
    --------
    >>> import zavorer
    >>> result = zavorer.analyze("data/discourse.csv")
    >>> [(s.name, s.n_units, s.n_clusters) for s in result.summaries]
    [('expert', 32, 8), ('novice', 32, 8)]
    >>> expert = result.summaries[0]
    >>> expert.estimate.round(3), expert.ci_low.round(3), expert.ci_high.round(3)
    (array([0.212, 0.011]), array([ 0.153, -0.099]), array([0.271, 0.121]))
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
    estimate: Array | None = None
    ci_df: Array | None = None
    n_clusters: int | None = None
    level: str = ""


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
    p_t_holm, p_u_holm : ndarray, shape (axes,), or None
        ``p_t`` and ``p_u`` adjusted by Holm's method over all the pairs compared together
        (:func:`pairwise_comparisons`), per axis; None for a comparison made on its own.

    Examples
    --------
    >>> import numpy as np
    >>> import zavorer
    >>> points = np.array([[0.5], [0.7], [0.6], [-0.4], [-0.6], [-0.5]])
    >>> c = zavorer.compare_groups(points, ["a"] * 3 + ["b"] * 3, "a", "b")
    >>> c.n1, c.n2, c.mean_1, c.mean_2
    (3, 3, array([0.6]), array([-0.5]))
    >>> c.t.round(2), c.df.round(2), c.cohens_d.round(2), c.p_t_holm is None
    (array([13.47]), array([4.]), array([11.]), True)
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
    p_t_holm: Array | None = None
    p_u_holm: Array | None = None


@dataclass(frozen=True)
class OverallTest:
    """Whether k groups differ on each axis, tested on all of them at once.

    Attributes
    ----------
    groups : list of str
        The groups, in the order given.
    sizes : list of int
        Units in each.
    kruskal_h, kruskal_df, kruskal_p : ndarray, shape (axes,)
        Kruskal–Wallis H (tie-corrected), its degrees of freedom (k − 1) and p-value from the
        chi-squared approximation: do the groups' distributions differ in location?
    alexander_govern_a, alexander_govern_p : ndarray, shape (axes,)
        Alexander–Govern statistic and p-value: do the group means differ, without assuming
        equal variances?
    note : str
        Why a value is NaN, or "".

    Examples
    --------
    >>> import numpy as np
    >>> import zavorer
    >>> points = np.array([[0.1], [0.2], [0.3], [0.4], [0.5], [0.6], [0.9], [1.0], [1.1]])
    >>> test = zavorer.overall_tests(points, ["a"] * 3 + ["b"] * 3 + ["c"] * 3, ["a", "b", "c"])
    >>> test.groups, test.sizes, test.kruskal_df, test.note
    (['a', 'b', 'c'], [3, 3, 3], array([2.]), '')
    """

    groups: list[str]
    sizes: list[int]
    kruskal_h: Array
    kruskal_df: Array
    kruskal_p: Array
    alexander_govern_a: Array
    alexander_govern_p: Array
    note: str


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

    Examples
    --------
    >>> import numpy as np
    >>> import zavorer
    >>> points = np.array([[0.5, 0.1], [0.7, -0.2], [0.6, 0.0],
    ...                    [-0.4, 0.2], [-0.6, -0.1], [-0.5, 0.1]])
    >>> groups = ["expert"] * 3 + ["novice"] * 3
    >>> expert, novice = zavorer.group_summaries(points, groups, ["expert", "novice"])
    >>> expert.n_units, expert.mean.round(3)
    (3, array([ 0.6  , -0.033]))
    >>> expert.ci_low.round(3), expert.ci_high.round(3)
    (array([ 0.352, -0.413]), array([0.848, 0.346]))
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

    Examples
    --------
    >>> import numpy as np
    >>> import zavorer
    >>> points = np.array([[0.5, 0.1], [0.7, -0.2], [0.6, 0.0],
    ...                    [-0.4, 0.2], [-0.6, -0.1], [-0.5, 0.1]])
    >>> groups = ["expert"] * 3 + ["novice"] * 3
    >>> c = zavorer.compare_groups(points, groups, "expert", "novice")
    >>> c.t.round(2), c.p_t.round(4)
    (array([13.47, -0.8 ]), array([2.000e-04, 4.676e-01]))
    >>> c.rank_biserial.round(3)
    array([ 1.   , -0.444])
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


def _members(
    pts: Array, unit_groups: Sequence[str], groups: Sequence[str]
) -> tuple[list[str], list[Array]]:
    """The named groups and their units' rows; refuses misuse in one line."""
    labels = np.asarray(unit_groups)
    if len(labels) != pts.shape[0]:
        raise ZavorerInputError(f"{len(labels)} group labels for {pts.shape[0]} points")
    names = list(groups)
    if len(names) < 2:
        raise ZavorerInputError(f"at least two groups are needed, got {len(names)}")
    twice = sorted({g for g in names if names.count(g) > 1})
    if twice:
        raise ZavorerInputError(f"group named more than once: {', '.join(twice)}")
    members = [pts[labels == g] for g in names]
    empty = [g for g, m in zip(names, members) if m.shape[0] == 0]
    if empty:
        raise ZavorerInputError(f"group with no units: {', '.join(empty)}")
    return names, members


def _scipy_test(test: Callable[..., Any], samples: list[Array]) -> tuple[float, float]:
    """Statistic and p of a SciPy k-sample test; NaN (not an exception) where it is undefined."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # degenerate samples: the NaN is explained by a note
        try:
            r = test(*samples)
        except (ValueError, ArithmeticError):
            return math.nan, math.nan
    return float(r.statistic), float(r.pvalue)


def overall_tests(
    points: ArrayLike, unit_groups: Sequence[str], groups: Sequence[str]
) -> OverallTest:
    """Test on every axis whether k groups differ: Kruskal–Wallis and Alexander–Govern.

    Kruskal–Wallis compares the groups' ranks (their locations); Alexander–Govern compares the
    group means without assuming equal variances (a robust alternative to Welch's ANOVA). Only
    the units of the named groups take part.

    Parameters
    ----------
    points : array_like, shape (units, axes)
        Unit coordinates.
    unit_groups : sequence of str
        The group of every unit.
    groups : sequence of str
        At least two groups, each with units.

    Returns
    -------
    OverallTest
        Degenerate data give NaN with a ``note``: Alexander–Govern needs two units in every
        group and some spread within each; neither test is defined on an axis where every unit
        has the same value or where a coordinate is missing.

    Raises
    ------
    ZavorerInputError
        Labels and points differ in number, fewer than two groups are named, a group is named
        twice or has no units.

    Examples
    --------
    >>> import numpy as np
    >>> import zavorer
    >>> points = np.array([[0.1], [0.2], [0.3], [0.4], [0.5], [0.6], [0.9], [1.0], [1.1]])
    >>> groups = ["a"] * 3 + ["b"] * 3 + ["c"] * 3
    >>> test = zavorer.overall_tests(points, groups, ["a", "b", "c"])
    >>> test.kruskal_h.round(3), test.kruskal_p.round(4)
    (array([7.2]), array([0.0273]))
    >>> test.alexander_govern_p.round(4)
    array([0.003])
    """
    stats = quiet_import("scipy.stats")
    pts = as_matrix(points)
    names, members = _members(pts, unit_groups, groups)
    axes = pts.shape[1]
    h, h_p, a, a_p = (np.full(axes, np.nan) for _ in range(4))
    notes = []
    small = [f"{g} has {m.shape[0]}" for g, m in zip(names, members) if m.shape[0] < 2]
    if small:
        notes.append(f"Alexander–Govern needs two units in every group ({', '.join(small)})")
    for k in range(axes):
        samples = [np.ascontiguousarray(m[:, k]) for m in members]
        every = np.concatenate(samples)
        if not np.all(np.isfinite(every)):
            notes.append(f"axis {k + 1}: missing or infinite coordinates; no test")
            continue
        if every.min() == every.max():
            notes.append(f"axis {k + 1}: every unit has the same value; neither test is defined")
            continue
        h[k], h_p[k] = _scipy_test(stats.kruskal, samples)
        if np.isnan(h_p[k]):
            notes.append(f"axis {k + 1}: SciPy gave no Kruskal–Wallis value")
        if small:
            continue
        flat = [g for g, s in zip(names, samples) if s.min() == s.max()]
        if flat:
            notes.append(
                f"axis {k + 1}: {', '.join(flat)} does not vary, so Alexander–Govern is undefined"
            )
            continue
        a[k], a_p[k] = _scipy_test(stats.alexandergovern, samples)
        if np.isnan(a_p[k]):
            notes.append(f"axis {k + 1}: SciPy gave no Alexander–Govern value")
    return OverallTest(
        groups=names,
        sizes=[int(m.shape[0]) for m in members],
        kruskal_h=h,
        kruskal_df=np.full(axes, float(len(names) - 1)),
        kruskal_p=h_p,
        alexander_govern_a=a,
        alexander_govern_p=a_p,
        note="; ".join(notes),
    )


def pairwise_comparisons(
    points: ArrayLike, unit_groups: Sequence[str], groups: Sequence[str]
) -> list[GroupComparison]:
    """Compare every pair of groups (:func:`compare_groups`), with Holm-adjusted p-values.

    The family is all the pairs compared: on each axis, Welch's ``p_t`` and Wilcoxon's ``p_u``
    are adjusted separately (``p_t_holm``, ``p_u_holm``).

    Parameters
    ----------
    points : array_like, shape (units, axes)
        Unit coordinates.
    unit_groups : sequence of str
        The group of every unit.
    groups : sequence of str
        At least two groups, each with units.

    Returns
    -------
    list of GroupComparison
        Pairs ``(groups[i], groups[j])`` with i < j, in that order. A pair with a group of a
        single unit is left out (neither compared nor counted in the family): Welch's t needs
        two units on each side.

    Raises
    ------
    ZavorerInputError
        As :func:`overall_tests`.

    Examples
    --------
    >>> import numpy as np
    >>> import zavorer
    >>> points = np.array([[0.1], [0.2], [0.3], [0.4], [0.5], [0.6], [0.9], [1.0], [1.1]])
    >>> groups = ["a"] * 3 + ["b"] * 3 + ["c"] * 3
    >>> pairs = zavorer.pairwise_comparisons(points, groups, ["a", "b", "c"])
    >>> [(c.group_1, c.group_2, c.p_t_holm.round(4)) for c in pairs]
    [('a', 'b', array([0.0213])), ('a', 'c', array([0.0018])), ('b', 'c', array([0.0072]))]
    """
    pts = as_matrix(points)
    names, members = _members(pts, unit_groups, groups)
    pairs = [
        (i, j)
        for i in range(len(names))
        for j in range(i + 1, len(names))
        if members[i].shape[0] >= 2 and members[j].shape[0] >= 2
    ]
    found = [compare_groups(pts, unit_groups, names[i], names[j]) for i, j in pairs]
    if not found:
        return []
    p_t, p_u = np.vstack([c.p_t for c in found]), np.vstack([c.p_u for c in found])
    for k in range(pts.shape[1]):  # one family per axis and per test
        p_t[:, k], p_u[:, k] = holm(p_t[:, k]), holm(p_u[:, k])
    return [replace(c, p_t_holm=p_t[n].copy(), p_u_holm=p_u[n].copy()) for n, c in enumerate(found)]
