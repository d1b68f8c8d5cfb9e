"""The caller's arrays made into what ``PyZAV`` takes.

``PyZAV`` accepts writable float64 / int32 buffers of exact shapes and refuses
anything else. These helpers take any array-like, copy it into a new
C-ordered, writable array of the right type (the caller's array is never
referenced) and check its shape, raising a ``ValueError`` that names the
argument.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np
import pandas as pd
import xarray as xr
from numpy.typing import ArrayLike, NDArray

from zavmodel.flags import VALID_FLAGS

__all__ = ["as_cases", "as_flagged_table", "as_vector", "check_flags", "is_table"]


def _copy(values: ArrayLike, dtype: type) -> NDArray[Any]:
    return np.array(values, dtype=dtype, order="C", copy=True)


def as_flagged_table(obs: ArrayLike, cm: ArrayLike) -> tuple[NDArray[np.float64], NDArray[np.int32]]:
    """A table ``obs`` (n, T) as float64 and its flags ``cm`` as int32, of the
    same shape."""
    obs_arr = _copy(obs, np.float64)
    if obs_arr.ndim != 2:
        raise ValueError(f"obs must be two-dimensional (variables x periods), got shape {obs_arr.shape}")
    cm_arr = _copy(cm, np.int32)
    if cm_arr.shape != obs_arr.shape:
        raise ValueError(f"cm must have the shape of obs {obs_arr.shape}, got {cm_arr.shape}")
    return obs_arr, cm_arr


def check_flags(cm: NDArray[np.int32]) -> None:
    """Refuse a table of flags holding anything but the four data flags,
    naming the first bad cell."""
    bad = ~np.isin(cm, VALID_FLAGS)
    if bad.any():
        i, j = np.argwhere(bad)[0]
        raise ValueError(f"cm[{i}, {j}] = {cm[i, j]} is not a data flag (1, 2, 3 or 4)")


def as_vector(name: str, values: ArrayLike, n: int) -> NDArray[np.float64]:
    """One float64 value per variable, shape (n,)."""
    arr = _copy(values, np.float64)
    if arr.shape != (n,):
        raise ValueError(f"{name} must have shape ({n},), got {arr.shape}")
    return arr


def as_cases(
    predictors: ArrayLike | None, pcm: ArrayLike | None, n: int
) -> tuple[NDArray[np.float64], NDArray[np.int32]] | None:
    """Cases to forecast, one per row, and their flags, both (m, n); None
    when there are no predictors.

    A single case may be given as an (n,) array, and one (n,) row of flags
    applies to every case.
    """
    if predictors is None:
        if pcm is not None:
            raise ValueError("pcm given without predictors")
        return None
    cases = _copy(predictors, np.float64)
    if cases.ndim == 1:
        cases = cases[None, :]
    if cases.ndim != 2 or cases.shape[1] != n:
        raise ValueError(f"predictors must have shape (m, {n}), got {np.shape(predictors)}")
    if pcm is None:
        raise ValueError("predictors given without pcm (their flags)")
    flags = _copy(pcm, np.int32)
    if flags.shape == (n,):
        # A writable copy per case: the binding refuses read-only buffers.
        flags = np.repeat(flags[None, :], cases.shape[0], axis=0)
    if flags.shape != cases.shape:
        raise ValueError(f"pcm must have shape {cases.shape} or ({n},), got {np.shape(pcm)}")
    return cases, flags


def is_table(data: Any) -> bool:
    """Whether ``data`` is a table by name, as :class:`zavmodel.Model` takes
    it (a DataFrame, an xarray Dataset or DataArray, a mapping of columns),
    rather than an array by row as ``PyZAV`` takes it."""
    return isinstance(data, (pd.DataFrame, xr.Dataset, xr.DataArray, Mapping))
