"""Tables as users keep them, turned into the arrays the core reads.

A table reaches the model in these steps, each of which validates what it
turns out and refuses bad input with one error naming the variable, the
period and the remedy:

1. :func:`read_table` reads a pandas DataFrame (rows are periods, columns are
   variables), a (periods, variables) array-like, a Series, a mapping of
   columns, or an xarray Dataset / DataArray with a period dimension into a
   :class:`RawTable`: float64 values with NaN for every missing cell
   (NaN, ``None``, ``pd.NA``), the variable names and the period index.
2. :func:`resolve_limits` turns the per-variable ``left`` and ``right`` options
   (a mapping or Series by name, a sequence in column order, or one number for
   all) into one left and one right limit per variable.
3. :func:`flag_table` flags every cell (missing, censored at a limit,
   observed), on top of which an explicit flag table may set any cell, and
   returns a :class:`Table` in the core's layout: (n, T) float64 values and
   int32 flags, censored cells holding their limit.

4. :func:`resolve_transforms` turns the per-variable ``transform`` option
   into one :class:`zavmodel.transforms.Transform` per variable,
   :func:`fit_transforms` fits the parameters left open by maximum likelihood
   on each variable's flagged cells, and :func:`transform_table` takes values
   and limits together to the transformed scale, the only place where a
   table changes scale.

:func:`check_fittable` then refuses the tables the chain cannot fit (too few
periods, a variable without values or without variation, linearly dependent
variables) before any sampling. Flags, limits, infinities and the sides of
the limits are checked in data units, before any transform. A :class:`Table`
is immutable; a change of units or scale of some variables is one
``dataclasses.replace`` of its values and limits.
"""

from __future__ import annotations

import dataclasses
import numbers
from collections.abc import Callable, Hashable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, NamedTuple, TypeVar, cast

import numpy as np
import pandas as pd
import xarray as xr
from numpy.typing import NDArray

from zavmodel._flags import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED, VALID_FLAGS
from zavmodel._typing import PerVariable, TableLike
from zavmodel.transforms._maps import NoTransform, Transform, resolve_transform, transform_with_limits

__all__ = [
    "flagged_table",
    "TableLike",
    "PerVariable",
    "RawTable",
    "Table",
    "read_table",
    "is_table",
    "per_variable",
    "resolve_limits",
    "flag_table",
    "check_fittable",
    "resolve_transforms",
    "fit_transforms",
    "transform_table",
    "FLAG_NAMES",
    "label_text",
    "labels_text",
]


FLAG_NAMES = {OBSERVED: "observed", LEFTCENSORED: "left-censored", MISSING: "missing",
              RIGHTCENSORED: "right-censored"}

# A table cell's spread and size must stay well inside float64's range, so
# that the scatter matrix and its inverse can be formed without overflow.
_LARGEST = 1e100
_SMALLEST_SPREAD = 1e-100
# A variable whose spread is below this share of its magnitude is constant up
# to rounding.
_CONSTANT = 1e-10
# Smallest eigenvalue of the correlation matrix below which the variables are
# taken as linearly dependent: the inverse of the scatter the chain starts
# from would carry no correct digit (eigenvalues near machine precision) long
# before this.
_DEPENDENT = 1e-10
_SHOWN = 5

T = TypeVar("T")


def label_text(label: Any) -> str:
    """How messages show a variable name or a period label."""
    return repr(label.item() if isinstance(label, np.generic) else label)


def _count(k: int, noun: str) -> str:
    return f"{k} {noun}{'' if k == 1 else 's'}"


def labels_text(labels: Sequence[Any] | NDArray[Any] | pd.Index, limit: int = _SHOWN) -> str:
    """Labels for a message: the first ``limit`` of them, then how many more."""
    shown = ", ".join(label_text(x) for x in list(labels)[:limit])
    more = len(labels) - limit
    return shown + (f" and {more} more" if more > 0 else "")


def _periods(index: pd.Index, positions: NDArray[np.intp]) -> str:
    word = "period" if len(positions) == 1 else "periods"
    return f"{word} {labels_text([index[p] for p in positions])}"


def _raise(problems: list[str], what: str) -> None:
    if not problems:
        return
    if len(problems) == 1:
        raise ValueError(problems[0])
    raise ValueError(f"{len(problems)} problems with {what}:\n" + "\n".join(f"- {p}" for p in problems))


# --------------------------------------------------------------------- reading


class RawTable(NamedTuple):
    """A table read but not yet flagged."""

    values: NDArray[np.float64]
    """(T, n): one row per period, one column per variable; NaN where missing."""
    variables: pd.Index
    periods: pd.Index


def read_table(data: TableLike, *, what: str = "data", period_dim: Hashable | None = None) -> RawTable:
    """Read ``data`` into float64 values with NaN for missing cells.

    ``what`` names the argument in error messages. ``period_dim`` names the
    period dimension of an xarray input (by default: the dimension of a
    Dataset's variables; of a 2-D DataArray the one not named ``variable``,
    else its first).

    Raises TypeError for an object that is not a table and ValueError for a
    table that cannot be read (a non-numeric column, duplicate column names,
    more than two dimensions).
    """
    frame = _as_frame(data, what, period_dim)
    if isinstance(frame.columns, pd.MultiIndex):
        raise ValueError(f"{what} has several levels of column names; flatten them into one "
                         f"name per variable first, e.g. df.columns = ['_'.join(map(str, c)) "
                         f"for c in df.columns]")
    duplicated = frame.columns[frame.columns.duplicated()].unique()
    if len(duplicated):
        raise ValueError(f"{what} has duplicate column names {labels_text(list(duplicated))}: each "
                         f"variable needs its own name; rename or drop the duplicates")
    problems: list[str] = []
    values = np.empty(frame.shape, dtype=np.float64)
    for j, (name, column) in enumerate(frame.items()):
        converted = _numeric(column, name, what, problems)
        if converted is not None:
            values[:, j] = converted
    _raise(problems, what)
    return RawTable(values, pd.Index(frame.columns, tupleize_cols=False), frame.index)


def is_table(data: Any) -> bool:
    """Whether ``data`` is a labelled table (a DataFrame, an xarray Dataset or
    DataArray, a mapping of columns) rather than a collection of them or a
    bare array.

    >>> is_table(pd.DataFrame({"flow": [1.0, 2.0]})), is_table([1.0, 2.0])
    (True, False)
    """
    return isinstance(data, (pd.DataFrame, xr.Dataset, xr.DataArray, Mapping))


def _default_names(n: int) -> list[str]:
    return [f"x{i}" for i in range(n)]


def _as_frame(data: Any, what: str, period_dim: Hashable | None) -> pd.DataFrame:
    if isinstance(data, xr.Dataset):
        return _dataset_frame(data, what, period_dim)
    if isinstance(data, xr.DataArray):
        return _dataarray_frame(data, what, period_dim)
    if period_dim is not None:
        raise ValueError(f"period_dim applies to xarray input only; {what} is a {type(data).__name__}")
    if isinstance(data, pd.DataFrame):
        return data
    if isinstance(data, pd.Series):
        return data.to_frame(name=data.name if data.name is not None else "x0")
    if isinstance(data, Mapping):
        try:
            return pd.DataFrame(data)
        except (TypeError, ValueError) as e:
            raise ValueError(f"{what} (a mapping of columns) could not be read as a table: {e}") from e
    if isinstance(data, (str, bytes)) or data is None or np.isscalar(data):
        raise TypeError(f"{what} must be a pandas DataFrame, a (periods, variables) array-like or "
                        f"an xarray Dataset/DataArray, got {type(data).__name__}")
    try:
        array = np.asarray(data)
    except (TypeError, ValueError) as e:
        raise ValueError(f"{what} could not be read as a (periods, variables) array: {e}") from e
    if array.ndim == 0:
        raise TypeError(f"{what} must be a pandas DataFrame, a (periods, variables) array-like or "
                        f"an xarray Dataset/DataArray, got {type(data).__name__}")
    if array.ndim == 1:
        array = array[:, None]
    if array.ndim != 2:
        raise ValueError(f"{what} must be a 2-D (periods, variables) array, got shape {array.shape}")
    if array.dtype.fields is not None:
        raise ValueError(f"{what} is a structured array; pass a DataFrame of its fields instead")
    return pd.DataFrame(array, columns=_default_names(array.shape[1]))


def _dataset_frame(ds: xr.Dataset, what: str, period_dim: Hashable | None) -> pd.DataFrame:
    not_1d = {name: da.dims for name, da in ds.data_vars.items() if da.ndim != 1}
    if not_1d:
        listed = ", ".join(f"{name!r} {dims}" for name, dims in list(not_1d.items())[:_SHOWN])
        raise ValueError(f"every variable of the Dataset {what} must have one dimension, the period "
                         f"dimension; these have other dimensions: {listed}. Select or stack the "
                         f"other dimensions first (e.g. ds.sel(station=...))")
    dims = {da.dims[0] for da in ds.data_vars.values()}
    if len(dims) > 1:
        raise ValueError(f"the variables of the Dataset {what} lie along different dimensions "
                         f"{labels_text(sorted(map(str, dims)))}; they must share one period dimension")
    if period_dim is not None and dims and period_dim not in dims:
        raise ValueError(f"period_dim {period_dim!r} is not the dimension of the Dataset's variables "
                         f"({labels_text(sorted(map(str, dims)))})")
    if not dims:
        return pd.DataFrame()
    (dim,) = dims
    return pd.DataFrame({name: da.to_numpy() for name, da in ds.data_vars.items()},
                        index=ds.get_index(dim))


def _dataarray_frame(da: xr.DataArray, what: str, period_dim: Hashable | None) -> pd.DataFrame:
    if period_dim is not None and period_dim not in da.dims:
        raise ValueError(f"period_dim {period_dim!r} is not a dimension of the DataArray {what} "
                         f"(dimensions {da.dims})")
    if da.ndim == 1:
        name = da.name if da.name is not None else "x0"
        return pd.DataFrame({name: da.to_numpy()}, index=da.get_index(da.dims[0]))
    if da.ndim != 2:
        raise ValueError(f"the DataArray {what} must have a period and a variable dimension, got "
                         f"dimensions {da.dims}; select or stack the others first")
    if period_dim is None:
        period_dim = da.dims[1] if da.dims[0] == "variable" else da.dims[0]
    (var_dim,) = [d for d in da.dims if d != period_dim]
    da = da.transpose(period_dim, var_dim)
    columns = da.get_index(var_dim) if var_dim in da.indexes else _default_names(da.sizes[var_dim])
    return pd.DataFrame(da.to_numpy(), index=da.get_index(period_dim), columns=columns)


def _number_like(value: Any) -> bool:
    """Whether ``value`` is a real number or a text that reads as one."""
    if isinstance(value, numbers.Real):
        return True
    try:
        float(value)
    except (TypeError, ValueError):
        return False
    return True


def _numeric(column: pd.Series, name: Hashable, what: str, problems: list[str]) -> NDArray[np.float64] | None:
    """``column`` as float64 with NaN for missing cells, or None after adding
    a problem when it does not hold real numbers."""
    dtype = column.dtype
    if pd.api.types.is_bool_dtype(dtype):
        problems.append(f"column {label_text(name)} of {what} holds booleans; the model needs a numeric "
                        f"quantity: convert it with .astype(float) if you mean 0 and 1, or drop it")
        return None
    if pd.api.types.is_complex_dtype(dtype):
        problems.append(f"column {label_text(name)} of {what} holds complex numbers; the model needs "
                        f"real values")
        return None
    if pd.api.types.is_numeric_dtype(dtype):
        return column.to_numpy(dtype=np.float64, na_value=np.nan)
    if pd.api.types.is_object_dtype(dtype) or pd.api.types.is_string_dtype(dtype):
        missing = column.isna().to_numpy()
        out = np.full(len(column), np.nan)
        for k, value in enumerate(column.to_numpy()):
            if missing[k]:
                continue
            if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
                # Shown: the first cell that is no number even as a text
                # (of a column read from text files, where every cell is one).
                k = next((j for j, v in enumerate(column.to_numpy()) if not missing[j]
                          and (isinstance(v, (bool, np.bool_)) or not _number_like(v))), k)
                value = column.iloc[k]
                problems.append(f"column {label_text(name)} of {what} is not numeric: period "
                                f"{label_text(column.index[k])} holds {value!r} ({type(value).__name__}); "
                                f"convert the column to numbers (e.g. pd.to_numeric) or drop it")
                return None
            try:
                out[k] = float(value)
            except (OverflowError, TypeError, ValueError):
                problems.append(f"column {label_text(name)} of {what}: period {label_text(column.index[k])} "
                                f"holds {value!r}, which is not a float64 number")
                return None
        return out
    problems.append(f"column {label_text(name)} of {what} has dtype {dtype}, not numbers; convert it "
                    f"(e.g. pd.to_numeric) or drop it")
    return None


# ---------------------------------------------------------- per-variable options


def per_variable(option: str, value: PerVariable, variables: pd.Index, default: T,
                 convert: Callable[[str, Hashable, Any], T]) -> list[T]:
    """One setting per variable from a per-variable option.

    ``value`` is None (``default`` for all), a mapping or Series by variable
    name (the variables not named get ``default``), a sequence with one entry
    per variable in column order, or a single value for every variable.
    ``convert(option, variable, entry)`` checks and converts each given entry.
    """
    n = len(variables)
    if value is None:
        return [default] * n
    if isinstance(value, (Mapping, pd.Series)):
        keys = list(value.keys())
        unknown = [k for k in keys if k not in variables]
        if unknown:
            raise ValueError(f"{option} names {labels_text(unknown)}, which {'is' if len(unknown) == 1 else 'are'} "
                             f"not a variable of the table (variables: {labels_text(list(variables), 10)})")
        out = [default] * n
        for k in keys:
            # One position: the variables' names are unique.
            position = cast(int, variables.get_loc(k))
            out[position] = convert(option, k, value[k])  # type: ignore[index]  # pandas-stubs: any label
        return out
    if isinstance(value, (str, bytes)) or np.ndim(value) == 0:
        return [convert(option, v, value) for v in variables]
    if np.ndim(value) != 1:
        raise ValueError(f"{option} must be one-dimensional (one entry per variable), got shape "
                         f"{np.shape(value)}")
    entries = list(value)  # type: ignore[arg-type]
    if len(entries) != n:
        raise ValueError(f"{option} gives {_count(len(entries), 'value')} for {_count(n, 'variable')}; give one per "
                         f"variable in column order, or a mapping by name")
    return [convert(option, v, e) for v, e in zip(variables, entries)]


def _limit(default: float) -> Callable[[str, Hashable, Any], float]:
    def convert(option: str, variable: Hashable, entry: Any) -> float:
        if entry is None or entry is pd.NA:
            return default
        if isinstance(entry, (bool, np.bool_)) or not isinstance(entry, numbers.Real):
            raise TypeError(f"{option} limit of {label_text(variable)} must be a number, got {entry!r}")
        x = float(entry)
        return default if np.isnan(x) else x
    return convert


def resolve_limits(left: PerVariable, right: PerVariable,
                   variables: pd.Index) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """The left and right censoring limit of every variable; -inf / +inf (or
    None / NaN given) mean no limit. Refuses a left limit at or above the
    right one."""
    lo = np.array(per_variable("left", left, variables, -np.inf, _limit(-np.inf)), dtype=np.float64)
    hi = np.array(per_variable("right", right, variables, np.inf, _limit(np.inf)), dtype=np.float64)
    crossed = np.flatnonzero(lo >= hi)
    _raise([f"variable {label_text(variables[j])} has left limit {lo[j]:g} at or above its right limit "
            f"{hi[j]:g}; the left limit must be below the right one" for j in crossed.tolist()], "the limits")
    return lo, hi


# -------------------------------------------------------------------- flagging


@dataclass(frozen=True, eq=False)
class Table:
    """A flagged table in the core's layout.

    ``values`` and ``flags`` are (n, T), C-ordered: row v is variable v,
    column t period t. Censored cells hold their limit, missing cells NaN.
    ``left`` and ``right`` hold one limit per variable (-inf / +inf: none).
    """

    values: NDArray[np.float64]
    flags: NDArray[np.int32]
    left: NDArray[np.float64]
    right: NDArray[np.float64]
    variables: pd.Index
    periods: pd.Index

    @property
    def n_variables(self) -> int:
        return len(self.variables)

    @property
    def n_periods(self) -> int:
        return len(self.periods)

    def count(self, flag: int) -> pd.Series:
        """Cells with ``flag``, per variable."""
        return pd.Series((self.flags == flag).sum(axis=1), index=self.variables, name=FLAG_NAMES[flag])

    def take(self, positions: Any) -> Table:
        """The table of the periods at ``positions`` (an index array or a
        boolean mask over the periods), in that order.

        Examples
        --------
        >>> fit.data_table.take([0, 1]).periods.tolist()
        [1981, 1982]
        """
        keep = np.asarray(positions)
        return dataclasses.replace(self, values=np.ascontiguousarray(self.values[:, keep]),
                                   flags=np.ascontiguousarray(self.flags[:, keep]), periods=self.periods[keep])

    def frame(self) -> pd.DataFrame:
        """The values, one row per period (censored cells at their limit, NaN where missing)."""
        return pd.DataFrame(self.values.T, index=self.periods, columns=self.variables)

    def flag_frame(self) -> pd.DataFrame:
        """The flags, one row per period."""
        return pd.DataFrame(self.flags.T, index=self.periods, columns=self.variables)

    def limit_frame(self) -> pd.DataFrame:
        """The limits, one row per variable, columns ``left`` and ``right``."""
        return pd.DataFrame({"left": self.left, "right": self.right}, index=self.variables)


def flag_table(raw: RawTable, left: NDArray[np.float64], right: NDArray[np.float64],
               flags: TableLike | None = None, *, what: str = "data") -> Table:
    """Flag every cell of ``raw`` and lay it out for the core.

    By rule a NaN cell is MISSING, a value at or below its variable's left
    limit LEFTCENSORED, at or above its right limit RIGHTCENSORED, any other
    value OBSERVED. ``flags``, a table of the same shape (and, when labelled,
    the same columns and index), sets the cells where it holds a flag
    (``zavmodel.OBSERVED`` and so on, 1 to 4); its NaN cells keep the rule. A cell
    flagged censored may hold NaN (value unknown, below the limit) or a value
    on its side of the limit; it is stored at the limit.

    Raises ValueError for infinite values, an explicit flag that contradicts
    the cell (observed without a value, censored beyond its limit or without
    one) and a flag table that does not match ``raw``.
    """
    values = raw.values
    problems: list[str] = []
    for j in np.flatnonzero(np.isinf(values).any(axis=0)).tolist():
        rows = np.flatnonzero(np.isinf(values[:, j]))
        problems.append(f"variable {label_text(raw.variables[j])} of {what} is infinite in "
                        f"{_periods(raw.periods, rows)}; use NaN for a missing value or a finite number")
    missing = np.isnan(values)
    with np.errstate(invalid="ignore"):
        below = values <= left
        above = values >= right
    cell = np.full(values.shape, OBSERVED, dtype=np.int32)
    cell[missing] = MISSING
    cell[below] = LEFTCENSORED
    cell[above] = RIGHTCENSORED
    if flags is not None:
        explicit = _explicit_flags(flags, raw, what, problems)
        if explicit is not None:
            given = ~np.isnan(explicit)
            cell[given] = explicit[given].astype(np.int32)
            _check_explicit(raw, cell, given, left, right, what, problems)
    _raise(problems, what)
    stored = values.copy()
    stored[cell == MISSING] = np.nan
    stored = np.where(cell == LEFTCENSORED, left, stored)
    stored = np.where(cell == RIGHTCENSORED, right, stored)
    return Table(np.ascontiguousarray(stored.T), np.ascontiguousarray(cell.T),
                 left.astype(np.float64, copy=True), right.astype(np.float64, copy=True),
                 raw.variables, raw.periods)


def _explicit_flags(flags: TableLike, raw: RawTable, what: str,
                    problems: list[str]) -> NDArray[np.float64] | None:
    labelled = isinstance(flags, (pd.DataFrame, xr.Dataset, xr.DataArray))
    given = read_table(flags, what="flags")
    if labelled:
        if set(given.variables) != set(raw.variables):
            absent = labels_text([v for v in raw.variables if v not in set(given.variables)]) or 'none'
            extra = labels_text([v for v in given.variables if v not in set(raw.variables)]) or 'none'
            problems.append(f"flags must have the columns of {what}: missing {absent}, extra {extra}")
            return None
        order = given.variables.get_indexer(raw.variables)
        if not given.periods.equals(raw.periods):
            problems.append(f"flags must have the same index (periods) as {what}")
            return None
        explicit = given.values[:, order]
    else:
        if given.values.shape != raw.values.shape:
            problems.append(f"flags has shape {given.values.shape}, {what} {raw.values.shape}; give "
                            f"one flag (or NaN for the rule) per cell")
            return None
        explicit = given.values
    illegal = ~np.isnan(explicit) & ~np.isin(explicit, VALID_FLAGS)
    for j in np.flatnonzero(illegal.any(axis=0)).tolist():
        rows = np.flatnonzero(illegal[:, j])
        problems.append(f"flags of variable {label_text(raw.variables[j])} hold {explicit[rows[0], j]:g} in "
                        f"{_periods(raw.periods, rows)}; a flag is OBSERVED (1), LEFTCENSORED (2), "
                        f"MISSING (3), RIGHTCENSORED (4), or NaN to flag the cell by its value")
    return None if illegal.any() else explicit


def _check_explicit(raw: RawTable, cell: NDArray[np.int32], given: NDArray[np.bool_],
                    left: NDArray[np.float64], right: NDArray[np.float64], what: str,
                    problems: list[str]) -> None:
    values = raw.values
    missing = np.isnan(values)
    for j, variable in enumerate(raw.variables):
        def report(mask: NDArray[np.bool_], text: str, variable: Hashable = variable) -> None:
            rows = np.flatnonzero(mask)
            if len(rows):
                problems.append(f"variable {label_text(variable)}: {_periods(raw.periods, rows)} {text}")

        column, flag = values[:, j], cell[:, j]
        report(given[:, j] & (flag == OBSERVED) & missing[:, j],
               "flagged observed but without a value; flag them missing or give the values")
        for code, limit, side, beyond in ((LEFTCENSORED, left[j], "left", column > left[j]),
                                          (RIGHTCENSORED, right[j], "right", column < right[j])):
            censored = given[:, j] & (flag == code)
            if not censored.any():
                continue
            if not np.isfinite(limit):
                report(censored, f"flagged {side}-censored, but the variable has no {side} limit; "
                                 f"give one with {side}={{{label_text(variable)}: ...}}")
            else:
                word = "above" if code == LEFTCENSORED else "below"
                report(censored & beyond & ~missing[:, j],
                       f"flagged {side}-censored with a value {word} the {side} limit {limit:g}; "
                       f"a censored cell's value must lie on the censored side of its limit (or be NaN)")


# --------------------------------------------------------------- fittability


def check_fittable(table: Table, what: str = "data") -> None:
    """Refuse a table that the chain cannot fit, before any sampling.

    The chain's first covariance draw inverts the scatter of the table it
    starts from (missing cells at their variable's mean, censored cells at
    their limit); a variable without values, too few periods, a constant
    variable or linearly dependent variables make that scatter singular, and
    the core would retry and fail. Values whose squares leave float64's range
    do the same.
    """
    n, t = table.values.shape
    if n == 0:
        raise ValueError(f"{what} has no variables (no columns)")
    if t == 0:
        raise ValueError(f"{what} has no periods (no rows)")
    problems: list[str] = []
    empty = np.flatnonzero((table.flags == MISSING).all(axis=1))
    if len(empty):
        problems.append(f"{'variable' if len(empty) == 1 else 'variables'} "
                        f"{labels_text([table.variables[j] for j in empty.tolist()])} of {what} "
                        f"{'has' if len(empty) == 1 else 'have'} no value in any period; drop "
                        f"{'it' if len(empty) == 1 else 'them'} or give values")
    if t < n + 2:
        problems.append(f"{what} has {_count(t, 'period')} for {_count(n, 'variable')}, but the posterior needs more "
                        f"periods than variables: at least {n + 2} (variables + 2); use fewer "
                        f"variables or more periods")
    _raise(problems, what)

    start = table.values.copy()
    known = table.flags != MISSING
    for j in range(n):
        start[j, ~known[j]] = start[j, known[j]].mean()
    with np.errstate(over="ignore", invalid="ignore"):
        size = np.abs(start).max(axis=1)
        centred = start - start.mean(axis=1, keepdims=True)
        spread = np.sqrt((centred ** 2).mean(axis=1))
    for j, variable in enumerate(table.variables):
        censored = (table.flags[j] == LEFTCENSORED) | (table.flags[j] == RIGHTCENSORED)
        if not (size[j] <= _LARGEST and np.isfinite(spread[j])):
            problems.append(f"variable {label_text(variable)} reaches {size[j]:.3g}; rescale it (other "
                            f"units) to magnitudes below {_LARGEST:g}")
        elif spread[j] <= max(_CONSTANT * size[j], _SMALLEST_SPREAD):
            distinct = np.unique(table.values[j, known[j]])
            note = (" (censored cells count at their limit)" if censored.any() else "")
            value = (f"its only value is {distinct[0]:g}" if len(distinct) == 1
                     else f"its values {', '.join(f'{x:g}' for x in distinct[:_SHOWN])} hardly differ")
            problems.append(f"variable {label_text(variable)} does not vary: {value}{note}; the model "
                            f"needs variation in every variable: drop it, or rescale it if its "
                            f"spread is real")
    _raise(problems, what)
    if n > 1:
        unit = centred / np.sqrt((centred ** 2).sum(axis=1, keepdims=True))
        eigenvalues, eigenvectors = np.linalg.eigh(unit @ unit.T)
        if eigenvalues[0] < _DEPENDENT:
            weights = np.abs(eigenvectors[:, 0])
            involved = [table.variables[j] for j in np.flatnonzero(weights > 0.05 * weights.max()).tolist()]
            raise ValueError(f"variables {labels_text(involved, 10)} of {what} are linearly dependent over "
                             f"the periods (one is a copy, multiple or sum of the others, counting "
                             f"missing cells at their variable's mean and censored cells at their "
                             f"limit); their covariance would be singular: drop one of them")


# ------------------------------------------------------------------ transforms


def _transform(option: str, variable: Hashable, entry: Any) -> Transform:
    try:
        return resolve_transform(entry)
    except (TypeError, ValueError) as e:
        raise type(e)(f"{option} of {label_text(variable)}: {e}") from None


def resolve_transforms(option: PerVariable, variables: pd.Index) -> list[Transform]:
    """One transform per variable from the per-variable ``transform`` option:
    a name (one of :data:`zavmodel.transforms.TRANSFORM_NAMES`) or a
    :class:`~zavmodel.transforms.Transform` instance, by variable name (a
    mapping or Series), in column order (a sequence), or one for every
    variable; None and variables not named get no transform."""
    return per_variable("transform", option, variables, NoTransform(), _transform)


def _identity(transform: Transform) -> bool:
    return type(transform) is NoTransform


def fit_transforms(table: Table, transforms: Sequence[Transform]) -> list[Transform]:
    """Each variable's transform with its open parameters (a λ given as None)
    fitted by maximum likelihood on the variable's own cells of ``table``, in
    data units: observed cells count with their transformed normal density
    and its Jacobian, censored cells with the normal probability of their
    range, missing cells not at all. Transforms whose parameters are all
    given are returned as they are.

    Raises one ValueError listing every variable whose transform cannot be
    fitted (too few observed cells, zeros or negative values under a log or
    Box-Cox transform without a left limit above zero, ...).
    """
    problems: list[str] = []
    fitted = []
    for j, transform in enumerate(transforms):
        if transform.is_fixed:
            fitted.append(transform)
            continue
        try:
            fitted.append(transform.fit(table.values[j], table.flags[j], table.left[j], table.right[j],
                                        variable=table.variables[j]))
        except ValueError as e:
            problems.append(str(e))
    _raise(problems, "the transforms")
    return fitted


def transform_table(table: Table, transforms: Sequence[Transform], *, what: str = "data") -> Table:
    """``table`` on the transformed scale: each variable's values and limits
    through its transform (fitted), flags unchanged. Returns ``table`` itself
    when no variable is transformed.

    Raises one ValueError for every variable with a cell outside its
    transform's domain (zero or negative under a log or Box-Cox transform,
    unless censored below a left limit above zero) or taken beyond float64's
    range.
    """
    if all(_identity(t) for t in transforms):
        return table
    values = table.values.copy()
    left, right = table.left.copy(), table.right.copy()
    problems: list[str] = []
    for j, transform in enumerate(transforms):
        if _identity(transform):
            continue
        name = table.variables[j]
        try:
            y, left[j], right[j] = transform_with_limits(
                transform, table.values[j], table.flags[j], table.left[j], table.right[j], variable=name)
        except ValueError as e:
            problems.append(str(e) if what == "data" else f"{what}: {e}")
            continue
        # A cell a transform takes beyond float64's range (a steep power of
        # a large value) would reach the chain as infinite.
        flag = table.flags[j]
        beyond = (flag != MISSING) & ~np.isfinite(y)
        if beyond.any():
            rows = np.flatnonzero(beyond)
            problems.append(f"variable {label_text(name)} of {what}: its transform {transform!r} takes "
                            f"{_periods(table.periods, rows)} (value {table.values[j, rows[0]]:g}) "
                            f"beyond float64's range; rescale the variable or choose another transform")
        values[j] = y
    _raise(problems, what)
    return Table(values, table.flags, left, right, table.variables, table.periods)


def flagged_table(data: TableLike, left: PerVariable, right: PerVariable, transform: Any,
                  flags: TableLike | None = None, *, what: str = "data",
                  period_dim: Hashable | None = None) -> Table:
    """A table read, its limits and transforms resolved against its columns
    and its cells flagged, in the data's units: the one way every fit
    (:meth:`zavmodel.Model.fit`, each table of a hindcast) takes its table.
    A bad transform is refused before the cells are looked at; ``data``
    already read (a :class:`RawTable`) is not read again."""
    raw = data if isinstance(data, RawTable) else read_table(data, what=what, period_dim=period_dim)
    lo, hi = resolve_limits(left, right, raw.variables)
    resolve_transforms(transform, raw.variables)
    return flag_table(raw, lo, hi, flags, what=what)
