"""How well a space keeps the units' distances, estimated on samples where the units are many.

The fit is the correlation of the units' pairwise distances in the space with those of their
networks; above :data:`FIT_UNITS` units it is estimated on fixed-seed samples, with an interval.
"""

from __future__ import annotations

import importlib
import warnings
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike, NDArray

from _ovik import trajectory

from .._arrays import as_matrix
from ..errors import ZavorerInputError

__all__ = [
    "DEGENERATE_SS",
    "FIT_UNITS",
    "FIT_SEED",
    "FIT_DRAWS",
    "FIT_LEVEL",
    "FitEstimate",
    "fit_estimate",
    "estimate_from_rows",
    "reading_agreement",
    "distance_fit",
]

Array = NDArray[np.float64]


# dist_dist_correlation's own threshold on the sums of squared deviations.
DEGENERATE_SS = 1e-12


# Above this many units the fit is estimated on a random sample of this many: the exact fit
# correlates all n·(n−1)/2 distances, whose memory and time grow with the square of n.
FIT_UNITS = 2000


# Fixed seed of the samples: the same configurations always give the same estimate.
FIT_SEED = 20_731_405


# Further independent samples of the same size whose spread gives the interval.
FIT_DRAWS = 9


FIT_LEVEL = 0.95


def _distances(x: Array) -> Array:
    """All pairwise distances (i < j, row-major), one row at a time to bound the memory."""
    n = x.shape[0]
    out: Array = np.empty(n * (n - 1) // 2)
    at = 0
    for k in range(n - 1):
        d = np.sqrt(((x[k] - x[k + 1 :]) ** 2).sum(axis=1))
        out[at : at + d.size] = d
        at += d.size
    return out


def _fit(a: Array, b: Array) -> tuple[float, str]:
    """The exact fit of two configurations with the same rows, with why it is undefined."""
    n = a.shape[0]
    if n < 3:
        return float("nan"), f"undefined for {n} units (a correlation needs three distances)"
    # The core correlates NaN distances into 0.0: a fit it cannot have.
    if not (np.isfinite(a).all() and np.isfinite(b).all()):
        return float("nan"), "undefined: a unit has a coordinate that is not finite"
    r = float(trajectory.dist_dist_correlation(a, b))
    # 0.0 is also what the core returns for distances that do not vary: look only then.
    if r == 0.0:
        for d in (_distances(a), _distances(b)):
            if float(((d - d.mean()) ** 2).sum()) <= DEGENERATE_SS:
                return float("nan"), "undefined: all pairwise unit distances are equal"
    return r, ""


@dataclass(frozen=True)
class FitEstimate:
    """The correlation of pairwise unit distances in two configurations, exact or estimated.

    Up to ``max_units`` units the fit is exact: every pairwise distance takes part. Above, the
    exact fit would need two vectors of n·(n−1)/2 distances, so it is estimated on a fixed
    random sample of ``max_units`` units (drawn without replacement with
    ``numpy.random.default_rng`` from a fixed seed, then sorted): the same configurations give
    the same estimate, bit for bit.

    The interval comes from ``draws`` further samples of the same size, drawn independently
    from all units with their own fixed seeds: their spread is the spread of the estimator
    itself, sampling without replacement included (a sample close to all units varies
    little). The estimate and the further fits are independent, so with s the further fits'
    standard deviation, ``fit ± t·s`` (t the 97.5 % quantile of Student's t with draws − 1
    degrees of freedom, clipped to [−1, 1]) is a 95 % interval for the expected fit of a sample,
    which differs from the fit of all units by a bias of order 1/sample size, far below the
    spread. A correlation of thousands of distances is close to normal; the t quantile pays
    for estimating s from few draws. A bootstrap within the one sample is not used: a unit
    drawn twice adds distances of zero in both configurations, which pulls the correlation up,
    and it ignores that the sample is a large part of the units.

    Attributes
    ----------
    fit : float
        The fit (exact, or estimated on the sample); NaN where undefined.
    note : str
        Why ``fit`` is undefined, or "".
    n_units : int
        Units (rows) of the configurations.
    sample_size : int
        Units the fit was computed on: ``n_units`` when exact.
    low, high : float
        The 95 % interval; NaN when exact, when the fit is undefined or when a further sample's
        distances do not vary.
    draws : int
        Further samples behind the interval; 0 when exact.
    """

    fit: float
    note: str
    n_units: int
    sample_size: int
    low: float
    high: float
    draws: int

    @property
    def exact(self) -> bool:
        """Whether every unit took part."""
        return self.sample_size == self.n_units


def _pair(x: ArrayLike, y: ArrayLike) -> tuple[Array, Array]:
    a, b = as_matrix(x), as_matrix(y)
    # The core reads rows of both without comparing their counts.
    if a.shape[0] != b.shape[0]:
        raise ZavorerInputError(
            f"the two configurations place {a.shape[0]} and {b.shape[0]} units; "
            "their pairwise distances cannot be compared"
        )
    return a, b


def _limit(max_units: int | None) -> int:
    limit = FIT_UNITS if max_units is None else max_units
    if isinstance(limit, bool) or not isinstance(limit, (int, np.integer)) or limit < 3:
        raise ZavorerInputError(f"max_units must be an integer of at least 3, got {limit!r}")
    return int(limit)


def _samples(n: int, size: int, seed: int, count: int) -> list[NDArray[np.intp]]:
    """``count`` independent sorted samples of ``size`` of ``n`` rows; the first never
    depends on ``count``."""
    children = np.random.SeedSequence(seed).spawn(count)
    return [np.sort(np.random.default_rng(c).choice(n, size=size, replace=False)) for c in children]


class _Taken:
    """The rows of a configuration that its samples read, fetched once."""

    def __init__(
        self, take: Callable[[NDArray[np.intp]], Array], samples: list[NDArray[np.intp]]
    ) -> None:
        self.rows = np.unique(np.concatenate(samples))
        self.values = as_matrix(take(self.rows))

    def __getitem__(self, idx: NDArray[np.intp]) -> Array:
        out: Array = self.values[np.searchsorted(self.rows, idx)]
        return out


def _sampled_note(note: str, size: int, n: int) -> str:
    return note.replace(
        "undefined:", f"undefined on a fixed random sample of {size:,} of {n:,} units:", 1
    )


def fit_estimate(
    x: ArrayLike,
    y: ArrayLike,
    *,
    max_units: int | None = None,
    seed: int = FIT_SEED,
    draws: int = FIT_DRAWS,
) -> FitEstimate:
    """Correlation of the pairwise distances of two configurations, with its sample and interval.

    Exact up to ``max_units`` units, estimated on a fixed random sample above, with a 95 %
    interval (see :class:`FitEstimate` for the rule and why this interval). The estimate costs
    ``1 + draws`` exact fits of ``max_units`` units whatever the number of units.

    Parameters
    ----------
    x, y : array_like, shape (n, p) and (n, q)
        The same n objects in two spaces.
    max_units : int, optional
        The most units fitted exactly (at least 3); :data:`FIT_UNITS` by default.
    seed : int
        Seed of the samples.
    draws : int
        Further samples behind the interval (at least 2).

    Returns
    -------
    FitEstimate

    Raises
    ------
    ZavorerInputError
        When the configurations place different numbers of units, or ``max_units`` or
        ``draws`` are out of range.
    """
    a, b = _pair(x, y)
    return estimate_from_rows(lambda idx: a[idx], b, max_units=max_units, seed=seed, draws=draws)


def estimate_from_rows(
    take: Callable[[NDArray[np.intp]], Array],
    y: ArrayLike,
    *,
    max_units: int | None = None,
    seed: int = FIT_SEED,
    draws: int = FIT_DRAWS,
) -> FitEstimate:
    """:func:`fit_estimate` of a first configuration known only by the rows ``take`` gives.

    For a configuration too large to hold (unit networks kept on a cluster): the estimate
    reads only the rows of its samples (every row up to ``max_units``), and equals
    :func:`fit_estimate` on the whole configuration bit for bit.

    Parameters
    ----------
    take : callable
        ``take(rows)`` returns the first configuration's rows (sorted indices), in that order.
    y : array_like, shape (n, q)
        The second configuration, whole: its rows count the units.
    max_units, seed, draws
        As for :func:`fit_estimate`.
    """
    b = as_matrix(y)
    limit = _limit(max_units)
    if isinstance(draws, bool) or not isinstance(draws, (int, np.integer)) or draws < 2:
        raise ZavorerInputError(f"draws must be an integer of at least 2, got {draws!r}")
    n = b.shape[0]
    nan = float("nan")
    if n <= limit:
        fit, note = _fit(as_matrix(take(np.arange(n, dtype=np.intp))), b)
        return FitEstimate(fit, note, n, n, nan, nan, 0)
    samples = _samples(n, limit, seed, 1 + int(draws))
    a = _Taken(take, samples)
    fit, note = _fit(a[samples[0]], b[samples[0]])
    if note:
        return FitEstimate(nan, _sampled_note(note, limit, n), n, limit, nan, nan, int(draws))
    others = np.array([_fit(a[idx], b[idx])[0] for idx in samples[1:]])
    low = high = nan
    if np.isfinite(others).all():
        # Deferred, and without the warning filters SciPy installs on import: they are the user's.
        with warnings.catch_warnings():
            special = importlib.import_module("scipy.special")
        t = float(special.stdtrit(others.size - 1, 0.5 + FIT_LEVEL / 2))
        half = t * float(np.std(others, ddof=1))
        low, high = max(-1.0, fit - half), min(1.0, fit + half)
    return FitEstimate(fit, "", n, limit, low, high, int(draws))


def reading_agreement(points: ArrayLike, other_points: ArrayLike) -> tuple[float, int | None]:
    """How alike the two readings of the window place the same units.

    Parameters
    ----------
    points, other_points : array_like, shape (units, axes)
        The same units, in the same order, in the space of each reading.

    Returns
    -------
    fit : float
        Correlation of their pairwise distances (:func:`distance_fit`).
    sample : int or None
        The sample's size where the correlation was estimated on a sample of the units.
    """
    fit, _ = distance_fit(points, other_points)
    n = np.asarray(points).shape[0]
    return fit, (FIT_UNITS if n > FIT_UNITS else None)


def distance_fit(x: ArrayLike, y: ArrayLike) -> tuple[float, str]:
    """Correlation of the pairwise distances of two configurations, with why it is undefined.

    ``dist_dist_correlation`` returns 0.0 for fewer than three points or for distances that do
    not vary; a correlation is undefined there, not zero, so those cases come back as NaN.
    Above :data:`FIT_UNITS` units the fit is the estimate of :func:`fit_estimate` on its fixed
    random sample (without the interval, so it costs one exact fit of ``FIT_UNITS`` units).

    Parameters
    ----------
    x, y : array_like, shape (n, p) and (n, q)
        The same n objects in two spaces.

    Returns
    -------
    fit : float
    note : str
        Why the fit is undefined, or "".

    Raises
    ------
    ZavorerInputError
        When the configurations place different numbers of units.
    """
    a, b = _pair(x, y)
    limit = _limit(None)
    n = a.shape[0]
    if n <= limit:
        return _fit(a, b)
    idx = _samples(n, limit, FIT_SEED, 1)[0]
    fit, note = _fit(a[idx], b[idx])
    return fit, _sampled_note(note, limit, n)
