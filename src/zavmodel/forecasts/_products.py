"""What users read of a forecast: exceedance probabilities beside the
historical record's, and tercile probabilities with the record's edges.

    >>> records = historical_records(network, ["flow"])           # (task, period, variable)
    >>> exceedance(fc, records)          # values exceeded with 1 % ... 99 % probability
    >>> terciles(fc, records)            # chances below, near and above normal
"""

from __future__ import annotations

from collections.abc import Hashable, Mapping, Sequence
from typing import Any

import numpy as np
import pandas as pd
import xarray as xr
from numpy.typing import NDArray

from zavmodel._verification import tercile_edges, tercile_probabilities

__all__ = ["EXCEEDANCE", "exceedance", "historical_records", "terciles"]

#: The exceedance probabilities of the tables: 1 % to 99 %.
EXCEEDANCE = np.round(np.arange(1, 100) / 100, 2)


def historical_records(tables: Mapping[Any, pd.DataFrame], variables: Sequence[Hashable], *,
                       task_dim: str = "task", period_dim: str = "period") -> xr.DataArray:
    """The records of ``variables`` in each table of a collection,
    (task, period, variable) over the union of the tables' periods (NaN
    where a table lacks one): the reference of :func:`exceedance` and
    :func:`terciles`, the template of :func:`schaake_shuffle`.

    Parameters
    ----------
    tables : mapping from a task key to a DataFrame
        The collection's tables, periods in rows.
    variables : sequence of names
        The columns kept.
    task_dim : str, default "task"
        The name of the tasks' dimension.
    period_dim : str, default "period"
        The name of the periods' dimension.

    Returns
    -------
    xarray.DataArray
        ``record`` (task, period, variable).

    Examples
    --------
    >>> from zavmodel.datasets import example_network
    >>> from zavmodel.forecasts import historical_records
    >>> tables = example_network()
    >>> records = historical_records(tables, ["flow"])
    >>> records.dims, records.shape
    (('task', 'period', 'variable'), (2, 30, 1))
    """
    frames = {k: t[list(variables)] for k, t in tables.items()}
    index = frames[next(iter(frames))].index
    for t in frames.values():
        index = index.union(t.index)
    values = np.stack([t.reindex(index).to_numpy(dtype=float) for t in frames.values()])
    return xr.DataArray(values, dims=(task_dim, period_dim, "variable"),
                        coords={task_dim: pd.Index(list(frames), tupleize_cols=False),
                                period_dim: index.rename(period_dim),
                                "variable": pd.Index(list(variables), tupleize_cols=False)},
                        name="record")


def _members_and_record(forecasts: xr.Dataset | xr.DataArray, record: xr.DataArray,
                        period_dim: str) -> tuple[xr.DataArray, xr.DataArray]:
    members = forecasts["forecast"] if isinstance(forecasts, xr.Dataset) else forecasts
    if isinstance(forecasts, xr.Dataset) and "left_limit" in forecasts:
        # The record as the forecasts see it: censored at the limits.
        record = record.clip(forecasts["left_limit"], forecasts["right_limit"])
    if period_dim not in record.dims:
        raise ValueError(f"the record is over {period_dim!r} (the historical periods), got {record.dims}")
    return members, record


def exceedance(forecasts: xr.Dataset | xr.DataArray, record: xr.DataArray, *,
               probabilities: Sequence[float] | NDArray[np.float64] = EXCEEDANCE,
               period_dim: str = "period") -> xr.Dataset:
    """The value each forecast exceeds with each probability, beside the
    historical record's.

    Parameters
    ----------
    forecasts : xarray.Dataset or DataArray
        Members over ``member`` (a network forecast, whose limits then
        censor the record too, or one table's forecast).
    record : xarray.DataArray
        The historical records over ``period_dim`` and the forecasts' other
        dimensions but cases and members (:func:`historical_records`).
    probabilities : sequence of float
        The exceedance probabilities (default 1 % to 99 %).
    period_dim : str, default "period"
        The record's period dimension.

    Returns
    -------
    xarray.Dataset
        ``forecast`` (..., exceedance, variable) and ``record``
        (..., exceedance, variable): the (1 - p) quantiles of the members
        and of the record (missing records left out).

    Raises
    ------
    ValueError
        If a probability is not strictly between 0 and 1, or the record is
        not over ``period_dim``.

    Examples
    --------
    >>> import pandas as pd
    >>> from zavmodel import Model
    >>> from zavmodel.datasets import example_network
    >>> from zavmodel.forecasts import exceedance, forecast_network, historical_records
    >>> tables = example_network()
    >>> cases = {"Rhine": pd.DataFrame({"rain": [0.3]}, index=[2021]),
    ...          "Meuse": pd.DataFrame({"rain": [-1.2]}, index=[2021])}
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> fc = forecast_network(tables, cases, "flow", model, progress=False)
    >>> records = historical_records(tables, ["flow"])
    >>> table = exceedance(fc, records, probabilities=[0.1, 0.5, 0.9])
    >>> [float(p) for p in table["exceedance"]]
    [0.1, 0.5, 0.9]
    >>> flow = table["forecast"].sel(task="Rhine", case=2021, variable="flow")
    >>> bool(flow.sel(exceedance=0.1) >= flow.sel(exceedance=0.9))
    True
    """
    members, record = _members_and_record(forecasts, record, period_dim)
    p = np.asarray(probabilities, dtype=float)
    if p.ndim != 1 or not ((p > 0) & (p < 1)).all():
        raise ValueError("probabilities are exceedance probabilities strictly between 0 and 1")
    levels = 1.0 - p
    fc = members.quantile(levels, dim="member").assign_coords(quantile=p).rename(quantile="exceedance")
    rec = record.quantile(levels, dim=period_dim, skipna=True).assign_coords(quantile=p).rename(
        quantile="exceedance")
    return xr.Dataset({"forecast": fc, "record": rec})


def terciles(forecasts: xr.Dataset | xr.DataArray, record: xr.DataArray, *,
             period_dim: str = "period") -> xr.Dataset:
    """The probabilities of each forecast falling below, within and above the
    terciles of the historical record.

    Parameters
    ----------
    forecasts : xarray.Dataset or DataArray
        Members over ``member`` (a network forecast, whose limits then
        censor the record too, or one table's forecast).
    record : xarray.DataArray
        The historical records over ``period_dim`` and the forecasts' other
        dimensions but cases and members (:func:`historical_records`).
    period_dim : str, default "period"
        The record's period dimension.

    Returns
    -------
    xarray.Dataset
        ``probability`` (..., category, variable) with categories
        ``below``, ``near`` and ``above`` (summing to one): the fractions of
        the members at or under the lower edge, up to the upper one, and
        above it (NaN where there is no forecast); ``lower_edge`` and
        ``upper_edge``, the record's 1/3 and 2/3 quantiles (of the records
        censored at the limits); and for a network forecast with limits,
        ``left_probability`` and ``right_probability``, the chance of the
        limit (the fraction of the members at or below the left limit, at
        or above the right one: the chance of no flow or no rain) beside
        ``left_limit`` and ``right_limit`` in the data's units.

    Raises
    ------
    ValueError
        If the record is not over ``period_dim``.

    Notes
    -----
    The limit counts as the field reports it. Where a third or more of the
    record lies at the left limit (a dry season), the lower edge is the
    limit and "below normal" is "at the limit": a member at the limit is
    below, so a forecast of no rain shows as the chance below normal;
    where two thirds or more do, both edges are the limit and the middle
    category is empty. The same holds at a right limit for "above". These
    are the categories of the hindcast's tercile scores
    (:func:`zavmodel.hindcast.tercile_scores`, :func:`zavmodel.scores.tercile_edges`).

    Examples
    --------
    >>> import pandas as pd
    >>> from zavmodel import Model
    >>> from zavmodel.datasets import example_network
    >>> from zavmodel.forecasts import forecast_network, historical_records, terciles
    >>> tables = example_network()
    >>> cases = {"Rhine": pd.DataFrame({"rain": [0.3]}, index=[2021]),
    ...          "Meuse": pd.DataFrame({"rain": [-1.2]}, index=[2021])}
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> fc = forecast_network(tables, cases, "flow", model, progress=False)
    >>> records = historical_records(tables, ["flow"])
    >>> chances = terciles(fc, records)["probability"].sel(task="Rhine", case=2021, variable="flow")
    >>> [str(c) for c in chances["category"].values]
    ['below', 'near', 'above']
    >>> round(float(chances.sum()), 6)
    1.0
    """
    members, record = _members_and_record(forecasts, record, period_dim)
    limited = isinstance(forecasts, xr.Dataset) and "left_limit" in forecasts
    left = forecasts["left_limit"] if limited else xr.DataArray(-np.inf)
    right = forecasts["right_limit"] if limited else xr.DataArray(np.inf)
    # Chunked (a forecast store's) arrays are computed chunk by chunk.
    edges = xr.apply_ufunc(tercile_edges, record, left, right, input_core_dims=[[period_dim], [], []],
                           output_core_dims=[["edge"]], vectorize=True, dask="parallelized",
                           output_dtypes=[np.float64],
                           dask_gufunc_kwargs={"output_sizes": {"edge": 2}, "allow_rechunk": True})
    lower, upper = edges.isel(edge=0, drop=True), edges.isel(edge=1, drop=True)
    probability = xr.apply_ufunc(tercile_probabilities, members, edges, right,
                                 input_core_dims=[["member"], ["edge"], []], output_core_dims=[["category"]],
                                 dask="parallelized", output_dtypes=[np.float64],
                                 dask_gufunc_kwargs={"output_sizes": {"category": 3}, "allow_rechunk": True})
    probability = probability.assign_coords(category=["below", "near", "above"]).transpose(
        *[d for d in members.dims if d != "member" and d != "variable"], "category", "variable")
    # No forecast (a task without that case): no probabilities.
    present = members.notnull().any("member")
    out = xr.Dataset({"probability": probability.where(present), "lower_edge": lower, "upper_edge": upper})
    if limited:
        out["left_probability"] = (members <= left).mean("member").where(present & np.isfinite(left))
        out["right_probability"] = (members >= right).mean("member").where(present & np.isfinite(right))
        out["left_limit"], out["right_limit"] = left, right
    return out
