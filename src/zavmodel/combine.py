"""Several candidate models, one forecast: weights from cross-validated
predictive densities, and the mixture of the candidates' ensembles.

A candidate is one :class:`zavmodel.Model` over its own set of predictor
columns of a table, forecasting the same predictands. Its leave-one-out
hindcast (:func:`zavmodel.hindcast.leave_one_out`, by name) holds the log
predictive density of every recorded predictand value given the predictors
of its period; those pointwise values weigh the candidates against each
other, per predictand:

- ``"stacking"``: the weights on the simplex that maximise the summed log of
  the weighted predictive densities over the periods (Yao, Vehtari, Simpson
  and Gelman, 2018, "Using stacking to average Bayesian predictive
  distributions");
- ``"pseudo-bma"``: Akaike-type weights exp(elpd), averaged over Bayesian
  bootstrap replicates of the periods (Dirichlet(1, ..., 1) weights, seeded);
- ``"bma"``: exp(elpd) normalised, elpd being each candidate's summed log
  predictive density.

A censored record counts with the log probability of its range, as in the
scores; a missing one not at all.

    >>> from zavmodel import Model, combine
    >>> model = Model(burn_in=200, chain_length=2400, chains=4, seed=1)
    >>> hindcasts = combine.hindcasts(df, ["OCT", "NOV", "DEC"],
    ...                                   {"mid-year": ["JUN", "JUL", "AUG"],
    ...                                    "autumn": ["AUG", "SEP"]}, model)
    >>> w = combine.weights(hindcasts)                   # (model, variable)
    >>> merged = combine.merge(hindcasts)                # a hindcast, scored honestly
    >>> hindcast.score(merged)                           # beside each candidate's scores

The merged hindcast forecasts each period with the weights computed without
that period (no refit: only the weights are recomputed), so its scores are
as honest as a single candidate's.

Of a collection (hindcasts over a task dimension, in memory or opened from
stores), :func:`weights`, :func:`fold_weights` and :func:`merge` weigh each
task as they weigh one table, read one task at a time, and stack the results
over the task dimension: a merged network hindcast is a hindcast that
:func:`zavmodel.hindcast.score` takes. :func:`merge_forecasts` merges the
candidates' network forecasts (:func:`zavmodel.forecasts.forecast_network`,
``cases=None``) with each task's weights over the whole record.
"""

from __future__ import annotations

from collections.abc import Hashable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, cast

import numpy as np
import pandas as pd
import xarray as xr
from numpy.typing import NDArray

from zavmodel._flags import MISSING
from zavmodel._seeds import master_seed, spawned_rng, spawned_seed
from zavmodel._typing import Method
from zavmodel.hindcast._schema import check_hindcast
from zavmodel.model._tables import label_text, labels_text

if TYPE_CHECKING:  # pragma: no cover
    from zavmodel.model import FittedModel, Model

__all__ = ["METHODS", "fold_weights", "forecast", "hindcasts", "merge", "merge_forecasts", "weights"]


#: The ways of weighing candidates, as ``method=`` takes them.
METHODS: tuple[Method, ...] = ("stacking", "pseudo-bma", "bma")

#: Bayesian bootstrap replicates of ``"pseudo-bma"``, as in Yao et al. (2018).
BOOTSTRAP_DRAWS = 1000

_Float = NDArray[np.float64]

# Namespaces of the random streams derived from the seed, so that the
# bootstrap of one fold, or the members of one period, do not depend on any
# other.
_ALL_PERIODS, _FOLD, _MEMBERS, _CASES = 0, 1, 2, 3


# ------------------------------------------------------------------ public


def hindcasts(data: pd.DataFrame, predictands: Sequence[Hashable],
                  candidates: Mapping[str, Sequence[Hashable]], model: Model | None = None,
                  **options: Any) -> dict[str, xr.Dataset]:
    """The leave-one-out hindcast of every candidate, by name.

    Parameters
    ----------
    data : pandas.DataFrame
        The table: periods in rows, variables in columns (NaN: missing).
    predictands : list of names
        The columns every candidate forecasts.
    candidates : mapping of name to list of column names
        Each candidate's predictors; candidate ``k`` is the hindcast of
        ``data[candidates[k] + predictands]``.
    model : zavmodel.Model, optional
        The settings of every fold of every candidate (its limits and
        transforms by name apply to the columns a candidate has), or give
        them as keywords, as :func:`zavmodel.hindcast.leave_one_out` takes
        them.
    **options
        Passed on to :func:`zavmodel.hindcast.leave_one_out` (``periods``,
        ``progress``, ``threads``, ``client``, the model's settings, ...).
        The log densities are given the predictors, which the weights need.

    Returns
    -------
    dict of str to xarray.Dataset
        Each candidate's hindcast, in the order of ``candidates``.

    Raises
    ------
    ValueError
        Before any fit: fewer than two candidates, a candidate naming a column
        the table lacks, naming a predictand, or naming no column, or a
        density other than ``"given_predictors"``.

    Examples
    --------
    Flow from rain, or from nitrate:

    >>> from zavmodel import Model, combine
    >>> from zavmodel.datasets import example_table
    >>> table = example_table(variables=("rain", "nitrate", "flow"), correlation=(0.8, 0.3))
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> candidates = {"rain": ["rain"], "nitrate": ["nitrate"]}
    >>> hindcasts = combine.hindcasts(table, ["flow"], candidates, model, progress=False)
    >>> list(hindcasts), hindcasts["nitrate"].attrs["predictors"]
    (['rain', 'nitrate'], ['nitrate'])
    """
    from zavmodel.hindcast import leave_one_out as hindcast

    if not isinstance(data, pd.DataFrame):
        raise TypeError(f"data must be a pandas DataFrame, got {type(data).__name__}")
    predictands = [predictands] if isinstance(predictands, str) else list(predictands)
    if options.get("density", "given_predictors") != "given_predictors":
        raise ValueError(f"density={options['density']!r}: the candidates are weighed by their log "
                         f"densities given the predictors; leave density out")
    _check_count(candidates)
    columns = set(data.columns)
    absent = [p for p in predictands if p not in columns]
    if absent:
        raise ValueError(f"predictands {absent!r} are not columns of the table")
    for name, predictors in candidates.items():
        predictors = list(predictors)
        lacking = [p for p in predictors if p not in columns]
        problem = (f"names {lacking!r}, which the table lacks (columns: {list(data.columns)!r})" if lacking
                   else f"names the predictands {[p for p in predictors if p in predictands]!r} as predictors"
                   if set(predictors) & set(predictands)
                   else "names no predictor" if not predictors else "")
        if problem:
            raise ValueError(f"candidate {name!r} {problem}")
    return {name: hindcast(data[list(predictors) + predictands], predictands, model, **options)
            for name, predictors in candidates.items()}


def weights(hindcasts: Mapping[str, xr.Dataset], method: Method = "stacking", *, seed: int | None = 0,
            bootstrap: int = BOOTSTRAP_DRAWS) -> xr.DataArray:
    """Weights of the candidates per predictand, from their leave-one-out
    log predictive densities over all periods.

    Parameters
    ----------
    hindcasts : mapping of name to xarray.Dataset
        Each candidate's hindcast by name (:func:`zavmodel.hindcast.leave_one_out`
        with the default ``density="given_predictors"``, or
        :func:`leave_one_out` here), over the same predictands and periods
        with the same records.
    method : {"stacking", "pseudo-bma", "bma"}
        How the candidates are weighed (see the module's description).
    seed : int or None
        Seed of the Bayesian bootstrap of ``"pseudo-bma"`` (None: a fresh
        one, kept in the result's attributes).
    bootstrap : int
        Bootstrap replicates of ``"pseudo-bma"``.

    Returns
    -------
    xarray.DataArray
        (model, variable): non-negative weights summing to one over
        ``model`` for each predictand. Coordinate ``elpd`` (model, variable)
        holds each candidate's summed log predictive density; attributes
        ``method``, ``seed`` and ``n_periods`` (periods with a record).

    Raises
    ------
    ValueError
        Fewer than two candidates, an unknown method, candidates over
        different predictands, periods or records, a hindcast without log
        densities given the predictors, or a period where every candidate's
        log density is -inf (naming the period). Under ``"bma"`` and
        ``"pseudo-bma"`` a candidate with a log density of -inf at some
        period gets weight 0; under ``"stacking"`` it can keep weight.

    Examples
    --------
    >>> from zavmodel import Model, combine
    >>> from zavmodel.datasets import example_table
    >>> table = example_table(variables=("rain", "nitrate", "flow"), correlation=(0.8, 0.3))
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> candidates = {"rain": ["rain"], "nitrate": ["nitrate"]}
    >>> hindcasts = combine.hindcasts(table, ["flow"], candidates, model, progress=False)
    >>> w = combine.weights(hindcasts, method="stacking")
    >>> w.dims
    ('model', 'variable')
    >>> print(bool(w.sel(variable="flow", model="rain") > w.sel(variable="flow", model="nitrate")))
    True
    >>> print(round(float(w.sum("model").sel(variable="flow")), 6))
    1.0
    """
    task_dim = _task_dim(hindcasts)
    if task_dim is not None:
        seed = master_seed(seed)
        return cast(xr.DataArray, _by_task(hindcasts, task_dim,
                                           lambda h: weights(h, method, seed=seed, bootstrap=bootstrap)))
    c = _candidates(hindcasts, method)
    seed = master_seed(seed)
    lpd = c.log_density  # (model, period, variable)
    out = np.empty((len(c.names), len(c.variables)))
    for j in range(len(c.variables)):
        scored = _scored(lpd[:, :, j])
        out[:, j] = _solve(lpd[:, scored, j], method, spawned_rng(seed, _ALL_PERIODS, j), bootstrap)
    elpd = np.where(np.isnan(lpd), 0.0, lpd).sum(axis=1)
    n = (~np.isnan(lpd[0])).sum(axis=0)
    return xr.DataArray(out, dims=("model", "variable"),
                        coords={"model": list(c.names), "variable": c.variables,
                                "elpd": (("model", "variable"), elpd)},
                        name="weight", attrs=dict(method=method, seed=seed, n_periods=n.tolist()))


def fold_weights(hindcasts: Mapping[str, xr.Dataset], method: Method = "stacking", *,
                 seed: int | None = 0, bootstrap: int = BOOTSTRAP_DRAWS) -> xr.DataArray:
    """The weights :func:`merge` uses for each period: those of
    :func:`weights` computed from every other period's log densities.

    The bootstrap of each period draws from a stream of its own (derived
    from ``seed`` and the period's position), so a period's weights do not
    depend on which others exist beyond their values.

    Parameters
    ----------
    hindcasts : mapping of name to xarray.Dataset
        Each candidate's hindcast by name, as :func:`weights` takes them.
    method : {"stacking", "pseudo-bma", "bma"}, default "stacking"
        How the candidates are weighed.
    seed : int or None, default 0
        Seed of the Bayesian bootstrap of ``"pseudo-bma"``.
    bootstrap : int, default BOOTSTRAP_DRAWS
        Bootstrap replicates of ``"pseudo-bma"``.

    Returns
    -------
    xarray.DataArray
        (period, model, variable), the hindcasts' period coordinate.

    Raises
    ------
    ValueError
        As :func:`weights`.

    Examples
    --------
    >>> import numpy as np
    >>> from zavmodel import Model, combine
    >>> from zavmodel.datasets import example_table
    >>> table = example_table(variables=("rain", "nitrate", "flow"), correlation=(0.8, 0.3))
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> hindcasts = combine.hindcasts(table, ["flow"], {"rain": ["rain"], "nitrate": ["nitrate"]},
    ...                                   model, progress=False)
    >>> fw = combine.fold_weights(hindcasts)
    >>> fw.sizes
    Frozen({'period': 30, 'model': 2, 'variable': 1})
    >>> print(bool(np.allclose(fw.sum("model"), 1.0)))
    True
    """
    task_dim = _task_dim(hindcasts)
    if task_dim is not None:
        seed = master_seed(seed)
        return cast(xr.DataArray, _by_task(hindcasts, task_dim,
                                           lambda h: fold_weights(h, method, seed=seed, bootstrap=bootstrap)))
    c = _candidates(hindcasts, method)
    seed = master_seed(seed)
    out = _fold_weights(c, method, seed, bootstrap)
    return xr.DataArray(out, dims=("period", "model", "variable"),
                        coords={**c.periods, "model": list(c.names), "variable": c.variables},
                        name="weight", attrs=dict(method=method, seed=seed))


def merge(hindcasts: Mapping[str, xr.Dataset], method: Method = "stacking", *, seed: int | None = 0,
          bootstrap: int = BOOTSTRAP_DRAWS) -> xr.Dataset:
    """The hindcast of the weighted mixture of the candidates, each period
    weighed without itself.

    For each period and predictand the weights come from every other
    period's log densities (:func:`fold_weights`; nothing is refitted). The
    merged ensemble has as many members as the smallest candidate's; they
    are allotted to the candidates in proportion to the weights (largest
    remainders) and drawn from each candidate's ensemble of that period
    without replacement, from a random stream derived from ``seed`` and the
    period's position. A member slot holds the same member of the same
    candidate for every predictand whose allotment is the same, so the
    members stay joint across predictands weighed alike. The climatology
    is merged the same way; the log density of a record is
    ``log(sum_k w_k exp(lpd_k))`` with the same weights.

    Parameters
    ----------
    hindcasts : mapping of name to xarray.Dataset
        Each candidate's hindcast by name, as :func:`weights` takes them.
    method : {"stacking", "pseudo-bma", "bma"}, default "stacking"
        How the candidates are weighed.
    seed : int or None, default 0
        Seed of the Bayesian bootstrap of ``"pseudo-bma"``; also the seed of the members' draws.
    bootstrap : int, default BOOTSTRAP_DRAWS
        Bootstrap replicates of ``"pseudo-bma"``.

    Returns
    -------
    xarray.Dataset
        The form of one candidate's hindcast: ``forecast``, ``climatology``
        (period, member, variable), ``observed``, ``flag``, ``log_density``
        (period, variable), ``fold_seed`` (period: the seed of the period's
        draw of members) and the candidates' ``left_limit`` and
        ``right_limit`` (variable), so :func:`zavmodel.hindcast.score`
        scores it.
        Attributes: ``merge_of`` (the candidates), ``method``, ``seed``,
        ``density``, ``predictors`` (every candidate's, in order),
        ``members_from`` (members per candidate, averaged over the periods,
        per predictand; of a collection, one list per task), ``model`` (a
        one-line description).

    Raises
    ------
    ValueError
        As :func:`weights`; also for candidates whose recorded values or
        flags differ.

    Examples
    --------
    >>> from zavmodel import Model, combine
    >>> from zavmodel.datasets import example_table
    >>> table = example_table(variables=("rain", "nitrate", "flow"), correlation=(0.8, 0.3))
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> hindcasts = combine.hindcasts(table, ["flow"], {"rain": ["rain"], "nitrate": ["nitrate"]},
    ...                                   model, progress=False)
    >>> merged = combine.merge(hindcasts, method="stacking", seed=1)
    >>> merged.attrs["merge_of"], merged["forecast"].sizes["member"]
    (['rain', 'nitrate'], 400)
    """
    task_dim = _task_dim(hindcasts)
    if task_dim is not None:
        seed = master_seed(seed)
        members_from: list[list[str]] = []

        def one(h: Mapping[str, xr.Dataset]) -> xr.Dataset:
            part = merge(h, method, seed=seed, bootstrap=bootstrap)
            members_from.append(list(part.attrs["members_from"]))
            return part

        merged = _by_task(hindcasts, task_dim, one)
        first = next(iter(hindcasts.values()))
        if "held_out" in first:
            merged = merged.assign(held_out=first["held_out"].load())
        predictors = [list(p) for p in _task_predictors(hindcasts, task_dim)]
        # Each task's own attributes, one list per task (the stacking keeps
        # only the first task's).
        return cast(xr.Dataset, merged.assign_attrs(predictors=predictors, members_from=members_from))
    c = _candidates(hindcasts, method)
    seed = master_seed(seed)
    w = _fold_weights(c, method, seed, bootstrap)  # (period, model, variable)
    n_periods, n_variables = w.shape[0], w.shape[2]
    members = min(h.sizes["member"] for h in c.hindcasts)
    forecast = np.empty((n_periods, members, n_variables))
    climatology = np.empty_like(forecast)
    fold_seeds = np.empty(n_periods, dtype=np.int64)
    allotted = np.zeros((len(c.names), n_variables))
    sources = [(h["forecast"].transpose("period", "member", "variable").values,
                h["climatology"].transpose("period", "member", "variable").values) for h in c.hindcasts]
    for t in range(n_periods):
        fold_seeds[t] = spawned_seed(seed, _MEMBERS, t)
        model_of, member_of = _draw_members(w[t], [h.sizes["member"] for h in c.hindcasts], members,
                                            np.random.default_rng(fold_seeds[t]))
        allotted += np.stack([(model_of == k).sum(axis=0) for k in range(len(c.names))])
        for k, (fc, clim) in enumerate(sources):
            slot, j = np.nonzero(model_of == k)
            forecast[t, slot, j] = fc[t, member_of[slot, j], j]
            climatology[t, slot, j] = clim[t, member_of[slot, j], j]
    from scipy.special import logsumexp

    with np.errstate(divide="ignore"):
        log_density = logsumexp(c.log_density, axis=0, b=np.moveaxis(w, 1, 0))
    log_density = np.where(np.isnan(c.log_density).any(axis=0), np.nan, log_density)
    first = c.hindcasts[0]
    predictors = list(dict.fromkeys(p for h in c.hindcasts for p in h.attrs.get("predictors", [])))
    names = ", ".join(repr(n) for n in c.names)
    return xr.Dataset(
        {"forecast": (("period", "member", "variable"), forecast),
         "climatology": (("period", "member", "variable"), climatology),
         "observed": first["observed"].transpose("period", "variable"),
         "flag": first["flag"].transpose("period", "variable"),
         "log_density": (("period", "variable"), log_density),
         "fold_seed": (("period",), fold_seeds),
         # The candidates' limits, by which score censors the members.
         **{k: first[k].variable for k in ("left_limit", "right_limit") if k in first}},
        coords={**c.periods, "member": np.arange(members), "variable": c.variables},
        attrs=dict(merge_of=list(c.names), method=method, seed=seed, density="given_predictors",
                   predictors=predictors, members_from=[f"{n}: " + " ".join(f"{x:.1f}" for x in row)
                                                        for n, row in zip(c.names, allotted / n_periods)],
                   model=f"mixture of {names} weighed by {method} without the held-out period"),
    )


def forecast(fits: Mapping[str, FittedModel], cases: pd.DataFrame, weights: xr.DataArray, *,
             seed: int | None = 0) -> xr.DataArray:
    """The weighted mixture of the candidates' forecasts of new cases.

    Parameters
    ----------
    fits : mapping of name to zavmodel.FittedModel
        Each candidate fitted on all periods (over its predictors and the
        predictands), named as in ``weights``.
    cases : pandas.DataFrame
        One row per case, with every column any candidate was fitted on
        (extra columns are ignored); the predictands NaN, to be forecast.
    weights : xarray.DataArray
        (model, variable), from :func:`weights` over all periods.
    seed : int or None
        Seed of the draw of members (None: a fresh one, in the result's
        attributes); case i draws from a stream of its own.

    Returns
    -------
    xarray.DataArray
        (case, member, variable), labelled like
        :meth:`zavmodel.FittedModel.forecast` (the cases' index), over the
        predictands of ``weights``: as many members as the smallest
        candidate's forecast, allotted in proportion to the weights and drawn
        as in :func:`merge`.

    Raises
    ------
    ValueError
        Before any forecast: candidates in ``fits`` and ``weights`` that
        differ, fewer than two, a candidate whose columns the cases lack, a
        predictand a candidate was not fitted on, weights not summing to one.

    Examples
    --------
    >>> import numpy as np, pandas as pd
    >>> from zavmodel import Model, combine
    >>> from zavmodel.datasets import example_table
    >>> table = example_table(variables=("rain", "nitrate", "flow"), correlation=(0.8, 0.3))
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> candidates = {"rain": ["rain"], "nitrate": ["nitrate"]}
    >>> hindcasts = combine.hindcasts(table, ["flow"], candidates, model, progress=False)
    >>> fits = {name: model.fit(table[cols + ["flow"]], progress=False)
    ...         for name, cols in candidates.items()}
    >>> next_year = pd.DataFrame({"rain": [1.5], "flow": [np.nan], "nitrate": [0.2]})
    >>> members = combine.forecast(fits, next_year, combine.weights(hindcasts))
    >>> members.sizes
    Frozen({'case': 1, 'member': 400, 'variable': 1})
    """
    if not isinstance(cases, pd.DataFrame):
        raise TypeError(f"cases must be a pandas DataFrame, got {type(cases).__name__}")
    if not isinstance(weights, xr.DataArray) or set(weights.dims) != {"model", "variable"}:
        raise TypeError("weights must be the (model, variable) DataArray that combine.weights returns")
    _check_count(fits)
    names = [str(n) for n in weights["model"].values]
    if sorted(map(str, fits)) != sorted(names):
        raise ValueError(f"fits name the candidates {list(fits)!r}, weights {names!r}: give one fit per "
                         f"weighed candidate")
    w = weights.transpose("model", "variable").values
    if not (np.isfinite(w).all() and (w >= 0).all() and np.allclose(w.sum(axis=0), 1.0)):
        raise ValueError("weights must be non-negative and sum to one over the candidates for each predictand")
    predictands = list(weights["variable"].values)
    columns = set(cases.columns)
    for name in names:
        fitted = list(fits[name].variables)
        lacking = [v for v in fitted if v not in columns]
        if lacking:
            raise ValueError(f"candidate {name!r} was fitted on {lacking!r}, which cases lacks")
        unfitted = [p for p in predictands if p not in set(fitted)]
        if unfitted:
            raise ValueError(f"candidate {name!r} was not fitted on the predictands {unfitted!r}")
    seed = master_seed(seed)
    ensembles = [fits[name].forecast(cases[list(fits[name].variables)]).sel(variable=predictands)
                 .transpose("case", "member", "variable") for name in names]
    members = min(e.sizes["member"] for e in ensembles)
    out = np.empty((len(cases), members, len(predictands)))
    for i in range(len(cases)):
        model_of, member_of = _draw_members(w, [e.sizes["member"] for e in ensembles], members,
                                            np.random.default_rng(spawned_seed(seed, _CASES, i)))
        for k, e in enumerate(ensembles):
            slot, j = np.nonzero(model_of == k)
            out[i, slot, j] = e.values[i, member_of[slot, j], j]
    first = ensembles[0]
    return xr.DataArray(out, dims=("case", "member", "variable"),
                        coords={**first["case"].coords, "member": np.arange(members),
                                "variable": first["variable"].values},
                        name="forecast", attrs=dict(merge_of=names, method=weights.attrs.get("method", ""),
                                                    seed=seed))


# --------------------------------------------------------------- internals


def _task_dim(hindcasts: Mapping[str, xr.Dataset]) -> Hashable | None:
    """The task dimension of candidates' hindcasts of a collection (None for
    one table's); the candidates must agree on it and on the tasks."""
    if not isinstance(hindcasts, Mapping) or not hindcasts:
        return None
    dims = []
    for h in hindcasts.values():
        if not isinstance(h, xr.Dataset) or "forecast" not in h:
            return None
        extra = [d for d in h["forecast"].dims if d not in ("period", "member", "variable", "case")]
        dims.append(extra[0] if len(extra) == 1 else None)
    if dims[0] is None:
        return None
    names = list(hindcasts)
    first = hindcasts[names[0]]
    for name, d in zip(names[1:], dims[1:]):
        h = hindcasts[name]
        if d != dims[0] or not h.indexes[d].equals(first.indexes[dims[0]]):
            raise ValueError(f"candidate {name!r} is over other tasks than candidate {names[0]!r}: candidates of "
                             f"a collection must cover the same tasks")
    return dims[0]


def _by_task(hindcasts: Mapping[str, xr.Dataset], task_dim: Hashable, one: Any) -> Any:
    """``one`` of each task's candidates (read into memory one task at a
    time), stacked over the task dimension with the tasks' coordinates."""
    first = next(iter(hindcasts.values()))
    parts = []
    for i in range(first.sizes[task_dim]):
        task = {}
        for name, h in hindcasts.items():
            # A store's unit flags and checksums are no part of a hindcast.
            h = h.drop_vars([v for v in h.data_vars if "unit" in h[v].dims])
            part = h.isel({task_dim: i}, drop=True).load()
            predictors = h.attrs.get("predictors")
            if predictors and isinstance(predictors[0], list):
                # A collection's predictors are one list per task.
                part = part.assign_attrs(predictors=list(predictors[i]))
            task[name] = part
        try:
            parts.append(one(task))
        except ValueError as exc:
            key = first[task_dim].values[i]
            raise ValueError(f"task {key!r}: {exc}") from exc
    coords = first.coords.to_dataset()
    coords = coords[[c for c in coords.coords if coords[c].dims == (task_dim,)]]
    return xr.concat(parts, dim=task_dim, combine_attrs="override").assign_coords(coords.coords)


def _task_predictors(hindcasts: Mapping[str, xr.Dataset], task_dim: Hashable) -> list[list[Any]]:
    first = next(iter(hindcasts.values()))
    out = []
    for i in range(first.sizes[task_dim]):
        lists = [h.attrs.get("predictors", []) for h in hindcasts.values()]
        out.append(list(dict.fromkeys(p for ps in lists for p in (ps[i] if ps and isinstance(ps[0], list)
                                                                   else ps))))
    return out


def merge_forecasts(forecasts: Mapping[str, xr.Dataset], weights: xr.DataArray, *,
                    seed: int | None = 0) -> xr.Dataset:
    """The merged forecast of a network: the mixture of the candidates'
    network forecasts (:func:`zavmodel.forecasts.forecast_network`), task by
    task and case by case with each task's weights.

    Parameters
    ----------
    forecasts : mapping of a candidate's name to a Dataset
        Each candidate's forecasts of the same network, tasks and cases.
    weights : xarray.DataArray
        (task, model, variable), as :func:`weights` gives them for a
        collection's hindcasts.
    seed : int or None
        Seed of the members' draw.

    Returns
    -------
    xarray.Dataset
        ``forecast`` (task, case, member, variable), as a candidate's.

    Raises
    ------
    ValueError
        For fewer than two candidates, or candidates and weights that do
        not match.

    Examples
    --------
    >>> from zavmodel import combine
    >>> callable(combine.merge_forecasts)
    True
    """
    _check_count(forecasts)
    names = [str(n) for n in weights["model"].values]
    if sorted(map(str, forecasts)) != sorted(names):
        raise ValueError(f"forecasts name the candidates {list(forecasts)!r}, weights {names!r}: give one "
                         f"forecast per weighed candidate")
    task_dim = _task_dim(forecasts)
    if task_dim is None or task_dim not in weights.dims:
        raise ValueError("network forecasts are merged with the weights of the network's hindcasts, over the "
                         "same task dimension")
    seed = master_seed(seed)
    predictands = list(weights["variable"].values)
    first = forecasts[names[0]]
    members = min(f.sizes["member"] for f in forecasts.values())
    n_tasks, n_cases = first.sizes[task_dim], first.sizes["case"]
    out = np.full((n_tasks, n_cases, members, len(predictands)), np.nan)
    for i in range(n_tasks):
        w = weights.isel({task_dim: i}).transpose("model", "variable").values
        ensembles = [forecasts[n].isel({task_dim: i})["forecast"].sel(variable=predictands)
                     .transpose("case", "member", "variable").values for n in names]
        for c in range(n_cases):
            model_of, member_of = _draw_members(w, [e.shape[1] for e in ensembles], members,
                                                np.random.default_rng(spawned_seed(seed, _CASES, c)))
            for k, e in enumerate(ensembles):
                slot, j = np.nonzero(model_of == k)
                out[i, c, slot, j] = e[c, member_of[slot, j], j]
    keep = {k: first[k] for k in ("has_case", "left_limit", "right_limit") if k in first}
    return xr.Dataset({"forecast": ((task_dim, "case", "member", "variable"), out), **keep},
                      coords={"case": first["case"], "member": np.arange(members), "variable": predictands},
                      attrs=dict(merge_of=names, method=weights.attrs.get("method", ""), seed=seed)).assign_coords(
        {c: first[c] for c in first.coords if first[c].dims == (task_dim,)})


class _Candidates:
    """Hindcasts checked to be comparable, and their log densities
    stacked (model, period, variable)."""

    def __init__(self, hindcasts: Mapping[str, xr.Dataset]):
        self.names = [str(n) for n in hindcasts]
        # A store's unit flags and checksums are no part of the hindcast.
        self.hindcasts = [h.drop_vars([v for v in h.data_vars if "unit" in h[v].dims]).transpose(
            "period", "member", "variable", ...) for h in hindcasts.values()]
        first = self.hindcasts[0]
        self.variables = first["variable"].values
        self.periods = first["period"].coords
        self.log_density = np.stack([h["log_density"].values for h in self.hindcasts])


def _check_count(candidates: Mapping[Any, Any]) -> None:
    if not isinstance(candidates, Mapping):
        raise TypeError(f"candidates must be a mapping of names, got {type(candidates).__name__}")
    if len(candidates) < 2:
        raise ValueError(f"weights need at least two candidates, got {len(candidates)}"
                         + (f" ({list(candidates)[0]!r})" if candidates else ""))


def _candidates(hindcasts: Mapping[str, xr.Dataset], method: str) -> _Candidates:
    if method not in METHODS:
        raise ValueError(f"unknown method {method!r}; use one of {', '.join(map(repr, METHODS))}")
    _check_count(hindcasts)
    items = list(hindcasts.items())
    for name, h in items:
        check_hindcast(h, what=f"candidate {name!r}", needs=("log_density",))
        if h.attrs.get("density") != "given_predictors":
            raise ValueError(f"candidate {name!r} holds log densities {h.attrs.get('density')!r}; weights "
                             f"need them given the predictors: run its hindcast with "
                             f"density='given_predictors' (the default)")
    first_name, first = items[0]
    for name, h in items[1:]:
        for what, coord in (("predictands", "variable"), ("periods", "period")):
            if not np.array_equal(h[coord].values, first[coord].values):
                raise ValueError(f"candidate {name!r} has the {what} {labels_text(h[coord].values)}, candidate "
                                 f"{first_name!r} {labels_text(first[coord].values)}: candidates must hindcast "
                                 f"the same predictands over the same periods")
        for var in ("observed", "flag"):
            a, b = (x[var].transpose("period", "variable").values for x in (h, first))
            differ = ~((a == b) | (np.isnan(a) & np.isnan(b)))
            if differ.any():
                t, j = (int(i[0]) for i in np.nonzero(differ))
                raise ValueError(f"candidate {name!r} records {var} {a[t, j]} for "
                                 f"{label_text(first['variable'].values[j])} in period "
                                 f"{label_text(first['period'].values[t])}, candidate {first_name!r} "
                                 f"{b[t, j]}: candidates must come from the same table")
    c = _Candidates(hindcasts)
    flags = first["flag"].transpose("period", "variable").values
    lpd = c.log_density
    # Missing records have no density; any other NaN (a candidate that could
    # not compute one) would silently leave the period out of its weights.
    gaps = np.isnan(lpd) & (flags != MISSING)[None]
    if gaps.any():
        k, t, j = (int(i[0]) for i in np.nonzero(gaps))
        raise ValueError(f"candidate {c.names[k]!r} has no log density of {label_text(c.variables[j])} in "
                         f"period {label_text(first['period'].values[t])}, which has a record")
    hopeless = (lpd == -np.inf).all(axis=0)
    if hopeless.any():
        t, j = np.nonzero(hopeless)
        where = ", ".join(f"{label_text(c.variables[jj])} in period {label_text(first['period'].values[tt])}"
                          for tt, jj in list(zip(t, j))[:5])
        raise ValueError(f"every candidate's log density is -inf at {where}: the record lies outside every "
                         f"candidate's predictive support, so no weights can cover it")
    if method != "stacking":
        dead = (lpd == -np.inf).any(axis=1).all(axis=0)
        if dead.any():
            raise ValueError(f"every candidate has a log density of -inf at some period for "
                             f"{labels_text([c.variables[j] for j in np.flatnonzero(dead)])}, so every exp(elpd) is 0 "
                             f"under {method!r}; use method='stacking'")
    return c


def _scored(lpd: _Float) -> NDArray[np.bool_]:
    """Periods with a record: (model, period) -> (period,)."""
    return ~np.isnan(lpd).any(axis=0)


def _solve(lpd: _Float, method: str, rng: np.random.Generator, bootstrap: int) -> _Float:
    """Weights (model,) from pointwise log densities (model, period)."""
    from scipy.special import softmax

    w: _Float
    if method == "bma":
        w = softmax(lpd.sum(axis=1))
        return w
    if method == "pseudo-bma":
        n = lpd.shape[1]
        alpha = rng.dirichlet(np.ones(n), size=bootstrap)  # (draw, period)
        # n * alpha @ lpd.T, with -inf where a candidate has one (alpha > 0).
        with np.errstate(invalid="ignore"):
            z = n * np.einsum("bi,ki->bk", alpha, np.where(np.isinf(lpd), 0.0, lpd))
        z[:, np.isinf(lpd).any(axis=1)] = -np.inf
        w = softmax(z, axis=1).mean(axis=0)
        return w
    return _stacking(lpd)


def _stacking(lpd: _Float) -> _Float:
    """argmax over the simplex of sum_i log sum_k w_k exp(lpd[k, i])."""
    from scipy.optimize import Bounds, LinearConstraint, minimize

    k = lpd.shape[0]
    # Each period scaled by its best candidate's density: the same argmax,
    # no underflow for log densities far below zero.
    p = np.exp(lpd - lpd.max(axis=0))  # (model, period), max 1 per period
    tiny = np.finfo(float).tiny

    def objective(w: _Float) -> tuple[float, _Float]:
        mix = np.maximum(w @ p, tiny)
        return -float(np.log(mix).sum()), -(p / mix).sum(axis=1)

    res = minimize(objective, np.full(k, 1.0 / k), jac=True, method="SLSQP",
                   bounds=Bounds(np.zeros(k), np.ones(k)), constraints=LinearConstraint(np.ones((1, k)), 1.0, 1.0),
                   options={"ftol": 1e-12, "maxiter": 1000})
    w: _Float = np.clip(res.x, 0.0, None)
    return w / w.sum()


def _fold_weights(c: _Candidates, method: str, seed: int, bootstrap: int) -> _Float:
    lpd = c.log_density
    n_models, n_periods, n_variables = lpd.shape
    out = np.empty((n_periods, n_models, n_variables))
    for j in range(n_variables):
        scored = _scored(lpd[:, :, j])
        for t in range(n_periods):
            others = scored.copy()
            others[t] = False
            if not others.any():
                raise ValueError(f"{label_text(c.variables[j])} has a record in one period only: no weights can be "
                                 f"computed without it")
            out[t, :, j] = _solve(lpd[:, others, j], method, spawned_rng(seed, _FOLD, t, j), bootstrap)
    return out


def _allot(w: _Float, members: int) -> NDArray[np.intp]:
    """Largest-remainder apportionment of ``members`` by weights (model,
    variable): counts of the same shape, summing to ``members`` per column."""
    exact = w * members
    counts = np.floor(exact).astype(np.intp)
    left = members - counts.sum(axis=0)
    order = np.argsort(-(exact - counts), axis=0, kind="stable")
    for j in range(w.shape[1]):
        counts[order[: left[j], j], j] += 1
    return counts


def _draw_members(w: _Float, sizes: Sequence[int], members: int,
                  rng: np.random.Generator) -> tuple[NDArray[np.intp], NDArray[np.intp]]:
    """Which candidate and which of its members fill each slot of a mixture
    of ``members`` members, per variable: two (members, variable) arrays.

    One random order of the slots and one of each candidate's members serve
    every variable: where two variables allot alike, their slots hold the
    same members of the same candidates.
    """
    counts = _allot(w, members)
    slots = rng.permutation(members)
    picks = [rng.permutation(size)[:members] for size in sizes]
    n_variables = w.shape[1]
    model_of = np.empty((members, n_variables), dtype=np.intp)
    member_of = np.empty((members, n_variables), dtype=np.intp)
    for j in range(n_variables):
        start = 0
        for k, pick in enumerate(picks):
            n = counts[k, j]
            model_of[slots[start:start + n], j] = k
            member_of[slots[start:start + n], j] = pick[:n]
            start += n
    return model_of, member_of
