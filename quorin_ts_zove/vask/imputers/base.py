"""This package's own minimal series-imputer base.

Only what the predictive imputer uses is here.  ``TSImputer`` is the base of
the series imputers: rows are time steps, columns are series.  Besides the
transformer contract (``fit``, ``transform``, ``fit_transform``) it turns a
series table into the design matrix of a look-back window and back:

- ``get_X(X, order)``: one row per window of ``order`` consecutive rows
  (``order`` below 1 means a window of one row, i.e. the table itself); a row
  holds the window's rows side by side, oldest first, so column
  ``j * n_series + k`` is series ``k`` at lag position ``j``.  A table of ``n``
  rows gives ``n - order + 1`` design rows (none when ``n < order``); a NaN
  cell of the table is NaN in every design cell drawn from it.
- ``get_TS(D, order)``: the series table back from a design matrix; a table
  cell that appears in several windows gets the mean of its design cells.

``transform`` fills the missing cells (NaN) of a series table and is given
by the concrete imputers (see ``quorin_ts_zove.vask.imputers.interpolators``).
"""
import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin

from quorin_ts_zove._checks import check_table


def _window(order):
    """The window length of a look-back ``order`` (at least one row)."""
    order = int(order)
    return order if order >= 1 else 1


class TSImputer(BaseEstimator, TransformerMixin):
    """Base of the series imputers.

    Parameters
    ----------
    None
        The base takes no arguments; each imputer documents its own.
    """

    def fit(self, X, y=None):
        """Record the column count of ``X`` (when given); nothing else is learnt.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_series) or None
            The series table.
        y : None
            Ignored.

        Returns
        -------
        self : object
            The imputer itself.
        """
        if X is not None:
            self.n_features_in_ = check_table(X, self, copy=False).shape[1]
        return self

    def __sklearn_is_fitted__(self):
        return True

    def _more_tags(self):
        # learns nothing: transform fills the table it is given
        return {"requires_fit": False, "stateless": True, "allow_nan": True}

    def transform(self, X):
        """The filled table: given by each concrete imputer.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_series)
            The series table, missing cells NaN.

        Returns
        -------
        ndarray
            The table with its missing values filled (here: raises ``NotImplementedError``).
        """
        raise NotImplementedError("a series imputer fills series in its own transform")

    def get_X(self, X, order=-1):
        """Design matrix of the windows of ``order`` rows of the table ``X``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_series)
            The series table.
        order : int, default -1
            The window length; below 1 a window of one row.

        Returns
        -------
        D : ndarray of shape (max(n_samples - order + 1, 0), order * n_series)
            One row per window, its rows side by side, oldest first.
        """
        A = np.asarray(X, dtype=np.float64)
        if A.ndim != 2:
            raise ValueError("get_X expects a two-dimensional table, got %d dimension(s)." % A.ndim)
        p = _window(order)
        n, c = A.shape
        rows = max(n - p + 1, 0)
        if rows == 0:
            return np.empty((0, p * c), dtype=np.float64)
        windows = np.lib.stride_tricks.sliding_window_view(A, (p, c))
        return windows.reshape(rows, p * c).copy()

    def get_TS(self, X, order=-1):
        """Series table of a design matrix made by ``get_X`` with the same ``order``.

        Parameters
        ----------
        X : array-like of shape (n_windows, order * n_series)
            The design matrix.
        order : int, default -1
            The window length it was made with; below 1 a window of one row.

        Returns
        -------
        table : ndarray of shape (n_windows + order - 1, n_series)
            Each cell the mean of the design cells drawn from it.
        """
        D = np.asarray(X, dtype=np.float64)
        if D.ndim != 2:
            raise ValueError("get_TS expects a two-dimensional design matrix, got %d dimension(s)." % D.ndim)
        p = _window(order)
        rows, width = D.shape
        if width % p:
            raise ValueError("a design matrix of %d columns does not fit windows of %d rows" % (width, p))
        c = width // p
        if rows == 0:
            return np.empty((0, c), dtype=np.float64)
        n = rows + p - 1
        total = np.zeros((n, c), dtype=np.float64)
        counts = np.zeros((n, 1), dtype=np.float64)
        for j in range(p):
            total[j:j + rows] += D[:, j * c:(j + 1) * c]
            counts[j:j + rows] += 1.0
        return total / counts
