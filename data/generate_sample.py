"""Write the bundled sample: a coded-discourse table of design-team conversations.

Two conditions (novice and expert teams), eight conversations each, four speakers per
conversation, about 190 lines per conversation. Each line is coded 0/1 for nine codes. The
structure planted on purpose:

- topics drift over a conversation (early lines talk data and technical matters, later lines
  design and performance), so that units have trajectories;
- in every conversation the second speaker tends to echo what the first said a few lines
  earlier, so that one unit follows another;
- "Modeling" is only coded on lines that carry "Technical", and "Critique" nearly always with
  "Design" (nested codes);
- "Stakeholder" is coded exactly where "Client" is (a duplicated code);
- expert teams talk more about performance and critique, novices more about data.

Run `python data/generate_sample.py` to rewrite data/discourse.csv; the seed is fixed, so the
file is reproduced byte for byte.
"""

import csv
import pathlib

import numpy as np

SEED = 20261215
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
# Base rates of the independent codes early (t = 0) and late (t = 1) in a conversation.
EARLY = {
    "Data": 0.45,
    "Technical": 0.40,
    "Performance": 0.08,
    "Design": 0.12,
    "Client": 0.15,
    "Collaboration": 0.20,
}
LATE = {
    "Data": 0.10,
    "Technical": 0.20,
    "Performance": 0.35,
    "Design": 0.45,
    "Client": 0.20,
    "Collaboration": 0.25,
}
CONDITION_SHIFT = {
    "novice": {"Data": 0.10, "Performance": -0.06},
    "expert": {"Performance": 0.08, "Design": 0.05},
}


def code_line(rng, t, condition):
    """One line's codes at relative time t in [0, 1] of its conversation."""
    flags = dict.fromkeys(CODES, 0)
    for code, early in EARLY.items():
        p = (1 - t) * early + t * LATE[code] + CONDITION_SHIFT[condition].get(code, 0.0)
        flags[code] = int(rng.random() < min(max(p, 0.0), 1.0))
    # Nested codes: Modeling only within Technical; Critique (nearly) only within Design.
    critique_rate = 0.5 if condition == "expert" else 0.25
    flags["Modeling"] = int(flags["Technical"] == 1 and rng.random() < 0.45)
    flags["Critique"] = int(
        (flags["Design"] == 1 and rng.random() < critique_rate) or rng.random() < 0.004
    )
    # Duplicated code: coded exactly where Client is.
    flags["Stakeholder"] = flags["Client"]
    return flags


def conversation(rng, condition, conv_id, n_lines):
    speakers = [f"{conv_id}-S{k}" for k in range(1, 5)]
    rows = []
    history = []
    for line in range(1, n_lines + 1):
        t = (line - 1) / (n_lines - 1)
        speaker = speakers[rng.choice(4, p=[0.3, 0.3, 0.2, 0.2])]
        flags = code_line(rng, t, condition)
        # The second speaker often picks up what the first said a few lines before.
        if speaker == speakers[1] and rng.random() < 0.6:
            echoed = [h for s, h in history[-6:-2] if s == speakers[0]]
            if echoed:
                flags = dict(echoed[-1])
        history.append((speaker, flags))
        rows.append([condition, conv_id, speaker, line] + [flags[c] for c in CODES])
    return rows


def main():
    rng = np.random.default_rng(SEED)
    rows = []
    for condition in ("novice", "expert"):
        for k in range(1, 9):
            conv_id = f"{condition[0].upper()}{k:02d}"
            rows += conversation(rng, condition, conv_id, int(rng.integers(170, 211)))
    path = pathlib.Path(__file__).with_name("discourse.csv")
    with path.open("w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(["condition", "conversation", "speaker", "line"] + CODES)
        writer.writerows(rows)
    print(f"wrote {len(rows)} lines to {path}")


if __name__ == "__main__":
    main()
