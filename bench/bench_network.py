"""Scale benchmark: the hindcast of a generated network of sites into a Zarr
store, on threads of this process and on a local Dask cluster of two worker
processes.

Prints, as figures of one run:

1. the efficiency of each run: the CPU time of the same folds' core calls
   alone (each fold's ``PyZAV`` fits and forecasts, recorded during the run
   on threads and replayed one after another without the layer) divided by
   the run's wall time times its workers;
2. the caller's peak memory for a network of 10x more folds against the
   smaller one (each run in a fresh interpreter, short chains: the caller
   holds receipts, not ensembles, whatever the number of folds);
3. the store's size per fold;

and the projection of these figures to 1,000 sites x 12 seasons x 40 folds
on a 100-core cluster. Run by ``make bench-network``; about ten minutes on
two cores. ``--tables N`` sets the size of the network (default 40).
"""

from __future__ import annotations

import argparse
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

import zavmodel.model
from zavmodel import Model
from zavmodel.batch import available_cores
from zavmodel.runner import local_client
from zavmodel.hindcast import leave_one_out
from zavmodel.pyzav import PyZAV

PERIODS, VARIABLES = 40, 5
# Demo-sized chains: a fold's core calls take about a tenth of a second.
MODEL = Model(burn_in=200, chain_length=1800, chains=4, seed=1, left={"v0": -1.0}, check_convergence=False)
# The memory runs: the same layer work per fold, chains of next to nothing.
SHORT = Model(burn_in=2, chain_length=12, chains=2, seed=1, left={"v0": -1.0}, check_convergence=False)


def network(tables: int) -> dict[tuple[str, str], pd.DataFrame]:
    """``tables`` tables (sites x seasons) of 40 years of 5 correlated
    variables: v0 (the predictand) with a detection limit below which about
    10 % of its values lie, and about 5 % of the cells missing."""
    out = {}
    cov = np.full((VARIABLES, VARIABLES), 0.6) + 0.4 * np.eye(VARIABLES)
    for k in range(tables):
        rng = np.random.default_rng(k)
        values = rng.multivariate_normal(np.zeros(VARIABLES), cov, size=PERIODS)
        values[:, 0] = np.maximum(values[:, 0], -1.3)  # censored at the limit (-1.0 below)
        values[rng.random(values.shape) < 0.05] = np.nan
        frame = pd.DataFrame(values, columns=[f"v{j}" for j in range(VARIABLES)],
                             index=pd.RangeIndex(1981, 1981 + PERIODS, name="year"))
        out[(f"site{k // 4:03d}", ("DJF", "MAM", "JJA", "SON")[k % 4])] = frame
    return out


class _Recorded(PyZAV):
    """PyZAV that records its construction and its calls for a replay."""

    calls: list[tuple[Any, ...]] = []

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        # The core was built by __cinit__ from the same arguments.
        self._record = [(args, {k: v for k, v in kwargs.items() if k in ("order_seed",)})]
        _Recorded.calls.append(self._record)

    def sample(self, *arrays: Any) -> Any:
        self._record.append(("sample", [np.array(a) for a in arrays]))
        return super().sample(*arrays)

    def forecast(self, *arrays: Any) -> Any:
        self._record.append(("forecast", [np.array(a) for a in arrays]))
        return super().forecast(*arrays)


def replay(calls: list[list[Any]]) -> float:
    """CPU seconds of the recorded core calls, one after another."""
    start = time.thread_time()
    for (args, kwargs), *methods in calls:
        core = PyZAV(*args, quiet=True, **kwargs)
        for name, arrays in methods:
            getattr(core, name)(*arrays)
    return time.thread_time() - start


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


def store_bytes(path: Path) -> int:
    return sum(p.stat().st_size for p in path.rglob("*") if p.is_file())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tables", type=int, default=40)
    args = parser.parse_args()
    cores = available_cores()
    tables = network(args.tables)
    folds = args.tables * PERIODS
    print(f"# zavmodel network benchmark: {args.tables} tables x {PERIODS} periods x {VARIABLES} variables "
          f"({folds} folds), {cores} cores, Python {sys.version.split()[0]}\n")
    work = Path(tempfile.mkdtemp(prefix="zavmodel-bench-"))
    try:
        # On threads, recording every core call.
        zavmodel.model.PyZAV = _Recorded
        try:
            wall_threads = timed(lambda: leave_one_out(tables, "v0", MODEL, store=work / "threads.zarr"))
        finally:
            zavmodel.model.PyZAV = PyZAV
        core = replay(_Recorded.calls)
        threads = min(cores, available_cores())
        per_fold = store_bytes(work / "threads.zarr") / folds

        with local_client(2) as client:
            leave_one_out(network(2), "v0", MODEL, store=work / "warm.zarr", client=client)  # workers warm
            wall_cluster = timed(lambda: leave_one_out(tables, "v0", MODEL, store=work / "cluster.zarr",
                                                       client=client))

        small = caller_peak_kib(args.tables, work / "small.zarr")
        large = caller_peak_kib(10 * args.tables, work / "large.zarr")

        print("| run | wall | core CPU alone | workers | efficiency |")
        print("|---|---:|---:|---:|---:|")
        print(f"| threads of this process | {wall_threads:.1f} s | {core:.1f} s | {threads} | "
              f"{core / (wall_threads * threads):.2f} |")
        print(f"| local Dask cluster, 2 worker processes | {wall_cluster:.1f} s | {core:.1f} s | 2 | "
              f"{core / (wall_cluster * 2):.2f} |")
        print()
        print(f"caller's peak memory: {small / 1024:.0f} MiB for {folds} folds, {large / 1024:.0f} MiB for "
              f"{10 * folds} folds: ratio {large / small:.3f}")
        print(f"store: {per_fold / 1024:.0f} KiB per fold ({MODEL.chains * (MODEL.chain_length - 2 * MODEL.burn_in)}"
              f" members of forecast and climatology, float64)")
        network_folds = 1000 * 12 * 40
        core_per_fold = core / folds
        efficiency = core / (wall_cluster * 2)
        hours = network_folds * core_per_fold / (100 * efficiency) / 3600
        print(f"\nprojection, 1,000 sites x 12 seasons x 40 folds = {network_folds:,} folds of this size on 100 "
              f"cores at the cluster's efficiency: {network_folds * core_per_fold / 3600:.0f} core-hours, "
              f"{hours:.1f} h of wall time; store {network_folds * per_fold / 2**30:.0f} GiB")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
