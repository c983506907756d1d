# cython: boundscheck=True, wraparound=True
"""Squared maximum mean discrepancy (MMD) between sets of vectors with Gaussian RBF kernels.

``rbf_mmd(X, Y, gammas)`` compares every set of the list ``X`` with every set of the list
``Y`` (each set a 2-D array [number of vectors, dim], all of one dim) and returns an array
[len(gammas), len(X), len(Y)].

Kernel: ``k_g(x, y) = exp(-g * ||x - y||^2)`` for each width ``g`` of ``gammas``; the squared
distance is summed from coordinate differences, so it is exactly 0 between a vector and itself.

Estimator: the unbiased U-statistic

    MMD^2_u = 1/(n(n-1)) sum_{i!=j} k(x_i, x_j) + 1/(m(m-1)) sum_{i!=j} k(y_i, y_j)
              - 2/(nm) sum_{i,j} k(x_i, y_j)

for a set of n >= 2 and a set of m >= 2 vectors. Being unbiased, it can come out slightly
negative for two sets of the same distribution; callers that turn distances into weights must
allow for that. With ``squared=False`` the result is ``sqrt(max(MMD^2_u, 0))``.

The squared distances of a pair of sets are computed once and shared by all widths, and the
within-set means (the self terms) once per set. The work runs in the C++ core on at most
``n_jobs`` threads (0 or less: every core) and never on more threads than the machine has cores,
whatever ``n_jobs`` asks; small calls stay on the calling thread.

``ret_X_diag=True`` also returns the self terms of the sets of ``X``, an array
[len(gammas), len(X)]: ``(mmd, x_self)``.
"""
import numpy as np

from libcpp.vector cimport vector

from quorin_ts_zove._core.mmd cimport RbfMmdSettings
from quorin_ts_zove._core.mmd cimport rbf_mmd as core_rbf_mmd
from quorin_ts_zove._core.threads cimport thread_cap
from quorin_ts_zove._core.strided cimport (
    ConstView, DoubleSpan, OutSpan, ViewSpan, const_data_or_null, out_span, views_of,
)

__all__ = ["rbf_mmd", "as_sets", "cores"]


def cores():
    """Cores of the machine: the thread cap of every call."""
    return thread_cap()


def as_sets(sets, name):
    """The sets of a list as float64 2-D arrays (no copy when they already are)."""
    if isinstance(sets, np.ndarray) and sets.ndim == 2:
        raise ValueError("rbf_mmd: {0} must be a list of 2-D arrays, not one array".format(name))
    out = []
    for i, s in enumerate(sets):
        a = np.asarray(s, dtype=np.float64)
        if a.ndim != 2:
            raise ValueError("rbf_mmd: set {0} of {1} is not a 2-D array (shape {2})".format(i, name, a.shape))
        out.append(a)
    return out


def rbf_mmd(X, Y, gammas, squared=True, n_jobs=1, ret_X_diag=False):
    """Squared MMD (unbiased) between every set of ``X`` and every set of ``Y``.

    Returns an array [len(gammas), len(X), len(Y)]; with ``ret_X_diag`` the pair
    (that array, the self terms of ``X`` [len(gammas), len(X)]).
    """
    xs = as_sets(X, "X")
    ys = as_sets(Y, "Y")
    cdef double[::1] g = np.ascontiguousarray(np.atleast_1d(np.asarray(gammas, dtype=np.float64)).ravel())
    if g.shape[0] == 0:
        raise ValueError("rbf_mmd: no kernel width given")
    cdef vector[ConstView[double]] vx = views_of(xs)
    cdef vector[ConstView[double]] vy = views_of(ys)
    out = np.zeros((g.shape[0], len(xs), len(ys)), dtype=np.float64)
    x_self = np.zeros((g.shape[0], len(xs)), dtype=np.float64)
    cdef double[::1] o = out.reshape(-1)
    cdef double[::1] s = x_self.reshape(-1)
    cdef RbfMmdSettings settings
    settings.squared = bool(squared)
    settings.n_threads = 0 if n_jobs is None else int(n_jobs)
    cdef OutSpan[double] op = out_span(o)
    cdef OutSpan[double] sp = out_span(s)
    cdef const double* gp = const_data_or_null(g)
    with nogil:
        core_rbf_mmd(ViewSpan(vx.data(), vx.size()), ViewSpan(vy.data(), vy.size()),
                     DoubleSpan(gp, g.shape[0]), settings, op, sp)
    if ret_X_diag:
        return out, x_self
    return out
