"""Wrappers of the engine's forecasting objects, one module per class."""
from quorin_ts_zove.deps.orlu.data_structures.forecasting import (  # noqa: F401
    AnomalyDetector,
    ForecastingAlgorithm,
    ForecastingModel,
    SeasonSelector,
    UpdatableAnomalyDetector,
)
