"""Many fits at once: batches of models, in the calling process or on Dask.

Users fit hundreds to thousands of small models (every site, every season,
every held-out year of a cross-validation). :func:`fit_many` runs a batch of
independent fits, each described by a :class:`FitTask`, and spreads them over
a Dask distributed cluster::

    >>> from zavmodel.batch import FitTask, fit_many
    >>> tasks = [FitTask(obs, cm, left, right, predictors=cases, pcm=flags)
    ...          for obs, cm, left, right, cases, flags in sites]
    >>> batch = fit_many(tasks, burn_in=200, chain_length=1200, seed=1)
    >>> batch[0].forecasts.shape        # (cases, members, variables)
    >>> batch.errors                    # the tasks that failed, if any

Where the fits run
------------------
``client=<distributed.Client>``
    On whatever cluster the client points at, e.g.
    ``Client("tcp://scheduler:8786")``; the client is left open. Its workers
    need this same zavmodel installed.
``parallel=True``
    On a local Dask cluster started for the call and closed afterwards: one
    worker *process* per core (each fit holds the interpreter lock for its
    whole run, so threads would not run fits side by side), one thread per
    worker and ``OMP_NUM_THREADS=1`` so that the matrix library does not
    oversubscribe the cores. :func:`local_client` gives the same cluster for
    several calls.
``parallel=False``
    One fit after the other in the calling process: for the smallest jobs and
    for debugging (no worker processes in between; the core's lines can be
    left on the terminal with ``core_output=None``).
``parallel="auto"`` (default)
    Serial when there is one task, one core, or no ``distributed`` package.
    Otherwise the first task runs in the calling process and is timed; when
    at least two tasks remain and they would take longer than
    :data:`AUTO_CLUSTER_SECONDS` serially, they go to a local cluster
    (starting one costs about a second), else they run serially too.

Scripts that start a local cluster (``parallel=True``, ``"auto"`` or
:func:`local_client`) must keep their top-level code under
``if __name__ == "__main__":``, as for any use of ``multiprocessing``.

Each task builds its own ``PyZAV`` where it runs; inputs and outputs travel
as NumPy arrays. Task i is seeded with :func:`task_seed` ``(seed, i)``, so a
batch gives the same results serially and on any cluster wherever a single
fit is reproducible (one variable, or a fully observed table with one
non-observed cell per forecast case). A task that fails comes back as its
:class:`TaskError` and the other results are kept.

The C++ core prints progress lines on file descriptor 1 for every model and
fit. Inside Dask workers they are discarded (or appended to ``core_output``, a
path on the worker's machine); in the calling process they go to
``core_output``, by default ``os.devnull``. The batch as a whole shows one
progress bar on standard error (``progress=True``).
"""

from __future__ import annotations

import contextlib
import importlib.util
import logging
import os
import sys
import threading
import time
import traceback
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Literal, TextIO, TypeVar

import numpy as np
from numpy.typing import ArrayLike, NDArray

from zavmodel.covariance import unpack_covariances
from zavmodel.pyzav import PyZAV

if TYPE_CHECKING:  # pragma: no cover
    from distributed import Client

__all__ = [
    "AUTO_CLUSTER_SECONDS",
    "BatchError",
    "BatchResult",
    "FitResult",
    "FitTask",
    "TaskError",
    "TerminalProgress",
    "available_cores",
    "fit_many",
    "local_client",
    "redirect_core_output",
    "task_seed",
]

Parallel = bool | Literal["auto"]
ProgressCallback = Callable[[int, int], Any]
T = TypeVar("T")

#: With ``parallel="auto"``, the remaining tasks go to a local cluster when
#: running them serially would take longer than this, in seconds (estimated
#: from the first task). On two cores, starting a local cluster, its workers'
#: first imports and closing it take about 0.5-1 s; the cluster then pays for
#: itself from about 2 s of serial work on, and runs 4 s of it about 1.4
#: times as fast (bench/bench_python.py).
AUTO_CLUSTER_SECONDS = 4.0


# --------------------------------------------------------------------- output


@contextlib.contextmanager
def redirect_core_output(path: str | os.PathLike[str] | None) -> Iterator[None]:
    """Send everything written to file descriptor 1 to ``path`` (appended)
    while the block runs; with ``None`` nothing changes.

    The C++ core prints its progress lines straight to the process's standard
    output, below ``sys.stdout``, so the descriptor itself is swapped.
    ``sys.stdout`` is flushed on the way in and out, so Python output
    printed before the block stays on the terminal and output printed inside
    it goes to the file. The swap is process-wide: output from other threads
    during the block lands in the file too.
    """
    if path is None:
        yield
        return
    sys.stdout.flush()
    log_fd = os.open(os.fspath(path), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    saved_fd = os.dup(1)
    try:
        os.dup2(log_fd, 1)
        try:
            yield
        finally:
            sys.stdout.flush()
            os.dup2(saved_fd, 1)
    finally:
        os.close(saved_fd)
        os.close(log_fd)


# One fit at a time per process. A fit never releases the interpreter lock, so
# this costs no parallelism; it keeps the descriptor swaps of tasks run by
# several threads of one worker from interleaving (a swap restored out of
# order would leave fd 1 pointing at the wrong file for good).
_FIT_LOCK = threading.Lock()


@contextlib.contextmanager
def _fit_section(core_output: str | os.PathLike[str] | None) -> Iterator[None]:
    with _FIT_LOCK, redirect_core_output(core_output):
        yield


# ------------------------------------------------------------------- progress


class TerminalProgress:
    """A progress callback ``progress(done, total)`` writing to a text stream.

    On a terminal it redraws one bar in place; elsewhere (a log file, a CI
    job) it writes one line per tenth of the work, so logs stay short.
    ``label`` starts every line, ``unit`` names what is counted.
    """

    def __init__(
        self,
        stream: TextIO | None = None,
        label: str = "batch",
        width: int = 30,
        unit: str = "tasks",
    ):
        self.stream = sys.stderr if stream is None else stream
        self.label = label
        self.width = width
        self.unit = unit
        self._start: float | None = None
        self._last_tenth = -1

    def __call__(self, done: int, total: int) -> None:
        now = time.perf_counter()
        if self._start is None or done == 0:
            self._start = now
            self._last_tenth = -1
        elapsed = now - self._start
        isatty = getattr(self.stream, "isatty", None)
        if isatty is not None and isatty():
            filled = self.width * done // total if total else self.width
            bar = "#" * filled + "." * (self.width - filled)
            end = "\n" if done >= total else ""
            self.stream.write(f"\r{self.label} [{bar}] {done}/{total} {self.unit} {elapsed:5.1f} s{end}")
        else:
            tenth = 10 * done // total if total else 10
            if tenth == self._last_tenth and done < total:
                return
            self._last_tenth = tenth
            self.stream.write(f"{self.label}: {done}/{total} {self.unit} done, {elapsed:.1f} s\n")
        self.stream.flush()


def resolve_progress(
    progress: bool | ProgressCallback | None, label: str, unit: str
) -> ProgressCallback | None:
    """``True`` -> a :class:`TerminalProgress` on standard error; a callable
    is used as it is; ``None`` / ``False`` -> no progress."""
    if progress is None or progress is False:
        return None
    if progress is True:
        return TerminalProgress(label=label, unit=unit)
    if callable(progress):
        return progress
    raise TypeError(f"progress must be None, a bool or a callable, got {type(progress).__name__}")


# ---------------------------------------------------------------------- seeds


def derive_seeds(seed: int, key: int, count: int) -> list[int]:
    """``count`` seeds for the core derived from the master ``seed`` and an
    integer ``key`` (a task index, a held-out column), independent of every
    other key; masked to the core's non-negative 31-bit range."""
    state = np.random.SeedSequence([int(seed), int(key)]).generate_state(count, dtype=np.uint32)
    return [int(s) & 0x7FFFFFFF for s in state]


def task_seed(seed: int, index: int) -> int:
    """The seed :func:`fit_many` gives task ``index`` of a batch run with the
    master ``seed`` (unless the task fixes its own)."""
    return derive_seeds(seed, index, 1)[0]


# ------------------------------------------------------------------ execution


def available_cores() -> int:
    """Cores this process may run on (its CPU affinity where known)."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):  # pragma: no cover - not Linux
        return max(1, os.cpu_count() or 1)


def _have_distributed() -> bool:
    return importlib.util.find_spec("distributed") is not None


@contextlib.contextmanager
def local_client(n_workers: int | None = None, **cluster_kwargs: Any) -> Iterator[Client]:
    """A Dask client on a local cluster made for running fits, closed (workers
    and all) when the block ends::

        with local_client() as client:
            batch = fit_many(tasks, ..., client=client)
            hindcast = leave_one_out(..., client=client)

    ``n_workers`` worker processes (default: one per available core), one
    thread each, ``OMP_NUM_THREADS=1`` in every worker, listening on the
    loopback address only, no dashboard. ``cluster_kwargs`` go to
    ``distributed.LocalCluster`` and override these settings.
    """
    try:
        from distributed import Client, LocalCluster
    except ImportError as exc:
        raise ImportError(
            "running fits on a Dask cluster needs the 'distributed' package: "
            "pip install 'zavmodel[dask]' (or pip install 'dask[distributed]')"
        ) from exc
    if n_workers is None:
        n_workers = available_cores()
    if int(n_workers) < 1:
        raise ValueError(f"n_workers must be >= 1, got {n_workers}")
    settings: dict[str, Any] = dict(
        n_workers=int(n_workers),
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
        # The scheduler's HTTP endpoints (no dashboard) on a free port.
        scheduler_kwargs={"dashboard": False, "dashboard_address": "127.0.0.1:0"},
        # Eigen runs large products on OpenMP threads: with one fit per core
        # already, more threads per fit only fight over the cores.
        env={"OMP_NUM_THREADS": "1"},
        silence_logs=logging.ERROR,
    )
    settings.update(cluster_kwargs)
    # The nannies, which run in this process, set their workers' variables
    # (OMP_NUM_THREADS, MALLOC_TRIM_THRESHOLD_, ...) in os.environ before
    # starting them; they are put back as they were once the cluster is gone.
    saved_environ = dict(os.environ)
    try:
        cluster = LocalCluster(**settings)
        try:
            client = Client(cluster)
            try:
                yield client
            finally:
                client.close()
        finally:
            cluster.close()
    finally:
        for key in set(os.environ) - set(saved_environ):
            del os.environ[key]
        os.environ.update(saved_environ)


@dataclass
class _Run:
    """How a batch ran: filled in by :func:`run_tasks`."""

    workers: int = 1
    scheduler: str | None = None


class _Failure:
    """A task's exception, returned as a value from the worker: the worker
    then logs no failed task on the terminal, and the traceback (lost when
    the exception is pickled) travels as text."""

    def __init__(self, exc: BaseException):
        self.exc = exc
        self.traceback = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))

    def __reduce__(self):  # pickled as (exception, text)
        return (_Failure._restore, (self.exc, self.traceback))

    @staticmethod
    def _restore(exc: BaseException, text: str) -> _Failure:
        f = _Failure.__new__(_Failure)
        f.exc, f.traceback = exc, text
        return f


def _captured(fn: Callable[..., Any], *args: Any, core_output: Any) -> Any:
    try:
        return fn(*args, core_output=core_output)
    except Exception as exc:
        return _Failure(exc)


ErrorHandler = Callable[[int, BaseException, str], T]


def run_tasks(
    fn: Callable[..., T],
    items: Sequence[tuple[Any, ...]],
    *,
    client: Client | None = None,
    parallel: Parallel = "auto",
    report: ProgressCallback | None = None,
    core_output: str | os.PathLike[str] | None = None,
    on_error: ErrorHandler[T] | None = None,
    run: _Run | None = None,
) -> list[T]:
    """``[fn(*item, core_output=...) for item in items]``, run where
    ``client`` / ``parallel`` say (see the module documentation), results in
    the order of ``items``.

    ``fn`` must be a module-level function (Dask sends it by name). It gets
    ``core_output`` as a keyword: the given one in the calling process, the
    given one or ``os.devnull`` in a Dask worker.

    A task that raises: with ``on_error``, its result is
    ``on_error(index, exception, traceback_text)`` and the other tasks go on
    (a task lost with its worker counts as raising); without, the remaining
    tasks are cancelled and the exception is raised here (from a worker with
    its traceback added as a note). ``report(done, total)`` is called before
    the first task and after each one. ``run``, if given, receives the
    number of workers used and the scheduler's address.
    """
    if parallel not in (True, False, "auto"):
        raise ValueError(f"parallel must be True, False or 'auto', got {parallel!r}")
    if client is not None and parallel is False:
        raise ValueError("parallel=False runs in the calling process: do not pass a client too")
    run = _Run() if run is None else run
    total = len(items)
    results: list[Any] = [None] * total
    done = 0
    if report is not None:
        report(0, total)

    def serial(indices: Sequence[int]) -> bool:
        nonlocal done
        all_ok = True
        for i in indices:
            if on_error is None:
                results[i] = fn(*items[i], core_output=core_output)
            else:
                value = _captured(fn, *items[i], core_output=core_output)
                if isinstance(value, _Failure):
                    value = on_error(i, value.exc, value.traceback)
                    all_ok = False
                results[i] = value
            done += 1
            if report is not None:
                report(done, total)
        return all_ok

    def on_cluster(c: Client, indices: Sequence[int]) -> None:
        nonlocal done
        run.workers = len(c.nthreads())
        run.scheduler = getattr(c.scheduler, "address", None)
        # A relative path would be taken from each worker's directory.
        worker_output = os.devnull if core_output is None else os.path.abspath(core_output)
        with contextlib.closing(_run_on_client(c, fn, items, indices, worker_output)) as finished:
            for i, value in finished:
                if isinstance(value, _Failure):
                    if on_error is None:
                        if value.traceback and hasattr(value.exc, "add_note"):
                            value.exc.add_note("traceback in the worker:\n" + value.traceback.rstrip())
                        raise value.exc
                    value = on_error(i, value.exc, value.traceback)
                results[i] = value
                done += 1
                if report is not None:
                    report(done, total)

    if client is not None:
        on_cluster(client, range(total))
        return results
    if parallel is False or total == 0:
        use_cluster = False
    elif parallel is True:
        use_cluster = True
    else:
        use_cluster = total >= 2 and available_cores() >= 2 and _have_distributed()
    if not use_cluster:
        serial(range(total))
        return results

    start = 0
    if parallel == "auto":
        # Time tasks in this process until one succeeds (a task that fails
        # at once says nothing about the others), then judge the rest by it.
        took = 0.0
        while start < total:
            t0 = time.perf_counter()
            succeeded = serial([start])
            took = time.perf_counter() - t0
            start += 1
            if succeeded:
                break
        if total - start < 2 or took * (total - start) < AUTO_CLUSTER_SECONDS:
            serial(range(start, total))
            return results
    with local_client(min(available_cores(), total - start)) as c:
        on_cluster(c, range(start, total))
    return results


def _run_on_client(
    client: Client,
    fn: Callable[..., Any],
    items: Sequence[tuple[Any, ...]],
    indices: Sequence[int],
    core_output: str | os.PathLike[str],
) -> Iterator[tuple[int, Any]]:
    """Submits the tasks and yields (index, result or _Failure) as they
    finish; whatever is left is cancelled when the caller stops early."""
    from distributed import as_completed

    items = _share_large_arrays(client, items, indices)
    if not indices:
        return
    columns = list(zip(*(items[i] for i in indices)))  # map takes one sequence per argument
    futures = client.map(_captured, [fn] * len(indices), *columns, core_output=core_output, pure=False)
    index_of = {f.key: i for f, i in zip(futures, indices)}
    try:
        for batch in as_completed(futures).batches():
            good = [f for f in batch if f.status == "finished"]
            values = client.gather(good) if good else []
            for f, value in zip(good, values):
                yield index_of[f.key], value
            for f in batch:
                if f.status != "finished":
                    # Lost with its worker (KilledWorker) or cancelled.
                    try:
                        exc = f.exception()
                    except BaseException as lost:  # noqa: BLE001 - reported, not swallowed
                        exc = lost
                    yield index_of[f.key], _Failure(exc)
    finally:
        client.cancel([f for f in futures if not f.done()])


def _share_large_arrays(
    client: Client, items: Sequence[tuple[Any, ...]], indices: Sequence[int], min_bytes: int = 1 << 16
) -> list[tuple[Any, ...]]:
    """Sends a large array that several tasks take (a hindcast's table) to the
    cluster once, and hands the tasks its future instead of a copy each."""
    count: dict[int, int] = {}
    arrays: dict[int, np.ndarray] = {}
    for i in indices:
        for a in items[i]:
            if isinstance(a, np.ndarray) and a.nbytes >= min_bytes:
                count[id(a)] = count.get(id(a), 0) + 1
                arrays[id(a)] = a
    shared = {k: client.scatter(arrays[k], hash=False) for k, c in count.items() if c >= 2}
    if not shared:
        return list(items)
    return [tuple(shared.get(id(a), a) for a in item) for item in items]


# ---------------------------------------------------------------------- tasks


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

    ``workers`` is the number of Dask worker processes the batch ran on (1
    when it ran in the calling process), ``scheduler`` the address of the
    cluster's scheduler (None when serial).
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


def _as_table(name: str, values: ArrayLike, dtype: type) -> NDArray[Any]:
    arr = np.array(values, dtype=dtype, order="C", copy=True)
    if arr.ndim != 2:
        raise ValueError(f"{name} must be two-dimensional, got shape {arr.shape}")
    return arr


def _as_vector(name: str, values: ArrayLike, n: int) -> NDArray[np.float64]:
    arr = np.array(values, dtype=np.float64, order="C", copy=True)
    if arr.shape != (n,):
        raise ValueError(f"{name} must have shape ({n},), got {arr.shape}")
    return arr


def _fit_task(
    task: FitTask,
    seed: int,
    burn_in: int,
    chain_length: int,
    climatology: bool,
    keep_samples: bool,
    *,
    core_output: str | os.PathLike[str] | None,
) -> dict[str, Any]:
    """Run one task; the arrays of its result (its exceptions propagate)."""
    obs = _as_table("obs", task.obs, np.float64)
    n = obs.shape[0]
    cm = _as_table("cm", task.cm, np.int32)
    if cm.shape != obs.shape:
        raise ValueError(f"cm must have the shape of obs {obs.shape}, got {cm.shape}")
    left = _as_vector("left", task.left, n)
    right = _as_vector("right", task.right, n)
    cases = pcm = None
    if task.predictors is not None:
        cases = np.array(task.predictors, dtype=np.float64, order="C", copy=True)
        if cases.ndim == 1:
            cases = cases[None, :]
        if cases.ndim != 2 or cases.shape[1] != n:
            raise ValueError(f"predictors must have shape (m, {n}), got {np.shape(task.predictors)}")
        if task.pcm is None:
            raise ValueError("predictors given without pcm (their flags)")
        pcm = np.array(task.pcm, dtype=np.int32, order="C", copy=True)
        if pcm.shape == (n,):
            # A writable copy per case: the binding refuses read-only buffers.
            pcm = np.repeat(pcm[None, :], cases.shape[0], axis=0)
        if pcm.shape != cases.shape:
            raise ValueError(f"pcm must have shape {cases.shape} or ({n},), got {np.shape(task.pcm)}")
    elif task.pcm is not None:
        raise ValueError("pcm given without predictors")

    out: dict[str, Any] = {}
    with _fit_section(core_output):
        model = PyZAV(n, burn_in, chain_length, seed)
        mu, cov = model.sample(obs, cm, left, right)
        if keep_samples:
            out["mu"] = mu
            out["cov"] = np.array(cov)
        if cases is not None:
            assert pcm is not None
            members = [model.forecast(cases[j], pcm[j], left, right) for j in range(cases.shape[0])]
            out["forecasts"] = (np.stack(members) if members
                                else np.empty((0, chain_length - 2 * burn_in, n)))
        if climatology:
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
    progress: bool | ProgressCallback | None = True,
    core_output: str | os.PathLike[str] | None = os.devnull,
) -> BatchResult:
    """Fit one model per task, spread over a Dask cluster.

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
        Without a client: True starts a local cluster for the call, False runs
        in the calling process, "auto" decides (see the module documentation).
    progress : bool or callable
        True shows one progress bar for the batch on standard error; a
        callable is called as ``progress(done, total)``.
    core_output : path or None
        Where the core's progress lines go: appended to this file (on the
        machine where each fit runs; default ``os.devnull``). None leaves
        them on standard output in the calling process; workers discard them.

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
        If a task is not a FitTask.
    ValueError
        On bad chain settings or a negative seed (before any fit).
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

    seeds = [task_seed(seed, i) if t.seed is None else int(t.seed) for i, t in enumerate(tasks)]
    items = [(t, s, burn_in, chain_length, bool(climatology), bool(keep_samples))
             for t, s in zip(tasks, seeds)]
    report = resolve_progress(progress, "fit_many", "fits")
    run = _Run()
    outcomes = run_tasks(_fit_task, items, client=client, parallel=parallel, report=report,
                         core_output=core_output, on_error=_task_error, run=run)
    results = tuple(
        FitResult(index=i, seed=s, error=o) if isinstance(o, TaskError) else FitResult(index=i, seed=s, **o)
        for i, (s, o) in enumerate(zip(seeds, outcomes))
    )
    return BatchResult(results=results, seed=seed, burn_in=burn_in, chain_length=chain_length,
                       workers=run.workers, scheduler=run.scheduler)
