"""Operator of the model-based interpolating imputer ``trevallic``."""
import numpy as np
from quorin_ts_zove.vask.imputers.interpolators import PreMLImputer
from quorin_ts_zove.transforms.imputers import trevallic as model_to_be_wrapped
from sklearn.impute import IterativeImputer

import pemb.docstrings
import pemb.operators

_hyperparams_schema = {
    "allOf": [
        {
            "description": "This first object lists all constructor arguments with their types, but omits constraints for conditional hyperparameters.",
            "type": "object",
            "additionalProperties": False,
            "required": [
                "ts_icol_loc",
                "missing_val_identifier",
                "enable_fillna",
                "order",
                "base_imputer",
                "model_imputer",
            ],
            "relevantToOptimizer": [],
            "properties": {
                "ts_icol_loc": {
                    "description": "This parameter tells the forecasting modeling the absolute location of the timestamp column.\nFor specifying time stamp location put value in array e.g., [0] if 0th column is time stamp. The array is to support\nmultiple timestamps in future. If ts_icol_loc = -1 that means no timestamp is provided and all data is\ntime series. With ts_icol_loc=-1, the model will assume all the data is ordered and equally sampled.",
                    "type": "integer",
                    "default": -1,
                },
                "missing_val_identifier": {
                    "description": "Missing value to be imputed.",
                    "pembType": "Any",
                    "default": np.nan,
                },
                "enable_fillna": {
                    "description": "Fill na after interpolation if any.",
                    "type": "boolean",
                    "default": True,
                },
                "order": {
                    "description": "Lookback window.",
                    "type": "integer",
                    "default": 5,
                },
                "base_imputer": {
                    "description": "Base imputer object.",
                    "pembType": "Any",
                    "default": PreMLImputer(),
                },
                "model_imputer": {
                    "description": "Model imputer object.",
                    "pembType": "Any",
                    "default": IterativeImputer(),
                },
            },
        }
    ]
}

_input_fit_schema = {
    "type": "object",
    "required": ["X"],
    "additionalProperties": True,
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
    "required": ["X"],
    "additionalProperties": False,
    "properties": {
        "X": {
            "anyOf": [
                {"type": "array", "items": {"pembType": "Any"}},
                {"type": "array", "items": {"type": "array", "items": {"pembType": "Any"}}},
            ]
        }
    },
}

_output_transform_schema = {
    "description": "Features; the outer array is over samples.",
    "anyOf": [
        {"type": "array", "items": {"pembType": "Any"}},
        {"type": "array", "items": {"type": "array", "items": {"pembType": "Any"}}},
    ],
}

_combined_schemas = {
    "$schema": "http://json-schema.org/draft-04/schema#",
    "description": "Operator from `quorin_ts_zove`_.\n\n.. _`quorin_ts_zove`: https://pypi.org/project/quorin_ts_zove",
    "documentation_url": "https://quorin-ts-zove.readthedocs.io/en/latest/modules/quorin_ts_zove.pemb.trevallic.html",
    "import_from": "quorin_ts_zove.transforms.imputers",
    "type": "object",
    "tags": {"pre": [], "op": ["transformer", "imputer"], "post": []},
    "properties": {
        "hyperparams": _hyperparams_schema,
        "input_fit": _input_fit_schema,
        "input_transform": _input_transform_schema,
        "output_transform": _output_transform_schema,
    },
}

trevallic = pemb.operators.make_operator(model_to_be_wrapped, _combined_schemas)

pemb.docstrings.set_docstrings(trevallic)
