"""The time-series core: this package's own engine bridge, wrappers and time series.

The core gives the forecasting modules the interface they use:

- ``_get_context()``: the engine context, whose ``packages`` attribute reaches
  the engine classes one package word at a time (from a fixed registry of
  this package's C++ engine classes), and ``JClass(name)`` for a look-up by
  full class name;
- ``data_structures.forecasting``: the wrappers ``ForecastingModel``,
  ``ForecastingAlgorithm``, ``SeasonSelector``, ``AnomalyDetector`` and
  ``UpdatableAnomalyDetector``;
- ``exceptions``: ``TSError`` and ``TSErrorWithMessage``;
- ``functions.interpolators``: the interpolator factories;
- ``time_series(...)`` and ``TimeSeries``;
- ``forecasters``: the factories of engine models.

Importing the package starts nothing: the engine is loaded on the first
class look-up.  The environment variable ORLU_LAZY_JVM, which callers set
before importing, changes nothing here.
"""
from quorin_ts_zove.deps.orlu._bridge import JClass, _get_context  # noqa: F401
from quorin_ts_zove.deps.orlu import exceptions  # noqa: F401
from quorin_ts_zove.deps.orlu.exceptions import TSError, TSErrorWithMessage  # noqa: F401
from quorin_ts_zove.deps.orlu import data_structures  # noqa: F401
from quorin_ts_zove.deps.orlu.data_structures.time_series.TimeSeries import TimeSeries  # noqa: F401
from quorin_ts_zove.deps.orlu import functions  # noqa: F401
from quorin_ts_zove.deps.orlu.time_series import time_series  # noqa: F401
from quorin_ts_zove.deps.orlu import forecasters  # noqa: F401
