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
:class:`Task`: its index, how many tasks run side by side, and
``task.check()``, which raises once the run is cancelled. Code inside a
task that runs long (a ``zavmodel.Model``'s chains) looks up
:func:`stop_check` when it starts and calls it from its progress reports.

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

import asyncio
import concurrent.futures
import contextlib
import contextvars
import logging
import os
import threading
import traceback
from collections.abc import Callable, Generator, Hashable, Iterable, Iterator, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Generic, TypeVar, cast

from zavmodel._progress import Progress, progress_reporter
from zavmodel._typing import Parallel, choices
from zavmodel._validation import check_choice, check_int

if TYPE_CHECKING:  # pragma: no cover
    from distributed import Client

__all__ = [
    "available_cores",
    "local_client",
]

S = TypeVar("S")
I = TypeVar("I")  # noqa: E741
R = TypeVar("R")
ErrorHandler = Callable[[int, BaseException, str], R]

# How often the calling thread wakes while it waits for the pool; a signal
# interrupts the wait anyway on POSIX, this bounds it elsewhere.
_WAIT_SECONDS = 0.1


def available_cores() -> int:
    """Cores this process may run on (its CPU affinity where known).

    Returns
    -------
    int
        The number of cores, at least 1.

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
    and all) when the block ends.

    Fits run on threads of the calling process without it; a cluster of
    processes is for work that needs them (other libraries holding the
    interpreter lock, memory kept apart). The workers have one thread each,
    listen on the loopback address only and serve no dashboard.

    Parameters
    ----------
    n_workers : int, optional
        Worker processes; by default one per available core.
    **cluster_kwargs
        Passed to ``distributed.LocalCluster``, overriding these settings.

    Yields
    ------
    distributed.Client
        The client, for ``client=`` of :func:`zavmodel.batch.fit_many` or
        :func:`zavmodel.hindcast.leave_one_out`.

    Raises
    ------
    ImportError
        Without Dask's ``distributed``.

    Examples
    --------
    Run from a script's main block, as worker processes import it:

    >>> from zavmodel import Model
    >>> from zavmodel.batch import fit_many
    >>> from zavmodel.datasets import example_network
    >>> from zavmodel.runner import local_client
    >>> tables = example_network(("a", "b"))
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> with local_client(n_workers=2) as client:               # doctest: +SKIP
    ...     batch = fit_many(tables, model=model, client=client)
    """
    try:
        from distributed import Client, LocalCluster
    except ImportError as exc:
        raise ImportError(
            "running fits on a Dask cluster needs the 'distributed' package: "
            "pip install 'zavmodel[dask]' (or pip install 'dask[distributed]')"
        ) from exc
    n_workers = check_int("n_workers", n_workers, 1, None, none=True)
    if n_workers is None:
        n_workers = available_cores()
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
    if not settings["processes"] and "host" not in cluster_kwargs:
        # Workers in this process talk over inproc://, whose addresses take
        # no host, and the scheduler's HTTP endpoints need none.
        del settings["host"]
        settings["scheduler_kwargs"] = {"dashboard": False, **cluster_kwargs.get("scheduler_kwargs", {})}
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


# ------------------------------------------------------------ a task


class _Cancelled(Exception):
    """Raised in a task whose run was stopped (Ctrl-C, another task failed)."""


class Task:
    """What a task function is handed beside its item: its index, how many
    tasks run at once (``workers``: a task that could use threads of its own
    keeps to one when this is above 1), and the runner's cancellation."""

    def __init__(self, index: int, cancel: threading.Event | None = None, workers: int = 1):
        self.index = index
        self.workers = workers
        self._cancel = cancel

    def check(self) -> None:
        """Raise if the run was cancelled; for tasks between their fits."""
        if self._cancel is not None and self._cancel.is_set():
            raise _Cancelled(f"task {self.index} cancelled")


# The check of the task running in this context, for the code inside a task
# that runs long (a Model's fits and forecasts).
_STOP_CHECK: contextvars.ContextVar[Callable[[], None] | None] = contextvars.ContextVar(
    "zavmodel_stop_check", default=None)


def stop_check() -> Callable[[], None] | None:
    """The callable that raises once the task running in this thread is
    cancelled (Ctrl-C, or another task's failure stopping the run), or None
    outside a task. A long computation inside a task calls it from its
    progress reports."""
    return _STOP_CHECK.get()


# ------------------------------------------------------------ around a task


class _Failure:
    """A task's exception, returned as a value from where it ran: a Dask
    worker then logs no failed task on the terminal, and the traceback (lost
    when the exception is pickled) travels as text."""

    def __init__(self, exc: BaseException):
        self.exc = exc
        self.traceback = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))

    def __reduce__(self) -> tuple[Callable[[BaseException, str], _Failure], tuple[BaseException, str]]:
        # pickled as (exception, text)
        return (_Failure._restore, (self.exc, self.traceback))

    @staticmethod
    def _restore(exc: BaseException, text: str) -> _Failure:
        f = _Failure.__new__(_Failure)
        f.exc, f.traceback = exc, text
        return f


def _call(fn: Callable[[S, I, Task], R], shared: S, item: I, task: Task) -> R | _Failure:
    """``fn(shared, item, task)``; what it raises comes back as a
    :class:`_Failure` (KeyboardInterrupt and other BaseExceptions
    propagate)."""
    token = _STOP_CHECK.set(task.check)
    try:
        task.check()
        return fn(shared, item, task)
    except Exception as exc:
        return _Failure(exc)
    finally:
        _STOP_CHECK.reset(token)


def _shared(value: S) -> S:
    return value


def _call_in_worker(fn: Callable[[S, I, Task], R], shared: S, item: I, index: int,
                    side_by_side: int) -> R | _Failure:
    return _call(fn, shared, item, Task(index, workers=side_by_side))


# ------------------------------------------------------ where tasks run
# Each way of running is a generator of (index, result or _Failure) pairs in
# the order the tasks finish; run_tasks collects them. Closing one early (an
# exception in the caller, Ctrl-C) stops what is left.

Outcomes = Generator[tuple[int, Any], None, None]

#: Tasks kept in flight on a cluster per worker thread: enough to keep every
#: thread busy while results travel back, few enough that the scheduler never
#: holds more than a handful of futures per thread, whatever the number of
#: tasks.
IN_FLIGHT_PER_THREAD = 3


def _in_this_thread(fn: Callable[[S, I, Task], R], shared: S, items: Sequence[I],
                    indices: Iterable[int]) -> Outcomes:
    # Ctrl-C reaches the running fit directly: the core looks for it.
    for i in indices:
        yield i, _call(fn, shared, items[i], Task(i))


def _on_threads(fn: Callable[[S, I, Task], R], shared: S, items: Sequence[I], indices: Sequence[int],
                threads: int) -> Outcomes:
    cancel = threading.Event()
    pool = concurrent.futures.ThreadPoolExecutor(threads, thread_name_prefix="zavmodel-task")
    futures: dict[concurrent.futures.Future[Any], int] = {}
    try:
        for i in indices:
            futures[pool.submit(_call, fn, shared, items[i], Task(i, cancel, threads))] = i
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
               indices: Sequence[int]) -> Outcomes:
    """Keeps a few tasks per worker thread in flight, submitting the next as
    one finishes, and yields their outcomes as they come; what is in flight
    is cancelled when the caller stops early. A task lost with its worker
    runs again elsewhere (the scheduler's own retry); one lost too often
    comes back as a failure."""
    from distributed import as_completed

    if not indices:
        return
    # Sent once, not once per task (a hindcast's table): as the result of a
    # task of its own rather than scattered data, so that the scheduler
    # computes it again on another worker when every worker holding it is
    # lost, instead of forgetting the tasks that need it.
    shared_data = client.submit(_shared, shared, pure=False)
    workers = sum(client.nthreads().values())
    queue = iter(indices)
    in_flight: dict[Hashable, tuple[int, Any]] = {}

    def submit() -> Any:
        i = next(queue, None)
        if i is None:
            return None
        f = client.submit(_call_in_worker, fn, shared_data, items[i], i, side_by_side=workers, pure=False)
        in_flight[f.key] = (i, f)
        return f

    first = [f for f in (submit() for _ in range(max(2, IN_FLIGHT_PER_THREAD * workers))) if f is not None]
    running = as_completed(first)
    try:
        for f in running:
            if f.status not in ("finished", "error", "cancelled"):
                # Its result was lost with a worker after it finished: the
                # scheduler computes it again, so it is waited for again.
                running.add(f)
                continue
            i, _ = in_flight.pop(f.key)
            try:
                # Waits if the result is lost between the look and the fetch.
                value = f.result()
            except (Exception, asyncio.CancelledError) as exc:  # lost with its worker too often (KilledWorker)
                value = _Failure(exc)
            if isinstance(value, _Failure) and value.traceback and hasattr(value.exc, "add_note"):
                value.exc.add_note("traceback in the worker:\n" + value.traceback.rstrip())
            f.release()
            nxt = submit()
            if nxt is not None:
                running.add(nxt)
            yield i, value
    finally:
        running.clear()
        client.cancel([f for _, f in in_flight.values()])


# ------------------------------------------------------------- the runner


def check_placement(client: Client | None, parallel: Any, threads: Any) -> int | None:
    """Refuses ``client``, ``parallel`` and ``threads`` that are not what
    they take or contradict one another; returns ``threads`` checked."""
    check_choice("parallel", parallel, choices(Parallel))
    if client is not None and parallel is False:
        raise ValueError("parallel=False runs in the calling process: do not pass a client too")
    checked: int | None = check_int("threads", threads, 1, 4096, none=True)
    if checked is not None and client is not None:
        raise ValueError("threads sets the threads of the calling process: do not pass a client too")
    return checked


def run_tasks(
    fn: Callable[[S, I, Task], R],
    items: Sequence[I],
    *,
    shared: S | None = None,
    client: Client | None = None,
    parallel: Parallel = "auto",
    threads: int | None = None,
    progress: Progress = None,
    desc: str = "tasks",
    unit: str = "tasks",
    sizes: Sequence[int] | None = None,
    on_error: ErrorHandler[R] | None = None,
    note: Callable[[int], str] | None = None,
) -> TaskRun[R]:
    """``[fn(shared, item, task) for item in items]``, run where ``client``,
    ``parallel`` and ``threads`` say (see the module documentation).

    ``shared`` is what every task needs (settings, a table): shared by the
    threads, sent to a cluster once; ``fn`` must then be a module-level
    function (Dask sends it by name).

    A task that raises: with ``on_error``, its result is
    ``on_error(index, exception, traceback_text)`` and the other tasks go on
    (a task lost with its worker counts as raising); without, the remaining
    tasks are cancelled and the exception is raised here (from a worker with
    its traceback added as a note, and ``note(index)`` where given).
    ``progress`` shows the progress of the
    tasks (:func:`zavmodel._progress.progress_reporter`, with ``desc`` and
    ``unit``), counting task i as ``sizes[i]`` of what ``unit`` names (one
    each by default: a task of several folds counts its folds).
    """
    threads = check_placement(client, parallel, threads)
    total = len(items)
    results: list[Any] = [None] * total
    # Without shared, fn takes None.
    given = cast(S, shared)
    if sizes is not None and len(sizes) != total:
        raise ValueError(f"sizes has {len(sizes)} entries for {total} tasks")

    with progress_reporter(progress, total if sizes is None else int(sum(sizes)), desc=desc, unit=unit) as report:
        done = 0

        def collect(outcomes: Outcomes) -> None:
            nonlocal done
            with contextlib.closing(outcomes):
                for i, value in outcomes:
                    if isinstance(value, _Failure):
                        if on_error is None:
                            if note is not None and hasattr(value.exc, "add_note"):
                                value.exc.add_note(note(i))
                            raise value.exc
                        value = on_error(i, value.exc, value.traceback)
                    results[i] = value
                    done += 1 if sizes is None else sizes[i]
                    report(done)

        if client is not None:
            collect(_on_client(client, fn, given, items, range(total)))
            return TaskRun(results, workers=sum(client.nthreads().values()),
                           scheduler=getattr(client.scheduler, "address", None))
        workers = 1 if parallel is False else min(threads or available_cores(), max(total, 1))
        if workers <= 1:
            collect(_in_this_thread(fn, given, items, range(total)))
        else:
            collect(_on_threads(fn, given, items, range(total), workers))
        return TaskRun(results, workers=workers)
