# cython: annotation_typing=False
"""Private helpers of the windowing, flattening and window feature transformers of
``ferrowind``: column positions, element types, the kernel calls, the exogenous-aware
parts and the window features. The typed kernel wrappers themselves live in
``quorin_ts_zove._core._window_kernels``.
"""
import operator

import numpy as np
import pandas as pd
import scipy.sparse as _sparse
from joblib import Parallel, delayed
from sklearn.utils import check_random_state
from sklearn.utils.validation import check_array, check_is_fitted

from quorin_ts_zove._core.table cimport window_count
from quorin_ts_zove._core._window_kernels import (
    _AGGREGATION_CODES, _MAPPER_FEATURE_CODES, _k_cut, _k_difference,
    _k_flatten_lags, _k_flatten_windows, _k_localized, _k_normalize_rows, _k_window_features,
)
from quorin_ts_zove._checks import check_horizon
from quorin_ts_zove._messages import message_error
from quorin_ts_zove.utils._earlier_state import EarlierState
from quorin_ts_zove.vask.estimators.halvedon import get_max_lookback


def _build_exogenous_parts(transformer, stacked_class, stacked_attr):
    """Derive the settings of the target part and the exogenous part and build both.

    Both parts cut their windows at the same cut rows: the first cut row is the
    largest look-back M of all feature columns, with or without look-ahead columns.
    """
    from quorin_ts_zove.vask.transformers.preprocessing.ferrowind import Flatten, NormalizedFlatten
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


def _set_feature_settings(transformer, feature_col_index, n_jobs):
    """Settings every window feature transformer's constructor stores after the base's."""
    if n_jobs < 1:
        n_jobs = 1
    transformer.n_jobs = n_jobs
    transformer.lookback_win_min = 3
    transformer.pred_win_min = 0
    transformer._input_data_dim = (None, len(feature_col_index))


def _table(X):
    """X as a table whose shape can be read: arrays, frames and sparse matrices as they are,
    any other array-like (a list of rows) converted as scikit-learn's validation converts it."""
    if hasattr(X, "shape") and hasattr(X, "ndim"):
        return X
    return np.asarray(X)


def _validated_table(transformer, X):
    """X checked for a transform: rows, element type kept, fitted, same column count."""
    X = _table(X)
    transformer._check_meta_data(X.shape)
    if isinstance(X, pd.DataFrame):
        X = X.values
    X = check_array(X, accept_sparse=True, dtype=None)
    check_is_fitted(transformer, "n_features_")
    if X.shape[1] != transformer.n_features_:
        raise message_error("QUORINTSLIBS0032E", cls=ValueError)
    if _sparse.issparse(X):
        X = X.toarray()
    return X


def _check_horizon(transformer):
    """Flattened and stacked rows have a settled layout only for a horizon of 1 or more."""
    check_horizon(transformer.pred_win,
                  type(transformer).__name__ + " needs pred_win of 1 or more, got {value}")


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


def _check_numeric_columns(transformer, X):
    """An object table whose window columns hold something else than numbers fails at fit
    with the conversion's error, as transform would fail on it (other columns are not read)."""
    if X.dtype == object:
        ncols = X.shape[1]
        _as_numeric(X, _positions(transformer.feature_col_index, ncols),
                    _positions(transformer.target_col_index, ncols),
                    _positions(transformer.look_ahead_fcol_index, ncols))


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
        raise message_error("QUORINTSLIBS0035E")


def _stacked_lookback(transformer):
    """The window length of a stacked transform, after the horizon check."""
    lookback = get_max_lookback(transformer.lookback_win)
    if lookback == 0:
        raise message_error("QUORINTSLIBS0033E", str(transformer.lookback_win))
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


def _fit_exogenous(transformer, stacked_attr, X, y):
    """``fit`` of the exogenous-aware classes: checks, then build and fit both parts.

    The parts are built new on every fit; a fit that fails puts back every attribute the
    transformer held before it (the parts of the earlier fit included), so that it goes on
    transforming as it did, or stays unfitted after a failed first fit.
    """
    X = _table(X)
    earlier = EarlierState(transformer)
    try:
        transformer._check_meta_data()
        transformer._check_window_params()
        transformer._pre_fit(X, y)
        getattr(transformer, stacked_attr).fit(X, y)
        transformer.tmp_flatten_.fit(X, y)
        transformer.n_features_in_ = transformer.tmp_flatten_.n_features_in_
    except BaseException:
        earlier.restore()
        raise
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
    from quorin_ts_zove.vask.transformers.preprocessing import ferrowind
    if ferrowind.mapper is not torbanel.mapper:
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
    X = _table(X)
    transformer._check_meta_data(X.shape)
    if isinstance(X, pd.DataFrame):
        X = X.values
    X = check_array(X, accept_sparse=True)
    check_is_fitted(transformer, "n_features_")
    if X.shape[1] != transformer.n_features_:
        raise message_error("QUORINTSLIBS0032E", cls=ValueError)
    if _sparse.issparse(X):
        X = X.toarray()
    len_series = X.shape[0]
    if not transformer.lookback_win > 0:
        raise message_error("QUORINTSLIBS0033E", str(transformer.lookback_win))
    n_intervals = transformer.n_intervals
    if isinstance(n_intervals, str) and n_intervals == "sqrt":
        count = int(np.sqrt(len_series))
    elif isinstance(n_intervals, str) and n_intervals == "log":
        count = int(np.log(len_series))
    elif np.issubdtype(type(n_intervals), np.floating) and 0 < n_intervals <= 1:
        count = int(len_series * n_intervals)
    else:
        raise message_error("QUORINTSLIBS0034E", str(n_intervals), cls=ValueError)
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
