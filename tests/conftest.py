"""Shared builders of seeded input tables for the PyZAV tests, and a runner
for child interpreters."""

import importlib.util
import os
import signal
import subprocess
import sys

import numpy as np
import pytest

try:
    import matplotlib

    matplotlib.use("Agg")  # pictures without a display
except ImportError:
    pass


def needs(module, extra):
    """Skips a test where ``module``, which the zavmodel extra ``extra``
    brings, is not installed (the core install)."""
    return pytest.mark.skipif(importlib.util.find_spec(module) is None,
                              reason=f"needs {module}: pip install 'zavmodel[{extra}]'")


def default_sigint():
    """``preexec_fn`` of a child a test interrupts: SIGINT back to its default
    action, so that the child's interpreter raises KeyboardInterrupt even when
    the tests run where SIGINT is ignored (a job a non-interactive shell
    started in the background), which the child would inherit."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def pytest_configure(config):
    # Started with SIGINT ignored, the session gives it its usual handler: the
    # children of the tests that do not set it themselves inherit the default
    # action instead of ignoring the Ctrl-C they are sent.
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


OBSERVED, LEFTCENSORED, MISSING, RIGHTCENSORED = 1, 2, 3, 4


def gaussian_table(n, T, seed, mean=0.0, corr=0.5):
    """An (n, T) float64 table of T independent draws of an n-variate normal
    with unit variances, common correlation `corr` and mean `mean` (scalar or
    length n); row v is variable v."""
    cov = np.full((n, n), corr) + (1.0 - corr) * np.eye(n)
    rng = np.random.default_rng(seed)
    draws = np.linalg.cholesky(cov) @ rng.standard_normal((n, T))
    return draws + np.broadcast_to(np.asarray(mean, dtype=float), (n,))[:, None]


def ar1(phi, shape, rng):
    """AR(1) series along the last axis, started in its stationary law: a
    chain of draws whose lag-1 autocorrelation is ``phi``."""
    e = rng.standard_normal(shape)
    x = np.empty(shape)
    x[..., 0] = e[..., 0] / np.sqrt(1 - phi**2)
    for t in range(1, shape[-1]):
        x[..., t] = phi * x[..., t - 1] + e[..., t]
    return x


def flagged_table(obs, left=None, right=None, missing=(), missing_value=np.nan):
    """Flags a copy of the (n, T) table `obs`.

    left / right map a variable to its threshold: its cells at or below (left)
    or at or above (right) it are flagged censored and hold the threshold.
    `missing` lists (variable, period) cells flagged MISSING; they hold
    `missing_value`. Thresholds of variables not named are -inf / +inf.
    Returns (obs, cm, leftCensorThresholds, rightCensorThresholds), all C-ordered,
    float64 and int32.
    """
    obs = np.array(obs, dtype=np.float64, order="C")
    n = obs.shape[0]
    cm = np.full(obs.shape, OBSERVED, dtype=np.int32)
    lct = np.full(n, -np.inf)
    rct = np.full(n, np.inf)
    for v, t in (left or {}).items():
        cells = obs[v] <= t
        cm[v, cells] = LEFTCENSORED
        obs[v, cells] = t
        lct[v] = t
    for v, t in (right or {}).items():
        cells = obs[v] >= t
        cm[v, cells] = RIGHTCENSORED
        obs[v, cells] = t
        rct[v] = t
    for v, k in missing:
        cm[v, k] = MISSING
        obs[v, k] = missing_value
    return obs, cm, lct, rct


def run_python(*args, timeout=300):
    """Runs the interpreter with `args` in a child process, from the checkout's
    root, which imports the same installed zavmodel as this one."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    return subprocess.run([sys.executable, *args], cwd=root, capture_output=True, text=True,
                          timeout=timeout)
