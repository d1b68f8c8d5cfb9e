"""Convergence and efficiency of the chains: split R-hat, bulk and tail
effective sample sizes, as ArviZ computes them."""

from zavmodel.diagnostics._engine import (
    MAX_RHAT,
    MIN_ESS_BULK,
    STATISTICS,
    ConvergenceWarning,
    check_convergence,
    ensemble_diagnostics,
    parameter_diagnostics,
    to_inference_data,
)

__all__ = [
    "to_inference_data",
    "parameter_diagnostics",
    "ensemble_diagnostics",
    "check_convergence",
    "ConvergenceWarning",
    "MAX_RHAT",
    "MIN_ESS_BULK",
    "STATISTICS",
]
