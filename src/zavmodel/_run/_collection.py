"""A collection of tables, read one way for every workflow over it.

A collection is a mapping from a task key to a table, a sequence of tables
(keyed 0, 1, ...), or an xarray Dataset with a task dimension (each task's
table covering the periods where one of its variables has a value, and
holding the variables that have one). :class:`Collection` reads all three,
checks the keys, gives the task coordinate, refuses the labels a store
cannot hold, spreads per-task options over the tasks, and cuts a model's
by-name settings to one table's variables.
"""

from __future__ import annotations

import dataclasses
import math
import numbers
import warnings
from collections.abc import Hashable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, cast

import numpy as np
import pandas as pd
import xarray as xr
from numpy.typing import NDArray

from zavmodel._validation import check_int
from zavmodel.model import Model
from zavmodel.model._tables import labels_text, read_table

__all__ = ["Collection", "check_model", "member_index", "model_for_table", "predictand_names",
           "with_predictands"]


def _is_table(value: Any) -> bool:
    """A table of a collection: a DataFrame, a Dataset, a mapping of columns
    or a 2-D DataArray (a 1-D one is a column)."""
    return isinstance(value, (pd.DataFrame, xr.Dataset, Mapping)) or (
        isinstance(value, xr.DataArray) and value.ndim == 2)


def _is_nan(label: Any) -> bool:
    return isinstance(label, numbers.Real) and not isinstance(label, numbers.Integral) and math.isnan(label)


def _kind(label: Any) -> str:
    if isinstance(label, (bool, np.bool_)):
        return "bool"
    if isinstance(label, numbers.Integral):
        return "int"
    if isinstance(label, numbers.Real):
        return "float"
    return type(label).__name__


def _one_kind(labels: Sequence[Any], what: str, remedy: str) -> None:
    kinds: dict[str, Any] = {}
    for label in labels:
        kinds.setdefault(_kind(label), label)
    if len(kinds) > 1:
        shown = " and ".join(f"{k} ({v!r})" for k, v in list(kinds.items())[:3])
        raise ValueError(f"{what} mix {shown}, which a store cannot hold apart; {remedy}")


def _reads_back(labels: pd.Index, what: str, remedy: str) -> None:
    """Refuses labels that a Zarr store would not give back as they are."""
    import zarr

    memory = zarr.storage.MemoryStore()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            xr.Dataset(coords={"label": labels.rename("label")}).to_zarr(memory, consolidated=False)
            back = xr.open_zarr(memory, consolidated=False).indexes["label"]
        except Exception as exc:  # noqa: BLE001 - what the store cannot take at all
            raise ValueError(f"{what} cannot be written into a store ({type(exc).__name__}); {remedy}") from None
    same = back.dtype == labels.dtype and back.equals(labels) and all(
        type(a) is type(b) for a, b in zip(labels[:100], back[:100]))
    if not same:
        where = next((k for k in range(len(labels)) if not (type(labels[k]) is type(back[k])
                                                            and labels[k] == back[k])), 0)
        raise ValueError(f"{what} would not read back from a store as they are ({labels[where]!r} reads "
                         f"back as {back[where]!r}); {remedy}")


@dataclass(frozen=True, eq=False)
class Collection:
    """The tables of a run and their keys; ``keys`` is None for one table
    given alone (a hindcast of one table), whose result has no task
    dimension."""

    keys: list[Hashable] | None
    tables: list[Any]
    task_dim: str = "task"

    @staticmethod
    def holds(data: Any, task_dim: Hashable) -> bool:
        """Whether ``data`` is a collection: a mapping from keys to tables, a
        list or tuple of tables, or a Dataset with a task dimension (a
        mapping of columns, or a Dataset without one, is one table)."""
        if isinstance(data, xr.Dataset):
            return task_dim in data.dims
        if isinstance(data, Mapping):
            return bool(data) and all(_is_table(t) for t in data.values())
        if isinstance(data, (list, tuple)):
            return bool(data) and all(_is_table(t) for t in data)
        return False

    @classmethod
    def read(cls, data: Any, *, task_dim: str = "task", period_dim: Hashable | None = None,
             one_table: bool = False, reserved: Sequence[str] = ()) -> Collection:
        """The collection ``data`` holds; with ``one_table``, a table given
        alone is a collection without keys. ``task_dim`` may not be one of
        the ``reserved`` names (the result's other dimensions).

        Raises
        ------
        TypeError
            If ``data`` is one table (without ``one_table``), or an entry is
            not a table.
        ValueError
            For keys that are not strings, numbers or tuples of them, hold
            NaN, mix tuple lengths or repeat; for a reserved ``task_dim``.
        """
        if task_dim in reserved:
            raise ValueError(f"task_dim={task_dim!r} names another dimension of the result ({', '.join(reserved)}); "
                             f"name the tasks' dimension otherwise, e.g. task_dim='site'")
        if not cls.holds(data, task_dim):
            if one_table:
                return cls(None, [data], task_dim)
            if isinstance(data, (list, tuple, Mapping)) and not isinstance(data, xr.Dataset) and not data:
                return cls([], [], task_dim)  # no task at all
            if isinstance(data, (list, tuple)) and data:
                bad = next(k for k, t in enumerate(data) if not _is_table(t))
                raise TypeError(f"task {bad!r} is a {type(data[bad]).__name__}, not a table")
            raise TypeError("tables is one table: give a list of tables, a mapping from a key to a table, or a "
                            f"Dataset with a {task_dim!r} dimension")
        if isinstance(data, xr.Dataset):
            index = data.indexes.get(task_dim, pd.RangeIndex(data.sizes[task_dim]))
            keys = list(index)
            tables = []
            levels = [name for name, c in data.coords.items() if c.dims == (task_dim,)]
            for i in range(len(keys)):
                table = data.isel({task_dim: i}).drop_vars(levels)
                dims = [d for d in table.dims if d != task_dim]
                if len(dims) == 1 or period_dim is not None:
                    table = table.dropna(period_dim if period_dim is not None else dims[0], how="all")
                # A variable of other tables only is no variable of this one.
                tables.append(table[[v for v in table.data_vars if bool(table[v].notnull().any())]])
        elif isinstance(data, Mapping):
            keys, tables = list(data), list(data.values())
        else:
            keys, tables = list(range(len(data))), list(data)
        for k in keys:
            parts = k if isinstance(k, tuple) else (k,)
            if not all(isinstance(p, (str, numbers.Number, np.generic)) for p in parts):
                raise ValueError(f"task key {k!r}: keys are strings, numbers or tuples of them")
            if any(_is_nan(p) for p in parts):
                raise ValueError(f"task key {k!r} is or holds NaN, which names no task; give every table a key "
                                 f"(a string, a number or a tuple of them)")
        if any(isinstance(k, tuple) for k in keys) and len({len(k) if isinstance(k, tuple) else -1
                                                            for k in keys}) > 1:
            raise ValueError(f"the task keys mix tuples of different lengths (and other keys): {keys[:5]!r}")
        repeated = pd.Index(keys, tupleize_cols=False)
        if not repeated.is_unique:
            raise ValueError(f"the task keys repeat: {list(repeated[repeated.duplicated()].unique())!r}; "
                             f"each table needs a key of its own")
        return cls(keys, tables, task_dim)

    def __len__(self) -> int:
        return len(self.tables)

    @property
    def single(self) -> bool:
        """One table given alone."""
        return self.keys is None

    def key(self, i: int) -> Hashable:
        """Task i's key (None for one table given alone)."""
        return None if self.keys is None else self.keys[i]

    def coordinate(self) -> tuple[xr.Coordinates, list[str]]:
        """The task coordinate: the keys (0 for one table alone), or for
        tuple keys one coordinate per position (``task_0``, ``task_1``,
        ...), indexed together; and the names of those positions."""
        keys = self.keys if self.keys is not None else [0]
        if keys and isinstance(keys[0], tuple):
            levels = [f"{self.task_dim}_{k}" for k in range(len(keys[0]))]
            index = pd.MultiIndex.from_tuples(cast(list[tuple[Hashable, ...]], keys), names=levels)
            return xr.Coordinates.from_pandas_multiindex(index, self.task_dim), levels
        return xr.Coordinates({self.task_dim: pd.Index(keys, name=self.task_dim)}), []

    def stored_coordinate(self) -> dict[str, Any]:
        """The task coordinate as a store holds it: tuple keys one
        coordinate per position, not indexed (a store keeps no MultiIndex)."""
        coords, levels = self.coordinate()
        if not levels:
            return {self.task_dim: coords[self.task_dim]}
        tuples = cast(list[tuple[Hashable, ...]], self.keys)
        return {level: (self.task_dim, [k[j] for k in tuples]) for j, level in enumerate(levels)}

    def per_task(self, option: str, value: Any, *, shared: bool = False, within: str = "the collection") -> list[Any]:
        """``value`` for each task: one entry per task key (a mapping) or
        position (a sequence), None for a task a mapping leaves out; with
        ``shared``, one table for all. Messages call the tasks' whole
        ``within``."""
        keys = self.keys if self.keys is not None else [None]
        if value is None:
            return [None] * len(keys)
        by_task = isinstance(value, Mapping) and bool(value) and all(_is_table(v) or isinstance(v, pd.Series)
                                                                     for v in value.values())
        if shared and _is_table(value) and not by_task:
            return [value] * len(keys)
        if isinstance(value, Mapping):
            unknown = [k for k in value if k not in set(keys)]
            if unknown:
                raise ValueError(f"{option} has entries for tasks that are not in {within}: {unknown!r}")
            return [value.get(k) for k in keys]
        if not isinstance(value, (list, tuple)):
            raise TypeError(f"{option} of a collection are a mapping from a task's key to its table, or a "
                            f"sequence of one table per task, got {type(value).__name__}")
        entries = list(value)
        if len(entries) != len(keys):
            raise ValueError(f"{option} has {len(entries)} entries for {len(keys)} tasks; give one per task, "
                             f"or a mapping by task key")
        return entries

    def variables(self, i: int, period_dim: Hashable | None = None) -> pd.Index:
        """The names of task i's variables."""
        return _variables(self.tables[i], period_dim)

    def with_predictors(self, predictands: Hashable | Sequence[Hashable], predictors: Any, *,
                        period_dim: Hashable | None = None) -> Collection:
        """The collection with each table cut to the predictands and its
        predictors, in the table's order of variables (None: as it is).

        ``predictors`` is a mapping from a task key to a list of names (of one
        table given alone, the key None), one list of names for every table,
        or anything with such a mapping as its ``chosen`` attribute (a
        :class:`zavmodel.selection.Selection`). A predictand missing from a
        table is left for the workflow to report.
        """
        if predictors is None:
            return self
        chosen = getattr(predictors, "chosen", predictors)
        names = set(predictands) if isinstance(predictands, (list, tuple, pd.Index, np.ndarray)) else {predictands}
        keys = self.keys if self.keys is not None else [None]
        if isinstance(chosen, Mapping):
            unknown = [k for k in chosen if k not in set(keys)]
            if unknown:
                raise ValueError(f"predictors has sets for tasks that are not in the collection: {unknown!r}; "
                                 f"give one set per task key (of one table, the key None)")
            lacking = [k for k in keys if k not in chosen]
            if lacking:
                raise ValueError(f"predictors has no set for the tasks {lacking!r}: give every task its set, or "
                                 f"one list of names for every table")
            sets = [chosen[k] for k in keys]
        elif isinstance(chosen, (list, tuple, pd.Index, np.ndarray)):
            sets = [chosen] * len(keys)
        elif isinstance(chosen, str):
            sets = [[chosen]] * len(keys)
        else:
            raise TypeError(f"predictors must be a mapping from a task key to a list of names, one list of names "
                            f"or a Selection, got {type(chosen).__name__}")
        tables = []
        for key, table, given in zip(keys, self.tables, sets):
            where = "the table" if key is None else f"task {key!r}"
            if not isinstance(table, (pd.DataFrame, xr.Dataset, Mapping)) and not (
                    isinstance(table, xr.DataArray) and table.ndim == 2):
                raw = read_table(table, period_dim=period_dim)  # an array or a column: as a DataFrame
                table = pd.DataFrame(raw.values, index=raw.periods, columns=raw.variables)
            wanted = [given] if isinstance(given, str) else list(given)
            variables = list(_variables(table, period_dim))
            absent = [p for p in wanted if p not in set(variables)]
            if absent:
                raise ValueError(f"predictors of {where}: {absent!r} {'is' if len(absent) == 1 else 'are'} not in "
                                 f"its table (variables: {variables!r}); name only the table's variables")
            clash = [p for p in wanted if p in names]
            if clash:
                raise ValueError(f"predictors of {where} name the predictands {clash!r}: a predictand cannot "
                                 f"predict itself; drop it from the predictors")
            if len(set(wanted)) != len(wanted):
                raise ValueError(f"predictors of {where} name a variable more than once: {wanted!r}")
            keep = set(wanted) | names
            tables.append(_cut(table, [v for v in variables if v in keep], period_dim))
        return dataclasses.replace(self, tables=tables)

    def check_storable(self, periods: pd.Index, predictands: list[Hashable]) -> None:
        """Refuses, before a store is made, the labels a store cannot hold
        exactly: the task keys, the labels along the unit dimension (the
        periods, the cases) and the predictands' names."""
        keys = self.keys
        if keys is not None:
            width = len(keys[0]) if isinstance(keys[0], tuple) else 0
            for j in range(width) if width else [None]:
                parts = [k if j is None else k[j] for k in keys]  # type: ignore[index]  # tuples when j is set
                what = "the task keys" if j is None else f"the task keys' entries at position {j}"
                remedy = ("make them one type, e.g. strings: {str(k): table for k, table in data.items()}"
                          if j is None else "make each position one type, e.g. strings")
                _one_kind(parts, what, remedy)
                _reads_back(pd.Index(parts, tupleize_cols=False), what, remedy)
        if isinstance(periods, pd.PeriodIndex):
            raise ValueError("the periods are a PeriodIndex, which a store cannot hold; convert them to "
                             "timestamps first, e.g. df.index = df.index.to_timestamp()")
        if isinstance(periods, pd.DatetimeIndex) and periods.tz is not None:
            raise ValueError(f"the periods are timezone-aware ({periods.tz}), which a store cannot hold; make "
                             f"them naive first, e.g. df.index = df.index.tz_convert(None) (in UTC) or "
                             f"df.index.tz_localize(None) (in local time)")
        _one_kind(list(periods), "the period labels", "make them one type, e.g. df.index = df.index.astype(str)")
        _reads_back(periods, "the period labels", "make them numbers, strings or naive timestamps")
        if any(isinstance(v, tuple) for v in predictands):
            raise ValueError(f"the predictands' names "
                             f"{labels_text([v for v in predictands if isinstance(v, tuple)])} are tuples, which "
                             f"a store cannot hold; flatten the column names first, e.g. "
                             f"df.columns = ['_'.join(map(str, c)) for c in df.columns]")
        _one_kind(predictands, "the predictands' names", "rename the columns to strings")
        _reads_back(pd.Index(predictands, tupleize_cols=False), "the predictands' names",
                    "rename the columns to strings")


def _variables(table: Any, period_dim: Hashable | None) -> pd.Index:
    """The names of a table's variables (columns, a Dataset's variables, a
    2-D DataArray's labels along its variable dimension)."""
    if isinstance(table, xr.DataArray) and table.ndim == 2:
        return _dataarray_variables(table, period_dim)[1]
    names: list[Hashable] = list(table.data_vars if isinstance(table, xr.Dataset) else table
                                 if isinstance(table, Mapping) else table.columns)
    return pd.Index(names, tupleize_cols=False)


def _dataarray_variables(table: xr.DataArray, period_dim: Hashable | None) -> tuple[Hashable, pd.Index]:
    if period_dim is None:
        period_dim = table.dims[1] if table.dims[0] == "variable" else table.dims[0]
    (dim,) = [d for d in table.dims if d != period_dim]
    labels = table.get_index(dim) if dim in table.indexes else pd.Index(
        [f"x{i}" for i in range(table.sizes[dim])])
    return dim, labels


def _cut(table: Any, keep: list[Hashable], period_dim: Hashable | None) -> Any:
    """The table with only the variables ``keep`` (in that order), of the
    type it had."""
    if isinstance(table, xr.Dataset):
        return table[keep]
    if isinstance(table, xr.DataArray) and table.ndim == 2:
        dim, labels = _dataarray_variables(table, period_dim)
        cut = table.isel({dim: labels.get_indexer(pd.Index(keep, tupleize_cols=False))})
        return cut if dim in table.indexes else cut.assign_coords({dim: keep})
    if isinstance(table, pd.DataFrame):
        return table[keep]
    return {k: table[k] for k in keep}


def check_model(model: Any) -> Model:
    """The :class:`zavmodel.Model` of a run: the one given (default
    settings for None)."""
    if model is None:
        return Model()
    if not isinstance(model, Model):
        raise TypeError(f"model must be a zavmodel.Model, got {model!r} ({type(model).__name__}); give the "
                        f"settings as Model(...)")
    return model


def model_for_table(model: Model, variables: pd.Index) -> Model:
    """The model of one table of a collection: its settings by variable name
    (limits, transforms) for the variables the table has; the tables of a
    collection need not have the same predictors."""
    names = set(variables)
    kept: dict[str, Any] = {option: {k: v for k, v in getattr(model, option).items() if k in names}
                            for option in ("left", "right", "transform")
                            if isinstance(getattr(model, option), Mapping)}
    return dataclasses.replace(model, **kept) if kept else model


def predictand_names(option: str, value: Hashable | Sequence[Hashable], variables: pd.Index) -> list[Hashable]:
    """The variables ``value`` names, each a variable of the table, once."""
    items = list(value) if isinstance(value, (list, tuple, pd.Index, np.ndarray)) else [value]
    if not items:
        raise ValueError(f"{option} is empty: name at least one variable")
    unknown = [v for v in items if v not in set(variables)]
    if unknown:
        raise ValueError(f"{option} {unknown!r} {'is' if len(unknown) == 1 else 'are'} not "
                         f"{'a variable' if len(unknown) == 1 else 'variables'} of the table "
                         f"(variables: {list(variables)!r})")
    if len(set(items)) != len(items):
        raise ValueError(f"{option} names a variable more than once: {items!r}")
    return items


def with_predictands(cases: Any, predictands: list[Hashable]) -> Any:
    """The cases with the predictands' cells emptied (columns added where
    missing), so that they are forecast."""
    if not isinstance(cases, pd.DataFrame):
        raise TypeError(f"with predictands, cases must be DataFrames, got {type(cases).__name__}")
    cases = cases.copy()
    for p in predictands:
        cases[p] = np.nan
    return cases


def member_index(model: Model, members: int | None) -> NDArray[np.intp] | None:
    """The members kept of each ensemble: the same number from every chain,
    evenly spaced within it (all with None)."""
    if members is None:
        return None
    per_chain = model.chain_length - 2 * model.burn_in
    members = check_int("members", members, 1, None)
    if members % model.chains or members > model.chains * per_chain:
        raise ValueError(f"members must be a multiple of the model's {model.chains} chains and at most their "
                         f"{model.chains * per_chain} members, got {members}: the same number is kept from "
                         f"every chain")
    k = int(members) // model.chains
    within = (np.arange(k) * per_chain) // k
    return (np.arange(model.chains)[:, None] * per_chain + within[None, :]).ravel()
