"""Events, terciles, confidence in skill and the network summary of a hindcast.

Each function takes a hindcast (:func:`zavmodel.hindcast.leave_one_out`) or
its scores (:func:`zavmodel.hindcast.score`), of one table or of a
collection (a task dimension first), and returns an xarray Dataset. Members
and observations are censored at the hindcast's limits, and every record not
missing counts. Thresholds and tercile edges taken from the historical record
leave out the held-out period, as its forecast did.
"""

from __future__ import annotations

from collections.abc import Hashable, Mapping, Sequence
from typing import Any

import numpy as np
import xarray as xr

from zavmodel import _verification as v
from zavmodel.hindcast._schema import check_hindcast

__all__ = ["compare", "confidence", "events", "network_summary", "tercile_scores", "with_limits"]

_CATEGORIES = ["below", "middle", "above"]


def _task_dim(ds: xr.Dataset, along: str = "forecast") -> Hashable | None:
    known = {"period", "member", "variable", "event", "bin", "category", "edge"}
    extra = [d for d in ds[along].dims if d not in known]
    if len(extra) > 1:
        raise ValueError(f"a hindcast has at most one dimension beside period, member and variable, got {extra!r}")
    return extra[0] if extra else None


def with_limits(hindcast: xr.Dataset) -> xr.Dataset:
    """The hindcast with ``left_limit`` and ``right_limit`` (by variable, and
    by task of a collection): as recorded, or -inf / inf (none) for a
    hindcast made before they were recorded.

    Parameters
    ----------
    hindcast : xarray.Dataset
        A hindcast of :func:`leave_one_out` or :func:`open_hindcast`.

    Returns
    -------
    xarray.Dataset
        ``hindcast`` itself when it records its limits, else a copy with
        them added.

    Examples
    --------
    >>> from zavmodel import Model
    >>> from zavmodel.hindcast import leave_one_out, with_limits
    >>> from zavmodel.datasets import example_table
    >>> table = example_table()
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> hindcast = leave_one_out(table, "flow", model, progress=False)
    >>> old = hindcast.drop_vars(["left_limit", "right_limit"])
    >>> print(with_limits(old)["left_limit"].values.tolist())
    [-inf]
    """
    check_hindcast(hindcast)
    missing = [name for name in ("left_limit", "right_limit") if name not in hindcast]
    if not missing:
        return hindcast
    template = hindcast["observed"].isel(period=0, drop=True)
    template = template.drop_vars([c for c in template.coords if c not in template.dims])
    fill = {"left_limit": -np.inf, "right_limit": np.inf}
    return hindcast.assign({name: xr.full_like(template, fill[name], dtype=np.float64) for name in missing})


def _arrays(hindcast: xr.Dataset) -> tuple[Hashable | None, dict[str, np.ndarray]]:
    """The hindcast's arrays with a leading task axis (of length 1 for one
    table), censored at the limits: observed (T, P, J), forecast and
    climatology (T, P, J, M), left and right (T, J), flag (T, P, J)."""
    h = with_limits(hindcast)
    task = _task_dim(h)
    lead = [task] if task else []
    h = h[["forecast", "climatology", "observed", "flag", "left_limit", "right_limit"]]
    if task is None:
        h = h.expand_dims("_task")
        lead = ["_task"]
    left = h["left_limit"].transpose(*lead, "variable").values.astype(np.float64)
    right = h["right_limit"].transpose(*lead, "variable").values.astype(np.float64)
    flag = h["flag"].transpose(*lead, "period", "variable").values
    y = v.censored_observations(h["observed"].transpose(*lead, "period", "variable").values, flag,
                                left[:, None, :], right[:, None, :])
    out = dict(observed=y, flag=flag, left=left, right=right)
    for name in ("forecast", "climatology"):
        x = h[name].transpose(*lead, "period", "variable", "member").values
        out[name] = v.censor(x, left[:, None, :, None], right[:, None, :, None])
    return task, out


def _leave_one_out(y: np.ndarray, fn: Any, width: int) -> np.ndarray:
    """``fn`` of the record without each period in turn: y (P,) to (P, width)."""
    out = np.full((y.size, width), np.nan)
    for p in range(y.size):
        others = np.delete(y, p)
        out[p] = fn(others[~np.isnan(others)])
    return out


def _dataset(data: dict[str, tuple[tuple[str, ...], np.ndarray]], coords: dict[str, Any], task: Hashable | None,
             hindcast: xr.Dataset) -> xr.Dataset:
    """A Dataset from arrays with a leading task axis, dropped for one table;
    the hindcast's task and period coordinates carried over."""
    if task is None:
        ds = xr.Dataset({k: (dims[1:], a[0]) for k, (dims, a) in data.items()}, coords=coords)
    else:
        ds = xr.Dataset({k: ((task, *dims[1:]), a) for k, (dims, a) in data.items()}, coords=coords)
        own = hindcast.coords.to_dataset()
        ds = ds.assign_coords({c: own[c] for c in own.coords if own[c].dims == (task,)})
    uses_period = any("period" in dims for dims, _ in data.values())
    if uses_period:
        ds = ds.assign_coords(hindcast["period"].coords)
    return ds


def events(hindcast: xr.Dataset, thresholds: Sequence[float] | Mapping[Hashable, Sequence[float]] = (), *,
           quantiles: Sequence[float] = (), at_left_limit: bool = True, bins: int = 10) -> xr.Dataset:
    """Probability forecasts of events and their scores.

    Events are "above a threshold", for ``thresholds`` in the data's units
    (the same for every predictand, or a mapping from a predictand to its
    own),
    and for climatological ``quantiles`` of the recorded values (in each
    period, the quantile of the other periods' records, a censored one at
    its limit), and, with ``at_left_limit``, "at or below the left limit"
    (the chance of no flow, no rain) for the predictands that have one. The
    probability of an event is the fraction of the censored members in it,
    for the forecast and for the same fold's climatology.

    Parameters
    ----------
    hindcast : xarray.Dataset
        A hindcast of :func:`leave_one_out` or :func:`open_hindcast`, of one
        table or of a collection.
    thresholds : sequence of float or mapping, optional
        Thresholds in the data's units: one sequence for every predictand,
        or a mapping from a predictand to its own.
    quantiles : sequence of float, optional
        Climatological quantiles, in (0, 1), whose exceedance is an event.
    at_left_limit : bool, default True
        Whether "at or below the left limit" is an event, for the
        predictands that have a left limit.
    bins : int, default 10
        Probability bins of the reliability diagram.

    Returns
    -------
    xarray.Dataset
        Over ``event`` (labels such as ``"> 5"``, ``"> q0.9"``,
        ``"<= left limit"``), ``variable`` and of a collection its task
        dimension: per period ``probability``, ``climatology_probability``,
        ``outcome`` (1, 0, NaN where missing), ``threshold``,
        ``brier_by_period`` and ``brier_climatology_by_period``; per event
        and variable ``brier``, ``brier_climatology``, ``brier_skill``,
        ``roc_area`` and ``n_events``; per probability ``bin`` the
        reliability diagram's ``mean_probability``, ``observed_frequency``
        and ``count``. An event a variable cannot have (no left limit) is
        NaN throughout.

    Raises
    ------
    ValueError
        For thresholds of variables that are not predictands, quantiles
        outside (0, 1), or no event at all.

    Examples
    --------
    >>> from zavmodel import Model
    >>> from zavmodel.hindcast import leave_one_out, events
    >>> from zavmodel.datasets import example_table
    >>> table = example_table()
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> hindcast = leave_one_out(table, "flow", model, progress=False)
    >>> ev = events(hindcast, thresholds=[1.0], quantiles=[0.9])
    >>> ev["event"].values.tolist()
    ['> 1', '> q0.9', '<= left limit']
    """
    task, a = _arrays(hindcast)
    n_tasks, n_periods, n_vars, _ = a["forecast"].shape
    names = list(hindcast["variable"].values)
    by_variable = thresholds if isinstance(thresholds, Mapping) else {v: thresholds for v in names}
    unknown = [v for v in by_variable if v not in set(names)]
    if unknown:
        raise ValueError(f"thresholds name {unknown!r}, not predictands of the hindcast ({names!r})")
    values = list(dict.fromkeys(float(t) for ts in by_variable.values() for t in ts))
    labels = [f"> {t:g}" for t in values] + [f"> q{q:g}" for q in quantiles]
    kinds: list[tuple[str, float]] = ([("value", t) for t in values] + [("quantile", float(q)) for q in quantiles])
    if at_left_limit:
        labels.append("<= left limit")
        kinds.append(("left", np.nan))
    if not kinds:
        raise ValueError("no events: give thresholds, quantiles or at_left_limit=True")
    bad = [q for q in quantiles if not 0 < q < 1]
    if bad:
        raise ValueError(f"quantiles lie strictly between 0 and 1, got {bad}")
    n_ev = len(kinds)
    shape = (n_tasks, n_ev, n_periods, n_vars)
    prob, clim, outcome, threshold = (np.full(shape, np.nan) for _ in range(4))
    for i in range(n_tasks):
        for j in range(n_vars):
            y = a["observed"][i, :, j]
            fc, cl = a["forecast"][i, :, j], a["climatology"][i, :, j]
            for e, (kind, value) in enumerate(kinds):
                if kind == "value" and value not in {float(t) for t in by_variable.get(names[j], ())}:
                    continue
                if kind == "left":
                    lo = a["left"][i, j]
                    if not np.isfinite(lo):
                        continue
                    p_f, _ = v.censored_probability(fc, lo)
                    p_c, _ = v.censored_probability(cl, lo)
                    o = np.where(np.isnan(y), np.nan, (y <= lo).astype(float))
                    t = np.full(n_periods, lo)
                else:
                    t = (np.full(n_periods, value) if kind == "value"
                         else _leave_one_out(y, lambda r, q=value: np.quantile(r, q) if r.size else np.nan, 1)[:, 0])
                    p_f = v.exceedance_probability(fc, t)
                    p_c = v.exceedance_probability(cl, t)
                    with np.errstate(invalid="ignore"):
                        o = np.where(np.isnan(y) | np.isnan(t), np.nan, (y > t).astype(float))
                known = ~np.isnan(o)
                prob[i, e, :, j] = np.where(known, p_f, np.nan)
                clim[i, e, :, j] = np.where(known, p_c, np.nan)
                outcome[i, e, :, j] = o
                threshold[i, e, :, j] = t
    bs_f, bs_c = (prob - outcome) ** 2, (clim - outcome) ** 2
    per = (n_tasks, n_ev, n_vars)
    brier, brier_c, roc, n_events = (np.full(per, np.nan) for _ in range(4))
    freq, mean_p, count = np.full((*per, bins), np.nan), np.full((*per, bins), np.nan), np.zeros((*per, bins), np.int64)
    for idx in np.ndindex(*per):
        i, e, j = idx
        p, o, c = prob[i, e, :, j], outcome[i, e, :, j], clim[i, e, :, j]
        if np.isnan(o).all():
            continue
        brier[idx], brier_c[idx] = v.brier(p, o), v.brier(c, o)
        roc[idx] = v.roc_area(p, o)
        n_events[idx] = np.nansum(o)
        table = v.reliability_table(p, o, bins)
        freq[idx], mean_p[idx], count[idx] = table["observed_frequency"], table["mean_probability"], table["count"]
    with np.errstate(invalid="ignore", divide="ignore"):
        skill = np.where(brier_c > 0, 1.0 - brier / brier_c, np.nan)
    t3, t4 = ("_", "event", "variable"), ("_", "event", "period", "variable")
    bin_dims = ("_", "event", "variable", "bin")
    data = dict(probability=(t4, prob), climatology_probability=(t4, clim), outcome=(t4, outcome),
                threshold=(t4, threshold), brier_by_period=(t4, bs_f), brier_climatology_by_period=(t4, bs_c),
                brier=(t3, brier), brier_climatology=(t3, brier_c), brier_skill=(t3, skill), roc_area=(t3, roc),
                n_events=(t3, n_events), mean_probability=(bin_dims, mean_p),
                observed_frequency=(bin_dims, freq), count=(bin_dims, count))
    edges = np.linspace(0, 1, bins + 1)
    coords = {"event": labels, "variable": hindcast["variable"].values,
              "bin": (edges[:-1] + edges[1:]) / 2}
    return _dataset(data, coords, task, hindcast)


def tercile_scores(hindcast: xr.Dataset) -> xr.Dataset:
    """Tercile forecasts and their ranked probability scores.

    In each period the tercile edges come from the other periods' records
    (a censored one at its limit), and the forecast's and the climatology's
    probabilities of the three categories ("below": at or under the lower
    edge, "middle", "above": over the upper edge) from their censored
    members. Rule at a limit: where a third or more of the other records sit
    at the left limit, the lower edge is the limit and "below" means "at the
    limit" (its climatological frequency is then above a third); where two
    thirds or more do, the middle category is empty too. The same holds at a
    right limit, with "above" meaning "at the limit"
    (:func:`zavmodel.scores.tercile_edges`).

    Parameters
    ----------
    hindcast : xarray.Dataset
        A hindcast of :func:`leave_one_out` or :func:`open_hindcast`, of one
        table or of a collection.

    Returns
    -------
    xarray.Dataset
        ``probability`` and ``climatology_probability`` (period, variable,
        category), ``category`` observed (period, variable; -1 where
        missing), ``edges`` (period, variable, edge), ``rps_by_period`` and
        ``rps_climatology_by_period``, and per variable ``rps``,
        ``rps_climatology`` and ``rpss``; of a collection first over its
        task dimension. The RPS is the unscaled sum over the categories of
        the squared differences of cumulative probabilities.

    Examples
    --------
    >>> from zavmodel import Model
    >>> from zavmodel.hindcast import leave_one_out, tercile_scores
    >>> from zavmodel.datasets import example_table
    >>> table = example_table()
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> hindcast = leave_one_out(table, "flow", model, progress=False)
    >>> t = tercile_scores(hindcast)
    >>> t["probability"].sizes["category"]
    3
    """
    task, a = _arrays(hindcast)
    n_tasks, n_periods, n_vars, _ = a["forecast"].shape
    prob = np.full((n_tasks, n_periods, n_vars, 3), np.nan)
    clim = prob.copy()
    edges = np.full((n_tasks, n_periods, n_vars, 2), np.nan)
    cat = np.full((n_tasks, n_periods, n_vars), -1, np.int64)
    for i in range(n_tasks):
        for j in range(n_vars):
            lo, hi = a["left"][i, j], a["right"][i, j]
            y = a["observed"][i, :, j]
            e = _leave_one_out(y, lambda r, lo=lo, hi=hi: v.tercile_edges(r, lo, hi), 2)
            edges[i, :, j] = e
            prob[i, :, j] = v.tercile_probabilities(a["forecast"][i, :, j], e, hi)
            clim[i, :, j] = v.tercile_probabilities(a["climatology"][i, :, j], e, hi)
            cat[i, :, j] = np.where(np.isnan(e).any(axis=1), -1, v.tercile_category(y, e, hi))
    missing = cat < 0
    prob[missing], clim[missing] = np.nan, np.nan
    rps_f, rps_c = v.rps(prob, cat), v.rps(clim, cat)
    mean_f = np.nanmean(np.where(missing, np.nan, rps_f), axis=1)
    mean_c = np.nanmean(np.where(missing, np.nan, rps_c), axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        skill = np.where(mean_c > 0, 1.0 - mean_f / mean_c, np.nan)
    pv, pvc = ("_", "period", "variable"), ("_", "period", "variable", "category")
    data = dict(probability=(pvc, prob), climatology_probability=(pvc, clim), category_observed=(pv, cat),
                edges=(("_", "period", "variable", "edge"), edges), rps_by_period=(pv, rps_f),
                rps_climatology_by_period=(pv, rps_c), rps=(("_", "variable"), mean_f),
                rps_climatology=(("_", "variable"), mean_c), rpss=(("_", "variable"), skill))
    coords = {"variable": hindcast["variable"].values, "category": _CATEGORIES, "edge": ["lower", "upper"]}
    return _dataset(data, coords, task, hindcast)


# ------------------------------------------------------------ confidence

#: Each skill score that :func:`confidence` bounds, with the per-period scores
#: of the forecast and of the reference it is made of.
SKILLS = (("crpss", "crps_forecast_by_period", "crps_climatology_by_period"),
           ("brier_skill", "brier_by_period", "brier_climatology_by_period"),
           ("rpss", "rps_by_period", "rps_climatology_by_period"))


def _period_last(da: xr.DataArray) -> xr.DataArray:
    return da.transpose(*[d for d in da.dims if d != "period"], "period")


def confidence(scores: xr.Dataset, *more: xr.Dataset, draws: int = 1000, block: int = 1,
               level: float = 0.9, seed: int | None = 0) -> xr.Dataset:
    """Confidence in skill from a seeded block bootstrap of the periods.

    Each draw resamples the periods in circular blocks of ``block``
    consecutive periods (e.g. years), the same periods for every task,
    variable and score of the draw, so that fractions over a network keep
    the dependence between its sites; a skill score of a draw is
    1 − Σ score / Σ reference over the resampled periods.

    Parameters
    ----------
    scores : xarray.Dataset
        From :func:`zavmodel.hindcast.score` (its per-period CRPS gives
        ``crpss``), or from :func:`events` (``brier_skill``) or
        :func:`tercile_scores` (``rpss``); ``more`` gives further ones of the same
        hindcast, resampled with the same draws.
    *more : xarray.Dataset
        Further scores of the same hindcast, as ``scores``.
    draws : int, default 1000
        Bootstrap draws.
    block : int, default 1
        Block length, in periods.
    level : float, default 0.9
        The probability of the central intervals.
    seed : int or None, default 0
        The seed of the draws' periods.

    Returns
    -------
    xarray.Dataset
        For each skill found: ``<skill>_low`` and ``<skill>_high`` (the
        interval) and ``<skill>_p_value``, the one-sided p-value of "no
        skill" ((1 + draws at or below 0) / (1 + draws)).

    Raises
    ------
    ValueError
        If the scores come from hindcasts of different periods.

    Examples
    --------
    >>> from zavmodel import Model
    >>> from zavmodel.hindcast import leave_one_out, confidence, score, tercile_scores
    >>> from zavmodel.datasets import example_table
    >>> table = example_table()
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> hindcast = leave_one_out(table, "flow", model, progress=False)
    >>> c = confidence(score(hindcast), tercile_scores(hindcast), draws=200)
    >>> sorted(c.data_vars)[:3]
    ['crpss_high', 'crpss_low', 'crpss_p_value']
    """
    parts = (scores, *more)
    n = {p.sizes["period"] for p in parts}
    if len(n) != 1:
        raise ValueError("the scores come from hindcasts of different periods")
    indices = v.block_bootstrap(n.pop(), draws, block, seed)
    out = xr.Dataset()
    for part in parts:
        for name, score_name, ref_name in SKILLS:
            if score_name not in part:
                continue
            s, r = _period_last(part[score_name]), _period_last(part[ref_name])
            d = v.bootstrap_skill(s.values, r.values, indices)
            lo, hi = v.interval(d, level)
            dims, coords = s.dims[:-1], {c: s.coords[c] for c in s.coords if "period" not in s.coords[c].dims}
            out[f"{name}_low"] = xr.DataArray(lo, dims=dims, coords=coords)
            out[f"{name}_high"] = xr.DataArray(hi, dims=dims, coords=coords)
            out[f"{name}_p_value"] = xr.DataArray(v.p_no_skill(d), dims=dims, coords=coords)
    out.attrs.update(draws=draws, block=block, level=level, seed=-1 if seed is None else seed)
    return out


def compare(scores: xr.Dataset, other: xr.Dataset, *, draws: int = 1000, block: int = 1, level: float = 0.9,
            seed: int | None = 0, alpha: float = 0.05) -> xr.Dataset:
    """Paired comparison of two hindcasts of the same records (two
    candidates, or a merge against its best candidate) by their scores
    (:func:`zavmodel.hindcast.score`).

    Parameters
    ----------
    scores : xarray.Dataset
        The scores of one hindcast (:func:`score`).
    other : xarray.Dataset
        The scores of the other, of the same records.
    draws : int, default 1000
        Bootstrap draws.
    block : int, default 1
        Block length, in periods.
    level : float, default 0.9
        The probability of the central interval.
    seed : int or None, default 0
        The seed of the draws' periods.
    alpha : float, default 0.05
        The significance level of the sign test.

    Returns
    -------
    xarray.Dataset
        ``skill`` = 1 − Σ CRPS(scores) / Σ CRPS(other) over the periods both
        scored (above 0: ``scores`` is better), its bootstrap interval
        ``skill_low``, ``skill_high`` and ``p_value`` of "no better"
        (resampled as :func:`confidence`), and the sign test of DelSole and
        Tippett (2016): ``sign_walk`` (periods where ``scores`` has the
        lower CRPS less those where ``other`` has), ``sign_bound`` (its
        bound at ``alpha``) and ``significantly_different``.

    Raises
    ------
    ValueError
        If the two scores differ in shape.

    Examples
    --------
    >>> from zavmodel import Model
    >>> from zavmodel.hindcast import leave_one_out, compare, score
    >>> from zavmodel.datasets import example_table
    >>> table = example_table()
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> hindcast = leave_one_out(table, "flow", model, progress=False)
    >>> other = leave_one_out(table, "flow", Model(burn_in=50, chain_length=300, chains=2, seed=2,
    ...                                            check_convergence=False), progress=False)
    >>> compare(score(hindcast), score(other), draws=200)["skill"].dims
    ('variable',)
    """
    a = _period_last(scores["crps_forecast_by_period"])
    b = _period_last(other["crps_forecast_by_period"]).transpose(*a.dims)
    if a.shape != b.shape:
        raise ValueError(f"the two hindcasts' scores differ in shape: {dict(a.sizes)} and {dict(b.sizes)}")
    indices = v.block_bootstrap(a.sizes["period"], draws, block, seed)
    d = v.bootstrap_skill(a.values, b.values, indices)
    lo, hi = v.interval(d, level)
    from scipy import stats

    both = ~(np.isnan(a.values) | np.isnan(b.values))
    walk = ((a.values < b.values) & both).sum(-1) - ((b.values < a.values) & both).sum(-1)
    bound = stats.norm.ppf(1 - alpha / 2) * np.sqrt(both.sum(-1))
    dims, coords = a.dims[:-1], {c: a.coords[c] for c in a.coords if "period" not in a.coords[c].dims}
    out = {"skill": v.ratio_skill(a.values, b.values), "skill_low": lo, "skill_high": hi,
           "p_value": v.p_no_skill(d), "sign_walk": walk, "sign_bound": bound,
           "significantly_different": np.abs(walk) > bound}
    return xr.Dataset({k: xr.DataArray(x, dims=dims, coords=coords) for k, x in out.items()})


# ------------------------------------------------------------ network


#: The classes :func:`network_summary` counts.
CLASSES = ("skilful", "significantly_skilful", "reliable", "sharper", "reliable_and_sharper")


def network_summary(scores: xr.Dataset, confident: xr.Dataset | None = None, *,
                    level: float = 0.05) -> xr.Dataset:
    """Classes of each task and variable of a hindcast and their fractions.

    Per task and variable: ``skilful`` (CRPSS above 0),
    ``significantly_skilful`` (p-value of "no skill" below ``level``, from
    ``confident``, :func:`confidence`; computed with its defaults if not
    given), ``reliable`` (the PIT's KS distance inside the Kolmogorov band),
    ``sharper`` (90 % intervals narrower than climatology's on average) and
    ``reliable_and_sharper``; per variable ``fraction_<class>`` over the
    tasks (over the tasks scored).

    Parameters
    ----------
    scores : xarray.Dataset
        The scores of a hindcast (:func:`score`), of a collection or of one
        table.
    confident : xarray.Dataset, optional
        Its :func:`confidence`; computed with the defaults if not given.
    level : float, default 0.05
        The p-value below which skill is significant.

    Returns
    -------
    xarray.Dataset
        The classes, as bool, per task and variable, and their fractions
        per variable.

    Examples
    --------
    >>> from zavmodel import Model
    >>> from zavmodel.datasets import example_network
    >>> from zavmodel.hindcast import leave_one_out, network_summary, score
    >>> sites = example_network()
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> hindcast = leave_one_out(sites, "flow", model, progress=False)
    >>> summary = network_summary(score(hindcast))
    >>> float(summary["fraction_reliable"].sel(variable="flow")) <= 1
    True
    """
    confident = confidence(scores) if confident is None else confident
    c = v.classes(scores["crpss"].values, confident["crpss_p_value"].transpose(*scores["crpss"].dims).values,
                  scores["reliable"].values, scores["sharpness_90"].values, level)
    dims = scores["crpss"].dims
    coords = {k: scores["crpss"].coords[k] for k in scores["crpss"].coords}
    out = xr.Dataset({name: xr.DataArray(c[name], dims=dims, coords=coords) for name in CLASSES})
    task = [d for d in dims if d != "variable"]
    scored = ~np.isnan(scores["crpss"])
    for name in CLASSES:
        out[f"fraction_{name}"] = out[name].where(scored).mean(task) if task else out[name].astype(float)
    out.attrs["level"] = level
    return out
