"""The censored likelihood of a transform and the search for its parameters.

:func:`fit_parameters` finds the maximum likelihood values of a transform's
free parameters: by the compiled search of the core
(:func:`zavmodel._core.fit_transform`, without the interpreter lock) when
all of a Box-Cox, Yeo-Johnson or log-sinh transform's parameters are free,
otherwise by :func:`search_parameters`, a grid of profile likelihoods refined
with SciPy. :func:`profile` maximises over the normal's location and scale
alone, for a transform with its parameters given.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import NDArray

from zavmodel import _core

if TYPE_CHECKING:
    from zavmodel.transforms._maps import Transform

__all__ = ["fit_parameters", "log_likelihood", "profile", "search_parameters"]

_Float = NDArray[np.float64]
_LOG_SQRT_2PI = 0.5 * math.log(2.0 * math.pi)
# The families whose fit with every parameter free is compiled.
_COMPILED = ("boxcox", "yeojohnson", "logsinh")


@dataclass(frozen=True)
class _Cells:
    """One variable's cells reduced to what the likelihood needs."""

    observed: _Float
    n_left: int
    n_right: int
    left: float
    right: float


def log_likelihood(transform: Transform, cells: _Cells, loc: float, scale: float) -> float:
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
        ll += cells.n_left * float(special.log_ndtr((transform._limit(cells.left, -1) - loc) / scale))
    if cells.n_right:
        ll += cells.n_right * float(special.log_ndtr((loc - transform._limit(cells.right, 1)) / scale))
    return ll


def profile(transform: Transform, cells: _Cells) -> tuple[float, float, float]:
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
    a = (transform._limit(cells.left, -1) - c) / d
    b = (transform._limit(cells.right, 1) - c) / d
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
    ll = transform._log_likelihood(cells, loc, scale)
    return ll, loc, scale


@dataclass(frozen=True)
class _Search:
    """Where a transform's free parameters are searched: a grid of each one's
    coordinate (``axes``, in the order of the transform's free parameters),
    and the map from coordinates to parameter values (``params``)."""

    axes: tuple[NDArray[np.float64], ...]
    params: Callable[[NDArray[np.float64]], dict[str, float]]


def search_parameters(transform: Transform, cells: _Cells) -> tuple[dict[str, float], float, float, float]:
    """Maximum likelihood values of a transform's free parameters:
    ``(parameters, log_likelihood, loc, scale)``.

    The profile likelihood (:func:`profile`) is evaluated over the grid of
    :meth:`Transform._search` to find the best point (the profile can have a
    second, lower mode), then refined: for one parameter by bounded Brent
    between that point's neighbours, for more by Nelder-Mead from it.
    """
    from scipy import optimize

    search = transform._search(cells)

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


def fit_parameters(transform: Transform, cells: _Cells) -> tuple[dict[str, float], float, float, float]:
    """Maximum likelihood values of a transform's free parameters:
    ``(parameters, log_likelihood, loc, scale)``; compiled when every
    parameter of a Box-Cox, Yeo-Johnson or log-sinh transform is free."""
    names = list(transform.params)
    if transform.name in _COMPILED and all(v is None for v in transform.params.values()):
        fit = _core.fit_transform(transform.name, cells.observed, cells.n_left, cells.n_right,
                                  cells.left, cells.right)
        return dict(zip(names, map(float, fit.params))), fit.log_likelihood, fit.loc, fit.scale
    return search_parameters(transform, cells)
