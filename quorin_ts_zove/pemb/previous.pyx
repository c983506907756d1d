"""Operator of the previous-value imputer ``previous``."""
import numpy as np
from quorin_ts_zove.transforms.imputers import previous as model_to_be_wrapped

import pemb.docstrings
import pemb.operators

_hyperparams_schema = {
    "allOf": [
        {
            "description": "This first object lists all constructor arguments with their types, but omits constraints for conditional hyperparameters.",
            "type": "object",
            "additionalProperties": False,
            "required": [
                "append_tranform",
                "ts_icol_loc",
                "ts_ocol_loc",
                "missing_val_identifier",
                "default_value",
            ],
            "relevantToOptimizer": [],
            "properties": {
                "append_tranform": {
                    "description": "When set to True applies transformation on the last column and appends all\noriginal columns to the right of the transformed column. So output will have columns in order,\n                input:\n                timestamp, col_a\n                output\n                timestamp, transformed_col_a, col_a\n                input:\n                timestamp, col_a, col_b\n                output\n                timestamp, transformed_col_b, col_a, col_b\nIf append_tranform is set to False, on transformed column along with timestamp will be returned and original columns\nwill be dropped.\n                input:\n                timestamp, col_a\n                output\n                timestamp, transformed_col_a",
                    "type": "boolean",
                    "default": False,
                },
                "ts_icol_loc": {
                    "description": "This parameter tells the forecasting modeling the absolute location of the timestamp column.\nFor specifying time stamp location put value in array e.g., [0] if 0th column is time stamp. The array is to support\nmultiple timestamps in future. If ts_icol_loc = -1 that means no timestamp is provided and all data is\ntime series. With ts_icol_loc=-1, the model will assume all the data is ordered and equally sampled.",
                    "anyOf": [
                        {"type": "array", "items": {"type": "integer"}},
                        {"enum": [-1]},
                    ],
                    "default": -1,
                },
                "ts_ocol_loc": {
                    "description": "This parameter tells the interpolator the absolute location of the timestamp column location in the output of the\ninterpolator, if set to -1 then timestamp will not be includeded otherwise it will be included on specified column\nnumber. if ts_ocol_loc is specified outside range i.e., < 0 or > 'total number of columns' then timestamp is\nappended at 0 i.e., the first column in the output of the interpolator.",
                    "type": "integer",
                    "default": -1,
                },
                "missing_val_identifier": {
                    "description": "Missing value to be imputed.",
                    "pembType": "Any",
                    "default": np.nan,
                },
                "default_value": {
                    "description": "This is the default value that will be used by interpolator in cases where it is needed,\ne.g., in case of fill interpolator it is filled with default_value.",
                    "type": "number",
                    "default": 0,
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
    "documentation_url": "https://quorin-ts-zove.readthedocs.io/en/latest/modules/quorin_ts_zove.pemb.previous.html",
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

previous = pemb.operators.make_operator(model_to_be_wrapped, _combined_schemas)

pemb.docstrings.set_docstrings(previous)
