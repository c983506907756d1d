import copy
import math
import pickle
import re
import threading
import tracemalloc
import types
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.linear_model import LinearRegression

from quorin_ts_zove.utils.messages.messages import Messages
from quorin_ts_zove.vask.estimators.time_series.models import brackenell
from quorin_ts_zove.vask.estimators.time_series.models.brackenell import (
    VASKTimeSeriesEstimator, DifferenceFlattenAutoEnsembler, FlattenAutoEnsembler)
from quorin_ts_zove.vask.transformers.preprocessing.ferrowind import (
    Flatten, LocalizedFlatten, DifferenceFlatten, DifferenceFlattenX, DifferenceNormalizedFlatten)

from sklearn.base import BaseEstimator


class Persist(BaseEstimator):
    """Predicts the newest ``width`` values of each model row, repeated ``horizon`` times.

    Behind ``Flatten`` with the target columns as the only feature columns this is
    the persistence forecast: the prediction for row i is row i - 1.  With
    ``zero`` set it predicts zeros (behind ``DifferenceFlatten`` the inverse then
    adds the window's last value back: persistence again).
    """

    def __init__(self, width=1, horizon=1, zero=False, record=False):
        self.width = width
        self.horizon = horizon
        self.zero = zero
        self.record = record

    def fit(self, X, y=None):
        self.fit_X_ = np.asarray(X)
        self.fit_y_ = None if y is None else np.asarray(y)
        self.seen_ = []
        return self

    def predict(self, X):
        X = np.asarray(X, dtype=float)
        if self.record:
            self.seen_.append(X.copy())
        out = np.tile(X[:, X.shape[1] - self.width:], self.horizon)
        return np.zeros_like(out) if self.zero else out


def msg(mid, *args):
    return Messages.get_message(*args, message_id=mid)


def frame(fc=(0,), tc=(0,), L=3, h=1, est=None, step=None, **kw):
    fc, tc = list(fc), list(tc)
    step = step if step is not None else Flatten(feature_col_index=fc, target_col_index=tc,
                                                 lookback_win=L, pred_win=h)
    est = est if est is not None else Persist(width=len(tc), horizon=h)
    return VASKTimeSeriesEstimator([("Flatten", step), ("model", est)], fc, tc, lookback_win=L,
                                   pred_win=h, **kw)


# ----------------------------------------------------------------------------
# construction, steps
# ----------------------------------------------------------------------------

def test_construction_defaults_shared_list_and_estimator_keyword():
    steps = [("Flatten", Flatten([0], [0])), ("model", LinearRegression())]
    a = VASKTimeSeriesEstimator(steps, [0, 1], [0])
    assert (a.lookback_win, a.pred_win, a.time_column, a.multistep_prediction_win) == (5, 1, -1, 1)
    assert a.data_transformation_scheme is None and a.algorithm == "_None"
    assert a.steps is steps and a.cv is None and a.transformer_steps is None and a.is_automate_run
    with pytest.raises(AttributeError):
        a.estimator
    b = VASKTimeSeriesEstimator(steps, [0], [0], [7])  # fourth positional is look_ahead_fcolumns
    assert b.look_ahead_fcolumns == [7] and b.lookback_win == 5
    shared = VASKTimeSeriesEstimator(steps, [0], [0]).look_ahead_fcolumns
    assert a.look_ahead_fcolumns is shared
    assert a.scoring is b.scoring
    est = LinearRegression()
    c = VASKTimeSeriesEstimator(steps, [0], [0], estimator=est, other=1,
                                data_transformation_scheme="mean_division_log")
    assert c.estimator is est and not hasattr(c, "other")
    assert c.algorithm == "_mean_division_log"
    steps.append(("extra", LinearRegression()))
    assert len(a.steps) == 3 and list(a.named_steps) == ["Flatten", "model"]


@pytest.mark.parametrize("steps, error, text", [
    ([("model", LinearRegression())], Exception, msg("QUORINTSLIBS0043E")),
    ([("Flatten", Flatten([0], [0])), ("model", object())], Exception, msg("QUORINTSLIBS0044E")),
    ([], IndexError, None),
])
def test_fit_rejects_bad_steps(steps, error, text):
    est = VASKTimeSeriesEstimator(steps, [0], [0], lookback_win=2)
    with pytest.raises(error) as info:
        est.fit(np.ones((6, 1)))
    if text:
        assert str(info.value) == text
    assert est.transformer_steps is None


class _Single:
    """Step without fit_transform whose transform returns one array."""

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return np.asarray(X) * 2


class _Triple:
    def fit_transform(self, X, y=None):
        return self.transform(X)

    def transform(self, X):
        return np.asarray(X) + 1, np.asarray(X)[:, 0], "dropped"


class _AsList:
    def fit_transform(self, X, y=None):
        return [X, X]

    transform = fit_transform


def test_data_flow_through_steps():
    X = np.arange(6.0).reshape(3, 2)
    est = VASKTimeSeriesEstimator([("a", _Single()), ("m", LinearRegression())], [0], [0])
    est._init_transformer_and_estimator()
    Xt, yt = est._data_fit_transform(X, "y")
    assert np.array_equal(Xt, X * 2) and yt == "y"
    assert est._data_transform(X)[1] is None
    est = VASKTimeSeriesEstimator([("a", _Triple()), ("m", LinearRegression())], [0], [0])
    est._init_transformer_and_estimator()
    Xt, yt = est._data_transform(X)
    assert np.array_equal(Xt, X + 1) and np.array_equal(yt, X[:, 0])
    est = VASKTimeSeriesEstimator([("a", _AsList()), ("m", LinearRegression())], [0], [0])
    est._init_transformer_and_estimator()
    Xt, yt = est._data_fit_transform(X, None)
    assert isinstance(Xt, list) and yt is None


def test_init_time_optimization_keeps_the_held_estimator(ramp):
    held = Persist()
    est = frame(init_time_optimization=True, estimator=held)
    est.fit(ramp[:, :1])
    assert est.estimator is held and hasattr(held, "fit_X_")
    assert not hasattr(est.steps[-1][1], "fit_X_")
    # Without a held estimator the last step's object is fitted.
    est = frame(init_time_optimization=True)
    est.fit(ramp[:, :1])
    assert est.estimator is est.steps[-1][1]


def test_adjust_indices_repoints_steps():
    X = np.random.default_rng(0).random((20, 3))
    d = DifferenceFlattenAutoEnsembler([0, 1], [0, 1], 2, 1, dag_granularity="tiny")
    d.fit(X)
    d._adjust_indices(target_columns=[0, 1], feature_columns=[0, 1, 2])
    step = d.transformer_steps[0]
    assert d.feature_columns == [0, 1, 2] and step.feature_col_index == [0, 1]
    assert step.target_col_index == [0, 1]
    with pytest.raises(RuntimeError, match="Should not call adjust_indices on an exogenous pipeline"):
        d._adjust_indices(target_columns=[0, 1], feature_columns=[0, 1])
    f = FlattenAutoEnsembler([0, 1], [0, 1], 2, 1, dag_granularity="tiny", look_ahead_fcolumns=[])
    f.fit(X)
    f._adjust_indices(target_columns=[0, 1], feature_columns=[0, 1, 2])
    assert f.transformer_steps[0].feature_col_index == [0, 1, 2]


# ----------------------------------------------------------------------------
# data transformation schemes and their inverses
# ----------------------------------------------------------------------------

SCHEMES = ["log", "sqrt", "reciprocal", "anscombe", "fisher", "mean_division",
           "mean_substraction", "mean_division_log", "mean_substraction_log"]


@pytest.mark.parametrize("scheme", SCHEMES)
def test_scheme_round_trip_on_target_columns(scheme):
    rng = np.random.default_rng(1)
    X = rng.uniform(0.1, 0.9, size=(8, 3))
    est = frame(fc=[0, 1, 2], tc=[2, 0], data_transformation_scheme=scheme)
    Z = est._input_data_transformation(X)
    assert Z is not X and Z.dtype == np.float64 and Z.shape == X.shape
    assert not np.allclose(Z, X)
    # Predictions arrive in target order, k values a step.
    back = est._output_data_transformation(Z[:, [2, 0]].reshape(4, 4))
    assert np.allclose(back.reshape(-1, 2), X[:, [2, 0]])


@pytest.mark.parametrize("scheme, values, expected", [
    ("log", [0.0, 1.0, -1.0], [0.0, math.log(2), -math.log(2)]),
    ("fisher", [1.0, 5.0, -3.0], [math.atanh(0.99999999), math.atanh(0.99999999), -math.atanh(0.99999999)]),
    ("mean_division", [0.0, 0.0, 0.0], [0.0, 0.0, 0.0]),
    ("mean_division_log", [2.0, 4.0, 6.0], [math.log(1.5), math.log(2), math.log(2.5)]),
    ("reciprocal", [1.0, 0.0, 3.0], [0.5, 1.0, 0.25]),
])
def test_scheme_worked_values(scheme, values, expected):
    est = frame(data_transformation_scheme=scheme)
    Z = est._input_data_transformation(np.array(values).reshape(-1, 1))
    assert np.allclose(Z[:, 0], expected)
    if scheme == "mean_division":
        assert est.mean_clm.tolist() == [1.0]
    if scheme == "mean_division_log":
        assert est.mean_clm.tolist() == [4.0]
        assert np.isclose(est._output_data_transformation(np.array([math.log(2.5)]))[0], 6.0)


def test_scheme_used_columns_and_passthrough():
    X = np.array([[1, 2, 3], [4, 5, 6]])  # integers
    est = frame(fc=[0, 2], tc=[2], data_transformation_scheme="mean_substraction")
    Z = est._input_data_transformation(X)
    assert est.mean_clm_index == [0, 2] and Z.dtype == np.float64
    assert Z[:, 1].tolist() == [2.0, 5.0] and Z[:, 0].tolist() == [-1.5, 1.5]
    assert X.tolist() == [[1, 2, 3], [4, 5, 6]]
    none = frame()
    assert none._input_data_transformation(X) is X
    import pandas as pd
    df = pd.DataFrame(X)
    assert frame(data_transformation_scheme="log")._input_data_transformation(df) is df
    y = [1, 2]
    assert frame(data_transformation_scheme="bogus")._output_data_transformation(np.ones(2)).tolist() == [1, 1]
    assert frame(data_transformation_scheme="log")._output_data_transformation(y) is y


def test_mean_inverse_pairs_each_target_with_its_own_column():
    # Feature column 0 is not a target: the target (column 1) must come back on its own scale.
    X = np.column_stack([np.full(6, 100.0), np.arange(1.0, 7.0)])
    est = frame(fc=[0, 1], tc=[1], data_transformation_scheme="mean_division")
    Z = est._input_data_transformation(X)
    assert np.allclose(est._output_data_transformation(Z[:, 1]), X[:, 1])
    est = frame(fc=[0, 1, 2], tc=[2, 0], data_transformation_scheme="mean_substraction")
    X3 = np.arange(12.0).reshape(4, 3) * [1, 10, 100]
    Z = est._input_data_transformation(X3)
    assert np.allclose(est._output_data_transformation(Z[:, [2, 0]]), X3[:, [2, 0]])


@pytest.mark.parametrize("scheme", ["mean_division", "mean_substraction_log"])
@pytest.mark.parametrize("strategy, mpw", [(None, 1), ("recursive", 3)])
def test_mean_schemes_leave_the_rows_to_forecast_out_of_the_means(scheme, strategy, mpw):
    # A level series: a model that predicts its training mean must forecast the level,
    # not the level pulled down by the zero rows appended for the steps to forecast.
    from sklearn.dummy import DummyRegressor
    X = np.full((30, 1), 100.0)
    est = frame(L=4, est=DummyRegressor(), data_transformation_scheme=scheme,
                multistep_prediction_strategy=strategy, multistep_prediction_win=mpw).fit(X)
    out = est.predict(X[-4:]).astype(float)
    assert out.shape == (mpw, 1) and np.allclose(out, 100.0)
    assert not hasattr(est, "_forecast_placeholder_rows")
    ens = frame(L=4, est=_ens(), data_transformation_scheme=scheme).fit(X + np.arange(30.0)[:, None] % 2)
    bounds = ens.predict_proba(X[-4:])
    assert np.allclose(bounds.mean(axis=-1), 100.5, atol=0.6)


@pytest.mark.parametrize("scheme", ["Log", "mean_subtraction", "mean_substraction_Log", 3])
def test_unknown_scheme_raises(scheme):
    est = frame(data_transformation_scheme=scheme)
    with pytest.raises(Exception, match="QUORINTSLIBS0042E") as info:
        est._input_data_transformation(np.ones((3, 1)))
    assert str(info.value) == msg("QUORINTSLIBS0042E")


@pytest.mark.parametrize("table, resolved", [
    ([[1.0, 2.0], [3.0, 4.0]], "log"),
    ([[1.0, 2.0], [3.0, 0.0]], None),
    ([[1.0, np.nan], [3.0, 4.0]], "log"),
    (np.empty((0, 2)), "log"),
])
def test_auto_scheme_resolves_once(table, resolved):
    est = frame(fc=[0], tc=[0], data_transformation_scheme="auto")
    est._input_data_transformation(np.asarray(table))
    assert est.data_transformation_scheme == resolved and est.algorithm == "_auto"
    est._input_data_transformation(-np.ones((2, 2)))
    assert est.data_transformation_scheme == resolved


def test_log_scheme_forecast_is_back_on_input_scale(ramp):
    est = frame(data_transformation_scheme="log").fit(ramp[:, :1])
    out = est.predict_sliding_window(ramp[:, :1])
    assert np.allclose(out[3:, 0].astype(float), ramp[2:-1, 0])


# ----------------------------------------------------------------------------
# look-back history
# ----------------------------------------------------------------------------

def test_lookback_history_store_and_join():
    X = np.arange(40.0).reshape(10, 4)
    est = frame(fc=[0, 1, 2], tc=[0], L=3, h=2, store_lookback_history=True)
    est.look_ahead_fcolumns = [3]
    X[8, 3] = np.nan
    est._store_lookback_history_X(X)
    assert np.array_equal(est.lookback_data_X[:, :3], X[7:, :3])
    assert est.look_ahead_mean.tolist() == [[(31 + 39) / 2]] * 2
    out = est._add_lookback_history_to_X(None)
    out[:] = 0
    assert np.array_equal(est.lookback_data_X[:, 0], [28, 32, 36])
    new = np.ones((4, 4))
    joined = est._add_lookback_history_to_X(new)
    assert joined.shape == (7, 4) and np.array_equal(joined[3:], new)
    assert est._add_lookback_history_to_X(np.ones((1, 4))).shape == (4, 4)
    with pytest.raises(Exception, match="QUORINTSLIBS0055E"):
        est._add_lookback_history_to_X(np.ones((2, 3)))
    est.lookback_win = [2, 5, 3]
    est._store_lookback_history_X(X)
    assert est.lookback_data_X.shape == (5, 4)


def test_lookback_history_edge_settings():
    X = np.arange(20.0).reshape(5, 4)
    est = frame(L=0, store_lookback_history=True)
    est._store_lookback_history_X(X)
    assert est.lookback_data_X is None and not hasattr(est, "look_ahead_mean")
    assert est._add_lookback_history_to_X(None) is None
    assert est._add_lookback_history_to_X(X) is X
    est.lookback_win = 2  # a positive look-back after a fit that stored nothing
    with pytest.raises(Exception, match="QUORINTSLIBS0055E"):
        est._add_lookback_history_to_X(None)
    off = frame()
    for method in (off._store_lookback_history_X, off._add_lookback_history_to_X):
        with pytest.raises(Exception) as info:
            method(X)
        assert str(info.value) == msg("QUORINTSLIBS0045E")


# ----------------------------------------------------------------------------
# multivariate column encoding
# ----------------------------------------------------------------------------

@pytest.mark.parametrize("step, T, n, expected", [
    (LocalizedFlatten([0, 1, 2], [0, 1, 2]), 3, 6, [[1, 0, 0], [0, 1, 0], [0, 0, 1]] * 2),
    (LocalizedFlatten([0, 1], [0, 1]), 2, 5, [[1, 0], [0, 1], [1, 0], [0, 1], [0, 0]]),
    (DifferenceNormalizedFlatten([0, 1], [0, 1]), 2, 2, [[1, 0], [0, 1]]),
    (LocalizedFlatten([0, 1], [0, 1]), 2, 0, np.empty((0, 2))),
])
def test_column_encoding_block(step, T, n, expected):
    est = frame(fc=range(T), tc=range(T), step=step)
    est.transformer_steps = [step]
    Xt = np.ones((n, 4))
    out = est._multi_variate_col_encoder(Xt)
    assert out.shape == (n, 4 + T) and np.array_equal(out[:, 4:], np.asarray(expected))
    assert np.array_equal(Xt, np.ones((n, 4)))


@pytest.mark.parametrize("step, T", [
    (Flatten([0, 1], [0, 1]), 2),
    (DifferenceFlattenX([0, 1], [0, 1]), 2),
    (LocalizedFlatten([0], [0]), 1),
])
def test_column_encoding_skipped(step, T):
    est = frame(fc=range(T), tc=range(T), step=step)
    est.transformer_steps = [step]
    Xt = np.ones((4, 3))
    assert est._multi_variate_col_encoder(Xt) is Xt


def test_column_encoding_reaches_fit_predict_and_score(ramp):
    est = frame(fc=[0, 1], tc=[0, 1], step=LocalizedFlatten([0, 1], [0, 1], lookback_win=3),
                est=LinearRegression(), multivariate_column_encoding=True)
    est.fit(ramp[:, :2])
    assert est.estimator.n_features_in_ == 3 + 2
    last = est.predict(ramp[-3:, :2])
    assert np.allclose(last.astype(float), [[22, 32]])
    assert est.score(ramp[:, :2]) == pytest.approx(0, abs=1e-9)


# ----------------------------------------------------------------------------
# fitting
# ----------------------------------------------------------------------------

@pytest.mark.parametrize("rows, test_size", [(13, 3), (6, 0), (23, 6)])
def test_fit_default_splitter(rows, test_size):
    est = frame()
    assert est.fit(np.arange(rows, dtype=float).reshape(-1, 1)) is est
    assert est.cv.n_test_size == test_size
    keep = est.cv
    est.fit(np.arange(30.0).reshape(-1, 1))
    assert est.cv is keep


def test_display_transformations_and_preset_splitter(ramp):
    est = frame(fc=[0, 1], tc=[1], L=2, h=1, data_transformation_scheme="auto")
    splitter = object()
    assert est.set_cross_validation(splitter) is est
    est.fit(ramp)
    held = est.estimator
    Xt, yt = est._display_transformations(ramp[:5])
    assert est.data_transformation_scheme == "log" and est.cv is splitter and est.estimator is held
    assert Xt.shape == (3, 4) and np.allclose(yt[:, 0], np.log1p(ramp[2:5, 1]))


class _DL(Persist):
    is_dl_model = True

    def __init__(self, width=1, horizon=1, zero=False, record=False, input_dimension=(30, 4)):
        super().__init__(width, horizon, zero, record)
        self.input_dimension = input_dimension


@pytest.mark.parametrize("dim, expected", [((30, 4), (3, 4)), ((30,), (3,))])
def test_fit_sets_input_dimension_of_deep_models(ramp, dim, expected):
    est = frame(est=_DL(input_dimension=dim)).fit(ramp[:, :1])
    assert est.estimator.input_dimension == expected


class _Fragile(Persist):
    """Keeps the mean of the targets, then refuses fewer than ``min_rows`` model rows."""

    def __init__(self, width=1, horizon=1, min_rows=0):
        super().__init__(width=width, horizon=horizon)
        self.min_rows = min_rows

    def fit(self, X, y=None):
        super().fit(X, y)
        self.level_ = float(np.mean(y))
        if len(X) < self.min_rows:
            raise ValueError("too few model rows")
        return self

    def predict(self, X):
        return super().predict(X) + self.level_


def _long_ramp():
    return np.column_stack([np.arange(60.0), 100 + np.sin(np.arange(60.0))])


@pytest.mark.parametrize("failing", [
    lambda X: X[:3],                                # too few rows for one window: the step refuses
    lambda X: X[:8],                                # the final estimator refuses, after writing
    lambda X: np.where(np.arange(60)[:, None] == 58, np.nan, X),  # a gap the step refuses
], ids=["step", "estimator", "gap"])
@pytest.mark.parametrize("kw", [
    {},
    {"data_transformation_scheme": "auto"},
    {"data_transformation_scheme": "mean_division", "h": 2},
    {"multivariate_column_encoding": True, "step": "localized"},
])
def test_failed_fit_keeps_the_earlier_fit(failing, kw):
    kw = dict(kw)
    h = kw.pop("h", 1)
    width = 2
    if kw.pop("step", None):
        kw["step"] = LocalizedFlatten(feature_col_index=[0, 1], target_col_index=[0, 1], lookback_win=3,
                                      pred_win=h)
        width = 1  # one stacked row per series
    X = _long_ramp()
    est = frame(fc=[0, 1], tc=[0, 1], h=h, est=_Fragile(width=width, horizon=h, min_rows=12),
                store_lookback_history=True, **kw).fit(X)
    forecast, window = est.predict(), est.predict(X[:20])
    bound = ("steps", "named_steps", "estimator", "transformer_steps", "scoring")
    kept = {k: copy.deepcopy(v) for k, v in vars(est).items() if k not in bound}
    level, step_state = est.estimator.level_, copy.deepcopy(vars(est.steps[0][1]))
    with pytest.raises(Exception):
        est.fit(failing(X))
    assert set(vars(est)) == set(kept) | set(bound)
    for k, v in kept.items():
        assert type(vars(est)[k]) is type(v)
        if isinstance(v, np.ndarray):
            np.testing.assert_array_equal(vars(est)[k], v)
        elif isinstance(v, (str, int, float, list, tuple, type(None))):
            assert vars(est)[k] == v
    assert est.estimator.level_ == level
    assert vars(est.steps[0][1]).keys() == step_state.keys()
    np.testing.assert_array_equal(est.predict(), forecast)
    np.testing.assert_array_equal(est.predict(X[:20]), window)


@pytest.mark.parametrize("failing", [lambda X: X[:3], lambda X: X[:8]], ids=["step", "estimator"])
def test_failed_first_fit_leaves_it_unfitted(failing):
    from sklearn.exceptions import NotFittedError
    from sklearn.utils.validation import check_is_fitted
    X = _long_ramp()
    fragile = _Fragile(width=2, min_rows=12)
    est = frame(fc=[0, 1], tc=[0, 1], est=fragile, store_lookback_history=True,
                data_transformation_scheme="auto")
    with pytest.raises(Exception):
        est.fit(failing(X))
    assert est.transformer_steps is None and est.data_transformation_scheme == "auto"
    assert not hasattr(est, "estimator") and not hasattr(est, "lookback_data_X")
    assert not hasattr(fragile, "level_")
    with pytest.raises(NotFittedError):
        check_is_fitted(est)
    for X_given in (None, X[:20]):
        with pytest.raises(NotFittedError):
            est.predict(X_given)
    fresh = frame(fc=[0, 1], tc=[0, 1], est=_Fragile(width=2, min_rows=12), store_lookback_history=True,
                  data_transformation_scheme="auto").fit(X)
    np.testing.assert_array_equal(est.fit(X).predict(), fresh.predict())
    assert est.estimator is fragile


class _Tabled(Persist):
    """Persistence with a table of the caller's (or an estimator holding one) among its
    parameters; its fit refuses when ``fail`` is set."""

    def __init__(self, table=None, inner=None, fail=False):
        super().__init__()
        self.table = table
        self.inner = inner
        self.fail = fail

    def fit(self, X, y=None):
        super().fit(X, y)
        if self.inner is not None:
            self.inner.fit(X, y)
        if self.fail:
            raise ValueError("refused")
        return self


@pytest.mark.parametrize("nested", [False, True], ids=["parameter", "parameter of a parameter"])
def test_a_failed_fit_leaves_the_callers_table_alone(ramp, nested):
    table = pd.DataFrame({"a": np.arange(500_000.0), "b": np.ones(500_000)})  # 8 MB
    column = table["a"]  # a view that follows the table
    model = _Tabled(inner=_Tabled(table=table)) if nested else _Tabled(table=table)
    holder = model.inner if nested else model
    est = frame(est=model, store_lookback_history=True).fit(ramp)
    forecast = est.predict()
    holder.set_params(fail=True)
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match="refused"):
            est.fit(ramp)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 2_000_000  # no copy of the table is made to keep the earlier state
    assert holder.table is table
    table.loc[1, "a"] = 77.0
    assert column.iloc[1] == 77.0
    np.testing.assert_array_equal(est.predict(), forecast)


class _Buffered(Persist):
    """Persistence with a work buffer beside a lock in a helper object; a refit writes into
    the buffer and fails."""

    def fit(self, X, y=None):
        if hasattr(self, "helper_"):
            self.helper_.buf[...] = 5.0
            self.fit_X_[...] = 0.0
            raise RuntimeError("diverged")
        self.helper_ = types.SimpleNamespace(lock=threading.Lock(), buf=np.zeros(3))
        return super().fit(X, y)


@pytest.mark.parametrize("as_errors", [False, True], ids=["warned", "warnings as errors"])
def test_a_helper_with_a_lock_is_kept_attribute_by_attribute(ramp, as_errors):
    est = frame(est=_Buffered(), store_lookback_history=True).fit(ramp)
    helper, forecast, window = est.estimator.helper_, est.predict(), est.predict(ramp[:6])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("error" if as_errors else "always")
        with pytest.raises(RuntimeError, match="diverged"):  # the fit's own error, either way
            est.fit(ramp)
    said = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    if not as_errors:
        assert len(said) == 1 and re.search(r"SimpleNamespace\.lock .*could not be kept", said[0])
    assert est.estimator.helper_.lock is helper.lock
    np.testing.assert_array_equal(est.estimator.helper_.buf, np.zeros(3))
    np.testing.assert_array_equal(est.predict(), forecast)
    np.testing.assert_array_equal(est.predict(ramp[:6]), window)


def test_fit_targets_come_from_the_step(ramp):
    est = frame(fc=[0, 1], tc=[1], L=2, h=2).fit(ramp)
    assert np.array_equal(est.estimator.fit_y_[0], [22, 23])
    est = VASKTimeSeriesEstimator([("s", _Single()), ("m", Persist())], [0], [0]).fit(ramp)
    assert est.estimator.fit_y_ is None


# ----------------------------------------------------------------------------
# forecast entry
# ----------------------------------------------------------------------------

def test_predict_checks_in_order(ramp):
    est = frame().fit(ramp[:, :1])
    bad = ramp[:, :1].copy()
    bad[0, 0] = np.nan
    with pytest.raises(Exception) as info:
        est.predict(bad, prediction_type="rowwise")
    assert str(info.value) == msg("QUORINTSLIBS0067E")
    with pytest.raises(Exception) as info:
        est.predict(ramp[:, :1], prediction_type="rowwise")
    assert str(info.value) == msg("QUORINTSLIBS0046E", "rowwise")
    with pytest.raises(Exception) as info:
        est.predict(ramp[:2, :1])
    assert str(info.value) == msg("QUORINTSLIBS0047E", "3", "2")
    inf = ramp[:, :1].copy()
    inf[0, 0] = np.inf
    assert est.predict(inf).shape == (1, 1)


def test_forecast_settings_without_a_path(ramp):
    est = frame(multistep_prediction_win=4).fit(ramp[:, :1])
    with pytest.raises(Exception) as info:
        est.predict(ramp[:, :1])
    assert str(info.value) == msg("QUORINTSLIBS0051E")
    est = frame(fc=[0, 1], tc=[0], L=[3, 7]).fit(ramp)
    with pytest.raises(Exception) as info:
        est.predict(ramp[:6])
    assert str(info.value) == msg("QUORINTSLIBS0047E", "7", "6")
    assert est.predict(ramp[:7]).shape == (1, 1)


@pytest.mark.parametrize("ptype", [None, "forecast", "FORECAST", "Forecast"])
def test_forecast_is_next_step(ramp, ptype):
    est = frame(fc=[0, 1], tc=[0, 1]).fit(ramp[:, :2])
    out = est.predict(ramp[:5, :2], prediction_type=ptype)
    assert out.shape == (1, 2) and out.astype(float).tolist() == [[14.0, 24.0]]


def test_sliding_window_prediction_type(ramp):
    est = frame().fit(ramp[:, :1])
    out = est.predict(ramp[:, :1], prediction_type="Sliding_Window")
    assert out.shape == (12, 1) and list(out[:3, 0]) == [None] * 3
    assert out[3:, 0].astype(float).tolist() == ramp[2:-1, 0].tolist()
    with pytest.raises(ValueError):
        est.predict(None, prediction_type="sliding_window")
    est.pred_win = 0
    with pytest.raises(Exception, match="QUORINTSLIBS0046E"):
        est.predict(ramp[:, :1], prediction_type="sliding_window")


def test_forecast_of_a_whole_horizon_in_one_window(ramp):
    # pred_win above 1 with the default multi-step window of 1: one row per step.
    est = frame(fc=[0, 1], tc=[0, 1], h=3).fit(ramp[:, :2])
    out = est.predict(ramp[-4:, :2])
    assert out.shape == (3, 2) and np.array_equal(out, [[21, 31]] * 3)


def test_forecast_with_stored_history(ramp):
    est = frame(store_lookback_history=True).fit(ramp[:8, :1])
    assert est.predict().astype(float).tolist() == [[17.0]]
    assert est.predict(np.array([[30.0], [40.0]])).astype(float).tolist() == [[40.0]]
    with pytest.raises(ValueError):
        frame().fit(ramp[:, :1]).predict()


def test_forecast_with_future_exogenous_values(ramp):
    # Target 0, look-ahead column 2: the model predicts the future value of column 2.
    step = Flatten(feature_col_index=[0], target_col_index=[0], look_ahead_fcol_index=[2],
                   lookback_win=2, pred_win=3)
    est = VASKTimeSeriesEstimator([("Flatten", step), ("m", Persist(width=3))], [0], [0], [2],
                                  lookback_win=2, pred_win=3, store_lookback_history=True)
    est.fit(ramp)
    out = est.predict(None, supporting_features=np.array([7.0, np.nan, 9.0]))
    assert out.shape == (3, 1) and out[:, 0].tolist() == [7.0, 0.0, 9.0]
    # Without future values the stored means of the look-ahead column are used.
    assert np.allclose(est.predict()[:, 0], [40.5] * 3)
    assert np.allclose(est.predict(None, supporting_features=np.matrix([[1.0], [2.0], [3.0]]))[:, 0],
                       [1, 2, 3])
    with pytest.raises(AssertionError, match="number of rows in exogenous cols should match with pred win."):
        est.predict(None, supporting_features=np.ones(4))
    est.look_ahead_fcolumns = [2, 1]
    with pytest.raises(AssertionError, match="exogenous cols not in proper format."):
        est._add_exogenous_to_X(ramp, np.ones(3))


# ----------------------------------------------------------------------------
# window prediction and alignment
# ----------------------------------------------------------------------------

@pytest.mark.parametrize("num, padded, kept", [(-1, 3, 9), (2, 10, 2), (12, 0, 9)])
def test_predict_alignment(ramp, num, padded, kept):
    est = frame().fit(ramp[:, :1])
    out = est._predict(ramp[:, :1], num_predictions=num)
    assert out.dtype == object and list(out[:padded, 0]) == [None] * padded
    assert out.shape[0] == padded + kept
    assert out[padded:, 0].astype(float).tolist() == ramp[2:-1, 0].tolist()[-kept:]


@pytest.mark.parametrize("step, est", [
    (Flatten([0, 1], [0, 1], lookback_win=3, pred_win=3), Persist(width=2, horizon=3)),
    (LocalizedFlatten([0, 1], [0, 1], lookback_win=3, pred_win=3), Persist(width=1, horizon=3)),
    (DifferenceFlatten([0, 1], [0, 1], lookback_win=3, pred_win=3), Persist(horizon=3, zero=True)),
])
def test_multi_step_layout_is_step_major(ramp, step, est):
    f = VASKTimeSeriesEstimator([("s", step), ("m", est)], [0, 1], [0, 1], lookback_win=3,
                                pred_win=3).fit(ramp[:, :2])
    out = f._predict(ramp[:, :2])
    # 12 rows, look-back 3, horizon 3: 7 windows; window p ends at row p + 2.
    assert out.shape == (7, 6)
    expected = np.array([np.tile(ramp[p + 2, :2], 3) for p in range(7)])
    assert np.allclose(out, expected)


class _Inf(Persist):
    def predict(self, X):
        out = super().predict(X)
        out[0] = np.inf
        out[1] = -np.inf
        return out


def test_infinite_predictions_become_nan(ramp):
    out = frame(est=_Inf()).fit(ramp[:, :1])._predict(ramp[:, :1])
    assert np.isnan(out[3, 0]) and np.isnan(out[4, 0]) and out[5, 0] == 14.0


# ----------------------------------------------------------------------------
# recursive forecasting
# ----------------------------------------------------------------------------

def test_recursive_forecast_feeds_predictions_back(ramp):
    est = frame(fc=[0, 1], tc=[0, 1], est=Persist(width=2, record=True),
                multistep_prediction_strategy="recursive", multistep_prediction_win=3)
    est.fit(ramp[:, :2])
    X = ramp[:5, :2].copy()
    out = est.predict(X)
    assert out.shape == (3, 2) and np.array_equal(out, [[14, 24]] * 3)
    seen = est.estimator.seen_
    assert len(seen) == 3
    # Second window: rows 3 and 4, then the first forecast.
    assert np.array_equal(seen[1][0], [13, 23, 14, 24, 14, 24])
    assert np.array_equal(X, ramp[:5, :2])
    est.is_recursive_multi_step_sliding = True
    assert est.predict(X).shape == (1, 2)


@pytest.mark.parametrize("h, mpw", [(2, 3), (2, 5), (3, 4)])
def test_recursive_forecast_of_a_longer_horizon_is_refused(ramp, h, mpw):
    # the recursive strategy feeds back one step at a time (pred_win 1): the forecast refuses
    # another horizon as the sliding-window path does, instead of giving an empty array
    est = frame(fc=[0, 1], tc=[0, 1], h=h, est=Persist(width=2, horizon=h), store_lookback_history=True,
                multistep_prediction_strategy="recursive", multistep_prediction_win=mpw)
    est.fit(ramp[:, :2])
    for call in (lambda: est.predict(ramp[:, :2]), est.predict):
        with pytest.raises(Exception) as info:
            call()
        assert str(info.value) == msg("QUORINTSLIBS0049E")


def test_predit_recursive_multi_step_checks(ramp):
    est = frame(fc=[0, 1], tc=[0, 1], est=Persist(width=2), multistep_prediction_win=2,
                multistep_prediction_strategy="recursive").fit(ramp[:, :2])
    for rows in (2, 4):
        with pytest.raises(Exception) as info:
            est.predit_recursive_multi_step(ramp[:rows, :2])
        assert str(info.value) == msg("QUORINTSLIBS0048E", "3", str(rows))
    est.is_recursive_multi_step_sliding = True
    out = est.predit_recursive_multi_step(ramp[:3, :2])
    assert np.array_equal(out, [[12, 22], [12, 22]])
    est.feature_columns = [0, 1, 2]
    with pytest.raises(Exception, match="QUORINTSLIBS0050E"):
        est.predit_recursive_multi_step(ramp[:3, :2])
    est.multistep_prediction_win = 1
    assert est.predit_recursive_multi_step(ramp[:3, :2]).shape == (1, 2)
    est.pred_win = 2
    with pytest.raises(Exception, match="QUORINTSLIBS0049E"):
        est.predit_recursive_multi_step(ramp[:3, :2])


# ----------------------------------------------------------------------------
# sliding-window multi-step prediction
# ----------------------------------------------------------------------------

@pytest.mark.parametrize("strategy, L", [(None, 3), ("Recursive", 3), ("MultiOutput", 3), ("recursive", 0)])
def test_multi_step_sliding_window_needs_a_strategy(ramp, strategy, L):
    est = frame(multistep_prediction_strategy=strategy)
    est.lookback_win = L
    with pytest.raises(Exception) as info:
        est.predict_multi_step_sliding_window(ramp[:, :1])
    assert str(info.value) == msg("QUORINTSLIBS0051E")
    assert not hasattr(est, "is_recursive_multi_step_sliding")


def test_multioutput_equals_sliding_window(ramp):
    est = frame(fc=[0, 1], tc=[0, 1], h=2, est=Persist(width=2, horizon=2),
                multistep_prediction_strategy="multioutput", multistep_prediction_win=2)
    est.fit(ramp[:, :2])
    assert np.array_equal(est.predict_multi_step_sliding_window(ramp[:, :2]),
                          est.predict_sliding_window(ramp[:, :2]))
    assert est.predict(ramp[-3:, :2]).tolist() == [[21, 31], [21, 31]]


def test_recursive_sliding_window_in_workers_matches_serial(ramp):
    X = ramp[:10, :2] * np.array([1.0, 0.5])
    est = frame(fc=[0, 1], tc=[0, 1], est=LinearRegression(),
                multistep_prediction_strategy="recursive", multistep_prediction_win=2)
    est.fit(ramp[:, :2] * np.array([1.0, 0.5]))
    out = est.predict_multi_step_sliding_window(X)
    assert out.shape == (12, 2) and est.is_recursive_multi_step_sliding is False
    est.is_recursive_multi_step_sliding = True
    serial = np.vstack([est.predit_recursive_multi_step(X[i - 3:i]) for i in range(3, 9)])
    assert np.array_equal(out, serial.astype(float))
    # Rows 0 and 1 forecast rows 3 and 4 of the table (a linear series is learnt exactly).
    assert np.allclose(out[:2], X[3:5])
    short = est.predict_multi_step_sliding_window(X[:4])
    assert short.shape == (0, 2)
    est.pred_win = 2
    with pytest.raises(Exception, match="QUORINTSLIBS0049E"):
        est.predict_multi_step_sliding_window(X)
    assert est.is_recursive_multi_step_sliding is False


# ----------------------------------------------------------------------------
# prediction intervals
# ----------------------------------------------------------------------------

from quorin_ts_zove.vask.estimators.regression.brisselmont import EnsembleRegressor  # noqa: E402


def _ens():
    return EnsembleRegressor(dag_granularity="tiny", n_jobs=1)


def _noisy(rows=40, cols=3, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(rows)[:, None]
    return 10 + np.sin(t / 3.0 + np.arange(cols)) + 0.1 * rng.normal(size=(rows, cols))


@pytest.mark.parametrize("step, fc, T, h, shape", [
    (Flatten([0], [0], lookback_win=3), [0], 1, 1, (1, 10, 2)),
    (Flatten([0, 1, 2], [0, 1, 2], lookback_win=3), [0, 1, 2], 3, 1, (3, 10, 2)),
    (DifferenceFlatten([0, 1], [0, 1], lookback_win=3), [0, 1], 2, 1, (2, 10, 2)),
    (DifferenceFlatten([0, 1], [0, 1], lookback_win=3, pred_win=3), [0, 1], 2, 3, (6, 10, 2)),
    (DifferenceFlattenX([0, 1, 2], [0, 1], lookback_win=3, pred_win=3), [0, 1, 2], 2, 3, (6, 10, 2)),
])
def test_prediction_interval_shapes_bracket_the_forecast(step, fc, T, h, shape):
    X = _noisy()
    est = VASKTimeSeriesEstimator([("s", step), ("m", _ens())], fc, list(range(T)),
                                  lookback_win=3, pred_win=h, multistep_prediction_win=h)
    est.fit(X)
    bounds = est.predict_proba(X[-12:])
    assert bounds.shape == shape
    assert np.all(bounds[..., 0] < bounds[..., 1])
    point = est.predict_sliding_window(np.vstack([X[-12:], np.zeros((h, 3))]))
    point = point[3:] if h == 1 else point.reshape(-1, h * T)
    mid = bounds.mean(axis=-1).T
    assert np.allclose(mid, point.astype(float))


class _SeenEns(EnsembleRegressor):
    """Ensemble that records how many model rows its intervals were asked for."""

    def predict_proba(self, X):
        self.rows_seen_ = len(X)
        return super().predict_proba(X)


@pytest.mark.parametrize("h, mpw, strategy, windows", [
    (1, 1, None, 10),
    (3, 1, None, 10),  # the whole horizon after the last row is appended, as for the forecast
    (3, 1, "multioutput", 10),
    (1, 4, None, 13),
    (3, 4, "multioutput", 11),
])
def test_prediction_interval_padding_ends_on_the_forecast(h, mpw, strategy, windows):
    X = _noisy()
    est = VASKTimeSeriesEstimator([("s", Flatten([0, 1], [0, 1], lookback_win=3, pred_win=h)),
                                   ("m", _SeenEns(dag_granularity="tiny"))], [0, 1], [0, 1],
                                  lookback_win=3, pred_win=h, multistep_prediction_strategy=strategy,
                                  multistep_prediction_win=mpw)
    est.fit(X)
    bounds = est.predict_proba(X[-12:])
    assert est.estimator.rows_seen_ == windows and bounds.shape == (2 * h, windows, 2)
    if mpw == 1:
        # The last window is the forecast after the given rows.
        forecast = est.predict(X[-12:]).astype(float)
        assert np.allclose(bounds.mean(axis=-1)[:, -1], forecast.ravel())


def test_prediction_interval_failures(ramp):
    with pytest.raises(Exception) as info:
        frame().fit(ramp[:, :1]).predict_proba(None)
    assert str(info.value) == msg("QUORINTSLIBS0053E")

    class _Broken(EnsembleRegressor):
        def predict_proba(self, X):
            raise RuntimeError("no bounds")

    est = frame(est=_Broken(dag_granularity="tiny")).fit(_noisy()[:, :1])
    with pytest.raises(Exception) as info:
        est.predict_proba(_noisy()[:5, :1])
    assert str(info.value) == msg("QUORINTSLIBS0052E")


def test_recursive_prediction_intervals():
    X = _noisy(cols=1)
    est = frame(est=_ens(), multistep_prediction_strategy="recursive", multistep_prediction_win=3)
    est.fit(X)
    bounds = est.predict_proba(X[-3:])
    assert bounds.shape == (3, 1, 2) and not hasattr(est, "recursive_cnt")
    point = est.predict(X[-3:]).astype(float)
    assert np.allclose(bounds.mean(axis=-1), point)


def test_transformer_helper():
    est = frame(fc=[0, 1], tc=[0, 1])
    rows = np.array([["a0", "a1", "a2"], ["b0", "b1", "b2"], ["c0", "c1", "c2"], ["d0", "d1", "d2"]])
    assert est._transformer_helper(rows).tolist() == [["a0", "b0", "a1", "b1", "a2", "b2"],
                                                      ["c0", "d0", "c1", "d1", "c2", "d2"]]
    five = np.vstack([rows, rows[:1]])
    assert est._transformer_helper(five).shape == (2, 6)
    assert est._transformer_helper(np.arange(1, 7)).tolist() == [[1, 2], [3, 4], [5, 6]]


# ----------------------------------------------------------------------------
# parameters, scoring, display, stored state
# ----------------------------------------------------------------------------

def test_set_params_routing():
    est = frame()
    est.set_params(Flatten__lookback_win=7)
    assert est.steps[0][1].lookback_win == 7 and est.lookback_win == 3
    est.set_params(lookback_win=4)
    assert est.steps[0][1].lookback_win == 4 and est.lookback_win == 4
    assert est.set_params("ignored", lookback_win_max=9) is est
    assert est.steps[0][1].lookback_win == 9 and est.lookback_win_max == 9
    new_steps = [("Flatten", Flatten([0], [0])), ("model", Persist())]
    est.set_params(steps=new_steps)
    assert est.steps is not new_steps and [n for n, _ in est.steps] == ["Flatten", "model"]
    assert isinstance(est.steps[1][1], Persist) and est.steps[1][1] is not new_steps[1][1]


def test_get_params_str_and_clone(ramp):
    est = frame()
    assert est.get_params()["estimator"] is None
    assert repr(clone(est)).startswith("VASKTimeSeriesEstimator(")
    est.fit(ramp[:, :1])
    params = est.get_params()
    assert params["estimator"] is est.estimator and "steps" in params
    text = str(est)
    assert text.startswith("VASKTimeSeriesEstimator(data_transformation_scheme=None,\n\t\t\t\t")
    assert text.endswith("time_column=-1)") and "estimator=" not in text
    twin = clone(est)
    assert twin.get_params(deep=False).keys() == est.get_params(deep=False).keys()


@pytest.mark.parametrize("look_ahead, fc, tc, exo, future", [
    ([], [0, 1], [1, 0], False, False),
    ([], [0, 1, 2], [0], True, False),
    ([2], [0, 1], [0, 1], True, True),
    (None, [0, 1, 2], [0], False, False),
    ([], [], [], True, False),
])
def test_exogenous_flags(look_ahead, fc, tc, exo, future):
    est = frame(fc=fc, tc=tc)
    est.look_ahead_fcolumns = look_ahead
    assert est.is_exogenous_pipeline_ is exo and est.is_future_exogenous_pipeline_ is future
    with pytest.raises(AttributeError):
        est.is_exogenous_pipeline_ = True


def test_pickle_round_trip_and_old_state(ramp):
    est = frame(fc=[0, 1], tc=[0, 1], est=Persist(width=2), data_transformation_scheme="mean_division")
    est.fit(ramp[:, :2])
    back = pickle.loads(pickle.dumps(est))
    assert np.array_equal(back.predict(ramp[-4:, :2]), est.predict(ramp[-4:, :2]))
    state = est.__getstate__()
    del state["look_ahead_fcolumns"]
    old = VASKTimeSeriesEstimator.__new__(VASKTimeSeriesEstimator)
    old.__setstate__(state)
    assert old.look_ahead_fcolumns is None and old.is_exogenous_pipeline_ is False
    assert np.array_equal(old.predict(ramp[-4:, :2]), est.predict(ramp[-4:, :2]))


def test_score_uses_the_scorer(ramp):
    # Persistence on a ramp is one unit off at every row, on the input scale.
    for scheme in (None, "log", "mean_division"):
        est = frame(data_transformation_scheme=scheme).fit(ramp[:, :1])
        assert est.score(ramp[:, :1]) == pytest.approx(-1.0)
    calls = []
    est.set_scoring(lambda *a, **k: calls.append((len(a), k)) or 1.5)
    assert est.score(ramp[:, :1]) == 1.5 and calls[-1] == (3, {})
    est.score(ramp[:, :1], sample_weight=np.ones(9))
    assert "sample_weight" in calls[-1][1]


def _pickle_copy(obj):
    return pickle.loads(pickle.dumps(obj))


class _CopyingScorer:
    """Minus the mean absolute error of a copy of the model it is given."""

    def __init__(self, copier):
        self.copier = copier

    def __call__(self, model, X, y):
        twin = self.copier(model)
        return -float(np.mean(np.abs(np.ravel(twin.predict(X)) - np.ravel(y))))


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy, _pickle_copy])
def test_score_model_can_be_copied_by_the_scorer(ramp, copier):
    # A scorer may copy the model it is given; the copy predicts on the input scale too.
    est = frame(data_transformation_scheme="log").fit(ramp[:, :1])
    est.set_scoring(_CopyingScorer(copier))
    assert est.score(ramp[:, :1]) == pytest.approx(-1.0)


@pytest.mark.parametrize("lookback, expected", [
    ([3, -1, 2], ([0, 2], [3, 2], [1])),
    (5, ([0, 1, 2], 5, [])),
])
def test_reset_fc_cols_and_lookback(lookback, expected):
    assert frame()._reset_fc_cols_and_lookback([0, 1, 2], [0], lookback, 1) == expected


def test_reset_fc_cols_and_lookback_refuses_a_target():
    with pytest.raises(AssertionError, match="feature col should not be part of target col."):
        frame()._reset_fc_cols_and_lookback([0, 1], [0], [-1, 2], 1)


# ----------------------------------------------------------------------------
# faults found in use
# ----------------------------------------------------------------------------


@pytest.mark.parametrize("kw", [
    dict(),
    dict(multistep_prediction_strategy="recursive", multistep_prediction_win=3),
    dict(h=2, multistep_prediction_strategy="multioutput", multistep_prediction_win=2),
])
def test_forecasts_are_float_arrays(ramp, kw):
    est = frame(fc=[0, 1], tc=[0, 1], **kw).fit(ramp[:, :2])
    out = est.predict(ramp[:5, :2])
    assert out.dtype == np.float64 and not np.isnan(out).any()


def test_worked_forecast_is_float(ramp):
    out = frame().fit(ramp[:, :1]).predict(ramp[:3, :1])
    assert out.dtype == np.float64 and out.tolist() == [[12.0]]


def test_unfitted_frame_refuses_to_predict_or_repoint(ramp):
    from sklearn.exceptions import NotFittedError
    est = frame()
    columns = (est.feature_columns, est.target_columns)
    with pytest.raises(NotFittedError):
        est._adjust_indices(target_columns=[1], feature_columns=[1])
    assert (est.feature_columns, est.target_columns) == columns
    for call in (lambda: est.predict(ramp[:5, :1]), lambda: est.predict_sliding_window(ramp[:, :1]),
                 lambda: est.score(ramp[:, :1])):
        with pytest.raises(NotFittedError):
            call()


@pytest.mark.parametrize("scheme", ["reciprocal", "log", "sqrt", "anscombe", None])
def test_prediction_interval_bounds_are_ordered_under_every_scheme(scheme):
    X = _noisy(cols=1) + 5
    est = frame(est=_ens(), data_transformation_scheme=scheme).fit(X)
    bounds = est.predict_proba(X[-12:])
    assert np.all(bounds[..., 0] <= bounds[..., 1])
    assert np.any(bounds[..., 0] < bounds[..., 1])


_UNOPTIMISED_CHECK = """
import numpy as np
from quorin_ts_zove.vask.estimators.time_series.models.brackenell import VASKTimeSeriesEstimator
from quorin_ts_zove.vask.transformers.preprocessing.ferrowind import Flatten
est = VASKTimeSeriesEstimator([("f", Flatten([0], [0], lookback_win=2, pred_win=3)), ("m", None)],
                              [0, 1], [0], look_ahead_fcolumns=[1], lookback_win=2, pred_win=3)
for future in (np.ones(4), np.ones((3, 2))):
    try:
        est._add_exogenous_to_X(np.zeros((5, 2)), future)
    except AssertionError as e:
        print(e)
"""


def test_exogenous_checks_hold_under_python_optimise():
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-O", "-c", _UNOPTIMISED_CHECK], capture_output=True,
                         text=True, check=True).stdout.splitlines()
    assert out == ["number of rows in exogenous cols should match with pred win.",
                   "exogenous cols not in proper format."]


@pytest.mark.parametrize("rows, targets, prediction", [
    (4, [0], [7.0]),
    (3, [2, 0], [[7.0, 8.0]]),
    (1, [1], [5.0]),
    (0, [1], [5.0]),
    (3, [0, 1, 2], np.array([1.0, 2.0, 3.0], dtype=object)),
])
def test_shift_window_moves_rows_up_and_writes_the_prediction(rows, targets, prediction):
    window = np.arange(rows * 3, dtype=float).reshape(rows, 3) + 100
    new_row = np.zeros((1, 3))
    new_row[0, targets] = np.asarray(prediction, dtype=float).ravel()
    expected = np.vstack((window[1:], new_row))
    out = brackenell._shift_window(window, prediction, targets)
    np.testing.assert_array_equal(out, expected)
    assert not np.shares_memory(out, window)
