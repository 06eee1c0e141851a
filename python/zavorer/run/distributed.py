"""The analysis on a Dask cluster, for tables larger than one machine's memory.

The input is a folder of data files (or one file). The workers read the files, one part per
file, and run the same validation and the same per-conversation steps as one process does
(:mod:`zavorer.load`, :mod:`zavorer.steps.parts`); the driver receives only profiles, summaries
and per-conversation results, never the lines, and combines them in sorted conversation order,
so the result is the same bit for bit. A conversation split across files is joined on a worker.
Unit networks larger than a budget stay on the workers (:mod:`zavorer.run.blocks`); the
result then agrees with one process up to rounding.

A problem with the data found on a worker comes back as a value and is raised on the driver as
the same one-line :class:`~zavorer.errors.ZavorerInputError` that one process raises; workers
print no traceback for it.
"""

from __future__ import annotations

import logging
import os
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

from tqdm.auto import tqdm

from ..errors import ZavorerInputError
from ..load.table import CodedTable
from ..results import Analysis
from ..settings import Columns, Reading, Settings
from .assemble import assemble, load, now
from .blocks import NETWORK_BUDGET

__all__ = ["DaskExecutor", "analyze_distributed", "analyze_on_cluster"]


@dataclass(frozen=True)
class Failed:
    """A one-line problem found on a worker, carried back as a result."""

    message: str


def _failure(value: Any) -> Failed | None:
    if isinstance(value, Failed):
        return value
    if isinstance(value, (list, tuple)):
        for v in value:
            found = _failure(v)
            if found is not None:
                return found
    return None


def _call(fn: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
    """Run a step on a worker; a problem with the data becomes a :class:`Failed` result."""
    for arg in args:
        failed = _failure(arg)
        if failed is not None:
            return failed  # a step upstream failed: pass its message on
    try:
        return fn(*args, **kwargs)
    except ZavorerInputError as e:
        return Failed(str(e))


class DaskExecutor:
    """Run the steps on the workers of a Dask cluster.

    Parameters
    ----------
    client : distributed.Client
        A client of the cluster.
    progress : bool or None, default False
        Progress bars; ``None`` shows them only on a terminal.
    """

    def __init__(self, client: Any, progress: bool | None = False) -> None:
        self.client = client
        self.progress = progress

    def map(self, fn: Callable[..., Any], items: Sequence[Any], **kwargs: Any) -> list[Any]:
        """Futures of ``fn(item, **kwargs)``, run where the items lie."""
        return [self.client.submit(_call, fn, item, pure=False, **kwargs) for item in items]

    def submit(self, fn: Callable[..., Any], *args: Any) -> Any:
        """A future of ``fn(*args)``; futures among the arguments are resolved on the worker."""
        return self.client.submit(_call, fn, *args, pure=False)

    def gather(self, handles: Sequence[Any]) -> list[Any]:
        """The results, in order; the first problem in order is raised as a one-line error."""
        values: list[Any] = self.client.gather(list(handles))
        for v in values:
            if isinstance(v, Failed):
                raise ZavorerInputError(v.message)
        return values

    def each_table[T](
        self, fn: Callable[[CodedTable], T], tables: Sequence[Any], desc: str
    ) -> list[T]:
        """``fn`` on every table, on the worker holding it; results in table order."""
        futures = [self.client.submit(_call, fn, t, pure=False) for t in tables]
        self._wait(futures, desc)
        # One part's result at a time: the driver never holds every part's transfer at once,
        # and each result leaves the workers as soon as it is here.
        out: list[T] = []
        while futures:
            out += self.gather([futures.pop(0)])
        return out

    def _wait(self, futures: Sequence[Any], desc: str) -> None:
        """Until every future is done, with a progress bar of parts."""
        import dask.distributed

        as_completed: Any = dask.distributed.as_completed  # distributed is untyped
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


def analyze_distributed(
    data: str | os.PathLike[str],
    client: Any,
    columns: Columns | None = None,
    settings: Settings | None = None,
    reading: Reading | None = None,
    progress: bool | None = False,
    network_budget: int | None = NETWORK_BUDGET,
) -> Analysis:
    """Run the analysis on a Dask cluster; the same result as :func:`zavorer.analyze`.

    Up to ``network_budget`` bytes of unit networks the result is the same bit for bit; above,
    the networks stay on the workers (see :mod:`zavorer.run.blocks`): the space, the fit and
    the group networks agree with one process up to rounding, and ``Analysis.networks`` holds
    only the units the report's page places.

    Parameters
    ----------
    data : str or path
        A folder of data files (each file one part), or one such file. The workers must see the
        same paths (a shared file system).
    client : distributed.Client
        A client of the cluster.
    columns : Columns, optional
        Which columns mean what.
    settings : Settings, optional
        The choices.
    reading : Reading, optional
        How files are read.
    progress : bool or None, default False
        Progress bars; ``None`` shows them only on a terminal.
    network_budget : int or None, default NETWORK_BUDGET (2 GiB)
        Bytes of unit networks (units × connections × 8 under each of the two readings) the
        driver may hold; ``None``: no limit.

    Returns
    -------
    Analysis

    Raises
    ------
    ZavorerInputError
        For bad data or settings, with the message one process gives.
    """
    started = now()
    if isinstance(data, (str, os.PathLike)) is False:
        raise ZavorerInputError("on a cluster, data must be a file or folder path")
    ex = DaskExecutor(client, progress)
    loaded = load(ex, data, columns or Columns(), reading or Reading())
    if network_budget is not None and (
        isinstance(network_budget, bool)
        or not isinstance(network_budget, int)
        or network_budget < 0
    ):
        raise ZavorerInputError(
            f"network_budget must be a number of bytes (0 or more), got {network_budget!r}"
        )
    return assemble(ex, loaded, settings or Settings(), started, network_budget)


def analyze_on_cluster(
    data: str | os.PathLike[str],
    columns: Columns | None = None,
    settings: Settings | None = None,
    reading: Reading | None = None,
    workers: int | None = None,
    scheduler: str | None = None,
    progress: bool | None = False,
    network_budget: int | None = NETWORK_BUDGET,
) -> Analysis:
    """Start a local cluster, or join an existing one, and run :func:`analyze_distributed`.

    Parameters
    ----------
    data : str or path
        A folder of data files, or one file.
    columns, settings, reading
        As for :func:`analyze_distributed`.
    workers : int, optional
        Worker processes of a ``LocalCluster`` started for this run (default: Dask's choice).
    scheduler : str, optional
        Address of an existing scheduler, e.g. ``tcp://host:8786``; overrides ``workers``.
    progress : bool or None
        Progress bars.
    network_budget : int or None
        As for :func:`analyze_distributed`.

    Returns
    -------
    Analysis

    Raises
    ------
    ZavorerInputError
        For bad data or settings, or a scheduler that cannot be reached.
    """
    import dask.distributed

    Client: Any = dask.distributed.Client  # distributed is untyped
    LocalCluster: Any = dask.distributed.LocalCluster
    if scheduler is not None:
        try:
            client = Client(scheduler, timeout="20s")
        except (OSError, TimeoutError) as e:
            raise ZavorerInputError(
                f"cannot reach the Dask scheduler at {scheduler}: {e}"
            ) from None
        with client:
            return analyze_distributed(
                data, client, columns, settings, reading, progress, network_budget
            )
    with LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        dashboard_address=None,
        # No dashboard, but the scheduler's HTTP server starts anyway: on a free loopback port,
        # not on 8787, which another scheduler on this machine may hold.
        scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
        silence_logs=logging.CRITICAL,
    ) as cluster:
        with Client(cluster) as client:
            return analyze_distributed(
                data, client, columns, settings, reading, progress, network_budget
            )
