"""The report's bootstrap: its block length from the records'
autocorrelation unless given, its confidence level stated and settable;
the summary with the network's fractions."""

import numpy as np
import pandas as pd
import pytest
import xarray as xr

from zavmodel._report import block_length
from zavmodel.cli import main

pytest.importorskip("zarr")
pytest.importorskip("scoringrules")


def _records(r, periods=400, seed=0):
    """An AR(1) record of lag-1 autocorrelation r, as a hindcast holds it."""
    rng = np.random.default_rng(seed)
    x = np.zeros(periods)
    for t in range(1, periods):
        x[t] = r * x[t - 1] + rng.normal()
    return xr.Dataset({"observed": (("period", "variable"), x[:, None])})


@pytest.mark.parametrize(("r", "block"), [(0.75, 7), (0.0, 1), (-0.5, 1)])
def test_the_default_block_follows_the_records_autocorrelation(r, block):
    # 400 periods: the estimate of r has a standard error of about
    # sqrt((1 - r**2) / 400) = 0.033; at r = 0.75 the rule gives 7 for
    # estimates between 0.715 and 0.75, this seed's (0.739) among them.
    assert block_length(_records(r)) == block


def test_the_report_states_its_level_and_block_and_the_networks_fractions(tmp_path, capsys):
    rng = np.random.default_rng(3)
    paths = []
    for site in ("a", "b"):
        x = rng.normal(size=14)
        pd.DataFrame({"x": x, "y": 0.8 * x + 0.4 * rng.normal(size=14)},
                     index=pd.RangeIndex(1990, 2004, name="year")).to_csv(tmp_path / f"{site}.csv")
        paths.append(str(tmp_path / f"{site}.csv"))
    store = str(tmp_path / "h.zarr")
    assert main(["hindcast", *paths, "-p", "y", "--chains", "2", "--burn-in", "10", "--chain-length", "80",
                 "--seed", "1", "--no-check", "--store", store]) == 0
    assert main(["score", store, "--report", str(tmp_path / "r"), "--block", "3", "--level", "0.8"]) == 0
    confidence = pd.read_csv(tmp_path / "r" / "confidence.csv")
    assert (confidence["level"] == 0.8).all() and (confidence["block"] == 3).all()
    summary = pd.read_csv(tmp_path / "r" / "summary.csv")
    assert list(summary["task"]) == ["a", "b", "network"]
    network = summary.set_index("task").loc["network"]
    for column in ("skilful", "reliable", "sharper"):
        assert network[column] == pytest.approx(summary[column].iloc[:2].astype(float).mean())
    assert main(["score", store, "--level", "1.5"]) == 2
    assert "a confidence level lies strictly between 0 and 1" in capsys.readouterr().err
