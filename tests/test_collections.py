"""One collection, whatever carries it: the three workflows over a collection
read a mapping by key, a sequence keyed 0, 1, ... and a Dataset along a task
dimension alike, and give the same numbers; their results hold what their
declared schemas say, in memory and in a store; a store of one kind is not
opened as the other."""

import numpy as np
import pandas as pd
import pytest
import xarray as xr

from zavmodel import Model
from zavmodel.batch import fit_many
from zavmodel.forecasts import forecast_network, open_forecasts
from zavmodel.forecasts._schema import FORECASTS
from zavmodel.hindcast import leave_one_out, open_hindcast
from zavmodel.hindcast._schema import HINDCAST

pytest.importorskip("zarr")

MODEL = Model(burn_in=10, chain_length=60, chains=2, seed=4, left={"rain": 0.2}, transform={"rain": "logsinh"},
              check_convergence=False)


def _tables() -> dict[str, pd.DataFrame]:
    """Two sites of different periods and predictors: B lacks 1995 and the
    soil column; rain is left-censored at 0.2; a flow is missing."""
    rng = np.random.default_rng(8)
    x = rng.normal(size=(3, 16))
    a = pd.DataFrame({"flow": x[0] + 0.6 * x[1], "rain": np.exp(x[1]) / 2, "soil": x[2]},
                     index=pd.RangeIndex(1990, 2006, name="year"))
    a.loc[a["rain"] < 0.2, "rain"] = 0.2
    a.loc[1993, "flow"] = np.nan
    b = a.drop(columns="soil").drop(index=1995)
    b["flow"] = b["flow"] * 0.5 + 0.1
    return {"A": a, "B": b}


def _forms() -> dict[str, object]:
    tables = _tables()
    dataset = xr.concat([t.to_xarray() for t in tables.values()], dim="task", join="outer").assign_coords(
        task=list(tables))
    return {"mapping": tables, "sequence": list(tables.values()), "dataset": dataset}


CASES = {k: pd.DataFrame({"rain": [1.1]} | ({"soil": [0.2]} if k == "A" else {}), index=[2006]) for k in "AB"}


def _cases(form):
    """The cases per task in the form's own way: by key, or in task order."""
    return list(CASES.values()) if form == "sequence" else CASES


def _hindcast(tables, form):
    return leave_one_out(tables, "flow", MODEL, folds_per_unit=5)["forecast"].values


def _forecast(tables, form):
    return forecast_network(tables, _cases(form), "flow", MODEL)["forecast"].values


def _batch(tables, form):
    batch = fit_many(tables, MODEL, cases=_cases(form), predictands="flow", progress=False)
    return np.stack([batch[k].forecast.values for k in batch])


@pytest.fixture(scope="module")
def by_form():
    return {(run.__name__, form): run(tables, form) for run in (_hindcast, _forecast, _batch)
            for form, tables in _forms().items()}


@pytest.mark.parametrize("form", ["sequence", "dataset"])
@pytest.mark.parametrize("run", ["_hindcast", "_forecast", "_batch"])
def test_every_form_of_a_collection_gives_the_mappings_numbers(by_form, run, form):
    mapping = by_form[(run, "mapping")]
    assert np.isfinite(mapping).any()
    assert np.array_equal(by_form[(run, form)], mapping, equal_nan=True)


def test_a_sequence_is_keyed_by_position():
    tables = list(_tables().values())
    assert leave_one_out(tables, "flow", MODEL, periods=[2000])["task"].values.tolist() == [0, 1]
    assert list(fit_many(tables, MODEL, progress=False)) == [0, 1]


@pytest.mark.parametrize(
    "cases, error, match",
    [
        ({"A": CASES["A"]}, ValueError, r"tasks \['B'\] have no cases"),
        ({**CASES, "C": CASES["A"]}, ValueError, r"not in the collection: \['C'\]"),
        ([CASES["A"]], ValueError, "1 entries for 2 tasks"),
        (CASES["A"], TypeError, "cases are a mapping"),
    ],
)
def test_per_task_cases_name_what_is_wrong(cases, error, match):
    with pytest.raises(error, match=match):
        forecast_network(_tables(), cases, "flow", MODEL)


@pytest.mark.parametrize("tables", [_tables()["A"], xr.Dataset({"flow": ("year", np.zeros(16))})])
def test_one_table_is_no_collection_for_forecasts_and_batches(tables):
    with pytest.raises(TypeError, match="tables is one table"):
        forecast_network(tables, CASES, "flow", MODEL)
    with pytest.raises(TypeError, match="tables is one table"):
        fit_many(tables, MODEL)


def _variables(ds):
    """Each variable's dims and dtype kind, texts as "U" whichever kind of
    text a store reads them back as."""
    return {name: (ds[name].dims, "U" if ds[name].dtype.kind in "OSUT" else ds[name].dtype.kind)
            for name in ds.data_vars if name not in ("done", "checksum")}


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    where = tmp_path_factory.mktemp("schemas")
    tables = _tables()
    out = {}
    for place in ("memory", "store"):
        store = None if place == "memory" else where / "h.zarr"
        out["hindcast", place] = leave_one_out(tables, "flow", MODEL, periods=[1994, 1995, 1996], store=store,
                                               on_error="record")
        store = None if place == "memory" else where / "f.zarr"
        out["forecasts", place] = forecast_network(tables, CASES, "flow", MODEL, store=store, on_error="record")
    return out, where


@pytest.mark.parametrize("kind, schema", [("hindcast", HINDCAST), ("forecasts", FORECASTS)])
def test_results_in_memory_and_in_a_store_hold_the_declared_schema(results, kind, schema):
    got, _ = results
    memory, stored = got[kind, "memory"], got[kind, "store"]
    assert schema.check(memory) == schema.check(stored) == "task"
    # The same variables over the same dimensions, of the same kind, on
    # both paths, each as declared.
    assert _variables(memory) == _variables(stored)
    for name, (dims, kind_) in _variables(memory).items():
        declared = schema.variables[name]
        assert dims == ("task", *declared.dims)
        assert kind_ == declared.kind
    for name in schema.unit_names:
        np.testing.assert_array_equal(memory[name].values, stored[name].values)
    assert set(schema.variables) == set(_variables(memory))


def test_a_store_of_one_kind_is_not_opened_as_the_other(results):
    _, where = results
    with pytest.raises(ValueError, match=r"holds forecasts, not a hindcast: open it with "
                                         r"zavmodel.forecasts.open_forecasts$"):
        open_hindcast(where / "f.zarr")
    with pytest.raises(ValueError, match=r"holds a hindcast, not forecasts: open it with "
                                         r"zavmodel.hindcast.open_hindcast$"):
        open_forecasts(where / "h.zarr")
    opened = open_forecasts(where / "f.zarr")
    assert "folds_per_unit" not in opened.attrs and "density" not in opened.attrs
    assert opened.attrs["kind"] == "forecasts" and open_hindcast(where / "h.zarr").attrs["kind"] == "hindcast"


@pytest.mark.filterwarnings("ignore:Consolidated metadata")  # what Zarr says of any consolidation
def test_stores_made_before_they_recorded_their_kind_open_as_they_did(results, tmp_path):
    """A hindcast store of 0.3.0 records no kind, unit dimension or unit
    arrays; a forecast store of 0.3.0 has the folds_per_unit and density
    it never used: each still opens, verified, with its own opener only."""
    import shutil

    import zarr

    got, where = results
    old = {"h.zarr": ({}, ("kind", "unit_dim", "unit_arrays")),
           "f.zarr": ({"folds_per_unit": 1, "density": "None"}, ())}
    for name, (added, removed) in old.items():
        path = tmp_path / name
        shutil.copytree(where / name, path)
        group = zarr.open_group(path, mode="r+")
        group.attrs.update(added)
        for attr in removed:
            group.attrs.__delitem__(attr)
        zarr.consolidate_metadata(path)
    hindcast = open_hindcast(tmp_path / "h.zarr")
    assert "kind" not in hindcast.attrs
    xr.testing.assert_identical(hindcast["forecast"], got["hindcast", "store"]["forecast"])
    with pytest.raises(ValueError, match="open it with zavmodel.hindcast.open_hindcast"):
        open_forecasts(tmp_path / "h.zarr")
    forecasts = open_forecasts(tmp_path / "f.zarr")
    xr.testing.assert_identical(forecasts["forecast"], got["forecasts", "store"]["forecast"])
