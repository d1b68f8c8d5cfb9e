"""Leave-one-period-out hindcasts of a table or of a collection of tables, in
memory or into a resumable Zarr store, and their verification."""

from zavmodel.hindcast._leave_one_out import FoldError, HindcastFold, fit_fold, leave_one_out
from zavmodel.hindcast._schema import open_hindcast
from zavmodel.hindcast._score import score
from zavmodel.hindcast._verification import (
    compare,
    confidence,
    events,
    network_summary,
    tercile_scores,
    with_limits,
)

__all__ = [
    "leave_one_out",
    "fit_fold",
    "score",
    "open_hindcast",
    "FoldError",
    "HindcastFold",
    "events",
    "tercile_scores",
    "confidence",
    "compare",
    "network_summary",
    "with_limits",
]
