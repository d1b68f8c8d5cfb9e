"""Transforms to normality: maps, Jacobians, densities in data units, and the
maximum likelihood fit under censoring."""

import numpy as np
import pytest
from scipy import integrate, stats

from zavmodel.transforms import (
    BoxCox,
    Log,
    LogSinh,
    NoTransform,
    YeoJohnson,
    fit_transform,
    resolve_transform,
    transform_with_limits,
)

OBSERVED, LEFTCENSORED, MISSING, RIGHTCENSORED = 1, 2, 3, 4

POSITIVE = np.geomspace(1e-3, 1e3, 25)
EITHER_SIGN = np.concatenate([-np.geomspace(1e2, 1e-3, 12), [0.0], np.geomspace(1e-3, 1e2, 12)])

# Every branch of every map: Box-Cox and Yeo-Johnson at their logarithmic
# λ (0, and 2 for Yeo-Johnson's negative side) and on both sides of them.
MAP_CASES = [
    (NoTransform(), EITHER_SIGN),
    (Log(), POSITIVE),
    (Log(shift=1.5), POSITIVE - 1.4),
    (BoxCox(lmbda=0.3), POSITIVE),
    (BoxCox(lmbda=0.0), POSITIVE),
    (BoxCox(lmbda=-0.5), POSITIVE),
    (BoxCox(lmbda=1.7), POSITIVE),
    (YeoJohnson(lmbda=0.5), EITHER_SIGN),
    (YeoJohnson(lmbda=0.0), EITHER_SIGN),
    (YeoJohnson(lmbda=2.0), EITHER_SIGN),
    (YeoJohnson(lmbda=-0.7), EITHER_SIGN),
    (YeoJohnson(lmbda=2.6), EITHER_SIGN),
    # Log-sinh: near the lower end of its domain (-1.5); far beyond where
    # sinh(a + b x) overflows (a + b x up to 2000); nearly linear throughout.
    (LogSinh(a=0.75, b=0.5), POSITIVE - 1.4),
    (LogSinh(a=0.01, b=2.0), POSITIVE),
    (LogSinh(a=3.0, b=0.1), POSITIVE),
]


@pytest.mark.parametrize("transform, x", [pytest.param(t, x, id=repr(t)) for t, x in MAP_CASES])
def test_inverse_undoes_forward_and_log_jacobian_is_the_log_slope(transform, x):
    y = transform.forward(x)
    assert np.all(np.diff(y) > 0), "the map must be increasing"
    np.testing.assert_allclose(transform.inverse(y), x, rtol=1e-9, atol=1e-12)
    differentiate = pytest.importorskip("scipy.differentiate", reason="scipy.differentiate is new in SciPy 1.15")
    # Steps relative to x keep the differences inside the domain near zero.
    slope = differentiate.derivative(transform.forward, x, initial_step=0.01 * np.maximum(np.abs(x), 1e-3))
    assert slope.success.all()
    # derivative() reaches about 1e-10 relative error on these smooth maps.
    np.testing.assert_allclose(transform.log_jacobian(x), np.log(slope.df), rtol=1e-7, atol=1e-7)


@pytest.mark.parametrize(
    "transform, y, expected",
    [
        # Beyond the range of the map a normal draw goes to the domain's edge.
        (BoxCox(lmbda=0.5), [-2.5, -2.0, -1.0], [0.0, 0.0, 0.25]),  # range y > -2
        (BoxCox(lmbda=-0.5), [1.0, 2.0, 3.0], [4.0, np.inf, np.inf]),  # range y < 2
        (YeoJohnson(lmbda=-0.5), [1.0, 2.0, 5.0, -1.0], [3.0, np.inf, np.inf, 1 - 3.5**0.4]),  # y < 2
        (YeoJohnson(lmbda=2.5), [-1.0, -2.0, -5.0, 1.0], [-3.0, -np.inf, -np.inf, 3.5**0.4 - 1]),  # y > -2
        (Log(shift=1.0), [-np.inf, 0.0], [-1.0, 0.0]),
        (BoxCox(lmbda=0.5), [np.nan], [np.nan]),
        (YeoJohnson(lmbda=0.5), [np.nan, 0.0], [np.nan, 0.0]),
        # The whole line maps onto the domain (-0.5, inf); exp(b y) underflows
        # or overflows at the ends.
        (LogSinh(a=1.0, b=2.0), [-np.inf, -800.0, 1e300, np.inf], [-0.5, -0.5, 1e300, np.inf]),
    ],
    ids=repr,
)
def test_inverse_at_and_beyond_the_edges_of_the_range(transform, y, expected):
    np.testing.assert_allclose(transform.inverse(y), expected, rtol=1e-12)


@pytest.mark.parametrize(
    "transform, loc, scale",
    [
        (NoTransform(), 1.0, 2.0),
        (Log(), 0.5, 1.0),
        (Log(shift=2.0), 1.0, 0.5),
        (BoxCox(lmbda=0.3), 0.0, 1.0),
        (BoxCox(lmbda=0.8), 0.0, 1.0),  # range y > -1.25: only 89 % of the normal
        (BoxCox(lmbda=-0.4), 0.0, 1.0),  # range y < 2.5
        (YeoJohnson(lmbda=0.5), 0.5, 1.5),
        (YeoJohnson(lmbda=-0.5), 0.0, 1.0),  # range y < 2
        (YeoJohnson(lmbda=2.5), 0.0, 1.0),  # range y > -2
        (LogSinh(a=0.5, b=0.4), 1.0, 2.0),
        (LogSinh(a=0.05, b=3.0), -1.0, 1.0),  # mostly on the logarithmic part
    ],
    ids=repr,
)
def test_density_in_data_units_integrates_to_the_normal_mass_of_the_range(transform, loc, scale):
    """The normal density of g(x) times g'(x) is a density of x: it integrates
    to 1 where g maps onto the real line, and to the normal probability of
    g's range where that is bounded."""

    def density(x):
        return np.exp(stats.norm.logpdf(transform.forward(x), loc, scale) + transform.log_jacobian(x))

    lo, hi = transform.domain
    middle = lo + 1.0 if np.isfinite(lo) else 0.0
    total = sum(integrate.quad(density, a, b, limit=200)[0] for a, b in [(lo, middle), (middle, hi)])
    r_lo, r_hi = transform.range
    mass = stats.norm.cdf(r_hi, loc, scale) - stats.norm.cdf(r_lo, loc, scale)
    assert total == pytest.approx(mass, abs=1e-7)


def _censored_sample(transform, loc, scale, size, seed):
    """Values whose transform is normal(loc, scale), the lowest quarter
    left-censored and the highest 5 % right-censored at fixed limits, then a
    tenth of all cells missing: about 30 % of the cells with a value are
    censored."""
    rng = np.random.default_rng(seed)
    x = transform.inverse(rng.normal(loc, scale, size))
    left, right = np.quantile(x, [0.25, 0.95])
    flags = np.full(size, OBSERVED)
    flags[x <= left] = LEFTCENSORED
    flags[x >= right] = RIGHTCENSORED
    values = np.where(flags == LEFTCENSORED, left, np.where(flags == RIGHTCENSORED, right, x))
    gone = rng.random(size) < 0.1
    flags[gone] = MISSING
    values[gone] = np.nan
    return values, flags, left, right


@pytest.mark.parametrize(
    "truth, loc, scale",
    [(BoxCox(lmbda=0.3), 3.0, 1.0), (YeoJohnson(lmbda=0.6), 0.5, 1.0), (Log(), 1.0, 0.8),
     (LogSinh(a=0.2, b=0.4), 3.0, 2.0)],
    ids=repr,
)
def test_fit_under_censoring_recovers_the_truth_and_a_fit_ignoring_it_does_not(truth, loc, scale):
    values, flags, left, right = _censored_sample(truth, loc, scale, 400, seed=0)
    censored = np.isin(flags, (LEFTCENSORED, RIGHTCENSORED))
    assert 0.25 < censored[flags != MISSING].mean() < 0.35
    free = truth.params.keys() - {"shift"}
    # Sampling error, by Wilks' theorem: twice the log-likelihood ratio of the
    # maximum over the truth is chi-square with as many degrees of freedom as
    # parameters fitted (λ where there is one, the normal's location and
    # scale). Outside its 99.9 % point the truth is not within the fit's
    # sampling error. With 400 cells the approximation is close: over 60 seeds
    # the ratio of this design averaged 3.2 with 3 degrees of freedom.
    critical = stats.chi2.ppf(0.999, df=len(free) + 2)

    def ratio(fitted, flags_used, left_used, right_used):
        at_truth = truth.log_likelihood(values, flags_used, left_used, right_used, loc=loc, scale=scale)
        return 2 * (fitted.fit_info.log_likelihood - at_truth)

    choice = truth.name if free else truth
    fit = fit_transform(choice, values, flags, left, right, variable="flow")
    assert set(fit.fit_info.fitted) == free
    assert (fit.fit_info.n_left, fit.fit_info.n_right) == (
        np.count_nonzero(flags == LEFTCENSORED), np.count_nonzero(flags == RIGHTCENSORED))
    assert 0 <= ratio(fit, flags, left, right) < critical

    # The same cells with the limits taken as measured values: the truth is
    # far outside what that likelihood allows (ratios of 75-150 over seeds).
    as_observed = np.where(censored, OBSERVED, flags)
    naive = fit_transform(choice, values, as_observed, variable="flow")
    assert ratio(naive, as_observed, -np.inf, np.inf) > critical


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_logsinh_fit_without_censoring_recovers_the_truth(seed):
    """Fully observed values (positive: the truth puts the lower end of the
    domain at -0.5, 4 sd below the normal's mean): a and b within their
    sampling error, by the likelihood ratio of four fitted parameters as in
    the censored case above. The profile is flat along a ridge of (a, b)
    here (a log for small values, a line for large ones, at many
    combinations), so the estimates themselves scatter widely over seeds:
    the likelihood, not the distance to (a, b), measures the fit."""
    truth, loc, scale = LogSinh(a=0.2, b=0.4), 4.0, 2.0
    x = truth.inverse(np.random.default_rng(seed).normal(loc, scale, 400))
    assert x.min() > 0
    flags = np.full(x.size, OBSERVED)
    fit = fit_transform("logsinh", x, flags, variable="flow")
    assert fit.a > 0 and fit.b > 0 and set(fit.fit_info.fitted) == {"a", "b"}
    ratio = 2 * (fit.fit_info.log_likelihood - truth.log_likelihood(x, flags, loc=loc, scale=scale))
    assert 0 <= ratio < stats.chi2.ppf(0.999, df=4)
    # The maximum is where the fit says: no (a, b) nearby does better. Where
    # the likelihood rises all the way to a = 0 (a log of the positive values,
    # as with seed 2), the search stops at its lower end of the domain 1e-4
    # of the values' magnitude below zero, about 1e-5 below the supremum.
    for da, db in [(1.01, 1), (0.99, 1), (1, 1.01), (1, 0.99)]:
        other = LogSinh(a=fit.a * da, b=fit.b * db).fit(x, flags).fit_info.log_likelihood
        assert other <= fit.fit_info.log_likelihood + 1e-4


def test_logsinh_stays_accurate_where_sinh_overflows_and_near_the_lower_end():
    t = LogSinh(a=1.0, b=2.0)
    # Far out: log(sinh(u)) = u - log 2 to double precision once e^-2u < 1e-16.
    big = np.array([20.0, 1e6, 1e300])
    np.testing.assert_allclose(t.forward(big), big + (1.0 - np.log(2.0)) / 2.0, rtol=1e-15)
    np.testing.assert_allclose(t.log_jacobian(big), 0.0, atol=1e-16)
    # Near the lower end -1/2, u = 1 + 2 x = 2^-39 exactly in floating point:
    # log sinh u = log u + u^2 / 6 + ..., log coth u = -log u + u^2 / 3 + ...
    u = 2.0**-39
    x = np.array([-0.5 + 2.0**-40])
    np.testing.assert_allclose(t.forward(x), np.log(u) / 2.0, rtol=1e-15)
    np.testing.assert_allclose(t.log_jacobian(x), -np.log(u), rtol=1e-15)
    np.testing.assert_allclose(t.inverse(t.forward(x)), x, rtol=1e-15)
    assert t.forward([-0.5])[0] == -np.inf and np.isnan(t.forward([-0.6])[0])


def test_a_transform_given_with_its_parameters_keeps_them_when_fitted():
    values, flags, left, right = _censored_sample(BoxCox(lmbda=0.3), 3.0, 1.0, 200, seed=1)
    fixed = BoxCox(lmbda=0.5)
    fit = fixed.fit(values, flags, left, right)
    assert fit == fixed and fit.lmbda == 0.5 and fit.fit_info.fitted == ()
    assert fixed.fit_info is None  # the instance given is not changed
    # The normal's location and scale are still the censored maximum.
    best = fit.fit_info.log_likelihood
    for d_loc, d_scale in [(0.01, 0), (-0.01, 0), (0, 0.01), (0, -0.01)]:
        other = fit.log_likelihood(values, flags, left, right,
                                   loc=fit.fit_info.loc + d_loc, scale=fit.fit_info.scale + d_scale)
        assert other < best


ZEROS = np.array([0.0, 0.0, 0.3, 1.2, 2.5, 4.0, 7.5])
NEGATIVE = np.array([-0.2, 0.3, 1.2, 2.5, 4.0, 7.5])


@pytest.mark.parametrize(
    "choice, values, flags, left, says",
    [
        ("log", ZEROS, [OBSERVED] * 7, -np.inf, "2 observed cells are zero or negative"),
        ("boxcox", NEGATIVE, [OBSERVED] * 6, -np.inf, "smallest -0.2"),
        (BoxCox(lmbda=0.5), ZEROS, [OBSERVED] * 7, -np.inf, "needs values above zero"),
        # A left limit of zero still leaves the censored cells at zero.
        ("log", ZEROS, [LEFTCENSORED] * 2 + [OBSERVED] * 5, 0.0, "2 cells are left-censored at 0"),
        (Log(shift=1.0), NEGATIVE - 1.0, [OBSERVED] * 6, -np.inf, "1 observed cells are at or below -1"),
    ],
    ids=str,
)
def test_zeros_or_negatives_need_a_left_limit_above_zero_or_yeojohnson(choice, values, flags, left, says):
    fixed = resolve_transform(choice)
    if not fixed.is_fixed:
        fixed = fixed.with_params(lmbda=0.5)
    for call in (
        lambda: fit_transform(choice, values, flags, left, variable="rain"),
        lambda: transform_with_limits(fixed, values, flags, left, variable="rain"),
    ):
        with pytest.raises(ValueError, match="variable 'rain'") as excinfo:
            call()
        message = str(excinfo.value)
        assert says in message and "left limit above" in message and "'yeojohnson'" in message


def test_zeros_are_fine_below_a_positive_left_limit_or_with_yeojohnson():
    limit = 0.25
    flags = np.where(ZEROS <= limit, LEFTCENSORED, OBSERVED)
    for choice in ("log", "boxcox"):
        assert fit_transform(choice, np.maximum(ZEROS, limit), flags, limit).fit_info.n_left == 2
    assert fit_transform("yeojohnson", ZEROS, np.full(7, OBSERVED)).fit_info.n_left == 0


def test_limits_are_transformed_with_their_variable():
    t = BoxCox(lmbda=0.5)
    values = np.array([0.1, 1.0, 4.0, np.nan, 12.0])
    flags = np.array([LEFTCENSORED, OBSERVED, OBSERVED, MISSING, RIGHTCENSORED])
    y, left_t, right_t = transform_with_limits(t, values, flags, 0.25, 9.0)
    # g(x) = 2 (sqrt(x) - 1); censored cells take their limit whatever they hold.
    np.testing.assert_allclose(y, [-1.0, 0.0, 2.0, np.nan, 4.0])
    assert (left_t, right_t) == (-1.0, 4.0)
    # No limits stay no limits; a left limit at the domain's edge with nothing
    # at or below it is no limit either (g(0) would be -2, a false floor).
    observed = np.full(5, OBSERVED)
    assert transform_with_limits(t, [0.1, 1, 2, 3, 4], observed, 0.0, np.inf)[1:] == (-np.inf, np.inf)
    assert transform_with_limits(t, [0.1, 1, 2, 3, 4], observed, -1.0, np.inf)[1:] == (-np.inf, np.inf)


@pytest.mark.parametrize(
    "values, flags, says",
    [
        ([1.0, 2.0, np.nan, np.nan], [OBSERVED, OBSERVED, MISSING, MISSING], "2 observed cells"),
        ([2.0, 2.0, 2.0, np.nan], [OBSERVED, OBSERVED, OBSERVED, MISSING], "every observed value is 2"),
        ([1.0, np.nan, 3.0, 4.0], [OBSERVED] * 4, "finite values"),
        ([1.0, 2.0, 3.0, 4.0], [OBSERVED, 5, OBSERVED, OBSERVED], "got \\[5\\]"),
        ([1.0, 2.0, 3.0, 4.0], [LEFTCENSORED, OBSERVED, OBSERVED, OBSERVED], "no finite left limit"),
    ],
)
def test_fit_refuses_cells_it_cannot_fit_naming_the_variable(values, flags, says):
    with pytest.raises(ValueError, match=f"variable 'flow'.*{says}"):
        fit_transform("yeojohnson", values, flags, variable="flow")


def test_names_and_instances_resolve_and_unfitted_transforms_are_refused():
    for name, kind in [("none", NoTransform), ("log", Log), ("boxcox", BoxCox), ("yeojohnson", YeoJohnson),
                       ("logsinh", LogSinh)]:
        assert type(resolve_transform(name)) is kind
    assert resolve_transform(None) == NoTransform()
    given = YeoJohnson(lmbda=1.2)
    assert resolve_transform(given) is given
    assert repr(BoxCox()) == "BoxCox(lmbda=None)" and repr(BoxCox(lmbda=0.123456)) == "BoxCox(lmbda=0.1235)"
    assert Log(shift=2).params == {"shift": 2.0}
    assert repr(LogSinh()) == "LogSinh(a=None, b=None)" and LogSinh(a=1, b=0.5).domain == (-2.0, np.inf)
    with pytest.raises(ValueError, match="unknown transform 'Box-Cox'.*'boxcox'.*'logsinh'"):
        resolve_transform("Box-Cox")
    for bad in (dict(a=-1.0, b=1.0), dict(a=1.0, b=0.0)):
        with pytest.raises(ValueError, match="of a 'logsinh' transform must be above zero"):
            LogSinh(**bad)
    with pytest.raises(TypeError, match="got float"):
        resolve_transform(0.5)
    with pytest.raises(ValueError, match="no value for lmbda yet: fit it"):
        BoxCox().forward([1.0])
