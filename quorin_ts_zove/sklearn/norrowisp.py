"""This package's own minimal windowed wrapped regressor.

``QuorinWindowedWrappedRegressor`` fits a regressor on window rows (one row
of lagged values per time step, as the window transformers of
``quorin_ts_zove.sklearn.tindrovel`` and ``quorin_ts_zove.sklearn.caldurine``
make them) and their targets.  The regressor (default: a linear regression)
is cloned before every fit, so the object given is never changed; targets of
several columns are fitted with one clone per column through scikit-learn's
``MultiOutputRegressor``, over ``n_jobs`` workers.  Incomplete rows (NaN in
the window, as in the first rows of a look-back window, or in the targets, as
in the last rows of a target window) are left out of the fit, and ``predict``
gives NaN for the rows whose window is incomplete.
"""
import numpy as np
from sklearn.base import BaseEstimator, RegressorMixin, clone
from sklearn.linear_model import LinearRegression
from sklearn.multioutput import MultiOutputRegressor
from sklearn.utils.validation import check_array, check_is_fitted

from quorin_ts_zove._compat import check_array_finite_kwarg, validate_data


class QuorinWindowedWrappedRegressor(BaseEstimator, RegressorMixin):
    """A regressor over window rows, one model per target column.

    Parameters
    ----------
    regressor : estimator or None, default None
        The regressor (or regressor pipeline); None means ``LinearRegression()``.
    n_jobs : int or None, default None
        Workers over the target columns when there are several.

    Examples
    --------
    >>> import numpy as np
    >>> X = np.array([[0.0, 1.0], [1.0, 2.0], [2.0, 3.0], [np.nan, 4.0]])
    >>> y = X[:, 0] + X[:, 1]
    >>> model = QuorinWindowedWrappedRegressor().fit(X, y)  # the incomplete row is left out
    >>> np.round(model.predict(X), 6)
    array([ 1.,  3.,  5., nan])
    """

    def __init__(self, regressor=None, n_jobs=None):
        self.regressor = regressor
        self.n_jobs = n_jobs

    def _more_tags(self):
        # several target columns are fitted together; NaN marks an incomplete window
        return {"multioutput": True, "allow_nan": True}

    def fit(self, X, y):
        """Fit a clone of the regressor on the complete rows of ``X`` and ``y``.

        Parameters
        ----------
        X : array-like of shape (n, n_features)
            Window rows; a row holding NaN is left out.
        y : array-like of shape (n,) or (n, n_outputs)
            Targets; a row holding NaN is left out.

        Returns
        -------
        self : object
            With the fitted model in ``regressor_``.
        """
        X = validate_data(self, X, dtype=np.float64, finite="allow-nan")
        y = check_array(y, dtype=np.float64, ensure_2d=False, input_name="y", **check_array_finite_kwarg(True))
        if y.shape[0] != X.shape[0]:
            raise ValueError("X and y have different numbers of rows: %d and %d"
                             % (X.shape[0], y.shape[0]))
        keep = ~np.isnan(y.reshape(y.shape[0], -1)).any(axis=1) & ~np.isnan(X).any(axis=1)
        if not keep.any():
            raise ValueError("no row with a complete target to fit on")
        base = LinearRegression() if self.regressor is None else self.regressor
        if y.ndim == 2 and y.shape[1] > 1:
            model = MultiOutputRegressor(clone(base), n_jobs=self.n_jobs)
        else:
            model = clone(base)
            y = y.reshape(-1)
        self.regressor_ = model.fit(X[keep], y[keep])
        self.n_outputs_ = 1 if y.ndim == 1 else y.shape[1]
        return self

    def predict(self, X, **predict_params):
        """Predictions of the fitted model for the window rows of ``X``.

        Parameters
        ----------
        X : array-like of shape (n, n_features)
            Window rows.
        **predict_params
            Passed to the fitted model's ``predict``.

        Returns
        -------
        ndarray of shape (n,) or (n, n_outputs)
            NaN for the rows whose window is incomplete.
        """
        check_is_fitted(self, "regressor_")
        X = validate_data(self, X, dtype=np.float64, finite="allow-nan", reset=False)
        complete = ~np.isnan(X).any(axis=1)
        if complete.all():
            return self.regressor_.predict(X, **predict_params)
        shape = (X.shape[0],) if self.n_outputs_ == 1 else (X.shape[0], self.n_outputs_)
        out = np.full(shape, np.nan)
        if complete.any():
            out[complete] = self.regressor_.predict(X[complete], **predict_params)
        return out
