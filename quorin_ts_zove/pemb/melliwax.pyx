"""Operator of the windowed transformed-target regressor ``QuorinWindowTransformedTargetRegressor``.

The ``regressor`` hyper-parameter may be an operator (its implementation object
becomes the one step of a scikit-learn pipeline), an operator pipeline (exported
to a scikit-learn pipeline), a scikit-learn pipeline or any other regressor
(both passed on as they are), or None (the wrapped estimator then fits a linear
regression).
"""
from quorin_ts_zove.sklearn.ombrelt import (
    QuorinWindowTransformedTargetRegressor as model_to_be_wrapped,
)
from sklearn.pipeline import Pipeline, make_pipeline

import pemb.docstrings
import pemb.operators


class _QuorinWindowTransformedTargetRegressorImpl:
    def __init__(self, feature_columns=None, target_columns=None, regressor=None,
                 lookback_window=10, prediction_horizon=1, scaling_func=None,
                 inverse_scaling_func=None, check_inverse=False, short_name="", one_shot=False,
                 row_mean_center=False, estimator_prediction_type="forecast", time_column=-1,
                 random_state=42):
        if regressor is None:
            converted = None
        elif isinstance(regressor, pemb.operators.TrainableIndividualOp):
            converted = make_pipeline(regressor.impl)
        elif isinstance(regressor, pemb.operators.BasePipeline):
            converted = regressor.export_to_sklearn_pipeline()
        elif isinstance(regressor, Pipeline):
            converted = regressor
        else:
            # A plain regressor is used as it is, not replaced by the default.
            converted = regressor
        self._hyperparams = {
            "feature_columns": feature_columns,
            "target_columns": target_columns,
            "regressor": converted,
            "lookback_window": lookback_window,
            "prediction_horizon": prediction_horizon,
            "scaling_func": scaling_func,
            "inverse_scaling_func": inverse_scaling_func,
            "check_inverse": check_inverse,
            "short_name": short_name,
            "one_shot": one_shot,
            "row_mean_center": row_mean_center,
            "estimator_prediction_type": estimator_prediction_type,
            "time_column": time_column,
            "random_state": random_state,
        }
        self._wrapped_model = model_to_be_wrapped(**self._hyperparams)

    def fit(self, X, y):
        self._wrapped_model.fit(X, y)
        return self

    def predict(self, X=None, prediction_type=None, **predict_params):
        return self._wrapped_model.predict(X, prediction_type, **predict_params)


_hyperparams_schema = {
    "allOf": [
        {
            "description": "This first object lists all constructor arguments with their types, but omits constraints for conditional hyperparameters.",
            "type": "object",
            "additionalProperties": False,
            "required": [
                "feature_columns",
                "target_columns",
                "regressor",
                "lookback_window",
                "prediction_horizon",
                "scaling_func",
                "inverse_scaling_func",
                "check_inverse",
                "short_name",
                "one_shot",
                "row_mean_center",
                "estimator_prediction_type",
                "time_column",
                "random_state",
            ],
            "relevantToOptimizer": ["lookback_window"],
            "properties": {
                "feature_columns": {
                    "description": "Column indices for columns to be included as features in the model.",
                    "pembType": "Any",
                    "default": None,
                },
                "target_columns": {
                    "description": "Column indices for columns to be forecasted.",
                    "pembType": "Any",
                    "default": None,
                },
                "regressor": {
                    "description": "Regressor object.\nThis regressor will automatically be cloned each time prior to fitting.\nIf regressor is None, LinearRegression() is created and used.",
                    "anyOf": [{"pembType": "operator"}, {"enum": [None]}],
                    "default": None,
                },
                "lookback_window": {
                    "description": "The number of time points in the window of data to use as predictors in the estimator.",
                    "type": "integer",
                    "default": 10,
                },
                "prediction_horizon": {
                    "description": "The number of time points to predict into the future. The estimator(s) will be trained to predict all of these time points.",
                    "type": "integer",
                    "default": 1,
                },
                "scaling_func": {
                    "description": "(deprecated) Function to apply to y before passing to fit.\nThe function needs to return a 2-dimensional array.\nIf func is None, the function used will be the identity function.",
                    "pembType": "Any",
                    "default": None,
                },
                "inverse_scaling_func": {
                    "description": "(deprecated) Function to apply to the prediction of the regressor.\nThe function needs to return a 2-dimensional array.\nThe inverse function is used to return predictions to the same space of the original training labels.",
                    "pembType": "Any",
                    "default": None,
                },
                "check_inverse": {
                    "description": "Whether to check that transform followed by inverse_transform or func followed by inverse_func leads to the original targets.",
                    "type": "boolean",
                    "default": False,
                },
                "short_name": {
                    "description": "Short name to be used for this estimator.",
                    "type": "string",
                    "default": "",
                },
                "one_shot": {
                    "description": "(deprecated)",
                    "anyOf": [{"type": "boolean"}, {"enum": [None]}],
                    "default": False,
                },
                "row_mean_center": {
                    "description": "Whether to apply the row mean center transformation to the data. If true, windows of the data according to lookback_window aree created and then those rows are normalized.",
                    "type": "boolean",
                    "default": False,
                },
                "estimator_prediction_type": {
                    "description": "Defines what predictions are returned by the predict functionality. Forecast: only generate predictions for the out of sample data, i.e., for the prediction window immediately following the input data. Rowwise: make predictions for each time point in the input data.",
                    "enum": ["forecast", "rowwise"],
                    "default": "forecast",
                },
                "time_column": {
                    "description": "Column index for column containing timestamps for the time series data.",
                    "pembType": "Any",
                    "default": -1,
                },
                "random_state": {
                    "description": "Random state.",
                    "pembType": "Any",
                    "default": 42,
                },
            },
        }
    ]
}

_input_fit_schema = {
    "type": "object",
    "required": ["X", "y"],
    "additionalProperties": False,
    "properties": {
        "X": {
            "anyOf": [
                {"type": "array", "items": {"pembType": "Any"}},
                {"type": "array", "items": {"type": "array", "items": {"pembType": "Any"}}},
            ]
        },
        "y": {"pembType": "Any"},
    },
}

_input_predict_schema = {
    "type": "object",
    "required": ["X"],
    "additionalProperties": False,
    "properties": {
        "X": {
            "anyOf": [
                {"type": "array", "items": {"pembType": "Any"}},
                {"type": "array", "items": {"type": "array", "items": {"pembType": "Any"}}},
            ]
        },
        "prediction_type": {"enum": ["forecast", "rowwise"]},
    },
}

_output_predict_schema = {
    "description": "Features; the outer array is over samples.",
    "anyOf": [
        {"type": "array", "items": {"pembType": "Any"}},
        {"type": "array", "items": {"type": "array", "items": {"pembType": "Any"}}},
    ],
}

_combined_schemas = {
    "$schema": "http://json-schema.org/draft-04/schema#",
    "description": "Operator from `quorin_ts_zove`_.\n\n.. _`quorin_ts_zove`: https://pypi.org/project/quorin_ts_zove",
    "documentation_url": "https://quorin-ts-zove.readthedocs.io/en/latest/modules/quorin_ts_zove.pemb.melliwax.html",
    "import_from": "quorin_ts_zove.sklearn.ombrelt",
    "type": "object",
    "tags": {"pre": [], "op": ["estimator", "regressor"], "post": []},
    "properties": {
        "hyperparams": _hyperparams_schema,
        "input_fit": _input_fit_schema,
        "input_predict": _input_predict_schema,
        "output_predict": _output_predict_schema,
    },
}

QuorinWindowTransformedTargetRegressor = pemb.operators.make_operator(
    _QuorinWindowTransformedTargetRegressorImpl, _combined_schemas)

pemb.docstrings.set_docstrings(QuorinWindowTransformedTargetRegressor)
