"""Verification of ensembles against records at limits, over NumPy arrays.

Members and observations are censored at the variables' limits (a value
below a left limit is at it), every non-missing record is scored, and the
scores are those field studies read: the CRPS of the censored values (the
threshold-weighted CRPS with chaining function clip(z, L, U)), reliability
of the PIT (alpha index, KS test, mean and variance), sharpness against
climatology, events (Brier score, reliability diagram, ROC), terciles (RPS)
and a block bootstrap of skill whose resampled periods are shared by every
task and variable of a draw.

Arrays hold members along the last axis; PITs and per-period scores along
the last axis too, unless an ``axis`` says otherwise. NaN is a missing
record and is left out.
"""

from __future__ import annotations

import warnings
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

_Float = NDArray[np.float64]

#: The CRPS estimator of scoringrules used for every ensemble: the CRPS of
#: the ensemble's empirical distribution (quantile decomposition, exact).
CRPS_ESTIMATOR = "qd"


def _scoringrules() -> Any:
    try:
        import scoringrules
    except ImportError as exc:  # pragma: no cover - depends on the environment
        raise ImportError("the scores need scoringrules: pip install 'zavmodel[hindcast]'") from exc
    return scoringrules


# ------------------------------------------------------------ censoring


def censor(values: ArrayLike, left: ArrayLike = -np.inf, right: ArrayLike = np.inf) -> _Float:
    """``values`` censored at the limits: below ``left`` at ``left``, above
    ``right`` at ``right``. NaN stays NaN.

    Parameters
    ----------
    values : array_like
        The values.
    left, right : array_like, optional
        The limits, broadcasting against ``values``; -inf and inf (the
        defaults) are no limit.

    Returns
    -------
    numpy.ndarray
        The censored values, float64, of the broadcast shape.

    Examples
    --------
    >>> from zavmodel.scores import censor
    >>> censor([-3.8, 0.2, 5.0], 0.0)
    array([0. , 0.2, 5. ])
    """
    return np.clip(np.asarray(values, dtype=np.float64), left, right)


def censored_probability(members: ArrayLike, left: ArrayLike = -np.inf,
                         right: ArrayLike = np.inf) -> tuple[_Float, _Float]:
    """The probability of each censored region, from members (last axis):
    the fraction at or below ``left`` and the fraction at or above ``right``.

    Parameters
    ----------
    members : (..., M) array_like
        The ensembles, members along the last axis.
    left, right : array_like, optional
        The limits, of the shape of ``members`` without its member axis or
        broadcasting to it; -inf and inf (the defaults) are no limit.

    Returns
    -------
    left_probability : numpy.ndarray
        The fraction at or below ``left``, of the shape of ``members``
        without its member axis; NaN where every member is NaN.
    right_probability : numpy.ndarray
        The fraction at or above ``right``, of the same shape.

    Examples
    --------
    >>> from zavmodel.scores import censored_probability
    >>> censored_probability([[-1.0, 0.0, 2.0, 3.0]], 0.0, 3.0)
    (array([0.5]), array([0.25]))
    """
    x = np.asarray(members, dtype=np.float64)
    lo = np.asarray(left, dtype=np.float64)[..., None]
    hi = np.asarray(right, dtype=np.float64)[..., None]
    valid = ~np.isnan(x)
    n = valid.sum(axis=-1)
    with np.errstate(invalid="ignore", divide="ignore"):
        p_left = np.where(n > 0, (x <= lo).sum(axis=-1) / n, np.nan)
        p_right = np.where(n > 0, (x >= hi).sum(axis=-1) / n, np.nan)
    return p_left, p_right


def censored_observations(observations: ArrayLike, flags: ArrayLike, left: ArrayLike,
                          right: ArrayLike) -> _Float:
    """Observations censored at their limits, a censored record at its limit
    whatever value it holds; MISSING ones NaN."""
    from zavmodel._flags import LEFTCENSORED, MISSING, RIGHTCENSORED

    y = np.asarray(observations, dtype=np.float64)
    f = np.asarray(flags)
    lo = np.broadcast_to(left, y.shape)
    hi = np.broadcast_to(right, y.shape)
    y = np.where(f == LEFTCENSORED, lo, np.where(f == RIGHTCENSORED, hi, y))
    return np.where(f == MISSING, np.nan, censor(y, lo, hi))


def crps_censored(observations: ArrayLike, members: ArrayLike, left: ArrayLike = -np.inf,
                  right: ArrayLike = np.inf) -> _Float:
    """CRPS of each ensemble with members and observation both censored at
    the limits.

    This is the threshold-weighted CRPS with chaining function
    clip(z, L, U), estimated with the ensemble's empirical distribution
    (:data:`CRPS_ESTIMATOR`). Without limits it is
    ``scoringrules.crps_ensemble`` of the values as they are, bit for bit.

    Parameters
    ----------
    observations : (...,) array_like
        The recorded values; NaN is a missing record.
    members : (..., M) array_like
        The ensemble of each observation, members along the last axis.
    left, right : array_like, optional
        The limits, broadcasting against ``observations``; -inf and inf (the
        defaults) are no limit.

    Returns
    -------
    numpy.ndarray
        The CRPS of each observation (the shape of ``observations``); NaN
        where the observation is NaN.

    Raises
    ------
    ImportError
        Without the scoringrules package.

    Examples
    --------
    >>> from zavmodel.scores import crps_censored
    >>> members = [[-1.0, 0.5, 2.0, 3.0]]
    >>> print(crps_censored([0.0], members, left=0.0).round(4).tolist())
    [0.7188]
    """
    sr = _scoringrules()
    y = np.asarray(observations, dtype=np.float64)
    x = np.asarray(members, dtype=np.float64)
    lo = np.asarray(left, dtype=np.float64)
    hi = np.asarray(right, dtype=np.float64)
    if np.isfinite(lo).any() or np.isfinite(hi).any():
        y = censor(y, lo, hi)
        x = censor(x, lo[..., None], hi[..., None])
    if hasattr(sr, "config_context"):
        # The array framework follows the input; NumPy's own code, not numba's.
        with sr.config_context(numba=False):
            crps = sr.crps_ensemble(y, x, m_axis=-1, estimator=CRPS_ESTIMATOR)
    else:  # scoringrules before 0.12: the backend is named
        crps = sr.crps_ensemble(y, x, m_axis=-1, estimator=CRPS_ESTIMATOR, backend="numpy")
    return np.asarray(crps, dtype=np.float64)


# ------------------------------------------------------------ reliability


def _along(fn: Any, values: ArrayLike, axis: int, dtype: Any = np.float64) -> Any:
    """``fn`` of the non-NaN values of each 1-D slice along ``axis``."""
    a = np.moveaxis(np.asarray(values, dtype=np.float64), axis, -1)
    out = np.empty(a.shape[:-1], dtype=dtype)
    for index in np.ndindex(*a.shape[:-1]):
        v = a[index]
        out[index] = fn(v[~np.isnan(v)])
    return out[()] if out.ndim == 0 else out


def _alpha(p: _Float) -> float:
    n = p.size
    if n == 0:
        return np.nan
    return float(1.0 - 2.0 / n * np.abs(np.sort(p) - np.arange(1, n + 1) / (n + 1)).sum())


def alpha_index(pit: ArrayLike, axis: int = -1) -> Any:
    """The alpha index of reliability (Renard et al. 2010) of the PITs along
    ``axis``.

    It is ``1 - (2/n) Σ |PIT₍ᵢ₎ - i/(n+1)|`` over the n sorted PITs: 1 is a
    perfect match to the uniform distribution, 0 the worst.

    Parameters
    ----------
    pit : array_like
        The PITs; NaN ones are left out.
    axis : int, default -1
        The axis along which the PITs of one set lie.

    Returns
    -------
    float or numpy.ndarray
        The index of each set: a float for a 1-D ``pit``, else an array
        without ``axis``; NaN for a set without PITs.

    Examples
    --------
    >>> from zavmodel.scores import alpha_index
    >>> print(round(alpha_index([0.25, 0.5, 0.75]), 4))
    1.0
    >>> print(round(alpha_index([0.1, 0.12, 0.15]), 4))
    0.2467
    """
    return _along(_alpha, pit, axis)


def _ks(p: _Float) -> tuple[float, float]:
    from scipy import stats

    if p.size == 0:
        return np.nan, np.nan
    r = stats.kstest(p, "uniform")
    return float(r.statistic), float(r.pvalue)


def pit_ks_statistic(pit: ArrayLike, axis: int = -1) -> Any:
    """The Kolmogorov-Smirnov distance of the PITs along ``axis`` from the
    uniform distribution.

    Parameters
    ----------
    pit : array_like
        The PITs; NaN ones are left out.
    axis : int, default -1
        The axis along which the PITs of one set lie.

    Returns
    -------
    float or numpy.ndarray
        The distance of each set, as ``scipy.stats.kstest`` gives it; NaN for
        a set without PITs.

    Examples
    --------
    >>> from zavmodel.scores import pit_ks_statistic
    >>> print(round(pit_ks_statistic([0.1, 0.12, 0.15]), 4))
    0.85
    """
    return _along(lambda p: _ks(p)[0], pit, axis)


def pit_ks_pvalue(pit: ArrayLike, axis: int = -1) -> Any:
    """The p-value of the Kolmogorov-Smirnov test that the PITs along
    ``axis`` are uniform (``scipy.stats.kstest``).

    Parameters
    ----------
    pit : array_like
        The PITs; NaN ones are left out.
    axis : int, default -1
        The axis along which the PITs of one set lie.

    Returns
    -------
    float or numpy.ndarray
        The p-value of each set; NaN for a set without PITs.

    Examples
    --------
    >>> import numpy as np
    >>> from zavmodel.scores import pit_ks_pvalue
    >>> pits = np.random.default_rng(0).uniform(size=200)
    >>> print(bool(pit_ks_pvalue(pits) > 0.05), bool(pit_ks_pvalue(pits ** 3) < 0.05))
    True True
    """
    return _along(lambda p: _ks(p)[1], pit, axis)


def kolmogorov_band(n: int, level: float = 0.05) -> float:
    """Half-width of the Kolmogorov band at ``level`` for n PITs.

    The empirical distribution of n uniform values stays within this
    distance of the diagonal with probability 1 - ``level``
    (``scipy.stats.kstwo``).

    Parameters
    ----------
    n : int
        The number of PITs.
    level : float, default 0.05
        The band's significance level.

    Returns
    -------
    float
        The half-width; NaN for n = 0.

    Examples
    --------
    >>> from zavmodel.scores import kolmogorov_band
    >>> print(round(kolmogorov_band(40), 4))
    0.2101
    """
    from scipy import stats

    return float(stats.kstwo.ppf(1.0 - level, n)) if n > 0 else np.nan


def pit_mean(pit: ArrayLike, axis: int = -1) -> Any:
    """The mean PIT along ``axis``: ½ under calibration, below ½ when the
    forecasts lie too high.

    Parameters
    ----------
    pit : array_like
        The PITs; NaN ones are left out.
    axis : int, default -1
        The axis along which the PITs of one set lie.

    Returns
    -------
    float or numpy.ndarray
        The mean of each set; NaN for a set without PITs.

    Examples
    --------
    >>> from zavmodel.scores import pit_mean
    >>> print(pit_mean([[0.2, 0.4, float("nan")], [0.5, 0.7, 0.9]]).round(4).tolist())
    [0.3, 0.7]
    """
    return _along(lambda p: float(np.mean(p)) if p.size else np.nan, pit, axis)


def pit_variance_ratio(pit: ArrayLike, axis: int = -1) -> Any:
    """12 × the variance of the PITs along ``axis``: 1 under calibration,
    above 1 when the ensembles are too narrow, below when too wide.

    Parameters
    ----------
    pit : array_like
        The PITs; NaN ones are left out.
    axis : int, default -1
        The axis along which the PITs of one set lie.

    Returns
    -------
    float or numpy.ndarray
        The ratio of each set (sample variance, ddof=1); NaN for a set of
        fewer than two PITs.

    Examples
    --------
    >>> from zavmodel.scores import pit_variance_ratio
    >>> print(round(pit_variance_ratio([0.0, 0.5, 1.0]), 4))
    3.0
    """
    return _along(lambda p: 12.0 * float(np.var(p, ddof=1)) if p.size > 1 else np.nan, pit, axis)


def reliable(pit: ArrayLike, axis: int = -1, level: float = 0.05) -> Any:
    """Whether the PITs along ``axis`` are classed reliable.

    They are when their Kolmogorov-Smirnov distance from the uniform
    distribution lies inside the Kolmogorov band at ``level``
    (:func:`kolmogorov_band`).

    Parameters
    ----------
    pit : array_like
        The PITs; NaN ones are left out.
    axis : int, default -1
        The axis along which the PITs of one set lie.
    level : float, default 0.05
        The band's significance level.

    Returns
    -------
    bool or numpy.ndarray
        Per set; False for a set without PITs.

    Examples
    --------
    >>> import numpy as np
    >>> from zavmodel.scores import reliable
    >>> pits = np.random.default_rng(0).uniform(size=(2, 100))
    >>> print(reliable(np.stack([pits[0], pits[1] ** 4])).tolist())
    [True, False]
    """
    def one(p: _Float) -> bool:
        return bool(p.size and _ks(p)[0] <= kolmogorov_band(p.size, level))
    return _along(one, pit, axis, dtype=bool)


def coverage(pit: ArrayLike, width: float, axis: int = -1) -> Any:
    """The fraction of records inside their forecast's central interval of
    ``width``, from their PITs: ``|PIT - ½| ≤ width/2``.

    Parameters
    ----------
    pit : array_like
        The PITs of the records (censored records included); NaN ones are
        left out.
    width : float
        The interval's probability, in (0, 1).
    axis : int, default -1
        The axis along which the PITs of one set lie.

    Returns
    -------
    float or numpy.ndarray
        The fraction of each set; NaN for a set without PITs.

    Examples
    --------
    >>> from zavmodel.scores import coverage
    >>> print(coverage([0.1, 0.3, 0.5, 0.7, 0.98], 0.5))
    0.6
    """
    return _along(lambda p: float(np.mean(np.abs(p - 0.5) <= width / 2)) if p.size else np.nan, pit, axis)


# ------------------------------------------------------------ sharpness


def interval_width(members: ArrayLike, width: float) -> _Float:
    """Width of the central interval of ``width`` of each ensemble (members
    on the last axis), between its empirical quantiles."""
    x = np.asarray(members, dtype=np.float64)
    lo, hi = np.quantile(x, [(1 - width) / 2, (1 + width) / 2], axis=-1)
    width_: _Float = hi - lo
    return width_


def sharpness(forecasts: ArrayLike, climatologies: ArrayLike, width: float) -> float:
    """Mean width of the forecasts' central interval of ``width`` over that
    of the same cases' climatologies; below 1 the forecasts are sharper
    than climatology.

    Parameters
    ----------
    forecasts : (cases, M) array_like
        The forecast ensembles, one case per row.
    climatologies : (cases, M) array_like
        The climatological ensembles of the same cases.
    width : float
        The interval's probability, in (0, 1).

    Returns
    -------
    float
        The ratio; cases whose width is NaN are left out, and it is NaN
        when none is left or the climatologies' mean width is 0.

    Examples
    --------
    >>> import numpy as np
    >>> from zavmodel.scores import sharpness
    >>> rng = np.random.default_rng(0)
    >>> wide, narrow = rng.normal(size=(10, 500)), 0.5 * rng.normal(size=(10, 500))
    >>> print(round(sharpness(narrow, wide, 0.9), 1))
    0.5
    """
    f = interval_width(forecasts, width)
    c = interval_width(climatologies, width)
    keep = ~(np.isnan(f) | np.isnan(c))
    if not keep.any() or c[keep].mean() <= 0:
        return np.nan
    return float(f[keep].mean() / c[keep].mean())


# ------------------------------------------------------------ events


def exceedance_probability(members: ArrayLike, threshold: ArrayLike) -> _Float:
    """The fraction of each ensemble's members above ``threshold``.

    Parameters
    ----------
    members : (..., M) array_like
        The ensembles, members along the last axis.
    threshold : array_like
        The threshold, broadcasting against ``members`` without its member
        axis.

    Returns
    -------
    numpy.ndarray
        The probability of each ensemble; NaN where every member is NaN.

    Examples
    --------
    >>> from zavmodel.scores import exceedance_probability
    >>> print(exceedance_probability([[0.0, 1.0, 2.0, 3.0], [4.0, 5.0, 6.0, 7.0]], 2.5).tolist())
    [0.25, 1.0]
    """
    x = np.asarray(members, dtype=np.float64)
    t = np.asarray(threshold, dtype=np.float64)[..., None]
    with np.errstate(invalid="ignore"):
        return np.where(np.isnan(x).all(axis=-1), np.nan, (x > t).mean(axis=-1))


def brier(probability: ArrayLike, outcome: ArrayLike) -> float:
    """The Brier score: mean squared difference of the probabilities and the
    outcomes.

    Parameters
    ----------
    probability : array_like
        The forecast probabilities of the event.
    outcome : array_like
        1 where the event happened, 0 where not; pairs with a NaN are left
        out.

    Returns
    -------
    float
        The score; NaN without a pair.

    Examples
    --------
    >>> from zavmodel.scores import brier
    >>> print(round(brier([0.9, 0.2, 0.5], [1, 0, 1]), 4))
    0.1
    """
    p, o = np.asarray(probability, dtype=np.float64), np.asarray(outcome, dtype=np.float64)
    keep = ~(np.isnan(p) | np.isnan(o))
    return float(np.mean((p[keep] - o[keep]) ** 2)) if keep.any() else np.nan


def skill(score: float, reference: float) -> float:
    """1 − score / reference (NaN when the reference is 0 or NaN)."""
    return float(1.0 - score / reference) if reference > 0 else np.nan


def reliability_table(probability: ArrayLike, outcome: ArrayLike, bins: int = 10) -> dict[str, _Float]:
    """The reliability diagram's data: per probability bin, the mean forecast
    probability, the observed frequency of the event and the count.

    Parameters
    ----------
    probability : array_like
        The forecast probabilities of the event.
    outcome : array_like
        1 where the event happened, 0 where not; pairs with a NaN are left
        out.
    bins : int, default 10
        The number of equal bins of [0, 1]; each holds its left edge, the
        last both.

    Returns
    -------
    dict of str to numpy.ndarray
        ``mean_probability``, ``observed_frequency`` (NaN in empty bins),
        ``count``, and the bins' edges ``bin_low`` and ``bin_high``.

    Examples
    --------
    >>> from zavmodel.scores import reliability_table
    >>> table = reliability_table([0.1, 0.15, 0.8, 0.9], [0, 1, 1, 1], bins=2)
    >>> print(table["observed_frequency"].tolist(), table["count"].tolist())
    [0.5, 1.0] [2, 2]
    """
    p, o = np.asarray(probability, dtype=np.float64), np.asarray(outcome, dtype=np.float64)
    keep = ~(np.isnan(p) | np.isnan(o))
    p, o = p[keep], o[keep]
    edges = np.linspace(0.0, 1.0, bins + 1)
    which = np.clip(np.searchsorted(edges, p, side="right") - 1, 0, bins - 1)
    count = np.bincount(which, minlength=bins).astype(np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean_p = np.bincount(which, p, minlength=bins) / count
        freq = np.bincount(which, o, minlength=bins) / count
    return dict(mean_probability=mean_p, observed_frequency=freq, count=count.astype(np.int64),
                bin_low=edges[:-1], bin_high=edges[1:])


def roc_curve(probability: ArrayLike, outcome: ArrayLike) -> tuple[_Float, _Float]:
    """The ROC curve: false alarm rates and hit rates of warning when the
    probability is at or above each distinct forecast probability.

    Parameters
    ----------
    probability : array_like
        The forecast probabilities of the event.
    outcome : array_like
        1 where the event happened, 0 where not; pairs with a NaN are left
        out.

    Returns
    -------
    false_alarm_rate : numpy.ndarray
        The curve's false alarm rates, from 0 to 1.
    hit_rate : numpy.ndarray
        Its hit rates, from 0 to 1.

    Examples
    --------
    >>> from zavmodel.scores import roc_curve
    >>> false, hit = roc_curve([0.9, 0.6, 0.3, 0.0], [1, 0, 1, 0])
    >>> print(false.tolist(), hit.tolist())
    [0.0, 0.0, 0.5, 0.5, 1.0] [0.0, 0.5, 0.5, 1.0, 1.0]
    """
    p, o = np.asarray(probability, dtype=np.float64), np.asarray(outcome, dtype=np.float64)
    keep = ~(np.isnan(p) | np.isnan(o))
    p = p[keep]
    event: NDArray[np.bool_] = o[keep] > 0.5
    levels = np.unique(p)[::-1]
    events, none = max(int(event.sum()), 1), max(int((~event).sum()), 1)
    hit = np.array([0.0] + [float((event & (p >= t)).sum()) / events for t in levels])
    false = np.array([0.0] + [float((~event & (p >= t)).sum()) / none for t in levels])
    if levels.size == 0 or levels[-1] > 0:
        hit, false = np.append(hit, 1.0), np.append(false, 1.0)
    return false, hit


def roc_area(probability: ArrayLike, outcome: ArrayLike) -> float:
    """Area under the ROC curve (trapezoids between the points of
    :func:`roc_curve`).

    It is the chance that a period with the event had a higher forecast
    probability than one without (ties count half); ½ is no discrimination.

    Parameters
    ----------
    probability : array_like
        The forecast probabilities of the event.
    outcome : array_like
        1 where the event happened, 0 where not; pairs with a NaN are left
        out.

    Returns
    -------
    float
        The area; NaN without both outcomes.

    Examples
    --------
    >>> from zavmodel.scores import roc_area
    >>> print(roc_area([0.9, 0.6, 0.3, 0.0], [1, 0, 1, 0]))
    0.75
    """
    o = np.asarray(outcome, dtype=np.float64)
    o = o[~np.isnan(o) & ~np.isnan(np.asarray(probability, dtype=np.float64))]
    if o.size == 0 or o.all() or not o.any():
        return np.nan
    false, hit = roc_curve(probability, outcome)
    return float(np.sum(np.diff(false) * (hit[1:] + hit[:-1]) / 2))


# ------------------------------------------------------------ terciles


def tercile_edges(values: ArrayLike, left: float = -np.inf, right: float = np.inf) -> _Float:
    """The lower and upper tercile of the non-NaN ``values``.

    A record censored at its limit holds the limit. Where a third or more of
    the values sit at the left limit, the lower edge is the limit, so the
    lower category is "at the limit" (its climatological frequency then
    above a third); where two thirds or more do, both edges are the limit
    and the middle category is empty. The same at a right limit for the
    upper edge.

    Parameters
    ----------
    values : array_like
        The records.
    left, right : float, optional
        The limits; -inf and inf (the defaults) are no limit.

    Returns
    -------
    numpy.ndarray
        The two edges; NaN without values.

    Examples
    --------
    >>> from zavmodel.scores import tercile_edges
    >>> print(tercile_edges([0.0, 0.0, 0.0, 1.0, 2.0, 3.0], left=0.0).round(4).tolist())
    [0.0, 1.3333]
    """
    v = np.asarray(values, dtype=np.float64)
    v = v[~np.isnan(v)]
    if v.size == 0:
        return np.array([np.nan, np.nan])
    e = np.quantile(v, [1 / 3, 2 / 3])
    at_left, at_right = np.mean(v <= left), np.mean(v >= right)
    if at_left >= 1 / 3:
        e[0] = left
    if at_left >= 2 / 3:
        e[1] = left
    if at_right >= 1 / 3:
        e[1] = right
    if at_right >= 2 / 3:
        e[0] = right
    return e


def tercile_category(values: ArrayLike, edges: ArrayLike, right: ArrayLike = np.inf) -> NDArray[np.int64]:
    """Category of each value (0 below, 1 middle, 2 above normal) by edges
    (..., 2) broadcasting against ``values``: below when at or under the
    lower edge, above when over the upper one, or at a right limit that is
    the upper edge; -1 for NaN."""
    v = np.asarray(values, dtype=np.float64)
    e = np.asarray(edges, dtype=np.float64)
    lo, hi = e[..., 0], e[..., 1]
    hi_b = np.broadcast_to(hi, v.shape) if np.ndim(hi) else hi
    up = (v > hi_b) | ((v >= hi_b) & (np.asarray(right) == hi_b) & np.isfinite(hi_b))
    cat = np.where(v <= lo, 0, np.where(up, 2, 1))
    category: NDArray[np.int64] = np.where(np.isnan(v), -1, cat)
    return category


def tercile_probabilities(members: ArrayLike, edges: ArrayLike, right: ArrayLike = np.inf) -> _Float:
    """Probabilities of the three tercile categories (below, middle, above
    normal) from members.

    A member is below when at or under the lower edge, above when over the
    upper one, or at a right limit that is the upper edge.

    Parameters
    ----------
    members : (..., M) array_like
        The ensembles, members along the last axis.
    edges : (..., 2) array_like
        The lower and upper edge of each ensemble's terciles
        (:func:`tercile_edges`).
    right : array_like, optional
        The right limit; inf (the default) is none.

    Returns
    -------
    (..., 3) numpy.ndarray
        The probabilities; NaN where every member is NaN.

    Examples
    --------
    >>> from zavmodel.scores import tercile_probabilities
    >>> print(tercile_probabilities([[0.0, 1.0, 2.0, 3.0]], [0.5, 2.5]).tolist())
    [[0.25, 0.5, 0.25]]
    """
    x = np.asarray(members, dtype=np.float64)
    e = np.asarray(edges, dtype=np.float64)[..., None, :]
    r = np.asarray(right, dtype=np.float64)[..., None] if np.ndim(right) else right
    cat = tercile_category(x, e, r)
    out = np.stack([(cat == k).mean(axis=-1) for k in range(3)], axis=-1)
    return np.where(np.isnan(x).all(axis=-1)[..., None], np.nan, out)


def rps(probabilities: ArrayLike, category: ArrayLike) -> _Float:
    """Ranked probability score of each forecast of categories against the
    observed category: the sum over categories of the squared difference of
    the cumulative probabilities, unscaled.

    Parameters
    ----------
    probabilities : (..., K) array_like
        The probability of each of K ordered categories, last axis.
    category : array_like of int
        The observed category, 0 to K - 1; -1 is none.

    Returns
    -------
    numpy.ndarray
        The score of each forecast; NaN where there is no observed category.

    Examples
    --------
    >>> from zavmodel.scores import rps
    >>> print(rps([[0.2, 0.5, 0.3], [1.0, 0.0, 0.0]], [2, -1]).round(4).tolist())
    [0.53, nan]
    """
    p = np.asarray(probabilities, dtype=np.float64)
    c = np.asarray(category)
    k = p.shape[-1]
    observed = (np.arange(k) >= c[..., None]).astype(np.float64)
    out = ((np.cumsum(p, axis=-1) - observed) ** 2).sum(axis=-1)
    return np.where(c < 0, np.nan, out)


# ------------------------------------------------------------ confidence


def block_bootstrap(n: int, draws: int, block: int = 1, seed: int | None = 0) -> NDArray[np.intp]:
    """Indices of a circular block bootstrap of n periods.

    Each draw strings together blocks of ``block`` consecutive periods
    (wrapping at the end) from starts drawn uniformly, cut to n. Apply one
    draw to every task and variable, so that the scores of a network keep
    their dependence.

    Parameters
    ----------
    n : int
        The number of periods.
    draws : int
        The number of bootstrap draws.
    block : int, default 1
        The length of a block of consecutive periods.
    seed : int or None, default 0
        The seed of ``numpy.random.default_rng``.

    Returns
    -------
    (draws, n) numpy.ndarray of int
        The periods of each draw.

    Raises
    ------
    ValueError
        If ``block`` or ``n`` is below 1.

    Examples
    --------
    >>> from zavmodel.scores import block_bootstrap
    >>> idx = block_bootstrap(10, draws=3, block=4, seed=1)
    >>> print(idx.shape, bool(((idx[:, 1] - idx[:, 0]) % 10 == 1).all()))
    (3, 10) True
    """
    if block < 1 or n < 1:
        raise ValueError(f"block and the number of periods must be at least 1, got {block} and {n}")
    rng = np.random.default_rng(seed)
    blocks = -(-n // block)
    starts = rng.integers(0, n, size=(draws, blocks))
    return ((starts[:, :, None] + np.arange(block)) % n).reshape(draws, -1)[:, :n]


def ratio_skill(score: ArrayLike, reference: ArrayLike, axis: int = -1) -> _Float:
    """The skill 1 - Σ score / Σ reference along ``axis``, over the pairs
    where both are known.

    Parameters
    ----------
    score : array_like
        The scores (negatively oriented, e.g. CRPS) of the forecasts.
    reference : array_like
        The reference's scores of the same records.
    axis : int, default -1
        The axis to sum along.

    Returns
    -------
    numpy.ndarray
        The skill; NaN where the reference sums to 0.

    Examples
    --------
    >>> from zavmodel.scores import ratio_skill
    >>> print(float(ratio_skill([1.0, 2.0, float("nan")], [2.0, 4.0, 1.0])))
    0.5
    """
    s = np.asarray(score, dtype=np.float64)
    r = np.asarray(reference, dtype=np.float64)
    keep = ~(np.isnan(s) | np.isnan(r))
    num = np.where(keep, s, 0.0).sum(axis=axis)
    den = np.where(keep, r, 0.0).sum(axis=axis)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(den > 0, 1.0 - num / den, np.nan)


def bootstrap_skill(score: ArrayLike, reference: ArrayLike, indices: NDArray[np.intp]) -> _Float:
    """Skill (:func:`ratio_skill`) of each bootstrap draw of the periods.

    Parameters
    ----------
    score : (..., period) array_like
        The forecasts' scores, periods along the last axis.
    reference : (..., period) array_like
        The reference's scores of the same records.
    indices : (draw, period) numpy.ndarray of int
        The periods of each draw (:func:`block_bootstrap`).

    Returns
    -------
    (draw, ...) numpy.ndarray
        The skill of each draw.

    Examples
    --------
    >>> import numpy as np
    >>> from zavmodel.scores import block_bootstrap, bootstrap_skill
    >>> rng = np.random.default_rng(0)
    >>> reference = rng.uniform(1.0, 2.0, size=(2, 30))
    >>> draws = bootstrap_skill(0.5 * reference, reference, block_bootstrap(30, draws=100))
    >>> print(draws.shape, np.allclose(draws, 0.5))
    (100, 2) True
    """
    s = np.asarray(score, dtype=np.float64)[..., indices]  # (..., draw, period)
    r = np.asarray(reference, dtype=np.float64)[..., indices]
    return np.moveaxis(ratio_skill(s, r, axis=-1), -1, 0)


def p_no_skill(draws: ArrayLike) -> _Float:
    """One-sided bootstrap p-value of "no skill" from skill draws:
    (1 + the draws at or below 0) / (1 + the draws).

    Parameters
    ----------
    draws : (draw, ...) array_like
        The skill of each bootstrap draw (:func:`bootstrap_skill`); NaN
        draws are left out.

    Returns
    -------
    numpy.ndarray
        The p-value; NaN where every draw is NaN.

    Examples
    --------
    >>> from zavmodel.scores import p_no_skill
    >>> print(float(p_no_skill([0.2, 0.1, -0.05, 0.3])))
    0.4
    """
    d = np.asarray(draws, dtype=np.float64)
    valid = (~np.isnan(d)).sum(axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(valid > 0, (1.0 + (d <= 0).sum(axis=0)) / (1.0 + valid), np.nan)


def interval(draws: ArrayLike, level: float = 0.9) -> tuple[_Float, _Float]:
    """The central ``level`` percentile interval of the draws (draw first)."""
    d = np.asarray(draws, dtype=np.float64)
    if d.size == 0:
        return np.full(d.shape[1:], np.nan), np.full(d.shape[1:], np.nan)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # all-NaN draws: a NaN interval
        lo, hi = np.nanquantile(d, [(1 - level) / 2, (1 + level) / 2], axis=0)
    return lo, hi


# ------------------------------------------------------------ network classes


def classes(crpss: ArrayLike, p_value: ArrayLike, reliable_: ArrayLike, sharpness_90: ArrayLike,
            level: float = 0.05) -> dict[str, NDArray[np.bool_]]:
    """The classes of each task and variable: ``skilful`` (CRPSS above 0),
    ``significantly_skilful`` (p-value of no skill below ``level``),
    ``reliable`` and ``sharper`` than climatology (90 % intervals narrower
    on average), and ``reliable_and_sharper``."""
    c = np.asarray(crpss, dtype=np.float64)
    p = np.asarray(p_value, dtype=np.float64)
    r = np.asarray(reliable_, dtype=bool)
    s = np.asarray(sharpness_90, dtype=np.float64)
    sharper = s < 1
    return dict(skilful=c > 0, significantly_skilful=p < level, reliable=r, sharper=sharper,
                reliable_and_sharper=r & sharper)
