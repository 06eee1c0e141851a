"""Records kept as columns: the same records back, in any selection, across processes."""

import math
import pickle

import numpy as np
import pytest

from zavorer.records import Records
from zavorer.steps.following import Following, strongest_following, with_q_values
from zavorer.steps.trajectories import PairDistance, Trajectory


def _following(k: int, conversation: str = "c1") -> Following:
    estimable = k % 3 != 0
    return Following(
        conversation=conversation,
        leader=f"u{k}",
        follower=f"u{k + 1}",
        leader_lines=k,
        follower_lines=2 * k + 1,
        result="follows" if estimable else "not estimable",
        best_lag=(k % 4) + 1 if estimable else None,
        beyond=k % 5 == 1,
        statistic=0.01 * k if estimable else math.nan,
        paired_lines=k,
        distance_back=0.1 * k if estimable else math.nan,
        distance_ahead=0.2 * k + 0.05 if estimable else math.nan,
        max_lag=5,
        permutations=19 if estimable else 0,
        p_value=(k + 1) / 20 if estimable else math.nan,
        sweep=tuple(0.5 * j + k for j in range(k % 4)),
        sweep_counts=tuple(range(k % 4)),
        contrast=tuple(0.25 * j for j in range(k % 3)),
    )


def _trajectory(k: int, axes: int = 2) -> Trajectory:
    degree = 1 + k % 3
    return Trajectory(
        unit=f"u{k % 4}",
        conversation=f"c{k // 4}",
        group="g",
        first_line=1.0 + k,
        last_line=10.5 + k,
        first_position=0.0,
        last_position=9.0,
        n_points=5 + k,
        degree=degree,
        coeffs_x=np.arange(degree + 1, dtype=np.float64) / 7,
        coeffs_y=-np.arange(degree + 1, dtype=np.float64) / 3,
        start=np.full(axes, 0.25 * k),
        end=np.full(axes, -0.5 * k),
    )


FOLLOWING = [_following(k, f"c{k // 5}") for k in range(17)]
TRAJECTORIES = [_trajectory(k) for k in range(11)]


def _same(got, expected) -> bool:
    """Bit for bit, through pickle (NaN equals NaN, arrays by dtype, shape and bytes)."""
    return [pickle.dumps(x) for x in got] == [pickle.dumps(x) for x in expected]


@pytest.mark.parametrize(
    ("kind", "items"),
    [
        (Following, FOLLOWING),
        (Trajectory, TRAJECTORIES),
        (Trajectory, [_trajectory(k, axes=1) for k in range(4)]),
        (PairDistance, [PairDistance("c", "a", "b", math.nan, 2.0, 0.125)]),
        (Following, []),
    ],
)
def test_records_give_back_what_went_in(kind, items):
    records = Records.from_records(kind, items)
    assert len(records) == len(items)
    assert _same(records, items)
    assert _same([records[k] for k in range(len(items))], items)
    assert records == items and items == records
    back = pickle.loads(pickle.dumps(records))
    assert isinstance(back, Records) and _same(back, items)
    if items:
        assert _same([records[-1]], items[-1:])
        assert type(records[1].best_lag if kind is Following else 0) is int


@pytest.mark.parametrize(
    "index", [[], [3], [16, 0, 5, 5], list(range(17))[::-1], slice(2, 11, 3), slice(None)]
)
def test_selections_and_joins_keep_every_field(index):
    records = Records.from_records(Following, FOLLOWING)
    chosen = records[index] if isinstance(index, slice) else records.take(index)
    expected = FOLLOWING[index] if isinstance(index, slice) else [FOLLOWING[k] for k in index]
    assert isinstance(chosen, Records) and _same(chosen, expected)
    parts = [Records.from_records(Following, FOLLOWING[:6]), records.take([]), records[6:]]
    assert _same(Records.concat(Following, parts), FOLLOWING)
    if not isinstance(index, slice):
        assert _same(Records.gather(Following, parts, np.array(index, dtype=np.int64)), expected)
        pieces = [
            Records.from_records(Trajectory, TRAJECTORIES[:5]),
            Records.from_records(Trajectory, TRAJECTORIES[5:]),
        ]
        picked = [k % len(TRAJECTORIES) for k in index]
        assert _same(
            Records.gather(Trajectory, pieces, np.array(picked, dtype=np.int64)),
            [TRAJECTORIES[k] for k in picked],
        )
    assert _same(
        Records.concat(
            Trajectory,
            [
                Records.from_records(Trajectory, TRAJECTORIES[:4]),
                Records.from_records(Trajectory, TRAJECTORIES[4:]),
            ],
        ),
        TRAJECTORIES,
    )


def test_columns_are_read_only_and_misuse_is_refused():
    records = Records.from_records(Following, FOLLOWING)
    with pytest.raises(ValueError):
        records.column("p_value")[0] = 1.0
    with pytest.raises(IndexError):
        records[17]
    with pytest.raises(IndexError):
        records.take([0, 17])
    with pytest.raises(IndexError):
        Records.gather(Following, [records[:3], records[3:]], np.array([17]))
    assert len(Records.gather(Following, [], np.zeros(0, dtype=np.int64))) == 0
    with pytest.raises(ValueError):
        records.with_column("q_value", np.zeros(3))
    with pytest.raises(TypeError):
        Records.from_records(dict, [])
    assert records != FOLLOWING[:-1]
    assert records.offsets("sweep")[-1] == len(records.column("sweep"))


def test_q_values_and_the_strongest_pairs_equal_those_of_record_objects():
    records = Records.from_records(Following, FOLLOWING)
    q = with_q_values(records, 0.5)
    tested = [f for f in FOLLOWING if not math.isnan(f.p_value)]
    assert np.isnan(
        q.column("q_value")[[k for k, f in enumerate(FOLLOWING) if math.isnan(f.p_value)]]
    ).all()
    assert len(tested) == np.isfinite(q.column("q_value")).sum()
    assert _same(with_q_values(FOLLOWING, 0.5), q)
    by_columns = strongest_following(q)
    # The rule written out on the record objects: the largest contrast among the pairs that
    # follow, per conversation.
    best = {}
    for f in list(q):
        if f.result != "follows" or not math.isfinite(f.statistic):
            continue
        if f.conversation not in best or f.statistic > best[f.conversation][0]:
            best[f.conversation] = (f.statistic, f)
    assert list(by_columns) == list(best)
    assert _same(by_columns.values(), [f for _, f in best.values()])
