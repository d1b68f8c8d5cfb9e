"""How every PyZAV method takes its arguments: the bad ones it refuses, before
the core is called, and the memory layouts it reads by value."""

import numpy as np
import pytest

from conftest import MISSING, OBSERVED, flagged_table, gaussian_table
from zavmodel.pyzav import PyZAV

N, T = 3, 50

PARAMS = {
    "sample": ("obs", "cm", "leftCensorThresholds", "rightCensorThresholds"),
    "sample_and_forecast": ("obs", "cm", "predictors", "pcm", "leftCensorThresholds",
                            "rightCensorThresholds"),
    "forecast": ("predictors", "pcm", "leftCensorThresholds", "rightCensorThresholds"),
    "calc_densities": ("obs", "flags", "leftCensorThresholds", "rightCensorThresholds", "position"),
}


def good_args(seed=1):
    """Arguments every method accepts. Only variable 1 has cells that are not
    observed, so the sweep's visit order cannot matter and a fit is fixed
    by its seed."""
    obs, cm, lct, rct = flagged_table(gaussian_table(N, T, seed=seed, corr=0.6), left={1: -0.4},
                                      right={1: 0.9}, missing=[(1, 2), (1, 17)])
    return dict(obs=obs, cm=cm, predictors=np.array([0.5, 0.0, -0.2]),
                pcm=np.array([OBSERVED, MISSING, OBSERVED], np.int32),
                flags=np.full(N, OBSERVED, np.int32), position=1,
                leftCensorThresholds=lct, rightCensorThresholds=rct)


def sampled_model(args, seed=17):
    z = PyZAV(N, 5, 25, seed)
    z.sample(*(args[k] for k in PARAMS["sample"]))
    return z


def call(z, method, args):
    return getattr(z, method)(*(args[k] for k in PARAMS[method]))


def _readonly(a):
    a = a.copy()
    a.flags.writeable = False
    return a


# ------------------------------------------------------------ bad arguments

BAD = {
    # argument: [(bad value made from the good one, exception, text of its message)]
    "obs": [
        (lambda a: a.astype(np.float32), ValueError, "Buffer dtype mismatch, expected 'double' but got 'float'"),
        (lambda a: a[0].copy(), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
        (lambda a: a.astype(">f8"), ValueError, "Big-endian buffer not supported on little-endian compiler"),
        (_readonly, ValueError, "read-only"),
        (lambda a: a.tolist(), TypeError, None),
        (lambda a: None, IndexError, "Out of bounds on buffer access (axis 1)"),
        (lambda a: a[:, :0], IndexError, "Out of bounds on buffer access (axis 1)"),
        (lambda a: a[:2], ValueError, "obs must have shape (3, 50), got (2, 50)"),
        (lambda a: np.vstack([a, a[:1]]), ValueError, "obs must have shape (3, 50), got (4, 50)"),
    ],
    "cm": [
        (lambda a: a.astype(np.int64), ValueError, "Buffer dtype mismatch, expected 'int' but got 'long'"),
        (lambda a: a.astype(np.uint32), ValueError, "Buffer dtype mismatch, expected 'int' but got 'unsigned int'"),
        (lambda a: a.astype(bool), ValueError, "Buffer dtype mismatch, expected 'int' but got 'bool'"),
        (lambda a: None, IndexError, "Out of bounds on buffer access (axis 1)"),
        (lambda a: a[:, :10], ValueError, "cm must have shape (3, 50), got (3, 10)"),
        (lambda a: np.hstack([a, a]), ValueError, "cm must have shape (3, 50), got (3, 100)"),
        (lambda a: a[:2], ValueError, "cm must have shape (3, 50), got (2, 50)"),
    ],
    "predictors": [
        (lambda a: a.astype(np.float32), ValueError, "Buffer dtype mismatch, expected 'double' but got 'float'"),
        (lambda a: a[:, None], ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
        (lambda a: a.tolist(), TypeError, None),
        (lambda a: None, IndexError, "Out of bounds on buffer access (axis 0)"),
        (lambda a: a[:0], IndexError, "Out of bounds on buffer access (axis 0)"),
        (lambda a: a[:1], ValueError, "predictors must have shape (3,), got (1,)"),
        (lambda a: np.append(a, 1.0), ValueError, "predictors must have shape (3,), got (4,)"),
    ],
    "pcm": [
        (lambda a: a.astype(np.int64), ValueError, "Buffer dtype mismatch, expected 'int' but got 'long'"),
        (lambda a: a.astype(np.uint32), ValueError, "Buffer dtype mismatch, expected 'int' but got 'unsigned int'"),
        (_readonly, ValueError, "read-only"),
        (lambda a: a[:0], IndexError, "Out of bounds on buffer access (axis 0)"),
        (lambda a: a[:2], ValueError, "pcm must have shape (3,), got (2,)"),
        (lambda a: np.append(a, a), ValueError, "pcm must have shape (3,), got (6,)"),
    ],
    "flags": [
        (lambda a: a.astype(np.int64), ValueError, "Buffer dtype mismatch, expected 'int' but got 'long'"),
        (lambda a: a.astype(bool), ValueError, "Buffer dtype mismatch, expected 'int' but got 'bool'"),
        (lambda a: a[:, None], ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
        (lambda a: a[:0], IndexError, "Out of bounds on buffer access (axis 0)"),
        (lambda a: a[:2], ValueError, "flags must have shape (3,), got (2,)"),
    ],
    "leftCensorThresholds": [
        (lambda a: np.zeros(a.shape, np.int32), ValueError, "Buffer dtype mismatch, expected 'double' but got 'int'"),
        (lambda a: a[:, None], ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
        (lambda a: None, IndexError, "Out of bounds on buffer access (axis 0)"),
        (lambda a: a[:2], ValueError, "leftCensorThresholds must have shape (3,), got (2,)"),
    ],
    "rightCensorThresholds": [
        (_readonly, ValueError, "read-only"),
        (lambda a: a.tolist(), TypeError, None),
        (lambda a: a[:0], IndexError, "Out of bounds on buffer access (axis 0)"),
        (lambda a: np.append(a, 1.0), ValueError, "rightCensorThresholds must have shape (3,), got (4,)"),
    ],
    "position": [
        (lambda p: 3, IndexError, "position 3 is out of range for 3 variables"),
        (lambda p: -1, IndexError, "position -1 is out of range for 3 variables"),
        (lambda p: 2**40, OverflowError, "value too large to convert to int"),
        (lambda p: "a", TypeError, "an integer is required"),
        (lambda p: None, TypeError, "an integer is required"),
    ],
}

BAD_CASES = [
    pytest.param(method, arg, bad, exc, message, id=f"{method}-{arg}-{i}")
    for method, params in PARAMS.items()
    for arg in params
    for i, (bad, exc, message) in enumerate(BAD[arg])
]


@pytest.mark.parametrize("method, arg, bad, exc, message", BAD_CASES)
def test_bad_argument_is_refused_before_the_core_runs(capfd, method, arg, bad, exc, message):
    args = good_args()
    z = sampled_model(args)
    climatology = z.gen_climatology()
    capfd.readouterr()
    with pytest.raises(exc) as info:
        call(z, method, dict(args, **{arg: bad(args[arg])}))
    if message is not None:
        assert message in str(info.value)
    # Nothing printed, and the kept samples are those of the earlier fit.
    assert capfd.readouterr().out == ""
    np.testing.assert_array_equal(z.gen_climatology(), climatology)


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
def test_conversion_errors_come_before_shape_errors(changes, exc, message):
    args = good_args()
    with pytest.raises(exc) as info:
        call(PyZAV(N, 10, 30, 3), "sample", dict(args, **{k: f(args[k]) for k, f in changes.items()}))
    assert message in str(info.value)


@pytest.mark.parametrize("method, args, kwargs, message", [
    ("sample", (), dict(obs=0, leftCensorThresholds=0, rightCensorThresholds=0),
     "sample() takes exactly 4 positional arguments (1 given)"),
    ("sample", (), dict(obs=0, cm=0, leftCensorThresholds=0, rightCensorThresholds=0, extra=0),
     "sample() got an unexpected keyword argument 'extra'"),
    ("sample", (None,), dict(obs=None, cm=None, leftCensorThresholds=None, rightCensorThresholds=None),
     "sample() got multiple values for keyword argument 'obs'"),
    ("sample_and_forecast", (), dict(obs=0, cm=0, predictors=0),
     "sample_and_forecast() takes exactly 6 positional arguments (3 given)"),
    ("gen_climatology", (1,), {}, "gen_climatology() takes exactly 0 positional arguments (1 given)"),
    ("gen_climatology", (), dict(x=1), "gen_climatology() got an unexpected keyword argument 'x'"),
])
def test_binding_errors(method, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(PyZAV(1, 0, 2, 1), method)(*args, **kwargs)
    assert str(info.value) == message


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


# ------------------------------------------------------------ memory layouts

def _strided(a):
    """The values of `a` at every other element of a buffer whose gaps hold
    junk that the core would refuse or carry into every result (NaN, or the
    illegal flag 0)."""
    junk = np.zeros_like(a) if a.dtype.kind == "i" else np.full_like(a, np.nan)
    return np.stack([a, junk], axis=-1).reshape(*a.shape[:-1], 2 * a.shape[-1])[..., ::2]


def _reversed(a):
    """Negative strides along every axis."""
    flip = (slice(None, None, -1),) * a.ndim
    return a[flip].copy()[flip]


def _misaligned(a):
    """C-contiguous and writable, but every element at an odd address (the
    sanitizer build reports a misaligned load in the core)."""
    u = np.frombuffer(bytearray(a.nbytes + 1), dtype=a.dtype, count=a.size, offset=1).reshape(a.shape)
    u[...] = a
    return u


LAYOUTS = {
    "transposed": lambda a: np.asfortranarray(a) if a.ndim == 2 else a,
    "reversed": _reversed,
    "strided": _strided,
    "misaligned": _misaligned,
}
# forecast takes no two-dimensional argument to transpose
LAYOUT_CASES = [(m, layout) for m in PARAMS for layout in LAYOUTS
                if not (m == "forecast" and layout == "transposed")]


@pytest.mark.parametrize("method, layout", LAYOUT_CASES)
def test_any_memory_layout_is_read_by_value(method, layout):
    args = good_args()
    changed = {k: LAYOUTS[layout](args[k]) for k in PARAMS[method] if isinstance(args[k], np.ndarray)}
    changed = {k: a for k, a in changed.items() if not (a.flags.c_contiguous and a.flags.aligned)}
    assert changed
    for k, a in changed.items():
        np.testing.assert_array_equal(a, args[k])

    # Two models in the same state: the one call differs only in its layout.
    expected = call(sampled_model(args), method, args)
    got = call(sampled_model(args), method, dict(args, **changed))
    for e, g in zip(expected if isinstance(expected, tuple) else (expected,),
                    got if isinstance(got, tuple) else (got,)):
        np.testing.assert_array_equal(np.asarray(g), np.asarray(e))


def test_arguments_are_not_modified():
    args = good_args()
    saved = {k: np.copy(v) for k, v in args.items()}
    z = sampled_model(args)
    for method in PARAMS:
        call(z, method, args)
    for k, v in args.items():
        np.testing.assert_array_equal(v, saved[k])
