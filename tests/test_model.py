"""zavmodel.Model and its fitted result: tables by name in, labelled results out.

References: hand-built PyZAV calls with the seeds the layer derives (the layer
must give exactly what the core gives for the same flagged table), the closed
form posterior predictive of a fully observed table, and the core's own
calc_densities.
"""

import dataclasses
import hashlib
import logging
import pickle
import textwrap
import threading

import numpy as np
import pandas as pd
import pytest
import xarray as xr
from scipy import stats

import zavmodel.model
from conftest import flagged_table, gaussian_table, run_python
from zavmodel import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED, Model
from zavmodel.model import chain_seeds
from zavmodel.model._tables import flag_table, read_table, resolve_limits
from zavmodel.pyzav import PyZAV

B, L = 20, 120            # short chains: K = 100 kept draws, F = 80 members per chain
# Chains this short are far too short for the convergence check.
SHORT = dict(burn_in=B, chain_length=L, check_convergence=False)
NAMES = ["rain", "flow", "temp"]
LIMIT = -0.8              # detection limit of "temp"


def model(**kw):
    return Model(**{**SHORT, "seed": 7, **kw})


def make_frame():
    """40 periods of three correlated variables, a detection limit on temp
    (about a fifth of its cells at or below it) and three gaps."""
    values = gaussian_table(3, 40, seed=11, corr=0.6).T
    df = pd.DataFrame(values, columns=NAMES, index=pd.RangeIndex(1971, 2011, name="year"))
    df.iloc[3, 0] = np.nan
    df.iloc[[5, 17], 1] = np.nan
    return df


@pytest.fixture(scope="module")
def frame():
    return make_frame()


@pytest.fixture(scope="module")
def fitted(frame):
    return model(chains=2, left={"temp": LIMIT}).fit(frame)


def hand_built(frame, seed, chains, left=None, right=None, forecasts=()):
    """What PyZAV gives for `frame` flagged by hand, chain by chain, with the
    seeds the layer derives; forecasts of each (predictors, pcm) after the fit."""
    missing = [(v, t) for v, t in zip(*np.nonzero(np.isnan(frame.to_numpy().T)))]
    obs, cm, lct, rct = flagged_table(frame.to_numpy().T, left=left, right=right, missing=missing)
    out = []
    for random_seed, order_seed in chain_seeds(seed, chains):
        core = PyZAV(obs.shape[0], B, L, random_seed, quiet=True, order_seed=order_seed)
        mu, cov = core.sample(obs, cm, lct, rct)
        fc = [core.forecast(p, f, lct, rct) for p, f in forecasts]
        out.append((core, mu, np.asarray(cov), fc))
    return (obs, cm, lct, rct), out


def as_inputs(df):
    """The same table as each kind of input `fit` reads, and the left limits
    as each accepts them."""
    arr = df.to_numpy()
    return {
        "DataFrame": (df, {"temp": LIMIT}),
        "array": (arr, [None, None, LIMIT]),
        "list of rows": (arr.tolist(), [np.nan, -np.inf, LIMIT]),
        "mapping": ({k: df[k].to_numpy() for k in NAMES}, pd.Series({"temp": LIMIT})),
        "Dataset": (xr.Dataset.from_dataframe(df), {"temp": LIMIT}),
        "DataArray": (xr.DataArray(arr.T, dims=("variable", "year"), coords={"variable": NAMES}),
                      {"temp": LIMIT}),
    }


# ------------------------------------------------------------ same as the core


@pytest.mark.parametrize("kind", ["DataFrame", "array", "list of rows", "mapping", "Dataset", "DataArray"])
def test_every_input_kind_fits_exactly_as_the_hand_built_core(frame, kind):
    data, left = as_inputs(frame)[kind]
    fit = model(chains=2, left=left).fit(data)
    (obs, cm, lct, rct), chains = hand_built(frame, 7, 2, left={2: LIMIT})
    np.testing.assert_array_equal(fit.table.flags, cm)
    np.testing.assert_array_equal(fit.table.values, obs)
    np.testing.assert_array_equal(fit.table.left, lct)
    for c, (_, mu, cov, _) in enumerate(chains):
        np.testing.assert_array_equal(fit.posterior["mu"].values[c], mu)
        np.testing.assert_array_equal(
            fit.posterior["cov"].values[c], zavmodel.unpack_covariances(cov))
    assert fit.posterior["mu"].dims == ("chain", "draw", "variable")
    assert fit.posterior["cov"].dims == ("chain", "draw", "variable", "variable2")
    assert fit.posterior.sizes == {"chain": 2, "draw": L - B, "variable": 3, "variable2": 3}
    names = NAMES if kind not in ("array", "list of rows") else ["x0", "x1", "x2"]
    assert list(fit.posterior["variable"].values) == names


def test_forecasts_are_the_hand_built_cores_members_in_chain_order(frame):
    cases = pd.DataFrame({"temp": [0.3, -2.0], "rain": [1.0, np.nan], "flow": [np.nan, np.nan]},
                         index=pd.Index(["wet", "dry"], name="scenario"))
    fit = model(chains=2, left={"temp": LIMIT}).fit(frame)
    fc = fit.forecast(cases, censor=False)   # the cores' draws as they are
    by_hand = [(np.array([1.0, np.nan, 0.3]), np.array([OBSERVED, MISSING, OBSERVED], np.int32)),
               (np.array([np.nan, np.nan, LIMIT]), np.array([MISSING, MISSING, LEFTCENSORED], np.int32))]
    _, chains = hand_built(frame, 7, 2, left={2: LIMIT}, forecasts=by_hand)
    f = L - 2 * B
    assert fc.dims == ("case", "member", "variable") and fc.shape == (2, 2 * f, 3)
    assert list(fc["case"].values) == ["wet", "dry"] and list(fc["variable"].values) == NAMES
    for c, (_, _, _, members) in enumerate(chains):
        for i in range(2):
            np.testing.assert_array_equal(fc.values[i, c * f:(c + 1) * f], members[i])
    # the censored predictor stays at or below its limit, the observed one repeats
    assert (fc.sel(case="dry", variable="temp") <= LIMIT + 1e-9).all()
    assert (fc.sel(case="wet", variable="temp") == 0.3).all()
    # By default the same draws (a fit with the same seed) are reported
    # censored at the limit, with the fraction of draws at or below it.
    censored = model(chains=2, left={"temp": LIMIT}).fit(frame).forecast(cases)
    limits = np.array([-np.inf, -np.inf, LIMIT])
    np.testing.assert_array_equal(censored.values, np.maximum(fc.values, limits))
    np.testing.assert_array_equal(censored["left_probability"].values, (fc.values <= limits).mean(axis=1))
    assert (censored["right_probability"] == 0).all()


def test_cases_are_matched_by_name_and_one_case_may_be_a_series(frame):
    one = pd.Series({"flow": np.nan, "temp": 0.1, "rain": 0.5}, name="next year")
    in_order = np.array([[0.5, np.nan, 0.1]])
    a = model().fit(frame).forecast(one)
    b = model().fit(frame).forecast(in_order)
    c = model().fit(frame).forecast(dict(one))
    np.testing.assert_array_equal(a.values, b.values)
    np.testing.assert_array_equal(a.values, c.values)
    assert list(a["case"].values) == ["next year"]


# --------------------------------------------------------------------- flags


def test_missing_cells_and_limits_flag_exactly_the_cells_they_should():
    df = pd.DataFrame({
        "a": pd.array([1.5, None, 0.5, 0.2, 3.0, 9.0], dtype="Float64"),
        "b": pd.array([4, 2, pd.NA, 7, 1, 5], dtype="Int64"),
        "c": np.array([None, 2.0, 3.0, 4.0, 5.0, 6.0], dtype=object),
    }, index=list("pqrstu"))
    raw = read_table(df)
    left, right = resolve_limits({"a": 0.5, "b": 2}, pd.Series({"a": 3.0, "c": np.nan}), raw.variables)
    table = flag_table(raw, left, right)
    o, lc, m, r = OBSERVED, LEFTCENSORED, MISSING, RIGHTCENSORED
    expected = pd.DataFrame({"a": [o, m, lc, lc, r, r], "b": [o, lc, m, o, lc, o], "c": [m, o, o, o, o, o]},
                            index=df.index, dtype=np.int32)
    pd.testing.assert_frame_equal(table.flag_frame(), expected)
    # censored cells hold their limit, missing cells NaN
    np.testing.assert_array_equal(table.values[0], [1.5, np.nan, 0.5, 0.5, 3.0, 3.0])
    np.testing.assert_array_equal(table.values[1], [4, 2, np.nan, 7, 2, 5])
    np.testing.assert_array_equal(table.right, [3.0, np.inf, np.inf])

    # An explicit flag table sets its cells on top of the rule: a censored
    # cell without a value, a value dropped as missing, an observation at the limit.
    flags = pd.DataFrame(np.nan, index=df.index, columns=["c", "b", "a"])
    flags.loc["p", "a"] = LEFTCENSORED
    flags.loc["q", "a"] = LEFTCENSORED
    flags.loc["t", "b"] = OBSERVED
    flags.loc["u", "c"] = MISSING
    expected.loc["q", "a"] = lc
    expected.loc["t", "b"] = o
    expected.loc["u", "c"] = m
    with pytest.raises(ValueError, match=r"'a': period 'p' flagged left-censored with a value above"):
        flag_table(raw, left, right, flags)  # 1.5 lies above the limit 0.5
    flags.loc["p", "a"] = np.nan
    table = flag_table(raw, left, right, flags)
    pd.testing.assert_frame_equal(table.flag_frame(), expected)
    assert table.values[0, 1] == 0.5 and table.values[1, 4] == 1 and np.isnan(table.values[2, 5])


# ---------------------------------------------------------- reproducibility


def test_seed_reproduces_the_fit_across_threads_chains_and_processes(frame):
    kw = dict(chains=3, left={"temp": LIMIT})
    on_threads = model(**kw).fit(frame, threads=3)
    serial = model(**kw).fit(frame, threads=1)
    xr.testing.assert_identical(on_threads.posterior, serial.posterior)
    # adding chains leaves the first ones as they were
    one = model(chains=1, left={"temp": LIMIT}).fit(frame)
    xr.testing.assert_identical(one.posterior, serial.posterior.isel(chain=[0]))
    other = model(**kw, seed=8).fit(frame)
    assert not np.array_equal(other.posterior["mu"].values, serial.posterior["mu"].values)
    # forecasts continue each chain's own stream, so the same calls repeat them
    case = pd.DataFrame({"rain": [0.4], "flow": [np.nan], "temp": [LIMIT]})
    np.testing.assert_array_equal(on_threads.forecast(case).values, serial.forecast(case, threads=1).values)

    code = textwrap.dedent(f"""
        import hashlib, sys
        import numpy as np, pandas as pd
        sys.path.insert(0, "tests")
        from test_model import make_frame
        from zavmodel import Model
        fit = Model(burn_in={B}, chain_length={L}, chains=3, seed=7,
                    left={{"temp": {LIMIT}}}).fit(make_frame())
        case = pd.DataFrame({{"rain": [0.4], "flow": [np.nan], "temp": [{LIMIT}]}})
        h = hashlib.sha256(fit.posterior["mu"].values.tobytes())
        h.update(fit.posterior["cov"].values.tobytes())
        h.update(fit.forecast(case).values.tobytes())
        print(h.hexdigest())
    """)
    fresh = model(**kw).fit(frame)
    h = hashlib.sha256(fresh.posterior["mu"].values.tobytes())
    h.update(fresh.posterior["cov"].values.tobytes())
    h.update(fresh.forecast(case).values.tobytes())
    child = run_python("-c", code)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == h.hexdigest()


def test_without_a_seed_the_fit_records_the_one_it_drew(frame):
    first = Model(**SHORT, chains=2).fit(frame)
    again = dataclasses.replace(first.model, seed=first.seed).fit(frame)
    xr.testing.assert_identical(first.posterior, again.posterior)
    assert Model(**SHORT, chains=2).fit(frame).seed != first.seed


# ---------------------------------------------------------------- densities


def conditional_t(table, target, given, cases):
    """log density of `target` given the `given` rows of `cases` under the
    posterior predictive of a fully observed (n, T) table with the
    noninformative prior: multivariate t with T - n degrees of freedom,
    location the row means and scale S (1 + 1/T) / (T - n), conditioned on
    `given` (which adds their number to the degrees of freedom)."""
    n, t = table.shape
    nu = t - n
    loc = table.mean(axis=1)
    dev = table - loc[:, None]
    scale = dev @ dev.T * (1 + 1 / t) / nu
    x_g = cases[given] - loc[given, None]
    s_gg = scale[np.ix_(given, given)]
    s_vg = scale[target, given]
    w = np.linalg.solve(s_gg, s_vg) if given else np.zeros(0)
    cond_loc = loc[target] + w @ x_g
    cond_var = scale[target, target] - w @ s_vg
    d = np.einsum("gc,gc->c", x_g, np.linalg.solve(s_gg, x_g)) if given else 0.0
    df = nu + len(given)
    cond_scale = np.sqrt(cond_var * (nu + d) / df)
    return stats.t.logpdf(cases[target], df, cond_loc, cond_scale), cond_loc, cond_scale


@pytest.fixture(scope="module")
def observed():
    """A fully observed table and a long fit of it: its chain draws exact,
    independent posterior samples."""
    table = gaussian_table(3, 30, seed=5, corr=0.7)
    fit = Model(burn_in=10, chain_length=1020, chains=2, seed=3).fit(
        pd.DataFrame(table.T, columns=NAMES))
    return table, fit


@pytest.mark.parametrize("given", [[], ["rain"], ["temp"], None], ids=["marginal", "rain", "temp", "others"])
def test_log_density_is_the_t_predictive_of_a_fully_observed_table(observed, given):
    table, fit = observed
    cases = gaussian_table(3, 6, seed=6, corr=0.7)
    g = [0, 2] if given is None else [NAMES.index(name) for name in given]
    expected, _, _ = conditional_t(table, 1, g, cases)
    got = fit.log_density(pd.DataFrame(cases.T, columns=NAMES), "flow", given=given)
    assert got.dims == ("case",) and got.attrs["given"] == [NAMES[j] for j in g]
    # Monte Carlo error: the result is the log of a mean of S = 2 x 1000
    # independent per-sample normal densities p_s, so its standard error is
    # about sd(p_s) / (mean(p_s) sqrt(S)), with sd(p_s) / mean(p_s) estimated
    # here from the posterior samples. Five standard errors keep a false
    # alarm below one in a million per case.
    mu = fit.posterior["mu"].values[:, 10:].reshape(-1, 3)
    cov = fit.posterior["cov"].values[:, 10:].reshape(-1, 3, 3)
    if g:
        w = np.linalg.solve(cov[:, g][:, :, g], cov[:, g, 1][..., None])[..., 0]
        mean = mu[:, 1, None] + np.einsum("sg,sgc->sc", w, cases[g][None] - mu[:, g, None])
        sd = np.sqrt(cov[:, 1, 1] - np.einsum("sg,sg->s", w, cov[:, g, 1]))[:, None]
    else:
        mean, sd = mu[:, 1, None], np.sqrt(cov[:, 1, 1])[:, None]
    p = stats.norm.pdf(cases[1], mean, sd)
    se = p.std(axis=0) / p.mean(axis=0) / np.sqrt(len(p))
    np.testing.assert_array_less(np.abs(got.values - expected), 5 * se)


def test_log_density_given_every_other_variable_equals_calc_densities(frame):
    fit = model(chains=2, left={"temp": LIMIT}, right={"flow": 1.2}).fit(frame)
    (_, _, lct, rct), chains = hand_built(frame, 7, 2, left={2: LIMIT}, right={1: 1.2})
    # conditioning values inside the limits: the core conditions on them as given
    cases = np.random.default_rng(4).normal(size=(3, 8))
    cases[1] = np.clip(cases[1], -5, 1.1)
    cases[2] = np.clip(cases[2], -0.7, 5)
    for pos, name, cut, flag in [(1, "flow", None, OBSERVED), (1, "flow", 1.2, RIGHTCENSORED),
                                 (2, "temp", LIMIT, LEFTCENSORED), (0, "rain", None, OBSERVED)]:
        scored = cases.copy()
        if cut is not None:
            scored[pos] = cut
        flags = np.full(3, OBSERVED, np.int32)
        flags[pos] = flag
        per_chain = [core.calc_densities(scored, flags, lct, rct, pos) for core, *_ in chains]
        expected = np.logaddexp.reduce(per_chain, axis=0) - np.log(len(chains))
        got = fit.log_density(pd.DataFrame(scored.T, columns=NAMES), name)
        np.testing.assert_allclose(got.values, expected, rtol=1e-11, atol=1e-12)


def test_log_density_of_a_missing_value_is_nan(fitted):
    got = fitted.log_density(pd.DataFrame({"rain": [0.1, np.nan], "flow": [0.2, 0.3], "temp": [0.0, 0.0]}),
                             "rain")
    assert np.isfinite(got.values[0]) and np.isnan(got.values[1])


# ----------------------------------------------------------- climatology


def test_climatology_repeats_and_its_chains_draw_their_own_noise(fitted):
    clim = fitted.climatology()
    f = L - 2 * B
    assert clim.dims == ("member", "variable") and clim.shape == (2 * f, 3)
    xr.testing.assert_identical(clim, fitted.climatology())
    # With shared noise the two chains' members would correlate almost fully
    # (their kept samples differ little); independent noise gives a sample
    # correlation of sd 1/sqrt(80) ~ 0.11 around 0: 0.5 is 4.5 sd.
    a = clim.sel(variable="rain").values
    assert abs(np.corrcoef(a[:f], a[f:])[0, 1]) < 0.5


# ---------------------------------------------------------------- errors


def _frame(**columns):
    base = gaussian_table(3, 12, seed=1).T
    df = pd.DataFrame(base, columns=["a", "b", "c"])
    for k, v in columns.items():
        df[k] = v
    return df


GOOD = _frame()
CASE = pd.DataFrame({"a": [0.1], "b": [np.nan], "c": [0.2]})

# (id, call on a fitted model of GOOD with left={"c": -0.5}, exception, message fragment)
BAD = [
    ("string column", lambda f: model().fit(_frame(b=["x"] * 12)),
     ValueError, "column 'b' of data is not numeric: period 0 holds 'x'"),
    ("boolean column", lambda f: model().fit(_frame(b=[True, False] * 6)),
     ValueError, "column 'b' of data holds booleans"),
    ("datetime column", lambda f: model().fit(_frame(b=pd.date_range("2000", periods=12))),
     ValueError, "column 'b' of data has dtype datetime64"),
    ("no value", lambda f: model().fit(_frame(b=np.nan)),
     ValueError, "variable 'b' of data has no value in any period"),
    ("infinite", lambda f: model().fit(_frame(a=[1.0, np.inf] + [0.5] * 10)),
     ValueError, "variable 'a' of data is infinite in period 1"),
    ("limit of no column", lambda f: model(left={"d": 0}).fit(GOOD),
     ValueError, "left names 'd', which is not a variable"),
    ("limits crossed", lambda f: model(left={"a": 1}, right={"a": 1}).fit(GOOD),
     ValueError, "variable 'a' has left limit 1 at or above its right limit 1"),
    ("limits per column, too few", lambda f: model(left=[0, 1]).fit(GOOD),
     ValueError, "left gives 2 values for 3 variables"),
    ("limit not a number", lambda f: model(right={"a": "high"}).fit(GOOD),
     TypeError, "right limit of 'a' must be a number"),
    ("censored without a limit",
     lambda f: model(left={"a": -5}).fit(GOOD, flags=np.where(np.arange(36).reshape(12, 3) == 4, LEFTCENSORED, np.nan)),
     ValueError, "variable 'b': period 1 flagged left-censored, but the variable has no left limit"),
    ("censored above the limit",
     lambda f: model(left={"b": -5}).fit(GOOD, flags=np.where(np.arange(36).reshape(12, 3) == 4, LEFTCENSORED, np.nan)),
     ValueError, "flagged left-censored with a value above the left limit -5"),
    ("illegal flag", lambda f: model().fit(GOOD, flags=np.full((12, 3), 5)), ValueError, "a flag is OBSERVED (1)"),
    ("flags of another shape", lambda f: model().fit(GOOD, flags=np.ones((11, 3))),
     ValueError, "flags has shape (11, 3), data (12, 3)"),
    ("too few periods", lambda f: model().fit(GOOD.iloc[:4]),
     ValueError, "the posterior needs more periods than variables: at least 5"),
    ("no columns", lambda f: model().fit(pd.DataFrame(index=range(5))), ValueError, "data has no variables"),
    ("no rows", lambda f: model().fit(GOOD.iloc[:0]), ValueError, "data has no periods (no rows)"),
    ("constant", lambda f: model().fit(_frame(c=2.5)), ValueError, "variable 'c' does not vary: its only value is 2.5"),
    ("censored throughout", lambda f: model(left={"c": 5}).fit(GOOD),
     ValueError, "variable 'c' does not vary: its only value is 5 (censored cells count at their limit)"),
    ("copy of another", lambda f: model().fit(_frame(c=GOOD["a"] * 3)),
     ValueError, "variables 'a', 'c' of data are linearly dependent"),
    ("beyond float range", lambda f: model().fit(_frame(b=GOOD["b"] * 1e200)), ValueError, "variable 'b' reaches"),
    ("duplicate names", lambda f: model().fit(GOOD.rename(columns={"b": "a"})),
     ValueError, "duplicate column names 'a'"),
    ("not a table", lambda f: model().fit("table.csv"), TypeError, "data must be a pandas DataFrame"),
    ("3-D array", lambda f: model().fit(np.zeros((4, 3, 2))), ValueError, "must be a 2-D (periods, variables) array"),
    ("Dataset of 2-D variables", lambda f: model().fit(xr.Dataset({"a": (("t", "s"), np.zeros((8, 2)))})),
     ValueError, "Select or stack the other dimensions"),
    ("burn_in negative", lambda f: Model(burn_in=-1), ValueError, "burn_in must be an int in [0, 2147483647], got -1"),
    ("chain too short", lambda f: Model(burn_in=50, chain_length=100),
     ValueError, "chain_length (100) must exceed 2 * burn_in (100)"),
    ("chains zero", lambda f: Model(chains=0), ValueError, "chains must be an int in [1, 4096], got 0"),
    ("seed negative", lambda f: Model(seed=-1), ValueError, "seed must be an int >= 0, got -1"),
    ("seed float", lambda f: Model(seed=1.5), TypeError, "seed must be an int or None, got 1.5 (float)"),
    ("core_lines unknown", lambda f: model().fit(GOOD, core_lines="loud"),
     ValueError, "core_lines must be one of 'discard', 'print', 'log'"),
    ("left a string", lambda f: Model(left="low"), TypeError, "left must be a mapping or Series"),
    ("forecast: other columns", lambda f: f.forecast(CASE.rename(columns={"c": "d"})),
     ValueError, "the columns of cases differ from the fitted variables: missing 'c'; not fitted 'd'"),
    ("forecast: too few columns", lambda f: f.forecast(np.zeros((2, 2))),
     ValueError, "cases has 2 columns for 3 fitted variables"),
    ("forecast: nothing missing", lambda f: f.forecast(CASE.fillna(0.0)),
     ValueError, "case 0 has a value for every variable, so there is nothing to forecast"),
    ("forecast: no rows", lambda f: f.forecast(CASE.iloc[:0]), ValueError, "cases has no rows"),
    ("forecast: infinite predictor", lambda f: f.forecast(CASE.assign(a=np.inf)),
     ValueError, "variable 'a' of cases is infinite in period 0"),
    ("density: predictor missing", lambda f: f.log_density(CASE, "a"),
     ValueError, "case 0 lacks a value of the conditioning variable 'b'"),
    ("density: no such variable", lambda f: f.log_density(CASE, "z"),
     ValueError, "variable 'z' is not a fitted variable"),
    ("density: given itself", lambda f: f.log_density(CASE, "a", given=["a"]),
     ValueError, "given names 'a', the variable whose density"),
]


@pytest.fixture(scope="module")
def good_fit():
    return model(left={"c": -0.5}, chains=2).fit(GOOD)


@pytest.mark.parametrize("call, error, fragment", [b[1:] for b in BAD], ids=[b[0] for b in BAD])
def test_bad_input_is_refused_before_any_work(good_fit, call, error, fragment, capfd):
    before = good_fit.posterior.copy(deep=True)
    with pytest.raises(error) as info:
        call(good_fit)
    assert fragment in str(info.value)
    xr.testing.assert_identical(good_fit.posterior, before)
    assert capfd.readouterr().out == ""


def test_a_fit_whose_chains_wander_off_is_refused():
    # Six periods for four variables, three cells of one missing: with this
    # seed a kept covariance of the short chain is not positive definite.
    df = pd.DataFrame({
        "a": [2.040919, -2.555665, 0.418099, -0.567770, -0.452649, -0.215597],
        "b": [-2.019986, -0.231932, -0.865213, 3.323000, 0.225787, -0.352631],
        "c": [-0.281287, -0.668046, -1.055151, -0.390801, np.nan, -0.238554],
        "d": [0.957759, -0.199802, 0.024260, np.nan, np.nan, np.nan]})
    with pytest.raises(ValueError, match=r"the chains wandered off: draw 8 of chain 0 .* \(6 periods, "
                                         r"4 missing and 0 censored cells\); use more periods"):
        Model(burn_in=2, chain_length=12, chains=1, seed=1).fit(df)


def test_failed_forecast_leaves_the_fit_as_it_was(frame):
    kept, fresh = model().fit(frame), model().fit(frame)
    case = pd.DataFrame({"rain": [0.4], "flow": [np.nan], "temp": [0.0]})
    with pytest.raises(ValueError):
        kept.forecast(case.assign(flow=0.0))
    np.testing.assert_array_equal(kept.forecast(case).values, fresh.forecast(case).values)


def test_failure_in_a_chain_reaches_the_caller_once_every_chain_has_stopped(frame, monkeypatch):
    class Broken:
        """A progress bar whose updates fail once the chains are under way."""

        def __init__(self, **kwargs):
            pass

        def update(self, n):
            raise OSError("terminal gone")

        def close(self):
            pass

    monkeypatch.setattr(zavmodel.model._chains, "tqdm", Broken)
    with pytest.raises(OSError, match="terminal gone"):
        model(chains=3).fit(frame, threads=3)
    assert not [t for t in threading.enumerate() if t.name.startswith("zavmodel")]


def test_ctrl_c_stops_every_chain_and_reaches_the_caller():
    # The fit would run for a quarter of an hour (a long table, few kept
    # samples to store), beyond the child's time limit, unless the interrupt,
    # which lands in the main thread after a second, stops the chains on the
    # threads.
    code = textwrap.dedent("""
        import os, signal, threading
        import numpy as np, pandas as pd
        from zavmodel import Model
        df = pd.DataFrame(np.random.default_rng(0).normal(size=(50_000, 5)), columns=list("abcde"))
        df.iloc[::2, 1] = np.nan
        signal.signal(signal.SIGINT, signal.default_int_handler)  # even if started with it ignored
        threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            Model(burn_in=10, chain_length=80_000, chains=2).fit(df, threads=2)
        except KeyboardInterrupt:
            print("interrupted, chain threads left:",
                  [t.name for t in threading.enumerate() if t.name.startswith("zavmodel")])
    """)
    child = run_python("-c", code)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "interrupted, chain threads left: []"


# ------------------------------------------------------ output and progress


def test_core_lines_are_quiet_by_default_printed_or_logged_on_request(frame, capfd, caplog):
    model().fit(frame)
    assert capfd.readouterr().out == ""
    model(chains=1).fit(frame, core_lines="print")
    assert "\tSampling using 40 time periods" in capfd.readouterr().out
    with caplog.at_level(logging.INFO, logger="zavmodel"):
        model(chains=2).fit(frame, core_lines="log")
    assert capfd.readouterr().out == ""
    lines = [r.getMessage() for r in caplog.records if r.name == "zavmodel"]
    assert "chain 1: \tSampling using 40 time periods" in lines
    assert "chain 0: \tThe number of variables is 3" in lines


def test_progress_bar_counts_every_iteration_of_every_chain(frame, capfd, monkeypatch):
    monkeypatch.setattr(zavmodel.model._chains, "PROGRESS_DELAY", 0)
    fit = model(chains=2).fit(frame, progress=True)
    assert f"{2 * L}/{2 * L}" in capfd.readouterr().err
    fit.forecast(pd.DataFrame({"rain": [0.4, 0.1], "flow": [np.nan] * 2, "temp": [0.0] * 2}))
    assert f"{2 * 2 * (L - B)}/{2 * 2 * (L - B)}" in capfd.readouterr().err


# ------------------------------------------------------------ the result


def test_repr_says_what_was_fitted(fitted):
    text = repr(fitted)
    assert "3 variables ('rain', 'flow', 'temp') over 40 periods" in text
    censored = int((fitted.table.flags == LEFTCENSORED).sum())
    assert f"{censored} left-censored ('temp': {censored})" in text
    assert "3 missing ('rain': 1, 'flow': 2)" in text
    assert f"2 chains x {L - B} draws" in text and "seed=7" in text


def test_result_keeps_settings_flags_and_limits(fitted, frame):
    assert fitted.model.left == {"temp": LIMIT} and fitted.model.chains == 2
    assert fitted.flags.index.equals(frame.index) and list(fitted.flags.columns) == NAMES
    assert fitted.flags.loc[1974, "rain"] == MISSING
    assert fitted.limits.loc["temp", "left"] == LIMIT and fitted.limits.loc["rain", "left"] == -np.inf
    with pytest.raises(TypeError, match="cannot be pickled"):
        pickle.dumps(fitted)


def test_results_go_to_the_diagnostics_as_they_are(fitted):
    from zavmodel.diagnostics import ensemble_diagnostics, parameter_diagnostics

    assert len(parameter_diagnostics(fitted.posterior)) == 3 + 6
    fc = fitted.forecast(pd.DataFrame({"rain": [0.4, 0.1], "flow": np.nan, "temp": 0.0}))
    table = ensemble_diagnostics(fc.sel(variable=["flow"]), chains=fitted.n_chains)
    assert table.shape == (2, 3) and table["ess_bulk"].gt(0).all()


def test_xarray_inputs_name_their_period_dimension():
    values = gaussian_table(2, 10, seed=2)
    da = xr.DataArray(values, dims=("site", "time"), coords={"site": ["up", "down"]})
    fit = model(chains=1).fit(da, period_dim="time")
    assert list(fit.variables) == ["up", "down"] and fit.periods.name == "time"
    with pytest.raises(ValueError, match="period_dim 'year' is not a dimension"):
        model().fit(da, period_dim="year")


def test_models_with_the_same_settings_are_equal_hash_alike_and_describe_alike():
    by_dict = Model(seed=1, left={"a": 1.0, "b": 0.0}, transform={"a": "logsinh"})
    by_series = Model(seed=1, left=pd.Series({"a": 1.0, "b": 0.0}), transform=pd.Series({"a": "logsinh"}))
    assert by_dict == by_series and hash(by_dict) == hash(by_series)
    assert by_dict.describe() == by_series.describe()
    assert by_dict.describe()["left"] == "{'a': 1.0, 'b': 0.0}"
    other = Model(seed=1, left={"a": 1.0, "b": 0.5}, transform={"a": "logsinh"})
    assert other != by_dict and len({by_dict, by_series, other}) == 2
    with pytest.raises(TypeError):
        by_dict.left["a"] = 2.0  # held read-only
