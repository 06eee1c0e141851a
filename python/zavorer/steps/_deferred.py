"""SciPy's modules imported on first use, with the warning filters left as the user set them.

SciPy (and statsmodels) install warning filters of their own on import; the filters are the
user's. Deferred as well: they take most of a second to import, and only some tests need them.
"""

from __future__ import annotations

import importlib
import warnings
from typing import Any

__all__ = ["quiet_import"]


def quiet_import(name: str) -> Any:
    """Import module ``name``, restoring the warning filters afterwards."""
    with warnings.catch_warnings():
        return importlib.import_module(name)
