"""The earlier state of a failed fit: the owner's attributes, the objects it trains in
place (attribute by attribute, into the same objects), the containers it changes in place,
never the caller's data nor classes, each value copied at most once."""
import threading
import types
import warnings

import numpy as np
import pytest
from sklearn.base import BaseEstimator
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

from quorin_ts_zove.utils._earlier_state import EarlierState, is_trained_object, trained_in_place


class Regressor(BaseEstimator):
    """A regressor whose fit changes its fitted state in place, then may fail."""

    def __init__(self, data=None, kind=StandardScaler, fail=False):
        self.data = data
        self.kind = kind
        self.fail = fail

    def fit(self, X, y=None):
        if hasattr(self, "coef_"):
            self.coef_[...] = -1.0
            self.history_["fits"].append(len(X))
            self.history_["last"] = "broken"
        else:
            self.coef_ = np.zeros(3)
            self.history_ = {"fits": [], "last": None}
            self.same_ = self.coef_  # one array under two names
        self.extra_ = "added"
        if self.fail:
            raise RuntimeError("diverged")
        return self


class Owner:
    def __init__(self, regressor, settings):
        self.regressor = regressor
        self.settings = settings
        self.fitted_ = False

    def fit(self, X):
        earlier = EarlierState(self, trained=[self.regressor], contents=["settings"])
        try:
            self.settings["rows"] = len(X)
            self.settings.pop("kept", None)
            self.fitted_ = True
            self.added_ = 1
            self.regressor.fit(X)
        except BaseException:
            earlier.restore()
            raise
        return self


def test_a_failed_fit_puts_back_the_owner_the_trained_object_and_the_settings():
    data = np.arange(4.0)
    reg = Regressor(data=data).fit(np.ones(2))
    settings = {"kept": 1}
    owner = Owner(reg, settings)
    reg.fail = True
    with pytest.raises(RuntimeError, match="diverged"):
        owner.fit(np.ones(5))
    # the owner: its own attributes, without the ones the failed fit added
    assert vars(owner) == {"regressor": reg, "settings": settings, "fitted_": False}
    assert owner.settings is settings and settings == {"kept": 1}
    # the trained object: the same object, its fitted values as they were
    assert owner.regressor is reg
    np.testing.assert_array_equal(reg.coef_, np.zeros(3))
    assert reg.history_ == {"fits": [], "last": None}
    assert reg.same_ is reg.coef_  # one copy for the array under two names
    # its parameters are the caller's: the same objects, not copies
    assert reg.data is data and reg.kind is StandardScaler
    assert reg.fail is True


def test_attributes_added_by_the_failed_fit_go_away_and_a_first_fit_leaves_none():
    reg = Regressor(fail=True)
    owner = Owner(reg, {})
    with pytest.raises(RuntimeError):
        owner.fit(np.ones(3))
    assert vars(reg) == {"data": None, "kind": StandardScaler, "fail": True}
    assert owner.settings == {} and not hasattr(owner, "added_")


def test_estimators_held_among_parameters_are_kept_too():
    inner = Regressor().fit(np.ones(2))
    pipe = Pipeline([("scale", StandardScaler().fit(np.ones((3, 1)))), ("reg", inner)])
    scale = pipe.named_steps["scale"]
    found = trained_in_place([pipe, None, np.zeros(2), Regressor])
    assert {id(o) for o in found} == {id(pipe), id(scale), id(inner)}
    mean = scale.mean_.copy()
    earlier = EarlierState(types.SimpleNamespace(), trained=[pipe])
    scale.mean_[...] = 9.0
    inner.coef_[...] = 9.0
    earlier.restore()
    np.testing.assert_array_equal(scale.mean_, mean)
    np.testing.assert_array_equal(inner.coef_, np.zeros(3))
    assert pipe.named_steps["reg"] is inner


@pytest.mark.parametrize("obj, trained", [
    (LinearRegression(), True), (StandardScaler, False), (np.zeros(3), False), (None, False),
    (types.SimpleNamespace(fit=None), False), (object(), False),
])
def test_what_counts_as_trained_in_place(obj, trained):
    assert is_trained_object(obj) is trained


@pytest.mark.parametrize("as_errors", [False, True], ids=["warned", "warnings as errors"])
def test_a_value_that_cannot_be_copied_is_kept_as_it_is_and_said(as_errors):
    reg = Regressor().fit(np.ones(2))
    reg.helper_ = types.SimpleNamespace(lock=threading.Lock(), buf=np.zeros(2))
    lock = reg.helper_.lock
    earlier = EarlierState(types.SimpleNamespace(), trained=[reg])
    reg.helper_.buf[...] = 5.0
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("error" if as_errors else "always")
        earlier.restore()  # never raises
    said = [str(w.message) for w in caught]
    if not as_errors:
        assert len(said) == 1 and "SimpleNamespace.lock" in said[0] and "could not be kept" in said[0]
    assert reg.helper_.lock is lock
    np.testing.assert_array_equal(reg.helper_.buf, np.zeros(2))


def test_the_caller_data_is_not_copied():
    big = np.zeros(1_000_000)
    reg = Regressor(data=big).fit(np.ones(2))
    reg.seen_ = big  # the caller's array, also held as a fitted attribute
    earlier = EarlierState(types.SimpleNamespace(), trained=[reg])
    earlier.restore()
    assert reg.data is big and reg.seen_ is big
