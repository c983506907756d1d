"""TimeSeries, the time_series factory, to_df and fillna."""
import math

import numpy as np
import pandas as pd
import pytest

import quorin_ts_zove.deps.orlu as orlu
from quorin_ts_zove.deps.orlu.data_structures.time_series.TimeSeries import TimeSeries
from quorin_ts_zove.deps.orlu.exceptions import TSError


def test_values_only():
    ts = orlu.time_series([1.0, math.nan, 3.0])
    assert isinstance(ts, orlu.data_structures.time_series.TimeSeries.TimeSeries)
    frame = ts.to_df()
    assert list(frame.columns) == ["timestamp", "value"]
    assert frame["value"].tolist()[::2] == [1.0, 3.0] and math.isnan(frame["value"][1])
    assert pd.api.types.is_datetime64_any_dtype(frame["timestamp"])
    assert ts.to_df(convert_dates=False)["timestamp"].tolist() == [0, 1, 2]


def test_frame_with_time_column_and_value_columns():
    frame = pd.DataFrame({"timestamps": [10, 20, 30], "d_0": [1, 2, 3], "d_1": ["a", "b", "c"]})
    ts = orlu.time_series(frame, ts_column="timestamps")
    out = ts.to_df(convert_dates=False)
    assert list(out.columns) == ["timestamp", "d_0", "d_1"]
    assert out.iloc[:, 0].tolist() == [10, 20, 30]
    assert out["d_1"].tolist() == ["a", "b", "c"]
    assert list(ts.to_df().columns) == ["timestamp", "d_0", "d_1"]
    # a chosen value column; the caller's frame is not shared
    one = orlu.time_series(frame, ts_column="timestamps", value_column="d_0")
    frame.loc[0, "d_0"] = 99
    assert one.to_df(convert_dates=False).columns.tolist() == ["timestamp", "d_0"]
    assert one.to_df(convert_dates=False)["d_0"].tolist() == [1, 2, 3]


@pytest.mark.parametrize("dates", [
    pd.to_datetime(["2020-01-01", "2020-01-02"]),
    np.array(["2020-01-01", "2020-01-02"], dtype="datetime64[s]"),
    np.array(["2020-01-01", "2020-01-02"], dtype="datetime64[ms]"),
    pd.to_datetime(["2020-01-01", "2020-01-02"]).tz_localize("UTC"),
])
def test_dates_become_milliseconds(dates):
    frame = pd.DataFrame({"t": dates, "v": [1.0, 2.0]})
    ts = orlu.time_series(frame, ts_column="t")
    assert ts.to_df(convert_dates=False)["timestamp"].tolist() == [1577836800000, 1577923200000]
    assert ts.to_df()["timestamp"].tolist() == pd.to_datetime(["2020-01-01", "2020-01-02"]).tolist()


@pytest.mark.parametrize("call", [
    lambda: orlu.time_series(pd.DataFrame({"a": [1]}), ts_column="missing"),
    lambda: orlu.time_series([1, 2], ts_column="t"),
    lambda: orlu.time_series(np.zeros((2, 2, 2))),
])
def test_bad_input(call):
    with pytest.raises((KeyError, TypeError, ValueError)):
        call()


class Recorder:
    def __init__(self, fill):
        self.fill, self.seen = fill, []

    def interpolate(self, x, values):
        self.seen.append((x.tolist(), values.tolist()))
        out = np.asarray(values, dtype=float).copy()
        out[np.isnan(out)] = self.fill
        return out


def test_fillna_fills_only_marked_cells_and_returns_a_new_series():
    ts = orlu.time_series(pd.DataFrame({"a": [1.0, -1.0, math.nan, 4.0]}))
    rec = Recorder(7.0)
    filled = ts.fillna(rec, -1.0)
    values = filled.to_df()["a"].tolist()
    assert values[:2] == [1.0, 7.0] and math.isnan(values[2]) and values[3] == 4.0
    # the marked cell reaches the interpolator as missing; the original is unchanged
    assert math.isnan(rec.seen[0][1][1]) and rec.seen[0][0] == [0.0, 1.0, 2.0, 3.0]
    assert ts.to_df()["a"].tolist()[1] == -1.0
    nan_filled = ts.fillna(Recorder(5.0), math.nan).to_df()["a"].tolist()
    assert nan_filled == [1.0, -1.0, 5.0, 4.0]


@pytest.mark.parametrize("marker", [math.nan, np.nan, np.float32("nan"), np.float64("nan")])
def test_fillna_takes_any_nan_marker(marker):
    filled = orlu.time_series([1.0, math.nan, 3.0]).fillna(Recorder(2.0), marker)
    assert filled.to_df()["value"].tolist() == [1.0, 2.0, 3.0]


def test_fillna_without_an_interpolator_is_an_error():
    with pytest.raises(TSError):
        orlu.time_series([1.0, math.nan]).fillna(None, math.nan)


def test_timeseries_checks_lengths():
    with pytest.raises(ValueError):
        TimeSeries([1, 2], pd.DataFrame({"v": [1.0]}))
