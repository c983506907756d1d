"""Real pipeline files keep loading through the restricted unpickler of ``Score.load``.

Every estimator of the package, fitted (with scikit-learn regressors inside and
pandas frames in state where the estimator keeps them), is written at each
pickle protocol from 2 to 5 and read back; the loaded object must give the
same results as the one that was saved.
"""
import gzip
import importlib
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import GradientBoostingRegressor, HistGradientBoostingRegressor, RandomForestRegressor
from sklearn.impute import SimpleImputer
from sklearn.linear_model import Ridge
from sklearn.neighbors import KNeighborsRegressor
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import FunctionTransformer, StandardScaler

from quorin_ts_zove.utils.score import Score

T = np.arange(120.0)
X = np.c_[np.sin(T / 5) + 0.05 * T, np.cos(T / 3), np.sin(T / 7)]

PACKAGE = "quorin_ts_zove."
FERROWIND = PACKAGE + "vask.transformers.preprocessing.ferrowind"
QUANDREL = PACKAGE + "vask.estimators.time_series.models.Quandrel"
BRACKENELL = PACKAGE + "vask.estimators.time_series.models.brackenell"


def _cls(path):
    module, _, name = path.rpartition(".")
    return getattr(importlib.import_module(module), name)


def _fit(est):
    """Fit ``est`` the way its kind takes data (series with a target, or the table alone)."""
    for args in ((X, X[:, 0]), (X,)):
        try:
            return est.fit(*args)
        except Exception:
            continue
    return est


def _window_regressor(estimator):
    window = _cls(PACKAGE + "sklearn.tindrovel.SmallDataWindowTransformer")(lookback_window=4)
    return Pipeline([("window", window), ("impute", SimpleImputer()), ("est", estimator)])


def _ts_pipeline(*steps, **kwargs):
    kwargs.setdefault("feature_columns", [0, 1, 2])
    kwargs.setdefault("target_columns", [0])
    return _cls(PACKAGE + "utils.draymont.TSPipeline")(list(steps), **kwargs)


# estimators that take no argument
DEFAULTS = [
    PACKAGE + "sklearn.caldurine.WindowTransformerMTS",
    PACKAGE + "sklearn.caldurine.StandardRowMeanCenterMTS",
    PACKAGE + "sklearn.tindrovel.SmallDataWindowTargetTransformer",
    PACKAGE + "sklearn.tindrovel.SmallDataWindowTransformer",
    PACKAGE + "tolmere.lusterine.TolMereInterpolator",
    PACKAGE + "tolmere.solvette.TolMereForecaster",
    PACKAGE + "transforms.imputers.QuorinTSImputer",
    PACKAGE + "transforms.imputers.previous",
    PACKAGE + "vask.estimators.regression.brisselmont.EnsembleRegressor",
    QUANDREL + ".GeneralizedDifferenceRegressor",
    QUANDREL + ".GeneralizedMeanRegressor",
    QUANDREL + ".MeanEstimator",
    QUANDREL + ".PolyEstimator",
    QUANDREL + ".Quandrel",
    QUANDREL + ".TrendEstimator",
    PACKAGE + "vask.estimators.time_series.models.Vollantis.Vollantis",
    PACKAGE + "vask.imputers.base.TSImputer",
    PACKAGE + "vask.imputers.interpolators.PreMLImputer",
    PACKAGE + "vask.imputers.yarrowen.PredictiveImputer",
    PACKAGE + "deps.orlu.ml.causal_modeling.algorithms.Rennick.Rennick",
    PACKAGE + "deps.orlu.ml.causal_modeling.algorithms.estimators.CausalityEstimator",
]
WINDOW_TRANSFORMERS = [
    "AdvancedSummaryStatistics", "DifferenceFlatten", "DifferenceFlattenX", "DifferenceNormalizedFlatten",
    "FFTFeatures", "Flatten", "HigherOrderStatistics", "LocalizedFlatten", "LocalizedFlattenX", "NormalizedFlatten",
    "NormalizedFlattenX", "RandomTimeSeriesFeatures", "RandomTimeTensorTransformer", "SummaryStatistics",
    "TimeSeriesFeatureUnion", "TimeTensorTransformer", "WaveletFeatures",
]
ENSEMBLERS = ["FlattenAutoEnsembler", "LocalizedFlattenAutoEnsembler", "DifferenceFlattenAutoEnsembler"]

CASES = (
    [pytest.param(lambda p=p: _fit(_cls(p)()), id=p.rpartition(".")[2]) for p in DEFAULTS]
    + [pytest.param(lambda n=n: _fit(_cls(FERROWIND + "." + n)([0, 1], [0, 1], lookback_win=5, pred_win=2)), id=n)
       for n in WINDOW_TRANSFORMERS]
    + [pytest.param(lambda: _fit(_cls(FERROWIND + ".customTimeSeriesFeatures")(
        [0, 1], [0, 1], [np.mean, np.std], [], lookback_win=5, pred_win=2)), id="customTimeSeriesFeatures")]
    + [pytest.param(lambda n=n: _ts_pipeline(("model", _cls(BRACKENELL + "." + n)(
        [0, 1], [0], 6, 2, dag_granularity="tiny", n_jobs=1)), prediction_horizon=2).fit(X), id=n)
       for n in ENSEMBLERS]
    + [
        pytest.param(lambda: _fit(_cls(QUANDREL + ".FourierTermEstimator")(period=7)), id="FourierTermEstimator"),
        pytest.param(lambda: _fit(_cls(BRACKENELL + ".VASKTimeSeriesEstimator")(
            [("scale", StandardScaler()), ("forest", RandomForestRegressor(n_estimators=5, random_state=0))],
            [0, 1], [0])), id="VASKTimeSeriesEstimator"),
        pytest.param(lambda: _ts_pipeline(("scale", StandardScaler()), ("forest", RandomForestRegressor(
            n_estimators=5, random_state=0)), prediction_horizon=1).fit(X, X[:, 0]), id="TSPipeline"),
        pytest.param(lambda: _cls(PACKAGE + "sklearn.quorin_draymont.QuorinTSPipeline")(
            [("log", FunctionTransformer(np.log1p, np.expm1)), ("boost", HistGradientBoostingRegressor(
                max_iter=5))]).fit(np.abs(X), X[:, 0]), id="QuorinTSPipeline"),
        pytest.param(lambda: _ts_pipeline(("forecaster", _cls(
            PACKAGE + "sklearn.ombrelt.QuorinWindowTransformedTargetRegressor")(
            feature_columns=[0, 1, 2], target_columns=[0], lookback_window=4, prediction_horizon=2,
            regressor=_window_regressor(GradientBoostingRegressor(n_estimators=5)))), prediction_horizon=2).fit(X),
            id="QuorinWindowTransformedTargetRegressor"),
        pytest.param(lambda: _fit(_cls(PACKAGE + "vask.imputers.yarrowen.PredictiveImputer")(
            base_model=KNeighborsRegressor(3))), id="PredictiveImputer-knn"),
        pytest.param(lambda: _fit(_cls(PACKAGE + "vask.estimators.regression.brisselmont.EnsembleRegressor")(
            [Ridge(), RandomForestRegressor(n_estimators=3, random_state=0)])), id="EnsembleRegressor-ridge-forest"),
    ]
)


def _outputs(est):
    """What the estimator gives on the series: its predictions and transforms (those that run)."""
    out = []
    for name, args in (("predict", (X,)), ("predict", (None,)), ("transform", (X,))):
        method = getattr(est, name, None)
        if method is None:
            continue
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                result = method(*args)
        except Exception as exc:
            result = type(exc)
        out.append(result)
    return out


def _same(a, b):
    if isinstance(a, tuple):
        return isinstance(b, tuple) and len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    if isinstance(a, (np.ndarray, pd.DataFrame, pd.Series, list)):
        a, b = np.asarray(a), np.asarray(b)
        if a.dtype.kind in "fc" and b.dtype.kind in "fc":
            return a.shape == b.shape and np.array_equal(a, b, equal_nan=True)
        return np.array_equal(a.astype(object), b.astype(object))
    return a == b


@pytest.mark.parametrize("make", CASES)
def test_every_estimator_round_trips_at_protocols_2_to_5(tmp_path, make):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        est = make()
    expected = _outputs(est)
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        path = tmp_path / "p{0}".format(protocol)
        path.write_bytes(gzip.compress(pickle.dumps(est, protocol=protocol)))
        loaded = Score.load(path)
        assert type(loaded) is type(est)
        if type(est).__name__.startswith("Random"):
            continue  # draws new features on every call
        got = _outputs(loaded)
        assert len(got) == len(expected) and all(_same(a, b) for a, b in zip(expected, got)), protocol


def test_node_models_stay_out_of_pipeline_files(tmp_path):
    # the recurrent-unit estimator keeps tensors, which have their own file (save_models)
    import torch

    from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.cordane import Cordane

    torch.manual_seed(0)
    fitted = Cordane(2, 2, dim_stats=3, max_iters=1, batch_size=10, block_size=5).fit(
        np.random.default_rng(0).normal(size=(20, 4)), [2, 2], "sizes")
    path = tmp_path / "cordane"
    assert Score.save(fitted, path)
    with pytest.raises(Exception, match="QUORINTSLIBS0001E.*refused the global torch"):
        Score.load(path)
    assert type(Score.load(path, trusted_modules=("torch",))) is Cordane


def test_engine_objects_round_trip(tmp_path):
    # forecasting models and algorithms of the time-series engine, as estimators keep them
    from quorin_ts_zove.deps.orlu import forecasters

    rng = np.random.default_rng(5)
    y = 5.0 + np.sin(np.arange(400) / 5.0) + 0.1 * rng.normal(size=400)
    x = np.column_stack([rng.normal(size=400), np.cos(np.arange(400) / 9.0)])
    arima = forecasters.arima()
    arima.update_model(list(range(400)), [float(v) for v in y])
    arimax = forecasters.arimax(disable_difference=True)
    arimax.update_model(list(y[:-1]), x[:-1].tolist())
    objects = {"arima": arima, "arimax": arimax, "selector": forecasters.season_selector(),
               "bats": forecasters.bats(50)}
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        path = tmp_path / "engine{0}".format(protocol)
        path.write_bytes(gzip.compress(pickle.dumps(objects, protocol=protocol)))
        loaded = Score.load(path)
        assert loaded["arima"].forecast_at(403) == arima.forecast_at(403)
        assert loaded["arimax"].forecast_ahead(1, list(x[-1])) == arimax.forecast_ahead(1, list(x[-1]))
        assert type(loaded["selector"]) is type(objects["selector"])
        assert type(loaded["bats"]) is type(objects["bats"])


def test_engine_detectors_and_var_round_trip(tmp_path):
    # anomaly detectors (learning and point-wise), a vector autoregression and the
    # interpolators they take, fitted, beside a trained model
    from quorin_ts_zove.deps.orlu import forecasters

    rng = np.random.default_rng(7)
    t = np.arange(300)
    y = 50 + 4 * np.sin(2 * np.pi * t / 12) + rng.normal(0, 1, t.size)
    y[200] += 25
    steps = np.column_stack([np.sin(t / 4.0), np.cos(t / 6.0)]) + 0.1 * rng.normal(size=(t.size, 2))

    def hw():
        return forecasters.hws(samples_per_season=12, initial_training_seasons=4)

    interpolators = forecasters.interpolators
    detectors = {
        "bounded": forecasters.updatable_anomaly_detector(hw(), 0.99, False),
        "knn": forecasters.windowed_knn_anomaly_detector(0.99, 2, 10, 1, 6, 60, interpolators.prev(1.5)),
        "residual": forecasters.windowed_residual_anomaly_detector(1, 6, interpolators.cubic(0.5), hw(),
                                                                   forecasters.anomaly_detector(0.99)),
    }
    for detector in detectors.values():
        for i in range(150):
            detector.update_and_detect(i, y[i])
    model = hw()
    model.update_model(list(range(150)), list(y[:150]))
    var = forecasters.var(120)
    var.updateModel(steps[:150])
    objects = dict(detectors, var=var, model=model, pointwise=forecasters.anomaly_detector(0.97),
                   interpolators=[interpolators.linear(), interpolators.nearest(), interpolators.next(2.0),
                                  interpolators.fill(3.0)])

    def flags(detector, start):
        return [detector.update_and_detect(i, y[i]) for i in range(start, 300)]

    def check(loaded):
        for name in detectors:
            assert loaded[name].is_initialized()
        pointwise = loaded["pointwise"]
        assert pointwise.confidence == 0.97
        assert pointwise.is_anomaly(loaded["model"], 150, y[150] + 60) and not pointwise.is_anomaly(
            loaded["model"], 150, loaded["model"].forecast_at(150))
        np.testing.assert_array_equal(loaded["var"].forecast(4), var.forecast(4))
        assert loaded["var"].historyLength() == 120
        gaps = np.array([1.0, np.nan, 4.0, np.nan])
        for got, kept in zip(loaded["interpolators"], objects["interpolators"]):
            assert type(got) is type(kept)
            np.testing.assert_array_equal(got.interpolate(None, gaps), kept.interpolate(None, gaps))
        return {name: flags(loaded[name], 150) for name in detectors}

    path = tmp_path / "detectors"
    assert Score.save(objects, path)
    expected = check(Score.load(path))
    assert any(any(f) for f in expected.values())  # the spike is found after loading
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        path.write_bytes(gzip.compress(pickle.dumps(objects, protocol=protocol)))
        assert check(Score.load(path)) == expected, protocol
    # the continued run of a loaded detector is that of the detector itself
    assert {name: flags(d, 150) for name, d in detectors.items()} == expected


@pytest.mark.parametrize("helper", ["_detector_from_bytes", "_var_from_bytes"])
def test_damaged_engine_bytes_are_refused(tmp_path, helper):
    from quorin_ts_zove.deps.orlu import _engine, forecasters

    good = (forecasters.windowed_knn_anomaly_detector(0.9, 2, 3, 1, 3, 20)._j_anomaly_detector
            if helper == "_detector_from_bytes" else forecasters.var()).serialize()

    class Rebuilt:
        def __init__(self, data):
            self.data = data

        def __reduce__(self):
            return getattr(_engine, helper), (self.data,)

    path = tmp_path / "damaged"
    mid = len(good) // 2
    for data in (good[:-3], good[:mid] + bytes([good[mid] ^ 0xFF]) + good[mid + 1:], b"", "text"):
        path.write_bytes(gzip.compress(pickle.dumps([Rebuilt(data)])))
        with pytest.raises(Exception, match="QUORINTSLIBS0001E") as info:
            Score.load(path)
        # the engine's own check of its bytes, or the argument check of the helper
        assert isinstance(info.value.__context__, (ValueError, pickle.UnpicklingError))


def test_a_forest_drawing_from_a_legacy_generator_loads_predicts_and_refits_alike(tmp_path):
    # the generator's position in its key is checked, and the one numpy writes is taken
    made = [RandomForestRegressor(n_estimators=3, random_state=np.random.RandomState(0)).fit(X, X[:, 0])
            for _ in range(2)]
    assert Score.save(made[0], tmp_path / "forest")
    loaded = Score.load(tmp_path / "forest")
    np.testing.assert_array_equal(loaded.predict(X), made[1].predict(X))
    np.testing.assert_array_equal(loaded.fit(X, X[:, 1]).predict(X), made[1].fit(X, X[:, 1]).predict(X))
