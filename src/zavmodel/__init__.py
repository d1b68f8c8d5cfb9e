"""Probabilistic forecasting with a Bayesian multivariate normal model fitted by Gibbs sampling.

The names most users need are here: :class:`Model` and :class:`FittedModel`,
the cell flags, the packed covariances and :class:`PyZAV`, the extension type
over the core. The package's other public modules (:mod:`zavmodel.hindcast`,
:mod:`zavmodel.combine`, :mod:`zavmodel.scores`, :mod:`zavmodel.plot`, ...)
are attributes of the package, imported on first use.
"""

import importlib
from typing import Any

from zavmodel._covariance import pack_covariances, packed_size, unpack_covariances
from zavmodel._flags import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED
from zavmodel._version import __version__ as __version__
from zavmodel.diagnostics import ConvergenceWarning
from zavmodel.model import FittedModel, Model
from zavmodel.pyzav import PyZAV

__all__ = [
    "Model",
    "FittedModel",
    "PyZAV",
    "OBSERVED",
    "LEFTCENSORED",
    "MISSING",
    "RIGHTCENSORED",
    "pack_covariances",
    "unpack_covariances",
    "packed_size",
    "ConvergenceWarning",
]

# Public modules reached as attributes of the package; the heavier ones
# (Dask, matplotlib, scoringrules behind them) load only when first used.
_SUBMODULES = frozenset({
    "batch", "cli", "combine", "datasets", "demo", "diagnostics", "forecasts", "hindcast", "model", "plot", "runner",
    "scores", "selection", "transforms",
})


def __getattr__(name: str) -> Any:
    if name in _SUBMODULES:
        return importlib.import_module(f"zavmodel.{name}")
    raise AttributeError(f"module 'zavmodel' has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | _SUBMODULES)
