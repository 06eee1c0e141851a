"""The output folder: whole files or none, the manifest last, the user's files left alone.

Faults are made real where the machine allows it (a full tmpfs, a read-only mount, an immutable
folder, SIGKILL, SIGINT and SIGTERM) and injected as an OSError at every step otherwise.
"""

import contextlib
import errno
import hashlib
import inspect
import itertools
import json
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from zavorer.cli import _as_option
from zavorer.errors import ZavorerInputError
from zavorer.write import folder as outputs
from zavorer.write.folder import MANIFEST, OutputFolder, atomic_write
from zavorer.write.verify import verify

from .folders import JOURNAL, LOCK, fill_disk, leftovers, snapshot

ENOSPC = os.strerror(errno.ENOSPC)
DOC = {"zavorer": "0.1.0", "settings": {"window": 4, "codes": ["Daten", "Ärger"]}, "finished": "T1"}


def table(rows, seed):
    """CSV bytes: a header and `rows` rows."""
    rng = random.Random(seed)
    return ("unit,x\n" + "".join(f"u{i},{rng.random():.6f}\n" for i in range(rows))).encode()


FIGURE = random.Random(1).randbytes(300_000)
# A second run drops old.csv (a stale result once it is gone) and adds new.csv.
OLD = {
    "figure.png": FIGURE,
    "old.csv": table(3, 3),
    "pairs.csv": table(500, 2),
    "units.csv": table(40, 1),
}
NEW = {
    "figure.png": FIGURE[::-1],
    "new.csv": table(2, 6),
    "pairs.csv": table(7, 5),
    "units.csv": table(41, 4),
}
NOTES = b"the user's notes\n"


def run_json(files, doc=DOC):
    """The manifest bytes a run of `files` (staged in name order) must write."""
    outs = {
        n: {"sha256": hashlib.sha256(d).hexdigest(), "bytes": len(d)}
        for n, d in sorted(files.items())
    }
    return (json.dumps({**doc, "outputs": outs}, indent=2, ensure_ascii=False) + "\n").encode()


def commit(out, files, *, overwrite=False, doc=DOC, fail_at=None):
    """One run: stage `files` in name order and commit. The `fail_at`-th file hits a full disk."""

    def writer(k, data):
        def write(f):
            f.write(data[: len(data) // 2])
            if k == fail_at:
                raise OSError(errno.ENOSPC, ENOSPC)
            f.write(data[len(data) // 2 :])

        return write

    with OutputFolder(out, overwrite=overwrite) as folder:
        for k, name in enumerate(sorted(files), 1):
            folder.stage(name, writer(k, files[name]))
        return folder.commit(doc)


# Start states of a run: (how to make them, whether the new run needs --overwrite).
STARTS = {
    "new folder": (lambda out: None, False),
    "empty folder": (lambda out: out.mkdir(), False),
    "earlier run": (lambda out: commit(out, OLD), False),
    "earlier run and the user's files": (
        lambda out: (
            commit(out, OLD),
            (out / "notes.txt").write_bytes(NOTES),
            (out / "new.csv").write_bytes(b"the user's own new.csv\n"),
        ),
        True,
    ),
}


def prepare(out, start):
    make, overwrite = STARTS[start]
    make(out)
    return overwrite


def finished(start, files=NEW):
    """The folder after a run of `files` from `start`: the user's files stay, ours are replaced."""
    kept = {"notes.txt": NOTES} if "user's" in start else {}
    return {**kept, **files, MANIFEST: run_json(files)}


# A child process loads only the modules the folder needs, so it starts in milliseconds.
PACKAGE = str(Path(outputs.__file__).parents[1])  # zavorer/, above write/
PRELUDE = f"""
import os, signal, sys, types
from pathlib import Path
package = types.ModuleType("zavorer")
package.__path__ = [{PACKAGE!r}]
sys.modules["zavorer"] = package
from zavorer.errors import ZavorerInputError
from zavorer.write.folder import OutputFolder
from zavorer.write.verify import verify

def files_in(folder):
    return {{p.name: p.read_bytes() for p in sorted(Path(folder).iterdir())}}

def stage_all(folder, files):
    for name, data in files.items():
        folder.stage(name, lambda f, data=data: f.write(data))
"""


def child(script, *args, **kwargs):
    return subprocess.run(
        [sys.executable, "-c", PRELUDE + script, *map(str, args)],
        capture_output=True,
        text=True,
        timeout=60,
        **kwargs,
    )


@pytest.fixture
def sources(tmp_path):
    """OLD and NEW as folders of files, for child processes."""
    for label, files in (("old", OLD), ("new", NEW)):
        (tmp_path / label).mkdir()
        for name, data in files.items():
            (tmp_path / label / name).write_bytes(data)
    return tmp_path / "old", tmp_path / "new"


# -- what a run writes ------------------------------------------------------------------------


def test_commit_writes_every_file_whole_and_the_manifest_last(tmp_path):
    out = tmp_path / "a" / "b" / "out"  # made with its parents
    written = commit(out, NEW)
    assert written == [out / n for n in sorted(NEW)] + [out / MANIFEST]
    assert snapshot(out) == finished("new folder")
    # The caller's entries as given (UTF-8, key order kept), then the hashes of what is on disk.
    doc = json.loads((out / MANIFEST).read_text("utf-8"))
    assert list(doc) == [*DOC, "outputs"]
    assert "Ärger".encode() in (out / MANIFEST).read_bytes()
    for name, entry in doc["outputs"].items():
        data = (out / name).read_bytes()
        assert entry == {"sha256": hashlib.sha256(data).hexdigest(), "bytes": len(data)}
    assert (out / "units.csv").read_bytes().count(b"\n") == 42  # header and 41 rows
    assert verify(out) == (True, f"{out}: 4 files match run.json (finished T1)")
    assert sorted(os.listdir(out)) == sorted([LOCK, MANIFEST, *NEW])


@pytest.mark.parametrize("umask", [0o022, 0o077, 0o002])
def test_files_get_the_mode_that_open_gives(tmp_path, umask):
    old = os.umask(umask)
    try:
        with open(tmp_path / "by-open", "wb"):
            pass
        commit(tmp_path / "out", {"units.csv": b"a\n"})
        atomic_write(tmp_path / "single.csv", lambda f: f.write(b"a\n"))
    finally:
        os.umask(old)
    want = stat.S_IMODE(os.stat(tmp_path / "by-open").st_mode)
    assert want == 0o666 & ~umask
    for path in (
        tmp_path / "out" / "units.csv",
        tmp_path / "out" / MANIFEST,
        tmp_path / "single.csv",
    ):
        assert stat.S_IMODE(os.stat(path).st_mode) == want, path


def test_staging_a_name_again_replaces_what_was_staged(tmp_path):
    out = tmp_path / "out"
    with OutputFolder(out) as folder:
        folder.stage("units.csv", lambda f: f.write(b"first\n"))
        folder.stage("units.csv", lambda f: f.write(b"second\n"))
        assert len(leftovers(out)) == 1
        folder.commit({})
    assert (out / "units.csv").read_bytes() == b"second\n"
    assert json.loads((out / MANIFEST).read_bytes())["outputs"] == {
        "units.csv": {"sha256": hashlib.sha256(b"second\n").hexdigest(), "bytes": 7}
    }


def test_a_writer_that_seeks_is_hashed_as_written(tmp_path):
    def write(f):
        f.write(b"xxxx,rows\n1,2\n")
        f.seek(0)
        f.write(b"four")

    out = tmp_path / "out"
    with OutputFolder(out) as folder:
        folder.stage("units.csv", write)
        folder.commit({})
    assert verify(out)[0]
    assert (out / "units.csv").read_bytes() == b"four,rows\n1,2\n"


@pytest.mark.parametrize(
    "name", ["", ".hidden", "a/b", "../units.csv", MANIFEST, LOCK, JOURNAL, "a\0b"]
)
def test_stage_takes_plain_file_names_only(tmp_path, name):
    with OutputFolder(tmp_path) as folder, pytest.raises(ValueError, match="not a plain file name"):
        folder.stage(name, lambda f: f.write(b"x"))


def test_the_folder_is_used_once(tmp_path):
    folder = OutputFolder(tmp_path)
    with pytest.raises(RuntimeError):
        folder.stage("units.csv", lambda f: f.write(b"x"))
    with folder:
        folder.commit({})
        with pytest.raises(RuntimeError):
            folder.commit({})
    with pytest.raises(RuntimeError):
        folder.open()


# -- earlier runs and the user's files --------------------------------------------------------


@pytest.mark.parametrize("start", list(STARTS))
def test_a_rerun_replaces_the_earlier_run_and_removes_its_stale_files_only(tmp_path, start):
    out = tmp_path / "out"
    overwrite = prepare(out, start)
    commit(out, NEW, overwrite=overwrite)
    assert snapshot(out) == finished(start)  # old.csv is gone, notes.txt is as it was
    assert verify(out)[0]
    assert leftovers(out) == []


def _earlier(out):
    commit(out, OLD)


def _symlink(out):
    out.mkdir()
    (out.parent / "target.csv").write_bytes(NOTES)
    (out / "units.csv").symlink_to(out.parent / "target.csv")


def _damage_manifest(out):
    commit(out, OLD)
    (out / MANIFEST).write_text("{ not json")


@pytest.mark.parametrize(
    "make, message",
    [
        pytest.param(
            lambda out: (_earlier(out), (out / "notes.txt").write_bytes(NOTES)),
            "a file that no earlier zavorer run wrote (notes.txt)",
            id="notes",
        ),
        pytest.param(
            lambda out: (out.mkdir(), (out / ".DS_Store").write_bytes(b"")),
            "a file that no earlier zavorer run wrote (.DS_Store)",
            id="hidden",
        ),
        pytest.param(
            lambda out: (
                _earlier(out),
                (out / "data").mkdir(),
                (out / "data" / "x").write_bytes(b""),
            ),
            "a file that no earlier zavorer run wrote (data/)",
            id="subfolder",
        ),
        pytest.param(
            _symlink,  # replaced by a file; what it points to is never written
            "a file that no earlier zavorer run wrote (units.csv)",
            id="symlink",
        ),
        pytest.param(
            _damage_manifest,  # nothing here is known to be ours any more
            "5 files that no earlier zavorer run wrote (figure.png, old.csv, pairs.csv and 2 more)",
            id="damaged-manifest",
        ),
        pytest.param(
            lambda out: (out.mkdir(), (out / "units.csv").write_bytes(b"mine\n")),
            "a file that no earlier zavorer run wrote (units.csv)",
            id="no-manifest",
        ),
    ],
)
def test_a_folder_with_the_users_files_is_refused_unless_overwrite(tmp_path, make, message):
    out = tmp_path / "out"
    make(out)
    before = snapshot(out)
    with pytest.raises(ZavorerInputError) as refused:
        commit(out, NEW)
    # The API names save's argument; the command line says the same in its flags.
    assert str(refused.value) == (
        f"output folder {out} holds {message}; choose an empty folder or add "
        "save(..., overwrite=True)"
    )
    assert str(_as_option(refused.value)) == (
        f"--out {out} holds {message}; choose an empty folder or add --overwrite"
    )
    assert snapshot(out) == before
    # With --overwrite our names are replaced and nothing else is touched.
    commit(out, NEW, overwrite=True)
    after = snapshot(out)
    for name, content in before.items():
        if name not in NEW and name != MANIFEST and name not in OLD:
            assert after[name] == content, name
    assert {n: after[n] for n in NEW} == NEW
    assert verify(out)[0]
    assert not (tmp_path / "target.csv").exists() or (tmp_path / "target.csv").read_bytes() == NOTES


def test_a_file_of_an_outputs_name_made_during_the_run_is_not_overwritten(tmp_path):
    out = tmp_path / "out"
    commit(out, OLD)
    with OutputFolder(out) as folder:
        for name, data in NEW.items():
            folder.stage(name, lambda f, data=data: f.write(data))
        (out / "new.csv").write_bytes(b"the user's, made meanwhile\n")
        before = {n: c for n, c in snapshot(out).items() if not n.endswith(".zavorer-tmp")}
        with pytest.raises(ZavorerInputError, match=r"new.csv.*add save\(\.\.\., overwrite=True\)"):
            folder.commit(DOC)
    assert snapshot(out) == before
    assert leftovers(out) == []


def test_a_manifest_naming_paths_outside_the_folder_touches_nothing_there(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    victim = tmp_path / "victim.csv"
    victim.write_bytes(b"keep\n")
    listed = {"sha256": "0" * 64, "bytes": 5}
    names = ["../victim.csv", str(victim)]  # stale names, were they files of a run
    (out / MANIFEST).write_text(json.dumps({"outputs": dict.fromkeys(names, listed)}))
    commit(out, NEW)
    assert victim.read_bytes() == b"keep\n"
    assert verify(out)[0]


def test_a_damaged_journal_is_refused_and_left_alone(tmp_path):
    out = tmp_path / "out"
    commit(out, OLD)
    (out / JOURNAL).write_text("{")
    before = snapshot(out)
    with pytest.raises(ZavorerInputError, match=r"holds a damaged \.zavorer-journal\.json"):
        commit(out, NEW, overwrite=True)
    assert snapshot(out) == before


# -- a run that fails before its commit -------------------------------------------------------


def _raise(exc):
    raise exc


@pytest.mark.parametrize(
    "body, error",
    [
        pytest.param(lambda folder: _raise(RuntimeError("boom")), RuntimeError, id="exception"),
        pytest.param(lambda folder: _raise(KeyboardInterrupt()), KeyboardInterrupt, id="SIGINT"),
        pytest.param(lambda folder: _raise(SystemExit(143)), SystemExit, id="SIGTERM-handler"),
        pytest.param(lambda folder: folder.commit({"x": float("nan")}), ValueError, id="nan"),
        pytest.param(lambda folder: folder.commit({"x": object()}), TypeError, id="not-json"),
        pytest.param(lambda folder: None, None, id="no-commit"),
    ],
)
@pytest.mark.parametrize("start", ["new folder", "earlier run"])
def test_a_run_that_ends_without_a_commit_leaves_the_folder_as_it_was(tmp_path, start, body, error):
    out = tmp_path / "made" / "out"
    prepare(out, start)
    before = snapshot(out)
    with pytest.raises(error) if error else contextlib.nullcontext():
        with OutputFolder(out) as folder:
            for name, data in NEW.items():
                folder.stage(name, lambda f, data=data: f.write(data))
            body(folder)
    assert snapshot(out) == before
    assert leftovers(out) == []
    if start == "new folder":
        assert not (tmp_path / "made").exists()  # its parent was made by the run too


# When the folder is removed: (the files staged before, the file that then cannot be written)
VANISH = {
    "amid-the-staging": (2, sorted(NEW)[2]),
    "before-the-commit": (len(NEW), MANIFEST),
}


@pytest.mark.parametrize("when", list(VANISH))
@pytest.mark.parametrize("start", ["new folder", "earlier run"])
def test_a_folder_removed_during_the_run_is_one_line_and_nothing_is_made_again(
    tmp_path, start, when
):
    staged, name = VANISH[when]
    base = tmp_path / "base"
    base.mkdir()
    out = base / "out"
    prepare(out, start)
    with pytest.raises(ZavorerInputError) as info:
        with OutputFolder(out) as folder:
            for k, (n, data) in enumerate(sorted(NEW.items())):
                if k == staged:
                    shutil.rmtree(out)
                folder.stage(n, lambda f, data=data: f.write(data))
            if staged == len(NEW):
                shutil.rmtree(out)
            folder.commit(DOC)
    assert str(info.value) == f"cannot write {out / name}: {os.strerror(errno.ENOENT)}"
    assert os.listdir(base) == []  # nothing made again, nothing left beside it


# -- unusable folders -------------------------------------------------------------------------


def _file(tmp, *below):
    (tmp / "f").write_bytes(b"")
    return tmp.joinpath("f", *below)


def _in_immutable(immutable, tmp_path, start):
    folder = tmp_path / "ro"
    folder.mkdir()
    if start:
        commit(folder, OLD)
    immutable(folder)
    return folder


@pytest.mark.parametrize(
    "make, message",
    [
        pytest.param(
            lambda tmp, imm: _file(tmp),
            "output folder {p} is a file, not a folder",
            id="a-file",
        ),
        pytest.param(
            lambda tmp, imm: Path("/dev/null"), "output folder {p} is not a folder", id="a-device"
        ),
        pytest.param(
            lambda tmp, imm: _file(tmp, "out"),
            "cannot create output folder {p}: Not a directory",
            id="below-a-file",
        ),
        pytest.param(
            lambda tmp, imm: _in_immutable(imm, tmp, start=False) / "new" / "out",
            "cannot create output folder {p}: Operation not permitted",
            id="immutable-parent",
        ),
        pytest.param(
            lambda tmp, imm: _in_immutable(imm, tmp, start=False),
            "cannot write to output folder {p}: Operation not permitted",
            id="immutable-folder",
        ),
        pytest.param(
            # The lock file is there and opens: only a new file shows that none can be made.
            lambda tmp, imm: _in_immutable(imm, tmp, start=True),
            "cannot write to output folder {p}: Operation not permitted",
            id="immutable-earlier-run",
        ),
    ],
)
def test_an_unusable_folder_is_refused_when_opened(tmp_path, immutable, make, message):
    path = make(tmp_path, immutable)
    before = snapshot(path) if path.is_dir() else None
    folder = OutputFolder(path)
    with pytest.raises(ZavorerInputError) as refused:
        folder.open()
    assert str(refused.value) == message.format(p=path)
    assert str(_as_option(refused.value)) == message.format(p=path).replace(
        "output folder", "--out"
    )
    if path.is_dir():
        assert snapshot(path) == before
    folder.close()


def in_mount_namespace(setup, script, *args):
    """Run a child in a private mount namespace after the shell commands `setup` ($1... = args)."""
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not installed")
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"no private mount namespace here (unshare -m): {probe.stderr.strip()}")
    shell = f'{setup} || exit 77\nexec "$0" -c "$ZAVORER_CHILD" "$@"'
    done = subprocess.run(
        ["unshare", "-m", "sh", "-c", shell, sys.executable, *map(str, args)],
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, "ZAVORER_CHILD": PRELUDE + script},
    )
    if done.returncode == 77:
        pytest.skip(f"mount is not permitted in a mount namespace here: {done.stderr.strip()}")
    assert done.returncode == 0, done.stderr
    return done.stdout


TRY_OPEN = """
try:
    OutputFolder(sys.argv[-1]).open()
except ZavorerInputError as exc:
    print(exc)
else:
    print("opened")
"""


@pytest.mark.parametrize("below", [True, False], ids=["new-folder-inside", "earlier-run"])
def test_a_read_only_file_system_is_refused_when_opened(tmp_path, below):
    ro = tmp_path / "ro"
    commit(ro, OLD)
    path = ro / "new" if below else ro
    shown = in_mount_namespace(
        'mount --bind "$1" "$1" && mount -o remount,ro,bind "$1" "$1"', TRY_OPEN, ro, path
    ).strip()
    verb = "create" if below else "write to"
    assert shown == f"cannot {verb} output folder {path}: Read-only file system"


# -- two runs at once -------------------------------------------------------------------------

HOLD = """
with OutputFolder(sys.argv[1]) as folder:
    print("locked", flush=True)
    sys.stdin.read()
"""


def test_a_folder_in_use_is_refused_at_once_by_a_second_run(tmp_path):
    out = tmp_path / "out"  # made by the first run: the refused one must not remove it
    in_use = f"output folder {out} is in use by another zavorer run"
    with OutputFolder(out) as first:
        first.stage("units.csv", lambda f: f.write(b"a\n"))
        second = OutputFolder(out)
        with pytest.raises(ZavorerInputError) as refused:
            second.open()
        assert str(refused.value) == in_use
        second.close()  # harmless: it never held the lock
        assert child(TRY_OPEN, out).stdout.strip() == in_use
        first.commit(DOC)
    assert verify(out)[0]

    holder = subprocess.Popen(
        [sys.executable, "-c", PRELUDE + HOLD, str(out)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert holder.stdout.readline().strip() == "locked"
        with pytest.raises(ZavorerInputError, match="is in use by another zavorer run"):
            OutputFolder(out).open()
    finally:
        holder.stdin.close()
        assert holder.wait(timeout=60) == 0
    commit(out, NEW)  # free again once the other process ended
    assert snapshot(out) == finished("earlier run")


# -- OSErrors at every step ---------------------------------------------------------------------


def fail_at(func, k, err):
    """`func`, whose k-th call fails with `err`."""
    calls = itertools.count(1)

    def failing(*args, **kwargs):
        if next(calls) == k:
            raise OSError(err, os.strerror(err), args[0] if args else None)
        return func(*args, **kwargs)

    return failing


def no_link(*args, **kwargs):
    raise OSError(errno.EPERM, os.strerror(errno.EPERM))


# (what fails: a function of os, or "write" for the writer and "open" for the module's open(),
# errno, whether the file system has hard links)
FAULTS = {
    "writer": ("write", errno.ENOSPC, True),
    "create": ("open", errno.EDQUOT, True),
    "os.open": ("os.open", errno.ENOSPC, True),
    "fsync": ("fsync", errno.EIO, True),
    "replace": ("replace", errno.ENOSPC, True),
    "unlink": ("unlink", errno.EIO, True),
    "link": ("link", errno.EMLINK, True),  # falls back to moving the old file aside
    "rename-without-links": ("rename", errno.EIO, False),
    "replace-without-links": ("replace", errno.ENOSPC, False),
}


@pytest.mark.parametrize("start", ["new folder", "earlier run", "earlier run and the user's files"])
@pytest.mark.parametrize("fault", list(FAULTS))
def test_an_oserror_at_any_step_leaves_the_folder_as_it_was(tmp_path, monkeypatch, start, fault):
    func, err, links = FAULTS[fault]
    failures = []
    for k in itertools.count(1):
        out = tmp_path / str(k)
        overwrite = prepare(out, start)
        before = snapshot(out)
        with monkeypatch.context() as m:
            if not links:
                m.setattr(os, "link", no_link)
            if func == "open":
                m.setattr(outputs, "open", fail_at(open, k, err), raising=False)
            elif func != "write":
                name = func.removeprefix("os.")
                m.setattr(os, name, fail_at(getattr(os, name), k, err))
            try:
                commit(out, NEW, overwrite=overwrite, fail_at=k if func == "write" else None)
            except ZavorerInputError as exc:
                message = str(exc)
            else:
                break
        failures.append(message)
        assert "\n" not in message and str(out) in message and os.strerror(err) in message
        if func == "write":
            assert message == f"cannot write {out / sorted(NEW)[k - 1]}: {ENOSPC}"
        assert snapshot(out) == before, message
        assert leftovers(out) == [], message
        assert verify(out)[0] == (start != "new folder")
    # A run with no old file to move aside never renames; a failed link is not an error.
    if fault != "link" and not (func == "rename" and start == "new folder"):
        assert failures, "no step failed: the fault was never injected"
    # The run that got through is complete; what its tidying-up left, the next run removes.
    assert snapshot(out) == {**finished(start), **{n: snapshot(out)[n] for n in leftovers(out)}}
    assert verify(out)[0]
    with OutputFolder(out, overwrite=overwrite):
        pass
    assert leftovers(out) == []


def test_a_full_disk_leaves_the_folder_as_it_was(tmp_path):
    """A real ENOSPC: a 200 KiB tmpfs, full while staging, and full just before the manifest."""
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    script = r"""
import json
mnt = Path(sys.argv[1])
big = bytes(range(256)) * 1200  # 300 KiB: more than the disk holds
small = {f"t{i}.csv": bytes([65 + i]) * 8000 for i in range(3)}
again = {f"t{i}.csv": bytes([97 + i]) * 8000 for i in range(3)}

def shot(d):
    if not d.exists():
        return None
    return {p.name: p.read_bytes().hex() for p in sorted(d.iterdir()) if p.name != ".zavorer.lock"}

def run(out, files, fill=None):
    try:
        with OutputFolder(out) as folder:
            stage_all(folder, files)
            if fill is not None:
                fill()
            folder.commit({"finished": "now"})
    except ZavorerInputError as exc:
        return str(exc)

# fill_disk

results = []
out = mnt / "fresh"
results.append([run(out, {**small, "u.png": big}), shot(out) is None, verify(out)[1]])
out = mnt / "out"
assert run(out, small) is None
before = shot(out)
results.append([run(out, {**again, "u.png": big}), shot(out) == before, verify(out)[1]])
for pages in range(12):
    before = shot(out)
    error = run(out, again if pages % 2 else small, lambda: fill_disk(mnt / "filler", pages))
    os.unlink(mnt / "filler")
    results.append([error, shot(out) == before if error else verify(out)[0], verify(out)[1]])
    if error is None:
        break
print(json.dumps(results))
""".replace("# fill_disk\n", inspect.getsource(fill_disk))
    shown = in_mount_namespace('mount -t tmpfs -o size=200k zavorer-test "$1"', script, mnt)
    fresh, rerun, *filled = json.loads(shown)
    assert fresh == [
        f"cannot write {mnt}/fresh/u.png: {ENOSPC}",
        True,
        f"{mnt}/fresh: no such folder",
    ]
    assert rerun == [
        f"cannot write {mnt}/out/u.png: {ENOSPC}",
        True,
        f"{mnt}/out: 3 files match run.json (finished now)",
    ]
    *failed, last = filled
    assert last[0] is None and last[1], last  # with room enough the run is complete
    assert failed, "the commit never ran out of room"
    for error, same, verified in failed:
        assert error.startswith(f"cannot write {mnt}/out/") and error.endswith(ENOSPC)
        assert same, error
        assert verified.endswith("3 files match run.json (finished now)"), error
    # It is the commit's own files that did not fit: the manifest, then the journal.
    assert any(MANIFEST in e or JOURNAL in e for e, _, _ in failed)


# -- processes killed or interrupted ------------------------------------------------------------

KILL = """
import json
source, out, kill_at, links, overwrite, doc = sys.argv[1:]
files = files_in(source)
calls = 0

def counted(func):
    def call(*args, **kwargs):
        global calls
        calls += 1
        if calls == int(kill_at):
            os.kill(os.getpid(), signal.SIGKILL)
        return func(*args, **kwargs)
    return call

def no_link(*args, **kwargs):
    raise OSError(1, "Operation not permitted")

with OutputFolder(out, overwrite=overwrite == "1") as folder:
    if links == "0":
        os.link = no_link
    for name in ("fsync", "replace", "link", "rename", "unlink"):
        setattr(os, name, counted(getattr(os, name)))
    stage_all(folder, files)
    folder.commit(json.loads(doc))
"""


def killed_run(source, out, k, *, links=True, overwrite=False):
    """A run of the files in `source` that SIGKILLs itself before its k-th change to the disk."""
    return child(KILL, source, out, k, int(links), int(overwrite), json.dumps(DOC))


@pytest.mark.parametrize(
    "start, links",
    [
        ("empty folder", True),
        ("earlier run and the user's files", True),
        ("earlier run and the user's files", False),
    ],
)
def test_a_run_killed_at_any_moment_leaves_the_old_or_the_new_result(
    tmp_path, sources, start, links
):
    outcomes = set()
    for k in itertools.count(1):
        out = tmp_path / f"k{k}"
        overwrite = prepare(out, start)
        before = snapshot(out)
        done = killed_run(sources[1], out, k, links=links, overwrite=overwrite)
        if done.returncode == 0:
            break
        assert done.returncode == -signal.SIGKILL, done.stderr
        # Before any repair, a folder verify() accepts is complete: the old result or the new.
        if verify(out)[0]:
            ours = {n: c for n, c in snapshot(out).items() if n not in leftovers(out)}
            assert ours in (before, finished(start)), k
        with OutputFolder(out, overwrite=overwrite):  # finishes or undoes the commit
            pass
        after = snapshot(out)
        assert leftovers(out) == []
        if after == before:
            outcomes.add("old")
            assert verify(out)[0] == (start != "empty folder")
        else:
            assert after == finished(start), k
            assert verify(out)[0]
            outcomes.add("new")
    assert k > 10 and outcomes == {"old", "new"}, (k, outcomes)


RECOVER = """
out, kill_at = sys.argv[1:]
calls = 0

def counted(func):
    def call(*args, **kwargs):
        global calls
        calls += 1
        if calls == int(kill_at):
            os.kill(os.getpid(), signal.SIGKILL)
        return func(*args, **kwargs)
    return call

for name in ("open", "replace", "unlink"):
    setattr(os, name, counted(getattr(os, name)))
OutputFolder(out, overwrite=True).open()
"""


def test_a_repair_killed_at_any_moment_is_finished_by_the_next_run(tmp_path, sources):
    pristine = tmp_path / "pristine"
    overwrite = prepare(pristine, "earlier run and the user's files")
    before = snapshot(pristine)

    def copy(folder, to):
        subprocess.run(["cp", "-a", str(folder), str(to)], check=True)  # hard links kept
        return to

    # A commit killed at its first moment with new files in place and no manifest ...
    for stop in itertools.count(1):
        half = copy(pristine, tmp_path / f"stop{stop}")
        done = killed_run(sources[1], half, stop, overwrite=overwrite)
        assert done.returncode == -signal.SIGKILL, done.stderr
        if (half / "units.csv").read_bytes() == NEW["units.csv"] and not (half / MANIFEST).exists():
            break
    assert not verify(half)[0]
    # ... whose repair is killed before each of its steps in turn: the next run completes it.
    for k in itertools.count(1):
        out = copy(half, tmp_path / f"k{k}")
        repaired = child(RECOVER, out, k).returncode == 0
        if not repaired:
            with OutputFolder(out, overwrite=overwrite):
                pass
        assert snapshot(out) == before, k
        assert leftovers(out) == []
        if repaired:
            break
    assert k > 2


@contextlib.contextmanager
def handlers_as_the_command_line_sets():
    """SIGINT raises KeyboardInterrupt, SIGTERM SystemExit(143); the previous handlers after."""

    def stop(signum, frame):
        raise SystemExit(143)  # as the command line does

    previous = {s: signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM)}
    # Python's own SIGINT handler, also where this process was started with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, stop)
    try:
        yield
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)


def raised_by(signum):
    return KeyboardInterrupt if signum == signal.SIGINT else SystemExit


# Where a signal comes while the files are staged: (the file it comes at, 1-based in name
# order, or the commit after them all; whether it comes inside that file's writer)
STAGING_MOMENTS = {
    "before-the-first-file": (1, False),
    "inside-a-writer-amid-the-files": (3, True),
    "all-staged-at-the-commit": (len(NEW) + 1, False),
}


@pytest.mark.parametrize("moment", list(STAGING_MOMENTS))
@pytest.mark.parametrize("start", ["new folder", "earlier run"])
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_while_staging_leaves_the_folder_as_it_was(tmp_path, signum, start, moment):
    at, inside = STAGING_MOMENTS[moment]
    out = tmp_path / "made" / "out"
    prepare(out, start)
    before = snapshot(out)

    def writer(data, now):
        def write(f):
            f.write(data[: len(data) // 2])
            if now:
                os.kill(os.getpid(), signum)  # half of the file written
            f.write(data[len(data) // 2 :])

        return write

    with handlers_as_the_command_line_sets(), pytest.raises(raised_by(signum)):
        with OutputFolder(out) as folder:
            for k, name in enumerate(sorted(NEW), 1):
                if k == at and not inside:
                    os.kill(os.getpid(), signum)
                folder.stage(name, writer(NEW[name], k == at and inside))
            if at > len(NEW):
                os.kill(os.getpid(), signum)
            folder.commit(DOC)
    assert snapshot(out) == before
    assert leftovers(out) == []
    if start == "new folder":
        assert not (tmp_path / "made").exists()  # its parent was made by the run too
    else:
        assert verify(out)[0]


# At which os.replace of the commit the signal comes: the journal's, a file's, the manifest's
# (named by the temporary file moved), or at every one.
COMMIT_MOMENTS = {
    "every-step": None,
    "the-journal": JOURNAL,
    "a-figure": "figure.png",
    "the-manifest": MANIFEST,
}


@pytest.mark.parametrize("moment", list(COMMIT_MOMENTS))
@pytest.mark.parametrize("start", ["new folder", "earlier run"])
@pytest.mark.parametrize("threads", [False, True], ids=["one-thread", "other-threads"])
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_during_the_commit_waits_until_the_folder_is_complete(
    tmp_path, monkeypatch, signum, threads, start, moment
):
    out = tmp_path / "made" / "out"
    prepare(out, start)
    replace = os.replace
    match = COMMIT_MOMENTS[moment]
    sent = []

    def signalled(src, *args, **kwargs):
        if match is None or os.path.basename(src).startswith(f".{match}."):
            sent.append(os.path.basename(src))
            os.kill(os.getpid(), signum)
        return replace(src, *args, **kwargs)

    monkeypatch.setattr(os, "replace", signalled)
    # With other threads about (BLAS, Dask), the kernel may hand the signal to any of them.
    done = threading.Event()
    helper = threading.Thread(target=done.wait)
    if threads:
        helper.start()
    try:
        with handlers_as_the_command_line_sets(), pytest.raises(raised_by(signum)):
            commit(out, NEW)
    finally:
        done.set()
        if threads:
            helper.join()
    assert sent and (match is None or len(sent) == 1), sent
    assert snapshot(out) == finished(start)
    assert leftovers(out) == []
    assert verify(out)[0]


SIGNALLED = """
def stop(signum, frame):
    raise SystemExit(143)  # as the command line does: clean-up runs

signal.signal(signal.SIGINT, signal.default_int_handler)  # also where the parent ignores SIGINT
signal.signal(signal.SIGTERM, stop)
out = sys.argv[1]
runs = [files_in(p) for p in sys.argv[2:]]
for i in range(10**6):
    with OutputFolder(out) as folder:
        stage_all(folder, runs[i % 2])
        folder.commit({"finished": "now"})
    if i == 0:
        print("ready", flush=True)
"""


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_at_any_moment_leaves_a_complete_result_and_no_temporary_files(
    tmp_path, sources, signum
):
    rng = random.Random(signum)
    doc = {"finished": "now"}
    complete = [{**files, MANIFEST: run_json(files, doc)} for files in (OLD, NEW)]
    for trial in range(12):
        out = tmp_path / str(trial)
        proc = subprocess.Popen(
            [sys.executable, "-c", PRELUDE + SIGNALLED, str(out), *map(str, sources)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        assert proc.stdout.readline().strip() == "ready"
        # From at once (the next run opening) to several runs later; a run takes some ms.
        delay = rng.uniform(0, 0.04)
        if delay:
            try:
                proc.wait(timeout=delay)
            except subprocess.TimeoutExpired:
                pass
        proc.send_signal(signum)
        _, err = proc.communicate(timeout=60)
        if signum == signal.SIGTERM:
            assert proc.returncode == 143 and err == "", err
        else:
            assert proc.returncode == -signal.SIGINT, err
            assert err.rstrip().endswith("KeyboardInterrupt"), err
        assert leftovers(out) == []
        assert snapshot(out) in complete
        assert verify(out)[0]


# -- verify -----------------------------------------------------------------------------------


def _write(name, data):
    return lambda out: (out / name).write_bytes(data)


def _journal(manifest_sha):
    record = {"manifest_sha256": manifest_sha, "new": ["units.csv", MANIFEST], "backups": {}}
    return lambda out: (out / JOURNAL).write_text(json.dumps(record))


def _finished_journal(out):
    _journal(hashlib.sha256((out / MANIFEST).read_bytes()).hexdigest())(out)


def _to_folder(name):
    def change(out):
        (out / name).unlink()
        (out / name).mkdir()

    return change


@pytest.mark.parametrize(
    "change, ok, message",
    [
        pytest.param(None, True, "4 files match run.json (finished T1)", id="finished"),
        pytest.param(_write("notes.txt", NOTES), True, "4 files match run.json", id="extra-file"),
        pytest.param(
            lambda out: (out / "units.csv").unlink(), False, "units.csv is missing", id="missing"
        ),
        pytest.param(
            _write("units.csv", OLD["units.csv"].replace(b"u1,", b"u9,")),
            False,
            "units.csv differs from run.json",
            id="changed-same-size",
        ),
        pytest.param(
            lambda out: ((out / "units.csv").unlink(), _write("pairs.csv", b"")(out)),
            False,
            "pairs.csv differs from run.json (and 1 more)",
            id="two-problems",
        ),
        pytest.param(_to_folder("old.csv"), False, "old.csv is not a file", id="folder-in-place"),
        pytest.param(
            lambda out: (out / MANIFEST).unlink(),
            False,
            "no run.json: not a finished zavorer run",
            id="no-manifest",
        ),
        pytest.param(
            _write(MANIFEST, b'{"outputs": {'), False, "run.json is not valid JSON", id="corrupt"
        ),
        pytest.param(
            _write(MANIFEST, b"\xff\xfe"), False, "run.json is not valid JSON", id="not-utf8"
        ),
        pytest.param(
            _write(MANIFEST, b'{"settings": {}}'),
            False,
            "run.json does not list the files of a run",
            id="no-outputs",
        ),
        pytest.param(
            _write(MANIFEST, b'{"outputs": {"../victim.csv": {"sha256": "", "bytes": 0}}}'),
            False,
            "run.json lists '../victim.csv' in a form zavorer does not write",
            id="path-outside",
        ),
        pytest.param(
            _journal("0" * 64),
            False,
            "an interrupted zavorer run left it unfinished (.zavorer-journal.json); "
            "the next run into it restores it",
            id="unfinished-commit",
        ),
        pytest.param(
            _finished_journal, True, "4 files match run.json", id="journal-of-a-finished-commit"
        ),
    ],
)
def test_verify_checks_a_folder_against_its_manifest_and_changes_nothing(
    tmp_path, change, ok, message
):
    out = tmp_path / "out"
    commit(out, OLD)
    if change is not None:
        change(out)
    everything = {p.name: p.read_bytes() if p.is_file() else None for p in out.iterdir()}
    found = verify(out)
    assert found[0] is ok
    assert found[1].startswith(f"{out}: {message}"), found
    assert {p.name: p.read_bytes() if p.is_file() else None for p in out.iterdir()} == everything


def test_verify_on_what_is_not_a_folder(tmp_path):
    assert verify(tmp_path / "nowhere") == (False, f"{tmp_path / 'nowhere'}: no such folder")
    (tmp_path / "f").write_bytes(b"")
    assert verify(tmp_path / "f") == (False, f"{tmp_path / 'f'}: not a folder")


# -- single files -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "write, error, message",
    [
        pytest.param(lambda f: f.write(b"new\n"), None, None, id="written"),
        pytest.param(
            lambda f: (f.write(b"ne"), _raise(OSError(errno.ENOSPC, ENOSPC))),
            ZavorerInputError,
            "cannot write {p}: " + ENOSPC,
            id="full-disk",
        ),
        pytest.param(lambda f: _raise(ValueError("bad")), ValueError, "bad", id="writer-fails"),
        pytest.param(
            lambda f: _raise(KeyboardInterrupt()), KeyboardInterrupt, "", id="interrupted"
        ),
    ],
)
@pytest.mark.parametrize("exists", [True, False], ids=["replaced", "new"])
def test_atomic_write_leaves_the_old_file_or_the_whole_new_one(
    tmp_path, write, error, message, exists
):
    path = tmp_path / "units.csv"
    if exists:
        path.write_bytes(b"old\n")
    if error is None:
        assert atomic_write(path, write) == path
        assert path.read_bytes() == b"new\n"
    else:
        with pytest.raises(error) as failed:
            atomic_write(path, write)
        assert str(failed.value) == message.format(p=path)
        assert snapshot(tmp_path) == ({"units.csv": b"old\n"} if exists else {})
    assert os.listdir(tmp_path) == (["units.csv"] if exists or error is None else [])


def test_atomic_write_into_a_missing_folder(tmp_path):
    path = tmp_path / "nowhere" / "units.csv"
    with pytest.raises(ZavorerInputError) as failed:
        atomic_write(path, lambda f: f.write(b"x"))
    assert str(failed.value) == f"cannot write {path}: No such file or directory"


def _awkward_frame(rows):
    import numpy as np
    import pandas as pd

    k = np.arange(rows)
    return pd.DataFrame(
        {
            "name": [f'u"{j}", ü\n{j % 7}' if j % 5 == 0 else f"u{j}" for j in k],
            "value": np.where(k % 3 == 0, np.nan, k / 7),
            "lag": pd.array([None if j % 4 == 0 else int(j) for j in k], dtype="Int64"),
            "flag": k % 2 == 0,
        }
    )


@pytest.mark.parametrize("rows", [0, 1, 3, 250_001])
def test_tables_written_as_they_go_equal_their_bytes(tmp_path, rows):
    from zavorer.present.tables import csv_bytes
    from zavorer.write.files import csv_writer

    frame = _awkward_frame(rows)
    path = atomic_write(tmp_path / "t.csv", csv_writer(frame))
    assert path.read_bytes() == csv_bytes(frame)


def test_a_table_that_fails_half_written_leaves_nothing_staged(tmp_path):
    from zavorer.write.files import csv_writer

    class Breaks:
        """A binary file that takes 64 KiB, then fails as a full disk does."""

        def __init__(self, f):
            self.f, self.left = f, 1 << 16

        def write(self, data):
            if len(data) > self.left:
                raise OSError(errno.ENOSPC, "No space left on device")
            self.left -= len(data)
            return self.f.write(data)

        def __getattr__(self, name):
            return getattr(self.f, name)

    inner = csv_writer(_awkward_frame(50_000))
    out = tmp_path / "out"
    with pytest.raises(ZavorerInputError, match="t.csv.*No space left"):
        with OutputFolder(out) as folder:
            folder.stage("t.csv", lambda f: inner(Breaks(f)))
    assert leftovers(out) == []
