"""This package's own minimal window transformers for small data sets.

Two transformers, enough for the windowed transformed-target regressor of
``quorin_ts_zove.sklearn.ombrelt`` and for the regressor pipelines it wraps:

- ``SmallDataWindowTransformer`` turns a table of time-ordered rows into one
  flattened look-back window per row: ``lookback_window`` blocks of all
  columns, one block per time step, oldest block first, the newest block
  being the row's own time step.  Rows with less history start with NaN
  blocks.  With ``lookahead_window`` > 0 the values of the
  ``lookahead_columns`` in the following ``lookahead_window`` rows are
  appended (NaN beyond the last row).
- ``SmallDataWindowTargetTransformer`` turns a target table into one row per
  time step holding the targets of the next ``prediction_horizon`` steps,
  step by step (NaN beyond the last row).

Both keep no fitted state: ``fit`` returns the object and ``transform``
works on its argument alone.
"""
import numpy as np
from numpy.lib.stride_tricks import sliding_window_view
from sklearn.base import BaseEstimator, TransformerMixin


def _as_table(X):
    X = np.asarray(X, dtype=np.float64)
    if X.ndim == 1:
        X = X.reshape(-1, 1)
    if X.ndim != 2:
        raise ValueError("expected a two-dimensional table, got %d dimensions" % X.ndim)
    return X


def _lookback(value):
    """The look-back as an int; 1 or more."""
    lb = int(value)
    if lb < 1:
        raise ValueError("lookback_window must be 1 or more, got %r" % (value,))
    return lb


def _following_rows(A, steps):
    """Row t: rows t + 1 ... t + steps of A flattened step-major, NaN past the end."""
    n, m = A.shape
    if steps <= 0 or m == 0:
        return np.empty((n, 0))
    padded = np.vstack([A[1:], np.full((steps, m), np.nan)])
    return sliding_window_view(padded, (steps, m))[:n, 0].reshape(n, steps * m).copy()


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
    """

    def __init__(self, lookback_window=10, lookahead_window=0, lookahead_columns=None):
        self.lookback_window = lookback_window
        self.lookahead_window = lookahead_window
        self.lookahead_columns = lookahead_columns

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        X = _as_table(X)
        n, m = X.shape
        lb = _lookback(self.lookback_window)
        padded = np.vstack([np.full((lb - 1, m), np.nan), X])
        rows = sliding_window_view(padded, (lb, m))[:n, 0].reshape(n, lb * m)
        cols = list(self.lookahead_columns or [])
        if int(self.lookahead_window) > 0 and cols:
            ahead = _following_rows(X[:, cols], int(self.lookahead_window))
            return np.hstack([rows, ahead])
        return rows.copy()


class SmallDataWindowTargetTransformer(BaseEstimator, TransformerMixin):
    """Targets of the next ``prediction_horizon`` steps of every row.

    Parameters
    ----------
    prediction_horizon : int, default 1
        Following time steps per row; row t holds rows t + 1 ... t + horizon of
        the input, all columns of a step together, NaN beyond the last row.
    """

    def __init__(self, prediction_horizon=1):
        self.prediction_horizon = prediction_horizon

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        X = _as_table(X)
        return _following_rows(X, int(self.prediction_horizon))
