import math

import numpy as np
import pytest


@pytest.fixture
def rng():
    return np.random.default_rng(20261215)  # fixed, so a failure reproduces


@pytest.fixture
def coded_lines(rng):
    """12 lines × 5 codes of 0/1 flags, the shape most callables take."""
    return (rng.random((12, 5)) < 0.4).astype(np.float64)


def signature_line(func):
    """The signature line nanobind puts first in a callable's __doc__."""
    return func.__doc__.split("\n", 1)[0]


def misaligned(a):
    """A writable float64 copy of `a` whose data sits one byte off the 8-byte alignment."""
    a = np.asarray(a, dtype=np.float64)
    out = np.frombuffer(bytearray(a.nbytes + 1), np.float64, a.size, offset=1).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned and out.flags.writeable
    return out


def arma_mean(x):
    """Armadillo's mean: even and odd positions summed apart (an odd last entry joins the even
    sum), added, divided by n; a result that is not finite is redone as a running mean."""
    n = len(x)
    even = odd = 0.0
    for k in range(0, n - 1, 2):
        even += x[k]
        odd += x[k + 1]
    if n % 2:
        even += x[n - 1]
    m = (even + odd) / n
    if math.isfinite(m):
        return m
    r = 0.0
    for k in range(0, n - 1, 2):
        r = r + (x[k] - r) / (k + 1)
        r = r + (x[k + 1] - r) / (k + 2)
    if n % 2:
        r = r + (x[n - 1] - r) / n
    return r


def critical_value(conf_level, df):
    """The t critical value mean_ci uses for n = df + 1 rows, read back exactly: the column
    (n − 1, −1, …, −1) has mean 0 and sample variance n, both exact, so sd/√n is exactly 1 and
    the upper bound is the critical value itself."""
    from _ovik import modeling

    n = df + 1
    column = np.array([n - 1.0] + [-1.0] * (n - 1))[:, None]
    got = modeling.mean_ci(column, conf_level)
    assert got[0, 0] == 0.0
    return got[0, 2]


def reference_iqr(x):
    """Q3 − Q1 by type-7 quartiles of a full sort, written out as the definition states them,
    in Python floats; NaN for values holding NaN."""
    s = sorted(float(v) for v in x)
    if any(math.isnan(v) for v in s):
        return math.nan
    n = len(s)
    if n == 1:
        return 0.0

    def quantile(p):
        h = (n - 1) * p
        i = math.floor(h)
        g = h - i
        return (1.0 - g) * s[i] + g * s[i + 1] if i + 1 < n else s[n - 1]

    return quantile(0.75) - quantile(0.25)


def refusal_message(func, *args, **kwargs):
    """nanobind's whole message when a call with these arguments matches no signature of func."""
    invoked = [type(a).__name__ for a in args]
    if kwargs:
        invoked.append(
            "kwargs = { " + ", ".join(f"{k}: {type(v).__name__}" for k, v in kwargs.items()) + " }"
        )
    return (
        f"{func.__name__}(): incompatible function arguments. The following argument types are "
        f"supported:\n    1. {signature_line(func)}\n\nInvoked with types: {', '.join(invoked)}"
    )
