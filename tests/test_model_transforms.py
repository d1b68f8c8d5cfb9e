"""zavmodel.Model with transforms to normality, and the chain diagnostics of
its results.

References: the same table transformed by hand and fitted without transforms
(the layer must give exactly that, back in data units), the censored
likelihood of the true transform, the analytic log-t predictive of a fully
observed table, and the total probability of a predictive distribution.
"""

import warnings

import arviz
import numpy as np
import pandas as pd
import pytest
import xarray as xr
from scipy import integrate, stats

from conftest import gaussian_table
from test_model import conditional_t
from zavmodel import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED, ConvergenceWarning, Model
from zavmodel.transforms import BoxCox, Log, LogSinh, NoTransform, YeoJohnson

QUIET = dict(check_convergence=False)


def transformed_normal(truths, locs, scales, periods, seed, corr=0.6):
    """A DataFrame whose column j is truths[j]⁻¹ of a normal with mean
    locs[j] and sd scales[j], the columns correlated `corr` on the normal
    scale."""
    y = gaussian_table(len(truths), periods, seed=seed, corr=corr)
    columns = {f"v{j}": t.inverse(loc + scale * y[j]) for j, (t, loc, scale)
               in enumerate(zip(truths, locs, scales))}
    return pd.DataFrame(columns)


# ------------------------------------------------- the same as by hand


@pytest.mark.parametrize("transform", [Log(shift=1.0), BoxCox(lmbda=0.5), YeoJohnson(lmbda=0.7),
                                       LogSinh(a=0.5, b=0.3)], ids=repr)
def test_a_fixed_transform_fits_and_forecasts_as_the_table_transformed_by_hand(transform):
    """Values and limits go to the transformed scale together; forecasts and
    climatologies come back through the inverse; densities of observed
    values gain the log Jacobian and censored ones stay probabilities."""
    df = transformed_normal([BoxCox(lmbda=0.5)] * 3, [3.0, 2.0, 0.0], [0.5, 0.5, 1.0], 40, seed=3)
    df.iloc[[4, 9], 1] = np.nan
    left, right = float(df["v0"].quantile(0.2)), float(df["v1"].quantile(0.9))
    by_name = {"v0": transform, "v1": transform}
    fit = Model(**QUIET, seed=5, chains=2, burn_in=20, chain_length=120, left={"v0": left},
                right={"v1": right}, transform=by_name).fit(df)
    by_hand = df.assign(v0=transform.forward(df["v0"]), v1=transform.forward(df["v1"]))
    ref = Model(**QUIET, seed=5, chains=2, burn_in=20, chain_length=120,
                left={"v0": float(transform.forward(left))},
                right={"v1": float(transform.forward(right))}).fit(by_hand)
    xr.testing.assert_equal(fit.posterior, ref.posterior)
    pd.testing.assert_frame_equal(fit.flags, ref.flags)
    assert fit.limits.loc["v0", "left"] == left and fit.table.left[0] == ref.table.left[0]
    assert list(fit.transforms) == [transform, transform, NoTransform()]
    assert f"'v0': {transform!r}, 'v1': {transform!r} (posterior mu and cov on these scales)" in repr(fit)

    # Case 0 has v0 below its detection limit (a censored predictor), case 1
    # an observed v0; v1 is forecast in both.
    cases = pd.DataFrame({"v0": [0.5 * left, 2 * left], "v1": np.nan, "v2": [0.3, -0.4]})
    members = fit.forecast(cases)
    hand = ref.forecast(cases.assign(v0=transform.forward(cases["v0"])))
    back = hand.sel(variable=["v0", "v1"])
    back = back.copy(data=transform.inverse(back.values))
    np.testing.assert_allclose(members.sel(variable=["v0", "v1"]).isel(case=[0]), back.isel(case=[0]),
                               rtol=1e-12)
    np.testing.assert_allclose(members.sel(variable="v1"), back.sel(variable="v1"), rtol=1e-12)
    assert (members.sel(variable="v0").isel(case=0) <= left * (1 + 1e-12)).all()
    assert (members.sel(variable="v0").isel(case=1) == 2 * left).all()  # exactly, not g⁻¹(g(x))
    np.testing.assert_allclose(fit.climatology().sel(variable="v1"),
                               transform.inverse(ref.climatology().sel(variable="v1")), rtol=1e-12)

    # v1 at its right limit is censored: a probability, the same on both scales.
    scored = pd.DataFrame({"v0": [2 * left] * 3, "v1": [1.5, 4.0, right], "v2": [0.1, 0.2, 0.3]})
    got = fit.log_density(scored, "v1")
    hand = ref.log_density(scored.assign(v0=transform.forward(scored["v0"]),
                                         v1=transform.forward(scored["v1"])), "v1")
    jacobian = transform.log_jacobian(scored["v1"].to_numpy()) * [1, 1, 0]
    np.testing.assert_allclose(got, hand + jacobian, rtol=1e-12)


# ---------------------------------------------- fitted transform parameters


def test_transform_parameters_of_a_fit_land_within_their_sampling_error_only_with_censoring():
    truths = [BoxCox(lmbda=0.3), YeoJohnson(lmbda=0.6), NoTransform()]
    locs, scales = [3.0, 0.5, 0.0], [1.0, 1.0, 1.0]
    df = transformed_normal(truths, locs, scales, 400, seed=0)
    # The lowest 30 % of v0 below a detection limit, the lowest quarter of
    # v1 below a limit and its top 5 % above a gauge's range, a tenth of the
    # cells missing: about 30 % of the cells with a value of the transformed
    # variables are censored.
    left = {"v0": float(df["v0"].quantile(0.3)), "v1": float(df["v1"].quantile(0.25))}
    right = {"v1": float(df["v1"].quantile(0.95))}
    df = df.mask(np.random.default_rng(1).random(df.shape) < 0.1)
    for name, limit in left.items():
        df.loc[df[name] <= limit, name] = limit
    df.loc[df["v1"] >= right["v1"], "v1"] = right["v1"]
    choice = {"v0": "boxcox", "v1": "yeojohnson"}
    fit = Model(**QUIET, seed=1, chains=1, burn_in=5, chain_length=20, left=left, right=right,
                transform=choice).fit(df)
    censored = fit.flags.isin([LEFTCENSORED, RIGHTCENSORED])[fit.flags != MISSING].mean()
    assert (0.25 < censored[["v0", "v1"]]).all() and (censored[["v0", "v1"]] < 0.35).all()

    # Sampling error, by Wilks' theorem: twice the log-likelihood ratio of
    # the maximum over the truth is chi-square with 3 degrees of freedom (λ,
    # the normal's location and scale). Outside its 99.9 % point the truth
    # is not within the fit's sampling error. Over six data sets of this
    # design the ratios were 0.5-11 (mean 3.1, as chi-square(3) has), and
    # 86-216 for the fits that ignore the censoring.
    critical = stats.chi2.ppf(0.999, df=3)

    def ratio(result, j):
        fitted = result.transforms.iloc[j]
        data = result.data_table  # the cells in data units, as the fit saw them
        at_truth = truths[j].log_likelihood(data.values[j], data.flags[j], data.left[j], data.right[j],
                                            loc=locs[j], scale=scales[j])
        return 2 * (fitted.fit_info.log_likelihood - at_truth)

    for j in (0, 1):
        assert fit.transforms.iloc[j].fit_info.fitted == ("lmbda",)
        assert 0 <= ratio(fit, j) < critical, fit.transforms.iloc[j]
    assert isinstance(fit.transforms["v2"], NoTransform)
    assert f"BoxCox(lmbda={fit.transforms['v0'].lmbda:.4g})" in repr(fit)

    # The same table with the limits' values taken as measured (no limits):
    # the truth lies far outside that fit's sampling error.
    naive = Model(**QUIET, seed=1, chains=1, burn_in=5, chain_length=20, transform=choice).fit(df)
    assert (naive.flags != LEFTCENSORED).all().all()
    for j in (0, 1):
        assert ratio(naive, j) > critical


# ---------------------------------------------------- back in data units


def test_back_transformed_forecast_quantiles_follow_the_log_t_predictive():
    # Few periods, so the predictive's tails are visibly those of a t.
    log_table = gaussian_table(2, 12, seed=8, mean=[1.0, 0.0], corr=0.7)
    df = pd.DataFrame({"rain": np.exp(log_table[0]), "temp": log_table[1]})
    burn_in, length, chains = 10, 5010, 4
    fit = Model(seed=2, chains=chains, burn_in=burn_in, chain_length=length,
                transform={"rain": "log"}).fit(df)
    temps = np.array([-1.0, 0.0, 1.5])
    members = fit.forecast(pd.DataFrame({"rain": np.nan, "temp": temps}))
    q = np.array([0.05, 0.25, 0.5, 0.75, 0.95])
    got = members.sel(variable="rain").quantile(q, dim="member").values.T  # (case, q)

    # log(rain) given temp is Student t (T - n + 1 degrees of freedom; the
    # chain's predictive, as for log_density), so rain is log-t.
    cases = np.vstack([np.zeros_like(temps), temps])
    _, loc, scale = conditional_t(log_table, 0, [1], cases)
    nu = 12 - 2 + 1
    z = stats.t.ppf(q, nu)
    expected = np.exp(loc[:, None] + scale[:, None] * z)
    # Monte Carlo error: the table is fully observed, so the chain's kept
    # samples are independent posterior draws and each member an
    # independent draw of the predictive; the sample q-quantile of N
    # members has standard error sqrt(q (1 - q) / N) / f(x_q), f the
    # predictive density in data units at the quantile x_q, f(x_q) =
    # t.pdf(z) / (scale x_q). Five standard errors keep a false alarm below
    # one in a million per quantile; a lognormal predictive (the t's
    # degrees of freedom ignored) would miss the outer quantiles by about
    # nine.
    n_members = chains * (length - 2 * burn_in)
    density = stats.t.pdf(z, nu) / (scale[:, None] * expected)
    se = np.sqrt(q * (1 - q) / n_members) / density
    np.testing.assert_array_less(np.abs(got - expected), 5 * se)


@pytest.mark.parametrize(
    "truth, choice",
    [(NoTransform(), "none"), (Log(), "log"), (BoxCox(lmbda=0.3), "boxcox"),
     (YeoJohnson(lmbda=0.6), "yeojohnson"), (Log(shift=2.0), Log(shift=2.0)),
     (LogSinh(a=0.5, b=0.4), "logsinh")],
    ids=lambda x: repr(x) if not isinstance(x, str) else x)
def test_log_density_in_data_units_integrates_to_one_with_the_censored_mass(truth, choice):
    """The density of b given a in data units over b's uncensored range,
    plus the probability of b's censored range, is 1 for every transform:
    the Jacobian turns the normal density of g(b) into a density of b."""
    df = transformed_normal([Log(), truth], [0.0, 1.0], [0.5, 1.0], 100, seed=4, corr=0.7)
    df.columns = ["a", "b"]
    limit = float(df["b"].quantile(0.2))
    fit = Model(**QUIET, seed=3, chains=2, burn_in=20, chain_length=220, left={"b": limit},
                transform={"a": "log", "b": choice}).fit(df)
    g = fit.transforms["b"]
    # A grid from the limit to far beyond every kept sample's reach (each
    # sample's conditional sd is below its marginal one, and a = 0.7 moves
    # its conditional mean by well under one sd), uniform on the
    # transformed scale.
    mu, sd = fit.posterior["mu"].sel(variable="b"), np.sqrt(fit.posterior["cov"].sel(variable="b", variable2="b"))
    top = float((mu + 20 * sd).max())
    x = g.inverse(np.linspace(float(g.forward(limit)), top, 6001))
    assert np.isfinite(x).all()
    cases = pd.DataFrame({"a": 0.7, "b": x})
    # The grid's first point lies at the limit: flagged observed, it gives
    # the density there rather than the probability below it.
    observed = pd.DataFrame({"a": np.nan, "b": OBSERVED}, index=cases.index)
    density = np.exp(fit.log_density(cases, "b", flags=observed).values)
    censored = np.exp(float(fit.log_density(pd.DataFrame({"a": [0.7], "b": [limit]}), "b")[0]))
    assert 0.05 < censored < 0.5
    # Simpson's rule on 6000 intervals of a smooth density: error far below 1e-6.
    assert censored + integrate.simpson(density, x=x) == pytest.approx(1.0, abs=1e-6)


# ------------------------------------------------------------ refusals


ZEROS = pd.DataFrame({"rain": [0.0, 0.0, 0.4, 1.2, 2.5, 4.0, 7.5, 0.9],
                      "flow": [1.1, 0.7, 2.0, 3.1, 4.4, 6.0, 8.9, 2.2],
                      "temp": [3.0, 1.0, 4.0, 1.5, 5.0, 9.0, 2.0, 6.0]})

REFUSED = [
    ("zeros under log", dict(transform={"rain": "log"}), ValueError,
     r"variable 'rain': a 'log' transform needs values above zero, but 2 observed cells are zero or "
     r"negative \(smallest 0\); give the variable a left limit above zero .* or use the 'yeojohnson'"),
    ("zeros censored at zero", dict(transform={"rain": "boxcox"}, left={"rain": 0.0}), ValueError,
     "2 cells are left-censored at 0; give the variable a left limit above zero"),
    ("negatives under a fixed Box-Cox", dict(transform=BoxCox(lmbda=0.5)), ValueError,
     "variable 'rain': a 'boxcox' transform needs values above zero"),
    ("two variables", dict(transform="log", left={"flow": 1.0}), ValueError,
     r"2 problems with data:\n- variable 'rain'.*\n- variable 'temp'"),
    ("unknown name", dict(transform={"rain": "Box-Cox"}), ValueError,
     "transform of 'rain': unknown transform 'Box-Cox'; use one of 'none', 'log', 'boxcox', 'yeojohnson'"),
    ("not a transform", dict(transform={"rain": 0.5}), TypeError, "transform of 'rain': a transform is a name"),
    ("a number for all", dict(transform=2.0), TypeError,
     r"transform must be a name \('none', 'log', 'boxcox', 'yeojohnson', 'logsinh'\) or a Transform "
     r"instance, .* got float"),
    ("not a column", dict(transform={"snow": "log"}), ValueError, "transform names 'snow', which is not a variable"),
    ("too few in order", dict(transform=["log", "log"]), ValueError, "transform gives 2 values for 3 variables"),
    # (8.9 s)**6 overflows, (6.0 s)**6 does not.
    ("beyond float64", dict(transform={"flow": YeoJohnson(lmbda=6.0)}, scale=3e50), ValueError,
     r"variable 'flow' of data: its transform YeoJohnson\(lmbda=6\) takes period 6 \(value 2.67e\+51\) "
     r"beyond float64's range; rescale the variable or choose another transform"),
]


@pytest.mark.parametrize("options, error, message", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_transforms_the_data_cannot_take_are_refused_before_any_sampling(options, error, message, capfd):
    options = dict(options)
    data = ZEROS.assign(flow=ZEROS["flow"] * options.pop("scale", 1.0), temp=ZEROS["temp"] - 2.0)
    with pytest.raises(error, match=message):
        Model(**QUIET, burn_in=2, chain_length=12, **options).fit(data)
    assert capfd.readouterr().out == ""


def test_zeros_fit_below_a_positive_limit_or_with_yeojohnson_and_cases_keep_to_the_domain():
    by_limit = Model(**QUIET, seed=1, burn_in=2, chain_length=12, left={"rain": 0.1},
                     transform={"rain": "log"}).fit(ZEROS)
    assert list(by_limit.flags["rain"].iloc[:2]) == [LEFTCENSORED, LEFTCENSORED]
    assert (by_limit.forecast(pd.DataFrame({"rain": [0.0], "flow": [np.nan], "temp": [2.0]}))
            .sel(variable="rain") <= 0.1 * (1 + 1e-12)).all()
    Model(**QUIET, seed=1, burn_in=2, chain_length=12, transform={"rain": "yeojohnson"}).fit(ZEROS)
    no_limit = Model(**QUIET, seed=1, burn_in=2, chain_length=12, transform={"flow": "log"}).fit(ZEROS)
    with pytest.raises(ValueError, match=r"cases: variable 'flow': a 'log' transform needs values above "
                                         r"zero, but 1 observed cells are zero or negative"):
        no_limit.forecast(pd.DataFrame({"rain": [np.nan], "flow": [0.0], "temp": [2.0]}))


# --------------------------------------------------------------- diagnostics


@pytest.fixture(scope="module")
def slow_frame():
    """x1 and x2 correlated 0.97 with each other and 0.5 with x0; x2 missing
    in 50 of 60 periods: the chain of x2's parameters mixes slowly (about
    5/6 of their information is missing)."""
    corr = np.array([[1.0, 0.5, 0.5], [0.5, 1.0, 0.97], [0.5, 0.97, 1.0]])
    rng = np.random.default_rng(0)
    table = (np.linalg.cholesky(corr) @ rng.standard_normal((3, 60))).T
    table[rng.choice(60, 50, replace=False), 2] = np.nan
    return pd.DataFrame(table, columns=["x0", "x1", "x2"])


def test_a_short_chain_on_a_slowly_mixing_table_is_flagged_and_a_long_one_passes(slow_frame):
    # 4 chains x 250 kept draws: independent draws would give an effective
    # size near 1000, so a flag comes from the draws' autocorrelation. On
    # this design the smallest bulk ESS of such chains was 85-330 and the
    # largest R-hat 1.015-1.038 over eight sets of seeds.
    short = Model(seed=4, chains=4, burn_in=50, chain_length=300)
    with pytest.warns(ConvergenceWarning, match="x2") as record:
        fit = short.fit(slow_frame)
    (warning,) = [w for w in record if w.category is ConvergenceWarning]
    message = str(warning.message)
    assert message.startswith("the fit may not have converged")
    assert "chain_length" in message and warning.filename == __file__  # points at the caller
    table = fit.diagnostics()
    assert list(table.columns) == ["r_hat", "ess_bulk", "ess_tail"] and len(table) == 3 + 6
    worst = table["ess_bulk"].idxmin()
    assert "x2" in worst and f"{table.loc[worst, 'ess_bulk']:.0f} (below 400)" in message
    assert table.loc["mu[x0]", "ess_bulk"] > 600  # a fully observed variable mixes well
    summary = arviz.summary(fit.to_inference_data(), kind="diagnostics", round_to="none")
    np.testing.assert_allclose(summary.loc[table.index, table.columns], table)

    # Forecast members are one sweep apart: x1 and x2 are correlated 0.97
    # given x0, so successive members correlate about 0.9 and 4 x 200
    # members are worth about 800 / 19 = 42 independent ones.
    cases = pd.DataFrame({"x0": [0.5, -1.0], "x1": np.nan, "x2": np.nan}, index=["wet", "dry"])
    with pytest.warns(ConvergenceWarning, match=r"the forecast .* bulk effective sample size of "
                                                r"case=(wet|dry), variable=x[12] is \d+ \(below 400\)"):
        members = fit.forecast(cases)
    ensembles = fit.diagnostics(forecasts=members)
    assert list(ensembles.index) == [("wet", "x1"), ("wet", "x2"), ("dry", "x1"), ("dry", "x2")]
    assert (ensembles["ess_bulk"] < 800 / 5).all()
    with pytest.warns(ConvergenceWarning, match="case=dry"):  # a label may repeat
        fit.forecast(cases.set_axis(["dry", "dry"]))

    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        quiet = Model(seed=4, chains=4, burn_in=50, chain_length=300,
                      check_convergence=False).fit(slow_frame)
        quiet.forecast(cases)
        # 4 x 3000 kept draws: the smallest bulk ESS was 2000-2400 and
        # R-hat at most 1.005 over six sets of seeds.
        Model(seed=4, chains=4, burn_in=200, chain_length=3200).fit(slow_frame)
