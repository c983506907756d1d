# cython: boundscheck=True, wraparound=True, annotation_typing=False
"""The windowed transformed-target regressor.

``QuorinWindowTransformedTargetRegressor`` turns a scikit-learn regressor
pipeline into a multi-step forecaster over a time-series table.  The
pipeline learns one step ahead (the target function windows the target
columns one step forward); fitting caches the last look-back window of the
training table and stores the forecast that follows it; prediction rolls
one-step predictions forward over the horizon by one of three routes:

- plain rolling over the flattened window rows of the pipeline's window
  transformer (``_predict_rolling``);
- rolling over raw-row windows that take the predicted targets and the
  future exogenous values, for exogenous pipelines (``_predict_rolling_exog``;
  the raw-row windows are built and moved by the C++ kernels of
  ``qtz/window/segments.hpp``);
- recursive prediction over row-mean-centred multi-series windows
  (``_predict_rolling_recursive``).

Every route returns the flat forecast: one row per window row and
``prediction_horizon`` groups of columns side by side, one column per target
in each group.
"""
from typing import Union, List

from quorin_ts_zove.sklearn.tindrovel import SmallDataWindowTargetTransformer
from quorin_ts_zove.sklearn.caldurine import WindowTransformerMTS
from quorin_ts_zove.sklearn.caldurine import StandardRowMeanCenterMTS
from quorin_ts_zove.utils.messages.messages import Messages
from quorin_ts_zove._messages import message_error
from sklearn.compose import TransformedTargetRegressor
from sklearn.impute import SimpleImputer
from sklearn.exceptions import NotFittedError
from sklearn.utils.validation import check_array
import numpy as np
from quorin_ts_zove.utils.messages.messages import Messages
import logging

import copy

from libc.stdint cimport int64_t
from quorin_ts_zove._core.strided cimport (
    ConstView, OutSpan, const_view, index_span, out_span, const_data_or_null,
)
from quorin_ts_zove._core.segments cimport (
    Segments, SegmentMove, segment_windows, advance_segments,
)
from quorin_ts_zove._checks import check_horizon
from quorin_ts_zove.utils._earlier_state import EarlierState
from quorin_ts_zove._compat import check_array_finite_kwarg
from quorin_ts_zove.sklearn.tindrovel import SmallDataWindowTransformer
from sklearn.preprocessing import MaxAbsScaler, MinMaxScaler, RobustScaler, StandardScaler

LOGGER = logging.getLogger(__name__)

# check_array keyword that lets NaN and infinity through
_NO_FINITE_CHECK = check_array_finite_kwarg(True, allow_inf=True)


def _rows(X):
    """A table as a float64 array (frames and lists included); None stays None."""
    if X is None or (isinstance(X, np.ndarray) and X.dtype == np.float64):
        return X
    return check_array(X, dtype=np.float64, ensure_2d=False, ensure_min_samples=0, **_NO_FINITE_CHECK)


def get_future_exogenous_input(
    imputer, supporting_features: Union[np.ndarray, None], X: np.ndarray,
    exogenous_indices: List, prediction_horizon: int,
) -> np.ndarray:
    """Complete block of ``prediction_horizon`` rows of future exogenous values.

    Given rows beyond the horizon are dropped, missing rows are appended as
    NaN, and every missing value is filled by ``imputer`` (fitted on the
    exogenous training columns) after stacking the block under the
    exogenous columns of the known rows ``X``.
    """
    if supporting_features is None:
        block = np.nan * np.ones((prediction_horizon, len(exogenous_indices)))
    else:
        # an explicit check: it must hold under ``python -O`` too
        if supporting_features.ndim != 2 or \
                supporting_features.shape[1] != len(exogenous_indices):
            raise AssertionError(
                "supporting_features provided, but supporting_features.shape[1] is incorrect")
        pad_len = prediction_horizon - supporting_features.shape[0]
        if pad_len > 0:
            block = np.pad(supporting_features, ((0, pad_len), (0, 0)), mode="constant",
                           constant_values=np.nan)
        else:
            block = supporting_features[:prediction_horizon, :]
    stacked = np.vstack([X[:, exogenous_indices], block])
    imputed = imputer.transform(stacked)
    return imputed[imputed.shape[0] - prediction_horizon:, :]


# The prediction types of ``predict``: it calls the method "predict_" + type, and no other.
_PREDICTION_TYPES = ("forecast", "rowwise", "rowwise_2d")


def _exogenous_flag(feature_columns, target_columns):
    """Whether the feature columns hold columns beside the targets."""
    if _non_empty(feature_columns) and _non_empty(target_columns):
        return set(feature_columns) != set(target_columns)
    return False


def _column_roles(feature_columns, target_columns):
    """(target_indices, exogenous_indices): positions within ``feature_columns``."""
    feature_columns = list(feature_columns)
    target_columns = list(target_columns)
    exog_columns = [c for c in feature_columns if c not in target_columns]
    target_indices = [i for i, c in enumerate(feature_columns) if c in target_columns]
    exogenous_indices = [i for i, c in enumerate(feature_columns) if c in exog_columns]
    return target_indices, exogenous_indices


def _pipeline_objects(pipeline):
    """The step objects of a fitted pipeline; a bare estimator (the linear regression
    fitted when no regressor was given) is a pipeline of that one step."""
    steps = getattr(pipeline, "steps", None)
    if steps is None:
        return [pipeline]
    return [step[1] for step in steps]


def _transformer_chain(pipeline):
    """(window transformer, later transformer steps, estimator) of a fitted pipeline.

    The first step windows the rows; every step between it and the last is
    applied in order, as the pipeline applied it when it was fitted.
    """
    objects = _pipeline_objects(pipeline)
    estimator = objects[-1]
    transformers = [s for s in objects[:-1] if s is not None and s != "passthrough"]
    if not transformers:
        return None, [], estimator
    return transformers[0], transformers[1:], estimator


# Transformers whose fitted transform maps every row on its own, so that transforming
# many rows at once gives the rows that transforming them one by one gives.
_ROW_WISE_STEPS = (SimpleImputer, StandardScaler, MinMaxScaler, MaxAbsScaler, RobustScaler)


def _batched_feature_rows(window_transformer, later_steps, width, lookahead):
    """A function giving the feature row of every raw-row window at once, or None.

    Only for this package's small-data window transformer followed by row-wise
    scikit-learn transformers (exact types), whose window fits the raw-row window:
    then the feature row of a window's current step is a slice of the window, and
    one call per chain step over all windows gives what one call per window gives.
    """
    if type(window_transformer) is not SmallDataWindowTransformer:
        return None
    if any(type(s) not in _ROW_WISE_STEPS for s in later_steps):
        return None
    lb = window_transformer.lookback_window
    la = window_transformer.lookahead_window
    current = width - 1 - lookahead
    if not isinstance(lb, (int, np.integer)) or not 1 <= lb <= current + 1:
        return None
    cols = list(window_transformer.lookahead_columns or [])
    with_ahead = int(la) > 0 and len(cols) > 0
    if with_ahead and int(la) != lookahead:
        return None

    def rows(Xseg):
        n, _, m = Xseg.shape
        out = Xseg[:, current + 1 - lb:current + 1, :].reshape(n, lb * m)
        if with_ahead:
            ahead = Xseg[:, current + 1:current + 1 + lookahead, :][:, :, cols]
            out = np.hstack([out, ahead.reshape(n, -1)])
        return np.array(out)

    return rows


def _apply(steps, X):
    for s in steps:
        X = s.transform(X)
    return X


def _step_prediction(estimator, Xt, debug, show_prediction):
    """The estimator's next step for every row of ``Xt``, one column per target."""
    yt = estimator.predict(Xt)
    if yt.ndim == 1:
        yt = yt.reshape(yt.shape[0], 1)
    if debug:
        print("Xt:", Xt.shape)
        print("Xt:", Xt)
        print("yt", yt.shape)
        if show_prediction:
            print("yt:", yt)
    return yt


def _append_step(y_pred, yt):
    """``yt`` as the next group of columns of ``y_pred``."""
    if y_pred is None:
        # a copy: an estimator may hand back a view of its input, which is rewritten
        return np.array(yt)
    return np.concatenate((y_pred, yt), axis=1)


cdef _segment(const double[:, :] x, int64_t width, int64_t lookahead):
    """Raw-row windows of every row of ``x`` (n x width x m, NaN outside the table)."""
    cdef int64_t n = x.shape[0], m = x.shape[1]
    seg = np.empty((n, width, m), dtype=np.float64)
    cdef double[::1] s = seg.reshape(-1)
    cdef ConstView[double] view = const_view[double](x)
    cdef Segments out
    out.data = out_span(s)
    out.windows = n
    out.width = width
    out.columns = m
    out.lookahead = lookahead
    if n > 0 and m > 0:
        with nogil:
            segment_windows(view, out)
    return seg


cdef _advance(double[:, :, ::1] seg, int64_t lookahead, const double[:, :] yt,
              const int64_t[::1] tidx, const int64_t[::1] eidx, const double[::1] future):
    """Moves every raw-row window one time step forward in place."""
    cdef Segments windows
    cdef SegmentMove move
    cdef ConstView[double] pred = const_view[double](yt)
    windows.windows = seg.shape[0]
    windows.width = seg.shape[1]
    windows.columns = seg.shape[2]
    windows.lookahead = lookahead
    if seg.shape[0] == 0 or seg.shape[1] == 0 or seg.shape[2] == 0:
        return
    windows.data = OutSpan[double](&seg[0, 0, 0], seg.shape[0] * seg.shape[1] * seg.shape[2])
    move.targets = index_span(tidx)
    move.exogenous = index_span(eidx)
    move.future = const_data_or_null(future)
    with nogil:
        advance_segments(windows, pred, move)


class QuorinWindowTransformedTargetRegressor(TransformedTargetRegressor):
    """Multi-step forecaster built from a one-step regressor pipeline.

    Parameters
    ----------
    feature_columns, target_columns : list of int or None, default None
        Columns the regressor sees and columns to forecast; both empty means
        every column (chosen at fitting).
    regressor : Pipeline or None, default None
        Window transformer, imputer, optional further transformers, then the
        regressor (a single regressor step in the row-mean-centred mode).
    lookback_window : int, default 10
        Rows of history kept from the training table and put in front of the rows
        given to ``predict``.
    prediction_horizon : int, default 1
        Steps forecast, one at a time, each fed back as the newest row.
    scaling_func, inverse_scaling_func : default None
        Kept for callers; not used.
    check_inverse : bool, default False
        Handed to scikit-learn's ``TransformedTargetRegressor`` (its test that the
        forward and inverse functions undo each other).
    short_name : str, default ""
        Name of the regressor family.
    one_shot : bool, default False
        Kept for callers; not used.
    row_mean_center : bool, default False
        Window and centre the data in the regressor itself.
    estimator_prediction_type : str, default "forecast"
        "forecast" or "rowwise": what ``predict`` gives without a type.
    time_column : int, default -1
        Must be -1.
    random_state : int, default 42
        Seed of the row-mean-centring transformer.

    Raises
    ------
    Exception
        With the catalogue text: a time column (``time_column`` other than -1), missing
        values in the rows to predict from.
    ValueError
        Only one of the feature and target column lists given, a horizon below 1,
        future exogenous values that are not a numpy array of the right shape, an
        unknown prediction type, a row-wise prediction without X.
    RuntimeError
        Row-mean centring asked for an exogenous use case.
    sklearn.exceptions.NotFittedError
        When a prediction is asked of an unfitted forecaster.

    Examples
    --------
    >>> import numpy as np
    >>> from sklearn.impute import SimpleImputer
    >>> from sklearn.linear_model import LinearRegression
    >>> from sklearn.pipeline import Pipeline
    >>> from quorin_ts_zove.sklearn.tindrovel import SmallDataWindowTransformer
    >>> X = (2.0 + 0.5 * np.arange(60.0)).reshape(-1, 1)
    >>> regressor = Pipeline([("window", SmallDataWindowTransformer(lookback_window=4)),
    ...                       ("impute", SimpleImputer()), ("lr", LinearRegression())])
    >>> model = QuorinWindowTransformedTargetRegressor(
    ...     feature_columns=[0], target_columns=[0], regressor=regressor, lookback_window=4,
    ...     prediction_horizon=3).fit(X, None)
    >>> model.predict(X).shape  # the 3 steps after X, one column per target
    (3, 1)
    """

    def __init__(
        self,
        feature_columns=None,
        target_columns=None,
        regressor=None,
        lookback_window=10,
        prediction_horizon=1,
        scaling_func=None,
        inverse_scaling_func=None,
        check_inverse=False,
        short_name="",
        one_shot=False,
        row_mean_center=False,
        estimator_prediction_type="forecast",
        time_column=-1,
        random_state=42,
    ):
        self.prediction_horizon = prediction_horizon
        self.lookback_window = lookback_window
        self.one_shot = one_shot
        self.row_mean_center = row_mean_center
        self.estimator_prediction_type = estimator_prediction_type
        self.cached_last_window_train_set_ = None
        self.scaling_func = scaling_func
        self.inverse_scaling_func = inverse_scaling_func
        self.short_name = short_name
        self.forecasts_ = None
        self.feature_columns = feature_columns
        self.target_columns = target_columns
        self.time_column = time_column
        self.random_state = random_state
        self.is_exogenous_pipeline_ = _exogenous_flag(self.feature_columns, self.target_columns)
        self.debug = False
        self.exogenous_imputer = None
        self.use_target_columns_ = True
        super().__init__(
            regressor=regressor,
            transformer=None,
            func=self.function,
            inverse_func=self.inverse_function,
            check_inverse=check_inverse,
        )
        self._check_args()

    def __getstate__(self):
        # The target functions are the object's own bound methods: they are stored as
        # None and bound again on loading, so that a stored regressor holds no call of
        # a built-in (which the package's restricted unpickler refuses to load).
        state = dict(super().__getstate__())
        for name in ("func", "inverse_func"):
            if getattr(state.get(name), "__self__", None) is self:
                state[name] = None
        fitted = state.get("transformer_")
        if fitted is not None and any(getattr(getattr(fitted, name, None), "__self__", None)
                                      is self for name in ("func", "inverse_func")):
            fitted = copy.copy(fitted)
            for name in ("func", "inverse_func"):
                if getattr(getattr(fitted, name, None), "__self__", None) is self:
                    setattr(fitted, name, None)
            state["transformer_"] = fitted
        return state

    def __setstate__(self, state):
        super().__setstate__(state)
        own = {"func": self.function, "inverse_func": self.inverse_function}
        for name, method in own.items():
            if self.__dict__.get(name, None) is None:
                setattr(self, name, method)
        fitted = self.__dict__.get("transformer_")
        if fitted is not None:
            for name, method in own.items():
                if hasattr(fitted, name) and getattr(fitted, name) is None:
                    setattr(fitted, name, method)

    def _check_args(self):
        if self.time_column != -1:
            raise message_error("QUORINTSLIBS0058E")
        if self.row_mean_center and self.is_exogenous_pipeline_:
            raise RuntimeError("Row mean center is not supported for exogenous use cases.")

    def __repr__(self):
        return str(self.regressor)

    def function(self, y):
        """The training targets of the regressor: the next row of ``y`` for every row.

        Parameters
        ----------
        y : array-like of shape (n, m)
            Targets in time order, one column per target.

        Returns
        -------
        ndarray of shape (n, m)
            ``y`` itself in the row-mean-centred mode; otherwise row t holds row t + 1
            of ``y``, the last row its own value, and what is still missing the column
            mean.
        """
        if self.row_mean_center:
            return y
        yt = SmallDataWindowTargetTransformer(prediction_horizon=1).transform(X=y)
        # The last row has no next value: it takes its own value (the last observed
        # target) rather than a column mean, which would train the regressor on a
        # made-up jump back to the mean; what is still missing takes the column mean.
        yt = np.asarray(yt, dtype=np.float64)
        y_now = np.asarray(y, dtype=np.float64).reshape(yt.shape[0], -1)
        if y_now.shape == yt.shape and yt.shape[0] > 0:
            yt[-1] = np.where(np.isnan(yt[-1]), y_now[-1], yt[-1])
        return SimpleImputer().fit_transform(yt)

    def inverse_function(self, y):
        """The predictions as they are: the targets need no mapping back.

        Parameters
        ----------
        y : array-like
            Predictions of the regressor.

        Returns
        -------
        array-like
            ``y`` itself.
        """
        return y

    def _input_data_transformation(self, X):
        if _non_empty(getattr(self, "feature_columns", None)):
            return X[:, self.feature_columns]
        return X

    def _output_data_transformation(self, X):
        if _non_empty(getattr(self, "target_columns", None)):
            return X[:, self.target_columns]
        return X

    def _adjust_indices(self, target_columns: List[int] = [], feature_columns: List[int] = []):  # no-cython-lint
        self.target_columns = target_columns
        self.feature_columns = feature_columns

    def _check_features_targets(self, X):
        has_features = _non_empty(self.feature_columns)
        has_targets = _non_empty(self.target_columns)
        if has_features != has_targets:
            raise ValueError(
                "If one of feature or target columns is specified, they must both be specified.")
        if not has_features:
            columns = [i for i in range(X.shape[1]) if i != self.time_column]
            self.feature_columns = columns
            self.target_columns = columns

    def _check_future_exogenous(self, Z):
        if not isinstance(Z, np.ndarray):
            raise message_error("QUORINTSLIBS0090E", cls=ValueError)
        exo = set(self.feature_columns) - set(self.target_columns)
        # a block that is not two-dimensional has the wrong shape too
        if Z.ndim != 2 or Z.shape[0] != self.prediction_horizon or Z.shape[1] != len(exo):
            LOGGER.warning(Messages.get_message(self.prediction_horizon, len(exo),
                                                message_id="QUORINTSLIBS0008W"))
            return False
        return True

    def _check_fitted(self):
        if not hasattr(self, "regressor_"):
            raise NotFittedError(
                "This {} instance is not fitted yet. Call 'fit' with appropriate arguments "
                "before using this estimator.".format(type(self).__name__))

    def __sklearn_is_fitted__(self):
        return hasattr(self, "regressor_")

    def fit(self, X, y):
        """Fit the wrapped regressor on the windows of ``X`` and keep the forecast after it.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_columns)
            The training table, rows in time order (two-dimensional, not empty); taken
            as a float array.
        y : array-like or None
            Not used while the targets are read from the ``target_columns`` of ``X``
            (the default); otherwise the targets handed to the regressor.

        Returns
        -------
        self : object
            With ``regressor_``, the last training window and ``forecasts_``.

        A fit that fails leaves the regressor as it was (every fitted attribute is
        replaced by a fit, never changed in place); the fit's own error goes through.
        """
        earlier = EarlierState(self)
        try:
            return self._fit(X, y)
        except BaseException:
            earlier.restore()
            raise

    def _fit(self, X, y):
        check_horizon(self.prediction_horizon,
                      "prediction_horizon must be a whole number of steps of 1 or more, got {value!r}",
                      whole=True)
        # frames, lists and integer tables are taken as their float arrays; a table of
        # rows is two-dimensional and not empty (scikit-learn's errors)
        X = check_array(X, dtype=np.float64, **_NO_FINITE_CHECK)
        self._check_features_targets(X)
        # what depends on the columns follows the columns as they are now (set_params)
        self.is_exogenous_pipeline_ = _exogenous_flag(self.feature_columns, self.target_columns)
        self._check_args()
        random_state = getattr(self, "random_state", None)
        if not hasattr(self, "random_state"):
            # stored objects from before the parameter: the base class reads every parameter
            self.random_state = None
        num_time_series = len(self.target_columns)
        # a copy: later changes of the caller's table must not reach future forecasts
        if X.shape[0] > self.lookback_window:
            self.cached_last_window_train_set_ = np.array(X[X.shape[0] - self.lookback_window:, :])
        else:
            self.cached_last_window_train_set_ = np.array(X)
        from_table = getattr(self, "use_target_columns_", True)
        if from_table:
            y = self._output_data_transformation(X)
        X = self._input_data_transformation(X)
        if self.row_mean_center and from_table and _series_order(self) is not None:
            # The windows hold the series in feature-column order and every predicted
            # series is fed back into its own block: train on the series in that order
            # (prediction puts the forecasts back into target-column order).
            y = X
        if self.row_mean_center:
            window_transformer = WindowTransformerMTS(lookback_window=self.lookback_window)
            rowmean_transformer = StandardRowMeanCenterMTS(
                lookback_window=self.lookback_window, random_state=random_state)
            Xw, yw = window_transformer.fit_transform(X, y)
            X, y = rowmean_transformer.fit_transform(Xw, yw)
        super().fit(X, y)
        fut_exog = None
        if getattr(self, "is_exogenous_pipeline_", False):
            self.exogenous_imputer = SimpleImputer()
            _, exogenous_indices = _column_roles(self.feature_columns, self.target_columns)
            self.exogenous_imputer.fit(X[:, exogenous_indices])
            fut_exog = get_future_exogenous_input(self.exogenous_imputer, None, X,
                                                  exogenous_indices, self.prediction_horizon)
        forecasts = self.predict_rowwise_2d(X=self.cached_last_window_train_set_,
                                            supporting_features=fut_exog)
        forecasts = np.array(forecasts[-1:, :]).reshape(-1, num_time_series)
        # handed out as it is by predict(): read-only, so that no caller can change it
        forecasts.flags.writeable = False
        self.forecasts_ = forecasts
        return self

    def predict(self, X=None, prediction_type=None, supporting_features=None):
        """Predict by ``prediction_type`` (default ``estimator_prediction_type``).

        Parameters
        ----------
        X : array-like or None, default None
            New rows that follow the training data, with its columns; missing values
            raise. None is taken by the "forecast" type only.
        prediction_type : str or None, default None
            "forecast", "rowwise" or "rowwise_2d"; None means ``estimator_prediction_type``.
            Any other value raises ``ValueError``.
        supporting_features : ndarray or None, default None
            Future exogenous values, one row per horizon step and one column per
            look-ahead column; passed on only when of that shape (otherwise a warning
            is logged and they are left out).

        Returns
        -------
        ndarray
            What ``predict_forecast``, ``predict_rowwise`` or ``predict_rowwise_2d``
            returns for the type.
        """
        if not hasattr(self, "debug"):
            self.debug = False
        has_future = False
        if supporting_features is not None:
            has_future = self._check_future_exogenous(supporting_features)
        if X is not None:
            X = check_array(X, dtype=np.float64, ensure_2d=False, ensure_min_samples=0,
                            **_NO_FINITE_CHECK)
            if np.count_nonzero(np.isnan(X)) > 0:
                raise message_error("QUORINTSLIBS0067E")
        if prediction_type is None:
            prediction_type = self.estimator_prediction_type
        method = None
        if isinstance(prediction_type, str) and prediction_type in _PREDICTION_TYPES:
            method = getattr(self, "predict_" + prediction_type, None)
        if method is None:
            raise message_error("QUORINTSLIBS0011E", {prediction_type}, cls=ValueError)
        self._check_fitted()
        if has_future:
            return method(X=X, supporting_features=supporting_features)
        return method(X=X)

    def predict_forecast(self, X=None, supporting_features=None):
        """The forecast of the ``prediction_horizon`` steps after the training data and ``X``.

        Parameters
        ----------
        X : ndarray or None, default None
            New rows that follow the training data, with its columns; None (and no
            future exogenous values) gives the forecast stored by ``fit``.
        supporting_features : ndarray or None, default None
            Future exogenous values, one row per horizon step and one column per
            look-ahead column.

        Returns
        -------
        ndarray
            The forecast from the newest ``lookback_window`` rows: one row per horizon
            step, one column per target.
        """
        self._check_fitted()
        has_future = False
        if supporting_features is not None:
            has_future = self._check_future_exogenous(supporting_features)
        if X is None and (supporting_features is None
                          or not getattr(self, "is_exogenous_pipeline_", False)):
            return self.forecasts_
        X = _rows(X)
        try:
            if hasattr(self, "target_columns"):
                num_time_series = len(self.target_columns)
            else:
                num_time_series = X.shape[1]
            if X is not None:
                Xnew = np.concatenate((self.cached_last_window_train_set_, X), axis=0)
            else:
                Xnew = self.cached_last_window_train_set_
        except Exception as e:
            raise message_error("QUORINTSLIBS0055E", str(e))
        Xnew = Xnew[max(Xnew.shape[0] - self.lookback_window, 0):, :]
        if has_future:
            y_pred = self.predict_rowwise_2d(X=Xnew, supporting_features=supporting_features)
        else:
            y_pred = self.predict_rowwise_2d(X=Xnew)
        y_pred = y_pred[-1:, :]
        return y_pred.reshape(-1, num_time_series)

    def predict_rowwise(self, X, supporting_features=None):
        """The forecast made after every row of ``X``.

        Parameters
        ----------
        X : ndarray of shape (n_rows, n_columns)
            New rows that follow the training data, with its columns.
        supporting_features : ndarray or None, default None
            Future exogenous values, one row per horizon step and one column per
            look-ahead column.

        Returns
        -------
        ndarray of shape (n_rows, n_steps, n_targets)
            Element [k, s, j]: the forecast of target j, s + 1 steps after row k of X.
        """
        has_future = False
        if supporting_features is not None:
            has_future = self._check_future_exogenous(supporting_features)
        if X is None:
            raise message_error("QUORINTSLIBS0012E", cls=ValueError)
        self._check_fitted()
        X = _rows(X)
        if hasattr(self, "target_columns"):
            num_time_series = len(self.target_columns)
        else:
            num_time_series = X.shape[1]
        Xnew = np.concatenate((self.cached_last_window_train_set_, X), axis=0)
        if has_future:
            y_pred = self.predict_rowwise_2d(X=Xnew, supporting_features=supporting_features)
        else:
            y_pred = self.predict_rowwise_2d(X=Xnew)
        y_pred = y_pred[self.cached_last_window_train_set_.shape[0]:]
        return y_pred.reshape(y_pred.shape[0], -1, num_time_series)

    def predict_rowwise_2d(self, X, supporting_features=None):
        """The flat forecast of every window row of ``X``.

        Parameters
        ----------
        X : ndarray of shape (n_rows, n_columns)
            Rows with the columns of the training data.
        supporting_features : ndarray or None, default None
            Future exogenous values, one row per horizon step and one column per
            look-ahead column.

        Returns
        -------
        ndarray of shape (n_window_rows, n_steps * n_targets)
            One row per window row in input order; one group of columns per horizon
            step, in step order, one column per target in each group.
        """
        self._check_fitted()
        X = _rows(X)
        has_future = False
        if supporting_features is not None:
            has_future = self._check_future_exogenous(supporting_features)
        X = self._input_data_transformation(X)
        if self.row_mean_center:
            objects = _pipeline_objects(self.regressor_)
            if len(objects) == 1:
                window_transformer = WindowTransformerMTS(lookback_window=self.lookback_window)
                Xw, _ = window_transformer.fit_transform(X)
                y_pred = self._predict_rolling_recursive(
                    X=Xw, model=objects[-1],
                    remaining_prediction_horizon=self.prediction_horizon)
                order = _series_order(self)
                n_series = len(self.feature_columns) if order is not None else 0
                if order is not None and y_pred.shape[1] % n_series == 0:
                    steps = y_pred.shape[1] // n_series
                    y_pred = y_pred.reshape(y_pred.shape[0], steps, n_series)[:, :, order]
                    y_pred = y_pred.reshape(y_pred.shape[0], -1)
                return y_pred
            raise message_error("QUORINTSLIBS0013E", cls=ValueError)
        if getattr(self, "is_exogenous_pipeline_", False):
            if has_future:
                return self._predict_rolling_exog(X, supporting_features=supporting_features)
            return self._predict_rolling_exog(X)
        return self._predict_rolling(X)

    def _predict_rolling_recursive(self, X, model=None, remaining_prediction_horizon=0):
        random_state = getattr(self, "random_state", None)
        rowmean_transformer = StandardRowMeanCenterMTS(lookback_window=self.lookback_window,
                                                       random_state=random_state)
        Xt, _ = rowmean_transformer.fit_transform(X=X)
        yt = model.predict(Xt)
        if yt.ndim == 1:
            yt = yt.reshape(yt.shape[0], 1)
        y_pred = rowmean_transformer.inverse_transform(yt)
        n = y_pred.shape[1]
        for i in range(1, n):
            X[:, i * self.lookback_window] = y_pred[:, i - 1]
        X_next = np.concatenate((X[:, 1:], y_pred[:, -1:]), axis=1)
        if remaining_prediction_horizon > 1:
            yp = self._predict_rolling_recursive(
                X=X_next, model=model,
                remaining_prediction_horizon=remaining_prediction_horizon - 1)
            y_pred = np.concatenate((y_pred, yp), axis=1)
        return y_pred

    def _rolling_roles(self, X, supporting_features):
        """(target_indices, exogenous_indices, future exogenous block or None) of a rolling route."""
        target_indices, exogenous_indices = _column_roles(self.feature_columns,
                                                          self.target_columns)
        if exogenous_indices:
            supporting_features = get_future_exogenous_input(
                self.exogenous_imputer, supporting_features, X, exogenous_indices,
                self.prediction_horizon)
        else:
            supporting_features = None
        if self.debug:
            print("targets:", target_indices)
            print("exogenous:", exogenous_indices)
        return target_indices, exogenous_indices, supporting_features

    def _predict_rolling(self, X, supporting_features=None):
        target_indices, exogenous_indices, supporting_features = self._rolling_roles(
            X, supporting_features)
        num_features = len(self.feature_columns)
        window_transformer, later_steps, estimator = _transformer_chain(self.regressor_)
        Xt = X if window_transformer is None else window_transformer.transform(X)
        # the imputer (second step) runs once on the window rows; every later
        # transformer runs on each rolled window before the estimator
        if later_steps:
            Xt = later_steps[0].transform(Xt)
        rolled_steps = later_steps[1:]
        y_pred = None
        for i in range(self.prediction_horizon):
            X4_est = _apply(rolled_steps, Xt)
            yt = _step_prediction(estimator, X4_est, self.debug, False)
            y_pred = _append_step(y_pred, yt)
            Xnext = Xt
            Xtmp = np.ones((Xnext.shape[0], num_features)) * np.nan
            if target_indices:
                Xtmp[:, target_indices] = yt
            if exogenous_indices:
                newest = Xnext[:, Xnext.shape[1] - num_features:]
                Xtmp[:-1, exogenous_indices] = newest[1:, exogenous_indices]
                Xtmp[-1, exogenous_indices] = supporting_features[i, :]
            Xt = np.concatenate((Xnext[:, num_features:], Xtmp), axis=1)
        return y_pred

    def _predict_rolling_exog(self, X, supporting_features=None):
        target_indices, exogenous_indices, supporting_features = self._rolling_roles(
            X, supporting_features)
        window_transformer, later_steps, estimator = _transformer_chain(self.regressor_)
        chain = ([] if window_transformer is None else [window_transformer]) + later_steps
        Xt = _apply(chain, X)
        y_pred = None
        lookahead = getattr(window_transformer, "lookahead_window", 0) or 0
        if lookahead > 1:
            raise ValueError("Features based on lookahead greater than one is not supported "
                             "for one step ahead models.")
        lookahead = int(lookahead)
        maxwin = int(self.lookback_window) + 1 + lookahead
        X = np.asarray(X, dtype=np.float64)
        n = X.shape[0]
        H = self.prediction_horizon
        Xseg = _segment(X, maxwin, lookahead)
        if exogenous_indices and lookahead > 0 and H >= 1 and n > 0:
            Xseg[n - 1, maxwin - 1, exogenous_indices] = supporting_features[0, :]
        tidx = np.asarray(target_indices, dtype=np.int64)
        eidx = np.asarray(exogenous_indices, dtype=np.int64)

        batched = _batched_feature_rows(window_transformer, later_steps, maxwin, lookahead)

        def make_Xt_from_Xseg(Xseg):
            if batched is not None and Xseg.shape[0] > 0:
                Xt[:Xseg.shape[0], :] = _apply(later_steps, batched(Xseg))
                return Xt
            for j in range(Xseg.shape[0]):
                tmp = _apply(chain, Xseg[j])
                Xt[j, :] = tmp[-1 - lookahead, :]
            return Xt

        Xt = make_Xt_from_Xseg(Xseg)
        for k in range(H):
            yt = _step_prediction(estimator, Xt, self.debug, True)
            y_pred = _append_step(y_pred, yt)
            if k == H - 1:
                break
            if exogenous_indices:
                future = np.ascontiguousarray(supporting_features[k + lookahead, :],
                                              dtype=np.float64)
            else:
                future = np.empty(0)
            _advance(Xseg, lookahead, np.asarray(yt, dtype=np.float64),
                     tidx if target_indices else np.empty(0, dtype=np.int64), eidx, future)
            Xt = make_Xt_from_Xseg(Xseg)
        return y_pred

    @property
    def get_estimators(self):
        return [getattr(self, "regressor", None)]


def _series_order(model):
    """Positions within the feature columns of the target columns, in target order.

    None when the two lists are equal (the usual case) or when a target is not a
    feature column.
    """
    features = getattr(model, "feature_columns", None)
    targets = getattr(model, "target_columns", None)
    if not _non_empty(features) or not _non_empty(targets):
        return None
    features, targets = list(features), list(targets)
    if features == targets or not set(targets) <= set(features):
        return None
    return [features.index(c) for c in targets]


def _non_empty(columns):
    """Whether a column list is given: neither None nor empty."""
    return columns is not None and len(columns) > 0
