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

Transforms are those of the whole record, not refitted per fold: a fold's
fit of a transform differs from the whole record's by one period of about
a hundred, a shift of the held-out density well inside the agreement the
documentation reports.
"""

from __future__ import annotations

import dataclasses
import functools
from collections.abc import Callable, Hashable
from typing import TYPE_CHECKING

import numpy as np
import xarray as xr
from numpy.typing import NDArray

from zavmodel import _core
from zavmodel._flags import MISSING
from zavmodel._seeds import resampling_rng
from zavmodel._typing import CoreLines
from zavmodel.model._fitted import fit_table
from zavmodel.model._tables import transform_table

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
class PsisTable:
    """The whole record's fit of one table, and the PSIS of its periods."""

    h: _TableHindcast
    fit: FittedModel
    mu: NDArray[np.float64]  # (samples, n), chain after chain
    cov: NDArray[np.float64]  # (samples, n, n)
    log_weights: NDArray[np.float64]  # (period, samples), by position in the table
    pareto_k: NDArray[np.float64]  # (period,)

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

    def log_densities(self, positions: NDArray[np.intp]) -> NDArray[np.float64]:
        """(position, predictand): the PSIS held-out log densities, computed
        for all periods sharing a density at once."""
        h, fit = self.h, self.fit
        width = len(h.predictands)
        out = np.full((len(positions), width), np.nan)
        groups: dict[tuple[int, tuple[int, ...]], list[tuple[int, int]]] = {}
        given: tuple[int, ...]
        for k, position in enumerate(positions):
            for p, target, conditioning in self.densities(int(position)):
                groups.setdefault((target, tuple(conditioning)), []).append((k, h.predictands.index(p)))
        recorded = h.table.take(positions)
        on_scale = transform_table(recorded, fit._transforms, what="cases")
        for (target, given), cells in groups.items():
            rows = np.array([k for k, _ in cells])
            values = _core.weighted_log_densities(
                self.mu, self.cov, on_scale.values[:, rows], on_scale.flags[target, rows],
                float(on_scale.left[target]), float(on_scale.right[target]), target, list(given),
                self.log_weights[positions[rows]])
            values += fit._log_jacobian(recorded.take(rows), target)
            out[rows, [j for _, j in cells]] = values
        return out

    @functools.cached_property
    def _cases(self) -> tuple[NDArray[np.intp], NDArray[np.float64], NDArray[np.int32]]:
        """The predictands' rows, and every period on the chains' scales
        with its predictands missing, as a fold forecasts it."""
        h, table = self.h, self.fit.table
        rows = table.variables.get_indexer(h.predictands)  # type: ignore[arg-type]  # pandas-stubs: labels of any hashable type
        values, flags = table.values.copy(), table.flags.copy()
        values[rows], flags[rows] = 0.0, MISSING
        return rows, np.ascontiguousarray(values.T), np.ascontiguousarray(flags.T)

    def members_of(self, position: int) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        """The forecast and climatology members (member, predictand) of the
        period at ``position``, in the data's units, censored at the limits."""
        fit = self.fit
        rows, values, flags = self._cases
        rng = resampling_rng(self.h.fold_seed(position))
        count = self.members
        cumulative = np.cumsum(np.exp(self.log_weights[position]))
        cumulative /= cumulative[-1]
        picked = np.searchsorted(cumulative, (rng.random() + np.arange(count)) / count, side="right")
        picked = np.minimum(picked, len(cumulative) - 1)
        mu, cov = self.mu[picked], self.cov[picked]
        n = fit.table.n_variables
        uniforms, normals = rng.random((count, n)), rng.standard_normal((count, n))
        forecast = _core.predictive_draws(mu, cov, values[position], flags[position], fit.table.left,
                                          fit.table.right, uniforms, normals)
        climatology = _core.climatology(mu, cov, rng.standard_normal((count, n)))
        left, right = fit.data_table.left[rows], fit.data_table.right[rows]
        out = []
        for members in (forecast, climatology):
            members = members[:, rows]
            for k, j in enumerate(rows):
                if j in fit._transformed:
                    members[:, k] = fit._transforms[j].inverse(members[:, k])
            out.append(np.clip(members, left, right))
        return out[0], out[1]


def whole_record(h: _TableHindcast, threads: int | None, check: Callable[[], None],
                 core_lines: CoreLines = "discard") -> PsisTable:
    """The fit of the whole table (that of ``model.fit(table)``, with the
    table's seed) and the PSIS of every period."""
    model = dataclasses.replace(h.model, seed=h.seed)
    check()
    fit = fit_table(model, h.table, threads=threads, progress=False, core_lines=core_lines)
    check()
    n = fit.table.n_variables
    log_lik = fit._log_likelihood()
    log_weights, khat = pareto_smoothed(log_lik.reshape(-1, log_lik.shape[-1]).T, relative_efficiency(fit))
    return PsisTable(h, fit, fit._mu.reshape(-1, n), fit._cov.reshape(-1, n, n), log_weights, khat)
