"""Probabilistic forecasting with a Bayesian multivariate normal model fitted by Gibbs sampling."""

from zavmodel.covariance import pack_covariances, unpack_covariances
from zavmodel.diagnostics import ConvergenceWarning
from zavmodel.flags import LEFTCENSORED, MISSING, OBSERVED, RIGHTCENSORED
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
    "ConvergenceWarning",
]
__version__ = "0.2.0"
