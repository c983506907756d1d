# Engine anomaly detectors and vector autoregression (qtz/engine/anomaly.hpp, var.hpp).
# Included into _engine.pyx, so that the detectors reach the C++ model and the lock of
# the EngineForecastingModel objects they share.
#
# A detector built from a model shares it: it co-owns the C++ model (a shared object,
# never a borrowed pointer), keeps the Python engine model for its lock and drives the
# same C++ model under that lock. A detector restored from its bytes (pickling) owns a
# copy of the model it was stored with.
import contextlib

from quorin_ts_zove._core cimport anomaly as A
from quorin_ts_zove._core cimport var as V


cdef Interpolator _interpolator_of(object interpolator) except *:
    cdef Interpolator result
    if interpolator is None:
        result.kind = InterpolatorKind.Linear
        result.value = 0.0
        return result
    if isinstance(interpolator, EngineInterpolator):
        return (<EngineInterpolator>interpolator).interp
    raise TypeError("interpolator must be an engine interpolator or None, got %r" % (interpolator,))


cdef EngineForecastingModel _engine_model_of(object model):
    engine_model = getattr(model, "_j_fm", model)
    if not _is_engine_model(engine_model):
        raise TypeError("a forecasting model of the engine is needed, got %r" % (model,))
    return <EngineForecastingModel>engine_model


def _timestamp_of(value):
    return int(as_timestamps([value])[0])


cdef class PointwiseAnomalyDetector:
    """Point-wise detector: a value outside the model's bounds at the confidence is anomalous."""
    cdef shared_ptr[A.PointwiseAnomalyDetector] _det
    cdef readonly double confidence
    cdef object _lock

    def __cinit__(self, *args, **kwargs):
        self._lock = threading.Lock()

    def __init__(self, confidence):
        cdef double c = _as_real(confidence, "confidence")
        cdef shared_ptr[A.PointwiseAnomalyDetector] fresh = A.make_pointwise_detector(c)
        with self._lock:
            self._det.swap(fresh)
            self.confidence = c

    cdef shared_ptr[A.PointwiseAnomalyDetector] _current(self) except *:
        # the engine detector in use now; a caller keeps it alive while it runs
        cdef shared_ptr[A.PointwiseAnomalyDetector] det
        with self._lock:
            det = self._det
        if det.get() == NULL:
            raise ValueError("engine detector is not set")
        return det

    def isAnomaly(self, model, timestamp, value):
        """True when ``value`` at ``timestamp`` lies outside the model's bounds."""
        cdef EngineForecastingModel m = _engine_model_of(model)
        cdef double t = _as_real(timestamp, "time stamp")
        cdef double v = _as_real(value, "value")
        cdef shared_ptr[A.PointwiseAnomalyDetector] det = self._current()
        with m._lock:
            return det.get().is_anomaly(deref(m._get()), t, v)

    def __reduce__(self):
        return (PointwiseAnomalyDetector, (self.confidence,))

    def __repr__(self):
        return "AnomalyDetector(%r)" % (self.confidence,)


cdef class EngineAnomalyDetector:
    """An engine detector that learns as it detects (``updateAndDetect``).

    Every call holds the detector's lock, then the lock of the model the detector drives
    (if any); a second ``__init__`` swaps the new engine detector and its model in under
    the detector's lock, so a call sees the old pair or the new one, never a mix.
    """
    cdef unique_ptr[A.UpdatableAnomalyDetector] _det
    cdef object _model  # the shared EngineForecastingModel, if any
    cdef object _lock

    def __cinit__(self, *args, **kwargs):
        self._lock = threading.Lock()
        self._model = None

    def __init__(self):
        raise TypeError("use one of the engine detector classes")

    cdef A.UpdatableAnomalyDetector* _get(self) except NULL:
        # callers hold self._lock
        if self._det.get() == NULL:
            raise ValueError("engine detector is not set")
        return self._det.get()

    cdef int _install(self, unique_ptr[A.UpdatableAnomalyDetector] det, object model) except -1:
        # the detector built aside, and the engine model it drives, take the place of the
        # old ones at once (the old detector ends here; it lets go of its model)
        with self._lock:
            self._det.swap(det)
            self._model = model
        return 0

    def updateAndDetect(self, timestamp, value):
        """Take one observation in; True when it is anomalous (TSError for a stamp out of order)."""
        cdef int64_t t = _timestamp_of(timestamp)
        cdef double v = _as_real(value, "value")
        cdef A.UpdatableAnomalyDetector* d
        cdef cbool result = False
        with self._lock:
            d = self._get()
            with self._model_lock():
                result = d.update_and_detect(t, v)
        return result

    cdef object _model_lock(self):
        # callers hold self._lock: the lock of the model the detector drives now, or a
        # no-op when the detector owns its model
        if self._model is None:
            return contextlib.nullcontext()
        return (<EngineForecastingModel>self._model)._lock

    def isInitialized(self):
        cdef A.UpdatableAnomalyDetector* d
        with self._lock:
            d = self._get()
            with self._model_lock():  # a detector's readiness reads its model
                return d.is_initialized()

    def serialize(self):
        """The detector bytes, with a copy of its model."""
        cdef string raw
        cdef A.UpdatableAnomalyDetector* d
        with self._lock:
            d = self._get()
            with self._model_lock():
                raw = d.serialise()
        return <bytes>raw

    @staticmethod
    def deserialize(data):
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise ValueError("engine detector bytes must be bytes, got %s" % type(data).__name__)
        cdef string raw = bytes(data)
        cdef EngineAnomalyDetector obj = EngineAnomalyDetector.__new__(EngineAnomalyDetector)
        with nogil:
            obj._det = A.deserialise_detector(raw)
        return obj

    def __reduce__(self):
        return (_detector_from_bytes, (self.serialize(),))


def _detector_from_bytes(data):
    return EngineAnomalyDetector.deserialize(data)


cdef class BoundedAnomalyDetector(EngineAnomalyDetector):
    """Bounds of the model's forecast; anomalies reach the model only with ``update_anomalies``."""

    def __init__(self, model, confidence, update_anomalies):
        cdef EngineForecastingModel m = _engine_model_of(model)
        cdef double c = _as_real(confidence, "confidence")
        cdef cbool upd = _as_flag(update_anomalies, "update anomalies")
        cdef unique_ptr[A.UpdatableAnomalyDetector] fresh
        with m._lock:
            m._get()
            fresh = A.make_bounded_detector(m._model, c, upd)
        self._install(move(fresh), m)


cdef class WindowedKNNAnomalyDetector(EngineAnomalyDetector):
    """Distance of the newest window to its k nearest past windows, against past distances."""

    def __init__(self, confidence, k, min_windows, regular_interval, window_size, history_length,
                 interpolator=None):
        cdef A.WindowedKNNSettings s
        s.confidence = _as_real(confidence, "confidence")
        s.k = _as_int(k, "k")
        s.min_windows = _as_int(min_windows, "min windows")
        s.regular_interval = _as_int(regular_interval, "regular interval", 64)
        s.window_size = _as_int(window_size, "window size")
        s.history_length = _as_int(history_length, "history length")
        s.interpolator = _interpolator_of(interpolator)
        self._install(move(A.make_windowed_knn_detector(s)), None)

    @staticmethod
    def scan(values, confidence, k, min_windows, window_size, history_length):
        """Flags (uint8) and scores of a regular series scored slot by slot, as one call."""
        cdef A.WindowedKNNSettings s
        s.confidence = _as_real(confidence, "confidence")
        s.k = _as_int(k, "k")
        s.min_windows = _as_int(min_windows, "min windows")
        s.regular_interval = 1
        s.window_size = _as_int(window_size, "window size")
        s.history_length = _as_int(history_length, "history length")
        cdef const double[::1] v = np.ascontiguousarray(values, dtype=np.float64).reshape(-1)
        cdef size_t n = v.shape[0]
        flags = np.zeros(n, dtype=np.uint8)
        scores = np.full(n, np.nan)
        cdef uint8_t[::1] f = flags
        cdef double[::1] sc = scores
        if n:
            with nogil:
                A.windowed_knn_scan(s, DoubleSpan(&v[0], n), out_span(f), out_span(sc))
        return flags.astype(bool), scores


cdef class WindowedResidualAnomalyDetector(EngineAnomalyDetector):
    """Windowed mean of the model's one-step residuals, against the earlier window means."""

    def __init__(self, regular_interval, window_size, interpolator, model, anomaly_detector):
        cdef int64_t interval = _as_int(regular_interval, "regular interval", 64)
        cdef int window = _as_int(window_size, "window size")
        cdef Interpolator interp = _interpolator_of(interpolator)
        cdef EngineForecastingModel m = _engine_model_of(model)
        if not isinstance(anomaly_detector, PointwiseAnomalyDetector):
            raise TypeError("a point-wise engine anomaly detector is needed, got %r" % (anomaly_detector,))
        cdef PointwiseAnomalyDetector p = <PointwiseAnomalyDetector>anomaly_detector
        cdef shared_ptr[A.PointwiseAnomalyDetector] pointwise
        cdef unique_ptr[A.UpdatableAnomalyDetector] fresh
        with p._lock:
            pointwise = p._det
        with m._lock:
            m._get()
            fresh = A.make_windowed_residual_detector(interval, window, interp, m._model, pointwise)
        self._install(move(fresh), m)


# ----------------------------------------------------------------------------------
# Vector autoregression
# ----------------------------------------------------------------------------------
cdef class VAR:
    """Vector autoregression with intercept: least squares, order by Akaike's criterion.

    ``updateModel(values)`` takes rows of observations (one column per series) and refits;
    ``forecast(steps)`` gives the 1..steps-step forecasts (steps x k); ``coefficients()``
    the lag matrices (order x k x k) and ``intercept()`` the intercepts.

    Updates run without the interpreter lock; every call reads or changes the C++ model
    under the object's lock, so another thread sees it before or after an update (or a
    second ``__init__``), never in between.
    """
    cdef unique_ptr[V.Var] _var
    cdef object _lock

    def __cinit__(self, *args, **kwargs):
        self._lock = threading.Lock()

    def __init__(self, history_length=None):
        cdef int64_t h = 0 if history_length is None else _as_int(history_length, "history length", 64)
        cdef unique_ptr[V.Var] fresh = V.make_var(h)
        with self._lock:
            self._var.swap(fresh)
        # the model held before ends with ``fresh``: no caller reaches it any more

    cdef V.Var* _get(self) except NULL:
        # callers hold self._lock
        if self._var.get() == NULL:
            raise ValueError("VAR model is not set")
        return self._var.get()

    def updateModel(self, values):
        cdef const double[:, ::1] v
        cdef V.Var* var
        arr = np.asarray(values, dtype=np.float64)
        if arr.ndim == 1:
            arr = arr.reshape(1, -1)
        if arr.ndim != 2:
            raise ValueError("VAR observations must be rows of values, one column per series")
        v = np.ascontiguousarray(arr)
        cdef size_t rows = v.shape[0], k = v.shape[1]
        with self._lock:
            var = self._get()
            if rows:
                with nogil:
                    var.update(&v[0, 0], rows, k)

    def isInitialized(self):
        with self._lock:
            return self._get().is_initialized()

    def resetModel(self):
        with self._lock:
            self._get().reset()

    def order(self):
        with self._lock:
            return self._get().order()

    def dimension(self):
        with self._lock:
            return self._get().dimension()

    def observationCount(self):
        with self._lock:
            return self._get().observation_count()

    def historyLength(self):
        with self._lock:
            return self._get().history_length()

    def fitOrder(self, p):
        """Refit at a fixed order (until the next update)."""
        cdef int order = _as_int(p, "order")
        with self._lock:
            self._get().fit_order(order)

    def forecast(self, steps):
        cdef int64_t h = _as_int(steps, "steps", 64)
        cdef vector[double] out
        cdef size_t k
        with self._lock:
            out = self._get().forecast(h)
            k = self._get().dimension()
        if out.size() == 0:
            return np.full((max(h, 0), k), np.nan)
        return np.asarray(out, dtype=np.float64).reshape(-1, k)

    def forecastAhead(self, steps):
        """The forecast ``steps`` steps after the newest observation (one value per series)."""
        return self.forecast(steps)[-1]

    cdef tuple _fit(self):
        # the coefficient values with the dimension and the order they belong to
        cdef vector[double] c
        cdef V.Var* var
        with self._lock:
            var = self._get()
            c = var.coefficient_values()
            return c, var.dimension(), var.order()

    def coefficients(self):
        c, k, p = self._fit()
        if p == 0:
            return np.zeros((0, k, k))
        m = np.asarray(c, dtype=np.float64).reshape(k, 1 + k * p)
        return m[:, 1:].reshape(k, p, k).transpose(1, 0, 2).copy()

    def intercept(self):
        c, k, p = self._fit()
        if p == 0:
            return np.full(k, np.nan)
        return np.asarray(c, dtype=np.float64).reshape(k, 1 + k * p)[:, 0].copy()

    def residualCovariance(self):
        cdef vector[double] c
        cdef size_t k
        with self._lock:
            c = self._get().residual_covariance_values()
            k = self._get().dimension()
        return np.asarray(c, dtype=np.float64).reshape(k, k) if c.size() else np.zeros((k, k))

    def serialize(self):
        cdef string raw
        with self._lock:
            raw = self._get().serialise()
        return <bytes>raw

    @staticmethod
    def deserialize(data):
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise ValueError("VAR bytes must be bytes, got %s" % type(data).__name__)
        cdef string raw = bytes(data)
        cdef VAR obj = VAR.__new__(VAR)
        obj._var = V.var_from_bytes(raw)
        return obj

    def __reduce__(self):
        return (_var_from_bytes, (self.serialize(),))

    def __repr__(self):
        cdef V.Var* var
        with self._lock:
            var = self._get()
            return "VAR(order %d, %d series, %d observations)" % (
                var.order(), var.dimension(), var.observation_count())


def _var_from_bytes(data):
    return VAR.deserialize(data)


class Forecasters:
    """Static factories of the engine's transforms."""

    @staticmethod
    def var(*history_length):
        """A new vector autoregression; ``var()`` keeps every observation."""
        if len(history_length) > 1:
            raise TypeError("var takes at most one argument (history length)")
        return VAR(*history_length)
