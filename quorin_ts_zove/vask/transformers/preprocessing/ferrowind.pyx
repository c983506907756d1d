# cython: annotation_typing=False
"""Windowing and flattening transformers of time-series tables.

A time-series table has one row per time step, in time order, and one column per
series. ``TimeTensorTransformer`` cuts it into look-back windows of the feature
columns, target blocks of the rows that follow each window and look-ahead blocks
of exogenous columns whose future values are known. The flatten transformers
turn the windows into rows for one regression model: one row per window
(``Flatten``) or one row per window and series (the stacked layout of
``LocalizedFlatten``, ``DifferenceFlatten`` and their exogenous-aware forms);
the target-transforming ones map predictions back with ``inverse_transform``.

The loops over windows run in the C++ core (``qtz::window``), without the GIL.

Layout of this file:
  1. names the operations use (imports)
  2. module-level constants
  3. classes, in the order they are created
  4. private helpers: column positions, element types, the kernel calls (the typed kernel
     wrappers themselves live in the private module _window_kernels)
"""

# ---------------------------------------------------------------------------
# 1. Names the operations use, bound in this order.
# ---------------------------------------------------------------------------
from quorin_ts_zove.vask.transformers.feature_engineering.base import DataTransformer, TargetTransformer
from quorin_ts_zove.vask.transformers.feature_engineering.timeseries.torbanel import mapper
from sklearn.utils.validation import check_array, check_is_fitted
import numpy as np
import pandas as pd
from multiprocessing import cpu_count
from joblib import Parallel, delayed
from sklearn.utils import check_random_state
from quorin_ts_zove.utils.messages.messages import Messages
from quorin_ts_zove.vask.estimators.halvedon import get_max_lookback
from typing import List

import operator

import scipy.sparse as _sparse

from quorin_ts_zove._core.window cimport window_count
from quorin_ts_zove.vask.transformers.preprocessing._window_kernels import (
    _AGGREGATION_CODES, _MAPPER_FEATURE_CODES, _k_cut, _k_difference,
    _k_flatten_lags, _k_flatten_windows, _k_localized, _k_normalize_rows, _k_window_features,
)

# ---------------------------------------------------------------------------
# 2. Module-level constants.
# ---------------------------------------------------------------------------

# Feature names of the window feature transformers: data-frame aggregation names
# (PD_*) and names that ``mapper`` resolves (the others).
PD_FUNC_LIST_SS = ["mean", "max", "min", "median", "sum", "std", "var"]
FUNC_LIST_ASS = ["rate_of_change", "sum_of_change", "absoluate_sum_of_change", "trend_slop",
                 "abs_energy", "mean_abs_change", "mean_change", "mean_second_derivate_central",
                 "count_above_mean", "count_below_mean", "last_location_of_maximum",
                 "first_location_of_maximum", "corr_coefficient"]
FUNC_LIST_WT = ["wavelet_feature_haar"]
FUNC_LIST_FFT = ["fft_coefficient_real"]
FUNC_LIST_HOF = ["quantile_25", "quantile_75", "quantile_range"]
PD_FUNC_LIST_HOF = ["sum", "skew", "kurt"]
FUNC_LIST_UNION = FUNC_LIST_ASS + FUNC_LIST_WT + FUNC_LIST_FFT + FUNC_LIST_HOF
PD_FUNC_LIST_UNION = PD_FUNC_LIST_SS + PD_FUNC_LIST_HOF

# ---------------------------------------------------------------------------
# 3. Classes.
# ---------------------------------------------------------------------------


class TimeTensorTransformer(DataTransformer):
    """Cut a time-series table into look-back windows, target blocks and look-ahead blocks.

    Parameters
    ----------
    feature_col_index : list of int
        Columns whose values form the windows, in window column order.
    target_col_index : list of int
        Columns of the targets.
    look_ahead_fcol_index : list of int, default []
        Exogenous columns whose rows after each window form the look-ahead block.
    lookback_win : int or list
        Look-back: one integer, or one entry per feature column (the window then
        has the length of the largest entry).
    pred_win : int, default 1
        Horizon: rows after a window that belong to it as targets and look-ahead rows.
    skip_observation : int, default 0
        Leading rows of the table that no window uses.

    ``transform`` returns the triple (windows (W, L, F), targets (W, H, T) for
    H > 1 else (W, T), look-ahead (W, H, A), or an empty float array without
    look-ahead columns), W = n - H - L - S + 1.

    Raises
    ------
    Exception
        With the catalogue text when a column list is unset or the table has too few
        rows for one window (look-back plus horizon plus skipped rows).
    ValueError
        When a table given to ``transform`` has another column count than the one
        fitted, or a horizon or look-back cannot be used.
    IndexError
        When a column index lies outside the table.

    Examples
    --------
    >>> import numpy as np
    >>> X = np.arange(12.0).reshape(6, 2)
    >>> t = TimeTensorTransformer(feature_col_index=[0, 1], target_col_index=[0],
    ...                           lookback_win=3, pred_win=1)
    >>> windows, targets, ahead = t.fit(X).transform(X)
    >>> windows.shape, targets.shape, ahead.shape
    ((3, 3, 2), (3, 1), (0,))
    >>> targets.ravel()
    array([ 6.,  8., 10.])
    """

    def __init__(self, feature_col_index, target_col_index, look_ahead_fcol_index=[],  # no-cython-lint
                 lookback_win=1, pred_win=1, skip_observation=0):
        self.feature_col_index = feature_col_index
        self.target_col_index = target_col_index
        self.lookback_win = lookback_win
        self.pred_win = pred_win
        self.skip_observation = skip_observation
        if look_ahead_fcol_index is None:
            look_ahead_fcol_index = []
        self.look_ahead_fcol_index = look_ahead_fcol_index
        self._input_data_dim = (None, len(feature_col_index))
        self._output_data_dim = (None, (lookback_win, len(feature_col_index)))

    def _check_meta_data(self, data_shape):
        """Raise when a column list is unset or the table has too few rows for one window."""
        if self.feature_col_index is None:
            raise Exception(Messages.get_message(message_id="QUORINTSLIBS0027E"))
        if self.target_col_index is None:
            raise Exception(Messages.get_message(message_id="QUORINTSLIBS0028E"))
        needed = get_max_lookback(self.lookback_win) + self.pred_win + self.skip_observation
        if needed > data_shape[0]:
            raise Exception(Messages.get_message(
                str(self.lookback_win), str(self.pred_win), str(data_shape[0]),
                message_id="QUORINTSLIBS0029E"))

    def _adjust_indices(self, target_columns: List[int] = [], feature_columns: List[int] = []):  # no-cython-lint
        """Point the transformer at other column positions (nothing else changes)."""
        self.feature_col_index = feature_columns
        self.target_col_index = target_columns

    def _check_window_params(self):
        """Raise when the look-back, the horizon or the skip setting is not usable."""
        if isinstance(self.lookback_win, list) and \
                len(self.lookback_win) != len(self.feature_col_index):
            raise Exception("1 or more feature columns should have mapping lookback window")
        if hasattr(self, "lookback_win_min") and \
                get_max_lookback(self.lookback_win) <= self.lookback_win_min:
            raise Exception(Messages.get_message(
                str(self.lookback_win_min), message_id="QUORINTSLIBS0030E"))
        if hasattr(self, "pred_win_min") and self.pred_win <= self.pred_win_min:
            raise Exception(Messages.get_message(
                str(self.pred_win_min), message_id="QUORINTSLIBS0031E"))
        if self.skip_observation < 0:
            raise Exception("skip observation should be greater than 0")

    def _apply_custom_transformer_func(self, func_list, values, col_prefix=""):
        """One-row frame of the function-map features of one window column."""
        names = []
        row = []
        for f in func_list:
            result = mapper(f)(values)
            label = _feature_label(f)
            if isinstance(result, (list, np.ndarray)) and np.ndim(result) > 0:
                for j, value in enumerate(result):
                    names.append(col_prefix + label + "_" + str(j))
                    row.append(value)
            else:
                names.append(col_prefix + label)
                row.append(result)
        return pd.DataFrame(np.array([row]), columns=names)

    def _apply_transformer_func(self, df, func_list=None, pd_func_list=None):
        """One-row frame of the features of a window frame, column after column.

        Per column: the function-map features of ``func_list``, then the data-frame
        aggregations of ``pd_func_list``. None when ``df`` has no columns or both
        lists are None.
        """
        result = None
        for col in df.columns:
            prefix = "c" + str(col) + "_"
            if func_list is not None:
                part = self._apply_custom_transformer_func(func_list, df[col], prefix)
                result = part if result is None else pd.concat([result, part], axis=1)
            if pd_func_list is not None:
                labels = [prefix + _feature_label(g) for g in pd_func_list]
                values = df[col].agg(pd_func_list).tolist() if len(pd_func_list) else []
                part = pd.DataFrame(values, index=labels).T if labels else \
                    pd.DataFrame(index=[0])
                result = part if result is None else pd.concat([result, part], axis=1)
        return result

    def fit(self, X, y=None):
        """Validate the settings against X and record its column count; ``y`` is ignored."""
        self._check_meta_data(X.shape)
        self._check_window_params()
        X = check_array(X, accept_sparse=True, dtype=None)
        self.n_features_ = X.shape[1]
        return self

    def transform(self, X, y=None):
        """The window, target and look-ahead blocks of X; ``y`` is ignored.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n, columns)
            The table, rows in time order.
        y : ignored

        Returns
        -------
        windows : ndarray of shape (W, L, F)
        targets : ndarray of shape (W, H, T), or (W, T) when H is 1
        look_ahead : ndarray of shape (W, H, A), or an empty float array without
            look-ahead columns
        """
        return self.n_transform(X, y)

    def n_transform(self, X, y=None):
        """The window, target and look-ahead blocks of X; ``y`` is ignored.

        A largest look-back of -1 or less gives the unwindowed form: the feature
        values from row ``skip_observation`` on, row by row, as one flat array, an
        independent copy of it as targets and an empty look-ahead block.
        """
        X = _validated_table(self, X)
        lookback = get_max_lookback(self.lookback_win)
        if lookback > 0:
            return _cut(X, self.feature_col_index, self.target_col_index,
                        self.look_ahead_fcol_index, lookback, self.pred_win, self.skip_observation)
        if lookback <= -1:
            flat = _unwindowed(X, self.feature_col_index, self.skip_observation)
            return flat, flat.copy(), np.array([])
        raise Exception(Messages.get_message(str(self.lookback_win), message_id="QUORINTSLIBS0033E"))

    def __setstate__(self, state):
        super(TimeTensorTransformer, self).__setstate__(state)
        if not hasattr(self, "skip_observation"):
            self.skip_observation = 0
        if not hasattr(self, "look_ahead_fcol_index"):
            self.look_ahead_fcol_index = []


class Flatten(TimeTensorTransformer):
    """One model row per window: its look-back values, then its look-ahead values.

    With an integer ``lookback_win`` a row holds the L x F window time-major
    (oldest row first, feature columns in order within a row); with a per-column
    list it holds, column after column, the last e values of the column for an
    integer entry e, or the value at each lag of a lag list (lag 1 is the newest
    row of the window). The H x A look-ahead values follow, step-major. Targets
    are one row per window of H x T values, step-major. Values are unchanged.

    ``transform`` returns the pair (rows, targets). ``pred_win`` must be 1 or more.

    Parameters
    ----------
    feature_col_index : list of int
        Columns whose values form the windows.
    target_col_index : list of int
        Columns of the targets.
    look_ahead_fcol_index : list of int, default []
        Exogenous columns whose values in the rows after a window are appended to its row.
    lookback_win : int or list, default 1
        Look-back: one integer, or one entry per feature column (an integer e: the last
        e values; a list: the lags taken, lag 1 being the newest row of the window).
    pred_win : int, default 1
        Horizon H, 1 or more.
    skip_observation : int, default 0
        Leading rows of the table that no window uses.

    Raises
    ------
    Exception, ValueError, IndexError
        As ``TimeTensorTransformer`` raises them.

    Examples
    --------
    >>> import numpy as np
    >>> X = np.arange(12.0).reshape(6, 2)
    >>> rows, targets = Flatten(feature_col_index=[0, 1], target_col_index=[0],
    ...                         lookback_win=2, pred_win=1).fit(X).transform(X)
    >>> rows[:2]
    array([[0., 1., 2., 3.],
           [2., 3., 4., 5.]])
    >>> targets[:2].ravel()
    array([4., 6.])
    """

    def __init__(self, feature_col_index, target_col_index, look_ahead_fcol_index=[],  # no-cython-lint
                 lookback_win=1, pred_win=1, skip_observation=0):
        TimeTensorTransformer.__init__(
            self, feature_col_index=feature_col_index, target_col_index=target_col_index,
            lookback_win=lookback_win, pred_win=pred_win,
            look_ahead_fcol_index=look_ahead_fcol_index, skip_observation=skip_observation)
        self._input_data_dim = (None, len(feature_col_index))
        self._output_data_dim = (None, lookback_win * len(feature_col_index))

    def _check_window_params(self):
        super(Flatten, self)._check_window_params()
        _check_horizon(self)

    def transform(self, X, y=None):
        """The pair (rows, targets) of X; ``y`` is ignored.

        Returns
        -------
        rows : ndarray of shape (W, L * F + H * A)
            With a per-column ``lookback_win``, the values of each entry column after
            column instead of the L x F window.
        targets : ndarray of shape (W, H * T), step-major
        """
        return self.new_transform(X, y)

    def new_transform(self, X, y=None):
        """The pair (rows, targets) of X; ``y`` is ignored."""
        X = _validated_table(self, X)
        lookback = get_max_lookback(self.lookback_win)
        if lookback == 0:
            raise Exception(Messages.get_message(str(self.lookback_win),
                                                 message_id="QUORINTSLIBS0033E"))
        _check_horizon(self)
        target_count = len(self.target_col_index)
        if isinstance(self.lookback_win, list):
            if lookback < 0:
                raise ValueError(
                    "a per-column lookback_win needs at least one entry of 1 or more, got {}"
                    .format(self.lookback_win))
            rows = _flatten_lags(X, self.feature_col_index, self.look_ahead_fcol_index,
                                 self.lookback_win, lookback, self.pred_win,
                                 self.skip_observation)
        elif lookback > 0:
            rows = _flatten_windows(X, self.feature_col_index, self.look_ahead_fcol_index,
                                    lookback, self.pred_win, self.skip_observation)
        else:
            # Unwindowed form: every feature value is a row of its own and the targets
            # are a copy of the same values.
            flat = _unwindowed(X, self.feature_col_index, self.skip_observation)
            return flat.reshape(-1, 1), _step_major(flat.copy(), self.pred_win, target_count)
        targets = _cut(X, [], self.target_col_index, [], lookback, self.pred_win,
                       self.skip_observation)[1]
        return rows, _step_major(targets, self.pred_win, target_count)

    def __setstate__(self, state):
        super(Flatten, self).__setstate__(state)
        if not hasattr(self, "look_ahead_fcol_index"):
            self.look_ahead_fcol_index = []
        if not hasattr(self, "skip_observation"):
            self.skip_observation = 0


class WaveletFeatures(TimeTensorTransformer):
    """One row of Haar wavelet features per look-back window.

    Every window column gives the features of ``FUNC_LIST_WT``; rows are laid out
    column after column ("c{j}_{feature}_{i}"). ``transform`` returns the pair
    (features (W, C), targets). The look-back must be 4 or more and ``pred_win`` 1
    or more. ``n_jobs`` is the number of threads of the feature kernel, or of
    worker processes for feature functions the kernel does not offer.

    Parameters
    ----------
    feature_col_index : list of int
        Columns whose windows give the features.
    target_col_index : list of int
        Columns of the targets.
    lookback_win : int, default 1
        Look-back, 4 or more.
    pred_win : int, default 1
        Horizon, 1 or more.
    n_jobs : int, default the processor count minus one
        Threads of the feature kernel (worker processes for other feature functions).

    Raises
    ------
    Exception
        With the catalogue text when the look-back is 3 or less, a column list is unset
        or the table is too short for one window.
    ValueError
        When a table given to ``transform`` has another column count than the one
        fitted, or ``pred_win`` is below 1.

    Examples
    --------
    >>> import numpy as np
    >>> X = np.arange(20.0).reshape(10, 2)
    >>> features, targets = WaveletFeatures(feature_col_index=[0, 1], target_col_index=[0],
    ...                                     lookback_win=4, n_jobs=1).fit(X).transform(X)
    >>> features.shape, targets.shape
    ((6, 8), (6, 1))
    """

    def __init__(self, feature_col_index, target_col_index, lookback_win=1, pred_win=1,
                 n_jobs=cpu_count() - 1):
        _init_window_features(self, feature_col_index, target_col_index, lookback_win, pred_win,
                              n_jobs)

    def transform(self, X, y=None):
        """The pair (features, targets) of X; ``y`` is ignored."""
        return _window_feature_transform(self, X, FUNC_LIST_WT, None)


class FFTFeatures(TimeTensorTransformer):
    """One row of real Fourier coefficients per look-back window (``FUNC_LIST_FFT``).

    Same parameters, checks and results as ``WaveletFeatures``.
    """

    def __init__(self, feature_col_index, target_col_index, lookback_win=1, pred_win=1,
                 n_jobs=cpu_count() - 1):
        _init_window_features(self, feature_col_index, target_col_index, lookback_win, pred_win,
                              n_jobs)

    def transform(self, X, y=None):
        """The pair (features, targets) of X; ``y`` is ignored."""
        return _window_feature_transform(self, X, FUNC_LIST_FFT, None)


class SummaryStatistics(TimeTensorTransformer):
    """One row of summary statistics per look-back window (``PD_FUNC_LIST_SS``).

    Same parameters, checks and results as ``WaveletFeatures``.
    """

    def __init__(self, feature_col_index, target_col_index, lookback_win=1, pred_win=1,
                 n_jobs=cpu_count() - 1):
        _init_window_features(self, feature_col_index, target_col_index, lookback_win, pred_win,
                              n_jobs)

    def transform(self, X, y=None):
        """The pair (features, targets) of X; ``y`` is ignored."""
        return _window_feature_transform(self, X, None, PD_FUNC_LIST_SS)


class AdvancedSummaryStatistics(TimeTensorTransformer):
    """One row of change, trend and location features per look-back window (``FUNC_LIST_ASS``).

    Same parameters, checks and results as ``WaveletFeatures``.
    """

    def __init__(self, feature_col_index, target_col_index, lookback_win=1, pred_win=1,
                 n_jobs=cpu_count() - 1):
        _init_window_features(self, feature_col_index, target_col_index, lookback_win, pred_win,
                              n_jobs)

    def transform(self, X, y=None):
        """The pair (features, targets) of X; ``y`` is ignored."""
        return _window_feature_transform(self, X, FUNC_LIST_ASS, None)


class HigherOrderStatistics(TimeTensorTransformer):
    """Quantiles, sum, skew and kurtosis per look-back window (``FUNC_LIST_HOF``, ``PD_FUNC_LIST_HOF``).

    Same parameters, checks and results as ``WaveletFeatures``.
    """

    def __init__(self, feature_col_index, target_col_index, lookback_win=1, pred_win=1,
                 n_jobs=cpu_count() - 1):
        _init_window_features(self, feature_col_index, target_col_index, lookback_win, pred_win,
                              n_jobs)

    def transform(self, X, y=None):
        """The pair (features, targets) of X; ``y`` is ignored."""
        return _window_feature_transform(self, X, FUNC_LIST_HOF, PD_FUNC_LIST_HOF)


class TimeSeriesFeatureUnion(TimeTensorTransformer):
    """All window features at once (``FUNC_LIST_UNION``, ``PD_FUNC_LIST_UNION``).

    Same parameters, checks and results as ``WaveletFeatures``.
    """

    def __init__(self, feature_col_index, target_col_index, lookback_win=1, pred_win=1,
                 n_jobs=cpu_count() - 1):
        _init_window_features(self, feature_col_index, target_col_index, lookback_win, pred_win,
                              n_jobs)

    def transform(self, X, y=None):
        """The pair (features, targets) of X; ``y`` is ignored."""
        return _window_feature_transform(self, X, FUNC_LIST_UNION, PD_FUNC_LIST_UNION)


class customTimeSeriesFeatures(TimeTensorTransformer):
    """Window features of the caller's choice.

    ``func_list`` holds names that ``mapper`` resolves (or feature functions
    themselves), ``pd_func_list`` data-frame aggregation names (or functions);
    either may be None, not both. Built-in names run in the C++ feature kernel;
    any other entry sends the whole transform through the per-window data-frame
    path on ``n_jobs`` worker processes. Otherwise as ``WaveletFeatures``.
    """

    def __init__(self, feature_col_index, target_col_index, func_list, pd_func_list,
                 lookback_win=1, pred_win=1, n_jobs=cpu_count() - 1):
        _init_window_features(self, feature_col_index, target_col_index, lookback_win, pred_win,
                              n_jobs)
        self.func_list = func_list
        self.pd_func_list = pd_func_list

    def transform(self, X, y=None):
        """The pair (features, targets) of X; ``y`` is ignored."""
        return _window_feature_transform(self, X, self.func_list, self.pd_func_list)


class RandomTimeTensorTransformer(TimeTensorTransformer):
    """Look-back windows at randomly drawn, sorted end rows.

    ``transform`` draws ``n_intervals`` end rows ("sqrt" or "log" of the row
    count, or a fraction in (0, 1] of it; at least one) uniformly with
    replacement from ``random_state`` and returns the pair (windows (k, L, F),
    targets) in ascending end-row order; ``predict_transform`` gives every
    window, as ``TimeTensorTransformer.transform``.

    Parameters
    ----------
    feature_col_index : list of int
        Columns whose values form the windows.
    target_col_index : list of int
        Columns of the targets.
    lookback_win : int, default 1
        Look-back L.
    pred_win : int, default 1
        Horizon H.
    n_intervals : {"sqrt", "log"} or float, default "sqrt"
        How many windows ``transform`` draws: the square root or the logarithm of the
        row count, or a fraction in (0, 1] of it (at least one).
    random_state : int, RandomState or None, default None
        Source of the drawn end rows.

    Raises
    ------
    Exception, ValueError, IndexError
        As ``TimeTensorTransformer`` raises them.
    """

    def __init__(self, feature_col_index, target_col_index, lookback_win=1, pred_win=1,
                 n_intervals="sqrt", random_state=None):
        TimeTensorTransformer.__init__(
            self, feature_col_index=feature_col_index, target_col_index=target_col_index,
            lookback_win=lookback_win, pred_win=pred_win)
        self.n_intervals = n_intervals
        self.random_state = random_state

    def predict_transform(self, X, y=None):
        """Every window of X: the triple of ``TimeTensorTransformer.transform``."""
        return TimeTensorTransformer.transform(self, X, y)

    def transform(self, X, y=None):
        """The pair (windows, targets) at randomly drawn end rows; ``y`` is ignored."""
        X, end_rows = _random_end_rows(self, X)
        lookback = self.lookback_win
        rows = (end_rows - lookback)[:, None] + np.arange(lookback)
        windows = X[:, self.feature_col_index][rows]
        if self.pred_win > 1:
            targets = X[:, self.target_col_index][end_rows[:, None] + np.arange(self.pred_win)]
        else:
            targets = X[end_rows + self.pred_win - 1][:, self.target_col_index]
        return np.array(windows), np.array(targets)


class RandomTimeSeriesFeatures(RandomTimeTensorTransformer):
    """Feature rows of a randomly drawn feature set over random (training) or all windows.

    The first ``fit`` draws the feature set from the function map's
    ``get_random_featureset(n_random_features)`` and adds ``baseline_feature``;
    later fits keep it. ``transform`` gives the features of randomly drawn
    windows, ``predict_transform`` of every window; both return (features, targets).

    Parameters
    ----------
    feature_col_index : list of int
        Columns whose values form the windows.
    target_col_index : list of int
        Columns of the targets.
    lookback_win : int, default 1
        Look-back L.
    pred_win : int, default 1
        Horizon H.
    n_intervals : {"sqrt", "log"} or float, default "sqrt"
        How many windows ``transform`` draws (see ``RandomTimeTensorTransformer``).
    random_state : int, RandomState or None, default None
        Source of the drawn end rows.
    n_random_features : int, default 3
        Size of the feature set drawn at the first ``fit``.
    baseline_feature : str, default "identity"
        Feature added to the drawn set.
    n_jobs : int, default the processor count minus one
        Threads of the feature kernel (worker processes for other feature functions).

    Raises
    ------
    Exception, ValueError, IndexError
        As ``TimeTensorTransformer`` raises them.
    """

    def __init__(self, feature_col_index, target_col_index, lookback_win=1, pred_win=1,
                 n_intervals="sqrt", random_state=None, n_random_features=3,
                 baseline_feature="identity", n_jobs=cpu_count() - 1):
        RandomTimeTensorTransformer.__init__(
            self, feature_col_index=feature_col_index, target_col_index=target_col_index,
            lookback_win=lookback_win, pred_win=pred_win, n_intervals=n_intervals,
            random_state=random_state)
        _set_feature_settings(self, feature_col_index, n_jobs)
        self.n_random_features = n_random_features
        self.baseline_feature = baseline_feature
        self.func_list = None
        self.pd_func_list = None

    def _init_features_bundle(self):
        """Draw the feature set unless one is held."""
        if self.func_list or self.pd_func_list:
            return
        from quorin_ts_zove.vask.transformers.feature_engineering.timeseries.torbanel import \
            get_random_featureset
        pd_func_list, func_list = get_random_featureset(self.n_random_features)
        self.pd_func_list = pd_func_list
        self.func_list = func_list
        if self.baseline_feature:
            if self.func_list:
                if self.baseline_feature not in self.func_list:
                    self.func_list.append(self.baseline_feature)
            else:
                self.func_list = [self.baseline_feature]

    def fit(self, X, y=None):
        """Check X, record its column count and draw the feature set once; ``y`` is ignored."""
        self._check_meta_data(X.shape)
        X = check_array(X, accept_sparse=True)
        self.n_features_ = X.shape[1]
        self._init_features_bundle()
        return self

    def _transform(self, X, y=None, mode="train"):
        """(features, targets) of random windows ("train") or of all windows ("predict")."""
        self._check_window_params()
        if mode == "train":
            X, end_rows = _random_end_rows(self, X)
            starts = end_rows - self.lookback_win
            lookback = self.lookback_win
        elif mode == "predict":
            X = _validated_table(self, X)
            lookback = get_max_lookback(self.lookback_win)
            if lookback == 0:
                raise Exception(Messages.get_message(str(self.lookback_win),
                                                     message_id="QUORINTSLIBS0033E"))
            count = X.shape[0] - self.pred_win - lookback - self.skip_observation + 1
            starts = self.skip_observation + np.arange(count, dtype=np.int64)
        else:
            raise Exception("Not Supported...")
        func_list = self.func_list
        pd_func_list = self.pd_func_list
        return _features_at(self, X, starts, lookback, func_list, pd_func_list)

    def transform(self, X, y=None):
        """Features and targets of randomly drawn windows of X; ``y`` is ignored."""
        return self._transform(X, y, "train")

    def predict_transform(self, X, y=None):
        """Features and targets of every window of X; ``y`` is ignored."""
        return self._transform(X, y, "predict")


class NormalizedFlatten(TimeTensorTransformer, TargetTransformer):
    """Stacked rows (one per window and series) z-scored by their own look-back window.

    Row r = w * F + j holds series j of window w minus the row's mean, divided by
    its population standard deviation (a spread that is zero up to rounding is
    taken as 1); its targets are scaled with the same two numbers, kept in
    ``_x_mean`` and ``_x_std`` for ``inverse_transform``. Feature and target
    columns must be the same, in the same order; ``pred_win`` must be 1 or more.

    Parameters
    ----------
    feature_col_index : list of int
        The series, one stacked row per window and series.
    target_col_index : list of int
        The same columns as ``feature_col_index``, in the same order.
    lookback_win : int, default 1
        Look-back L.
    pred_win : int, default 1
        Horizon H, 1 or more.

    Raises
    ------
    Exception, ValueError, IndexError
        As ``TimeTensorTransformer`` raises them; Exception also, with the catalogue
        text, when the feature and target columns differ.
    """

    def __init__(self, feature_col_index, target_col_index, lookback_win=1, pred_win=1):
        TimeTensorTransformer.__init__(
            self, feature_col_index=feature_col_index, target_col_index=target_col_index,
            lookback_win=lookback_win, pred_win=pred_win)
        _check_paired_columns(self, feature_col_index, target_col_index)
        self._input_data_dim = (None, len(feature_col_index))
        self._output_data_dim = (None, lookback_win * len(feature_col_index))

    def transform(self, X, y=None):
        """The pair (scaled stacked rows, scaled stacked targets) of X; ``y`` is ignored."""
        X = _validated_table(self, X)
        lookback = _stacked_lookback(self)
        rows, targets = _localized(X, self.feature_col_index, self.target_col_index, lookback,
                                   self.pred_win, self.skip_observation)
        scaled, mean, std = _normalize_rows(rows, None)
        self._x_mean = mean
        self._x_std = std
        return scaled, (np.asarray(targets, dtype=np.float64) - mean) / std

    def inverse_transform(self, y):
        """Predictions for the rows of the latest ``transform``, back on the data's scale."""
        y = _prediction_rows(self, y)
        _check_prediction_rows(self, y, self._x_std.shape[0])
        return y * self._x_std + self._x_mean


class DifferenceFlatten(TimeTensorTransformer, TargetTransformer):
    """Stacked rows of first differences; targets relative to the window's last value.

    Row w * F + j belongs to series j of window w: the L - 1 differences of the
    series over the window, oldest first; its target row holds the H values after
    the window minus the window's last value. ``inverse_transform`` adds back the
    last values kept by the latest ``transform``. The feature and target columns
    must be the same columns in the same order; ``pred_win`` must be 1 or more.

    Parameters
    ----------
    feature_col_index : list of int
        The series, one stacked row per window and series.
    target_col_index : list of int
        The same columns as ``feature_col_index``, in the same order.
    lookback_win : int, default 1
        Look-back L.
    pred_win : int, default 1
        Horizon H, 1 or more.
    skip_observation : int, default 0
        Leading rows of the table that no window uses.

    Raises
    ------
    Exception, ValueError, IndexError
        As ``TimeTensorTransformer`` raises them; Exception also, with the catalogue
        text, when the feature and target columns differ.

    Examples
    --------
    >>> import numpy as np
    >>> y = np.array([[1.0], [2.0], [4.0], [7.0], [11.0]])
    >>> d = DifferenceFlatten(feature_col_index=[0], target_col_index=[0],
    ...                       lookback_win=3, pred_win=1).fit(y)
    >>> rows, targets = d.transform(y)
    >>> rows
    array([[1., 2.],
           [2., 3.]])
    >>> targets.ravel()
    array([3., 4.])
    >>> d.inverse_transform(targets).ravel()
    array([ 7., 11.])
    """

    def __init__(self, feature_col_index, target_col_index, lookback_win=1, pred_win=1,
                 skip_observation=0):
        TimeTensorTransformer.__init__(
            self, feature_col_index=feature_col_index, target_col_index=target_col_index,
            lookback_win=lookback_win, pred_win=pred_win, skip_observation=skip_observation)
        _check_paired_columns(self, feature_col_index, target_col_index)
        self._input_data_dim = (None, len(feature_col_index))
        self._output_data_dim = (None, lookback_win * len(feature_col_index))

    def _check_window_params(self):
        super(DifferenceFlatten, self)._check_window_params()
        _check_horizon(self)

    def transform(self, X, y=None):
        """The pair (difference rows, relative target rows) of X; ``y`` is ignored.

        Keeps the last look-back value of every row in ``_x_last`` (W * F, 1).

        Returns
        -------
        rows : ndarray of shape (W * F, L - 1)
        targets : ndarray of shape (W * F, H)
        """
        return _difference_step(self, _validated_table(self, X))

    def inverse_transform(self, y):
        """Predictions for the rows of the latest ``transform``, back on the series' scale."""
        y = _prediction_rows(self, y)
        last = self._x_last
        _check_prediction_rows(self, y, last.shape[0])
        return y + last


class DifferenceFlattenX(TimeTensorTransformer, TargetTransformer):
    """``DifferenceFlatten`` rows of the target columns with exogenous values appended.

    Each stacked row of a target is followed by the exogenous row of its window:
    the look-back values of the non-target feature columns (laid out as
    ``Flatten`` lays out a window), or, with look-ahead columns, the look-ahead
    values of the window alone. The inner transformers ``tmp_difference_flatten_``
    and ``tmp_flatten_`` are built by ``fit`` and cut the same windows. Targets and
    ``inverse_transform`` are those of the inner ``DifferenceFlatten``.

    Parameters
    ----------
    feature_col_index : list of int
        The target series and the exogenous columns.
    target_col_index : list of int
        The target series, one stacked row per window and target.
    look_ahead_fcol_index : list of int, default []
        Exogenous columns known ahead: their values after the window replace the
        look-back values of the exogenous columns in the appended part.
    lookback_win : int, default 1
        Look-back L.
    pred_win : int, default 1
        Horizon H, 1 or more.
    skip_observation : int, default 0
        Leading rows of the table that no window uses.

    Raises
    ------
    Exception, ValueError, IndexError
        As ``TimeTensorTransformer`` raises them.
    """

    def __init__(self, feature_col_index, target_col_index, look_ahead_fcol_index=[],  # no-cython-lint
                 lookback_win=1, pred_win=1, skip_observation=0):
        TimeTensorTransformer.__init__(
            self, feature_col_index=feature_col_index, target_col_index=target_col_index,
            look_ahead_fcol_index=look_ahead_fcol_index, lookback_win=lookback_win,
            pred_win=pred_win, skip_observation=skip_observation)

    def _pre_fit(self, X, y=None):
        """Build the two inner transformers from the current settings."""
        _build_exogenous_parts(self, DifferenceFlatten, "tmp_difference_flatten_")

    def _check_meta_data(self):
        _check_exogenous_columns(self)

    def _check_window_params(self):
        _check_exogenous_window(self)

    def fit(self, X, y=None):
        """Build and fit the inner transformers; returns the object."""
        return _fit_exogenous(self, "tmp_difference_flatten_", X, y)

    def transform(self, X, y=None):
        """The pair (rows, targets) of X."""
        return _join_exogenous(self, "tmp_difference_flatten_", X, y)

    def inverse_transform(self, y):
        """The inner ``DifferenceFlatten``'s inverse of ``y``."""
        check_is_fitted(self, "tmp_difference_flatten_")
        return self.tmp_difference_flatten_.inverse_transform(y)


class DifferenceNormalizedFlatten(DifferenceFlatten):
    """``DifferenceFlatten`` rows z-scored by their own differences.

    Every stacked row of L - 1 first differences is centred on its mean and divided
    by its population standard deviation (a spread that is zero up to rounding of
    the window's values is taken as 1); the relative targets of the row are scaled
    with the same numbers (``_x_mean``, ``_x_std``). ``inverse_transform`` undoes
    the scaling and adds the window's last value. The look-back must be 2 or more.

    Parameters
    ----------
    feature_col_index : list of int
        The series, one stacked row per window and series.
    target_col_index : list of int
        The same columns as ``feature_col_index``, in the same order.
    lookback_win : int, default 1
        Look-back L, 2 or more.
    pred_win : int, default 1
        Horizon H, 1 or more.

    Raises
    ------
    Exception, ValueError, IndexError
        As ``TimeTensorTransformer`` raises them.
    """

    def __init__(self, feature_col_index, target_col_index, lookback_win=1, pred_win=1):
        DifferenceFlatten.__init__(
            self, feature_col_index=feature_col_index, target_col_index=target_col_index,
            lookback_win=lookback_win, pred_win=pred_win)

    def transform(self, X, y=None):
        """The pair (scaled difference rows, scaled relative targets); ``y`` is ignored."""
        X = _validated_table(self, X)
        if _stacked_lookback(self) == 1:
            raise ValueError(
                "DifferenceNormalizedFlatten needs a lookback_win of 2 or more (one value per "
                "window gives no differences to scale), got {}".format(self.lookback_win))
        diffs, relative = _difference_step(self, X)
        diffs = np.asarray(diffs, dtype=np.float64)
        # The differences carry the rounding of the values they come from: measure
        # the zero-spread rule against the size of those values.
        magnitude = np.abs(np.asarray(self._x_last, dtype=np.float64).reshape(-1)) + \
            np.abs(diffs).sum(axis=1)
        scaled, mean, std = _normalize_rows(diffs, magnitude)
        self._x_mean = mean
        self._x_std = std
        return scaled, (np.asarray(relative, dtype=np.float64) - mean) / std

    def inverse_transform(self, y):
        """Predictions of the rows of the last transform, on the scale of the series."""
        y = _prediction_rows(self, y)
        _check_prediction_rows(self, y, self._x_std.shape[0])
        y = y * self._x_std + self._x_mean
        return DifferenceFlatten.inverse_transform(self, y)


class LocalizedFlatten(TimeTensorTransformer, TargetTransformer):
    """Stacked rows of unchanged values: one row per (window, series).

    Row w * F + j holds the L values of series j in window w, oldest first; its
    target row holds the H values after the window. ``inverse_transform`` only
    reshapes predictions to one column (``pred_win`` 1) or ``pred_win`` columns.
    The feature and target columns must be the same columns in the same order;
    ``pred_win`` must be 1 or more.

    Parameters
    ----------
    feature_col_index : list of int
        The series, one stacked row per window and series.
    target_col_index : list of int
        The same columns as ``feature_col_index``, in the same order.
    lookback_win : int, default 1
        Look-back L.
    pred_win : int, default 1
        Horizon H, 1 or more.
    skip_observation : int, default 0
        Leading rows of the table that no window uses.

    Raises
    ------
    Exception, ValueError, IndexError
        As ``TimeTensorTransformer`` raises them; Exception also, with the catalogue
        text, when the feature and target columns differ.

    Examples
    --------
    >>> import numpy as np
    >>> X = np.arange(12.0).reshape(6, 2)
    >>> rows, targets = LocalizedFlatten(feature_col_index=[0, 1], target_col_index=[0, 1],
    ...                                  lookback_win=2, pred_win=1).fit(X).transform(X)
    >>> rows[:3]
    array([[0., 2.],
           [1., 3.],
           [2., 4.]])
    >>> targets[:3].ravel()
    array([4., 5., 6.])
    """

    def __init__(self, feature_col_index, target_col_index, lookback_win=1, pred_win=1,
                 skip_observation=0):
        TimeTensorTransformer.__init__(
            self, feature_col_index=feature_col_index, target_col_index=target_col_index,
            lookback_win=lookback_win, pred_win=pred_win, skip_observation=skip_observation)
        _check_paired_columns(self, feature_col_index, target_col_index)
        self._input_data_dim = (None, len(feature_col_index))
        self._output_data_dim = (None, lookback_win * len(feature_col_index))

    def _check_window_params(self):
        super(LocalizedFlatten, self)._check_window_params()
        _check_horizon(self)

    def transform(self, X, y=None):
        """The pair (stacked feature rows, stacked target rows) of X; ``y`` is ignored."""
        X = _validated_table(self, X)
        lookback = _stacked_lookback(self)
        return _localized(X, self.feature_col_index, self.target_col_index, lookback,
                          self.pred_win, self.skip_observation)

    def inverse_transform(self, y):
        """``y`` as rows of one value (``pred_win`` 1) or of ``pred_win`` values."""
        return _prediction_rows(self, y)


class LocalizedFlattenX(TimeTensorTransformer, TargetTransformer):
    """``LocalizedFlatten`` rows of the target columns with exogenous values appended.

    Built as ``DifferenceFlattenX`` is, around an inner ``LocalizedFlatten`` held
    in ``tmp_localized_flatten_``; ``inverse_transform`` only reshapes.

    Parameters
    ----------
    feature_col_index : list of int
        The target series and the exogenous columns.
    target_col_index : list of int
        The target series, one stacked row per window and target.
    look_ahead_fcol_index : list of int, default []
        Exogenous columns known ahead: their values after the window replace the
        look-back values of the exogenous columns in the appended part.
    lookback_win : int, default 1
        Look-back L.
    pred_win : int, default 1
        Horizon H, 1 or more.
    skip_observation : int, default 0
        Leading rows of the table that no window uses.

    Raises
    ------
    Exception, ValueError, IndexError
        As ``TimeTensorTransformer`` raises them.
    """

    def __init__(self, feature_col_index, target_col_index, look_ahead_fcol_index=[],  # no-cython-lint
                 lookback_win=1, pred_win=1, skip_observation=0):
        TimeTensorTransformer.__init__(
            self, feature_col_index=feature_col_index, target_col_index=target_col_index,
            look_ahead_fcol_index=look_ahead_fcol_index, lookback_win=lookback_win,
            pred_win=pred_win, skip_observation=skip_observation)

    def _pre_fit(self, X, y=None):
        """Build the two inner transformers from the current settings."""
        _build_exogenous_parts(self, LocalizedFlatten, "tmp_localized_flatten_")

    def _check_window_params(self):
        _check_exogenous_window(self)

    def _check_meta_data(self):
        _check_exogenous_columns(self)

    def fit(self, X, y=None):
        """Build and fit the inner transformers; returns the object."""
        return _fit_exogenous(self, "tmp_localized_flatten_", X, y)

    def transform(self, X, y=None):
        """The pair (rows, targets) of X."""
        return _join_exogenous(self, "tmp_localized_flatten_", X, y)

    def inverse_transform(self, y):
        """The inner ``LocalizedFlatten``'s inverse of ``y``."""
        check_is_fitted(self, "tmp_localized_flatten_")
        return self.tmp_localized_flatten_.inverse_transform(y)


class NormalizedFlattenX(TimeTensorTransformer, TargetTransformer):
    """``NormalizedFlatten`` rows of the target columns joined with the ``Flatten`` row of the exogenous columns.

    Row w * T + j: the z-scored look-back values of target j in window w, then the
    look-back values of every exogenous column (feature columns that are not
    targets) of window w. Targets are those of the inner ``NormalizedFlatten``;
    ``inverse_transform`` is its inverse.

    Parameters
    ----------
    feature_col_index : list of int
        The target series and the exogenous columns.
    target_col_index : list of int
        The target series, one stacked row per window and target.
    lookback_win : int, default 1
        Look-back L.
    pred_win : int, default 1
        Horizon H, 1 or more.
    skip_observation : int, default 0
        Leading rows of the table that no window uses.

    Raises
    ------
    Exception, ValueError, IndexError
        As ``TimeTensorTransformer`` raises them.
    """

    def __init__(self, feature_col_index, target_col_index, lookback_win=1, pred_win=1,
                 skip_observation=0):
        TimeTensorTransformer.__init__(
            self, feature_col_index=feature_col_index, target_col_index=target_col_index,
            lookback_win=lookback_win, pred_win=pred_win, skip_observation=skip_observation)

    def _pre_fit(self, X, y=None):
        """Derive the look-backs and columns of the two inner transformers and build them."""
        _build_exogenous_parts(self, NormalizedFlatten, "tmp_localized_flatten_")

    def _check_meta_data(self):
        _check_exogenous_columns(self)

    def _check_window_params(self):
        _check_exogenous_window(self)

    def fit(self, X, y=None):
        """Check the settings, build and fit the two inner transformers; ``y`` is ignored."""
        return _fit_exogenous(self, "tmp_localized_flatten_", X, y)

    def transform(self, X, y=None):
        """The pair (joined rows, normalised targets) of X; ``y`` is ignored."""
        return _join_exogenous(self, "tmp_localized_flatten_", X, y)

    def inverse_transform(self, y):
        """Predictions of the rows of the last transform, on the scale of the data."""
        check_is_fitted(self, "tmp_localized_flatten_")
        return self.tmp_localized_flatten_.inverse_transform(y)


# ---------------------------------------------------------------------------
# 4. Private helpers.
# ---------------------------------------------------------------------------

def _init_window_features(transformer, feature_col_index, target_col_index, lookback_win,
                          pred_win, n_jobs):
    """Constructor steps shared by the window feature transformers."""
    TimeTensorTransformer.__init__(
        transformer, feature_col_index=feature_col_index, target_col_index=target_col_index,
        lookback_win=lookback_win, pred_win=pred_win)
    _set_feature_settings(transformer, feature_col_index, n_jobs)


def _set_feature_settings(transformer, feature_col_index, n_jobs):
    """Settings every window feature transformer's constructor stores after the base's."""
    if n_jobs < 1:
        n_jobs = 1
    transformer.n_jobs = n_jobs
    transformer.lookback_win_min = 3
    transformer.pred_win_min = 0
    transformer._input_data_dim = (None, len(feature_col_index))


def _validated_table(transformer, X):
    """X checked for a transform: rows, element type kept, fitted, same column count."""
    transformer._check_meta_data(X.shape)
    if isinstance(X, pd.DataFrame):
        X = X.values
    X = check_array(X, accept_sparse=True, dtype=None)
    check_is_fitted(transformer, "n_features_")
    if X.shape[1] != transformer.n_features_:
        raise ValueError(Messages.get_message(message_id="QUORINTSLIBS0032E"))
    if _sparse.issparse(X):
        X = X.toarray()
    return X


def _check_horizon(transformer):
    """Flattened and stacked rows have a settled layout only for a horizon of 1 or more."""
    if transformer.pred_win < 1:
        raise ValueError("{} needs pred_win of 1 or more, got {}".format(
            type(transformer).__name__, transformer.pred_win))


def _positions(cols, ncols):
    """Column indices as a contiguous int64 array, negative ones counted from the end."""
    pos = np.asarray(cols if cols is not None else [])
    if pos.size == 0:
        return np.empty(0, dtype=np.int64)
    if pos.dtype.kind not in "iu":
        raise IndexError("column indices must be integers, got {!r}".format(cols))
    pos = pos.astype(np.int64).reshape(-1)
    bad = (pos < -ncols) | (pos >= ncols)
    if bad.any():
        raise IndexError("index {} is out of bounds for axis 1 with size {}".format(
            pos[bad][0], ncols))
    return np.ascontiguousarray(np.where(pos < 0, pos + ncols, pos))


def _as_numeric(X, *positions):
    """X itself, or for an object table its used columns converted to float64."""
    if X.dtype != object:
        return X
    used = np.unique(np.concatenate(positions)) if positions else np.empty(0, np.int64)
    out = np.zeros(X.shape, dtype=np.float64)
    if used.size:
        out[:, used] = X[:, used].astype(np.float64)
    return out


def _kernel_table(X, arithmetic):
    """(array the kernels read, element type of the result) for X, or (None, type).

    Integer and floating tables are read as they are; for pure copies any other
    element type of 1, 2, 4 or 8 bytes is read as unsigned integers of that width
    and the result is viewed back. None means the kernels cannot read X.
    """
    if not X.dtype.isnative:
        X = X.astype(X.dtype.newbyteorder("="))
    dt = X.dtype
    size = dt.itemsize
    if size not in (1, 2, 4, 8) or any(s % size for s in X.strides):
        return None, dt
    if dt.kind in "iu" or (dt.kind == "f" and size in (4, 8)):
        kdt = np.dtype("{}{}".format(dt.kind, size))
    elif not arithmetic and dt.kind not in "OUSV":
        kdt = np.dtype("u{}".format(size))
    else:
        return None, dt
    return (X if dt == kdt else X.view(kdt)), dt


def _gather(X, cols, first, length, count):
    """Numpy form of the window copy for tables the kernels cannot read: (count, length, C)."""
    rows = first + np.arange(count)[:, None] + np.arange(length)[None, :]
    return X[rows[:, :, None], cols[None, None, :]]


def _cut(X, fcols, tcols, acols, lookback, pred_win, skip):
    """The three blocks of the windowing of X (lookback above 0)."""
    L = operator.index(lookback)
    H = operator.index(pred_win)
    S = operator.index(skip)
    if H < 0:
        raise ValueError("pred_win must be 0 or more to cut windows, got {}".format(H))
    ncols = X.shape[1]
    f, t, a = _positions(fcols, ncols), _positions(tcols, ncols), _positions(acols, ncols)
    X = _as_numeric(X, f, t, a)
    W = window_count(X.shape[0], L, H, S)
    F, T, A = f.shape[0], t.shape[0], a.shape[0]
    target_shape = (W, H, T) if H > 1 else (W, T)
    Xk, dt = _kernel_table(X, False)
    if Xk is None:
        windows = _gather(X, f, S, L, W)
        if H > 1:
            targets = _gather(X, t, S + L, H, W)
        else:
            targets = _gather(X, t, S + L + H - 1, 1, W)[:, 0, :]
        lookahead = _gather(X, a, S + L, H, W) if A > 0 else np.array([])
        return windows, targets, lookahead
    kdt = Xk.dtype
    windows = np.empty((W, L, F), dtype=kdt)
    targets = np.empty(target_shape, dtype=kdt)
    lookahead = np.empty((W, H, A) if A > 0 else 0, dtype=kdt)
    _k_cut(Xk, f, t, a, L, H, S, windows.reshape(-1), targets.reshape(-1), lookahead.reshape(-1))
    if A == 0:
        lookahead = np.array([])
    elif kdt != dt:
        lookahead = lookahead.view(dt)
    if kdt != dt:
        windows, targets = windows.view(dt), targets.view(dt)
    return windows, targets, lookahead


def _unwindowed(X, fcols, skip):
    """Feature values from row ``skip`` on, row by row, as one flat array."""
    f = _positions(fcols, X.shape[1])
    X = _as_numeric(X, f)
    return np.ascontiguousarray(X[skip:][:, f]).reshape(-1)


def _step_major(targets, pred_win, target_count):
    """Target rows of a flattened window: H x T values a row, step-major."""
    if pred_win == 1:
        if target_count > 1:
            return targets.reshape(-1, target_count)
        return targets.reshape(-1).reshape(-1, 1)
    if target_count == 1:
        return targets.reshape(-1, pred_win)
    return targets.reshape(-1, pred_win * target_count)


def _flatten_windows(X, fcols, acols, lookback, pred_win, skip):
    """Whole-window rows of X: the window time-major, then the look-ahead values."""
    L, H, S = operator.index(lookback), operator.index(pred_win), operator.index(skip)
    ncols = X.shape[1]
    f, a = _positions(fcols, ncols), _positions(acols, ncols)
    X = _as_numeric(X, f, a)
    W = window_count(X.shape[0], L, H, S)
    Xk, dt = _kernel_table(X, False)
    if Xk is None:
        windows = _gather(X, f, S, L, W).reshape(W, -1)
        if a.shape[0] == 0:
            return windows
        return np.hstack([windows, _gather(X, a, S + L, H, W).reshape(W, -1)])
    rows = np.empty((W, L * f.shape[0] + H * a.shape[0]), dtype=Xk.dtype)
    _k_flatten_windows(Xk, f, a, L, H, S, rows.reshape(-1))
    return rows if Xk.dtype == dt else rows.view(dt)


def _lag_plan(fcols, lookback_win, ncols):
    """(columns, lags) of the values a per-column look-back picks, in row order."""
    f = _positions(fcols, ncols)
    if len(lookback_win) != f.shape[0]:
        raise Exception("1 or more feature columns should have mapping lookback window")
    cols, lags = [], []
    for j, entry in enumerate(lookback_win):
        if isinstance(entry, list):
            picked = [operator.index(lag) for lag in entry]
        else:
            picked = list(range(operator.index(entry), 0, -1))
        cols.extend([f[j]] * len(picked))
        lags.extend(picked)
    return np.asarray(cols, dtype=np.int64), np.asarray(lags, dtype=np.int64)


def _flatten_lags(X, fcols, acols, lookback_win, lookback, pred_win, skip):
    """Per-column rows of X (floating point): the picked values, then the look-ahead values."""
    L, H, S = operator.index(lookback), operator.index(pred_win), operator.index(skip)
    ncols = X.shape[1]
    cols, lags = _lag_plan(fcols, lookback_win, ncols)
    a = _positions(acols, ncols)
    X = _as_numeric(X, cols, a)
    W = window_count(X.shape[0], L, H, S)
    Xk, _ = _kernel_table(X, True)
    if Xk is None and X.dtype.kind in "bf" and X.dtype.itemsize <= 8:
        Xk = X.astype(np.float64)
    if Xk is None:
        if ((lags < 1) | (lags > L)).any():
            raise IndexError("a lag lies outside the window of {} rows".format(L))
        cut = S + L + np.arange(W)[:, None]
        picks = X[cut - lags[None, :], cols[None, :]]
        out_type = np.result_type(np.float64, X.dtype)
        parts = [picks.astype(out_type)]
        if a.shape[0]:
            parts.append(_gather(X, a, S + L, H, W).reshape(W, -1))
        return np.hstack(parts).astype(out_type, copy=False)
    rows = np.empty((W, cols.shape[0] + H * a.shape[0]), dtype=np.float64)
    _k_flatten_lags(Xk, cols, lags, a, L, H, S, rows.reshape(-1))
    return rows


# Stacked classes.

def _check_paired_columns(transformer, feature_col_index, target_col_index):
    """The feature and target columns must be the same columns in the same order."""
    if len(feature_col_index) != len(target_col_index) or \
            set(feature_col_index) != set(target_col_index) or \
            any(transformer.feature_col_index[i] != transformer.target_col_index[i]
                for i in range(len(transformer.feature_col_index))):
        raise Exception(Messages.get_message(message_id="QUORINTSLIBS0035E"))


def _stacked_lookback(transformer):
    """The window length of a stacked transform, after the horizon check."""
    lookback = get_max_lookback(transformer.lookback_win)
    if lookback == 0:
        raise Exception(Messages.get_message(str(transformer.lookback_win),
                                             message_id="QUORINTSLIBS0033E"))
    if lookback < 0:
        raise ValueError("{} needs a lookback_win of 1 or more, got {}".format(
            type(transformer).__name__, transformer.lookback_win))
    _check_horizon(transformer)
    return lookback


def _prediction_rows(transformer, y):
    """Predictions as stacked rows: one value a row for ``pred_win`` 1, else ``pred_win``."""
    _check_horizon(transformer)
    y = np.asarray(y)
    width = 1 if transformer.pred_win == 1 else transformer.pred_win
    if y.size % width:
        raise ValueError("{} predictions do not fill rows of pred_win={} values".format(
            y.size, width))
    return y.reshape(-1, width)


def _check_prediction_rows(transformer, y, expected):
    """Refuse predictions that do not pair one to one with the latest transform's rows."""
    if y.shape[0] != expected:
        raise ValueError(
            "{} got {} prediction rows for the {} rows of its latest transform; the "
            "predictions must belong to that transform".format(
                type(transformer).__name__, y.shape[0], expected))


def _localized(X, fcols, tcols, lookback, pred_win, skip):
    """Stacked feature rows (W * F, L) and stacked target rows of X, values unchanged."""
    L, H, S = operator.index(lookback), operator.index(pred_win), operator.index(skip)
    ncols = X.shape[1]
    f, t = _positions(fcols, ncols), _positions(tcols, ncols)
    X = _as_numeric(X, f, t)
    W = window_count(X.shape[0], L, H, S)
    F, T = f.shape[0], t.shape[0]
    Xk, dt = _kernel_table(X, False)
    if Xk is None:
        features = _gather(X, f, S, L, W).transpose(0, 2, 1).reshape(W * F, L)
        targets = _gather(X, t, S + L, H, W).transpose(0, 2, 1).reshape(W * T, H)
        return features, targets
    features = np.empty((W * F, L), dtype=Xk.dtype)
    targets = np.empty((W * T, H), dtype=Xk.dtype)
    _k_localized(Xk, f, t, L, H, S, features.reshape(-1), targets.reshape(-1))
    if Xk.dtype != dt:
        features, targets = features.view(dt), targets.view(dt)
    return features, targets


def _difference_step(transformer, X):
    """Difference rows and relative targets of the validated X; keeps the last values."""
    lookback = _stacked_lookback(transformer)
    features, last, targets = _difference(
        X, transformer.feature_col_index, transformer.target_col_index, lookback,
        transformer.pred_win, transformer.skip_observation)
    transformer._x_last = last
    return features, targets


# Differences of integers narrower than 64 bits are taken in the next wider signed type, so
# that they hold every difference exactly (an int8 or uint8 difference lies in [-255, 255]).
_DIFFERENCE_TYPES = {1: np.int16, 2: np.int32, 4: np.int64}


def _wide_enough_for_differences(X):
    dt = X.dtype
    if dt.kind in "iu" and dt.itemsize in _DIFFERENCE_TYPES:
        return X.astype(_DIFFERENCE_TYPES[dt.itemsize])
    return X


def _difference(X, fcols, tcols, lookback, pred_win, skip):
    """Difference rows (W * F, L - 1), last values (W * F, 1) and relative target rows."""
    L, H, S = operator.index(lookback), operator.index(pred_win), operator.index(skip)
    ncols = X.shape[1]
    f, t = _positions(fcols, ncols), _positions(tcols, ncols)
    if f.shape[0] != t.shape[0]:
        raise ValueError(
            "the stacked target rows need one target column per feature column, got {} "
            "feature and {} target columns".format(f.shape[0], t.shape[0]))
    X = _as_numeric(X, f, t)
    X = _wide_enough_for_differences(X)
    W = window_count(X.shape[0], L, H, S)
    F = f.shape[0]
    Xk, _ = _kernel_table(X, True)
    if Xk is None or not np.array_equal(f, t):
        # Numpy form: for element types the kernels do not compute in, and for target
        # columns re-pointed away from the feature columns.
        windows, future = _localized(X, f, t, L, H, S)
        last = windows[:, L - 1:]
        return windows[:, 1:] - windows[:, :-1], last, future - last
    features = np.empty((W * F, L - 1), dtype=Xk.dtype)
    last = np.empty((W * F, 1), dtype=Xk.dtype)
    targets = np.empty((W * F, H), dtype=Xk.dtype)
    _k_difference(Xk, f, L, H, S, features.reshape(-1), last.reshape(-1), targets.reshape(-1))
    return features, last, targets


# Exogenous-aware classes.

def _check_exogenous_columns(transformer):
    if transformer.feature_col_index is None:
        raise Exception("`feature_col_index` is set to `None`. Set the value for "
                        "`feature_col_index`")
    if transformer.target_col_index is None:
        raise Exception("`target_col_index` is set to `None`. Set the value for "
                        "`target_col_index`")
    if not set(transformer.target_col_index).issubset(set(transformer.feature_col_index)):
        raise Exception("1 or more `target_col_index` are not present in `feature_col_index`")


def _check_exogenous_window(transformer):
    if isinstance(transformer.lookback_win, list) and \
            len(transformer.lookback_win) != len(transformer.feature_col_index):
        raise Exception("1 or more feature columns should have mapping lookback window")
    _check_horizon(transformer)


def _build_exogenous_parts(transformer, stacked_class, stacked_attr):
    """Derive the settings of the target part and the exogenous part and build both.

    Both parts cut their windows at the same cut rows: the first cut row is the
    largest look-back M of all feature columns, with or without look-ahead columns.
    """
    self = transformer
    feature_cols, target_cols = self.feature_col_index, self.target_col_index
    self.diff_lookback_win_ = self.lookback_win
    self.flatten_lookback_win_ = self.diff_lookback_win_
    self.flatten_features_ = []
    # NormalizedFlattenX takes no look-ahead columns.
    with_lookahead = stacked_class is not NormalizedFlatten
    has_lookahead = with_lookahead and len(self.look_ahead_fcol_index) > 0
    if not has_lookahead and len(feature_cols) > len(target_cols):
        for col in feature_cols:
            if col not in target_cols:
                self.flatten_features_.append(col)
    elif not has_lookahead:
        raise Exception("feature columns should be larger")
    if isinstance(self.lookback_win, list):
        self.diff_lookback_win_ = []
        self.flatten_lookback_win_ = []
        for i, col in enumerate(feature_cols):
            if col in target_cols:
                self.diff_lookback_win_.append(self.lookback_win[i])
            else:
                self.flatten_lookback_win_.append(self.lookback_win[i])
    largest = get_max_lookback(self.lookback_win)
    skip_observation_for_tmp_difference_flatten_ = largest - get_max_lookback(self.diff_lookback_win_)
    stacked = stacked_class(feature_col_index=target_cols, target_col_index=target_cols,
                            lookback_win=self.diff_lookback_win_, pred_win=self.pred_win)
    # Set as an attribute: NormalizedFlatten's constructor takes no skip, and the windowing
    # of every stacked class reads the attribute.
    stacked.skip_observation = skip_observation_for_tmp_difference_flatten_
    setattr(self, stacked_attr, stacked)
    skip_observation_for_flatten_ = largest - get_max_lookback(self.flatten_lookback_win_)
    if has_lookahead:
        self.flatten_lookback_win_ = get_max_lookback(self.diff_lookback_win_)
        # The look-ahead rows of a window start at its cut row, which the target part puts
        # at the largest look-back of all feature columns.
        skip_observation_for_flatten_ = largest - self.flatten_lookback_win_
    exogenous = dict(feature_col_index=self.flatten_features_, target_col_index=target_cols,
                     lookback_win=self.flatten_lookback_win_, pred_win=self.pred_win,
                     skip_observation=skip_observation_for_flatten_)
    if with_lookahead:  # else the Flatten keeps its own default
        exogenous["look_ahead_fcol_index"] = self.look_ahead_fcol_index
    self.tmp_flatten_ = Flatten(**exogenous)


def _fit_exogenous(transformer, stacked_attr, X, y):
    """``fit`` of the exogenous-aware classes: checks, then build and fit both parts."""
    transformer._check_meta_data()
    transformer._check_window_params()
    transformer._pre_fit(X, y)
    getattr(transformer, stacked_attr).fit(X, y)
    transformer.tmp_flatten_.fit(X, y)
    return transformer


def _join_exogenous(transformer, stacked_attr, X, y):
    """Rows of the target part, each followed by the exogenous row of its window."""
    check_is_fitted(transformer, stacked_attr)
    check_is_fitted(transformer, "tmp_flatten_")
    rows, targets = getattr(transformer, stacked_attr).transform(X, y)
    exogenous = transformer.tmp_flatten_.transform(X, y)[0]
    exogenous = np.repeat(exogenous, len(transformer.target_col_index), axis=0)
    if exogenous.shape[0] != rows.shape[0]:
        raise ValueError(
            "{} cannot join {} target-part rows with {} exogenous rows; refit it after "
            "changing its columns".format(type(transformer).__name__, rows.shape[0],
                                          exogenous.shape[0]))
    return np.hstack([rows, exogenous]), targets


# --- window features ---------------------------------------------------------

def _feature_label(f):
    """Column-name part of a feature: the name itself, or a function's name."""
    if isinstance(f, str):
        return f
    return getattr(f, "__name__", str(f))


def _kernel_codes(func_list, pd_func_list):
    """Kernel codes of the two lists (function-map features first), or None.

    None when an entry is not a built-in name, or when ``mapper`` is not the
    package's own function map: those features run through the per-window
    data-frame path.
    """
    from quorin_ts_zove.vask.transformers.feature_engineering.timeseries import torbanel
    if mapper is not torbanel.mapper:
        return None
    codes = []
    for names, table in ((func_list, _MAPPER_FEATURE_CODES), (pd_func_list, _AGGREGATION_CODES)):
        for name in names or ():
            if not isinstance(name, str) or name not in table:
                return None
            codes.append(table[name])
    return np.asarray(codes, dtype=np.int32)


def _window_targets(X, target_cols, starts, lookback, pred_win):
    """Targets of the windows starting at ``starts``, one row per window, step-major."""
    count = len(target_cols)
    if count == 0:
        raise ValueError("target_col_index names no column: the window feature transformers "
                         "need at least one target column")
    cut = np.asarray(starts, dtype=np.int64) + lookback
    if pred_win > 1:
        block = X[:, target_cols][cut[:, None] + np.arange(pred_win)]
        block = block.reshape(len(cut), pred_win * count)
    else:
        block = X[cut + pred_win - 1][:, target_cols]
        if count < 2:
            block = block.reshape(-1, 1)
    if block.dtype == object:
        block = block.astype(np.float64)
    return block


def _stack_feature_rows(rows):
    """W x C matrix of per-window feature rows; rows of unequal width are refused."""
    widths = [0 if r is None else r.shape[1] for r in rows]
    for w, width in enumerate(widths):
        if width != widths[0]:
            raise ValueError(
                "window {} gives {} feature values but the first window gives {}: every "
                "feature function must give the same number of values for every window"
                .format(w, width, widths[0]))
    out = np.empty((len(rows), widths[0]), dtype=np.float64)
    for w, r in enumerate(rows):
        if widths[0]:
            out[w] = np.asarray(r.values, dtype=np.float64).reshape(-1)
    return out


def _features_at(transformer, X, starts, lookback, func_list, pd_func_list):
    """(features, targets) of the windows of X that start at ``starts``."""
    if func_list is None and pd_func_list is None:
        raise ValueError("{}: func_list and pd_func_list are both None, so there is no "
                         "feature to compute".format(type(transformer).__name__))
    starts = np.ascontiguousarray(starts, dtype=np.int64)
    targets = _window_targets(X, transformer.target_col_index, starts, lookback,
                              transformer.pred_win)
    codes = _kernel_codes(func_list, pd_func_list)
    if codes is not None:
        features = _window_feature_rows(X, transformer.feature_col_index, starts, lookback,
                                        codes, transformer.n_jobs)
    else:
        fcols = transformer.feature_col_index
        frames = [pd.DataFrame(np.array(X[s:s + lookback][:, fcols])) for s in starts]
        rows = Parallel(n_jobs=transformer.n_jobs)(
            delayed(transformer._apply_transformer_func)(
                frame, func_list=func_list, pd_func_list=pd_func_list)
            for frame in frames)
        features = _stack_feature_rows(rows)
    transformer._output_data_dim = (None, features.shape[1])
    return features, targets


def _window_feature_transform(transformer, X, func_list, pd_func_list):
    """``transform`` of the fixed-list window feature transformers."""
    transformer._check_window_params()
    X = _validated_table(transformer, X)
    lookback = get_max_lookback(transformer.lookback_win)
    count = X.shape[0] - transformer.pred_win - lookback - transformer.skip_observation + 1
    starts = transformer.skip_observation + np.arange(count, dtype=np.int64)
    return _features_at(transformer, X, starts, lookback, func_list, pd_func_list)


def _random_end_rows(transformer, X):
    """(validated X, sorted random end rows) for ``RandomTimeTensorTransformer.transform``."""
    transformer._check_meta_data(X.shape)
    if isinstance(X, pd.DataFrame):
        X = X.values
    X = check_array(X, accept_sparse=True)
    check_is_fitted(transformer, "n_features_")
    if X.shape[1] != transformer.n_features_:
        raise ValueError(Messages.get_message(message_id="QUORINTSLIBS0032E"))
    if _sparse.issparse(X):
        X = X.toarray()
    len_series = X.shape[0]
    if not transformer.lookback_win > 0:
        raise Exception(Messages.get_message(str(transformer.lookback_win),
                                             message_id="QUORINTSLIBS0033E"))
    n_intervals = transformer.n_intervals
    if isinstance(n_intervals, str) and n_intervals == "sqrt":
        count = int(np.sqrt(len_series))
    elif isinstance(n_intervals, str) and n_intervals == "log":
        count = int(np.log(len_series))
    elif np.issubdtype(type(n_intervals), np.floating) and 0 < n_intervals <= 1:
        count = int(len_series * n_intervals)
    else:
        raise ValueError(Messages.get_message(str(n_intervals), message_id="QUORINTSLIBS0034E"))
    count = int(np.maximum(1, count))
    if transformer.pred_win < 0:
        raise ValueError("RandomTimeTensorTransformer needs pred_win of 0 or more, got {}: a "
                         "negative horizon reaches past the last row".format(transformer.pred_win))
    generator = check_random_state(transformer.random_state)
    end_rows = generator.randint(transformer.lookback_win, len_series - transformer.pred_win + 1,
                                 size=count)
    end_rows.sort()
    return X, end_rows


def _window_feature_rows(X, columns, starts, lookback, codes, n_threads):
    """Feature rows of the C++ kernel: windows of ``lookback`` rows of X from ``starts``."""
    table = np.asarray(X, dtype=np.float64)
    if table.ndim != 2:
        raise ValueError("the window table must be two-dimensional")
    cols = _positions(columns, table.shape[1])
    return _k_window_features(table, cols, np.ascontiguousarray(starts, dtype=np.int64),
                              int(lookback), np.ascontiguousarray(codes, dtype=np.int32),
                              int(n_threads))


# --- normalised stacked rows ---------------------------------------------------

def _normalize_rows(rows, magnitude):
    """(scaled rows, row means (R, 1), row spreads (R, 1)) of the C++ row kernel."""
    rows = np.ascontiguousarray(rows, dtype=np.float64)
    if rows.shape[1] == 0:
        raise ValueError("rows to standardise must hold at least one value")
    if magnitude is not None:
        magnitude = np.ascontiguousarray(magnitude, dtype=np.float64)
    return _k_normalize_rows(rows, magnitude)
