import numpy as np
import pytest

from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.Wendrisk import Wendrisk


def pybnesian_path(w, data, x, y, z, tau):
    """The tested array of the lagged test, handed to pybnesian through the data-frame route."""
    T = len(data)
    blocks = [data[0:T - tau, x], data[tau:T, y]]
    blocks += [data[tau - i:T - i, y] for i in range(1, tau + 1)]
    blocks += [data[tau - i:T - i, c] for c in z for i in range(1, tau + 1)]
    arr = np.column_stack(blocks)
    return w.call_pnb_linear_correlation(arr, "0", "1", [str(k) for k in range(2, arr.shape[1])])


@pytest.fixture
def data():
    return np.random.RandomState(3).randn(10, 6)


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("T, N, tau", [(30, 4, 1), (200, 6, 1), (200, 6, 2), (60, 5, 3)])
def test_equals_the_pybnesian_path_on_random_tables(seed, T, N, tau):
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(T, N)) * rng.uniform(0.1, 50, N) + rng.normal(0, 100, N)
    data[1:, 1] += 0.4 * data[:-1, 0]
    w = Wendrisk()
    w.set_data(data)
    for x, y, z in [(0, 1, []), (2, 1, [0]), (3, 0, [1, 2]), (1, 3, [0, 2]), (N - 1, 0, (1, 2))]:
        assert w.run_test(x, y, z, tau) == pytest.approx(pybnesian_path(w, data, x, y, list(z), tau),
                                                         rel=1e-10, abs=1e-12)


def test_strided_and_integer_tables_give_the_same_answer():
    rng = np.random.RandomState(5)
    data = rng.randn(80, 4)
    w, v = Wendrisk(), Wendrisk()
    w.set_data(data)
    v.set_data(np.asfortranarray(data[::-1])[::-1])
    assert v.run_test(0, 1, [2, 3]) == pytest.approx(w.run_test(0, 1, [2, 3]), rel=1e-12)
    ints = (data * 100).astype(np.int64)
    w.set_data(ints)
    assert w.run_test(0, 1, [2]) == pytest.approx(pybnesian_path(w, ints.astype(float), 0, 1, [2], 1), rel=1e-10)


def test_pvalue_small_for_dependence_and_no_random_state_used():
    rng = np.random.RandomState(0)
    T = 400
    d = rng.randn(T, 3)
    d[1:, 1] += 0.9 * d[:-1, 0]
    w = Wendrisk()
    np.random.seed(1)
    state = np.random.get_state()
    w.set_data(d)
    assert w.run_test(0, 1, []) < 1e-10
    assert w.run_test(2, 1, []) > 1e-3
    a = w.run_test(2, 1, [0])
    assert a == w.run_test(2, 1, [0])
    after = np.random.get_state()
    assert np.array_equal(state[1], after[1]) and state[2] == after[2]


def test_data_handed_again_reuses_or_rebuilds_its_correlation():
    d = np.random.RandomState(1).randn(100, 3)
    w = Wendrisk()
    w.set_data(d)
    p = w.run_test(0, 1, [2])
    table = w._tables[1]
    w.set_data(d)
    assert w._tables[1] is table
    d[:, 0] = d[::-1, 0].copy()
    w.set_data(d)
    assert 1 not in w._tables and w.run_test(0, 1, [2]) != p
    w.set_data(d.copy())
    assert w._tables == {}


@pytest.mark.parametrize("z, tau, error", [
    ([1], 1, ValueError),            # y repeated among the conditioning columns
    ([7], 1, IndexError),            # a variable beyond the data
    ([0.5], 1, IndexError),
    ([], 9, ValueError),             # fewer rows than columns
])
def test_unanswerable_tests_raise(data, z, tau, error):
    w = Wendrisk()
    w.set_data(data)
    with pytest.raises(error):
        w.run_test(0, 1, z, tau)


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
    assert w.run_test(-1, 1, [-2]) == w.run_test(5, 1, [4])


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
