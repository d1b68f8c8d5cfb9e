"""The PyZAV type: construction, argument conversion and checking of the
sampling methods, and how errors of the core reach Python."""

import copy
import pickle
import re
import sys
import textwrap

import numpy as np
import pytest

import zavmodel
from zavmodel import pyzav
from zavmodel.pyzav import PyZAV

from conftest import MISSING, OBSERVED, flagged_table, gaussian_table, run_python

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


# ---------------------------------------------------- array-argument conversion

def _readonly(a):
    a = a.copy()
    a.flags.writeable = False
    return a


CONVERSION_ERRORS = [
    # argument, how the bad value is made from the good one, exception, message
    ("obs", lambda a: a.astype(np.float32), ValueError,
     "Buffer dtype mismatch, expected 'double' but got 'float'"),
    ("obs", lambda a: a[0].copy(), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
    ("obs", lambda a: a.astype(">f8"), ValueError, "Big-endian buffer not supported on little-endian compiler"),
    ("obs", _readonly, ValueError, "read-only"),
    ("obs", lambda a: a.tolist(), TypeError, None),
    ("obs", lambda a: None, IndexError, "Out of bounds on buffer access (axis 1)"),
    ("obs", lambda a: a[:, :0], IndexError, "Out of bounds on buffer access (axis 1)"),
    ("cm", lambda a: a.astype(np.int64), ValueError, "Buffer dtype mismatch, expected 'int' but got 'long'"),
    ("cm", lambda a: a.astype(np.uint32), ValueError,
     "Buffer dtype mismatch, expected 'int' but got 'unsigned int'"),
    ("cm", lambda a: a.astype(bool), ValueError, "Buffer dtype mismatch, expected 'int' but got 'bool'"),
    ("cm", lambda a: None, IndexError, "Out of bounds on buffer access (axis 1)"),
    ("leftCensorThresholds", lambda a: None, IndexError, "Out of bounds on buffer access (axis 0)"),
    ("leftCensorThresholds", lambda a: a[:, None], ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ("rightCensorThresholds", lambda a: a.tolist(), TypeError, None),
    ("rightCensorThresholds", lambda a: a[:0], IndexError, "Out of bounds on buffer access (axis 0)"),
    ("rightCensorThresholds", _readonly, ValueError, "read-only"),
    ("predictors", lambda a: a.astype(np.float32), ValueError,
     "Buffer dtype mismatch, expected 'double' but got 'float'"),
    ("predictors", lambda a: None, IndexError, "Out of bounds on buffer access (axis 0)"),
    ("pcm", lambda a: a.astype(np.int64), ValueError, "Buffer dtype mismatch, expected 'int' but got 'long'"),
    ("pcm", lambda a: a[:0], IndexError, "Out of bounds on buffer access (axis 0)"),
]

SHAPE_ERRORS = [
    ("obs", lambda a: a[:2], "obs must have shape (3, 50), got (2, 50)"),
    ("obs", lambda a: np.vstack([a, a[:1]]), "obs must have shape (3, 50), got (4, 50)"),
    ("cm", lambda a: a[:, :10], "cm must have shape (3, 50), got (3, 10)"),
    ("cm", lambda a: np.hstack([a, a]), "cm must have shape (3, 50), got (3, 100)"),
    ("cm", lambda a: a[:2], "cm must have shape (3, 50), got (2, 50)"),
    ("leftCensorThresholds", lambda a: a[:2], "leftCensorThresholds must have shape (3,), got (2,)"),
    ("rightCensorThresholds", lambda a: np.append(a, 1.0), "rightCensorThresholds must have shape (3,), got (4,)"),
    ("predictors", lambda a: a[:1], "predictors must have shape (3,), got (1,)"),
    ("pcm", lambda a: np.append(a, a), "pcm must have shape (3,), got (6,)"),
]


def _methods_taking(arg):
    return ["sample", "sample_and_forecast"] if arg in SAMPLE_ARGS else ["sample_and_forecast"]


@pytest.mark.parametrize("method, arg, bad, exc, message", [
    pytest.param(m, arg, bad, exc, msg, id=f"{m}-{arg}-{i}")
    for i, (arg, bad, exc, msg) in enumerate(CONVERSION_ERRORS) for m in _methods_taking(arg)
] + [
    pytest.param(m, arg, bad, ValueError, msg, id=f"{m}-{arg}-shape{i}")
    for i, (arg, bad, msg) in enumerate(SHAPE_ERRORS) for m in _methods_taking(arg)
])
def test_bad_arguments_are_refused_before_sampling(capfd, table, method, arg, bad, exc, message):
    z = PyZAV(N, 10, 30, 3)
    capfd.readouterr()
    args = dict(table, **{arg: bad(table[arg])})
    with pytest.raises(exc) as info:
        call(z, method, args)
    if message is not None:
        assert message in str(info.value)
    assert capfd.readouterr().out == ""
    assert_not_sampled(z)


@pytest.mark.parametrize("changes, exc, message", [
    # a conversion error of a later argument wins over a wrong shape of an earlier one
    (dict(obs=lambda a: a[:2], rightCensorThresholds=lambda a: a.astype(np.float32)), ValueError,
     "Buffer dtype mismatch"),
    # so does an empty extent, found when the first elements are taken
    (dict(obs=lambda a: a[:2], leftCensorThresholds=lambda a: None), IndexError,
     "Out of bounds on buffer access (axis 0)"),
    # arguments are converted in order: the first bad one is reported
    (dict(obs=lambda a: a.astype(np.float32), cm=lambda a: a.astype(np.int64)), ValueError,
     "expected 'double' but got 'float'"),
])
def test_conversion_errors_come_before_shape_errors(table, changes, exc, message):
    args = dict(table, **{k: f(table[k]) for k, f in changes.items()})
    with pytest.raises(exc) as info:
        call(PyZAV(N, 10, 30, 3), "sample", args)
    assert message in str(info.value)


def test_refused_calls_keep_the_kept_samples(capfd, table):
    z = PyZAV(N, 10, 40, 3)
    call(z, "sample", table)
    before = z.gen_climatology()
    refusals = [dict(cm=table["cm"][:, :10]), dict(obs=None), dict(obs=table["obs"][:, :0]),
                dict(leftCensorThresholds=table["leftCensorThresholds"].astype(np.float32))]
    for change in refusals:
        for method in ("sample", "sample_and_forecast"):
            with pytest.raises((ValueError, IndexError)):
                call(z, method, dict(table, **change))
    capfd.readouterr()
    np.testing.assert_array_equal(z.gen_climatology(), before)


def test_keyword_calls_in_any_order():
    obs, cm, lct, rct = flagged_table(gaussian_table(1, 25, seed=2), left={0: -0.3}, missing=[(0, 4)])
    pos = PyZAV(1, 5, 30, 8).sample(obs, cm, lct, rct)
    kw = PyZAV(1, 5, 30, 8).sample(rightCensorThresholds=rct, cm=cm, leftCensorThresholds=lct, obs=obs)
    np.testing.assert_array_equal(pos[0], kw[0])
    pred, pcm = np.zeros(1), np.array([MISSING], np.int32)
    pos = PyZAV(1, 5, 30, 8).sample_and_forecast(obs, cm, pred, pcm, lct, rct)
    kw = PyZAV(1, 5, 30, 8).sample_and_forecast(
        pcm=pcm, rightCensorThresholds=rct, predictors=pred, obs=obs, leftCensorThresholds=lct, cm=cm)
    np.testing.assert_array_equal(pos[2], kw[2])


@pytest.mark.parametrize("method, kwargs, message", [
    ("sample", dict(obs=0, leftCensorThresholds=0, rightCensorThresholds=0),
     "sample() takes exactly 4 positional arguments (1 given)"),
    ("sample", dict(obs=0, cm=0, leftCensorThresholds=0, rightCensorThresholds=0, extra=0),
     "sample() got an unexpected keyword argument 'extra'"),
    ("sample_and_forecast", dict(obs=0, cm=0, predictors=0),
     "sample_and_forecast() takes exactly 6 positional arguments (3 given)"),
])
def test_keyword_binding_errors(method, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(PyZAV(1, 0, 2, 1), method)(**kwargs)
    assert str(info.value) == message


def test_argument_given_twice():
    with pytest.raises(TypeError, match="multiple values for keyword argument 'obs'"):
        PyZAV(1, 0, 2, 1).sample(None, obs=None, cm=None, leftCensorThresholds=None,
                                 rightCensorThresholds=None)


def _strided(a):
    """The same values every other element of a buffer whose gaps hold junk
    (NaN, or the illegal flag 0)."""
    junk = np.zeros_like(a) if a.dtype.kind == "i" else np.full_like(a, np.nan)
    return np.stack([a, junk], axis=-1).reshape(*a.shape[:-1], 2 * a.shape[-1])[..., ::2]


def _reversed(a):
    return a[::-1].copy()[::-1]


NONCONTIGUOUS = [
    ("obs transposed", dict(obs=np.asfortranarray)),
    ("cm transposed", dict(cm=lambda a: a.T.copy().T)),
    ("time reversed", dict(obs=lambda a: a[:, ::-1].copy()[:, ::-1], cm=lambda a: a[:, ::-1].copy()[:, ::-1])),
    ("strided", {k: _strided for k in SAF_ARGS}),
    ("rows reversed", {k: _reversed for k in SAF_ARGS}),
]


@pytest.mark.parametrize("changes", [c for _, c in NONCONTIGUOUS], ids=[i for i, _ in NONCONTIGUOUS])
def test_noncontiguous_arrays_sample_like_contiguous_ones(changes):
    # Only variable 1 has cells that are not observed, so the visit order of
    # the sweep cannot matter and the chain is fixed by the seed.
    obs, cm, lct, rct = flagged_table(gaussian_table(N, 40, seed=6, corr=0.6), left={1: -0.4}, right={1: 0.9},
                                      missing=[(1, 2), (1, 17)])
    args = dict(obs=obs, cm=cm, predictors=np.array([0.5, 0.0, -0.2]),
                pcm=np.array([OBSERVED, MISSING, OBSERVED], np.int32),
                leftCensorThresholds=lct, rightCensorThresholds=rct)
    strided = dict(args, **{k: f(args[k]) for k, f in changes.items()})
    for k in changes:
        assert not strided[k].flags.c_contiguous
        np.testing.assert_array_equal(strided[k], args[k])
    expected = call(PyZAV(N, 5, 25, 17), "sample_and_forecast", args)
    got = call(PyZAV(N, 5, 25, 17), "sample_and_forecast", strided)
    for e, g in zip(expected, got):
        np.testing.assert_array_equal(np.asarray(g), np.asarray(e))
    np.testing.assert_array_equal(
        call(PyZAV(N, 5, 25, 17), "sample", strided)[0], expected[0])


def test_arguments_are_not_modified(table):
    saved = {k: v.copy() for k, v in table.items()}
    call(PyZAV(N, 5, 25, 2), "sample_and_forecast", table)
    for k, v in table.items():
        np.testing.assert_array_equal(v, saved[k])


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


SCRIPT = textwrap.dedent("""
    import numpy as np
    from zavmodel.pyzav import PyZAV
    n, T = {n}, {T}
    z = PyZAV(n, 0, 4, 1)
    cm = np.ones((n, T), np.int32)
    cm[0, -1] = {flag}
    z.sample(np.linspace(0.0, 1.0, n * T).reshape(n, T), cm, np.zeros(n), np.zeros(n))
    print("not reached")
""")


@pytest.mark.parametrize("n, T, flag, line, exc", [
    (2, 6, 9, "Illegal input data flag. Exiting...", "ValueError"),
    (2, 1, 1, "could not find a positive definite V. Exiting", "RuntimeError"),
])
def test_uncaught_core_errors_end_the_script(tmp_path, n, T, flag, line, exc):
    proc = run_python("-c", SCRIPT.format(n=n, T=T, flag=flag))
    assert proc.returncode == 1
    lines = proc.stdout.splitlines()
    assert lines[-1] == line and "not reached" not in proc.stdout
    assert proc.stderr.rstrip().splitlines()[-1] == f"{exc}: {line}"
