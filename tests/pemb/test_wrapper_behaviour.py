"""What the implementation classes of the wrapper modules do with their arguments."""
import numpy as np
import pytest
from sklearn.experimental import enable_iterative_imputer  # noqa: F401
from sklearn.impute import IterativeImputer
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.pipeline import Pipeline

import quorin_ts_zove.pemb.bextoria as bextoria
import quorin_ts_zove.pemb.dorrinet as dorrinet
import quorin_ts_zove.pemb.gorsivel as gorsivel
import quorin_ts_zove.pemb.kalvenor as kalvenor
import quorin_ts_zove.pemb.luppenor as luppenor
import quorin_ts_zove.pemb.melliwax as melliwax
import quorin_ts_zove.pemb.orrindale as orrindale
import quorin_ts_zove.pemb.straven as straven
import quorin_ts_zove.pemb.tirrolet as tirrolet
import quorin_ts_zove.pemb.trevallic as trevallic
from quorin_ts_zove.vask.imputers.interpolators import PreMLImputer
from pemb.operators import HyperparameterError

ABC = ["feature_columns", "target_columns", "lookback_win", "pred_win"]


class Spy:
    """A stand-in wrapped object that records its calls and returns a marker."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return "result of " + name
        return call


def spied(impl):
    impl._wrapped_model = Spy()
    return impl


@pytest.mark.parametrize("make", [
    lambda: orrindale._LocalizedFlattenAutoEnsemblerImpl([0], [0], 3, 1),
    lambda: tirrolet._FlattenAutoEnsemblerImpl([0], [0], 3, 1),
    lambda: dorrinet._VollantisImpl(),
])
def test_forecaster_impls_forward_their_calls(make):
    impl = spied(make())
    X = np.zeros((5, 1))
    assert impl.fit(X, "y") is impl  # not what the wrapped fit returned
    assert impl.predict(supporting_features="F", prediction_type="sliding_window") == "result of predict"
    assert impl.predict_proba() == "result of predict_proba"
    assert impl._wrapped_model.calls == [
        ("fit", (X, "y"), {}),
        ("predict", (None,), {"supporting_features": "F", "prediction_type": "sliding_window"}),
        ("predict_proba", (None,), {}),
    ]
    with pytest.raises(TypeError):
        impl.fit(X)
    with pytest.raises(TypeError):
        impl.predict_proba(X, extra=1)
    # an unknown predict keyword reaches the wrapped estimator, which refuses it
    with pytest.raises(TypeError):
        make().predict(X, horizon=3)


def test_flatten_impls_share_the_default_list_and_pass_estimator_on():
    a = orrindale._LocalizedFlattenAutoEnsemblerImpl([0], [0], 3, 1)
    b = orrindale._LocalizedFlattenAutoEnsemblerImpl([0], [0], 3, 1, estimator="given")
    assert list(a._hyperparams) == orrindale._hyperparams_schema["allOf"][0]["required"]
    assert a._hyperparams["look_ahead_fcolumns"] is b._hyperparams["look_ahead_fcolumns"]
    assert a._wrapped_model.look_ahead_fcolumns is b._wrapped_model.look_ahead_fcolumns
    assert a._wrapped_model.estimator is None and b._wrapped_model.estimator == "given"
    # the schema default is a list of its own
    default = orrindale._hyperparams_schema["allOf"][0]["properties"]["look_ahead_fcolumns"]["default"]
    assert default == [] and default is not a._hyperparams["look_ahead_fcolumns"]
    with pytest.raises(TypeError):
        tirrolet._FlattenAutoEnsemblerImpl([0], [0], 3, 1, multivariate_column_encoding=True)
    assert len(tirrolet._FlattenAutoEnsemblerImpl([0], [0], 3, 1)._hyperparams) == 21


@pytest.mark.parametrize("op, hp, ok", [
    (tirrolet.FlattenAutoEnsembler, {"ensemble_type": "stacked", "execution_time_per_pipeline": 1.5}, True),
    (orrindale.LocalizedFlattenAutoEnsembler, {"ensemble_type": "stacked"}, False),
    (orrindale.LocalizedFlattenAutoEnsembler, {"execution_time_per_pipeline": 1.5}, False),
    (orrindale.LocalizedFlattenAutoEnsembler, {"feature_columns": [-1]}, False),
    (tirrolet.FlattenAutoEnsembler, {"multivariate_column_encoding": True}, False),
    (dorrinet.Vollantis, {"lookback_win": 24}, True),
    (dorrinet.Vollantis, {"lookback_win": "weekly"}, False),
    (dorrinet.Vollantis, {"n_jobs": 0}, False),
    (dorrinet.Vollantis, {"n_jobs": -2}, False),
    (dorrinet.Vollantis, {"feature_columns": None, "target_columns": [0, 1]}, True),
])
def test_schemas_admit_what_they_say(op, hp, ok):
    base = {} if op is dorrinet.Vollantis else dict(zip(ABC, ([0], [0], 3, 1)))
    if ok:
        op(**{**base, **hp})
    else:
        with pytest.raises(HyperparameterError):
            op(**{**base, **hp})


def test_vollantis_impl_defaults_and_shared_lists():
    a, b = dorrinet._VollantisImpl(), dorrinet._VollantisImpl(0, [1], [1])
    assert a._hyperparams == {"time_column": -1, "feature_columns": [0], "target_columns": [0],
                              "trend": "Linear", "residual": "Linear", "lookback_win": "auto",
                              "prediction_win": 12, "n_jobs": -1}
    assert list(a._hyperparams) == ["time_column", "feature_columns", "target_columns", "trend",
                                    "residual", "lookback_win", "prediction_win", "n_jobs"]
    c = dorrinet._VollantisImpl()
    assert a._hyperparams["feature_columns"] is c._hyperparams["feature_columns"]
    assert a._wrapped_model.target_columns is c._hyperparams["target_columns"]
    assert (b._hyperparams["time_column"], b._hyperparams["feature_columns"]) == (0, [1])


def test_vollantis_feature_default_matters_for_other_targets():
    t = np.arange(40, dtype=float)
    X = np.column_stack([t, 2 * t + np.sin(t)])
    with pytest.raises(Exception, match="target_col_index"):
        dorrinet._VollantisImpl(target_columns=[0, 1], prediction_win=2, n_jobs=1).fit(X, None)
    impl = dorrinet._VollantisImpl(feature_columns=None, target_columns=[0, 1], prediction_win=2,
                                   n_jobs=1).fit(X, None)
    assert impl.predict().shape == (2, 2)
    assert impl.predict_proba().shape == (2, 2, 2)


class _Reg:
    pass


@pytest.mark.parametrize("module, impl_name", [
    (melliwax, "_QuorinWindowTransformedTargetRegressorImpl"),
    (straven, "_QuorinWindowedWrappedRegressorImpl"),
])
def test_regressor_conversion(module, impl_name):
    Impl = getattr(module, impl_name)
    assert Impl()._hyperparams["regressor"] is None
    op = straven.QuorinWindowedWrappedRegressor(n_jobs=2)
    from_op = Impl(regressor=op)._hyperparams["regressor"]
    assert isinstance(from_op, Pipeline) and len(from_op.steps) == 1
    assert from_op.steps[0][1] is op.impl
    pipe_op = bextoria.SmallDataWindowTransformer(lookback_window=2) >> op
    from_pipe = Impl(regressor=pipe_op)
    assert [s[1] for s in from_pipe._hyperparams["regressor"].steps] == [s.impl for s in pipe_op.steps()]
    assert from_pipe._wrapped_model.regressor is from_pipe._hyperparams["regressor"]
    # scikit-learn pipelines and plain regressors are used as they are, not dropped
    sk_pipe, ridge = Pipeline([("r", Ridge())]), Ridge()
    assert Impl(regressor=sk_pipe)._wrapped_model.regressor is sk_pipe
    assert Impl(regressor=ridge)._hyperparams["regressor"] is ridge


def test_melliwax_keeps_the_pipeline_and_forwards_prediction_type():
    t = np.arange(50, dtype=float)
    X = np.column_stack([3 + 0.2 * t + np.sin(t / 2)])
    pipe = Pipeline([("lr", LinearRegression())])
    impl = melliwax._QuorinWindowTransformedTargetRegressorImpl(regressor=pipe, lookback_window=4)
    assert impl._wrapped_model.regressor is pipe
    assert impl.fit(X, X) is impl
    assert impl.predict(X).shape == (1, 1)  # estimator_prediction_type "forecast"
    assert impl.predict(X, "rowwise").shape[0] == 50
    spy = spied(melliwax._QuorinWindowTransformedTargetRegressorImpl())
    spy.predict(X, supporting_features="F")
    assert spy._wrapped_model.calls == [("predict", (X, None), {"supporting_features": "F"})]
    with pytest.raises(Exception, match="QUORINTSLIBS0058E|time"):
        melliwax._QuorinWindowTransformedTargetRegressorImpl(time_column=0)


def test_straven_forwards_and_passes_n_jobs_unchecked():
    impl = straven._QuorinWindowedWrappedRegressorImpl(n_jobs=-2)
    assert impl._hyperparams == {"regressor": None, "n_jobs": -2}
    assert impl._wrapped_model.n_jobs == -2
    spied(impl).predict("X", k=1)
    assert impl._wrapped_model.calls == [("predict", ("X",), {"k": 1})]
    with pytest.raises(TypeError):
        impl.predict()


@pytest.mark.parametrize("Impl, kwargs, hp", [
    (kalvenor._WindowTransformerMTSImpl, {}, {"lookback_window": None, "prediction_horizon": 1}),
    (gorsivel._WindowStandardRowMeanCenterUTSImpl, {}, {"lookback_window": 10, "prediction_horizon": 1}),
    (kalvenor._WindowTransformerMTSImpl, {"prediction_horizon": 3, "lookback_window": 2},
     {"lookback_window": 2, "prediction_horizon": 3}),
    (bextoria._SmallDataWindowTransformerImpl, {}, {"lookback_window": None, "cache_last_window_trainset": False}),
    (luppenor._SmallDataWindowTargetTransformerImpl, {"prediction_horizon": 5}, {"prediction_horizon": 5}),
])
def test_transformer_impls_store_and_pass_their_hyperparameters(Impl, kwargs, hp):
    impl = Impl(**kwargs)
    assert impl._hyperparams == hp and list(impl._hyperparams) == list(hp)
    assert impl._wrapped_model.get_params() == {**impl._wrapped_model.get_params(), **hp}
    spied(impl)
    assert impl.fit("X") is impl
    assert impl.transform("X") == "result of transform"
    two = Impl in (kalvenor._WindowTransformerMTSImpl, gorsivel._WindowStandardRowMeanCenterUTSImpl)
    assert impl._wrapped_model.calls == [("fit", ("X", None), {}),
                                         ("transform", ("X", None) if two else ("X",), {})]
    if not two:
        with pytest.raises(TypeError):
            impl.transform("X", "y")


def test_trevallic_defaults_are_one_object_each_and_stay_unfitted():
    props = trevallic._hyperparams_schema["allOf"][0]["properties"]
    base, model = props["base_imputer"]["default"], props["model_imputer"]["default"]
    assert isinstance(base, PreMLImputer) and isinstance(model, IterativeImputer)
    assert np.isnan(trevallic._hyperparams_schema["allOf"][0]["properties"]["missing_val_identifier"]["default"])
    X = np.array([[1.0, 2.0], [np.nan, 3.0], [3.0, np.nan], [4.0, 5.0], [5.0, 6.0], [6.0, 7.5]])
    op = trevallic.trevallic(base_imputer=base, model_imputer=model).fit(X)
    assert not np.isnan(op.transform(X)).any()
    assert not hasattr(model, "n_features_in_")  # the shared default was cloned, not fitted
    assert props["model_imputer"]["default"] is model


def test_trevallic_loads_in_a_fresh_process_and_linear_imports_no_model_imputer():
    import subprocess
    import sys
    code = ("import quorin_ts_zove.pemb.trevallic as t\n"
            "import quorin_ts_zove.pemb.linear as l\n"
            "assert not hasattr(l, 'IterativeImputer') and not hasattr(l, 'PreMLImputer')\n"
            "print(t.trevallic.name(), l.linear.name())\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["trevallic", "linear"]
