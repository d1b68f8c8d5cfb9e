"""How a fit's chains run: on threads of this process, each chain's core
reporting its progress to the bar of the call under way, a failure in one
chain stopping the others, and the kept samples checked before a fit is made
of them.

:func:`run_chains` runs ``work(c)`` for every chain c; the chains' cores keep
a :class:`Relay` for their whole life, which :class:`Progress` points at the
bar (or the caller's callable) of each call. :func:`check_samples` refuses
chains that wandered off (a kept mean that is not finite, a kept covariance
that is not positive definite).
"""

from __future__ import annotations

import concurrent.futures
import logging
import threading
from collections.abc import Callable, Sequence
from typing import TypeVar

import numpy as np
from numpy.typing import NDArray
from tqdm.auto import tqdm

from zavmodel._flags import LEFTCENSORED, MISSING, RIGHTCENSORED
from zavmodel._typing import CoreLines, ProgressOption, choices
from zavmodel._validation import check_choice, check_int
from zavmodel.model._tables import Table
from zavmodel.runner import available_cores, stop_check

__all__ = [
    "PROGRESS_DELAY",
    "Cancelled",
    "Progress",
    "Relay",
    "chain_threads",
    "check_samples",
    "core_log",
    "run_chains",
    "wandered_off",
]

logger = logging.getLogger("zavmodel")

R = TypeVar("R")

# Bars appear only for calls that run longer than this, in seconds.
PROGRESS_DELAY = 2.0


def chain_threads(threads: int | None, chains: int) -> int:
    """How many threads the chains of a call run on: ``threads`` (checked),
    else the cores available, and never more than the chains."""
    return min(chains, check_int("threads", threads, 1, 4096, none=True) or available_cores())


def core_log(core_lines: CoreLines, chain: int) -> tuple[bool, Callable[[str], None] | None]:
    """The ``quiet`` and ``log`` arguments of chain ``chain``'s core."""
    check_choice("core_lines", core_lines, choices(CoreLines))
    if core_lines == "log":
        return False, lambda line: logger.info("chain %d: %s", chain, line)
    return core_lines == "discard", None


def check_samples(mu: NDArray[np.float64], cov: NDArray[np.float64], table: Table) -> None:
    """Refuse a fit whose chains wandered off: a kept mean that is not
    finite or a kept covariance that is not positive definite, as a table
    with too little information for its variables can give (periods barely
    more than variables, many missing cells). Forecasts, densities and
    climatologies all need positive definite covariances."""
    try:
        if np.isfinite(mu).all():
            np.linalg.cholesky(cov)
            return
    except np.linalg.LinAlgError:
        pass
    for c, d in np.ndindex(*mu.shape[:2]):
        try:
            if np.isfinite(mu[c, d]).all():
                np.linalg.cholesky(cov[c, d])
                continue
        except np.linalg.LinAlgError:
            pass
        break
    raise wandered_off(table, c, d)


def wandered_off(table: Table, c: int, d: int) -> ValueError:
    missing = int((table.flags == MISSING).sum())
    censored = int(((table.flags == LEFTCENSORED) | (table.flags == RIGHTCENSORED)).sum())
    return ValueError(
        f"the chains wandered off: draw {d} of chain {c} is not a valid mean and covariance "
        f"(the covariance is not positive definite), a sign that the table holds too little "
        f"information for its {table.n_variables} variables ({table.n_periods} periods, "
        f"{missing} missing and {censored} censored cells); use more periods, fewer variables, "
        f"or drop variables with many missing cells")


class Relay:
    """The progress callback a chain's core holds for its whole life; it
    forwards each report to the bar of the call under way."""

    def __init__(self) -> None:
        self.target: Callable[[int, int], None] | None = None

    def __call__(self, done: int, total: int) -> None:
        target = self.target
        if target is not None:
            target(done, total)


class Cancelled(Exception):
    """Raised in a chain's progress report to stop it when another chain failed."""


class Progress:
    """The progress of the chains of a call: one tqdm bar, or the caller's
    callable; each chain reports its own iterations, and a cancelled call
    stops every chain at its next report. Inside a task of a batch or
    hindcast, the run's cancellation stops the chains too."""

    def __init__(self, total: int, desc: str, progress: ProgressOption):
        self._callback = progress if callable(progress) else None
        self._bar = tqdm(total=total, desc=desc, unit="it", delay=PROGRESS_DELAY,
                         disable=progress is not True)
        self._total, self._done = total, 0
        self._lock = threading.Lock()
        self._cancelled = threading.Event()
        # Taken in the calling thread: the chains may run on threads of their own.
        self._run_stopped = stop_check()

    def part(self) -> Callable[[int, int], None]:
        last = 0

        def report(done: int, total: int) -> None:
            # Counts run from 0 in each call of the core, which reports once
            # more at its end with done == total.
            nonlocal last
            if self._cancelled.is_set():
                raise Cancelled()
            if self._run_stopped is not None:
                self._run_stopped()
            with self._lock:
                step = max(done - last, 0)
                self._bar.update(step)
                self._done += step
                if self._callback is not None and step:
                    self._callback(self._done, self._total)
            last = 0 if done >= total else done

        return report

    def begin(self, relay: Relay) -> None:
        relay.target = self.part()

    def cancel(self) -> None:
        self._cancelled.set()

    def close(self) -> None:
        self._bar.close()


def run_chains(work: Callable[[int], R], relays: Sequence[Relay], threads: int, total: int,
                desc: str, progress: ProgressOption) -> list[R]:
    """``work(c)`` for every chain c, on up to ``threads`` threads; the first
    failure (in chain order) is raised once every chain has stopped."""
    bar = Progress(total, desc, progress)

    def chain(c: int) -> R:
        bar.begin(relays[c])
        try:
            return work(c)
        finally:
            relays[c].target = None

    try:
        if threads <= 1:
            return [chain(c) for c in range(len(relays))]
        with concurrent.futures.ThreadPoolExecutor(threads, thread_name_prefix="zavmodel") as pool:
            futures = [pool.submit(chain, c) for c in range(len(relays))]
            try:
                concurrent.futures.wait(futures, return_when=concurrent.futures.FIRST_EXCEPTION)
            finally:
                # After a failure or an interrupt the other chains stop at
                # their next progress report instead of running to the end.
                if not all(f.done() for f in futures) or any(f.exception() for f in futures):
                    bar.cancel()
                concurrent.futures.wait(futures)
            failures = [e for e in (f.exception() for f in futures) if e is not None]
            if failures:
                raise next((e for e in failures if not isinstance(e, Cancelled)), failures[0])
            return [f.result() for f in futures]
    finally:
        bar.close()
