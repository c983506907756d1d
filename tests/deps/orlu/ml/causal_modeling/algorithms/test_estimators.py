import abc
import pickle

import pytest
from sklearn.base import BaseEstimator, clone

from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms import estimators
from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.estimators import CausalityEstimator


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {"k": 3})])
def test_base_builds_and_operations_raise(args, kwargs):
    est = CausalityEstimator(*args, **kwargs)
    assert vars(est) == {} and isinstance(est, BaseEstimator)
    for op in ("fit", "get_weighted_causes"):
        with pytest.raises(NotImplementedError) as info:
            getattr(est, op)(*args, **kwargs)
        assert str(info.value) == "" and info.type is NotImplementedError


def test_markers_and_metaclass():
    assert CausalityEstimator.fit.__isabstractmethod__ is True
    assert CausalityEstimator.get_weighted_causes.__isabstractmethod__ is True
    assert not getattr(CausalityEstimator.__init__, "__isabstractmethod__", False)
    assert type(CausalityEstimator) is type
    assert CausalityEstimator.__bases__ == (BaseEstimator,)
    assert estimators.ABC is abc.ABC
    assert estimators.__doc__ == "\nCausalityEstimator class: to be inherited by causal algorithm implementations\n"


class OnlyFit(CausalityEstimator):
    def __init__(self, alpha=0.5):
        super().__init__()
        self.alpha = alpha

    def fit(self, X):
        self.n_ = len(X)
        return self


def test_subclass_overriding_fit_only():
    est = OnlyFit(alpha=0.1).fit([1, 2, 3])
    assert est.n_ == 3
    with pytest.raises(NotImplementedError):
        est.get_weighted_causes()
    assert est.get_params() == {"alpha": 0.1}
    assert clone(est).get_params() == {"alpha": 0.1} and not hasattr(clone(est), "n_")
    again = pickle.loads(pickle.dumps(est))
    assert again.alpha == 0.1 and again.n_ == 3
    assert type(pickle.loads(pickle.dumps(CausalityEstimator()))) is CausalityEstimator
