"""The statistical forecaster operator: schema, hyper-parameters reaching the forecaster, runs."""
import inspect

import numpy as np
import pytest
from jsonschema import Draft4Validator

import quorin_ts_zove.pemb.plimsett as plimsett
from pemb.operators import HyperparameterError, TrainedIndividualOp, _json_form, _Validator
from quorin_ts_zove.tolmere import solvette

NAMES = ["algorithm", "use_full_error_history", "error_horizon_length", "force_model",
         "min_training_data", "p_min", "p_max", "q_min", "q_max", "algorithm_type",
         "samples_per_season", "initial_training_seasons", "compute_seasonality",
         "error_history_length", "box_cox_transform", "ts_icol_loc", "prediction_horizon",
         "log_transform", "lookback_win", "target_column_indices", "debug"]
DEFAULTS = ["hw", True, 1, False, -1, 0, -1, 0, 0, "additive", 2, 2, False, 1, False, -1, 1, True, 1, -1,
            False]
X_AXIS = [{"type": "array", "items": {"pembType": "Any"}},
          {"type": "array", "items": {"type": "array", "items": {"pembType": "Any"}}}]


def test_schema_layout():
    schema = plimsett._combined_schemas
    Draft4Validator.check_schema(schema)
    assert list(schema) == ["$schema", "description", "documentation_url", "import_from", "type",
                            "tags", "properties"]
    assert schema["$schema"] == "http://json-schema.org/draft-04/schema#"
    assert schema["import_from"] == "quorin_ts_zove.tolmere.solvette"
    assert schema["tags"] == {"pre": [], "op": ["estimator", "forecaster"], "post": []}
    ops = ["hyperparams", "input_fit", "input_predict", "output_predict", "input_predict_proba",
           "output_predict_proba"]
    assert list(schema["properties"]) == ops
    for key in ops:
        assert schema["properties"][key] is getattr(plimsett, "_%s_schema" % key)
    (hp,) = plimsett._hyperparams_schema["allOf"]
    assert list(hp) == ["description", "type", "additionalProperties", "required", "relevantToOptimizer",
                        "properties"]
    assert hp["additionalProperties"] is True and hp["relevantToOptimizer"] == []
    assert hp["required"] == NAMES and list(hp["properties"]) == NAMES
    for name, default in zip(NAMES, DEFAULTS):
        prop = hp["properties"][name]
        kinds = [k for k in prop if k in ("type", "enum", "anyOf")]
        assert len(kinds) == 1
        assert list(prop) == ["description"] + kinds + ["default"] + (["minimum"] if "minimum" in prop else [])
        assert prop["default"] == default and type(prop["default"]) is type(default)
        _Validator(prop).validate(_json_form(prop["default"]))
    assert [n for n in NAMES if "minimum" in hp["properties"][n]] == ["p_min", "q_min", "initial_training_seasons"]
    assert hp["properties"]["algorithm"]["enum"] == [
        "hw", "arima", "bats", "autoforecaster", "hw_additive", "hw_multiplicative", "arimax",
        "arimax_palr", "arimax_rsar", "arimax_rar", "arimax_dmlr"]
    assert hp["properties"]["algorithm_type"]["enum"] == ["additive", "multiplicative", None]
    assert hp["properties"]["error_history_length"]["description"] == " (hw ONLY)"
    assert hp["properties"]["debug"]["description"] == ""
    fit = plimsett._input_fit_schema
    assert fit["required"] == ["X", "y"] and fit["properties"]["X"] == {"anyOf": X_AXIS}
    pred = plimsett._input_predict_schema
    assert pred == plimsett._input_predict_proba_schema and pred is not plimsett._input_predict_proba_schema
    assert pred["properties"]["X"] == {"anyOf": [{"enum": [None]}] + X_AXIS}
    assert plimsett._output_predict_schema["anyOf"] == X_AXIS


def test_constructor_matches_the_schema():
    params = inspect.signature(plimsett._TolMereForecasterImpl.__init__).parameters
    assert list(params)[1:22] == NAMES and [params[n].default for n in NAMES] == DEFAULTS
    impl = plimsett._TolMereForecasterImpl()
    assert list(impl._hyperparams.items()) == list(zip(NAMES, DEFAULTS))
    f = impl._wrapped_model
    assert isinstance(f, solvette.TolMereForecaster) and f.log_transformed is True
    assert f.all_args["p_max"] == -1 and f.all_args["q_max"] == 0 and not hasattr(f, "p_max")
    assert plimsett.TolMereForecaster.impl_class is plimsett._TolMereForecasterImpl
    assert plimsett.TolMereForecaster.name() == "TolMereForecaster"


@pytest.mark.parametrize("algorithm, algorithm_type, expected", [
    ("hw_multiplicative", "additive", ("hw", "multiplicative")),
    ("hw_additive", "multiplicative", ("hw", "additive")),
    ("arimax_rsar", "additive", ("arimax_rsar", "additive")),
    ("bats", None, ("bats", None)),
])
def test_algorithm_name_resolution(algorithm, algorithm_type, expected):
    impl = plimsett._TolMereForecasterImpl(algorithm=algorithm, algorithm_type=algorithm_type)
    assert (impl._hyperparams["algorithm"], impl._hyperparams["algorithm_type"]) == expected
    f = impl._wrapped_model
    assert (f.algorithm, f.algorithm_type) == expected
    assert impl.viz_label() == "TolMereForecaster_" + expected[0]


def test_further_keywords_reach_the_forecaster():
    impl = plimsett._TolMereForecasterImpl(log_transform=False, feature_column_indices=[1, 2],
                                           target_column_indices=[0], d=1, log_transformed=True)
    assert list(impl._hyperparams)[21:] == ["feature_column_indices", "d", "log_transformed"]
    f = impl._wrapped_model
    assert f.feature_column_indices == [1, 2] and f.exog_column_indices == [1, 2]
    assert f.all_args["d"] == 1 and f.log_transformed is False


def test_operator_checks_its_hyper_parameters():
    with pytest.raises(HyperparameterError, match="algorithm"):
        plimsett.TolMereForecaster(algorithm="arma")
    with pytest.raises(HyperparameterError, match="p_min"):
        plimsett.TolMereForecaster(p_min=-1)
    plimsett.TolMereForecaster(algorithm_type=None, some_engine_option=3)  # more keys are accepted


@pytest.fixture(scope="module")
def series():
    t = np.arange(96, dtype=float)
    return np.column_stack([100 + 0.5 * t + 10 * np.sin(2 * np.pi * t / 12)])


@pytest.mark.parametrize("hyperparams", [{}, {"algorithm": "hw_multiplicative", "prediction_horizon": 3},
                                         {"compute_seasonality": True, "samples_per_season": 24,
                                          "prediction_horizon": 12}])
def test_operator_fits_and_forecasts(series, hyperparams):
    trained = plimsett.TolMereForecaster(**hyperparams).fit(series, None)
    assert isinstance(trained, TrainedIndividualOp)
    horizon = hyperparams.get("prediction_horizon", 1)
    out = np.asarray(trained.predict())
    assert out.shape == (horizon, 1) and np.isfinite(out).all()
    assert np.abs(out[:, 0] - (100 + 0.5 * np.arange(96, 96 + horizon))).max() < 25
    along = np.asarray(trained.predict(series[-4:], prediction_type="sliding_window", prediction_horizon=1))
    assert along.shape == (4, 1)


def test_operator_passes_the_forecasters_errors(series):
    with pytest.raises(Exception, match="QUORINTSLIBS0056E"):
        plimsett._TolMereForecasterImpl().predict()
    impl = plimsett._TolMereForecasterImpl().fit(series, None)
    with pytest.raises(Exception, match="QUORINTSLIBS0067E"):
        impl.predict(np.array([[np.nan]]))
    with pytest.raises(TypeError):
        impl.fit(series)


def test_loading_leaves_out_the_network_libraries():
    import subprocess
    import sys

    code = ("import sys\n"
            "import quorin_ts_zove.pemb.plimsett\n"
            "print(sorted(k for k in ('tensorflow', 'torch', 'tflearn', 'keras') if k in sys.modules))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip().splitlines()[-1] == "[]"
    assert plimsett.__file__.endswith(".so")
