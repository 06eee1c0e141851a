"""Steps over many conversations per call give what the steps of one conversation give."""

import pickle
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
import pandas as pd
import pytest
from numpy.typing import NDArray

import zavorer
from _ovik import adjacency, door
from zavorer.load.lines import (
    LineDigest,
    digest_conversation,
    digest_table,
    join_digests,
    join_table_digests,
)
from zavorer.load.table import CodedTable, concat_tables
from zavorer.settings import Settings
from zavorer.steps import parts as steps
from zavorer.steps.connections import (
    combine_partials,
    connection_rows,
    line_connections,
    rows_from_own,
    unit_partials,
    unit_sums,
    window_connections,
)
from zavorer.steps.nesting import cooccurrence
from zavorer.steps.space import Space

CODES = ["Data", "Design", "Tools", "Client", "Critique"]
Array = NDArray[np.float64]


# -- the same records, one conversation at a time: what the table steps must equal ------------


@dataclass(frozen=True)
class ConversationCounts:
    """What one conversation contributes before any choice is made.

    Attributes
    ----------
    conversation : str
    n_lines : int
    cooccurrence : ndarray of int64, shape (codes, codes)
        Lines with each code and with each pair of codes.
    """

    conversation: str
    n_lines: int
    cooccurrence: NDArray[np.int64]


def count_conversation(block: CodedTable) -> ConversationCounts:
    """Lines and code co-occurrence of one conversation."""
    return ConversationCounts(str(block.conversation[0]), block.n_lines, cooccurrence(block.values))


@dataclass(frozen=True)
class ConversationNetworks:
    """Partial unit networks of one conversation, under both readings of the window.

    Attributes
    ----------
    units : list of str
        The conversation's units, sorted.
    within, across : ndarray, shape (units, connections)
        Their networks in this conversation.
    lines : LineDigest
        Its lines, compactly (for the HTML report).
    """

    units: list[str]
    within: Array
    across: Array
    lines: LineDigest


def conversation_networks(
    block: CodedTable, keep: Sequence[int], window: int
) -> ConversationNetworks:
    """Partial networks of the units of one conversation, over the codes ``keep``."""
    part = block.select_codes(keep)
    units, within = unit_partials(connection_rows(part.values, window, "within"), part.unit)
    _, across = unit_partials(connection_rows(part.values, window, "across"), part.unit)
    return ConversationNetworks(
        units=units, within=within, across=across, lines=digest_conversation(block, keep)
    )


def conversation_dynamics(
    block: CodedTable, keep: Sequence[int], settings: Settings, space: Space
) -> steps.ConversationDynamics:
    """Trajectories, pair distances and following sweeps of one conversation."""
    part = block.select_codes(keep)
    own = line_connections(part.values)
    rows = rows_from_own(part.values, own, settings.window, settings.connect, [])
    return steps.dynamics_of(part, rows, own, settings, space, set(space.units))


def _frame(sizes, seed=3, counts=False):
    """Conversations of the given sizes; speaker s0 of c0 also speaks in the last one."""
    rng = np.random.default_rng(seed)
    rows = []
    for c, n in enumerate(sizes):
        speakers = [f"c{c}-s{k}" for k in range(3)]
        if c == len(sizes) - 1:
            speakers[0] = "c0-s0"
        for line in range(n):
            flags = (rng.random(len(CODES)) < 0.45).astype(int)
            if counts:
                flags *= rng.integers(1, 4, len(CODES))
            rows.append((f"g{c % 2}", f"c{c:02d}", speakers[rng.integers(3)], 3 * line + 7, *flags))
    return pd.DataFrame(rows, columns=["condition", "conversation", "speaker", "line", *CODES])


# Two lines (the fewest a conversation may have), a window's worth, long ones, and a unit in two
# conversations.
SIZES = [2, 4, 300, 3, 57, 4, 120]


@pytest.fixture(scope="module")
def table():
    return zavorer.load_table(_frame(SIZES))


def _bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.int64)


@pytest.mark.parametrize("chunk", [1, 5, 64, 1 << 16])
@pytest.mark.parametrize("window", [1, 2, 4, 9])
def test_table_networks_equal_the_sum_of_conversation_networks(table, monkeypatch, chunk, window):
    monkeypatch.setattr(steps, "CHUNK_LINES", chunk)
    keep = [0, 1, 2, 4]
    got = steps.table_networks(table, keep, window)
    per = [conversation_networks(b, keep, window) for b in table.blocks()]
    units = sorted({u for p in per for u in p.units})
    assert got.units == units
    k = adjacency.n_connections(len(keep))
    for reading in ("within", "across"):
        expected = combine_partials([(p.units, getattr(p, reading)) for p in per], units, k)
        np.testing.assert_array_equal(_bits(getattr(got, reading)), _bits(expected))


def test_networks_of_counts_against_numpy():
    # Whole counts, not flags: rows are computed directly from their definition per conversation.
    frame = _frame([6, 40, 3], seed=8, counts=True)
    t = zavorer.load_table(frame, columns=zavorer.Columns(codes=tuple(CODES)))
    got = steps.table_networks(t, range(len(CODES)), 3)
    second, first = np.tril_indices(len(CODES), -1)
    within = {}
    across = {}
    for _, conv in frame.sort_values(["conversation", "line"]).groupby("conversation"):
        v = conv[CODES].to_numpy(float)
        own = v[:, first] * v[:, second]
        for i, unit in enumerate(conv.speaker):
            lo = max(0, i - 2)
            c = v[lo:i].sum(axis=0)
            pooled = own[lo : i + 1].sum(axis=0)
            across_row = v[i, first] * c[second] + v[i, second] * c[first] + own[i]
            within[unit] = within.get(unit, 0) + pooled
            across[unit] = across.get(unit, 0) + across_row
    for reading, expected in (("within", within), ("across", across)):
        frame_got = pd.DataFrame(getattr(got, reading), index=got.units)
        for unit, row in expected.items():
            np.testing.assert_array_equal(frame_got.loc[unit].to_numpy(), row)


def test_vectorised_connections_equal_the_core_per_line(rng):
    values = rng.random((200, 7)) * 3
    values[rng.random(values.shape) < 0.5] = 0.0
    old = np.vstack([adjacency.code_connections(r) for r in values])
    np.testing.assert_array_equal(_bits(line_connections(values)), _bits(old))
    context = door.lookback_block(values, lookback_size=4, segment_ids=[]) - values
    folded = np.vstack(
        [
            adjacency.fold_directed_network(np.outer(values[i], context[i]).ravel(order="F"))
            + adjacency.code_connections(values[i])
            for i in range(len(values))
        ]
    )
    np.testing.assert_array_equal(_bits(window_connections(values, 4)), _bits(folded))


@pytest.mark.parametrize("n_codes", [0, 1, 2])
def test_connections_of_too_few_codes_are_empty(n_codes):
    values = np.ones((3, n_codes))
    assert line_connections(values).shape == (3, n_codes * (n_codes - 1) // 2)
    assert window_connections(values, 2).shape == (3, n_codes * (n_codes - 1) // 2)


def test_unit_sums_add_in_line_order(rng):
    rows = rng.random((50, 3))
    index = rng.integers(0, 6, 50)
    got = unit_sums(rows, index, 7)
    for j in range(7):
        expected = np.zeros(3)
        for row in rows[index == j]:
            expected = expected + row
        np.testing.assert_array_equal(got[j], expected)


def test_counts_of_a_table_equal_those_of_its_conversations(table):
    got = steps.count_table(table)
    per = [count_conversation(b) for b in table.blocks()]
    assert got.lines == {c.conversation: c.n_lines for c in per}
    np.testing.assert_array_equal(got.cooccurrence, sum(c.cooccurrence for c in per))


def test_digests_of_tables_in_any_order_equal_the_conversation_digests(table):
    keep = [1, 3, 4]
    units = sorted(set(table.unit.tolist()))
    expected = join_digests([digest_conversation(b, keep) for b in table.blocks()], units)
    blocks = list(table.blocks())
    # Parts that hold conversations out of sorted order, as files on a cluster may.
    parts = [
        concat_tables(blocks[4:], "p1"),
        concat_tables(blocks[:2], "p2"),
        concat_tables(blocks[2:4], "p3"),
    ]
    got = join_table_digests([digest_table(p, keep) for p in parts], units)
    for field in ("conversation", "unit", "line", "code_offsets", "code_index"):
        np.testing.assert_array_equal(getattr(got, field), getattr(expected, field))
    assert got.conversations == expected.conversations and got.units == expected.units


@pytest.mark.parametrize("connect", ["within", "across"])
@pytest.mark.parametrize("chunk", [3, 1 << 16])
def test_table_dynamics_equal_conversation_dynamics(table, monkeypatch, connect, chunk):
    monkeypatch.setattr(steps, "CHUNK_LINES", chunk)
    settings = zavorer.Settings(connect=connect, permutations=19, max_lag=4, min_lines=3)
    result = zavorer.analyze(table, settings=settings)
    keep = [table.codes.index(c) for c in result.codes]
    got = steps.table_dynamics(table, keep, settings, result.space)
    expected = [
        (str(b.conversation[0]), conversation_dynamics(b, keep, settings, result.space))
        for b in table.blocks()
    ]
    assert got.conversations == [c for c, _ in expected]
    assert got.counts.tolist() == [
        [len(d.trajectories), len(d.pairs), len(d.following), len(d.moves)] for _, d in expected
    ]
    assert got.too_short == sum(d.too_short for _, d in expected)
    for field in ("trajectories", "pairs", "following", "moves"):
        # Records back from columns equal the per-conversation records bit for bit.
        assert pickle.dumps(list(getattr(got, field))) == pickle.dumps(
            [r for _, d in expected for r in getattr(d, field)]
        )
    assert len(got.following) > 0 and len(got.trajectories) > 0


def test_joined_dynamics_follow_sorted_conversations_whatever_the_parts(table):
    settings = zavorer.Settings(permutations=9, max_lag=4, min_lines=3)
    result = zavorer.analyze(table, settings=settings)
    keep = [table.codes.index(c) for c in result.codes]
    blocks = list(table.blocks())
    parts = [
        concat_tables(blocks[4:], "p1"),
        concat_tables(blocks[:1], "p2"),
        concat_tables(blocks[1:4], "p3"),
    ]
    got = steps.join_dynamics(
        [steps.table_dynamics(p, keep, settings, result.space) for p in parts]
    )
    whole = steps.join_dynamics([steps.table_dynamics(table, keep, settings, result.space)])
    for mine, theirs in zip(got[:4], whole[:4]):
        assert pickle.dumps(list(mine)) == pickle.dumps(list(theirs))
    assert got[4] == whole[4]
    assert list(got[2].column("conversation")) == sorted(got[2].column("conversation"))
    # The analysis itself holds the same records.
    assert pickle.dumps(list(result.trajectories)) == pickle.dumps(list(whole[0]))


def test_an_analysis_of_parts_equals_the_analysis_of_the_whole(table):
    # Conversations spread over tables in any order: the networks step adds their partials.
    blocks = list(table.blocks())
    parts = [concat_tables(blocks[3:], "a"), concat_tables(blocks[:3], "b")]
    loaded = zavorer.run.assemble._from_table(table)
    split = zavorer.run.assemble.Loaded(
        loaded.source, parts, loaded.plan, loaded.layout, [], [], loaded.n_rows, loaded.reading
    )
    settings = zavorer.Settings(permutations=19)
    ex = zavorer.run.executors.LocalExecutor()
    whole = zavorer.run.assemble.assemble(ex, loaded, settings, "t")
    pieces = zavorer.run.assemble.assemble(ex, split, settings, "t")
    pd.testing.assert_frame_equal(whole.networks, pieces.networks, check_exact=True)
    pd.testing.assert_frame_equal(whole.other_networks, pieces.other_networks, check_exact=True)
    assert pickle.dumps(whole.following) == pickle.dumps(pieces.following)
    assert pickle.dumps(whole.trajectories) == pickle.dumps(pieces.trajectories)
    assert whole.conversation_lines == pieces.conversation_lines
    np.testing.assert_array_equal(whole.lines.code_index, pieces.lines.code_index)


def test_an_empty_table_has_no_chunks():
    assert steps._chunks(np.array([], dtype=str), 10) == []


def test_chunks_hold_whole_conversations():
    conv = np.array(list("aaabbbbbbbcdd"))
    chunks = steps._chunks(conv, 4)
    covered = []
    for start, stop, starts in chunks:
        covered += list(range(start, stop))
        assert conv[start] != (conv[start - 1] if start else None)
        assert stop == len(conv) or conv[stop] != conv[stop - 1]
        assert (conv[start + starts] != np.r_[[None], conv[start + starts[1:] - 1]]).all()
    assert covered == list(range(len(conv)))
    assert [(a, b) for a, b, _ in chunks] == [(0, 3), (3, 10), (10, 13)]
