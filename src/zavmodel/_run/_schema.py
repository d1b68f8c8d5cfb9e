"""The declared schema of a result kind, and what is built from it.

A result of a run over a collection (a hindcast, forecasts) is declared once
as a :class:`Schema`: each variable with its dimensions for one table (a
collection's task dimension goes first), dtype, fill where nothing is known,
whether the units write it, and the attributes the result records. From the
declaration come the arrays a unit fills (:meth:`Schema.unit_arrays`), the
store's template (:meth:`Schema.template`), the result in memory
(:meth:`Schema.in_memory`) and the validator (:meth:`Schema.check`): the
same variables, dims and dtypes on every path.
"""

from __future__ import annotations

from collections.abc import Hashable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import pandas as pd
import xarray as xr

from zavmodel._run._store import CHECKSUM, DONE

__all__ = ["Schema", "Variable", "axis_coordinate"]


@dataclass(frozen=True)
class Variable:
    """One variable of a result: its dimensions for one table (a
    collection's task dimension goes first), dtype, fill where nothing is
    known, whether the units write it (else it is known before any unit
    runs), and whether every result has it."""

    dims: tuple[str, ...]
    dtype: Any
    fill: Any
    doc: str
    unit: bool = False
    always: bool = True
    #: Held in memory only by a collection's result (one table's has no use for it).
    collection_only: bool = False
    #: Held in memory only when failures are recorded (``on_error="record"``).
    recorded_only: bool = False

    @property
    def kind(self) -> str:
        """The dtype's kind, text as ``"U"``."""
        return "U" if self.dtype is object or np.dtype(self.dtype).kind in "OUT" else np.dtype(self.dtype).kind


def axis_coordinate(index: pd.Index, dim: str) -> xr.Coordinates:
    """The coordinate of a result's unit dimension (a MultiIndex as its levels)."""
    if isinstance(index, pd.MultiIndex):
        return xr.Coordinates.from_pandas_multiindex(index, dim)
    return xr.Coordinates({dim: index.rename(dim)})


@dataclass(frozen=True)
class Schema:
    """A result kind declared once: its variables, the dimension its units
    split (``unit_dim``), the dimensions of the main variable, the
    attributes it records, and how messages name it."""

    kind: str  # as a store records it
    noun: str  # as a message names one result
    made_by: str  # the public function that makes it
    opener: str  # the public function that opens its store
    unit_dim: str
    variables: dict[str, Variable]
    attributes: dict[str, str] = field(default_factory=dict)

    @property
    def unit_names(self) -> tuple[str, ...]:
        """The variables the units write (what a unit's checksum covers)."""
        return tuple(name for name, v in self.variables.items() if v.unit)

    def _shape(self, v: Variable, sizes: Mapping[str, int]) -> tuple[int, ...]:
        return tuple(sizes[d] for d in v.dims)

    def unit_arrays(self, sizes: Mapping[str, int]) -> dict[str, np.ndarray]:
        """The arrays one unit fills, allocated once at their fill:
        ``sizes`` gives the unit's length along ``unit_dim`` and the other
        dimensions' sizes."""
        return {name: np.full(self._shape(v, sizes), v.fill, dtype=v.dtype)
                for name, v in self.variables.items() if v.unit}

    def unit_dataset(self, arrays: Mapping[str, np.ndarray], task_dim: str) -> xr.Dataset:
        """One unit's arrays as the Dataset written into its region (one task)."""
        return xr.Dataset({name: ((task_dim, *self.variables[name].dims), np.asarray(arrays[name])[None])
                           for name in self.unit_names})

    def template(self, task_dim: str, sizes: Mapping[str, int], per_unit: int, known: Mapping[str, Any],
                 coords: Mapping[str, Any], attrs: Mapping[str, Any]) -> tuple[xr.Dataset, dict[str, Any]]:
        """The store's arrays before any unit runs: what is known written at
        once, the units' numbers as metadata (Dask arrays) chunked by unit,
        their texts at their fill; and the encoding."""
        import dask.array as da

        n_tasks, n = sizes[task_dim], sizes[self.unit_dim]
        n_units = -(-n // per_unit)
        data: dict[str, Any] = {}
        encoding: dict[str, dict[str, Any]] = {DONE: {"chunks": (1, 1)}, CHECKSUM: {"chunks": (1, 1)}}
        for name, v in self.variables.items():
            dims = (task_dim, *v.dims)
            shape = (n_tasks, *self._shape(v, sizes))
            if not v.unit:
                data[name] = (dims, np.asarray(known[name]))
            elif v.kind == "U":
                data[name] = (dims, np.full(shape, v.fill, dtype=object))
                encoding[name] = {"chunks": tuple(1 if d == task_dim else per_unit if d == self.unit_dim
                                                  else sizes[d] for d in dims)}
            else:
                chunks = tuple(1 if d == task_dim else per_unit if d == self.unit_dim else sizes[d] for d in dims)
                data[name] = (dims, da.full(shape, v.fill, chunks=chunks, dtype=v.dtype))
                # A unit not yet written reads as its fill ("none yet"),
                # whatever fill value the Zarr of the day would choose for an
                # array written lazily.
                encoding[name] = {"fill_value": v.fill}
        data[CHECKSUM] = ((task_dim, "unit"), np.zeros((n_tasks, n_units), dtype=np.int64))
        data[DONE] = ((task_dim, "unit"), np.zeros((n_tasks, n_units), dtype=np.int8))
        return xr.Dataset(data, coords=dict(coords), attrs=dict(attrs)), encoding

    def in_memory(self, task_dim: str, sizes: Mapping[str, int], per_unit: int,
                  units: Sequence[tuple[int, int]], results: Sequence[Mapping[str, np.ndarray]],
                  known: Mapping[str, Any], coords: Iterable[xr.Coordinates | Mapping[str, Any]],
                  attrs: Mapping[str, Any], *, single: bool, recorded: bool) -> xr.Dataset:
        """The result from its units' arrays (placed by unit) and what was
        known, in the declared order; of one table (``single``) without the
        task dimension."""
        n = sizes[self.unit_dim]
        data: dict[str, Any] = {}
        for name, v in self.variables.items():
            if (v.collection_only and single) or (v.recorded_only and not recorded):
                continue
            dims = (task_dim, *v.dims)
            if v.unit:
                full = np.full((sizes[task_dim], *self._shape(v, sizes)), v.fill, dtype=v.dtype)
                at = v.dims.index(self.unit_dim) + 1
                for (i, block), r in zip(units, results):
                    where: list[int | slice] = [i] + [slice(None)] * (full.ndim - 1)
                    where[at] = slice(block * per_unit, min((block + 1) * per_unit, n))
                    full[tuple(where)] = r[name]
                data[name] = (dims, full)
            else:
                data[name] = (dims, np.asarray(known[name]))
        result = xr.Dataset(data, attrs=dict(attrs))
        for c in coords:
            result = result.assign_coords(c)
        return result.isel({task_dim: 0}, drop=True) if single else result

    def task_dimension(self, result: xr.Dataset) -> Hashable | None:
        """The task dimension of a collection's result, None for one table's."""
        main = next(iter(self.variables))
        own = self.variables[main].dims
        extra = [d for d in result[main].dims if d not in own]
        if len(extra) > 1:
            raise ValueError(f"a {self.noun} has at most one dimension beside {', '.join(own)}, got {extra!r}")
        return extra[0] if extra else None

    def check(self, result: Any, *, what: str | None = None, needs: Iterable[str] = ()) -> Hashable | None:
        """Check that ``result`` is a result of this kind with every variable
        every one has and those in ``needs``, each over its dimensions and of
        its kind; returns its task dimension (None for one table).

        Raises
        ------
        TypeError
            If it is not an xarray Dataset.
        ValueError
            Naming the first variable that is absent, over other dimensions or
            of another kind, and the remedy.
        """
        what = self.noun if what is None else what
        if not isinstance(result, xr.Dataset):
            raise TypeError(f"{what} must be a {self.noun} (an xarray Dataset from {self.made_by} or "
                            f"{self.opener.rsplit('.', 1)[-1]}), got {type(result).__name__}")
        required = [name for name, v in self.variables.items() if v.always] + [
            n for n in needs if n not in self.variables or not self.variables[n].always]
        absent = [name for name in required if name not in result.data_vars]
        if absent:
            raise ValueError(f"{what} lacks {', '.join(repr(a) for a in absent)}: it is not a {self.noun} of "
                             f"{self.made_by} (or was cut down); pass the {self.noun} as it returns it")
        task = self.task_dimension(result) if next(iter(self.variables)) in result else None
        lead = () if task is None else (task,)
        for name, v in self.variables.items():
            if name not in result.data_vars:
                continue
            array = result[name]
            expected = (*lead, *v.dims)
            # The arrays every result has are held to their dimensions; the
            # others may come broadcast (a result sliced or merged by hand).
            if set(array.dims) != set(expected) if v.always else not set(expected) <= set(array.dims):
                raise ValueError(f"{what}'s {name!r} is over {array.dims}, not {expected}: pass the {self.noun} "
                                 f"as {self.made_by} returns it")
            kind = array.dtype.kind
            if not (kind == v.kind or (v.kind == "f" and kind in "fi") or (v.kind == "i" and kind in "iuf")
                    or (v.kind == "U" and kind in "USOT")):
                raise ValueError(f"{what}'s {name!r} holds {array.dtype}, not {v.doc}")
        return task
