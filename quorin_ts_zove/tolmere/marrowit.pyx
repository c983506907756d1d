# cython: boundscheck=True, wraparound=True
"""Forecast error metrics, time-ordered splits and initial-sample heuristics.

``TolMereUtils`` is a collection of class methods: percentage, absolute and
squared errors of a forecast, time-ordered train/test splits, the season
length of a series (through the season selector of the time-series core)
and the initial training sizes of the statistical models derived from it.
"""
import logging
import os
import warnings

from sklearn.exceptions import UndefinedMetricWarning
from sklearn.model_selection import TimeSeriesSplit, train_test_split
from sklearn.metrics import mean_absolute_error, mean_squared_error, r2_score
import numpy as np

logger = logging.getLogger(__name__)
logger.setLevel("WARNING")

# Sizes used by the initial-sample heuristics.
_BATS_BASE_MANY_SEASONS = 1000
_BATS_BASE_FEW_SEASONS = 2200
_BATS_MIN_SAMPLES = 8
_SIZE_CAP = 300000
_ARIMA_LAST_TRIAL = 4


def _import_core():
    """Import the time-series core with a lazily started engine.

    Returns the package object, or None when two attempts failed.
    """
    import importlib

    try:
        os.environ["ORLU_LAZY_JVM"] = "true"
        return importlib.import_module("quorin_ts_zove.deps.orlu")
    except Exception:
        print("Exception importing orlu")
    try:
        os.environ["ORLU_LAZY_JVM"] = "true"
        return importlib.import_module("quorin_ts_zove.deps.orlu")
    except Exception:
        print("Exception importing orlu twice")
    return None


def _flat_pair(y_true, y_pred):
    """Both series as new flat numpy arrays; series of different lengths raise ``ValueError``."""
    y_true = np.array(y_true).ravel()
    y_pred = np.array(y_pred).ravel()
    if y_true.shape != y_pred.shape:
        raise ValueError("series of different lengths")
    return y_true, y_pred


class TolMereUtils:
    """Metrics, splits and sizing heuristics for the statistical forecasters.

    All operations are class methods; the class is not instantiated.

    Parameters
    ----------
    None
        The class is not built.
    """

    debug = False

    @classmethod
    def ts_train_test_split(cls, X, y, ts_icol_loc=-1, test_size=0.2, random_state=None):
        """Split ``X`` in time order: the first rows train, the last rows test.

        The targets are ``X`` itself (``y`` is not used).  The test inputs are
        the time points of the test rows: their values in the time column
        ``ts_icol_loc[0]``, or their positions when ``ts_icol_loc`` is -1.
        With a time column, the test targets lose that column.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_columns)
            The series table, rows in time order.
        y : ignored
            Kept for callers; the targets are ``X``.
        ts_icol_loc : int or sequence of int, default=-1
            -1 for no time column; otherwise its first entry is the time column.
        test_size : float or int, default=0.2
            The share (float) or number (int) of the last rows that test, as
            scikit-learn's ``train_test_split`` takes it.
        random_state : int or None, default=None
            Passed on to ``train_test_split``; the split is not shuffled.

        Returns
        -------
        X_train : array-like
            The first rows of ``X``.
        X_test : list of list
            One ``[time point]`` per test row.
        y_train : array-like
            The first rows of ``X`` (the training targets).
        y_test : array-like
            The last rows of ``X``, without the time column when there is one.
        """
        y = X
        X_train, X_test, y_train, y_test = train_test_split(
            X, y, test_size=test_size, shuffle=False, random_state=random_state
        )
        if ts_icol_loc == -1:
            start = len(X_train)
            X_test = [[p] for p in range(start, start + len(X_test))]
        else:
            ts_loc = ts_icol_loc[0]
            X_test = np.asarray(X_test)
            X_test = [[v] for v in X_test[:, ts_loc]]
            y_test = np.delete(y_test, ts_loc, 1)
        return X_train, X_test, y_train, y_test

    @classmethod
    def mean_absolute_percentage_error(cls, y_true, y_pred):
        """Mean absolute percentage error in percent, or None when it cannot be computed.

        Both series are flattened; series of different lengths give None.
        A zero in ``y_true`` gives infinity (or NaN when the forecast is zero too).

        Parameters
        ----------
        y_true : array-like
            The observed values; flattened.
        y_pred : array-like
            The forecast values; flattened.

        Returns
        -------
        mape : float or None
            The mean of ``|y_true - y_pred| / |y_true|`` times 100, or None.
        """
        try:
            y_true, y_pred = _flat_pair(y_true, y_pred)
            with np.errstate(divide="ignore", invalid="ignore"):
                return np.mean(np.abs((y_true - y_pred) / y_true)) * 100
        except Exception:
            logger.debug("== Error in computing mean_absolute_percentage_error")
            return None

    @classmethod
    def adjusted_smape(cls, y_true, y_pred):
        """Symmetric percentage error with guarded denominators, NaN positions left out.

        Returns None when the flattened series differ in length.

        Parameters
        ----------
        y_true : array-like
            The observed values; flattened.
        y_pred : array-like
            The forecast values; flattened.

        Returns
        -------
        smape : float or None
            The mean over the positions that are not NaN of ``2 |y_true - y_pred| /
            (|y_true| + |y_pred|)`` (a denominator below 1e-12 counts as 1), times
            100; NaN when there is no such position; None for series of different
            lengths.
        """
        y_true = np.array(y_true).ravel()
        y_pred = np.array(y_pred).ravel()
        if len(y_true) != len(y_pred):
            logger.error("adjusted_smape computation error")
            logger.error("Size of Ground Truth and Predicted Values do not match!, returning None.")
            return None
        with np.errstate(invalid="ignore"):
            pred_diff = 2.0 * np.abs(y_true - y_pred)
            divide = np.abs(y_true) + np.abs(y_pred)
            divide[divide < 1e-12] = 1.0
            scores = np.asarray(pred_diff / divide, dtype=np.float64)
        if scores.size == 0 or np.all(np.isnan(scores)):
            return np.float64(np.nan)
        return np.nanmean(scores) * 100.0

    @classmethod
    def smape(cls, y_true, y_pred):
        """Plain symmetric percentage error in percent, or None when it cannot be computed.

        Series of different lengths give None; a position where both values
        are zero makes the result NaN.

        Parameters
        ----------
        y_true : array-like
            The observed values; flattened.
        y_pred : array-like
            The forecast values; flattened.

        Returns
        -------
        smape : float or None
            The mean of ``2 |y_true - y_pred| / (|y_true| + |y_pred|)`` times 100, or None.
        """
        try:
            y_true, y_pred = _flat_pair(y_true, y_pred)
            with np.errstate(divide="ignore", invalid="ignore"):
                return np.mean(np.abs(y_true - y_pred) / (np.abs(y_true) + np.abs(y_pred))) * 2 * 100
        except Exception:
            logger.debug("== Error in computing smape")
            return None

    @classmethod
    def ts_train_test_splits(cls, X, y=None, ts_icol_loc=-1, n_splits=2):
        """Growing-window splits in time order, one entry per fold in each of four lists.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_columns)
            The series table, rows in time order; sliced by rows.
        y : array-like, default=None
            The targets, sliced like ``X``; None means ``X``.
        ts_icol_loc : int or sequence of int, default=-1
            -1 for no time column; otherwise its first entry is the time column.
        n_splits : int, default=2
            The number of folds, as scikit-learn's ``TimeSeriesSplit`` takes it.

        Returns
        -------
        X_train_ary : list
            The training rows of ``X`` of every fold.
        X_test_ary : list of list of list
            The test time points of every fold, one ``[time point]`` per test row:
            the row positions, or the values of the time column.
        y_train_ary : list
            The training rows of ``y`` of every fold.
        y_test_ary : list
            The test rows of ``y`` of every fold; with a time column, as lists
            without that column.
        """
        if y is None:
            y = X
        X_train_ary = []
        y_train_ary = []
        X_test_ary = []
        y_test_ary = []
        tscv = TimeSeriesSplit(n_splits=n_splits)
        for train_index, test_index in tscv.split(X):
            if cls.debug:
                print("TRAIN:", train_index, "TEST:", test_index)
                logger.debug("TRAIN: %s TEST: %s", train_index, test_index)
            X_train = X[train_index[0]:train_index[-1] + 1]
            X_test = X[test_index[0]:test_index[-1] + 1]
            y_train = y[train_index[0]:train_index[-1] + 1]
            y_test = y[test_index[0]:test_index[-1] + 1]
            if ts_icol_loc == -1:
                X_test = [[i] for i in test_index]
                y_test_ary.append(y_test)
            else:
                ts_loc = ts_icol_loc[0]
                X_test = np.asarray(X_test)
                X_test = [[v] for v in X_test[:, ts_loc]]
                y_test = np.delete(y_test, ts_loc, 1)
                y_test_ary.append(y_test.tolist())
            X_train_ary.append(X_train)
            y_train_ary.append(y_train)
            X_test_ary.append(X_test)
        return X_train_ary, X_test_ary, y_train_ary, y_test_ary

    @classmethod
    def compute_metrics(cls, y_true, y_pred, verbose=False):
        """Return (MAE, MSE, R2, adjusted SMAPE) over the positions where neither value is NaN.

        Gives (None, None, None, None) when a series is missing, the counts
        differ or the metrics cannot be computed.

        Parameters
        ----------
        y_true : array-like or None
            The observed values; flattened.
        y_pred : array-like or None
            The forecast values; flattened.
        verbose : bool, default=False
            Also print the four metrics.

        Returns
        -------
        mae : float or None
            The mean absolute error.
        mse : float or None
            The mean squared error.
        r2 : float or None
            The coefficient of determination; 1.0 when every kept forecast is exact.
        smape : float or None
            The adjusted symmetric percentage error (``adjusted_smape``).
        """
        if y_true is None or y_pred is None:
            logger.warning("== Error in computing metrics, y_pred or y_true is None")
            return None, None, None, None
        y_true = np.array(y_true).ravel()
        y_pred = np.array(y_pred).ravel()
        if y_true.shape != y_pred.shape:
            logger.warning("== Error in computing metrics, y_pred and y_true are not in the same dimension")
            return None, None, None, None
        idx = ~np.isnan(y_true)
        y_true = y_true[idx]
        y_pred = y_pred[idx]
        idx = ~np.isnan(y_pred)
        y_true = y_true[idx]
        y_pred = y_pred[idx]
        try:
            mae = mean_absolute_error(y_true, y_pred)
            mse = mean_squared_error(y_true, y_pred)
            with warnings.catch_warnings():
                # a single kept position leaves R2 undefined; handled below
                warnings.simplefilter("ignore", UndefinedMetricWarning)
                r2 = r2_score(y_true, y_pred)
            if np.max(np.abs(y_pred - y_true)) < 1e-12:
                r2 = 1.0
            smape = TolMereUtils.adjusted_smape(y_true, y_pred)
        except Exception as e:
            print("== Error in computing metrics: ", e)
            return None, None, None, None
        if verbose:
            print("\n=== Evaluation metrics:")
            for label, value in (("MAE", mae), ("MSE", mse), ("R2", r2), ("SMAPE", smape)):
                print(" " + format(label, "20") + " : " + format(value, "10.2f"))
        return mae, mse, r2, smape

    @classmethod
    def get_bats_init_samples(cls, num_data_samples, all_seasson_lens):
        """Initial training size of a BATS model for a series of ``num_data_samples`` values.

        ``all_seasson_lens`` (season lengths or None) is sorted in place.

        Parameters
        ----------
        num_data_samples : int
            The length of the series.
        all_seasson_lens : list of int or None
            The season lengths found in the series, or None.

        Returns
        -------
        size : int
            The initial training size: the whole series when it is short, otherwise
            a size derived from the longest season, at most 300000.
        """
        n = num_data_samples
        base = _BATS_BASE_MANY_SEASONS
        if all_seasson_lens is None:
            return n if n <= base else base
        all_seasson_lens.sort()
        if len(all_seasson_lens) <= 1:
            base = _BATS_BASE_FEW_SEASONS
        if n <= base:
            return n
        if len(all_seasson_lens) == 0:
            # no season to size by: the base count
            return base
        longest = all_seasson_lens[-1]
        span = int(2 * longest) if int(2 * longest) < n else longest
        increment = int(n / np.log(n))
        size = base + increment
        if size >= n:
            size = n
        size = min(span, size)
        if base > size:
            size = base
        if len(all_seasson_lens) >= 2 and n > _BATS_BASE_FEW_SEASONS and size > _BATS_BASE_FEW_SEASONS:
            size = _BATS_BASE_FEW_SEASONS
        return _SIZE_CAP if size > _SIZE_CAP else size

    @classmethod
    def get_init_samples(cls, X, tm_context=None, init_perc=0.25, upper_limit=300, lower_limit=10):
        """Return (initial samples, samples per season, BATS initial samples, period).

        Parameters
        ----------
        X : array-like of float
            The series.
        tm_context : time-series core or None, default=None
            The core whose season selector finds the seasons; None imports it.
        init_perc : float, default=0.25
            The share of the series used without a season.
        upper_limit : int, default=300
            The most initial samples without a season.
        lower_limit : int, default=10
            The fewest initial samples.

        Returns
        -------
        samples : int
            Twice the period when a season is found, otherwise ``init_perc`` of the
            series length, kept within the limits (only ``lower_limit`` with a season).
        half : int
            Half of ``samples``, rounded down.
        bats : int
            ``get_bats_init_samples`` of the series, at least 8.
        period : int
            The longest season length, or -1 when none is found.
        """
        length = len(X)
        period, season_lens = cls.get_regular_season_periodicity(X=X, tm_context=tm_context)
        bats = cls.get_bats_init_samples(length, season_lens)
        if bats < _BATS_MIN_SAMPLES:
            bats = _BATS_MIN_SAMPLES
        if period != -1:
            samples = 2 * int(period)
            if samples < lower_limit:
                samples = lower_limit
        else:
            samples = int(length * init_perc)
            if samples < lower_limit:
                samples = lower_limit
            if samples > upper_limit:
                samples = upper_limit
        half = int(samples / 2)
        return samples, half, bats, period

    @classmethod
    def get_regular_season_periodicity(cls, X, tm_context=None, sub_season_percent_delta=0.0, max_num_seasons=2):
        """Return (longest season length, season lengths) found by the core's season selector.

        The period is -1 when no season is found; the season lengths are then
        None, or the list the selector returned.  With ``tm_context`` None the
        time-series core is imported (with ``ORLU_LAZY_JVM`` set to "true").

        Parameters
        ----------
        X : array-like of float
            The series.
        tm_context : time-series core or None, default=None
            The core whose season selector finds the seasons; None imports it.
        sub_season_percent_delta : float, default=0.0
            Passed on to the core's season selector.
        max_num_seasons : int, default=2
            The most season lengths to find.

        Returns
        -------
        period : int
            The longest season length, or -1.
        season_lens : list of int or None
            The season lengths found, sorted; None when the selector could not run.
        """
        period = -1
        season_lens = None
        try:
            if tm_context is None:
                tm_context = _import_core()
                if tm_context is None:
                    raise ImportError("the time-series core could not be imported")
            selector = tm_context.forecasters.season_selector(sub_season_percent_delta)
            season_lens = selector.get_multi_season_length(max_num_seasons, X)
            season_lens.sort()
            period = season_lens[-1]
        except Exception:
            logger.warning("Cannot find seasons")
        return period, season_lens

    @classmethod
    def get_arima_init_size(cls, trial_ind, data_len):
        """Minimum training size of ARIMA attempt ``trial_ind`` (0 to 4; -1 for the last).

        Parameters
        ----------
        trial_ind : int
            The attempt, 0 to 4.
        data_len : int
            The length of the series.

        Returns
        -------
        size : int
            The series length (at most 300000) less a quarter of it per attempt;
            -1 for attempt 4.
        """
        capped = data_len if data_len <= _SIZE_CAP else _SIZE_CAP
        if trial_ind == _ARIMA_LAST_TRIAL:
            return -1
        return capped - int(trial_ind * capped / 4)
