"""This package's own minimal time-series imputers.

Only what the time-series pipeline uses is here: the base ``QuorinTSImputer``
and ``previous``, which fills each missing value with the nearest earlier
value of its column (forward fill), or with ``default_value`` where the
column has no earlier value.  The imputers need no fitting.
"""
import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin


class QuorinTSImputer(BaseEstimator, TransformerMixin):
    """Base of the time-series imputers: rows are time steps, columns are series."""

    def fit(self, X, y=None):
        return self

    def __sklearn_is_fitted__(self):
        return True


class previous(QuorinTSImputer):
    """Forward fill of the missing values (NaN) of every column of a 2-D array."""

    def __init__(self, default_value=0):
        self.default_value = default_value

    def transform(self, X):
        A = np.array(X, dtype=np.float64)
        if A.ndim != 2:
            raise ValueError("previous expects a two-dimensional array, got %d dimension(s)." % A.ndim)
        if A.size == 0:
            return A
        missing = np.isnan(A)
        rows = np.where(missing, 0, np.arange(A.shape[0])[:, None])
        np.maximum.accumulate(rows, axis=0, out=rows)
        filled = A[rows, np.arange(A.shape[1])[None, :]]
        filled[np.isnan(filled)] = self.default_value
        return filled
