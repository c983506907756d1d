"""Functions of the time-series core; ``interpolators`` is ``_online_forecasting_interpolators``."""
from quorin_ts_zove.deps.orlu.functions import _online_forecasting_interpolators as interpolators  # noqa: F401
