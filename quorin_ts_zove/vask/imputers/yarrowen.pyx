# cython: boundscheck=True, wraparound=True
"""The predictive imputer.

``PredictiveImputer`` fills the missing cells of a time-series table (rows
are time steps, columns are series) by iterative model-based prediction: a
base imputer gives a first fill, then every column gets a regression model
that learns the column from all other columns on the rows where the column
was observed, and the models re-predict the missing cells, iteration after
iteration, until the iteration value gamma changes by less than ``tol``
between two iterations or ``max_iter`` iterations have run.  ``transform``
applies the first fill of ``fit`` to new data and one pass of the fitted
column models.

With a series imputer (``TSImputer``) as base imputer, the imputer works on
the design matrix of the look-back window ``order`` that the series imputer
derives from the table, and ``transform`` turns the filled design matrix
back into series form.
"""
import math

import numpy as np
from sklearn.base import clone
from sklearn.ensemble import RandomForestRegressor
from sklearn.experimental import enable_iterative_imputer  # noqa: F401  # no-cython-lint
from sklearn.impute import SimpleImputer
from sklearn.impute._base import _BaseImputer
from sklearn.utils import check_array
from sklearn.utils.validation import check_is_fitted

from quorin_ts_zove._compat import check_array_finite_kwarg
from quorin_ts_zove.utils.messages.messages import Messages  # no-cython-lint (bound at load)
from quorin_ts_zove._messages import message_error
from quorin_ts_zove.vask.imputers.base import TSImputer
from quorin_ts_zove.utils._earlier_state import EarlierState

# NaN and infinite cells pass the input conversion.
_CHECK_FINITE = check_array_finite_kwarg(allow_nan=True, allow_inf=True)

# Shared defaults: made once, never fitted themselves (``fit`` works on clones).
_DEFAULT_BASE_IMPUTER = SimpleImputer()
_DEFAULT_BASE_MODEL = RandomForestRegressor(n_estimators=10, n_jobs=-1, random_state=33)


class PredictiveImputer(_BaseImputer):
    """Iterative model-based imputer of time-series tables.

    Parameters
    ----------
    time_column : int, default -1
        Stored hyper-parameter; not read by ``fit`` or ``transform``.
    missing_values : number, default NaN
        The number that marks a missing cell (NaN: missing cells are NaN).
    enable_fillna : bool, default True
        Stored hyper-parameter; not read by ``fit`` or ``transform``.
    order : int, default -1
        Look-back window handed to a series base imputer; also the row limit
        of the short-input test of ``transform``.
    max_iter : int, default 10
        The most iterations that ``fit`` runs.
    tol : float, default 1e-3
        ``fit`` stops when gamma changes by less than this between two
        consecutive iterations.
    base_imputer : imputer, default ``SimpleImputer()`` (column mean)
        The first fill.
    base_model : regressor, default ``RandomForestRegressor(n_estimators=10, n_jobs=-1, random_state=33)``
        Template of the column models.

    Attributes
    ----------
    estimators_ : list of regressors
        One fitted column model per column of the filled matrix.
    n_iter_ : int
        Iterations run by the last ``fit``.
    n_features_in_ : int
        Columns of the table given to the last ``fit``.

    Raises
    ------
    Exception
        With the catalogue text when ``transform`` is given a table with missing cells
        and fewer rows than the ``order`` of a series base imputer.

    Examples
    --------
    >>> import numpy as np
    >>> from sklearn.linear_model import LinearRegression
    >>> t = np.arange(40.0)
    >>> X = np.column_stack([t, 2 * t + 1])
    >>> X[[5, 17], 1] = np.nan
    >>> filled = PredictiveImputer(base_model=LinearRegression()).fit(X).transform(X)
    >>> np.round(filled[[5, 17], 1], 6)
    array([11., 35.])
    """

    def __init__(
        self,
        time_column=-1,
        missing_values=np.nan,
        enable_fillna=True,
        order=-1,
        max_iter=10,
        tol=1e-3,
        base_imputer=_DEFAULT_BASE_IMPUTER,
        base_model=_DEFAULT_BASE_MODEL,
    ):
        self.time_column = time_column
        self.missing_values = missing_values
        self.enable_fillna = enable_fillna
        self.order = order
        self.max_iter = max_iter
        self.tol = tol
        self.base_imputer = base_imputer
        self.base_model = base_model

    def _prepare(self, X):
        """The input as a two-dimensional float64 array, its marked cells NaN.

        The caller's array is never written: the marking works on a copy.
        """
        X = check_array(X, dtype=np.float64, **_CHECK_FINITE)
        if not math.isnan(self.missing_values):
            X = np.where(X == self.missing_values, np.nan, X)
        return X

    def fit(self, X, y=None, **kwargs):
        """Learn the first fill and one model per column; ``skip_fit=True`` keeps the fitted state.

        Parameters
        ----------
        X : array-like of shape (rows, columns)
            The training table; cells equal to ``missing_values`` (or NaN) are missing.
        y : ignored, default=None
            Accepted for pipelines; not used.
        **kwargs
            ``skip_fit=True`` returns the imputer as it is; other keywords are ignored.

        Returns
        -------
        self : PredictiveImputer
        """
        if "skip_fit" in kwargs and kwargs["skip_fit"]:
            return self
        # every fitted attribute is replaced, never changed in place: a fit that fails puts
        # back the ones held before it (none after a failed first fit)
        earlier = EarlierState(self)
        try:
            return self._fit_models(X)
        except BaseException:
            earlier.restore()
            raise

    def _fit_models(self, X):
        self._base_imputer = clone(self.base_imputer)
        self._base_model = clone(self.base_model)
        X = self._prepare(X)
        n_features = X.shape[1]
        if isinstance(self._base_imputer, TSImputer):
            M = np.isnan(self._base_imputer.get_X(X, order=self.order))
            # the column with the most missing cells first (ties: higher index first)
            self.most_by_nan = np.argsort(M.sum(axis=0), kind="stable")[::-1]
            filled = self._base_imputer.fit_transform(X)
            I = np.asarray(self._base_imputer.get_X(filled, order=self.order), dtype=np.float64)
        else:
            M = np.isnan(X)
            # the column with the most missing cells first (ties: higher index first)
            self.most_by_nan = np.argsort(M.sum(axis=0), kind="stable")[::-1]
            I = np.asarray(self._base_imputer.fit_transform(X), dtype=np.float64)
        N = I.copy()
        self.estimators_ = [clone(self._base_model) for _ in range(N.shape[1])]
        n_missing = M.sum()
        gammas = []
        for _ in range(self.max_iter):
            for i in self.most_by_nan:
                O = np.delete(N, i, axis=1)
                m = M[:, i]
                observed = ~m
                self.estimators_[i].fit(O[observed], N[observed, i])
                if m.any():
                    N[m, i] = self.estimators_[i].predict(O[m])
            variance = N.var(axis=0)
            gamma = np.sum((N - I) ** 2 / (1e-6 + variance)) / (1e-6 + n_missing)
            gammas.append(gamma)
            if len(gammas) >= 2 and abs(gammas[-1] - gammas[-2]) < self.tol:
                break
        # iterations run, and the column count of the table (scikit-learn's attributes)
        self.n_iter_ = len(gammas)
        self.n_features_in_ = n_features
        return self

    def transform(self, X):
        """The table with its missing cells filled by the fitted models (None for None).

        Parameters
        ----------
        X : array-like of shape (rows, columns) or None
            A table with the columns of the training table; cells equal to
            ``missing_values`` (or NaN) are filled. None gives None.

        Returns
        -------
        ndarray or None
            In the form the base imputer's ``transform`` gives (by default a float64
            table of the shape of ``X``); with a series imputer, what its ``get_TS``
            returns.
        """
        if X is None:
            return None
        check_is_fitted(self, "estimators_")
        X = self._prepare(X)
        if isinstance(self._base_imputer, TSImputer):
            if X.shape[0] < self.order:
                if np.isnan(X).any():
                    raise message_error("QUORINTSLIBS0057E")
                return X
            M = np.isnan(self._base_imputer.get_X(X, order=self.order))
            X = self._base_imputer.fit_transform(X)
            X = self._base_imputer.get_X(X, order=self.order)
        else:
            M = np.isnan(X)
            X = self._base_imputer.transform(X)
        for i, estimator in enumerate(self.estimators_):
            m = M[:, i]
            if m.any():
                O = np.delete(X, i, axis=1)
                X[m, i] = estimator.predict(O[m])
        if isinstance(self.base_imputer, TSImputer):
            return self._base_imputer.get_TS(X, order=self.order)
        return X

    def __setstate__(self, state):
        super().__setstate__(state)
        if not hasattr(self, "_base_imputer"):
            self._base_imputer = self.base_imputer
            self._base_model = self.base_model
