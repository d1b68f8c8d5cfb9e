"""Batches of fits and hindcasts: serially, on threads and on a Dask cluster."""

import importlib.util
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

import dataclasses

import numpy as np
import pandas as pd
import pytest
import xarray as xr

import zavmodel.batch
import zavmodel.hindcast
from zavmodel import PyZAV
from zavmodel.batch import BatchError, FitTask, LabelledBatch, fit_many, local_client, task_seed
from zavmodel.core_output import redirect_core_output
from zavmodel.hindcast import leave_one_out
from zavmodel.model import Model

from conftest import flagged_table, gaussian_table, run_python

OBSERVED, MISSING = 1, 3
BURN, LENGTH = 20, 160
MEMBERS = LENGTH - 2 * BURN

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


def _reproducible_tasks():
    """Tasks whose fits repeat exactly from the seed: one variable (censored
    and missing cells included), or a fully observed table forecast from
    cases with a single MISSING predictand."""
    tasks = []
    for k in range(3):
        obs, cm, lo, hi = flagged_table(gaussian_table(1, 30, seed=k), left={0: -0.5},
                                        missing=[(0, 3), (0, 11)], missing_value=0.0)
        tasks.append(FitTask(obs, cm, lo, hi))
    for k in range(4):
        obs = gaussian_table(3, 25, seed=10 + k, mean=[1.0, 2.0, 3.0])
        # Two cases sharing one row of flags; the last task: one case, as lists.
        cases = np.array([[0.5, 1.5, 0.0], [2.0, 2.5, 0.0]])
        pcm = np.array([OBSERVED, OBSERVED, MISSING], np.int32)
        if k == 3:
            cases, pcm = [0.5, 1.5, 0.0], [OBSERVED, OBSERVED, MISSING]
        tasks.append(FitTask(obs, np.ones(obs.shape, np.int32), np.zeros(3), np.zeros(3),
                             predictors=cases, pcm=pcm))
    return tasks


def _assert_same_results(a, b):
    assert len(a) == len(b)
    for ra, rb in zip(a, b):
        assert (ra.index, ra.seed, ra.error) == (rb.index, rb.seed, rb.error)
        for name in ("mu", "cov", "forecasts", "climatology"):
            x, y = getattr(ra, name), getattr(rb, name)
            assert (x is None) == (y is None), (ra.index, name)
            if x is not None:
                np.testing.assert_array_equal(x, y, err_msg=f"task {ra.index}, {name}")


# ------------------------------------------------------------------ serial path


def test_serial_results_are_the_fits_of_the_derived_seeds():
    tasks = _reproducible_tasks()
    tasks[1] = FitTask(tasks[1].obs, tasks[1].cm, tasks[1].left, tasks[1].right, seed=77)
    batch = fit_many(tasks, burn_in=BURN, chain_length=LENGTH, seed=3, climatology=True,
                     parallel=False, progress=False)
    assert batch.ok and batch.workers == 1 and batch.scheduler is None and len(batch) == 7
    assert [r.seed for r in batch] == [task_seed(3, i) if i != 1 else 77 for i in range(7)]
    assert len({r.seed for r in batch}) == 7

    # One variable with a fixed seed; forecasts from a full table, of two
    # cases and of one case given as lists.
    for i in (1, 5, 6):
        t, r = tasks[i], batch[i]
        model = PyZAV(np.shape(t.obs)[0], BURN, LENGTH, r.seed)
        mu, cov = model.sample(t.obs, t.cm, t.left, t.right)
        np.testing.assert_array_equal(r.mu, mu)
        np.testing.assert_array_equal(r.cov, np.asarray(cov))
        if t.predictors is not None:
            pcm = np.array(t.pcm, np.int32)
            expected = [model.forecast(case, pcm, t.left, t.right)
                        for case in np.atleast_2d(np.array(t.predictors, float))]
            np.testing.assert_array_equal(r.forecasts, expected)
        np.testing.assert_array_equal(r.climatology, model.gen_climatology())
    assert batch[6].forecasts.shape == (1, MEMBERS, 3)

    n = 3
    r = batch[5]
    assert r.mu.shape == (LENGTH - BURN, n) and r.cov.shape == (LENGTH - BURN, n * (n + 1) // 2)
    assert r.forecasts.shape == (2, MEMBERS, n) and r.climatology.shape == (MEMBERS, n)
    assert r.covariances.shape == (LENGTH - BURN, n, n)
    assert batch[0].forecasts is None

    # Same master seed, same batch: the same results; another seed: others.
    again = fit_many(tasks, burn_in=BURN, chain_length=LENGTH, seed=3, climatology=True,
                     parallel=False, progress=False)
    _assert_same_results(batch, again)
    other = fit_many(tasks[:1], burn_in=BURN, chain_length=LENGTH, seed=4, parallel=False,
                     progress=False)
    assert not np.array_equal(other[0].mu, batch[0].mu)


def _failing_batch():
    good = _reproducible_tasks()
    obs = gaussian_table(2, 20, seed=5)
    ones = np.ones(obs.shape, np.int32)
    all_missing = ones.copy()
    all_missing[1] = MISSING
    bad_flag = ones.copy()
    bad_flag[0, 4] = 7
    z = np.zeros(2)
    return [
        good[0],
        FitTask(obs, all_missing, z, z),                                   # 1
        FitTask(obs, bad_flag, z, z),                                      # 2
        FitTask(obs[:, :1].copy(), ones[:, :1].copy(), z, z),              # 3: one period
        FitTask(obs, ones[:, :5], z, z),                                   # 4
        FitTask(obs, ones, z, z, predictors=np.zeros((2, 3)), pcm=np.ones(3, np.int32)),  # 5
        FitTask(obs, ones, z, z, predictors=np.zeros(2)),                  # 6
        good[4],
    ]


FAILURES = {
    1: ("RuntimeError", "All values are missing for variable 1"),
    2: ("ValueError", "Illegal input data flag"),
    3: ("RuntimeError", "could not find a positive definite V"),
    4: ("ValueError", "cm must have the shape of obs"),
    5: ("ValueError", "predictors must have shape \\(m, 2\\)"),
    6: ("ValueError", "predictors given without pcm"),
}


def _check_failures(batch):
    assert [e.index for e in batch.errors] == sorted(FAILURES)
    for e in batch.errors:
        kind, pattern = FAILURES[e.index]
        assert e.type == kind and re.search(pattern, e.message), (e.index, e.message)
        assert str(e).startswith(f"task {e.index}: {kind}: ")
        r = batch[e.index]
        assert not r.ok and r.mu is None and r.cov is None and r.forecasts is None
    for i in (0, 7):
        assert batch[i].ok and batch[i].mu.shape[0] == LENGTH - BURN
    assert batch[7].forecasts.shape == (2, MEMBERS, 3)
    with pytest.raises(BatchError, match="6 of the batch's tasks failed; first: task 1: RuntimeError"):
        batch.raise_errors()


@pytest.mark.parametrize("parallel", [False, True])
def test_failing_tasks_come_back_as_errors_in_this_process(parallel, capfd):
    batch = fit_many(_failing_batch(), burn_in=BURN, chain_length=LENGTH, seed=1,
                     parallel=parallel, threads=None if not parallel else 3, progress=False)
    _check_failures(batch)
    assert batch.workers == (3 if parallel else 1)
    # The core's lines (default: discarded) stay off the terminal.
    assert "Sampling using" not in capfd.readouterr().out


def test_a_batch_of_one_runs_here_and_keeps_its_error():
    batch = fit_many(_failing_batch()[3:4], burn_in=BURN, chain_length=LENGTH, seed=1,
                     progress=False)
    assert not batch.ok and batch.errors[0].index == 0 and batch.workers == 1


def test_keep_samples_false_sends_back_only_the_ensembles():
    tasks = _reproducible_tasks()[3:5]
    kwargs = dict(burn_in=BURN, chain_length=LENGTH, seed=5, climatology=True, parallel=False, progress=False)
    full = fit_many(tasks, **kwargs)
    lean = fit_many(tasks, keep_samples=False, **kwargs)
    for f, r in zip(full, lean):
        assert r.ok and r.mu is None and r.cov is None and r.covariances is None
        assert f.mu is not None
        np.testing.assert_array_equal(r.forecasts, f.forecasts)
        np.testing.assert_array_equal(r.climatology, f.climatology)


def test_progress_off_a_terminal_is_one_line(capsys):
    fit_many(_reproducible_tasks()[:3], burn_in=BURN, chain_length=LENGTH, seed=2)
    assert re.fullmatch(r"fit_many: 3/3 fits done in \d+\.\d s\n", capsys.readouterr().err)


def test_the_deprecated_descriptor_swap_still_restores_descriptor_1(tmp_path, capfd):
    log = tmp_path / "core.log"
    open_fds = sorted(os.listdir("/proc/self/fd"))
    with pytest.warns(DeprecationWarning, match="PyZAV\\(..., quiet=True\\)"):
        swap = redirect_core_output(log)
    with pytest.raises(ValueError, match="Illegal input data flag"), swap:
        PyZAV(1, 0, 4, 1).sample(np.zeros((1, 3)), np.full((1, 3), 9, np.int32), np.zeros(1), np.zeros(1))
    os.write(1, b"after the block\n")
    assert capfd.readouterr().out == "after the block\n"
    assert log.read_text() == ("\tThe number of variables is 1\n\tThe length of the Markov chain is 4\n"
                               "Illegal input data flag. Exiting...\n")
    assert sorted(os.listdir("/proc/self/fd")) == open_fds


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        (dict(tasks=[(1, 2)]), TypeError, "task 0 is a tuple, not a FitTask"),
        (dict(seed=-1), ValueError, "seed must be >= 0"),
        (dict(burn_in=-1), ValueError, "burn_in must be >= 0"),
        (dict(chain_length=BURN), ValueError, "chain_length must exceed burn_in"),
        (dict(burn_in=80, climatology=True), ValueError, "chain_length - 2 \\* burn_in >= 1"),
        (dict(parallel="yes"), ValueError, "parallel must be True, False or 'auto'"),
        (dict(parallel=False, client=object()), ValueError, "do not pass a client"),
        (dict(threads=0), ValueError, "threads must be an int >= 1"),
        (dict(threads=2.0), ValueError, "threads must be an int >= 1"),
        (dict(threads=2, client=object()), ValueError, "do not pass a client"),
        (dict(threads=2, parallel=False), ValueError, "threads=2 contradicts it"),
        (dict(progress="bar"), TypeError, "progress must be"),
    ],
)
def test_bad_batch_arguments_are_refused_before_any_fit(kwargs, error, match, capfd):
    args = dict(tasks=_reproducible_tasks()[:2], burn_in=BURN, chain_length=LENGTH, seed=1,
                progress=False, core_output=None)
    with pytest.raises(error, match=match):
        fit_many(**{**args, **kwargs})
    assert "Sampling using" not in capfd.readouterr().out


# ------------------------------------------------------------------ threads


def test_threads_run_fits_side_by_side_and_give_the_serial_results(monkeypatch):
    # Every task waits at a barrier for a second one: the batch can only end
    # if two tasks run at once, on the pool's threads, in this process.
    tasks = _reproducible_tasks()
    kwargs = dict(burn_in=BURN, chain_length=LENGTH, seed=11, climatology=True)
    serial = fit_many(tasks, parallel=False, progress=False, **kwargs)

    together = threading.Barrier(2, timeout=30)
    names = set()
    fit = zavmodel.batch._fit

    def fit_in_company(settings, task, run):
        names.add(threading.current_thread().name)
        if run.index < 6:  # the last one has no partner
            together.wait()
        return fit(settings, task, run)

    monkeypatch.setattr(zavmodel.batch, "_fit", fit_in_company)
    before = _children()
    calls = []
    threaded = fit_many(tasks, threads=2, progress=lambda done, total: calls.append((done, total)), **kwargs)
    assert threaded.ok, threaded.errors
    assert threaded.workers == 2 and threaded.scheduler is None
    assert names and all(name.startswith("zavmodel-task") for name in names)
    _assert_same_results(serial, threaded)
    assert calls[0] == (0, 7) and calls[-1] == (7, 7) and calls == sorted(calls)
    assert _children() == before  # no process was started
    assert not [t for t in threading.enumerate() if t.name.startswith("zavmodel-task")]


def _blocks(text):
    """The core's lines of each fit: blocks that start with the line of a new model."""
    return ["\tThe number" + b for b in text.split("\tThe number")[1:]]


@pytest.mark.parametrize("to", ["file", "stdout"])
def test_core_lines_of_each_task_stay_together(to, tmp_path, capsys):
    # Tasks of 2, 3 and 4 variables over 25 to 40 periods on three threads.
    tasks = [FitTask(gaussian_table(n, T, seed=n * T), np.ones((n, T), np.int32), np.zeros(n), np.zeros(n))
             for n, T in [(2, 25), (3, 30), (4, 35), (2, 40), (3, 25), (4, 30)]]
    log = tmp_path / "core.log"
    log.write_text("an earlier line\n")
    fit_many(tasks, burn_in=BURN, chain_length=LENGTH, seed=1, threads=3, progress=False,
             core_output=log if to == "file" else None)
    text = log.read_text()[len("an earlier line\n"):] if to == "file" else capsys.readouterr().out
    expected = [f"\tThe number of variables is {np.shape(t.obs)[0]}\n\tThe length of the Markov chain is "
                f"{LENGTH}\n\tSampling using {np.shape(t.obs)[1]} time periods\n" for t in tasks]
    assert sorted(_blocks(text)) == sorted(expected) and "".join(_blocks(text)) == text


_INTERRUPTED = """
import sys, threading, time
import numpy as np
import pandas as pd
sys.path.insert(0, "tests")
from conftest import flagged_table, gaussian_table
from zavmodel.batch import FitTask, fit_many
from zavmodel.hindcast import leave_one_out
from zavmodel.model import Model

# Fits of minutes each: 6 variables over 50,000 periods, a long chain.
obs, cm, left, right = flagged_table(gaussian_table(6, 50000, seed=1), left={0: -0.5})
tasks = [FitTask(obs, cm, left, right, seed=s) for s in range(6)]
# By name: 40 folds of a minute or more each, on the same kind of table.
frame = pd.DataFrame(gaussian_table(6, 50000, seed=2).T, columns=list("abcdef"))
done = []
for run in ("fit_many", "leave_one_out", "leave_one_out by name"):
    print(run, flush=True)
    try:
        if run == "fit_many":
            fit_many(tasks, burn_in=5, chain_length=100000, seed=1, threads=2, progress=False)
        elif run == "leave_one_out":
            leave_one_out(obs, cm, [5], left, right, 5, 100000, 1, periods=range(6), threads=2,
                          core_output="/dev/null")
        else:
            leave_one_out(frame, "f", Model(burn_in=5, chain_length=20000, chains=2, seed=1, check_convergence=False),
                          periods=range(40), threads=2, progress=lambda d, t: done.append(d))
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
    # only if Ctrl-C stops the running fits (by name, inside the model's
    # fit) and drops the queued ones.
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    child = subprocess.Popen([sys.executable, "-c", _INTERRUPTED], cwd=root, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        delays = []
        for run in ("fit_many", "leave_one_out", "leave_one_out by name"):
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
    # Each fit runs for minutes (by name, a fold's fit alone takes minutes
    # even on an idle machine), so a stop that waited for a fit to end would
    # come minutes late; the bound leaves room for a loaded machine and the
    # sanitizers. The delays themselves depend on the load.
    assert max(delays) < 30
    print("KeyboardInterrupt after " + ", ".join(f"{1e3 * d:.0f} ms" for d in delays))


# ------------------------------------------------------------------ Dask path


@needs_dask
def test_cluster_gives_the_serial_results(client):
    # Seven tasks on two single-threaded workers.
    tasks = _reproducible_tasks()
    kwargs = dict(burn_in=BURN, chain_length=LENGTH, seed=11, climatology=True, progress=False)
    serial = fit_many(tasks, parallel=False, **kwargs)
    calls = []
    on_cluster = fit_many(tasks, client=client, **{**kwargs, "progress": lambda d, t: calls.append(d)})
    assert on_cluster.ok and on_cluster.workers == 2
    assert on_cluster.scheduler == client.scheduler.address
    _assert_same_results(serial, on_cluster)
    assert calls[0] == 0 and calls[-1] == 7 and calls == sorted(calls)
    # The client is left open for the caller.
    assert client.status == "running"


@needs_dask
def test_failing_tasks_come_back_as_errors_from_the_cluster(client):
    kwargs = dict(burn_in=BURN, chain_length=LENGTH, seed=1, progress=False)
    on_cluster = fit_many(_failing_batch(), client=client, **kwargs)
    _check_failures(on_cluster)
    serial = fit_many(_failing_batch(), parallel=False, **kwargs)
    for i in (0, 7):
        _assert_same_results([serial[i]], [on_cluster[i]])
    assert re.search(r"batch\.py.*, in _fit$", on_cluster.errors[0].traceback, re.M)


@needs_dask
def test_core_lines_of_the_workers_go_to_the_log(client, tmp_path):
    log = tmp_path / "core.log"
    tasks = _reproducible_tasks()[3:]
    batch = fit_many(tasks, burn_in=BURN, chain_length=LENGTH, seed=1, client=client,
                     progress=False, core_output=log)
    assert batch.ok
    assert log.read_text().count("Sampling using 25 time periods") == len(tasks)


def _loo_table(periods=14):
    obs = gaussian_table(3, periods, seed=8, mean=[20.0, 21.0, 22.0], corr=0.7)
    return obs, np.ones(obs.shape, np.int32), np.zeros(3), np.zeros(3)


@needs_dask
@pytest.mark.parametrize(
    "density, periods",
    [("given_predictors", 14), ("given_all_others", 14),
     ("given_predictors", 3000)],  # a table of 72 kB, sent to the cluster once for all folds
)
def test_hindcast_on_the_cluster_equals_the_serial_hindcast(client, density, periods):
    # Fully observed table, one predictand: every fold repeats from its seeds.
    obs, cm, lo, hi = _loo_table(periods)
    args = (obs, cm, [2], lo, hi, BURN, LENGTH, 6)
    folds = dict(periods=[0, 5, 9, 13]) if periods > 14 else {}
    serial = leave_one_out(*args, density=density, parallel=False, core_output=os.devnull, **folds)
    on_cluster = leave_one_out(*args, density=density, client=client, **folds)
    assert serial.workers == 1 and on_cluster.workers == 2
    for name in ("periods", "forecasts", "climatologies", "log_densities", "seeds"):
        np.testing.assert_array_equal(getattr(serial, name), getattr(on_cluster, name), err_msg=name)
    assert np.isfinite(on_cluster.log_densities).all()


@pytest.mark.parametrize("where", ["serial", pytest.param("cluster", marks=needs_dask)])
def test_a_failing_fold_fails_the_hindcast(request, where):
    # Variable 1 is observed in period 5 only: the fold holding it out has
    # no value of it left.
    obs, cm, lo, hi = _loo_table()
    cm[1] = MISSING
    cm[1, 5] = OBSERVED
    kwargs = dict(parallel=False) if where == "serial" else dict(client=request.getfixturevalue("client"))
    with pytest.raises(RuntimeError, match="All values are missing for variable 1") as exc:
        leave_one_out(obs, cm, [2], lo, hi, BURN, LENGTH, 1, periods=[5], **kwargs)
    if hasattr(exc.value, "add_note"):  # Python >= 3.11
        assert exc.value.__notes__[0] == "in the hindcast fold holding out period 5"


def test_a_failing_fold_on_threads_stops_the_other_folds(monkeypatch):
    # Fold 5 fails once fold 0 is under way; fold 0 alone would run for
    # many seconds (a million iterations), and so would fold 9.
    obs, cm, lo, hi = _loo_table()
    run_fold = zavmodel.hindcast._run_fold
    fold_0_started = threading.Event()
    outcomes = {}

    def fold(hindcast, f, run):
        if f.period == 5:
            assert fold_0_started.wait(30)
            raise RuntimeError("fold 5 failed")
        fold_0_started.set()
        try:
            return run_fold(hindcast, f, run)
        except BaseException as exc:
            outcomes[f.period] = exc
            raise

    monkeypatch.setattr(zavmodel.hindcast, "_run_fold", fold)
    with pytest.raises(RuntimeError, match="fold 5 failed"):
        leave_one_out(obs, cm, [2], lo, hi, 0, 1_000_000, 1, periods=[0, 5, 9], threads=2,
                      density=None, core_output=os.devnull)
    # Fold 9 may have taken fold 5's thread before the failure was seen;
    # it then stops as fold 0 does.
    assert 0 in outcomes and all("cancelled" in str(e) for e in outcomes.values()), outcomes
    assert not [t for t in threading.enumerate() if t.name.startswith("zavmodel-task")]


_EMBEDDED = """
import json, sys
import numpy as np
from zavmodel.batch import FitTask, fit_many, local_client
from zavmodel.hindcast import leave_one_out

if __name__ == "__main__":
    rng = np.random.default_rng(0)
    tasks = [FitTask(rng.normal(size=(2, 30)), np.ones((2, 30), np.int32), np.zeros(2), np.zeros(2))
             for _ in range(5)]
    obs = rng.normal(size=(2, 6))
    with local_client(2) as client:
        batch = fit_many(tasks, burn_in=20, chain_length=160, seed=1, client=client, core_output=None)
        loo = leave_one_out(obs, np.ones(obs.shape, np.int32), [1], np.zeros(2), np.zeros(2),
                            20, 160, 1, client=client)
    print(json.dumps(dict(ok=batch.ok, workers=batch.workers, loo_workers=loo.workers,
                          n=len(batch), folds=int(loo.forecasts.shape[0]))))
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


# ------------------------------------------------------------------ by name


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


def test_a_batch_by_name_is_labelled_and_equals_the_model_fits():
    tables = _site_tables()
    batch = fit_many(tables, model=Model(**NAMED_MODEL), cases=NEXT_YEARS, predictands=["y"],
                     climatology=True, threads=2, progress=False)
    assert isinstance(batch, LabelledBatch) and batch.ok and list(batch) == list(tables)
    assert batch.workers == 2 and batch.seed == 3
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
    serial = fit_many(tables, model=Model(**NAMED_MODEL), cases=NEXT_YEARS, predictands=["y"],
                      climatology=True, parallel=False, progress=False)
    for site in tables:
        for name in ("posterior", "forecast", "climatology"):
            xr.testing.assert_identical(getattr(serial[site], name), getattr(batch[site], name))
    stacked = batch.stack("forecast")
    assert stacked.dims == ("task", "case", "member", "variable") and stacked["task"].values.tolist() == list(tables)


def test_a_failing_task_by_name_keeps_the_others():
    tables = list(_site_tables().values())
    tables.insert(1, tables[0].head(3))                          # fewer periods than variables + 2
    tables.insert(2, tables[0].assign(x="high"))                 # a column of text
    batch = fit_many(tables, burn_in=20, chain_length=200, chains=1, seed=1, keep_samples=False,
                     check_convergence=False, cases=[NEXT_YEARS.assign(y=np.nan)] * 5, progress=False)
    assert [e.index for e in batch.errors] == [1, 2] and {e.type for e in batch.errors} == {"ValueError"}
    assert "periods" in batch[1].error.message and "'x'" in batch[2].error.message
    assert batch[0].ok and batch[0].posterior is None and batch[0].forecast.shape[0] == 2
    assert batch.stack("forecast")["task"].values.tolist() == [0, 3, 4]
    with pytest.raises(BatchError, match="2 of the batch's tasks failed"):
        batch.raise_errors()


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        (dict(tasks=_site_tables()["Rhine"]), TypeError, "tasks is one table"),
        (dict(model=Model(seed=1), burn_in=10), TypeError, "either model= or the model's settings"),
        (dict(predictands=["y"]), ValueError, "predictands given without cases"),
        (dict(cases=[NEXT_YEARS]), ValueError, "1 entries for 3 tasks"),
        (dict(cases={"Oder": NEXT_YEARS}), ValueError, "not in the batch: \\['Oder'\\]"),
        (dict(tasks=[FitTask(np.zeros((1, 3)), np.ones((1, 3), np.int32), [0], [0])], model=Model()),
         TypeError, "model apply to tables by name"),
        (dict(tasks=[FitTask(np.zeros((1, 3)), np.ones((1, 3), np.int32), [0], [0])], burn_in=None),
         TypeError, "needs burn_in"),
    ],
)
def test_bad_batch_arguments_by_name_are_refused_before_any_fit(kwargs, error, match):
    args = dict(tasks=_site_tables(), burn_in=10, chain_length=50, seed=1, progress=False)
    with pytest.raises(error, match=match):
        fit_many(**{**args, **kwargs})


@needs_dask
def test_by_name_on_the_cluster_equals_the_threads(client):
    tables = _site_tables()
    kwargs = dict(model=Model(**NAMED_MODEL), cases=NEXT_YEARS, predictands=["y"], progress=False)
    on_cluster, here = fit_many(tables, client=client, **kwargs), fit_many(tables, threads=2, **kwargs)
    assert on_cluster.ok and on_cluster.workers == 2
    for site in tables:
        xr.testing.assert_identical(on_cluster[site].forecast, here[site].forecast)
    hindcast = dict(periods=[1990, 2000, 2019])
    xr.testing.assert_identical(
        leave_one_out(tables["Elbe"], "y", Model(**NAMED_MODEL), client=client, **hindcast).drop_attrs(),
        leave_one_out(tables["Elbe"], "y", Model(**NAMED_MODEL), **hindcast).drop_attrs())
