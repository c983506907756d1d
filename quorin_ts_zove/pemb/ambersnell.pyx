from quorin_ts_zove.vask.joint_optimizers.auto.ambersnell import AutoRegression as model_to_be_wrapped

import pemb.docstrings
import pemb.operators

_hyperparams_schema = {
    "allOf": [
        {
            "description": "This first object lists all constructor arguments with their types, but omits constraints for conditional hyperparameters.",
            "type": "object",
            "additionalProperties": True,
            "relevantToOptimizer": [],
            "properties": {},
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
    "documentation_url": "https://quorin-ts-zove.readthedocs.io/en/latest/modules/quorin_ts_zove.pemb.ambersnell.html",
    "import_from": "quorin_ts_zove.vask.joint_optimizers.auto.ambersnell",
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

AutoRegression = pemb.operators.make_operator(model_to_be_wrapped, _combined_schemas)

pemb.docstrings.set_docstrings(AutoRegression)
