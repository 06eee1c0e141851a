"""Awkward shapes of coded tables, through the API, the command line and Dask.

Every case is a table users hand in (extra columns, restarting ids, odd line numbers, few codes,
other separators and encodings, workbooks, long tables, folders of parts ...) with its expected
outcome: the exact one-line error, or a result checked against a direct pandas/NumPy computation
of the networks, the space, the nesting and the following sweep.
"""

from __future__ import annotations

import csv
import io
import os
import re
import subprocess
import sys
from collections.abc import Callable
from dataclasses import dataclass, field, fields
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd
import pytest

import zavorer
from zavorer import Columns, Reading, Settings, ZavorerInputError
from zavorer.cli import _in_flags, main

from . import shapes as S

BASE = S.discourse()
STRUCTURE = set(S.STRUCTURE)
# Label columns of the written tables: read back as text, a blank as "".
LABELS = ["unit", "group", "conversation", "leader", "follower", "code", "in_or_same_as"]
LABELS += ["connection", "kind", "result", "group_1", "group_2", "section", "quantity"]


# --- the oracle ---------------------------------------------------------------------------------


def pair_index(n):
    """Connection order: (0,1), (0,2), (1,2), (0,3), ... column by column."""
    return [(i, j) for j in range(n) for i in range(j)]


def products(values):
    """Each line's code pair products, in connection order."""
    return np.column_stack([values[:, i] * values[:, j] for i, j in pair_index(values.shape[1])])


def ordered_blocks(truth):
    """The conversations of the truth table in sorted order, lines sorted by line number."""
    ordered = truth.sort_values(["conversation", "line"], kind="stable")
    return [block for _, block in ordered.groupby("conversation", sort=True)]


def window_sums(rows, window):
    """Each row summed with the window - 1 rows before it: a difference of running sums."""
    run = np.vstack([np.zeros(rows.shape[1]), np.cumsum(rows, axis=0)])
    ends = np.arange(1, len(rows) + 1)
    return run[ends] - run[np.maximum(ends - window, 0)]


def line_rows(values, window, connect):
    """What every line of one conversation adds to its unit's network."""
    if connect == "within":
        return window_sums(products(values), window)
    # "across": the line's codes with those of the lines before it in the window, and its own.
    context = window_sums(values, window) - values
    pairs = pair_index(values.shape[1])
    return np.column_stack(
        [values[:, i] * context[:, j] + values[:, j] * context[:, i] for i, j in pairs]
    ) + products(values)


@dataclass
class Expected:
    """What a direct computation on the truth table says the analysis must find."""

    codes: list
    connections: list
    networks: pd.DataFrame  # under the chosen reading
    weights: dict  # total weight of every connection under each reading
    points: pd.DataFrame | None  # None: no space can be fitted
    loadings: np.ndarray | None
    mean: np.ndarray | None


def expected(truth, window, connect, min_unit_lines=5):
    present = {c: (truth[c] > 0).to_numpy() for c in truth.columns if c not in STRUCTURE}
    codes = []
    for c, lines in present.items():
        # A never-used code is dropped, and so is one coded on the same lines as an earlier one.
        if lines.any() and not any((lines == present[k]).all() for k in codes):
            codes.append(c)
    connections = [f"{codes[i]} & {codes[j]}" for i, j in pair_index(len(codes))]
    units = sorted(set(truth.speaker))
    networks = {}
    for reading in ("within", "across"):
        sums = pd.DataFrame(0.0, index=units, columns=connections)
        for block in ordered_blocks(truth):
            rows = line_rows(block[codes].to_numpy(np.float64), window, reading)
            per_unit = pd.DataFrame(rows, index=block.speaker.to_numpy()).groupby(level=0).sum()
            sums.loc[per_unit.index] += per_unit.to_numpy()
        networks[reading] = sums
    weights = {r: n.sum(axis=0).to_numpy() for r, n in networks.items()}
    sums = networks[connect]
    m = sums.to_numpy()
    # Units with an empty network, or with too few lines, have no place in the space.
    lines = truth.speaker.value_counts().reindex(sums.index).to_numpy()
    keep = (m != 0).any(axis=1) & (lines >= min_unit_lines)
    out = Expected(codes, connections, sums, weights, None, None, None)
    if keep.sum() < 2:
        return out
    sphere = m[keep] / np.linalg.norm(m[keep], axis=1, keepdims=True)
    centred = sphere - sphere.mean(axis=0)
    if not (np.abs(centred) > 1e-12).any():
        return out  # every network points the same way
    _, s, vt = np.linalg.svd(centred, full_matrices=False)
    rank = int((s > s[0] * max(centred.shape) * np.finfo(float).eps).sum())
    k = max(1, min(2, rank))
    out.points = pd.DataFrame(centred @ vt[:k].T, index=sums.index[keep])
    out.loadings, out.mean = vt[:k], sphere.mean(axis=0)
    return out


def expected_nesting(truth, threshold=0.95, min_rows=5):
    """(kind, code, in) rows of nesting.csv: nested pairs without constant codes, duplicates,
    constant and unused codes."""
    codes = [c for c in truth.columns if c not in STRUCTURE]
    v = (truth[codes].to_numpy() > 0).astype(np.int64)
    lines, both = v.sum(axis=0), v.T @ v
    constant = {k for k in range(len(codes)) if lines[k] == len(v)}
    same = lambda a, b: lines[a] > 0 and both[a, b] == lines[a] == lines[b]  # noqa: E731
    rows = [
        ("nested", codes[s], codes[p])
        for s in range(len(codes))
        for p in range(len(codes))
        if s != p
        and lines[s] >= max(min_rows, 1)
        and both[s, p] / lines[s] >= threshold
        and lines[p] > both[s, p]
        and not same(s, p)
        and not {s, p} & constant
    ]
    pairs = [(a, b) for a in range(len(codes)) for b in range(a + 1, len(codes))]
    rows += [("duplicate", codes[b], codes[a]) for a, b in pairs if same(a, b)]
    rows += [("constant", codes[k], "") for k in sorted(constant)]
    rows += [("never used", c, "") for k, c in enumerate(codes) if lines[k] == 0]
    return rows


def mirror(net, lead, fol, max_lag):
    """Per lag 1 … L: the distance of each follower line to the leader's latest line at least
    l back and to its earliest line at least l ahead, and where both exist."""
    out = []
    for lag in range(1, max_lag + 1):
        back = np.searchsorted(lead, fol - lag, side="right") - 1
        ahead = np.searchsorted(lead, fol + lag, side="left")
        ok_b, ok_a = back >= 0, ahead < len(lead)
        d_b = np.sqrt(((net[fol] - net[lead[np.maximum(back, 0)]]) ** 2).sum(axis=1))
        d_a = np.sqrt(((net[fol] - net[lead[np.minimum(ahead, len(lead) - 1)]]) ** 2).sum(axis=1))
        both = ok_b & ok_a
        out.append(
            dict(
                lag=lag,
                contrast=(d_a - d_b)[both].mean() if both.any() else np.nan,
                paired=int(both.sum()),
                back=d_b[ok_b].mean() if ok_b.any() else np.nan,
                ahead=d_a[ok_a].mean() if ok_a.any() else np.nan,
            )
        )
    return out


def expected_following(truth, exp, max_lag, min_lines):
    """following.csv's lags and distances by a direct computation in the lines' own networks."""
    rows = []
    placed = set(exp.points.index)
    for block in ordered_blocks(truth):
        prod = products(block[exp.codes].to_numpy(np.float64))
        norm = np.linalg.norm(prod, axis=1, keepdims=True)
        net = np.divide(prod, norm, out=np.zeros_like(prod), where=norm > 0)
        who = block.speaker.to_numpy()
        lag_max = max(1, min(max_lag, len(block) - 1))
        for leader in sorted(set(who)):
            for follower in sorted(set(who)):
                if leader == follower:
                    continue
                lead, fol = np.flatnonzero(who == leader), np.flatnonzero(who == follower)
                row = dict(conversation=block.conversation.iloc[0], leader=leader)
                row |= dict(follower=follower, leader_lines=len(lead), follower_lines=len(fol))
                row |= dict(max_lag=lag_max)
                nothing = dict(best_lag=None, paired_lines=0, statistic=np.nan)
                nothing |= dict(distance_back=np.nan, distance_ahead=np.nan)
                short = min(len(lead), len(fol)) < min_lines
                if short or not {leader, follower} <= placed:
                    rows.append(row | dict(estimable=False) | nothing)
                    continue
                sweep = [x for x in mirror(net, lead, fol, lag_max) if x["paired"] > 0]
                if not sweep:  # no follower line has the leader on both sides
                    rows.append(row | dict(estimable=False) | nothing)
                    continue
                top = max(x["contrast"] for x in sweep)
                # Near-ties go to the shortest lag.
                best = next(x for x in sweep if x["contrast"] >= top - 1e-12 * max(1, abs(top)))
                rows.append(
                    row
                    | dict(estimable=True, best_lag=best["lag"], paired_lines=best["paired"])
                    | dict(statistic=top, distance_back=best["back"])
                    | dict(distance_ahead=best["ahead"])
                )
    return pd.DataFrame(rows)


def expected_paths(truth, exp, window, connect, settle):
    """Where each placed unit's path starts and ends, in positions (lines of the conversation)."""
    rows = []
    for block in ordered_blocks(truth):
        added = line_rows(block[exp.codes].to_numpy(np.float64), window, connect)
        who = block.speaker.to_numpy()
        for unit in sorted(set(who) & set(exp.points.index)):
            member = np.flatnonzero(who == unit)
            # From the unit's first line with a connection; the first `settle` of a long path go.
            start = np.flatnonzero(np.cumsum(added[member], axis=0).any(axis=1))[0]
            member = member[start:]
            if len(member) > 2 * settle:
                member = member[settle:]
            rows.append(
                dict(unit=unit, conversation=block.conversation.iloc[0], points=len(member))
                | dict(first_position=member[0], last_position=member[-1])
                | dict(first_line=block.line.iloc[member[0]], last_line=block.line.iloc[member[-1]])
            )
    return pd.DataFrame(rows)


ORACLES: dict = {}


def oracle(truth, settings):
    """The direct computation for a truth table and settings, once per distinct pair."""
    key = (tuple(truth.columns), pd.util.hash_pandas_object(truth).to_numpy().tobytes(), settings)
    if key not in ORACLES:
        exp = expected(truth, settings.window, settings.connect, settings.min_unit_lines)
        paths = want = None
        if exp.points is not None:
            paths = expected_paths(truth, exp, settings.window, settings.connect, settings.settle)
            want = expected_following(truth, exp, settings.max_lag, settings.min_lines)
        ORACLES[key] = exp, paths, want
    return ORACLES[key]


# --- running a case -----------------------------------------------------------------------------


@dataclass
class Run:
    """What a route produced: the tables (read back from CSV), the report, the networks."""

    tables: dict[str, pd.DataFrame]
    report: str
    networks: pd.DataFrame | None = None


def read_table(source):
    frame = pd.read_csv(source, dtype={c: str for c in LABELS})
    present = [c for c in LABELS if c in frame.columns]
    frame[present] = frame[present].fillna("")
    return frame


def api_run(analysis):
    # Through CSV text like the command line's files, so that every route is read alike.
    tables = {
        name: read_table(io.StringIO(frame.to_csv(index=False)))
        for name, frame in analysis.tables().items()
    }
    # The report in the command line's words, so that one text serves both routes.
    return Run(tables, zavorer.format_report(analysis, _in_flags), analysis.networks)


def pick(cls, opts):
    """The object of class ``cls`` made of the options that are its fields."""
    return cls(**{k: v for k, v in opts.items() if k in {f.name for f in fields(cls)}})


def api_options(opts):
    """Columns, Reading and Settings from one dict of their fields."""
    return dict(
        columns=pick(Columns, opts), reading=pick(Reading, opts), settings=pick(Settings, opts)
    )


def cli_options(opts):
    args = []
    for name, value in opts.items():
        flag = "--" + name.replace("_", "-")
        if value is True:
            args.append(flag)
        elif isinstance(value, tuple):
            text = io.StringIO()
            csv.writer(text, lineterminator="").writerow(value)  # quotes a name holding a comma
            args += [flag, text.getvalue()]
        else:
            args += [flag, str(value)]
    return args


@dataclass(frozen=True)
class Case:
    """A shape and what must come of it.

    make(folder, base) -> (data, truth): the data handed in (a DataFrame or a path) and the
    table, in the base's columns, that the result must match. ``error`` is the command line's
    message ("{source}" stands for the data's name), ``api_error`` the API's where it differs.
    """

    make: Callable[[Path, pd.DataFrame], tuple[Any, pd.DataFrame | None]]
    opts: dict = field(default_factory=dict)
    error: str | Callable[[Any], str] | re.Pattern | None = None
    api_error: str | Callable[[Any], str] | None = None
    extra: Callable[[Run, Run], None] | None = None
    dask: bool = False
    process: bool = False
    workers: bool = False  # also as a process on a local cluster of worker processes


def assert_error(case, data, api, text):
    """``text`` is the case's one-line message (a pattern only where the wording is open)."""
    message = case.api_error if api and case.api_error else case.error
    assert "\n" not in text
    if isinstance(message, re.Pattern):
        assert message.fullmatch(text), text
        return
    if callable(message):
        message = message(data)
    source = "the DataFrame" if isinstance(data, pd.DataFrame) else data.name
    assert text == message.format(source=source)


def check(run, truth, opts):
    """Every table the run wrote against the direct computation on the truth table."""
    settings = pick(Settings, opts)
    exp, paths, want = oracle(truth, settings)
    t = run.tables
    units = t["units.csv"]
    assert units.unit.tolist() == list(exp.networks.index)
    assert units.lines.tolist() == truth.speaker.value_counts().reindex(units.unit).tolist()
    if "condition" in truth:
        groups = truth.groupby("speaker").condition.first()
        assert units.group.tolist() == groups.reindex(units.unit).tolist()
    connections = t["connections.csv"]
    assert connections.connection.tolist() == exp.connections
    for reading, weight in exp.weights.items():  # integer counts: exact
        np.testing.assert_array_equal(connections[f"weight_{reading}"], weight)
    if run.networks is not None:
        assert run.networks.index.tolist() == list(exp.networks.index)
        assert run.networks.columns.tolist() == exp.connections
        np.testing.assert_array_equal(run.networks.to_numpy(), exp.networks.to_numpy())
    empty = ~(exp.networks.to_numpy() != 0).any(axis=1)
    assert units.empty_network.tolist() == empty.tolist()
    nesting = t["nesting.csv"]
    got = list(zip(nesting.kind, nesting.code, nesting.in_or_same_as))
    assert got == expected_nesting(truth)

    summary = t["summary.csv"].set_index("quantity").value
    assert summary["units with an empty network"] == empty.sum()
    axes = [c for c in units.columns if c.startswith("axis_")]
    if exp.points is None:
        assert axes == [] and t["following.csv"].empty and t["trajectories.csv"].empty
        assert summary["units in the space"] == 0
        return
    assert axes == [f"axis_{k + 1}" for k in range(exp.points.shape[1])]
    assert units.loc[empty, axes].isna().all().all()
    ours = units.set_index("unit").loc[exp.points.index, axes].to_numpy()
    signs = np.sign((ours * exp.points.to_numpy()).sum(axis=0))  # SVD signs are arbitrary
    np.testing.assert_allclose(ours, exp.points.to_numpy() * signs, rtol=1e-9, atol=1e-12)
    assert summary["units in the space"] == len(exp.points)
    inside = exp.networks.loc[exp.points.index]
    sphere = inside / np.linalg.norm(inside, axis=1)[:, None]
    group_of = truth.groupby("speaker").condition.first() if "condition" in truth else None
    means = sphere.groupby(group_of).mean().T if group_of is not None else sphere.mean()
    networks = t["group_networks.csv"].set_index("connection")
    if group_of is None:
        np.testing.assert_allclose(networks["all units"], means, rtol=1e-9, atol=1e-12)
    else:
        placed = units[~units.empty_network & ~units.too_few_lines]
        groups = t["groups.csv"]
        assert (
            groups.groupby("group").units.first().to_dict() == placed.group.value_counts().to_dict()
        )
        np.testing.assert_allclose(networks[means.columns], means, rtol=1e-9, atol=1e-12)
        table = groups.pivot(index="group", columns="axis", values="mean")
        means = placed.groupby("group")[axes].mean()
        np.testing.assert_allclose(table.to_numpy(), means.to_numpy(), rtol=1e-9, atol=1e-12)
        if "comparison.csv" in t:
            welch(t["comparison.csv"], exp.points * signs, group_of)

    fitted = paths[paths.points >= 3].reset_index(drop=True)  # a curve needs three points
    trajectories = t["trajectories.csv"][fitted.columns]
    pd.testing.assert_frame_equal(trajectories, fitted, check_dtype=False, check_exact=True)
    assert summary["paths too short for a curve"] == (paths.points < 3).sum()

    follow = t["following.csv"]
    for name in ["conversation", "leader", "follower", "paired_lines"]:
        assert follow[name].tolist() == want[name].tolist(), name
    for name in ["leader_lines", "follower_lines", "max_lag"]:
        assert follow[name].tolist() == want[name].tolist(), name
    assert (follow.result != "not estimable").tolist() == want.estimable.tolist()
    lags = [f.best_lag.astype("Int64").fillna(-1).tolist() for f in (follow, want)]
    assert lags[0] == lags[1]
    for name in ["statistic", "distance_back", "distance_ahead"]:
        np.testing.assert_allclose(follow[name], want[name].astype(float), rtol=1e-9, atol=1e-12)


def welch(comparison, points, group_of):
    """comparison.csv against SciPy's Welch t-test and rank-sum test on the oracle's points."""
    stats = pytest.importorskip("scipy.stats")
    g1, g2 = comparison.group_1.iloc[0], comparison.group_2.iloc[0]
    labels = group_of.reindex(points.index).to_numpy()
    a, b = points.to_numpy()[labels == g1], points.to_numpy()[labels == g2]
    t = stats.ttest_ind(a, b, equal_var=False)
    np.testing.assert_allclose(comparison.t, t.statistic, rtol=1e-9)
    np.testing.assert_allclose(comparison.p_t, t.pvalue, rtol=1e-6)
    u = stats.mannwhitneyu(a, b, alternative="two-sided", method="asymptotic")
    np.testing.assert_allclose(comparison.U, u.statistic, rtol=1e-12)


# --- what some cases must show besides -------------------------------------------------------


def same_tables(*names):
    """The run equals the base table's run in these tables."""

    def test(run, ref):
        for name in names:
            pd.testing.assert_frame_equal(run.tables[name], ref.tables[name], check_exact=True)

    return test


def same_following(run, ref):
    # Lags count lines of the conversation, so new line numbers change nothing.
    same_tables("following.csv", "units.csv", "groups.csv")(run, ref)
    lines = ["first_line", "last_line"]
    pd.testing.assert_frame_equal(
        run.tables["trajectories.csv"].drop(columns=lines),
        ref.tables["trajectories.csv"].drop(columns=lines),
        check_exact=True,
    )


def in_report(*texts, absent=()):
    def test(run, ref):
        for text in texts:
            assert text in run.report, text
        for text in absent:
            assert text not in run.report, text

    return test


def all_of(*tests):
    def test(run, ref):
        for t in tests:
            t(run, ref)

    return test


def planted(run, ref):
    t = run.tables
    nested = t["nesting.csv"].query("kind == 'nested'")
    assert list(zip(nested.code, nested.in_or_same_as)) == [("Tools", "Data")]
    f = t["following.csv"]
    echo = f[f.leader.str.endswith("-s1") & f.follower.str.endswith("-s2")]
    # An s2 of fewer than 10 lines (--min-unit-lines) is left out of the space: no test.
    short = echo.follower_lines < 10
    assert len(echo) == 6 and (echo.result[short] == "not estimable").all()
    echo = echo[~short]
    assert len(echo) >= 3 and (echo.result == "follows").all()
    assert (echo.best_lag == S.ECHO_LAG).all() and (echo.distance_back == 0).all()
    assert f[f.strongest].leader.str.endswith("-s1").all()
    comparison = t["comparison.csv"]
    assert comparison.p_t.min() < 1e-3
    difference = t["group_networks.csv"].set_index("connection")["expert_minus_novice"]
    assert difference.idxmax() == "Data & Design"
    loadings = t["loadings.csv"].set_index("connection")
    move = loadings.to_numpy() @ t["drift.csv"].mean_move.to_numpy()
    # The report names the three connections the units move towards most.
    assert "Client & Talk" in loadings.index[np.argsort(-move)[:3]]


def quiet_unit(run, ref):
    units = run.tables["units.csv"].set_index("unit")
    assert units.loc["c01-quiet", "empty_network"]
    f = run.tables["following.csv"]
    with_it = f[(f.leader == "c01-quiet") | (f.follower == "c01-quiet")]
    assert len(with_it) == 8 and (with_it.result == "not estimable").all()
    assert "1 unit with an empty network" in run.report and "c01-quiet" in run.report
    assert "c01-quiet" not in set(run.tables["trajectories.csv"].unit)


def late_joiner(run, ref):
    f = run.tables["following.csv"]
    led = f[(f.leader == "c03-late") & (f.follower != "c03-late")]
    # Every follower line comes before the late joiner's: none has the leader on both sides.
    assert len(led) == 4 and (led.result == "not estimable").all() and led.best_lag.isna().all()


def single_line_unit(run, ref):
    assert run.tables["units.csv"].set_index("unit").loc["c02-once", "lines"] == 1
    f = run.tables["following.csv"]
    assert (f[f.follower == "c02-once"].result == "not estimable").all()


def no_space(run, ref):
    assert run.tables["groups.csv"].empty and "comparison.csv" not in run.tables
    assert "no space" in run.report and "ci low" not in run.report


def solo_group(run, ref):
    solo = run.tables["groups.csv"].query("group == 'solo'")
    assert (solo.units == 1).all() and solo[["ci_low", "ci_high"]].isna().all().all()
    row = next(x for x in run.report.splitlines() if x.strip().startswith("solo"))
    assert "n/a" in row
    assert "3 groups; the networks compare expert with novice" in run.report
    assert "left out of the tests between groups: solo (1)" in run.report


def solo_outside(run, ref):
    # No fence, no count of units outside it: the table must not say 0 where the report says n/a.
    solo = run.tables["groups.csv"].query("group == 'solo'")
    assert solo.outside.isna().all()


def two_units(run, ref):
    summary = run.tables["summary.csv"].set_index("quantity").value
    assert np.isnan(summary["fit"])
    assert "goodness of fit: undefined for 2 units" in run.report
    assert "goodness of fit: 0" not in run.report


def no_groups(run, ref):
    assert run.tables["groups.csv"].empty and "comparison.csv" not in run.tables
    assert "no group column ('condition' not found)" in run.report


def read_as(text):
    return in_report(f"  read {text} rows")


def latin1_offset(path, api=False):
    data = path.read_bytes()
    k = next(i for i, b in enumerate(data) if b >= 0x80)
    how = (
        "Reading(encoding=...) (e.g. Reading(encoding='latin-1'))"
        if api
        else "--encoding (e.g. --encoding latin-1)"
    )
    return f"{path.name}: not utf-8 text (byte 0x{data[k]:02x} at offset {k}); name its encoding with {how}"


# --- the cases ----------------------------------------------------------------------------------


def frame(transform, truth=None):
    """A DataFrame; the truth is the frame itself unless given."""
    return lambda d, base: (transform(base), (truth or transform)(base))


def text(transform, name, truth=None, **how):
    """A text file of the frame."""
    return lambda d, base: (
        S.write_text(transform(base), d / name, **how),
        (truth or transform)(base),
    )


def xlsx(d, base):
    pytest.importorskip("openpyxl")
    return S.write_xlsx(base, d / "lines.xlsx"), base


def xlsx_flags(d, base):
    # Excel stores TRUE/FALSE cells as booleans.
    pytest.importorskip("openpyxl")
    return S.write_xlsx(base.astype({c: bool for c in S.CODES}), d / "flags.xlsx"), base


def xlsx_blanks(d, base):
    pytest.importorskip("openpyxl")
    return S.write_xlsx(S.with_blanks(base, BLANKS), d / "blank.xlsx"), None


def first_half(base):
    return S.by_conversation(sorted(set(base.conversation))[:3])


def second_half(base):
    return S.by_conversation(sorted(set(base.conversation))[3:])


def folder_with_readme(d, base):
    return S.write_parts(
        base, d / "parts", [first_half(base), second_half(base)], readme=True
    ), base


def split_conversation(d, base):
    odd = lambda f: (f.conversation == "c01") & (f.line % 2 == 1)  # noqa: E731
    return S.write_parts(base, d / "parts", [lambda f: ~odd(f), odd]), base


def other_column_order(d, base):
    names = list(base.columns)
    orders = [names, names[4:][::-1] + names[:4][::-1]]
    parts = [first_half(base), second_half(base)]
    return S.write_parts(base, d / "parts", parts, orders=orders), base


def one_file_per_conversation(d, base):
    ids = S.restarting_ids(base)
    parts = [S.by_conversation([c]) for c in sorted(set(ids.conversation))]
    return S.write_parts(ids, d / "parts", parts), None


def empty_file(d, base):
    (d / "empty.csv").write_text("")
    return d / "empty.csv", None


def local_ids_as_units(base):
    f = S.restarting_ids(base)
    return f.assign(speaker=f.conversation + " / " + f.speaker)


def no_group(f):
    return f.drop(columns="condition")


def long_truth(base):
    return base[S.STRUCTURE + sorted(S.CODES)]


ALL = tuple(S.CODES)
# Blank cells where the table holds 0: the first such cell of Talk from row 10, of Design from 40.
BLANKS = [
    (int(BASE.index[(BASE.index >= r) & (BASE[c] == 0)][0]), c)
    for r, c in ((10, "Talk"), (40, "Design"))
]
C01_LINES = int((BASE.conversation == "c01").sum())
ROWS = len(BASE)

CASES = [
    pytest.param(Case(frame(lambda b: b), extra=planted), id="planted-structure"),
    pytest.param(
        Case(
            frame(S.with_extra_columns, truth=lambda b: b),
            extra=all_of(
                in_report("left out (not codes): word_count (counts, e.g. "),
                in_report("; timestamp_s (not whole numbers >= 0, e.g. "),
                in_report("; utterance (not 0/1, e.g. 'turn 1 of c01-s1' in row 1)"),
            ),
        ),
        id="extra-columns",
    ),
    pytest.param(
        Case(
            frame(S.restarting_ids, truth=local_ids_as_units),
            opts=dict(unit=("conversation", "speaker")),
            extra=in_report("c01 / s1", absent=["occur in more than one conversation"]),
        ),
        id="restarting-ids-unit-by-both",
    ),
    pytest.param(
        Case(
            frame(lambda b: no_group(S.restarting_ids(b))),
            extra=in_report(
                "4 unit id(s) occur in more than one conversation (s1 in 6, s2 in 6, s3 in 6 and "
                "1 more); each is analysed as one unit across its conversations. If ids restart "
                "in every conversation, name units by both columns: --unit conversation,speaker"
            ),
        ),
        id="restarting-ids-note",
    ),
    pytest.param(
        Case(
            frame(S.restarting_ids),
            # s1 opens every conversation: row 1 in c01 (expert), the first row of c02 (novice).
            error=f"{{source}}: unit 's1' is in group 'expert' (row 1) and in group 'novice' "
            f"(row {C01_LINES + 1}); a unit belongs to one group (if unit ids restart "
            "in every conversation, name units by both: --unit conversation,<unit column>)",
            api_error=f"{{source}}: unit 's1' is in group 'expert' (row 1) and in group 'novice' "
            f"(row {C01_LINES + 1}); a unit belongs to one group (if unit ids restart "
            "in every conversation, name units by both: "
            "Columns(unit=('conversation', '<unit column>')))",
            process=True,
        ),
        id="restarting-ids-in-two-groups",
    ),
    pytest.param(
        Case(
            one_file_per_conversation,
            error="unit 's1' is in group 'expert' in part0.csv (row 1) and in group 'novice' in "
            "part1.csv (row 1); a unit belongs to one group (if unit ids restart in every "
            "conversation, name units by both: --unit conversation,<unit column>)",
            api_error="unit 's1' is in group 'expert' in part0.csv (row 1) and in group 'novice' "
            "in part1.csv (row 1); a unit belongs to one group (if unit ids restart in every "
            "conversation, name units by both: Columns(unit=('conversation', '<unit column>')))",
            dask=True,
        ),
        id="restarting-ids-one-file-per-conversation",
    ),
    *[
        pytest.param(
            Case(frame(lambda b, how=how: S.renumbered(b, how)), extra=same_following),
            id=f"line-numbers-{how}",
        )
        for how in ("x10+1000", "+1000", "gaps", "floats", "negative")
    ],
    pytest.param(
        Case(frame(S.shuffled), extra=same_tables("following.csv", "trajectories.csv")),
        id="shuffled-rows",
    ),
    pytest.param(
        Case(frame(lambda b: S.only_codes(b, ["Data", "Design"])), extra=no_space),
        id="two-codes",
    ),
    pytest.param(
        Case(
            frame(lambda b: S.with_code(b, "Turn", 1)),
            extra=in_report("Turn is coded on every line (", absent=["in Turn"]),
        ),
        id="constant-code",
    ),
    pytest.param(
        Case(
            frame(lambda b: S.with_code(b, "Unused", 0)),
            extra=all_of(in_report("never used: Unused"), same_tables("units.csv")),
        ),
        id="never-used-code",
    ),
    pytest.param(
        Case(
            frame(lambda b: b.assign(Data_again=b.Data)),
            extra=all_of(
                in_report("duplicated codes: Data and Data_again", "dropping Data_again"),
                same_tables("units.csv", "following.csv"),
            ),
        ),
        id="duplicate-code",
    ),
    pytest.param(Case(frame(S.with_quiet_unit), extra=quiet_unit), id="empty-network-unit"),
    pytest.param(Case(frame(S.with_single_line_unit), extra=single_line_unit), id="one-line-unit"),
    pytest.param(Case(frame(S.with_late_joiner), extra=late_joiner), id="late-joiner"),
    pytest.param(
        Case(frame(S.with_short_conversation), opts=dict(min_lines=1)), id="two-line-conversation"
    ),
    pytest.param(
        Case(frame(lambda b: S.with_group(b, "c01-s3", "solo")), extra=solo_group),
        id="one-unit-group",
    ),
    pytest.param(
        Case(frame(lambda b: S.with_group(b, "c01-s3", "solo")), extra=solo_outside),
        id="one-unit-group-outliers",
    ),
    pytest.param(
        Case(frame(lambda b: S.keep_units(b, ["c01-s1", "c01-s3"])), extra=two_units),
        id="two-units",
    ),
    pytest.param(Case(frame(lambda b: S.keep_units(b, ["c01-s1"])), extra=no_space), id="one-unit"),
    pytest.param(
        Case(
            text(lambda b: b, "semi.csv", sep=";"),
            extra=read_as(f"semi.csv: CSV, semicolon-separated (detected), utf-8, {ROWS}"),
            dask=True,
            process=True,
            workers=True,
        ),
        id="semicolon",
    ),
    pytest.param(
        Case(
            text(lambda b: b, "semi.txt", sep=";"),
            opts=dict(sep=";"),
            extra=read_as(f"semi.txt: CSV, semicolon-separated (given), utf-8, {ROWS}"),
        ),
        id="semicolon-given",
    ),
    pytest.param(
        Case(
            text(S.european, "export.csv", sep=";", end=";\r\n", truth=lambda b: b),
            extra=all_of(
                read_as(f"export.csv: CSV, semicolon-separated (detected), utf-8, {ROWS}"),
                in_report(
                    "; timestamp_s (not 0/1, e.g. '", "; utterance (not 0/1, e.g. 'turn 1, said"
                ),
                in_report("; Unnamed: 12 (empty)"),
            ),
            dask=True,
        ),
        id="spreadsheet-export",
    ),
    pytest.param(
        Case(
            text(lambda b: b, "quoted.csv", quoting=csv.QUOTE_ALL), extra=same_tables("units.csv")
        ),
        id="every-field-quoted",
    ),
    pytest.param(
        Case(
            text(lambda b: b, "lines.txt", sep="\t"),
            extra=read_as(f"lines.txt: TSV, tab-separated (detected), utf-8, {ROWS}"),
        ),
        id="tab-txt",
    ),
    pytest.param(
        Case(
            text(lambda b: b, "lines.tsv", sep="\t"),
            extra=read_as(f"lines.tsv: TSV, tab-separated (by its extension), utf-8, {ROWS}"),
        ),
        id="tab-tsv",
    ),
    pytest.param(
        Case(
            text(lambda b: b, "bar.csv", sep="|"),
            extra=read_as(f"bar.csv: CSV, bar-separated (detected), utf-8, {ROWS}"),
        ),
        id="bar",
    ),
    pytest.param(
        Case(
            text(S.accented, "lat.csv", encoding="latin-1"),
            opts=dict(encoding="latin-1"),
            extra=read_as(f"lat.csv: CSV, comma-separated (detected), latin-1, {ROWS}"),
            dask=True,
        ),
        id="latin-1",
    ),
    pytest.param(
        Case(
            text(S.accented, "lat.csv", encoding="latin-1"),
            error=latin1_offset,
            api_error=lambda path: latin1_offset(path, api=True),
            dask=True,
            process=True,
        ),
        id="latin-1-without-encoding",
    ),
    pytest.param(
        Case(
            text(lambda b: b, "bom.csv", encoding="utf-8-sig"),
            extra=read_as(f"bom.csv: CSV, comma-separated (detected), utf-8, {ROWS}"),
            dask=True,
        ),
        id="byte-order-mark",
    ),
    pytest.param(
        Case(xlsx, extra=read_as(f"lines.xlsx: Excel, sheet 'Lines', {ROWS}"), dask=True), id="xlsx"
    ),
    pytest.param(
        Case(
            frame(S.as_long, truth=long_truth),
            opts=dict(long="code"),
            extra=in_report(f" rows of code labels make {ROWS} lines"),
        ),
        id="long",
    ),
    pytest.param(
        Case(text(S.as_long, "long.csv", truth=long_truth), opts=dict(long="code"), dask=True),
        id="long-file",
    ),
    pytest.param(
        Case(
            frame(S.as_long),
            error="{source}: need at least two code columns (columns of 0/1 values), found 0; "
            "if each row holds one code label in 'code' (a long table), use --long code",
            api_error="{source}: need at least two code columns (columns of 0/1 values), found "
            "0; if each row holds one code label in 'code' (a long table), use "
            "Columns(long='code')",
        ),
        id="long-without-option",
    ),
    pytest.param(
        Case(
            lambda d, b: (S.write_text(b, d / "joined.csv", header_at=(100,)), None),
            # Refused, naming the stray header; no advice to read a code column as labels.
            error="joined.csv: row 101 repeats the header (files joined with their headers?); "
            "remove it",
            dask=True,
        ),
        id="repeated-header-row",
    ),
    pytest.param(Case(frame(S.as_true_false, truth=lambda b: b)), id="true-false"),
    pytest.param(
        Case(frame(lambda b: b.astype({c: bool for c in S.CODES}), truth=lambda b: b)),
        id="booleans",
    ),
    pytest.param(Case(xlsx_flags, dask=True), id="xlsx-booleans"),
    pytest.param(
        Case(
            xlsx_blanks,
            # Rows are counted as in a text file: data rows from 1, the header not counted.
            error=f"{{source}}: code column 'Design', row {BLANKS[1][0] + 1}: blank cell; to read "
            "blank code cells as 0, use --blank-as-zero",
            api_error=f"{{source}}: code column 'Design', row {BLANKS[1][0] + 1}: blank cell; to "
            "read blank code cells as 0, use Reading(blank_as_zero=True)",
            dask=True,
        ),
        id="xlsx-blank-cells",
    ),
    pytest.param(
        Case(
            text(lambda b: S.with_blanks(b, BLANKS), "blank.csv"),
            # The first code column in order with a blank, at its first blank row.
            error=f"{{source}}: code column 'Design', row {BLANKS[1][0] + 1}: blank cell; to read "
            "blank code cells as 0, use --blank-as-zero",
            api_error=f"{{source}}: code column 'Design', row {BLANKS[1][0] + 1}: blank cell; to "
            "read blank code cells as 0, use Reading(blank_as_zero=True)",
            dask=True,
            process=True,
            workers=True,
        ),
        id="blank-cells",
    ),
    pytest.param(
        Case(
            frame(lambda b: S.with_value(b, "Data", 30, np.nan)),
            error="{source}: code column 'Data', row 31: blank cell; to read blank code cells as "
            "0, use --blank-as-zero",
            api_error="{source}: code column 'Data', row 31: blank cell; to read blank code "
            "cells as 0, use Reading(blank_as_zero=True)",
        ),
        id="missing-value",
    ),
    pytest.param(
        Case(
            text(
                lambda b: S.with_blanks(b, BLANKS),
                "blank.csv",
                truth=lambda b: b,
            ),
            opts=dict(blank_as_zero=True),
        ),
        id="blank-cells-as-zero",
    ),
    pytest.param(
        Case(
            frame(S.as_counts, truth=lambda b: b[S.STRUCTURE + ["Data", "Design", "Tools"]]),
            extra=in_report(
                "left out (not codes): Client (counts, e.g. ",
                "name it in --codes to analyse it); Talk (counts, e.g. ",
            ),
        ),
        id="counts-not-named",
    ),
    pytest.param(Case(frame(S.as_counts), opts=dict(codes=ALL)), id="counts-named"),
    pytest.param(
        Case(frame(S.as_counts), opts=dict(codes=ALL, connect="across")), id="counts-named-across"
    ),
    pytest.param(
        Case(
            text(lambda b: S.with_value(b, "Client", 7, 0.5), "half.csv"),
            opts=dict(codes=ALL),
            error="{source}: code column 'Client', row 8: '0.5' is not a count (codes are 0/1 or "
            "whole numbers >= 0)",
            dask=True,
        ),
        id="non-whole-count",
    ),
    pytest.param(
        Case(
            text(lambda b: S.with_value(b, "Talk", 12, -1), "neg.csv"),
            opts=dict(codes=ALL),
            error="{source}: code column 'Talk', row 13: '-1' is not a count (codes are 0/1 or "
            "whole numbers >= 0)",
        ),
        id="negative-count",
    ),
    pytest.param(
        Case(frame(S.with_int_labels, truth=lambda b: S.with_int_labels(b).rename(columns=str))),
        id="integer-column-labels",
    ),
    pytest.param(Case(frame(no_group), extra=no_groups), id="no-group-column"),
    pytest.param(
        Case(
            folder_with_readme,
            extra=all_of(in_report("README.md (not a data file)"), same_tables("units.csv")),
            dask=True,
        ),
        id="folder-with-readme",
    ),
    pytest.param(
        Case(
            split_conversation,
            extra=same_tables("units.csv", "following.csv", "trajectories.csv", "groups.csv"),
            dask=True,
        ),
        id="conversation-split-across-files",
    ),
    pytest.param(
        Case(other_column_order, extra=same_tables("units.csv", "following.csv"), dask=True),
        id="column-order-per-file",
    ),
    pytest.param(
        Case(
            frame(
                lambda b: b.rename(columns={"Design": "Design, talk"}),
                truth=lambda b: b.rename(columns={"Design": "Design, talk"})[
                    S.STRUCTURE + ["Design, talk", "Data", "Tools"]
                ],
            ),
            opts=dict(codes=("Design, talk", "Data", "Tools")),
        ),
        id="code-name-with-comma",
    ),
    pytest.param(
        Case(
            frame(
                lambda b: b.rename(columns={"Data": "Data ", "Design": " Design"}),
                truth=lambda b: b[S.STRUCTURE + ["Data", "Design", "Tools"]],
            ),
            opts=dict(codes=("Data", "Design", "Tools")),
        ),
        id="code-names-with-spaces",
    ),
    pytest.param(
        Case(
            frame(lambda b: b),
            opts=dict(codes=("Data", "Data", "Design")),
            error="--codes names code 'Data' twice",
            api_error="Columns: codes names code 'Data' twice",
        ),
        id="code-named-twice",
    ),
    pytest.param(
        Case(
            frame(lambda b: b),
            opts=dict(window=3_000_000_000),
            error="--window must be at most 2147483647, got 3000000000",
            api_error="Settings: window must be at most 2147483647, got 3000000000",
            process=True,
        ),
        id="window-beyond-32-bits",
    ),
    pytest.param(Case(frame(lambda b: b), opts=dict(max_lag=1_000_000_000)), id="huge-max-lag"),
    pytest.param(Case(frame(lambda b: b), opts=dict(min_lines=12)), id="min-lines-12"),
    # The largest values the core takes: a window of every line before, the longest sweep.
    pytest.param(
        Case(frame(lambda b: b), opts=dict(window=2**31 - 1, max_lag=2**31 - 1)),
        id="int32-max-window-and-lag",
    ),
    pytest.param(
        Case(frame(lambda b: b), opts=dict(window=2**31 - 1, connect="across")),
        id="int32-max-window-across",
    ),
    pytest.param(
        Case(
            frame(lambda b: b),
            opts=dict(min_lines=0),
            error="--min-lines must be at least 1, got 0",
            api_error="Settings: min_lines must be at least 1, got 0",
        ),
        id="min-lines-0",
    ),
    pytest.param(Case(frame(lambda b: b), opts=dict(connect="across")), id="connect-across"),
    pytest.param(
        Case(frame(lambda b: b), opts=dict(connect="across", window=7)), id="across-window-7"
    ),
    pytest.param(
        Case(
            frame(lambda b: b),
            opts=dict(group="team"),
            error="{source}: group column 'team' not found (columns: "
            + ", ".join(BASE.columns)
            + ")",
        ),
        id="named-group-missing",
    ),
    pytest.param(Case(frame(lambda b: b), opts=dict(window=1, connect="within")), id="window-1"),
    pytest.param(
        Case(empty_file, error="{source} is empty", dask=True, process=True), id="empty-file"
    ),
]


# --- the routes ---------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def reference():
    """The base table through the API: what shapes that change nothing must reproduce."""
    return api_run(zavorer.analyze(BASE))


def as_file(data, folder):
    """The command line reads files: a DataFrame case is written as CSV first."""
    if isinstance(data, pd.DataFrame):
        return S.write_text(data, folder / "table.csv")
    return data


@pytest.mark.parametrize("case", CASES)
def test_api(case, tmp_path, reference):
    data, truth = case.make(tmp_path, BASE)
    if case.error is not None:
        with pytest.raises(ZavorerInputError) as info:
            zavorer.analyze(data, **api_options(case.opts))
        assert_error(case, data, True, str(info.value))
        return
    run = api_run(zavorer.analyze(data, **api_options(case.opts)))
    check(run, truth, case.opts)
    if case.extra is not None:
        case.extra(run, reference)


@pytest.mark.parametrize("case", CASES)
def test_command_line(case, tmp_path, capsys, reference):
    data, truth = case.make(tmp_path, BASE)
    data = as_file(data, tmp_path)
    out = tmp_path / "out"
    argv = ["analyze", str(data), "--out", str(out), "--no-figures", *cli_options(case.opts)]
    status = main(argv)
    captured = capsys.readouterr()
    if case.error is not None:
        assert (status, captured.out, captured.err[:7]) == (2, "", "error: ")
        assert captured.err.endswith("\n")
        assert_error(case, data, False, captured.err[7:-1])
        assert not out.exists()
        return
    assert (status, captured.err) == (0, "")
    run = Run({p.name: read_table(p) for p in sorted(out.glob("*.csv"))}, captured.out)
    assert (out / "report.txt").is_file() and (out / "run.json").is_file()
    check(run, truth, case.opts)
    if case.extra is not None:
        case.extra(run, reference)


PROCESSES = [
    pytest.param(p.values[0], route, id=p.id + suffix, marks=p.marks)
    for p in CASES
    for route, suffix, wanted in (((), "", "process"), (("--workers", "2"), "-workers", "workers"))
    if getattr(p.values[0], wanted)
]


@pytest.mark.parametrize("case, route", PROCESSES)
def test_as_a_process(case, route, tmp_path):
    # A real process: nothing but the one line on standard error, no traceback, no files;
    # with --workers the data are read and checked in worker processes.
    data, _ = case.make(tmp_path, BASE)
    data = as_file(data, tmp_path)
    out = tmp_path / "out"
    source = str(Path(zavorer.__file__).resolve().parents[1])
    # Python's own warning filters, as a user has them: a warning on stderr counts too.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONWARNINGS"}
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [source, env.get("PYTHONPATH")]))
    done = subprocess.run(
        [sys.executable, "-m", "zavorer", "analyze", str(data), "--out", str(out)]
        + ["--no-figures", *route, *cli_options(case.opts)],
        capture_output=True,
        text=True,
        env=env,
        timeout=300,
    )
    if case.error is not None:
        assert done.returncode == 2 and done.stdout == ""
        assert done.stderr.startswith("error: ") and done.stderr.endswith("\n")
        assert_error(case, data, False, done.stderr[7:-1])
        assert not out.exists()
    else:
        assert (done.returncode, done.stderr) == (0, "")
        assert (out / "run.json").is_file()


@pytest.mark.parametrize("case", [p for p in CASES if p.values[0].dask])
def test_dask(case, tmp_path, client):
    from zavorer.run.distributed import analyze_distributed

    data, truth = case.make(tmp_path, BASE)
    options = api_options(case.opts)
    if case.error is not None:
        # Read and checked on a worker, reported as the same one line.
        with pytest.raises(ZavorerInputError) as info:
            analyze_distributed(data, client, **options)
        assert_error(case, data, True, str(info.value))
        return
    result = analyze_distributed(data, client, **options)
    single = zavorer.analyze(data, **options)
    np.testing.assert_array_equal(result.networks, single.networks)
    ours, theirs = result.tables(), single.tables()
    assert list(ours) == list(theirs)
    for name in ours:
        pd.testing.assert_frame_equal(ours[name], theirs[name], check_exact=True)
    assert zavorer.format_report(result) == zavorer.format_report(single)
    check(api_run(result), truth, case.opts)


def test_labels_whose_hashes_collide_stay_apart():
    from zavorer.load.part import _factorize

    # The label hash is a polynomial in the code points with base 1,000,003: "bA" and
    # "a" + chr(65 + 1,000,003) hash alike, so only the fallback tells them apart.
    twin = "a" + chr(65 + 1_000_003)
    labels = np.array(["bA", twin, "bA", "c", twin])
    codes, firsts = _factorize(labels)
    expected, uniques = pd.factorize(labels.astype(object))
    assert codes.tolist() == expected.tolist() == [0, 1, 0, 2, 1]
    assert labels[firsts].tolist() == list(uniques)

    rows = [
        {"conversation": "c1", "speaker": name, "line": i, "A": i % 2, "B": 1}
        for i, name in enumerate(["bA", twin] * 12)
    ]
    table = zavorer.load_table(pd.DataFrame(rows), Columns(codes=("A", "B"), group=None))
    assert sorted(set(table.unit)) == sorted({"bA", twin})
