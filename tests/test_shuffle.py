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


def _small():
    rng = np.random.default_rng(1)
    template = xr.DataArray(rng.normal(size=(8, 2)), dims=("period", "task"),
                            coords={"period": np.arange(2000, 2008), "task": ["a", "b"]})
    members = xr.DataArray(rng.normal(size=(8, 2)), dims=("member", "task"), coords={"task": ["a", "b"]})
    return members, template


# (what is wrong, the call on the small arrays, the message's words)
SHUFFLE_REFUSALS = [
    ("members a NumPy array", lambda m, t: schaake_shuffle(m.values, t, dims=("task",)),
     "members must be an xarray DataArray"),
    ("a Dataset without forecast", lambda m, t: schaake_shuffle(m.to_dataset(name="flow"), t, dims=("task",)),
     "members is a Dataset without 'forecast'"),
    ("template a NumPy array", lambda m, t: schaake_shuffle(m, t.values, dims=("task",)),
     "template must be an xarray DataArray"),
    ("unknown member_dim", lambda m, t: schaake_shuffle(m, t, dims=("task",), member_dim="ens"),
     "member_dim='ens' is not a dimension of the members"),
    ("members linked", lambda m, t: schaake_shuffle(m, t.rename(task="member"), dims=("member",)),
     "hold the member dimension"),
    ("unknown period_dim", lambda m, t: schaake_shuffle(m, t, dims=("task",), period_dim="year"),
     "pass period_dim="),
    ("labels not in the template", lambda m, t: schaake_shuffle(m, t.assign_coords(task=["a", "c"]), dims=("task",)),
     "the template has no records of task ['b']"),
    ("repeated labels", lambda m, t: schaake_shuffle(m, t.assign_coords(task=["a", "a"]), dims=("task",)),
     "the labels along 'task' repeat"),
    ("no periods", lambda m, t: schaake_shuffle(m, t.isel(period=slice(0, 0)), dims=("task",)),
     "the template has no 'period'"),
    ("no members", lambda m, t: schaake_shuffle(m.isel(member=slice(0, 0)), t, dims=("task",)),
     "the members have no 'member'"),
    ("a seed of text", lambda m, t: schaake_shuffle(m, t, dims=("task",), seed="x"), "seed must be an int"),
    ("a negative seed", lambda m, t: schaake_shuffle(m, t, dims=("task",), seed=-1), "seed must be an int >= 0"),
    ("a hindcast's only period", lambda m, t: schaake_shuffle(m.expand_dims(period=[2000]), t.isel(period=[0]),
                                                              dims=("task",)),
     "no period but the hindcast's own (2000)"),
    ("a margin without records", lambda m, t: schaake_shuffle(m, t.where(t["task"] == "a"), dims=("task",)),
     "no record of margin 1: give it records"),
]


@pytest.mark.parametrize(("call", "message"), [c[1:] for c in SHUFFLE_REFUSALS], ids=[c[0] for c in SHUFFLE_REFUSALS])
def test_each_bad_input_of_the_shuffle_is_one_line_naming_it(call, message):
    members, template = _small()
    with pytest.raises((TypeError, ValueError)) as caught:
        call(members, template)
    assert message in str(caught.value) and "\n" not in str(caught.value)


def test_one_linked_dimension_may_be_named_alone():
    members, template = _small()
    xr.testing.assert_identical(schaake_shuffle(members, template, dims="task", seed=2),
                                schaake_shuffle(members, template, dims=("task",), seed=2))

