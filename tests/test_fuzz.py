"""Generated calls of every PyZAV method with whatever a caller might pass.

Each call either returns arrays of the documented shapes, fully written, or
raises a Python exception; the interpreter never crashes or exits, and no
input array is written to. Under the sanitizer build (make test-sanitize) the
same calls also show that nothing is read or written outside an array.

The default hypothesis profile, "ci", is bounded and derandomized, so every
run makes the same calls; `make fuzz` runs the "fuzz" profile under the
sanitizer build: random, ZAV_FUZZ_EXAMPLES examples per test (default 20000).
HYPOTHESIS_PROFILE selects the profile.
"""

import os
import re

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, event, example, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from zavmodel.pyzav import PyZAV

settings.register_profile(
    "ci", max_examples=500, derandomize=True, database=None, deadline=None, print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.register_profile("fuzz", settings.get_profile("ci"), derandomize=False,
                          max_examples=int(os.environ.get("ZAV_FUZZ_EXAMPLES", "20000")))
FUZZ = settings.get_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci"))

F8, I4 = np.dtype(np.float64), np.dtype(np.int32)
SPECIAL = [np.nan, np.inf, -np.inf, 0.0, -0.0, 1e308, -1e308, 5e-324, 1e-300]
OTHER_DTYPES = [np.float64, np.float32, np.int32, np.int64, np.uint32, np.int16, np.bool_, np.complex128,
                object, np.dtype(">f8"), np.dtype(">i4")]
INT32 = st.integers(-2**31, 2**31 - 1)
# Settings stay small: a huge chain_length or num_vars asks for that much memory.
SMALL = st.integers(-3, 40)
FILL = -9999.0

PARAMS = {
    "sample": ("obs", "cm", "leftCensorThresholds", "rightCensorThresholds"),
    "sample_and_forecast": ("obs", "cm", "predictors", "pcm", "leftCensorThresholds",
                            "rightCensorThresholds"),
    "forecast": ("predictors", "pcm", "leftCensorThresholds", "rightCensorThresholds"),
    "gen_climatology": (),
    "calc_densities": ("obs", "flags", "leftCensorThresholds", "rightCensorThresholds", "position"),
}
INT_PARAMS = {"cm", "pcm", "flags"}
GUARDED = {"forecast", "gen_climatology", "calc_densities"}


# ------------------------------------------------------------------ strategies

def values(dtype, shape):
    """Arrays of the documented type and shape: plain data three times in
    four, otherwise values in one of the odd regimes."""
    if dtype == I4:
        regimes = [st.sampled_from([1, 1, 1, 1, 1, 2, 3, 4]),              # mostly observed
                   st.sampled_from([1, 3]),                                  # many missing cells
                   st.sampled_from([2, 3, 4]),                               # nothing observed
                   st.one_of(INT32, st.sampled_from([0, 5, -1]))]            # flags outside 1..4
        plain = hnp.arrays(dtype, shape, elements=regimes[0], fill=st.nothing())
    else:
        regimes = [st.floats(-4, 4),
                   st.one_of(st.floats(-4, 4), st.sampled_from(SPECIAL)),
                   st.just(1.0),                                             # constant: singular scatter
                   st.floats(allow_nan=True, allow_infinity=True).filter(lambda x: x != FILL)]
        # Generic values, so that the scatter of a table is rarely singular.
        plain = st.integers(0, 2**32 - 1).map(lambda seed: np.random.default_rng(seed).normal(size=shape))
    odd = st.sampled_from(regimes).flatmap(lambda el: hnp.arrays(dtype, shape, elements=el))
    return st.integers(0, 3).flatmap(lambda k: odd if k == 3 else plain)


def strided(a):
    """A non-contiguous view of a copy of `a`, with junk between its elements."""
    junk = 99 if a.dtype == I4 else 1e300
    big = np.full(tuple(2 * s + 1 for s in a.shape), junk, dtype=a.dtype)
    view = big[tuple(slice(1, None, 2) for _ in a.shape)]
    view[...] = a
    return view


def reversed_view(a):
    """A view with negative strides holding the values of `a`."""
    flip = tuple(slice(None, None, -1) for _ in a.shape)
    return a[flip].copy()[flip]


def cast(a, dtype):
    with np.errstate(all="ignore"):
        return a.astype(dtype)


def read_only(a):
    a = a.copy()
    a.setflags(write=False)
    return a


def unaligned(a):
    """A C-contiguous, writable copy of `a` whose elements sit at odd addresses."""
    u = np.frombuffer(bytearray(a.nbytes + 1), dtype=a.dtype, count=a.size, offset=1).reshape(a.shape)
    u[...] = a
    return u


def zero_strided(a):
    """A writable view repeating the first entry of `a` along its first axis."""
    if a.shape[0] == 0:
        return a
    return np.lib.stride_tricks.as_strided(a, strides=(0,) + a.strides[1:])


LAYOUTS = [lambda a: a, strided, reversed_view, np.asfortranarray, memoryview, unaligned, zero_strided]


def valid_arg(dtype, shape):
    """The documented type and shape in any memory layout the binding must accept."""
    return st.tuples(values(dtype, shape), st.sampled_from(LAYOUTS)).map(lambda t: t[1](t[0]))


def bad_arg(dtype, shape):
    """Anything else a caller might pass for an array."""
    good = values(dtype, shape)
    some_shape = st.lists(st.integers(0, 7), min_size=len(shape), max_size=len(shape)).map(tuple)
    return st.one_of(
        st.tuples(good, st.sampled_from(OTHER_DTYPES)).map(lambda t: cast(*t)),
        some_shape.flatmap(lambda s: values(dtype, s)),                           # wrong extents
        st.integers(0, 3).flatmap(lambda d: hnp.arrays(dtype, hnp.array_shapes(min_dims=d, max_dims=d,
                                                                                min_side=0, max_side=4))),
        good.map(read_only),
        good.map(lambda a: a.tolist()),
        st.sampled_from([None, 2.5, "obs", b"\x00" * 32, bytearray(32), object()]),
    )


def position_arg(n):
    """A valid index half of the time, else one just outside the range, one
    far outside, one beyond 32 bits, a float or a non-integer."""
    other = st.one_of(INT32, st.integers(2**31, 2**70), st.integers(-2**70, -2**31 - 1), st.floats(-3, n + 2),
                      st.sampled_from([np.nan, np.inf, None, "1", True, np.int64(1)]))
    return st.integers(0, 3).flatmap(
        lambda k: st.integers(0, max(n - 1, 0)) if k < 2 else st.integers(-2, n + 1) if k == 2 else other)


@st.composite
def call_args(draw, method, n):
    """Arguments of one call of `method` on a model of n variables: all of the
    documented type and shape (in some layout) half of the time, otherwise
    with one or two of them replaced by something else."""
    names = PARAMS[method]
    broken = draw(st.one_of(st.just(frozenset()), st.sets(st.sampled_from(names), max_size=2))) if names else ()
    nv = max(n, 0)
    # Sampling needs T > n; shorter tables exhaust the Wishart retries.
    T = draw(st.one_of(st.integers(nv + 1, nv + 10), st.integers(0, nv + 1)))
    args = {}
    for name in names:
        if name == "position":
            args[name] = draw(position_arg(nv))
            continue
        dtype = I4 if name in INT_PARAMS else F8
        shape = (nv, T) if name in ("obs", "cm") else (nv,)
        args[name] = draw(bad_arg(dtype, shape) if name in broken else valid_arg(dtype, shape))
    return args


@st.composite
def model_settings(draw):
    """(num_vars, burn_in, chain_length, random_seed): mostly workable ones,
    and the odd ones: no variable, no kept sample or no forecast member,
    a negative value, chain_length below burn_in."""
    n = draw(st.one_of(st.integers(1, 4), st.sampled_from([-1, 0, 1, 5])))
    burn = draw(st.one_of(st.integers(0, 6), st.integers(-2, 8)))
    chain = draw(st.one_of(st.integers(2 * burn + 1, 2 * burn + 16),
                           st.sampled_from([burn, 2 * burn, 2 * burn + 1]), st.integers(-2, 30)))
    return n, burn, chain, draw(INT32)


# --------------------------------------------------------------------- checks

def snapshot(args):
    """The bytes of every array argument and of the buffer it is a view of."""
    def raw(a):
        return np.frombuffer(bytes(a) if isinstance(a, memoryview) else a.tobytes(), np.uint8)
    snaps = {}
    for name, a in args.items():
        if isinstance(a, np.ndarray) and a.dtype != object:
            base = a.base if isinstance(a.base, np.ndarray) else None
            snaps[name] = (raw(a), None if base is None else raw(base))
        elif isinstance(a, memoryview):
            snaps[name] = (raw(a), None)
    return snaps


def check_output(a, shape):
    a = np.asarray(a)
    assert a.shape == shape and a.dtype == np.float64
    assert not np.any(a == FILL), "output element left unwritten"


def expected_shapes(method, n, burn, chain, args):
    K, F, P = chain - burn, chain - 2 * burn, n * (n + 1) // 2
    if method == "calc_densities":
        return [(np.shape(args["obs"])[1],)]
    return {"sample": [(K, n), (K, P)], "sample_and_forecast": [(K, n), (K, P), (F, n)],
            "forecast": [(F, n)], "gen_climatology": [(F, n)]}[method]


def run_call(z, method, args, by_keyword, sampled, settings_):
    """Calls `method`; returns True if it returned, after checking what it
    returned or raised. Never lets SystemExit or a crash of the call pass."""
    before = snapshot(args)
    fn = getattr(z, method)
    try:
        out = fn(**args) if by_keyword else fn(*args.values())
    except SystemExit:
        # Only the sampled-state guard exits, and only before any sampling.
        assert method in GUARDED and not sampled, f"{method} raised SystemExit"
        event(f"{method}: SystemExit")
        returned = False
    except SystemError as e:  # an exception set wrongly at C level
        pytest.fail(f"{method} raised SystemError: {e}")
    except Exception as e:
        event(f"{method}: {type(e).__name__}: {re.sub(r'[0-9]+', 'N', str(e))[:60]}")
        returned = False
    else:
        event(f"{method}: returned")
        returned = True
        assert not (method in GUARDED and not sampled), f"{method} ran before sampling"
        shapes = expected_shapes(method, *settings_, args)
        outs = out if isinstance(out, tuple) else (out,)
        assert len(outs) == len(shapes)
        for a, shape in zip(outs, shapes):
            check_output(a, shape)
    after = snapshot(args)
    for name, (data, base) in before.items():
        assert np.array_equal(after[name][0], data), f"{method} wrote to its argument {name}"
        assert base is None or np.array_equal(after[name][1], base), f"{method} wrote next to {name}"
    return returned


# ---------------------------------------------------------------------- tests

METHODS = ["sample", "sample_and_forecast", "forecast", "gen_climatology", "calc_densities"]
# Mostly starting with a sampling call, which the other methods need.
METHOD_SEQUENCES = st.tuples(st.sampled_from(METHODS[:2] * 3 + METHODS[2:]),
                             st.lists(st.sampled_from(METHODS), max_size=4)).map(lambda t: [t[0], *t[1]])


@FUZZ
@given(data=st.data(), settings_=model_settings(), methods=METHOD_SEQUENCES)
def test_any_sequence_of_calls(data, settings_, methods):
    """One object, any settings, then any sequence of method calls: sampling
    calls that succeed or fail leave a model that every later call can use
    safely."""
    n, burn, chain, seed = settings_
    try:
        z = PyZAV(n, burn, chain, seed)
    except SystemError as e:
        pytest.fail(f"constructor raised SystemError: {e}")
    except Exception:
        assert n < 0 or burn < 0 or chain < burn
        return
    sampled = False
    for method in methods:
        args = data.draw(call_args(method, n), label=method)
        by_keyword = data.draw(st.booleans(), label="by keyword")
        returned = run_call(z, method, args, by_keyword, sampled, (n, burn, chain))
        sampled = sampled or (returned and method in ("sample", "sample_and_forecast"))
    del z


def as_int32(x):
    """The setting the constructor makes of x, or None if it refuses x."""
    if isinstance(x, (bool, int, np.integer)) or (isinstance(x, float) and np.isfinite(x)):
        v = int(x)
        return v if -2**31 <= v < 2**31 else None
    return None


NOT_INT = st.one_of(st.integers(2**31, 2**65), st.integers(-2**65, -2**31 - 1),
                    st.sampled_from([np.nan, np.inf, -np.inf, None, "3", 3 + 0j]))
# Small non-negative ints half of the time, so that many settings make a model.
SETTING = st.integers(0, 3).flatmap(
    lambda k: st.integers(0, 40) if k < 2 else INT32 if k == 2
    else st.one_of(SMALL, st.floats(-3, 40), st.sampled_from([True, np.int64(7)]), NOT_INT))


@FUZZ
@given(n=st.one_of(st.integers(0, 6), SMALL, st.integers(-2**31, -1), NOT_INT), burn=SETTING, chain=SETTING,
       seed=st.integers(0, 3).flatmap(lambda k: INT32 if k else NOT_INT))
# chain_length - burn_in and chain_length - 2 * burn_in must not overflow 32 bits
@example(n=1, burn=2**31 - 1, chain=-2**31, seed=0)
@example(n=1, burn=-2**31, chain=2**31 - 1, seed=0)
@example(n=1, burn=2**31 - 10, chain=2**31 - 1, seed=0)
def test_construction_from_any_settings(n, burn, chain, seed):
    """The constructor converts each setting to a 32-bit int or refuses it,
    and refuses a negative num_vars or burn_in and a chain_length below
    burn_in. An object it returns refuses the guarded methods until sampled,
    and sample_and_forecast gives the documented shapes or an exception."""
    b, c = as_int32(burn), as_int32(chain)
    # A model allocates chain_length - burn_in kept slots; keep that small.
    assume(b is None or c is None or not 0 <= b <= c or c - b <= 64)
    try:
        z = PyZAV(n, burn, chain, seed)
    except SystemError as e:
        pytest.fail(f"constructor raised SystemError: {e}")
    except Exception:
        return
    nv = as_int32(n)
    assert nv >= 0 and 0 <= b <= c and as_int32(seed) is not None
    with pytest.raises(SystemExit):
        z.gen_climatology()
    # A chain of c iterations runs only when c - 2b > 0, i.e. c < 128 here.
    run_call(z, "sample_and_forecast",
             dict(obs=np.random.default_rng(7).normal(size=(nv, nv + 3)), cm=np.ones((nv, nv + 3), np.int32),
                  predictors=np.zeros(nv),
                  pcm=np.full(nv, 3, np.int32), leftCensorThresholds=np.zeros(nv),
                  rightCensorThresholds=np.zeros(nv)),
             False, False, (nv, b, c))
