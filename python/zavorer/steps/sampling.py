"""Fixed-seed samples that keep every group, for what cannot show every unit.

The figures draw, and the interactive report carries, at most a stated number of units; above
it both take the same kind of sample, so that a group is never left out and a run always shows
the same units.
"""

from __future__ import annotations

import numpy as np
from numpy.typing import NDArray

from ..records import Records
from .following import Following

__all__ = [
    "SAMPLE_SEED",
    "group_sample",
    "listed_pairs",
    "shown_units",
    "PAIRS_SHOWN",
    "UNITS_IN_PAGE",
]

# Any fixed value: the same table always gives the same sample.
SAMPLE_SEED = 20_240_601
# Following pairs the page lists (by q-value) when a table is too large to keep every sweep.
PAIRS_SHOWN = 1000
# Units whose place, network and trajectories the page carries at most. Above, a fixed-seed
# sample from every group plus the units of the listed pairs: every unit of 10^7 lines would
# make a page of ~150 MB, more than a browser opens well. Names stay for all (lines and pairs
# refer to them); units.csv and the other tables keep every unit. A cluster run whose unit
# networks stay on the workers brings back the networks of these units only.
UNITS_IN_PAGE = 25_000


def group_sample(labels: list[str], limit: int) -> NDArray[np.intp]:
    """Indices of at most ``limit`` items, every label kept, in their original order.

    Each label gets a share of ``limit`` proportional to its size (at least one item; the
    remainders go to the largest fractions), drawn without replacement from a generator with a
    fixed seed: the same labels always give the same sample. Up to ``limit`` items: all of them.
    """
    n = len(labels)
    if n <= limit:
        return np.arange(n)
    names, inverse = np.unique(np.asarray(labels, dtype=str), return_inverse=True)
    sizes = np.bincount(inverse, minlength=len(names)).astype(np.int64)
    share = sizes * (limit / n)
    quota = np.minimum(np.maximum(np.floor(share).astype(np.int64), 1), sizes)
    # Largest remainders first; more labels than ``limit`` keep one item each.
    by_remainder = np.argsort(-(share - np.floor(share)), kind="stable")
    while quota.sum() < limit:
        for k in by_remainder:
            if quota.sum() < limit and quota[k] < sizes[k]:
                quota[k] += 1
    while quota.sum() > limit and quota.max() > 1:
        quota[int(np.argmax(quota))] -= 1
    rng = np.random.default_rng(SAMPLE_SEED)
    chosen = [
        rng.choice(np.flatnonzero(inverse == k), size=int(q), replace=False)
        for k, q in enumerate(quota)
    ]
    return np.sort(np.concatenate(chosen))


def listed_pairs(following: Records[Following], sweeps_kept: bool) -> Records[Following]:
    """The following pairs the page lists: all with a sweep, or the best by q-value.

    Parameters
    ----------
    following : Records of Following
        Every tested pair.
    sweeps_kept : bool
        Whether the analysis kept its lines (and with them every pair's sweep).
    """
    if sweeps_kept:
        return following.take(np.flatnonzero(np.diff(following.offsets("sweep")) > 0))
    # A table too large for its lines keeps no sweeps either: the best pairs, by q then p.
    shown = np.flatnonzero(following.column("result") != "not estimable")
    q = np.nan_to_num(following.column("q_value")[shown], nan=2.0)
    p = np.nan_to_num(following.column("p_value")[shown], nan=2.0)
    return following.take(shown[np.lexsort((p, q))][:PAIRS_SHOWN])


def shown_units(
    units: list[str], unit_groups: list[str], pairs: Records[Following], lines_kept: bool
) -> NDArray[np.bool_]:
    """Which units the page places: all, or a sample from every group and the listed pairs'.

    Parameters
    ----------
    units, unit_groups : list of str
        Every unit and its group, in the analysis's order.
    pairs : Records of Following
        The pairs the page lists (:func:`listed_pairs`).
    lines_kept : bool
        Whether the analysis kept its lines (then every unit the lines name is reachable).
    """
    n = len(units)
    if n <= UNITS_IN_PAGE:
        return np.ones(n, dtype=bool)
    shown = np.zeros(n, dtype=bool)
    shown[group_sample(unit_groups, UNITS_IN_PAGE)] = True
    if not lines_kept:
        index = {u: k for k, u in enumerate(units)}
        for name in (*pairs.column("leader").tolist(), *pairs.column("follower").tolist()):
            shown[index[name]] = True
    return shown
