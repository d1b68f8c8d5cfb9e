"""A unit of folds in one call of the core: every fold of a unit prepared
once (its table checked, its transforms fitted, its seeds and climatology
noise drawn), then all their chains run by :func:`zavmodel._core.run_folds`
without the interpreter lock, then each fold's arrays finished in the data's
units. Each fold gives exactly what :func:`~zavmodel.model._fitted.fold_table`
gives with the same seed -- the same numbers, the same errors, the same
convergence warnings -- without a :class:`FittedModel` or a labelled array
per fold (unless the model checks convergence, whose messages come from
them).
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import NDArray

from zavmodel import _core
from zavmodel._flags import OBSERVED
from zavmodel._seeds import chain_seeds, climatology_rng
from zavmodel.diagnostics import _engine as diagnostics
from zavmodel.model._chains import Relay, wandered_off
from zavmodel.model._fitted import _CHECKED, FittedModel
from zavmodel.model._tables import Table, check_fittable, fit_transforms, resolve_transforms, transform_table
from zavmodel.transforms._maps import NoTransform, Transform

if TYPE_CHECKING:
    from zavmodel.model._settings import Model

__all__ = ["UnitFold", "UnitResult", "fold_unit"]


@dataclasses.dataclass(frozen=True, eq=False)
class UnitFold:
    """One fold of a unit, as :func:`~zavmodel.model._fitted.fold_table`
    takes it: the seed of its fit, its table, the held-out case (its
    predictands missing) and that case as recorded, all in the data's units,
    and the densities to score, ``(target, given)`` by position (``given``
    None: every other variable)."""

    seed: int
    table: Table
    case: Table
    recorded: Table
    densities: Sequence[tuple[int, Sequence[int] | None]]


@dataclasses.dataclass(frozen=True, eq=False)
class UnitResult:
    """The unit's folds, fold by fold along the first axis, in the data's
    units: ``forecast`` and ``climatology`` (fold, member, variable), members
    chain after chain and censored at the limits; ``log_density`` (fold,
    most densities of a fold), NaN beyond a fold's own; ``errors``: per fold
    None, or the exception that fold_table would have raised (its arrays are
    then NaN)."""

    forecast: NDArray[np.float64]
    climatology: NDArray[np.float64]
    log_density: NDArray[np.float64]
    errors: list[BaseException | None]


@dataclasses.dataclass(eq=False)
class _Prepared:
    fold: UnitFold
    table: Table  # on the chains' scales
    transforms: list[Transform]
    seeds: list[tuple[int, int]]
    requests: list[tuple[int, list[int]]]
    on_scale: Table
    held_out: Table


def _prepare(model: Model, fold: UnitFold) -> _Prepared:
    """What fold_table does before its chains run, with its checks in its order."""
    data_table = fold.table
    check_fittable(data_table)
    transforms = fit_transforms(data_table, resolve_transforms(model.transform, data_table.variables))
    table = transform_table(data_table, transforms)
    if table is not data_table:
        check_fittable(table, what="the transformed data")
    n = table.n_variables
    requests = [(t, [j for j in range(n) if j != t] if g is None else list(g)) for t, g in fold.densities]
    on_scale = transform_table(fold.case, transforms, what="cases")
    held_out = transform_table(fold.recorded, transforms, what="cases")
    return _Prepared(fold, table, list(transforms), chain_seeds(int(fold.seed), model.chains), requests,
                     on_scale, held_out)


def fold_unit(model: Model, folds: Sequence[UnitFold], *, variables: Sequence[int] | None = None,
              check: Callable[[], None] | None = None) -> UnitResult:
    """The folds of a unit, each as :func:`~zavmodel.model._fitted.fold_table`
    runs it with ``model`` and the fold's seed, its chains one after another,
    all of the unit's chains in one call of the core. Every fold's table has
    the same variables; the forecast and climatology hold those at the
    positions ``variables`` (default all), in that order. ``check`` is
    called while the core runs (about every 200 ms) and may raise to stop
    the unit: its exception is raised."""
    chains, burn_in, length = model.chains, model.burn_in, model.chain_length
    members = max(length - 2 * burn_in, 0)
    count = len(folds)
    errors: list[BaseException | None] = [None] * count
    ready: list[tuple[int, _Prepared]] = []
    for k, fold in enumerate(folds):
        try:
            ready.append((k, _prepare(model, fold)))
        except Exception as exc:  # noqa: BLE001 - the fold's own failure, handed back
            errors[k] = exc
    n = folds[0].table.n_variables if count else 0
    columns = list(range(n)) if variables is None else [int(j) for j in variables]
    width = max((len(f.densities) for f in folds), default=0)
    forecast = np.full((count, chains * members, len(columns)), np.nan)
    climatology = np.full((count, chains * members, len(columns)), np.nan)
    log_density = np.full((count, width), np.nan)
    if ready:
        preps = [p for _, p in ready]
        seeds = np.array([p.seeds for p in preps], dtype=np.int64).reshape(len(preps), chains, 2)
        noise = np.empty((len(preps), chains, members, n))
        for f, p in enumerate(preps):
            for c in range(chains):
                noise[f, c] = climatology_rng(int(p.fold.seed), c).standard_normal((members, n))
        out = _core.run_folds(
            n, burn_in, length, chains, [p.table.n_periods for p in preps],
            np.concatenate([p.table.values for p in preps], axis=1),
            np.concatenate([p.table.flags for p in preps], axis=1),
            np.stack([p.table.left for p in preps]), np.stack([p.table.right for p in preps]),
            np.stack([p.on_scale.values[:, 0] for p in preps]), np.stack([p.on_scale.flags[:, 0] for p in preps]),
            np.stack([p.held_out.values[:, 0] for p in preps]), np.stack([p.held_out.flags[:, 0] for p in preps]),
            seeds[..., 0], seeds[..., 1], noise, [p.requests for p in preps],
            keep_samples=model.check_convergence,
            progress=None if check is None else (lambda done, total: check()))
        for f, (k, p) in enumerate(ready):
            try:
                error = out["errors"][f]
                if error is not None:
                    raise error
                fc, cl, ld = _finish(model, p, out, f, members, columns)
            except Exception as exc:  # noqa: BLE001 - the fold's own failure, handed back
                errors[k] = exc
                continue
            forecast[k], climatology[k], log_density[k, :len(ld)] = fc, cl, ld
    return UnitResult(forecast, climatology, log_density, errors)


def _finish(model: Model, p: _Prepared, out: dict[str, object], f: int, members: int,
            columns: list[int]) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
    """What fold_table does after its chains ran: the check of the kept
    samples, the convergence checks, the members of the variables at
    ``columns`` in the data's units (each variable's members go through
    the same element-wise steps whatever the others), the log densities
    with their Jacobians."""
    chains = model.chains
    invalid = out["invalid"][f]  # type: ignore[index]
    for c in range(chains):
        if invalid[c] >= 0:
            raise wandered_off(p.table, c, int(invalid[c]))
    data_table, case = p.fold.table, p.fold.case
    if model.check_convergence:
        # The checks' messages name parameters and cases: they come from the fit itself.
        seed = int(p.fold.seed)
        fit = FittedModel._new(dataclasses.replace(model, seed=seed), p.table, seed, p.seeds, [],
                               [Relay() for _ in range(chains)], out["mu"][f], out["cov"][f],  # type: ignore[index]
                               data_table=data_table, transforms=p.transforms)
        if fit._mixes_slowly():
            diagnostics.check_convergence(fit._parameter_diagnostics(_CHECKED), what="the fit")
        forecast = out["forecast"][f].reshape(1, chains * members, -1)  # type: ignore[index]
        climatology = out["climatology"][f].reshape(chains * members, -1)  # type: ignore[index]
        fc = fit._forecast_members(case, forecast, censor=True).values[0][:, columns]
        cl = fit._climatology_members(climatology, censor=True).values[:, columns]
    else:
        # The inverse transforms on the arrays as the fit lays them out (the
        # same loops of NumPy, element for element), on the columns kept.
        forecast = out["forecast"][f].reshape(1, chains * members, -1)  # type: ignore[index]
        climatology = out["climatology"][f].reshape(chains * members, -1)  # type: ignore[index]
        transformed = [j for j in columns if type(p.transforms[j]) is not NoTransform]
        for j in transformed:
            forecast[..., j] = p.transforms[j].inverse(forecast[..., j])
            climatology[..., j] = p.transforms[j].inverse(climatology[..., j])
        fc, cl = forecast[0][:, columns], climatology[:, columns]
        if any(type(t) is not NoTransform for t in p.transforms):
            # Observed predictors repeat their values exactly, not as the
            # inverse of their transform.
            for k, j in enumerate(columns):
                if case.flags[j, 0] == OBSERVED:
                    fc[:, k] = case.values[j, 0]
        left, right = data_table.left, data_table.right
        if np.isfinite(left).any() or np.isfinite(right).any():
            np.clip(fc, left[columns], right[columns], out=fc)
            np.clip(cl, left[columns], right[columns], out=cl)
    sums = np.ascontiguousarray(out["log_density_sums"][f][:, :len(p.requests)])  # type: ignore[index]
    log_density = np.logaddexp.reduce(sums, axis=0) - math.log(chains * members)
    recorded = p.fold.recorded
    for k, (target, _) in enumerate(p.requests):
        if type(p.transforms[target]) is not NoTransform and recorded.flags[target, 0] == OBSERVED:
            log_density[k] += p.transforms[target].log_jacobian(recorded.values[target, [0]])[0]
        else:
            log_density[k] += 0.0
    return fc, cl, log_density
