"""Trend-to-residual forecasters on degenerate series: constant, all zero, one jump, one odd point."""
import numpy as np
import pandas as pd
import pytest

from quorin_ts_zove.vask.estimators.time_series.models import Quandrel as quandrel_module
from quorin_ts_zove.vask.estimators.time_series.models.Quandrel import Quandrel
from quorin_ts_zove.vask.estimators.time_series.models.Vollantis import Vollantis

N = 60


def _series(kind, level):
    s = np.full(N, level)
    if kind == "jump":
        s[N // 2:] += 5.0
    elif kind == "late jump":
        s[-3:] += 5.0
    elif kind == "last jump":
        s[-1] += 5.0
    elif kind == "odd point":
        s[N // 3] += 36.0
    elif kind == "odd last point":
        s[-1] += 36.0
    return s


KINDS = ["constant", "jump", "late jump", "last jump", "odd point", "odd last point"]
LEVELS = [5.0, 0.0, -3.0, 1e6]


def _assert_within_series(pred, s):
    pred = np.asarray(pred, dtype=float)
    assert np.isfinite(pred).all()
    span = max(np.ptp(s), 1e-9 * max(1.0, np.abs(s).max()))
    assert s.min() - span <= pred.min() and pred.max() <= s.max() + span


@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("trend, residual", [
    ("Linear", "Linear"), ("Linear", "Difference"), ("Linear", "GeneralizedMean"),
    ("Poly", "Linear"), ("Poly", "Difference"), ("Mean", "Linear")])
def test_forecasts_stay_within_what_the_series_shows(trend, residual, kind, level):
    # a jump the lag windows never saw used to be fitted through the rounding noise of
    # the trend residual: forecasts of 1e15 to 1e60 for a series between 4 and 40
    s = _series(kind, level)
    X = s.reshape(-1, 1)
    model = Quandrel(trend=trend, residual=residual, lookback_win=8, prediction_win=4).fit(X)
    _assert_within_series(model.predict(), s)
    _assert_within_series(model.predict_sliding_window(X[-20:]), s)
    assert all(np.isfinite(np.asarray(part, dtype=float)).all() for part in model.predict_interval())
    if kind == "constant":
        np.testing.assert_allclose(model.predict().ravel(), level, rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize("kind", ["late jump", "odd last point"])
def test_exogenous_and_multivariate_forecasts_of_a_late_jump(kind):
    s = _series(kind, 4.0)
    X = np.column_stack([s, np.linspace(0.0, 1.0, N)])
    model = Quandrel(feature_columns=[0, 1], target_columns=[0], lookback_win=8, prediction_win=4).fit(X)
    _assert_within_series(model.predict(X[-20:]), s)
    multi = Vollantis(target_columns=[0, 1], lookback_win=8, prediction_win=4, n_jobs=1)
    _assert_within_series(multi.fit(np.column_stack([s, s])).predict(), s)


@pytest.mark.parametrize("exogenous_level", [0.1, 3.0, 1e9 + 0.1])
def test_constant_exogenous_column_with_an_odd_last_point(exogenous_level):
    s = _series("odd last point", 4.0)
    X = np.column_stack([s, np.full(N, exogenous_level)])
    model = Quandrel(feature_columns=[0, 1], target_columns=[0], lookback_win=8, prediction_win=4).fit(X)
    _assert_within_series(model.predict(X[-20:]), s)


@pytest.mark.parametrize("lag_spread, exogenous_level", [(1.0, 0.0), (1e-3, 1e9)])
def test_rows_of_an_ordinary_series_reach_the_residual_model_unchanged(lag_spread, exogenous_level):
    # small but real variation of the lags is no rounding noise, even beside an
    # exogenous column of large values
    rng = np.random.default_rng(0)
    lags = 4.0 + lag_spread * rng.normal(size=(50, 6))
    exogenous = exogenous_level + rng.normal(size=(50, 1))
    M = np.hstack([lags, exogenous])
    r = pd.Series(rng.normal(size=50), name="Trend_Res_y")
    scale = np.r_[np.full(6, 5.0), np.abs(exogenous).max()]
    rows, targets = quandrel_module._pinned_noise_directions(M, r, scale)
    assert rows is M and targets is r
