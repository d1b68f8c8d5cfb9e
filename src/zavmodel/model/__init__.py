"""One table's model: the settings that determine a fit (:class:`Model`) and
the fitted result (:class:`FittedModel`)."""

from zavmodel.model._fitted import FittedModel, Model, chain_seeds

__all__ = ["Model", "FittedModel", "chain_seeds"]
