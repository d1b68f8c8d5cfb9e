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

from zavmodel.flags import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED

__all__ = ["SCORE_NAMES", "ensemble_scores", "pit"]

#: Score names of :func:`ensemble_scores`, in the order reports show them.
SCORE_NAMES = ("crps_forecast", "crps_climatology", "crpss", "correlation",
               "coverage_50", "coverage_90", "mean_log_density")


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
    (...,) float64 array in (0, 1)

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
    >>> from zavmodel.scores import pit
    >>> members = np.arange(1.0, 10.0)                   # nine members: 1 .. 9
    >>> float(pit(4.5, members) * 10 // 1)               # 4 members below: rank 4 of 0 .. 9
    4.0
    >>> np.isnan(pit(4.5, members, flags=MISSING))
    np.True_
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
    return np.where((f == MISSING) | np.isnan(y), np.nan, out)


def ensemble_scores(
    observations: NDArray[np.float64],
    flags: NDArray[np.int32],
    forecasts: NDArray[np.float64],
    climatologies: NDArray[np.float64],
    log_densities: NDArray[np.float64],
    *,
    rng: np.random.Generator | int | None = 0,
) -> dict[str, Any]:
    """Scores of P forecasts of J predictands.

    ``observations``, ``flags`` and ``log_densities`` are (P, J),
    ``forecasts`` and ``climatologies`` (P, M, J). CRPS, correlation and
    coverage use the observations flagged OBSERVED; the mean log density
    averages every value that is not NaN (censored ones included); the PIT
    covers every observation not MISSING (:func:`pit`).

    Returns a dict of (J,) arrays named as :data:`SCORE_NAMES`, plus
    ``n_scored`` and ``n_density`` (J,) and ``pit`` (P, J).

    Examples
    --------
    >>> from zavmodel.scores import ensemble_scores
    >>> h = hindcast.transpose("period", "member", "variable")
    >>> out = ensemble_scores(h["observed"].values, h["flag"].values, h["forecast"].values,
    ...                       h["climatology"].values, h["log_density"].values)
    >>> out["crpss"].shape, out["pit"].shape
    ((2,), (40, 2))
    """
    try:
        import scoringrules
    except ImportError as exc:  # pragma: no cover - depends on the environment
        raise ImportError("the scores need scoringrules: pip install 'zavmodel[hindcast]'") from exc

    n_pred = observations.shape[1]
    out: dict[str, Any] = {name: np.full(n_pred, np.nan) for name in SCORE_NAMES}
    out["n_scored"] = np.zeros(n_pred, dtype=np.int64)
    out["n_density"] = np.zeros(n_pred, dtype=np.int64)
    # Members last, as pit and scoringrules take them.
    out["pit"] = pit(observations, np.moveaxis(forecasts, 1, -1), flags, rng=rng)

    for k in range(n_pred):
        ld = log_densities[:, k]
        ld = ld[~np.isnan(ld)]
        out["n_density"][k] = ld.size
        if ld.size:
            out["mean_log_density"][k] = float(np.mean(ld))

        scored = flags[:, k] == OBSERVED
        out["n_scored"][k] = int(scored.sum())
        if not scored.any():
            continue
        y = observations[scored, k]
        fc = forecasts[scored, :, k]
        clim = climatologies[scored, :, k]
        crps_fc = float(np.mean(scoringrules.crps_ensemble(y, fc, m_axis=-1, backend="numpy")))
        crps_clim = float(np.mean(scoringrules.crps_ensemble(y, clim, m_axis=-1, backend="numpy")))
        out["crps_forecast"][k] = crps_fc
        out["crps_climatology"][k] = crps_clim
        if crps_clim > 0:
            out["crpss"][k] = 1.0 - crps_fc / crps_clim

        q05, q25, med, q75, q95 = np.quantile(fc, [0.05, 0.25, 0.5, 0.75, 0.95], axis=1)
        out["coverage_50"][k] = float(np.mean((y >= q25) & (y <= q75)))
        out["coverage_90"][k] = float(np.mean((y >= q05) & (y <= q95)))
        if y.size >= 2 and np.std(med) > 0 and np.std(y) > 0:
            out["correlation"][k] = float(np.corrcoef(med, y)[0, 1])
    return out
