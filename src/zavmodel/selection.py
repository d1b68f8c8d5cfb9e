"""Predictors chosen from a pool by cross-validated skill, per table and per
task of a collection, and the skill of that choice itself cross-validated.

A candidate set is a subset of the pool; its score is the sum over the
periods of its leave-one-out hindcast's pointwise score (the held-out log
density of the predictands given the set, or minus their censored CRPS),
computed by :func:`zavmodel.hindcast.leave_one_out` on the table cut to the
set and the predictands, with the table's seed: every set of a table is
hindcast with the same fold seeds, so that their paired differences are not
blurred by Monte Carlo noise of their own. ::

    from zavmodel.selection import select_predictors
    sel = select_predictors(df, "flow", ["rain", "soil", "nino34"], model)
    sel.chosen          # {None: ("rain", "soil")}; of a collection by task key
    sel.path            # every set scored: score, se, diff and dse against the best
    leave_one_out(df, "flow", model, method="psis", predictors=sel)

The rule (``tolerance`` t, in standard errors of paired differences, as
``arviz_stats.compare`` gives them):

- forward search: from the ``always`` set (or the empty set, climatology),
  each step adds the candidate whose set scores best; the search stops when
  that set improves on the current one by no more than t times the standard
  error of their paired difference, or at ``max_predictors``;
- exhaustive search: every set of at most ``max_predictors`` (``always``
  in each);
- the chosen set: among the sets the search accepted (forward: the path
  it took; exhaustive: all), the smallest whose score is within t standard
  errors of the best scored set's; between sets of one size, the higher
  score.

The empty set is the climatology: the predictands alone, hindcast fold by
fold with the fold seeds of the table's hindcasts (always exactly, whatever
the method: the hindcast takes no table without predictors, and fits of the
predictands alone are cheap).

With ``nested=True`` the whole procedure is cross-validated: for each
period the search is run again on the table without it (and without the
``exclude`` periods either side), and the period is scored by the set
chosen so, hindcast as in the search. Its sum is beside the chosen set's
own score, which the same periods chose and is therefore optimistic.
"""

from __future__ import annotations

import dataclasses
import inspect
import itertools
import math
import warnings
from collections.abc import Hashable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
import pandas as pd
import xarray as xr
from numpy.typing import NDArray

from zavmodel._run import Collection, Execution, model_for_table
from zavmodel._seeds import derive_seeds, master_seed, task_seed
from zavmodel._typing import HindcastMethod
from zavmodel._validation import check_bool, check_choice, check_float, check_int
from zavmodel.hindcast import leave_one_out
from zavmodel.model._tables import read_table
from zavmodel.runner import Task

if TYPE_CHECKING:  # pragma: no cover
    from zavmodel.model import Model

__all__ = ["Selection", "chosen_tables", "select_predictors"]

Criterion = Literal["log_score", "crps"]
Search = Literal["forward", "exhaustive"]

_Float = NDArray[np.float64]

# Options of leave_one_out that the search sets itself.
_OWN_OPTIONS = ("density", "store", "overwrite", "periods", "flags", "progress", "task_dim", "period_dim",
                "on_error", "exclude")


@dataclass(frozen=True)
class Selection:
    """What :func:`select_predictors` found.

    Attributes
    ----------
    chosen : dict
        The chosen predictors of each task, by task key (of one table, the
        key None), as tuples in the table's column order: what
        ``predictors=`` of :func:`zavmodel.hindcast.leave_one_out` and
        :func:`zavmodel.forecasts.forecast_network` takes (the Selection
        itself too); :func:`chosen_tables` cuts the data to them.
    path : pandas.DataFrame
        One row per set scored: ``task``, ``step`` (forward: the step that
        scored it, 0 the starting set; exhaustive: the set's size),
        ``predictors`` (a tuple), ``n_predictors``, ``score`` (the sum of
        the pointwise scores), ``se`` (its standard error), ``diff`` (score
        minus the best set's score of the task, at most 0), ``dse`` (the
        standard error of that paired difference), ``accepted`` (on the
        path the search took) and ``chosen``.
    skipped : pandas.DataFrame
        Candidates left out of a task's pool: ``task``, ``candidate``,
        ``reason`` (absent, constant or mostly missing there).
    nested : pandas.DataFrame or None
        With ``nested=True``, one row per task: ``n_periods`` scored;
        ``chosen``, ``nested`` and ``climatology``, the summed scores of the
        chosen set, of the procedure rerun without each period and of the
        empty set, each with its standard error (``*_se``); ``chosen_gain``
        and ``nested_gain``, their differences from climatology, with the
        standard errors of the paired differences (``*_gain_se``); and
        ``optimism``, chosen minus nested, with ``optimism_se``.
    folds : pandas.DataFrame or None
        With ``nested=True``: ``task``, ``period`` and the ``predictors``
        chosen without that period.
    criterion, search, method : str
        As given.
    tolerance : float
        The standard errors of the rule.
    seed : int
        The master seed every hindcast derives from.
    """

    chosen: dict[Hashable, tuple[Hashable, ...]]
    path: pd.DataFrame
    skipped: pd.DataFrame
    nested: pd.DataFrame | None
    folds: pd.DataFrame | None
    criterion: str
    search: str
    method: str
    tolerance: float
    seed: int

    def candidates(self, task: Hashable = None) -> dict[str, list[Hashable]]:
        """The sets of a task that the rule cannot tell from the best: each
        set scored whose score is within ``tolerance`` standard errors of the
        best set's (of paired differences), the climatology left out, as
        :func:`zavmodel.combine.hindcasts` takes its candidates.

        Parameters
        ----------
        task : hashable, optional
            The task's key (None, of one table).

        Returns
        -------
        dict of str to list
            Each set by the names of its predictors joined with ``+``, best
            first.

        Raises
        ------
        KeyError
            For a task the selection does not hold.

        Examples
        --------
        >>> import pandas as pd
        >>> from zavmodel.selection import Selection
        >>> path = pd.DataFrame({"task": [None] * 3, "predictors": [(), ("rain",), ("rain", "soil")],
        ...                      "score": [-40.0, -30.0, -29.5], "diff": [-10.5, -0.5, 0.0],
        ...                      "dse": [3.0, 1.0, 0.0]})
        >>> sel = Selection(chosen={None: ("rain",)}, path=path, skipped=pd.DataFrame(), nested=None,
        ...                 folds=None, criterion="log_score", search="forward", method="psis",
        ...                 tolerance=1.0, seed=1)
        >>> sel.candidates()
        {'rain+soil': ['rain', 'soil'], 'rain': ['rain']}
        """
        if task not in self.chosen:
            raise KeyError(f"the selection holds no task {task!r} (tasks: {list(self.chosen)!r})")
        rows = self.path[[t == task for t in self.path["task"]]]
        close = rows[(-rows["diff"] <= self.tolerance * rows["dse"]) & (rows["predictors"].map(len) > 0)]
        close = close.sort_values("score", ascending=False, kind="stable")
        return {"+".join(map(str, p)): list(p) for p in close["predictors"]}

    def to_dict(self) -> dict[str, Any]:
        """The selection as plain data (JSON-ready when the keys and names
        are strings or numbers): the chosen sets as a list of
        ``{"task": key, "predictors": [...]}``, the path's and the nested
        table's rows, and the settings.

        Returns
        -------
        dict
            ``chosen``, ``path``, ``skipped``, ``nested`` (or None) and the
            settings.

        Examples
        --------
        >>> import numpy as np, pandas as pd
        >>> from zavmodel import Model
        >>> from zavmodel.selection import select_predictors
        >>> rng = np.random.default_rng(0)
        >>> table = pd.DataFrame(rng.normal(size=(30, 2)), columns=["rain", "noise"])
        >>> table["flow"] = table["rain"] + 0.3 * rng.normal(size=30)
        >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
        >>> sel = select_predictors(table, "flow", ["rain", "noise"], model, max_predictors=1)
        >>> sel.to_dict()["chosen"]
        [{'task': None, 'predictors': ['rain']}]
        """
        def rows(frame: pd.DataFrame | None) -> list[dict[str, Any]] | None:
            if frame is None:
                return None
            out = []
            for record in frame.to_dict("records"):
                out.append({str(k): (list(v) if isinstance(v, tuple) else _plain(v)) for k, v in record.items()})
            return out

        return dict(chosen=[{"task": _plain(k), "predictors": list(v)} for k, v in self.chosen.items()],
                    path=rows(self.path), skipped=rows(self.skipped), nested=rows(self.nested),
                    criterion=self.criterion, search=self.search, method=self.method,
                    tolerance=self.tolerance, seed=self.seed)


def _listed(names: Hashable | Sequence[Hashable]) -> list[Hashable]:
    """A name or a list of names as a list (a tuple is a list of names, as
    :func:`zavmodel.hindcast.leave_one_out` takes it)."""
    return list(names) if isinstance(names, (list, tuple, pd.Index, np.ndarray)) else [names]


def _plain(value: Any) -> Any:
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, float) and math.isnan(value):
        return None
    return value


@dataclass
class _Task:
    """One table of the search: its columns kept, its pool, its seed, and
    the pointwise scores of the sets hindcast so far."""

    key: Hashable
    frame: pd.DataFrame
    predictands: list[Hashable]
    pool: list[Hashable]
    always: list[Hashable]
    seed: int
    scores: dict[frozenset[Hashable], _Float] = field(default_factory=dict)

    def columns(self, predictors: Iterable[Hashable]) -> list[Hashable]:
        keep = set(predictors) | set(self.predictands)
        return [c for c in self.frame.columns if c in keep]

    def ordered(self, predictors: Iterable[Hashable]) -> tuple[Hashable, ...]:
        s = set(predictors)
        return tuple(c for c in self.frame.columns if c in s)


@dataclass(frozen=True)
class _Settings:
    model: Model
    criterion: str
    search: str
    method: str
    max_predictors: int
    tolerance: float
    exclude: int
    options: Mapping[str, Any]


# ------------------------------------------------------------------ public


def select_predictors(
    data: Any,
    predictands: Hashable | Sequence[Hashable],
    candidates: Sequence[Hashable],
    model: Model,
    *,
    max_predictors: int = 3,
    criterion: Criterion = "log_score",
    search: Search = "forward",
    method: HindcastMethod = "psis",
    always: Sequence[Hashable] = (),
    nested: bool = False,
    tolerance: float = 1.0,
    max_missing: float = 0.5,
    exclude: int = 0,
    threads: int | None = None,
    task_dim: str = "task",
    period_dim: Hashable | None = None,
    **options: Any,
) -> Selection:
    """Choose each table's predictors from ``candidates`` by the skill of
    their leave-one-out hindcasts (the rule is in the module's description).

    Parameters
    ----------
    data : table, or a collection of tables
        One table (periods in rows, variables in columns, NaN missing), or a
        collection of them as :func:`zavmodel.hindcast.leave_one_out` takes
        it: a mapping from a task key to a table, a sequence of tables
        (keyed 0, 1, ...) or a Dataset along ``task_dim`` (task i hindcast
        with the seed ``task_seed(seed, i)``, as there). Columns that are
        neither predictands, candidates nor ``always`` are left out.
    predictands : name or list of names
        The variables forecast.
    candidates : list of names
        The pool. A candidate absent from a table of a collection, constant
        there, or missing in more than ``max_missing`` of its periods is
        left out of that table's pool (``Selection.skipped``, with a
        warning); one absent from every table, listed twice, a predictand
        or in ``always`` is refused.
    model : zavmodel.Model
        The settings of every fit; its seed is the master seed (None draws
        one, kept in ``Selection.seed``).
    max_predictors : int, default 3
        The most predictors of a set, ``always`` included.
    criterion : {"log_score", "crps"}
        The pointwise score: the held-out log density of the predictands
        given the set's predictors, summed over the predictands (the log
        score; censored records with the log probability of their range),
        or minus the censored CRPS of the forecast ensemble
        (:func:`zavmodel.scores.crps_censored`), summed over the predictands.
    search : {"forward", "exhaustive"}
        Forward (stepwise additions) or every set.
    method : {"psis", "exact"}
        The hindcasts' method (:func:`zavmodel.hindcast.leave_one_out`):
        ``"psis"`` (default) fits each set once and weighs its samples for
        every period (refitting where k-hat says so), which makes the
        search, and the nested search above all, affordable; ``"exact"``
        refits every fold. ``k_threshold`` is passed on with the options.
    always : list of names
        Predictors in every set (each table must have them).
    nested : bool, default False
        Also cross-validate the whole procedure (``Selection.nested``).
    tolerance : float, default 1.0
        Standard errors of the rule; 0 takes every improvement.
    max_missing : float, default 0.5
        The largest fraction of a table's periods a candidate may miss.
    exclude : int, default 0
        Leave-k-out, as :func:`zavmodel.hindcast.leave_one_out` takes it
        (with ``method="exact"``); the nested search leaves out the same
        block.
    threads : int, optional
        Threads the tasks' searches, and each task's nested searches, run
        on side by side (default: one per available core; one task's
        hindcasts run on them when it is alone); results do not depend on it.
    task_dim : str, default "task"
        The task dimension of a collection given as a Dataset.
    period_dim : hashable, optional
        The period dimension of xarray tables.
    **options
        Passed on to :func:`zavmodel.hindcast.leave_one_out` (``members``,
        ``parallel``, ``client``, ``core_lines``, ...).

    Returns
    -------
    Selection
        The chosen sets, the path, the skipped candidates and, with
        ``nested``, the nested skill.

    Raises
    ------
    ValueError, TypeError
        Before any fit: for a bad pool (as above), settings out of range,
        an option the search sets itself, or tables with too few periods
        for the largest set.

    Examples
    --------
    >>> import numpy as np, pandas as pd
    >>> from zavmodel import Model
    >>> from zavmodel.selection import select_predictors
    >>> rng = np.random.default_rng(0)
    >>> table = pd.DataFrame(rng.normal(size=(30, 3)), columns=["rain", "soil", "noise"])
    >>> table["flow"] = table["rain"] + 0.3 * rng.normal(size=30)
    >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, check_convergence=False)
    >>> sel = select_predictors(table, "flow", ["rain", "soil", "noise"], model, max_predictors=2)
    >>> sel.chosen
    {None: ('rain',)}
    >>> sel.path[["step", "predictors", "accepted"]].head(2)
       step predictors  accepted
    0     0         ()      True
    1     1    (rain,)      True
    """
    names = _listed(predictands)
    max_predictors = check_int("max_predictors", max_predictors, 1, None)
    check_choice("criterion", criterion, ("log_score", "crps"))
    check_choice("search", search, ("forward", "exhaustive"))
    check_choice("method", method, ("exact", "psis"))
    nested = check_bool("nested", nested)
    tolerance = check_float("tolerance", tolerance, 0.0, None)
    max_missing = check_float("max_missing", max_missing, 0.0, 1.0)
    exclude = check_int("exclude", exclude, 0, None)
    threads = check_int("threads", threads, 1, 4096, none=True)
    own = [k for k in options if k in _OWN_OPTIONS]
    if own:
        raise ValueError(f"{own[0]}= is set by the search itself; leave it out")
    if method == "psis" and exclude:
        raise ValueError(f"method='psis' takes no exclude (got {exclude}): importance weights stand for one "
                         f"period left out; use method='exact' for leave-k-out")
    seed = master_seed(model.seed)
    tasks, skipped = _prepare(Collection.read(data, task_dim=task_dim, period_dim=period_dim, one_table=True),
                              names, candidates, always, max_missing, max_predictors, exclude, nested, seed,
                              period_dim)
    settings = _Settings(model, criterion, search, method, max_predictors, tolerance, exclude,
                         dict(options) | {"method": method})
    if len(skipped):
        listed = "; ".join(f"{r.candidate!r}{'' if r.task is None else f' of task {r.task!r}'}: {r.reason}"
                           for r in skipped.itertuples())
        warnings.warn(f"candidates left out of the pool: {listed}", UserWarning, stacklevel=2)
    chosen: dict[Hashable, tuple[Hashable, ...]] = {}
    paths, nested_rows, fold_rows = [], [], []
    # The tasks' searches side by side, each one's hindcasts in its thread
    # (the search of one task alone runs its hindcasts on the threads); on
    # a cluster, the hindcasts' units are spread there instead.
    searched = Execution(parallel=options.get("client") is None, threads=threads, progress=False).run(
        _search_unit, tasks, settings, desc="selection", unit="tasks").results
    for task, (path, best) in zip(tasks, searched):
        chosen[task.key] = best
        path.insert(0, "task", [task.key] * len(path))
        paths.append(path)
        if nested:
            row, folds = _nested(task, settings, best, threads)
            nested_rows.append(row)
            fold_rows.append(folds)
    path_table = pd.concat(paths, ignore_index=True)
    return Selection(chosen=chosen, path=path_table, skipped=skipped,
                     nested=pd.DataFrame(nested_rows) if nested else None,
                     folds=pd.concat(fold_rows, ignore_index=True) if nested else None,
                     criterion=criterion, search=search, method=method, tolerance=tolerance, seed=seed)


def chosen_tables(data: pd.DataFrame | Mapping[Hashable, pd.DataFrame], predictands: Hashable | Sequence[Hashable],
                  chosen: Mapping[Hashable, Sequence[Hashable]]) -> Any:
    """The data cut to each task's chosen predictors and the predictands,
    in the table's column order: what :func:`zavmodel.hindcast.leave_one_out`
    and :func:`zavmodel.forecasts.forecast_network` take.

    Parameters
    ----------
    data : pandas.DataFrame, or a mapping from a task key to one
        The tables the selection ran on.
    predictands : name or list of names
        The variables forecast.
    chosen : mapping from a task key to a list of names
        ``Selection.chosen`` (of one table, the key None), or sets read
        back from its file.

    Returns
    -------
    pandas.DataFrame or dict
        One table, or a dict of tables by task key, in the order of ``data``.

    Raises
    ------
    ValueError
        For a task without a chosen set, or a chosen name the table lacks.

    Examples
    --------
    >>> import pandas as pd
    >>> from zavmodel.selection import chosen_tables
    >>> table = pd.DataFrame({"a": [1.0], "b": [2.0], "flow": [3.0]})
    >>> list(chosen_tables(table, "flow", {None: ["b"]}).columns)
    ['b', 'flow']
    """
    names = set(_listed(predictands))
    if isinstance(data, pd.DataFrame):
        items: list[tuple[Hashable, pd.DataFrame]] = [(None, data)]
    elif isinstance(data, Mapping):
        items = list(data.items())
    else:
        raise TypeError(f"data must be a pandas DataFrame or a mapping of them, got {type(data).__name__}")
    out = {}
    for key, table in items:
        if key not in chosen:
            raise ValueError(f"no chosen predictors for {'the table' if key is None else f'task {key!r}'}: "
                             f"give every task its set")
        lacking = [p for p in chosen[key] if p not in table.columns]
        if lacking:
            raise ValueError(f"{'the table' if key is None else f'task {key!r}'} lacks the chosen "
                             f"predictors {lacking!r}")
        keep = set(chosen[key]) | names
        out[key] = table[[c for c in table.columns if c in keep]]
    return out[None] if isinstance(data, pd.DataFrame) else out


# ------------------------------------------------------------- the checks


def _frame(table: Any, period_dim: Hashable | None) -> pd.DataFrame:
    """A table of the collection as a DataFrame (one given as one, as it is)."""
    if isinstance(table, pd.DataFrame):
        return table
    raw = read_table(table, period_dim=period_dim)
    return pd.DataFrame(raw.values, index=raw.periods, columns=raw.variables)


def _prepare(collection: Collection, predictands: list[Hashable], candidates: Sequence[Hashable],
             always: Sequence[Hashable], max_missing: float, max_predictors: int, exclude: int, nested: bool,
             seed: int, period_dim: Hashable | None = None) -> tuple[list[_Task], pd.DataFrame]:
    """Each table's pool checked before any fit."""
    if not len(collection):
        raise ValueError("data is an empty collection: give at least one table")
    items = [(collection.key(i), _frame(t, period_dim)) for i, t in enumerate(collection.tables)]
    seeds = [seed] if collection.single else [task_seed(seed, i) for i in range(len(items))]
    if isinstance(candidates, (str, bytes)) or not isinstance(candidates, Sequence):
        raise TypeError(f"candidates must be a list of names, got {candidates!r}")
    pool, kept = list(candidates), list(always)
    if not pool:
        raise ValueError("candidates is empty: name at least one candidate predictor")
    twice = sorted({str(c) for c in pool if pool.count(c) > 1})
    if twice:
        raise ValueError(f"candidates names {', '.join(twice)} more than once: list each candidate once")
    if len(set(kept)) != len(kept):
        raise ValueError(f"always names a predictor more than once: {kept!r}")
    if not predictands or len(set(predictands)) != len(predictands):
        raise ValueError(f"predictands must name distinct variables, got {predictands!r}")
    clash = [c for c in pool if c in set(predictands)]
    if clash:
        raise ValueError(f"candidates names the predictands {clash!r}: a predictand cannot predict itself; "
                         f"drop it from the candidates")
    both = [c for c in pool if c in set(kept)]
    if both:
        raise ValueError(f"{both!r} are in always and among the candidates: always predictors are in every "
                         f"set; drop them from the candidates")
    if [p for p in kept if p in set(predictands)]:
        raise ValueError("always names a predictand: a predictand cannot predict itself")
    if len(kept) > max_predictors:
        raise ValueError(f"always names {len(kept)} predictors but max_predictors is {max_predictors}: "
                         f"raise max_predictors")
    tasks, skipped = [], []
    for (key, table), task_seed_ in zip(items, seeds):
        where = "the table" if key is None else f"task {key!r}"
        lacking = [p for p in [*predictands, *kept] if p not in table.columns]
        if lacking:
            raise ValueError(f"{where} lacks {lacking!r} (predictands and always are in every table)")
        if not table.index.is_unique:
            raise ValueError(f"{where}'s index repeats periods: the search needs one row per period")
        for p in kept:
            reason = _unusable(table[p], max_missing)
            if reason:
                raise ValueError(f"always predictor {p!r} of {where} is {reason}: it cannot stay in every set")
        usable = []
        for c in pool:
            reason = "absent" if c not in table.columns else _unusable(table[c], max_missing)
            if reason:
                skipped.append(dict(task=key, candidate=c, reason=reason))
            else:
                usable.append(c)
        largest = min(max_predictors, len(kept) + len(usable)) + len(predictands)
        n = len(table) - (1 + 2 * exclude if nested else 0)
        least = largest + 3 + 2 * exclude
        if n < least:
            raise ValueError(f"{where} has {len(table)} periods, but a hindcast of {largest} variables needs "
                             f"at least {least}{' in each nested fold' if nested else ''}; lower "
                             f"max_predictors or give more periods")
        tasks.append(_Task(key, table[[c for c in table.columns if c in set(predictands) | set(kept) | set(usable)]],
                           predictands, usable, kept, task_seed_))
    absent = [c for c in pool if sum(r["candidate"] == c and r["reason"] == "absent" for r in skipped) == len(items)]
    if absent:
        raise ValueError(f"candidates {absent!r} are in no table (columns of the first: "
                         f"{list(items[0][1].columns)!r})")
    return tasks, pd.DataFrame(skipped, columns=["task", "candidate", "reason"])


def _unusable(column: pd.Series, max_missing: float) -> str:
    values = pd.to_numeric(column, errors="coerce")
    present = values.dropna()
    if len(present) and present.nunique() <= 1:
        return f"constant ({present.iloc[0]!r} wherever recorded)"
    missing = 1.0 - len(present) / max(len(values), 1)
    if missing > max_missing:
        return f"missing in {len(values) - len(present)} of {len(values)} periods (more than max_missing={max_missing})"
    return ""


# ----------------------------------------------------------------- scores


def _pointwise(task: _Task, predictors: tuple[Hashable, ...], s: _Settings, *, parallel: Any = None) -> _Float:
    """Each period's score of the set, hindcast with the task's seed."""
    key = frozenset(predictors)
    if key in task.scores:
        return task.scores[key]
    columns = task.columns(predictors)
    model = dataclasses.replace(model_for_table(s.model, pd.Index(columns, tupleize_cols=False)), seed=task.seed)
    if not predictors:
        out = _climatology(task, model, s)
    else:
        options = dict(s.options)
        if parallel is not None:
            options["parallel"] = parallel
        hindcast = leave_one_out(task.frame[columns], task.predictands, model, progress=False,
                                 exclude=s.exclude, **options)
        out = _from_hindcast(hindcast, s.criterion)
    task.scores[key] = out
    return out


def _from_hindcast(hindcast: xr.Dataset, criterion: str) -> _Float:
    if criterion == "log_score":
        values = hindcast["log_density"].transpose("period", "variable").values
    else:
        from zavmodel.scores import crps_censored

        values = -crps_censored(hindcast["observed"].transpose("period", "variable").values,
                                hindcast["forecast"].transpose("period", "variable", "member").values,
                                hindcast["left_limit"].values, hindcast["right_limit"].values)
    return _summed(values)


def _summed(values: _Float) -> _Float:
    """The sum over the predictands of each period's scores; NaN where none
    was recorded."""
    recorded = np.isfinite(values) | np.isneginf(values)
    return np.where(recorded.any(axis=1), np.where(recorded, values, 0.0).sum(axis=1), np.nan)


def _climatology(task: _Task, model: Model, s: _Settings) -> _Float:
    """The empty set: each period's predictands from a fit of the predictands
    alone on the other periods, with the fold seeds of the task's hindcasts."""
    frame = task.frame[task.predictands]
    n = len(frame)
    values = np.full((n, len(task.predictands)), np.nan)
    positions = np.arange(n)
    for t in range(n):
        fold = dataclasses.replace(model, seed=derive_seeds(task.seed, t, 1)[0])
        fit = fold.fit(frame[np.abs(positions - t) > s.exclude], progress=False)
        row = frame.iloc[[t]]
        if s.criterion == "log_score":
            for j, p in enumerate(task.predictands):
                if pd.notna(row[p].iloc[0]):
                    values[t, j] = float(fit.log_density(row, p, given=[]).values[0])
        else:
            from zavmodel.scores import crps_censored

            members = fit.climatology().transpose("variable", "member").values
            limits = fit.limits
            values[t] = -crps_censored(row.to_numpy(dtype=float)[0], members,
                                       limits["left"].to_numpy(dtype=float), limits["right"].to_numpy(dtype=float))
    return _summed(values)


@dataclass(frozen=True)
class _Compared:
    elpd: float
    se: float
    dse: float  # of the paired difference against the best set, or the reference


def _compared(scores: Mapping[str, _Float], reference: str | None = None) -> dict[str, _Compared]:
    """``arviz_stats.compare`` of the sets' pointwise scores over the periods
    scored by all: the summed score, its standard error and that of the
    paired difference against the best set (or ``reference``), by name."""
    from arviz_stats import ELPDData
    from arviz_stats import compare as arviz_compare  # type: ignore[attr-defined]  # exported lazily

    stacked = np.stack(list(scores.values()))
    common = np.isfinite(stacked).all(axis=0)
    # arviz_stats 1.0 requires the kind of estimate; later releases take none.
    kind: dict[str, Any] = {"kind": "loo"} if "kind" in inspect.signature(ELPDData).parameters else {}
    entries = {}
    for name, values in scores.items():
        v = values[common]
        entries[name] = ELPDData(elpd=float(v.sum()), se=float(math.sqrt(len(v) * np.var(v))), p=0.0,
                                 n_samples=0, n_data_points=len(v), scale="log", warning=False, good_k=math.nan,
                                 elpd_i=xr.DataArray(v, dims=["period"]), **kind)
    if len(entries) == 1:
        return {name: _Compared(e.elpd, e.se, 0.0) for name, e in entries.items()}
    with warnings.catch_warnings():
        # Its note on selection by chance: the nested search measures that.
        warnings.simplefilter("ignore")
        table = arviz_compare(entries, method="pseudo-BMA", reference=reference,  # type: ignore[no-untyped-call]
                             round_to="none")
    records = table[["elpd", "se", "dse"]].to_dict("index")
    return {str(name): _Compared(float(r["elpd"]), float(r["se"]), float(r["dse"])) for name, r in records.items()}


# ----------------------------------------------------------------- search


def _search_unit(s: _Settings, task: _Task, handle: Task) -> tuple[pd.DataFrame, tuple[Hashable, ...]]:
    """One task's search, run by the execution: its hindcasts one after the
    other where tasks run side by side."""
    return _search(task, s, parallel=False if handle.workers > 1 else None)


def _search(task: _Task, s: _Settings, *, parallel: Any = None) -> tuple[pd.DataFrame, tuple[Hashable, ...]]:
    """The search on one table: the path, and the chosen set."""
    start = task.ordered(task.always)
    steps: list[tuple[int, tuple[Hashable, ...], bool]] = []  # (step, set, accepted)
    room = s.max_predictors - len(start)
    if s.search == "exhaustive":
        for size in range(room + 1):
            for extra in itertools.combinations(task.pool, size):
                steps.append((size, task.ordered((*start, *extra)), True))
        for _, predictors, _ in steps:
            _pointwise(task, predictors, s, parallel=parallel)
    else:
        current = start
        _pointwise(task, current, s, parallel=parallel)
        steps.append((0, current, True))
        step = 0
        while len(current) < s.max_predictors:
            additions = [task.ordered((*current, c)) for c in task.pool if c not in current]
            if not additions:
                break
            step += 1
            scored = {_name(a): _pointwise(task, a, s, parallel=parallel) for a in additions}
            table = _compared({_name(current): task.scores[frozenset(current)], **scored}, reference=_name(current))
            best = max(additions, key=lambda a: table[_name(a)].elpd)
            gain = table[_name(best)].elpd - table[_name(current)].elpd
            better = gain > s.tolerance * table[_name(best)].dse and gain > 0
            steps += [(step, a, better and a == best) for a in additions]
            if not better:
                break
            current = best
    everything = _compared({_name(p): task.scores[frozenset(p)] for _, p, _ in steps})
    top = max(everything.values(), key=lambda c: c.elpd).elpd
    eligible = [p for _, p, accepted in steps if accepted]
    within = [p for p in eligible if top - everything[_name(p)].elpd <= s.tolerance * everything[_name(p)].dse]
    chosen = min(within, key=lambda p: (len(p), -everything[_name(p)].elpd))
    rows = []
    for step, predictors, accepted in steps:
        r = everything[_name(predictors)]
        rows.append(dict(step=step, predictors=predictors, n_predictors=len(predictors), score=r.elpd, se=r.se,
                         diff=r.elpd - top, dse=r.dse, accepted=accepted, chosen=predictors == chosen))
    return pd.DataFrame(rows), chosen


def _name(predictors: tuple[Hashable, ...]) -> str:
    return repr(predictors)


# ----------------------------------------------------------------- nested


def _inner_search(shared: tuple[_Task, _Settings], t: int, handle: Task) -> tuple[Hashable, ...]:
    """The set the search chooses on the task's table without period t (and
    its ``exclude`` block), its hindcasts in this thread."""
    task, s = shared
    kept = task.frame[np.abs(np.arange(len(task.frame)) - t) > s.exclude]
    sub = _Task(task.key, kept, task.predictands, task.pool, task.always, task.seed)
    return _search(sub, s, parallel=False)[1]


def _nested(task: _Task, s: _Settings, chosen: tuple[Hashable, ...],
            threads: int | None) -> tuple[dict[str, Any], pd.DataFrame]:
    """The procedure cross-validated: for each period the search rerun
    without it (and its ``exclude`` block), the period scored by the set it
    chose."""
    n = len(task.frame)
    sets = Execution(parallel=True, threads=threads, progress=False).run(
        _inner_search, range(n), (task, s), desc="nested selection", unit="periods").results
    nested = np.array([_pointwise(task, p, s)[t] for t, p in enumerate(sets)])
    table = _compared({"chosen": _pointwise(task, chosen, s), "nested": nested,
                       "climatology": _pointwise(task, (), s)}, reference="climatology")
    optimism = _compared({"chosen": _pointwise(task, chosen, s), "nested": nested}, reference="nested")
    chosen_, nested_, climatology = table["chosen"], table["nested"], table["climatology"]
    row = dict(task=task.key, n_periods=int(np.isfinite(nested).sum()),
               chosen=chosen_.elpd, chosen_se=chosen_.se, nested=nested_.elpd, nested_se=nested_.se,
               climatology=climatology.elpd, climatology_se=climatology.se,
               chosen_gain=chosen_.elpd - climatology.elpd, chosen_gain_se=chosen_.dse,
               nested_gain=nested_.elpd - climatology.elpd, nested_gain_se=nested_.dse,
               optimism=optimism["chosen"].elpd - optimism["nested"].elpd, optimism_se=optimism["chosen"].dse)
    folds = pd.DataFrame(dict(task=[task.key] * n, period=list(task.frame.index), predictors=sets))
    return row, folds
