"""The model as most users call it: labelled tables in, labelled results out.

    >>> from zavmodel import Model
    >>> fit = Model(burn_in=500, chain_length=2500, seed=1, left={"flow": 0.5},
    ...             transform={"flow": "boxcox"}).fit(df)
    >>> fit.posterior                        # xarray.Dataset: mu, cov by chain, draw, variable
    >>> fit.forecast(cases)                  # xarray.DataArray (case, member, variable)
    >>> fit.log_density(cases, "flow", given=["rain"])
    >>> fit.diagnostics()                    # split R-hat, bulk and tail ESS per parameter

:class:`Model` holds the settings; :meth:`Model.fit` reads, flags and checks
the table (:mod:`zavmodel.model._tables`), fits each variable's transform and takes
the table to the transformed scale, runs ``chains`` independent chains of the
core (:class:`zavmodel._core.Chain`) on threads (:mod:`zavmodel.model._chains`),
checks their convergence (:mod:`zavmodel.diagnostics`), and returns a :class:`FittedModel`, which keeps
each chain's core to forecast from. The chains run on the transformed scale;
forecasts, climatologies and densities come back in the data's own units.

Chain c is seeded from the model's seed through
``numpy.random.SeedSequence(seed, spawn_key=(c,))`` (:func:`chain_seeds`): the
core's ``random_seed`` and a separate ``order_seed`` for the order in which
each sweep visits the variables, so a fit is reproducible bit for bit from its
seed, whatever the number of threads, and adding chains leaves the first ones
as they were.
"""

from __future__ import annotations

import dataclasses
import functools
import math
import threading
from collections.abc import Callable, Hashable, Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, cast

import numpy as np
import pandas as pd
import xarray as xr
from numpy.typing import ArrayLike, NDArray

from zavmodel import _core
from zavmodel._flags import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED
from zavmodel._memory import check_run, check_size
from zavmodel._progress import check_progress
from zavmodel._seeds import chain_seeds, climatology_rng, master_seed
from zavmodel._typing import CoreLines, ProgressOption, TableLike
from zavmodel._validation import check_bool
from zavmodel._verification import censored_probability
from zavmodel.diagnostics import _engine as diagnostics
from zavmodel.model._chains import Relay, chain_threads, check_samples, core_log, run_chains, wandered_off
from zavmodel.model._tables import (
    Table,
    check_fittable,
    fit_transforms,
    flag_table,
    label_text,
    labels_text,
    read_table,
    resolve_transforms,
    transform_table,
)
from zavmodel.transforms._maps import NoTransform, Transform

if TYPE_CHECKING:
    from zavmodel.model._settings import Model

__all__ = ["FittedModel", "FoldResult", "fit_table", "fold_table"]

# The statistics the automatic convergence checks compute (ess_tail is left
# to diagnostics()).
_CHECKED = ("r_hat", "ess_bulk")


@dataclasses.dataclass(frozen=True)
class _Run:
    """What the chains of one fit share: the model, the table in the data's
    units and on the chains' scales, the fitted transforms, the seeds and
    the execution settings."""

    model: Model
    data_table: Table
    table: Table
    transforms: list[Transform]
    seed: int
    seeds: list[tuple[int, int]]
    relays: list[Relay]
    logs: list[tuple[bool, Callable[[str], None] | None]]
    workers: int

    def chain(self, c: int) -> _core.Chain:
        """Chain c's core, seeded and made, not yet run."""
        random_seed, order_seed = self.seeds[c]
        quiet, log = self.logs[c]
        m = self.model
        return _core.Chain(self.table.n_variables, m.burn_in, m.chain_length, random_seed,
                           order_seed=order_seed, quiet=quiet, log=log, progress=self.relays[c])

    def fitted(self, chains: list[_core.Chain], mu: NDArray[np.float64],
               cov: NDArray[np.float64]) -> FittedModel:
        """The fit of the chains' kept samples, its convergence checked."""
        fit = FittedModel._new(self.model, self.table, self.seed, self.seeds, chains, self.relays, mu, cov,
                               data_table=self.data_table, transforms=self.transforms)
        if self.model.check_convergence and fit._mixes_slowly():
            # The table names the worst parameters.
            diagnostics.check_convergence(fit._parameter_diagnostics(_CHECKED), what="the fit")
        return fit


def _prepare(model: Model, data_table: Table, threads: int | None, progress: ProgressOption,
             core_lines: CoreLines) -> _Run:
    check_progress(progress)
    workers = chain_threads(threads, model.chains)
    logs = [core_log(core_lines, c) for c in range(model.chains)]
    check_fittable(data_table)
    transforms = fit_transforms(data_table, resolve_transforms(model.transform, data_table.variables))
    table = transform_table(data_table, transforms)
    if table is not data_table:
        check_fittable(table, what="the transformed data")
    seed = master_seed(model.seed)
    return _Run(model, data_table, table, list(transforms), seed, chain_seeds(seed, model.chains),
                [Relay() for _ in range(model.chains)], logs, workers)


def fit_table(model: Model, data_table: Table, *, threads: int | None = None, progress: ProgressOption = True,
              core_lines: CoreLines = "discard") -> FittedModel:
    """Fit ``model`` to a table already flagged in the data's units
    (:func:`zavmodel.model._tables.flag_table`): :meth:`Model.fit` without
    reading and flagging, for many fits of slices of one flagged table (the
    folds of a hindcast). The table is checked as :meth:`Model.fit` checks it."""
    check_run("the fit", model, data_table.n_variables)
    run = _prepare(model, data_table, threads, progress, core_lines)
    table = run.table

    def work(c: int) -> tuple[_core.Chain, NDArray[np.float64], NDArray[np.float64]]:
        chain = run.chain(c)
        mu, cov = chain.sample(table.values, table.flags, table.left, table.right)
        return chain, mu, cov

    runs = run_chains(work, run.relays, run.workers, model.chains * model.chain_length, "zavmodel fit",
                       progress)
    mu, cov = np.stack([r[1] for r in runs]), np.stack([r[2] for r in runs])
    check_samples(mu, cov, table)
    return run.fitted([r[0] for r in runs], mu, cov)


@dataclasses.dataclass(frozen=True)
class FoldResult:
    """A fold's fit and its outputs for the held-out case, in the data's units."""

    fit: FittedModel
    forecast: xr.DataArray
    climatology: xr.DataArray
    log_density: NDArray[np.float64]


def fold_table(model: Model, data_table: Table, case: Table, recorded: Table,
               densities: Sequence[tuple[int, list[int] | None]], *, threads: int | None = None,
               core_lines: CoreLines = "discard") -> FoldResult:
    """A hindcast fold: :func:`fit_table` of ``data_table``, the forecast of
    ``case`` (one period, flagged in the data's units, the predictands
    missing), the fit's climatology and, for each ``(target, given)`` of
    ``densities`` (variable positions; ``given`` None: every other
    variable), the log density of the ``recorded`` case's value of
    ``target`` -- each chain's share in one call of its core
    (:meth:`zavmodel._core.Chain.fold`), without the interpreter lock. The
    numbers are those of :func:`fit_table`, ``FittedModel._forecast_table``,
    :meth:`FittedModel.climatology` and ``FittedModel._log_density_table``
    with the same seed."""
    n_members = model.chains * max(model.chain_length - 2 * model.burn_in, 0)
    check_run("a fold", model, data_table.n_variables, 4.0 * n_members * data_table.n_variables,
              f"{n_members} members x {data_table.n_variables} variables, forecast and climatology")
    run = _prepare(model, data_table, None if threads is None else threads, False, core_lines)
    table = run.table
    n = table.n_variables
    requests = [(t, [j for j in range(n) if j != t] if g is None else list(g)) for t, g in densities]
    on_scale = transform_table(case, run.transforms, what="cases")
    held_out = transform_table(recorded, run.transforms, what="cases")
    members = max(model.chain_length - 2 * model.burn_in, 0)

    def work(c: int) -> tuple[_core.Chain, dict[str, Any]]:
        chain = run.chain(c)
        noise = climatology_rng(run.seed, c).standard_normal((members, n))
        return chain, chain.fold(table.values, table.flags, table.left, table.right, on_scale.values[:, 0],
                                 on_scale.flags[:, 0], noise, held_out.values[:, 0], held_out.flags[:, 0],
                                 requests)

    runs = run_chains(work, run.relays, run.workers, model.chains * model.chain_length, "zavmodel fold",
                       False)
    outs = [r[1] for r in runs]
    for c, out in enumerate(outs):
        if out["invalid"] >= 0:
            raise wandered_off(table, c, out["invalid"])
    fit = run.fitted([r[0] for r in runs], np.stack([o["mu"] for o in outs]),
                     np.stack([o["cov"] for o in outs]))
    forecast = fit._forecast_members(case, np.concatenate([o["forecast"] for o in outs])[None], censor=True)
    climatology = fit._climatology_members(np.concatenate([o["climatology"] for o in outs]), censor=True)
    sums = np.stack([o["log_density_sums"] for o in outs])
    log_density = np.logaddexp.reduce(sums, axis=0) - math.log(model.chains * members)
    for k, (target, _) in enumerate(requests):
        log_density[k] += fit._log_jacobian(recorded, target)[0]
    return FoldResult(fit, forecast.isel(case=0, drop=True), climatology, log_density)


def _coordinate(index: pd.Index, dim: str) -> xr.Coordinates | dict[str, Any]:
    """``index`` as the coordinate of ``dim``, whatever the index's own name."""
    if isinstance(index, pd.MultiIndex):
        return xr.Coordinates.from_pandas_multiindex(index, dim)
    return {dim: index.rename(dim)}


class FittedModel:
    """A fitted :class:`Model`: the kept samples by name, the fitted
    transforms, and each chain's core to forecast from.

    Attributes
    ----------
    model : Model
        The settings of the fit.
    seed : int
        The seed the fit used (drawn afresh when the model's was None):
        ``dataclasses.replace(fit.model, seed=fit.seed).fit(data)`` repeats it.
    chain_seeds : list of (random_seed, order_seed)
        What each chain's core was seeded with (:func:`chain_seeds`).
    data_table : zavmodel.model._tables.Table
        The flagged table in the data's units (censored cells at their limit).
    table : zavmodel.model._tables.Table
        The table the chains ran on: ``data_table`` with each variable's
        values and limits on its transformed scale (``data_table`` itself
        when no variable is transformed).
    posterior : xarray.Dataset
        ``mu`` (chain, draw, variable) and ``cov`` (chain, draw, variable,
        variable2): every kept sample of every chain, draw d being chain
        iteration ``burn_in + d``. They are the mean and covariance of the
        variables on their transformed scales (see :attr:`transforms`).

    Examples
    --------
    >>> from zavmodel import Model
    >>> from zavmodel.datasets import example_table
    >>> table = example_table(missing=True, left=-1.0)
    >>> fit = Model(burn_in=50, chain_length=300, chains=2, seed=1, left={"flow": -1.0},
    ...             check_convergence=False).fit(table, progress=False)
    >>> fit.variables.tolist(), fit.periods[[0, -1]].tolist()
    (['rain', 'flow'], [1991, 2020])
    >>> fit.n_chains, fit.n_draws, fit.n_members
    (2, 250, 200)
    >>> fit.limits
          left  right
    rain  -inf    inf
    flow  -1.0    inf
    >>> dict(fit.posterior.sizes)
    {'chain': 2, 'draw': 250, 'variable': 2, 'variable2': 2}
    """

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        raise TypeError("a FittedModel is made by Model.fit; it is not constructed directly")

    @classmethod
    def _new(cls, model: Model, table: Table, seed: int, chain_seeds: list[tuple[int, int]],
             cores: list[_core.Chain], relays: list[Relay], mu: NDArray[np.float64],
             cov: NDArray[np.float64], *, data_table: Table | None = None,
             transforms: Sequence[Transform] | None = None) -> FittedModel:
        self = cls.__new__(cls)
        self._setup(model, table, seed, chain_seeds, cores, relays, mu, cov, data_table, transforms)
        return self

    def _setup(self, model: Model, table: Table, seed: int, chain_seeds: list[tuple[int, int]],
               cores: list[_core.Chain], relays: list[Relay], mu: NDArray[np.float64], cov: NDArray[np.float64],
               data_table: Table | None, transforms: Sequence[Transform] | None) -> None:
        self.model = model
        self.table = table
        self.data_table = table if data_table is None else data_table
        self._transforms = list(transforms) if transforms is not None \
            else [NoTransform()] * table.n_variables
        # Positions of the variables on a scale of their own.
        self._transformed = [j for j, t in enumerate(self._transforms) if type(t) is not NoTransform]
        self.seed = seed
        self.chain_seeds = chain_seeds
        self._cores = cores
        self._relays = relays
        # One call at a time: a call points the cores' progress relays at its bar.
        self._lock = threading.Lock()
        self._statistics: dict[str, NDArray[np.float64]] = {}
        # The kept samples; posterior labels them when first asked for (a
        # hindcast's folds seldom are).
        self._mu, self._cov = mu, cov

    @functools.cached_property
    def posterior(self) -> xr.Dataset:
        """``mu`` (chain, draw, variable) and ``cov`` (chain, draw, variable,
        variable2): every kept sample of every chain, on the variables'
        transformed scales, draw d being chain iteration ``burn_in + d``.

        Examples
        --------
        >>> from zavmodel import Model
        >>> from zavmodel.datasets import example_table
        >>> table = example_table()
        >>> fit = Model(burn_in=50, chain_length=300, chains=2, seed=1,
        ...             check_convergence=False).fit(table, progress=False)
        >>> dict(fit.posterior.sizes)
        {'chain': 2, 'draw': 250, 'variable': 2, 'variable2': 2}
        """
        variables = self.table.variables
        mu, cov = self._mu, self._cov
        posterior = xr.Dataset(
            {"mu": (("chain", "draw", "variable"), mu),
             "cov": (("chain", "draw", "variable", "variable2"), cov)},
            coords={"chain": np.arange(mu.shape[0]), "draw": np.arange(mu.shape[1]),
                    **_coordinate(variables, "variable"), **_coordinate(variables, "variable2")})
        if self._transformed:
            # Saved with the samples (to_netcdf), so they say on which scale they are.
            posterior.attrs["transforms"] = "; ".join(
                f"{variables[j]}: {self._transforms[j]!r}" for j in self._transformed)
        return posterior

    # ----------------------------------------------------------------- shape

    @property
    def variables(self) -> pd.Index:
        """The variables' names, in the table's column order.

        Examples
        --------
        >>> from zavmodel import Model
        >>> from zavmodel.datasets import example_table
        >>> table = example_table(missing=True)
        >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, left={"flow": -3.0},
        ...               check_convergence=False)
        >>> fit = model.fit(table, progress=False)
        >>> fit.variables.tolist()
        ['rain', 'flow']
        """
        return self.table.variables

    @property
    def periods(self) -> pd.Index:
        """The fitted table's index.

        Examples
        --------
        >>> from zavmodel import Model
        >>> from zavmodel.datasets import example_table
        >>> table = example_table(missing=True)
        >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, left={"flow": -3.0},
        ...               check_convergence=False)
        >>> fit = model.fit(table, progress=False)
        >>> fit.periods[[0, -1]].tolist()
        [1991, 2020]
        """
        return self.table.periods

    @property
    def flags(self) -> pd.DataFrame:
        """The flag of every cell the chains ran on, one row per period.

        Examples
        --------
        >>> from zavmodel import Model
        >>> from zavmodel.datasets import example_table
        >>> table = example_table(missing=True)
        >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, left={"flow": -3.0},
        ...               check_convergence=False)
        >>> fit = model.fit(table, progress=False)
        >>> fit.flags.loc[1995].tolist()          # flow is missing in 1995
        [1, 3]
        """
        return self.table.flag_frame()

    @property
    def limits(self) -> pd.DataFrame:
        """The ``left`` and ``right`` limit of each variable in the data's
        units (-inf / inf: none); ``fit.table.limit_frame()`` gives them on
        the transformed scales.

        Examples
        --------
        >>> from zavmodel import Model
        >>> from zavmodel.datasets import example_table
        >>> table = example_table(missing=True)
        >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, left={"flow": -3.0},
        ...               check_convergence=False)
        >>> fit = model.fit(table, progress=False)
        >>> fit.limits.loc["flow"].tolist()
        [-3.0, inf]
        """
        return self.data_table.limit_frame()

    @property
    def transforms(self) -> pd.Series:
        """Each variable's transform, its parameters fitted or as given
        (``NoTransform()`` for a variable fitted as it is). A fitted
        transform's ``fit_info`` holds the location and scale of the normal
        it was fitted with and the maximised log-likelihood.

        Examples
        --------
        >>> from zavmodel import Model
        >>> from zavmodel.datasets import example_table
        >>> table = example_table(missing=True)
        >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, left={"flow": -3.0},
        ...               check_convergence=False)
        >>> fit = model.fit(table, progress=False)
        >>> fit.transforms.tolist()
        [NoTransform(), NoTransform()]
        """
        return pd.Series(self._transforms, index=self.variables, name="transform", dtype=object)

    @property
    def n_chains(self) -> int:
        """The number of chains, ``model.chains``.

        Examples
        --------
        >>> from zavmodel import Model
        >>> from zavmodel.datasets import example_table
        >>> table = example_table(missing=True)
        >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, left={"flow": -3.0},
        ...               check_convergence=False)
        >>> fit = model.fit(table, progress=False)
        >>> fit.n_chains
        2
        """
        return self.model.chains

    @property
    def n_draws(self) -> int:
        """Kept samples per chain, ``chain_length - burn_in``.

        Examples
        --------
        >>> from zavmodel import Model
        >>> from zavmodel.datasets import example_table
        >>> table = example_table(missing=True)
        >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, left={"flow": -3.0},
        ...               check_convergence=False)
        >>> fit = model.fit(table, progress=False)
        >>> fit.n_draws                  # chain_length - burn_in
        250
        """
        return self.model.chain_length - self.model.burn_in

    @property
    def n_members(self) -> int:
        """Forecast or climatology members per chain, ``chain_length - 2 * burn_in``.

        Examples
        --------
        >>> from zavmodel import Model
        >>> from zavmodel.datasets import example_table
        >>> table = example_table(missing=True)
        >>> model = Model(burn_in=50, chain_length=300, chains=2, seed=1, left={"flow": -3.0},
        ...               check_convergence=False)
        >>> fit = model.fit(table, progress=False)
        >>> fit.n_members                # chain_length - 2 * burn_in
        200
        """
        return self.model.chain_length - 2 * self.model.burn_in

    def __repr__(self) -> str:
        t = self.table
        def counts(flag: int, label: str) -> str:
            per = t.count(flag)
            per = per[per > 0]
            if per.empty:
                return f"0 {label}"
            detail = ", ".join(f"{k!r}: {v}" for k, v in list(per.items())[:5])
            return f"{int(per.sum())} {label} ({detail}{', ...' if len(per) > 5 else ''})"
        names = ", ".join(repr(v) for v in list(t.variables)[:8]) + (", ..." if t.n_variables > 8 else "")
        m = self.model
        scales = ""
        if self._transformed:
            shown = ", ".join(f"{label_text(t.variables[j])}: {self._transforms[j]!r}"
                              for j in self._transformed[:8])
            more = ", ..." if len(self._transformed) > 8 else ""
            scales = f"  transforms: {shown}{more} (posterior mu and cov on these scales)\n"
        return (f"<FittedModel: {t.n_variables} variables ({names}) over {t.n_periods} periods\n"
                f"  cells: {counts(LEFTCENSORED, 'left-censored')}, "
                f"{counts(RIGHTCENSORED, 'right-censored')}, {counts(MISSING, 'missing')}\n"
                f"{scales}"
                f"  {m.chains} chains x {self.n_draws} draws (burn_in={m.burn_in}, "
                f"chain_length={m.chain_length}), {self.n_members} forecast members per chain, "
                f"seed={self.seed}>")

    def __reduce__(self) -> Any:
        raise TypeError("a FittedModel holds its chains' running cores and cannot be pickled; "
                        "save fit.posterior (an xarray.Dataset, e.g. with to_netcdf) instead")

    # ------------------------------------------------------------------ cases

    def _cases(self, cases: TableLike, flags: TableLike | None) -> Table:
        """Cases read, matched to the fitted variables by name and flagged
        with the fitted limits, in the data's units."""
        if isinstance(cases, pd.Series) or (isinstance(cases, Mapping) and all(
                np.ndim(v) == 0 for v in cases.values())):
            cases = pd.DataFrame([cases])
        elif not isinstance(cases, (pd.DataFrame, xr.Dataset, xr.DataArray)) and np.ndim(cast(ArrayLike, cases)) == 1:
            cases = np.asarray(cases)[None, :]
        raw = read_table(cases, what="cases")
        labelled = isinstance(cases, (pd.DataFrame, Mapping, xr.Dataset, xr.DataArray))
        fitted = self.variables
        if labelled:
            missing = [v for v in fitted if v not in set(raw.variables)]
            extra = [v for v in raw.variables if v not in set(fitted)]
            if missing or extra:
                raise ValueError(
                    "the columns of cases differ from the fitted variables: "
                    + "; ".join(part for part in (
                        f"missing {labels_text(missing, 10)}" if missing else "",
                        f"not fitted {labels_text(extra, 10)}" if extra else "") if part)
                    + f". Give one column per fitted variable ({labels_text(fitted, 10)}), "
                      "NaN where a value is to be forecast")
            order = raw.variables.get_indexer(fitted)
            raw = raw._replace(values=raw.values[:, order], variables=fitted)
        elif raw.values.shape[1] != len(fitted):
            raise ValueError(f"cases has {raw.values.shape[1]} columns for {len(fitted)} fitted "
                             f"variables; give one column per variable, in the fitted order")
        else:
            raw = raw._replace(variables=fitted)
        if raw.values.shape[0] == 0:
            raise ValueError("cases has no rows: give one row per case")
        return flag_table(raw, self.data_table.left, self.data_table.right, flags, what="cases")

    def _on_chain_scale(self, cases: Table) -> Table:
        return transform_table(cases, self._transforms, what="cases")

    def _to_data_units(self, values: NDArray[np.float64]) -> NDArray[np.float64]:
        """Members (..., variable) from the chains' scales back to the data's
        units. Normal draws beyond the range of a transform's inverse (below
        -1/λ for a Box-Cox transform with λ > 0) go to the edge of its
        domain, e.g. 0 for a Box-Cox transform."""
        for j in self._transformed:
            values[..., j] = self._transforms[j].inverse(values[..., j])
        return values

    def _case_coords(self, table: Table) -> xr.Coordinates | dict[str, Any]:
        return _coordinate(table.periods, "case")

    def _draws(self, values: NDArray[np.float64], dims: tuple[str, ...],
               coords: xr.Coordinates | dict[str, Any], name: str) -> xr.DataArray:
        """Members of the fit as a labelled array; ``values`` end with
        (member, variable), member m being drawn from draw
        ``burn_in + m % n_members`` of chain ``m // n_members``."""
        every: dict[Any, Any] = {**coords, "member": np.arange(values.shape[-2]),
                                **_coordinate(self.variables, "variable")}
        return xr.DataArray(values, dims=dims, coords=every, name=name)

    # -------------------------------------------------------------- forecasts

    def forecast(self, cases: TableLike, flags: TableLike | None = None, *, censor: bool = True,
                 threads: int | None = None, progress: ProgressOption = True) -> xr.DataArray:
        """Forecast members of every case.

        Parameters
        ----------
        cases : DataFrame, array, Series or mapping
            A DataFrame with the fitted variables as columns (in any order),
            a (cases, n) array in the fitted order, or one case as a Series
            or mapping by name. Observed cells are predictors, NaN cells are
            forecast; values at or beyond a variable's limits are censored
            predictors, as in the fit.
        flags : table of flags, optional
            Sets cells explicitly, as in :meth:`Model.fit`.
        censor : bool, default True
            Report members beyond a variable's limits at the limit (see
            the notes); False gives the draws as they are.
        threads : int, optional
            Threads the chains run on (default: one per chain, at most one
            per available core). Results do not depend on it.
        progress : bool or callable
            As in :meth:`Model.fit`.

        Returns
        -------
        xarray.DataArray
            (case, member, variable) with the cases' index and
            ``n_chains * n_members`` members, chain after chain: member m
            comes from draw ``burn_in + m % n_members`` of chain
            ``m // n_members``. Every variable is returned, in the data's
            units (drawn on its transformed scale and taken back); an
            observed predictor repeats its value. A draw beyond the range of
            a transform's inverse goes to the edge of its domain (0 for a
            Box-Cox transform with λ > 0).

        Raises
        ------
        ValueError
            Before any draw, for cases the model cannot take: columns that
            differ from the fitted variables, a case with nothing to
            forecast.

        Warns
        -----
        zavmodel.ConvergenceWarning
            With ``check_convergence`` on, naming the case and predictand
            whose ensemble has the smallest bulk effective size when it is
            below 400; ``diagnostics(forecasts=...)`` gives the whole table.

        Notes
        -----
        Members are censored at the variables' limits, in the data's units:
        a member below a left limit is reported at the limit ("at or below
        the limit": no flow, no rain, below detection), one above a right
        limit at that limit. ``censor=False`` gives the model's draws as they
        are, beyond the limits too. Either way the result carries the
        probability of each censored region, per case and variable, as the
        coordinates ``left_probability`` (of being at or below the left
        limit) and ``right_probability`` (at or above the right limit):
        the fraction of draws there, 0 for a variable without that limit
        (:func:`zavmodel.scores.censored_probability` computes them from
        any members).

        Each chain's core draws from its own random stream, which continues
        from call to call: the same calls in the same order after a fit with
        the same seed give the same members. A call stopped part way
        (Ctrl-C) keeps the kept samples but has moved the streams on.

        Examples
        --------
        >>> import numpy as np, pandas as pd
        >>> from zavmodel import Model
        >>> from zavmodel.datasets import example_table
        >>> table = example_table()
        >>> fit = Model(burn_in=50, chain_length=300, chains=2, seed=1,
        ...             check_convergence=False).fit(table)
        >>> cases = pd.DataFrame({"rain": [1.5, -0.4], "flow": [np.nan, np.nan]})
        >>> fc = fit.forecast(cases)
        >>> fc.sizes
        Frozen({'case': 2, 'member': 400, 'variable': 2})
        >>> fc.sel(variable="rain").values[:, :3]          # observed predictors repeat
        array([[ 1.5,  1.5,  1.5],
               [-0.4, -0.4, -0.4]])
        >>> fc["left_probability"].dims
        ('case', 'variable')
        """
        return self._forecast_table(self._cases(cases, flags), censor=check_bool("censor", censor),
                                    threads=threads, progress=progress)

    def _censored(self, out: NDArray[np.float64], censor: bool, dims: tuple[str, ...]) -> dict[str, Any]:
        """The probabilities of the censored regions of members (..., member,
        variable) as coordinates over ``dims``; the members censored at the
        limits in place when ``censor``."""
        left, right = self.data_table.left, self.data_table.right
        p_left, p_right = censored_probability(np.moveaxis(out, -2, -1), left, right)
        if censor and (np.isfinite(left).any() or np.isfinite(right).any()):
            np.clip(out, left, right, out=out)
        return {"left_probability": (dims, p_left), "right_probability": (dims, p_right)}

    def _forecast_table(self, data: Table, *, censor: bool = True, threads: int | None = None,
                        progress: ProgressOption = True) -> xr.DataArray:
        """:meth:`forecast` of cases already flagged in the data's units, with
        the fitted variables in the fitted order and the fitted limits."""
        nothing = np.flatnonzero(~(data.flags == MISSING).any(axis=0))
        if len(nothing):
            raise ValueError(f"case {labels_text([data.periods[i] for i in nothing.tolist()])} "
                             f"{'has' if len(nothing) == 1 else 'have'} a value for every variable, "
                             f"so there is nothing to forecast: set the variables to forecast to NaN")
        table = self._on_chain_scale(data)
        n_cases, f = table.n_periods, self.n_members
        n = self.table.n_variables
        check_size("the forecast", 2.0 * n_cases * self.n_chains * f * n,
                   f"{self.n_chains * f} members x {n} variables x {n_cases} cases")
        out = np.empty((n_cases, self.n_chains * f, self.table.n_variables))
        columns = [(np.ascontiguousarray(table.values[:, i]), np.ascontiguousarray(table.flags[:, i]))
                   for i in range(n_cases)]

        def run(c: int) -> None:
            chain = self._cores[c]
            for i, (predictors, pcm) in enumerate(columns):
                out[i, c * f:(c + 1) * f] = chain.forecast(predictors, pcm, table.left, table.right,
                                                           sweeps=chain.kept_samples)

        with self._lock:
            run_chains(run, self._relays, chain_threads(threads, self.n_chains),
                        self.n_chains * n_cases * self.n_draws, "zavmodel forecast", progress)
        return self._forecast_members(data, out, censor=censor, table=table)

    def _forecast_members(self, data: Table, out: NDArray[np.float64], *, censor: bool,
                          table: Table | None = None) -> xr.DataArray:
        """Forecast members (case, member, variable) drawn on the chains'
        scales for the cases ``data`` (in the data's units), labelled in
        the data's units (in place), with the convergence check of the
        forecast."""
        if table is None:
            table = self._on_chain_scale(data)
        if self._transformed:
            self._to_data_units(out)
            # Observed predictors repeat their values exactly, not as the
            # inverse of their transform.
            observed = data.flags.T == OBSERVED
            cases_, variables = np.nonzero(observed)
            out[cases_, :, variables] = data.values.T[observed][:, None]
        regions = self._censored(out, censor, ("case", "variable"))
        # The coordinates in one go: assigning them after is several times slower.
        coords = {**cast(dict[str, Any], dict(self._case_coords(table))), **regions}
        members = self._draws(out, ("case", "member", "variable"), coords, "forecast")
        if self.model.check_convergence and self._ensembles_mix_slowly(out):
            # The table names the worst case and predictand.
            table_ = self._ensemble_diagnostics(members, ("ess_bulk",))
            diagnostics.check_convergence(table_, what="the forecast")
        return members

    def _ensembles_mix_slowly(self, values: NDArray[np.float64]) -> bool:
        """Whether an ensemble of forecast members (case, member, variable)
        has a bulk effective size below the check's threshold; the ensembles
        of ``_ensemble_diagnostics`` (those whose members vary), from the
        arrays alone."""
        by_variable = np.ascontiguousarray(values.transpose(0, 2, 1))  # (case, variable, member)
        cases, variables = np.nonzero((by_variable != by_variable[..., :1]).any(axis=2))
        if not len(cases):
            return False
        ensembles = by_variable[cases, variables]
        ess = diagnostics.chain_statistics(
            ensembles.reshape(len(cases), self.n_chains, self.n_members), ("ess_bulk",))["ess_bulk"]
        return bool((ess < diagnostics.MIN_ESS_BULK).any())

    def climatology(self, *, censor: bool = True) -> xr.DataArray:
        """Unconditional draws of all variables, in the data's units.

        One member per kept sample that forecasts use (draws ``burn_in``
        onwards of each chain), with normal noise from a generator seeded
        from the fit's seed and the chain, so every call gives the same
        members and chains do not share their noise.

        Parameters
        ----------
        censor : bool
            Members censored at the limits as :meth:`forecast` reports them
            (default); False gives the draws as they are.

        Returns
        -------
        xarray.DataArray
            (member, variable), ``n_chains * n_members`` members, chain
            after chain, with ``left_probability`` and ``right_probability``
            by variable.

        Examples
        --------
        >>> from zavmodel import Model
        >>> from zavmodel.datasets import example_table
        >>> table = example_table()
        >>> fit = Model(burn_in=50, chain_length=300, chains=2, seed=1,
        ...             check_convergence=False).fit(table)
        >>> clim = fit.climatology()
        >>> clim.dims, clim.sizes["member"]
        (('member', 'variable'), 400)
        >>> bool((clim == fit.climatology()).all())             # the same on every call
        True
        """
        b, n = self.model.burn_in, self.table.n_variables
        mu, cov = self._mu, self._cov
        members = [_core.climatology(mu[c, b:], cov[c, b:],
                                     climatology_rng(self.seed, c).standard_normal((self.n_members, n)))
                   for c in range(self.n_chains)]
        return self._climatology_members(np.concatenate(members), censor=censor)

    def _climatology_members(self, out: NDArray[np.float64], *, censor: bool) -> xr.DataArray:
        """Climatology members (member, variable) drawn on the chains' scales,
        labelled in the data's units (in place)."""
        out = self._to_data_units(out)
        regions = self._censored(out, censor, ("variable",))
        return self._draws(out, ("member", "variable"), regions, "climatology")

    # -------------------------------------------------------------- densities

    def log_density(self, cases: TableLike, variable: Hashable,
                    given: Hashable | Iterable[Hashable] | None = None,
                    flags: TableLike | None = None) -> xr.DataArray:
        """Log predictive density of each case's value of ``variable``.

        Parameters
        ----------
        cases : DataFrame, array, Series or mapping
            The cases, as :meth:`forecast` takes them.
        variable : hashable
            The variable whose density is asked for.
        given : name or list of names, optional
            The conditioning variables (default: every other variable;
            ``[]``: none, the marginal).
        flags : table of flags, optional
            Sets cells explicitly, as in :meth:`Model.fit`.

        Returns
        -------
        xarray.DataArray
            Over ``case`` with the cases' index; NaN where the case has no
            value of ``variable``. Attributes ``variable`` and ``given``.

        Raises
        ------
        ValueError
            If a case lacks a value of a conditioning variable, or a name is
            not a fitted variable.

        Notes
        -----
        The density is averaged over the kept samples that forecasts use
        (draws ``burn_in`` onwards of every chain). It is a density in the
        data's units: for a transformed variable, the normal density of the
        transformed value plus the log Jacobian of the transform at the
        value, so scores compare across transforms. A value at or below the
        variable's left limit (or flagged left-censored) gives the log
        probability of lying at or below the limit, likewise on the right.
        Conditioning values are taken as the table holds them, censored ones
        at their limit.

        Examples
        --------
        >>> from zavmodel import Model
        >>> from zavmodel.datasets import example_table
        >>> table = example_table()
        >>> fit = Model(burn_in=50, chain_length=300, chains=2, seed=1,
        ...             check_convergence=False).fit(table)
        >>> ld = fit.log_density(table.iloc[:5], "flow", given=["rain"])
        >>> ld.dims, ld.attrs["given"]
        (('case',), ['rain'])
        """
        return self._log_density_table(self._cases(cases, flags), variable, given)

    def _log_density_table(self, data: Table, variable: Hashable,
                           given: Hashable | Iterable[Hashable] | None = None) -> xr.DataArray:
        """:meth:`log_density` of cases already flagged in the data's units,
        with the fitted variables in the fitted order and the fitted limits;
        for many densities from slices of one flagged table."""
        names = self.variables
        target = self._position(variable, "variable")
        if given is None:
            conditioning = [j for j in range(len(names)) if j != target]
        else:
            items = [given] if isinstance(given, (str, bytes)) or not isinstance(given, Iterable) \
                else list(given)
            conditioning = [self._position(g, "given") for g in items]
            if target in conditioning:
                raise ValueError(f"given names {variable!r}, the variable whose density is asked for; "
                                 f"condition on other variables only")
            if len(set(conditioning)) != len(conditioning):
                raise ValueError(f"given names a variable more than once: {items!r}")
        absent = (data.flags[conditioning] == MISSING)
        if absent.any():
            cases_ = np.flatnonzero(absent.any(axis=0))
            which = [names[conditioning[k]] for k in np.flatnonzero(absent.any(axis=1))]
            raise ValueError(
                f"case {labels_text([data.periods[i] for i in cases_.tolist()])} "
                f"{'lacks' if len(cases_) == 1 else 'lack'} a value of the conditioning "
                f"variable{'s' if len(which) > 1 else ''} {labels_text(which, 10)}: give "
                f"the values, or condition on fewer variables with given=[...]")
        table = self._on_chain_scale(data)
        b, n = self.model.burn_in, self.table.n_variables
        values = _core.log_density(self._mu[:, b:].reshape(-1, n), self._cov[:, b:].reshape(-1, n, n), table.values,
                                   table.flags[target], table.left[target], table.right[target], target,
                                   conditioning)
        values += self._log_jacobian(data, target)
        return xr.DataArray(values, dims=("case",), coords=self._case_coords(table), name="log_density",
                            attrs={"variable": variable, "given": [names[j] for j in conditioning]})

    def _position(self, name: Hashable, option: str) -> int:
        try:
            position = self.variables.get_loc(name)
        except (KeyError, TypeError):
            position = None
        if not isinstance(position, (int, np.integer)):
            raise ValueError(f"{option} {name!r} is not a fitted variable "
                             f"(variables: {labels_text(self.variables, 10)})")
        return int(position)

    def _log_jacobian(self, data: Table, target: int) -> NDArray[np.float64]:
        """By case of ``data`` (data units): what takes a log density of the
        transformed value of ``target`` to one of the value, the log
        Jacobian of its transform at observed values; 0 for censored
        ranges, whose probabilities need nothing, and for an untransformed
        variable."""
        out = np.zeros(data.n_periods)
        if target in self._transformed:
            observed = data.flags[target] == OBSERVED
            out[observed] = self._transforms[target].log_jacobian(data.values[target, observed])
        return out

    # ------------------------------------------------------------- diagnostics

    def _log_likelihood(self) -> NDArray[np.float64]:
        """(chain, draw, period): the joint log-likelihood of each fitted
        period under each kept sample, on the chains' scales: the normal log
        density of its observed cells plus the log probability of its
        censored cells' ranges given them (the normal distribution function
        for one, Genz's method for several), its missing cells marginalised."""
        table = self.table
        chains, draws, n = self._mu.shape
        out = _core.period_log_likelihoods(self._mu.reshape(-1, n), self._cov.reshape(-1, n, n), table.values,
                                           table.flags, table.left, table.right)
        return out.T.reshape(chains, draws, table.n_periods)

    def to_inference_data(self) -> xr.DataTree:
        """The kept samples in ArviZ's container: an ``xarray.DataTree``
        whose ``posterior`` group holds ``mu`` (chain, draw, var) and ``cov``
        (chain, draw, var, var2), named by variable, for ``arviz.summary``,
        ``arviz.plot_trace`` and the rest of ArviZ. The variable dimensions
        are ``var`` and ``var2`` there, because ArviZ's summary stacks
        parameters along a dimension of its own called ``variable``. Like
        :attr:`posterior`, the samples are on the variables' transformed
        scales.

        Its ``log_likelihood`` group holds ``y`` (chain, draw, period): each
        period's joint log-likelihood under each kept sample, on the
        transformed scales (its observed cells' density, its censored cells'
        ranges integrated out, its missing cells marginalised), so that
        ``arviz_stats.loo`` and ``arviz_stats.compare`` take a fit. A
        transform's Jacobian is left out: it does not depend on the sample,
        so leaves the PSIS weights as they are, but fits of different
        transforms compare only with it added.

        Returns
        -------
        xarray.DataTree
            The samples, in a ``posterior`` group, and the ``log_likelihood``
            group.

        Examples
        --------
        >>> from zavmodel import Model
        >>> from zavmodel.datasets import example_table
        >>> table = example_table(missing=True, left=-1.0)
        >>> fit = Model(burn_in=50, chain_length=300, chains=2, seed=1, left={"flow": -1.0},
        ...             check_convergence=False).fit(table, progress=False)
        >>> idata = fit.to_inference_data()
        >>> idata["posterior"]["cov"].dims
        ('chain', 'draw', 'var', 'var2')
        >>> import arviz as az
        >>> az.summary(idata, var_names=["mu"], kind="diagnostics").shape
        (2, 5)
        >>> import arviz_stats
        >>> loo = arviz_stats.loo(idata)
        >>> idata["log_likelihood"]["y"].dims, int(loo.n_data_points)
        (('chain', 'draw', 'period'), 30)
        """
        tree = diagnostics.to_inference_data(self.posterior)
        values = self._log_likelihood()
        periods = self.periods
        coords: dict[str, Any] = {"chain": np.arange(values.shape[0]), "draw": np.arange(values.shape[1])}
        if periods.is_unique and not isinstance(periods, pd.MultiIndex):
            coords["period"] = np.asarray(periods)
        tree["log_likelihood"] = xr.DataTree(
            xr.Dataset({"y": (("chain", "draw", "period"), values)}, coords=coords))
        return tree

    def diagnostics(self, forecasts: xr.DataArray | None = None) -> pd.DataFrame:
        """Convergence and efficiency of the chains: ArviZ's diagnostics
        (:mod:`zavmodel.diagnostics` computes them for all parameters at once).

        Without ``forecasts``: one row per parameter, ``mu[a]`` and
        ``cov[a, b]`` (a, b the variable names, b not before a), with the
        split R-hat (``r_hat``; with one chain, its two halves compared) and
        the bulk and tail effective sample sizes (``ess_bulk``,
        ``ess_tail``) of the kept samples.

        With ``forecasts``, a result of :meth:`forecast`: one row per case
        and forecast variable, indexed (case, variable), with the same
        statistics of its ensemble, the members of each chain taken as that
        chain's draws. Variables whose members all repeat one value (the
        observed predictors) are left out.

        A converged fit has every R-hat at most 1.01; an effective size
        below about 400 is too few for reliable quantiles of the tails.

        Parameters
        ----------
        forecasts : xarray.DataArray, optional
            A result of :meth:`forecast`.

        Returns
        -------
        pandas.DataFrame
            Columns ``r_hat``, ``ess_bulk`` and ``ess_tail``; indexed by
            parameter, or by (case, variable) with ``forecasts``.

        Raises
        ------
        TypeError
            If ``forecasts`` is not a DataArray of :meth:`forecast`.

        Examples
        --------
        >>> import numpy as np, pandas as pd
        >>> from zavmodel import Model
        >>> from zavmodel.datasets import example_table
        >>> table = example_table(missing=True, left=-1.0)
        >>> fit = Model(burn_in=50, chain_length=300, chains=2, seed=1, left={"flow": -1.0},
        ...             check_convergence=False).fit(table, progress=False)
        >>> diagnostics = fit.diagnostics()
        >>> diagnostics.index.tolist(), diagnostics.columns.tolist()
        (['mu[rain]', 'mu[flow]', 'cov[rain, rain]', 'cov[rain, flow]', 'cov[flow, flow]'], ['r_hat', 'ess_bulk', 'ess_tail'])
        >>> cases = pd.DataFrame({"rain": [1.5, -0.4], "flow": np.nan},
        ...                      index=pd.Index([2021, 2022], name="year"))
        >>> fit.diagnostics(forecasts=fit.forecast(cases, progress=False)).index.tolist()
        [(2021, 'flow'), (2022, 'flow')]
        """  # noqa: E501 (a table of names, one line as printed)
        if forecasts is None:
            return self._parameter_diagnostics(diagnostics.STATISTICS)
        if not isinstance(forecasts, xr.DataArray):
            raise TypeError(f"forecasts must be the xarray.DataArray that forecast() returned, "
                            f"got {type(forecasts).__name__}")
        return self._ensemble_diagnostics(forecasts, diagnostics.STATISTICS)

    def _parameter_statistics(self, statistics: Sequence[str]) -> dict[str, NDArray[np.float64]]:
        # Each statistic is computed once and kept: the kept samples do not change.
        todo = [s for s in statistics if s not in self._statistics]
        if todo:
            self._statistics.update(diagnostics.parameter_statistics(
                self._mu, self._cov, todo))
        return {s: self._statistics[s] for s in statistics}

    def _parameter_diagnostics(self, statistics: Sequence[str]) -> pd.DataFrame:
        index = pd.Index(diagnostics.parameter_labels(self.variables), name="parameter")
        return pd.DataFrame(self._parameter_statistics(statistics), index=index)

    def _mixes_slowly(self) -> bool:
        """Whether a parameter's R-hat or bulk ESS fails the check (what
        ``diagnostics.check_convergence`` of their table would warn of)."""
        values = self._parameter_statistics(_CHECKED)
        return bool((values["r_hat"] > diagnostics.MAX_RHAT).any()
                    or (values["ess_bulk"] < diagnostics.MIN_ESS_BULK).any())

    def _ensemble_diagnostics(self, forecasts: xr.DataArray, statistics: Sequence[str]) -> pd.DataFrame:
        dims = ("case", "member", "variable")
        if set(forecasts.dims) != set(dims) or forecasts.sizes["member"] != self.n_chains * self.n_members:
            raise ValueError(
                f"forecasts must be a result of this fit's forecast(): dims {dims} with "
                f"{self.n_chains * self.n_members} members ({self.n_chains} chains x {self.n_members}), "
                f"got dims {forecasts.dims} and sizes {dict(forecasts.sizes)}")
        forecasts = forecasts.transpose(*dims)
        values = forecasts.values
        varying = (values != values[:, :1]).any(axis=1)  # (case, variable)
        parts = []
        for j in np.flatnonzero(varying.any(axis=0)):
            cases = np.flatnonzero(varying[:, j])
            part = diagnostics.ensemble_diagnostics(
                forecasts.isel(case=cases, variable=[j]), chains=self.n_chains, statistics=statistics)
            parts.append(part.assign(_case=cases, _variable=j))
        if not parts:
            empty = pd.MultiIndex.from_arrays([[], []], names=["case", "variable"])
            return pd.DataFrame({s: pd.Series(dtype=float) for s in statistics}).set_axis(empty)
        # Back in the forecast's order, case by case.
        table = pd.concat(parts).sort_values(["_case", "_variable"], kind="stable")
        return table.drop(columns=["_case", "_variable"])
