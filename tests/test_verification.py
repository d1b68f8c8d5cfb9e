"""Verification with limits: censored members, every record scored, and the
reliability, sharpness, event, tercile and confidence scores, held equal to
scoringrules, xskillscore and scipy or to their formulas written out here."""

import numpy as np
import pandas as pd
import pytest
import xarray as xr
from scipy import stats

from zavmodel import Model
from zavmodel import scores as sc
from zavmodel.cli import main
from zavmodel.hindcast import (
    compare,
    confidence,
    events,
    leave_one_out,
    network_summary,
    open_hindcast,
    score,
    tercile_scores,
)

# The scores come from scoringrules (the hindcast extra), which is also an oracle here.
sr = pytest.importorskip("scoringrules")

xs = pytest.importorskip("xskillscore")

pytestmark = pytest.mark.filterwarnings("ignore:Passing backend:DeprecationWarning")

OBSERVED, LEFTCENSORED, MISSING = 1, 2, 3


@pytest.fixture(scope="module")
def ensembles():
    """300 cases of 60 members, a left limit at 0 that about a third of the
    observations and of the members sit below."""
    rng = np.random.default_rng(11)
    mu = rng.normal(0.5, 1.0, size=300)
    members = mu[:, None] + rng.normal(size=(300, 60))
    truth = mu + rng.normal(size=300)
    return truth, members


# ------------------------------------------------------------ censored CRPS


@pytest.mark.parametrize("left, right", [(0.0, np.inf), (-np.inf, 1.5), (0.0, 1.5)])
def test_censored_crps_is_the_threshold_weighted_crps_with_clip(ensembles, left, right):
    y, x = ensembles
    ours = sc.crps_censored(y, x, left, right)
    tw = sr.twcrps_ensemble(y, x, v_func=lambda z: np.clip(z, left, right), backend="numpy")
    np.testing.assert_allclose(ours, tw, rtol=1e-12, atol=1e-14)
    np.testing.assert_array_equal(ours, sr.crps_ensemble(np.clip(y, left, right), np.clip(x, left, right),
                                                         backend="numpy"))


def test_without_limits_every_record_observed_the_crps_is_the_ensembles_bit_for_bit(ensembles):
    y, x = ensembles
    fc = x[:, :, None]
    clim = np.random.default_rng(2).normal(0.5, 1.4, size=fc.shape)
    out = sc.ensemble_scores(y[:, None], np.full((300, 1), OBSERVED, np.int32), fc, clim,
                             np.full((300, 1), np.nan))
    assert out["crps_forecast"][0] == float(np.mean(sr.crps_ensemble(y, x, m_axis=-1, backend="numpy")))
    assert out["crps_climatology"][0] == float(np.mean(sr.crps_ensemble(y, clim[:, :, 0], backend="numpy")))
    assert out["n_scored"][0] == 300 and out["n_censored"][0] == 0


def test_score_scores_every_record_and_censors_the_members_itself(ensembles):
    # A hindcast holding draws below its limit is scored as the one holding
    # them at it; its censored records count, its missing one does not.
    y, x = ensembles
    flag = np.where(y <= 0, LEFTCENSORED, OBSERVED).astype(np.int32)
    flag[5] = MISSING
    observed = np.where(flag == MISSING, np.nan, np.maximum(y, 0.0))
    clim = np.random.default_rng(3).normal(0.5, 1.4, size=x.shape)
    dims = ("period", "member", "variable")

    def hindcast(fc, cl):
        return xr.Dataset({"forecast": (dims, fc[:, :, None]), "climatology": (dims, cl[:, :, None]),
                           "observed": (("period", "variable"), observed[:, None]),
                           "flag": (("period", "variable"), flag[:, None]),
                           "log_density": (("period", "variable"), np.full((300, 1), np.nan)),
                           "left_limit": ("variable", [0.0]), "right_limit": ("variable", [np.inf])},
                          coords={"period": np.arange(300), "variable": ["rain"]})

    raw = score(hindcast(x, clim)).sel(variable="rain")
    clipped = score(hindcast(np.maximum(x, 0), np.maximum(clim, 0))).sel(variable="rain")
    xr.testing.assert_identical(raw, clipped)
    keep = flag != MISSING
    expected = sr.twcrps_ensemble(np.maximum(y, 0)[keep], x[keep], v_func=lambda z: np.maximum(z, 0.0),
                                  backend="numpy")
    np.testing.assert_allclose(raw["crps_forecast"], expected.mean(), rtol=1e-12)
    np.testing.assert_allclose(raw["crps_forecast_by_period"].values[keep], expected, rtol=1e-12)
    assert np.isnan(raw["crps_forecast_by_period"].values[5])
    assert int(raw["n_scored"]) == 299 and int(raw["n_censored"]) == int((flag == LEFTCENSORED).sum())
    assert "qd" in raw.attrs["crps_estimator"]
    # The rank correlation of the censored medians with the censored records.
    med = np.median(np.maximum(x, 0), axis=1)
    np.testing.assert_allclose(raw["correlation"], stats.spearmanr(med[keep], np.maximum(y, 0)[keep]).statistic)


def test_forecasters_dilemma_calibrated_first_and_reliable_overdispersed_not():
    # Latent normal forecasts N(mu, s²) of truths mu + s·e, truths below the
    # 30 % quantile of their climatology censored at it. Scored on every
    # record with censored values the calibrated forecast ranks first; on the
    # observed records only a forecast shifted +0.4 sd (wetter) ranks above
    # it. With 4000 cases the CRPSS differences (0.05 and more) are some ten
    # times their Monte Carlo error (about 0.005).
    rng = np.random.default_rng(26)
    n, m, s = 4000, 100, 0.8
    mu = rng.normal(size=n)
    truth = mu + s * rng.normal(size=n)
    limit = stats.norm.ppf(0.3, scale=np.hypot(1, s))
    flags = np.where(truth <= limit, LEFTCENSORED, OBSERVED).astype(np.int32)[:, None]
    y = np.maximum(truth, limit)[:, None]
    clim = np.hypot(1, s) * rng.normal(size=(n, m, 1))

    def scored(shift, spread):
        fc = (mu[:, None] + shift * s + spread * s * rng.normal(size=(n, m)))[:, :, None]
        return sc.ensemble_scores(y, flags, fc, clim, np.full((n, 1), np.nan), left=[limit], observed_only=True)

    calibrated, biased, wide = scored(0, 1), scored(0.4, 1), scored(0, 1.5)
    assert 0.25 < (flags == LEFTCENSORED).mean() < 0.35
    assert calibrated["crpss"][0] > max(biased["crpss"][0], wide["crpss"][0])
    assert biased["crpss_observed_only"][0] > calibrated["crpss_observed_only"][0]
    assert calibrated["reliable"][0] and not wide["reliable"][0] and not biased["reliable"][0]
    assert wide["pit_variance_ratio"][0] < 0.85 < calibrated["pit_variance_ratio"][0]
    # Coverage from the PIT is exact under calibration with censored records:
    # within 3 binomial standard errors (0.005 at 90 %).
    assert abs(calibrated["coverage_90"][0] - 0.9) < 0.015 and abs(calibrated["coverage_50"][0] - 0.5) < 0.025
    assert calibrated["sharpness_90"][0] < wide["sharpness_90"][0] < 1


# ------------------------------------------------------------ reliability and sharpness


def test_reliability_of_the_pit_from_its_formulas():
    rng = np.random.default_rng(4)
    pits = np.stack([rng.uniform(size=80), rng.beta(3, 3, size=80), rng.uniform(size=80) ** 2])
    pits[0, 3] = np.nan  # left out
    for row in pits:
        p = np.sort(row[~np.isnan(row)])
        n = p.size
        alpha = 1 - 2 / n * sum(abs(p[i - 1] - i / (n + 1)) for i in range(1, n + 1))
        np.testing.assert_allclose(sc.alpha_index(row), alpha, rtol=1e-12)
        ks = stats.kstest(p, "uniform")
        np.testing.assert_allclose(sc.pit_ks_pvalue(row), ks.pvalue, rtol=1e-12)
        np.testing.assert_allclose(sc.pit_mean(row), p.mean(), rtol=1e-12)
        np.testing.assert_allclose(sc.pit_variance_ratio(row), 12 * np.var(p, ddof=1), rtol=1e-12)
        assert bool(sc.reliable(row)) == (ks.statistic <= stats.kstwo.ppf(0.95, n))
        assert bool(sc.reliable(row)) == (ks.pvalue >= 0.05)  # the same test, two ways
        np.testing.assert_allclose(sc.coverage(row, 0.5), np.mean((p >= 0.25) & (p <= 0.75)))
    np.testing.assert_allclose(sc.alpha_index(pits), [sc.alpha_index(r) for r in pits])
    assert sc.reliable(pits).tolist() == [True, False, False]


def test_sharpness_is_the_ratio_of_mean_interval_widths():
    rng = np.random.default_rng(5)
    fc, clim = rng.normal(size=(50, 40)) * rng.uniform(0.5, 1, size=(50, 1)), rng.normal(size=(50, 40)) * 2
    for width in (0.5, 0.9):
        lo, hi = (1 - width) / 2, (1 + width) / 2
        expected = (np.mean([np.quantile(f, hi) - np.quantile(f, lo) for f in fc])
                    / np.mean([np.quantile(c, hi) - np.quantile(c, lo) for c in clim]))
        np.testing.assert_allclose(sc.sharpness(fc, clim, width), expected, rtol=1e-12)


# ------------------------------------------------------------ events


def test_events_scores_are_the_libraries(ensembles):
    y, x = ensembles
    p = sc.exceedance_probability(x, 1.0)
    o = (y > 1.0).astype(float)
    np.testing.assert_allclose(sc.brier(p, o), np.mean(sr.brier_score(o, p, backend="numpy")), rtol=1e-12)
    obs = xr.DataArray(o.astype(bool), dims="time")
    prob = xr.DataArray(p, dims="time")
    np.testing.assert_allclose(sc.brier(p, o), float(xs.brier_score(obs, prob, dim="time")), rtol=1e-12)
    np.testing.assert_allclose(sc.roc_area(p, o), float(xs.roc(obs, prob, bin_edges="continuous", dim="time")),
                               rtol=1e-12)
    table = sc.reliability_table(p, o, bins=5)
    theirs = xs.reliability(obs, prob, dim="time", probability_bin_edges=np.linspace(0, 1, 6))
    np.testing.assert_allclose(table["observed_frequency"], theirs.values, rtol=1e-12)
    np.testing.assert_array_equal(table["count"], theirs["samples"].values)
    # The ROC area is the chance an event had the higher probability.
    events_, none = p[o == 1], p[o == 0]
    pairs = (events_[:, None] > none[None, :]).mean() + 0.5 * (events_[:, None] == none[None, :]).mean()
    np.testing.assert_allclose(sc.roc_area(p, o), pairs, rtol=1e-12)


@pytest.fixture(scope="module")
def network():
    """A hindcast of three sites with rain limited at 0 (a third or more of
    the years dry) and temp without limit."""
    def table(seed):
        r = np.random.default_rng(seed)
        x = r.normal(size=24)
        return pd.DataFrame({"sst": x, "rain": np.maximum(0.3 + x + r.normal(size=24), 0.0),
                             "temp": 0.5 * x + r.normal(size=24)}, index=pd.RangeIndex(1990, 2014, name="year"))
    model = Model(burn_in=20, chain_length=220, chains=2, seed=3, left={"rain": 0.0}, check_convergence=False)
    return leave_one_out({"a": table(1), "b": table(2), "c": table(3)}, ["rain", "temp"], model)


def test_events_of_a_hindcast_leave_the_held_out_period_out_of_the_thresholds(network):
    ev = events(network, [0.5], quantiles=[0.8])
    assert list(ev["event"].values) == ["> 0.5", "> q0.8", "<= left limit"]
    h = network.sel(task="b", variable="rain")
    y = h["observed"].values
    q = ev["threshold"].sel(task="b", event="> q0.8", variable="rain").values
    np.testing.assert_allclose(q, [np.quantile(np.delete(y, p), 0.8) for p in range(y.size)])
    dry = ev.sel(task="b", event="<= left limit", variable="rain")
    np.testing.assert_array_equal(dry["probability"].values, (h["forecast"].values <= 0).mean(axis=1))
    np.testing.assert_array_equal(dry["outcome"].values, (y <= 0).astype(float))
    np.testing.assert_allclose(dry["brier_skill"], 1 - np.mean((dry["probability"] - dry["outcome"]) ** 2)
                               / np.mean((dry["climatology_probability"] - dry["outcome"]) ** 2))
    # temp has no left limit: no such event.
    assert ev["brier"].sel(event="<= left limit", variable="temp").isnull().all()
    # Thresholds of each predictand its own: an event of another is NaN.
    own = events(network, {"rain": [1.0], "temp": [-0.5]}, at_left_limit=False)
    assert own["event"].values.tolist() == ["> 1", "> -0.5"]
    assert own["brier"].sel(event="> 1", variable="temp").isnull().all()
    np.testing.assert_array_equal(own["probability"].sel(event="> -0.5", variable="temp"),
                                  (network["forecast"].sel(variable="temp") > -0.5).mean("member")
                                  .where(network["observed"].sel(variable="temp").notnull()))


# ------------------------------------------------------------ terciles


def test_rps_is_the_libraries_with_category_edges(ensembles):
    y, x = ensembles
    edges = np.quantile(y, [1 / 3, 2 / 3])
    probs = sc.tercile_probabilities(x, np.broadcast_to(edges, (300, 2)))
    cat = np.digitize(y, edges)
    ours = sc.rps(probs, cat)
    onehot = np.eye(3)[cat]
    np.testing.assert_allclose(ours, sr.rps_score(onehot, probs, onehot=True, backend="numpy"), rtol=1e-12)
    theirs = xs.rps(xr.DataArray(y, dims="time"), xr.DataArray(x, dims=("time", "member")), edges, dim="time")
    np.testing.assert_allclose(ours.mean(), float(theirs), rtol=1e-12)


@pytest.mark.parametrize("dry, edges, below", [
    # a third or more at the limit: the lower edge is the limit, "below"
    # is "at the limit"; two thirds or more: the middle category is empty
    (0.4, "limit, value", 0.4),
    (0.7, "limit, limit", 0.7),
    (0.1, "values", None),
])
def test_tercile_rule_at_the_limit(dry, edges, below):
    rng = np.random.default_rng(8)
    values = rng.exponential(size=300)
    values[: int(dry * 300)] = 0.0
    e = sc.tercile_edges(values, left=0.0)
    if edges == "values":
        np.testing.assert_allclose(e, np.quantile(values, [1 / 3, 2 / 3]))
        assert e[0] > 0
        return
    assert e[0] == 0.0 and (e[1] == 0.0) == (edges == "limit, limit")
    p = sc.tercile_probabilities(values[None, :], e[None, :])[0]
    np.testing.assert_allclose(p[0], below)
    assert (p[1] == 0) == (edges == "limit, limit")


def test_tercile_scores_of_a_hindcast(network):
    t = tercile_scores(network)
    h = network.sel(task="a", variable="rain")
    y = h["observed"].values
    e = t["edges"].sel(task="a", variable="rain").values
    for p in range(y.size):
        np.testing.assert_allclose(e[p], sc.tercile_edges(np.delete(y, p), 0.0))
    prob = t["probability"].sel(task="a", variable="rain").values
    np.testing.assert_allclose(prob.sum(axis=1), 1.0)
    rps = t["rps_by_period"].sel(task="a", variable="rain").values
    onehot = np.eye(3)[t["category_observed"].sel(task="a", variable="rain").values]
    np.testing.assert_allclose(rps, sr.rps_score(onehot, prob, onehot=True, backend="numpy"), rtol=1e-12)
    np.testing.assert_allclose(t["rpss"].sel(task="a", variable="rain"),
                               1 - rps.mean() / t["rps_climatology_by_period"].sel(task="a", variable="rain").mean())


# ------------------------------------------------------------ confidence


def test_block_bootstrap_strings_blocks_of_consecutive_periods():
    idx = sc.block_bootstrap(23, draws=50, block=4, seed=1)
    assert idx.shape == (50, 23)
    steps = np.diff(idx, axis=1) % 23
    # within a block each step is 1; a new block starts every 4th period
    assert (steps[:, [k for k in range(22) if k % 4 != 3]] == 1).all()
    np.testing.assert_array_equal(idx, sc.block_bootstrap(23, draws=50, block=4, seed=1))


def test_confidence_resamples_the_same_periods_for_every_task(network):
    # Task "d" repeats task "a": in every draw both get the same periods, so
    # their intervals and p-values are equal.
    s = score(network)
    twin = xr.concat([s, s.isel(task=[0]).assign_coords(task=["d"])], dim="task")
    c = confidence(twin, draws=300, block=2, seed=4)
    xr.testing.assert_equal(c.sel(task="a", drop=True), c.sel(task="d", drop=True))
    assert ((c["crpss_low"] <= twin["crpss"]) & (twin["crpss"] <= c["crpss_high"])).all()
    by_period = [s[name].transpose("task", "variable", "period").values
                 for name in ("crps_forecast_by_period", "crps_climatology_by_period")]
    draws = sc.bootstrap_skill(*by_period, sc.block_bootstrap(s.sizes["period"], 300, 2, 4))
    # The p-value of "no skill" counts the draws at or below 0.
    np.testing.assert_allclose(c["crpss_p_value"].isel(task=slice(0, 3)).transpose("task", "variable").values,
                               (1 + (draws <= 0).sum(0)) / 301)


def test_compare_two_hindcasts_with_the_sign_test(network):
    s = score(network).sel(task="a")
    noisy = s.assign(crps_forecast_by_period=s["crps_forecast_by_period"] * 1.2 + 0.01)
    out = compare(s, noisy, draws=200)
    assert (out["skill"] > 0).all() and (out["p_value"] < 0.05).all()
    for var in ("rain", "temp"):
        a = s["crps_forecast_by_period"].sel(variable=var).rename(period="time")
        b = noisy["crps_forecast_by_period"].sel(variable=var).rename(period="time")
        different, walk, bound = xs.sign_test(a, b, time_dim="time", metric=None, orientation="negative")
        assert int(out["sign_walk"].sel(variable=var)) == int(walk[-1])
        np.testing.assert_allclose(out["sign_bound"].sel(variable=var), float(bound[-1]))
        assert bool(out["significantly_different"].sel(variable=var)) == bool(different[-1])


def test_network_summary_classes_and_fractions(network):
    s = score(network)
    c = confidence(s, draws=200)
    summary = network_summary(s, c)
    np.testing.assert_array_equal(summary["skilful"], s["crpss"] > 0)
    np.testing.assert_array_equal(summary["significantly_skilful"], c["crpss_p_value"] < 0.05)
    np.testing.assert_array_equal(summary["sharper"], s["sharpness_90"] < 1)
    np.testing.assert_allclose(summary["fraction_reliable"], s["reliable"].mean("task"))


# ------------------------------------------------------------ limits in stores and the report


def test_limits_are_recorded_in_memory_and_in_stores_and_the_report_is_written(network, tmp_path, capsys):
    assert network["left_limit"].dims == ("task", "variable")
    np.testing.assert_array_equal(network["left_limit"].values, [[0.0, -np.inf]] * 3)
    assert (network["forecast"].sel(variable="rain") >= 0).all()
    assert (network["climatology"].sel(variable="rain") >= 0).all()
    store = tmp_path / "h.zarr"
    model = Model(burn_in=20, chain_length=120, chains=2, seed=3, left={"rain": 0.0}, check_convergence=False)
    tables = {k: network.sel(task=k)[["observed"]].to_dataframe()["observed"].unstack("variable")
              for k in ("a",)}
    tables["a"]["sst"] = np.linspace(-1, 1, 24)
    leave_one_out(tables, ["rain", "temp"], model, store=store)
    opened = open_hindcast(store)
    np.testing.assert_array_equal(opened["left_limit"].values, [[0.0, -np.inf]])
    np.testing.assert_array_equal(opened["right_limit"].values, [[np.inf, np.inf]])
    report = tmp_path / "report"
    assert main(["score", str(store), "--report", str(report)]) == 0
    written = {p.name for p in report.iterdir()}
    assert {"scores.csv", "events.csv", "reliability_diagram.csv", "terciles.csv", "confidence.csv",
            "summary.csv", "pit.png", "reliability_diagram.png", "roc.png", "skill_matrix.png",
            "exceedance.png"} <= written
    table = pd.read_csv(report / "scores.csv")
    assert {"n_scored", "n_censored", "alpha_index", "reliable", "sharpness_90"} <= set(table.columns)


def test_command_line_quantiles_of_members_at_the_limit(tmp_path, capsys):
    # Flow limited at 1.0 with half of its years at the limit: the low
    # quantiles of a dry case sit at the limit, none below.
    rng = np.random.default_rng(9)
    rain = rng.normal(size=30)
    table = pd.DataFrame({"rain": rain, "flow": np.maximum(1.0 + rain + 0.5 * rng.normal(size=30), 1.0)},
                         index=pd.RangeIndex(1990, 2020, name="year"))
    table.to_csv(tmp_path / "t.csv")
    pd.DataFrame({"rain": [-1.5, 1.5], "flow": np.nan}, index=pd.Index([2020, 2021], name="year")).to_csv(
        tmp_path / "cases.csv")
    out = tmp_path / "q.csv"
    assert main(["forecast", str(tmp_path / "t.csv"), str(tmp_path / "cases.csv"), "-p", "flow", "--left",
                 "flow=1.0", "--chains", "2", "--burn-in", "20", "--chain-length", "220", "--seed", "1",
                 "--quantiles", "0.05,0.5,0.95", "-o", str(out)]) == 0
    q = pd.read_csv(out, index_col=[0, 1])["flow"]
    assert (q >= 1.0).all() and q.loc[(2020, 0.05)] == 1.0 and q.loc[(2021, 0.95)] > 1.0
