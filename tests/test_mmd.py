"""The MMD library: unbiased squared MMD with Gaussian kernels, beside a plain numpy computation."""
import numpy as np
import pytest
from sklearn.metrics.pairwise import rbf_kernel

from quorin_ts_zove import mmd


def reference(X, Y, gammas):
    out = np.zeros((len(gammas), len(X), len(Y)))
    for g, gamma in enumerate(gammas):
        for a, x in enumerate(X):
            kxx = rbf_kernel(x, x, gamma=gamma)
            sx = (kxx.sum() - np.trace(kxx)) / (len(x) * (len(x) - 1))
            for b, y in enumerate(Y):
                kyy = rbf_kernel(y, y, gamma=gamma)
                sy = (kyy.sum() - np.trace(kyy)) / (len(y) * (len(y) - 1))
                out[g, a, b] = sx + sy - 2 * rbf_kernel(x, y, gamma=gamma).mean()
    return out


@pytest.mark.parametrize("n_jobs", [1, 3, 40, -1, None])
def test_matches_numpy_reference(n_jobs):
    rng = np.random.RandomState(0)
    X = [rng.normal(size=(n, 6)) for n in (2, 5, 9)]
    Y = [rng.normal(loc=0.5, size=(n, 6)) for n in (3, 7)]
    got = mmd.rbf_mmd(X, Y, [0.1, 0.5, 2.0], n_jobs=n_jobs)
    assert got.shape == (3, 3, 2)
    np.testing.assert_allclose(got, reference(X, Y, [0.1, 0.5, 2.0]), rtol=1e-10, atol=1e-13)


def test_unbiased_estimate_can_be_negative_and_root_is_clipped():
    X, Y = [np.array([[0.0], [1.0]])], [np.array([[0.0], [2.0]])]
    sq = mmd.rbf_mmd(X, Y, [1.0])
    assert sq[0, 0, 0] == pytest.approx((np.exp(-4) - 1) / 2, abs=1e-15)
    assert mmd.rbf_mmd(X, Y, [1.0], squared=False)[0, 0, 0] == 0.0
    far = mmd.rbf_mmd([np.array([[0.0], [0.1]])], [np.array([[5.0], [5.1]])], [1.0], squared=False)
    assert far[0, 0, 0] == pytest.approx(np.sqrt(2 * np.exp(-0.01)), rel=1e-6)


def test_self_terms_and_layouts():
    rng = np.random.RandomState(1)
    x = rng.normal(size=(6, 4))
    y = rng.normal(size=(5, 4))
    res, diag = mmd.rbf_mmd([x], [y], [0.3], ret_X_diag=True)
    kxx = rbf_kernel(x, x, gamma=0.3)
    assert diag.shape == (1, 1)
    assert diag[0, 0] == pytest.approx((kxx.sum() - 6) / 30, rel=1e-12)
    # Fortran order, reversed rows and integer input give the values of the plain array
    for variant in (np.asfortranarray(x), x[::-1], x.astype(np.float32)):
        np.testing.assert_allclose(mmd.rbf_mmd([variant], [y], [0.3]), res, rtol=1e-6 if variant.dtype ==
                                   np.float32 else 1e-12)


@pytest.mark.parametrize("X, Y, gammas", [
    ([np.zeros((1, 3))], [np.zeros((4, 3))], [1.0]),     # a set of one vector
    ([np.zeros((3, 3))], [np.zeros((4, 2))], [1.0]),     # widths differ
    ([np.zeros((3, 3))], [np.zeros((4, 3))], []),        # no kernel width
    ([np.zeros(3)], [np.zeros((4, 3))], [1.0]),          # not 2-D
    (np.zeros((3, 3)), [np.zeros((4, 3))], [1.0]),       # one array instead of a list of sets
])
def test_refused_input(X, Y, gammas):
    with pytest.raises(ValueError):
        mmd.rbf_mmd(X, Y, gammas)


def test_empty_lists_and_thread_cap():
    assert mmd.rbf_mmd([], [np.zeros((3, 2))], [0.1, 0.5]).shape == (2, 0, 1)
    assert mmd.cores() >= 1
