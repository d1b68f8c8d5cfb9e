"""Running many independent fits: in the calling process or on Dask.

:func:`run_tasks` calls one task function over a list of items and returns
the results in order, wherever ``client`` and ``parallel`` say:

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
    One task after the other in the calling process: for the smallest jobs
    and for debugging.
``parallel="auto"`` (default)
    Serial when there is one task, one core, or no ``distributed`` package.
    Otherwise the first task runs in the calling process and is timed; when
    at least two tasks remain and they would take longer than
    :data:`AUTO_CLUSTER_SECONDS` serially, they go to a local cluster
    (starting one costs about a second), else they run serially too.

Scripts that start a local cluster (``parallel=True``, ``"auto"`` or
:func:`local_client`) must keep their top-level code under
``if __name__ == "__main__":``, as for any use of ``multiprocessing``.

The runner owns what surrounds a task: it runs one task at a time per
process, with the core's lines on file descriptor 1 sent to ``core_output``
(:func:`zavmodel.core_output.redirect_core_output`; in Dask workers,
``os.devnull`` unless a path is given), and it catches what the task raises,
so that a task is a plain function of its input.
"""

from __future__ import annotations

import contextlib
import importlib.util
import logging
import os
import threading
import time
import traceback
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Generic, Literal, TypeVar

from zavmodel.core_output import redirect_core_output
from zavmodel.progress import Progress, progress_reporter

if TYPE_CHECKING:  # pragma: no cover
    from distributed import Client

__all__ = [
    "AUTO_CLUSTER_SECONDS",
    "ErrorHandler",
    "Parallel",
    "TaskRun",
    "available_cores",
    "local_client",
    "run_tasks",
]

Parallel = bool | Literal["auto"]
S = TypeVar("S")
I = TypeVar("I")  # noqa: E741
R = TypeVar("R")
ErrorHandler = Callable[[int, BaseException, str], R]
CoreOutput = str | os.PathLike[str] | None

#: With ``parallel="auto"``, the remaining tasks go to a local cluster when
#: running them serially would take longer than this, in seconds (estimated
#: from the first task). On two cores, starting a local cluster, its workers'
#: first imports and closing it take about 0.5-1 s; the cluster then pays for
#: itself from about 2 s of serial work on, and runs 4 s of it about 1.4
#: times as fast (bench/bench_python.py).
AUTO_CLUSTER_SECONDS = 4.0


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


@dataclass(frozen=True)
class TaskRun(Generic[R]):
    """What :func:`run_tasks` returns: the results in the order of the items,
    the number of Dask workers they ran on (1 in the calling process) and the
    scheduler's address (None in the calling process)."""

    results: list[R]
    workers: int = 1
    scheduler: str | None = None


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


# One task at a time per process. A fit never releases the interpreter lock,
# so this costs no parallelism; it keeps the descriptor swaps of tasks run by
# several threads of one worker from interleaving (a swap restored out of
# order would leave fd 1 pointing at the wrong file for good).
_TASK_LOCK = threading.Lock()


def _call(fn: Callable[[S, I], R], shared: S, item: I, core_output: CoreOutput) -> R | _Failure:
    """``fn(shared, item)`` alone in this process, with the core's lines sent
    to ``core_output``; what it raises comes back as a :class:`_Failure`."""
    try:
        with _TASK_LOCK, redirect_core_output(core_output):
            return fn(shared, item)
    except Exception as exc:
        return _Failure(exc)


# ------------------------------------------------------ where tasks run
# Each way of running is a generator of (index, result or _Failure) pairs in
# the order the tasks finish; run_tasks collects them.

Outcomes = Iterator[tuple[int, Any]]


def _in_process(fn: Callable[[S, I], R], shared: S, items: Sequence[I], indices: Iterable[int],
                core_output: CoreOutput) -> Outcomes:
    for i in indices:
        yield i, _call(fn, shared, items[i], core_output)


def _on_client(client: Client, fn: Callable[[S, I], R], shared: S, items: Sequence[I],
               indices: Sequence[int], core_output: CoreOutput) -> Outcomes:
    """Submits the tasks and yields their outcomes as they finish; whatever is
    left is cancelled when the caller stops early."""
    from distributed import as_completed

    if not indices:
        return
    # A relative path would be taken from each worker's directory.
    worker_output = os.devnull if core_output is None else os.path.abspath(core_output)
    # Sent once to every worker, not once per task (a hindcast's table).
    shared_data = client.scatter(shared, broadcast=True, hash=False)
    futures = client.map(_call, [fn] * len(indices), [shared_data] * len(indices),
                         [items[i] for i in indices], core_output=worker_output, pure=False)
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
    fn: Callable[[S, I], R],
    items: Sequence[I],
    *,
    shared: S = None,
    client: Client | None = None,
    parallel: Parallel = "auto",
    progress: Progress = None,
    desc: str = "tasks",
    unit: str = "tasks",
    core_output: CoreOutput = None,
    on_error: ErrorHandler[R] | None = None,
) -> TaskRun[R]:
    """``[fn(shared, item) for item in items]``, run where ``client`` /
    ``parallel`` say (see the module documentation).

    ``fn`` must be a module-level function (Dask sends it by name); ``shared``
    is what every task needs (settings, a table), sent to a cluster once.
    While a task runs, the core's lines go to ``core_output``: appended to
    that file (on the machine where the task runs), or left on standard
    output in the calling process with None (discarded in Dask workers).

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
    total = len(items)
    results: list[Any] = [None] * total

    with progress_reporter(progress, total, desc=desc, unit=unit) as report:
        done = 0

        def collect(outcomes: Outcomes) -> bool:
            """Stores the outcomes; False if a task failed."""
            nonlocal done
            all_ok = True
            with contextlib.closing(outcomes):
                for i, value in outcomes:
                    if isinstance(value, _Failure):
                        if on_error is None:
                            raise value.exc
                        value = on_error(i, value.exc, value.traceback)
                        all_ok = False
                    results[i] = value
                    done += 1
                    report(done)
            return all_ok

        def on_cluster(c: Client, indices: Sequence[int]) -> TaskRun[R]:
            collect(_on_client(c, fn, shared, items, indices, core_output))
            return TaskRun(results, workers=len(c.nthreads()), scheduler=getattr(c.scheduler, "address", None))

        if client is not None:
            return on_cluster(client, range(total))
        if parallel is True:
            use_cluster = total > 0
        else:
            use_cluster = parallel == "auto" and total >= 2 and available_cores() >= 2 and _have_distributed()
        if not use_cluster:
            collect(_in_process(fn, shared, items, range(total), core_output))
            return TaskRun(results)

        start = 0
        if parallel == "auto":
            # Time tasks in this process until one succeeds (a task that fails
            # at once says nothing about the others), then judge the rest by it.
            took = 0.0
            while start < total:
                t0 = time.perf_counter()
                succeeded = collect(_in_process(fn, shared, items, [start], core_output))
                took = time.perf_counter() - t0
                start += 1
                if succeeded:
                    break
            if total - start < 2 or took * (total - start) < AUTO_CLUSTER_SECONDS:
                collect(_in_process(fn, shared, items, range(start, total), core_output))
                return TaskRun(results)
        with local_client(min(available_cores(), total - start)) as c:
            return on_cluster(c, range(start, total))
