"""Every windowing and window feature transformer takes any array-like table in fit and transform."""
import numpy as np
import pandas as pd
import pytest

from quorin_ts_zove.vask.transformers.preprocessing import ferrowind as fw

PAIRED = dict(feature_col_index=[0, 1], target_col_index=[0, 1], lookback_win=3, pred_win=2)
EXOGENOUS = dict(feature_col_index=[0, 1, 2], target_col_index=[0], lookback_win=3, pred_win=2)
FEATURES = dict(feature_col_index=[0, 1], target_col_index=[0], lookback_win=5, pred_win=1, n_jobs=1)

MAKERS = {
    "TimeTensorTransformer": lambda: fw.TimeTensorTransformer(look_ahead_fcol_index=[2], **PAIRED),
    "Flatten": lambda: fw.Flatten(look_ahead_fcol_index=[2], **PAIRED),
    "WaveletFeatures": lambda: fw.WaveletFeatures(**FEATURES),
    "FFTFeatures": lambda: fw.FFTFeatures(**FEATURES),
    "SummaryStatistics": lambda: fw.SummaryStatistics(**FEATURES),
    "AdvancedSummaryStatistics": lambda: fw.AdvancedSummaryStatistics(**FEATURES),
    "HigherOrderStatistics": lambda: fw.HigherOrderStatistics(**FEATURES),
    "TimeSeriesFeatureUnion": lambda: fw.TimeSeriesFeatureUnion(**FEATURES),
    "customTimeSeriesFeatures": lambda: fw.customTimeSeriesFeatures(
        func_list=["mean_change"], pd_func_list=["max"], **FEATURES),
    "RandomTimeTensorTransformer": lambda: fw.RandomTimeTensorTransformer(random_state=0, **PAIRED),
    "RandomTimeSeriesFeatures": lambda: fw.RandomTimeSeriesFeatures(random_state=0, **FEATURES),
    "NormalizedFlatten": lambda: fw.NormalizedFlatten(**PAIRED),
    "DifferenceFlatten": lambda: fw.DifferenceFlatten(**PAIRED),
    "DifferenceNormalizedFlatten": lambda: fw.DifferenceNormalizedFlatten(**PAIRED),
    "LocalizedFlatten": lambda: fw.LocalizedFlatten(**PAIRED),
    "DifferenceFlattenX": lambda: fw.DifferenceFlattenX(**EXOGENOUS),
    "LocalizedFlattenX": lambda: fw.LocalizedFlattenX(**EXOGENOUS),
    "NormalizedFlattenX": lambda: fw.NormalizedFlattenX(**EXOGENOUS),
}


@pytest.fixture
def X():
    t = np.arange(24.0)[:, None]
    return 5 + np.sin(t / 2 + np.arange(3)) + 0.1 * t


def _fit_transform(name, fit_with, transform_with):
    np.random.seed(0)  # the feature set of RandomTimeSeriesFeatures is drawn at its first fit
    return MAKERS[name]().fit(fit_with).transform(transform_with)


def _assert_same(got, expected):
    assert type(got) is type(expected)
    if isinstance(expected, tuple):
        assert len(got) == len(expected)
        for g, e in zip(got, expected):
            _assert_same(g, e)
        return
    np.testing.assert_array_equal(np.asarray(got), np.asarray(expected))
    assert np.asarray(got).shape == np.asarray(expected).shape


def test_the_table_holds_every_window_class():
    public = {name for name, obj in vars(fw).items()
              if isinstance(obj, type) and issubclass(obj, fw.TimeTensorTransformer)}
    assert public == set(MAKERS)


@pytest.mark.parametrize("name", sorted(MAKERS))
@pytest.mark.parametrize("form", [
    lambda X: X.tolist(),                      # a list of rows
    lambda X: [tuple(row) for row in X],       # a list of tuples
    lambda X: [pd.Series(row) for row in X],   # a list of series
])
def test_an_array_like_gives_the_array_result(name, form, X):
    expected = _fit_transform(name, X, X)
    _assert_same(_fit_transform(name, form(X), form(X)), expected)
    # fitted on the array-like, the transformer reads arrays alike (and the other way round)
    _assert_same(_fit_transform(name, form(X), X), expected)
    _assert_same(_fit_transform(name, X, form(X)), expected)


@pytest.mark.parametrize("name", sorted(MAKERS))
def test_a_short_list_of_rows_is_refused_as_its_array(name, X):
    with pytest.raises(Exception) as from_array:
        MAKERS[name]().fit(X[:3])
    with pytest.raises(type(from_array.value)) as from_list:
        MAKERS[name]().fit(X[:3].tolist())
    assert str(from_list.value) == str(from_array.value)
