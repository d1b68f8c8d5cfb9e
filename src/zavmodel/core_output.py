"""Where the C++ core's lines go.

The core prints its progress lines, and the line of a fatal input error,
straight to the process's standard output (file descriptor 1), below
``sys.stdout``. :func:`redirect_core_output` swaps the descriptor itself for
the length of a block, so those lines can be sent to a log file::

    >>> with redirect_core_output("fits.log"):
    ...     mu, cov = PyZAV(3, 200, 1200, 42).sample(obs, cm, left, right)
"""

from __future__ import annotations

import contextlib
import os
import sys
from collections.abc import Iterator

__all__ = ["redirect_core_output"]


@contextlib.contextmanager
def redirect_core_output(path: str | os.PathLike[str] | None) -> Iterator[None]:
    """Send everything written to file descriptor 1 to ``path`` (appended)
    while the block runs; with ``None`` nothing changes.

    ``sys.stdout`` is flushed on the way in and out, so Python output printed
    before the block stays on the terminal and output printed inside it goes
    to the file. Descriptor 1 is restored however the block ends, an
    exception included. The swap is process-wide: output from other threads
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
