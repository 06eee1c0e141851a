"""The analysis on a Dask cluster, for tables larger than one machine's memory.

The input is a folder of CSV or Parquet files (or one file); ``dask.dataframe`` reads it on the
workers, one partition per file, and every partition is validated where it lies. A conversation
must sit in one file: pooling never crosses a conversation, so the per-conversation steps of
:mod:`zavorer.pipeline` run on the workers, and the driver receives only per-conversation
results (co-occurrence counts, partial unit networks, fitted curves, following sweeps), never
the lines. The driver adds the partial networks in sorted conversation order, as one process
does, so the result is the same bit for bit.
"""

from __future__ import annotations

import os
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pandas as pd
from tqdm.auto import tqdm

from .errors import ZavorerInputError
from .pipeline import Analysis, Settings, run_pipeline
from .table import PARQUET_SUFFIXES, CodedTable, Columns, data_files, table_from_frame

__all__ = ["analyze_distributed", "analyze_on_cluster", "read_partitions"]


def _files(data: str | os.PathLike[str]) -> list[Path]:
    path = Path(data)
    if not path.exists():
        raise ZavorerInputError(f"data file not found: {path}")
    return data_files(path) if path.is_dir() else [path]


def read_partitions(files: list[Path]) -> Any:
    """A ``dask.dataframe`` over the files, one partition per file, read on the workers.

    CSV cells are read as text and converted by the validation of every partition, so a bad
    value gets the same one-line error as in one process (and no dtype guess from the first
    file is imposed on the others).

    Parameters
    ----------
    files : list of Path
        CSV files or Parquet files (one kind).

    Returns
    -------
    dask.dataframe.DataFrame
    """
    import dask.dataframe as dd

    names = [str(f) for f in files]
    if files[0].suffix.lower() in PARQUET_SUFFIXES:
        frame = dd.read_parquet(names, split_row_groups=False)
    else:
        sep = "\t" if files[0].suffix.lower() == ".tsv" else ","
        frame = dd.read_csv(names, blocksize=None, dtype=str, sep=sep)
    if frame.npartitions != len(files):
        raise ZavorerInputError(
            f"expected one partition per file, got {frame.npartitions} for {len(files)} files"
        )
    return frame


def _validate(frame: pd.DataFrame, columns: Columns, source: str) -> CodedTable:
    return table_from_frame(frame, columns, source)


def _conversations(table: CodedTable) -> list[str]:
    return table.conversations()


def _codes(table: CodedTable) -> list[str]:
    return table.codes


def _map_blocks[T](table: CodedTable, fn: Callable[[CodedTable], T]) -> list[tuple[str, T]]:
    return [(str(block.conversation[0]), fn(block)) for block in table.blocks()]


class DaskMapper:
    """Run the per-conversation steps on the workers that hold the partitions.

    Parameters
    ----------
    client : distributed.Client
        A client of the cluster.
    tables : list of distributed.Future
        One validated :class:`~zavorer.table.CodedTable` per partition, held by the workers.
    progress : bool or None
        Progress bars; ``None`` shows them only on a terminal.
    """

    def __init__(self, client: Any, tables: list[Any], progress: bool | None) -> None:
        self.client = client
        self.tables = tables
        self.progress = progress

    def map[T](self, fn: Callable[[CodedTable], T], desc: str) -> list[T]:
        """Apply ``fn`` to every conversation; results in sorted conversation order."""
        import dask.distributed

        # distributed's API is untyped; the futures stay opaque here.
        as_completed: Any = dask.distributed.as_completed
        futures = self.client.map(_map_blocks, self.tables, fn=fn, pure=False)
        disable = None if self.progress is None else not self.progress
        for _ in tqdm(
            as_completed(futures),
            total=len(futures),
            desc=desc,
            unit="part",
            disable=disable,
            leave=False,
        ):
            pass
        merged: dict[str, T] = {}
        for part in self.client.gather(futures):
            merged.update(part)
        return [merged[c] for c in sorted(merged)]


def analyze_distributed(
    data: str | os.PathLike[str],
    client: Any,
    columns: Columns | None = None,
    settings: Settings | None = None,
    progress: bool | None = False,
) -> Analysis:
    """Run the analysis on a Dask cluster; the same result as :func:`zavorer.analyze`.

    Parameters
    ----------
    data : str or path
        A folder of CSV or Parquet files (each file one partition), or one such file. The
        workers must see the same paths (a shared file system).
    client : distributed.Client
        A client of the cluster.
    columns : Columns, optional
        Column names.
    settings : Settings, optional
        The choices.
    progress : bool or None, default False
        Progress bars; ``None`` shows them only on a terminal.

    Returns
    -------
    Analysis

    Raises
    ------
    ZavorerInputError
        For bad data (raised on a worker and passed on), or a conversation split across files.
    """
    from dask.delayed import delayed

    columns = columns or Columns()
    settings = settings or Settings()
    files = _files(data)
    frame = read_partitions(files)
    parts = frame.to_delayed()
    validated = [delayed(_validate)(p, columns, f.name) for p, f in zip(parts, files)]
    tables = client.compute(validated)
    seen: dict[str, str] = {}
    for f, names in zip(files, client.gather(client.map(_conversations, tables, pure=False))):
        for name in names:
            first = seen.setdefault(name, f.name)
            if first != f.name:
                raise ZavorerInputError(
                    f"conversation {name!r} is split across {first} and {f.name}; "
                    "keep every conversation in one file"
                )
    all_codes: list[list[str]] = client.gather(client.map(_codes, tables, pure=False))
    codes = all_codes[0]
    for f, other in zip(files, all_codes):
        if other != codes:
            raise ZavorerInputError(
                f"{f.name} has codes {', '.join(other)} but {files[0].name} has {', '.join(codes)}"
            )
    mapper = DaskMapper(client, tables, progress)
    return run_pipeline(mapper, codes, settings, str(data))


def analyze_on_cluster(
    data: str | os.PathLike[str],
    columns: Columns | None = None,
    settings: Settings | None = None,
    workers: int | None = None,
    scheduler: str | None = None,
    progress: bool | None = False,
) -> Analysis:
    """Start a local cluster, or join an existing one, and run :func:`analyze_distributed`.

    Parameters
    ----------
    data : str or path
        A folder of CSV or Parquet files, or one file.
    columns, settings
        As for :func:`analyze_distributed`.
    workers : int, optional
        Worker processes of a ``LocalCluster`` started for this run (default: Dask's choice).
    scheduler : str, optional
        Address of an existing scheduler, e.g. ``tcp://host:8786``; overrides ``workers``.
    progress : bool or None
        Progress bars.

    Returns
    -------
    Analysis
    """
    import dask.distributed

    # distributed's API is untyped.
    Client: Any = dask.distributed.Client
    LocalCluster: Any = dask.distributed.LocalCluster
    if scheduler is not None:
        try:
            client = Client(scheduler, timeout="20s")
        except (OSError, TimeoutError) as e:
            raise ZavorerInputError(
                f"cannot reach the Dask scheduler at {scheduler}: {e}"
            ) from None
        with client:
            return analyze_distributed(data, client, columns, settings, progress)
    with LocalCluster(n_workers=workers, threads_per_worker=1, dashboard_address=None) as cluster:
        with Client(cluster) as client:
            return analyze_distributed(data, client, columns, settings, progress)
