"""The type aliases of the package's signatures, in one place."""

from __future__ import annotations

import os
import typing
from collections.abc import Callable, Hashable, Mapping, Sequence
from typing import Any, Literal, TypeAlias, Union

import pandas as pd
import xarray as xr
from numpy.typing import ArrayLike, NDArray

__all__ = [
    "CoreLines",
    "DensityMode",
    "HindcastMethod",
    "Method",
    "OnError",
    "Parallel",
    "PerVariable",
    "ProgressCallback",
    "ProgressOption",
    "StoreLike",
    "TableLike",
    "TransformChoice",
    "TransformOption",
    "choices",
]

#: A table: rows (or the period dimension) are periods, columns variables.
TableLike: TypeAlias = pd.DataFrame | pd.Series | xr.Dataset | xr.DataArray | Mapping[Hashable, Any] | ArrayLike
#: A per-variable option: a mapping or Series by variable name, a sequence in
#: column order, or one value for every variable.
PerVariable: TypeAlias = Mapping[Hashable, Any] | pd.Series | Sequence[Any] | NDArray[Any] | float | None
#: What the ``transform`` option takes: one transform for every variable, or
#: transforms by variable name or in column order (a Transform instance or a name).
TransformChoice: TypeAlias = Any
TransformOption: TypeAlias = (TransformChoice | Mapping[Hashable, TransformChoice] | pd.Series
                              | Sequence[TransformChoice])
#: ``progress(done, total)``.
ProgressCallback: TypeAlias = Callable[[int, int], Any]
#: True for a progress bar, a callable for reports, False or None for nothing.
ProgressOption: TypeAlias = bool | ProgressCallback | None
#: Where the core's progress lines go.
CoreLines: TypeAlias = Literal["discard", "print", "log"]
#: What a failing task does to the run.
OnError: TypeAlias = Literal["raise", "record"]
#: Whether tasks run side by side on threads of this process.
Parallel: TypeAlias = bool | Literal["auto"]
#: A Zarr store: a path, or a store object Zarr takes.
StoreLike: TypeAlias = Union[str, "os.PathLike[str]", Any]
#: The log density a hindcast keeps.
DensityMode: TypeAlias = Literal["given_predictors", "given_all_others"]
#: How a leave-one-out hindcast gets each fold: refitted, or by importance sampling.
HindcastMethod: TypeAlias = Literal["exact", "psis"]
#: The ways of weighing candidate models.
Method: TypeAlias = Literal["stacking", "pseudo-bma", "bma"]


def choices(alias: Any) -> tuple[Any, ...]:
    r"""The values an alias of ``Literal``\ s allows (``bool`` standing for
    True and False), for the checks of the arguments it types.

    >>> choices(OnError), choices(Parallel)
    (('raise', 'record'), (True, False, 'auto'))
    """
    out: list[Any] = []
    for arg in typing.get_args(alias) if typing.get_origin(alias) is not None else (alias,):
        if arg is bool:
            out += [True, False]
        elif typing.get_origin(arg) is Literal:
            out += list(typing.get_args(arg))
        elif typing.get_origin(arg) is not None:
            out += list(choices(arg))
        else:
            out.append(arg)
    return tuple(out)
