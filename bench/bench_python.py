"""Python-level benchmark, on this machine: fits side by side on threads, and
batches of fits serially in one process against a local Dask cluster of
worker processes (zavmodel.batch).

Prints Markdown tables:

0. threads vs serial: two threads each fitting its own model against one
   thread fitting both, and the speedup (about 2 on two idle cores);
1. the cost of starting and closing a local cluster, and the per-task
   overhead of the distributed path (fits too short to matter);
2. wall time of batches of demo-sized fits (6 variables, 60 periods, chain
   2400, one forecast case: one fold of the demo's hindcast) serially and on
   the cluster, with and without its start-up, and the speedup;
3. the demo's whole hindcast (61 folds, 4 fits each) both ways.

Run by ``make bench`` after the C++ benchmark; about 80 s on 2 cores. Times
are the best of two runs (the hindcast: of one), so run it on a quiet machine.
"""

from __future__ import annotations

import os
import resource
import statistics
import sys
import threading
import time

import numpy as np

from zavmodel.batch import FitTask, available_cores, local_client
from zavmodel.batch import fit_many as _fit_many
from zavmodel.demo import MONTHS, load_nino12
from zavmodel.hindcast import leave_one_out
from zavmodel.pyzav import PyZAV

BURN, LENGTH = 200, 2400
SIZES = (2, 4, 8, 16, 32, 64, 128)


def demo_fold_tasks(count: int) -> list[FitTask]:
    """Fits like one fold of the demo: JUN JUL AUG | OCT NOV DEC of 60 of the
    61 years, forecasting the held-out year's OCT-DEC from its JUN-AUG."""
    _, table = load_nino12()
    cols = [MONTHS.index(m) for m in ("JUN", "JUL", "AUG", "OCT", "NOV", "DEC")]
    obs = np.ascontiguousarray(table[:, cols].T)
    pcm = np.array([1, 1, 1, 3, 3, 3], dtype=np.int32)
    tasks = []
    for k in range(count):
        t = k % obs.shape[1]
        train = np.ascontiguousarray(np.delete(obs, t, axis=1))
        tasks.append(FitTask(train, np.ones(train.shape, np.int32), np.zeros(6), np.zeros(6),
                             predictors=obs[:, t], pcm=pcm))
    return tasks


def trivial_tasks(count: int) -> list[FitTask]:
    """Fits of one variable over 5 periods, chain of 2: microseconds each."""
    obs = np.array([[0.1, -0.4, 0.3, 1.2, -0.8]])
    return [FitTask(obs, np.ones(obs.shape, np.int32), np.zeros(1), np.zeros(1))] * count


def fit_many(tasks, **kwargs):
    """zavmodel.batch.fit_many, refusing to time a batch that failed."""
    batch = _fit_many(tasks, **kwargs)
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


def timed(fn, repeat: int = 1) -> float:
    """Best wall time of ``repeat`` runs (the least disturbed by anything
    else running on the machine)."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main() -> int:
    cores = available_cores()
    print(f"# zavmodel batch benchmark: {cores} cores, Python {sys.version.split()[0]}, "
          f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')} in this process\n")
    threads_vs_serial()
    if cores < 2:
        print("only one core: a local cluster cannot be faster; nothing to compare")
        return 0
    t_start = time.perf_counter()
    busy_start, own_start = busy_cpu_seconds(), own_cpu_seconds()
    quiet = dict(progress=False)

    # 1. Start-up and per-task overhead.
    starts = []
    for _ in range(3):
        t0 = time.perf_counter()
        with local_client() as client:
            t_up = time.perf_counter() - t0
            workers = len(client.nthreads())
            t1 = time.perf_counter()
        starts.append((t_up, time.perf_counter() - t1))
    t_up = statistics.median(s[0] for s in starts)
    t_down = statistics.median(s[1] for s in starts)

    n_trivial = 500
    trivial = trivial_tasks(n_trivial)
    t_trivial_serial = timed(lambda: fit_many(trivial, burn_in=0, chain_length=2, seed=1,
                                              parallel=False, **quiet), repeat=3)
    with local_client() as client:
        fit_many(trivial[:20], burn_in=0, chain_length=2, seed=1, client=client, **quiet)  # warm up
        t_trivial_cluster = timed(lambda: fit_many(trivial, burn_in=0, chain_length=2, seed=1,
                                                   client=client, **quiet), repeat=3)
    per_task = t_trivial_cluster / n_trivial

    print(f"## Distributed path overhead (local cluster of {workers} worker processes)\n")
    print("| | time |")
    print("|---|---:|")
    print(f"| start a local cluster (until the client is connected) | {t_up:.2f} s |")
    print(f"| close it | {t_down:.2f} s |")
    print(f"| per task on a running cluster, {n_trivial} trivial fits | {1e3 * per_task:.2f} ms |")
    print(f"| per task in this process, same fits | {1e3 * t_trivial_serial / n_trivial:.3f} ms |")
    print()

    # 2. Batches of demo-sized fits.
    tasks = demo_fold_tasks(max(SIZES))
    fit = dict(burn_in=BURN, chain_length=LENGTH, seed=1, **quiet)
    fit_many(tasks[:2], parallel=False, **fit)  # warm up
    rows = []
    with local_client() as client:
        fit_many(tasks[:4], client=client, **fit)  # warm up the workers
        reused = {n: timed(lambda n=n: fit_many(tasks[:n], client=client, **fit), repeat=2)
                  for n in SIZES}
    for n in SIZES:
        t_serial = timed(lambda n=n: fit_many(tasks[:n], parallel=False, **fit), repeat=2)
        t_cluster = timed(lambda n=n: fit_many(tasks[:n], parallel=True, **fit), repeat=2)
        rows.append((n, t_serial, t_cluster, reused[n]))
    per_fit = rows[-1][1] / rows[-1][0]

    print(f"## Batches of demo-sized fits (6 variables, 60 periods, chain {LENGTH}, "
          f"{1e3 * per_fit:.0f} ms each serially)\n")
    print("| fits | serial | local cluster, started for the call | speedup | "
          "cluster already running | speedup |")
    print("|---:|---:|---:|---:|---:|---:|")
    for n, t_serial, t_cluster, t_reused in rows:
        print(f"| {n} | {t_serial:.2f} s | {t_cluster:.2f} s | {t_serial / t_cluster:.2f}x | "
              f"{t_reused:.2f} s | {t_serial / t_reused:.2f}x |")
    pays = [n for n, t_serial, t_cluster, _ in rows if t_cluster < t_serial]
    pays_reused = [n for n, t_serial, _, t_reused in rows if t_reused < t_serial]
    print()
    if pays:
        print(f"A cluster started for the call is faster from {min(pays)} fits "
              f"(about {min(pays) * per_fit:.1f} s of serial work) on; ", end="")
    else:
        print("A cluster started for the call was never faster here; ", end="")
    if pays_reused:
        print(f"an already running one from {min(pays_reused)} fits on.")
    else:
        print("an already running one was never faster.")
    print()

    # 3. The demo's hindcast.
    years, table = load_nino12()
    cols = [MONTHS.index(m) for m in ("JUN", "JUL", "AUG", "OCT", "NOV", "DEC")]
    obs = np.ascontiguousarray(table[:, cols].T)
    args = (obs, np.ones(obs.shape, np.int32), [3, 4, 5], np.zeros(6), np.zeros(6), BURN, LENGTH, 1)
    t_loo_serial = timed(lambda: leave_one_out(*args, parallel=False, core_output=os.devnull))
    t_loo_cluster = timed(lambda: leave_one_out(*args, parallel=True, core_output=os.devnull))
    print(f"## The demo's hindcast ({obs.shape[1]} folds of 1 + 3 fits, chain {LENGTH})\n")
    print("| serial | local cluster, started for the call | speedup |")
    print("|---:|---:|---:|")
    print(f"| {t_loo_serial:.2f} s | {t_loo_cluster:.2f} s | {t_loo_serial / t_loo_cluster:.2f}x |")
    print()
    wall = time.perf_counter() - t_start
    others = (busy_cpu_seconds() - busy_start) - (own_cpu_seconds() - own_start)
    print(f"benchmark finished in {wall:.0f} s; other processes used {others / wall:.2f} "
          f"of a core meanwhile" + (" (the cluster figures are too low)" if others / wall > 0.1 else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
