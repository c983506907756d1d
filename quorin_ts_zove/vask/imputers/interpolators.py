"""This package's own minimal pre-learning series imputer.

``PreMLImputer`` is a series imputer (``TSImputer``) that fills every column
on its own by linear interpolation over the row positions: a missing cell
between two present cells lies on the straight line between them, missing
cells before the first or after the last present cell take that nearest
present value, and a column without any present cell is filled with
``default_value``.  It learns nothing; ``fit`` returns the imputer.
"""
import numpy as np

from quorin_ts_zove._checks import check_table
from quorin_ts_zove.vask.imputers._linear import fill_linear
from quorin_ts_zove.vask.imputers.base import TSImputer


class PreMLImputer(TSImputer):
    """Linear interpolation of the missing cells (NaN) of every column of a table.

    Parameters
    ----------
    default_value : float, default 0.0
        The value of the columns that hold no present value at all.

    Raises
    ------
    ValueError
        When the table is not two-dimensional or holds complex numbers.
    TypeError
        For sparse input.

    Examples
    --------
    >>> import numpy as np
    >>> PreMLImputer().fit(None).transform(np.array([[1.0], [np.nan], [5.0]])).ravel()
    array([1., 3., 5.])
    """

    def __init__(self, default_value=0.0):
        self.default_value = default_value

    def transform(self, X):
        """Linear interpolation of the missing values of every column of ``X``.

        Parameters
        ----------
        X : array-like of shape (rows, columns)
            A two-dimensional table, missing cells as NaN; an empty table passes.

        Returns
        -------
        ndarray of the shape of ``X``
            A float table; a column without any value is filled with ``default_value``.
        """
        A = check_table(X, self, min_rows=0, min_columns=0)
        missing = np.isnan(A)
        if not missing.any():
            return A
        A = fill_linear(A)
        A[:, missing.all(axis=0)] = self.default_value
        return A
