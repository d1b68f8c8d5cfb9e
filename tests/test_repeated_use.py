"""Long use in one process: thousands of construct / sample / forecast /
climatology / density / delete cycles, and cycles whose work is cut short by
each error path, leave the process's memory where it was.

Memory is measured after a warm-up, twice over: tracemalloc counts what
Python and NumPy hold (arrays, exceptions, tracebacks, reference leaks,
including objects the cyclic collector tracks); the resident set size counts
the C++ core's heap as well. Under the sanitizer build (make test-sanitize)
the resident set is not measured, since AddressSanitizer holds freed memory
in quarantine, and LeakSanitizer checks for lost blocks after this file
instead.
"""

import ctypes
import gc
import os
import tracemalloc

import numpy as np
import pytest

from conftest import flagged_table, gaussian_table
from zavmodel import MISSING, OBSERVED
from zavmodel.pyzav import PyZAV

UNDER_ASAN = hasattr(ctypes.CDLL(None), "__asan_init")
N, BURN, CHAIN, SEED = 3, 2, 8, 11

# Allowed growth over the measured cycles, far below one leaked object or
# array per cycle (a kept-sample array alone is K * n * 8 + ~100 bytes).
TRACED_SLACK = 8 * 1024
RSS_SLACK = 1024 * 1024


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.fixture(scope="module")
def table():
    obs, cm, lct, rct = flagged_table(gaussian_table(N, 12, seed=5), left={0: -0.3}, right={2: 0.6},
                                      missing=[(1, 4)])
    return dict(obs=obs, cm=cm, lct=lct, rct=rct, predictors=np.array([0.2, 0.0, 0.1]),
                pcm=np.array([OBSERVED, MISSING, OBSERVED], dtype=np.int32),
                flags=np.full(N, OBSERVED, dtype=np.int32))


def fit(z, t):
    return z.sample_and_forecast(t["obs"], t["cm"], t["predictors"], t["pcm"], t["lct"], t["rct"])


def full_cycle(t):
    z = PyZAV(N, BURN, CHAIN, SEED)
    mu, cov, fc = fit(z, t)
    z.sample(t["obs"], t["cm"], t["lct"], t["rct"])
    z.forecast(t["predictors"], t["pcm"], t["lct"], t["rct"])
    z.gen_climatology()
    z.calc_densities(t["obs"], t["flags"], t["lct"], t["rct"], 1)
    del z, mu, cov, fc


def cm_with(t, index, flag):
    cm = t["cm"].copy()
    cm[index] = flag
    return cm


def read_only(a):
    a = a.copy()
    a.setflags(write=False)
    return a


# Each case: whether the model is sampled first, what the failing call raises,
# and the call. After the failure the same object samples again.
ERROR_PATHS = {
    "illegal flag": (False, ValueError, lambda z, t: z.sample(t["obs"], cm_with(t, (0, 3), 9), t["lct"], t["rct"])),
    "illegal predictor flag": (True, ValueError, lambda z, t: z.forecast(
        t["predictors"], np.array([1, 7, 1], np.int32), t["lct"], t["rct"])),
    "all missing": (True, RuntimeError, lambda z, t: z.sample(t["obs"], cm_with(t, 1, MISSING), t["lct"], t["rct"])),
    "Wishart retries exhausted": (True, RuntimeError, lambda z, t: z.sample(
        t["obs"][:, :1].copy(), t["cm"][:, :1].copy(), t["lct"], t["rct"])),
    "density of a missing variable": (True, ValueError, lambda z, t: z.calc_densities(
        t["obs"], np.array([1, 3, 1], np.int32), t["lct"], t["rct"], 0)),
    "position out of range": (True, IndexError, lambda z, t: z.calc_densities(
        t["obs"], t["flags"], t["lct"], t["rct"], N)),
    "table shape": (False, ValueError, lambda z, t: z.sample(t["obs"][:2], t["cm"][:2], t["lct"], t["rct"])),
    "dtype": (False, ValueError, lambda z, t: z.sample(t["obs"], t["cm"].astype(np.int64), t["lct"], t["rct"])),
    "read-only": (False, ValueError, lambda z, t: z.sample(t["obs"], t["cm"], read_only(t["lct"]), t["rct"])),
    "empty table": (False, IndexError, lambda z, t: z.sample(t["obs"][:, :0], t["cm"][:, :0], t["lct"], t["rct"])),
    "sampled-state guard": (False, SystemExit, lambda z, t: z.gen_climatology()),
}


def error_cycle(t, needs_sample, exc, fail):
    z = PyZAV(N, BURN, CHAIN, SEED)
    if needs_sample:
        fit(z, t)
    with pytest.raises(exc):
        fail(z, t)
    mu, cov, fc = fit(z, t)  # the object is still usable
    assert fc.shape == (CHAIN - 2 * BURN, N)
    del z


class Stop(Exception):
    pass


STOPPED_CALLS = {
    "sample": lambda z, t: z.sample(t["obs"], t["cm"], t["lct"], t["rct"]),
    "sample_and_forecast": fit,
    "forecast": lambda z, t: z.forecast(t["predictors"], t["pcm"], t["lct"], t["rct"]),
    "gen_climatology": lambda z, t: z.gen_climatology(),
    "calc_densities": lambda z, t: z.calc_densities(t["obs"], t["flags"], t["lct"], t["rct"], 1),
}


def stopped_cycle(t, call):
    """A fit, a call that its progress callable stops, and a fit again: the
    core unwinds through its restore path and the binding re-raises."""
    stop = []

    def progress(done, total):
        if stop:
            raise Stop

    z = PyZAV(N, BURN, CHAIN, SEED, log=[].append, progress=progress)
    fit(z, t)
    stop.append(True)
    with pytest.raises(Stop):
        call(z, t)
    stop.clear()
    fit(z, t)
    del z


def constructor_cycle():
    with pytest.raises(RuntimeError):
        PyZAV(N, 10, 5, SEED)
    with pytest.raises(ValueError):
        PyZAV(N, -1, 5, SEED)
    with pytest.raises(TypeError):
        PyZAV(N, BURN, CHAIN)


def measure(cycle, warm_up, cycles):
    """Growth of traced Python memory and of the resident set over `cycles`
    calls of `cycle`, after `warm_up` calls."""
    tracemalloc.start()
    try:
        for _ in range(warm_up):
            cycle()
        gc.collect()
        traced0, rss0 = tracemalloc.get_traced_memory()[0], rss_bytes()
        for _ in range(cycles):
            cycle()
        gc.collect()
        traced1, rss1 = tracemalloc.get_traced_memory()[0], rss_bytes()
    finally:
        tracemalloc.stop()
    return traced1 - traced0, rss1 - rss0


def assert_flat(growth):
    traced, rss = growth
    assert traced < TRACED_SLACK, f"traced memory grew by {traced} bytes"
    if not UNDER_ASAN:
        assert rss < RSS_SLACK, f"resident set grew by {rss} bytes"


def test_thousands_of_full_cycles_keep_memory_flat(table):
    assert_flat(measure(lambda: full_cycle(table), warm_up=200, cycles=2000))


@pytest.mark.parametrize("case", list(ERROR_PATHS))
def test_cycles_cut_short_by_an_error_keep_memory_flat(table, case):
    assert_flat(measure(lambda: error_cycle(table, *ERROR_PATHS[case]), warm_up=50, cycles=500))


@pytest.mark.parametrize("method", list(STOPPED_CALLS))
def test_cycles_stopped_by_progress_keep_memory_flat(table, method):
    assert_flat(measure(lambda: stopped_cycle(table, STOPPED_CALLS[method]), warm_up=50, cycles=500))


def test_refused_constructions_keep_memory_flat():
    assert_flat(measure(constructor_cycle, warm_up=100, cycles=1000))


def test_one_object_resampled_many_times(table):
    """One long-lived object: every sampling call replaces the kept samples,
    whose memory must be given back."""
    z = PyZAV(N, BURN, CHAIN, SEED)

    def cycle():
        fit(z, table)
        z.gen_climatology()

    assert_flat(measure(cycle, warm_up=200, cycles=2000))
