"""Leave-one-out hindcasts with the multivariate normal model, and their scores.

A hindcast replays forecasting on a table whose outcomes are known: each time
period in turn is held out, the model is fitted on the other periods, the
held-out period's predictands are forecast from its predictors, and the
forecast ensemble is scored against what was recorded. Predictors are the
variables of the table that are not predictands.

    >>> hindcast = leave_one_out(df, ["OCT", "NOV", "DEC"],
    ...                          Model(burn_in=200, chain_length=2400, chains=4, seed=1))
    >>> hindcast["forecast"]            # (period, member, variable), "observed" beside it
    >>> scores = score(hindcast)        # Dataset by predictand; needs scoringrules
    >>> fold = fit_fold(df, ["OCT", "NOV", "DEC"], 1997, model)   # one fold, with its fit

The folds are independent fits, run by :func:`zavmodel.runner.run_tasks`:
side by side on threads of the calling process (default), one after the
other (``parallel=False``), or on an existing Dask cluster given by its
client (``client=Client(...)``). A script running a hindcast needs no
``if __name__ == "__main__":`` guard, and Ctrl-C stops it promptly. The
core's lines go where the model's ``quiet`` and ``log`` options say.
"""

from __future__ import annotations

from collections.abc import Callable, Hashable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
import pandas as pd
import xarray as xr

from zavmodel.batch import model_from, task_model
from zavmodel.flags import MISSING
from zavmodel.progress import Progress
from zavmodel.runner import Parallel, Task, run_tasks
from zavmodel.scores import SCORE_NAMES, ensemble_scores
from zavmodel.seeds import derive_seeds, master_seed
from zavmodel.tables import check_fittable, flag_table, read_table, resolve_limits

if TYPE_CHECKING:  # pragma: no cover
    from distributed import Client

    from zavmodel.model import FittedModel, Model

__all__ = [
    "HindcastFold",
    "fit_fold",
    "leave_one_out",
    "score",
]

DensityMode = Literal["given_predictors", "given_all_others"]


def _names(option: str, value: Hashable | Sequence[Hashable], variables: pd.Index) -> list[Hashable]:
    items = list(value) if isinstance(value, (list, tuple, pd.Index, np.ndarray)) else [value]
    if not items:
        raise ValueError(f"{option} is empty: name at least one variable")
    unknown = [v for v in items if v not in set(variables)]
    if unknown:
        raise ValueError(f"{option} {unknown!r} {'is' if len(unknown) == 1 else 'are'} not "
                         f"{'a variable' if len(unknown) == 1 else 'variables'} of the table "
                         f"(variables: {list(variables)!r})")
    if len(set(items)) != len(items):
        raise ValueError(f"{option} names a variable more than once: {items!r}")
    return items


def _period_coordinate(index: pd.Index) -> xr.Coordinates:
    if isinstance(index, pd.MultiIndex):
        return xr.Coordinates.from_pandas_multiindex(index, "period")
    return xr.Coordinates({"period": index.rename("period")})


@dataclass(frozen=True, eq=False)
class _TableHindcast:
    """What every fold of a hindcast by name shares: the table flagged once
    (values in the data's units, censored cells at their limit, NaN where
    missing), the model, the master seed and which variables are forecast."""

    model: Model
    seed: int
    values: pd.DataFrame
    flags: pd.DataFrame
    predictands: list[Hashable]
    predictors: list[Hashable]
    density: DensityMode | None


@dataclass(frozen=True, eq=False)
class HindcastFold:
    """One fold of a hindcast by name (:func:`fit_fold`).

    Attributes
    ----------
    period : hashable
        The held-out period's label.
    seed : int
        The seed of the fold's fit (derived from the master seed and the
        period's position in the table).
    fit : zavmodel.FittedModel
        The model fitted on every other period.
    forecast, climatology : xarray.DataArray
        (member, variable): the held-out period's forecast of the predictands
        and the fit's climatology of them, in the data's units.
    observed, flags, log_density : pandas.Series
        By predictand: the recorded values (censored at their limit, NaN where
        missing), their flags and their log predictive densities.
    """

    period: Hashable
    seed: int
    fit: FittedModel
    forecast: xr.DataArray
    climatology: xr.DataArray
    observed: pd.Series
    flags: pd.Series
    log_density: pd.Series


def _table_hindcast(data: Any, predictands: Hashable | Sequence[Hashable], model: Model | None,
                    flags: Any, density: DensityMode | None, period_dim: Hashable | None,
                    options: Mapping[str, Any]) -> _TableHindcast:
    model = model_from(model, options)
    if density not in ("given_predictors", "given_all_others", None):
        raise ValueError(f"density must be 'given_predictors', 'given_all_others' or None, got {density!r}")
    raw = read_table(data, period_dim=period_dim)
    left, right = resolve_limits(model.left, model.right, raw.variables)
    table = flag_table(raw, left, right, flags)
    check_fittable(table)
    names = _names("predictands", predictands, table.variables)
    predictors = [v for v in table.variables if v not in set(names)]
    if not predictors:
        raise ValueError("every variable is a predictand: at least one predictor is needed")
    if table.n_periods < 2:
        raise ValueError(f"need at least 2 periods to hold one out, got {table.n_periods}")
    # Explicit flags for every cell: each fold's training table and case are
    # flagged as the whole table was.
    return _TableHindcast(model, master_seed(model.seed), table.frame(), table.flag_frame(), names,
                          predictors, density)


def _fold(h: _TableHindcast, position: int, workers: int, check: Callable[[], None]) -> HindcastFold:
    """Fits the table without the period at ``position``, forecasts that
    period's predictands from its predictors and scores its records."""
    seed = derive_seeds(h.seed, position, 1)[0]
    model = task_model(h.model, seed, workers)
    train = np.arange(len(h.values)) != position
    check()
    fit = model.fit(h.values[train], flags=h.flags[train])

    row, row_flags = h.values.iloc[[position]], h.flags.iloc[[position]]
    case, case_flags = row.copy(), row_flags.copy()
    case[h.predictands] = np.nan
    case_flags[h.predictands] = MISSING
    check()
    forecast = fit.forecast(case, flags=case_flags).isel(case=0, drop=True).sel(variable=h.predictands)
    climatology = fit.climatology().sel(variable=h.predictands)

    recorded = row_flags.iloc[0]
    log_density = pd.Series(np.nan, index=pd.Index(h.predictands, name="variable"), name="log_density")
    for p in h.predictands if h.density is not None else []:
        if recorded[p] == MISSING:
            continue
        if h.density == "given_predictors":
            given: list[Hashable] | None = [v for v in h.predictors if recorded[v] != MISSING]
        else:
            if (recorded.drop(p) == MISSING).any():
                continue
            given = None
        check()
        log_density[p] = float(fit.log_density(row, p, given=given, flags=row_flags).values[0])
    return HindcastFold(
        period=h.values.index[position], seed=seed, fit=fit, forecast=forecast, climatology=climatology,
        observed=row.iloc[0][h.predictands].rename("observed"),
        flags=recorded[h.predictands].rename("flag"), log_density=log_density,
    )


def fit_fold(
    data: pd.DataFrame | xr.Dataset | xr.DataArray | Mapping[Hashable, Any],
    predictands: Hashable | Sequence[Hashable],
    period: Hashable,
    model: Model | None = None,
    *,
    flags: Any = None,
    density: DensityMode | None = "given_predictors",
    period_dim: Hashable | None = None,
    **model_options: Any,
) -> HindcastFold:
    """The fold of :func:`leave_one_out` (by name) that holds out ``period``
    (an index label), with its fitted model: for the fit's diagnostics, its
    posterior, or more forecasts from it.

    Same arguments as :func:`leave_one_out`; with the same model and seed the
    fold repeats that of the hindcast bit for bit (``forecast``,
    ``climatology``, ``log_density``).
    """
    h = _table_hindcast(data, predictands, model, flags, density, period_dim, model_options)
    positions = h.values.index.get_indexer_for([period])
    if len(positions) != 1 or positions[0] < 0:
        raise ValueError(f"period {period!r} is {'not in' if not len(positions) or positions[0] < 0 else 'repeated in'}"
                         f" the table's index")
    return _fold(h, int(positions[0]), workers=1, check=lambda: None)


def _run_table_fold(h: _TableHindcast, position: int, run: Task) -> dict[str, Any]:
    """One fold of a hindcast by name, as arrays (from wherever it ran)."""
    try:
        fold = _fold(h, position, run.workers, run.check)
    except Exception as exc:
        exc.add_note(f"in the hindcast fold holding out period {h.values.index[position]!r}")
        raise
    return dict(seed=fold.seed, forecast=fold.forecast.transpose("member", "variable").values,
                climatology=fold.climatology.transpose("member", "variable").values,
                log_density=fold.log_density.to_numpy())


def leave_one_out(
    data: pd.DataFrame | xr.Dataset | xr.DataArray | Mapping[Hashable, Any],
    predictands: Hashable | Sequence[Hashable],
    model: Model | None = None,
    *,
    flags: Any = None,
    periods: Iterable[Hashable] | None = None,
    density: DensityMode | None = "given_predictors",
    period_dim: Hashable | None = None,
    progress: Progress = None,
    client: Client | None = None,
    parallel: Parallel = "auto",
    threads: int | None = None,
    **model_options: Any,
) -> xr.Dataset:
    """Leave-one-period-out hindcast: each period in turn is held out, the
    model fitted on the others forecasts its predictands from its
    predictors, and the forecasts are kept beside what was recorded.

    Parameters
    ----------
    data : DataFrame, xarray Dataset or DataArray, or mapping of columns
        Rows (or the period dimension) are periods, columns variables; NaN is
        missing, and values at or beyond the model's limits are censored.
    predictands : name or list of names
        The variables to forecast; every other variable is a predictor (at
        least one).
    model : zavmodel.Model, optional
        The settings of every fold's fit: chains, their length, limits (and
        whatever else the model takes by variable name), passed on as they
        are. Or give them here as keywords (``burn_in=200, seed=1,
        left={...}``), not both. Its seed is the master seed: the fold
        holding out period t fits with a seed derived from it and t's
        position, so each fold is reproducible bit for bit, whichever other
        folds run and on however many threads (a seed of None draws a master
        seed, kept in the result's ``seed`` attribute).
    flags : table of flags, optional
        Explicit flags of the cells, as :meth:`zavmodel.Model.fit` takes them.
    periods : labels, optional
        The periods to hold out, by their index labels; all by default.
    density : {"given_predictors", "given_all_others", None}
        The log density kept for each recorded predictand value, from the
        fold's fitted model (:meth:`zavmodel.FittedModel.log_density`):
        ``"given_predictors"`` (default) conditions on the predictors recorded
        in that period, which is what the forecast knew: the log score of the
        hindcast. ``"given_all_others"`` conditions on every other variable,
        the other predictands' recorded values included (NaN where one is
        missing): how well the model fills in one value from all the rest,
        not forecast skill. None keeps none. A censored record counts with
        the log probability of its censored range; a missing one has none.
    period_dim : hashable, optional
        The period dimension of an xarray input.
    progress : bool or callable, optional
        True shows a progress bar (a line at the end where standard error is
        not a terminal, :mod:`zavmodel.progress`); a callable is called as
        ``progress(done, total)`` before the first fold and after each.
    client : distributed.Client, optional
        Run the folds on the cluster this client points at, e.g.
        ``Client("tcp://scheduler:8786")``; the client stays open.
    parallel : True, False or "auto"
        Without a client: True or "auto" (default) run the folds side by side
        on threads of the calling process, each fold's chains one after the
        other; False one after the other in the calling thread, each fold's
        chains on the model's threads.
    threads : int, optional
        Threads of the calling process that run folds (default: one per
        available core).
    **model_options
        The model's settings, when ``model`` is not given.

    Returns
    -------
    xarray.Dataset
        Over ``period`` (the held-out periods' labels), ``member`` (the
        members of all chains, chain after chain) and ``variable`` (the
        predictands): ``forecast`` and ``climatology`` (period, member,
        variable), in the data's units; ``observed`` (period, variable), the
        recorded values (censored ones at their limit, NaN where missing),
        and their ``flag``; ``log_density`` (period, variable); ``fold_seed``
        (period). Attributes: ``predictors``, ``seed`` (master), ``chains``,
        ``burn_in``, ``chain_length``, ``density`` and ``model`` (its repr).
        :func:`score` scores it.

    Raises
    ------
    TypeError, ValueError
        Before any fit, for a table the model cannot take, unknown names, or
        both a model and its settings; a fold's fit that fails raises its
        error (the other folds are stopped) with a note naming the period.
    KeyboardInterrupt
        On Ctrl-C, once every fold has stopped.

    Examples
    --------
    >>> hindcast = leave_one_out(df, ["OCT", "NOV", "DEC"],
    ...                          Model(burn_in=200, chain_length=2400, chains=4, seed=1,
    ...                                left={"OCT": 20.1}))  # doctest: +SKIP
    >>> hindcast["forecast"].dims  # doctest: +SKIP
    ('period', 'member', 'variable')
    """
    h = _table_hindcast(data, predictands, model, flags, density, period_dim, model_options)
    index = h.values.index
    if periods is None:
        positions = list(range(len(index)))
    else:
        wanted = list(periods)
        if not wanted:
            raise ValueError("periods is empty")
        if not index.is_unique:
            raise ValueError("the table's index repeats periods: periods cannot name the ones to hold out")
        found = index.get_indexer(wanted)
        unknown = [w for w, i in zip(wanted, found) if i < 0]
        if unknown:
            raise ValueError(f"periods {unknown!r} {'is' if len(unknown) == 1 else 'are'} not in the table's index")
        if len(set(found)) != len(found):
            raise ValueError("periods names a period more than once")
        positions = [int(i) for i in found]
    run = run_tasks(_run_table_fold, positions, shared=h, client=client, parallel=parallel, threads=threads,
                    progress=progress, desc="hindcast", unit="folds")
    folds = run.results
    held_out = index[positions]
    result = xr.Dataset(
        {
            "forecast": (("period", "member", "variable"), np.stack([f["forecast"] for f in folds])),
            "climatology": (("period", "member", "variable"), np.stack([f["climatology"] for f in folds])),
            "observed": (("period", "variable"), h.values.iloc[positions][h.predictands].to_numpy()),
            "flag": (("period", "variable"), h.flags.iloc[positions][h.predictands].to_numpy()),
            "log_density": (("period", "variable"), np.stack([f["log_density"] for f in folds])),
            "fold_seed": (("period",), np.array([f["seed"] for f in folds], dtype=np.int64)),
        },
        coords={"member": np.arange(folds[0]["forecast"].shape[0]),
                "variable": pd.Index(h.predictands, name="variable", tupleize_cols=False)},
        attrs=dict(predictors=list(h.predictors), seed=h.seed, chains=h.model.chains, burn_in=h.model.burn_in,
                   chain_length=h.model.chain_length, density=str(density), model=repr(h.model),
                   workers=run.workers),
    )
    return result.assign_coords(_period_coordinate(held_out))


def score(hindcast: xr.Dataset, *, rng: np.random.Generator | int | None = 0) -> xr.Dataset:
    """Verification scores of a hindcast (from :func:`leave_one_out`), one per
    predictand.

    The CRPS of each ensemble against its observation comes from
    ``scoringrules.crps_ensemble`` (the CRPS of the ensemble's empirical
    distribution); the skill score ``crpss`` compares the mean CRPS of the
    forecasts with that of the same folds' climatology ensembles (1 is
    perfect, 0 no better than climatology). ``correlation`` uses the ensemble
    medians, ``coverage_50`` and ``coverage_90`` the empirical 5/25/75/95 %
    quantiles of each forecast ensemble. Folds whose held-out predictand is
    not OBSERVED are left out of these (``n_scored`` are used); the
    ``mean_log_density`` averages every computed value, censored records
    included (``n_density``). ``pit`` is the probability integral transform
    of each observation within its forecast ensemble, randomised where the
    rank is not fully known (ties, censored observations) from ``rng``
    (:func:`zavmodel.scores.pit`): flat when the forecasts are calibrated.

    Returns
    -------
    xarray.Dataset
        Each score over ``variable`` (the predictands), and ``pit`` over
        (period, variable); ``scores.drop_dims("period").to_dataframe()`` is
        the table of scores.

    Raises
    ------
    ImportError
        If scoringrules is not installed (``pip install scoringrules``).

    Examples
    --------
    >>> scores = score(hindcast)  # doctest: +SKIP
    >>> scores["crpss"].sel(variable="DEC")  # doctest: +SKIP
    """
    h = hindcast.transpose("period", "member", "variable")
    out = ensemble_scores(h["observed"].values, h["flag"].values, h["forecast"].values,
                          h["climatology"].values, h["log_density"].values, rng=rng)
    data = {name: ("variable", out[name]) for name in (*SCORE_NAMES, "n_scored", "n_density")}
    data["pit"] = (("period", "variable"), out["pit"])
    return xr.Dataset(data, coords={"variable": h["variable"], **h["period"].coords})
