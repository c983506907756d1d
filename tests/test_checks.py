import numpy as np
import pytest

from quorin_ts_zove import _checks as c


@pytest.mark.parametrize("check, value, expected", [
    (lambda v: c.as_int(v, "n"), np.int64(7), 7),
    (lambda v: c.as_int(v, "n"), 3.0, 3),
    (lambda v: c.as_int(v, "n"), True, 1),
    (lambda v: c.as_int(v, "n", 64), 2 ** 40, 2 ** 40),
    (lambda v: c.as_flag(v, "f"), np.bool_(True), True),
    (lambda v: c.as_flag(v, "f"), 0, False),
    (lambda v: c.as_switch(v, "f"), None, False),
    (lambda v: c.as_real(v, "x"), np.float32(0.5), 0.5),
    (lambda v: c.as_size(v, "s"), 2.9, 2),
    (lambda v: c.as_size(v, "s"), 0.5, 0),
    (lambda v: c.as_size(v, "s"), -1, -1),
    (lambda v: c.check_horizon(v, "h {value}"), 1.5, 1.5),
    (lambda v: c.check_horizon(v, "h {value}", whole=True), np.int32(3), np.int32(3)),
])
def test_accepted_values(check, value, expected):
    got = check(value)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("check, value, error, match", [
    (lambda v: c.as_int(v, "count"), 2.5, TypeError, "count needs an integer, got 2.5"),
    (lambda v: c.as_int(v, "count"), "3", TypeError, "count needs an integer"),
    (lambda v: c.as_int(v, "count"), 2 ** 31, ValueError, "count is out of range"),
    (lambda v: c.as_int(v, "count", 64), 2 ** 63, ValueError, "count is out of range"),
    (lambda v: c.as_flag(v, "flag"), 1.0, TypeError, "flag needs a flag"),
    (lambda v: c.as_flag(v, "flag"), None, TypeError, "flag needs a flag"),
    (lambda v: c.as_real(v, "x"), "1", TypeError, "x needs a number"),
    (lambda v: c.as_size(v, "size"), float("nan"), ValueError, "size must be a finite number"),
    (lambda v: c.check_horizon(v, "horizon {value}"), 0, ValueError, "horizon 0"),
    (lambda v: c.check_horizon(v, "horizon {value!r}", whole=True), True, ValueError, "horizon True"),
    (lambda v: c.check_horizon(v, "horizon {value!r}", whole=True), 2.0, ValueError, "horizon 2.0"),
])
def test_refused_values_name_the_argument(check, value, error, match):
    with pytest.raises(error, match=match):
        check(value)



def _refused_table(kind):
    X = np.random.default_rng(0).normal(size=(12, 3))
    if kind == "text":
        X = X.astype(object)
    X[6, 1] = {"nan": np.nan, "inf": np.inf, "text": "a"}[kind]
    return X


# missing values pass to the inner regressor of the residual and wrapped regressors
@pytest.mark.parametrize("name, kind", [("MeanEstimator", k) for k in ("nan", "inf", "text")] + [
    (name, k) for name in ("GeneralizedDifferenceRegressor", "GeneralizedMeanRegressor",
                           "QuorinWindowedWrappedRegressor") for k in ("inf", "text")])
def test_refused_input_raises_its_own_error_alone(name, kind):
    # the error a caller sees is the refusal itself, with no other error chained to it
    from quorin_ts_zove.sklearn.norrowisp import QuorinWindowedWrappedRegressor
    from quorin_ts_zove.vask.estimators.time_series.models import Quandrel
    make = {"QuorinWindowedWrappedRegressor": QuorinWindowedWrappedRegressor}.get(name) or getattr(Quandrel, name)
    with pytest.raises(ValueError) as refused:
        make().fit(_refused_table(kind), np.arange(12.0))
    assert refused.value.__context__ is None and refused.value.__cause__ is None
