"""The goodness of fit: exact up to a number of units, estimated on a fixed sample above."""

import math

import numpy as np
import pandas as pd
import pytest
from scipy.spatial.distance import pdist
from scipy.stats import pearsonr

import zavorer
from _ovik import trajectory
from zavorer.present.page import html_report
from zavorer.present.report import format_report
from zavorer.steps import fit as zfit
from zavorer.write.files import write_tables

from .conftest import DATA


def planted(rng, n, noise=0.8, extra=10):
    """Units spread on a plane with noise in further dimensions, and their plane."""
    plane = rng.normal(size=(n, 2)) * [3.0, 2.0]
    x = np.hstack([plane, noise * rng.normal(size=(n, extra))])
    return x, np.ascontiguousarray(x[:, :2])


@pytest.mark.parametrize(("n", "max_units"), [(3, None), (50, None), (400, None), (400, 400)])
def test_up_to_the_threshold_the_fit_is_the_core_bit_for_bit(rng, n, max_units):
    x, y = planted(rng, n)
    want = trajectory.dist_dist_correlation(x, y)
    got = zfit.fit_estimate(x, y, max_units=max_units)
    assert got.fit == want and zfit.distance_fit(x, y) == (want, "")
    assert (got.note, got.n_units, got.sample_size, got.draws) == ("", n, n, 0)
    assert got.exact and math.isnan(got.low) and math.isnan(got.high)
    # SciPy's distances and correlation agree with the core to rounding.
    assert got.fit == pytest.approx(pearsonr(pdist(x), pdist(y))[0], abs=1e-12)


def test_above_the_threshold_the_fit_is_the_exact_fit_of_a_fixed_sorted_sample(rng):
    x, y = planted(rng, 400)
    first = zfit.fit_estimate(x, y, max_units=50)
    again = zfit.fit_estimate(x.copy(), y.copy(), max_units=50)
    assert first == again  # the same bits, interval included
    assert (first.n_units, first.sample_size, first.draws, first.exact) == (400, 50, 9, False)
    child = np.random.SeedSequence(zfit.FIT_SEED).spawn(1)[0]
    idx = np.sort(np.random.default_rng(child).choice(400, size=50, replace=False))
    assert first.fit == trajectory.dist_dist_correlation(x[idx], y[idx])
    assert first.low < first.fit < first.high
    # distance_fit is the same estimate, without the interval's further samples.
    assert zfit.distance_fit(x, y) != (first.fit, "")  # 400 units are exact by default
    other = zfit.fit_estimate(x, y, max_units=50, seed=zfit.FIT_SEED + 1)
    assert other.fit != first.fit


def test_distance_fit_samples_above_the_module_threshold(rng, monkeypatch):
    x, y = planted(rng, 400)
    monkeypatch.setattr(zfit, "FIT_UNITS", 50)
    est = zfit.fit_estimate(x, y)
    assert est.sample_size == 50
    assert zfit.distance_fit(x, y) == (est.fit, "")


def test_the_interval_covers_the_exact_fit_as_often_as_it_says(rng):
    """95 % intervals over 40 independent seeds: fewer than 32 hits has odds below 1e-4."""
    for x, y in (planted(rng, 400), planted(rng, 400, noise=3.0, extra=30)):
        exact = trajectory.dist_dist_correlation(x, y)
        assert zfit.fit_estimate(x, y, max_units=50).low <= exact
        assert exact <= zfit.fit_estimate(x, y, max_units=50).high
        hits = [
            e.low <= exact <= e.high
            for e in (zfit.fit_estimate(x, y, max_units=50, seed=s) for s in range(40))
        ]
        assert sum(hits) >= 32


def test_a_sample_close_to_all_units_has_a_narrow_interval(rng):
    x, y = planted(rng, 400)
    wide = zfit.fit_estimate(x, y, max_units=50)
    narrow = zfit.fit_estimate(x, y, max_units=390)
    assert narrow.high - narrow.low < (wide.high - wide.low) / 5


SIMPLEX = np.eye(4)


@pytest.mark.parametrize(
    ("x", "y", "max_units", "note"),
    [
        (np.zeros((2, 3)), np.zeros((2, 2)), None, "undefined for 2 units"),
        (SIMPLEX, SIMPLEX[:, :2], None, "undefined: all pairwise unit distances are equal"),
        (
            np.ones((400, 3)),
            np.arange(800.0).reshape(400, 2),
            50,
            "undefined on a fixed random sample of 50 of 400 units: all pairwise unit distances "
            "are equal",
        ),
        (
            np.array([[0.0, 1], [1, 0], [np.nan, 2], [3, 3]]),
            np.zeros((4, 2)),
            None,
            "undefined: a unit has a coordinate that is not finite",
        ),
    ],
)
def test_an_undefined_fit_is_nan_with_its_reason(x, y, max_units, note, monkeypatch):
    got = zfit.fit_estimate(x, y, max_units=max_units)
    assert math.isnan(got.fit) and got.note.startswith(note)
    assert math.isnan(got.low) and math.isnan(got.high)
    if max_units is not None:
        monkeypatch.setattr(zfit, "FIT_UNITS", max_units)
    fit, why = zfit.distance_fit(x, y)
    assert math.isnan(fit) and why == got.note


def test_a_further_sample_without_varying_distances_leaves_no_interval():
    # Ten units away from 390 that coincide: about a quarter of samples of 50 miss all ten.
    x = np.zeros((400, 3))
    x[:10] = np.arange(30.0).reshape(10, 3)
    y = np.ascontiguousarray(x[:, :2] * 2.0)
    seeds = (zfit.fit_estimate(x, y, max_units=50, seed=s) for s in range(50))
    got = next(e for e in seeds if not math.isnan(e.fit) and math.isnan(e.low))
    assert got.note == "" and math.isnan(got.high)


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"max_units": 2}, "max_units must be an integer of at least 3"),
        ({"max_units": 50.5}, "max_units must be an integer of at least 3"),
        ({"max_units": True}, "max_units must be an integer of at least 3"),
        ({"draws": 1}, "draws must be an integer of at least 2"),
    ],
)
def test_out_of_range_options_are_refused(rng, kwargs, message):
    x, y = planted(rng, 60)
    with pytest.raises(zavorer.ZavorerInputError, match=message):
        zfit.fit_estimate(x, y, **kwargs)


def test_configurations_of_different_units_are_refused(rng):
    # The core would read the shorter one's rows only: a fit of units that do not match.
    x, _ = planted(rng, 400)
    with pytest.raises(zavorer.ZavorerInputError, match="place 400 and 399 units"):
        zfit.distance_fit(x, x[:399, :2])
    with pytest.raises(zavorer.ZavorerInputError, match="place 400 and 399 units"):
        zfit.fit_estimate(x, x[:399, :2], max_units=50)


def test_a_space_records_its_sample_and_interval(rng, monkeypatch):
    networks = rng.poisson(1.0, size=(400, 36)).astype(float) + np.eye(400, 36)
    exact = zavorer.fit_space(networks)
    assert exact.fit_sample is None and math.isnan(exact.fit_low) and math.isnan(exact.fit_high)
    monkeypatch.setattr(zfit, "FIT_UNITS", 50)
    sampled = zavorer.fit_space(networks)
    assert sampled.fit_sample == 50 and sampled.fit_low < sampled.fit < sampled.fit_high
    centred = networks / np.linalg.norm(networks, axis=1, keepdims=True)
    centred -= centred.mean(axis=0)
    want = zfit.fit_estimate(centred, sampled.points.to_numpy())
    assert sampled.fit == pytest.approx(want.fit, abs=1e-12)


def summary_of(out):
    t = pd.read_csv(out / "summary.csv")
    return dict(zip(zip(t.section, t.quantity), t.value))


def test_an_exact_fit_keeps_its_wording_and_says_every_unit_took_part(tmp_path, sample_analysis):
    a = sample_analysis
    write_tables(a, tmp_path)
    s = summary_of(tmp_path)
    units = len(a.space.units)
    assert s["space", "fit: units in the sample"] == units == s["space", "units in the space"]
    assert math.isnan(s["space", "fit: interval low"])
    assert math.isnan(s["space", "fit: interval high"])
    line = (
        f"  goodness of fit: {s['space', 'fit']:.3f} (correlation of pairwise unit distances "
        "in network space and on the 2 axes)\n"
    )
    assert line in format_report(a)


@pytest.fixture(scope="module")
def sampled_fit():
    """The bundled table with the fit (and the readings' agreement) estimated on 20 units."""
    with pytest.MonkeyPatch.context() as m:
        m.setattr(zfit, "FIT_UNITS", 20)
        return zavorer.analyze(DATA)


def test_an_estimated_fit_is_in_the_tables_the_report_and_the_page(tmp_path, sampled_fit):
    a = sampled_fit
    write_tables(a, tmp_path)
    s = summary_of(tmp_path)
    units = len(a.space.units)
    assert units > 20 and s["space", "fit: units in the sample"] == 20
    fit, low, high = (s["space", q] for q in ("fit", "fit: interval low", "fit: interval high"))
    assert low < fit < high
    assert (fit, low, high) == (a.space.fit, a.space.fit_low, a.space.fit_high)
    sentence = (
        f"goodness of fit: {fit:.3f} (correlation of pairwise unit distances in network space "
        f"and on the 2 axes, estimated on 20 of {units} units, a fixed random sample; 95 % "
        f"interval {low:.3f} … {high:.3f})"
    )
    assert f"  {sentence}\n" in format_report(a)
    assert f'<p id="fit-note" class="note">{sentence}</p>' in html_report(a)


def test_the_agreement_of_the_readings_is_estimated_on_a_sample_too(
    tmp_path, sampled_fit, unpermuted_analysis
):
    a = sampled_fit
    assert a.other_agreement_sample == 20
    # The same sample rule as the fit: the core's correlation on the sampled units.
    other = zavorer.fit_space(a.other_networks.loc[a.space.units])
    idx = np.sort(
        np.random.default_rng(np.random.SeedSequence(zfit.FIT_SEED).spawn(1)[0]).choice(
            len(a.space.units), size=20, replace=False
        )
    )
    expected = trajectory.dist_dist_correlation(
        a.space.points.to_numpy()[idx], other.points.to_numpy()[idx]
    )
    assert a.other_agreement == expected
    write_tables(a, tmp_path)
    assert summary_of(tmp_path)["connections", "agreement: units in the sample"] == 20
    assert "estimated on a fixed random sample of 20 units)" in format_report(a)
    assert unpermuted_analysis.other_agreement_sample is None
