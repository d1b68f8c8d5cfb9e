"""One table's model: the settings that determine a fit (:class:`Model`) and
the fitted result (:class:`FittedModel`)."""

from zavmodel._seeds import chain_seeds
from zavmodel.model._fitted import FittedModel
from zavmodel.model._settings import FrozenDict, Model

__all__ = ["Model", "FittedModel", "FrozenDict", "chain_seeds"]
