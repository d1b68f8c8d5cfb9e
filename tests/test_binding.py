"""The PyZAV type: construction, argument conversion and checking of the
sampling methods, and how errors of the core reach Python."""

import copy
import pickle
import re

import numpy as np
import pytest

from conftest import MISSING, OBSERVED, flagged_table, gaussian_table, run_python
from zavmodel.pyzav import PyZAV

N, T = 3, 50


def settings_lines(n, chain):
    return f"\tThe number of variables is {n}\n\tThe length of the Markov chain is {chain}\n"


def assert_not_sampled(z):
    """A fresh object refuses the methods that need kept samples."""
    with pytest.raises(SystemExit):
        z.gen_climatology()


@pytest.fixture
def table():
    obs, cm, lct, rct = flagged_table(gaussian_table(N, T, seed=1), left={0: -0.5}, right={2: 0.8},
                                      missing=[(1, 3), (1, 10)])
    return dict(obs=obs, cm=cm, predictors=np.array([0.1, 0.0, 0.3]),
                pcm=np.array([OBSERVED, MISSING, OBSERVED], dtype=np.int32),
                leftCensorThresholds=lct, rightCensorThresholds=rct)


SAMPLE_ARGS = ("obs", "cm", "leftCensorThresholds", "rightCensorThresholds")
SAF_ARGS = ("obs", "cm", "predictors", "pcm", "leftCensorThresholds", "rightCensorThresholds")


def call(z, method, args):
    names = SAMPLE_ARGS if method == "sample" else SAF_ARGS
    return getattr(z, method)(*(args[k] for k in names))


# ---------------------------------------------------------------- construction

@pytest.mark.parametrize("args, kwargs", [
    ((3, 100, 1000, 42), {}),
    ((), dict(num_vars=3, burn_in=100, chain_length=1000, random_seed=42)),
    ((3, 100), dict(random_seed=42, chain_length=1000)),
])
def test_construction_prints_settings(capfd, args, kwargs):
    z = PyZAV(*args, **kwargs)
    assert capfd.readouterr().out == settings_lines(3, 1000)
    assert str(z) == "Hey"
    assert type(z).__module__ == "zavmodel.pyzav"


def test_module_namespace_holds_its_imports():
    import sys
    import time

    import zavmodel.pyzav as module

    assert module.sys is sys and module.time is time and module.np is np
    # The type says it is the frozen interface and where new code goes.
    assert "frozen interface" in module.PyZAV.__doc__ and "zavmodel.Model" in module.PyZAV.__doc__


def test_keyword_and_positional_construction_sample_alike():
    obs, cm, lct, rct = flagged_table(gaussian_table(1, 20, seed=4), left={0: 0.0})
    a = PyZAV(1, 5, 30, 9).sample(obs, cm, lct, rct)
    b = PyZAV(random_seed=9, chain_length=30, burn_in=5, num_vars=1).sample(obs, cm, lct, rct)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(np.asarray(a[1]), np.asarray(b[1]))


@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((3, 100, 1000), {}, TypeError, "__cinit__() takes exactly 4 positional arguments (3 given)"),
    ((3, 100, 1000, 42, 5), {}, TypeError, "__cinit__() takes exactly 4 positional arguments (5 given)"),
    ((3, 100, 1000), dict(seed=1), TypeError, "unexpected keyword argument 'seed'"),
    (("3", 100, 1000, 42), {}, TypeError, "an integer is required"),
    ((3, None, 1000, 42), {}, TypeError, "an integer is required"),
    ((3, 100, 2**31, 42), {}, OverflowError, "value too large to convert to int"),
    ((3, 100, 1000, -2**31 - 1), {}, OverflowError, "value too large to convert to int"),
])
def test_constructor_refuses_arguments(capfd, args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        PyZAV(*args, **kwargs)
    assert message in str(info.value)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("n, burn, chain", [(3, 100, 50), (-1, 0, 10)])
def test_impossible_sizes_fail_after_the_settings_lines(capfd, n, burn, chain):
    with pytest.raises(RuntimeError, match=r"^cannot create std::vector larger than max_size\(\)$"):
        PyZAV(n, burn, chain, 42)
    assert capfd.readouterr().out == settings_lines(n, chain)


def test_negative_burn_in_is_refused(capfd):
    # the kept slots would otherwise run ahead of the chain, some never written
    with pytest.raises(ValueError, match=r"^burn-in must not be negative, got -2$"):
        PyZAV(2, -2, 6, 3)
    assert capfd.readouterr().out == settings_lines(2, 6)


def test_float_num_vars_is_truncated(capfd):
    z = PyZAV(3.9, 2, 6, 1)
    assert capfd.readouterr().out == settings_lines(3, 6)
    obs = gaussian_table(3, 12, seed=0)
    cm = np.ones(obs.shape, np.int32)
    mu, cov = z.sample(obs, cm, np.zeros(3), np.zeros(3))
    assert mu.shape == (4, 3) and np.asarray(cov).shape == (4, 6)
    with pytest.raises(ValueError, match=r"obs must have shape \(3, 12\), got \(4, 12\)"):
        z.sample(gaussian_table(4, 12, seed=0), np.ones((4, 12), np.int32), np.zeros(3), np.zeros(3))


def test_chain_equal_to_burn_in_constructs(capfd):
    PyZAV(3, 100, 100, 42)
    assert capfd.readouterr().out == settings_lines(3, 100)


@pytest.mark.parametrize("copier", [pickle.dumps, copy.copy, copy.deepcopy])
def test_objects_cannot_be_pickled_or_copied(copier):
    with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
        copier(PyZAV(3, 10, 20, 1))


# ------------------------------------------------------- outputs and counts

def test_covariance_view_shares_memory(table):
    mu, cov = call(PyZAV(N, 20, 100, 5), "sample", table)
    assert isinstance(mu, np.ndarray) and not isinstance(cov, np.ndarray)
    assert cov.shape == (80, 6)
    arr = np.asarray(cov)
    assert arr.dtype == np.float64 and arr.shape == (80, 6) and arr.flags.writeable
    assert np.asarray(cov).__array_interface__["data"][0] == arr.__array_interface__["data"][0]
    assert cov[3, 4] == arr[3, 4]
    arr[3, 4] = 1234.5
    assert cov[3, 4] == 1234.5
    cov[0, 0] = -1.0
    assert arr[0, 0] == -1.0


def test_returned_arrays_are_never_written_again(table):
    z = PyZAV(N, 5, 25, 5)
    first = call(z, "sample_and_forecast", table)
    saved = [np.asarray(a).copy() for a in first]
    call(z, "sample_and_forecast", table)
    call(z, "sample", table)
    for a, s in zip(first, saved):
        np.testing.assert_array_equal(np.asarray(a), s)


@pytest.mark.parametrize("burn, chain, method, exc, message", [
    (10, 10, "sample", IndexError, "Out of bounds on buffer access (axis 0)"),
    (10, 10, "sample_and_forecast", ValueError, "negative dimensions"),
    (10, 20, "sample_and_forecast", IndexError, "Out of bounds on buffer access (axis 0)"),
])
def test_degenerate_chain_lengths_refuse_before_sampling(capfd, table, burn, chain, method, exc, message):
    z = PyZAV(N, burn, chain, 1)
    capfd.readouterr()
    with pytest.raises(exc, match=re.escape(message)):
        call(z, method, table)
    assert capfd.readouterr().out == ""
    assert_not_sampled(z)


def test_chain_of_twice_the_burn_in_samples(capfd, table):
    mu, cov = call(PyZAV(N, 10, 20, 1), "sample", table)
    assert mu.shape == (10, 3) and np.asarray(cov).shape == (10, 6)
    assert np.all(np.isfinite(mu)) and np.all(np.isfinite(np.asarray(cov)))


# ------------------------------------------------------- errors of the core

@pytest.mark.parametrize("method, where, flag", [
    ("sample", "cm", 0),
    ("sample", "cm", 5),
    ("sample_and_forecast", "cm", -1),
    ("sample_and_forecast", "pcm", 7),
])
def test_illegal_flags_raise_after_printing(capfd, table, method, where, flag):
    z = PyZAV(N, 5, 15, 1)
    capfd.readouterr()
    bad = table[where].copy()
    bad.flat[-1] = flag
    with pytest.raises(ValueError, match=r"^Illegal input data flag\. Exiting\.\.\.$"):
        call(z, method, dict(table, **{where: bad}))
    # refused before the chain runs, predictor flags included
    assert capfd.readouterr().out == "Illegal input data flag. Exiting...\n"
    assert_not_sampled(z)


def test_illegal_predictor_flag_keeps_the_previous_fit(table):
    z = PyZAV(N, 5, 30, 1)
    call(z, "sample", table)
    climatology = z.gen_climatology()
    pcm = table["pcm"].copy()
    pcm[-1] = 9
    with pytest.raises(ValueError):
        call(z, "sample_and_forecast", dict(table, obs=table["obs"] * 10, pcm=pcm))
    np.testing.assert_array_equal(z.gen_climatology(), climatology)


@pytest.mark.parametrize("n", [1, 3])
def test_single_time_period_exhausts_the_wishart_retries(capfd, n):
    z = PyZAV(n, 0, 5, 1)
    capfd.readouterr()
    obs = np.zeros((n, 1))
    with pytest.raises(RuntimeError, match=r"^could not find a positive definite V\. Exiting$"):
        z.sample(obs, np.ones((n, 1), np.int32), np.zeros(n), np.zeros(n))
    expected = "\tSampling using 1 time periods\n" + "".join(
        f"V not positive definite - retrying attempt #{i}\n" for i in range(1, 10))
    assert capfd.readouterr().out == expected + "could not find a positive definite V. Exiting\n"
    assert_not_sampled(z)


@pytest.mark.parametrize("method", ["sample", "sample_and_forecast"])
def test_all_missing_variable(capfd, table, method):
    z = PyZAV(N, 5, 20, 4)
    call(z, "sample", table)
    before = z.gen_climatology()
    forecasts = z.forecast(table["predictors"], table["pcm"], table["leftCensorThresholds"],
                           table["rightCensorThresholds"])
    capfd.readouterr()
    cm = table["cm"].copy()
    cm[1] = MISSING
    with pytest.raises(RuntimeError, match=r"^All values are missing for variable 1$"):
        call(z, method, dict(table, cm=cm))
    assert capfd.readouterr().out == ""
    np.testing.assert_array_equal(z.gen_climatology(), before)
    again = z.forecast(table["predictors"], table["pcm"], table["leftCensorThresholds"],
                       table["rightCensorThresholds"])
    assert again.shape == forecasts.shape and np.all(np.isfinite(again))

    fresh = PyZAV(N, 5, 20, 4)
    with pytest.raises(RuntimeError, match="All values are missing for variable 1"):
        call(fresh, method, dict(table, cm=cm))
    assert_not_sampled(fresh)


# ------------------------------------------------------- uncaught errors

PRELUDE = """
import numpy as np
from zavmodel.pyzav import PyZAV
n, T = 2, 6
obs = np.linspace(0.0, 1.0, n * T).reshape(n, T)
cm = np.ones((n, T), np.int32)
left, right = np.full(n, -9.0), np.full(n, 9.0)
fresh = PyZAV(n, 0, 4, 1)
fitted = PyZAV(n, 0, 4, 1)
fitted.sample(obs, cm, left, right)
"""

GUARD = "Attempted to {} when sampling has not occurred. Exiting."
MISSING_LINE = "Densities for cases with missing predictors is not implemented yet. Exiting."


@pytest.mark.parametrize("statement, line, exc", [
    ("cm[0, -1] = 9; fresh.sample(obs, cm, left, right)", "Illegal input data flag. Exiting...", "ValueError"),
    ("fresh.sample(obs[:, :1].copy(), cm[:, :1].copy(), left, right)",
     "could not find a positive definite V. Exiting", "RuntimeError"),
    ("fitted.calc_densities(obs, np.array([1, 3], np.int32), left, right, 0)", MISSING_LINE, "ValueError"),
    # the sampled-state guard ends the interpreter with SystemExit(1), silently
    ("fresh.forecast(np.zeros(n), np.ones(n, np.int32), left, right)", GUARD.format("generate forecasts"), None),
    ("fresh.gen_climatology()", GUARD.format("generate climatology"), None),
    ("fresh.calc_densities(obs, np.ones(n, np.int32), left, right, 0)", GUARD.format("calculate densities"), None),
], ids=["illegal flag", "wishart retries", "density of a MISSING case", "guard of forecast",
        "guard of gen_climatology", "guard of calc_densities"])
def test_uncaught_error_ends_the_interpreter_with_status_1(statement, line, exc):
    proc = run_python("-c", PRELUDE + statement + '\nprint("not reached")\n')
    assert proc.returncode == 1
    assert proc.stdout.splitlines()[-1] == line and "not reached" not in proc.stdout
    if exc is None:
        assert proc.stderr == ""
    else:
        assert proc.stderr.rstrip().splitlines()[-1] == f"{exc}: {line}"
