"""A unit of folds in one call of the core gives each fold exactly what the
fold run by itself gives: forecasts, climatologies and log densities bit for
bit, the same errors and the same convergence warnings."""

import os
import pathlib
import signal
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pandas as pd
import pytest

from zavmodel import Model, _core
from zavmodel.diagnostics import ConvergenceWarning
from zavmodel.hindcast import leave_one_out
from zavmodel.hindcast._leave_one_out import _fold, _table_hindcast, _unit_folds

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _table(periods=16, seed=0):
    """rain (skewed, a quarter at 0), flow (normal, censored below -0.8), temp;
    a few cells missing in each."""
    rng = np.random.default_rng(seed)
    z = rng.multivariate_normal(np.zeros(3), [[1, 0.6, 0.3], [0.6, 1, 0.4], [0.3, 0.4, 1]], size=periods)
    df = pd.DataFrame({"rain": np.maximum(np.exp(0.8 * z[:, 0]) - 0.6, 0.0),
                       "flow": np.maximum(z[:, 1], -0.8), "temp": z[:, 2] + 10},
                      index=pd.RangeIndex(1990, 1990 + periods, name="year"))
    df.iloc[3, 2] = df.iloc[7, 0] = df.iloc[11, 1] = np.nan
    return df


BASE = dict(burn_in=10, chain_length=90, chains=2, seed=5, left={"rain": 0.0, "flow": -0.8},
            check_convergence=False)


def _constant_but_one(df):
    # flow varies in 1995 only: the fold holding it out fails, the others fit.
    return df.assign(flow=np.where(df.index == 1995, 2.0, 1.0)).drop(columns="rain")


CASES = {
    "censored, missing": (dict(), ["flow"], "given_predictors", 0, _table()),
    "log-sinh and Box-Cox": (dict(transform={"rain": "logsinh", "temp": "boxcox"}), ["rain", "flow"],
                             "given_predictors", 0, _table()),
    "given all others": (dict(transform={"rain": "logsinh"}), ["rain"], "given_all_others", 0, _table()),
    "exclude=2": (dict(), ["flow"], "given_predictors", 2, _table(20)),
    "no densities": (dict(), ["flow", "temp"], None, 0, _table()),
    "a fold that cannot fit": (dict(left={}), ["flow"], "given_predictors", 0, _constant_but_one(_table())),
    "convergence check": (dict(check_convergence=True), ["flow"], "given_predictors", 0, _table()),
}


def _each_fold(h, positions, record=True):
    """The folds one by one, as a hindcast ran them before units."""
    out = []
    for p in positions:
        with warnings.catch_warnings(record=record) as caught:
            if record:
                warnings.simplefilter("always")
            try:
                fold = _fold(h, p, 1, lambda: None)
            except Exception as exc:  # noqa: BLE001 - compared below
                out.append((None, exc, caught))
                continue
        out.append((fold, None, caught))
    return out


def _text(caught):
    return [(w.category, str(w.message)) for w in caught]


@pytest.mark.parametrize("case", list(CASES))
def test_a_unit_gives_each_fold_bit_for_bit(case):
    options, predictands, density, exclude, df = CASES[case]
    model = Model(**{**BASE, **options})
    h = _table_hindcast(df, predictands, model, 11, None, density, None, exclude=exclude)
    positions = list(range(df.shape[0]))
    alone = _each_fold(h, positions)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        forecast, climatology, log_density, errors = _unit_folds(h, positions, lambda: None)
    # The warnings of the folds, in the folds' order.
    assert _text(caught) == [t for _, _, w in alone for t in _text(w)]
    if case == "convergence check":
        assert any(issubclass(c, ConvergenceWarning) for c, _ in _text(caught))
    failed = 0
    for k, (fold, exc, _) in enumerate(alone):
        if exc is not None:
            failed += 1
            assert type(errors[k]) is type(exc) and str(errors[k]) == str(exc)
            assert np.isnan(forecast[k]).all() and np.isnan(log_density[k]).all()
            continue
        assert errors[k] is None
        np.testing.assert_array_equal(forecast[k], fold.forecast.transpose("member", "variable").values)
        np.testing.assert_array_equal(climatology[k], fold.climatology.transpose("member", "variable").values)
        np.testing.assert_array_equal(log_density[k], fold.log_density.to_numpy())
    assert failed == (case == "a fold that cannot fit")


def test_convergence_warnings_as_errors_fail_the_same_folds():
    model = Model(**{**BASE, "check_convergence": True})
    h = _table_hindcast(_table(), ["flow"], model, 11, None, "given_predictors", None)
    positions = list(range(16))
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        alone = _each_fold(h, positions, record=False)
        errors = _unit_folds(h, positions, lambda: None)[3]
    assert any(exc is not None for _, exc, _ in alone)
    assert [None if e is None else (type(e), str(e)) for e in errors] == \
        [None if exc is None else (type(exc), str(exc)) for _, exc, _ in alone]


@pytest.mark.parametrize("options", [dict(members=8), dict(on_error="record"), dict(exclude=1)])
def test_a_hindcast_of_units_equals_one_of_single_folds(options):
    """core_lines="log" runs each fold by itself (its chains' lines logged
    fold by fold); the default runs units."""
    df = _constant_but_one(_table()) if options.get("on_error") else _table()
    model = Model(**{**BASE, "left": {}})
    predictand = "flow"
    run = dict(progress=False, **options)
    if options.get("on_error"):
        from zavmodel.hindcast import FoldError

        results = []
        for lines in ("discard", "log"):
            with pytest.raises(FoldError) as info:
                leave_one_out(df, predictand, model, core_lines=lines, **run)
            results.append(info.value.hindcast)
        units, folds = results
    else:
        units = leave_one_out(df, predictand, model, **run)
        folds = leave_one_out(df, predictand, model, core_lines="log", **run)
    assert units.identical(folds)


def test_the_unit_runs_without_the_interpreter_lock():
    """Another Python thread keeps ticking while a unit of long chains runs."""
    model = Model(burn_in=200, chain_length=20000, chains=2, seed=1, check_convergence=False)
    h = _table_hindcast(_table(), ["flow"], model, 11, None, "given_predictors", None)
    ticks, done = [], threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        start = time.perf_counter()
        _unit_folds(h, [0, 1], lambda: None)
        spent = time.perf_counter() - start
    finally:
        done.set()
        ticker.join()
    during = [t for t in ticks if start < t < start + spent]
    # Held, the lock would let the ticker run only at the core's polls (every 200 ms).
    assert spent > 0.2 and len(during) > spent / 0.01


def test_a_check_that_raises_stops_the_unit():
    model = Model(burn_in=200, chain_length=200000, chains=2, seed=1, check_convergence=False)
    h = _table_hindcast(_table(), ["flow"], model, 11, None, "given_predictors", None)
    calls = []

    class Cancelled(Exception):
        pass

    def check():
        calls.append(time.perf_counter())
        if len(calls) > 2:  # the calls before and at the unit's start pass
            raise Cancelled()

    start = time.perf_counter()
    with pytest.raises(Cancelled):
        _unit_folds(h, [0, 1, 2], check)
    assert time.perf_counter() - start < 5


def test_run_folds_refuses_inputs_of_the_wrong_shape():
    args = [3, 2, 10, 1, [4], np.zeros((3, 4)), np.ones((3, 4), dtype=np.int32), np.zeros((1, 3)),
            np.zeros((1, 3)), np.zeros((1, 3)), np.ones((1, 3), dtype=np.int32), np.zeros((1, 3)),
            np.ones((1, 3), dtype=np.int32), [[1]], [[1]], np.zeros((1, 1, 6, 3)), [[]]]
    out = _core.run_folds(*args)
    # A table of zeros has no covariance to draw: the fold's error, handed back.
    assert out["forecast"].shape == (1, 1, 6, 3)
    assert isinstance(out["errors"][0], RuntimeError) and "positive definite" in str(out["errors"][0])
    with pytest.raises(ValueError, match="noise must have shape"):
        _core.run_folds(*args[:15], np.zeros((1, 1, 5, 3)), args[16])
    with pytest.raises(ValueError, match="one sequence per fold"):
        _core.run_folds(*args[:16], [[], []])
    with pytest.raises(ValueError, match="is not a variable index"):
        _core.run_folds(*args[:16], [[(3, [0])]])


# ------------------------------------------------------------------ stores

STORE_MODEL = Model(burn_in=20, chain_length=8000, chains=2, seed=2, left={"flow": -0.8},
                    check_convergence=False)


def store_run(path, core_lines="discard"):
    """Two units of eight folds, each about half a second of chains, after
    some 0.7 s of checks and the store's creation (a child process runs
    this too)."""
    return leave_one_out(_table(), "flow", STORE_MODEL, store=path, folds_per_unit=8, progress=False,
                         parallel=False, core_lines=core_lines)


def _files(path):
    root = pathlib.Path(path)
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


@pytest.fixture(scope="module")
def fold_by_fold_store(tmp_path_factory):
    """The store of the hindcast run fold by fold (its chains' lines logged)."""
    pytest.importorskip("zarr")
    path = tmp_path_factory.mktemp("folds") / "h.zarr"
    store_run(path, core_lines="log")
    return _files(path)


def test_a_store_of_units_is_the_store_of_single_folds(fold_by_fold_store, tmp_path):
    store_run(tmp_path / "h.zarr")
    assert _files(tmp_path / "h.zarr") == fold_by_fold_store


_KILLED = """
import sys
sys.path.insert(0, "tests")
from test_fold_units import store_run
import xarray as xr
xr.Dataset({"a": ("x", [1.0])}).chunk()  # the imports a first call makes
print("ready", flush=True)
store_run(sys.argv[1])
"""


def test_a_caller_killed_inside_a_unit_leaves_a_store_the_rerun_makes_undisturbed(fold_by_fold_store,
                                                                                    tmp_path):
    # Instants spread over the store's creation and its two units.
    for k, delay in enumerate(np.linspace(0.3, 2.0, 6)):
        path = tmp_path / f"k{k}.zarr"
        child = subprocess.Popen([sys.executable, "-c", _KILLED, str(path)], cwd=ROOT, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
        try:
            assert child.stdout.readline() == b"ready\n"
            time.sleep(delay)
            child.send_signal(signal.SIGKILL)
        finally:
            child.kill()
            child.wait()
        store_run(path)  # the same call
        assert _files(path) == fold_by_fold_store, f"killed {delay:.2f} s after the imports"
