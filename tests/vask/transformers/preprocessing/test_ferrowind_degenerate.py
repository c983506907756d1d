"""Window features of degenerate series: constant, all-zero, one jump, one odd point."""
import numpy as np
import pandas as pd
import pytest

from quorin_ts_zove.vask.transformers.preprocessing import ferrowind as fw


def _series(kind, n=40):
    if kind.startswith("constant"):
        return np.full(n, float(kind.split(" ")[1]))
    if kind == "jump":
        return np.where(np.arange(n) < n // 2, 2.0, 7.0)
    s = np.full(n, 4.0)  # one odd point
    s[n // 3] = 40.0
    return s


SERIES = ["constant 5", "constant 0", "constant -3", "constant 1e6", "jump", "odd point"]
FIXED = [fw.WaveletFeatures, fw.FFTFeatures, fw.SummaryStatistics, fw.AdvancedSummaryStatistics,
         fw.HigherOrderStatistics, fw.TimeSeriesFeatureUnion]


@pytest.mark.parametrize("kind", SERIES)
@pytest.mark.parametrize("cls", FIXED, ids=lambda c: c.__name__)
def test_degenerate_windows_give_finite_features(cls, kind):
    s = _series(kind)
    X = np.column_stack([s, 2 * s + 1])
    features, targets = cls([0, 1], [0], lookback_win=8, n_jobs=1).fit(X).transform(X)
    assert features.shape[0] == targets.shape[0] == len(s) - 8
    assert np.isfinite(features).all()


@pytest.mark.parametrize("kind", SERIES)
def test_constant_windows_have_no_autocorrelation(kind):
    # every window of a constant stretch: the lag-1 autocorrelation is 0, as in the
    # per-window data-frame path that runs for functions the kernel does not offer
    s = _series(kind)
    X = s.reshape(-1, 1)
    t = fw.customTimeSeriesFeatures([0], [0], ["corr_coefficient"], None, lookback_win=6, n_jobs=1)
    features, _ = t.fit(X).transform(X)
    windows = np.lib.stride_tricks.sliding_window_view(s, 6)[:features.shape[0]]
    flat = np.array([w.min() == w.max() or w[:-1].min() == w[:-1].max() or w[1:].min() == w[1:].max()
                     for w in windows])
    assert flat.any()
    np.testing.assert_array_equal(features[flat, 0], 0.0)
    assert np.isfinite(features).all()
    framed = t._apply_transformer_func(pd.DataFrame(windows[flat][:1].T), func_list=["corr_coefficient"])
    assert framed.values.ravel().tolist() == [0.0]


@pytest.mark.parametrize("level", [0.0, 1e6])
def test_random_features_of_a_constant_series_are_finite(level):
    # a draw larger than the pool takes every feature of the function map
    X = np.full((40, 2), level)
    t = fw.RandomTimeSeriesFeatures([0, 1], [0], lookback_win=8, n_random_features=1000,
                                    random_state=0, n_jobs=1).fit(X)
    assert "corr_coefficient" in t.func_list
    features, _ = t.transform(X)
    assert np.isfinite(features).all()
    assert np.isfinite(t.predict_transform(X)[0]).all()
