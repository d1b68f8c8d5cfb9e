"""Forecasts of a collection of tables, in memory or into a resumable store."""

from zavmodel.forecasts._network import ForecastError, forecast_network

__all__ = ["forecast_network", "ForecastError"]
