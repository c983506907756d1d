"""Window transformers and the windowed wrapped regressor the operators wrap."""
import numpy as np
import pytest
from sklearn.base import clone
from sklearn.linear_model import Ridge

from quorin_ts_zove.sklearn.caldurine import (WindowStandardRowMeanCenterMTS,
                                               WindowStandardRowMeanCenterUTS, WindowTransformerMTS)
from quorin_ts_zove.sklearn.norrowisp import QuorinWindowedWrappedRegressor
from quorin_ts_zove.sklearn.tindrovel import SmallDataWindowTargetTransformer, SmallDataWindowTransformer

SERIES = np.arange(1.0, 9.0).reshape(-1, 1)


def test_none_windows_mean_one_step():
    np.testing.assert_array_equal(WindowTransformerMTS(lookback_window=None).transform(SERIES), SERIES)
    np.testing.assert_array_equal(SmallDataWindowTransformer(lookback_window=None).transform(SERIES), SERIES)
    assert SmallDataWindowTargetTransformer(prediction_horizon=None).transform(SERIES)[0, 0] == 2.0


def test_cached_training_window_is_put_in_front_of_the_test_rows():
    tr = SmallDataWindowTransformer(lookback_window=3, cache_last_window_trainset=True)
    train = tr.fit_transform(SERIES[:5])
    assert np.isnan(train[0, :2]).all()  # the training table is windowed on its own
    np.testing.assert_array_equal(tr.transform(SERIES[5:]), [[4, 5, 6], [5, 6, 7], [6, 7, 8]])
    plain = SmallDataWindowTransformer(lookback_window=3).fit(SERIES[:5])
    assert np.isnan(plain.transform(SERIES[5:])[0, 0])
    with pytest.raises(ValueError):
        tr.transform(np.ones((2, 2)))


def test_multi_step_target_pairs():
    X = np.column_stack([SERIES[:, 0], 10 * SERIES[:, 0]])
    Xw, yw = WindowTransformerMTS(lookback_window=2, prediction_horizon=2).fit_transform(X, X[:, :1])
    np.testing.assert_array_equal(Xw[0], [1, 2, 10, 20])
    np.testing.assert_array_equal(yw[0], [3, 4])
    assert Xw.shape[0] == yw.shape[0] == 5
    # one-step pairs stay as they were
    Xw1, yw1 = WindowTransformerMTS(lookback_window=2).fit_transform(X, X[:, :1])
    assert Xw1.shape[0] == 6 and yw1[0, 0] == 3


def test_row_mean_centred_windows():
    X = np.column_stack([SERIES[:, 0], SERIES[:, 0] ** 2])
    out = WindowStandardRowMeanCenterMTS(lookback_window=3).transform(X, None)
    blocks = out.reshape(8, 2, 3)[2:]
    np.testing.assert_allclose(blocks.mean(axis=2), 0, atol=1e-12)
    np.testing.assert_allclose(blocks.std(axis=2), 1)
    Xt, yt = WindowStandardRowMeanCenterUTS(lookback_window=3, prediction_horizon=2).transform(SERIES, SERIES)
    # window [1, 2, 3]: mean 2, spread sqrt(2/3); targets 4 and 5
    np.testing.assert_allclose(yt[2], (np.array([4.0, 5.0]) - 2) / np.sqrt(2 / 3))
    assert np.isnan(yt[-1]).all() and Xt.shape == (8, 3)
    with pytest.raises(ValueError):
        WindowStandardRowMeanCenterUTS().transform(X)


@pytest.mark.parametrize("call", ["transform", "inverse_transform"])
def test_row_statistics_before_fit_are_refused(call):
    from sklearn.exceptions import NotFittedError
    from quorin_ts_zove.sklearn.caldurine import StandardRowMeanCenterMTS
    with pytest.raises(NotFittedError):
        getattr(StandardRowMeanCenterMTS(lookback_window=2), call)(np.ones((3, 4)))


def test_row_statistics_apply_to_the_rows_they_were_taken_from():
    from quorin_ts_zove.sklearn.caldurine import StandardRowMeanCenterMTS
    scaler = StandardRowMeanCenterMTS(lookback_window=2).fit(np.arange(12.0).reshape(3, 4))
    with pytest.raises(ValueError, match="statistics of the last fit are for 3 rows of 4 values"):
        scaler.transform(np.ones((2, 4)))


def test_windowed_wrapped_regressor():
    t = np.arange(40.0)
    X = np.column_stack([t, t ** 0.5])
    y = np.column_stack([2 * t + 1, 3 - t])
    y[-1] = np.nan  # a target window past the end
    ridge = Ridge(alpha=1e-6)
    model = QuorinWindowedWrappedRegressor(regressor=ridge, n_jobs=1).fit(X, y)
    assert not hasattr(ridge, "coef_")  # cloned, not fitted in place
    np.testing.assert_allclose(model.predict(X[:3]), np.column_stack([2 * t[:3] + 1, 3 - t[:3]]), atol=1e-4)
    single = clone(model).fit(X, y[:, 0])
    assert single.predict(X[:2]).shape == (2,)
    # incomplete windows are left out of the fit and predict NaN
    Xw = SmallDataWindowTransformer(lookback_window=3).transform(t.reshape(-1, 1))
    windowed = QuorinWindowedWrappedRegressor().fit(Xw, 2 * t)
    pred = windowed.predict(Xw)
    assert np.isnan(pred[:2]).all()
    np.testing.assert_allclose(pred[2:], 2 * t[2:], atol=1e-8)
    with pytest.raises(ValueError):
        QuorinWindowedWrappedRegressor().fit(X, y[:5])


def cached(**kwargs):
    return SmallDataWindowTransformer(lookback_window=3, cache_last_window_trainset=True, **kwargs)


@pytest.mark.parametrize("prepare", [
    pytest.param(lambda tr: tr, id="never-fitted"),
    pytest.param(lambda tr: tr.set_params(cache_last_window_trainset=False).fit(SERIES)
                 .set_params(cache_last_window_trainset=True), id="fitted-without-caching"),
    pytest.param(lambda tr: tr.fit(SERIES[:5] + 100).set_params(cache_last_window_trainset=False)
                 .fit(SERIES).set_params(cache_last_window_trainset=True), id="cache-of-an-older-fit"),
    pytest.param(lambda tr: _failing(tr.set_params(lookback_window=0).fit, SERIES)
                 .set_params(lookback_window=3), id="failed-first-fit"),
])
def test_cached_window_transform_before_a_caching_fit_is_refused(prepare):
    from sklearn.exceptions import NotFittedError
    from sklearn.utils.validation import check_is_fitted
    tr = prepare(cached())
    with pytest.raises(NotFittedError):
        check_is_fitted(tr)
    with pytest.raises(NotFittedError):
        tr.transform(SERIES[5:])


def _failing(call, *args):
    with pytest.raises(ValueError):
        call(*args)
    return call.__self__


@pytest.mark.parametrize("params, bad", [
    pytest.param(dict(lookback_window=0), np.ones((4, 2)), id="look-back-below-one"),
    pytest.param(dict(lookback_window="three"), np.ones((4, 2)), id="look-back-no-number"),
])
def test_failed_fit_leaves_the_cached_window_as_it_was(params, bad):
    tr = cached().fit(SERIES[:5])
    expected = tr.transform(SERIES[5:])
    with pytest.raises(ValueError):
        tr.set_params(**params).fit(bad)
    tr.set_params(lookback_window=3)
    assert tr.n_features_in_ == 1
    np.testing.assert_array_equal(tr.last_window_trainset_, [[4.0], [5.0]])
    np.testing.assert_array_equal(tr.transform(SERIES[5:]), expected)
