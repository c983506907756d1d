"""TolMereForecaster end to end with the real engine, on a bundled monthly series."""
import os
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.pipeline import Pipeline

from quorin_ts_zove.deps.orlu import forecasters
from quorin_ts_zove.tolmere.solvette import TolMereForecaster
from quorin_ts_zove.utils.draymont import TSPipeline
from quorin_ts_zove.utils.score import Score

DATA = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "data", "monthly_visitors.csv")
HORIZON = 12

# algorithm, extra keywords, factory it needs, largest acceptable sMAPE on the held-out year
CASES = [
    ("hw", dict(compute_seasonality=True), "hws", 8.0),
    ("hw", dict(algorithm_type="multiplicative"), "hws", 8.0),
    ("arima", dict(), "arima", 12.0),
    ("arma", dict(), "arma", 30.0),  # stationary: reverts towards the level of a trending series
    ("bats", dict(), "bats", 8.0),
    ("autoforecaster", dict(), "auto", 12.0),
]


def needs(factory):
    return pytest.mark.skipif(not hasattr(forecasters, factory),
                              reason="factory forecasters.%s has not landed yet" % factory)


def smape(actual, predicted):
    actual, predicted = np.asarray(actual, float), np.asarray(predicted, float)
    return 100.0 * np.mean(2 * np.abs(actual - predicted) / (np.abs(actual) + np.abs(predicted)))


@pytest.fixture(scope="module")
def visitors():
    values = pd.read_csv(DATA)["visitors"].to_numpy(dtype=float)
    return values[:-HORIZON].reshape(-1, 1), values[-HORIZON:]


@pytest.mark.parametrize("algorithm, kwargs, limit", [
    pytest.param(a, kw, limit, marks=needs(factory), id=a + "-" + kw.get("algorithm_type", ""))
    for a, kw, factory, limit in CASES])
def test_forecasts_the_held_out_year(visitors, algorithm, kwargs, limit):
    train, test = visitors
    f = TolMereForecaster(algorithm=algorithm, prediction_horizon=HORIZON, **kwargs).fit(train)
    assert f.is_fitted_
    last = f.get_last_updated()
    first = f.predict()
    assert first.shape == (HORIZON, 1) and np.isfinite(first).all()
    assert smape(test, first[:, 0]) < limit
    np.testing.assert_array_equal(f.predict(), first)  # predictions never move the models
    assert f.get_last_updated() == last == len(train) - 1
    restored = pickle.loads(pickle.dumps(f))
    np.testing.assert_allclose(restored.predict(), first)


@needs("hws")
def test_new_rows_clone_and_refit(visitors):
    train, test = visitors
    f = TolMereForecaster(prediction_horizon=3).fit(train[:-6])
    after = f.predict(train[-6:])
    np.testing.assert_array_equal(f.predict(train[-6:]), after)
    assert f.get_last_updated() == len(train) - 7
    full = TolMereForecaster(prediction_horizon=3).fit(train)
    np.testing.assert_allclose(f.fit(train[-6:]).predict(), after)  # refit by update adopts the copies
    assert f.get_last_updated() == full.get_last_updated()
    c = clone(f)
    assert not hasattr(c, "is_fitted_") and c.get_params() == f.get_params() and c.model == []


@needs("arima")
def test_model_copies_are_independent_engine_models(visitors):
    train, _ = visitors
    f = TolMereForecaster(algorithm="arima", prediction_horizon=3).fit(train)
    copies = f.get_models_copy()
    assert [type(c) for c in copies] == [type(m) for m in f.model]
    assert copies[0]._j_fm is not f.model[0]._j_fm
    step = f.get_last_updated() + 1
    assert copies[0].forecast_at(step) == f.model[0].forecast_at(step)
    copies[0].update_model(step, float(train[-1, 0]) * 2)
    assert f.get_last_updated() == step - 1 and copies[0].last_time_updated == step


@needs("hws")
def test_sliding_window_one_forecast_per_row(visitors):
    train, test = visitors
    f = TolMereForecaster(prediction_horizon=1).fit(train)
    out = f.predict(test.reshape(-1, 1), prediction_type="sliding_window")
    assert out.shape == (HORIZON, 1)
    assert smape(test, out[:, 0]) < 8.0
    multi = f.predict(test.reshape(-1, 1), prediction_horizon=3, prediction_type="sliding_window")
    assert multi.shape == (3 * (HORIZON - 2), 1)
    np.testing.assert_allclose(multi[0], out[0])


@needs("hws")
def test_in_pipelines_and_saved_through_score(visitors, tmp_path):
    train, test = visitors
    plain = TolMereForecaster(prediction_horizon=HORIZON).fit(train).predict()
    sk = Pipeline([("model", TolMereForecaster(prediction_horizon=HORIZON))]).fit(train)
    np.testing.assert_allclose(sk.predict(None), plain)
    ts = TSPipeline([("model", TolMereForecaster(prediction_horizon=HORIZON))], feature_columns=[0],
                    target_columns=[0], prediction_horizon=HORIZON).fit(train)
    np.testing.assert_allclose(ts.predict(), plain)
    path = str(tmp_path / "pipeline.gz")
    assert Score.save(ts, path)
    np.testing.assert_allclose(Score.load(path).predict(), plain)


@needs("hws")
def test_stored_engine_models_are_read_with_a_restricted_unpickler(visitors):
    f = TolMereForecaster().fit(visitors[0])
    state = f.__getstate__()
    state["model_dumps"] = [pickle.dumps(print)]
    g = TolMereForecaster.__new__(TolMereForecaster)
    with pytest.raises(pickle.UnpicklingError):
        g.__setstate__(state)


@needs("arimax")
@pytest.mark.parametrize("algorithm", ["arimax", "ARIMAX_PALR"])
def test_exogenous_forecast_with_future_values(visitors, algorithm):
    train, test = visitors
    months = np.arange(len(train) + HORIZON)
    exog = np.column_stack([np.sin(2 * np.pi * months / 12), np.cos(2 * np.pi * months / 12)])
    X = np.column_stack([train[:, 0], exog[:len(train)]])
    f = TolMereForecaster(algorithm=algorithm, prediction_horizon=HORIZON, target_column_indices=[0],
                          feature_column_indices=[1, 2]).fit(X)
    assert f.is_fitted_ and f.is_exogenous_pipeline_
    out = f.predict(supporting_features=exog[len(train):])
    assert out.shape == (HORIZON, 1) and np.isfinite(out).all()
    assert smape(test, out[:, 0]) < 25.0
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(f)).predict(supporting_features=exog[len(train):]),
                                  out)


@needs("arima")
@pytest.mark.parametrize("season, expected", [(12, 12), (0.1, None)])
def test_a_given_season_reaches_the_seasonal_arima(visitors, season, expected):
    train, test = visitors
    f = TolMereForecaster(algorithm="arima", prediction_horizon=HORIZON, samples_per_season=season).fit(train)
    spec = f.model[0]._j_fm.arimaSpec()
    if expected is None:  # a fraction of the training size is no season: the engine's own choice
        auto = TolMereForecaster(algorithm="arima", prediction_horizon=HORIZON).fit(train)
        assert spec == auto.model[0]._j_fm.arimaSpec()
    else:
        assert spec["m"] == expected
        assert smape(test, f.predict()[:, 0]) < 12.0


@needs("auto")
@pytest.mark.parametrize("series, season", [("visitors", 12), ("visitors", None), ("ar1", None)])
def test_autoforecaster_suggests_only_a_given_or_found_season(visitors, series, season):
    """The caller's season, else one the periodicity search found, reaches the engine's
    dynamic selection; a series without season gets none (not the fallback the search
    derives from the length): the forecaster holds the engine model so set up."""
    if series == "visitors":
        values = visitors[0][:, 0]
    else:
        rng = np.random.default_rng(3)
        values = np.zeros(90)
        for t in range(1, 90):
            values[t] = 0.6 * values[t - 1] + rng.normal()
        values += 20.0
    options = {} if season is None else {"samples_per_season": season}
    f = TolMereForecaster(algorithm="autoforecaster", prediction_horizon=HORIZON,
                          log_transform=False, **options).fit(values.reshape(-1, 1))
    engine = forecasters.auto(len(values), 2)
    if series == "visitors":
        engine.suggest_season(12)  # given, or found by the periodicity search
    engine.update_model(np.arange(len(values), dtype=np.int64), values)
    expected = [engine.forecast_at(len(values) - 1 + k) for k in range(1, HORIZON + 1)]
    np.testing.assert_allclose(f.predict()[:, 0], expected, rtol=1e-12)
    # the same model: its bytes carry the season it was given
    assert bytes(f.model[0]._j_fm.serialize()) == bytes(engine._j_fm.serialize())


# a yearly series of a forecasting competition: fewer points than BATS and the automatic
# model train on
SHORT_YEARLY = np.array([391000, 422000, 590336, 639230, 832642, 877387, 616909], dtype=float)


@pytest.mark.parametrize("algorithm, engine_model, label", [
    ("bats", lambda: forecasters.bats(7, True), "BATS"),
    ("autoforecaster", lambda: forecasters.auto(7), "automatic"),
])
def test_too_short_series_fails_the_fit_with_the_points_needed(algorithm, engine_model, label):
    from sklearn.exceptions import NotFittedError
    from sklearn.utils.validation import check_is_fitted
    model = engine_model()
    model.update_model(list(range(7)), SHORT_YEARLY.tolist())
    assert not model.is_initialized()  # the engine model waits for more points
    f = TolMereForecaster(algorithm=algorithm)
    with pytest.raises(Exception, match="^Failed to Fit Model.%s$" % algorithm) as err:
        f.fit(SHORT_YEARLY.reshape(-1, 1))
    assert str(err.value.__cause__) == (
        "the %s model needs at least 8 points with a value to train, got 7" % label)
    with pytest.raises(NotFittedError):
        check_is_fitted(f)
    with pytest.raises(NotFittedError):
        f.predict()


@needs("hws")
def test_failed_refit_with_new_settings_keeps_the_trained_models(visitors):
    train, _ = visitors
    f = TolMereForecaster(prediction_horizon=3).fit(train)
    models, expected = list(f.model), f.predict(train[-6:])
    f.set_params(algorithm="bats")
    with pytest.raises(Exception, match="^Failed to Fit Model.bats$"):
        f.fit(SHORT_YEARLY.reshape(-1, 1))
    assert f.is_fitted_ and f.model == models and f.model_name == "bats"
    np.testing.assert_array_equal(f.predict(train[-6:]), expected)


THREADED_PREDICTIONS = r"""
import sys, threading
import numpy as np
from quorin_ts_zove.tolmere.solvette import TolMereForecaster

t = np.arange(144.0)
y = 100 + 0.3 * t + 10 * np.sin(2 * np.pi * t / 12)
f = TolMereForecaster(prediction_horizon=3, log_transformed=False).fit(y[:96].reshape(-1, 1))
calls = []
for k in range(1, 26):
    rows = y[96:96 + k].reshape(-1, 1)
    calls.append((rows, "forecast"))
    calls.append((rows, "sliding_window"))
expected = [f.predict(rows, prediction_type=kind) for rows, kind in calls]
sys.setswitchinterval(1e-6)
bad = []

def work(i):
    for j in range(len(calls)):
        k = (i * 7 + j) % len(calls)
        rows, kind = calls[k]
        if not np.array_equal(f.predict(rows, prediction_type=kind), expected[k]):
            bad.append(k)

threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
for th in threads:
    th.start()
for th in threads:
    th.join()
print(len(bad), 8 * len(calls))
"""


@needs("hws")
def test_predictions_from_threads_sharing_one_forecaster_match_one_thread():
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-c", THREADED_PREDICTIONS], capture_output=True, text=True,
                         timeout=240, check=True).stdout.split()
    assert out[-2:] == ["0", "400"]


YEARLY_19 = [2054, 2481, 2667, 3082, 3700, 3849, 3868, 3978, 3985, 3922, 4053, 4527, 4785,
             5123, 5697, 5951, 5997, 5870, 4121]


def seasonal_then_falling(n=120, drop=24):
    """Monthly season on a rising level that falls by two thirds over the last `drop` months."""
    t = np.arange(n)
    level = np.where(t < n - drop, 100 + 2.0 * t, 100 + 2.0 * (n - drop) - 9.0 * (t - (n - drop)))
    return level * (1 + 0.2 * np.sin(2 * np.pi * t / 12)) * (1 + 0.01 * np.sin(1.7 * t))


@pytest.mark.parametrize("series, kwargs", [
    (YEARLY_19, dict(samples_per_season=-1, initial_training_seasons=2)),
    (seasonal_then_falling(), dict(samples_per_season=12, initial_training_seasons=2)),
    (seasonal_then_falling(), dict(samples_per_season=12, initial_training_seasons=2,
                                   algorithm_type="multiplicative")),
], ids=["yearly-19", "seasonal-additive", "seasonal-multiplicative"])
def test_positive_series_forecast_above_zero_over_the_whole_horizon(series, kwargs):
    train = np.asarray(series, dtype=float).reshape(-1, 1)
    horizon = len(train)
    f = TolMereForecaster(algorithm="hw", prediction_horizon=horizon, log_transformed=False,
                          **kwargs).fit(train)
    forecast = f.predict()
    assert forecast.shape == (horizon, 1) and np.isfinite(forecast).all()
    assert forecast.min() > 0


# Positive series running down to a small value. On the log scale (ln(v + 2), the
# default) the fits used to keep their forecasts above 0 there, that is above -1 on the
# user's scale, and forecast -0.88 and -0.55 (additive), -1.0 and -0.61 (multiplicative).
FALLING_TO_SMALL = [3.0 - 0.15 * t for t in range(20)]
STEPS_DOWN = [4, 3.5, 3, 2.6, 2.2, 1.8, 1.5, 1.2, 1.0, 0.8, 0.6, 0.5, 0.4, 0.3, 0.25, 0.2, 0.15, 0.1]


@pytest.mark.parametrize("series", [FALLING_TO_SMALL, STEPS_DOWN], ids=["line", "steps"])
@pytest.mark.parametrize("algorithm_type", ["additive", "multiplicative"])
def test_log_transformed_positive_series_is_forecast_above_zero_on_its_own_scale(series, algorithm_type):
    train = np.round(np.asarray(series, dtype=float), 4).reshape(-1, 1)
    horizon = len(train)
    f = TolMereForecaster(algorithm="hw", algorithm_type=algorithm_type,
                          prediction_horizon=horizon).fit(train)
    assert f.log_transformed
    forecast = f.predict()
    assert forecast.shape == (horizon, 1) and np.isfinite(forecast).all()
    assert forecast.min() > 0


def model_format_version(model):
    return model.to_bytes()[4:6]  # 1: plain bytes, 2: with a positive floor


@pytest.mark.parametrize("train, options, version", [
    (np.arange(1.0, 41.0), dict(), b"\x02\x00"),  # log scale: told its 0
    (np.arange(1.0, 41.0), dict(log_transform=False), b"\x01\x00"),
    # a NaN ends the transform: the models trained on the values themselves, floor 0
    (np.r_[np.arange(1.0, 20.0), np.nan, np.arange(21.0, 41.0)], dict(), b"\x01\x00"),
])
def test_holt_winters_models_get_the_floor_of_the_scale_they_train_on(train, options, version):
    f = TolMereForecaster(algorithm="hw", **options).fit(train.reshape(-1, 1))
    assert [model_format_version(m) for m in f.model] == [version]
    assert f.log_transformed == (version == b"\x02\x00")
