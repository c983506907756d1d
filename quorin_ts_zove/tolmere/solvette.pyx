# cython: boundscheck=True, wraparound=True
"""The statistical forecaster over the time-series engine.

``TolMereForecaster`` is a scikit-learn style estimator that keeps one engine
forecasting model per target column: Holt-Winters (additive or
multiplicative), ARIMA, ARMA, BATS, automatic selection, or one of the five
ARIMAX variants that take exogenous columns.  It trains the models on the rows
of a time-series table, optionally through the transform ln(v + 2), forecasts
a horizon from the training history, after new rows, or row by row over a
sliding window, and pickles together with its engine models.

Prediction never changes the trained models: every prediction works on fresh
copies of them (``model_update_predict``).  Fitting a forecaster that already
holds models brings those models up to date with the new rows instead of
training them again, unless ``_reset_model`` is true.
"""
import copy
import logging
import math
import numbers
import pickle
import os

import numpy as np
from sklearn.base import BaseEstimator, clone
from sklearn.exceptions import NotFittedError
from sklearn.utils.validation import check_array, check_is_fitted

from quorin_ts_zove._compat import check_array_finite_kwarg
from quorin_ts_zove.tolmere.marrowit import TolMereUtils
from quorin_ts_zove.utils._earlier_state import EarlierState
from quorin_ts_zove.utils.messages.messages import Messages
from quorin_ts_zove._messages import message_error
from quorin_ts_zove.utils.score import Score
from quorin_ts_zove.utils.restricted_unpickler import OBJECT, PLAIN, Allowance, restricted_loads

logger = logging.getLogger(__name__)
logger.setLevel("WARNING")

# The engine starts lazily, on first use.  When the core cannot be imported the
# module still loads; the first operation that needs the core then fails.
try:
    os.environ["ORLU_LAZY_JVM"] = "true"
    import quorin_ts_zove.deps.orlu as orlu
    import quorin_ts_zove.utils.tolmere as tm
except Exception:
    print("Exception importing orlu")
    try:
        os.environ["ORLU_LAZY_JVM"] = "true"
        import quorin_ts_zove.deps.orlu as orlu
        import quorin_ts_zove.utils.tolmere as tm
    except Exception:
        print("Exception importing orlu twice")

EXOGENOUS_MODELS = {"arimax", "arimax_palr", "arimax_rsar", "arimax_rar", "arimax_dmlr"}

_NAMED_PARAMS = ("algorithm", "algorithm_type", "ts_icol_loc", "prediction_horizon",
                 "log_transformed", "lookback_win", "target_column_indices",
                 "feature_column_indices", "debug", "difference_all_data",
                 "disable_difference", "diff_eta")

# check_array keyword that lets NaN and infinity through
_ANY_FLOAT = check_array_finite_kwarg(allow_nan=True, allow_inf=True)

# The engine models stored inside a forecaster's pickle are read back with an
# unpickler that builds only the two engine model wrappers and plain values.
_MODEL_DUMP_ALLOWANCE = PLAIN | Allowance({
    "quorin_ts_zove.deps.orlu.data_structures.forecasting.ForecastingModel": {
        "ForecastingModel": OBJECT},
    "quorin_ts_zove.deps.orlu.data_structures.forecasting.ForecastingAlgorithm": {
        "ForecastingAlgorithm": OBJECT},
})

_HW_SEASON_KEYS = ("samples_per_season", "initial_training_seasons", "algorithm_type",
                   "compute_seasonality", "error_history_length", "use_full_error_history")

# The value 0 takes on the log scale, ln(0 + 2): the floor of the Holt-Winters
# positivity rule when the values go to the engine log-transformed.
_LOG_ZERO = math.log1p(1.0)

# name: (factory, count key, key list, floors of the fraction keys; None: no floor)
_COUNT_SCHEMES = {
    "arima": ("arima", "min_training_data",
              ("error_horizon_length", "use_full_error_history", "force_model", "min_training_data",
               "p_min", "p_max", "d", "q_min", "q_max"),
              {"error_horizon_length": 2, "min_training_data": -1}),
    "arma": ("arma", "min_training_data",
             ("min_training_data", "p_min", "p_max", "q_min", "q_max"),
             {"min_training_data": -1}),
    "bats": ("bats", "training_sample_size",
             ("training_sample_size", "box_cox_transform"),
             {"training_sample_size": None}),
    "autoforecaster": ("auto", "min_training_data",
                       ("min_training_data", "error_history_length"),
                       {"min_training_data": 2, "error_history_length": 2}),
}


# The engine's BATS and automatic models train on no fewer observations than this.
_ENGINE_MIN_TRAINING = 8

_UNTRAINED_LABELS = {"bats": "BATS", "autoforecaster": "automatic"}


def _count_arguments(family, kw_args, n):
    """The factory arguments of an ARIMA, ARMA, BATS or automatic model from the settings
    ``kw_args`` (left as they are), for ``n`` training samples."""
    _factory, count_key, keys, floors = _COUNT_SCHEMES[family]
    kw_args = dict(kw_args)
    if count_key not in kw_args:
        kw_args[count_key] = 0.999999
    alg_args = {}
    for key in keys:
        if key not in kw_args or kw_args[key] is None:
            continue
        value = kw_args[key]
        if key in floors:
            value, multiplied = _fraction(value, n)
            if multiplied and value <= 0 and floors[key] is not None:
                value = floors[key]
        alg_args[key] = value
    if family == "bats" and "training_sample_size" not in alg_args:
        alg_args["training_sample_size"] = n if n is not None else _ENGINE_MIN_TRAINING
    if family == "autoforecaster":
        if "min_training_data" not in alg_args or alg_args["min_training_data"] < _ENGINE_MIN_TRAINING:
            alg_args["min_training_data"] = _ENGINE_MIN_TRAINING
    return alg_args


def _untrained_reason(family, settings, n, values):
    """Why a BATS or automatic model that took ``values`` (``n`` training samples) is
    still not initialised, naming the number of points it needs."""
    count = _count_arguments(family, settings, n)[_COUNT_SCHEMES[family][1]]
    given = len(values)
    needed = max(int(count) if count > 0 else given, _ENGINE_MIN_TRAINING)
    finite = int(np.count_nonzero(np.isfinite(np.asarray(values, dtype=np.float64))))
    label = _UNTRAINED_LABELS[family]
    if finite < needed:
        return ("the %s model needs at least %d points with a value to train, got %d"
                % (label, needed, finite))
    return ("the %s model did not initialise on %d points (it needs at least %d)"
            % (label, finite, needed))


def _arima_untrained_reason(family, col, values, trials):
    """Why the ARIMA or ARMA model of target ``col`` is still not initialised after
    ``trials`` trainings on ``values``: the forecaster stays unfitted, so say so."""
    finite = int(np.count_nonzero(np.isfinite(np.asarray(values, dtype=np.float64))))
    return ("The %s model of target %d did not initialise after %d training trial%s on %d "
            "points (%d with a value); the forecaster is not fitted."
            % (family.upper(), col, trials, "" if trials == 1 else "s", len(values), finite))


# Default of predict_on_history_single's ``_copies``: the copies in ``model_update_predict``.
_HELD_COPIES = object()

# The longest horizon a forecast may ask for: every step is one engine call per target.
MAX_PREDICTION_HORIZON = 1000000


class TolMereNotFittedError(NotFittedError):
    """The forecaster is used before a fit trained all its models (carries the catalogue text).

    Parameters
    ----------
    message : str
        The catalogue text of the failed use, as for ``NotFittedError``.
    """


def _check_horizon(value):
    """Refuses a horizon that is no whole number or that no forecast can reach in reasonable time."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        if not (isinstance(value, (float, np.floating)) and float(value).is_integer()):
            raise ValueError("prediction_horizon must be a whole number of steps, got %r" % (value,))
    if value > MAX_PREDICTION_HORIZON:
        raise ValueError("prediction_horizon of %d steps is too long: at most %d steps can be forecast"
                         % (value, MAX_PREDICTION_HORIZON))
    return int(value)


_IMMUTABLE = (type(None), bool, int, float, complex, str, bytes, np.generic)


def _snapshot(settings):
    """A copy of a settings dictionary that later changes to its values do not reach
    (values of immutable types are shared, the others deep-copied; a value that cannot be
    copied is kept as it is)."""
    out = {}
    for key, value in settings.items():
        if not isinstance(value, _IMMUTABLE):
            try:
                value = copy.deepcopy(value)
            except Exception:
                pass
        out[key] = value
    return out


def _settings_equal(a, b):
    """Whether two settings snapshots hold the same values (unordered comparisons count as different)."""
    try:
        return bool(a == b)
    except Exception:
        return False


_DIRECT_COPY_TYPES = None


def _copies_directly(model):
    """True for the core's engine model wrappers, whose ``copy()`` clones the engine model."""
    global _DIRECT_COPY_TYPES
    if _DIRECT_COPY_TYPES is None:
        try:
            from quorin_ts_zove.deps.orlu.data_structures.forecasting.ForecastingAlgorithm import \
                ForecastingAlgorithm
            from quorin_ts_zove.deps.orlu.data_structures.forecasting.ForecastingModel import ForecastingModel
            _DIRECT_COPY_TYPES = (ForecastingModel, ForecastingAlgorithm)
        except Exception:
            _DIRECT_COPY_TYPES = ()
    return type(model) in _DIRECT_COPY_TYPES


def _is_minus_one(value):
    """True for the integer -1 that stands for "none" or "all" (a list never is)."""
    return isinstance(value, (int, float, np.integer, np.floating)) and value == -1


def _has_ts_column(ts_icol_loc):
    return not _is_minus_one(ts_icol_loc) and len(ts_icol_loc) > 0


def _fraction(value, n):
    """(count, multiplied): a value below 1 taken as a share of ``n`` training samples."""
    if value < 1 and n is not None:
        return int(round(value * n, 14)), True
    return value, False


def _model_family_name(name):
    return name.lower() if isinstance(name, str) else name


def _suggest_season(model, season):
    """A season the caller gave (a whole number of samples, 2 or more) reaches the engine's
    seasonal ARIMA search; fractions of the training size do not."""
    if isinstance(season, numbers.Integral) and not isinstance(season, (bool, np.bool_)) \
            and season >= 2:
        suggest = getattr(model, "suggest_season", None)
        if callable(suggest):
            suggest(int(season))


# Constructor parameter names by class (see TolMereForecaster._get_param_names).
_PARAM_NAMES = {}


class TolMereForecaster(BaseEstimator):
    """Statistical forecaster: one engine model per target column.

    Parameters
    ----------
    algorithm : str, default "hw"
        "hw", "arima", "arma", "bats", "autoforecaster", or one of the exogenous
        algorithms "arimax", "arimax_palr", "arimax_rsar", "arimax_rar" and
        "arimax_dmlr".  None or "None" means "hw".
    algorithm_type : str, default "additive"
        Holt-Winters only: "additive" or "multiplicative".
    ts_icol_loc : -1 or list of int, default -1
        -1: no time-stamp column, the rows are taken as equally spaced;
        otherwise a list holding the position of the time-stamp column.
    prediction_horizon : int, default 1
        Number of steps the prediction operations forecast.
    log_transformed : bool, default True
        Model the values through ln(v + 2); the extra keyword ``log_transform``
        takes its place when given.
    lookback_win : int, default 1
        Look-back window reported to pipelines; not used in modelling.
    target_column_indices : -1 or list of int, default -1
        -1: every column but the time-stamp column is a target.
    feature_column_indices : -1 or list of int, default -1
        Positions of the exogenous feature columns; -1 for none.
    debug : bool, default False
        Print diagnostic lines.
    difference_all_data, disable_difference, diff_eta : bool
        Options of the ARIMAX algorithms.
    **kwargs
        Algorithm-specific settings, kept in ``all_args``:
        ``use_full_error_history`` (ARIMA, Holt-Winters), ``error_horizon_length``
        (ARIMA), ``force_model`` (ARIMA), ``min_training_data`` (ARIMA: amount of
        training data; 0 or below lets ``p_max`` and ``q_max`` decide),
        ``p_min``/``p_max``/``q_min``/``q_max`` (ARIMA orders; a negative maximum
        means the greatest supported order), ``samples_per_season``,
        ``initial_training_seasons``, ``compute_seasonality`` and
        ``error_history_length`` (Holt-Winters), ``training_sample_size`` and
        ``box_cox_transform`` (BATS), ``log_transform`` (all).  Counts below 1
        are taken as shares of the training samples.

    Examples
    --------
    >>> import numpy as np
    >>> t = np.arange(240.0)
    >>> X = (20 + 0.5 * t + 3 * np.sin(2 * np.pi * t / 12)).reshape(-1, 1)
    >>> model = TolMereForecaster(algorithm="hw", prediction_horizon=3, log_transformed=False).fit(X)
    >>> np.round(model.predict().ravel(), 4)  # the 3 steps after X
    array([140.    , 142.    , 143.5981])
    """

    def __init__(self, algorithm="hw", algorithm_type="additive", ts_icol_loc=-1,
                 prediction_horizon=1, log_transformed=True, lookback_win=1,
                 target_column_indices=-1, feature_column_indices=-1, debug=False,
                 difference_all_data=True, disable_difference=False, diff_eta=True, **kwargs):
        extra = kwargs
        self.difference_all_data = difference_all_data
        self.disable_difference = disable_difference
        self.diff_eta = diff_eta
        self.ts_icol_loc = ts_icol_loc
        self.target_column_indices = target_column_indices
        self.feature_column_indices = feature_column_indices
        self.exog_column_indices = -1
        self.last_exogenous_values = None
        self._timestamps = None
        self.prediction_horizon = prediction_horizon
        self._totalsamples = None
        self.lookback_win = lookback_win
        self.debug = debug
        self.model = []
        self.model_dumps = []
        self.model_update_predict = None
        self.log_transformed = extra["log_transform"] if "log_transform" in extra else log_transformed
        self.compute_periodicity = True
        self.model_description = None
        self.model_family = "statistical"
        self.model_name = "hw"
        self.model_id = None
        self.n_targets_ = -1
        self.n_features_ = -1
        self.is_exogenous_pipeline_ = False
        if not _is_minus_one(feature_column_indices) and not _is_minus_one(target_column_indices):
            self.exog_column_indices = sorted(set(feature_column_indices) - set(target_column_indices))
            if len(self.exog_column_indices) > 0:
                self.n_features_ = len(self.exog_column_indices)
        if algorithm is None or algorithm == "None":
            algorithm = "hw"
        self.algorithm = algorithm
        self.model_name = algorithm
        if self.algorithm.lower() in EXOGENOUS_MODELS:
            self.is_exogenous_pipeline_ = True
        self.algorithm_type = algorithm_type
        # the caller's own extra keywords, apart from what fitting derives into all_args
        self._given_args = dict(extra)
        self.all_args = extra
        self.all_args["algorithm"] = self.algorithm
        self.all_args["algorithm_type"] = self.algorithm_type

    # -- configuration ------------------------------------------------------------
    @classmethod
    def _get_param_names(cls):
        # read off the constructor's signature once per class: every fit asks for them
        names = _PARAM_NAMES.get(cls)
        if names is None:
            names = _PARAM_NAMES[cls] = tuple(BaseEstimator._get_param_names.__func__(cls))
        return list(names)

    def get_model_params(self):
        """The hyper-parameter dictionary ``all_args`` itself.

        Returns
        -------
        dict
            ``all_args`` (not a copy): changes made through it change the forecaster.
        """
        return self.all_args

    def set_params(self, **kw_args):
        """Merge the keywords of this call into the settings; takes effect at the next fit.

        Keywords that name constructor parameters also set those parameters
        (and what the constructor derives from them), so that ``get_params``,
        clones and fitting all see the values set here.  The other keywords join
        the caller's extra hyper-parameters; ``all_args`` becomes those together
        with "algorithm" and "algorithm_type", without what an earlier fit derived.
        The next ``fit`` trains anew when the settings differ from those of the
        trained models.

        Parameters
        ----------
        **kw_args
            Constructor parameters, and extra hyper-parameters of the engine algorithm.

        Returns
        -------
        self : TolMereForecaster
            The forecaster itself.
        """
        named = {k: v for k, v in kw_args.items() if k in _NAMED_PARAMS}
        given = self._caller_args()
        given.update({k: v for k, v in kw_args.items() if k not in _NAMED_PARAMS})
        self._given_args = given
        for key, value in named.items():
            setattr(self, key, value)
        if "log_transform" in kw_args:
            self.log_transformed = kw_args["log_transform"]
        if "algorithm" in named:
            if self.algorithm is None or self.algorithm == "None":
                self.algorithm = "hw"
            self.model_name = self.algorithm
            self.is_exogenous_pipeline_ = self.algorithm.lower() in EXOGENOUS_MODELS
        if "feature_column_indices" in named or "target_column_indices" in named:
            self.exog_column_indices = -1
            self.n_features_ = -1
            if (not _is_minus_one(self.feature_column_indices)
                    and not _is_minus_one(self.target_column_indices)):
                self.exog_column_indices = sorted(
                    set(self.feature_column_indices) - set(self.target_column_indices))
                if len(self.exog_column_indices) > 0:
                    self.n_features_ = len(self.exog_column_indices)
        self.all_args = dict(given)
        self.all_args["algorithm"] = self.algorithm
        self.all_args["algorithm_type"] = self.algorithm_type
        return self

    def _caller_args(self):
        """A copy of the caller's extra keywords (objects from older pickles: all of ``all_args``)."""
        given = getattr(self, "_given_args", None)
        if given is None:
            given = {k: v for k, v in self.all_args.items() if k not in ("algorithm", "algorithm_type")}
        return dict(given)

    def _settings(self):
        """What the trained models were built from: the named and the caller's extra parameters."""
        return (_snapshot(self.get_params(deep=False)), _snapshot(self._caller_args()))

    def __sklearn_clone__(self):
        # a clone is built from the caller's parameters, never from what fitting derived
        params = self.get_params(deep=False)
        for key, value in self._caller_args().items():
            if key not in params:
                params[key] = value
        return type(self)(**{key: clone(value, safe=False) for key, value in params.items()})

    def name(self):
        """The display name of the class.

        Returns
        -------
        str
            "TolMereForecaster".
        """
        return "TolMereForecaster"

    @classmethod
    def get_exogenous_modelnames(cls):
        """The algorithm names that take exogenous columns.

        Returns
        -------
        list of str
            ``EXOGENOUS_MODELS``.
        """
        return EXOGENOUS_MODELS

    # -- multiplicative Holt-Winters ------------------------------------------------
    def is_prediction_valid(self, true_value, predicted_value):
        """Whether a prediction is close enough to the value observed.

        Parameters
        ----------
        true_value : float
            The observed value.
        predicted_value : float
            The prediction of it.

        Returns
        -------
        bool
            True when their adjusted SMAPE is below 90.
        """
        smape_error = TolMereUtils.adjusted_smape(true_value, predicted_value)
        return bool(smape_error < 90)

    def initialize_hw_multiplicative(self, model_col, vals_df_array):
        """Train the multiplicative Holt-Winters model of one column, shortening its initial share.

        The initial training share ``min_training_data`` runs through 0.99, 0.90, 0.80,
        0.70, 0.50, 0.40 and 0.30 until the model is initialised and its forecast of
        the last value is valid (``is_prediction_valid``); otherwise the model is reset.

        Parameters
        ----------
        model_col : int
            Position of the model and its column.
        vals_df_array : sequence of sequences
            The values of every target column.

        Returns
        -------
        None
        """
        init_sizes = [0.99, 0.90, 0.80, 0.70, 0.50, 0.40, 0.30]
        model_initialized = False
        valid_predictions = False
        itr = 0
        while not model_initialized and itr < len(init_sizes):
            hw_min_train_size = init_sizes[itr]
            itr = itr + 1
            try:
                self.all_args["min_training_data"] = hw_min_train_size
                self.model[model_col] = self._getModel(**self.all_args)
                values = vals_df_array[model_col]
                self.model[model_col].update_model(self._timestamps, _as_list(values))
                model_initialized = self.model[model_col].is_initialized()
                valid_predictions = False
                if model_initialized:
                    prediction = self.model[model_col].forecast_at(self.get_last_updated())
                    if self.debug:
                        print("Predictions == ", prediction, "Last value==", values[-1],
                              "min_training_data", hw_min_train_size)
                    valid_predictions = self.is_prediction_valid(values[-1], prediction)
            except Exception as e:
                logger.warning("Failed to train/update Model. %s", e)
            model_initialized = model_initialized and valid_predictions
        if not model_initialized:
            self.model[model_col].reset_model()
            logger.warning("Failed to train/update HW Multiplicative Model.")
        return None

    # -- training metadata ----------------------------------------------------------
    def get_train_size(self):
        """The number of samples the models have taken in.

        Returns
        -------
        int
            One more than the last update time of the last initialised model, or the
            count kept before when none is initialised.
        """
        for m in self.model:
            if m is not None and m.is_initialized():
                self._totalsamples = m.last_time_updated + 1
        return self._totalsamples

    def get_last_updated(self, inmodle_array=None):
        """The time stamp of the newest training sample.

        Parameters
        ----------
        inmodle_array : list of engine models, default=None
            The models to read; None reads the forecaster's own. An exogenous algorithm
            reads its stored time stamps instead.

        Returns
        -------
        timestamp : int
            The last time stamp of the training data (of the last initialised model
            of the list); -1 when unknown.
        """
        result = -1
        if _model_family_name(self.model_name) in EXOGENOUS_MODELS:
            if len(self._timestamps) >= 1:
                result = self._timestamps[-1]
            return result
        models = inmodle_array if inmodle_array is not None else self.model
        for m in models:
            if m is not None and m.is_initialized():
                result = m.last_time_updated
        return result

    def get_train_interval(self):
        """The average time between training samples.

        Returns
        -------
        float
            The last two time stamps' difference for an exogenous algorithm, else the
            average interval of the last initialised model; -1 when unknown.
        """
        result = -1
        if _model_family_name(self.model_name) in EXOGENOUS_MODELS:
            if len(self._timestamps) >= 2:
                result = self._timestamps[-1] - self._timestamps[-2]
            return result
        for m in self.model:
            if m is not None and m.is_initialized():
                result = m.average_interval
        return result

    # -- engine model construction ----------------------------------------------------
    def _getModel(self, **kw_args):
        algorithm = kw_args["algorithm"]
        arimax_options = {
            "difference_all_data": self.difference_all_data,
            "disable_difference": self.disable_difference,
            "diff_eta": self.diff_eta,
        }
        for key in ("difference_all_data", "disable_difference", "diff_eta"):
            if key in kw_args:
                arimax_options[key] = kw_args[key]
        family = algorithm.lower()
        if family not in ("arimax", "arimax_palr", "arimax_rsar", "arimax_rar", "arimax_dmlr",
                          "hw", "arima", "arma", "bats", "autoforecaster"):
            raise message_error("QUORINTSLIBS0004E", cls=ValueError)
        n = self._totalsamples

        if family in EXOGENOUS_MODELS:
            factory = getattr(orlu.forecasters, family)
            return factory(disable_difference=arimax_options["disable_difference"],
                           difference_all_data=arimax_options["difference_all_data"],
                           diff_eta=arimax_options["diff_eta"])

        if family == "hw":
            if "min_training_data" in kw_args:
                m0 = kw_args["min_training_data"]
                m = m0
                if m < 1 and m0 >= 0.99:
                    m = n
                if m < 1 and m0 < 0.99:
                    m = int(n * m)
                if m > 1000000:
                    m = 1000000
                algorithm_type = kw_args.get("algorithm_type") or "additive"
                alg_args = {"algorithm_type": algorithm_type, "number_of_samples": m,
                            "min_training_data": m0, "is_season_length": False}
                self._identity(algorithm, alg_args, hw=True)
                return orlu.forecasters.hws(is_season_length=False, number_of_samples=int(m),
                                            algorithm_type=algorithm_type, **self._hw_scale())
            alg_args = {}
            for par in _HW_SEASON_KEYS:
                if par not in kw_args or kw_args[par] is None:
                    continue
                value = kw_args[par]
                if par in ("samples_per_season", "error_history_length") and value < 1 and n is not None:
                    if value > 0.5:
                        value = 0.5
                        kw_args[par] = value
                    value, _ = _fraction(value, n)
                    if value <= 0:
                        value = 2
                alg_args[par] = value
            if "samples_per_season" not in alg_args:
                alg_args["samples_per_season"] = int(n * 0.25) if n is not None else 2
                self.all_args["samples_per_season"] = alg_args["samples_per_season"]
            if "initial_training_seasons" not in alg_args:
                if n is not None and alg_args["samples_per_season"] is not None:
                    alg_args["initial_training_seasons"] = int(n / int(alg_args["samples_per_season"]))
                else:
                    alg_args["initial_training_seasons"] = 2
                self.all_args["initial_training_seasons"] = alg_args["initial_training_seasons"]
            if "algorithm_type" not in alg_args:
                alg_args["algorithm_type"] = "additive"
            self._identity(algorithm, alg_args, hw=True)
            return orlu.forecasters.hws(**alg_args, **self._hw_scale())

        alg_args = _count_arguments(family, kw_args, n)
        if family == "autoforecaster" and "min_training_data" in kw_args \
                and kw_args["min_training_data"] is None:
            self.all_args["min_training_data"] = alg_args["min_training_data"]
        self._identity(algorithm, alg_args, hw=False)
        model = getattr(orlu.forecasters, _COUNT_SCHEMES[family][0])(**alg_args)
        if family == "arima":
            _suggest_season(model, kw_args.get("samples_per_season"))
        elif family == "autoforecaster":
            # the caller's season, else one the periodicity search found: the fallback
            # season it derives from the length alone is no season of the data
            season = self._caller_args().get("samples_per_season")
            _suggest_season(model, season if season is not None else getattr(self, "_found_season", None))
        return model

    def _hw_scale(self):
        # The engine keeps the forecasts of a positive series positive on the scale it
        # trains on; on the log scale the user's 0 is ln(0 + 2).
        return {"positive_floor": _LOG_ZERO} if self.log_transformed else {}

    def _identity(self, algorithm, alg_args, hw):
        if hw and not ("_" in self.algorithm and "_" in self.model_name):
            self.model_name = self.algorithm + "_" + str(alg_args["algorithm_type"])
        self.model_id = TolMereForecaster.get_model_id(algorithm, **alg_args)
        self.model_description = self.algorithm + "_" + str(alg_args)

    # -- fitting ------------------------------------------------------------------------
    def _backfill(self, difference_all_data=False):
        # settings that objects made or stored before they existed lack; a stored forecaster
        # without the differencing setting differenced all its data
        if not hasattr(self, "is_exogenous_pipeline_"):
            self.is_exogenous_pipeline_ = False
        if not hasattr(self, "feature_column_indices"):
            self.feature_column_indices = []
        if not hasattr(self, "difference_all_data"):
            self.difference_all_data = difference_all_data
        if not hasattr(self, "diff_eta"):
            self.diff_eta = True
        if not hasattr(self, "disable_difference"):
            self.disable_difference = False

    def __sklearn_is_fitted__(self):
        return bool(getattr(self, "is_fitted_", False))

    def fit(self, X, y=None, _reset_model=False):
        """Train one engine model per target column on the rows of ``X``.

        A refit with unchanged settings goes on training the models it has.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_columns)
            The training rows in time order; with ``ts_icol_loc`` set, that column
            holds the time stamps.
        y : ignored, default=None
            Accepted for pipelines; not used.
        _reset_model : bool, default=False
            Train new models even when the settings are those of the trained ones.

        Returns
        -------
        self : object
        """
        self._backfill()
        if not hasattr(self, "n_targets_"):
            if not _is_minus_one(self.target_column_indices):
                self.n_targets_ = len(self.target_column_indices)
            else:
                self.n_targets_ = len(X[0])
            self.n_features_ = -1
            self.exog_column_indices = []
            self.last_exogenous_values = []
            self.feature_column_indices = []
        fitted = bool(getattr(self, "is_fitted_", False))
        stale = not fitted or not _settings_equal(getattr(self, "_trained_settings", None),
                                                  self._settings())
        replaced = []
        if self.model is None or self.model == []:
            self.model = []
        elif _reset_model or not fitted:
            # the caller discards the models, or they come from a fit that did not finish
            for m in self.model:
                if m is not None:
                    m.reset_model()
            self.model = []
        elif stale:
            # trained models whose settings changed since: new ones are trained aside and
            # take their place when the fit returns (as a new forecaster's would, also when
            # they do not initialise); a fit that raises keeps the trained ones
            replaced = self.model
            self.model = []
        else:
            return self._refit_by_update(X)
        # the settings in all_args are written in place by the fit
        earlier = EarlierState(self, contents=["all_args"])
        try:
            self._fit_from_scratch(X, y)
        except BaseException:
            if replaced:
                # the trained forecaster stays as it was, its settings included
                earlier.restore()
                self.model = replaced
            elif hasattr(self, "is_fitted_"):
                # a failed fit never leaves the forecaster marked fitted
                del self.is_fitted_
            raise
        for m in replaced:
            if m is not None:
                m.reset_model()
        self._trained_settings = self._settings()
        return self

    def _fit_from_scratch(self, X, y):
        if self.debug:
            print(str(self.__class__) + " fit \n X==" + str(X))
            print("Y=" + str(y))
        X = check_array(X, accept_sparse=True, **_ANY_FLOAT)
        if hasattr(X, "toarray"):
            X = X.toarray()
        self.n_features_ = -1
        if not _is_minus_one(self.feature_column_indices) and not _is_minus_one(self.target_column_indices):
            self.exog_column_indices = sorted(set(self.feature_column_indices) - set(self.target_column_indices))
            if len(self.exog_column_indices) > 0:
                self.n_features_ = len(self.exog_column_indices)
        n_rows, n_cols = X.shape
        self.n_features_in_ = n_cols
        self._timestamps = []
        ts_col = -1
        if not _is_minus_one(self.target_column_indices):
            self.n_targets_ = len(self.target_column_indices)
        else:
            self.n_targets_ = n_cols - (1 if _has_ts_column(self.ts_icol_loc) else 0)
        if not _has_ts_column(self.ts_icol_loc):
            self._timestamps = list(range(n_rows))
        else:
            ts_col = self.ts_icol_loc[0]
            if ts_col < 0 or ts_col >= n_cols:
                raise message_error("QUORINTSLIBS0005E", ts_col, cls=RuntimeError)
            self._timestamps = [int(v) for v in X[:, ts_col]]

        vals_df_array = []
        exogenous_matrix = []
        self._totalsamples = len(self._timestamps)
        self.last_exogenous_values = None
        if (not _is_minus_one(self.exog_column_indices) and len(self.exog_column_indices) > 0
                and not _is_minus_one(self.feature_column_indices) and len(self.feature_column_indices) > 0):
            exogenous_matrix = self._get_exogenous_matrix(X, self.exog_column_indices, ts_col)
            self.last_exogenous_values = exogenous_matrix[-1]

        family = self.algorithm.lower()
        explicit_targets = not _is_minus_one(self.target_column_indices)
        ts_l = None
        build_errors = {}
        for i in range(n_cols):
            if not ((i != ts_col and not explicit_targets)
                    or (explicit_targets and i in self.target_column_indices)):
                continue
            vals_df_array.append(X[:, i])
            ts_l = len(self._timestamps)
            if self.compute_periodicity:
                if family in ("autoforecaster", "bats"):
                    _s0, s1, s2, period = TolMereUtils.get_init_samples(
                        X[:, i].tolist(), upper_limit=200, lower_limit=8)
                    self._found_season = int(period) if period != -1 else None
                    self.all_args["samples_per_season"] = s1
                    self.all_args["initial_training_seasons"] = int(ts_l / s1)
                self.all_args["error_history_length"] = 2
                self.all_args["error_horizon_length"] = 2
                if family in ("autoforecaster", "bats"):
                    self.all_args["min_training_data"] = s2
                    self.all_args["training_sample_size"] = s2
            try:
                built = self._getModel(**self.all_args)
            except Exception as e:
                # the target keeps its position; training it fails below, with this as the cause
                build_errors[len(self.model)] = e
                built = None
            self.model.append(built)

        if self.log_transformed and len(vals_df_array) > 0:
            with np.errstate(invalid="ignore", divide="ignore"):
                transformed = np.log1p(1 + np.asarray(vals_df_array, dtype=np.float64))
            if np.isnan(transformed).any():
                self.log_transformed = False
                if family == tm.Forecasters.hw:
                    # built for the floor of the log scale: the values stay as they were
                    self.model = [None if built is None else self._getModel(**self.all_args)
                                  for built in self.model]
            else:
                vals_df_array = [row.copy() for row in transformed]

        if self.debug:
            print(str(self.__class__) + " fit \n X==" + str(X) + "\n y=" + str(y))

        n_targets = self.n_targets_
        for col in range(n_targets):
            try:
                if ts_l is None or col >= len(vals_df_array):
                    raise RuntimeError("no target column at position %d" % col)
                values = _as_list(vals_df_array[col])
                trials = family in ("arima", "arma") and ts_l > 50
                multiplicative = family == tm.Forecasters.hw and self.algorithm_type == "multiplicative"
                if not (trials or multiplicative) and (col >= len(self.model) or self.model[col] is None):
                    # the model of this target could not be built: never train another's
                    if col in build_errors:
                        raise build_errors[col]
                    raise RuntimeError("no model could be built for target %d" % col)
                if trials:
                    trial_ind = 0
                    initialized = False
                    while not initialized and trial_ind < 5:
                        size = TolMereUtils.get_arima_init_size(trial_ind, ts_l)
                        trial_ind += 1
                        try:
                            self.all_args["min_training_data"] = size
                            self.model[col] = self._getModel(**self.all_args)
                            self.model[col].update_model(self._timestamps, values)
                            initialized = bool(self.model[col].is_initialized())
                        except Exception as e:
                            logger.warning("Failed to train/update Model. %s", e)
                    if not initialized:
                        logger.warning(_arima_untrained_reason(family, col, values, trial_ind))
                elif family in EXOGENOUS_MODELS:
                    self.model[col].update_model(values, exogenous_matrix)
                    self.is_exogenous_pipeline_ = True
                elif multiplicative:
                    self.initialize_hw_multiplicative(col, vals_df_array)
                else:
                    self.model[col].update_model(self._timestamps, values)
                    if family in _UNTRAINED_LABELS and not self.model[col].is_initialized():
                        raise RuntimeError(_untrained_reason(family, self.all_args,
                                                             self._totalsamples, values))
                    if family in ("arima", "arma") and not self.model[col].is_initialized():
                        logger.warning(_arima_untrained_reason(family, col, values, 1))
            except Exception as e:
                raise Exception("Failed to Fit Model." + str(self.model_name)) from e
            vals_df_array[col] = None

        answers = [m is not None and bool(m.is_initialized()) for m in self.model]
        if all(answers):
            self.set_model_fitted()
        elif hasattr(self, "is_fitted_"):
            del self.is_fitted_

    def _refit_by_update(self, X):
        # the forecast road of predict, whose copies of the models take in the rows of X
        X = self._checked_rows(X, -1)
        _, copies = self._forecast_on_copies(X, -1, -1, None)
        if copies is None:
            # the models could not be copied: keep the trained ones
            raise Exception("Failed to Fit Model." + str(self.model_name))
        self.model = copies
        return self

    def set_model_fitted(self):
        """Mark the forecaster fitted (``is_fitted_`` True).

        Returns
        -------
        None
        """
        self.is_fitted_ = True

    # -- prediction -------------------------------------------------------------------
    def predict(self, X=None, prediction_horizon=-1, ts_col_loc=-1, prediction_type="forecast",
                supporting_features=None):
        """Forecasts of the target columns.

        ``prediction_type`` "forecast" gives the ``prediction_horizon`` steps after the
        training data (after the rows of ``X`` when given, which a copy of the models
        takes in first); "sliding_window" gives forecasts over the rows of ``X``.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_columns) or None, default=None
            New rows in time order, with the columns of the training table; missing
            values raise. None forecasts after the training data.
        prediction_horizon : int, default=-1
            Steps to forecast; -1 means the ``prediction_horizon`` of the forecaster.
        ts_col_loc : int, default=-1
            Time-stamp column of X; -1 takes the one of ``fit``.
        prediction_type : str, default="forecast"
            "forecast" or "sliding_window", in any letter case.
        supporting_features : array-like or None, default=None
            Future exogenous values.

        Returns
        -------
        ndarray of float
            One row per forecast step (or sliding-window position), one column per
            target column.
        """
        X = self._checked_rows(X, prediction_horizon)
        kind = prediction_type.lower()
        if kind == Score.PREDICT_SLIDING_WINDOW and prediction_horizon <= 1:
            return self.predict_sliding_window(X=X, prediction_horizon=prediction_horizon,
                                               ts_col_loc=ts_col_loc,
                                               supporting_features=supporting_features)
        if kind == Score.PREDICT_SLIDING_WINDOW and prediction_horizon > 1:
            return self.predict_multi_step_sliding_window(X=X, prediction_horizon=prediction_horizon,
                                                          ts_col_loc=ts_col_loc,
                                                          supporting_features=supporting_features)
        return self._forecast_on_copies(X, prediction_horizon, ts_col_loc, supporting_features)[0]

    def _checked_rows(self, X, prediction_horizon):
        self._backfill()
        _check_horizon(self.prediction_horizon if _is_minus_one(prediction_horizon) else prediction_horizon)
        if X is not None:
            X = check_array(X, dtype=np.float64, ensure_2d=False, ensure_min_samples=0, **_ANY_FLOAT)
            if np.count_nonzero(np.isnan(X)) > 0:
                raise message_error("QUORINTSLIBS0067E")
        return X

    def _forecast_on_copies(self, X, prediction_horizon, ts_col_loc, supporting_features):
        """(forecast, the model copies it moved forward).

        Every call works on copies of its own, so that callers in several threads
        sharing one forecaster never meet each other's copies; ``model_update_predict``
        holds the copies of the latest call, for the callers that read them.
        """
        copies = self.model_update_predict = self.get_models_copy()
        result = self.predict_on_history_single(X=X, prediction_horizon=prediction_horizon,
                                                ts_col_loc=ts_col_loc,
                                                supporting_features=supporting_features, _copies=copies)
        return result, copies

    def _sliding(self, X, prediction_horizon, ts_col_loc, supporting_features, multi_step):
        _check_horizon(prediction_horizon)
        if X is not None:
            if np.count_nonzero(np.isnan(np.asarray(X, dtype=np.float64))) > 0:
                raise message_error("QUORINTSLIBS0067E")
            X = np.asarray(X)
            n_rows = X.shape[0] if X.ndim > 0 else 0
        else:
            n_rows = 0
        if _is_minus_one(ts_col_loc) and not _is_minus_one(self.ts_icol_loc):
            ts_col_loc = self.ts_icol_loc[0]
        # one set of copies per call, moved forward row by row (see _forecast_on_copies)
        copies = self.model_update_predict = self.get_models_copy()
        blocks = []
        if not self.is_exogenous_pipeline_:
            if multi_step:
                blocks.append(self.predict_on_history_single(
                    None, prediction_horizon=prediction_horizon, ts_col_loc=ts_col_loc,
                    supporting_features=supporting_features, _copies=copies))
            else:
                blocks.append(self.predict_on_history_single(
                    None, prediction_horizon=prediction_horizon, ts_col_loc=ts_col_loc, _copies=copies))
        positions = n_rows - prediction_horizon + 1 if multi_step else n_rows
        for i in range(max(positions, 0)):
            if i + 1 == positions and not self.is_exogenous_pipeline_:
                continue
            blocks.append(self.predict_on_history_single(
                [X[i]], prediction_horizon=prediction_horizon, ts_col_loc=ts_col_loc, ph_offset=i,
                _copies=copies))
        rows = [list(row) for block in blocks for row in block]
        return np.array(rows)

    def predict_sliding_window(self, X, prediction_horizon=1, ts_col_loc=-1, supporting_features=None):
        """The forecasts along the rows of ``X``, each from everything seen before it.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_columns)
            New rows in time order, with the columns of the training table.
        prediction_horizon : int, default 1
            Steps forecast at each position.
        ts_col_loc : int, default -1
            Time-stamp column of X; -1 takes the one of ``fit``.
        supporting_features : array-like or None, default None
            Future exogenous values.

        Returns
        -------
        ndarray
            Every forecast block stacked in call order: one row per forecast step, one
            column per target column; empty and one-dimensional when no block is made.
            Without exogenous columns the first block follows the trained history and
            block i follows row i (not the last row); with exogenous columns every row
            gives a block. The trained models are not changed.
        """
        return self._sliding(X, prediction_horizon, ts_col_loc, supporting_features, multi_step=False)

    def predict_multi_step_sliding_window(self, X, prediction_horizon=1, ts_col_loc=-1,
                                          supporting_features=None):
        """The multi-step forecasts along the rows of ``X``, each from everything seen before it.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_columns)
            New rows in time order, with the columns of the training table.
        prediction_horizon : int, default 1
            Steps forecast at each position.
        ts_col_loc : int, default -1
            Time-stamp column of X; -1 takes the one of ``fit``.
        supporting_features : array-like or None, default None
            Future exogenous values.

        Returns
        -------
        ndarray
            Every forecast block stacked in call order: one row per forecast step, one
            column per target column; empty and one-dimensional when no block is made.
            Without exogenous columns the first block follows the trained history and
            block i follows row i (not the last row); with exogenous columns every row
            gives a block. The trained models are not changed.
        """
        return self._sliding(X, prediction_horizon, ts_col_loc, supporting_features, multi_step=True)

    def _get_exogenous_matrix(self, X, feature_column_indices, ts_col, future_exog=False):
        columns = []
        if len(feature_column_indices) == 0:
            return []
        X = np.asarray(X)
        if future_exog == False:  # noqa: E712 (0 selects the training form too)
            for i in feature_column_indices:
                if i != ts_col:
                    columns.append(X[:, i])
        else:
            for i in range(X.shape[1]):
                if i < self.n_features_:
                    columns.append(X[:, i])
        if not columns:
            return []
        return np.array(columns, dtype=np.float64).T.tolist()

    def predict_on_history_single(self, X, prediction_horizon=-1, ts_col_loc=-1,
                                  supporting_features=None, ph_offset=-1, _copies=_HELD_COPIES):
        """Take in the rows of ``X`` as the latest observations, then forecast what follows.

        Parameters
        ----------
        X : array-like of shape (n_rows, n_columns) or None
            New rows; None or empty forecasts from the history as it stands.
        prediction_horizon : int, default -1
            Steps to forecast; -1 takes ``prediction_horizon`` of the forecaster.
        ts_col_loc : int, default -1
            Time-stamp column; -1 takes the one of ``fit``.
        supporting_features : array-like or None, default None
            Future exogenous values.
        ph_offset : int, default -1
            Step offset of the exogenous models; -1 means the row count of X.
        _copies : list, optional
            Internal: the model copies a prediction made for itself, which take in the
            rows of ``X``; by default those held in ``model_update_predict``.

        Returns
        -------
        ndarray of float64, shape (n_steps, n_targets)
            One row per forecast step, one column per engine model (target column);
            empty and one-dimensional when there is no step.
        """
        copies = self.model_update_predict if _copies is _HELD_COPIES else _copies
        _check_horizon(self.prediction_horizon if _is_minus_one(prediction_horizon) else prediction_horizon)
        without_update = X is None or len(X) == 0
        step_offset = 0
        if not without_update:
            X = check_array(X, accept_sparse=True)
            if hasattr(X, "toarray"):
                X = X.toarray()
            step_offset = X.shape[0] if ph_offset == -1 else ph_offset
        if not hasattr(self, "last_exogenous_values"):
            self.last_exogenous_values = None
            self.exog_column_indices = None
        if not hasattr(self, "n_targets_"):
            self.n_targets_ = len(self.target_column_indices)

        exogenous_rows = [self.last_exogenous_values]
        if self.is_exogenous_pipeline_:
            ts_for_exog = ts_col_loc if not _is_minus_one(ts_col_loc) else self.ts_icol_loc
            ph = prediction_horizon if prediction_horizon > 0 else self.prediction_horizon
            matrix = None
            if supporting_features is not None and len(supporting_features) > 0:
                supporting_features = check_array(supporting_features, accept_sparse=True)
                matrix = self._get_exogenous_matrix(supporting_features, self.exog_column_indices,
                                                    ts_for_exog, future_exog=True)
            exog_columns = self.exog_column_indices
            if matrix is None and not without_update and exog_columns is not None \
                    and not _is_minus_one(exog_columns):
                matrix = self._get_exogenous_matrix(X, self.exog_column_indices, ts_for_exog)
            if matrix is not None and len(matrix) > 0:
                exogenous_rows = matrix[-ph:] if len(matrix) >= ph else matrix
            without_update = True

        if self.debug:
            print(str(self.__class__) + " predict \n X==" + str(X))
        try:
            not_fitted = Messages.get_message(message_id="QUORINTSLIBS0056E")
            check_is_fitted(self, "is_fitted_", msg=not_fitted)
        except NotFittedError as e:
            # scikit-learn's not-fitted error that carries the catalogue text
            raise TolMereNotFittedError(str(e)) from None

        if without_update:
            rows = self._forecast_without_update(prediction_horizon, step_offset, exogenous_rows)
        else:
            rows = self._forecast_after_update(X, prediction_horizon, ts_col_loc, copies)
        result = np.array(rows, dtype=np.float64)
        if self._trained_on_log_scale():
            result = np.expm1(result) - 1
        return result

    def _trained_on_log_scale(self):
        # the scale of the trained models: that of the last fit that completed, also when a
        # later set_params changed log_transformed and the refit under it failed
        trained = getattr(self, "_trained_settings", None)
        try:
            return bool(trained[0]["log_transformed"])
        except (TypeError, KeyError, IndexError):
            return bool(self.log_transformed)

    def _forecast_without_update(self, prediction_horizon, step_offset, exogenous_rows):
        rows = []
        current = self.get_last_updated()
        if prediction_horizon == -1:
            prediction_horizon = self.prediction_horizon
        exogenous = _model_family_name(self.model_name) in EXOGENOUS_MODELS
        interval = None
        try:
            for h in range(prediction_horizon):
                steps = h + 1 + step_offset
                if not exogenous:
                    # the models do not change while they forecast: one interval serves every step
                    if interval is None:
                        interval = self.get_train_interval()
                    current = current + interval
                row = []
                for m in self.model:
                    if exogenous:
                        exog_row = exogenous_rows[h] if h < len(exogenous_rows) else exogenous_rows[-1]
                        value = m.forecast_ahead(steps, exog_row)
                    else:
                        value = m.forecast_at(current)
                    if not math.isfinite(value):
                        value = 0
                    row.append(value)
                rows.append(row)
        except Exception as e:
            logger.warning(e)
            # a forecast that stops early is an error, not a shorter forecast
            raise RuntimeError("The forecast stopped after %d of %d steps: %s"
                               % (len(rows), prediction_horizon, e)) from e
        return rows

    def _forecast_after_update(self, X, prediction_horizon, ts_col_loc, copies):
        n_rows, n_cols = X.shape
        has_ts = not (_is_minus_one(ts_col_loc) and not _has_ts_column(self.ts_icol_loc))
        ts_pos = -1
        if has_ts:
            ts_pos = ts_col_loc if not _is_minus_one(ts_col_loc) else self.ts_icol_loc
            if isinstance(ts_pos, (list, tuple)):
                ts_pos = ts_pos[0]
        explicit_targets = not _is_minus_one(self.target_column_indices)
        kept = [c for c in range(n_cols)
                if (c != ts_pos and not explicit_targets)
                or (explicit_targets and c in self.target_column_indices)]
        if copies is None or len(copies) < self.n_targets_:
            raise message_error("QUORINTSLIBS0006E", 0 if copies is None else len(copies),
                                self.n_targets_, cls=RuntimeError)
        if not has_ts:
            last = self.get_last_updated(copies)
            timestamps = [last + k + 1 for k in range(n_rows)]
            n_value_columns = len(kept)
        else:
            n_value_columns = len(self.target_column_indices) if explicit_targets else n_cols - 1
            if ts_pos < 0 or ts_pos >= n_cols:
                raise message_error("QUORINTSLIBS0005E", ts_pos, cls=RuntimeError)
            timestamps = X[:, ts_pos].tolist()
        if n_value_columns < self.n_targets_ or len(kept) < self.n_targets_:
            raise message_error("QUORINTSLIBS0006E", n_value_columns, self.n_targets_, cls=RuntimeError)
        values = X[:, kept]
        if self._trained_on_log_scale():
            with np.errstate(invalid="ignore", divide="ignore"):
                values = np.log1p(1 + values)
            if np.isnan(values).any():
                raise message_error("QUORINTSLIBS0007E", cls=Warning)
        if self.debug:
            print(str(self.__class__) + " fit \n X==" + str(X))
        last = self.get_last_updated(copies)
        for t in range(n_rows):
            stamp = timestamps[t]
            if last < stamp:
                for i in range(self.n_targets_):
                    value = values[t, i]
                    try:
                        copies[i].update_model(int(stamp), float(value))
                    except Exception:
                        print("Skipping Update model, current Timestamp", str(stamp),
                              "Current Value ", str(value))
                last = stamp
            else:
                print("Skipping Update model, current timestamp is older than previous one.")
                print("Current Timestamp", str(stamp), "Previous Timestamp was ", str(last))
        rows = []
        current = self.get_last_updated(copies)
        if prediction_horizon == -1:
            prediction_horizon = self.prediction_horizon
        interval = self.get_train_interval() if prediction_horizon > 0 else None
        for _ in range(prediction_horizon):
            current = current + interval
            rows.append([m.forecast_at(current) for m in copies])
        return rows

    # -- model state --------------------------------------------------------------------
    def __getstate__(self):
        self.model_dumps = []
        state = self.__dict__.copy()
        for m in self.model:
            state["model_dumps"].append(pickle.dumps(m))
        state["tmts_context"] = None
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        self._backfill(difference_all_data=True)
        dumps = state["model_dumps"]
        self.model = []
        for dump in dumps:
            self.model.append(restricted_loads(dump, _MODEL_DUMP_ALLOWANCE,
                                               file_kind="stored engine model"))
        if getattr(self, "is_fitted_", False) and not hasattr(self, "_trained_settings"):
            # stored before settings were recorded: its models were trained from its settings
            self._trained_settings = self._settings()

    def get_models_copy(self, verbose=False):
        """Independent copies of the trained engine models.

        Parameters
        ----------
        verbose : bool, default=False
            Kept for callers; not used.

        Returns
        -------
        copies : list or None
            One copy per model, in order; None when there is no model or a copy fails.
        """
        copies = []
        dumps = []
        if self.model is None or self.model == []:
            print("No model defined")
            return None
        try:
            # the core's model wrappers copy their engine model directly; anything
            # else goes through a pickle round trip
            for m in self.model:
                dumps.append(m if _copies_directly(m) else pickle.dumps(m))
            for m, dump in zip(self.model, dumps):
                copies.append(m.copy() if dump is m else pickle.loads(dump))
        except Exception:
            print("Model Copy failed")
            return None
        return copies

    # -- identifiers and presets ----------------------------------------------------------
    @classmethod
    def get_model_id(cls, algorithm_name, **params):
        """The identifier of a preset forecaster setting.

        Parameters
        ----------
        algorithm_name : str
            The algorithm ("hw", "bats", "arima", "autoforecaster"), any letter case.
        **params
            The settings that tell the presets apart: "algorithm_type",
            "compute_seasonality", "box_cox_transform", "use_full_error_history",
            "force_model", "min_training_data", "number_of_samples" and
            "is_season_length".

        Returns
        -------
        model_id : str
            "st_" followed by the number of every preset the settings match.
        """
        algorithm_type = params.get("algorithm_type")
        compute_seasonality = params.get("compute_seasonality")
        box_cox_transform = params.get("box_cox_transform")
        use_full_error_history = params.get("use_full_error_history")
        force_model = params.get("force_model")
        min_training_data = params.get("min_training_data")
        number_of_samples = params.get("number_of_samples")
        is_season_length = params.get("is_season_length")
        name = algorithm_name.lower()
        model_id = "st_"
        if (name == "hw" and algorithm_type.lower() == "additive" and compute_seasonality == False
                and use_full_error_history == False):  # noqa: E712
            model_id += "1"
        if (name == "hw" and algorithm_type.lower() == "multiplicative" and compute_seasonality == False
                and use_full_error_history == None):  # noqa: E711,E712
            model_id += "2"
        if (name == "hw" and algorithm_type.lower() == "additive" and is_season_length == False
                and number_of_samples is not None):  # noqa: E712
            model_id += "6"
        if (name == "hw" and algorithm_type.lower() == "multiplicative" and is_season_length == False
                and number_of_samples is not None):  # noqa: E712
            model_id += "7"
        if name == "bats" and box_cox_transform == False:  # noqa: E712
            model_id += "3"
        if name == "arima" and use_full_error_history == True and force_model == True \
                and min_training_data == -1:  # noqa: E712
            model_id += "4"
        if name == "autoforecaster":
            model_id += "5"
        return model_id

    @classmethod
    def get_estimators(cls, log_transform=False, target_column_indices=-1, time_column_index=-1,
                       prediction_horizon=-1, lookback_win=1):
        """Four preset forecasters: additive and multiplicative HW, ARIMA and BATS.

        Parameters
        ----------
        log_transform : bool, default=False
            Kept for callers; the presets never take the log transform.
        target_column_indices : -1 or list of int, default=-1
            The target columns of every preset.
        time_column_index : -1 or list of int, default=-1
            The time-stamp column of every preset (their ``ts_icol_loc``).
        prediction_horizon : int, default=-1
            The horizon of every preset.
        lookback_win : int, default=1
            The look-back of every preset.

        Returns
        -------
        estimators : list of TolMereForecaster
            The four new, unfitted forecasters.
        """
        log_transform = False
        shared = dict(prediction_horizon=prediction_horizon, lookback_win=lookback_win,
                      target_column_indices=target_column_indices, ts_icol_loc=time_column_index)
        return [
            TolMereForecaster(algorithm=tm.Forecasters.hw, algorithm_type="additive",
                              min_training_data=0.99, log_transform=log_transform, **shared),
            TolMereForecaster(algorithm=tm.Forecasters.hw, algorithm_type="multiplicative",
                              min_training_data=0.99, log_transform=log_transform, **shared),
            TolMereForecaster(algorithm=tm.Forecasters.arima, use_full_error_history=True,
                              force_model=False, min_training_data=-1, log_transform=log_transform,
                              **shared),
            TolMereForecaster(algorithm=tm.Forecasters.bats, training_sample_size=0.25,
                              box_cox_transform=False, log_transform=log_transform, **shared),
        ]


def _as_list(values):
    """The values of one series as a plain list of numbers."""
    if isinstance(values, np.ndarray):
        return values.tolist()
    return list(values)
