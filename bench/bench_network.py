"""Scale benchmark: the leave-one-out hindcast of two generated networks of
sites x seasons, on threads of this process and on a local Dask cluster of
single-threaded worker processes, each fold's chains one after the other.

The networks: ``normal``, tables of 5 correlated variables whose predictand
has a detection limit below which about 10 % of its values lie, fitted as
they are; and ``logsinh``, the same with a predictand that is positive,
skewed and a quarter at a left limit of 0, fitted on a log-sinh scale.

Prints, as figures of one run, for each network:

1. a fold's cost against its core calls alone: the process CPU time of the
   hindcast run serially (one thread) divided by the CPU time of the same
   folds' core calls (each unit's ``run_folds``, which runs its folds'
   chains, and each fold's transform fits, timed on their thread);
2. the efficiency of each run, the core CPU of the folds divided by the
   run's wall time times its workers, on 2, 4 and 8 threads and on local
   clusters of 2, 4 and 8 worker processes where the machine has the
   cores, and on all its cores where it has more; with the run's units
   (tasks) and the units it finished a second, against the few thousand
   tasks a second a Dask scheduler handles;

then the caller's peak memory for a network of 10x more folds against the
smaller one (each run in a fresh interpreter, short chains: the caller holds
receipts, not ensembles, whatever the number of folds), the store's size per
fold, and the projection to 1,000 sites x 12 seasons x 40 folds on a
100-core cluster. Run by ``make bench-network``; about ten minutes on an
idle machine of 8 cores or more. ``--tables N`` sets the size of each
network (default 20).
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

import zavmodel.model._folds as folds
import zavmodel.transforms._fitting as fitting
from zavmodel import Model, _core
from zavmodel.hindcast import leave_one_out
from zavmodel.runner import available_cores, local_client

PERIODS, VARIABLES = 40, 5
# Demo-sized chains: a fold's core calls take about a tenth of a second.
MODEL = Model(burn_in=200, chain_length=1800, chains=4, seed=1, left={"v0": -1.0}, check_convergence=False)
# The skewed network: the predictand at or below 0 a quarter of the time, on a log-sinh scale.
SKEWED = Model(burn_in=200, chain_length=1800, chains=4, seed=1, left={"v0": 0.0},
               transform={"v0": "logsinh"}, check_convergence=False)
# The memory runs: the same layer work per fold, chains of next to nothing.
SHORT = Model(burn_in=2, chain_length=12, chains=2, seed=1, left={"v0": -1.0}, check_convergence=False)


def network(tables: int, skewed: bool = False) -> dict[tuple[str, str], pd.DataFrame]:
    """``tables`` tables (sites x seasons) of 40 years of 5 correlated
    variables, about 5 % of the cells missing. v0 is the predictand: normal
    with a detection limit below which about 10 % of its values lie, or
    (``skewed``) lognormal shifted so that a quarter of its values are at or
    below 0, recorded as 0."""
    out = {}
    cov = np.full((VARIABLES, VARIABLES), 0.6) + 0.4 * np.eye(VARIABLES)
    for k in range(tables):
        rng = np.random.default_rng(k)
        values = rng.multivariate_normal(np.zeros(VARIABLES), cov, size=PERIODS)
        if skewed:
            # exp(0.8 z) above its lower quartile exp(0.8 * -0.6745).
            values[:, 0] = np.maximum(np.exp(0.8 * values[:, 0]) - np.exp(0.8 * -0.6745), 0.0)
        else:
            values[:, 0] = np.maximum(values[:, 0], -1.3)  # censored at the limit (-1.0 below)
        values[rng.random(values.shape) < 0.05] = np.nan
        frame = pd.DataFrame(values, columns=[f"v{j}" for j in range(VARIABLES)],
                             index=pd.RangeIndex(1981, 1981 + PERIODS, name="year"))
        out[(f"site{k // 4:03d}", ("DJF", "MAM", "JJA", "SON")[k % 4])] = frame
    return out


class _TimedCore:
    """zavmodel._core whose calls of a fold's work (a unit's chains, a
    transform's fit) add their thread's CPU time to ``seconds``."""

    seconds = 0.0
    lock = threading.Lock()

    def _timed(self, call: Any, *args: Any, **kwargs: Any) -> Any:
        start = time.thread_time()
        try:
            return call(*args, **kwargs)
        finally:
            spent = time.thread_time() - start
            with _TimedCore.lock:
                _TimedCore.seconds += spent

    def run_folds(self, *args: Any, **kwargs: Any) -> Any:
        return self._timed(_core.run_folds, *args, **kwargs)

    def fit_transform(self, *args: Any, **kwargs: Any) -> Any:
        return self._timed(_core.fit_transform, *args, **kwargs)

    def __getattr__(self, name: str) -> Any:
        return getattr(_core, name)


def serial(tables: dict[Any, pd.DataFrame], model: Model, store: Path) -> tuple[float, float]:
    """The hindcast on one thread: (process CPU seconds, CPU seconds of its core calls)."""
    _TimedCore.seconds = 0.0
    folds._core = fitting._core = _TimedCore()  # type: ignore[assignment]
    try:
        start = time.process_time()
        leave_one_out(tables, "v0", model, store=store, threads=1, progress=False)
        return time.process_time() - start, _TimedCore.seconds
    finally:
        folds._core = fitting._core = _core


def timed(fn: Any) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


_MEMORY = """
import resource, sys
sys.path.insert(0, {bench!r})
from bench_network import SHORT, network
from zavmodel.hindcast import leave_one_out
leave_one_out(network(int(sys.argv[1])), "v0", SHORT, store=sys.argv[2], progress=False, folds_per_unit=40)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def caller_peak_kib(tables: int, store: Path) -> int:
    code = _MEMORY.format(bench=str(Path(__file__).parent))
    out = subprocess.run([sys.executable, "-c", code, str(tables), str(store)], capture_output=True, text=True,
                         check=True)
    return int(out.stdout.split()[-1])


def _nothing(x: int) -> int:
    return x


def scheduler_rate(client: Any, tasks: int = 4000) -> float:
    """Tasks of no work a second that the cluster's scheduler gets through."""
    client.gather(client.map(_nothing, range(100), pure=False))  # warm
    start = time.perf_counter()
    client.gather(client.map(_nothing, range(tasks), pure=False))
    return tasks / (time.perf_counter() - start)


def unit_count(path: Path) -> int:
    """The units of work of the hindcast in the store at ``path``."""
    import zarr

    done = zarr.open_group(str(path), mode="r", use_consolidated=False)["done"]
    return int(np.prod(done.shape))


def store_bytes(path: Path) -> int:
    return sum(p.stat().st_size for p in path.rglob("*") if p.is_file())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tables", type=int, default=20)
    parser.add_argument("--workers", type=str, default=None,
                        help="comma-separated worker counts (default 2, 4, 8 and all cores)")
    args = parser.parse_args()
    cores = available_cores()
    folds = args.tables * PERIODS
    print(f"# zavmodel network benchmark: {args.tables} tables x {PERIODS} periods x {VARIABLES} variables "
          f"({folds} folds per network, {MODEL.chains} chains x {MODEL.chain_length} iterations), "
          f"{cores} cores, load {os.getloadavg()[0]:.1f}, Python {sys.version.split()[0]}\n")
    counts = [k for k in (2, 4, 8) if k <= cores] + ([cores] if cores > 8 else [])
    if args.workers:
        counts = [int(k) for k in args.workers.split(",")]
    work = Path(tempfile.mkdtemp(prefix="zavmodel-bench-"))
    rows = []
    rate = 0.0
    try:
        for name, model in (("normal", MODEL), ("logsinh", SKEWED)):
            tables = network(args.tables, skewed=model is SKEWED)
            # Imports and first calls out of the way.
            leave_one_out(network(1, skewed=model is SKEWED), "v0", model, store=work / f"{name}-warm.zarr",
                          threads=1, progress=False)
            path = work / f"{name}-serial.zarr"
            cpu, core = serial(tables, model, path)
            units = unit_count(path)
            rows.append((name, "one thread, serial", 1, cpu, core, cpu / core, units))
            for k in counts:
                path = work / f"{name}-t{k}.zarr"
                wall = timed(lambda: leave_one_out(tables, "v0", model, store=path, threads=k, progress=False))
                rows.append((name, f"{k} threads", k, wall, core, core / (wall * k), unit_count(path)))
            for k in counts:
                path = work / f"{name}-c{k}.zarr"
                with local_client(k) as client:
                    leave_one_out(network(k, skewed=model is SKEWED), "v0", model, client=client,
                                  store=work / f"{name}-warm{k}.zarr", progress=False)  # workers warm
                    wall = timed(lambda: leave_one_out(tables, "v0", model, client=client, progress=False,
                                                       store=path))
                    if k == max(counts) and name == "normal":
                        rate = scheduler_rate(client)
                rows.append((name, f"local cluster, {k} workers", k, wall, core, core / (wall * k),
                             unit_count(path)))
        per_fold = store_bytes(work / f"normal-t{counts[0]}.zarr") / folds

        print("| network | run | workers | wall (serial: CPU) | core CPU of the folds | efficiency "
              "(serial: fold / core calls) | units | units / s |")
        print("|---|---|---:|---:|---:|---:|---:|---:|")
        for name, run, k, seconds, core, ratio, units in rows:
            print(f"| {name} | {run} | {k} | {seconds:.1f} s | {core:.1f} s | {ratio:.3f} | {units} | "
                  f"{units / seconds:.1f} |")
        walls = {(n, r): w for n, r, _, w, _, _, _ in rows}
        for k in counts:
            print(f"log-sinh / normal wall on {k} threads: "
                  f"{walls['logsinh', f'{k} threads'] / walls['normal', f'{k} threads']:.2f}")
        print(f"\nload after the runs: {os.getloadavg()[0]:.1f}")

        small = caller_peak_kib(args.tables, work / "small.zarr")
        large = caller_peak_kib(10 * args.tables, work / "large.zarr")
        print(f"caller's peak memory: {small / 1024:.0f} MiB for {folds} folds, {large / 1024:.0f} MiB for "
              f"{10 * folds} folds: ratio {large / small:.3f}")
        print(f"store: {per_fold / 1024:.0f} KiB per fold ({MODEL.chains * (MODEL.chain_length - 2 * MODEL.burn_in)}"
              f" members of forecast and climatology, float64)")
        network_folds = 1000 * 12 * 40
        core_per_fold = rows[0][4] / folds
        efficiency = next(r[5] for r in rows if r[0] == "normal" and r[1].startswith("local cluster"))
        hours = network_folds * core_per_fold / (100 * efficiency) / 3600
        fold_seconds = rows[0][4] / folds
        unit_seconds = rows[0][4] / rows[0][6]
        print(f"\nunits: {rows[0][6]} of {fold_seconds * 1e3:.0f} ms folds, {unit_seconds:.2f} s of core each; "
              f"the scheduler of the local cluster of {max(counts)} workers gets through {rate:.0f} tasks of "
              f"no work a second; 1,000 workers on units of 2.5 s ask it for 400")
        widest = max(counts)
        best = min(r[5] for r in rows if r[2] == widest)
        moonshot = 480_000
        print(f"moonshot: 500 sites x 12 seasons x 2 candidates x 40 years = {moonshot:,} folds of this size "
              f"on {widest} cores at the least efficiency measured there ({best:.2f}): "
              f"{moonshot * core_per_fold / (widest * best) / 60:.0f} min")
        print(f"\nprojection, 1,000 sites x 12 seasons x 40 folds = {network_folds:,} folds of this size on 100 "
              f"cores at the cluster's efficiency: {network_folds * core_per_fold / 3600:.0f} core-hours, "
              f"{hours:.1f} h of wall time; store {network_folds * per_fold / 2**30:.0f} GiB")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
