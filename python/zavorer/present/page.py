"""The interactive report: one self-contained HTML file that leads from the numbers to the lines.

The views are Plotly figures (plotly.js is written into the page, so it opens offline, from
disk or from an e-mail attachment, and asks no host for anything); a little glue script links
them: selecting a unit shows its network, trajectory and lines; selecting a connection (an edge
or a row of the connections table) lists the lines that made it; selecting a following pair
shows its sweep over the lags and the matched lines. Everything the page shows comes from the
:class:`~zavorer.results.Analysis` (its tables, its line digest); nothing is computed here that
the tables do not hold, beyond looking lines up.

What is drawn is thinned at scale (the strongest edges, a sample of trajectories, the most
significant following pairs), never what can be reached: every unit, connection and line stays
selectable.
"""

from __future__ import annotations

import html
import json
import math
import warnings
from collections.abc import Callable
from typing import Any

import numpy as np
import pandas as pd
from numpy.typing import NDArray

from ..load.lines import LINES_IN_REPORT
from ..records import Records
from ..results import Analysis
from ..steps.following import Following
from ..steps.sampling import listed_pairs, shown_units
from ..steps.space import code_positions
from ..steps.trajectories import Trajectory
from .colours import group_colours
from .report import fit_sentence, format_report
from .tables import tables as analysis_tables

# plotly installs a warning filter of its own on import; the filters are the user's.
with warnings.catch_warnings():
    from plotly.offline import get_plotlyjs  # type: ignore[import-untyped]

__all__ = ["html_report", "HTML_NAME", "MAX_TRAJECTORIES", "MAX_EDGES"]

HTML_NAME = "report.html"
# Drawn at most; the selectors reach every one of them.
MAX_TRAJECTORIES = 400
MAX_EDGES = 300
CURVE_POINTS = 24


def _round(values: Any, digits: int = 5) -> Any:
    """Floats rounded for the page (NaN as None): positions need no more to be drawn."""
    a = np.asarray(values, dtype=np.float64)
    out = np.round(a, digits).astype(object)
    out[~np.isfinite(a)] = None
    return out.tolist()


def _listed_pairs(a: Analysis) -> Records[Following]:
    """The following pairs the page lists: all with a sweep, or the best by q-value."""
    return listed_pairs(Records.of(Following, a.following), a.lines is not None)


def _shown_units(a: Analysis, pairs: Records[Following]) -> NDArray[np.bool_]:
    """Which units the page places: all, or a sample from every group and the listed pairs'."""
    return shown_units(a.units, a.unit_groups, pairs, a.lines is not None)


def _units(a: Analysis, shown: NDArray[np.bool_]) -> dict[str, Any]:
    sp = a.space
    points = (
        sp.points.reindex(a.units).to_numpy()
        if sp is not None
        else np.full((len(a.units), 2), np.nan)
    )
    if points.shape[1] < 2:
        points = np.hstack([points, np.zeros((points.shape[0], 1))])
    points = np.where(shown[:, None], points, np.nan)  # a unit left out is not drawn
    convs: dict[int, list[str]] = {}
    if a.lines is not None:
        pairs = set(zip(a.lines.unit.tolist(), a.lines.conversation.tolist()))
        for u, c in sorted(pairs):
            convs.setdefault(u, []).append(a.lines.conversations[c])
    else:
        # Without the lines, where each unit has a path or a pair says where it spoke.
        index = {u: k for k, u in enumerate(a.units)}
        seen: set[tuple[int, str]] = set()
        for records, who in (
            (Records.of(Trajectory, a.trajectories), "unit"),
            (Records.of(Following, a.following), "leader"),
        ):
            names = records.column(who).tolist()
            where = records.column("conversation").tolist()
            seen |= {(index[u], c) for u, c in zip(names, where) if shown[index[u]]}
        for u, c in sorted(seen):
            convs.setdefault(u, []).append(c)
    return {
        "name": a.units,
        "group": a.unit_groups,
        "lines": a.unit_lines,
        "conversation": [", ".join(convs.get(k, [])) for k in range(len(a.units))],
        "x": _round(points[:, 0]),
        "y": _round(points[:, 1]),
    }


def _networks(a: Analysis, shown: NDArray[np.bool_]) -> dict[str, Any]:
    """Group means, the compared difference, and every shown unit's normalised network (sparse)."""
    out: dict[str, Any] = {
        "groups": {str(g): _round(a.group_networks[g].to_numpy()) for g in a.group_networks},
        "difference": None,
        "units": [],
    }
    c = a.comparison
    if c is not None:
        diff = a.group_networks[c.group_1].to_numpy() - a.group_networks[c.group_2].to_numpy()
        out["difference"] = {
            "name": f"{c.group_1} − {c.group_2}",
            "weights": _round(diff),
            "plus": c.group_1,
            "minus": c.group_2,
        }
    # Rows by name: a cluster run too large for its networks keeps only the shown units'.
    rows = a.networks.index.get_indexer(pd.Index(a.units))
    m = a.networks.to_numpy()
    norms = np.linalg.norm(m, axis=1)
    for k, on in zip(rows.tolist(), shown.tolist()):
        if not on or k < 0:
            out["units"].append([[], []])
            continue
        row, n = m[k], norms[k]
        nz = np.flatnonzero(row)
        out["units"].append([nz.tolist(), _round(row[nz] / n if n > 0 else row[nz])])
    return out


def _trajectories(a: Analysis, shown: NDArray[np.bool_]) -> list[dict[str, Any]]:
    out = []
    index = {u: k for k, u in enumerate(a.units)}
    ts = Records.of(Trajectory, a.trajectories)
    if not shown.all():
        ts = ts.take([k for k, u in enumerate(ts.column("unit").tolist()) if shown[index[u]]])
    for t in ts:
        grid = np.linspace(t.first_position, t.last_position, CURVE_POINTS)
        curve = t.curve(grid)
        span = max(a.conversation_lines.get(t.conversation, 2) - 1, 1)
        out.append(
            {
                "unit": index[t.unit],
                "conversation": t.conversation,
                "group": t.group,
                # The ends of the even grid only (the page spaces the points between them), and
                # axis 1 only: what the view draws, so that large tables give a lighter page.
                "t": _round(grid[[0, -1]] / span, 4),
                "x": _round(curve[:, 0]),
            }
        )
    return out


def _following(a: Analysis, pairs: Records[Following]) -> list[dict[str, Any]]:
    index = {u: k for k, u in enumerate(a.units)}
    out = []
    for f in pairs:
        out.append(
            {
                "conversation": f.conversation,
                "leader": index[f.leader],
                "follower": index[f.follower],
                "maxLag": f.max_lag,
                # Mean distances back (lags > 0) and ahead (< 0), in the lines' own networks.
                "sweep": _round(np.asarray(f.sweep, dtype=np.float64)),
                "best": f.best_lag,
                "beyond": f.beyond,
                "result": f.result,
                "p": None if math.isnan(f.p_value) else f.p_value,
                "q": None if math.isnan(f.q_value) else f.q_value,
            }
        )
    return out


def _lines(a: Analysis) -> dict[str, Any] | None:
    d = a.lines
    if d is None:
        return None
    return {
        "conversations": d.conversations,
        "conversation": d.conversation.tolist(),
        "unit": d.unit.tolist(),
        "line": [int(x) if float(x).is_integer() else float(x) for x in d.line.tolist()],
        "offsets": d.code_offsets.tolist(),
        "codes": d.code_index.tolist(),
        "text": d.text,
    }


def _tables(a: Analysis) -> list[tuple[str, str]]:
    shown = (
        "summary.csv",
        "groups.csv",
        "group_tests.csv",
        "comparison.csv",
        "drift.csv",
        "claims.csv",
        "nesting.csv",
        "loadings.csv",
    )
    frames = analysis_tables(a, shown)
    return [
        (name, frames[name].to_html(index=False, na_rep="n/a", float_format="{:.4g}".format))
        for name in shown
        if name in frames
    ]


def page_data(a: Analysis) -> dict[str, Any]:
    """Everything the page shows, as plain JSON-able values."""
    sp = a.space
    pos = (
        code_positions(a.codes, sp.loadings.to_numpy()[:, :2])
        if sp is not None and sp.n_axes >= 2
        else np.column_stack(
            [
                np.cos(2 * np.pi * np.arange(len(a.codes)) / len(a.codes)),
                np.sin(2 * np.pi * np.arange(len(a.codes)) / len(a.codes)),
            ]
        )
    )
    pairs = [name.split(" & ") for name in a.connections]
    index = {c: k for k, c in enumerate(a.codes)}
    colours = group_colours(a.groups)
    summaries = [
        {
            "name": g.name,
            "n": g.n_units,
            # The interval's centre: the clusters' model estimate of the mean.
            "mean": _round((g.estimate if g.estimate is not None else g.mean)[:2]),
            "ci": [_round(g.ci_low[:2]), _round(g.ci_high[:2])],
            "fence": [_round(g.fence_low[:2]), _round(g.fence_high[:2])],
        }
        for g in a.summaries
    ]
    weights = a.weights
    s = a.settings
    listed = _listed_pairs(a)
    shown = _shown_units(a, listed)
    return {
        "source": a.source,
        "reading": s.connect,
        "window": s.window,
        "alpha": s.alpha,
        "codes": a.codes,
        "codePositions": _round(pos[:, :2]),
        "connections": [[index[x], index[y]] for x, y in pairs],
        "connectionNames": a.connections,
        "weight": _round(weights[f"weight_{s.connect}"].to_numpy()),
        "share": _round(weights[f"share_{s.connect}"].to_numpy()),
        "groups": a.groups,
        "colours": colours,
        # Plotly reads a little HTML in titles: names are escaped (quotes left, as Plotly reads
        # no &quot;), the label's two lines kept.
        "axes": [
            html.escape(sp.axis_label(k), quote=False).replace("\n", "<br>")
            for k in range(min(2, sp.n_axes))
        ]
        if sp is not None
        else [],
        "units": _units(a, shown),
        "summaries": summaries,
        "networks": _networks(a, shown),
        "trajectories": _trajectories(a, shown),
        "maxTrajectories": MAX_TRAJECTORIES,
        "maxEdges": MAX_EDGES,
        "following": _following(a, listed),
        "lines": _lines(a),
        "unitsNote": None
        if shown.all()
        else f"the page places {int(shown.sum()):,} of the {len(a.units):,} units (a fixed-seed "
        f"sample from every group, in proportion to its size, with the units of the listed "
        f"pairs), with their networks and trajectories; units.csv has every unit",
        "linesNote": None
        if a.lines is not None
        else f"this table has {a.n_lines:,} lines; the page lists the lines behind its numbers, "
        f"and the following sweeps, for tables of up to {LINES_IN_REPORT:,} lines",
    }


def _settings_table(a: Analysis) -> str:
    from dataclasses import asdict

    p = a.provenance
    # No times: the page is the same for the same data and settings (run.json records when).
    rows = [("data", a.source)]
    rows += [(f"input {f.name}", f"{f.format}, {f.rows} rows, sha256 {f.sha256}") for f in p.inputs]
    rows += [(f"setting {k}", str(v)) for k, v in asdict(a.settings).items()]
    rows += [(f"column {k}", str(v)) for k, v in asdict(p.columns).items() if v is not None]
    body = "".join(f"<tr><th>{html.escape(k)}</th><td>{html.escape(v)}</td></tr>" for k, v in rows)
    return f"<table class='kv'>{body}</table>"


def html_report(analysis: Analysis, wording: Callable[[str], str] | None = None) -> str:
    """The interactive report of an analysis: one HTML document with everything inside.

    Parameters
    ----------
    analysis : Analysis
        The result of :func:`zavorer.analyze`.
    wording : callable, optional
        As :func:`zavorer.format_report` takes it, for the report text the page holds.

    Returns
    -------
    str
        The document (needs plotly: ``pip install 'zavorer[html]'``).
    """
    a = analysis
    data = json.dumps(page_data(a), separators=(",", ":"), allow_nan=False)
    # Inside a script element only "</" could end it early.
    data = data.replace("</", "<\\/")
    tables = "".join(
        f"<details><summary>{html.escape(name)}</summary>{frame}</details>"
        for name, frame in _tables(a)
    )
    report = html.escape(format_report(a, wording))
    return TEMPLATE.format(
        title=html.escape(f"zavorer report: {a.source}"),
        plotly=get_plotlyjs(),
        data=data,
        glue=GLUE,
        style=STYLE,
        tables=tables,
        report=report,
        settings=_settings_table(a),
        fit=html.escape(fit_sentence(a.space) if a.space is not None else "no space: no fit"),
    )


STYLE = """
body{font-family:system-ui,sans-serif;margin:0 1.5em 2em;color:#222}
h1{font-size:1.3em}h2{font-size:1.1em;margin-top:1.6em;border-bottom:1px solid #ddd}
.row{display:flex;flex-wrap:wrap;gap:1em}.row>div{flex:1 1 560px;min-width:0}
.plot{width:100%;height:520px}
.wide{width:100%}table{border-collapse:collapse;font-size:0.85em}
td,th{border:1px solid #ddd;padding:2px 6px;text-align:right}
th{background:#f4f4f4}td:first-child,th:first-child{text-align:left}
tr.pick{cursor:pointer}tr.pick:hover{background:#eef}tr.on{background:#dde8ff}
.scroll{max-height:340px;overflow:auto}.note{color:#555;font-size:0.85em}
pre{font-size:0.8em;background:#fafafa;padding:1em;overflow:auto}
label{font-size:0.9em;margin-right:1em}
"""

TEMPLATE = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval'; style-src 'unsafe-inline'; img-src data: blob:; font-src data:">
<title>{title}</title><style>{style}</style>
<script>{plotly}</script></head>
<body>
<h1>{title}</h1>
<p class="note">Select a unit in the space, an edge or a row of the connections table, a
trajectory or a following pair: the lines behind it are listed under <a href="#lines">Lines</a>.</p>
<h2 id="space-h">Space</h2>
<div class="row"><div id="space" class="plot"></div>
<div><div><label>network <select id="net-source"></select></label>
<label>hide edges below <input id="net-min" type="range" min="0" max="100" value="0">
<span id="net-min-value">0%</span> of the strongest</label></div>
<div id="network" class="plot"></div><p id="net-note" class="note"></p></div></div>
<p id="fit-note" class="note">{fit}</p><p id="units-note" class="note"></p>
<h2>Connections</h2>
<p class="note">Click a row (or an edge's midpoint) to list the lines that made the connection.</p>
<div class="scroll"><table id="connections"></table></div>
<h2>Trajectories</h2>
<div><label>show <select id="traj-filter"></select></label></div>
<div id="trajectories" class="plot wide"></div><p id="traj-note" class="note"></p>
<h2>Following</h2>
<div class="row"><div class="scroll"><table id="following"></table></div>
<div id="sweep" class="plot"></div></div>
<h2 id="lines">Lines</h2>
<p id="lines-title" class="note">Nothing selected.</p>
<div class="scroll"><table id="line-table"></table></div>
<h2>Tables</h2>{tables}
<h2>Report</h2><details><summary>report.txt</summary><pre>{report}</pre></details>
<h2>Settings and provenance</h2>{settings}
<script id="zavorer-data" type="application/json">{data}</script>
<script>{glue}</script>
</body></html>
"""

GLUE = r"""
"use strict";
const D = JSON.parse(document.getElementById("zavorer-data").textContent);
const CONFIG = {displaylogo: false, responsive: true};
const U = D.units, L = D.lines;
const el = (id) => document.getElementById(id);
if (D.unitsNote) el("units-note").textContent = D.unitsNote + ".";
// Plotly's text reads &amp; &lt; &gt; and numeric references only: a quote is &#34;.
const esc = (s) => String(s).replace(/[&<>"]/g, (c) => ({"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&#34;"}[c]));
const fmt = (v) => v === null || v === undefined ? "n/a" : (typeof v === "number" ? (Number.isInteger(v) ? String(v) : v.toPrecision(4)) : String(v));
let selectedUnit = null;

function codesOf(i) { return L.codes.slice(L.offsets[i], L.offsets[i + 1]); }
function showLines(title, rows) {
  if (!L) { el("lines-title").textContent = title + ": " + D.linesNote + "."; el("line-table").innerHTML = ""; return; }
  el("lines-title").textContent = title + ": " + rows.length + " line(s)";
  const head = "<tr><th>conversation</th><th>unit</th><th>line</th><th>codes</th>" + (L.text ? "<th>text</th>" : "") + "</tr>";
  const shown = rows.slice(0, 2000).map((r) => {
    const i = r.line;
    return "<tr data-line='" + i + "'><td>" + esc(L.conversations[L.conversation[i]]) + "</td><td>" + esc(U.name[L.unit[i]]) +
      "</td><td>" + fmt(L.line[i]) + "</td><td>" + esc(codesOf(i).map((c) => D.codes[c]).join(", ")) + "</td>" +
      (L.text ? "<td>" + esc(L.text[i]) + "</td>" : "") + (r.note ? "<td>" + esc(r.note) + "</td>" : "") + "</tr>";
  });
  el("line-table").innerHTML = head + shown.join("") + (rows.length > 2000 ? "<tr><td colspan=5>… and " + (rows.length - 2000) + " more</td></tr>" : "");
}

// The lines that made a connection: under "within" a line carrying both codes; under "across"
// also a line carrying one of them after a line of its window (same conversation) carrying the other.
function connectionLines(c) {
  const [a, b] = D.connections[c];
  const out = [];
  if (!L) return out;
  const has = (i, k) => codesOf(i).includes(k);
  for (let i = 0; i < L.unit.length; i++) {
    let hit = has(i, a) && has(i, b);
    if (!hit && D.reading === "across") {
      for (let j = i - 1; j >= 0 && j > i - D.window && L.conversation[j] === L.conversation[i]; j--) {
        if ((has(i, a) && has(j, b)) || (has(i, b) && has(j, a))) { hit = true; break; }
      }
    }
    if (hit) out.push({line: i});
  }
  return out;
}
function selectConnection(c) {
  document.querySelectorAll("#connections tr.on").forEach((r) => r.classList.remove("on"));
  const row = document.querySelector("#connections tr[data-c='" + c + "']");
  if (row) row.classList.add("on");
  showLines("Connection " + D.connectionNames[c] + " (" + D.reading + " reading)", connectionLines(c));
}

function selectUnit(k) {
  selectedUnit = k;
  const rows = [];
  if (L) for (let i = 0; i < L.unit.length; i++) if (L.unit[i] === k) rows.push({line: i});
  showLines("Unit " + U.name[k] + " (" + (U.group[k] || "no group") + ")", rows);
  const opt = el("net-source");
  let o = opt.querySelector("option[value='unit']");
  if (!o) { o = document.createElement("option"); o.value = "unit"; opt.appendChild(o); }
  o.textContent = "unit: " + U.name[k];
  opt.value = "unit";
  drawNetwork();
  drawTrajectories();
  Plotly.restyle("space", {x: [[U.x[k]]], y: [[U.y[k]]]}, [spaceHighlight]);
}

// Space: one trace per group, then group means with their intervals, then the selected unit.
let spaceHighlight = 0;
function drawSpace() {
  const traces = [];
  const groups = D.groups.length ? D.groups : [""];
  for (const g of groups) {
    const idx = U.name.map((_, k) => k).filter((k) => U.group[k] === g && U.x[k] !== null);
    traces.push({type: "scatter", mode: "markers", name: esc(g) || "units", x: idx.map((k) => U.x[k]), y: idx.map((k) => U.y[k]),
      customdata: idx, marker: {color: D.colours[g], size: 7, opacity: 0.7},
      text: idx.map((k) => "unit " + esc(U.name[k]) + "<br>group " + esc(U.group[k] || "-") + "<br>conversation " + esc(U.conversation[k]) + "<br>" + U.lines[k] + " lines"),
      hoverinfo: "text"});
  }
  const shapes = [];
  for (const s of D.summaries) {
    traces.push({type: "scatter", mode: "markers", name: esc(s.name) + " mean ± CI", x: [s.mean[0]], y: [s.mean[1]],
      marker: {symbol: "square", size: 12, color: D.colours[s.name], line: {color: "black", width: 1}},
      error_x: {type: "data", symmetric: false, array: [s.ci[1][0] - s.mean[0]], arrayminus: [s.mean[0] - s.ci[0][0]], color: D.colours[s.name]},
      error_y: {type: "data", symmetric: false, array: [s.ci[1][1] - s.mean[1]], arrayminus: [s.mean[1] - s.ci[0][1]], color: D.colours[s.name]},
      hoverinfo: "name"});
    if (s.fence[0][0] !== null && s.fence[0][1] !== null)
      shapes.push({type: "rect", x0: s.fence[0][0], x1: s.fence[1][0], y0: s.fence[0][1], y1: s.fence[1][1], line: {color: D.colours[s.name], dash: "dash", width: 1}});
  }
  spaceHighlight = traces.length;
  traces.push({type: "scatter", mode: "markers", name: "selected", x: [], y: [], marker: {size: 16, color: "rgba(0,0,0,0)", line: {color: "black", width: 2}}, hoverinfo: "skip"});
  const layout = {title: {text: "Units in the space (hover: whose; click: select)", font: {size: 13}}, shapes,
    xaxis: {title: {text: D.axes[0] || "axis 1", font: {size: 10}}, zeroline: true}, yaxis: {title: {text: D.axes[1] || "axis 2", font: {size: 10}}},
    legend: {font: {size: 10}}, margin: {t: 40}};
  Plotly.newPlot("space", traces, layout, CONFIG);
  el("space").on("plotly_click", (ev) => { const p = ev.points[0]; if (p && p.customdata !== undefined) selectUnit(p.customdata); });
  // The unit under the pointer, for whoever drives the page (a test, a screen reader).
  el("space").on("plotly_hover", (ev) => { const p = ev.points[0]; if (p && p.customdata !== undefined) el("space").dataset.hovered = p.customdata; });
}

// Networks: edges binned by width (one trace per bin), clickable midpoints, code labels.
function networkWeights() {
  const src = el("net-source").value;
  if (src === "unit" && selectedUnit !== null) {
    const w = new Array(D.connections.length).fill(0);
    const [ix, v] = D.networks.units[selectedUnit];
    ix.forEach((c, j) => { w[c] = v[j]; });
    return {w, name: "unit " + U.name[selectedUnit], signed: false, colour: D.colours[U.group[selectedUnit]]};
  }
  if (src === "difference") return {w: D.networks.difference.weights, name: "difference " + D.networks.difference.name, signed: true};
  const g = src.slice(6);
  return {w: D.networks.groups[g], name: "mean network of " + g, signed: false, colour: D.colours[g] || D.colours[""]};
}
function drawNetwork() {
  const {w, name, signed, colour: own} = networkWeights();
  const top = Math.max(1e-12, ...w.map((x) => Math.abs(x || 0)));
  const cut = top * el("net-min").value / 100;
  el("net-min-value").textContent = el("net-min").value + "%";
  let edges = w.map((x, c) => [Math.abs(x || 0), c]).filter((e) => e[0] > 0 && e[0] >= cut).sort((a, b) => b[0] - a[0]);
  const total = edges.length;
  edges = edges.slice(0, D.maxEdges);
  const P = D.codePositions, traces = [];
  const bins = 5;
  for (let b = 0; b < bins; b++) for (const sign of signed ? [1, -1] : [1]) {
    const xs = [], ys = [];
    for (const [m, c] of edges) {
      const bin = Math.min(bins - 1, Math.floor(bins * m / top));
      if (bin !== b || (signed && Math.sign(w[c]) !== sign)) continue;
      const [i, j] = D.connections[c];
      xs.push(P[i][0], P[j][0], null); ys.push(P[i][1], P[j][1], null);
    }
    if (!xs.length) continue;
    const colour = signed ? D.colours[sign > 0 ? D.networks.difference.plus : D.networks.difference.minus] : own;
    traces.push({type: "scatter", mode: "lines", x: xs, y: ys, line: {width: 1 + 8 * (b + 0.5) / bins, color: colour}, opacity: 0.6, hoverinfo: "skip",
      name: (signed ? esc("stronger in " + (sign > 0 ? D.networks.difference.plus : D.networks.difference.minus)) + ", " : "") + "|w| ≈ " + (top * (b + 0.5) / bins).toPrecision(2), showlegend: true});
  }
  traces.push({type: "scatter", mode: "markers", x: edges.map(([, c]) => (P[D.connections[c][0]][0] + P[D.connections[c][1]][0]) / 2),
    y: edges.map(([, c]) => (P[D.connections[c][0]][1] + P[D.connections[c][1]][1]) / 2), customdata: edges.map(([, c]) => c),
    text: edges.map(([, c]) => esc(D.connectionNames[c]) + ": " + fmt(w[c])), hoverinfo: "text", marker: {size: 8, color: "rgba(0,0,0,0.15)"}, name: "edges (click)", showlegend: false});
  traces.push({type: "scatter", mode: "markers+text", x: P.map((p) => p[0]), y: P.map((p) => p[1]), text: D.codes.map(esc), textposition: "top right",
    textfont: {size: D.codes.length > 30 ? 8 : 11}, marker: {size: 8, color: "black"}, hoverinfo: "text", name: "codes", showlegend: false});
  Plotly.react("network", traces, {title: {text: esc(name), font: {size: 13}}, xaxis: {visible: false}, yaxis: {visible: false, scaleanchor: "x"},
    legend: {title: {text: "edge weight"}, font: {size: 9}}, margin: {t: 40}, hovermode: "closest"}, CONFIG);
  el("net-note").textContent = "Edges drawn: " + edges.length + " of " + total + " above the cut" + (total > edges.length ? " (the " + D.maxEdges + " strongest; every connection is in the table below)" : "") +
    ". Codes sit at the mean loading of their connections on axes 1 and 2.";
}

function drawConnections() {
  const order = D.weight.map((_, c) => c).sort((a, b) => D.weight[b] - D.weight[a]);
  el("connections").innerHTML = "<tr><th>connection</th><th>weight (" + D.reading + ")</th><th>share</th></tr>" +
    order.map((c) => "<tr class='pick' data-c='" + c + "'><td>" + esc(D.connectionNames[c]) + "</td><td>" + fmt(D.weight[c]) + "</td><td>" + (100 * D.share[c]).toFixed(1) + "%</td></tr>").join("");
  el("connections").addEventListener("click", (ev) => { const r = ev.target.closest("tr[data-c]"); if (r) selectConnection(Number(r.dataset.c)); });
}

// Trajectories: axis 1 over the fraction of the conversation, filtered by group or conversation.
// A trajectory's times: its grid of points spaced evenly between the two ends the data give.
for (const t of D.trajectories) { const [a, b] = t.t, n = t.x.length; t.t = t.x.map((_, k) => k === n - 1 ? b : a + (b - a) * k / (n - 1)); }
function drawTrajectories() {
  const f = el("traj-filter").value;
  let ts = D.trajectories.filter((t) => f === "all" || t.group === f.slice(6) && f.startsWith("group ") || t.conversation === f.slice(13) && f.startsWith("conversation "));
  const all = ts.length;
  if (ts.length > D.maxTrajectories) { const step = ts.length / D.maxTrajectories; ts = Array.from({length: D.maxTrajectories}, (_, k) => ts[Math.floor(k * step)]); }
  const traces = ts.map((t) => ({type: "scatter", mode: "lines", x: t.t, y: t.x, line: {color: D.colours[t.group], width: t.unit === selectedUnit ? 4 : 1.2},
    opacity: t.unit === selectedUnit ? 1 : 0.5, customdata: t.t.map(() => t.unit), hoverinfo: "text", text: t.t.map(() => esc(U.name[t.unit]) + " in " + esc(t.conversation)), showlegend: false}));
  const mine = D.trajectories.filter((t) => t.unit === selectedUnit && !ts.includes(t));
  for (const t of mine) traces.push({type: "scatter", mode: "lines", x: t.t, y: t.x, line: {color: "black", width: 4}, hoverinfo: "skip", showlegend: false});
  Plotly.react("trajectories", traces, {title: {text: "Axis 1 over the conversation (time as a fraction of each conversation)", font: {size: 13}},
    xaxis: {title: {text: "fraction of the conversation"}, range: [0, 1]}, yaxis: {title: {text: D.axes[0] || "axis 1", font: {size: 11}}}, margin: {t: 40}}, CONFIG);
  el("traj-note").textContent = "Drawn: " + ts.length + " of " + all + " trajectories" + (all > ts.length ? " (an even sample; choose a group or conversation to see all of it)" : "") + ".";
}

// Following: pairs by q-value; a pair's sweep and the leader's lines matched with the follower's.
function drawFollowing() {
  const order = D.following.map((_, k) => k).sort((a, b) => (D.following[a].q ?? 2) - (D.following[b].q ?? 2) || (D.following[a].p ?? 2) - (D.following[b].p ?? 2));
  el("following").innerHTML = "<tr><th>conversation</th><th>leader</th><th>follower</th><th>lag</th><th>p</th><th>q</th></tr>" +
    order.slice(0, 1000).map((k) => { const f = D.following[k]; return "<tr class='pick' data-f='" + k + "'><td>" + esc(f.conversation) + "</td><td>" + esc(U.name[f.leader]) + "</td><td>" + esc(U.name[f.follower]) +
      "</td><td>" + fmt(f.best) + "</td><td>" + fmt(f.p) + "</td><td>" + fmt(f.q) + "</td></tr>"; }).join("");
  el("following").addEventListener("click", (ev) => { const r = ev.target.closest("tr[data-f]"); if (r) selectPair(Number(r.dataset.f)); });
}
function selectPair(k) {
  const f = D.following[k], lags = f.sweep.map((_, j) => j - f.maxLag);
  const sig = f.q !== null && f.q < D.alpha;
  if (!f.sweep.length) {
    el("sweep").textContent = U.name[f.leader] + " → " + U.name[f.follower] + ": best lag " + fmt(f.best) + ", p " + fmt(f.p) + ", q " + fmt(f.q) + (sig ? " (significant)" : "") + "; " + D.linesNote + ".";
  } else {
  const best = f.best === null ? [] : [f.best, -f.best];
  Plotly.react("sweep", [{type: "scatter", mode: "lines+markers", x: lags, y: f.sweep, name: "mean distance", connectgaps: false},
    {type: "scatter", mode: "markers", x: best, y: best.map((l) => f.sweep[l + f.maxLag]), marker: {size: 14, symbol: ["star", "circle-open"], color: sig ? "#d62728" : "#888"}, name: "the pair's lag, back and ahead"}],
    {title: {text: esc(U.name[f.leader]) + " → " + esc(U.name[f.follower]) + ": " + esc(f.result) + ", lag " + fmt(f.best) + (f.beyond ? " or beyond" : "") + ", p " + fmt(f.p) + ", q " + fmt(f.q), font: {size: 12}},
     xaxis: {title: {text: "lag l (lines): > 0 the leader's line l back, < 0 its line l ahead"}}, yaxis: {title: {text: "mean distance (lines' own networks)"}}, margin: {t: 40}}, CONFIG);
  }
  // The follower's lines and the leader's latest line at least `best` lines before each.
  const lag = f.best || 0, rows = [];
  if (!L) { showLines("Following " + U.name[f.leader] + " → " + U.name[f.follower], rows); return; }
  const conv = L.conversations.indexOf(f.conversation);
  const idx = []; for (let i = 0; i < L.unit.length; i++) if (L.conversation[i] === conv) idx.push(i);
  const pos = new Map(idx.map((i, p) => [i, p]));
  const leaderAt = idx.filter((i) => L.unit[i] === f.leader);
  for (const i of idx) {
    if (L.unit[i] !== f.follower) continue;
    let m = null;
    for (const j of leaderAt) { if (pos.get(j) <= pos.get(i) - lag) m = j; else break; }
    if (m !== null) { rows.push({line: m, note: "leader"}); rows.push({line: i, note: "follower, " + lag + " line(s) later or more"}); }
  }
  showLines("Following " + U.name[f.leader] + " → " + U.name[f.follower] + " at lag " + lag + " (matched pairs of lines)", rows);
}

function setup() {
  const src = el("net-source");
  for (const g of Object.keys(D.networks.groups)) { const o = document.createElement("option"); o.value = "group " + g; o.textContent = "mean network: " + g; src.appendChild(o); }
  if (D.networks.difference) { const o = document.createElement("option"); o.value = "difference"; o.textContent = "difference: " + D.networks.difference.name; src.appendChild(o); }
  src.addEventListener("change", drawNetwork);
  el("net-min").addEventListener("input", drawNetwork);
  const tf = el("traj-filter");
  const opts = ["all"].concat(D.groups.map((g) => "group " + g), [...new Set(D.trajectories.map((t) => t.conversation))].map((c) => "conversation " + c));
  for (const v of opts) { const o = document.createElement("option"); o.value = v; o.textContent = v; tf.appendChild(o); }
  tf.addEventListener("change", drawTrajectories);
  if (D.axes.length) drawSpace(); else el("space").textContent = "No space: see the report.";
  drawNetwork();
  el("network").on("plotly_click", (ev) => { const p = ev.points[0]; if (p && p.customdata !== undefined && typeof p.customdata === "number" && p.data.name === "edges (click)") selectConnection(p.customdata); });
  drawConnections();
  drawTrajectories();
  el("trajectories").on("plotly_click", (ev) => { const p = ev.points[0]; if (p && p.customdata !== undefined) selectUnit(p.customdata); });
  drawFollowing();
  if (D.following.length) selectPair(0);
  document.body.dataset.ready = "1";
}
setup();
"""
