"""The scale-benchmark tools: the generator plants what it says, the plain script agrees."""

import pathlib
import sys

import numpy as np
import pandas as pd
import pytest

import zavorer

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))

import generate  # noqa: E402
import plain_script  # noqa: E402


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    """20,000 generated lines, as written to CSV and read back."""
    path = tmp_path_factory.mktemp("gen") / "t.csv"
    generate.generate(20_000, path, seed=7)
    return pd.read_csv(path)


@pytest.mark.parametrize(
    ("shape", "suffix", "parts"),
    [("many", "csv", 0), ("long", "csv", 0), ("many", "parquet", 0), ("many", "csv", 3)],
)
def test_same_seed_same_bytes(tmp_path, shape, suffix, parts):
    def files(name, seed):
        out = tmp_path / (name if parts else f"{name}.{suffix}")
        return [p.read_bytes() for p in generate.generate(2_000, out, seed, shape, parts, suffix)]

    first, second = files("a", 11), files("b", 11)
    assert first == second and all(first)
    assert files("c", 12) != first


def test_parts_hold_whole_conversations_of_the_single_file(tmp_path):
    whole = pd.read_csv(generate.generate(30_000, tmp_path / "one.csv", seed=3)[0])
    paths = generate.generate(30_000, tmp_path / "parts", seed=3, parts=4)
    frames = [pd.read_csv(p) for p in paths]
    assert all(len(f) > 0 for f in frames)
    pd.testing.assert_frame_equal(pd.concat(frames, ignore_index=True), whole)
    owners = [set(f["conversation"]) for f in frames]
    assert sum(len(o) for o in owners) == len(set().union(*owners))
    with pytest.raises(ValueError, match="parts"):
        generate.generate(1_000, tmp_path / "many", parts=10)
    # Fewer parts into the same folder would leave old parts that a reader joins in.
    with pytest.raises(ValueError, match="other data files"):
        generate.generate(30_000, tmp_path / "parts", seed=3, parts=3)
    generate.generate(30_000, tmp_path / "parts", seed=3, parts=4)  # the same parts again


def test_no_partial_file_is_left_behind_on_failure(tmp_path, monkeypatch):
    def broken(*args, **kwargs):
        yield next(iter(original(*args, **kwargs)))
        raise OSError("disk full")

    original = generate.tables
    monkeypatch.setattr(generate, "tables", broken)
    monkeypatch.setattr(generate, "BLOCK_LINES", 1_000)
    with pytest.raises(OSError, match="disk full"):
        generate.generate(5_000, tmp_path / "t.csv")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(("lines", "shape"), [(20_000, "many"), (20_000, "long"), (1_001, "long")])
def test_shape_of_the_conversations(lines, shape):
    sizes = generate.conversation_lengths(lines, 5, shape)
    assert sizes.sum() == lines
    if shape == "long":
        assert len(sizes) == 16 and sizes.max() - sizes.min() <= 1
    else:
        assert sizes[:-1].min() >= 170 and sizes.max() <= 210


def test_the_planted_structure(table):
    c = table
    assert list(c.columns) == generate.COLUMNS
    assert (c["Stakeholder"] == c["Client"]).all()
    assert not (c["Modeling"] & ~c["Technical"].astype(bool)).any()
    assert (c["Critique"] & c["Design"]).sum() / c["Critique"].sum() > 0.95
    per_conv = c.groupby("conversation")
    assert (per_conv["speaker"].nunique() == 4).all()
    assert (
        per_conv["line"].apply(lambda s: (s.to_numpy() == np.arange(1, len(s) + 1)).all())
    ).all()
    assert (per_conv["condition"].nunique() == 1).all()

    # Drift: early lines talk data, late lines design.
    t = per_conv["line"].transform(lambda s: (s - 1) / (len(s) - 1))
    early, late = c[t < 0.2], c[t > 0.8]
    assert early["Data"].mean() > late["Data"].mean() + 0.2
    assert late["Design"].mean() > early["Design"].mean() + 0.2
    # Experts talk more about performance, novices more about data.
    by = c.groupby("condition")[["Performance", "Data"]].mean()
    assert by.loc["expert", "Performance"] > by.loc["novice", "Performance"] + 0.1
    assert by.loc["novice", "Data"] > by.loc["expert", "Data"] + 0.1


def echo_rate(table, who):
    """Share of ``who``'s lines equal to (and as coded as) the first speaker's line 3-6 back."""
    codes = table[generate.CODES].to_numpy()
    spk = table["speaker"].str[-2:].to_numpy()
    conv = table["conversation"].to_numpy()
    hits = total = 0
    for i in np.flatnonzero(spk == who):
        back = [i - d for d in generate.ECHO_BACK if i - d >= 0 and conv[i - d] == conv[i]]
        s1 = [j for j in back if spk[j] == "S1"]
        if s1:
            total += 1
            hits += (codes[i] == codes[s1[0]]).all() and codes[i].any()
    return hits / total


def test_the_second_speaker_echoes_the_first_as_in_the_bundled_table(table, raw_sample):
    # 60 % of the second speaker's lines copy one (less the uncoded ones); chance is far rarer.
    for who, low, high in (("S2", 0.45, 1.0), ("S3", 0.0, 0.08), ("S4", 0.0, 0.08)):
        got, bundled = echo_rate(table, who), echo_rate(raw_sample, who)
        assert low < got < high
        assert abs(got - bundled) < 0.05


@pytest.mark.parametrize("window", [1, 4, 7])
def test_plain_script_builds_the_package_networks_bit_for_bit(table, window):
    analysis = zavorer.analyze(table, settings=zavorer.Settings(permutations=0, window=window))
    ours = plain_script.core(table.sample(frac=1.0, random_state=1), window=window)
    assert ours["units"] == analysis.units
    assert ours["connections"] == list(analysis.networks.columns)
    assert ours["codes"] == analysis.codes  # the duplicate Stakeholder left out by both
    np.testing.assert_array_equal(ours["networks"], analysis.networks.to_numpy())
    # The same space, up to the sign of each axis.
    np.testing.assert_allclose(
        np.abs(ours["points"]), np.abs(analysis.space.points.to_numpy()), rtol=0, atol=1e-12
    )


def test_plain_script_window_sums_against_a_loop():
    rng = np.random.default_rng(0)
    n = 60
    df = pd.DataFrame(
        {
            "condition": "g",
            "conversation": np.repeat(["a", "b", "c"], [25, 3, 32]),
            "speaker": rng.choice(["x", "y"], n),
            "line": np.r_[np.arange(25) * 3 + 5, [1, 2, 9], np.arange(32)],
            "A": rng.integers(0, 2, n),
            "B": rng.integers(0, 2, n),
            "C": rng.integers(0, 2, n),
        }
    )
    got = plain_script.core(df, window=3)
    v = df[["A", "B", "C"]].to_numpy(float)
    pairs = np.column_stack([v[:, 0] * v[:, 1], v[:, 0] * v[:, 2], v[:, 1] * v[:, 2]])
    want = {"x": np.zeros(3), "y": np.zeros(3)}
    for i in range(n):
        lo = i
        while lo > i - 2 and lo > 0 and df["conversation"][lo - 1] == df["conversation"][i]:
            lo -= 1
        want[df["speaker"][i]] += pairs[lo : i + 1].sum(axis=0)
    np.testing.assert_array_equal(got["networks"], np.vstack([want["x"], want["y"]]))


def test_the_cluster_leaves_no_process_behind_on_an_error(tmp_path):
    psutil = pytest.importorskip("psutil")
    pytest.importorskip("distributed")
    import cluster

    started = []
    with pytest.raises(RuntimeError, match="in the middle"):
        with cluster.Cluster(1, tmp_path) as c:
            for p in c.procs:
                started.append(psutil.Process(p.pid))
                started += started[-1].children(recursive=True)
            assert len(started) >= 3  # scheduler, nanny, worker
            raise RuntimeError("in the middle of a run")
    assert not [p.pid for p in started if p.is_running() and p.status() != psutil.STATUS_ZOMBIE]


@pytest.mark.parametrize(
    "theirs, rounding, problems, rounded",
    [
        ("u,x\na,0.1\n", False, [], []),
        ("u,x\na,0.10000000000000003\n", False, ["differs: t.csv"], []),
        ("u,x\na,0.10000000000000003\n", True, [], ["t.csv"]),
        ("u,x\na,0.1001\n", True, ["differs beyond rounding: t.csv"], []),
        ("u,x\nb,0.1\n", True, ["differs beyond rounding: t.csv"], []),
    ],
)
def test_the_cluster_compares_tables_exactly_or_to_rounding(
    tmp_path, theirs, rounding, problems, rounded
):
    pytest.importorskip("distributed")
    import cluster

    for name, text in (("a", "u,x\na,0.1\n"), ("b", theirs)):
        (tmp_path / name).mkdir()
        (tmp_path / name / "t.csv").write_text(text)
    found, close = cluster.compare_tables(tmp_path / "a", tmp_path / "b", rounding)
    assert len(found) == len(problems) and close == rounded
    assert all(f.startswith(p) for f, p in zip(found, problems)), found
