"""Leave-one-out hindcasts with the multivariate normal model, and their scores.

A hindcast replays forecasting on a table whose outcomes are known: each time
period in turn is held out, the model is fitted on the other periods, the
held-out period's predictands are forecast from its predictors, and the
forecast ensemble is scored against what was recorded. Predictors are the
variables of the table that are not predictands.

    >>> hindcast = leave_one_out(df, ["OCT", "NOV", "DEC"],
    ...                          Model(burn_in=200, chain_length=2400, chains=4, seed=1))
    >>> hindcast["forecast"]            # (period, member, variable), "observed" beside it
    >>> scores = score(hindcast)        # Dataset by predictand; needs scoringrules
    >>> events(hindcast, quantiles=[0.9]), terciles(hindcast)      # Brier, ROC, RPSS
    >>> confidence(scores), network_summary(scores)               # bootstrap, classes
    >>> fold = fit_fold(df, ["OCT", "NOV", "DEC"], 1997, model)   # one fold, with its fit

The folds are independent fits, run by :func:`zavmodel.runner.run_tasks`:
side by side on threads of the calling process (default), one after the
other (``parallel=False``), or on an existing Dask cluster given by its
client (``client=Client(...)``). A script running a hindcast needs no
``if __name__ == "__main__":`` guard, and Ctrl-C stops it promptly. The
core's lines go where the model's ``quiet`` and ``log`` options say.
"""

from __future__ import annotations

import dataclasses
import functools
import json
import math
import numbers
import time
import warnings
from collections.abc import Callable, Hashable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal, cast

import numpy as np
import pandas as pd
import xarray as xr
from numpy.typing import NDArray

from zavmodel._flags import MISSING
from zavmodel._seeds import derive_seeds, master_seed, task_seed
from zavmodel._typing import CoreLines, DensityMode, OnError, Parallel, ProgressOption
from zavmodel._validation import check_bool, check_choice, check_int
from zavmodel._version import __version__
from zavmodel.batch import _chain_threads, _model_from
from zavmodel.hindcast._schema import check_hindcast
from zavmodel.hindcast._store import (
    CHECKSUM,
    DONE,
    StoreLike,
    fingerprint,
    open_hindcast,
    prepare_store,
    remove_stray,
    store_path,
    stored_seed,
    write_region,
)
from zavmodel.hindcast._verification import with_limits
from zavmodel.model._fitted import fold_table
from zavmodel.model._folds import UnitFold, fold_unit
from zavmodel.model._tables import (
    Table,
    check_fittable,
    fit_transforms,
    flagged_table,
    labels_text,
    read_table,
    resolve_transforms,
    transform_table,
)
from zavmodel.runner import Task, run_tasks
from zavmodel.scores import CRPS_ESTIMATOR, SCORE_NAMES, ensemble_scores

if TYPE_CHECKING:  # pragma: no cover
    from distributed import Client

    from zavmodel.model._fitted import FittedModel
    from zavmodel.model._settings import Model

__all__ = ["FoldError", "HindcastFold", "fit_fold", "leave_one_out", "score"]



def _names(option: str, value: Hashable | Sequence[Hashable], variables: pd.Index) -> list[Hashable]:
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


def _period_coordinate(index: pd.Index) -> xr.Coordinates:
    if isinstance(index, pd.MultiIndex):
        return xr.Coordinates.from_pandas_multiindex(index, "period")
    return xr.Coordinates({"period": index.rename("period")})


@dataclass(frozen=True, eq=False)
class _TableHindcast:
    """What every fold of one table's hindcast shares: the table flagged once
    (values in the data's units, censored cells at their limit, NaN where
    missing), the model, the table's master seed and which variables are
    forecast."""

    model: Model
    seed: int
    table: Table
    predictands: list[Hashable]
    predictors: list[Hashable]
    density: DensityMode | None
    key: Hashable = None
    exclude: int = 0  # periods left out on either side of the held-out one

    def fold_seed(self, position: int) -> int:
        """The seed of the fold holding out the period at ``position``."""
        return derive_seeds(self.seed, position, 1)[0]


@dataclass(frozen=True, eq=False)
class HindcastFold:
    """One fold of a hindcast (:func:`fit_fold`).

    Attributes
    ----------
    period : hashable
        The held-out period's label.
    seed : int
        The seed of the fold's fit (derived from the master seed, the task's
        position in a collection and the period's position in its table).
    fit : zavmodel.FittedModel
        The model fitted on every other period.
    forecast, climatology : xarray.DataArray
        (member, variable): the held-out period's forecast of the predictands
        and the fit's climatology of them, in the data's units.
    observed, flags, log_density : pandas.Series
        By predictand: the recorded values (censored at their limit, NaN where
        missing), their flags and their log predictive densities.

    Examples
    --------
    >>> import numpy as np, pandas as pd
    >>> from zavmodel import Model
    >>> from zavmodel.hindcast import fit_fold
    >>> rng = np.random.default_rng(0)
    >>> table = pd.DataFrame(rng.normal(size=(30, 3)), columns=["rain", "flow", "nitrate"],
    ...                      index=pd.RangeIndex(1991, 2021, name="year"))
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> fold = fit_fold(table, ["flow", "nitrate"], 2000, model)
    >>> fold.period, fold.forecast.dims
    (2000, ('member', 'variable'))
    >>> fold.observed.index.tolist()
    ['flow', 'nitrate']
    """

    period: Hashable
    seed: int
    fit: FittedModel
    forecast: xr.DataArray
    climatology: xr.DataArray
    observed: pd.Series
    flags: pd.Series
    log_density: pd.Series


def _check_density(density: Any) -> None:
    check_choice("density", density, ("given_predictors", "given_all_others", None))


def _table_hindcast(data: Any, predictands: Hashable | Sequence[Hashable], model: Model, seed: int,
                    flags: Any, density: DensityMode | None, period_dim: Hashable | None,
                    key: Hashable = None, exclude: int = 0) -> _TableHindcast:
    raw = read_table(data, period_dim=period_dim)
    names = _names("predictands", predictands, raw.variables)
    if key is not None:
        model = _for_table(model, raw.variables)
    table = flagged_table(raw, model.left, model.right, model.transform, flags)
    check_fittable(table)
    predictors = [v for v in table.variables if v not in set(names)]
    if not predictors:
        raise ValueError("every variable is a predictand: at least one predictor is needed")
    n, t = table.n_variables, table.n_periods
    if exclude and t < n + 3 + 2 * exclude:
        raise ValueError(f"data has {t} periods for {n} variables, but a fold leaving out {2 * exclude + 1} "
                         f"periods (exclude={exclude}) fits at most {t - 1 - 2 * exclude} and a fit needs at "
                         f"least {n + 2} (variables + 2); use a smaller exclude, fewer variables or more periods")
    if t < n + 3:
        # check_fittable took the whole table; each fold fits one period less.
        raise ValueError(f"data has {t} periods for {n} variables, but each fold fits the other {t - 1} "
                         f"and a fit needs at least {n + 2} (variables + 2): a hindcast needs at least "
                         f"{n + 3} periods (variables + 3); use fewer variables or more periods")
    _check_settings(model, table)
    # Explicit flags for every cell: each fold's training table and case are
    # flagged as the whole table was.
    return _TableHindcast(model, seed, table, names, predictors, density, key, exclude)


def _check_settings(model: Model, table: Table) -> None:
    """Refuses settings that fail on the whole table, and so in every fold:
    a transform that cannot take a variable's values or limits."""
    try:
        transforms = fit_transforms(table, resolve_transforms(model.transform, table.variables))
        transformed = transform_table(table, transforms)
        if transformed is not table:
            check_fittable(transformed, what="the transformed data")
    except ValueError as exc:
        raise ValueError(f"{exc} (on the whole table, so every fold would fail)") from None


def _kind(label: Any) -> str:
    if isinstance(label, (bool, np.bool_)):
        return "bool"
    if isinstance(label, numbers.Integral):
        return "int"
    if isinstance(label, numbers.Real):
        return "float"
    return type(label).__name__


def _is_nan(label: Any) -> bool:
    return isinstance(label, numbers.Real) and not isinstance(label, numbers.Integral) and math.isnan(label)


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


def _check_storable(keys: list[Hashable] | None, periods: pd.Index, predictands: list[Hashable]) -> None:
    """Refuses, before a store is made, the labels a store cannot hold
    exactly: the task keys, the periods and the predictands' names."""
    if keys is not None:
        width = len(keys[0]) if isinstance(keys[0], tuple) else 0
        for j in range(width) if width else [None]:
            parts = [k if j is None else k[j] for k in keys]  # type: ignore[index]  # tuples when j is set
            what = "the task keys" if j is None else f"the task keys' entries at position {j}"
            remedy = ("make them one type, e.g. strings: {str(k): table for k, table in data.items()}" if j is None
                      else "make each position one type, e.g. strings")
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
        raise ValueError(f"the predictands' names {labels_text([v for v in predictands if isinstance(v, tuple)])} "
                         f"are tuples, which a store cannot hold; flatten the column names first, e.g. "
                         f"df.columns = ['_'.join(map(str, c)) for c in df.columns]")
    _one_kind(predictands, "the predictands' names", "rename the columns to strings")
    _reads_back(pd.Index(predictands, tupleize_cols=False), "the predictands' names", "rename the columns to strings")


def _for_table(model: Model, variables: pd.Index) -> Model:
    """The model of one table of a collection: its settings by variable name
    (limits, transforms) for the variables the table has; the tables of a
    collection need not have the same predictors."""
    names = set(variables)
    kept: dict[str, Any] = {option: {k: v for k, v in getattr(model, option).items() if k in names}
            for option in ("left", "right", "transform") if isinstance(getattr(model, option), Mapping)}
    return dataclasses.replace(model, **kept) if kept else model


@dataclass(frozen=True, eq=False)
class _FoldCase:
    """What a fold of a table's hindcast fits and scores: the fold's seed, its
    table (every period but the held-out one and, leaving k out, its k
    neighbours on either side), the held-out case with its predictands
    missing and as recorded, and the densities to score (the predictands
    ``scored``, ``(target, given)`` by position, given None for every other
    variable)."""

    position: int
    seed: int
    table: Table
    case: Table
    row: Table
    scored: list[Hashable]
    densities: list[tuple[int, list[int] | None]]

    def unit_fold(self) -> UnitFold:
        return UnitFold(self.seed, self.table, self.case, self.row, self.densities)


def _fold_case(h: _TableHindcast, position: int) -> _FoldCase:
    table = h.table
    row = table.take([position])
    forecast_rows = table.variables.get_indexer(h.predictands)  # type: ignore[arg-type]  # pandas-stubs: labels of any hashable type
    case = dataclasses.replace(row, values=row.values.copy(), flags=row.flags.copy())
    case.values[forecast_rows] = np.nan
    case.flags[forecast_rows] = MISSING

    recorded = pd.Series(row.flags[:, 0], index=table.variables)
    # The densities the fold scores: (target, given) by position, given None
    # for every other variable.
    scored: list[Hashable] = []
    densities: list[tuple[int, list[int] | None]] = []
    for p in h.predictands if h.density is not None else []:
        if recorded[p] == MISSING:  # type: ignore[call-overload]  # pandas-stubs: labels of any hashable type
            continue
        if h.density == "given_predictors":
            given: list[int] | None = [
                int(table.variables.get_loc(v)) for v in h.predictors  # type: ignore[arg-type]  # unique labels
                if recorded[v] != MISSING]  # type: ignore[call-overload]  # pandas-stubs: labels of any hashable type
        else:
            if (recorded.drop(p) == MISSING).any():
                continue
            given = None
        scored.append(p)
        densities.append((int(table.variables.get_loc(p)), given))  # type: ignore[arg-type]  # unique labels
    # The fold's tables are slices of the table flagged once: nothing is
    # read or flagged again.
    # Leave-k-out: the k periods on either side go too (by position).
    kept = np.abs(np.arange(table.n_periods) - position) > h.exclude
    return _FoldCase(position, h.fold_seed(position), table.take(kept), case, row, scored, densities)


def _fold(h: _TableHindcast, position: int, threads: int | None, check: Callable[[], None],
          core_lines: CoreLines = "discard") -> HindcastFold:
    """Fits the table without the period at ``position``, forecasts that
    period's predictands from its predictors and scores its records; the
    chains run on ``threads``."""
    check()
    fold = _fold_case(h, position)
    table = h.table
    forecast_rows = table.variables.get_indexer(h.predictands)  # type: ignore[arg-type]  # pandas-stubs: labels of any hashable type
    predictands = pd.Index(h.predictands, name="variable", tupleize_cols=False)
    # Fit, forecast, climatology and densities run in one call of each
    # chain's core.
    result = fold_table(dataclasses.replace(h.model, seed=fold.seed), fold.table, fold.case, fold.row,
                        fold.densities, threads=threads, core_lines=core_lines)
    check()
    fit = result.fit
    forecast = result.forecast.isel(variable=forecast_rows)
    climatology = result.climatology.isel(variable=forecast_rows)
    log_density = pd.Series(np.nan, index=predictands, name="log_density")
    for p, value in zip(fold.scored, result.log_density):
        log_density[p] = float(value)  # type: ignore[call-overload]  # pandas-stubs: labels of any hashable type
    recorded = pd.Series(fold.row.flags[:, 0], index=table.variables)
    return HindcastFold(
        period=table.periods[position], seed=fold.seed, fit=fit, forecast=forecast, climatology=climatology,
        observed=pd.Series(fold.row.values[forecast_rows, 0], index=predictands, name="observed"),
        # pandas-stubs: labels of any hashable type
        flags=recorded[h.predictands].rename("flag").rename_axis("variable"), log_density=log_density,  # type: ignore[index]
    )


def _unit_folds(h: _TableHindcast, positions: Sequence[int], check: Callable[[], None]) -> tuple[
        NDArray[np.float64], NDArray[np.float64], NDArray[np.float64], list[BaseException | None]]:
    """The folds holding out ``positions`` of one table in one call of the
    core (:func:`zavmodel.model._folds.fold_unit`): the predictands'
    forecast and climatology (fold, member, predictand), their log densities
    (fold, predictand) and each fold's error, None or what :func:`_fold`
    would raise. The same numbers as :func:`_fold` of each."""
    check()
    folds = [_fold_case(h, int(p)) for p in positions]
    result = fold_unit(h.model, [f.unit_fold() for f in folds], check=check)
    check()
    rows = h.table.variables.get_indexer(h.predictands)  # type: ignore[arg-type]  # pandas-stubs: labels of any hashable type
    at = {p: k for k, p in enumerate(h.predictands)}
    log_density = np.full((len(folds), len(h.predictands)), np.nan)
    for k, fold in enumerate(folds):
        for d, p in enumerate(fold.scored):
            log_density[k, at[p]] = result.log_density[k, d]
    return result.forecast[:, :, rows], result.climatology[:, :, rows], log_density, result.errors


# ------------------------------------------------------------ collections


def _is_collection(data: Any, task_dim: Hashable) -> bool:
    """A mapping from keys to tables, or a Dataset with a task dimension (a
    mapping of columns, or a Dataset without one, is one table)."""
    if isinstance(data, xr.Dataset):
        return task_dim in data.dims
    if isinstance(data, Mapping) and data:
        return all(isinstance(t, (pd.DataFrame, xr.Dataset, Mapping)) or (isinstance(t, xr.DataArray) and t.ndim == 2)
                   for t in data.values())
    return False


def _collection(data: Any, task_dim: Hashable, period_dim: Hashable | None) -> tuple[list[Hashable], list[Any]]:
    """The keys and tables of a collection. A Dataset's tables cover the
    periods where some variable has a value, and hold the variables that have
    one."""
    if not isinstance(data, xr.Dataset):
        keys, tables = list(data), list(data.values())
    else:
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
    for k in keys:
        parts = k if isinstance(k, tuple) else (k,)
        if not all(isinstance(p, (str, numbers.Number, np.generic)) for p in parts):
            raise ValueError(f"task key {k!r}: keys are strings, numbers or tuples of them")
        if any(_is_nan(p) for p in parts):
            raise ValueError(f"task key {k!r} is or holds NaN, which names no task; give every table a key "
                             f"(a string, a number or a tuple of them)")
    if any(isinstance(k, tuple) for k in keys) and len({len(k) if isinstance(k, tuple) else -1 for k in keys}) > 1:
        raise ValueError(f"the task keys mix tuples of different lengths (and other keys): {keys[:5]!r}")
    repeated = pd.Index(keys, tupleize_cols=False)
    if not repeated.is_unique:
        raise ValueError(f"the task keys repeat: {list(repeated[repeated.duplicated()].unique())!r}; "
                         f"each table needs a key of its own")
    return keys, tables


def _task_coordinate(keys: list[Hashable], task_dim: str) -> tuple[xr.Coordinates, list[str]]:
    """The task coordinate: the keys, or for tuple keys one coordinate per
    position (``task_0``, ``task_1``, ...), indexed together."""
    if keys and isinstance(keys[0], tuple):
        levels = [f"{task_dim}_{k}" for k in range(len(keys[0]))]
        index = pd.MultiIndex.from_tuples(cast(list[tuple[Hashable, ...]], keys), names=levels)
        return xr.Coordinates.from_pandas_multiindex(index, task_dim), levels
    return xr.Coordinates({task_dim: pd.Index(keys, name=task_dim)}), []


@dataclass(frozen=True, eq=False)
class _Network:
    """What every unit of work of a hindcast shares: each task's table, which
    of its periods each column of the result holds, how the members are
    thinned, and where the results go."""

    tasks: list[_TableHindcast]
    positions: NDArray[np.intp]  # (task, period): the period's position in the task's table, -1 if absent
    folds_per_unit: int
    member_index: NDArray[np.intp] | None
    members: int  # kept of each ensemble
    store: StoreLike | None
    task_dim: str
    predictands: list[Hashable]
    threads: int | None = None  # the call's threads, for the chains of a fold run alone
    on_error: OnError = "raise"
    core_lines: CoreLines = "discard"

    def unit_slice(self, block: int) -> slice:
        return slice(block * self.folds_per_unit, min((block + 1) * self.folds_per_unit, self.positions.shape[1]))

    def folds(self, unit: tuple[int, int]) -> int:
        return int((self.positions[unit[0], self.unit_slice(unit[1])] >= 0).sum())


# Error texts are kept whole in a store, as strings of any length.
_ERROR_DTYPE = object
# Work a unit of folds should hold, in seconds of a core. A unit runs its
# folds in one call of the core; what it costs besides is some 20 ms to write
# it into its region of a store and, on a cluster, a few ms to schedule it:
# about 1 % of two and a half seconds. On a cluster of W workers the
# scheduler then sees W / 2.5 units a second, 400 for a thousand workers,
# well below the few thousand tasks a second a Dask scheduler handles. In
# this process, without a store, a unit costs next to nothing besides its
# folds: half a second.
_UNIT_SECONDS = dict(store=2.5, here=0.5)
# A run of few folds is split into at least this many units, so that the
# cores of a machine (or a small cluster) stay busy to its end, but into no
# unit shorter than _SHORTEST_UNIT seconds.
_MIN_UNITS = 48
_SHORTEST_UNIT = 0.5


def _folds_per_unit(model: Model, tasks: list[_TableHindcast], n_periods: int, where: str) -> int:
    """Folds per unit of work, from a rough cost of one fold: its chains'
    sweeps (each about linear in the table's cells, cubic in its variables)
    plus a fixed cost of the layer (about a millisecond a fold); the
    periods then split into units of equal size. It depends on the data and
    the model only, never on the workers, so that a store resumed elsewhere
    keeps its units."""
    n = float(np.median([h.table.n_variables for h in tasks]))
    periods = float(np.median([h.table.n_periods for h in tasks]))
    sweep = 1.5e-6 + 4e-8 * n * periods + 1e-8 * n**3
    per_fold = model.chains * model.chain_length * sweep + 0.002
    length = max(n_periods, 1)
    most = int(np.clip(np.ceil(_UNIT_SECONDS[where] / per_fold), 1, length))
    units = -(-length // most)
    if units * len(tasks) < _MIN_UNITS:
        # Few folds: more, shorter units, each still holding its share of work.
        fewest = int(np.clip(np.ceil(_SHORTEST_UNIT / per_fold), 1, length))
        units = max(units, min(-(-_MIN_UNITS // len(tasks)), -(-length // fewest)))
    return -(-length // units)


def _run_settings(model: Model, store: StoreLike | None, overwrite: Any, threads: Any, on_error: Any,
                  core_lines: Any) -> tuple[Model, StoreLike | None, bool, int | None]:
    """The execution settings of a run over a collection (a hindcast, a
    network's forecasts) checked, the store's path made absolute, and the
    model given the store's seed when resuming a run whose seed was drawn."""
    overwrite = check_bool("overwrite", overwrite)
    threads = check_int("threads", threads, 1, 4096, none=True)
    check_choice("on_error", on_error, ("raise", "record"))
    check_choice("core_lines", core_lines, ("discard", "print", "log"))
    if store is not None:
        store = store_path(store)
        if model.seed is None and not overwrite:
            kept = stored_seed(store)
            if kept is not None:
                model = dataclasses.replace(model, seed=kept)
    return model, store, overwrite, threads


def _member_index(model: Model, members: int | None) -> NDArray[np.intp] | None:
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


def _run_unit(net: _Network, unit: tuple[int, int], run: Task) -> Any:
    """The folds of one unit (a block of periods of one task): in memory, their
    arrays; with a store, written into their region, and then the receipt:
    the folds that failed."""
    i, block = unit
    h = net.tasks[i]
    where = net.unit_slice(block)
    positions = net.positions[i, where]
    size, width = len(positions), len(net.predictands)
    forecast = np.full((size, net.members, width), np.nan)
    climatology = forecast.copy()
    log_density = np.full((size, width), np.nan)
    errors = np.full(size, "", dtype=_ERROR_DTYPE)
    present = [k for k, position in enumerate(positions) if position >= 0]
    if net.core_lines == "discard" and present:
        # The unit's folds in one call of the core.
        fc, cl, ld, failures = _unit_folds(h, [int(positions[k]) for k in present], run.check)
        for j, k in enumerate(present):
            exc = failures[j]
            if exc is not None:
                period = h.table.periods[positions[k]]
                if net.on_error == "raise":
                    exc.add_note(f"in the hindcast fold holding out period {period!r}"
                                 + ("" if h.key is None else f" of task {h.key!r}"))
                    raise exc
                errors[k] = f"{type(exc).__name__}: {exc}"
                continue
            f, c = fc[j], cl[j]
            if net.member_index is not None:
                f, c = f[net.member_index], c[net.member_index]
            forecast[k], climatology[k], log_density[k] = f, c, ld[j]
        present = []
    for k in present:
        # The core's lines printed or logged: fold by fold, as each fit's chains give them.
        position = positions[k]
        try:
            fold = _fold(h, int(position), _chain_threads(run.workers, net.threads), run.check, net.core_lines)
        except Exception as exc:
            run.check()  # a cancelled run stops here: that is no failure of the fold
            period = h.table.periods[position]
            if net.on_error == "raise":
                exc.add_note(f"in the hindcast fold holding out period {period!r}"
                             + ("" if h.key is None else f" of task {h.key!r}"))
                raise
            errors[k] = f"{type(exc).__name__}: {exc}"
            continue
        fc_ = fold.forecast.transpose("member", "variable").values
        cl_ = fold.climatology.transpose("member", "variable").values
        if net.member_index is not None:
            fc_, cl_ = fc_[net.member_index], cl_[net.member_index]
        forecast[k], climatology[k], log_density[k] = fc_, cl_, fold.log_density.to_numpy()
    if net.store is None:
        return dict(forecast=forecast, climatology=climatology, log_density=log_density, error=errors)
    dims = (net.task_dim, "period")
    data = xr.Dataset({
        "forecast": ((*dims, "member", "variable"), forecast[None]),
        "climatology": ((*dims, "member", "variable"), climatology[None]),
        "log_density": ((*dims, "variable"), log_density[None]),
        "error": (dims, errors[None]),
    })
    failed = [(i, int(where.start + k), str(e)) for k, e in enumerate(errors) if e]
    write_region(net.store, data, {net.task_dim: slice(i, i + 1), "period": where},
                 None if failed else {net.task_dim: slice(i, i + 1), "unit": slice(block, block + 1)})
    return failed


class FoldError(RuntimeError):
    """Folds of a hindcast run with ``on_error="record"`` could not be
    fitted; raised once every other fold has run. With a store, the other
    folds and the error texts are in it, and rerunning the same call retries
    the failed ones; without, the hindcast is the error's ``hindcast``.

    Attributes
    ----------
    failures : list of (task, period, message)
        Each failed fold: its task's key (None for one table), its period
        and the error's text.
    store : path or Zarr store, or None
        Where the hindcast and the error texts are kept.
    hindcast : xarray.Dataset or None
        The hindcast, its failed folds NaN and their ``error`` texts set.

    Examples
    --------
    A table whose flow varies in one year only: without that year, no fold
    can be fitted.

    >>> import numpy as np, pandas as pd
    >>> from zavmodel import Model
    >>> from zavmodel.hindcast import FoldError, leave_one_out
    >>> rng = np.random.default_rng(0)
    >>> table = pd.DataFrame(rng.normal(size=(30, 3)), columns=["rain", "flow", "nitrate"],
    ...                      index=pd.RangeIndex(1991, 2021, name="year"))
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> spiky = table.assign(flow=np.where(table.index == 2000, 2.0, 1.0))
    >>> try:
    ...     leave_one_out(spiky, "flow", model, on_error="record", progress=False)
    ... except FoldError as e:
    ...     task, period, message = e.failures[0]
    ...     print(task, period, message.split(";")[0])
    None 2000 ValueError: variable 'flow' does not vary: its only value is 1
    """

    def __init__(self, failures: list[tuple[Hashable, Hashable, str]], store: StoreLike | None,
                 hindcast: xr.Dataset | None = None):
        self.failures, self.store, self.hindcast = failures, store, hindcast
        first = failures[0]
        where = f"period {first[1]!r}" if first[0] is None else f"task {first[0]!r}, period {first[1]!r}"
        more = f" (and {len(failures) - 1} more)" if len(failures) > 1 else ""
        kept = (f"recorded in {store}; rerun the same call to retry them" if store is not None
                else "recorded in the hindcast (this error's hindcast attribute)")
        super().__init__(f"{len(failures)} fold{'s' if len(failures) > 1 else ''} of the hindcast failed, "
                         f"{kept}; first: {where}: {first[2]}{more}")


def _prepare(data: Any, predictands: Hashable | Sequence[Hashable], model: Model, seed: int, flags: Any,
             density: DensityMode | None, period_dim: Hashable | None,
             task_dim: str, exclude: int = 0) -> tuple[list[Hashable] | None, list[_TableHindcast]]:
    """Each table of the hindcast flagged and checked (the keys, or None for
    one table); errors name the task."""
    if not _is_collection(data, task_dim):
        return None, [_table_hindcast(data, predictands, model, seed, flags, density, period_dim,
                                      exclude=exclude)]
    keys, tables = _collection(data, task_dim, period_dim)
    if flags is not None and not isinstance(flags, Mapping):
        raise TypeError("flags of a collection are a mapping from a task's key to its table of flags")
    unknown = [k for k in (flags or {}) if k not in set(keys)]
    if unknown:
        raise ValueError(f"flags has entries for tasks that are not in the collection: {unknown!r}")
    tasks = []
    for i, (key, table) in enumerate(zip(keys, tables)):
        try:
            h = _table_hindcast(table, predictands, model, task_seed(seed, i), (flags or {}).get(key), density,
                                period_dim, key, exclude)
        except (TypeError, ValueError) as exc:
            raise type(exc)(f"task {key!r}: {exc}") from exc
        if not h.table.periods.is_unique:
            raise ValueError(f"task {key!r}: the table's index repeats periods; a collection's tables need "
                             f"one row per period")
        tasks.append(h)
    return keys, tasks


def _period_axis(keys: list[Hashable] | None, tasks: list[_TableHindcast],
                 periods: Iterable[Hashable] | None) -> tuple[pd.Index, NDArray[np.intp]]:
    """The result's periods, and where each lies in each task's table (-1: the
    table lacks it)."""
    if keys is None:
        index = tasks[0].table.periods
        if periods is None:
            positions = np.arange(len(index))
        else:
            wanted = list(periods)
            if not wanted:
                raise ValueError("periods is empty")
            if not index.is_unique:
                raise ValueError("the table's index repeats periods: periods cannot name the ones to hold out")
            found = index.get_indexer(wanted)  # type: ignore[arg-type]  # pandas-stubs: labels of any hashable type
            unknown = [w for w, i in zip(wanted, found) if i < 0]
            if unknown:
                raise ValueError(f"periods {unknown!r} {'is' if len(unknown) == 1 else 'are'} not in the "
                                 f"table's index")
            if len(set(found)) != len(found):
                raise ValueError("periods names a period more than once")
            positions = found.astype(np.intp)
        return index[positions], positions[None, :]
    union = functools.reduce(lambda a, b: a.union(b), (h.table.periods for h in tasks))
    if periods is not None:
        asked = pd.Index(list(periods), tupleize_cols=False)
        if asked.empty:
            raise ValueError("periods is empty")
        if not asked.is_unique:
            raise ValueError("periods names a period more than once")
        unknown = [w for w in asked if w not in union]
        if unknown:
            raise ValueError(f"periods {unknown!r} {'is' if len(unknown) == 1 else 'are'} in no table of the "
                             f"collection")
        union = asked
    return union, np.stack([h.table.periods.get_indexer(union) for h in tasks]).astype(np.intp)


def _known(net: _Network) -> dict[str, Any]:
    """What the result holds before any fit: the recorded predictands, their
    flags, which folds exist and their seeds, by (task, period)."""
    n_tasks, n_periods = net.positions.shape
    width = len(net.predictands)
    observed = np.full((n_tasks, n_periods, width), np.nan)
    flag = np.full((n_tasks, n_periods, width), MISSING, dtype=np.int32)
    seed = np.full((n_tasks, n_periods), -1, dtype=np.int64)
    left = np.full((n_tasks, width), -np.inf)
    right = np.full((n_tasks, width), np.inf)
    for i, h in enumerate(net.tasks):
        present = net.positions[i] >= 0
        rows = net.positions[i, present]
        variables = h.table.variables.get_indexer(net.predictands)  # type: ignore[arg-type]  # pandas-stubs: labels of any hashable type
        left[i], right[i] = h.table.left[variables], h.table.right[variables]
        observed[i, present] = h.table.values[variables][:, rows].T
        flag[i, present] = h.table.flags[variables][:, rows].T
        seed[i, present] = [h.fold_seed(int(r)) for r in rows]
    return dict(observed=observed, flag=flag, held_out=net.positions >= 0, fold_seed=seed,
                left_limit=left, right_limit=right)


def _attributes(model: Model, seed: int, keys: list[Hashable] | None, tasks: list[_TableHindcast],
                density: DensityMode | None) -> dict[str, Any]:
    predictors = [list(h.predictors) for h in tasks]
    return dict(predictors=predictors[0] if keys is None else predictors, seed=seed, chains=model.chains,
                burn_in=model.burn_in, chain_length=model.chain_length, density=str(density),
                model=json.dumps(dataclasses.replace(model, seed=seed).describe()))


def _input_fingerprint(keys: list[Hashable] | None, tasks: list[_TableHindcast], periods: pd.Index,
                       predictands: list[Hashable]) -> str:
    parts: list[Any] = [keys, list(predictands), periods]
    for h in tasks:
        parts += [h.table.values, h.table.flags, h.table.periods, list(h.table.variables)]
    return fingerprint(parts)


def _store_template(net: _Network, keys: list[Hashable] | None, periods: pd.Index,
                    known: Mapping[str, Any], attrs: Mapping[str, Any]) -> tuple[xr.Dataset, dict[str, Any]]:
    """The store's arrays before any fit: what is known written at once, the
    units' arrays as metadata, chunked by unit."""
    import dask.array as da

    if isinstance(periods, pd.MultiIndex):
        raise ValueError("a hindcast store needs periods with one label each, not a MultiIndex")
    n_tasks, n_periods = net.positions.shape
    width, fold = len(net.predictands), net.folds_per_unit
    n_units = -(-n_periods // fold)
    dims = (net.task_dim, "period")
    members = net.members
    ensemble = (n_tasks, n_periods, members, width)
    coords, levels = _task_coordinate(keys if keys is not None else [0], net.task_dim)
    template = xr.Dataset(
        {
            "forecast": ((*dims, "member", "variable"), da.full(ensemble, np.nan, chunks=(1, fold, members, width))),
            "climatology": ((*dims, "member", "variable"),
                            da.full(ensemble, np.nan, chunks=(1, fold, members, width))),
            "log_density": ((*dims, "variable"), da.full((n_tasks, n_periods, width), np.nan, chunks=(1, fold, width))),
            "error": (dims, np.full((n_tasks, n_periods), "", dtype=_ERROR_DTYPE)),
            "observed": ((*dims, "variable"), known["observed"]),
            "flag": ((*dims, "variable"), known["flag"]),
            "held_out": (dims, known["held_out"]),
            "fold_seed": (dims, known["fold_seed"]),
            "left_limit": ((net.task_dim, "variable"), known["left_limit"]),
            "right_limit": ((net.task_dim, "variable"), known["right_limit"]),
            CHECKSUM: ((net.task_dim, "unit"), np.zeros((n_tasks, n_units), dtype=np.int64)),
            DONE: ((net.task_dim, "unit"), np.zeros((n_tasks, n_units), dtype=np.int8)),
        },
        coords={"period": periods.rename("period"), "member": np.arange(members),
                "variable": pd.Index(net.predictands, name="variable", tupleize_cols=False)},
        attrs=attrs,
    )
    if levels:
        tuples = cast(list[tuple[Hashable, ...]], keys)  # keys of tuples: one level per position
        template = template.assign_coords({lv: (net.task_dim, [k[j] for k in tuples]) for j, lv in enumerate(levels)})
    else:
        template = template.assign_coords(coords)
    encoding: dict[str, dict[str, Any]] = {DONE: {"chunks": (1, 1)}, CHECKSUM: {"chunks": (1, 1)},
                                           "error": {"chunks": (1, fold)}}
    # A unit not yet written reads as NaN, "no forecast", whatever fill value
    # the Zarr of the day would choose for a float array written lazily.
    for name in ("forecast", "climatology", "log_density"):
        encoding[name] = {"fill_value": np.nan}
    return template, encoding


def _in_memory(net: _Network, keys: list[Hashable] | None, periods: pd.Index, units: list[tuple[int, int]],
               results: list[dict[str, Any]], known: Mapping[str, Any], attrs: Mapping[str, Any]) -> xr.Dataset:
    """The hindcast's Dataset from the units' arrays."""
    n_tasks, n_periods = net.positions.shape
    width = len(net.predictands)
    members = net.members
    forecast = np.full((n_tasks, n_periods, members, width), np.nan)
    climatology = forecast.copy()
    log_density = np.full((n_tasks, n_periods, width), np.nan)
    error = np.full((n_tasks, n_periods), "", dtype=_ERROR_DTYPE)
    for (i, block), r in zip(units, results):
        where = net.unit_slice(block)
        forecast[i, where], climatology[i, where] = r["forecast"], r["climatology"]
        log_density[i, where], error[i, where] = r["log_density"], r["error"]
    dims = (net.task_dim, "period")
    result = xr.Dataset(
        {
            "forecast": ((*dims, "member", "variable"), forecast),
            "climatology": ((*dims, "member", "variable"), climatology),
            "observed": ((*dims, "variable"), known["observed"]),
            "flag": ((*dims, "variable"), known["flag"]),
            "log_density": ((*dims, "variable"), log_density),
            "fold_seed": (dims, known["fold_seed"]),
            **({"error": (dims, error)} if net.on_error == "record" else {}),
            "left_limit": ((net.task_dim, "variable"), known["left_limit"]),
            "right_limit": ((net.task_dim, "variable"), known["right_limit"]),
        },
        coords={"member": np.arange(members),
                "variable": pd.Index(net.predictands, name="variable", tupleize_cols=False)},
        attrs=attrs,
    ).assign_coords(_period_coordinate(periods))
    if keys is None:
        return result.isel({net.task_dim: 0}, drop=True)
    return result.assign(held_out=(dims, known["held_out"])).assign_coords(
        _task_coordinate(keys, net.task_dim)[0])


def fit_fold(
    data: pd.DataFrame | xr.Dataset | xr.DataArray | Mapping[Hashable, Any],
    predictands: Hashable | Sequence[Hashable],
    period: Hashable,
    model: Model | None = None,
    *,
    task: Hashable = None,
    flags: Any = None,
    density: DensityMode | None = "given_predictors",
    period_dim: Hashable | None = None,
    task_dim: str = "task",
    threads: int | None = None,
    core_lines: CoreLines = "discard",
    exclude: int = 0,
    **model_options: Any,
) -> HindcastFold:
    """The fold of :func:`leave_one_out` that holds out ``period`` (an index
    label), with its fitted model: for the fit's diagnostics, its posterior,
    or more forecasts from it.

    With the same model and seed the fold repeats that of the hindcast bit
    for bit (``forecast``, ``climatology``, ``log_density``).

    Parameters
    ----------
    data : table, or a collection of tables
        As in :func:`leave_one_out`.
    predictands : name or list of names
        The variables to forecast; every other variable is a predictor.
    period : hashable
        The index label of the period held out.
    model : zavmodel.Model, optional
        The settings of the fit, as in :func:`leave_one_out`; or give them
        as keywords, not both.
    task : hashable, optional
        Of a collection, the task's key.
    flags : table of flags, or a mapping of them by task key, optional
        Explicit flags of the cells, as :meth:`zavmodel.Model.fit` takes them.
    density : {"given_predictors", "given_all_others", None}
        The log density kept, as in :func:`leave_one_out`.
    period_dim : hashable, optional
        The period dimension of an xarray input.
    task_dim : str, default "task"
        The task dimension of a collection given as a Dataset.
    threads : int, optional
        Threads the fold's chains run on. Results do not depend on it.
    core_lines : {"discard", "print", "log"}
        Where the core's lines go, as in :meth:`zavmodel.Model.fit`.
    exclude : int, default 0
        Periods left out on either side of the held-out one, as in
        :func:`leave_one_out`.
    **model_options
        The model's settings, when ``model`` is not given.

    Returns
    -------
    HindcastFold
        The fold's fitted model, forecast, climatology and log density.

    Raises
    ------
    KeyError
        For a period or task the data does not have.
    ValueError, TypeError
        For data or settings :func:`leave_one_out` refuses.

    Examples
    --------
    >>> import numpy as np, pandas as pd
    >>> from zavmodel import Model
    >>> from zavmodel.hindcast import fit_fold, leave_one_out
    >>> rng = np.random.default_rng(0)
    >>> table = pd.DataFrame(rng.normal(size=(30, 2)), columns=["rain", "flow"],
    ...                      index=pd.RangeIndex(1991, 2021, name="year"))
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> hindcast = leave_one_out(table, "flow", model, progress=False)
    >>> fold = fit_fold(table, "flow", 2000, model)
    >>> bool((fold.forecast.values == hindcast["forecast"].sel(period=2000).values).all())
    True
    >>> fold.fit.diagnostics().shape
    (5, 3)

    A fold of one task of a collection:

    >>> sites = {"Rhine": table, "Meuse": table.iloc[5:] + 1.0}
    >>> network = leave_one_out(sites, "flow", model, progress=False)
    >>> fold = fit_fold(sites, "flow", 2000, model, task="Meuse")
    >>> bool((fold.forecast.values
    ...       == network["forecast"].sel(task="Meuse", period=2000).values).all())
    True
    """
    model = _model_from(model, model_options)
    _check_density(density)
    threads = check_int("threads", threads, 1, 4096, none=True)
    check_choice("core_lines", core_lines, ("discard", "print", "log"))
    exclude = check_int("exclude", exclude, 0, None)
    keys, tasks = _prepare(data, predictands, model, master_seed(model.seed), flags, density, period_dim, task_dim,
                           exclude)
    if keys is None:
        if task is not None:
            raise ValueError("task names a task of a collection; data is one table")
        h = tasks[0]
    else:
        if task not in set(keys):
            raise ValueError(f"task {task!r} is not a key of the collection (keys: {keys[:10]!r})")
        h = tasks[keys.index(task)]
    positions = h.table.periods.get_indexer_for([period])  # type: ignore[arg-type]  # pandas-stubs: labels of any hashable type
    if len(positions) != 1 or positions[0] < 0:
        raise ValueError(f"period {period!r} is {'not in' if not len(positions) or positions[0] < 0 else 'repeated in'}"
                         f" the table's index")
    return _fold(h, int(positions[0]), threads, lambda: None, core_lines)


def leave_one_out(
    data: pd.DataFrame | xr.Dataset | xr.DataArray | Mapping[Hashable, Any],
    predictands: Hashable | Sequence[Hashable],
    model: Model | None = None,
    *,
    flags: Any = None,
    periods: Iterable[Hashable] | None = None,
    density: DensityMode | None = "given_predictors",
    period_dim: Hashable | None = None,
    task_dim: str = "task",
    store: StoreLike | None = None,
    overwrite: bool = False,
    members: int | None = None,
    folds_per_unit: int | None = None,
    progress: ProgressOption = None,
    client: Client | None = None,
    parallel: Parallel = "auto",
    threads: int | None = None,
    on_error: OnError = "raise",
    core_lines: CoreLines = "discard",
    exclude: int = 0,
    **model_options: Any,
) -> xr.Dataset:
    """Leave-one-period-out hindcast of a table, or of a collection of tables:
    each period in turn is held out, the model fitted on the others
    forecasts its predictands from its predictors, and the forecasts are
    kept beside what was recorded.

    Parameters
    ----------
    data : table, or a collection of tables
        One table: a DataFrame, an xarray Dataset or DataArray, or a mapping
        of columns; rows (or the period dimension) are periods, columns
        variables; NaN is missing, and values at or beyond the model's limits
        are censored. A collection: a mapping from a key (a string, a number
        or a tuple of them such as ``(site, season)``) to a table, or an
        xarray Dataset with a ``task_dim`` dimension beside its period
        dimension (each task's table then covers the periods where one of
        its variables has a value, and holds the variables that have one).
        Every table holds the predictands; the
        predictors are each table's other variables, and the tables may
        cover different periods.
    predictands : name or list of names
        The variables to forecast; every other variable is a predictor (at
        least one).
    model : zavmodel.Model, optional
        The settings of every fold's fit: chains, their length, limits (and
        whatever else the model takes by variable name), passed on as they
        are. Or give them here as keywords (``burn_in=200, seed=1,
        left={...}``), not both. Its seed is the master seed: the fold
        holding out period t fits with a seed derived from it, the task's
        position in a collection and t's position in its table, so each fold
        is reproducible bit for bit, alone (:func:`fit_fold`), whichever
        other folds run and wherever (a seed of None draws a master seed,
        kept in the result's ``seed`` attribute). In a collection, its
        settings by variable name (limits, transforms) apply to the tables
        that have the variable.
    flags : table of flags, or a mapping of them by task key, optional
        Explicit flags of the cells, as :meth:`zavmodel.Model.fit` takes them.
    periods : labels, optional
        The periods to hold out, by their index labels; all by default.
    density : {"given_predictors", "given_all_others", None}
        The log density kept for each recorded predictand value, from the
        fold's fitted model (:meth:`zavmodel.FittedModel.log_density`):
        ``"given_predictors"`` (default) conditions on the predictors recorded
        in that period, which is what the forecast knew: the log score of the
        hindcast. ``"given_all_others"`` conditions on every other variable,
        the other predictands' recorded values included (NaN where one is
        missing): how well the model fills in one value from all the rest,
        not forecast skill. None keeps none. A censored record counts with
        the log probability of its censored range; a missing one has none.
    period_dim : hashable, optional
        The period dimension of an xarray input.
    task_dim : str
        The task dimension of a collection, in a Dataset given and in the
        result (default ``"task"``); tuple keys give one coordinate per
        position, ``task_0``, ``task_1``, ... indexed together.
    store : path or Zarr store, optional
        Write the results into this Zarr store, unit by unit from wherever
        the units run, and return the hindcast opened lazily from it. Called
        again with the same store, data and settings, the run resumes: only
        the units not yet done are run, and the finished store equals that
        of an uninterrupted run. A store made with other settings or another
        table is refused, naming what differs. The store is made whole or not
        at all (in a hidden sibling folder, renamed into place), under a lock
        that another call making the same store waits for; each unit records
        a checksum beside its ``done`` flag, and a resume runs again, with a
        warning, the units whose data are missing, unreadable or changed.
        Labels a store cannot hold exactly (task keys or periods of mixed
        types, timezone-aware or PeriodIndex periods, tuple predictand
        names) are refused before the store is made.
    overwrite : bool
        Start the store afresh, discarding what it holds (only a hindcast
        store of zavmodel, finished or not, is ever removed).
    members : int, optional
        Keep that many members of each forecast and climatology ensemble:
        the same number from every chain (a multiple of the model's chains),
        evenly spaced within it. All by default.
    folds_per_unit : int, optional
        Folds (of one task, consecutive periods) per unit of work, the
        unit's folds run in one call of the core; by default enough for a
        unit to run about two and a half seconds with a store or a cluster,
        so that scheduling and writing cost little beside the fits (half a
        second on threads of this process), and a run of few folds split
        into at least 48 units of at least half a second each; the periods
        split into units of equal size. With a store, the store's chunks
        along ``period`` follow the units.
    progress : bool or callable, optional
        True shows a progress bar of the folds (a line at the end where
        standard error is not a terminal, :mod:`zavmodel._progress`); a
        callable is called as ``progress(done, total)``.
    client : distributed.Client, optional
        Run the units on the cluster this client points at, e.g.
        ``Client("tcp://scheduler:8786")``, a few per worker thread in flight
        at a time; a unit lost with its worker runs again elsewhere. The
        client stays open. With a store, give a path every worker can reach.
    parallel : True, False or "auto"
        Without a client: True or "auto" (default) run the units side by side
        on threads of the calling process, each fold's chains one after the
        other; False one after the other in the calling thread, each fold's
        chains on the model's threads.
    threads : int, optional
        Threads of the calling process the hindcast runs on (default: one
        per available core): units side by side, each fold's chains one
        after the other; with ``parallel=False``, the chains of one fold at
        a time. Results do not depend on it.
    on_error : {"raise", "record"}
        What a failing fold does: ``"raise"`` (default) stops the other
        folds and raises its error at once, with a note naming the period
        and task (a store keeps the units done and resumes);
        ``"record"`` lets every other fold run, records the failure (the
        result's ``error`` text per fold, in memory and in a store) and
        raises :class:`FoldError` at the end.
    core_lines : {"discard", "print", "log"}
        Where the core's lines go, as in :meth:`zavmodel.Model.fit`.
    exclude : int
        Leave-k-out: each fold fits without the held-out period and the
        ``exclude`` periods on either side of it (by position in the
        table), so that predictors or predictands that persist from year
        to year do not flatter the hindcast. 0 (default) is leave-one-out.
        Recorded in the ``exclude`` attribute (when not 0); a store of
        another scheme is refused.
    **model_options
        The model's settings, when ``model`` is not given.

    Returns
    -------
    xarray.Dataset
        Over ``period`` (the held-out periods' labels; of a collection, the
        union of its tables' periods), ``member`` (the members of all chains,
        chain after chain) and ``variable`` (the predictands), and of a
        collection first over ``task_dim``: ``forecast`` and ``climatology``
        (period, member, variable), in the data's units, members censored
        at the limits (a draw below a left limit at the limit);
        ``left_limit`` and ``right_limit`` (variable, of a collection task
        and variable), the predictands' limits in the data's units (-inf /
        inf: none), by which :func:`score` censors; ``observed``
        (period, variable), the recorded values (censored ones at their
        limit, NaN where missing), and their ``flag``; ``log_density``
        (period, variable); ``fold_seed`` (period). Of a collection,
        ``held_out`` (task, period) says which folds exist: where a table
        lacks a period, its forecasts are NaN, its flag MISSING and its
        seed -1. From a store, also each fold's ``error`` text ("" if none)
        and the units' ``done`` flags. Attributes: ``predictors`` (of a
        collection, one list per task), ``seed`` (master), ``chains``,
        ``burn_in``, ``chain_length``, ``density`` and ``model`` (its repr).
        :func:`score` scores it.

    Raises
    ------
    TypeError, ValueError
        Before any fit, for a table the model cannot take (naming the task
        of a collection), too few periods for a fold of it, settings that
        fail on the whole table (a transform that cannot take a variable's
        limit), unknown names, repeated or NaN keys, labels a store cannot
        hold, a store path that holds something else, a store of another
        run or a damaged one, or both a model and its settings.
    FoldError
        With ``on_error="record"``, after every unit has run, if folds
        failed: their error texts are in the result (and the store), and
        rerunning the same call into the store retries them. With
        ``"raise"``, a fold that fails raises its own error at once.
    KeyboardInterrupt
        On Ctrl-C, once every unit has stopped; a store resumes.

    Examples
    --------
    >>> import numpy as np, pandas as pd
    >>> from zavmodel import Model
    >>> from zavmodel.hindcast import leave_one_out
    >>> rng = np.random.default_rng(0)
    >>> table = pd.DataFrame(rng.normal(size=(30, 3)), columns=["rain", "flow", "nitrate"],
    ...                      index=pd.RangeIndex(1991, 2021, name="year"))
    >>> table.loc[1995, "flow"] = np.nan
    >>> table["nitrate"] = table["nitrate"].clip(lower=-1.0)
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, left={"nitrate": -1.0},
    ...               check_convergence=False)
    >>> hindcast = leave_one_out(table, ["flow", "nitrate"], model, progress=False)
    >>> hindcast["forecast"].sizes
    Frozen({'period': 30, 'member': 400, 'variable': 2})
    >>> hindcast.attrs["predictors"]
    ['rain']
    >>> print(np.isnan(hindcast["observed"].sel(period=1995).values).tolist())      # the gap in flow
    [True, False]

    A network of sites (a mapping of tables by key) into a store; called
    again, the run resumes, here with nothing left to do:

    >>> import os, tempfile
    >>> scratch = tempfile.TemporaryDirectory()
    >>> store = os.path.join(scratch.name, "network.zarr")
    >>> sites = {"Rhine": table, "Meuse": table.iloc[10:]}
    >>> network = leave_one_out(sites, "flow", model, store=store, progress=False)
    >>> network = leave_one_out(sites, "flow", model, store=store, progress=False)
    >>> network["forecast"].dims
    ('task', 'period', 'member', 'variable')
    >>> network["held_out"].sum("period").to_series()
    task
    Rhine    30
    Meuse    20
    Name: held_out, dtype: int64
    >>> scratch.cleanup()

    On a Dask cluster, by the scheduler's address (the store on a path every
    worker can reach):

    >>> from distributed import Client
    >>> network = leave_one_out(sites, "flow", model, store="/shared/network.zarr",
    ...                         client=Client("tcp://scheduler:8786"))  # doctest: +SKIP
    """
    began = time.time()
    model = _model_from(model, model_options)
    _check_density(density)
    folds_per_unit = check_int("folds_per_unit", folds_per_unit, 1, None, none=True)
    model, store, overwrite, threads = _run_settings(model, store, overwrite, threads, on_error, core_lines)
    member_index = _member_index(model, members)
    seed = master_seed(model.seed)
    exclude = check_int("exclude", exclude, 0, None)
    keys, tasks = _prepare(data, predictands, model, seed, flags, density, period_dim, task_dim, exclude)
    periods_axis, positions = _period_axis(keys, tasks, periods)
    names = tasks[0].predictands
    where = "here" if store is None and client is None else "store"
    n_members = (len(member_index) if member_index is not None
                 else model.chains * (model.chain_length - 2 * model.burn_in))
    net = _Network(tasks, positions, folds_per_unit or _folds_per_unit(model, tasks, len(periods_axis), where),
                   member_index, n_members, store, task_dim, names, threads, on_error, core_lines)
    known = _known(net)
    attrs = _attributes(model, seed, keys, tasks, density)
    if exclude:
        # Recorded only for leave-k-out, so that stores of leave-one-out
        # hindcasts made before read as they are.
        attrs["exclude"] = exclude
    n_units = -(-len(periods_axis) // net.folds_per_unit)
    units = [(i, b) for i in range(len(tasks)) for b in range(n_units)]
    if store is not None:
        _check_storable(keys, periods_axis, names)
        template, encoding = _store_template(net, keys, periods_axis, known, {
            **attrs, "zavmodel_version": __version__, "predictands": list(names), "members": members,
            "folds_per_unit": net.folds_per_unit, "task_dim": task_dim, "single_table": keys is None,
            "task_levels": _task_coordinate(keys if keys is not None else [0], task_dim)[1],
            "input": _input_fingerprint(keys, tasks, periods_axis, names)})
        done = prepare_store(store, template, encoding, overwrite=overwrite)
        units = [u for u in units if not done[u]]
    run = run_tasks(_run_unit, units, shared=net, client=client, parallel=parallel, threads=threads,
                    progress=progress, desc="hindcast", unit="folds", sizes=[net.folds(u) for u in units])
    if store is None:
        result = _in_memory(net, keys, periods_axis, units, run.results, known, {**attrs, "workers": run.workers})
        failures = [(None if keys is None else keys[i], periods_axis[int(where.start) + k], str(text))
                    for (i, block), r in zip(units, run.results)
                    for where in [net.unit_slice(block)] for k, text in enumerate(r["error"]) if text]
        if failures:
            raise FoldError(failures, None, result)
        return result
    remove_stray(store, began)
    failures = [(None if keys is None else keys[i], periods_axis[p], text)
                for receipt in run.results for i, p, text in receipt]
    if failures:
        raise FoldError(failures, store, open_hindcast(store, verify=False))
    return open_hindcast(store, verify=False)


def score(hindcast: xr.Dataset, *, rng: np.random.Generator | int | None = 0,
          observed_only: bool = False, reference: Literal["model", "observed"] = "model") -> xr.Dataset:
    """Verification scores of a hindcast (from :func:`leave_one_out`, in
    memory or opened from a store), one per predictand, and of a collection
    one per task and predictand, computed task by task (a store is never
    loaded whole).

    Every record that is not missing is scored, censored ones too. The
    members and the observation are both censored at the predictand's
    limits (the hindcast's ``left_limit`` and ``right_limit``; none for a
    hindcast that does not record them), so a hindcast holding draws beyond
    a limit is scored as one holding them at it, and the CRPS is the
    threshold-weighted CRPS with chaining function clip(z, L, U):
    ``scoringrules.crps_ensemble`` of the censored values, estimated with
    the ensembles' empirical distributions (estimator named in the
    ``crps_estimator`` attribute). Leaving out the censored records would
    make the score improper: it would reward forecasts that move probability
    away from the limit and give no credit for forecasting a dry season.
    Without limits and with every record observed, the CRPS is that of the
    values as they are.

    The skill score ``crpss`` compares the mean CRPS of the forecasts with
    that of the same folds' climatology ensembles (1 is perfect, 0 no better
    than climatology). ``correlation`` is the rank correlation of the
    censored medians with the censored observations; ``coverage_50`` and
    ``coverage_90`` the fractions of records inside the central interval by
    their PIT (``|PIT − ½| ≤ c/2``). ``n_scored`` counts the scored records and
    ``n_censored`` the censored ones among them; the ``mean_log_density``
    averages every computed value (``n_density``). ``pit`` is the
    probability integral transform of each observation within its censored
    forecast ensemble, randomised where the rank is not fully known (ties,
    censored observations) from ``rng`` (:func:`zavmodel.scores.pit`): flat
    when the forecasts are calibrated. Its reliability: ``alpha_index``,
    ``pit_ks_pvalue``, ``pit_mean``, ``pit_variance_ratio`` (above 1: too
    narrow) and ``reliable`` (the KS distance inside the Kolmogorov band at
    level 0.05). Sharpness: ``sharpness_50`` and ``sharpness_90``, the mean
    width of the central interval of the censored members over that of the
    same folds' climatology (below 1 is sharper). The CRPS of each period is
    kept, ``crps_forecast_by_period`` and ``crps_climatology_by_period``, for
    :func:`confidence`. Folds that have no forecast (a store's units not
    yet done, failed folds) are left out of every score, the PIT included,
    and counted in ``n_unscored``, with a warning.

    Parameters
    ----------
    hindcast : xarray.Dataset
        A hindcast of :func:`leave_one_out` or :func:`open_hindcast`.
    rng : numpy.random.Generator, int or None, default 0
        Source of the PIT's randomisation.
    observed_only : bool, default False
        Also give, as a labelled diagnostic, the CRPS and CRPSS over the
        OBSERVED records alone (``crps_forecast_observed_only``,
        ``crps_climatology_observed_only``, ``crpss_observed_only``,
        ``n_observed``): biased where records are censored, and ranking a
        forecast that avoids the limit too high.
    reference : {"model", "observed"}
        The climatology the skill scores compare with: the folds' model
        climatology (default), or the historical record: each period's
        reference ensemble is the other periods' records (censored at their
        limits, missing ones left out, and of a leave-k-out hindcast the
        same block of periods left out as in its fold), as many members as
        the forecast's: each record equally often where the counts divide,
        else within one member.

    Returns
    -------
    xarray.Dataset
        Each score over ``variable`` (the predictands), and ``pit`` and the
        per-period CRPS over (period, variable), both of a collection first
        over its task dimension; ``scores.drop_dims("period").to_dataframe()``
        is the table of scores.

    Raises
    ------
    ImportError
        If scoringrules is not installed (``pip install scoringrules``).

    Examples
    --------
    >>> import numpy as np, pandas as pd
    >>> from zavmodel import Model
    >>> from zavmodel.hindcast import leave_one_out, score
    >>> rng = np.random.default_rng(0)
    >>> table = pd.DataFrame(rng.normal(size=(30, 3)), columns=["rain", "flow", "nitrate"])
    >>> table.loc[3, "flow"] = np.nan
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> hindcast = leave_one_out(table, ["flow", "nitrate"], model, progress=False)
    >>> scores = score(hindcast)
    >>> list(scores.drop_dims("period").data_vars)[:9]
    ['crps_forecast', 'crps_climatology', 'crpss', 'correlation', 'coverage_50', 'coverage_90', 'mean_log_density', 'alpha_index', 'pit_ks_pvalue']
    >>> scores["n_scored"].to_series()
    variable
    flow       29
    nitrate    30
    Name: n_scored, dtype: int64
    >>> scores["pit"].sizes
    Frozen({'period': 30, 'variable': 2})

    Of a collection, by task:

    >>> sites = {"Rhine": table, "Meuse": table + 1.0}
    >>> score(leave_one_out(sites, "flow", model, progress=False))["crpss"].dims
    ('task', 'variable')
    """  # noqa: E501 (the list of scores, one line as printed)
    task = check_hindcast(hindcast, needs=("climatology", "log_density"))
    extra = [] if task is None else [task]
    check_choice("reference", reference, ("model", "observed"))
    hindcast = with_limits(hindcast)
    if reference == "observed":
        hindcast = hindcast.assign(climatology=_observed_reference(hindcast))
    # Only what the scores read (a store also holds its units' flags).
    needed = ["forecast", "climatology", "observed", "flag", "log_density", "left_limit", "right_limit"]
    needed += ["held_out"] if "held_out" in hindcast else []
    if not extra:
        scores = _score_table(hindcast[needed], rng, observed_only)
    else:
        task_dim = extra[0]
        gen = rng if isinstance(rng, np.random.Generator) else np.random.default_rng(rng)
        parts = [_score_table(_loaded(hindcast[needed].isel({task_dim: i}, drop=True), task_dim, i), gen,
                              observed_only)
                 for i in range(hindcast.sizes[task_dim])]
        tasks = hindcast.coords.to_dataset()
        tasks = tasks[[c for c in tasks.coords if tasks[c].dims == (task_dim,)]]
        scores = xr.concat(parts, dim=task_dim, combine_attrs="override").assign_coords(tasks.coords)
    unscored = int(scores["n_unscored"].max("variable").sum())
    if unscored:
        units = int((hindcast[DONE] == 0).sum()) if DONE in hindcast else 0
        warnings.warn(f"{unscored} fold{'s' if unscored > 1 else ''} of the hindcast "
                      f"{'have' if unscored > 1 else 'has'} no forecast"
                      + (f" ({units} unit{'s' if units != 1 else ''} of its store not done)" if units else "")
                      + ": they are left out of the scores (n_unscored); run the same hindcast again to "
                        "finish it", UserWarning, stacklevel=2)
    return scores


def _observed_reference(hindcast: xr.Dataset) -> xr.DataArray:
    """Each period's ensemble of the other periods' records (censored at the
    limits; without the block of a leave-k-out fold), by (period, member,
    variable) and any task dimension before them."""
    exclude = int(hindcast.attrs.get("exclude", 0))
    observed = hindcast["observed"].clip(hindcast["left_limit"], hindcast["right_limit"])
    lead = [d for d in observed.dims if d not in ("period", "variable")]
    values = np.asarray(observed.transpose(*lead, "period", "variable").values, dtype=np.float64)
    flat = values.reshape(-1, *values.shape[-2:])
    n_periods = flat.shape[1]
    position = np.arange(n_periods)
    # Of a collection, positions along the union of periods stand for those
    # in each table (the same when a table's periods are a run of the
    # union's).
    most = hindcast.sizes["member"]
    out = np.full((flat.shape[0], n_periods, most, flat.shape[2]), np.nan)
    grid = (np.arange(most) + 0.5) / most
    for i, table in enumerate(flat):
        for t in range(n_periods):
            others = table[np.abs(position - t) > exclude]
            for j in range(table.shape[1]):
                kept = others[:, j][np.isfinite(others[:, j])]
                if len(kept):
                    out[i, t, :, j] = np.quantile(kept, grid, method="inverted_cdf")
    out = out.reshape(*values.shape[:-2], n_periods, most, values.shape[-1])
    return xr.DataArray(out, dims=(*lead, "period", "member", "variable")).transpose(
        *hindcast["climatology"].dims)


def _loaded(task: xr.Dataset, task_dim: Hashable, i: int) -> xr.Dataset:
    """One task's hindcast read into memory; of a damaged store, an error
    naming the task and the remedy instead of the reader's."""
    try:
        return task.load()
    except Exception as exc:  # noqa: BLE001 - a chunk lost or damaged
        raise ValueError(f"the hindcast's data of task {i} of {task_dim!r} cannot be read ({type(exc).__name__}: "
                         f"{exc}); open_hindcast(store) names the damaged units, and the same hindcast call "
                         f"redoes them") from exc


_PER_PERIOD = ("pit", "crps_forecast_by_period", "crps_climatology_by_period")


def _score_table(hindcast: xr.Dataset, rng: np.random.Generator | int | None,
                 observed_only: bool) -> xr.Dataset:
    h = hindcast.transpose("period", "member", "variable")
    forecast = h["forecast"].values
    # Only folds that ran are scored: a fold not run (a unit not done, a
    # failed fold, a table without the period) has no forecast.
    ran = np.isfinite(forecast).any(axis=1)
    exists = h["held_out"].values.astype(bool)[:, None] if "held_out" in h else np.ones_like(ran)
    flag = np.where(ran, h["flag"].values, MISSING)
    out = ensemble_scores(np.where(ran, h["observed"].values, np.nan), flag, forecast,
                          h["climatology"].values, np.where(ran, h["log_density"].values, np.nan),
                          left=h["left_limit"].values, right=h["right_limit"].values,
                          observed_only=observed_only, rng=rng)
    names = [*SCORE_NAMES, "reliable", "n_scored", "n_censored", "n_density"]
    if observed_only:
        names += ["crps_forecast_observed_only", "crps_climatology_observed_only", "crpss_observed_only",
                  "n_observed"]
    data: dict[str, Any] = {name: ("variable", out[name]) for name in names}
    data["n_unscored"] = ("variable", (exists & ~ran).sum(axis=0))
    for name in _PER_PERIOD:
        data[name] = (("period", "variable"), out[name])
    data["left_limit"], data["right_limit"] = h["left_limit"].variable, h["right_limit"].variable
    attrs = {"crps_estimator": f"scoringrules crps_ensemble estimator={CRPS_ESTIMATOR!r}: the CRPS of "
                               f"the ensemble's empirical distribution"}
    return xr.Dataset(data, coords={"variable": h["variable"], **h["period"].coords}, attrs=attrs)
