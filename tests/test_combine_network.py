"""Candidates weighed and merged over a collection, task by task."""

import numpy as np
import pandas as pd
import pytest

from zavmodel import Model, combine
from zavmodel.forecasts import forecast_network
from zavmodel.hindcast import leave_one_out, score

pytest.importorskip("scoringrules")

MODEL = Model(burn_in=10, chain_length=110, chains=2, seed=3, left={"y": -1.0}, check_convergence=False)


def _table(seed, start, periods):
    rng = np.random.default_rng(seed)
    x, w = rng.normal(size=(2, periods))
    return pd.DataFrame({"x": x, "w": w, "y": 0.8 * x + 0.3 * w + 0.5 * rng.normal(size=periods)},
                        index=pd.RangeIndex(start, start + periods, name="year"))


TABLES = {"Rhine": _table(0, 1990, 14), "Meuse": _table(1, 1992, 11)}
CANDIDATES = {"x": ["x", "y"], "w": ["w", "y"]}


@pytest.fixture(scope="module", params=["memory", "store"])
def hindcasts(request, tmp_path_factory):
    where = tmp_path_factory.mktemp("candidates")
    return {name: leave_one_out({k: t[cols] for k, t in TABLES.items()}, "y", MODEL,
                                store=None if request.param == "memory" else where / f"{name}.zarr")
            for name, cols in CANDIDATES.items()}


def _task(hindcasts, key):
    """Each candidate's hindcast of one table, as a table's hindcast."""
    out = {}
    for name, h in hindcasts.items():
        one = h.drop_vars(["error", "done", "checksum"], errors="ignore").sel(task=key, drop=True).load()
        out[name] = one.where(one["held_out"], drop=True).drop_vars("held_out").assign(
            flag=one["flag"].where(one["held_out"], drop=True).astype(int)).assign_attrs(
            predictors=h.attrs["predictors"][list(TABLES).index(key)])
    return out


@pytest.mark.parametrize("method", ["stacking", "pseudo-bma", "bma"])
def test_network_weights_are_each_tables_own(hindcasts, method):
    network = combine.weights(hindcasts, method)
    assert network.dims == ("task", "model", "variable")
    for key in TABLES:
        alone = combine.weights(_task(hindcasts, key), method)
        assert np.array_equal(network.sel(task=key).values, alone.values)
        assert np.array_equal(network["elpd"].sel(task=key).values, alone["elpd"].values)


def test_a_merged_network_hindcast_scores_like_its_tables_merged(hindcasts):
    merged = combine.merge(hindcasts)
    assert merged["forecast"].dims == ("task", "period", "member", "variable")
    scores = score(merged)
    for i, key in enumerate(TABLES):
        sliced = {n: h.sel(task=key, drop=True).load().assign_attrs(
            predictors=h.attrs["predictors"][list(TABLES).index(key)]) for n, h in hindcasts.items()}
        merged_alone = combine.merge(sliced)
        alone = score(merged_alone)
        for name in ("crps_forecast", "crps_climatology", "crpss", "n_scored"):
            np.testing.assert_array_equal(scores[name].sel(task=key).values, alone[name].values)
        # Each task reports its own members, not the first task's.
        assert merged.attrs["members_from"][i] == merged_alone.attrs["members_from"]
    assert merged.attrs["members_from"][0] != merged.attrs["members_from"][1]  # the tasks' mixtures differ


def test_network_forecasts_merge_with_each_tasks_weights(hindcasts):
    cases = {"Rhine": pd.DataFrame({"x": [0.5], "w": [1.0]}, index=[2004]),
             "Meuse": pd.DataFrame({"x": [-1.0], "w": [0.0]}, index=[2004])}
    forecasts = {name: forecast_network({k: t[cols] for k, t in TABLES.items()},
                                        {k: c[[v for v in cols if v != "y"]] for k, c in cases.items()},
                                        "y", MODEL)
                 for name, cols in CANDIDATES.items()}
    w = combine.weights(hindcasts)
    merged = combine.merge_forecasts(forecasts, w)
    assert merged["forecast"].dims == ("task", "case", "member", "variable")
    for key in TABLES:
        got = np.sort(merged["forecast"].sel(task=key).values.ravel())
        pooled = np.concatenate([f["forecast"].sel(task=key).values.ravel() for f in forecasts.values()])
        assert np.isin(got, pooled).all()  # every member is some candidate's
        # A task's mixture does not depend on the other tasks.
        one = combine.merge_forecasts({n: f.sel(task=[key]) for n, f in forecasts.items()}, w.sel(task=[key]))
        assert np.array_equal(one["forecast"].values, merged["forecast"].sel(task=[key]).values)
