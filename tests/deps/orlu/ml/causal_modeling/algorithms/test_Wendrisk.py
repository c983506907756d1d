import numpy as np
import pandas as pd
import pybnesian
import pytest

from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.Wendrisk import Wendrisk


class _Spy(Wendrisk):
    """Records the array and names that reach the dependency."""

    def call_pnb_linear_correlation(self, array_tested, x, y, z):
        self.seen = (array_tested.copy(), x, y, z)
        return super().call_pnb_linear_correlation(array_tested, x, y, z)


@pytest.fixture
def data():
    return np.random.RandomState(3).randn(10, 6)


@pytest.fixture
def data20():
    return np.random.RandomState(4).randn(20, 6)


def _sorted_rows(a):
    return a[np.lexsort(a.T[::-1])]


def _lag(d, col, lag, tau):
    return d[tau - lag:len(d) - lag, col]


# (variable, lag) per column of the tested array
@pytest.mark.parametrize("z,tau,names,cols", [
    ([], 1, ["2"], [(0, 1), (1, 0), (1, 1)]),
    ([4], 2, ["2", "3", "4", "5"], [(0, 2), (1, 0), (1, 1), (1, 2), (4, 1), (4, 2)]),
    ([3, 5], 1, ["2", "3", "4"], [(0, 1), (1, 0), (1, 1), (3, 1), (5, 1)]),
    ((3, 5), 1, ["2", "3", "4"], [(0, 1), (1, 0), (1, 1), (3, 1), (5, 1)]),
])
def test_tested_array_and_names(data20, z, tau, names, cols):
    w = _Spy()
    data = data20
    w.set_data(data)
    p = w.run_test(0, 1, z, tau)
    arr, x, y, zn = w.seen
    expected = np.column_stack([_lag(data, c, lag, tau) for c, lag in cols])
    assert arr.shape == (len(data) - tau, len(cols))
    assert (x, y, zn) == ("0", "1", names)
    # rows are shuffled as a whole: same multiset of rows
    np.testing.assert_array_equal(_sorted_rows(arr), _sorted_rows(expected))
    df = pd.DataFrame(expected, columns=[str(k) for k in range(expected.shape[1])])
    ref = pybnesian.LinearCorrelation(df).pvalue("0", "1", names if len(names) > 1 else names[0])
    assert p == pytest.approx(ref, rel=1e-9)


def test_pvalue_small_for_dependence_and_same_whatever_the_generator():
    rng = np.random.RandomState(0)
    T = 400
    d = rng.randn(T, 3)
    d[1:, 1] += 0.9 * d[:-1, 0]
    w = Wendrisk()
    w.set_data(d)
    assert w.run_test(0, 1, []) < 1e-10
    assert w.run_test(2, 1, []) > 1e-3
    np.random.seed(1)
    a = w.run_test(2, 1, [0])
    state = np.random.get_state()[1].copy()
    b = w.run_test(2, 1, [0])
    assert a == pytest.approx(b, rel=1e-9)
    assert not np.array_equal(state, np.random.get_state()[1])


@pytest.mark.parametrize("args,text", [
    ((6, 1, []), "x should be an integer index less than total number of vars"),
    ((0, 6, []), "y should be an integer index less than total number of vars"),
    ((0, 1, None), "z should be a list of integers"),
    ((0, 1, {2}), "z should be a list of integers"),
    ((0, 1, [], 0), "tau_max should be at least 1"),
])
def test_run_test_checks(data, args, text):
    w = Wendrisk()
    w.set_data(data)
    with pytest.raises(AssertionError, match=text):
        w.run_test(*args)


def test_index_bounds(data):
    w = Wendrisk()
    w.set_data(data)
    assert 0 <= w.run_test(5, 1, []) <= 1
    assert 0 <= w.run_test(-1, 1, []) <= 1


@pytest.mark.parametrize("bad,text", [
    ([[1.0, 2.0]], "Wendrisk class can be initialized only with a numpy ndarray"),
    (np.zeros(5), "Wendrisk class needs a 2-D array"),
    (np.zeros((2, 2, 2)), "Wendrisk class needs a 2-D array"),
])
def test_set_data_checks_keep_previous(data, bad, text):
    w = Wendrisk()
    assert w.measure == "Partial Correlation Test"
    w.set_data(data)
    with pytest.raises(AssertionError, match=text):
        w.set_data(bad)
    assert w.data is data and (w.T, w.N) == (10, 6)


def test_run_test_before_data_and_direct_unconditional():
    w = Wendrisk()
    with pytest.raises(AttributeError):
        w.run_test(0, 1, [])
    rng = np.random.RandomState(2)
    a = rng.randn(200)
    arr = np.column_stack([a, 2 * a + 0.1 * rng.randn(200)])
    assert w.call_pnb_linear_correlation(arr, "0", "1", []) < 1e-10
    with pytest.raises(AssertionError, match="Expects a numpy ndarray"):
        w.call_pnb_linear_correlation(arr.tolist(), "0", "1", [])
