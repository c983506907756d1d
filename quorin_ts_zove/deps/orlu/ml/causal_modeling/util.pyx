# cython: boundscheck=True, wraparound=True
"""
This file contains a set of routines common useful in multiple modules across 'causal_modeling'
"""
import numpy as np
import pandas as pd


def numpy_to_dataframe(data, timestamps=None, data_column_names=None, time_column_name=None, copy=False):
    if not isinstance(data, np.ndarray):
        raise AssertionError
    if data.ndim == 1:
        data = np.expand_dims(data, axis=-1)
    N, dim = data.shape
    if data_column_names is None:
        data_column_names = ["d_%d" % i for i in range(dim)]
    if not (isinstance(data_column_names, list) and len(data_column_names) == dim):
        raise AssertionError
    if timestamps is not None:
        if len(timestamps) != N:
            raise AssertionError
        timestamps = np.asarray(timestamps)
        if timestamps.ndim != 2:
            timestamps = np.expand_dims(timestamps, axis=-1)
        data = np.hstack((timestamps, data))
        if time_column_name is None:
            time_column_name = "timestamp"
        data_column_names = [time_column_name] + data_column_names
    return pd.DataFrame(data=data, columns=data_column_names, copy=copy)


def timeseries_to_numpy(data):
    """Convert quorin_ts_zove.deps.orlu.TimeSeries to two numpy objects: data and timestamps

    data: TimeSeries() object

    Returns: numpy (data), numpy (timeseries)
    """
    array = data.to_df(convert_dates=False).to_numpy()
    return array[:, 1:], array[:, 0]
