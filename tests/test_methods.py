"""forecast and gen_climatology of PyZAV, and the refusals shared by the three
methods that read the kept samples (forecast, gen_climatology, calc_densities).

Where the output does not depend on the sweep's visit order (at most one cell
to impute per sweep) it is recomputed exactly from the kept samples and an
independent copy of the random stream: NumPy's legacy RandomState(seed) has the
raw 32-bit stream of std::mt19937(seed), and the normals are the libstdc++
polar method with its cached partner.
"""

import contextlib
import io

import numpy as np
import pytest

from oracle import Factory
from zavmodel import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED, unpack_covariances
from zavmodel.pyzav import PyZAV

GUARD_LINES = {
    "forecast": "Attempted to generate forecasts when sampling has not occurred. Exiting.",
    "gen_climatology": "Attempted to generate climatology when sampling has not occurred. Exiting.",
    "calc_densities": "Attempted to calculate densities when sampling has not occurred. Exiting.",
}


# ----------------------------------------------------------------- oracles
def take(factory, count):
    """The next `count` standard normals of an oracle factory."""
    return np.array([factory.rand_normal() for _ in range(count)])


# ----------------------------------------------------------------- helpers
N, BURN, CHAIN, T = 3, 20, 100, 40


def observed_table(n, t, seed=0):
    rng = np.random.default_rng(seed)
    a = rng.normal(size=(n, n))
    obs = np.ascontiguousarray((a @ rng.normal(size=(n, t))) + np.arange(n)[:, None])
    return obs, np.full((n, t), OBSERVED, np.int32)


def thresholds(n):
    return np.full(n, -10.0), np.full(n, 10.0)


def sampled_model(n=N, burn=BURN, chain=CHAIN, seed=7, t=T):
    """A model sampled on a fully observed table, with its kept samples."""
    model = PyZAV(n, burn, chain, seed)
    obs, cm = observed_table(n, t)
    left, right = thresholds(n)
    mu, cov = model.sample(obs, cm, left, right)
    return model, mu, unpack_covariances(cov, n)


@pytest.fixture(scope="module")
def model3():
    return sampled_model()


def forecast_args(n=N):
    left, right = thresholds(n)
    return np.arange(1.0, n + 1.0), np.full(n, OBSERVED, np.int32), left, right


def densities_args(n=N, nobs=50):
    left, right = thresholds(n)
    return observed_table(n, nobs, seed=1)[0], np.full(n, OBSERVED, np.int32), left, right, 0


CALLS = {
    "forecast": lambda m: m.forecast(*forecast_args()),
    "gen_climatology": lambda m: m.gen_climatology(),
    "calc_densities": lambda m: m.calc_densities(*densities_args()),
}


# ----------------------------------------------------------------- shapes and counts
@pytest.mark.parametrize(
    "method, shape",
    [("forecast", (60, 3)), ("gen_climatology", (60, 3)), ("calc_densities", (50,))],
)
def test_output_shape(model3, method, shape):
    out = CALLS[method](model3[0])
    assert out.shape == shape and out.dtype == np.float64 and out.flags.c_contiguous
    assert np.all(np.isfinite(out)) and not np.any(out == -9999.0)


@pytest.mark.parametrize(
    "burn, chain, error, match",
    [
        (20, 40, IndexError, r"Out of bounds on buffer access \(axis 0\)"),  # K - B == 0
        (30, 50, ValueError, "negative"),  # K - B < 0: NumPy refuses the output shape
    ],
)
def test_no_forecast_samples(burn, chain, error, match):
    model, mu, _ = sampled_model(burn=burn, chain=chain)
    assert mu.shape == (chain - burn, N)
    with pytest.raises(error, match=match):
        model.forecast(*forecast_args())
    with pytest.raises(error, match=match):
        model.gen_climatology()
    # No kept sample past the burn-in is left to average over.
    assert np.all(np.isnan(model.calc_densities(*densities_args())))


# ----------------------------------------------------------------- gen_climatology
def test_climatology_recomputed_from_first_kept_samples(model3):
    model, mu, v = model3
    clim = model.gen_climatology()
    f = CHAIN - 2 * BURN
    z = take(Factory(5), f * N).reshape(f, N)
    expected = mu[:f] + np.einsum("kij,kj->ki", np.linalg.cholesky(v[:f]), z)
    np.testing.assert_allclose(clim, expected, rtol=1e-10, atol=1e-12)

    # Repeats exactly; forecasting and scoring in between leave the kept samples alone.
    model.forecast(*forecast_args())
    model.calc_densities(*densities_args())
    np.testing.assert_array_equal(model.gen_climatology(), clim)


# ----------------------------------------------------------------- forecast
@pytest.mark.parametrize("n, target", [(1, 0), (3, 1)])
def test_forecast_recomputed_from_model_stream(n, target):
    """One variable to draw per sweep: member r is condMean + sd * z, with sample
    B + r and the normal that follows the chain's own draws (n*T per iteration on
    a fully observed table: a Wishart with T - 1 columns and a mean vector)."""
    seed = 13
    model, mu, v = sampled_model(n=n, seed=seed)
    predictors, pcm, left, right = forecast_args(n)
    pcm[target] = MISSING
    predictors[target] = 1e6  # never read

    f = CHAIN - 2 * BURN
    rest = [i for i in range(n) if i != target]
    vs, ms = v[BURN:], mu[BURN:]
    sd = np.sqrt(1.0 / np.linalg.inv(vs)[:, target, target])
    cond_mean = ms[:, target].copy()
    if rest:
        slope = np.linalg.solve(vs[:, rest][:, :, rest], vs[:, rest, target][..., None])[..., 0]
        cond_mean += np.einsum("kr,kr->k", slope, predictors[rest] - ms[:, rest])

    stream = Factory(seed)
    take(stream, CHAIN * n * T)
    first = model.forecast(predictors, pcm, left, right)
    second = model.forecast(predictors, pcm, left, right)
    for out in (first, second):
        # The predictive burn-in consumes B draws before the first member.
        take(stream, BURN)
        z = take(stream, f)
        assert out.shape == (f, n)
        np.testing.assert_allclose(out[:, target], cond_mean + sd * z, rtol=1e-10, atol=1e-12)
        np.testing.assert_array_equal(out[:, rest], np.broadcast_to(predictors[rest], (f, n - 1)))
    assert not np.array_equal(first, second)


def test_all_observed_forecast_repeats_predictors(model3):
    predictors, pcm, left, right = forecast_args()
    out = model3[0].forecast(predictors, pcm, left, right)
    np.testing.assert_array_equal(out, np.tile(predictors, (CHAIN - 2 * BURN, 1)))


@pytest.mark.parametrize("flag, sign", [(LEFTCENSORED, 1.0), (RIGHTCENSORED, -1.0)])
def test_censored_predictor_stays_on_its_side(model3, flag, sign):
    predictors, pcm, left, right = forecast_args()
    pcm[:] = [flag, OBSERVED, MISSING]
    left[0], right[0] = 0.5, 0.5  # near the middle of variable 0, so both sides are drawn from
    left[1:], right[1:] = 1e9, -1e9  # thresholds of other variables are never read
    out = model3[0].forecast(predictors, pcm, left, right)
    assert np.all(sign * (out[:, 0] - 0.5) <= 1e-9)
    assert np.unique(out[:, 0]).size > 10 and np.unique(out[:, 2]).size > 10
    np.testing.assert_array_equal(out[:, 1], predictors[1])


# ----------------------------------------------------------------- the sampled-state guard
@pytest.mark.parametrize("method", list(CALLS))
def test_guard_refuses_until_sampled(method, capsys):
    model = PyZAV(N, BURN, CHAIN, 3)
    capsys.readouterr()
    with pytest.raises(SystemExit) as exc:
        CALLS[method](model)
    assert exc.value.code == 1
    assert capsys.readouterr().out == GUARD_LINES[method] + "\n"

    # The line goes wherever sys.stdout currently points.
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf), pytest.raises(SystemExit):
        CALLS[method](model)
    assert buf.getvalue() == GUARD_LINES[method] + "\n"

    obs, cm = observed_table(N, T)
    model.sample(obs, cm, *thresholds(N))
    assert np.all(np.isfinite(CALLS[method](model)))
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "call, error, match",
    [
        # Argument conversion comes first and prints nothing.
        (lambda m: m.forecast(np.zeros((3, 1)), *forecast_args()[1:]), ValueError,
         r"Buffer has wrong number of dimensions \(expected 1, got 2\)"),
        (lambda m: m.calc_densities(*densities_args()[:4], "a"), TypeError, "an integer is required"),
        (lambda m: m.calc_densities(*densities_args()[:4], 2**40), OverflowError,
         "value too large to convert to int"),
        # Empty arrays, wrong shapes and positions are only looked at after the guard.
        (lambda m: m.forecast(None, None, None, None), SystemExit, GUARD_LINES["forecast"]),
        (lambda m: m.forecast(np.zeros(2), *forecast_args()[1:]), SystemExit, GUARD_LINES["forecast"]),
        (lambda m: m.calc_densities(None, None, None, None, 0), SystemExit,
         GUARD_LINES["calc_densities"]),
        (lambda m: m.calc_densities(*densities_args()[:4], 7), SystemExit,
         GUARD_LINES["calc_densities"]),
    ],
)
def test_conversion_errors_come_before_guard(call, error, match, capsys):
    model = PyZAV(N, BURN, CHAIN, 3)
    if error is SystemExit:
        with pytest.raises(SystemExit):
            call(model)
        assert capsys.readouterr().out == match + "\n"
    else:
        with pytest.raises(error, match=match):
            call(model)
        assert capsys.readouterr().out == ""
