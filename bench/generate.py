"""Write large coded-discourse tables shaped like data/discourse.csv, for the scale benchmarks.

    python bench/generate.py LINES OUT [--seed S] [--shape many|long] [--parts N]

``OUT`` ending in ``.csv`` or ``.parquet`` is one file; with ``--parts N`` it is a folder of N
part files (``part-0000.csv`` ...), each holding whole conversations, as a cluster reads them
(give the format with ``--format``). LINES accepts ``1e6`` and ``1_000_000``.

What is planted is what data/generate_sample.py plants, drawn a block of conversations at a
time with NumPy instead of line by line: nine codes, two conditions (novice, expert), four
speakers per conversation (drawn 0.3/0.3/0.2/0.2), topic drift from early to late in a
conversation, the second speaker echoing the first speaker's line 3 to 6 lines back (60 % of
its lines, when there is one), Modeling only within Technical, Critique nearly only within
Design, Stakeholder a duplicate of Client, experts talking more of performance and critique.

Shapes: ``many`` is conversations of 170 to 210 lines (like the bundled ones; the last one
takes what is left), ``long`` is 16 conversations of LINES/16 lines each.

The same arguments give the same bytes: the random streams are fixed by the seed and by the
block, never by the number of parts or by the machine.
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Iterator
from pathlib import Path
from typing import BinaryIO

import numpy as np
import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.parquet as pq

CODES = [
    "Data",
    "Technical",
    "Modeling",
    "Performance",
    "Design",
    "Critique",
    "Client",
    "Stakeholder",
    "Collaboration",
]
# The independent codes and their rates early (t = 0) and late (t = 1) in a conversation.
FREE = ["Data", "Technical", "Performance", "Design", "Client", "Collaboration"]
EARLY = np.array([0.45, 0.40, 0.08, 0.12, 0.15, 0.20])
LATE = np.array([0.10, 0.20, 0.35, 0.45, 0.20, 0.25])
CONDITIONS = ("novice", "expert")
SHIFT = np.array(
    [
        [0.10, 0.0, -0.06, 0.0, 0.0, 0.0],  # novice: more data, less performance
        [0.0, 0.0, 0.08, 0.05, 0.0, 0.0],  # expert: more performance and design
    ]
)
CRITIQUE_RATE = np.array([0.25, 0.5])
SPEAKER_P = [0.3, 0.3, 0.2, 0.2]
# The second speaker echoes the first speaker's latest line among those 3 to 6 lines back.
ECHO_BACK = (3, 4, 5, 6)
ECHO_P = 0.6
# Lines drawn per block; blocks hold whole conversations, so memory stays bounded.
BLOCK_LINES = 1 << 20
DATA_SUFFIXES = (".csv", ".tsv", ".txt", ".parquet", ".pq", ".xlsx")
COLUMNS = ["condition", "conversation", "speaker", "line", *CODES]


def parse_lines(text: str) -> int:
    """``1e7``, ``10_000_000`` or ``10000000`` as a whole number of lines (at least 1)."""
    try:
        value = float(text.replace("_", ""))
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of lines: {text!r}") from None
    if not value.is_integer() or value < 1 or value > 2**62:
        raise argparse.ArgumentTypeError(f"lines must be a whole number >= 1, got {text!r}")
    return int(value)


def conversation_lengths(lines: int, seed: int, shape: str) -> np.ndarray:
    """Lines of every conversation, summing to ``lines``."""
    if shape == "long":
        count = min(16, lines)
        sizes = np.full(count, lines // count, dtype=np.int64)
        sizes[: lines % count] += 1
        return sizes
    if shape != "many":
        raise ValueError(f"shape must be 'many' or 'long', not {shape!r}")
    rng = np.random.default_rng([seed, 0])
    # 170 is the shortest conversation, so this many always reach the total.
    sizes = rng.integers(170, 211, size=lines // 170 + 1).astype(np.int64)
    ends = np.cumsum(sizes)
    count = int(np.searchsorted(ends, lines)) + 1
    sizes = sizes[:count]
    sizes[-1] -= int(ends[count - 1]) - lines
    return sizes


def conversation_ids(count: int) -> tuple[np.ndarray, list[str]]:
    """Condition index (alternating) and id of every conversation; ids sort in order."""
    condition = np.arange(count) % 2
    width = max(2, len(str(count)))
    ids = [f"{'NE'[c]}{k + 1:0{width}d}" for k, c in enumerate(condition.tolist())]
    return condition, ids


def blocks(sizes: np.ndarray) -> list[tuple[int, int]]:
    """Ranges [first, stop) of conversations holding about BLOCK_LINES lines each."""
    ends = np.cumsum(sizes)
    out, first = [], 0
    while first < len(sizes):
        done = int(ends[first - 1]) if first else 0
        stop = int(np.searchsorted(ends, done + BLOCK_LINES, side="right"))
        stop = max(stop, first + 1)
        out.append((first, stop))
        first = stop
    return out


def draw_block(
    seed: int, index: int, sizes: np.ndarray, condition: np.ndarray
) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Codes, speakers, line numbers and conversation (within the block) of a block's lines."""
    rng = np.random.default_rng([seed, 1, index])
    n = int(sizes.sum())
    conv = np.repeat(np.arange(len(sizes)), sizes)
    starts = np.cumsum(sizes) - sizes
    pos = np.arange(n, dtype=np.int64) - starts[conv]
    span = np.maximum(sizes - 1, 1)[conv]
    t = (pos / span)[:, None]
    cond = condition[conv]

    p = (1 - t) * EARLY + t * LATE + SHIFT[cond]
    free = rng.random((n, len(FREE))) < np.clip(p, 0.0, 1.0)
    del p
    codes = np.zeros((n, len(CODES)), dtype=np.int8)
    for k, name in enumerate(FREE):
        codes[:, CODES.index(name)] = free[:, k]
    del free
    extra = rng.random((n, 3))
    technical, design = codes[:, 1] == 1, codes[:, 4] == 1
    codes[:, 2] = technical & (extra[:, 0] < 0.45)
    codes[:, 5] = (design & (extra[:, 1] < CRITIQUE_RATE[cond])) | (extra[:, 2] < 0.004)
    codes[:, 7] = codes[:, 6]

    speaker = rng.choice(4, size=n, p=SPEAKER_P).astype(np.int8)
    echo = (speaker == 1) & (rng.random(n) < ECHO_P)
    # Only speaker-2 lines are ever overwritten, so the speaker-1 lines copied are originals.
    source = np.full(n, -1, dtype=np.int64)
    for back in reversed(ECHO_BACK):  # the nearest line back wins, so it is written last
        j = np.arange(n) - back
        ok = echo & (pos >= back)
        ok[ok] = speaker[j[ok]] == 0
        source[ok] = j[ok]
    hit = source >= 0
    codes[hit] = codes[source[hit]]
    return codes, speaker, pos + 1, conv


def tables(lines: int, seed: int, shape: str) -> Iterator[tuple[int, pa.Table]]:
    """(first conversation, Arrow table) of every block, in order."""
    sizes = conversation_lengths(lines, seed, shape)
    condition, ids = conversation_ids(len(sizes))
    for index, (first, stop) in enumerate(blocks(sizes)):
        codes, speaker, line, conv = draw_block(
            seed, index, sizes[first:stop], condition[first:stop]
        )
        conv_ids = np.array(ids[first:stop], dtype=object)
        cond_names = np.array(CONDITIONS, dtype=object)[condition[first:stop]]
        speaker_names = np.array(
            [f"{c}-S{k}" for c in ids[first:stop] for k in range(1, 5)], dtype=object
        )
        columns = {
            "condition": pa.array(cond_names[conv], pa.string()),
            "conversation": pa.array(conv_ids[conv], pa.string()),
            "speaker": pa.array(speaker_names[conv * 4 + speaker], pa.string()),
            "line": pa.array(line, pa.int64()),
        }
        for k, name in enumerate(CODES):
            columns[name] = pa.array(codes[:, k])
        yield first, pa.table(columns)


def part_bounds(sizes: np.ndarray, parts: int) -> np.ndarray:
    """First conversation of every part, splitting the lines evenly at conversation bounds."""
    ends = np.cumsum(sizes)
    targets = ends[-1] * np.arange(1, parts) / parts
    firsts = [0, *(np.searchsorted(ends, targets, side="left") + 1).tolist()]
    # Every part gets at least one conversation.
    for k in range(1, parts):
        firsts[k] = min(max(firsts[k], firsts[k - 1] + 1), len(sizes) - (parts - k))
    return np.array(firsts, dtype=np.int64)


class _Writer:
    """One output file, written block by block; its name appears only once it is complete."""

    def __init__(self, path: Path, fmt: str) -> None:
        self.path, self.fmt = path, fmt
        self.tmp = path.with_name(f".{path.name}.partial")
        self.writer: pacsv.CSVWriter | pq.ParquetWriter | None = None
        self.file: BinaryIO | None = None

    def write(self, table: pa.Table) -> None:
        if self.writer is None:
            if self.fmt == "csv":
                # A plain header, as spreadsheets and the bundled file write it (Arrow quotes it).
                self.file = open(self.tmp, "wb")
                self.file.write((",".join(table.column_names) + "\n").encode())
                options = pacsv.WriteOptions(include_header=False, quoting_style="none")
                self.writer = pacsv.CSVWriter(self.file, table.schema, write_options=options)
            else:
                self.writer = pq.ParquetWriter(str(self.tmp), table.schema)
        self.writer.write_table(table)

    def close(self) -> None:
        if self.writer is not None:
            self.writer.close()
            if self.file is not None:
                self.file.close()
            os.replace(self.tmp, self.path)

    def discard(self) -> None:
        try:
            if self.writer is not None:
                self.writer.close()
            if self.file is not None:
                self.file.close()
        finally:
            self.tmp.unlink(missing_ok=True)


def generate(
    lines: int,
    out: str | os.PathLike[str],
    seed: int = 20261215,
    shape: str = "many",
    parts: int = 0,
    fmt: str | None = None,
) -> list[Path]:
    """Write the table to ``out`` (one file, or ``parts`` part files in the folder ``out``).

    Returns the files written, in order.
    """
    out = Path(out)
    if parts:
        fmt = fmt or "csv"
        out.mkdir(parents=True, exist_ok=True)
        sizes = conversation_lengths(lines, seed, shape)
        if parts > len(sizes):
            raise ValueError(f"{parts} parts asked for {len(sizes)} conversations")
        firsts = part_bounds(sizes, parts)
        paths = [out / f"part-{k:04d}.{fmt}" for k in range(parts)]
        # A reader takes every data file of the folder: others would join the table.
        others = sorted(
            p.name
            for p in out.iterdir()
            if p.suffix.lower() in DATA_SUFFIXES and not p.name.startswith(".") and p not in paths
        )
        if others:
            raise ValueError(f"{out} already holds other data files ({', '.join(others[:3])})")
    else:
        fmt = fmt or out.suffix.lstrip(".").lower()
        firsts = np.array([0])
        paths = [out]
    if fmt not in ("csv", "parquet"):
        raise ValueError(f"format must be csv or parquet, not {fmt!r}")
    writers = [_Writer(p, fmt) for p in paths]
    try:
        for first, table in tables(lines, seed, shape):
            if len(writers) == 1:
                writers[0].write(table)
                continue
            # Split the block at part bounds (whole conversations go to one part).
            ids = table.column("conversation").to_numpy(zero_copy_only=False)
            changes = np.flatnonzero(ids[1:] != ids[:-1]) + 1
            conv_start = np.concatenate([[0], changes])
            conv_global = first + np.arange(len(conv_start))
            owner = np.searchsorted(firsts, conv_global, side="right") - 1
            for k in np.unique(owner):
                rows = conv_start[owner == k]
                begin = int(rows[0])
                last = int(np.flatnonzero(owner == k)[-1])
                end = int(conv_start[last + 1]) if last + 1 < len(conv_start) else table.num_rows
                writers[int(k)].write(table.slice(begin, end - begin))
        for w in writers:
            w.close()
    except BaseException:
        for w in writers:
            w.discard()
        raise
    return paths


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("lines", type=parse_lines, help="number of lines, e.g. 1e6")
    p.add_argument("out", help="output file (.csv or .parquet), or folder with --parts")
    p.add_argument("--seed", type=int, default=20261215)
    p.add_argument("--shape", choices=("many", "long"), default="many")
    p.add_argument("--parts", type=int, default=0, help="write N part files into the folder OUT")
    p.add_argument("--format", choices=("csv", "parquet"), help="format of part files")
    args = p.parse_args(argv)
    try:
        paths = generate(args.lines, args.out, args.seed, args.shape, args.parts, args.format)
    except (ValueError, OSError) as e:
        print(f"generate: {e}", file=sys.stderr)
        return 2
    print(f"wrote {args.lines} lines to {len(paths)} file(s) under {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
