"""The Schaake shuffle: margins kept as sets, ranks across the linked
dimensions those of the template, and the scores of linked members."""

import numpy as np
import pytest
import xarray as xr
from scipy import stats

from zavmodel.forecasts import linked_scores, schaake_shuffle

pytest.importorskip("scoringrules")


def _reference(members, template):
    """The shuffle of Clark et al. (2004) for as many template periods as
    members: margin j's sorted members in the order of template column j's
    ranks."""
    ranks = np.argsort(np.argsort(template, axis=0), axis=0)
    return np.take_along_axis(np.sort(members, axis=0), ranks, axis=0)


def _by_first_margin(a):
    """The rows in the order of their first margin: equal for two orders of
    the same linked members."""
    return a[np.argsort(a[:, 0], kind="stable")]


def _arrays(n_members=50, sites=4, variables=2, seed=0):
    rng = np.random.default_rng(seed)
    members = xr.DataArray(rng.gamma(2.0, size=(sites, n_members, variables)), dims=("task", "member", "variable"),
                           coords={"task": list("abcd")[:sites], "variable": ["flow", "rain"][:variables]})
    cov = 0.7 + 0.3 * np.eye(sites * variables)
    records = rng.multivariate_normal(np.zeros(sites * variables), cov, size=n_members)
    template = xr.DataArray(records.reshape(n_members, sites, variables), dims=("period", "task", "variable"),
                            coords={"period": np.arange(1980, 1980 + n_members), "task": members["task"],
                                    "variable": members["variable"]})
    return members, template


def test_a_template_without_ties_gives_its_ranks_exactly():
    members, template = _arrays()
    linked = schaake_shuffle(members, template, dims=("task", "variable"), seed=1)
    flat = linked.transpose("member", "task", "variable").values.reshape(50, -1)
    given = members.transpose("member", "task", "variable").values.reshape(50, -1)
    records = template.transpose("period", "task", "variable").values.reshape(50, -1)
    assert np.array_equal(np.sort(flat, axis=0), np.sort(given, axis=0))  # each margin the same set
    assert np.array_equal(_by_first_margin(flat), _by_first_margin(_reference(given, records)))
    np.testing.assert_allclose(stats.spearmanr(flat).statistic, stats.spearmanr(records).statistic, atol=1e-12)


def test_linking_some_dimensions_leaves_the_others_apart():
    members, template = _arrays()
    linked = schaake_shuffle(members, template.isel(variable=0, drop=True), dims=("task",), seed=1)
    for v in range(2):
        flat = linked.isel(variable=v).transpose("member", "task").values
        records = template.isel(variable=0).transpose("period", "task").values
        given = members.isel(variable=v).transpose("member", "task").values
        assert np.array_equal(_by_first_margin(flat), _by_first_margin(_reference(given, records)))


def test_ties_at_a_limit_are_broken_reproducibly_from_the_seed():
    members, template = _arrays()
    at_zero = template.clip(min=0.0)  # about half the records at the limit
    one, again, other = (schaake_shuffle(members, at_zero, dims=("task", "variable"), seed=s) for s in (1, 1, 2))
    assert np.array_equal(one.values, again.values) and not np.array_equal(one.values, other.values)
    assert np.array_equal(np.sort(one.values, axis=1), np.sort(members.values, axis=1))


def test_each_period_of_a_hindcast_is_linked_without_its_own_record():
    members, template = _arrays(n_members=30)
    periods = template["period"].values
    hindcast = xr.concat([members.isel(member=slice(0, 29))] * 30, dim=xr.Variable("period", periods))
    linked = schaake_shuffle(hindcast, template, dims=("task", "variable"))
    for k in (0, 17, 29):
        flat = linked.isel(period=k).transpose("member", "task", "variable").values.reshape(29, -1)
        given = hindcast.isel(period=k).transpose("member", "task", "variable").values.reshape(29, -1)
        records = np.delete(template.transpose("period", "task", "variable").values.reshape(30, -1), k, axis=0)
        assert np.array_equal(_by_first_margin(flat), _by_first_margin(_reference(given, records)))


def test_linked_members_of_correlated_sites_score_better():
    """Six sites correlated 0.8 with standard normal margins, forecast by
    independent draws of the right margins (200 members) over 60 periods,
    then linked after the other periods' records. The variogram score of
    the unlinked members is more than twice the linked ones' here (5.7 and
    2.3), far beyond its Monte Carlo error over 60 periods; the energy score, less
    sensitive to dependence, must not get worse."""
    rng = np.random.default_rng(5)
    sites, periods, n_members = 6, 60, 200
    cov = 0.2 * np.eye(sites) + 0.8
    observed = rng.multivariate_normal(np.zeros(sites), cov, size=periods)
    forecast = rng.normal(size=(sites, periods, n_members, 1))
    climatology = rng.normal(size=(sites, periods, n_members, 1))
    coords = {"task": [f"s{i}" for i in range(sites)], "period": np.arange(periods), "variable": ["flow"]}
    hindcast = xr.Dataset({"forecast": (("task", "period", "member", "variable"), forecast),
                           "climatology": (("task", "period", "member", "variable"), climatology),
                           "observed": (("task", "period", "variable"), observed.T[..., None])}, coords=coords)
    template = hindcast["observed"].isel(variable=0, drop=True).transpose("period", "task")
    linked = schaake_shuffle(hindcast, template, dims=("task",), seed=3)
    before, after = (linked_scores(h, dims=("task",)).squeeze("variable") for h in (hindcast, linked))
    assert float(after["variogram_forecast"]) < 0.9 * float(before["variogram_forecast"])
    assert float(after["energy_forecast"]) <= float(before["energy_forecast"]) * 1.01
    assert int(after["n_scored"]) == periods
