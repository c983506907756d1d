import logging

import numpy as np
import pytest
from sklearn.base import clone

from quorin_ts_zove.transforms.imputers import previous
from quorin_ts_zove.utils import draymont
from quorin_ts_zove.utils.draymont import TSPipeline
from quorin_ts_zove.utils.messages.messages import Messages

LOGGER = "quorin_ts_zove.utils.draymont"
NAN = np.nan


class _Forecaster:
    """Final step that records what predict receives."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)
        self.received = []

    def fit(self, X, y=None):
        self.fitted_on_ = X
        return self

    def predict(self, X=None, **kwargs):
        self.received.append((X, kwargs))
        return np.zeros((1, 1))

    def get_params(self, deep=True):
        return {}


class FlattenAutoEnsembler(_Forecaster):
    """Named like the auto-ensemblers, whose names contain "Ensembler"."""


class _Adjustable:
    def __init__(self):
        self.calls = []

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return X

    def _adjust_indices(self, target_columns=[], feature_columns=[]):
        self.calls.append((target_columns, feature_columns))

    def get_params(self, deep=True):
        return {}


def _exog_pipeline(final=None, h=3, state=(1.0, 2.0)):
    final = final if final is not None else _Forecaster()
    pipe = TSPipeline([("m", final)], feature_columns=[0, 1, 2], target_columns=[0], prediction_horizon=h,
                      exogenous_state_=None if state is None else np.array(state))
    return pipe, final


# ---------------------------------------------------------------- construction

def test_defaults_are_shared_lists():
    a, b = TSPipeline([("m", _Forecaster())]), TSPipeline([("m", _Forecaster())])
    assert a.feature_columns == [] and a.feature_columns is b.feature_columns
    assert a.target_columns is b.target_columns and a.target_columns is not a.feature_columns
    assert a.is_exogenous_pipeline_ is False
    assert a.exogenous_state_ is None and a.future_exogenous_cache_ is None
    assert isinstance(a.default_exogenous_model_, previous) and a.default_exogenous_model_.default_value == 0
    assert a.default_exogenous_model_ is not b.default_exogenous_model_
    a._adjust_indices()
    a.fit(np.ones((2, 1))).predict(None, supporting_features=None)
    assert TSPipeline.__init__.__defaults__[:2] == ([], [])
    assert TSPipeline._adjust_indices.__defaults__ == ([], [])


@pytest.mark.parametrize(
    "features, targets, exogenous, exog_columns",
    [
        (-1, [0, 1], False, []),
        ([0, 1, 2], [0], True, [1, 2]),
        ([4, 0, 7], [0], True, [4, 7]),
        ([1, 0, 1], [0, 1], False, []),
        ([0], [0, 1], True, []),
    ],
)
def test_exogenous_rule(features, targets, exogenous, exog_columns):
    pipe = TSPipeline([("m", _Forecaster())], feature_columns=features, target_columns=targets)
    assert pipe.is_exogenous_pipeline_ is exogenous
    assert pipe._get_exogenous_indices() == exog_columns
    if features == -1:
        assert pipe.feature_columns is pipe.target_columns


def test_params_and_clone_carry_the_state():
    pipe = TSPipeline([("m", _Forecaster())], feature_columns=[0, 1], target_columns=[0], prediction_horizon=4,
                      exogenous_state_=np.array([5.0]), memory=None)
    params = pipe.get_params(deep=False)
    assert {"steps", "feature_columns", "target_columns", "prediction_horizon", "exogenous_state_"} <= set(params)
    copy = clone(pipe)
    np.testing.assert_array_equal(copy.exogenous_state_, [5.0])
    assert copy.prediction_horizon == 4 and copy.is_exogenous_pipeline_


class _UnreadyStep(_Adjustable):
    """A step whose re-pointing hook cannot be looked up yet: it counts as absent."""

    @property
    def _adjust_indices(self):
        raise RuntimeError("not ready")


def test_adjust_indices():
    first, second = _Adjustable(), _Adjustable()
    pipe = TSPipeline([("a", first), ("u", _UnreadyStep()), ("b", second), ("m", _Forecaster())],
                      feature_columns=[0], target_columns=[0])
    targets, features = [3], [3, 5]
    assert pipe._adjust_indices(target_columns=targets, feature_columns=features) is None
    assert pipe.target_columns is targets and pipe.feature_columns is features
    assert first.calls == [(targets, features)] and second.calls == [(targets, features)]
    assert pipe.is_exogenous_pipeline_ is False


def test_adjust_indices_refused_on_exogenous_pipeline():
    step = _Adjustable()
    pipe = TSPipeline([("a", step), ("m", _Forecaster())], feature_columns=[0, 1], target_columns=[0])
    with pytest.raises(RuntimeError, match="Should not call adjust_indices on an exogenous pipeline"):
        pipe._adjust_indices(target_columns=[1], feature_columns=[1])
    assert pipe.target_columns == [0] and step.calls == []


# ---------------------------------------------------------------- restored state

def _stored_state(final, drop):
    pipe = TSPipeline([("m", final)], feature_columns=[0], target_columns=[0], prediction_horizon=2)
    state = pipe.__getstate__()
    for name in drop:
        state.pop(name)
    return state


_ALL = ("is_exogenous_pipeline_", "feature_columns", "target_columns", "prediction_horizon", "exogenous_state_")


@pytest.mark.parametrize(
    "final, drop, expected, logged",
    [
        (_Forecaster(target_columns=[0], prediction_win=12), (), dict(prediction_horizon=2), []),
        (_Forecaster(target_columns=[7], prediction_win=12), _ALL,
         dict(target_columns=[7], feature_columns=[7], prediction_horizon=12, exogenous_state_=None),
         [(logging.INFO, "Inferring parameters")]),
        (_Forecaster(pred_win=5), _ALL,
         dict(target_columns=[], feature_columns=[], prediction_horizon=5, exogenous_state_=None),
         [(logging.INFO, "Inferring parameters"), (logging.WARNING, "Encounter an issue inferring parameters")]),
        (_Forecaster(), ("exogenous_state_",), dict(prediction_horizon=2, exogenous_state_=None), []),
    ],
)
def test_state_restore(final, drop, expected, logged, caplog):
    state = _stored_state(final, drop)
    restored = TSPipeline.__new__(TSPipeline)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        restored.__setstate__(state)
    for name, value in expected.items():
        assert getattr(restored, name) == value
    assert restored.is_exogenous_pipeline_ is False
    records = [(r.levelno, r.getMessage()) for r in caplog.records]
    assert records[: len(logged)] == logged
    if logged:
        assert records[-1][0] == logging.INFO and "'prediction_horizon'" in records[-1][1]
        assert restored.feature_columns is restored.target_columns or restored.feature_columns == []
    else:
        assert records == []


# ---------------------------------------------------------------- exogenous state and future block

@pytest.mark.parametrize(
    "X, expected",
    [
        ([[1, 10, 100], [2, 20, 200]], [20, 200]),
        ([[1, 10, 100], [2, NAN, 200]], [10, 200]),
        ([[1, NAN, 100], [2, NAN, 200]], [0, 200]),
    ],
)
def test_fit_saves_the_exogenous_state(X, expected):
    pipe, final = _exog_pipeline(state=None)
    assert pipe.fit(np.array(X, dtype=float)) is pipe
    np.testing.assert_array_equal(pipe.exogenous_state_, expected)
    assert final.fitted_on_ is not None


def test_fit_refuses_a_state_that_cannot_be_filled(monkeypatch):
    pipe, final = _exog_pipeline(state=(7.0, 8.0))
    monkeypatch.setattr(pipe.default_exogenous_model_, "transform", lambda A: A)
    with pytest.raises(ValueError, match="Unable to properly save state for exogenous features"):
        pipe.fit(np.array([[1, NAN, 3.0]]))
    np.testing.assert_array_equal(pipe.exogenous_state_, [7.0, 8.0])
    assert not hasattr(final, "fitted_on_")


def test_non_exogenous_fit_keeps_the_state_untouched():
    pipe = TSPipeline([("m", _Forecaster())], feature_columns=[0], target_columns=[0])
    pipe.fit(np.array([[1.0], [NAN]]))
    assert pipe.exogenous_state_ is None


@pytest.mark.parametrize(
    "X, supplied, expected",
    [
        (None, None, [[1, 2], [1, 2], [1, 2]]),
        (None, np.zeros((0, 2)), [[1, 2], [1, 2], [1, 2]]),
        (None, [[5, 6], [7, 8]], [[5, 6], [7, 8], [7, 8]]),
        (None, [[NAN, 6], [7, NAN], [NAN, NAN]], [[1, 6], [7, 6], [7, 6]]),
        (None, [[5, np.inf]], [[5, np.inf], [5, np.inf], [5, np.inf]]),
        (np.array([[0, 30, 40], [0, 31, 41]], dtype=float), None, [[31, 41], [31, 41], [31, 41]]),
        (np.array([[0, 30, 40], [0, 31, NAN]], dtype=float), [[NAN, 9]], [[31, 9], [31, 9], [31, 9]]),
    ],
)
def test_future_exogenous_block(X, supplied, expected):
    pipe, _ = _exog_pipeline()
    block = pipe._get_future_exogenous(X, supplied)
    np.testing.assert_array_equal(block, expected)
    assert block.dtype == np.float64 and pipe.future_exogenous_cache_ is block
    np.testing.assert_array_equal(pipe.exogenous_state_, [1.0, 2.0])


def test_future_exogenous_truncates_with_a_warning(caplog):
    pipe, _ = _exog_pipeline()
    supplied = np.arange(10.0).reshape(5, 2)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        block = pipe._get_future_exogenous(None, supplied)
    np.testing.assert_array_equal(block, supplied[:3])
    assert [r.getMessage() for r in caplog.records] == ["Using the first 3 rows of provided future exogenous."]


def test_future_exogenous_wrong_columns(caplog):
    pipe, _ = _exog_pipeline()
    pipe.future_exogenous_cache_ = "previous"
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        with pytest.raises(ValueError, match="^Provided future exogenous value must be None or have 2 columns.$"):
            pipe._get_future_exogenous(None, np.ones((5, 3)))
    assert [r.getMessage() for r in caplog.records] == ["Using the first 3 rows of provided future exogenous."]
    assert pipe.future_exogenous_cache_ == "previous"


def test_future_exogenous_without_exogenous_columns():
    pipe = TSPipeline([("m", _Forecaster())], feature_columns=[0], target_columns=[0, 1], prediction_horizon=2)
    pipe.fit(np.ones((3, 2)))
    assert pipe.exogenous_state_.shape == (0,)
    assert pipe._get_future_exogenous(None, None).shape == (2, 0)
    with pytest.raises(ValueError, match="have 0 columns"):
        pipe._get_future_exogenous(None, np.ones((1, 1)))


def test_future_exogenous_refuses_one_dimensional_input():
    pipe, _ = _exog_pipeline()
    with pytest.raises(ValueError):
        pipe._get_future_exogenous(None, np.ones(2))


def test_future_exogenous_logs_in_and_out(caplog):
    pipe, _ = _exog_pipeline(h=1)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        pipe._get_future_exogenous(None, None)
    messages = [r.getMessage() for r in caplog.records]
    assert messages == ["Future exogenous in: [[nan nan]] dtype: float64",
                        "Future exogenous out: [[1. 2.]] dtype: float64"]


# ---------------------------------------------------------------- predict

def test_exogenous_predict_passes_the_block():
    pipe, final = _exog_pipeline()
    pipe.predict(None, supporting_features=[[5, 6]])
    X, kwargs = final.received[-1]
    assert X is None
    np.testing.assert_array_equal(kwargs["supporting_features"], [[5, 6], [5, 6], [5, 6]])
    pipe.predict()
    np.testing.assert_array_equal(final.received[-1][1]["supporting_features"], [[1, 2]] * 3)


def test_exogenous_predict_without_state_is_a_clear_error():
    pipe, final = _exog_pipeline(state=None)
    with pytest.raises(ValueError, match="no saved exogenous state"):
        pipe.predict(None)
    assert final.received == []


@pytest.mark.parametrize(
    "final, kwargs, warning",
    [
        (FlattenAutoEnsembler(is_future_exogenous_pipeline_=False), dict(supporting_features=None),
         "QUORINTSLIBS0010W"),
        (FlattenAutoEnsembler(is_future_exogenous_pipeline_=True), dict(supporting_features=None), None),
        (_Forecaster(), dict(supporting_features=None), None),
        (FlattenAutoEnsembler(is_future_exogenous_pipeline_=False), {}, None),
    ],
)
def test_exogenous_predict_warnings(final, kwargs, warning, caplog):
    pipe, final = _exog_pipeline(final=final)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        pipe.predict(None, **kwargs)
    expected = [] if warning is None else [Messages.get_message(message_id=warning)]
    assert [r.getMessage() for r in caplog.records] == expected
    assert final.received[-1][1]["supporting_features"].shape == (3, 2)


def test_non_exogenous_predict_warns_and_passes_supporting_features_through(caplog):
    final = _Forecaster()
    pipe = TSPipeline([("m", final)], feature_columns=[0], target_columns=[0])
    marker = object()
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        pipe.predict(None, supporting_features=None)
        pipe.predict(None, supporting_features=marker)
        pipe.predict(None)
    warning = Messages.get_message(message_id="QUORINTSLIBS0011W")
    assert [r.getMessage() for r in caplog.records] == [warning, warning]
    assert [kw for _, kw in final.received] == [{"supporting_features": None}, {"supporting_features": marker}, {}]


def test_module_logger_has_no_level():
    assert draymont.logger.name == LOGGER and draymont.logger.level == logging.NOTSET


@pytest.mark.parametrize(
    "A, expected",
    [
        ([[NAN, 1], [2, NAN], [NAN, NAN]], [[0, 1], [2, 1], [2, 1]]),
        ([[1.0]], [[1.0]]),
    ],
)
def test_previous_imputer(A, expected):
    np.testing.assert_array_equal(previous(default_value=0).transform(np.array(A)), expected)


def test_fitted_checks():
    from sklearn.exceptions import NotFittedError
    from sklearn.linear_model import LinearRegression
    from sklearn.utils.validation import check_is_fitted

    check_is_fitted(previous())  # works unfitted
    pipe = TSPipeline([("m", LinearRegression())], feature_columns=[0], target_columns=[0])
    with pytest.raises(NotFittedError):
        check_is_fitted(pipe)
    check_is_fitted(pipe.fit(np.arange(4.0).reshape(-1, 1), np.arange(4.0)))
