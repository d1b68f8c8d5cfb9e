"""The convergence statistics computed for many parameters at once
(zavmodel.diagnostics.chain_statistics) against ArviZ's own (arviz_stats),
case by case; and a default fit that does not import ArviZ."""

import subprocess
import sys
import textwrap

import arviz_stats as azs
import numpy as np
import pytest
from arviz_base import rcParams

from conftest import ar1
from zavmodel import PyZAV, unpack_covariances
from zavmodel.diagnostics._engine import chain_statistics, parameter_statistics

RTOL = 1e-8


def _cases():
    rng = np.random.default_rng(20)
    # Draws that differ in their last bits only, in a shuffled order.
    steps = rng.integers(0, 8, 400) * np.spacing(1.5)
    near = np.where(np.arange(400) % 2 == 0, -1.5 - steps, 1.5 + steps)
    return {
        "well mixed": rng.standard_normal((4, 1000)),
        "well mixed, odd draws": rng.standard_normal((3, 1001)),
        "slowly mixing": ar1(0.9, (4, 1500), rng),
        "very slowly mixing": ar1(0.995, (4, 3000), rng),
        "chains apart": ar1(0.5, (4, 800), rng) + 0.4 * np.arange(4)[:, None],
        "one chain": ar1(0.6, (1, 2001), rng),
        "one chain, drifting": ar1(0.3, (1, 1000), rng) + np.linspace(0, 1.5, 1000),
        "ties from censored cells": np.maximum(ar1(0.8, (4, 1200), rng), 0.3),
        "ties, mostly censored": np.maximum(rng.standard_normal((4, 600)), 1.2),
        "ties from rounding": np.round(rng.standard_normal((4, 999)), 1),
        "two values": (rng.random((2, 500)) < 0.3).astype(float),
        "near ties": near.reshape(2, 200),
        "constant": np.full((4, 100), 2.5),
        "four draws": rng.standard_normal((2, 4)),
        "three draws": rng.standard_normal((2, 3)),
        "a NaN draw": np.where(np.arange(400) == 17, np.nan, rng.standard_normal(400)).reshape(4, 100),
        "infinite draws": np.r_[[np.inf] * 5, rng.standard_normal(395)].reshape(4, 100),
    }


CASES = _cases()


def _arviz(x, prob):
    # The layer's convention for one chain: R-hat of its two halves.
    halves = x if x.shape[0] > 1 else x[:, : 2 * (x.shape[1] // 2)].reshape(2, -1)
    with np.errstate(invalid="ignore", divide="ignore"):
        return {
            "r_hat": float(azs.rhat(halves, chain_axis=0, draw_axis=1)),
            "ess_bulk": float(azs.ess(x, chain_axis=0, draw_axis=1, method="bulk")),
            "ess_tail": float(azs.ess(x, chain_axis=0, draw_axis=1, method="tail", prob=prob)),
        }


def _assert_same(ours, theirs, what):
    for statistic, expected in theirs.items():
        got = float(ours[statistic])
        if np.isnan(expected):
            assert np.isnan(got), f"{what}: {statistic} is {got}, ArviZ's NaN"
        else:
            assert got == pytest.approx(expected, rel=RTOL), f"{what}: {statistic}"


@pytest.mark.parametrize("case", list(CASES))
def test_statistics_are_arviz_s(case):
    x = CASES[case]
    ours = chain_statistics(x[np.newaxis], prob=0.94)
    _assert_same({s: v[0] for s, v in ours.items()}, _arviz(x, prob=0.94), case)


def test_statistics_of_many_quantities_at_once_are_each_one_s():
    # The rows are ranked and summed together: each must still get its own.
    rng = np.random.default_rng(21)
    rows = np.stack([
        rng.standard_normal((4, 700)),
        ar1(0.97, (4, 700), rng),
        np.maximum(rng.standard_normal((4, 700)), 0.5),
        np.full((4, 700), -3.0),
        ar1(0.4, (4, 700), rng) + np.arange(4)[:, None],
        np.where(np.arange(2800) == 5, np.nan, 1.0).reshape(4, 700),
    ]).reshape(2, 3, 4, 700)
    table = chain_statistics(rows)  # ess_tail at ArviZ's default probability
    assert set(table) == {"r_hat", "ess_bulk", "ess_tail"} and table["r_hat"].shape == (2, 3)
    for index in np.ndindex(2, 3):
        _assert_same({s: v[index] for s, v in table.items()}, _arviz(rows[index], rcParams["stats.ci_prob"]),
                     f"row {index}")
    only = chain_statistics(rows, ["ess_bulk"])
    assert list(only) == ["ess_bulk"]
    np.testing.assert_array_equal(only["ess_bulk"], table["ess_bulk"])


def test_statistics_of_the_sampler_s_parameters_are_arviz_s():
    # 3 variables over 30 periods, a third of one variable's cells missing.
    rng = np.random.default_rng(22)
    obs = np.linalg.cholesky(np.array([[1, 0.6, 0.3], [0.6, 1, 0.5], [0.3, 0.5, 1]])) @ rng.standard_normal((3, 30))
    cm = np.ones((3, 30), np.int32)
    cm[2, ::3] = 3
    mus, covs = [], []
    for seed in (1, 2, 3):
        mu, cov = PyZAV(3, 100, 1100, seed, quiet=True).sample(obs, cm, np.zeros(3), np.zeros(3))
        mus.append(mu)
        covs.append(unpack_covariances(cov))
    mu, cov = np.stack(mus), np.stack(covs)
    table = parameter_statistics(mu, cov)
    upper = np.triu_indices(3)
    draws = [mu[..., i] for i in range(3)] + [cov[..., i, j] for i, j in zip(*upper)]
    for p, x in enumerate(draws):
        _assert_same({s: v[p] for s, v in table.items()}, _arviz(x, rcParams["stats.ci_prob"]), f"parameter {p}")


def test_malformed_requests_are_refused():
    with pytest.raises(ValueError, match="unknown statistics"):
        chain_statistics(np.zeros((2, 10)), ["ess_mean"])
    with pytest.raises(ValueError, match=r"\(\.\.\., chain, draw\)"):
        chain_statistics(np.zeros(10))


def _run(code):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            timeout=600)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_a_default_fit_and_forecast_do_not_import_arviz():
    out = _run("""
        import sys, warnings
        import numpy as np
        import pandas as pd
        from zavmodel import ConvergenceWarning, Model

        rng = np.random.default_rng(3)
        df = pd.DataFrame(rng.standard_normal((40, 3)), columns=["a", "b", "c"])
        fit = Model(burn_in=100, chain_length=400, seed=1).fit(df)
        fit.forecast(pd.DataFrame({"a": [0.2], "b": [np.nan], "c": [np.nan]}))
        # A check that warns builds its table, without ArviZ still.
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            Model(burn_in=10, chain_length=60, seed=1).fit(df)
        assert any(issubclass(w.category, ConvergenceWarning) for w in caught)
        print(sorted(m for m in sys.modules if m.split(".")[0] in ("arviz", "arviz_base", "arviz_stats")))
    """)
    assert out.strip() == "[]"
