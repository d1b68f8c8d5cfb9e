"""Where and how a run's units execute: one checked object, built once per
call from the keywords every workflow over a collection takes."""

from __future__ import annotations

import dataclasses
import typing
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from zavmodel._progress import check_progress
from zavmodel._typing import CoreLines, OnError, Parallel, ProgressOption
from zavmodel._validation import check_choice, check_int
from zavmodel.runner import Task, TaskRun, run_tasks

if TYPE_CHECKING:  # pragma: no cover
    from distributed import Client

__all__ = ["Execution", "choices"]


def choices(alias: Any) -> tuple[Any, ...]:
    """The values a ``Literal`` alias of :mod:`zavmodel._typing` allows
    (``bool`` standing for True and False)."""
    out: list[Any] = []
    for arg in typing.get_args(alias) or (alias,):
        if arg is bool:
            out += [True, False]
        elif typing.get_origin(arg) is typing.Literal:
            out += list(typing.get_args(arg))
        else:
            out += list(choices(arg)) if typing.get_args(arg) else [arg]
    return tuple(out)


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
        check_choice("parallel", self.parallel, choices(Parallel))
        object.__setattr__(self, "threads", check_int("threads", self.threads, 1, 4096, none=True))
        check_progress(self.progress)
        check_choice("on_error", self.on_error, choices(OnError))
        check_choice("core_lines", self.core_lines, choices(CoreLines))
        if self.client is not None and self.parallel is False:
            raise ValueError("parallel=False runs in the calling process: do not pass a client too")
        if self.threads is not None and self.client is not None:
            raise ValueError("threads sets the threads of the calling process: do not pass a client too")

    @property
    def records(self) -> bool:
        """Whether failures are recorded (``on_error="record"``)."""
        return self.on_error == "record"

    def chain_threads(self, workers: int) -> int | None:
        """The threads of one unit's chains: one when units already run side
        by side, else the call's."""
        return 1 if workers > 1 else self.threads

    def replace(self, **changes: Any) -> Execution:
        return dataclasses.replace(self, **changes)

    def run(self, fn: Callable[[Any, Any, Task], Any], units: Sequence[Any], shared: Any, *, desc: str,
            unit: str, sizes: Sequence[int] | None = None,
            on_error: Callable[[int, BaseException, str], Any] | None = None,
            note: Callable[[int], str] | None = None) -> TaskRun[Any]:
        """``[fn(shared, u, task) for u in units]`` where these settings say
        (:func:`zavmodel.runner.run_tasks`)."""
        return run_tasks(fn, units, shared=shared, client=self.client, parallel=self.parallel,
                         threads=self.threads, progress=self.progress, desc=desc, unit=unit, sizes=sizes,
                         on_error=on_error, note=note)
