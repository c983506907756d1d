"""This package's own minimal multi-series window transformers.

Enough for the row-mean-centred mode of the windowed transformed-target
regressor of ``quorin_ts_zove.sklearn.ombrelt`` and for the window
transformer operators:

- ``WindowTransformerMTS`` turns a table (rows in time order, one column per
  series) into one window row per input row: one block per series, side by
  side in column order, each block holding ``lookback_window`` consecutive
  values of its series, oldest first, the last value being the series' value
  at the row's own time step.  Rows with less history repeat the first value
  of each series in front.  Given targets, ``fit_transform`` pairs every
  window with the targets of the next time step (the last row, which has no
  next step, is left out; so are the padded rows while at least one complete
  window remains); with ``prediction_horizon`` h > 1 the targets of the next
  h steps, step by step.  A ``lookback_window`` of None means 1.
- ``StandardRowMeanCenterMTS`` centres and scales every series block of every
  window row by that block's own mean and population standard deviation (a
  spread of zero counts as 1); targets are mapped with the statistics of the
  block of their series, and ``inverse_transform`` maps predictions back
  with the statistics of the rows last transformed.
- ``WindowStandardRowMeanCenterMTS`` chains the two: window rows of a
  multi-series table, each series block standardised by its own statistics.
- ``WindowStandardRowMeanCenterUTS`` does the same for one series and, given
  targets, also returns the targets of the next ``prediction_horizon`` steps
  of every row mapped with that row's statistics (NaN past the end).

``random_state`` is accepted for compatibility with the callers; the
centring is deterministic and does not use it.
"""
import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils.validation import check_is_fitted

from quorin_ts_zove.sklearn.tindrovel import _as_table, _fitted_table, _following_rows, _lookback
from quorin_ts_zove._core._window_kernels import step_windows


class WindowTransformerMTS(BaseEstimator, TransformerMixin):
    """Series-major look-back windows of every row of a multi-series table.

    Parameters
    ----------
    lookback_window : int, default 10
        Time steps per window, the row's own step included; the first row is repeated
        in front of the table to fill the first windows.
    prediction_horizon : int, default 1
        Steps of the targets that ``fit_transform`` pairs with each window.

    Raises
    ------
    ValueError
        When ``X`` and ``y`` have different row counts, or the table is too short for a
        target window of ``prediction_horizon`` steps.

    Examples
    --------
    >>> import numpy as np
    >>> X = np.arange(10.0).reshape(5, 2)
    >>> WindowTransformerMTS(lookback_window=2).transform(X)  # per series, oldest first
    array([[0., 0., 1., 1.],
           [0., 2., 1., 3.],
           [2., 4., 3., 5.],
           [4., 6., 5., 7.],
           [6., 8., 7., 9.]])
    """

    def __init__(self, lookback_window=10, prediction_horizon=1):
        self.lookback_window = lookback_window
        self.prediction_horizon = prediction_horizon

    def fit(self, X, y=None):
        """Record the column count of ``X`` (when given); the windows need no fitting.

        Parameters
        ----------
        X : array-like of shape (n, m) or (n,), or None
            A table (at least one row) whose column count is recorded; None records
            nothing.
        y : ignored, default=None
            Accepted for pipelines; not used.

        Returns
        -------
        self : object
        """
        _fitted_table(self, X)
        return self

    def _more_tags(self):
        # the windows depend on the rows given alone
        return {"requires_fit": False, "stateless": True, "allow_nan": True}

    def transform(self, X, y=None):
        """The window rows of ``X``; ``y`` is accepted for pipelines and not used.

        Parameters
        ----------
        X : array-like of shape (n, m) or (n,)
            Rows in time order, one column per series; one dimension is one series.
        y : ignored, default=None
            Accepted for pipelines; not used.

        Returns
        -------
        ndarray of shape (n, m * lookback_window)
            One row per row of ``X``: one block per series, oldest value first.
        """
        X = _as_table(X, self)
        n, m = X.shape
        lb = _lookback(self.lookback_window)
        if n == 0:
            return np.empty((0, m * lb))
        padded = np.vstack([np.repeat(X[:1], lb - 1, axis=0), X])
        # (n, lb, m) windows of the core, as (n, m, lb): per series, oldest first
        windows = step_windows(padded, lb).reshape(n, lb, m)
        return np.ascontiguousarray(windows.transpose(0, 2, 1)).reshape(n, m * lb)

    def fit_transform(self, X, y=None):
        """Window table of ``X``; with ``y``, the windows paired with the next targets.

        Parameters
        ----------
        X : array-like of shape (n, m) or (n,)
            Rows in time order, one column per series; one dimension is one series.
        y : array-like of shape (n, k) or (n,), default=None
            Targets, one row per row of ``X`` (another row count raises ``ValueError``);
            one dimension is one target.

        Returns
        -------
        windows : ndarray
            The rows of ``transform`` that have targets (all of them without ``y``).
        targets : ndarray or None
            None without ``y``; the next row of ``y`` for each window, or with a
            ``prediction_horizon`` h above 1 the next h rows, step by step.
        """
        Xw = self.transform(X)
        if y is None:
            return Xw, None
        y = _as_table(y)
        if y.shape[0] != Xw.shape[0]:
            raise ValueError("X and y have different numbers of rows: %d and %d"
                             % (Xw.shape[0], y.shape[0]))
        h = _lookback(self.prediction_horizon)
        first = _lookback(self.lookback_window) - 1
        if Xw.shape[0] - h - first < 1:
            first = 0
        if h == 1:
            return Xw[first:-1], y[first + 1:]
        if Xw.shape[0] - h - first < 1:
            raise ValueError("%d rows are too few for a target window of %d steps"
                             % (Xw.shape[0], h))
        return Xw[first:-h], _following_rows(y, h)[first:-h]


class StandardRowMeanCenterMTS(BaseEstimator, TransformerMixin):
    """Per-row, per-series standardisation of series-major window rows.

    Each window row holds one block of ``lookback_window`` values per series; every
    block is centred on its mean and divided by its population standard deviation (a
    zero spread counts as 1). The statistics of the latest ``fit`` map targets and
    predictions to and from the standardised scale.

    Parameters
    ----------
    lookback_window : int, default 10
        Values per series block.
    random_state : int or None, default None
        Kept for callers; not used.

    Raises
    ------
    ValueError
        When the row width is not a whole number of blocks.

    Examples
    --------
    >>> import numpy as np
    >>> rows = np.array([[1.0, 2.0, 3.0, 10.0, 20.0, 30.0]])
    >>> scaler = StandardRowMeanCenterMTS(lookback_window=3)
    >>> standardised, targets = scaler.fit_transform(rows, np.array([[4.0, 40.0]]))
    >>> np.round(standardised, 4)
    array([[-1.2247,  0.    ,  1.2247, -1.2247,  0.    ,  1.2247]])
    >>> scaler.inverse_transform(targets)
    array([[ 4., 40.]])
    """

    def __init__(self, lookback_window=10, random_state=None):
        self.lookback_window = lookback_window
        self.random_state = random_state

    def fit(self, X, y=None):
        """Keep the mean and spread of every series block of every row of ``X``.

        Parameters
        ----------
        X : array-like of shape (rows, series * lookback_window)
            Series-major window rows (at least one); a width that is no whole number
            of blocks raises ``ValueError``.
        y : ignored, default=None
            Accepted for pipelines; not used.

        Returns
        -------
        self : object
            With ``mean_`` and ``std_`` of shape (rows, series).
        """
        X = _as_table(X, self, min_rows=1)
        lb = int(self.lookback_window)
        if X.shape[1] % lb:
            raise ValueError("window rows of width %d do not hold blocks of %d values"
                             % (X.shape[1], lb))
        blocks = X.reshape(X.shape[0], -1, lb)
        self.n_features_in_ = X.shape[1]
        self.mean_ = blocks.mean(axis=2)
        std = blocks.std(axis=2)
        std[~(std > 0)] = 1.0
        std[np.isnan(blocks).any(axis=2)] = np.nan
        self.std_ = std
        return self

    def transform(self, X):
        """Standardise ``X`` with the statistics of the latest ``fit``.

        Parameters
        ----------
        X : array-like of shape (rows, series * lookback_window)
            Window rows of the shape last fitted; another shape raises ``ValueError``.

        Returns
        -------
        ndarray of the shape of ``X``
            Every block minus its mean, divided by its spread.
        """
        check_is_fitted(self, ("mean_", "std_"))
        X = _as_table(X, self)
        if X.shape[0] != self.mean_.shape[0] or X.shape[1] != self.mean_.shape[1] * int(self.lookback_window):
            raise ValueError("X has shape %r, the statistics of the last fit are for %d rows of %d values"
                             % (X.shape, self.mean_.shape[0], self.mean_.shape[1] * int(self.lookback_window)))
        blocks = X.reshape(X.shape[0], -1, int(self.lookback_window))
        return ((blocks - self.mean_[:, :, None]) / self.std_[:, :, None]).reshape(X.shape)

    def fit_transform(self, X, y=None):
        """Standardised window rows, and the targets mapped with their blocks' statistics.

        Parameters
        ----------
        X : array-like of shape (rows, series * lookback_window)
            Series-major window rows (at least one), fitted and then standardised.
        y : array-like of shape (rows, series), default=None
            Targets, one per row and series, mapped with the statistics of their block.

        Returns
        -------
        rows : ndarray of the shape of ``X``
        targets : ndarray of shape (rows, series), or None without ``y``
        """
        self.fit(X)
        Xt = self.transform(X)
        if y is None:
            return Xt, None
        y = _as_table(y)
        return Xt, (y - self.mean_) / self.std_

    def inverse_transform(self, X):
        """Predictions (one row per window row, one column per series) in the original scale.

        Parameters
        ----------
        X : array-like of shape (rows, series)
            Predictions on the standardised scale, one row per window row last fitted.

        Returns
        -------
        ndarray of shape (rows, series)
            ``X`` times the spread plus the mean of the rows last fitted.
        """
        check_is_fitted(self, ("mean_", "std_"))
        X = _as_table(X)
        return X * self.std_ + self.mean_


def _row_blocks(Xw, lb):
    """Window rows as (rows, series, lb) with each block's mean and spread (0 counts as 1)."""
    blocks = Xw.reshape(Xw.shape[0], -1, lb)
    mean = blocks.mean(axis=2)
    std = blocks.std(axis=2)
    std[~(std > 0)] = 1.0
    std[np.isnan(blocks).any(axis=2)] = np.nan
    return blocks, mean, std


class WindowStandardRowMeanCenterMTS(BaseEstimator, TransformerMixin):
    """Window rows of a multi-series table, every series block standardised on its own.

    Parameters
    ----------
    lookback_window : int, default 10
        Time steps per window, the row's own step included.
    prediction_horizon : int, default 1
        Kept for the target windows of the callers; the window rows do not use it.
    """

    def __init__(self, lookback_window=10, prediction_horizon=1):
        self.lookback_window = lookback_window
        self.prediction_horizon = prediction_horizon

    def fit(self, X, y=None):
        """Record the column count of ``X`` (when given); the windows need no fitting.

        Parameters
        ----------
        X : array-like of shape (n, m) or (n,), or None
            A table (at least one row) whose column count is recorded; None records
            nothing.
        y : ignored, default=None
            Accepted for pipelines; not used.

        Returns
        -------
        self : object
        """
        _fitted_table(self, X)
        return self

    def _more_tags(self):
        # the windows depend on the rows given alone
        return {"requires_fit": False, "stateless": True, "allow_nan": True}

    def transform(self, X, y=None):
        """Standardised window rows of ``X``; ``y`` is accepted for pipelines and not used.

        Parameters
        ----------
        X : array-like of shape (n, m) or (n,)
            Rows in time order, one column per series; one dimension is one series.
        y : ignored, default=None
            Accepted for pipelines; not used.

        Returns
        -------
        ndarray of shape (n, m * lookback_window)
        """
        lb = _lookback(self.lookback_window)
        Xw = WindowTransformerMTS(lookback_window=lb).transform(X)
        blocks, mean, std = _row_blocks(Xw, lb)
        return ((blocks - mean[:, :, None]) / std[:, :, None]).reshape(Xw.shape)


class WindowStandardRowMeanCenterUTS(BaseEstimator, TransformerMixin):
    """Standardised window rows of one series, and its target windows on the same scale.

    Parameters
    ----------
    lookback_window : int, default 10
        Time steps per window, the row's own step included.
    prediction_horizon : int, default 1
        Following steps in the target window of every row.
    """

    def __init__(self, lookback_window=10, prediction_horizon=1):
        self.lookback_window = lookback_window
        self.prediction_horizon = prediction_horizon

    def fit(self, X, y=None):
        """Record the column count of ``X`` (when given); the windows need no fitting.

        Parameters
        ----------
        X : array-like of shape (n, m) or (n,), or None
            A table (at least one row) whose column count is recorded; None records
            nothing.
        y : ignored, default=None
            Accepted for pipelines; not used.

        Returns
        -------
        self : object
        """
        _fitted_table(self, X)
        return self

    def _more_tags(self):
        # the windows depend on the rows given alone
        return {"requires_fit": False, "stateless": True, "allow_nan": True}

    def transform(self, X, y=None):
        """Standardised windows of ``X``; with ``y``, the pair (windows, target windows).

        Parameters
        ----------
        X : array-like of shape (n, 1) or (n,)
            One series in time order; more columns raise ``ValueError``.
        y : array-like of the shape of ``X``, default=None
            Targets, one per row of ``X`` (another shape raises ``ValueError``).

        Row t of the target windows holds ``y`` at t + 1 ... t + horizon minus the
        mean of window t, divided by its spread.

        Returns
        -------
        windows : ndarray of shape (n, lookback_window)
            Alone when ``y`` is None.
        targets : ndarray of shape (n, prediction_horizon)
            NaN past the end of ``y``.
        """
        X = _as_table(X, self)
        if X.shape[1] != 1:
            raise ValueError("WindowStandardRowMeanCenterUTS expects one series, got %d columns"
                             % X.shape[1])
        lb = _lookback(self.lookback_window)
        Xw = WindowTransformerMTS(lookback_window=lb).transform(X)
        blocks, mean, std = _row_blocks(Xw, lb)
        Xt = ((blocks - mean[:, :, None]) / std[:, :, None]).reshape(Xw.shape)
        if y is None:
            return Xt
        y = _as_table(y)
        if y.shape != X.shape:
            raise ValueError("y must hold one value per row of X")
        yw = _following_rows(y, _lookback(self.prediction_horizon))
        return Xt, (yw - mean) / std
