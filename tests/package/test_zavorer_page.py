"""The interactive report in a real browser: headless Chromium driven by Selenium, from file://."""

import dataclasses
import json
import os
import re
import shutil
import time

import numpy as np
import pandas as pd
import pytest

import zavorer
import zavorer.present.page
import zavorer.steps.sampling
from zavorer import Following
from zavorer.present.page import MAX_EDGES, html_report
from zavorer.records import Records
from zavorer.steps.sampling import listed_pairs, shown_units

from .conftest import DATA

webdriver = pytest.importorskip("selenium.webdriver", reason="selenium is not installed")
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver")


@pytest.fixture(scope="module")
def browser():
    if CHROMIUM is None or DRIVER is None:
        pytest.skip("no browser: install Debian's chromium and chromium-driver (make deps does)")
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    options = Options()
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu"):
        options.add_argument(arg)
    options.add_argument("--window-size=1400,1000")
    options.binary_location = CHROMIUM
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    # The browser is not under test: no sanitizer runtime preloaded into it (make sanitize).
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    driver = webdriver.Chrome(service=Service(DRIVER, env=env), options=options)
    yield driver
    driver.quit()


def open_page(driver, path):
    driver.get(path.as_uri())
    for _ in range(200):
        if driver.execute_script("return document.body.dataset.ready") == "1":
            return
        time.sleep(0.05)
    raise AssertionError("the page did not finish drawing")


@pytest.fixture(scope="module")
def sample_page(tmp_path_factory, sample_analysis):
    path = tmp_path_factory.mktemp("page") / "report.html"
    path.write_text(html_report(sample_analysis), encoding="utf-8")
    return path


@pytest.fixture
def shots(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    return out


def lines_listed(driver):
    """The (conversation, unit, line) of every row of the lines table."""
    cells = driver.execute_script(
        "return [...document.querySelectorAll('#line-table tr')].slice(1)"
        ".map(r => [...r.cells].map(c => c.textContent))"
    )
    return [(c[0], c[1], float(c[2])) for c in cells]


def test_page_loads_offline_with_no_error_and_no_request(browser, sample_page, shots):
    browser.get_log("browser")  # earlier pages' messages
    browser.get_log("performance")
    open_page(browser, sample_page)
    errors = [e for e in browser.get_log("browser") if e["level"] in ("SEVERE", "WARNING")]
    assert errors == []
    events = [json.loads(e["message"])["message"] for e in browser.get_log("performance")]
    urls = {
        m["params"]["request"]["url"] for m in events if m["method"] == "Network.requestWillBeSent"
    }
    assert urls == {sample_page.as_uri()}
    for view in ("space", "network", "trajectories", "sweep"):
        traces = browser.execute_script(f"return document.getElementById('{view}').data.length")
        assert traces > 0, view
        browser.find_element(By.ID, view).screenshot(str(shots / f"{view}.png"))
    assert len(browser.find_elements(By.CSS_SELECTOR, "#connections tr[data-c]")) == 28
    assert (shots / "space.png").stat().st_size > 10_000


def test_hovering_and_selecting_a_unit_shows_its_network_and_lines(
    browser, sample_page, sample_analysis, shots
):
    open_page(browser, sample_page)
    point = browser.find_element(By.CSS_SELECTOR, "#space .scatterlayer .trace .point")
    ActionChains(browser).move_to_element(point).perform()
    tip = browser.find_element(By.CSS_SELECTOR, "#space .hoverlayer .hovertext").text
    k = int(browser.find_element(By.ID, "space").get_attribute("data-hovered"))
    name = sample_analysis.units[k]
    conversation = name.split("-")[0]
    for part in (f"unit {name}", f"group {sample_analysis.unit_groups[k]}"):
        assert part in tip
    assert f"conversation {conversation}" in tip and f"{sample_analysis.unit_lines[k]} lines" in tip
    ActionChains(browser).click().perform()  # where the pointer is
    assert browser.find_element(By.ID, "net-source").get_attribute("value") == "unit"
    title = browser.execute_script("return document.getElementById('network').layout.title.text")
    assert title == f"unit {name}"
    # The edges drawn are the unit's own connections.
    drawn = browser.execute_script(
        "return document.getElementById('network').data"
        ".filter(t => t.name === 'edges (click)')[0].customdata"
    )
    own = np.flatnonzero(sample_analysis.networks.loc[name].to_numpy() > 0)
    assert sorted(drawn) == sorted(own.tolist())
    listed = lines_listed(browser)
    assert len(listed) == sample_analysis.unit_lines[k]
    assert {u for _, u, _ in listed} == {name}
    browser.find_element(By.ID, "network").screenshot(str(shots / "unit-network.png"))


def contributing(raw, codes, a, b, reading, window):
    """The lines behind connection (a, b), computed with pandas on the raw table."""
    t = raw.sort_values(["conversation", "line"]).reset_index(drop=True)
    on_a, on_b = t[a] > 0, t[b] > 0
    hit = on_a & on_b
    if reading == "across":
        g = t.groupby("conversation")
        for back in range(1, window):
            prev_a = g[a].shift(back).fillna(0) > 0
            prev_b = g[b].shift(back).fillna(0) > 0
            hit |= (on_a & prev_b) | (on_b & prev_a)
    rows = t[hit]
    return sorted(zip(rows.conversation, rows.speaker, rows.line.astype(float)))


@pytest.mark.parametrize("reading", ["within", "across"])
def test_a_connection_lists_exactly_the_lines_behind_it(
    browser, tmp_path, raw_sample, reading, shots, unpermuted_analysis
):
    if reading == zavorer.Settings().connect:
        analysis = unpermuted_analysis
    else:
        analysis = zavorer.analyze(DATA, settings=zavorer.Settings(connect=reading, permutations=0))
    assert (analysis.settings.connect, analysis.settings.permutations) == (reading, 0)
    path = tmp_path / "report.html"
    path.write_text(html_report(analysis), encoding="utf-8")
    open_page(browser, path)
    for c in (0, 5, 13, len(analysis.connections) - 1):
        browser.find_element(By.CSS_SELECTOR, f"#connections tr[data-c='{c}']").click()
        a, b = analysis.connections[c].split(" & ")
        expected = contributing(raw_sample, analysis.codes, a, b, reading, analysis.settings.window)
        assert sorted(lines_listed(browser)) == expected, analysis.connections[c]
    browser.find_element(By.ID, "line-table").screenshot(str(shots / f"lines-{reading}.png"))


def test_an_edge_click_selects_its_connection(browser, sample_page, sample_analysis):
    open_page(browser, sample_page)
    mid = browser.find_elements(By.CSS_SELECTOR, "#network .scatterlayer .trace")[-2]
    point = mid.find_elements(By.CSS_SELECTOR, ".point")[0]
    ActionChains(browser).move_to_element(point).click().perform()
    title = browser.find_element(By.ID, "lines-title").text
    c = browser.execute_script(
        "return document.getElementById('network').data"
        ".filter(t => t.name === 'edges (click)')[0].customdata[0]"
    )
    assert title.startswith(f"Connection {sample_analysis.connections[c]} ")


def test_a_following_pair_shows_its_sweep_and_matched_lines(
    browser, sample_page, sample_analysis, raw_sample, shots
):
    open_page(browser, sample_page)
    browser.find_element(By.CSS_SELECTOR, "#following tr[data-f]").click()
    best = min(
        (f for f in sample_analysis.following if np.isfinite(f.q_value)),
        key=lambda f: (f.q_value, f.p_value),
    )
    title = browser.execute_script("return document.getElementById('sweep').layout.title.text")
    assert title.startswith(f"{best.leader} → {best.follower}: {best.result}, lag {best.best_lag}")
    sweep = browser.execute_script("return document.getElementById('sweep').data[0].y")
    # The picture is the test's own sweep: its distances back and ahead, NaN at lag 0.
    np.testing.assert_allclose(
        np.array(sweep, dtype=float), np.array(best.sweep, dtype=float), atol=1e-5
    )
    marked = browser.execute_script("return document.getElementById('sweep').data[1].x")
    assert marked == [best.best_lag, -best.best_lag]
    # Every follower line and the leader's latest line at least best_lag lines before it.
    t = raw_sample[raw_sample.conversation == best.conversation].sort_values("line")
    who = t.speaker.to_numpy()
    expected = []
    for p in np.flatnonzero(who == best.follower):
        before = np.flatnonzero(who[: max(p - best.best_lag + 1, 0)] == best.leader)
        if len(before):
            expected += [
                (best.leader, float(t.line.iloc[before[-1]])),
                (best.follower, float(t.line.iloc[p])),
            ]
    assert [(u, n) for _, u, n in lines_listed(browser)] == expected
    browser.find_element(By.ID, "sweep").screenshot(str(shots / "sweep.png"))


def test_trajectories_run_over_the_fraction_of_each_conversation(browser, sample_page, shots):
    open_page(browser, sample_page)
    xs = browser.execute_script(
        "return document.getElementById('trajectories').data.map(t => t.x).flat()"
    )
    assert 0 <= min(xs) and max(xs) <= 1 and max(xs) > 0.9
    select = browser.find_element(By.ID, "traj-filter")
    select.find_element(By.CSS_SELECTOR, "option[value='conversation E01']").click()
    assert browser.execute_script("return document.getElementById('trajectories').data.length") == 4
    browser.find_element(By.ID, "trajectories").screenshot(str(shots / "trajectories.png"))


def many_codes(units=240, codes=100, seed=5):
    """A table of many codes: 60 conversations of four speakers, each line two to four codes."""
    rng = np.random.default_rng(seed)
    rows = []
    names = [f"C{k:03d}" for k in range(codes)]
    for conv in range(units // 4):
        for line in range(40):
            on = rng.choice(codes, size=rng.integers(2, 5), replace=False)
            flags = np.zeros(codes, dtype=int)
            flags[on] = 1
            rows.append(["g" + str(conv % 2), f"c{conv}", f"c{conv}-s{line % 4}", line, *flags])
    return pd.DataFrame(rows, columns=["condition", "conversation", "speaker", "line", *names])


def test_a_hundred_codes_stay_readable(browser, tmp_path, shots):
    analysis = zavorer.analyze(many_codes(), settings=zavorer.Settings(permutations=0))
    path = tmp_path / "report.html"
    path.write_text(html_report(analysis), encoding="utf-8")
    open_page(browser, path)
    drawn = browser.execute_script(
        "return document.getElementById('network').data"
        ".filter(t => t.name === 'edges (click)')[0].customdata.length"
    )
    assert drawn == MAX_EDGES
    assert "the 300 strongest" in browser.find_element(By.ID, "net-note").text
    assert len(browser.find_elements(By.CSS_SELECTOR, "#connections tr[data-c]")) == 4950
    slider = browser.find_element(By.ID, "net-min")
    browser.execute_script(
        "arguments[0].value = 60; arguments[0].dispatchEvent(new Event('input'))", slider
    )
    fewer = browser.execute_script(
        "return document.getElementById('network').data"
        ".filter(t => t.name === 'edges (click)')[0].customdata.length"
    )
    assert 0 < fewer < drawn
    browser.find_element(By.ID, "network").screenshot(str(shots / "network-100-codes.png"))


def test_text_of_the_lines_is_shown_and_escaped(browser, tmp_path, raw_sample):
    frame = raw_sample.assign(said=[f"<b>line {k}</b> & more" for k in range(len(raw_sample))])
    path = tmp_path / "data.csv"
    frame.to_csv(path, index=False)
    analysis = zavorer.analyze(
        path, zavorer.Columns(text="said"), settings=zavorer.Settings(permutations=0)
    )
    page = tmp_path / "report.html"
    page.write_text(html_report(analysis), encoding="utf-8")
    open_page(browser, page)
    browser.find_element(By.CSS_SELECTOR, "#connections tr[data-c]").click()
    row = browser.find_elements(By.CSS_SELECTOR, "#line-table tr")[1]
    cells = row.find_elements(By.TAG_NAME, "td")
    k = int(re.search(r"line (\d+)", cells[4].text).group(1))
    assert cells[4].text == f"<b>line {k}</b> & more"  # shown as text, not as markup
    assert (frame.loc[k, "conversation"], frame.loc[k, "line"]) == (
        cells[0].text,
        int(cells[2].text),
    )


def test_names_are_shown_as_text_never_run_as_markup(browser, tmp_path, raw_sample):
    bad = '<img src=x onerror="window.hacked=1">'
    frame = raw_sample.replace({"speaker": {"N01-S1": bad}, "condition": {"novice": "<b>novice"}})
    frame = frame.rename(columns={"Design": "Design<script>window.hacked=2</script>"})
    analysis = zavorer.analyze(frame, settings=zavorer.Settings(permutations=0))
    path = tmp_path / "report.html"
    path.write_text(html_report(analysis), encoding="utf-8")
    open_page(browser, path)
    browser.execute_script(f"selectUnit({analysis.units.index(bad)})")
    assert browser.find_element(By.ID, "lines-title").text.startswith(f"Unit {bad} (<b>novice)")
    design = next(k for k, c in enumerate(analysis.connections) if "<script>" in c)
    browser.find_element(By.CSS_SELECTOR, f"#connections tr[data-c='{design}']").click()
    title = browser.find_element(By.ID, "lines-title").text
    assert title.startswith(f"Connection {analysis.connections[design]} ")
    assert browser.execute_script("return window.hacked") is None
    assert browser.find_elements(By.CSS_SELECTOR, "body img, body b") == []


@pytest.fixture(scope="module")
def large_table_page(tmp_path_factory):
    """The bundled table analysed as if it were above the line limit of the page."""
    mp = pytest.MonkeyPatch()
    mp.setattr(zavorer.run.assemble, "LINES_IN_REPORT", 100)
    mp.setattr(zavorer.present.page, "LINES_IN_REPORT", 100)
    try:
        analysis = zavorer.analyze(DATA)
        path = tmp_path_factory.mktemp("large") / "report.html"
        path.write_text(html_report(analysis), encoding="utf-8")
    finally:
        mp.undo()
    return analysis, path


def test_a_table_above_the_line_limit_keeps_no_lines_and_the_page_says_so(
    browser, large_table_page, sample_analysis
):
    analysis, path = large_table_page
    assert analysis.lines is None
    assert all(f.sweep == () for f in analysis.following)
    assert any("for tables of up to 100 lines" in n for n in analysis.notes)
    # Everything else is the analysis of the whole table.
    pd.testing.assert_frame_equal(analysis.networks, sample_analysis.networks, check_exact=True)
    assert [f.p_value for f in analysis.following] == [f.p_value for f in sample_analysis.following]
    browser.get_log("browser")
    open_page(browser, path)
    assert [e for e in browser.get_log("browser") if e["level"] in ("SEVERE", "WARNING")] == []
    rows = browser.find_elements(By.CSS_SELECTOR, "#following tr[data-f]")
    assert len(rows) == sum(f.result != "not estimable" for f in analysis.following)
    rows[0].click()
    assert "for tables of up to 100 lines" in browser.find_element(By.ID, "sweep").text
    assert "for tables of up to 100 lines" in browser.find_element(By.ID, "lines-title").text
    browser.execute_script("selectUnit(0)")
    assert "for tables of up to 100 lines" in browser.find_element(By.ID, "lines-title").text
    browser.execute_script("selectConnection(0)")
    assert "for tables of up to 100 lines" in browser.find_element(By.ID, "lines-title").text
    assert [e for e in browser.get_log("browser") if e["level"] in ("SEVERE", "WARNING")] == []
    # Units still say where they spoke.
    convs = browser.execute_script("return D.units.conversation")
    assert convs[0] == analysis.units[0].split("-")[0]


@pytest.mark.parametrize("lines_kept", [True, False])
def test_above_the_unit_limit_the_page_places_a_sample_and_the_listed_pairs(
    monkeypatch, sample_analysis, lines_kept
):
    monkeypatch.setattr(zavorer.steps.sampling, "UNITS_IN_PAGE", 10)
    monkeypatch.setattr(zavorer.steps.sampling, "PAIRS_SHOWN", 3)
    a = sample_analysis
    if not lines_kept:
        a = dataclasses.replace(a, lines=None)
    data = zavorer.present.page.page_data(a)
    placed = [k for k, x in enumerate(data["units"]["x"]) if x is not None]
    groups = {a.unit_groups[k] for k in placed}
    assert groups == set(a.groups)  # every group keeps units
    listed = {u for f in data["following"] for u in (f["leader"], f["follower"])}
    if lines_kept:
        assert len(placed) == 10 and len(data["following"]) == len(a.following)
    else:
        assert len(data["following"]) == 3 and listed <= set(placed)
        assert 10 <= len(placed) <= 10 + len(listed)
    assert data["units"]["name"] == a.units  # every name, so lines and pairs can name theirs
    assert {t["unit"] for t in data["trajectories"]} <= set(placed)
    assert all(
        data["networks"]["units"][k] == [[], []] for k in range(len(a.units)) if k not in placed
    )
    assert f"places {len(placed):,} of the {len(a.units):,} units" in data["unitsNote"]
    monkeypatch.setattr(zavorer.steps.sampling, "UNITS_IN_PAGE", len(a.units))
    assert zavorer.present.page.page_data(a)["unitsNote"] is None


def test_a_page_from_the_shown_units_networks_equals_the_page_from_all(
    monkeypatch, sample_analysis
):
    """A cluster run too large for its networks brings back only the shown units' rows."""
    monkeypatch.setattr(zavorer.steps.sampling, "UNITS_IN_PAGE", 10)
    monkeypatch.setattr(zavorer.steps.sampling, "PAIRS_SHOWN", 3)
    a = dataclasses.replace(sample_analysis, lines=None)
    full = zavorer.present.page.page_data(a)
    listed = listed_pairs(Records.of(Following, a.following), sweeps_kept=False)
    shown = np.flatnonzero(shown_units(a.units, a.unit_groups, listed, lines_kept=False))
    assert 10 <= len(shown) < len(a.units)
    kept = dataclasses.replace(
        a,
        networks=a.networks.iloc[shown],
        other_networks=a.other_networks.iloc[shown],
        networks_complete=False,
    )
    assert zavorer.present.page.page_data(kept) == full


def test_a_page_of_sampled_units_draws_them_without_error(
    browser, monkeypatch, tmp_path, sample_analysis
):
    monkeypatch.setattr(zavorer.steps.sampling, "UNITS_IN_PAGE", 10)
    path = tmp_path / "report.html"
    path.write_text(html_report(sample_analysis), encoding="utf-8")
    browser.get_log("browser")
    open_page(browser, path)
    note = browser.find_element(By.ID, "units-note").text
    assert re.search(r"places \d+ of the \d+ units", note)
    drawn = browser.execute_script(
        "return document.getElementById('space').data.filter(t => t.customdata)"
        ".reduce((n, t) => n + t.x.filter(v => v !== null).length, 0)"
    )
    assert drawn == 10
    browser.find_elements(By.CSS_SELECTOR, "#following tr[data-f]")[0].click()
    browser.execute_script("selectUnit(0)")
    assert [e for e in browser.get_log("browser") if e["level"] in ("SEVERE", "WARNING")] == []


def test_names_with_quotes_ampersands_and_brackets_show_as_written(browser, tmp_path, raw_sample):
    # Plotly reads &amp;, &lt;, &gt; and numeric references, not &quot;: a quote escaped as
    # &quot; (or anything escaped twice) would show its entity instead of the name.
    code, other = 'He said "no"', "R&D <x>"
    group, unit, conversation = 'Nov "A" & <b>', 'Ann "A" & <i>', 'C "1" & <2>'
    frame = raw_sample.rename(columns={"Design": code, "Data": other}).replace(
        {
            "condition": {"novice": group},
            "speaker": {"N01-S1": unit},
            "conversation": {"N01": conversation},
        }
    )
    analysis = zavorer.analyze(frame, settings=zavorer.Settings(permutations=0))
    text = html_report(analysis)
    for twice in ("&amp;quot;", "&amp;amp;", "&amp;lt;", "&amp;gt;", "&amp;#34;"):
        assert twice not in text
    path = tmp_path / "report.html"
    path.write_text(text, encoding="utf-8")
    open_page(browser, path)

    def texts(selector):
        return browser.execute_script(
            f"return [...document.querySelectorAll({json.dumps(selector)})].map(t => t.textContent)"
        )

    assert {code, other} <= set(texts("#network .textpoint text"))
    assert any(t.startswith(group) for t in texts("#space .legendtext"))
    browser.execute_script(f"selectUnit({analysis.units.index(unit)})")
    assert texts("#network .gtitle") == [f"unit {unit}"]
    assert browser.find_element(By.ID, "lines-title").text.startswith(f"Unit {unit} ({group})")
    assert conversation in {c for c, _, _ in lines_listed(browser)}
    # The connections table and the difference network name the codes and groups as written.
    assert any(code in t for t in texts("#connections td"))
    Select = pytest.importorskip("selenium.webdriver.support.select").Select
    Select(browser.find_element(By.ID, "net-source")).select_by_value("difference")
    assert group in texts("#network .gtitle")[0]
    assert browser.find_elements(By.CSS_SELECTOR, "body i, body b") == []
