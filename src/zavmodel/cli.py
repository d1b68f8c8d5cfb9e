"""The ``zavmodel`` command: forecasts, hindcasts and their scores from the shell.

::

    zavmodel forecast TABLE CASES -p flow -p rain -o forecast.nc
    zavmodel hindcast TABLE... -p flow --store hindcast.zarr
    zavmodel score hindcast.zarr -o scores.csv --plot pit.png
    zavmodel select TABLE... -p flow --candidates rain,soil,nino34 --max 2 -o chosen.json

Tables are CSV files (first column the period index), NetCDF files or Zarr
stores of one variable per column; NaN cells are missing. ``zavmodel
COMMAND --help`` shows each command's options and an example.

Input the commands cannot take (a missing file, an unknown variable, a
malformed option) ends the command with one line on standard error and exit
status 2; ``--debug`` shows the traceback instead. Ctrl-C ends it with status
130; a hindcast store (or a forecast store, ``forecast --store``) keeps the
work already done, and the same command resumes it.

No command writes over what it did not make: an output path where something
stands is refused unless ``--overwrite`` is given, and then replaced only if
it holds an earlier output of the same kind, whole (a kill at any instant
leaves the old output or the new one). A symbolic link is followed to its
target.
"""

from __future__ import annotations

import argparse
import dataclasses
import importlib.util
import os
import sys
import textwrap
import warnings
from collections.abc import Callable, Hashable, Mapping, Sequence
from pathlib import Path
from typing import Any, NoReturn, cast

import numpy as np
import pandas as pd
import xarray as xr

from zavmodel._memory import ENVIRONMENT, memory_cap, parse_size
from zavmodel._outputs import Output, check_outputs, replace, target
from zavmodel._report import report
from zavmodel.hindcast import FoldError, open_hindcast
from zavmodel.model import Model
from zavmodel.transforms._maps import TRANSFORM_NAMES

__all__ = ["main"]

EXIT_INPUT = 2
EXIT_INTERRUPTED = 130

#: Errors that bad input raises: they end the command with one line.
INPUT_ERRORS = (OSError, ValueError, TypeError, KeyError)

TRANSFORMS = TRANSFORM_NAMES
TABLE_SUFFIXES = (".csv", ".nc", ".zarr")
DEFAULT_QUANTILES = (0.05, 0.25, 0.5, 0.75, 0.95)


class UsageError(ValueError):
    """A command line argparse refused."""


class PartialScores(RuntimeError):
    """A hindcast store with folds not yet run, scored without ``--partial``."""

#: What marks a NetCDF or Zarr output of ``zavmodel forecast``: only such an
#: output is ever replaced.
OUTPUT_MARK = "zavmodel_forecast"


class _Parser(argparse.ArgumentParser):
    # One line instead of argparse's usage block; main() prints it.
    def error(self, message: str) -> NoReturn:
        raise UsageError(f"{message} (see '{self.prog} --help')")


# ------------------------------------------------------------------ options


def _assignment(convert: Callable[[str], Any], what: str, example: str) -> Callable[[str], tuple[str, Any]]:
    """An argparse type for NAME=VALUE, VALUE converted by ``convert``."""

    def parse(text: str) -> tuple[str, Any]:
        name, sep, value = text.rpartition("=")
        if not sep or not name:
            raise argparse.ArgumentTypeError(f"{text!r} is not NAME=VALUE (e.g. {example})")
        try:
            return name, convert(value)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r}: {value!r} is not {what}") from None

    return parse


def _transform_name(text: str) -> str:
    if text not in TRANSFORMS:
        raise ValueError(text)
    return text


def _quantiles(text: str) -> list[float]:
    try:
        values = [float(q) for q in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a comma-separated list of numbers") from None
    if not all(0.0 <= q <= 1.0 for q in values):
        raise argparse.ArgumentTypeError(f"quantiles lie between 0 and 1, got {text!r}")
    if len(set(values)) != len(values):
        raise argparse.ArgumentTypeError(f"{text!r} names a quantile more than once")
    return values


def _memory_size(text: str) -> int:
    try:
        return parse_size(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


#: Dimensions of the command's outputs: no task dimension may take their names.
RESERVED_DIMS = ("variable", "period", "member", "case", "quantile", "category", "exceedance", "unit", "model")


def _task_dim(text: str) -> str:
    if text in RESERVED_DIMS:
        raise argparse.ArgumentTypeError(f"{text!r} names another dimension of the outputs; name the tasks' "
                                         f"dimension otherwise (e.g. site)")
    if not text.isidentifier():
        raise argparse.ArgumentTypeError(f"{text!r} is not a name (letters, digits and underscores)")
    return text


def _level(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not 0.0 < value < 1.0:
        raise argparse.ArgumentTypeError(f"a confidence level lies strictly between 0 and 1, got {text!r}")
    return value


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not a positive number")
    return value


def _by_name(option: str, pairs: Sequence[tuple[str, Any]] | None) -> dict[str, Any] | None:
    if not pairs:
        return None
    out: dict[str, Any] = {}
    for name, value in pairs:
        if name in out:
            raise ValueError(f"{option} gives {name!r} twice")
        out[name] = value
    return out


def _model_options() -> _Parser:
    p = _Parser(add_help=False)
    g = p.add_argument_group("model")
    g.add_argument("--left", action="append", type=_assignment(float, "a number", "flow=1.0"), metavar="NAME=VALUE",
                   help="left (lower) censoring limit of a variable, in its units: values at or below it "
                        "are censored; repeat for more variables")
    g.add_argument("--right", action="append", type=_assignment(float, "a number", "flow=5000"), metavar="NAME=VALUE",
                   help="right (upper) censoring limit of a variable; repeat for more variables")
    g.add_argument("--transform", action="append", metavar="NAME=T",
                   type=_assignment(_transform_name, f"a transform ({', '.join(TRANSFORMS)})", "flow=log"),
                   help=f"scale on which a variable is normal: {', '.join(TRANSFORMS)} "
                        "(default none); repeat for more variables")
    default = _model_defaults()
    g.add_argument("--chains", type=_positive, default=None, metavar="N",
                   help=f"chains of each fit (default {default['chains']})")
    g.add_argument("--burn-in", type=int, default=None, metavar="N",
                   help=f"iterations each chain discards (default {default['burn_in']})")
    g.add_argument("--chain-length", type=int, default=None, metavar="N",
                   help=f"iterations of each chain, burn-in included (default {default['chain_length']})")
    g.add_argument("--seed", type=int, default=None, metavar="N",
                   help="seed of the fits (default: a fresh one, recorded in the output)")
    r = p.add_argument_group("run")
    r.add_argument("--threads", type=_positive, default=None, metavar="N",
                   help="threads the fits run on (default: as many as the machine's cores)")
    r.add_argument("--max-memory", type=_memory_size, default=None, metavar="SIZE",
                   help="refuse a run whose arrays would exceed SIZE, e.g. 8G (default: the memory available, "
                        f"or the environment variable {ENVIRONMENT})")
    r.add_argument("--no-check", action="store_true",
                   help="skip the check of the chains' convergence after the fits")
    p.add_argument("--debug", action="store_true", default=argparse.SUPPRESS,
                   help="show the traceback of an error")
    return p


def _check_chains(ensemble: xr.DataArray, model: Model, args: argparse.Namespace, task_dim: str | None) -> None:
    """Warns, naming the tasks, where the chains of the forecast members
    have not converged (split R-hat or bulk effective size of the ensembles
    past the bounds of Model's check); ``--no-check`` skips it."""
    if args.no_check or ensemble.sizes["member"] % model.chains or ensemble.sizes["member"] < 4 * model.chains:
        return
    from zavmodel.diagnostics import MAX_RHAT, MIN_ESS_BULK, ConvergenceWarning, ensemble_diagnostics

    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore", RuntimeWarning)  # constant ensembles (all at a limit): no statistic
        table = ensemble_diagnostics(ensemble, chains=model.chains, statistics=("r_hat", "ess_bulk"))
    bad = table[(table["r_hat"] > MAX_RHAT) | (table["ess_bulk"] < MIN_ESS_BULK)]
    if bad.empty:
        return
    if task_dim is not None and task_dim in bad.index.names:
        tasks = list(dict.fromkeys(map(str, bad.index.get_level_values(task_dim))))
        where = (f"{len(tasks)} task{'s' if len(tasks) > 1 else ''} ({', '.join(tasks[:10])}"
                 f"{', ...' if len(tasks) > 10 else ''})")
    else:
        where = f"{len(bad)} of {len(table)} ensembles"
    warnings.warn(f"the chains have not converged in {where}: split R-hat up to {bad['r_hat'].max():.3g} "
                  f"(bound {MAX_RHAT}), bulk effective size down to {bad['ess_bulk'].min():.0f} (bound "
                  f"{MIN_ESS_BULK:.0f}); run longer chains (--chain-length, --burn-in) or more of them "
                  f"(--chains), or pass --no-check", ConvergenceWarning, stacklevel=2)


def _model_defaults() -> dict[str, Any]:
    return {f.name: f.default for f in dataclasses.fields(Model)}


def _model(args: argparse.Namespace, **options: Any) -> Model:
    """The model of the options given; every other setting is Model's default."""
    given = {"burn_in": args.burn_in, "chain_length": args.chain_length, "chains": args.chains,
             "seed": args.seed, "left": _by_name("--left", args.left), "right": _by_name("--right", args.right),
             "transform": _by_name("--transform", args.transform), **options}
    return Model(**{name: value for name, value in given.items() if value is not None})


FORECAST_EXAMPLE = """\
examples:
  # forecast flow and rain in every case of cases.csv whose flow or rain is empty,
  # with flow on a log scale and gauged down to 1.0
  zavmodel forecast gauges.csv cases.csv -p flow -p rain \\
      --left flow=1.0 --transform flow=log --seed 1 -o forecast.nc

  # the 10 %, 50 % and 90 % quantiles of each case as a CSV table
  zavmodel forecast gauges.csv cases.csv -p flow --quantiles 0.1,0.5,0.9 -o flow.csv

The output's extension chooses what is written: .nc (NetCDF) or .zarr the
ensemble (case, member, variable) of the predictands, or their quantiles with
--quantiles; .csv the quantiles, one row per case and quantile, one column per
predictand (default quantiles 0.05,0.25,0.5,0.75,0.95).
"""

HINDCAST_EXAMPLE = """\
examples:
  # leave-one-out hindcast of flow in one table
  zavmodel hindcast gauges.csv -p flow --left flow=1.0 --seed 1 --store hindcast.zarr

  # several tables: one task each, named by file (a.csv -> a), along dimension site;
  # the folds run on a Dask cluster
  zavmodel hindcast a.csv b.csv c.csv -p flow --store sites.zarr --task-dim site \\
      --scheduler tcp://scheduler:8786

The store keeps every fold as it is done: after Ctrl-C (or a crash) the same
command resumes where it stopped. Score it with 'zavmodel score STORE'.
"""

SELECT_EXAMPLE = """\
examples:
  # the predictors of flow among four candidates, at most two, for each of two sites
  zavmodel select a.csv b.csv -p flow --candidates rain,soil,nino34,sam --max 2 --seed 1 \\
      -o chosen.json --path path.csv
  zavmodel hindcast a.csv b.csv -p flow --predictors chosen.json --seed 1 --store sites.zarr

Each candidate set is scored by its leave-one-out hindcast; a step adds the
best candidate while it improves by more than --tolerance standard errors of
the paired difference, and the smallest set within that of the best is kept.
"""

SCORE_EXAMPLE = """\
examples:
  zavmodel score hindcast.zarr
  zavmodel score sites.zarr -o scores.csv --plot pit.png
  zavmodel score sites.zarr --report report/

Prints the scores of every predictand (and task), every record not missing
scored with members and observation censored at the limits: CRPS of the
forecasts and of the climatology, CRPSS, rank correlation of the medians,
coverage of the 50 % and 90 % intervals, mean log density, reliability of the
PIT and sharpness against climatology. -o writes them as a CSV table, --plot
draws the PIT histogram of every predictand (needs matplotlib), --report
writes the tables of scores, events, terciles, confidence and the network
summary as CSV and their figures as PNG.
"""


def _wrap(text: str) -> str:
    # Descriptions under RawDescriptionHelpFormatter (kept for the examples)
    return textwrap.fill(text, width=79)


def _parser() -> _Parser:
    from zavmodel._version import __version__

    parser = _Parser(prog="zavmodel", description="Probabilistic forecasts from a Bayesian multivariate "
                     "normal model of a table, fitted by Gibbs sampling, and their leave-one-out hindcasts.",
                     epilog="Run 'zavmodel COMMAND --help' for a command's options and examples.")
    parser.add_argument("--version", action="version", version=f"zavmodel {__version__}")
    parser.add_argument("--debug", action="store_true", default=False, help="show the traceback of an error")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    model = _model_options()
    raw = argparse.RawDescriptionHelpFormatter

    p = commands.add_parser("forecast", parents=[model], formatter_class=raw, epilog=FORECAST_EXAMPLE,
                            help="fit a table and forecast the empty cells of new cases",
                            description=_wrap("Fit the model to TABLE and forecast the predictands of every "
                                        "case of CASES: its empty (NaN) predictand cells, from its other "
                                        "values. A predictand column that CASES lacks is forecast in "
                                        "every case."))
    p.add_argument("paths", nargs="+", metavar="TABLE... CASES",
                   help="the tables to fit (.csv, .nc or .zarr; several are tasks named by their file names), "
                        "then the cases to forecast, with the tables' columns (of several tables, and a "
                        "column naming each case's task, --task-dim)")
    p.add_argument("-p", "--predictand", action="append", required=True, dest="predictands", metavar="NAME",
                   help="a variable to forecast; repeat for more")
    p.add_argument("-o", "--output", required=True, metavar="OUT",
                   help="where to write: .nc, .zarr (ensemble) or .csv (quantiles)")
    p.add_argument("--members", type=_positive, metavar="N",
                   help="keep N evenly spaced members of each ensemble (default: all)")
    p.add_argument("--units", type=_units_option, default={}, metavar="NAME=UNIT,...",
                   help="the predictands' units, e.g. rain=mm,flow=ML/d (a .nc or .zarr table's own 'units' "
                        "attributes are read): a 'units' column of the CSV tables of --exceedance and "
                        "--terciles, a 'units' coordinate of .nc and .zarr outputs")
    p.add_argument("--quantiles", type=_quantiles, metavar="Q,Q,...",
                   help="write these quantiles of each ensemble instead of its members")
    p.add_argument("--overwrite", action="store_true",
                   help="replace OUT (and the tables of --exceedance and --terciles) if it is an earlier "
                        "output of 'zavmodel forecast' (anything else is never replaced); a forecast store "
                        "(--store) is resumed all the same")
    p.add_argument("--store", metavar="FC.zarr",
                   help="forecast the tables into this resumable Zarr store (the same command resumes it)")
    p.add_argument("--task-dim", default="task", metavar="NAME", type=_task_dim,
                   help="the column of CASES naming each case's task, and the tasks' dimension (default task)")
    p.add_argument("--merge", nargs="+", metavar="HINDCAST.zarr",
                   help="candidate models to merge, by their hindcast stores ('zavmodel hindcast' of the same "
                        "tables over each candidate's predictors): each candidate forecasts from the predictors "
                        "its store names, weighed per task by its hindcast (stacking)")
    p.add_argument("--reorder", action="store_true",
                   help="link the members across the tasks after the ranks of the tables' records (the "
                        "Schaake shuffle)")
    p.add_argument("--predictors", metavar="CHOSEN.json",
                   help="cut each table to the predictors 'zavmodel select' chose for it")
    p.add_argument("--exceedance", metavar="EXC.csv",
                   help="write each forecast's values exceeded with 1 %% to 99 %% probability beside the "
                        "record's, as CSV")
    p.add_argument("--terciles", metavar="TERC.csv",
                   help="write each forecast's tercile probabilities with the record's edges, as CSV")
    p.set_defaults(run=_forecast)

    p = commands.add_parser("hindcast", parents=[model], formatter_class=raw, epilog=HINDCAST_EXAMPLE,
                            help="leave-one-out hindcast of one or several tables into a store",
                            description=_wrap("Leave-one-out hindcast: every period of each table is held out "
                                        "in turn and its predictands forecast by the model fitted on the "
                                        "other periods; the results go into a Zarr store."))
    p.add_argument("tables", nargs="+", metavar="TABLE",
                   help="the tables (.csv, .nc or .zarr); several are tasks named by their file names")
    p.add_argument("-p", "--predictand", action="append", required=True, dest="predictands", metavar="NAME",
                   help="a variable to forecast; repeat for more")
    p.add_argument("--store", required=True, metavar="OUT.zarr", help="the Zarr store of the results")
    p.add_argument("--overwrite", action="store_true", help="start the store afresh instead of resuming it")
    p.add_argument("--members", type=_positive, metavar="N",
                   help="keep N members of each ensemble (default: all)")
    p.add_argument("--task-dim", default="task", metavar="NAME", type=_task_dim,
                   help="dimension of the tasks when several tables are given (default task)")
    p.add_argument("--exclude", type=int, default=0, metavar="K",
                   help="leave-k-out: fit each fold without the K periods on either side of the held-out one "
                        "too (default 0: leave-one-out)")
    p.add_argument("--method", choices=("exact", "psis"), default="exact",
                   help="exact (default): refit every fold; psis: fit each table once and get the folds by "
                        "Pareto-smoothed importance sampling, refitting the periods whose k-hat is high")
    p.add_argument("--k-threshold", type=float, default=0.7, metavar="K",
                   help="with --method psis, refit the periods whose Pareto k-hat is above K (default 0.7)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="run the folds on the Dask cluster of this scheduler, e.g. tcp://host:8786")
    p.add_argument("--predictors", metavar="CHOSEN.json",
                   help="cut each table to the predictors 'zavmodel select' chose for it")
    p.set_defaults(run=_hindcast)

    p = commands.add_parser("select", parents=[model], formatter_class=raw, epilog=SELECT_EXAMPLE,
                            help="choose each table's predictors from candidates by hindcast skill",
                            description=_wrap("Choose each table's predictors among the candidates by the "
                                        "skill of their leave-one-out hindcasts, and write the chosen sets "
                                        "and the search's path; 'zavmodel hindcast' and 'zavmodel forecast' "
                                        "read the sets with --predictors."))
    p.add_argument("tables", nargs="+", metavar="TABLE",
                   help="the tables (.csv, .nc or .zarr); several are tasks named by their file names")
    p.add_argument("-p", "--predictand", action="append", required=True, dest="predictands", metavar="NAME",
                   help="a variable to forecast; repeat for more")
    p.add_argument("--candidates", required=True, type=_names_list, metavar="A,B,...",
                   help="the candidate predictors, separated by commas")
    p.add_argument("--always", type=_names_list, default=[], metavar="A,B,...",
                   help="predictors kept in every set")
    p.add_argument("--max", type=_positive, default=3, dest="max_predictors", metavar="N",
                   help="the most predictors of a set (default 3)")
    p.add_argument("--criterion", choices=("log_score", "crps"), default="log_score",
                   help="the hindcast score compared (default log_score)")
    p.add_argument("--search", choices=("forward", "exhaustive"), default="forward",
                   help="forward additions or every set (default forward)")
    p.add_argument("--method", choices=("psis", "exact"), default="psis",
                   help="the hindcasts' method: psis (default, one fit per set) or exact (one per fold)")
    p.add_argument("--tolerance", type=float, default=1.0, metavar="SE",
                   help="standard errors of the stopping rule and of the smallest set kept (default 1)")
    p.add_argument("--nested", action="store_true",
                   help="also cross-validate the selection itself (rerun without each period)")
    p.add_argument("-o", "--output", required=True, metavar="CHOSEN.json",
                   help="where to write the chosen sets, the path and the nested skill (JSON)")
    p.add_argument("--path", metavar="PATH.csv", help="also write the search's path as CSV")
    p.add_argument("--overwrite", action="store_true",
                   help="replace CHOSEN.json and PATH.csv if they are earlier outputs of 'zavmodel select' "
                        "(anything else is never replaced)")
    p.set_defaults(run=_select)

    p = commands.add_parser("score", formatter_class=raw, epilog=SCORE_EXAMPLE,
                            help="score a hindcast store", description=_wrap("Score the hindcast in STORE: "
                                                       "one row per predictand (and task)."))
    p.add_argument("store", metavar="STORE", help="a Zarr store written by 'zavmodel hindcast'")
    p.add_argument("-o", "--output", metavar="scores.csv", help="write the scores as a CSV table")
    p.add_argument("--plot", metavar="pit.png",
                   help="draw the PIT histograms into this picture (.png, .pdf, .svg)")
    p.add_argument("--report", metavar="DIR",
                   help="write the verification into DIR, a new or empty folder: tables as CSV (scores, "
                        "events, reliability diagram, terciles, confidence, summary), figures as PNG (needs "
                        "matplotlib)")
    p.add_argument("--block", type=_positive, default=None, metavar="N",
                   help="periods per block of the report's bootstrap (default: from the records' lag-1 "
                        "autocorrelation r, ceil((1 + r) / (1 - r)), 1 where r <= 0)")
    p.add_argument("--level", type=_level, default=0.9, metavar="P",
                   help="confidence level of the report's bootstrap intervals (default 0.9)")
    p.add_argument("--overwrite", action="store_true",
                   help="replace the outputs (-o, --plot, --report) if they are earlier outputs of 'zavmodel "
                        "score' (anything else is never replaced)")
    p.add_argument("--partial", action="store_true",
                   help="score a store whose hindcast is not finished: the folds that ran (otherwise such "
                        "a store ends the command with status 1)")
    p.add_argument("--debug", action="store_true", default=argparse.SUPPRESS,
                   help="show the traceback of an error")
    p.set_defaults(run=_score)
    return parser


# ------------------------------------------------------------------- tables


def _exists(path: str, what: str) -> Path:
    p = Path(path)
    if not p.exists():
        raise FileNotFoundError(f"{what} {path} does not exist")
    return p


def _suffix(path: str, allowed: Sequence[str], what: str) -> str:
    suffix = Path(path).suffix.lower()
    if suffix not in allowed:
        raise ValueError(f"{what} {path}: unknown kind of file {suffix or '(no extension)'!r}; "
                         f"use {', '.join(allowed)}")
    return suffix


def _open_table(path: str, what: str) -> pd.DataFrame | xr.Dataset:
    """The table in ``path``: a DataFrame from CSV (first column the index),
    a Dataset (loaded) from NetCDF or Zarr. What cannot be read is refused
    naming the file, and a CSV file's cells that are not numbers naming
    their period and column."""
    suffix = _suffix(path, TABLE_SUFFIXES, what)
    _exists(path, what)
    try:
        if suffix == ".csv":
            table: pd.DataFrame | xr.Dataset = pd.read_csv(path, index_col=0)
        elif suffix == ".zarr":
            table = xr.open_zarr(path).load()
        else:
            table = xr.open_dataset(path).load()
    except Exception as e:  # noqa: BLE001 - whatever the readers raise
        text = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
        raise ValueError(f"{what} {path} cannot be read as a table: {text}") from e
    if isinstance(table, pd.DataFrame):
        if len(table.columns) == 0:
            with open(path, encoding="utf-8", errors="replace") as f:
                header = f.readline()
            hint = next((f"; its lines seem separated by {name}: write it with commas"
                         for sep, name in ((";", "';'"), ("\t", "tabs")) if sep in header), "")
            raise ValueError(f"{what} {path} has no columns besides its first (the period index){hint}")
        from zavmodel.model._tables import read_table

        read_table(table, what=path)  # a cell that is not a number, named by period and column
    return table


def _frame(table: pd.DataFrame | xr.Dataset, path: str) -> pd.DataFrame:
    """``table`` as a DataFrame, periods in rows."""
    if isinstance(table, pd.DataFrame):
        return table
    from zavmodel.model._tables import read_table

    raw = read_table(table, what=path)
    frame = pd.DataFrame(raw.values, index=raw.periods, columns=raw.variables)
    frame.attrs["units"] = {str(n): str(v.attrs["units"]) for n, v in table.data_vars.items() if "units" in v.attrs}
    return frame


def _units_option(text: str) -> dict[str, str]:
    """``--units NAME=UNIT,...`` as a mapping."""
    units: dict[str, str] = {}
    for item in text.split(","):
        name, eq, unit = item.partition("=")
        if not eq or not name.strip() or not unit.strip():
            raise argparse.ArgumentTypeError(f"{text!r}: give NAME=UNIT pairs separated by commas, "
                                             f"e.g. rain=mm,flow=ML/d")
        units[name.strip()] = unit.strip()
    return units


def _units(args: argparse.Namespace, tables: Mapping[str, pd.DataFrame], predictands: Sequence[str]) -> dict[str, str]:
    """The predictands' units: those of ``--units``, else the tables' own
    (a .nc or .zarr table's ``units`` attributes), which must agree."""
    unknown = [n for n in args.units if n not in predictands]
    if unknown:
        raise ValueError(f"--units names {', '.join(map(repr, unknown))}, not a predictand (-p "
                         f"{', '.join(predictands)}); give the units of the predictands")
    units: dict[str, str] = {}
    for path, table in tables.items():
        for name, unit in table.attrs.get("units", {}).items():
            if name in predictands and name not in args.units:
                if units.setdefault(name, unit) != unit:
                    raise ValueError(f"the tables give {name!r} the units {units[name]!r} and {unit!r} ({path}); "
                                     f"give tables of one units, or name them with --units {name}=UNIT")
    return {p: args.units.get(p, units.get(p)) for p in predictands if p in args.units or p in units}


def _with_units(ds: xr.Dataset, units: Mapping[str, str]) -> xr.Dataset:
    """``ds`` with the predictands' units: a ``units`` coordinate along
    ``variable`` ("" where unknown), and, when they all share one, the
    ``units`` attribute of each array in the data's units."""
    if not units or "variable" not in ds.dims:
        return ds
    names = [str(v) for v in ds["variable"].values]
    ds = ds.assign_coords(units=("variable", [units.get(n, "") for n in names]))
    shared = {units.get(n) for n in names}
    if len(shared) == 1 and None not in shared:
        for name in ("forecast", "left_limit", "right_limit", "lower_edge", "upper_edge", "threshold"):
            if name in ds:
                ds[name].attrs["units"] = next(iter(shared))
    return ds


def _units_column(frame: pd.DataFrame, units: Mapping[str, str]) -> pd.DataFrame:
    """A long table (``variable`` among its index levels) with a ``units``
    column, when the units are known."""
    if not units:
        return frame
    return frame.assign(units=[units.get(str(v), "") for v in frame.index.get_level_values("variable")])


def _check_names(predictands: Sequence[str], variables: Sequence[Hashable], path: str) -> None:
    repeated = sorted({p for p in predictands if predictands.count(p) > 1})
    if repeated:
        raise ValueError(f"-p names {', '.join(map(repr, repeated))} more than once")
    unknown = [p for p in predictands if p not in set(variables)]
    if unknown:
        raise ValueError(f"-p {', '.join(map(repr, unknown))}: not a variable of {path} "
                         f"(variables: {', '.join(map(str, variables))})")


def _thin(ensemble: xr.DataArray, members: int | None) -> xr.DataArray:
    """``members`` evenly spaced members of ``ensemble`` (all of them for None)."""
    if members is None:
        return ensemble
    total = ensemble.sizes["member"]
    return ensemble.isel(member=np.linspace(0, total - 1, members).round().astype(np.intp))


def _quiet_zarr(write: Callable[[], Any]) -> Any:
    # Zarr format 3 does not define consolidated metadata yet;
    # xarray writes it anyway, for faster opening.
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=".*[Cc]onsolidated metadata", category=UserWarning)
        return write()


# ----------------------------------------------------------------- commands


def _is_forecast_output(path: str, suffix: str) -> bool:
    """Whether ``path`` holds an output of ``zavmodel forecast``."""
    try:
        if suffix == ".csv":
            return os.path.isfile(path) and "quantile" in set(pd.read_csv(path, nrows=0).columns)
        opened = xr.open_zarr(path) if suffix == ".zarr" else xr.open_dataset(path)
        with opened:
            return OUTPUT_MARK in opened.attrs and "forecast" in opened
    except Exception:  # noqa: BLE001 - not readable as one
        return False


def _csv_with(columns: Sequence[str]) -> Callable[[str], bool]:
    """Whether a path holds a CSV table with these columns (what marks each
    of the command's tables)."""

    def ours(path: str) -> bool:
        try:
            return os.path.isfile(path) and set(columns) <= set(pd.read_csv(path, nrows=0).columns)
        except Exception:  # noqa: BLE001 - not readable as one
            return False

    return ours


def _is_scores_table(path: str) -> bool:
    """Whether ``path`` holds a table of scores written by ``zavmodel score``."""
    return _csv_with(["crps_forecast"])(path)


#: What marks a picture of ``zavmodel score --plot`` (in its metadata).
PICTURE_MARK = "zavmodel score --plot"
#: The file that marks a folder written by ``zavmodel score --report``.
REPORT_MARK = ".zavmodel-report"


def _is_picture(path: str) -> bool:
    try:
        with open(path, "rb") as f:
            return PICTURE_MARK.encode() in f.read(1 << 16)
    except OSError:
        return False


def _is_report(path: str) -> bool:
    return os.path.isdir(path) and os.path.isfile(os.path.join(path, REPORT_MARK))


def _checked_outputs(outputs: Sequence[Output], overwrite: bool, inputs: Sequence[str] = ()) -> None:
    """Refuses outputs that would write over what the package did not make
    (before any work), saying what cleaning after an interrupted run did."""
    for note in check_outputs(outputs, overwrite, inputs=inputs):
        print(f"zavmodel: {note}", file=sys.stderr)


def _forecast_outputs(args: argparse.Namespace, suffix: str) -> list[Output]:
    outputs = [Output("-o", args.output, "an output of 'zavmodel forecast'",
                      lambda p: _is_forecast_output(p, suffix))]
    if args.exceedance:
        _suffix(args.exceedance, (".csv",), "--exceedance")
        outputs.append(Output("--exceedance", args.exceedance, "a table of exceedance of 'zavmodel forecast'",
                              _csv_with(["exceedance", "forecast", "record"])))
    if args.terciles:
        _suffix(args.terciles, (".csv",), "--terciles")
        outputs.append(Output("--terciles", args.terciles, "a table of terciles of 'zavmodel forecast'",
                              _csv_with(["below", "near", "above", "lower_edge", "upper_edge"])))
    return outputs


#: The CSV tables' numbers: six significant digits.
CSV_FLOATS = "%.6g"


def _csv_writer(frame: pd.DataFrame, *, index: bool = True) -> Callable[[str], Any]:
    """Writes ``frame`` as the command's CSV tables are: numbers rounded to
    six significant digits."""
    return lambda path: frame.to_csv(path, index=index, float_format=CSV_FLOATS)


def _store(path: str | None, option: str) -> str | None:
    """The path of a store the command makes or resumes: absolute, a
    symbolic link followed to its target (the link is never moved)."""
    return None if path is None else target(path, option)


def _write_replacing(path: str, write: Callable[[str], Any]) -> None:
    """``write(temporary)``, then renamed into the place of ``path`` (a
    symbolic link's target): a failed or killed write leaves what was at
    ``path`` as it was."""
    replace(target(path, "output"), write)


def _forecast(args: argparse.Namespace) -> int:
    if len(args.paths) < 2:
        raise ValueError("forecast takes TABLE... CASES: at least one table, then the cases")
    args.table, args.cases = args.paths[0], args.paths[-1]
    if len(args.paths) > 2 or args.store or args.reorder or args.exceedance or args.terciles or args.merge:
        return _forecast_network(args)
    suffix = _suffix(args.output, (".nc", ".zarr", ".csv"), "output")
    _checked_outputs(_forecast_outputs(args, suffix), args.overwrite, inputs=args.paths)
    predictands: list[str] = args.predictands
    table = _frame(_open_table(args.table, "TABLE"), args.table)
    cases = _frame(_open_table(args.cases, "CASES"), args.cases).copy()
    _check_names(predictands, list(table.columns), args.table)
    units = _units(args, {args.table: table}, predictands)
    repeated = cases.index[cases.index.duplicated()].unique()
    if suffix == ".csv" and len(repeated):
        raise ValueError(f"CASES {args.cases} repeats the case labels {', '.join(map(repr, list(repeated)[:5]))}: "
                         f"each row of a CSV output is named by its case; give every case a label of its own")
    table = _chosen(args, table, predictands)
    cases = cases[[c for c in cases.columns if c in set(table.columns)]].copy()
    for name in predictands:
        if name not in cases.columns:
            cases[name] = np.nan
    model = _model(args, **({"check_convergence": False} if args.no_check else {}))
    total = model.chains * (model.chain_length - 2 * model.burn_in)
    if args.members is not None and args.members > total:
        raise ValueError(f"--members {args.members} exceeds the {total} members of each ensemble "
                         f"({model.chains} chains x (chain length - 2 x burn-in))")

    fit = model.fit(table, threads=args.threads)
    forecast = _thin(fit.forecast(cases, threads=args.threads).sel(variable=predictands), args.members)
    index_name = cases.index.name if cases.index.name is not None else "case"
    from zavmodel._version import __version__

    attrs = {OUTPUT_MARK: __version__, "table": str(args.table), "cases": str(args.cases), "seed": str(fit.seed),
             "model": repr(model)}
    quantiles = args.quantiles or (DEFAULT_QUANTILES if suffix == ".csv" else None)
    result = forecast if quantiles is None else forecast.quantile(quantiles, dim="member")
    if suffix == ".csv":
        frame = (result.transpose("case", "quantile", "variable").to_series().unstack("variable")
                 .reindex(columns=predictands))
        frame.index = frame.index.set_names([index_name, "quantile"])
        _write_replacing(args.output, _csv_writer(frame))
    else:
        ds = _with_units(result.rename("forecast").to_dataset().assign_attrs(attrs), units)
        if suffix == ".zarr":
            _write_replacing(args.output, lambda p: _quiet_zarr(lambda: ds.to_zarr(p, mode="w-")))
        else:
            _write_replacing(args.output, _fixed_width_strings(ds).to_netcdf)
    what = (f"quantiles {','.join(f'{q:g}' for q in quantiles)}" if quantiles is not None
            else f"{forecast.sizes['member']} members")
    print(f"zavmodel: {forecast.sizes['case']} cases of {', '.join(predictands)} ({what}, seed {fit.seed}) "
          f"written to {args.output}")
    return 0


def _forecast_network(args: argparse.Namespace) -> int:
    from zavmodel.forecasts import exceedance, forecast_network, historical_records, schaake_shuffle, terciles

    suffix = _suffix(args.output, (".nc", ".zarr", ".csv"), "output")
    _checked_outputs(_forecast_outputs(args, suffix), args.overwrite,
                     inputs=[*args.paths, *(args.merge or []), *([args.store] if args.store else [])])
    predictands: list[str] = args.predictands
    tables: dict[str, pd.DataFrame] = {}
    for path in args.paths[:-1]:
        key = Path(path).stem
        if key in tables:
            raise ValueError(f"two tables are named {key!r}: tasks are named by their file names, which must differ")
        tables[key] = _frame(_open_table(path, "TABLE"), path)
        _check_names(predictands, list(tables[key].columns), path)
    if Path(args.cases).suffix.lower() == ".csv":
        # Read as it is: its task column holds names.
        cases_table = pd.read_csv(_exists(args.cases, "CASES"), index_col=0)
    else:
        cases_table = _frame(_open_table(args.cases, "CASES"), args.cases)
    if len(tables) == 1 and args.task_dim not in cases_table.columns:
        cases = {next(iter(tables)): cases_table}
    else:
        if args.task_dim not in cases_table.columns:
            raise ValueError(f"CASES {args.cases} has no column {args.task_dim!r} naming each case's task "
                             f"(one of {', '.join(tables)})")
        unnamed = cases_table.index[cases_table[args.task_dim].isna().to_numpy()
                                    | (cases_table[args.task_dim].astype(str).str.strip() == "").to_numpy()]
        if len(unnamed):
            raise ValueError(f"CASES {args.cases}: {len(unnamed)} row{'s' if len(unnamed) > 1 else ''} "
                             f"({', '.join(map(str, list(unnamed)[:5]))}) name no task in column "
                             f"{args.task_dim!r}; name each case's task (one of {', '.join(tables)})")
        unknown = sorted(set(map(str, cases_table[args.task_dim])) - set(tables))
        if unknown:
            raise ValueError(f"CASES {args.cases} names tasks without a table: {', '.join(unknown[:5])}; the "
                             f"tasks are the tables' file names ({', '.join(tables)})")
        cases = {str(k): c.drop(columns=args.task_dim) for k, c in cases_table.groupby(args.task_dim)}
    units = _units(args, dict(zip(args.paths[:-1], tables.values(), strict=True)), predictands)
    tables = _chosen(args, tables, predictands)
    cases = {k: c[[v for v in c.columns if v in set(tables[k].columns)]] if k in tables else c
             for k, c in cases.items()}
    if args.reorder:
        recorded = [set(t.index[t[predictands].notnull().all(axis=1).to_numpy()]) for t in tables.values()]
        shared = len(set.intersection(*recorded))
        if shared < 2:
            raise ValueError(f"--reorder links the members after the records of the periods all the tables "
                             f"share, and they share {shared or 'none'}; give tables of common periods, or "
                             f"leave out --reorder")
    model = _model(args, check_convergence=False)
    if args.merge:
        fc = _merged_forecast(args, tables, cases, predictands, model)
    else:
        fc = forecast_network(tables, cases, predictands, model, store=_store(args.store, "--store"),
                              members=args.members, task_dim=args.task_dim, progress=True,
                              threads=args.threads).load()
        _check_chains(fc["forecast"], model, args, args.task_dim)
    records = historical_records(tables, predictands, task_dim=args.task_dim)
    if args.reorder:
        template = records.clip(fc["left_limit"], fc["right_limit"])

        linked = [args.task_dim, "variable"]  # the predictands linked too
        fc = cast(xr.Dataset, schaake_shuffle(fc, template.transpose("period", *linked), dims=linked,
                                              seed=int(fc.attrs["seed"])))
    forecast = fc["forecast"]
    quantiles = args.quantiles or (DEFAULT_QUANTILES if suffix == ".csv" else None)
    result = forecast if quantiles is None else forecast.quantile(quantiles, dim="member")
    if suffix == ".csv":
        frame = result.to_series().unstack("variable").reindex(columns=predictands).dropna(how="all")
        _write_replacing(args.output, _csv_writer(frame))
    else:
        from zavmodel._version import __version__

        # Everything the Python forecast holds beside its members: the chance
        # of each limit, the limits (in the data's units), which cases each task has.
        beside = [v for v in ("left_probability", "right_probability", "left_limit", "right_limit", "has_case")
                  if v in fc]
        ds = xr.merge([result.rename("forecast").to_dataset(), fc[beside].sel(variable=predictands)
                       if "variable" in fc[beside].dims else fc[beside]]).assign_attrs(
            {OUTPUT_MARK: __version__, "cases": str(args.cases), "seed": str(fc.attrs["seed"]), "model": repr(model)})
        ds = _with_units(ds, units)
        if suffix == ".zarr":
            _write_replacing(args.output, lambda p: _quiet_zarr(lambda: ds.to_zarr(p, mode="w-")))
        else:
            _write_replacing(args.output, _fixed_width_strings(ds).to_netcdf)
    if args.exceedance:
        table = exceedance(fc, records).to_dataframe()[["forecast", "record"]].dropna(subset=["forecast"])
        _write_replacing(args.exceedance, _csv_writer(_units_column(table, units)))
    if args.terciles:
        chances = terciles(fc, records)
        frame = chances["probability"].to_series().unstack("category")[["below", "near", "above"]].dropna()
        limit = [v for v in ("left_probability", "right_probability") if v in chances]
        if limit:  # the chance of the limit (no flow, no rain) beside the terciles
            frame = frame.join(chances[limit].to_dataframe()[limit].reorder_levels([str(n) for n in frame.index.names]))
        kept = ["lower_edge", "upper_edge", *(v for v in ("left_limit", "right_limit") if v in chances)]
        edges = chances[kept].to_dataframe()[kept]
        frame = frame.join(edges, on=[str(n) for n in edges.index.names])
        frame = frame.replace([np.inf, -np.inf], np.nan).dropna(axis=1, how="all")  # no limit: no column
        _write_replacing(args.terciles, _csv_writer(_units_column(frame, units)))
    print(f"zavmodel: {len(tables)} table{'s' if len(tables) > 1 else ''} forecast"
          + (" and linked" if args.reorder else "") + f" (seed {fc.attrs['seed']}), written to {args.output}")
    return 0


def _setting(text: str) -> Any:
    """A model setting from the text a store records (``Model.describe``):
    numbers, names, None, mappings and sequences of them, and transforms
    with their parameters; nothing else is evaluated."""
    import ast

    from zavmodel import transforms

    def value(node: ast.AST) -> Any:
        if isinstance(node, ast.Constant):
            return node.value
        if isinstance(node, ast.Name) and node.id in ("inf", "nan"):
            return float(node.id)
        if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.USub):
            return -value(node.operand)
        if isinstance(node, ast.Dict):
            return {value(k): value(v) for k, v in zip(node.keys, node.values, strict=True) if k is not None}
        if isinstance(node, (ast.Tuple, ast.List)):
            return tuple(value(e) for e in node.elts)
        if (isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id in transforms.__all__
                and not node.args):
            return getattr(transforms, node.func.id)(**{str(k.arg): value(k.value) for k in node.keywords})
        raise ValueError(f"not a setting: {ast.dump(node)}")

    return value(ast.parse(text, mode="eval").body)


#: The settings of a candidate's model that its hindcast store records.
CANDIDATE_SETTINGS = ("burn_in", "chain_length", "chains", "left", "right", "transform")
#: The model options of the command line, by Model setting.
MODEL_OPTIONS = {"left": "--left", "right": "--right", "transform": "--transform", "chains": "--chains",
                 "burn_in": "--burn-in", "chain_length": "--chain-length"}


def _candidate_model(hindcast: xr.Dataset, seed: int | None) -> Model:
    """The model a hindcast store records (its settings, limits and
    transforms), with ``seed``: what a candidate of ``--merge`` forecasts
    with."""
    import json

    described = json.loads(str(hindcast.attrs["model"]))
    return Model(**{name: _setting(described[name]) for name in CANDIDATE_SETTINGS}, seed=seed,
                 check_convergence=False)


def _candidates(args: argparse.Namespace, tables: dict[str, pd.DataFrame],
                predictands: list[str]) -> dict[str, xr.Dataset]:
    """The hindcasts of ``--merge``, each checked against the tables and the
    first candidate: the same tasks, predictands, scheme and records."""
    if len(args.merge) < 2:
        raise ValueError("--merge takes the hindcast stores of at least two candidates")
    given = [name for name in MODEL_OPTIONS if getattr(args, name) is not None]
    line = _model(args, check_convergence=False)
    hindcasts: dict[str, xr.Dataset] = {}
    first: tuple[str, xr.Dataset] | None = None
    for path in args.merge:
        name = Path(path).stem
        if name in hindcasts:
            raise ValueError(f"two candidate stores are named {name!r}: candidates are named by their stores")
        h = open_hindcast(_exists(path, "--merge"))
        tasks = sorted(map(str, h[args.task_dim].values)) if args.task_dim in h.dims else None
        if tasks != sorted(tables):
            raise ValueError(f"--merge {path} is a hindcast of the tasks {', '.join(tasks or ['(one table)'])}, "
                             f"not of the tables {', '.join(tables)} (tasks named by their files, along "
                             f"{args.task_dim!r})")
        if sorted(map(str, h["variable"].values)) != sorted(predictands):
            raise ValueError(f"--merge {path} predicts {', '.join(map(str, h['variable'].values))}, not "
                             f"{', '.join(predictands)} (-p)")
        h = h.sel({args.task_dim: list(tables)}).sel(variable=predictands)
        for key, table in tables.items():
            if not _same_records(h.sel({args.task_dim: key}), table, predictands):
                raise ValueError(f"--merge {path} is a hindcast of other data: its records of task {key!r} are "
                                 f"not those of the table given for it; hindcast the same tables")
        if first is not None:
            other, f = first
            for what, mine, theirs in (
                    ("scheme (leave-k-out exclude)", int(h.attrs.get("exclude", 0)), int(f.attrs.get("exclude", 0))),
                    ("density", h.attrs.get("density"), f.attrs.get("density"))):
                if mine != theirs:
                    raise ValueError(f"--merge {path} and {other} differ in their {what}: {mine} against {theirs}; "
                                     f"merge candidates hindcast alike")
        own = _candidate_model(h, None)
        differ = [MODEL_OPTIONS[g] for g in given if getattr(own, g) != getattr(line, g)]
        if differ:
            raise ValueError(f"--merge forecasts each candidate with the model its hindcast store records: "
                             f"{', '.join(differ)} differ{'s' if len(differ) == 1 else ''} from {path}'s; leave "
                             f"{'it' if len(differ) == 1 else 'them'} out")
        first = first or (path, h)
        hindcasts[name] = h
    return hindcasts


def _same_records(h: xr.Dataset, table: pd.DataFrame, predictands: list[str]) -> bool:
    """Whether a hindcast's records of one task are those of ``table``:
    the same periods, and the same values where recorded."""
    periods = h["period"].to_index()
    held = h["held_out"].values if "held_out" in h else np.ones(len(periods), dtype=bool)
    periods = periods[held]
    if not periods.isin(table.index).all() or len(periods) != len(table.index):
        return False
    observed = h["observed"].isel(period=np.flatnonzero(held)).transpose("period", "variable").values
    values = table.loc[periods, predictands].to_numpy(dtype=np.float64)
    if "left_limit" in h:  # the store holds the records censored at its limits
        with np.errstate(invalid="ignore"):
            values = np.clip(values, h["left_limit"].values, h["right_limit"].values)
    return bool(np.array_equal(np.isnan(observed), np.isnan(values))
                and np.allclose(observed[~np.isnan(observed)], values[~np.isnan(values)], rtol=1e-12, atol=0))


def _merged_forecast(args: argparse.Namespace, tables: dict[str, pd.DataFrame], cases: dict[str, pd.DataFrame],
                     predictands: list[str], model: Model) -> xr.Dataset:
    """The candidates of ``--merge`` forecast, each with the model and over
    the predictors its hindcast store records for each task, and merged
    with their stores' weights (printed per task)."""
    from zavmodel import combine
    from zavmodel._seeds import master_seed
    from zavmodel.forecasts import forecast_network

    hindcasts = _candidates(args, tables, predictands)
    seed = master_seed(model.seed)  # one for every candidate
    forecasts = {}
    for name, h in hindcasts.items():
        by_task = dict(zip(map(str, h[args.task_dim].values), h.attrs["predictors"], strict=True))
        store = None if args.store is None else _store(str(Path(args.store).with_name(
            f"{Path(args.store).stem}-{name}.zarr")), "--store")
        own = _candidate_model(h, seed)
        forecasts[name] = forecast_network(
            {k: t[list(by_task[k]) + predictands] for k, t in tables.items()},
            {k: c[[v for v in by_task[k] if v in c.columns]] for k, c in cases.items()}, predictands,
            own, store=store, members=args.members, task_dim=args.task_dim, progress=True,
            threads=args.threads).load()
        _check_chains(forecasts[name]["forecast"], own, args, args.task_dim)
    weights = combine.weights(hindcasts)
    shown = weights.to_series().unstack("model").round(3)
    print("zavmodel: the candidates' weights (stacking of their hindcasts):\n"
          + textwrap.indent(shown.to_string(), "  "))
    merged = combine.merge_forecasts(forecasts, weights)
    first = next(iter(forecasts.values()))
    return merged.assign_attrs(seed=first.attrs["seed"])


def _hindcast(args: argparse.Namespace) -> int:
    from zavmodel.hindcast import leave_one_out

    predictands: list[str] = args.predictands
    store_suffix = Path(args.store).suffix.lower()
    if store_suffix != ".zarr":
        raise ValueError(f"--store {args.store}: a hindcast store is a Zarr store, named *.zarr")
    opened = [(path, _open_table(path, "TABLE")) for path in args.tables]
    options: dict[str, Any] = {}
    if len(opened) == 1:
        ((path, table),) = opened
        if isinstance(table, xr.Dataset) and args.task_dim in table.dims:
            # a collection in one file: its tasks along --task-dim
            data: Any = table
            _check_names(predictands, list(table.data_vars), path)
            options["task_dim"] = args.task_dim
        else:
            data = _frame(table, path)
            _check_names(predictands, list(data.columns), path)
    else:
        data = {}
        for path, table in opened:
            key = Path(path).stem
            if key in data:
                raise ValueError(f"two tables are named {key!r}: tasks are named by their file names, "
                                 f"which must differ")
            data[key] = _frame(table, path)
            _check_names(predictands, list(data[key].columns), path)
        options["task_dim"] = args.task_dim
    data = _chosen(args, data, predictands)
    model = _model(args, check_convergence=False)

    client = None
    if args.scheduler is not None:
        try:
            from distributed import Client
        except ImportError as e:
            raise ImportError("--scheduler needs Dask distributed: pip install 'zavmodel[dask]'") from e
        client = Client(args.scheduler)
    try:
        result = leave_one_out(data, predictands, model, store=_store(args.store, "--store"), overwrite=args.overwrite,
                               members=args.members, progress=True, client=client, on_error="record",
                               exclude=args.exclude, threads=args.threads, **options, **_method_options(args))
    except KeyboardInterrupt:
        raise KeyboardInterrupt(f"the same command resumes the hindcast in {args.store}") from None
    finally:
        if client is not None:
            client.close()
    _check_chains(result["forecast"], model, args, options.get("task_dim"))
    print(f"zavmodel: hindcast of {', '.join(predictands)} over {result.sizes['period']} periods "
          f"(seed {result.attrs['seed']}) in {args.store}; score it with: zavmodel score {args.store}")
    return 0


def _method_options(args: argparse.Namespace) -> dict[str, Any]:
    """The hindcast's method, passed on only when it is not the default's."""
    if args.method == "exact":
        return {}
    return {"method": args.method, "k_threshold": args.k_threshold}


def _names_list(text: str) -> list[str]:
    names = [n.strip() for n in text.split(",")]
    if not all(names):
        raise argparse.ArgumentTypeError(f"{text!r}: give names separated by commas, e.g. rain,soil")
    return names


def _chosen(args: argparse.Namespace, data: Any, predictands: list[str]) -> Any:
    """The tables cut to the sets of ``--predictors`` (a file of 'zavmodel
    select'), or as they are without it."""
    import json

    from zavmodel.selection import chosen_tables

    if getattr(args, "predictors", None) is None:
        return data
    try:
        entries = json.loads(_exists(args.predictors, "--predictors").read_text())["chosen"]
        sets = {e["task"]: list(e["predictors"]) for e in entries}
    except (ValueError, KeyError, TypeError) as e:
        raise ValueError(f"--predictors {args.predictors}: not a file of 'zavmodel select' ({e})") from None
    if isinstance(data, pd.DataFrame):
        if len(sets) != 1:
            raise ValueError(f"--predictors {args.predictors} holds the sets of {len(sets)} tables; this "
                             f"command has one table")
        sets = {None: next(iter(sets.values()))}
    elif not isinstance(data, dict):
        raise ValueError("--predictors takes tables in files of their own, one per task")
    return chosen_tables(data, predictands, sets)


def _is_chosen_sets(path: str) -> bool:
    """Whether ``path`` holds the chosen sets written by ``zavmodel select``."""
    import json

    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError):
        return False
    return isinstance(data, dict) and {"chosen", "path"} <= set(data)


def _select(args: argparse.Namespace) -> int:
    import json

    from zavmodel.selection import select_predictors

    if Path(args.output).suffix.lower() != ".json":
        raise ValueError(f"--output {args.output}: the chosen sets are written as JSON, named *.json")
    outputs = [Output("-o", args.output, "a file of chosen sets of 'zavmodel select'", _is_chosen_sets)]
    if args.path:
        _suffix(args.path, (".csv",), "--path")
        outputs.append(Output("--path", args.path, "a path of 'zavmodel select'",
                              _csv_with(["step", "predictors", "accepted"])))
    _checked_outputs(outputs, args.overwrite, inputs=args.tables)
    predictands: list[str] = args.predictands
    data: Any = {}
    for path in args.tables:
        key = Path(path).stem
        if key in data:
            raise ValueError(f"two tables are named {key!r}: tasks are named by their file names, which must differ")
        data[key] = _frame(_open_table(path, "TABLE"), path)
        _check_names(predictands, list(data[key].columns), path)
    if len(data) == 1:
        data = next(iter(data.values()))
    model = _model(args, check_convergence=False)
    sel = select_predictors(data, predictands, args.candidates, model, max_predictors=args.max_predictors,
                            criterion=args.criterion, search=args.search, method=args.method,
                            always=args.always, nested=args.nested, tolerance=args.tolerance)
    text = json.dumps(sel.to_dict(), indent=1, default=str)
    _write_replacing(args.output, lambda out: Path(out).write_text(text, encoding="utf-8"))
    if args.path:
        path = sel.path.assign(predictors=[",".join(map(str, p)) for p in sel.path["predictors"]])
        _write_replacing(args.path, _csv_writer(path, index=False))
    for task, chosen in sel.chosen.items():
        print(f"zavmodel: {'' if task is None else f'{task}: '}{', '.join(map(str, chosen)) or '(none: climatology)'}")
    print(f"zavmodel: chosen sets written to {args.output}; use them with --predictors {args.output}")
    return 0


def _fixed_width_strings(ds: xr.Dataset) -> xr.Dataset:
    """``ds`` with its strings (object arrays, or NumPy's variable-width
    strings, which stores read back at some versions) as fixed-width ones,
    which every NetCDF writer takes."""
    fixed = {name: (v.dims, np.array(v.values.tolist(), dtype=str))
             for name, v in ds.variables.items()
             if v.dtype.kind == "T" or (v.dtype.kind == "O" and all(isinstance(x, str) for x in v.values.flat))}
    return ds.assign_coords({n: f for n, f in fixed.items() if n in ds.coords}).assign(
        {n: f for n, f in fixed.items() if n not in ds.coords})


def scores_table(scores: xr.Dataset) -> pd.DataFrame:
    """The scores of :func:`zavmodel.hindcast.score` as a long table.

    Parameters
    ----------
    scores : xarray.Dataset
        Scores by ``variable`` (and a leading task dimension for a hindcast
        of several tables), with ``pit`` over periods.

    Returns
    -------
    pandas.DataFrame
        One row per task and predictand: columns the task dimension (if
        any), ``variable``, then one per score; the PIT is left out.

    Examples
    --------
    >>> scores_table(score(open_hindcast("hindcast.zarr")))  # doctest: +SKIP
    """
    per_period = [d for d in scores.dims if d == "period"]
    frame = scores.drop_dims(per_period).to_dataframe()
    dims = [d for d in frame.index.names if d != "variable"] + ["variable"]
    frame = frame.reorder_levels(dims) if len(dims) > 1 else frame  # type: ignore[arg-type]  # pandas-stubs: any names
    # Some versions give the levels of a task's key as columns too.
    frame = frame.drop(columns=[c for c in frame.columns if c in frame.index.names])
    return frame.reset_index()


def _score(args: argparse.Namespace) -> int:
    from zavmodel.hindcast import score

    if args.output is not None:
        _suffix(args.output, (".csv",), "-o")
    if args.plot is not None:
        _suffix(args.plot, (".png", ".pdf", ".svg"), "--plot")
        if importlib.util.find_spec("matplotlib") is None:
            raise ImportError("--plot needs matplotlib: pip install 'zavmodel[plot]'")
    _exists(args.store, "STORE")
    _checked_outputs(_score_outputs(args), args.overwrite, inputs=[args.store])
    try:
        hindcast = open_hindcast(args.store)
    except ValueError as refused:
        if "is not a hindcast store" not in str(refused):
            raise  # damaged, or of another version: the message says what to do
        # A hindcast written by other means, with the arrays the scores read.
        try:
            with warnings.catch_warnings():
                warnings.filterwarnings("ignore", message=".*consolidated metadata", category=RuntimeWarning)
                hindcast = xr.open_zarr(args.store)
        except Exception:  # noqa: BLE001 - no Zarr store at all
            raise ValueError(f"STORE {args.store} is not a hindcast store of zavmodel; score a store written "
                             f"by 'zavmodel hindcast'") from None
        lacking = [v for v in ("forecast", "climatology", "observed", "flag", "log_density") if v not in hindcast]
        if lacking:
            raise ValueError(f"STORE {args.store} is not a hindcast store of zavmodel (it lacks "
                             f"{', '.join(lacking)}); score a store written by 'zavmodel hindcast'") from None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # told below, as the command's outcome
        scores = score(hindcast)
    unscored = int(scores["n_unscored"].max("variable").sum())
    if unscored:
        unfinished = (f"{unscored} fold{'s' if unscored > 1 else ''} of the hindcast in {args.store} "
                      f"{'have' if unscored > 1 else 'has'} no forecast")
        if not args.partial:
            raise PartialScores(f"{unfinished}: finish it by running the same 'zavmodel hindcast' command again, "
                                f"or pass --partial to score the folds that ran")
        print(f"zavmodel: {unfinished}: scored without them (n_unscored)", file=sys.stderr)
    table = scores_table(scores)
    print(table.to_string(index=False, float_format=lambda x: f"{x:.3f}"))
    if args.output is not None:
        _write_replacing(args.output, _csv_writer(table, index=False))
    if args.plot is not None:
        _write_replacing(args.plot, lambda p: _pit_picture(scores, p, Path(args.plot).suffix.lower()))
    if args.report is not None:
        names: list[str] = []

        def write_report(folder: str) -> None:
            paths = report(hindcast, folder, figures=importlib.util.find_spec("matplotlib") is not None,
                           block=args.block, level=args.level)
            names.extend(p.name for p in paths.values())
            from zavmodel._version import __version__

            Path(folder, REPORT_MARK).write_text(f"zavmodel {__version__} score {args.store}\n", encoding="utf-8")

        _write_replacing(args.report, write_report)
        print(f"wrote {len(names)} files into {args.report}: {', '.join(names)}")
    return 0


def _score_outputs(args: argparse.Namespace) -> list[Output]:
    outputs = []
    if args.output is not None:
        outputs.append(Output("-o", args.output, "a table of scores of 'zavmodel score'", _is_scores_table))
    if args.plot is not None:
        outputs.append(Output("--plot", args.plot, "a picture of 'zavmodel score --plot'", _is_picture))
    if args.report is not None:
        outputs.append(Output("--report", args.report, "a report of 'zavmodel score --report'", _is_report,
                              folder=True))
    return outputs


def _pit_picture(scores: xr.Dataset, path: str, kind: str) -> None:
    from matplotlib.figure import Figure  # no pyplot: no display needed

    from zavmodel import plot

    fig = Figure(figsize=(6.4, 4.4), layout="constrained")
    plot.pit_histogram(scores["pit"], ax=fig.subplots(), pooled=False)
    # The mark in the picture's metadata: only such a picture is replaced.
    metadata = {"Software": PICTURE_MARK} if kind == ".png" else {"Creator": PICTURE_MARK}
    fig.savefig(path, dpi=110, format=kind.lstrip("."), metadata=metadata)


# --------------------------------------------------------------------- main


def _command_line_words(text: str, args: argparse.Namespace | None) -> str:
    """A message of the Python functions in the words of the command line:
    options instead of arguments, a forecast store called so."""
    text = text.replace("pass overwrite=True (--overwrite)", "pass --overwrite")
    if args is not None and getattr(args, "command", None) == "forecast":
        # forecast --overwrite replaces the output; its store is only resumed.
        text = text.replace("the hindcast store", "the forecast store").replace(
            "is not a hindcast store", "is not a forecast store")
        text = text.replace("pass --overwrite to make it afresh", "remove it to make it afresh")
        text = text.replace("pass overwrite=True to start afresh", "remove it to start afresh")
        text = text.replace("pass overwrite=True to make it afresh", "remove it to make it afresh")
    else:
        text = text.replace("pass overwrite=True", "pass --overwrite")
    return text


def _one_line(error: BaseException) -> str:
    if isinstance(error, KeyError) and error.args:
        text = str(error.args[0])
    else:
        text = str(error) or type(error).__name__
    lines = [text, *getattr(error, "__notes__", [])]
    return "; ".join(line.strip() for part in lines for line in part.splitlines() if line.strip())


def _show_warning(message: Warning | str, category: type[Warning], *_: Any, **__: Any) -> None:
    print(f"zavmodel: {category.__name__}: {_command_line_words(_one_line(Warning(str(message))), _ARGS)}",
          file=sys.stderr)


_ARGS: argparse.Namespace | None = None  # the command running, for its warnings' words


def main(argv: Sequence[str] | None = None) -> int:
    """Run the ``zavmodel`` command with the arguments ``argv``.

    Parameters
    ----------
    argv : sequence of str, optional
        The arguments after the program's name; by default ``sys.argv[1:]``.

    Returns
    -------
    int
        The exit status: 0 when done, 2 for input the command cannot take
        (one line on standard error), 1 when an optional dependency it needs
        is missing, folds of a hindcast failed (rerunning retries them) or
        a store to score is unfinished (without ``--partial``),
        130 after Ctrl-C. With ``--debug`` the
        error is raised instead, with its traceback.

    Examples
    --------
    >>> from zavmodel.cli import main
    >>> main(["--version"])
    zavmodel ...
    0

    The scores of a hindcast store, as ``zavmodel score STORE`` prints them:

    >>> main(["score", store])
     task variable  crps_forecast  crps_climatology  crpss ...
    Rhine     flow ...
    Meuse     flow ...
    0

    A forecast from tables in files:

    >>> main(["forecast", "gauges.csv", "cases.csv", "-p", "flow", "--seed", "1",
    ...       "-o", "flow.csv"])  # doctest: +SKIP
    0
    """
    argv = list(sys.argv[1:] if argv is None else argv)
    debug = "--debug" in (argv[:argv.index("--")] if "--" in argv else argv)
    args = None
    try:
        try:
            args = _parser().parse_args(argv)
        except SystemExit as done:  # --help, --version
            return int(done.code or 0)
        global _ARGS
        _ARGS = args
        with warnings.catch_warnings(), memory_cap(getattr(args, "max_memory", None)):
            warnings.showwarning = _show_warning
            return int(args.run(args))
    except KeyboardInterrupt as stop:
        print(f"zavmodel: interrupted{f'; {stop}' if str(stop) else ''}", file=sys.stderr)
        if debug:
            raise
        return EXIT_INTERRUPTED
    except INPUT_ERRORS as error:
        if debug:
            raise
        print(f"zavmodel: error: {_command_line_words(_one_line(error), args)}", file=sys.stderr)
        return EXIT_INPUT
    except (ImportError, FoldError, PartialScores) as error:  # a dependency missing; folds failed or not run
        if debug:
            raise
        print(f"zavmodel: error: {_one_line(error)}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
