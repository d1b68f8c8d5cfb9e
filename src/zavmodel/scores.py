"""Verification scores of forecast ensembles against what was recorded.

:func:`ensemble_scores` gives, per predictand, the CRPS of the forecasts and
of a reference (climatology) ensemble and the skill score between them
(``scoringrules.crps_ensemble``), the correlation of the ensemble medians with
the observations, the coverage of the central 50 % and 90 % intervals, the
mean log predictive density, and :func:`pit`, the probability integral
transform of each observation within its ensemble (flat histogram when the
ensembles are calibrated). :func:`zavmodel.hindcast.score` applies them to a
hindcast.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from zavmodel._flags import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED
from zavmodel._verification import (
    CRPS_ESTIMATOR,
    alpha_index,
    block_bootstrap,
    bootstrap_skill,
    brier,
    censor,
    censored_observations,
    censored_probability,
    coverage,
    crps_censored,
    exceedance_probability,
    kolmogorov_band,
    p_no_skill,
    pit_ks_pvalue,
    pit_ks_statistic,
    pit_mean,
    pit_variance_ratio,
    ratio_skill,
    reliability_table,
    reliable,
    roc_area,
    roc_curve,
    rps,
    sharpness,
    tercile_edges,
    tercile_probabilities,
)

__all__ = [
    "CRPS_ESTIMATOR", "SCORE_NAMES", "alpha_index", "block_bootstrap", "bootstrap_skill", "brier",
    "censor", "censored_probability", "coverage", "crps_censored", "ensemble_scores",
    "exceedance_probability", "kolmogorov_band", "p_no_skill", "pit", "pit_ks_pvalue",
    "pit_ks_statistic", "pit_mean", "pit_variance_ratio", "ratio_skill", "reliability_table", "reliable",
    "roc_area", "roc_curve", "rps", "sharpness", "tercile_edges", "tercile_probabilities",
]

#: Score names of :func:`ensemble_scores`, in the order reports show them
#: (beside them ``reliable``, ``n_scored``, ``n_censored`` and ``n_density``).
SCORE_NAMES = ("crps_forecast", "crps_climatology", "crpss", "correlation",
               "coverage_50", "coverage_90", "mean_log_density", "alpha_index", "pit_ks_pvalue",
               "pit_mean", "pit_variance_ratio", "sharpness_50", "sharpness_90")


def pit(
    observations: ArrayLike,
    members: ArrayLike,
    flags: ArrayLike | None = None,
    *,
    rng: np.random.Generator | int | None = 0,
) -> NDArray[np.float64]:
    """Probability integral transform of each observation within its ensemble.

    Parameters
    ----------
    observations : (...,) array
        The recorded values; for a censored one, its limit.
    members : (..., M) array
        The ensemble of each observation, members along the last axis.
    flags : (...,) int array, optional
        Data flag of each observation (default: all OBSERVED). A
        LEFTCENSORED one lies at or below its value, a RIGHTCENSORED one at
        or above; a MISSING one has no PIT (NaN).
    rng : numpy Generator or seed
        Source of the randomisation (default: seed 0, so that a report
        repeats).

    Returns
    -------
    (...,) numpy.ndarray
        The PITs, float64 in (0, 1); NaN for a MISSING observation.

    Raises
    ------
    ValueError
        If ``members`` or ``flags`` do not match the shape of
        ``observations``.

    Notes
    -----
    If the ensembles are calibrated, an observation is exchangeable with its
    M members, so its rank r among the M + 1 values is uniform on 0 .. M and
    ``(r + V) / (M + 1)`` with V uniform on (0, 1) is uniform on (0, 1)
    exactly, whatever M: a PIT histogram is flat. Where that rank is not
    fully known it is drawn uniformly among the ranks the data allow, which
    keeps the result exactly uniform under calibration: an observation equal
    to k members takes any of the k + 1 places among them; a left-censored
    one any rank from 0 to the number of members at or below its limit; a
    right-censored one any rank from the number of members below its limit
    to M.

    Examples
    --------
    >>> import numpy as np
    >>> from zavmodel import MISSING
    >>> from zavmodel.scores import pit
    >>> members = np.arange(1.0, 10.0)                   # nine members: 1 .. 9
    >>> print(int(pit(4.5, members) * 10))               # 4 members below: rank 4 of 0 .. 9
    4
    >>> print(bool(np.isnan(pit(4.5, members, flags=MISSING))))
    True
    """
    gen = rng if isinstance(rng, np.random.Generator) else np.random.default_rng(rng)
    x = np.asarray(members, dtype=np.float64)
    y = np.asarray(observations, dtype=np.float64)
    if x.ndim < 1 or y.shape != x.shape[:-1]:
        raise ValueError(f"members must have the shape of observations {y.shape} plus a member axis, "
                         f"got {x.shape}")
    f = np.full(y.shape, OBSERVED, np.int32) if flags is None else np.asarray(flags)
    if f.shape != y.shape:
        raise ValueError(f"flags must have the shape of observations {y.shape}, got {f.shape}")
    m = x.shape[-1]
    below = (x < y[..., None]).sum(axis=-1)
    at_or_below = (x <= y[..., None]).sum(axis=-1)
    # The lowest and highest rank the data allow, then one drawn between them.
    low = np.where(f == LEFTCENSORED, 0, below)
    high = np.where(f == RIGHTCENSORED, m, at_or_below)
    rank = low + np.floor(gen.random(y.shape) * (high - low + 1))
    out = (rank + gen.random(y.shape)) / (m + 1)
    pit: NDArray[np.float64] = np.where((f == MISSING) | np.isnan(y), np.nan, out)
    return pit


def ensemble_scores(
    observations: NDArray[np.float64],
    flags: NDArray[np.int32],
    forecasts: NDArray[np.float64],
    climatologies: NDArray[np.float64],
    log_densities: NDArray[np.float64],
    *,
    left: ArrayLike | None = None,
    right: ArrayLike | None = None,
    observed_only: bool = False,
    rng: np.random.Generator | int | None = 0,
) -> dict[str, Any]:
    """Scores of P forecasts of J predictands with limits.

    Every record not MISSING is scored, censored ones too:
    members (which may hold draws beyond a limit) and observation are both
    censored at the limits, and the CRPS is that of the censored values,
    the threshold-weighted CRPS with chaining function clip(z, L, U)
    (:func:`crps_censored`). Scoring only the records that were observed
    would make the CRPS improper: it rewards forecasts that move probability
    away from a limit. Without limits and with every record observed the
    CRPS is that of ``scoringrules.crps_ensemble`` of the values as they are.

    ``coverage_50`` and ``coverage_90`` come from the PIT (inside the
    central c interval when ``|PIT − ½| ≤ c/2``, exact under calibration with
    censored records); ``correlation`` is the rank correlation of the
    censored medians with the censored observations; the mean log density
    averages every value that is not NaN (censored ones included); the PIT
    covers every observation not MISSING (:func:`pit`). Reliability of the
    PIT (:func:`alpha_index`, :func:`pit_ks_pvalue`, :func:`pit_mean`,
    :func:`pit_variance_ratio`, :func:`reliable`) and sharpness against the
    climatology (``sharpness_50``, ``sharpness_90``) come with them.

    Parameters
    ----------
    observations : (P, J) numpy.ndarray
        The recorded values; for a censored one, its limit.
    flags : (P, J) numpy.ndarray of int32
        Their data flags.
    forecasts : (P, M, J) numpy.ndarray
        The forecast members.
    climatologies : (P, M, J) numpy.ndarray
        The reference (climatology) members.
    log_densities : (P, J) numpy.ndarray
        The log predictive density of each record.
    left, right : (J,) array_like, optional
        The predictands' limits in the data's units; by default none
        (-inf, inf).
    observed_only : bool, default False
        Whether to add the diagnostic scores over the OBSERVED records alone.
    rng : numpy.random.Generator, int or None, default 0
        Source of the PIT's randomisation (:func:`pit`).

    Returns
    -------
    dict of str to numpy.ndarray
        (J,) arrays named as :data:`SCORE_NAMES`, plus ``n_scored`` (records
        scored), ``n_censored`` (of them censored) and ``n_density`` (J,),
        ``pit``, ``crps_forecast_by_period`` and
        ``crps_climatology_by_period`` (P, J). With ``observed_only``, also
        ``crps_forecast_observed_only``, ``crps_climatology_observed_only``,
        ``crpss_observed_only`` and ``n_observed`` (J,) over the OBSERVED
        records alone, as scored before limits were recorded (biased where
        records are censored).

    Raises
    ------
    ImportError
        Without the scoringrules package.

    Examples
    --------
    >>> import numpy as np
    >>> from zavmodel import OBSERVED
    >>> from zavmodel.scores import ensemble_scores
    >>> rng = np.random.default_rng(0)
    >>> observed = rng.normal(size=(40, 2))
    >>> forecasts = observed[:, None, :] + rng.normal(scale=0.5, size=(40, 100, 2))
    >>> climatologies = rng.normal(size=(40, 100, 2))
    >>> flags = np.full((40, 2), OBSERVED, dtype=np.int32)
    >>> out = ensemble_scores(observed, flags, forecasts, climatologies, np.zeros((40, 2)))
    >>> out["crpss"].shape, out["pit"].shape
    ((2,), (40, 2))
    >>> print(bool((out["crpss"] > 0).all()))
    True
    """
    from scipy import stats

    n_periods, n_pred = observations.shape
    lo = np.broadcast_to(np.asarray(-np.inf if left is None else left, dtype=np.float64), (n_pred,))
    hi = np.broadcast_to(np.asarray(np.inf if right is None else right, dtype=np.float64), (n_pred,))
    out: dict[str, Any] = {name: np.full(n_pred, np.nan) for name in SCORE_NAMES}
    out["reliable"] = np.zeros(n_pred, dtype=bool)
    for name in ("n_scored", "n_censored", "n_density"):
        out[name] = np.zeros(n_pred, dtype=np.int64)
    # Members last, as pit and scoringrules take them.
    fc_all = np.moveaxis(forecasts, 1, -1)
    cl_all = np.moveaxis(climatologies, 1, -1)
    out["pit"] = pit(observations, censor(fc_all, lo[:, None], hi[:, None]), flags, rng=rng)
    out["crps_forecast_by_period"] = np.full((n_periods, n_pred), np.nan)
    out["crps_climatology_by_period"] = np.full((n_periods, n_pred), np.nan)
    if observed_only:
        for name in ("crps_forecast_observed_only", "crps_climatology_observed_only", "crpss_observed_only"):
            out[name] = np.full(n_pred, np.nan)
        out["n_observed"] = np.zeros(n_pred, dtype=np.int64)

    y_all = censored_observations(observations, flags, lo, hi)
    for k in range(n_pred):
        ld = log_densities[:, k]
        ld = ld[~np.isnan(ld)]
        out["n_density"][k] = ld.size
        if ld.size:
            out["mean_log_density"][k] = float(np.mean(ld))

        scored = (flags[:, k] != MISSING) & ~np.isnan(y_all[:, k]) & ~np.isnan(forecasts[:, :, k]).any(axis=1)
        out["n_scored"][k] = int(scored.sum())
        out["n_censored"][k] = int((scored & (flags[:, k] != OBSERVED)).sum())
        p = out["pit"][scored, k]
        for name, fn in (("alpha_index", alpha_index), ("pit_ks_pvalue", pit_ks_pvalue),
                         ("pit_mean", pit_mean), ("pit_variance_ratio", pit_variance_ratio)):
            out[name][k] = fn(p)
        out["reliable"][k] = reliable(p)
        if not scored.any():
            continue
        out["coverage_50"][k] = coverage(p, 0.5)
        out["coverage_90"][k] = coverage(p, 0.9)
        y = y_all[scored, k]
        fc = censor(forecasts[scored, :, k], lo[k], hi[k])
        clim = censor(climatologies[scored, :, k], lo[k], hi[k])
        per_fc = crps_censored(y, fc_all[scored, k], lo[k], hi[k])
        per_clim = crps_censored(y, cl_all[scored, k], lo[k], hi[k])
        out["crps_forecast_by_period"][scored, k] = per_fc
        out["crps_climatology_by_period"][scored, k] = per_clim
        crps_fc, crps_clim = float(np.mean(per_fc)), float(np.mean(per_clim))
        out["crps_forecast"][k] = crps_fc
        out["crps_climatology"][k] = crps_clim
        if crps_clim > 0:
            out["crpss"][k] = 1.0 - crps_fc / crps_clim
        out["sharpness_50"][k] = sharpness(fc, clim, 0.5)
        out["sharpness_90"][k] = sharpness(fc, clim, 0.9)
        med = np.median(fc, axis=1)
        if y.size >= 2 and np.ptp(med) > 0 and np.ptp(y) > 0:
            out["correlation"][k] = float(stats.spearmanr(med, y).statistic)
        if observed_only:
            seen = scored[scored] & (flags[scored, k] == OBSERVED)
            out["n_observed"][k] = int(seen.sum())
            if seen.any():
                y_obs = observations[scored, k][seen]
                a = float(np.mean(crps_censored(y_obs, fc_all[scored, k][seen])))
                b = float(np.mean(crps_censored(y_obs, cl_all[scored, k][seen])))
                out["crps_forecast_observed_only"][k] = a
                out["crps_climatology_observed_only"][k] = b
                if b > 0:
                    out["crpss_observed_only"][k] = 1.0 - a / b
    return out
