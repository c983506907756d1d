"""TolMereForecaster's ARIMA, ARMA and ARIMAX algorithms on short and nearly constant
series, with and without the log transform: the fit refuses the series with a reason,
or the forecasts stay, on the scale the model trains on, within the training range
widened by h times its width at step h, and are never 0 for a series far from 0."""
import importlib.util
import os

import numpy as np
import pytest

from quorin_ts_zove.tolmere.solvette import TolMereForecaster

# the engine models' table: its series generator and its oracle
_SPEC = importlib.util.spec_from_file_location(
    "engine_arima_degenerate",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "deps", "orlu", "test_arima_degenerate.py"))
_engine_table = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(_engine_table)
assert_sound, degenerate_series = _engine_table.assert_sound, _engine_table.degenerate_series
drifting_walk = _engine_table.drifting_walk

HORIZON = 4
STEPS = np.arange(1, HORIZON + 1)
ALGORITHMS = ["arima", "arma", "arimax", "arimax_palr", "arimax_rar", "arimax_rsar", "arimax_dmlr"]


def fitted_or_refused(algorithm, y, log):
    """The forecasts on the training scale, or None for a refusal that names itself: a
    failed fit with its cause, or an unfitted forecaster whose predict says so (0056E)."""
    n = len(y)
    exogenous = algorithm.startswith("arimax")
    options = {"target_column_indices": [0], "feature_column_indices": [1]} if exogenous else {}
    x = drifting_walk(n + HORIZON, n)
    X = np.c_[y, x[:n]] if exogenous else y.reshape(-1, 1)
    f = TolMereForecaster(algorithm=algorithm, prediction_horizon=HORIZON, log_transformed=log, **options)
    try:
        f.fit(X)
    except Exception as e:
        assert str(e).startswith("Failed to Fit Model.") and e.__cause__ is not None
        return None
    if not hasattr(f, "is_fitted_"):
        with pytest.raises(Exception, match="QUORINTSLIBS0056E"):
            f.predict()
        return None
    kwargs = {"supporting_features": x[n:].reshape(-1, 1)} if exogenous else {}
    forecast = f.predict(**kwargs)[:, 0]
    assert forecast.shape == (HORIZON,)
    # the scale the model trains on: ln(v + 2) while the transform holds
    return np.log1p(1 + forecast) if f.log_transformed else forecast, f.log_transformed


@pytest.mark.parametrize("log", [True, False], ids=["log", "plain"])
@pytest.mark.parametrize("algorithm", ["arima", "arma"])
def test_five_equal_points_forecast_their_value(algorithm, log):
    f = TolMereForecaster(algorithm=algorithm, prediction_horizon=2, log_transformed=log)
    f.fit(np.full((5, 1), 4.0))
    np.testing.assert_allclose(f.predict(), 4.0, rtol=1e-12)


@pytest.mark.parametrize("log", [True, False], ids=["log", "plain"])
@pytest.mark.parametrize("algorithm", ["arima", "arma"])
def test_a_level_of_1e9_just_outside_the_exact_fit_is_forecast(algorithm, log):
    y = 1e9 * (1 + 1e-11 * np.random.default_rng(5).normal(0, 1, 60))
    result = fitted_or_refused(algorithm, y, log)
    assert result is not None
    forecast, on_log = result
    assert_sound(np.log1p(1 + y) if on_log else y, forecast, STEPS)


@pytest.mark.parametrize("y", degenerate_series(24, 58))
@pytest.mark.parametrize("log", [True, False], ids=["log", "plain"])
@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_every_arima_algorithm_refuses_or_forecasts_within_the_values_seen(algorithm, log, y):
    result = fitted_or_refused(algorithm, y, log)
    if result is None:
        return
    forecast, on_log = result
    assert_sound(np.log1p(1 + y) if on_log else y, forecast, STEPS)
