"""Running many independent fits: on threads of the calling process, or on Dask.

:func:`run_tasks` calls one task function over a list of items and returns
the results in order, wherever ``client`` and ``parallel`` say:

``parallel=True`` or ``"auto"`` (default)
    On a pool of threads in the calling process, one per available core (at
    most one per task; ``threads=`` chooses another number). The core releases
    the interpreter lock while it runs, so fits run side by side; nothing is
    pickled and no process is started, so a script needs no
    ``if __name__ == "__main__":`` guard. With one core or one task the tasks
    run in the calling thread.
``parallel=False``
    One task after the other in the calling thread: for debugging.
``client=<distributed.Client>``
    On whatever cluster the client points at, e.g.
    ``Client("tcp://scheduler:8786")``; the client is left open. Its workers
    need this same zavmodel installed, and every worker thread runs fits.
    :func:`local_client` starts a local cluster of worker processes for
    those who want one (its scripts need the ``__main__`` guard).

A task function is called as ``fn(shared, item, task)``. ``task`` is a
:class:`Task`: ``task.core_options()`` are the keyword options of every
``PyZAV`` the task builds. They send the core's lines where ``core_output``
says (discarded, a log file, or standard output; the lines of one task are
written together when it ends) and let the runner stop the task's fits.
A ``zavmodel.Model`` called inside a task stops the same way: its chains
look up :func:`stop_check` when a fit or forecast starts.

Ctrl-C: the calling thread waits for the tasks interruptibly. On
KeyboardInterrupt (or when a task fails and the run stops) the tasks not yet
started are cancelled, the running fits stop at the core's next progress
report (about 0.1 s), every thread of the pool has ended, and then the
exception reaches the caller. On a Dask cluster, the tasks not yet finished
are cancelled; a fit already running on a worker runs to its end there.

What a task raises is caught here, so that a task is a plain function of its
input, and reported as ``on_error`` says.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import contextvars
import dataclasses
import logging
import os
import sys
import threading
import traceback
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Generic, Literal, TypeVar

from zavmodel.progress import Progress, progress_reporter

if TYPE_CHECKING:  # pragma: no cover
    from distributed import Client

    from zavmodel.model import Model

__all__ = [
    "CoreOutput",
    "ErrorHandler",
    "Parallel",
    "Task",
    "TaskRun",
    "available_cores",
    "local_client",
    "model_from",
    "run_tasks",
    "stop_check",
    "task_model",
]

Parallel = bool | Literal["auto"]
S = TypeVar("S")
I = TypeVar("I")  # noqa: E741
R = TypeVar("R")
ErrorHandler = Callable[[int, BaseException, str], R]
CoreOutput = str | os.PathLike[str] | None

# How often the calling thread wakes while it waits for the pool; a signal
# interrupts the wait anyway on POSIX, this bounds it elsewhere.
_WAIT_SECONDS = 0.1


def available_cores() -> int:
    """Cores this process may run on (its CPU affinity where known).

    Examples
    --------
    >>> from zavmodel.runner import available_cores
    >>> available_cores() >= 1
    True
    """
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):  # pragma: no cover - not Linux
        return max(1, os.cpu_count() or 1)


@contextlib.contextmanager
def local_client(n_workers: int | None = None, **cluster_kwargs: Any) -> Iterator[Client]:
    """A Dask client on a local cluster of worker processes, closed (workers
    and all) when the block ends::

        if __name__ == "__main__":
            with local_client() as client:
                batch = fit_many(tasks, ..., client=client)

    Fits run on threads of the calling process without it; a cluster of
    processes is for work that needs them (other libraries holding the
    interpreter lock, memory kept apart). ``n_workers`` worker processes
    (default: one per available core), one thread each, listening on the
    loopback address only, no dashboard. ``cluster_kwargs`` go to
    ``distributed.LocalCluster`` and override these settings.

    Examples
    --------
    >>> from zavmodel.batch import fit_many
    >>> from zavmodel.runner import local_client
    >>> with local_client(n_workers=2) as client:               # doctest: +SKIP
    ...     batch = fit_many({"a": df, "b": df}, model=model, client=client)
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
        silence_logs=logging.ERROR,
    )
    settings.update(cluster_kwargs)
    # The nannies, which run in this process, set their workers' variables
    # (MALLOC_TRIM_THRESHOLD_, ...) in os.environ before starting them; they
    # are put back as they were once the cluster is gone.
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


@dataclass(frozen=True)
class TaskRun(Generic[R]):
    """What :func:`run_tasks` returns: the results in the order of the items,
    how many tasks could run at once (threads of the calling process, or the
    cluster's worker threads) and the scheduler's address (None in the
    calling process)."""

    results: list[R]
    workers: int = 1
    scheduler: str | None = None


# ------------------------------------------------------------ the core's lines


class _Cancelled(Exception):
    """Raised in a task whose run was stopped (Ctrl-C, another task failed)."""


# Lines of several tasks (threads of one process) go out one task at a time.
_OUTPUT_LOCK = threading.Lock()


def _append(path: str, text: str) -> None:
    # One write per task in append mode: blocks of tasks in other processes
    # writing to the same file do not interleave within a block.
    data = text.encode("utf-8", "replace")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    try:
        while data:
            data = data[os.write(fd, data):]
    finally:
        os.close(fd)


def _where_lines_go(core_output: CoreOutput, *, in_worker: bool) -> str | None:
    """A file path for the core's lines, "" for standard output, None to
    discard them."""
    if core_output is None:
        return None if in_worker else ""
    path = os.path.abspath(os.fspath(core_output))
    return None if path == os.path.abspath(os.devnull) else path


class Task:
    """What a task function is handed beside its item: its index, how many
    tasks run at once (``workers``: a task that could use threads of its own
    keeps to one when this is above 1), the options of the ``PyZAV`` objects
    it builds, and the runner's cancellation."""

    def __init__(self, index: int, lines_to: str | None, cancel: threading.Event | None = None,
                 workers: int = 1):
        self.index = index
        self.workers = workers
        self._lines_to = lines_to
        self._lines: list[str] = []
        self._cancel = cancel

    def core_options(self) -> dict[str, Any]:
        """Keyword options for ``PyZAV(num_vars, burn_in, chain_length, seed,
        **options)``: its lines collected for the run's output (or
        discarded), and a progress callable that stops the fit when the run
        is cancelled."""
        options: dict[str, Any] = {"quiet": True} if self._lines_to is None else {"log": self._lines.append}
        if self._cancel is not None:
            options["progress"] = self._progress
        return options

    def check(self) -> None:
        """Raise if the run was cancelled; for tasks between their fits."""
        if self._cancel is not None and self._cancel.is_set():
            raise _Cancelled(f"task {self.index} cancelled")

    def _progress(self, done: int, total: int) -> None:
        self.check()

    def _flush(self) -> None:
        """Writes the task's lines where they go, in one block."""
        lines, self._lines = self._lines, []
        if not lines or self._lines_to is None:
            return
        text = "".join(line + "\n" for line in lines)
        with _OUTPUT_LOCK:
            if self._lines_to:
                _append(self._lines_to, text)
            else:
                sys.stdout.write(text)
                sys.stdout.flush()


# The check of the task running in this context, for code inside a task that
# builds its cores without Task.core_options (a Model's fits and forecasts).
_STOP_CHECK: contextvars.ContextVar[Callable[[], None] | None] = contextvars.ContextVar(
    "zavmodel_stop_check", default=None)


def stop_check() -> Callable[[], None] | None:
    """The callable that raises once the task running in this thread is
    cancelled (Ctrl-C, or another task's failure stopping the run), or None
    outside a task. A long computation inside a task calls it from its
    progress reports."""
    return _STOP_CHECK.get()


# ------------------------------------------------------- the model of a task


def model_from(model: Model | None, options: Mapping[str, Any]) -> Model:
    """The :class:`zavmodel.Model` of a batch or hindcast by name: the one
    given, or one built from its settings given as keywords."""
    from zavmodel.model import Model

    if model is not None:
        if options:
            raise TypeError(f"pass either model= or the model's settings ({', '.join(options)}), not both")
        if not isinstance(model, Model):
            raise TypeError(f"model must be a zavmodel.Model, got {type(model).__name__}")
        return model
    return Model(**options)


def task_model(model: Model, seed: int, workers: int) -> Model:
    """``model`` for one task of many: its own seed, no progress bar of its
    own (the run shows one), and its chains on one thread when ``workers``
    tasks already run side by side."""
    return dataclasses.replace(model, seed=seed, progress=False,
                               threads=1 if workers > 1 else model.threads)


# ------------------------------------------------------------ around a task


class _Failure:
    """A task's exception, returned as a value from where it ran: a Dask
    worker then logs no failed task on the terminal, and the traceback (lost
    when the exception is pickled) travels as text."""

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


def _call(fn: Callable[[S, I, Task], R], shared: S, item: I, task: Task) -> R | _Failure:
    """``fn(shared, item, task)``, the task's core lines written when it
    ends; what it raises comes back as a :class:`_Failure` (KeyboardInterrupt
    and other BaseExceptions propagate)."""
    token = _STOP_CHECK.set(task.check)
    try:
        task.check()
        return fn(shared, item, task)
    except Exception as exc:
        return _Failure(exc)
    finally:
        _STOP_CHECK.reset(token)
        task._flush()


def _call_in_worker(fn: Callable[[S, I, Task], R], shared: S, item: I, index: int,
                    core_output: CoreOutput, side_by_side: int) -> R | _Failure:
    return _call(fn, shared, item, Task(index, _where_lines_go(core_output, in_worker=True),
                                        workers=side_by_side))


# ------------------------------------------------------ where tasks run
# Each way of running is a generator of (index, result or _Failure) pairs in
# the order the tasks finish; run_tasks collects them. Closing one early (an
# exception in the caller, Ctrl-C) stops what is left.

Outcomes = Iterator[tuple[int, Any]]


def _in_this_thread(fn: Callable[[S, I, Task], R], shared: S, items: Sequence[I], indices: Iterable[int],
                    lines_to: str | None) -> Outcomes:
    # Ctrl-C reaches the running fit directly: the core looks for it.
    for i in indices:
        yield i, _call(fn, shared, items[i], Task(i, lines_to))


def _on_threads(fn: Callable[[S, I, Task], R], shared: S, items: Sequence[I], indices: Sequence[int],
                lines_to: str | None, threads: int) -> Outcomes:
    cancel = threading.Event()
    pool = concurrent.futures.ThreadPoolExecutor(threads, thread_name_prefix="zavmodel-task")
    futures: dict[concurrent.futures.Future, int] = {}
    try:
        for i in indices:
            futures[pool.submit(_call, fn, shared, items[i], Task(i, lines_to, cancel, threads))] = i
        pending = set(futures)
        while pending:
            done, pending = concurrent.futures.wait(pending, timeout=_WAIT_SECONDS,
                                                    return_when=concurrent.futures.FIRST_COMPLETED)
            for f in done:
                yield futures[f], f.result()
    finally:
        # Normally nothing is left; after Ctrl-C or a failure the queued
        # tasks are dropped and the running fits stop at their next progress
        # report. The pool's threads have ended when this returns.
        cancel.set()
        pool.shutdown(wait=True, cancel_futures=True)


def _on_client(client: Client, fn: Callable[[S, I, Task], R], shared: S, items: Sequence[I],
               indices: Sequence[int], core_output: CoreOutput) -> Outcomes:
    """Submits the tasks and yields their outcomes as they finish; whatever is
    left is cancelled when the caller stops early."""
    from distributed import as_completed

    if not indices:
        return
    # A relative path would be taken from each worker's directory.
    worker_output = None if core_output is None else os.path.abspath(os.fspath(core_output))
    # Sent once to every worker, not once per task (a hindcast's table).
    shared_data = client.scatter(shared, broadcast=True, hash=False)
    workers = sum(client.nthreads().values())
    futures = client.map(_call_in_worker, [fn] * len(indices), [shared_data] * len(indices),
                         [items[i] for i in indices], list(indices), core_output=worker_output,
                         side_by_side=workers, pure=False)
    index_of = {f.key: i for f, i in zip(futures, indices)}
    try:
        for batch in as_completed(futures).batches():
            good = [f for f in batch if f.status == "finished"]
            values = client.gather(good) if good else []
            for f, value in zip(good, values):
                if isinstance(value, _Failure) and value.traceback and hasattr(value.exc, "add_note"):
                    value.exc.add_note("traceback in the worker:\n" + value.traceback.rstrip())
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


# ------------------------------------------------------------- the runner


def run_tasks(
    fn: Callable[[S, I, Task], R],
    items: Sequence[I],
    *,
    shared: S = None,
    client: Client | None = None,
    parallel: Parallel = "auto",
    threads: int | None = None,
    progress: Progress = None,
    desc: str = "tasks",
    unit: str = "tasks",
    core_output: CoreOutput = None,
    on_error: ErrorHandler[R] | None = None,
) -> TaskRun[R]:
    """``[fn(shared, item, task) for item in items]``, run where ``client``,
    ``parallel`` and ``threads`` say (see the module documentation).

    ``shared`` is what every task needs (settings, a table): shared by the
    threads, sent to a cluster once; ``fn`` must then be a module-level
    function (Dask sends it by name). The core's lines of a task (built with
    ``task.core_options()``) go to ``core_output`` when the task ends:
    appended to that file (on the machine where the task runs; ``os.devnull``
    discards them), or with None written to ``sys.stdout`` in the calling
    process and discarded in Dask workers.

    A task that raises: with ``on_error``, its result is
    ``on_error(index, exception, traceback_text)`` and the other tasks go on
    (a task lost with its worker counts as raising); without, the remaining
    tasks are cancelled and the exception is raised here (from a worker with
    its traceback added as a note). ``progress`` shows the progress of the
    tasks (:func:`zavmodel.progress.progress_reporter`, with ``desc`` and
    ``unit``).
    """
    if parallel not in (True, False, "auto"):
        raise ValueError(f"parallel must be True, False or 'auto', got {parallel!r}")
    if client is not None and parallel is False:
        raise ValueError("parallel=False runs in the calling process: do not pass a client too")
    if threads is not None:
        if isinstance(threads, bool) or not isinstance(threads, int) or threads < 1:
            raise ValueError(f"threads must be an int >= 1, got {threads!r}")
        if client is not None:
            raise ValueError("threads sets the threads of the calling process: do not pass a client too")
        if parallel is False and threads != 1:
            raise ValueError(f"parallel=False runs one task at a time: threads={threads} contradicts it")
    total = len(items)
    results: list[Any] = [None] * total

    with progress_reporter(progress, total, desc=desc, unit=unit) as report:
        done = 0

        def collect(outcomes: Outcomes) -> None:
            nonlocal done
            with contextlib.closing(outcomes):
                for i, value in outcomes:
                    if isinstance(value, _Failure):
                        if on_error is None:
                            raise value.exc
                        value = on_error(i, value.exc, value.traceback)
                    results[i] = value
                    done += 1
                    report(done)

        if client is not None:
            collect(_on_client(client, fn, shared, items, range(total), core_output))
            return TaskRun(results, workers=sum(client.nthreads().values()),
                           scheduler=getattr(client.scheduler, "address", None))
        lines_to = _where_lines_go(core_output, in_worker=False)
        workers = 1 if parallel is False else min(threads or available_cores(), max(total, 1))
        if workers <= 1:
            collect(_in_this_thread(fn, shared, items, range(total), lines_to))
        else:
            collect(_on_threads(fn, shared, items, range(total), lines_to, workers))
        return TaskRun(results, workers=workers)
