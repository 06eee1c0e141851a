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


def docstring_body(func):
    """The documented text after the generated signature line (None when there is none)."""
    parts = func.__doc__.split("\n\n", 1)
    return parts[1] if len(parts) == 2 else None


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
