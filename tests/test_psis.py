"""Leave-one-out hindcasts by Pareto-smoothed importance sampling of one fit
(leave_one_out(method="psis")): the exact hindcast where every period is
refitted, arviz_stats' weights and k-hat on a log-likelihood computed here,
the censored likelihood against SciPy, agreement with the exact hindcast,
and the stores."""

from __future__ import annotations

import dataclasses

import numpy as np
import pandas as pd
import pytest
import xarray as xr
from scipy import stats

from zavmodel import Model, _core
from zavmodel.hindcast import leave_one_out, score
from zavmodel.hindcast._leave_one_out import _prepare
from zavmodel.hindcast._psis import whole_record

arviz_stats = pytest.importorskip("arviz_stats")


def _table(periods: int = 40, seed: int = 0) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    rain = rng.normal(size=periods)
    flow = 0.7 * rain + 0.6 * rng.normal(size=periods)
    nitrate = 0.4 * rain + rng.normal(size=periods)
    return pd.DataFrame({"rain": rain, "flow": flow, "nitrate": nitrate},
                        index=pd.RangeIndex(1981, 1981 + periods, name="year"))


MODEL = Model(burn_in=100, chain_length=700, chains=2, seed=3, check_convergence=False)


def _censored(periods: int = 40) -> tuple[pd.DataFrame, Model]:
    table = _table(periods)
    table["flow"] = table["flow"].clip(lower=-0.5)
    table.loc[table.index[[3, 17]], "nitrate"] = np.nan
    return table, dataclasses.replace(MODEL, left={"flow": -0.5})


# ------------------------------------------------------------- exact refits


@pytest.mark.parametrize("case", ["plain", "censored and missing", "log-sinh", "collection"])
def test_refitting_every_period_is_the_exact_hindcast(case):
    table, model = _censored(30)
    if case == "plain":
        table, model = _table(30), MODEL
    elif case == "log-sinh":
        table = table.assign(flow=np.exp(table["flow"]))
        model = dataclasses.replace(model, left={"flow": float(np.exp(-0.5))}, transform={"flow": "logsinh"})
    data = {"a": table, "b": table.iloc[4:] * 1.1} if case == "collection" else table
    exact = leave_one_out(data, ["flow", "nitrate"], model, progress=False)
    psis = leave_one_out(data, ["flow", "nitrate"], model, progress=False, method="psis", k_threshold=-np.inf)
    for name in ("forecast", "climatology", "log_density", "observed", "fold_seed"):
        np.testing.assert_array_equal(psis[name].values, exact[name].values, err_msg=name)
    held = exact["held_out"].values if "held_out" in exact else True
    assert bool((psis["refit"].values == held).all())
    assert psis.attrs["method"] == "psis" and psis.attrs["k_threshold"] == -np.inf
    assert "method" not in exact.attrs and "pareto_k" not in exact


def test_periods_above_the_threshold_are_the_exact_folds():
    table = _table(30)
    exact = leave_one_out(table, "flow", MODEL, progress=False)
    psis = leave_one_out(table, "flow", MODEL, progress=False, method="psis")
    k = psis["pareto_k"].values
    threshold = float(np.median(k))
    mixed = leave_one_out(table, "flow", MODEL, progress=False, method="psis", k_threshold=threshold)
    refit = mixed["refit"].values
    np.testing.assert_array_equal(refit, k > threshold)
    assert 0 < refit.sum() < len(refit)
    for name in ("forecast", "climatology", "log_density"):
        np.testing.assert_array_equal(mixed[name].values[refit], exact[name].values[refit])
        np.testing.assert_array_equal(mixed[name].values[~refit], psis[name].values[~refit])


# ------------------------------------------ weights and k-hat of arviz_stats


def _independent_log_likelihood(fit, left: float | None) -> np.ndarray:
    """(chain, draw, period) from the posterior by SciPy: the bivariate
    normal density, or where the second variable is censored at ``left``
    the first's density times the censored one's conditional probability."""
    mu, cov = fit.posterior["mu"].values, fit.posterior["cov"].values
    values, flags = fit.table.values, fit.table.flags
    out = np.empty((*mu.shape[:2], values.shape[1]))
    for c, d in np.ndindex(*mu.shape[:2]):
        m, s = mu[c, d], cov[c, d]
        both = stats.multivariate_normal(m, s).logpdf(values.T)
        first = stats.norm(m[0], np.sqrt(s[0, 0])).logpdf(values[0])
        mean = m[1] + s[1, 0] / s[0, 0] * (values[0] - m[0])
        sd = np.sqrt(s[1, 1] - s[1, 0] ** 2 / s[0, 0])
        out[c, d] = np.where(flags[1] == 2, first + stats.norm.logcdf((left if left is not None else 0) - mean, 0, sd),
                             both)
    return out


@pytest.mark.parametrize("left", [None, -0.3], ids=["uncensored", "one censored cell per period"])
def test_weights_and_k_hat_are_arviz_stats_on_an_independent_log_likelihood(left):
    table = _table(30)[["rain", "flow"]]
    model = MODEL
    if left is not None:
        table["flow"] = table["flow"].clip(lower=left)
        model = dataclasses.replace(MODEL, left={"flow": left})
    assert left is None or (table["flow"] == left).sum() >= 5
    _, (h,) = _prepare(table, "flow", model, 3, None, "given_predictors", None, "task")
    psis = whole_record(h, np.arange(30), None, lambda: None)
    ll = _independent_log_likelihood(psis.fit, left)
    np.testing.assert_allclose(psis.fit._log_likelihood(), ll, rtol=1e-10, atol=1e-10)
    tree = psis.fit.to_inference_data()
    tree["log_likelihood"] = xr.DataTree(xr.Dataset({"y": (("chain", "draw", "period"), ll)}))
    loo = arviz_stats.loo(tree, pointwise=True)
    np.testing.assert_allclose(psis.pareto_k, loo.pareto_k.values, rtol=1e-8, atol=1e-10)
    theirs = loo.log_weights.transpose("period", "chain", "draw").values.reshape(30, -1)
    theirs = theirs - np.logaddexp.reduce(theirs, axis=1, keepdims=True)
    np.testing.assert_allclose(psis.log_weights, theirs, rtol=1e-8, atol=1e-8)
    # The held-out density, as the exact fold's: the predictand's density
    # given the recorded predictor, averaged over arviz_stats' weights.
    hindcast = leave_one_out(table, "flow", model, progress=False, method="psis")
    mu, cov = psis.mu, psis.cov
    x, y = psis.fit.table.values
    mean = mu[:, 1] + cov[:, 1, 0] / cov[:, 0, 0] * (x[:, None] - mu[:, 0])
    sd = np.sqrt(cov[:, 1, 1] - cov[:, 1, 0] ** 2 / cov[:, 0, 0])
    dens = np.where((psis.fit.table.flags[1] == 2)[:, None], stats.norm.logcdf(((left or 0) - mean) / sd),
                    stats.norm.logpdf(y[:, None], mean, sd))
    expected = np.logaddexp.reduce(dens + theirs, axis=1)
    np.testing.assert_allclose(hindcast["log_density"].values[:, 0], expected, rtol=1e-9, atol=1e-9)


# ------------------------------------------------- censored cells vs SciPy


def test_resampled_draws_of_all_periods_are_the_draws_of_each_period_s_samples():
    """The members of every period in one call are, bit for bit, those of
    the draws under each period's picked samples: censored predictors
    redrawn, missing predictands drawn, and the unconditional draws."""
    rng = np.random.default_rng(4)
    samples, n, cases, count = 30, 3, 4, 25
    a = rng.normal(size=(samples, n, n))
    mu, cov = rng.normal(size=(samples, n)), a @ a.transpose(0, 2, 1) + 0.5 * np.eye(n)
    picked = rng.integers(0, samples, (cases, count))
    values = rng.normal(size=(cases, n))
    flags = np.tile([1, 3, 3], (cases, 1))  # observed, missing, missing
    flags[1, 0], values[1, 0] = 2, -0.2  # at or below its left limit
    left, right = np.full((cases, n), -0.2), np.full((cases, n), np.inf)
    uniforms, (normals, noise) = rng.random((cases, count, n)), rng.normal(size=(2, cases, count, n))
    forecast, climatology = _core.resampled_draws(mu, cov, picked, values, flags, left, right, uniforms,
                                                  normals, noise)
    for c in range(cases):
        m, v = mu[picked[c]], cov[picked[c]]
        np.testing.assert_array_equal(forecast[c], _core.predictive_draws(
            m, v, values[c], flags[c], left[c], right[c], uniforms[c], normals[c]))
        np.testing.assert_array_equal(climatology[c], _core.climatology(m, v, noise[c]))
    with pytest.raises(ValueError, match=r"picked must hold sample indices in \[0, 30\)"):
        _core.resampled_draws(mu, cov, picked + samples, values, flags, left, right, uniforms, normals, noise)


@pytest.mark.parametrize("m", [2, 3, 4])
def test_several_censored_cells_integrate_as_scipy(m):
    rng = np.random.default_rng(m)
    a = rng.normal(size=(m, m))
    cov = a @ a.T + 0.5 * np.eye(m)
    bound = rng.normal(size=m)
    below = rng.integers(0, 2, m).astype(bool)  # bounded below: right-censored
    lower, upper = np.where(below, bound, -np.inf), np.where(below, np.inf, bound)
    # SciPy's Genz-Bretz estimate to 1e-9 against ours over 4096 lattice
    # points: the lattice's error falls about as 1 / points, some 2e-4 of
    # the probability at 4096 points in four dimensions.
    reference = stats.multivariate_normal.cdf(upper, np.zeros(m), cov, lower_limit=lower, abseps=1e-10,
                                              releps=1e-10, maxpts=10**7)
    ours = _core.log_mvn_probability(cov, lower, upper, points=4096)
    np.testing.assert_allclose(np.exp(ours), reference, rtol=2e-3)


def test_a_period_with_observed_and_censored_cells_is_scipy_s_likelihood():
    """Two observed cells, two censored (one on each side), one missing: the
    observed cells' density times the censored cells' conditional
    probability, the missing one marginalised."""
    rng = np.random.default_rng(7)
    n = 5
    a = rng.normal(size=(n, n))
    cov = a @ a.T + np.eye(n)
    mu = rng.normal(size=n)
    values = np.array([0.3, -0.2, 0.1, 0.0, 0.8])
    flags = np.array([1, 2, 4, 3, 1])
    left, right = np.full(n, -0.1), np.full(n, 0.4)
    got = _core.period_log_likelihoods(mu[None], cov[None], values[:, None], flags[:, None], left, right,
                                       points=4096)[0, 0]
    o, c = [0, 4], [1, 2]
    dens = stats.multivariate_normal(mu[o], cov[np.ix_(o, o)]).logpdf(values[o])
    gain = cov[np.ix_(c, o)] @ np.linalg.inv(cov[np.ix_(o, o)])
    mean = mu[c] + gain @ (values[o] - mu[o])
    cond = cov[np.ix_(c, c)] - gain @ cov[np.ix_(o, c)]
    prob = stats.multivariate_normal.cdf([left[1], np.inf], mean, cond, lower_limit=[-np.inf, right[2]],
                                         abseps=1e-10, releps=1e-10, maxpts=10**7)
    # 2-D: the lattice integrates one dimension, to well under 1e-5.
    np.testing.assert_allclose(got, dens + np.log(prob), atol=1e-5)


# ---------------------------------------------------- agreement with exact


def _agreement_cases():
    plain = _table(60)
    censored = plain.assign(flow=plain["flow"].clip(lower=-0.4))
    missing = plain.copy()
    missing.loc[missing.index[::7], "nitrate"] = np.nan
    missing.loc[missing.index[3::11], "rain"] = np.nan
    positive = plain.assign(flow=np.exp(plain["flow"] - 0.3).clip(lower=0.6))
    return {
        "plain": (plain, MODEL),
        "censored": (censored, dataclasses.replace(MODEL, left={"flow": -0.4})),
        "missing": (missing, MODEL),
        "log-sinh": (positive, dataclasses.replace(MODEL, left={"flow": 0.6}, transform={"flow": "logsinh"})),
    }


@pytest.mark.parametrize("case", ["plain", "censored", "missing", "log-sinh"])
def test_psis_agrees_with_the_exact_hindcast(case):
    pytest.importorskip("scoringrules", reason="the scores need scoringrules: pip install 'zavmodel[hindcast]'")
    table, model = _agreement_cases()[case]
    model = dataclasses.replace(model, chain_length=1300, burn_in=150)
    exact = leave_one_out(table, ["flow", "nitrate"], model, progress=False)
    psis = leave_one_out(table, ["flow", "nitrate"], model, progress=False, method="psis")
    assert not psis["refit"].values.any()
    # The goals. Two exact hindcasts with different seeds differ by about
    # 0.005 per period in log density (each averages 2 x 1000 samples of
    # densities whose spread is a tenth of their mean); the PSIS estimate
    # adds the error of its weights, of the same order. CRPSS and the
    # coverage average 60 periods: their Monte Carlo error, that of 2000
    # members' quantiles in each, is under 0.01; a coverage step is 1/60.
    difference = np.abs(psis["log_density"] - exact["log_density"])
    assert float(difference.mean()) <= 0.03
    s_exact, s_psis = score(exact), score(psis)
    assert float(np.abs(s_psis["crpss"] - s_exact["crpss"]).max()) <= 0.02
    assert float(np.abs(s_psis["coverage_90"] - s_exact["coverage_90"]).max()) <= 0.02 + 1e-9


# ----------------------------------------------------------------- stores


def test_a_store_records_the_method_and_refuses_another(tmp_path):
    table = _table(30)
    store = tmp_path / "psis.zarr"
    first = leave_one_out(table, "flow", MODEL, progress=False, method="psis", store=store)
    again = leave_one_out(table, "flow", MODEL, progress=False, method="psis", store=store)
    memory = leave_one_out(table, "flow", MODEL, progress=False, method="psis")
    for name in ("forecast", "pareto_k", "refit", "log_density"):
        np.testing.assert_array_equal(again[name].values, memory[name].values)
        np.testing.assert_array_equal(first[name].values, memory[name].values)
    assert first.attrs["method"] == "psis"
    with pytest.raises(ValueError, match="its method .* differs"):
        leave_one_out(table, "flow", MODEL, progress=False, store=store)
    with pytest.raises(ValueError, match="its Pareto k-hat threshold of refits differs"):
        leave_one_out(table, "flow", MODEL, progress=False, method="psis", k_threshold=0.5, store=store)
    exact_store = tmp_path / "exact.zarr"
    leave_one_out(table, "flow", MODEL, progress=False, store=exact_store)
    with pytest.raises(ValueError, match="its method .* differs"):
        leave_one_out(table, "flow", MODEL, progress=False, method="psis", store=exact_store)


@pytest.mark.parametrize(("options", "error", "match"), [
    (dict(method="psis", exclude=1), ValueError, "method='psis' takes no exclude"),
    (dict(method="loo"), ValueError, "method must be one of"),
    (dict(method="psis", k_threshold="high"), TypeError, "k_threshold must be a number"),
    (dict(method="psis", k_threshold=np.nan), ValueError, "k_threshold must be"),
])
def test_bad_options_are_refused(options, error, match):
    with pytest.raises(error, match=match):
        leave_one_out(_table(30), "flow", MODEL, progress=False, **options)


def test_psis_hindcasts_go_where_exact_ones_go(tmp_path):
    """A network's psis hindcasts from stores: scored, weighed as candidates
    and drawn as the exact ones are."""
    pytest.importorskip("scoringrules", reason="the scores need scoringrules: pip install 'zavmodel[hindcast]'")
    matplotlib = pytest.importorskip("matplotlib")

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from zavmodel import combine, plot

    table = _table(30)
    sites = {"a": table, "b": table.iloc[3:] * 1.2}
    opened = {name: leave_one_out({k: t[columns] for k, t in sites.items()}, "flow", MODEL, progress=False,
                                  method="psis", store=tmp_path / f"{name}.zarr")
              for name, columns in (("rain", ["rain", "flow"]), ("both", ["rain", "nitrate", "flow"]))}
    scores = score(opened["both"])
    assert scores["crpss"].dims == ("task", "variable") and bool(np.isfinite(scores["crpss"]).all())
    assert opened["both"]["pareto_k"].dims == ("task", "period")
    w = combine.weights(opened)
    np.testing.assert_allclose(w.sum("model").values, 1.0)
    _, ax = plt.subplots()
    assert plot.hindcast_bands(opened["both"].sel(task="a"), "flow", ax=ax) is ax
    plt.close("all")


def test_a_fold_s_likelihood_on_its_scales_is_the_direct_one():
    """The other periods' likelihood under samples mapped to a fold's scales:
    from the sufficient statistics where a period is fully observed, period
    by period elsewhere, equal to the direct sum."""
    from zavmodel.hindcast._psis import _mapped_log_likelihood
    from zavmodel.model._tables import Table

    rng = np.random.default_rng(4)
    samples, n, periods = 40, 3, 25
    a = rng.normal(size=(samples, n, n))
    mu, cov = rng.normal(size=(samples, n)), a @ a.transpose(0, 2, 1) + np.eye(n)
    values = rng.normal(size=(n, periods))
    flags = np.ones((n, periods), dtype=np.int32)
    flags[1, 3], flags[2, [5, 6]], flags[0, 6] = 3, 2, 4
    values[2, [5, 6]], values[0, 6] = -0.5, 0.8
    left, right = np.array([-np.inf, -np.inf, -0.5]), np.array([0.8, np.inf, np.inf])
    table = Table(values, flags, left, right, pd.Index(["x", "y", "z"]), pd.RangeIndex(periods))
    scale, shift = np.array([1.3, 0.7, 1.0]), np.array([0.2, -0.1, 0.0])
    got = _mapped_log_likelihood(table, mu, cov, np.linalg.inv(cov), np.linalg.slogdet(cov)[1], scale, shift)
    direct = _core.period_log_likelihoods(mu * scale + shift, cov * scale[:, None] * scale[None, :], values, flags,
                                          left, right)
    np.testing.assert_allclose(got, direct.sum(axis=0), rtol=1e-12, atol=1e-9)
