"""Every forecasting model of the engine on degenerate series: a constant forecasts its
constant (or the model refuses it by staying uninitialised), a level shift or a single
odd point gives finite forecasts near the values seen."""
import pickle

import numpy as np
import pytest

from quorin_ts_zove.deps.orlu import forecasters

N = 48
HORIZONS = (1, 2, 5, 12)

CONSTANTS = {"five": 5.0, "zero": 0.0, "negative": -3.0, "million": 1e6}


def shifted():
    return np.r_[np.full(N // 2, 5.0), np.full(N // 2, 7.0)]


def one_off():
    y = np.full(N, 5.0)
    y[30] = 9.0
    return y


# name: (factory of an untrained model for n points, positive values only)
SERIES_MODELS = {
    "hws": (lambda n: forecasters.hws(samples_per_season=12, initial_training_seasons=2), False),
    "hws-selected": (lambda n: forecasters.hws(is_season_length=False, number_of_samples=n), False),
    "hws-multiplicative": (lambda n: forecasters.hws(samples_per_season=12, initial_training_seasons=2,
                                                     algorithm_type="multiplicative"), True),
    "arima": (lambda n: forecasters.arima(), False),
    "arima-short-wait": (lambda n: forecasters.arima(min_training_data=20), False),
    "arma": (lambda n: forecasters.arma(), False),
    "bats": (lambda n: forecasters.bats(n), False),
    "bats-box-cox": (lambda n: forecasters.bats(n, True), False),
    "auto": (lambda n: forecasters.auto(n), False),
}

EXOGENOUS_MODELS = ["arimax", "arimax_palr", "arimax_rar", "arimax_rsar", "arimax_dmlr"]


def assert_near_the_values_seen(f, y):
    """Finite, and within the values seen or near the last level (a model with a trend
    or a drift carries a step on)."""
    span = y.max() - y.min()
    assert np.isfinite(f).all()
    inside = (f >= y.min() - 1e-9) & (f <= y.max() + 1e-9)
    assert (inside | (np.abs(f - y[-1]) <= span / 2)).all(), f


def trained(name, y):
    factory, _ = SERIES_MODELS[name]
    model = factory(len(y))
    model.update_model(list(range(len(y))), y.tolist())
    return model


def forecasts(model, n):
    return np.array([model.forecast_at(n - 1 + h) for h in HORIZONS])


@pytest.mark.parametrize("level", CONSTANTS.values(), ids=CONSTANTS.keys())
@pytest.mark.parametrize("name", SERIES_MODELS)
def test_a_constant_forecasts_its_constant_or_is_refused(name, level):
    y = np.full(N, level)
    model = trained(name, y)
    if SERIES_MODELS[name][1] and level <= 0:
        # a multiplicative model cannot take a series without positive values
        assert not model.is_initialized()
        assert np.isnan(forecasts(model, N)).all()
        return
    assert model.is_initialized()
    np.testing.assert_allclose(forecasts(model, N), level, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(forecasts(pickle.loads(pickle.dumps(model)), N), level,
                               rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("n", [20, 60])
@pytest.mark.parametrize("level", [5.0, 100.0, 1e6, np.log(7.0)])
@pytest.mark.parametrize("factory", [forecasters.arima, forecasters.arma])
def test_arima_and_arma_forecast_the_constant_not_zero(factory, level, n):
    model = factory()
    model.update_model(list(range(n)), [level] * n)
    assert model.is_initialized()
    np.testing.assert_allclose(forecasts(model, n), level, rtol=1e-12)
    spec = model._j_fm.arimaSpec()
    assert (spec["p"], spec["d"], spec["q"], spec["sigma2"]) == (0, 0, 0, 0.0)
    assert spec["c"] == pytest.approx(level, rel=1e-12)
    # it goes on as a mean model: new values move the forecast, and stay finite
    model.update_model(n, level + 1.0)
    assert np.isfinite(model.forecast_at(n + 1))


@pytest.mark.parametrize("series", [shifted, one_off], ids=["level-shift", "one-off"])
@pytest.mark.parametrize("name", SERIES_MODELS)
def test_a_shift_or_an_odd_point_gives_forecasts_near_the_values_seen(name, series):
    y = series()
    model = trained(name, y)
    assert model.is_initialized()
    assert_near_the_values_seen(forecasts(model, N), y)


def trained_exogenous(name, y, x):
    model = getattr(forecasters, name)()
    model.update_model(y.tolist(), [[v] for v in x])
    return model


@pytest.mark.parametrize("level", [5.0, 2.0, np.log(7.0), 0.0, -3.0, 1e6])
@pytest.mark.parametrize("exog", ["trend", "noisy-trend"])
@pytest.mark.parametrize("name", EXOGENOUS_MODELS)
def test_arimax_family_on_a_constant_target_ignores_its_columns(name, exog, level):
    n = 20
    x = np.arange(n, dtype=float)
    if exog == "noisy-trend":
        x = x + np.random.default_rng(3).normal(0, 0.5, n)
    model = trained_exogenous(name, np.full(n, level), x)
    assert model.is_initialized()
    for h, row in [(1, [20.0]), (3, [22.0]), (2, [-500.0])]:
        assert model.forecast_ahead(h, row) == pytest.approx(level, rel=1e-12, abs=1e-9)
    copy = pickle.loads(pickle.dumps(model))
    assert copy.forecast_ahead(1, [20.0]) == pytest.approx(level, rel=1e-12, abs=1e-9)


@pytest.mark.parametrize("series", [shifted, one_off], ids=["level-shift", "one-off"])
@pytest.mark.parametrize("name", EXOGENOUS_MODELS)
def test_arimax_family_on_a_shift_or_an_odd_point_with_a_constant_column(name, series):
    y = series()
    model = trained_exogenous(name, y, np.ones(N))
    assert model.is_initialized()
    assert_near_the_values_seen(np.array([model.forecast_ahead(h, [1.0]) for h in HORIZONS]), y)


@pytest.mark.parametrize("columns", [
    lambda: np.c_[np.full(N, 5.0), np.full(N, -3.0)],
    lambda: np.c_[np.full(N, 1e6), np.zeros(N)],
], ids=["five-and-negative", "million-and-zero"])
def test_var_on_constant_columns_forecasts_them(columns):
    y = columns()
    model = forecasters.var()
    model.updateModel(y)
    assert model.isInitialized()
    np.testing.assert_allclose(model.forecast(3), np.broadcast_to(y[-1], (3, 2)), rtol=1e-9, atol=1e-9)
