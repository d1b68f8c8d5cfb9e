"""Where the C++ core's lines go: a descriptor swap, kept for old scripts.

Each ``PyZAV`` chooses where its own lines go, safely on any thread::

    >>> PyZAV(3, 200, 1200, 42, quiet=True)          # discard them
    >>> PyZAV(3, 200, 1200, 42, log=lines.append)    # hand each line to a callable

:func:`redirect_core_output` swaps the process's file descriptor 1 instead,
which also catches everything else written there while the block runs, from
every thread. It is deprecated: use the options above (``fit_many`` and
``leave_one_out`` take ``core_output=PATH``).
"""

from __future__ import annotations

import contextlib
import os
import sys
import warnings
from collections.abc import Iterator
from typing import ContextManager

__all__ = ["redirect_core_output"]


def redirect_core_output(path: str | os.PathLike[str] | None) -> ContextManager[None]:
    """Send everything written to file descriptor 1 to ``path`` (appended)
    while the block runs; with ``None`` nothing changes.

    .. deprecated::
        The swap is process-wide: output of other threads lands in the file
        too, and two threads swapping at once can leave descriptor 1 pointing
        at the wrong file. Build ``PyZAV(..., quiet=True)`` or
        ``PyZAV(..., log=callable)`` instead.

    ``sys.stdout`` is flushed on the way in and out, so Python output printed
    before the block stays on the terminal and output printed inside it goes
    to the file. Descriptor 1 is restored however the block ends, an
    exception included.
    """
    warnings.warn(
        "redirect_core_output swaps the process-wide file descriptor 1, which is unsafe with threads; "
        "build PyZAV(..., quiet=True) to discard the core's lines or PyZAV(..., log=callable) to "
        "collect them (fit_many and leave_one_out take core_output=PATH)",
        DeprecationWarning,
        stacklevel=2,
    )
    return _redirected(path)


@contextlib.contextmanager
def _redirected(path: str | os.PathLike[str] | None) -> Iterator[None]:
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
