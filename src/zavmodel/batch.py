"""Many fits at once: batches of models, on threads of the calling process or on Dask.

Users fit hundreds to thousands of small models (every site, every season,
every held-out year of a cross-validation). :func:`fit_many` runs a batch of
independent fits side by side: each is a table as :class:`zavmodel.Model`
takes it, fitted by one model, with labelled results
(:class:`LabelledBatch`)::

    >>> batch = fit_many({"Rhine": rhine, "Meuse": meuse}, Model(seed=1),
    ...                  cases=next_years, predictands=["flow"])
    >>> batch["Rhine"].forecast         # (case, member, variable)
    >>> batch.errors                    # the tasks that failed, if any

Where the fits run is chosen by ``client``, ``parallel`` and ``threads`` as in
:mod:`zavmodel.runner`: by default on a pool of threads in the calling
process, one per core (the core releases the interpreter lock while it runs);
serially with ``parallel=False``; or on an existing Dask cluster
(``client=``), whose worker threads all run fits.

Task i is fitted with a seed derived from the model's seed and i
(:func:`task_seed`), so a batch gives the same results serially, on threads
and on any cluster. A task that fails raises its error at once, or with
``on_error="record"`` comes back as its :class:`TaskError` and the other
results are kept. Ctrl-C stops the whole batch promptly. The core's lines
go where ``core_lines=`` says; the batch as a whole shows one progress bar
(``progress=True``).
"""

from __future__ import annotations

import dataclasses
from collections.abc import Hashable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, cast

import numpy as np
import pandas as pd
import xarray as xr

from zavmodel._run import Collection, Execution, check_model, with_predictands
from zavmodel._seeds import master_seed, task_seed
from zavmodel._typing import CoreLines, OnError, Parallel, ProgressOption
from zavmodel._validation import check_bool, check_choice
from zavmodel.model import Model
from zavmodel.runner import Task, TaskRun

if TYPE_CHECKING:  # pragma: no cover
    from distributed import Client

    from zavmodel.model._tables import TableLike

__all__ = [
    "BatchError",
    "LabelledBatch",
    "LabelledFit",
    "TaskError",
    "fit_many",
    "task_seed",
]


@dataclass(frozen=True)
class TaskError:
    """Why task ``index`` (its key ``key``) of a batch failed: the
    exception's type name and message, and the traceback from where it ran.

    Examples
    --------
    >>> import numpy as np
    >>> from zavmodel import Model
    >>> from zavmodel.batch import fit_many
    >>> from zavmodel.datasets import example_table
    >>> table = example_table()
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> batch = fit_many({"good": table, "empty": table.assign(flow=np.nan)}, model=model,
    ...                  on_error="record", progress=False)
    >>> batch["empty"].error.type
    'ValueError'
    """

    index: int
    type: str
    message: str
    traceback: str = field(default="", repr=False, compare=False)
    key: Hashable = None

    def __str__(self) -> str:
        return f"task {self.index if self.key is None else self.key!r}: {self.type}: {self.message}"


class BatchError(RuntimeError):
    """Raised by :meth:`LabelledBatch.raise_errors`; ``errors`` lists them.

    Examples
    --------
    >>> import numpy as np
    >>> from zavmodel import Model
    >>> from zavmodel.batch import BatchError, fit_many
    >>> from zavmodel.datasets import example_table
    >>> table = example_table()
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> batch = fit_many({"good": table, "empty": table.assign(flow=np.nan)}, model=model,
    ...                  on_error="record", progress=False)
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
    >>> import numpy as np, pandas as pd
    >>> from zavmodel import Model
    >>> from zavmodel.batch import fit_many
    >>> from zavmodel.datasets import example_table
    >>> table = example_table()
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> cases = pd.DataFrame({"rain": [1.5, -0.4], "flow": np.nan})
    >>> batch = fit_many([table, table.iloc[::2]], model=model, cases=cases, progress=False)
    >>> batch[1].key, batch[1].ok, batch[1].posterior.sizes["draw"]
    (1, True, 250)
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
    """What :func:`fit_many` produced: one :class:`LabelledFit` per task by
    key (``batch[key]``, ``len(batch)``, iteration over the keys in task
    order), the master seed, the model, and how it ran: ``workers`` is the
    number of fits that could run at once (threads of the calling process, 1
    when serial, or the Dask cluster's worker threads), ``scheduler`` the
    address of the cluster's scheduler (None without a cluster).

    Examples
    --------
    >>> from zavmodel import Model
    >>> from zavmodel.batch import fit_many
    >>> from zavmodel.datasets import example_table
    >>> table = example_table()
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> batch = fit_many({"a": table, "b": table.iloc[::-1]}, model=model, climatology=True,
    ...                  progress=False)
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
        """Raise :class:`BatchError` if any task failed.

        Raises
        ------
        BatchError
            Listing the failed tasks' errors, when there is one.

        Examples
        --------
        >>> import numpy as np
        >>> from zavmodel import Model
        >>> from zavmodel.batch import fit_many
        >>> from zavmodel.datasets import example_table
        >>> table = example_table()
        >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
        >>> batch = fit_many({"good": table, "empty": table.assign(flow=np.nan)}, model=model,
        ...                  on_error="record", progress=False)
        >>> batch.raise_errors()
        Traceback (most recent call last):
            ...
        zavmodel.batch.BatchError: 1 of the batch's tasks failed; first: task 'empty': ValueError: ...
        """
        if not self.ok:
            raise BatchError(self.errors)

    def stack(self, name: str) -> xr.DataArray | xr.Dataset:
        """``"forecast"``, ``"climatology"`` or ``"posterior"`` of the tasks
        that succeeded, along a new leading dimension ``task`` (their keys).

        Cases that differ between tasks are aligned by label, NaN where a task
        has no such case.

        Parameters
        ----------
        name : {"forecast", "climatology", "posterior"}
            What to stack.

        Returns
        -------
        xarray.DataArray or xarray.Dataset
            The tasks' results along ``task``; the posterior is a Dataset.

        Raises
        ------
        ValueError
            For another name, or when no task has it.

        Examples
        --------
        >>> from zavmodel import Model
        >>> from zavmodel.batch import fit_many
        >>> from zavmodel.datasets import example_table
        >>> table = example_table()
        >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
        >>> batch = fit_many({"a": table, "b": table.iloc[::-1]}, model=model, climatology=True,
        ...                  progress=False)
        >>> batch.stack("climatology").dims
        ('task', 'member', 'variable')
        """
        check_choice("name", name, ("forecast", "climatology", "posterior"))
        found = {k: getattr(r, name) for k, r in self.results.items() if r.ok and getattr(r, name) is not None}
        if not found:
            raise ValueError(f"no task has a {name}")
        stacked: xr.DataArray | xr.Dataset = xr.concat(
            list(found.values()), dim=pd.Index(list(found), name="task", tupleize_cols=False), join="outer")
        return stacked


@dataclass(frozen=True)
class _TableSettings:
    """What every fit of a batch by name shares."""

    model: Model
    predictands: list[Hashable] | None
    climatology: bool
    keep_samples: bool
    threads: int | None
    core_lines: CoreLines


@dataclass(frozen=True, eq=False)
class _TableTask:
    """One fit of a batch by name."""

    data: Any
    flags: Any
    cases: Any
    seed: int


def _fit_table(settings: _TableSettings, task: _TableTask, run: Task) -> dict[str, Any]:
    """One fit of a batch by name: the labelled parts of its :class:`LabelledFit`."""
    model = dataclasses.replace(settings.model, seed=task.seed)
    threads = 1 if run.workers > 1 else settings.threads
    run.check()
    fit = model.fit(task.data, flags=task.flags, threads=threads, progress=False, core_lines=settings.core_lines)
    keep = settings.predictands
    out: dict[str, Any] = {}
    if settings.keep_samples:
        out["posterior"] = fit.posterior
    if task.cases is not None:
        run.check()
        cases = task.cases if keep is None else with_predictands(task.cases, keep)
        forecast = fit.forecast(cases, threads=threads, progress=False)
        out["forecast"] = forecast if keep is None else forecast.sel(variable=keep)
    if settings.climatology:
        climatology = fit.climatology()
        out["climatology"] = climatology if keep is None else climatology.sel(variable=keep)
    return out


def _task_error(index: int, exc: BaseException, traceback_text: str) -> TaskError:
    return TaskError(index=index, type=type(exc).__name__, message=str(exc), traceback=traceback_text)


def fit_many(
    tables: Mapping[Hashable, TableLike] | Sequence[TableLike] | xr.Dataset,
    model: Model | None = None,
    *,
    cases: TableLike | Mapping[Hashable, TableLike] | Sequence[TableLike] | None = None,
    predictands: Hashable | Sequence[Hashable] | None = None,
    flags: Mapping[Hashable, TableLike] | Sequence[TableLike] | None = None,
    climatology: bool = False,
    keep_samples: bool = True,
    client: Client | None = None,
    parallel: Parallel = "auto",
    threads: int | None = None,
    progress: ProgressOption = True,
    on_error: OnError = "raise",
    core_lines: CoreLines = "discard",
    task_dim: str = "task",
    period_dim: Hashable | None = None,
) -> LabelledBatch:
    """Fit one model per table, side by side on threads (or on a Dask cluster).

    Each table is fitted by ``model`` (its settings, limits and whatever else
    it takes by variable name, unchanged) with a seed derived from the
    model's seed and the table's position (:func:`task_seed`), so every fit
    is reproducible bit for bit, on any number of threads or workers; the
    core's lines go where the model says.

    Parameters
    ----------
    tables : collection of tables
        A mapping from a key to a table, a sequence of tables (keyed 0, 1,
        ...), or an xarray Dataset with a ``task_dim`` dimension, as
        :func:`zavmodel.hindcast.leave_one_out` takes them; each table as
        :meth:`zavmodel.Model.fit` takes it (a DataFrame, an xarray Dataset,
        ...).
    model : zavmodel.Model, optional
        The model of every fit (default settings if not given).
    cases : table, or one per task (a mapping by key or a sequence), optional
        Cases forecast by each fit: their NaN cells, and the ``predictands``
        named, if any (their columns may then be left out).
    predictands : name or list of names, optional
        With ``cases``: the variables forecast; forecasts and climatologies
        then hold those variables only.
    flags : one table per task (a mapping by key or a sequence), optional
        Explicit flags, as :meth:`zavmodel.Model.fit` takes them.
    climatology : bool
        Also draw each fit's climatology ensemble.
    keep_samples : bool
        Keep each fit's posterior samples; with False only forecasts and
        climatologies travel back (less memory for large batches).
    client : distributed.Client, optional
        Run on the cluster this client points at; it stays open.
    parallel : True, False or "auto"
        Without a client: True or "auto" (default) run the fits on threads of
        the calling process, False one after the other in the calling thread
        (see :mod:`zavmodel.runner`).
    threads : int, optional
        Threads of the calling process the batch runs on (default: one per
        available core): fits side by side, each fit's chains one after the
        other; with ``parallel=False``, the chains of one fit at a time.
        Results do not depend on it.
    progress : bool or callable
        True shows one progress bar for the batch (a line at the end where
        standard error is not a terminal); a callable is called as
        ``progress(done, total)``.
    on_error : {"raise", "record"}
        What a failing fit does: ``"raise"`` (default) stops the other fits
        and raises its error at once, with a note naming the task;
        ``"record"`` lets every other fit run and records the failure in
        the result (the task's ``error``; :meth:`LabelledBatch.raise_errors`
        raises them together).
    core_lines : {"discard", "print", "log"}
        Where the core's lines go, as in :meth:`zavmodel.Model.fit`.
    task_dim : str, default "task"
        The task dimension of a collection given as a Dataset.
    period_dim : hashable, optional
        The period dimension of a collection given as a Dataset.

    Returns
    -------
    LabelledBatch
        One :class:`LabelledFit` per task, by key. With
        ``on_error="record"``, a task that failed (a table the model
        refuses: ValueError or TypeError; a fit whose chains wandered off)
        has its ``error`` set and no results; the other tasks are not
        affected.

    Raises
    ------
    TypeError, ValueError
        Before any fit: ``tables`` is one table, not a collection; a model
        that is not a :class:`zavmodel.Model`; per-task options that do not
        match the tasks; contradictory ``client``, ``parallel`` and
        ``threads``.
    KeyboardInterrupt
        On Ctrl-C, once every fit has stopped; the batch is lost.

    Examples
    --------
    >>> import numpy as np, pandas as pd
    >>> from zavmodel import Model
    >>> from zavmodel.batch import fit_many
    >>> from zavmodel.datasets import example_table
    >>> table = example_table()
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> cases = pd.DataFrame({"rain": [1.5, -0.4], "flow": np.nan})
    >>> batch = fit_many({"north": table, "south": table.iloc[::-1]}, model,
    ...                  cases=cases, predictands=["flow"], progress=False)
    >>> list(batch), batch.ok
    (['north', 'south'], True)
    >>> batch["north"].forecast.sizes
    Frozen({'case': 2, 'member': 400, 'variable': 1})
    >>> batch.stack("forecast").dims
    ('task', 'case', 'member', 'variable')
    """
    collection = Collection.read(tables, task_dim=task_dim, period_dim=period_dim,
                                 reserved=("variable", "member", "case"))
    keys = cast(list[Hashable], collection.keys)
    model = check_model(model)
    execution = Execution(client=client, parallel=parallel, threads=threads, progress=progress, on_error=on_error,
                          core_lines=core_lines)
    names = None
    if predictands is not None:
        names = list(predictands) if isinstance(predictands, (list, tuple, pd.Index, np.ndarray)) else [predictands]
        if not names:
            raise ValueError("predictands is empty: name at least one variable")
        if cases is None:
            raise ValueError("predictands given without cases to forecast them for")
    seed = master_seed(model.seed)
    task_cases = collection.per_task("cases", cases, shared=True, within="the batch")
    task_flags = collection.per_task("flags", flags, within="the batch")
    tasks = [_TableTask(t, f, c, task_seed(seed, i))
             for i, (t, f, c) in enumerate(zip(collection.tables, task_flags, task_cases))]
    settings = _TableSettings(model, names, check_bool("climatology", climatology),
                              check_bool("keep_samples", keep_samples), execution.threads, execution.core_lines)
    run: TaskRun[dict[str, Any] | TaskError]
    run = execution.run(_fit_table, tasks, settings, desc="fit_many", unit="fits",
                        on_error=_task_error if execution.records else None,
                        note=lambda i: f"in the fit of task {keys[i]!r}")
    results = {
        k: LabelledFit(key=k, seed=task.seed, error=dataclasses.replace(o, key=k)) if isinstance(o, TaskError)
        else LabelledFit(key=k, seed=task.seed, **o)
        for k, task, o in zip(keys, tasks, run.results)
    }
    return LabelledBatch(results=results, seed=seed, model=model, workers=run.workers, scheduler=run.scheduler)
