"""Hindcasts of collections of tables: labelled by task, streamed into a Zarr
store unit by unit, resumable after a crash of the caller or of a worker."""

import dataclasses
import importlib.util
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import time
import warnings

import numpy as np
import pandas as pd
import pytest
import xarray as xr

from conftest import default_sigint, needs
from zavmodel import Model
from zavmodel._seeds import task_seed
from zavmodel.hindcast import FoldError, fit_fold, leave_one_out, open_hindcast, score
from zavmodel.runner import local_client

pytest.importorskip("zarr")

needs_dask = pytest.mark.skipif(importlib.util.find_spec("distributed") is None, reason="needs dask[distributed]")

MISSING, LEFTCENSORED = 3, 2
MODEL = Model(burn_in=10, chain_length=100, chains=2, seed=3, left={"y": -1.0}, check_convergence=False)


def _table(seed, start, periods, extra=False):
    """x (and w) predict y; y has a detection limit at -1 and a gap."""
    rng = np.random.default_rng(seed)
    x, w = rng.normal(size=(2, periods))
    df = pd.DataFrame({"x": x, "y": 0.8 * x + 0.3 * w + 0.5 * rng.normal(size=periods)},
                      index=pd.RangeIndex(start, start + periods, name="year"))
    if extra:
        df["w"] = w
    df.iloc[3, 1] = np.nan
    return df


def _network():
    """Three tables over different periods, one with a predictor of its own."""
    return {("Rhine", "DJF"): _table(0, 1990, 12), ("Rhine", "MAM"): _table(1, 1992, 12, extra=True),
            ("Meuse", "DJF"): _table(2, 1990, 10)}


def _plain(ds):
    """``ds`` without its attributes (whose drop_attrs warns on a MultiIndex)."""
    ds = ds.copy()
    ds.attrs = {}
    return ds


def _files(path):
    """Every file of a store by its path inside it, with its bytes."""
    root = pathlib.Path(path)
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


@pytest.fixture(scope="module")
def in_memory():
    return leave_one_out(_network(), "y", MODEL, folds_per_unit=4)


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    path = tmp_path_factory.mktemp("stores") / "network.zarr"
    return path, leave_one_out(_network(), "y", MODEL, folds_per_unit=4, store=path)


def test_a_collection_is_labelled_by_task_over_the_union_of_periods(in_memory):
    h = in_memory
    assert dict(h["forecast"].sizes) == {"task": 3, "period": 14, "member": 2 * 80, "variable": 1}
    assert h["period"].values.tolist() == list(range(1990, 2004))
    assert h["task_0"].values.tolist() == ["Rhine", "Rhine", "Meuse"]
    assert h["task_1"].values.tolist() == ["DJF", "MAM", "DJF"]
    assert h.attrs["predictors"] == [["x"], ["x", "w"], ["x"]]
    held = h["held_out"].to_pandas()
    assert held.sum(axis=1).tolist() == [12, 12, 10]
    lacking = h.sel(task=("Meuse", "DJF"), period=2002)
    assert not lacking["held_out"] and np.isnan(lacking["forecast"]).all() and lacking["fold_seed"] == -1
    assert (lacking["flag"] == MISSING).all()
    # Task i is the hindcast of its table alone under the seed derived for it.
    for i, (key, table) in enumerate(_network().items()):
        alone = leave_one_out(table, "y", dataclasses.replace(MODEL, seed=task_seed(3, i)))
        own = h.sel(task=key, period=table.index).drop_vars(["held_out", "task", "task_0", "task_1"])
        xr.testing.assert_identical(own.drop_attrs(), alone.drop_attrs())
    # Any fold alone, by its task's key.
    fold = fit_fold(_network(), "y", 1995, MODEL, task=("Rhine", "MAM"))
    np.testing.assert_array_equal(fold.forecast.transpose("member", "variable").values,
                                  h["forecast"].sel(task=("Rhine", "MAM"), period=1995).values)


def test_a_dataset_with_a_task_dimension_is_the_same_collection(in_memory):
    keys = list(_network())
    ds = xr.concat([t.to_xarray() for t in _network().values()], dim="task", join="outer")
    ds = ds.assign_coords(xr.Coordinates.from_pandas_multiindex(
        pd.MultiIndex.from_tuples(keys, names=["task_0", "task_1"]), "task"))
    # Only one table has w, and the tables cover different years: NaN
    # elsewhere, each task's table keeps the years it has values for.
    got = leave_one_out(ds, "y", MODEL, folds_per_unit=4, period_dim="year")
    xr.testing.assert_identical(_plain(got), _plain(in_memory))


@needs("scoringrules", "hindcast")
def test_a_store_holds_the_in_memory_hindcast_and_scores_alike(stored, in_memory):
    path, h = stored
    assert isinstance(h["forecast"].data, type(xr.open_zarr(path, consolidated=False)["forecast"].data))  # lazy
    # The forecasts' chunks are the units: one task, four periods.
    assert h["forecast"].data.chunks[:2] == ((1, 1, 1), (4, 4, 4, 2))
    assert h["done"].values.all() and (h["error"] == "").all()
    xr.testing.assert_identical(_plain(h.drop_vars(["error", "done", "checksum"])).load(), _plain(in_memory))
    assert json.loads(h.attrs["model"]) == MODEL.describe() and h.attrs["seed"] == 3 and h.attrs["predictands"] == ["y"]
    s, expected = score(h), score(in_memory)
    assert s["crpss"].dims == ("task", "variable") and s["pit"].dims == ("task", "period", "variable")
    xr.testing.assert_allclose(s.drop_vars("pit"), expected.drop_vars("pit"))
    # The scores of one task are those of its hindcast alone; the PIT is
    # randomised where ranks tie (censored records), so only where it is
    # known does it agree, and the scores taken from it (coverage,
    # reliability) are left out here.
    labels = ["task", "task_0", "task_1"]
    from_pit = ["coverage_50", "coverage_90", "alpha_index", "pit_ks_pvalue", "pit_mean", "pit_variance_ratio",
                "reliable"]
    alone = score(in_memory.sel(task=("Meuse", "DJF"), period=slice(1990, 1999)).drop_vars(["held_out", *labels]))
    xr.testing.assert_allclose(s.sel(task=("Meuse", "DJF")).drop_vars([*labels, *from_pit]).drop_dims("period"),
                               alone.drop_vars(from_pit).drop_dims("period"))


@needs("scoringrules", "hindcast")
def test_a_store_of_one_table_opens_and_scores_as_the_hindcast_in_memory(tmp_path):
    table = _network()[("Meuse", "DJF")]
    h = leave_one_out(table, "y", MODEL, store=tmp_path / "one.zarr")
    assert h["forecast"].dims == ("period", "member", "variable")
    in_memory = leave_one_out(table, "y", MODEL)
    xr.testing.assert_identical(_plain(h[list(in_memory.data_vars)]).load(), _plain(in_memory))
    xr.testing.assert_identical(score(h), score(in_memory))


def test_members_are_thinned_evenly_within_each_chain(in_memory):
    thin = leave_one_out(_network(), "y", MODEL, folds_per_unit=4, members=4)
    # Two from each chain of 80 members: 0 and 40, then 80 and 120.
    np.testing.assert_array_equal(thin["forecast"].values, in_memory["forecast"].isel(member=[0, 40, 80, 120]).values)
    np.testing.assert_array_equal(thin["climatology"].values,
                                  in_memory["climatology"].isel(member=[0, 40, 80, 120]).values)


def test_resuming_runs_only_the_units_not_done(stored, tmp_path):
    path, _ = stored
    copy = tmp_path / "copy.zarr"
    leave_one_out(_network(), "y", MODEL, folds_per_unit=4, store=copy)
    # As if the run had died: two units never flagged done, one of them
    # half written with garbage.
    done = xr.open_zarr(copy, consolidated=False)["done"].values
    done[0, 1] = done[2, 0] = 0
    xr.Dataset({"done": (("task", "unit"), done)}).to_zarr(copy, mode="r+", consolidated=False)
    xr.Dataset({"forecast": (("task", "period", "member", "variable"), np.zeros((1, 4, 160, 1)))}).to_zarr(
        copy, region={"task": slice(0, 1), "period": slice(4, 8)}, consolidated=False)
    calls = []
    leave_one_out(_network(), "y", MODEL, folds_per_unit=4, store=copy,
                  progress=lambda done_, total: calls.append(total))
    assert calls[0] == 4 + 4  # the folds of the two units
    assert _files(copy) == _files(path)


def test_a_store_resumes_with_its_own_units(stored, tmp_path):
    # Made with 4 folds a unit, resumed by a call that does not choose its
    # units: the store's are kept, not the default rule's.
    path, _ = stored
    copy = tmp_path / "copy.zarr"
    leave_one_out(_network(), "y", MODEL, folds_per_unit=4, store=copy)
    done = xr.open_zarr(copy, consolidated=False)["done"].values
    done[0, 1] = 0
    xr.Dataset({"done": (("task", "unit"), done)}).to_zarr(copy, mode="r+", consolidated=False)
    calls = []
    leave_one_out(_network(), "y", MODEL, store=copy, progress=lambda done_, total: calls.append(total))
    assert calls[0] == 4
    assert _files(copy) == _files(path)


def test_a_store_opens_quietly(stored):
    # Its metadata are consolidated when it is made, so xarray finds them
    # without falling back (and warning) whoever opens it.
    path, _ = stored
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert xr.open_zarr(path)["done"].values.all()
        assert open_hindcast(path)["done"].values.all()
    assert not caught, [str(w.message) for w in caught]


@pytest.mark.parametrize(
    "change, match",
    [
        (dict(model=dataclasses.replace(MODEL, chain_length=120)), "its model differs \\(chain_length: 100 in "
                                                                     "the store, 120 now\\)"),
        (dict(model=dataclasses.replace(MODEL, left={"y": -1.5})),
         re.escape("its model differs (left: {'y': -1.0} in the store, {'y': -1.5} now)")),
        (dict(model=dataclasses.replace(MODEL, seed=4)), "its model differs \\(seed: 3 in the store, 4 now\\)"),
        (dict(members=8), "its members kept differs"),
        (dict(data={**_network(), ("Meuse", "DJF"): _table(2, 1990, 11)}), "its input"),
    ],
)
def test_a_store_of_another_run_is_refused(stored, change, match, monkeypatch):
    path, _ = stored
    before = _files(path)
    args = dict(data=_network(), predictands="y", model=MODEL, folds_per_unit=4, store=path)
    with pytest.raises(ValueError, match=match):
        leave_one_out(**{**args, **change})
    assert _files(path) == before


def test_overwrite_starts_afresh_but_never_removes_what_is_not_a_store(tmp_path):
    path = tmp_path / "net.zarr"
    leave_one_out(_network(), "y", MODEL, folds_per_unit=4, store=path, members=2)
    again = leave_one_out(_network(), "y", MODEL, folds_per_unit=4, store=path, members=4, overwrite=True)
    assert again.sizes["member"] == 4
    data = tmp_path / "data"
    data.mkdir()
    (data / "flows.csv").write_text("year,flow\n")
    for where in (data, data / "flows.csv"):
        with pytest.raises(ValueError, match="is not a hindcast store of zavmodel"):
            leave_one_out(_network(), "y", MODEL, store=where, overwrite=True)
    assert (data / "flows.csv").read_text() == "year,flow\n"


def _dataset_with_repeated_keys():
    ds = xr.concat([t[["x", "y"]].to_xarray() for t in _network().values()], dim="task", join="outer")
    return ds.assign_coords(task=["a", "b", "a"])


@pytest.mark.parametrize(
    "data, match",
    [
        ({"Rhine": _table(0, 1990, 12), "Meuse": _table(2, 1990, 10).drop(columns="y")},
         "task 'Meuse': predictands \\['y'\\] is not a variable"),
        (_dataset_with_repeated_keys(), "the task keys repeat: \\['a'\\]"),
        ({"Rhine": _table(0, 1990, 12), ("Meuse", 1): _table(2, 1990, 10)}, "mix tuples"),
    ],
)
def test_bad_collections_are_refused_before_any_fit(data, match, monkeypatch):
    def no_fit(*args, **kwargs):
        raise AssertionError("a fold ran")

    monkeypatch.setattr(Model, "fit", no_fit)
    with pytest.raises(ValueError, match=match):
        leave_one_out(data, "y", MODEL, period_dim="year" if isinstance(data, xr.Dataset) else None)


def test_a_failing_fold_is_recorded_and_retried_alone(tmp_path):
    # Meuse's x is recorded in 1990 and 1991 only: the fold holding out 1990
    # keeps one value of it, without variation.
    network = _network()
    network[("Meuse", "DJF")].loc[1992:, "x"] = np.nan
    path = tmp_path / "net.zarr"
    with pytest.raises(FoldError, match="2 folds of the hindcast failed") as exc:
        leave_one_out(network, "y", MODEL, folds_per_unit=4, store=path, on_error="record")
    assert [(task, period) for task, period, _ in exc.value.failures] == [(("Meuse", "DJF"), 1990),
                                                                           (("Meuse", "DJF"), 1991)]
    h = open_hindcast(path)
    errors = h["error"].sel(task=("Meuse", "DJF")).to_series()
    assert errors[1990].startswith("ValueError: ") and "'x'" in errors[1990] and errors[1992] == ""
    assert int(h["done"].sum()) == 3 * 4 - 1
    assert np.isfinite(h["forecast"].sel(task=("Rhine", "DJF"), period=slice(1990, 2001))).all()
    calls = []
    with pytest.raises(FoldError):
        leave_one_out(network, "y", MODEL, folds_per_unit=4, store=path, on_error="record",
                      progress=lambda done, total: calls.append(total))
    assert calls[0] == 4  # the unit holding the failed folds only


_CALLER = """
import sys
import pandas as pd
sys.path.insert(0, "tests")
from test_network import LONG, _network
from zavmodel.hindcast import leave_one_out
leave_one_out(_network(), "y", LONG, folds_per_unit=1, store=sys.argv[1], parallel=False)
"""
# Folds of a fraction of a second each: 34 of them run for several seconds.
LONG = dataclasses.replace(MODEL, chain_length=8000)


@pytest.fixture(scope="module")
def undisturbed(tmp_path_factory):
    path = tmp_path_factory.mktemp("undisturbed") / "net.zarr"
    leave_one_out(_network(), "y", LONG, folds_per_unit=1, store=path)
    return path


def _done_units(path):
    try:
        return int(xr.open_zarr(path, consolidated=False)["done"].sum())
    except Exception:  # noqa: BLE001 - not yet made
        return 0


@pytest.mark.parametrize("stop", [signal.SIGKILL, signal.SIGINT], ids=["killed", "Ctrl-C"])
def test_a_caller_stopped_mid_run_resumes_to_the_undisturbed_store(stop, undisturbed, tmp_path):
    path = tmp_path / "net.zarr"
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    child = subprocess.Popen([sys.executable, "-c", _CALLER, str(path)], cwd=root, stderr=subprocess.PIPE,
                             preexec_fn=default_sigint)
    try:
        deadline = time.monotonic() + 120
        while _done_units(path) < 3 and child.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        assert child.poll() is None, child.stderr.read()
        child.send_signal(stop)
        child.wait(timeout=60)
        if stop == signal.SIGINT:
            assert "KeyboardInterrupt" in child.stderr.read().decode()
    finally:
        child.kill()
        child.wait()
    finished = _done_units(path)
    calls = []
    leave_one_out(_network(), "y", LONG, folds_per_unit=1, store=path, progress=lambda d, t: calls.append(t))
    assert 3 <= finished < 34 and calls[0] == 34 - finished  # the finished units were not rerun
    assert _files(path) == _files(undisturbed)


@needs_dask
def test_a_worker_killed_mid_run_costs_only_its_units(undisturbed, tmp_path):
    path = tmp_path / "net.zarr"
    with local_client(2) as client:
        pids = list(client.run(os.getpid).values())
        killed = []

        def progress(done, total):
            # Called in this thread between two results: while it waits, the
            # workers finish units whose results nobody has fetched yet;
            # killing one loses them, and the scheduler computes them again.
            if done >= 3 and not killed:
                time.sleep(0.5)
                os.kill(pids[0], signal.SIGKILL)
                killed.append(done)
                time.sleep(0.2)

        leave_one_out(_network(), "y", LONG, folds_per_unit=1, store=path, client=client, progress=progress)
        assert killed and pids[0] not in client.run(os.getpid).values()  # the worker did die
    assert _files(path) == _files(undisturbed)


def test_a_store_resumes_under_other_execution_settings(stored, tmp_path):
    # Begun on two threads of this process with a bar, with two units not
    # done, then resumed serially, logging the core's lines and recording
    # failures: the same store.
    path, _ = stored
    copy = tmp_path / "copy.zarr"
    shutil.copytree(path, copy)
    done = xr.open_zarr(copy, consolidated=False)["done"].values
    done[1, 2] = 0
    xr.Dataset({"done": (("task", "unit"), done)}).to_zarr(copy, mode="r+", consolidated=False)
    resumed = leave_one_out(_network(), "y", MODEL, folds_per_unit=4, store=copy, parallel=False, progress=False,
                            core_lines="log", on_error="record")
    assert resumed["done"].values.all()
    assert _files(copy) == _files(path)


def test_a_store_of_another_format_is_refused_naming_both(stored, tmp_path):
    path, _ = stored
    copy = tmp_path / "old.zarr"
    shutil.copytree(path, copy)
    import zarr

    group = zarr.open_group(copy, mode="r+")
    group.attrs.update({"zavmodel_hindcast": 1, "zavmodel_version": "0.2.0"})
    zarr.consolidate_metadata(copy)
    with pytest.raises(ValueError, match=re.escape("has store format 1 (made by zavmodel 0.2.0); this zavmodel "
                                                   "reads format 2: pass overwrite=True")):
        leave_one_out(_network(), "y", MODEL, folds_per_unit=4, store=copy)
    again = leave_one_out(_network(), "y", MODEL, folds_per_unit=4, store=copy, overwrite=True)
    assert again["done"].values.all()
