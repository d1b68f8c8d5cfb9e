"""The limit in a forecast's terciles: in a dry season (half the record at
no rain) the chance of no rain shows, as "below normal" and beside the
terciles, and the command's table carries it with the limit itself."""

import numpy as np
import pandas as pd
import pytest
import xarray as xr

from zavmodel import Model
from zavmodel.cli import main
from zavmodel.forecasts import forecast_network, historical_records, terciles

MODEL = Model(burn_in=10, chain_length=110, chains=2, seed=5, left={"rain": 0.0}, check_convergence=False)


@pytest.fixture(scope="module")
def dry():
    """25 seasons, 13 of them (52 %) without rain."""
    rng = np.random.default_rng(3)
    soi = rng.normal(size=25)
    rain = np.maximum(0.0, 0.3 + 1.5 * soi + rng.normal(size=25))
    rain[np.argsort(rain)[:13]] = 0.0
    table = pd.DataFrame({"soi": soi, "rain": rain}, index=pd.RangeIndex(1990, 2015, name="year"))
    cases = pd.DataFrame({"soi": [-1.5, 1.5]}, index=pd.Index([2015, 2016], name="case"))
    return table, cases


def test_the_chance_of_no_rain_is_below_normal_and_shown_beside_the_terciles(dry):
    table, cases = dry
    fc = forecast_network({"a": table}, {"a": cases}, ["rain"], MODEL, progress=False)
    chances = terciles(fc, historical_records({"a": table}, ["rain"]))
    members = fc["forecast"].sel(task="a", variable="rain")
    assert float(chances["lower_edge"].sel(task="a", variable="rain")) == 0.0  # a third or more at the limit
    dry_chance = (members <= 0.0).mean("member").values
    assert dry_chance[0] > 0.5  # a dry case: most members at the limit
    below = chances["probability"].sel(task="a", variable="rain", category="below").values
    np.testing.assert_array_equal(below, dry_chance)
    np.testing.assert_array_equal(chances["left_probability"].sel(task="a", variable="rain").values, dry_chance)
    assert float(chances["left_limit"].sel(task="a", variable="rain")) == 0.0
    np.testing.assert_allclose(chances["probability"].sum("category"), 1.0)


def test_the_command_writes_the_limit_and_its_chance(dry, tmp_path):
    table, cases = dry
    table.to_csv(tmp_path / "a.csv")
    cases.to_csv(tmp_path / "cases.csv")
    assert main([str(a) for a in ["forecast", tmp_path / "a.csv", tmp_path / "cases.csv", "-p", "rain",
                                  "--left", "rain=0", "--burn-in", "10", "--chain-length", "110", "--chains", "2",
                                  "--seed", "5", "--no-check", "-o", tmp_path / "fc.nc",
                                  "--terciles", tmp_path / "t.csv"]]) == 0
    written = pd.read_csv(tmp_path / "t.csv")
    assert {"below", "near", "above", "left_probability", "lower_edge", "upper_edge", "left_limit"} <= set(written)
    assert "right_limit" not in written  # no upper limit: no column
    np.testing.assert_allclose(written["below"], written["left_probability"], atol=1e-6)
    assert (written["left_limit"] == 0.0).all()
    # The ensemble's file holds what the Python forecast does beside its members.
    expected = forecast_network({"a": table}, {"a": cases}, ["rain"], MODEL, progress=False)
    held = xr.open_dataset(tmp_path / "fc.nc").load()
    for name in ("left_probability", "right_probability", "left_limit", "right_limit", "has_case"):
        np.testing.assert_array_equal(held[name].values, expected[name].transpose(*held[name].dims).values)
