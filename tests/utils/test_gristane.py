import datetime
import inspect
import statistics

import numpy as np
import pandas as pd
import pytest
from dateutil.parser import parse

from quorin_ts_zove.utils import gristane as g
from quorin_ts_zove.utils.messages.messages import Messages


def msg(message_id, *args):
    return Messages.get_message(*args, message_id=message_id)


def raises_msg(message_id, *args):
    return pytest.raises(Exception, match="^" + _re_escape(msg(message_id, *args)) + "$")


def _re_escape(text):
    import re
    return re.escape(text)


def frame(n, ncols=4, start=0):
    """n rows, columns c0..c{ncols-1}; column k holds row * 10 + k."""
    rows = np.arange(start, start + n, dtype=float)[:, None]
    return pd.DataFrame(rows * 10 + np.arange(ncols), columns=["c%d" % k for k in range(ncols)])


def hourly(n, start="2021-03-01 00:00:00"):
    return pd.date_range(start, periods=n, freq="h").strftime("%Y-%m-%dT%H:%M:%S").to_list()


# ---------------------------------------------------------------------------
# size limits, holdout cap and column check

@pytest.mark.parametrize("rows, warned", [(8, True), (36, True), (37, False), (1000, False)])
def test_data_len_small_tables(rows, warned):
    df = frame(rows, 1)
    warn = []
    assert g._validate_data_len("L", df, warn) is df
    assert warn == ([msg("QUORINTSLIBS0007W")] if warned else [])


def test_data_len_refuses_seven_rows_and_appends_nothing():
    warn = ["earlier"]
    with raises_msg("QUORINTSLIBS0084E"):
        g._validate_data_len("L", frame(7, 1), warn)
    assert warn == ["earlier"]


@pytest.mark.parametrize("size, rows, kept", [
    ("S", 20000, 20000), ("S", 20001, 20000), ("M", 80001, 80000),
    ("L", 300000, 300000), ("L", 300001, 300000), ("XL", 1000001, 1000000),
    ("l", 5000000, 5000000), ("XXL", 5000000, 5000000), (None, 5000000, 5000000), (3, 5000000, 5000000),
])
def test_data_len_size_classes(size, rows, kept):
    df = pd.DataFrame({"a": np.arange(rows, dtype=np.int32)})
    warn = []
    out = g._validate_data_len(size, df, warn)
    if kept == rows:
        assert out is df and warn == []
    else:
        assert len(out) == kept
        assert out.index[0] == rows - kept and out.index[-1] == rows - 1  # index labels kept
        assert warn == [msg("QUORINTSLIBS0005W", str(kept))]
        assert str(kept) in warn[0]


def test_data_len_reads_the_module_limits_at_each_call(monkeypatch):
    monkeypatch.setattr(g, "UPPER_BOUND_INPUT_DATA_SIZE_FOR_MEDIUM_TSHIRT_SIZE", 40)
    warn = []
    assert len(g._validate_data_len("M", frame(50, 1), warn)) == 40
    assert warn == [msg("QUORINTSLIBS0005W", "40")]
    warn = []
    g._validate_data_len("M", frame(30, 1), warn)
    assert warn == [msg("QUORINTSLIBS0007W")]


def test_size_class_constants():
    assert (g.UPPER_BOUND_INPUT_DATA_SIZE_FOR_SMALL_TSHIRT_SIZE,
            g.UPPER_BOUND_INPUT_DATA_SIZE_FOR_MEDIUM_TSHIRT_SIZE,
            g.UPPER_BOUND_INPUT_DATA_SIZE_FOR_LARGE_TSHIRT_SIZE,
            g.UPPER_BOUND_INPUT_DATA_SIZE_FOR_EXTRAL_LARGE_TSHIRT_SIZE) == (20000, 80000, 300000, 1000000)


@pytest.mark.parametrize("train, hold, size, new_rows, new_size", [
    (60, 30, 30, None, None),
    (60, 30, 31, 30, 30),
    (50, 20, 24, 20, 23),                 # head(23) of 20 rows keeps all 20; the size is int(70 / 3)
    (60, 30, 0.5, 30, 0.3333333333333333),
    (50, 20, 0.25, None, None),
    (50, 20, 0.3333333333333333, None, None),
    (60, 30, 1, None, None),
    (0, 0, 0.2, 0, 0.3333333333333333),
])
def test_holdout_len(train, hold, size, new_rows, new_size):
    df, hdf = frame(train, 2), frame(hold, 2, start=train)
    warn = []
    out_df, out_size = g._validate_holdout_len(df, hdf, size, warn)
    if new_rows is None:
        assert out_df is hdf and out_size is size and warn == []
    else:
        assert len(out_df) == new_rows and out_df.index.equals(hdf.index[:new_rows])
        assert out_size == new_size and type(out_size) is type(new_size)
        assert warn == [msg("QUORINTSLIBS0006W")]


def test_training_holdout_metadata():
    train = pd.DataFrame(columns=["a", "b", "c"])
    with raises_msg("QUORINTSLIBS0081E", 2, 3):
        g._validate_training_holdout_metadata(train, pd.DataFrame(columns=["a", "b"]))
    with raises_msg("QUORINTSLIBS0082E", ["a", "c", "b"], ["a", "b", "c"]):
        g._validate_training_holdout_metadata(train, pd.DataFrame(columns=["a", "c", "b"]))
    other = pd.DataFrame({"a": ["x"], "b": [1.5], "c": [True]})
    assert g._validate_training_holdout_metadata(train, other) is None


# ---------------------------------------------------------------------------
# time column parsing

@pytest.mark.parametrize("values", [[1, 2, 3], [1.5, 2.5, 3.5], [True, False, True]])
@pytest.mark.parametrize("df_type", [0, 1, 2])
def test_parse_leaves_numeric_time_alone(values, df_type):
    df = pd.DataFrame({"t": values})
    before = df["t"].copy()
    assert g._parse_time_col(df, "t", df_type) is None
    pd.testing.assert_series_equal(df["t"], before)


def test_parse_text_column_in_place_with_quotes():
    df = pd.DataFrame({"t": ['"2021-03-01 10:00"', "2021-03-02 10:00", '""2021-03-03"""'], "v": [1, 2, 3]})
    g._parse_time_col(df, "t")
    assert df["t"].to_list() == [pd.Timestamp("2021-03-01 10:00"), pd.Timestamp("2021-03-02 10:00"),
                                 pd.Timestamp("2021-03-03")]
    assert df["v"].to_list() == [1, 2, 3]


def test_parse_falls_back_to_the_iso_parser_for_the_whole_column():
    # the general parser refuses hour 24; the ISO parser reads it as the next midnight
    df = pd.DataFrame({"t": ["2021-03-01T10:00", "2021-03-01T24:00", "2021-03-01 05:00"]})
    g._parse_time_col(df, "t")
    assert df["t"].to_list() == [pd.Timestamp("2021-03-01 10:00"), pd.Timestamp("2021-03-02 00:00"),
                                 pd.Timestamp("2021-03-01 05:00")]


@pytest.mark.parametrize("values, df_type, suffix", [
    (["2021-03-01", np.nan, "2021-03-03"], 1, " in the training data"),
    (["2021-03-01", None, "2021-03-03"], 2, " in the holdout data"),
    (["2021-03-01", '2021-"03-02', "2021-03-03"], 0, ""),  # an inner quote stays
    (["2021-03-01", "soon"], 0, ""),
])
def test_parse_refuses_unparsable_text_and_keeps_the_column(values, df_type, suffix):
    df = pd.DataFrame({"t": values})
    before = df["t"].copy()
    with raises_msg("QUORINTSLIBS0076E", "t", suffix) as info:
        g._parse_time_col(df, "t", df_type)
    # the ISO parser's failure is the context, the general parser's failure its context
    assert info.value.__context__ is not None and info.value.__context__.__context__ is not None
    pd.testing.assert_series_equal(df["t"], before)


def test_parse_refuses_a_date_time_column_and_reads_time_stamp_objects():
    df = pd.DataFrame({"t": pd.date_range("2021-01-01", periods=3)})
    with raises_msg("QUORINTSLIBS0077E", " in the holdout data"):
        g._parse_time_col(df, "t", 2)
    objs = pd.DataFrame({"t": pd.Series(list(pd.date_range("2021-01-01", periods=3)), dtype=object)})
    g._parse_time_col(objs, "t")
    assert objs["t"].dtype == "datetime64[ns]"
    assert objs["t"].to_list() == list(pd.date_range("2021-01-01", periods=3))


TEXT_STORAGES = ["object", "string", "arrow"]


def text_series(values, storage):
    if storage == "arrow":
        pa = pytest.importorskip("pyarrow")
        return pd.Series(values, dtype=pd.ArrowDtype(pa.string()))
    return pd.Series(values, dtype=storage)


@pytest.mark.parametrize("storage", TEXT_STORAGES)
@pytest.mark.parametrize("values", [
    ["2021-03-01T10:00", '"2021-03-02 10:00"'], ["03/01/2021 10:00", "03/02/2021 10:00"]])
def test_parse_text_column_of_any_text_storage(storage, values):
    df = pd.DataFrame({"t": text_series(values, storage)})
    g._parse_time_col(df, "t")
    assert df["t"].to_list() == [pd.Timestamp("2021-03-01 10:00"), pd.Timestamp("2021-03-02 10:00")]


ISO_FORMATS = [
    "%Y-%m-%d", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S",
    "%Y-%m-%dT%H:%M:%S.%f", "%Y-%m-%d %H:%M:%S.%f",
]


def _random_stamps(n, seed):
    rng = np.random.default_rng(seed)
    seconds = rng.integers(-2 * 10**9, 7 * 10**9, size=n)  # 1906 .. 2191
    micros = rng.integers(0, 10**6, size=n)
    stamps = [datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=int(s), microseconds=int(u))
              for s, u in zip(seconds, micros)]
    stamps += [datetime.datetime(2020, 2, 29, 23, 59, 59, 999999), datetime.datetime(1678, 1, 1, 0, 0, 1)]
    return stamps


def _dateutil_column(values):
    return pd.Series(values).map(lambda v: parse(str(v).strip('"'), fuzzy=False))


@pytest.mark.parametrize("fmt", ISO_FORMATS + ["mixed"])
@pytest.mark.parametrize("trim", [0, 3, 5])  # fractions of 6, 3 and 1 digits
def test_iso_fast_path_equals_the_general_parser(fmt, trim):
    stamps = _random_stamps(300, ISO_FORMATS.index(fmt) * 10 + trim if fmt in ISO_FORMATS else 99 + trim)
    formats = ISO_FORMATS if fmt == "mixed" else [fmt]
    texts = [s.strftime(formats[i % len(formats)]) for i, s in enumerate(stamps)]
    if trim:
        texts = [t[:-trim] if t.count(".") else t for t in texts]
    texts[0] = '"' + texts[0] + '"'
    column = pd.Series(texts, name="t", index=np.arange(len(texts)) * 3)
    fast = g._parse_iso_fast(column)
    assert fast is not None
    expected = _dateutil_column(texts)
    expected.index, expected.name = column.index, "t"
    pd.testing.assert_series_equal(fast, expected)


T = pd.Timestamp


@pytest.mark.parametrize("values, expected", [
    # offsets and "Z": aware stamps (dateutil names the zone by the machine's), compared as instants
    (["2021-03-01T10:00:00Z", "2021-03-02T10:00:00Z"], [T("2021-03-01 10:00Z"), T("2021-03-02 10:00Z")]),
    (["2021-03-01T10:00:00+01:00", "2021-03-02T10:00:00+01:00"], [T("2021-03-01 09:00Z"), T("2021-03-02 09:00Z")]),
    (["2021-03-01T10:00:00.1234567", "2021-03-02T10:00:00"], [T("2021-03-01 10:00:00.123456"), T("2021-03-02 10:00")]),
    (["20210301T1000", "20210302T1000"], [T("2021-03-01 10:00"), T("2021-03-02 10:00")]),
    (["2021/03/01", "2021/03/02"], [T("2021-03-01"), T("2021-03-02")]),
    (["03-01-2021", "03-02-2021"], [T("2021-03-01"), T("2021-03-02")]),          # month first
    ([" 2021-03-01", "2021-03-02"], [T("2021-03-01"), T("2021-03-02")]),
    (["2021-03-01T24:00", "2021-03-02T10:00"], [T("2021-03-02"), T("2021-03-02 10:00")]),  # ISO parser
    (["2021-02-30", "2021-03-02"], None),
    (["1500-01-01", "1500-01-02"], [datetime.datetime(1500, 1, 1), datetime.datetime(1500, 1, 2)]),
    (["2021-03-01", 5], [T("2021-03-01"), "5"]),                                 # day 5 of this month
    (["2021-03-01", None], None),
    ([], []),
])
def test_iso_fast_path_declines_and_the_parsers_decide(values, expected):
    column = pd.Series(values, dtype=object)
    assert g._parse_iso_fast(column) is None
    df = pd.DataFrame({"t": column})
    if expected is None:
        with raises_msg("QUORINTSLIBS0076E", "t", ""):
            g._parse_time_col(df, "t")
        return
    g._parse_time_col(df, "t")
    expected = [parse(v) if isinstance(v, str) else v for v in expected]
    got = df["t"].to_list()
    if isinstance(df["t"].dtype, pd.DatetimeTZDtype):
        got = [v.tz_convert("UTC") for v in got]
    assert got == expected


# ---------------------------------------------------------------------------
# time interval and order checks

def _reference_interval_check(values, warn, df_type=0):
    """The interval check computed with the exact statistics functions."""
    ts = pd.Series(values).to_list()
    deltas = []
    for i in range(1, len(ts)):
        d = ts[i] - ts[i - 1]
        deltas.append(d.total_seconds() if isinstance(d, datetime.timedelta) else d)
    if not deltas:
        return
    m = statistics.mean(deltas)
    if m == 0:
        raise Exception(msg("QUORINTSLIBS0071E", "t", g._DATA_SUFFIX[df_type]))
    if len(deltas) < 2:
        return
    if 100.0 * statistics.stdev(deltas) / m > 20.0:
        warn.append(msg("QUORINTSLIBS0004W", g._DATA_SUFFIX[df_type]))


HOURS = pd.to_datetime(["2021-03-01 00:00", "2021-03-01 01:00", "2021-03-01 02:00",
                        "2021-03-01 04:00", "2021-03-01 05:00"])


@pytest.mark.parametrize("values, df_type, warned", [
    (np.arange(0, 50, 5), 0, False),                  # evenly spaced
    ([0, 4, 9, 15], 0, False),                        # ratio exactly 20: not above
    ([0, 4, 9, 16], 1, True),
    ([0.0, 4.0, 9.0, 15.0], 0, False),
    (list(HOURS), 2, True),                           # 3600, 3600, 7200, 3600 s: ratio 40
    (HOURS, 2, True),
    (np.array([0, 4000, 9000, 16000]), 0, True),      # milliseconds decide like seconds
    ([16, 9, 4, 0], 0, False),                        # descending: negative ratio
    ([False, True, True], 0, True),                  # booleans subtract to integers
    ([5, 7], 0, False),                               # two stamps: no spread test
    ([5], 0, False),
    ([], 0, False),
])
def test_interval_check(values, df_type, warned):
    df = pd.DataFrame({"t": values})
    warn = ["earlier"]
    assert g._validate_time_interval(df, "t", warn, df_type) is None
    assert warn == ["earlier"] + ([msg("QUORINTSLIBS0004W", g._DATA_SUFFIX[df_type])] if warned else [])


@pytest.mark.parametrize("values", [[3, 3, 3], [3, 3], [7.0, 7.0, 7.0]])
def test_interval_check_refuses_time_that_does_not_advance(values):
    warn = []
    with raises_msg("QUORINTSLIBS0071E", "t", " in the training data"):
        g._validate_time_interval(pd.DataFrame({"t": values}), "t", warn, 1)
    assert warn == []


def test_interval_check_converts_plain_time_deltas():
    # stamps with different offsets stay Python date-times: their differences are datetime.timedelta
    tz = [datetime.timezone(datetime.timedelta(hours=h)) for h in (0, 1, 2, 0, 1)]
    stamps = [datetime.datetime(2021, 3, 1, i + h, tzinfo=t) for i, (h, t) in enumerate(zip((0, 1, 2, 0, 1), tz))]
    df = pd.DataFrame({"t": pd.Series(stamps, dtype=object)})
    warn = []
    g._validate_time_interval(df, "t", warn)
    assert warn == []
    stamps[-1] += datetime.timedelta(hours=3)
    g._validate_time_interval(pd.DataFrame({"t": pd.Series(stamps, dtype=object)}), "t", warn)
    assert warn == [msg("QUORINTSLIBS0004W", "")]


@pytest.mark.parametrize("seed", range(6))
def test_vectorised_intervals_match_the_exact_computation(seed):
    rng = np.random.default_rng(seed)
    n = 400
    ns = np.cumsum(rng.integers(-10**13, 10**14, size=n)) + 10**18
    stamps = pd.Series(pd.to_datetime(ns))
    for col in (stamps, stamps.dt.tz_localize("Asia/Kolkata"), pd.Series(rng.integers(-10**6, 10**6, n)),
                pd.Series(rng.normal(size=n)), pd.Series(rng.integers(0, 2, n).astype(bool))):
        fast = g._fast_intervals(col)
        exact = g._interval_list(col)
        assert fast is not None and fast.tolist() == exact
    # interval spreads close to the 20 percent line decide exactly as the statistics functions do
    base = rng.integers(1, 10**6, size=5)
    for scale in np.linspace(0.19, 0.21, 41):
        for values in (np.cumsum(np.r_[1e6, 1e6 * (1 + scale * (base - base.mean()) / base.std(ddof=1))]),
                       np.cumsum(np.r_[0, [4, 5, 6] * np.int64(1 + seed)]) * 1000):
            for col in (pd.Series(values), pd.Series(pd.to_datetime(np.asarray(values, dtype=np.int64) * 10**6))):
                got, want = [], []
                g._validate_time_interval(pd.DataFrame({"t": col}), "t", got)
                _reference_interval_check(col, want)
                assert got == want


def test_order_check():
    train = pd.DataFrame({"t": [1, 2, 5]})
    assert g._validate_time(train, pd.DataFrame({"t": [5, 6]}), "t") is None
    with raises_msg("QUORINTSLIBS0087E"):
        g._validate_time(pd.DataFrame({"t": [1, 2, 6]}), pd.DataFrame({"t": [5, 7]}), "t")


# ---------------------------------------------------------------------------
# the split

def test_sixty_rows_with_defaults():
    out = g.make_holdout_split(frame(60), 0, warn_msg=[])
    assert len(out) == 8
    X_train, X_test, y_train, y_test, Xi_train, Xi_test, yi_train, yi_test = out
    assert X_train.shape == (40, 1) and y_train.shape == (40, 1) and X_test.shape == (20, 1)
    assert X_train.dtype == np.float64
    np.testing.assert_array_equal(Xi_test, np.arange(40, 60))
    np.testing.assert_array_equal(X_test[:, 0], frame(60)["c0"].to_numpy()[40:])
    with raises_msg("QUORINTSLIBS0070E", 20, 59):
        g.make_holdout_split(frame(59), 0, warn_msg=[])


def test_example_with_fraction_and_lookback():
    out = g.make_holdout_split(frame(100), [1], test_size=0.2, lookback_window=5, warn_msg=[])
    X_train, X_test, y_train, y_test, Xi_train, Xi_test, yi_train, yi_test = out
    np.testing.assert_array_equal(Xi_train, np.arange(80))
    np.testing.assert_array_equal(yi_train, np.arange(80))
    np.testing.assert_array_equal(Xi_test, np.arange(75, 100))
    np.testing.assert_array_equal(yi_test, np.arange(80, 100))
    np.testing.assert_array_equal(X_test[:, 0], np.arange(75, 100) * 10.0 + 1)
    np.testing.assert_array_equal(y_test[:, 0], np.arange(80, 100) * 10.0 + 1)


@pytest.mark.parametrize("rows, test_size, holdout", [
    (100, 0.3333333333333333, 33), (100, 1, 1), (100, 20.0, 20), (101, 0.2, 20), (100, 0.29, 28),
    (100, 0.001, 0), (100, np.float32(0.25), 25),
])
def test_holdout_sizes(rows, test_size, holdout):
    out = g.make_holdout_split(frame(rows), 0, test_size=test_size, lookback_window=2, warn_msg=[])
    assert len(out[3]) == holdout
    assert len(out[0]) == rows - holdout
    assert len(out[1]) == holdout + 2  # the lookback rows stand in front of the holdout inputs


@pytest.mark.parametrize("test_size", [0.5, 0, -1, 0.0, 34])
def test_holdout_size_out_of_range(test_size):
    with raises_msg("QUORINTSLIBS0070E", test_size, 100):
        g.make_holdout_split(frame(100), 0, test_size=test_size, warn_msg=[])


@pytest.mark.parametrize("kwargs, expected", [
    ({"learning_type": 5}, "Argument 'learning_type' has incorrect type (expected str, got int)"),
    ({"learning_type": type("Text", (str,), {})("forecasting")},
     "Argument 'learning_type' has incorrect type (expected str, got Text)"),
    ({"tshirt_size": 1.0}, "Argument 'tshirt_size' has incorrect type (expected str, got float)"),
    ({"warn_msg": ()}, "Argument 'warn_msg' has incorrect type (expected list, got tuple)"),
    ({"warn_msg": type("Warnings", (list,), {})()},
     "Argument 'warn_msg' has incorrect type (expected list, got Warnings)"),
])
def test_typed_arguments(kwargs, expected):
    with pytest.raises(TypeError) as info:
        g.make_holdout_split(None, 0, **kwargs)  # tested before the data set is
    assert str(info.value) == expected


def test_signature_order_and_defaults():
    params = inspect.signature(g.make_holdout_split).parameters
    assert [(p.name, p.default) for p in params.values()][:10] == [
        ("dataset", inspect.Parameter.empty), ("target_columns", inspect.Parameter.empty),
        ("learning_type", "forecasting"), ("test_size", 20), ("feature_columns", -1), ("timestamp_column", -1),
        ("lookback_window", 0), ("return_only_holdout", False), ("test_dataset", None), ("tshirt_size", "L")]
    assert list(params)[10:] == ["warn_msg", "return_indices"] and params["return_indices"].default is True
    assert type(params["warn_msg"].default) is list


def test_argument_forms():
    with pytest.raises(TypeError):
        g.make_holdout_split(frame(60))
    with pytest.raises(TypeError):
        g.make_holdout_split(frame(60), 0, *(["forecasting", 20, -1, -1, 0, False, None, "L", [], True, 1]))
    with pytest.raises(TypeError):
        g.make_holdout_split(frame(60), 0, colour="red")
    with raises_msg("QUORINTSLIBS0069E"):
        g.make_holdout_split(None, 0, learning_type="nonsense")
    with raises_msg("QUORINTSLIBS0068E", "Forecasting"):
        g.make_holdout_split(frame(60), 0, learning_type="Forecasting")
    with raises_msg("QUORINTSLIBS0068E", None):
        g.make_holdout_split(frame(60), 0, learning_type=None)
    # no size class and no warning list are accepted; None fails only when a warning is appended
    out = g.make_holdout_split(frame(60), 0, "forecasting", 20, -1, -1, 0, False, None, None, None, False)
    assert len(out) == 4
    with pytest.raises(AttributeError):
        g.make_holdout_split(frame(30), 0, test_size=5, warn_msg=None)


@pytest.mark.parametrize("only, indices, count", [(False, True, 8), (False, False, 4), (1, "yes", 4), ("x", 0, 2)])
def test_result_forms(only, indices, count):
    out = g.make_holdout_split(frame(60), 0, return_only_holdout=only, return_indices=indices, warn_msg=[])
    assert len(out) == count
    if only:
        assert out[0].shape == (20, 1) and out[1].shape == (20, 1)
        if count == 4:
            np.testing.assert_array_equal(out[2], np.arange(40, 60))
    else:
        assert out[0].shape == (40, 1) and out[1].shape == (20, 1)


@pytest.mark.parametrize("targets, features, x_cols, y_cols", [
    ("c1", -1, ["c1"], ["c1"]),
    ([2], -1, ["c2"], ["c2"]),
    (2.0, -1, ["c2"], ["c2"]),
    (np.int64(3), -1, ["c3"], ["c3"]),
    ([0, 0], -1, ["c0"], ["c0", "c0"]),
    ([1], [3, 1], ["c3", "c1"], ["c1"]),
    ([2, 0], [], ["c2", "c0"], ["c2", "c0"]),
    ([0], [-1], ["c3", "c0"], ["c0"]),
    ([0], "c2", ["c2", "c0"], ["c0"]),
    ([0], [None, (1,), 2.9], ["c2", "c0"], ["c0"]),
])
def test_column_resolution(targets, features, x_cols, y_cols):
    df = frame(60)
    X_train, X_test, y_train, y_test = g.make_holdout_split(
        df, targets, feature_columns=features, return_indices=False, warn_msg=[])
    np.testing.assert_array_equal(X_train, df[x_cols].to_numpy()[:40])
    np.testing.assert_array_equal(y_test, df[y_cols].to_numpy()[40:])


def test_unknown_labels_are_printed(capsys):
    with raises_msg("QUORINTSLIBS0072E"):
        g.make_holdout_split(frame(60), ["nope"], warn_msg=[])
    assert capsys.readouterr().out == "target: nope is invalid\n"
    out = g.make_holdout_split(frame(60), [1, "nope"], feature_columns=["bad"], timestamp_column="when",
                               warn_msg=[])
    assert capsys.readouterr().out == ("target: nope is invalid\nfeature: bad is invalid\n"
                                       "timestamp_column: when is invalid\n")
    np.testing.assert_array_equal(out[2][:, 0], frame(60)["c1"].to_numpy()[:40])


@pytest.mark.parametrize("targets", [[-1], [4], [None]])
def test_target_positions_out_of_range(targets):
    with raises_msg("QUORINTSLIBS0072E"):
        g.make_holdout_split(frame(60), targets, warn_msg=[])


def test_text_targets_are_converted_in_place():
    df = frame(60)
    df["c1"] = pd.Series(["1.5", '"2"', "", "nan"] * 15, dtype=object)
    df["c2"] = pd.Series(["3", None] * 30, dtype=object)
    out = g.make_holdout_split(df, [1], warn_msg=[])
    assert df["c1"].dtype == np.float64
    np.testing.assert_array_equal(df["c1"].to_numpy()[:4], [1.5, 2.0, np.nan, np.nan])
    np.testing.assert_array_equal(out[2][:4, 0], [1.5, 2.0, np.nan, np.nan])
    with raises_msg("QUORINTSLIBS0073E", "c2", "could not convert string to float: 'None'"):
        g.make_holdout_split(df, [0, 2], warn_msg=[])
    # a failed conversion leaves the caller's column as it was
    assert df["c2"].to_list()[:2] == ["3", None]
    df["c3"] = pd.Series(['"7"'] * 59 + ["seven"], dtype=object)
    with raises_msg("QUORINTSLIBS0073E", "c3", "could not convert string to float: 'seven'"):
        g.make_holdout_split(df, "c3", warn_msg=[])
    assert df["c3"].iloc[0] == '"7"'


@pytest.mark.parametrize("storage", TEXT_STORAGES)
def test_text_targets_of_any_text_storage_are_converted(storage):
    df = frame(60)
    df["c1"] = text_series(["1.5", '"2"', ""] * 20, storage)
    out = g.make_holdout_split(df, [1], warn_msg=[])
    assert df["c1"].dtype == np.float64
    np.testing.assert_array_equal(out[2][:3, 0], [1.5, 2.0, np.nan])


def timed_frame(n, shuffle=False, seed=0):
    df = frame(n, 3)
    df.insert(1, "t", hourly(n))
    if shuffle:
        df = df.sample(frac=1.0, random_state=seed).reset_index(drop=True)
    return df


def test_time_column_target_feature_and_repeats():
    df = timed_frame(60)
    numeric = df.assign(t=np.arange(60) * 60)
    with raises_msg("QUORINTSLIBS0074E", "t"):
        g.make_holdout_split(numeric, ["c0", "t"], timestamp_column="t", warn_msg=[])
    # a text time column named as a target fails its conversion to numbers first, unchanged
    with raises_msg("QUORINTSLIBS0073E", "t", "could not convert string to float: '2021-03-01T00:00:00'"):
        g.make_holdout_split(df, ["c0", "t"], timestamp_column="t", warn_msg=[])
    assert df["t"].iloc[0] == "2021-03-01T00:00:00"
    with pytest.raises(Exception, match="The time column t cannot also be a feature column"):
        g.make_holdout_split(df, 0, feature_columns=[1], timestamp_column=1, warn_msg=[])
    repeated = df.copy()
    repeated.loc[5, "t"] = repeated.loc[4, "t"]
    with raises_msg("QUORINTSLIBS0075E"):
        g.make_holdout_split(repeated, 0, timestamp_column="t", warn_msg=[])
    assert repeated["t"].dtype == object  # refused before parsing


def test_repeated_column_labels_are_refused_when_used():
    df = frame(60)
    df.columns = ["a", "b", "a", "d"]
    for kwargs in ({"target_columns": 0}, {"target_columns": 1, "feature_columns": [2]},
                   {"target_columns": 1, "timestamp_column": "a"}):
        with pytest.raises(Exception, match="'a' occurs more than once"):
            g.make_holdout_split(df, warn_msg=[], **kwargs)
    out = g.make_holdout_split(df, 1, feature_columns=[3], warn_msg=[])
    np.testing.assert_array_equal(out[0], df.iloc[:40, [3, 1]].to_numpy())


def test_time_column_is_parsed_in_place_and_rows_sorted():
    df = timed_frame(60, shuffle=True)
    order_before = df["c0"].to_list()
    warn = []
    out = g.make_holdout_split(df, "c0", feature_columns=[2], timestamp_column="t", warn_msg=warn)
    assert df["t"].dtype == "datetime64[ns]" and df["c0"].to_list() == order_before
    np.testing.assert_array_equal(out[0][:, 0], np.arange(40) * 10.0 + 1)  # earliest row first
    np.testing.assert_array_equal(out[3][:, 0], np.arange(40, 60) * 10.0)
    assert warn == []
    unsorted = g.make_holdout_split(timed_frame(60, shuffle=True), "c0", warn_msg=[])
    np.testing.assert_array_equal(unsorted[2][:, 0], timed_frame(60, shuffle=True)["c0"].to_numpy()[:40])


def test_shuffled_irregular_rows_warn_once():
    df = timed_frame(60)
    df.loc[30:, "t"] = pd.date_range("2021-03-05", periods=30, freq="h").strftime("%Y-%m-%dT%H:%M:%S")
    df = df.sample(frac=1.0, random_state=3)
    warn = []
    g.make_holdout_split(df, 0, timestamp_column=1.0, warn_msg=warn)
    assert warn == [msg("QUORINTSLIBS0004W", "")]


def test_mixed_offset_time_column_splits():
    df = frame(60)
    df["t"] = [(datetime.datetime(2021, 3, 1) + datetime.timedelta(hours=i)).strftime("%Y-%m-%dT%H:%M:%S")
               + ("+01:00" if i % 2 else "+00:00") for i in range(60)]
    warn = []
    out = g.make_holdout_split(df, 0, timestamp_column="t", warn_msg=warn)
    assert df["t"].dtype == object and len(out[0]) == 40
    assert warn == [msg("QUORINTSLIBS0004W", "")]  # the offsets make the intervals alternate 0 and 2 h


def test_separate_holdout_table():
    train, hold = frame(60), frame(30, start=60)
    out = g.make_holdout_split(train, 0, test_size=0.5, test_dataset=hold, warn_msg=[])
    assert len(out[0]) == 60 and len(out[3]) == 30
    np.testing.assert_array_equal(out[7], np.arange(60, 90))
    np.testing.assert_array_equal(out[3][:, 0], hold["c0"].to_numpy())
    warn = []
    out = g.make_holdout_split(train, 0, test_dataset=frame(40, start=60), warn_msg=warn)
    assert len(out[0]) == 60 and len(out[3]) == 33
    assert warn == [msg("QUORINTSLIBS0006W")]
    with raises_msg("QUORINTSLIBS0070E", 0, 60):
        g.make_holdout_split(train, 0, test_dataset=frame(0), warn_msg=[])
    with raises_msg("QUORINTSLIBS0081E", 3, 4):
        g.make_holdout_split(train, 0, test_dataset=frame(30, 3), warn_msg=[])
    with raises_msg("QUORINTSLIBS0082E", ["c1", "c0", "c2", "c3"], ["c0", "c1", "c2", "c3"]):
        g.make_holdout_split(train, 0, test_dataset=frame(30)[["c1", "c0", "c2", "c3"]], warn_msg=[])


def test_separate_holdout_table_with_time_checks():
    train = timed_frame(60)
    minutes = np.cumsum([0] + [10] * 29 + [60] * 30)                          # irregular training rows
    train["t"] = (pd.Timestamp("2021-03-01") + pd.to_timedelta(minutes, unit="min")).strftime("%Y-%m-%d %H:%M")
    hold = timed_frame(40)
    hold["t"] = hourly(40, "2021-03-03 12:00:00")
    hold.loc[39, "t"] = "2021-03-09T00:00:00"                                 # irregular holdout rows
    hold.loc[38, "t"] = hold.loc[37, "t"]                                     # repeats are not refused here
    hold = hold.iloc[::-1]
    warn = []
    out = g.make_holdout_split(train, 0, timestamp_column="t", test_dataset=hold, tshirt_size="S",
                               warn_msg=warn)
    assert warn == [msg("QUORINTSLIBS0004W", " in the training data"), msg("QUORINTSLIBS0004W", " in the holdout data"),
                    msg("QUORINTSLIBS0006W"), msg("QUORINTSLIBS0004W", "")]
    assert len(out[0]) == 60 and len(out[3]) == 33
    np.testing.assert_array_equal(out[3][:, 0], np.arange(33) * 10.0)  # holdout sorted by time
    assert hold["t"].dtype == "datetime64[ns]"
    late = timed_frame(30)
    late["t"] = hourly(30, "2021-03-03 10:00:00")
    with raises_msg("QUORINTSLIBS0087E"):
        g.make_holdout_split(timed_frame(60), 0, timestamp_column="t", test_dataset=late, warn_msg=[])
    bad = timed_frame(30)
    bad.loc[3, "t"] = "someday"
    with raises_msg("QUORINTSLIBS0076E", "t", " in the holdout data"):
        g.make_holdout_split(timed_frame(60), 0, timestamp_column="t", test_dataset=bad, warn_msg=[])


def test_default_warning_list_is_shared():
    shared = inspect.signature(g.make_holdout_split).parameters["warn_msg"].default
    before = len(shared)
    g.make_holdout_split(frame(30), 0, test_size=5)
    g.make_holdout_split(frame(30), 0, test_size=5)
    assert shared[before:] == [msg("QUORINTSLIBS0007W")] * 2


def test_small_tables():
    with raises_msg("QUORINTSLIBS0084E"):
        g.make_holdout_split(frame(7), 0, test_size=1, warn_msg=[])
    with raises_msg("QUORINTSLIBS0070E", 20, 7):
        g.make_holdout_split(frame(7), 0, warn_msg=[])
    # two time stamps skip the spread test and reach the row count check
    two = pd.DataFrame({"t": ["2021-01-01", "2021-01-02"], "v": [1.0, 2.0]})
    with raises_msg("QUORINTSLIBS0084E"):
        g.make_holdout_split(two, "v", test_size=0.3, timestamp_column="t", warn_msg=[])
    with raises_msg("QUORINTSLIBS0084E"):
        g.make_holdout_split(timed_frame(5), 0, timestamp_column="t", test_dataset=timed_frame(2)
                             .assign(t=hourly(2, "2021-03-02 00:00:00")), warn_msg=[])


def test_size_limit_cuts_and_keeps_training_rows(monkeypatch):
    monkeypatch.setattr(g, "UPPER_BOUND_INPUT_DATA_SIZE_FOR_SMALL_TSHIRT_SIZE", 40)
    warn = []
    out = g.make_holdout_split(frame(100), 0, test_size=30, tshirt_size="S", warn_msg=warn)
    assert len(out[0]) == 10 and len(out[3]) == 30 and warn == [msg("QUORINTSLIBS0005W", "40")]
    np.testing.assert_array_equal(out[0][:, 0], np.arange(60, 70) * 10.0)  # the last 40 rows are kept
    # a holdout part that the cut leaves without training rows is refused
    with raises_msg("QUORINTSLIBS0070E", 0.3, 40):
        g.make_holdout_split(frame(150), 0, test_size=0.3, tshirt_size="S", warn_msg=[])
    with raises_msg("QUORINTSLIBS0070E", 40, 40):
        g.make_holdout_split(frame(120), 0, test_size=40, tshirt_size="S", warn_msg=[])
    with raises_msg("QUORINTSLIBS0070E", 50, 40):
        g.make_holdout_split(frame(100), 0, test_dataset=frame(50, start=100), tshirt_size="S", warn_msg=[])


@pytest.mark.parametrize("lookback, ok", [(0, True), (40, True), (41, False), (-1, False)])
def test_lookback_window_range(lookback, ok):
    if ok:
        out = g.make_holdout_split(frame(60), 0, lookback_window=lookback, warn_msg=[])
        assert len(out[1]) == 20 + lookback and out[5][0] == 40 - lookback
    else:
        with pytest.raises(ValueError, match="lookback_window must lie between 0 and the number of training rows"):
            g.make_holdout_split(frame(60), 0, lookback_window=lookback, warn_msg=[])
