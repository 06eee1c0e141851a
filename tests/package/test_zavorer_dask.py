"""The analysis on a Dask cluster equals the single-process run, bit for bit."""

import contextlib
import filecmp
import socket

import numpy as np
import pandas as pd
import pytest

import zavorer
from zavorer.write.files import write_tables

from .conftest import DATA

distributed = pytest.importorskip("dask.distributed")
from zavorer.run.distributed import analyze_distributed  # noqa: E402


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
    # Past the lines naming the data read, the reports are the same.
    ours = zavorer.format_report(result).split("\n", 2)[2]
    assert ours == zavorer.format_report(sample_analysis).split("\n", 2)[2]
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


def _same(result, expected):
    np.testing.assert_array_equal(result.networks, expected.networks)
    np.testing.assert_array_equal(result.space.points, expected.space.points)
    assert result.following == expected.following
    assert result.trajectories.__repr__() == expected.trajectories.__repr__()


def test_conversations_split_across_files_are_joined_on_both_routes(
    tmp_path, client, sample_analysis
):
    halves = lambda frame, k: frame[(frame.line.astype(int) % 2) == k]  # noqa: E731
    folder = split(tmp_path / "halves", parts=2, by=halves)
    _same(analyze_distributed(folder, client), sample_analysis)
    _same(zavorer.analyze(folder), sample_analysis)


def test_files_with_their_columns_in_another_order_are_one_table(tmp_path, client, sample_analysis):
    folder = split(tmp_path / "parts")
    frame = pd.read_csv(folder / "part1.csv", dtype=str)
    frame[list(reversed(frame.columns))].to_csv(folder / "part1.csv", index=False)
    _same(analyze_distributed(folder, client), sample_analysis)
    _same(zavorer.analyze(folder), sample_analysis)


def test_a_line_number_in_two_files_is_the_same_error_on_both_routes(tmp_path, client):
    folder = split(tmp_path / "parts", parts=2)
    frame = pd.read_csv(folder / "part1.csv", dtype=str)
    extra = pd.read_csv(folder / "part0.csv", dtype=str).iloc[[0]]
    pd.concat([frame, extra]).to_csv(folder / "part1.csv", index=False)
    message = r"^conversation 'N01' has line 1 in part0.csv \(row 1\) and in part1.csv \(row \d+\)$"
    with pytest.raises(zavorer.ZavorerInputError, match=message) as one:
        zavorer.analyze(folder)
    with pytest.raises(zavorer.ZavorerInputError) as many:
        analyze_distributed(folder, client)
    assert str(many.value) == str(one.value)


def test_bad_value_on_a_worker_is_the_same_one_line_error(tmp_path, client):
    folder = split(tmp_path / "parts")
    frame = pd.read_csv(folder / "part2.csv", dtype=str)
    frame.loc[4, "Design"] = "maybe"
    frame.to_csv(folder / "part2.csv", index=False)
    message = r"^part2.csv: code column 'Design', row 5: 'maybe' is not a number$"
    codes = zavorer.Columns(codes=("Data", "Design", "Technical"))
    with pytest.raises(zavorer.ZavorerInputError, match=message):
        analyze_distributed(folder, client, codes)
    with pytest.raises(zavorer.ZavorerInputError, match=message):
        zavorer.analyze(folder, codes)


def test_command_line_on_a_local_cluster_of_processes(tmp_path, sample_run):
    from .test_zavorer_cli import run

    folder = split(tmp_path / "parts", parts=3)
    # Another scheduler's dashboard may hold Dask's default port: the run must not touch it.
    with contextlib.ExitStack() as stack:
        held = socket.socket()
        stack.callback(held.close)
        try:
            held.bind(("127.0.0.1", 8787))
            held.listen()
        except OSError:
            pass  # already held by someone else, which is the case under test too
        done = run("analyze", folder, "--workers", "2", "--out", tmp_path / "dask", "--no-figures")
    assert done.returncode == 0, done.stderr
    assert "8787" not in done.stderr
    single = sample_run("--no-figures")
    for name in ("units.csv", "following.csv", "trajectories.csv"):
        assert (tmp_path / "dask" / name).read_bytes() == (single.out / name).read_bytes()
    ours = done.stdout.split("\n", 2)[2].replace(str(tmp_path / "dask"), "OUT")
    theirs = single.done.stdout.split("\n", 2)[2].replace(str(single.out), "OUT")
    assert ours == theirs


@pytest.mark.parametrize(
    "name, content, message",
    [
        ("empty.csv", b"", "error: empty.csv is empty"),
        (
            "accents.csv",
            "condition,conversation,speaker,line,A,B\nx,c,Zo\u00e9,1,1,0\n".encode("latin-1"),
            "error: accents.csv: not utf-8 text (byte 0xe9 at offset 46); name its encoding with "
            "--encoding (e.g. --encoding latin-1)",
        ),
        (
            "book.xlsx",
            b"PK\x03\x04 not really a workbook",
            "error: cannot read book.xlsx as an Excel",
        ),
    ],
)
def test_workers_report_a_bad_file_in_one_line(tmp_path, name, content, message):
    from .test_zavorer_cli import run

    folder = split(tmp_path / "parts", parts=2)
    (folder / name).write_bytes(content)
    done = run("analyze", folder, "--workers", "1", "--out", tmp_path / "o", "--no-figures")
    assert done.returncode == 2
    assert done.stderr.startswith(message), done.stderr
    assert done.stderr.count("\n") == 1, done.stderr


def test_command_line_joins_an_existing_cluster(tmp_path, sample_run):
    from .test_zavorer_cli import run

    distributed = pytest.importorskip("dask.distributed")
    folder = split(tmp_path / "parts", parts=2)
    with distributed.LocalCluster(
        n_workers=1,
        threads_per_worker=1,
        processes=False,
        protocol="tcp://",
        host="127.0.0.1",
        dashboard_address=None,
        scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
    ) as cluster:
        done = run(
            "analyze",
            folder,
            "--scheduler",
            cluster.scheduler_address,
            "--out",
            tmp_path / "joined",
            "--no-figures",
        )
    assert done.returncode == 0, done.stderr
    single = sample_run("--no-figures")
    assert single.done.returncode == 0, single.done.stderr
    for name in ("units.csv", "following.csv", "groups.csv", "claims.csv"):
        assert (tmp_path / "joined" / name).read_bytes() == (single.out / name).read_bytes()
