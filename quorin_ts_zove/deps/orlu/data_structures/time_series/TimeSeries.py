"""``TimeSeries``: time stamps with one or more value columns, in time order.

Time stamps are numbers (integers as given, or milliseconds since the epoch
for date-time input).  ``fillna`` fills missing values with an engine
interpolator and returns a new series; ``to_df`` gives a data frame whose
first column, "timestamp", holds the time stamps (as dates unless
``convert_dates`` is false) and whose further columns hold the values.
"""
import math
import numbers

import numpy as np
import pandas as pd

TIMESTAMP_COLUMN = "timestamp"
VALUE_COLUMN = "value"


class TimeSeries:
    """An immutable series: ``timestamps`` (one per row) and a frame of value columns.

    Usually built by ``quorin_ts_zove.deps.orlu.time_series``.

    Parameters
    ----------
    timestamps : array-like of shape (n_rows,)
        One time stamp per row (numbers: integers as given, or milliseconds
        since the epoch); copied. Not one-dimensional raises ``ValueError``.
    values : pandas.DataFrame of n_rows rows
        The value columns, one series per column; copied with a fresh index.
        Anything but a data frame raises ``TypeError``, another number of rows
        ``ValueError``.

    Examples
    --------
    >>> import numpy as np
    >>> import pandas as pd
    >>> from quorin_ts_zove.deps.orlu.functions import interpolators
    >>> series = TimeSeries([0, 10, 20, 30], pd.DataFrame({"value": [1.0, np.nan, np.nan, 4.0]}))
    >>> series
    TimeSeries(4 observations, values ['value'])
    >>> series.fillna(interpolators.linear()).values.ravel()
    array([1., 2., 3., 4.])
    """

    def __init__(self, timestamps, values):
        ts = np.asarray(timestamps)
        if ts.ndim != 1:
            raise ValueError("time stamps must be one-dimensional")
        if not isinstance(values, pd.DataFrame):
            raise TypeError("values must be a data frame")
        if len(values) != ts.shape[0]:
            raise ValueError(
                "%d time stamps for %d rows of values" % (ts.shape[0], len(values))
            )
        self._timestamps = ts.copy()
        self._values = values.reset_index(drop=True).copy()

    @property
    def timestamps(self):
        """The time stamps.

        Returns
        -------
        ndarray
            A copy of the time stamps, one per observation, in order.
        """
        return self._timestamps.copy()

    @property
    def value_names(self):
        """The names of the value series.

        Returns
        -------
        list
            One name per value column, in column order.
        """
        return list(self._values.columns)

    @property
    def values(self):
        """The values as a two-dimensional array, one column per value series.

        Returns
        -------
        ndarray of shape (n_observations, n_value_series)
            The values.
        """
        return self._values.to_numpy()

    def __len__(self):
        return self._timestamps.shape[0]

    def __repr__(self):
        return "TimeSeries(%d observations, values %s)" % (len(self), self.value_names)

    def fillna(self, interpolator, missing_value=math.nan):
        """A new series whose missing values are filled by ``interpolator``.

        A value is missing when it equals ``missing_value`` (or is NaN when the
        marker is NaN).  Present values are kept; NaN values that are not
        marked stay NaN.

        Parameters
        ----------
        interpolator : object
            An interpolator of the time-series core (it has ``interpolate``).
        missing_value : float, default NaN
            The marker of a missing value.

        Returns
        -------
        TimeSeries
            The new series; this one is unchanged.

        Raises
        ------
        TSErrorWithMessage
            When ``interpolator`` is no interpolator.
        """
        if interpolator is None or not hasattr(interpolator, "interpolate"):
            from quorin_ts_zove.deps.orlu.exceptions import TSErrorWithMessage

            raise TSErrorWithMessage("fillna needs an interpolator of the time-series core")
        marker_is_nan = isinstance(missing_value, numbers.Real) and math.isnan(missing_value)
        filled = {}
        x = np.ascontiguousarray(self._timestamps, dtype=np.float64)
        for name in self._values.columns:
            column = np.array(self._values[name].to_numpy(), dtype=np.float64)
            nan_cells = np.isnan(column)
            marked = nan_cells if marker_is_nan else (column == missing_value)
            work = column.copy()
            work[marked] = np.nan
            out = np.asarray(interpolator.interpolate(x, work), dtype=np.float64)
            result = column.copy()
            result[marked] = out[marked]
            filled[name] = result
        return TimeSeries(self._timestamps, pd.DataFrame(filled, columns=self._values.columns))

    def to_df(self, convert_dates=True):
        """Data frame: "timestamp" first (dates unless ``convert_dates`` is false), then the values.

        Parameters
        ----------
        convert_dates : bool, default True
            Turn numeric time stamps (milliseconds since the epoch) into dates.

        Returns
        -------
        DataFrame
            The "timestamp" column, then one column per value series.
        """
        ts = self._timestamps
        if convert_dates and ts.dtype.kind in "iuf":
            ts = pd.to_datetime(ts, unit="ms")
        frame = pd.DataFrame({TIMESTAMP_COLUMN: ts})
        for name in self._values.columns:
            frame[name] = self._values[name].to_numpy()
        return frame
