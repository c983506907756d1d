import pickle
import warnings

import networkx as nx
import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.Rennick import (
    Rennick, RennickInputDatatypeAdapter)
from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.Wendrisk import Wendrisk


def simulate(T=500, seed=0):
    """Lagged linear system: a -> b -> c, a -> d; e independent."""
    rng = np.random.RandomState(seed)
    X = np.zeros((T, 5))
    e = rng.randn(T, 5)
    for t in range(1, T):
        X[t, 0] = 0.5 * X[t - 1, 0] + e[t, 0]
        X[t, 1] = 0.3 * X[t - 1, 1] + 0.8 * X[t - 1, 0] + e[t, 1]
        X[t, 2] = 0.3 * X[t - 1, 2] + 0.7 * X[t - 1, 1] + e[t, 2]
        X[t, 3] = 0.6 * X[t - 1, 0] + e[t, 3]
        X[t, 4] = e[t, 4]
    return pd.DataFrame(X, columns=list("abcde"))


TRUE = np.array([[0, 0, 0, 0, 0],
                 [1, 0, 0, 0, 0],
                 [0, 1, 0, 0, 0],
                 [1, 0, 0, 0, 0],
                 [0, 0, 0, 0, 0]])


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_recovers_parents(seed):
    r = Rennick().fit(simulate(T=1000, seed=seed), beta=0.001)
    np.testing.assert_array_equal(r.causalgraph_as_adjmatrix(), TRUE)
    assert r.A_pred.dtype == np.int64
    g = r.causalgraph_as_networkx()
    assert isinstance(g, nx.DiGraph)
    assert list(g.nodes) == list("abcde")
    assert sorted(g.edges) == [("a", "b"), ("a", "d"), ("b", "c")]
    src = r.causalgraph_as_graphviz().source
    assert "a -> b" in src and "b -> c" in src and "\te\n" in src
    assert list(r.rennick_parcorr_phase1_results) == ["CPC", "minassocs"]
    assert list(r.rennick_parcorr_phase2_results) == ["trimmed_CPC", "pvalues"]
    assert r.rennick.selected_variables == [4]


class Scripted:
    """Every pair dependent with a fixed p-value, regardless of conditioning."""

    measure = "scripted"

    def __init__(self, p):
        self.p = p

    def set_data(self, d):
        self.N = d.shape[1]

    def run_test(self, x, y, z, tau_max):
        return self.p[y][x]


@pytest.mark.parametrize("p,expected", [(0.05, 1), (0.0500001, 0)])
def test_beta_threshold_inclusive(p, expected):
    test = Scripted({0: {1: 0.5}, 1: {0: p}})
    r = Rennick().fit(pd.DataFrame(np.zeros((20, 2))), cond_ind_test=test, phase1_alpha=0.2)
    assert r.A_pred.tolist() == [[0, 0], [expected, 0]]
    assert r.rennick_parcorr_phase2_results["trimmed_CPC"] == {0: [], 1: [0]}


def test_one_column_int_labels_and_refit():
    r = Rennick().fit(pd.DataFrame(np.random.RandomState(0).randn(50, 1)))
    assert r.A_pred.tolist() == [[0]]
    assert list(r.causalgraph_as_networkx().nodes) == [0]
    r.fit(simulate().iloc[:, [4, 0]].reset_index(drop=True).set_axis([0, 1], axis=1))
    assert set(r.rennick_parcorr_phase2_results["pvalues"]) == {0, 1}
    assert list(r.causalgraph_as_networkx().nodes) == [0, 1]
    # integer labels reach the drawing as text names
    assert "0" in r.causalgraph_as_graphviz().source


class Raising:
    measure = "raising"

    def set_data(self, d):
        pass

    def run_test(self, x, y, z, tau_max):
        raise np.linalg.LinAlgError("singular")


def test_every_test_failing_is_counted_and_warned_once(capsys):
    with pytest.warns(RuntimeWarning) as rec:
        r = Rennick().fit(simulate(T=50), cond_ind_test=Raising())
    assert len(rec) == 1
    assert str(rec[0].message) == ("20 of 20 conditional-independence tests raised and were counted as "
                                   "independence (p-value 1.0); the first error: LinAlgError: singular")
    assert r.n_failed_tests_ == r.n_tests_ == 20 and not r.A_pred.any()
    assert capsys.readouterr().out == ""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert Rennick().fit(simulate(T=100)).n_failed_tests_ == 0


def test_failed_fit_keeps_the_earlier_fit():
    r = Rennick().fit(simulate(T=300), beta=0.001)
    before = {k: v for k, v in vars(r).items()}
    A = r.A_pred.copy()
    bad = pd.DataFrame(np.zeros((40, 3)), columns=list("xyz"))
    with pytest.raises(AttributeError):
        r.fit(bad, cond_ind_test=object())
    bad["y"] = bad["y"].astype(object)
    bad.iloc[3, 1] = "text"
    with pytest.raises(ValueError):
        r.fit(bad)
    assert all(getattr(r, k) is v for k, v in before.items()) and list(r.vars) == list("abcde")
    np.testing.assert_array_equal(r.A_pred, A)


def test_adjmatrix_is_stored_array_and_tau():
    r = Rennick().fit(simulate(T=300), tau_max=3)
    assert r.rennick.tau_max == 1
    A = r.causalgraph_as_adjmatrix()
    A[4, 0] = 1
    assert ("a", "e") in r.causalgraph_as_networkx().edges
    assert r.get_weighted_causes(1, 2, k=3) is None


def test_shared_default_test_and_clone_pickle():
    df = simulate(T=200)
    r1, r2 = Rennick().fit(df), Rennick().fit(df)
    assert isinstance(r1.rennick.cond_ind_test, Wendrisk)
    assert r1.rennick.cond_ind_test is r2.rennick.cond_ind_test
    assert clone(r1).get_params() == {}
    r3 = pickle.loads(pickle.dumps(r1))
    np.testing.assert_array_equal(r3.A_pred, r1.A_pred)
    with pytest.raises(AttributeError):
        Rennick().causalgraph_as_networkx()


def test_adapter():
    df = pd.DataFrame({"timestamp": [1, 2, 3], "x": [1.0, 2.0, 3.0]})
    A = RennickInputDatatypeAdapter
    assert A.from_dataframe(df) is df
    out = A.from_dataframe(df, "timestamp")
    assert list(out.columns) == ["x"] and list(df.columns) == ["timestamp", "x"]
    arr = np.arange(9.0).reshape(3, 3)
    out = A.from_array(arr, 0)
    assert list(out.columns) == [0, 1] and out.values.tolist() == arr[:, 1:].tolist()
    assert A.from_array(arr).shape == (3, 3) and arr.shape == (3, 3)
    assert A.from_data(df) is df
    with pytest.raises(TypeError):
        A.from_data([[1, 2]])
    with pytest.raises(KeyError):
        A.from_dataframe(df, "nope")


def test_adapter_timeseries():
    from quorin_ts_zove.deps.orlu.time_series import time_series

    ts = time_series(pd.DataFrame({"timestamp": [1, 2, 3], "x": [1.0, 2.0, 3.0]}),
                     ts_column="timestamp")
    out = RennickInputDatatypeAdapter.from_data(ts)
    assert "timestamp" not in out.columns and len(out.columns) == 1
    full = RennickInputDatatypeAdapter.from_timeseries(ts, None)
    assert "timestamp" in full.columns
