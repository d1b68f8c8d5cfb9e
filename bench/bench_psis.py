"""Leave-one-out hindcasts by importance sampling against exact ones, on this
machine (``leave_one_out(method="psis")`` against ``method="exact"``).

Prints a Markdown table: for a 40-period table of four variables and a
300-period table of daily rain with its forecast (zero-bounded, 20 % dry days
censored at 0), fitted as it is and on log-sinh scales, 2 chains x 1200 iterations (burn-in 200), the
process CPU time of one fit, of a psis hindcast that refits nothing
(``k_threshold=inf``) and of the exact hindcast, as multiples of the fit; the
psis hindcast's parts (its fit, the periods' log-likelihoods, arviz_stats'
PSIS, the held-out densities and draws); then the agreement of the psis
hindcast (``k_threshold=0.7``) with the exact one: mean and largest absolute
difference of the held-out log densities per period, of CRPSS and 90 %
coverage, the largest k-hat and the periods refitted. Everything runs on
one thread, so CPU and wall time agree; and how much the folds' own
transforms matter (the exact hindcast with the whole record's transforms
fixed). Run by ``make bench``; about a minute.
"""

from __future__ import annotations

import dataclasses
import time
from collections.abc import Callable

import numpy as np
import pandas as pd

from zavmodel import Model
from zavmodel.hindcast import leave_one_out, score
from zavmodel.hindcast._leave_one_out import _prepare
from zavmodel.hindcast._psis import pareto_smoothed, relative_efficiency
from zavmodel.model._fitted import fit_table

MODEL = Model(burn_in=200, chain_length=1200, chains=2, seed=1, check_convergence=False)


def four_variables(periods: int = 40, seed: int = 0) -> tuple[pd.DataFrame, list[str], Model]:
    rng = np.random.default_rng(seed)
    cov = np.array([[1.0, 0.6, 0.5, 0.3], [0.6, 1.0, 0.4, 0.2], [0.5, 0.4, 1.0, 0.5], [0.3, 0.2, 0.5, 1.0]])
    values = rng.multivariate_normal(np.zeros(4), cov, size=periods)
    table = pd.DataFrame(values, columns=["jun", "jul", "oct", "nov"], index=pd.RangeIndex(1981, 1981 + periods))
    return table, ["oct", "nov"], MODEL


def daily_rain(periods: int = 300, seed: int = 1) -> tuple[pd.DataFrame, list[str], Model]:
    """A day's rain and its ensemble-mean forecast: rain is 0 on a fifth of
    the days (censored at 0), the forecast never."""
    rng = np.random.default_rng(seed)
    forecast = np.exp(rng.normal(0.5, 0.6, size=periods))
    rain = np.maximum(forecast * np.exp(rng.normal(0.0, 0.5, size=periods)) - 1.0, 0.0)
    table = pd.DataFrame({"forecast": forecast, "rain": rain}, index=pd.RangeIndex(periods, name="day"))
    model = dataclasses.replace(MODEL, left={"rain": 0.0}, transform={"rain": "logsinh", "forecast": "logsinh"})
    return table, ["rain"], model


def cpu(call: Callable[[], object], rounds: int = 3) -> tuple[float, object]:
    best, out = np.inf, None
    for _ in range(rounds):
        began = time.process_time()
        out = call()
        best = min(best, time.process_time() - began)
    return best, out


def parts(table: pd.DataFrame, predictands: list[str], model: Model) -> dict[str, float]:
    """The CPU seconds of the psis hindcast's steps."""
    _, (h,) = _prepare(table, predictands, model, model.seed, None, "given_predictors", None, "task")
    out: dict[str, float] = {}
    began = time.process_time()
    fit = fit_table(model, h.table, threads=1, progress=False)
    out["fit"] = time.process_time() - began
    began = time.process_time()
    log_lik = fit._log_likelihood()
    out["log-likelihoods"] = time.process_time() - began
    began = time.process_time()
    pareto_smoothed(log_lik.reshape(-1, log_lik.shape[-1]).T, relative_efficiency(fit))
    out["PSIS (arviz_stats)"] = time.process_time() - began
    return out


def main() -> int:
    leave_one_out(*four_variables(12)[:2], MODEL, progress=False, method="psis")  # imports, first calls
    rows, agreement = [], []
    rain, rain_predictands, rain_model = daily_rain()
    plain_rain = dataclasses.replace(rain_model, transform=None)
    for name, (table, predictands, model) in {
            "40 periods, 4 variables": four_variables(),
            "300 days of rain, 2 variables, as they are": (rain, rain_predictands, plain_rain),
            "300 days of rain, 2 variables, log-sinh": (rain, rain_predictands, rain_model)}.items():
        one = dict(progress=False, parallel=False, threads=1)
        fit_cpu, _ = cpu(lambda: model.fit(table, progress=False, threads=1))
        psis_cpu, _ = cpu(lambda: leave_one_out(table, predictands, model, method="psis", k_threshold=np.inf,
                                                **one))
        exact_cpu, exact = cpu(lambda: leave_one_out(table, predictands, model, **one), rounds=1)
        split = parts(table, predictands, model)
        rows.append(f"| {name} | {fit_cpu:.3f} s | {psis_cpu:.3f} s ({psis_cpu / fit_cpu:.1f}x) | "
                    f"{exact_cpu:.2f} s ({exact_cpu / fit_cpu:.0f}x) | "
                    + ", ".join(f"{k} {v:.3f} s" for k, v in split.items()) + " |")
        psis = leave_one_out(table, predictands, model, method="psis", **one)
        assert isinstance(exact, type(psis))
        diff = np.abs(psis["log_density"] - exact["log_density"]).values
        s_exact, s_psis = score(exact), score(psis)
        agreement.append(
            f"| {name} | {np.nanmean(diff):.4f} | {np.nanmax(diff):.3f} | "
            f"{float(psis['log_density'].sum()):.2f} / {float(exact['log_density'].sum()):.2f} | "
            f"{float(np.abs(s_psis['crpss'] - s_exact['crpss']).max()):.4f} | "
            f"{float(np.abs(s_psis['coverage_90'] - s_exact['coverage_90']).max()):.3f} | "
            f"{float(psis['pareto_k'].max()):.2f} | {int(psis['refit'].sum())} |")
    print("## Leave-one-out by importance sampling (process CPU time, one thread; 2 chains x 1200)\n")
    print("| table | one fit | psis, nothing refitted | exact | psis's parts |")
    print("|---|---:|---:|---:|---|")
    print("\n".join(rows))
    print()
    print("| table | mean abs. difference of log densities | largest | totals psis / exact | CRPSS difference | "
          "90 % coverage difference | largest k-hat | refitted (k > 0.7) |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    print("\n".join(agreement))
    print()
    print(transform_effect())
    return 0


def transform_effect(periods: int = 120) -> str:
    """How much the fold's own transforms matter: the exact hindcast with
    each fold's own transform fit against the same with the whole record's
    transforms fixed, beside psis (on each fold's own) against exact, and
    two exact hindcasts of different seeds."""
    table, predictands, model = daily_rain(periods)
    fit = model.fit(table, progress=False)
    fixed = dataclasses.replace(model, transform=dict(fit.transforms))
    one = dict(progress=False)
    exact = leave_one_out(table, predictands, model, **one)
    ways = {"exact, the whole record's transforms": leave_one_out(table, predictands, fixed, **one),
            "psis (each fold's own transforms)": leave_one_out(table, predictands, model, method="psis", **one),
            "exact, another seed": leave_one_out(table, predictands, dataclasses.replace(model, seed=2), **one)}
    lines = [f"Against the exact hindcast (each fold's own log-sinh fits), {periods} days of rain: mean absolute "
             f"difference of the held-out log densities\n", "| hindcast | per period |", "|---|---:|"]
    lines += [f"| {name} | {float(np.abs(h['log_density'] - exact['log_density']).mean()):.4f} |"
              for name, h in ways.items()]
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    raise SystemExit(main())
