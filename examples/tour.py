"""A short tour of _ovik on a tiny coded-discourse example: connections and normalisation."""
import numpy as np

from _ovik import adjacency, normalization

codes = ["Data", "Technical", "Performance", "Design"]
# Four lines of discourse, each coded 0/1 for the four codes.
lines = np.array(
    [
        [1, 1, 0, 0],
        [0, 1, 1, 0],
        [1, 1, 1, 0],
        [0, 0, 1, 1],
    ],
    dtype=float,
)

labels = adjacency.connection_names(codes)
print(f"{len(codes)} codes give {adjacency.n_connections(len(codes))} connections:")
print("  " + ", ".join(labels))

per_line = np.vstack([adjacency.code_connections(row) for row in lines])
network = per_line.sum(axis=0)
print("\nconnection counts accumulated over the lines:")
width = max(map(len, labels))
for label, count in zip(labels, network):
    print(f"  {label:<{width}}  {count:g}")

units = np.vstack([per_line[:2].sum(axis=0), per_line[2:].sum(axis=0)])
print("\ntwo units (lines 1-2 and 3-4), put on the unit sphere:")
print(np.array2string(normalization.normalize_networks(units), precision=4))
print("the same units scaled by the largest row norm:")
print(np.array2string(normalization.scale_networks(units), precision=4))

adj = np.zeros((4, 4))
i, j = adjacency.connection_indices(4)
adj[i, j] = network
print("\nthe accumulated network as an upper-triangular adjacency matrix:")
print(adj)
print("flattened back:", adjacency.network_to_vector(adj, full=False))
