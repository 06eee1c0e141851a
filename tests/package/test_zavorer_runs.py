"""Whole runs of ``zavorer analyze`` under faults: what a run leaves in ``--out``.

Signals at a table of moments (a child process whose k-th call of a step sends the signal) and
at moments of the clock, SIGKILL, a full disk (a small tmpfs, and an OSError injected at each
file), two runs at once, the user's files, a stale folder, a closed pipe, and folders that
cannot be used. After each, ``--out`` holds what it held before, byte for byte, or the complete
new result (every table parses with its full row count, every figure decodes, the manifest
matches), never a mix and never a temporary file.
"""

import dataclasses
import errno
import hashlib
import inspect
import io
import itertools
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from dataclasses import dataclass
from datetime import datetime
from pathlib import Path

import pandas as pd
import pytest

import _ovik
import zavorer
import zavorer.present.figures
import zavorer.run.assemble
from zavorer.cli import main
from zavorer.write.folder import OutputFolder
from zavorer.write.verify import verify

from .conftest import CHILD_ENV as ENV
from .conftest import DATA
from .folders import JOURNAL, LOCK, fill_disk, is_bookkeeping, leftovers, snapshot

MANIFEST = "run.json"
PNG = b"\x89PNG\r\n\x1a\n"
ENOSPC = os.strerror(errno.ENOSPC)
EXIT = {"SIGINT": 130, "SIGTERM": 143}
SAID = {"SIGINT": "interrupted\n", "SIGTERM": "terminated\n"}
NOTES = b"the user's own notes\n"


# -- running the command line -------------------------------------------------------------------


def zavorer_cli(*args, **kwargs):
    """``python -m zavorer ARGS``, run to its end."""
    return subprocess.run(
        [sys.executable, "-m", "zavorer", *map(str, args)],
        capture_output=True,
        text=True,
        env=ENV,
        timeout=300,
        **kwargs,
    )


def _sigint_as_default():
    # A process started with SIGINT ignored (a background job of a script) keeps ignoring it.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def start_cli(*args):
    """``python -m zavorer ARGS`` started, with Ctrl-C delivered as at a terminal."""
    return subprocess.Popen(
        [sys.executable, "-m", "zavorer", *map(str, args)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=ENV,
        preexec_fn=_sigint_as_default,
    )


# A child running zavorer.cli.main(ARGS) in which each hook wraps a function: at its k-th call
# (counting only calls whose str and path arguments, as plain names, contain `match`) it acts,
# before the call or after it returns: sends itself a signal (from a weakref callback, where
# matplotlib runs many, with "-in-a-callback"), ends at once (a step that must not run), holds
# until a file appears, or removes a folder. "-as-error" turns the signal's exception into another.
CHILD = r"""
import importlib, json, os, shutil, signal, sys, time, weakref
from pathlib import Path

signal.signal(signal.SIGINT, signal.default_int_handler)  # also when started with it ignored
hooks, argv = json.loads(sys.argv[1]), sys.argv[2:]


def act(hook):
    print(f"#hook {hook['do']} at {hook['target']} call {hook['at']}", file=sys.stderr, flush=True)
    do = hook["do"]
    if do in ("SIGINT", "SIGTERM", "SIGKILL"):
        os.kill(os.getpid(), getattr(signal, do))
    elif do.endswith("-in-a-callback"):
        box = type("Box", (), {})()
        sent = getattr(signal, do.removesuffix("-in-a-callback"))
        ref = weakref.ref(box, lambda _: os.kill(os.getpid(), sent))
        del box  # the callback runs here, and the signal's handler inside it
        assert ref() is None
    elif do.endswith("-as-error"):
        # As a compiled library does when a handler's exception interrupts it: its own error.
        try:
            os.kill(os.getpid(), getattr(signal, do.removesuffix("-as-error")))
            time.sleep(5)  # the handler runs here
        except BaseException:
            raise ValueError("Invalid bounding box") from None
    elif do == "forbid":
        os._exit(99)
    elif do == "hold":
        Path(hook["ready"]).touch()
        deadline = time.monotonic() + 120
        while not Path(hook["go"]).exists() and time.monotonic() < deadline:
            time.sleep(0.01)
    elif do == "rmtree":
        shutil.rmtree(hook["path"])
    else:
        raise ValueError(do)


def names(args, kwargs):
    given = [*args, *kwargs.values()]
    return " ".join(os.path.basename(os.fspath(a)) for a in given if isinstance(a, (str, Path)))


def install(hook):
    module, _, path = hook["target"].partition(":")
    owner = importlib.import_module(module)
    *outer, name = path.split(".")
    for part in outer:
        owner = getattr(owner, part)
    original = getattr(owner, name)
    calls = 0

    def wrapper(*args, **kwargs):
        nonlocal calls
        if hook["match"] is not None and hook["match"] not in names(args, kwargs):
            return original(*args, **kwargs)
        calls += 1
        now = calls == hook["at"]
        if now and not hook["after"]:
            act(hook)
        result = original(*args, **kwargs)
        if now and hook["after"]:
            act(hook)
        return result

    setattr(owner, name, wrapper)


for hook in hooks:
    install(hook)
from zavorer.cli import main

sys.argv = ["zavorer", *argv]  # the command line the manifest records
sys.exit(main(argv))
"""


def hook(target, do, *, at=1, match=None, after=False, **extra):
    return {"target": target, "do": do, "at": at, "match": match, "after": after, **extra}


def spawn(hooks, *args):
    """A run of ``zavorer ARGS`` with hooks, started."""
    return subprocess.Popen(
        [sys.executable, "-c", CHILD, json.dumps(hooks), *map(str, args)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=ENV,
    )


@dataclass
class Done:
    returncode: int
    stdout: str
    stderr: str  # what the command line wrote, the hooks' lines taken out
    fired: list[str]


def finish(proc, timeout=300):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise
    lines = err.splitlines(keepends=True)
    fired = [line.strip() for line in lines if line.startswith("#hook ")]
    said = "".join(line for line in lines if not line.startswith("#hook "))
    return Done(proc.returncode, out, said, fired)


def in_namespace(setup, *argv):
    """``argv`` in a private mount namespace, after the shell commands ``setup``."""
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not installed")
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"no private mount namespace here (unshare -m): {probe.stderr.strip()}")
    done = subprocess.run(
        ["unshare", "-m", "sh", "-c", f'{setup} || exit 77\nexec "$@"', "sh", *map(str, argv)],
        capture_output=True,
        text=True,
        env=ENV,
        timeout=300,
    )
    if done.returncode == 77:
        pytest.skip(f"mount is not permitted in a mount namespace here: {done.stderr.strip()}")
    return done


# -- what a folder holds ----------------------------------------------------------------------


def ours(shot):
    return {n: c for n, c in (shot or {}).items() if not is_bookkeeping(n)}


def check_png(data, name):
    from PIL import Image  # matplotlib's own dependency: there wherever figures are drawn

    assert data.startswith(PNG) and data.endswith(b"IEND\xaeB`\x82"), name
    with Image.open(io.BytesIO(data)) as image:
        image.load()  # decodes every row: a cut file fails here
        assert image.width > 100 and image.height > 100, name


def check_result(folder, extra=()):
    """``folder`` is a finished run: verify() agrees, each file is whole; returns run.json."""
    ok, message = verify(folder)
    assert ok, message
    manifest = json.loads((folder / MANIFEST).read_bytes())
    on_disk = {n for n in os.listdir(folder) if n != LOCK}
    assert on_disk == {*manifest["outputs"], MANIFEST, *extra}
    frames = {}
    for name in manifest["outputs"]:
        data = (folder / name).read_bytes()
        if name.endswith(".csv"):
            frames[name] = pd.read_csv(io.BytesIO(data))
        elif name.endswith(".png"):
            check_png(data, name)
        elif name == "report.html":  # a whole page: its data and glue come after plotly.js
            assert data.startswith(b"<!DOCTYPE html>") and data.endswith(b"</body></html>\n")
        else:
            assert name == "report.txt" and data.endswith(b"\n") and len(data) > 1000
    counts = manifest["counts"]
    summary = frames["summary.csv"].set_index(["section", "quantity"])["value"]
    assert summary["data", "rows read"] == counts["rows"]
    assert summary["data", "lines"] == counts["lines"]
    assert summary["data", "conversations"] == counts["conversations"]
    assert len(frames["units.csv"]) == summary["data", "units"] == counts["units"]
    assert len(frames["following.csv"]) == summary["following", "ordered pairs"]
    assert len(frames["trajectories.csv"]) == summary["trajectories", "trajectories"]
    assert len(frames["groups.csv"]) == counts["groups"] * manifest["settings"]["n_axes"]
    assert ("comparison.csv" in frames) == (counts["groups"] >= 2)
    return manifest


def without_manifest(shot):
    return {n: c for n, c in shot.items() if n != MANIFEST}


def listed(shot):
    return json.loads(shot[MANIFEST])["outputs"]


def assert_new_result(out, reference, extra=None):
    """``out`` holds the complete result ``reference`` holds (its manifest's times aside)."""
    extra = extra or {}
    check_result(out, extra)
    shot, want = snapshot(out), snapshot(reference)
    # Byte for byte, so no leftover, no stale file and no file of the earlier run remains.
    assert without_manifest(shot) == {**without_manifest(want), **extra}
    assert listed(shot) == listed(want)


def assert_as_before(base, out, before):
    """``out`` holds what it held before; a folder the run made (and its parent) is gone."""
    if before is None:
        assert os.listdir(base) == []
    else:
        assert snapshot(out) == before


def state_of(out, before, reference):
    """ "before", "new" (the complete result of ``reference``'s run) or "mixed"."""
    shot = ours(snapshot(out))
    if shot == ours(before):
        return "before"
    want = snapshot(reference)
    if MANIFEST in shot and without_manifest(shot) == without_manifest(want):
        if listed(shot) == listed(want):
            return "new"
    return "mixed"


# -- the runs compared with ---------------------------------------------------------------------


@dataclass
class References:
    figures: Path  # DATA with the default settings
    tables: Path  # ... and --no-figures --no-html
    seconds: float  # how long an uninterrupted run with figures takes

    def of(self, figures):
        return self.figures if figures else self.tables


@pytest.fixture(scope="module")
def reference(sample_run):
    """The new result, made by uninterrupted runs (shared with other tests: only read)."""
    made = {}
    for figures in (False, True):
        run = sample_run(*([] if figures else ["--no-figures", "--no-html"]))
        done, out = run.done, run.out
        made[figures] = (out, run.seconds)
        assert done.returncode == 0 and done.stderr == "", done.stderr
        manifest = check_result(out)
        assert manifest["counts"]["units"] == 64 and manifest["counts"]["conversations"] == 16
        assert len(pd.read_csv(out / "units.csv")) == 64
        assert len(pd.read_csv(out / "following.csv")) == 16 * 12  # 4 speakers per conversation
        assert ("space.png" in manifest["outputs"]) == figures
    return References(figures=made[True][0], tables=made[False][0], seconds=made[True][1])


@pytest.fixture(scope="module")
def novice(tmp_path_factory):
    """The sample's novice conversations alone: 32 units of one group, so no comparison."""
    path = tmp_path_factory.mktemp("data") / "novice.csv"
    header, *rows = DATA.read_text().splitlines(keepends=True)
    path.write_text(header + "".join(r for r in rows if r.startswith("novice,")))
    return path


@pytest.fixture(scope="module")
def earlier(tmp_path_factory, novice):
    """A complete run of other data and settings, with figures: what a new run replaces."""
    out = tmp_path_factory.mktemp("earlier") / "out"
    done = zavorer_cli("analyze", novice, "--window", "2", "--out", out)
    assert done.returncode == 0, done.stderr
    manifest = check_result(out)
    assert manifest["counts"]["units"] == 32 and "comparison.csv" not in manifest["outputs"]
    assert "space.png" in manifest["outputs"]
    return out


STARTS = ("new folder", "earlier run")


def prepare(base, start, earlier):
    """--out for a run from `start`: missing with its parent, or a copy of the earlier run."""
    base.mkdir(exist_ok=True)
    if start == "new folder":
        return base / "made" / "out"
    out = base / "out"
    shutil.copytree(earlier, out)
    return out


def analyze_args(out, figures=False, data=DATA):
    return ["analyze", data, "--out", out, *([] if figures else ["--no-figures", "--no-html"])]


# -- SIGINT and SIGTERM at a table of moments ---------------------------------------------------

STAGE = "zavorer.write.folder:OutputFolder.stage"
REPLACE = "os:replace"  # in a commit: each temporary file moved onto its name
CONVERSATION = "zavorer.steps.parts:dynamics_of"

# moment: (where the signal is sent, whether the run draws figures, what --out holds after).
# One moment of the staging and one of the commit prove the wiring end to end; the folder's own
# tests send signals at each moment of both (the first file, inside a writer, all staged, and at
# each step of the commit, into a new folder and over an earlier run).
MOMENTS = {
    "opening": (dict(target="zavorer.run.assemble:analyze"), False, "before"),
    "reading": (dict(target="zavorer.run.assemble:read_part"), False, "before"),
    "analysis": (dict(target=CONVERSATION, at=9), False, "before"),
    "staging-amid-the-tables": (dict(target=STAGE, match="trajectories.csv"), False, "before"),
    "rendering-a-figure": (dict(target="zavorer.present.figures:png_bytes", at=2), True, "before"),
    # A signal inside the commit waits until the folder is complete again, and then ends the run.
    "commit-the-journal": (dict(target=REPLACE, match=JOURNAL + "."), False, "new"),
    "printing-the-report": (dict(target="zavorer.cli:_print"), False, "new"),
}


@pytest.mark.parametrize("moment", list(MOMENTS))
def test_a_signal_at_any_moment_leaves_the_folder_as_before_or_the_complete_new_result(
    tmp_path, earlier, reference, moment
):
    where, figures, outcome = MOMENTS[moment]
    runs = {}
    for start, signame in itertools.product(STARTS, EXIT):
        base = tmp_path / f"{start}-{signame}".replace(" ", "-")
        out = prepare(base, start, earlier)
        before = snapshot(out)
        proc = spawn([hook(do=signame, **where)], *analyze_args(out, figures))
        runs[start, signame] = (base, out, before, proc)
    for (start, signame), (base, out, before, proc) in runs.items():
        done = finish(proc)
        case = f"{signame} at {moment}, from {start}"
        assert len(done.fired) == 1, (case, done.stderr)
        assert done.returncode == EXIT[signame], (case, done.stderr)
        assert done.stderr == SAID[signame], case
        if outcome == "before":
            assert_as_before(base, out, before)
        else:
            assert_new_result(out, reference.of(figures))


# A share of the time an uninterrupted run takes: start-up, analysis, drawing, rendering, commit.
CLOCK = [0.3, 0.7, 0.9, 0.97]


@pytest.mark.parametrize("share", CLOCK)
def test_a_real_signal_at_a_moment_of_the_clock_leaves_the_old_or_the_new_result(
    tmp_path, earlier, reference, share
):
    runs = {}
    for signame in EXIT:  # both at once, one per core
        out = prepare(tmp_path / signame, "earlier run", earlier)
        runs[signame] = (out, snapshot(out), start_cli(*analyze_args(out, figures=True)))
    time.sleep(share * reference.seconds)
    for signame, (_, _, proc) in runs.items():
        proc.send_signal(getattr(signal, signame))
    for signame, (out, before, proc) in runs.items():
        out_text, err = proc.communicate(timeout=300)
        code = proc.returncode
        state = state_of(out, before, reference.figures)
        case = f"{signame} after {share:.0%} of a run: exit {code}, {state}"
        assert_signal_not_lost(code, out_text, err)
        # Exit 0: done before the signal came; -signal: before main() took over or after it ended.
        assert code in (0, EXIT[signame], -getattr(signal, signame)), (case, err)
        if code == EXIT[signame]:
            assert err == SAID[signame], case
        if code == 0:
            assert state == "new" and out_text.startswith((out / "report.txt").read_text()), case
        if state == "before":
            assert snapshot(out) == before, case  # no temporary file left either
        else:
            assert state == "new", case
            assert_new_result(out, reference.figures)


def assert_signal_not_lost(code, out, err):
    """A signal caught inside an import or a weakref callback still ends the run."""
    # An interrupted import surfaces as ImportError: it must not pass for a missing matplotlib.
    assert "figures: none written: they need matplotlib" not in out
    # An exception raised inside a callback is dropped by Python; the run must not go on to 0.
    assert not (code == 0 and "Exception ignored in" in err), err


# Where matplotlib's compiled font module (pybind11) makes its enums while being imported.
IN_MATPLOTLIB_INIT = dict(target="enum:EnumType._create_", match="StyleFlags")


def both_signals(tmp_path, where, figures=False):
    """Runs sent SIGINT and SIGTERM at `where`, at once: {signal: (--out, Done)}."""
    runs = {}
    for signame in EXIT:
        out = tmp_path / signame / "out"
        do = where["do"].format(signame) if "do" in where else signame
        hooked = hook(**{**where, "do": do})
        runs[signame] = (out, spawn([hooked], *analyze_args(out, figures)))
    return {signame: (out, finish(proc)) for signame, (out, proc) in runs.items()}


def test_a_signal_while_matplotlib_is_imported_ends_the_run(tmp_path):
    for signame, (out, done) in both_signals(tmp_path, IN_MATPLOTLIB_INIT, figures=True).items():
        if not done.fired:
            pytest.skip("this matplotlib makes no StyleFlags enum while it is imported")
        assert (done.returncode, done.stderr) == (EXIT[signame], SAID[signame]), done.stdout
        assert not out.exists() or "space.png" in check_result(out)["outputs"]


def test_a_signal_during_a_weakref_callback_ends_the_run(tmp_path):
    during = dict(target=STAGE, do="{}-in-a-callback", match="units.csv")
    for signame, (out, done) in both_signals(tmp_path, during).items():
        assert done.fired
        assert (done.returncode, done.stderr) == (EXIT[signame], SAID[signame])
        assert not out.exists() or check_result(out)  # ended before the commit, or after it


def test_a_signal_that_a_library_turns_into_its_own_error_still_ends_the_run(tmp_path):
    during = dict(target="zavorer.present.figures:png_bytes", do="{}-as-error", at=2)
    for signame, (out, done) in both_signals(tmp_path, during, figures=True).items():
        assert done.fired
        assert (done.returncode, done.stderr) == (EXIT[signame], SAID[signame])
        assert not out.parent.exists()  # the folders the run made are gone again


# -- SIGKILL ------------------------------------------------------------------------------------

# case: (start, a hook that kills, or a share of a run's time, the state left, whether verify
# accepts it); None where the clock decides. A kill at each step of the staging and the commit,
# and what verify says of each state it leaves, are the folder's own tests; these prove that the
# command line's verify and its next run see the same.
KILLS = {
    "analysis-new-folder": ("new folder", dict(target=CONVERSATION, at=5), "before", False),
    "commit-half-way-earlier-run": (
        "earlier run",
        dict(target=REPLACE, match=".following.csv.", after=True),
        "mixed",
        False,
    ),
    "clock-60%": ("earlier run", 0.6, None, None),
    "clock-95%": ("earlier run", 0.95, None, None),
}


@pytest.mark.parametrize("case", list(KILLS))
def test_a_killed_run_is_told_by_verify_and_cleaned_up_by_the_next_run(
    tmp_path, earlier, reference, case
):
    start, how, state_left, verified = KILLS[case]
    out = prepare(tmp_path, start, earlier)
    before = snapshot(out)
    if isinstance(how, dict):
        new = reference.tables
        done = finish(spawn([hook(do="SIGKILL", **how)], *analyze_args(out)))
        assert done.fired and done.returncode == -signal.SIGKILL, done.stderr
    else:
        new = reference.figures
        proc = start_cli(*analyze_args(out, figures=True))
        time.sleep(how * reference.seconds)
        proc.kill()
        proc.communicate(timeout=300)
        assert proc.returncode in (0, -signal.SIGKILL)
    state = state_of(out, before, new)
    shown = zavorer_cli("verify", out)
    assert shown.returncode in (0, 1)
    said = shown.stdout if shown.returncode == 0 else shown.stderr
    assert said.count("\n") == 1 and str(out) in said, shown
    if shown.returncode == 1:
        assert shown.stdout == "" and said.startswith("error: ")
    if state_left is not None:
        assert (state, shown.returncode == 0) == (state_left, verified), said
    # What verify accepts is complete; a mix it never accepts.
    if shown.returncode == 0:
        assert state in ("before", "new"), said
        if state == "new":
            assert_new_result(out, new, extra={n: snapshot(out)[n] for n in leftovers(out)})
    assert state != "mixed" or shown.returncode == 1

    # The next run restores or finishes what the killed one left, then does its own work.
    again = zavorer_cli("analyze", DATA, "--out", out, "--window", "3", "--no-figures", "--no-html")
    assert again.returncode == 0 and again.stderr == "", again.stderr
    manifest = check_result(out)  # also: no leftover and nothing stale beside the new files
    assert manifest["settings"]["window"] == 3 and not any(
        n.endswith(".png") for n in manifest["outputs"]
    )


# -- a full disk --------------------------------------------------------------------------------

# Inside the mount namespace: each step (a run, on a disk left with `leave` pages free by a
# ballast file) with the folder before and after it (names and SHA-256), as JSON.
FULL_DISK = r"""
import hashlib, json, os, subprocess, sys
from zavorer.write.verify import verify

mnt, steps = sys.argv[1], json.loads(sys.argv[2])
ballast = os.path.join(mnt, "ballast")


def shot(d):
    if not os.path.lexists(d):
        return None
    return {
        e.name: hashlib.sha256(open(e.path, "rb").read()).hexdigest()
        for e in os.scandir(d)
        if e.name != ".zavorer.lock"
    }


# fill_disk


results = []
for args, leave in steps:
    out = args[args.index("--out") + 1]
    if leave is not None:
        fill_disk(ballast, leave)
    before = shot(out)
    done = subprocess.run([sys.executable, "-m", "zavorer", *args], capture_output=True, text=True)
    if leave is not None:
        os.unlink(ballast)
    results.append(
        {
            "leave": leave,
            "code": done.returncode,
            "stdout": done.stdout,
            "stderr": done.stderr,
            "before": before,
            "after": shot(out),
            "verified": verify(out)[0],
            "mnt": sorted(os.listdir(mnt)),
        }
    )
print(json.dumps(results))
""".replace("# fill_disk\n", inspect.getsource(fill_disk))


def on_tmpfs(mnt, size, steps):
    mnt.mkdir()
    steps = [([*map(str, args)], leave) for args, leave in steps]
    done = in_namespace(
        f'mount -t tmpfs -o size={size} zavorer-test "{mnt}"',
        sys.executable,
        "-c",
        FULL_DISK,
        mnt,
        json.dumps(steps),
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def pages(n):
    return -(-n // 4096)


def assert_refused_for_space(step, out):
    assert step["code"] == 2 and step["stdout"] == "", step["stderr"]
    line = step["stderr"]
    assert line.count("\n") == 1 and line.startswith(f"error: cannot write {out}/"), line
    assert line.endswith(f": {ENOSPC}\n"), line
    assert step["after"] == step["before"], line  # as before: absent, or the earlier run whole
    return line.removeprefix(f"error: cannot write {out}/").removesuffix(f": {ENOSPC}\n")


def test_a_disk_too_small_for_the_first_table_leaves_no_folder(tmp_path):
    mnt = tmp_path / "mnt"
    out = mnt / "out"
    (step,) = on_tmpfs(mnt, "4k", [(analyze_args(out, figures=True), None)])
    assert assert_refused_for_space(step, out) == "units.csv"
    assert step["mnt"] == [] and step["after"] is None


def test_a_full_disk_at_any_file_leaves_the_earlier_run_whole(tmp_path, reference):
    mnt = tmp_path / "mnt"
    out = mnt / "out"
    # The pages the staged files of a --no-figures run take: a disk left with one fewer fails
    # at the last of them, with that many at the manifest, which is written after them all.
    sizes = listed(snapshot(reference.tables))
    staged = sum(pages(entry["bytes"]) for entry in sizes.values())
    order = [*sizes, MANIFEST, JOURNAL]
    steps = [
        (["analyze", DATA, "--out", out, "--window", "2", "--no-figures", "--no-html"], None),
        (analyze_args(out, figures=True), None),  # the tables fit, the figures do not
        *[(analyze_args(out), leave) for leave in (0, staged - 1, staged, staged + 1)],
        (analyze_args(out), None),
    ]
    first, figures, *filled, last = on_tmpfs(mnt, "420k", steps)
    assert first["code"] == 0 and first["verified"], first["stderr"]
    assert assert_refused_for_space(figures, out).endswith(".png")
    assert figures["verified"]
    failed = []
    for step in filled:
        if step["code"] == 0:
            assert step["verified"] and step["leave"] > staged, step
            continue
        failed.append(assert_refused_for_space(step, out))
        assert step["verified"], step
    assert failed[:3] == ["units.csv", "report.txt", MANIFEST], failed
    # With more room a run gets further: the failures come in the order the files are written.
    assert all(name in order for name in failed), failed
    assert [order.index(n) for n in failed] == sorted(order.index(n) for n in failed), failed
    assert last["code"] == 0 and last["verified"], last["stderr"]
    assert sorted(last["after"]) == sorted([*sizes, MANIFEST])  # no leftovers, nothing stale
    assert {n: h for n, h in last["after"].items() if n != MANIFEST} == {
        n: hashlib.sha256((reference.tables / n).read_bytes()).hexdigest() for n in sizes
    }


_computed = {}


@pytest.fixture
def computed_once(monkeypatch):
    """Each distinct analysis and figure computed once, by the real code: the faults here are in
    the writing, and runs differ only in where it fails."""
    analyze, figures, png_bytes = (
        zavorer.run.assemble.analyze,
        zavorer.present.figures.figures,
        zavorer.present.figures.png_bytes,
    )

    def once(func, key):
        def call(*args, **kwargs):
            k = (func.__name__, key(*args, **kwargs))
            if k not in _computed:
                _computed[k] = (args, func(*args, **kwargs))  # the arguments keep ids valid
            return _computed[k][1]

        return call

    monkeypatch.setattr(
        zavorer.run.assemble, "analyze", once(analyze, lambda *a, **k: repr((a, k)))
    )
    monkeypatch.setattr(zavorer.present.figures, "figures", once(figures, id))
    monkeypatch.setattr(zavorer.present.figures, "png_bytes", once(png_bytes, id))


def half_then(err, write):
    """A writer that writes half of the content, then fails as a full disk does."""

    def failing(f):
        buffer = io.BytesIO()
        write(buffer)
        data = buffer.getvalue()
        f.write(data[: len(data) // 2])
        raise OSError(err, os.strerror(err))

    return failing


@pytest.mark.parametrize("start", STARTS)
def test_an_oserror_at_each_file_is_one_line_naming_it_and_changes_nothing(
    tmp_path, monkeypatch, capsys, computed_once, earlier, reference, start
):
    stage = OutputFolder.stage
    failed = []
    for k in itertools.count(1):
        base = tmp_path / str(k)
        out = prepare(base, start, earlier)
        before = snapshot(out)
        staged = []

        def failing_stage(self, name, write, k=k, staged=staged):
            staged.append(name)
            return stage(self, name, half_then(errno.ENOSPC, write) if len(staged) == k else write)

        monkeypatch.setattr(OutputFolder, "stage", failing_stage)
        code = main([str(a) for a in analyze_args(out, figures=True)])
        shown = capsys.readouterr()
        if code == 0:
            break
        assert code == 2 and shown.out == "", shown.err
        assert shown.err == f"error: cannot write {out / staged[-1]}: {ENOSPC}\n"
        assert_as_before(base, out, before)
        failed.append(staged[-1])
    assert_new_result(out, reference.figures)
    assert failed == list(listed(snapshot(out)))  # every file, in the order written


# -- two runs at once ---------------------------------------------------------------------------


def wait_for(path, proc):
    deadline = time.monotonic() + 120
    while not path.exists():
        assert proc.poll() is None, finish(proc).stderr
        assert time.monotonic() < deadline, "the first run never took the folder"
        time.sleep(0.01)


@pytest.mark.parametrize("spelling", ["same", "symlink"])
def test_a_second_run_into_a_folder_in_use_fails_at_once_and_the_first_completes(
    tmp_path, earlier, reference, spelling
):
    out = prepare(tmp_path, "earlier run", earlier)
    before = snapshot(out)
    (tmp_path / "link").symlink_to(out)
    other = {"same": out, "symlink": tmp_path / "link"}[spelling]  # one folder, one lock
    ready, go = tmp_path / "ready", tmp_path / "go"
    # The first run holds the folder, locked, while its analysis waits for `go`.
    holding = hook("zavorer.run.assemble:analyze", "hold", ready=str(ready), go=str(go))
    first = spawn([holding], *analyze_args(out))
    try:
        wait_for(ready, first)
        # Refused at once: it neither waits for the lock nor computes.
        refused = spawn([hook("zavorer.run.assemble:analyze", "forbid")], *analyze_args(other))
        second = finish(refused, timeout=60)
        assert second.fired == [], "the second run computed before it was refused"
        assert second.returncode == 2 and second.stdout == ""
        assert second.stderr == f"error: --out {other} is in use by another zavorer run\n"
        assert snapshot(out) == before
        shown = zavorer_cli(
            "verify", out
        )  # read-only: no lock needed, and the earlier run is whole
        assert shown.returncode == 0, shown.stderr
    finally:
        go.touch()
    done = finish(first)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    assert_new_result(out, reference.tables)


def test_runs_into_different_folders_at_once_both_complete(tmp_path, earlier, reference):
    outs = [prepare(tmp_path / start, start, earlier) for start in STARTS]
    procs = [start_cli(*analyze_args(out)) for out in outs]
    for out, proc in zip(outs, procs):
        _, err = proc.communicate(timeout=300)
        assert proc.returncode == 0 and err == "", err
        assert_new_result(out, reference.tables)


# -- the user's files ---------------------------------------------------------------------------


def _theirs(files):
    def make(out, earlier):
        out.mkdir()
        for name, content in files.items():
            if isinstance(content, dict):
                (out / name).mkdir()
                for inner, data in content.items():
                    (out / name / inner).write_bytes(data)
            else:
                (out / name).write_bytes(content)

    return make


def _beside_earlier(out, earlier):
    shutil.copytree(earlier, out)
    (out / "notes.txt").write_bytes(NOTES)


# case: (how to make the folder, the names the refusal gives)
USERS = {
    "their-notes": (_theirs({"notes.txt": NOTES}), ["notes.txt"]),
    "their-units-and-notes": (
        _theirs({"units.csv": b"unit,score\nann,3\n", "notes.txt": NOTES}),
        ["notes.txt", "units.csv"],
    ),
    "their-run.json": (_theirs({MANIFEST: b'{"project": "mine"}\n'}), [MANIFEST]),
    "their-folder": (_theirs({"drafts": {"a.txt": NOTES}}), ["drafts"]),
    "notes-beside-an-earlier-run": (_beside_earlier, ["notes.txt"]),
}


@pytest.mark.parametrize("case", list(USERS))
def test_a_folder_with_the_users_files_is_refused_unless_overwrite(
    tmp_path, monkeypatch, capsys, earlier, reference, case
):
    make, named = USERS[case]
    out = tmp_path / "out"
    make(out, earlier)
    before = snapshot(out)
    outputs = set(listed(snapshot(reference.tables))) | {MANIFEST}
    kept = {n: c for n, c in before.items() if n not in outputs and n not in snapshot(earlier)}
    args = [str(a) for a in analyze_args(out)]

    def refused(named):
        with monkeypatch.context() as m:
            m.setattr(zavorer.run.assemble, "analyze", _forbidden)
            code = main(args)
        shown = capsys.readouterr()
        assert code == 2 and shown.out == "", shown.err
        line = shown.err
        assert line.count("\n") == 1 and line.startswith("error: ") and str(out) in line, line
        assert "--overwrite" in line and all(name in line for name in named), line
        assert snapshot(out) == before

    refused(named)
    assert main([*args, "--overwrite"]) == 0
    capsys.readouterr()
    assert_new_result(out, reference.tables, extra=kept)  # ours replaced, theirs untouched
    before = snapshot(out)
    if kept:
        refused(sorted(kept))  # their other files are still not a run's
    else:
        assert main(args) == 0  # every name was an output's: the folder is a run's now
        capsys.readouterr()
        assert_new_result(out, reference.tables)


def _forbidden(*args, **kwargs):
    raise AssertionError("the analysis ran before the folder was found unusable")


# -- a stale folder -----------------------------------------------------------------------------


@pytest.mark.parametrize("with_notes", [False, True], ids=["plain", "their-notes-and-overwrite"])
def test_a_rerun_leaves_no_stale_result_of_the_earlier_run(tmp_path, novice, reference, with_notes):
    out = tmp_path / "out"
    shutil.copytree(reference.figures, out)  # figures, and a comparison of two groups
    if with_notes:
        (out / "notes.txt").write_bytes(NOTES)
    done = zavorer_cli(
        *analyze_args(out, data=novice), *(["--overwrite"] if with_notes else [])
    )  # one group: no comparison; and no figures
    assert done.returncode == 0 and done.stderr == "", done.stderr
    manifest = check_result(out, extra=["notes.txt"] if with_notes else [])
    names = set(os.listdir(out))
    assert not any(n.endswith(".png") for n in names) and "comparison.csv" not in names
    assert manifest["counts"]["units"] == 32 == len(pd.read_csv(out / "units.csv"))
    if with_notes:
        assert (out / "notes.txt").read_bytes() == NOTES


# -- a closed standard output -------------------------------------------------------------------

# A reader of the report: the shell command around zavorer's ("$@"), the report lines it shows.
READERS = [
    pytest.param('"$@" | head -1', 1, id="head-1"),
    pytest.param('"$@" | head -3', 3, id="head-3"),
    pytest.param('"$@" | true', 0, id="closed-at-once"),
    pytest.param('"$@" >&-', 0, id="stdout-closed"),
]


@pytest.mark.parametrize("shell, shown", READERS)
def test_a_closed_standard_output_neither_stops_the_run_nor_loses_a_file(
    tmp_path, reference, shell, shown
):
    out = tmp_path / "out"
    for _ in range(2):  # into the same folder: each run replaces the one before
        done = subprocess.run(
            ["bash", "-c", f'{shell}\necho "status=${{PIPESTATUS[0]}}"', "bash"]
            + [sys.executable, "-m", "zavorer", *map(str, analyze_args(out))],
            capture_output=True,
            text=True,
            env=ENV,
            timeout=300,
        )
        *lines, status = done.stdout.splitlines()
        assert status in ("status=0", "status=141"), (status, done.stderr)
        assert done.stderr == ""  # not even "Exception ignored ... BrokenPipeError"
        assert_new_result(out, reference.tables)
        assert lines == (out / "report.txt").read_text().splitlines()[:shown]


# -- folders that cannot be used ----------------------------------------------------------------


def _a_file(tmp, earlier, immutable):
    (tmp / "f").write_bytes(NOTES)
    return tmp / "f"


def _immutable_empty(tmp, earlier, immutable):
    (tmp / "ro").mkdir()
    return immutable(tmp / "ro")


def _immutable_earlier_run(tmp, earlier, immutable):
    shutil.copytree(earlier, tmp / "ro")
    return immutable(tmp / "ro")


# case: (makes --out, the error)
EARLY = {
    "a-file": (_a_file, "--out {p} is a file, not a folder"),
    "below-a-file": (
        lambda *a: _a_file(*a) / "out",
        "cannot create --out {p}: Not a directory",
    ),
    "a-device": (lambda *a: Path(os.devnull), "--out {p} is not a folder"),
    "below-an-immutable-folder": (
        lambda *a: _immutable_empty(*a) / "new" / "out",
        "cannot create --out {p}: Operation not permitted",
    ),
    "an-immutable-folder": (
        _immutable_empty,
        "cannot write to --out {p}: Operation not permitted",
    ),
    "an-immutable-earlier-run": (
        _immutable_earlier_run,
        "cannot write to --out {p}: Operation not permitted",
    ),
}


@pytest.mark.parametrize("case", list(EARLY))
def test_an_unusable_folder_is_one_line_before_any_computation(
    tmp_path, monkeypatch, capsys, immutable, earlier, case
):
    make, message = EARLY[case]
    out = make(tmp_path, earlier, immutable)
    before = snapshot(out) if out.is_dir() else None
    monkeypatch.setattr(zavorer.run.assemble, "analyze", _forbidden)
    code = main([str(a) for a in analyze_args(out, figures=True)])
    shown = capsys.readouterr()
    assert code == 2 and shown.out == ""
    assert shown.err == f"error: {message.format(p=out)}\n"
    if before is not None:
        assert snapshot(out) == before


@pytest.mark.parametrize("start", STARTS)
def test_a_read_only_file_system_is_one_line_before_any_computation(tmp_path, earlier, start):
    ro = tmp_path / "ro"
    shutil.copytree(earlier, ro)
    before = snapshot(ro)
    out = ro / "new" if start == "new folder" else ro
    done = in_namespace(
        f'mount --bind "{ro}" "{ro}" && mount -o remount,ro,bind "{ro}" "{ro}"',
        sys.executable,
        "-c",
        CHILD,
        json.dumps([hook("zavorer.run.assemble:analyze", "forbid")]),
        *analyze_args(out),
    )
    verb = "create" if start == "new folder" else "write to"
    assert done.returncode == 2 and done.stdout == "", done.stderr
    assert done.stderr == f"error: cannot {verb} --out {out}: Read-only file system\n"
    assert snapshot(ro) == before


# when: (the hook that removes --out, the file the run then fails to write). Removed amid the
# staging and before the commit: the folder's own tests.
VANISH = {
    "during-the-analysis": (dict(target=CONVERSATION, at=1), "units.csv"),
}


@pytest.mark.parametrize("when", list(VANISH))
def test_a_folder_that_vanishes_during_the_run_is_one_line_and_nothing_half_written(
    tmp_path, earlier, when
):
    where, name = VANISH[when]
    runs = []
    for start in STARTS:
        base = tmp_path / start.replace(" ", "-")
        base.mkdir()
        out = base / "out"
        if start == "earlier run":
            shutil.copytree(earlier, out)
        gone = hook(do="rmtree", path=str(out), **where)
        runs.append((base, out, spawn([gone], *analyze_args(out, figures=True))))
    for base, out, proc in runs:
        done = finish(proc)
        assert done.fired and done.returncode == 2 and done.stdout == "", done.stderr
        assert done.stderr == f"error: cannot write {out / name}: No such file or directory\n"
        assert os.listdir(base) == []  # nothing made again, nothing left beside it


# -- the manifest -------------------------------------------------------------------------------


def _sha256(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


OPTIONS = {
    "defaults": [],
    "options": ["--window", "2", "--compare", "novice,expert", "--max-lag", "6", "--no-figures"],
}


@pytest.mark.parametrize("options", list(OPTIONS))
def test_the_manifest_records_versions_command_settings_inputs_counts_times_and_files(
    sample_run, options
):
    run = sample_run(*OPTIONS[options])
    done, out, argv = run.done, run.out, run.argv
    began, ended = run.began.replace(microsecond=0), run.ended
    assert done.returncode == 0, done.stderr
    m = check_result(out)
    assert m["zavorer"] == zavorer.__version__
    assert m["_ovik"]["version"] == getattr(_ovik, "__version__", zavorer.__version__)
    assert m["_ovik"]["file"] == os.path.basename(_ovik.__file__)
    assert m["_ovik"]["sha256"] == _sha256(_ovik.__file__)
    assert m["command"] == ["zavorer", *argv]
    chosen = (
        {"window": 2, "compare": ("novice", "expert"), "max_lag": 6} if OPTIONS[options] else {}
    )
    settings = dataclasses.asdict(zavorer.Settings(**chosen))  # every one, defaults included
    assert m["settings"] == json.loads(json.dumps(settings))
    assert m["reading"] == dataclasses.asdict(zavorer.Reading())
    columns = dataclasses.asdict(zavorer.Columns())
    assert {k: v for k, v in m["columns"].items() if k in columns} == columns
    assert m["output"] == {"figures": not OPTIONS[options], "html": True}
    (data,) = m["inputs"]
    assert data["bytes"] == DATA.stat().st_size and data["sha256"] == _sha256(DATA)
    assert data["rows"] == 2983 and data["name"] == DATA.name
    assert {k: m["counts"][k] for k in ("rows", "lines", "units", "conversations", "groups")} == {
        "rows": 2983,
        "lines": 2983,
        "units": 64,
        "conversations": 16,
        "groups": 2,
    }
    times = [datetime.fromisoformat(m[k]) for k in ("started", "analysed", "finished")]
    assert began <= times[0] <= times[1] <= times[2] <= ended
    for name, entry in m["outputs"].items():
        assert entry == {"sha256": _sha256(out / name), "bytes": (out / name).stat().st_size}
    # Written last: after every file it lists.
    newest = max((out / name).stat().st_mtime_ns for name in m["outputs"])
    assert (out / MANIFEST).stat().st_mtime_ns >= newest


def test_the_manifest_records_the_arguments_main_was_given(tmp_path, capsys):
    argv = ["analyze", str(DATA), "--out", str(tmp_path / "out"), "--no-figures"]
    assert main(argv) == 0
    capsys.readouterr()
    manifest = json.loads((tmp_path / "out" / MANIFEST).read_bytes())
    assert manifest["command"] == ["zavorer", *argv]
