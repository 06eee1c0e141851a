"""What an output folder holds, for the tests of runs and of the folder itself."""

import os
from pathlib import Path

LOCK = ".zavorer.lock"
JOURNAL = ".zavorer-journal.json"


def snapshot(folder):
    """Every entry but the lock file, with its content; None when there is no folder."""
    if not os.path.lexists(folder):
        return None
    shot = {}
    for e in os.scandir(folder):
        if e.name == LOCK:
            continue
        if e.is_symlink():
            shot[e.name] = ("link", os.readlink(e.path))
        elif e.is_dir():
            shot[e.name] = ("dir", snapshot(e.path))
        else:
            shot[e.name] = Path(e.path).read_bytes()
    return shot


def is_bookkeeping(name):
    return name in (LOCK, JOURNAL) or name.endswith((".zavorer-tmp", ".zavorer-bak"))


def leftovers(folder):
    """Temporary files, backups and a journal in `folder`: what only an unfinished run leaves."""
    if not os.path.isdir(folder):
        return []
    return sorted(n for n in os.listdir(folder) if is_bookkeeping(n) and n != LOCK)


def fill_disk(ballast, pages):
    """Fill the file system of `ballast` with that file, then free `pages` pages of 4 KiB.

    Also pasted into the scripts that run inside a mount namespace (by its source).
    """
    import os

    fd = os.open(ballast, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    try:
        while True:
            os.write(fd, bytes(4096))
    except OSError:
        pass
    os.ftruncate(fd, max(0, os.fstat(fd).st_size - 4096 * pages))
    os.close(fd)
