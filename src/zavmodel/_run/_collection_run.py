"""One run over a collection, whatever it computes: the units laid out over
(task, position along the unit dimension), the store prepared or resumed and
its done units skipped, the units run where the execution settings say, the
failures gathered, and the result returned, raised with or recorded.

What a workflow brings is a :class:`Plan`: its schema, its unit function,
what its units share, what is known before any unit runs, its attributes and
its error type. The unit function is the seam between the layer and the
numbers::

    unit_function(shared, (task, block), task_handle, out) -> None

fills ``out``, the unit's arrays (:meth:`Schema.unit_arrays`: one per
variable the units write, its first axis the unit's positions along the unit
dimension), allocated once by the layer at their fill; the layer then keeps
them in memory or writes them, with their checksum and done flag, into the
store, once per unit. A failure the unit records is its text in
``out["error"]`` at the failed positions.
"""

from __future__ import annotations

import dataclasses
import time
from collections.abc import Callable, Hashable, Mapping
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd
import xarray as xr

from zavmodel._run._collection import Collection
from zavmodel._run._execution import Execution
from zavmodel._run._schema import Schema, axis_coordinate
from zavmodel._run._store import (
    StoreLike,
    open_store,
    prepare_store,
    remove_stray,
    store_path,
    stored_seed,
    write_region,
)
from zavmodel._validation import check_bool
from zavmodel._version import __version__
from zavmodel.runner import Task

if TYPE_CHECKING:  # pragma: no cover
    from zavmodel.model import Model

__all__ = ["Failure", "Layout", "Plan", "UnitFunction", "run_collection", "store_settings"]

#: ``unit_function(shared, (task, block), task_handle, out)``: fills ``out``.
UnitFunction = Callable[[Any, tuple[int, int], Task, dict[str, np.ndarray]], None]
#: A failed position of a unit: (task, position along the unit dimension, error text).
Failure = tuple[int, int, str]


@dataclass(frozen=True)
class Layout:
    """The units of a run: each task's positions along the unit dimension
    split into blocks of ``per_unit`` consecutive ones."""

    n_tasks: int
    n_positions: int
    per_unit: int

    @property
    def n_units(self) -> int:
        return -(-self.n_positions // self.per_unit)

    def slice(self, block: int) -> slice:
        return slice(block * self.per_unit, min((block + 1) * self.per_unit, self.n_positions))

    def units(self) -> list[tuple[int, int]]:
        return [(i, b) for i in range(self.n_tasks) for b in range(self.n_units)]


@dataclass(frozen=True, eq=False)
class _Job:
    """What every unit of a run shares, sent once to a cluster."""

    schema: Schema
    unit_function: UnitFunction
    shared: Any
    layout: Layout
    sizes: Mapping[str, int]  # of the dimensions other than the task and unit ones
    store: StoreLike | None
    task_dim: str


def _run_unit(job: _Job, unit: tuple[int, int], task: Task) -> Any:
    """One unit: its arrays filled by the workflow's unit function; in
    memory, those arrays; with a store, written into their region (then its
    checksum and done flag, where none of it failed), and the failures."""
    i, block = unit
    where = job.layout.slice(block)
    out = job.schema.unit_arrays({**job.sizes, job.schema.unit_dim: where.stop - where.start})
    job.unit_function(job.shared, unit, task, out)
    if job.store is None:
        return out
    failed = _failures(i, where, out)
    write_region(job.store, job.schema.unit_dataset(out, job.task_dim),
                 {job.task_dim: slice(i, i + 1), job.schema.unit_dim: where},
                 None if failed else {job.task_dim: slice(i, i + 1), "unit": slice(block, block + 1)},
                 job.schema.unit_names)
    return failed


def _failures(i: int, where: slice, out: Mapping[str, np.ndarray]) -> list[Failure]:
    return [(i, int(where.start) + k, str(text)) for k, text in enumerate(out["error"]) if text]


@dataclass(frozen=True, eq=False)
class Plan:
    """A workflow's run over a collection: what makes it what it is."""

    schema: Schema
    unit_function: UnitFunction
    shared: Any  # what the units share (sent once to a cluster)
    collection: Collection
    axis: pd.Index  # the labels along the unit dimension
    predictands: list[Hashable]
    members: int
    per_unit: int
    known: Mapping[str, Any]  # the arrays known before any unit runs, by (task, ...)
    attrs: Mapping[str, Any]  # the result's attributes
    store_attrs: Mapping[str, Any]  # a store's further attributes (its input, its layout)
    error: Callable[[list[Failure], StoreLike | None, xr.Dataset], Exception]
    desc: str  # what the progress bar says
    counts: str  # what it counts
    unit_size: Callable[[tuple[int, int]], int] | None = None  # the count of a unit (default one)
    extra_coords: Mapping[str, Any] = field(default_factory=dict)
    workers_attr: bool = False  # a result in memory records the workers it ran on

    @property
    def layout(self) -> Layout:
        return Layout(len(self.collection), len(self.axis), self.per_unit)

    def sizes(self) -> dict[str, int]:
        return {"member": self.members, "variable": len(self.predictands)}

    def coords(self) -> dict[str, Any]:
        return {"member": np.arange(self.members),
                "variable": pd.Index(self.predictands, name="variable", tupleize_cols=False),
                **self.extra_coords}


def run_collection(plan: Plan, execution: Execution, *, store: StoreLike | None, overwrite: bool,
                   began: float | None = None) -> xr.Dataset:
    """Runs ``plan``: in memory, or into ``store`` (made, or resumed with
    its done units skipped); returns the result (a store's opened lazily),
    or raises the plan's error naming the failures once every unit has run
    (with ``on_error="record"``; with ``"raise"`` the first failure raises
    at once)."""
    began = time.time() if began is None else began
    schema, collection, layout = plan.schema, plan.collection, plan.layout
    task_dim = collection.task_dim
    sizes = {task_dim: layout.n_tasks, schema.unit_dim: layout.n_positions, **plan.sizes()}
    units = layout.units()
    if store is not None:
        if isinstance(plan.axis, pd.MultiIndex):
            raise ValueError(f"a {schema.noun} store needs {schema.unit_dim}s with one label each, not a "
                             f"MultiIndex")
        collection.check_storable(plan.axis, plan.predictands)
        levels = collection.coordinate()[1]
        attrs = {**plan.attrs, "zavmodel_version": __version__, "kind": schema.kind,
                 "predictands": list(plan.predictands), "task_dim": task_dim,
                 "single_table": collection.single, "task_levels": levels, "unit_dim": schema.unit_dim,
                 "unit_arrays": list(schema.unit_names), **plan.store_attrs}
        coords = {**plan.coords(), schema.unit_dim: plan.axis.rename(schema.unit_dim),
                  **collection.stored_coordinate()}
        template, encoding = schema.template(task_dim, sizes, plan.per_unit, plan.known, coords, attrs)
        done = prepare_store(store, template, encoding, overwrite=overwrite)
        units = [u for u in units if not done[u]]
    job = _Job(schema, plan.unit_function, plan.shared, layout, plan.sizes(), store, task_dim)
    run = execution.run(_run_unit, units, job, desc=plan.desc, unit=plan.counts,
                        sizes=None if plan.unit_size is None else [plan.unit_size(u) for u in units])
    if store is None:
        layers: list[xr.Coordinates | Mapping[str, Any]] = [plan.coords(), axis_coordinate(plan.axis,
                                                                                           schema.unit_dim)]
        if not collection.single:
            layers.append(collection.coordinate()[0])
        result = schema.in_memory(task_dim, sizes, plan.per_unit, units, run.results, plan.known, layers,
                                  {**plan.attrs, **({"workers": run.workers} if plan.workers_attr else {})},
                                  single=collection.single, recorded=execution.records)
        failures = [f for (i, b), r in zip(units, run.results) for f in _failures(i, layout.slice(b), r)]
        if failures:
            raise plan.error(failures, None, result)
        return result
    remove_stray(store, began)
    opened = open_store(store, schema.kind, verify=False)
    failures = [f for receipt in run.results for f in receipt]
    if failures:
        raise plan.error(failures, store, opened)
    return opened


def store_settings(model: Model, store: StoreLike | None, overwrite: Any) -> tuple[Model, StoreLike | None, bool]:
    """A run's store and ``overwrite`` checked, the store's path made
    absolute, and the model given the store's seed when resuming a run whose
    seed was drawn."""
    overwrite = check_bool("overwrite", overwrite)
    if store is not None:
        store = store_path(store)
        if model.seed is None and not overwrite:
            kept = stored_seed(store)
            if kept is not None:
                model = dataclasses.replace(model, seed=kept)
    return model, store, overwrite
