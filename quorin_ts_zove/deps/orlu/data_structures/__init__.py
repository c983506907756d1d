"""Data structures of the time-series core: forecasting wrappers and time series."""
from quorin_ts_zove.deps.orlu.data_structures import forecasting, time_series  # noqa: F401
