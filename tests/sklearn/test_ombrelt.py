"""Windowed transformed-target regressor: construction, fitting, dispatch and the three routes."""
import logging
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, RegressorMixin, clone
from sklearn.exceptions import NotFittedError
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

from quorin_ts_zove.sklearn.ombrelt import (
    LOGGER, QuorinWindowTransformedTargetRegressor as QWTTR, get_future_exogenous_input,
)
from quorin_ts_zove.sklearn.tindrovel import SmallDataWindowTransformer
from quorin_ts_zove.utils.draymont import TSPipeline
from quorin_ts_zove.utils.messages.messages import Messages
from quorin_ts_zove.utils.score import Score


def msg(mid, *args):
    return Messages.get_message(*args, message_id=mid)


class NewestValue(BaseEstimator, RegressorMixin):
    """Predicts chosen columns of the newest block of a flattened window row, plus an offset."""

    def __init__(self, columns=(0,), block=1, offset=0.0):
        self.columns = columns
        self.block = block
        self.offset = offset

    def fit(self, X, y):
        self.fitted_ = True
        return self

    def predict(self, X):
        X = np.asarray(X)
        newest = X[:, X.shape[1] - self.block:]
        return newest[:, list(self.columns)] + self.offset


class LastColumn(BaseEstimator, RegressorMixin):
    """Predicts the last column of its input (the look-ahead value of a window row)."""

    def fit(self, X, y):
        return self

    def predict(self, X):
        return np.asarray(X)[:, -1]


def window_pipe(estimator, lookback=3, scaler=False, **window_kw):
    steps = [("window", SmallDataWindowTransformer(lookback_window=lookback, **window_kw)),
             ("impute", SimpleImputer())]
    if scaler:
        steps.append(("scale", StandardScaler()))
    return Pipeline(steps + [("est", estimator)])


@pytest.fixture
def table():
    t = np.arange(40, dtype=float)
    return np.c_[t, 100 + 2 * t, np.sin(t)]


# ---------------------------------------------------------------- construction


@pytest.mark.parametrize("features, targets, exogenous", [
    (None, None, False),
    ([], [], False),
    ([2, 0, 1], [0, 1, 2], False),
    ([0, 1, 2], [0], True),
    ([0, 1], None, False),
    ([0, 0, 1], [1, 0], False),
])
def test_exogenous_flag(features, targets, exogenous):
    assert QWTTR(feature_columns=features, target_columns=targets).is_exogenous_pipeline_ is exogenous


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(time_column=3), Exception, msg("QUORINTSLIBS0058E")),
    (dict(time_column=None), Exception, msg("QUORINTSLIBS0058E")),
    (dict(row_mean_center=True, feature_columns=[0, 1], target_columns=[0]), RuntimeError,
     "Row mean center is not supported for exogenous use cases."),
])
def test_construction_refuses(kwargs, error, text):
    with pytest.raises(error) as info:
        QWTTR(**kwargs)
    assert str(info.value) == text


def test_constructed_state_and_small_members():
    m = QWTTR(row_mean_center=True)
    assert (m.debug, m.exogenous_imputer, m.use_target_columns_) == (False, None, True)
    assert m.cached_last_window_train_set_ is None and m.forecasts_ is None
    assert m.transformer is None and m.func == m.function and m.inverse_func == m.inverse_function
    assert repr(m) == "None" and m.get_estimators == [None]
    y = np.ones((3, 1))
    assert m.function(y) is y and m.inverse_function(y) is y
    assert sorted(m.get_params(deep=False)) == sorted([
        "feature_columns", "target_columns", "regressor", "lookback_window",
        "prediction_horizon", "scaling_func", "inverse_scaling_func", "check_inverse",
        "short_name", "one_shot", "row_mean_center", "estimator_prediction_type",
        "time_column", "random_state"])


def test_function_windows_one_step_ahead_whatever_the_horizon():
    y = np.array([[1.0, 10.0], [2.0, 20.0], [4.0, 40.0]])
    out = QWTTR(prediction_horizon=5).function(y)
    # row t holds row t + 1; the last row has no next value and keeps its own
    np.testing.assert_allclose(out, [[2, 20], [4, 40], [4, 40]])
    gap = np.array([[1.0], [np.nan], [4.0], [8.0]])
    np.testing.assert_allclose(QWTTR().function(gap), [[20 / 3], [4], [8], [8]])


@pytest.mark.parametrize("columns, expect", [(None, None), ([], None), ([3, 1], [3, 1])])
def test_column_selection(columns, expect):
    X = np.arange(20.0).reshape(4, 5)
    m = QWTTR(feature_columns=columns, target_columns=columns)
    for method in (m._input_data_transformation, m._output_data_transformation):
        out = method(X)
        if expect is None:
            assert out is X
        else:
            np.testing.assert_array_equal(out, X[:, expect])


def test_default_columns_and_adjust_indices(table):
    X = np.c_[table, table[:, :1]]
    m = QWTTR(regressor=window_pipe(LinearRegression()), lookback_window=3).fit(X, None)
    assert m.feature_columns == [0, 1, 2, 3] and m.target_columns is m.feature_columns
    m._adjust_indices()
    assert m.target_columns == [] and m.feature_columns == []
    m.fit(table, None)
    assert m.feature_columns == [0, 1, 2] and m.forecasts_.shape == (1, 3)


@pytest.mark.parametrize("columns", [None, (0, 2), np.array([0, 2]), range(2)])
def test_column_lists_of_any_kind_are_taken_as_given(imputer, columns):
    # the callers hand over whatever column sequences they hold; nothing checks them here
    m = QWTTR()
    m._adjust_indices(target_columns=columns, feature_columns=columns)
    assert m.target_columns is columns and m.feature_columns is columns
    if columns is not None:
        X = np.array([[1.0, 0.0, 10.0]] * 2)
        out = get_future_exogenous_input(imputer, None, X, columns[:2], 2)
        np.testing.assert_allclose(out, [[2, 20]] * 2)


def test_one_list_only_fails_at_fitting(table):
    m = QWTTR(feature_columns=[0, 1], regressor=window_pipe(LinearRegression()))
    with pytest.raises(ValueError, match="If one of feature or target columns is specified"):
        m.fit(table, None)


# ---------------------------------------------------------------- future exogenous input


@pytest.fixture
def imputer():
    return SimpleImputer().fit(np.array([[1.0, 10.0], [3.0, 30.0]]))  # means 2 and 20


@pytest.mark.parametrize("given, expect", [
    (None, [[2, 20]] * 3),
    (np.empty((0, 2)), [[2, 20]] * 3),
    (np.array([[5.0, np.nan]]), [[5, 20], [2, 20], [2, 20]]),
    (np.array([[5.0, 6], [7, 8], [9, 10]]), [[5, 6], [7, 8], [9, 10]]),
    (np.array([[5.0, 6], [7, 8], [9, 10], [11, 12]]), [[5, 6], [7, 8], [9, 10]]),
])
def test_future_exogenous_input(imputer, given, expect):
    X = np.array([[0.0, 100.0, 1000.0]] * 4)
    before = None if given is None else given.copy()
    out = get_future_exogenous_input(imputer, given, X, [2, 0], 3)
    np.testing.assert_allclose(out, expect)
    if given is not None:
        np.testing.assert_array_equal(given, before)


def test_future_exogenous_input_width(imputer):
    with pytest.raises(AssertionError,
                       match="supporting_features provided, but supporting_features.shape"):
        get_future_exogenous_input(imputer, np.ones((3, 1)), np.ones((2, 3)), [0, 1], 3)


@pytest.mark.parametrize("Z, result", [
    (np.ones((4, 2)), True),
    (np.ones((5, 2)), False),
    (np.ones((3, 2)), False),
    (np.ones((4, 3)), False),
    (np.ones(4), False),
])
def test_check_future_exogenous(caplog, Z, result):
    # column 2 is listed twice: two distinct exogenous columns
    m = QWTTR(feature_columns=[0, 2, 2, 3], target_columns=[0], prediction_horizon=4)
    with caplog.at_level(logging.WARNING, logger=LOGGER.name):
        assert m._check_future_exogenous(Z) is result
    warned = [r.getMessage() for r in caplog.records]
    assert warned == ([] if result else [msg("QUORINTSLIBS0008W", 4, 2)])


@pytest.mark.parametrize("Z", [pd.DataFrame(np.ones((4, 2))), [[1.0, 2.0]] * 4])
def test_check_future_exogenous_needs_an_array(Z):
    m = QWTTR(feature_columns=[0, 1, 2], target_columns=[0], prediction_horizon=4)
    with pytest.raises(ValueError, match="QUORINTSLIBS0090E"):
        m._check_future_exogenous(Z)


# ---------------------------------------------------------------- fitting and forecast


@pytest.mark.parametrize("rows, cached", [(40, 10), (10, 10), (6, 6)])
def test_fit_caches_the_last_window(table, rows, cached):
    X = table[:rows]
    m = QWTTR(regressor=window_pipe(LinearRegression()), lookback_window=10,
              prediction_horizon=2).fit(X, None)
    assert m.cached_last_window_train_set_.shape == (cached, 3)
    assert not np.shares_memory(m.cached_last_window_train_set_, X)
    np.testing.assert_array_equal(m.cached_last_window_train_set_, X[-cached:])
    assert m.exogenous_imputer is None and m.forecasts_.shape == (2, 3)


def test_exogenous_fit_stores_means_and_forecast(table):
    m = QWTTR(feature_columns=[0, 2], target_columns=[0], lookback_window=4,
              prediction_horizon=3, regressor=window_pipe(LinearRegression(), lookback=4))
    m.fit(table, None)
    np.testing.assert_allclose(m.exogenous_imputer.statistics_, [table[:, 2].mean()])
    means = np.full((3, 1), table[:, 2].mean())
    again = m.predict(supporting_features=means)
    assert again is not m.forecasts_
    np.testing.assert_allclose(again, m.forecasts_)
    other = m.predict(supporting_features=means + 5)
    assert other.shape == (3, 1) and not np.allclose(other, m.forecasts_)


def test_fit_on_own_targets_when_asked(table):
    m = QWTTR(feature_columns=[0, 1], target_columns=[0, 1], lookback_window=3,
              regressor=window_pipe(LinearRegression()))
    m.use_target_columns_ = False
    m.fit(table[:, :2], table[:, :2] * 0 + 7)
    np.testing.assert_allclose(m.forecasts_, [[7, 7]])


@pytest.fixture
def plus_one():
    """Two targets; the estimator predicts the newest values plus 1."""
    t = np.arange(30, dtype=float)
    X = np.c_[t, 50 + t]
    m = QWTTR(regressor=window_pipe(NewestValue(columns=(0, 1), block=2, offset=1.0)),
              lookback_window=5, prediction_horizon=3)
    return m.fit(X, None), X


def test_forecast_rolls_the_steps(plus_one):
    m, X = plus_one
    np.testing.assert_allclose(m.forecasts_, [[30, 80], [31, 81], [32, 82]])
    assert m.predict() is m.forecasts_
    assert m.predict_rowwise_2d(m.cached_last_window_train_set_).shape == (5, 6)
    new = np.array([[100.0, 200.0], [110.0, 210.0], [120.0, 220.0]])
    cached = m.cached_last_window_train_set_.copy()
    first = m.predict(new.tolist())
    np.testing.assert_allclose(first, [[121, 221], [122, 222], [123, 223]])
    np.testing.assert_array_equal(m.predict(new), first)
    np.testing.assert_array_equal(m.cached_last_window_train_set_, cached)


def test_forecast_uses_the_newest_lookback_rows():
    seen = []

    class Spy(NewestValue):
        def predict(self, X):
            seen.append(np.asarray(X).copy())
            return super().predict(X)

    t = np.arange(30, dtype=float).reshape(-1, 1)
    m = QWTTR(regressor=window_pipe(Spy(), lookback=10), lookback_window=10).fit(t, None)
    seen.clear()
    m.predict_forecast(np.array([[100.0], [101], [102]]))
    np.testing.assert_array_equal(seen[-1][-1], [23, 24, 25, 26, 27, 28, 29, 100, 101, 102])
    m.predict_forecast(np.arange(200.0, 212).reshape(-1, 1))
    np.testing.assert_array_equal(seen[-1][-1], np.arange(202.0, 212))


@pytest.mark.parametrize("method", ["predict", "predict_forecast", "predict_rowwise", "predict_rowwise_2d"])
@pytest.mark.parametrize("row_mean_center", [False, True])
def test_frames_fit_and_predict_as_their_arrays(table, method, row_mean_center):
    make = lambda: QWTTR(regressor=LinearRegression() if row_mean_center else window_pipe(LinearRegression()),  # noqa: E731
                         feature_columns=[1, 2], target_columns=[1, 2], lookback_window=4,
                         prediction_horizon=2, row_mean_center=row_mean_center)
    frame = pd.DataFrame(table, columns=["t", "a", "b"])
    by_frame, by_array = make().fit(frame, None), make().fit(table, None)
    np.testing.assert_array_equal(by_frame.forecasts_, by_array.forecasts_)
    new = table[-6:] + 1.0
    np.testing.assert_array_equal(getattr(by_frame, method)(pd.DataFrame(new)), getattr(by_array, method)(new))


@pytest.mark.parametrize("call", [
    lambda m: m.predict(), lambda m: m.predict(np.ones((4, 2))), lambda m: m.predict_forecast(),
    lambda m: m.predict_rowwise(np.ones((4, 2))), lambda m: m.predict_rowwise_2d(np.ones((4, 2))),
])
def test_unfitted_regressor_refuses_to_predict(call):
    from sklearn.exceptions import NotFittedError
    with pytest.raises(NotFittedError):
        call(QWTTR(regressor=window_pipe(LinearRegression())))


@pytest.mark.parametrize("kind, expect", [
    ("rowwise", (2, 3, 2)), ("rowwise_2d", (2, 6)), ("forecast", (3, 2)),
])
def test_dispatch(plus_one, kind, expect):
    m, X = plus_one
    assert m.predict(X[:2], prediction_type=kind).shape == expect
    m.estimator_prediction_type = kind
    assert m.predict(X[:2]).shape == expect


@pytest.mark.parametrize("kind", ["FORECAST", "Forecast", "sliding_window"])
def test_dispatch_refuses_other_types(plus_one, kind):
    m, X = plus_one
    with pytest.raises(ValueError) as info:
        m.predict(X[:2], prediction_type=kind)
    assert str(info.value) == msg("QUORINTSLIBS0011E", {kind})


def test_predict_refuses_nan_and_bad_joins(plus_one):
    m, X = plus_one
    bad = X[:2].copy()
    bad[0, 1] = np.nan
    with pytest.raises(Exception) as info:
        m.predict(bad)
    assert str(info.value) == msg("QUORINTSLIBS0067E")
    with pytest.raises(Exception, match="QUORINTSLIBS0055E.*dimension") as info:
        m.predict(X[:2, :1])


def test_non_exogenous_ignores_future_values(plus_one, caplog):
    m, X = plus_one
    with caplog.at_level(logging.WARNING, logger=LOGGER.name):
        assert m.predict(supporting_features=np.ones((3, 1))) is m.forecasts_
    assert caplog.records[0].getMessage() == msg("QUORINTSLIBS0008W", 3, 0)


def test_rowwise(plus_one):
    m, X = plus_one
    out = m.predict_rowwise(X[:4])
    assert out.shape == (4, 3, 2)
    np.testing.assert_allclose(out[:, 0, 0], X[:4, 0] + 1)
    np.testing.assert_allclose(out[1, :, 1], X[1, 1] + [1, 2, 3])
    with pytest.raises(ValueError):
        m.predict_rowwise(X[:0])
    with pytest.raises(ValueError) as info:
        m.predict_rowwise(None, supporting_features=np.ones(2))
    assert str(info.value) == msg("QUORINTSLIBS0012E")


# ---------------------------------------------------------------- plain rolling


def test_rolling_exogenous_handoff():
    """Target column 0 follows the newest exogenous value; rows hand it on to the previous row."""
    t = np.arange(12, dtype=float)
    X = np.c_[t * 0, 1000 + t]
    m = QWTTR(feature_columns=[0, 1], target_columns=[0], lookback_window=3,
              prediction_horizon=3, regressor=window_pipe(NewestValue(columns=(1,), block=2)))
    m.fit(X, None)
    m.exogenous_imputer = SimpleImputer().fit(np.array([[-1.0]]))
    future = np.array([[7.0], [8.0], [9.0]])
    out = m._predict_rolling(X[-3:], supporting_features=future)
    # row r, step s: exogenous value of step r + s, from later rows or the future block
    np.testing.assert_allclose(out, [[1009, 1010, 1011], [1010, 1011, 7], [1011, 7, 8]])
    assert m._predict_rolling(X[-1:], supporting_features=future).tolist() == [[1011, 7, 8]]


@pytest.mark.parametrize("horizon, expect", [(0, None), (1, (2, 2))])
def test_rolling_short_horizons(horizon, expect, plus_one):
    m, X = plus_one
    m.prediction_horizon = horizon
    out = m._predict_rolling(X[:2, :])
    assert (None if out is None else out.shape) == expect
    if out is not None:
        np.testing.assert_allclose(out, X[:2] + 1)


@pytest.mark.parametrize("short_name", ["", "SVR", "my_SVR_model", "svr"])
@pytest.mark.parametrize("exogenous", [False, True])
def test_every_fitted_step_reaches_the_estimator(table, short_name, exogenous):
    """Horizon 1 is the fitted pipeline's own one-step prediction, scaler included."""
    cols = dict(feature_columns=[0, 2], target_columns=[0]) if exogenous else {}
    X = table * [1, 1, 50]
    m = QWTTR(regressor=window_pipe(LinearRegression(), scaler=True), lookback_window=3,
              short_name=short_name, **cols).fit(X, None)
    Xf = m._input_data_transformation(X)
    np.testing.assert_allclose(m.predict_rowwise_2d(X)[-5:].ravel(),
                               m.regressor_.predict(Xf)[-5:].ravel())


def test_debug_lines(plus_one, capsys):
    m, X = plus_one
    m.predict(X[:2])
    assert capsys.readouterr().out == ""
    m.debug = True
    m.predict(X[:2])
    labels = [line.split(" ")[0] for line in capsys.readouterr().out.splitlines()
              if line[:1].isalpha()]
    assert labels == ["targets:", "exogenous:"] + ["Xt:", "Xt:", "yt"] * 3


# ---------------------------------------------------------------- rolling with future exogenous


class OwnWindow(SmallDataWindowTransformer):
    """Same windows through a type of the caller's: every window is transformed on its own."""


def exog_model(lookahead, horizon=3, estimator=None, window_type=SmallDataWindowTransformer):
    t = np.arange(10, dtype=float)
    X = np.c_[t, 100 + t]
    window = dict(lookahead_window=lookahead, lookahead_columns=[1]) if lookahead else {}
    est = estimator if estimator is not None else (
        LastColumn() if lookahead else NewestValue(columns=(1,), block=2))
    m = QWTTR(feature_columns=[0, 1], target_columns=[0], lookback_window=2,
              prediction_horizon=horizon, regressor=window_pipe(est, lookback=2, **window))
    if window_type is not SmallDataWindowTransformer:
        m.regressor.steps[0] = ("window", window_type(lookback_window=2, **window))
    return m.fit(X, None), X


@pytest.fixture(params=["batched", "window by window"])
def window_type(request):
    return SmallDataWindowTransformer if request.param == "batched" else OwnWindow


@pytest.mark.parametrize("lookahead", [0, 1])
def test_exog_route_follows_future_values(lookahead, window_type):
    m, X = exog_model(lookahead, window_type=window_type)
    new = np.c_[np.arange(10.0, 13), np.arange(110.0, 113)]
    future = np.array([[7.0], [8.0], [9.0]])
    out = m.predict_rowwise(new, supporting_features=future)[:, :, 0]
    # joined rows: the two cached training rows, then the new ones
    exog = [108, 109, 110, 111, 112, 7, 8, 9]
    want = [[exog[r + 2 + s + lookahead] for s in range(3)] for r in range(3)]
    np.testing.assert_allclose(out, want)
    np.testing.assert_allclose(m.predict(supporting_features=future)[:, 0],
                               [108, 109, 7, 8, 9][1 + lookahead:4 + lookahead])


@pytest.mark.parametrize("lookahead", [0, 1])
@pytest.mark.parametrize("scaler", [False, True])
def test_exog_route_batched_rows_match_window_by_window(lookahead, scaler):
    rng = np.random.default_rng(0)
    X = rng.standard_normal((60, 3)).cumsum(axis=0)
    window = dict(lookahead_window=1, lookahead_columns=[2]) if lookahead else {}
    results = []
    for kind in (SmallDataWindowTransformer, OwnWindow):
        steps = [("window", kind(lookback_window=4, **window)), ("impute", SimpleImputer())]
        steps += [("scale", StandardScaler())] if scaler else []
        m = QWTTR(feature_columns=[0, 1, 2], target_columns=[0, 1], lookback_window=4,
                  prediction_horizon=5,
                  regressor=Pipeline(steps + [("est", LinearRegression())])).fit(X[:50], None)
        results.append(m.predict(X[50:], prediction_type="rowwise",
                                 supporting_features=rng.standard_normal((5, 1)) * 0 + 1))
    np.testing.assert_allclose(results[0], results[1], rtol=1e-12, atol=1e-12)


def test_exog_route_single_row_and_targets_fed_back(window_type):
    # feature rows: two steps of (target, exogenous), then the look-ahead exogenous value
    m, X = exog_model(1, estimator=NewestValue(columns=(0,), block=3, offset=1.0),
                      window_type=window_type)
    # the current step's target, plus 1, at every step: the windows carry the predictions
    out = m._predict_rolling_exog(X[-1:])
    np.testing.assert_allclose(out, [[10, 11, 12]])


def test_exog_route_debug_lines(capsys):
    m, X = exog_model(1)
    m.debug = True
    m._predict_rolling_exog(X[-2:])
    labels = [line.split(" ")[0] for line in capsys.readouterr().out.splitlines()
              if line.split(" ")[0] in ("targets:", "exogenous:", "Xt:", "yt", "yt:")]
    assert labels == ["targets:", "exogenous:"] + ["Xt:", "Xt:", "yt", "yt:"] * 3


def test_exog_route_without_future_values_imputes_means(caplog):
    m, X = exog_model(1)
    with caplog.at_level(logging.WARNING, logger=LOGGER.name):
        out = m.predict(supporting_features=np.ones((2, 1)))
    assert "QUORINTSLIBS0008W" in caplog.text
    np.testing.assert_allclose(out[:, 0], [X[:, 1].mean()] * 3)


@pytest.mark.parametrize("horizon, expect", [(0, None), (1, (1, 1))])
def test_exog_route_short_horizons(horizon, expect):
    m, X = exog_model(1)
    m.prediction_horizon = horizon
    out = m._predict_rolling_exog(X[-1:])
    assert (None if out is None else out.shape) == expect


def test_exog_route_refuses_lookahead_two():
    m, X = exog_model(0)
    m.regressor_.steps[0][1].lookahead_window = 2  # no look-ahead columns: same rows
    with pytest.raises(ValueError) as info:
        m._predict_rolling_exog(X)
    assert str(info.value) == ("Features based on lookahead greater than one is not "
                               "supported for one step ahead models.")


# ---------------------------------------------------------------- row-mean-centred recursion


class OldestValue(BaseEstimator, RegressorMixin):
    """Predicts the oldest value of every series block of a window row."""

    def __init__(self, lookback=3):
        self.lookback = lookback

    def fit(self, X, y):
        return self

    def predict(self, X):
        out = np.asarray(X)[:, ::self.lookback]
        return out[:, 0] if out.shape[1] == 1 else out


@pytest.mark.parametrize("horizon, expect", [
    (0, [[1, 10]]), (1, [[1, 10]]), (3, [[1, 10, 2, 20, 3, 30]]), (4, [[1, 10, 2, 20, 3, 30, 1, 10]]),
])
def test_recursive_feedback(horizon, expect):
    m = QWTTR(row_mean_center=True, lookback_window=3)
    window = np.array([[1.0, 2, 3, 10, 20, 30]])
    out = m._predict_rolling_recursive(window, model=OldestValue(3),
                                       remaining_prediction_horizon=horizon)
    np.testing.assert_allclose(out, expect)


def test_recursive_one_series_and_missing_random_state():
    m = QWTTR(row_mean_center=True, lookback_window=3)
    del m.random_state
    out = m._predict_rolling_recursive(np.array([[1.0, 2, 4]]), model=OldestValue(3),
                                       remaining_prediction_horizon=2)
    np.testing.assert_allclose(out, [[1, 2]])


def test_row_mean_centred_end_to_end():
    t = np.arange(80, dtype=float)
    X = np.c_[np.sin(t / 3) * 5 + 20, np.cos(t / 3) * 2 - 7]
    m = QWTTR(row_mean_center=True, lookback_window=8, prediction_horizon=4,
              regressor=Pipeline([("lr", LinearRegression())])).fit(X, None)
    assert m.forecasts_.shape == (4, 2)
    truth = np.c_[np.sin(np.arange(80, 84) / 3) * 5 + 20, np.cos(np.arange(80, 84) / 3) * 2 - 7]
    np.testing.assert_allclose(m.forecasts_, truth, atol=0.05)
    assert m.predict(X[:3], prediction_type="rowwise").shape == (3, 4, 2)
    m2 = QWTTR(row_mean_center=True, lookback_window=8,
               regressor=window_pipe(LinearRegression()))
    with pytest.raises(ValueError) as info:
        m2.fit(X, None)
    assert str(info.value) == msg("QUORINTSLIBS0013E")


def test_row_mean_centred_series_order_does_not_matter():
    t = np.arange(85, dtype=float)
    X, new = np.split(np.c_[np.sin(t / 3) * 5 + 20, np.cos(t / 4) * 2 - 7], [80])
    kw = dict(row_mean_center=True, lookback_window=6, prediction_horizon=4,
              regressor=Pipeline([("lr", LinearRegression())]))
    same = QWTTR(feature_columns=[0, 1], target_columns=[0, 1], **kw).fit(X, None)
    swapped = QWTTR(feature_columns=[1, 0], target_columns=[0, 1], **kw).fit(X, None)
    np.testing.assert_allclose(swapped.forecasts_, same.forecasts_, rtol=1e-6)
    np.testing.assert_allclose(swapped.predict(new, prediction_type="rowwise"),
                               same.predict(new, prediction_type="rowwise"), rtol=1e-6)


# ---------------------------------------------------------------- real regressors, contract


def test_linear_trend_end_to_end():
    t = np.arange(300, dtype=float)
    X = np.c_[3 * t + 1, t, np.r_[t[1:], 300]]  # column 2 is the next value of column 1
    m = QWTTR(feature_columns=[0, 1, 2], target_columns=[0, 1], lookback_window=4,
              prediction_horizon=5, regressor=window_pipe(LinearRegression(), lookback=4))
    m.fit(X, None)
    future = np.c_[np.arange(301.0, 306)]
    out = m.predict(supporting_features=future)
    np.testing.assert_allclose(out, np.c_[3 * np.arange(300, 305) + 1, np.arange(300, 305)],
                               rtol=0.02)


def test_pickle_clone_and_params(plus_one, tmp_path):
    m, X = plus_one
    path = tmp_path / "model.pkl"
    path.write_bytes(pickle.dumps(m))
    back = pickle.loads(path.read_bytes())
    np.testing.assert_array_equal(back.predict(X[:3]), m.predict(X[:3]))
    np.testing.assert_array_equal(back.forecasts_, m.forecasts_)
    c = clone(m)
    assert c.get_params(deep=False).keys() == m.get_params(deep=False).keys()
    assert c.forecasts_ is None and not hasattr(c, "regressor_")
    c.set_params(prediction_horizon=2, time_column=5)  # no construction checks
    assert c.prediction_horizon == 2
    with pytest.raises(Exception, match="QUORINTSLIBS0058E"):
        clone(c)


def test_pipeline_file_round_trip(tmp_path):
    """An exogenous time-series pipeline saved and loaded through the restricted unpickler."""
    t = np.arange(200.0)
    X = np.c_[np.sin(t / 5) + 0.1 * t, np.cos(t / 3), np.r_[np.cos(t[1:] / 3), 0]]
    m = QWTTR(feature_columns=[0, 1, 2], target_columns=[0], lookback_window=5,
              prediction_horizon=4, regressor=window_pipe(LinearRegression(), lookback=5))
    pipe = TSPipeline([("forecaster", m)], feature_columns=[0, 1, 2], target_columns=[0],
                      prediction_horizon=4)
    pipe.fit(X)
    future = np.c_[np.cos(np.arange(200, 204) / 3), np.cos(np.arange(201, 205) / 3)]
    out = pipe.predict(None, supporting_features=future)
    np.testing.assert_allclose(out, m.predict(supporting_features=future))
    path = str(tmp_path / "pipeline.pkl.gz")
    Score.save(pipe, path)
    back = Score.load(path)
    np.testing.assert_array_equal(back.predict(None, supporting_features=future), out)
    loaded = back.steps[-1][1]
    assert loaded.func == loaded.function and loaded.transformer_.func == loaded.function
    np.testing.assert_array_equal(loaded.fit(X, None).forecasts_, m.forecasts_)


def test_stored_state_back_fills(plus_one):
    m, X = plus_one
    for name in ("debug", "use_target_columns_", "random_state", "is_exogenous_pipeline_"):
        delattr(m, name)
    out = m.predict(X[:2])
    assert m.debug is False and out.shape == (3, 2)
    m.fit(X, None)
    np.testing.assert_allclose(m.forecasts_, [[30, 80], [31, 81], [32, 82]])


@pytest.mark.parametrize("lookahead", [0, 1])
def test_exog_route_reads_negatively_strided_tables(lookahead):
    # a table read backwards twice holds the same values through negative strides
    m, X = exog_model(lookahead, estimator=LinearRegression())
    rows = np.c_[np.arange(20.0, 60.0), np.sin(np.arange(40.0))]
    reversed_view = np.ascontiguousarray(rows[::-1])[::-1]
    assert reversed_view.strides[0] < 0
    np.testing.assert_array_equal(m._predict_rolling_exog(reversed_view),
                                  m._predict_rolling_exog(rows))



@pytest.mark.parametrize("horizon", [0, -1, 1.5, True, None])
def test_fit_refuses_horizons_below_one_step(table, horizon):
    m = QWTTR(regressor=window_pipe(LinearRegression()), lookback_window=4,
              prediction_horizon=horizon)
    with pytest.raises(ValueError, match="prediction_horizon"):
        m.fit(table, None)
    assert m.forecasts_ is None and m.cached_last_window_train_set_ is None


class WithSecret(QWTTR):
    def predict_secret(self, X=None, supporting_features=None):
        return "reached"


@pytest.mark.parametrize("kind", ["secret", "rowwise_2d ", ("forecast",), 0])
def test_dispatch_only_to_the_listed_types(table, kind):
    m = WithSecret(regressor=window_pipe(LinearRegression()), lookback_window=4).fit(table, None)
    with pytest.raises(ValueError) as info:
        m.predict(prediction_type=kind)
    assert str(info.value) == msg("QUORINTSLIBS0011E", {kind})
    m.estimator_prediction_type = kind
    with pytest.raises(ValueError):
        m.predict()


@pytest.mark.parametrize("rows", [40, 4])
def test_kept_window_and_forecast_are_not_shared(table, rows):
    X = table[:rows].copy()
    m = QWTTR(regressor=window_pipe(LinearRegression(), lookback=3), lookback_window=4,
              prediction_horizon=2).fit(X, None)
    first = np.array(m.predict())
    with_rows = m.predict(table[40 - 3:40] + 1)
    X[:] = 0.0
    np.testing.assert_array_equal(m.predict(), first)
    np.testing.assert_array_equal(m.predict(table[40 - 3:40] + 1), with_rows)
    with pytest.raises(ValueError):
        m.predict()[0, 0] = 1.0
    np.testing.assert_array_equal(m.forecasts_, first)


def test_columns_set_after_construction_are_used_at_fit(table):
    def model(**columns):
        return QWTTR(regressor=window_pipe(LinearRegression(), lookback=3), lookback_window=4,
                     prediction_horizon=2, **columns)
    m = model().set_params(feature_columns=[0, 1, 2], target_columns=[0]).fit(table, None)
    reference = model(feature_columns=[0, 1, 2], target_columns=[0]).fit(table, None)
    assert m.is_exogenous_pipeline_ and m.exogenous_imputer is not None
    np.testing.assert_allclose(m.predict(), reference.predict())
    np.testing.assert_allclose(m.predict(table[:5]), reference.predict(table[:5]))
    back = m.set_params(feature_columns=[0, 1], target_columns=[0, 1]).fit(table, None)
    assert not back.is_exogenous_pipeline_ and back.predict().shape == (2, 2)


def test_future_exogenous_width_check_holds_under_python_optimise():
    import subprocess
    import sys
    code = ("import numpy as np\n"
            "from sklearn.impute import SimpleImputer\n"
            "from quorin_ts_zove.sklearn.ombrelt import get_future_exogenous_input\n"
            "imp = SimpleImputer().fit(np.ones((2, 2)))\n"
            "try:\n"
            "    get_future_exogenous_input(imp, np.ones((3, 1)), np.ones((2, 3)), [0, 1], 3)\n"
            "except AssertionError as e:\n"
            "    print(e)\n")
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                         check=True).stdout.strip()
    assert out == "supporting_features provided, but supporting_features.shape[1] is incorrect"


@pytest.mark.parametrize("row_mean_center", [False, True])
def test_no_regressor_fits_a_linear_regression(row_mean_center):
    X = np.column_stack([np.arange(30.0), np.sin(np.arange(30.0))])
    settings = dict(feature_columns=[0, 1], target_columns=[0, 1], lookback_window=3,
                    prediction_horizon=2, row_mean_center=row_mean_center)
    m = QWTTR(regressor=None, **settings).fit(X, None)
    assert isinstance(m.regressor_, LinearRegression)
    explicit = QWTTR(regressor=Pipeline([("lr", LinearRegression())]), **settings).fit(X, None)
    np.testing.assert_allclose(m.predict(), explicit.predict(), rtol=1e-12)
    np.testing.assert_allclose(m.predict(X[:10]), explicit.predict(X[:10]), rtol=1e-12)


# ---------------------------------------------------------------- a fit that fails


class _Boom(RuntimeError):
    pass


class _ArmedRegressor(LinearRegression):
    """A linear regression that, once its class is armed, raises ``error`` in fit (after
    changing its coefficients in place) or in predict."""

    fail_in = None
    error = _Boom

    def fit(self, X, y, sample_weight=None):
        if type(self).fail_in == "fit":
            if hasattr(self, "coef_"):
                self.coef_[...] = 99.0
            raise type(self).error("the regressor's fit failed")
        return super().fit(X, y)

    def predict(self, X):
        if type(self).fail_in == "predict":
            raise type(self).error("the regressor's predict failed")
        return super().predict(X)


@pytest.mark.parametrize("exogenous", [False, True], ids=["targets", "exogenous"])
@pytest.mark.parametrize("fail_in", ["fit", "predict"])
@pytest.mark.parametrize("error", [_Boom, KeyboardInterrupt])
def test_failed_fit_keeps_the_fitted_regressor(table, monkeypatch, exogenous, fail_in, error):
    columns = dict(feature_columns=[0, 2], target_columns=[0]) if exogenous else {}
    m = QWTTR(regressor=window_pipe(_ArmedRegressor(), lookback=4), lookback_window=4,
              prediction_horizon=2, **columns).fit(table[:30], None)
    new_rows = table[30:33]
    before = {k: v for k, v in vars(m).items()}
    cached = m.cached_last_window_train_set_.copy()
    fitted = m.regressor_
    coef = fitted.steps[-1][1].coef_.copy()
    forecast, after_rows = m.predict().copy(), m.predict(new_rows)
    monkeypatch.setattr(_ArmedRegressor, "fail_in", fail_in)
    monkeypatch.setattr(_ArmedRegressor, "error", error)
    with pytest.raises(error) as failed:
        m.fit(table[5:] * 3.0, None)
    assert failed.value.__context__ is None and failed.value.__cause__ is None
    monkeypatch.setattr(_ArmedRegressor, "fail_in", None)
    assert sorted(vars(m)) == sorted(before)
    assert [k for k in before if vars(m)[k] is not before[k]] == []
    assert m.regressor_ is fitted
    np.testing.assert_array_equal(fitted.steps[-1][1].coef_, coef)
    np.testing.assert_array_equal(m.cached_last_window_train_set_, cached)
    np.testing.assert_array_equal(m.predict(), forecast)
    np.testing.assert_array_equal(m.predict(new_rows), after_rows)


def test_failed_first_fit_leaves_it_unfitted(table, monkeypatch):
    m = QWTTR(regressor=window_pipe(_ArmedRegressor(), lookback=4), lookback_window=4,
              prediction_horizon=2)
    monkeypatch.setattr(_ArmedRegressor, "fail_in", "fit")
    with pytest.raises(_Boom):
        m.fit(table, None)
    with pytest.raises(NotFittedError):
        m.predict()
