"""A finished store on a read-only file system: opened, scored and resumed
without writing a byte (no lock file, no chunk, no metadata).

The tests run as any user, root included (who ignores permission bits), so
the file system is made read-only by refusing, with the error a read-only
mount gives, every call that would create, open for writing, rename or
remove a path in the store's folder; and the folder's files and times are
compared before and after."""

import builtins
import errno
import io
import os
import pathlib
import shutil

import numpy as np
import pandas as pd
import pytest

from zavmodel import Model
from zavmodel.cli import main
from zavmodel.forecasts import forecast_network, open_forecasts
from zavmodel.hindcast import leave_one_out, open_hindcast, score

pytest.importorskip("zarr")
pytest.importorskip("scoringrules")

MODEL = Model(burn_in=10, chain_length=80, chains=2, seed=3, left={"y": -1.0}, check_convergence=False)
_WRITE = os.O_WRONLY | os.O_RDWR | os.O_CREAT | os.O_TRUNC | os.O_APPEND


def _tables():
    rng = np.random.default_rng(8)
    out = {}
    for key in ("a", "b"):
        x = rng.normal(size=10)
        out[key] = pd.DataFrame({"x": x, "y": np.maximum(0.7 * x + 0.5 * rng.normal(size=10), -1.0)},
                                index=pd.RangeIndex(2000, 2010, name="year"))
    return out


def _cases():
    return {key: pd.DataFrame({"x": [x]}, index=pd.Index([2010], name="case")) for key, x in (("a", 0.2), ("b", -0.3))}


def _state(root):
    return {str(p.relative_to(root)): (p.read_bytes() if p.is_file() else None, p.stat().st_mtime_ns)
            for p in sorted(pathlib.Path(root).rglob("*"))}


@pytest.fixture
def read_only(monkeypatch):
    """``read_only(root)``: from then on, writes under ``root`` fail as on
    a read-only mount; the attempts are listed."""
    tried = []

    def make(root):
        root = os.path.realpath(root)

        def inside(path):
            try:
                real = os.path.realpath(os.fspath(path))
            except TypeError:  # a file descriptor
                return False
            return real == root or real.startswith(root + os.sep)

        def refuse(what, path):
            tried.append(f"{what} {path}")
            raise OSError(errno.EROFS, os.strerror(errno.EROFS), os.fspath(path))

        def guard(name, real, *, writes=lambda *a, **k: True, module=os):
            def guarded(path, *args, **kwargs):
                if inside(path) and writes(*args, **kwargs):
                    refuse(name, path)
                return real(path, *args, **kwargs)
            monkeypatch.setattr(module, name, guarded)

        def opens_for_writing(mode="r", *args, **kwargs):
            return any(c in mode for c in "wax+")

        guard("open", os.open, writes=lambda flags, *a, **k: bool(flags & _WRITE))
        for name in ("remove", "unlink", "rmdir", "rename", "replace", "truncate", "utime"):
            guard(name, getattr(os, name))
        # A read-only mount answers a directory made where one stands with
        # EEXIST, as any file system does (the real call gives that): only
        # a new directory is a write.
        for name in ("mkdir", "makedirs"):
            real = getattr(os, name)

            def made(path, *args, _real=real, _name=name, **kwargs):
                if inside(path) and not os.path.lexists(path):
                    refuse(_name, path)
                return _real(path, *args, **kwargs)
            monkeypatch.setattr(os, name, made)
        guard("rmtree", shutil.rmtree, module=shutil)
        opened = builtins.open
        guard("open", opened, writes=opens_for_writing, module=builtins)
        guard("open", opened, writes=opens_for_writing, module=io)
        return tried

    return make


@pytest.fixture(scope="module")
def finished(tmp_path_factory):
    d = tmp_path_factory.mktemp("stores")
    leave_one_out(_tables(), "y", MODEL, store=str(d / "h.zarr"), folds_per_unit=5)
    forecast_network(_tables(), _cases(), "y", MODEL, store=str(d / "fc.zarr"))
    return d


def test_a_finished_store_is_opened_scored_and_resumed_without_a_write(finished, read_only, capsys):
    before = _state(finished)
    expected = score(open_hindcast(str(finished / "h.zarr")))
    tried = read_only(finished)
    got = score(open_hindcast(str(finished / "h.zarr")))
    np.testing.assert_array_equal(got["crps_forecast"].values, expected["crps_forecast"].values)
    open_forecasts(str(finished / "fc.zarr")).load()
    assert main(["score", str(finished / "h.zarr")]) == 0, capsys.readouterr().err
    # Resuming a complete store: nothing to run, nothing written.
    again = leave_one_out(_tables(), "y", MODEL, store=str(finished / "h.zarr"), folds_per_unit=5)
    assert int(again["done"].sum()) == again["done"].size
    forecast_network(_tables(), _cases(), "y", MODEL, store=str(finished / "fc.zarr"))
    assert tried == []
    assert _state(finished) == before
