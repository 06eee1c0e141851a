"""Clusters: the level at which the evidence about groups and drift replicates.

Units of one conversation are not independent: the pooling window mixes every speaker's lines
into each unit's network, and people who talk together talk alike. A test that counts units as
independent overstates the evidence, so the tests of groups and drift treat the *cluster* as the
unit of replication. By default a cluster is a conversation; ``Columns(cluster=...)``
(``Columns(cluster=...)``) names a coarser level (plays, classes, schools).

A unit that speaks in several conversations (a character over a play's scenes, a student over
sessions) ties them together: its evidence cannot be split between them. So clusters are the
connected groups of units, conversations and cluster labels that share lines: two conversations
that share a unit, or share a cluster label, are one cluster. Every unit then lies in exactly one
cluster, and each cluster gets one random intercept — the simplest structure that is never
anti-conservative (a crossed model of units and conversations would need a variance component
per factor and cannot be fitted from per-cluster sums).
"""

from __future__ import annotations

import importlib
import warnings
from collections.abc import Collection, Mapping
from dataclasses import dataclass

import numpy as np

__all__ = ["Clusters", "join_clusters"]


@dataclass(frozen=True)
class Clusters:
    """The clusters of a table.

    Attributes
    ----------
    names : list of str
        Cluster names, sorted. A cluster made of one conversation (or one cluster label) bears
        its name; a joined one the first of its names and how many more it holds.
    of_unit : dict of str to str
        The cluster of every unit.
    of_conversation : dict of str to str
        The cluster of every conversation.
    joined : int
        Clusters that join several conversations (without a cluster column) or several cluster
        labels (with one).
    level : str
        What a cluster is: "conversation" or the name of the cluster column.
    """

    names: list[str]
    of_unit: dict[str, str]
    of_conversation: dict[str, str]
    joined: int
    level: str

    @property
    def label(self) -> str:
        """What a cluster is, in words: the level, and whether units joined some."""
        if not self.joined:
            return self.level
        return f"{self.level}, joined where units span several"


def join_clusters(
    unit_conversations: Mapping[str, Collection[str]],
    conversation_labels: Mapping[str, Collection[str]] | None = None,
    level: str = "conversation",
) -> Clusters:
    """Join conversations that share a unit (or a cluster label) into clusters.

    Parameters
    ----------
    unit_conversations : mapping of str to collection of str
        The conversations of every unit.
    conversation_labels : mapping of str to collection of str, optional
        The cluster labels of every conversation (the values of a cluster column on its
        lines). Default: every conversation is its own label.
    level : str, default "conversation"
        What the labels are, for the report.

    Returns
    -------
    Clusters
    """
    conversations = sorted({c for cs in unit_conversations.values() for c in cs})
    by_conv = {c: k for k, c in enumerate(conversations)}
    units = sorted(unit_conversations)
    if conversation_labels is None:
        labels = conversations
        label_of = {c: [c] for c in conversations}
    else:
        label_of = {c: sorted(conversation_labels.get(c, ())) or [c] for c in conversations}
        labels = sorted({x for xs in label_of.values() for x in xs})
    by_label = {x: k for k, x in enumerate(labels)}
    n_c, n_u = len(conversations), len(units)
    # Nodes: conversations, then units, then labels; an edge wherever two of them share lines.
    heads, tails = [], []
    for k, u in enumerate(units):
        for c in unit_conversations[u]:
            heads.append(n_c + k)
            tails.append(by_conv[c])
    for c, xs in label_of.items():
        for x in xs:
            heads.append(by_conv[c])
            tails.append(n_c + n_u + by_label[x])
    n = n_c + n_u + len(labels)
    component = _components(n, np.array(heads, dtype=np.int64), np.array(tails, dtype=np.int64))
    members: dict[int, list[str]] = {}
    for x, k in by_label.items():
        members.setdefault(int(component[n_c + n_u + k]), []).append(x)
    name_of = {
        comp: xs[0] if len(xs) == 1 else f"{xs[0]} and {len(xs) - 1} more"
        for comp, xs in ((comp, sorted(xs)) for comp, xs in members.items())
    }
    of_conversation = {c: name_of[int(component[k])] for c, k in by_conv.items()}
    of_unit = {u: name_of[int(component[n_c + k])] for k, u in enumerate(units)}
    return Clusters(
        names=sorted(name_of.values()),
        of_unit=of_unit,
        of_conversation=of_conversation,
        joined=sum(1 for xs in members.values() if len(xs) > 1),
        level=level,
    )


def _components(n: int, heads: np.ndarray, tails: np.ndarray) -> np.ndarray:
    """The connected component of every node of an undirected graph."""
    with warnings.catch_warnings():  # SciPy's filters are the user's to set
        sparse = importlib.import_module("scipy.sparse")
        csgraph = importlib.import_module("scipy.sparse.csgraph")
    graph = sparse.coo_matrix((np.ones(len(heads)), (heads, tails)), shape=(n, n)).tocsr()
    _, labels = csgraph.connected_components(graph, directed=False)
    out: np.ndarray = np.asarray(labels, dtype=np.int64)
    return out
