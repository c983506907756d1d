# cython: annotation_typing=False
"""Trend-to-residual forecaster of one series, with its small trend and residual models.

``Quandrel`` fits a trend model on an artificial time index 0, 1, 2, ... and a
residual model that predicts the next trend residual from the last L residuals
(newest first) and the next step's exogenous values.  It forecasts a horizon
after its stored series or after given observations, predicts one or several
steps from every position of a batch of new observations without refitting,
appends single observations to its stored series and gives prediction
intervals.

The trend models (``MeanEstimator``, ``PolyEstimator``, ``TrendEstimator``,
and the separate ``FourierTermEstimator``) and the residual regressors
(``GeneralizedDifferenceRegressor``, ``GeneralizedMeanRegressor``) are plain
scikit-learn style estimators.
"""
import contextlib

import numpy as np
import pandas as pd
from scipy.stats import norm
from sklearn.base import BaseEstimator
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression
from sklearn.utils.validation import check_array, check_consistent_length, check_is_fitted

from quorin_ts_zove.utils.messages.messages import Messages  # no-cython-lint (bound at load)
from quorin_ts_zove._compat import check_array_finite_kwarg, validate_data
from quorin_ts_zove._messages import message_error
from quorin_ts_zove.utils._earlier_state import EarlierState
from quorin_ts_zove.vask.estimators.time_series.models.base import VASKTimeSeriesForecaster


# ---------------------------------------------------------------------------
# Trend models
# ---------------------------------------------------------------------------

def _inner_is_fitted(model):
    """Whether the regressor a model wraps has been fitted (scikit-learn's test)."""
    try:
        check_is_fitted(model)
    except (NotFittedError, TypeError):
        return False
    return True


@contextlib.contextmanager
def _kept_on_failure(owner, model):
    """Around a fit of ``owner`` that trains ``model`` (a regressor it holds) in place.

    If the fit fails, ``model`` gets its earlier attributes back, one by one, and
    ``owner`` its own; the fit's own error goes through.
    """
    earlier = EarlierState(owner, trained=[model])
    try:
        yield
    except BaseException:
        earlier.restore()
        raise


def _time_values(x, **kwargs):
    """Time values of any shape as float64, refused as scikit-learn refuses input."""
    return check_array(x, ensure_2d=False, allow_nd=True, dtype=np.float64, **kwargs)


class MeanEstimator(BaseEstimator):
    """Constant trend: the mean level of the signal.

    Parameters
    ----------
    time_column, feature_columns, target_columns : list of int, default [0]
        Column settings the forecaster hands to its components; kept, not read.
    """

    def __init__(self, time_column=[0], feature_columns=[0], target_columns=[0]):  # no-cython-lint
        self.time_column = time_column
        self.feature_columns = feature_columns
        self.target_columns = target_columns

    def fit(self, x, y=None):
        """Keep in ``z`` the mean of the signal ``y``; without ``y``, the mean of ``x``.

        Parameters
        ----------
        x : array-like of shape (n, k)
            The time index (or, without ``y``, the values to average).
        y : array-like of shape (n,), default=None
            The signal, one value per row of ``x``, finite.

        The forecaster fits its trend on the time index against the signal, so
        the constant trend is the signal's mean level.

        Returns
        -------
        self : MeanEstimator
            The fitted estimator.
        """
        x = validate_data(self, x, dtype=np.float64)
        if y is None:
            self.z = np.mean(x)
        else:
            # a signal with gaps gives no level (the forecaster then finds no usable rows)
            y = check_array(y, ensure_2d=False, dtype=np.float64, input_name="y",
                            **check_array_finite_kwarg(True))
            check_consistent_length(x, y)
            self.z = np.mean(y)
        return self

    def predict(self, x):
        """One value ``z`` per row of ``x``.

        Parameters
        ----------
        x : array-like of shape (n, k)
            Rows with the column count seen at fitting; only their number is used.

        Returns
        -------
        trend : ndarray of shape (len(x),)
            The mean level, once per row.
        """
        check_is_fitted(self, "z")
        x = validate_data(self, x, dtype=np.float64, reset=False)
        return np.full(x.shape[0], self.z, dtype=float)


class PolyEstimator(BaseEstimator):
    """Polynomial trend of the time value, fitted by least squares.

    Parameters
    ----------
    time_column, feature_columns, target_columns : list of int, default [0]
        Column settings the forecaster hands to its components; kept, not read.
    degree : int, default 2
        Degree of the polynomial.
    """

    def __init__(self, time_column=[0], feature_columns=[0], target_columns=[0], degree=2):  # no-cython-lint
        self.time_column = time_column
        self.feature_columns = feature_columns
        self.target_columns = target_columns
        self.degree = degree

    def fit(self, x, y):
        """Fit a polynomial of ``degree`` to the values of ``x`` (row order) and ``y``.

        Parameters
        ----------
        x : array-like
            The time values, of any shape (taken in row order).
        y : array-like of shape (x.size,)
            The signal, one value per time value.

        Returns
        -------
        self : PolyEstimator
            The fitted estimator.
        """
        values = _time_values(x).flatten().tolist()
        y = check_array(y, ensure_2d=False, dtype=np.float64, input_name="y")
        self.base_model = np.poly1d(np.polyfit(values, y, self.degree))
        return self

    def __sklearn_is_fitted__(self):
        return "base_model" in vars(self)

    def predict(self, x):
        """The polynomial at every value of ``x``, in row order.

        Parameters
        ----------
        x : array-like
            The time values, of any shape (taken in row order).

        Returns
        -------
        trend : ndarray of shape (x.size,)
            The polynomial's values.
        """
        check_is_fitted(self)
        return self.base_model(_time_values(x, ensure_min_samples=0).flatten().tolist())


class TrendEstimator(BaseEstimator):
    """Trend given by any regressor of the time value, a linear regression by default.

    Parameters
    ----------
    time_column, feature_columns, target_columns : list of int, default [0]
        Column settings the forecaster hands to its components; kept, not read.
    base_model : regressor or None, default None
        The regressor of the time value (None: a new ``LinearRegression()``); fitted in place.
    """

    def __init__(self, time_column=[0], feature_columns=[0], target_columns=[0], base_model=None):  # no-cython-lint
        self.time_column = time_column
        self.feature_columns = feature_columns
        self.target_columns = target_columns
        # every instance built without a regressor owns a new one
        self.base_model = LinearRegression() if base_model is None else base_model

    def fit(self, x, y):
        """Fit ``base_model`` on the time values ``x`` and the signal ``y``.

        Parameters
        ----------
        x : array-like of shape (n, k)
            The time values, as ``base_model.fit`` takes them.
        y : array-like of shape (n,)
            The signal, one value per row of ``x``.

        Returns
        -------
        self : TrendEstimator
            The fitted estimator.
        """
        with _kept_on_failure(self, self.base_model):
            self.base_model.fit(x, y)
            shape = np.shape(x)
            if len(shape) == 2:
                self.n_features_in_ = shape[1]
        return self

    def __sklearn_is_fitted__(self):
        return _inner_is_fitted(self.base_model)

    def predict(self, x):
        """The trend at the time values ``x``.

        Parameters
        ----------
        x : array-like of shape (n, k)
            The time values, as ``base_model.predict`` takes them.

        Returns
        -------
        trend : ndarray
            ``base_model.predict(x)``.
        """
        return self.base_model.predict(x)


class FourierTermEstimator(BaseEstimator):
    """Sine and cosine terms of the time value for the frequencies 1/period ... terms/period.

    Parameters
    ----------
    period : int
        Length of the season in time steps.
    time_column, feature_columns, target_columns : list of int, default [0]
        Column settings the forecaster hands to its components; kept, not read.
    terms : int, default 3
        Frequencies, at most ``period``.
    """

    def __init__(self, period, time_column=[0], feature_columns=[0], target_columns=[0], terms=3):  # no-cython-lint
        self.time_column = time_column
        self.feature_columns = feature_columns
        self.target_columns = target_columns
        self.period = period
        self.terms = terms

    def _get_feature_names(self):
        names = []
        for i in range(self.total_dims_):
            names.append("Four_" + ("S" if i % 2 == 0 else "C") + str(self.period) + "-" + str(i // 2))
        return names

    def fit(self, x=None, y=None):
        """Set the frequencies; ``terms`` is lowered to ``period`` when it is greater.

        Parameters
        ----------
        x : array-like, default=None
            Time values of any shape, only checked (a two-dimensional one records its
            column count); None checks nothing.
        y : ignored, default=None
            Accepted for pipelines; not used.

        Returns
        -------
        self : FourierTermEstimator
            The fitted estimator.
        """
        if x is not None:
            # time values of any shape; refused only as scikit-learn refuses input
            x = _time_values(x)
            if x.ndim == 2:
                self.n_features_in_ = x.shape[1]
        if self.terms > self.period:
            self.terms = self.period
        self.p_ = ((np.arange(self.terms) + 1) / self.period).astype(np.float64)
        self.total_dims_ = 2 * len(self.p_)
        self.feature_names_ = self._get_feature_names()
        return self

    def predict(self, x):
        """sin and cos of 2*pi*p*x for every frequency p, term axis last.

        Parameters
        ----------
        x : array-like
            The time values, of any shape (taken in row order).

        Returns
        -------
        terms : ndarray
            For ``x`` of n values, shape (n, 2 * terms): the sine and cosine of every
            frequency, alternating.
        """
        check_is_fitted(self, "p_")
        x = _time_values(x, ensure_min_samples=0)
        terms = []
        for p in self.p_:
            terms.append(np.sin(((np.pi * 2) * p) * x))
            terms.append(np.cos(((np.pi * 2) * p) * x))
        return np.array(terms).T


# ---------------------------------------------------------------------------
# Residual regressors
# ---------------------------------------------------------------------------

def _neighbour_differences(x):
    """Each column minus its right-hand neighbour: w-1 columns for w."""
    return x[:, :-1] - x[:, 1:]


class GeneralizedDifferenceRegressor(BaseEstimator):
    """Regress the next change on the changes within the window; add it to the newest value.

    Parameters
    ----------
    time_column, feature_columns, target_columns : list of int, default [0]
        Column settings the forecaster hands to its components; kept, not read.
    model : regressor or None, default None
        The regressor of the changes (None: a new ``LinearRegression()``); fitted in place.
    """

    def __init__(self, time_column=[0], feature_columns=[0], target_columns=[0], model=None):  # no-cython-lint
        self.time_column = time_column
        self.feature_columns = feature_columns
        self.target_columns = target_columns
        self.model = LinearRegression() if model is None else model

    def fit(self, x, y):
        """Fit ``model`` on the neighbour differences of ``x`` against y minus column 0.

        Parameters
        ----------
        x : array-like of shape (n_windows, window)
            Window rows, newest value in column 0; at least two columns.
        y : array-like of shape (n_windows,)
            The next value after every window.

        The caller's ``x`` is left as it is.

        Returns
        -------
        self : GeneralizedDifferenceRegressor
            The fitted estimator.
        """
        # at least two columns: the differences of one column would be no column at all
        with _kept_on_failure(self, self.model):
            x, y = validate_data(self, x, y, ensure_min_features=2, y_numeric=True, finite=False)
            target = y - x[:, 0]
            self.model.fit(_neighbour_differences(x), target)
        return self

    def __sklearn_is_fitted__(self):
        return _inner_is_fitted(self.model)

    def predict(self, x):
        """The predicted change of every window added to its column 0.

        Parameters
        ----------
        x : array-like of shape (n_windows, window)
            Window rows with the column count seen at fitting, newest value in column 0.

        Returns
        -------
        y_pred : ndarray of shape (n_windows,)
            One prediction per row of ``x``.
        """
        x = validate_data(self, x, reset=False, finite=False)
        return self.model.predict(_neighbour_differences(x)) + x[:, 0]


def _with_row_means(x):
    x = np.asarray(x)
    return np.hstack([x, np.mean(x, axis=1).reshape(-1, 1)])


class GeneralizedMeanRegressor(BaseEstimator):
    """Regress on the window widened by its row mean.

    Parameters
    ----------
    time_column, feature_columns, target_columns : list of int, default [0]
        Column settings the forecaster hands to its components; kept, not read.
    model : regressor or None, default None
        The regressor (None: a new ``LinearRegression()``); fitted in place.
    """

    def __init__(self, time_column=[0], feature_columns=[0], target_columns=[0], model=None):  # no-cython-lint
        self.time_column = time_column
        self.feature_columns = feature_columns
        self.target_columns = target_columns
        self.model = LinearRegression() if model is None else model

    def fit(self, x, y):
        """Fit ``model`` on the rows of ``x`` with their mean appended.

        Parameters
        ----------
        x : array-like of shape (n_windows, window)
            Window rows.
        y : array-like of shape (n_windows,)
            The target of every window.

        Returns
        -------
        self : GeneralizedMeanRegressor
            The fitted estimator.
        """
        with _kept_on_failure(self, self.model):
            x, y = validate_data(self, x, y, y_numeric=True, finite=False)
            self.model.fit(_with_row_means(x), y)
        return self

    def __sklearn_is_fitted__(self):
        return _inner_is_fitted(self.model)

    def predict(self, x):
        """``model``'s predictions for the rows of ``x`` with their mean appended.

        Parameters
        ----------
        x : array-like of shape (n_windows, window)
            Window rows with the column count seen at fitting.

        Returns
        -------
        y_pred : ndarray
            One prediction per row of ``x``.
        """
        x = validate_data(self, x, reset=False, finite=False)
        return self.model.predict(_with_row_means(x))


# ---------------------------------------------------------------------------
# Trend-to-residual forecaster
# ---------------------------------------------------------------------------

def _column_difference(columns, excluded):
    """The entries of ``columns`` that are not in ``excluded``, once each, in their order."""
    out = []
    for c in columns:
        if c not in excluded and c not in out:
            out.append(c)
    return out


def _signal_values(values):
    """The values of a one-column table "Singal" (one-column array or 1-D sequence)."""
    return pd.DataFrame(np.asarray(values), columns=["Singal"])["Singal"].to_numpy(dtype=float)


def _as_table(values):
    """A table of rows as a numpy array; a one-dimensional series is one column."""
    if isinstance(values, (pd.DataFrame, pd.Series)):
        values = values.to_numpy()
    values = np.asarray(values)
    if values.ndim == 1:
        values = values.reshape(-1, 1)
    return values


def _check_percentile(percentile):
    """Interval coverage in percent: strictly between 0 and 100."""
    if isinstance(percentile, bool) or not isinstance(percentile, (int, float, np.integer,
                                                                   np.floating)) \
            or not 0 < percentile < 100:
        raise ValueError("percentile must be a number strictly between 0 and 100, got {!r}"
                         .format(percentile))


def _finite_observation(value):
    """One observed value as a float; a missing, infinite or non-numeric one is refused."""
    try:
        observation = float(value)
    except (TypeError, ValueError):
        observation = None
    if observation is None or not np.isfinite(observation):
        raise ValueError("update_single_observation takes one finite number, got {!r}".format(value))
    return observation


def _pinned_noise_directions(M, r, scale):
    """The residual training rows, with two rows more per direction that is rounding noise.

    The lag columns are the signal minus its trend: where the signal is constant
    they vary, in some directions, by the rounding of that subtraction alone, of
    the size of the signal and the trend.  A regression fitted on such rows turns
    a jump that the windows never saw into coefficients of the noise, and its
    forecasts run away.  ``scale`` gives, per column of ``M`` (or for all of them),
    the size of the values a column was computed from.  For every direction of the
    centred rows whose spread is within rounding of those sizes, two rows are
    added, at the rows' mean moved along the direction by the size of the data
    either way, with the mean target: the direction that never varied gets no
    weight, and the other directions keep their fit.  Rows without such a
    direction come back as they are.
    """
    n, w = M.shape
    if n < 2 or w == 0:
        return M, r
    centre = M.mean(axis=0)
    size_of = np.broadcast_to(np.asarray(scale, dtype=float), (w,)).copy()
    size_of[~(size_of > 0.0)] = 1.0
    centred = (M - centre) / size_of
    tol = 8.0 * np.finfo(np.float64).eps * np.sqrt(n * w)
    spread = np.linalg.svd(centred, full_matrices=False, compute_uv=False)
    if not np.any((spread > 0.0) & (spread <= tol)):
        return M, r
    _, spread, directions = np.linalg.svd(centred, full_matrices=False)
    noise = directions[spread <= tol] * size_of
    noise /= np.linalg.norm(noise, axis=1, keepdims=True)
    target = np.asarray(r, dtype=float)
    size = max(float(np.sqrt(np.sum((M - centre) ** 2) / n)), float(np.std(target)),
               float(np.finfo(np.float64).eps * size_of.max()))
    pinned = np.vstack([centre + size * noise, centre - size * noise])
    rows = np.vstack([M, pinned])
    targets = np.concatenate([target, np.full(pinned.shape[0], target.mean())])
    return rows, pd.Series(targets, name=r.name)


def _first(value):
    """First element of a model's result (array, list or number) as a float."""
    return float(np.asarray(value, dtype=float).ravel()[0])


def _default_exogenous_rows(exo_mean, horizon):
    """The mean exogenous rows for ``horizon`` steps.

    Every row of ``exo_mean`` holds the same means, so a horizon longer than
    the one the model was fitted with repeats the last row.
    """
    rows = np.asarray(exo_mean)
    if rows.shape[0] < horizon and rows.shape[0] > 0:
        pad = np.repeat(rows[-1:], horizon - rows.shape[0], axis=0)
        rows = np.vstack([rows, pad])
    return rows


def _recursive_steps(residual_model, trend_model, T, window, exo_rows, horizon):
    """Residual and trend parts of a forecast of ``horizon`` steps after time ``T``.

    ``window`` (newest residual first) is updated on a copy: each predicted
    residual becomes the newest lag of the next step.  ``exo_rows`` is None or
    one row of exogenous values per step, appended to the lags.
    """
    window = list(window)
    residuals = []
    trends = []
    for i in range(horizon):
        row = window if exo_rows is None else window + list(exo_rows[i, :])
        r = _first(residual_model.predict(np.array([row], dtype=float)))
        m = _first(trend_model.predict(np.array([[T + i + 1]])))
        residuals.append(r)
        trends.append(m)
        window.pop()
        window.insert(0, r)
    return residuals, trends


def _is_auto(value):
    return isinstance(value, str) and value == "auto"


# what ``_pre_fit_initialize`` sets at the start of every fit
_MODEL_CHOICE = ("i_lookback_win_", "trend_model", "residual_model")


class Quandrel(BaseEstimator, VASKTimeSeriesForecaster):
    """Trend-to-Residual Multi-Step Singal Predictor.

    Parameters
    ----------
    time_column : int, default -1
        Index of a time column, -1 for none.
    feature_columns : list of int, default [0]
        Input columns; those that are not target columns are exogenous.
    target_columns : list of int, default [0]
        The target column (exactly one).
    trend : str, default Linear
        Trend model: Linear, Mean or Poly.
    residual : str, default Linear
        Residual model: Linear, Difference or GeneralizedMean.
    lookback_win : int or str, default auto
        The look-back window; auto guesses it from the data at the first fit and later
        fits keep that guess.  A look-back set after construction is used from the next fit on.
    prediction_win : int, default 12
        The look-ahead window.

    Raises
    ------
    Exception
        With the catalogue text: an unknown trend or residual model (at ``fit``), a new
        observation with another column count than the fitted data or more than one row.
    ValueError
        When the series is too short for the look-back window (the look-back plus 3
        rows are needed), a single new observation is missing, infinite or not a
        number, or a percentile of ``predict_interval`` is not strictly between 0 and 100.
    sklearn.exceptions.NotFittedError
        When a prediction is asked of an unfitted forecaster.

    Examples
    --------
    >>> import numpy as np
    >>> X = (2.0 + 0.5 * np.arange(100.0)).reshape(-1, 1)
    >>> model = Quandrel(lookback_win=8, prediction_win=3).fit(X)
    >>> np.round(model.predict(), 6)
    array([52. , 52.5, 53. ])
    """

    def __init__(self, time_column=-1, feature_columns=[0], target_columns=[0], trend="Linear",  # no-cython-lint
                 residual="Linear", lookback_win="auto", prediction_win=12):
        self.time_column = time_column
        self.feature_columns = feature_columns
        self.target_columns = target_columns
        self.trend = trend
        self.residual = residual
        self.lookback_win = lookback_win
        self.prediction_win = prediction_win
        if isinstance(self.lookback_win, str) and self.lookback_win == "auto":
            self.i_lookback_win = "auto"
        else:
            self.i_lookback_win = self.lookback_win

    def _pre_fit_initialize(self):
        self.i_lookback_win_ = self.lookback_win
        if self.trend == "Linear":
            self.trend_model = TrendEstimator(base_model=LinearRegression())
        elif self.trend == "Poly":
            self.trend_model = PolyEstimator(degree=2)
        elif self.trend == "Mean":
            self.trend_model = MeanEstimator()
        else:
            raise message_error("QUORINTSLIBS0038E")
        if self.residual == "Linear":
            self.residual_model = LinearRegression()
        elif self.residual == "Difference":
            self.residual_model = GeneralizedDifferenceRegressor()
        elif self.residual == "GeneralizedMean":
            self.residual_model = GeneralizedMeanRegressor()
        else:
            raise message_error("QUORINTSLIBS0039E")

    def __setstate__(self, state):
        super(Quandrel, self).__setstate__(state)
        if "feature_columns" not in self.__dict__:
            self.feature_columns = None
        if "target_columns" not in self.__dict__:
            self.target_columns = None
        if "time_column" not in self.__dict__:
            self.time_column = -1

    def _add_artifical_time_column(self):
        n = self.X.shape[0]
        self.X["row_number"] = np.arange(0, n)
        self.X["time"] = self.X["row_number"]
        self.maxT = self.X["time"].max()
        self.minT = self.X["time"].min()
        self.deltaT = 1

    def _is_exo(self):
        return self.feature_columns is not None

    def __sklearn_is_fitted__(self):
        # fitted once a fit has left the residual window that prediction starts from
        return "predict_lookup" in vars(self)

    def _refresh_lookback(self):
        """Take the working look-back from ``lookback_win`` as the constructor does, unless
        ``lookback_win`` is "auto" now and was at the latest fit: then the look-back that
        fit resolved is kept.  So a look-back set after construction (``set_params``) is
        the one the next fit uses."""
        if _is_auto(self.lookback_win) and _is_auto(getattr(self, "i_lookback_win_", None)):
            return
        self.i_lookback_win = "auto" if _is_auto(self.lookback_win) else self.lookback_win

    def _effective_lookback(self, X, is_exo):
        L = self.i_lookback_win
        if isinstance(L, str) and L == "auto":
            from quorin_ts_zove.vask.estimators.time_series.models.caverlund import guess_period
            if is_exo:
                L = guess_period(X[:, self.target_columns].flatten())
            else:
                L = guess_period(X.flatten())
        if L == 0:
            L = 5
        return L

    def fit(self, X, y=None):
        """Fit the trend on the time index and the residual model on the lagged residuals.

        Parameters
        ----------
        X : array-like of shape (n_rows,) or (n_rows, n_columns)
            The series in time order (one dimension is one column); with exogenous
            columns, the ``target_columns`` hold the signal and the other
            ``feature_columns`` the exogenous values. At least the look-back plus 3
            rows; missing values are allowed, infinite ones are not.
        y : ignored, default=None
            Accepted for pipelines; not used.

        A fit that fails leaves a fitted forecaster as it was; an unfitted one stays
        unfitted.

        Returns
        -------
        self : Quandrel
        """
        was_fitted = self.__sklearn_is_fitted__()
        earlier = EarlierState(self)
        try:
            return self._fit(X)
        except BaseException:
            chosen = {name: self.__dict__[name] for name in _MODEL_CHOICE if name in self.__dict__}
            earlier.restore()
            if not was_fitted:
                # an unfitted forecaster keeps the model choice of the failed fit; it reads
                # as not fitted all the same
                self.__dict__.update(chosen)
            raise

    def _fit(self, X):
        self._refresh_lookback()
        is_exo = self._is_exo()
        # sparse, complex, empty and non-numeric tables are refused with scikit-learn's errors
        X = _as_table(check_array(X, ensure_2d=False, dtype="numeric",
                                  **check_array_finite_kwarg(True, allow_inf=True)))
        L = self._effective_lookback(X, is_exo)
        # the residual model needs L rows of lags and a next residual per training row, and
        # both spreads need three rows or more
        needed = L + 3
        if X.shape[0] < needed:
            raise ValueError(
                "Quandrel needs at least {} rows to fit with a look-back of {} (the look-back "
                "plus 3), got {} sample(s)".format(needed, L, X.shape[0]))
        self._pre_fit_initialize()
        self.i_lookback_win = L

        if is_exo:
            self.exo_cols = _column_difference(self.feature_columns, self.target_columns)
            if len(self.exo_cols) > 0:
                self._store_exogenous_mean(X, exogenous_cols=self.exo_cols)
            self.X = pd.DataFrame(X[:, self.target_columns], columns=["Singal"], copy=True)
        else:
            self.X = pd.DataFrame(X, columns=["Singal"], copy=True)
        self.data_shape = self.X.shape
        self._add_artifical_time_column()
        n = self.X.shape[0]

        if is_exo:
            self.eX_idx_ = _column_difference(self.feature_columns, self.target_columns)
            self.eX_name_ = ["e_" + str(i) for i in self.eX_idx_]
            self.eX_ = pd.DataFrame(X[:, self.eX_idx_], columns=self.eX_name_, copy=True)

        t = self.X["time"].values.reshape(-1, 1)
        s = self.X["Singal"]
        self.trend_model.fit(t, s)
        self.X["Trend"] = self.trend_model.predict(t)
        self.X["Trend_Res"] = self.X["Singal"] - self.X["Trend"]
        trend_res = self.X["Trend_Res"].values
        sum_errs = np.sum(trend_res ** 2)
        self.trend_res_stdev = np.sqrt(1.0 / (n - 2) * sum_errs)

        self.X_col = ["Trend_Res"]
        lag_columns = {}
        for lag_i in range(1, L):
            name = "Trend_Res_" + str(lag_i)
            self.X_col.append(name)
            lag_columns[name] = self.X["Trend_Res"].shift(lag_i)
        lag_columns["Trend_Res_y"] = self.X["Trend_Res"].shift(-1)
        self.X = pd.concat([self.X, pd.DataFrame(lag_columns, index=self.X.index)], axis=1)

        if is_exo:
            self.mdl_eX_name_ = []
            for ex_item in self.eX_name_:
                self.eX_[ex_item + "_xy"] = self.eX_[ex_item].shift(-1)
                self.mdl_eX_name_.append(ex_item + "_xy")
            self.jointX_eX = pd.concat([self.X, self.eX_], axis=1)
            model_cols = self.X_col + self.mdl_eX_name_
            tmpData = self.jointX_eX[model_cols + ["Trend_Res_y"]].dropna().copy()
        else:
            model_cols = list(self.X_col)
            tmpData = self.X[model_cols + ["Trend_Res_y"]].dropna().copy()

        if tmpData.shape[0] < 3:
            raise ValueError(
                "Quandrel needs at least 3 training rows (a look-back of {} values and the next "
                "one, none of them missing) to fit, the data gives {}".format(L, tmpData.shape[0]))
        near_zero = 1e-10
        values = tmpData.to_numpy(dtype=float, copy=True)
        if values.sum() == 0.0:
            values[values == 0.0] = near_zero
        close_to_zero = np.count_nonzero(np.abs(values) < near_zero)
        if close_to_zero == values.shape[0] * values.shape[1]:
            values[np.abs(values) < near_zero] = near_zero

        M = values[:, :-1]
        r = pd.Series(values[:, -1], index=tmpData.index, name="Trend_Res_y")
        # the lag columns carry the rounding of signal minus trend, an exogenous
        # column the rounding of its own values
        scale = np.max(np.abs(M), axis=0)
        scale[:len(self.X_col)] = max(float(np.max(np.abs(s))),
                                      float(np.max(np.abs(self.X["Trend"]))),
                                      float(np.max(scale[:len(self.X_col)])))
        self.residual_model.fit(*_pinned_noise_directions(M, r, scale))
        ypred = np.asarray(self.residual_model.predict(M), dtype=float).ravel()
        ytrue = values[:, -1]
        m = len(ytrue)
        self.res_res_stdev = np.sqrt(1.0 / (m - 2) * np.sum((ytrue - ypred) ** 2))

        self.predict_lookup = self.X.loc[n - 1, self.X_col].tolist()
        self.X = self.X[["Singal"]].copy()
        self.n_features_in_ = X.shape[1]
        return self

    def update_multiple_observations(self, newX, pred_horizon=1):
        """Predict ``pred_horizon`` steps from every position of the new rows ``newX``.

        The new rows follow the stored series.  For horizon 1 the result holds
        one value per new row: the one-step prediction of that row from the
        rows before it.  For a horizon H of 2 or more it has one row per new row
        k from which H new rows are left (rows k to k+H-1 are predicted from the
        data before row k), H columns.  Exogenous values of the predicted rows
        are read from ``newX``.  A position whose inputs hold a missing value
        gives NaN.  Nothing stored changes.

        Parameters
        ----------
        newX : array-like
            The new rows: the signal (one column or one dimension), or with exogenous
            columns a table with the columns of the training table.
        pred_horizon : int, default=1
            Steps predicted from every position; below 1 gives an empty result.

        Returns
        -------
        ndarray of shape (n_positions,) or (n_positions, pred_horizon)
            For horizon 1, one prediction per new row; otherwise one row per position
            from which ``pred_horizon`` new rows are left, one column per step. NaN
            where the inputs hold a missing value.
        """
        check_is_fitted(self, "predict_lookup")
        H = pred_horizon
        L = self.i_lookback_win
        is_exo = self._is_exo()
        stored = self.X["Singal"].to_numpy(dtype=float)
        S = stored.shape[0]
        if is_exo:
            newA = _as_table(newX)
            new_signal = _signal_values(newA[:, self.target_columns])
        else:
            new_signal = _signal_values(newX)
        signal = np.concatenate([stored, new_signal])
        N = signal.shape[0]
        M = N - S
        if H < 1:
            return np.empty((0,), dtype=float)

        time = np.arange(N)
        trend = np.asarray(self.trend_model.predict(time.reshape(-1, 1)), dtype=float).ravel()
        res = signal - trend

        exo = None
        if is_exo and len(self.eX_name_) > 0:
            k = len(self.eX_name_)
            exo = np.full((N, k), np.nan)
            stored_exo = self.eX_[self.eX_name_].to_numpy(dtype=float)[:S]
            exo[:stored_exo.shape[0]] = stored_exo
            exo[S:] = np.asarray(newA[:, self.eX_idx_], dtype=float).reshape(M, k)

        # forecast origins: the first predicted position of every result row
        first = max(N - M, L)
        last = N - H
        origins = np.arange(first, last + 1) if last >= first else np.arange(0)
        count = origins.shape[0]
        out = np.full((count, H), np.nan)
        if count > 0:
            # residuals of positions p-1, p-2, ..., p-L: newest first
            offsets = np.arange(1, L + 1)
            window = res[origins[:, None] - offsets[None, :]]
            valid = ~np.isnan(window).any(axis=1)
            for i in range(H):
                if exo is not None:
                    step_exo = exo[origins + i]
                    valid = valid & ~np.isnan(step_exo).any(axis=1)
                    inputs = np.hstack([window, step_exo])
                else:
                    inputs = window
                if not valid.any():
                    break
                predicted = np.full(count, np.nan)
                predicted[valid] = np.asarray(
                    self.residual_model.predict(inputs[valid]), dtype=float).ravel()
                out[:, i] = predicted + trend[origins + i]
                window = np.hstack([predicted[:, None], window[:, :-1]])
        if H == 1:
            return out[:, 0]
        return out

    def update_single_observation(self, newX):
        """Append one observation of the signal to the stored series and move ``maxT`` on.

        The stored frame is rebuilt from its signal (time, trend, residual and
        its lags, next residual) and the new row gets its time, trend, residual
        and lags; the residual window of the forecast moves on with it.  No
        model is refitted.  A missing or infinite value is refused (ValueError)
        and changes nothing.

        Parameters
        ----------
        newX : float or array-like of one value
            The new observation: a scalar, or one row of one column (another shape
            raises).
        """
        check_is_fitted(self, "predict_lookup")
        values = np.asarray(newX)
        if values.ndim == 0:
            values = values.reshape(1)
        if values.ndim == 2 and values.shape[1] != self.data_shape[1]:
            raise message_error("QUORINTSLIBS0040E")
        new = pd.DataFrame(values, columns=["Singal"])
        if new.shape[1] != self.data_shape[1]:
            raise message_error("QUORINTSLIBS0040E")
        if new.shape[0] != 1:
            raise message_error("QUORINTSLIBS0041E")
        observation = _finite_observation(new["Singal"].iloc[0])
        lag_names = self.X_col[1:]

        signal = np.append(self.X["Singal"].to_numpy(dtype=float), observation)
        S = signal.shape[0] - 1
        time = np.arange(S + 1)
        trend = np.empty(S + 1)
        trend[:S] = np.asarray(self.trend_model.predict(time[:S].reshape(-1, 1)), dtype=float).ravel()
        trend[S] = _first(self.trend_model.predict(np.array([[S]])))
        residual = signal - trend
        columns = {"Singal": signal, "row_number": time, "time": time.copy(), "Trend": trend,
                   "Trend_Res": residual}
        # lag i of every row, the new one included, is the residual i rows earlier
        for lag_i, name in enumerate(lag_names, start=1):
            lagged = np.full(S + 1, np.nan)
            if lag_i <= S:
                lagged[lag_i:] = residual[:S + 1 - lag_i]
            columns[name] = lagged
        # the next residual: the new row's residual for the last stored row, none for the new row
        following = np.full(S + 1, np.nan)
        following[:S] = residual[1:]
        columns["Trend_Res_y"] = following
        self.X = pd.DataFrame(columns)
        self.maxT = self.X["time"].max()
        self.predict_lookup = [float(self.X[name].iloc[S]) for name in self.X_col]

    def _prepare_predict_X(self, newX):
        """(last time index, last L residuals newest first) of the stored series followed by ``newX``."""
        stored = self.X["Singal"].to_numpy(dtype=float)
        if self._is_exo():
            new_signal = _signal_values(_as_table(newX)[:, self.target_columns])
        else:
            new_signal = _signal_values(newX)
        signal = np.concatenate([stored, new_signal])
        time = np.arange(signal.shape[0])
        trend = np.asarray(self.trend_model.predict(time.reshape(-1, 1)), dtype=float).ravel()
        residuals = signal - trend
        L = self.i_lookback_win
        window = [float(v) for v in residuals[-L:][::-1]]
        return time.max(), window

    def _store_exogenous_mean(self, X, exogenous_cols):
        L = self.i_lookback_win
        tail = np.asarray(X)[-L:]
        means = np.nanmean(np.asarray(tail[:, exogenous_cols], dtype=float), axis=0)
        self.exo_mean = np.repeat(means.reshape(1, len(exogenous_cols)), self.prediction_win, axis=0)

    def predict(self, X=None, supporting_features=None, prediction_win=None, prediction_type="forecast"):
        """Forecast ``prediction_win`` steps after the stored series, or after ``X``.

        ``supporting_features`` holds one row of future exogenous values per
        step (exogenous columns in ``exo_cols`` order); without it the means
        stored at fit are used.  ``prediction_type`` "sliding" predicts from
        every position of ``X`` instead (``update_multiple_observations``).

        Parameters
        ----------
        X : array-like or None, default=None
            New rows that follow the stored series (as for ``fit``); None forecasts
            after the stored series.
        supporting_features : array-like or None, default=None
            Future exogenous values, one row per step, one column per exogenous column
            in ``exo_cols`` order; None uses the means stored at fit. Read only by a
            forecaster with exogenous columns.
        prediction_win : int or None, default=None
            Steps to forecast; None means the ``prediction_win`` of the forecaster.
        prediction_type : str, default="forecast"
            "sliding" gives ``update_multiple_observations(X, prediction_win)`` for a
            forecaster with exogenous columns; any other value forecasts.

        Returns
        -------
        ndarray of shape (prediction_win,)
            The forecasts in the scale of the series (one row per position for a sliding
            prediction).
        """
        check_is_fitted(self, "predict_lookup")
        is_exo = self._is_exo()
        if prediction_win is None:
            prediction_win = self.prediction_win
        if is_exo and isinstance(prediction_type, str) and prediction_type == "sliding":
            return self.update_multiple_observations(X, pred_horizon=prediction_win)
        if X is None:
            window = list(self.predict_lookup)
            T = self.maxT
        else:
            T, window = self._prepare_predict_X(X)
        exo_rows = None
        if is_exo and len(self.exo_cols) > 0:
            if supporting_features is None:
                exo_rows = _default_exogenous_rows(self.exo_mean, prediction_win)
            else:
                exo_rows = np.asarray(supporting_features)
        residuals, trends = _recursive_steps(self.residual_model, self.trend_model, T, window,
                                             exo_rows, prediction_win)
        return np.array([r + m for r, m in zip(residuals, trends)], dtype=float)

    def predict_sliding_window(self, X):
        """One-step prediction of every row of ``X`` from the data before it.

        Parameters
        ----------
        X : array-like
            New rows that follow the stored series, as for ``update_multiple_observations``.

        Returns
        -------
        ndarray of shape (n_new_rows,)
            ``update_multiple_observations(X, pred_horizon=1)``: the prediction of each
            new row, NaN where its inputs hold a missing value.
        """
        return self.update_multiple_observations(X, pred_horizon=1)

    def predict_multi_step_sliding_window(self, X, prediction_win):
        """Predictions of ``prediction_win`` consecutive rows of ``X`` from every position.

        Parameters
        ----------
        X : array-like
            New rows that follow the stored series, as for ``update_multiple_observations``.
        prediction_win : int
            The horizon H.

        Returns
        -------
        ndarray
            ``update_multiple_observations(X, pred_horizon=prediction_win)``: for H of 2
            or more one row of H predictions per new row from which H rows are left;
            for H of 1 one value per new row; empty for H below 1.
        """
        return self.update_multiple_observations(X, pred_horizon=prediction_win)

    def predict_interval(self, X=None, prediction_win=None, percentile=95):
        """Lower and upper bounds of every forecast step: one row per step, two columns.

        Parameters
        ----------
        X : array-like or None, default None
            Rows to forecast from; None forecasts from the end of the stored series.
        prediction_win : int or None, default None
            Steps to forecast; None takes ``prediction_win`` of the forecaster.
        percentile : float, default 95
            Coverage of the interval in percent.

        Returns
        -------
        ndarray of shape (prediction_win, 2)
            Per step the lower and the upper bound: the forecast minus and plus the
            normal quantile of ``percentile`` times the residual and the trend spreads.
        """
        check_is_fitted(self, "predict_lookup")
        _check_percentile(percentile)
        h = prediction_win if prediction_win is not None else self.prediction_win
        z = norm.ppf(1 - (100 - percentile) * 0.01 / 2)
        a = z * self.res_res_stdev
        b = z * self.trend_res_stdev
        if X is None:
            lag = list(self.predict_lookup)
            t0 = self.maxT
        else:
            t0, lag = self._prepare_predict_X(X)
        exo_rows = None
        if self._is_exo() and len(self.exo_cols) > 0:
            exo_rows = _default_exogenous_rows(self.exo_mean, h)
        residuals, trends = _recursive_steps(self.residual_model, self.trend_model, t0, lag,
                                             exo_rows, h)
        rows = []
        for r, m in zip(residuals, trends):
            rows.append([(r - a) + (m - b), (r + a) + (m + b)])
        return np.array(rows, dtype=float)
