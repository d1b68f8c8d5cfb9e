"""Generated tables and options for zavmodel.Model.

Every generated table, with generated limits and transforms, either fits (and
then forecasts and scores a case) or is refused with a ValueError or
TypeError whose message names the data, a variable or an option. None reaches the core to fail there: a RuntimeError
(the core's Wishart retries giving up) means the layer let through a table it
should have refused.

The default run is bounded and derandomized, so every run makes the same
calls; HYPOTHESIS_PROFILE=fuzz (as ``make fuzz`` sets) draws
ZAV_FUZZ_EXAMPLES random examples instead.
"""

import functools
import os
import re

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

from zavmodel import Model
from zavmodel.transforms import BoxCox, Log, LogSinh, NoTransform, YeoJohnson

if os.environ.get("HYPOTHESIS_PROFILE") == "fuzz":
    RUN = settings(max_examples=int(os.environ.get("ZAV_FUZZ_EXAMPLES", "20000")), derandomize=False,
                   database=None, deadline=None, suppress_health_check=list(HealthCheck))
else:
    RUN = settings(max_examples=300, derandomize=True, database=None, deadline=None,
                   suppress_health_check=list(HealthCheck))

NAME_POOL = ["a", "b", "flow", 0, 1, 2.5, None, "x0"]
# Mostly tables that can be fitted, so that the generated options and cell
# patterns meet the model as well as the checks.
KINDS = ["float"] * 20 + ["int", "Int64", "Float64"] * 3 + ["object", "bool", "boolean", "str", "category"]
REGIMES = ["plain"] * 20 + ["constant", "copy", "integers", "huge", "tiny", "censored"]
# A message the user can act on names what is wrong: the data, a column or
# variable, a period, or the option.
ACTIONABLE = re.compile(r"\b(data|variables?|column|period|left|right|flags|cases|transforms?)\b")
# Chains of a dozen iterations are far too short for the convergence check,
# which still runs on every fit and forecast here and must not fail.
QUIET_CHECK = pytest.mark.filterwarnings("ignore::zavmodel.ConvergenceWarning")
TRANSFORMS = ["none", "log", "boxcox", "yeojohnson", "logsinh", Log(shift=3.0), BoxCox(lmbda=-0.5),
              YeoJohnson(lmbda=2.5), LogSinh(a=0.5, b=0.2), NoTransform()]


def column(draw, rng, t, previous, wild):
    """One column of t cells: values in some regime, in some dtype, with a
    pattern of missing and infinite cells."""
    regime = draw(st.sampled_from(REGIMES)) if wild else "plain"
    values = {
        "plain": lambda: rng.normal(size=t),
        "constant": lambda: np.full(t, 1.5),
        "copy": lambda: 2.0 * previous if previous is not None else rng.normal(size=t),
        "integers": lambda: rng.integers(0, 3, size=t).astype(float),
        "huge": lambda: rng.normal(size=t) * 1e200,
        "tiny": lambda: rng.normal(size=t) * 1e-300,
        "censored": lambda: np.abs(rng.normal(size=t)) - 2.0,  # mostly below a limit of 0
    }[regime]()
    missing = np.array(draw(st.lists(st.booleans(), min_size=t, max_size=t)), dtype=bool) \
        if draw(st.sampled_from([True, False, False])) else np.zeros(t, dtype=bool)
    if wild and t and draw(st.sampled_from([True] + [False] * 19)):
        values = values.copy()
        values[draw(st.integers(0, t - 1))] = draw(st.sampled_from([np.inf, -np.inf]))
    kind = draw(st.sampled_from(KINDS if wild else ["float", "int", "Int64", "Float64"]))
    with np.errstate(all="ignore"):
        if kind == "float":
            return np.where(missing, np.nan, values)
        if kind == "int":
            return np.nan_to_num(np.round(values * 3), posinf=7, neginf=-7).astype(np.int64)
        if kind == "Int64":
            ints = np.nan_to_num(np.round(values * 3), posinf=7, neginf=-7).astype(np.int64)
            return pd.array(np.where(missing, None, ints).tolist(), dtype="Int64")
        if kind == "Float64":
            return pd.array([None if m else v for m, v in zip(missing, values)], dtype="Float64")
        if kind == "object":
            odd = draw(st.sampled_from([None, pd.NA, "n/a", True, 3]))
            cells = [odd if m else float(v) for m, v in zip(missing, values)]
            return np.array(cells, dtype=object)
        if kind == "bool":
            return values > 0
        if kind == "boolean":
            return pd.array([None if m else bool(v > 0) for m, v in zip(missing, values)], dtype="boolean")
        if kind == "str":
            return values.astype(str)
        return pd.Categorical(np.round(values))


@st.composite
def tables(draw, wild, n=None, t=None):
    if n is None:
        n = draw(st.integers(0, 4) if wild else st.integers(1, 4))
    if t is None:
        t = draw(st.integers(0, 16) if wild else st.integers(n + 2, 16))
    if wild and draw(st.booleans()):
        names = draw(st.lists(st.sampled_from(NAME_POOL), min_size=n, max_size=n))
    else:
        names = draw(st.lists(st.sampled_from(NAME_POOL), min_size=n, max_size=n, unique=True))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    columns, previous = [], None
    for _ in range(n):
        columns.append(column(draw, rng, t, previous, wild))
        try:
            previous = np.asarray(columns[-1], dtype=float)
        except (TypeError, ValueError):
            previous = None
    df = pd.DataFrame({j: c for j, c in enumerate(columns)}, index=pd.RangeIndex(t))
    df.columns = pd.Index(names, dtype=object, tupleize_cols=False)
    index = draw(st.sampled_from(["range", "repeated", "labels"]))
    if index == "repeated":
        df.index = draw(st.lists(st.integers(0, 2), min_size=t, max_size=t))
    elif index == "labels":
        df.index = [f"p{k}" for k in range(t)]
    return df


def per_variable(names, n):
    number = st.one_of(st.floats(-3, 3), st.sampled_from([0.0, np.nan, np.inf, -np.inf]))
    known = st.sampled_from(list(names) + ["zz"]) if names else st.just("zz")
    forms = {
        "none": st.none(),
        "number": number,
        "mapping": st.dictionaries(known, st.one_of(number, st.none()), max_size=3),
        "sequence": st.lists(number, min_size=max(n - 1, 0), max_size=n + 1),
        "text": st.just("low"),
    }
    return st.sampled_from(["none", "number", "mapping", "sequence", "text"]).flatmap(forms.__getitem__)


def transforms(names, n, wild):
    """The transform option: one for all, by name, or in column order; with
    unknown names, wrong lengths and things that are not transforms when wild."""
    choice = st.sampled_from(TRANSFORMS + (["Box-Cox", 0.5, None] if wild else []))
    known = st.sampled_from(list(names) + (["zz"] if wild else [])) if names else st.just("zz")
    forms = [st.none(), choice, st.dictionaries(known, choice, max_size=3),
             st.lists(choice, min_size=n, max_size=n)]
    if wild:
        forms.append(st.lists(choice, min_size=max(n - 1, 0), max_size=n + 1))
    return st.one_of(*forms)


def limits(names, sign):
    """Limits by name well outside the values: censoring a few cells at most."""
    return st.dictionaries(st.sampled_from(names), st.floats(1.5, 3).map(lambda x: sign * x), max_size=2)


@st.composite
def settings_and_data(draw):
    # Three examples in four are tables that can be fitted with valid
    # options, whose cells and options vary; the fourth may be anything.
    wild = draw(st.sampled_from([False, False, False, True]))
    event("anything" if wild else "fittable")
    df = draw(tables(wild))
    n = df.shape[1]
    form = draw(st.sampled_from(["frame"] * 3 + ["array"]))
    data = df if form == "frame" else df.to_numpy()
    names = list(df.columns) if form == "frame" else [f"x{j}" for j in range(n)]
    if wild:
        options = dict(left=draw(per_variable(names, n)), right=draw(per_variable(names, n)))
    else:
        options = dict(left=draw(st.none() | limits(names, -1)), right=draw(st.none() | limits(names, 1)))
    options["transform"] = draw(transforms(names, n, wild))
    options["chains"] = draw(st.integers(1, 2))
    flags = None
    if wild and draw(st.booleans()):
        flags = np.array(draw(st.lists(st.sampled_from([np.nan] * 4 + [1, 2, 3, 4, 0]),
                                       min_size=df.size, max_size=df.size)), dtype=float)
        flags = flags.reshape(df.shape)
    return data, options, flags


@QUIET_CHECK
@RUN
@given(settings_and_data())
def test_generated_tables_fit_or_are_refused_with_a_message(case):
    data, options, flags = case
    try:
        model = Model(burn_in=2, chain_length=12, seed=0, **options)
        fit = model.fit(data, flags=flags)
    except (ValueError, TypeError) as e:
        event(f"refused: {type(e).__name__}: {str(e)[:30]}")
        message = str(e)
        assert ACTIONABLE.search(message), message
        return
    event("fitted")
    assert np.isfinite(fit.posterior["mu"].values).all()
    assert np.isfinite(fit.posterior["cov"].values).all()
    assert fit.posterior.sizes["variable"] == fit.table.n_variables
    # A case at the medians of the data, its first variable to forecast and
    # to score. Forecasts are back in data units: a transform's inverse
    # takes draws beyond its range to the edge of its domain, which may be
    # infinite, but never to NaN.
    table = fit.data_table
    centre = [np.median(table.values[j, table.flags[j] != 3]) for j in range(table.n_variables)]
    case = pd.DataFrame([centre], columns=fit.variables)
    forecast = case.copy()
    forecast.iloc[0, 0] = np.nan
    members = fit.forecast(forecast)
    assert members.shape == (1, fit.n_chains * fit.n_members, fit.table.n_variables)
    assert not np.isnan(members.values).any()
    plain = [isinstance(t, NoTransform) for t in fit.transforms]
    assert np.isfinite(members.values[..., plain]).all()
    assert np.isfinite(fit.log_density(case, fit.variables[0]).values).all()
    assert not np.isnan(fit.climatology().values).any()


@functools.cache
def fitted():
    """A model of three named variables, one with a detection limit, one
    positive and fitted on the log scale."""
    values = np.random.default_rng(0).normal(size=(20, 3))
    values[:, 2] = np.exp(values[:, 2])
    return Model(burn_in=2, chain_length=12, chains=2, seed=0, left={"b": -1.0},
                 transform={"flow": "log"}).fit(
        pd.DataFrame(values, columns=["a", "b", "flow"]))


@st.composite
def cases(draw):
    """Cases for the fitted model: its columns in any order, one missing or
    one too many at times, cells of any kind, any index."""
    k = draw(st.sampled_from([3, 3, 3, 2, 4]))
    df = draw(tables(wild=draw(st.booleans()), n=k, t=draw(st.sampled_from([0, 1, 1, 2, 3, 4]))))
    df.columns = (list(draw(st.permutations(["a", "b", "flow"]))) + ["zz"])[:k]
    if draw(st.booleans()):  # a variable to forecast
        df[df.columns[draw(st.integers(0, k - 1))]] = np.nan
    return df if draw(st.booleans()) else df.to_numpy()


@QUIET_CHECK
@RUN
@given(cases(), st.sampled_from(["a", "b", "flow", "zz"]), st.sampled_from([None, [], ["a"], ["b", "flow"]]))
def test_generated_cases_forecast_and_score_or_are_refused_with_a_message(data, variable, given_):
    fit = fitted()
    for call in (lambda: fit.forecast(data), lambda: fit.log_density(data, variable, given=given_)):
        try:
            out = call()
        except (ValueError, TypeError) as e:
            event(f"refused: {type(e).__name__}: {str(e)[:30]}")
            assert ACTIONABLE.search(str(e)), str(e)
            continue
        event(f"{out.name} returned")
        assert out.sizes["case"] == len(data)
        if out.name == "forecast":
            # flow's inverse (exp) of a draw far out may overflow to inf
            assert np.isfinite(out.sel(variable=["a", "b"]).values).all()
            assert not np.isnan(out.values).any()
        else:  # -inf where a value lies too far out for its density to be a float64
            assert not np.isposinf(out.values).any()
