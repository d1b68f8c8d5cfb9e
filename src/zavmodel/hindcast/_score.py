"""The verification scores of a hindcast, in memory or opened from a store,
one per predictand (of a collection, per task and predictand)."""

from __future__ import annotations

import warnings
from collections.abc import Hashable
from typing import Any, Literal

import numpy as np
import xarray as xr

from zavmodel._flags import MISSING
from zavmodel._run import DONE
from zavmodel._validation import check_choice
from zavmodel.hindcast._schema import check_hindcast
from zavmodel.hindcast._verification import with_limits
from zavmodel.scores import CRPS_ESTIMATOR, SCORE_NAMES, ensemble_scores

__all__ = ["score"]


def score(hindcast: xr.Dataset, *, rng: np.random.Generator | int | None = 0,
          observed_only: bool = False, reference: Literal["model", "observed"] = "model") -> xr.Dataset:
    """Verification scores of a hindcast (from :func:`leave_one_out`, in
    memory or opened from a store), one per predictand, and of a collection
    one per task and predictand, computed task by task (a store is never
    loaded whole).

    Every record that is not missing is scored, censored ones too. The
    members and the observation are both censored at the predictand's
    limits (the hindcast's ``left_limit`` and ``right_limit``; none for a
    hindcast that does not record them), so a hindcast holding draws beyond
    a limit is scored as one holding them at it, and the CRPS is the
    threshold-weighted CRPS with chaining function clip(z, L, U):
    ``scoringrules.crps_ensemble`` of the censored values, estimated with
    the ensembles' empirical distributions (estimator named in the
    ``crps_estimator`` attribute). Leaving out the censored records would
    make the score improper: it would reward forecasts that move probability
    away from the limit and give no credit for forecasting a dry season.
    Without limits and with every record observed, the CRPS is that of the
    values as they are.

    The skill score ``crpss`` compares the mean CRPS of the forecasts with
    that of the same folds' climatology ensembles (1 is perfect, 0 no better
    than climatology). ``correlation`` is the rank correlation of the
    censored medians with the censored observations; ``coverage_50`` and
    ``coverage_90`` the fractions of records inside the central interval by
    their PIT (``|PIT − ½| ≤ c/2``). ``n_scored`` counts the scored records and
    ``n_censored`` the censored ones among them; the ``mean_log_density``
    averages every computed value (``n_density``). ``pit`` is the
    probability integral transform of each observation within its censored
    forecast ensemble, randomised where the rank is not fully known (ties,
    censored observations) from ``rng`` (:func:`zavmodel.scores.pit`): flat
    when the forecasts are calibrated. Its reliability: ``alpha_index``,
    ``pit_ks_pvalue``, ``pit_mean``, ``pit_variance_ratio`` (above 1: too
    narrow) and ``reliable`` (the KS distance inside the Kolmogorov band at
    level 0.05). Sharpness: ``sharpness_50`` and ``sharpness_90``, the mean
    width of the central interval of the censored members over that of the
    same folds' climatology (below 1 is sharper). The CRPS of each period is
    kept, ``crps_forecast_by_period`` and ``crps_climatology_by_period``, for
    :func:`confidence`. Folds that have no forecast (a store's units not
    yet done, failed folds) are left out of every score, the PIT included,
    and counted in ``n_unscored``, with a warning.

    Parameters
    ----------
    hindcast : xarray.Dataset
        A hindcast of :func:`leave_one_out` or :func:`open_hindcast`.
    rng : numpy.random.Generator, int or None, default 0
        Source of the PIT's randomisation.
    observed_only : bool, default False
        Also give, as a labelled diagnostic, the CRPS and CRPSS over the
        OBSERVED records alone (``crps_forecast_observed_only``,
        ``crps_climatology_observed_only``, ``crpss_observed_only``,
        ``n_observed``): biased where records are censored, and ranking a
        forecast that avoids the limit too high.
    reference : {"model", "observed"}
        The climatology the skill scores compare with: the folds' model
        climatology (default), or the historical record: each period's
        reference ensemble is the other periods' records (censored at their
        limits, missing ones left out, and of a leave-k-out hindcast the
        same block of periods left out as in its fold), as many members as
        the forecast's: each record equally often where the counts divide,
        else within one member.

    Returns
    -------
    xarray.Dataset
        Each score over ``variable`` (the predictands), and ``pit`` and the
        per-period CRPS over (period, variable), both of a collection first
        over its task dimension; ``scores.drop_dims("period").to_dataframe()``
        is the table of scores.

    Raises
    ------
    ImportError
        If scoringrules is not installed (``pip install scoringrules``).

    Examples
    --------
    >>> from zavmodel import Model
    >>> from zavmodel.hindcast import leave_one_out, score
    >>> from zavmodel.datasets import example_table
    >>> table = example_table(variables=("rain", "flow", "nitrate"), missing=True)
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> hindcast = leave_one_out(table, ["flow", "nitrate"], model, progress=False)
    >>> scores = score(hindcast)
    >>> list(scores.drop_dims("period").data_vars)[:9]
    ['crps_forecast', 'crps_climatology', 'crpss', 'correlation', 'coverage_50', 'coverage_90', 'mean_log_density', 'alpha_index', 'pit_ks_pvalue']
    >>> scores["n_scored"].to_series()
    variable
    flow       29
    nitrate    30
    Name: n_scored, dtype: int64
    >>> scores["pit"].sizes
    Frozen({'period': 30, 'variable': 2})

    Of a collection, by task:

    >>> sites = {"Rhine": table, "Meuse": table + 1.0}
    >>> score(leave_one_out(sites, "flow", model, progress=False))["crpss"].dims
    ('task', 'variable')
    """  # noqa: E501 (the list of scores, one line as printed)
    task = check_hindcast(hindcast, needs=("climatology", "log_density"))
    extra = [] if task is None else [task]
    check_choice("reference", reference, ("model", "observed"))
    hindcast = with_limits(hindcast)
    if reference == "observed":
        hindcast = hindcast.assign(climatology=_observed_reference(hindcast))
    # Only what the scores read (a store also holds its units' flags).
    needed = ["forecast", "climatology", "observed", "flag", "log_density", "left_limit", "right_limit"]
    needed += ["held_out"] if "held_out" in hindcast else []
    if not extra:
        scores = _score_table(hindcast[needed], rng, observed_only)
    else:
        task_dim = extra[0]
        gen = rng if isinstance(rng, np.random.Generator) else np.random.default_rng(rng)
        parts = [_score_table(_loaded(hindcast[needed].isel({task_dim: i}, drop=True), task_dim, i), gen,
                              observed_only)
                 for i in range(hindcast.sizes[task_dim])]
        tasks = hindcast.coords.to_dataset()
        tasks = tasks[[c for c in tasks.coords if tasks[c].dims == (task_dim,)]]
        scores = xr.concat(parts, dim=task_dim, combine_attrs="override").assign_coords(tasks.coords)
    unscored = int(scores["n_unscored"].max("variable").sum())
    if unscored:
        units = int((hindcast[DONE] == 0).sum()) if DONE in hindcast else 0
        warnings.warn(f"{unscored} fold{'s' if unscored > 1 else ''} of the hindcast "
                      f"{'have' if unscored > 1 else 'has'} no forecast"
                      + (f" ({units} unit{'s' if units != 1 else ''} of its store not done)" if units else "")
                      + ": they are left out of the scores (n_unscored); run the same hindcast again to "
                        "finish it", UserWarning, stacklevel=2)
    return scores


def _observed_reference(hindcast: xr.Dataset) -> xr.DataArray:
    """Each period's ensemble of the other periods' records (censored at the
    limits; without the block of a leave-k-out fold), by (period, member,
    variable) and any task dimension before them."""
    exclude = int(hindcast.attrs.get("exclude", 0))
    observed = hindcast["observed"].clip(hindcast["left_limit"], hindcast["right_limit"])
    lead = [d for d in observed.dims if d not in ("period", "variable")]
    values = np.asarray(observed.transpose(*lead, "period", "variable").values, dtype=np.float64)
    flat = values.reshape(-1, *values.shape[-2:])
    n_periods = flat.shape[1]
    # A fold leaves out its block by position within its own table: of a
    # collection, a table's periods are those it holds out (``held_out``),
    # counted among themselves, not along the union of every table's.
    if "held_out" in hindcast and lead:
        held = np.asarray(hindcast["held_out"].transpose(*lead, "period").values, dtype=bool)
        held = held.reshape(-1, n_periods)
    else:
        held = np.ones((flat.shape[0], n_periods), dtype=bool)
    most = hindcast.sizes["member"]
    out = np.full((flat.shape[0], n_periods, most, flat.shape[2]), np.nan)
    grid = (np.arange(most) + 0.5) / most
    for i, table in enumerate(flat):
        position = np.where(held[i], np.cumsum(held[i]) - 1, -1)
        for t in range(n_periods):
            if not held[i, t]:
                continue
            others = table[held[i] & (np.abs(position - position[t]) > exclude)]
            for j in range(table.shape[1]):
                kept = others[:, j][np.isfinite(others[:, j])]
                if len(kept):
                    out[i, t, :, j] = np.quantile(kept, grid, method="inverted_cdf")
    out = out.reshape(*values.shape[:-2], n_periods, most, values.shape[-1])
    return xr.DataArray(out, dims=(*lead, "period", "member", "variable")).transpose(
        *hindcast["climatology"].dims)


def _loaded(task: xr.Dataset, task_dim: Hashable, i: int) -> xr.Dataset:
    """One task's hindcast read into memory; of a damaged store, an error
    naming the task and the remedy instead of the reader's."""
    try:
        return task.load()
    except Exception as exc:  # noqa: BLE001 - a chunk lost or damaged
        raise ValueError(f"the hindcast's data of task {i} of {task_dim!r} cannot be read ({type(exc).__name__}: "
                         f"{exc}); open_hindcast(store) names the damaged units, and the same hindcast call "
                         f"redoes them") from exc


_PER_PERIOD = ("pit", "crps_forecast_by_period", "crps_climatology_by_period")


def _score_table(hindcast: xr.Dataset, rng: np.random.Generator | int | None,
                 observed_only: bool) -> xr.Dataset:
    h = hindcast.transpose("period", "member", "variable")
    forecast = h["forecast"].values
    # Only folds that ran are scored: a fold not run (a unit not done, a
    # failed fold, a table without the period) has no forecast.
    ran = np.isfinite(forecast).any(axis=1)
    exists = h["held_out"].values.astype(bool)[:, None] if "held_out" in h else np.ones_like(ran)
    flag = np.where(ran, h["flag"].values, MISSING)
    out = ensemble_scores(np.where(ran, h["observed"].values, np.nan), flag, forecast,
                          h["climatology"].values, np.where(ran, h["log_density"].values, np.nan),
                          left=h["left_limit"].values, right=h["right_limit"].values,
                          observed_only=observed_only, rng=rng)
    names = [*SCORE_NAMES, "reliable", "n_scored", "n_censored", "n_density"]
    if observed_only:
        names += ["crps_forecast_observed_only", "crps_climatology_observed_only", "crpss_observed_only",
                  "n_observed"]
    data: dict[str, Any] = {name: ("variable", out[name]) for name in names}
    data["n_unscored"] = ("variable", (exists & ~ran).sum(axis=0))
    for name in _PER_PERIOD:
        data[name] = (("period", "variable"), out[name])
    data["left_limit"], data["right_limit"] = h["left_limit"].variable, h["right_limit"].variable
    attrs = {"crps_estimator": f"scoringrules crps_ensemble estimator={CRPS_ESTIMATOR!r}: the CRPS of "
                               f"the ensemble's empirical distribution"}
    return xr.Dataset(data, coords={"variable": h["variable"], **h["period"].coords}, attrs=attrs)
