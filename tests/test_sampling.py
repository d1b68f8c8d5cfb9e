"""The Gibbs chain behind PyZAV.sample and PyZAV.sample_and_forecast:
output layout, the chain pinned against an independent recomputation, and
statistical checks of the draws against the analytic posterior."""

import arviz as az
import numpy as np
import pytest
from scipy import stats

import oracle
from conftest import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED, flagged_table, gaussian_table
from zavmodel import unpack_covariances
from zavmodel.pyzav import PyZAV

# ------------------------------------------------------------ the oracle itself

def test_oracle_engine_is_mt19937():
    engine = oracle.MT19937(5)
    assert [engine.next() for _ in range(4)] == [953453411, 236996814, 3739766767, 3570525885]
    assert oracle.Factory(5).rand_uniform() == pytest.approx(0.0551801, abs=1e-7)
    assert oracle.normal_quantile(0.975) == pytest.approx(1.959964, abs=1e-6)


# ------------------------------------------------------------ output layout

@pytest.mark.parametrize("method", ["sample", "sample_and_forecast"])
def test_output_shapes_and_every_element_written(capfd, method):
    obs, cm, lct, rct = flagged_table(gaussian_table(3, 40, seed=0), left={0: -0.6}, right={2: 0.7},
                                      missing=[(1, 0), (1, 39)])
    z = PyZAV(3, 20, 100, 1)
    capfd.readouterr()
    if method == "sample":
        out = z.sample(obs, cm, lct, rct)
        shapes = [(80, 3), (80, 6)]
    else:
        out = z.sample_and_forecast(obs, cm, np.array([0.0, 0.0, 0.5]),
                                    np.array([OBSERVED, MISSING, OBSERVED], np.int32), lct, rct)
        shapes = [(80, 3), (80, 6), (60, 3)]
    assert capfd.readouterr().out == "\tSampling using 40 time periods\n"
    assert [np.asarray(a).shape for a in out] == shapes
    for a in out:
        a = np.asarray(a)
        assert a.dtype == np.float64 and a.flags.c_contiguous
        assert np.all(np.isfinite(a)) and not np.any(a == -9999.0)
    cov = np.asarray(out[1])
    assert np.all(cov[:, [0, 3, 5]] > 0)  # packed diagonal: V00, V11, V22


# ------------------------------------------- the chain against the recomputation

def one_variable_table():
    """Twelve periods of one variable: observed, missing, left- and right-censored cells."""
    obs = np.array([[0.3, 9.9, -0.2, 0.4, 1.1, np.nan, 0.2, -0.2, 0.9, 0.4, -1.3, 0.6]])
    cm = np.array([[1, 3, 2, 1, 4, 3, 1, 2, 1, 4, 1, 1]], np.int32)
    return obs, cm, np.array([-0.2]), np.array([0.4])


def assert_pinned(got, expected, rtol):
    np.testing.assert_allclose(np.asarray(got), expected, rtol=rtol, atol=0)


# A seed of -1 is read as the unsigned 4294967295, as the oracle's engine reads it.
@pytest.mark.parametrize("seed, burn, chain", [(1, 0, 30), (77, 10, 40), (-1, 3, 20), (2**31 - 1, 0, 15)])
def test_one_variable_chain_matches_recomputation(seed, burn, chain):
    obs, cm, lct, rct = one_variable_table()
    z = PyZAV(1, burn, chain, seed)
    ref = oracle.Chain(seed)
    # successive calls on one object continue one random stream
    for _ in range(2):
        mu, cov = z.sample(obs, cm, lct, rct)
        ref_mu, ref_v = ref.sample(obs, cm, lct, rct, burn, chain)
        assert_pinned(mu, ref_mu, 1e-12)
        assert_pinned(cov, oracle.pack_upper(ref_v), 1e-12)
    for pcm, pred in [(MISSING, 0.0), (LEFTCENSORED, -0.2), (RIGHTCENSORED, 0.4), (OBSERVED, 0.25)]:
        mu, cov, fc = z.sample_and_forecast(obs, cm, np.array([pred]), np.array([pcm], np.int32), lct, rct)
        ref_mu, ref_v = ref.sample(obs, cm, lct, rct, burn, chain)
        ref_fc = ref.forecast([pred], [pcm], lct, rct, burn)
        assert_pinned(mu, ref_mu, 1e-12)
        assert_pinned(cov, oracle.pack_upper(ref_v), 1e-12)
        assert fc.shape == (chain - 2 * burn, 1)
        assert_pinned(fc, ref_fc, 1e-12)


def test_censored_forecast_far_in_the_tail_takes_the_threshold():
    # A predictor censored about 20 sd away from the fitted mean: the share of
    # the tail mass drawn is under 1e-6 and the member is the threshold itself.
    obs = np.array([[5.0, 5.2, 4.9, 5.1, 5.3, 4.8, 5.05, 4.95]])
    cm = np.ones(obs.shape, np.int32)
    lct, rct = np.array([3.0]), np.array([7.0])
    z = PyZAV(1, 2, 12, 3)
    ref = oracle.Chain(3)
    for flag, threshold in [(LEFTCENSORED, 3.0), (RIGHTCENSORED, 7.0)]:
        pcm = np.array([flag], np.int32)
        mu, cov, fc = z.sample_and_forecast(obs, cm, np.array([threshold]), pcm, lct, rct)
        assert_pinned(mu, ref.sample(obs, cm, lct, rct, 2, 12)[0], 1e-12)
        assert np.all(ref.forecast([threshold], [flag], lct, rct, 2) == threshold)
        assert np.all(fc == threshold)


@pytest.mark.parametrize("name, left, right, missing", [
    ("all observed", {}, {}, []),
    ("one variable imputed", {1: -0.4}, {1: 0.9}, [(1, 2), (1, 17), (1, 30)]),
])
def test_three_variable_chain_matches_recomputation(name, left, right, missing):
    # With at most one variable that has cells to impute the visit order of the
    # sweep cannot matter, so the whole chain is fixed by the seed.
    obs, cm, lct, rct = flagged_table(gaussian_table(3, 35, seed=8, corr=0.6), left=left, right=right,
                                      missing=missing)
    pred = np.array([0.4, 0.0, -0.3])
    pcm = np.array([OBSERVED, MISSING, OBSERVED], np.int32)
    runs = [PyZAV(3, 10, 50, 21).sample_and_forecast(obs, cm, pred, pcm, lct, rct) for _ in range(2)]
    for a, b in zip(*runs):
        np.testing.assert_array_equal(np.asarray(a), np.asarray(b))
    ref = oracle.Chain(21)
    ref_mu, ref_v = ref.sample(obs, cm, lct, rct, 10, 50)
    ref_fc = ref.forecast(pred, pcm, lct, rct, 10)
    mu, cov, fc = runs[0]
    assert_pinned(mu, ref_mu, 1e-9)
    assert_pinned(cov, oracle.pack_upper(ref_v), 1e-9)
    assert_pinned(fc, ref_fc, 1e-9)


# ------------------------------------------------ properties whatever the order

def test_censored_predictors_stay_on_their_side():
    obs, cm, lct, rct = flagged_table(gaussian_table(3, 60, seed=3, corr=0.7), left={0: -0.8}, right={1: 0.6},
                                      missing=[(2, 5), (2, 6)])
    z = PyZAV(3, 20, 220, 5)
    for pred, pcm in [([-0.8, 0.6, 0.0], [LEFTCENSORED, RIGHTCENSORED, MISSING]),
                      ([-0.8, 0.1, 0.0], [LEFTCENSORED, OBSERVED, MISSING]),
                      ([0.3, 0.6, 0.0], [MISSING, RIGHTCENSORED, MISSING])]:
        pcm = np.array(pcm, np.int32)
        mu, cov, fc = z.sample_and_forecast(obs, cm, np.array(pred), pcm, lct, rct)
        assert fc.shape == (180, 3) and np.all(np.isfinite(fc))
        if pcm[0] == LEFTCENSORED:
            assert np.all(fc[:, 0] <= -0.8 + 1e-9)
        if pcm[1] == RIGHTCENSORED:
            assert np.all(fc[:, 1] >= 0.6 - 1e-9)
        if pcm[1] == OBSERVED:
            assert np.all(fc[:, 1] == pred[1])
        assert np.std(fc[:, 2]) > 0.1


def test_observed_predictor_set_forecasts_itself():
    obs, cm, lct, rct = flagged_table(gaussian_table(3, 40, seed=4), left={0: -0.5}, missing=[(1, 7)])
    pred = np.array([0.25, -1.5, 2.0])
    _, _, fc = PyZAV(3, 5, 30, 2).sample_and_forecast(obs, cm, pred, np.ones(3, np.int32), lct, rct)
    assert fc.shape == (20, 3)
    assert np.all(fc == pred)


def test_repeated_forecasting_with_missing_predictands_stays_finite():
    obs, cm, lct, rct = flagged_table(gaussian_table(4, 30, seed=5), left={0: -0.7, 3: -0.2}, right={1: 0.9},
                                      missing=[(2, k) for k in range(0, 30, 3)])
    z = PyZAV(4, 10, 60, 9)
    pcm = np.array([OBSERVED, MISSING, MISSING, LEFTCENSORED], np.int32)
    for _ in range(4):
        mu, cov, fc = z.sample_and_forecast(obs, cm, np.array([0.1, 0.0, 0.0, -0.2]), pcm, lct, rct)
        assert fc.shape == (40, 4)
        assert all(np.all(np.isfinite(np.asarray(a))) for a in (mu, cov, fc))
        assert np.all(fc[:, 0] == 0.1) and np.all(fc[:, 3] <= -0.2 + 1e-9)


# --------------------------------------------------------- statistical checks

def test_fully_observed_chain_draws_the_analytic_posterior():
    # With every cell observed the table never changes, so the iterations are
    # independent draws of V ~ inverse-Wishart(S, T - 1) and mu | V ~ N(zbar, V / T).
    n, T, K = 3, 30, 6000
    obs = gaussian_table(n, T, seed=2, mean=[1.0, -2.0, 0.5], corr=0.4) * np.array([[1.0], [2.0], [0.5]])
    mu, cov = PyZAV(n, 0, K, 123).sample(obs, np.ones((n, T), np.int32), np.zeros(n), np.zeros(n))
    cov = np.asarray(cov)
    zbar = obs.mean(axis=1)
    D = obs - zbar[:, None]
    S = D @ D.T
    nu = T - 1

    # moments of the packed covariance entries
    rows, cols = np.triu_indices(n)
    d = nu - n
    expected = S[rows, cols] / (d - 1)
    var = ((d + 1) * S[rows, cols] ** 2 + (d - 1) * S[rows, rows] * S[cols, cols]) / (d * (d - 1) ** 2 * (d - 3))
    assert np.all(np.abs(cov.mean(axis=0) - expected) < 5 * np.sqrt(var / K))

    # V is the inverse of a Wishart(S^-1, nu) draw W: tr(S W) ~ chi2(n nu)
    V = np.empty((K, n, n))
    V[:, rows, cols] = cov
    V[:, cols, rows] = cov
    trace = np.einsum("ij,kji->k", S, np.linalg.inv(V))
    assert stats.kstest(trace, stats.chi2(n * nu).cdf).pvalue > 1e-3

    # whitened means: sqrt(T) L^-1 (mu - zbar) ~ N(0, I), with L L' = V
    L = np.linalg.cholesky(V)
    w = np.sqrt(T) * np.linalg.solve(L, (mu - zbar)[:, :, None])[:, :, 0]
    assert np.all(np.abs(w.mean(axis=0)) < 5 / np.sqrt(K))
    C = np.cov(w.T)
    assert np.all(np.abs(np.diag(C) - 1) < 5 * np.sqrt(2 / K))
    assert np.all(np.abs(C[np.triu_indices(n, 1)]) < 5 / np.sqrt(K))


def test_left_censoring_removes_the_bias_of_a_naive_fit():
    # Variable 0 of a correlated pair is left-censored in about 30 % of its
    # periods. Keeping those cells at the threshold (the naive fit) biases its
    # mean upwards and shrinks its variance; the chain's imputation recovers
    # what the uncensored table gives.
    T, threshold = 120, -0.5244
    full = gaussian_table(2, T, seed=2, corr=0.8)
    obs, cm, lct, rct = flagged_table(full, left={0: threshold})
    assert 0.25 < np.mean(cm[0] == LEFTCENSORED) < 0.35

    mu, cov = PyZAV(2, 500, 4500, 3).sample(obs, cm, lct, rct)
    post_mean, post_sd = mu[:, 0].mean(), mu[:, 0].std()
    post_var = np.asarray(cov)[:, 0].mean()
    full_mean, full_var = full[0].mean(), full[0].var(ddof=1)
    naive_mean, naive_var = obs[0].mean(), obs[0].var(ddof=1)

    assert naive_mean - full_mean > 1.5 * post_sd  # the naive fit is clearly off ...
    assert abs(post_mean - full_mean) < 0.5 * post_sd  # ... the chain is not
    assert abs(post_mean) < 3 * post_sd  # and the truth, 0, is well inside the posterior
    assert naive_var < 0.65 * full_var
    assert abs(post_var - full_var) < 0.2 * full_var


def test_two_imputed_variables_sample_the_posterior_of_a_fixed_visit_order():
    # Variable 0 is left-censored, variable 1 right-censored, both have
    # MISSING cells, and in several periods neither is observed: the only
    # case where the sweep's visit order matters. The core shuffles the order;
    # the oracle visits 0, 1 in every sweep. Both chains have the same
    # stationary distribution, so their posterior means must agree within
    # their Monte Carlo errors (ArviZ's MCSE, which allows for the
    # autocorrelation the imputations bring).
    T = 30
    full = gaussian_table(2, T, seed=12, corr=0.7)
    obs, cm, lct, rct = flagged_table(full, left={0: -0.6}, right={1: 0.6},
                                      missing=[(1, 5), (1, 12), (0, 9), (0, 19), (0, 22), (1, 22), (1, 3), (0, 16)])
    for flag in (LEFTCENSORED, RIGHTCENSORED, MISSING):
        assert (cm == flag).sum() >= 3
    both = (cm != OBSERVED).all(axis=0)
    assert both.sum() >= 5

    def summary(mu, v):
        """Posterior means of mu0, mu1, V00, V01, V11 and their MCSEs."""
        draws = np.column_stack([mu, v[:, 0, 0], v[:, 0, 1], v[:, 1, 1]])[None]
        return draws.mean(axis=1)[0], np.asarray(az.mcse(draws, method="mean"))

    mu, cov = PyZAV(2, 500, 20500, 8).sample(obs, cm, lct, rct)
    core, core_se = summary(mu, unpack_covariances(cov))
    ref, ref_se = summary(*oracle.Chain(8).sample(obs, cm, lct, rct, 300, 2300))
    # Five combined standard errors: a false alarm once in about 3 million
    # runs per statistic.
    bound = 5 * np.hypot(core_se, ref_se)
    assert np.all(np.abs(core - ref) <= bound), (core, ref, bound)
    # ...and the check has teeth: ignoring the censoring (treating the
    # thresholds as observed) moves the posterior means well past the bound.
    naive_cm = np.where(cm == MISSING, MISSING, OBSERVED).astype(np.int32)
    naive_mu, naive_cov = PyZAV(2, 500, 20500, 8).sample(obs, naive_cm, lct, rct)
    naive, _ = summary(naive_mu, unpack_covariances(naive_cov))
    assert np.any(np.abs(naive - ref) > 3 * bound)
