"""The scenarios of ``make calibrate``: null tables for type-I error, planted effects for power."""

from __future__ import annotations

from .generator import DRIFT, Scenario

__all__ = ["SCENARIOS", "POWER", "by_name"]

# What real talk has: conversations and speakers differ, and a speaker's topics persist.
REAL = dict(conversation_sd=0.5, speaker_sd=0.4, latent_sd=1.2, ar=0.85)
# A higher cluster: six plays of four scenes, characters speaking in several scenes of theirs.
PLAYS = dict(
    conversations=24,
    clusters=6,
    cast=6,
    lines=(60, 160),
    design="cluster",
    cluster_sd=0.5,
    conversation_sd=0.3,
    speaker_sd=0.4,
    latent_sd=1.2,
    ar=0.85,
)
# Power scenarios run on this share of the null scenarios' tables.
POWER = 0.4

SCENARIOS: tuple[Scenario, ...] = (
    Scenario(
        "independent",
        "lines independent given the topic mixture: no drift, no random effects, no "
        "autocorrelation; groups between conversations",
        permutations=999,
    ),
    Scenario(
        "conversation-effects",
        "conversation and speaker random effects; groups between conversations",
        conversation_sd=0.6,
        speaker_sd=0.4,
    ),
    Scenario(
        "autocorrelated",
        "speakers with strongly autocorrelated topics (AR(1), 0.9 per own line) and speaker "
        "effects",
        speaker_sd=0.4,
        latent_sd=1.5,
        ar=0.9,
        permutations=999,
    ),
    Scenario(
        "drift-moderate",
        "a moderate topic drift shared by each conversation, with conversation and speaker "
        "effects and AR(1) speakers",
        drift=DRIFT["moderate"],
        permutations=999,
        **REAL,
    ),
    Scenario(
        "drift-strong",
        "a strong shared topic drift, with conversation and speaker effects and AR(1) speakers",
        drift=DRIFT["strong"],
        permutations=999,
        **REAL,
    ),
    Scenario(
        "topic-episodes",
        "topic episodes shared by the speakers for some twenty lines (a conversation AR(1), "
        "0.95 per line), with conversation and speaker effects and AR(1) speakers",
        episode_sd=1.0,
        episode_ar=0.95,
        permutations=999,
        **REAL,
    ),
    Scenario(
        "few-conversations-12",
        "12 conversations (6 per group), with conversation and speaker effects",
        conversations=12,
        **REAL,
    ),
    Scenario(
        "few-conversations-6",
        "6 conversations (3 per group), with conversation and speaker effects",
        conversations=6,
        **REAL,
    ),
    Scenario(
        "unbalanced",
        "4 conversations of one group against 12 of the other",
        shares=(0.25, 0.75),
        **REAL,
    ),
    Scenario(
        "within-conversations",
        "groups within conversations (speakers of both groups in each), a nested code",
        design="within",
        speakers=(4, 6),
        nested=True,
        **REAL,
    ),
    Scenario(
        "rotated",
        "the space rotated to the groups' mean difference; no group difference",
        rotate=True,
        permutations=999,  # the rotated axis is tested by permutations
        **REAL,
    ),
    Scenario(
        "plays",
        "groups between plays: 6 plays of 4 scenes, characters speaking in several scenes",
        **PLAYS,  # type: ignore[arg-type]
    ),
    Scenario(
        "three-groups",
        "three groups between 18 conversations",
        conversations=18,
        groups=3,
        **REAL,
    ),
    Scenario(
        "stray-unit",
        "a unit of one line (a speaker's name with a trailing space), a nested code",
        stray_unit=True,
        nested=True,
        **REAL,
    ),
    Scenario(
        "group-teams",
        "a group difference planted on the conversations of each group (teams)",
        group_effect=0.8,
        tables=POWER,
        **REAL,
    ),
    Scenario(
        "group-within",
        "a group difference planted on the units, groups within conversations",
        design="within",
        speakers=(4, 6),
        group_effect=0.8,
        effect_level="unit",
        tables=POWER,
        **REAL,
    ),
    Scenario(
        "group-plays",
        "a group difference between plays",
        group_effect=1.0,
        tables=POWER,
        **PLAYS,  # type: ignore[arg-type]
    ),
    Scenario(
        "drift-weak",
        "a weak shared drift (half the moderate one)",
        drift=DRIFT["moderate"] / 2,
        tables=POWER,
        **REAL,
    ),
    Scenario(
        "echo-grid",
        "in every conversation one follower repeats a leader's line: rates 0.2, 0.35, 0.5 × "
        "lags 1, 2, 3–6, 12, 15, conversations of 60–400 lines, moderate shared drift",
        lines=(60, 400),
        drift=DRIFT["moderate"],
        echo_rates=(0.2, 0.35, 0.5),
        echo_lags=((1, 1), (2, 2), (3, 6), (12, 12), (15, 15)),
        permutations=999,
        tables=POWER,
        **REAL,
    ),
    Scenario(
        "echo-single",
        "one echo (rate 0.35, lag 3–6) in one conversation of 600 lines among 24",
        conversations=24,
        drift=DRIFT["moderate"],
        echo_rates=(0.35,),
        echo_lags=((3, 6),),
        echo_in="one",
        echo_lines=600,
        permutations=999,
        tables=POWER,
        **REAL,
    ),
)


def by_name(names: str | None) -> tuple[Scenario, ...]:
    """The scenarios named in a comma-separated list (all for ``None``)."""
    if not names:
        return SCENARIOS
    known = {s.name: s for s in SCENARIOS}
    wanted = [n.strip() for n in names.split(",") if n.strip()]
    unknown = [n for n in wanted if n not in known]
    if unknown:
        raise SystemExit(f"unknown scenario(s): {', '.join(unknown)} (known: {', '.join(known)})")
    return tuple(known[n] for n in wanted)
