"""Forecasts of a collection of tables: each table fitted on its whole record
and its cases forecast, in memory or into a resumable store.

    >>> fc = forecast_network(network, cases, "flow", model)
    >>> fc["forecast"]                  # (task, case, member, variable)

Task i fits with the seed the hindcast of the same collection gives its
task i (:func:`zavmodel._seeds.task_seed` of the master seed), so each
table's forecast equals ``dataclasses.replace(model, seed=fc["seed"][i])
.fit(table).forecast(cases)``, bit for bit, whichever other tasks run and
wherever. A unit of work is one task: its fit and its cases' forecasts.
"""

from __future__ import annotations

import dataclasses
import functools
import json
import time
from collections.abc import Hashable, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, cast

import numpy as np
import pandas as pd
import xarray as xr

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
    with_predictands,
)
from zavmodel._seeds import master_seed, task_seed
from zavmodel._typing import CoreLines, OnError, Parallel, PredictorSets, ProgressOption
from zavmodel.forecasts._schema import FORECASTS
from zavmodel.model._tables import read_table, resolve_limits
from zavmodel.runner import Task

if TYPE_CHECKING:  # pragma: no cover
    from distributed import Client

    from zavmodel.model._settings import Model

__all__ = ["ForecastError", "forecast_network"]


@dataclass(frozen=True, eq=False)
class _TaskForecast:
    key: Hashable
    model: Model  # with the task's seed
    table: pd.DataFrame | Any
    cases: pd.DataFrame
    rows: np.ndarray  # each case's position on the result's case axis
    raw: Any  # the table as read


@dataclass(frozen=True, eq=False)
class _Run:
    tasks: list[_TaskForecast]
    predictands: list[Hashable]
    member_index: np.ndarray | None
    threads: int | None
    on_error: OnError
    core_lines: CoreLines


def _cases_of(key: Hashable, cases: Any, predictands: list[Hashable]) -> pd.DataFrame:
    if isinstance(cases, pd.Series):
        cases = cases.to_frame().T
    if not isinstance(cases, pd.DataFrame):
        raise TypeError(f"task {key!r}: its cases are a DataFrame (one row per case), got {type(cases).__name__}")
    if cases.empty:
        raise ValueError(f"task {key!r}: no case to forecast")
    if not cases.index.is_unique:
        raise ValueError(f"task {key!r}: the cases' index repeats labels; each case needs a label of its own")
    return cast(pd.DataFrame, with_predictands(cases, predictands))


def _forecast_unit(run: _Run, unit: tuple[int, int], task: Task, out: dict[str, np.ndarray]) -> None:
    """One task's fit and its cases' forecasts, into ``out``: the unit's
    arrays of the forecasts' schema, along every case."""
    t = run.tasks[unit[0]]
    threads = 1 if task.workers > 1 else run.threads
    try:
        task.check()
        fit = t.model.fit(t.table, threads=threads, progress=False, core_lines=run.core_lines)
        task.check()
        fc = fit.forecast(t.cases, threads=threads, progress=False).sel(variable=run.predictands)
        values = fc.transpose("case", "member", "variable").values
        out["forecast"][t.rows] = values if run.member_index is None else values[:, run.member_index]
        out["left_probability"][t.rows] = fc["left_probability"].transpose("case", "variable").values
        out["right_probability"][t.rows] = fc["right_probability"].transpose("case", "variable").values
    except Exception as exc:
        task.check()
        if run.on_error == "raise":
            exc.add_note(f"in the forecast of task {t.key!r}")
            raise
        out["error"][t.rows] = f"{type(exc).__name__}: {exc}"


class ForecastError(RuntimeError):
    """Tasks of a network forecast run with ``on_error="record"`` failed;
    raised once every other task has run.

    Attributes
    ----------
    failures : list of (hashable, str)
        The failed tasks: each one's key and its error's message.
    store : path or Zarr store, or None
        Where the other tasks' forecasts are (rerunning the same call
        retries the failed tasks); None for a forecast in memory.
    forecasts : xarray.Dataset
        The result, NaN forecasts and an ``error`` message where a task
        failed.
    """

    def __init__(self, failures: list[tuple[Hashable, str]], store: StoreLike | None, forecasts: xr.Dataset):
        self.failures, self.store, self.forecasts = failures, store, forecasts
        more = f" (and {len(failures) - 1} more)" if len(failures) > 1 else ""
        super().__init__(f"{len(failures)} task{'s' if len(failures) > 1 else ''} of the forecast failed; "
                         f"first: task {failures[0][0]!r}: {failures[0][1]}{more}")


def forecast_network(
    tables: Mapping[Any, Any] | Sequence[Any] | xr.Dataset,
    cases: Mapping[Any, pd.DataFrame | pd.Series] | Sequence[pd.DataFrame | pd.Series],
    predictands: Hashable | Sequence[Hashable],
    model: Model | None = None,
    *,
    store: StoreLike | None = None,
    overwrite: bool = False,
    members: int | None = None,
    task_dim: str = "task",
    period_dim: Hashable | None = None,
    client: Client | None = None,
    parallel: Parallel = "auto",
    threads: int | None = None,
    progress: ProgressOption = None,
    on_error: OnError = "raise",
    core_lines: CoreLines = "discard",
    predictors: PredictorSets | None = None,
) -> xr.Dataset:
    """Forecasts of a collection: each table fitted on its whole record, its
    cases' predictands forecast from their predictors.

    Parameters
    ----------
    tables : collection of tables
        As :func:`zavmodel.hindcast.leave_one_out` and
        :func:`zavmodel.batch.fit_many` take them: a mapping from a task key
        to a table, a sequence of tables (keyed 0, 1, ...), or a Dataset
        with a ``task_dim`` dimension.
    cases : mapping from a task key to a DataFrame (or Series), or a sequence of them
        The cases of each task (a sequence in task order), one row per case (the coming season, or
        several), with the table's predictors; predictand columns are
        forecast whatever they hold (added where absent). Every task needs
        cases; the result's ``case`` axis is the union of their labels.
    predictands : name or list of names
        The variables forecast.
    model : zavmodel.Model, optional
        The settings of every fit (default settings if not given). Task i fits
        with ``task_seed(seed, i)``, the seed of the same task's hindcast.
    store : path or Zarr store, optional
        Write each task's forecasts into this Zarr store where it runs and
        return them opened lazily from it; called again, the run resumes
        with the tasks not yet done, and refuses a store of another run. The
        store is made whole under a lock, each task records a checksum, as
        a hindcast store does.
    overwrite : bool
        Start the store afresh.
    members : int, optional
        Keep that many members (a multiple of the chains, the same number
        from every chain, evenly spaced).
    task_dim : str, default "task"
        The task dimension of a collection given as a Dataset, and of the
        result.
    period_dim : hashable, optional
        The period dimension of xarray tables.
    client : distributed.Client, optional
        Run the tasks on the cluster this client points at, as in
        :func:`zavmodel.hindcast.leave_one_out`. Results do not depend on
        where or how the tasks run.
    parallel : True, False or "auto"
        Without a client, whether the tasks run side by side on threads of
        the calling process, as in :func:`zavmodel.hindcast.leave_one_out`.
    threads : int, optional
        Threads of the calling process the forecasts run on (default: one
        per available core). Results do not depend on it.
    progress : bool or callable, optional
        True shows a progress bar of the tasks; a callable is called as
        ``progress(done, total)``.
    on_error : {"raise", "record"}
        What a failing task does: ``"raise"`` (default) raises its error,
        with a note naming the task; ``"record"`` runs the others, records
        its message in ``error`` and raises :class:`ForecastError` at the end.
    core_lines : {"discard", "print", "log"}
        Where the core's lines go, as in :meth:`zavmodel.Model.fit`.
    predictors : mapping from a task key to a list of names, a list of names, or a Selection, optional
        Each table's predictors, as :func:`zavmodel.hindcast.leave_one_out`
        takes them: the tables are cut to them and the predictands before
        they are fitted, and the cases to the columns left (they may hold
        every candidate's).

    Returns
    -------
    xarray.Dataset
        ``forecast`` (task, case, member, variable) in the data's units,
        members censored at the limits; ``left_probability`` and
        ``right_probability`` (task, case, variable), the probabilities of
        the censored regions; ``left_limit`` and ``right_limit`` (task,
        variable); ``has_case`` (task, case): which cases a task has (NaN
        forecasts elsewhere); ``seed`` (task), each fit's seed. Attributes:
        ``seed`` (master), ``predictors`` (one list per task), ``model``.

    Raises
    ------
    ForecastError
        With ``on_error="record"``, after every task has run, if some failed.
    TypeError
        If ``cases`` is neither a mapping nor a sequence, or a task's cases
        not a DataFrame.
    ValueError
        If ``cases`` lacks a task of the collection or has one that is not
        in it, or a task's cases are empty or repeat a label.

    Examples
    --------
    >>> import pandas as pd
    >>> from zavmodel import Model
    >>> from zavmodel.datasets import example_network
    >>> from zavmodel.forecasts import forecast_network
    >>> tables = example_network()
    >>> cases = {"Rhine": pd.DataFrame({"rain": [0.3]}, index=[2021]),
    ...          "Meuse": pd.DataFrame({"rain": [-1.2]}, index=[2021])}
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> fc = forecast_network(tables, cases, "flow", model, progress=False)
    >>> fc["forecast"].dims
    ('task', 'case', 'member', 'variable')
    >>> [str(k) for k in fc["task"].values], [int(c) for c in fc["case"].values]
    (['Rhine', 'Meuse'], [2021])
    >>> bool(fc["forecast"].notnull().all())
    True
    """
    began = time.time()
    model = check_model(model)
    execution = Execution(client=client, parallel=parallel, threads=threads, progress=progress, on_error=on_error,
                          core_lines=core_lines)
    model, store, overwrite = store_settings(model, store, overwrite)
    kept = member_index(model, members)
    seed = master_seed(model.seed)
    collection = Collection.read(tables, task_dim=task_dim, period_dim=period_dim,
                                 reserved=("variable", "member", "case", "unit")).with_predictors(
        predictands, predictors, period_dim=period_dim)
    keys = cast(list[Hashable], collection.keys)
    if not keys:
        raise ValueError("tables is empty: give at least one table to forecast")
    if isinstance(cases, Mapping):
        unknown = [k for k in cases if k not in set(keys)]
        if unknown:
            raise ValueError(f"cases has entries for tasks that are not in the collection: {unknown!r}")
    elif not isinstance(cases, (list, tuple)):
        raise TypeError("cases are a mapping from a task's key to its DataFrame of cases, or a sequence of them "
                        "in task order")
    task_cases = collection.per_task("cases", cases)
    lacking = [k for k, c in zip(keys, task_cases) if c is None]
    if lacking:
        raise ValueError(f"tasks {lacking!r} have no cases: give every task its cases")
    names: list[Hashable] | None = None
    prepared = []
    for i, (key, table) in enumerate(zip(keys, collection.tables)):
        t = read_table(table, period_dim=period_dim)
        try:
            task_names = predictand_names("predictands", predictands, t.variables)
            these = _cases_of(key, task_cases[i], task_names)
            if predictors is not None:  # the cases' columns of predictors left out of the table go too
                these = these[[c for c in these.columns if c in set(t.variables)]]
        except (TypeError, ValueError) as exc:
            raise type(exc)(f"task {key!r}: {exc}") from exc
        names = task_names
        task_model = dataclasses.replace(model_for_table(model, t.variables), seed=task_seed(seed, i))
        prepared.append((key, task_model, table, these, t))
    assert names is not None
    case_axis = functools.reduce(lambda a, b: a.union(b, sort=False), (p[3].index for p in prepared))
    tasks = [_TaskForecast(key, m, table, c, case_axis.get_indexer(c.index), h) for key, m, table, c, h in prepared]
    n_members = len(kept) if kept is not None else model.chains * (model.chain_length - 2 * model.burn_in)
    check_run("the network forecast", model, max(len(t.raw.variables) for t in tasks),
              2.0 * len(tasks) * len(case_axis) * n_members * len(names),
              f"{n_members} members x {len(names)} predictands x {len(case_axis)} cases x {len(tasks)} tasks")
    run = _Run(tasks, names, kept, execution.threads, execution.on_error, execution.core_lines)
    has_case = np.zeros((len(tasks), len(case_axis)), dtype=bool)
    for i, task in enumerate(tasks):
        has_case[i, task.rows] = True
    attrs = dict(seed=seed, predictors=[[v for v in t.raw.variables if v not in set(names)] for t in tasks],
                 chains=model.chains, burn_in=model.burn_in, chain_length=model.chain_length,
                 model=json.dumps(dataclasses.replace(model, seed=seed).describe()))

    def error(failures: list[Failure], store: StoreLike | None, result: xr.Dataset) -> ForecastError:
        first: dict[int, str] = {}
        for i, _, text in failures:
            first.setdefault(i, text)
        return ForecastError([(keys[i], text) for i, text in first.items()], store, result)

    plan = Plan(
        schema=FORECASTS, unit_function=_forecast_unit, shared=run, collection=collection, axis=case_axis,
        predictands=names, members=len(kept) if kept is not None else model.chains * (
            model.chain_length - 2 * model.burn_in),
        per_unit=max(len(case_axis), 1), known={**_known(run), "has_case": has_case}, attrs=attrs,
        store_attrs={"members": members, "input": _fingerprint(keys, tasks, case_axis, names)},
        error=error, desc="forecast", counts="tasks")
    return run_collection(plan, execution, store=store, overwrite=overwrite, began=began)


def _known(run: _Run) -> dict[str, Any]:
    width = len(run.predictands)
    left = np.full((len(run.tasks), width), -np.inf)
    right = np.full((len(run.tasks), width), np.inf)
    for i, t in enumerate(run.tasks):
        lo, hi = resolve_limits(t.model.left, t.model.right, t.raw.variables)
        where = t.raw.variables.get_indexer(run.predictands)
        left[i], right[i] = lo[where], hi[where]
    seeds = np.array([t.model.seed for t in run.tasks], dtype=np.int64)
    return dict(left_limit=left, right_limit=right, seed=seeds)


def _fingerprint(keys: list[Hashable], tasks: list[_TaskForecast], cases: pd.Index,
                 predictands: list[Hashable]) -> str:
    parts: list[Any] = [keys, list(predictands), cases]
    for t in tasks:
        parts += [t.raw.values, t.raw.periods, list(t.raw.variables),
                  np.asarray(t.cases.to_numpy(dtype=float)), t.cases.index, list(t.cases.columns)]
    return fingerprint(parts)
