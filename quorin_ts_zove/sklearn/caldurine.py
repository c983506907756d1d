"""This package's own minimal multi-series window transformers.

Two transformers, enough for the row-mean-centred mode of the windowed
transformed-target regressor of ``quorin_ts_zove.sklearn.ombrelt``:

- ``WindowTransformerMTS`` turns a table (rows in time order, one column per
  series) into one window row per input row: one block per series, side by
  side in column order, each block holding ``lookback_window`` consecutive
  values of its series, oldest first, the last value being the series' value
  at the row's own time step.  Rows with less history repeat the first value
  of each series in front.  Given targets, ``fit_transform`` pairs every
  window with the targets of the next time step (the last row, which has no
  next step, is left out; so are the padded rows while at least one complete
  window remains).
- ``StandardRowMeanCenterMTS`` centres and scales every series block of every
  window row by that block's own mean and population standard deviation (a
  spread of zero counts as 1); targets are mapped with the statistics of the
  block of their series, and ``inverse_transform`` maps predictions back
  with the statistics of the rows last transformed.

``random_state`` is accepted for compatibility with the callers; the
centring is deterministic and does not use it.
"""
import numpy as np
from numpy.lib.stride_tricks import sliding_window_view
from sklearn.base import BaseEstimator, TransformerMixin

from quorin_ts_zove.sklearn.tindrovel import _as_table, _lookback


class WindowTransformerMTS(BaseEstimator, TransformerMixin):
    """Series-major look-back windows of every row of a multi-series table."""

    def __init__(self, lookback_window=10):
        self.lookback_window = lookback_window

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        X = _as_table(X)
        n, m = X.shape
        lb = _lookback(self.lookback_window)
        if n == 0:
            return np.empty((0, m * lb))
        padded = np.vstack([np.repeat(X[:1], lb - 1, axis=0), X])
        # (n, m, lb): window of every row, per series, oldest first
        return sliding_window_view(padded, lb, axis=0)[:n].reshape(n, m * lb).copy()

    def fit_transform(self, X, y=None):
        """Window table of ``X``; with ``y``, the windows paired with the next targets."""
        Xw = self.transform(X)
        if y is None:
            return Xw, None
        y = _as_table(y)
        if y.shape[0] != Xw.shape[0]:
            raise ValueError("X and y have different numbers of rows: %d and %d"
                             % (Xw.shape[0], y.shape[0]))
        first = int(self.lookback_window) - 1
        if Xw.shape[0] - 1 - first < 1:
            first = 0
        return Xw[first:-1], y[first + 1:]


class StandardRowMeanCenterMTS(BaseEstimator, TransformerMixin):
    """Per-row, per-series standardisation of series-major window rows."""

    def __init__(self, lookback_window=10, random_state=None):
        self.lookback_window = lookback_window
        self.random_state = random_state

    def fit(self, X, y=None):
        X = _as_table(X)
        lb = int(self.lookback_window)
        if X.shape[1] % lb:
            raise ValueError("window rows of width %d do not hold blocks of %d values"
                             % (X.shape[1], lb))
        blocks = X.reshape(X.shape[0], -1, lb)
        self.mean_ = blocks.mean(axis=2)
        std = blocks.std(axis=2)
        std[~(std > 0)] = 1.0
        std[np.isnan(blocks).any(axis=2)] = np.nan
        self.std_ = std
        return self

    def transform(self, X):
        X = _as_table(X)
        blocks = X.reshape(X.shape[0], -1, int(self.lookback_window))
        return ((blocks - self.mean_[:, :, None]) / self.std_[:, :, None]).reshape(X.shape)

    def fit_transform(self, X, y=None):
        """Standardised window rows, and the targets mapped with their blocks' statistics."""
        self.fit(X)
        Xt = self.transform(X)
        if y is None:
            return Xt, None
        y = _as_table(y)
        return Xt, (y - self.mean_) / self.std_

    def inverse_transform(self, X):
        """Predictions (one row per window row, one column per series) in the original scale."""
        X = _as_table(X)
        return X * self.std_ + self.mean_
