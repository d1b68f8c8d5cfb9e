"""Probabilistic forecasting with a Bayesian multivariate normal model fitted by Gibbs sampling."""

from zavmodel.pyzav import PyZAV

OBSERVED = 1
LEFTCENSORED = 2
MISSING = 3
RIGHTCENSORED = 4

__all__ = ["PyZAV", "OBSERVED", "LEFTCENSORED", "MISSING", "RIGHTCENSORED"]
__version__ = "0.1.0"
