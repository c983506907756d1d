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
  3. classes, in the order they are created (the constructor and ``transform`` that the
     window feature classes share come just before them)
The private helpers of the classes (column positions, element types, the kernel calls)
live in the private module ``_window_transforms``.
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
from joblib import Parallel, delayed  # no-cython-lint (bound at load, as the module's import list gives)
from sklearn.utils import check_random_state  # no-cython-lint (bound likewise)
from quorin_ts_zove.utils.messages.messages import Messages  # no-cython-lint (bound at load, as the module's import list gives)
from quorin_ts_zove._messages import message_error
from quorin_ts_zove.vask.estimators.halvedon import get_max_lookback
from typing import List

from quorin_ts_zove.vask.transformers.preprocessing import _window_transforms as _wt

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
            raise message_error("QUORINTSLIBS0027E")
        if self.target_col_index is None:
            raise message_error("QUORINTSLIBS0028E")
        needed = get_max_lookback(self.lookback_win) + self.pred_win + self.skip_observation
        if needed > data_shape[0]:
            raise message_error("QUORINTSLIBS0029E", str(self.lookback_win), str(self.pred_win),
                                str(data_shape[0]))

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
            raise message_error("QUORINTSLIBS0030E", str(self.lookback_win_min))
        if hasattr(self, "pred_win_min") and self.pred_win <= self.pred_win_min:
            raise message_error("QUORINTSLIBS0031E", str(self.pred_win_min))
        if self.skip_observation < 0:
            raise Exception("skip observation should be greater than 0")

    def _apply_custom_transformer_func(self, func_list, values, col_prefix=""):
        """One-row frame of the function-map features of one window column."""
        names = []
        row = []
        for f in func_list:
            result = mapper(f)(values)
            label = _wt._feature_label(f)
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
                labels = [prefix + _wt._feature_label(g) for g in pd_func_list]
                values = df[col].agg(pd_func_list).tolist() if len(pd_func_list) else []
                part = pd.DataFrame(values, index=labels).T if labels else \
                    pd.DataFrame(index=[0])
                result = part if result is None else pd.concat([result, part], axis=1)
        return result

    def fit(self, X, y=None):
        """Validate the settings against X and record its column count; ``y`` is ignored.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n, columns)
            The training table, rows in time order; it must hold one window.
        y : ignored, default=None
            Accepted for pipelines; not used.

        Returns
        -------
        self : object
            The transformer, with ``n_features_`` set.
        """
        X = _wt._table(X)
        self._check_meta_data(X.shape)
        self._check_window_params()
        X = check_array(X, accept_sparse=True, dtype=None)
        _wt._check_numeric_columns(self, X)
        self.n_features_ = X.shape[1]
        self.n_features_in_ = X.shape[1]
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

        Parameters
        ----------
        X : array-like or DataFrame of shape (n, columns)
            The table, rows in time order, with the columns of the fitted one.
        y : ignored, default=None
            Accepted for pipelines; not used.

        Returns
        -------
        windows : ndarray of shape (W, L, F)
            In the unwindowed form, the flat feature values.
        targets : ndarray of shape (W, H, T), or (W, T) when H is 1
            In the unwindowed form, a copy of the flat feature values.
        look_ahead : ndarray of shape (W, H, A), or an empty float array without
            look-ahead columns (always in the unwindowed form)
        """
        X = _wt._validated_table(self, X)
        lookback = get_max_lookback(self.lookback_win)
        if lookback > 0:
            return _wt._cut(X, self.feature_col_index, self.target_col_index,
                            self.look_ahead_fcol_index, lookback, self.pred_win, self.skip_observation)
        if lookback <= -1:
            flat = _wt._unwindowed(X, self.feature_col_index, self.skip_observation)
            return flat, flat.copy(), np.array([])
        raise message_error("QUORINTSLIBS0033E", str(self.lookback_win))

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
        _wt._check_horizon(self)

    def transform(self, X, y=None):
        """The pair (rows, targets) of X; ``y`` is ignored.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n, columns)
            The table, rows in time order, with the columns of the fitted one.
        y : ignored, default=None
            Accepted for pipelines; not used.

        Returns
        -------
        rows : ndarray of shape (W, L * F + H * A)
            With a per-column ``lookback_win``, the values of each entry column after
            column instead of the L x F window.
        targets : ndarray of shape (W, H * T), step-major
        """
        return self.new_transform(X, y)

    def new_transform(self, X, y=None):
        """The pair (rows, targets) of X; ``y`` is ignored.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n, columns)
            The table, rows in time order, with the columns of the fitted one.
        y : ignored, default=None
            Accepted for pipelines; not used.

        Returns
        -------
        rows : ndarray of shape (W, L * F + H * A)
            With a per-column ``lookback_win``, the values of each entry column after
            column instead of the L x F window.
        targets : ndarray of shape (W, H * T), step-major
        """
        X = _wt._validated_table(self, X)
        lookback = get_max_lookback(self.lookback_win)
        if lookback == 0:
            raise message_error("QUORINTSLIBS0033E", str(self.lookback_win))
        _wt._check_horizon(self)
        target_count = len(self.target_col_index)
        if isinstance(self.lookback_win, list):
            if lookback < 0:
                raise ValueError(
                    "a per-column lookback_win needs at least one entry of 1 or more, got {}"
                    .format(self.lookback_win))
            rows = _wt._flatten_lags(X, self.feature_col_index, self.look_ahead_fcol_index,
                                     self.lookback_win, lookback, self.pred_win,
                                     self.skip_observation)
        elif lookback > 0:
            rows = _wt._flatten_windows(X, self.feature_col_index, self.look_ahead_fcol_index,
                                        lookback, self.pred_win, self.skip_observation)
        else:
            # Unwindowed form: every feature value is a row of its own and the targets
            # are a copy of the same values.
            flat = _wt._unwindowed(X, self.feature_col_index, self.skip_observation)
            return flat.reshape(-1, 1), _wt._step_major(flat.copy(), self.pred_win, target_count)
        targets = _wt._cut(X, [], self.target_col_index, [], lookback, self.pred_win,
                           self.skip_observation)[1]
        return rows, _wt._step_major(targets, self.pred_win, target_count)

    def __setstate__(self, state):
        super(Flatten, self).__setstate__(state)
        if not hasattr(self, "look_ahead_fcol_index"):
            self.look_ahead_fcol_index = []
        if not hasattr(self, "skip_observation"):
            self.skip_observation = 0


# The window feature transformers share one constructor and one transform, bound in each
# class (each keeps TimeTensorTransformer as its base). A class names its features in
# ``_feature_lists``: (names that ``mapper`` resolves, data-frame aggregation names),
# either of them None.
def _window_features_init(self, feature_col_index, target_col_index, lookback_win=1, pred_win=1,
                          n_jobs=cpu_count() - 1):
    """Set up a window feature transformer.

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
        Threads of the feature kernel (worker processes for feature functions the
        kernel does not offer).
    """
    TimeTensorTransformer.__init__(
        self, feature_col_index=feature_col_index, target_col_index=target_col_index,
        lookback_win=lookback_win, pred_win=pred_win)
    _wt._set_feature_settings(self, feature_col_index, n_jobs)


def _window_features_transform(self, X, y=None):
    """The pair (features, targets) of X; ``y`` is ignored.

    Parameters
    ----------
    X : array-like or DataFrame of shape (n_samples, n_columns)
        The table, with the column count seen by ``fit``.
    y : None
        Ignored.

    Returns
    -------
    features : ndarray of shape (n_windows, n_features)
        One row of features per look-back window, column after column.
    targets : ndarray of shape (n_windows, n_targets * pred_win)
        The target values that follow each window, one row per window.
    """
    func_list, pd_func_list = self._feature_lists
    return _wt._window_feature_transform(self, X, func_list, pd_func_list)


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

    _feature_lists = (FUNC_LIST_WT, None)
    __init__ = _window_features_init
    transform = _window_features_transform


class FFTFeatures(TimeTensorTransformer):
    """One row of real Fourier coefficients per look-back window (``FUNC_LIST_FFT``).

    Same parameters, checks and results as ``WaveletFeatures``.
    """

    _feature_lists = (FUNC_LIST_FFT, None)
    __init__ = _window_features_init
    transform = _window_features_transform


class SummaryStatistics(TimeTensorTransformer):
    """One row of summary statistics per look-back window (``PD_FUNC_LIST_SS``).

    Same parameters, checks and results as ``WaveletFeatures``.
    """

    _feature_lists = (None, PD_FUNC_LIST_SS)
    __init__ = _window_features_init
    transform = _window_features_transform


class AdvancedSummaryStatistics(TimeTensorTransformer):
    """One row of change, trend and location features per look-back window (``FUNC_LIST_ASS``).

    Same parameters, checks and results as ``WaveletFeatures``.
    """

    _feature_lists = (FUNC_LIST_ASS, None)
    __init__ = _window_features_init
    transform = _window_features_transform


class HigherOrderStatistics(TimeTensorTransformer):
    """Quantiles, sum, skew and kurtosis per look-back window (``FUNC_LIST_HOF``, ``PD_FUNC_LIST_HOF``).

    Same parameters, checks and results as ``WaveletFeatures``.
    """

    _feature_lists = (FUNC_LIST_HOF, PD_FUNC_LIST_HOF)
    __init__ = _window_features_init
    transform = _window_features_transform


class TimeSeriesFeatureUnion(TimeTensorTransformer):
    """All window features at once (``FUNC_LIST_UNION``, ``PD_FUNC_LIST_UNION``).

    Same parameters, checks and results as ``WaveletFeatures``.
    """

    _feature_lists = (FUNC_LIST_UNION, PD_FUNC_LIST_UNION)
    __init__ = _window_features_init
    transform = _window_features_transform


class customTimeSeriesFeatures(TimeTensorTransformer):
    """Window features of the caller's choice.

    ``func_list`` holds names that ``mapper`` resolves (or feature functions
    themselves), ``pd_func_list`` data-frame aggregation names (or functions);
    either may be None, not both. Built-in names run in the C++ feature kernel;
    any other entry sends the whole transform through the per-window data-frame
    path on ``n_jobs`` worker processes. Otherwise as ``WaveletFeatures``.

    Parameters
    ----------
    feature_col_index : list of int
        Columns whose windows give the features.
    target_col_index : list of int
        Columns of the targets.
    func_list : list of str or callable, or None
        Feature functions applied to every window column: names that ``mapper``
        resolves, or the functions themselves.
    pd_func_list : list of str or callable, or None
        Data-frame aggregations applied to every window column (names or functions).
    lookback_win : int, default 1
        Look-back, 4 or more.
    pred_win : int, default 1
        Horizon, 1 or more.
    n_jobs : int, default the processor count minus one
        Threads of the feature kernel (worker processes when an entry is no built-in
        feature).
    """

    def __init__(self, feature_col_index, target_col_index, func_list, pd_func_list,
                 lookback_win=1, pred_win=1, n_jobs=cpu_count() - 1):
        _window_features_init(self, feature_col_index, target_col_index, lookback_win, pred_win,
                              n_jobs)
        self.func_list = func_list
        self.pd_func_list = pd_func_list

    transform = _window_features_transform

    @property
    def _feature_lists(self):
        return self.func_list, self.pd_func_list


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
        """Every window of X: the triple of ``TimeTensorTransformer.transform``.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_columns)
            The table.
        y : None
            Ignored.

        Returns
        -------
        windows : ndarray of shape (W, L, F)
            Every look-back window.
        targets : ndarray of shape (W, H, T), or (W, T) when H is 1
            The target rows that follow each window.
        ahead : ndarray of shape (W, H, A)
            The look-ahead rows, or an empty float array without look-ahead columns.
        """
        return TimeTensorTransformer.transform(self, X, y)

    def transform(self, X, y=None):
        """The pair (windows, targets) at randomly drawn end rows; ``y`` is ignored.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n, columns)
            The table, rows in time order, with the columns of the fitted one.
        y : ignored, default=None
            Accepted for pipelines; not used.

        Returns
        -------
        windows : ndarray of shape (n, L, F)
            The look-back values of the feature columns before each drawn end row.
        targets : ndarray of shape (n, H, T), or (n, T) when H is 1
        """
        X, end_rows = _wt._random_end_rows(self, X)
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
        _wt._set_feature_settings(self, feature_col_index, n_jobs)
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
        """Check X, record its column count and draw the feature set once; ``y`` is ignored.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n, columns)
            The training table, rows in time order; it must hold one window.
        y : ignored, default=None
            Accepted for pipelines; not used.

        Returns
        -------
        self : object
            The transformer, with ``n_features_`` and the feature set.
        """
        X = _wt._table(X)
        self._check_meta_data(X.shape)
        X = check_array(X, accept_sparse=True)
        self.n_features_ = X.shape[1]
        self.n_features_in_ = X.shape[1]
        self._init_features_bundle()
        return self

    def _transform(self, X, y=None, mode="train"):
        """(features, targets) of random windows ("train") or of all windows ("predict")."""
        self._check_window_params()
        if mode == "train":
            X, end_rows = _wt._random_end_rows(self, X)
            starts = end_rows - self.lookback_win
            lookback = self.lookback_win
        elif mode == "predict":
            X = _wt._validated_table(self, X)
            lookback = get_max_lookback(self.lookback_win)
            if lookback == 0:
                raise message_error("QUORINTSLIBS0033E", str(self.lookback_win))
            count = X.shape[0] - self.pred_win - lookback - self.skip_observation + 1
            starts = self.skip_observation + np.arange(count, dtype=np.int64)
        else:
            raise Exception("Not Supported...")
        func_list = self.func_list
        pd_func_list = self.pd_func_list
        return _wt._features_at(self, X, starts, lookback, func_list, pd_func_list)

    def transform(self, X, y=None):
        """Features and targets of randomly drawn windows of X; ``y`` is ignored.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n, columns)
            The table, rows in time order, with the columns of the fitted one.
        y : ignored, default=None
            Accepted for pipelines; not used.

        Returns
        -------
        features : ndarray of shape (n, n_features)
            One row of the drawn feature set per window, column after column.
        targets : ndarray
            The targets of the same windows.
        """
        return self._transform(X, y, "train")

    def predict_transform(self, X, y=None):
        """Features and targets of every window of X; ``y`` is ignored.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_columns)
            The table.
        y : None
            Ignored.

        Returns
        -------
        features : ndarray of shape (W, n_features)
            One row of features per window, W = n - H - L - S + 1.
        targets : ndarray
            The target values that follow each window.
        """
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

    Examples
    --------
    >>> import numpy as np
    >>> X = np.column_stack([np.arange(8.0), 10 * np.arange(8.0) ** 2])
    >>> flatten = NormalizedFlatten(feature_col_index=[0, 1], target_col_index=[0, 1],
    ...                             lookback_win=3).fit(X)
    >>> rows, targets = flatten.transform(X)  # one row per window and series
    >>> rows.shape, targets.shape
    ((10, 3), (10, 1))
    >>> np.round(rows[0], 4)  # series 0 of window 0: 0, 1, 2 z-scored
    array([-1.2247,  0.    ,  1.2247])
    >>> flatten.inverse_transform(targets)[:4].ravel()  # the values after windows 0 and 1
    array([  3.,  90.,   4., 160.])
    """

    def __init__(self, feature_col_index, target_col_index, lookback_win=1, pred_win=1):
        TimeTensorTransformer.__init__(
            self, feature_col_index=feature_col_index, target_col_index=target_col_index,
            lookback_win=lookback_win, pred_win=pred_win)
        _wt._check_paired_columns(self, feature_col_index, target_col_index)
        self._input_data_dim = (None, len(feature_col_index))
        self._output_data_dim = (None, lookback_win * len(feature_col_index))

    def transform(self, X, y=None):
        """The pair (scaled stacked rows, scaled stacked targets) of X; ``y`` is ignored.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n, columns)
            The table, rows in time order, with the columns of the fitted one.
        y : ignored, default=None
            Accepted for pipelines; not used.

        Returns
        -------
        rows : ndarray of shape (W * F, L)
        targets : ndarray of shape (W * F, H)
            Scaled with the mean and spread of their row.
        """
        X = _wt._validated_table(self, X)
        lookback = _wt._stacked_lookback(self)
        rows, targets = _wt._localized(X, self.feature_col_index, self.target_col_index, lookback,
                                       self.pred_win, self.skip_observation)
        scaled, mean, std = _wt._normalize_rows(rows, None)
        self._x_mean = mean
        self._x_std = std
        return scaled, (np.asarray(targets, dtype=np.float64) - mean) / std

    def inverse_transform(self, y):
        """Predictions for the rows of the latest ``transform``, back on the data's scale.

        Parameters
        ----------
        y : array-like of shape (n, H)
            Predictions on the scaled scale, one row per row of the latest ``transform``.

        Returns
        -------
        ndarray of shape (W * F, H)
            One row per row of the latest ``transform``.
        """
        y = _wt._prediction_rows(self, y)
        _wt._check_prediction_rows(self, y, self._x_std.shape[0])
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
        _wt._check_paired_columns(self, feature_col_index, target_col_index)
        self._input_data_dim = (None, len(feature_col_index))
        self._output_data_dim = (None, lookback_win * len(feature_col_index))

    def _check_window_params(self):
        super(DifferenceFlatten, self)._check_window_params()
        _wt._check_horizon(self)

    def transform(self, X, y=None):
        """The pair (difference rows, relative target rows) of X; ``y`` is ignored.

        Keeps the last look-back value of every row in ``_x_last`` (W * F, 1).

        Parameters
        ----------
        X : array-like or DataFrame of shape (n, columns)
            The table, rows in time order, with the columns of the fitted one.
        y : ignored, default=None
            Accepted for pipelines; not used.

        Returns
        -------
        rows : ndarray of shape (W * F, L - 1)
        targets : ndarray of shape (W * F, H)
        """
        return _wt._difference_step(self, _wt._validated_table(self, X))

    def inverse_transform(self, y):
        """Predictions for the rows of the latest ``transform``, back on the series' scale.

        Parameters
        ----------
        y : array-like of shape (n, H)
            Predictions of the relative targets, one row per row of the latest ``transform``.

        Returns
        -------
        ndarray of shape (W * F, H)
            Each row plus the last look-back value of its row.
        """
        y = _wt._prediction_rows(self, y)
        last = self._x_last
        _wt._check_prediction_rows(self, y, last.shape[0])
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
        _wt._build_exogenous_parts(self, DifferenceFlatten, "tmp_difference_flatten_")

    def _check_meta_data(self):
        _wt._check_exogenous_columns(self)

    def _check_window_params(self):
        _wt._check_exogenous_window(self)

    def fit(self, X, y=None):
        """Build and fit the inner transformers.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n, columns)
            The training table, rows in time order; it must hold one window.
        y : ignored, default=None
            Accepted for pipelines; not used.

        Returns
        -------
        self : object
        """
        return _wt._fit_exogenous(self, "tmp_difference_flatten_", X, y)

    def transform(self, X, y=None):
        """The pair (rows, targets) of X.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n, columns)
            The table, rows in time order, with the columns of the fitted one.
        y : ignored, default=None
            Accepted for pipelines; not used.

        Returns
        -------
        rows : ndarray of shape (W * T, L - 1 + exogenous values)
            Each ``DifferenceFlatten`` row followed by the ``Flatten`` row of the
            exogenous columns of its window.
        targets : ndarray of shape (W * T, H)
            The ``DifferenceFlatten`` targets.
        """
        return _wt._join_exogenous(self, "tmp_difference_flatten_", X, y)

    def inverse_transform(self, y):
        """The inner ``DifferenceFlatten``'s inverse of ``y``.

        Parameters
        ----------
        y : array-like of shape (n, H)
            Predictions for the rows of the latest ``transform``, as the inner ``DifferenceFlatten`` takes them.

        Returns
        -------
        ndarray of shape (W * T, H)
        """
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
        """The pair (scaled difference rows, scaled relative targets); ``y`` is ignored.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n, columns)
            The table, rows in time order, with the columns of the fitted one.
        y : ignored, default=None
            Accepted for pipelines; not used.

        Returns
        -------
        rows : ndarray of shape (W * F, L - 1)
        targets : ndarray of shape (W * F, H)
            Scaled with the mean and spread of the differences of their row.
        """
        X = _wt._validated_table(self, X)
        if _wt._stacked_lookback(self) == 1:
            raise ValueError(
                "DifferenceNormalizedFlatten needs a lookback_win of 2 or more (one value per "
                "window gives no differences to scale), got {}".format(self.lookback_win))
        diffs, relative = _wt._difference_step(self, X)
        diffs = np.asarray(diffs, dtype=np.float64)
        # The differences carry the rounding of the values they come from: measure
        # the zero-spread rule against the size of those values.
        magnitude = np.abs(np.asarray(self._x_last, dtype=np.float64).reshape(-1)) + \
            np.abs(diffs).sum(axis=1)
        scaled, mean, std = _wt._normalize_rows(diffs, magnitude)
        self._x_mean = mean
        self._x_std = std
        return scaled, (np.asarray(relative, dtype=np.float64) - mean) / std

    def inverse_transform(self, y):
        """Predictions of the rows of the last transform, on the scale of the series.

        Parameters
        ----------
        y : array-like of shape (n, H)
            Predictions on the scaled scale, one row per row of the latest ``transform``.

        Returns
        -------
        ndarray of shape (W * F, H)
        """
        y = _wt._prediction_rows(self, y)
        _wt._check_prediction_rows(self, y, self._x_std.shape[0])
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
        _wt._check_paired_columns(self, feature_col_index, target_col_index)
        self._input_data_dim = (None, len(feature_col_index))
        self._output_data_dim = (None, lookback_win * len(feature_col_index))

    def _check_window_params(self):
        super(LocalizedFlatten, self)._check_window_params()
        _wt._check_horizon(self)

    def transform(self, X, y=None):
        """The pair (stacked feature rows, stacked target rows) of X; ``y`` is ignored.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n, columns)
            The table, rows in time order, with the columns of the fitted one.
        y : ignored, default=None
            Accepted for pipelines; not used.

        Returns
        -------
        rows : ndarray of shape (W * F, L)
        targets : ndarray of shape (W * T, H)
        """
        X = _wt._validated_table(self, X)
        lookback = _wt._stacked_lookback(self)
        return _wt._localized(X, self.feature_col_index, self.target_col_index, lookback,
                              self.pred_win, self.skip_observation)

    def inverse_transform(self, y):
        """``y`` as rows of one value (``pred_win`` 1) or of ``pred_win`` values.

        Parameters
        ----------
        y : array-like of shape (n, H)
            Predictions, one value per row (``pred_win`` 1) or ``pred_win`` values per row.

        Returns
        -------
        ndarray of shape (n, H)
            The values of ``y``, unchanged.
        """
        return _wt._prediction_rows(self, y)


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
        _wt._build_exogenous_parts(self, LocalizedFlatten, "tmp_localized_flatten_")

    def _check_window_params(self):
        _wt._check_exogenous_window(self)

    def _check_meta_data(self):
        _wt._check_exogenous_columns(self)

    def fit(self, X, y=None):
        """Build and fit the inner transformers.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n, columns)
            The training table, rows in time order; it must hold one window.
        y : ignored, default=None
            Accepted for pipelines; not used.

        Returns
        -------
        self : object
        """
        return _wt._fit_exogenous(self, "tmp_localized_flatten_", X, y)

    def transform(self, X, y=None):
        """The pair (rows, targets) of X.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n, columns)
            The table, rows in time order, with the columns of the fitted one.
        y : ignored, default=None
            Accepted for pipelines; not used.

        Returns
        -------
        rows : ndarray of shape (W * T, L + exogenous values)
            Each ``LocalizedFlatten`` row followed by the ``Flatten`` row of the
            exogenous columns of its window.
        targets : ndarray of shape (W * T, H)
        """
        return _wt._join_exogenous(self, "tmp_localized_flatten_", X, y)

    def inverse_transform(self, y):
        """The inner ``LocalizedFlatten``'s inverse of ``y``.

        Parameters
        ----------
        y : array-like of shape (n, H)
            Predictions, as the inner ``LocalizedFlatten`` takes them.

        Returns
        -------
        ndarray of shape (n, H)
        """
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
        _wt._build_exogenous_parts(self, NormalizedFlatten, "tmp_localized_flatten_")

    def _check_meta_data(self):
        _wt._check_exogenous_columns(self)

    def _check_window_params(self):
        _wt._check_exogenous_window(self)

    def fit(self, X, y=None):
        """Check the settings, build and fit the two inner transformers; ``y`` is ignored.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n, columns)
            The training table, rows in time order; it must hold one window.
        y : ignored, default=None
            Accepted for pipelines; not used.

        Returns
        -------
        self : object
        """
        return _wt._fit_exogenous(self, "tmp_localized_flatten_", X, y)

    def transform(self, X, y=None):
        """The pair (joined rows, normalised targets) of X; ``y`` is ignored.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n, columns)
            The table, rows in time order, with the columns of the fitted one.
        y : ignored, default=None
            Accepted for pipelines; not used.

        Returns
        -------
        rows : ndarray of shape (W * T, L + exogenous values)
        targets : ndarray of shape (W * T, H)
            The targets of the inner ``NormalizedFlatten``.
        """
        return _wt._join_exogenous(self, "tmp_localized_flatten_", X, y)

    def inverse_transform(self, y):
        """Predictions of the rows of the last transform, on the scale of the data.

        Parameters
        ----------
        y : array-like of shape (n, H)
            Predictions on the normalised scale, one row per row of the latest ``transform``.

        Returns
        -------
        ndarray of shape (W * T, H)
        """
        check_is_fitted(self, "tmp_localized_flatten_")
        return self.tmp_localized_flatten_.inverse_transform(y)
