"""Coded conversations that share with real talk what breaks naive tests.

A line is spoken by one speaker; its codes come from a latent topic. Every topic has its own
typical code combination (most lines carry no code or one, some two or three), and the chance
of each topic on a line is a softmax of logits summed from:

- a base mixture shared by every table;
- a topic drift shared by everyone in the conversation, linear in the line's position
  (``drift`` is the change of the logits from the first line to the last along ``TOWARDS``);
- random effects of the higher cluster (a play, a class), the conversation and the speaker;
- an AR(1) latent per speaker, stepped at each of the speaker's own lines, so that a speaker's
  topics are autocorrelated;
- optionally an AR(1) latent of the conversation, stepped at every line: topic episodes that
  every speaker shares for a while;
- a group effect along ``GROUP_DIRECTION``, planted on every line of a group's conversations
  (``effect_level="conversation"``) or on the lines of the group's units (``"unit"``).

Turns follow unequal talkativeness (log-normal weights) and runs (the speaker keeps the floor
with probability ``runs``); conversations differ in length. A planted echo makes a follower
repeat, in a share of its lines, the leader's latest line at least ``l`` lines earlier (the
matching the following sweep uses); a stray unit speaks one line under a name with a trailing
space. Every table is a function of (scenario, seed) only.
"""

from __future__ import annotations

import bisect
import itertools
import zlib
from dataclasses import dataclass, fields
from typing import Literal

import numpy as np
import pandas as pd
from scipy import signal

__all__ = [
    "CODES",
    "NESTED",
    "TOPICS",
    "TOWARDS",
    "GROUP_DIRECTION",
    "DRIFT",
    "GROUP_NAMES",
    "Scenario",
    "Echo",
    "Table",
    "generate",
    "stream",
]

CODES = ("Claim", "Evidence", "Method", "Result", "Design", "Critique", "Plan", "Social")
# A sub-code coded only on lines that carry its parent, for scenarios that nest one.
NESTED = ("Detail", "Method")
TOPICS = ("data", "argument", "design", "organising", "small talk")
# Chance that a line on a topic (row) carries a code (column), over a background of 2 %.
PROFILES = np.array(
    [
        # Claim Evid. Method Result Design Crit. Plan Social
        [0.00, 0.70, 0.50, 0.35, 0.00, 0.00, 0.00, 0.00],  # data
        [0.70, 0.45, 0.00, 0.10, 0.00, 0.20, 0.00, 0.00],  # argument
        [0.00, 0.00, 0.00, 0.00, 0.75, 0.50, 0.15, 0.00],  # design
        [0.00, 0.00, 0.05, 0.00, 0.00, 0.00, 0.70, 0.45],  # organising
        [0.00, 0.00, 0.00, 0.00, 0.00, 0.00, 0.05, 0.40],  # small talk
    ]
)
BACKGROUND = 0.02
BASE = np.log(np.array([0.25, 0.20, 0.20, 0.15, 0.20]))
# Shared drift: from data and argument towards design and organising (logits, end − start).
TOWARDS = np.array([-1.0, -0.5, 0.5, 1.0, 0.0])
# A planted group difference: more argument, less organising for the later groups.
GROUP_DIRECTION = np.array([0.0, 1.0, 0.0, -1.0, 0.0])
DRIFT = {"none": 0.0, "moderate": 1.5, "strong": 3.0}
GROUP_NAMES = ("A", "B", "C", "D")
Design = Literal["between", "within", "cluster"]
Level = Literal["conversation", "unit"]


@dataclass(frozen=True)
class Scenario:
    """Every knob of a generated table, and how the table is analysed.

    Attributes
    ----------
    name : str
        Short name (also the stream's key: two scenarios of one name draw alike).
    purpose : str
        One line for the documentation: what the scenario holds and what it calibrates.
    conversations : int
        Conversations in the table (with clusters: a multiple of ``clusters``).
    lines : (int, int)
        Shortest and longest conversation, in lines; lengths are log-uniform between them.
    speakers : (int, int)
        Fewest and most speakers of a conversation.
    talk_spread : float
        SD of the speakers' log talkativeness (0: everyone equally talkative).
    runs : float
        Chance that the speaker of a line also speaks the next one.
    drift : float
        Change of the topic logits along ``TOWARDS`` from a conversation's first line to its
        last, shared by all its speakers (``DRIFT`` names 0, 1.5 and 3).
    conversation_sd, speaker_sd, cluster_sd : float
        SD of the random effects on every topic logit: per conversation, per speaker (kept over
        all their conversations) and per higher cluster.
    latent_sd, ar : float
        Stationary SD and lag-1 coefficient of every speaker's AR(1) latent (per topic logit,
        stepped at each of the speaker's lines; ``latent_sd`` 0: none).
    episode_sd, episode_ar : float
        The same for a latent of the conversation, stepped at every line (topic episodes
        shared by the speakers; ``episode_sd`` 0: none).
    groups : int
        Number of groups (at least 2).
    design : {"between", "within", "cluster"}
        Groups vary between conversations (teams), within them (speakers of one conversation
        in different groups) or between higher clusters.
    shares : tuple of float or None
        Share of conversations (between), speakers (within) or clusters (cluster) in each
        group; ``None``: equal.
    group_effect : float
        Difference of the topic logits along ``GROUP_DIRECTION`` between neighbouring groups
        (0: no group effect).
    effect_level : {"conversation", "unit"}
        Where the group effect sits: on every line of a group's conversations (groups that do
        not vary within a conversation) or on the lines of a group's units.
    clusters : int
        Higher clusters (plays, classes) holding ``conversations / clusters`` conversations
        each (0: none). Speakers belong to a cluster's cast and speak in several of its
        conversations.
    cast : int
        Speakers in a cluster's cast.
    echo_rates : tuple of float
        Shares of the follower's lines that repeat the leader's (empty: no echo).
    echo_lags : tuple of (int, int)
        Lag ranges of the echo: each repeated line takes the leader's latest line at least
        ``l`` lines earlier, ``l`` uniform in the range.
    echo_in : {"all", "one"}
        An echo pair in every conversation (rates × lags cycled over them in a seeded order),
        or in one conversation only, of ``echo_lines`` lines.
    echo_lines : int
        Length of that conversation (``echo_in="one"``).
    stray_unit : bool
        Add a unit of one line whose name is another speaker's with a trailing space.
    nested : bool
        Add the code ``NESTED[0]``, coded on half the lines that carry ``NESTED[1]`` only.
    rotate : bool
        Analyse with the space rotated to the first two groups.
    permutations : int
        Permutations of the following test (0: no test; the table is analysed faster).
    tables : float
        Share of the runner's ``--tables`` this scenario gets (power needs fewer than type-I
        error).
    """

    name: str
    purpose: str
    conversations: int = 16
    lines: tuple[int, int] = (80, 240)
    speakers: tuple[int, int] = (3, 5)
    talk_spread: float = 0.6
    runs: float = 0.3
    drift: float = 0.0
    conversation_sd: float = 0.0
    speaker_sd: float = 0.0
    cluster_sd: float = 0.0
    latent_sd: float = 0.0
    ar: float = 0.0
    episode_sd: float = 0.0
    episode_ar: float = 0.0
    groups: int = 2
    design: Design = "between"
    shares: tuple[float, ...] | None = None
    group_effect: float = 0.0
    effect_level: Level = "conversation"
    clusters: int = 0
    cast: int = 6
    echo_rates: tuple[float, ...] = ()
    echo_lags: tuple[tuple[int, int], ...] = ()
    echo_in: Literal["all", "one"] = "all"
    echo_lines: int = 600
    stray_unit: bool = False
    nested: bool = False
    rotate: bool = False
    permutations: int = 0
    tables: float = 1.0

    def __post_init__(self) -> None:
        if not 2 <= self.groups <= len(GROUP_NAMES):
            raise ValueError(f"{self.name}: groups must be 2 … {len(GROUP_NAMES)}")
        if self.shares is not None and (
            len(self.shares) != self.groups or abs(sum(self.shares) - 1.0) > 1e-9
        ):
            raise ValueError(f"{self.name}: shares must be one per group, summing to 1")
        if self.design == "between" and self.clusters:
            raise ValueError(f"{self.name}: with clusters, groups vary between or within them")
        if self.design == "cluster" and self.clusters < self.groups:
            raise ValueError(f"{self.name}: groups between clusters need clusters >= groups")
        if self.clusters and self.conversations % self.clusters:
            raise ValueError(f"{self.name}: conversations must be a multiple of clusters")
        if self.clusters and self.cast < self.speakers[1]:
            raise ValueError(f"{self.name}: a conversation cannot have more speakers than the cast")
        if self.group_effect and self.effect_level == "conversation" and self.design == "within":
            raise ValueError(f"{self.name}: a conversation-level effect needs groups between")
        if bool(self.echo_rates) != bool(self.echo_lags):
            raise ValueError(f"{self.name}: an echo needs rates and lags")
        if not (0.0 <= self.ar < 1.0 and 0.0 <= self.episode_ar < 1.0):
            raise ValueError(f"{self.name}: ar and episode_ar must be in [0, 1)")
        if self.speakers[0] < 2 or self.lines[0] < 10:
            raise ValueError(f"{self.name}: conversations need two speakers and ten lines")

    @property
    def echo(self) -> bool:
        """Whether the scenario plants echoes."""
        return bool(self.echo_rates)

    def knobs(self) -> dict[str, object]:
        """The generator's parameters that differ from their defaults (for the documentation)."""
        out: dict[str, object] = {}
        for f in fields(self):
            if f.name in ("name", "purpose", "tables"):
                continue
            value = getattr(self, f.name)
            if value != f.default:
                out[f.name] = value
        return out


@dataclass(frozen=True)
class Echo:
    """A planted echo: the follower repeats the leader's lines.

    Attributes
    ----------
    conversation, leader, follower : str
        The pair.
    rate : float
        Planted share of the follower's lines that repeat a leader's line.
    lags : (int, int)
        The range the lag of each repeated line was drawn from.
    lines : int
        Lines of the conversation.
    repeats : int
        The follower's lines that are repeats.
    """

    conversation: str
    leader: str
    follower: str
    rate: float
    lags: tuple[int, int]
    lines: int
    repeats: int


@dataclass(frozen=True)
class Table:
    """A generated table and what was planted in it.

    Attributes
    ----------
    frame : pandas.DataFrame
        Columns ``conversation``, ``speaker``, ``condition``, ``line``, ``play`` (with
        clusters) and one 0/1 column per code.
    codes : tuple of str
        The code columns.
    cluster : str or None
        The higher cluster's column (``"play"``), if any.
    echoes : tuple of Echo
        The planted echoes.
    nested : (str, str) or None
        The planted (sub-code, parent).
    stray : str or None
        The name of the one-line unit.
    """

    frame: pd.DataFrame
    codes: tuple[str, ...]
    cluster: str | None
    echoes: tuple[Echo, ...]
    nested: tuple[str, str] | None
    stray: str | None


def stream(scenario: Scenario, seed: int) -> np.random.Generator:
    """The random stream of one table: the seed and the scenario's name."""
    key = zlib.crc32(scenario.name.encode("utf-8"))
    return np.random.default_rng(np.random.SeedSequence([seed, key]))


def _split(n: int, shares: tuple[float, ...] | None, groups: int, at_least: int) -> list[int]:
    """``n`` items in ``groups`` parts by ``shares`` (largest remainders), each >= ``at_least``."""
    s = np.full(groups, 1.0 / groups) if shares is None else np.asarray(shares)
    raw = s * n
    counts = np.floor(raw).astype(int)
    for k in np.argsort(-(raw - counts), kind="stable")[: n - counts.sum()]:
        counts[k] += 1
    for k in range(groups):  # take from the largest part what a small one lacks
        while counts[k] < at_least and counts.max() > at_least:
            counts[int(np.argmax(counts))] -= 1
            counts[k] += 1
    return [int(c) for c in counts]


@dataclass
class _Conversation:
    name: str
    cluster: int
    speakers: list[str]
    groups: dict[str, int]
    length: int
    echo: tuple[str, str, float, tuple[int, int]] | None = None


def _layout(sc: Scenario, rng: np.random.Generator) -> tuple[list[_Conversation], dict[str, int]]:
    """Conversations, their speakers and every unit's group."""
    lo, hi = sc.lines
    lengths = np.exp(rng.uniform(np.log(lo), np.log(hi + 1), sc.conversations)).astype(int)
    lengths = np.clip(lengths, lo, hi)
    convs: list[_Conversation] = []
    if sc.clusters:
        per = sc.conversations // sc.clusters
        cluster_group = np.repeat(
            np.arange(sc.groups), _split(sc.clusters, sc.shares, sc.groups, 1)
        )
        cluster_group = rng.permutation(cluster_group)
        for c in range(sc.clusters):
            cast = [f"p{c + 1}-s{k + 1}" for k in range(sc.cast)]
            for j in range(per):
                n = int(rng.integers(sc.speakers[0], sc.speakers[1] + 1))
                who = sorted(rng.choice(cast, size=n, replace=False).tolist())
                convs.append(
                    _Conversation(f"p{c + 1}-sc{j + 1}", c, who, {}, int(lengths[c * per + j]))
                )
    else:
        for i in range(sc.conversations):
            n = int(rng.integers(sc.speakers[0], sc.speakers[1] + 1))
            who = [f"c{i + 1:02d}-s{k + 1}" for k in range(n)]
            convs.append(_Conversation(f"c{i + 1:02d}", i, who, {}, int(lengths[i])))
    group_of: dict[str, int] = {}
    if sc.design == "between":
        labels = rng.permutation(
            np.repeat(np.arange(sc.groups), _split(len(convs), sc.shares, sc.groups, 1))
        )
        for conv, g in zip(convs, labels):
            conv.groups = {s: int(g) for s in conv.speakers}
    elif sc.design == "cluster":
        for conv in convs:
            g = int(cluster_group[conv.cluster])
            conv.groups = {s: g for s in conv.speakers}
    else:
        for conv in convs:
            if sc.clusters:  # a cast member keeps one group over the cluster's conversations
                for s in conv.speakers:
                    group_of.setdefault(s, int(rng.integers(sc.groups)))
                conv.groups = {s: group_of[s] for s in conv.speakers}
            else:
                parts = _split(len(conv.speakers), sc.shares, sc.groups, 1)
                labels = rng.permutation(np.repeat(np.arange(sc.groups), parts))
                conv.groups = {s: int(g) for s, g in zip(conv.speakers, labels)}
    for conv in convs:
        group_of.update(conv.groups)
    return convs, group_of


def _plant_echoes(sc: Scenario, convs: list[_Conversation], rng: np.random.Generator) -> None:
    """Choose every echo's conversation, pair, rate and lag range."""
    if not sc.echo:
        return
    combos = list(itertools.product(sc.echo_rates, sc.echo_lags))
    if sc.echo_in == "one":
        chosen = [convs[int(rng.integers(len(convs)))]]
        chosen[0].length = sc.echo_lines
    else:
        chosen = [convs[k] for k in rng.permutation(len(convs))]
    start = int(rng.integers(len(combos)))
    for k, conv in enumerate(chosen):
        leader, follower = rng.choice(conv.speakers, size=2, replace=False).tolist()
        rate, lags = combos[(start + k) % len(combos)]
        conv.echo = (leader, follower, rate, lags)


def _turns(
    conv: _Conversation, talk: dict[str, float], runs: float, rng: np.random.Generator
) -> np.ndarray:
    """Who speaks each line: the speaker keeps the floor with probability ``runs``, else
    hands it to another, chosen by talkativeness."""
    weights = np.array([talk[s] for s in conv.speakers])
    # The distribution of the next speaker given the current one (who cannot be chosen).
    others = np.tile(weights, (len(weights), 1))
    np.fill_diagonal(others, 0.0)
    cdf = np.cumsum(others / others.sum(axis=1, keepdims=True), axis=1).tolist()
    first = np.cumsum(weights / weights.sum()).tolist()
    keep = (rng.random(conv.length) < runs).tolist()
    u = rng.random(conv.length).tolist()
    current = min(bisect.bisect_right(first, u[0]), len(weights) - 1)
    who = [current]
    for i in range(1, conv.length):
        if not keep[i]:
            current = min(bisect.bisect_right(cdf[current], u[i]), len(weights) - 1)
        who.append(current)
    return np.array(conv.speakers, dtype=object)[who]


def _ar1(
    previous: np.ndarray, steps: int, coefficient: float, sd: float, rng: np.random.Generator
) -> np.ndarray:
    """``steps`` further values of a stationary AR(1) (one column per topic) after ``previous``."""
    shocks = np.sqrt(1.0 - coefficient**2) * sd * rng.standard_normal((steps, len(previous)))
    return signal.lfilter(
        [1.0], [1.0, -coefficient], shocks, axis=0, zi=coefficient * previous[None, :]
    )[0]


def _draw(probabilities: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    """One category per row of a matrix of probabilities (inverse CDF)."""
    cdf = np.cumsum(probabilities, axis=1)
    u = rng.random(len(probabilities)) * cdf[:, -1]
    return np.minimum((cdf < u[:, None]).sum(axis=1), probabilities.shape[1] - 1)


def _conversation(
    sc: Scenario,
    conv: _Conversation,
    fixed: np.ndarray,
    talk: dict[str, float],
    speaker_effect: dict[str, np.ndarray],
    latent: dict[str, np.ndarray],
    rng: np.random.Generator,
) -> tuple[np.ndarray, np.ndarray, Echo | None]:
    """Who speaks every line of one conversation, the codes of each, and its echo."""
    n, t = conv.length, len(TOPICS)
    who = _turns(conv, talk, sc.runs, rng)
    logits = np.tile(fixed, (n, 1))
    logits += sc.drift * (np.arange(n) / max(n - 1, 1) - 0.5)[:, None] * TOWARDS
    if sc.episode_sd:
        start = sc.episode_sd * rng.standard_normal(t)
        logits += _ar1(start, n, sc.episode_ar, sc.episode_sd, rng)
    centre = (sc.groups - 1) / 2.0
    for s in conv.speakers:
        mine = np.flatnonzero(who == s)
        logits[mine] += speaker_effect[s]
        if sc.group_effect:
            logits[mine] += sc.group_effect * (conv.groups[s] - centre) * GROUP_DIRECTION
        if sc.latent_sd and len(mine):
            # The speaker's latent carries on from their last line, in this or an earlier
            # conversation of their cluster.
            path = _ar1(latent[s], len(mine), sc.ar, sc.latent_sd, rng)
            logits[mine] += path
            latent[s] = path[-1]
    p = np.exp(logits - logits.max(axis=1, keepdims=True))
    topic = _draw(p, rng)
    codes = len(CODES) + (1 if sc.nested else 0)
    lines = np.zeros((n, codes), dtype=np.int64)
    profiles = np.maximum(PROFILES, BACKGROUND)
    lines[:, : len(CODES)] = rng.random((n, len(CODES))) < profiles[topic]
    if sc.nested:
        parent = lines[:, CODES.index(NESTED[1])] == 1
        lines[:, -1] = parent & (rng.random(n) < 0.5)
    if conv.echo is None:
        return who, lines, None
    leader, follower, rate, lags = conv.echo
    lead = np.flatnonzero(who == leader)
    fol = np.flatnonzero(who == follower)
    echoed = rng.random(len(fol)) < rate
    lag = rng.integers(lags[0], lags[1] + 1, len(fol))
    # The leader's latest line at least `lag` lines back, as the following sweep matches it;
    # the leader never repeats, so a copied line is always one the topics drew.
    k = np.searchsorted(lead, fol - lag, side="right") - 1
    copy = echoed & (k >= 0)
    lines[fol[copy]] = lines[lead[k[copy]]]
    echo = Echo(conv.name, leader, follower, rate, lags, n, int(copy.sum()))
    return who, lines, echo


def generate(scenario: Scenario, seed: int) -> Table:
    """One table of a scenario.

    Parameters
    ----------
    scenario : Scenario
        The knobs.
    seed : int
        The table's seed; the same (scenario, seed) gives the same table.

    Returns
    -------
    Table
    """
    sc = scenario
    rng = stream(sc, seed)
    convs, group_of = _layout(sc, rng)
    _plant_echoes(sc, convs, rng)
    t = len(TOPICS)
    speakers = sorted(group_of)
    talk = dict(zip(speakers, np.exp(sc.talk_spread * rng.standard_normal(len(speakers)))))
    speaker_effect = {s: sc.speaker_sd * rng.standard_normal(t) for s in speakers}
    latent = {s: sc.latent_sd * rng.standard_normal(t) for s in speakers}
    cluster_effect = sc.cluster_sd * rng.standard_normal((max(sc.clusters, 1), t))
    codes = CODES + ((NESTED[0],) if sc.nested else ())
    columns: dict[str, list[np.ndarray]] = {"conversation": [], "speaker": [], "play": []}
    rows: list[np.ndarray] = []
    echoes: list[Echo] = []
    for conv in convs:
        fixed = BASE + sc.conversation_sd * rng.standard_normal(t)
        if sc.clusters:
            fixed = fixed + cluster_effect[conv.cluster]
        who, lines, echo = _conversation(sc, conv, fixed, talk, speaker_effect, latent, rng)
        if echo is not None:
            echoes.append(echo)
        columns["conversation"].append(np.full(conv.length, conv.name, dtype=object))
        columns["speaker"].append(who)
        columns["play"].append(np.full(conv.length, f"p{conv.cluster + 1}", dtype=object))
        rows.append(lines)
    speaker = np.concatenate(columns["speaker"])
    conversation = np.concatenate(columns["conversation"])
    frame = pd.DataFrame(
        {
            "conversation": conversation,
            "speaker": speaker,
            "condition": [GROUP_NAMES[group_of[s]] for s in speaker],
            "line": np.concatenate([np.arange(1, c.length + 1) for c in convs]),
        }
    )
    if sc.clusters:
        frame["play"] = np.concatenate(columns["play"])
    frame = pd.concat([frame, pd.DataFrame(np.vstack(rows), columns=list(codes))], axis=1)
    stray = None
    if sc.stray_unit:
        frame, stray = _add_stray(frame, codes, rng)
    return Table(
        frame=frame,
        codes=codes,
        cluster="play" if sc.clusters else None,
        echoes=tuple(echoes),
        nested=NESTED if sc.nested else None,
        stray=stray,
    )


def _add_stray(
    frame: pd.DataFrame, codes: tuple[str, ...], rng: np.random.Generator
) -> tuple[pd.DataFrame, str]:
    """One line inside a conversation by a phantom unit: a speaker's name with a trailing space."""
    at = int(rng.integers(len(frame)))
    row = frame.iloc[[at]].copy()
    name = f"{row['speaker'].iloc[0]} "
    row["speaker"] = name
    row[list(codes)] = 0
    picked = rng.choice(len(CODES), size=2, replace=False)
    row[[CODES[k] for k in picked]] = 1
    conv = row["conversation"].iloc[0]
    out = pd.concat([frame.iloc[: at + 1], row, frame.iloc[at + 1 :]], ignore_index=True)
    inside = (out["conversation"] == conv).to_numpy()
    out.loc[inside, "line"] = np.arange(1, int(inside.sum()) + 1)
    return out, name
