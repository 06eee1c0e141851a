"""Pooling and accumulation partitioned by conversation, on a Dask cluster.

    python examples/scale_out.py [--data FILE.csv] [--workers 2] [--scheduler ADDRESS]

Pooling restarts at every conversation boundary, so each conversation can be pooled on its own:
the partitions are conversations, each task turns its lines into connection vectors, pools them
over the lookback window and sums them per unit. The driver adds the partial networks of the
units. Without --scheduler the script starts a LocalCluster; with it, it joins an existing
cluster (for example one started with `dask scheduler` and `dask worker` on several machines).
The result equals the single-process pipeline of analysis.py.
"""
from __future__ import annotations

import argparse
import pathlib
import sys
from typing import Sequence

import numpy as np
from numpy.typing import NDArray

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from analysis import (  # noqa: E402
    DEFAULT_DATA,
    WINDOW,
    InputError,
    Table,
    accumulate,
    factorize,
    line_connections,
    load_table,
    pool_lines,
)

Array = NDArray[np.float64]


def partition_by_conversation(table: Table) -> tuple[list[str], list[tuple[Array, NDArray[np.int64]]]]:
    """One (code values, global unit ids) block per conversation, lines in table order."""
    unit_names, unit_ids = factorize(table.unit)
    _, conv_ids = factorize(table.conversation)
    parts = []
    for c in range(conv_ids.max() + 1):
        rows = np.flatnonzero(conv_ids == c)
        parts.append((table.values[rows], unit_ids[rows]))
    return unit_names, parts


def pool_partition(part: tuple[Array, NDArray[np.int64]], window: int = WINDOW) -> tuple[NDArray[np.int64], Array]:
    """Pool one conversation and sum its lines per unit: (unit ids, their partial networks)."""
    values, unit_ids = part
    pooled = pool_lines(line_connections(values), [0] * len(values), window)
    units, local = np.unique(unit_ids, return_inverse=True)
    return units, accumulate(pooled, local, len(units))


def combine(results: Sequence[tuple[NDArray[np.int64], Array]], n_units: int, n_connections: int) -> Array:
    networks = np.zeros((n_units, n_connections))
    for units, partial in results:
        networks[units] += partial
    return networks


def networks_on_dask(table: Table, client: "object") -> Array:
    """Unit networks computed on the workers of a dask.distributed client."""
    unit_names, parts = partition_by_conversation(table)
    futures = client.map(pool_partition, parts)  # type: ignore[attr-defined]
    results = client.gather(futures)  # type: ignore[attr-defined]
    n = len(table.codes)
    return combine(results, len(unit_names), n * (n - 1) // 2)


def networks_single_process(table: Table) -> Array:
    unit_names, unit_ids = factorize(table.unit)
    _, conv_ids = factorize(table.conversation)
    pooled = pool_lines(line_connections(table.values), conv_ids.tolist())
    return accumulate(pooled, unit_ids, len(unit_names))


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Unit networks on a Dask cluster")
    parser.add_argument("--data", default=str(DEFAULT_DATA))
    parser.add_argument("--workers", type=int, default=2, help="workers of the local cluster")
    parser.add_argument("--scheduler", help="address of an existing Dask scheduler")
    args = parser.parse_args(argv)
    from dask.distributed import Client, LocalCluster

    try:
        table = load_table(pathlib.Path(args.data), None, "speaker", "conversation", "condition", "line")
    except InputError as e:
        print(f"error: {e}", file=sys.stderr)
        return 2
    if args.scheduler:
        with Client(args.scheduler) as client:
            networks = networks_on_dask(table, client)
    else:
        with LocalCluster(n_workers=args.workers, threads_per_worker=1, dashboard_address=None) as cluster:
            with Client(cluster) as client:
                networks = networks_on_dask(table, client)
    same = np.array_equal(networks, networks_single_process(table))
    print(f"{networks.shape[0]} unit networks of {networks.shape[1]} connections from "
          f"{len(set(table.conversation))} conversations; equal to the single-process run: {same}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
