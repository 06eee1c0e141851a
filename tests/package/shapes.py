"""Coded-discourse tables with planted structure, and the awkward shapes users hand in.

:func:`discourse` makes a wide table (one row per line, one 0/1 column per code) of six
conversations, two groups and four speakers per conversation, with four things planted:

- ``Tools`` is only ever coded on lines that carry ``Data`` (a nested code);
- experts code ``Data`` and ``Design`` together far more often than novices (a group difference
  on the connection ``Data & Design``);
- speaker ``s2`` of every conversation repeats the codes of ``s1`` exactly ``ECHO_LAG`` lines
  later (a follower at a known lag);
- ``Client`` and ``Talk`` grow more frequent as a conversation goes on, together and in place
  of ``Data`` (a drift towards ``Client & Talk``).

The other functions turn that table into the variants users produce: frames for the API, and
files, folders and workbooks for every route.
"""

from __future__ import annotations

import csv
from pathlib import Path

import numpy as np
import pandas as pd

CODES = ["Data", "Design", "Tools", "Client", "Talk"]
STRUCTURE = ["condition", "conversation", "speaker", "line"]
GROUPS = ("expert", "novice")
ECHO_LAG = 3
# One turn-taking cycle: s1 speaks twice, s2 repeats s1's first line ECHO_LAG lines later.
# Two s1 lines in a row make the lag unique: at ECHO_LAG - 1 lines s2 meets s1's second line.
CYCLE = ["s1", "s1", "s3", "s2", "s4", "s3"]
SEED = 20260611


def discourse(seed: int = SEED, conversations: int = 6, cycles: tuple[int, int] = (8, 12)):
    """The wide table with planted structure, rows in conversation and line order."""
    rng = np.random.default_rng(seed)
    frames = []
    for c in range(conversations):
        conv = f"c{c + 1:02d}"
        group = GROUPS[c % 2]
        n = len(CYCLE) * int(rng.integers(cycles[0], cycles[1] + 1))
        t = np.arange(n) / n
        # Late lines take up Client and Talk together, in place of Data.
        client = rng.random(n) < 0.9 * t
        talk = rng.random(n) < 0.9 * t
        data = (rng.random(n) < 0.5) & ~(client & talk)
        pair = 0.75 if group == "expert" else 0.1
        design = np.where(data, rng.random(n) < pair, rng.random(n) < 0.2)
        tools = data & (rng.random(n) < 0.4)
        codes = np.column_stack([data, design, tools, client, talk]).astype(np.int64)
        local = np.array(CYCLE * (n // len(CYCLE)))
        for start in range(0, n, len(CYCLE)):
            if codes[start].sum() < 2:  # an echoed line carries a connection of its own
                codes[start, rng.choice([0, 1, 3, 4], 2, replace=False)] = 1
            codes[start + ECHO_LAG] = codes[start]
        frame = pd.DataFrame(codes, columns=CODES)
        frame.insert(0, "line", np.arange(1, n + 1))
        frame.insert(0, "speaker", [f"{conv}-{s}" for s in local])
        frame.insert(0, "conversation", conv)
        frame.insert(0, "condition", group)
        frames.append(frame)
    return pd.concat(frames, ignore_index=True)


# --- variants of the table ----------------------------------------------------------------------


def with_extra_columns(frame, seed: int = 1):
    """Numeric and text columns that are not codes: word counts, times, the utterance."""
    rng = np.random.default_rng(seed)
    out = frame.copy()
    out.insert(4, "word_count", rng.integers(1, 40, len(out)))
    out["timestamp_s"] = np.round(np.cumsum(rng.uniform(0.5, 9.0, len(out))), 2)
    out["utterance"] = [f"turn {k} of {s}" for k, s in zip(out.line, out.speaker)]
    return out


def restarting_ids(frame):
    """Speaker ids that restart in every conversation (s1, s2, ... each time)."""
    return frame.assign(speaker=frame.speaker.str.split("-").str[1])


def renumbered(frame, how: str, seed: int = 2):
    """Line numbers with the same order but other values."""
    line = frame.line.to_numpy()
    if how == "x10+1000":
        new = line * 10 + 1000
    elif how == "+1000":
        new = line + 1000
    elif how == "gaps":
        rng = np.random.default_rng(seed)
        new = np.concatenate(
            [np.cumsum(rng.integers(1, 7, len(g))) for _, g in frame.groupby("conversation")]
        )
    elif how == "floats":
        new = line * 0.37 + 0.05
    elif how == "negative":
        new = line - 1000
    else:
        raise ValueError(how)
    return frame.assign(line=new)


def only_codes(frame, codes):
    """The table with only some of its codes."""
    return frame[STRUCTURE + list(codes)].copy()


def with_code(frame, name: str, value: int):
    """An extra code with the same value on every line (1: constant, 0: never used)."""
    return frame.assign(**{name: value})


def with_quiet_unit(frame, conversation: str = "c01", name: str = "c01-quiet", window: int = 4):
    """A unit whose lines connect no codes, nor do the ``window - 1`` lines before each of them.

    Under the "within" reading a line's row pools the pairs of the lines before it in the
    window, so the unit's network is empty only when those carry no pair either.
    """
    out = frame.copy()
    rows = out.index[(out.conversation == conversation) & out.speaker.str.endswith("-s4")][:6]
    out.loc[rows, "speaker"] = name
    for r in rows:
        out.loc[r - window + 1 : r, CODES] = 0
    out.loc[rows[::2], "Client"] = 1  # one code on a line connects nothing
    return out


def with_single_line_unit(frame, conversation: str = "c02", name: str = "c02-once"):
    """A unit that says one line."""
    out = frame.copy()
    row = out.index[(out.conversation == conversation) & out.speaker.str.endswith("-s4")][0]
    out.loc[row, "speaker"] = name
    return out


def with_late_joiner(frame, conversation: str = "c03", name: str = "c03-late", lines: int = 6):
    """A unit that speaks only the last lines of a conversation, after everyone else."""
    out = frame.copy()
    rows = out.index[out.conversation == conversation][-lines:]
    out.loc[rows, "speaker"] = name
    return out


def with_short_conversation(frame, name: str = "c07", group: str = "novice"):
    """A conversation of two lines, one for each of two speakers."""
    short = pd.DataFrame(
        {"condition": group, "conversation": name, "speaker": [f"{name}-s1", f"{name}-s2"]}
        | {"line": [1, 2]}
        | {c: [1, 1] if c in ("Data", "Client") else [0, 1] for c in CODES}
    )
    return pd.concat([frame, short], ignore_index=True)


def as_true_false(frame, seed: int = 3):
    """Codes written TRUE/FALSE in mixed case."""
    rng = np.random.default_rng(seed)
    out = frame.copy()
    words = np.array([["FALSE", "false", "False"], ["TRUE", "true", "True"]])
    for c in CODES:
        out[c] = words[out[c].to_numpy(), rng.integers(0, 3, len(out))]
    return out


def with_blanks(frame, cells):
    """Code cells left blank, given as (row, code); each must hold 0 for the truth to stay."""
    out = frame.astype({c: object for c in CODES})
    for row, code in cells:
        assert frame[code].iat[row] == 0
        out.iat[row, out.columns.get_loc(code)] = ""
    return out


def as_counts(frame, columns=("Client", "Talk"), seed: int = 5):
    """Some codes counted (how often on the line) instead of flagged."""
    rng = np.random.default_rng(seed)
    out = frame.copy()
    for c in columns:
        out[c] = out[c] * rng.integers(1, 4, len(out))
    return out


def with_value(frame, column: str, row: int, value):
    """One cell replaced (rows counted from 0, as in the frame)."""
    out = frame.astype({column: object})
    out.iat[row, out.columns.get_loc(column)] = value
    return out


def as_long(frame, label: str = "code"):
    """One row per coded line and code label; an uncoded line keeps one row with no label."""
    rows = []
    for rec in frame.to_dict("records"):
        labels = [c for c in CODES if rec[c]] or [""]
        base = {k: rec[k] for k in STRUCTURE}
        rows += [{**base, label: c} for c in labels]
    return pd.DataFrame(rows)


def with_int_labels(frame):
    """Code columns labelled 0, 1, 2, ... as a DataFrame built from arrays has them."""
    return frame.rename(columns={c: k for k, c in enumerate(CODES)})


def shuffled(frame, seed: int = 6):
    return frame.sample(frac=1.0, random_state=seed).reset_index(drop=True)


def accented(frame):
    """Labels that need more than ASCII."""
    return frame.assign(
        condition=frame.condition.map({"expert": "expérimenté", "novice": "débutant"}),
        conversation="réunion-" + frame.conversation,
        speaker=frame.speaker.str.replace("-s", "-Zoë", regex=False),
    )


def with_group(frame, unit: str, group: str):
    """One unit put in a group of its own."""
    return frame.assign(condition=frame.condition.where(frame.speaker != unit, group))


def keep_units(frame, units):
    return frame[frame.speaker.isin(units)].reset_index(drop=True)


# --- files ------------------------------------------------------------------------------------


def write_text(
    frame, path, sep=",", encoding="utf-8", end="\n", quoting=csv.QUOTE_MINIMAL, header_at=()
):
    """The table as a text file.

    Encoding "utf-8-sig" writes a byte-order mark; ``end`` ends every line (a spreadsheet's
    export may end each with the separator and CR LF); ``header_at`` repeats the header before
    these rows, as files joined with ``cat`` have it.
    """
    path = Path(path)
    cuts = [0, *header_at, len(frame)]
    with open(path, "w", encoding=encoding, newline="") as f:
        for a, b in zip(cuts[:-1], cuts[1:]):
            frame.iloc[a:b].to_csv(f, sep=sep, index=False, lineterminator=end, quoting=quoting)
    return path


def european(frame):
    """Decimal commas and commas in the text, as a semicolon-separated export holds them."""
    out = with_extra_columns(frame)
    out["timestamp_s"] = [f"{x:.2f}".replace(".", ",") for x in out.timestamp_s]
    out["utterance"] = out.utterance.str.replace(" of ", ", said ", regex=False)
    return out


def write_xlsx(frame, path):
    path = Path(path)
    frame.to_excel(path, index=False, sheet_name="Lines", engine="openpyxl")
    return path


def write_parts(frame, folder, parts, orders=None, readme: bool = False):
    """One CSV file per selection of rows; ``orders`` gives each file its own column order."""
    folder = Path(folder)
    folder.mkdir()
    for k, rows in enumerate(parts):
        part = frame[rows(frame)]
        if orders is not None:
            part = part[orders[k]]
        write_text(part, folder / f"part{k}.csv")
    if readme:
        (folder / "README.md").write_text("Coded lines of six conversations.\n")
    return folder


def by_conversation(names):
    """A row selector for ``write_parts``: the lines of these conversations."""
    return lambda f: f.conversation.isin(names)
