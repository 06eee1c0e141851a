"""Every statement the report makes, as a row: what is claimed, on which test, and whether it passed.

The report's sentences about groups, drift, following, nesting and the fit of the space are
written from these rows (:mod:`zavorer.present.report`); a sentence that states a difference, a direction
or a following is printed only where its row has ``passed`` true. ``claims.csv`` holds them.

Columns
-------
section
    groups, drift, following, nesting or fit.
subject
    What the claim is about: two groups ("expert vs novice"), all groups, all units, an ordered
    pair of speakers ("E01: E01-S1 → E01-S2"), two codes, the space.
axis
    The axis (1, 2, …), or empty for a sentence that sums up the axes.
claim
    The statement, as the report prints it when it passes.
test
    The test or rule behind it.
level
    The level of replication: what counts as an independent observation, with how many.
n
    Observations (units, clusters, matched lines) the test used.
statistic, df
    Its statistic and degrees of freedom (NaN where the test has none).
p, q
    The p-value, and the p-value adjusted for the family it belongs to (Holm over the axes or
    the pairs of groups, Benjamini–Hochberg over the tested pairs of speakers); NaN where the
    rule is not a test.
passed
    Whether the claim stands: q below α for a test, the rule met otherwise.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd

from .clustered import DriftTest, OverallEffect, PairEffect, RotationTest
from .nesting import NestingReport
from .space import Space

__all__ = [
    "COLUMNS",
    "FIT_CAUTION",
    "AGREEMENT_CAUTION",
    "Claim",
    "claims_frame",
    "group_claims",
    "drift_claims",
    "nesting_claims",
    "fit_claims",
    "following_rows",
]

COLUMNS = [
    "section",
    "subject",
    "axis",
    "claim",
    "test",
    "level",
    "n",
    "statistic",
    "df",
    "p",
    "q",
    "passed",
]
# Correlations below this say the plane (or the other reading) keeps less than half of the
# variance of the pairwise unit distances (r² < 0.49).
FIT_CAUTION = 0.70
AGREEMENT_CAUTION = 0.70


@dataclass(frozen=True)
class Claim:
    """One statement of the report (see the module's description of the columns)."""

    section: str
    subject: str
    axis: int | None
    claim: str
    test: str
    level: str
    n: int
    statistic: float = math.nan
    df: float = math.nan
    p: float = math.nan
    q: float = math.nan
    passed: bool = False


def claims_frame(claims: Sequence[Claim], extra: pd.DataFrame | None = None) -> pd.DataFrame:
    """Claims as the table ``claims.csv`` holds them (``extra``: rows already in that form)."""
    frame = pd.DataFrame(
        {
            name: [getattr(c, name) for c in claims]
            for name in COLUMNS  # the same order as the file
        },
        columns=COLUMNS,
    )
    frame["axis"] = pd.array(frame["axis"].tolist(), dtype="Int64")
    frame["n"] = frame["n"].astype("int64")
    frame["passed"] = frame["passed"].astype(bool)
    if extra is not None and len(extra):
        frame = pd.concat([frame, extra[COLUMNS]], ignore_index=True) if len(frame) else extra
    return frame.reset_index(drop=True)


def _level(level: str, n: int) -> str:
    return f"{level} ({n} clusters)" if level else ""


def _passed(q: float, alpha: float) -> bool:
    return bool(q < alpha)


def group_claims(
    effect: PairEffect | None,
    overall: OverallEffect | None,
    pairwise: Sequence[PairEffect],
    rotation: RotationTest | None,
    lean: tuple[list[str], list[str]] | None,
    alpha: float,
) -> list[Claim]:
    """The claims about groups: each axis of the compared pair, the overall test and every pair
    among several groups, the test of a rotated axis, and the sentence on where the groups lean.

    Under a rotation only the permutation test of axis 1 is a claim: the model's p-value of an
    axis built from the groups' own difference would test the selection, and the further axes
    separate the two groups by nothing, by construction.
    """
    out: list[Claim] = []
    if effect is not None:
        subject = f"{effect.group_1} vs {effect.group_2}"
        level = _level(effect.level, effect.n_clusters)
        if effect.method.startswith("Welch"):
            level = f"unit ({effect.n_units} units, one per cluster)"
        if rotation is not None:
            ok = _passed(rotation.p, alpha)
            out.append(
                Claim(
                    "groups",
                    subject,
                    1,
                    f"{rotation.group_1} and {rotation.group_2} differ on axis 1 (the axis "
                    "through their mean networks)",
                    f"permutation of group labels {rotation.design}, rotation repeated",
                    _level(rotation.level, rotation.n_clusters),
                    rotation.n_units,
                    rotation.statistic,
                    math.nan,
                    rotation.p,
                    rotation.p,
                    ok,
                )
            )
            sentence_p = rotation.p
        else:
            # Among several groups the compared pair is one of them (by default the one whose
            # means lie furthest apart on axis 1): its own p-value would test that choice, so
            # the claim's p is the pair's p adjusted over all the pairs.
            several = overall is not None
            for k in range(len(effect.estimate)):
                est = float(effect.estimate[k])
                higher = "higher" if est > 0 else "lower"
                adjusted_p = float(effect.p_adjusted[k])
                out.append(
                    Claim(
                        "groups",
                        subject,
                        k + 1,
                        f"{effect.group_1} lies {higher} than {effect.group_2} on axis {k + 1}",
                        effect.method + ("; Holm over the pairs" if several else ""),
                        level,
                        effect.n_units,
                        float(effect.t[k]),
                        float(effect.df[k]),
                        adjusted_p if several else float(effect.p[k]),
                        adjusted_p,
                        _passed(adjusted_p, alpha),
                    )
                )
            adjusted = effect.p_adjusted
            if overall is not None:
                # Among several groups the pair's p is Holm over the pairs; the sentence then
                # also answers for the axes.
                adjusted = _holm(effect.p_adjusted)
            finite = adjusted[np.isfinite(adjusted)]
            sentence_p = float(finite.min()) if finite.size else math.nan
        if lean is not None:
            towards, away = lean
            out.append(
                Claim(
                    "groups",
                    subject,
                    None,
                    f"{effect.group_1} units lean towards {', '.join(towards) or '-'}; "
                    f"{effect.group_2} units towards {', '.join(away) or '-'}",
                    "a difference on some axis (the smallest adjusted p over the axes)"
                    if rotation is None
                    else "the difference on the rotated axis",
                    level,
                    effect.n_units,
                    math.nan,
                    math.nan,
                    sentence_p,
                    sentence_p,
                    _passed(sentence_p, alpha),
                )
            )
    if overall is not None:
        level = _level(overall.level, overall.n_clusters)
        for k in range(len(overall.F)):
            if rotation is not None and k == 0:
                continue  # the rotated axis is tested by its permutation test only
            out.append(
                Claim(
                    "groups",
                    "all groups",
                    k + 1,
                    f"the {len(overall.groups)} groups differ on axis {k + 1}",
                    f"{overall.method}; F test of equal group means",
                    level,
                    int(sum(overall.sizes)),
                    float(overall.F[k]),
                    float(overall.df_2[k]),
                    float(overall.p[k]),
                    float(overall.p_adjusted[k]),
                    _passed(float(overall.p_adjusted[k]), alpha),
                )
            )
        for e in pairwise:
            flat = rotation is not None and {e.group_1, e.group_2} == {
                rotation.group_1,
                rotation.group_2,
            }
            for k in range(len(e.estimate)):
                if rotation is not None and (k == 0 or flat):
                    continue
                higher = "higher" if float(e.estimate[k]) > 0 else "lower"
                out.append(
                    Claim(
                        "groups",
                        f"{e.group_1} vs {e.group_2}",
                        k + 1,
                        f"{e.group_1} lies {higher} than {e.group_2} on axis {k + 1}",
                        e.method + "; Holm over the pairs",
                        _level(e.level, e.n_clusters),
                        e.n_units,
                        float(e.t[k]),
                        float(e.df[k]),
                        float(e.p[k]),
                        float(e.p_adjusted[k]),
                        _passed(float(e.p_adjusted[k]), alpha),
                    )
                )
    return out


def _holm(p: np.ndarray) -> np.ndarray:
    from .multitest import holm

    return holm(np.asarray(p, dtype=np.float64))


def drift_claims(drift: DriftTest | None, alpha: float) -> list[Claim]:
    """The claims about drift: each axis's mean move, and the sentence on its direction."""
    if drift is None:
        return []
    level = _level(drift.level, drift.n_clusters)
    if drift.n_clusters == drift.n_moves:
        level = f"unit path ({drift.n_moves}, one per cluster)"
    out = []
    for k in range(len(drift.estimate)):
        sign = "+" if float(drift.estimate[k]) > 0 else "−"
        out.append(
            Claim(
                "drift",
                "all units",
                k + 1,
                f"units move towards the {sign} end of axis {k + 1} over their conversations",
                drift.method,
                level,
                drift.n_moves,
                float(drift.t[k]),
                float(drift.df[k]),
                float(drift.p[k]),
                float(drift.p_adjusted[k]),
                _passed(float(drift.p_adjusted[k]), alpha),
            )
        )
    finite = drift.p_adjusted[np.isfinite(drift.p_adjusted)]
    p = float(finite.min()) if finite.size else math.nan
    out.append(
        Claim(
            "drift",
            "all units",
            None,
            f"units move towards {', '.join(drift.towards) or '-'}; away from "
            f"{', '.join(drift.away) or '-'}",
            "a move on some axis (the smallest Holm-adjusted p over the axes)",
            level,
            drift.n_moves,
            math.nan,
            math.nan,
            p,
            p,
            _passed(p, alpha),
        )
    )
    return out


def nesting_claims(nesting: NestingReport, threshold: float) -> list[Claim]:
    """Nested and duplicated codes: rules on the counts, not tests."""
    out = [
        Claim(
            "nesting",
            f"{p.sub} in {p.parent}",
            None,
            f"{p.sub} is nested in {p.parent}",
            f"containment >= {threshold:g} (share of {p.sub}'s lines that carry {p.parent})",
            "lines",
            p.lines,
            p.containment,
            passed=True,
        )
        for p in nesting.pairs
    ]
    out += [
        Claim(
            "nesting",
            f"{x} and {y}",
            None,
            f"{x} and {y} are coded on exactly the same lines",
            "identical presence on every line",
            "lines",
            int(dict(zip(nesting.codes, nesting.code_lines))[y]),
            1.0,
            passed=True,
        )
        for x, y in nesting.duplicates
    ]
    return out


def fit_claims(space: Space | None, agreement: float, units: int) -> list[Claim]:
    """How well the plane shows the units' distances, and how alike the two readings place them."""
    if space is None:
        return []
    fit = float(space.fit)
    axes = f"{space.n_axes} axes" if space.n_axes != 1 else "1 axis"
    out = [
        Claim(
            "fit",
            "space",
            None,
            f"the {axes} show the units' pairwise distances faithfully",
            f"goodness of fit (correlation of pairwise unit distances) >= {FIT_CAUTION:.2f}",
            "units",
            len(space.points) if space.fit_sample is None else space.fit_sample,
            fit,
            passed=bool(fit >= FIT_CAUTION),
        )
    ]
    out.append(
        Claim(
            "fit",
            "the two readings of the window",
            None,
            "the two readings of the window place the units alike",
            f"correlation of pairwise unit distances under both readings >= "
            f"{AGREEMENT_CAUTION:.2f}",
            "units",
            units,
            agreement,
            passed=bool(agreement >= AGREEMENT_CAUTION),
        )
    )
    return out


def following_rows(records: Any, alpha: float, tested: np.ndarray) -> pd.DataFrame:
    """One claim per tested ordered pair of speakers, as rows of ``claims.csv``.

    ``records``: the following records (columns); ``tested``: their indices with a p-value.
    """
    column = records.column
    conversation = column("conversation")[tested]
    leader = column("leader")[tested]
    follower = column("follower")[tested]
    lag = column("best_lag")[tested]
    beyond = column("beyond")[tested]
    q = column("q_value")[tested]
    subject = [f"{c}: {a} → {b}" for c, a, b in zip(conversation, leader, follower)]
    claim = [
        f"{b} follows {a} at lag {int(x)}" + (" or beyond (the largest lag tried)" if far else "")
        for a, b, x, far in zip(leader, follower, lag, beyond)
    ]
    return pd.DataFrame(
        {
            "section": "following",
            "subject": subject,
            "axis": pd.array([pd.NA] * len(tested), dtype="Int64"),
            "claim": claim,
            "test": "mirror-contrast permutation test (follower's lines permuted within blocks); "
            "Benjamini–Hochberg over the tested pairs",
            "level": "lines of the conversation",
            "n": column("paired_lines")[tested].astype(np.int64),
            "statistic": column("statistic")[tested],
            "df": np.nan,
            "p": column("p_value")[tested],
            "q": q,
            "passed": q < alpha,
        },
        columns=COLUMNS,
    )
