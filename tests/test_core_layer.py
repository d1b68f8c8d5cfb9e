"""The table layer's path into the core (zavmodel._core): the chain against
PyZAV for the same seeds, the fold's kernels (which FittedModel uses) against
NumPy's computations, the compiled transform fits against SciPy's search,
and the interpreter lock released while folds run, in the core and in a
hindcast."""

import threading
import time

import numpy as np
import pandas as pd
import pytest
from scipy import special

import oracle
from conftest import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED, flagged_table, gaussian_table
from zavmodel import Model, _core, unpack_covariances
from zavmodel._seeds import climatology_rng as _climatology_rng
from zavmodel.pyzav import PyZAV
from zavmodel.transforms import BoxCox, LogSinh, YeoJohnson
from zavmodel.transforms._fitting import search_parameters

N = 3


@pytest.fixture(scope="module")
def table():
    """Three variables over 60 periods: variable 0 left-censored at -0.4 (a
    censored predictor), variable 2 with missing cells."""
    obs, cm, left, right = flagged_table(gaussian_table(N, 60, seed=3, mean=[0.0, 1.0, 2.0]),
                                         left={0: -0.4}, missing=[(2, t) for t in range(0, 60, 7)])
    return obs, cm, left, right


CASES = [  # (predictors, flags): a censored predictor, an observed one, one or two predictands
    ([-0.4, 0.8, np.nan], [LEFTCENSORED, OBSERVED, MISSING]),
    ([0.3, np.nan, np.nan], [OBSERVED, MISSING, MISSING]),
]


def _pair(burn_in, chain_length, seed=7, order_seed=11):
    return (PyZAV(N, burn_in, chain_length, seed, quiet=True, order_seed=order_seed),
            _core.Chain(N, burn_in, chain_length, seed, quiet=True, order_seed=order_seed))


@pytest.mark.parametrize("burn_in, chain_length", [(0, 40), (30, 200)])
def test_chain_equals_pyzav_for_the_same_seeds(table, burn_in, chain_length):
    old, new = _pair(burn_in, chain_length)
    mu_old, cov_old = old.sample(*table)
    mu, cov = new.sample(*table)
    assert np.array_equal(np.asarray(mu_old), mu)
    assert np.array_equal(unpack_covariances(np.asarray(cov_old), N), cov)
    for predictors, flags in CASES:  # the streams continue from call to call alike
        p, f = np.array(predictors), np.array(flags, dtype=np.int32)
        expected = old.forecast(p, f, table[2], table[3])
        got = new.forecast(p, f, table[2], table[3], sweeps=new.kept_samples)
        assert got.shape == expected.shape == (chain_length - 2 * burn_in, N)
        assert np.array_equal(got, expected)


def test_fewer_sweeps_give_the_first_members(table):
    a, b = _pair(20, 200)[1], _pair(20, 200)[1]
    a.sample(*table), b.sample(*table)
    p, f = np.array(CASES[0][0]), np.array(CASES[0][1], dtype=np.int32)
    full = a.forecast(p, f, table[2], table[3], sweeps=a.kept_samples)
    part = b.forecast(p, f, table[2], table[3], sweeps=70)
    assert part.shape == (50, N)
    assert np.array_equal(part, full[:50])
    assert b.forecast(p, f, table[2], table[3], sweeps=20).shape == (0, N)


@pytest.mark.parametrize("call, error", [
    (lambda c, t: _core.Chain(N, 10, 5, 1), ValueError),
    (lambda c, t: _core.Chain(0, 1, 5, 1), ValueError),
    (lambda c, t: c.forecast([0.0, 0.0, np.nan], [1, 1, 3], t[2], t[3], sweeps=10), RuntimeError),
    (lambda c, t: c.sample(t[0][:2], t[1][:2], t[2], t[3]), ValueError),
    (lambda c, t: c.sample(t[0], t[1].astype(float), t[2], t[3]), TypeError),
    (lambda c, t: c.sample(t[0], np.where(t[1] == 3, 5, t[1]), t[2], t[3]), ValueError),
    (lambda c, t: (c.sample(*t), c.forecast([0.0, 0.0, np.nan], [1, 1, 3], t[2], t[3], sweeps=999)),
     ValueError),
])
def test_refused_calls_raise(table, call, error):
    chain = _core.Chain(N, 10, 100, 1, quiet=True, order_seed=1)
    with pytest.raises(error):
        call(chain, table)


@pytest.mark.parametrize("densities", [[(2, [2])], [(2, [0, 0])], [(3, [])], [(0, [5])]])
def test_a_fold_refuses_a_bad_density_before_its_chain_runs(table, densities):
    chain = _core.Chain(N, 10, 100, 1, quiet=True, order_seed=1)
    with pytest.raises(ValueError):
        chain.fold(*table, [0.0, 0.0, np.nan], [1, 1, 3], np.zeros((chain.members, N)),
                   [0.0, 0.0, 0.0], [1, 1, 1], densities)
    assert not chain.sampled


def test_a_fold_equals_its_separate_calls(table):
    old, chain = _pair(30, 200)
    obs, cm, left, right = table
    predictors, pflags = np.array(CASES[0][0]), np.array(CASES[0][1], dtype=np.int32)
    case, case_flags = np.array([-0.4, 0.8, 2.5]), np.array([LEFTCENSORED, OBSERVED, OBSERVED], np.int32)
    members = chain.members
    noise = np.random.default_rng(5).standard_normal((members, N))
    densities = [(2, [0, 1]), (2, [1]), (1, [])]
    out = chain.fold(obs, cm, left, right, predictors, pflags, noise, case, case_flags, densities)

    mu, cov = old.sample(obs, cm, left, right)
    assert np.array_equal(out["mu"], np.asarray(mu))
    assert np.array_equal(out["cov"], unpack_covariances(np.asarray(cov), N))
    assert np.array_equal(out["forecast"], old.forecast(predictors, pflags, left, right))
    assert out["invalid"] == -1
    b = 30
    assert np.array_equal(out["climatology"], _core.climatology(out["mu"][b:], out["cov"][b:], noise))
    for (target, given), got in zip(densities, out["log_density_sums"]):
        expected = _core.log_density_sums(out["mu"][b:], out["cov"][b:], case[:, None],
                                          case_flags[[target]], left[target], right[target], target,
                                          given)
        assert got == expected[0]


# ------------------------------------------------- against FittedModel's NumPy


@pytest.fixture(scope="module")
def fitted():
    """An untransformed fit of a table with left- and right-censored and
    missing cells, and its table with a censored and a missing case of the
    target added to the cells scored."""
    rng = np.random.default_rng(2)
    data = pd.DataFrame(gaussian_table(N, 80, seed=9, corr=0.6).T, columns=["rain", "temp", "flow"])
    data.iloc[rng.choice(80, 6, replace=False), 1] = np.nan
    model = Model(burn_in=50, chain_length=350, chains=2, seed=4, left={"flow": -0.8},
                  right={"flow": 1.3}, check_convergence=False)
    return model.fit(data)


def _stacked(fit):
    b, n = fit.model.burn_in, fit.table.n_variables
    return (fit.posterior["mu"].values[:, b:].reshape(-1, n),
            fit.posterior["cov"].values[:, b:].reshape(-1, n, n))


def test_climatology_equals_numpys(fitted):
    """FittedModel's climatology is the core's, equal to LAPACK's factors
    times the fit's noise to rounding."""
    b = fitted.model.burn_in
    members = []
    for c in range(fitted.n_chains):
        noise = _climatology_rng(fitted.seed, c).standard_normal((fitted.n_members, N))
        members.append(oracle.climatology(fitted.posterior["mu"].values[c, b:],
                                          fitted.posterior["cov"].values[c, b:], noise))
    np.testing.assert_allclose(fitted.climatology(censor=False).values, np.concatenate(members), rtol=1e-12,
                               atol=1e-14)


@pytest.mark.parametrize("target, given", [(2, [0, 1]), (2, [0]), (2, []), (0, [2, 1])])
def test_log_density_equals_numpys(fitted, target, given):
    table = fitted.table
    flags = table.flags[target]
    assert {OBSERVED, LEFTCENSORED, RIGHTCENSORED} <= set(flags) or target == 0
    rows = np.flatnonzero((table.flags[given] != MISSING).all(axis=0)) if given else np.arange(table.n_periods)
    cases = table.take(rows)
    cases.flags[target, :3] = MISSING  # unscored cases
    mu, cov = _stacked(fitted)
    expected = oracle.log_density(mu, cov, cases.values, cases.flags[target], table.left[target],
                                  table.right[target], target, given)
    got = _core.log_density(mu, cov, cases.values, cases.flags[target], table.left[target],
                            table.right[target], target, given)
    assert np.isnan(got[:3]).all() and np.isnan(expected[:3]).all()
    np.testing.assert_allclose(got[3:], expected[3:], rtol=1e-12)


def test_log_density_sums_of_chains_combine(fitted):
    """Sums over each chain's samples combine by log-sum-exp into the sum over all."""
    b, table = fitted.model.burn_in, fitted.table
    args = (table.values, table.flags[2], table.left[2], table.right[2], 2, [0])
    parts = [_core.log_density_sums(fitted.posterior["mu"].values[c, b:],
                                    fitted.posterior["cov"].values[c, b:], *args)
             for c in range(fitted.n_chains)]
    np.testing.assert_allclose(np.logaddexp.reduce(parts, axis=0),
                               _core.log_density_sums(*_stacked(fitted), *args), rtol=1e-13)


def test_kernels_refuse_bad_covariances():
    mu, cov = np.zeros((2, 2)), np.array([np.eye(2), [[1.0, 2.0], [2.0, 1.0]]])
    with pytest.raises(ValueError, match="positive definite"):
        _core.climatology(mu, cov, np.zeros((2, 2)))
    with pytest.raises(ValueError, match="positive definite"):
        _core.log_density(mu, cov, np.zeros((2, 1)), [1], -np.inf, np.inf, 0, [1])
    with pytest.raises(ValueError, match="names the target"):
        _core.log_density(mu[:1], cov[:1], np.zeros((2, 1)), [1], -np.inf, np.inf, 0, [0])


@pytest.mark.parametrize("z", [-1e3, -60.0, -38.0, -25.0, -20.0, -19.9, -8.0, -1.0, 0.0, 0.5, 5.9,
                               6.1, 12.0, 40.0])
def test_log_normal_cdf_matches_scipy(z):
    assert _core.log_normal_cdf(z) == pytest.approx(special.log_ndtr(z), rel=1e-13, abs=1e-300)


def test_normal_functions_are_the_chains():
    assert _core.normal_pdf(0.0) == 0.3989422804014327
    assert _core.normal_cdf(0.0) == 0.5
    assert _core.normal_quantile(0.975) == pytest.approx(1.959964, abs=1e-6)
    with pytest.raises(ValueError, match="erfinv"):
        _core.normal_quantile(1.5)


# ------------------------------------------------------------ transform fits

def _rain(size, scale, zeros, seed, shape=0.7):
    x = np.random.default_rng(seed).gamma(shape, scale, size)
    x[:zeros] = 0.0
    return x


def _cells(values, left=-np.inf, right=np.inf):
    """Values censored at the limits, flagged."""
    values = np.clip(values, left, right)
    flags = np.where(values <= left, LEFTCENSORED, np.where(values >= right, RIGHTCENSORED, OBSERVED))
    return values, flags, left, right


TRANSFORM_CASES = {
    # name: (values, flags, left, right)
    "rain, 64 of 300 at 0": _cells(_rain(300, 5.0, 64, 1), left=0.0),
    "right-censored": _cells(_rain(200, 2.0, 0, 2, shape=2.0), left=0.05, right=6.0),
    "both limits": _cells(_rain(150, 3.0, 20, 3, shape=1.5), left=0.2, right=9.0),
    "ties at the limit": _cells(np.round(_rain(120, 1.0, 30, 4, shape=1.2), 1), left=0.1),
    "lognormal (flat ridge)": _cells(np.exp(np.random.default_rng(5).normal(1.0, 0.6, 200))),
    "near normal": _cells(np.random.default_rng(6).normal(50.0, 3.0, 150) , left=45.0),
    "tiny": _cells(_rain(200, 3e-9, 40, 7), left=0.0),
    "huge": _cells(_rain(200, 4e8, 40, 8), left=0.0),
}
FAMILIES = {"logsinh": LogSinh, "boxcox": BoxCox, "yeojohnson": YeoJohnson}


def _positive(values, flags, left, right):
    """The cells as a Box-Cox transform takes them: a left limit above zero."""
    if left > 0:
        return values, flags, left, right
    small = values[flags == OBSERVED].min() / 2
    return _cells(np.where(flags == LEFTCENSORED, small, values), left=small, right=right)


def _case(family, name):
    cells = TRANSFORM_CASES[name]
    return _positive(*cells) if family == "boxcox" else cells


def _search_coordinates(family, transform, args):
    """The compiled search's coordinates of a transform's parameters."""
    if family != "logsinh":
        return [transform.lmbda]
    # b = e^t1 / s and a = (floor + e^t0) s b, as the Python search maps them.
    values = np.concatenate([args[1], [args[4]] * bool(args[2]), [args[5]] * bool(args[3])])
    s = np.max(np.abs(values))
    floor = max(-np.min(values) / s, 0.0)
    t1 = np.log(transform.b * s)
    return [np.log(transform.a / (s * transform.b) - floor), t1]


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # SciPy's Brent step on the collapsed fits
@pytest.mark.parametrize("name", TRANSFORM_CASES)
@pytest.mark.parametrize("family", FAMILIES)
def test_transform_optimum_at_least_the_python_fits(family, name):
    values, flags, left, right = _case(family, name)
    args = (family, values[flags == OBSERVED], int((flags == LEFTCENSORED).sum()),
            int((flags == RIGHTCENSORED).sum()), left, right)
    fit = _core.fit_transform(*args)
    # The Python likelihood is the judge of the compiled optimum.
    judged = FAMILIES[family](*fit.params).log_likelihood(values, flags, left, right, loc=fit.loc,
                                                          scale=fit.scale)
    assert np.isfinite(judged)
    assert fit.log_likelihood == pytest.approx(judged, rel=1e-12)
    # Transform.fit runs the compiled search: SciPy's search of 0.2.0 is the
    # optimum to reach.
    blank = FAMILIES[family]()
    try:
        found, today, loc, scale = search_parameters(blank, blank._cells(values, flags, left, right,
                                                                          variable=None))
    except (OverflowError, FloatingPointError):
        return  # Yeo-Johnson of huge values: the Python fit overflows, the compiled one does not
    python = blank.with_params(**found)
    if scale < 1e-12 * max(1.0, abs(loc)):
        # The Python fit of huge or tiny values under a steep power ended
        # where the transformed values differ only in their last bits of a
        # constant (x**λ - 1 with x**λ below 1e-16): its likelihood there is
        # rounding. The compiled profile at its λ, computed without the
        # constant, is the likelihood it found.
        today = _core.transform_profile(*args, _search_coordinates(family, python, args))[0]
    assert judged >= today - 1e-9


@pytest.mark.parametrize("name", ["rain, 64 of 300 at 0", "both limits", "huge", "tiny"])
@pytest.mark.parametrize("family", FAMILIES)
def test_profile_gradient_matches_finite_differences(family, name):
    values, flags, left, right = _case(family, name)
    args = (family, values[flags == OBSERVED], int((flags == LEFTCENSORED).sum()),
            int((flags == RIGHTCENSORED).sum()), left, right)
    box = _core.transform_search_box(*args)
    rng = np.random.default_rng(0)
    for _ in range(4):
        theta = np.array([rng.uniform(lo + 0.1 * (hi - lo), hi - 0.1 * (hi - lo)) for lo, hi in box])
        value, gradient, *_ = _core.transform_profile(*args, theta)
        if not np.isfinite(value):
            continue
        for k in range(len(theta)):
            h = 1e-5
            up, down = theta.copy(), theta.copy()
            up[k] += h
            down[k] -= h
            fd = (_core.transform_profile(*args, up)[0] - _core.transform_profile(*args, down)[0]) / (2 * h)
            # Central differences of a profile of a few hundred cells: error of
            # order h^2 f''' plus rounding |f| eps / h.
            assert gradient[k] == pytest.approx(fd, rel=1e-5, abs=1e-6 * max(1.0, abs(value)))


def test_profile_loc_and_scale_maximise_the_likelihood():
    values, flags, left, right = TRANSFORM_CASES["both limits"]
    args = ("yeojohnson", values[flags == OBSERVED], int((flags == LEFTCENSORED).sum()),
            int((flags == RIGHTCENSORED).sum()), left, right)
    value, _, loc, scale, params = _core.transform_profile(*args, [0.4])
    for dl, ds in [(1e-4, 0), (-1e-4, 0), (0, 1e-4), (0, -1e-4)]:
        assert _core.transform_log_likelihood(*args, params, loc + dl, scale * (1 + ds)) < value


# ------------------------------------------------------------ the lock


def test_folds_release_the_interpreter_lock(table):
    """Another Python thread keeps running while folds run on two threads:
    the longest pause between its steps stays far below one fold's length,
    which it would reach if a fold held the lock."""
    obs, cm, left, right = table
    predictors, pflags = np.array(CASES[0][0]), np.array(CASES[0][1], dtype=np.int32)
    case, case_flags = np.array([-0.4, 0.8, 2.5]), np.array([LEFTCENSORED, OBSERVED, OBSERVED], np.int32)
    chains = [_core.Chain(N, 500, 6000, s, quiet=True, order_seed=s) for s in (1, 2)]
    noise = np.zeros((chains[0].members, N))
    lengths = []

    def fold(chain):
        for _ in range(2):
            start = time.perf_counter()
            chain.fold(obs, cm, left, right, predictors, pflags, noise, case, case_flags, [(2, [0, 1])])
            lengths.append(time.perf_counter() - start)

    stop = threading.Event()
    ticks = []

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            sum(range(200))

    watcher = threading.Thread(target=ticker)
    watcher.start()
    workers = [threading.Thread(target=fold, args=(c,)) for c in chains]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    stop.set()
    watcher.join()
    assert len(lengths) == 4
    assert np.max(np.diff(ticks)) < 0.5 * min(lengths)


def test_a_chain_hands_its_lines_to_log_and_reports_progress(table):
    lines, reports = [], []
    chain = _core.Chain(N, 10, 100, 1, order_seed=1, log=lines.append,
                        progress=lambda done, total: reports.append((done, total)))
    chain.sample(*table)
    assert lines[:2] == ["\tThe number of variables is 3", "\tThe length of the Markov chain is 100"]
    assert reports[-1] == (100, 100)


def test_an_exception_in_progress_stops_the_call_and_is_raised(table):
    class Stop(Exception):
        pass

    calls = []

    def progress(done, total):
        calls.append(done)
        if len(calls) == 2:  # the second fit's
            raise Stop

    chain = _core.Chain(N, 10, 100, 1, quiet=True, order_seed=1, progress=progress)
    chain.sample(*table)
    with pytest.raises(Stop):
        chain.sample(*table)
    assert chain.sampled  # the first fit stays
    assert chain.forecast(*CASES[0], table[2], table[3], sweeps=chain.kept_samples).shape == (80, N)


def test_hindcast_folds_on_threads_release_the_interpreter_lock():
    """A leave-one-out hindcast on two threads (each fold's chains one after
    the other, the predictand on a log-sinh scale) leaves the interpreter to
    another Python thread: the longest pause between its steps stays far
    below the length of one fold, which it would reach if the layer held
    the lock while a fold's chains ran."""
    from zavmodel.hindcast import leave_one_out

    rng = np.random.default_rng(5)
    values = gaussian_table(N, 12, seed=8, corr=0.6).T
    values[:, 2] = np.maximum(np.exp(0.8 * values[:, 2]) - 0.6, 0.0)  # positive, skewed, zeros
    data = pd.DataFrame(values, columns=["rain", "temp", "flow"])
    data.iloc[rng.choice(12, 2, replace=False), 1] = np.nan
    model = Model(burn_in=500, chain_length=8000, chains=2, seed=3, left={"flow": 0.0},
                  transform={"flow": "logsinh"}, check_convergence=False)
    stop = threading.Event()
    ticks = []

    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            sum(range(200))

    watcher = threading.Thread(target=ticker)
    watcher.start()
    start = time.perf_counter()
    try:
        hindcast = leave_one_out(data, "flow", model, threads=2, progress=False)
    finally:
        wall = time.perf_counter() - start
        stop.set()
        watcher.join()
    assert np.isfinite(hindcast["log_density"].values).any()
    # Two folds at a time: each lasts about 2 * wall / folds.
    fold = 2 * wall / data.shape[0]
    assert np.max(np.diff(ticks)) < 0.25 * fold
