"""The engine context: this package's bridge to its C++ time-series engine.

The callers reach engine classes one package word at a time from the
context's ``packages`` attribute, rooted at ``com.orvane.research``::

    tsc = _get_context()
    builder = tsc.packages.time_series.forecasting.algorithms.HW.HWSAlgorithmBuilder()

Only the classes of the fixed registry below can be reached: a name is never
imported dynamically.  Each registered class lives in the Cython module
``quorin_ts_zove.deps.orlu._engine``, which is imported on the first look-up,
so importing the core package loads no engine code.
"""
import importlib

ROOT = "com.orvane.research"
_ENGINE_MODULE = "quorin_ts_zove.deps.orlu._engine"

# full engine class name -> attribute of the engine module
_REGISTRY = {
    ROOT + ".time_series.forecasting.algorithms.HW.HWSAlgorithm": "HWSAlgorithm",
    ROOT + ".time_series.forecasting.algorithms.HW.HWSAlgorithmBuilder": "HWSAlgorithmBuilder",
    ROOT + ".time_series.forecasting.algorithms.BATS.BATSAlgorithm": "BATSAlgorithm",
    ROOT + ".time_series.forecasting.algorithms.selecting.RegularDynamicSelectionAlgorithm":
        "RegularDynamicSelectionAlgorithm",
    ROOT + ".time_series.forecasting.errors.ErrorMetricBuilder$ErrorMetric": "ErrorMetric",
    ROOT + ".time_series.forecasting.util.RegularFFTSeasonSelector": "RegularFFTSeasonSelector",
    ROOT + ".time_series.forecasting.models.ForecastingModel": "EngineForecastingModel",
    ROOT + ".time_series.transforms.forecastors.PythonConnector": "PythonConnector",
    ROOT + ".time_series.forecasting.algorithms.arima.RegularARIMAAlgorithm": "RegularARIMAAlgorithm",
    ROOT + ".time_series.forecasting.algorithms.arima.RegularARMAAlgorithm": "RegularARMAAlgorithm",
    ROOT + ".time_series.forecasting.algorithms.arimax.ARIMAXAlgorithm": "ARIMAXAlgorithm",
    ROOT + ".time_series.forecasting.algorithms.arimax.ARIMAXPALRAlgorithm": "ARIMAXPALRAlgorithm",
    ROOT + ".time_series.forecasting.algorithms.arimax.ARIMAXRARAlgorithm": "ARIMAXRARAlgorithm",
    ROOT + ".time_series.forecasting.algorithms.arimax.ARIMAXRSARAlgorithm": "ARIMAXRSARAlgorithm",
    ROOT + ".time_series.forecasting.algorithms.arimax.DMLRAlgorithm": "DMLRAlgorithm",
    ROOT + ".time_series.transforms.interpolators.LinearInterpolator": "LinearInterpolator",
    ROOT + ".time_series.transforms.interpolators.NearestInterpolator": "NearestInterpolator",
    ROOT + ".time_series.transforms.interpolators.CubicInterpolator": "CubicInterpolator",
    ROOT + ".time_series.transforms.interpolators.NextInterpolator": "NextInterpolator",
    ROOT + ".time_series.transforms.interpolators.PrevInterpolator": "PrevInterpolator",
    ROOT + ".time_series.transforms.interpolators.FillInterpolator": "FillInterpolator",
    ROOT + ".time_series.forecasting.anomaly.pointwise.AnomalyDetector": "PointwiseAnomalyDetector",
    ROOT + ".time_series.forecasting.anomaly.pointwise.BoundedAnomalyDetector": "BoundedAnomalyDetector",
    ROOT + ".time_series.forecasting.anomaly.windowed.WindowedKNNAnomalyDetector": "WindowedKNNAnomalyDetector",
    ROOT + ".time_series.forecasting.anomaly.windowed.WindowedResidualAnomalyDetector":
        "WindowedResidualAnomalyDetector",
    ROOT + ".time_series.transforms.forecastors.Forecasters": "Forecasters",
}

# every package prefix of a registered name (words split at "." only)
_PACKAGES = frozenset(
    name.rsplit(".", i)[0] for name in _REGISTRY for i in range(1, name.count(".") + 1)
)


def _resolve(name):
    attr = _REGISTRY[name]
    return getattr(importlib.import_module(_ENGINE_MODULE), attr)


# full name -> its class or package, once looked up: every model built walks the same
# few paths word by word, and the walk cost more than building a small model
_FOUND = {}


class JPackage:
    """One package of the engine's package tree; attributes are sub-packages or classes."""

    __slots__ = ("_name",)

    def __init__(self, name):
        object.__setattr__(self, "_name", name)

    def __getattr__(self, word):
        if word.startswith("__"):
            raise AttributeError(word)
        full = self._name + "." + word
        found = _FOUND.get(full)
        if found is not None:
            return found
        if full in _REGISTRY:
            found = _resolve(full)
        elif full in _PACKAGES:
            found = JPackage(full)
        else:
            raise AttributeError("Java package '%s' has no attribute '%s'" % (self._name, word))
        _FOUND[full] = found
        return found

    def __setattr__(self, name, value):
        raise AttributeError("Java packages are read-only")

    def __repr__(self):
        return "<java package '%s'>" % self._name


class EngineContext:
    """The engine context handed to the wrappers; ``packages`` is the root package."""

    __slots__ = ("packages",)

    def __init__(self):
        self.packages = JPackage(ROOT)

    def __repr__(self):
        return "<time-series engine context>"

    def __reduce__(self):
        return (EngineContext, ())


_CONTEXT = None


def _get_context():
    """Return the engine context (one per process, made on the first call)."""
    global _CONTEXT
    if _CONTEXT is None:
        _CONTEXT = EngineContext()
    return _CONTEXT


def JClass(name):
    """Look up an engine class by its full name, as in ``JClass("com.orvane...Name")``."""
    if not isinstance(name, str):
        raise TypeError("JClass requires a class name as text")
    if name not in _REGISTRY:
        raise TypeError("Class %s is not found" % name)
    return _resolve(name)


def algorithm_from_bytes(kind, data):
    """Rebuild an engine algorithm of the registered class named ``kind`` from its bytes."""
    for name, attr in _REGISTRY.items():
        if attr == kind:
            cls = _resolve(name)
            if hasattr(cls, "deserialize"):
                return cls.deserialize(data)
    raise ValueError("no engine algorithm of kind %r can be restored" % (kind,))
