"""Group intervals, comparisons of groups in the space and their multiplicity adjustments."""

from __future__ import annotations

import importlib
import math
import warnings
from collections.abc import Callable, Sequence
from dataclasses import dataclass, replace
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from _ovik import modeling

from ._arrays import as_matrix
from .errors import ZavorerInputError

__all__ = [
    "GroupSummary",
    "GroupComparison",
    "OverallTest",
    "MixedEffect",
    "group_summaries",
    "compare_groups",
    "holm",
    "benjamini_hochberg",
    "overall_tests",
    "pairwise_comparisons",
    "mixed_group_effect",
]

Array = NDArray[np.float64]
# A conversation variance below this share of the residual variance (a conversation SD under 1 %
# of the residual SD) counts as estimated at 0; statsmodels' own check is absolute (< 0.01) and
# fires on every axis of small-scale coordinates.
BOUNDARY_SHARE = 1e-4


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
    p_t_holm, p_u_holm : ndarray, shape (axes,), or None
        ``p_t`` and ``p_u`` adjusted by Holm's method over all the pairs compared together
        (:func:`pairwise_comparisons`), per axis; None for a comparison made on its own.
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
    """

    groups: list[str]
    sizes: list[int]
    kruskal_h: Array
    kruskal_df: Array
    kruskal_p: Array
    alexander_govern_a: Array
    alexander_govern_p: Array
    note: str


@dataclass(frozen=True)
class MixedEffect:
    """The effect of being in ``group_1`` rather than ``group_2``, with conversations as clusters.

    Per axis, a linear mixed model ``coordinate ~ 1 + [group_1] + (1 | conversation)`` fitted by
    REML: units of one conversation share a random intercept, so they are not counted as
    independent evidence.

    Attributes
    ----------
    group_1, group_2 : str
        The groups; the effect is ``group_1 − group_2``.
    n_units, n_conversations : int
        Units of the two groups, and the conversations they lie in.
    estimate : ndarray, shape (axes,)
        The fixed group effect.
    ci_low, ci_high : ndarray, shape (axes,)
        Its Wald confidence interval at ``conf_level``.
    p : ndarray, shape (axes,)
        Two-sided Wald (z) p-value of the effect.
    conversation_variance, residual_variance : ndarray, shape (axes,)
        Variance of the conversations' random intercepts and of the units around them.
    between_conversations : bool
        Every conversation holds units of only one of the two groups: the groups are compared
        between conversations, so the conversation, not the unit, is the unit of replication.
    conf_level : float
        The confidence level used.
    notes : list of str
        Why values are NaN, and what the fit reported (non-convergence, a conversation variance
        at 0), naming the axis.
    """

    group_1: str
    group_2: str
    n_units: int
    n_conversations: int
    estimate: Array
    ci_low: Array
    ci_high: Array
    p: Array
    conversation_variance: Array
    residual_variance: Array
    between_conversations: bool
    conf_level: float
    notes: list[str]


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


def _p_family(p: ArrayLike) -> tuple[Array, NDArray[np.bool_]]:
    """The p-values as a float vector, and which of them take part (the non-NaN ones)."""
    x = np.array(p, dtype=np.float64)  # a copy: the caller's array is never written
    if x.ndim != 1:
        raise ZavorerInputError(f"expected a 1-D array of p-values, got {x.ndim} dimension(s)")
    keep = ~np.isnan(x)
    outside = x[keep][(x[keep] < 0.0) | (x[keep] > 1.0)]  # ±inf included
    if outside.size:
        raise ZavorerInputError(f"p-values must lie between 0 and 1, got {outside[0]}")
    return x, keep


def holm(p: ArrayLike) -> Array:
    """Holm's step-down adjusted p-values for one family of tests.

    The sorted p-values are multiplied by m, m − 1, ..., 1, capped at 1 and made
    non-decreasing: ``adj_(i) = max_{j≤i} min(1, (m − j + 1)·p_(j))``. Rejecting where the
    adjusted value is at most α controls the family-wise error rate at α.

    Parameters
    ----------
    p : array_like, shape (n,)
        Raw p-values in [0, 1]. NaN entries are not tests of the family: they do not count in m
        and stay NaN.

    Returns
    -------
    ndarray, shape (n,)
        Adjusted p-values, in the order of ``p``.

    Raises
    ------
    ZavorerInputError
        ``p`` is not 1-D or holds a value outside [0, 1] (NaN apart).
    """
    x, keep = _p_family(p)
    v = x[keep]
    order = np.argsort(v, kind="stable")
    steps = np.arange(v.size, 0, -1, dtype=np.float64)  # m − j + 1 for j = 1 … m
    adjusted = np.empty_like(v)
    adjusted[order] = np.minimum(np.maximum.accumulate(steps * v[order]), 1.0)
    x[keep] = adjusted
    return x


def benjamini_hochberg(p: ArrayLike) -> Array:
    """Benjamini–Hochberg q-values (false discovery rate) for one family of tests.

    Step-up: ``q_(i) = min_{j≥i} m·p_(j)/j``, capped at 1. Rejecting where q is at most α
    controls the false discovery rate at α for independent or positively dependent tests.

    Parameters
    ----------
    p : array_like, shape (n,)
        Raw p-values in [0, 1]. NaN entries do not count in m and stay NaN.

    Returns
    -------
    ndarray, shape (n,)
        q-values, in the order of ``p``.

    Raises
    ------
    ZavorerInputError
        ``p`` is not 1-D or holds a value outside [0, 1] (NaN apart).
    """
    x, keep = _p_family(p)
    v = x[keep]
    order = np.argsort(v, kind="stable")
    # p·(m/j) rather than m·p/j: the rounding SciPy's false_discovery_control uses, bit for bit.
    scaled = v[order] * (v.size / np.arange(1, v.size + 1, dtype=np.float64))
    adjusted = np.empty_like(v)
    adjusted[order] = np.minimum(np.minimum.accumulate(scaled[::-1])[::-1], 1.0)
    x[keep] = adjusted
    return x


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


def _quiet_import(name: str) -> Any:
    """Import a SciPy or statsmodels module on first use, leaving the warning filters alone.

    Both install filters of their own on import (statsmodels shows every ConvergenceWarning,
    SciPy every special-function warning); the filters are the user's. Deferred as well: they
    take most of a second to import, and only these tests need them.
    """
    with warnings.catch_warnings():
        return importlib.import_module(name)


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
    """
    stats = _quiet_import("scipy.stats")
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


def _mixed_axis(
    y: Array, exog: Array, conversations: NDArray[np.generic], alpha: float, name: str
) -> tuple[list[float], list[str]]:
    """Estimate, interval, p and the two variances of one axis, with notes; NaN where unfit."""
    nothing = [math.nan] * 6
    if not np.all(np.isfinite(y)):
        return nothing, [f"{name}: missing or infinite coordinates; no model"]
    if y.min() == y.max():
        return nothing, [f"{name}: every unit has the same value; there is nothing to model"]
    mixed = _quiet_import("statsmodels.regression.mixed_linear_model")
    failing = _quiet_import("statsmodels.tools.sm_exceptions").ConvergenceWarning
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")  # recorded and turned into notes, never shown
        try:
            fit = mixed.MixedLM(y, exog, conversations).fit(reml=True)
        except (ValueError, ArithmeticError) as e:  # LinAlgError is a ValueError
            return nothing, [f"{name}: the mixed model could not be fitted ({type(e).__name__})"]
    told = [str(w.message) for w in caught if issubclass(w.category, failing)]
    if not fit.converged:
        return nothing, [f"{name}: the REML fit did not converge; no estimate"]
    if any("Hessian" in m for m in told):
        # Not a proper maximum: the standard errors (inverse Hessian) can be far off, and where
        # the likelihood is flat the estimate is wherever the optimiser stopped.
        return nothing, [f"{name}: the REML fit is not at a proper maximum (Hessian); no estimate"]
    low, high = np.asarray(fit.conf_int(alpha=alpha), dtype=np.float64)[1]
    p = float(np.asarray(fit.pvalues, dtype=np.float64)[1])
    tau, scale = float(np.asarray(fit.cov_re)[0, 0]), float(fit.scale)
    notes = []
    if tau < BOUNDARY_SHARE * scale:
        notes.append(f"{name}: the conversation variance is estimated at the boundary (0)")
    # Retries of the optimiser (it converged in the end) and statsmodels' absolute boundary
    # check are covered above; anything else it says is passed on.
    routine = ("Retrying", "Maximum Likelihood optimization", "The MLE may be on the boundary")
    notes += [f"{name}: {m}" for m in told if not m.startswith(routine)]
    estimate = float(np.asarray(fit.fe_params, dtype=np.float64)[1])
    return [estimate, float(low), float(high), p, tau, scale], notes


def mixed_group_effect(
    points: ArrayLike,
    unit_groups: Sequence[str],
    unit_conversations: Sequence[str],
    group_1: str,
    group_2: str,
    conf_level: float = 0.95,
) -> MixedEffect:
    """Effect of ``group_1`` against ``group_2`` per axis, by a mixed model over conversations.

    Units of one conversation are more alike than units of different conversations; counting
    them as independent (as Welch's t does) overstates the evidence. Here each axis gets a
    linear mixed model with a fixed intercept, a fixed group indicator (1 for ``group_1``,
    0 for ``group_2``) and a random intercept per conversation, fitted by REML with statsmodels'
    ``MixedLM``; the interval and p are Wald (normal) ones. Only the units of the two groups
    are used.

    Parameters
    ----------
    points : array_like, shape (units, axes)
        Unit coordinates.
    unit_groups : sequence of str
        The group of every unit.
    unit_conversations : sequence of str
        The conversation of every unit (each unit lies in exactly one).
    group_1, group_2 : str
        The two groups; the effect is ``group_1 − group_2``.
    conf_level : float, default 0.95
        Confidence level of the interval.

    Returns
    -------
    MixedEffect
        All NaN, with a note saying why, where the model cannot be fitted: a group has no
        units; the units lie in fewer than two conversations; every conversation holds one
        unit; or each group lies in a single conversation of its own. An axis is NaN, with a
        note, where the REML fit fails, does not converge or ends where the Hessian is not
        positive definite (statsmodels' standard errors are unreliable there). A conversation
        variance under ``BOUNDARY_SHARE`` of the residual variance is noted as estimated at the
        boundary (0); the values stand.

    Raises
    ------
    ZavorerInputError
        Labels, conversations and points differ in number, the two groups are the same, or
        ``conf_level`` is not between 0 and 1.
    """
    pts = as_matrix(points)
    labels, conv = np.asarray(unit_groups), np.asarray(unit_conversations)
    if len(labels) != pts.shape[0] or len(conv) != pts.shape[0]:
        raise ZavorerInputError(
            f"{len(labels)} group labels and {len(conv)} conversations for {pts.shape[0]} points"
        )
    if group_1 == group_2:
        raise ZavorerInputError(f"a group cannot be compared with itself ({group_1!r})")
    if not 0.0 < conf_level < 1.0:
        raise ZavorerInputError(f"conf_level must lie between 0 and 1, got {conf_level}")
    keep = (labels == group_1) | (labels == group_2)
    y, conv = pts[keep], conv[keep]
    first = (labels[keep] == group_1).astype(np.float64)
    ids, where = np.unique(conv, return_inverse=True)
    per_conversation = np.bincount(where, minlength=ids.size)
    of_first = np.bincount(where[first == 1.0], minlength=ids.size)
    between = bool(ids.size > 0 and np.all((of_first == 0) | (of_first == per_conversation)))
    n1, n2 = int(np.count_nonzero(first)), int(first.size - np.count_nonzero(first))
    why = [f"group {g} has no units" for g, n in ((group_1, n1), (group_2, n2)) if n == 0]
    if ids.size < 2:
        why.append(
            f"the units lie in {ids.size} conversation(s): telling conversations apart from "
            "units needs at least two"
        )
    elif per_conversation.max() == 1:
        why.append(
            "one unit per conversation: the conversation's random intercept cannot be told "
            "from the unit's own variation"
        )
    elif between and ids.size == 2:
        why.append(
            "each group lies in a conversation of its own: the group effect cannot be told "
            "from the conversation effect"
        )
    axes = pts.shape[1]
    table = np.full((6, axes), np.nan)
    notes = [f"no mixed model: {w}" for w in why]
    if not why:
        exog = np.column_stack([np.ones(first.size), first])
        for k in range(axes):
            values, said = _mixed_axis(
                np.ascontiguousarray(y[:, k]), exog, conv, 1.0 - conf_level, f"axis {k + 1}"
            )
            table[:, k] = values
            notes += said
    return MixedEffect(
        group_1=group_1,
        group_2=group_2,
        n_units=int(first.size),
        n_conversations=int(ids.size),
        estimate=table[0].copy(),
        ci_low=table[1].copy(),
        ci_high=table[2].copy(),
        p=table[3].copy(),
        conversation_variance=table[4].copy(),
        residual_variance=table[5].copy(),
        between_conversations=between,
        conf_level=conf_level,
        notes=notes,
    )
