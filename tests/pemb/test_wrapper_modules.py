"""The operator wrapper modules: their schemas, implementation classes and operators."""
import importlib
import inspect
import subprocess
import sys

import numpy as np
import pytest
from jsonschema import Draft4Validator

from pemb.operators import TrainedIndividualOp, _json_form, _Validator

X_AXIS = {"anyOf": [{"type": "array", "items": {"pembType": "Any"}},
                    {"type": "array", "items": {"type": "array", "items": {"pembType": "Any"}}}]}
X_OR_NONE = {"anyOf": [{"enum": [None]}] + X_AXIS["anyOf"]}
HP_NOTE = ("This first object lists all constructor arguments with their types, "
           "but omits constraints for conditional hyperparameters.")
FLATTEN = ["feature_columns", "target_columns", "lookback_win", "pred_win", "time_column",
           "init_time_optimization", "data_transformation_scheme", "total_execution_time",
           "execution_time_per_pipeline", "dag_granularity", "execution_platform",
           "n_leaders_for_ensemble", "n_estimators_for_pred_interval",
           "max_samples_for_pred_interval", "multistep_prediction_strategy",
           "multistep_prediction_win", "ensemble_type", "multivariate_column_encoding",
           "store_lookback_history", "n_jobs", "look_ahead_fcolumns", "estimator"]
MELLIWAX = ["feature_columns", "target_columns", "regressor", "lookback_window",
            "prediction_horizon", "scaling_func", "inverse_scaling_func", "check_inverse",
            "short_name", "one_shot", "row_mean_center", "estimator_prediction_type",
            "time_column", "random_state"]
FILL = ["append_tranform", "ts_icol_loc", "ts_ocol_loc", "missing_val_identifier",
        "default_value", "imputer_fill_type", "imputer_fill_value"]
TREVALLIC = ["ts_icol_loc", "missing_val_identifier", "enable_fillna", "order", "base_imputer",
             "model_imputer"]
EST = ["hyperparams", "input_fit", "input_predict", "output_predict"]
PROBA = EST + ["input_predict_proba", "output_predict_proba"]
TRANS = ["hyperparams", "input_fit", "input_transform", "output_transform"]
FORECASTER = ["estimator", "forecaster"]

# module, operator, implementation class (None: the wrapped class itself), import_from,
# "op" tags, operation schemas, properties, "required" (None: no such key),
# relevantToOptimizer, additionalProperties of the hyper-parameter object
MODULES = [
    ("orrindale", "LocalizedFlattenAutoEnsembler", "_LocalizedFlattenAutoEnsemblerImpl",
     "quorin_ts_zove.vask.estimators.time_series.models.brackenell", FORECASTER, PROBA,
     FLATTEN, FLATTEN, [], False),
    ("haskovel", "DifferenceFlattenAutoEnsembler", "_DifferenceFlattenAutoEnsemblerImpl",
     "quorin_ts_zove.vask.estimators.time_series.models.brackenell", FORECASTER, PROBA,
     FLATTEN, FLATTEN, [], False),
    ("tirrolet", "FlattenAutoEnsembler", "_FlattenAutoEnsemblerImpl",
     "quorin_ts_zove.vask.estimators.time_series.models.brackenell", FORECASTER, PROBA,
     [p for p in FLATTEN if p != "multivariate_column_encoding"],
     [p for p in FLATTEN if p != "multivariate_column_encoding"],
     ["lookback_win", "data_transformation_scheme"], False),
    ("dorrinet", "Vollantis", "_VollantisImpl",
     "quorin_ts_zove.vask.estimators.time_series.models.Vollantis", FORECASTER, PROBA,
     ["time_column", "feature_columns", "target_columns", "trend", "residual", "lookback_win",
      "prediction_win", "n_jobs"],
     ["time_column", "feature_columns", "target_columns", "trend", "residual", "lookback_win",
      "prediction_win", "n_jobs"], ["trend", "residual"], False),
    ("melliwax", "QuorinWindowTransformedTargetRegressor",
     "_QuorinWindowTransformedTargetRegressorImpl", "quorin_ts_zove.sklearn.ombrelt",
     ["estimator", "regressor"], EST, MELLIWAX, MELLIWAX, ["lookback_window"], False),
    ("straven", "QuorinWindowedWrappedRegressor", "_QuorinWindowedWrappedRegressorImpl",
     "quorin_ts_zove.sklearn.norrowisp", ["estimator", "regressor"], EST,
     ["regressor", "n_jobs"], ["regressor", "n_jobs"], [], False),
    ("kalvenor", "WindowTransformerMTS", "_WindowTransformerMTSImpl",
     "quorin_ts_zove.sklearn.caldurine", ["transformer"], TRANS,
     ["lookback_window", "prediction_horizon"], ["prediction_horizon"], ["lookback_window"], False),
    ("fennalto", "WindowStandardRowMeanCenterMTS", "_WindowStandardRowMeanCenterMTSImpl",
     "quorin_ts_zove.sklearn.caldurine", ["transformer"], TRANS,
     ["lookback_window", "prediction_horizon"], ["prediction_horizon"], ["lookback_window"], False),
    ("gorsivel", "WindowStandardRowMeanCenterUTS", "_WindowStandardRowMeanCenterUTSImpl",
     "quorin_ts_zove.sklearn.caldurine", ["transformer"], TRANS,
     ["lookback_window", "prediction_horizon"], ["prediction_horizon"], ["lookback_window"], False),
    ("bextoria", "SmallDataWindowTransformer", "_SmallDataWindowTransformerImpl",
     "quorin_ts_zove.sklearn.tindrovel", ["transformer"], TRANS,
     ["lookback_window", "cache_last_window_trainset"],
     ["lookback_window", "cache_last_window_trainset"], ["lookback_window"], False),
    ("luppenor", "SmallDataWindowTargetTransformer", "_SmallDataWindowTargetTransformerImpl",
     "quorin_ts_zove.sklearn.tindrovel", ["transformer"], TRANS,
     ["prediction_horizon"], ["prediction_horizon"], [], False),
    ("trevallic", "trevallic", None, "quorin_ts_zove.transforms.imputers",
     ["transformer", "imputer"], TRANS, TREVALLIC, TREVALLIC, [], False),
    ("linear", "linear", None, "quorin_ts_zove.transforms.imputers", ["transformer", "imputer"],
     TRANS, TREVALLIC[:3], TREVALLIC[:3], [], False),
    ("fill", "fill", None, "quorin_ts_zove.transforms.imputers", ["transformer", "imputer"],
     TRANS, FILL, FILL, [], False),
    ("previous", "previous", None, "quorin_ts_zove.transforms.imputers",
     ["transformer", "imputer"], TRANS, FILL[:5], FILL[:5], [], False),
    ("ambersnell", "AutoRegression", None, "quorin_ts_zove.vask.joint_optimizers.auto.ambersnell",
     FORECASTER, PROBA, [], None, [], True),
]
NAMES = [m[0] for m in MODULES]


def load(name):
    return importlib.import_module("quorin_ts_zove.pemb." + name)


@pytest.mark.parametrize(
    "name, op_name, impl_name, import_from, tags, ops, props, required, relevant, additional",
    MODULES, ids=NAMES)
def test_schema_layout(name, op_name, impl_name, import_from, tags, ops, props, required,
                       relevant, additional):
    mod = load(name)
    schema = mod._combined_schemas
    Draft4Validator.check_schema(schema)
    assert list(schema) == ["$schema", "description", "documentation_url", "import_from", "type",
                            "tags", "properties"]
    assert schema["$schema"] == "http://json-schema.org/draft-04/schema#"
    assert schema["description"].startswith("Operator from `quorin_ts_zove`_.\n\n.. _`quorin_ts_zove`: ")
    assert schema["import_from"] == import_from and schema["type"] == "object"
    assert schema["tags"] == {"pre": [], "op": tags, "post": []}
    assert list(schema["tags"]) == ["pre", "op", "post"]
    assert list(schema["properties"]) == ops
    for key in ops:  # the schema globals themselves, not copies
        assert schema["properties"][key] is getattr(mod, "_%s_schema" % key)
    (hp,) = mod._hyperparams_schema["allOf"]
    keys = ["description", "type", "additionalProperties", "required", "relevantToOptimizer",
            "properties"]
    if required is None:
        keys.remove("required")
    assert list(hp) == keys
    assert hp["description"] == HP_NOTE and hp["type"] == "object"
    assert hp["additionalProperties"] is additional
    assert hp.get("required") == required
    assert hp["relevantToOptimizer"] == relevant
    assert list(hp["properties"]) == props
    for prop in hp["properties"].values():
        # "description", one kind keyword ("type" with its "items"), "default", "minimum"
        kinds = [k for k in prop if k in ("type", "enum", "anyOf", "pembType")]
        expected = ["description"] + kinds + (["items"] if "items" in prop else [])
        expected += [k for k in ("default", "minimum") if k in prop]
        assert len(kinds) == 1 and list(prop) == expected
    assert getattr(mod, op_name).name() == op_name
    assert getattr(mod, op_name).impl_class is (getattr(mod, impl_name) if impl_name
                                                else mod.model_to_be_wrapped)
    assert mod.model_to_be_wrapped.__name__ == (op_name if name != "trevallic" else "trevallic")
    assert mod.model_to_be_wrapped.__module__ == import_from


@pytest.mark.parametrize("name", NAMES)
def test_data_schemas(name):
    mod = load(name)
    fit = mod._input_fit_schema
    assert list(fit) == ["type", "required", "additionalProperties", "properties"]
    assert list(fit["properties"]) == ["X", "y"] and fit["properties"]["X"] == X_AXIS
    assert fit["properties"]["y"] == {"pembType": "Any"}
    if "input_transform" in mod._combined_schemas["properties"]:
        imputer = name in ("trevallic", "linear", "fill", "previous")
        assert fit["required"] == ["X"] and fit["additionalProperties"] is imputer
        tr = mod._input_transform_schema
        assert list(tr) == ["type", "required", "additionalProperties", "properties"]
        assert tr["additionalProperties"] is False and tr["properties"]["X"] == X_AXIS
        with_y = name in ("kalvenor", "fennalto", "gorsivel")
        assert list(tr["properties"]) == (["X", "y"] if with_y else ["X"])
        assert tr["required"] == (["X", "y"] if name in ("fennalto", "gorsivel") else ["X"])
        out = mod._output_transform_schema
        assert out["description"] == "Features; the outer array is over samples."
        if imputer:
            assert list(out) == ["description", "anyOf"] and out["anyOf"] == X_AXIS["anyOf"]
        elif name == "gorsivel":
            assert out == {"description": out["description"], "pembType": "Any"}
        else:
            assert list(out) == ["description", "type", "items"]
        return
    assert fit["required"] == ["X", "y"] and fit["additionalProperties"] is False
    pred = mod._input_predict_schema
    regressor = name in ("melliwax", "straven")
    order = ["type", "required", "additionalProperties", "properties"] if regressor else \
        ["type", "additionalProperties", "required", "properties"]
    assert list(pred) == order and pred["required"] == ["X"]
    assert pred["properties"]["X"] == (X_AXIS if regressor else X_OR_NONE)
    if name == "melliwax":
        assert pred["properties"]["prediction_type"] == {"enum": ["forecast", "rowwise"]}
    else:
        assert list(pred["properties"]) == ["X"]
    out = mod._output_predict_schema
    assert list(out) == ["description", "anyOf"] and out["anyOf"] == X_AXIS["anyOf"]
    if "input_predict_proba" in mod._combined_schemas["properties"]:
        assert mod._input_predict_proba_schema == pred
        assert mod._input_predict_proba_schema is not pred
        assert mod._output_predict_proba_schema == out
        assert mod._output_predict_proba_schema is not out


@pytest.mark.parametrize("name", NAMES)
def test_defaults_validate_and_match_the_constructor(name):
    mod = load(name)
    (hp,) = mod._hyperparams_schema["allOf"]
    impl = getattr(mod, [m[1] for m in MODULES if m[0] == name][0]).impl_class
    params = inspect.signature(impl.__init__).parameters
    if impl is not mod.model_to_be_wrapped:
        # the implementation class takes exactly the schema's hyper-parameters, in order
        assert list(params)[1:] == list(hp["properties"])
    for key, prop in hp["properties"].items():
        if "default" not in prop:
            assert params[key].default is inspect.Parameter.empty
            continue
        _Validator(prop).validate(_json_form(prop["default"]))
        if impl is not mod.model_to_be_wrapped and name != "dorrinet":
            ctor = params[key].default
            assert ctor == prop["default"] or (ctor is None and prop["default"] is None) or \
                (isinstance(ctor, float) and np.isnan(ctor) and np.isnan(prop["default"]))


@pytest.fixture(scope="module")
def series():
    t = np.arange(60, dtype=float)
    return np.column_stack([10 + 0.5 * t + np.sin(t / 3), 5 + np.cos(t / 4)])


def _windows(series):
    return np.column_stack([series[i:len(series) - 3 + i, 0] for i in range(3)]), series[3:, 0]


# module -> (hyper-parameters beyond the defaults, operation on the trained operator)
RUNS = {
    "orrindale": ({"feature_columns": [0], "target_columns": [0], "lookback_win": 4, "pred_win": 2},
                  lambda op, s: op.predict(s)),
    "haskovel": ({"feature_columns": [0], "target_columns": [0], "lookback_win": 4, "pred_win": 2},
                 lambda op, s: op.predict(s)),
    "tirrolet": ({"feature_columns": [0], "target_columns": [0], "lookback_win": 4, "pred_win": 2},
                 lambda op, s: op.predict(s)),
    "dorrinet": ({}, lambda op, s: op.predict()),
    # the wrapped estimator needs a regressor pipeline: the windowed wrapped regressor operator
    "melliwax": ({"regressor": "straven"}, lambda op, s: op.predict(s)),
    "ambersnell": ({}, lambda op, s: op.predict()),
}


@pytest.mark.parametrize("name", NAMES)
def test_operator_with_defaults_fits_and_runs(name, series):
    mod = load(name)
    op = getattr(mod, [m[1] for m in MODULES if m[0] == name][0])
    extra, run = RUNS.get(name, ({}, None))
    if extra.get("regressor") == "straven":
        extra = dict(extra, regressor=load("straven").QuorinWindowedWrappedRegressor)
    configured = op(**extra)
    X, y = series, series[:, :1]
    if name == "straven":
        X, y = _windows(series)
    if name == "gorsivel":
        X = series[:, :1]
    if name in ("trevallic", "linear", "fill", "previous"):
        X = series.copy()
        X[[3, 10, 11, 40], 0] = np.nan
    trained = configured.fit(X, y)
    assert isinstance(trained, TrainedIndividualOp)
    if run is not None:
        out = np.asarray(run(trained, X))
    elif "input_transform" in mod._combined_schemas["properties"]:
        out = np.asarray(trained.transform(X))
    else:
        out = np.asarray(trained.predict(X))
    assert out.size and np.isfinite(out).any()
    if name in ("trevallic", "linear", "fill", "previous"):
        assert out.shape == X.shape and not np.isnan(out).any()
        np.testing.assert_array_equal(out[~np.isnan(X)], X[~np.isnan(X)])
    if name == "straven":
        np.testing.assert_allclose(out, y, atol=0.5)


@pytest.mark.parametrize("name", NAMES)
def test_reimport_gives_the_same_operator(name):
    mod = load(name)
    op_name = [m[1] for m in MODULES if m[0] == name][0]
    again = importlib.import_module(mod.__name__)
    assert getattr(again, op_name) is getattr(mod, op_name)
    assert getattr(mod, op_name).__doc__.count("Parameters") == 1


def test_loading_every_wrapper_leaves_out_the_network_libraries():
    # what keeps the wrappers quick to load; a time limit would fail on a loaded machine
    code = (
        "import sys\n"
        "for m in %r: __import__('quorin_ts_zove.pemb.' + m)\n"
        "print(sorted(k for k in ('tensorflow', 'torch', 'tflearn', 'keras') if k in sys.modules))\n"
        % (NAMES,))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip().splitlines()[-1] == "[]"


@pytest.mark.parametrize("name", NAMES)
def test_modules_are_extension_modules(name):
    mod = load(name)
    assert mod.__file__.endswith(".so")
    if name in ("bextoria", "luppenor", "ambersnell"):
        assert mod.__doc__ is None  # documented through the operator only
