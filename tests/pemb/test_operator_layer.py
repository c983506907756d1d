"""The operator-composition layer: configuration checks, fitting, pipelines, documentation."""
import pickle

import jsonschema
import numpy as np
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.pipeline import Pipeline

import pemb.docstrings
import pemb.operators
from pemb.operators import (BasePipeline, HyperparameterError, TrainableIndividualOp,
                            TrainedIndividualOp, make_operator)
from quorin_ts_zove.pemb.bextoria import SmallDataWindowTransformer
from quorin_ts_zove.pemb.dorrinet import Vollantis
from quorin_ts_zove.pemb.melliwax import QuorinWindowTransformedTargetRegressor
from quorin_ts_zove.pemb.orrindale import LocalizedFlattenAutoEnsembler
from quorin_ts_zove.pemb.previous import previous
from quorin_ts_zove.pemb.straven import QuorinWindowedWrappedRegressor
from sklearn.linear_model import LinearRegression


@pytest.mark.parametrize("op, hp, name, text", [
    (Vollantis, {"trend": "Cubic"}, "trend", "one of 'Linear', 'Mean', 'Poly'"),
    (Vollantis, {"prediction_win": "12"}, "prediction_win", "expected integer"),
    (Vollantis, {"n_jobs": 0}, "n_jobs", "integer >= 1"),
    (Vollantis, {"feature_columns": [0, "a"]}, "feature_columns", "array of integer"),
    (Vollantis, {"window": 3}, "window", "has no hyperparameter 'window'"),
    (LocalizedFlattenAutoEnsembler, {"feature_columns": [0]}, "target_columns", "needs the hyperparameter"),
    (QuorinWindowTransformedTargetRegressor, {"regressor": LinearRegression()}, "regressor", "operator or None"),
    (previous, {"ts_icol_loc": 2}, "ts_icol_loc", "array of integer or -1"),
])
def test_configuration_errors_name_the_hyperparameter(op, hp, name, text):
    with pytest.raises(HyperparameterError) as err:
        op(**hp)
    assert err.value.hyperparameter == name and err.value.operator == op.name()
    assert name in str(err.value) and text in str(err.value)
    assert isinstance(err.value, ValueError)


def test_numpy_values_and_partial_configuration():
    op = Vollantis(feature_columns=np.array([0, 1]), prediction_win=np.int64(3))
    op2 = op(trend="Mean")
    assert op2.hyperparams() == {"feature_columns": op.hyperparams()["feature_columns"],
                                 "prediction_win": 3, "trend": "Mean"}
    assert "trend" not in op.hyperparams()  # configuring gives a new operator
    assert Vollantis.hyperparams() == {}
    assert Vollantis.hyperparam_defaults()["n_jobs"] == -1


def test_fit_gives_a_trained_operator_and_leaves_the_trainable_alone():
    t = np.arange(30, dtype=float)
    X = np.column_stack([t, np.sin(t)])
    X[[2, 7], 1] = np.nan
    op = previous(default_value=5)
    with pytest.raises(NotFittedError):
        op.transform(X)
    trained = op.fit(X)
    assert isinstance(trained, TrainedIndividualOp) and isinstance(trained, TrainableIndividualOp)
    assert trained.impl is not op.impl and trained.impl.default_value == 5
    assert trained.transform(X)[7, 1] == X[6, 1] and trained.transform(X)[2, 1] == X[1, 1]
    with pytest.raises(AttributeError):
        trained.predict(X)
    # a failed fit raises and changes nothing
    bad = Vollantis(prediction_win=2, target_columns=[0, 1], n_jobs=1)
    with pytest.raises(Exception, match="target_col_index"):
        bad.fit(X, None)
    with pytest.raises(NotFittedError):
        bad.predict()
    refit = bad(feature_columns=None).fit(np.nan_to_num(X), None)
    assert refit.predict().shape == (2, 2)
    restored = pickle.loads(pickle.dumps(refit))
    np.testing.assert_array_equal(restored.predict(), refit.predict())
    assert restored.__doc__ == refit.__doc__
    with pytest.raises(HyperparameterError):
        restored(trend="Cubic")


def test_pipeline_of_operators_and_its_scikit_learn_export():
    t = np.arange(80, dtype=float)
    X = (5 + 0.3 * t + np.sin(t / 2)).reshape(-1, 1)
    y = np.roll(X[:, 0], -1)[:-1]
    X = X[:-1]
    window = SmallDataWindowTransformer(lookback_window=3, cache_last_window_trainset=True)
    pipe = window >> QuorinWindowedWrappedRegressor()
    assert isinstance(pipe, BasePipeline) and [s.name() for s in pipe.steps()] == [
        "SmallDataWindowTransformer", "QuorinWindowedWrappedRegressor"]
    trained = pipe.fit(X[:60], y[:60])
    pred = trained.predict(X[60:])
    # the cached training rows give the first test rows their history
    assert np.isfinite(pred).all() and np.abs(pred - y[60:]).max() < 1.0
    sk = trained.export_to_sklearn_pipeline()
    assert isinstance(sk, Pipeline) and [s[1] for s in sk.steps] == [s.impl for s in trained.steps()]
    np.testing.assert_allclose(sk.predict(X[60:]), pred)
    with pytest.raises(TypeError):
        pemb.operators.make_pipeline(window, "not an operator")


def test_make_operator_checks_the_schema_and_docstrings_carry_the_descriptions():
    class _ThingImpl:
        def __init__(self, size=2):
            self.size = size

    schema = {"$schema": "http://json-schema.org/draft-04/schema#", "type": "object",
              "properties": {"hyperparams": {"allOf": [{
                  "type": "object", "additionalProperties": False, "required": ["size"],
                  "properties": {"size": {"description": "How big.\nIn cells.", "type": "integer",
                                          "default": 2, "minimum": 1}}}]}}}
    op = make_operator(_ThingImpl, schema)
    assert op.name() == "Thing" and op.get_schema() is schema
    pemb.docstrings.set_docstrings(op)
    assert "size : integer >= 1, default 2\n    How big.\n    In cells." in op.__doc__
    assert op(size=3).__doc__ == op.__doc__ and op(size=3).impl.size == 3
    with pytest.raises(HyperparameterError, match="'size'"):
        op(size=0)
    with pytest.raises(jsonschema.SchemaError):
        make_operator(_ThingImpl, {"type": "object", "required": [], "properties": {"hyperparams": {}}})
    with pytest.raises(jsonschema.SchemaError):
        make_operator(_ThingImpl, {"type": "object", "properties": {}})
