"""The bats and auto factories: their engine calls, and their models on real series."""
import pickle

import numpy as np
import pytest

from quorin_ts_zove.deps.orlu import forecasters
from quorin_ts_zove.deps.orlu.data_structures.forecasting.ForecastingModel import ForecastingModel

ALGORITHMS = "<time_series.forecasting.algorithms.%s>"


def test_module_binds_the_factories_in_order():
    names = list(vars(forecasters))
    assert names.index("load") < names.index("bats") < names.index("_build_hws")
    assert names.index("hws") < names.index("auto") < names.index("season_selector")
    assert forecasters.bats.__doc__ == "Build a BATS model"
    assert forecasters.auto.__doc__ == "Build a AUTO model"


@pytest.mark.parametrize("call, name, package, args", [
    (lambda: forecasters.bats(120), "BATSAlgorithm", "BATS", (120, False)),
    (lambda: forecasters.bats(training_sample_size=7, box_cox_transform=True), "BATSAlgorithm",
     "BATS", (7, True)),
    # the error history length goes first, the reverse of the factory's order
    (lambda: forecasters.auto(50, 3), "RegularDynamicSelectionAlgorithm", "selecting", (3, 50)),
    (lambda: forecasters.auto(min_training_data=50, error_history_length=3),
     "RegularDynamicSelectionAlgorithm", "selecting", (3, 50)),
    (lambda: forecasters.auto(50), "RegularDynamicSelectionAlgorithm", "selecting", (1, 50)),
    # values go to the engine unchanged
    (lambda: forecasters.bats(0.999999, None), "BATSAlgorithm", "BATS", (0.999999, None)),
])
def test_factories_construct_the_engine_algorithm(fake_engine, call, name, package, args):
    model = call()
    assert fake_engine.calls == [(name, args)]
    assert fake_engine.receivers == [(name, ALGORITHMS % package)]
    assert fake_engine.contexts == 1
    (tsc, algorithm), = fake_engine.wrapped
    assert tsc is fake_engine and model == ("ForecastingModel", tsc, algorithm)


@pytest.mark.parametrize("call", [
    lambda: forecasters.bats(),
    lambda: forecasters.bats(1, True, 3),
    lambda: forecasters.bats(1, training_sample_size=2),
    lambda: forecasters.auto(),
    lambda: forecasters.auto(error_history_length=2),
    lambda: forecasters.auto(5, seasons=3),
])
def test_bad_arguments_are_refused_before_the_engine_is_reached(fake_engine, call):
    with pytest.raises(TypeError):
        call()
    assert fake_engine.contexts == 0 and fake_engine.calls == []


# ----------------------------------------------------------------------------------
# The real engine
# ----------------------------------------------------------------------------------
def seasonal_series(n=300, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return 40 + 0.1 * t + 6 * np.sin(2 * np.pi * t / 12) + rng.normal(0, 0.5, n)


def trained(factory, y, **options):
    model = factory(**options)
    model.update_model(list(range(len(y))), [float(v) for v in y])
    return model


def forecasts(model, start, horizon):
    return np.array([model.forecast_at(start + h) for h in range(horizon)])


# Largest pickle: the model's state, never the observations. The automatic model holds
# three candidates, one of them a seasonal ARIMA whose filter keeps an r x r covariance
# (r = 13 or more at a monthly season).
@pytest.mark.parametrize("factory, options, largest", [
    (forecasters.bats, dict(training_sample_size=100), 4000),
    (forecasters.bats, dict(training_sample_size=0.999999, box_cox_transform=True), 4000),
    (forecasters.auto, dict(min_training_data=8, error_history_length=2), 12000),
])
def test_models_pickle_as_independent_models_in_the_same_state(factory, options, largest):
    y = seasonal_series()
    model = trained(factory, y[:280], **options)
    assert model.is_initialized()
    data = pickle.dumps(model)
    assert len(data) < largest
    copy = pickle.loads(data)
    assert isinstance(copy, ForecastingModel) and copy._j_fm is not model._j_fm
    np.testing.assert_array_equal(forecasts(copy, 280, 12), forecasts(model, 280, 12))
    copy.update_model(list(range(280, 290)), list(y[280:290]))
    assert model.last_time_updated == 279 and copy.last_time_updated == 289


def test_two_calls_build_two_engine_models():
    a, b = forecasters.bats(20), forecasters.bats(20)
    assert a._j_fm is not b._j_fm
    a.update_model(list(range(40)), list(seasonal_series(40)))
    assert a.is_initialized() and not b.is_initialized()


@pytest.mark.parametrize("factory, args, error", [
    (forecasters.bats, (float("nan"),), ValueError),
    (forecasters.bats, ("12",), TypeError),
    (forecasters.bats, (12, "yes"), TypeError),
    (forecasters.auto, (10, 10 ** 7), ValueError),
    (forecasters.auto, (float("inf"), 1), ValueError),
])
def test_settings_the_engine_refuses(factory, args, error):
    with pytest.raises(error):
        factory(*args)


def test_corrupt_model_bytes_are_refused():
    model = trained(forecasters.bats, seasonal_series(120), training_sample_size=0)
    state = model.__getstate__()
    raw = bytearray(state["engine_model"])
    raw[len(raw) // 2] ^= 0xFF
    with pytest.raises(ValueError):
        ForecastingModel.__new__(ForecastingModel).__setstate__({"engine_model": bytes(raw)})


def test_a_fraction_as_training_size_waits_for_the_first_update():
    # 0.999999 (the forecaster's "nearly all samples" without a sample count) is the
    # automatic size: the model trains on the whole first update
    model = forecasters.bats(0.999999)
    model.update_model(list(range(30)), list(seasonal_series(30)))
    assert model.is_initialized()


# Real series: the last year held out.
def co2_monthly():
    datasets = pytest.importorskip("statsmodels.datasets")
    data = datasets.co2.load_pandas().data["co2"]
    return data.resample("MS").mean().ffill().to_numpy()


def elnino_monthly():
    datasets = pytest.importorskip("statsmodels.datasets")
    return datasets.elnino.load_pandas().data.iloc[:, 1:].to_numpy().reshape(-1)


@pytest.mark.parametrize("series, limit", [(co2_monthly, 0.25), (elnino_monthly, 5.0)])
@pytest.mark.parametrize("factory, options", [
    (forecasters.bats, dict(training_sample_size=24)),
    (forecasters.bats, dict(training_sample_size=24, box_cox_transform=True)),
    (forecasters.auto, dict(min_training_data=24, error_history_length=2)),
])
def test_forecasts_of_real_seasonal_series_beat_the_seasonal_naive_forecast(series, limit, factory,
                                                                            options):
    y = series()
    train, test = y[:-12], y[-12:]
    model = trained(factory, train, **options)
    predicted = forecasts(model, len(train), 12)
    mape = 100 * np.mean(np.abs(predicted - test) / np.abs(test))
    naive = 100 * np.mean(np.abs(train[-12:] - test) / np.abs(test))
    assert mape < naive
    assert mape < limit
