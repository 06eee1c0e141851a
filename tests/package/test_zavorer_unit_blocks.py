"""Unit networks too large for the driver stay in blocks where they were summed; the space,
fit and group networks computed from the blocks agree with the local ones up to rounding."""

import json

import numpy as np
import pandas as pd
import pytest

import zavorer
import zavorer.run.blocks as unit_blocks
from zavorer.run.assemble import assemble, load
from zavorer.run.blocks import UnitBlocks, block_space, network_bytes
from zavorer.run.executors import LocalExecutor
from zavorer.settings import Columns, Reading, Settings
from zavorer.steps.fit import fit_estimate
from zavorer.steps.parts import TableNetworks
from zavorer.steps.space import Rotation, fit_space

from .conftest import DATA

TIGHT = dict(rtol=1e-9, atol=1e-12)


def _synthetic_parts(n_units, k, parts, seed=5, used=None):
    """Integer-valued partial networks of overlapping unit sets, and their sum per unit; only
    the first ``used`` connections carry weight when given."""
    rng = np.random.default_rng(seed)
    units = [f"u{j:05d}" for j in range(n_units)]
    total = np.zeros((2, n_units, k))
    out = []
    for _ in range(parts):
        rows = np.sort(rng.choice(n_units, size=n_units * 2 // 3, replace=False))
        # Sparse counts with a few empty units and a structure the axes can find.
        within = rng.poisson(0.6, (rows.size, k)) * (rng.random((rows.size, 1)) > 0.05)
        within[:, 0] += rows % 3
        across = rng.poisson(0.9, (rows.size, k)).astype(float)
        if used is not None:
            within[:, used:] = 0
        total[0, rows] += within
        total[1, rows] += across
        out.append(TableNetworks([units[r] for r in rows], within.astype(float), across, None))
    return units, out, total


def _close_spaces(ours, theirs):
    assert ours.units == theirs.units
    assert ours.dimensions == theirs.dimensions
    np.testing.assert_allclose(ours.explained, theirs.explained, **TIGHT)
    np.testing.assert_allclose(ours.loadings, theirs.loadings, **TIGHT)
    np.testing.assert_allclose(ours.points, theirs.points, **TIGHT)
    np.testing.assert_allclose(ours.mean, theirs.mean, **TIGHT)
    assert ours.fit_sample == theirs.fit_sample
    np.testing.assert_allclose(
        [ours.fit, ours.fit_low, ours.fit_high],
        [theirs.fit, theirs.fit_low, theirs.fit_high],
        rtol=1e-9,
    )


@pytest.mark.parametrize(
    "n_units, block_rows, used",
    [(40, 7, None), (40, 1000, None), (2600, 500, None), (300, 40, 2), (5, 2, None)],
)
@pytest.mark.parametrize("rotate", [False, True])
def test_block_space_equals_the_local_fit(n_units, block_rows, used, rotate):
    k = 6
    units, parts, total = _synthetic_parts(n_units, k, parts=3, used=used)
    blocks = UnitBlocks.build(
        LocalExecutor(), parts, units, [f"c{j}" for j in range(k)], block_bytes=8 * k * block_rows
    )
    empty_w, empty_a, sum_w, sum_a = blocks.summary()
    # The blocks hold the sums bit for bit.
    np.testing.assert_array_equal(blocks.rows("within", np.arange(n_units)), total[0])
    np.testing.assert_array_equal(sum_w, total[0].sum(axis=0))
    np.testing.assert_array_equal(empty_w, ~np.any(total[0] != 0, axis=1))
    rotation = None
    if rotate:
        rotation = Rotation(
            "a",
            "b",
            tuple(u for j, u in enumerate(units) if j % 3 == 0),
            tuple(u for j, u in enumerate(units) if j % 3 == 1),
        )
    frame = pd.DataFrame(total[0], index=units, columns=blocks.connections)
    ours = block_space(blocks, "within", ~empty_w, n_axes=3, rotate=rotation)
    _close_spaces(ours, fit_space(frame, n_axes=3, rotate=rotation))
    if n_units > 2000:
        assert ours.fit_sample == 2000 and ours.fit_low < ours.fit < ours.fit_high


@pytest.mark.parametrize(
    "networks, message",
    [
        (np.zeros((5, 3)), "found none"),
        (np.eye(1, 3).repeat(4, axis=0) * [[1], [2], [3], [4]], "points the same way"),
    ],
)
def test_block_space_gives_the_local_reasons_for_no_space(networks, message):
    units = [f"u{j}" for j in range(len(networks))]
    part = TableNetworks(units, networks, networks, None)
    blocks = UnitBlocks.build(LocalExecutor(), [part], units, ["x", "y", "z"], block_bytes=16)
    empty = blocks.summary()[0]
    problem = block_space(blocks, "within", ~empty)
    assert isinstance(problem, str) and message in problem
    assert problem == zavorer.steps.space.space_problem(networks)


def test_the_fit_of_a_large_configuration_reads_only_its_samples():
    rng = np.random.default_rng(2)
    a, b = rng.normal(size=(5000, 4)), rng.normal(size=(5000, 2))
    read = []

    def take(rows):
        read.append(rows)
        return a[rows]

    est = zavorer.steps.fit.estimate_from_rows(take, b)
    assert est == fit_estimate(a, b)  # bit for bit
    assert len(read) == 1 and len(read[0]) < 5000 and np.all(np.diff(read[0]) > 0)


def _analyses(settings, monkeypatch, executor=None):
    """The bundled table assembled here and with a budget of nothing (7 units a block)."""
    ex = executor or LocalExecutor()
    here = assemble(LocalExecutor(), load(LocalExecutor(), DATA, Columns(), Reading()), settings)
    monkeypatch.setattr(unit_blocks, "BLOCK_BYTES", 8 * len(here.connections) * 7)

    def refuse(*args, **kwargs):
        raise AssertionError("the networks were brought to the driver")

    monkeypatch.setattr("zavorer.run.assemble.combine_partials", refuse)
    kept = assemble(ex, load(ex, DATA, Columns(), Reading()), settings, network_budget=0)
    return here, kept


def _agree(kept, here):
    assert not kept.networks_complete and here.networks_complete
    _close_spaces(kept.space, here.space)
    pd.testing.assert_frame_equal(kept.weights, here.weights, check_exact=True)
    pd.testing.assert_frame_equal(kept.group_networks, here.group_networks, rtol=1e-12)
    assert kept.other_agreement == pytest.approx(here.other_agreement, rel=1e-9)
    assert kept.empty_units == here.empty_units
    # Every unit of the bundled table is on the page, so every network came back, exact.
    pd.testing.assert_frame_equal(kept.networks, here.networks.loc[kept.networks.index])
    pd.testing.assert_frame_equal(
        kept.other_networks, here.other_networks.loc[kept.other_networks.index]
    )
    for field in ("mean_distance",):
        np.testing.assert_allclose(
            kept.pairs.column(field), here.pairs.column(field), rtol=1e-9, equal_nan=True
        )
    np.testing.assert_array_equal(kept.following.column("result"), here.following.column("result"))
    np.testing.assert_allclose(
        kept.following.column("statistic"),
        here.following.column("statistic"),
        rtol=1e-9,
        equal_nan=True,
    )
    assert any("exceed the driver's budget of 0 bytes" in n for n in kept.notes)


@pytest.mark.parametrize(
    "settings",
    [Settings(), Settings(connect="across"), Settings(rotate=("novice", "expert"), n_axes=3)],
    ids=["within", "across", "rotated"],
)
def test_beyond_the_budget_the_analysis_agrees_with_the_local_one(settings, monkeypatch):
    here, kept = _analyses(settings, monkeypatch)
    _agree(kept, here)


def test_network_bytes_count_both_readings_in_64_bits():
    assert network_bytes(3_000_000_000, 4950) == 2 * 8 * 3_000_000_000 * 4950
    assert network_bytes(64, 28) == 64 * 28 * 16


def test_on_a_cluster_the_blocks_stay_on_the_workers(client, monkeypatch):
    from zavorer.run.distributed import DaskExecutor

    here, kept = _analyses(Settings(), monkeypatch, DaskExecutor(client))
    _agree(kept, here)


def test_the_budget_decides_on_a_cluster(tmp_path, client):
    from zavorer.run.distributed import analyze_distributed

    from .test_zavorer_dask import split

    folder = split(tmp_path / "parts", parts=3)
    whole = analyze_distributed(folder, client)
    assert whole.networks_complete  # the default budget: 2 GiB
    kept = analyze_distributed(folder, client, network_budget=1024)
    assert not kept.networks_complete
    _close_spaces(kept.space, whole.space)
    with pytest.raises(zavorer.ZavorerInputError, match="network_budget must be a number"):
        analyze_distributed(folder, client, network_budget=-1)


def test_the_command_line_takes_a_budget(tmp_path, sample_analysis):
    from .test_zavorer_cli import run
    from .test_zavorer_dask import split

    folder = split(tmp_path / "parts", parts=2)
    done = run(
        "analyze",
        folder,
        "--workers",
        "2",
        "--network-budget",
        "0",
        "--out",
        tmp_path / "o",
        "--no-figures",
    )
    assert done.returncode == 0, done.stderr
    assert "exceed the driver's budget of 0 bytes" in done.stdout.replace("\n  ", " ")
    execution = json.loads((tmp_path / "o" / "run.json").read_text())["execution"]
    assert execution["network_budget_bytes"] == 0 and execution["networks_complete"] is False
    units = pd.read_csv(tmp_path / "o" / "units.csv")
    single = sample_analysis
    placed = units.dropna(subset=["axis_1"]).set_index("unit")
    np.testing.assert_allclose(
        placed[["axis_1", "axis_2"]], single.space.points.loc[placed.index], rtol=1e-9, atol=1e-12
    )
    for args, message in [
        (("--network-budget", "1"), "--network-budget applies to a Dask cluster"),
        (("--workers", "1", "--network-budget", "-1"), "--network-budget must be a number of GiB"),
        (("--workers", "1", "--network-budget", "nan"), "--network-budget must be a number of GiB"),
    ]:
        bad = run("analyze", folder, *args, "--out", tmp_path / "bad")
        assert bad.returncode == 2, bad.stderr
        assert message in bad.stderr and bad.stderr.count("\n") == 1, bad.stderr
