"""zavmodel demo: a leave-one-year-out seasonal hindcast of Niño 1+2 sea surface
temperatures with :class:`zavmodel.Model`, the diagnostics of one fold's
chains, and a censoring check.

Run ``zavmodel-demo`` or ``python -m zavmodel.demo`` (``--help`` for options).

1. Hindcast. One multivariate normal model over mid-year months (predictors,
   default JUN JUL AUG) and late-year months (predictands, default OCT NOV
   DEC) of the same year, on the packaged table by month name. For every year
   the model is fitted on the other years and forecasts that year's
   predictands from its predictors (:func:`zavmodel.hindcast.leave_one_out`);
   the report gives per predictand the CRPS skill score against the model's
   own climatology, the correlation of the forecast medians with the
   observations, the coverage of the central 50 % and 90 % forecast
   intervals, the mean log predictive density given the predictors and the
   observations' positions within their ensembles (PIT, in fifths)
   (:func:`zavmodel.hindcast.score`).
2. Diagnostics. One fold is fitted again exactly
   (:func:`zavmodel.hindcast.fit_fold`), and :mod:`zavmodel.diagnostics`
   (ArviZ) gives the worst split R-hat and the smallest bulk and tail
   effective sample sizes of its parameters and the effective size of its
   forecast members, against the thresholds of a ConvergenceWarning.
3. Censoring. The coldest values of one month are recorded as left-censored
   at a threshold, as a measuring limit would leave them (a left limit by
   name). The fit that knows they are censored recovers that month's mean
   and spread; substituting the threshold value and treating it as observed
   does not. Its climatology members are reported at the limit, none below.
4. A picture (needs matplotlib): one predictand's hindcast over the years and
   the PIT histogram of all predictands.
5. A second candidate. The same model over other predictor months (default
   AUG alone) is hindcast the same way; :mod:`zavmodel.combine` weighs the two
   candidates per predictand by their leave-one-out log densities (stacking,
   pseudo-BMA, BMA) and merges their hindcasts, each year weighed without
   itself, and the report sets the merged scores beside each candidate's.

The hindcast's folds run side by side on threads of this process, one per
core (``--threads N`` to choose, ``--threads 1`` to run them one after the
other), or on an existing Dask cluster with ``--scheduler tcp://HOST:8786``
(:mod:`zavmodel.runner`).

Files go to ``--out`` (default ``./zavmodel-demo-output/``): ``report.txt``,
``hindcast_<MONTH>.png`` and ``core.log``, which receives the lines the C++
core writes during the fits (through the ``zavmodel`` logger; on a remote
cluster they stay with the workers).
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import importlib.util
import logging
import sys
import time
import warnings
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

from zavmodel.datasets import DATA_FILE, MONTHS, nino12_frame

# The packaged table, as zavmodel.demo.load_nino12() too.
from zavmodel.datasets import load_nino12 as load_nino12

if TYPE_CHECKING:  # pragma: no cover
    import xarray as xr

    from zavmodel._typing import Method
    from zavmodel.model import Model

__all__ = ["main"]

DEFAULT_OUT = "zavmodel-demo-output"
PIT_BINS = 5


# ------------------------------------------------------------------ censoring


@dataclass(frozen=True)
class FitSummary:
    """Posterior summaries of one variable from a fit."""

    mean: float  # posterior mean of the variable's mean
    mean_sd: float  # posterior standard deviation of the variable's mean
    sd: float  # posterior mean of the variable's standard deviation
    mc_error: float  # Monte Carlo standard error of ``mean`` (ArviZ)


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
    reference_fit: FitSummary  # every value as recorded
    censored_fit: FitSummary  # a left limit at the threshold: the values at or below it censored
    substituted_fit: FitSummary  # the threshold value recorded in their place, as observed
    at_limit: float = np.nan  # the censored fit's climatology: fraction of members at the limit
    lowest_member: float = np.nan  # and its lowest member (the limit: members are censored)


def run_censoring(frame: pd.DataFrame, name: str, quantile: float, model: Model) -> CensoringCheck:
    """Censor column ``name`` of the fully observed ``frame`` at or below its
    ``quantile`` (rounded to 0.1 like a measuring limit), then fit ``model``
    three times: to the true values, with a left limit at the threshold for
    ``name`` (its values at or below it censored), and with the threshold
    value recorded in their place as if measured."""
    import arviz

    x = frame[name].to_numpy()
    threshold = float(np.round(np.quantile(x, quantile), 1))
    censored = x <= threshold
    substituted = frame.copy()
    substituted.loc[censored, name] = threshold

    def summary(fitted: Any) -> FitSummary:
        mu = fitted.posterior["mu"].sel(variable=name)
        sd = np.sqrt(fitted.posterior["cov"].sel(variable=name, variable2=name))
        mc_error = arviz.mcse(mu, sample_dims=["chain", "draw"], method="mean")
        return FitSummary(float(mu.mean()), float(mu.std()), float(sd.mean()), float(mc_error))

    left = dict(model.left) if isinstance(model.left, dict) else {}
    censored_fit = dataclasses.replace(model, left={**left, name: threshold}).fit(frame)
    members = censored_fit.climatology().sel(variable=name)
    return CensoringCheck(
        name=name,
        threshold=threshold,
        n_censored=int(censored.sum()),
        n_periods=int(x.size),
        sample_mean=float(np.mean(x)),
        sample_sd=float(np.std(x, ddof=1)),
        substituted_mean=float(substituted[name].mean()),
        substituted_sd=float(substituted[name].std(ddof=1)),
        reference_fit=summary(model.fit(frame, progress=False, core_lines="log")),
        censored_fit=summary(censored_fit),
        substituted_fit=summary(model.fit(substituted, progress=False, core_lines="log")),
        at_limit=float(members["left_probability"]),
        lowest_member=float(members.min()),
    )


# ---------------------------------------------------------------- diagnostics


@dataclass(frozen=True)
class FoldDiagnostics:
    """Convergence of one fold's chains (:mod:`zavmodel.diagnostics`)."""

    year: int
    parameters: pd.DataFrame  # r_hat, ess_bulk, ess_tail per parameter (mu[..], cov[.., ..])
    forecast: pd.DataFrame  # r_hat, ess_bulk, ess_tail per predictand
    warnings: list[str]  # the ConvergenceWarnings raised, if any


def diagnose_fold(frame: pd.DataFrame, predictands: Sequence[str], year: int, model: Model) -> FoldDiagnostics:
    """The hindcast's fold holding out ``year``, fitted again (bit for bit the
    same), and the diagnostics of its posterior and its forecast members."""
    from zavmodel.diagnostics import (
        ConvergenceWarning,
        check_convergence,
        ensemble_diagnostics,
        parameter_diagnostics,
    )
    from zavmodel.hindcast import fit_fold

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ConvergenceWarning)
        fold = fit_fold(frame, list(predictands), year, model, core_lines="log")
        parameters = parameter_diagnostics(fold.fit.posterior)
        forecast = ensemble_diagnostics(fold.forecast, chains=fold.fit.n_chains)
        check_convergence(parameters, what=f"the fit without {year}")
        check_convergence(forecast, what=f"the forecast of {year}")
    messages = [str(w.message) for w in caught if issubclass(w.category, ConvergenceWarning)]
    return FoldDiagnostics(year, parameters, forecast, list(dict.fromkeys(messages)))


# -------------------------------------------------------------------- picture


def plot_hindcast(
    hindcast: xr.Dataset,
    scores: xr.Dataset,
    month: str,
    path: Path,
    note: str = "",
) -> None:
    """Save a picture of a hindcast by name: on the left, ``month``'s
    forecast median over the years with its central 50 % and 90 % bands, the
    climatology median and the observations (``note`` under the title); on the
    right, the PIT histogram of every predictand (flat when the forecasts are
    calibrated)."""
    from matplotlib.figure import Figure  # no pyplot: no display needed

    from zavmodel import plot

    predictors = "-".join(hindcast.attrs["predictors"])
    fig = Figure(figsize=(13, 4.8), layout="constrained")
    ax, ax_pit = fig.subplots(1, 2, width_ratios=[2.6, 1])
    plot.hindcast_bands(hindcast, month, ax=ax)
    ax.set_xlabel("year (each forecast made without that year)")
    ax.set_ylabel(f"{month} SST (°C)")
    title = f"Niño 1+2: leave-one-year-out hindcast of {month} from {predictors}"
    ax.set_title(f"{title}\n{note}" if note else title, fontsize="medium")
    plot.pit_histogram(scores["pit"], ax=ax_pit)
    fig.savefig(path, dpi=110)


# ------------------------------------------------------------- command line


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
        description="Leave-one-year-out seasonal hindcast of Niño 1+2 SST with zavmodel.Model, "
        "scored against the model's climatology, with the diagnostics of one fold's chains, "
        "a censoring check and a picture.",
    )
    p.add_argument("--out", type=Path, metavar="DIR", default=Path(DEFAULT_OUT),
                   help=f"output directory (default ./{DEFAULT_OUT}/)")
    p.add_argument("--chains", type=int, metavar="N", default=4, help="chains of every fit (default 4)")
    p.add_argument("--burn-in", type=int, metavar="N", default=200, help="burn-in of every chain (default 200)")
    p.add_argument("--chain-length", type=int, metavar="N", default=5000,
                   help="length of every chain, burn-in included (default 5000)")
    p.add_argument("--seed", type=int, metavar="N", default=1, help="master seed (default 1)")
    p.add_argument("--first-year", type=int, metavar="N", default=None, help="first year of the table to use")
    p.add_argument("--last-year", type=int, metavar="N", default=None, help="last year of the table to use")
    p.add_argument("--predictors", type=_month_list, metavar="MONTHS", default=["JUN", "JUL", "AUG"],
                   help="comma-separated predictor months (default JUN,JUL,AUG)")
    p.add_argument("--predictands", type=_month_list, metavar="MONTHS", default=["OCT", "NOV", "DEC"],
                   help="comma-separated predictand months (default OCT,NOV,DEC)")
    p.add_argument("--plot-month", type=_month, metavar="MONTH", default=None,
                   help="predictand shown in the picture (default: the last predictand)")
    p.add_argument("--diagnose-year", type=int, metavar="YEAR", default=None,
                   help="year whose fold's chains are diagnosed (default: the last year)")
    p.add_argument("--censor-month", type=_month, metavar="MONTH", default=None,
                   help="month censored in the censoring run (default: the first predictand)")
    p.add_argument("--censor-quantile", type=float, metavar="Q", default=0.25,
                   help="values at or below this quantile are censored (default 0.25)")
    p.add_argument("--no-plot", action="store_true", help="do not draw the picture")
    p.add_argument("--second-predictors", type=_month_list, metavar="MONTHS", default=["AUG"],
                   help="comma-separated predictor months of the second candidate (default AUG)")
    p.add_argument("--merge-method", choices=("stacking", "pseudo-bma", "bma"), default="stacking",
                   help="how the merged hindcast weighs the candidates (default stacking)")
    p.add_argument("--threads", type=int, metavar="N", default=None,
                   help="threads that run the hindcast's folds side by side "
                        "(default: one per core; 1: one after the other)")
    p.add_argument("--scheduler", metavar="ADDRESS", default=None,
                   help="run the hindcast on the existing Dask cluster with this scheduler, "
                        "e.g. tcp://scheduler:8786 (its workers need zavmodel)")
    args = p.parse_args(argv)

    if set(args.predictors) & set(args.predictands) or set(args.second_predictors) & set(args.predictands):
        p.error("a month cannot be both predictor and predictand")
    if sorted(args.second_predictors) == sorted(args.predictors):
        p.error("--second-predictors must differ from --predictors")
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
    if args.chains < 1:
        p.error("--chains must be >= 1")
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


def _fmt(x: Any, fmt: str = ".2f") -> str:
    x = float(x)
    return "n/a" if not np.isfinite(x) else format(x, fmt)


def _report_scores(out: _Report, scores: xr.Dataset) -> None:
    out(f"  {'':9}{'CRPS':>7}{'CRPS':>7}{'CRPSS':>8}{'corr of':>9}{'in 50%':>8}{'in 90%':>8}{'mean log':>10}"
        f"   PIT in fifths")
    out(f"  {'':9}{'fcst':>7}{'clim':>7}{'':>8}{'medians':>9}{'intvl':>8}{'intvl':>8}{'density':>10}"
        f"   (years in each)")
    for name in scores["variable"].values:
        s = scores.sel(variable=name)
        pit = s["pit"].values
        counts, _ = np.histogram(pit[~np.isnan(pit)], bins=np.linspace(0, 1, PIT_BINS + 1))
        out(
            f"  {name:9}{_fmt(s['crps_forecast']):>7}{_fmt(s['crps_climatology']):>7}"
            f"{_fmt(s['crpss']):>8}{_fmt(s['correlation']):>9}{_fmt(s['coverage_50']):>8}"
            f"{_fmt(s['coverage_90']):>8}{_fmt(s['mean_log_density']):>10}   "
            + " ".join(f"{c:3d}" for c in counts)
        )


def _report_candidates(out: _Report, hindcasts: dict[str, xr.Dataset], method: Method) -> None:
    """Weights of the candidates, and each candidate's scores beside the
    merged hindcast's."""
    from zavmodel import combine
    from zavmodel.hindcast import score

    names = list(hindcasts)
    months = [str(v) for v in hindcasts[names[0]]["variable"].values]
    weights = {m: combine.weights(hindcasts, method=m) for m in combine.METHODS}
    merged = combine.merge(hindcasts, method=method)
    scores = {**{name: score(h) for name, h in hindcasts.items()}, "merged": score(merged)}
    width = max(12, *(len(n) + 2 for n in names))
    out("  weights of the candidates per predictand, from the log densities of all years "
        "(zavmodel.combine.weights):")
    out(f"    {'':{width}}{'':12}" + "".join(f"{m:>7}" for m in months))
    for method_ in combine.METHODS:
        for name in names:
            w = weights[method_].sel(model=name)
            out(f"    {name:{width}}{method_:12}" + "".join(f"{w.sel(variable=m).item():7.2f}" for m in months))
    out("  scores of each candidate and of the merged hindcast (each year's members and density from")
    out(f"  the {method} weights without that year, zavmodel.combine.merge):")
    out(f"    {'':{width}}{'CRPSS':>{7 * len(months)}}   {'mean log density':>{7 * len(months)}}")
    out(f"    {'':{width}}" + "".join(f"{m:>7}" for m in months) + "   " + "".join(f"{m:>7}" for m in months))
    for name, s_ in scores.items():
        out(f"    {name:{width}}" + "".join(f"{_fmt(s_['crpss'].sel(variable=m)):>7}" for m in months) + "   "
            + "".join(f"{_fmt(s_['mean_log_density'].sel(variable=m)):>7}" for m in months))
    out("  The merged hindcast is scored as honestly as each candidate: no year's own record enters")
    out("  its weights.")


def _report_diagnostics(out: _Report, d: FoldDiagnostics, model: Model, seconds: float) -> None:
    from zavmodel.diagnostics import MAX_RHAT, MIN_ESS_BULK

    p, f = d.parameters, d.forecast
    draws = model.chain_length - model.burn_in
    members = model.chain_length - 2 * model.burn_in
    out(f"2. Diagnostics of one fold: the model fitted without {d.year}, again ({seconds:.1f} s)")
    out(f"  parameters ({len(p)} means and covariances, {model.chains} chains x {draws} draws):")
    out(f"    worst R-hat {p['r_hat'].max():.4f} ({p['r_hat'].idxmax()}), "
        f"smallest bulk ESS {p['ess_bulk'].min():.0f} ({p['ess_bulk'].idxmin()}), "
        f"smallest tail ESS {p['ess_tail'].min():.0f} ({p['ess_tail'].idxmin()})")
    out(f"  forecast members of {d.year} ({model.chains} chains x {members}):")
    out(f"    {'':9}{'R-hat':>8}{'bulk ESS':>10}{'tail ESS':>10}")
    for name, row in f.iterrows():
        out(f"    {str(name):9}{row['r_hat']:8.4f}{row['ess_bulk']:10.0f}{row['ess_tail']:10.0f}")
    if d.warnings:
        for message in d.warnings:
            out(f"  ConvergenceWarning: {message}")
    else:
        out(f"  passes: every R-hat at most {MAX_RHAT:g} and every bulk ESS at least {MIN_ESS_BULK:g}, "
            f"no ConvergenceWarning")
    out("  split R-hat and bulk / tail effective sample sizes from ArviZ (zavmodel.diagnostics).")
    out("  Successive forecast members are strongly autocorrelated (OCT-DEC correlate 0.93-0.96")
    out("  with each other), hence the long chains.")
    out()


@contextlib.contextmanager
def _hindcast_client(args: argparse.Namespace) -> Iterator[Any]:
    """The Dask client of ``--scheduler``, or None: the folds run on threads."""
    if args.scheduler is None:
        yield None
        return
    from distributed import Client

    with Client(args.scheduler) as client:
        yield client


@contextlib.contextmanager
def _core_lines_to(path: Path) -> Iterator[None]:
    """The ``zavmodel`` logger's records (the core's lines with ``core_lines="log"``)
    appended to ``path`` while the block runs."""
    logger = logging.getLogger("zavmodel")
    handler = logging.FileHandler(path, encoding="utf-8")
    handler.setFormatter(logging.Formatter("%(message)s"))
    level, propagate = logger.level, logger.propagate
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    logger.propagate = False
    try:
        yield
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)
        logger.propagate = propagate
        handler.close()


def main(argv: Sequence[str] | None = None) -> int:
    """Run the demo with command-line arguments ``argv``.

    Parameters
    ----------
    argv : sequence of str, optional
        The arguments after the program's name; by default ``sys.argv[1:]``
        (``--help`` lists them).

    Returns
    -------
    int
        The exit status: 0, or 1 without scoringrules, 2 for too few years.

    Examples
    --------
    A short run on two decades, its report kept in a string:

    >>> import contextlib, io, tempfile
    >>> from zavmodel.demo import main
    >>> with tempfile.TemporaryDirectory() as out, contextlib.redirect_stdout(io.StringIO()) as report:
    ...     status = main(["--first-year", "1980", "--last-year", "2000", "--chains", "2",
    ...                    "--burn-in", "50", "--chain-length", "300", "--no-plot", "--out", out])
    >>> status
    0
    >>> print(report.getvalue().splitlines()[0])
    zavmodel demo: leave-one-year-out seasonal hindcast of Niño 1+2 SST
    """
    args = _parse_args(argv)
    t_start = time.perf_counter()
    if importlib.util.find_spec("scoringrules") is None:
        print("zavmodel-demo: the scores need the scoringrules package: "
              "pip install 'zavmodel[demo]' (or pip install scoringrules)", file=sys.stderr)
        return 1
    from zavmodel.hindcast import leave_one_out, score
    from zavmodel.model import Model

    frame = nino12_frame()
    if args.first_year is not None:
        frame = frame.loc[frame.index >= args.first_year]
    if args.last_year is not None:
        frame = frame.loc[frame.index <= args.last_year]
    names = list(args.predictors) + list(args.predictands)
    n = len(names)
    if len(frame) < n + 3:
        print(f"zavmodel-demo: need at least {n + 3} years for {n} months, the range selects {len(frame)}",
              file=sys.stderr)
        return 2
    whole = frame
    frame = frame[names]
    years = frame.index
    diagnose_year = years[-1] if args.diagnose_year is None else args.diagnose_year
    if diagnose_year not in years:
        print(f"zavmodel-demo: --diagnose-year {diagnose_year} is not in {years[0]}-{years[-1]}",
              file=sys.stderr)
        return 2

    out_dir: Path = args.out
    out_dir.mkdir(parents=True, exist_ok=True)
    core_log = out_dir / "core.log"
    core_log.write_text("")
    # The folds skip the automatic convergence check: the report diagnoses
    # one fold's chains and forecast members itself.
    model = Model(burn_in=args.burn_in, chain_length=args.chain_length, chains=args.chains, seed=args.seed,
                  check_convergence=False)
    draws = args.chain_length - args.burn_in
    members = args.chain_length - 2 * args.burn_in

    out = _Report()
    out("zavmodel demo: leave-one-year-out seasonal hindcast of Niño 1+2 SST")
    out("=" * 68)
    out(f"table       {DATA_FILE} (packaged), {len(years)} years {years[0]}-{years[-1]}, degrees C")
    out(f"model       zavmodel.Model: one multivariate normal over {n} months")
    out(f"            predictors  {' '.join(args.predictors)} (recorded in the forecast year)")
    out(f"            predictands {' '.join(args.predictands)} (forecast: NaN in the forecast year)")
    out(f"chains      {args.chains} chains x (burn-in {args.burn_in}, length {args.chain_length}): "
        f"{args.chains} x {draws} kept draws, {args.chains} x {members} ensemble members; seed {args.seed}")
    out(f"fits        {len(years)} folds, each one fit of {args.chains} chains on {len(years) - 1} years")
    out(f"core log    {core_log}")
    out()

    with _core_lines_to(core_log):
        t0 = time.perf_counter()
        with _hindcast_client(args) as client:
            t_start_up = time.perf_counter() - t0
            hindcast = leave_one_out(frame, list(args.predictands), model, progress=True, client=client,
                                     threads=args.threads, core_lines="log")
            t_hindcast = time.perf_counter() - t0
        scores = score(hindcast)

        workers = hindcast.attrs["workers"]
        out(f"1. Hindcast: each year forecast from its {'-'.join(args.predictors)} by the model fitted "
            f"on the other years ({t_hindcast:.1f} s)")
        if client is not None:
            out(f"  folds run on the Dask cluster at {args.scheduler}, {workers} worker thread"
                f"{'s' if workers != 1 else ''} (connected in {t_start_up:.1f} s)")
        elif workers == 1:
            out("  folds run one after the other in this process")
        else:
            out(f"  folds run side by side on {workers} threads of this process")
        _report_scores(out, scores)
        out("  CRPS: continuous ranked probability score of the ensemble (scoringrules), degrees C;")
        out("  CRPSS = 1 - CRPS fcst / CRPS clim, against the model's own climatology ensemble")
        out("  (1 perfect, 0 no skill). in 50%/90% intvl: share of years inside the central")
        out("  forecast interval (ideal 0.50/0.90). mean log density: of each recorded value given")
        out("  the predictors, from the fold's fitted model (FittedModel.log_density). PIT: the")
        out("  observation's position within its ensemble; calibrated forecasts spread the years")
        out(f"  evenly over the fifths ({len(years) / PIT_BINS:.1f} each).")
        out("  reliability and sharpness:")
        for v in args.predictands:
            s_ = scores.sel(variable=v)
            out(f"    {v:7}alpha index {_fmt(s_['alpha_index'])}, "
                f"{'reliable' if bool(s_['reliable']) else 'not reliable'}, "
                f"90 % interval {_fmt(s_['sharpness_90'])} of the climatology's width")
        out("  (alpha index of the PIT, 1 perfect; reliable: KS distance inside the 95 % Kolmogorov")
        out("  band; below 1: sharper than climatology).")
        out()

        t0 = time.perf_counter()
        diagnostics = diagnose_fold(frame, args.predictands, int(diagnose_year), model)
        _report_diagnostics(out, diagnostics, model, time.perf_counter() - t0)

        t0 = time.perf_counter()
        check = run_censoring(frame, args.censor_month, args.censor_quantile,
                              model)
        t_censor = time.perf_counter() - t0
    ref, cen, sub = check.reference_fit, check.censored_fit, check.substituted_fit
    name, thr = check.name, check.threshold
    out(f"3. Censoring: a left limit of {thr:.1f} for {name} (Model(left={{'{name}': {thr:.1f}}})), as a")
    out(f"   measuring limit would leave {check.n_censored} of {check.n_periods} years; "
        f"3 fits of all {n} months ({t_censor:.1f} s)")
    out(f"  {'':40}{'mean of ' + name:>13}{'sd of ' + name:>13}")
    out(f"  {'true values: sample':40}{check.sample_mean:13.2f}{check.sample_sd:13.2f}")
    out(f"  {'true values: fit (reference)':40}{ref.mean:13.2f}{ref.sd:13.2f}")
    out(f"  {'censored at or below the limit: fit':40}{cen.mean:13.2f}{cen.sd:13.2f}")
    out(f"  {f'{thr:.1f} put in as if measured: fit':40}{sub.mean:13.2f}{sub.sd:13.2f}")
    out(f"  {f'{thr:.1f} put in: sample':40}{check.substituted_mean:13.2f}{check.substituted_sd:13.2f}")
    out(f"  mean, fit minus reference: censored {cen.mean - ref.mean:+.3f}, "
        f"put in as if measured {sub.mean - ref.mean:+.3f}")
    out(f"  (posterior sd of the mean {ref.mean_sd:.3f}; Monte Carlo errors "
        f"{max(ref.mc_error, cen.mc_error, sub.mc_error):.3f} or less)")
    out("  fit rows: posterior means of the month's mean and standard deviation.")
    out(f"  the censored fit's climatology members of {name} are reported at the limit, none below:")
    out(f"  lowest {check.lowest_member:.2f}, {check.at_limit:.0%} at the limit "
        f"(years at or below it: {check.n_censored / check.n_periods:.0%})")
    out()

    out("4. Picture")
    if args.no_plot:
        out("  skipped (--no-plot)")
    elif importlib.util.find_spec("matplotlib") is None:
        out("  matplotlib is not installed: no picture (pip install 'zavmodel[demo]')")
    else:
        s = scores.sel(variable=args.plot_month)
        png = out_dir / f"hindcast_{args.plot_month}.png"
        note = (f"CRPSS {_fmt(s['crpss'])}, correlation of medians {_fmt(s['correlation'])}, "
                f"in 50 % / 90 % intervals {_fmt(s['coverage_50'])} / {_fmt(s['coverage_90'])}")
        plot_hindcast(hindcast, scores, args.plot_month, png, note=note)
        out(f"  {png}")
        out(f"  left: {args.plot_month}'s hindcast year by year; right: PIT histogram of "
            f"{' '.join(args.predictands)} (flat when calibrated)")
    out()

    second = list(args.second_predictors)
    first_label, second_label = "-".join(args.predictors), "-".join(second)
    with _core_lines_to(core_log):
        t0 = time.perf_counter()
        with _hindcast_client(args) as client:
            other = leave_one_out(whole[second + list(args.predictands)], list(args.predictands), model,
                                  progress=True, client=client, threads=args.threads, core_lines="log")
        t_second = time.perf_counter() - t0
    out(f"5. A second candidate: the same model over {' '.join(second)} and {' '.join(args.predictands)}, "
        f"hindcast the same way ({t_second:.1f} s)")
    _report_candidates(out, {first_label: hindcast, second_label: other}, args.merge_method)
    out()
    report_path = out_dir / "report.txt"
    out(f"report      {report_path}")
    out(f"finished in {time.perf_counter() - t_start:.1f} s")
    report_path.write_text("\n".join(out.lines) + "\n", encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
