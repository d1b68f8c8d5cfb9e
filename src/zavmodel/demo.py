"""zavmodel demo: a leave-one-year-out seasonal hindcast of Niño 1+2 sea surface
temperatures, plus a censoring check.

Run ``zavmodel-demo`` or ``python -m zavmodel.demo`` (``--help`` for options).

1. Hindcast. One multivariate normal model over mid-year months (predictors,
   default JUN JUL AUG) and late-year months (predictands, default OCT NOV
   DEC) of the same year. For every year the model is fitted on the other
   years and forecasts that year's predictands from its predictors
   (:func:`zavmodel.hindcast.leave_one_out`); the report gives per predictand
   the CRPS skill score against the model's own climatology, the correlation
   of the forecast medians with the observations, the coverage of the central
   50 % and 90 % forecast intervals and the mean log predictive density
   (:func:`zavmodel.hindcast.score`).
2. Censoring. The coldest values of one month are recorded as left-censored
   at a threshold, as a measuring limit would leave them. The fit that knows
   they are censored recovers that month's mean and spread; substituting the
   threshold value and treating it as observed does not.
3. A picture (needs matplotlib) of one predictand's hindcast over the years.

The hindcast's folds run side by side on threads of this process, one per
core (``--threads N`` to choose, ``--threads 1`` to run them one after the
other), or on an existing Dask cluster with ``--scheduler tcp://HOST:8786``
(:mod:`zavmodel.runner`).

Files go to ``--out`` (default ``./zavmodel-demo-output/``): ``report.txt``,
``hindcast_<MONTH>.png`` and ``core.log``, which receives the lines the C++
core writes during the fits (on a remote cluster they are discarded).
"""

from __future__ import annotations

import argparse
import contextlib
import importlib.util
import sys
import time
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from importlib import resources
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import NDArray

from zavmodel.covariance import unpack_covariances
from zavmodel.flags import LEFTCENSORED, OBSERVED
from zavmodel.hindcast import HindcastResult, HindcastScores, leave_one_out, score
from zavmodel.pyzav import PyZAV

MONTHS = ("JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC")
DATA_FILE = "nino12_sst_monthly.csv"
DEFAULT_OUT = "zavmodel-demo-output"



def load_nino12() -> tuple[NDArray[np.int64], NDArray[np.float64]]:
    """The packaged Niño 1+2 table: years (61,) and temperatures (61, 12) in
    degrees C, one column per month JAN..DEC."""
    source = resources.files("zavmodel") / "data" / DATA_FILE
    with source.open("r", encoding="utf-8") as fh:
        header = fh.readline().strip().split(",")
        if header != ["YEAR", *MONTHS]:
            raise ValueError(f"unexpected header in {DATA_FILE}: {header}")
        table = np.loadtxt(fh, delimiter=",", ndmin=2)
    return table[:, 0].astype(np.int64), np.ascontiguousarray(table[:, 1:])


@dataclass(frozen=True)
class FitSummary:
    """Posterior summaries of one variable from a fit."""

    mean: float  # posterior mean of the variable's mean
    mean_sd: float  # posterior standard deviation of the variable's mean
    sd: float  # posterior mean of the variable's standard deviation
    mc_error: float  # Monte Carlo standard error of ``mean`` (batch means)


@dataclass(frozen=True)
class CensoringCheck:
    """Outcome of the censoring run for one variable (units of the variable)."""

    name: str
    threshold: float
    n_censored: int
    n_periods: int
    sample_mean: float  # of the true values
    sample_sd: float
    substituted_mean: float  # threshold put in place of the censored values
    substituted_sd: float
    reference_fit: FitSummary  # every cell OBSERVED with its true value
    censored_fit: FitSummary  # cells at or below the threshold LEFTCENSORED
    substituted_fit: FitSummary  # the threshold value recorded as OBSERVED


def _batch_means_error(draws: NDArray[np.float64], batches: int = 20) -> float:
    """Monte Carlo standard error of the mean of an autocorrelated chain."""
    size = draws.size // batches
    if size < 2:
        return float("nan")
    means = draws[: size * batches].reshape(batches, size).mean(axis=1)
    return float(np.std(means, ddof=1) / np.sqrt(batches))


def run_censoring(
    obs: NDArray[np.float64],
    names: Sequence[str],
    row: int,
    quantile: float,
    burn_in: int,
    chain_length: int,
    seed: int,
    log: Callable[[str], object] | None = None,
) -> CensoringCheck:
    """Censor row ``row`` of the fully observed table ``obs`` (n, T) at or below
    its ``quantile`` (rounded to 0.1 like a measuring limit), then fit the
    model three times: to the true values, with the censored cells
    LEFTCENSORED at the threshold, and with the threshold value recorded as
    OBSERVED in their place. The core's lines go to ``log`` (discarded with
    None)."""
    n, _ = obs.shape
    x = obs[row]
    threshold = float(np.round(np.quantile(x, quantile), 1))
    censored = x <= threshold
    censored_obs = obs.copy()
    censored_obs[row, censored] = threshold
    left = np.full(n, -np.inf)
    right = np.full(n, np.inf)
    left[row] = threshold

    def fit(table: NDArray[np.float64], flag: int) -> FitSummary:
        cm = np.full(table.shape, OBSERVED, dtype=np.int32)
        cm[row, censored] = flag
        model = PyZAV(n, burn_in, chain_length, seed, quiet=log is None, log=log)
        mu, cov = model.sample(np.ascontiguousarray(table), cm, left, right)
        draws = mu[:, row]
        sd = np.sqrt(unpack_covariances(cov, n)[:, row, row])
        return FitSummary(float(np.mean(draws)), float(np.std(draws)), float(np.mean(sd)),
                          _batch_means_error(draws))

    return CensoringCheck(
        name=names[row],
        threshold=threshold,
        n_censored=int(censored.sum()),
        n_periods=int(x.size),
        sample_mean=float(np.mean(x)),
        sample_sd=float(np.std(x, ddof=1)),
        substituted_mean=float(np.mean(censored_obs[row])),
        substituted_sd=float(np.std(censored_obs[row], ddof=1)),
        reference_fit=fit(obs, OBSERVED),
        censored_fit=fit(censored_obs, LEFTCENSORED),
        substituted_fit=fit(censored_obs, OBSERVED),
    )


def plot_hindcast(
    result: HindcastResult,
    years: NDArray[np.int64],
    k: int,
    name: str,
    predictor_names: Sequence[str],
    path: Path,
    note: str = "",
) -> None:
    """Save predictand k's hindcast over the years: forecast median with its
    central 50 % and 90 % bands, the climatology median, the observations;
    ``note`` is printed under the title."""
    from matplotlib.figure import Figure  # no pyplot: no display needed

    fc = result.forecasts[:, :, k]
    q05, q25, med, q75, q95 = np.quantile(fc, [0.05, 0.25, 0.5, 0.75, 0.95], axis=1)
    clim_med = np.median(result.climatologies[:, :, k], axis=1)
    yrs = years[result.periods]
    y = result.observations[:, k]

    fig = Figure(figsize=(10, 4.5), layout="constrained")
    ax = fig.add_subplot()
    ax.fill_between(yrs, q05, q95, color="tab:blue", alpha=0.2, lw=0, label="forecast 90 % interval")
    ax.fill_between(yrs, q25, q75, color="tab:blue", alpha=0.4, lw=0, label="forecast 50 % interval")
    ax.plot(yrs, med, color="tab:blue", lw=1.5, label="forecast median")
    ax.plot(yrs, clim_med, color="0.5", lw=1, ls="--", label="climatology median")
    ax.plot(yrs, y, "o", color="black", ms=3.5, label="observed")
    ax.set_xlabel("year (each forecast made without that year)")
    ax.set_ylabel(f"{name} SST (°C)")
    title = f"Niño 1+2: leave-one-year-out hindcast of {name} from {'-'.join(predictor_names)}"
    ax.set_title(f"{title}\n{note}" if note else title, fontsize="medium")
    ax.legend(loc="upper left", ncol=3, fontsize="small", frameon=False)
    ax.grid(alpha=0.3)
    fig.savefig(path, dpi=110)


def _month_list(text: str) -> list[str]:
    months = [m.strip().upper() for m in text.split(",") if m.strip()]
    for m in months:
        if m not in MONTHS:
            raise argparse.ArgumentTypeError(f"{m!r} is not a month ({', '.join(MONTHS)})")
    if not months:
        raise argparse.ArgumentTypeError("no month given")
    return months


def _month(text: str) -> str:
    return _month_list(text)[0]


def _parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    p = argparse.ArgumentParser(
        prog="zavmodel-demo",
        description="Leave-one-year-out seasonal hindcast of Niño 1+2 SST with zavmodel, "
        "scored against the model's climatology, plus a censoring check and a picture.",
    )
    p.add_argument("--out", type=Path, metavar="DIR", default=Path(DEFAULT_OUT),
                   help=f"output directory (default ./{DEFAULT_OUT}/)")
    p.add_argument("--burn-in", type=int, metavar="N", default=200, help="burn-in of every chain (default 200)")
    p.add_argument("--chain-length", type=int, metavar="N", default=2400,
                   help="length of every chain, burn-in included (default 2400)")
    p.add_argument("--seed", type=int, metavar="N", default=1, help="master seed (default 1)")
    p.add_argument("--first-year", type=int, metavar="N", default=None, help="first year of the table to use")
    p.add_argument("--last-year", type=int, metavar="N", default=None, help="last year of the table to use")
    p.add_argument("--predictors", type=_month_list, metavar="MONTHS", default=["JUN", "JUL", "AUG"],
                   help="comma-separated predictor months (default JUN,JUL,AUG)")
    p.add_argument("--predictands", type=_month_list, metavar="MONTHS", default=["OCT", "NOV", "DEC"],
                   help="comma-separated predictand months (default OCT,NOV,DEC)")
    p.add_argument("--plot-month", type=_month, metavar="MONTH", default=None,
                   help="predictand shown in the picture (default: the last predictand)")
    p.add_argument("--censor-month", type=_month, metavar="MONTH", default=None,
                   help="month censored in the censoring run (default: the first predictand)")
    p.add_argument("--censor-quantile", type=float, metavar="Q", default=0.25,
                   help="values at or below this quantile are censored (default 0.25)")
    p.add_argument("--no-plot", action="store_true", help="do not draw the picture")
    p.add_argument("--threads", type=int, metavar="N", default=None,
                   help="threads that run the hindcast's folds side by side "
                        "(default: one per core; 1: one after the other)")
    p.add_argument("--scheduler", metavar="ADDRESS", default=None,
                   help="run the hindcast on the existing Dask cluster with this scheduler, "
                        "e.g. tcp://scheduler:8786 (its workers need zavmodel)")
    args = p.parse_args(argv)

    if set(args.predictors) & set(args.predictands):
        p.error("a month cannot be both predictor and predictand")
    if args.plot_month is None:
        args.plot_month = args.predictands[-1]
    if args.plot_month not in args.predictands:
        p.error(f"--plot-month {args.plot_month} is not a predictand")
    if args.censor_month is None:
        args.censor_month = args.predictands[0]
    if args.censor_month not in args.predictors + args.predictands:
        p.error(f"--censor-month {args.censor_month} is not in the model")
    if not 0.0 < args.censor_quantile < 1.0:
        p.error("--censor-quantile must lie strictly between 0 and 1")
    if args.burn_in < 0 or args.chain_length - 2 * args.burn_in < 1:
        p.error("need --burn-in >= 0 and --chain-length > 2 * --burn-in")
    if args.seed < 0:
        p.error("--seed must be >= 0")
    if args.threads is not None and args.threads < 1:
        p.error("--threads must be >= 1")
    if args.threads is not None and args.scheduler is not None:
        p.error("--threads and --scheduler exclude each other")
    return args


class _Report:
    """Prints the report and keeps a copy for report.txt."""

    def __init__(self) -> None:
        self.lines: list[str] = []

    def __call__(self, line: str = "") -> None:
        self.lines.append(line)
        print(line, flush=True)


def _fmt(x: float, fmt: str = ".2f") -> str:
    return "n/a" if not np.isfinite(x) else format(x, fmt)


def _report_scores(out: _Report, names: Sequence[str], s: HindcastScores) -> None:
    out(f"  {'':9}{'CRPS':>7}{'CRPS':>7}{'CRPSS':>8}{'corr of':>9}{'in 50%':>8}{'in 90%':>8}{'mean log':>10}")
    out(f"  {'':9}{'fcst':>7}{'clim':>7}{'':>8}{'medians':>9}{'intvl':>8}{'intvl':>8}{'density':>10}")
    for k, name in enumerate(names):
        out(
            f"  {name:9}{_fmt(s.crps_forecast[k]):>7}{_fmt(s.crps_climatology[k]):>7}"
            f"{_fmt(s.crpss[k]):>8}{_fmt(s.correlation[k]):>9}{_fmt(s.coverage_50[k]):>8}"
            f"{_fmt(s.coverage_90[k]):>8}{_fmt(s.mean_log_density[k]):>10}"
        )


@contextlib.contextmanager
def _hindcast_client(args: argparse.Namespace) -> Iterator[Any]:
    """The Dask client of ``--scheduler``, or None: the folds run on threads."""
    if args.scheduler is None:
        yield None
        return
    from distributed import Client

    with Client(args.scheduler) as client:
        yield client


def main(argv: Sequence[str] | None = None) -> int:
    """Run the demo with command-line arguments ``argv`` (default: sys.argv);
    returns the exit status: 0, or 1 without scoringrules, 2 for too few years."""
    args = _parse_args(argv)
    t_start = time.perf_counter()
    if importlib.util.find_spec("scoringrules") is None:
        print("zavmodel-demo: the scores need the scoringrules package: "
              "pip install 'zavmodel[demo]' (or pip install scoringrules)", file=sys.stderr)
        return 1

    years, table = load_nino12()
    keep = np.ones(years.size, dtype=bool)
    if args.first_year is not None:
        keep &= years >= args.first_year
    if args.last_year is not None:
        keep &= years <= args.last_year
    if keep.sum() < 3:
        print(f"zavmodel-demo: need at least 3 years, the range selects {int(keep.sum())}",
              file=sys.stderr)
        return 2
    years, table = years[keep], table[keep]

    names = list(args.predictors) + list(args.predictands)
    obs = np.ascontiguousarray(table[:, [MONTHS.index(m) for m in names]].T)
    n, n_years = obs.shape
    cm = np.full(obs.shape, OBSERVED, dtype=np.int32)
    no_left = np.full(n, -np.inf)
    no_right = np.full(n, np.inf)
    predictand_rows = list(range(len(args.predictors), n))

    out_dir: Path = args.out
    out_dir.mkdir(parents=True, exist_ok=True)
    core_log = out_dir / "core.log"
    core_log.write_text("")
    members = args.chain_length - 2 * args.burn_in

    out = _Report()
    out("zavmodel demo: leave-one-year-out seasonal hindcast of Niño 1+2 SST")
    out("=" * 68)
    out(f"table       {DATA_FILE} (packaged), {n_years} years {years[0]}-{years[-1]}, degrees C")
    out(f"model       one multivariate normal over {n} variables")
    out(f"            predictors  {' '.join(args.predictors)} (observed in the forecast year)")
    out(f"            predictands {' '.join(args.predictands)} (MISSING in the forecast year)")
    out(f"chains      burn-in {args.burn_in}, length {args.chain_length}: "
        f"{args.chain_length - args.burn_in} kept samples, {members} ensemble members; seed {args.seed}")
    out(f"fits        {n_years} folds x (1 forecasting fit + {len(predictand_rows)} density fits), "
        f"each on {n_years - 1} years")
    out(f"core log    {core_log}")
    out()

    t0 = time.perf_counter()
    with _hindcast_client(args) as client:
        t_start_up = time.perf_counter() - t0
        result = leave_one_out(
            obs, cm, predictand_rows, no_left, no_right, args.burn_in, args.chain_length, args.seed,
            progress=True,
            core_output=core_log if client is None else None,
            client=client, threads=args.threads,
        )
        t_hindcast = time.perf_counter() - t0
    scores = score(result)

    out(f"1. Hindcast: each year forecast from its {'-'.join(args.predictors)} by a model fitted "
        f"on the other years ({t_hindcast:.1f} s)")
    if client is not None:
        out(f"  folds run on the Dask cluster at {args.scheduler}, {result.workers} worker thread"
            f"{'s' if result.workers != 1 else ''} (connected in {t_start_up:.1f} s)")
    elif result.workers == 1:
        out("  folds run one after the other in this process")
    else:
        out(f"  folds run side by side on {result.workers} threads of this process")
    _report_scores(out, args.predictands, scores)
    out("  CRPS: continuous ranked probability score of the ensemble (scoringrules), degrees C;")
    out("  CRPSS = 1 - CRPS fcst / CRPS clim, against the model's own climatology ensemble")
    out("  (1 perfect, 0 no skill). in 50%/90% intvl: share of years inside the central")
    out("  forecast interval (ideal 0.50/0.90). mean log density: of each observed value")
    out("  given the predictors (calc_densities of a model of predictors + that month).")
    out()

    c_row = names.index(args.censor_month)
    t0 = time.perf_counter()
    with core_log.open("a", encoding="utf-8") as log:
        check = run_censoring(obs, names, c_row, args.censor_quantile, args.burn_in,
                              args.chain_length, args.seed, log=lambda line: print(line, file=log))
    t_censor = time.perf_counter() - t0
    ref, cen, sub = check.reference_fit, check.censored_fit, check.substituted_fit
    name, thr = check.name, check.threshold
    out(f"2. Censoring: {name} values at or below {thr:.1f} recorded as LEFTCENSORED at {thr:.1f},")
    out(f"   as a measuring limit would leave them ({check.n_censored} of {check.n_periods} years); "
        f"3 fits of all {n} variables ({t_censor:.1f} s)")
    out(f"  {'':40}{'mean of ' + name:>13}{'sd of ' + name:>13}")
    out(f"  {'true values: sample':40}{check.sample_mean:13.2f}{check.sample_sd:13.2f}")
    out(f"  {'true values: fit (reference)':40}{ref.mean:13.2f}{ref.sd:13.2f}")
    out(f"  {'cells LEFTCENSORED: fit':40}{cen.mean:13.2f}{cen.sd:13.2f}")
    out(f"  {f'{thr:.1f} put in as OBSERVED: fit':40}{sub.mean:13.2f}{sub.sd:13.2f}")
    out(f"  {f'{thr:.1f} put in: sample':40}{check.substituted_mean:13.2f}{check.substituted_sd:13.2f}")
    out(f"  mean, fit minus reference: LEFTCENSORED {cen.mean - ref.mean:+.3f}, "
        f"put in as OBSERVED {sub.mean - ref.mean:+.3f}")
    out(f"  (posterior sd of the mean {ref.mean_sd:.3f}; Monte Carlo errors "
        f"{max(ref.mc_error, cen.mc_error, sub.mc_error):.3f} or less)")
    out("  fit rows: posterior means of the variable's mean and standard deviation.")
    out()

    out("3. Picture")
    if args.no_plot:
        out("  skipped (--no-plot)")
    else:
        if importlib.util.find_spec("matplotlib") is None:
            out("  matplotlib is not installed: no picture (pip install 'zavmodel[demo]')")
        else:
            k = args.predictands.index(args.plot_month)
            png = out_dir / f"hindcast_{args.plot_month}.png"
            note = (f"CRPSS {_fmt(scores.crpss[k])}, correlation of medians {_fmt(scores.correlation[k])}, "
                    f"in 50 % / 90 % intervals {_fmt(scores.coverage_50[k])} / {_fmt(scores.coverage_90[k])}")
            plot_hindcast(result, years, k, args.plot_month, args.predictors, png, note=note)
            out(f"  {png}")
    out()
    report_path = out_dir / "report.txt"
    out(f"report      {report_path}")
    out(f"finished in {time.perf_counter() - t_start:.1f} s")
    report_path.write_text("\n".join(out.lines) + "\n", encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
