"""The core's time series (module ``TimeSeries``, class ``TimeSeries``)."""
from quorin_ts_zove.deps.orlu.data_structures.time_series import TimeSeries  # noqa: F401
