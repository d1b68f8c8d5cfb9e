"""Python-level benchmark, on this machine: fits side by side on threads
against the same fits one after the other (zavmodel.batch, zavmodel.hindcast).

Prints Markdown tables:

0. two threads each fitting its own model against one thread fitting both,
   and the speedup (about 2 on two idle cores);
1. batches of demo-sized fits (6 variables, 60 periods, chain 2400, one
   forecast case: one fold of the demo's hindcast) with ``fit_many``
   serially (``parallel=False``) and on threads (default), and the ratio;
2. the demo's whole hindcast (61 folds) both ways;
3. the cost of running a task: trivial fits on threads, and on an already
   running local Dask cluster of worker processes (for those who pass
   ``client=``);
4. the cost of the convergence check: CPU time of ``Model.fit`` and
   ``FittedModel.forecast`` with ``check_convergence`` on and off, beside
   the chains alone (the same PyZAV calls with the same seeds), as ratios.

Every figure is the median of several rounds, the ways compared interleaved
within each round so that they see the same machine. Run by ``make bench``
after the C++ benchmark; about a minute on 2 cores. The last line says how
busy the rest of the machine was meanwhile.
"""

from __future__ import annotations

import contextlib
import os
import resource
import statistics
import sys
import threading
import time
from collections.abc import Callable

import numpy as np
import pandas as pd

from zavmodel import Model
from zavmodel.batch import fit_many as _fit_many
from zavmodel.datasets import nino12_frame
from zavmodel.hindcast import leave_one_out
from zavmodel.model import chain_seeds
from zavmodel.pyzav import PyZAV
from zavmodel.runner import available_cores, local_client

BURN, LENGTH = 200, 2400
SIZES = (2, 8, 32)
ROUNDS = 5


PREDICTORS, PREDICTANDS = ["JUN", "JUL", "AUG"], ["OCT", "NOV", "DEC"]


def demo_table() -> pd.DataFrame:
    """The demo's table: JUN JUL AUG | OCT NOV DEC of 61 years."""
    return nino12_frame()[PREDICTORS + PREDICTANDS]


def demo_fold_tasks(count: int) -> dict[str, list[pd.DataFrame]]:
    """Fits like one fold of the demo: 60 of the 61 years, forecasting the
    held-out year's OCT-DEC from its JUN-AUG."""
    table = demo_table()
    tables, cases = [], []
    for k in range(count):
        t = k % len(table)
        tables.append(table.drop(index=table.index[t]))
        cases.append(table.iloc[[t]].assign(**{p: np.nan for p in PREDICTANDS}))
    return dict(tables=tables, cases=cases)


def demo_model(**settings: object) -> Model:
    """One chain per fit, unchecked: the fits of the batch figures."""
    return Model(**{**dict(burn_in=BURN, chain_length=LENGTH, chains=1, seed=1, check_convergence=False),
                    **settings})


def trivial_tasks(count: int) -> list[pd.DataFrame]:
    """Fits of one variable over 5 periods, chain of 2: microseconds each."""
    return [pd.DataFrame({"x": [0.1, -0.4, 0.3, 1.2, -0.8]})] * count


def fit_many(tables, **kwargs):
    """zavmodel.batch.fit_many, refusing to time a batch that failed."""
    batch = _fit_many(tables, progress=False, keep_samples=False, **kwargs)
    batch.raise_errors()
    return batch


def threads_vs_serial(rounds: int = 7) -> None:
    """Two models of 10 variables over 60 periods (about 30 % of the cells
    censored or missing), fitted one after the other on one thread and side
    by side on two; median wall time of `rounds` rounds, the two ways
    interleaved so that both see the same machine."""
    n, periods, burn, length = 10, 60, 200, 4000
    rng = np.random.default_rng(11)
    cov = np.full((n, n), 0.5) + 0.5 * np.eye(n)
    obs = np.ascontiguousarray(np.linalg.cholesky(cov) @ rng.standard_normal((n, periods)))
    cm = np.ones((n, periods), np.int32)
    left = np.full(n, -0.85)  # about 20 % of a standard normal lies below
    cm[obs <= left[:, None]] = 2
    obs[cm == 2] = np.broadcast_to(left[:, None], obs.shape)[cm == 2]
    missing = (rng.random((n, periods)) < 0.1) & (cm == 1)
    cm[missing] = 3
    obs[missing] = 0.0
    right = np.full(n, np.inf)
    share = np.mean(cm != 1)

    def fit(seed: int) -> None:
        PyZAV(n, burn, length, seed, quiet=True).sample(obs, cm, left, right)

    def serial() -> None:
        fit(1)
        fit(2)

    def threaded() -> None:
        workers = [threading.Thread(target=fit, args=(seed,)) for seed in (1, 2)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    fit(1)  # warm up
    t_serial, t_threads = [], []
    for _ in range(rounds):
        for fn, times in ((serial, t_serial), (threaded, t_threads)):
            t0 = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t0)
    s, t = statistics.median(t_serial), statistics.median(t_threads)
    print(f"## Two fits side by side on threads ({n} variables, {periods} periods, "
          f"{100 * share:.0f} % censored or missing, chain {length}, median of {rounds} rounds)\n")
    print("| one thread, one fit after the other | two threads, one fit each | speedup |")
    print("|---:|---:|---:|")
    print(f"| {s:.3f} s | {t:.3f} s | {s / t:.2f}x |")
    print()


def busy_cpu_seconds() -> float:
    """CPU time the whole machine has spent busy (all cores, from /proc/stat)."""
    try:
        with open("/proc/stat") as fh:
            fields = [int(v) for v in fh.readline().split()[1:]]
    except OSError:
        return float("nan")
    idle = fields[3] + fields[4]  # idle, iowait
    return (sum(fields[:8]) - idle) / os.sysconf("SC_CLK_TCK")


def own_cpu_seconds() -> float:
    """CPU time of this process and of its finished children (the workers of
    every cluster closed so far)."""
    me, kids = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return me.ru_utime + me.ru_stime + kids.ru_utime + kids.ru_stime


def medians(ways: dict[str, Callable[[], object]], rounds: int = ROUNDS) -> dict[str, float]:
    """Median wall time of each way over ``rounds`` rounds, the ways run one
    after the other within each round."""
    times: dict[str, list[float]] = {name: [] for name in ways}
    for _ in range(rounds):
        for name, fn in ways.items():
            t0 = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t0)
    return {name: statistics.median(t) for name, t in times.items()}


def batches_on_threads(cores: int) -> None:
    tasks = demo_fold_tasks(max(SIZES))
    model = demo_model()

    def first(n: int) -> dict[str, object]:
        return dict(tables=tasks["tables"][:n], cases=tasks["cases"][:n], model=model)

    fit_many(parallel=False, **first(2))  # warm up
    rows = []
    for n in SIZES:
        m = medians({"serial": lambda n=n: fit_many(parallel=False, **first(n)),
                     "threads": lambda n=n: fit_many(**first(n))})
        rows.append((n, m["serial"], m["threads"]))
    per_fit = rows[-1][1] / rows[-1][0]
    print(f"## Batches of demo-sized fits (6 variables, 60 periods, chain {LENGTH}, "
          f"{1e3 * per_fit:.0f} ms each serially; median of {ROUNDS} rounds)\n")
    print(f"| fits | serial (parallel=False) | threads ({cores}, default) | serial / threads |")
    print("|---:|---:|---:|---:|")
    for n, t_serial, t_threads in rows:
        print(f"| {n} | {t_serial:.2f} s | {t_threads:.2f} s | {t_serial / t_threads:.2f}x |")
    print()


def hindcast_on_threads(cores: int) -> None:
    table = demo_table()
    args = (table, PREDICTANDS, demo_model())
    rounds = 3
    m = medians({"serial": lambda: leave_one_out(*args, parallel=False),
                 "threads": lambda: leave_one_out(*args)}, rounds=rounds)
    print(f"## The demo's hindcast ({len(table)} folds of one fit of one chain, chain {LENGTH}; "
          f"median of {rounds} rounds)\n")
    print(f"| serial (parallel=False) | threads ({cores}, default) | serial / threads |")
    print("|---:|---:|---:|")
    print(f"| {m['serial']:.2f} s | {m['threads']:.2f} s | {m['serial'] / m['threads']:.2f}x |")
    print()


def task_overhead() -> None:
    n_trivial = 500
    trivial = trivial_tasks(n_trivial)
    fit = dict(model=Model(burn_in=0, chain_length=2, chains=1, seed=1, check_convergence=False))
    ways: dict[str, Callable[[], object]] = {
        "serial": lambda: fit_many(trivial, parallel=False, **fit),
        "threads": lambda: fit_many(trivial, **fit),
    }
    with contextlib.ExitStack() as stack:
        try:
            client = stack.enter_context(local_client())
        except ImportError:  # no dask[distributed]
            client = None
        if client is not None:
            fit_many(trivial[:20], client=client, **fit)  # warm up the workers
            ways["cluster"] = lambda: fit_many(trivial, client=client, **fit)
        m = medians(ways, rounds=3)
    print(f"## Cost of a task ({n_trivial} trivial fits of one variable over 5 periods, "
          "chain of 2; median of 3 rounds)\n")
    print("| where | per task |")
    print("|---|---:|")
    print(f"| calling thread (parallel=False) | {1e3 * m['serial'] / n_trivial:.3f} ms |")
    print(f"| threads (default) | {1e3 * m['threads'] / n_trivial:.3f} ms |")
    if "cluster" in m:
        print(f"| running local Dask cluster of worker processes (client=) | "
              f"{1e3 * m['cluster'] / n_trivial:.3f} ms |")
    print()


def check_cost_table(n: int, periods: int, seed: int = 5) -> pd.DataFrame:
    """n variables over `periods` periods, correlated 0.5, fully observed."""
    rng = np.random.default_rng(seed)
    cov = np.full((n, n), 0.5) + 0.5 * np.eye(n)
    values = rng.standard_normal((periods, n)) @ np.linalg.cholesky(cov).T
    return pd.DataFrame(values, columns=[f"x{i}" for i in range(n)])


def cpu_medians(ways: dict[str, Callable[[], object]], rounds: int, repeat: int = 1) -> dict[str, float]:
    """Median process CPU time (every thread's) of each way over ``rounds``
    rounds, the ways interleaved within each round; each timing covers
    ``repeat`` calls and is divided by it."""
    times: dict[str, list[float]] = {name: [] for name in ways}
    for _ in range(rounds):
        for name, fn in ways.items():
            t0 = time.process_time()
            for _ in range(repeat):
                fn()
            times[name].append((time.process_time() - t0) / repeat)
    return {name: statistics.median(t) for name, t in times.items()}


def convergence_check_cost() -> None:
    """CPU time of Model.fit with the convergence check (the default), without
    it, and of the chains alone: the PyZAV calls the fit makes, with the same
    seeds, one after the other. Likewise a forecast of one case of a
    3-variable fit (variable 0 given, 1 and 2 forecast)."""
    settings = [(6, 60, 4, 5000, 200), (3, 40, 4, 2500, 500)]
    rows = []
    for n, periods, chains, length, burn in settings:
        df = check_cost_table(n, periods)
        options = dict(burn_in=burn, chain_length=length, chains=chains, seed=1)
        checked, unchecked = Model(**options), Model(**options, check_convergence=False)
        obs = np.array(df.to_numpy().T, order="C")  # writeable: pandas may hand out read-only views
        cm = np.ones(obs.shape, np.int32)
        bound = np.zeros(n)

        def chains_alone(n: int = n, burn: int = burn, length: int = length, chains: int = chains,
                         obs: np.ndarray = obs, cm: np.ndarray = cm, bound: np.ndarray = bound) -> None:
            for random_seed, order_seed in chain_seeds(1, chains):
                PyZAV(n, burn, length, random_seed, quiet=True, order_seed=order_seed).sample(
                    obs, cm, bound, bound)

        ways = {"check": lambda checked=checked, df=df: checked.fit(df),
                "no check": lambda unchecked=unchecked, df=df: unchecked.fit(df),
                "chains": chains_alone}
        for fn in ways.values():  # warm up (imports, caches)
            fn()
        m = cpu_medians(ways, rounds=7)
        rows.append((f"fit: {n} variables, {periods} periods, {chains} x {length:,}, burn-in {burn}", m))

    # Forecast of 3 variables from the last setting's fits.
    fit_checked, fit_unchecked = checked.fit(df), unchecked.fit(df)
    case = pd.DataFrame({"x0": [0.5], "x1": [np.nan], "x2": [np.nan]})
    cores = []
    for random_seed, order_seed in chain_seeds(1, chains):
        core = PyZAV(n, burn, length, random_seed, quiet=True, order_seed=order_seed)
        core.sample(obs, cm, bound, bound)
        cores.append(core)
    predictors = np.array([0.5, 0.0, 0.0])
    pcm = np.array([1, 3, 3], dtype=np.int32)

    def forecasts_alone() -> None:
        for core in cores:
            core.forecast(predictors, pcm, bound, bound)

    ways = {"check": lambda: fit_checked.forecast(case), "no check": lambda: fit_unchecked.forecast(case),
            "chains": forecasts_alone}
    for fn in ways.values():
        fn()
    m = cpu_medians(ways, rounds=9, repeat=10)
    rows.append((f"forecast: 1 case, 3 variables (1 given), {chains} x {length - 2 * burn:,} members", m))

    print("## Cost of the convergence check (process CPU time, median of interleaved rounds)\n")
    print("| call | chains alone | without check | with check | with / without | without / chains |")
    print("|---|---:|---:|---:|---:|---:|")
    for label, m in rows:
        print(f"| {label} | {1e3 * m['chains']:.1f} ms | {1e3 * m['no check']:.1f} ms | "
              f"{1e3 * m['check']:.1f} ms | {m['check'] / m['no check']:.2f} | "
              f"{m['no check'] / m['chains']:.2f} |")
    print()


def main() -> int:
    cores = available_cores()
    print(f"# zavmodel batch benchmark: {cores} cores, Python {sys.version.split()[0]}\n")
    t_start = time.perf_counter()
    busy_start, own_start = busy_cpu_seconds(), own_cpu_seconds()
    convergence_check_cost()
    threads_vs_serial()
    if cores < 2:
        print("only one core: threads cannot be faster; nothing more to compare")
        return 0
    batches_on_threads(cores)
    hindcast_on_threads(cores)
    task_overhead()
    wall = time.perf_counter() - t_start
    others = (busy_cpu_seconds() - busy_start) - (own_cpu_seconds() - own_start)
    print(f"benchmark finished in {wall:.0f} s; other processes used {others / wall:.2f} "
          f"of a core meanwhile" + (" (the speedups are too low)" if others / wall > 0.1 else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
