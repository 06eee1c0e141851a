"""Typed calls of the package's compiled kernels (:mod:`zavorer._kernels`).

The kernel takes its integer arguments exactly as int64 (seeds as uint64) C-contiguous arrays
and returns a dict of arrays; these helpers hand it the arrays it takes and give its results
back as a record with one typed field per array, and the p-value rule in one place.
"""

from __future__ import annotations

import hashlib
from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike, NDArray

from .. import _kernels

__all__ = ["PairsFollowing", "follow_pairs", "pair_seed", "nesting_rule"]


@dataclass(frozen=True)
class PairsFollowing:
    """The sweep and permutation test of ordered pairs of one conversation, a row per pair.

    Attributes
    ----------
    lag : ndarray of int64, shape (m,)
        l*, the shortest lag whose contrast is within 1e-12 (relative) of the statistic; 0
        without a finite contrast.
    statistic : ndarray of float64, shape (m,)
        S, the largest finite contrast C(l) (NaN without one).
    contrast : ndarray of float64, shape (m, L)
        C(1 … L): the mean over the follower's lines with both matches of the distance to the
        leader's next line at least l ahead minus that to its latest line at least l back.
    paired : ndarray of int64, shape (m, L)
        Follower lines with both matches at each lag.
    distance : ndarray of float64, shape (m, 2L + 1)
        Mean distance d(−L … +L) (column l + L for lag l; NaN where nothing matched, and at 0).
    matched : ndarray of int64, shape (m, 2L + 1)
        Follower lines matched at each lag.
    draws : ndarray of int64, shape (m,)
        Arrangements of the follower's lines evaluated.
    hits : ndarray of int64, shape (m,)
        Arrangements whose statistic reached S.
    exact : ndarray of bool, shape (m,)
        Every arrangement was evaluated once.
    stopped : ndarray of bool, shape (m,)
        The random draws stopped at the ``stop_after``-th that reached S.
    stop_after : int
        The stopping rule the test ran with (0: never stopped early).
    """

    lag: NDArray[np.int64]
    statistic: NDArray[np.float64]
    contrast: NDArray[np.float64]
    paired: NDArray[np.int64]
    distance: NDArray[np.float64]
    matched: NDArray[np.int64]
    draws: NDArray[np.int64]
    hits: NDArray[np.int64]
    exact: NDArray[np.bool_]
    stopped: NDArray[np.bool_]
    stop_after: int

    def p_values(self) -> NDArray[np.float64]:
        """One-sided p-value of every pair.

        Returns
        -------
        ndarray of float64, shape (m,)
            hits / draws when exact, stop_after / draws when stopped, (1 + hits) / (1 + draws)
            otherwise; NaN where nothing was permuted.
        """
        draws = self.draws.astype(np.float64)
        hits = self.hits.astype(np.float64)
        with np.errstate(divide="ignore", invalid="ignore"):
            p = np.where(
                self.exact,
                hits / draws,
                np.where(self.stopped, self.stop_after / draws, (1.0 + hits) / (1.0 + draws)),
            )
        out: NDArray[np.float64] = np.where(self.draws > 0, p, np.nan)
        return out


def _checked(values: ArrayLike, name: str) -> NDArray[np.generic]:
    a = np.asarray(values)
    if a.size and a.dtype.kind not in "iu":
        raise TypeError(f"follow_pairs: {name} must hold integers, not {a.dtype}")
    return a


def _int64(values: ArrayLike, name: str) -> NDArray[np.int64]:
    return np.ascontiguousarray(_checked(values, name), dtype=np.int64)


def _uint64(values: ArrayLike, name: str) -> NDArray[np.uint64]:
    a = _checked(values, name)
    if a.size and a.dtype.kind == "i" and int(a.min()) < 0:
        raise ValueError(f"follow_pairs: {name} must be >= 0")
    return np.ascontiguousarray(a, dtype=np.uint64)


def follow_pairs(
    networks: ArrayLike,
    units: ArrayLike,
    leaders: ArrayLike,
    followers: ArrayLike,
    *,
    max_lag: int,
    draws: ArrayLike,
    seeds: ArrayLike,
    stop_after: int,
    block: int = 0,
) -> PairsFollowing:
    """Sweep and test ordered pairs of one conversation (:func:`zavorer._kernels.follow_pairs`).

    Parameters
    ----------
    networks : array_like, shape (n_lines, p)
        Every line's network, row = the line's position in the conversation.
    units : array_like of int, shape (n_lines,)
        The unit index of every line.
    leaders, followers : array_like of int, shape (m,)
        The ordered pairs.
    max_lag : int
        L >= 1.
    draws : array_like of int, shape (m,) or scalar
        Most arrangements per pair (0: the observed sweep only).
    seeds : array_like of int, shape (m,)
        Each pair's stream (0 … 2**64 − 1), e.g. from :func:`pair_seed`.
    stop_after : int
        Besag–Clifford stop after this many reaching draws (0: never).
    block : int, default 0
        Permute within consecutive blocks of this many follower lines (0: all of them).

    Returns
    -------
    PairsFollowing
    """
    lead = _int64(leaders, "leaders")
    drawn = np.asarray(draws)
    if drawn.ndim == 0:  # one count for every pair
        drawn = np.full(lead.shape[0] if lead.ndim == 1 else 0, drawn)
    r = _kernels.follow_pairs(
        np.ascontiguousarray(networks, dtype=np.float64),
        _int64(units, "units"),
        lead,
        _int64(followers, "followers"),
        max_lag,
        _int64(drawn, "draws"),
        _uint64(seeds, "seeds"),
        stop_after,
        block,
    )
    return PairsFollowing(
        lag=r["lag"],
        statistic=r["statistic"],
        contrast=r["contrast"],
        paired=r["paired"],
        distance=r["distance"],
        matched=r["matched"],
        draws=r["draws"],
        hits=r["hits"],
        exact=r["exact"],
        stopped=r["stopped"],
        stop_after=stop_after,
    )


def pair_seed(seed: int, *names: str) -> int:
    """A 64-bit stream for one pair: the run's seed and the pair's names, nothing else.

    Parameters
    ----------
    seed : int
        The run's seed (0 … 2**63 − 1).
    *names : str
        The conversation, the leader and the follower.

    Returns
    -------
    int
        In 0 … 2**64 − 1; the same on every platform and in every process.
    """
    digest = hashlib.sha256(seed.to_bytes(8, "little"))
    for name in names:
        raw = name.encode("utf-8")
        digest.update(len(raw).to_bytes(8, "little") + raw)  # no two name lists read alike
    return int.from_bytes(digest.digest()[:8], "little")


def nesting_rule(
    counts: NDArray[np.int64], threshold: float, min_rows: int
) -> tuple[NDArray[np.int64], NDArray[np.float64], NDArray[np.int64]]:
    """The core's nesting rule on a co-occurrence table: (pairs, containment, duplicates)."""
    found = _kernels.nesting_rule(
        np.ascontiguousarray(counts, dtype=np.int64), float(threshold), int(min_rows)
    )
    return found["pairs"], found["containment"], found["duplicates"]
