"""Batches of fits and hindcasts: serially, on threads and on a Dask cluster."""

import dataclasses
import importlib.util
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pandas as pd
import pytest
import xarray as xr

import zavmodel.batch
import zavmodel.hindcast
from conftest import default_sigint, gaussian_table, needs, run_python
from zavmodel.batch import BatchError, LabelledBatch, fit_many, task_seed
from zavmodel.hindcast import leave_one_out
from zavmodel.model import Model
from zavmodel.runner import local_client

needs_dask = pytest.mark.skipif(
    importlib.util.find_spec("distributed") is None, reason="needs dask[distributed]"
)


def _children():
    """Live child processes of this interpreter, except multiprocessing's
    resource tracker: one per interpreter, started with the first worker
    process and ending with the interpreter."""
    import psutil

    return {
        p.pid
        for p in psutil.Process().children(recursive=True)
        if p.status() != psutil.STATUS_ZOMBIE and "resource_tracker" not in " ".join(p.cmdline())
    }


def _assert_no_new_children(before):
    import psutil

    left = [psutil.Process(pid) for pid in _children() - before]
    _, alive = psutil.wait_procs(left, timeout=10)
    assert not alive, [" ".join(p.cmdline()) for p in alive]


@pytest.fixture(scope="module")
def client():
    pytest.importorskip("distributed")
    before = _children()
    with local_client(n_workers=2) as c:
        assert len(c.nthreads()) == 2 and set(c.nthreads().values()) == {1}
        yield c
    _assert_no_new_children(before)


# ------------------------------------------------------------------ tables


def _site_tables():
    """Three sites: x and w predict y; y has a detection limit at -0.5 and a
    few gaps, w gaps of its own (so every fit imputes cells of several
    variables: its visit order matters and comes from the seed)."""
    tables = {}
    for k, site in enumerate(["Rhine", "Meuse", "Elbe"]):
        rng = np.random.default_rng(k)
        x, w = rng.normal(size=(2, 30))
        y = 0.8 * x + 0.3 * w + 0.5 * rng.normal(size=30)
        df = pd.DataFrame({"x": x, "w": w, "y": y}, index=pd.RangeIndex(1990, 2020, name="year"))
        df.iloc[[3, 17], 2] = np.nan
        df.iloc[[5], 1] = np.nan
        tables[site] = df
    return tables


NAMED_MODEL = dict(burn_in=20, chain_length=200, chains=2, seed=3, left={"y": -0.5},
                   check_convergence=False)
NEXT_YEARS = pd.DataFrame({"x": [0.3, -1.0], "w": [0.1, 0.2]}, index=pd.Index([2020, 2021], name="year"))
FOLD_MODEL = {k: v for k, v in NAMED_MODEL.items() if k != "left"}
BATCH = dict(model=Model(**NAMED_MODEL), cases=NEXT_YEARS, predictands=["y"], climatology=True, progress=False)


def _assert_same_batches(a, b):
    assert list(a) == list(b)
    for key in a:
        assert a[key].seed == b[key].seed and a[key].error == b[key].error
        for name in ("posterior", "forecast", "climatology"):
            x, y = getattr(a[key], name), getattr(b[key], name)
            assert (x is None) == (y is None), (key, name)
            if x is not None:
                xr.testing.assert_identical(x, y)


def _failing_tables():
    """Five tables, two of which the model refuses."""
    tables = list(_site_tables().values())
    tables.insert(1, tables[0].head(3))                          # fewer periods than variables + 2
    tables.insert(2, tables[0].assign(x="high"))                 # a column of text
    return tables


def _check_failures(batch):
    assert [e.index for e in batch.errors] == [1, 2] and {e.type for e in batch.errors} == {"ValueError"}
    assert "periods" in batch[1].error.message and "'x'" in batch[2].error.message
    assert str(batch[2].error).startswith("task 2: ValueError: ")
    assert not batch[1].ok and batch[1].forecast is None
    assert batch[0].ok and batch[0].posterior is None and batch[0].forecast.shape[0] == 2
    assert batch.stack("forecast")["task"].values.tolist() == [0, 3, 4]
    with pytest.raises(BatchError, match="2 of the batch's tasks failed; first: task 1: ValueError"):
        batch.raise_errors()


FAILING = dict(model=Model(burn_in=20, chain_length=200, chains=1, seed=1, check_convergence=False),
               keep_samples=False, cases=[NEXT_YEARS.assign(y=np.nan)] * 5, progress=False, on_error="record")


# ------------------------------------------------------------------ in this process


def test_a_batch_is_labelled_and_equals_the_model_fits():
    tables = _site_tables()
    batch = fit_many(tables, **{**BATCH, "progress": False}, threads=2)
    assert isinstance(batch, LabelledBatch) and batch.ok and list(batch) == list(tables)
    assert batch.workers == 2 and batch.seed == 3 and batch.scheduler is None
    members = 2 * (200 - 40)
    for i, (site, r) in enumerate(batch.items()):
        assert r.key == site and r.seed == task_seed(3, i)
        assert dict(r.posterior["mu"].sizes) == {"chain": 2, "draw": 180, "variable": 3}
        assert r.forecast.dims == ("case", "member", "variable") and r.forecast.shape == (2, members, 1)
        assert r.forecast["case"].values.tolist() == [2020, 2021] and r.forecast["variable"].values.tolist() == ["y"]
        assert r.climatology.shape == (members, 1)
        # Each task is the model's own fit with the task's seed.
        fit = dataclasses.replace(Model(**NAMED_MODEL), seed=r.seed).fit(tables[site])
        xr.testing.assert_identical(r.posterior, fit.posterior)
        cases = NEXT_YEARS.assign(y=np.nan)
        np.testing.assert_array_equal(r.forecast.values, fit.forecast(cases).sel(variable=["y"]).values)
    _assert_same_batches(batch, fit_many(tables, parallel=False, **BATCH))
    stacked = batch.stack("forecast")
    assert stacked.dims == ("task", "case", "member", "variable") and stacked["task"].values.tolist() == list(tables)
    # Another master seed: other fits.
    other = fit_many(tables, **{**BATCH, "model": Model(**{**NAMED_MODEL, "seed": 4})})
    assert not np.array_equal(other["Rhine"].forecast.values, batch["Rhine"].forecast.values)


@pytest.mark.parametrize("parallel", [False, True])
def test_failing_tasks_come_back_as_errors_in_this_process(parallel, capfd):
    batch = fit_many(_failing_tables(), parallel=parallel, threads=3 if parallel else None, **FAILING)
    _check_failures(batch)
    assert batch.workers == (3 if parallel else 1)
    # The core's lines (the model is quiet by default) stay off the terminal.
    assert "Sampling using" not in capfd.readouterr().out


def test_a_failing_task_is_reported_with_its_key():
    tables = _site_tables()
    tables["Meuse"] = tables["Meuse"].head(3)
    batch = fit_many(tables, **{**FAILING, "cases": None})
    assert [(e.index, e.key) for e in batch.errors] == [(1, "Meuse")]
    # Raised at once, naming the task, where failures are not recorded.
    with pytest.raises(ValueError, match="posterior needs more periods") as raised:
        fit_many(tables, **{**FAILING, "cases": None, "on_error": "raise"})
    assert "in the fit of task 'Meuse'" in raised.value.__notes__
    assert str(batch["Meuse"].error).startswith("task 'Meuse': ValueError: ")


def test_progress_off_a_terminal_is_one_line(capsys):
    fit_many(_site_tables(), **{**BATCH, "progress": True})
    assert re.fullmatch(r"fit_many: 3/3 fits done in \d+\.\d s\n", capsys.readouterr().err)


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        (dict(tables=_site_tables()["Rhine"]), TypeError, "tables is one table"),
        (dict(tables=[np.zeros((3, 2))]), TypeError, "task 0 is a ndarray, not a table"),
        (dict(burn_in=10), TypeError, "unexpected keyword argument 'burn_in'"),
        (dict(model=dict(burn_in=10)), TypeError, "model must be a zavmodel.Model"),
        (dict(predictands=["y"], cases=None), ValueError, "predictands given without cases"),
        (dict(cases=[NEXT_YEARS]), ValueError, "1 entries for 3 tasks"),
        (dict(cases={"Oder": NEXT_YEARS}), ValueError, "not in the batch: \\['Oder'\\]"),
        (dict(parallel="yes"), ValueError, "parallel must be one of True, False, 'auto'"),
        (dict(parallel=False, client=object()), ValueError, "do not pass a client"),
        (dict(threads=0), ValueError, "threads must be an int in \\[1, 4096\\], got 0"),
        (dict(threads=2.0), TypeError, "threads must be an int or None, got 2.0 \\(float\\)"),
        (dict(threads=2, client=object()), ValueError, "do not pass a client"),
        (dict(on_error="ignore"), ValueError, "on_error must be one of 'raise', 'record'"),
        (dict(progress="bar"), TypeError, "progress must be"),
    ],
)
def test_bad_batch_arguments_are_refused_before_any_fit(kwargs, error, match, monkeypatch):
    def no_fit(*args, **kwargs):
        raise AssertionError("a fit ran")

    monkeypatch.setattr(Model, "fit", no_fit)
    with pytest.raises(error, match=match):
        fit_many(**{"tables": _site_tables(), **BATCH, **kwargs})


@needs("psutil", "dask")  # to see that no process is started
def test_threads_run_fits_side_by_side_and_give_the_serial_results(monkeypatch):
    # Every task waits at a barrier for a second one: the batch can only end
    # if two tasks run at once, on the pool's threads, in this process.
    tables = {**_site_tables(), **{f"copy {k}": t for k, t in _site_tables().items()}}
    serial = fit_many(tables, parallel=False, **BATCH)

    together = threading.Barrier(2, timeout=30)
    names = set()
    fit = zavmodel.batch._fit_table

    def fit_in_company(settings, task, run):
        names.add(threading.current_thread().name)
        together.wait()
        return fit(settings, task, run)

    monkeypatch.setattr(zavmodel.batch, "_fit_table", fit_in_company)
    before = _children()
    calls = []
    threaded = fit_many(tables, threads=2, **{**BATCH, "progress": lambda done, total: calls.append((done, total))})
    assert threaded.ok, threaded.errors
    assert threaded.workers == 2 and threaded.scheduler is None
    assert names and all(name.startswith("zavmodel-task") for name in names)
    _assert_same_batches(serial, threaded)
    assert calls[0] == (0, 6) and calls[-1] == (6, 6) and calls == sorted(calls)
    assert _children() == before  # no process was started
    assert not [t for t in threading.enumerate() if t.name.startswith("zavmodel-task")]


_INTERRUPTED = """
import sys, threading, time
import numpy as np
import pandas as pd
sys.path.insert(0, "tests")
from conftest import gaussian_table
from zavmodel.batch import fit_many
from zavmodel.hindcast import leave_one_out
from zavmodel.model import Model

# Fits of minutes each: 6 variables over 50,000 periods, a long chain; the
# hindcast: 40 folds of a minute or more each, on the same kind of table.
frame = pd.DataFrame(gaussian_table(6, 50000, seed=2).T, columns=list("abcdef"))
long = Model(burn_in=5, chain_length=20000, chains=2, seed=1, check_convergence=False)
done = []
for run in ("fit_many", "leave_one_out"):
    print(run, flush=True)
    try:
        if run == "fit_many":
            fit_many([frame] * 6, long, threads=2, progress=False)
        else:
            leave_one_out(frame, "f", long, periods=range(40), threads=2, progress=lambda d, t: done.append(d))
    except KeyboardInterrupt:
        # (tqdm's idle monitor, a daemon thread, may be left: it runs no fit.)
        left_running = [t.name for t in threading.enumerate() if t is not threading.main_thread() and not t.daemon]
        print(f"interrupted {time.monotonic():.6f} {len(left_running)}", flush=True)
    else:
        sys.exit(run + " ended")
print(f"done {max(done, default=0)}", flush=True)
"""


def test_ctrl_c_stops_a_batch_and_a_hindcast_on_threads():
    # The runs would take many minutes: they end within the test's timeout
    # only if Ctrl-C stops the running fits (inside the model's fit) and
    # drops the queued ones.
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    child = subprocess.Popen([sys.executable, "-c", _INTERRUPTED], cwd=root, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, preexec_fn=default_sigint)
    try:
        delays = []
        for run in ("fit_many", "leave_one_out"):
            assert child.stdout.readline().strip() == run, child.stderr.read()
            time.sleep(1.0)  # the fits are under way
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            word, when, threads_left = child.stdout.readline().split()
            assert word == "interrupted", child.stderr.read()
            assert threads_left == "0"
            delays.append(float(when) - sent)
        word, folds_done = child.stdout.readline().split()
        assert word == "done" and int(folds_done) < 40
        assert child.wait(timeout=60) == 0, child.stderr.read()
    finally:
        child.kill()
        child.wait()
    # Each fit runs for minutes (a fold's fit alone takes minutes even on an
    # idle machine), so a stop that waited for a fit to end would
    # come minutes late; the bound leaves room for a loaded machine and the
    # sanitizers. The delays themselves depend on the load.
    assert max(delays) < 30
    print("KeyboardInterrupt after " + ", ".join(f"{1e3 * d:.0f} ms" for d in delays))


# ------------------------------------------------------------------ Dask path


@needs_dask
def test_cluster_gives_the_serial_results(client):
    tables = _site_tables()
    serial = fit_many(tables, parallel=False, **BATCH)
    calls = []
    on_cluster = fit_many(tables, client=client, **{**BATCH, "progress": lambda d, t: calls.append(d)})
    assert on_cluster.ok and on_cluster.workers == 2
    assert on_cluster.scheduler == client.scheduler.address
    _assert_same_batches(serial, on_cluster)
    assert calls[0] == 0 and calls[-1] == 3 and calls == sorted(calls)
    # The client is left open for the caller.
    assert client.status == "running"


@needs_dask
def test_failing_tasks_come_back_as_errors_from_the_cluster(client):
    on_cluster = fit_many(_failing_tables(), client=client, **FAILING)
    _check_failures(on_cluster)
    serial = fit_many(_failing_tables(), parallel=False, **FAILING)
    for i in (0, 3, 4):
        xr.testing.assert_identical(serial[i].forecast, on_cluster[i].forecast)
    assert re.search(r"batch\.py.*, in _fit_table$", on_cluster.errors[0].traceback, re.M)


@needs_dask
@pytest.mark.parametrize(
    "density, periods",
    [("given_predictors", 14), ("given_all_others", 14),
     ("given_predictors", 3000)],  # a table of 72 kB, sent to the cluster once for all folds
)
def test_hindcast_on_the_cluster_equals_the_serial_hindcast(client, density, periods):
    df = pd.DataFrame(gaussian_table(3, periods, seed=8, mean=[20.0, 21.0, 22.0], corr=0.7).T,
                      columns=["a", "b", "c"])
    folds = dict(periods=[0, 5, 9, 13])
    serial = leave_one_out(df, "c", Model(**FOLD_MODEL), density=density, parallel=False, **folds)
    on_cluster = leave_one_out(df, "c", Model(**FOLD_MODEL), density=density, client=client, **folds)
    assert serial.attrs["workers"] == 1 and on_cluster.attrs["workers"] == 2
    xr.testing.assert_identical(serial.drop_attrs(), on_cluster.drop_attrs())
    assert np.isfinite(on_cluster["log_density"]).all()


def _fold_table():
    df = pd.DataFrame(gaussian_table(3, 14, seed=8, corr=0.7).T, columns=["a", "b", "c"],
                      index=pd.RangeIndex(2000, 2014, name="year"))
    return df


@pytest.mark.parametrize("where", ["serial", pytest.param("cluster", marks=needs_dask)])
def test_a_failing_fold_fails_the_hindcast(request, where):
    # Variable b is recorded in 2005 and 2006 only: the fold holding out 2005
    # has one value of it left, with no variation.
    df = _fold_table()
    df.loc[~df.index.isin([2005, 2006]), "b"] = np.nan
    kwargs = dict(parallel=False) if where == "serial" else dict(client=request.getfixturevalue("client"))
    with pytest.raises(ValueError, match="'b'") as exc:
        leave_one_out(df, "c", Model(**FOLD_MODEL), periods=[2005], **kwargs)
    assert exc.value.__notes__[0] == "in the hindcast fold holding out period 2005"


def test_a_failing_fold_on_threads_stops_the_other_folds(monkeypatch):
    # Fold 2005 fails once fold 2000 is under way; fold 2000 alone would run
    # for many seconds (a million iterations), and so would fold 2009.
    run_unit = zavmodel.hindcast._leave_one_out._unit_folds
    fold_0_started = threading.Event()
    outcomes = {}

    def unit(h, positions, check):
        # One fold per unit.
        (position,) = positions
        if position == 5:
            assert fold_0_started.wait(30)
            raise RuntimeError("fold 5 failed")
        fold_0_started.set()
        try:
            return run_unit(h, positions, check)
        except BaseException as exc:
            outcomes[position] = exc
            raise

    monkeypatch.setattr(zavmodel.hindcast._leave_one_out, "_unit_folds", unit)
    with pytest.raises(RuntimeError, match="fold 5 failed"):
        leave_one_out(_fold_table(), "c", Model(burn_in=0, chain_length=1_000_000, chains=1, seed=1,
                                                check_convergence=False),
                      periods=[2000, 2005, 2009], threads=2, density=None, folds_per_unit=1)
    # Fold 2009 may have taken fold 2005's thread before the failure was
    # seen; it then stops as fold 2000 does.
    assert 0 in outcomes and all("cancelled" in str(e) for e in outcomes.values()), outcomes
    assert not [t for t in threading.enumerate() if t.name.startswith("zavmodel-task")]


_EMBEDDED = """
import json, sys
import numpy as np
import pandas as pd
from zavmodel import Model
from zavmodel.batch import fit_many
from zavmodel.runner import local_client
from zavmodel.hindcast import leave_one_out

if __name__ == "__main__":
    rng = np.random.default_rng(0)
    tables = [pd.DataFrame(rng.normal(size=(30, 2)), columns=["x", "y"]) for _ in range(5)]
    model = Model(burn_in=20, chain_length=160, chains=1, seed=1, check_convergence=False)
    with local_client(2) as client:
        batch = fit_many(tables, model, client=client)
        loo = leave_one_out(tables[0].head(6), "y", model, client=client)
    print(json.dumps(dict(ok=batch.ok, workers=batch.workers, loo_workers=loo.attrs["workers"],
                          n=len(batch), folds=loo.sizes["period"])))
"""


@needs_dask
def test_a_local_cluster_on_request_keeps_the_terminal_clean(tmp_path):
    # A script of its own: the worker processes write to the inherited
    # standard output, which here is a pipe that the test reads.
    script = tmp_path / "embedded.py"
    script.write_text(_EMBEDDED)
    proc = run_python(str(script))
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.strip().splitlines()
    assert len(lines) == 1, proc.stdout  # the core's lines went nowhere
    got = json.loads(lines[0])
    assert got == dict(ok=True, workers=2, loo_workers=2, n=5, folds=6)
    # One progress line for the batch (standard error is not a terminal).
    assert proc.stderr.count("fit_many: 5/5 fits done") == 1
    assert "Compute Failed" not in proc.stderr


@pytest.mark.parametrize(
    "threads, line",
    [("1", "  folds run one after the other in this process"),
     ("2", "  folds run side by side on 2 threads of this process")],
)
def test_demo_says_where_its_hindcast_ran(threads, line, tmp_path, capsys):
    pytest.importorskip("scoringrules")
    from zavmodel.demo import main

    assert main(["--out", str(tmp_path), "--first-year", "1950", "--last-year", "1959", "--chains", "2",
                 "--burn-in", "20", "--chain-length", "140", "--no-plot", "--threads", threads]) == 0
    report = capsys.readouterr().out
    assert any(r.startswith(line) for r in report.splitlines()), report
    assert "Sampling using 9 time periods" in (tmp_path / "core.log").read_text()


@pytest.mark.parametrize("argv", [["--threads", "0"], ["--threads", "2", "--scheduler", "tcp://127.0.0.1:1"]])
def test_demo_refuses_bad_cluster_options(argv, tmp_path, capsys):
    from zavmodel.demo import main

    with pytest.raises(SystemExit) as exc:
        main(["--out", str(tmp_path), *argv])
    assert exc.value.code == 2 and "--threads" in capsys.readouterr().err
