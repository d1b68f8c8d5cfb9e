"""Leave-one-out from one fit: Pareto-smoothed importance sampling of the
whole record's kept samples.

A fold's posterior differs from the whole record's by the held-out period's
likelihood only, so the whole record's kept samples weighted by
1 / p(period t | theta_s) stand for the fold's. The weights are smoothed and
diagnosed by ``arviz_stats``' PSIS (Vehtari, Gelman and Gabry 2017): each
period gets the log weights and the Pareto k-hat of its ratios; a period
whose k-hat is above the threshold (or not finite) is refitted exactly, as
the exact hindcast fits it.

What each period's PSIS fold holds, from the weights ``w_s`` of its period:

- the joint log-likelihood ``log p(y_t | theta_s)`` behind the weights is
  that of the period's observed cells, its censored cells integrated over
  their ranges and its missing cells marginalised, on the chains' scales
  (a transform's Jacobian does not depend on the sample and cancels), under
  every kept sample of every chain (``FittedModel._log_likelihood``);
- the held-out log density of each predictand is ``log sum_s w_s p(y | x,
  theta_s)``, of the same conditional density the exact fold reports
  (``density=``), its Jacobian added;
- the forecast and climatology members: as many as an exact fold has,
  kept samples drawn by systematic resampling with the weights (one uniform
  of the fold's generator), then one predictive draw of the period per drawn
  sample (its censored predictors redrawn within their ranges, its
  predictands from their conditional normal) and one unconditional draw,
  from the fold's generator (:func:`zavmodel._seeds.resampling_rng` of the
  fold seed); taken to the data's units and censored at the limits.

Transforms: the exact fold fits its transforms on the periods it keeps, and
so does the PSIS fold. Where a transform is fitted, the fold's own
transforms differ from the whole record's (by one period's worth, but near a
zero bound or at a record's extreme by much more), and the fold's posterior
is that of the other periods on the fold's scales. Each kept sample is
taken to the fold's scales by each variable's scale and shift (those that
take the whole record's fitted normal of the variable to the fold's): a map
by constant factors, so the prior's ratio and the map's Jacobian are the
same for every sample. The importance ratio of a sample is then the other
periods' likelihood on the fold's scales under the mapped sample over the
whole record's likelihood under the sample (the transforms' Jacobians do not
depend on the sample and cancel), and the fold's densities and members come
from the mapped samples on its own scales. A fold whose transforms cannot
take the table is refitted.
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Callable, Hashable
from typing import TYPE_CHECKING

import numpy as np
import xarray as xr
from numpy.typing import NDArray

from zavmodel import _core
from zavmodel._flags import MISSING, OBSERVED
from zavmodel._seeds import resampling_rng
from zavmodel._typing import CoreLines
from zavmodel.model._fitted import fit_table
from zavmodel.model._tables import Table, fit_transforms, resolve_transforms, transform_table
from zavmodel.transforms._maps import NoTransform, Transform

if TYPE_CHECKING:  # pragma: no cover
    from zavmodel.hindcast._leave_one_out import _TableHindcast
    from zavmodel.model._fitted import FittedModel

__all__ = ["PsisTable", "pareto_smoothed", "relative_efficiency", "whole_record"]


def relative_efficiency(fit: FittedModel) -> float:
    """The relative efficiency ``arviz_stats.loo`` takes for a fit: the mean
    of the posterior's mean-ESS over every element of ``mu`` and ``cov``,
    over the number of kept samples (1 for one chain)."""
    if fit.n_chains == 1:
        return 1.0
    import arviz_stats  # noqa: F401 - registers the azstats accessor

    ess = fit.posterior.azstats.ess(method="mean")
    values = np.hstack([ess[v].values.ravel() for v in ess.data_vars])
    return float(values.mean() / (fit.n_chains * fit.n_draws))


def pareto_smoothed(log_lik: NDArray[np.float64], r_eff: float) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """``arviz_stats``' PSIS of leave-one-out ratios 1 / p, as
    ``arviz_stats.loo`` takes them: of ``log_lik`` (periods, samples), the
    normalised log weights (periods, samples) and each period's Pareto
    k-hat."""
    import arviz_stats  # noqa: F401 - registers the azstats accessor

    lik = xr.DataArray(log_lik, dims=("period", "sample"))
    log_weights, khat = lik.azstats.psislw(dim="sample", r_eff=r_eff)
    weights = np.asarray(log_weights.transpose("period", "sample").values, dtype=np.float64)
    weights -= np.logaddexp.reduce(weights, axis=-1, keepdims=True)
    return weights, np.asarray(khat.values, dtype=np.float64).reshape(log_lik.shape[0])


@dataclasses.dataclass(frozen=True, eq=False)
class _Scale:
    """A period's fold on the chains' scales: its transforms, the table's
    limits through them, the period as recorded and as forecast (its
    predictands missing)."""

    transforms: list[Transform]
    left: NDArray[np.float64]
    right: NDArray[np.float64]
    recorded: Table
    case_values: NDArray[np.float64]
    case_flags: NDArray[np.int32]


@dataclasses.dataclass(frozen=True, eq=False)
class PsisTable:
    """The whole record's fit of one table, and the PSIS of its periods."""

    h: _TableHindcast
    fit: FittedModel
    mu: NDArray[np.float64]  # (samples, n), chain after chain
    cov: NDArray[np.float64]  # (samples, n, n)
    log_weights: NDArray[np.float64]  # (period, samples), by position in the table
    pareto_k: NDArray[np.float64]  # (period,)
    # By position, where a fold's own transforms differ from the whole
    # record's: its transforms, and the scale and shift that take the
    # samples to its scales.
    fold_transforms: dict[int, tuple[list[Transform], NDArray[np.float64], NDArray[np.float64]]] = \
        dataclasses.field(default_factory=dict)

    def samples(self, position: int) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        """The kept samples on the scales of the fold at ``position``."""
        if position not in self.fold_transforms:
            return self.mu, self.cov
        _, a, b = self.fold_transforms[position]
        return _mapped(self.mu, self.cov, a, b)

    @property
    def members(self) -> int:
        m = self.h.model
        return m.chains * max(m.chain_length - 2 * m.burn_in, 0)

    def densities(self, position: int) -> list[tuple[Hashable, int, list[int]]]:
        """The held-out densities of the period at ``position``, as the exact
        fold scores them: (predictand, target, given)."""
        h, table = self.h, self.h.table
        flags = table.flags[:, position]
        out: list[tuple[Hashable, int, list[int]]] = []
        if h.density is None:
            return out
        for p in h.predictands:
            target = int(table.variables.get_loc(p))  # type: ignore[arg-type]  # unique labels
            if flags[target] == MISSING:
                continue
            if h.density == "given_predictors":
                columns = [int(table.variables.get_loc(v)) for v in h.predictors]  # type: ignore[arg-type]  # unique labels
                given = [j for j in columns if flags[j] != MISSING]
            else:
                others = [j for j in range(table.n_variables) if j != target]
                if (flags[others] == MISSING).any():
                    continue
                given = others
            out.append((p, target, given))
        return out

    def _scale(self, position: int) -> _Scale:
        h, fit = self.h, self.fit
        transforms = self.fold_transforms[position][0] if position in self.fold_transforms else fit._transforms
        recorded = h.table.take([position])
        on_scale = transform_table(recorded, transforms, what="cases")
        rows = h.table.variables.get_indexer(h.predictands)  # type: ignore[arg-type]  # pandas-stubs: labels of any hashable type
        values, flags = on_scale.values[:, 0].copy(), on_scale.flags[:, 0].copy()
        values[rows], flags[rows] = 0.0, MISSING
        return _Scale(list(transforms), on_scale.left, on_scale.right, recorded, values, flags)

    def log_densities(self, positions: NDArray[np.intp]) -> NDArray[np.float64]:
        """(position, predictand): the PSIS held-out log densities; the
        periods on the whole record's scales computed together."""
        h = self.h
        out = np.full((len(positions), len(h.predictands)), np.nan)
        groups: dict[tuple[int, tuple[int, ...]], list[tuple[int, int]]] = {}
        given: tuple[int, ...]
        for k, position in enumerate(positions):
            if int(position) in self.fold_transforms:
                for p, target, conditioning in self.densities(int(position)):
                    out[k, h.predictands.index(p)] = self._log_densities(
                        [int(position)], target, conditioning, self._scale(int(position)))[0]
                continue
            for p, target, conditioning in self.densities(int(position)):
                groups.setdefault((target, tuple(conditioning)), []).append((k, h.predictands.index(p)))
        for (target, given), cells in groups.items():
            rows = np.array([k for k, _ in cells])
            out[rows, [j for _, j in cells]] = self._log_densities(positions[rows].tolist(), target, list(given))
        return out

    def _log_densities(self, positions: list[int], target: int, given: list[int],
                       scale: _Scale | None = None) -> NDArray[np.float64]:
        recorded = self.h.table.take(positions)
        transforms = self.fit._transforms if scale is None else scale.transforms
        on_scale = transform_table(recorded, transforms, what="cases")
        mu, cov = self.samples(positions[0]) if scale is not None else (self.mu, self.cov)
        values = _core.weighted_log_densities(
            mu, cov, on_scale.values, on_scale.flags[target], float(on_scale.left[target]),
            float(on_scale.right[target]), target, given, self.log_weights[positions])
        if type(transforms[target]) is not NoTransform:
            observed = recorded.flags[target] == OBSERVED
            values[observed] += transforms[target].log_jacobian(recorded.values[target, observed])
        return values

    def members_of(self, position: int) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        """The forecast and climatology members (member, predictand) of the
        period at ``position``, in the data's units, censored at the limits."""
        h, fit = self.h, self.fit
        scale = self._scale(position)
        rows = h.table.variables.get_indexer(h.predictands)  # type: ignore[arg-type]  # pandas-stubs: labels of any hashable type
        rng = resampling_rng(h.fold_seed(position))
        count = self.members
        cumulative = np.cumsum(np.exp(self.log_weights[position]))
        cumulative /= cumulative[-1]
        picked = np.searchsorted(cumulative, (rng.random() + np.arange(count)) / count, side="right")
        picked = np.minimum(picked, len(cumulative) - 1)
        mu, cov = self.samples(position)
        mu, cov = mu[picked], cov[picked]
        n = fit.table.n_variables
        uniforms, normals = rng.random((count, n)), rng.standard_normal((count, n))
        forecast = _core.predictive_draws(mu, cov, scale.case_values, scale.case_flags, scale.left, scale.right,
                                          uniforms, normals)
        climatology = _core.climatology(mu, cov, rng.standard_normal((count, n)))
        left, right = h.table.left[rows], h.table.right[rows]
        out = []
        for members in (forecast, climatology):
            members = members[:, rows]
            for k, j in enumerate(rows):
                if type(scale.transforms[j]) is not NoTransform:
                    members[:, k] = scale.transforms[j].inverse(members[:, k])
            out.append(np.clip(members, left, right))
        return out[0], out[1]


def _mapped(mu: NDArray[np.float64], cov: NDArray[np.float64], a: NDArray[np.float64],
            b: NDArray[np.float64]) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """Samples of (mu, cov) of z taken to those of a * z + b, by variable."""
    return mu * a + b, cov * a[:, None] * a[None, :]


def _affine_residual(data: Table, whole: Table, fold: Table, a: NDArray[np.float64], b: NDArray[np.float64]) -> float:
    """How far the fold's scales are from the map ``a * z + b`` of the whole
    record's, over the cells (observed values and censoring limits): the sum
    of the absolute differences in each variable's standard deviations on
    the fold's scale (``a`` of them on the whole record's)."""
    total = 0.0
    for j in range(data.n_variables):
        observed = data.flags[j] == OBSERVED
        spread = float(np.std(fold.values[j, observed])) or 1.0
        gap = np.abs(fold.values[j, observed] - (a[j] * whole.values[j, observed] + b[j]))
        limits = [(fold.left[j], whole.left[j]), (fold.right[j], whole.right[j])]
        gap_limits = sum(abs(f - (a[j] * w + b[j])) for f, w in limits if np.isfinite(f) and np.isfinite(w))
        total += float(gap.sum() + gap_limits) / spread
    return total


def _mapped_log_likelihood(table: Table, mu: NDArray[np.float64], cov: NDArray[np.float64],
                           precision: NDArray[np.float64], log_det: NDArray[np.float64], a: NDArray[np.float64],
                           b: NDArray[np.float64]) -> NDArray[np.float64]:
    """Under each sample taken to ``a * z + b``, the log-likelihood of the
    whole of ``table``: its fully observed periods by their mean and scatter
    (the normal's sufficient statistics), the others period by period."""
    full = (table.flags == OBSERVED).all(axis=0)
    mu_t = mu * a + b
    out = np.zeros(len(mu))
    m = int(full.sum())
    if m:
        z = table.values[:, full]
        mean = z.mean(axis=1)
        scatter = (z - mean[:, None]) @ (z - mean[:, None]).T
        # On the samples' own scales: the scatter and the gap divided by a.
        scaled = scatter / a[:, None] / a[None, :]
        gap = (mean[None, :] - mu_t) / a
        n = len(a)
        flat = precision.reshape(len(mu), -1)
        quad = (flat * (gap[:, :, None] * gap[:, None, :]).reshape(len(mu), -1)).sum(axis=1)
        out = -0.5 * m * (n * math.log(2 * math.pi) + log_det + 2 * np.log(a).sum()) - 0.5 * (
            flat @ scaled.T.reshape(-1) + m * quad)
    if m < table.n_periods:
        rest = table.take(~full)
        out = out + _core.period_log_likelihoods(mu_t, cov * a[:, None] * a[None, :], rest.values, rest.flags,
                                                 rest.left, rest.right).sum(axis=0)
    return out


def _fold_ratios(h: _TableHindcast, fit: FittedModel, log_lik: NDArray[np.float64],
                 positions: NDArray[np.intp], check: Callable[[], None]
                 ) -> tuple[NDArray[np.float64], dict[int, tuple[list[Transform], NDArray[np.float64],
                                                                   NDArray[np.float64]]]]:
    """Of a table whose transforms are fitted, the negated log importance
    ratios of each fold whose own transforms differ from the whole record's:
    the whole record's log-likelihood under each sample less that of the
    other periods on the fold's scales (the period's own log-likelihood
    where the transforms are the whole record's); NaN where the fold's
    transforms cannot take the table."""
    resolved = resolve_transforms(h.model.transform, h.table.variables)
    ratios = log_lik.copy()
    folds: dict[int, tuple[list[Transform], NDArray[np.float64], NDArray[np.float64]]] = {}
    if all(t.is_fixed for t in resolved):
        return ratios, folds
    n = fit.table.n_variables
    mu, cov = fit._mu.reshape(-1, n), fit._cov.reshape(-1, n, n)
    total = log_lik.sum(axis=0)
    everything = np.arange(h.table.n_periods)
    precision = np.linalg.inv(cov)
    log_det = np.linalg.slogdet(cov)[1]
    for position in positions:
        check()
        others = h.table.take(everything != position)
        try:
            transforms = fit_transforms(others, resolved)
            if all(type(a) is type(b) and a.params == b.params for a, b in zip(transforms, fit._transforms)):
                continue
            on_scale = transform_table(others, transforms)
            transform_table(h.table.take([position]), transforms, what="cases")
        except ValueError:
            ratios[position] = np.nan
            continue
        # Each sample taken to the fold's scales by the scale and shift that
        # take the whole record's fitted normal of a variable to the fold's;
        # a map of the samples by constant factors leaves the prior's ratio
        # and the map's Jacobian constant, so the ratio is the likelihoods'.
        a, b = np.ones(n), np.zeros(n)
        for j, (mine, whole) in enumerate(zip(transforms, fit._transforms)):
            if mine.fit_info is not None and whole.fit_info is not None and mine is not whole:
                a[j] = mine.fit_info.scale / whole.fit_info.scale
                b[j] = mine.fit_info.loc - a[j] * whole.fit_info.loc
        folds[int(position)] = (transforms, a, b)
        # Where the fold's scales are that map of the whole record's over
        # the other periods' cells (to a hundredth of a standard deviation
        # in all), their likelihood on the fold's scales is the whole
        # record's up to a constant, and the ratio the period's own.
        if _affine_residual(others, fit.table.take(everything != position), on_scale, a, b) <= 0.01:
            continue
        ratios[position] = total - _mapped_log_likelihood(on_scale, mu, cov, precision, log_det, a, b)
    return ratios, folds


def whole_record(h: _TableHindcast, positions: NDArray[np.intp], threads: int | None, check: Callable[[], None],
                 core_lines: CoreLines = "discard") -> PsisTable:
    """The fit of the whole table (that of ``model.fit(table)``, with the
    table's seed) and the PSIS of the periods at ``positions``, each fold on
    its own transforms' scales."""
    model = dataclasses.replace(h.model, seed=h.seed)
    check()
    fit = fit_table(model, h.table, threads=threads, progress=False, core_lines=core_lines)
    check()
    n = fit.table.n_variables
    log_lik = fit._log_likelihood()
    ratios, folds = _fold_ratios(h, fit, log_lik.reshape(-1, log_lik.shape[-1]).T, positions, check)
    log_weights = np.full_like(ratios, -math.log(ratios.shape[1]))
    khat = np.full(ratios.shape[0], np.nan)
    usable = np.zeros(ratios.shape[0], dtype=bool)
    usable[positions] = True
    usable &= np.isfinite(ratios).all(axis=1)
    if usable.any():
        log_weights[usable], khat[usable] = pareto_smoothed(ratios[usable], relative_efficiency(fit))
    return PsisTable(h, fit, fit._mu.reshape(-1, n), fit._cov.reshape(-1, n, n), log_weights, khat, folds)
