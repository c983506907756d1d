"""Operator of the windowed wrapped regressor ``QuorinWindowedWrappedRegressor``.

The ``regressor`` hyper-parameter may be an operator (its implementation object
becomes the one step of a scikit-learn pipeline), an operator pipeline (exported
to a scikit-learn pipeline), a scikit-learn regressor or pipeline (passed on as
it is), or None (the wrapped regressor then uses a linear regression).
"""
from quorin_ts_zove.sklearn.norrowisp import (
    QuorinWindowedWrappedRegressor as model_to_be_wrapped,
)
from sklearn.pipeline import make_pipeline

import pemb.docstrings
import pemb.operators


class _QuorinWindowedWrappedRegressorImpl:
    def __init__(self, regressor=None, n_jobs=None):
        if regressor is None:
            converted = None
        elif isinstance(regressor, pemb.operators.TrainableIndividualOp):
            converted = make_pipeline(regressor.impl)
        elif isinstance(regressor, pemb.operators.BasePipeline):
            converted = regressor.export_to_sklearn_pipeline()
        else:
            # A scikit-learn regressor or pipeline is used as it is, not replaced by the default.
            converted = regressor
        self._hyperparams = {"regressor": converted, "n_jobs": n_jobs}
        self._wrapped_model = model_to_be_wrapped(**self._hyperparams)

    def fit(self, X, y):
        self._wrapped_model.fit(X, y)
        return self

    def predict(self, X, **predict_params):
        return self._wrapped_model.predict(X, **predict_params)


_hyperparams_schema = {
    "allOf": [
        {
            "description": "This first object lists all constructor arguments with their types, but omits constraints for conditional hyperparameters.",
            "type": "object",
            "additionalProperties": False,
            "required": ["regressor", "n_jobs"],
            "relevantToOptimizer": [],
            "properties": {
                "regressor": {
                    "description": "Regressor object.\nFor a multi-variate case, this is wrapped in sklearn.multioutput.MultiOutputRegressor.",
                    "anyOf": [{"pembType": "operator"}, {"enum": [None]}],
                    "default": None,
                },
                "n_jobs": {
                    "description": "Number of CPU cores when parallelizing over targets in the case of a  multivariate time series.",
                    "anyOf": [
                        {"description": "1 unless in joblib.parallel_backend context.", "enum": [None]},
                        {"description": "Use all processors.", "enum": [-1]},
                        {"description": "Number of CPU cores.", "type": "integer", "minimum": 1},
                    ],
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
    "documentation_url": "https://quorin-ts-zove.readthedocs.io/en/latest/modules/quorin_ts_zove.pemb.straven.html",
    "import_from": "quorin_ts_zove.sklearn.norrowisp",
    "type": "object",
    "tags": {"pre": [], "op": ["estimator", "regressor"], "post": []},
    "properties": {
        "hyperparams": _hyperparams_schema,
        "input_fit": _input_fit_schema,
        "input_predict": _input_predict_schema,
        "output_predict": _output_predict_schema,
    },
}

QuorinWindowedWrappedRegressor = pemb.operators.make_operator(
    _QuorinWindowedWrappedRegressorImpl, _combined_schemas)

pemb.docstrings.set_docstrings(QuorinWindowedWrappedRegressor)
