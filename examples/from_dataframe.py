"""The zavorer API on a pandas DataFrame: analyse, report, read the tables, save everything.

python examples/from_dataframe.py [OUT_DIR]
"""

from __future__ import annotations

import pathlib
import sys

import pandas as pd

import zavorer

DATA = pathlib.Path(__file__).resolve().parent.parent / "data" / "discourse.csv"


def main(out: str = "out/example") -> int:
    frame = pd.read_csv(DATA)  # any DataFrame with one row per coded line
    result = zavorer.analyze(
        frame,
        zavorer.Columns(unit="speaker", group="condition"),
        zavorer.Settings(window=4, connect="within"),
    )

    print(zavorer.format_report(result))
    comparison = result.comparison
    if comparison is not None:
        print(f"\naxis 1: {comparison.group_1} − {comparison.group_2}: t = {comparison.t[0]:.2f}")
    following = result.tables()["following.csv"]
    print(f"{(following.result == 'follows').sum()} of {len(following)} ordered pairs follow")
    # Tables, figures (with matplotlib), report.txt and run.json, written together.
    for path in zavorer.save(result, out):
        print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:2]))
