"""Progress of a run of many fits.

``progress=True`` shows a tqdm bar (``tqdm.auto``: a widget in a notebook, a
bar on a terminal). Where standard error is neither, as in a log file or a CI
job, the bar stays off and log lines take its place: one each time another
5 % of the tasks is done or a minute has passed, e.g. ``hindcast: 120/2400
folds done (5 %) after 12.0 s`` (after the run's first five seconds), and
one when the run ends, e.g.
``fit_many: 128/128 fits done in 7.6 s``. A callable is called as
``progress(done, total)`` before the first task and after each one.
"""

from __future__ import annotations

import contextlib
import sys
import time
from collections.abc import Callable, Iterator

from tqdm.auto import tqdm

from zavmodel._typing import ProgressOption

Progress = ProgressOption

#: Without a terminal: once a run has lasted LOG_QUIET seconds, a log line
#: each time another 1/LOG_STEPS of the tasks is done, or LOG_SECONDS have
#: passed since the last line (a short run writes only its last line).
LOG_STEPS = 20
LOG_SECONDS = 60.0
LOG_QUIET = 5.0


def check_progress(progress: Progress) -> None:
    """Refuse a ``progress`` argument that is neither None, a bool nor a callable."""
    if not (progress is None or isinstance(progress, bool) or callable(progress)):
        raise TypeError(f"progress must be None, a bool or a callable, got {type(progress).__name__}")


@contextlib.contextmanager
def progress_reporter(progress: Progress, total: int, *, desc: str, unit: str) -> Iterator[Callable[[int], None]]:
    """A function ``report(done)`` to call after each of ``total`` tasks,
    showing their progress as ``progress`` says; the bar is closed (or the
    line written) when the block ends."""
    check_progress(progress)
    if progress is None or progress is False:
        yield lambda done: None
        return
    if progress is not True:
        callback = progress
        callback(0, total)
        yield lambda done: callback(done, total)
        return

    # disable=None: off where standard error is not a terminal (tqdm's
    # notebook bar turns it on again for its widget).
    bar = tqdm(total=total, desc=desc, unit=f" {unit}", disable=None)
    log_line = bool(bar.disable)  # close() disables every bar
    start = time.perf_counter()
    shown = 0
    logged_step, logged_at = 0, start

    def report(done: int) -> None:
        nonlocal shown, logged_step, logged_at
        bar.update(done - shown)
        shown = done
        if not log_line or done >= total:
            return
        now = time.perf_counter()
        step = done * LOG_STEPS // max(total, 1)
        if now - start >= LOG_QUIET and (step > logged_step or now - logged_at >= LOG_SECONDS):
            logged_step, logged_at = step, now
            print(f"{desc}: {done}/{total} {unit} done ({100 * done // max(total, 1)} %) after "
                  f"{now - start:.1f} s", file=sys.stderr, flush=True)

    try:
        yield report
    finally:
        bar.close()
        if log_line and total == 0:
            print(f"{desc}: no {unit} left to run", file=sys.stderr, flush=True)
        elif log_line:
            print(f"{desc}: {shown}/{total} {unit} done in {time.perf_counter() - start:.1f} s",
                  file=sys.stderr, flush=True)
