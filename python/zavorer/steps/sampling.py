"""Fixed-seed samples that keep every group, for what cannot show every unit.

The figures draw, and the interactive report carries, at most a stated number of units; above
it both take the same kind of sample, so that a group is never left out and a run always shows
the same units.
"""

from __future__ import annotations

import numpy as np
from numpy.typing import NDArray

__all__ = ["SAMPLE_SEED", "group_sample"]

# Any fixed value: the same table always gives the same sample.
SAMPLE_SEED = 20_240_601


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
