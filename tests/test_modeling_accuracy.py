"""Accuracy of the t critical value of mean_ci and of the Welch p-value of group_stats.

Oracles: closed forms where they exist (df = 1 and 2), otherwise SciPy's forward distribution
function `scipy.special.stdtr`, which is sharp to a few ulps in every SciPy version (unlike
`t.ppf`, which older versions computed to ~5e-9 only). A critical value t is checked by how far
stdtr(df, −t) lands from the tail it was asked for, converted to an error in t through the density.

The critical value comes from a safeguarded Newton iteration in x = df/(t² + df) that stops once
a step is below 1e-13·x. For large df and moderate t, x is close to 1 and that absolute
tolerance is a relative error of about 0.5e-13/(1 − x) in t: ~1e-10 from df ≈ 1000, up to
~1.5e-9 at df = 1e4 … 1e5. The tolerances below are those measured bounds with some room.
"""

import math

import numpy as np
import pytest

from _ovik import modeling

from conftest import critical_value

special = pytest.importorskip("scipy.special")
stats = pytest.importorskip("scipy.stats")

CONF_LEVELS = [0.5, 0.6, 0.7, 0.8, 0.9, 0.95, 0.975, 0.99, 0.995, 0.999, 0.9995, 0.9999]


def tail(conf_level):
    """1 − p for the p that mean_ci asks the quantile of (exact in double for p ≥ 0.5)."""
    return 1.0 - (1.0 - (1.0 - conf_level) * 0.5)


def relative_error_in_t(t, df, upper_tail):
    return abs(special.stdtr(df, -t) - upper_tail) / (stats.t.pdf(t, df) * t)


@pytest.mark.parametrize(
    "df, rtol",
    [(df, 1e-10) for df in (1, 2, 3, 4, 5, 7, 10, 15, 24, 30, 50, 99, 200, 500)]
    + [(df, 3e-9) for df in (1000, 2000, 5000, 10000, 30000, 100000)],
)
def test_critical_value_against_stdtr(df, rtol):
    for conf in CONF_LEVELS:
        t = critical_value(conf, df)
        assert relative_error_in_t(t, df, tail(conf)) < rtol, conf


@pytest.mark.parametrize("conf", CONF_LEVELS)
def test_critical_value_closed_forms(conf):
    # df = 1: t = cot(π(1 − p)); df = 2: t = (2p − 1)/√(2p(1 − p)), both from the exact tail.
    a = tail(conf)
    p = 1.0 - a
    assert critical_value(conf, 1) == pytest.approx(1.0 / math.tan(math.pi * a), rel=1e-12)
    assert critical_value(conf, 2) == pytest.approx((p - a) / math.sqrt(2.0 * p * a), rel=1e-12)


def test_welch_pvalue_against_stdtr(rng):
    # Group sizes from 2 to 50,000 (df up to ~1.2e5), shifts that give t from 0 to ~30.
    shifts = np.array([0.0, 0.001, 0.05, 0.3, 1, 2, 4, 8, 15, 30])
    for n in (2, 3, 5, 10, 30, 100, 1000, 10000, 50000):
        g1 = rng.normal(size=(n, shifts.size)) + shifts * math.sqrt(2.0 / n)
        g2 = 1.3 * rng.normal(size=(n + n // 3, shifts.size))
        r = modeling.group_stats(g1, g2)
        expected = 2.0 * special.stdtr(r.df, -np.abs(r.t))
        # Two limits of I_x(df/2, 1/2) at x = df/(t² + df). The log-gamma terms of the beta
        # function lose ~df·ln(df) ulps; near the mean the complement 1 − (…) is taken, so that
        # is an absolute error in p (~2e-9 relative at df ≈ 1e5, p ≈ 0.1). And x rounds to 1 as
        # |t| → 0, so p ≈ 1 keeps only ~df/|t| ulps.
        atol = 1e-11 + 4e-16 * r.df * np.log(r.df) + 5e-17 * r.df / np.abs(r.t)
        assert np.all(np.abs(r.pvalue_t - expected) <= atol), n
