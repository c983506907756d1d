"""Trend-to-residual forecaster: configuration, fit, forecast, observation updates, intervals."""
import pickle

import numpy as np
import pandas as pd
import pytest
from scipy.stats import norm
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression
from sklearn.utils.validation import check_is_fitted

from quorin_ts_zove.utils.messages.messages import Messages
from quorin_ts_zove.vask.estimators.time_series.models import caverlund
from quorin_ts_zove.vask.estimators.time_series.models.Quandrel import (
    GeneralizedDifferenceRegressor,
    GeneralizedMeanRegressor,
    MeanEstimator,
    PolyEstimator,
    Quandrel,
    TrendEstimator,
)
from quorin_ts_zove.vask.estimators.time_series.models.Vollantis import Vollantis
from quorin_ts_zove.vask.estimators.time_series.models.base import VASKTimeSeriesForecaster


def series(n=120, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return 0.3 * t + 5 * np.sin(2 * np.pi * t / 7) + rng.normal(0, 0.5, n)


def exo_table(n=120, seed=3):
    """Target in column 0, exogenous series in columns 1 and 2 that drive the target."""
    rng = np.random.default_rng(seed)
    e1 = rng.normal(size=n)
    e2 = np.cos(np.arange(n) / 3.0)
    target = series(n, seed) + 2.0 * e1 - 1.5 * e2
    return np.column_stack([target, e1, e2])


@pytest.fixture
def plain():
    y = series()
    return Quandrel(lookback_win=4).fit(y.reshape(-1, 1)), y


@pytest.fixture
def exo():
    data = exo_table()
    return Quandrel(feature_columns=[0, 1, 2], lookback_win=3, prediction_win=6).fit(data[:100]), data


def message(mid):
    return Messages.get_message(message_id=mid)


# ---------------------------------------------------------------- configuration

def test_construction_and_parameters():
    m = Quandrel()
    assert isinstance(m, VASKTimeSeriesForecaster)
    assert m.i_lookback_win == "auto"
    assert Quandrel(lookback_win=8).i_lookback_win == 8
    assert Quandrel().feature_columns is m.feature_columns
    assert Quandrel().target_columns is m.target_columns
    assert Quandrel(feature_columns=[0]).feature_columns is not m.feature_columns
    params = Quandrel(trend="Poly", lookback_win=3).get_params()
    assert params == {"time_column": -1, "feature_columns": [0], "target_columns": [0],
                      "trend": "Poly", "residual": "Linear", "lookback_win": 3, "prediction_win": 12}
    copy = clone(Quandrel(feature_columns=[0, 2], residual="Difference", prediction_win=4))
    assert copy.get_params()["feature_columns"] == [0, 2] and copy.residual == "Difference"
    assert not hasattr(copy, "trend_model")


@pytest.mark.parametrize("trend, residual, mid, trend_set", [
    ("linear", "Linear", "QUORINTSLIBS0038E", False),
    ("Linear", "Mean", "QUORINTSLIBS0039E", True),
])
def test_unknown_model_names_fail_at_fit(trend, residual, mid, trend_set):
    m = Quandrel(trend=trend, residual=residual, lookback_win=2)
    with pytest.raises(Exception) as info:
        m.fit(series().reshape(-1, 1))
    assert info.value.args == (message(mid),)
    assert m.i_lookback_win_ == 2
    assert hasattr(m, "trend_model") == trend_set
    assert not hasattr(m, "residual_model")


@pytest.mark.parametrize("trend, residual, trend_type, residual_type", [
    ("Linear", "Linear", TrendEstimator, LinearRegression),
    ("Poly", "GeneralizedMean", PolyEstimator, GeneralizedMeanRegressor),
    ("Mean", "Difference", MeanEstimator, GeneralizedDifferenceRegressor),
])
def test_model_choice(trend, residual, trend_type, residual_type):
    m = Quandrel(trend=trend, residual=residual, lookback_win=3).fit(series().reshape(-1, 1))
    assert type(m.trend_model) is trend_type and type(m.residual_model) is residual_type
    if trend == "Poly":
        assert m.trend_model.degree == 2
    if trend == "Linear":
        assert isinstance(m.trend_model.base_model, LinearRegression)
    first = m.trend_model
    m.fit(series(seed=5).reshape(-1, 1))
    assert m.trend_model is not first    # fresh models at every fit
    assert m.predict().shape == (12,) and np.all(np.isfinite(m.predict()))


def test_artificial_time_column():
    m = Quandrel()
    m.X = pd.DataFrame({"Singal": np.arange(5.0) * 3})
    m._add_artifical_time_column()
    assert m.X["row_number"].tolist() == [0, 1, 2, 3, 4] == m.X["time"].tolist()
    assert (m.maxT, m.minT, m.deltaT) == (4, 0, 1)


def test_restoring_an_old_state_fills_the_missing_settings(plain):
    m, _ = plain
    expected = m.predict()
    state = dict(m.__dict__)
    for name in ("feature_columns", "target_columns", "time_column"):
        del state[name]
    old = Quandrel.__new__(Quandrel)
    old.__dict__.update(state)
    restored = pickle.loads(pickle.dumps(old))
    assert (restored.feature_columns, restored.target_columns, restored.time_column) == (None, None, -1)
    # a model without feature columns forecasts from the stored series alone
    np.testing.assert_allclose(restored.predict(), expected)
    kept = pickle.loads(pickle.dumps(m))
    assert kept.feature_columns == [0] and kept.time_column == -1
    np.testing.assert_array_equal(kept.predict(), expected)
    np.testing.assert_array_equal(kept.predict_interval(), m.predict_interval())


# ---------------------------------------------------------------- fit

def test_fit_state(plain):
    m, y = plain
    n, L = len(y), 4
    assert m.i_lookback_win == L
    assert list(m.X.columns) == ["Singal"] and len(m.X) == n
    np.testing.assert_array_equal(m.X["Singal"].to_numpy(), y)
    assert m.data_shape == (n, 1) and (m.maxT, m.minT, m.deltaT) == (n - 1, 0, 1)
    assert m.X_col == ["Trend_Res", "Trend_Res_1", "Trend_Res_2", "Trend_Res_3"]
    # residuals around a least-squares line; deviations with n - 2 and m - 2
    t = np.arange(n)
    res = y - np.polyval(np.polyfit(t, y, 1), t)
    assert m.trend_res_stdev == pytest.approx(np.sqrt(np.sum(res ** 2) / (n - 2)))
    np.testing.assert_allclose(m.predict_lookup, res[::-1][:L], atol=1e-9)
    lags = np.column_stack([res[L - 1 - k:n - 1 - k] for k in range(L)])
    target = res[L:]
    design = np.column_stack([lags, np.ones(len(target))])
    coef = np.linalg.lstsq(design, target, rcond=None)[0]
    np.testing.assert_allclose(m.residual_model.coef_, coef[:L], atol=1e-8)
    err = target - design @ coef
    assert m.res_res_stdev == pytest.approx(np.sqrt(np.sum(err ** 2) / (len(target) - 2)))
    assert m.exo_cols == [] and list(m.eX_.columns) == [] and m.mdl_eX_name_ == []
    assert not hasattr(m, "exo_mean")
    assert list(m.jointX_eX.columns) == (["Singal", "row_number", "time", "Trend", "Trend_Res"]
                                         + m.X_col[1:] + ["Trend_Res_y"])


@pytest.mark.parametrize("lookback, guessed, L", [
    ("auto", 0, 5),
    ("auto", 7, 7),
    (0, None, 5),
    (1, None, 1),
])
def test_look_back_resolution(monkeypatch, lookback, guessed, L):
    seen = []
    monkeypatch.setattr(caverlund, "guess_period", lambda x: seen.append(x) or guessed)
    y = series()
    m = Quandrel(lookback_win=lookback)
    assert m.i_lookback_win == lookback
    m.fit(np.column_stack([y, y * 2]))
    assert m.i_lookback_win == L and len(m.X_col) == L and len(m.predict_lookup) == L
    assert m.X_col[-1] == ("Trend_Res" if L == 1 else "Trend_Res_%d" % (L - 1))
    if guessed is None:
        assert seen == []
    else:
        np.testing.assert_array_equal(seen[0], y)     # the target column only
        m.fit(np.column_stack([series(seed=9), y]))   # a later fit keeps the look-back
        assert len(seen) == 1 and m.i_lookback_win == L


def test_period_guess_on_a_seasonal_series():
    assert caverlund.guess_period(series(200)) == 7
    assert caverlund.guess_period(np.random.default_rng(0).normal(size=200)) == 0
    assert caverlund.guess_period(np.ones(50)) == 0


def test_fit_with_exogenous_columns(exo):
    m, data = exo
    L = 3
    assert m.exo_cols == [1, 2] == m.eX_idx_
    assert m.eX_name_ == ["e_1", "e_2"] and m.mdl_eX_name_ == ["e_1_xy", "e_2_xy"]
    assert list(m.eX_.columns) == ["e_1", "e_2", "e_1_xy", "e_2_xy"]
    np.testing.assert_array_equal(m.eX_["e_2_xy"].to_numpy()[:-1], data[1:100, 2])
    assert m.residual_model.n_features_in_ == L + 2
    assert m.exo_mean.shape == (6, 2)
    np.testing.assert_allclose(m.exo_mean, np.tile(data[97:100, 1:].mean(axis=0), (6, 1)))


def test_exogenous_order_follows_the_feature_columns():
    data = np.column_stack([exo_table()[:, :2], np.ones(120), exo_table()[:, 2]])
    m = Quandrel(feature_columns=[0, 3, 1, 3], lookback_win=2).fit(data)
    assert m.exo_cols == [3, 1] and m.eX_name_ == ["e_3", "e_1"]


def test_fit_without_feature_columns():
    m = Quandrel(feature_columns=None, lookback_win=3).fit(series())
    for name in ("exo_cols", "eX_", "eX_idx_", "eX_name_", "mdl_eX_name_", "jointX_eX"):
        assert not hasattr(m, name)
    assert m.predict(prediction_type="sliding").shape == (12,)   # no sliding mode without them


def test_all_zero_target():
    m = Quandrel(lookback_win=3).fit(np.zeros((30, 1)))
    assert m.trend_res_stdev == 0.0
    np.testing.assert_allclose(m.predict(prediction_win=3), 0.0, atol=1e-6)


def test_mean_trend_deviation_is_the_signal_around_its_level():
    y = 1000.0 + series()
    m = Quandrel(trend="Mean", lookback_win=3).fit(y.reshape(-1, 1))
    assert m.trend_model.z == pytest.approx(y.mean())
    assert m.trend_res_stdev == pytest.approx(np.sqrt(np.sum((y - y.mean()) ** 2) / (len(y) - 2)))


@pytest.mark.parametrize("rows", [2, 3, 4, 6])
def test_too_short_series(rows):
    # a look-back of 4 needs 4 + 3 rows: three training rows for the residual spread
    m = Quandrel(lookback_win=4)
    with pytest.raises(ValueError, match="at least 7 rows .* got {}".format(rows)):
        m.fit(np.arange(rows, dtype=float).reshape(-1, 1))
    assert not hasattr(m, "predict_lookup") and m.i_lookback_win == 4
    m.fit(np.arange(7, dtype=float).reshape(-1, 1) ** 1.5)
    assert np.isfinite(m.res_res_stdev) and np.isfinite(m.trend_res_stdev)


def test_short_series_after_missing_values():
    y = np.arange(9, dtype=float) ** 1.5
    y[[2, 5]] = np.nan
    with pytest.raises(ValueError, match="none of them missing.*the data gives 0$"):
        Quandrel(lookback_win=4, trend="Mean").fit(y.reshape(-1, 1))


# ---------------------------------------------------------------- forecast

def manual_forecast(m, T, window, exo_rows, h):
    """The recursion written out with the fitted linear models' coefficients."""
    coef, icpt = m.residual_model.coef_, m.residual_model.intercept_
    tcoef = m.trend_model.base_model.coef_[0]
    ticpt = m.trend_model.base_model.intercept_
    window, out = list(window), []
    for i in range(h):
        row = window + ([] if exo_rows is None else list(exo_rows[i]))
        r = float(np.dot(coef, row) + icpt)
        out.append(r + tcoef * (T + i + 1) + ticpt)
        window = [r] + window[:-1]
    return np.array(out)


def test_forecast_matches_the_written_out_recursion(plain, exo):
    m, y = plain
    np.testing.assert_allclose(m.predict(prediction_win=5),
                               manual_forecast(m, len(y) - 1, m.predict_lookup, None, 5))
    e, data = exo
    future = data[100:106, 1:]
    np.testing.assert_allclose(e.predict(supporting_features=future),
                               manual_forecast(e, 99, e.predict_lookup, future, 6))


@pytest.mark.parametrize("horizon, size", [(None, 12), (0, 0), (-2, 0), (1, 1)])
def test_forecast_horizon(plain, horizon, size):
    m, _ = plain
    out = m.predict(prediction_win=horizon)
    assert out.shape == (size,) and out.dtype == float


def test_forecast_after_given_rows(plain):
    m, y = plain
    before = (m.maxT, list(m.predict_lookup), m.X.copy())
    np.testing.assert_array_equal(m.predict(np.empty((0, 1))), m.predict())
    more = series(140)[120:].reshape(-1, 1)
    T, window = m._prepare_predict_X(more)
    assert T == 139
    t = np.arange(140)
    trend = m.trend_model.predict(t.reshape(-1, 1))
    np.testing.assert_allclose(window, (np.concatenate([y, more.ravel()]) - trend)[::-1][:4])
    np.testing.assert_allclose(m.predict(more, prediction_win=3),
                               manual_forecast(m, 139, window, None, 3))
    assert m.maxT == before[0] and m.predict_lookup == before[1]
    pd.testing.assert_frame_equal(m.X, before[2])


def test_forecast_with_look_back_one():
    y = series()
    m = Quandrel(lookback_win=1).fit(y.reshape(-1, 1))
    assert len(m.predict_lookup) == 1
    np.testing.assert_allclose(m.predict(prediction_win=4),
                               manual_forecast(m, len(y) - 1, m.predict_lookup, None, 4))


def test_prediction_types(exo):
    m, data = exo
    new = data[100:110]
    np.testing.assert_array_equal(m.predict(new, prediction_win=2, prediction_type="sliding"),
                                  m.update_multiple_observations(new, pred_horizon=2))
    for other in ("Sliding", "sliding_window", None):
        np.testing.assert_array_equal(m.predict(new, prediction_type=other), m.predict(new))


def test_future_exogenous_values(exo):
    m, data = exo
    future = data[100:106, 1:].copy()
    kept = future.copy()
    first = m.predict(supporting_features=future)
    np.testing.assert_array_equal(m.predict(supporting_features=future), first)
    np.testing.assert_array_equal(future, kept)
    np.testing.assert_array_equal(m.predict(), m.predict(supporting_features=m.exo_mean))
    assert not np.allclose(first, m.predict())
    # rows of the given array beyond the horizon are ignored, too few rows fail
    np.testing.assert_array_equal(m.predict(supporting_features=data[100:120, 1:]), first)
    with pytest.raises(IndexError):
        m.predict(supporting_features=future[:3])


def test_mean_exogenous_rows_serve_a_longer_horizon(exo):
    m, _ = exo
    long = m.predict(prediction_win=10)
    np.testing.assert_allclose(long, m.predict(prediction_win=10,
                                               supporting_features=np.tile(m.exo_mean[0], (10, 1))))
    np.testing.assert_allclose(long[:6], m.predict())
    assert m.predict_interval(prediction_win=10).shape == (10, 2)


def test_exogenous_model_without_exogenous_columns_ignores_future_values(plain):
    m, _ = plain
    np.testing.assert_array_equal(m.predict(supporting_features=np.ones((12, 5))), m.predict())


# ---------------------------------------------------------------- observation updates

@pytest.mark.parametrize("model", ["plain", "exo"])
@pytest.mark.parametrize("horizon", [1, 2, 4])
def test_sliding_window_equals_a_forecast_from_every_position(request, model, horizon):
    m, data = request.getfixturevalue(model)
    if model == "plain":
        new = data[:20].reshape(-1, 1) + 40.0    # rows that follow the stored ones
        out = m.update_multiple_observations(new, pred_horizon=horizon)
    else:
        new = data[100:120]
        out = m.update_multiple_observations(new, pred_horizon=horizon)
    M = len(new)
    assert out.shape == ((M,) if horizon == 1 else (M - horizon + 1, horizon))
    rows = out.reshape(len(out), -1)
    for k in range(len(rows)):
        future = None if model == "plain" else new[k:k + horizon, 1:]
        expected = m.predict(new[:k], supporting_features=future, prediction_win=horizon)
        np.testing.assert_allclose(rows[k], expected, rtol=1e-10, atol=1e-9)


@pytest.mark.parametrize("M, horizon, shape", [
    (0, 1, (0,)), (0, 3, (0, 3)), (2, 3, (0, 3)), (3, 3, (1, 3)), (1, 1, (1,)),
])
def test_sliding_window_shapes(plain, M, horizon, shape):
    m, y = plain
    out = m.update_multiple_observations(y[:M].reshape(-1, 1), pred_horizon=horizon)
    assert out.shape == shape


def test_sliding_window_entry_points_and_read_only(exo):
    m, data = exo
    new = data[100:112]
    before = (m.X.copy(), m.eX_.copy(), m.maxT, list(m.predict_lookup))
    one = m.predict_sliding_window(new)
    np.testing.assert_array_equal(one, m.predict_multi_step_sliding_window(new, 1))
    np.testing.assert_array_equal(one, m.update_multiple_observations(new))
    np.testing.assert_array_equal(m.predict_multi_step_sliding_window(new, 3),
                                  m.update_multiple_observations(new, pred_horizon=3))
    pd.testing.assert_frame_equal(m.X, before[0])
    pd.testing.assert_frame_equal(m.eX_, before[1])
    assert (m.maxT, m.predict_lookup) == before[2:]


def test_sliding_window_one_new_row_with_exogenous_values(exo):
    m, data = exo
    out = m.update_multiple_observations(data[100:101])
    expected = m.predict(supporting_features=data[100:101, 1:], prediction_win=1)
    np.testing.assert_allclose(out, expected)


def test_missing_values_give_missing_predictions_in_place(plain):
    m, y = plain
    new = series(150)[120:].reshape(-1, 1)
    clean = m.update_multiple_observations(new)
    gap = new.copy()
    gap[10] = np.nan
    out = m.update_multiple_observations(gap)
    assert out.shape == clean.shape
    # row 10 is predicted from the rows before it; the next L rows need its residual
    bad = np.zeros(len(new), bool)
    bad[11:15] = True
    assert np.all(np.isnan(out[bad]))
    np.testing.assert_allclose(out[~bad], clean[~bad])


def test_single_observation(plain):
    m, y = plain
    value = 45.0
    expected = m.predict(np.array([[value]]), prediction_win=5)
    for bad, mid in ((np.empty((0, 1)), "QUORINTSLIBS0041E"), (np.ones((2, 1)), "QUORINTSLIBS0041E"),
                     (np.ones((1, 2)), "QUORINTSLIBS0040E")):
        with pytest.raises(Exception) as info:
            m.update_single_observation(bad)
        assert info.value.args == (message(mid),)
        assert len(m.X) == len(y) and m.maxT == len(y) - 1
    assert m.update_single_observation([value]) is None
    assert len(m.X) == len(y) + 1 and m.maxT == len(y)
    assert m.X["Singal"].iloc[-1] == value
    assert m.X["Trend_Res_y"].iloc[-2] == pytest.approx(m.X["Trend_Res"].iloc[-1])
    assert np.isnan(m.X["Trend_Res_y"].iloc[-1])
    np.testing.assert_allclose(m.predict(prediction_win=5), expected)
    # the grown series is where forecasts and sliding windows continue
    np.testing.assert_allclose(m.predict(np.array([[46.0]])),
                               Quandrel.predict(pickle.loads(pickle.dumps(m)), np.array([[46.0]])))
    m.update_single_observation(np.array([[46.0]]))
    assert len(m.X) == len(y) + 2 and m.maxT == len(y) + 1


# ---------------------------------------------------------------- intervals

def test_interval_band(plain):
    m, _ = plain
    band = m.predict_interval()
    assert band.shape == (12, 2) and np.all(band[:, 0] <= band[:, 1])
    z = norm.ppf(0.975)
    assert z == pytest.approx(1.959964, abs=1e-6)
    np.testing.assert_allclose(band[:, 1] - band[:, 0], 2 * z * (m.res_res_stdev + m.trend_res_stdev))
    np.testing.assert_allclose(band.mean(axis=1), m.predict())
    narrow = m.predict_interval(percentile=90)
    assert norm.ppf(0.95) == pytest.approx(1.644854, abs=1e-6)
    np.testing.assert_allclose(narrow[:, 1] - narrow[:, 0],
                               2 * norm.ppf(0.95) * (m.res_res_stdev + m.trend_res_stdev))


@pytest.mark.parametrize("horizon", [0, -1])
def test_interval_empty_horizon(plain, horizon):
    m, _ = plain
    assert m.predict_interval(prediction_win=horizon).shape == (0,)


@pytest.mark.parametrize("percentile", [0, 100, 150, -5, "95", None, float("nan")])
def test_interval_percentile_outside_the_open_range_is_refused(plain, percentile):
    m, _ = plain
    with pytest.raises(ValueError, match="percentile"):
        m.predict_interval(prediction_win=3, percentile=percentile)


@pytest.mark.parametrize("narrow, wide", [(1, 50), (50, 95), (95, 99.9)])
def test_interval_widens_with_the_percentile(plain, narrow, wide):
    m, _ = plain
    a = m.predict_interval(prediction_win=3, percentile=narrow)
    b = m.predict_interval(prediction_win=3, percentile=wide)
    assert np.all(b[:, 0] < a[:, 0]) and np.all(a[:, 0] < a[:, 1]) and np.all(a[:, 1] < b[:, 1])


@pytest.mark.parametrize("trend", ["Linear", "Poly", "Mean"])
def test_interval_after_given_rows(trend):
    y = series(140)
    m = Quandrel(trend=trend, lookback_win=3, prediction_win=4).fit(y[:120].reshape(-1, 1))
    more = y[120:].reshape(-1, 1)
    first = m.predict_interval(more)
    assert first.shape == (4, 2) and first.dtype == float
    np.testing.assert_array_equal(m.predict_interval(more), first)
    np.testing.assert_allclose(first.mean(axis=1), m.predict(more))
    assert m.maxT == 119 and len(m.X) == 120


def test_interval_of_an_exogenous_model_uses_the_mean_rows(exo):
    m, _ = exo
    np.testing.assert_allclose(m.predict_interval().mean(axis=1), m.predict())


# ---------------------------------------------------------------- faults found in use

@pytest.mark.parametrize("call", [
    lambda m: m.predict(),
    lambda m: m.predict(series(20).reshape(-1, 1)),
    lambda m: m.predict_interval(),
    lambda m: m.predict_sliding_window(series(20).reshape(-1, 1)),
    lambda m: m.predict_multi_step_sliding_window(series(20).reshape(-1, 1), 2),
    lambda m: m.update_single_observation(1.0),
])
def test_unfitted_forecaster_refuses_to_predict(call):
    from sklearn.exceptions import NotFittedError
    with pytest.raises(NotFittedError):
        call(Quandrel(lookback_win=4))


@pytest.mark.parametrize("wrap", [pd.Series, lambda y: pd.DataFrame({"y": y}), list])
@pytest.mark.parametrize("features", [[0], None])
def test_series_and_frames_are_tables(wrap, features):
    y = series()
    reference = Quandrel(feature_columns=features, lookback_win=4).fit(y[:100].reshape(-1, 1))
    m = Quandrel(feature_columns=features, lookback_win=4).fit(wrap(y[:100]))
    np.testing.assert_allclose(m.predict(), reference.predict())
    np.testing.assert_allclose(m.predict(wrap(y[100:])), reference.predict(y[100:].reshape(-1, 1)))
    np.testing.assert_allclose(m.predict_sliding_window(wrap(y[100:])),
                               reference.predict_sliding_window(y[100:].reshape(-1, 1)))


@pytest.mark.parametrize("fit_first", [False, True])
@pytest.mark.parametrize("first, then", [(4, 8), (4, 0), ("auto", 3), (8, "auto")])
def test_look_back_set_after_construction_is_the_one_fit_uses(fit_first, first, then):
    X = series().reshape(-1, 1)
    m = Quandrel(lookback_win=first, prediction_win=3)
    if fit_first:
        m.fit(X)
    m.set_params(lookback_win=then).fit(X)
    fresh = Quandrel(lookback_win=then, prediction_win=3).fit(X)
    assert m.i_lookback_win == fresh.i_lookback_win and m.X_col == fresh.X_col
    np.testing.assert_allclose(m.predict(), fresh.predict())


def gappy(n=9):
    """Too few rows without missing values for a look-back of 4, found only part-way."""
    y = np.arange(n, dtype=float) ** 1.5
    y[[2, 5]] = np.nan
    return y.reshape(-1, 1)


def with_nan_target(n=120):
    y = series(n)
    y[40] = np.nan
    return y.reshape(-1, 1)


FAILING_FITS = [
    pytest.param(dict(residual="Mean"), lambda: series().reshape(-1, 1), id="unknown-residual"),
    pytest.param(dict(trend="Mean"), gappy, id="too-few-usable-rows"),
    pytest.param({}, with_nan_target, id="missing-target-value"),
]


def forecaster(cls, **kwargs):
    if cls is Vollantis:
        kwargs["n_jobs"] = 1
    return cls(lookback_win=4, prediction_win=5, **kwargs)


@pytest.mark.parametrize("cls", [Quandrel, Vollantis])
@pytest.mark.parametrize("params, bad", FAILING_FITS)
def test_failed_fit_leaves_the_fitted_forecaster_as_it_was(cls, params, bad):
    X = series().reshape(-1, 1)
    m = forecaster(cls).fit(X)
    expected = (m.predict(), m.predict(X[-20:]), m.predict_sliding_window(X[-10:]))
    saved = pickle.dumps(m)
    with pytest.raises(Exception):
        m.set_params(**params).fit(bad())
    m.set_params(**forecaster(cls).get_params())
    assert pickle.dumps(m) == saved
    for got, want in zip((m.predict(), m.predict(X[-20:]), m.predict_sliding_window(X[-10:])), expected):
        np.testing.assert_allclose(got, want)


@pytest.mark.parametrize("cls", [Quandrel, Vollantis])
@pytest.mark.parametrize("params, bad", FAILING_FITS)
def test_failed_first_fit_leaves_the_forecaster_unfitted(cls, params, bad):
    m = forecaster(cls, **params)
    with pytest.raises(Exception):
        m.fit(bad())
    with pytest.raises(NotFittedError):
        check_is_fitted(m)
    with pytest.raises(NotFittedError):
        m.predict()
    X = series().reshape(-1, 1)
    m.set_params(**forecaster(cls).get_params()).fit(X)
    np.testing.assert_allclose(m.predict(), forecaster(cls).fit(X).predict())


@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("form", [lambda v: [[v]], lambda v: [v], lambda v: np.array(v)])
def test_non_finite_observation_is_refused_and_changes_nothing(plain, value, form):
    m, y = plain
    expected = m.predict(prediction_win=4)
    stored, maxT = m.X.copy(), m.maxT
    with pytest.raises(ValueError, match="finite"):
        m.update_single_observation(form(value))
    pd.testing.assert_frame_equal(m.X, stored)
    assert m.maxT == maxT
    np.testing.assert_allclose(m.predict(prediction_win=4), expected)
    m.update_single_observation(form(y[-1]))
    assert len(m.X) == len(y) + 1 and np.isfinite(m.predict(prediction_win=4)).all()
