"""TolMereForecaster on degenerate series, every algorithm, with and without the log
transform: a constant forecasts its constant (or the fit refuses it with a reason), a
level shift or a single odd point gives finite forecasts near the values seen."""
import importlib.util
import logging
import os

import numpy as np
import pytest

from quorin_ts_zove.tolmere.solvette import TolMereForecaster

# the engine models' table judges forecasts near the values seen the same way
_SPEC = importlib.util.spec_from_file_location(
    "engine_degenerate_series",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "deps", "orlu", "test_degenerate_series.py"))
_engine_table = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(_engine_table)
assert_near_the_values_seen = _engine_table.assert_near_the_values_seen

HORIZON = 4

SERIES_ALGORITHMS = [
    ("hw", {}), ("hw", {"algorithm_type": "multiplicative"}), ("arima", {}), ("arma", {}),
    ("bats", {}), ("autoforecaster", {}),
]
EXOGENOUS_ALGORITHMS = ["arimax", "arimax_palr", "arimax_rar", "arimax_rsar", "arimax_dmlr"]
ALGORITHM_IDS = [a + ("-" + kw["algorithm_type"] if kw else "") for a, kw in SERIES_ALGORITHMS]


def refused(f, fit):
    """A refusal names itself: either the fit failed with a cause, or it left the
    forecaster unfitted and predict says so (0056E)."""
    if isinstance(fit, Exception):
        assert str(fit).startswith("Failed to Fit Model.") and fit.__cause__ is not None
        return
    assert not hasattr(f, "is_fitted_")
    with pytest.raises(Exception, match="QUORINTSLIBS0056E"):
        f.predict()


def fit_or_error(algorithm, kwargs, X, log, **options):
    f = TolMereForecaster(algorithm=algorithm, prediction_horizon=HORIZON, log_transformed=log,
                          **kwargs, **options)
    try:
        f.fit(X)
    except Exception as e:  # a refusal, checked by the caller
        return f, e
    return f, None


@pytest.mark.parametrize("log", [True, False], ids=["log", "plain"])
@pytest.mark.parametrize("n", [20, 60])
@pytest.mark.parametrize("level", [5.0, 0.0, -3.0, 1e6], ids=["five", "zero", "negative", "million"])
@pytest.mark.parametrize("algorithm, kwargs", SERIES_ALGORITHMS, ids=ALGORITHM_IDS)
def test_a_constant_series_forecasts_its_constant(algorithm, kwargs, level, n, log):
    f, error = fit_or_error(algorithm, kwargs, np.full((n, 1), level), log)
    multiplicative = kwargs.get("algorithm_type") == "multiplicative"
    if multiplicative and level <= 0 and (error is not None or not hasattr(f, "is_fitted_")):
        # a multiplicative model is for positive series: refused, with its reason
        refused(f, error or f)
        return
    assert error is None, repr(error.__cause__ if error else None)
    assert f.is_fitted_
    forecast = f.predict()
    assert forecast.shape == (HORIZON, 1)
    np.testing.assert_allclose(forecast, level, rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize("log", [True, False], ids=["log", "plain"])
@pytest.mark.parametrize("level", [5.0, 2.0, 0.0, -3.0, 1e6], ids=["five", "two", "zero", "negative", "million"])
@pytest.mark.parametrize("exog", ["trend", "noisy-trend"])
@pytest.mark.parametrize("algorithm", EXOGENOUS_ALGORITHMS)
def test_a_constant_target_with_exogenous_columns_forecasts_its_constant(algorithm, exog, level, log):
    n = 20
    x = np.arange(n, dtype=float)
    if exog == "noisy-trend":
        x = x + np.random.default_rng(7).normal(0, 0.5, n)
    f = TolMereForecaster(algorithm=algorithm, prediction_horizon=HORIZON, log_transformed=log,
                          target_column_indices=[0], feature_column_indices=[1])
    f.fit(np.c_[np.full(n, level), x])
    assert f.is_fitted_
    future = (n + np.arange(HORIZON, dtype=float)).reshape(-1, 1)
    for forecast in (f.predict(supporting_features=future), f.predict()):
        assert forecast.shape == (HORIZON, 1)
        np.testing.assert_allclose(forecast, level, rtol=1e-9, atol=1e-9)


def shifted(n):
    return np.r_[np.full(n // 2, 5.0), np.full(n - n // 2, 7.0)]


def one_off(n):
    y = np.full(n, 5.0)
    y[n // 2 + 3] = 9.0
    return y


@pytest.mark.parametrize("log", [True, False], ids=["log", "plain"])
@pytest.mark.parametrize("n", [30, 60])
@pytest.mark.parametrize("series", [shifted, one_off], ids=["level-shift", "one-off"])
@pytest.mark.parametrize("algorithm, kwargs", SERIES_ALGORITHMS, ids=ALGORITHM_IDS)
def test_a_shift_or_an_odd_point_forecasts_near_the_values_seen(algorithm, kwargs, series, n, log):
    y = series(n)
    f = TolMereForecaster(algorithm=algorithm, prediction_horizon=HORIZON, log_transformed=log,
                          **kwargs).fit(y.reshape(-1, 1))
    assert f.is_fitted_
    assert_near_the_values_seen(f.predict()[:, 0], y)


@pytest.mark.parametrize("log", [True, False], ids=["log", "plain"])
@pytest.mark.parametrize("series", [shifted, one_off], ids=["level-shift", "one-off"])
@pytest.mark.parametrize("algorithm", EXOGENOUS_ALGORITHMS)
def test_exogenous_models_on_a_shift_or_an_odd_point(algorithm, series, log):
    n = 40
    y = series(n)
    f = TolMereForecaster(algorithm=algorithm, prediction_horizon=HORIZON, log_transformed=log,
                          target_column_indices=[0], feature_column_indices=[1])
    f.fit(np.c_[y, np.ones(n)])
    assert f.is_fitted_
    assert_near_the_values_seen(f.predict(supporting_features=np.ones((HORIZON, 1)))[:, 0], y)


@pytest.mark.parametrize("algorithm", ["arima", "arma"])
@pytest.mark.parametrize("values, trials", [
    (np.full(60, np.nan), 5),  # no value at all: five trials, then no model
    (np.array([1.0, 2.0, 1.5]), 1),  # fewer points than the smallest model needs
])
def test_arima_that_never_initialises_leaves_the_forecaster_unfitted_and_says_why(
        algorithm, values, trials, caplog):
    f = TolMereForecaster(algorithm=algorithm, prediction_horizon=3)
    with caplog.at_level(logging.WARNING, logger="quorin_ts_zove.tolmere.solvette"):
        assert f.fit(values.reshape(-1, 1)) is f
    reasons = [r.getMessage() for r in caplog.records if "did not initialise" in r.getMessage()]
    finite = int(np.isfinite(values).sum())
    assert reasons == ["The %s model of target 0 did not initialise after %d training trial%s on %d "
                       "points (%d with a value); the forecaster is not fitted."
                       % (algorithm.upper(), trials, "" if trials == 1 else "s", len(values), finite)]
    refused(f, f)
