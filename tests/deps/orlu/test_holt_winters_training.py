"""Holt-Winters through the factory: what the model learns from, and input checks."""
import importlib.util
import math
import os
import pickle

import numpy as np
import pytest

from quorin_ts_zove.deps.orlu import TSError, forecasters


def growing_seasonal(n=156, seed=3):
    """Monthly series with a trend and a seasonal swing proportional to the level."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    level = 100 + 1.5 * t
    shape = 1 + 0.25 * np.sin(2 * np.pi * t / 12) + 0.1 * np.cos(4 * np.pi * t / 12)
    return level * shape * (1 + rng.normal(0, 0.01, n))


def mape(actual, forecast):
    return 100 * float(np.mean(np.abs((actual - forecast) / actual)))


def held_out_mape(model, y, horizon=12):
    train, test = y[:-horizon], y[-horizon:]
    model.update_model(list(range(len(train))), list(train))
    forecast = np.array([model.forecast_at(len(train) + h) for h in range(horizon)])
    return mape(test, forecast)


@pytest.mark.parametrize("algorithm_type", ["additive", "multiplicative"])
def test_two_training_seasons_still_learn_from_the_whole_first_update(algorithm_type):
    y = growing_seasonal()
    few = forecasters.hws(samples_per_season=12, initial_training_seasons=2, algorithm_type=algorithm_type)
    many = forecasters.hws(samples_per_season=12, initial_training_seasons=12, algorithm_type=algorithm_type)
    error_few, error_many = held_out_mape(few, y), held_out_mape(many, y)
    # The training-season count only says when the model can train: same parameters.
    assert few._j_fm.parameters() == many._j_fm.parameters()
    assert error_few == pytest.approx(error_many)
    # (Trained on the first 24 observations only: 1.05% and 13.3%.)
    assert error_few < (0.95 if algorithm_type == "multiplicative" else 4.0)


def test_multiplicative_is_not_worse_than_additive_on_a_multiplicative_series():
    y = growing_seasonal()
    add = held_out_mape(forecasters.hws(samples_per_season=12, initial_training_seasons=2), y)
    mul = held_out_mape(forecasters.hws(samples_per_season=12, initial_training_seasons=2,
                                        algorithm_type="multiplicative"), y)
    assert mul <= add


def test_later_updates_run_the_recursion_without_re_estimating():
    y = growing_seasonal()
    model = forecasters.hws(samples_per_season=12, initial_training_seasons=2)
    model.update_model(list(range(48)), list(y[:48]))
    before = model._j_fm.parameters()
    model.update_model(list(range(48, len(y))), list(y[48:]))
    assert model._j_fm.parameters() == before


def trained_model():
    model = forecasters.hws(samples_per_season=12, initial_training_seasons=2)
    y = growing_seasonal(48)
    model.update_model(list(range(48)), list(y))
    return model


@pytest.mark.parametrize("timestamps, message", [
    ([1e19], "64-bit"),
    ([-1e19], "64-bit"),
    (np.array([2 ** 63], dtype=np.uint64), "64-bit"),
    ([2 ** 70], "64-bit"),
    ([0.2, 0.7], "whole numbers"),
    ([float("nan")], "finite"),
    ([float("inf")], "finite"),
])
def test_time_stamps_are_refused_rather_than_wrapped_or_truncated(timestamps, message):
    model = forecasters.hws(samples_per_season=12, initial_training_seasons=2)
    with pytest.raises(ValueError, match=message):
        model.update_model(timestamps, [1.0] * len(timestamps))
    assert model.last_time_updated == -1


def test_whole_floating_point_time_stamps_are_taken_and_order_is_still_checked():
    model = trained_model()
    model.update_model([48.0, 49.0], [200.0, 210.0])
    assert model.last_time_updated == 49
    with pytest.raises(TSError, match="not after"):
        model.update_model([49.0], [1.0])


@pytest.mark.parametrize("timestamp", [math.inf, -math.inf])
def test_infinite_forecast_time_is_refused(timestamp):
    with pytest.raises(ValueError, match="finite"):
        trained_model().forecast_at(timestamp)


def test_far_finite_forecast_time_and_nan_still_answer():
    model = trained_model()
    assert math.isfinite(model.forecast_at(1e15))
    assert math.isnan(model.forecast_at(math.nan))


@pytest.mark.parametrize("options", [
    dict(samples_per_season=12, initial_training_seasons=-1),
    dict(samples_per_season=0, initial_training_seasons=-2),
])
def test_negative_training_season_count_is_refused(options):
    with pytest.raises(ValueError, match="training season count"):
        forecasters.hws(**options)


# -- positive series: no forecast at or below zero over as many steps as it has ----
YEARLY_19 = [2054, 2481, 2667, 3082, 3700, 3849, 3868, 3978, 3985, 3922, 4053, 4527, 4785,
             5123, 5697, 5951, 5997, 5870, 4121]


def falling_line(n=100, seed=5):
    """No season: a steady fall of 4 a step to about 100 at the end."""
    rng = np.random.default_rng(seed)
    return 500 - 4.0 * np.arange(n) + rng.normal(0, 3, n)


def seasonal_then_falling(n=120, drop=24, seed=7):
    """Monthly season on a rising level that falls by two thirds over the last `drop` months."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    level = np.where(t < n - drop, 100 + 2.0 * t, 100 + 2.0 * (n - drop) - 9.0 * (t - (n - drop)))
    return level * (1 + 0.2 * np.sin(2 * np.pi * t / 12)) * (1 + rng.normal(0, 0.01, n))


def forecasts_ahead(model, n, steps):
    return np.array([model.forecast_at(n - 1 + h) for h in steps])


@pytest.mark.parametrize("y, options", [
    (YEARLY_19, dict(samples_per_season=-1, initial_training_seasons=2)),
    (falling_line(), dict(samples_per_season=-1, initial_training_seasons=2)),
    (falling_line(), dict(samples_per_season=-1, initial_training_seasons=2, damp=True)),
    (seasonal_then_falling(), dict(samples_per_season=12, initial_training_seasons=2)),
    (seasonal_then_falling(), dict(samples_per_season=12, initial_training_seasons=2,
                                   algorithm_type="multiplicative")),
    (seasonal_then_falling(), dict(samples_per_season=12, initial_training_seasons=2,
                                   algorithm_type="multiplicative", damp=True)),
], ids=["yearly-19", "falling", "falling-damped", "seasonal-additive", "seasonal-multiplicative",
        "seasonal-multiplicative-damped"])
def test_positive_series_is_not_forecast_at_or_below_zero_over_its_length(y, options):
    model = forecasters.hws(**options)
    model.update_model(list(range(len(y))), [float(v) for v in y])
    assert model.is_initialized()
    forecast = forecasts_ahead(model, len(y), range(1, len(y) + 1))
    assert np.all(np.isfinite(forecast))
    assert forecast.min() > 0, f"step {int(np.argmin(forecast)) + 1}: {forecast.min()}"


def test_yearly_series_that_fell_last_year_is_forecast_near_its_last_value():
    model = forecasters.hws(samples_per_season=-1, initial_training_seasons=2)
    model.update_model(list(range(len(YEARLY_19))), [float(v) for v in YEARLY_19])
    forecast = forecasts_ahead(model, len(YEARLY_19), range(1, 7))
    truth = np.array([3979, 4007, 3320, 4002, 4006, 3788])
    # The fit with a trend went 2433, 745, -943, ... (MAPE above 100%).
    assert mape(truth, forecast) < 25


# -- the rule on the caller's scale: a floor for values given on a transformed one ----
LOG_ZERO = math.log(2.0)  # ln(0 + 2): the user's 0 on the log scale


def log_scale(values):
    return [float(v) for v in np.log1p(1 + np.asarray(values, dtype=float))]


# Positive series that run down to a small value: on the log scale their forecasts stay
# above 0 while going below ln 2, that is below 0 on the user's scale.
FALLING_TO_SMALL = [3.0 - 0.15 * t for t in range(20)]
STEPS_DOWN = [4, 3.5, 3, 2.6, 2.2, 1.8, 1.5, 1.2, 1.0, 0.8, 0.6, 0.5, 0.4, 0.3, 0.25, 0.2, 0.15, 0.1]


@pytest.mark.parametrize("series", [FALLING_TO_SMALL, STEPS_DOWN], ids=["line", "steps"])
@pytest.mark.parametrize("algorithm_type", ["additive", "multiplicative"])
def test_floor_of_a_transformed_scale_holds_the_forecasts_and_is_stored(series, algorithm_type):
    y = log_scale(series)
    options = dict(samples_per_season=-1, initial_training_seasons=2, algorithm_type=algorithm_type)
    # the floor is part of the stored model: an untrained model keeps it through a pickle
    model = pickle.loads(pickle.dumps(forecasters.hws(positive_floor=LOG_ZERO, **options)))
    model.update_model(list(range(len(y))), y)
    forecast = forecasts_ahead(model, len(y), range(1, len(y) + 1))
    assert np.all(np.isfinite(forecast)) and forecast.min() > LOG_ZERO


def test_models_without_a_floor_keep_their_stored_format():
    y = [float(v) for v in seasonal_then_falling()]
    with_floor = forecasters.hws(samples_per_season=12, initial_training_seasons=2,
                                 positive_floor=0.5)
    plain = forecasters.hws(samples_per_season=12, initial_training_seasons=2)
    for model in (with_floor, plain):
        model.update_model(list(range(len(y))), y)
    # format version (bytes 4-5): the extended one only where the floor is not 0
    assert plain.to_bytes()[4:6] == b"\x01\x00" and with_floor.to_bytes()[4:6] == b"\x02\x00"
    copy = pickle.loads(pickle.dumps(with_floor))
    assert copy.to_bytes() == with_floor.to_bytes()


@pytest.mark.parametrize("floor", [math.nan, math.inf, "low"])
def test_floor_must_be_a_finite_number(floor):
    with pytest.raises((ValueError, TypeError)):
        forecasters.hws(samples_per_season=12, initial_training_seasons=2, positive_floor=floor)


# -- forecasts of a positive series that the rule keeps above 0 but next to nothing ----
def monthly_falling_swing(n=51):
    """Monthly, 51 points in 560-7,270: a falling level with a season swing of 60% of it.

    The additive fit forecasts below 0; the searches kept above 0 used to press on that
    edge and forecast 4,267, 3,927, 3,210, 2,174, 1,042, 414, 0.02, ...
    Returns the series and the next 18 values of the same pattern."""
    t = np.arange(n + 18)
    level = 4000 - 40.0 * t
    raw = level * (1 + 0.6 * np.sin(2 * np.pi * t / 12)) + 200 * np.sin(2.3 * t + 1)
    low, high = raw[:n].min(), raw[:n].max()
    y = np.round(560 + (raw - low) / (high - low) * (7270 - 560))
    return y[:n], y[n:]


def test_positive_forecast_does_not_collapse_to_the_floor_of_the_rule():
    train, truth = monthly_falling_swing()
    assert train.min() == 560 and train.max() == 7270
    model = forecasters.hws(samples_per_season=12, initial_training_seasons=2)
    model.update_model(list(range(len(train))), [float(v) for v in train])
    forecast = forecasts_ahead(model, len(train), range(1, len(truth) + 1))
    assert np.all(np.isfinite(forecast))
    # not far below anything the series has shown (it was 0.02 at the 7th step) ...
    assert forecast.min() > 0.2 * train.min(), forecast.round()
    # ... and closer to how the pattern goes on (sMAPE 48.4 before)
    smape = float(np.mean(200 * np.abs(truth - forecast) / (np.abs(truth) + np.abs(forecast))))
    assert smape < 46


# -- a positive series that falls keeps its trend over the steps its forecasts are used ----
_SPEC = importlib.util.spec_from_file_location(
    "falling_series", os.path.join(os.path.dirname(os.path.abspath(__file__)), "_falling_series.py"))
_falling = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(_falling)
USED_STEPS, smooth_falling = _falling.USED_STEPS, _falling.smooth_falling


def smape(actual, forecast):
    return float(np.mean(200 * np.abs(actual - forecast) / (np.abs(actual) + np.abs(forecast))))


@pytest.mark.parametrize("n", [40, 63, 100])
@pytest.mark.parametrize("m, algorithm_type", [(0, "additive"), (4, "additive"), (4, "multiplicative"),
                                               (12, "additive"), (12, "multiplicative")])
@pytest.mark.parametrize("damp", [False, True])
def test_falling_positive_series_keeps_its_trend_where_forecasts_are_used(n, m, algorithm_type, damp):
    # The plausible bound on the forecasts of a positive series (a quarter of its lowest
    # value) was checked over n steps: a steady fall whose trend crosses it far past the
    # steps used lost its trend and was forecast by its last value.
    for seed in range(6):
        train, truth, fall = smooth_falling(n, m, seed=1000 * n + 10 * m + seed)
        model = forecasters.hws(samples_per_season=m, initial_training_seasons=2, compute_seasonality=False,
                                algorithm_type=algorithm_type, damp=damp)
        model.update_model(list(range(n)), [float(v) for v in train])
        h = len(truth)
        forecast = forecasts_ahead(model, n, range(1, h + 1))
        # the positivity rule still holds over n steps
        assert forecasts_ahead(model, n, range(1, n + 1)).min() > 0, seed
        # the fall per step over the used steps (whole seasons apart), at least half the trend's
        apart = max(m, 1)
        kept = (forecast[:apart].mean() - forecast[-apart:].mean()) / (h - apart)
        assert kept > 0.5 * fall, (seed, kept, fall, forecast.round())
        # and nearer than the last value (the last season) carried on
        naive = train[-m:][np.arange(h) % m] if m else np.full(h, train[-1])
        assert smape(truth, forecast) < smape(truth, naive), seed


def wandering_seasonal(n, seed):
    """A seasonal series around zero (some values negative, so no positivity rule binds)."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    level = np.cumsum(rng.normal(0.0, 0.6, n))
    y = level + 8.0 * np.sin(2 * np.pi * t / 12) + 3.0 * np.cos(4 * np.pi * t / 12)
    return y + rng.normal(0.0, 1.0, n) - y.mean()


@pytest.mark.parametrize("n, seed", [(240, 1), (720, 2), (2000, 3)])
@pytest.mark.parametrize("damp", [False, True])
def test_additive_forecasts_shift_with_the_series(n, seed, damp):
    # Adding c to every value of an additive model's series adds c to its forecasts: the
    # level and the seasonal indices share one direction that the fit must not decide by
    # rounding (the forecasts moved by up to 0.6% of their size when it did).
    y = wandering_seasonal(n, seed)
    assert y.min() < 0 < y.max()

    def forecasts(values):
        model = forecasters.hws(samples_per_season=12, initial_training_seasons=2, damp=damp)
        model.update_model(np.arange(n, dtype=np.int64), values)
        return np.array([model.forecast_at(n + h) for h in range(12)])

    base = forecasts(y)
    scale = np.abs(y).max()
    for shift in (0.5, 7.0):
        np.testing.assert_allclose(forecasts(y + shift) - shift, base, rtol=0, atol=1e-7 * scale)
