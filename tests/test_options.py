"""The keyword options of PyZAV: where the core's lines go (quiet, log),
reproducible visit orders (order_seed), and progress reports that can stop a
call (progress). A call that is stopped or fails keeps the previous fit."""

import numpy as np
import pytest

import oracle
from conftest import flagged_table, gaussian_table
from zavmodel import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED
from zavmodel.pyzav import PyZAV

N, BURN, CHAIN = 3, 5, 40
K, F = CHAIN - BURN, CHAIN - 2 * BURN
PRED = np.array([0.2, 0.0, -0.5])
PCM = np.array([OBSERVED, MISSING, LEFTCENSORED], np.int32)
FLAGS = np.array([OBSERVED, RIGHTCENSORED, OBSERVED], np.int32)


@pytest.fixture(scope="module")
def table():
    """Censored or missing cells in every variable."""
    return flagged_table(gaussian_table(N, 30, seed=3, corr=0.6), left={0: -0.6, 2: -0.5}, right={1: 0.7},
                         missing=[(2, 4), (0, 9), (1, 20)])


def fit(z, table):
    return z.sample(*table)


def forecast(z, table):
    return z.forecast(PRED, PCM, table[2], table[3])


def densities(z, table):
    return z.calc_densities(table[0], FLAGS, table[2], table[3], 1)


METHODS = {
    "sample": fit,
    "sample_and_forecast": lambda z, t: z.sample_and_forecast(t[0], t[1], PRED, PCM, t[2], t[3]),
    "forecast": forecast,
    "gen_climatology": lambda z, t: z.gen_climatology(),
    "calc_densities": densities,
}


def session(z, table):
    """Every method once on a fresh object; its results, flattened."""
    out = []
    for call in METHODS.values():
        result = call(z, table)
        out += [np.asarray(a) for a in (result if isinstance(result, tuple) else (result,))]
    return out


def fitted_state(z, table):
    """What the kept samples give: the climatology (kept samples 0 .. F-1)
    and the densities (B .. K-1), so every kept sample is covered."""
    return z.gen_climatology(), densities(z, table)


# ------------------------------------------------------------------ checking

@pytest.mark.parametrize("kwargs, error, match", [
    (dict(quiet=True, log=print), ValueError, "quiet=True"),
    (dict(log="lines.txt"), TypeError, "log must be callable"),
    (dict(progress=10), TypeError, "progress must be callable"),
    (dict(order_seed=-1), OverflowError, "order_seed"),
    (dict(order_seed=2**32), OverflowError, "order_seed"),
    (dict(order_seed=1.0), ValueError, "order_seed"),
    (dict(order_seed="7"), ValueError, "order_seed"),
    (dict(order_seed=True), ValueError, "order_seed"),
    (dict(seed=1), TypeError, "unexpected keyword argument 'seed'"),
])
def test_bad_options_are_refused_before_the_model_is_made(capfd, kwargs, error, match):
    with pytest.raises(error, match=match):
        PyZAV(N, BURN, CHAIN, 1, **kwargs)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("order_seed", [0, 2**32 - 1, np.uint32(7), np.int64(7)])
def test_order_seeds_of_the_whole_range_are_taken(order_seed, table):
    assert fit(PyZAV(N, BURN, CHAIN, 1, quiet=True, order_seed=order_seed), table)[0].shape == (K, N)


# ------------------------------------------------------------------ lines

@pytest.mark.parametrize("order_seed", [None, 4])
def test_quiet_and_log_take_the_lines_that_standard_output_gets(capfd, table, order_seed):
    capfd.readouterr()
    plain = session(PyZAV(N, BURN, CHAIN, 2, order_seed=order_seed), table)
    printed = capfd.readouterr().out
    assert printed.count("\n") == 4 and "\tSampling using 30 time periods\n" in printed

    quiet = session(PyZAV(N, BURN, CHAIN, 2, quiet=True, order_seed=order_seed), table)
    assert capfd.readouterr().out == ""

    lines = []
    logged = session(PyZAV(N, BURN, CHAIN, 2, log=lines.append, order_seed=order_seed), table)
    assert capfd.readouterr().out == ""
    assert lines == printed.splitlines()
    if order_seed is not None:  # then the results are fixed too, and the same
        for a, b, c in zip(plain, quiet, logged):
            np.testing.assert_array_equal(a, b)
            np.testing.assert_array_equal(a, c)


RETRIES = [f"V not positive definite - retrying attempt #{i}" for i in range(1, 10)]
SETTINGS = ["\tThe number of variables is 3", f"\tThe length of the Markov chain is {CHAIN}"]


def one_period(z, table):
    return z.sample(table[0][:, :1].copy(), table[1][:, :1].copy(), table[2], table[3])


def bad_flag(z, table):
    cm = table[1].copy()
    cm[1, 7] = 9
    return z.sample(table[0], cm, table[2], table[3])


def bad_predictor_flag(z, table):
    return z.sample_and_forecast(table[0], table[1], PRED, np.array([1, 3, 0], np.int32), table[2], table[3])


def missing_density(z, table):
    return z.calc_densities(table[0], np.array([1, 1, 3], np.int32), table[2], table[3], 0)


@pytest.mark.parametrize("fitted, fail, error, lines", [
    (False, one_period, RuntimeError,
     ["\tSampling using 1 time periods", *RETRIES, "could not find a positive definite V. Exiting"]),
    (False, bad_flag, ValueError, ["Illegal input data flag. Exiting..."]),
    (True, bad_predictor_flag, ValueError, ["Illegal input data flag. Exiting..."]),
    (True, missing_density, ValueError,
     ["Densities for cases with missing predictors is not implemented yet. Exiting."]),
])
@pytest.mark.parametrize("mode", ["log", "quiet"])
def test_failures_deliver_their_lines_before_the_exception(capfd, table, fitted, fail, error, lines, mode):
    got = []
    z = PyZAV(N, BURN, CHAIN, 3, **(dict(log=got.append) if mode == "log" else dict(quiet=True)))
    if fitted:
        fit(z, table)
    del got[:]
    with pytest.raises(error, match=lines[-1].replace(".", r"\.")):
        fail(z, table)
    assert got == (lines if mode == "log" else [])
    assert capfd.readouterr().out == ""


def test_a_refused_construction_logs_its_lines_first():
    got = []
    with pytest.raises(RuntimeError, match="cannot create std::vector"):
        PyZAV(N, 50, 40, 1, log=got.append)
    assert got == SETTINGS


# ------------------------------------------------------------------ order_seed

def test_order_seed_fixes_every_call_on_any_table(table):
    runs = [session(PyZAV(N, BURN, CHAIN, 6, quiet=True, order_seed=s), table) + session_again(s, table)
            for s in (11, 11, 12)]
    for a, b in zip(runs[0], runs[1]):
        np.testing.assert_array_equal(a, b)
    assert not np.array_equal(runs[0][0], runs[2][0])


def session_again(order_seed, table):
    """Two sessions on one object: the orders continue from call to call."""
    z = PyZAV(N, BURN, CHAIN, 6, quiet=True, order_seed=order_seed)
    return session(z, table) + session(z, table)


@pytest.mark.parametrize("order_seed", [0, 12345, 2**32 - 1])
def test_order_seeded_chain_matches_recomputation(table, order_seed):
    # The orders come from a published generator and shuffle, so the oracle's
    # Python copy of them reproduces the chain of a table with cells to
    # impute in every variable; sums are taken in another order, hence the
    # tolerance of rounding only.
    z = PyZAV(N, BURN, CHAIN, 21, order_seed=order_seed, quiet=True)
    ref = oracle.Chain(21, order_seed=order_seed)
    for _ in range(2):
        mu, cov, fc = z.sample_and_forecast(table[0], table[1], PRED, PCM, table[2], table[3])
        ref_mu, ref_v = ref.sample(*table, BURN, CHAIN)
        ref_fc = ref.forecast(PRED, PCM, table[2], table[3], BURN)
        np.testing.assert_allclose(mu, ref_mu, rtol=1e-9)
        np.testing.assert_allclose(np.asarray(cov), oracle.pack_upper(ref_v), rtol=1e-9)
        np.testing.assert_allclose(fc, ref_fc, rtol=1e-9)


def test_oracle_orders_are_uniform_permutations():
    # Chi-square with 5 degrees of freedom over the 6 orders of 3 variables
    # exceeds 35 with probability below 2e-6.
    orders = oracle.SeededOrder(99)
    counts = {}
    for _ in range(6000):
        order = [0, 1, 2]
        orders.shuffle(order)
        counts[tuple(order)] = counts.get(tuple(order), 0) + 1
    assert len(counts) == 6
    assert sum((c - 1000) ** 2 / 1000 for c in counts.values()) < 35


# ------------------------------------------------------------------ progress

TOTALS = {"sample": CHAIN, "sample_and_forecast": CHAIN, "forecast": K, "gen_climatology": F,
          "calc_densities": 30}


@pytest.mark.parametrize("method", list(METHODS))
def test_progress_counts_up_to_one_final_report(table, method):
    calls = []
    z = PyZAV(N, BURN, CHAIN, 4, quiet=True, progress=lambda done, total: calls.append((done, total)))
    fit(z, table)
    del calls[:]
    METHODS[method](z, table)
    total = TOTALS[method]
    done = [d for d, _ in calls]
    assert {t for _, t in calls} == {total}
    assert calls[-1] == (total, total) and total not in done[:-1]
    assert done == sorted(done) and done[0] >= 0


class Stop(Exception):
    pass


def raising(state):
    """A progress callable that raises once `state["raise"]` is set: at its
    first report, or only at the final one (done == total) when it is "final"."""
    def progress(done, total):
        when = state["raise"]
        if when == "first" or (when == "final" and done == total):
            state["raised"] = Stop(f"stopped at {done} of {total}")
            raise state["raised"]
    return progress


@pytest.mark.parametrize("when", ["first", "final"])
@pytest.mark.parametrize("method", list(METHODS))
def test_a_raising_progress_stops_the_call_and_keeps_the_previous_fit(capfd, table, method, when):
    state = {"raise": None}
    z = PyZAV(N, BURN, CHAIN, 8, progress=raising(state))
    fit(z, table)
    before = fitted_state(z, table)
    capfd.readouterr()
    state["raise"] = when
    with pytest.raises(Stop) as info:
        METHODS[method](z, table)
    assert info.value is state["raised"]
    state["raise"] = None
    for a, b in zip(fitted_state(z, table), before):
        np.testing.assert_array_equal(a, b)
    # the lines of the stopped call were printed as usual, nothing more
    assert capfd.readouterr().out == ("\tSampling using 30 time periods\n" if method.startswith("sample") else "")
    assert fit(z, table)[0].shape == (K, N)


@pytest.mark.parametrize("method", ["sample", "sample_and_forecast"])
def test_a_stopped_first_fit_leaves_the_object_unsampled(table, method):
    state = {"raise": "final"}
    z = PyZAV(N, BURN, CHAIN, 8, quiet=True, progress=raising(state))
    with pytest.raises(Stop):
        METHODS[method](z, table)
    with pytest.raises(SystemExit):
        z.gen_climatology()


def test_a_raising_log_stops_the_call_too(table):
    def log(line):
        if line.startswith("\tSampling"):
            raise Stop(line)

    z = PyZAV(N, BURN, CHAIN, 8, log=log)
    with pytest.raises(Stop, match="Sampling using 30"):
        fit(z, table)
    with pytest.raises(SystemExit):
        z.gen_climatology()


def test_a_callable_calling_its_own_object_is_refused(table):
    # It would otherwise wait forever for the call it runs in.
    z = None

    def progress(done, total):
        z.gen_climatology()

    z = PyZAV(N, BURN, CHAIN, 8, quiet=True, progress=progress)
    with pytest.raises(RuntimeError, match="called from a log or progress callable of the same object"):
        fit(z, table)
