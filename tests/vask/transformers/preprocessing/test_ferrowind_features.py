"""Window feature application, the window feature transformers and the random window transformers."""
import inspect
import multiprocessing
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest

from quorin_ts_zove.utils.messages.messages import Messages
from quorin_ts_zove.vask.transformers.feature_engineering.timeseries import torbanel
from quorin_ts_zove.vask.transformers.preprocessing import ferrowind as fw
from quorin_ts_zove.vask.transformers.preprocessing import _window_transforms as wt

CLASS_TABLE = [
    ("TimeTensorTransformer", ("DataTransformer",)),
    ("Flatten", ("TimeTensorTransformer",)),
    ("WaveletFeatures", ("TimeTensorTransformer",)),
    ("FFTFeatures", ("TimeTensorTransformer",)),
    ("SummaryStatistics", ("TimeTensorTransformer",)),
    ("AdvancedSummaryStatistics", ("TimeTensorTransformer",)),
    ("HigherOrderStatistics", ("TimeTensorTransformer",)),
    ("TimeSeriesFeatureUnion", ("TimeTensorTransformer",)),
    ("customTimeSeriesFeatures", ("TimeTensorTransformer",)),
    ("RandomTimeTensorTransformer", ("TimeTensorTransformer",)),
    ("RandomTimeSeriesFeatures", ("RandomTimeTensorTransformer",)),
    ("NormalizedFlatten", ("TimeTensorTransformer", "TargetTransformer")),
    ("DifferenceFlatten", ("TimeTensorTransformer", "TargetTransformer")),
    ("DifferenceFlattenX", ("TimeTensorTransformer", "TargetTransformer")),
    ("DifferenceNormalizedFlatten", ("DifferenceFlatten",)),
    ("LocalizedFlatten", ("TimeTensorTransformer", "TargetTransformer")),
    ("LocalizedFlattenX", ("TimeTensorTransformer", "TargetTransformer")),
    ("NormalizedFlattenX", ("TimeTensorTransformer", "TargetTransformer")),
]
FIXED = [  # class, mapper list, pandas list
    (fw.WaveletFeatures, fw.FUNC_LIST_WT, None),
    (fw.FFTFeatures, fw.FUNC_LIST_FFT, None),
    (fw.SummaryStatistics, None, fw.PD_FUNC_LIST_SS),
    (fw.AdvancedSummaryStatistics, fw.FUNC_LIST_ASS, None),
    (fw.HigherOrderStatistics, fw.FUNC_LIST_HOF, fw.PD_FUNC_LIST_HOF),
    (fw.TimeSeriesFeatureUnion, fw.FUNC_LIST_UNION, fw.PD_FUNC_LIST_UNION),
]


def msg(message_id, *args):
    return Messages.get_message(*args, message_id=message_id)


@pytest.fixture
def table():
    rng = np.random.default_rng(11)
    return np.cumsum(rng.normal(size=(40, 3)), axis=0)


# --- module set-up -----------------------------------------------------------

def test_module_lists_classes_and_defaults():
    assert fw.FUNC_LIST_UNION == fw.FUNC_LIST_ASS + ["wavelet_feature_haar", "fft_coefficient_real",
                                                     "quantile_25", "quantile_75", "quantile_range"]
    assert len(fw.FUNC_LIST_UNION) == 18 and fw.FUNC_LIST_UNION[0] == "rate_of_change"
    assert fw.PD_FUNC_LIST_UNION == ["mean", "max", "min", "median", "sum", "std", "var",
                                     "sum", "skew", "kurt"]
    assert fw.FUNC_LIST_UNION is not fw.FUNC_LIST_ASS and fw.PD_FUNC_LIST_UNION is not fw.PD_FUNC_LIST_SS
    created = [name for name, value in vars(fw).items()
               if isinstance(value, type) and value.__module__ == fw.__name__]
    assert created == [name for name, _ in CLASS_TABLE]
    for name, bases in CLASS_TABLE:
        assert tuple(b.__name__ for b in getattr(fw, name).__bases__) == bases
    expected = multiprocessing.cpu_count() - 1
    for cls in [c for c, _, _ in FIXED] + [fw.customTimeSeriesFeatures, fw.RandomTimeSeriesFeatures]:
        assert inspect.signature(cls.__init__).parameters["n_jobs"].default == expected


# --- window feature application ---------------------------------------------

def _ones(x):
    return np.ones(3)


def _pair(x):
    return [1.0, 2.0]


def _single(x):
    return np.array([5.0])


@pytest.mark.parametrize("columns, func_list, pd_func_list, expected", [
    ([0, 1], None, ["mean", "max"], ["c0_mean", "c0_max", "c1_mean", "c1_max"]),
    ([0, 1], ["abs_energy"], ["sum"], ["c0_abs_energy", "c0_sum", "c1_abs_energy", "c1_sum"]),
    ([0], [_ones, _pair, _single], None,
     ["c0__ones_0", "c0__ones_1", "c0__ones_2", "c0__pair_0", "c0__pair_1", "c0__single_0"]),
    (["x"], ["abs_energy"], None, ["cx_abs_energy"]),
    ([0], [], None, []),
])
def test_feature_row_names_and_order(columns, func_list, pd_func_list, expected):
    frame = pd.DataFrame(np.arange(4.0 * len(columns)).reshape(4, -1), columns=columns,
                         index=[7, 8, 9, 10])
    row = fw.SummaryStatistics([0], [0])._apply_transformer_func(
        frame, func_list=func_list, pd_func_list=pd_func_list)
    assert list(row.columns) == expected
    assert list(row.index) == [0] and row.shape[0] == 1


def test_feature_row_is_none_without_lists_or_columns():
    t = fw.SummaryStatistics([0], [0])
    assert t._apply_transformer_func(pd.DataFrame({0: [1.0, 2.0]})) is None
    assert t._apply_transformer_func(pd.DataFrame(), func_list=["abs_energy"]) is None


# --- the C++ kernel against the data-frame path --------------------------------

def _windows_with_nan_and_constants(rng, length, count):
    windows = rng.normal(size=(count, length, 2)) * 10.0 ** rng.integers(-3, 4, size=(count, 1, 2))
    windows[1] = 0.1  # constant: zero spread up to rounding
    windows[2, :, 0] = 7.0
    if length > 1:
        windows[3, length // 2, 0] = np.nan  # one missing value
    windows[4, :, 1] = np.nan  # all missing
    windows[5] = np.round(windows[5])  # ties for maxima and order statistics
    windows[6, 0, :] = 0.0  # a zero start
    windows[7, :, 1] = 0.0  # all zero
    return windows


@pytest.mark.parametrize("length", [1, 2, 3, 4, 5, 8, 17, 64])
def test_kernel_rows_equal_the_data_frame_rows(length):
    rng = np.random.default_rng(length)
    windows = _windows_with_nan_and_constants(rng, length, 12)
    func_list = ["identity"] + fw.FUNC_LIST_UNION
    pd_func_list = fw.PD_FUNC_LIST_UNION
    # the windows laid end to end as one table of 2 columns
    table = windows.reshape(-1, 2)
    starts = np.arange(windows.shape[0]) * length
    codes = wt._kernel_codes(func_list, pd_func_list)
    got = wt._window_feature_rows(table, [0, 1], starts, length, codes, 3)
    t = fw.SummaryStatistics([0, 1], [0])
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # all-missing columns
        rows = [t._apply_transformer_func(pd.DataFrame(w), func_list=func_list,
                                          pd_func_list=pd_func_list) for w in windows]
    want = np.array([r.values.ravel() for r in rows], dtype=float)
    names = list(rows[0].columns)
    assert got.shape == want.shape
    fft = np.array(["fft_coefficient_real" in n for n in names])
    np.testing.assert_allclose(got[:, ~fft], want[:, ~fft], rtol=1e-12, atol=0)
    # Fourier coefficients that vanish are rounding noise of either computation:
    # they are compared to the size of their window column.
    column = np.array([int(n.split("_")[0][1:]) for n in names])
    scale = np.nansum(np.abs(windows), axis=1)[:, column]
    close = np.abs(got - want) <= 1e-12 * scale
    assert np.all(close[:, fft] | (np.isnan(got) & np.isnan(want))[:, fft])
    assert np.array_equal(np.isnan(got), np.isnan(want))


@pytest.mark.parametrize("length", [3, 8])
def test_kernel_rows_of_sliding_windows_with_missing_values_and_ties(length):
    # consecutive windows: the kernel updates its order statistics row by row
    rng = np.random.default_rng(length)
    table = np.round(rng.normal(size=(60, 2)) * 3)
    table[rng.random(table.shape) < 0.15] = np.nan
    table[20:30, 1] = np.nan
    starts = np.arange(0, 60 - length + 1)
    starts = np.r_[starts[:30], starts[35:]]  # a gap: the kernel starts its window afresh
    pd_func_list = ["max", "min", "median", "mean", "skew"]
    func_list = ["quantile_25", "quantile_range"]
    got = wt._window_feature_rows(table, [1, 0], starts, length,
                                  wt._kernel_codes(func_list, pd_func_list), 4)
    t = fw.SummaryStatistics([0], [0])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        want = np.array([t._apply_transformer_func(pd.DataFrame(table[s:s + length][:, [1, 0]]),
                                                   func_list=func_list,
                                                   pd_func_list=pd_func_list).values.ravel()
                         for s in starts], dtype=float)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=0)


@pytest.mark.parametrize("cls, func_list, pd_func_list", FIXED)
def test_transformers_give_the_rows_of_the_reference_path(cls, func_list, pd_func_list, table,
                                                          monkeypatch):
    t = cls([0, 2], [1], lookback_win=6, pred_win=2, n_jobs=2).fit(table)
    features, targets = t.transform(table)
    assert t._output_data_dim == (None, features.shape[1])
    monkeypatch.setattr(fw, "mapper", lambda name: torbanel.mapper(name))
    t.n_jobs = 1
    ref_features, ref_targets = t.transform(table)
    np.testing.assert_allclose(features, ref_features, rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(targets, ref_targets)
    assert features.shape[0] == 40 - 6 - 2 + 1


# --- fixed-list transformers ------------------------------------------------------

@pytest.mark.parametrize("pred_win, targets, shape, first_row", [
    (1, [1], (36, 1), lambda X: [X[4, 1]]),
    (1, [1, 2], (36, 2), lambda X: X[4, [1, 2]]),
    (3, [1], (34, 3), lambda X: X[4:7, 1]),
    (3, [1, 2], (34, 6), lambda X: X[4:7, [1, 2]].ravel()),
])
def test_target_layouts(pred_win, targets, shape, first_row, table):
    t = fw.SummaryStatistics([0], targets, lookback_win=4, pred_win=pred_win, n_jobs=1).fit(table)
    features, y = t.transform(table, y=np.zeros(5))
    assert y.shape == shape and features.shape == (shape[0], 7)
    np.testing.assert_array_equal(y[0], first_row(table))
    np.testing.assert_allclose(features[0], pd.Series(table[0:4, 0]).agg(fw.PD_FUNC_LIST_SS).values)


def test_summary_values_column_major_and_single_window(table):
    t = fw.TimeSeriesFeatureUnion([2, 0], [0], lookback_win=[2, 5], n_jobs=1).fit(table[:6])
    features, targets = t.transform(table[:6])
    first_agg = 13 + 6 + 3 + 3  # 13 scalars, 6 wavelet and 3 Fourier values, 3 quantiles
    per_column = first_agg + 10
    assert features.shape == (1, 2 * per_column)
    window = table[0:5, 2]
    assert features[0, first_agg] == pytest.approx(window.mean())
    # "sum" twice in the aggregation list: two equal values
    assert features[0, first_agg + 4] == features[0, first_agg + 7] == pytest.approx(window.sum())
    assert features[0, per_column + first_agg] == pytest.approx(table[0:5, 0].mean())
    np.testing.assert_array_equal(targets, [[table[5, 0]]])


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(lookback_win=3), Exception, msg("QUORINTSLIBS0030E", "3")),
    (dict(lookback_win=4, pred_win=0), Exception, msg("QUORINTSLIBS0031E", "0")),
    (dict(lookback_win=[2, 5, 5]), Exception, "1 or more feature columns should have mapping lookback window"),
])
def test_window_parameter_errors(kwargs, error, text, table):
    t = fw.WaveletFeatures([0, 1], [2], **kwargs)
    with pytest.raises(error) as info:
        t.fit(table)
    assert str(info.value) == text
    t.n_features_ = 3
    with pytest.raises(error) as info:
        t.transform(table)
    assert str(info.value) == text


@pytest.mark.parametrize("given, stored", [(-1, 1), (0, 1), (4, 4)])
def test_n_jobs_below_one_is_one(given, stored):
    assert fw.FFTFeatures([0], [0], n_jobs=given).n_jobs == stored
    assert fw.RandomTimeSeriesFeatures([0], [0], n_jobs=given).n_jobs == stored


def _varying(x):
    return np.zeros(1 + int(x.iloc[0] > 0))


@pytest.mark.parametrize("func_list, pd_func_list, targets, error, match", [
    (None, None, [0], ValueError, "both None"),
    (["abs_energy"], None, [], ValueError, "at least one target column"),
    ([_varying], None, [0], ValueError, "same number of values"),
    (["no_such_feature"], None, [0], KeyError, "no_such_feature"),
])
def test_custom_feature_errors(func_list, pd_func_list, targets, error, match):
    X = np.vstack([np.full((5, 1), -1.0), np.full((5, 1), 1.0)])
    t = fw.customTimeSeriesFeatures([0], targets, func_list, pd_func_list, lookback_win=4,
                                    n_jobs=1).fit(X)
    with pytest.raises(error, match=match):
        t.transform(X)


def test_custom_callables_in_worker_processes_and_list_changes(table):
    t = fw.customTimeSeriesFeatures([0, 1], [2], ["abs_energy", np.ptp], ["median"],
                                    lookback_win=5, n_jobs=1).fit(table)
    one, _ = t.transform(table)
    t.n_jobs = 2
    two, _ = t.transform(table)
    np.testing.assert_array_equal(one, two)
    np.testing.assert_allclose(one[0, 1], np.ptp(table[0:5, 0]))
    t.func_list = None  # a changed list takes effect at the next transform
    assert t.transform(table)[0].shape == (35, 2)


# --- random window transformer ----------------------------------------------------

@pytest.mark.parametrize("n_intervals, count", [
    ("sqrt", 10), ("log", 4), (0.25, 25), (0.29, 28), (0.001, 1), (1.0, 100), (np.float32(0.5), 50),
])
def test_random_window_counts(n_intervals, count):
    X = np.arange(200.0).reshape(100, 2)
    t = fw.RandomTimeTensorTransformer([0, 1], [1], lookback_win=5, n_intervals=n_intervals,
                                       random_state=3).fit(X)
    windows, targets = t.transform(X)
    assert windows.shape == (count, 5, 2) and targets.shape == (count, 1)
    ends = windows[:, -1, 0] / 2 + 1  # end row of each window
    assert np.all(np.diff(ends) >= 0) and ends.min() >= 5 and ends.max() <= 99
    np.testing.assert_array_equal(targets[:, 0], X[ends.astype(int), 1])


@pytest.mark.parametrize("n_intervals", [10, 0, True, None, "SQRT", 0.0, -0.5, 1.5])
def test_random_window_count_errors(n_intervals):
    X = np.ones((20, 1))
    t = fw.RandomTimeTensorTransformer([0], [0], lookback_win=2, n_intervals=n_intervals).fit(X)
    with pytest.raises(ValueError) as info:
        t.transform(X)
    assert str(info.value) == msg("QUORINTSLIBS0034E", str(n_intervals))


def test_random_windows_repeat_with_a_seed_and_stream_with_a_generator():
    X = np.arange(300.0).reshape(100, 3)
    a = fw.RandomTimeTensorTransformer([0, 2], [1], lookback_win=4, pred_win=3, random_state=7).fit(X)
    w1, y1 = a.transform(X)
    w2, y2 = a.transform(pd.DataFrame(X))
    np.testing.assert_array_equal(w1, w2)
    assert y1.shape == (10, 3, 1)
    rng = np.random.RandomState(5)
    b = fw.RandomTimeTensorTransformer([0], [1], lookback_win=4, random_state=rng).fit(X)
    first, second = b.transform(X)[0], b.transform(X)[0]
    again = fw.RandomTimeTensorTransformer([0], [1], lookback_win=4,
                                           random_state=np.random.RandomState(5)).fit(X)
    np.testing.assert_array_equal(again.transform(X)[0], first)
    assert not np.array_equal(first, second)
    windows, targets, lookahead = b.predict_transform(X)
    assert windows.shape == (96, 4, 1) and lookahead.size == 0


@pytest.mark.parametrize("lookback_win, pred_win, error, text", [
    (0, 1, Exception, msg("QUORINTSLIBS0033E", "0")),
    (-2, 1, Exception, msg("QUORINTSLIBS0033E", "-2")),
    (3, -1, ValueError, "negative horizon"),
])
def test_random_window_errors(lookback_win, pred_win, error, text):
    X = np.ones((20, 2))
    t = fw.RandomTimeTensorTransformer([0, 1], [1], lookback_win=lookback_win, pred_win=pred_win).fit(X)
    with pytest.raises(error) as info:
        t.transform(X)
    assert text in str(info.value)
    with pytest.raises(TypeError):
        fw.RandomTimeTensorTransformer([0, 1], [1], lookback_win=[3, 4]).fit(X).transform(X)


# --- random time-series features -----------------------------------------------

@pytest.mark.parametrize("draw, baseline, pd_list, func_list", [
    ((["mean"], ["abs_energy"]), "identity", ["mean"], ["abs_energy", "identity"]),
    ((["mean"], ["identity", "abs_energy"]), "identity", ["mean"], ["identity", "abs_energy"]),
    ((["max"], []), "identity", ["max"], ["identity"]),
    ((["max"], ["trend_slop"]), None, ["max"], ["trend_slop"]),
])
def test_feature_draw_and_baseline(draw, baseline, pd_list, func_list, monkeypatch):
    calls = []

    def fake_draw(n):
        calls.append(n)
        return list(draw[0]), list(draw[1])

    monkeypatch.setattr(torbanel, "get_random_featureset", fake_draw)
    X = np.arange(60.0).reshape(30, 2)
    t = fw.RandomTimeSeriesFeatures([0, 1], [1], lookback_win=4, n_random_features=5,
                                    baseline_feature=baseline, random_state=1).fit(X)
    assert (t.pd_func_list, t.func_list, calls) == (pd_list, func_list, [5])
    held = t.func_list
    t.fit(X[:20])
    assert t.func_list is held and calls == [5]


def test_random_features_transform_modes(table):
    t = fw.RandomTimeSeriesFeatures([0, 1], [2], lookback_win=4, pred_win=3, random_state=2,
                                    n_jobs=1)
    t.func_list, t.pd_func_list = ["quantile_25"], ["mean", "kurt"]
    t.fit(table)
    assert t.func_list == ["quantile_25"]  # caller's lists: no draw, no baseline
    features, targets = t.transform(table)
    assert features.shape == (6, 6) and targets.shape == (6, 3)
    assert t._output_data_dim == (None, 6)
    np.testing.assert_array_equal(features, t.transform(table)[0])
    all_features, all_targets = t.predict_transform(table)
    assert all_features.shape == (34, 6)
    np.testing.assert_allclose(all_features[0, 1], table[0:4, 0].mean())
    with pytest.raises(Exception, match="Not Supported..."):
        t._transform(table, mode="fit")
    short = fw.RandomTimeSeriesFeatures([0], [1], lookback_win=3).fit(table)
    with pytest.raises(Exception) as info:
        short.transform(table)
    assert str(info.value) == msg("QUORINTSLIBS0030E", "3")


def test_random_features_drawn_by_the_function_map(table):
    np.random.seed(0)
    t = fw.RandomTimeSeriesFeatures([0], [1], lookback_win=5, random_state=4, n_jobs=1).fit(table)
    assert "identity" in t.func_list
    features, _ = t.transform(table)
    assert features.shape[1] == t._output_data_dim[1] and features.shape[0] == 6


# --- pickling ---------------------------------------------------------------------

def _instances():
    yield fw.TimeTensorTransformer([0, 1], [1], lookback_win=4)
    yield fw.Flatten([0, 1], [1], lookback_win=4)
    for cls, _, _ in FIXED:
        yield cls([0, 1], [1], lookback_win=4, n_jobs=1)
    yield fw.customTimeSeriesFeatures([0, 1], [1], ["abs_energy"], ["sum"], lookback_win=4, n_jobs=1)
    yield fw.RandomTimeTensorTransformer([0, 1], [1], lookback_win=4, random_state=3)
    yield fw.RandomTimeSeriesFeatures([0, 1], [1], lookback_win=4, random_state=3, n_jobs=1)
    yield fw.NormalizedFlatten([0, 1], [0, 1], lookback_win=4)
    yield fw.DifferenceFlatten([0, 1], [0, 1], lookback_win=4)
    yield fw.DifferenceFlattenX([0, 1, 2], [0], lookback_win=4)
    yield fw.DifferenceNormalizedFlatten([0, 1], [0, 1], lookback_win=4)
    yield fw.LocalizedFlatten([0, 1], [0, 1], lookback_win=4)
    yield fw.LocalizedFlattenX([0, 1, 2], [0], lookback_win=4)
    yield fw.NormalizedFlattenX([0, 1, 2], [0], lookback_win=4)


def test_every_class_pickles_with_its_state(table):
    seen = set()
    for t in _instances():
        seen.add(type(t).__name__)
        t.fit(table)
        before = t.transform(table)
        copy = pickle.loads(pickle.dumps(t))
        after = copy.transform(table)
        if isinstance(t, fw.RandomTimeTensorTransformer) and not isinstance(t, fw.RandomTimeSeriesFeatures):
            before, after = before[:2], after[:2]
        for a, b in zip(before, after):
            np.testing.assert_array_equal(a, b)
    assert seen == {name for name, _ in CLASS_TABLE}
