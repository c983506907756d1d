"""The ARIMA, ARMA and ARIMAX-family factories: their engine calls and real forecasts."""
import copy
import pickle

import numpy as np
import pytest

from quorin_ts_zove.deps.orlu import TSError, forecasters
from quorin_ts_zove.deps.orlu.data_structures.forecasting import ForecastingAlgorithm as fa_module
from quorin_ts_zove.deps.orlu.data_structures.forecasting.ForecastingAlgorithm import ForecastingAlgorithm
from quorin_ts_zove.deps.orlu.data_structures.forecasting.ForecastingModel import ForecastingModel
from quorin_ts_zove.utils.score import Score

ARIMA_PKG = "<time_series.forecasting.algorithms.arima>"
ARIMAX_PKG = "<time_series.forecasting.algorithms.arimax>"


# ----------------------------------------------------------------------------------
# engine calls, on the recording context
# ----------------------------------------------------------------------------------
@pytest.mark.parametrize("call, cls, expected", [
    (lambda: forecasters.arima(), "RegularARIMAAlgorithm", (1, True, False, -1, 0, -1, -1, 0, -1)),
    (lambda: forecasters.arima(2, False, True, 50, 1, 3, 1, 0, 2), "RegularARIMAAlgorithm",
     (2, False, True, 50, 1, 3, 1, 0, 2)),
    (lambda: forecasters.arima(q_max=4, min_training_data=0.5), "RegularARIMAAlgorithm",
     (1, True, False, 0.5, 0, -1, -1, 0, 4)),
    (lambda: forecasters.arma(), "RegularARMAAlgorithm", (-1, 0, 5, 0, 5)),
    (lambda: forecasters.arma(30, q_min=1), "RegularARMAAlgorithm", (30, 0, 5, 1, 5)),
])
def test_arima_and_arma_construct_their_engine_algorithm(fake_engine, call, cls, expected):
    model = call()
    assert fake_engine.calls == [(cls, expected)]
    assert dict(fake_engine.receivers)[cls] == ARIMA_PKG
    (tsc, algorithm), = fake_engine.wrapped
    assert tsc is fake_engine and fake_engine.contexts == 1
    assert model == ("ForecastingModel", tsc, algorithm)


@pytest.fixture
def fake_family(fake_engine, monkeypatch):
    def wrapper(*args):
        fake_engine.wrapped.append(args)
        return ("ForecastingAlgorithm",) + args

    monkeypatch.setattr(fa_module, "ForecastingAlgorithm", wrapper)
    return fake_engine


FAMILY = [("arimax", "ARIMAXAlgorithm"), ("arimax_palr", "ARIMAXPALRAlgorithm"),
          ("arimax_rar", "ARIMAXRARAlgorithm"), ("arimax_rsar", "ARIMAXRSARAlgorithm"),
          ("arimax_dmlr", "DMLRAlgorithm")]


@pytest.mark.parametrize("factory, cls", FAMILY)
@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {}, (True, True)),
    ((), dict(difference_all_data=False, disable_difference=True, diff_eta=False), (True,)),
    ((), dict(disable_difference=None), (True, True)),
    ((), dict(disable_difference=0, diff_eta=None), (True, None)),
    ((), dict(disable_difference=1), (1,)),
    ((False, False, True), {}, (False, True)),
])
def test_arimax_family_chooses_the_constructor(fake_family, factory, cls, args, kwargs, expected):
    result = getattr(forecasters, factory)(*args, **kwargs)
    assert fake_family.calls == [(cls, expected)]
    assert dict(fake_family.receivers)[cls] == ARIMAX_PKG
    (tsc, algorithm), = fake_family.wrapped
    assert tsc is fake_family and fake_family.contexts == 1
    assert result == ("ForecastingAlgorithm", tsc, algorithm)


@pytest.mark.parametrize("call", [
    lambda: forecasters.arima(1, True, False, -1, 0, -1, -1, 0, -1, 9),
    lambda: forecasters.arma(p=2),
    lambda: forecasters.arimax(True, False, True, False),
    lambda: forecasters.arimax_rsar(True, difference_all_data=False),
])
def test_bad_arguments_are_refused_before_the_engine_is_reached(fake_family, call):
    with pytest.raises(TypeError):
        call()
    assert fake_family.contexts == 0 and fake_family.calls == []


def test_documentation_lines():
    assert forecasters.arima.__doc__ == "Build a ARIMA model"
    assert forecasters.arma.__doc__ == "Build a ARMA model"


def test_every_call_builds_a_new_engine_object():
    a, b = forecasters.arima(), forecasters.arima()
    assert a is not b and a._j_fm is not b._j_fm
    x, y = forecasters.arimax(), forecasters.arimax()
    assert x._j_fa is not y._j_fa
    assert type(x._j_fa).__name__ == "ARIMAXAlgorithm"
    assert type(forecasters.arimax_dmlr(disable_difference=True)._j_fa).__name__ == "DMLRAlgorithm"


@pytest.mark.parametrize("call, message", [
    (lambda: forecasters.arima(p_max=21), "not supported"),
    (lambda: forecasters.arima(p_min=3, p_max=2), "p_max"),
    (lambda: forecasters.arima(d=3), "differencing"),
    (lambda: forecasters.arma(q_min=4, q_max=1), "q_max"),
])
def test_engine_refuses_orders_that_cannot_work(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_automatic_values_are_accepted():
    # -1, 0 and negative sizes or bounds (a negative fraction result) mean automatic
    for kwargs in (dict(min_training_data=0), dict(min_training_data=-40), dict(p_min=-2, q_min=-1),
                   dict(min_training_data=0.3)):
        assert not forecasters.arima(**kwargs).is_initialized()


# ----------------------------------------------------------------------------------
# the engine itself, end to end
# ----------------------------------------------------------------------------------
def simulate(phi, theta, n, seed, mu=0.0):
    rng = np.random.default_rng(seed)
    e = rng.normal(size=n + 300)
    y = np.zeros(n + 300)
    for t in range(n + 300):
        y[t] = e[t] + sum(p * y[t - 1 - i] for i, p in enumerate(phi) if t - 1 - i >= 0) \
            + sum(q * e[t - 1 - j] for j, q in enumerate(theta) if t - 1 - j >= 0)
    return y[300:] + mu


def trained(model, y):
    model.update_model(list(range(len(y))), [float(v) for v in y])
    return model


def test_model_learns_from_the_whole_first_batch_and_updates_online():
    y = simulate([0.7], [], 400, 1, mu=20.0)
    model = trained(forecasters.arima(min_training_data=50), y[:300])
    assert model.is_initialized()
    spec = model._j_fm.arimaSpec()
    assert (spec["p"], spec["d"], spec["q"]) == (1, 0, 0)
    # the estimate uses all 300 points (the first 50 give a far rougher one)
    full = trained(forecasters.arima(p_min=1, p_max=1, q_max=0, d=0), y[:300])._j_fm.arimaSpec()
    assert spec["phi"] == pytest.approx(full["phi"], abs=1e-9)
    mu, phi = spec["c"], spec["phi"][0]
    for t in range(300, 310):
        model.update_model(t, float(y[t]))
    assert model.last_time_updated == 309
    assert model.forecast_at(310) == pytest.approx(mu + phi * (y[309] - mu), rel=1e-9)
    assert model.forecast_at(312) == pytest.approx(mu + phi ** 3 * (y[309] - mu), rel=1e-9)
    with pytest.raises(TSError):
        model.update_model(309, 1.0)


def test_short_series_stay_uninitialised_unless_forced():
    for factory in (forecasters.arima, forecasters.arma):
        model = trained(factory(), [1.0, 3.0, 2.0])
        assert not model.is_initialized() and np.isnan(model.forecast_at(4))
    forced = trained(forecasters.arima(force_model=True), [1.0, 3.0, 2.0])
    assert forced.is_initialized() and np.isfinite(forced.forecast_at(4))


def test_arma_never_differences():
    walk = np.cumsum(simulate([], [], 300, 4)) + 100
    assert trained(forecasters.arma(), walk)._j_fm.arimaSpec()["d"] == 0
    assert trained(forecasters.arima(), walk)._j_fm.arimaSpec()["d"] == 1


def test_models_pickle_copy_and_store_as_their_small_state(tmp_path):
    y = simulate([0.5], [0.3], 2000, 2, mu=5.0)
    model = trained(forecasters.arima(), y)
    data = pickle.dumps(model)
    assert len(data) < 2000  # the state, not the 2,000 observations
    back = pickle.loads(data)
    for m in (model, back):
        m.update_model(2000, 5.5)
    assert back.forecast_at(2004) == model.forecast_at(2004)
    from quorin_ts_zove.deps.orlu._engine import PythonConnector

    path = tmp_path / "arima.model"
    PythonConnector.writeForecastingModel(model, str(path))
    loaded = forecasters.load(str(path))
    assert isinstance(loaded, ForecastingModel) and loaded.forecast_at(2003) == model.forecast_at(2003)
    (tmp_path / "bad.model").write_bytes(path.read_bytes()[:-3] + b"xyz")
    with pytest.raises(ValueError):
        forecasters.load(str(tmp_path / "bad.model"))


@pytest.mark.parametrize("duplicate", [lambda m: m.copy(), copy.copy, copy.deepcopy,
                                       lambda m: pickle.loads(pickle.dumps(m))],
                         ids=["copy", "copy.copy", "copy.deepcopy", "pickle"])
def test_copies_are_independent_models_in_the_same_state(duplicate):
    y = simulate([0.5], [0.3], 400, 3, mu=5.0)
    model = trained(forecasters.arima(), y)
    twin = duplicate(model)
    assert type(twin) is ForecastingModel and twin._j_fm is not model._j_fm
    assert twin.forecast_at(403) == model.forecast_at(403)
    assert twin._j_fm.arimaSpec() == model._j_fm.arimaSpec()
    twin.update_model(400, 50.0)  # the copy moves alone
    assert model.last_time_updated == 399 and twin.last_time_updated == 400
    assert twin.forecast_at(403) != model.forecast_at(403)

    rng = np.random.default_rng(4)
    x = rng.normal(size=(300, 2))
    algorithm = forecasters.arimax(disable_difference=True)
    algorithm.update_model(list(2.0 * x[:, 0] + simulate([0.4], [], 300, 5)), x.tolist())
    other = duplicate(algorithm)
    assert type(other) is ForecastingAlgorithm and type(other._j_fa) is type(algorithm._j_fa)
    assert other.forecast_ahead(2, [0.1, 0.2]) == algorithm.forecast_ahead(2, [0.1, 0.2])
    other.update_model([9.0], [[1.0, 1.0]])
    assert other.forecast_ahead(1, None) != algorithm.forecast_ahead(1, None)
    assert algorithm.last_time_updated == 299


@pytest.mark.parametrize("factory", [f for f, _ in FAMILY])
def test_arimax_family_regression_and_forecast_ahead(factory):
    rng = np.random.default_rng(7)
    n = 600
    x = np.column_stack([rng.normal(size=n), np.sin(np.arange(n) / 9.0)])
    y = 3.0 + 1.5 * x[:, 0] - 2.0 * x[:, 1] + simulate([0.5], [], n, 8) * 0.3
    algorithm = getattr(forecasters, factory)(disable_difference=True)
    assert isinstance(algorithm, ForecastingAlgorithm)
    algorithm.update_model(list(y[:-1]), x[:-1].tolist())
    assert algorithm.is_initialized()
    spec = algorithm._j_fa.arimaSpec()
    assert spec["beta"] == pytest.approx([1.5, -2.0], abs=0.05)
    # None: the last row seen; a row: that row
    last = algorithm.forecast_ahead(1, None)
    assert last == pytest.approx(algorithm.forecast_ahead(1, list(x[-2])))
    step = algorithm.forecast_ahead(1, list(x[-1]))
    assert step == pytest.approx(y[-1], abs=1.5)
    assert algorithm.forecast_ahead(2, [1.0, 0.0]) - algorithm.forecast_ahead(2, [0.0, 0.0]) == \
        pytest.approx(spec["beta"][0])
    with pytest.raises(ValueError):
        algorithm.forecast_ahead(1, [1.0])
    with pytest.raises(ValueError):
        algorithm.update_model([1.0], [[1.0, 2.0, 3.0]])
    back = pickle.loads(pickle.dumps(algorithm))
    assert type(back._j_fa) is type(algorithm._j_fa)
    assert back.forecast_ahead(3, [0.2, 0.1]) == algorithm.forecast_ahead(3, [0.2, 0.1])
    algorithm.reset_model()
    assert not algorithm.is_initialized()


def test_arimax_without_exogenous_columns_is_plain_arima():
    y = simulate([0.6, -0.3], [], 500, 21, mu=10.0)
    algorithm = forecasters.arimax()
    algorithm.update_model(list(y), [])
    assert algorithm.is_initialized()
    model = trained(forecasters.arima(), y)
    assert algorithm.forecast_ahead(3, None) == pytest.approx(model.forecast_at(len(y) + 2), rel=1e-6)


def test_arimax_bytes_of_another_kind_are_refused():
    from quorin_ts_zove.deps.orlu._engine import ARIMAXAlgorithm, DMLRAlgorithm

    algorithm = forecasters.arimax_dmlr()
    algorithm.update_model([1.0, 2.0, 3.0, 2.0, 4.0, 3.0, 5.0, 4.0, 6.0, 5.0], [])
    data = algorithm._j_fa.serialize()
    assert isinstance(DMLRAlgorithm.deserialize(data), DMLRAlgorithm)
    with pytest.raises(ValueError):
        ARIMAXAlgorithm.deserialize(data)
    with pytest.raises(ValueError):
        DMLRAlgorithm.deserialize(data[:10])


def test_arimax_algorithms_are_engine_models_yet_refused_where_time_stamps_are_needed(tmp_path):
    from quorin_ts_zove.deps.orlu import _engine as E

    algorithm = E.DMLRAlgorithm(True)
    assert isinstance(algorithm, E.EngineForecastingModel)
    algorithm.updateModel([1.0, 2.0, 3.0, 2.0, 4.0, 3.0, 5.0, 4.0, 6.0, 5.0], [])
    # the calls it shares with the engine model, under the same lock
    assert algorithm.lastTimeUpdated() == 9 and algorithm.observationCount() == 10
    copy_ = algorithm.clone()
    assert type(copy_) is E.DMLRAlgorithm and copy_.serialize() == algorithm.serialize()
    with pytest.raises(TypeError, match="needs a forecasting model"):
        E.PythonConnector.writeForecastingModel(algorithm, str(tmp_path / "m.model"))
    with pytest.raises(TypeError, match="forecasting model of the engine is needed"):
        E.PointwiseAnomalyDetector(0.9).isAnomaly(algorithm, 11, 1.0)
    assert not (tmp_path / "m.model").exists()


# ----------------------------------------------------------------------------------
# real series, beside statsmodels where it is installed
# ----------------------------------------------------------------------------------
def test_arima_on_the_nile_matches_statsmodels_for_the_same_order():
    sm_datasets = pytest.importorskip("statsmodels.api").datasets
    from statsmodels.tsa.arima.model import ARIMA

    y = sm_datasets.nile.load_pandas().data["volume"].to_numpy(dtype=float)
    train, test = y[:90], y[90:]
    model = trained(forecasters.arima(), train)
    assert model.is_initialized()
    spec = model._j_fm.arimaSpec()
    ours = np.array([model.forecast_at(89 + h) for h in range(1, 11)])
    trend = "c" if spec["constant"] and spec["d"] == 0 else ("t" if spec["constant"] else "n")
    peer = ARIMA(train, order=(spec["p"], spec["d"], spec["q"]), trend=trend).fit()
    assert np.allclose(ours, peer.forecast(10), rtol=0.01)
    assert np.mean(np.abs(ours - test)) < 1.2 * np.mean(np.abs(train[-1] - test))


def test_arimax_on_macro_data_reaches_the_likelihood_of_statsmodels():
    sm = pytest.importorskip("statsmodels.api")
    from statsmodels.tsa.arima.model import ARIMA

    data = sm.datasets.macrodata.load_pandas().data
    y = np.log(data["realcons"].to_numpy())
    x = np.log(data[["realdpi"]].to_numpy())
    algorithm = forecasters.arimax()
    algorithm.update_model(list(y), x.tolist())
    spec = algorithm._j_fa.arimaSpec()
    assert spec["d"] == 1
    # the same model on the differenced data, in the peer's parametrisation
    dy, dx = np.diff(y), np.diff(x, axis=0)
    peer = ARIMA(dy, exog=dx, order=(spec["p"], 0, spec["q"]), trend="c" if spec["constant"] else "n")
    ours = np.r_[[spec["c"]] if spec["constant"] else [], spec["beta"], spec["phi"], spec["theta"],
                 spec["sigma2"]]
    # our likelihood is the peer's at our estimates, and at least the peer's maximum
    assert peer.loglike(ours) == pytest.approx(spec["loglik"], rel=1e-8)
    assert spec["loglik"] >= peer.fit().llf - 1e-3


def monthly_series(n=168, seed=2):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return 100 + 0.4 * t + 12 * np.sin(np.pi * t / 6) + 5 * np.cos(np.pi * t / 3) + rng.normal(0, 1, n)


def test_seasonal_arima_finds_the_season_forecasts_it_and_round_trips():
    y = monthly_series()
    train, test = y[:-24], y[-24:]
    found = forecasters.arima()  # season left to the engine
    found.update_model(list(range(len(train))), list(train))
    given = forecasters.arima()
    assert given.suggest_season(12)
    given.update_model(list(range(len(train))), list(train))
    plain = forecasters.arima(p_max=5, q_max=5)  # explicit bounds: the plain search
    plain.update_model(list(range(len(train))), list(train))
    assert found._j_fm.arimaSpec()["m"] == given._j_fm.arimaSpec()["m"] == 12
    spec = given._j_fm.arimaSpec()
    assert len(spec["sphi"]) == spec["P"] and len(spec["stheta"]) == spec["Q"]
    assert plain._j_fm.arimaSpec()["m"] == 0
    assert not given.suggest_season(4)  # trained: the season stays

    def error(model):
        return np.mean(np.abs([model.forecast_at(len(train) + h) - test[h] for h in range(24)]))

    assert error(given) < 2.0 and error(found) < 2.0 and error(plain) > 2 * error(given)
    back = pickle.loads(pickle.dumps(given))
    assert [back.forecast_at(len(train) + h) for h in range(24)] == \
        [given.forecast_at(len(train) + h) for h in range(24)]
    assert given._j_fm.forecastVariance(13) > given._j_fm.forecastVariance(1) > 0


@pytest.mark.parametrize("horizon", [1, 3, 7])
def test_windowed_error_statistic_survives_long_online_runs(tmp_path, horizon):
    # a model whose running error sum (sum minus evicted errors) once went below zero
    # wrote bytes its own reader refused
    rng = np.random.default_rng(horizon)
    y = np.cumsum(rng.normal(0, 1, 420) * np.where(np.arange(420) % 17 == 0, 50.0, 0.01)) + 1e3
    model = forecasters.arima(d=1, error_horizon_length=horizon, use_full_error_history=False)
    model.update_model(list(range(120)), list(y[:120]))
    for t in range(120, len(y)):
        model.update_model([t], [y[t]])
        back = pickle.loads(pickle.dumps(model))
        assert back.forecast_at(t + 3) == model.forecast_at(t + 3)
    path = str(tmp_path / "model.gz")
    assert Score.save(model, path)
    assert Score.load(path).forecast_at(len(y) + 2) == model.forecast_at(len(y) + 2)
