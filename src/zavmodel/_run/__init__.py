"""The run layer below the workflows over a collection of tables
(:func:`zavmodel.batch.fit_many`, :func:`zavmodel.hindcast.leave_one_out`,
:func:`zavmodel.forecasts.forecast_network`): the collection read one way
(:class:`Collection`), the execution settings checked once
(:class:`Execution`), the declared schemas of results (:class:`Schema`),
the resumable unit store, and one :func:`run_collection`."""

from zavmodel._run._collection import (
    Collection,
    check_model,
    member_index,
    model_for_table,
    predictand_names,
    with_predictands,
)
from zavmodel._run._collection_run import Failure, Layout, Plan, UnitFunction, run_collection, store_settings
from zavmodel._run._execution import Execution
from zavmodel._run._schema import Schema, Variable, axis_coordinate
from zavmodel._run._store import DONE, StoreLike, fingerprint, open_store, stored_per_unit

__all__ = [
    "DONE",
    "Collection",
    "Execution",
    "Failure",
    "Layout",
    "Plan",
    "Schema",
    "StoreLike",
    "UnitFunction",
    "Variable",
    "axis_coordinate",
    "check_model",
    "fingerprint",
    "member_index",
    "model_for_table",
    "open_store",
    "predictand_names",
    "run_collection",
    "store_settings",
    "stored_per_unit",
    "with_predictands",
]
