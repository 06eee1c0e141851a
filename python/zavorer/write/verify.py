"""Checking an output folder against its manifest: every file there, whole and unchanged."""

from __future__ import annotations

import json
import os
import stat
from pathlib import Path

from .folder import (
    END_KEY,
    JOURNAL,
    MANIFEST,
    _digest,
    _digest_or_none,
    _is_plain_name,
    _parse_journal,
    _reason,
)

__all__ = ["verify"]


def verify(folder: str | os.PathLike[str]) -> tuple[bool, str]:
    """Check a folder against its manifest; read-only.

    A folder is a finished run when ``run.json`` exists and parses, every file it lists is
    there with the size and SHA-256 it gives, and no commit was left half-way. Files it does
    not list are not checked.

    Parameters
    ----------
    folder : str or path
        The output folder of a run.

    Returns
    -------
    tuple of (bool, str)
        True and ``"DIR: N files match run.json (finished END)"`` (END from the manifest's
        ``"end"`` entry, when it has one), or False and one line saying what is wrong.
    """
    d = Path(folder)
    if not d.is_dir():
        return False, f"{d}: {'not a folder' if os.path.lexists(d) else 'no such folder'}"
    if os.path.lexists(d / JOURNAL):
        try:
            journal = _parse_journal((d / JOURNAL).read_bytes())
        except OSError:
            journal = None
        if journal is None or _digest_or_none(d / MANIFEST) != journal[2]:
            return False, (
                f"{d}: an interrupted zavorer run left it unfinished ({JOURNAL}); "
                "the next run into it restores it"
            )
    try:
        raw = (d / MANIFEST).read_bytes()
    except FileNotFoundError:
        return False, f"{d}: no {MANIFEST}: not a finished zavorer run"
    except OSError as exc:
        return False, f"{d}: cannot read {MANIFEST}: {_reason(exc)}"
    try:
        doc = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        return False, f"{d}: {MANIFEST} is not valid JSON"
    outputs = doc.get("outputs") if isinstance(doc, dict) else None
    if not isinstance(outputs, dict):
        return False, f"{d}: {MANIFEST} does not list the files of a run"
    problems = []
    for name, entry in outputs.items():
        ok = (
            _is_plain_name(name)
            and name != MANIFEST
            and isinstance(entry, dict)
            and isinstance(entry.get("sha256"), str)
            and type(entry.get("bytes")) is int
        )
        if not ok:
            return False, f"{d}: {MANIFEST} lists {name!r} in a form zavorer does not write"
        try:
            st = os.stat(d / name)
        except FileNotFoundError:
            problems.append(f"{name} is missing")
            continue
        except OSError as exc:
            problems.append(f"cannot read {name}: {_reason(exc)}")
            continue
        if not stat.S_ISREG(st.st_mode):
            problems.append(f"{name} is not a file")
            continue
        try:
            same = st.st_size == entry["bytes"] and _digest(d / name)[0] == entry["sha256"]
        except OSError as exc:
            problems.append(f"cannot read {name}: {_reason(exc)}")
            continue
        if not same:
            problems.append(f"{name} differs from {MANIFEST}")
    if problems:
        more = f" (and {len(problems) - 1} more)" if len(problems) > 1 else ""
        return False, f"{d}: {problems[0]}{more}"
    n = len(outputs)
    end = doc.get(END_KEY)
    when = f" (finished {end})" if isinstance(end, str) else ""
    return True, f"{d}: {n} file{'' if n == 1 else 's'} match {MANIFEST}{when}"
