"""Tests at the level of replication: groups, a rotated axis and drift, with clusters as the unit.

Units of one conversation share windows and topics, so they are not independent evidence (see
:mod:`zavorer.load.replication`). Every claim the report makes about groups and drift rests on a test
whose error rate holds when units share clusters:

- **groups** — per axis, a linear mixed model with a fixed effect per group and a random
  intercept per cluster, fitted by REML from per-cluster sums (:mod:`zavorer.steps.mixed`), with
  Satterthwaite degrees of freedom: the compared pair's difference as a t test, and with three
  or more groups the overall F test and every pair's t test (Holm over the pairs). The group
  means carry the same model's intervals (one intercept-only model per group). Where every
  cluster holds a single unit the units are the replicates and Welch's test is used.
- **a rotated axis** — an axis built from two groups' difference separates them by
  construction; its test repeats the rotation for every permutation of the group labels (between
  clusters when every cluster holds one group, within clusters otherwise), so the null
  distribution holds the same selection.
- **drift** — every unit's network of the first half of its lines in a conversation against
  that of the second half, both projected (the same construction on both sides, so nothing but
  a change of talk moves them), their mean per axis tested by an intercept-only mixed model
  over clusters.

Within a family (the axes of one comparison), p-values are adjusted by Holm's method; a
sentence of the report that states a difference or a direction stands only where its adjusted
p-value is below α.
"""

from __future__ import annotations

import hashlib
import itertools
import math
from collections.abc import Sequence
from dataclasses import dataclass, field

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .._arrays import as_matrix
from ..errors import ZavorerInputError
from ._deferred import quiet_import
from .groups import compare_groups
from .mixed import RandomInterceptFit, cluster_sums, fit_random_intercept
from .multitest import holm

__all__ = [
    "MIXED_MODEL",
    "WELCH",
    "ROTATION_TEST",
    "DRIFT_TEST",
    "PairEffect",
    "OverallEffect",
    "GroupInterval",
    "RotationTest",
    "DriftTest",
    "group_intervals",
    "pair_effect",
    "group_effects",
    "rotation_test",
    "drift_test",
    "holm_over_axes",
]

Array = NDArray[np.float64]
MIXED_MODEL = "mixed model, random intercept per cluster (REML, Satterthwaite df)"
WELCH = "Welch t-test (one unit per cluster: the units are the replicates)"
ROTATION_TEST = "permutation of group labels, rotation repeated"
DRIFT_TEST = "second half against first half of each unit's lines, mixed model over clusters"


def holm_over_axes(p: ArrayLike) -> Array:
    """Holm's adjustment over the axes of one comparison (NaN axes take no part)."""
    return holm(np.asarray(p, dtype=np.float64))


@dataclass(frozen=True)
class GroupInterval:
    """A group's mean on every axis with its interval at the level of replication.

    Attributes
    ----------
    group : str
    n_units, n_clusters : int
    estimate, ci_low, ci_high, df : ndarray, shape (axes,)
        The intercept of a mixed model of the group's units with a random intercept per
        cluster (the mean of the units, clusters weighted by what they tell), its interval and
        Satterthwaite degrees of freedom; NaN where undefined.
    notes : list of str

    Examples
    --------
    >>> import numpy as np
    >>> import zavorer
    >>> points = np.array([[0.5], [0.7], [0.6], [0.4]])
    >>> interval, = zavorer.group_intervals(points, ["g"] * 4, ["t1", "t1", "t2", "t2"], ["g"])
    >>> interval.group, interval.n_units, interval.n_clusters, interval.df
    ('g', 4, 2, array([3.]))
    """

    group: str
    n_units: int
    n_clusters: int
    estimate: Array
    ci_low: Array
    ci_high: Array
    df: Array
    notes: list[str] = field(default_factory=list)


@dataclass(frozen=True)
class PairEffect:
    """The difference of two groups on every axis, tested at the level of replication.

    Attributes
    ----------
    group_1, group_2 : str
        The effect is ``group_1 − group_2``.
    n_units, n_clusters : int
        Units of the two groups and the clusters they lie in.
    estimate, se, ci_low, ci_high, df, t, p : ndarray, shape (axes,)
        The difference, its standard error, interval, degrees of freedom, t and two-sided p.
    p_adjusted : ndarray, shape (axes,)
        ``p`` adjusted by Holm's method: over the axes for two groups, over the pairs (per axis)
        among several groups.
    cluster_variance, residual_variance : ndarray, shape (axes,)
        Variance of the clusters' random intercepts and of the units around them (NaN for
        Welch).
    between_clusters : bool
        Every cluster holds units of only one of the two groups.
    method : str
        :data:`MIXED_MODEL` or :data:`WELCH`.
    level : str
        What a cluster is ("conversation", or the cluster column).
    conf_level : float
    notes : list of str
        Why values are NaN, naming the axis.

    Examples
    --------
    >>> import zavorer
    >>> effect = zavorer.analyze("data/discourse.csv").effect
    >>> effect.group_1, effect.group_2, effect.n_units, effect.n_clusters
    ('expert', 'novice', 64, 16)
    >>> effect.estimate.round(2), effect.df, effect.p_adjusted < 0.05
    (array([0.42, 0.02]), array([14., 14.]), array([ True, False]))
    """

    group_1: str
    group_2: str
    n_units: int
    n_clusters: int
    estimate: Array
    se: Array
    ci_low: Array
    ci_high: Array
    df: Array
    t: Array
    p: Array
    p_adjusted: Array
    cluster_variance: Array
    residual_variance: Array
    between_clusters: bool
    method: str
    level: str
    conf_level: float
    notes: list[str] = field(default_factory=list)


@dataclass(frozen=True)
class OverallEffect:
    """Whether three or more groups differ on each axis: the mixed model's F test.

    Attributes
    ----------
    groups : list of str
    sizes : list of int
        Units of every group.
    n_clusters : int
    F, df_1, df_2, p, p_adjusted : ndarray, shape (axes,)
        F of the k − 1 differences, its degrees of freedom (Satterthwaite's denominator), p,
        and p adjusted over the axes (Holm).
    method, level : str
    notes : list of str

    Examples
    --------
    >>> import numpy as np
    >>> import zavorer
    >>> points = np.array([[0.5], [0.2], [0.6], [0.1], [0.0], [0.3],
    ...                    [-0.1], [0.2], [-0.4], [0.1], [-0.5], [-0.1]])
    >>> groups = ["a"] * 4 + ["b"] * 4 + ["c"] * 4
    >>> teams = ["t1", "t1", "t2", "t2", "t3", "t3", "t4", "t4", "t5", "t5", "t6", "t6"]
    >>> _, overall, _ = zavorer.group_effects(points, groups, teams, ["a", "b", "c"], pair=None)
    >>> overall.groups, overall.sizes, overall.n_clusters
    (['a', 'b', 'c'], [4, 4, 4], 6)
    >>> overall.F.round(2), overall.p_adjusted.round(4)
    (array([6.02]), array([0.0219]))
    """

    groups: list[str]
    sizes: list[int]
    n_clusters: int
    F: Array
    df_1: Array
    df_2: Array
    p: Array
    p_adjusted: Array
    method: str
    level: str
    notes: list[str] = field(default_factory=list)


@dataclass(frozen=True)
class RotationTest:
    """The test of the axis that runs through two groups' mean networks.

    Attributes
    ----------
    group_1, group_2 : str
    statistic : float
        The distance between the two groups' mean normalised networks: their difference on
        the rotated axis 1.
    p : float
        The share of label permutations (the observed one counted) whose rotation separates
        the groups at least as far; exact when every permutation was taken.
    permutations : int
        Permutations taken.
    exact : bool
        Whether every distinct permutation was taken.
    design : {"between clusters", "within clusters"}
        How the labels were permuted: whole clusters between the groups, or units within
        each cluster.
    n_clusters, n_units : int
    level : str
    note : str
        Why there is no p-value, or "".

    Examples
    --------
    >>> import numpy as np
    >>> import zavorer
    >>> rng = np.random.default_rng(0)
    >>> networks = rng.random((8, 3)) + np.repeat([[1, 0, 0], [0, 0, 1]], 4, axis=0)
    >>> test = zavorer.rotation_test(networks, ["a"] * 4 + ["b"] * 4, ["t1", "t2"] * 4,
    ...                              "a", "b", permutations=99, seed=1)
    >>> test.design, test.n_clusters, test.permutations, test.exact
    ('within clusters', 2, 99, False)
    """

    group_1: str
    group_2: str
    statistic: float
    p: float
    permutations: int
    exact: bool
    design: str
    n_clusters: int
    n_units: int
    level: str
    note: str = ""


@dataclass(frozen=True)
class DriftTest:
    """Whether units move over their conversations, tested over clusters.

    Attributes
    ----------
    n_moves : int
        Unit paths (a unit in a conversation) with both halves placed.
    n_units, n_clusters : int
    estimate, ci_low, ci_high, se, df, t, p, p_adjusted : ndarray, shape (axes,)
        The mean move (second half minus first half) on every axis, its interval at
        ``conf_level``, standard error, degrees of freedom, t, p and Holm's p over the axes.
    conf_level : float
    method, level : str
    towards, away : list of str
        Connections the mean move points towards and away from (read from the loadings).
    notes : list of str

    Examples
    --------
    >>> import zavorer
    >>> drift = zavorer.analyze("data/discourse.csv").drift
    >>> drift.n_moves, drift.n_clusters, drift.df
    (64, 16, array([15., 15.]))
    >>> drift.estimate.round(2), drift.p_adjusted < 0.05
    (array([0.34, 0.14]), array([ True,  True]))
    >>> drift.towards[:2]
    ['Design & Critique', 'Performance & Collaboration']
    """

    n_moves: int
    n_units: int
    n_clusters: int
    estimate: Array
    ci_low: Array
    ci_high: Array
    se: Array
    df: Array
    t: Array
    p: Array
    p_adjusted: Array
    conf_level: float
    method: str
    level: str
    towards: list[str]
    away: list[str]
    notes: list[str] = field(default_factory=list)


def _labels(values: Sequence[str]) -> NDArray[np.intp]:
    _, ids = np.unique(np.asarray(list(values), dtype=object).astype(str), return_inverse=True)
    out: NDArray[np.intp] = ids.reshape(-1).astype(np.intp)
    return out


def _nan(axes: int) -> Array:
    return np.full(axes, np.nan)


def group_intervals(
    points: ArrayLike,
    unit_groups: Sequence[str],
    unit_clusters: Sequence[str],
    groups: Sequence[str],
    conf_level: float = 0.95,
) -> list[GroupInterval]:
    """Every group's mean per axis with its interval from an intercept-only mixed model.

    Parameters
    ----------
    points : array_like, shape (units, axes)
    unit_groups, unit_clusters : sequence of str
        The group and the cluster of every unit.
    groups : sequence of str
        The groups, in this order.
    conf_level : float

    Returns
    -------
    list of GroupInterval

    Examples
    --------
    >>> import numpy as np
    >>> import zavorer
    >>> points = np.array([[0.5], [0.7], [0.6], [0.4], [-0.4], [-0.6], [-0.5], [-0.3]])
    >>> groups = ["expert"] * 4 + ["novice"] * 4
    >>> teams = ["t1", "t1", "t2", "t2", "t3", "t3", "t4", "t4"]   # two speakers per team
    >>> expert, novice = zavorer.group_intervals(points, groups, teams, ["expert", "novice"])
    >>> expert.n_units, expert.n_clusters, expert.estimate.round(3)
    (4, 2, array([0.55]))
    >>> expert.ci_low.round(3), expert.ci_high.round(3), expert.df.round(2)
    (array([0.345]), array([0.755]), array([3.]))
    """
    pts = as_matrix(points)
    labels = np.asarray(list(unit_groups), dtype=object)
    clusters = np.asarray(list(unit_clusters), dtype=object)
    axes = pts.shape[1]
    out = []
    for g in groups:
        member = labels == g
        y = pts[member]
        cl = clusters[member]
        n_clusters = len(set(cl.tolist()))
        est, low, high, df = (_nan(axes) for _ in range(4))
        notes: list[str] = []
        if y.shape[0] >= 2:
            singles = n_clusters == y.shape[0]
            sums = cluster_sums(y, np.ones((y.shape[0], 1)), _labels(cl.tolist()))
            for k in range(axes):
                if singles:
                    # Independent units: the t interval of their mean.
                    m, s = float(y[:, k].mean()), float(y[:, k].std(ddof=1))
                    dof = float(y.shape[0] - 1)
                    half = _t_quantile(conf_level, dof) * s / math.sqrt(y.shape[0])
                    est[k], low[k], high[k], df[k] = m, m - half, m + half, dof
                    continue
                fit = fit_random_intercept(sums, column=k)
                test = fit.contrast(np.array([[1.0]]), conf_level=conf_level)
                est[k], low[k], high[k], df[k] = (
                    float(test.estimate[0]),
                    test.ci_low,
                    test.ci_high,
                    test.df,
                )
                if fit.note:
                    notes.append(f"axis {k + 1}: {fit.note}")
        out.append(GroupInterval(g, int(y.shape[0]), n_clusters, est, low, high, df, notes))
    return out


def _t_quantile(conf_level: float, df: float) -> float:
    stats = quiet_import("scipy.stats")
    return float(stats.t.ppf(0.5 + conf_level / 2.0, df))


def _design(labels: NDArray[np.intp], clusters: NDArray[np.intp]) -> bool:
    """Whether every cluster holds units of one label only."""
    order = np.lexsort((labels, clusters))
    c, g = clusters[order], labels[order]
    same = c[1:] == c[:-1]
    return not bool(np.any(same & (g[1:] != g[:-1])))


def _welch_pair(
    pts: Array, labels: NDArray[np.object_], g1: str, g2: str, conf_level: float
) -> tuple[list[Array], list[str]]:
    """Welch's difference, interval, df, t and p per axis (units are independent replicates)."""
    c = compare_groups(pts, labels.tolist(), g1, g2)
    axes = pts.shape[1]
    diff = c.mean_1 - c.mean_2
    se = np.full(axes, np.nan)
    low, high = _nan(axes), _nan(axes)
    for k in range(axes):
        a, b = pts[labels == g1, k], pts[labels == g2, k]
        s = math.sqrt(float(a.var(ddof=1)) / len(a) + float(b.var(ddof=1)) / len(b))
        se[k] = s
        if math.isfinite(float(c.df[k])) and s > 0:
            half = _t_quantile(conf_level, float(c.df[k])) * s
            low[k], high[k] = diff[k] - half, diff[k] + half
    return [diff, se, low, high, c.df.copy(), c.t.copy(), c.p_t.copy()], []


def group_effects(
    points: ArrayLike,
    unit_groups: Sequence[str],
    unit_clusters: Sequence[str],
    groups: Sequence[str],
    pair: tuple[str, str] | None,
    conf_level: float = 0.95,
    level: str = "conversation",
) -> tuple[PairEffect | None, OverallEffect | None, list[PairEffect]]:
    """The tests of groups at the level of replication, per axis.

    Parameters
    ----------
    points : array_like, shape (units, axes)
        Unit coordinates.
    unit_groups, unit_clusters : sequence of str
        The group and the cluster of every unit.
    groups : sequence of str
        The groups to test (each with at least two units).
    pair : (str, str) or None
        The compared pair.
    conf_level : float
        Level of the intervals; α = 1 − ``conf_level``.
    level : str
        What a cluster is, for the records.

    Returns
    -------
    compared : PairEffect or None
        The compared pair (with several groups, its contrast from the model of all groups,
        Holm-adjusted over the pairs).
    overall : OverallEffect or None
        With three or more groups: the F test per axis.
    pairwise : list of PairEffect
        With three or more groups: every pair, Holm-adjusted over the pairs per axis.

    Examples
    --------
    >>> import numpy as np
    >>> import zavorer
    >>> points = np.array([[0.5], [0.2], [0.6], [0.1], [0.0], [0.3],
    ...                    [-0.1], [0.2], [-0.4], [0.1], [-0.5], [-0.1]])
    >>> groups = ["a"] * 4 + ["b"] * 4 + ["c"] * 4
    >>> teams = ["t1", "t1", "t2", "t2", "t3", "t3", "t4", "t4", "t5", "t5", "t6", "t6"]
    >>> pair, overall, pairs = zavorer.group_effects(
    ...     points, groups, teams, ["a", "b", "c"], pair=("a", "c"))
    >>> pair.estimate.round(3), pair.p_adjusted.round(4)
    (array([0.575]), array([0.0215]))
    >>> overall.F.round(2), overall.df_1, overall.df_2.round(2), overall.p.round(4)
    (array([6.02]), array([2.]), array([9.]), array([0.0219]))
    >>> [(e.group_1, e.group_2, e.p_adjusted.round(4)) for e in pairs]
    [('a', 'b', array([0.1669])), ('a', 'c', array([0.0215])), ('b', 'c', array([0.1646]))]
    """
    pts = as_matrix(points)
    labels = np.asarray(list(unit_groups), dtype=object)
    clusters = np.asarray(list(unit_clusters), dtype=object)
    if len(labels) != pts.shape[0] or len(clusters) != pts.shape[0]:
        raise ZavorerInputError(
            f"{len(labels)} group labels and {len(clusters)} clusters for {pts.shape[0]} points"
        )
    names = list(groups)
    if pair is not None and not set(pair) <= set(names):
        names = list(dict.fromkeys(names + list(pair)))
    keep = np.isin(labels, np.asarray(names, dtype=object))
    pts, labels, clusters = pts[keep], labels[keep], clusters[keep]
    if len(names) < 2 or pts.shape[0] == 0:
        return None, None, []
    axes = pts.shape[1]
    ids = _labels(clusters.tolist())
    n_clusters = int(ids.max()) + 1
    singles = n_clusters == pts.shape[0]
    design = np.column_stack([(labels == g).astype(np.float64) for g in names])
    pairs = [(i, j) for i in range(len(names)) for j in range(i + 1, len(names))]
    # One fit per axis of the model of all the groups tested; contrasts read from it.
    fits: list[RandomInterceptFit] = []
    if not singles:
        sums = cluster_sums(pts, design, ids)
        fits = [fit_random_intercept(sums, column=k) for k in range(axes)]

    def effect(i: int, j: int) -> PairEffect:
        g1, g2 = names[i], names[j]
        both = (labels == g1) | (labels == g2)
        n_cl = len(set(ids[both].tolist()))
        between = _design((labels[both] == g1).astype(np.intp), ids[both])
        notes: list[str] = []
        if singles:
            cols, notes = _welch_pair(pts, labels, g1, g2, conf_level)
            tau, sigma = _nan(axes), _nan(axes)
            method = WELCH
        else:
            cols = [_nan(axes) for _ in range(7)]
            tau, sigma = _nan(axes), _nan(axes)
            row = np.zeros((1, len(names)))
            row[0, i], row[0, j] = 1.0, -1.0
            for k, fit in enumerate(fits):
                if fit.note:
                    notes.append(f"axis {k + 1}: {fit.note}")
                test = fit.contrast(row, conf_level=conf_level)
                values = (
                    float(test.estimate[0]),
                    test.se,
                    test.ci_low,
                    test.ci_high,
                    test.df,
                    test.statistic,
                    test.p,
                )
                for col, v in zip(cols, values):
                    col[k] = v
                tau[k], sigma[k] = fit.cluster_variance, fit.residual_variance
            method = MIXED_MODEL
        return PairEffect(
            group_1=g1,
            group_2=g2,
            n_units=int(both.sum()),
            n_clusters=n_cl,
            estimate=cols[0],
            se=cols[1],
            ci_low=cols[2],
            ci_high=cols[3],
            df=cols[4],
            t=cols[5],
            p=cols[6],
            p_adjusted=_nan(axes),
            cluster_variance=tau,
            residual_variance=sigma,
            between_clusters=between,
            method=method,
            level=level,
            conf_level=conf_level,
            notes=notes,
        )

    if len(names) == 2:
        one = effect(0, 1)
        if pair is not None and pair == (names[1], names[0]):
            one = _flipped(one)
        adjusted = PairEffect(**{**one.__dict__, "p_adjusted": holm_over_axes(one.p)})
        return adjusted, None, []
    every = [effect(i, j) for i, j in pairs]
    p = np.vstack([e.p for e in every])
    for k in range(axes):
        p[:, k] = holm(p[:, k])
    every = [PairEffect(**{**e.__dict__, "p_adjusted": p[n].copy()}) for n, e in enumerate(every)]
    overall = _overall(pts, labels, ids, names, fits, singles, level)
    compared = None
    if pair is not None:
        for e in every:
            if (e.group_1, e.group_2) == pair:
                compared = e
            elif (e.group_2, e.group_1) == pair:
                compared = _flipped(e)
    return compared, overall, every


def _flipped(e: PairEffect) -> PairEffect:
    """The same comparison the other way round (group_2 − group_1)."""
    return PairEffect(
        **{
            **e.__dict__,
            "group_1": e.group_2,
            "group_2": e.group_1,
            "estimate": -e.estimate,
            "ci_low": -e.ci_high,
            "ci_high": -e.ci_low,
            "t": -e.t,
        }
    )


def _overall(
    pts: Array,
    labels: NDArray[np.object_],
    ids: NDArray[np.intp],
    names: list[str],
    fits: list[RandomInterceptFit],
    singles: bool,
    level: str,
) -> OverallEffect:
    axes = pts.shape[1]
    k = len(names)
    F, df1, df2, p = (_nan(axes) for _ in range(4))
    notes: list[str] = []
    if singles:
        stats = quiet_import("scipy.stats")
        for a in range(axes):
            samples = [pts[labels == g, a] for g in names]
            if all(len(s) >= 2 and s.min() < s.max() for s in samples):
                r = stats.alexandergovern(*samples)
                F[a], p[a], df1[a] = float(r.statistic), float(r.pvalue), float(k - 1)
        method = "Alexander–Govern test (one unit per cluster: the units are the replicates)"
    else:
        L = np.zeros((k - 1, k))
        for r in range(k - 1):
            L[r, r], L[r, k - 1] = 1.0, -1.0
        for a, fit in enumerate(fits):
            test = fit.contrast(L)
            F[a], df1[a], df2[a], p[a] = test.statistic, float(test.numerator_df), test.df, test.p
            if fit.note:
                notes.append(f"axis {a + 1}: {fit.note}")
        method = MIXED_MODEL
    return OverallEffect(
        groups=list(names),
        sizes=[int(np.sum(labels == g)) for g in names],
        n_clusters=int(ids.max()) + 1 if len(ids) else 0,
        F=F,
        df_1=df1,
        df_2=df2,
        p=p,
        p_adjusted=holm_over_axes(p),
        method=method,
        level=level,
        notes=notes,
    )


def pair_effect(
    points: ArrayLike,
    unit_groups: Sequence[str],
    unit_clusters: Sequence[str],
    group_1: str,
    group_2: str,
    conf_level: float = 0.95,
    level: str = "conversation",
) -> PairEffect | None:
    """The difference of two groups per axis at the level of replication.

    Parameters
    ----------
    points : array_like, shape (units, axes)
        Unit coordinates.
    unit_groups, unit_clusters : sequence of str
        The group and the cluster of every unit.
    group_1, group_2 : str
        The groups; the effect is ``group_1 − group_2``.
    conf_level : float, default 0.95
        Level of the intervals.
    level : str, default "conversation"
        What a cluster is, for the record.

    Returns
    -------
    PairEffect or None
        As :func:`group_effects` gives the compared pair of two groups.

    Examples
    --------
    >>> import numpy as np
    >>> import zavorer
    >>> points = np.array([[0.5], [0.2], [0.6], [0.1], [0.3], [0.45],
    ...                    [-0.4], [0.1], [-0.5], [-0.1], [0.2], [-0.35]])
    >>> groups = ["expert"] * 6 + ["novice"] * 6
    >>> teams = ["t1", "t1", "t2", "t2", "t3", "t3", "t4", "t4", "t5", "t5", "t6", "t6"]
    >>> effect = zavorer.pair_effect(points, groups, teams, "expert", "novice")
    >>> effect.estimate.round(3), effect.df.round(2), effect.p.round(4)
    (array([0.533]), array([10.]), array([0.0035]))
    >>> effect.ci_low.round(3), effect.ci_high.round(3)
    (array([0.221]), array([0.846]))
    """
    return group_effects(
        points,
        unit_groups,
        unit_clusters,
        [group_1, group_2],
        (group_1, group_2),
        conf_level,
        level,
    )[0]


def _stream(seed: int, label: str) -> np.random.Generator:
    digest = hashlib.sha256(label.encode("utf-8")).digest()
    key = [int.from_bytes(digest[k : k + 4], "little") for k in range(0, 16, 4)]
    return np.random.default_rng(np.random.SeedSequence(seed, spawn_key=key))


def rotation_test(
    networks: ArrayLike,
    unit_groups: Sequence[str],
    unit_clusters: Sequence[str],
    group_1: str,
    group_2: str,
    permutations: int,
    seed: int,
    level: str = "conversation",
) -> RotationTest:
    """Permutation test of the axis through two groups' mean networks.

    The statistic is the distance between the groups' mean normalised networks — what the
    rotated axis 1 separates them by. Each permutation relabels the units (whole clusters
    between the groups when every cluster holds one of them, units within clusters otherwise)
    and rotates again, so the null distribution holds the same selection of the axis.

    Parameters
    ----------
    networks : array_like, shape (units, connections)
        The placed units' networks, normalised to length 1.
    unit_groups, unit_clusters : sequence of str
    group_1, group_2 : str
    permutations : int
        Most random permutations; every distinct one when they number no more.
    seed : int
    level : str

    Returns
    -------
    RotationTest

    Examples
    --------
    >>> import numpy as np
    >>> import zavorer
    >>> rng = np.random.default_rng(0)
    >>> networks = rng.random((8, 3)) + np.repeat([[1, 0, 0], [0, 0, 1]], 4, axis=0)
    >>> groups = ["a"] * 4 + ["b"] * 4
    >>> teams = ["t1", "t1", "t2", "t2", "t3", "t3", "t4", "t4"]
    >>> test = zavorer.rotation_test(networks, groups, teams, "a", "b", permutations=999, seed=1)
    >>> round(test.statistic, 3), round(test.p, 3)   # 4 teams: 6 ways to split them, all taken
    (1.632, 0.333)
    """
    x = as_matrix(networks)
    labels = np.asarray(list(unit_groups), dtype=object)
    clusters = np.asarray(list(unit_clusters), dtype=object)
    both = (labels == group_1) | (labels == group_2)
    x, labels, clusters = x[both], labels[both], clusters[both]
    first = (labels == group_1).astype(np.intp)
    ids = _labels(clusters.tolist())
    n_cl = int(ids.max()) + 1 if len(ids) else 0
    between = _design(first, ids)
    design = "between clusters" if between else "within clusters"

    def result(stat: float, p: float, taken: int, exact: bool, note: str = "") -> RotationTest:
        return RotationTest(
            group_1, group_2, stat, p, taken, exact, design, n_cl, int(len(labels)), level, note
        )

    if first.sum() == 0 or first.sum() == len(first):
        return result(float("nan"), float("nan"), 0, False, "a group has no unit in the space")
    diff = x[first == 1].mean(axis=0) - x[first == 0].mean(axis=0)
    observed = float(np.sqrt(diff @ diff))
    if permutations == 0:
        return result(observed, float("nan"), 0, False, "no permutations asked for")
    reach = observed - 1e-9 * (1.0 + observed)
    if between:
        sums = np.zeros((n_cl, x.shape[1]))
        np.add.at(sums, ids, x)
        counts = np.bincount(ids, minlength=n_cl).astype(np.float64)
        cluster_first = np.zeros(n_cl, dtype=np.intp)
        cluster_first[ids] = first
        ones = int(cluster_first.sum())
        if n_cl - ones < 1 or ones < 1:
            return result(observed, float("nan"), 0, False, "a group lies in no cluster")
        total = math.comb(n_cl, ones)

        def stats_of(assign: NDArray[np.float64]) -> Array:
            n1 = assign @ counts
            n2 = counts.sum() - n1
            s1 = assign @ sums
            s2 = sums.sum(axis=0)[None, :] - s1
            d = s1 / n1[:, None] - s2 / n2[:, None]
            out: Array = np.sqrt((d * d).sum(axis=1))
            return out

        if total <= permutations:
            hits = 0
            batch: list[NDArray[np.float64]] = []
            for combo in itertools.combinations(range(n_cl), ones):
                row = np.zeros(n_cl)
                row[list(combo)] = 1.0
                batch.append(row)
                if len(batch) == 256:
                    hits += int(np.sum(stats_of(np.array(batch)) >= reach))
                    batch = []
            if batch:
                hits += int(np.sum(stats_of(np.array(batch)) >= reach))
            if total == 1:
                return result(observed, float("nan"), 1, True, "one assignment only: no test")
            return result(observed, hits / total, total, True)
        rng = _stream(seed, f"rotation\x00{group_1}\x00{group_2}")
        base = np.broadcast_to(cluster_first.astype(np.float64), (64, n_cl))
        hits = drawn = 0
        while drawn < permutations:
            assign = rng.permuted(base, axis=1)[: permutations - drawn]
            hits += int(np.sum(stats_of(assign) >= reach))
            drawn += len(assign)
        return result(observed, (1 + hits) / (1 + drawn), drawn, False)
    # Within clusters: shuffle the labels of each cluster's units among themselves.
    order = np.argsort(ids, kind="stable")
    xs, ids_s, first_s = x[order], ids[order], first[order]
    starts = np.flatnonzero(np.r_[True, ids_s[1:] != ids_s[:-1]])
    ends = np.r_[starts[1:], len(ids_s)]
    rng = _stream(seed, f"rotation\x00{group_1}\x00{group_2}")
    n1 = int(first_s.sum())
    n2 = len(first_s) - n1
    total_sum = xs.sum(axis=0)
    hits = drawn = 0
    while drawn < permutations:
        size = min(64, permutations - drawn)
        assign = np.empty((size, len(first_s)))
        for a, b in zip(starts.tolist(), ends.tolist()):
            assign[:, a:b] = rng.permuted(
                np.broadcast_to(first_s[a:b].astype(np.float64), (size, b - a)), axis=1
            )
        s1 = assign @ xs
        d = s1 / n1 - (total_sum[None, :] - s1) / n2
        hits += int(np.sum(np.sqrt((d * d).sum(axis=1)) >= reach))
        drawn += size
    return result(observed, (1 + hits) / (1 + drawn), drawn, False)


def drift_test(
    moves: ArrayLike,
    unit_clusters: Sequence[str],
    units: Sequence[str],
    conf_level: float = 0.95,
    level: str = "conversation",
) -> DriftTest | None:
    """The mean move of units over their conversations, per axis, tested over clusters.

    Parameters
    ----------
    moves : array_like, shape (paths, axes)
        Per unit path: the projection of its second half's network minus its first half's.
    unit_clusters : sequence of str
        The cluster of every path's unit.
    units : sequence of str
        The unit of every path.
    conf_level : float
    level : str

    Returns
    -------
    DriftTest or None
        ``None`` with fewer than two paths. ``towards`` and ``away`` are left empty (the caller
        reads them from the loadings).

    Examples
    --------
    >>> import numpy as np
    >>> import zavorer
    >>> moves = np.array([[0.2, 0.1], [0.3, -0.1], [0.1, 0.05],    # late − early, per unit
    ...                   [0.25, -0.2], [0.15, 0.0], [0.3, -0.05]])
    >>> units = ["Ann", "Ben", "Cai", "Dee", "Eve", "Fay"]
    >>> test = zavorer.drift_test(moves, ["c1", "c1", "c2", "c2", "c3", "c3"], units)
    >>> test.n_clusters, test.estimate.round(3), test.p_adjusted.round(4)
    (3, array([ 0.217, -0.033]), array([0.0026, 0.4838]))
    """
    m = as_matrix(moves)
    if m.shape[0] < 2:
        return None
    axes = m.shape[1]
    ids = _labels(list(unit_clusters))
    n_cl = int(ids.max()) + 1
    est, low, high, se, df, t, p = (_nan(axes) for _ in range(7))
    notes: list[str] = []
    if n_cl == m.shape[0]:
        # One path per cluster: the paths are the replicates (a one-sample t test).
        for k in range(axes):
            y = m[:, k]
            s = float(y.std(ddof=1)) / math.sqrt(len(y))
            dof = float(len(y) - 1)
            est[k], se[k], df[k] = float(y.mean()), s, dof
            if s > 0:
                t[k] = est[k] / s
                half = _t_quantile(conf_level, dof) * s
                low[k], high[k] = est[k] - half, est[k] + half
                p[k] = _t_two_sided(float(t[k]), dof)
    else:
        sums = cluster_sums(m, np.ones((m.shape[0], 1)), ids)
        for k in range(axes):
            fit = fit_random_intercept(sums, column=k)
            test = fit.contrast(np.array([[1.0]]), conf_level=conf_level)
            est[k], se[k], low[k], high[k] = (
                float(test.estimate[0]),
                test.se,
                test.ci_low,
                test.ci_high,
            )
            df[k], t[k], p[k] = test.df, test.statistic, test.p
            if fit.note:
                notes.append(f"axis {k + 1}: {fit.note}")
    return DriftTest(
        n_moves=int(m.shape[0]),
        n_units=len(set(units)),
        n_clusters=n_cl,
        estimate=est,
        ci_low=low,
        ci_high=high,
        se=se,
        df=df,
        t=t,
        p=p,
        p_adjusted=holm_over_axes(p),
        conf_level=conf_level,
        method=DRIFT_TEST,
        level=level,
        towards=[],
        away=[],
        notes=notes,
    )


def _t_two_sided(t: float, df: float) -> float:
    stats = quiet_import("scipy.stats")
    return float(2.0 * stats.t.sf(abs(t), df))
