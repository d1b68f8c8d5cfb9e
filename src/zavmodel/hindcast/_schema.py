"""The hindcast Dataset's schema, declared once.

Every variable a hindcast may hold, with its dimensions (of one table; a
collection adds its task dimension in front), dtype and fill, and the
attributes it records. :func:`check_hindcast` is the one validator that
``score``, ``combine``, ``plot`` and the verification functions call on what
they are given.
"""

from __future__ import annotations

from collections.abc import Hashable, Iterable
from dataclasses import dataclass
from typing import Any

import numpy as np
import xarray as xr

from zavmodel._flags import MISSING

__all__ = ["ATTRIBUTES", "VARIABLES", "Variable", "check_hindcast", "task_dimension"]


@dataclass(frozen=True)
class Variable:
    """One variable of a hindcast: its dimensions for one table (a
    collection's task dimension goes first), dtype kind, fill where nothing
    is known, and whether every hindcast has it."""

    dims: tuple[str, ...]
    kind: str  # NumPy dtype kind: "f" float, "i" integer, "U" text, "b" bool
    fill: Any
    doc: str
    always: bool = True


VARIABLES: dict[str, Variable] = {
    "forecast": Variable(("period", "member", "variable"), "f", np.nan,
                         "forecast members of the held-out period, in the data's units"),
    "climatology": Variable(("period", "member", "variable"), "f", np.nan,
                            "the fold's climatology members, in the data's units", always=False),
    "observed": Variable(("period", "variable"), "f", np.nan,
                         "the recorded values (censored ones at their limit, NaN where missing)"),
    "flag": Variable(("period", "variable"), "i", MISSING, "the recorded values' flags"),
    "log_density": Variable(("period", "variable"), "f", np.nan, "log density of the recorded value", always=False),
    "fold_seed": Variable(("period",), "i", -1, "each fold's seed (-1: no fold)", always=False),
    "left_limit": Variable(("variable",), "f", -np.inf, "each predictand's left limit (-inf: none)",
                           always=False),
    "right_limit": Variable(("variable",), "f", np.inf, "each predictand's right limit (inf: none)",
                            always=False),
    "error": Variable(("period",), "U", "", "each failed fold's error text", always=False),
    "held_out": Variable(("period",), "b", False, "of a collection: which folds exist", always=False),
    "pareto_k": Variable(("period",), "f", np.nan, "of a hindcast by importance sampling: each period's Pareto "
                         "k-hat", always=False),
    "refit": Variable(("period",), "b", False, "of a hindcast by importance sampling: which periods were "
                      "refitted exactly", always=False),
}

#: The attributes every hindcast records, with what they hold.
ATTRIBUTES: dict[str, str] = {
    "predictors": "the predictors (of a collection, one list per task)",
    "seed": "the master seed",
    "chains": "chains of each fold's fit",
    "burn_in": "the model's burn-in",
    "chain_length": "the model's chain length",
    "density": "which log density is kept",
    "model": "the model's field-by-field description (JSON)",
}

_MEMBER_DIMS = ("period", "member", "variable")


def task_dimension(hindcast: xr.Dataset) -> Hashable | None:
    """The task dimension of a collection's hindcast, None for one table's."""
    extra = [d for d in hindcast["forecast"].dims if d not in _MEMBER_DIMS]
    if len(extra) > 1:
        raise ValueError(f"a hindcast has at most one dimension beside period, member and variable, "
                         f"got {extra!r}")
    return extra[0] if extra else None


def check_hindcast(hindcast: Any, *, what: str = "hindcast", needs: Iterable[str] = ()) -> Hashable | None:
    """Check that ``hindcast`` is a hindcast Dataset of this package (from
    :func:`zavmodel.hindcast.leave_one_out` or a store) with every variable
    every hindcast has and those in ``needs``, each over its dimensions and
    of its kind; returns its task dimension (None for one table).

    Raises
    ------
    TypeError
        If it is not an xarray Dataset.
    ValueError
        Naming the first variable that is absent, over other dimensions or
        of another kind, and the remedy.
    """
    if not isinstance(hindcast, xr.Dataset):
        raise TypeError(f"{what} must be a hindcast (an xarray Dataset from zavmodel.hindcast.leave_one_out "
                        f"or open_hindcast), got {type(hindcast).__name__}")
    required = [name for name, v in VARIABLES.items() if v.always] + [n for n in needs if n not in VARIABLES
                                                                       or not VARIABLES[n].always]
    absent = [name for name in required if name not in hindcast.data_vars]
    if absent:
        raise ValueError(f"{what} lacks {', '.join(repr(a) for a in absent)}: it is not a hindcast of "
                         f"zavmodel.hindcast.leave_one_out (or was cut down); pass the hindcast as it "
                         f"returns it")
    task = task_dimension(hindcast) if "forecast" in hindcast else None
    lead = () if task is None else (task,)
    for name, v in VARIABLES.items():
        if name not in hindcast.data_vars:
            continue
        array = hindcast[name]
        dims = v.dims if name != "held_out" else ("period",)
        expected = (*lead, *dims)
        # The arrays every hindcast has are held to their dimensions; the
        # others may come broadcast (a hindcast sliced or merged by hand).
        if set(array.dims) != set(expected) if v.always else not set(expected) <= set(array.dims):
            raise ValueError(f"{what}'s {name!r} is over {array.dims}, not {expected}: pass the hindcast as "
                             f"zavmodel.hindcast.leave_one_out returns it")
        kind = array.dtype.kind
        if not (kind == v.kind or (v.kind == "f" and kind in "fi") or (v.kind == "i" and kind in "iuf")
                or (v.kind == "U" and kind in "USOT")):
            raise ValueError(f"{what}'s {name!r} holds {array.dtype}, not {v.doc}")
    return task
