"""Every seed of the package, derived from one master seed.

All come from NumPy's ``SeedSequence`` and depend only on positions, never
on the order in which work runs or completes:

- a fit of a batch or a hindcast fold: ``SeedSequence([seed, key])`` with an
  integer key (its task index, its held-out column), :func:`derive_seeds`;
- chain c of a fit: ``SeedSequence(seed, spawn_key=(c,))`` gives the core's
  random seed and its visit-order seed (:func:`chain_seeds`), and
  ``spawn_key=(c, 1)`` the generator of its climatology's noise;
- the resampling and predictive draws of a fold of a leave-one-out hindcast
  by importance sampling: ``spawn_key=(0, 2)`` of the fold's seed
  (:func:`resampling_rng`), apart from every chain's;
- the draws of a combination: ``spawn_key=key`` of the combination's seed
  (:func:`spawned_seed`, :func:`spawned_rng`).
"""

from __future__ import annotations

import numpy as np

__all__ = ["chain_seeds", "climatology_rng", "derive_seeds", "master_seed", "resampling_rng", "spawned_rng",
           "spawned_seed", "task_seed"]


def derive_seeds(seed: int, key: int, count: int) -> list[int]:
    """``count`` seeds for the core derived from the master ``seed`` and an
    integer ``key`` (a task index, a held-out column), independent of every
    other key; masked to the core's non-negative 31-bit range."""
    state = np.random.SeedSequence([int(seed), int(key)]).generate_state(count, dtype=np.uint32)
    return [int(s) & 0x7FFFFFFF for s in state]


def task_seed(seed: int, index: int) -> int:
    """The seed :func:`zavmodel.batch.fit_many` gives task ``index`` of a
    batch run with the master ``seed`` (unless the task fixes its own).

    Parameters
    ----------
    seed : int
        The batch's master seed.
    index : int
        The task's position in the batch.

    Returns
    -------
    int
        The task's seed.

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
    if seed is not None:
        return int(seed)
    entropy = np.random.SeedSequence().entropy  # an int when drawn from the operating system
    assert isinstance(entropy, int)
    return entropy


def chain_seeds(seed: int, chains: int) -> list[tuple[int, int]]:
    """``(random_seed, order_seed)`` of each chain of a fit with ``seed``.

    ``random_seed`` is a 31-bit int for the core's main random stream,
    ``order_seed`` a 32-bit int for its visit order; both come from
    ``numpy.random.SeedSequence(seed, spawn_key=(c,))`` for chain c, so
    adding chains leaves the first ones as they were.

    Parameters
    ----------
    seed : int
        The fit's seed.
    chains : int
        How many chains.

    Returns
    -------
    list of (int, int)
        One pair per chain.

    Examples
    --------
    >>> from zavmodel.model import chain_seeds
    >>> len(chain_seeds(1, 4)), chain_seeds(1, 4)[:2] == chain_seeds(1, 2)
    (4, True)
    """
    out = []
    for c in range(chains):
        random_seed, order_seed = np.random.SeedSequence(seed, spawn_key=(c,)).generate_state(2)
        out.append((int(random_seed) & 0x7FFFFFFF, int(order_seed)))
    return out


def climatology_rng(seed: int, chain: int) -> np.random.Generator:
    """The generator of the noise of chain ``chain``'s climatology."""
    return np.random.default_rng(np.random.SeedSequence(seed, spawn_key=(chain, 1)))


def resampling_rng(seed: int) -> np.random.Generator:
    """The generator of the resampling and the draws of an importance-sampled
    fold whose exact fit would have ``seed``."""
    return np.random.default_rng(np.random.SeedSequence(seed, spawn_key=(0, 2)))


def spawned_seed(seed: int, *key: int) -> int:
    """A 63-bit seed derived from ``seed`` and the positions ``key``."""
    return int(np.random.SeedSequence(seed, spawn_key=key).generate_state(1, dtype=np.uint64)[0] >> 1)


def spawned_rng(seed: int, *key: int) -> np.random.Generator:
    """A generator derived from ``seed`` and the positions ``key``."""
    return np.random.default_rng(np.random.SeedSequence(seed, spawn_key=key))
