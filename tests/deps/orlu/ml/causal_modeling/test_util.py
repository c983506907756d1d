import numpy as np
import pandas as pd
import pytest

from quorin_ts_zove.deps.orlu import time_series
from quorin_ts_zove.deps.orlu.ml.causal_modeling.util import numpy_to_dataframe, timeseries_to_numpy


@pytest.mark.parametrize(
    "data, kwargs, columns",
    [
        (np.array([1.0, 2.0, 3.0]), {}, ["d_0"]),
        (np.zeros((4, 2)), {"timestamps": [10, 20, 30, 40]}, ["timestamp", "d_0", "d_1"]),
        (np.zeros((4, 2)), {"timestamps": [10, 20, 30, 40], "time_column_name": "timestamps"},
         ["timestamps", "d_0", "d_1"]),
        (np.zeros((4, 2)), {"timestamps": [10, 20, 30, 40], "time_column_name": ""}, ["", "d_0", "d_1"]),
        (np.zeros((4, 2)), {"data_column_names": ["a", "b"]}, ["a", "b"]),
        (np.zeros((0, 2)), {}, ["d_0", "d_1"]),
        (np.zeros((2, 1)), {"timestamps": np.array([[5], [6]])}, ["timestamp", "d_0"]),
    ],
)
def test_columns(data, kwargs, columns):
    frame = numpy_to_dataframe(data, **kwargs)
    assert list(frame.columns) == columns
    assert len(frame) == data.shape[0]
    assert list(frame.index) == list(range(data.shape[0]))


def test_time_column_first_with_common_type_and_names_untouched():
    names = ["a", "b"]
    data = np.arange(8.0).reshape(4, 2)
    frame = numpy_to_dataframe(data, [10, 20, 30, 40], names)
    assert list(frame.columns) == ["timestamp", "a", "b"] and names == ["a", "b"]
    assert frame["timestamp"].dtype == np.float64 and frame["timestamp"].tolist() == [10.0, 20.0, 30.0, 40.0]
    assert frame["b"].tolist() == [1.0, 3.0, 5.0, 7.0]


def test_copy_flag_reaches_frame():
    data = np.zeros((3, 2))
    frame = numpy_to_dataframe(data, copy=True)
    frame.iloc[0, 0] = 1.0
    assert data[0, 0] == 0.0


@pytest.mark.parametrize(
    "data, kwargs, error",
    [
        (np.zeros((4, 2)), {"data_column_names": ("a", "b")}, AssertionError),
        (np.zeros((4, 2)), {"data_column_names": ["a"]}, AssertionError),
        (np.zeros((4, 2)), {"timestamps": [1, 2, 3]}, AssertionError),
        ([[1, 2], [3, 4]], {}, AssertionError),
        (np.zeros((2, 2, 2)), {}, ValueError),
        (np.array(1.0), {}, ValueError),
        (np.zeros((2, 2)), {"timestamps": 5}, TypeError),
        (np.zeros((2, 2)), {"timestamps": np.zeros((2, 2))}, ValueError),
    ],
)
def test_errors(data, kwargs, error):
    with pytest.raises(error):
        numpy_to_dataframe(data, **kwargs)


@pytest.mark.parametrize("k", [1, 3])
def test_timeseries_to_numpy(k):
    frame = pd.DataFrame({"t": [100, 200, 300, 400]})
    for j in range(k):
        frame["v%d" % j] = np.arange(4.0) + 10 * j
    ts = time_series(frame, ts_column="t")
    values, stamps = timeseries_to_numpy(ts)
    assert values.shape == (4, k) and stamps.shape == (4,)
    assert stamps.tolist() == [100, 200, 300, 400]
    assert values[:, k - 1].tolist() == (np.arange(4.0) + 10 * (k - 1)).tolist()


def test_timeseries_to_numpy_without_to_df():
    with pytest.raises(AttributeError):
        timeseries_to_numpy(np.zeros(3))
