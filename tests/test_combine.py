"""Weighing candidate models by their leave-one-out predictive densities,
and the merged hindcast and forecast.

References: ArviZ's model weights (arviz_stats.compare) on the same pointwise
values, the stacking objective's known optima, the weights recomputed by hand
without a period, and a simulated mixture of two predictor relations.
"""

import numpy as np
import pandas as pd
import pytest
import xarray as xr
from scipy import optimize, stats
from scipy.special import logsumexp, softmax

from conftest import needs
from zavmodel import Model, combine
from zavmodel.hindcast import score

OBSERVED, LEFTCENSORED, MISSING = 1, 2, 3
YEARS = pd.RangeIndex(2000, 2040, name="year")


def hindcast(lpd, members=None, *, variables=("OCT",), periods=YEARS, density="given_predictors", seed=0):
    """A hindcast by name as leave_one_out lays it out, with given log
    densities (period, variable) and ensembles (period, member, variable)."""
    lpd = np.asarray(lpd, dtype=float).reshape(len(periods), len(variables))
    rng = np.random.default_rng(seed)
    if members is None:
        members = rng.normal(size=(len(periods), 50, len(variables)))
    return xr.Dataset(
        {"forecast": (("period", "member", "variable"), members),
         "climatology": (("period", "member", "variable"), members + 10.0),
         "observed": (("period", "variable"), np.zeros(lpd.shape)),
         "flag": (("period", "variable"), np.full(lpd.shape, OBSERVED, dtype=np.int32)),
         "log_density": (("period", "variable"), lpd),
         "fold_seed": (("period",), np.arange(len(periods), dtype=np.int64))},
        coords={"period": pd.Index(periods, name="period"), "member": np.arange(members.shape[1]),
                "variable": list(variables)},
        attrs=dict(density=density, predictors=["JUN"]))


def arviz_weights(pointwise, method):
    """ArviZ's weights of candidates with these pointwise log densities
    (model, period), given to it as exact leave-one-out (K-fold) results."""
    from arviz_stats import compare, utils

    if not hasattr(utils, "ELPDDataLOOKFold"):
        pytest.skip("K-fold ELPD results (ELPDDataLOOKFold) are new in arviz-stats 1.3.3")
    ELPDDataLOOKFold = utils.ELPDDataLOOKFold

    def elpd(values):
        return ELPDDataLOOKFold(elpd=values.sum(), se=values.std() * np.sqrt(values.size), p=1.0, n_samples=100,
                                n_data_points=values.size, scale="log", warning=False, good_k=0.7,
                                elpd_i=xr.DataArray(values, dims=["period"]), n_folds=values.size)

    table = compare({f"m{k}": elpd(v) for k, v in enumerate(pointwise)}, method=method, round_to="none")
    return table["weight"].loc[[f"m{k}" for k in range(len(pointwise))]].to_numpy(dtype=float)


def stacking_objective(pointwise, w):
    return float(logsumexp(pointwise, axis=0, b=np.asarray(w)[:, None]).sum())


def direct_stacking(pointwise):
    k = len(pointwise)
    res = optimize.minimize(lambda theta: -stacking_objective(pointwise, softmax(np.r_[0.0, theta])),
                            np.zeros(k - 1), method="Nelder-Mead",
                            options=dict(xatol=1e-12, fatol=1e-14, maxiter=20000))
    return softmax(np.r_[0.0, res.x])


_rng = np.random.default_rng(7)
_BASE = _rng.normal(-1.0, 0.5, 40)
_HALF = np.arange(40) < 20
# (pointwise log densities (model, period), the stacking weights they must give, if known)
STRUCTURES = {
    "one dominates": (np.stack([_BASE, _BASE - 2.0]), [1.0, 0.0]),
    "two equal": (np.stack([_BASE, _BASE]), [0.5, 0.5]),
    # Each candidate far better on its own half of the periods: the mixture
    # needs both, equally; exp(elpd) picks one.
    "complementary": (np.stack([np.where(_HALF, _BASE, _BASE - 3.0), np.where(_HALF, _BASE - 3.0, _BASE)]),
                      [0.5, 0.5]),
    "three, unstructured": (_rng.normal(-1.0, 0.5, (3, 40)), None),
    "far below zero": (_rng.normal(-1.0, 0.5, (3, 40)) - 900.0, None),
}


@pytest.mark.parametrize("pointwise, expected", STRUCTURES.values(), ids=STRUCTURES.keys())
def test_weights_agree_with_arviz_and_the_known_optima(pointwise, expected):
    hindcasts = {f"m{k}": hindcast(v) for k, v in enumerate(pointwise)}
    for method in combine.METHODS:
        w = combine.weights(hindcasts, method=method, seed=3)
        assert w.dims == ("model", "variable") and list(w["model"].values) == list(hindcasts)
        assert (w >= 0).all() and np.allclose(w.sum("model"), 1.0, atol=1e-12)
        np.testing.assert_allclose(w["elpd"].values[:, 0], pointwise.sum(axis=1))
        assert w.attrs["method"] == method and w.attrs["n_periods"] == [40]
    got = {m: combine.weights(hindcasts, method=m, seed=3).values[:, 0] for m in combine.METHODS}
    if expected is not None:
        np.testing.assert_allclose(got["stacking"], expected, atol=1e-6)
    # The stacking objective maximised independently: over the simplex's
    # interior through a softmax, by Nelder-Mead run to its limits.
    np.testing.assert_allclose(got["stacking"], direct_stacking(pointwise), atol=1e-6)
    if np.isfinite(np.exp(pointwise)).all() and (np.exp(pointwise) > 0).all():
        # ArviZ exponentiates the densities unscaled: only where they are
        # representable. Its SLSQP stops at its default tolerance, up to
        # about 2e-4 from the optimum in the weights (2e-7 in the objective)
        # on these values, never above it.
        theirs = arviz_weights(pointwise, "stacking")
        np.testing.assert_allclose(got["stacking"], theirs, atol=1e-3)
        assert stacking_objective(pointwise, got["stacking"]) >= stacking_objective(pointwise, theirs) - 1e-9
    # exp(elpd) normalised is ArviZ's pseudo-BMA without the bootstrap.
    np.testing.assert_allclose(got["bma"], arviz_weights(pointwise, "pseudo-bma"), rtol=1e-9, atol=1e-300)
    # The Bayesian bootstrap: ArviZ averages 1000 replicates from its own
    # seed, this 1000 from another, so the two differ by Monte Carlo error:
    # the sd of one replicate's weight over sqrt(1000), sqrt(2) times for the
    # difference; five of those keep a false alarm below 1e-6.
    rng = np.random.default_rng(11)
    replicates = []
    for _ in range(1000):
        z = pointwise.shape[1] * pointwise @ rng.dirichlet(np.ones(pointwise.shape[1]))
        replicates.append(np.exp(z - z.max()) / np.exp(z - z.max()).sum())
    tolerance = 5 * np.sqrt(2 / 1000) * np.std(replicates, axis=0) + 1e-12
    np.testing.assert_array_less(np.abs(got["pseudo-bma"] - arviz_weights(pointwise, "bb-pseudo-bma")), tolerance)


def test_a_candidate_outside_its_support_keeps_a_stacking_weight_and_no_one_covering_a_period_is_refused():
    better = _rng.normal(-1.0, 0.3, 40)
    a, b = better.copy(), better - 1.0
    b[10:14] += 4.0  # b is the far better candidate in 2010-2013
    a[5] = -np.inf  # 2005 lies outside a's support, b covers it
    hindcasts = {"a": hindcast(a), "b": hindcast(b)}
    w = combine.weights(hindcasts).values[:, 0]
    assert 0.5 < w[0] < 1.0 and w[1] > 0
    assert combine.weights(hindcasts, method="bma").values[:, 0].tolist() == [0.0, 1.0]
    # Without 2005, b keeps weight for 2010-2013, so the merge covers 2005.
    merged = combine.merge(hindcasts)
    assert np.isfinite(merged["log_density"]).all()
    # Were b worse everywhere else, nothing but 2005 itself would call for it:
    # the honest merged density of 2005 is then -inf.
    b[10:14] -= 4.0
    merged = combine.merge({"a": hindcast(a), "b": hindcast(b)})
    assert np.isneginf(merged["log_density"].sel(period=2005)).all()
    assert np.isfinite(merged["log_density"].drop_sel(period=2005)).all()

    b[5] = -np.inf
    with pytest.raises(ValueError, match=r"every candidate's log density is -inf at 'OCT' in period 2005"):
        combine.weights({"a": hindcast(a), "b": hindcast(b)})
    b[5], b[9] = -1.0, -np.inf  # each candidate misses one period: no exp(elpd) left
    with pytest.raises(ValueError, match="under 'bma'; use method='stacking'"):
        combine.weights({"a": hindcast(a), "b": hindcast(b)}, method="bma")
    assert combine.weights({"a": hindcast(a), "b": hindcast(b)}).values.min() > 0


def _other_periods():
    return hindcast(_BASE, periods=pd.RangeIndex(1960, 2000))


REFUSED = {
    "one candidate": ({"a": hindcast(_BASE)}, {}, ValueError, r"at least two candidates, got 1 \('a'\)"),
    "unknown method": ({"a": hindcast(_BASE), "b": hindcast(_BASE)}, dict(method="BMA"), ValueError,
                       "unknown method 'BMA'; use one of 'stacking', 'pseudo-bma', 'bma'"),
    "other predictands": ({"a": hindcast(_BASE), "b": hindcast(_BASE, variables=("NOV",))}, {}, ValueError,
                          "candidate 'b' has the predictands 'NOV', candidate 'a' 'OCT'"),
    "other periods": ({"a": hindcast(_BASE), "b": _other_periods()}, {}, ValueError,
                      "candidate 'b' has the periods .* over the same periods"),
    "other records": ({"a": hindcast(_BASE), "b": hindcast(_BASE).assign(observed=lambda h: h.observed + 1)},
                      {}, ValueError, "candidate 'b' records observed 1.0 for 'OCT' in period 2000"),
    "density given all others": ({"a": hindcast(_BASE), "b": hindcast(_BASE, density="given_all_others")},
                                 {}, ValueError, "candidate 'b' holds log densities 'given_all_others'"),
    "a density missing": ({"a": hindcast(np.where(_HALF, np.nan, _BASE)), "b": hindcast(_BASE)}, {},
                          ValueError, "candidate 'a' has no log density of 'OCT' in period 2000"),
    "not a hindcast": ({"a": hindcast(_BASE), "b": hindcast(_BASE)["forecast"]}, {}, TypeError,
                       "candidate 'b' must be a hindcast"),
}


@pytest.mark.parametrize("hindcasts, options, error, match", REFUSED.values(), ids=REFUSED.keys())
def test_candidates_that_cannot_be_weighed_are_refused(hindcasts, options, error, match):
    for call in (combine.weights, combine.fold_weights, combine.merge):
        with pytest.raises(error, match=match):
            call(hindcasts, **options)


@pytest.mark.parametrize("method", ["stacking", "bma"])
def test_fold_weights_are_the_weights_without_the_period(method):
    pointwise = STRUCTURES["three, unstructured"][0]
    lpd = np.stack([pointwise, pointwise[::-1] - 0.2], axis=-1)  # two predictands
    hindcasts = {f"m{k}": hindcast(lpd[k], variables=("OCT", "NOV")) for k in range(3)}
    folds = combine.fold_weights(hindcasts, method=method)
    assert folds.dims == ("period", "model", "variable") and (folds["period"] == YEARS).all()
    for year in (2000, 2017, 2039):
        without = combine.weights({k: h.drop_sel(period=year) for k, h in hindcasts.items()}, method=method)
        np.testing.assert_allclose(folds.sel(period=year), without, atol=1e-6)


@needs("scoringrules", "hindcast")
def test_a_missing_record_counts_nowhere_and_stays_missing_in_the_merge():
    a, b = _BASE.copy(), _BASE - 0.5 + 0.3 * np.sin(np.arange(40))
    a[3] = b[3] = np.nan
    hindcasts = {"a": hindcast(a), "b": hindcast(b)}
    for h in hindcasts.values():
        h["flag"][3] = MISSING
        h["observed"][3] = np.nan
    keep = {k: h.drop_sel(period=2003) for k, h in hindcasts.items()}
    xr.testing.assert_allclose(combine.weights(hindcasts).reset_coords(drop=True),
                               combine.weights(keep).reset_coords(drop=True))
    assert combine.weights(hindcasts).attrs["n_periods"] == [39]
    merged = combine.merge(hindcasts)
    assert np.isnan(merged["log_density"].sel(period=2003)).all()
    assert score(merged)["n_density"].values.tolist() == [39]


@needs("scoringrules", "hindcast")
def test_the_merge_draws_each_candidates_members_in_proportion_to_the_fold_weights():
    # Candidate a's members are 1000 + their index, b's -1000 - index, c's
    # 5000 + index, so every merged member names its source. OCT and NOV are
    # weighed alike (equal log densities), DEC otherwise.
    pointwise = STRUCTURES["three, unstructured"][0]
    lpd = np.stack([pointwise, pointwise, pointwise[::-1]], axis=-1)
    sizes = {"a": 60, "b": 50, "c": 70}
    offsets = {"a": 1000.0, "b": -1000.0, "c": 5000.0}
    sign = {"a": 1, "b": -1, "c": 1}
    hindcasts = {}
    for k, (name, m) in enumerate(sizes.items()):
        members = offsets[name] + sign[name] * np.broadcast_to(np.arange(m)[None, :, None], (40, m, 3)).astype(float)
        hindcasts[name] = hindcast(lpd[k], members, variables=("OCT", "NOV", "DEC"))
    merged = combine.merge(hindcasts, seed=4)
    folds = combine.fold_weights(hindcasts)
    assert merged.sizes == {"period": 40, "member": 50, "variable": 3}
    assert set(merged.data_vars) == set(hindcasts["a"].data_vars)
    assert merged.attrs["merge_of"] == ["a", "b", "c"] and merged.attrs["method"] == "stacking"
    fc = merged["forecast"].values
    source = np.where(fc >= 5000, 2, np.where(fc >= 1000, 0, 1))
    index = np.abs(fc - np.array([1000.0, -1000.0, 5000.0])[source])
    for t in range(40):
        for j in range(3):
            counts = np.bincount(source[t, :, j], minlength=3)
            # Largest remainders of 50 members by the weights without period t.
            exact = folds.values[t, :, j] * 50
            assert np.all(np.abs(counts - exact) < 1) and counts.sum() == 50
            for k in range(3):
                picked = index[t, source[t, :, j] == k, j]
                assert len(np.unique(picked)) == len(picked) and picked.max(initial=0) < list(sizes.values())[k]
        # Alike weights, alike slots: OCT and NOV members are joint.
        np.testing.assert_array_equal(fc[t, :, 0], fc[t, :, 1])
    np.testing.assert_array_equal(merged["climatology"], fc + 10.0)
    expected = logsumexp(lpd, axis=0, b=np.moveaxis(folds.values, 1, 0))
    np.testing.assert_allclose(merged["log_density"], expected, rtol=1e-12)
    xr.testing.assert_identical(merged["observed"], hindcasts["a"]["observed"])
    xr.testing.assert_identical(combine.merge(hindcasts, seed=4), merged)
    assert not np.array_equal(combine.merge(hindcasts, seed=5)["forecast"], fc)
    scores = score(merged)
    assert set(scores.data_vars) == set(score(hindcasts["a"]).data_vars)


# -------------------------------------------------------------- with fits

FAST = dict(burn_in=50, chain_length=300, chains=2, check_convergence=False)


@pytest.fixture(scope="module")
def mixture():
    """80 years in which flow follows rain or snow, half the years each
    (which one unknown), and the leave-one-out hindcasts of the candidates
    'rain' and 'snow'."""
    rng = np.random.default_rng(2)
    rain, snow = rng.normal(size=(2, 80))
    flow = np.where(rng.random(80) < 0.5, rain, snow) + 0.2 * rng.normal(size=80)
    df = pd.DataFrame({"rain": rain, "snow": snow, "flow": flow}, index=pd.RangeIndex(1941, 2021, name="year"))
    hindcasts = combine.hindcasts(df, ["flow"], {"rain": ["rain"], "snow": ["snow"]}, Model(seed=3, **FAST))
    return df, hindcasts


@needs("scoringrules", "hindcast")
def test_the_merged_hindcast_of_a_mixture_beats_each_candidate_and_is_calibrated(mixture):
    _, hindcasts = mixture
    assert hindcasts["rain"].attrs["predictors"] == ["rain"]
    merged = combine.merge(hindcasts, seed=1)
    w = combine.weights(hindcasts)
    assert 0.3 < w.sel(model="rain").item() < 0.7  # both relations are needed
    mean = {name: float(score(h)["mean_log_density"][0]) for name, h in {**hindcasts, "merged": merged}.items()}
    # Over 300 simulated tables of this design (with plug-in normal
    # predictives in place of the fits) the half-and-half mixture's mean log
    # density beat the better candidate's by 0.07 on average (sd 0.04), in
    # 96 % of them; here the fits' mixture wins by about that.
    assert mean["merged"] > max(mean["rain"], mean["snow"]) + 0.02, mean
    pit = score(merged)["pit"].values.ravel()
    assert stats.kstest(pit, "uniform").pvalue > 0.01


def test_a_forecast_of_new_cases_mixes_the_candidates_fitted_on_all_periods(mixture):
    df, _ = mixture
    cases = pd.DataFrame({"rain": [1.0, -0.5], "snow": [-1.0, 0.3], "flow": np.nan},
                         index=pd.Index([2021, 2022], name="year"))

    def fits():
        model = Model(seed=8, **FAST)
        return {name: model.fit(df[[name, "flow"]]) for name in ("rain", "snow")}

    reference = {name: fit.forecast(cases[[name, "flow"]]).sel(variable=["flow"]) for name, fit in fits().items()}
    w = xr.DataArray([[0.75], [0.25]], dims=("model", "variable"),
                     coords={"model": ["rain", "snow"], "variable": ["flow"]})
    members = combine.forecast(fits(), cases, w, seed=2)
    assert members.dims == ("case", "member", "variable") and list(members["case"].values) == [2021, 2022]
    assert members.sizes["member"] == 400 and list(members["variable"].values) == ["flow"]
    for i in range(2):
        got = members.values[i, :, 0]
        from_rain = np.isin(got, reference["rain"].values[i, :, 0])
        assert from_rain.sum() == 300 and np.isin(got[~from_rain], reference["snow"].values[i, :, 0]).all()
        assert len(np.unique(got)) == 400

    with pytest.raises(ValueError, match=r"candidate 'snow' was fitted on \['snow'\], which cases lacks"):
        combine.forecast(fits(), cases.drop(columns="snow"), w)
    with pytest.raises(ValueError, match="fits name the candidates"):
        combine.forecast({"rain": fits()["rain"], "hail": fits()["snow"]}, cases, w)
    with pytest.raises(ValueError, match="sum to one"):
        combine.forecast(fits(), cases, w * 2)


CANDIDATES_REFUSED = {
    "a column the table lacks": ({"a": ["rain"], "b": ["hail"]}, {},
                                 "candidate 'b' names \\['hail'\\], which the table lacks"),
    "a predictand as predictor": ({"a": ["rain"], "b": ["flow"]}, {}, "candidate 'b' names the predictands"),
    "no predictor": ({"a": ["rain"], "b": []}, {}, "candidate 'b' names no predictor"),
    "one candidate": ({"a": ["rain"]}, {}, "at least two candidates"),
    "density": ({"a": ["rain"], "b": ["snow"]}, dict(density="given_all_others"), "density='given_all_others'"),
}


@pytest.mark.parametrize("candidates, options, match", CANDIDATES_REFUSED.values(), ids=CANDIDATES_REFUSED.keys())
def test_candidate_hindcasts_are_refused_before_any_fit(candidates, options, match, monkeypatch):
    def no_fit(*args, **kwargs):
        raise AssertionError("a fit ran")

    monkeypatch.setattr(Model, "fit", no_fit)
    df = pd.DataFrame(np.random.default_rng(0).normal(size=(10, 3)), columns=["rain", "snow", "flow"])
    with pytest.raises(ValueError, match=match):
        combine.hindcasts(df, ["flow"], candidates, Model(seed=1, **FAST), **options)
