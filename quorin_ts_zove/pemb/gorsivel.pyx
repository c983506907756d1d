"""Operator of the single-series window and row mean-centring transformer ``WindowStandardRowMeanCenterUTS``."""
from quorin_ts_zove.sklearn.caldurine import WindowStandardRowMeanCenterUTS as model_to_be_wrapped

import pemb.docstrings
import pemb.operators


class _WindowStandardRowMeanCenterUTSImpl:
    def __init__(self, lookback_window=10, prediction_horizon=1):
        self._hyperparams = {
            "lookback_window": lookback_window,
            "prediction_horizon": prediction_horizon,
        }
        self._wrapped_model = model_to_be_wrapped(**self._hyperparams)

    def fit(self, X, y=None):
        self._wrapped_model.fit(X, y)
        return self

    def transform(self, X, y=None):
        return self._wrapped_model.transform(X, y)


_hyperparams_schema = {
    "allOf": [
        {
            "description": "This first object lists all constructor arguments with their types, but omits constraints for conditional hyperparameters.",
            "type": "object",
            "additionalProperties": False,
            "required": ["prediction_horizon"],
            "relevantToOptimizer": ["lookback_window"],
            "properties": {
                "lookback_window": {
                    "description": "The number of time points to include in each of the generated feature windows.",
                    "type": "integer",
                    "default": 10,
                },
                "prediction_horizon": {
                    "description": "The number of time points to include in each of the generated target windows.",
                    "type": "integer",
                    "default": 1,
                },
            },
        }
    ]
}

_input_fit_schema = {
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
        "y": {"pembType": "Any"},
    },
}

_input_transform_schema = {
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

_output_transform_schema = {
    "description": "Features; the outer array is over samples.",
    "pembType": "Any",
}

_combined_schemas = {
    "$schema": "http://json-schema.org/draft-04/schema#",
    "description": "Operator from `quorin_ts_zove`_.\n\n.. _`quorin_ts_zove`: https://pypi.org/project/quorin_ts_zove",
    "documentation_url": "https://quorin-ts-zove.readthedocs.io/en/latest/modules/quorin_ts_zove.pemb.gorsivel.html",
    "import_from": "quorin_ts_zove.sklearn.caldurine",
    "type": "object",
    "tags": {"pre": [], "op": ["transformer"], "post": []},
    "properties": {
        "hyperparams": _hyperparams_schema,
        "input_fit": _input_fit_schema,
        "input_transform": _input_transform_schema,
        "output_transform": _output_transform_schema,
    },
}

WindowStandardRowMeanCenterUTS = pemb.operators.make_operator(_WindowStandardRowMeanCenterUTSImpl, _combined_schemas)

pemb.docstrings.set_docstrings(WindowStandardRowMeanCenterUTS)
