# cython: embedsignature=False
"""The main entry point for the creation of ForecastingModel objects."""
from quorin_ts_zove.deps.orlu import _get_context
from quorin_ts_zove.deps.orlu.data_structures.forecasting.AnomalyDetector import AnomalyDetector
from quorin_ts_zove.deps.orlu.data_structures.forecasting.ForecastingModel import ForecastingModel
from quorin_ts_zove.deps.orlu.data_structures.forecasting.UpdatableAnomalyDetector import UpdatableAnomalyDetector
import quorin_ts_zove.deps.orlu.functions._online_forecasting_interpolators as interpolators  # no-cython-lint (public attribute)


def arima(error_horizon_length=1, use_full_error_history=True, force_model=False, min_training_data=-1,
          p_min=0, p_max=-1, d=-1, q_min=0, q_max=-1):
    """Build a ARIMA model"""
    tsc = _get_context()
    algorithm = tsc.packages.time_series.forecasting.algorithms.arima.RegularARIMAAlgorithm(
        error_horizon_length, use_full_error_history, force_model, min_training_data,
        p_min, p_max, d, q_min, q_max)
    return ForecastingModel(tsc, algorithm)


def arma(min_training_data=-1, p_min=0, p_max=5, q_min=0, q_max=5):
    """Build a ARMA model"""
    tsc = _get_context()
    algorithm = tsc.packages.time_series.forecasting.algorithms.arima.RegularARMAAlgorithm(
        min_training_data, p_min, p_max, q_min, q_max)
    return ForecastingModel(tsc, algorithm)


def _arimax_family(class_name, difference_all_data, disable_difference, diff_eta):
    tsc = _get_context()
    cls = getattr(tsc.packages.time_series.forecasting.algorithms.arimax, class_name)
    if disable_difference:
        algorithm = cls(disable_difference)
    else:
        algorithm = cls(difference_all_data, diff_eta)
    from quorin_ts_zove.deps.orlu.data_structures.forecasting.ForecastingAlgorithm import ForecastingAlgorithm
    return ForecastingAlgorithm(tsc, algorithm)


def arimax(difference_all_data=True, disable_difference=False, diff_eta=True):
    """Build a ARIMAX algorithm"""
    return _arimax_family("ARIMAXAlgorithm", difference_all_data, disable_difference, diff_eta)


def arimax_palr(difference_all_data=True, disable_difference=False, diff_eta=True):
    """Build a ARIMAX PALR algorithm"""
    return _arimax_family("ARIMAXPALRAlgorithm", difference_all_data, disable_difference, diff_eta)


def arimax_rar(difference_all_data=True, disable_difference=False, diff_eta=True):
    """Build a ARIMAX RAR algorithm"""
    return _arimax_family("ARIMAXRARAlgorithm", difference_all_data, disable_difference, diff_eta)


def arimax_rsar(difference_all_data=True, disable_difference=False, diff_eta=True):
    """Build a ARIMAX RSAR algorithm"""
    return _arimax_family("ARIMAXRSARAlgorithm", difference_all_data, disable_difference, diff_eta)


def arimax_dmlr(difference_all_data=True, disable_difference=False, diff_eta=True):
    """Build a DMLR algorithm"""
    return _arimax_family("DMLRAlgorithm", difference_all_data, disable_difference, diff_eta)


def load(path):
    tsc = _get_context()
    j_fm = tsc.packages.time_series.transforms.forecastors.PythonConnector.readForecastingModel(path)
    return ForecastingModel(tsc, None, j_fm)


def bats(training_sample_size, box_cox_transform=False):
    """Build a BATS model"""
    tsc = _get_context()
    algorithm = tsc.packages.time_series.forecasting.algorithms.BATS.BATSAlgorithm(
        training_sample_size, box_cox_transform)
    return ForecastingModel(tsc, algorithm)


def _build_hws(is_multiplicative, error_history_length, use_full_error_history, num_held_out,
               season_selector, samples_per_season, initial_training_seasons,
               initial_training_samples, initialization_version, force_initialization, is_damp,
               variance_scale_optimization, training_error_metric, limit_parameter_search,
               positive_floor=None):
    tsc = _get_context()
    builder = tsc.packages.time_series.forecasting.algorithms.HW.HWSAlgorithmBuilder()
    builder.setErrorHorizonLength(error_history_length) \
        .setUseFullErrorHistory(use_full_error_history) \
        .setNumHeldOut(num_held_out)
    if season_selector is None:
        builder.setSamplesPerSeason(samples_per_season)
    else:
        builder.setSeasonSelector(season_selector)
        builder.setMaxSamplesPerSeason(samples_per_season)
    if isinstance(training_error_metric, str):
        from quorin_ts_zove.deps.orlu import JClass
        ErrorMetric = JClass(
            "com.orvane.research.time_series.forecasting.errors.ErrorMetricBuilder$ErrorMetric")
        for name in ("mae", "mape", "mapes", "mase", "mse", "nrmse", "rmse", "smape"):
            if training_error_metric == name:
                training_error_metric = getattr(ErrorMetric, name.upper())
                break
        else:
            from quorin_ts_zove.deps.orlu.exceptions import TSErrorWithMessage
            raise TSErrorWithMessage(
                "training error metric must be one of mae, mape, mapes, mase, mse, nrmse, rmse, or smape")
    builder.setMultiplicative(is_multiplicative) \
        .setTrainingSeasonCount(initial_training_seasons) \
        .setTrainingSampleCount(initial_training_samples) \
        .setForcedInitialization(force_initialization) \
        .setDamped(is_damp) \
        .setVarianceScaleOptimizationThresholdPercent(variance_scale_optimization) \
        .setTrainingErrorMetric(training_error_metric) \
        .setLimitParameterSearch(limit_parameter_search)
    if positive_floor is not None:
        # values on a transformed scale: the value that the caller's 0 maps to
        builder.setPositiveFloor(positive_floor)
    return builder.build()


def hws(**kwargs):
    """Build a Holt-Winters model"""
    tsc = _get_context()
    HWSAlgorithm = tsc.packages.time_series.forecasting.algorithms.HW.HWSAlgorithm

    algorithm_type = kwargs.get("algorithm_type", "additive")
    is_multiplicative = algorithm_type == "multiplicative"

    is_damp = HWSAlgorithm.DEFAULT_IS_DAMPED
    if "damp" in kwargs:
        is_damp = kwargs["damp"]
    variance_scale_optimization = HWSAlgorithm.DEFAULT_VARIANCE_SCALE_OPTIMIZATION_THRESHOLD_PERCENT
    if "variance_scale_optimization" in kwargs:
        variance_scale_optimization = kwargs["variance_scale_optimization"]
    training_error_metric = HWSAlgorithm.DEFAULT_TRAINING_ERROR_METRIC
    if "training_error_metric" in kwargs:
        training_error_metric = kwargs["training_error_metric"]
    if isinstance(training_error_metric, str):
        training_error_metric = training_error_metric.lower()
    limit_parameter_search = HWSAlgorithm.DEFAULT_LIMIT_PARAMETER_GRID_SEARCH
    if "limit_parameter_search" in kwargs:
        limit_parameter_search = kwargs["limit_parameter_search"]

    if "samples_per_season" in kwargs and "initial_training_seasons" in kwargs:
        samples_per_season = kwargs["samples_per_season"]
        initial_training_seasons = kwargs["initial_training_seasons"]
        initial_training_samples = 0
        error_history_length = kwargs.get("error_history_length", 1)
        use_full_error_history = kwargs.get("use_full_error_history", True)
        compute_seasonality = kwargs.get("compute_seasonality", samples_per_season <= 0)
        if compute_seasonality or samples_per_season < 0:
            selector = season_selector()._j_season_selector
        else:
            selector = None
    elif "is_season_length" in kwargs and "number_of_samples" in kwargs:
        error_history_length = 1
        use_full_error_history = True
        is_season_length = kwargs["is_season_length"]
        number_of_samples = kwargs["number_of_samples"]
        if is_season_length:
            selector = None
            samples_per_season = number_of_samples
            initial_training_seasons = 2
            initial_training_samples = 0
        else:
            selector = season_selector()._j_season_selector
            samples_per_season = 0
            initial_training_seasons = 0
            initial_training_samples = number_of_samples
    else:
        raise ValueError(
            "must have samples_per_seasons/initial_training_seasons or is_season_length/number_of_samples set")

    algorithm = _build_hws(is_multiplicative, error_history_length, use_full_error_history, 0,
                           selector, samples_per_season, initial_training_seasons,
                           initial_training_samples, None, True, is_damp,
                           variance_scale_optimization, training_error_metric,
                           limit_parameter_search, kwargs.get("positive_floor"))
    return ForecastingModel(tsc, algorithm)


def auto(min_training_data, error_history_length=1):
    """Build a AUTO model"""
    tsc = _get_context()
    algorithm = tsc.packages.time_series.forecasting.algorithms.selecting.RegularDynamicSelectionAlgorithm(
        error_history_length, min_training_data)
    return ForecastingModel(tsc, algorithm)


def anomaly_detector(confidence):
    """Build a AnomalyDetector model

    :param confidence: float: the confidence of the bounds (the interval around the
        model's forecast outside which a value is anomalous)
    :return: AnomalyDetector
    """
    tsc = _get_context()
    return AnomalyDetector(tsc, confidence)


def updatable_anomaly_detector(model, confidence, update_anomalies=True):
    """Build a AnomalyDetector model

    :param model: ForecastingModel: the model whose forecasts bound the values
    :param confidence: float: the confidence of the bounds
    :param update_anomalies: bool, default True: whether anomalous values are trained
        into the model
    :return: UpdatableAnomalyDetector
    """
    tsc = _get_context()
    BoundedAnomalyDetector = tsc.packages.time_series.forecasting.anomaly.pointwise.BoundedAnomalyDetector
    j_fm = model._j_fm
    detector = BoundedAnomalyDetector(j_fm, confidence, update_anomalies)
    return UpdatableAnomalyDetector(tsc, detector)


def windowed_knn_anomaly_detector(confidence, k, min_windows, regular_interval, window_size,
                                  history_length, interpolator=None):
    tsc = _get_context()
    WindowedKNNAnomalyDetector = tsc.packages.time_series.forecasting.anomaly.windowed.WindowedKNNAnomalyDetector
    detector = WindowedKNNAnomalyDetector(confidence, k, min_windows, regular_interval, window_size,
                                          history_length, interpolator)
    return UpdatableAnomalyDetector(tsc, detector)


def windowed_residual_anomaly_detector(regular_interval, window_size, interpolator, model,
                                       anomaly_detector):
    tsc = _get_context()
    WindowedResidualAnomalyDetector = \
        tsc.packages.time_series.forecasting.anomaly.windowed.WindowedResidualAnomalyDetector
    j_fm = model._j_fm
    j_anomaly_detector = anomaly_detector._j_anomaly_detector
    detector = WindowedResidualAnomalyDetector(regular_interval, window_size, interpolator, j_fm,
                                               j_anomaly_detector)
    return UpdatableAnomalyDetector(tsc, detector)


def season_selector(sub_season_percent_delta=0.0, max_season_length=None):
    """Build a SeasonSelector model

    :param sub_season_percent_delta: float, default 0.0: seasons whose lengths lie
        within this percentage of a longer season are merged into it
    :param max_season_length: int or None, default None: the longest season
        length considered (None or 0: no maximum)
    :return: SeasonSelector
    """
    tsc = _get_context()
    RegularFFTSeasonSelector = tsc.packages.time_series.forecasting.util.RegularFFTSeasonSelector
    if max_season_length is None:
        max_season_length = 0
    selector = RegularFFTSeasonSelector(sub_season_percent_delta, max_season_length)
    from quorin_ts_zove.deps.orlu.data_structures.forecasting.SeasonSelector import SeasonSelector
    return SeasonSelector(tsc, selector)


def var(history_length=None):
    tsc = _get_context()
    Forecasters = tsc.packages.time_series.transforms.forecastors.Forecasters
    if history_length is None:
        return Forecasters.var()
    return Forecasters.var(history_length)
