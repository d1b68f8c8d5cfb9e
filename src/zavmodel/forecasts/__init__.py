"""Forecasts of a collection of tables, in memory or into a resumable store;
their members linked across the network; and the products users read."""

from zavmodel.forecasts._network import ForecastError, forecast_network
from zavmodel.forecasts._products import EXCEEDANCE, exceedance, historical_records, terciles
from zavmodel.forecasts._schema import open_forecasts
from zavmodel.forecasts._shuffle import linked_scores, schaake_shuffle

__all__ = ["forecast_network", "open_forecasts", "ForecastError", "schaake_shuffle", "linked_scores",
           "historical_records", "exceedance", "terciles", "EXCEEDANCE"]
