"""Seeds of many fits derived from one master seed.

Each fit of a batch or a hindcast gets seeds of its own, derived from the
master seed and an integer key (its task index, its held-out column) through
NumPy's ``SeedSequence``: the seeds of one key do not depend on which other
keys are run, or where.
"""

from __future__ import annotations

import numpy as np

__all__ = ["derive_seeds", "master_seed", "task_seed"]


def derive_seeds(seed: int, key: int, count: int) -> list[int]:
    """``count`` seeds for the core derived from the master ``seed`` and an
    integer ``key`` (a task index, a held-out column), independent of every
    other key; masked to the core's non-negative 31-bit range."""
    state = np.random.SeedSequence([int(seed), int(key)]).generate_state(count, dtype=np.uint32)
    return [int(s) & 0x7FFFFFFF for s in state]


def task_seed(seed: int, index: int) -> int:
    """The seed :func:`zavmodel.batch.fit_many` gives task ``index`` of a
    batch run with the master ``seed`` (unless the task fixes its own).

    Examples
    --------
    >>> from zavmodel.batch import task_seed
    >>> task_seed(1, 0) == task_seed(1, 0) != task_seed(1, 1)
    True
    """
    return derive_seeds(seed, index, 1)[0]


def master_seed(seed: int | None) -> int:
    """``seed``, or a fresh one from the operating system when it is None
    (to be kept with the results, which it then reproduces)."""
    return int(np.random.SeedSequence().entropy) if seed is None else int(seed)
