"""What the figures draw: every unit up to a limit, above it a stated fixed-seed sample."""

import dataclasses

import numpy as np
import pandas as pd
import pytest
from matplotlib.collections import LineCollection, PathCollection, PolyCollection
from matplotlib.colors import to_rgba
from numpy.polynomial import polynomial

import zavorer
import zavorer.present.figures as zf
import zavorer.steps.trajectories as zt
from zavorer.present.colours import group_colours
from zavorer.records import Records
from zavorer.steps.trajectories import Trajectory

RARE = "rare"


def grow(a, copies, rare=0):
    """``copies`` shifted copies of every unit; the first ``rare`` units moved to a new group.

    The figures only read the analysis, so copies of its trajectories and points are as good as
    a larger run for what they draw.
    """
    trajectories, points, units, groups = [], [], [], []
    for k in range(copies):
        name = (lambda u: u) if k == 0 else (lambda u, k=k: f"{u}~{k}")
        shift = 0.001 * k
        for t in a.trajectories:
            cx = t.coeffs_x.copy()
            cx[0] += shift
            trajectories.append(
                dataclasses.replace(t, unit=name(t.unit), coeffs_x=cx, start=t.start.copy())
            )
        p = a.space.points + shift
        p.index = pd.Index([name(u) for u in a.space.points.index], name=p.index.name)
        points.append(p)
        units += [name(u) for u in a.units]
        groups += list(a.unit_groups)
    moved = {t.unit for t in trajectories[:rare]}
    trajectories = [
        dataclasses.replace(t, group=RARE) if t.unit in moved else t for t in trajectories
    ]
    groups = [RARE if u in moved else g for u, g in zip(units, groups)]
    return dataclasses.replace(
        a,
        units=units,
        unit_groups=groups,
        groups=[*a.groups, RARE] if rare else a.groups,
        trajectories=trajectories,
        group_curves=zt.group_curves(trajectories, a.conversation_lines),
        space=dataclasses.replace(a.space, points=pd.concat(points)),
    )


def one_axis(a):
    """The analysis as if its networks spanned one dimension."""
    sp = a.space
    return dataclasses.replace(
        a,
        space=dataclasses.replace(
            sp,
            points=sp.points[["axis_1"]],
            loadings=sp.loadings[["axis_1"]],
            explained=sp.explained[:1],
        ),
        trajectories=[
            dataclasses.replace(
                t, coeffs_y=np.zeros_like(t.coeffs_y), start=t.start[:1], end=t.end[:1]
            )
            for t in a.trajectories
        ],
    )


def draw(a, name):
    return zf.figures(a)[name]


def curve_collections(fig):
    """The LineCollections of the trajectory figure's two panels: (space, over the conversation)."""
    left, right = fig.axes[:2]
    (lc_left,) = [c for c in left.collections if isinstance(c, LineCollection)]
    (lc_right,) = [c for c in right.collections if isinstance(c, LineCollection)]
    return lc_left, lc_right


def which_trajectories(a, segments):
    """Index of the trajectory each drawn curve is, found from its first two points."""
    key = {}
    for k, t in enumerate(a.trajectories):
        grid = np.linspace(t.first_position, t.last_position, zf.CURVE_POINTS)
        xy = np.column_stack(
            [polynomial.polyval(grid[:2], t.coeffs_x), polynomial.polyval(grid[:2], t.coeffs_y)]
        )
        key[np.round(xy, 9).tobytes()] = k
    return [key[np.round(s[:2], 9).tobytes()] for s in segments]


def scatter_points(ax):
    return np.concatenate(
        [c.get_offsets() for c in ax.collections if isinstance(c, PathCollection)]
    )


@pytest.fixture(scope="module")
def big(sample_analysis):
    """2,048 curves and points in three groups, one of them 3 units strong."""
    return grow(sample_analysis, 32, rare=3)


def test_below_the_limit_every_curve_is_drawn_where_its_polynomial_puts_it(sample_analysis):
    a = sample_analysis
    assert len(a.trajectories) <= zf.MAX_CURVES
    fig = draw(a, "trajectories.png")
    lc_left, lc_right = curve_collections(fig)
    segments = lc_left.get_segments()
    assert len(segments) == len(lc_right.get_segments()) == len(a.trajectories)
    colours = group_colours(a.groups)
    for t, seg, time, rgba in zip(
        a.trajectories, segments, lc_right.get_segments(), lc_left.get_colors()
    ):
        grid = np.linspace(t.first_position, t.last_position, zf.CURVE_POINTS)
        np.testing.assert_allclose(seg[:, 0], polynomial.polyval(grid, t.coeffs_x), atol=1e-12)
        np.testing.assert_allclose(seg[:, 1], polynomial.polyval(grid, t.coeffs_y), atol=1e-12)
        span = a.conversation_lines[t.conversation] - 1
        np.testing.assert_allclose(time[:, 0], grid / span, rtol=1e-15)
        assert tuple(rgba[:3]) == to_rgba(colours[t.group])[:3]
    # Start and end markers of every unit, one scatter per group and kind.
    left = fig.axes[0]
    markers = [c for c in left.collections if isinstance(c, PathCollection)]
    assert len(markers) == 2 * len(a.groups)
    assert sum(len(c.get_offsets()) for c in markers) == 2 * len(a.trajectories)
    text = fig.get_suptitle() + "".join(ax.get_title() for ax in fig.axes)
    assert "drawn" not in text and "sample" not in text and "thick" not in text


@pytest.mark.parametrize("copies", [7, 32])  # 448 curves: just above the limit; 2,048
def test_above_the_limit_the_stated_sample_from_every_group_is_drawn(sample_analysis, copies):
    a = grow(sample_analysis, copies, rare=2)
    n = len(a.trajectories)
    fig = draw(a, "trajectories.png")
    lc_left, lc_right = curve_collections(fig)
    assert len(lc_left.get_segments()) == len(lc_right.get_segments()) == zf.MAX_CURVES
    drawn = which_trajectories(a, lc_left.get_segments())
    assert len(set(drawn)) == zf.MAX_CURVES and drawn == sorted(drawn)
    groups = pd.Series([a.trajectories[k].group for k in drawn]).value_counts()
    sizes = pd.Series([t.group for t in a.trajectories]).value_counts()
    assert set(groups.index) == set(a.groups) and groups[RARE] >= 1
    # Shares in proportion to the groups' sizes, to one curve.
    big_groups = [g for g in a.groups if g != RARE]
    assert all(abs(groups[g] - zf.MAX_CURVES * sizes[g] / n) <= 1 for g in big_groups)
    caption = fig.get_suptitle()
    assert f"Thin lines: {zf.MAX_CURVES} of {n:,} curves drawn, a fixed random sample" in caption
    assert f"group means over all {n:,} curves; bands: their middle 50%" in caption
    assert f"at least {zt.GROUP_MIN_COVER} and 25% of the group's curves reach" in caption
    assert "every value is in group_trajectories.csv" in caption
    assert "thick: group means, bands: middle 50%" in fig.axes[1].get_title()


def test_group_means_and_bands_are_those_of_every_curve_at_each_fraction(big):
    """The thick lines, the bands and group_trajectories.csv against a direct evaluation of every
    unit's polynomial."""
    fig = draw(big, "trajectories.png")
    fractions = np.linspace(0, 1, zt.GROUP_FRACTIONS)
    table = zavorer.tables(big, ["group_trajectories.csv"])["group_trajectories.csv"]
    right = fig.axes[1]
    means = [ln for ln in right.lines if ln.get_linewidth() > 2]
    bands = [c for c in right.collections if isinstance(c, PolyCollection)]
    colours = group_colours(big.groups)
    # The rare group has too few curves for a mean anywhere.
    assert [ln.get_color() for ln in means] == [colours[g] for g in big.groups if g != RARE]
    for g, line, band in zip(big.groups, means, bands):
        rows = []
        for t in (t for t in big.trajectories if t.group == g):
            at = fractions * (big.conversation_lines[t.conversation] - 1)
            x = polynomial.polyval(at, t.coeffs_x)
            rows.append(np.where((at >= t.first_position) & (at <= t.last_position), x, np.nan))
        frame = pd.DataFrame(rows)
        enough = frame.count() >= max(zt.GROUP_MIN_COVER, zt.GROUP_MIN_COVER_SHARE * len(frame))
        # Too few curves at a fraction: no mean there (NaN breaks the line).
        np.testing.assert_array_equal(line.get_xdata(), fractions)
        np.testing.assert_allclose(
            line.get_ydata(), frame.mean().where(enough), atol=1e-12, equal_nan=True
        )
        rows_g = table[table.group == g]
        np.testing.assert_array_equal(rows_g.fraction, fractions)
        np.testing.assert_array_equal(rows_g.curves, frame.count())
        np.testing.assert_allclose(
            rows_g.mean_axis_1, frame.mean().where(enough), atol=1e-12, equal_nan=True
        )
        np.testing.assert_array_equal(rows_g.mean_axis_1, line.get_ydata())
        y = band.get_paths()[0].vertices[:, 1]
        for q in (0.25, 0.75):
            expected = frame.quantile(q)[enough].to_numpy()
            assert np.all(np.min(np.abs(y[:, None] - expected[None, :]), axis=0) < 1e-12)


def test_the_sample_is_the_same_every_time_and_the_png_byte_identical(big):
    first = draw(big, "trajectories.png")
    again = draw(big, "trajectories.png")
    for one, two in zip(curve_collections(first), curve_collections(again)):
        for s, t in zip(one.get_segments(), two.get_segments(), strict=True):
            np.testing.assert_array_equal(s, t)
    assert zf.png_bytes(first) == zf.png_bytes(again)


def test_space_draws_every_unit_below_the_limit_and_a_stated_sample_above(
    sample_analysis, monkeypatch
):
    a = sample_analysis
    fig = draw(a, "space.png")
    np.testing.assert_array_equal(
        np.sort(scatter_points(fig.axes[0]), axis=0), np.sort(a.space.points.to_numpy(), axis=0)
    )
    assert "drawn" not in fig.axes[0].get_title()
    # The limit lowered below the 2,048 units rather than 5,000 units built.
    monkeypatch.setattr(zf, "MAX_POINTS", 500)
    b = grow(a, 32, rare=3)
    fig = draw(b, "space.png")
    ax = fig.axes[0]
    drawn = scatter_points(ax)
    assert len(drawn) == 500
    every = {p.tobytes() for p in b.space.points.to_numpy()}
    assert all(p.tobytes() in every for p in drawn)
    assert "500 of 2,048 units drawn, a fixed random sample from every group" in ax.get_title()
    labels = [t.get_text() for t in ax.get_legend().get_texts()]
    assert f"{RARE} (n=3; 1 drawn)" in labels  # 3 of 2,048 would get 0.7 of 500 points
    sizes = pd.Series(b.unit_groups).value_counts()
    for g in a.groups:
        (label,) = [lab for lab in labels if lab.startswith(f"{g} (n={sizes[g]:,}; ")]
        count = int(label.split("; ")[1].split()[0])
        assert abs(count - 500 * sizes[g] / len(b.units)) <= 1


@pytest.mark.parametrize("axes", [2, 1])
@pytest.mark.parametrize("name", ["space.png", "trajectories.png"])
@pytest.mark.parametrize("copies", [1, 32])
def test_the_computed_limits_hold_everything_drawn(sample_analysis, big, name, copies, axes):
    a = sample_analysis if copies == 1 else big
    fig = draw(a if axes == 2 else one_axis(a), name)
    if name == "trajectories.png":
        # With one axis only the panel over the conversation has curves.
        for ax in fig.axes[2 - axes :]:
            (curves,) = [c for c in ax.collections if isinstance(c, LineCollection)]
            assert len(curves.get_segments()) == min(len(a.trajectories), zf.MAX_CURVES)
        assert (not fig.axes[0].axison) == (axes == 1)
    for ax in fig.axes:
        if not ax.axison:
            continue
        # Set once from the data, not re-fitted as artists come and go.
        assert not ax.get_autoscalex_on() and not ax.get_autoscaley_on()
        low, high = np.array(ax.viewLim.get_points())
        for c in ax.collections:
            if isinstance(c, LineCollection):
                xy = np.concatenate(c.get_segments())
            elif isinstance(c, PathCollection):
                xy = c.get_offsets()
            elif isinstance(c, PolyCollection):
                xy = np.concatenate([p.vertices for p in c.get_paths()])
            else:
                continue
            assert np.all((xy >= low) & (xy <= high)), (ax.get_title(), type(c).__name__)


@pytest.mark.parametrize(
    ("sizes", "limit", "expected"),
    [
        ({"a": 10, "b": 5}, 15, {"a": 10, "b": 5}),  # at the limit: all
        ({"a": 10, "b": 5}, 30, {"a": 10, "b": 5}),
        ({"a": 900, "b": 100}, 100, {"a": 90, "b": 10}),
        ({"a": 999, "b": 1}, 10, {"a": 9, "b": 1}),  # a single unit is still shown
        ({"a": 5, "b": 5, "c": 5}, 10, {"a": 4, "b": 3, "c": 3}),  # ties: the first name
        ({"a": 2, "b": 2, "c": 2}, 2, {"a": 1, "b": 1, "c": 1}),  # more groups than the limit
    ],
)
def test_sample_shares_the_limit_in_proportion_and_keeps_every_group(sizes, limit, expected):
    # Interleaved labels: the sample must pick by label, not by position.
    labels = [g for k in range(max(sizes.values())) for g in sizes if k < sizes[g]]
    chosen = zf._sample(labels, limit)
    assert np.all(np.diff(chosen) > 0)
    assert pd.Series([labels[k] for k in chosen]).value_counts().to_dict() == expected
    np.testing.assert_array_equal(chosen, zf._sample(list(labels), limit))


@pytest.mark.parametrize(
    ("values", "expected"),
    [
        (([0.0, 1.0], [np.nan]), (-0.05, 1.05)),
        (([2.0, 2.0],), (1.9, 2.1)),  # one value: a window around it
        (([0.0],), (-0.05, 0.05)),
        (([np.nan, np.inf],), (-1.0, 1.0)),  # nothing finite
        ((np.array([]), 3.0, -1.0), (-1.2, 3.2)),
    ],
)
def test_limits(values, expected):
    np.testing.assert_allclose(zf._limits(*values), expected, rtol=1e-15)


def test_the_space_caption_says_when_the_fit_was_estimated(sample_analysis):
    a = sample_analysis
    assert "estimated" not in draw(a, "space.png").axes[0].get_title()
    sampled = dataclasses.replace(a, space=dataclasses.replace(a.space, fit_sample=20))
    title = draw(sampled, "space.png").axes[0].get_title()
    assert f"fit {a.space.fit:.2f}" in title
    assert f"(estimated on 20 of {len(a.space.points)} units)" in title


@pytest.mark.parametrize("at_once", [1, 3, zt.GROUP_FRACTIONS])
@pytest.mark.parametrize("columns", [False, True])
def test_group_means_do_not_depend_on_how_they_are_computed(big, monkeypatch, at_once, columns):
    # Fractions a few at a time and records kept as columns: the same numbers bit for bit.
    expected = zt.group_curves(big.trajectories, big.conversation_lines)
    monkeypatch.setattr(zt, "_FRACTIONS_AT_ONCE", at_once)
    trajectories = big.trajectories
    if columns:
        trajectories = Records.from_records(Trajectory, big.trajectories)
    got = zt.group_curves(trajectories, big.conversation_lines)
    pd.testing.assert_frame_equal(got, expected, check_exact=True)
