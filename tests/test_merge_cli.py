"""``zavmodel forecast --merge``: each candidate forecast with the model its
hindcast store records, the weights printed, and candidates that do not
belong together refused naming what differs."""

import numpy as np
import pandas as pd
import pytest
import xarray as xr

from zavmodel import Model, combine
from zavmodel.cli import main
from zavmodel.forecasts import forecast_network
from zavmodel.hindcast import open_hindcast

pytest.importorskip("zarr")
pytest.importorskip("scoringrules")

RUN = ["--burn-in", "10", "--chain-length", "80", "--chains", "2"]
# Two candidates of other predictors, transforms and limits (the same
# censored records: the upper limit lies above every record).
CANDIDATES = {
    "sst": (["sst"], {"rain": "yeojohnson"}, {"left": {"rain": 0.5}}),
    "soi": (["soi"], {"rain": "logsinh"}, {"left": {"rain": 0.5}, "right": {"rain": 40.0}}),
}


@pytest.fixture(scope="module")
def network(tmp_path_factory):
    """Two sites' rain, censored at 0.5, beside two predictors; each
    candidate's tables and hindcast store; the cases."""
    d = tmp_path_factory.mktemp("merge")
    rng = np.random.default_rng(11)
    sites = {}
    for site in ("north", "south"):
        sst, soi = rng.normal(size=(2, 18))
        rain = np.maximum(np.exp(0.5 + 0.6 * sst - 0.3 * soi + 0.5 * rng.normal(size=18)), 0.5).round(3)
        sites[site] = pd.DataFrame({"sst": sst.round(3), "soi": soi.round(3), "rain": rain},
                                   index=pd.RangeIndex(1990, 2008, name="year"))
        sites[site].to_csv(d / f"{site}.csv")
    for name, (predictors, transform, limits) in CANDIDATES.items():
        (d / name).mkdir()
        paths = []
        for site, table in sites.items():
            table[[*predictors, "rain"]].to_csv(d / name / f"{site}.csv")
            paths.append(d / name / f"{site}.csv")
        options = [*(f"--transform={k}={v}" for k, v in transform.items()),
                   *(f"--{side}={k}={v}" for side, by in limits.items() for k, v in by.items())]
        assert main([str(a) for a in ["hindcast", *paths, "-p", "rain", *options, *RUN, "--seed", "4",
                                      "--store", d / f"{name}.zarr"]]) == 0
    pd.DataFrame({"sst": [0.4, -1.2, 0.0], "soi": [-0.5, 0.9, 0.1], "task": ["north", "north", "south"]},
                 index=pd.Index([2008, 2009, 2008], name="case")).to_csv(d / "cases.csv")
    return d, sites


def test_each_candidate_is_forecast_with_its_own_model(network, tmp_path, capsys):
    d, sites = network
    out = tmp_path / "merged.nc"
    argv = ["forecast", d / "north.csv", d / "south.csv", d / "cases.csv", "-p", "rain", "--seed", "9",
            "--merge", d / "sst.zarr", d / "soi.zarr", "-o", out]
    capsys.readouterr()
    assert main([str(a) for a in argv]) == 0
    printed = capsys.readouterr().out
    got = xr.open_dataset(out)["forecast"].load()

    cases = pd.read_csv(d / "cases.csv", index_col=0)
    tables = {k: pd.read_csv(d / f"{k}.csv", index_col=0) for k in sites}
    hindcasts, forecasts = {}, {}
    for name, (predictors, transform, limits) in CANDIDATES.items():
        hindcasts[name] = open_hindcast(d / f"{name}.zarr")
        model = Model(burn_in=10, chain_length=80, chains=2, seed=9, transform=transform, check_convergence=False,
                      **limits)
        forecasts[name] = forecast_network(
            {k: t[[*predictors, "rain"]] for k, t in tables.items()},
            {k: c[predictors] for k, c in cases.groupby("task")}, ["rain"], model, progress=False)
    weights = combine.weights(hindcasts)
    expected = combine.merge_forecasts(forecasts, weights)["forecast"]
    np.testing.assert_allclose(got.transpose(*expected.dims).values, expected.values, rtol=1e-12, equal_nan=True)
    # Each candidate's own limit holds its members; none falls below the lower one.
    assert float(got.min()) >= 0.5
    for site in sites:
        assert site in printed and all(f"{float(w):.3f}" in printed
                                       for w in weights.sel(task=site).values.ravel())


@pytest.mark.parametrize(
    ("candidate", "extra", "message"),
    [
        ("south-only", [], "is a hindcast of the tasks (one table), not of the tables north, south"),
        ("other-data", [], "is a hindcast of other data: its records of task 'north'"),
        ("other-predictand", [], "predicts sst, not rain"),
        ("leave-2-out", [], "differ in their scheme (leave-k-out exclude): 2 against 0"),
        ("sst", ["--transform", "rain=log"], "--transform differs from"),
        ("sst", [], "two candidate stores are named 'sst'"),
    ],
)
def test_candidates_that_do_not_belong_together_are_refused(network, tmp_path, capsys, candidate, extra,
                                                            message):
    d, sites = network
    if candidate == "south-only":
        assert main([str(a) for a in ["hindcast", d / "sst" / "south.csv", "-p", "rain", *RUN, "--seed", "1",
                                      "--store", tmp_path / "x.zarr"]]) == 0
        other = tmp_path / "x.zarr"
    elif candidate == "other-data":
        for site, table in sites.items():
            table.assign(rain=table["rain"] * 2)[["sst", "rain"]].to_csv(tmp_path / f"{site}.csv")
        assert main([str(a) for a in ["hindcast", tmp_path / "north.csv", tmp_path / "south.csv", "-p", "rain",
                                      *RUN, "--seed", "1", "--store", tmp_path / "x.zarr"]]) == 0
        other = tmp_path / "x.zarr"
    elif candidate == "other-predictand":
        assert main([str(a) for a in ["hindcast", d / "sst" / "north.csv", d / "sst" / "south.csv", "-p", "sst",
                                      *RUN, "--seed", "1", "--store", tmp_path / "x.zarr"]]) == 0
        other = tmp_path / "x.zarr"
    elif candidate == "leave-2-out":
        assert main([str(a) for a in ["hindcast", d / "soi" / "north.csv", d / "soi" / "south.csv", "-p", "rain",
                                      *RUN, "--seed", "1", "--exclude", "2", "--store", tmp_path / "x.zarr"]]) == 0
        other = tmp_path / "x.zarr"
    else:
        other = d / "sst.zarr"
    argv = ["forecast", d / "north.csv", d / "south.csv", d / "cases.csv", "-p", "rain", *extra,
            "--merge", d / "sst.zarr", other, "-o", tmp_path / "m.nc"]
    capsys.readouterr()
    assert main([str(a) for a in argv]) == 2
    err = capsys.readouterr().err
    assert message in err and err.count("\n") == 1, err
    assert not (tmp_path / "m.nc").exists()
