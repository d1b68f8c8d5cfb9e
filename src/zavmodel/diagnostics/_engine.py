"""Convergence and efficiency of the Gibbs chains: ArviZ's diagnostics.

The kept samples of a fit are a Markov chain: successive draws are
correlated, strongly so for the parameters of a variable with many censored
or missing cells, and the forecast members of strongly correlated predictands
more so still. This module puts the samples into ArviZ's container and
gives ArviZ's diagnostics (arviz_stats 1.x: rank-normalised split R-hat, bulk
and tail effective sample size) as tables, computed here for all parameters
at once (ArviZ computes them one parameter and one statistic at a time, at
several times the cost of a fit): the figures are ArviZ's to rounding, and
ArviZ is imported only for its container (:func:`to_inference_data`) and for
the default probability of the tail ESS:

- :func:`to_inference_data`: the posterior as an ``xarray.DataTree`` with a
  ``posterior`` group (ArviZ's InferenceData schema), for ``arviz.summary``,
  ``arviz.plot_trace`` and the rest of ArviZ;
- :func:`parameter_diagnostics`: split R-hat and bulk and tail effective
  sample sizes of every mean and (upper-triangle) covariance;
- :func:`ensemble_diagnostics`: the same for forecast ensembles, per case
  and predictand;
- :func:`chain_statistics`, :func:`parameter_statistics`: the same as
  arrays, for any (..., chain, draw) array or a posterior's arrays;
- :func:`check_convergence`: a :class:`ConvergenceWarning` when the worst
  R-hat is above 1.01 or the smallest bulk effective sample size below 400
  (the thresholds of Vehtari et al., 2021, "Rank-normalization, folding, and
  localization: an improved R-hat").

    >>> table = parameter_diagnostics(result.posterior)
    >>> check_convergence(table)          # warns, naming the worst parameter
    >>> az.plot_trace(to_inference_data(result.posterior), var_names=["mu"])

In the DataTree the variables' dimensions are named ``var`` and ``var2``: ArviZ
1.x stacks parameters along a dimension it calls ``variable`` when it builds
its summary table, and fails on a posterior that already has one.
"""

from __future__ import annotations

import functools
import os
import warnings
from collections.abc import Hashable, Mapping, Sequence
from typing import Any, cast

import numpy as np
import pandas as pd
import xarray as xr
from numpy.typing import ArrayLike

from zavmodel._covariance import unpack_covariances

# The package's folder: warnings point past every frame inside it.
_PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__))) + os.sep

__all__ = [
    "ConvergenceWarning",
    "MAX_RHAT",
    "MIN_ESS_BULK",
    "STATISTICS",
    "VARIABLE_DIMS",
    "chain_statistics",
    "check_convergence",
    "ensemble_diagnostics",
    "parameter_diagnostics",
    "parameter_labels",
    "parameter_statistics",
    "to_inference_data",
]

#: Largest R-hat of a converged chain.
MAX_RHAT = 1.01
#: Smallest bulk effective sample size worth reporting summaries from.
MIN_ESS_BULK = 400.0
#: The statistics of the diagnostics tables, in their column order.
STATISTICS = ("r_hat", "ess_bulk", "ess_tail")
#: Names of the variable dimensions of ``mu`` and ``cov`` in the DataTree.
VARIABLE_DIMS = ("var", "var2")

_SAMPLE_DIMS = ("chain", "draw")
# The table layer's names for the same dimensions.
_LAYER_DIMS = ("variable", "variable2")


class ConvergenceWarning(UserWarning):
    """The chains have not converged or give too few effectively independent
    draws for their summaries to be trusted.

    Examples
    --------
    >>> import warnings
    >>> import zavmodel
    >>> from zavmodel import Model
    >>> from zavmodel.datasets import example_table
    >>> table = example_table()
    >>> short = Model(burn_in=10, chain_length=60, chains=2, seed=1)
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always")
    ...     _ = short.fit(table, progress=False)
    >>> caught[0].category.__name__
    'ConvergenceWarning'
    >>> with warnings.catch_warnings():
    ...     warnings.filterwarnings("ignore", category=zavmodel.ConvergenceWarning)   # or "error"
    ...     _ = short.fit(table, progress=False)
    """


# ------------------------------------------------------------------ container


def to_inference_data(
    posterior: xr.Dataset | xr.DataTree | Mapping[str, ArrayLike],
    variables: Sequence[Hashable] | None = None,
) -> xr.DataTree:
    """The posterior samples in ArviZ's container.

    Parameters
    ----------
    posterior : xarray.Dataset, xarray.DataTree or mapping of arrays
        Either the table layer's posterior, a Dataset holding ``mu`` with dims
        (chain, draw, variable) and ``cov`` with (chain, draw, variable,
        variable2); or a mapping ``{"mu": (chains, draws, n), "cov": (chains,
        draws, n, n)}`` of arrays (``cov`` may also be packed, (chains, draws,
        n(n+1)/2), as ``PyZAV.sample`` returns it per chain); or a DataTree
        from this function, returned as it is.
    variables : sequence, optional
        Names of the n variables for a mapping of arrays (default ``x0``,
        ``x1``, ...); a Dataset keeps its own.

    Returns
    -------
    xarray.DataTree
        A ``posterior`` group with ``mu`` (chain, draw, var) and ``cov``
        (chain, draw, var, var2), the variable names as coordinates of
        ``var`` and ``var2``, and any other data variables of a Dataset.

    Examples
    --------
    >>> from zavmodel import Model
    >>> from zavmodel.diagnostics import to_inference_data
    >>> from zavmodel.datasets import example_table
    >>> table = example_table()
    >>> fit = Model(burn_in=50, chain_length=300, chains=2, seed=1,
    ...             check_convergence=False).fit(table, progress=False)
    >>> tree = to_inference_data(fit.posterior)
    >>> list(tree["posterior"].data_vars), tree["posterior"]["mu"].dims
    (['mu', 'cov'], ('chain', 'draw', 'var'))
    """
    if isinstance(posterior, xr.DataTree):
        return posterior
    ds = _posterior_dataset(posterior, variables)
    # ArviZ's plots tell chains apart by the chain coordinate.
    ds = ds.assign_coords({d: np.arange(ds.sizes[d]) for d in _SAMPLE_DIMS if d not in ds.coords})
    import arviz

    tree: xr.DataTree = arviz.convert_to_datatree(ds)
    return tree


def _posterior_dataset(
    posterior: xr.Dataset | xr.DataTree | Mapping[str, ArrayLike],
    variables: Sequence[Hashable] | None = None,
) -> xr.Dataset:
    if isinstance(posterior, xr.DataTree):
        if "posterior" not in posterior.children:
            raise ValueError("the DataTree has no 'posterior' group")
        ds = posterior["posterior"].to_dataset()
    elif isinstance(posterior, xr.Dataset):
        ds = posterior.rename(
            {old: new for old, new in zip(_LAYER_DIMS, VARIABLE_DIMS) if old in posterior.dims}
        )
    elif isinstance(posterior, Mapping):
        # A mapping of arrays: a Dataset and a DataTree, mappings too, were taken above.
        ds = _dataset_from_arrays(cast(Mapping[str, ArrayLike], posterior), variables)
    else:
        raise TypeError(
            "posterior must be an xarray Dataset or DataTree or a mapping of arrays, "
            f"got {type(posterior).__name__}"
        )
    for name, dims in (("mu", _SAMPLE_DIMS + VARIABLE_DIMS[:1]), ("cov", _SAMPLE_DIMS + VARIABLE_DIMS)):
        if name not in ds.data_vars:
            raise ValueError(f"the posterior has no {name!r}")
        if set(ds[name].dims) != set(dims):
            raise ValueError(f"{name!r} must have dims {dims}, got {ds[name].dims}")
    return ds


def _dataset_from_arrays(arrays: Mapping[str, ArrayLike], variables: Sequence[Hashable] | None) -> xr.Dataset:
    if "mu" not in arrays or "cov" not in arrays:
        raise ValueError(f"the posterior needs arrays 'mu' and 'cov', got {sorted(arrays)}")
    mu = np.asarray(arrays["mu"], dtype=np.float64)
    cov = np.asarray(arrays["cov"], dtype=np.float64)
    if mu.ndim != 3:
        raise ValueError(f"mu must be (chains, draws, n), got shape {mu.shape}")
    n = mu.shape[2]
    if cov.ndim == 3:
        cov = unpack_covariances(cov, n)
    if cov.shape != mu.shape + (n,):
        raise ValueError(
            f"cov must be (chains, draws, n, n) or packed (chains, draws, n(n+1)/2) matching "
            f"mu {mu.shape}, got shape {np.shape(arrays['cov'])}"
        )
    names = [f"x{i}" for i in range(n)] if variables is None else list(variables)
    if len(names) != n:
        raise ValueError(f"{len(names)} variable names for {n} variables")
    var, var2 = VARIABLE_DIMS
    return xr.Dataset(
        {"mu": (_SAMPLE_DIMS + (var,), mu), "cov": (_SAMPLE_DIMS + (var, var2), cov)},
        coords={"chain": np.arange(mu.shape[0]), "draw": np.arange(mu.shape[1]),
                var: names, var2: names},
    )


# ----------------------------------------------------------------- diagnostics


def parameter_diagnostics(
    posterior: xr.Dataset | xr.DataTree | Mapping[str, ArrayLike],
    variables: Sequence[Hashable] | None = None,
    *,
    statistics: Sequence[str] = STATISTICS,
) -> pd.DataFrame:
    """Split R-hat and bulk and tail effective sample sizes of each parameter.

    With one chain, R-hat compares its two halves.

    Parameters
    ----------
    posterior : xarray.Dataset, xarray.DataTree or mapping
        The chains' samples, as :func:`to_inference_data` takes them (e.g.
        ``FittedModel.posterior``).
    variables : sequence of hashable, optional
        The variables' names, for the labels.
    statistics : sequence of str, default ("r_hat", "ess_bulk", "ess_tail")
        The columns to compute.

    Returns
    -------
    pandas.DataFrame
        Indexed by parameter, ``mu[a]`` for each variable and ``cov[a, b]``
        for each pair on or above the diagonal (the labels of
        ``arviz.summary``), one column per statistic.

    Raises
    ------
    ValueError, TypeError
        For samples that are not (chains, draws, ...) arrays ``mu`` and
        ``cov``.

    Examples
    --------
    >>> from zavmodel.diagnostics import parameter_diagnostics
    >>> from zavmodel import Model
    >>> from zavmodel.datasets import example_table
    >>> table = example_table()
    >>> fit = Model(burn_in=50, chain_length=300, chains=2, seed=1,
    ...             check_convergence=False).fit(table, progress=False)
    >>> parameter_diagnostics(fit.posterior, statistics=["r_hat"]).index.tolist()
    ['mu[rain]', 'mu[flow]', 'cov[rain, rain]', 'cov[rain, flow]', 'cov[flow, flow]']
    """
    ds = _posterior_dataset(posterior, variables)
    var, var2 = VARIABLE_DIMS
    labels = parameter_labels(ds[var].values)
    columns = parameter_statistics(ds["mu"].transpose(*_SAMPLE_DIMS, var).values,
                                   ds["cov"].transpose(*_SAMPLE_DIMS, var, var2).values, statistics)
    return pd.DataFrame(columns, index=pd.Index(labels, name="parameter"))


def parameter_labels(names: Sequence[Hashable] | np.ndarray | pd.Index) -> list[str]:
    """The row labels of :func:`parameter_diagnostics` for variables named
    ``names``: ``mu[a]`` for each, then ``cov[a, b]`` for each pair on or
    above the diagonal, row by row."""
    names = [str(v) for v in names]
    upper = np.triu_indices(len(names))
    return [f"mu[{a}]" for a in names] + [f"cov[{names[i]}, {names[j]}]" for i, j in zip(*upper)]


def parameter_statistics(mu: ArrayLike, cov: ArrayLike,
                         statistics: Sequence[str] = STATISTICS) -> dict[str, np.ndarray]:
    """The statistics of :func:`parameter_diagnostics` as arrays, one value
    per parameter in the order of :func:`parameter_labels`, from ``mu``
    (chains, draws, n) and ``cov`` (chains, draws, n, n)."""
    mu = np.asarray(mu, dtype=np.float64)
    cov = np.asarray(cov, dtype=np.float64)
    chains, n_draws, n = mu.shape
    upper = np.triu_indices(n)
    # The lower triangle repeats the upper one: only the free parameters,
    # each one's draws together, (parameter, chain, draw).
    draws = np.empty((n + len(upper[0]), chains, n_draws))
    draws[:n] = mu.transpose(2, 0, 1)
    draws[n:] = np.take(cov.reshape(chains, n_draws, n * n), upper[0] * n + upper[1], axis=2).transpose(2, 0, 1)
    return chain_statistics(draws, statistics)


def ensemble_diagnostics(
    members: xr.DataArray | Mapping[Hashable, ArrayLike],
    *,
    chains: int | None = None,
    member_dim: str = "member",
    chain_dim: str = "chain",
    statistics: Sequence[str] = STATISTICS,
) -> pd.DataFrame:
    """Split R-hat and bulk and tail effective sizes of forecast ensembles.

    Parameters
    ----------
    members : xarray.DataArray or mapping
        Forecast members: a DataArray with a ``member`` dimension, an optional
        ``chain`` dimension, and any others (``case``, ``variable``), one
        ensemble per combination of those; or a mapping from predictand name
        to an array of its members, (chains, members) or (members,).
    chains : int, optional
        For members of several chains laid end to end along ``member`` (chain
        after chain, equally many each) and no ``chain`` dimension: how many
        chains they are.
    member_dim : str, default "member"
        The members' dimension.
    chain_dim : str, default "chain"
        The chains' dimension, if there is one.
    statistics : sequence of str, default ("r_hat", "ess_bulk", "ess_tail")
        The columns to compute, of ``r_hat``, ``ess_bulk`` and ``ess_tail``.

    Returns
    -------
    pandas.DataFrame
        One row per ensemble, indexed by the other dimensions (``variable``
        for a mapping), with columns ``r_hat``, ``ess_bulk`` and ``ess_tail``.

    Raises
    ------
    ValueError
        For no members, members of unequal shapes, or ``chains`` given
        for members that already have a chain dimension.

    Examples
    --------
    >>> import numpy as np, pandas as pd
    >>> from zavmodel import Model
    >>> from zavmodel.diagnostics import ensemble_diagnostics
    >>> from zavmodel.datasets import example_table
    >>> table = example_table()
    >>> fit = Model(burn_in=50, chain_length=300, chains=2, seed=1,
    ...             check_convergence=False).fit(table, progress=False)
    >>> cases = pd.DataFrame({"rain": [1.5, -0.4], "flow": [np.nan, np.nan]})
    >>> fc = fit.forecast(cases, progress=False).sel(variable=["flow"])
    >>> ensemble_diagnostics(fc, chains=2).index.names
    FrozenList(['case', 'variable'])
    """
    da = _members_array(members, chain_dim, member_dim)
    if chains is not None:
        if da.sizes[chain_dim] != 1:
            raise ValueError(
                f"chains={chains} given for members that already have a {chain_dim!r} dimension"
            )
        da = _split_draws(da.isel({chain_dim: 0}, drop=True), chains, chain_dim, member_dim)
    sample_dims = (chain_dim, member_dim)
    columns = _statistics(da, sample_dims, statistics)
    others = [d for d in da.dims if d not in sample_dims]
    if not others:
        return pd.DataFrame({k: [float(v)] for k, v in columns.items()})
    return xr.Dataset(columns).to_dataframe(dim_order=others)[list(columns)]


def _members_array(
    members: xr.DataArray | Mapping[Hashable, ArrayLike], chain_dim: str, member_dim: str
) -> xr.DataArray:
    if isinstance(members, xr.DataArray):
        da = members
    elif isinstance(members, Mapping):
        arrays = {k: np.asarray(v, dtype=np.float64) for k, v in members.items()}
        if not arrays:
            raise ValueError("no forecast members given")
        arrays = {k: v[np.newaxis] if v.ndim == 1 else v for k, v in arrays.items()}
        shapes = {v.shape for v in arrays.values()}
        if len(shapes) != 1 or len(next(iter(shapes))) != 2:
            raise ValueError(f"members must be (chains, members) arrays of one shape, got {shapes}")
        da = xr.DataArray(
            np.stack(list(arrays.values())),
            dims=("variable", chain_dim, member_dim),
            coords={"variable": list(arrays)},
        )
    else:
        raise TypeError(
            f"members must be an xarray DataArray or a mapping, got {type(members).__name__}"
        )
    if member_dim not in da.dims:
        raise ValueError(f"the members have no {member_dim!r} dimension: {da.dims}")
    if chain_dim not in da.dims:
        da = da.expand_dims(chain_dim)
    return da


def _split_draws(da: xr.DataArray, chains: int, chain_dim: str, draw_dim: str) -> xr.DataArray:
    """Cut the draws into ``chains`` consecutive equal blocks along a new
    ``chain_dim`` (a remainder at the end is dropped)."""
    if chains < 1 or da.sizes[draw_dim] < chains:
        raise ValueError(f"cannot cut {da.sizes[draw_dim]} draws into {chains} chains")
    per_chain = da.sizes[draw_dim] // chains
    blocks = [
        da.isel({draw_dim: slice(k * per_chain, (k + 1) * per_chain)}).assign_coords(
            {draw_dim: np.arange(per_chain)}
        )
        for k in range(chains)
    ]
    return xr.concat(blocks, dim=chain_dim).transpose(chain_dim, draw_dim, ...)


def _statistics(da: xr.DataArray, sample_dims: tuple[str, str],
                statistics: Sequence[str]) -> dict[str, xr.DataArray]:
    unknown = [s for s in statistics if s not in STATISTICS]
    if unknown:
        raise ValueError(f"unknown statistics {unknown}; choose from {list(STATISTICS)}")
    da = da.transpose(..., *sample_dims)
    values = chain_statistics(da.values, statistics)
    template = da.isel({d: 0 for d in sample_dims}, drop=True)
    return {s: template.copy(data=v) for s, v in values.items()}


# --------------------------------------------------------------------- engine
#
# ArviZ's split R-hat and bulk and tail effective sample sizes (arviz_stats
# 1.x, ``arviz_stats.base.diagnostics``), computed for many parameters at
# once. ArviZ computes each statistic of each parameter on its own: the draws
# are ranked (a stable argsort) once for the bulk R-hat, once for the folded
# R-hat and once more for the bulk ESS, and each ESS takes a full FFT of the
# chains. Here each parameter's draws are sorted once (``_argsort``) and
# their normal scores serve R-hat and ESS alike; the folded draws are ranked
# from the sorted ones (a descending and an ascending run, which a stable
# sort merges in little more than linear time); every rank maps to its
# normal score through a table (a rank is a half-integer from 1 to the
# number of draws); and the autocovariances are summed lag by lag, all
# parameters together, only up to the lag where Geyer's initial positive
# sequence stops (a few lags for chains that mix well), with ArviZ's FFT for
# the parameters that need many. The results agree with ArviZ's to rounding
# (tests/test_diagnostics_engine.py compares them to 1e-8).

def _vecdot(a: np.ndarray, b: np.ndarray, out: np.ndarray | None = None) -> np.ndarray:
    """Dot products along the last axis (numpy.vecdot, of NumPy 2)."""
    if hasattr(np, "vecdot"):
        return np.vecdot(a, b, out=out)
    return np.einsum("...i,...i->...", a, b, out=out)


#: Blom's offset of the rank normalisation, as ArviZ uses it.
_BLOM = 3 / 8
# Lags summed directly before the FFT takes over, in steps.
_LAG_STEPS = (4, 10, 24, 64)


def chain_statistics(
    draws: ArrayLike,
    statistics: Sequence[str] = STATISTICS,
    *,
    prob: float | None = None,
) -> dict[str, np.ndarray]:
    """ArviZ's split R-hat and bulk and tail effective sample sizes of many
    sets of chains at once.

    Parameters
    ----------
    draws : array-like, (..., chain, draw)
        The draws of each chain; every leading index is one quantity (a
        parameter, an ensemble).
    statistics : sequence of str
        Which of ``r_hat``, ``ess_bulk`` and ``ess_tail`` to compute.
    prob : float, optional
        ``ess_tail`` is the smaller effective size of the indicators of the
        draws at or below their ``1 - prob`` and their ``prob`` quantile
        (ArviZ's ``ess(method="tail", prob=prob)``); default ArviZ's
        ``rcParams["stats.ci_prob"]`` (0.89 unless changed).

    Returns
    -------
    dict of str to numpy.ndarray
        One array of shape ``draws.shape[:-2]`` per statistic asked for, in the
        order of :data:`STATISTICS`. ``r_hat`` is ArviZ's rank-normalised split
        R-hat (``arviz.rhat``); with one chain, the chain's two halves are
        compared as two chains. ``ess_bulk`` and ``ess_tail`` are those of
        ``arviz.ess``. NaN where ArviZ gives NaN: a quantity with a NaN draw,
        fewer than 4 draws (R-hat: fewer than 4 per chain or half-chain),
        R-hat of draws that are all equal.
    """
    unknown = [s for s in statistics if s not in STATISTICS]
    if unknown:
        raise ValueError(f"unknown statistics {unknown}; choose from {list(STATISTICS)}")
    x = np.asarray(draws, dtype=np.float64)
    if x.ndim < 2:
        raise ValueError(f"draws must be (..., chain, draw), got shape {x.shape}")
    shape = x.shape[:-2]
    chains, n = x.shape[-2:]
    wanted = [s for s in STATISTICS if s in statistics]
    out = {s: np.full(int(np.prod(shape)), np.nan) for s in wanted}
    if not wanted or x.size == 0 or n < 4:  # ArviZ needs 4 draws a chain
        return {s: out[s].reshape(shape) for s in wanted}
    # One copy, each quantity's draws together, and the rest works in place.
    x = np.ascontiguousarray(x).reshape(-1, chains, n)
    # A finite sum (most often) means finite draws.
    finite = np.isfinite(x.sum(axis=(1, 2)))
    if not finite.all():
        finite = np.isfinite(x).all(axis=(1, 2))
        # ArviZ's answer for a NaN draw is NaN; draws of +-inf are left to
        # ArviZ, whose folding and quantiles give NaN in places of their own.
        odd = ~finite & ~np.isnan(x).any(axis=(1, 2))
        if odd.any():
            for s, values in _arviz_statistics(x[odd], wanted, prob).items():
                out[s][odd] = values
    if finite.any():
        _finite_statistics(x[finite] if not finite.all() else x, wanted, prob,
                           {s: out[s] for s in wanted}, finite)
    return {s: out[s].reshape(shape) for s in wanted}


def _finite_statistics(x: np.ndarray, wanted: list[str], prob: float | None,
                       out: dict[str, np.ndarray], rows: np.ndarray) -> None:
    """The statistics of finite draws x (rows, chain, draw), at least 4
    draws a chain, written into ``out[s][rows]``."""
    chains, n = x.shape[1:]
    rhat = "r_hat" in wanted
    if "ess_bulk" in wanted or (rhat and chains > 1):
        split = _split_chains(x)
        ranks = _Ranks(split, fold=rhat and chains > 1)
        if "ess_bulk" in wanted:
            out["ess_bulk"][rows] = ranks.ess()
        if rhat and chains > 1:
            out["r_hat"][rows] = ranks.rhat()
    if rhat and chains == 1 and n // 2 >= 4:
        # One chain: its two halves as two chains (a remainder draw at the
        # end dropped), each split again as ArviZ splits chains.
        halves = x[:, 0, : 2 * (n // 2)].reshape(-1, 2, n // 2)
        out["r_hat"][rows] = _Ranks(_split_chains(halves), fold=True).rhat()
    if "ess_tail" in wanted:
        if prob is None:
            from arviz_base import rcParams

            prob = rcParams["stats.ci_prob"]
        low, high = sorted((prob, 1 - prob))
        flat = x.reshape(len(x), -1)
        ess = []
        for p in (low, high):
            below = _split_chains((x <= np.quantile(flat, p, axis=1)[:, None, None]).astype(np.float64))
            chain_mean = below.mean(axis=2)
            constant = (below == below[:, :1, :1]).all(axis=(1, 2))
            ess.append(_ess(below - chain_mean[..., None], chain_mean, constant))
        # min() as ArviZ takes it: the first unless the second is smaller.
        out["ess_tail"][rows] = np.where(ess[1] < ess[0], ess[1], ess[0])


def _arviz_statistics(x: np.ndarray, wanted: list[str], prob: float | None) -> dict[str, np.ndarray]:
    import arviz

    out = {}
    if "r_hat" in wanted:
        if x.shape[1] == 1:
            half = x.shape[2] // 2
            x2 = x[:, 0, : 2 * half].reshape(-1, 2, half)
        else:
            x2 = x
        out["r_hat"] = np.asarray(arviz.rhat(x2, chain_axis=-2, draw_axis=-1), dtype=np.float64)
    if "ess_bulk" in wanted:
        out["ess_bulk"] = np.asarray(arviz.ess(x, chain_axis=-2, draw_axis=-1, method="bulk"),
                                     dtype=np.float64)
    if "ess_tail" in wanted:
        if prob is None:
            prob = arviz.rcParams["stats.ci_prob"]
        out["ess_tail"] = np.asarray(arviz.ess(x, chain_axis=-2, draw_axis=-1, method="tail", prob=prob),
                                     dtype=np.float64)
    return out


def _split_chains(x: np.ndarray) -> np.ndarray:
    """ArviZ's split: each chain's first and last ``draw // 2`` draws as two
    chains (the middle draw of an odd number dropped). ArviZ puts the first
    halves of all chains before the second halves; here each chain's halves
    follow each other, which changes no statistic (they treat chains alike)
    and, for an even number of draws, needs no copy."""
    rows, chains, n = x.shape
    half = n // 2
    if n % 2 == 0:
        return x.reshape(rows, 2 * chains, half)
    return np.stack([x[..., :half], x[..., n - half:]], axis=2).reshape(rows, 2 * chains, half)


class _Ranks:
    """ArviZ's rank normalisation of each row of ``split`` (rows, chain,
    draw), the ranks taken over all the row's chains together: average ranks
    of ties (``scipy.stats.rankdata``), mapped to the normal quantile of
    (rank - 3/8) / (draws + 1/4).

    One sort per row gives the normal scores in draw order, centred on their
    chain's mean (``centred``, for the ESS), with their chains' means and
    variances (for R-hat); with ``fold``, also the chain means and variances
    of the scores of the folded draws |draw - median| (for the folded
    R-hat): sorted by draw, the folded values fall to the median and rise
    after it, two runs that a stable sort merges in little more than linear
    time; their chain sums are taken in sorted order."""

    def __init__(self, split: np.ndarray, *, fold: bool):
        rows, chains, n = split.shape
        size = chains * n
        flat = np.ascontiguousarray(split).reshape(rows, size)
        table, even, even_squared = _score_table(size)
        self.n = n
        self.constant = np.empty(rows, dtype=bool)
        scores = np.empty((rows, chains, n))
        fold_sums = np.empty((2, rows, chains)) if fold else None
        bits = max(1, (size - 1).bit_length())
        low = np.int64((1 << bits) - 1)
        index = np.arange(size, dtype=np.int64)
        k = size // 2  # size is even: each split chain holds n draws
        folded = np.empty(size, dtype=np.complex128) if fold else None
        for r in range(rows):
            row = flat[r]
            order, ordered = _argsort(row, index, low)
            self.constant[r] = ordered[0] == ordered[-1]
            ties = _ties(ordered)
            scores[r].reshape(-1)[order] = even if ties is None else _tied_scores(even, table, ties)
            if fold:
                assert folded is not None and fold_sums is not None
                median = (ordered[k - 1] + ordered[k]) / 2
                # Each folded draw with its chain beside it, as a complex
                # number: sorting these sorts the folded draws and carries
                # their chains along (ties, ranked alike, by chain).
                folded[:] = ordered - median
                np.abs(folded.real, out=folded.real)
                np.floor_divide(order, n, out=folded.imag, casting="unsafe")
                folded.sort(kind="stable")
                fold_chain = folded.imag.astype(np.intp)
                sums = np.bincount(fold_chain, even, chains)
                squares = np.bincount(fold_chain, even_squared, chains)
                ties = _ties(folded.real)
                if ties is not None:
                    # Tied draws: their scores less those of distinct ranks.
                    positions, tied = ties[0], table[ties[1]]
                    sums += np.bincount(fold_chain[positions], tied - even[positions], chains)
                    squares += np.bincount(fold_chain[positions], tied * tied - even_squared[positions],
                                           chains)
                fold_sums[:, r] = sums, squares
        self.chain_mean = scores.mean(axis=2)
        scores -= self.chain_mean[..., None]
        self.centred = scores
        #: Each chain's sum of squared deviations, the autocovariance at lag
        #: 0 times n.
        self.squares = _vecdot(scores, scores)
        self.chain_var = self.squares / (n - 1)
        self.chain_var[self.constant] = 0.0
        if fold:
            assert fold_sums is not None
            self.fold_mean = fold_sums[0] / n
            # From the sums of squares: the scores are of order 1, so this
            # rounds by about n * 1e-16 at most.
            self.fold_var = (fold_sums[1] - fold_sums[0] * self.fold_mean) / (n - 1)
            self.fold_var[self.constant] = 0.0

    def rhat(self) -> np.ndarray:
        """ArviZ's rank-normalised split R-hat: the larger of the R-hat of
        the scores and that of the folded scores (as ArviZ's ``max``: the
        first unless the second is larger)."""
        bulk = _rhat(self.chain_mean, self.chain_var, self.n)
        tail = _rhat(self.fold_mean, self.fold_var, self.n)
        rhat: np.ndarray = np.where(tail > bulk, tail, bulk)
        return rhat

    def ess(self) -> np.ndarray:
        """ArviZ's bulk ESS."""
        return _ess(self.centred, self.chain_mean, self.constant, self.squares)


def _rhat(chain_mean: np.ndarray, chain_var: np.ndarray, n: int) -> np.ndarray:
    """ArviZ's R-hat (``_rhat``) from the chains' means and variances (rows,
    chain) of n draws each."""
    between = n * np.var(chain_mean, axis=1, ddof=1)
    within = np.mean(chain_var, axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        rhat: np.ndarray = np.sqrt((between / within + n - 1) / n)
    return rhat


def _argsort(row: np.ndarray, index: np.ndarray, low: np.int64) -> tuple[np.ndarray, np.ndarray]:
    """An order that sorts a row of finite floats, and the sorted row.

    The draws' positions go into the low bits of their mantissas and the
    altered floats are sorted by value (a vectorised sort, a few times faster
    than ``argsort``): draws that differ above those bits keep their order,
    and the position is read back from the bits. Should two draws that
    differ in the low bits only land out of order, ``argsort`` instead."""
    key = row.view(np.int64) & ~low
    key |= index
    keys = key.view(np.float64)  # finite, as the draws are
    keys.sort()
    key &= low
    ordered = row[key]
    if not (ordered[1:] >= ordered[:-1]).all():
        key = np.argsort(row)
        ordered = row[key]
    return key, ordered


@functools.lru_cache(maxsize=8)
def _score_table(size: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The normal score of every average rank among ``size`` draws, rank
    1, 1.5, 2, ..., size at position 2 (rank - 1): ArviZ's z-scale; also
    those of the whole ranks 1, 2, ..., size and their squares. Kept for the
    next call: a model's fits and forecasts rank equally many draws each
    time."""
    from scipy.special import ndtri  # scipy.stats.norm.ppf

    ranks = np.arange(2 * size - 1) / 2 + 1.0
    table = ndtri((ranks - _BLOM) / (size - 2 * _BLOM + 1))
    even = np.ascontiguousarray(table[::2])
    arrays = table, even, even * even
    for a in arrays:
        a.flags.writeable = False
    return arrays


def _ties(ordered: np.ndarray) -> tuple[np.ndarray, np.ndarray] | None:
    """Where a sorted row has ties: the positions of the tied values and the
    index in the score table of the average rank each shares; None if the
    values are all distinct."""
    equal = ordered[1:] == ordered[:-1]
    if not equal.any():
        return None
    at = np.flatnonzero(equal)
    if len(at) == 1:  # one pair, as a median between two draws can give
        first = int(at[0])
        return np.array([first, first + 1]), np.array([2 * first + 1, 2 * first + 1])
    # Runs of ties: the values at positions p .. q + 1 are equal for a run
    # p .. q of `at`, and share the rank (p + 1 + q + 2) / 2, at 2 (rank - 1)
    # in the table.
    breaks = np.flatnonzero(np.diff(at) != 1)
    p = at[np.concatenate(([0], breaks + 1))]
    q = at[np.concatenate((breaks, [len(at) - 1]))]
    lengths = q - p + 2
    positions = np.repeat(p - np.cumsum(lengths) + lengths, lengths) + np.arange(lengths.sum())
    return positions, np.repeat(p + q + 1, lengths)


def _tied_scores(even: np.ndarray, table: np.ndarray, ties: tuple[np.ndarray, np.ndarray]) -> np.ndarray:
    """The scores of a sorted row with ties (``_ties``): ``even``, the
    scores of ranks 1, 2, ..., with each tied value's average rank's."""
    scores = even.copy()
    scores[ties[0]] = table[ties[1]]
    return scores


def _autocovariances(centred: np.ndarray, start: int, stop: int,
                     out: np.ndarray | None = None) -> np.ndarray:
    """Autocovariances at lags start .. stop - 1 of each chain of centred
    draws (rows, chain, draw), divided by the draws, as ArviZ's autocov."""
    n = centred.shape[2]
    if out is None:
        out = np.empty(centred.shape[:2] + (stop - start,))
    for k in range(start, stop):
        _vecdot(centred[..., : n - k], centred[..., k:], out=out[..., k - start])
    np.divide(out, n, out=out)
    return out


def _autocovariances_fft(centred: np.ndarray) -> np.ndarray:
    """Every lag's autocovariance as ArviZ computes it, by FFT."""
    from scipy.fft import next_fast_len  # scipy.fftpack's, for a real FFT

    n = centred.shape[2]
    m = next_fast_len(2 * n, real=True)
    spectrum = np.fft.rfft(centred, n=m, axis=2)
    spectrum *= np.conjugate(spectrum)
    autocovariances: np.ndarray = np.fft.irfft(spectrum, n=m, axis=2)[..., :n] / n
    return autocovariances


def _ess(centred: np.ndarray, chain_mean: np.ndarray, constant: np.ndarray,
         squares: np.ndarray | None = None) -> np.ndarray:
    """ArviZ's effective sample size (``_ess``) of each row of draws (rows,
    chain, draw), given centred on their chains' means, the means, whether
    all of a row's draws are equal (ArviZ: none further apart than 1e-15; the
    ESS is then their number) and optionally each chain's sum of squares of
    the centred draws: the autocorrelation averaged over chains, summed over
    Geyer's initial positive sequence made monotone."""
    rows, chains, n = centred.shape
    size = chains * n
    out = np.full(rows, np.nan)
    out[constant] = size
    live = np.flatnonzero(~constant)
    if not live.size:
        return out
    if live.size < rows:
        centred, chain_mean = centred[live], chain_mean[live]
        squares = None if squares is None else squares[live]
    # Few lags first where the rows are long (most chains stop within
    # them), more where they are short and the calls cost more than the sums.
    steps = iter(_LAG_STEPS if centred.size > 1 << 17 else _LAG_STEPS[1:])
    lags = min(next(steps), n)
    acov = np.empty((len(centred), chains, lags))
    if squares is None:
        _autocovariances(centred, 0, lags, out=acov)
    else:
        np.divide(squares, n, out=acov[..., 0])
        _autocovariances(centred, 1, lags, out=acov[..., 1:])
    # np.mean and np.var as ArviZ calls them, spelt out (the same sums).
    mean_var = np.add.reduce(acov[..., 0], axis=1) / chains * n / (n - 1.0)
    var_plus = mean_var * (n - 1.0) / n
    if chains > 1:
        deviations = chain_mean - np.add.reduce(chain_mean, axis=1, keepdims=True) / chains
        var_plus += np.add.reduce(deviations * deviations, axis=1) / (chains - 1)
    todo = np.arange(len(live))
    while True:
        rho = 1.0 - (mean_var[todo, None] - np.add.reduce(acov, axis=1) / chains) / var_plus[todo, None]
        ess, done = _geyer(rho, n, size)
        out[live[todo[done]]] = ess[done]
        if done.all():
            return out
        todo, acov = todo[~done], acov[~done]
        more = next(steps, None)
        if more is not None and more < n:
            acov = np.concatenate([acov, _autocovariances(centred[todo], lags, more)], axis=2)
            lags = more
        else:
            acov, lags = _autocovariances_fft(centred[todo]), n


def _geyer(rho: np.ndarray, n: int, size: int) -> tuple[np.ndarray, np.ndarray]:
    """ESS from the autocorrelations rho (rows, lags) of chains of n draws,
    ``size`` draws in all, as ArviZ's ``_ess`` truncates and sums them; and
    whether the lags given were enough to tell (where they were not, the
    ESS is left NaN).

    ArviZ's loop runs while the pair sums P_j = rho[2j + 2] + rho[2j + 3]
    are positive (and 1 + rho[1] before the first), at most over lags below
    n - 1; the iterations run, J, fix the sum
    tau = -1 + 2 (P'_0 + ... + P'_(J-1)) + rho'[2J], where P' are the pair
    sums (P_0 = 1 + rho[1]) made non-increasing and rho'[2J] is rho[2J] when
    the last pair sum was not negative or rho[2J] is positive (else 0)."""
    rows, lags = rho.shape
    iterations = len(range(1, n - 3, 2))
    known = min((lags - 2) // 2, iterations)  # pair sums the lags give
    first = 1.0 + rho[:, 1]
    sums = rho[:, 2 : 2 * known + 2 : 2] + rho[:, 3 : 2 * known + 3 : 2]
    stops = ~(sums > 0)
    stopped = stops.any(axis=1)
    runs = np.where(stopped, np.argmax(stops, axis=1) + 1 if known else 0, iterations)
    runs = np.where(first > 0, runs, 0)
    done = ~(first > 0) | stopped | (iterations <= known)
    # Pair sums 0 .. J - 1, non-increasing; entries of later pairs count not.
    pairs = np.concatenate([first[:, None], sums], axis=1)
    pairs = np.minimum.accumulate(pairs, axis=1)
    counted = np.arange(pairs.shape[1]) < np.minimum(runs, pairs.shape[1])[:, None]
    total = np.where(counted, pairs, 0.0).sum(axis=1)
    r = np.minimum(runs, known)
    last_even = rho[np.arange(rows), np.minimum(2 * r, lags - 1)]
    last_sum = sums[np.arange(rows), np.maximum(r - 1, 0)] if known else np.ones(rows)
    tail = np.where(r == 0, 1.0, np.where((last_sum >= 0) | (last_even > 0), last_even, 0.0))
    tau = -1.0 + 2.0 * total + tail
    floor = 1 / np.log10(size)
    tau = np.where(floor > tau, floor, tau)
    ess = np.where(done, size / tau, np.nan)
    return ess, done


# --------------------------------------------------------------------- check


def check_convergence(
    table: pd.DataFrame,
    *,
    max_rhat: float = MAX_RHAT,
    min_ess_bulk: float = MIN_ESS_BULK,
    what: str = "the fit",
) -> bool:
    """Warn (:class:`ConvergenceWarning`) when a diagnostics table shows a
    chain that has not converged or mixes too slowly.

    The warning names the row with the worst R-hat above ``max_rhat`` and
    the one with the smallest bulk effective sample size below
    ``min_ess_bulk``, with their values, and suggests a longer chain.

    Parameters
    ----------
    table : pandas.DataFrame
        A table of :func:`parameter_diagnostics` or
        :func:`ensemble_diagnostics` (any table with ``r_hat`` and/or
        ``ess_bulk`` columns).
    max_rhat : float, default MAX_RHAT
        The largest R-hat taken as converged.
    min_ess_bulk : float, default MIN_ESS_BULK
        The smallest bulk effective sample size taken as enough.
    what : str, default "the fit"
        What the table is of, for the message ("the fit", "the forecast").

    Returns
    -------
    bool
        True when nothing was found.

    Warns
    -----
    ConvergenceWarning
        When a row is beyond a threshold.

    Examples
    --------
    >>> import warnings
    >>> import pandas as pd
    >>> from zavmodel.diagnostics import check_convergence
    >>> table = pd.DataFrame({"r_hat": [1.002, 1.05], "ess_bulk": [900.0, 150.0]},
    ...                      index=["mu[a]", "mu[b]"])
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always")
    ...     check_convergence(table)
    False
    >>> print(caught[0].message)
    the fit may not have converged: R-hat of mu[b] is 1.050 (above 1.01); the bulk effective sample size of mu[b] is 150 (below 400). Run a longer chain (a larger chain_length) and check again.
    """  # noqa: E501 (the warning's text, one line as printed)
    problems = []
    if "r_hat" in table and table["r_hat"].notna().any():
        # By position: labels (cases of a forecast) may repeat.
        at = int(np.nanargmax(table["r_hat"].to_numpy()))
        worst, value = table.index[at], float(table["r_hat"].iloc[at])
        if value > max_rhat:
            problems.append(f"R-hat of {_row_label(table, worst)} is {value:.3f} (above {max_rhat:g})")
    if "ess_bulk" in table and table["ess_bulk"].notna().any():
        at = int(np.nanargmin(table["ess_bulk"].to_numpy()))
        worst, value = table.index[at], float(table["ess_bulk"].iloc[at])
        if value < min_ess_bulk:
            problems.append(
                f"the bulk effective sample size of {_row_label(table, worst)} is {value:.0f} "
                f"(below {min_ess_bulk:g})"
            )
    if not problems:
        return True
    warnings.warn(
        f"{what} may not have converged: " + "; ".join(problems)
        + ". Run a longer chain (a larger chain_length) and check again.",
        ConvergenceWarning,
        # Shown at the caller's line, outside the package, however deep the call.
        skip_file_prefixes=(_PACKAGE_DIR,),
    )
    return False


def _row_label(table: pd.DataFrame, key: Any) -> str:
    names = table.index.names
    if isinstance(key, tuple):
        return ", ".join(f"{n}={k}" for n, k in zip(names, key))
    if table.index.name in (None, "parameter"):
        return str(key)
    return f"{table.index.name}={key}"
