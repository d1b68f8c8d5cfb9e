"""Convergence and efficiency of the Gibbs chains, computed by ArviZ.

The kept samples of a fit are a Markov chain: successive draws are
correlated, strongly so for the parameters of a variable with many censored
or missing cells, and the forecast members of strongly correlated predictands
more so still. This module puts the samples into ArviZ's container and reads
ArviZ's diagnostics back as tables:

- :func:`to_inference_data`: the posterior as an ``xarray.DataTree`` with a
  ``posterior`` group (ArviZ's InferenceData schema), for ``arviz.summary``,
  ``arviz.plot_trace`` and the rest of ArviZ;
- :func:`parameter_diagnostics`: split R-hat and bulk and tail effective
  sample sizes of every mean and (upper-triangle) covariance;
- :func:`ensemble_diagnostics`: the same for forecast ensembles, per case
  and predictand;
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

import warnings
from collections.abc import Hashable, Mapping, Sequence
from typing import Any

import numpy as np
import pandas as pd
import xarray as xr
from numpy.typing import ArrayLike

from zavmodel.covariance import unpack_covariances

__all__ = [
    "ConvergenceWarning",
    "MAX_RHAT",
    "MIN_ESS_BULK",
    "STATISTICS",
    "VARIABLE_DIMS",
    "check_convergence",
    "ensemble_diagnostics",
    "parameter_diagnostics",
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
    >>> short = Model(burn_in=10, chain_length=60, chains=2, seed=1)
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always")
    ...     _ = short.fit(df)
    >>> caught[0].category.__name__
    'ConvergenceWarning'
    >>> warnings.filterwarnings("ignore", category=zavmodel.ConvergenceWarning)   # or "error"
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
    >>> from zavmodel.diagnostics import to_inference_data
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

    return arviz.convert_to_datatree(ds)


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
        ds = _dataset_from_arrays(posterior, variables)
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

    ``posterior`` is what :func:`to_inference_data` takes. Returns a DataFrame
    indexed by parameter, ``mu[a]`` for each variable and ``cov[a, b]`` for
    each pair on or above the diagonal (the labels of ``arviz.summary``),
    with columns ``r_hat``, ``ess_bulk`` and ``ess_tail`` (or those of them
    named in ``statistics``). With one chain, R-hat compares its two halves.

    Examples
    --------
    >>> from zavmodel.diagnostics import parameter_diagnostics
    >>> parameter_diagnostics(fit.posterior, statistics=["r_hat"]).shape
    (9, 1)
    """
    ds = _posterior_dataset(posterior, variables)
    var, var2 = VARIABLE_DIMS
    names = [str(v) for v in ds[var].values]
    upper = np.triu_indices(len(names))
    labels = [f"mu[{a}]" for a in names]
    labels += [f"cov[{names[i]}, {names[j]}]" for i, j in zip(*upper)]
    # The lower triangle repeats the upper one: only the free parameters go
    # to ArviZ, side by side along one dimension.
    draws = np.concatenate(
        [
            ds["mu"].transpose(*_SAMPLE_DIMS, var).values,
            ds["cov"].transpose(*_SAMPLE_DIMS, var, var2).values[..., upper[0], upper[1]],
        ],
        axis=-1,
    )
    da = xr.DataArray(draws, dims=_SAMPLE_DIMS + ("parameter",))
    columns = {k: v.values for k, v in _statistics(da, _SAMPLE_DIMS, statistics).items()}
    return pd.DataFrame(columns, index=pd.Index(labels, name="parameter"))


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
    statistics : sequence of str
        The columns to compute, of ``r_hat``, ``ess_bulk`` and ``ess_tail``.

    Returns
    -------
    pandas.DataFrame
        One row per ensemble, indexed by the other dimensions (``variable``
        for a mapping), with columns ``r_hat``, ``ess_bulk`` and ``ess_tail``.

    Examples
    --------
    >>> from zavmodel.diagnostics import ensemble_diagnostics
    >>> fc = fit.forecast(cases).sel(variable=["flow"])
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
    import arviz

    unknown = [s for s in statistics if s not in STATISTICS]
    if unknown:
        raise ValueError(f"unknown statistics {unknown}; choose from {list(STATISTICS)}")
    compute = {
        "r_hat": lambda: _rhat(da, sample_dims),
        "ess_bulk": lambda: arviz.ess(da, sample_dims=list(sample_dims), method="bulk"),
        "ess_tail": lambda: arviz.ess(da, sample_dims=list(sample_dims), method="tail"),
    }
    return {s: compute[s]() for s in STATISTICS if s in statistics}


def _rhat(data: Any, sample_dims: tuple[str, str]) -> Any:
    """ArviZ's rank-normalised split R-hat; one chain is compared as its two
    halves (ArviZ needs two chains and then splits each again)."""
    chain_dim, draw_dim = sample_dims
    if data.sizes[chain_dim] == 1:
        data = _split_draws(data.isel({chain_dim: 0}, drop=True), 2, chain_dim, draw_dim)
    import arviz

    return arviz.rhat(data, sample_dims=list(sample_dims))


# --------------------------------------------------------------------- check


def check_convergence(
    table: pd.DataFrame,
    *,
    max_rhat: float = MAX_RHAT,
    min_ess_bulk: float = MIN_ESS_BULK,
    what: str = "the fit",
    stacklevel: int = 2,
) -> bool:
    """Warn (:class:`ConvergenceWarning`) when a diagnostics table shows a
    chain that has not converged or mixes too slowly.

    ``table`` is a table of :func:`parameter_diagnostics` or
    :func:`ensemble_diagnostics` (any table with ``r_hat`` and/or
    ``ess_bulk`` columns). The warning names the row with the worst R-hat
    above ``max_rhat`` and the one with the smallest bulk effective sample
    size below ``min_ess_bulk``, with their values, and suggests a longer
    chain. ``what`` says what the table is of ("the fit", "the forecast").
    Returns True when nothing was found.

    Examples
    --------
    >>> from zavmodel.diagnostics import check_convergence
    >>> table = pd.DataFrame({"r_hat": [1.002, 1.05], "ess_bulk": [900.0, 150.0]},
    ...                      index=["mu[a]", "mu[b]"])
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always")
    ...     check_convergence(table)
    False
    >>> print(caught[0].message)
    the fit may not have converged: R-hat of mu[b] is 1.050 (above 1.01); the bulk effective sample size of mu[b] is 150 (below 400). Run a longer chain (a larger chain_length) and check again.
    """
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
        stacklevel=stacklevel + 1,
    )
    return False


def _row_label(table: pd.DataFrame, key: Any) -> str:
    names = table.index.names
    if isinstance(key, tuple):
        return ", ".join(f"{n}={k}" for n, k in zip(names, key))
    if table.index.name in (None, "parameter"):
        return str(key)
    return f"{table.index.name}={key}"
