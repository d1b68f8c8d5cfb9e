"""The censored likelihood of a transform and the search for its parameters.

:func:`fit_parameters` finds the maximum likelihood values of a transform's
free parameters: by the compiled search of the core
(:func:`zavmodel._core.fit_transform`, without the interpreter lock) when
all of a Box-Cox, Yeo-Johnson or log-sinh transform's parameters are free,
otherwise by :func:`search_parameters`, a grid of profile likelihoods refined
with SciPy, over the grid of :func:`search_grid`. :func:`profile` maximises
over the normal's location and scale alone, for a transform with its
parameters given.

The fit reads a transform only through :class:`Fittable`, the public face
of :class:`zavmodel.transforms.Transform` (its name, parameters, domain and
maps): this module knows nothing of the transform classes, which import it.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass
from typing import Protocol

import numpy as np
from numpy.typing import ArrayLike, NDArray

from zavmodel import _core

__all__ = [
    "LAMBDA_BOUNDS",
    "LOGSINH_BEND_BOUNDS",
    "LOGSINH_SHIFT_BOUNDS",
    "Cells",
    "Fittable",
    "Search",
    "fit_parameters",
    "log_likelihood",
    "profile",
    "search_grid",
    "search_parameters",
    "transformed_limit",
]

_Float = NDArray[np.float64]
_LOG_SQRT_2PI = 0.5 * math.log(2.0 * math.pi)
# The families whose fit with every parameter free is compiled.
_COMPILED = ("boxcox", "yeojohnson", "logsinh")

#: Range searched for λ of Box-Cox and Yeo-Johnson transforms. Beyond it the
#: transformed values of ordinary data are powers so steep (or flat) that the
#: normal model of them is not worth using.
LAMBDA_BOUNDS = (-3.0, 3.0)

#: Range searched for the log-sinh parameters, in the coordinates the fit
#: works in, both relative to the data's magnitude s (the largest absolute
#: value of the cells): how far the domain's lower end ``-a/b`` lies below
#: the smallest cell (or below zero, if every cell is positive), and ``b``.
#: At the low end of the first range the transform is nearly the logarithm
#: of the data, at its high end nearly the identity. At the low end of the
#: second it is a shifted logarithm over the data's range, at its high end
#: linear above a few hundredths of s. The first range also keeps the lower
#: end away from an observed zero or negative value, where the likelihood
#: would grow without bound (as a three-parameter lognormal's does when its
#: threshold reaches the smallest value).
LOGSINH_SHIFT_BOUNDS = (1e-4, 1e2)
LOGSINH_BEND_BOUNDS = (1e-2, 1e2)


class Fittable(Protocol):
    """What the fit reads of a transform: its family's name, its parameters
    (``None`` where free), the open interval of values it takes, its maps,
    and a copy with other parameters."""

    @property
    def name(self) -> str: ...

    @property
    def params(self) -> dict[str, float | None]: ...

    @property
    def domain(self) -> tuple[float, float]: ...

    def forward(self, x: ArrayLike) -> _Float: ...

    def log_jacobian(self, x: ArrayLike) -> _Float: ...

    def with_params(self, **params: float) -> Fittable: ...


@dataclass(frozen=True)
class Cells:
    """One variable's cells reduced to what the likelihood needs."""

    observed: _Float
    n_left: int
    n_right: int
    left: float
    right: float


def transformed_limit(transform: Fittable, limit: float, side: int) -> float:
    """A limit on the transformed scale: infinite limits stay infinite, a
    left limit (``side`` < 0) at or below the domain goes to -inf (nothing
    can lie below it)."""
    if np.isinf(limit):
        return float(limit)
    if side < 0 and limit <= transform.domain[0]:
        return -np.inf
    return float(transform.forward(limit))


def log_likelihood(transform: Fittable, cells: Cells, loc: float, scale: float) -> float:
    """Log-likelihood in data units of ``cells`` when ``g(x)`` of
    ``transform`` is normal with mean ``loc`` and standard deviation
    ``scale``."""
    from scipy import special

    if not scale > 0:
        return -np.inf
    z = (transform.forward(cells.observed) - loc) / scale
    ll = float(
        np.sum(-0.5 * z * z - _LOG_SQRT_2PI - math.log(scale) + transform.log_jacobian(cells.observed))
    )
    if cells.n_left:
        ll += cells.n_left * float(special.log_ndtr((transformed_limit(transform, cells.left, -1) - loc) / scale))
    if cells.n_right:
        ll += cells.n_right * float(special.log_ndtr((loc - transformed_limit(transform, cells.right, 1)) / scale))
    return ll


def profile(transform: Fittable, cells: Cells) -> tuple[float, float, float]:
    """Maximum over the normal's location and scale of the log-likelihood of
    a transform with all parameters given: ``(log_likelihood, loc, scale)``.

    The transformed cells are first standardised by the observed values' mean
    and standard deviation, so the optimiser works on a scale of order one
    whatever λ does to the data's magnitude.
    """
    from scipy import optimize, special

    z = transform.forward(cells.observed)
    c = float(np.mean(z))
    d = float(np.std(z))
    if not (np.isfinite(c) and np.isfinite(d) and d > 0):
        return -np.inf, np.nan, np.nan
    zs = (z - c) / d
    a = (transformed_limit(transform, cells.left, -1) - c) / d
    b = (transformed_limit(transform, cells.right, 1) - c) / d
    n_obs = zs.size
    sum_z, sum_z2 = float(zs.sum()), float(zs @ zs)  # = 0 and n_obs up to rounding

    def negll(theta: NDArray[np.float64]) -> tuple[float, NDArray[np.float64]]:
        # Censored normal ("Tobit") log-likelihood in (m, log s) and its gradient.
        m, log_s = float(theta[0]), float(theta[1])
        s = math.exp(log_s)
        ss = (sum_z2 - 2.0 * m * sum_z + n_obs * m * m) / (s * s)
        ll = -0.5 * ss - n_obs * log_s
        g_m = (sum_z - n_obs * m) / (s * s)
        g_ls = ss - n_obs
        if cells.n_left:
            u = (a - m) / s
            lcdf = float(special.log_ndtr(u))
            ratio = math.exp(-0.5 * u * u - _LOG_SQRT_2PI - lcdf)  # φ(u) / Φ(u)
            ll += cells.n_left * lcdf
            g_m -= cells.n_left * ratio / s
            g_ls -= cells.n_left * ratio * u
        if cells.n_right:
            u = (b - m) / s
            lsf = float(special.log_ndtr(-u))
            ratio = math.exp(-0.5 * u * u - _LOG_SQRT_2PI - lsf)  # φ(u) / (1 - Φ(u))
            ll += cells.n_right * lsf
            g_m += cells.n_right * ratio / s
            g_ls += cells.n_right * ratio * u
        return -ll, -np.array([g_m, g_ls])

    if cells.n_left or cells.n_right:
        res = optimize.minimize(negll, np.zeros(2), jac=True, method="BFGS")
        m, log_s = float(res.x[0]), float(res.x[1])
    else:  # uncensored: the sample mean and standard deviation
        m, log_s = sum_z / n_obs, 0.5 * math.log(max(sum_z2 / n_obs - (sum_z / n_obs) ** 2, 1e-300))
    loc, scale = c + d * m, d * math.exp(log_s)
    ll = log_likelihood(transform, cells, loc, scale)
    return ll, loc, scale


@dataclass(frozen=True)
class Search:
    """Where a transform's free parameters are searched: a grid of each one's
    coordinate (``axes``, in the order of the transform's free parameters),
    and the map from coordinates to parameter values (``params``)."""

    axes: tuple[NDArray[np.float64], ...]
    params: Callable[[NDArray[np.float64]], dict[str, float]]


def _power_grid(cells: Cells) -> Search:
    return Search(axes=(np.linspace(*LAMBDA_BOUNDS, 25),), params=lambda theta: {"lmbda": float(theta[0])})


def _logsinh_grid(cells: Cells) -> Search:
    # Coordinates: the log of the distance of the lower end -a/b of the
    # domain below the smallest cell (or below zero), and log b, both
    # relative to the data's magnitude s, so that the profile looks alike
    # whatever the units; b sets where (about 1/b above the lower end) the
    # log gives way to the line.
    ends = [cells.observed]
    if cells.n_left:
        ends.append(np.array([cells.left]))
    if cells.n_right:
        ends.append(np.array([cells.right]))
    cells_ = np.concatenate(ends)
    s = float(np.max(np.abs(cells_)))
    floor = max(float(-np.min(cells_)) / s, 0.0)
    shift_ends, bend_ends = np.log(LOGSINH_SHIFT_BOUNDS), np.log(LOGSINH_BEND_BOUNDS)
    shift = np.linspace(shift_ends[0], shift_ends[1], 9)
    bend = np.linspace(bend_ends[0], bend_ends[1], 7)

    def params(theta: NDArray[np.float64]) -> dict[str, float]:
        b = math.exp(theta[1]) / s
        return {"a": (floor + math.exp(theta[0])) * s * b, "b": b}

    return Search(axes=(shift, bend), params=params)


# The grid of each family whose parameters are fitted, by the family's name.
_GRIDS: dict[str, Callable[[Cells], Search]] = {
    "boxcox": _power_grid,
    "yeojohnson": _power_grid,
    "logsinh": _logsinh_grid,
}


def search_grid(transform: Fittable, cells: Cells) -> Search:
    """Where :func:`search_parameters` looks for a transform's free parameters."""
    grid = _GRIDS.get(transform.name)
    if grid is None:
        raise NotImplementedError(f"fitting the parameters of {transform!r}")
    return grid(cells)


def search_parameters(transform: Fittable, cells: Cells) -> tuple[dict[str, float], float, float, float]:
    """Maximum likelihood values of a transform's free parameters:
    ``(parameters, log_likelihood, loc, scale)``.

    The profile likelihood (:func:`profile`) is evaluated over the grid of
    :func:`search_grid` to find the best point (the profile can have a
    second, lower mode), then refined: for one parameter by bounded Brent
    between that point's neighbours, for more by Nelder-Mead from it.
    """
    from scipy import optimize

    search = search_grid(transform, cells)

    def negprofile(theta: NDArray[np.float64]) -> float:
        ll = profile(transform.with_params(**search.params(np.atleast_1d(theta))), cells)[0]
        return -ll if np.isfinite(ll) else np.inf

    grid = np.stack(np.meshgrid(*search.axes, indexing="ij"), axis=-1).reshape(-1, len(search.axes))
    values = np.array([negprofile(theta) for theta in grid])
    if not np.isfinite(values).any():
        return search.params(grid[0]), -np.inf, np.nan, np.nan
    i = int(np.argmin(values))
    if len(search.axes) == 1:
        axis = search.axes[0]
        bracket = (axis[max(i - 1, 0)], axis[min(i + 1, len(axis) - 1)])
        res = optimize.minimize_scalar(lambda t: negprofile(np.array([t])), bounds=bracket,
                                       method="bounded", options={"xatol": 1e-7})
        x = np.array([res.x])
    else:
        # The profile of two parameters can run along a curved ridge across
        # several cells of the grid: the whole box bounds the search.
        # The first simplex spans half a grid cell along each axis.
        box = [(a[0], a[-1]) for a in search.axes]
        steps = np.diag([0.5 * (a[1] - a[0]) * (1 if grid[i][k] < a[-1] else -1)
                         for k, a in enumerate(search.axes)])
        res = optimize.minimize(negprofile, grid[i], method="Nelder-Mead", bounds=box,
                                options={"xatol": 1e-8, "fatol": 1e-10, "maxiter": 4000,
                                         "initial_simplex": np.vstack([grid[i], grid[i] + steps])})
        x = np.asarray(res.x)
    theta = x if res.fun <= values[i] else grid[i]
    params = search.params(theta)
    ll, loc, scale = profile(transform.with_params(**params), cells)
    return params, ll, loc, scale


def fit_parameters(transform: Fittable, cells: Cells) -> tuple[dict[str, float], float, float, float]:
    """Maximum likelihood values of a transform's free parameters:
    ``(parameters, log_likelihood, loc, scale)``; compiled when every
    parameter of a Box-Cox, Yeo-Johnson or log-sinh transform is free."""
    names = list(transform.params)
    if transform.name in _COMPILED and all(v is None for v in transform.params.values()):
        fit = _core.fit_transform(transform.name, cells.observed, cells.n_left, cells.n_right,
                                  cells.left, cells.right)
        return dict(zip(names, map(float, fit.params))), fit.log_likelihood, fit.loc, fit.scale
    return search_parameters(transform, cells)
