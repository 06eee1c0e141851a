"""An output folder whose files are never lost, mixed or half-written.

A run opens its folder with :class:`OutputFolder` before it computes anything, so that a folder
that cannot be used is reported at once. Each output is written to a temporary file in the folder
itself (:meth:`OutputFolder.stage`); :meth:`OutputFolder.commit` then moves them all onto their
names with ``os.replace`` and writes the manifest ``run.json`` last. A run that fails, is
interrupted or is killed leaves the folder as it was or holding the complete new result.

Besides the outputs and ``run.json``, the folder holds the files of this bookkeeping, all hidden:

``.zavorer.lock``
    The advisory lock (``flock``) that keeps a second run out while one is running. It stays.
``.<name>.<random>.zavorer-tmp``
    A file being written. Removed on every path Python controls, otherwise by the next run.
``.<name>.<random>.zavorer-bak``
    The previous version of a file while a commit replaces it: a hard link, which needs no
    space, or, on a file system without hard links, the file itself moved aside.
``.zavorer-journal.json``
    What a commit in progress replaces, so that the next run can finish or undo a commit that was
    killed half-way.
"""

from __future__ import annotations

import errno
import fcntl
import hashlib
import json
import os
import secrets
import stat
from collections.abc import Callable, Mapping
from pathlib import Path
from types import TracebackType
from typing import Any, BinaryIO

from ..errors import ZavorerInputError
from .signals import signals_held

__all__ = ["MANIFEST", "END_KEY", "LOCK", "JOURNAL", "atomic_write", "OutputFolder"]

MANIFEST = "run.json"
"""The manifest of a finished run, in the output folder."""


END_KEY = "finished"
"""The manifest entry that :func:`verify` reports as the time the run finished."""


LOCK = ".zavorer.lock"


JOURNAL = ".zavorer-journal.json"


_TMP = ".zavorer-tmp"


_BAK = ".zavorer-bak"


def _reason(exc: OSError) -> str:
    return exc.strerror or str(exc) or type(exc).__name__


def _side_name(name: str, suffix: str) -> str:
    """A hidden bookkeeping name beside ``name``, unique, and short enough for any file system."""
    stem = name.encode("utf-8", "ignore")[:64].decode("utf-8", "ignore")
    return f".{stem}.{secrets.token_hex(6)}{suffix}"


def _is_bookkeeping(name: str) -> bool:
    return name in (LOCK, JOURNAL) or (name.startswith(".") and name.endswith((_TMP, _BAK)))


def _is_plain_name(name: object) -> bool:
    """A file name inside the folder: no path, and not hidden (hidden names are bookkeeping)."""
    return (
        isinstance(name, str)
        and name != ""
        and not name.startswith(".")
        and "/" not in name
        and "\0" not in name
    )


def _digest(path: Path) -> tuple[str, int]:
    """SHA-256 (hex) and size of a file, as read back from the file system."""
    with open(path, "rb") as f:
        digest = hashlib.file_digest(f, "sha256").hexdigest()
        return digest, os.fstat(f.fileno()).st_size


def _digest_or_none(path: Path) -> str | None:
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return None
        return _digest(path)[0]
    except OSError:
        return None


def _write_new(path: Path, write: Callable[[BinaryIO], object]) -> None:
    """Create ``path``, which must not exist, fill it through ``write`` and make it durable."""
    # Mode 0o666 less the umask, as for any file open() makes (mkstemp's 0o600 would hide outputs
    # from the user's group); and no bare descriptor that a signal could leave closed twice.
    with open(path, "xb") as f:
        write(f)
        f.flush()
        os.fsync(f.fileno())


def _sync_dir(folder: Path) -> None:
    """Make the renames in ``folder`` durable."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    except OSError as exc:
        # Some file systems cannot sync a directory; their renames are as durable as they get.
        if exc.errno not in (errno.EINVAL, errno.ENOTSUP):
            raise
    finally:
        os.close(fd)


def _remove(path: Path) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _discard(path: Path) -> None:
    """Remove a file of ours if it is there; clean-up on a path that is failing already."""
    try:
        os.unlink(path)
    except OSError:
        pass


def _parse_journal(raw: bytes) -> tuple[list[str], dict[str, str], str] | None:
    """The new names, the backups and the new manifest's SHA-256 of a journal, or None if damaged."""
    try:
        doc = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        return None
    if not isinstance(doc, dict):
        return None
    new, backups, sha = doc.get("new"), doc.get("backups"), doc.get("manifest_sha256")
    if not (isinstance(new, list) and isinstance(backups, dict) and isinstance(sha, str)):
        return None
    if not all(_is_plain_name(n) for n in new):
        return None
    for name, bak in backups.items():
        ok = isinstance(bak, str) and bak.startswith(".") and bak.endswith(_BAK) and "/" not in bak
        if not (_is_plain_name(name) and ok):
            return None
    return new, backups, sha


def atomic_write(path: str | os.PathLike[str], write: Callable[[BinaryIO], object]) -> Path:
    """Write one file whole or not at all.

    The content goes to a temporary file in the same folder, which is synced to disk and then
    moved onto ``path`` with ``os.replace``: ``path`` holds either its old content or the
    complete new one, and the temporary file is removed on any failure.

    Parameters
    ----------
    path : str or path
        The file to write; its folder must exist.
    write : callable
        Called once with a binary file object open for writing; writes the content.

    Returns
    -------
    pathlib.Path
        ``path``.

    Raises
    ------
    ZavorerInputError
        On an ``OSError`` (a full disk, a missing or read-only folder, ...): one line naming
        the file. Other exceptions from ``write`` propagate unchanged.
    """
    path = Path(path)
    tmp = path.with_name(_side_name(path.name, _TMP))
    try:
        _write_new(tmp, write)
        os.replace(tmp, path)
        _sync_dir(path.parent)
    except OSError as exc:
        _discard(tmp)
        raise ZavorerInputError(f"cannot write {path}: {_reason(exc)}") from None
    except BaseException:
        _discard(tmp)
        raise
    return path


class OutputFolder:
    """An output folder, checked and locked when opened; files staged, then committed together.

    Use it as a context manager around the whole run::

        with OutputFolder(out, overwrite=args.overwrite) as folder:  # checks and locks, early
            result = compute(...)
            folder.stage("units.csv", lambda f: table.to_csv(f, index=False))
            folder.commit(manifest)                                   # all files, run.json last

    Leaving the block by an exception (``KeyboardInterrupt`` and ``SystemExit`` included), or
    without a commit, removes the staged files and leaves the folder as it was. The lock is
    released in every case.

    Parameters
    ----------
    path : str or path
        The folder. Created, with missing parents, when it does not exist; removed
        again when the run ends without a commit.
    overwrite : bool, default False
        Accept a folder that holds files no earlier run's manifest lists. Such files are still
        left alone, except those of the same name as an output, which are replaced.
    """

    def __init__(self, path: str | os.PathLike[str], *, overwrite: bool = False) -> None:
        self.path = Path(path)
        self.overwrite = overwrite
        self._state = "new"  # then "open", "committed", "closed"
        self._lock_fd: int | None = None
        self._locked = False
        self._created: list[Path] = []  # folders this run made, deepest first
        self._listed: set[str] = set()  # what the previous manifest lists, run.json included
        self._staged: dict[str, tuple[Path, str, int]] = {}  # name -> (temp, sha256, bytes)
        self._temps: set[Path] = set()  # every temporary file that may exist

    def __enter__(self) -> OutputFolder:
        self.open()
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.close()

    # -- opening ------------------------------------------------------------------------------

    def open(self) -> None:
        """Create, check and lock the folder, and undo what a killed run left.

        Raises
        ------
        ZavorerInputError
            One line, when the path is a file, cannot be created or written, is in use by
            another run, or holds files no earlier run wrote and ``overwrite`` is false.
        RuntimeError
            When called a second time.
        """
        if self._state != "new":
            raise RuntimeError("an OutputFolder is opened once")
        self._state = "open"
        try:
            self._make()
            self._lock()
            self._recover()
            self._clean()
            self._listed = self._previous()
            self._refuse_foreign()
        except BaseException:
            self.close()
            raise

    def _make(self) -> None:
        d = self.path
        try:
            st = os.stat(d)
        except FileNotFoundError:
            pass
        except OSError as exc:
            raise ZavorerInputError(f"cannot create output folder {d}: {_reason(exc)}") from None
        else:
            if stat.S_ISDIR(st.st_mode):
                return
            what = "a file, not a folder" if stat.S_ISREG(st.st_mode) else "not a folder"
            raise ZavorerInputError(f"output folder {d} is {what}")
        missing = []
        p = d
        while not os.path.lexists(p) and p != p.parent:
            missing.append(p)
            p = p.parent
        for p in reversed(missing):
            try:
                os.mkdir(p)
            except FileExistsError:
                continue  # made meanwhile by someone else: not ours to remove
            except OSError as exc:
                raise ZavorerInputError(
                    f"cannot create output folder {d}: {_reason(exc)}"
                ) from None
            self._created.insert(0, p)
        if not os.path.isdir(d):
            raise ZavorerInputError(
                f"cannot create output folder {d}: {os.strerror(errno.ENOTDIR)}"
            )

    def _lock(self) -> None:
        d = self.path
        try:
            self._lock_fd = os.open(d / LOCK, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        except OSError as exc:
            raise ZavorerInputError(f"cannot write to output folder {d}: {_reason(exc)}") from None
        try:
            # flock, not fcntl: its lock belongs to this open file, so a second OutputFolder in
            # this same process is refused too. LOCK_NB: fail at once, never wait.
            fcntl.flock(self._lock_fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise ZavorerInputError(f"output folder {d} is in use by another zavorer run") from None
        except OSError as exc:
            raise ZavorerInputError(f"cannot lock output folder {d}: {_reason(exc)}") from None
        self._locked = True
        # The lock file may be an old one: only a new file shows the folder takes files now.
        probe = d / _side_name("probe", _TMP)
        self._temps.add(probe)
        try:
            os.close(os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666))
            os.unlink(probe)
        except OSError as exc:
            raise ZavorerInputError(f"cannot write to output folder {d}: {_reason(exc)}") from None
        self._temps.discard(probe)

    def _recover(self) -> None:
        """Finish or undo a commit that a killed run left half-way."""
        d = self.path
        try:
            raw = (d / JOURNAL).read_bytes()
        except FileNotFoundError:
            return
        except OSError as exc:
            raise ZavorerInputError(f"cannot read {d / JOURNAL}: {_reason(exc)}") from None
        journal = _parse_journal(raw)
        if journal is None:
            raise ZavorerInputError(
                f"output folder {d} holds a damaged {JOURNAL} of an interrupted zavorer run; restore "
                f"its files from the {_BAK} files by hand, or choose another folder"
            )
        new, backups, sha = journal
        try:
            if _digest_or_none(d / MANIFEST) == sha:
                # The new manifest is in place: the commit was done, only its clean-up was not.
                for bak in backups.values():
                    _remove(d / bak)
                _remove(d / JOURNAL)
            else:
                self._undo(new, backups)
        except OSError as exc:
            raise ZavorerInputError(
                f"cannot restore output folder {d} after an interrupted run: {_reason(exc)}"
            ) from None

    def _undo(self, new: list[str], backups: dict[str, str]) -> None:
        """Put back the files a commit replaced or removed, and remove those it added.

        Safe at any point of a commit and when repeated: a backup that is not there yet means
        its file was not touched yet, and one that is not there any more was restored.
        """
        d = self.path
        for name in new:
            if name not in backups:
                _remove(d / name)
        for name, bak in backups.items():
            try:
                kept = os.lstat(d / bak)
            except FileNotFoundError:
                continue
            try:
                now = os.lstat(d / name)
            except FileNotFoundError:
                now = None
            if now is not None and (now.st_dev, now.st_ino) == (kept.st_dev, kept.st_ino):
                # Not replaced yet; and rename() between two links of one file does nothing.
                os.unlink(d / bak)
            else:
                os.replace(d / bak, d / name)
        _sync_dir(d)
        _remove(d / JOURNAL)
        _sync_dir(d)

    def _clean(self) -> None:
        """Remove the temporary and backup files of runs that were killed (none runs now: locked)."""
        d = self.path
        try:
            with os.scandir(d) as entries:
                leftovers = [
                    e.path
                    for e in entries
                    if _is_bookkeeping(e.name)
                    and e.name not in (LOCK, JOURNAL)
                    and not e.is_dir(follow_symlinks=False)
                ]
            for p in leftovers:
                _remove(Path(p))
        except OSError as exc:
            raise ZavorerInputError(f"cannot write to output folder {d}: {_reason(exc)}") from None

    def _previous(self) -> set[str]:
        """The names the previous run's manifest lists (run.json included), if it is readable."""
        try:
            doc = json.loads((self.path / MANIFEST).read_bytes().decode("utf-8"))
        except (OSError, UnicodeDecodeError, ValueError, RecursionError):
            return set()  # no manifest, or none to trust: nothing here is known to be ours
        outputs = doc.get("outputs") if isinstance(doc, dict) else None
        if not isinstance(outputs, dict):
            return set()
        # A name with a path in it is not one a run wrote; never act on it outside the folder.
        return {MANIFEST} | {n for n in outputs if _is_plain_name(n) and n != MANIFEST}

    def _foreign(self) -> list[str]:
        with os.scandir(self.path) as entries:
            return sorted(
                e.name + ("/" if e.is_dir(follow_symlinks=False) else "")
                for e in entries
                if e.name != LOCK and e.name not in self._listed
            )

    def _refuse_foreign(self) -> None:
        if self.overwrite:
            return
        try:
            foreign = self._foreign()
        except OSError as exc:
            raise ZavorerInputError(
                f"cannot read output folder {self.path}: {_reason(exc)}"
            ) from None
        if foreign:
            raise self._foreign_error(foreign)

    def _foreign_error(self, foreign: list[str]) -> ZavorerInputError:
        n = len(foreign)
        shown = ", ".join(foreign[:3]) + (f" and {n - 3} more" if n > 3 else "")
        what = "a file" if n == 1 else f"{n} files"
        return ZavorerInputError(
            f"output folder {self.path} holds {what} that no earlier zavorer run wrote ({shown}); "
            "choose an empty folder or add save(..., overwrite=True)"
        )

    # -- writing ------------------------------------------------------------------------------

    def _require_open(self) -> None:
        if self._state != "open":
            raise RuntimeError(f"the OutputFolder is {self._state}, not open")

    def _write_temp(self, name: str, write: Callable[[BinaryIO], object]) -> tuple[Path, str, int]:
        tmp = self.path / _side_name(name, _TMP)
        self._temps.add(tmp)  # before it exists: an interruption from here on still removes it
        try:
            _write_new(tmp, write)
            digest, size = _digest(tmp)
        except OSError as exc:
            self._drop(tmp)
            raise ZavorerInputError(f"cannot write {self.path / name}: {_reason(exc)}") from None
        except BaseException:
            self._drop(tmp)
            raise
        return tmp, digest, size

    def _drop(self, tmp: Path) -> None:
        _discard(tmp)
        self._temps.discard(tmp)

    def stage(self, name: str, write: Callable[[BinaryIO], object]) -> None:
        """Write one output to a temporary file in the folder, to be committed with the rest.

        Parameters
        ----------
        name : str
            The file name in the folder: no path, not hidden, not ``run.json``. Staging a name
            again replaces what was staged before.
        write : callable
            Called once with a binary file object open for writing; writes the content. It may
            seek and tell: the SHA-256 is taken from the file afterwards.

        Raises
        ------
        ZavorerInputError
            On an ``OSError`` (a full disk, a vanished folder, ...): one line naming the file.
            The temporary file is removed; other exceptions from ``write`` propagate unchanged.
        ValueError
            When ``name`` is not a plain file name.
        RuntimeError
            When the folder is not open.
        """
        self._require_open()
        if not _is_plain_name(name) or name == MANIFEST:
            raise ValueError(f"not a plain file name for an output: {name!r}")
        staged = self._write_temp(name, write)
        before = self._staged.get(name)
        self._staged[name] = staged
        if before is not None:
            self._drop(before[0])

    def commit(self, manifest: Mapping[str, Any]) -> list[Path]:
        """Make the staged files the folder's content, all together, and write run.json last.

        The files the previous run's manifest lists and this run does not write are removed;
        nothing else in the folder is touched. SIGINT and SIGTERM wait until the folder is
        complete again, old or new; a process killed half-way leaves a journal from which the
        next :meth:`open` finishes or undoes the commit.

        Parameters
        ----------
        manifest : mapping
            The content of ``run.json``. An ``"outputs"`` entry is added (replaced): each staged
            name, in staging order, with its ``"sha256"`` (hex) and ``"bytes"``. Must be
            JSON-serialisable, without NaN or infinity (not JSON).

        Returns
        -------
        list of pathlib.Path
            The files written, in staging order, ``run.json`` last.

        Raises
        ------
        ZavorerInputError
            On an ``OSError`` (a full disk, ...): one line naming the file; the folder is as
            it was before the run. Also when a file of an output's name appeared in the
            folder since :meth:`open` and ``overwrite`` is false.
        TypeError, ValueError
            When ``manifest`` cannot be written as JSON.
        RuntimeError
            When the folder is not open.
        """
        self._require_open()
        d = self.path
        doc = dict(manifest)
        doc["outputs"] = {n: {"sha256": s, "bytes": b} for n, (_, s, b) in self._staged.items()}
        text = json.dumps(doc, indent=2, sort_keys=False, ensure_ascii=False, allow_nan=False)
        # A lone surrogate (a file name that is not UTF-8) becomes its JSON escape, still JSON.
        data = (text + "\n").encode("utf-8", "backslashreplace")
        manifest_tmp, manifest_sha, _ = self._write_temp(MANIFEST, lambda f: f.write(data))

        new = [*self._staged, MANIFEST]
        stale = []
        for name in sorted(self._listed - set(new)):
            if os.path.lexists(d / name) and not os.path.isdir(d / name):
                stale.append(name)  # a folder in its place is not a file a run wrote: leave it
        for name in new:
            if not os.path.lexists(d / name):
                continue
            if os.path.isdir(d / name) and not os.path.islink(d / name):
                raise ZavorerInputError(f"cannot write {d / name}: {os.strerror(errno.EISDIR)}")
            if name not in self._listed and not self.overwrite:
                raise self._foreign_error([name])  # appeared since open(): still the user's
        backups = {n: _side_name(n, _BAK) for n in new + stale if os.path.lexists(d / n)}
        record = json.dumps({"manifest_sha256": manifest_sha, "new": new, "backups": backups})
        journal = record.encode("ascii")  # json.dumps escapes everything else

        with signals_held():
            self._swap(new, stale, backups, journal, manifest_tmp)
        return [d / n for n in new]

    def _swap(
        self,
        new: list[str],
        stale: list[str],
        backups: dict[str, str],
        journal: bytes,
        manifest_tmp: Path,
    ) -> None:
        d = self.path
        journal_tmp, _, _ = self._write_temp(JOURNAL, lambda f: f.write(journal))
        step = ("write", JOURNAL)
        try:
            os.replace(journal_tmp, d / JOURNAL)
            self._temps.discard(journal_tmp)
            _sync_dir(d)
            for name, bak in backups.items():
                step = ("write", name)
                try:
                    # A hard link keeps the old file in place and needs no space.
                    os.link(d / name, d / bak, follow_symlinks=False)
                except OSError:
                    # No hard links here (FAT, some network file systems): move it aside.
                    os.rename(d / name, d / bak)
            step = ("remove", MANIFEST)
            _remove(d / MANIFEST)  # from here on the folder is visibly not a finished run
            for name, (tmp, _, _) in self._staged.items():
                step = ("write", name)
                os.replace(tmp, d / name)
                self._temps.discard(tmp)
            for name in stale:
                step = ("remove", name)
                _remove(d / name)
            step = ("write", MANIFEST)
            os.replace(manifest_tmp, d / MANIFEST)
            self._temps.discard(manifest_tmp)
            _sync_dir(d)
        except BaseException as exc:
            # Also on KeyboardInterrupt and SystemExit: from a handler we could not hold back.
            restored = True
            try:
                self._undo(new, backups)
            except OSError:
                restored = False  # the journal stays: the next open() finishes the undo
            for tmp in list(self._temps):
                self._drop(tmp)
            self._staged.clear()
            self._state = "failed"
            if not isinstance(exc, OSError):
                raise
            verb, name = step
            later = "" if restored else "; the next zavorer run into it restores the folder"
            raise ZavorerInputError(f"cannot {verb} {d / name}: {_reason(exc)}{later}") from None
        # Done: what follows only tidies up, and the next open() does it if it is cut short.
        self._state = "committed"
        self._staged.clear()
        for bak in backups.values():
            _discard(d / bak)
        _discard(d / JOURNAL)

    # -- closing ------------------------------------------------------------------------------

    def close(self) -> None:
        """Remove what is staged and not committed, and release the lock.

        A folder this run created is removed again when nothing was committed into it.
        """
        for tmp in list(self._temps):
            self._drop(tmp)
        self._staged.clear()
        if self._state != "committed" and self._created:
            if self._locked:
                _discard(self.path / LOCK)  # still ours: we hold its lock
            for p in self._created:
                try:
                    os.rmdir(p)  # only when empty: a run that locked it meanwhile keeps it
                except OSError:
                    break
        self._created = []
        if self._lock_fd is not None:
            os.close(self._lock_fd)  # releases the lock
            self._lock_fd = None
            self._locked = False
        self._state = "closed"
