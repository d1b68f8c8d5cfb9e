"""Many fits at once: batches of models, on threads of the calling process or on Dask.

Users fit hundreds to thousands of small models (every site, every season,
every held-out year of a cross-validation). :func:`fit_many` runs a batch of
independent fits side by side. By name, each is a table as
:class:`zavmodel.Model` takes it, fitted by one model, with labelled results
(:class:`LabelledBatch`)::

    >>> batch = fit_many({"Rhine": rhine, "Meuse": meuse}, model=Model(seed=1),
    ...                  cases=next_years, predictands=["flow"])
    >>> batch["Rhine"].forecast         # (case, member, variable)

By row, each is described by a :class:`FitTask` of arrays as ``PyZAV``
takes them::

    >>> from zavmodel.batch import FitTask, fit_many
    >>> tasks = [FitTask(obs, cm, left, right, predictors=cases, pcm=flags)
    ...          for obs, cm, left, right, cases, flags in sites]
    >>> batch = fit_many(tasks, burn_in=200, chain_length=1200, seed=1)
    >>> batch[0].forecasts.shape        # (cases, members, variables)
    >>> batch.errors                    # the tasks that failed, if any

Where the fits run is chosen by ``client``, ``parallel`` and ``threads`` as in
:mod:`zavmodel.runner`: by default on a pool of threads in the calling
process, one per core (the core releases the interpreter lock while it runs);
serially with ``parallel=False``; or on an existing Dask cluster
(``client=``), whose worker threads all run fits.

Each task builds its own ``PyZAV`` where it runs; inputs and outputs are
NumPy arrays. Task i is seeded with :func:`task_seed` ``(seed, i)``, so a
batch gives the same results serially, on threads and on any cluster wherever
a single fit is reproducible (one variable, or a fully observed table with one
non-observed cell per forecast case). A task that fails comes back as its
:class:`TaskError` and the other results are kept. Ctrl-C stops the whole
batch promptly.

The C++ core writes a few lines for every model and fit. They are discarded
by default (``core_output=os.devnull``); a path collects them in that file,
each task's lines together, and None writes them to standard output. The
batch as a whole shows one progress bar (``progress=True``,
:mod:`zavmodel.progress`).
"""

from __future__ import annotations

import dataclasses
import os
from collections.abc import Hashable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd
import xarray as xr
from numpy.typing import ArrayLike, NDArray

from zavmodel.core_output import redirect_core_output  # noqa: F401 - deprecated; importable here as before
from zavmodel.covariance import unpack_covariances
from zavmodel.inputs import as_cases, as_flagged_table, as_vector, is_table
from zavmodel.progress import Progress
from zavmodel.pyzav import PyZAV
from zavmodel.runner import Parallel, Task, available_cores, local_client, model_from, run_tasks, task_model
from zavmodel.seeds import master_seed, task_seed

if TYPE_CHECKING:  # pragma: no cover
    from distributed import Client

    from zavmodel.model import Model
    from zavmodel.tables import TableLike

__all__ = [
    "BatchError",
    "BatchResult",
    "FitResult",
    "FitTask",
    "LabelledBatch",
    "LabelledFit",
    "TaskError",
    "fit_many",
    # Also at home elsewhere, and at hand here for batches.
    "available_cores",
    "local_client",
    "task_seed",
]


@dataclass(frozen=True, eq=False)
class FitTask:
    """One fit of a batch: a flagged table and, optionally, cases to forecast.

    Attributes
    ----------
    obs : (n, T) array of float
        The table: rows are variables, columns time periods.
    cm : (n, T) array of int
        Data flag of each cell: 1 observed, 2 left-censored, 3 missing,
        4 right-censored.
    left, right : (n,) array of float
        Left and right censoring thresholds of each variable.
    predictors : (m, n) array of float, optional
        m cases to forecast, one per row, predictands flagged MISSING in
        ``pcm`` (a single case may be given as an (n,) array).
    pcm : (m, n) or (n,) array of int, optional
        Flags of the cases (an (n,) array applies to every case); needed
        with ``predictors``.
    seed : int, optional
        Seed of this fit; by default derived from the batch seed and the
        task's index (:func:`task_seed`).
    """

    obs: ArrayLike
    cm: ArrayLike
    left: ArrayLike
    right: ArrayLike
    predictors: ArrayLike | None = None
    pcm: ArrayLike | None = None
    seed: int | None = None


@dataclass(frozen=True)
class TaskError:
    """Why task ``index`` of a batch failed: the exception's type name and
    message, and the traceback from where it ran.

    Examples
    --------
    >>> from zavmodel.batch import fit_many
    >>> batch = fit_many({"good": df, "empty": df.assign(flow=np.nan)}, model=model)
    >>> batch["empty"].error.type
    'ValueError'
    """

    index: int
    type: str
    message: str
    traceback: str = field(default="", repr=False, compare=False)

    def __str__(self) -> str:
        return f"task {self.index}: {self.type}: {self.message}"


@dataclass(frozen=True, eq=False)
class FitResult:
    """The outcome of one task. K = ``chain_length - burn_in`` kept samples,
    F = ``chain_length - 2 * burn_in`` members, P = n(n+1)/2.

    Attributes
    ----------
    index, seed : int
        Position of the task in the batch and the seed its fit used.
    mu : (K, n) float64, or None
        Kept mean vectors (None if the task failed or with
        ``keep_samples=False``).
    cov : (K, P) float64, or None
        Kept covariance matrices, packed (:attr:`covariances` unpacks them).
    forecasts : (m, F, n) float64, or None
        Forecast ensemble of each case of ``predictors``, all variables
        (None when the task had no predictors or failed).
    climatology : (F, n) float64, or None
        Unconditional draws of all variables (with ``climatology=True``).
    error : TaskError or None
        Why the task failed; None if it succeeded.
    """

    index: int
    seed: int
    mu: NDArray[np.float64] | None = None
    cov: NDArray[np.float64] | None = None
    forecasts: NDArray[np.float64] | None = None
    climatology: NDArray[np.float64] | None = None
    error: TaskError | None = None

    @property
    def ok(self) -> bool:
        return self.error is None

    @property
    def covariances(self) -> NDArray[np.float64] | None:
        """Kept covariance matrices, (K, n, n)."""
        return None if self.cov is None else unpack_covariances(self.cov)


class BatchError(RuntimeError):
    """Raised by :meth:`BatchResult.raise_errors`; ``errors`` lists them.

    Examples
    --------
    >>> from zavmodel.batch import BatchError, fit_many
    >>> batch = fit_many({"good": df, "empty": df.assign(flow=np.nan)}, model=model)
    >>> try:
    ...     batch.raise_errors()
    ... except BatchError as e:
    ...     [err.index for err in e.errors]
    [1]
    """

    def __init__(self, errors: Sequence[TaskError]):
        self.errors = list(errors)
        more = f" (and {len(self.errors) - 1} more)" if len(self.errors) > 1 else ""
        super().__init__(f"{len(self.errors)} of the batch's tasks failed; first: {self.errors[0]}{more}")


@dataclass(frozen=True, eq=False)
class BatchResult(Sequence[FitResult]):
    """What :func:`fit_many` produced: one :class:`FitResult` per task, in
    task order (``batch[i]``, ``len(batch)``, iteration), and how it ran.

    ``workers`` is the number of fits that could run at once: threads of the
    calling process (1 when serial), or the Dask cluster's worker threads;
    ``scheduler`` is the address of the cluster's scheduler (None without a
    cluster).
    """

    results: tuple[FitResult, ...]
    seed: int
    burn_in: int
    chain_length: int
    workers: int = 1
    scheduler: str | None = None

    def __len__(self) -> int:
        return len(self.results)

    def __getitem__(self, i):  # type: ignore[override]
        return self.results[i]

    def __iter__(self) -> Iterator[FitResult]:
        return iter(self.results)

    @property
    def errors(self) -> list[TaskError]:
        """The failed tasks' errors, in task order."""
        return [r.error for r in self.results if r.error is not None]

    @property
    def ok(self) -> bool:
        return all(r.error is None for r in self.results)

    def raise_errors(self) -> None:
        """Raise :class:`BatchError` if any task failed."""
        if not self.ok:
            raise BatchError(self.errors)


@dataclass(frozen=True)
class _FitSettings:
    """What every fit of a batch shares."""

    burn_in: int
    chain_length: int
    climatology: bool
    keep_samples: bool


def _fit(settings: _FitSettings, task: FitTask, run: Task) -> dict[str, NDArray[np.float64]]:
    """One fit (``task.seed`` set): the arrays of its :class:`FitResult`."""
    obs, cm = as_flagged_table(task.obs, task.cm)
    n = obs.shape[0]
    left = as_vector("left", task.left, n)
    right = as_vector("right", task.right, n)
    cases = as_cases(task.predictors, task.pcm, n)

    out: dict[str, NDArray[np.float64]] = {}
    model = PyZAV(n, settings.burn_in, settings.chain_length, task.seed, **run.core_options())
    mu, cov = model.sample(obs, cm, left, right)
    if settings.keep_samples:
        out["mu"] = mu
        out["cov"] = np.array(cov)
    if cases is not None:
        predictors, pcm = cases
        members = []
        for j in range(predictors.shape[0]):
            run.check()
            members.append(model.forecast(predictors[j], pcm[j], left, right))
        out["forecasts"] = (np.stack(members) if members
                            else np.empty((0, settings.chain_length - 2 * settings.burn_in, n)))
    if settings.climatology:
        out["climatology"] = model.gen_climatology()
    return out


def _task_error(index: int, exc: BaseException, traceback_text: str) -> TaskError:
    return TaskError(index=index, type=type(exc).__name__, message=str(exc), traceback=traceback_text)


def fit_many(
    tasks: Sequence[FitTask] | Sequence[TableLike] | Mapping[Hashable, TableLike],
    *,
    burn_in: int | None = None,
    chain_length: int | None = None,
    seed: int | None = None,
    climatology: bool = False,
    keep_samples: bool = True,
    client: Client | None = None,
    parallel: Parallel = "auto",
    threads: int | None = None,
    progress: Progress = True,
    core_output: str | os.PathLike[str] | None = os.devnull,
    model: Model | None = None,
    cases: TableLike | Mapping[Hashable, TableLike] | Sequence[TableLike] | None = None,
    predictands: Hashable | Sequence[Hashable] | None = None,
    flags: Mapping[Hashable, TableLike] | Sequence[TableLike] | None = None,
    **model_options: Any,
) -> BatchResult | LabelledBatch:
    """Fit one model per table, side by side on threads (or on a Dask cluster).

    Each table is fitted by the model (its settings, limits and whatever else
    it takes by variable name, unchanged) with a seed derived from the
    model's seed and the task's position (:func:`task_seed`), so every fit
    is reproducible bit for bit, on any number of threads; the core's lines
    go where the model says.

    Parameters
    ----------
    tasks : mapping of tables by key, or sequence of tables
        Tables as :class:`zavmodel.Model` takes them, by key (a site, a
        season), or in a sequence (keys 0, 1, ...).
    model : zavmodel.Model, optional
        The settings of every fit. Or give them as keywords (``burn_in=200,
        chain_length=2400, seed=1, left={...}``), not both.
    cases : table, or tables by key, optional
        Cases forecast by each fit: one table for every task, or one per task
        as a mapping or sequence like ``tasks``. Their NaN cells are
        forecast, and the ``predictands`` named, if any (their columns may
        then be left out).
    predictands : name or list of names, optional
        The variables to forecast; the forecasts and climatologies then hold
        those variables only.
    flags : tables of flags by key, optional
        Explicit flags per task, as :meth:`zavmodel.Model.fit` takes them.
    climatology : bool
        Also draw each fit's climatology ensemble.
    keep_samples : bool
        Return each fit's kept samples (``posterior``); with False only
        forecasts and climatologies travel back (less memory for large
        batches).
    client : distributed.Client, optional
        Run on the cluster this client points at; it stays open.
    parallel : True, False or "auto"
        Without a client: True or "auto" (default) run the fits on threads of
        the calling process, False one after the other in the calling
        thread.
    threads : int, optional
        Threads of the calling process that run fits (default: one per
        available core). Results do not depend on it.
    progress : bool or callable
        True shows one progress bar for the batch (a line at the end where
        standard error is not a terminal); a callable is called as
        ``progress(done, total)``.
    burn_in, chain_length, seed, **model_options
        The model's settings, when no ``model`` is given.
    core_output
        Not used by tables: the model's ``quiet`` and ``log`` decide where
        the core's lines go.

    Returns
    -------
    LabelledBatch
        One :class:`LabelledFit` per task, by key. A task whose table the
        model refuses (ValueError or TypeError) or whose fit fails has its
        ``error`` set and no results; the other tasks are not affected.

    Raises
    ------
    TypeError
        If ``tasks`` is one table rather than tables by key, or ``progress``
        is neither a bool nor a callable.
    ValueError
        On bad settings or contradictory ``client``, ``parallel`` and
        ``threads`` (before any fit).
    KeyboardInterrupt
        On Ctrl-C, once every fit has stopped; the batch is lost.

    Examples
    --------
    >>> from zavmodel.batch import fit_many
    >>> batch = fit_many({"north": df, "south": df.iloc[::-1]}, model=model,
    ...                  cases=cases, predictands=["flow"])
    >>> list(batch), batch.ok
    (['north', 'south'], True)
    >>> batch["north"].forecast.sizes
    Frozen({'case': 2, 'member': 800, 'variable': 1})
    >>> batch.stack("forecast").dims
    ('task', 'case', 'member', 'variable')
    """
    if is_table(tasks) and not (isinstance(tasks, Mapping) and all(is_table(t) for t in tasks.values())):
        raise TypeError("tasks is one table: give a list of tables, or a mapping from a key to a table")
    keys = list(tasks) if isinstance(tasks, Mapping) else list(range(len(tasks)))
    items = [tasks[k] for k in keys] if isinstance(tasks, Mapping) else list(tasks)
    if items and all(is_table(t) for t in items):
        options = {k: v for k, v in dict(burn_in=burn_in, chain_length=chain_length, seed=seed).items()
                   if v is not None}
        return _fit_tables(keys, items, model_from(model, {**options, **model_options}), cases,
                           predictands, flags, climatology=bool(climatology), keep_samples=bool(keep_samples),
                           client=client, parallel=parallel, threads=threads, progress=progress)
    for i, task in enumerate(items):
        if not isinstance(task, FitTask):
            raise TypeError(f"task {i} is a {type(task).__name__}, not a FitTask")
    by_name = dict(model=model, cases=cases, predictands=predictands, flags=flags, **model_options)
    given = [k for k, v in by_name.items() if v is not None]
    if given:
        raise TypeError(f"{', '.join(given)} apply to tables by name, not to FitTasks")
    missing = [k for k, v in dict(burn_in=burn_in, chain_length=chain_length, seed=seed).items() if v is None]
    if missing:
        raise TypeError(f"fit_many of FitTasks needs {', '.join(missing)}")
    tasks = items
    burn_in = int(burn_in)
    chain_length = int(chain_length)
    seed = int(seed)
    if burn_in < 0:
        raise ValueError(f"burn_in must be >= 0, got {burn_in}")
    if chain_length - burn_in < 1:
        raise ValueError(f"chain_length must exceed burn_in, got {chain_length} <= {burn_in}")
    needs_members = climatology or any(t.predictors is not None for t in tasks)
    if needs_members and chain_length - 2 * burn_in < 1:
        raise ValueError(
            f"forecasts and climatologies need chain_length - 2 * burn_in >= 1, got "
            f"{chain_length} - 2 * {burn_in} = {chain_length - 2 * burn_in}"
        )
    if seed < 0:
        raise ValueError(f"seed must be >= 0, got {seed}")

    seeded = [dataclasses.replace(t, seed=task_seed(seed, i) if t.seed is None else int(t.seed))
              for i, t in enumerate(tasks)]
    settings = _FitSettings(burn_in, chain_length, bool(climatology), bool(keep_samples))
    run = run_tasks(_fit, seeded, shared=settings, client=client, parallel=parallel,
                    threads=threads, progress=progress, desc="fit_many", unit="fits", core_output=core_output,
                    on_error=_task_error)
    results = tuple(
        FitResult(index=i, seed=t.seed, error=o) if isinstance(o, TaskError)
        else FitResult(index=i, seed=t.seed, **o)
        for i, (t, o) in enumerate(zip(seeded, run.results))
    )
    return BatchResult(results=results, seed=seed, burn_in=burn_in, chain_length=chain_length,
                       workers=run.workers, scheduler=run.scheduler)


# ------------------------------------------------------------- by name


@dataclass(frozen=True, eq=False)
class LabelledFit:
    """The outcome of one task of a batch by name.

    Attributes
    ----------
    key : hashable
        The task's key (its position for a sequence of tables).
    seed : int
        The seed of its fit.
    posterior : xarray.Dataset or None
        The fit's kept samples, ``mu`` (chain, draw, variable) and ``cov``
        (chain, draw, variable, variable2); None with ``keep_samples=False``.
    forecast : xarray.DataArray or None
        (case, member, variable): the forecasts of the cases, if any.
    climatology : xarray.DataArray or None
        (member, variable), with ``climatology=True``.
    error : TaskError or None
        Why the task failed; None if it succeeded.

    Examples
    --------
    >>> from zavmodel.batch import fit_many
    >>> batch = fit_many([df, df.iloc[::2]], model=model, cases=cases)
    >>> batch[1].key, batch[1].ok, batch[1].posterior.sizes["draw"]
    (1, True, 500)
    """

    key: Hashable
    seed: int
    posterior: xr.Dataset | None = None
    forecast: xr.DataArray | None = None
    climatology: xr.DataArray | None = None
    error: TaskError | None = None

    @property
    def ok(self) -> bool:
        return self.error is None


@dataclass(frozen=True, eq=False)
class LabelledBatch(Mapping[Hashable, LabelledFit]):
    """What :func:`fit_many` produced by name: one :class:`LabelledFit` per
    task by key (``batch[key]``, ``len(batch)``, iteration over the keys in
    task order), the master seed, the model, and how it ran (as
    :class:`BatchResult`).

    Examples
    --------
    >>> from zavmodel.batch import fit_many
    >>> batch = fit_many({"a": df, "b": df.iloc[::-1]}, model=model, climatology=True)
    >>> len(batch), list(batch), batch.ok
    (2, ['a', 'b'], True)
    >>> batch.stack("climatology").dims
    ('task', 'member', 'variable')
    """

    results: dict[Hashable, LabelledFit]
    seed: int
    model: Model
    workers: int = 1
    scheduler: str | None = None

    def __getitem__(self, key: Hashable) -> LabelledFit:
        return self.results[key]

    def __iter__(self) -> Iterator[Hashable]:
        return iter(self.results)

    def __len__(self) -> int:
        return len(self.results)

    @property
    def errors(self) -> list[TaskError]:
        """The failed tasks' errors, in task order."""
        return [r.error for r in self.results.values() if r.error is not None]

    @property
    def ok(self) -> bool:
        return all(r.error is None for r in self.results.values())

    def raise_errors(self) -> None:
        """Raise :class:`BatchError` if any task failed."""
        if not self.ok:
            raise BatchError(self.errors)

    def stack(self, name: str) -> xr.DataArray | xr.Dataset:
        """``"forecast"``, ``"climatology"`` or ``"posterior"`` of the tasks
        that succeeded, along a new leading dimension ``task`` (their keys);
        cases that differ between tasks are aligned by label, NaN where a
        task has no such case."""
        if name not in ("forecast", "climatology", "posterior"):
            raise ValueError(f"name must be 'forecast', 'climatology' or 'posterior', got {name!r}")
        found = {k: getattr(r, name) for k, r in self.results.items() if r.ok and getattr(r, name) is not None}
        if not found:
            raise ValueError(f"no task has a {name}")
        return xr.concat(list(found.values()), dim=pd.Index(list(found), name="task", tupleize_cols=False),
                         join="outer")


@dataclass(frozen=True)
class _TableSettings:
    """What every fit of a batch by name shares."""

    model: Model
    predictands: list[Hashable] | None
    climatology: bool
    keep_samples: bool


@dataclass(frozen=True, eq=False)
class _TableTask:
    """One fit of a batch by name."""

    data: Any
    flags: Any
    cases: Any
    seed: int


def _per_task(option: str, value: Any, keys: list[Hashable], shared: bool) -> list[Any]:
    """``value`` for each task: one entry per task key (a mapping) or
    position (a sequence), or, with ``shared``, one table for all."""
    if value is None:
        return [None] * len(keys)
    by_task = isinstance(value, Mapping) and bool(value) and all(is_table(v) for v in value.values())
    if shared and is_table(value) and not by_task:
        return [value] * len(keys)
    if isinstance(value, Mapping):
        unknown = [k for k in value if k not in set(keys)]
        if unknown:
            raise ValueError(f"{option} has entries for tasks that are not in the batch: {unknown!r}")
        return [value.get(k) for k in keys]
    entries = list(value)
    if len(entries) != len(keys):
        raise ValueError(f"{option} has {len(entries)} entries for {len(keys)} tasks; give one per task, "
                         f"or a mapping by task key")
    return entries


def _with_predictands(cases: Any, predictands: list[Hashable]) -> Any:
    """The cases with the predictands' cells emptied (columns added where
    missing), so that they are forecast."""
    if not isinstance(cases, pd.DataFrame):
        raise TypeError(f"with predictands, cases must be DataFrames, got {type(cases).__name__}")
    cases = cases.copy()
    for p in predictands:
        cases[p] = np.nan
    return cases


def _fit_table(settings: _TableSettings, task: _TableTask, run: Task) -> dict[str, Any]:
    """One fit of a batch by name: the labelled parts of its :class:`LabelledFit`."""
    model = task_model(settings.model, task.seed, run.workers)
    run.check()
    fit = model.fit(task.data, flags=task.flags)
    keep = settings.predictands
    out: dict[str, Any] = {}
    if settings.keep_samples:
        out["posterior"] = fit.posterior
    if task.cases is not None:
        run.check()
        cases = task.cases if keep is None else _with_predictands(task.cases, keep)
        forecast = fit.forecast(cases)
        out["forecast"] = forecast if keep is None else forecast.sel(variable=keep)
    if settings.climatology:
        climatology = fit.climatology()
        out["climatology"] = climatology if keep is None else climatology.sel(variable=keep)
    return out


def _fit_tables(keys: list[Hashable], tables: list[Any], model: Model, cases: Any, predictands: Any, flags: Any,
                *, climatology: bool, keep_samples: bool, client: Client | None, parallel: Parallel,
                threads: int | None, progress: Progress) -> LabelledBatch:
    names = None
    if predictands is not None:
        names = list(predictands) if isinstance(predictands, (list, tuple, pd.Index, np.ndarray)) else [predictands]
        if not names:
            raise ValueError("predictands is empty: name at least one variable")
        if cases is None:
            raise ValueError("predictands given without cases to forecast them for")
    seed = master_seed(model.seed)
    task_cases = _per_task("cases", cases, keys, shared=True)
    task_flags = _per_task("flags", flags, keys, shared=False)
    items = [_TableTask(t, f, c, task_seed(seed, i))
             for i, (t, f, c) in enumerate(zip(tables, task_flags, task_cases))]
    settings = _TableSettings(model, names, climatology, keep_samples)
    run = run_tasks(_fit_table, items, shared=settings, client=client, parallel=parallel, threads=threads,
                    progress=progress, desc="fit_many", unit="fits", on_error=_task_error)
    results = {
        k: LabelledFit(key=k, seed=item.seed, error=o) if isinstance(o, TaskError)
        else LabelledFit(key=k, seed=item.seed, **o)
        for k, item, o in zip(keys, items, run.results)
    }
    return LabelledBatch(results=results, seed=seed, model=model, workers=run.workers, scheduler=run.scheduler)
