"""calc_densities: log predictive densities of one predictand given the others,
averaged over the kept samples past the burn-in.

Two independent references: an exact recomputation from the mean and
covariance samples the sampling call returned, and, for a fully observed
table (whose chain draws exact, independent posterior samples), the closed-form
posterior predictive of the regression of the predictand on the others.
"""

import numpy as np
import pytest
from scipy import stats

from zavmodel import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED, unpack_covariances
from zavmodel.pyzav import PyZAV

MISSING_LINE = "Densities for cases with missing predictors is not implemented yet. Exiting."


def per_sample_terms(mu, v, obs, pos, flag, left, right):
    """Array (samples, cases) of the term each kept sample contributes: the
    conditional normal density of obs[pos] given the other rows, or its
    probability below `left` / above `right` for a censored predictand."""
    n = v.shape[1]
    rest = [i for i in range(n) if i != pos]
    sd = np.sqrt(1.0 / np.linalg.inv(v)[:, pos, pos])[:, None]
    cond_mean = np.repeat(mu[:, pos, None], obs.shape[1], axis=1)
    if rest:
        slope = np.linalg.solve(v[:, rest][:, :, rest], v[:, rest, pos][..., None])[..., 0]
        cond_mean += np.einsum("kr,krt->kt", slope, obs[rest][None] - mu[:, rest, None])
    if flag == LEFTCENSORED:
        return stats.norm.cdf((left - cond_mean) / sd)
    if flag == RIGHTCENSORED:
        return stats.norm.sf((right - cond_mean) / sd)
    return stats.norm.pdf((obs[pos] - cond_mean) / sd) / sd


def predictive_t(table, pos, cases):
    """Location, scale and degrees of freedom of the posterior predictive of
    variable `pos` given the others (regression with intercept, noninformative
    prior), one location and scale per column of `cases`."""
    n, t = table.shape
    rest = [i for i in range(n) if i != pos]
    mean = table.mean(axis=1)
    dev = table - mean[:, None]
    s = dev @ dev.T
    s22 = s[np.ix_(rest, rest)]
    b = np.linalg.solve(s22, s[rest, pos])
    rss = s[pos, pos] - s[pos, rest] @ b
    d = cases[rest] - mean[rest, None]
    loc = mean[pos] + b @ d
    lever = np.einsum("rt,rt->t", d, np.linalg.solve(s22, d))
    scale = np.sqrt(rss / (t - 1) * (1.0 + 1.0 / t + lever))
    return loc, scale, t - 1


def correlated(n, t, rng):
    cov = np.full((n, n), 0.6) + 0.4 * np.eye(n)
    return np.ascontiguousarray(
        rng.multivariate_normal(np.arange(n, dtype=float), cov, size=t).T
    )


# ----------------------------------------------------------------- the posterior predictive
N_LONG, BURN_LONG, CHAIN_LONG, T_LONG = 3, 1000, 6000, 40


@pytest.fixture(scope="module")
def long_chain():
    rng = np.random.default_rng(2024)
    table = correlated(N_LONG, T_LONG, rng)
    model = PyZAV(N_LONG, BURN_LONG, CHAIN_LONG, 17)
    left, right = np.full(N_LONG, -50.0), np.full(N_LONG, 50.0)
    mu, cov = model.sample(table, np.full(table.shape, OBSERVED, np.int32), left, right)
    # Twenty cases, some well outside the data, where the leverage term matters.
    cases = correlated(N_LONG, 20, rng) + rng.normal(scale=1.5, size=(N_LONG, 20))
    return model, table, mu, unpack_covariances(cov, N_LONG), cases


@pytest.mark.parametrize("pos", [0, 2])
@pytest.mark.parametrize("flag", [OBSERVED, LEFTCENSORED, RIGHTCENSORED])
def test_average_over_posterior_is_the_t_predictive(long_chain, flag, pos):
    model, table, mu, v, cases = long_chain
    flags = np.full(N_LONG, OBSERVED, np.int32)
    flags[pos] = flag
    left, right = np.full(N_LONG, 1e9), np.full(N_LONG, -1e9)
    left[pos], right[pos] = table[pos].mean(), table[pos].mean() + 0.8

    got = np.exp(model.calc_densities(cases, flags, left, right, pos))

    loc, scale, df = predictive_t(table, pos, cases)
    if flag == LEFTCENSORED:
        expected = stats.t.cdf(left[pos], df, loc, scale)
    elif flag == RIGHTCENSORED:
        expected = stats.t.sf(right[pos], df, loc, scale)
    else:
        expected = stats.t.pdf(cases[pos], df, loc, scale)

    # The samples are independent (nothing is imputed), so the Monte Carlo
    # error is the spread of the per-sample terms over sqrt(count).
    terms = per_sample_terms(mu[BURN_LONG:], v[BURN_LONG:], cases, pos, flag, left[pos], right[pos])
    se = terms.std(axis=0, ddof=1) / np.sqrt(terms.shape[0])
    assert np.all(np.abs(got - expected) <= 5 * se), np.max(np.abs(got - expected) / se)
    # ...and the check has teeth: typical error bars are a few percent at most
    # (enough to see a dropped leverage term or a wrong residual scale).
    assert np.median(se / expected) < 0.03


# ----------------------------------------------------------------- exact recomputation
def mixed_model(n, seed=3, burn=20, chain=100, t=30):
    """A model sampled on a table with censored and missing cells."""
    rng = np.random.default_rng(seed)
    table = correlated(n, t, rng)
    left, right = np.full(n, -0.5), np.full(n, n + 0.5)
    cm = np.full(table.shape, OBSERVED, np.int32)
    cm[table < left[:, None]] = LEFTCENSORED
    cm[table > right[:, None]] = RIGHTCENSORED
    table = np.clip(table, left[:, None], right[:, None])
    cm[:, 3] = MISSING
    cm[0, 5] = MISSING
    model = PyZAV(n, burn, chain, seed)
    mu, cov = model.sample(table, cm, left, right)
    cases = correlated(n, 25, rng) * 1.5
    return model, mu[burn:], unpack_covariances(cov, n)[burn:], cases


@pytest.fixture(scope="module")
def model3():
    return mixed_model(3)[0]


@pytest.fixture(scope="module", params=[1, 2, 3], ids=lambda n: f"n{n}")
def mixed(request):
    return mixed_model(request.param)


@pytest.mark.parametrize("flag", [OBSERVED, LEFTCENSORED, RIGHTCENSORED])
@pytest.mark.parametrize("pos", [0, -1], ids=["first", "last"])
def test_recomputed_from_kept_samples(mixed, pos, flag):
    model, mu, v, cases = mixed
    n = v.shape[1]
    pos %= n
    flags = np.full(n, OBSERVED, np.int32)
    flags[pos] = flag
    left = np.linspace(-1.0, 1.0, n)
    right = left + 0.7
    got = model.calc_densities(cases, flags, left, right, pos)
    terms = per_sample_terms(mu, v, cases, pos, flag, left[pos], right[pos])
    np.testing.assert_allclose(got, np.log(terms.mean(axis=0)), rtol=1e-10, atol=1e-12)
    np.testing.assert_array_equal(model.calc_densities(cases, flags, left, right, pos), got)

    # Only the predictand's own flag picks the branch: the other variables are
    # conditioned on at their recorded values whatever their flags say.
    others = [i for i in range(n) if i != pos]
    flags[others] = [(LEFTCENSORED, RIGHTCENSORED)[k % 2] for k in range(n - 1)]
    np.testing.assert_array_equal(model.calc_densities(cases, flags, left, right, pos), got)


def test_position_is_converted_to_int(model3):
    args = (correlated(3, 10, np.random.default_rng(5)), np.full(3, OBSERVED, np.int32),
            np.zeros(3), np.zeros(3))
    at1 = model3.calc_densities(*args, 1)
    np.testing.assert_array_equal(model3.calc_densities(*args, 1.7), at1)
    np.testing.assert_array_equal(model3.calc_densities(*args, np.int64(1)), at1)
    assert not np.array_equal(model3.calc_densities(*args, 2), at1)


def test_underflow_gives_minus_infinity(mixed):
    model, mu, v, cases = mixed
    n = v.shape[1]
    far = cases[:, :3].copy()
    far[0, 1] = 1e200
    got = model.calc_densities(far, np.full(n, OBSERVED, np.int32), np.zeros(n), np.zeros(n), 0)
    assert got[1] == -np.inf and np.all(np.isfinite(got[[0, 2]]))


# ----------------------------------------------------------------- refusals
def good_args(n=3, nobs=4):
    return dict(obs=np.zeros((n, nobs)), flags=np.full(n, OBSERVED, np.int32),
                leftCensorThresholds=np.zeros(n), rightCensorThresholds=np.ones(n), position=1)


@pytest.mark.parametrize("missing_at", [0, 1, 2])
def test_missing_flag_refused_and_model_still_usable(model3, missing_at, capfd):
    args = good_args()
    args["flags"][missing_at] = MISSING
    capfd.readouterr()
    with pytest.raises(ValueError) as exc:
        model3.calc_densities(**args)
    assert str(exc.value) == MISSING_LINE
    assert capfd.readouterr().out == MISSING_LINE + "\n"
    assert np.all(np.isfinite(model3.calc_densities(**good_args())))
