import collections
import pickle
import warnings

import networkx as nx
import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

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


def var_problem(N, T, lag, seed, strength=0.45):
    """Stable sparse VAR: an own lag-1 term per variable and about N cross edges at `lag`."""
    rng = np.random.RandomState(seed)
    while True:
        A = np.zeros((lag, N, N))
        A[0] = np.diag(rng.uniform(0.2, 0.5, N))
        for _ in range(N):
            i, j = rng.choice(N, 2, replace=False)
            A[lag - 1, i, j] = rng.choice([-1, 1]) * rng.uniform(0.6, 1.0) * strength
        comp = np.zeros((lag * N, lag * N))
        comp[:N] = np.hstack(list(A))
        comp[N:, :-N] = np.eye((lag - 1) * N)
        if np.max(np.abs(np.linalg.eigvals(comp))) < 0.95:
            break
    X = np.zeros((T + 50, N))
    e = rng.randn(T + 50, N)
    for t in range(lag, T + 50):
        X[t] = sum(A[k] @ X[t - 1 - k] for k in range(lag)) + e[t]
    return pd.DataFrame(X[50:], columns=["v%d" % i for i in range(N)])


def graph_in_order(df, order, **kw):
    """The graph of the columns taken in `order`, mapped back to the original positions."""
    A = Rennick().fit(df.iloc[:, order], **kw).A_pred
    back = np.empty_like(A)
    back[np.ix_(order, order)] = A
    return back


# strong couplings over long series make p-values underflow to 0.0, so that phase 1 sees
# equal associations: the first five problems each gave another graph in reversed or shuffled
# column order when the earlier column won such ties; the last two have no tie
@pytest.mark.parametrize("N, T, lag, seed, strength, tau", [
    (10, 1000, 1, 2, 0.9, 1),
    (10, 1000, 1, 3, 0.9, 1),
    (10, 3000, 2, 3, 0.9, 2),
    (15, 1000, 1, 1, 0.9, 1),
    (15, 1000, 2, 2, 0.9, 2),
    (5, 400, 1, 2, 0.45, 1),
    (7, 300, 2, 4, 0.45, 2),
])
def test_graph_does_not_depend_on_the_column_order(N, T, lag, seed, strength, tau):
    df = var_problem(N, T, lag, seed, strength)
    ref = graph_in_order(df, np.arange(N), tau_max=tau)
    for order in (np.arange(N)[::-1], np.random.RandomState(seed).permutation(N)):
        np.testing.assert_array_equal(graph_in_order(df, order, tau_max=tau), ref)


def test_underflowing_pvalues_are_told_apart():
    df = var_problem(8, 3000, 1, 0, 0.9)
    r = Rennick().fit(df)
    w = Wendrisk()
    w.set_data(df.values)
    checked = underflowed = 0
    for j in range(8):
        # the first phase-1 iteration tests every candidate without conditioning; p-values
        # below about 1e-17 (or underflowing to 0.0) all give the association alpha itself
        tests = {p: w.run_test_log(p, j, []) for p in range(8) if p != j}
        tied = [p for p, (pv, _) in tests.items() if 0.2 - min(pv, 0.2) == 0.2]
        if len(tied) < 2:
            continue
        logs = [tests[p][1] for p in tied]
        assert all(np.isfinite(logs)) and len(set(logs)) == len(logs)
        # phase 1 adds the strongest of them first
        assert r.rennick_parcorr_phase1_results["CPC"][j][0] == tied[int(np.argmin(logs))]
        checked += 1
        underflowed += sum(tests[p][0] == 0.0 for p in tied)
    assert checked >= 2 and underflowed >= 2


class PlainTest(Wendrisk):
    """The partial-correlation test without its log p-values (a subclass that redefines run_test)."""

    def run_test(self, x, y, z, tau_max=1):
        return super().run_test(x, y, z, tau_max)


def test_results_unchanged_where_no_tie_occurs():
    df = simulate(T=400, seed=4)
    a = Rennick().fit(df)
    b = Rennick().fit(df, cond_ind_test=PlainTest())
    assert a.rennick_parcorr_phase1_results == b.rennick_parcorr_phase1_results
    assert a.rennick_parcorr_phase2_results == b.rennick_parcorr_phase2_results
    np.testing.assert_array_equal(a.A_pred, b.A_pred)


@pytest.mark.parametrize("cells, bad", [
    ([(17, "c")], np.nan),
    ([(0, "e")], np.inf),
    ([(3, "b"), (3, "a")], -np.inf),
    ([(40, col) for col in "abcde"], np.nan),
])
def test_non_finite_values_are_refused_naming_the_column(cells, bad):
    df = simulate(T=100)
    for row, col in cells:
        df.loc[row, col] = bad
    first = sorted(cells, key=lambda c: "abcde".index(c[1]))[0][1]
    r = Rennick().fit(simulate(T=100))
    A = r.A_pred
    with pytest.raises(ValueError, match=r"Rennick\.fit: column '%s' holds .* NaN or infinite" % first):
        r.fit(df)
    assert r.A_pred is A
    w = Wendrisk()
    with pytest.raises(ValueError, match=r"Wendrisk\.set_data: column %d holds" % "abcde".index(first)):
        w.set_data(df.values)
    assert not hasattr(w, "data")


@pytest.mark.parametrize("T, N, tau, ok", [
    (8, 3, 1, False), (9, 3, 1, True), (5, 2, 1, False), (6, 2, 1, True),
    (11, 3, 2, False), (12, 3, 2, True), (0, 1, 1, True),
])
def test_too_short_series_are_refused(T, N, tau, ok):
    df = pd.DataFrame(np.random.RandomState(0).randn(T, N))
    if ok:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert Rennick().fit(df, tau_max=tau).A_pred.shape == (N, N)
    else:
        with pytest.raises(ValueError, match=r"the series has %d rows; %d variables at tau_max=%d "
                                             r"need at least %d rows" % (T, N, tau, T + 1)):
            Rennick().fit(df, tau_max=tau)


@pytest.mark.parametrize("data", [np.zeros((20, 3)), [[1.0, 2.0]], pd.Series([1.0, 2.0])])
def test_fit_of_what_is_not_a_frame_names_the_adapter(data):
    with pytest.raises(TypeError, match="pandas DataFrame.*RennickInputDatatypeAdapter"):
        Rennick().fit(data)


@pytest.mark.parametrize("tau", [0, -1, 1.5, True])
def test_tau_max_below_one_is_refused(tau):
    with pytest.raises(ValueError, match="tau_max should be an integer of at least 1"):
        Rennick().fit(simulate(T=50), tau_max=tau)


@pytest.mark.parametrize("method", ["causalgraph_as_adjmatrix", "causalgraph_as_networkx",
                                    "causalgraph_as_graphviz"])
def test_graph_outputs_before_fit(method):
    with pytest.raises(NotFittedError):
        getattr(Rennick(), method)()


# labels that pandas keeps apart but a graph output would merge: equal values (1, 1.0, True, np.int64(1))
# or equal texts (1 and "1")
LABEL_POOL = ["a", "b", "c", "d", "e", 1, "1", 1.0, True, np.int64(2), 2, "2.0", 2.0, ("t", 1)]


def test_labels_that_would_share_a_graph_node_are_refused_by_name():
    rng = np.random.RandomState(59)
    base = simulate(T=300)
    earlier = Rennick().fit(base)
    A = earlier.A_pred
    seen = {True: 0, False: 0}
    for _ in range(40):
        labels = [LABEL_POOL[i] for i in rng.choice(len(LABEL_POOL), 5, replace=rng.rand() < 0.5)]
        df = base.copy()
        df.columns = pd.Index(labels, dtype=object, tupleize_cols=False)
        probe = nx.DiGraph()
        probe.add_nodes_from(labels)
        merged = len(probe) < 5 or len({str(v) for v in labels}) < 5
        seen[merged] += 1
        if merged:
            with pytest.raises(ValueError, match="every column needs a label of its own") as info:
                earlier.fit(df)
            # each label that shares a node is named, with its column
            text = str(info.value)
            values, texts = collections.Counter(labels), collections.Counter(str(v) for v in labels)
            for i, v in enumerate(labels):
                if values[v] > 1 or texts[str(v)] > 1:
                    assert repr(v) in text and str(i) in text
            assert earlier.A_pred is A
            continue
        r = Rennick().fit(df)
        g = r.causalgraph_as_networkx()
        assert list(g.nodes) == labels
        assert set(g.edges) == {(labels[j], labels[i]) for i, j in np.argwhere(r.A_pred == 1)}
        assert len(g.edges) == r.A_pred.sum() > 0
        body = r.causalgraph_as_graphviz().body
        nodes = [line for line in body if "->" not in line]
        assert len(set(nodes)) == len(nodes) == 5 and len(body) - len(nodes) == len(g.edges)
    assert seen[True] > 5 and seen[False] > 5
