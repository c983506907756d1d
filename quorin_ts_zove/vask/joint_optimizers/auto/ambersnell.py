"""This package's own minimal auto-regression searcher.

``AutoRegression`` forecasts every column of a time-ordered table from its own
and the other columns' last ``p`` values, with ``p`` chosen automatically:
every look-back from 1 to ``max_lookback`` is fitted on the first part of the
training rows and scored (mean absolute error of one-step predictions) on the
last ``validation_fraction`` of them; the best look-back is then refitted on
all rows.  ``predict`` forecasts ``prediction_horizon`` steps recursively
after the training rows (X None) or after the rows of X; ``predict_proba``
gives, per step and column, the lower and upper bound of a normal interval of
coverage ``interval_coverage`` whose spread is the one-step residual spread
grown with the square root of the step.
"""
import numpy as np
from scipy.stats import norm
from sklearn.base import BaseEstimator, RegressorMixin, clone
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression
from sklearn.utils.validation import check_array

from quorin_ts_zove._compat import check_array_finite_kwarg


def _table(X):
    """X as a float64 table of series; a one-dimensional X is one series.

    Sparse, complex, empty and non-numeric tables are refused with scikit-learn's own
    errors.
    """
    A = check_array(X, dtype=np.float64, ensure_2d=False, **check_array_finite_kwarg(True, allow_inf=True))
    if A.ndim == 1:
        A = A.reshape(-1, 1)
    if not np.isfinite(A).all():
        raise ValueError("AutoRegression needs finite values (no NaN or inf); impute missing values first")
    return A


def _lagged(A, p):
    """Rows of the last ``p`` rows of A (newest first) and the row that follows each."""
    n = A.shape[0]
    feats = np.hstack([A[p - k - 1:n - k - 1] for k in range(p)])
    return feats, A[p:]


class AutoRegression(BaseEstimator, RegressorMixin):
    """Vector auto-regression with an automatically chosen look-back.

    Parameters
    ----------
    prediction_horizon : int, default 1
        Steps forecast by ``predict`` and ``predict_proba``.
    max_lookback : int, default 8
        Largest look-back tried.
    validation_fraction : float, default 0.2
        Share of the last training rows that scores the look-backs.
    regressor : estimator or None, default None
        Multi-output regressor of the lagged rows; None means ``LinearRegression()``.
    interval_coverage : float, default 0.95
        Coverage of the intervals of ``predict_proba``.

    Examples
    --------
    >>> import numpy as np
    >>> X = (10 + np.sin(2 * np.pi * np.arange(60.0) / 6)).reshape(-1, 1)
    >>> model = AutoRegression(prediction_horizon=3).fit(X)
    >>> forecast = model.predict()  # the 3 rows after X
    >>> forecast.shape, model.predict_proba().shape
    ((3, 1), (3, 1, 2))
    >>> bool(np.allclose(forecast[:, 0], 10 + np.sin(2 * np.pi * np.arange(60, 63) / 6)))
    True
    """

    def __init__(self, prediction_horizon=1, max_lookback=8, validation_fraction=0.2,
                 regressor=None, interval_coverage=0.95):
        self.prediction_horizon = prediction_horizon
        self.max_lookback = max_lookback
        self.validation_fraction = validation_fraction
        self.regressor = regressor
        self.interval_coverage = interval_coverage

    def _model(self):
        return clone(LinearRegression() if self.regressor is None else self.regressor)

    def fit(self, X, y=None):
        """Choose the look-back on the validation tail of ``X``, then fit on all of it.

        Parameters
        ----------
        X : array-like of shape (rows, series) or (rows,)
            The training rows in time order, one column per series (one dimension is
            one series); finite values only.
        y : ignored, default=None
            Accepted for pipelines; not used.

        Returns
        -------
        self : object
        """
        A = _table(X)
        n = A.shape[0]
        if int(self.max_lookback) < 1:
            raise ValueError("max_lookback must be 1 or more, got %r" % (self.max_lookback,))
        if not 0 < float(self.validation_fraction) < 1:
            raise ValueError("validation_fraction must lie between 0 and 1")
        n_val = max(1, int(round(n * float(self.validation_fraction))))
        best, best_err = None, np.inf
        for p in range(1, int(self.max_lookback) + 1):
            if n - n_val - p < 2:
                break
            F, T = _lagged(A, p)
            split = F.shape[0] - n_val
            model = self._model().fit(F[:split], T[:split])
            err = np.mean(np.abs(model.predict(F[split:]) - T[split:]))
            if err < best_err:
                best, best_err = p, err
        if best is None:
            raise ValueError("%d sample(s) (rows) are too few to choose a look-back" % n)
        F, T = _lagged(A, best)
        self.model_ = self._model().fit(F, T)
        self.lookback_ = best
        self.residual_std_ = np.std(T - self.model_.predict(F), axis=0)
        self.history_ = A[-best:].copy()
        self.n_series_ = A.shape[1]
        self.n_features_in_ = A.shape[1]
        return self

    def _check_fitted(self):
        if not hasattr(self, "model_"):
            raise NotFittedError("This AutoRegression instance is not fitted yet; call fit first.")

    def _history(self, X):
        if X is None:
            return self.history_
        A = _table(X)
        if A.shape[1] != self.n_series_:
            raise ValueError("X has %d columns, fit saw %d" % (A.shape[1], self.n_series_))
        if A.shape[0] < self.lookback_:
            raise ValueError("X needs at least %d rows" % self.lookback_)
        return A[-self.lookback_:]

    def predict(self, X=None):
        """The next ``prediction_horizon`` rows, one column per series.

        Parameters
        ----------
        X : array-like of shape (rows, series) or (rows,), default=None
            Recent rows, one column per series as at fitting, at least the chosen
            look-back of them (finite values); None forecasts after the training data.

        Returns
        -------
        ndarray of shape (prediction_horizon, series)
            Recursive forecasts after the training data, or after the last rows of ``X``.
        """
        self._check_fitted()
        window = self._history(X).copy()
        out = []
        for _ in range(int(self.prediction_horizon)):
            row = np.asarray(self.model_.predict(window[::-1].reshape(1, -1))).reshape(-1)
            out.append(row)
            window = np.vstack([window[1:], row])
        return np.array(out)

    def predict_proba(self, X=None):
        """Bounds of shape (steps, series, 2): lower then upper.

        Parameters
        ----------
        X : array-like of shape (rows, series) or (rows,), default=None
            Recent rows, one column per series as at fitting, at least the chosen
            look-back of them (finite values); None forecasts after the training data.

        Returns
        -------
        ndarray of shape (prediction_horizon, series, 2)
            ``predict`` minus and plus a normal interval of ``interval_coverage`` that
            widens with the square root of the step.
        """
        mean = self.predict(X)
        z = norm.ppf(0.5 + float(self.interval_coverage) / 2)
        steps = np.sqrt(np.arange(1, mean.shape[0] + 1))[:, None]
        half = z * self.residual_std_[None, :] * steps
        return np.stack([mean - half, mean + half], axis=2)
