"""Anomaly-detector and VAR factories: the engine calls they make, and the engine objects."""
import pickle

import numpy as np
import pytest

from quorin_ts_zove.deps.orlu import TSError, forecasters
from quorin_ts_zove.deps.orlu.data_structures.forecasting.AnomalyDetector import AnomalyDetector
from quorin_ts_zove.deps.orlu.data_structures.forecasting.UpdatableAnomalyDetector import (
    UpdatableAnomalyDetector,
)


class Holder:
    def __init__(self, name, value):
        setattr(self, name, value)


# ---- the calls of the factories (recording engine) ------------------------------------
def test_updatable_detector_hands_over_the_engine_model(fake_engine):
    wrapper = forecasters.updatable_anomaly_detector(Holder("_j_fm", "engine-model"), 0.95)
    assert fake_engine.calls == [("BoundedAnomalyDetector", ("engine-model", 0.95, True))]
    assert isinstance(wrapper, UpdatableAnomalyDetector) and wrapper._tsc is fake_engine
    assert repr(wrapper._j_anomaly_detector).startswith("<BoundedAnomalyDetector#")


def test_updatable_detector_without_engine_model_builds_nothing(fake_engine):
    with pytest.raises(AttributeError, match="_j_fm"):
        forecasters.updatable_anomaly_detector(object(), 0.95, False)
    assert fake_engine.calls == []


@pytest.mark.parametrize("args, expected", [
    ((0.9, 3, 10, 60, 12, 100), (0.9, 3, 10, 60, 12, 100, None)),
    ((0.9, 3, 10, 60, 12, 100, "interp"), (0.9, 3, 10, 60, 12, 100, "interp")),
])
def test_windowed_knn_detector_arguments(fake_engine, args, expected):
    forecasters.windowed_knn_anomaly_detector(*args)
    assert fake_engine.calls == [("WindowedKNNAnomalyDetector", expected)]


def test_windowed_residual_detector_arguments_and_required_interpolator(fake_engine):
    forecasters.windowed_residual_anomaly_detector(
        5, 12, None, Holder("_j_fm", "m"), Holder("_j_anomaly_detector", "d"))
    assert fake_engine.calls == [("WindowedResidualAnomalyDetector", (5, 12, None, "m", "d"))]
    with pytest.raises(TypeError):
        forecasters.windowed_residual_anomaly_detector(5, 12, Holder("_j_fm", "m"), Holder("_j_anomaly_detector", "d"))


@pytest.mark.parametrize("args, expected", [((), ()), ((0,), (0,)), ((None,), ()), ((500,), (500,))])
def test_var_calls_the_static_factory(fake_engine, args, expected):
    result = forecasters.var(*args)
    assert fake_engine.calls == [("var", expected)]
    assert repr(result) == "<var-result>"  # the engine object itself, not a wrapper


def test_anomaly_detector_leaves_the_engine_object_to_its_wrapper(fake_engine):
    wrapper = forecasters.anomaly_detector(0.9)
    assert isinstance(wrapper, AnomalyDetector)
    assert wrapper.confidence == 0.9
    assert fake_engine.calls == [("AnomalyDetector", (0.9,))]  # built by the wrapper


# ---- the engine objects ---------------------------------------------------------------
def seasonal(n=800, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return 50 + 4 * np.sin(2 * np.pi * t / 12) + rng.normal(0, 1, n)


def trained_hw(seasons=10):
    return forecasters.hws(samples_per_season=12, initial_training_seasons=seasons)


def run(detector, y, start=0):
    return np.array([detector.update_and_detect(start + t, v) for t, v in enumerate(y)])


def test_bounded_detector_finds_spikes_and_shares_its_model():
    y = seasonal()
    spikes = np.arange(200, 800, 75)
    y[spikes] += 9
    model = trained_hw()
    detector = forecasters.updatable_anomaly_detector(model, 0.999)
    flags = run(detector, y)
    clean = np.ones(len(y), bool)
    clean[:150] = False
    clean[spikes] = False
    assert flags[spikes].all()
    assert flags[clean].mean() < 0.01
    assert model.last_time_updated == len(y) - 1  # the detector updated the caller's model
    with pytest.raises(TSError, match="not after"):
        detector.update_and_detect(len(y) - 1, 1.0)


def test_windowed_knn_detector_finds_a_changed_seasonal_shape():
    y = seasonal(1200)
    y[900:912] = 50 - 4 * np.sin(2 * np.pi * np.arange(900, 912) / 12)
    detector = forecasters.windowed_knn_anomaly_detector(0.995, 3, 100, 1, 12, 240)
    flags = run(detector, y)
    assert flags[900:924].any()
    assert flags[400:900].mean() < 0.02


def test_windowed_residual_detector_finds_a_level_shift():
    y = seasonal(900)
    y[700:] += 3.0  # within the point bounds of 3.3 noise sizes
    point = forecasters.anomaly_detector(0.999)
    detector = forecasters.windowed_residual_anomaly_detector(1, 12, None, trained_hw(30), point)
    flags = run(detector, y)
    assert flags[700:724].any()
    assert flags[400:700].mean() < 0.05


def test_pointwise_detector_uses_the_model_bounds():
    model = trained_hw()
    y = seasonal(240)
    model.update_model(list(range(240)), list(y))
    detector = forecasters.anomaly_detector(0.99)
    forecast = model.forecast_at(240)
    assert detector.is_anomaly(model, 240, forecast + 50)
    assert not detector.is_anomaly(model, 240, forecast)
    assert not forecasters.anomaly_detector(0.99).is_anomaly(trained_hw(), 0, 1e9)  # untrained


@pytest.mark.parametrize("make", [
    lambda: forecasters.updatable_anomaly_detector(trained_hw(), 0.99, False),
    lambda: forecasters.windowed_knn_anomaly_detector(0.99, 2, 20, 1, 6, 60),
    lambda: forecasters.windowed_knn_anomaly_detector(0.99, 2, 20, 3, 6, 60,
                                                      forecasters.interpolators.prev(0.0)
                                                      if hasattr(forecasters.interpolators, "prev") else None),
    lambda: forecasters.windowed_residual_anomaly_detector(1, 6, None, trained_hw(),
                                                           forecasters.anomaly_detector(0.99)),
], ids=["bounded", "knn", "knn-interval-3", "residual"])
def test_detectors_round_trip_through_pickle(make):
    y = seasonal(400)
    y[300] += 15
    detector = make()
    run(detector, y[:250])
    copy = pickle.loads(pickle.dumps(detector))
    assert isinstance(copy, UpdatableAnomalyDetector) and copy.is_initialized() == detector.is_initialized()
    np.testing.assert_array_equal(run(copy, y[250:], 250), run(detector, y[250:], 250))
    pointwise = pickle.loads(pickle.dumps(forecasters.anomaly_detector(0.97)))
    assert pointwise.confidence == 0.97


@pytest.mark.parametrize("make, error", [
    (lambda: forecasters.updatable_anomaly_detector(trained_hw(), 1.5), ValueError),
    (lambda: forecasters.windowed_knn_anomaly_detector(0.9, 0, 10, 1, 12, 100), ValueError),
    (lambda: forecasters.windowed_knn_anomaly_detector(0.9, 3, 10, 0, 12, 100), ValueError),
    (lambda: forecasters.windowed_knn_anomaly_detector(0.9, 3, 10, 1, 12, 100, "linear"), TypeError),
    (lambda: forecasters.windowed_residual_anomaly_detector(1, 0, None, trained_hw(),
                                                            forecasters.anomaly_detector(0.9)), ValueError),
    (lambda: forecasters.anomaly_detector(0.0), ValueError),
    (lambda: forecasters.var(-1), ValueError),
])
def test_unusable_settings_are_refused(make, error):
    with pytest.raises(error):
        make()


def simulate_var2(n, seed=0):
    c = np.array([1.0, -0.5])
    a1 = np.array([[0.5, 0.1], [-0.2, 0.3]])
    a2 = np.array([[-0.3, 0.05], [0.1, 0.2]])
    rng = np.random.default_rng(seed)
    y = np.zeros((n + 200, 2))
    for t in range(2, n + 200):
        y[t] = c + a1 @ y[t - 1] + a2 @ y[t - 2] + rng.normal(size=2)
    return y[200:], c, a1, a2


def test_var_recovers_a_simulated_var2_and_pickles():
    y, c, a1, a2 = simulate_var2(10000)
    model = forecasters.var()
    model.updateModel(y)
    # Akaike's criterion may take a lag too many; the lags past 2 are then near zero.
    assert model.isInitialized() and model.order() >= 2
    lags = model.coefficients()
    np.testing.assert_allclose(lags[:2], np.stack([a1, a2]), atol=0.04)
    np.testing.assert_allclose(lags[2:], 0.0, atol=0.04)
    model.fitOrder(2)
    np.testing.assert_allclose(model.coefficients(), np.stack([a1, a2]), atol=0.04)
    np.testing.assert_allclose(model.intercept(), c, atol=0.12)
    forecast = model.forecast(3)
    assert forecast.shape == (3, 2)
    expected = model.intercept() + model.coefficients()[0] @ y[-1] + model.coefficients()[1] @ y[-2]
    np.testing.assert_allclose(forecast[0], expected, rtol=1e-12)
    copy = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(copy.forecast(3), forecast)


def test_var_history_and_bad_rows():
    y, *_ = simulate_var2(500, seed=1)
    model = forecasters.var(100)
    model.updateModel(y)
    assert model.observationCount() == 100
    with pytest.raises(ValueError):
        model.updateModel(np.ones((3, 3)))
    with pytest.raises(ValueError, match="finite"):
        model.updateModel([[1.0, np.nan]])
    small = forecasters.var()
    small.updateModel(y[:3])
    assert not small.isInitialized()
    assert np.isnan(small.forecast(2)).all()


def _rebuild_the_model_under_a_detector(make_detector):
    """Builds a detector over a model, rebuilds the model's engine object in place with
    ``__init__`` and goes on with the detector; returns what the detector then found."""
    from quorin_ts_zove.deps.orlu import _engine

    y = seasonal(200)
    y[180] += 1e6
    model = trained_hw(4)
    detector = make_detector(model)
    run(detector, y[:120])
    model._j_fm.__init__(_engine.RegularARMAAlgorithm(-1, 0, 1, 0, 1))
    flags = run(detector, y[120:], 120)
    return bool(flags[60]), float(flags[:60].mean()), detector.is_initialized(), \
        model.is_initialized(), model.last_time_updated


@pytest.mark.parametrize("make_detector", [
    lambda model: forecasters.updatable_anomaly_detector(model, 0.999),
    lambda model: forecasters.windowed_residual_anomaly_detector(1, 1, None, model,
                                                                 forecasters.anomaly_detector(0.999)),
], ids=["bounded", "residual"])
def test_a_detector_keeps_its_model_when_the_engine_object_is_built_again(make_detector):
    from quorin_ts_zove.utils import _child_run

    # in a child: a detector that only borrowed the model used it after it was freed
    outcome = _child_run.run(_rebuild_the_model_under_a_detector, make_detector, seconds=120)
    assert outcome.status == _child_run.RETURNED, str(outcome)
    spike_found, flagged_before, detector_ready, model_ready, model_last = outcome.value
    assert spike_found and flagged_before < 0.1 and detector_ready
    assert not model_ready and model_last == -1  # the engine object holds the new, untrained model
