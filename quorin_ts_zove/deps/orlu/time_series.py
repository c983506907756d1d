"""The ``time_series`` factory of the time-series core."""
import numpy as np
import pandas as pd

from quorin_ts_zove.deps.orlu.data_structures.time_series.TimeSeries import (
    VALUE_COLUMN,
    TimeSeries,
)


def _timestamps_of(column):
    if pd.api.types.is_datetime64_any_dtype(column):
        # milliseconds since the epoch, whatever the resolution of the column
        return pd.Series(pd.to_datetime(column)).dt.as_unit("ms").astype("int64").to_numpy()
    values = column.to_numpy()
    if values.dtype.kind not in "iuf":
        values = pd.to_numeric(column).to_numpy()
    return values


def time_series(data, ts_column=None, value_column=None):
    """Build a ``TimeSeries``.

    ``data`` is a sequence of values (time stamps 0, 1, ...; one value column
    "value"), a two-dimensional array (one value column per array column), or
    a data frame.  For a frame, ``ts_column`` names the time-stamp column and
    ``value_column`` (a name or a list of names) the value columns; without
    ``value_column`` every other column is a value column, in frame order, and
    without ``ts_column`` the time stamps are the row numbers.
    """
    if isinstance(data, TimeSeries):
        return data
    if isinstance(data, pd.Series):
        data = data.to_frame(VALUE_COLUMN if data.name is None else data.name)
    if isinstance(data, pd.DataFrame):
        if ts_column is not None:
            if ts_column not in data.columns:
                raise KeyError("time stamp column %r is not in the frame" % (ts_column,))
            timestamps = _timestamps_of(data[ts_column])
        else:
            timestamps = np.arange(len(data), dtype=np.int64)
        if value_column is None:
            names = [c for c in data.columns if ts_column is None or c != ts_column]
        elif isinstance(value_column, (list, tuple)):
            names = list(value_column)
        else:
            names = [value_column]
        return TimeSeries(timestamps, data.loc[:, names])
    if ts_column is not None or value_column is not None:
        raise TypeError("ts_column and value_column apply to a data frame only")
    array = np.asarray(data)
    if array.ndim == 0:
        array = array.reshape(1)
    if array.ndim == 1:
        values = pd.DataFrame({VALUE_COLUMN: array})
    elif array.ndim == 2:
        values = pd.DataFrame(array)
    else:
        raise ValueError("time_series takes one- or two-dimensional data")
    return TimeSeries(np.arange(array.shape[0], dtype=np.int64), values)
