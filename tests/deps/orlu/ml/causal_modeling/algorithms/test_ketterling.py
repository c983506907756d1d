import numpy as np
import pytest

from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.ketterling import rennickBase
from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.Wendrisk import Wendrisk


class FakeTest:
    """Test object answering from a table {(x, y, frozenset(z)): p}; records calls."""

    measure = "fake"

    def __init__(self, table=None, default=0.5, raise_for=()):
        self.table = table or {}
        self.default = default
        self.raise_for = set(raise_for)
        self.calls = []
        self.params = []

    def set_data(self, data_array):
        self.data = data_array

    def run_test(self, x, y, z, tau_max):
        self.calls.append((x, y, list(z), tau_max))
        if (x, y) in self.raise_for:
            raise RuntimeError("boom")
        return self.table.get((x, y, frozenset(z)), self.default)

    def set_params(self, **kw):
        self.params.append(kw)


def base(N=3, T=10, test=None, **kw):
    return rennickBase(np.zeros((T, N)), cond_ind_test=test or FakeTest(), **kw)


@pytest.mark.parametrize("subsample,count", [(0.5, 4), (0.3, 2), (1.0, 8)])
def test_dataframe_idx(subsample, count):
    b = base(subsample=subsample)
    assert len(b.dataframe_idx) == count and len(set(b.dataframe_idx)) == count
    assert set(b.dataframe_idx) <= set(range(8))
    np.testing.assert_array_equal(b.dataframe_idx, base(subsample=subsample).dataframe_idx)
    assert len(base(T=2).dataframe_idx) == 0


def test_dataframe_idx_is_the_seeded_permutation_without_touching_global_state():
    np.random.seed(123)
    before = np.random.get_state()[1].copy()
    b = base(T=30, seed=7)
    assert np.array_equal(np.random.get_state()[1], before)
    expect = np.arange(28)
    np.random.RandomState(7).shuffle(expect)
    np.testing.assert_array_equal(b.dataframe_idx, expect)


def test_selected_variables():
    np.testing.assert_array_equal(base().selected_variables, [0, 1, 2])
    assert base(selected_variables=[]).selected_variables == []
    b = base(selected_variables=[1])
    assert b.selected_variables == [1] and isinstance(b.selected_variables, list)
    for bad in ([0, 3], [-1]):
        with pytest.raises(ValueError, match=r"selected_variables must be within 0\.\.N-1"):
            base(selected_variables=bad)
    with pytest.raises(AttributeError):
        rennickBase(np.zeros((5, 2)))


def test_set_params_and_get_params():
    t = FakeTest()
    b = base(test=t)
    assert b.set_params(K=3) is b and b.K == 3 and t.params[-1] == {}
    b.set_params(cond_ind_test__alpha=0.1)
    assert t.params[-1] == {"alpha": 0.1}
    b.set_params(foo__K=5)
    assert b.K == 5
    t2 = FakeTest()
    b.set_params(cond_ind_test__q=1, cond_ind_test=t2)
    assert t2.params == [{"q": 1}]
    with pytest.raises(ValueError, match="Invalid parameter nope for estimator"):
        b.set_params(nope=1)
    assert "dataset" in b.get_params()
    # the partial-correlation test has no parameters: nothing to forward is fine, a value is refused
    w = rennickBase(np.random.randn(10, 2), cond_ind_test=Wendrisk())
    w.set_params(K=1)
    with pytest.raises(ValueError):
        w.set_params(cond_ind_test__x=1)


@pytest.mark.parametrize("p,assoc", [(0.3, 0.0), (0.05, 0.15), (0.2, 0.0)])
def test_assoc(p, assoc):
    b = base(test=FakeTest(default=p))
    assert b._assoc(0, 1, [], 0.2, 1) == pytest.approx(assoc)


@pytest.mark.parametrize("verbosity, out", [(0, ""), (1, "exception found: boom. skipping test.\n")])
def test_pval_absorbs_and_counts_failures(verbosity, out, capsys):
    b = base(test=FakeTest(raise_for=[(0, 1)]), verbosity=verbosity)
    assert b._pval(0, 1, [], 1) == 1.0 and b._pval(2, 1, [], 1) == 0.5
    assert (b.n_failed_tests_, b.n_tests_, b.first_test_error_) == (1, 2, "RuntimeError: boom")
    assert capsys.readouterr().out == out


def test_fit_warns_once_with_the_failure_count():
    b = base(test=FakeTest(default=0.01, raise_for=[(0, 1), (2, 1)]), selected_variables=[1])
    with pytest.warns(RuntimeWarning, match=r"^2 of 2 conditional-independence tests raised") as rec:
        b.fit(None)
    assert len(rec) == 1 and b.n_failed_tests_ == 2 and b.CPC == {1: []}


def test_minassoc_subset_order():
    t = FakeTest(default=0.1)
    b = base(N=10, test=t)
    b._minassocs = {0: 0.2}
    b.last_node_added = 9
    b._minassoc(0, 1, [4, 7, 9], 0.2, 1)
    assert [c[2] for c in t.calls] == [[4, 7, 9], [4, 9], [7, 9], [9]]
    t.calls.clear()
    b.K = 0
    b._minassoc(0, 1, [4, 7, 9], 0.2, 1)
    assert [c[2] for c in t.calls] == [[4, 7, 9]]
    t.calls.clear()
    b._minassocs = {0: 0.0}
    assert b._minassoc(0, 1, [4, 7, 9], 0.2, 1) == 0 and t.calls == []
    b._minassocs = {0: 0.0}
    assert b._minassoc(0, 1, [], 0.2, 1) == pytest.approx(0.1)


def test_phase1_selects_and_stops():
    # target 2; parents 0 and 1 dependent marginally, 1 independent given 0
    table = {(0, 2, frozenset()): 0.01, (1, 2, frozenset()): 0.05,
             (1, 2, frozenset({0})): 0.5}
    b = base(test=FakeTest(table, default=0.9), selected_variables=[2])
    res = b.run_phase1(0.2)
    assert res["parents"] == {2: [0]}
    assert res["minassocs"][2] == {0: pytest.approx(0.19), 1: 0.0}
    r2 = b.run_phase2()
    assert r2 == {"parents": {2: [0]}, "pvalues": {2: {0: 0.01}}}
    assert b.CPC == {2: [0]}


def test_phase1_one_variable_and_empty_parents():
    assert base(N=1).run_phase1(0.2) == {"parents": {0: []}, "minassocs": {0: {}}}
    b = base(selected_parents=[])
    assert b.run_phase1(0.2)["parents"] == {0: [], 1: [], 2: []}


def test_phase2_drops_pvalue_one_and_keeps_order():
    # a given b -> 0.3, a given {} -> 1.0 : a dropped; b then tested given {} only
    table = {(0, 2, frozenset({1})): 0.3, (0, 2, frozenset()): 1.0,
             (1, 2, frozenset()): 0.01}
    t = FakeTest(table)
    b = base(test=t, selected_variables=[2])
    b.CPC = {2: [0, 1]}
    res = b.run_phase2()
    assert res["parents"] == {2: [1]} and res["pvalues"] == {2: {1: 0.01}}
    assert [c[:3] for c in t.calls] == [(0, 2, [1]), (0, 2, []), (1, 2, [])]
    assert b.CPC == {2: [0, 1]}


def test_maxpval_stops_between_sizes(capsys):
    t = FakeTest({(0, 2, frozenset({1})): 1.0}, default=0.4)
    b = base(N=4, test=t, verbosity=1)
    assert b._maxpval(0, 2, [1, 3], 1) == 1.0
    assert [c[2] for c in t.calls] == [[1, 3], [1], [3]]
    assert capsys.readouterr().out == "\t\t no link X0 --> X2 , S: [3], pval: 1.0\n"


def test_fit_predict():
    b = base(test=FakeTest(default=0.9))
    with pytest.raises(Exception, match="please provide data"):
        b.predict()
    p = b.predict(X="anything")
    assert p == {0: {}, 1: {}, 2: {}} and b.predict() is p
    assert base().fit(None) is not None


def test_verbose_output(capsys):
    b = base(test=FakeTest({(0, 2, frozenset()): 0.0}, default=0.9), selected_variables=[2],
             verbosity=1)
    b.run_phase1(0.2)
    b.run_phase2()
    out = capsys.readouterr().out
    assert ("##########################\n# Starting phase 1 of Rennick\n##########################\n"
            "\n\nParameters:\nselected_variables = [2]\nindependence test = fake\ntau_max = 1\n"
            "phase1_alpha = 0.2\n\n\n\n## Variable 2\n#candidate parents of variable X2 after "
            "Phase 1:\nvariable: 0 minassoc=0.200000\n\n") in out
    assert "## Variable $X^2$\np-value of no edge between X^0 --> X^2 : 0.000000\n" in out
