import bz2
import os
import pickle

import numpy as np
import pandas as pd
import pytest

from quorin_ts_zove.deps.orlu import TimeSeries
from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms import pindrake
from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.cobbrant import tes
from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.pindrake import (
    CloudDataset,
    Data,
    Dataset,
    Dense10Dataset,
    Sparse5Dataset,
    Tarvelo4KSubsetDataset,
    TarveloDataset,
)


def write(path, obj):
    with bz2.open(path, "wb") as f:
        pickle.dump(obj, f)


def events(ts, eid):
    d = Data()
    d.set_ts(ts)
    d.set_eid(eid)
    return d


# ---------------------------------------------------------------- Data


def test_new_data_and_names_by_reference():
    d = Data()
    assert d.get_datadict() == {"dm": None}
    with pytest.raises(KeyError, match="ts"):
        d.get_ts()
    assert tes().get_ts() is None
    names = ["a"]
    d.set_variable_names(names)
    names.append("b")
    assert d.get_variable_names() is names
    d.set_feature_names_dict({"x": 1})
    d.set_event_type_names(names)
    assert d.get_feature_names_dict() == {"x": 1} and d.get_event_type_names() is names
    for getter in ("get_variable_names", "get_feature_names_dict", "get_event_type_names"):
        with pytest.raises(KeyError):
            getattr(Data(), getter)()


def test_conversions():
    d = events([1.5, 2.5], [3, 4])
    frame = d.to_dataframe()
    assert list(frame.columns) == ["timestamp", "value"]
    assert frame.values.tolist() == [[1.5, 3], [2.5, 4]] and list(frame.index) == [0, 1]
    assert list(d.to_dataframe("t", "e").columns) == ["t", "e"]
    frame.iloc[0, 0] = 100.0
    assert d.get_ts()[0, 0] == 1.5
    arr = d.to_array()
    assert arr.dtype == object and arr.tolist() == [[1.5, 3], [2.5, 4]]
    ts, eid = d.to_array_tuple()
    assert ts.tolist() == [1.5, 2.5] and eid.tolist() == [3, 4] and ts.dtype == object
    seq = d.to_timestamped_event_sequence()
    assert type(seq) is tes and set(seq.get_datadict()) == {"dm", "ts", "eid"}
    assert seq.get_ts().tolist() == [[1.5], [2.5]] and seq.get_eid().tolist() == [[3], [4]]
    assert not np.shares_memory(seq.get_ts(), d.get_ts())


@pytest.mark.parametrize("n", [0, 1])
def test_short_sequences(n):
    d = events(list(np.arange(n, dtype=float)), list(range(n)))
    assert d.to_dataframe().shape == (n, 2)
    assert d.to_array().shape == (n, 2)


def test_equal_column_names_hold_the_event_ids():
    d = events([1.5, 2.5], [3, 4])
    assert list(d.to_dataframe("x", "x").columns) == ["x"]
    seq = d.to_timestamped_event_sequence("x", "x")
    assert seq.get_ts().tolist() == seq.get_eid().tolist() == [[3], [4]]


def test_lengths_differ():
    with pytest.raises(ValueError):
        events([1.0, 2.0], [1]).to_dataframe()


@pytest.mark.parametrize(
    "stamps, factor, expected",
    [
        ([1.2345, 2.0], None, [1234, 2000]),
        ([-1.2345, 2.0], None, [-1234, 2000]),
        ([1.2345, 2.0], 1, [1, 2]),
        ([1.2345, 2.0], 0, [0, 0]),
    ],
)
def test_to_timeseries(stamps, factor, expected, monkeypatch):
    calls = []
    real = pindrake.time_series

    def recording(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(pindrake, "time_series", recording)
    d = events(stamps, [7, 8])
    out = d.to_timeseries(scaling_factor=factor)
    (frame,), kwargs = calls[0]
    assert list(kwargs.items()) == [("ts_column", "timestamp"), ("value_column", "value")]
    assert frame["timestamp"].dtype == np.int64 and frame["timestamp"].tolist() == expected
    assert frame["value"].tolist() == [7, 8]
    assert isinstance(out, TimeSeries) and list(out.timestamps) == expected
    assert d.get_ts()[:, 0].tolist() == stamps


def test_to_timeseries_uses_overridden_factor_and_refuses_nan():
    class Seconds(Data):
        def to_timeseries_scaling_factor(self, ts_column="timestamp", value_column="value"):
            return 1

    d = Seconds()
    d.set_ts([3.7])
    d.set_eid([1])
    assert list(d.to_timeseries().timestamps) == [3]
    assert Data().to_timeseries_scaling_factor("a", "b") == 1000
    with pytest.raises(ValueError):
        events([np.nan], [1]).to_timeseries()


# ---------------------------------------------------------------- Dataset


def test_dataset_container():
    ds = Dataset()
    assert ds.get_size() == 0 and ds.get_keys() == []
    ds["a"] = 1
    ds[key := "a"] = 2
    assert ds[key] == 2 and ds.get_keys() == ["a", "a"] and ds.get_size() == 2
    ds.get_keys().append("b")
    assert ds.get_size() == 3
    ds.__setitem__(key="k", data=5)
    assert ds["k"] == 5
    with pytest.raises(KeyError):
        ds["missing"]
    with pytest.raises(TypeError):
        ds[[1]] = 0
    assert ds.get_size() == 4


def record_of(cls, et, ts):
    return {
        Sparse5Dataset: lambda: {"et": et, "ts": ts, "extra": 1},
        Dense10Dataset: lambda: {"temporalEvents": {"etype": et, "ts": ts}},
        CloudDataset: lambda: {"eventtypes": et, "timestamp": ts},
        Tarvelo4KSubsetDataset: lambda: {"event_types": et, "timestamps": ts},
    }[cls]()


FILES = {
    Sparse5Dataset: "Sparse5.pickle.bz2",
    Dense10Dataset: "Dense10.pickle.bz2",
    CloudDataset: "cloud.pickle.bz2",
    Tarvelo4KSubsetDataset: "Tarvelo_4K_subset.pickle.bz2",
}


@pytest.mark.parametrize("cls", list(FILES))
@pytest.mark.parametrize(
    "et, ts",
    [([3, 1, 3, 2], [0.5, 1.0, 1.5, 2.0]), (np.array([3, 1, 3, 2]), np.array([0.5, 1.0, 1.5, 2.0]))],
)
def test_record_loaders(tmp_path, cls, et, ts):
    record = record_of(cls, et, ts)
    write(tmp_path / FILES[cls], [record] if cls is Sparse5Dataset else record)
    ds = cls(str(tmp_path))
    assert ds.size == 1 and ds.get_size() == 1 and ds.get_keys() == [0]
    assert len(ds.raw_data_list) == 1 and ds.raw_data_list[0].keys() == record.keys()
    d = ds[0]
    assert d.get_event_type_names() == [1, 2, 3]
    assert d.get_variable_names() is d.get_event_type_names()
    assert d.get_eid()[:, 0].tolist() == [3, 1, 3, 2]
    assert d.get_ts()[:, 0].tolist() == [0.5, 1.0, 1.5, 2.0]
    ds._populate()
    assert ds.get_keys() == [0, 0] and ds.size == 1


@pytest.mark.parametrize("n", [0, 3])
def test_sparse5_lists(tmp_path, n):
    records = [{"et": ["b", "a", str(k)], "ts": [1.0, 2.0, 3.0 + k]} for k in range(n)]
    write(tmp_path / "Sparse5.pickle.bz2", records)
    ds = Sparse5Dataset(tmp_path)
    assert ds.size == n and ds.get_size() == n and ds.get_keys() == list(range(n))
    for k in range(n):
        assert ds[k].get_ts()[2, 0] == 3.0 + k
        assert ds[k].get_event_type_names() == sorted(["a", "b", str(k)])


def test_text_event_types_sort_by_character(tmp_path):
    write(tmp_path / "cloud.pickle.bz2", {"eventtypes": ["9", "10"], "timestamp": [1, 2]})
    assert CloudDataset(str(tmp_path))[0].get_event_type_names() == ["10", "9"]


def test_empty_root_reads_current_directory(tmp_path, monkeypatch):
    write(tmp_path / "cloud.pickle.bz2", {"eventtypes": [1], "timestamp": [1]})
    monkeypatch.chdir(tmp_path)
    assert CloudDataset("").get_size() == 1


@pytest.mark.parametrize(
    "content, error",
    [
        (None, FileNotFoundError),
        (b"not bz2", OSError),
        ({"eventtypes": [1, "a"], "timestamp": [1, 2]}, TypeError),
        ({"eventtypes": [1]}, KeyError),
        ({"eventtypes": (1,), "timestamp": (1,)}, AttributeError),
    ],
)
def test_loader_errors(tmp_path, content, error):
    path = tmp_path / "cloud.pickle.bz2"
    if isinstance(content, bytes):
        path.write_bytes(content)
    elif content is not None:
        write(path, content)
    with pytest.raises(error):
        CloudDataset(str(tmp_path))


def test_sparse5_without_length(tmp_path):
    write(tmp_path / "Sparse5.pickle.bz2", 5)
    with pytest.raises(TypeError):
        Sparse5Dataset(str(tmp_path))


class Marker:
    """A class outside the data containers: a dataset file never needs it."""

    hits = []

    def __reduce__(self):
        return (os.getcwd, ())


@pytest.mark.parametrize("cls", [CloudDataset, Sparse5Dataset])
@pytest.mark.parametrize("payload", [Marker(), {"eventtypes": [1], "timestamp": [1], "x": Marker()}])
def test_crafted_file_is_refused(tmp_path, cls, payload):
    write(tmp_path / FILES[cls], [payload] if cls is Sparse5Dataset else payload)
    with pytest.raises(pickle.UnpicklingError, match="refused"):
        cls(str(tmp_path))


def test_crafted_call_of_system_is_refused(tmp_path):
    # a file that would run a shell command when unpickled by the plain loader
    flag = tmp_path / "ran"
    crafted = b"cos\nsystem\n(V" + ("touch " + str(flag)).encode() + b"\ntR."
    with bz2.open(tmp_path / "cloud.pickle.bz2", "wb") as f:
        f.write(crafted)
    with pytest.raises(pickle.UnpicklingError):
        CloudDataset(str(tmp_path))
    assert not flag.exists()


# ---------------------------------------------------------------- TarveloDataset

T0 = 1420070400000  # 2015-01-01 00:00:00.000 UTC, milliseconds
T1 = 1435708800000  # 2015-07-01 00:00:00.000 UTC


def table(rows):
    return pd.DataFrame(rows, columns=["FIRSTOCCURRENCE", "ENTITYTYPE", "TALMCAUSETYPE", "EVENTID", "NOTE"])


def filler(eid, n, start=T0 + 10_000):
    return [(start + 1000 * i, "Router", 1, eid, "f") for i in range(n)]


def load_tarvelo(tmp_path, frame):
    write(tmp_path / "data_Tarvelo.pickle.bz2", frame)
    return TarveloDataset(str(tmp_path))


@pytest.mark.parametrize(
    "row, kept",
    [
        ((T0, "Router", 1, 1, "x"), True),
        ((T0 - 1, "Router", 1, 1, "x"), False),
        ((T1, "Router", 1, 1, "x"), True),
        ((T1 + 1, "Router", 1, 1, "x"), False),
        ((T0 + 5, "router", 1, 1, "x"), False),
        ((T0 + 5, None, 1, 1, "x"), False),
        ((T0 + 5, "Router", 0, 1, "x"), False),
        ((T0 + 5, "Router", 0.0, 1, "x"), False),
        ((T0 + 5, "Router", np.nan, 1, "x"), True),
        ((np.nan, "Router", 1, 1, "x"), False),
    ],
)
def test_tarvelo_row_filter(tmp_path, row, kept):
    # ten more rows of id 1 make it frequent exactly when the tested row is kept
    ds = load_tarvelo(tmp_path, table(filler(1, 10) + [row]))
    n = len(ds.raw_data_list[0]["timestamps"])
    assert n == (11 if kept else 0)


@pytest.mark.parametrize(
    "extra, count",
    [
        ([], 0),  # ten occurrences: rare
        ([(T0 + 500, "Router", 1, 5, "f")], 11),  # eleven: kept
        ([(T0 + 10_000, "Router", 1, 5, "f")], 0),  # exact duplicate counts once
        ([(T0 - 500, "Router", 1, 5, "f")], 0),  # outside the window does not count
        ([(T0 + 500, "Switch", 1, 5, "f")], 0),
        ([(T0 + 500, "Router", 0, 5, "f")], 0),
    ],
)
def test_tarvelo_frequency_rule(tmp_path, extra, count):
    ds = load_tarvelo(tmp_path, table(filler(5, 10) + extra))
    assert len(ds[0].get_eid()) == count


def test_tarvelo_record_and_entry(tmp_path):
    rows = filler(20, 11, T0 + 200_000) + filler(10, 11, T0 + 123) + [(T0 + 50, "Router", 1, np.nan, "n")]
    rows = rows[::-1]
    ds = load_tarvelo(tmp_path, table(rows))
    assert ds.size == 1 and ds.get_size() == 1 and ds.get_keys() == [0]
    record = ds.raw_data_list[0]
    assert list(record) == ["timestamps", "eventtypes", "dataframe"]
    frame = record["dataframe"]
    assert list(frame.columns) == ["FIRSTOCCURRENCE", "ENTITYTYPE", "TALMCAUSETYPE", "EVENTID", "NOTE"]
    assert list(frame.index) == list(range(23)) and frame["FIRSTOCCURRENCE"].is_monotonic_increasing
    ts = record["timestamps"]
    assert ts.dtype == np.float64 and ts[0] == T0 / 1000 + 0.05 and ts[1] == pytest.approx(T0 / 1000 + 0.123)
    assert np.isnan(record["eventtypes"][0])  # a missing id is never rare
    d = ds[0]
    assert np.shares_memory(d.get_ts(), ts) and d.get_ts().shape == (23, 1)
    assert d.get_eid()[1:, 0].tolist() == [10] * 11 + [20] * 11


def test_tarvelo_names_sorted(tmp_path):
    ds = load_tarvelo(tmp_path, table(filler(7, 11) + filler(3, 11, T0 + 900_000)))
    assert ds[0].get_event_type_names() == [3, 7]
    assert ds[0].get_variable_names() is ds[0].get_event_type_names()


@pytest.mark.parametrize("rows", [[(T0 - 1, "Router", 1, 1, "x")], filler(1, 3)])
def test_tarvelo_nothing_left(tmp_path, rows):
    ds = load_tarvelo(tmp_path, table(rows))
    record = ds.raw_data_list[0]
    assert len(record["timestamps"]) == 0 and len(record["eventtypes"]) == 0 and record["dataframe"].empty
    assert ds[0].get_event_type_names() == [] and ds[0].get_ts().shape == (0, 1)


@pytest.mark.parametrize(
    "content, error",
    [([1, 2], AttributeError), (table([]).drop(columns=["FIRSTOCCURRENCE"]), KeyError)],
)
def test_tarvelo_errors(tmp_path, content, error):
    with pytest.raises(error):
        load_tarvelo(tmp_path, content)
    with pytest.raises(FileNotFoundError):
        TarveloDataset(str(tmp_path / "missing"))


def test_cloud_entry_round_trip_through_the_core(tmp_path):
    from quorin_ts_zove.deps.orlu.ml.causal_modeling.util import timeseries_to_numpy

    write(tmp_path / "cloud.pickle.bz2",
          {"eventtypes": np.array([2, 1, 2]), "timestamp": np.array([0.25, 1.0, 2.0005])})
    values, stamps = timeseries_to_numpy(CloudDataset(tmp_path)[0].to_timeseries())
    assert stamps.tolist() == [250, 1000, 2000] and values.tolist() == [[2], [1], [2]]
