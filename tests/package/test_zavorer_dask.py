"""The analysis on a Dask cluster equals the single-process run, bit for bit."""

import filecmp

import numpy as np
import pandas as pd
import pytest

import zavorer
from zavorer.output import write_tables

from .conftest import DATA

distributed = pytest.importorskip("dask.distributed")
from zavorer.distributed import analyze_distributed  # noqa: E402


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=False, dashboard_address=None
    ) as cluster:
        with distributed.Client(cluster) as c:
            yield c


def split(folder, kind="csv", parts=4, by=None):
    """Write the bundled table as several files, whole conversations in each."""
    folder.mkdir()
    frame = pd.read_csv(DATA, dtype=str)
    convs = sorted(frame.conversation.unique())
    for k in range(parts):
        part = frame[frame.conversation.isin(convs[k::parts])] if by is None else by(frame, k)
        if kind == "csv":
            part.to_csv(folder / f"part{k}.csv", index=False)
        else:
            part.astype({c: float for c in part.columns[3:]}).to_parquet(
                folder / f"part{k}.parquet"
            )
    return folder


def test_partitions_on_a_cluster_equal_one_process(tmp_path, client, sample_analysis):
    folder = split(tmp_path / "parts")
    result = analyze_distributed(folder, client)
    assert len(client.scheduler_info()["workers"]) == 2
    np.testing.assert_array_equal(result.networks, sample_analysis.networks)
    np.testing.assert_array_equal(result.other_networks, sample_analysis.other_networks)
    np.testing.assert_array_equal(result.space.points, sample_analysis.space.points)
    assert result.following == sample_analysis.following
    assert result.nesting == sample_analysis.nesting
    ours = zavorer.format_report(result).split("\n", 1)[1]
    assert ours == zavorer.format_report(sample_analysis).split("\n", 1)[1]
    a, b = (
        write_tables(result, tmp_path / "dask"),
        write_tables(sample_analysis, tmp_path / "single"),
    )
    assert [p.name for p in a] == [p.name for p in b]
    assert all(filecmp.cmp(x, y, shallow=False) for x, y in zip(a, b))


def test_parquet_partitions(tmp_path, client, sample_analysis):
    pytest.importorskip("pyarrow")
    result = analyze_distributed(split(tmp_path / "pq", kind="parquet", parts=3), client)
    np.testing.assert_array_equal(result.networks, sample_analysis.networks)


def test_a_conversation_split_across_files_is_refused(tmp_path, client):
    halves = lambda frame, k: frame[(frame.line.astype(int) % 2) == k]  # noqa: E731
    folder = split(tmp_path / "bad", parts=2, by=halves)
    with pytest.raises(
        zavorer.ZavorerInputError,
        match=r"conversation 'E01' is split across part0.csv and part1.csv",
    ):
        analyze_distributed(folder, client)


def test_bad_value_on_a_worker_is_the_same_one_line_error(tmp_path, client):
    folder = split(tmp_path / "parts")
    frame = pd.read_csv(folder / "part2.csv", dtype=str)
    frame.loc[4, "Design"] = "maybe"
    frame.to_csv(folder / "part2.csv", index=False)
    with pytest.raises(
        zavorer.ZavorerInputError,
        match=r"^part2.csv: code column 'Design', row 5: 'maybe' is not a number$",
    ):
        analyze_distributed(folder, client)


def test_command_line_on_a_local_cluster_of_processes(tmp_path):
    from .test_zavorer_cli import run

    folder = split(tmp_path / "parts", parts=3)
    done = run("analyze", folder, "--workers", "2", "--out", tmp_path / "dask", "--no-figures")
    assert done.returncode == 0, done.stderr
    single = run("analyze", DATA, "--out", tmp_path / "single", "--no-figures")
    for name in ("units.csv", "following.csv", "trajectories.csv"):
        assert (tmp_path / "dask" / name).read_bytes() == (tmp_path / "single" / name).read_bytes()
    assert done.stdout.split("\n", 1)[1].replace("dask", "") == single.stdout.split("\n", 1)[
        1
    ].replace("single", "")
