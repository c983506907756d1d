# cython: annotation_typing=False
"""Time-series estimator frame and flatten auto-ensemblers.

``VASKTimeSeriesEstimator`` is a pipeline-like estimator over named steps whose
transformer steps change both the inputs and the targets (the windowing and
flattening transformers turn a time-ordered table into model rows and target
rows). Around the steps it applies a data transformation scheme and its
inverse, keeps look-back history, encodes the series of stacked rows and
predicts one or many steps ahead, over sliding windows, recursively or in one
multi-output prediction, with prediction intervals.

``FlattenAutoEnsembler``, ``DifferenceFlattenAutoEnsembler`` and
``LocalizedFlattenAutoEnsembler`` preset the steps: one flatten transformer and
an automatically searched ensemble regressor.
"""
import copy

import numpy as np
import pandas as pd
from typing import List

from sklearn.base import BaseEstimator
from sklearn.exceptions import NotFittedError
from sklearn.utils.validation import check_array

from quorin_ts_zove.vask.transformers.feature_engineering.base import TargetTransformer
from quorin_ts_zove.vask.estimators.regression.brisselmont import EnsembleRegressor
from quorin_ts_zove.vask.estimators.halvedon import check_model_type_is_dl, check_object_is_estimator
from quorin_ts_zove.vask.transformers.preprocessing.ferrowind import (
    Flatten, DifferenceFlatten, LocalizedFlatten, DifferenceFlattenX, LocalizedFlattenX,
    NormalizedFlatten, DifferenceNormalizedFlatten)
try:
    from sklearn.metrics import SCORERS
except ImportError:  # scikit-learn 1.3 and later keep the table of named scorers private
    from sklearn.metrics._scorer import _SCORERS as SCORERS
from joblib import Parallel, delayed
from multiprocessing import cpu_count
from quorin_ts_zove.vask.estimators.halvedon import prepare_regressor, get_optimized_n_jobs
from quorin_ts_zove.utils.messages.messages import Messages  # no-cython-lint (bound at load)
from quorin_ts_zove._messages import message_error
from quorin_ts_zove._compat import check_array_finite_kwarg
from quorin_ts_zove.utils.score import Score
from quorin_ts_zove.utils._earlier_state import EarlierState
from quorin_ts_zove.vask.estimators.halvedon import get_max_lookback

from libc.stdint cimport int64_t
from quorin_ts_zove._core.strided cimport (
    ConstView, OutSpan, const_view, index_span, const_data_or_null,
)
from quorin_ts_zove._core.segments cimport Segments, SegmentMove, advance_segments


def _shift_window(window, prediction, target_columns):
    """The rows of ``window`` from the second on, then one row that holds ``prediction`` in
    ``target_columns`` (value j in column target_columns[j]) and 0.0 in every other column.

    The move is the raw-row window kernel of the core (one window, no look-ahead, every
    other column taking the future value 0).
    """
    cdef double[:, ::1] rows = np.array(window, dtype=np.float64, ndmin=2)
    cdef int64_t m = rows.shape[1]
    targets = np.asarray(target_columns, dtype=np.int64).reshape(-1)
    values = np.asarray(prediction, dtype=np.float64).reshape(-1)
    if values.shape[0] > targets.shape[0]:
        values = values[:targets.shape[0]]
    cdef double[:, ::1] pred = np.ascontiguousarray(values.reshape(1, -1))
    kept = set(targets.tolist())
    cdef const int64_t[::1] others = np.asarray([c for c in range(m) if c not in kept],
                                                dtype=np.int64)
    cdef const double[::1] zeros = np.zeros(others.shape[0])
    cdef const int64_t[::1] tidx = targets
    cdef Segments seg
    cdef SegmentMove move
    cdef ConstView[double] pview = const_view[double](pred)
    if rows.shape[0] == 0:
        rows = np.zeros((1, m))
    seg.data = OutSpan[double](&rows[0, 0], rows.shape[0] * rows.shape[1])
    seg.windows = 1
    seg.width = rows.shape[0]
    seg.columns = m
    seg.lookahead = 0
    move.targets = index_span(tidx)
    move.exogenous = index_span(others)
    move.future = const_data_or_null(zeros)
    if m > 0:
        with nogil:
            advance_segments(seg, pview, move)
    return np.asarray(rows)


def _check_fitted(est):
    """Refuse to predict or re-point the steps of a frame that has never been fitted."""
    if getattr(est, "transformer_steps", None) is None:
        raise NotFittedError(
            "This {} instance is not fitted yet. Call 'fit' with appropriate arguments "
            "before using this estimator.".format(type(est).__name__))


def _trained_roots(est):
    """The objects a fit of ``est`` trains in place: its step objects and its final
    estimator (the estimators these hold among their parameters are found by the keeper)."""
    try:
        roots = [step[1] for step in est.steps if isinstance(step, (tuple, list)) and len(step) > 1]
    except TypeError:  # steps that are no list: fit refuses them
        roots = []
    roots.append(est.__dict__.get("estimator"))
    return roots


class _InputScaleEstimator:
    """A fitted final estimator whose predictions are taken back to the input scale.

    Scoring compares the targets on the scale of the input data; this view lets a
    scorer call ``predict`` and get predictions on that same scale. Every other
    attribute is the wrapped estimator's.
    """

    def __init__(self, estimator, inverse):
        self._estimator = estimator
        self._inverse = inverse

    def predict(self, X):
        return self._inverse(np.asarray(self._estimator.predict(X)))

    def __getattr__(self, name):
        # Reached only for names the view lacks. A copy or an unpickled view has
        # no wrapped estimator yet while it is being built: the name is missing
        # then, instead of looking itself up again without end.
        try:
            estimator = self.__dict__["_estimator"]
        except KeyError:
            raise AttributeError(name) from None
        return getattr(estimator, name)


class VASKTimeSeriesEstimator(BaseEstimator):
    """Estimator frame over a list of named steps.

    Parameters
    ----------
    steps : list of (name, object) pairs
        Transformer steps first (each may change inputs and targets), the final
        estimator last.
    feature_columns : list of int
        Input columns.
    target_columns : list of int
        Columns to forecast.
    look_ahead_fcolumns : list of int, default []
        Exogenous columns whose future values are known at prediction time and
        arrive as ``supporting_features``.
    lookback_win : int or list of int, default 5
        Look-back window, or one look-back per feature column.
    pred_win : int, default 1
        Forecast horizon in rows.
    time_column : int, default -1
        Time column (-1: none); stored only.
    init_time_optimization : bool, default False
        Keep the final estimator held from the start of an automation run.
    data_transformation_scheme : str or None, default None
        None, "auto", "log", "sqrt", "reciprocal", "anscombe", "fisher",
        "mean_division", "mean_substraction", "mean_division_log" or
        "mean_substraction_log".
    multistep_prediction_strategy : {None, "recursive", "multioutput"}
        How multi-step prediction works.
    multistep_prediction_win : int, default 1
        Number of steps of multi-step prediction.
    multivariate_column_encoding : bool, default False
        Append a one-hot code of the series to every stacked model row.
    store_lookback_history : bool, default False
        Keep the last look-back rows of the training table for prediction.
    **kwarg
        Only ``estimator`` (the final estimator) is used.

    A failed ``fit`` does not put back the state of an estimator held in a dict parameter.

    Raises
    ------
    Exception
        With the catalogue text: an unsupported data transformation scheme, too few
        rows for the look-back window, no stored look-back history where one is needed,
        an unknown prediction type.
    ValueError
        When ``predict`` has no rows to forecast from (no X and no stored history), X is
        not two-dimensional, or a multi-step window is below 1.
    sklearn.exceptions.NotFittedError
        When a prediction is asked of an estimator that was not fitted.
    """

    def __init__(self, steps, feature_columns, target_columns, look_ahead_fcolumns=[],  # no-cython-lint
                 lookback_win=5, pred_win=1, time_column=-1, init_time_optimization=False,
                 data_transformation_scheme=None, multistep_prediction_strategy=None,
                 multistep_prediction_win=1, multivariate_column_encoding=False,
                 store_lookback_history=False, **kwarg):
        self.steps = steps
        self.scoring = SCORERS["neg_mean_absolute_error"]
        self.cv = None
        self.feature_columns = feature_columns
        self.target_columns = target_columns
        self.time_column = time_column
        self.lookback_win = lookback_win
        self.pred_win = pred_win
        self.init_time_optimization = init_time_optimization
        self.data_transformation_scheme = data_transformation_scheme
        self.algorithm = "_" + str(data_transformation_scheme)
        self.multistep_prediction_strategy = multistep_prediction_strategy
        self.multistep_prediction_win = multistep_prediction_win
        self.multivariate_column_encoding = multivariate_column_encoding
        self.store_lookback_history = store_lookback_history
        self.named_steps = self._get_named_steps(self.steps)
        self.transformer_steps = None
        self.is_automate_run = True
        self.look_ahead_fcolumns = look_ahead_fcolumns
        if kwarg and "estimator" in kwarg:
            self.estimator = kwarg["estimator"]

    def _get_named_steps(self, steps):
        named = {}
        for step in steps:
            named[step[0]] = step[1]
        return named

    def set_scoring(self, scoring):
        """Set the scorer that ``score`` calls.

        Parameters
        ----------
        scoring : callable
            Called as ``scoring(estimator, X, y)`` (with ``sample_weight`` when given).

        Returns
        -------
        self : object
            The estimator itself.
        """
        self.scoring = scoring
        return self

    def _multi_variate_col_encoder(self, Xt):
        """``Xt`` with a one-hot code of the series of every stacked row appended."""
        T = len(self.target_columns)
        if T < 2:
            return Xt
        if not isinstance(self.transformer_steps[0], (NormalizedFlatten, DifferenceNormalizedFlatten,
                                                      LocalizedFlatten, DifferenceFlatten)):
            return Xt
        n = Xt.shape[0]
        s = int(n / T)
        block = np.zeros((n, T), dtype=np.float64)
        rows = np.arange(s * T)
        block[rows, rows % T] = 1.0
        return np.hstack((Xt, block))

    def _adjust_indices(self, target_columns: List[int] = [], feature_columns: List[int] = []):  # no-cython-lint
        if self.is_exogenous_pipeline_:
            raise RuntimeError("Should not call adjust_indices on an exogenous pipeline")
        # the steps are re-pointed too: checked before anything changes
        _check_fitted(self)
        self.target_columns = target_columns
        self.feature_columns = feature_columns
        paired = isinstance(self, (DifferenceFlattenAutoEnsembler, LocalizedFlattenAutoEnsembler))
        for step in self.transformer_steps:
            adjust = getattr(step, "_adjust_indices", None)
            if adjust is not None and callable(adjust):
                if paired:
                    adjust(target_columns=target_columns, feature_columns=target_columns)
                else:
                    adjust(target_columns=target_columns, feature_columns=feature_columns)

    def set_cross_validation(self, cv):
        """Set the ``cv`` attribute.

        Parameters
        ----------
        cv : object
            The cross-validation setting; kept as given.

        Returns
        -------
        self : object
            The estimator itself.
        """
        self.cv = cv
        return self

    # ------------------------------------------------------------------
    # Data transformation schemes
    # ------------------------------------------------------------------

    def _used_columns(self):
        return sorted(set(list(self.feature_columns) + list(self.target_columns)))

    def _input_data_transformation(self, X):
        """X under the data transformation scheme (a float64 copy), or X itself for None."""

        def _mean_transform(clm_index, x, operation):
            # Rows appended to a forecast window as placeholders for the steps to
            # forecast are not data: the column means are those of the rows before them.
            observed = x.shape[0] - getattr(self, "_forecast_placeholder_rows", 0)
            rows = x[:observed] if observed > 0 else x
            means = np.mean(rows[:, clm_index], axis=0)
            if operation == "division":
                means = np.where(means == 0, 1.0, means)
                x[:, clm_index] = x[:, clm_index] / means
            else:
                x[:, clm_index] = x[:, clm_index] - means
            return x, means

        def _get_log_transform(x):
            with np.errstate(invalid="ignore", divide="ignore"):
                return np.where(x >= 0, np.log(1 + x), -np.log(-x + 1))

        if isinstance(self.data_transformation_scheme, str) and self.data_transformation_scheme == "auto":
            values = np.asarray(X)
            with np.errstate(invalid="ignore"):
                non_positive_rows = int(np.sum(np.any(values <= 0, axis=-1))) if values.size else 0
            self.data_transformation_scheme = None if non_positive_rows > 0 else "log"
        scheme = self.data_transformation_scheme
        if scheme is None:
            return X
        if not isinstance(X, (np.ndarray, np.generic)):
            return X
        x = np.array(X, dtype=np.float64, copy=True)
        cols = self._used_columns()
        if not isinstance(scheme, str):
            raise message_error("QUORINTSLIBS0042E")
        if scheme == "log":
            x[:, cols] = _get_log_transform(x[:, cols])
        elif scheme in ("mean_division", "mean_substraction",
                        "mean_division_log", "mean_substraction_log"):
            self.mean_clm_index = cols
            operation = "division" if scheme.startswith("mean_division") else "substraction"
            x, self.mean_clm = _mean_transform(cols, x, operation)
            if scheme.endswith("_log"):
                x[:, cols] = _get_log_transform(x[:, cols])
        elif scheme == "sqrt":
            with np.errstate(invalid="ignore"):
                x[:, cols] = np.sqrt(x[:, cols])
        elif scheme == "reciprocal":
            with np.errstate(divide="ignore"):
                x[:, cols] = 1.0 / (x[:, cols] + 1)
        elif scheme == "anscombe":
            with np.errstate(invalid="ignore"):
                x[:, cols] = 2 * np.sqrt(x[:, cols] + 0.375)
        elif scheme == "fisher":
            x[:, cols] = np.arctanh(np.clip(x[:, cols], -0.99999999, 0.99999999))
        else:
            raise message_error("QUORINTSLIBS0042E")
        return x

    def _output_data_transformation(self, y):
        """y brought back from the scale of the data transformation scheme."""

        def _get_inv_log_transform(x):
            with np.errstate(over="ignore"):
                return np.where(x >= 0, np.exp(x) - 1, 1 - np.exp(-x))

        def inv_mean_transform(y, target_len, mean_clm, mean_clm_index, operation):
            # Each target takes the mean of its own column.
            index = list(mean_clm_index)
            means = np.asarray([mean_clm[index.index(c)] for c in self.target_columns],
                               dtype=np.float64)
            combine = np.multiply if operation == "division" else np.add
            y = np.asarray(y, dtype=np.float64)
            if target_len > 1:
                shape = y.shape
                return combine(y.reshape(-1, target_len), means).reshape(shape)
            return combine(y, means[0] if means.size else np.nan)

        scheme = self.data_transformation_scheme
        if scheme is None:
            return y
        if not isinstance(y, (np.ndarray, np.generic)):
            return y
        if not isinstance(scheme, str):
            return y
        k = len(self.target_columns)
        yf = np.asarray(y, dtype=np.float64)
        if scheme == "log":
            return _get_inv_log_transform(yf)
        if scheme == "mean_division":
            return inv_mean_transform(yf, k, self.mean_clm, self.mean_clm_index, "division")
        if scheme == "mean_substraction":
            return inv_mean_transform(yf, k, self.mean_clm, self.mean_clm_index, "substraction")
        if scheme == "mean_division_log":
            return inv_mean_transform(_get_inv_log_transform(yf), k, self.mean_clm,
                                      self.mean_clm_index, "division")
        if scheme == "mean_substraction_log":
            return inv_mean_transform(_get_inv_log_transform(yf), k, self.mean_clm,
                                      self.mean_clm_index, "substraction")
        if scheme == "sqrt":
            return np.square(yf)
        if scheme == "reciprocal":
            with np.errstate(divide="ignore"):
                return 1.0 / yf - 1
        if scheme == "anscombe":
            return np.square(yf) / 4.0 - 0.375
        if scheme == "fisher":
            return np.tanh(yf)
        return y

    # ------------------------------------------------------------------
    # Steps
    # ------------------------------------------------------------------

    def _validate_steps(self, steps):
        transformers = [step[1] for step in steps[:-1]]
        final = steps[-1][1]
        if len(transformers) == 0:
            raise message_error("QUORINTSLIBS0043E")
        if not check_object_is_estimator(final):
            raise message_error("QUORINTSLIBS0044E")

    def _data_fit_transform(self, X, y=None):
        Xt, yt = X, y
        for transformer in self.transformer_steps:
            if hasattr(transformer, "fit_transform"):
                result = transformer.fit_transform(Xt, yt)
            else:
                result = transformer.fit(Xt, yt).transform(Xt)
            if isinstance(result, tuple):
                Xt, yt = result[0], result[1]
            else:
                Xt = result
        return Xt, yt

    def _data_transform(self, X, y=None):
        Xt, yt = X, y
        for transformer in self.transformer_steps:
            result = transformer.transform(Xt)
            if isinstance(result, tuple):
                Xt, yt = result[0], result[1]
            else:
                Xt = result
        return Xt, yt

    def _init_transformer_and_estimator(self):
        self._validate_steps(self.steps)
        self.transformer_steps = [step[1] for step in self.steps[:-1]]
        if self.init_time_optimization and self.is_automate_run and \
                getattr(self, "estimator", None) is not None:
            return
        # Without a held final estimator the last step's object is the one to fit.
        self.estimator = self.steps[-1][1]

    # ------------------------------------------------------------------
    # Look-back history
    # ------------------------------------------------------------------

    def _store_lookback_history_X(self, X):
        if not self.store_lookback_history:
            raise message_error("QUORINTSLIBS0045E")
        L = get_max_lookback(self.lookback_win)
        if L > 0:
            values = np.asarray(X)
            start = max(0, values.shape[0] - L)
            # A copy, so that later changes of the caller's table do not reach the history.
            self.lookback_data_X = np.array(values[start:, :], copy=True)
            if self.look_ahead_fcolumns is not None and len(self.look_ahead_fcolumns) > 0:
                kept = self.lookback_data_X[:, list(self.look_ahead_fcolumns)]
                means = np.nanmean(np.asarray(kept, dtype=np.float64), axis=0)
                self.look_ahead_mean = np.repeat(means.reshape(1, -1), self.pred_win, axis=0)
        else:
            self.lookback_data_X = None
        return None

    def _add_lookback_history_to_X(self, X):
        if not self.store_lookback_history:
            raise message_error("QUORINTSLIBS0045E")
        L = get_max_lookback(self.lookback_win)
        if X is None:
            if L > 0:
                kept = getattr(self, "lookback_data_X", None)
                if kept is None:
                    raise message_error("QUORINTSLIBS0055E",
                                        "no look-back rows are stored; fit with store_lookback_history set")
                return np.array(kept, copy=True)
            return None
        if L > 0:
            try:
                kept = self.lookback_data_X
                if kept is None:
                    raise ValueError("no look-back rows are stored (the last fit had a look-back of 0 or less)")
                return np.concatenate([kept, X], axis=0)
            except Exception as e:
                raise message_error("QUORINTSLIBS0055E", str(e))
        return X

    # ------------------------------------------------------------------
    # Fitting
    # ------------------------------------------------------------------

    def _display_transformations(self, X, y=None):
        X = self._input_data_transformation(X)
        Xt, yt = self._data_fit_transform(X, y)
        return Xt, yt

    def __sklearn_is_fitted__(self):
        return getattr(self, "transformer_steps", None) is not None

    def fit(self, X, y=None):
        """Transform ``X`` into model rows and fit the final estimator on them.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_columns)
            The training table, rows in time order (two-dimensional, not empty); missing
            values pass on to the steps, infinite ones are refused.
        y : array-like, default=None
            Targets handed with ``X`` to the ``fit_transform`` of the transformer steps.

        Returns
        -------
        self : object
        """
        # a two-dimensional table of rows; sparse, complex and empty tables are refused
        # with scikit-learn's errors (missing values pass on to the steps)
        X = check_array(X, dtype=None, **check_array_finite_kwarg(True, allow_inf=True))
        # A fit that fails (or is interrupted) leaves the frame, its steps and its final
        # estimator as they were: the earlier fitted state whole, or not fitted at all.
        earlier = EarlierState(self, trained=_trained_roots(self))
        try:
            return self._fit_in_order(X, y)
        except BaseException:
            earlier.restore()
            raise

    def _fit_in_order(self, X, y):
        if self.store_lookback_history:
            self._store_lookback_history_X(X)
        X = self._input_data_transformation(X)
        self._init_transformer_and_estimator()
        Xt, yt = self._data_fit_transform(X, y)
        if self.multivariate_column_encoding:
            Xt = self._multi_variate_col_encoder(Xt)
        shape = np.shape(Xt)
        if self.cv is None:
            from quorin_ts_zove.vask.joint_optimizers.cv.wexhollow import TimeSeriesTrainTestSplit
            self.cv = TimeSeriesTrainTestSplit(n_test_size=int(len(Xt) * 0.3))
        est = self.estimator
        setter = getattr(est, "set_params", None)
        if setter is not None and callable(setter) and "input_dimension" in est.get_params() \
                and check_model_type_is_dl(est):
            in_dim = est.get_params()["input_dimension"]
            if len(in_dim) >= 2:
                new_dim = (shape[1], in_dim[1])
            else:
                new_dim = (shape[1],)
            est.set_params(input_dimension=new_dim)
        est.fit(Xt, yt)
        self.is_automate_run = True
        self.n_features_in_ = X.shape[1]
        return self

    # ------------------------------------------------------------------
    # Prediction
    # ------------------------------------------------------------------

    def predict_sliding_window(self, X):
        """The prediction of the final model at every window position of ``X``.

        Parameters
        ----------
        X : ndarray of shape (n_samples, n_columns)
            Rows in time order, all columns of the table.

        Returns
        -------
        ndarray of shape (n_rows, len(target_columns))
            With ``pred_win`` 1 one row per row of X: the rows before the first complete
            window carry no prediction, each later row the one-step prediction made
            from the rows before it. With ``pred_win`` above 1 the predicted steps of
            every window position, position after position.
        """
        return np.reshape(self._predict(X), (-1, len(self.target_columns)))

    def _add_exogenous_to_X(self, X, exogenous):
        exogenous = np.asarray(exogenous)
        if exogenous.ndim == 1:
            exogenous = exogenous.reshape(-1, 1)
        # explicit checks: they must hold under ``python -O`` too
        if self.pred_win != exogenous.shape[0]:
            raise AssertionError("number of rows in exogenous cols should match with pred win.")
        if exogenous.ndim != 2 or len(self.look_ahead_fcolumns) != exogenous.shape[1]:
            raise AssertionError("exogenous cols not in proper format.")
        newX = np.full((self.pred_win, X.shape[1]), np.nan)
        for idx, col in enumerate(self.look_ahead_fcolumns):
            newX[:, col] = exogenous[:, idx]
        return np.vstack((X, newX))

    def __str__(self):
        text = self.__class__.__name__ + "("
        params = self.get_params()
        for key in sorted(params):
            if key == "estimator":
                continue
            text += key + "=" + str(params[key]) + ",\n\t\t\t\t"
        return text.rstrip(",\n\t") + ")"

    def _max_lookback(self):
        """Rows of history of one window."""
        if getattr(self, "look_ahead_fcolumns", None) is not None:
            return get_max_lookback(self.lookback_win)
        return self.lookback_win

    def _recursive_predict_helper(self, X):
        max_lookback = get_max_lookback(self.lookback_win)
        if getattr(self, "is_recursive_multi_step_sliding", False) == True:  # no-cython-lint
            return self.predict_sliding_window(X)[max_lookback:]
        preds = []
        n_cols = X.shape[1]
        for _step in range(self.multistep_prediction_win):
            pred = self.predict_sliding_window(X)[max_lookback:]
            X = np.vstack((_shift_window(X[:max_lookback], pred, self.target_columns),
                           np.zeros((self.pred_win, n_cols))))
            preds.append(np.asarray(pred))
        if not preds:
            raise ValueError("multistep_prediction_win must be 1 or more, got {}".format(
                self.multistep_prediction_win))
        return np.concatenate(preds, axis=0).flatten().reshape(-1, len(self.target_columns))

    def predict(self, X=None, supporting_features=None, prediction_type=None):
        """The forecast of the horizon after the last row of X (or of the stored history).

        Parameters
        ----------
        X : array-like of shape (n, columns) or None
            The rows to forecast from (at least the look-back); None forecasts from the
            look-back history stored by ``fit``.
        supporting_features : array-like of shape (pred_win, len(look_ahead_fcolumns)), optional
            The known future values of the look-ahead columns.
        prediction_type : {None, "forecast", "sliding_window"}, optional
            None or "forecast": the horizon after the last row; "sliding_window": one
            prediction per window of X.

        Returns
        -------
        ndarray of shape (pred_win, len(target_columns))
            The forecasts, in the scale of the input data (one row per window for a
            sliding-window prediction).
        """
        if isinstance(supporting_features, np.matrix):
            supporting_features = np.asarray(supporting_features).squeeze()
        max_lookback = self._max_lookback()
        if X is not None:
            X = check_array(X, dtype=np.float64, ensure_min_samples=0,
                            **check_array_finite_kwarg(True, allow_inf=True))
            if np.isnan(X).any():
                raise message_error("QUORINTSLIBS0067E")
        if prediction_type is not None:
            kind = prediction_type.lower()
            if kind == Score.PREDICT_SLIDING_WINDOW:
                if X is None:
                    raise ValueError("sliding-window prediction needs the rows of X")
                if self.pred_win == 1:
                    return self.predict_sliding_window(X)
                if self.pred_win > 1:
                    return self.predict_multi_step_sliding_window(X)
                raise message_error("QUORINTSLIBS0046E", prediction_type)
            if kind != Score.PREDICT_FORECAST:
                raise message_error("QUORINTSLIBS0046E", prediction_type)
        _check_fitted(self)
        if self.store_lookback_history:
            X = self._add_lookback_history_to_X(X)
        if X is None:
            raise ValueError("no rows to forecast from: give X, or fit with store_lookback_history set")
        if X.ndim != 2:
            raise ValueError("X must be a two-dimensional table, got {} dimension(s). Reshape your data "
                             "with X.reshape(-1, 1) for one column".format(X.ndim))
        if X.shape[0] - max_lookback < 0:
            raise message_error("QUORINTSLIBS0047E", str(max_lookback), str(X.shape[0]))
        look_ahead = getattr(self, "look_ahead_fcolumns", None)
        if look_ahead is not None and len(look_ahead) > 0:
            if supporting_features is not None:
                X = self._add_exogenous_to_X(X, supporting_features)
            else:
                if not hasattr(self, "look_ahead_mean"):
                    raise ValueError(
                        "future values of the look-ahead columns are needed: give supporting_features, "
                        "or fit with store_lookback_history set to use their stored means")
                X = self._add_exogenous_to_X(X, self.look_ahead_mean)
            X = X[X.shape[0] - (max_lookback + self.pred_win):]
            X = np.where(np.isnan(X), 0.0, X)
            placeholders = self.pred_win
        else:
            placeholders = 0
            if look_ahead is None:
                window = int(self.lookback_win)
            else:
                window = max_lookback
            X = X[X.shape[0] - window:]
            if self.pred_win > 0:
                D = self._forecast_rows()
                X = np.vstack((X, np.zeros((D, X.shape[1]))))
                placeholders = D
        previous = getattr(self, "_forecast_placeholder_rows", None)
        self._forecast_placeholder_rows = placeholders
        try:
            # a forecast holds numbers only: a float array (the one-step path takes its row
            # from the object-typed, None-padded sliding-window result)
            return np.asarray(self._forecast_window(X, max_lookback), dtype=np.float64)
        finally:
            if previous is None:
                del self._forecast_placeholder_rows
            else:
                self._forecast_placeholder_rows = previous

    def _forecast_rows(self):
        """Rows appended after the given rows for the steps to forecast."""
        if self.multistep_prediction_strategy == "recursive":
            rows = self.pred_win
        else:
            rows = self.multistep_prediction_win
        if self.multistep_prediction_win == 1:
            # A one-window forecast needs the rows of the whole horizon.
            rows = max(rows, self.pred_win)
        return rows

    def _forecast_window(self, X, max_lookback):
        """The forecast from a prepared window (history rows, then the rows to forecast)."""
        if self.multistep_prediction_win == 1:
            y = self.predict_sliding_window(X)
            if self.pred_win == 1:
                return y[max_lookback:]
            if self.pred_win > 1:
                # The one window position gives one row per forecast step.
                return y
            return y[max_lookback - 1:]
        if self.pred_win == 1 and self.multistep_prediction_strategy == "recursive":
            return self._recursive_predict_helper(X)
        if self.multistep_prediction_strategy == "recursive":
            # The recursive strategy feeds back one step at a time: another horizon leaves no
            # window position to forecast from. Refused as the sliding-window path refuses it.
            raise message_error("QUORINTSLIBS0049E")
        return np.reshape(self.predict_multi_step_sliding_window(X), (-1, len(self.target_columns)))

    def _stacked_types(self):
        if getattr(self, "look_ahead_fcolumns", None) is not None:
            return (NormalizedFlatten, DifferenceNormalizedFlatten, LocalizedFlatten,
                    DifferenceFlatten, LocalizedFlattenX, DifferenceFlattenX)
        return (NormalizedFlatten, DifferenceNormalizedFlatten, LocalizedFlatten, DifferenceFlatten)

    def _predict(self, X, num_predictions=-1):
        _check_fitted(self)
        n_in = np.shape(X)[0]
        X = self._input_data_transformation(X)
        Xt, _targets = self._data_transform(X, y=None)
        if self.multivariate_column_encoding:
            Xt = self._multi_variate_col_encoder(Xt)
        y = self.estimator.predict(Xt)
        first = self.transformer_steps[0]
        n = len(self.target_columns)
        if self.pred_win == 1:
            y = np.reshape(y, (-1, n))
            if isinstance(first, TargetTransformer):
                y = np.reshape(first.inverse_transform(y), (-1, n))
        elif isinstance(first, TargetTransformer):
            y = first.inverse_transform(y)
            if isinstance(first, self._stacked_types()):
                y = np.asarray(y)
                c_steps = int(y.shape[0] / n)
                width = y.shape[1] * n if y.ndim == 2 else n
                rows = [y[c * n:c * n + n].T.flatten() for c in range(c_steps)]
                y = np.array(rows) if rows else np.empty((0, width))
        y = self._output_data_transformation(y)
        y = np.array(y, dtype=np.float64)
        y[np.isinf(y)] = np.nan
        if self.pred_win == 1:
            c = 1 if y.ndim == 1 else y.shape[1]
            padding = np.full(n_in if y.ndim == 1 else (n_in, c), None, dtype=object)
            m = y.shape[0]
            if num_predictions > 0:
                head = padding[:max(n_in - num_predictions, 0)]
                tail = y[-num_predictions:] if num_predictions < m else y
            else:
                head = padding[:max(n_in - m, 0)] if m > 0 else padding[:0]
                tail = y
            y = np.concatenate((head, tail.astype(object)), axis=0)
        return y

    def score(self, X, y=None, sample_weight=None):
        """The ``scoring`` of the final estimator on the windows of ``X``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_columns)
            Rows in time order, all columns of the table.
        y : array-like or None, default None
            Handed with X to the window steps, which cut the targets.
        sample_weight : array-like or None, default None
            Passed to ``scoring`` when given.

        Returns
        -------
        float
            What ``scoring`` returns for the final estimator, the windowed inputs and
            their targets on the scale of the input data.
        """
        _check_fitted(self)
        X = self._input_data_transformation(X)
        Xt, yt = self._data_transform(X, y=y)
        if self.multivariate_column_encoding:
            Xt = self._multi_variate_col_encoder(Xt)
        yt = self._output_data_transformation(yt)
        # The targets are back on the scale of the input data: so must the predictions be.
        scored = self.estimator
        if self.data_transformation_scheme is not None:
            scored = _InputScaleEstimator(self.estimator, self._output_data_transformation)
        if sample_weight is not None:
            return self.scoring(scored, Xt, yt, sample_weight=sample_weight)
        return self.scoring(scored, Xt, yt)

    def set_params(self, attr="steps", **params):
        """Set parameters of the steps and of the frame; returns the frame.

        Parameters
        ----------
        attr : str, default="steps"
            Kept for callers; not used.
        **params
            ``<step name>__<parameter>`` sets that parameter of the named step; a key
            beginning with ``lookback_win`` also sets the ``lookback_win`` of the first
            step, and ``pred_win`` sets the first step's when it takes one. Every key
            not addressed to a step is set as an attribute of the frame.

        Returns
        -------
        self : VASKTimeSeriesEstimator
            The frame itself.
        """
        temp = copy.deepcopy(params)
        for step in self.steps:
            name, obj = step[0], step[1]
            est_params = {}
            prefix = name + "__"
            for key in params:
                if key.startswith(prefix):
                    est_params[key.split(prefix)[1]] = temp.pop(key)
            obj.set_params(**est_params)
        for key in params:
            if key.startswith("lookback_win"):
                self.steps[0][1].set_params(lookback_win=params[key])
        if "pred_win" in params and self._first_step_takes("pred_win"):
            # the horizon is the first step's as well as the frame's
            self.steps[0][1].set_params(pred_win=params["pred_win"])
        for key in temp:
            setattr(self, key, temp[key])
        return self

    def _first_step_takes(self, name):
        """Whether the first step has the parameter ``name``."""
        step = self.steps[0][1] if self.steps else None
        try:
            return step is not None and name in step.get_params(deep=False)
        except Exception:
            return False

    def predit_recursive_multi_step(self, X):
        """Forecast ``multistep_prediction_win`` steps from one window by feeding forecasts back.

        Parameters
        ----------
        X : ndarray of shape (max_lookback, n_columns)
            One look-back window.

        Returns
        -------
        ndarray of shape (multistep_prediction_win, len(target_columns))
            One row per step, in step order.

        Raises
        ------
        Exception
            QUORINTSLIBS0048E for a window of another length, QUORINTSLIBS0049E for
            ``pred_win`` other than 1, QUORINTSLIBS0050E when the feature columns are
            not the target columns.
        """
        max_lookback = self._max_lookback()
        if X.shape[0] != max_lookback:
            raise message_error("QUORINTSLIBS0048E", str(max_lookback), str(X.shape[0]))
        if self.pred_win != 1:
            raise message_error("QUORINTSLIBS0049E")
        if self.multistep_prediction_win == 1:
            return self.predict(X)
        if self.feature_columns != self.target_columns:
            raise message_error("QUORINTSLIBS0050E")
        if self.multistep_prediction_win > 1:
            window = np.array(X, copy=True)
            current_step_forcast_all = None
            for _step in range(self.multistep_prediction_win):
                forecast = self.predict(window)
                window = _shift_window(window, forecast, self.target_columns)
                if current_step_forcast_all is None:
                    current_step_forcast_all = forecast
                else:
                    current_step_forcast_all = np.concatenate(
                        (current_step_forcast_all, forecast), axis=0)
            return current_step_forcast_all
        raise ValueError("multistep_prediction_win must be 1 or more, got {}".format(
            self.multistep_prediction_win))

    def _use_parallel_version_of_multi_step_sliding_window(self, X):
        max_lookback = self._max_lookback()
        n = X.shape[0]
        m = self.multistep_prediction_win
        positions = range(max_lookback, n - m + 1)
        # One CPU stays free; a single-CPU machine runs one worker.
        n_jobs = max(1, cpu_count() - 1)
        results = Parallel(n_jobs=n_jobs)(
            delayed(self.predit_recursive_multi_step)(X[i - max_lookback:i]) for i in positions)
        rows = [np.asarray(r, dtype=np.float64).flatten() for r in results]
        return pd.DataFrame(rows).values

    def _use_multioutput_version_of_multi_step_sliding_window(self, X):
        return np.reshape(self._predict(X), (-1, len(self.target_columns)))

    def predict_multi_step_sliding_window(self, X):
        """A forecast of several steps at every window position of ``X``.

        Parameters
        ----------
        X : ndarray of shape (n_samples, n_columns)
            Rows in time order, all columns of the table.

        Returns
        -------
        ndarray of shape (n_rows, len(target_columns))
            "recursive": ``multistep_prediction_win`` (m) rows per position, in step
            order, row k * m + s the forecast of row ``max_lookback + k + s`` of X;
            "multioutput": the result of ``predict_sliding_window(X)``.

        Raises
        ------
        Exception
            QUORINTSLIBS0051E, under another strategy or without a look-back.
        """
        max_lookback = self._max_lookback()
        if max_lookback > 0 and self.multistep_prediction_strategy == "recursive":
            self.is_recursive_multi_step_sliding = True
            try:
                y = np.reshape(self._use_parallel_version_of_multi_step_sliding_window(X),
                               (-1, len(self.target_columns)))
            finally:
                self.is_recursive_multi_step_sliding = False
            return y
        if max_lookback > 0 and self.multistep_prediction_strategy == "multioutput":
            return self._use_multioutput_version_of_multi_step_sliding_window(X)
        raise message_error("QUORINTSLIBS0051E")

    def _transformer_helper(self, y_pred):
        k = len(self.target_columns)
        y_pred = np.asarray(y_pred)
        blocks = int(len(y_pred) / k)
        rows = [y_pred[b * k:b * k + k].T.flatten() for b in range(blocks)]
        if not rows:
            width = y_pred.shape[1] * k if y_pred.ndim == 2 else k
            return np.empty((0, width))
        return np.array(rows)

    def _recursive_predict_proba_helper(self, X):
        L = self._max_lookback()
        n = len(self.target_columns)
        predictions = np.reshape(self.predict(X), (-1, n))
        pred_probs = None
        window = X
        for step in range(self.multistep_prediction_win):
            if step == 0:
                pred_probs = self.predict_proba(X)
            elif self.recursive_cnt > 0:
                window = _shift_window(window[:L], predictions[step - 1], self.target_columns)
                pred_probs = np.concatenate((pred_probs, self.predict_proba(window)), axis=0)
        if pred_probs is None:
            raise ValueError("multistep_prediction_win must be 1 or more, got {}".format(
                self.multistep_prediction_win))
        return pred_probs

    def predict_proba(self, X):
        """Lower and upper bounds of the forecasts of an ensemble estimator.

        Parameters
        ----------
        X : array-like of shape (n, columns) or None
            The rows to forecast from, the look-back rows included (no stored history is
            put in front of them); None forecasts from the look-back history stored by
            ``fit``.

        Returns
        -------
        ndarray of shape (outputs, windows, 2)
            In the scale of the input data. ``bounds[j, w, 0]`` is the lower and
            ``bounds[j, w, 1]`` the upper bound of model output j at window position w
            (one position for a forecast from exactly the look-back rows, or from None).
            The outputs run step-major, as the columns of a multi-step forecast do:
            with T = len(target_columns), output j = s * T + t is step s of target
            ``target_columns[t]``; there are ``pred_win`` * T of them, or
            ``multistep_prediction_win`` * T under the "recursive" strategy (one block of
            T per recursive step, in step order). So ``bounds[:, w, 0].reshape(-1, T)``
            holds the lower bounds of window position w as steps x targets, laid out as
            the rows and columns of ``predict()``.

        Examples
        --------
        Two targets and a horizon of 7: ``predict()`` is (7, 2), the bounds (14, 1, 2).

        >>> import numpy as np
        >>> t = np.arange(120.0)
        >>> y = np.column_stack([10 + np.sin(2 * np.pi * t / 7), 5 + np.cos(2 * np.pi * t / 7)])
        >>> model = FlattenAutoEnsembler(feature_columns=[0, 1], target_columns=[0, 1],
        ...                              lookback_win=14, pred_win=7, dag_granularity="tiny",
        ...                              store_lookback_history=True).fit(y)
        >>> forecast = model.predict()
        >>> bounds = model.predict_proba(None)
        >>> forecast.shape, bounds.shape
        ((7, 2), (14, 1, 2))
        >>> lower = bounds[:, 0, 0].reshape(7, 2)  # steps x targets, as in the forecast
        >>> upper = bounds[:, 0, 1].reshape(7, 2)
        >>> bool(np.all(lower <= forecast) and np.all(forecast <= upper))
        True
        """
        _check_fitted(self)
        if not isinstance(self.estimator, EnsembleRegressor):
            raise message_error("QUORINTSLIBS0053E")
        if X is None:
            # the bounds of the forecast from the stored look-back history, as predict gives it
            if not self.store_lookback_history:
                raise ValueError("predict_proba needs the rows of X, or a fit with "
                                 "store_lookback_history set to forecast from the stored history")
            X = self._add_lookback_history_to_X(None)
            if X is None:
                raise ValueError("predict_proba needs the rows of X: no look-back rows are stored")
        X = np.asarray(X)
        if X.ndim != 2:
            raise ValueError("X must be a two-dimensional table, got {} dimension(s). Reshape your data "
                             "with X.reshape(-1, 1) for one column".format(X.ndim))
        padding = 0
        if self.pred_win > 0:
            if self.multistep_prediction_strategy == "recursive":
                if not hasattr(self, "recursive_cnt"):
                    self.recursive_cnt = self.multistep_prediction_win
                    try:
                        return self._recursive_predict_proba_helper(X)
                    finally:
                        del self.recursive_cnt
                self.recursive_cnt -= 1
            # As many rows as the forecast appends (only zeros here).
            padding = self._forecast_rows()
            X = np.vstack((X, np.zeros((padding, X.shape[1]))))
        previous = getattr(self, "_forecast_placeholder_rows", None)
        self._forecast_placeholder_rows = padding
        try:
            X = self._input_data_transformation(X)
        finally:
            if previous is None:
                del self._forecast_placeholder_rows
            else:
                self._forecast_placeholder_rows = previous
        Xt = self._data_transform(X, y=None)[0]
        if self.multivariate_column_encoding:
            Xt = self._multi_variate_col_encoder(Xt)
        try:
            R = np.transpose(self.estimator.predict_proba(Xt))
            lower, upper = R[0], R[1]
            first = self.transformer_steps[0]
            n = len(self.target_columns)
            if self.pred_win > 1:
                if isinstance(first, TargetTransformer):
                    lower = first.inverse_transform(lower)
                    upper = first.inverse_transform(upper)
                    if isinstance(first, self._stacked_types()):
                        lower = self._transformer_helper(lower)
                        upper = self._transformer_helper(upper)
            else:
                if n == 1 and np.ndim(lower) == 1:
                    lower = np.reshape(lower, (-1, 1))
                    upper = np.reshape(upper, (-1, 1))
                if isinstance(first, TargetTransformer):
                    lower = np.reshape(first.inverse_transform(lower), (-1, n))
                    upper = np.reshape(first.inverse_transform(upper), (-1, n))
            lower = np.asarray(self._output_data_transformation(lower), dtype=np.float64)
            upper = np.asarray(self._output_data_transformation(upper), dtype=np.float64)
            # A decreasing inverse (the "reciprocal" scheme) swaps the bounds: order them.
            swapped = lower > upper
            lower, upper = np.where(swapped, upper, lower), np.where(swapped, lower, upper)
            return np.transpose(np.stack((lower, upper)))
        except Exception:
            raise message_error("QUORINTSLIBS0052E")

    def _reset_fc_cols_and_lookback(self, feature_columns, target_columns, lookback_win, pred_win):
        look_ahead_fc_cols, fc_cols, new_lookback_win = [], [], []
        if isinstance(lookback_win, list):
            for i, v in enumerate(lookback_win):
                if v < 0:
                    if feature_columns[i] in target_columns:
                        raise AssertionError("feature col should not be part of target col.")
                    look_ahead_fc_cols.append(feature_columns[i])
                else:
                    fc_cols.append(feature_columns[i])
                    new_lookback_win.append(v)
            return fc_cols, new_lookback_win, look_ahead_fc_cols
        return feature_columns, lookback_win, []

    def get_params(self, deep=True):
        """The parameters of the frame, as scikit-learn's ``BaseEstimator`` gives them.

        Parameters
        ----------
        deep : bool, default=True
            Also give the parameters of the contained estimators.

        Returns
        -------
        params : dict
            Parameter names to values; ``estimator`` is None for a frame built without
            a final estimator.
        """
        params = BaseEstimator.get_params(self, deep=deep)
        # An unfitted frame built without a final estimator reports None, so that it
        # can be shown and cloned.
        params["estimator"] = getattr(self, "estimator", None)
        return params

    @property
    def is_exogenous_pipeline_(self):
        look_ahead = self.look_ahead_fcolumns
        if look_ahead is None:
            return False
        if len(look_ahead) > 0:
            return True
        if set(self.feature_columns) != set(self.target_columns):
            return True
        return len(self.feature_columns) == 0

    @property
    def is_future_exogenous_pipeline_(self):
        if not self.is_exogenous_pipeline_:
            return False
        return len(self.look_ahead_fcolumns) > 0

    def __setstate__(self, state):
        BaseEstimator.__setstate__(self, state)
        if not hasattr(self, "look_ahead_fcolumns"):
            self.look_ahead_fcolumns = None


def _store_search_settings(est, dag_granularity, execution_platform, execution_time_per_pipeline,
                           total_execution_time, n_leaders_for_ensemble,
                           n_estimators_for_pred_interval, max_samples_for_pred_interval,
                           ensemble_type, store_lookback_history, n_jobs, no_outputs):
    """Keep the search settings of an auto-ensembler and its optimized worker count."""
    est.dag_granularity = dag_granularity
    est.execution_platform = execution_platform
    est.execution_time_per_pipeline = execution_time_per_pipeline
    est.total_execution_time = total_execution_time
    est.n_leaders_for_ensemble = n_leaders_for_ensemble
    est.n_estimators_for_pred_interval = n_estimators_for_pred_interval
    est.max_samples_for_pred_interval = max_samples_for_pred_interval
    est.ensemble_type = ensemble_type
    est.store_lookback_history = store_lookback_history
    est.n_jobs = n_jobs
    # Derived values live apart from the constructor parameters, which keep what the caller
    # gave (so that clone and parameter searches work).
    est.n_jobs_ = get_optimized_n_jobs(n_jobs=n_jobs, no_outputs=no_outputs)
    est.total_execution_time_ = total_execution_time
    est.execution_time_per_pipeline_ = execution_time_per_pipeline


def _ensemble_regressor_step(est, total_execution_time, execution_time_per_pipeline):
    """The (name, regressor) step of the search, with the settings kept on ``est``."""
    return prepare_regressor(
        dag_granularity=est.dag_granularity, total_execution_time=total_execution_time,
        execution_time_per_pipeline=execution_time_per_pipeline, r_type="AutoEnsemble",
        execution_platform=est.execution_platform,
        n_leaders_for_ensemble=est.n_leaders_for_ensemble,
        n_estimators_for_pred_interval=est.n_estimators_for_pred_interval,
        max_samples_for_pred_interval=est.max_samples_for_pred_interval,
        ensemble_type=est.ensemble_type, n_jobs=est.n_jobs_)


def _init_frame(est, steps, feature_columns, target_columns, look_ahead_fcolumns, lookback_win,
                pred_win, time_column, init_time_optimization, data_transformation_scheme,
                multistep_prediction_strategy, multistep_prediction_win, store_lookback_history,
                kwarg):
    """The frame's constructor, called by keyword with the auto-ensembler's steps."""
    VASKTimeSeriesEstimator.__init__(
        est, steps=steps, feature_columns=feature_columns, target_columns=target_columns,
        look_ahead_fcolumns=look_ahead_fcolumns, lookback_win=lookback_win, pred_win=pred_win,
        time_column=time_column, init_time_optimization=init_time_optimization,
        data_transformation_scheme=data_transformation_scheme,
        multistep_prediction_strategy=multistep_prediction_strategy,
        multistep_prediction_win=multistep_prediction_win,
        store_lookback_history=store_lookback_history, **kwarg)


def _exogenous_variant(feature_columns, target_columns, look_ahead_fcolumns):
    """Whether the exogenous-aware flatten variant is needed."""
    if look_ahead_fcolumns is not None and len(look_ahead_fcolumns) > 0:
        return True
    if len(feature_columns) != len(target_columns):
        return True
    return set(feature_columns) != set(target_columns)


class FlattenAutoEnsembler(VASKTimeSeriesEstimator):
    """``Flatten`` step and an automatically searched ensemble regressor.

    Parameters
    ----------
    feature_columns, target_columns : list of int
        Input columns and the columns to forecast.
    lookback_win : int or list of int
        Look-back window, or one look-back per feature column.
    pred_win : int
        Forecast horizon in rows.
    time_column : int, default -1
        Time column (-1: none); stored only.
    init_time_optimization : bool, default False
        As for ``VASKTimeSeriesEstimator``.
    data_transformation_scheme : str or None, default None
        Transformation of the data before the windows, as for ``VASKTimeSeriesEstimator``.
    total_execution_time : int, default 2
        Approximate maximum run time of the search; doubled for at least 20
        targets with a horizon of at least 100.
    execution_time_per_pipeline : int, default 1
        Maximum run time per searched pipeline; doubled likewise.
    dag_granularity : {"default", "tiny"}
        Breadth of the regressor search ("tiny": the linear models only).
    execution_platform : str, default "spark_node_random_search"
        Handed to the ensemble regressor, which keeps it.
    n_leaders_for_ensemble : int, default 5
        Number of best candidates that form the ensemble.
    n_estimators_for_pred_interval : int, default 30
        Handed to the ensemble regressor, which keeps it.
    max_samples_for_pred_interval : float, default 1.0
        Handed to the ensemble regressor, which keeps it.
    multistep_prediction_strategy : {None, "recursive", "multioutput"}
        How multi-step prediction works.
    multistep_prediction_win : int, default 1
        Number of steps of multi-step prediction.
    ensemble_type : {"voting", "stacked"}
        How the leaders are combined: their plain mean, or fitted non-negative weights.
    store_lookback_history : bool, default False
        Keep the last look-back rows of the training table, so that ``predict()``
        forecasts without X.
    n_jobs : int, default -1
        Workers of the ensemble regressor (below 1: the processor count), at most the
        processor count and one per model output.
    look_ahead_fcolumns : list of int, default []
        Exogenous columns whose future values arrive at prediction time as
        ``supporting_features``.
    **kwarg
        Passed on to ``VASKTimeSeriesEstimator``.

    Raises
    ------
    Exception, ValueError, sklearn.exceptions.NotFittedError
        As ``VASKTimeSeriesEstimator`` raises them.

    Examples
    --------
    >>> import numpy as np
    >>> y = (10 + np.sin(2 * np.pi * np.arange(120.0) / 7)).reshape(-1, 1)
    >>> model = FlattenAutoEnsembler(feature_columns=[0], target_columns=[0], lookback_win=14,
    ...                      pred_win=7, store_lookback_history=True).fit(y)
    >>> forecast = model.predict()  # the 7 rows after the training table
    >>> forecast.shape
    (7, 1)
    >>> truth = 10 + np.sin(2 * np.pi * np.arange(120, 127) / 7)
    >>> bool(np.abs(forecast[:, 0] - truth).max() < 0.1)
    True
    """

    def __init__(self, feature_columns, target_columns, lookback_win, pred_win, time_column=-1,
                 init_time_optimization=False, data_transformation_scheme=None,
                 total_execution_time=2, execution_time_per_pipeline=1, dag_granularity="default",
                 execution_platform="spark_node_random_search", n_leaders_for_ensemble=5,
                 n_estimators_for_pred_interval=30, max_samples_for_pred_interval=1.0,
                 multistep_prediction_strategy=None, multistep_prediction_win=1,
                 ensemble_type="voting", store_lookback_history=False, n_jobs=-1,
                 look_ahead_fcolumns=[], **kwarg):  # no-cython-lint
        _store_search_settings(self, dag_granularity, execution_platform, execution_time_per_pipeline,
                               total_execution_time, n_leaders_for_ensemble,
                               n_estimators_for_pred_interval, max_samples_for_pred_interval,
                               ensemble_type, store_lookback_history, n_jobs,
                               no_outputs=len(target_columns) * pred_win)
        if len(target_columns) >= 20 and pred_win >= 100:
            self.execution_time_per_pipeline_ = 2 * execution_time_per_pipeline
            self.total_execution_time_ = 2 * total_execution_time
        flatten = ("Flatten", Flatten(feature_col_index=feature_columns, target_col_index=target_columns,
                                      lookback_win=lookback_win, pred_win=pred_win,
                                      look_ahead_fcol_index=look_ahead_fcolumns))
        # The budgets after the doubling rule.
        regressor = _ensemble_regressor_step(self, self.total_execution_time_,
                                             self.execution_time_per_pipeline_)
        _init_frame(self, [flatten, regressor], feature_columns, target_columns, look_ahead_fcolumns,
                    lookback_win, pred_win, time_column, init_time_optimization,
                    data_transformation_scheme, multistep_prediction_strategy,
                    multistep_prediction_win, store_lookback_history, kwarg)

    def set_params(self, attr="steps", **params):
        """Set parameters of the steps and of the frame, as ``VASKTimeSeriesEstimator.set_params`` does.

        Parameters
        ----------
        attr : str, default="steps"
            Kept for callers; not used.
        **params
            ``<step name>__<parameter>`` sets that parameter of the named step; a key
            beginning with ``lookback_win`` also sets the ``lookback_win`` of the first
            step, and ``pred_win`` sets the first step's when it takes one. Every key
            not addressed to a step is set as an attribute of the ensembler.

        Returns
        -------
        self : FlattenAutoEnsembler
            The ensembler itself.
        """
        return VASKTimeSeriesEstimator.set_params(self, **params)

    def name(self):
        """The name of the ensembler.

        Returns
        -------
        name : str
            "FlattenAutoEnsembler".
        """
        return "FlattenAutoEnsembler"


def _stacked_ensembler_init(self, plain_class, exogenous_class, step_name, feature_columns,
                            target_columns, lookback_win, pred_win, time_column,
                            init_time_optimization, data_transformation_scheme,
                            total_execution_time, execution_time_per_pipeline, dag_granularity,
                            execution_platform, n_leaders_for_ensemble,
                            n_estimators_for_pred_interval, max_samples_for_pred_interval,
                            multistep_prediction_strategy, multistep_prediction_win, ensemble_type,
                            multivariate_column_encoding, store_lookback_history, n_jobs,
                            look_ahead_fcolumns, kwarg):
    """Construction shared by the differenced and the localized auto-ensemblers."""
    _store_search_settings(self, dag_granularity, execution_platform, execution_time_per_pipeline,
                           total_execution_time, n_leaders_for_ensemble,
                           n_estimators_for_pred_interval, max_samples_for_pred_interval,
                           ensemble_type, store_lookback_history, n_jobs, no_outputs=pred_win)
    if _exogenous_variant(feature_columns, target_columns, look_ahead_fcolumns):
        transformer = exogenous_class(feature_col_index=feature_columns,
                                      target_col_index=target_columns, lookback_win=lookback_win,
                                      pred_win=pred_win, look_ahead_fcol_index=look_ahead_fcolumns)
    else:
        transformer = plain_class(feature_col_index=feature_columns, target_col_index=target_columns,
                                  lookback_win=lookback_win, pred_win=pred_win)
    regressor = _ensemble_regressor_step(self, total_execution_time, execution_time_per_pipeline)
    _init_frame(self, [(step_name, transformer), regressor], feature_columns, target_columns,
                look_ahead_fcolumns, lookback_win, pred_win, time_column, init_time_optimization,
                data_transformation_scheme, multistep_prediction_strategy, multistep_prediction_win,
                store_lookback_history,
                dict(kwarg, multivariate_column_encoding=multivariate_column_encoding))


class DifferenceFlattenAutoEnsembler(VASKTimeSeriesEstimator):
    """``DifferenceFlatten`` (or ``DifferenceFlattenX``) step and an ensemble regressor.

    The exogenous-aware step is used when look-ahead columns are given or the
    feature columns are not the target columns.

    Parameters
    ----------
    feature_columns, target_columns : list of int
        Input columns and the columns to forecast.
    lookback_win : int or list of int
        Look-back window, or one look-back per feature column.
    pred_win : int
        Forecast horizon in rows.
    time_column : int, default -1
        Time column (-1: none); stored only.
    init_time_optimization : bool, default False
        As for ``VASKTimeSeriesEstimator``.
    data_transformation_scheme : str or None, default None
        Transformation of the data before the windows, as for ``VASKTimeSeriesEstimator``.
    total_execution_time : int, default 2
        Approximate maximum run time of the search (not doubled, unlike
        ``FlattenAutoEnsembler``).
    execution_time_per_pipeline : int, default 1
        Maximum run time per searched pipeline.
    dag_granularity : {"default", "tiny"}
        Breadth of the regressor search ("tiny": the linear models only).
    execution_platform : str, default "spark_node_random_search"
        Handed to the ensemble regressor, which keeps it.
    n_leaders_for_ensemble : int, default 5
        Number of best candidates that form the ensemble.
    n_estimators_for_pred_interval : int, default 30
        Handed to the ensemble regressor, which keeps it.
    max_samples_for_pred_interval : float, default 1.0
        Handed to the ensemble regressor, which keeps it.
    multistep_prediction_strategy : {None, "recursive", "multioutput"}
        How multi-step prediction works.
    multistep_prediction_win : int, default 1
        Number of steps of multi-step prediction.
    ensemble_type : {"voting", "stacked"}
        How the leaders are combined: their plain mean, or fitted non-negative weights.
    multivariate_column_encoding : bool, default False
        Append a one-hot code of the series to every stacked model row.
    store_lookback_history : bool, default False
        Keep the last look-back rows of the training table, so that ``predict()``
        forecasts without X.
    n_jobs : int, default -1
        Workers of the ensemble regressor (below 1: the processor count), at most the
        processor count and one per horizon step.
    look_ahead_fcolumns : list of int, default []
        Exogenous columns whose future values arrive at prediction time as
        ``supporting_features``; given, or feature columns other than the target
        columns, select the ``DifferenceFlattenX`` step.
    **kwarg
        Passed on to ``VASKTimeSeriesEstimator``.

    Raises
    ------
    Exception, ValueError, sklearn.exceptions.NotFittedError
        As ``VASKTimeSeriesEstimator`` raises them.

    Examples
    --------
    >>> import numpy as np
    >>> y = (10 + np.sin(2 * np.pi * np.arange(120.0) / 7)).reshape(-1, 1)
    >>> model = DifferenceFlattenAutoEnsembler(feature_columns=[0], target_columns=[0], lookback_win=14,
    ...                                pred_win=7, store_lookback_history=True).fit(y)
    >>> forecast = model.predict()  # the 7 rows after the training table
    >>> forecast.shape
    (7, 1)
    >>> truth = 10 + np.sin(2 * np.pi * np.arange(120, 127) / 7)
    >>> bool(np.abs(forecast[:, 0] - truth).max() < 0.1)
    True
    """

    def __init__(self, feature_columns, target_columns, lookback_win, pred_win, time_column=-1,
                 init_time_optimization=False, data_transformation_scheme=None,
                 total_execution_time=2, execution_time_per_pipeline=1, dag_granularity="default",
                 execution_platform="spark_node_random_search", n_leaders_for_ensemble=5,
                 n_estimators_for_pred_interval=30, max_samples_for_pred_interval=1.0,
                 multistep_prediction_strategy=None, multistep_prediction_win=1,
                 ensemble_type="voting", multivariate_column_encoding=False,
                 store_lookback_history=False, n_jobs=-1, look_ahead_fcolumns=[], **kwarg):  # no-cython-lint
        _stacked_ensembler_init(
            self, DifferenceFlatten, DifferenceFlattenX, "DifferenceFlatten", feature_columns,
            target_columns, lookback_win, pred_win, time_column, init_time_optimization,
            data_transformation_scheme, total_execution_time, execution_time_per_pipeline,
            dag_granularity, execution_platform, n_leaders_for_ensemble,
            n_estimators_for_pred_interval, max_samples_for_pred_interval,
            multistep_prediction_strategy, multistep_prediction_win, ensemble_type,
            multivariate_column_encoding, store_lookback_history, n_jobs, look_ahead_fcolumns,
            kwarg)

    def set_params(self, attr="steps", **params):
        """Set parameters of the steps and of the frame, as ``VASKTimeSeriesEstimator.set_params`` does.

        Parameters
        ----------
        attr : str, default="steps"
            Kept for callers; not used.
        **params
            ``<step name>__<parameter>`` sets that parameter of the named step; a key
            beginning with ``lookback_win`` also sets the ``lookback_win`` of the first
            step, and ``pred_win`` sets the first step's when it takes one. Every key
            not addressed to a step is set as an attribute of the ensembler.

        Returns
        -------
        self : DifferenceFlattenAutoEnsembler
            The ensembler itself.
        """
        return VASKTimeSeriesEstimator.set_params(self, **params)

    def name(self):
        """The name of the ensembler.

        Returns
        -------
        name : str
            "DifferenceFlattenAutoEnsembler".
        """
        return "DifferenceFlattenAutoEnsembler"


class LocalizedFlattenAutoEnsembler(VASKTimeSeriesEstimator):
    """``LocalizedFlatten`` (or ``LocalizedFlattenX``) step and an ensemble regressor.

    The exogenous-aware step is used when look-ahead columns are given or the
    feature columns are not the target columns.

    Parameters
    ----------
    feature_columns, target_columns : list of int
        Input columns and the columns to forecast.
    lookback_win : int or list of int
        Look-back window, or one look-back per feature column.
    pred_win : int
        Forecast horizon in rows.
    time_column : int, default -1
        Time column (-1: none); stored only.
    init_time_optimization : bool, default False
        As for ``VASKTimeSeriesEstimator``.
    data_transformation_scheme : str or None, default None
        Transformation of the data before the windows, as for ``VASKTimeSeriesEstimator``.
    total_execution_time : int, default 2
        Approximate maximum run time of the search (not doubled, unlike
        ``FlattenAutoEnsembler``).
    execution_time_per_pipeline : int, default 1
        Maximum run time per searched pipeline.
    dag_granularity : {"default", "tiny"}
        Breadth of the regressor search ("tiny": the linear models only).
    execution_platform : str, default "spark_node_random_search"
        Handed to the ensemble regressor, which keeps it.
    n_leaders_for_ensemble : int, default 5
        Number of best candidates that form the ensemble.
    n_estimators_for_pred_interval : int, default 30
        Handed to the ensemble regressor, which keeps it.
    max_samples_for_pred_interval : float, default 1.0
        Handed to the ensemble regressor, which keeps it.
    multistep_prediction_strategy : {None, "recursive", "multioutput"}
        How multi-step prediction works.
    multistep_prediction_win : int, default 1
        Number of steps of multi-step prediction.
    ensemble_type : {"voting", "stacked"}
        How the leaders are combined: their plain mean, or fitted non-negative weights.
    multivariate_column_encoding : bool, default False
        Append a one-hot code of the series to every stacked model row.
    store_lookback_history : bool, default False
        Keep the last look-back rows of the training table, so that ``predict()``
        forecasts without X.
    n_jobs : int, default -1
        Workers of the ensemble regressor (below 1: the processor count), at most the
        processor count and one per horizon step.
    look_ahead_fcolumns : list of int, default []
        Exogenous columns whose future values arrive at prediction time as
        ``supporting_features``; given, or feature columns other than the target
        columns, select the ``LocalizedFlattenX`` step.
    **kwarg
        Passed on to ``VASKTimeSeriesEstimator``.

    Raises
    ------
    Exception, ValueError, sklearn.exceptions.NotFittedError
        As ``VASKTimeSeriesEstimator`` raises them.

    Examples
    --------
    >>> import numpy as np
    >>> y = (10 + np.sin(2 * np.pi * np.arange(120.0) / 7)).reshape(-1, 1)
    >>> model = LocalizedFlattenAutoEnsembler(feature_columns=[0], target_columns=[0], lookback_win=14,
    ...                               pred_win=7, store_lookback_history=True).fit(y)
    >>> forecast = model.predict()  # the 7 rows after the training table
    >>> forecast.shape
    (7, 1)
    >>> truth = 10 + np.sin(2 * np.pi * np.arange(120, 127) / 7)
    >>> bool(np.abs(forecast[:, 0] - truth).max() < 0.1)
    True
    """

    def __init__(self, feature_columns, target_columns, lookback_win, pred_win, time_column=-1,
                 init_time_optimization=False, data_transformation_scheme=None,
                 total_execution_time=2, execution_time_per_pipeline=1, dag_granularity="default",
                 execution_platform="spark_node_random_search", n_leaders_for_ensemble=5,
                 n_estimators_for_pred_interval=30, max_samples_for_pred_interval=1.0,
                 multistep_prediction_strategy=None, multistep_prediction_win=1,
                 ensemble_type="voting", multivariate_column_encoding=False,
                 store_lookback_history=False, n_jobs=-1, look_ahead_fcolumns=[], **kwarg):  # no-cython-lint
        _stacked_ensembler_init(
            self, LocalizedFlatten, LocalizedFlattenX, "LocalizedFlatten", feature_columns,
            target_columns, lookback_win, pred_win, time_column, init_time_optimization,
            data_transformation_scheme, total_execution_time, execution_time_per_pipeline,
            dag_granularity, execution_platform, n_leaders_for_ensemble,
            n_estimators_for_pred_interval, max_samples_for_pred_interval,
            multistep_prediction_strategy, multistep_prediction_win, ensemble_type,
            multivariate_column_encoding, store_lookback_history, n_jobs, look_ahead_fcolumns,
            kwarg)

    def set_params(self, attr="steps", **params):
        """Set parameters of the steps and of the frame, as ``VASKTimeSeriesEstimator.set_params`` does.

        Parameters
        ----------
        attr : str, default="steps"
            Kept for callers; not used.
        **params
            ``<step name>__<parameter>`` sets that parameter of the named step; a key
            beginning with ``lookback_win`` also sets the ``lookback_win`` of the first
            step, and ``pred_win`` sets the first step's when it takes one. Every key
            not addressed to a step is set as an attribute of the ensembler.

        Returns
        -------
        self : LocalizedFlattenAutoEnsembler
            The ensembler itself.
        """
        return VASKTimeSeriesEstimator.set_params(self, **params)

    def name(self):
        """The name of the ensembler.

        Returns
        -------
        name : str
            "LocalizedFlattenAutoEnsembler".
        """
        return "LocalizedFlattenAutoEnsembler"
