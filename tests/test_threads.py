"""PyZAV on threads: the core runs with the interpreter lock released, one
object's calls run one after another, separate objects fit side by side and
give their serial results, and Ctrl-C stops a long call, the previous fit
kept."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from conftest import flagged_table, gaussian_table, run_python
from zavmodel.pyzav import PyZAV


def one_variable_table():
    return flagged_table(gaussian_table(1, 40, seed=2), left={0: -0.4}, right={0: 1.0}, missing=[(0, 5), (0, 6)])


def test_calls_on_one_object_from_two_threads_run_one_after_another():
    # With one variable the seed fixes every chain, and each call continues
    # the object's stream: the six calls give the six successive chains of a
    # serial run, whichever thread ran which, each thread's in its own order.
    # Overlapping calls would mix two chains in one model.
    table = one_variable_table()
    serial_model = PyZAV(1, 50, 3000, 5, quiet=True)
    serial = [serial_model.sample(*table)[0] for _ in range(6)]

    z = PyZAV(1, 50, 3000, 5, quiet=True)
    start = threading.Barrier(2)
    results = {0: [], 1: []}

    def worker(k):
        start.wait()
        for _ in range(3):
            results[k].append(z.sample(*table)[0])

    threads = [threading.Thread(target=worker, args=(k,)) for k in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    def position(mu):
        matches = [i for i, s in enumerate(serial) if np.array_equal(mu, s)]
        assert len(matches) == 1, "a threaded call matches no serial chain"
        return matches[0]

    positions = [[position(mu) for mu in results[k]] for k in (0, 1)]
    assert sorted(positions[0] + positions[1]) == list(range(6))
    assert all(p == sorted(p) for p in positions)


TABLES = {
    # every cell observed: the visit order cannot matter
    "fully observed": (flagged_table(gaussian_table(4, 50, seed=1, corr=0.5)), None),
    # cells to impute in every variable, the order fixed by order_seed
    "censored and missing": (flagged_table(gaussian_table(4, 50, seed=1, corr=0.5), left={0: -0.5, 3: -0.7},
                                           right={1: 0.6}, missing=[(2, k) for k in range(0, 50, 6)]), 3),
}


@pytest.mark.parametrize("name", list(TABLES))
def test_objects_fitted_on_threads_equal_serial_fits(name):
    table, order_seed = TABLES[name]
    pred = np.array([0.1, 0.0, 0.0, -0.7])
    pcm = np.array([1, 3, 3, 2], np.int32)

    def job(seed):
        lines = []
        z = PyZAV(4, 20, 400, seed, log=lines.append, order_seed=order_seed)
        mu, cov, fc = z.sample_and_forecast(table[0], table[1], pred, pcm, table[2], table[3])
        dens = z.calc_densities(table[0], np.ones(4, np.int32), table[2], table[3], 2)
        return [mu, np.asarray(cov), fc, z.gen_climatology(), dens], lines

    seeds = [1, 2, 3, 4, 5, 6]
    serial = [job(s) for s in seeds]
    with ThreadPoolExecutor(max_workers=3) as pool:
        threaded = list(pool.map(job, seeds))
    for (arrays, lines), (serial_arrays, serial_lines) in zip(threaded, serial):
        assert lines == serial_lines
        for a, b in zip(arrays, serial_arrays):
            np.testing.assert_array_equal(a, b)


CHILD = textwrap.dedent("""
    import sys, threading, time
    import numpy as np
    sys.path.insert(0, "tests")
    from conftest import flagged_table, gaussian_table
    from zavmodel.pyzav import PyZAV

    n = 6
    small = flagged_table(gaussian_table(n, 40, seed=1), left={0: -0.5}, missing=[(2, 3)])
    # a chain of many seconds: many periods to sweep in every iteration
    big = flagged_table(gaussian_table(n, 50000, seed=2), left={0: -0.5}, missing=[(2, 3)])
    pred, pcm = np.zeros(n), np.array([1, 1, 1, 3, 3, 3], np.int32)

    # 1. Ctrl-C in the middle of a long fit.
    z = PyZAV(n, 5, 2000, 1, quiet=True)
    z.sample(*small)
    climatology = z.gen_climatology()
    print("fitting", flush=True)
    try:
        z.sample(*big)
    except KeyboardInterrupt:
        print(f"interrupted {time.monotonic():.6f}", flush=True)
    else:
        sys.exit("the long fit ended")
    assert np.array_equal(z.gen_climatology(), climatology), "the previous fit was lost"
    assert z.forecast(pred, pcm, small[2], small[3]).shape == (1990, n)
    assert z.sample(*small)[0].shape == (1995, n)

    # 2. Ctrl-C while waiting for an object another thread is fitting; that
    #    fit is then stopped through its progress callable.
    cancel, running = threading.Event(), threading.Event()
    def progress(done, total):
        running.set()
        if cancel.is_set():
            raise RuntimeError("cancelled")
    w = PyZAV(n, 5, 2000, 2, quiet=True, progress=progress)
    w.sample(*small)
    climatology = w.gen_climatology()
    errors = []
    def fit():
        try:
            w.sample(*big)
        except RuntimeError as e:
            errors.append(str(e))
    worker = threading.Thread(target=fit)
    worker.start()
    running.wait()
    print("waiting", flush=True)
    try:
        w.gen_climatology()
    except KeyboardInterrupt:
        print(f"interrupted {time.monotonic():.6f}", flush=True)
    else:
        sys.exit("the wait ended")
    cancel.set()
    worker.join()
    cancel.clear()
    assert errors == ["cancelled"], errors
    assert np.array_equal(w.gen_climatology(), climatology), "the previous fit was lost"
    print("usable", flush=True)
""")


def test_ctrl_c_stops_a_long_call_and_keeps_the_previous_fit():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    child = subprocess.Popen([sys.executable, "-c", CHILD], cwd=root, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        delays = []
        for ready in ("fitting", "waiting"):
            assert child.stdout.readline().strip() == ready, child.stderr.read()
            time.sleep(0.3)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            word, when = child.stdout.readline().split()
            assert word == "interrupted", child.stderr.read()
            delays.append(float(when) - sent)
        assert child.stdout.readline().strip() == "usable", child.stderr.read()
        assert child.wait(timeout=120) == 0, child.stderr.read()
    finally:
        child.kill()
        child.wait()
    # For the record only: the delay depends on the machine's load.
    print("KeyboardInterrupt after " + ", ".join(f"{1e3 * d:.0f} ms" for d in delays))


DAEMONS = textwrap.dedent("""
    import sys, threading, time
    sys.path.insert(0, "tests")
    from conftest import flagged_table, gaussian_table
    from zavmodel.pyzav import PyZAV

    table = flagged_table(gaussian_table(4, 5000, seed=2), left={0: -0.5})
    models = [PyZAV(4, 5, 20000, s, quiet=True, progress=lambda done, total: None) for s in range(3)]
    for z in models + models[:1]:  # the last one waits for the first
        threading.Thread(target=z.sample, args=table, daemon=True).start()
    end = time.monotonic() + 0.3
    while time.monotonic() < end:  # keep the interpreter lock busy meanwhile
        pass
    print("exiting")
""")


def test_daemon_threads_still_fitting_when_the_interpreter_exits_end_quietly():
    # Their calls must not touch the interpreter once it shuts down: taking
    # its lock then ends the thread inside the core or reaches a finished
    # interpreter (an abort or a crash at exit, in some runs out of several).
    for _ in range(4):
        proc = run_python("-c", DAEMONS, timeout=120)
        assert (proc.returncode, proc.stdout, proc.stderr) == (0, "exiting\n", "")
