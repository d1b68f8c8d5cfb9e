"""Leave-one-out hindcasts with the multivariate normal model, and their scores.

A hindcast replays forecasting on a table whose outcomes are known: each time
period in turn is held out, the model is fitted on the other periods, the
held-out period's predictands are forecast from its predictors, and the
forecast ensemble is scored against what was recorded. Predictors are the
variables of the table that are not predictands.

By name, on a table as :class:`zavmodel.Model` takes it, with labelled
results (xarray)::

    >>> hindcast = leave_one_out(df, ["OCT", "NOV", "DEC"],
    ...                          Model(burn_in=200, chain_length=2400, chains=4, seed=1))
    >>> hindcast["forecast"]            # (period, member, variable), "observed" beside it
    >>> scores = score(hindcast)        # Dataset by predictand; needs scoringrules
    >>> fold = fit_fold(df, ["OCT", "NOV", "DEC"], 1997, model)   # one fold, with its fit

By row, on a flagged (n, T) array as ``PyZAV`` takes it::

    >>> result = leave_one_out(obs, cm, predictand_rows=[3, 4, 5],
    ...                        left=left, right=right,
    ...                        burn_in=200, chain_length=1200, seed=1)
    >>> scores = score(result)
    >>> scores.crpss                    # one value per predictand

The folds are independent fits, run by :func:`zavmodel.runner.run_tasks`:
side by side on threads of the calling process (default), one after the
other (``parallel=False``), or on an existing Dask cluster given by its
client (``client=Client(...)``). A script running a hindcast needs no
``if __name__ == "__main__":`` guard, and Ctrl-C stops it promptly.

By row, the C++ core writes a few lines for every fit: by default to
standard output (each fold's lines together); pass ``core_output="fits.log"``
to collect them in a file, or ``os.devnull`` to discard them. In Dask workers
they are discarded unless ``core_output`` names a file. By name, the model's
``quiet`` and ``log`` options decide.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Hashable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal, overload

import numpy as np
import pandas as pd
import xarray as xr
from numpy.typing import ArrayLike, NDArray

from zavmodel.core_output import redirect_core_output  # noqa: F401 - deprecated; importable here as before
from zavmodel.flags import MISSING, OBSERVED
from zavmodel.inputs import as_flagged_table, as_vector, check_flags, is_table
from zavmodel.progress import Progress
from zavmodel.pyzav import PyZAV
from zavmodel.runner import Parallel, Task, model_from, run_tasks, task_model
from zavmodel.scores import SCORE_NAMES, ensemble_scores
from zavmodel.seeds import derive_seeds, master_seed

if TYPE_CHECKING:  # pragma: no cover
    from distributed import Client

    from zavmodel.model import FittedModel, Model

__all__ = [
    "HindcastFold",
    "HindcastResult",
    "HindcastScores",
    "fit_fold",
    "leave_one_out",
    "score",
]

DensityMode = Literal["given_predictors", "given_all_others"]


@dataclass(frozen=True)
class HindcastResult:
    """What :func:`leave_one_out` produced, fold by fold.

    P is the number of held-out periods, M the ensemble size
    (``chain_length - 2 * burn_in``), J the number of predictands; index k of
    the last axis is predictand ``predictand_rows[k]``.

    Attributes
    ----------
    periods : (P,) int
        Column of the table held out in each fold, in the order run.
    predictand_rows, predictor_rows : tuple of int
        Rows of the table forecast, and rows used as predictors.
    forecasts : (P, M, J) float64
        Forecast ensemble of each held-out period.
    climatologies : (P, M, J) float64
        Climatology ensemble (unconditional draws) of each fold's fitted model.
    observations : (P, J) float64
        The recorded values of the predictands in the held-out periods (the
        threshold for a censored cell, whatever was stored for a missing one).
    observation_flags : (P, J) int32
        Data flags of those cells.
    log_densities : (P, J) float64
        Log predictive density of each recorded predictand value (log
        probability of the censored range for a censored one); NaN where it
        could not be computed (see ``density`` in :func:`leave_one_out`).
    seeds : (P,) int64
        Seed of the forecasting fit of each fold.
    burn_in, chain_length : int
        Chain settings of every fit.
    density : str or None
        How ``log_densities`` were computed.
    workers : int
        Folds that could run at once: threads of the calling process (1 when
        serial), or the Dask cluster's worker threads.
    """

    periods: NDArray[np.intp]
    predictand_rows: tuple[int, ...]
    predictor_rows: tuple[int, ...]
    forecasts: NDArray[np.float64]
    climatologies: NDArray[np.float64]
    observations: NDArray[np.float64]
    observation_flags: NDArray[np.int32]
    log_densities: NDArray[np.float64]
    seeds: NDArray[np.int64]
    burn_in: int
    chain_length: int
    density: str | None
    workers: int = 1

    @property
    def members(self) -> int:
        """Ensemble size M of every forecast and climatology."""
        return int(self.forecasts.shape[1])


@dataclass(frozen=True)
class HindcastScores:
    """Verification scores of a hindcast, one value per predictand (shape (J,)).

    CRPS, correlation and interval coverage use the folds whose predictand was
    OBSERVED in the held-out period (``n_scored`` of them); the mean log
    density uses every fold where it was computed (``n_density``).

    Attributes
    ----------
    crps_forecast, crps_climatology : mean CRPS of the forecast and of the
        climatology ensembles, in the units of the variable.
    crpss : CRPS skill score against the model's own climatology,
        ``1 - crps_forecast / crps_climatology``: 1 is perfect, 0 no better
        than climatology, negative worse.
    correlation : Pearson correlation of the forecast ensemble medians with
        the observations.
    coverage_50, coverage_90 : share of observations inside the central 50 %
        and 90 % intervals of the forecast ensemble (ideally 0.5 and 0.9).
    mean_log_density : mean log predictive density (higher is better).
    pit : (P, J) probability integral transform of each observation within
        its forecast ensemble (NaN where MISSING): a histogram of it is flat
        when the forecasts are calibrated, U-shaped when they are too sharp,
        peaked when too wide.
    """

    predictand_rows: tuple[int, ...]
    crps_forecast: NDArray[np.float64]
    crps_climatology: NDArray[np.float64]
    crpss: NDArray[np.float64]
    correlation: NDArray[np.float64]
    coverage_50: NDArray[np.float64]
    coverage_90: NDArray[np.float64]
    mean_log_density: NDArray[np.float64]
    n_scored: NDArray[np.int64]
    n_density: NDArray[np.int64]
    pit: NDArray[np.float64]


@overload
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
) -> xr.Dataset: ...


@overload
def leave_one_out(
    obs: ArrayLike,
    cm: ArrayLike,
    predictand_rows: Sequence[int],
    left: ArrayLike,
    right: ArrayLike,
    burn_in: int,
    chain_length: int,
    seed: int,
    progress: Progress = None,
    *,
    periods: Iterable[int] | None = None,
    density: DensityMode | None = "given_predictors",
    core_output: str | os.PathLike[str] | None = None,
    client: Client | None = None,
    parallel: Parallel = "auto",
    threads: int | None = None,
) -> HindcastResult: ...


def leave_one_out(*args: Any, **kwargs: Any) -> xr.Dataset | HindcastResult:
    """Leave-one-period-out hindcast of a table: each period in turn is held
    out, the model fitted on the others forecasts its predictands from its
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
        The settings of every fold's fit: chains, their length, limits,
        transforms (and whatever else the model takes by variable name),
        passed on as they are. Or give them here as keywords (``burn_in=200,
        seed=1, left={...}``), not both. Its seed is the master seed: the
        fold holding out period t fits with a seed derived from it and t's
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
        in that period, which is what the forecast knew; ``"given_all_others"``
        on every other variable, the other predictands' recorded values
        included (NaN where one is missing); None keeps none.
    period_dim : hashable, optional
        The period dimension of an xarray input.
    progress : None, bool or callable
        ``True`` shows a progress bar (a line at the end where standard error
        is not a terminal); a callable is called as ``progress(done, total)``
        before the first fold and after each fold.
    client : distributed.Client, optional
        Run the folds on the cluster this client points at, e.g.
        ``Client("tcp://scheduler:8786")``; the client stays open.
    parallel : True, False or "auto"
        Without a client: ``True`` or ``"auto"`` (default) run the folds side
        by side on threads of the calling process, each fold's chains one
        after the other; ``False`` one after the other in the calling thread,
        a fold's chains on the model's threads. Every fold gets the same
        seeds wherever it runs.
    threads : int, optional
        Threads of the calling process that run folds (default: one per
        available core).
    **model_options
        The model's settings, when no ``model`` is given.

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

    See Also
    --------
    fit_fold : one fold again, with its fitted model.
    score : the scores of the hindcast.

    Examples
    --------
    >>> model = Model(burn_in=100, chain_length=600, chains=2, seed=1,
    ...               left={"nitrate": -1.0}, check_convergence=False)
    >>> hindcast = leave_one_out(df, ["flow", "nitrate"], model)
    >>> hindcast["forecast"].sizes
    Frozen({'period': 40, 'member': 800, 'variable': 2})
    >>> hindcast.attrs["predictors"]
    ['rain']
    >>> hindcast["observed"].sel(period=1990).values      # the gap in flow
    array([   nan, 1.0422])
    """
    first = args[0] if args else kwargs.get("data", kwargs.get("obs"))
    if is_table(first):
        return _leave_one_out_table(*args, **kwargs)
    return _leave_one_out_arrays(*args, **kwargs)


def _leave_one_out_arrays(
    obs: ArrayLike,
    cm: ArrayLike,
    predictand_rows: Sequence[int],
    left: ArrayLike,
    right: ArrayLike,
    burn_in: int,
    chain_length: int,
    seed: int,
    progress: Progress = None,
    *,
    periods: Iterable[int] | None = None,
    density: DensityMode | None = "given_predictors",
    core_output: str | os.PathLike[str] | None = None,
    client: Client | None = None,
    parallel: Parallel = "auto",
    threads: int | None = None,
) -> HindcastResult:
    """Leave-one-period-out hindcast of the predictand rows of a flagged table.

    For each held-out period t (a column of the table) the model is fitted on
    all other columns with ``PyZAV.sample_and_forecast``, forecasting period
    t from its predictor cells (as flagged in ``cm``: observed, censored or
    missing) with every predictand flagged MISSING; ``gen_climatology`` of
    the same fit gives the climatology ensemble; then the log predictive
    density of each recorded predictand value is computed (see ``density``).
    Nothing of period t reaches the fit.

    Parameters
    ----------
    obs : (n, T) array of float
        The table: rows are variables, columns time periods.
    cm : (n, T) array of int
        Data flag of each cell: 1 observed, 2 left-censored, 3 missing,
        4 right-censored.
    predictand_rows : sequence of int
        Rows to forecast; all other rows are predictors (at least one).
    left, right : (n,) array of float
        Left and right censoring thresholds of each variable.
    burn_in, chain_length : int
        Chain settings of every fit; each ensemble has
        ``chain_length - 2 * burn_in`` members, which must be at least 1.
    seed : int
        Non-negative master seed. Each fold's seeds are derived from it and the
        held-out column, so the same fold gets the same seeds whichever other
        folds run. The core also shuffles its sweep order from a
        nondeterministic source, so results repeat only up to Monte Carlo
        error.
    progress : None, bool or callable
        ``True`` shows a progress bar (a line at the end where standard
        error is not a terminal, :mod:`zavmodel.progress`); a callable is
        called as ``progress(done, total)`` before the first fold and after
        each fold.
    periods : iterable of int, optional
        Columns to hold out, in order; all columns by default.
    density : {"given_predictors", "given_all_others", None}
        How ``log_densities`` are computed.

        ``"given_predictors"`` (default): the density of the predictand given
        the predictors only, which is what the forecast itself conditions on.
        ``PyZAV.calc_densities`` always conditions on *every* other variable
        of the model, so for this a second model holding just the predictor
        rows and that one predictand is fitted on the same training periods
        (one extra fit per predictand and fold), and its ``calc_densities``
        is taken for the predictand. This is the log score of the
        hindcast: it rewards a sharp and calibrated forecast of what was
        unknown at forecast time.

        ``"given_all_others"``: ``calc_densities`` of the forecasting fit
        itself, conditioning each predictand on the predictors *and on the
        recorded values of the other predictands* of the held-out period.
        Cheaper, but it measures how well the model fills in one value from
        all the rest, not forecast skill: with correlated predictands it is
        much higher than the forecast's log score.

        ``None``: no densities (all NaN).

        A density cannot be computed when a variable it conditions on, or
        the predictand itself, is MISSING in the held-out period; it is NaN
        there. A censored predictand contributes the log probability of its
        censored range; a censored conditioning variable enters with its
        recorded value (the threshold).
    core_output : path, optional
        File that receives the core's lines (appended, each fold's lines
        together; ``os.devnull`` discards them); in Dask workers, a path on
        the worker's machine. ``None`` writes them to standard output
        (``sys.stdout``) in the calling process and discards them in workers.
    client : distributed.Client, optional
        Run the folds on the cluster this client points at, e.g.
        ``Client("tcp://scheduler:8786")``; the client stays open.
    parallel : True, False or "auto"
        Without a client: ``True`` or ``"auto"`` (default) run the folds side
        by side on threads of the calling process; ``False`` one after the
        other in the calling thread. Every fold gets the same seeds wherever
        it runs.
    threads : int, optional
        Threads of the calling process that run folds (default: one per
        available core).

    Returns
    -------
    HindcastResult

    Raises
    ------
    ValueError
        On inconsistent shapes, flags other than 1-4, bad rows or periods,
        a negative seed or burn-in, or ``chain_length - 2 * burn_in < 1``.
    RuntimeError
        From the core, when a variable is MISSING in every training period
        (the first failing fold's error; the other folds are cancelled).
    KeyboardInterrupt
        On Ctrl-C, once every fold has stopped.
    """
    obs_arr, cm_arr = as_flagged_table(obs, cm)
    n, n_periods = obs_arr.shape
    if n_periods < 2:
        raise ValueError(f"need at least 2 time periods to hold one out, got {n_periods}")
    check_flags(cm_arr)
    left_arr = as_vector("left thresholds", left, n)
    right_arr = as_vector("right thresholds", right, n)

    rows = tuple(int(r) for r in predictand_rows)
    if not rows:
        raise ValueError("predictand_rows is empty")
    if len(set(rows)) != len(rows):
        raise ValueError(f"predictand_rows has repeated rows: {list(rows)}")
    for r in rows:
        if not 0 <= r < n:
            raise ValueError(f"predictand row {r} is outside 0..{n - 1}")
    predictor_rows = tuple(r for r in range(n) if r not in rows)
    if not predictor_rows:
        raise ValueError("every row is a predictand: at least one predictor row is needed")

    burn_in = int(burn_in)
    chain_length = int(chain_length)
    if burn_in < 0:
        raise ValueError(f"burn_in must be >= 0, got {burn_in}")
    members = chain_length - 2 * burn_in
    if members < 1:
        raise ValueError(
            f"chain_length - 2 * burn_in must be >= 1 (ensemble size), got "
            f"{chain_length} - 2 * {burn_in} = {members}"
        )
    seed = int(seed)
    if seed < 0:
        raise ValueError(f"seed must be >= 0, got {seed}")
    if density not in ("given_predictors", "given_all_others", None):
        raise ValueError(f"density must be 'given_predictors', 'given_all_others' or None, got {density!r}")

    held_out = np.arange(n_periods) if periods is None else np.array([int(t) for t in periods], dtype=np.intp)
    if held_out.size == 0:
        raise ValueError("periods is empty")
    if held_out.min() < 0 or held_out.max() >= n_periods:
        raise ValueError(f"periods must lie in 0..{n_periods - 1}, got {held_out.tolist()}")
    if np.unique(held_out).size != held_out.size:
        raise ValueError("periods has repeated columns")

    hindcast = _Hindcast(obs_arr, cm_arr, left_arr, right_arr, rows, predictor_rows, burn_in, chain_length,
                         density)
    # Seeds of the forecasting fit and of each predictand's density fit, keyed
    # by the held-out column so that they do not depend on which other folds run.
    folds = [_Fold(int(t), tuple(derive_seeds(seed, int(t), 1 + len(rows)))) for t in held_out]
    run = run_tasks(_run_fold, folds, shared=hindcast, client=client, parallel=parallel,
                    threads=threads, progress=progress, desc="hindcast", unit="folds", core_output=core_output)
    rows_idx = list(rows)
    return HindcastResult(
        periods=held_out,
        predictand_rows=rows,
        predictor_rows=predictor_rows,
        forecasts=np.stack([f.forecasts for f in run.results]),
        climatologies=np.stack([f.climatology for f in run.results]),
        observations=obs_arr[np.ix_(rows_idx, held_out)].T.copy(),
        observation_flags=cm_arr[np.ix_(rows_idx, held_out)].T.copy(),
        log_densities=np.stack([f.log_densities for f in run.results]),
        seeds=np.array([fold.seeds[0] for fold in folds], dtype=np.int64),
        burn_in=burn_in,
        chain_length=chain_length,
        density=density,
        workers=run.workers,
    )


# help(leave_one_out) shows both forms.


@dataclass(frozen=True)
class _Hindcast:
    """What every fold of a hindcast shares: the flagged table, its
    thresholds, which rows are forecast and the chain settings."""

    obs: NDArray[np.float64]
    cm: NDArray[np.int32]
    left: NDArray[np.float64]
    right: NDArray[np.float64]
    predictand_rows: tuple[int, ...]
    predictor_rows: tuple[int, ...]
    burn_in: int
    chain_length: int
    density: DensityMode | None


@dataclass(frozen=True)
class _Fold:
    """One fold: the held-out column, the seed of its forecasting fit and
    then one per predictand for its density fits."""

    period: int
    seeds: tuple[int, ...]


@dataclass(frozen=True)
class _FoldResult:
    """The ensembles (M, J) and log densities (J,) of one fold."""

    forecasts: NDArray[np.float64]
    climatology: NDArray[np.float64]
    log_densities: NDArray[np.float64]


def _run_fold(hindcast: _Hindcast, fold: _Fold, run: Task) -> _FoldResult:
    """Fits the table without the fold's period and forecasts and scores that
    period. Runs wherever the hindcast runs it."""
    try:
        return _fit_fold(hindcast, fold, run)
    except Exception as exc:
        exc.add_note(f"in the hindcast fold holding out period {fold.period}")
        raise


def _fit_fold(hindcast: _Hindcast, fold: _Fold, run: Task) -> _FoldResult:
    # Arrays unpacked in a Dask worker may be read-only views of a message
    # buffer; the core wants its own aligned, writable ones.
    obs, cm, left, right = (
        np.require(a, requirements="CAW") for a in (hindcast.obs, hindcast.cm, hindcast.left, hindcast.right)
    )
    t = fold.period
    n = obs.shape[0]
    rows_idx = list(hindcast.predictand_rows)
    log_densities = np.full(len(rows_idx), np.nan)
    train_obs = np.ascontiguousarray(np.delete(obs, t, axis=1))
    train_cm = np.ascontiguousarray(np.delete(cm, t, axis=1))
    case = np.ascontiguousarray(obs[:, t : t + 1])
    case_flags = np.ascontiguousarray(cm[:, t])

    # The predictand cells of the held-out period are never handed over.
    predictors = case[:, 0].copy()
    pcm = case_flags.copy()
    predictors[rows_idx] = 0.0
    pcm[rows_idx] = MISSING

    model = PyZAV(n, hindcast.burn_in, hindcast.chain_length, fold.seeds[0], **run.core_options())
    _, _, fc = model.sample_and_forecast(train_obs, train_cm, predictors, pcm, left, right)
    forecasts = fc[:, rows_idx]
    climatology = model.gen_climatology()[:, rows_idx]

    # calc_densities has no density for a case with a MISSING variable (it
    # refuses the request); such cases are skipped and stay NaN.
    if hindcast.density == "given_all_others":
        if not (case_flags == MISSING).any():
            for k, r in enumerate(rows_idx):
                log_densities[k] = model.calc_densities(case, case_flags, left, right, r)[0]
    elif hindcast.density == "given_predictors":
        for k, r in enumerate(rows_idx):
            sub = list(hindcast.predictor_rows) + [r]
            sub_flags = np.ascontiguousarray(case_flags[sub])
            if (sub_flags == MISSING).any():
                continue
            sub_left = np.ascontiguousarray(left[sub])
            sub_right = np.ascontiguousarray(right[sub])
            run.check()
            sub_model = PyZAV(len(sub), hindcast.burn_in, hindcast.chain_length, fold.seeds[1 + k],
                              **run.core_options())
            sub_model.sample(
                np.ascontiguousarray(train_obs[sub]),
                np.ascontiguousarray(train_cm[sub]),
                sub_left,
                sub_right,
            )
            log_densities[k] = sub_model.calc_densities(
                np.ascontiguousarray(case[sub]), sub_flags, sub_left, sub_right, len(sub) - 1
            )[0]
    return _FoldResult(forecasts, climatology, log_densities)


@overload
def score(result: HindcastResult, *, rng: np.random.Generator | int | None = 0) -> HindcastScores: ...
@overload
def score(result: xr.Dataset, *, rng: np.random.Generator | int | None = 0) -> xr.Dataset: ...


def score(result: HindcastResult | xr.Dataset, *,
          rng: np.random.Generator | int | None = 0) -> HindcastScores | xr.Dataset:
    """Verification scores of a hindcast, one per predictand.

    The CRPS of each ensemble against its observation comes from
    ``scoringrules.crps_ensemble`` (the CRPS of the ensemble's empirical
    distribution); the skill score compares the mean CRPS of the forecasts
    with that of the same folds' climatology ensembles. Correlation uses the
    ensemble medians, coverage the empirical 5/25/75/95 % quantiles of each
    forecast ensemble. Folds whose held-out predictand is not OBSERVED are
    left out of these; the mean log density averages every computed value
    (censored cells included). ``pit`` is the probability integral transform
    of each observation within its forecast ensemble, randomised where the
    rank is not fully known (ties, censored observations) from ``rng``
    (:func:`zavmodel.scores.pit`).

    Parameters
    ----------
    result : xarray.Dataset
        A hindcast from :func:`leave_one_out`.
    rng : numpy Generator or seed
        Source of the PIT's randomisation (default: seed 0, so that a report
        repeats).

    Returns
    -------
    xarray.Dataset
        Over ``variable`` (the predictands): ``crps_forecast``,
        ``crps_climatology``, ``crpss``, ``correlation``, ``coverage_50``,
        ``coverage_90``, ``mean_log_density``, ``n_scored`` and
        ``n_density``; and ``pit`` over (period, variable).
        ``scores.drop_dims("period").to_dataframe()`` is the table of scores.

    Raises
    ------
    ImportError
        If scoringrules is not installed (``pip install scoringrules``).

    Examples
    --------
    >>> scores = score(hindcast)
    >>> list(scores.drop_dims("period").data_vars)
    ['crps_forecast', 'crps_climatology', 'crpss', 'correlation', 'coverage_50', 'coverage_90', 'mean_log_density', 'n_scored', 'n_density']
    >>> scores["n_scored"].to_series()
    variable
    flow       39
    nitrate    35
    Name: n_scored, dtype: int64
    >>> scores["pit"].sizes
    Frozen({'period': 40, 'variable': 2})
    """
    if isinstance(result, xr.Dataset):
        return _score_table(result, rng)
    out = ensemble_scores(result.observations, result.observation_flags, result.forecasts,
                          result.climatologies, result.log_densities, rng=rng)
    return HindcastScores(predictand_rows=result.predictand_rows, **out)


# ------------------------------------------------------------- by name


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

    Examples
    --------
    >>> fold = fit_fold(df, ["flow", "nitrate"], 2000, model)
    >>> fold.period, fold.forecast.dims
    (2000, ('member', 'variable'))
    >>> fold.observed.index.tolist()
    ['flow', 'nitrate']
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
    from zavmodel.tables import check_fittable, flag_table, read_table, resolve_limits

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

    Examples
    --------
    >>> fold = fit_fold(df, ["flow", "nitrate"], 2000, model)
    >>> bool((fold.forecast.values == hindcast["forecast"].sel(period=2000).values).all())
    True
    >>> fold.fit.diagnostics().shape
    (9, 3)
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


def _leave_one_out_table(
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


def _score_table(hindcast: xr.Dataset, rng: np.random.Generator | int | None) -> xr.Dataset:
    h = hindcast.transpose("period", "member", "variable")
    out = ensemble_scores(h["observed"].values, h["flag"].values, h["forecast"].values,
                          h["climatology"].values, h["log_density"].values, rng=rng)
    data = {name: ("variable", out[name]) for name in (*SCORE_NAMES, "n_scored", "n_density")}
    data["pit"] = (("period", "variable"), out["pit"])
    return xr.Dataset(data, coords={"variable": h["variable"], **h["period"].coords})
