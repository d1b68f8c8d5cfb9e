"""Members linked across a network: the Schaake shuffle (Clark et al. 2004).

Tables fitted apart give each site (variable, lead time) members drawn
independently of the others': their sum over a basin is too narrow wherever
the sites' flows are correlated. The shuffle keeps each margin's members as
a set and reorders them so that their ranks across the linked dimensions
follow those of historical records: member m of every margin takes the rank
that the template's m-th drawn period has in that margin.

    >>> linked = schaake_shuffle(fc["forecast"], records, dims=("task",))
    >>> scores = linked_scores(hindcast_linked, dims=("task",))     # energy and variogram scores
"""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from typing import Any

import numpy as np
import xarray as xr

from zavmodel._seeds import spawned_rng
from zavmodel._validation import check_int

__all__ = ["linked_scores", "schaake_shuffle"]


def _template_ranks(template: np.ndarray, n_members: int, rng: np.random.Generator) -> np.ndarray:
    """(member, margin) ranks 0..M-1 of the template's periods drawn for M
    members: each period ``M // N`` times and a random choice of the rest
    once more (all of them, in a random order, when M = N); ties (values
    at a limit, repeated periods) broken at random, a missing record
    given the value of a random other period of its margin."""
    n_periods, width = template.shape
    values = template.copy()
    for j in range(width):
        missing = np.isnan(values[:, j])
        if missing.all():
            raise ValueError(f"the template has no record of margin {j}: give it records of every linked margin")
        if missing.any():
            values[missing, j] = rng.choice(values[~missing, j], size=int(missing.sum()))
    repeats, rest = divmod(n_members, n_periods)
    rows = np.concatenate([np.tile(np.arange(n_periods), repeats),
                           rng.choice(n_periods, size=rest, replace=False)])
    rows = rng.permutation(rows)
    drawn = values[rows]
    ties = rng.random(drawn.shape)
    ranks = np.empty(drawn.shape, dtype=np.intp)
    for j in range(width):
        order = np.lexsort((ties[:, j], drawn[:, j]))
        ranks[order, j] = np.arange(n_members)
    return ranks


def schaake_shuffle(members: xr.DataArray | xr.Dataset, template: xr.DataArray, *, dims: Sequence[Hashable],
                    seed: int = 0, member_dim: Hashable = "member",
                    period_dim: Hashable = "period") -> xr.DataArray | xr.Dataset:
    """Members reordered across the linked ``dims`` after the ranks of a
    template of historical records (the Schaake shuffle).

    Parameters
    ----------
    members : xarray.DataArray, or a Dataset with ``forecast``
        Ensembles over ``member_dim`` and the linked ``dims`` (tasks,
        variables, cases standing for lead times), and any other dimension,
        whose ensembles are linked apart. Of a hindcast (a ``period_dim``
        among the others), each period is linked after the template without
        that period. A Dataset (a network forecast, a hindcast) comes back
        with its ``forecast`` linked.
    template : xarray.DataArray
        Historical records over ``period_dim`` and the linked ``dims``
        (censored values at their limit, NaN where missing), with the same
        labels along them.
    dims : sequence of names
        The linked dimensions.
    seed : int
        Seeds which periods are drawn and how ties are broken: the same
        seed links the same way.
    member_dim : hashable, default "member"
        The members' dimension.
    period_dim : hashable, default "period"
        The template's period dimension (and a hindcast's).

    Returns
    -------
    xarray.DataArray or xarray.Dataset
        Like ``members``: each margin's members the same set (sorted, the
        same values), and their ranks across the linked dimensions those of
        the drawn template (for a template of as many periods as members
        and without ties, exactly the template's ranks).

    Raises
    ------
    ValueError
        If a linked dimension is not one of both the members and the
        template, the template has other dimensions than ``period_dim`` and
        the linked ones, or a margin of the template has no record.

    Examples
    --------
    >>> import numpy as np
    >>> import xarray as xr
    >>> from zavmodel.forecasts import schaake_shuffle
    >>> rng = np.random.default_rng(0)
    >>> sites = ["a", "b"]
    >>> template = xr.DataArray(rng.normal(size=(30, 2)), dims=("period", "task"),
    ...                         coords={"period": np.arange(30), "task": sites})
    >>> members = xr.DataArray(rng.normal(size=(30, 2)), dims=("member", "task"), coords={"task": sites})
    >>> linked = schaake_shuffle(members, template, dims=("task",), seed=1)
    >>> bool((np.sort(linked.values, axis=0) == np.sort(members.values, axis=0)).all())
    True
    >>> def rank_pairs(a):
    ...     return sorted(map(tuple, a.argsort(axis=0).argsort(axis=0).tolist()))
    >>> rank_pairs(linked.values) == rank_pairs(template.values)    # as many members as periods
    True
    """
    if isinstance(members, xr.Dataset):
        if "forecast" not in members:
            raise ValueError(f"members is a Dataset without 'forecast' (it holds {list(members.data_vars)}); "
                             f"give the Dataset of a forecast or hindcast, or its ensembles as a DataArray")
        return members.assign(forecast=schaake_shuffle(members["forecast"], template, dims=dims, seed=seed,
                                                       member_dim=member_dim, period_dim=period_dim))
    if not isinstance(members, xr.DataArray):
        raise TypeError(f"members must be an xarray DataArray or a Dataset with 'forecast', got "
                        f"{type(members).__name__}")
    if not isinstance(template, xr.DataArray):
        raise TypeError(f"template must be an xarray DataArray of records over {period_dim!r} and the linked "
                        f"dimensions, got {type(template).__name__}")
    check_int("seed", seed, least=0)
    dims = [dims] if isinstance(dims, str) else list(dims)
    if member_dim not in members.dims:
        raise ValueError(f"member_dim={member_dim!r} is not a dimension of the members {members.dims}; pass the "
                         f"name of their members' dimension")
    if member_dim in dims or period_dim in dims:
        raise ValueError(f"dims {dims!r} hold the {'member' if member_dim in dims else 'period'} dimension; "
                         f"link other dimensions (tasks, variables, lead times)")
    missing = [d for d in dims if d not in members.dims or d not in template.dims]
    if missing:
        raise ValueError(f"the linked dimensions {missing!r} are not dimensions of both the members "
                         f"{members.dims} and the template {template.dims}")
    if period_dim not in template.dims or set(template.dims) != {period_dim, *dims}:
        raise ValueError(f"the template is over {period_dim!r} and the linked dimensions {dims!r}, got "
                         f"{template.dims}; pass period_dim= or select the template's other dimensions")
    if members.sizes[member_dim] == 0:
        raise ValueError(f"the members have no {member_dim!r}: give ensembles of at least one member")
    if template.sizes[period_dim] == 0:
        raise ValueError(f"the template has no {period_dim!r}: give it the records of at least one period")
    for d in dims:
        if d in members.coords and d in template.coords:
            if not template.indexes[d].is_unique or not members.indexes[d].is_unique:
                raise ValueError(f"the labels along {d!r} repeat; give each margin a label of its own")
            absent = [v for v in members[d].values.tolist() if v not in set(template[d].values.tolist())]
            if absent:
                raise ValueError(f"the template has no records of {d} {absent!r} of the members; give it "
                                 f"records of every linked margin")
    template = template.sel({d: members[d].values for d in dims if d in members.coords and d in template.coords})
    outer = [d for d in members.dims if d not in (*dims, member_dim)]
    stacked = members.transpose(*outer, member_dim, *dims)
    values = np.asarray(stacked.values, dtype=np.float64)
    n_members = values.shape[len(outer)]
    blocks = values.reshape(-1, n_members, int(np.prod([members.sizes[d] for d in dims])))
    records = np.asarray(template.transpose(period_dim, *dims).values, dtype=np.float64).reshape(
        template.sizes[period_dim], -1)
    hindcast = period_dim in outer
    labels = template[period_dim].to_index()
    outer_index = (np.stack(np.unravel_index(np.arange(blocks.shape[0]), [members.sizes[d] for d in outer]), -1)
                   if outer else np.zeros((1, 0), dtype=int))
    out = np.empty_like(blocks)
    for k, block in enumerate(blocks):
        use = records
        if hindcast:
            period = members[period_dim].values[outer_index[k][outer.index(period_dim)]]
            use = records[labels != period]
            if not len(use):
                raise ValueError(f"the template has no {period_dim} but the hindcast's own ({period}), which "
                                 f"its link leaves out; give the template records of other periods")
        ranks = _template_ranks(use, n_members, spawned_rng(seed, k))
        ordered = np.sort(block, axis=0)
        out[k] = np.take_along_axis(ordered, ranks, axis=0)
    return stacked.copy(data=out.reshape(values.shape)).transpose(*members.dims)


def linked_scores(hindcast: xr.Dataset, *, dims: Sequence[Hashable], p: float = 0.5) -> xr.Dataset:
    """The energy and variogram scores (``scoringrules.es_ensemble`` and
    ``vs_ensemble``, order ``p``) of a hindcast's forecasts and of its
    climatology over the linked ``dims`` (of a collection, ``("task",)``,
    and ``"variable"`` too to link its predictands), members and records
    censored at the limits. A period is scored where every linked record
    and forecast is there; ``n_scored`` counts them.

    Parameters
    ----------
    hindcast : xarray.Dataset
        A hindcast over ``period``, with ``forecast`` and ``climatology``
        members over ``member`` and ``observed`` records (and
        ``left_limit``, ``right_limit`` to censor them).
    dims : sequence of names
        The linked dimensions, scored together.
    p : float, default 0.5
        The order of the variogram score.

    Returns
    -------
    xarray.Dataset
        ``energy_forecast``, ``energy_climatology``, ``variogram_forecast``,
        ``variogram_climatology`` (means over the scored periods),
        ``energy_skill`` and ``variogram_skill`` (1 - forecast /
        climatology), ``n_scored``, and the scores by period.

    Examples
    --------
    >>> import numpy as np
    >>> import xarray as xr
    >>> from zavmodel.forecasts import linked_scores
    >>> rng = np.random.default_rng(0)
    >>> dims = ("task", "period", "member")
    >>> coords = {"task": ["a", "b"], "period": np.arange(30)}
    >>> hindcast = xr.Dataset({"forecast": (dims, rng.normal(size=(2, 30, 50))),
    ...                        "climatology": (dims, rng.normal(size=(2, 30, 50))),
    ...                        "observed": (("task", "period"), rng.normal(size=(2, 30)))}, coords=coords)
    >>> scores = linked_scores(hindcast, dims=("task",))
    >>> int(scores["n_scored"])
    30
    >>> bool(scores["energy_forecast"] > 0)
    True
    """
    import scoringrules as sr

    dims = list(dims)
    left: xr.DataArray | float
    right: xr.DataArray | float
    if "left_limit" in hindcast:
        left, right = hindcast["left_limit"], hindcast["right_limit"]
    else:
        left, right = -np.inf, np.inf
    outer = [d for d in hindcast["forecast"].dims if d not in (*dims, "member")]

    def censored(name: str) -> xr.DataArray:
        return hindcast[name].clip(left, right)

    def stack(a: xr.DataArray, member: bool) -> np.ndarray:
        order = [*outer, "member", *dims] if member else [*outer, *dims]
        a = a.transpose(*order)
        return np.asarray(a.values, dtype=np.float64).reshape(
            *a.shape[:len(outer) + member], -1)

    observed = stack(censored("observed"), False)
    out: dict[str, Any] = {}
    complete = np.isfinite(observed).all(-1)
    for name in ("forecast", "climatology"):
        ensemble = stack(censored(name), True)
        ok = complete & np.isfinite(ensemble).all((-1, -2))
        obs = np.where(ok[..., None], observed, 0.0)
        ens = np.where(ok[..., None, None], ensemble, 0.0)
        es = np.where(ok, np.asarray(sr.es_ensemble(obs, ens)), np.nan)
        vs = np.where(ok, np.asarray(sr.vs_ensemble(obs, ens, p=p)), np.nan)
        out[f"energy_{name}_by_period"] = (outer, es)
        out[f"variogram_{name}_by_period"] = (outer, vs)
        complete = ok
    coords = {d: hindcast[d] for d in outer if d in hindcast.coords}
    result = xr.Dataset(out, coords=coords)
    scored = result["energy_forecast_by_period"].notnull() & result["energy_climatology_by_period"].notnull()
    for kind in ("energy", "variogram"):
        for name in ("forecast", "climatology"):
            result[f"{kind}_{name}"] = result[f"{kind}_{name}_by_period"].where(scored).mean("period")
        result[f"{kind}_skill"] = 1 - result[f"{kind}_forecast"] / result[f"{kind}_climatology"]
    result["n_scored"] = scored.sum("period")
    return result
