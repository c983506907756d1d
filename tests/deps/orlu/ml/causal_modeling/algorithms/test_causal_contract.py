"""The estimator contract for the causal estimators, one table over ``Rennick`` and ``Cordane``
(and the search base ``rennickBase`` of ``Rennick``).

For each: ``clone`` gives equal ``get_params`` (also of a fitted object, whose clone is a fresh
estimator); a pickle round trip of a fitted object gives the same graph; ``set_params(p=v)`` and
then ``fit`` behaves as a new object built with ``p=v``; use before ``fit`` raises
``NotFittedError``; a data frame gives the result of its array; float32 and integer tables are
accepted. ``IMPOSSIBLE`` says, in one place, which items a class's interface rules out.
"""
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
import torch
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.utils import estimator_checks

from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.cordane import Cordane
from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.Rennick import (
    Rennick, RennickInputDatatypeAdapter)
from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.Wendrisk import Wendrisk
from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.ketterling import rennickBase


def _lagged(T=300, seed=0):
    """Three series, the first driving the second one step later."""
    rng = np.random.RandomState(seed)
    X = np.zeros((T, 3))
    e = rng.randn(T, 3)
    for t in range(1, T):
        X[t] = [0.5 * X[t - 1, 0], 0.3 * X[t - 1, 1] + 0.8 * X[t - 1, 0], 0.2 * X[t - 1, 2]] + e[t]
    return 10 * X


class RennickCase:
    name = "Rennick"
    param = None

    def make(self, **kw):
        return Rennick(**kw)

    def fit(self, est, X):
        return est.fit(X if isinstance(X, pd.DataFrame) else pd.DataFrame(X))

    def graph(self, est):
        return est.causalgraph_as_adjmatrix()


class CordaneCase:
    name = "Cordane"
    param = ("mu2", 0.5)

    def make(self, **kw):
        return Cordane(3, 1, **{"dim_stats": 3, "max_iters": 3, "batch_size": 20, "block_size": 10, **kw})

    def fit(self, est, X):
        # the training draws its start and its blocks at random: every fit starts from one state
        torch.manual_seed(0)
        np.random.seed(0)
        if isinstance(X, pd.DataFrame):
            return est.fit(X)
        return est.fit(X, ["a", "b", "c"], "single_feature")

    def graph(self, est):
        return est.compute_weighted_graph()


CASES = [RennickCase(), CordaneCase()]

# Items a class's interface rules out, with the reason.
IMPOSSIBLE = {
    ("Rennick", "set_params"): "the constructor takes no parameters: every setting is an argument of fit",
    ("Rennick", "array"): "fit takes a data frame, whose column labels name the graph's nodes; an array "
                          "is refused with a TypeError naming RennickInputDatatypeAdapter, which turns "
                          "it into one",
}


@pytest.fixture(params=CASES, ids=lambda c: c.name)
def case(request):
    return request.param


def _frame(case, X):
    if case.name == "Cordane":
        return pd.DataFrame(X, columns=["a", "b", "c"])
    return RennickInputDatatypeAdapter.from_array(X)


def test_clone_equal_params_and_fresh(case):
    X = _frame(case, _lagged())
    est = case.make()
    assert clone(est).get_params() == est.get_params()
    expected = case.graph(case.fit(case.make(), X))
    case.fit(est, X)
    twin = clone(est)
    assert twin.get_params() == case.make().get_params()
    with pytest.raises(NotFittedError):
        case.graph(twin)
    np.testing.assert_allclose(case.graph(case.fit(twin, X)), expected)


def test_pickle_round_trip_same_graph(case):
    est = case.fit(case.make(), _frame(case, _lagged()))
    back = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(case.graph(back), case.graph(est))


def test_set_params_then_fit_is_a_new_object(case):
    if (case.name, "set_params") in IMPOSSIBLE:
        assert case.make().get_params() == {}
        pytest.skip(IMPOSSIBLE[case.name, "set_params"])
    name, value = case.param
    X = _frame(case, _lagged())
    est = case.fit(case.make(), X)
    first = case.graph(est)
    assert est.set_params(**{name: value}) is est and est.get_params()[name] == value
    got = case.graph(case.fit(est, X))
    fresh = case.graph(case.fit(case.make(**{name: value}), X))
    np.testing.assert_allclose(got, fresh)
    assert not np.allclose(first, fresh)   # the parameter matters, so the comparison means something


def test_use_before_fit_raises_not_fitted(case):
    with pytest.raises(NotFittedError):
        case.graph(case.make())


def test_frame_gives_the_array_result(case):
    X = _lagged()
    if (case.name, "array") in IMPOSSIBLE:
        with pytest.raises(TypeError, match="RennickInputDatatypeAdapter"):
            case.make().fit(X)
        pytest.skip(IMPOSSIBLE[case.name, "array"])
    np.testing.assert_allclose(case.graph(case.fit(case.make(), pd.DataFrame(X, columns=["a", "b", "c"]))),
                               case.graph(case.fit(case.make(), X)))


@pytest.mark.parametrize("dtype", [np.float32, np.int64])
def test_float32_and_integer_tables(case, dtype):
    X = np.rint(_lagged()) if dtype is np.int64 else _lagged()
    typed, wide = _frame(case, X.astype(dtype)), _frame(case, X.astype(dtype).astype(np.float64))
    np.testing.assert_allclose(case.graph(case.fit(case.make(), typed)),
                               case.graph(case.fit(case.make(), wide)), rtol=1e-6)


@pytest.mark.parametrize("check", ["check_complex_data", "check_estimators_empty_data_messages",
                                   "check_estimator_sparse_matrix", "check_fit2d_1sample"])
def test_cordane_checks_an_array_before_its_labels(check):
    # scikit-learn's checks give no labels: the table's own faults are named first
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        getattr(estimator_checks, check)("Cordane", CordaneCase().make())


def test_search_base_is_an_estimator_over_its_data():
    X = _lagged()
    base = rennickBase(X, cond_ind_test=Wendrisk())
    assert base.get_params()["dataset"] is X
    expected = base.fit(None).predict()
    twin = clone(base)
    assert twin.pvalues_of_edges is None and twin.get_params()["dataset"] is not X
    np.testing.assert_array_equal(twin.get_params()["dataset"], X)
    assert twin.fit(None).predict() == expected
    assert pickle.loads(pickle.dumps(base)).predict() == expected
    # set_params then fit behaves as a search base built with the value, and the value matters
    strict = rennickBase(X, cond_ind_test=Wendrisk(), tau_max=2).fit(None).predict()
    assert clone(base).set_params(tau_max=2).fit(None).predict() == strict != expected
