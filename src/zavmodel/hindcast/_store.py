"""Hindcasts kept in a Zarr store: written unit by unit where the work runs,
resumable, refused when mixed with another run.

A store is made once, from a template Dataset: the coordinates, the arrays
the caller knows before any fit (written at once) and the arrays the units
fill (only their metadata: shape, chunks, type). Each unit of work then
writes its own region of the filled arrays, whose chunks follow the units so
that no two units ever write one chunk, and only then sets its flag in the
``done`` array (one chunk per unit). A unit stopped while it writes has no
flag and is done again; a finished store is the same, bit for bit, however
often the run was interrupted.

The store's attributes record what made it: the package version, the model,
its seed, the predictands, the layout of the units and a fingerprint of the
input tables. A run pointed at an existing store resumes it only if all of
these agree.
"""

from __future__ import annotations

import hashlib
import json
import os
import shutil
from collections.abc import Mapping
from typing import Any

import numpy as np
import pandas as pd
import xarray as xr

from zavmodel._typing import StoreLike

__all__ = ["DONE", "StoreLike", "fingerprint", "open_hindcast", "prepare_store", "store_path", "stored_seed",
           "write_region"]

#: The array of unit flags: 1 where a unit's data are written and none of its
#: folds failed.
DONE = "done"
#: What marks a store as one of this package's hindcasts, and the version of
#: its layout: 2 records the model field by field.
_FORMAT_KEY, _FORMAT = "zavmodel_hindcast", 2


# Attributes of the store compared on resuming, with what a message calls
# them, the most telling first.
_RUN_SETTINGS = {
    "zavmodel_version": "package version",
    "model": "model",
    "seed": "seed",
    "predictands": "predictands",
    "input": "input (a table, its flags, the periods or the tasks)",
    "density": "density",
    "members": "members kept",
    "folds_per_unit": "folds per unit",
}


def store_path(store: StoreLike) -> StoreLike:
    """A path as an absolute path (the same wherever a worker runs); a Zarr
    store object as it is."""
    if isinstance(store, (str, os.PathLike)):
        return os.path.abspath(os.fspath(store))
    return store


def fingerprint(parts: list[Any]) -> str:
    """SHA-256 of the input: arrays by their bytes, shape and type; pandas
    indexes by their labels; anything else by its repr."""
    digest = hashlib.sha256()
    for part in parts:
        if isinstance(part, pd.Index):
            part = np.asarray([repr(label) for label in part], dtype=object)
        if isinstance(part, np.ndarray) and part.dtype != object:
            digest.update(repr((part.shape, part.dtype.str)).encode())
            digest.update(np.ascontiguousarray(part).tobytes())
        else:
            digest.update(repr(part.tolist() if isinstance(part, np.ndarray) else part).encode())
        digest.update(b"\0")
    return digest.hexdigest()


def _exists(store: StoreLike) -> bool:
    if isinstance(store, str):
        return os.path.exists(store)
    try:
        import zarr

        zarr.open_group(store, mode="r")
    except Exception:  # noqa: BLE001 - no group there
        return False
    return True


def _remove(store: StoreLike) -> None:
    if isinstance(store, str):
        if os.path.isdir(store):
            shutil.rmtree(store)
        elif os.path.exists(store):
            os.remove(store)
        return
    import zarr

    zarr.open_group(store, mode="w")  # emptied


def _attrs(store: StoreLike) -> dict[str, Any] | None:
    """The store's attributes if it is one of this package's hindcasts."""
    try:
        import zarr

        attrs = dict(zarr.open_group(store, mode="r").attrs)
    except Exception:  # noqa: BLE001 - not a Zarr group at all
        return None
    return attrs if isinstance(attrs.get(_FORMAT_KEY), int) else None


def _refuse_old_format(attrs: Mapping[str, Any], where: str) -> None:
    found = attrs.get(_FORMAT_KEY)
    if found != _FORMAT:
        version = attrs.get("zavmodel_version", "an older zavmodel")
        raise ValueError(f"the hindcast store {where} has store format {found} (made by zavmodel {version}); "
                         f"this zavmodel reads format {_FORMAT}: pass overwrite=True to make it afresh, "
                         f"or resume it with the zavmodel that made it")


def prepare_store(store: StoreLike, template: xr.Dataset, encoding: Mapping[str, Any], *,
                  overwrite: bool) -> np.ndarray:
    """Make the store from ``template``, or check that the existing one was
    made by the same run; returns the ``done`` flags of the units.

    The template's NumPy-backed arrays (coordinates, what is known before
    any fit, the zeroed ``done`` flags) are written; its Dask-backed arrays
    only as metadata, for the units to fill. Its attributes must hold every
    setting compared on resuming.

    Raises
    ------
    ValueError
        If something that is not a hindcast store of this package stands at
        ``store`` (even with ``overwrite``: it is never removed), or the
        store was made with other settings or input (the message names what
        differs) and ``overwrite`` is false.
    """
    where = store if isinstance(store, str) else type(store).__name__
    if _exists(store):
        attrs = _attrs(store)
        if attrs is None and not (isinstance(store, str) and os.path.isdir(store) and not os.listdir(store)):
            # Never removed, even with overwrite: it may be anything.
            raise ValueError(f"{where} exists and is not a hindcast store of zavmodel: choose another path")
        if attrs is not None and not overwrite:
            _refuse_old_format(attrs, where)
            differ = [(name, what) for name, what in _RUN_SETTINGS.items()
                      if _comparable(attrs.get(name)) != _comparable(template.attrs.get(name))]
            if differ:
                name, what = differ[0]
                shown = _difference(attrs.get(name), template.attrs.get(name))
                raise ValueError(
                    f"the hindcast store {where} was made by another run: its {what} differs "
                    f"({shown}); run with the same data and settings to resume it, "
                    f"or pass overwrite=True to start afresh")
            return xr.open_zarr(store, consolidated=False)[DONE].values.astype(bool)
        _remove(store)
    template = template.assign_attrs({_FORMAT_KEY: _FORMAT})
    template.to_zarr(store, mode="w", compute=False, encoding=dict(encoding), consolidated=False)
    return np.zeros(template[DONE].shape, dtype=bool)


def _comparable(value: Any) -> Any:
    """Attributes as they read back from a store (lists for tuples)."""
    if isinstance(value, (tuple, list)):
        return [_comparable(v) for v in value]
    if isinstance(value, np.generic):
        return value.item()
    return value


def _described(value: Any) -> Any:
    """A model's description as recorded (a JSON object in a string), as a
    dict; anything else as it is."""
    if isinstance(value, str) and value.startswith("{"):
        try:
            parsed = json.loads(value)
        except ValueError:
            return value
        return parsed if isinstance(parsed, dict) else value
    return value


def _difference(old: Any, new: Any) -> str:
    """What differs, as a message shows it: of two models' descriptions,
    each field that differs with both values whole
    (``"chain_length: 2500 in the store, 3000 now"``)."""
    old, new = _described(old), _described(new)
    if isinstance(old, Mapping) and isinstance(new, Mapping):
        fields = list(new) + [k for k in old if k not in new]
        return "; ".join(f"{k}: {old.get(k, 'none')} in the store, {new.get(k, 'none')} now"
                         for k in fields if old.get(k) != new.get(k))
    return f"{old!r} in the store, {new!r} now"


def stored_seed(store: StoreLike) -> int | None:
    """The master seed the hindcast store at ``store`` was made with, or None
    where no hindcast store of zavmodel stands (a run with a drawn seed
    resumes with it).

    Examples
    --------
    >>> stored_seed(os.path.join(scratch, "no-such.zarr")) is None
    True
    """
    attrs = _attrs(store)
    return None if attrs is None else int(attrs["seed"])


def write_region(store: StoreLike, data: xr.Dataset, region: Mapping[str, slice],
                 done: Mapping[str, slice] | None) -> None:
    """Writes ``data`` into ``region`` of the store, then (if ``done`` is
    given) the unit's flag at ``done``: in that order, so that a unit
    interrupted while writing has no flag."""
    data.to_zarr(store, region=dict(region), consolidated=False)
    if done is not None:
        shape = tuple(s.stop - s.start for s in done.values())
        flag = xr.Dataset({DONE: (tuple(done), np.ones(shape, dtype=np.int8))})
        flag.to_zarr(store, region=dict(done), consolidated=False)


def open_hindcast(store: StoreLike) -> xr.Dataset:
    """A hindcast store opened lazily (Dask arrays), in the form
    :func:`zavmodel.hindcast.leave_one_out` returns it: a collection's
    hindcast over its task dimension, one table's without one.

    Parameters
    ----------
    store : path or Zarr store
        Written by ``leave_one_out(..., store=...)``.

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
        If ``store`` is not a hindcast store of zavmodel.

    Examples
    --------
    >>> from zavmodel.hindcast import open_hindcast
    >>> opened = open_hindcast(store)     # written by leave_one_out(network, "flow", small, store=store)
    >>> opened["forecast"].dims
    ('task', 'period', 'member', 'variable')
    >>> int(opened["done"].sum()) == opened["done"].size     # every unit done
    True
    """
    store = store_path(store)
    attrs = _attrs(store)
    if attrs is None:
        raise ValueError(f"{store} is not a hindcast store of zavmodel")
    ds = xr.open_zarr(store, consolidated=False)
    task_dim = attrs["task_dim"]
    levels = attrs.get("task_levels")
    if levels:
        ds = ds.set_xindex(levels)
    if attrs.get("single_table"):
        ds = ds.isel({task_dim: 0}, drop=True).drop_vars(levels or [], errors="ignore")
    return ds
