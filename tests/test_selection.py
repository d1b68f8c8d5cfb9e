"""Predictors chosen by cross-validated skill (zavmodel.selection): the search
finds the informative predictors, its own skill is optimistic where the
nested skill is not, its scores are those of the hindcasts it names, and
bad pools are refused or skipped before anything is fitted."""

import dataclasses
import math
import warnings

import numpy as np
import pandas as pd
import pytest
import xarray as xr

from conftest import needs
from zavmodel import Model
from zavmodel.batch import task_seed
from zavmodel.hindcast import leave_one_out
from zavmodel.selection import chosen_tables, select_predictors

MODEL = Model(burn_in=50, chain_length=250, chains=2, seed=3, check_convergence=False)


def simulated(seed, n_periods=30, n_candidates=8, informative=(0, 1), weight=0.8, noise=0.4):
    """A table of ``n_candidates`` independent normal candidates c0, c1, ...
    and a flow that depends on those at ``informative`` only."""
    rng = np.random.default_rng(seed)
    table = pd.DataFrame(rng.normal(size=(n_periods, n_candidates)),
                         columns=[f"c{k}" for k in range(n_candidates)],
                         index=pd.RangeIndex(1990, 1990 + n_periods, name="year"))
    table["flow"] = weight * table.iloc[:, list(informative)].sum(axis=1) + noise * rng.normal(size=n_periods)
    return table


def candidates(table):
    return [c for c in table.columns if c != "flow"]


def test_forward_search_finds_the_two_informative_candidates_and_nothing_else():
    found = []
    for seed in range(10):
        table = simulated(seed)
        sel = select_predictors(table, "flow", candidates(table), MODEL, max_predictors=3)
        found.append(sel.chosen[None])
    hits = sum(chosen == ("c0", "c1") for chosen in found)
    assert hits >= 9, found


def test_exhaustive_search_agrees_and_the_rule_takes_the_smallest_set_within_one_se():
    table = simulated(11, n_candidates=4)
    sel = select_predictors(table, "flow", candidates(table), MODEL, max_predictors=2, search="exhaustive")
    path = sel.path
    assert len(path) == 1 + 4 + 6  # every set of at most two of four
    assert sel.chosen[None] == ("c0", "c1")
    best = path.loc[path["score"].idxmax()]
    within = path[path["score"] >= best["score"] - path["dse"]]
    assert within["n_predictors"].min() == len(sel.chosen[None])
    assert path["chosen"].sum() == 1 and (path["diff"] <= 0).all()


def test_the_sets_the_rule_cannot_tell_from_the_best_are_combines_candidates_and_score_as_it_hindcasts():
    from zavmodel import combine

    table = simulated(11, n_candidates=4)
    sel = select_predictors(table, "flow", candidates(table), MODEL, max_predictors=3, search="exhaustive")
    sets = sel.candidates()
    scores = dict(zip(sel.path["predictors"], sel.path["score"]))
    assert len(sets) >= 2 and sel.chosen[None] in {tuple(p) for p in sets.values()}
    assert list(sets.values()) == sorted(sets.values(), key=lambda p: -scores[tuple(p)])
    hindcasts = combine.hindcasts(table, ["flow"], sets, MODEL, method="psis", progress=False)
    for name, predictors in sets.items():
        assert float(hindcasts[name]["log_density"].sum()) == pytest.approx(scores[tuple(predictors)], rel=1e-12)
    with pytest.raises(KeyError, match="holds no task 'Rhine'"):
        sel.candidates("Rhine")


@pytest.mark.parametrize("method", ["psis", "exact"])
def test_chosen_set_scores_are_those_of_its_hindcast_and_the_ses_those_of_paired_differences(method):
    table = simulated(5, n_candidates=3)
    sel = select_predictors(table, "flow", candidates(table), MODEL, max_predictors=1, method=method)
    alone = leave_one_out(chosen_tables(table, "flow", sel.chosen), "flow", MODEL, progress=False,
                          method=method)
    pointwise = alone["log_density"].sel(variable="flow").values
    row = sel.path[sel.path["chosen"]].iloc[0]
    assert row["score"] == pytest.approx(pointwise.sum(), rel=1e-12)
    assert row["se"] == pytest.approx(math.sqrt(len(pointwise) * pointwise.var()), rel=1e-12)
    # The dse of the other single-candidate sets: the paired difference's
    # standard error, sqrt(n var(d)), as arviz_stats.compare has it.
    for _, other in sel.path[(sel.path["n_predictors"] == 1) & ~sel.path["chosen"]].iterrows():
        hindcast = leave_one_out(table[[*other["predictors"], "flow"]], "flow", MODEL, progress=False,
                                 method=method)
        d = hindcast["log_density"].sel(variable="flow").values - pointwise
        assert other["dse"] == pytest.approx(math.sqrt(len(d) * d.var()), rel=1e-9)
        assert other["diff"] == pytest.approx(d.sum(), rel=1e-9)


def test_a_collections_chosen_sets_are_those_its_hindcast_scores_task_by_task():
    sites = {"Rhine": simulated(1, n_candidates=3, informative=(0,)),
             "Meuse": simulated(2, n_candidates=3, informative=(2,))}
    sel = select_predictors(sites, "flow", ["c0", "c1", "c2"], MODEL, max_predictors=1)
    assert sel.chosen == {"Rhine": ("c0",), "Meuse": ("c2",)}
    network = leave_one_out(sites, "flow", MODEL, progress=False, method="psis", predictors=sel)
    chosen = sel.path[sel.path["chosen"]].set_index("task")["score"]
    for key in sites:
        total = float(network["log_density"].sel(task=key, variable="flow").sum())
        assert chosen[key] == pytest.approx(total, rel=1e-12)
    # Task i of the collection is hindcast with the seed task_seed(seed, i).
    assert network.attrs["seed"] == sel.seed
    alone = leave_one_out(sites["Meuse"][["c2", "flow"]], "flow",
                          dataclasses.replace(MODEL, seed=task_seed(MODEL.seed, 1)), progress=False,
                          method="psis")
    assert float(alone["log_density"].sum()) == pytest.approx(chosen["Meuse"], rel=1e-12)


@pytest.mark.parametrize("form", ["dataset", "sequence"])
def test_every_form_of_a_collection_gives_the_mappings_selection(form):
    sites = {"Rhine": simulated(1, n_candidates=3, informative=(0,)),
             "Meuse": simulated(2, n_candidates=3, informative=(2,)).drop(index=[1995, 1996])}
    nested = form == "dataset"  # the nested searches too, once
    by_key = select_predictors(sites, "flow", ["c0", "c1", "c2"], MODEL, max_predictors=1, nested=nested)
    if form == "dataset":
        data = xr.concat([t.to_xarray() for t in sites.values()], dim="site", join="outer").assign_coords(
            site=list(sites))
        other = select_predictors(data, "flow", ["c0", "c1", "c2"], MODEL, max_predictors=1, nested=nested,
                                  task_dim="site")
        keys = list(sites)
    else:
        other = select_predictors(list(sites.values()), "flow", ["c0", "c1", "c2"], MODEL, max_predictors=1)
        keys = [0, 1]
    assert list(other.chosen) == keys and list(other.chosen.values()) == list(by_key.chosen.values())
    assert other.path["task"].tolist() == [keys[list(sites).index(k)] for k in by_key.path["task"]]
    for table in ("path", "nested") if nested else ("path",):
        columns = [c for c in getattr(by_key, table).columns if c != "task"]
        pd.testing.assert_frame_equal(getattr(other, table)[columns], getattr(by_key, table)[columns],
                                      check_exact=True)


@needs("scoringrules", "hindcast")
def test_crps_criterion_scores_minus_the_hindcasts_crps():
    from zavmodel.hindcast import score

    table = simulated(7, n_candidates=2, informative=(1,))
    sel = select_predictors(table, "flow", ["c0", "c1"], MODEL, max_predictors=1, criterion="crps")
    assert sel.chosen[None] == ("c1",)
    hindcast = leave_one_out(table[["c1", "flow"]], "flow", MODEL, progress=False, method="psis")
    crps = score(hindcast)["crps_forecast_by_period"].sum()
    assert sel.path[sel.path["chosen"]]["score"].iloc[0] == pytest.approx(-float(crps), rel=1e-12)


def test_always_predictors_stay_in_every_set():
    table = simulated(4, n_candidates=3)
    sel = select_predictors(table, "flow", ["c0", "c1"], MODEL, always=["c2"], max_predictors=2)
    assert all("c2" in p for p in sel.path["predictors"])
    assert sel.path["predictors"].iloc[0] == ("c2",)


def test_with_pure_noise_the_nested_skill_shows_the_chosen_sets_optimism():
    # Six candidates of noise, every improvement taken (tolerance 0): the
    # search finds a set that beats climatology on the periods that chose
    # it; rerun without each period, the procedure does not.
    rng = np.random.default_rng(2)
    table = pd.DataFrame(rng.normal(size=(22, 7)), columns=[*(f"c{k}" for k in range(6)), "flow"])
    sel = select_predictors(table, "flow", [f"c{k}" for k in range(6)], MODEL, max_predictors=1, tolerance=0.0,
                            nested=True, threads=4)
    row = sel.nested.iloc[0]
    assert sel.chosen[None] != ()
    assert row["chosen_gain"] > 0                                  # the optimistic skill
    assert row["nested_gain"] <= row["nested_gain_se"]             # at most climatology's, within its SE
    assert row["optimism"] > 0
    assert len(sel.folds) == len(table) and sel.folds["predictors"].map(len).le(1).all()


# ---------------------------------------------------------------- bad pools

def _pool_table():
    table = simulated(0, n_candidates=3)
    table["flat"] = 2.0
    table["gappy"] = np.where(np.arange(len(table)) < 20, np.nan, table["c0"])
    return table


BAD_POOLS = [
    # (candidates, collection, error message or None for a skip, skip reason)
    (["c0", "nowhere"], False, "in no table", None),
    (["c0", "c0"], False, "c0 more than once", None),
    (["c0", "flow"], False, "names the predictands", None),
    (["c0", "flat"], False, None, "constant"),
    (["c0", "gappy"], False, None, "missing in 20 of 30 periods"),
    (["c0", "c2"], True, None, "absent"),  # c2 absent from one task only
    ([], False, "candidates is empty", None),
]


@pytest.mark.parametrize(("pool", "collection", "error", "skip"), BAD_POOLS)
def test_bad_pools_are_refused_or_skipped_before_any_fit(monkeypatch, pool, collection, error, skip):
    import zavmodel.selection as selection

    class Fitted(Exception):
        pass

    def no_fit(*args, **kwargs):
        raise Fitted

    monkeypatch.setattr(selection, "_pointwise", no_fit)
    table = _pool_table()
    data = {"a": table, "b": table.drop(columns="c2")} if collection else table
    if error is not None:
        with pytest.raises(ValueError, match=error) as caught:
            select_predictors(data, "flow", pool, MODEL)
        assert "\n" not in str(caught.value)
        return
    with pytest.warns(UserWarning, match=f"left out of the pool: .*{skip}"), pytest.raises(Fitted):
        select_predictors(data, "flow", pool, MODEL)


@pytest.mark.parametrize(("options", "error"), [
    (dict(always=["c0"]), "in always and among the candidates"),
    (dict(always=["flat"]), "cannot stay in every set"),
    (dict(max_predictors=0), "max_predictors must be"),
    (dict(criterion="rmse"), "criterion must be"),
    (dict(store="x.zarr"), "store= is set by the search itself"),
    (dict(max_predictors=3, nested=True, exclude=12, method="exact"), "periods"),
    (dict(exclude=1), "takes no exclude"),
])
def test_bad_settings_are_refused_before_any_fit(monkeypatch, options, error):
    import zavmodel.selection as selection

    monkeypatch.setattr(selection, "_pointwise", lambda *a, **k: pytest.fail("fitted"))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(ValueError, match=error):
            select_predictors(_pool_table(), "flow", ["c0", "c1"], MODEL, **options)


def test_the_command_writes_the_sets_that_hindcast_reads(tmp_path, capsys):
    import json

    from zavmodel.cli import main
    from zavmodel.hindcast import open_hindcast

    for name, seed, informative in (("a", 1, (0,)), ("b", 2, (2,))):
        simulated(seed, n_candidates=3, informative=informative).to_csv(tmp_path / f"{name}.csv")
    tables = [str(tmp_path / "a.csv"), str(tmp_path / "b.csv")]
    settings = ["--seed", "3", "--chains", "2", "--burn-in", "50", "--chain-length", "250"]
    chosen, path = str(tmp_path / "chosen.json"), str(tmp_path / "path.csv")
    assert main(["select", *tables, "-p", "flow", "--candidates", "c0,c1,c2", "--max", "1", *settings,
                 "-o", chosen, "--path", path]) == 0
    written = json.loads((tmp_path / "chosen.json").read_text())
    assert written["chosen"] == [{"task": "a", "predictors": ["c0"]}, {"task": "b", "predictors": ["c2"]}]
    assert list(pd.read_csv(path).columns[:3]) == ["task", "step", "predictors"]
    store = str(tmp_path / "h.zarr")
    assert main(["hindcast", *tables, "-p", "flow", "--predictors", chosen, *settings, "--store", store]) == 0
    assert open_hindcast(store).attrs["predictors"] == [["c0"], ["c2"]]
    assert main(["select", tables[0], "-p", "flow", "--candidates", "c0,flow", "-o", str(tmp_path / "b.json")]) == 2
    assert "names the predictands" in capsys.readouterr().err
