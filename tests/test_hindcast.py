"""Leave-one-out hindcasts, their scores, and the demo that runs them."""

import dataclasses
import importlib.util
import re

import numpy as np
import pandas as pd
import pytest
import xarray as xr

from conftest import run_python
from zavmodel.datasets import MONTHS, load_nino12
from zavmodel.hindcast import HindcastFold, fit_fold, leave_one_out, score
from zavmodel.model import Model

OBSERVED = 1

pytest.importorskip("scoringrules")


def _plugin_log_density(obs, t, row, given):
    """Log density of obs[row, t] under the normal conditional on the rows
    `given`, with mean and covariance estimated from the other periods."""
    train = np.delete(obs, t, axis=1)
    m, s = train.mean(axis=1), np.cov(train)
    w = np.linalg.solve(s[np.ix_(given, given)], s[given, row])
    mean = m[row] + w @ (obs[given, t] - m[given])
    var = s[row, row] - s[given, row] @ w
    return -0.5 * np.log(2 * np.pi * var) - 0.5 * (obs[row, t] - mean) ** 2 / var


def test_scores_of_constant_ensembles():
    # The CRPS of an ensemble whose members all equal c is |c - y|. Fold 3's
    # predictand is MISSING: its huge error must stay out of the CRPS. The
    # mean log density averages every value that is not NaN.
    y = np.array([1.0, 2.0, 4.0, 100.0])
    members = 5
    forecast_values = y + [0.5, -0.5, 1.0, 50.0]
    dims = ("period", "member", "variable")
    hindcast = xr.Dataset(
        {"forecast": (dims, np.repeat(forecast_values[:, None, None], members, axis=1)),
         "climatology": (dims, np.full((4, members, 1), 2.0)),
         "observed": (("period", "variable"), y[:, None]),
         "flag": (("period", "variable"), np.array([[1], [1], [1], [3]], np.int32)),
         "log_density": (("period", "variable"), np.array([[-1.0], [np.nan], [-2.0], [-3.0]]))},
        coords={"period": [1991, 1992, 1993, 1994], "variable": ["y"]},
    )
    s = score(hindcast).sel(variable="y")
    np.testing.assert_allclose(s["crps_forecast"], (0.5 + 0.5 + 1.0) / 3)
    np.testing.assert_allclose(s["crps_climatology"], (1.0 + 0.0 + 2.0) / 3)
    np.testing.assert_allclose(s["crpss"], 1 - 2 / 3)
    np.testing.assert_allclose(s["mean_log_density"], -2.0)
    assert s["n_scored"] == 3 and s["n_density"] == 3
    # Every member lies above y in folds 0 and 2 and below it in fold 1.
    pit = s["pit"].values
    assert pit[0] < 1 / 6 and pit[1] > 5 / 6 and pit[2] < 1 / 6 and np.isnan(pit[3])


def _xy(rng, periods, rho):
    x = rng.normal(size=periods)
    return pd.DataFrame({"x": x, "y": rho * x + np.sqrt(1 - rho**2) * rng.normal(size=periods)},
                        index=pd.RangeIndex(1981, 1981 + periods, name="year"))


def test_scores_reward_a_skilful_forecast():
    # y follows x closely (correlation 0.95): forecasts must beat climatology
    # clearly and their intervals must cover about as often as they claim.
    df = _xy(np.random.default_rng(11), 40, 0.95)
    h = leave_one_out(df, "y", Model(burn_in=50, chain_length=650, chains=1, seed=2, check_convergence=False),
                      density=None)
    s = score(h).sel(variable="y")
    # Theory: CRPSS = 1 - sqrt(1 - 0.95**2) = 0.69; correlation 0.95; with 40
    # folds the 90 % coverage has a binomial sd of 0.05.
    assert s["crpss"] > 0.5
    assert s["correlation"] > 0.85
    assert 0.7 <= s["coverage_90"] <= 1.0
    assert 0.25 <= s["coverage_50"] <= 0.75
    assert np.isnan(s["mean_log_density"]) and s["n_density"] == 0


def test_held_out_period_never_reaches_the_fit():
    # Period 1988's predictand is absurd. Had it leaked into the fit, the
    # training mean of y would be near 30 and its spread near 180.
    df = _xy(np.random.default_rng(1), 30, 0.8)
    df.loc[1988, "y"] = 1000.0
    h = leave_one_out(df, "y", Model(burn_in=30, chain_length=330, chains=1, seed=4, check_convergence=False),
                      periods=[1988])
    assert abs(float(h["forecast"].median())) < 5
    assert float(np.ptp(h["forecast"].values)) < 20
    assert float(h["log_density"].squeeze()) < -1000


@pytest.mark.parametrize("density", ["given_predictors", "given_all_others"])
def test_log_densities_condition_on_what_the_mode_says(density):
    # y1 and y2 = 3 * y1 (plus small noise) both depend on x. Given x alone
    # each is uncertain; given the other predictand it is nearly known. The
    # model's values must match the plug-in normal conditional of the
    # training sample for that conditioning set (posterior predictive vs
    # plug-in differ by a few hundredths at T = 40).
    rng = np.random.default_rng(0)
    x = rng.normal(size=40)
    z = 0.6 * x + 0.8 * rng.normal(size=40)
    obs = np.vstack([x, z + 0.1 * rng.normal(size=40), 3 * z + 0.3 * rng.normal(size=40)])
    periods = list(range(0, 40, 4))
    df = pd.DataFrame(obs.T, columns=["x", "y1", "y2"])
    h = leave_one_out(df, ["y1", "y2"], Model(burn_in=50, chain_length=450, chains=2, seed=0, check_convergence=False),
                      periods=periods, density=density)
    got = h["log_density"].values
    given = {1: [0], 2: [0]} if density == "given_predictors" else {1: [0, 2], 2: [0, 1]}
    expected = np.array([[_plugin_log_density(obs, t, j, given[j]) for j in (1, 2)] for t in periods])
    # Conditioning on the wrong set moves the mean by about 2, the wrong row
    # by ln 3 = 1.1.
    np.testing.assert_allclose(got.mean(axis=0), expected.mean(axis=0), atol=0.3)


@pytest.mark.parametrize("folds_per_unit, reported", [(1, [(0, 2), (1, 2), (2, 2)]), (2, [(0, 2), (2, 2)])])
def test_progress_counts_the_folds_of_each_unit(folds_per_unit, reported, capfd):
    calls = []
    leave_one_out(_xy(np.random.default_rng(2), 8, 0.5), "y",
                  Model(burn_in=10, chain_length=60, chains=1, seed=1, check_convergence=False),
                  periods=[1981, 1984], parallel=False, folds_per_unit=folds_per_unit,
                  progress=lambda done, total: calls.append((done, total)))
    assert calls == reported
    assert "Sampling using" not in capfd.readouterr().out  # the model is quiet by default


_ROW = re.compile(r"^  (OCT|NOV|DEC)" + r"\s+(\S+)" * 7 + r"\s+" + r"\s+".join([r"(\d+)"] * 5) + "$", re.M)


def test_demo_runs_end_to_end(tmp_path):
    out = tmp_path / "demo-out"
    proc = run_python("-m", "zavmodel.demo", "--out", str(out), "--first-year", "1950",
                      "--last-year", "1959", "--burn-in", "20", "--chain-length", "140")
    assert proc.returncode == 0, proc.stderr
    report = proc.stdout

    rows = {m.group(1): [float(v) for v in m.groups()[1:]] for m in _ROW.finditer(report)}
    assert sorted(rows) == ["DEC", "NOV", "OCT"], report
    for crps_fc, crps_clim, crpss, corr, in50, in90, mean_ld, *pit in rows.values():
        assert np.isfinite([crps_fc, crps_clim, crpss, corr, in50, in90, mean_ld]).all()
        assert crps_fc > 0 and crps_clim > 0 and crpss <= 1
        assert -1 <= corr <= 1 and 0 <= in50 <= 1 and 0 <= in90 <= 1
        assert sum(pit) == 10  # every year in one fifth
    assert "10 years 1950-1959" in report
    assert re.search(r"censored at or below the limit: fit\s+\d+\.\d+\s+\d+\.\d+", report)
    # Reliability and sharpness per predictand; the censored fit's members
    # reported at the limit.
    assert len(re.findall(r"^    (OCT|NOV|DEC) +alpha index \d\.\d\d, (not )?reliable, 90 % interval "
                          r"\d\.\d\d of", report, re.M)) == 3, report
    limit = re.search(r"censored at or below the limit: fit", report) and re.search(
        r"a left limit of (\d+\.\d) for", report)
    assert re.search(rf"lowest {limit.group(1)}0, \d+% at the limit", report), report
    # The diagnostics of one fold: its parameters and its forecast members,
    # and the verdict (these chains are far too short to pass).
    assert "the model fitted without 1959" in report
    assert re.search(r"worst R-hat \d\.\d{4} \(\S+\), smallest bulk ESS \d+", report)
    assert re.search(r"^    (OCT|NOV|DEC)\s+\d\.\d{4}\s+\d+\s+\d+$", report, re.M)
    assert "ConvergenceWarning: " in report and "longer chain" in report
    # The second candidate: weights by every method that sum to one per
    # month, and the merged scores beside each candidate's.
    weights = re.findall(r"^    (JUN-JUL-AUG|AUG) +(stacking|pseudo-bma|bma)" + r" +(\d\.\d\d)" * 3 + "$",
                         report, re.M)
    assert len(weights) == 6, report
    for method in ("stacking", "pseudo-bma", "bma"):
        rows = [[float(x) for x in row[2:]] for row in weights if row[1] == method]
        np.testing.assert_allclose(np.sum(rows, axis=0), 1.0, atol=0.011)  # two values rounded to 0.01
    assert re.search(r"^    merged" + r" +-?\d\.\d\d" * 6 + "$", report, re.M)

    # The core's lines went to the log, not into the report.
    assert "Sampling using" not in report
    assert "Sampling using 9 time periods" in (out / "core.log").read_text()
    assert (out / "report.txt").read_text() == report
    assert "hindcast: 10/10 folds done" in proc.stderr

    if importlib.util.find_spec("matplotlib") is None:
        assert "matplotlib is not installed" in report
    else:
        png = out / "hindcast_DEC.png"
        assert str(png) in report and "PIT histogram of OCT NOV DEC" in report
        assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize(
    "argv",
    [
        ["--plot-month", "JUN"],
        ["--predictors", "JUN,OCT"],
        ["--burn-in", "100", "--chain-length", "200"],
        ["--censor-quantile", "1.5"],
        ["--predictands", "OCTOBER"],
        ["--chains", "0"],
        ["--second-predictors", "AUG,JUL,JUN"],
        ["--second-predictors", "NOV"],
    ],
)
def test_demo_refuses_bad_options(argv, tmp_path, capsys):
    from zavmodel.demo import main

    with pytest.raises(SystemExit) as exc:
        main(["--out", str(tmp_path), *argv])
    assert exc.value.code == 2
    assert "error" in capsys.readouterr().err


# ------------------------------------------------------------------ by name

PREDICTANDS = ["OCT", "NOV", "DEC"]
# Short chains: the folds' fits are checked here for what they hold, not for
# convergence.
SMALL = dict(burn_in=20, chain_length=240, chains=2, seed=5, check_convergence=False)


@pytest.fixture(scope="module")
def nino_frame():
    """JUN JUL AUG OCT NOV DEC of 1950-1963, one row per year."""
    years, table = load_nino12()
    frame = pd.DataFrame(table, index=pd.Index(years, name="year"), columns=list(MONTHS))
    return frame.loc[1950:1963, ["JUN", "JUL", "AUG", *PREDICTANDS]]


@pytest.fixture(scope="module")
def named_hindcast(nino_frame):
    return leave_one_out(nino_frame, PREDICTANDS, Model(**SMALL), periods=[1950, 1955, 1963], threads=2)


def test_a_hindcast_by_name_is_labelled_and_repeats_its_folds(named_hindcast, nino_frame):
    h = named_hindcast
    members = SMALL["chains"] * (SMALL["chain_length"] - 2 * SMALL["burn_in"])
    assert dict(h.sizes) == {"period": 3, "member": members, "variable": 3}
    assert h["period"].values.tolist() == [1950, 1955, 1963] and h["variable"].values.tolist() == PREDICTANDS
    assert h.attrs["predictors"] == ["JUN", "JUL", "AUG"] and h.attrs["seed"] == 5 and h.attrs["chains"] == 2
    np.testing.assert_array_equal(h["observed"].values, nino_frame.loc[[1950, 1955, 1963], PREDICTANDS].values)
    assert (h["flag"] == OBSERVED).all()
    for name in ("forecast", "climatology", "log_density"):
        assert np.isfinite(h[name].values).all(), name
    assert 15 < float(h["forecast"].mean()) < 30

    # A fold is the model fitted on the other years with the fold's seed,
    # then asked for the held-out year: exactly, by the public calls.
    year = 1955
    seed = int(h["fold_seed"].sel(period=year))
    fit = dataclasses.replace(Model(**SMALL), seed=seed).fit(nino_frame.drop(index=year))
    case = nino_frame.loc[[year]].copy()
    case[PREDICTANDS] = np.nan
    expected = fit.forecast(case).isel(case=0, drop=True).sel(variable=PREDICTANDS)
    np.testing.assert_array_equal(h["forecast"].sel(period=year).values,
                                  expected.transpose("member", "variable").values)
    # fit_fold gives the same fold with its fit; one after the other in this
    # thread, the hindcast gives the same folds as on threads.
    fold = fit_fold(nino_frame, PREDICTANDS, year, Model(**SMALL))
    assert isinstance(fold, HindcastFold) and fold.seed == seed and fold.period == year
    np.testing.assert_array_equal(fold.forecast.transpose("member", "variable").values,
                                  h["forecast"].sel(period=year).values)
    np.testing.assert_array_equal(fold.log_density.values, h["log_density"].sel(period=year).values)
    with pytest.raises(ValueError, match="period 1800 is not in the table's index"):
        fit_fold(nino_frame, PREDICTANDS, 1800, Model(**SMALL))
    serial = leave_one_out(nino_frame, PREDICTANDS, Model(**SMALL), periods=[1963, 1950], parallel=False)
    xr.testing.assert_identical(serial.drop_attrs(), h.sel(period=[1963, 1950]).drop_attrs())


def test_scores_of_a_hindcast_by_name_are_a_table_by_predictand(named_hindcast):
    s = score(named_hindcast)
    table = s.drop_dims("period").to_dataframe()
    assert table.index.tolist() == PREDICTANDS
    assert {"crpss", "correlation", "coverage_90", "mean_log_density", "n_scored"} <= set(table.columns)
    # Every score is finite; the limits are -inf / inf: none.
    assert np.isfinite(table.drop(columns=["left_limit", "right_limit"]).values.astype(float)).all()
    assert np.isinf(table[["left_limit", "right_limit"]].values).all()
    assert (table["crps_forecast"] > 0).all() and (table["crps_climatology"] > 0).all()
    assert (table["crpss"] <= 1).all() and table["correlation"].between(-1, 1).all()
    assert (table["coverage_50"] <= table["coverage_90"]).all() and table["coverage_90"].between(0, 1).all()
    assert (table["n_scored"] == 3).all() and (table["n_density"] == 3).all()
    assert s["pit"].dims == ("period", "variable") and ((0 < s["pit"]) & (s["pit"] < 1)).all()


def test_held_out_cells_by_name_missing_censored_and_a_missing_predictor():
    # x, w predict y (y follows x closely); y has a detection limit at -1.
    rng = np.random.default_rng(5)
    x, w = rng.normal(size=(2, 30))
    y = x + 0.5 * rng.normal(size=30)
    df = pd.DataFrame({"x": x, "w": w, "y": y}, index=pd.RangeIndex(2000, 2030, name="year"))
    df.loc[2000, "x"] = np.nan          # a missing predictor
    df.loc[2001, "y"] = np.nan          # a missing predictand
    df.loc[2002, "y"] = -3.0            # below the limit: left-censored at -1
    h = leave_one_out(df, "y", Model(burn_in=30, chain_length=330, chains=2, seed=9, left={"y": -1.0},
                                        check_convergence=False), periods=[2000, 2001, 2002])
    assert h["flag"].sel(variable="y").values.tolist() == [OBSERVED, 3, 2]
    observed, ld = h["observed"].sel(variable="y").values, h["log_density"].sel(variable="y").values
    assert np.isnan(observed[1]) and observed[2] == -1.0
    # Given the predictors recorded that year (w alone in 2000); none for a
    # missing value; a log probability for the censored one.
    assert np.isfinite(ld[0]) and np.isnan(ld[1]) and ld[2] <= 0
    assert np.isfinite(h["forecast"].values).all()
    s = score(h)
    # The censored record is scored too, its members censored at -1.
    assert int(s["n_scored"].sel(variable="y")) == 2 and int(s["n_censored"].sel(variable="y")) == 1
    assert int(s["n_density"].sel(variable="y")) == 2
    assert float(h["left_limit"].sel(variable="y")) == -1.0 and (h["forecast"] >= -1.0).all()
    pit = s["pit"].sel(variable="y").values
    members = h["forecast"].sel(period=2002, variable="y").values
    assert np.isnan(pit[1]) and pit[2] <= (np.sum(members <= -1.0) + 1) / (members.size + 1)


_NAMED = dict(data=pd.DataFrame(np.random.default_rng(0).normal(size=(8, 3)), columns=["a", "b", "c"]),
              predictands=["c"])


@pytest.mark.parametrize(
    "change, error, match",
    [
        (dict(predictands=["d"]), ValueError, "not a variable of the table"),
        (dict(predictands=["a", "b", "c"]), ValueError, "at least one predictor"),
        (dict(predictands=["c", "c"]), ValueError, "more than once"),
        (dict(predictands=[]), ValueError, "predictands is empty"),
        (dict(periods=[99]), ValueError, "not in the table's index"),
        (dict(density="given_nothing"), ValueError, "density must be"),
        (dict(burn_in=10), TypeError, "unexpected keyword argument 'burn_in'"),
        (dict(model="fast"), TypeError, "model must be a zavmodel.Model"),
        (dict(model=Model(left={"z": 0.0})), ValueError, "not a variable of the table"),
        (dict(data=pd.DataFrame({"a": [1.0, 2.0, np.inf], "b": [1.0, 2.0, 3.0]}), predictands="b"),
         ValueError, "infinite"),
    ],
)
def test_bad_arguments_by_name_are_refused_before_any_fit(change, error, match, monkeypatch):
    def no_fit(*args, **kwargs):
        raise AssertionError("a fold ran")

    monkeypatch.setattr(Model, "fit", no_fit)
    with pytest.raises(error, match=match):
        leave_one_out(**{**_NAMED, **change})
