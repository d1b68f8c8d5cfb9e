"""The predictands' units, from ``--units`` or a .nc table's own
attributes, carried into every table and dataset the forecast writes."""

import numpy as np
import pandas as pd
import pytest
import xarray as xr

from zavmodel.cli import main

pytest.importorskip("scipy")

SHORT = ["--burn-in", "10", "--chain-length", "60", "--chains", "2", "--seed", "1", "--left", "rain=0",
         "--no-check"]


@pytest.fixture(scope="module")
def d(tmp_path_factory):
    d = tmp_path_factory.mktemp("units")
    rng = np.random.default_rng(0)
    for site in ("a", "b"):
        pd.DataFrame({"rain": rng.gamma(2.0, size=16).round(3), "sst": rng.normal(size=16).round(3)},
                     index=pd.RangeIndex(1991, 2007, name="year")).to_csv(d / f"{site}.csv")
    pd.DataFrame({"sst": [0.1, -0.4], "task": ["a", "b"]}, index=pd.Index([2007, 2008], name="case")) \
        .to_csv(d / "cases.csv")
    pd.DataFrame({"sst": [0.1]}, index=pd.Index([2007], name="case")).to_csv(d / "one.csv")
    table = pd.read_csv(d / "a.csv", index_col=0).to_xarray()
    table["rain"].attrs["units"] = "mm"
    table.to_netcdf(d / "a.nc")
    return d


@pytest.mark.parametrize("given", ["option", "attribute"])
def test_units_reach_every_table_and_dataset_of_a_network_forecast(d, tmp_path, given):
    first, extra = (d / "a.csv", ["--units", "rain=mm"]) if given == "option" else (d / "a.nc", [])
    assert main(["forecast", str(first), str(d / "b.csv"), str(d / "cases.csv"), "-p", "rain", *SHORT, *extra,
                 "-o", str(tmp_path / "o.nc"), "--exceedance", str(tmp_path / "e.csv"),
                 "--terciles", str(tmp_path / "t.csv")]) == 0
    with xr.open_dataset(tmp_path / "o.nc") as ds:
        assert ds["units"].values.tolist() == ["mm"]
        assert ds["forecast"].attrs["units"] == ds["left_limit"].attrs["units"] == "mm"
    for name in ("e.csv", "t.csv"):
        assert set(pd.read_csv(tmp_path / name)["units"]) == {"mm"}


def test_a_single_tables_forecast_carries_the_units(d, tmp_path):
    assert main(["forecast", str(d / "a.nc"), str(d / "one.csv"), "-p", "rain", *SHORT,
                 "-o", str(tmp_path / "o.nc")]) == 0
    with xr.open_dataset(tmp_path / "o.nc") as ds:
        assert ds["units"].values.tolist() == ["mm"] and ds["forecast"].attrs["units"] == "mm"


def test_without_units_nothing_is_added(d, tmp_path):
    assert main(["forecast", str(d / "a.csv"), str(d / "one.csv"), "-p", "rain", *SHORT,
                 "-o", str(tmp_path / "o.nc")]) == 0
    with xr.open_dataset(tmp_path / "o.nc") as ds:
        assert "units" not in ds.coords and "units" not in ds["forecast"].attrs


@pytest.mark.parametrize(("units", "message"), [("flow=ML/d", "--units names 'flow', not a predictand"),
                                                ("rain", "give NAME=UNIT pairs separated by commas")])
def test_units_of_no_predictand_or_without_a_unit_are_refused(d, tmp_path, capsys, units, message):
    assert main(["forecast", str(d / "a.csv"), str(d / "one.csv"), "-p", "rain", *SHORT, "--units", units,
                 "-o", str(tmp_path / "o.nc")]) == 2
    err = capsys.readouterr().err
    assert message in err and err.count("\n") <= 2, err
    assert not list(tmp_path.iterdir())
