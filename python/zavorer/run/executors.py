"""Where the steps run: here, one after another, or on Dask workers (:mod:`zavorer.run.distributed`).

An executor runs the same functions on every route. Handles stand for results that may live
elsewhere: here they are the results themselves; on Dask they are futures held by the workers,
so the lines never travel to the driver. Only :meth:`Executor.gather` brings results home.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Sequence
from typing import Any, Protocol

from tqdm.auto import tqdm

from ..load.table import CodedTable

__all__ = ["Executor", "LocalExecutor"]


class Executor(Protocol):
    """Runs the steps of an analysis on parts and conversations."""

    def map(self, fn: Callable[..., Any], items: Sequence[Any], **kwargs: Any) -> list[Any]:
        """``fn(item, **kwargs)`` for every item (or handle); handles of the results, in order."""
        ...

    def submit(self, fn: Callable[..., Any], *args: Any) -> Any:
        """``fn(*args)``, whose arguments may be handles (also inside lists); a handle."""
        ...

    def gather(self, handles: Sequence[Any]) -> list[Any]:
        """The results behind the handles, in order; the first failure in order is raised."""
        ...

    def each_table[T](
        self, fn: Callable[[CodedTable], T], tables: Sequence[Any], desc: str
    ) -> list[T]:
        """``fn`` on every table of whole conversations (handles), where it lies; in order."""
        ...


class LocalExecutor:
    """Run every step in this process, in order.

    Parameters
    ----------
    progress : bool or None, default False
        Progress bars for the per-conversation steps; ``None`` shows them only on a terminal.
    """

    def __init__(self, progress: bool | None = False) -> None:
        self.progress = progress

    def map(self, fn: Callable[..., Any], items: Sequence[Any], **kwargs: Any) -> list[Any]:
        """Apply ``fn`` to every item in turn."""
        return [fn(item, **kwargs) for item in items]

    def submit(self, fn: Callable[..., Any], *args: Any) -> Any:
        """Call ``fn`` now."""
        return fn(*args)

    def gather(self, handles: Sequence[Any]) -> list[Any]:
        """The results themselves."""
        return list(handles)

    def each_table[T](
        self, fn: Callable[[CodedTable], T], tables: Sequence[Any], desc: str
    ) -> list[T]:
        """Apply ``fn`` to every table in turn, with a progress bar."""
        disable = None if self.progress is None else not self.progress
        shown: Iterable[Any] = tqdm(tables, desc=desc, unit="part", disable=disable, leave=False)
        return [fn(t) for t in shown]
