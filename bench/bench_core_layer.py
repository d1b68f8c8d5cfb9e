"""The table layer's path into the core (zavmodel._core), on this machine.

Prints Markdown tables:

1. each transform family's censored maximum-likelihood fit on 300 values of
   skewed rain, 64 of them at a left limit of 0: CPU time of the Python
   search (SciPy's, zavmodel.transforms._fitting.search_parameters) against
   the compiled one (_core.fit_transform, which Transform.fit runs), and
   both optima's log-likelihoods;
2. one fold of a table of 4 variables over 300 periods (rain censored at 0
   and three predictors, 2 chains x 1,200 iterations, burn-in 200): CPU time
   of the chains alone (Chain.sample), of the compiled fold (Chain.fold: fit,
   forecast of the held-out case, check of every kept sample, climatology
   and the held-out densities) with its noise drawn in NumPy, and of the
   same fold through the layer (zavmodel.model._fitted.fold_table, as a
   hindcast runs it: transform fits, the fold, the labelled fit, forecast,
   climatology and density; convergence check off), untransformed and with
   rain on a log-sinh scale, each as a ratio to the chains.

Every figure is the median of several rounds. Run with
``.venv/bin/python bench/bench_core_layer.py``; about half a minute.
"""

from __future__ import annotations

import dataclasses
import statistics
import time
import warnings

import numpy as np

from zavmodel import LEFTCENSORED, MISSING, OBSERVED, Model, _core
from zavmodel._seeds import climatology_rng as _climatology_rng
from zavmodel.model._fitted import fold_table
from zavmodel.model._tables import flag_table, read_table
from zavmodel.transforms import BoxCox, LogSinh, YeoJohnson
from zavmodel.transforms._fitting import search_parameters

ROUNDS = 7


def cpu(fn, repeat=1):
    """Median CPU seconds of one call of fn over ROUNDS rounds of `repeat` calls."""
    times = []
    for _ in range(ROUNDS):
        start = time.process_time()
        for _ in range(repeat):
            fn()
        times.append((time.process_time() - start) / repeat)
    return statistics.median(times)


def rain_table(periods=300, seed=1):
    rng = np.random.default_rng(seed)
    signal = rng.standard_normal(periods)
    predictors = signal[None, :] + 0.6 * rng.standard_normal((3, periods))
    rain = np.exp(0.8 * signal + 0.5 * rng.standard_normal(periods))
    rain[np.argsort(rain)[:64]] = 0.0  # 64 of 300 at the limit
    return rain, predictors


def transform_fits():
    rain, _ = rain_table()
    flags = np.where(rain <= 0.0, LEFTCENSORED, OBSERVED)
    rows = []
    for name, cls in [("logsinh", LogSinh), ("boxcox", BoxCox), ("yeojohnson", YeoJohnson)]:
        left = 0.0 if name != "boxcox" else 0.01  # Box-Cox needs a limit above zero
        values = np.where(flags == LEFTCENSORED, left, rain)
        observed = values[flags == OBSERVED]
        cells = cls()._cells(values, flags, left, np.inf, variable=None)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            search_parameters(cls(), cells)  # SciPy imported
            python = cpu(lambda: search_parameters(cls(), cells))
            py_ll = search_parameters(cls(), cells)[1]
        n_left = int((flags == LEFTCENSORED).sum())
        compiled = cpu(lambda: _core.fit_transform(name, observed, n_left, 0, left, np.inf), repeat=20)
        fit = _core.fit_transform(name, observed, n_left, 0, left, np.inf)
        rows.append((name, python * 1e3, compiled * 1e3, python / compiled, py_ll, fit.log_likelihood,
                     fit.evaluations))
    print("| transform | SciPy search (ms CPU) | compiled fit (ms CPU) | speedup | SciPy's log-likelihood "
          "| compiled log-likelihood | profiles evaluated |")
    print("|---|---|---|---|---|---|---|")
    for r in rows:
        print(f"| {r[0]} | {r[1]:.1f} | {r[2]:.2f} | {r[3]:.0f}x | {r[4]:.6f} | {r[5]:.6f} | {r[6]} |")


def fold():
    rain, predictors = rain_table()
    values = np.vstack([predictors, rain[None, :]])
    import pandas as pd
    frame = pd.DataFrame(values.T, columns=["p1", "p2", "p3", "rain"])
    data = flag_table(read_table(frame), np.array([-np.inf, -np.inf, -np.inf, 0.0]), np.full(4, np.inf))
    n, held = 4, 150
    burn_in, chain_length, chains = 200, 1200, 2
    keep = np.arange(data.n_periods) != held
    train = data.take(keep)
    row = data.take([held])
    case_values = row.values[:, 0].copy()
    case_flags = row.flags[:, 0].astype(np.int32)
    predictors_ = case_values.copy()
    predictor_flags = case_flags.copy()
    predictors_[3], predictor_flags[3] = np.nan, MISSING
    seeds = [(11 + c, 21 + c) for c in range(chains)]
    members = chain_length - 2 * burn_in

    def chains_alone():
        for s, o in seeds:
            _core.Chain(n, burn_in, chain_length, s, quiet=True, order_seed=o).sample(
                train.values, train.flags, train.left, train.right)

    def compiled_fold():
        parts = []
        for c, (s, o) in enumerate(seeds):
            noise = _climatology_rng(5, c).standard_normal((members, n))
            out = _core.Chain(n, burn_in, chain_length, s, quiet=True, order_seed=o).fold(
                train.values, train.flags, train.left, train.right, predictors_, predictor_flags,
                noise, case_values, case_flags, [(3, [0, 1, 2])])
            parts.append(out["log_density_sums"])
        return np.logaddexp.reduce(parts, axis=0) - np.log(chains * (chain_length - 2 * burn_in))

    model = Model(burn_in=burn_in, chain_length=chain_length, chains=chains, seed=5, check_convergence=False)

    logsinh_model = dataclasses.replace(model, transform={"rain": "logsinh"})

    def todays_fold(model=model):
        case = dataclasses.replace(row, values=row.values.copy(), flags=row.flags.copy())
        case.values[3], case.flags[3] = np.nan, MISSING
        fold_table(model, train, case, row, [(3, None)], threads=1)

    rain_cells = train.values[3][train.flags[3] == OBSERVED]
    n_left = int((train.flags[3] == LEFTCENSORED).sum())

    def compiled_fold_logsinh():
        # The transform's fit and map, then the fold on the transformed table.
        fit = _core.fit_transform("logsinh", rain_cells, n_left, 0, 0.0, np.inf)
        t = LogSinh(*fit.params)
        values = train.values.copy()
        values[3] = t.forward(np.maximum(values[3], 0.0))
        left = train.left.copy()
        left[3] = float(t.forward(0.0))
        case = case_values.copy()
        case[3] = float(t.forward(max(case[3], 0.0)))
        for c, (s, o) in enumerate(seeds):
            noise = _climatology_rng(5, c).standard_normal((members, n))
            _core.Chain(n, burn_in, chain_length, s, quiet=True, order_seed=o).fold(
                values, train.flags, left, train.right, predictors_, predictor_flags, noise, case,
                case_flags, [(3, [0, 1, 2])])

    todays_fold()
    base = cpu(chains_alone)
    folded = cpu(compiled_fold)
    folded_logsinh = cpu(compiled_fold_logsinh)
    today = cpu(todays_fold)
    today_logsinh = cpu(lambda: todays_fold(logsinh_model))
    print()
    print("| one fold (4 variables, 300 periods, 2 chains x 1,200) | ms CPU | ratio to the chains |")
    print("|---|---|---|")
    print(f"| chains alone (Chain.sample) | {base * 1e3:.1f} | 1.00 |")
    print(f"| compiled fold (Chain.fold per chain) | {folded * 1e3:.1f} | {folded / base:.2f} |")
    print(f"| compiled fold with a compiled log-sinh fit of rain | {folded_logsinh * 1e3:.1f} | "
          f"{folded_logsinh / base:.2f} |")
    print(f"| the layer's fold (fold_table), untransformed | {today * 1e3:.1f} | {today / base:.2f} |")
    print(f"| the layer's fold (fold_table), log-sinh | {today_logsinh * 1e3:.1f} | "
          f"{today_logsinh / base:.2f} |")


if __name__ == "__main__":
    transform_fits()
    fold()
