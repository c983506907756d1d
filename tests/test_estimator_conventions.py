"""Input conventions of the forecasters, their trend and residual models and the regressors.

Beside scikit-learn's own checks (run by the contract table): an object table of
numbers gives the result of its float table, and the errors that name a table's
width or a refused parameter value.
"""
import importlib.util
import os

import numpy as np
import pytest

_TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "test_estimator_contract.py")
_spec = importlib.util.spec_from_file_location("estimator_contract_cases", _TABLE)
_contract = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_contract)
CASES = _contract.CASES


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
