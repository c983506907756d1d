# cython: boundscheck=True, wraparound=True
"""Partial-correlation conditional-independence test over lagged time series.

The test is answered by the C++ core (qtz/causal/partial_correlation.hpp): the correlation
matrix of the lagged table is computed once per data set and maximum lag, and each test
solves only the small submatrix of its conditioning columns. No random state is used.
``call_pnb_linear_correlation`` keeps the data-frame route through pybnesian for any
tested array.
"""
import hashlib
import operator

import numpy as np
from pybnesian import LinearCorrelation
import pandas as pd

from cython.operator cimport dereference as deref
from libc.stdint cimport int64_t
from libcpp.memory cimport unique_ptr, make_unique
from libcpp.vector cimport vector

from quorin_ts_zove._core.partial_correlation cimport LaggedCorrelation, PValue
from quorin_ts_zove._core.strided cimport ConstView, const_view


cdef class _LaggedTable:
    """Correlation matrix of the lagged table of one data set for one maximum lag."""

    cdef unique_ptr[LaggedCorrelation] core
    cdef readonly int64_t n_vars

    def __init__(self, data, int64_t tau):
        cdef const double[:, :] d = np.asarray(data, dtype=np.float64)
        if d.shape[0] == 0 or d.shape[1] == 0:
            raise ValueError("the data set is empty")
        cdef ConstView[double] view = const_view(d)
        with nogil:
            self.core = make_unique[LaggedCorrelation](view, tau)
        self.n_vars = d.shape[1]

    def pvalue(self, int64_t x, int64_t y, z):
        cdef vector[int64_t] zv = z
        cdef double p
        with nogil:
            p = deref(self.core).pvalue(x, y, zv.data(), <int64_t>zv.size())
        return p

    def test(self, int64_t x, int64_t y, z):
        """(p-value, natural logarithm of the p-value computed in log space)."""
        cdef vector[int64_t] zv = z
        cdef PValue p
        with nogil:
            p = deref(self.core).test(x, y, zv.data(), <int64_t>zv.size())
        return p.pvalue, p.log_pvalue

    def partial_correlation(self, int64_t x, int64_t y, z):
        cdef vector[int64_t] zv = z
        cdef double r
        with nogil:
            r = deref(self.core).partial_correlation(x, y, zv.data(), <int64_t>zv.size())
        return r


def _fingerprint(a):
    """Digest of an array's contents, to tell whether a data set handed again has changed."""
    if a.dtype.hasobject:
        return None
    h = hashlib.blake2b(digest_size=16)
    h.update(repr((a.shape, a.dtype.str)).encode())
    h.update(np.ascontiguousarray(a).view(np.uint8))
    return h.digest()


def check_finite(values, labels=None, who="Wendrisk.set_data"):
    """Refuse a table holding NaN or infinite values, naming the first such column.

    ``values`` is a two-dimensional numpy array (rows = time steps); ``labels`` names its
    columns (their positions when None). Elements that are not numbers are refused too.
    """
    if values.dtype.kind in "biu":
        return
    if values.dtype.kind not in "fc":
        try:
            values = np.asarray(values, dtype=np.float64)
        except (TypeError, ValueError):
            raise ValueError("%s needs numeric data, got elements of type %s"
                             % (who, values.dtype)) from None
    bad = ~np.isfinite(values)
    if bad.any():
        col = int(np.flatnonzero(bad.any(axis=0))[0])
        name = repr(labels[col]) if labels is not None else str(col)
        rows = bad[:, col]
        raise ValueError(
            "%s: column %s holds %d NaN or infinite value(s) (first at row %d); the "
            "partial-correlation test needs finite numbers: drop or fill the missing values first"
            % (who, name, int(rows.sum()), int(np.flatnonzero(rows)[0])))


def _position(v, N, name):
    """A variable position as an integer in 0 .. N - 1 (negative positions count from the end)."""
    try:
        i = operator.index(v)
    except TypeError:
        raise IndexError("%s: variable positions must be integers, got %r" % (name, v)) from None
    if i < 0:
        i += N
    if not 0 <= i < N:
        raise IndexError("%s: variable position %r is outside 0..%d" % (name, v, N - 1))
    return i


class Wendrisk(object):
    """
    Processes inputs and invokes the partial correlation test using LinearCorrelation function from pybnesian library.

    Parameters
    ----------
    None
        The constructor takes no arguments; the data come with ``set_data``.

    Raises
    ------
    AssertionError
        With the texts of the test interface: data that is not a 2-D numpy array,
        ``x`` or ``y`` not below the variable count, ``z`` not a list, ``tau_max``
        below 1.
    IndexError
        A variable position that is not an integer or lies outside the variables.

    Examples
    --------
    >>> import numpy as np
    >>> rng = np.random.RandomState(0)
    >>> X = np.zeros((500, 3))
    >>> for t in range(1, 500):  # variable 0 drives variable 1 one step later
    ...     X[t] = [0.5 * X[t - 1, 0], 0.8 * X[t - 1, 0], 0.0] + rng.randn(3)
    >>> test = Wendrisk()
    >>> test.set_data(X)
    >>> bool(test.run_test(0, 1, []) < 1e-6), bool(test.run_test(2, 1, []) > 0.01)
    (True, True)
    """

    def __init__(self):
        self.measure = "Partial Correlation Test"

    def __getstate__(self):
        state = dict(self.__dict__)
        state.pop("_tables", None)
        state.pop("_digest", None)
        return state

    def set_data(self, data_array):
        """Take the data set the tests run on.

        Handing the same unchanged array again keeps the correlation tables already
        computed for it.

        Parameters
        ----------
        data_array : ndarray of shape (T, N)
            One row per time step, one column per variable; finite values. Anything
            else than a two-dimensional numpy array raises ``AssertionError``.
        """
        if not isinstance(data_array, np.ndarray):
            raise AssertionError("Wendrisk class can be initialized only with a numpy ndarray")
        if data_array.ndim != 2:
            raise AssertionError("Wendrisk class needs a 2-D array")
        # a NaN would make every test of its column NaN and the search report no edge
        check_finite(data_array)
        digest = _fingerprint(data_array)
        # the same unchanged data set handed again (one search base per target) keeps the
        # correlation matrices already computed
        same = (getattr(self, "data", None) is data_array and digest is not None
                and getattr(self, "_digest", None) == digest)
        self.T, self.N = data_array.shape
        self.data = data_array
        if not same:
            self._tables = {}
            self._digest = digest

    def _table(self, tau):
        tables = self.__dict__.setdefault("_tables", {})
        table = tables.get(tau)
        if table is None:
            table = tables[tau] = _LaggedTable(self.data, tau)
        return table

    def _checked(self, x, y, z, tau_max):
        if not x < self.N:
            raise AssertionError("x should be an integer index less than total number of vars")
        if not y < self.N:
            raise AssertionError("y should be an integer index less than total number of vars")
        if isinstance(z, tuple):
            z = list(z)
        if not isinstance(z, list):
            raise AssertionError("z should be a list of integers")
        if not tau_max > 0:
            raise AssertionError("tau_max should be at least 1")
        N = self.N
        xi = _position(x, N, "x")
        yi = _position(y, N, "y")
        zi = [_position(c, N, "z") for c in z]
        return self._table(operator.index(tau_max)), xi, yi, zi

    def run_test(self, x, y, z, tau_max=1):
        """The p-value of the partial-correlation test of x and y given z.

        Parameters
        ----------
        x, y : int
            Positions of the two variables: x at lag ``tau_max``, y at lag 0; the test
            also conditions on y and every z entry at lags 1 .. ``tau_max``.
        z : list or tuple of int
            Positions of the conditioning variables (possibly empty).
        tau_max : int, default 1
            The maximum lag, at least 1.

        Returns
        -------
        float
            The p-value of the test: small when x and y are dependent given z.
        """
        table, xi, yi, zi = self._checked(x, y, z, tau_max)
        # x at lag tau, y at lag 0, conditioned on y and every z entry at lags 1..tau
        return table.pvalue(xi, yi, zi)

    def run_test_log(self, x, y, z, tau_max=1):
        """The p-value of ``run_test`` and its natural logarithm.

        The logarithm is computed in log space, so it stays finite (and orders the strength of
        the dependence) where the p-value itself underflows to 0.0; the search uses it to break
        ties between candidates.

        Parameters
        ----------
        x, y : int
            Positions of the two variables, as for ``run_test``.
        z : list or tuple of int
            Positions of the conditioning variables (possibly empty).
        tau_max : int, default 1
            The maximum lag, at least 1.

        Returns
        -------
        tuple of float
            (p-value, log p-value).
        """
        table, xi, yi, zi = self._checked(x, y, z, tau_max)
        return table.test(xi, yi, zi)

    def call_pnb_linear_correlation(self, array_tested, x, y, z):
        """The p-value of the linear-correlation test of two columns of ``array_tested``.

        Parameters
        ----------
        array_tested : ndarray of shape (n_rows, n_columns)
            The samples; its columns are named "0", "1", ... for the test. Anything
            else than a numpy array raises ``AssertionError``.
        x, y : str
            Names of the two tested columns.
        z : list of str
            Names of the conditioning columns (possibly empty).

        Returns
        -------
        float
            The p-value of the test of x and y given z (unconditioned when z is empty).
        """
        if not isinstance(array_tested, np.ndarray):
            raise AssertionError("Expects a numpy ndarray")
        df = pd.DataFrame(array_tested,
                          columns=[str(k) for k in range(array_tested.shape[1])])
        test = LinearCorrelation(df)
        if len(z) == 1:
            return test.pvalue(x, y, z[0])
        elif len(z) > 1:
            return test.pvalue(x, y, z)
        return test.pvalue(x, y)
