"""Where and how a run's units execute: one checked object, built once per
call from the keywords every workflow over a collection takes."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from zavmodel._progress import check_progress
from zavmodel._typing import CoreLines, OnError, Parallel, ProgressOption, choices
from zavmodel._validation import check_choice
from zavmodel.runner import Task, TaskRun, check_placement, run_tasks

if TYPE_CHECKING:  # pragma: no cover
    from distributed import Client

__all__ = ["Execution"]


@dataclass(frozen=True)
class Execution:
    """The execution settings of one call, checked as it is built: where the
    units run (``client``, ``parallel``, ``threads``), its progress, what a
    failing unit does (``on_error``) and where the core's lines go."""

    client: Client | None = None
    parallel: Parallel = "auto"
    threads: int | None = None
    progress: ProgressOption = None
    on_error: OnError = "raise"
    core_lines: CoreLines = "discard"

    def __post_init__(self) -> None:
        object.__setattr__(self, "threads", check_placement(self.client, self.parallel, self.threads))
        check_progress(self.progress)
        check_choice("on_error", self.on_error, choices(OnError))
        check_choice("core_lines", self.core_lines, choices(CoreLines))

    @property
    def records(self) -> bool:
        """Whether failures are recorded (``on_error="record"``)."""
        return self.on_error == "record"

    def chain_threads(self, workers: int) -> int | None:
        """The threads of one unit's chains: one when units already run side
        by side, else the call's."""
        return 1 if workers > 1 else self.threads

    def run(self, fn: Callable[[Any, Any, Task], Any], units: Sequence[Any], shared: Any, *, desc: str,
            unit: str, sizes: Sequence[int] | None = None,
            on_error: Callable[[int, BaseException, str], Any] | None = None,
            note: Callable[[int], str] | None = None) -> TaskRun[Any]:
        """``[fn(shared, u, task) for u in units]`` where these settings say
        (:func:`zavmodel.runner.run_tasks`)."""
        return run_tasks(fn, units, shared=shared, client=self.client, parallel=self.parallel,
                         threads=self.threads, progress=self.progress, desc=desc, unit=unit, sizes=sizes,
                         on_error=on_error, note=note)
