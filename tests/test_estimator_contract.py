"""The estimator contract, one table over every public estimator and transformer class.

For every class: ``clone`` gives equal ``get_params`` (also of a fitted object, whose
clone is a fresh estimator); a pickle round trip of a fitted object gives the same
output; ``set_params(p=v)`` and then ``fit`` behaves as a new object built with
``p=v``; use before ``fit`` raises ``NotFittedError`` (or the class's own message),
or works for the stateless transformers; a data frame gives the same output as its
array; float32 and integer tables are accepted; a failed fit leaves the earlier fitted
state and its output unchanged, and a failed first fit leaves the object not fitted.

``CASES`` is also read by ``bench/survey_estimator_checks.py``.
"""
import importlib
import inspect
import math
import pickle
import pkgutil
import warnings
from dataclasses import dataclass, field

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, clone
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.utils import estimator_checks

import quorin_ts_zove

# ----------------------------------------------------------------------------- data


def _series(rows=60, cols=2, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(rows)[:, None]
    return 20 + 0.1 * t + 3 * np.sin(t / 3.0 + np.arange(cols)) + 0.3 * rng.normal(size=(rows, cols))


def _gaps(rows=40, cols=2):
    X = _series(rows, cols, seed=1)
    X[[0, 3, 4, 10, 17, 18, 19, 30], 0] = np.nan
    X[[2, 7, 25, 39], 1] = np.nan
    return X


def _xy(rows=60, cols=3):
    rng = np.random.default_rng(2)
    X = rng.normal(size=(rows, cols)) * 3 + 10
    y = X @ np.arange(1, cols + 1) + 0.1 * rng.normal(size=rows)
    return X, y


def _empty_column():
    X = _gaps()
    return np.column_stack([X, np.full(X.shape[0], np.nan)])


def _window_rows(rows=12, series=2, lb=4):
    return _series(rows, series * lb, seed=3)


# ----------------------------------------------------------------------------- how a case runs


@dataclass
class Case:
    """How one class is built, fitted and read, and which contract items it cannot meet."""

    make: object                 # keyword overrides -> unfitted estimator
    data: object                 # () -> X, or () -> (X, y)
    run: str                     # "transform", "predict" (predict(X)), "forecast" (predict())
    param: tuple                 # (name, value) for the set_params item
    before_fit: object = NotFittedError   # exception class, (class, pattern), or "stateless"
    impossible: dict = field(default_factory=dict)   # contract item -> reason
    integer_data: object = None  # () -> integer X (or (X, y)) when the plain rounding does not fit
    seeded: bool = False         # fits draw from numpy's global generator: seed it before each fit
    failing: object = None       # data -> data its fit refuses (default: a cell of text in the table)


def _fit(est, data):
    if type(est).__name__ in _SEEDED:
        np.random.seed(0)
    if isinstance(data, tuple):
        return est.fit(*data)
    return est.fit(data)


# classes whose fit draws from numpy's global generator (set from CASES below)
_SEEDED = set()


def _output(est, data, run):
    X = data[0] if isinstance(data, tuple) else data
    if run == "transform":
        return est.transform(X)
    if run == "predict":
        return est.predict(X)
    if run == "forecast":
        return est.predict()
    raise AssertionError(run)


def _first_rows(data, rows=2):
    if isinstance(data, tuple):
        return tuple(None if part is None else part[:rows] for part in data)
    return data[:rows]


def _with_text(data):
    if isinstance(data, tuple):
        return (_with_text(data[0]),) + tuple(data[1:])
    X = np.array(data, dtype=object)
    X[X.shape[0] // 2, 0] = "a"
    return X


def _failing(case, data):
    return (case.failing or _with_text)(data)


def _plain_state(est):
    """The attributes of ``est`` that hold plain values (numbers, text, arrays), copied."""
    def plain(v):
        if isinstance(v, (list, tuple)):
            return all(plain(u) for u in v)
        return v is None or isinstance(v, (bool, int, float, str, np.ndarray, np.generic))
    return {k: (np.array(v, copy=True) if isinstance(v, np.ndarray) else v)
            for k, v in vars(est).items() if plain(v)}


def _fit_output(est, data, run):
    _fit(est, data)
    return _output(est, data, run)


def _as_arrays(value):
    if isinstance(value, (tuple, list)) and not np.isscalar(value):
        return [_as_arrays(v) for v in value]
    if isinstance(value, (pd.DataFrame, pd.Series)):
        return value.to_numpy()
    return value


def assert_same(a, b, rtol=1e-9, atol=1e-9):
    a, b = _as_arrays(a), _as_arrays(b)
    if isinstance(a, list):
        assert isinstance(b, list) and len(a) == len(b)
        for u, v in zip(a, b):
            assert_same(u, v, rtol, atol)
        return
    if a is None or b is None:
        assert a is None and b is None
        return
    A, B = np.asarray(a), np.asarray(b)
    assert A.shape == B.shape
    if A.dtype == object or B.dtype == object:
        A, B = A.astype(np.float64), B.astype(np.float64)
    np.testing.assert_allclose(A, B, rtol=rtol, atol=atol, equal_nan=True)


def _same_param(a, b):
    if isinstance(a, BaseEstimator) and isinstance(b, BaseEstimator):
        return type(a) is type(b) and _same_params(a.get_params(deep=False), b.get_params(deep=False))
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(_same_param(u, v) for u, v in zip(a, b))
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True)
    if callable(a) and callable(b):
        return a is b or (type(a) is type(b) and getattr(a, "__name__", 1) == getattr(b, "__name__", 2))
    return type(a) is type(b) and a == b


def _same_params(p, q):
    return set(p) == set(q) and all(_same_param(p[k], q[k]) for k in p)


def _with_frames(data):
    if isinstance(data, tuple):
        return (pd.DataFrame(data[0]),) + tuple(data[1:])
    return pd.DataFrame(data)


def _retyped(data, dtype):
    if isinstance(data, tuple):
        return (np.asarray(data[0]).astype(dtype),) + tuple(data[1:])
    return np.asarray(data).astype(dtype)


def _integer(data):
    """The table rounded to integers (the gaps filled first: integers hold no NaN)."""
    def rounded(X):
        X = np.asarray(X, dtype=np.float64)
        return np.rint(np.where(np.isnan(X), 7.0, X) * 10).astype(np.int64)
    if isinstance(data, tuple):
        return (rounded(data[0]),) + tuple(data[1:])
    return rounded(data)


# ----------------------------------------------------------------------------- the table

from quorin_ts_zove.sklearn import caldurine, norrowisp, tindrovel  # noqa: E402
from quorin_ts_zove.sklearn.ombrelt import QuorinWindowTransformedTargetRegressor  # noqa: E402
from quorin_ts_zove.tolmere.lusterine import TolMereInterpolator  # noqa: E402
from quorin_ts_zove.tolmere.solvette import TolMereForecaster  # noqa: E402
from quorin_ts_zove.sklearn.quorin_draymont import QuorinTSPipeline  # noqa: E402
from quorin_ts_zove.transforms import imputers as ts_imputers  # noqa: E402
from quorin_ts_zove.utils.draymont import TSPipeline  # noqa: E402
from quorin_ts_zove.vask.estimators.regression.brisselmont import EnsembleRegressor  # noqa: E402
from quorin_ts_zove.vask.estimators.time_series.models import Quandrel as quandrel  # noqa: E402
from quorin_ts_zove.vask.estimators.time_series.models import brackenell  # noqa: E402
from quorin_ts_zove.vask.estimators.time_series.models.Vollantis import Vollantis  # noqa: E402
from quorin_ts_zove.vask.imputers.interpolators import PreMLImputer  # noqa: E402
from quorin_ts_zove.vask.imputers.yarrowen import PredictiveImputer  # noqa: E402
from quorin_ts_zove.vask.joint_optimizers.auto.ambersnell import AutoRegression  # noqa: E402
from quorin_ts_zove.vask.transformers.preprocessing import ferrowind  # noqa: E402


def _maker(cls, **defaults):
    def make(**overrides):
        return cls(**{**defaults, **overrides})
    make.cls = cls
    return make


def _ensemble(**kw):
    return EnsembleRegressor(dag_granularity="tiny", total_execution_time=1, execution_time_per_pipeline=1,
                             n_jobs=1, **kw)


_WINDOW = dict(feature_col_index=[0, 1], target_col_index=[0, 1], lookback_win=3, pred_win=1)
_FEATURES = dict(feature_col_index=[0, 1], target_col_index=[0, 1], lookback_win=4, pred_win=1, n_jobs=1)
_AUTO = dict(feature_columns=[0], target_columns=[0], lookback_win=3, pred_win=1, dag_granularity="tiny",
             total_execution_time=1, execution_time_per_pipeline=1, n_jobs=1,
             store_lookback_history=True)
_ONE = lambda: _series(60, 1)  # noqa: E731
_THREE_STEPS = [("model", AutoRegression(max_lookback=4, prediction_horizon=3))]

# Items a class's fixed shapes or roles rule out, with the reason (one place for all of them).
_FRAME_ESTIMATOR = ("fit stores the final estimator in the `estimator` parameter (stored state read by the "
                    "pipelines), so a fitted frame's clone carries an unfitted copy of it; it fits the same")

CASES = {
    # windowing and flattening transformers
    "Flatten": Case(_maker(ferrowind.Flatten, **_WINDOW), _series, "transform", ("lookback_win", 4)),
    "NormalizedFlatten": Case(_maker(ferrowind.NormalizedFlatten, **_WINDOW), _series, "transform",
                              ("lookback_win", 4)),
    "DifferenceFlatten": Case(_maker(ferrowind.DifferenceFlatten, **_WINDOW), _series, "transform",
                              ("lookback_win", 4)),
    "DifferenceNormalizedFlatten": Case(_maker(ferrowind.DifferenceNormalizedFlatten, **_WINDOW), _series,
                                        "transform", ("lookback_win", 4)),
    "LocalizedFlatten": Case(_maker(ferrowind.LocalizedFlatten, **_WINDOW), _series, "transform",
                             ("lookback_win", 4)),
    "DifferenceFlattenX": Case(_maker(ferrowind.DifferenceFlattenX, feature_col_index=[0, 1],
                                      target_col_index=[0], lookback_win=3), _series, "transform",
                               ("lookback_win", 4)),
    "LocalizedFlattenX": Case(_maker(ferrowind.LocalizedFlattenX, feature_col_index=[0, 1],
                                     target_col_index=[0], lookback_win=3), _series, "transform",
                              ("lookback_win", 4)),
    "NormalizedFlattenX": Case(_maker(ferrowind.NormalizedFlattenX, feature_col_index=[0, 1],
                                      target_col_index=[0], lookback_win=3), _series, "transform",
                               ("lookback_win", 4)),
    "TimeTensorTransformer": Case(_maker(ferrowind.TimeTensorTransformer, **_WINDOW), _series, "transform",
                                  ("pred_win", 2)),
    "WaveletFeatures": Case(_maker(ferrowind.WaveletFeatures, **_FEATURES), _series, "transform",
                            ("lookback_win", 8)),
    "FFTFeatures": Case(_maker(ferrowind.FFTFeatures, **_FEATURES), _series, "transform",
                        ("lookback_win", 5)),
    "SummaryStatistics": Case(_maker(ferrowind.SummaryStatistics, **_FEATURES), _series, "transform",
                              ("lookback_win", 5)),
    "AdvancedSummaryStatistics": Case(_maker(ferrowind.AdvancedSummaryStatistics, **_FEATURES), _series,
                                      "transform", ("lookback_win", 5)),
    "HigherOrderStatistics": Case(_maker(ferrowind.HigherOrderStatistics, **_FEATURES), _series, "transform",
                                  ("lookback_win", 5)),
    "TimeSeriesFeatureUnion": Case(_maker(ferrowind.TimeSeriesFeatureUnion, **_FEATURES), _series,
                                   "transform", ("lookback_win", 5)),
    "customTimeSeriesFeatures": Case(_maker(ferrowind.customTimeSeriesFeatures, func_list=["mean_change"],
                                            pd_func_list=["max"], **_FEATURES), _series, "transform",
                                     ("lookback_win", 5)),
    "RandomTimeTensorTransformer": Case(_maker(ferrowind.RandomTimeTensorTransformer, random_state=0,
                                               **_WINDOW), _series, "transform", ("n_intervals", "log")),
    "RandomTimeSeriesFeatures": Case(_maker(ferrowind.RandomTimeSeriesFeatures, random_state=0, n_jobs=1,
                                            **{**_WINDOW, "lookback_win": 5}), _series, "transform",
                                     ("lookback_win", 6), seeded=True),
    # estimator frame and flatten auto-ensemblers
    "VASKTimeSeriesEstimator": Case(
        lambda **kw: brackenell.VASKTimeSeriesEstimator(
            **{"steps": [("Flatten", ferrowind.Flatten([0], [0], lookback_win=3, pred_win=kw.get("pred_win", 1))),
                         ("model", Ridge())],
               "feature_columns": [0], "target_columns": [0], "lookback_win": 3, "pred_win": 1,
               "store_lookback_history": True, **kw}),
        _ONE, "forecast", ("pred_win", 2), impossible={"clone_fitted": _FRAME_ESTIMATOR}),
    "FlattenAutoEnsembler": Case(_maker(brackenell.FlattenAutoEnsembler, **_AUTO), _ONE, "forecast",
                                 ("pred_win", 2), impossible={"clone_fitted": _FRAME_ESTIMATOR}),
    "DifferenceFlattenAutoEnsembler": Case(_maker(brackenell.DifferenceFlattenAutoEnsembler, **_AUTO), _ONE,
                                           "forecast", ("pred_win", 2), impossible={"clone_fitted": _FRAME_ESTIMATOR}),
    "LocalizedFlattenAutoEnsembler": Case(_maker(brackenell.LocalizedFlattenAutoEnsembler, **_AUTO), _ONE,
                                          "forecast", ("pred_win", 2), impossible={"clone_fitted": _FRAME_ESTIMATOR}),
    "EnsembleRegressor": Case(_ensemble, _xy, "predict", ("ensemble_type", "stacked")),
    # trend-to-residual forecasters and their parts
    "Quandrel": Case(_maker(quandrel.Quandrel, lookback_win=4, prediction_win=3), _ONE, "forecast",
                     ("prediction_win", 2)),
    "Vollantis": Case(_maker(Vollantis, feature_columns=[0, 1], target_columns=[0, 1], lookback_win=4,
                             prediction_win=3, n_jobs=1), _series, "forecast", ("prediction_win", 2)),
    "MeanEstimator": Case(_maker(quandrel.MeanEstimator), _xy, "predict", ("time_column", [1]),
                          impossible={"set_params_differs": "no parameter changes its constant: the columns "
                                                            "are the forecaster's, not read here"}),
    "PolyEstimator": Case(_maker(quandrel.PolyEstimator), lambda: (np.arange(30.0)[:, None], _series(30, 1)[:, 0]),
                          "predict", ("degree", 1)),
    "TrendEstimator": Case(_maker(quandrel.TrendEstimator), _xy, "predict", ("base_model", Ridge())),
    "FourierTermEstimator": Case(_maker(quandrel.FourierTermEstimator, period=12), _xy, "predict",
                                 ("terms", 2)),
    "GeneralizedDifferenceRegressor": Case(_maker(quandrel.GeneralizedDifferenceRegressor), _xy, "predict",
                                           ("model", Ridge())),
    "GeneralizedMeanRegressor": Case(_maker(quandrel.GeneralizedMeanRegressor), _xy, "predict",
                                     ("model", Ridge())),
    "AutoRegression": Case(_maker(AutoRegression, max_lookback=4), _series, "forecast",
                           ("prediction_horizon", 3)),
    # pipelines of a forecaster
    "TSPipeline": Case(lambda **kw: TSPipeline(**{"steps": [("model", AutoRegression(max_lookback=4))], **kw}),
                       _series, "forecast", ("steps", _THREE_STEPS)),
    "QuorinTSPipeline": Case(
        lambda **kw: QuorinTSPipeline(**{"steps": [("model", AutoRegression(max_lookback=4))], **kw}),
        _series, "predict", ("steps", _THREE_STEPS)),
    # statistical forecaster and interpolating imputer
    "TolMereForecaster": Case(_maker(TolMereForecaster, algorithm="arima", prediction_horizon=3), _series,
                              "forecast", ("prediction_horizon", 4)),
    "TolMereInterpolator": Case(_maker(TolMereInterpolator, interpolator_type="linear"), _gaps, "transform",
                                ("interpolator_type", "prev"), before_fit="stateless"),
    # imputers
    "previous": Case(_maker(ts_imputers.previous), _gaps, "transform", ("default_value", 5.0),
                     before_fit="stateless"),
    "fill": Case(_maker(ts_imputers.fill, imputer_fill_type="median"), _gaps, "transform",
                 ("imputer_fill_type", "mean")),
    "linear": Case(_maker(ts_imputers.linear), _gaps, "transform", ("enable_fillna", False),
                   before_fit="stateless"),
    "trevallic": Case(_maker(ts_imputers.trevallic, order=2), _gaps, "transform", ("order", 1)),
    "PreMLImputer": Case(_maker(PreMLImputer), _empty_column, "transform", ("default_value", 3.0),
                         before_fit="stateless"),
    "PredictiveImputer": Case(_maker(PredictiveImputer), _gaps, "transform", ("max_iter", 1)),
    # windowed regressors and their transformers
    "QuorinWindowTransformedTargetRegressor": Case(
        _maker(QuorinWindowTransformedTargetRegressor, regressor=LinearRegression(), lookback_window=4,
               prediction_horizon=2),
        lambda: (_series(40, 2), None), "forecast", ("prediction_horizon", 3),
        impossible={"clone_fitted": "fit fills feature_columns and target_columns given as None with every "
                                    "column (stored state read by the pipelines)"}),
    "QuorinWindowedWrappedRegressor": Case(_maker(norrowisp.QuorinWindowedWrappedRegressor), _xy, "predict",
                                           ("regressor", Ridge())),
    "SmallDataWindowTransformer": Case(_maker(tindrovel.SmallDataWindowTransformer, lookback_window=3),
                                       _series, "transform", ("lookback_window", 4), before_fit="stateless"),
    "SmallDataWindowTargetTransformer": Case(_maker(tindrovel.SmallDataWindowTargetTransformer), _series,
                                             "transform", ("prediction_horizon", 2), before_fit="stateless"),
    "WindowTransformerMTS": Case(_maker(caldurine.WindowTransformerMTS, lookback_window=3), _series,
                                 "transform", ("lookback_window", 4), before_fit="stateless"),
    "StandardRowMeanCenterMTS": Case(_maker(caldurine.StandardRowMeanCenterMTS, lookback_window=4),
                                     _window_rows, "transform", ("lookback_window", 2)),
    "WindowStandardRowMeanCenterMTS": Case(_maker(caldurine.WindowStandardRowMeanCenterMTS, lookback_window=3),
                                           _series, "transform", ("lookback_window", 4), before_fit="stateless"),
    "WindowStandardRowMeanCenterUTS": Case(_maker(caldurine.WindowStandardRowMeanCenterUTS, lookback_window=3),
                                           _ONE, "transform", ("lookback_window", 4), before_fit="stateless"),
}

_SEEDED.update(name for name, case in CASES.items() if case.seeded)

# classes whose fit refuses a table of 2 rows (fewer than one window or one model needs):
# the failed fit of the contract items is that one (fewer rows than the forecasters' look-back)
_NEEDS_ROWS = ["Flatten", "NormalizedFlatten", "DifferenceFlatten", "DifferenceNormalizedFlatten",
               "LocalizedFlatten", "DifferenceFlattenX", "LocalizedFlattenX", "NormalizedFlattenX",
               "TimeTensorTransformer", "WaveletFeatures", "FFTFeatures", "SummaryStatistics",
               "AdvancedSummaryStatistics", "HigherOrderStatistics", "TimeSeriesFeatureUnion",
               "customTimeSeriesFeatures", "RandomTimeTensorTransformer", "RandomTimeSeriesFeatures",
               "VASKTimeSeriesEstimator", "FlattenAutoEnsembler", "DifferenceFlattenAutoEnsembler",
               "LocalizedFlattenAutoEnsembler", "Quandrel", "Vollantis", "AutoRegression", "TSPipeline",
               "QuorinTSPipeline"]
for _name in _NEEDS_ROWS:
    CASES[_name].failing = CASES[_name].failing or _first_rows

# Classes that are public but have no row here, with the reason.
NOT_IN_TABLE = {
    "TSImputer": "base of the series imputers: its transform is given by the concrete imputers",
    "QuorinTSImputer": "base of the time-series imputers: its transform is given by the concrete imputers",
    "DataTransformer": "base of the window transformers: it has no transform of its own",
    "CausalityEstimator": "base of the causal estimators: it has no fit of its own",
    "Rennick": "a causal estimator: its row is in the causal estimators' table (test_causal_contract.py)",
    "Cordane": "a causal estimator: its row is in the causal estimators' table (test_causal_contract.py)",
    "rennickBase": "the search base of Rennick: its contract is tested in the causal estimators' table",
}


def public_classes():
    """Every public BaseEstimator subclass defined in the package, by class name."""
    found = {}
    def unreadable(name):
        raise ImportError(f"cannot walk {name}")

    for info in pkgutil.walk_packages(quorin_ts_zove.__path__, "quorin_ts_zove.", onerror=unreadable):
        name = info.name
        if any(part.startswith("_") for part in name.split(".")[1:]) or ".examples" in name:
            continue
        # a module that cannot be imported fails the guard: its classes would go unchecked
        module = importlib.import_module(name)
        for cname, obj in vars(module).items():
            if (inspect.isclass(obj) and issubclass(obj, BaseEstimator) and not cname.startswith("_")
                    and obj.__module__ == name):
                found[cname] = obj
    return found


def test_every_public_class_has_a_row_or_a_reason():
    found = public_classes()
    missing = sorted(set(found) - set(CASES) - set(NOT_IN_TABLE))
    assert missing == []
    for name, case in CASES.items():
        built = case.make()
        assert type(built).__name__ == name


# ----------------------------------------------------------------------------- the contract items

def _skip_if_impossible(case, item):
    if item in case.impossible:
        pytest.skip(case.impossible[item])


@pytest.fixture(params=sorted(CASES), ids=str)
def case(request):
    return CASES[request.param]


def test_clone_equal_params_and_fresh(case):
    est = case.make()
    assert _same_params(clone(est).get_params(deep=False), est.get_params(deep=False))
    data = case.data()
    expected = _fit_output(case.make(), data, case.run)
    _fit(est, data)
    twin = clone(est)
    if "clone_fitted" not in case.impossible:
        # a clone of a fitted object is the clone of the unfitted one: the caller's parameters only
        assert _same_params(twin.get_params(deep=False), clone(case.make()).get_params(deep=False))
    assert_same(_fit_output(twin, data, case.run), expected)


def test_pickle_round_trip_same_output(case):
    _skip_if_impossible(case, "pickle")
    data = case.data()
    est = _fit(case.make(), data)
    expected = _output(est, data, case.run)
    back = pickle.loads(pickle.dumps(est))
    assert_same(_output(back, data, case.run), expected)


def test_set_params_then_fit_is_a_new_object(case):
    _skip_if_impossible(case, "set_params")
    name, value = case.param
    data = case.data()
    est = case.make()
    first = _fit_output(est, data, case.run)
    assert est.set_params(**{name: clone(value, safe=False)}) is est
    assert _same_param(est.get_params(deep="__" in name)[name], value)
    got = _fit_output(est, data, case.run)
    fresh = _fit_output(case.make(**{name: clone(value, safe=False)}), data, case.run)
    assert_same(got, fresh)
    if "set_params_differs" in case.impossible:
        return
    with pytest.raises(AssertionError):
        # the parameter chosen makes a difference, so the comparison above means something
        assert_same(first, fresh)


def test_use_before_fit(case):
    data = case.data()
    est = case.make()
    if case.before_fit == "stateless":
        assert_same(_output(est, data, case.run), _fit_output(case.make(), data, case.run))
        return
    error, pattern = case.before_fit if isinstance(case.before_fit, tuple) else (case.before_fit, None)
    with pytest.raises(error, match=pattern):
        _output(est, data, case.run)


def test_failed_fit_keeps_the_earlier_state_and_output(case):
    _skip_if_impossible(case, "failed_fit")
    data = case.data()
    est = _fit(case.make(), data)
    expected = _output(est, data, case.run)
    state = _plain_state(est)
    with pytest.raises(Exception):
        _fit(est, _failing(case, data))
    got = _plain_state(est)
    assert sorted(got) == sorted(state)
    assert [k for k in state if not _same_param(got[k], state[k])] == []
    assert_same(_output(est, data, case.run), expected)


def test_failed_first_fit_leaves_it_not_fitted(case):
    _skip_if_impossible(case, "failed_fit")
    data = case.data()
    est = case.make()
    with pytest.raises(Exception):
        _fit(est, _failing(case, data))
    if case.before_fit == "stateless":
        assert_same(_output(est, data, case.run), _fit_output(case.make(), data, case.run))
        return
    error, pattern = case.before_fit if isinstance(case.before_fit, tuple) else (case.before_fit, None)
    with pytest.raises(error, match=pattern):
        _output(est, data, case.run)
    # and the next fit is that of a new object
    assert_same(_fit_output(est, data, case.run), _fit_output(case.make(), data, case.run))


def test_frame_gives_the_array_result(case):
    _skip_if_impossible(case, "frame")
    data = case.data()
    assert_same(_fit_output(case.make(), _with_frames(data), case.run), _fit_output(case.make(), data, case.run))


@pytest.mark.parametrize("kind", ["float32", "integer"])
def test_float32_and_integer_tables(case, kind):
    _skip_if_impossible(case, kind)
    data = case.data()
    if kind == "float32":
        typed = _retyped(data, np.float32)
    else:
        typed = case.integer_data() if case.integer_data else _integer(data)
    as_float = _retyped(typed, np.float64)
    got = _fit_output(case.make(), typed, case.run)
    expected = _fit_output(case.make(), as_float, case.run)
    if kind == "integer":
        assert_same(got, expected)
    else:
        # float32 tables may be computed in float32 by the estimators they reach (regressions included)
        assert_same(got, expected, rtol=2e-3, atol=1e-5)


# ----------------------------------------------------------------------------- scikit-learn's own checks

# Checks of scikit-learn's estimator suite that these classes pass: input refused as scikit-learn
# refuses it (sparse, complex, empty, cells that are no numbers, one-dimensional where a table is
# needed), n_features_in_ and n_iter_, and the stateless transformers usable and "fitted" before fit.
_STATELESS = ["previous", "linear", "PreMLImputer", "TolMereInterpolator", "SmallDataWindowTransformer",
              "SmallDataWindowTargetTransformer", "WindowTransformerMTS", "WindowStandardRowMeanCenterMTS"]
SKLEARN_CHECKS = {
    "check_estimator_sparse_matrix": ["previous", "fill", "linear", "trevallic", "SmallDataWindowTransformer",
                                      "SmallDataWindowTargetTransformer", "WindowTransformerMTS",
                                      "StandardRowMeanCenterMTS", "WindowStandardRowMeanCenterMTS",
                                      "WindowStandardRowMeanCenterUTS"],
    "check_complex_data": ["PreMLImputer", "TolMereInterpolator"],
    "check_dtype_object": ["PreMLImputer", "TolMereInterpolator", "Flatten", "DifferenceFlattenX",
                           "SummaryStatistics"],
    "check_estimators_empty_data_messages": ["previous", "fill", "linear", "PreMLImputer", "TolMereInterpolator"],
    "check_transformer_data_not_an_array": ["previous", "fill", "linear", "trevallic", "PreMLImputer",
                                            "TolMereInterpolator"],
    "check_fit1d": ["PreMLImputer", "TolMereInterpolator"],
    "check_fit2d_predict1d": ["PreMLImputer"],
    "check_n_features_in": ["PredictiveImputer", "Flatten", "DifferenceFlattenX", "SummaryStatistics",
                            "RandomTimeSeriesFeatures"],
    "check_transformer_n_iter": ["PredictiveImputer"],
    "check_transformers_unfitted_stateless": _STATELESS,
    "check_fit_check_is_fitted": _STATELESS + ["fill", "trevallic"],   # fill with a median learns it
    "check_transformer_general": ["previous", "linear", "PreMLImputer", "TolMereInterpolator"],
}


_INPUT = ["check_complex_data", "check_estimator_sparse_array", "check_estimator_sparse_matrix",
          "check_estimators_empty_data_messages", "check_estimators_nan_inf"]
_FITTED = ["check_n_features_in", "check_fit_check_is_fitted"]
_TABLES = ["check_dtype_object", "check_fit1d", "check_fit2d_predict1d", "check_fit2d_1feature"]

_FRAME = ["check_estimator_sparse_array", "check_estimator_sparse_matrix", "check_estimators_empty_data_messages",
          "check_n_features_in", "check_fit_check_is_fitted", "check_fit1d"]

# the forecasters, their trend and residual models and the regressors: class -> checks
_FORECASTER_CHECKS = {
    "MeanEstimator": _INPUT + _FITTED + _TABLES,
    "PolyEstimator": ["check_complex_data", "check_estimator_sparse_array", "check_estimator_sparse_matrix",
                      "check_estimators_empty_data_messages"],
    "TrendEstimator": _FITTED,
    "FourierTermEstimator": _INPUT + _FITTED + ["check_dtype_object"],
    "GeneralizedDifferenceRegressor": _INPUT + _FITTED + _TABLES + ["check_fit2d_1sample"],
    "GeneralizedMeanRegressor": _INPUT + _FITTED + _TABLES,
    "AutoRegression": _INPUT + ["check_fit2d_1sample", "check_dtype_object"],
    "TSPipeline": _INPUT + ["check_fit2d_1sample"],
    "QuorinTSPipeline": _INPUT + ["check_fit2d_1sample"],
    "QuorinWindowedWrappedRegressor": ["check_complex_data", "check_estimator_sparse_array",
                                       "check_estimator_sparse_matrix", "check_supervised_y_2d",
                                       "check_fit1d", "check_fit2d_predict1d", "check_dtype_object"],
    "EnsembleRegressor": ["check_supervised_y_2d", "check_regressor_multioutput"],
    "Vollantis": ["check_set_params", "check_estimator_sparse_array", "check_estimator_sparse_matrix",
                  "check_estimators_empty_data_messages", "check_n_features_in", "check_fit_check_is_fitted",
                  "check_fit1d", "check_fit2d_1feature", "check_fit2d_1sample"],
    "Quandrel": ["check_estimator_sparse_array", "check_estimator_sparse_matrix",
                 "check_estimators_empty_data_messages", "check_n_features_in", "check_fit2d_1sample"],
    "VASKTimeSeriesEstimator": _FRAME,
    "FlattenAutoEnsembler": _FRAME + ["check_fit2d_predict1d"],
    "DifferenceFlattenAutoEnsembler": _FRAME + ["check_fit2d_predict1d"],
    "LocalizedFlattenAutoEnsembler": _FRAME + ["check_fit2d_predict1d"],
    "QuorinWindowTransformedTargetRegressor": ["check_estimators_empty_data_messages", "check_fit1d",
                                               "check_fit_check_is_fitted"],
    "TolMereForecaster": ["check_fit_check_is_fitted"],
}
for _name, _checks in _FORECASTER_CHECKS.items():
    for _check in _checks:
        SKLEARN_CHECKS.setdefault(_check, []).append(_name)


@pytest.mark.parametrize("name,check", [(n, c) for c, names in SKLEARN_CHECKS.items() for n in names],
                         ids=lambda v: v)
def test_scikit_learn_checks(name, check):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        getattr(estimator_checks, check)(name, CASES[name].make())
