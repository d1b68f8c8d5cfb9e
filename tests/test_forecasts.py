"""Forecasts of a collection of tables: each table's as it is alone under its
derived seed, in memory, from a store, and after the caller is killed."""

import dataclasses
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pandas as pd
import pytest
import xarray as xr

from zavmodel import Model
from zavmodel._seeds import task_seed
from zavmodel.forecasts import forecast_network

pytest.importorskip("zarr")

MODEL = Model(burn_in=10, chain_length=100, chains=2, seed=3, left={"y": -1.0}, check_convergence=False)


def _table(seed, start, periods, extra=False):
    rng = np.random.default_rng(seed)
    x, w = rng.normal(size=(2, periods))
    df = pd.DataFrame({"x": x, "y": 0.8 * x + 0.3 * w + 0.5 * rng.normal(size=periods)},
                      index=pd.RangeIndex(start, start + periods, name="year"))
    if extra:
        df["w"] = w
    return df


def _network():
    """Three tables, one with a predictor of its own; cases of one or two
    seasons each, the Meuse's with no predictand column."""
    tables = {"Rhine": _table(0, 1990, 12), "Mosel": _table(1, 1992, 12, extra=True),
              "Meuse": _table(2, 1990, 10)}
    cases = {"Rhine": pd.DataFrame({"x": [0.3, -2.5], "y": np.nan}, index=[2002, 2003]),
             "Mosel": pd.DataFrame({"x": [1.0], "w": [0.2], "y": [5.0]}, index=[2004]),
             "Meuse": pd.DataFrame({"x": [-0.1]}, index=[2000])}
    return tables, cases


def _alone(tables, cases, model):
    """Each table's own forecast of its cases, under the seed of its task."""
    out = {}
    for i, key in enumerate(tables):
        fit = dataclasses.replace(model, seed=task_seed(model.seed, i)).fit(tables[key], progress=False)
        cs = cases[key].assign(y=np.nan)
        out[key] = fit.forecast(cs[[c for c in tables[key].columns]], progress=False).sel(variable=["y"])
    return out


def _check_alone(fc, alone):
    for key, own in alone.items():
        got = fc.sel(task=key, case=own["case"].values)
        assert np.array_equal(got["forecast"].transpose("case", "member", "variable").values, own.values)
        for side in ("left_probability", "right_probability"):
            assert np.array_equal(got[side].values, own[side].values)
        assert int(got["has_case"].sum()) == own.sizes["case"] == int(fc["has_case"].sel(task=key).sum())


@pytest.fixture(scope="module")
def alone():
    return _alone(*_network(), MODEL)


def test_a_network_forecast_is_each_tables_own_in_memory_and_from_a_store(alone, tmp_path):
    fc = forecast_network(*_network(), "y", MODEL)
    assert fc["forecast"].dims == ("task", "case", "member", "variable")
    assert list(fc["seed"].values) == [task_seed(3, i) for i in range(3)]
    assert (fc["forecast"].min() >= -1.0) and list(fc["left_limit"].values[:, 0]) == [-1.0] * 3
    _check_alone(fc, alone)
    stored = forecast_network(*_network(), "y", MODEL, store=tmp_path / "fc.zarr", parallel=False)
    _check_alone(stored.load(), alone)
    totals = []
    again = forecast_network(*_network(), "y", MODEL, store=tmp_path / "fc.zarr",
                             progress=lambda d, t: totals.append(t))
    assert set(totals) == {0}  # a finished store reruns nothing
    _check_alone(again.load(), alone)


def test_a_store_of_another_run_is_refused(tmp_path):
    tables, cases = _network()
    forecast_network(tables, cases, "y", MODEL, store=tmp_path / "fc.zarr")
    with pytest.raises(ValueError, match=r"another run: its model differs \(seed: 3 in the store, 4 now\)"):
        forecast_network(tables, cases, "y", dataclasses.replace(MODEL, seed=4), store=tmp_path / "fc.zarr")
    cases["Rhine"] = cases["Rhine"].assign(x=[0.0, 0.0])
    with pytest.raises(ValueError, match="its input"):
        forecast_network(tables, cases, "y", MODEL, store=tmp_path / "fc.zarr")
    from zavmodel.hindcast import leave_one_out
    with pytest.raises(ValueError, match="another run"):
        leave_one_out(tables, "y", MODEL, store=tmp_path / "fc.zarr")


@pytest.mark.parametrize("bad, match", [
    (lambda c: {k: v for k, v in c.items() if k != "Meuse"}, "have no cases"),
    (lambda c: {**c, "Oder": c["Meuse"]}, "not in the collection"),
    (lambda c: {**c, "Meuse": c["Meuse"].iloc[:0]}, "no case to forecast"),
])
def test_bad_cases_are_refused_before_any_fit(bad, match, monkeypatch):
    monkeypatch.setattr(Model, "fit", lambda *a, **k: pytest.fail("fitted"))
    tables, cases = _network()
    with pytest.raises(ValueError, match=match):
        forecast_network(tables, bad(cases), "y", MODEL)


_CALLER = """
import sys, dataclasses
sys.path.insert(0, "tests")
from test_forecasts import _network, LONG
from zavmodel.forecasts import forecast_network
forecast_network(*_network(), "y", LONG, store=sys.argv[1], parallel=False)
"""
# Fits of a second or so each: the caller is killed after the first.
LONG = dataclasses.replace(MODEL, chain_length=30000)


def test_a_caller_killed_mid_run_resumes_to_each_tables_own_forecast(tmp_path):
    path = tmp_path / "fc.zarr"
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    child = subprocess.Popen([sys.executable, "-c", _CALLER, str(path)], cwd=root, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 120
        while child.poll() is None and time.monotonic() < deadline:
            try:
                if int(xr.open_zarr(path, consolidated=False)["done"].sum()) >= 1:
                    break
            except Exception:  # noqa: BLE001 - not yet made
                pass
            time.sleep(0.02)
        assert child.poll() is None, child.stderr.read()
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=60)
    finally:
        child.kill()
        child.wait()
    finished = int(xr.open_zarr(path, consolidated=False)["done"].sum())
    calls = []
    fc = forecast_network(*_network(), "y", LONG, store=path, progress=lambda d, t: calls.append(t))
    assert 1 <= finished < 3 and calls[0] == 3 - finished
    _check_alone(fc.load(), _alone(*_network(), LONG))


def test_exceedance_and_terciles_beside_the_record():
    from zavmodel.forecasts import exceedance, historical_records, terciles

    tables, cases = _network()
    fc = forecast_network(tables, cases, "y", MODEL)
    records = historical_records(tables, ["y"])
    assert records.dims == ("task", "period", "variable") and int(records.notnull().sum()) == 34
    table = exceedance(fc, records)
    assert table["forecast"].sizes["exceedance"] == 99
    members = np.clip(fc["forecast"].sel(task="Rhine", case=2002, variable="y").values, -1.0, None)
    for p in (0.01, 0.5, 0.9):  # exceeded with probability p by the members: scipy's quantile 1 - p
        got = float(table["forecast"].sel(task="Rhine", case=2002, variable="y", exceedance=p))
        assert got == pytest.approx(np.quantile(members, 1 - p))
        assert float(table["record"].sel(task="Meuse", variable="y", exceedance=p)) == pytest.approx(
            np.quantile(np.clip(tables["Meuse"]["y"], -1.0, None), 1 - p))
    chances = terciles(fc, records)["probability"].sel(task="Rhine", case=2002, variable="y")
    lo, hi = np.quantile(np.clip(tables["Rhine"]["y"], -1.0, None), [1 / 3, 2 / 3])
    assert chances.values == pytest.approx([(members < lo).mean(), ((members >= lo) & (members <= hi)).mean(),
                                            (members > hi).mean()])


def test_the_command_line_forecasts_links_and_tabulates_a_network(tmp_path, capsys):
    from zavmodel.cli import main

    tables, cases = _network()
    paths = []
    for key, table in tables.items():
        table.to_csv(tmp_path / f"{key}.csv")
        paths.append(tmp_path / f"{key}.csv")
    rows = pd.concat([c.assign(task=k) for k, c in cases.items()]).drop(columns="y").rename_axis("case")
    rows.to_csv(tmp_path / "cases.csv")
    common = ["-p", "y", "--left", "y=-1", "--burn-in", "10", "--chain-length", "100", "--chains", "2",
              "--seed", "3"]
    argv = ["forecast", *paths, tmp_path / "cases.csv", *common]
    assert main([str(a) for a in [*argv, "-o", tmp_path / "fc.nc", "--store", tmp_path / "fc.zarr"]]) == 0
    assert main([str(a) for a in [*argv, "-o", tmp_path / "linked.nc", "--reorder", "--exceedance",
                                   tmp_path / "exc.csv", "--terciles", tmp_path / "terc.csv"]]) == 0
    plain = xr.open_dataset(tmp_path / "fc.nc")["forecast"].load()
    linked = xr.open_dataset(tmp_path / "linked.nc")["forecast"].load()
    own = _alone(tables, cases, MODEL)["Rhine"]
    # The tables reach the command through CSV, which some pandas versions
    # read back a last bit off: the same forecast to rounding.
    np.testing.assert_allclose(plain.sel(task="Rhine", case=[2002, 2003]).transpose("case", "member",
                                                                                     "variable").values,
                               own.values, rtol=1e-12, atol=1e-12)
    assert np.array_equal(np.sort(plain.values, axis=plain.dims.index("member")),
                          np.sort(linked.values, axis=linked.dims.index("member")), equal_nan=True)
    assert not np.array_equal(plain.values, linked.values, equal_nan=True)
    exc = pd.read_csv(tmp_path / "exc.csv")
    assert len(exc) == 4 * 99 and {"forecast", "record"} <= set(exc.columns)  # 4 cases of the network
    terc = pd.read_csv(tmp_path / "terc.csv")
    np.testing.assert_allclose(terc[["below", "near", "above"]].sum(axis=1), 1.0)
    assert len(terc) == 4 and (terc["lower_edge"] < terc["upper_edge"]).all()


def test_the_command_line_merges_candidates_by_their_hindcast_stores(tmp_path, capsys):
    from zavmodel.cli import main

    tables, cases = _network()
    common = ["-p", "y", "--left", "y=-1", "--burn-in", "10", "--chain-length", "100", "--chains", "2",
              "--seed", "3"]
    for name, cols in {"with_x": ["x", "y"], "with_w": ["w", "y"]}.items():
        paths = []
        for key, table in tables.items():
            (tmp_path / name).mkdir(exist_ok=True)
            table.assign(w=table.get("w", table["x"] * 0.5))[cols].to_csv(tmp_path / name / f"{key}.csv")
            paths.append(tmp_path / name / f"{key}.csv")
        assert main([str(a) for a in ["hindcast", *paths, "--store", tmp_path / f"{name}.zarr", *common]]) == 0
    full = []
    for key, table in tables.items():
        table.assign(w=table.get("w", table["x"] * 0.5)).to_csv(tmp_path / f"{key}.csv")
        full.append(tmp_path / f"{key}.csv")
    rows = pd.concat([c.assign(task=k, w=0.1) for k, c in cases.items()]).drop(columns="y").rename_axis("case")
    rows.to_csv(tmp_path / "cases.csv")
    assert main([str(a) for a in ["forecast", *full, tmp_path / "cases.csv", *common, "-o", tmp_path / "m.nc",
                                   "--merge", tmp_path / "with_x.zarr", tmp_path / "with_w.zarr"]]) == 0
    merged = xr.open_dataset(tmp_path / "m.nc")["forecast"]
    assert merged.dims == ("task", "case", "member", "variable") and merged.sizes["task"] == 3
    assert int(merged.notnull().any("member").sum()) == 4  # the network's four cases
