"""Every array a stored result depends on is checksummed: the records and
their flags written at the store's creation, the coordinates, and each
unit's data. A deleted chunk of ``observed`` is refused by the scores and
written again by a rerun; a truncated chunk of the units' checksums costs
only its unit. Either way the repaired store equals the undisturbed one,
bit for bit."""

import pathlib
import warnings

import numpy as np
import pandas as pd
import pytest

from zavmodel import Model
from zavmodel.hindcast import leave_one_out, open_hindcast

pytest.importorskip("zarr")

MODEL = Model(burn_in=10, chain_length=80, chains=2, seed=3, left={"y": -1.0}, check_convergence=False)


def _tables():
    rng = np.random.default_rng(8)
    out = {}
    for key in ("a", "b"):
        x = rng.normal(size=10)
        out[key] = pd.DataFrame({"x": x, "y": np.maximum(0.7 * x + 0.5 * rng.normal(size=10), -1.0)},
                                index=pd.RangeIndex(2000, 2010, name="year"))
    return out


def _files(path):
    root = pathlib.Path(path)
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def _run(store):
    """The hindcast into ``store``; the folds it ran and its warnings."""
    folds = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        leave_one_out(_tables(), "y", MODEL, store=str(store), folds_per_unit=5,
                      progress=lambda done, total: folds.append(total))
    return folds[0], [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]


@pytest.fixture
def finished(tmp_path):
    store = tmp_path / "h.zarr"
    assert _run(store)[0] == 20
    return store, _files(store)


def _chunks(store, name):
    return sorted(p for p in (store / name).rglob("*") if p.is_file() and p.name != "zarr.json")


@pytest.mark.parametrize("name", ["observed", "flag", "left_limit", "period"])
def test_a_deleted_chunk_of_a_known_array_is_refused_then_written_again(finished, name):
    store, before = finished
    _chunks(store, name)[0].unlink()
    with pytest.raises(ValueError, match=rf"is damaged: its array '{name}' is missing or changed; run the same "
                                         r"hindcast again"):
        open_hindcast(store)
    ran, said = _run(store)
    assert ran == 0  # no fold runs again: the array comes from the input
    assert any(f"its array '{name}' was missing or changed" in w for w in said)
    assert _files(store) == before
    open_hindcast(store)


def test_a_truncated_checksum_chunk_costs_only_its_unit(finished):
    store, before = finished
    chunk = _chunks(store, "checksum")[1]
    chunk.write_bytes(chunk.read_bytes()[:3])
    ran, said = _run(store)
    assert ran == 5  # the folds of one unit
    assert any("1 unit marked done" in w and "flag or checksum unreadable" in w for w in said)
    assert _files(store) == before


def test_a_wait_on_a_stores_lock_is_said_once_then_refused_in_time(tmp_path, monkeypatch):
    import fcntl
    import os

    from zavmodel._run import _store

    monkeypatch.setattr(_store, "_LOCK_TELL_SECONDS", 0.05)
    monkeypatch.setattr(_store, "_LOCK_SECONDS", 0.4)
    path = str(tmp_path / "h.zarr")
    lock = tmp_path / ".h.zarr.zavmodel-lock"
    lock.write_text("4242 elsewhere\n")
    held = os.open(lock, os.O_RDWR)
    fcntl.flock(held, fcntl.LOCK_EX)  # another open file: another holder
    try:
        with pytest.warns(RuntimeWarning, match=r"waiting for the store .*h\.zarr, which process 4242 on host "
                                                r"elsewhere is making or resuming") as said, \
                pytest.raises(ValueError, match="is being made by process 4242 on host elsewhere"):
            with _store._locked(path):
                pass
        assert len([w for w in said if "waiting" in str(w.message)]) == 1
    finally:
        os.close(held)
