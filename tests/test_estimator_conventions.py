"""scikit-learn's own estimator checks that the forecasters, their models and the regressors pass.

Each class is built as the contract table builds it (``CASES`` of
``test_estimator_contract.py``) and run through the checks of
``sklearn.utils.estimator_checks`` that guard its input handling: sparse,
complex and object tables refused or converted as scikit-learn's validation
does, empty and one-sample tables refused with scikit-learn's messages,
``n_features_in_`` and ``check_is_fitted`` after fit, multi-output targets.
"""
import importlib.util
import os
import warnings

import numpy as np
import pytest
from sklearn.utils import estimator_checks as ec

_TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "test_estimator_contract.py")
_spec = importlib.util.spec_from_file_location("estimator_contract_cases", _TABLE)
_contract = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_contract)
CASES = _contract.CASES

_INPUT = ["check_complex_data", "check_estimator_sparse_array", "check_estimator_sparse_matrix",
          "check_estimators_empty_data_messages", "check_estimators_nan_inf"]
_FITTED = ["check_n_features_in", "check_fit_check_is_fitted"]
_TABLES = ["check_dtype_object", "check_fit1d", "check_fit2d_predict1d", "check_fit2d_1feature"]

_FRAME = ["check_estimator_sparse_array", "check_estimator_sparse_matrix", "check_estimators_empty_data_messages",
          "check_n_features_in", "check_fit_check_is_fitted", "check_fit1d"]

# class -> the checks it must pass
PASSING = {
    "MeanEstimator": _INPUT + _FITTED + _TABLES,
    "PolyEstimator": ["check_complex_data", "check_estimator_sparse_array", "check_estimator_sparse_matrix",
                      "check_estimators_empty_data_messages"],
    "TrendEstimator": _FITTED,
    "FourierTermEstimator": _INPUT + _FITTED + ["check_dtype_object"],
    "GeneralizedDifferenceRegressor": _INPUT + _FITTED + _TABLES + ["check_fit2d_1sample"],
    "GeneralizedMeanRegressor": _INPUT + _FITTED + _TABLES,
    "AutoRegression": _INPUT + ["check_fit2d_1sample", "check_dtype_object"],
    "TSPipeline": _INPUT + ["check_fit2d_1sample"],
    "QuorinTSPipeline": _INPUT + ["check_fit2d_1sample"],
    "QuorinWindowedWrappedRegressor": ["check_complex_data", "check_estimator_sparse_array",
                                       "check_estimator_sparse_matrix", "check_supervised_y_2d",
                                       "check_fit1d", "check_fit2d_predict1d", "check_dtype_object"],
    "EnsembleRegressor": ["check_supervised_y_2d", "check_regressor_multioutput"],
    "Vollantis": ["check_set_params", "check_estimator_sparse_array", "check_estimator_sparse_matrix",
                  "check_estimators_empty_data_messages", "check_n_features_in", "check_fit_check_is_fitted",
                  "check_fit1d", "check_fit2d_1feature", "check_fit2d_1sample"],
    "Quandrel": ["check_estimator_sparse_array", "check_estimator_sparse_matrix",
                 "check_estimators_empty_data_messages", "check_n_features_in", "check_fit2d_1sample"],
    "VASKTimeSeriesEstimator": _FRAME,
    "FlattenAutoEnsembler": _FRAME + ["check_fit2d_predict1d"],
    "DifferenceFlattenAutoEnsembler": _FRAME + ["check_fit2d_predict1d"],
    "LocalizedFlattenAutoEnsembler": _FRAME + ["check_fit2d_predict1d"],
    "QuorinWindowTransformedTargetRegressor": ["check_estimators_empty_data_messages", "check_fit1d",
                                               "check_fit_check_is_fitted"],
    "TolMereForecaster": ["check_fit_check_is_fitted"],
}


@pytest.mark.parametrize("name, check", [(n, c) for n, checks in PASSING.items() for c in checks],
                         ids=lambda v: v)
def test_scikit_learn_check_passes(name, check):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        getattr(ec, check)(name, CASES[name].make())


@pytest.mark.parametrize("name", ["MeanEstimator", "GeneralizedDifferenceRegressor", "GeneralizedMeanRegressor",
                                  "AutoRegression", "QuorinWindowedWrappedRegressor", "FourierTermEstimator"])
def test_object_table_of_numbers_gives_the_float_result(name):
    case = CASES[name]
    data = case.data()
    as_object = _contract._retyped(data, object)
    _contract.assert_same(_contract._fit_output(case.make(), as_object, case.run),
                          _contract._fit_output(case.make(), data, case.run))


def test_width_of_the_difference_regressor_named_in_its_error():
    from quorin_ts_zove.vask.estimators.time_series.models.Quandrel import GeneralizedDifferenceRegressor
    with pytest.raises(ValueError, match=r"1 feature\(s\) .* minimum of 2"):
        GeneralizedDifferenceRegressor().fit(np.ones((5, 1)), np.ones(5))


def test_refused_look_back_leaves_the_forecaster_unchanged():
    from quorin_ts_zove.utils.messages.messages import Messages
    model = CASES["Vollantis"].make()
    before = model.get_params()
    with pytest.raises(ValueError) as info:
        model.set_params(lookback_win=1.5)
    assert str(info.value) == Messages.get_message(message_id="QUORINTSLIBS0086E")
    assert model.get_params() == before
