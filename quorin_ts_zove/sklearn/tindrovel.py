"""This package's own minimal window transformers for small data sets.

Two transformers, enough for the windowed transformed-target regressor of
``quorin_ts_zove.sklearn.ombrelt`` and for the regressor pipelines it wraps:

- ``SmallDataWindowTransformer`` turns a table of time-ordered rows into one
  flattened look-back window per row: ``lookback_window`` blocks of all
  columns, one block per time step, oldest block first, the newest block
  being the row's own time step.  Rows with less history start with NaN
  blocks.  With ``lookahead_window`` > 0 the values of the
  ``lookahead_columns`` in the following ``lookahead_window`` rows are
  appended (NaN beyond the last row).  With ``cache_last_window_trainset``,
  ``fit`` keeps the last ``lookback_window - 1`` rows of the training table
  and ``transform`` puts them in front of the table it is given, so that the
  first rows of a following (test) table get their history from the end of
  the training table instead of NaN; ``fit_transform`` windows the training
  table itself.
- ``SmallDataWindowTargetTransformer`` turns a target table into one row per
  time step holding the targets of the next ``prediction_horizon`` steps,
  step by step (NaN beyond the last row).

A ``lookback_window`` or ``prediction_horizon`` of None means 1.  Apart from
the cached training window, neither keeps fitted state: ``transform`` works
on its argument alone.
"""
import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils.validation import check_is_fitted

from quorin_ts_zove._checks import check_table
from quorin_ts_zove._core._window_kernels import step_windows


def _as_table(X, estimator=None, min_rows=0):
    """X as a two-dimensional float64 table; one-dimensional X is one series (one column).

    ``min_rows`` 1 (fit) also asks for a column; otherwise any table, an empty one too, passes.
    """
    X = check_table(X, estimator, one_d=True, min_rows=min_rows, min_columns=min(min_rows, 1), copy=False)
    return X.reshape(-1, 1) if X.ndim == 1 else X


def _fitted_table(estimator, X):
    """The table given to ``fit`` (at least one row), its column count recorded; None stays None."""
    if X is None:
        return None
    X = _as_table(X, estimator, min_rows=1)
    estimator.n_features_in_ = X.shape[1]
    return X


def _lookback(value):
    """The look-back as an int; 1 or more (None means 1)."""
    if value is None:
        return 1
    lb = int(value)
    if lb < 1:
        raise ValueError("lookback_window must be 1 or more, got %r" % (value,))
    return lb


def _following_rows(A, steps):
    """Row t: rows t + 1 ... t + steps of A flattened step-major, NaN past the end."""
    n, m = A.shape
    if steps <= 0 or m == 0:
        return np.empty((n, 0))
    if n == 0:
        return np.empty((0, steps * m))
    padded = np.vstack([A[1:], np.full((steps, m), np.nan)])
    return step_windows(padded, steps)


class SmallDataWindowTransformer(BaseEstimator, TransformerMixin):
    """Flattened look-back window of every row, optionally with look-ahead values.

    Parameters
    ----------
    lookback_window : int, default 10
        Time steps per window, the row's own step included.
    lookahead_window : int, default 0
        Following time steps of ``lookahead_columns`` appended to each row.
    lookahead_columns : list of int or None, default None
        Column positions whose following values are appended (none when None).
    cache_last_window_trainset : bool, default False
        Keep the last ``lookback_window - 1`` training rows at ``fit`` and put
        them in front of the tables given to ``transform``.

    Raises
    ------
    ValueError
        When the table is not two-dimensional, ``lookback_window`` is below 1, or a
        table given to ``transform`` has another column count than the training table.
    sklearn.exceptions.NotFittedError
        When ``transform`` is called with ``cache_last_window_trainset`` before a fit
        with it has kept the training rows.

    Examples
    --------
    >>> import numpy as np
    >>> X = np.arange(10.0).reshape(5, 2)
    >>> SmallDataWindowTransformer(lookback_window=2).fit_transform(X)
    array([[nan, nan,  0.,  1.],
           [ 0.,  1.,  2.,  3.],
           [ 2.,  3.,  4.,  5.],
           [ 4.,  5.,  6.,  7.],
           [ 6.,  7.,  8.,  9.]])
    """

    def __init__(self, lookback_window=10, lookahead_window=0, lookahead_columns=None,
                 cache_last_window_trainset=False):
        self.lookback_window = lookback_window
        self.lookahead_window = lookahead_window
        self.lookahead_columns = lookahead_columns
        self.cache_last_window_trainset = cache_last_window_trainset

    def fit(self, X, y=None):
        """Record the column count of ``X``; with ``cache_last_window_trainset``, keep its
        last ``lookback_window - 1`` rows in ``last_window_trainset_``.

        Parameters
        ----------
        X : array-like of shape (n, m) or (n,), or None
            The training table, rows in time order (at least one row); one dimension
            is one column. None records nothing, unless ``cache_last_window_trainset``
            asks for the rows, when it raises ``ValueError``.
        y : ignored, default=None
            Accepted for pipelines; not used.

        Returns
        -------
        self : object
        """
        # every check comes first: a fit that fails leaves the fitted state as it was
        table = None if X is None else _as_table(X, self, min_rows=1)
        cached = None
        if self.cache_last_window_trainset:
            if table is None:
                table = _as_table(X, self, min_rows=1)
            keep = _lookback(self.lookback_window) - 1
            cached = table[table.shape[0] - min(keep, table.shape[0]):].copy()
        if table is not None:
            self.n_features_in_ = table.shape[1]
        if cached is None:
            # a fit without caching keeps no training rows, as a new transformer would
            self.__dict__.pop("last_window_trainset_", None)
        else:
            self.last_window_trainset_ = cached
        return self

    def __sklearn_is_fitted__(self):
        if self.cache_last_window_trainset:
            return "last_window_trainset_" in vars(self)
        return "n_features_in_" in vars(self)

    def _more_tags(self):
        # without the cached training rows the windows depend on the rows given alone
        stateless = not self.cache_last_window_trainset
        return {"requires_fit": not stateless, "stateless": stateless, "allow_nan": True}

    def fit_transform(self, X, y=None):
        """``fit``, then the windows of ``X`` itself (the cached rows are not put in front).

        Parameters
        ----------
        X : array-like of shape (n, m) or (n,)
            The training table, rows in time order (at least one row); one dimension
            is one column.
        y : ignored, default=None
            Accepted for pipelines; not used.

        Returns
        -------
        ndarray of shape (n, lookback_window * m + look-ahead values)
        """
        return self.fit(X, y)._windows(_as_table(X, self))

    def transform(self, X):
        """The window row of every row of ``X``, after the cached training rows if any.

        Parameters
        ----------
        X : array-like of shape (n, m) or (n,)
            Rows in time order; one dimension is one column. With cached training rows
            it must have the training table's column count.

        Returns
        -------
        ndarray of shape (n, lookback_window * m + look-ahead values)
            Blocks of all columns, oldest step first, NaN where history is missing;
            then the look-ahead values, NaN past the last row.
        """
        if self.cache_last_window_trainset:
            # the windows need the training rows that only fit keeps
            check_is_fitted(self, "last_window_trainset_")
        X = _as_table(X, self)
        cached = getattr(self, "last_window_trainset_", None)
        if not self.cache_last_window_trainset or len(cached) == 0:
            return self._windows(X)
        if cached.shape[1] != X.shape[1]:
            raise ValueError("X has %d columns, the training table had %d"
                             % (X.shape[1], cached.shape[1]))
        return self._windows(np.vstack([cached, X]))[len(cached):]

    def _windows(self, X):
        n, m = X.shape
        lb = _lookback(self.lookback_window)
        padded = np.vstack([np.full((lb - 1, m), np.nan), X])
        rows = step_windows(padded, lb)
        cols = list(self.lookahead_columns or [])
        if int(self.lookahead_window) > 0 and cols:
            ahead = _following_rows(X[:, cols], int(self.lookahead_window))
            return np.hstack([rows, ahead])
        return rows


class SmallDataWindowTargetTransformer(BaseEstimator, TransformerMixin):
    """Targets of the next ``prediction_horizon`` steps of every row.

    Parameters
    ----------
    prediction_horizon : int or None, default 1
        Following time steps per row (None means 1); row t holds rows
        t + 1 ... t + horizon of the input, all columns of a step together,
        NaN beyond the last row.

    Examples
    --------
    >>> import numpy as np
    >>> SmallDataWindowTargetTransformer(prediction_horizon=2).transform(np.array([[1.0], [2.0], [3.0], [4.0]]))
    array([[ 2.,  3.],
           [ 3.,  4.],
           [ 4., nan],
           [nan, nan]])
    """

    def __init__(self, prediction_horizon=1):
        self.prediction_horizon = prediction_horizon

    def fit(self, X, y=None):
        """Record the column count of ``X`` (when given); the target windows need no fitting.

        Parameters
        ----------
        X : array-like of shape (n, m) or (n,), or None
            A target table (at least one row) whose column count is recorded; None
            records nothing.
        y : ignored, default=None
            Accepted for pipelines; not used.

        Returns
        -------
        self : object
        """
        _fitted_table(self, X)
        return self

    def _more_tags(self):
        # the target windows depend on the rows given alone
        return {"requires_fit": False, "stateless": True, "allow_nan": True}

    def transform(self, X):
        """Row t holds rows t + 1 ... t + ``prediction_horizon`` of ``X``.

        Parameters
        ----------
        X : array-like of shape (n, m) or (n,)
            Targets in time order, one column per target; one dimension is one target.

        Returns
        -------
        ndarray of shape (n, prediction_horizon * m)
            All columns of a step together, step by step; NaN past the last row.
        """
        X = _as_table(X, self)
        return _following_rows(X, _lookback(self.prediction_horizon))
