"""The colour of every group, the same in the PNG figures and the HTML report."""

from __future__ import annotations

__all__ = ["PALETTE", "NO_GROUP", "group_colours"]

PALETTE = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#e377c2", "#17becf"]
# Units of a table without groups.
NO_GROUP = "#595959"


def group_colours(groups: list[str]) -> dict[str, str]:
    """One colour per group, the same in every figure ("" — no groups — in grey)."""
    colours = {g: PALETTE[k % len(PALETTE)] for k, g in enumerate(groups)}
    colours[""] = NO_GROUP
    return colours
