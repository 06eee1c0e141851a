"""Many small records of one kind kept as columns.

An analysis of 10^7 lines has hundreds of thousands of trajectories and ordered pairs; as Python
objects each costs about a kilobyte (boxed floats, small arrays), as columns a tenth of that.
:class:`Records` stores them one array per field and is a read-only sequence of the record
class, built on access, so code that iterates or indexes records keeps working while tables and
sums read the columns directly.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Iterable, Iterator, Sequence
from typing import Any, overload

import numpy as np
from numpy.typing import NDArray

__all__ = ["Records"]

# How each annotation of a record's field is stored.
_KINDS = {
    "str": "str",
    "float": "float",
    "int": "int",
    "bool": "bool",
    "int | None": "optional int",
    "Array": "array",
    "tuple[float, ...]": "float tuple",
    "tuple[int, ...]": "int tuple",
}


def _kinds(kind: type) -> dict[str, str]:
    out = {}
    for f in dataclasses.fields(kind):
        annotation = f.type if isinstance(f.type, str) else getattr(f.type, "__name__", "")
        if annotation not in _KINDS:
            raise TypeError(f"{kind.__name__}.{f.name}: no column for {annotation!r}")
        out[f.name] = _KINDS[annotation]
    return out


class Records[T](Sequence[T]):
    """Records of one dataclass, kept as one array per field.

    Strings are object arrays (equal names share one object), numbers are float64 or int64
    (``int | None`` as float64 with NaN for ``None``), flags are bool, and array or tuple fields are one flat
    array with offsets. Indexing builds a record; slicing and :meth:`take` give Records.

    Parameters
    ----------
    kind : type
        The record class (a dataclass).
    columns : dict of str to ndarray
        One entry per field, as :meth:`from_records` makes them (a flat field ``f`` also has
        ``f.offsets``).
    """

    __slots__ = ("_kind", "_kinds", "_columns", "_n")

    def __init__(self, kind: type[T], columns: dict[str, NDArray[Any]]) -> None:
        self._kind = kind
        self._kinds = _kinds(kind)
        self._columns = columns
        lengths = {len(columns[name]) for name, k in self._kinds.items() if not _flat(k)}
        lengths |= {
            len(columns[f"{name}.offsets"]) - 1 for name, k in self._kinds.items() if _flat(k)
        }
        if len(lengths) > 1:
            raise ValueError(f"columns of {kind.__name__} records differ in length: {lengths}")
        self._n = lengths.pop() if lengths else 0

    @classmethod
    def from_records(cls, kind: type[T], records: Iterable[T]) -> Records[T]:
        """Records from record objects, in their order."""
        items = list(records)
        kinds = _kinds(kind)
        columns: dict[str, NDArray[Any]] = {}
        for name, k in kinds.items():
            values = [getattr(r, name) for r in items]
            if k == "str":
                col = np.empty(len(values), dtype=object)
                col[:] = values
                columns[name] = col
            elif k == "float":
                columns[name] = np.array(values, dtype=np.float64).reshape(len(values))
            elif k == "int":
                columns[name] = np.array(values, dtype=np.int64).reshape(len(values))
            elif k == "bool":
                columns[name] = np.array(values, dtype=np.bool_).reshape(len(values))
            elif k == "optional int":
                columns[name] = np.array(
                    [np.nan if v is None else float(v) for v in values], dtype=np.float64
                ).reshape(len(values))
            else:
                dtype = np.int64 if k == "int tuple" else np.float64
                sizes = np.array([len(v) for v in values], dtype=np.int64)
                columns[f"{name}.offsets"] = np.r_[np.int64(0), np.cumsum(sizes)]
                columns[name] = (
                    np.concatenate([np.asarray(v, dtype=dtype).ravel() for v in values])
                    if values and sizes.sum() > 0
                    else np.zeros(0, dtype=dtype)
                )
        return cls(kind, columns)

    @classmethod
    def of(cls, kind: type[T], records: Iterable[T]) -> Records[T]:
        """``records`` themselves when they are Records already, else :meth:`from_records`."""
        if isinstance(records, Records):
            return records
        return cls.from_records(kind, records)

    @classmethod
    def concat(cls, kind: type[T], parts: Sequence[Records[T]]) -> Records[T]:
        """The records of several Records one after the other."""
        kinds = _kinds(kind)
        if not parts:
            return cls.from_records(kind, [])
        columns: dict[str, NDArray[Any]] = {}
        for name, k in kinds.items():
            columns[name] = np.concatenate([p._columns[name] for p in parts])
            if _flat(k):
                columns[f"{name}.offsets"] = _joined_offsets(
                    [p._columns[f"{name}.offsets"] for p in parts]
                )
        return cls(kind, columns)

    @classmethod
    def gather(
        cls, kind: type[T], parts: Sequence[Records[T]], indices: NDArray[np.int64]
    ) -> Records[T]:
        """``concat(kind, parts).take(indices)``, one field at a time.

        Only one field of all parts exists twice at any moment, not every field: joining the
        records of many parts costs their size once more, not twice.
        """
        kinds = _kinds(kind)
        if not parts:
            return cls.from_records(kind, []).take(indices)
        idx = np.asarray(indices, dtype=np.int64).reshape(-1)
        total = sum(len(p) for p in parts)
        if idx.size and (idx.min() < 0 or idx.max() >= total):
            raise IndexError(f"record index out of range for {total} records")
        columns: dict[str, NDArray[Any]] = {}
        for name, k in kinds.items():
            if not _flat(k):
                columns[name] = np.concatenate([p._columns[name] for p in parts])[idx]
                continue
            values = np.concatenate([p._columns[name] for p in parts])
            offsets = _joined_offsets([p._columns[f"{name}.offsets"] for p in parts])
            columns[name], columns[f"{name}.offsets"] = _take_flat(values, offsets, idx)
        return cls(kind, columns)

    @property
    def kind(self) -> type[T]:
        """The record class."""
        return self._kind

    def column(self, name: str) -> NDArray[Any]:
        """One field of every record as an array (read-only; see the class for the types).

        A flat field (arrays, tuples) gives its values one after the other; see
        :meth:`offsets`.
        """
        col = self._columns[name].view()
        col.flags.writeable = False
        return col

    def offsets(self, name: str) -> NDArray[np.int64]:
        """Where each record's values of a flat field start and end in :meth:`column`."""
        col = self._columns[f"{name}.offsets"].view()
        col.flags.writeable = False
        return col

    def take(self, indices: Sequence[int] | NDArray[np.integer[Any]]) -> Records[T]:
        """The records at ``indices``, in that order."""
        idx = np.asarray(indices, dtype=np.int64).reshape(-1)
        if idx.size and (idx.min() < -self._n or idx.max() >= self._n):
            raise IndexError(f"record index out of range for {self._n} records")
        idx = np.where(idx < 0, idx + self._n, idx)
        columns: dict[str, NDArray[Any]] = {}
        for name, k in self._kinds.items():
            if not _flat(k):
                columns[name] = self._columns[name][idx]
                continue
            columns[name], columns[f"{name}.offsets"] = _take_flat(
                self._columns[name], self._columns[f"{name}.offsets"], idx
            )
        return Records(self._kind, columns)

    def with_column(self, name: str, values: NDArray[Any]) -> Records[T]:
        """The same records with one plain field replaced (other columns are shared)."""
        if name not in self._kinds or _flat(self._kinds[name]):
            raise KeyError(name)
        col = np.asarray(values)
        if len(col) != self._n:
            raise ValueError(f"{name}: {len(col)} values for {self._n} records")
        columns = dict(self._columns)
        columns[name] = col
        return Records(self._kind, columns)

    def __len__(self) -> int:
        return self._n

    @overload
    def __getitem__(self, i: int) -> T: ...

    @overload
    def __getitem__(self, i: slice) -> Records[T]: ...

    def __getitem__(self, i: int | slice) -> T | Records[T]:
        if isinstance(i, slice):
            return self.take(np.arange(self._n)[i])
        k = int(i)
        if not -self._n <= k < self._n:
            raise IndexError(f"record index {i} out of range for {self._n} records")
        k %= self._n
        return self._kind(
            **{name: self._value(name, kind, k) for name, kind in self._kinds.items()}
        )

    def __iter__(self) -> Iterator[T]:
        # Whole columns converted once: far faster than one record at a time by index.
        lists = []
        for name, k in self._kinds.items():
            if _flat(k):
                lists.append(self._flat_values(name, k))
            elif k == "optional int":
                lists.append([None if v != v else int(v) for v in self._columns[name].tolist()])
            else:
                lists.append(self._columns[name].tolist())
        names = list(self._kinds)
        for values in zip(*lists):
            yield self._kind(**dict(zip(names, values)))

    def _flat_values(self, name: str, kind: str) -> list[Any]:
        offsets = self._columns[f"{name}.offsets"].tolist()
        col = self._columns[name]
        if kind == "array":
            return [col[a:b].copy() for a, b in zip(offsets[:-1], offsets[1:])]
        values = col.tolist()
        return [tuple(values[a:b]) for a, b in zip(offsets[:-1], offsets[1:])]

    def _value(self, name: str, kind: str, k: int) -> Any:
        col = self._columns[name]
        if _flat(kind):
            offsets = self._columns[f"{name}.offsets"]
            part = col[int(offsets[k]) : int(offsets[k + 1])]
            return part.copy() if kind == "array" else tuple(part.tolist())
        value = col[k].item() if isinstance(col[k], np.generic) else col[k]
        if kind == "optional int":
            return None if value != value else int(value)
        return value

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Sequence) or isinstance(other, str | bytes):
            return NotImplemented
        if len(other) != self._n:
            return False
        return all(_same(a, b) for a, b in zip(self, other))

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return f"<Records: {self._n} {self._kind.__name__}>"

    def __reduce__(self) -> tuple[Any, ...]:
        return (Records, (self._kind, self._columns))


def _joined_offsets(offsets: Sequence[NDArray[np.int64]]) -> NDArray[np.int64]:
    """The offsets of flat fields laid end to end."""
    if not offsets:
        return np.zeros(1, dtype=np.int64)
    shift = np.cumsum([0] + [int(o[-1]) for o in offsets[:-1]])
    return np.concatenate([offsets[0][:1]] + [o[1:] + s for o, s in zip(offsets, shift)])


def _take_flat(
    values: NDArray[Any], offsets: NDArray[np.int64], idx: NDArray[np.int64]
) -> tuple[NDArray[Any], NDArray[np.int64]]:
    """The values and offsets of the records at ``idx`` of a flat field."""
    starts = offsets[idx]
    sizes = offsets[idx + 1] - starts
    new = np.r_[np.int64(0), np.cumsum(sizes)].astype(np.int64)
    # Every selected record's values, gathered by one index array.
    gather = np.repeat(starts - new[:-1], sizes) + np.arange(int(sizes.sum()), dtype=np.int64)
    return values[gather], new


def _flat(kind: str) -> bool:
    return kind in ("array", "float tuple", "int tuple")


def _same(a: Any, b: Any) -> bool:
    """Record equality where array fields compare by value (NaN equal to NaN)."""
    if type(a) is not type(b) or not dataclasses.is_dataclass(a):
        return bool(a == b)
    for f in dataclasses.fields(a):
        x, y = getattr(a, f.name), getattr(b, f.name)
        if isinstance(x, np.ndarray) or isinstance(y, np.ndarray):
            if not np.array_equal(np.asarray(x), np.asarray(y), equal_nan=True):
                return False
        elif isinstance(x, float) and isinstance(y, float) and x != x and y != y:
            continue
        elif isinstance(x, tuple) and isinstance(y, tuple):
            # Sweeps hold NaN where nothing matched: NaN equals NaN there too.
            if len(x) != len(y) or any(a != b and (a == a or b == b) for a, b in zip(x, y)):
                return False
        elif x != y:
            return False
    return True
