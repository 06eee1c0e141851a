import dataclasses
import filecmp
import os
import pathlib
import shutil
import subprocess
import sys
import time
from datetime import UTC, datetime

import numpy as np
import pandas as pd
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "data" / "discourse.csv"
SOURCE = ROOT / "python" / "zavorer"


def pytest_configure(config):
    # The tests exercise the installed package; a stale install would test old code.
    import zavorer

    installed = pathlib.Path(zavorer.__file__).parent
    if installed.resolve() == SOURCE.resolve():
        return
    stale = [
        str(p.relative_to(SOURCE))
        for p in SOURCE.rglob("*.py")  # the subpackages too
        if not (installed / p.relative_to(SOURCE)).exists()
        or not filecmp.cmp(p, installed / p.relative_to(SOURCE), shallow=False)
    ]
    if stale:
        raise pytest.UsageError(
            f"the installed zavorer differs from python/zavorer ({', '.join(sorted(stale))}): "
            "reinstall with `pip install --no-build-isolation .`"
        )


@pytest.fixture(scope="session")
def raw_sample():
    """The bundled table as the generator wrote it."""
    return pd.read_csv(DATA, dtype={"conversation": str, "speaker": str, "condition": str})


@pytest.fixture(scope="session")
def sample_analysis():
    import zavorer

    return zavorer.analyze(DATA)


@pytest.fixture(scope="session")
def unpermuted_analysis():
    """The bundled table with permutations=0: every p value from its formula."""
    import zavorer

    return zavorer.analyze(DATA, settings=zavorer.Settings(permutations=0))


def _environment():
    env = {**os.environ, "PYTHONWARNINGS": "ignore"}
    # Children find the package as this process did, whatever folder they run in.
    if env.get("PYTHONPATH"):
        paths = env["PYTHONPATH"].split(os.pathsep)
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in paths if p)
    return env


CHILD_ENV = _environment()


@dataclasses.dataclass(frozen=True)
class CliRun:
    """A finished ``zavorer analyze DATA --out OUT FLAGS``; its folder is only to be read."""

    argv: list[str]  # after ``zavorer``
    done: subprocess.CompletedProcess
    out: pathlib.Path
    seconds: float
    began: datetime
    ended: datetime


@pytest.fixture(scope="session")
def sample_run(tmp_path_factory):
    """``sample_run(*flags)``: the command line on the bundled table, each set of flags run once
    in the session (a whole run takes seconds, and many tests only read what it wrote)."""
    made = {}

    def run(*flags):
        if flags not in made:
            out = tmp_path_factory.mktemp("sample-run") / "out"
            argv = ["analyze", str(DATA), "--out", str(out), *flags]
            began = datetime.now(UTC)
            clock = time.monotonic()
            done = subprocess.run(
                [sys.executable, "-m", "zavorer", *argv],
                capture_output=True,
                text=True,
                env=CHILD_ENV,
                timeout=300,
            )
            seconds = time.monotonic() - clock
            made[flags] = CliRun(argv, done, out, seconds, began, datetime.now(UTC))
        return made[flags]

    return run


@pytest.fixture
def tiny_frame():
    """Two conversations, two speakers each, three codes; every structure the loader checks."""
    return pd.DataFrame(
        {
            "speaker": ["a", "b", "a", "b", "c", "d", "c", "d"],
            "conversation": ["c1"] * 4 + ["c2"] * 4,
            "condition": ["g1"] * 4 + ["g2"] * 4,
            "line": [1, 2, 3, 4, 1, 2, 3, 4],
            "Data": [1, 0, 1, 1, 0, 1, 1, 0],
            "Design": [0, 1, 1, 0, 1, 1, 0, 1],
            "Tools": [1, 1, 0, 1, 1, 0, 1, 1],
        }
    )


@pytest.fixture
def rng():
    return np.random.default_rng(20261215)


@pytest.fixture
def immutable():
    """chattr +i, undone at teardown; skips where the file system or the user cannot."""
    done = []

    def make(path):
        if shutil.which("chattr") is None:
            pytest.skip("chattr is not installed")
        made = subprocess.run(["chattr", "+i", str(path)], capture_output=True, text=True)
        if made.returncode != 0:
            pytest.skip(f"cannot make a folder immutable here: {made.stderr.strip()}")
        done.append(path)
        return path

    yield make
    for path in done:
        subprocess.run(["chattr", "-i", str(path)], check=True)


@pytest.fixture(scope="module")
def client():
    """A cluster of two workers in this process (each test module gets its own)."""
    distributed = pytest.importorskip("dask.distributed")
    with distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=False,
        dashboard_address=None,
        scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
    ) as cluster:
        with distributed.Client(cluster) as c:
            yield c
