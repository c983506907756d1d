# cython: annotation_typing=False
"""Multivariate trend-to-residual forecaster: one ``Quandrel`` per target column.

``Vollantis`` keeps one trend-to-residual model per entry of ``target_columns``
(``trained_models[k]`` belongs to ``target_columns[k]``).  Each model sees its
target column first, followed by the exogenous columns (the feature columns
that are not targets).  The per-target work runs one model after another, or as
one joblib task per target column when ``n_jobs`` exceeds 1; the sliding-window
predictions always run through the joblib map (in the calling process for one
worker).  The answers are stacked with one column per target, in
``target_columns`` order.
"""
import pandas as pd
import numpy as np
from sklearn.base import BaseEstimator
from quorin_ts_zove.vask.estimators.time_series.models.base import VASKTimeSeriesForecaster
from quorin_ts_zove.vask.estimators.time_series.models.Quandrel import Quandrel
from sklearn.base import clone
from sklearn.utils import check_array
from sklearn.exceptions import NotFittedError
from joblib import Parallel, delayed
from multiprocessing import cpu_count
from quorin_ts_zove.utils.messages.messages import Messages  # no-cython-lint (bound at load)
from quorin_ts_zove._messages import message_error
from quorin_ts_zove.utils.score import Score
from quorin_ts_zove.utils._earlier_state import EarlierState
from typing import List

from quorin_ts_zove._compat import check_array_finite_kwarg
import copy as _copy


def _task_forecaster(forecaster, idx):
    """The forecaster that runs the task of target position ``idx``.

    With one worker the tasks run in the calling process on the forecaster
    itself.  With more, every task is pickled into a worker process; it is
    given a shallow copy that holds only its own model (at position ``idx``;
    the other positions hold None) and no earlier sliding-window results, so
    a task carries one model instead of all of them.
    """
    if forecaster.n_jobs <= 1:
        return forecaster
    view = _copy.copy(forecaster)
    view.__dict__.pop("ret_ans", None)
    models = [None] * len(forecaster.trained_models)
    models[idx] = forecaster.trained_models[idx]
    view.trained_models = models
    return view


class _ColumnOutOfRange(IndexError, ValueError):
    """A column index beyond the table: an IndexError, and a ValueError of the input as scikit-learn has it."""


def _table(X):
    """Rows of X as a numpy array (data frames and series included); a series is one column."""
    if X is None:
        return None
    if isinstance(X, (pd.DataFrame, pd.Series)):
        X = X.to_numpy()
    X = np.asarray(X)
    if X.ndim == 1:
        X = X.reshape(-1, 1)
    return X


def _target_columns(results):
    """The forecasts of the target models as one table: a column per target, in target order."""
    if len(results) == 0:
        raise ValueError("The forecaster has no target columns: there is nothing to forecast.")
    if len(results) > 1:
        running = np.hstack([np.asarray(r).reshape(-1, 1) for r in results])
    else:
        running = np.asarray(results[0])
    return running.flatten().reshape(-1, len(results))


class Vollantis(BaseEstimator, VASKTimeSeriesForecaster):
    """Multivariate Trend-to-Residual Forecaster: one trend-to-residual model per target.

    Parameters
    ----------
    target_columns : list of int
        Indices of the target columns.
    trend : str, default Linear
        The trend model: Linear, Poly or Mean.
    residual : str, default Linear
        The residual model: Linear, Difference or GeneralizedMean.
    lookback_win : int or str, default auto
        The look-back window; auto lets every per-target model find its own.
    prediction_win : int, default 12
        The look-ahead window.
    n_jobs : int, default -1
        The number of jobs; -1 is the processor count minus one.  The count
        is at least 1 and at most the number of target columns.

    Raises
    ------
    Exception
        With the catalogue text when the look-back window is neither "auto" nor an
        integer, or ``X`` holds missing values; when a target column is not among the
        feature columns.
    ValueError
        When the forecaster has no target columns.
    sklearn.exceptions.NotFittedError
        When a prediction is asked of an unfitted forecaster.

    Examples
    --------
    >>> import numpy as np
    >>> t = np.arange(100.0)
    >>> X = np.column_stack([2.0 + 0.5 * t, 10.0 - 0.25 * t])
    >>> model = Vollantis(target_columns=[0, 1], lookback_win=8, prediction_win=3, n_jobs=1).fit(X)
    >>> np.round(model.predict(), 6)
    array([[ 52.  , -15.  ],
           [ 52.5 , -15.25],
           [ 53.  , -15.5 ]])
    """

    def __init__(self, time_column=-1, feature_columns=None, target_columns=[0], trend="Linear",  # no-cython-lint
                 residual="Linear", lookback_win="auto", prediction_win=12, n_jobs=-1):
        """The parameters of the class docstring, and two more.

        Parameters
        ----------
        time_column : int, default -1
            Index of the time column, -1 for none; stored, not read by the models.
        feature_columns : list of int or None, default None
            Column indices of the model inputs (the targets and the exogenous columns);
            None fits and forecasts every target from its own column alone.
        """
        self.time_column = time_column
        self.feature_columns = feature_columns
        self.target_columns = target_columns
        self.trained_models = []
        self.trend = trend
        self.residual = residual
        if (isinstance(lookback_win, str) and lookback_win == "auto") or isinstance(lookback_win, int):
            self.lookback_window = lookback_win
        else:
            raise message_error("QUORINTSLIBS0086E")
        self.prediction_win = prediction_win
        self.base_model = Quandrel(trend=self.trend, residual=self.residual,
                                   lookback_win=self.lookback_window,
                                   prediction_win=self.prediction_win)
        if n_jobs == -1:
            n_jobs = cpu_count() - 1
        if n_jobs < 1:
            n_jobs = 1
        n_jobs = min(n_jobs, len(target_columns))
        self.n_jobs = n_jobs

    def _adjust_indices(self, target_columns: List[int] = [], feature_columns: List[int] = []):  # no-cython-lint
        """Re-point the target and feature columns (not on an exogenous forecaster)."""
        if self.is_exogenous_pipeline_:
            raise RuntimeError("Should not call adjust_indices on an exogenous pipeline")
        self.target_columns = target_columns
        self.feature_columns = feature_columns

    def __setstate__(self, state):
        super(Vollantis, self).__setstate__(state)
        if not hasattr(self, "feature_columns"):
            self.feature_columns = None
        if not hasattr(self, "time_column"):
            self.time_column = -1

    def _check_meta_data(self):
        if not set(self.target_columns).issubset(set(self.feature_columns)):
            raise Exception("1 or more `target_col_index` are not present in `feature_col_index`")

    @property
    def lookback_win(self):
        return self.lookback_window

    @lookback_win.setter
    def lookback_win(self, value):
        # the constructor's parameter: set_params(lookback_win=...) sets the look-back; a value
        # refused is a ValueError (and, as every catalogue error, an Exception) and changes nothing
        if not ((isinstance(value, str) and value == "auto") or isinstance(value, int)):
            raise message_error("QUORINTSLIBS0086E", cls=ValueError)
        self.lookback_window = value

    def _check_fitted(self):
        # (without target columns there is nothing to fit: the callers say so themselves)
        if len(getattr(self, "trained_models", [])) == 0 and len(self.target_columns) > 0:
            raise NotFittedError(
                "This Vollantis instance is not fitted yet. Call 'fit' with appropriate "
                "arguments before using this estimator.")

    @property
    def lookback_window(self):
        """The effective look-back: the setting, or after an automatic fit the largest per-target one."""
        if not hasattr(self, "lookback_window_"):
            # stored before the look-back setting was kept: automatic
            self.lookback_window_ = "auto"
            self.is_auto_lookback_win_ = True
        if self.is_auto_lookback_win_:
            # models whose fit has not resolved their look-back yet (a fit that
            # failed part-way) still read "auto" and are left out
            resolved = [model.i_lookback_win for model in self.trained_models
                        if not isinstance(model.i_lookback_win, str)]
            if len(resolved) > 0:
                return max(resolved)
            return self.lookback_window_
        if isinstance(self.lookback_window_, int):
            return self.lookback_window_
        raise message_error("QUORINTSLIBS0086E")

    @lookback_window.setter
    def lookback_window(self, value):
        self.is_auto_lookback_win_ = isinstance(value, str) and value == "auto"
        self.lookback_window_ = value

    def name(self):
        """The name of the forecaster.

        Returns
        -------
        name : str
            "Vollantis".
        """
        return "Vollantis"

    def _get_exogenous_cols(self):
        """The feature columns that are not target columns, in feature order (repeats kept)."""
        return [c for c in self.feature_columns if c not in self.target_columns]

    # Every per-target operation below runs as one task per entry of
    # ``target_columns`` (task k: the model ``trained_models[k]`` on the columns
    # [target_columns[k]] + exogenous columns of X), through joblib ``Parallel``
    # with ``n_jobs`` workers; the results come back in task order.  With more
    # than one worker each task works on its own copy of the forecaster.

    def _fit_single_model(self, X, idx, i):
        model = self.trained_models[idx]
        model.fit(X[:, i])
        return model

    def _parallel_fit(self, X, y=None):
        exogenous_cols = self._get_exogenous_cols() if self.feature_columns is not None else []
        models = Parallel(n_jobs=self.n_jobs)(
            delayed(_task_forecaster(self, k)._fit_single_model)(X, k, [c] + exogenous_cols)
            for k, c in enumerate(self.target_columns))
        # the fitted copies replace the models only when every task has succeeded
        self.trained_models = models

    def _sequential_fit(self, X, y=None):
        exogenous_cols = self._get_exogenous_cols() if self.feature_columns is not None else []
        for k, c in enumerate(self.target_columns):
            self.trained_models[k].fit(X[:, [c] + exogenous_cols])

    def _new_models(self):
        """One unfitted model per target column, from the current parameters."""
        setting = getattr(self, "lookback_window_", "auto")
        if self.feature_columns is not None:
            exogenous_cols = self._get_exogenous_cols()
            if len(exogenous_cols) == 0:
                positions = [0]
            else:
                positions = list(range(len(exogenous_cols) + 1))
            return [Quandrel(trend=self.trend, target_columns=[0], feature_columns=list(positions),
                             residual=self.residual, lookback_win=setting,
                             prediction_win=self.prediction_win)
                    for _ in self.target_columns]
        self.base_model = Quandrel(trend=self.trend, residual=self.residual, lookback_win=setting,
                                   prediction_win=self.prediction_win)
        return [clone(self.base_model) for _ in self.target_columns]

    def fit(self, X, y=None):
        """Fit one trend-to-residual model per target column; returns the forecaster.

        The first fit creates the models; later fits refit the same number of
        models on the new X.  ``y`` is ignored.

        Parameters
        ----------
        X : array-like of shape (n_rows,) or (n_rows, n_columns)
            The training rows in time order (one dimension is one column); it must hold
            every column of ``target_columns`` and ``feature_columns``. Missing values
            are allowed, infinite ones are not.
        y : ignored, default=None
            Accepted for pipelines; not used.

        Returns
        -------
        self : Vollantis
        """
        if self.feature_columns is not None:
            self._check_meta_data()
        # sparse, complex, empty and non-numeric tables are refused with scikit-learn's errors
        X = _table(check_array(X, dtype="numeric", ensure_2d=False, **check_array_finite_kwarg(True, allow_inf=True)))
        used = list(self.target_columns) + list(self.feature_columns or [])
        if len(used) > 0 and max(used) >= X.shape[1]:
            raise _ColumnOutOfRange("X has {} feature(s) (columns), but the forecaster reads column {}"
                                    .format(X.shape[1], max(used)))
        # Every fit builds its models from the parameters as they are now (set_params
        # included); they replace the fitted ones only when all of them are fitted.
        earlier = EarlierState(self)
        try:
            self.trained_models = self._new_models()
            if self.n_jobs > 1:
                self._parallel_fit(X)
            else:
                self._sequential_fit(X)
        except BaseException:
            earlier.restore()
            raise
        self.n_features_in_ = X.shape[1]
        return self

    def __sklearn_is_fitted__(self):
        return len(getattr(self, "trained_models", [])) > 0

    def _sequential_predict(self, X=None, supporting_features=None):
        exogenous_cols = self._get_exogenous_cols() if self.feature_columns is not None else []
        pred_args = {"supporting_features": supporting_features} if self.feature_columns is not None else {}
        results = []
        for k, c in enumerate(self.target_columns):
            if X is None:
                results.append(self.trained_models[k].predict(**pred_args))
            else:
                index = [c] + exogenous_cols
                try:
                    model = self.trained_models[k]
                    result = model.predict(X=X[:, index], **pred_args)
                except Exception as error:
                    raise message_error("QUORINTSLIBS0055E", str(error))
                results.append(result)
        return _target_columns(results)

    def _predict(self, X, idx, index, supporting_features=None):
        pred_args = {"supporting_features": supporting_features} if self.feature_columns is not None else {}
        if X is None:
            return self.trained_models[idx].predict(**pred_args)
        return self.trained_models[idx].predict(X=X[:, index], **pred_args)

    def _parallel_predict(self, X=None, supporting_features=None):
        exogenous_cols = self._get_exogenous_cols() if self.feature_columns is not None else []
        pred_args = {"supporting_features": supporting_features} if self.feature_columns is not None else {}
        results = Parallel(n_jobs=self.n_jobs)(
            delayed(_task_forecaster(self, k)._predict)(X, k, [c] + exogenous_cols, **pred_args)
            for k, c in enumerate(self.target_columns))
        return _target_columns(results)

    def predict(self, X=None, supporting_features=None, prediction_type=None):
        """Forecast ``prediction_win`` steps of every target: one row per step, one column per target.

        ``X`` holds recent rows that follow the training rows (None: forecast
        after the training rows); ``supporting_features`` the future values of
        the exogenous columns, one row per step.  ``prediction_type``
        "sliding_window" (any letter case) predicts from every window position
        of ``X`` instead.

        Parameters
        ----------
        X : array-like or None, default=None
            Recent rows that follow the training rows, with its columns; missing values
            raise. None forecasts after the training rows.
        supporting_features : array-like or None, default=None
            Future values of the exogenous columns, one row per step; passed on only
            when ``feature_columns`` is set.
        prediction_type : str or None, default=None
            "forecast" or "sliding_window", in any letter case; None forecasts. Any
            other value raises.

        Returns
        -------
        ndarray of shape (prediction_win, len(target_columns))
        """
        self._check_fitted()
        if X is not None:
            X = check_array(_table(X), dtype=np.float64, ensure_2d=False, ensure_min_samples=0,
                            **check_array_finite_kwarg(True, allow_inf=True))
            if np.count_nonzero(np.isnan(X)) > 0:
                raise message_error("QUORINTSLIBS0067E")
        if prediction_type is not None:
            if prediction_type.lower() == Score.PREDICT_SLIDING_WINDOW:
                if self.prediction_win == 1:
                    return self.predict_sliding_window(X)
                elif self.prediction_win > 1:
                    return self.predict_multi_step_sliding_window(X, self.prediction_win)
                raise message_error("QUORINTSLIBS0046E", prediction_type)
            elif prediction_type.lower() != Score.PREDICT_FORECAST:
                raise message_error("QUORINTSLIBS0046E", prediction_type)
        pred_args = {"supporting_features": supporting_features} if self.feature_columns is not None else {}
        if self.n_jobs > 1:
            return self._parallel_predict(X=X, **pred_args)
        return self._sequential_predict(X=X, **pred_args)

    def _predict_single_model(self, X, idx, i):
        return self.trained_models[idx].predict_sliding_window(X[:, i].reshape(-1, len(i)))

    def _parallel_predict_sliding_window(self, X):
        exogenous_cols = self._get_exogenous_cols() if self.feature_columns is not None else []
        self.ret_ans = Parallel(n_jobs=self.n_jobs)(
            delayed(_task_forecaster(self, k)._predict_single_model)(X, k, [c] + exogenous_cols)
            for k, c in enumerate(self.target_columns))
        if len(self.ret_ans) == 0:
            raise ValueError("The forecaster has no target columns: there is nothing to predict.")
        return np.column_stack([np.asarray(r, dtype=float).ravel() for r in self.ret_ans])

    def predict_sliding_window(self, X):
        """One-step prediction from every window position of ``X``: one column per target.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_columns)
            New rows of the table; each target's model reads its column and the
            exogenous columns.

        Returns
        -------
        ndarray of shape (n_positions, n_targets)
            Each target's ``predict_sliding_window`` of its column, side by side.
        """
        self._check_fitted()
        X = _table(X)
        result = self._parallel_predict_sliding_window(X)
        # the width is the number of per-target results
        return result.reshape(-1, len(self.ret_ans))

    def _predict_single_multi_step_model(self, X, idx, i, prediction_win):
        return self.trained_models[idx].predict_multi_step_sliding_window(X[:, i], prediction_win)

    def _parallel_predict_multi_step_sliding_window(self, X, prediction_win):
        exogenous_cols = self._get_exogenous_cols() if self.feature_columns is not None else []
        self.ret_ans = Parallel(n_jobs=self.n_jobs)(
            delayed(_task_forecaster(self, k)._predict_single_multi_step_model)(
                X, k, [c] + exogenous_cols, prediction_win)
            for k, c in enumerate(self.target_columns))
        if len(self.ret_ans) == 0:
            raise ValueError("The forecaster has no target columns: there is nothing to predict.")
        n = len(self.ret_ans)
        R = np.asarray(self.ret_ans[0]).shape[0]
        out = np.empty((R, prediction_win * n), dtype=float)
        if R > 0 and prediction_win > 0:
            blocks = []
            for t, res in enumerate(self.ret_ans):
                res = np.asarray(res)
                if res.ndim != 2 or res.shape[0] < R or res.shape[1] < prediction_win:
                    raise IndexError(
                        "the sliding-window result of target position %d has shape %s: %d rows of "
                        "%d steps are needed" % (t, res.shape, R, prediction_win))
                blocks.append(res[:R, :prediction_win])
            # column s * n + t of row r: step s of target t from window position r
            out.reshape(R, prediction_win, n)[...] = np.stack(blocks, axis=2)
        return out

    def predict_multi_step_sliding_window(self, X, prediction_win):
        """``prediction_win`` steps from every window position of ``X``.

        Each window position gives ``prediction_win`` consecutive rows (one per
        step) of one column per target.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_columns)
            New rows of the table.
        prediction_win : int
            Steps predicted from each position.

        Returns
        -------
        ndarray of shape (n_positions * prediction_win, n_targets)
            Position after position, each step's row of every target's prediction.
        """
        self._check_fitted()
        X = _table(X)
        result = self._parallel_predict_multi_step_sliding_window(X, prediction_win)
        return result.reshape(-1, len(self.ret_ans))

    def predict_proba(self, X=None):
        """95 percent prediction bounds: an array (steps, targets, 2), lower then upper bound.

        Parameters
        ----------
        X : array-like or None, default=None
            Recent rows that follow the training rows, with its columns; None gives the
            bounds after the training rows.

        Returns
        -------
        ndarray of shape (prediction_win, targets, 2)
            The bounds of each target's model, after ``X`` when it is given.
        """
        self._check_fitted()
        X = _table(X)
        if self.n_jobs > 1:
            return self._parallel_predict_proba(X)
        return self._sequential_predict_proba(X)

    def _sequential_predict_proba(self, X=None):
        block = None
        for k, c in enumerate(self.target_columns):
            if X is None:
                interval = self.trained_models[k].predict_interval()
            else:
                interval = self.trained_models[k].predict_interval(X[:, c].reshape(-1, 1))
            interval = np.asarray(interval).reshape(-1, 1, 2)
            block = interval if block is None else np.hstack((block, interval))
        if block is None:
            raise ValueError("The forecaster has no target columns: there is no interval to give.")
        return block

    def _predict_proba(self, X, idx, index):
        if X is None:
            return self.trained_models[idx].predict_interval()
        return self.trained_models[idx].predict_interval(X[:, index].reshape(-1, 1))

    def _parallel_predict_proba(self, X=None):
        intervals = Parallel(n_jobs=self.n_jobs)(
            delayed(_task_forecaster(self, k)._predict_proba)(X, k, c) for k, c in enumerate(self.target_columns))
        block = None
        for interval in intervals:
            interval = np.asarray(interval).reshape(-1, 1, 2)
            block = interval if block is None else np.hstack((block, interval))
        if block is None:
            raise ValueError("The forecaster has no target columns: there is no interval to give.")
        return block

    @property
    def is_exogenous_pipeline_(self):
        return (self.feature_columns is not None
                and len(self.feature_columns) != len(self.target_columns)
                and set(self.target_columns).issubset(set(self.feature_columns)))

    @property
    def is_future_exogenous_pipeline_(self):
        return self.is_exogenous_pipeline_
