"""Each table's predictors given as data (``predictors=``): a hindcast or a
network forecast over them is that of the tables cut to them, bit for bit,
whichever form carries the sets; bad sets are refused before any fit; a
store made over other predictors is not resumed."""

import dataclasses

import numpy as np
import pandas as pd
import pytest
import xarray as xr

from zavmodel import Model
from zavmodel.forecasts import forecast_network
from zavmodel.hindcast import leave_one_out
from zavmodel.selection import Selection, chosen_tables

MODEL = Model(burn_in=10, chain_length=60, chains=2, seed=5, left={"rain": 0.2}, check_convergence=False)

CHOSEN = {"A": ("rain", "soil"), "B": ("noise",)}


def _tables() -> dict[str, pd.DataFrame]:
    """Two sites over different periods; flow between rain and soil in the
    columns; B lacks soil and 1995; a flow missing, rain censored at 0.2."""
    rng = np.random.default_rng(3)
    x = rng.normal(size=(4, 18))
    a = pd.DataFrame({"rain": np.exp(x[1]) / 2, "flow": x[0] + 0.6 * x[1], "soil": x[2], "noise": x[3]},
                     index=pd.RangeIndex(1990, 2008, name="year"))
    a.loc[a["rain"] < 0.2, "rain"] = 0.2
    a.loc[1993, "flow"] = np.nan
    b = a.drop(columns="soil").drop(index=1995)
    b["flow"] = 0.5 * b["flow"] + 0.1
    return {"A": a, "B": b}


def _selection(chosen):
    empty = pd.DataFrame()
    return Selection(chosen=chosen, path=empty, skipped=empty, nested=None, folds=None, criterion="log_score",
                     search="forward", method="psis", tolerance=1.0, seed=1)


CASES = {"A": pd.DataFrame({"rain": [1.1], "soil": [0.2], "noise": [0.0]}, index=[2008]),
         "B": pd.DataFrame({"rain": [0.4], "noise": [-0.3]}, index=[2008])}


def _run(kind, tables, predictors=None, cases=CASES):
    if kind == "forecast":
        return forecast_network(tables, cases, "flow", MODEL, predictors=predictors, progress=False)
    return leave_one_out(tables, "flow", MODEL, method=kind, predictors=predictors, progress=False)


def _dataset(tables):
    return xr.concat([t.to_xarray() for t in tables.values()], dim="task", join="outer").assign_coords(
        task=list(tables))


@pytest.mark.parametrize("kind", ["exact", "psis", "forecast"])
@pytest.mark.parametrize("form", ["mapping", "selection", "dataset", "one list"])
def test_predictors_give_the_numbers_of_the_cut_tables(kind, form):
    tables = _tables()
    chosen = {"A": ("noise",), "B": ("noise",)} if form == "one list" else CHOSEN
    predictors = {"mapping": CHOSEN, "selection": _selection(CHOSEN), "dataset": CHOSEN,
                  "one list": ["noise"]}[form]
    given = _run(kind, _dataset(tables) if form == "dataset" else tables, predictors)
    cut = {k: c[list(chosen[k])] for k, c in CASES.items()}
    expected = _run(kind, chosen_tables(tables, "flow", chosen), cases=cut)
    assert given.attrs["predictors"] == [list(chosen["A"]), list(chosen["B"])]
    for name in ("forecast", "log_density", "left_probability"):
        if name in expected:
            np.testing.assert_array_equal(given[name].values, expected[name].values)


@pytest.mark.parametrize(("predictors", "form"), [({None: ["soil"]}, "frame"), (["soil"], "frame"),
                                                   ("soil", "frame"), (["soil"], "dataarray")])
def test_one_table_takes_its_set_by_the_key_none_or_as_a_list(predictors, form):
    table = _tables()["A"]
    given = leave_one_out(table if form == "frame" else xr.DataArray(table, dims=("year", "variable")), "flow",
                          MODEL, predictors=predictors, progress=False)
    # Rain's limit goes with rain, as it does from a table of a collection.
    expected = leave_one_out(chosen_tables(table, "flow", {None: ["soil"]}), "flow",
                             dataclasses.replace(MODEL, left={}), progress=False)
    assert given.attrs["predictors"] == ["soil"]
    np.testing.assert_array_equal(given["forecast"].values, expected["forecast"].values)


@pytest.mark.parametrize(("predictors", "error", "match"), [
    ({"A": ["rain"], "B": ["rain"], "C": ["rain"]}, ValueError,
     r"sets for tasks that are not in the collection: \['C'\]"),
    ({"A": ["rain"]}, ValueError, r"no set for the tasks \['B'\]"),
    ({"A": ["rain"], "B": ["soil"]}, ValueError, r"predictors of task 'B': \['soil'\] is not in its table"),
    (["rain", "flow"], ValueError, r"name the predictands \['flow'\]"),
    (["rain", "rain"], ValueError, "name a variable more than once"),
    (3, TypeError, "predictors must be a mapping"),
])
@pytest.mark.parametrize("kind", ["exact", "forecast"])
def test_bad_sets_are_refused_before_any_fit(monkeypatch, kind, predictors, error, match):
    def no_fit(*args, **kwargs):
        raise AssertionError("fitted in vain")

    monkeypatch.setattr(Model, "fit", no_fit)
    with pytest.raises(error, match=match):
        _run(kind, _tables(), predictors)


@pytest.mark.parametrize("kind", ["exact", "forecast"])
def test_a_store_is_not_resumed_with_other_predictors(tmp_path, kind):
    pytest.importorskip("zarr")
    store = tmp_path / "run.zarr"

    def run(predictors):
        if kind == "forecast":
            return forecast_network(_tables(), CASES, "flow", MODEL, predictors=predictors, store=store,
                                    progress=False)
        return leave_one_out(_tables(), "flow", MODEL, predictors=predictors, store=store, progress=False)

    first = run(CHOSEN)
    again = run(_selection(CHOSEN))  # the same sets: resumed, nothing left to do
    np.testing.assert_array_equal(first["forecast"].values, again["forecast"].values)
    with pytest.raises(ValueError, match="input"):
        run(dataclasses.replace(_selection(CHOSEN), chosen={"A": ("rain",), "B": ("noise",)}))
