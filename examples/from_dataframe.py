"""The zavorer API on a pandas DataFrame: load, analyse, report, write tables and figures.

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
    table = zavorer.load_table(frame, zavorer.Columns(unit="speaker", group="condition"))
    result = zavorer.analyze(table, settings=zavorer.Settings(window=4, connect="within"))

    print(zavorer.format_report(result))
    comparison = result.comparison
    if comparison is not None:
        print(f"\naxis 1: {comparison.group_1} − {comparison.group_2}: t = {comparison.t[0]:.2f}")
    zavorer.write_tables(result, out)
    try:
        zavorer.draw_figures(result, out)
    except ImportError:
        print("figures need matplotlib: pip install 'zavorer[plot]'")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:2]))
