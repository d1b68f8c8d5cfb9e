"""Sizes checked before memory is spent: a run's arrays estimated from its
settings and refused, in one line naming the size, above the memory the
machine has available or a cap.

The cap is, in this order: the one :func:`memory_cap` holds in its block
(the command line's ``--max-memory``), the environment variable
``ZAVMODEL_MAX_MEMORY`` (bytes, or a number with K, M, G or T), or the
memory available (``MemAvailable`` of ``/proc/meminfo``, bounded by the
control group's limit; the physical memory where neither can be read).
"""

from __future__ import annotations

import contextlib
import contextvars
import os
import re
from collections.abc import Iterator
from typing import Any

__all__ = ["ENVIRONMENT", "RunTooLarge", "available_memory", "check_run", "check_size", "format_size",
           "memory_cap", "parse_size"]

ENVIRONMENT = "ZAVMODEL_MAX_MEMORY"
_CAP: contextvars.ContextVar[int | None] = contextvars.ContextVar("zavmodel_max_memory", default=None)
_UNITS = {"": 1, "K": 2**10, "M": 2**20, "G": 2**30, "T": 2**40}
_FLOAT = 8  # bytes of a float64


class RunTooLarge(ValueError):
    """A run whose arrays would not fit in the memory available (or the cap)."""


def parse_size(text: str) -> int:
    """Bytes from ``"8G"``, ``"512M"``, ``"1.5T"`` or a whole number."""
    match = re.fullmatch(r"\s*([0-9]*\.?[0-9]+)\s*([KMGT]?)i?B?\s*", str(text), flags=re.IGNORECASE)
    if match is None:
        raise ValueError(f"a memory size is a number of bytes, or one with K, M, G or T (e.g. 8G), got {text!r}")
    return int(float(match.group(1)) * _UNITS[match.group(2).upper()])


def format_size(nbytes: float) -> str:
    """``nbytes`` as a person reads it: 1.5 GB, 320 MB."""
    for unit, size in (("TB", 2**40), ("GB", 2**30), ("MB", 2**20), ("kB", 2**10)):
        if nbytes >= size:
            return f"{nbytes / size:.3g} {unit}"
    return f"{int(nbytes)} bytes"


def available_memory() -> int:
    """The memory this process may still take, in bytes."""
    available = None
    with contextlib.suppress(OSError, ValueError, IndexError):
        with open("/proc/meminfo", encoding="ascii") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    available = int(line.split()[1]) * 1024
    if available is None:
        try:
            available = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
        except (OSError, ValueError, AttributeError):
            available = 2**62  # nothing to go by: no bound
    with contextlib.suppress(OSError, ValueError):
        with open("/sys/fs/cgroup/memory.max", encoding="ascii") as f:
            limit = f.read().strip()
        if limit.isdigit():
            with open("/sys/fs/cgroup/memory.current", encoding="ascii") as f:
                used = int(f.read().strip())
            available = min(available, max(int(limit) - used, 0))
    return int(available)


@contextlib.contextmanager
def memory_cap(nbytes: int | None) -> Iterator[None]:
    """Runs inside the block are checked against ``nbytes`` (None: the
    default cap)."""
    token = _CAP.set(nbytes)
    try:
        yield
    finally:
        _CAP.reset(token)


def _cap() -> tuple[int, str]:
    held = _CAP.get()
    if held is not None:
        return held, "the cap"
    given = os.environ.get(ENVIRONMENT)
    if given:
        return parse_size(given), f"the cap {ENVIRONMENT}"
    return available_memory(), "the memory available"


def check_size(what: str, floats: float, shape: str) -> None:
    """Refuses a run whose arrays hold ``floats`` float64 values (``shape``
    says of what, e.g. "2 chains x 1000 draws x 3 variables") above the cap.

    Raises
    ------
    RunTooLarge
        Naming the size, the cap and the remedies.
    """
    nbytes = floats * _FLOAT
    cap, which = _cap()
    if nbytes > cap:
        raise RunTooLarge(f"{what} would hold {format_size(nbytes)} ({shape}), more than {which} "
                          f"({format_size(cap)}): take fewer chains, a shorter chain_length or fewer members "
                          f"(--chains, --chain-length, --members), or raise the cap ({ENVIRONMENT}, "
                          f"--max-memory)")


def check_run(what: str, model: Any, n_variables: int, outputs: float = 0.0, shape: str = "") -> None:
    """Refuses a run of ``model`` (its ``chains``, ``chain_length`` and
    ``burn_in``) over tables of up to ``n_variables`` variables: one fit's
    samples (the chains' means and covariances, held by the core and by
    the result) and ``outputs`` values besides (``shape`` names them)."""
    n = int(n_variables)
    draws = model.chain_length - model.burn_in
    samples = 2.0 * model.chains * draws * (n + n * n)
    check_size(what, samples + outputs,
               f"{model.chains} chains x {draws} draws of {n} means and {n * n} covariances"
               + (f"; {shape}" if shape else ""))
