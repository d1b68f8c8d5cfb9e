"""Many fits at once: batches of models, on threads of the calling process or on Dask.

Users fit hundreds to thousands of small models (every site, every season,
every held-out year of a cross-validation). :func:`fit_many` runs a batch of
independent fits, each described by a :class:`FitTask`, side by side::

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
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import ArrayLike, NDArray

from zavmodel.core_output import redirect_core_output  # noqa: F401 - deprecated; importable here as before
from zavmodel.covariance import unpack_covariances
from zavmodel.inputs import as_cases, as_flagged_table, as_vector
from zavmodel.progress import Progress
from zavmodel.pyzav import PyZAV
from zavmodel.runner import Parallel, Task, available_cores, local_client, run_tasks
from zavmodel.seeds import task_seed

if TYPE_CHECKING:  # pragma: no cover
    from distributed import Client

__all__ = [
    "BatchError",
    "BatchResult",
    "FitResult",
    "FitTask",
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
    message, and the traceback from where it ran."""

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
    """Raised by :meth:`BatchResult.raise_errors`; ``errors`` lists them."""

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
    tasks: Sequence[FitTask],
    *,
    burn_in: int,
    chain_length: int,
    seed: int,
    climatology: bool = False,
    keep_samples: bool = True,
    client: Client | None = None,
    parallel: Parallel = "auto",
    threads: int | None = None,
    progress: Progress = True,
    core_output: str | os.PathLike[str] | None = os.devnull,
) -> BatchResult:
    """Fit one model per task, side by side on threads (or on a Dask cluster).

    Every fit runs ``PyZAV(n, burn_in, chain_length, seed_i).sample`` on its
    table, then ``forecast`` once per case of its ``predictors``, then
    ``gen_climatology`` if asked.

    Parameters
    ----------
    tasks : sequence of FitTask
    burn_in, chain_length : int
        Chain settings of every fit.
    seed : int
        Non-negative master seed; task i is seeded with
        ``task_seed(seed, i)`` unless it fixes its own ``seed``. Results equal
        those of a serial run wherever a fit is reproducible from its seed.
    climatology : bool
        Also draw each fit's climatology ensemble.
    keep_samples : bool
        Return the kept means and covariances (``mu``, ``cov``); with False
        only forecasts and climatologies travel back (less memory for large
        batches).
    client : distributed.Client, optional
        Run on the cluster this client points at; it stays open.
    parallel : True, False or "auto"
        Without a client: True or "auto" (default) run the fits on threads of
        the calling process, False one after the other in the calling
        thread (see :mod:`zavmodel.runner`).
    threads : int, optional
        Threads of the calling process that run fits (default: one per
        available core). Results do not depend on it.
    progress : bool or callable
        True shows one progress bar for the batch (a line at the end where
        standard error is not a terminal); a callable is called as
        ``progress(done, total)``.
    core_output : path or None
        Where the core's lines go: appended to this file, the lines of each
        task together (on the machine where each fit runs; default
        ``os.devnull``, which discards them). None writes them to standard
        output (``sys.stdout``) in the calling process; Dask workers discard
        them.

    Returns
    -------
    BatchResult
        One FitResult per task, in order. A task that failed (a variable with
        no value: RuntimeError; illegal flags or shapes: ValueError; a table
        with no positive definite covariance: RuntimeError) has its
        ``error`` set and no arrays; the other tasks are not affected.

    Raises
    ------
    TypeError
        If a task is not a FitTask, or ``progress`` is neither a bool nor a
        callable.
    ValueError
        On bad chain settings, a negative seed or contradictory ``client``,
        ``parallel`` and ``threads`` (before any fit).
    KeyboardInterrupt
        On Ctrl-C, once every fit has stopped; the batch is lost.
    """
    tasks = list(tasks)
    for i, task in enumerate(tasks):
        if not isinstance(task, FitTask):
            raise TypeError(f"task {i} is a {type(task).__name__}, not a FitTask")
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
