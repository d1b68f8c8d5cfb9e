"""The hindcast Dataset's schema, declared once, and its store's opener.

Every variable a hindcast may hold, with its dimensions (of one table; a
collection adds its task dimension in front), dtype, fill and whether the
units of folds write it, and the attributes it records. From it the run
layer builds a hindcast store's template, the hindcast in memory and the
arrays each unit fills; :func:`check_hindcast` is the one validator that
``score``, ``combine``, ``plot`` and the verification functions call on what
they are given.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Hashable, Iterable
from typing import Any

import numpy as np
import xarray as xr

from zavmodel._flags import MISSING
from zavmodel._run import Schema, StoreLike, Variable, open_store

__all__ = ["HINDCAST", "PSIS_HINDCAST", "check_hindcast", "open_hindcast"]

#: The hindcast, declared once: its variables in the order a hindcast holds
#: them (``unit``: written by the units of folds, the rest known before any
#: fold runs) and the attributes it records.
HINDCAST = Schema(
    kind="hindcast",
    noun="hindcast",
    made_by="zavmodel.hindcast.leave_one_out",
    opener="zavmodel.hindcast.open_hindcast",
    unit_dim="period",
    variables={
        "forecast": Variable(("period", "member", "variable"), np.float64, np.nan,
                             "forecast members of the held-out period, in the data's units", unit=True),
        "climatology": Variable(("period", "member", "variable"), np.float64, np.nan,
                                "the fold's climatology members, in the data's units", unit=True, always=False),
        "observed": Variable(("period", "variable"), np.float64, np.nan,
                             "the recorded values (censored ones at their limit, NaN where missing)"),
        "flag": Variable(("period", "variable"), np.int32, MISSING, "the recorded values' flags"),
        "log_density": Variable(("period", "variable"), np.float64, np.nan, "log density of the recorded value",
                                unit=True, always=False),
        "fold_seed": Variable(("period",), np.int64, -1, "each fold's seed (-1: no fold)", always=False),
        # Error texts are kept whole, as strings of any length.
        "error": Variable(("period",), object, "", "each failed fold's error text", unit=True, always=False,
                          recorded_only=True),
        "left_limit": Variable(("variable",), np.float64, -np.inf, "each predictand's left limit (-inf: none)",
                               always=False),
        "right_limit": Variable(("variable",), np.float64, np.inf, "each predictand's right limit (inf: none)",
                                always=False),
        "held_out": Variable(("period",), bool, False, "of a collection: which folds exist", always=False,
                             collection_only=True),
    },
    attributes={
        "predictors": "the predictors (of a collection, one list per task)",
        "seed": "the master seed",
        "chains": "chains of each fold's fit",
        "burn_in": "the model's burn-in",
        "chain_length": "the model's chain length",
        "density": "which log density is kept",
        "model": "the model's field-by-field description (JSON)",
    },
)

#: A hindcast by importance sampling (``method="psis"``): a hindcast, and
#: each period's Pareto k-hat and whether it was refitted exactly.
PSIS_HINDCAST = dataclasses.replace(HINDCAST, variables={
    **HINDCAST.variables,
    "pareto_k": Variable(("period",), np.float64, np.nan, "each period's Pareto k-hat (NaN: none)", unit=True,
                         always=False),
    "refit": Variable(("period",), bool, False, "whether each period was refitted exactly", unit=True,
                      always=False),
})


def check_hindcast(hindcast: Any, *, what: str = "hindcast", needs: Iterable[str] = ()) -> Hashable | None:
    """Check that ``hindcast`` is a hindcast Dataset of this package (from
    :func:`zavmodel.hindcast.leave_one_out` or a store) with every variable
    every hindcast has and those in ``needs``, each over its dimensions and
    of its kind; returns its task dimension (None for one table).

    Raises
    ------
    TypeError
        If it is not an xarray Dataset.
    ValueError
        Naming the first variable that is absent, over other dimensions or
        of another kind, and the remedy.
    """
    return HINDCAST.check(hindcast, what=what, needs=needs)


def open_hindcast(store: StoreLike, *, verify: bool = True) -> xr.Dataset:
    """A hindcast store opened lazily (Dask arrays), in the form
    :func:`zavmodel.hindcast.leave_one_out` returns it: a collection's
    hindcast over its task dimension, one table's without one.

    Parameters
    ----------
    store : path or Zarr store
        Written by ``leave_one_out(..., store=...)``.
    verify : bool
        Read back every unit marked done and compare it with its checksum
        first (default), so that a damaged store is refused here rather
        than failing, or scoring lost data, later.

    Returns
    -------
    xarray.Dataset
        ``forecast``, ``climatology``, ``observed``, ``flag``,
        ``log_density``, ``fold_seed``, ``held_out``, ``left_limit``,
        ``right_limit``, ``error`` and the units' ``done`` flags;
        :func:`zavmodel.hindcast.score` scores it.

    Raises
    ------
    ValueError
        If ``store`` is not a hindcast store of zavmodel (a store of
        forecasts is refused, naming
        :func:`zavmodel.forecasts.open_forecasts`), or is damaged (the
        message names the units whose data are missing, unreadable or
        changed, and the remedy: the same hindcast call redoes them).

    Examples
    --------
    >>> from zavmodel.hindcast import open_hindcast
    >>> opened = open_hindcast(store)     # written by leave_one_out(network, "flow", small, store=store)
    >>> opened["forecast"].dims
    ('task', 'period', 'member', 'variable')
    >>> int(opened["done"].sum()) == opened["done"].size     # every unit done
    True
    """
    return open_store(store, HINDCAST.kind, verify=verify)
