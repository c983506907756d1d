"""Engine classes of the time-series core, over the C++ engine (qtz::engine).

These are the classes that the engine context's package tree reaches
(``quorin_ts_zove.deps.orlu._bridge`` holds the registry).  Their method
names follow the engine's own (``updateModel``, ``setSamplesPerSeason`` ...);
the wrappers of ``data_structures.forecasting`` give the core's Python
interface on top of them.

Values cross as the engine's types: integer settings must be integers, flags
must be booleans (or integers), the training error metric must be a member
of ``ErrorMetric``.  Engine errors map as follows: a time stamp that is not
after the newest one raises ``TSError``; bad settings and bad model bytes
raise ``ValueError``; an unreadable stored-model file raises ``OSError``.
"""
import enum
import numbers
import os
import threading

import numpy as np

from cython.operator cimport dereference as deref
from libc.stdint cimport int64_t, uint8_t
from libcpp cimport bool as cbool
from libcpp.cast cimport dynamic_cast
from libcpp.memory cimport shared_ptr, unique_ptr
from libcpp.string cimport string
from libcpp.utility cimport move
from libcpp.vector cimport vector

# one declaration file per engine header; the engine's metric enum is reached through its
# module (this module's Python ErrorMetric mirrors it)
from quorin_ts_zove._core cimport error_metric
from quorin_ts_zove._core.forecasting_model cimport ForecastingModel, deserialise_model
from quorin_ts_zove._core.season_selector cimport SeasonSelector, make_fft_season_selector
from quorin_ts_zove._core.holt_winters cimport (
    HoltWinters, HoltWintersConfig, HoltWintersParameters, make_holt_winters, validate_holt_winters,
    kHwDefaultIsDamped, kHwDefaultLimitParameterGridSearch, kHwDefaultTrainingErrorMetric,
    kHwDefaultVarianceScaleOptimizationThresholdPercent,
)
from quorin_ts_zove._core.bats cimport Bats, BatsConfig, BatsParameters, make_bats
from quorin_ts_zove._core.dynamic_selection cimport (
    DynamicSelectionConfig, make_dynamic_selection, validate_dynamic_selection,
)
from quorin_ts_zove._core.arima_process cimport ProcessSpec
from quorin_ts_zove._core.arima cimport Arima, ArimaConfig, arma_config, make_arima
from quorin_ts_zove._core.arimax cimport Arimax, ArimaxConfig, ArimaxVariant, make_arimax
from quorin_ts_zove._core.interpolators cimport (
    Interpolator, InterpolatorKind, interpolate as interpolate_values,
)
from quorin_ts_zove._core.model_store cimport read_forecasting_model, write_forecasting_model
from quorin_ts_zove._core.strided cimport DoubleSpan, const_data_or_null, out_span
from quorin_ts_zove._checks import (
    as_flag as _as_flag, as_int as _as_int, as_real as _as_real, as_size as _as_size,
    as_switch as _as_switch,
)

ctypedef HoltWinters* HoltWintersPtr
ctypedef Bats* BatsPtr
ctypedef Arima* ArimaPtr
ctypedef Arimax* ArimaxPtr


_INT64_MAX = 9223372036854775807


def as_timestamps(timestamps):
    """Time stamps as a contiguous int64 array: whole numbers within the 64-bit range.

    Fractional, non-finite and out-of-range stamps raise ``ValueError`` (they are
    never rounded or wrapped, so the order check sees the stamps as given).
    """
    ts = np.asarray(timestamps).reshape(-1)
    kind = ts.dtype.kind
    if kind == "f":
        if not np.all(np.isfinite(ts)):
            raise ValueError("time stamps must be finite numbers")
        whole = ts == np.floor(ts)
        if not np.all(whole):
            raise ValueError("time stamps must be whole numbers, got %r" % (float(ts[~whole][0]),))
        if np.any((ts < -9223372036854775808.0) | (ts >= 9223372036854775808.0)):
            raise ValueError("time stamps must lie within the 64-bit integer range")
    elif kind == "u":
        if ts.size and int(ts.max()) > _INT64_MAX:
            raise ValueError("time stamps must lie within the 64-bit integer range")
    elif kind == "O":
        for v in ts:
            if isinstance(v, (bool, np.bool_)) or not isinstance(v, numbers.Integral):
                raise ValueError("time stamps must be numbers")
            if not -_INT64_MAX - 1 <= int(v) <= _INT64_MAX:
                raise ValueError("time stamps must lie within the 64-bit integer range")
        ts = np.array([int(v) for v in ts], dtype=np.int64)
    elif kind not in "ib" and ts.size:
        raise ValueError("time stamps must be numbers")
    return np.ascontiguousarray(ts, dtype=np.int64)


class ErrorMetric(enum.Enum):
    """Training error metrics of the engine (ErrorMetricBuilder$ErrorMetric)."""
    MAE = <int>error_metric.ErrorMetric.MAE
    MAPE = <int>error_metric.ErrorMetric.MAPE
    MAPES = <int>error_metric.ErrorMetric.MAPES
    MASE = <int>error_metric.ErrorMetric.MASE
    MSE = <int>error_metric.ErrorMetric.MSE
    NRMSE = <int>error_metric.ErrorMetric.NRMSE
    RMSE = <int>error_metric.ErrorMetric.RMSE
    SMAPE = <int>error_metric.ErrorMetric.SMAPE


# ----------------------------------------------------------------------------------
# Season selector
# ----------------------------------------------------------------------------------
cdef class RegularFFTSeasonSelector:
    """FFT season selector: season lengths from the periodogram's clear peaks."""
    cdef shared_ptr[SeasonSelector] _sel
    cdef readonly double sub_season_percent_delta
    cdef readonly int max_season_length

    def __cinit__(self, *args, **kwargs):
        # a selector made without __init__ is the default one, never an empty one
        self._sel = make_fft_season_selector(0.0, 0)

    def __init__(self, sub_season_percent_delta=0.0, max_season_length=0):
        cdef double delta = _as_real(sub_season_percent_delta, "sub_season_percent_delta")
        cdef int max_len = _as_int(max_season_length, "max_season_length")
        self._sel = make_fft_season_selector(delta, max_len)
        self.sub_season_percent_delta = delta
        self.max_season_length = max_len

    def getMultiSeasonLength(self, max_num_seasons, values):
        """Up to ``max_num_seasons`` season lengths (<= 0: all), strongest first."""
        cdef int m = _as_int(max_num_seasons, "max_num_seasons")
        cdef const double[::1] v = np.ascontiguousarray(values, dtype=np.float64).reshape(-1)
        cdef vector[int] out
        cdef size_t n = v.shape[0]
        # the selector in use now, kept alive while the interpreter lock is released (a
        # second __init__ in another thread replaces self._sel)
        cdef shared_ptr[SeasonSelector] selector = self._sel
        if n == 0:
            return []
        with nogil:
            out = selector.get().season_lengths(const_data_or_null(v), n, m)
        return [s for s in out]

    def getSeasonLength(self, values):
        """The strongest season length, 0 when there is none."""
        seasons = self.getMultiSeasonLength(1, values)
        return seasons[0] if seasons else 0

    def __reduce__(self):
        return (RegularFFTSeasonSelector, (self.sub_season_percent_delta, self.max_season_length))

    def __repr__(self):
        return "RegularFFTSeasonSelector(%r, %r)" % (self.sub_season_percent_delta,
                                                     self.max_season_length)


# ----------------------------------------------------------------------------------
# Holt-Winters algorithm and its builder
# ----------------------------------------------------------------------------------
cdef class HWSAlgorithm:
    """A Holt-Winters algorithm: the validated settings a model is built from."""
    DEFAULT_IS_DAMPED = kHwDefaultIsDamped
    DEFAULT_VARIANCE_SCALE_OPTIMIZATION_THRESHOLD_PERCENT = kHwDefaultVarianceScaleOptimizationThresholdPercent
    DEFAULT_TRAINING_ERROR_METRIC = ErrorMetric(<int>kHwDefaultTrainingErrorMetric)
    DEFAULT_LIMIT_PARAMETER_GRID_SEARCH = kHwDefaultLimitParameterGridSearch

    cdef HoltWintersConfig cfg
    cdef object _selector

    def __init__(self):
        raise TypeError("HWSAlgorithm objects are made by HWSAlgorithmBuilder.build()")

    def settings(self):
        """The settings as a dictionary (for display and tests)."""
        return {
            "error_horizon_length": self.cfg.error_horizon_length,
            "use_full_error_history": self.cfg.use_full_error_history,
            "num_held_out": self.cfg.num_held_out,
            "samples_per_season": self.cfg.samples_per_season,
            "season_selector": self._selector,
            "max_samples_per_season": self.cfg.max_samples_per_season,
            "multiplicative": self.cfg.multiplicative,
            "training_season_count": self.cfg.training_season_count,
            "training_sample_count": self.cfg.training_sample_count,
            "forced_initialization": self.cfg.forced_initialization,
            "damped": self.cfg.damped,
            "variance_scale_optimization_threshold_percent":
                self.cfg.variance_scale_optimization_threshold_percent,
            "training_error_metric": ErrorMetric(<int>self.cfg.training_error_metric),
            "limit_parameter_search": self.cfg.limit_parameter_search,
            "positive_floor": self.cfg.positive_floor,
        }

    def __repr__(self):
        return "HWSAlgorithm(%r)" % (self.settings(),)


cdef class HWSAlgorithmBuilder:
    """Builder of ``HWSAlgorithm``; every setter returns the builder."""
    cdef HoltWintersConfig cfg
    cdef object _selector

    def __init__(self):
        # a builder built again starts from the defaults, as a new one does
        cdef HoltWintersConfig defaults
        self.cfg = defaults
        self._selector = None

    def setErrorHorizonLength(self, value):
        self.cfg.error_horizon_length = _as_int(value, "error horizon length")
        return self

    def setUseFullErrorHistory(self, value):
        self.cfg.use_full_error_history = _as_flag(value, "use full error history")
        return self

    def setNumHeldOut(self, value):
        self.cfg.num_held_out = _as_int(value, "number held out")
        return self

    def setSamplesPerSeason(self, value):
        self.cfg.samples_per_season = _as_int(value, "samples per season")
        return self

    def setSeasonSelector(self, RegularFFTSeasonSelector selector):
        if selector is None:
            self.cfg.season_selector.reset()
        else:
            self.cfg.season_selector = selector._sel
        self._selector = selector
        return self

    def setMaxSamplesPerSeason(self, value):
        self.cfg.max_samples_per_season = _as_int(value, "maximum samples per season")
        return self

    def setMultiplicative(self, value):
        self.cfg.multiplicative = _as_flag(value, "multiplicative")
        return self

    def setTrainingSeasonCount(self, value):
        self.cfg.training_season_count = _as_int(value, "training season count")
        return self

    def setTrainingSampleCount(self, value):
        self.cfg.training_sample_count = _as_int(value, "training sample count", 64)
        return self

    def setForcedInitialization(self, value):
        self.cfg.forced_initialization = _as_flag(value, "forced initialization")
        return self

    def setDamped(self, value):
        self.cfg.damped = _as_flag(value, "damped")
        return self

    def setVarianceScaleOptimizationThresholdPercent(self, value):
        self.cfg.variance_scale_optimization_threshold_percent = _as_real(
            value, "variance scale optimization threshold percent")
        return self

    def setTrainingErrorMetric(self, metric):
        if not isinstance(metric, ErrorMetric):
            raise TypeError("training error metric needs an ErrorMetric member, got %r" % (metric,))
        self.cfg.training_error_metric = <error_metric.ErrorMetric><int>metric.value
        return self

    def setLimitParameterSearch(self, value):
        self.cfg.limit_parameter_search = _as_flag(value, "limit parameter search")
        return self

    def setPositiveFloor(self, value):
        """The value that stands for 0 on the caller's scale (ln 2 for values given as
        ln(v + 2)): a series above it is kept from forecasts at or below it."""
        self.cfg.positive_floor = _as_real(value, "positive floor")
        return self

    def build(self):
        """The algorithm; settings that cannot work raise ``ValueError``."""
        validate_holt_winters(self.cfg)
        cdef HWSAlgorithm algorithm = HWSAlgorithm.__new__(HWSAlgorithm)
        algorithm.cfg = self.cfg
        algorithm._selector = self._selector
        return algorithm


# ----------------------------------------------------------------------------------
# BATS and dynamic selection algorithms
# ----------------------------------------------------------------------------------
cdef class BATSAlgorithm:
    """BATS algorithm settings: ``BATSAlgorithm(training_sample_size, box_cox_transform)``.

    ``training_sample_size`` is the number of observations the model needs before it
    can forecast (0 or negative, or a fraction below 1: the size of the first update);
    it trains on all the observations of the update that reaches it.
    ``box_cox_transform`` lets the model choose a Box-Cox transform (positive series).
    """
    cdef BatsConfig cfg

    def __init__(self, training_sample_size, box_cox_transform):
        # settings are read aside and stored whole: a second __init__ that fails keeps the old
        cdef BatsConfig cfg = self.cfg
        cfg.training_sample_size = _as_size(training_sample_size, "training sample size")
        cfg.box_cox_transform = _as_flag(box_cox_transform, "box cox transform")
        self.cfg = cfg

    def settings(self):
        return {"training_sample_size": self.cfg.training_sample_size,
                "box_cox_transform": self.cfg.box_cox_transform}

    def __reduce__(self):
        return (BATSAlgorithm, (self.cfg.training_sample_size, self.cfg.box_cox_transform))

    def __repr__(self):
        return "BATSAlgorithm(%r, %r)" % (self.cfg.training_sample_size, self.cfg.box_cox_transform)


cdef class RegularDynamicSelectionAlgorithm:
    """Dynamic selection settings:
    ``RegularDynamicSelectionAlgorithm(error_history_length, min_training_data)``.

    The model runs Holt-Winters, BATS and ARIMA side by side and forecasts with the one
    whose mean absolute one-step error over the last ``error_history_length``
    observations is lowest. ``min_training_data`` is the number of observations it
    needs first (0 or negative, or a fraction below 1: the size of the first update).
    """
    cdef DynamicSelectionConfig cfg

    def __init__(self, error_history_length, min_training_data):
        cdef DynamicSelectionConfig cfg = self.cfg
        cfg.error_history_length = _as_int(error_history_length, "error history length")
        cfg.min_training_data = _as_size(min_training_data, "minimum training data")
        validate_dynamic_selection(cfg)
        self.cfg = cfg

    def settings(self):
        return {"error_history_length": self.cfg.error_history_length,
                "min_training_data": self.cfg.min_training_data}

    def __reduce__(self):
        return (RegularDynamicSelectionAlgorithm,
                (self.cfg.error_history_length, self.cfg.min_training_data))

    def __repr__(self):
        return "RegularDynamicSelectionAlgorithm(%r, %r)" % (self.cfg.error_history_length,
                                                             self.cfg.min_training_data)


# ----------------------------------------------------------------------------------
# Forecasting models
# ----------------------------------------------------------------------------------
cdef class EngineForecastingModel:
    """An online forecasting model of the engine, co-owning its C++ model.

    Updates run without the interpreter lock; a per-model lock keeps every other
    call on the same model (from another thread) out until the update is done.
    The C++ model is held as a shared object: a detector built on this model holds
    it too, so calling ``__init__`` again (a new C++ model here) leaves the
    detector's model alive.
    """
    cdef shared_ptr[ForecastingModel] _model
    cdef object _lock

    def __cinit__(self, *args, **kwargs):
        self._lock = threading.Lock()

    def __init__(self, algorithm):
        cdef unique_ptr[ForecastingModel] model
        if isinstance(algorithm, HWSAlgorithm):
            model = make_holt_winters((<HWSAlgorithm>algorithm).cfg)
        elif isinstance(algorithm, BATSAlgorithm):
            model = make_bats((<BATSAlgorithm>algorithm).cfg)
        elif isinstance(algorithm, RegularDynamicSelectionAlgorithm):
            model = make_dynamic_selection((<RegularDynamicSelectionAlgorithm>algorithm).cfg)
        elif isinstance(algorithm, _ArimaAlgorithmBase):
            model = make_arima((<_ArimaAlgorithmBase>algorithm).cfg)
        else:
            raise TypeError("no engine forecasting model is built from %r" % (algorithm,))
        self._set(move(model))

    cdef int _set(self, unique_ptr[ForecastingModel] model) except -1:
        # the model held before is released by this object only: its other holders keep it
        with self._lock:
            self._model.reset(model.release())
        return 0

    @staticmethod
    cdef EngineForecastingModel _adopt(unique_ptr[ForecastingModel] model):
        cdef EngineForecastingModel obj = EngineForecastingModel.__new__(EngineForecastingModel)
        obj._model.reset(model.release())
        return obj

    @staticmethod
    def deserialize(data):
        """A model rebuilt from its bytes; bytes that are not valid model bytes raise ValueError."""
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise ValueError("engine model bytes must be bytes, got %s" % type(data).__name__)
        cdef string raw = bytes(data)
        cdef unique_ptr[ForecastingModel] model
        with nogil:
            model = deserialise_model(raw)
        return EngineForecastingModel._adopt(move(model))

    cdef ForecastingModel* _get(self) except NULL:
        # callers hold self._lock
        if self._model.get() == NULL:
            raise ValueError("engine model is not set")
        return self._model.get()

    def updateModel(self, timestamps, values):
        """Observations in time order; a time stamp not after the newest one raises TSError."""
        cdef const int64_t[::1] ts = as_timestamps(timestamps)
        cdef const double[::1] vals = np.ascontiguousarray(values, dtype=np.float64).reshape(-1)
        cdef size_t n = ts.shape[0]
        cdef ForecastingModel* model
        if <size_t>vals.shape[0] != n:
            raise ValueError("%d time stamps and %d values" % (n, vals.shape[0]))
        with self._lock:
            model = self._get()
            if n == 0:
                return
            with nogil:
                model.update(const_data_or_null(ts), const_data_or_null(vals), n)

    def isInitialized(self):
        with self._lock:
            return self._get().is_initialized()

    def forecastAt(self, timestamp):
        cdef double t = _as_real(timestamp, "time stamp")
        with self._lock:
            return self._get().forecast_at(t)

    def forecastAhead(self, steps):
        cdef int64_t h = _as_int(steps, "steps", 64)
        with self._lock:
            return self._get().forecast_ahead(h)

    def lastTimeUpdated(self):
        with self._lock:
            return self._get().last_time_updated()

    def averageInterval(self):
        with self._lock:
            return self._get().average_interval()

    def observationCount(self):
        with self._lock:
            return self._get().observation_count()

    def resetModel(self):
        with self._lock:
            self._get().reset()

    def serialize(self):
        """The model bytes (versioned, length- and checksum-protected)."""
        cdef string raw
        cdef ForecastingModel* model
        with self._lock:
            model = self._get()
            with nogil:
                raw = model.serialise()
        return <bytes>raw

    def clone(self):
        with self._lock:
            return EngineForecastingModel._adopt(move(self._get().clone()))

    def seasonLength(self):
        """Season length in use (0 before training or without season)."""
        cdef HoltWinters* hw
        with self._lock:
            hw = dynamic_cast[HoltWintersPtr](self._get())
            return hw.season_length() if hw != NULL else 0

    def parameters(self):
        """Fitted smoothing parameters of a Holt-Winters model (alpha, beta, gamma, phi)."""
        cdef HoltWinters* hw
        cdef HoltWintersParameters p
        with self._lock:
            hw = dynamic_cast[HoltWintersPtr](self._get())
            if hw == NULL:
                return None
            p = hw.parameters()
        return {"alpha": p.alpha, "beta": p.beta, "gamma": p.gamma, "phi": p.phi}

    def batsParameters(self):
        """Fitted form and parameters of a trained BATS model (None otherwise)."""
        cdef Bats* b
        cdef BatsParameters p
        with self._lock:
            b = dynamic_cast[BatsPtr](self._get())
            if b == NULL or not b.is_initialized():
                return None
            p = b.parameters()
        return {"seasons": list(p.seasons), "trend": p.trend, "damped": p.damped,
                "box_cox": p.box_cox, "lambda": p.lambda_, "alpha": p.alpha, "beta": p.beta,
                "phi": p.phi, "gamma": list(p.gamma), "ar": list(p.ar), "ma": list(p.ma),
                "aic": p.aic}

    def forecastVariance(self, steps):
        """Variance of the ``steps``-step forecast of an ARIMA or ARMA model (None for other models)."""
        cdef int64_t h = _as_int(steps, "steps", 64)
        cdef Arima* am
        with self._lock:
            am = dynamic_cast[ArimaPtr](self._get())
            if am == NULL:
                return None
            return am.forecast_variance(h)

    def suggestSeason(self, season_length):
        """Give an untrained ARIMA or dynamic-selection model the season the caller knows.

        True when the model takes it (see ``qtz/engine/arima.hpp``); other models,
        trained ones and ones with a season setting of their own ignore it."""
        cdef int m = _as_int(season_length, "season length")
        with self._lock:
            return self._get().suggest_season(m)

    def arimaSpec(self):
        """The fitted ARIMA process of an ARIMA or ARMA model as a dictionary (None when there is none)."""
        cdef Arima* am
        with self._lock:
            am = dynamic_cast[ArimaPtr](self._get())
            if am == NULL or am.fitted() == NULL:
                return None
            return _spec_dict(am.fitted())

    def __reduce__(self):
        return (_model_from_bytes, (self.serialize(),))

    def __repr__(self):
        cdef ForecastingModel* m
        with self._lock:
            m = self._model.get()
            if m == NULL:
                return "EngineForecastingModel(empty)"
            return "EngineForecastingModel(%s, %d observations, last time %d)" % (
                "initialized" if m.is_initialized() else "not initialized",
                m.observation_count(), m.last_time_updated())


def _model_from_bytes(data):
    return EngineForecastingModel.deserialize(data)


def _is_engine_model(obj):
    """Whether ``obj`` is a forecasting model driven by time stamps (the ARIMAX algorithms,
    driven by exogenous rows, derive from the same class but are not)."""
    return isinstance(obj, EngineForecastingModel) and not isinstance(obj, _ArimaxEngineAlgorithm)


class PythonConnector:
    """Stored forecasting models: files that hold exactly the model bytes."""

    @staticmethod
    def readForecastingModel(path):
        """Read a stored model (``OSError`` for an unreadable file, ``ValueError`` for bad bytes)."""
        cdef string p = os.fsencode(os.fspath(path))
        cdef unique_ptr[ForecastingModel] model
        with nogil:
            model = read_forecasting_model(p)
        return EngineForecastingModel._adopt(move(model))

    @staticmethod
    def writeForecastingModel(model, path):
        """Store a model (an engine model or a core ``ForecastingModel``) atomically at ``path``."""
        engine_model = getattr(model, "_j_fm", model)
        if not _is_engine_model(engine_model):
            raise TypeError("writeForecastingModel needs a forecasting model, got %r" % (model,))
        cdef string p = os.fsencode(os.fspath(path))
        cdef EngineForecastingModel owner = <EngineForecastingModel>engine_model
        cdef ForecastingModel* m
        with owner._lock:
            m = owner._get()
            with nogil:
                write_forecasting_model(deref(m), p)


# ----------------------------------------------------------------------------------
# Interpolators
# ----------------------------------------------------------------------------------
cdef class EngineInterpolator:
    """An interpolator of the engine; ``interpolate`` fills the missing values of a series."""
    cdef Interpolator interp

    def __init__(self):
        raise TypeError("use one of the interpolator classes")

    @property
    def value(self):
        return self.interp.value

    def interpolate(self, times, values, missing=np.nan):
        """The series with its missing values (NaN, or equal to a finite ``missing``) filled.

        ``times`` are the positions (strictly increasing), or None for 0, 1, ...
        """
        cdef double[::1] out = np.array(values, dtype=np.float64).reshape(-1)
        cdef const double[::1] t
        cdef const double* tp = NULL
        cdef size_t n = out.shape[0]
        cdef double marker = _as_real(missing, "missing value marker")
        # a copy: a second __init__ in another thread may change self.interp meanwhile
        cdef Interpolator interp = self.interp
        if times is not None:
            t = np.ascontiguousarray(times, dtype=np.float64).reshape(-1)
            if <size_t>t.shape[0] != n:
                raise ValueError("%d positions for %d values" % (t.shape[0], n))
            if n:
                tp = const_data_or_null(t)
        if n:
            with nogil:
                interpolate_values(interp, DoubleSpan(tp, n if tp != NULL else 0),
                                   DoubleSpan(&out[0], n), out_span(out), marker)
        return np.asarray(out)

    def __reduce__(self):
        if self.interp.kind == InterpolatorKind.Linear or self.interp.kind == InterpolatorKind.Nearest:
            return (type(self), ())
        return (type(self), (self.interp.value,))

    def __repr__(self):
        return "%s(%r)" % (type(self).__name__, self.interp.value)


cdef class LinearInterpolator(EngineInterpolator):
    def __init__(self):
        self.interp.kind = InterpolatorKind.Linear


cdef class NearestInterpolator(EngineInterpolator):
    def __init__(self):
        self.interp.kind = InterpolatorKind.Nearest


cdef class CubicInterpolator(EngineInterpolator):
    def __init__(self, fill_value=0.0):
        self.interp.kind = InterpolatorKind.Cubic
        self.interp.value = _as_real(fill_value, "fill value")


cdef class NextInterpolator(EngineInterpolator):
    def __init__(self, default_value=0.0):
        self.interp.kind = InterpolatorKind.Next
        self.interp.value = _as_real(default_value, "default value")


cdef class PrevInterpolator(EngineInterpolator):
    def __init__(self, default_value=0.0):
        self.interp.kind = InterpolatorKind.Prev
        self.interp.value = _as_real(default_value, "default value")


cdef class FillInterpolator(EngineInterpolator):
    def __init__(self, value):
        self.interp.kind = InterpolatorKind.Fill
        self.interp.value = _as_real(value, "fill value")


# ----------------------------------------------------------------------------------
# ARIMA and ARMA algorithms
# ----------------------------------------------------------------------------------
cdef list _doubles(const vector[double]& v):
    cdef size_t i
    return [v[i] for i in range(v.size())]


cdef dict _spec_dict(const ProcessSpec* s):
    return {
        "p": s.p, "d": s.d, "q": s.q, "constant": s.constant,
        "phi": _doubles(s.phi), "theta": _doubles(s.theta), "c": s.c,
        "beta": _doubles(s.beta), "sigma2": s.sigma2, "loglik": s.loglik,
        "aicc": s.aicc, "forced": s.forced,
        "P": s.P, "D": s.D, "Q": s.Q, "m": s.m,
        "sphi": _doubles(s.sphi), "stheta": _doubles(s.stheta),
    }


cdef class _ArimaAlgorithmBase:
    cdef ArimaConfig cfg

    def __init__(self):
        raise TypeError("use RegularARIMAAlgorithm or RegularARMAAlgorithm")

    @staticmethod
    cdef ArimaConfig _checked(ArimaConfig cfg) except *:
        # the settings are checked by building a model from them once (before they are
        # stored: a second __init__ that fails keeps the old ones)
        make_arima(cfg)
        return cfg

    def settings(self):
        """The settings as a dictionary (for display and tests)."""
        return {
            "error_horizon_length": self.cfg.error_horizon_length,
            "use_full_error_history": self.cfg.use_full_error_history,
            "force_model": self.cfg.force_model,
            "min_training_data": self.cfg.min_training_data,
            "p_min": self.cfg.p_min, "p_max": self.cfg.p_max, "d": self.cfg.d,
            "q_min": self.cfg.q_min, "q_max": self.cfg.q_max,
        }

    def __repr__(self):
        return "%s(%r)" % (type(self).__name__, self.settings())


cdef class RegularARIMAAlgorithm(_ArimaAlgorithmBase):
    """Automatic ARIMA: orders within the bounds by AICc, d by a unit-root test when -1.

    Negative upper order bounds mean 5, negative lower bounds 0, a minimum training
    size of 0 or below means the least the orders need (see ``qtz/engine/arima.hpp``).
    Orders above 20, d above 2 or an upper bound below its lower bound raise ValueError.
    """

    def __init__(self, error_horizon_length, use_full_error_history, force_model, min_training_data,
                 p_min, p_max, d, q_min, q_max):
        cdef ArimaConfig cfg = self.cfg
        cfg.error_horizon_length = _as_int(error_horizon_length, "error horizon length")
        cfg.use_full_error_history = _as_flag(use_full_error_history, "use full error history")
        cfg.force_model = _as_flag(force_model, "force model")
        cfg.min_training_data = _as_size(min_training_data, "minimum training data")
        cfg.p_min = _as_int(p_min, "p_min")
        cfg.p_max = _as_int(p_max, "p_max")
        cfg.d = _as_int(d, "d")
        cfg.q_min = _as_int(q_min, "q_min")
        cfg.q_max = _as_int(q_max, "q_max")
        cfg.arma = False
        self.cfg = _ArimaAlgorithmBase._checked(cfg)

    def __reduce__(self):
        c = self.settings()
        return (RegularARIMAAlgorithm, (c["error_horizon_length"], c["use_full_error_history"],
                                        c["force_model"], c["min_training_data"], c["p_min"],
                                        c["p_max"], c["d"], c["q_min"], c["q_max"]))


cdef class RegularARMAAlgorithm(_ArimaAlgorithmBase):
    """Automatic ARMA: as ``RegularARIMAAlgorithm`` without differencing."""

    def __init__(self, min_training_data, p_min, p_max, q_min, q_max):
        self.cfg = _ArimaAlgorithmBase._checked(arma_config(
            _as_size(min_training_data, "minimum training data"), _as_int(p_min, "p_min"),
            _as_int(p_max, "p_max"), _as_int(q_min, "q_min"), _as_int(q_max, "q_max")))

    def __reduce__(self):
        c = self.settings()
        return (RegularARMAAlgorithm, (c["min_training_data"], c["p_min"], c["p_max"],
                                       c["q_min"], c["q_max"]))


# ----------------------------------------------------------------------------------
# ARIMAX family: algorithms driven by values and exogenous rows
# ----------------------------------------------------------------------------------


cdef class _ArimaxEngineAlgorithm(EngineForecastingModel):
    """Regression on exogenous columns with ARIMA errors (see ``qtz/engine/arimax.hpp``).

    ``Cls(disable_difference)`` or ``Cls(difference_all_data, diff_eta)``.
    Observations arrive as ``updateModel(values, exogenous_matrix)`` (one row per
    value; an empty matrix: no exogenous columns); ``forecastAhead(steps, row)``
    forecasts with the exogenous row of that step (an empty row: the last row seen).
    The model, its lock and the calls that do not take exogenous values are those of
    ``EngineForecastingModel``.
    """
    _variant = None

    def __init__(self, *args):
        cdef ArimaxConfig cfg
        cfg.variant = <ArimaxVariant><int>type(self)._variant
        if len(args) == 1:
            cfg.disable_difference = _as_switch(args[0], "disable_difference")
        elif len(args) == 2:
            cfg.difference_all_data = _as_switch(args[0], "difference_all_data")
            cfg.diff_eta = _as_switch(args[1], "diff_eta")
        else:
            raise TypeError("%s takes (disable_difference) or (difference_all_data, diff_eta), got %d arguments"
                            % (type(self).__name__, len(args)))
        self._set(move(make_arimax(cfg)))

    cdef Arimax* _arimax(self) except NULL:
        # callers hold self._lock
        cdef Arimax* m = dynamic_cast[ArimaxPtr](self._model.get())
        if m == NULL:
            raise ValueError("engine algorithm is not set")
        return m

    def updateModel(self, values, exogenous_matrix):
        cdef const double[::1] vals = np.ascontiguousarray(values, dtype=np.float64).reshape(-1)
        cdef size_t n = vals.shape[0]
        m = np.asarray(exogenous_matrix, dtype=np.float64)
        if m.size == 0:
            m = np.zeros((n, 0))
        if m.ndim != 2 or <size_t>m.shape[0] != n:
            raise ValueError("the exogenous matrix must have one row per value")
        cdef const double[:, ::1] rows = np.ascontiguousarray(m)
        cdef size_t k = rows.shape[1]
        cdef const double* rp = NULL
        cdef Arimax* model
        if n == 0:
            return
        if k > 0:
            rp = &rows[0, 0]
        with self._lock:
            model = self._arimax()
            with nogil:
                model.update_exog(const_data_or_null(vals), rp, n, k)

    def forecastAhead(self, steps, exogenous_row=None):
        cdef int64_t h = _as_int(steps, "steps", 64)
        cdef const double[::1] row
        with self._lock:
            if exogenous_row is None or len(exogenous_row) == 0:
                return self._arimax().forecast_ahead(h)
            row = np.ascontiguousarray(exogenous_row, dtype=np.float64).reshape(-1)
            return self._arimax().forecast_with(h, const_data_or_null(row), row.shape[0])

    def forecastVariance(self, steps):
        cdef int64_t h = _as_int(steps, "steps", 64)
        with self._lock:
            return self._arimax().forecast_variance(h)

    def exogenousCount(self):
        with self._lock:
            return self._arimax().exog_count()

    def arimaSpec(self):
        cdef Arimax* m
        with self._lock:
            m = self._arimax()
            if m.fitted() == NULL:
                return None
            return _spec_dict(m.fitted())

    @classmethod
    def deserialize(cls, data):
        """An algorithm of this class rebuilt from its bytes (ValueError for other bytes)."""
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise ValueError("engine model bytes must be bytes, got %s" % type(data).__name__)
        cdef string raw = bytes(data)
        cdef unique_ptr[ForecastingModel] model
        with nogil:
            model = deserialise_model(raw)
        cdef Arimax* am = dynamic_cast[ArimaxPtr](model.get())
        if am == NULL or <int>am.config().variant != <int>cls._variant:
            raise ValueError("the bytes hold no %s" % cls.__name__)
        cdef _ArimaxEngineAlgorithm obj = cls.__new__(cls)
        obj._model.reset(model.release())
        return obj

    def clone(self):
        cdef _ArimaxEngineAlgorithm obj = type(self).__new__(type(self))
        with self._lock:
            obj._model.reset(self._arimax().clone().release())
        return obj

    def __reduce__(self):
        return (_arimax_from_bytes, (type(self).__name__, self.serialize()))

    def __repr__(self):
        with self._lock:
            m = self._arimax()
            return "%s(%s, %d observations)" % (
                type(self).__name__, "initialized" if m.is_initialized() else "not initialized",
                m.observation_count())


cdef class ARIMAXAlgorithm(_ArimaxEngineAlgorithm):
    """Regression and ARMA errors estimated jointly by exact likelihood."""
    _variant = <int>ArimaxVariant.Arimax


cdef class ARIMAXPALRAlgorithm(_ArimaxEngineAlgorithm):
    """Least-squares regression first, then ARMA errors of its residual."""
    _variant = <int>ArimaxVariant.Palr


cdef class ARIMAXRARAlgorithm(_ArimaxEngineAlgorithm):
    """Regression and AR errors estimated jointly by exact likelihood."""
    _variant = <int>ArimaxVariant.Rar


cdef class ARIMAXRSARAlgorithm(_ArimaxEngineAlgorithm):
    """Least-squares regression first, then AR errors of its residual."""
    _variant = <int>ArimaxVariant.Rsar


cdef class DMLRAlgorithm(_ArimaxEngineAlgorithm):
    """Multiple linear regression (white-noise errors) on the differenced data."""
    _variant = <int>ArimaxVariant.Dmlr


_ARIMAX_CLASSES = {cls.__name__: cls for cls in (ARIMAXAlgorithm, ARIMAXPALRAlgorithm, ARIMAXRARAlgorithm,
                                                 ARIMAXRSARAlgorithm, DMLRAlgorithm)}


def _arimax_from_bytes(name, data):
    cls = _ARIMAX_CLASSES.get(name)
    if cls is None:
        raise ValueError("no engine algorithm named %r" % (name,))
    return cls.deserialize(data)


include "_engine_anomaly.pxi"
