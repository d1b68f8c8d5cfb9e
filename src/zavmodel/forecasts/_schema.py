"""The forecasts' Dataset schema, declared once, and their store's opener.

Every variable network forecasts hold, with its dimensions (of one task; the
task dimension goes in front), dtype, fill and whether the units (one per
task: its fit and its cases' forecasts) write it. From it the run layer
builds a forecast store's template, the forecasts in memory and the arrays
each unit fills.
"""

from __future__ import annotations

from collections.abc import Hashable, Iterable
from typing import Any

import numpy as np
import xarray as xr

from zavmodel._run import Schema, StoreLike, Variable, open_store

__all__ = ["FORECASTS", "check_forecasts", "open_forecasts"]

#: The forecasts of a collection, declared once, in the order they hold
#: their variables.
FORECASTS = Schema(
    kind="forecasts",
    noun="forecast",
    made_by="zavmodel.forecasts.forecast_network",
    opener="zavmodel.forecasts.open_forecasts",
    unit_dim="case",
    variables={
        "forecast": Variable(("case", "member", "variable"), np.float64, np.nan,
                             "forecast members of each case, in the data's units", unit=True),
        "left_probability": Variable(("case", "variable"), np.float64, np.nan,
                                     "the probability of the left-censored region", unit=True),
        "right_probability": Variable(("case", "variable"), np.float64, np.nan,
                                      "the probability of the right-censored region", unit=True),
        "has_case": Variable(("case",), bool, False, "which cases a task has"),
        "seed": Variable((), np.int64, -1, "each task's fit's seed"),
        "left_limit": Variable(("variable",), np.float64, -np.inf, "each predictand's left limit (-inf: none)"),
        "right_limit": Variable(("variable",), np.float64, np.inf, "each predictand's right limit (inf: none)"),
        # Error texts are kept whole, as strings of any length.
        "error": Variable(("case",), object, "", "each failed task's error text", unit=True, always=False,
                          recorded_only=True),
    },
    attributes={
        "seed": "the master seed",
        "predictors": "the predictors, one list per task",
        "chains": "chains of each fit",
        "burn_in": "the model's burn-in",
        "chain_length": "the model's chain length",
        "model": "the model's field-by-field description (JSON)",
    },
)


def check_forecasts(forecasts: Any, *, what: str = "forecasts", needs: Iterable[str] = ()) -> Hashable | None:
    """Check that ``forecasts`` are network forecasts of this package (from
    :func:`zavmodel.forecasts.forecast_network` or a store); returns their
    task dimension."""
    return FORECASTS.check(forecasts, what=what, needs=needs)


def open_forecasts(store: StoreLike, *, verify: bool = True) -> xr.Dataset:
    """A forecast store opened lazily (Dask arrays), in the form
    :func:`zavmodel.forecasts.forecast_network` returns it.

    Parameters
    ----------
    store : path or Zarr store
        Written by ``forecast_network(..., store=...)``.
    verify : bool
        Read back every task marked done and compare it with its checksum
        first (default), so that a damaged store is refused here.

    Returns
    -------
    xarray.Dataset
        ``forecast``, ``left_probability``, ``right_probability``,
        ``has_case``, ``seed``, ``left_limit``, ``right_limit``, ``error``
        and the tasks' ``done`` flags, over the task dimension.

    Raises
    ------
    ValueError
        If ``store`` is not a forecast store of zavmodel (a hindcast store
        is refused, naming :func:`zavmodel.hindcast.open_hindcast`), or is
        damaged (naming the tasks and the remedy).

    Examples
    --------
    >>> import os, tempfile
    >>> import numpy as np, pandas as pd
    >>> from zavmodel import Model
    >>> from zavmodel.forecasts import forecast_network, open_forecasts
    >>> rng = np.random.default_rng(0)
    >>> tables = {k: pd.DataFrame({"x": rng.normal(size=30), "flow": rng.normal(size=30)}) for k in "ab"}
    >>> cases = {k: pd.DataFrame({"x": [0.3]}, index=[30]) for k in "ab"}
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> scratch = tempfile.TemporaryDirectory()
    >>> store = os.path.join(scratch.name, "fc.zarr")
    >>> _ = forecast_network(tables, cases, "flow", model, store=store, progress=False)
    >>> open_forecasts(store)["forecast"].dims
    ('task', 'case', 'member', 'variable')
    >>> scratch.cleanup()
    """
    return open_store(store, FORECASTS.kind, verify=verify)
