"""Stores that never lie: made whole or not at all whenever the caller dies,
shared safely by two callers, checked on resume, scored only where a fold
ran; outputs never written over what this package did not make; input a
store cannot hold refused before any fit."""

import os
import pathlib
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pandas as pd
import pytest
import xarray as xr

from zavmodel import Model
from zavmodel.cli import main
from zavmodel.hindcast import FoldError, fit_fold, leave_one_out, open_hindcast, score

pytest.importorskip("zarr")
pytest.importorskip("scoringrules")

def _refuse_fits(monkeypatch, no_fit):
    """Every fit, of Model.fit and of a hindcast's folds, calls no_fit instead."""
    import zavmodel.hindcast._leave_one_out
    import zavmodel.model._settings

    monkeypatch.setattr(zavmodel.model._settings, "fit_table", no_fit)
    monkeypatch.setattr(zavmodel.hindcast._leave_one_out, "fold_table", no_fit)
    monkeypatch.setattr(zavmodel.hindcast._leave_one_out, "fold_unit", no_fit)


MODEL = Model(burn_in=20, chain_length=240, chains=2, seed=3, left={"y": -1.0}, check_convergence=False)
UNIT = 2  # folds per unit: 6 + 5 units
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _table(seed, start, periods):
    """x predicts y; y has a detection limit at -1 and a gap."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=periods)
    df = pd.DataFrame({"x": x, "y": 0.8 * x + 0.5 * rng.normal(size=periods)},
                      index=pd.RangeIndex(start, start + periods, name="year"))
    df.iloc[3, 1] = np.nan
    return df


def _network():
    return {("Rhine", "DJF"): _table(0, 1990, 12), ("Meuse", "DJF"): _table(2, 1992, 10)}


def hindcast(store, **options):
    """The call every test repeats (a child process runs it too)."""
    return leave_one_out(_network(), "y", MODEL, folds_per_unit=UNIT, store=store, **options)


def _files(path):
    """Every file of a store by its path inside it, with its bytes."""
    root = pathlib.Path(path)
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def _scores(path):
    return score(open_hindcast(path)).drop_dims("period").to_dataframe()


@pytest.fixture(scope="module")
def undisturbed(tmp_path_factory):
    path = tmp_path_factory.mktemp("undisturbed") / "net.zarr"
    hindcast(path)
    return path, _files(path), _scores(path)


def _child(script, *args, **popen):
    return subprocess.Popen([sys.executable, "-c", script, *map(str, args)], cwd=ROOT, **popen)


_CALLER = """
import sys
sys.path.insert(0, "tests")
import xarray as xr
from test_stores import hindcast
xr.Dataset({"a": ("x", [1.0])}).chunk()  # the imports a first call makes
print("ready", flush=True)
hindcast(sys.argv[1], parallel=False)
"""


def _partial_siblings(path):
    return [p for p in os.listdir(path.parent) if p.startswith(f".{path.name}.zavmodel-partial-")]


def _kill(child, path, anchor, delay):
    """Kills ``child`` ``delay`` seconds after it is ready, or after its
    store's creation began (its partial sibling appeared)."""
    assert child.stdout.readline() == b"ready\n"
    if anchor == "creation":
        deadline = time.monotonic() + 30
        while not _partial_siblings(path) and not path.exists() and time.monotonic() < deadline:
            time.sleep(0.001)
    time.sleep(delay)
    child.send_signal(signal.SIGKILL)


def test_a_caller_killed_at_any_instant_leaves_a_store_the_same_call_finishes(undisturbed, tmp_path):
    # Twenty instants: eight counted from the moment the store's creation
    # began, the others spread over the first second after the imports
    # (the checks, the creation, the folds). Four children at a time.
    _, files, scores = undisturbed
    instants = ([("creation", d) for d in (0.0, 0.002, 0.005, 0.01, 0.02, 0.03, 0.05, 0.08)]
                + [("ready", d) for d in np.linspace(0.0, 1.0, 12)])
    hit_creation = 0
    for start in range(0, len(instants), 4):
        batch = [(tmp_path / f"s{k}.zarr", *instants[k]) for k in range(start, min(start + 4, len(instants)))]
        children = [_child(_CALLER, path, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) for path, *_ in batch]
        try:
            killers = [threading.Thread(target=_kill, args=(child, *entry))
                       for child, entry in zip(children, batch)]
            for killer in killers:
                killer.start()
            for killer in killers:
                killer.join()
        finally:
            for child in children:
                child.kill()
                child.wait()
        for path, anchor, delay in batch:
            hit_creation += bool(_partial_siblings(path))
            hindcast(path)  # the same call
            assert _files(path) == files, f"killed {delay:.3f} s after {anchor}"
            assert not _partial_siblings(path)
            pd.testing.assert_frame_equal(_scores(path), scores)
    assert hit_creation  # some kills did fall inside the store's creation


_RACER = """
import sys
sys.path.insert(0, "tests")
from test_stores import hindcast
hindcast(sys.argv[1])
"""


def test_two_callers_making_one_store_at_once_end_with_the_undisturbed_store(undisturbed, tmp_path):
    _, files, _ = undisturbed
    for round_ in range(10):
        path = tmp_path / f"r{round_}.zarr"
        racers = [_child(_RACER, path, stderr=subprocess.PIPE) for _ in range(2)]
        errors = [racer.communicate(timeout=120)[1].decode() for racer in racers]
        assert [racer.returncode for racer in racers] == [0, 0], errors
        # No error, and no unit taken for damaged (what third-party packages
        # warn of at import, at some of the versions supported, is no concern).
        assert not [e for e in errors if "Error" in e or "Traceback" in e or "RuntimeWarning" in e], errors
        assert _files(path) == files


def _chunk(path, array, task, unit):
    chunk = pathlib.Path(path) / array / "c" / str(task) / str(unit)
    return next(p for p in sorted(chunk.rglob("*")) if p.is_file())


def test_a_resume_reruns_exactly_the_units_whose_chunks_are_lost_or_damaged(undisturbed, tmp_path, capsys):
    path0, files, _ = undisturbed
    path = tmp_path / "net.zarr"
    shutil.copytree(path0, path)
    _chunk(path, "forecast", 0, 1).unlink()
    damaged = _chunk(path, "climatology", 1, 3)
    damaged.write_bytes(damaged.read_bytes()[:20])
    # Read before the resume: the damaged units are named, with the remedy.
    with pytest.raises(ValueError, match=r"is damaged: 2 units marked done .*task \('Rhine', 'DJF'\), periods "
                                         r"1992 to 1993: missing or changed; task \('Meuse', 'DJF'\), periods "
                                         r"1996 to 1997: unreadable .*run the same hindcast again"):
        open_hindcast(path)
    status = main(["score", str(path)])
    err = capsys.readouterr().err
    assert status == 2 and "is damaged: 2 units" in err and "Traceback" not in err
    calls = []
    with pytest.warns(RuntimeWarning, match="2 units marked done have data missing, unreadable"):
        hindcast(path, progress=lambda done, total: calls.append(total))
    assert calls[0] == 2 * UNIT
    assert _files(path) == files


def test_a_store_missing_an_array_names_the_remedy(undisturbed, tmp_path):
    path = tmp_path / "net.zarr"
    shutil.copytree(undisturbed[0], path)
    shutil.rmtree(path / "done")
    for call in (hindcast, open_hindcast):
        with pytest.raises(ValueError, match="its array 'done' is missing or unreadable; pass overwrite=True"):
            call(path)
    hindcast(path, overwrite=True)
    assert _files(path) == undisturbed[1]


def test_a_store_object_left_unfinished_is_made_again(undisturbed):
    # A Zarr store object has no sibling to be made in: it is marked
    # unfinished until its template is complete.
    zarr = pytest.importorskip("zarr")
    store = zarr.storage.MemoryStore()
    zarr.open_group(store, mode="w", attributes={"zavmodel_hindcast_unfinished": True})
    hindcast(store)
    made = open_hindcast(store)
    assert "zavmodel_hindcast_unfinished" not in made.attrs
    xr.testing.assert_identical(made.load(), open_hindcast(undisturbed[0]).load())


def test_scores_of_a_half_finished_store_are_those_of_its_folds_that_ran(undisturbed, tmp_path, capsys):
    path = tmp_path / "half.zarr"

    def stop(done, total):
        if done >= 5 * UNIT:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        hindcast(path, parallel=False, progress=stop)
    half = open_hindcast(path)
    with pytest.warns(UserWarning, match=r"folds of the hindcast have no forecast \(7 units of its store not "
                                         r"done\): they are left out"):
        got = score(half)
    full = open_hindcast(undisturbed[0])
    ran = np.isfinite(half["forecast"]).any(["member", "variable"]).values
    held_out = half["held_out"].values
    np.testing.assert_array_equal(got["n_unscored"].values[:, 0], (held_out & ~ran).sum(axis=1))
    for i in range(half.sizes["task"]):
        # The same folds of the finished store, selected: nothing to leave out.
        expected = score(full.isel(task=i, period=np.flatnonzero(ran[i])))
        mine = got.isel(task=i)
        assert int(mine["n_unscored"].sum()) == (held_out[i] & ~ran[i]).sum()
        for name in ("crps_forecast", "crps_climatology", "crpss", "correlation", "coverage_50",
                     "coverage_90", "mean_log_density", "n_scored", "n_density"):
            np.testing.assert_allclose(mine[name].values, expected[name].values, rtol=1e-12, err_msg=name)
        # The PIT is drawn uniformly within the observation's rank among
        # the members, an interval 1/(members + 1) wide: two draws of it
        # differ by less.
        observed = (full["flag"].isel(task=i).values[ran[i], 0] == 1)
        np.testing.assert_allclose(mine["pit"].values[ran[i], 0][observed],
                                   expected["pit"].values[observed, 0], rtol=0, atol=1 / (full.sizes["member"] + 1))
        assert np.isnan(mine["pit"].values[~ran[i]]).all()  # no PIT where no forecast
    status = main(["score", str(path)])
    err = capsys.readouterr().err
    assert status == 1 and "no forecast: finish it by running the same 'zavmodel hindcast'" in err
    assert "--partial" in err
    assert main(["score", str(path), "--partial"]) == 0


# ------------------------------------------------------------------ outputs

SHORT = ["--burn-in", "20", "--chain-length", "120", "--chains", "2", "--seed", "1"]


@pytest.fixture(scope="module")
def tables(tmp_path_factory):
    d = tmp_path_factory.mktemp("tables")
    rng = np.random.default_rng(5)
    table = pd.DataFrame({"flow": rng.gamma(3.0, size=20), "rain": rng.normal(10, 2, size=20)},
                         index=pd.RangeIndex(1991, 2011, name="year"))
    table.to_csv(d / "table.csv")
    pd.DataFrame({"rain": [9.0, 12.0]}, index=pd.Index([2011, 2012], name="year")).to_csv(d / "cases.csv")
    return d


def test_forecast_never_writes_over_files_it_did_not_make(tables, tmp_path, capsys):
    folder = tmp_path / "v.zarr"
    (folder / "sub").mkdir(parents=True)
    (folder / "sub" / "data.txt").write_text("x")
    for extra in ([], ["--overwrite"]):
        status = main(["forecast", str(tables / "table.csv"), str(tables / "cases.csv"), "-p", "flow", *SHORT,
                       "-o", str(folder), *extra])
        assert status == 2 and "-o " + str(folder) + " exists" in capsys.readouterr().err
    assert (folder / "sub" / "data.txt").read_text() == "x" and len(list(folder.rglob("*"))) == 2
    notes = _write(tmp_path / "notes.csv", "a,b\n1,2\n")
    assert main(["score", str(folder), "-o", str(notes)]) == 2
    assert "-o " + str(notes) + " exists; pass --overwrite" in capsys.readouterr().err
    assert main(["score", str(folder), "-o", str(notes), "--overwrite"]) == 2
    assert "-o " + str(notes) + " exists and is not a table of scores" in capsys.readouterr().err
    assert notes.read_text() == "a,b\n1,2\n"


_DYING = """
import os, signal, sys
import pandas as pd
import xarray as xr
from zavmodel.cli import main

def die(real):
    def write(self, path, *args, **kwargs):
        real(self, path, *args, **kwargs)
        os.kill(os.getpid(), signal.SIGKILL)  # before the output is in place
    return write

xr.Dataset.to_netcdf = die(xr.Dataset.to_netcdf)
xr.Dataset.to_zarr = die(xr.Dataset.to_zarr)
pd.DataFrame.to_csv = die(pd.DataFrame.to_csv)
main(sys.argv[1:])
"""


@pytest.mark.parametrize("name", ["f.nc", "f.zarr", "f.csv"])
def test_a_killed_forecast_write_leaves_the_previous_output(tables, tmp_path, name):
    out = tmp_path / name
    argv = ["forecast", str(tables / "table.csv"), str(tables / "cases.csv"), "-p", "flow", *SHORT, "-o", str(out)]
    assert main(argv) == 0
    before = _files(out) if out.is_dir() else out.read_bytes()
    child = _child(_DYING, *argv, "--overwrite", "--seed", "2")
    assert child.wait(timeout=120) == -signal.SIGKILL
    assert (_files(out) if out.is_dir() else out.read_bytes()) == before
    # Asked to, the command does replace its own output.
    assert main([*argv, "--overwrite", "--seed", "2"]) == 0
    assert (_files(out) if out.is_dir() else out.read_bytes()) != before


# ----------------------------------------------------------- refused inputs


def _frame(index=None, columns=("x", "y"), periods=8):
    rng = np.random.default_rng(1)
    return pd.DataFrame(rng.normal(size=(periods, len(columns))), index=index if index is not None
                        else pd.RangeIndex(1990, 1990 + periods), columns=pd.Index(list(columns), tupleize_cols=False))


@pytest.mark.parametrize(
    ("data", "predictands", "options", "match"),
    [
        ({1: _frame(), "b": _frame()}, "y", {}, r"task keys mix int \(1\) and str \('b'\).*str\(k\)"),
        ({True: _frame(), 2: _frame()}, "y", {}, r"task keys mix bool \(True\) and int \(2\)"),
        ({("a", 1): _frame(), ("b", "c"): _frame()}, "y", {}, r"entries at position 1 mix int \(1\) and str"),
        ({np.nan: _frame(), "b": _frame()}, "y", {}, "task key nan is or holds NaN"),
        (_frame(index=pd.Index([1990, "1991", *range(1992, 1998)], dtype=object)), "y", {},
         r"period labels mix int \(1990\) and str \('1991'\)"),
        (_frame(index=pd.date_range("2000", periods=8, tz="Europe/Paris")), "y", {},
         r"timezone-aware \(Europe/Paris\).*tz_convert\(None\)"),
        (_frame(index=pd.period_range("2000", periods=8, freq="Y")), "y", {}, r"PeriodIndex.*to_timestamp\(\)"),
        (_frame(columns=[("a", 1), ("b", 2)]), [("b", 2)], {}, r"\('b', 2\) are tuples.*flatten"),
        (_frame(periods=4), "y", {}, r"4 periods for 2 variables.*at least 5 periods \(variables \+ 3\)"),
        (_frame().assign(x=lambda f: f["x"].abs().where(f.index != 1992, 0.0)), "y",
         dict(left={"x": 0.0}, transform={"x": "log"}),
         r"variable 'x': a 'log' transform needs values above zero.*on the whole table, so every fold"),
    ],
    ids=["int-str keys", "bool-int keys", "mixed tuple keys", "NaN key", "int-str periods", "timezone",
         "PeriodIndex", "tuple columns", "variables+2 periods", "log at a limit of 0"],
)
def test_what_a_store_cannot_hold_or_every_fold_would_fail_on_is_refused_first(
        data, predictands, options, match, tmp_path, monkeypatch):
    def no_fit(*args, **kwargs):
        raise AssertionError("a fold ran")

    _refuse_fits(monkeypatch, no_fit)
    model = Model(burn_in=20, chain_length=120, chains=2, seed=1, check_convergence=False, **options)
    path = tmp_path / "h.zarr"
    with pytest.raises(ValueError, match=match):
        leave_one_out(data, predictands, model, store=path)
    assert not path.exists()


def test_labels_a_store_can_hold_come_back_exactly(tmp_path):
    # Tuple keys of one type per position, and a forecast of cases on a
    # timezone-aware index (in memory: no store involved).
    keys = [("a", 1), ("b", 2)]
    model = Model(burn_in=20, chain_length=120, chains=2, seed=1, check_convergence=False)
    h = leave_one_out(dict(zip(keys, [_frame(), _frame()])), "y", model, store=tmp_path / "h.zarr")
    back = list(h.indexes["task"])
    assert back == keys and [type(k[1]) for k in back] == [int, int]
    index = pd.date_range("2000-01-01", periods=8, tz="Europe/Paris")
    cases = _frame(index=index).assign(y=np.nan)
    forecast = model.fit(_frame(index=index)).forecast(cases)
    assert forecast.indexes["case"].equals(index) and forecast.indexes["case"].tz == index.tz


def test_a_failed_folds_error_text_is_kept_whole(tmp_path):
    # A variable name long enough for a message of several hundred
    # characters; its only values are in two periods, so holding out one
    # leaves it constant.
    name = "x_" + "a" * 250
    df = _frame(periods=10).rename(columns={"x": name})
    df.loc[1992:, name] = np.nan
    model = Model(burn_in=20, chain_length=120, chains=2, seed=1, check_convergence=False)
    with pytest.raises(ValueError) as raised:
        fit_fold(df, "y", 1990, model)
    path = tmp_path / "h.zarr"
    with pytest.raises(FoldError):
        leave_one_out(df, "y", model, store=path, on_error="record")
    text = str(open_hindcast(path)["error"].sel(period=1990).values)
    assert text == f"{type(raised.value).__name__}: {raised.value}" and len(text) > 300


def _write(path, text):
    path.write_text(text)
    return path


CLI_CASES = [
    # (files to write: name -> text, command line, message)
    ({"t.csv": "year,flow,rain\n" + "".join(f"{y},{y % 7 + 1}.5,{'abc' if y == 1990 else y % 5 + 0.5}\n"
                                              for y in range(1981, 2001))},
     ["forecast", "t.csv", "t.csv", "-p", "flow", "-o", "o.nc"],
     "column 'rain' of t.csv is not numeric: period 1990 holds 'abc'"),
    ({"t.csv": "year;flow;rain\n1981;1.0;2.0\n"}, ["forecast", "t.csv", "t.csv", "-p", "flow", "-o", "o.nc"],
     "TABLE t.csv has no columns besides its first (the period index); its lines seem separated by ';'"),
    ({"t.csv": ""}, ["forecast", "t.csv", "t.csv", "-p", "flow", "-o", "o.nc"], "TABLE t.csv cannot be read"),
    ({"s.zarr/zarr.json": "{not json"}, ["score", "s.zarr"], "s.zarr is not a hindcast store of zavmodel"),
    ({"s.zarr/zarr.json": '{"zarr_format": 3, "node_type": "group", "attributes": {}}'}, ["score", "s.zarr"],
     "s.zarr is not a hindcast store of zavmodel"),
    ({}, ["forecast", "{table}", "{cases}", "-p", "flow", "--quantiles", "0.5,0.5", "-o", "o.csv"],
     "'0.5,0.5' names a quantile more than once"),
    ({"c.csv": "year,rain\n2011,9.0\n2011,10.0\n"}, ["forecast", "{table}", "c.csv", "-p", "flow", "-o", "o.csv"],
     "CASES c.csv repeats the case labels 2011"),
    ({}, ["hindcast", "{table}", "-p", "flow", "--left", "rain=0", "--transform", "rain=log", "--store", "h.zarr"],
     "variable 'rain': a 'log' transform needs values above zero"),
]


@pytest.mark.parametrize(("files", "argv", "message"), CLI_CASES,
                         ids=["non-numeric cell", "semicolons", "empty CSV", "corrupt zarr.json",
                              "Zarr group, no hindcast", "repeated quantiles", "repeated cases",
                              "log at a limit of 0"])
def test_command_line_input_is_refused_before_any_fit_naming_file_cell_or_remedy(
        files, argv, message, tables, tmp_path, monkeypatch, capsys):
    def no_fit(*args, **kwargs):
        raise AssertionError("a fit ran")

    _refuse_fits(monkeypatch, no_fit)
    monkeypatch.chdir(tmp_path)
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        _write(tmp_path / name, text)
    table = tmp_path / "table.csv"
    pd.read_csv(tables / "table.csv", index_col=0).assign(rain=lambda f: f["rain"].where(f.index != 1995, 0.0)) \
        .to_csv(table)
    argv = [a.format(table="table.csv", cases=str(tables / "cases.csv")) for a in argv]
    status = main([*argv, *(SHORT if argv[0] != "score" else [])])
    err = capsys.readouterr().err
    assert status == 2 and message in err and err.count("\n") == 1, err
    assert not (tmp_path / "h.zarr").exists() and not (tmp_path / "o.nc").exists()
