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
    >>> events(hindcast, quantiles=[0.9]), tercile_scores(hindcast)  # Brier, ROC, RPSS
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
import time
from collections.abc import Callable, Hashable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd
import xarray as xr
from numpy.typing import NDArray

from zavmodel._flags import MISSING
from zavmodel._memory import check_run
from zavmodel._run import (
    Collection,
    Execution,
    Failure,
    Plan,
    StoreLike,
    check_model,
    fingerprint,
    member_index,
    model_for_table,
    predictand_names,
    run_collection,
    store_settings,
    stored_per_unit,
)
from zavmodel._seeds import derive_seeds, master_seed, task_seed
from zavmodel._typing import (
    CoreLines,
    DensityMode,
    HindcastMethod,
    OnError,
    Parallel,
    PredictorSets,
    ProgressOption,
    choices,
)
from zavmodel._validation import check_choice, check_float, check_int
from zavmodel.hindcast._psis import whole_record
from zavmodel.hindcast._schema import HINDCAST, PSIS_HINDCAST
from zavmodel.model._fitted import fold_table
from zavmodel.model._folds import UnitFold, fold_unit
from zavmodel.model._tables import (
    Table,
    check_fittable,
    fit_transforms,
    flagged_table,
    read_table,
    resolve_transforms,
    transform_table,
)
from zavmodel.runner import Task

if TYPE_CHECKING:  # pragma: no cover
    from distributed import Client

    from zavmodel.model._fitted import FittedModel
    from zavmodel.model._settings import Model

__all__ = ["FoldError", "HindcastFold", "fit_fold", "leave_one_out"]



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
    >>> from zavmodel import Model
    >>> from zavmodel.hindcast import fit_fold
    >>> from zavmodel.datasets import example_table
    >>> table = example_table(variables=("rain", "flow", "nitrate"))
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
    check_choice("density", density, (*choices(DensityMode), None))


def _table_hindcast(data: Any, predictands: Hashable | Sequence[Hashable], model: Model, seed: int,
                    flags: Any, density: DensityMode | None, period_dim: Hashable | None,
                    key: Hashable = None, exclude: int = 0) -> _TableHindcast:
    raw = read_table(data, period_dim=period_dim)
    names = predictand_names("predictands", predictands, raw.variables)
    if key is not None:
        model = model_for_table(model, raw.variables)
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

    recorded = row.flags[:, 0]
    predictors = table.variables.get_indexer(h.predictors)  # type: ignore[arg-type]  # pandas-stubs: labels of any hashable type
    # The densities the fold scores: (target, given) by position, given None
    # for every other variable.
    scored: list[Hashable] = []
    densities: list[tuple[int, list[int] | None]] = []
    for p, target in zip(h.predictands, forecast_rows) if h.density is not None else []:
        if recorded[target] == MISSING:
            continue
        if h.density == "given_predictors":
            given: list[int] | None = [int(v) for v in predictors if recorded[v] != MISSING]
        else:
            if (np.delete(recorded, target) == MISSING).any():
                continue
            given = None
        scored.append(p)
        densities.append((int(target), given))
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
    rows = h.table.variables.get_indexer(h.predictands)  # type: ignore[arg-type]  # pandas-stubs: labels of any hashable type
    result = fold_unit(h.model, [f.unit_fold() for f in folds], variables=rows.tolist(), check=check)
    check()
    at = {p: k for k, p in enumerate(h.predictands)}
    log_density = np.full((len(folds), len(h.predictands)), np.nan)
    for k, fold in enumerate(folds):
        for d, p in enumerate(fold.scored):
            log_density[k, at[p]] = result.log_density[k, d]
    return result.forecast, result.climatology, log_density, result.errors


# ------------------------------------------------------------ collections


@dataclass(frozen=True, eq=False)
class _Network:
    """What every unit of work of a hindcast shares: each task's table, which
    of its periods each column of the result holds, how the members are
    thinned, and how a fold runs."""

    tasks: list[_TableHindcast]
    positions: NDArray[np.intp]  # (task, period): the period's position in the task's table, -1 if absent
    folds_per_unit: int
    member_index: NDArray[np.intp] | None
    predictands: list[Hashable]
    threads: int | None = None  # the call's threads, for the chains of a fold run alone
    on_error: OnError = "raise"
    core_lines: CoreLines = "discard"
    method: HindcastMethod = "exact"
    k_threshold: float = 0.7

    def unit_slice(self, block: int) -> slice:
        return slice(block * self.folds_per_unit, min((block + 1) * self.folds_per_unit, self.positions.shape[1]))

    def folds(self, unit: tuple[int, int]) -> int:
        return int((self.positions[unit[0], self.unit_slice(unit[1])] >= 0).sum())


# Work a unit of folds should hold, in seconds of a core. A unit runs its
# folds in one call of the core; what it costs besides is some 20 ms to write
# it into its region of a store and, on a cluster, a few ms to schedule it:
# about 1 % of two and a half seconds. On a cluster of W workers the
# scheduler then sees W / 2.5 units a second, 400 for a thousand workers,
# well below the few thousand tasks a second a Dask scheduler handles. In
# this process, without a store, a unit costs a fraction of a millisecond
# besides its folds, and units of a fold or two keep every thread busy to
# the end.
_UNIT_SECONDS = dict(store=2.5, here=0.02)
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


def _hindcast_unit(net: _Network, unit: tuple[int, int], run: Task, out: dict[str, np.ndarray]) -> None:
    """The folds of one unit (a block of periods of one task), into ``out``:
    the unit's arrays of the hindcast's schema, along its periods. The folds
    fitted exactly (every fold, or by importance sampling those refitted)
    run their chains in one call of the core; fold by fold when the core's
    lines are printed or logged, as each fit's chains give them."""
    i, block = unit
    h = net.tasks[i]
    threads = 1 if run.workers > 1 else net.threads
    positions = net.positions[i, net.unit_slice(block)]
    psis = None
    if net.method == "psis" and (positions >= 0).any():
        try:
            psis = whole_record(h, positions[positions >= 0], threads, run.check, net.core_lines)
        except Exception as exc:
            run.check()
            if net.on_error == "raise":
                exc.add_note("in the fit of the whole record of a hindcast by importance sampling"
                             + ("" if h.key is None else f" of task {h.key!r}"))
                raise
            out["error"][positions >= 0] = f"{type(exc).__name__}: {exc}"
            return
        present = positions >= 0
        out["pareto_k"][present] = psis.pareto_k[positions[present]]
        # A k-hat that is not finite compares False: refitted too.
        out["refit"][present] = ~(out["pareto_k"][present] <= net.k_threshold)
        sampled = np.flatnonzero(present & ~out["refit"])
        if len(sampled):
            out["log_density"][sampled] = psis.log_densities(positions[sampled])
            fc, cl = psis.members_of(positions[sampled])
            if net.member_index is not None:
                fc, cl = fc[:, net.member_index], cl[:, net.member_index]
            out["forecast"][sampled], out["climatology"][sampled] = fc, cl
    exact = [k for k, position in enumerate(positions)
             if position >= 0 and (psis is None or out["refit"][k])]

    def failed(k: int, exc: BaseException) -> None:
        period = h.table.periods[positions[k]]
        if net.on_error == "raise":
            exc.add_note(f"in the hindcast fold holding out period {period!r}"
                         + ("" if h.key is None else f" of task {h.key!r}"))
            raise exc
        out["error"][k] = f"{type(exc).__name__}: {exc}"

    if net.core_lines == "discard" and exact:
        fc, cl, ld, failures = _unit_folds(h, [int(positions[k]) for k in exact], run.check)
        for j, k in enumerate(exact):
            error = failures[j]
            if error is not None:
                failed(k, error)
                continue
            f, c = fc[j], cl[j]
            if net.member_index is not None:
                f, c = f[net.member_index], c[net.member_index]
            out["forecast"][k], out["climatology"][k], out["log_density"][k] = f, c, ld[j]
        return
    for k in exact:
        try:
            fold = _fold(h, int(positions[k]), threads, run.check, net.core_lines)
        except Exception as exc:
            run.check()  # a cancelled run stops here: that is no failure of the fold
            failed(k, exc)
            continue
        fc_ = fold.forecast.transpose("member", "variable").values
        cl_ = fold.climatology.transpose("member", "variable").values
        if net.member_index is not None:
            fc_, cl_ = fc_[net.member_index], cl_[net.member_index]
        out["forecast"][k], out["climatology"][k], out["log_density"][k] = fc_, cl_, fold.log_density.to_numpy()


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

    >>> import numpy as np
    >>> from zavmodel import Model
    >>> from zavmodel.hindcast import FoldError, leave_one_out
    >>> from zavmodel.datasets import example_table
    >>> table = example_table(variables=("rain", "flow", "nitrate"))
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
             task_dim: str, exclude: int = 0, predictors: Any = None) -> tuple[Collection, list[_TableHindcast]]:
    """Each table of the hindcast (cut to ``predictors``) flagged and
    checked; errors name the task."""
    collection = Collection.read(data, task_dim=task_dim, period_dim=period_dim, one_table=True,
                                 reserved=("variable", "period", "member", "unit")).with_predictors(
        predictands, predictors, period_dim=period_dim)
    if collection.single:
        if predictors is not None:  # the settings by name of the variables cut away go with them
            model = model_for_table(model, collection.variables(0, period_dim))
        return collection, [_table_hindcast(collection.tables[0], predictands, model, seed, flags, density,
                                            period_dim, exclude=exclude)]
    task_flags = collection.per_task("flags", flags)
    tasks = []
    for i, (key, table) in enumerate(zip(collection.keys or [], collection.tables)):
        try:
            h = _table_hindcast(table, predictands, model, task_seed(seed, i), task_flags[i], density,
                                period_dim, key, exclude)
        except (TypeError, ValueError) as exc:
            raise type(exc)(f"task {key!r}: {exc}") from exc
        if not h.table.periods.is_unique:
            raise ValueError(f"task {key!r}: the table's index repeats periods; a collection's tables need "
                             f"one row per period")
        tasks.append(h)
    return collection, tasks


def _period_axis(collection: Collection, tasks: list[_TableHindcast],
                 periods: Iterable[Hashable] | None) -> tuple[pd.Index, NDArray[np.intp]]:
    """The result's periods, and where each lies in each task's table (-1: the
    table lacks it)."""
    if collection.single:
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


def _attributes(model: Model, seed: int, single: bool, tasks: list[_TableHindcast],
                density: DensityMode | None) -> dict[str, Any]:
    predictors = [list(h.predictors) for h in tasks]
    return dict(predictors=predictors[0] if single else predictors, seed=seed, chains=model.chains,
                burn_in=model.burn_in, chain_length=model.chain_length, density=str(density),
                model=json.dumps(dataclasses.replace(model, seed=seed).describe()))


def _input_fingerprint(keys: list[Hashable] | None, tasks: list[_TableHindcast], periods: pd.Index,
                       predictands: list[Hashable]) -> str:
    parts: list[Any] = [keys, list(predictands), periods]
    for h in tasks:
        parts += [h.table.values, h.table.flags, h.table.periods, list(h.table.variables)]
    return fingerprint(parts)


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
        The settings of the fit, as in :func:`leave_one_out` (default
        settings if not given).
    task : hashable, optional
        Of a collection, the task's key.
    flags : table of flags, or of a collection one per task (a mapping by key or a sequence), optional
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
    >>> from zavmodel import Model
    >>> from zavmodel.hindcast import fit_fold, leave_one_out
    >>> from zavmodel.datasets import example_table
    >>> table = example_table()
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
    model = check_model(model)
    _check_density(density)
    execution = Execution(threads=threads, core_lines=core_lines)
    exclude = check_int("exclude", exclude, 0, None)
    collection, tasks = _prepare(data, predictands, model, master_seed(model.seed), flags, density, period_dim,
                                 task_dim, exclude)
    keys = collection.keys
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
    return _fold(h, int(positions[0]), execution.threads, lambda: None, execution.core_lines)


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
    method: HindcastMethod = "exact",
    k_threshold: float = 0.7,
    predictors: PredictorSets | None = None,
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
        or a tuple of them such as ``(site, season)``) to a table, a list or
        tuple of tables (keyed 0, 1, ...), or an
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
        are (default settings if not given). Its seed is the master seed: the fold
        holding out period t fits with a seed derived from it, the task's
        position in a collection and t's position in its table, so each fold
        is reproducible bit for bit, alone (:func:`fit_fold`), whichever
        other folds run and wherever (a seed of None draws a master seed,
        kept in the result's ``seed`` attribute). In a collection, its
        settings by variable name (limits, transforms) apply to the tables
        that have the variable.
    flags : table of flags, or of a collection one per task (a mapping by key or a sequence), optional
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
        so that scheduling and writing cost little beside the fits (a
        fiftieth of a second on threads of this process), and a run of few
        folds split into at least 48 units of at least half a second each;
        the periods split into units of equal size. With a store, the store's chunks
        along ``period`` follow the units, and a store resumed without
        ``folds_per_unit`` keeps its own.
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
    method : {"exact", "psis"}
        How each fold is had: ``"exact"`` (default) fits the model on the
        other periods, fold by fold. ``"psis"`` fits each table once on its
        whole record (the fit ``model.fit(table)`` gives; of a collection,
        with the task's seed, as :func:`zavmodel.forecasts.forecast_network`
        fits) and gets every fold from its kept samples by Pareto-smoothed
        importance sampling (arviz_stats' PSIS of the ratios 1 / p(period |
        sample), the period's joint likelihood with its censored cells
        integrated out): the held-out log density ``log sum_s w_s p_s``, and
        forecast and climatology members drawn from the samples resampled by
        weight (:mod:`zavmodel.hindcast._psis`); where transforms are
        fitted, each fold on its own transforms' scales, as the exact fold
        fits them. A period whose Pareto k-hat is above ``k_threshold``, or
        not finite, is refitted exactly, as ``"exact"`` fits it (bit for
        bit). The result then holds ``pareto_k`` and ``refit`` by period (of
        a collection, task and period), and the attributes ``method`` and
        ``k_threshold``; a store of the other method or another threshold is
        refused. Not with ``exclude``.
    k_threshold : float, default 0.7
        With ``"psis"``, the k-hat above which a period is refitted
        (``-inf`` refits every period: the exact hindcast).
    predictors : mapping from a task key to a list of names, a list of names, or a Selection, optional
        Each table's predictors: the table is cut to them and the
        predictands (in its order of variables) before anything else, as
        :func:`zavmodel.selection.chosen_tables` cuts it; one list applies
        to every table, a mapping names each task's (of one table, the key
        None), and :class:`zavmodel.selection.Selection` (or its ``chosen``)
        gives the sets it chose. By default every variable that is not a
        predictand is a predictor.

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
    >>> import numpy as np
    >>> from zavmodel import Model
    >>> from zavmodel.hindcast import leave_one_out
    >>> from zavmodel.datasets import example_table
    >>> table = example_table(variables=("rain", "flow", "nitrate"), missing=True, left=-1.0)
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
    model = check_model(model)
    _check_density(density)
    folds_per_unit = check_int("folds_per_unit", folds_per_unit, 1, None, none=True)
    execution = Execution(client=client, parallel=parallel, threads=threads, progress=progress, on_error=on_error,
                          core_lines=core_lines)
    model, store, overwrite = store_settings(model, store, overwrite)
    kept = member_index(model, members)
    seed = master_seed(model.seed)
    exclude = check_int("exclude", exclude, 0, None)
    check_choice("method", method, choices(HindcastMethod))
    k_threshold = check_float("k_threshold", k_threshold, finite=False)
    if method == "psis" and exclude:
        raise ValueError(f"method='psis' takes no exclude (got {exclude}): importance weights stand for one "
                         f"period left out; use method='exact' for a leave-k-out hindcast")
    collection, tasks = _prepare(data, predictands, model, seed, flags, density, period_dim, task_dim, exclude,
                                 predictors)
    axis, positions = _period_axis(collection, tasks, periods)
    names = tasks[0].predictands
    where = "here" if store is None and client is None else "store"
    n_members = len(kept) if kept is not None else model.chains * (model.chain_length - 2 * model.burn_in)
    check_run("the hindcast", model, max(len(h.table.variables) for h in tasks),
              4.0 * len(tasks) * len(axis) * n_members * len(names),
              f"{n_members} members x {len(names)} predictands x {len(axis)} periods x {len(tasks)} tasks, "
              f"forecast and climatology")
    # By importance sampling, a table's periods all come from its one fit:
    # one unit per table.
    if folds_per_unit is None and store is not None and not overwrite and method != "psis":
        # A store resumes with the units it was made with, whatever rule
        # made them.
        folds_per_unit = stored_per_unit(store)
    per_unit = len(axis) if method == "psis" else (
        folds_per_unit or _folds_per_unit(model, tasks, len(axis), where))
    net = _Network(tasks, positions, per_unit, kept, names, execution.threads, execution.on_error,
                   execution.core_lines, method, k_threshold)
    attrs = _attributes(model, seed, collection.single, tasks, density)
    if exclude:
        # Recorded only for leave-k-out, so that stores of leave-one-out
        # hindcasts made before read as they are.
        attrs["exclude"] = exclude
    if method == "psis":
        # Likewise only for importance sampling.
        attrs["method"], attrs["k_threshold"] = method, k_threshold

    def error(failures: list[Failure], store: StoreLike | None, result: xr.Dataset) -> FoldError:
        return FoldError([(collection.key(i), axis[p], text) for i, p, text in failures], store, result)

    plan = Plan(
        schema=PSIS_HINDCAST if method == "psis" else HINDCAST, unit_function=_hindcast_unit, shared=net,
        collection=collection, axis=axis,
        predictands=names, members=len(kept) if kept is not None else model.chains * (
            model.chain_length - 2 * model.burn_in),
        per_unit=net.folds_per_unit, known=_known(net), attrs=attrs,
        store_attrs={"members": members, "folds_per_unit": net.folds_per_unit,
                     "input": _input_fingerprint(collection.keys, tasks, axis, names)},
        error=error, desc="hindcast", counts="folds", unit_size=net.folds, workers_attr=True)
    return run_collection(plan, execution, store=store, overwrite=overwrite, began=began)
