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
