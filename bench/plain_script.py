"""The core of the analysis as an analyst would write it with pandas and NumPy alone.

    python bench/plain_script.py DATA [--window 4]

DATA is a CSV or Parquet file, or a folder of them. Prints one JSON line with the time of each
phase (``read``: reading and joining the files; ``core``: everything after) and the sizes.

The steps: sort by conversation and line; each line's code pairs (products of two code
columns); each line's row summed with those of the lines before it within its window and
conversation (a running sum minus the running sum ``window`` lines earlier, never reaching
into the previous conversation); a network per speaker (the sum of its lines' rows);
networks scaled to unit length, centred, and projected on the first two axes of their SVD.

Codes coded on exactly the same lines as an earlier code, and codes never coded, are left out
first, as the package leaves them out: both then build the same networks, and the comparison
is of equal work. The pairs are in the package's connection order (column by column: 1&2,
1&3, 2&3, 1&4, ...), so the networks line up column for column.
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

LABELS = ["condition", "conversation", "speaker", "line"]


def read(data: str | Path) -> pd.DataFrame:
    """One file, or every data file of a folder in name order, as one DataFrame."""
    path = Path(data)
    files = sorted(path.glob("*")) if path.is_dir() else [path]
    frames = [
        pd.read_parquet(f) if f.suffix == ".parquet" else pd.read_csv(f)
        for f in files
        if f.suffix in (".csv", ".parquet")
    ]
    return frames[0] if len(frames) == 1 else pd.concat(frames, ignore_index=True)


def kept_codes(values: np.ndarray, names: list[str]) -> list[int]:
    """Columns to keep: used, and not a copy of an earlier column."""
    keep: list[int] = []
    for j in range(values.shape[1]):
        col = values[:, j]
        if not col.any():
            continue
        if any(np.array_equal(col, values[:, k]) for k in keep):
            continue
        keep.append(j)
    return keep


def pair_indices(k: int) -> tuple[np.ndarray, np.ndarray]:
    """Code pairs a < b, ordered by b then a (the package's connection order)."""
    ia, ib = np.triu_indices(k, 1)
    order = np.lexsort((ia, ib))
    return ia[order], ib[order]


def core(df: pd.DataFrame, window: int = 4, n_axes: int = 2) -> dict:
    """Unit networks and their projection. Returns units, codes, connections, networks, points."""
    df = df.sort_values(["conversation", "line"], kind="stable", ignore_index=True)
    names = [c for c in df.columns if c not in LABELS]
    raw = df[names].to_numpy()
    keep = kept_codes(raw, names)
    codes = [names[j] for j in keep]
    v = raw[:, keep].astype(np.float64)
    del raw

    ia, ib = pair_indices(len(codes))
    pairs = v[:, ia] * v[:, ib]

    # Window sums: running sum over all lines, minus the running sum window lines back or at
    # the start of the line's conversation, whichever is later.
    n = len(df)
    conv = df["conversation"].to_numpy()
    new = np.ones(n, dtype=bool)
    new[1:] = conv[1:] != conv[:-1]
    start = np.maximum.accumulate(np.where(new, np.arange(n), 0))
    running = np.zeros((n + 1, pairs.shape[1]))
    np.cumsum(pairs, axis=0, out=running[1:])
    del pairs
    idx = np.arange(1, n + 1)
    pooled = running[idx] - running[np.maximum(idx - window, start)]
    del running

    networks = pd.DataFrame(pooled).groupby(df["speaker"].to_numpy(), sort=True).sum()
    units = [str(u) for u in networks.index]
    m = networks.to_numpy()

    norms = np.linalg.norm(m, axis=1)
    placed = norms > 0
    sphere = m[placed] / norms[placed, None]
    centred = sphere - sphere.mean(axis=0)
    _, s, vt = np.linalg.svd(centred, full_matrices=False)
    points = centred @ vt[:n_axes].T
    connections = [f"{codes[a]} & {codes[b]}" for a, b in zip(ia, ib)]
    return {
        "units": units,
        "codes": codes,
        "connections": connections,
        "networks": m,
        "placed": placed,
        "points": points,
        "singular_values": s,
    }


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("data")
    p.add_argument("--window", type=int, default=4)
    args = p.parse_args(argv)
    t0 = time.perf_counter()
    df = read(args.data)
    t1 = time.perf_counter()
    out = core(df, args.window)
    t2 = time.perf_counter()
    print(
        json.dumps(
            {
                "read": t1 - t0,
                "core": t2 - t1,
                "lines": len(df),
                "units": len(out["units"]),
                "connections": len(out["connections"]),
            }
        )
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
