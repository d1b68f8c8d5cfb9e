"""The results of a run over a collection (a hindcast, forecasts) kept in a
Zarr store: written unit by unit where the work runs, resumable, refused
when mixed with another run.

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

A store is made whole or not at all. At a path, the template is written into
a hidden sibling folder (``.NAME.zavmodel-partial-...``) and renamed into
place once complete, under a lock (the sibling file ``.NAME.zavmodel-lock``,
held with ``flock`` and naming the holder's pid and host, so that the kernel
releases the hold of a process that died): a kill at any instant leaves no
store or a whole one, and the next call removes the partial siblings left
behind. Two processes making one store at once take turns: the second finds
the first's store and resumes it. A Zarr store object is marked unfinished
until its template is complete, and an unfinished one is made again.

Each unit records beside its ``done`` flag a ``checksum`` of what it wrote.
A resume reads back every unit it would skip and runs again those whose data
are missing, unreadable or differ from their checksum (a unit whose flag or
checksum cannot be read among them: the others keep theirs), with a warning
saying how many and why; :func:`open_store` of a damaged store names the
damaged units and the remedy. What the store holds from its creation (the
coordinates and the arrays known before any fit: the records, their flags,
the limits, the seeds) is checksummed too, array by array, in the
attribute ``known_checksums``: :func:`open_store` refuses a store where one
of them is missing or changed, naming it, and a resume writes it again
from the input, bit for bit, without running any unit.

A store records its ``kind`` (``"hindcast"`` or ``"forecasts"``; a store
without one is a hindcast's): each kind is opened by its own opener, and a
store of one kind is refused by the other's.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import hashlib
import json
import os
import secrets
import shutil
import socket
import time
import warnings
from collections.abc import Iterator, Mapping
from typing import Any, cast

import numpy as np
import pandas as pd
import xarray as xr

from zavmodel._typing import StoreLike
from zavmodel.model._tables import label_text

__all__ = ["CHECKSUM", "DONE", "OPENERS", "StoreLike", "fingerprint", "open_store", "prepare_store",
           "remove_stray", "store_kind", "store_path", "stored_per_unit", "stored_seed", "unit_checksum",
           "write_region"]

#: The array of unit flags: 1 where a unit's data are written and none of its
#: folds failed.
DONE = "done"
#: The array of the units' checksums of what they wrote (0: none yet).
CHECKSUM = "checksum"
#: The arrays each unit of a hindcast store made before stores recorded
#: theirs (``unit_arrays``) writes, which its checksum covers.
_HINDCAST_UNIT_ARRAYS = ("forecast", "climatology", "log_density", "error")
#: The public opener of each kind of store, which a refusal names.
OPENERS = {"hindcast": "zavmodel.hindcast.open_hindcast", "forecasts": "zavmodel.forecasts.open_forecasts"}
#: What marks a store as one of this package's (the name kept from when only
#: hindcasts had stores), and its layout.
_FORMAT_KEY, _FORMAT = "zavmodel_hindcast", 2
#: The attribute of the checksums of the arrays written at creation.
_KNOWN_KEY = "known_checksums"
#: What marks a store object whose template is not yet complete.
_UNFINISHED_KEY = "zavmodel_hindcast_unfinished"
# Siblings of a store at a path: its lock, and folders of a creation (or a
# removal) under way or interrupted.
_LOCK, _PARTIAL = ".zavmodel-lock", ".zavmodel-partial-"
# How long a call waits for another process making the same store.
_LOCK_SECONDS = 600.0
#: How long a wait for a store's lock goes unsaid.
_LOCK_TELL_SECONDS = 1.0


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
    "kind": "kind (a hindcast or forecasts)",
    "exclude": "periods excluded on either side of each held-out one",
    "method": "method (exact, or psis: importance sampling of one fit)",
    "k_threshold": "Pareto k-hat threshold of refits",
}


def store_kind(attrs: Mapping[str, Any]) -> str:
    """The kind of result a store holds, by its attributes (a store made
    before stores recorded their kind holds a hindcast)."""
    return str(attrs.get("kind", "hindcast"))


def _noun(attrs: Mapping[str, Any] | None) -> str:
    """What a message calls a store of these attributes."""
    return "forecast" if attrs is not None and store_kind(attrs) == "forecasts" else "hindcast"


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
        if os.path.isdir(store) and os.listdir(store):
            # Out of the way at once, then removed: a kill meanwhile leaves
            # a partial sibling, never half a store.
            trash = _partial(store)
            os.rename(store, trash)
            shutil.rmtree(trash)
        elif os.path.isdir(store):
            os.rmdir(store)
        elif os.path.exists(store):
            os.remove(store)
        return
    import zarr

    zarr.open_group(store, mode="w")  # emptied


def _group_attrs(store: StoreLike) -> dict[str, Any] | None:
    """The attributes of the Zarr group at ``store``, or None where there is none."""
    try:
        import zarr

        return dict(zarr.open_group(store, mode="r").attrs)
    except Exception:  # noqa: BLE001 - not a Zarr group at all
        return None


def _attrs(store: StoreLike) -> dict[str, Any] | None:
    """The store's attributes if it is one of this package's hindcasts (of
    this layout, and complete)."""
    attrs = _group_attrs(store)
    return attrs if attrs is not None and attrs.get(_FORMAT_KEY) == _FORMAT else None


def _ours(attrs: dict[str, Any] | None) -> bool:
    """Whether a group with these attributes was made by this package (of
    any layout, finished or not): only such a group is ever removed."""
    return attrs is not None and (_FORMAT_KEY in attrs or _UNFINISHED_KEY in attrs)


def _sibling(path: str, kind: str) -> str:
    head, name = os.path.split(path)
    return os.path.join(head, f".{name}{kind}")


def _host() -> str:
    return socket.gethostname()


@contextlib.contextmanager
def _locked(path: str) -> Iterator[None]:
    """Holds the lock of the store at ``path``: a sibling file locked with
    ``flock``, which the kernel releases when its holder dies, so a hold is
    never stale. The holder writes its pid and host into it and removes it
    when done; a waiter that locked a file already removed tries again."""
    lock = _sibling(path, _LOCK)
    os.makedirs(os.path.dirname(lock) or ".", exist_ok=True)
    began = time.monotonic()
    deadline = began + _LOCK_SECONDS
    told = False
    while True:
        fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o644)
        try:
            while True:
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except OSError as e:
                    if e.errno not in (errno.EAGAIN, errno.EACCES):
                        raise
                    now = time.monotonic()
                    if now > deadline or (not told and now - began > _LOCK_TELL_SECONDS):
                        holder = os.pread(fd, 200, 0).decode(errors="replace").split()
                        who = (f"process {holder[0]} on host {holder[1]}" if len(holder) == 2
                               else "another process")
                        if now > deadline:
                            raise ValueError(f"the store {path} is being made by {who}; wait for it to "
                                             f"finish, then run again") from None
                        told = True  # a wait said once, not silent for minutes
                        warnings.warn(f"waiting for the store {path}, which {who} is making or resuming "
                                      f"(up to {_LOCK_SECONDS:.0f} s)", RuntimeWarning, stacklevel=4)
                    time.sleep(0.02)
            try:
                same = os.fstat(fd).st_ino == os.stat(lock).st_ino
            except FileNotFoundError:
                same = False
            if same:
                break
        except BaseException:
            os.close(fd)
            raise
        os.close(fd)
    try:
        os.ftruncate(fd, 0)
        os.pwrite(fd, f"{os.getpid()} {_host()}\n".encode(), 0)
        yield
    finally:
        with contextlib.suppress(OSError):
            os.remove(lock)
        os.close(fd)


def _remove_partial(path: str) -> None:
    """Removes what interrupted creations and removals of the store at
    ``path`` left beside it (called under the store's lock: none is under
    way)."""
    head, name = os.path.split(path)
    prefix = f".{name}{_PARTIAL}"
    for entry in os.listdir(head or "."):
        if entry.startswith(prefix):
            shutil.rmtree(os.path.join(head, entry), ignore_errors=True)


def _partial(path: str) -> str:
    return _sibling(path, f"{_PARTIAL}{_host()}-{os.getpid()}-{secrets.token_hex(4)}")


def prepare_store(store: StoreLike, template: xr.Dataset, encoding: Mapping[str, Any], *,
                  overwrite: bool) -> np.ndarray:
    """Make the store from ``template``, or check that the existing one was
    made by the same run; returns the ``done`` flags of the units, cleared
    for the units whose data do not read back as written (a warning says
    which and why).

    The template's NumPy-backed arrays (coordinates, what is known before
    any fit, the zeroed ``done`` flags and checksums) are written; its
    Dask-backed arrays only as metadata, for the units to fill. Its
    attributes must hold every setting compared on resuming. At a path, the
    store is made in a sibling folder and renamed into place, under the
    store's lock.

    Raises
    ------
    ValueError
        If something that is not a hindcast store of this package stands at
        ``store`` (even with ``overwrite``: it is never removed), the store
        was made with other settings or input (the message names what
        differs) and ``overwrite`` is false, or the store lacks one of its
        arrays.
    """
    if isinstance(store, str):
        if not overwrite:
            done = _complete(store, template)
            if done is not None:
                return done
        with _locked(store):
            _remove_partial(store)
            return _prepare(store, template, encoding, overwrite)
    return _prepare(store, template, encoding, overwrite)


def _complete(store: str, template: xr.Dataset) -> np.ndarray | None:
    """The ``done`` flags of the store at ``store`` if it is finished, made
    by this run and whole, read without the lock (nothing written: a
    finished store on a read-only file system resumes); None otherwise, for
    the locked path to decide. A finished store is never written again
    without ``overwrite``, so reading it unlocked is safe."""
    if not os.path.isdir(store):
        return None
    try:
        attrs = _attrs(store)
        if attrs is None or any(_comparable(attrs.get(name)) != _comparable(template.attrs.get(name))
                                for name in _RUN_SETTINGS):
            return None
        import zarr

        flags = _array(zarr.open_group(store, mode="r", use_consolidated=False), DONE, store)
        if not np.asarray(flags[...]).all():
            return None  # units left to run: checked once, under the lock
        if _damaged_known(store):
            return None
        done, damaged = _verified(store, store)
    except Exception:  # noqa: BLE001 - anything amiss: the locked path says what
        return None
    return done if not damaged and done.all() else None


def _prepare(store: StoreLike, template: xr.Dataset, encoding: Mapping[str, Any], overwrite: bool) -> np.ndarray:
    where = store if isinstance(store, str) else type(store).__name__
    noun = _noun(template.attrs)
    if _exists(store):
        found = _group_attrs(store)
        empty_dir = isinstance(store, str) and os.path.isdir(store) and not os.listdir(store)
        if not _ours(found) and not empty_dir:
            # Never removed, even with overwrite: it may be anything.
            raise ValueError(f"{where} exists and is not a {noun} store of zavmodel: choose another path")
        attrs = _attrs(store)
        if attrs is None and found is not None and _UNFINISHED_KEY not in found and not overwrite:
            version = found.get("zavmodel_version", "another version")
            raise ValueError(f"the {noun} store {where} has store format {found.get(_FORMAT_KEY)!r} (made by "
                             f"zavmodel {version}); this zavmodel reads format {_FORMAT}: pass overwrite=True "
                             f"to make it afresh, or resume it with the zavmodel that made it")
        if attrs is not None and not overwrite:
            differ = [(name, what) for name, what in _RUN_SETTINGS.items()
                      if _comparable(attrs.get(name)) != _comparable(template.attrs.get(name))]
            if differ:
                name, what = differ[0]
                shown = _difference(attrs.get(name), template.attrs.get(name))
                raise ValueError(
                    f"the {noun} store {where} was made by another run: its {what} differs "
                    f"({shown}); run with the same data and settings to resume it, "
                    f"or pass overwrite=True to start afresh")
            changed = _damaged_known(store)
            if changed:
                _write_known(store, template, encoding, changed)
                warnings.warn(f"the {noun} store {where}: its {_names_text(changed)} "
                              f"{'were' if len(changed) > 1 else 'was'} missing or changed, and "
                              f"{'are' if len(changed) > 1 else 'is'} written again from the input",
                              RuntimeWarning, stacklevel=4)
            done, damaged = _verified(store, where)
            if damaged:
                warnings.warn(f"the {noun} store {where}: {_damage_text(store, damaged, attrs)}; "
                              f"{'they run' if len(damaged) > 1 else 'it runs'} again", RuntimeWarning,
                              stacklevel=4)
            return done
        # An unfinished store of this package, an empty folder, or overwrite.
        _remove(store)
    template = template.assign_attrs({_FORMAT_KEY: _FORMAT})
    with warnings.catch_warnings():
        # Zarr format 3 does not define consolidated metadata yet; xarray
        # writes it anyway, for faster opening.
        warnings.filterwarnings("ignore", message=".*[Cc]onsolidated metadata", category=UserWarning)
        import zarr

        if isinstance(store, str):
            partial = _partial(store)
            try:
                template.to_zarr(partial, mode="w-", compute=False, encoding=dict(encoding), consolidated=True)
                group = zarr.open_group(partial, mode="r+", use_consolidated=False)
                group.attrs.update({_KNOWN_KEY: _known_checksums(group, _known_names(template))})
                zarr.consolidate_metadata(partial)
                os.rename(partial, store)
            finally:
                shutil.rmtree(partial, ignore_errors=True)
        else:
            unfinished = template.assign_attrs({_UNFINISHED_KEY: True})
            del unfinished.attrs[_FORMAT_KEY]
            unfinished.to_zarr(store, mode="w", compute=False, encoding=dict(encoding), consolidated=False)
            group = zarr.open_group(store, mode="r+")
            group.attrs.update({_FORMAT_KEY: _FORMAT,
                                _KNOWN_KEY: _known_checksums(group, _known_names(template))})
            group.attrs.__delitem__(_UNFINISHED_KEY)
            zarr.consolidate_metadata(store)
    return np.zeros(template[DONE].shape, dtype=bool)


def unit_checksum(arrays: Mapping[str, np.ndarray], names: tuple[str, ...]) -> int:
    """The checksum of what a unit writes (``names``: the arrays a store's
    ``unit_arrays`` attribute lists), as its arrays read back: numbers by their
    float64 bytes, texts by their characters; a positive int64 (0 marks
    none)."""
    digest = hashlib.blake2b(digest_size=8)
    for name in names:
        value = np.asarray(arrays[name])
        if value.dtype.kind in "OUT":
            digest.update("\0".join(str(v) for v in value.ravel()).encode())
        else:
            digest.update(np.ascontiguousarray(value, dtype=np.float64).tobytes())
        digest.update(repr(value.shape).encode())
    return int.from_bytes(digest.digest(), "little") >> 1 or 1


def _array(group: Any, name: str, where: StoreLike) -> Any:
    try:
        return group[name]
    except Exception:  # noqa: BLE001 - missing, or metadata unreadable
        raise ValueError(f"the {_noun(dict(group.attrs))} store {where} is damaged: its array {name!r} is "
                         f"missing or unreadable; "
                         f"pass overwrite=True (--overwrite) to make it afresh") from None


def _verified(store: StoreLike, where: StoreLike) -> tuple[np.ndarray, list[tuple[int, int, str]]]:
    """The units' ``done`` flags, cleared where a unit's data are missing,
    unreadable or differ from its checksum; and those units with what is
    wrong."""
    import zarr

    # What is there, not what the consolidated metadata say was made.
    group = zarr.open_group(store, mode="r", use_consolidated=False)
    attrs = dict(group.attrs)
    flags, checksums = _array(group, DONE, where), _array(group, CHECKSUM, where)
    unreadable: list[tuple[int, int, str]] = []
    try:
        done = np.asarray(flags[...]).astype(bool)
        sums = np.asarray(checksums[...])
    except Exception:  # noqa: BLE001 - a chunk unreadable: unit by unit, the others kept
        done = np.zeros(flags.shape, dtype=bool)
        sums = np.zeros(flags.shape, dtype=np.int64)
        for i, b in np.ndindex(*flags.shape):
            try:
                done[i, b], sums[i, b] = bool(flags[i, b]), int(checksums[i, b])
            except Exception as exc:  # noqa: BLE001 - this unit's flag or checksum lost
                unreadable.append((i, b, f"its flag or checksum unreadable ({type(exc).__name__})"))
    names = _unit_arrays(attrs)
    arrays = {name: _array(group, name, where) for name in names}
    n_periods = arrays["error"].shape[1]
    fold = _per_unit(attrs, n_periods)
    damaged = unreadable
    for i, b in zip(*np.nonzero(done)):
        region = (slice(int(i), int(i) + 1), slice(b * fold, min((b + 1) * fold, n_periods)))
        try:
            read = {name: array[region] for name, array in arrays.items()}
        except Exception as exc:  # noqa: BLE001 - a damaged chunk
            damaged.append((int(i), int(b), f"unreadable ({type(exc).__name__})"))
            continue
        if unit_checksum(read, names) != int(sums[i, b]):
            damaged.append((int(i), int(b), "missing or changed"))
    for i, b, _ in damaged:
        done[i, b] = False
    return done, damaged


def _known_names(template: xr.Dataset) -> list[str]:
    """The arrays a store holds from its creation: the coordinates and the
    NumPy-backed data (not what the units write, nor their flags and
    checksums)."""
    filled = {DONE, CHECKSUM, *_unit_arrays(template.attrs)}
    return [str(name) for name, v in template.variables.items() if v.chunks is None and name not in filled]


def _array_checksum(values: Any) -> str:
    """The checksum of an array as Zarr holds it: its bytes, type and
    shape; texts by their characters."""
    value = np.asarray(values)
    digest = hashlib.blake2b(digest_size=8)
    if value.dtype.kind in "OUTS":
        digest.update("\0".join(str(v) for v in value.ravel()).encode())
    else:
        digest.update(value.dtype.str.encode())
        digest.update(np.ascontiguousarray(value).tobytes())
    digest.update(repr(value.shape).encode())
    return digest.hexdigest()


def _known_checksums(group: Any, names: list[str]) -> dict[str, str]:
    return {name: _array_checksum(group[name][...]) for name in names}


def _damaged_known(store: StoreLike) -> list[str]:
    """The arrays written at the store's creation that are missing,
    unreadable or not as written (none for a store made before they were
    checksummed)."""
    import zarr

    group = zarr.open_group(store, mode="r", use_consolidated=False)
    recorded = cast(dict[str, str], dict(group.attrs).get(_KNOWN_KEY, {}))
    damaged = []
    for name, checksum in recorded.items():
        try:
            same = _array_checksum(cast(Any, group[name])[...]) == checksum
        except Exception:  # noqa: BLE001 - missing or unreadable
            same = False
        if not same:
            damaged.append(name)
    return damaged


def _write_known(store: StoreLike, template: xr.Dataset, encoding: Mapping[str, Any], names: list[str]) -> None:
    """Writes the arrays ``names`` of the store again as its creation wrote
    them: the template written aside, its arrays copied in as stored."""
    import zarr

    scratch = _partial(store) if isinstance(store, str) else None
    aside: Any = scratch if scratch is not None else zarr.storage.MemoryStore()
    try:
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", message=".*[Cc]onsolidated metadata", category=UserWarning)
            template.to_zarr(aside, mode="w-", compute=False, encoding=dict(encoding), consolidated=False)
        source = zarr.open_group(aside, mode="r", use_consolidated=False)
        target = zarr.open_group(store, mode="r+", use_consolidated=False)
        for name in names:
            cast(Any, target[name])[...] = cast(Any, source[name])[...]
    finally:
        if scratch is not None:
            shutil.rmtree(scratch, ignore_errors=True)


def _names_text(names: list[str]) -> str:
    return f"array{'s' if len(names) > 1 else ''} {', '.join(map(repr, names))}"


def _unit_arrays(attrs: Mapping[str, Any]) -> tuple[str, ...]:
    """The arrays each unit of a store writes, as its attributes list them."""
    return tuple(str(name) for name in cast(list[str], attrs.get("unit_arrays", _HINDCAST_UNIT_ARRAYS)))


def _per_unit(attrs: Mapping[str, Any], n: int) -> int:
    """The positions along a store's unit dimension that one unit covers: a
    hindcast's folds per unit, or all of them (one unit per task)."""
    return int(str(attrs["folds_per_unit"])) if "folds_per_unit" in attrs else max(n, 1)


def _unit_label(store: StoreLike, attrs: Mapping[str, Any], unit: tuple[int, int]) -> str:
    """A unit as a message names it: its task's key and its periods."""
    coords = _open(store).coords
    i, b = unit
    dim = attrs.get("unit_dim", "period")
    fold = _per_unit(attrs, coords[dim].size)
    periods = coords[dim].to_index()[b * fold:(b + 1) * fold]
    span = (f"{dim} {label_text(periods[0])}" if len(periods) == 1
            else f"{dim}s {label_text(periods[0])} to {label_text(periods[-1])}")
    if attrs.get("single_table"):
        return span
    levels = attrs.get("task_levels") or [attrs["task_dim"]]
    key = tuple(coords[level].to_index()[i] for level in levels)
    key = tuple(k.item() if isinstance(k, np.generic) else k for k in key)
    return f"task {label_text(key if len(key) > 1 else key[0])}, {span}"


def _damage_text(store: StoreLike, damaged: list[tuple[int, int, str]], attrs: Mapping[str, Any]) -> str:
    """The damaged units for a message: how many, then each by its task and
    periods."""
    shown = [f"{_unit_label(store, attrs, (i, b))}: {why}" for i, b, why in damaged[:5]]
    more = f" and {len(damaged) - 5} more" if len(damaged) > 5 else ""
    one = len(damaged) == 1
    return (f"{len(damaged)} {'unit' if one else 'units'} marked done {'has' if one else 'have'} data missing, "
            f"unreadable or not as written ({'; '.join(shown)}{more})")


def _open(store: StoreLike) -> xr.Dataset:
    """The store opened lazily, by its consolidated metadata where it has them."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=".*[Cc]onsolidated metadata", category=RuntimeWarning)
        return xr.open_zarr(store, consolidated=None)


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
    """The master seed the store at ``store`` was made with, or None
    where no store of zavmodel stands (a run with a drawn seed
    resumes with it).

    Examples
    --------
    >>> stored_seed(os.path.join(scratch, "no-such.zarr")) is None
    True
    """
    attrs = _attrs(store)
    return None if attrs is None else int(attrs["seed"])


def stored_per_unit(store: StoreLike) -> int | None:
    """The folds per unit of the hindcast store at ``store``, or None where
    no store of zavmodel stands or it records none (a run that does not
    choose its units resumes with the store's).

    Examples
    --------
    >>> stored_per_unit(os.path.join(scratch, "no-such.zarr")) is None
    True
    """
    attrs = _attrs(store)
    return None if attrs is None or "folds_per_unit" not in attrs else int(str(attrs["folds_per_unit"]))


def remove_stray(store: StoreLike, since: float) -> None:
    """Removes from the store at a path the temporary files of chunk writes
    that a killed process left (Zarr writes a chunk to ``NAME.*.partial``
    and renames it into place), those made before ``since`` (a
    ``time.time()``): a write under way elsewhere takes moments, not the
    length of a call."""
    if not isinstance(store, str) or not os.path.isdir(store):
        return
    for head, _, names in os.walk(store):
        for name in names:
            if name.endswith(".partial"):
                path = os.path.join(head, name)
                with contextlib.suppress(OSError):
                    if os.stat(path).st_mtime < since:
                        os.remove(path)


def write_region(store: StoreLike, data: xr.Dataset, region: Mapping[str, slice],
                 done: Mapping[str, slice] | None, names: tuple[str, ...]) -> None:
    """Writes ``data`` into ``region`` of the store with (if ``done`` is
    given) the unit's checksum of it, then the unit's flag at ``done``: in
    that order, so that a unit interrupted while writing has no flag, a
    flagged unit always has its checksum, and one whose data are lost later
    is found out.

    The arrays are written straight into the store's Zarr arrays, which the
    template made with their encodings (the unit's arrays are floats, ints
    and strings that need none), side by side through Zarr's asynchronous
    interface: one open of the group per unit and one wait for all its
    arrays, then one for the flag."""
    import asyncio

    import zarr.api.asynchronous as zarr_async
    from zarr.core.sync import sync

    writes = [(str(name), variable, region) for name, variable in data.data_vars.items()]
    flag = None
    if done is not None:
        shape = tuple(s.stop - s.start for s in done.values())
        checksum = unit_checksum({name: data[name].values for name in names}, names)
        writes.append((CHECKSUM, xr.DataArray(np.full(shape, checksum, dtype=np.int64), dims=tuple(done)), done))
        flag = xr.DataArray(np.ones(shape, dtype=np.int8), dims=tuple(done))

    key = _made(store)
    arrays: dict[str, Any] = _OPENED.get(key, {}) if key is not None else {}

    async def put(group: Any, name: str, values: xr.DataArray, where: Mapping[str, slice]) -> None:
        array = arrays.get(name)
        if array is None:
            array = arrays[name] = await group.getitem(name)
        dims = list(getattr(array.metadata, "dimension_names", None) or array.attrs["_ARRAY_DIMENSIONS"])
        await array.setitem(tuple(where.get(d, slice(None)) for d in dims), values.transpose(*dims).values)

    async def write() -> None:
        wanted = [w[0] for w in writes] + ([DONE] if flag is not None else [])
        group = None
        if any(name not in arrays for name in wanted):
            group = await zarr_async.open_group(store=store, mode="r+", use_consolidated=False)
        # The arrays side by side, then the flag once they are all in place.
        await asyncio.gather(*(put(group, *w) for w in writes))
        if flag is not None and done is not None:
            await put(group, DONE, flag, done)

    sync(write())
    if key is not None:
        while len(_OPENED) >= 8 and key not in _OPENED:
            _OPENED.pop(next(iter(_OPENED)))
        _OPENED[key] = arrays


# The arrays of the stores this process wrote into lately, by store (its
# path and when its metadata was written: a store made again is another).
_OPENED: dict[tuple[str, int, int], dict[str, Any]] = {}


def _made(store: StoreLike) -> tuple[str, int, int] | None:
    if not isinstance(store, str):
        return None
    try:
        status = os.stat(os.path.join(store, "zarr.json"))
    except OSError:
        return None
    return store, status.st_ino, status.st_mtime_ns


def open_store(store: StoreLike, kind: str, *, verify: bool = True) -> xr.Dataset:
    """The store of a result of ``kind`` opened lazily (Dask arrays), in the
    form its workflow returns it: a collection's over its task dimension, one
    table's without one; first, with ``verify``, every unit marked done read
    back and compared with its checksum.

    Raises
    ------
    ValueError
        If ``store`` is no store of zavmodel, holds another kind (naming its
        opener), or is damaged (naming the units and the remedy).
    """
    store = store_path(store)
    attrs = _attrs(store)
    noun = "forecast" if kind == "forecasts" else kind
    if attrs is None:
        found = _group_attrs(store)
        if found is not None and _FORMAT_KEY in found:
            raise ValueError(f"{store} is a {noun} store of another version of zavmodel ({_FORMAT_KEY} "
                             f"{found[_FORMAT_KEY]!r}, now {_FORMAT}); make it again with this version")
        raise ValueError(f"{store} is not a {noun} store of zavmodel"
                         + ("" if found is None else " (a Zarr store without its attributes)"))
    held = store_kind(attrs)
    if held != kind:
        raise ValueError(f"{store} holds {'a hindcast' if held == 'hindcast' else held}, not "
                         f"{'a hindcast' if kind == 'hindcast' else kind}: open it with {OPENERS.get(held, held)}")
    if verify:
        changed = _damaged_known(store)
        if changed:
            raise ValueError(f"the {noun} store {store} is damaged: its {_names_text(changed)} "
                             f"{'are' if len(changed) > 1 else 'is'} missing or changed; run the same {noun} "
                             f"again to write {'them' if len(changed) > 1 else 'it'} from the input")
        _, damaged = _verified(store, store)
        if damaged:
            raise ValueError(f"the {noun} store {store} is damaged: {_damage_text(store, damaged, attrs)}; "
                             f"run the same {noun} again to redo them")
    ds = _open(store)
    task_dim = attrs["task_dim"]
    levels = attrs.get("task_levels")
    if levels:
        ds = ds.set_xindex(levels)
    if attrs.get("single_table"):
        ds = ds.isel({task_dim: 0}, drop=True).drop_vars(levels or [], errors="ignore")
    return ds
