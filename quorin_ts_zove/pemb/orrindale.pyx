"""Operator of the localized flatten auto-ensembler ``LocalizedFlattenAutoEnsembler``."""
from quorin_ts_zove.vask.estimators.time_series.models.brackenell import (
    LocalizedFlattenAutoEnsembler as model_to_be_wrapped,
)

import pemb.docstrings
import pemb.operators


class _LocalizedFlattenAutoEnsemblerImpl:
    def __init__(self, feature_columns, target_columns, lookback_win, pred_win, time_column=-1,
                 init_time_optimization=False, data_transformation_scheme=None,
                 total_execution_time=2, execution_time_per_pipeline=1, dag_granularity="default",
                 execution_platform="spark_node_random_search", n_leaders_for_ensemble=5,
                 n_estimators_for_pred_interval=30, max_samples_for_pred_interval=1.0,
                 multistep_prediction_strategy=None, multistep_prediction_win=1,
                 ensemble_type="voting", multivariate_column_encoding=False,
                 store_lookback_history=False, n_jobs=-1, look_ahead_fcolumns=[], estimator=None):  # no-cython-lint
        self._hyperparams = {
            "feature_columns": feature_columns,
            "target_columns": target_columns,
            "lookback_win": lookback_win,
            "pred_win": pred_win,
            "time_column": time_column,
            "init_time_optimization": init_time_optimization,
            "data_transformation_scheme": data_transformation_scheme,
            "total_execution_time": total_execution_time,
            "execution_time_per_pipeline": execution_time_per_pipeline,
            "dag_granularity": dag_granularity,
            "execution_platform": execution_platform,
            "n_leaders_for_ensemble": n_leaders_for_ensemble,
            "n_estimators_for_pred_interval": n_estimators_for_pred_interval,
            "max_samples_for_pred_interval": max_samples_for_pred_interval,
            "multistep_prediction_strategy": multistep_prediction_strategy,
            "multistep_prediction_win": multistep_prediction_win,
            "ensemble_type": ensemble_type,
            "multivariate_column_encoding": multivariate_column_encoding,
            "store_lookback_history": store_lookback_history,
            "n_jobs": n_jobs,
            "look_ahead_fcolumns": look_ahead_fcolumns,
            "estimator": estimator,
        }
        self._wrapped_model = model_to_be_wrapped(**self._hyperparams)

    def fit(self, X, y):
        self._wrapped_model.fit(X, y)
        return self

    def predict(self, X=None, **predict_params):
        return self._wrapped_model.predict(X, **predict_params)

    def predict_proba(self, X=None):
        return self._wrapped_model.predict_proba(X)


_hyperparams_schema = {
    "allOf": [
        {
            "description": "This first object lists all constructor arguments with their types, but omits constraints for conditional hyperparameters.",
            "type": "object",
            "additionalProperties": False,
            "required": [
                "feature_columns",
                "target_columns",
                "lookback_win",
                "pred_win",
                "time_column",
                "init_time_optimization",
                "data_transformation_scheme",
                "total_execution_time",
                "execution_time_per_pipeline",
                "dag_granularity",
                "execution_platform",
                "n_leaders_for_ensemble",
                "n_estimators_for_pred_interval",
                "max_samples_for_pred_interval",
                "multistep_prediction_strategy",
                "multistep_prediction_win",
                "ensemble_type",
                "multivariate_column_encoding",
                "store_lookback_history",
                "n_jobs",
                "look_ahead_fcolumns",
                "estimator",
            ],
            "relevantToOptimizer": [],
            "properties": {
                "feature_columns": {
                    "description": "Column indices for columns to be included as features in the model.",
                    "type": "array",
                    "items": {"type": "integer", "minimum": 0},
                },
                "target_columns": {
                    "description": "Column indices for columns to be forecasted.",
                    "type": "array",
                    "items": {"type": "integer", "minimum": 0},
                },
                "lookback_win": {
                    "description": "The number of time points to include in the generated feature windows.",
                    "type": "integer",
                },
                "pred_win": {
                    "description": "The number of time points to include in the generated target windows.",
                    "type": "integer",
                },
                "time_column": {
                    "description": "Column index for column containing timestamps for the time series data.",
                    "type": "integer",
                    "default": -1,
                },
                "init_time_optimization": {
                    "description": "Boolean indicating if optimization should occur only at the start of automation.",
                    "type": "boolean",
                    "default": False,
                },
                "data_transformation_scheme": {
                    "description": "Data transformation to be applied to input and output of the estimator.",
                    "enum": [
                        "auto",
                        "log",
                        "mean_division",
                        "mean_substraction",
                        "mean_division_log",
                        "mean_substraction_log",
                        "sqrt",
                        "reciprocal",
                        "anscombe",
                        "fisher",
                        None,
                    ],
                    "default": None,
                },
                "total_execution_time": {
                    "description": "Approximate maximum runtime allowed.",
                    "type": "integer",
                    "default": 2,
                },
                "execution_time_per_pipeline": {
                    "description": "Maximum execution time per pipeline allowed.",
                    "type": "integer",
                    "default": 1,
                },
                "dag_granularity": {
                    "description": "Granularity for execution.",
                    "enum": [
                        "default",
                        "tiny",
                        "flat",
                        "multioutput_tiny",
                        "multioutput_flat",
                        "regression_chain_flat",
                        "regression_chain_tiny",
                        "MIMO_flat",
                        "MINO_complete_flat",
                        "multi_xgboost",
                        "multi_lgbm",
                        "xgboost",
                        "lgbm",
                    ],
                    "default": "default",
                },
                "execution_platform": {
                    "description": "Platform for execution from vask pipeline.",
                    "enum": ["spark_node_random_search"],
                    "default": "spark_node_random_search",
                },
                "n_leaders_for_ensemble": {
                    "description": "Number of models to use when creating the ensemble model.",
                    "type": "integer",
                    "default": 5,
                },
                "n_estimators_for_pred_interval": {
                    "description": "Number of estimators to used to estimate prediction intervals.",
                    "type": "integer",
                    "default": 30,
                },
                "max_samples_for_pred_interval": {
                    "description": "Maximum number of samples to use when generating prediction intervals.",
                    "type": "number",
                    "default": 1.0,
                },
                "multistep_prediction_strategy": {
                    "description": "Strategy to apply for multistep predictions.",
                    "enum": [None, "recursive", "multioutput"],
                    "default": None,
                },
                "multistep_prediction_win": {
                    "description": "Multistep prediction window.",
                    "type": "integer",
                    "default": 1,
                },
                "ensemble_type": {
                    "description": "Ensemble method used to combine predictors.",
                    "enum": ["voting"],
                    "default": "voting",
                },
                "multivariate_column_encoding": {
                    "description": "Enable multivariate column encoding.",
                    "type": "boolean",
                    "default": False,
                },
                "store_lookback_history": {
                    "description": "Whether the last lookback window should be stored in the model.",
                    "type": "boolean",
                    "default": False,
                },
                "n_jobs": {
                    "description": "Number of CPU cores to use.",
                    "anyOf": [
                        {"description": "Use all processors.", "enum": [-1]},
                        {"description": "Number of CPU cores.", "type": "integer", "minimum": 1},
                    ],
                    "default": -1,
                },
                "look_ahead_fcolumns": {
                    "description": "Columns to be used for future exogenous feature transformations.",
                    "anyOf": [
                        {"type": "array", "items": {"pembType": "Any"}},
                        {"enum": [None]},
                    ],
                    "default": [],
                },
                "estimator": {
                    "description": "Estimator object",
                    "anyOf": [{"pembType": "Any"}, {"enum": [None]}],
                    "default": None,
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
    "additionalProperties": False,
    "required": ["X"],
    "properties": {
        "X": {
            "anyOf": [
                {"enum": [None]},
                {"type": "array", "items": {"pembType": "Any"}},
                {"type": "array", "items": {"type": "array", "items": {"pembType": "Any"}}},
            ]
        }
    },
}

_output_predict_schema = {
    "description": "Features; the outer array is over samples.",
    "anyOf": [
        {"type": "array", "items": {"pembType": "Any"}},
        {"type": "array", "items": {"type": "array", "items": {"pembType": "Any"}}},
    ],
}

_input_predict_proba_schema = {
    "type": "object",
    "additionalProperties": False,
    "required": ["X"],
    "properties": {
        "X": {
            "anyOf": [
                {"enum": [None]},
                {"type": "array", "items": {"pembType": "Any"}},
                {"type": "array", "items": {"type": "array", "items": {"pembType": "Any"}}},
            ]
        }
    },
}

_output_predict_proba_schema = {
    "description": "Features; the outer array is over samples.",
    "anyOf": [
        {"type": "array", "items": {"pembType": "Any"}},
        {"type": "array", "items": {"type": "array", "items": {"pembType": "Any"}}},
    ],
}

_combined_schemas = {
    "$schema": "http://json-schema.org/draft-04/schema#",
    "description": "Operator from `quorin_ts_zove`_.\n\n.. _`quorin_ts_zove`: https://pypi.org/project/quorin_ts_zove",
    "documentation_url": "https://quorin-ts-zove.readthedocs.io/en/latest/modules/quorin_ts_zove.pemb.orrindale.html",
    "import_from": "quorin_ts_zove.vask.estimators.time_series.models.brackenell",
    "type": "object",
    "tags": {"pre": [], "op": ["estimator", "forecaster"], "post": []},
    "properties": {
        "hyperparams": _hyperparams_schema,
        "input_fit": _input_fit_schema,
        "input_predict": _input_predict_schema,
        "output_predict": _output_predict_schema,
        "input_predict_proba": _input_predict_proba_schema,
        "output_predict_proba": _output_predict_proba_schema,
    },
}

LocalizedFlattenAutoEnsembler = pemb.operators.make_operator(_LocalizedFlattenAutoEnsemblerImpl, _combined_schemas)

pemb.docstrings.set_docstrings(LocalizedFlattenAutoEnsembler)
