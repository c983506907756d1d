"""Forecaster base of the modelling library.

This is the package's own minimal implementation of the base class that the
time-series forecasters name as their second base.  The forecasters call
nothing of it: it only marks a class as a time-series forecaster, so that
``isinstance(obj, VASKTimeSeriesForecaster)`` tells forecasters apart from
other estimators.
"""


class VASKTimeSeriesForecaster:
    """Marker base of the time-series forecasters; it holds no state and no operations.

    Parameters
    ----------
    None
        The marker takes no arguments.
    """
