"""A recording stand-in for the engine context, for tests of the factories' calls."""
import pytest

import quorin_ts_zove.deps.orlu as orlu
from quorin_ts_zove.deps.orlu import forecasters


class Sentinel:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


DEFAULT_METRIC = Sentinel("default-metric")
HW = "time_series.forecasting.algorithms.HW.HWSAlgorithm"
DEFAULTS = {
    HW + ".DEFAULT_IS_DAMPED": "default-damped",
    HW + ".DEFAULT_VARIANCE_SCALE_OPTIMIZATION_THRESHOLD_PERCENT": "default-variance",
    HW + ".DEFAULT_TRAINING_ERROR_METRIC": DEFAULT_METRIC,
    HW + ".DEFAULT_LIMIT_PARAMETER_GRID_SEARCH": "default-limit",
}


class Node:
    """A package, class, object or method of the fake engine; calls are recorded."""

    def __init__(self, engine, path, receiver=None):
        self._engine, self._path, self._receiver = engine, path, receiver

    def __getattr__(self, word):
        if word.startswith("__"):
            raise AttributeError(word)
        path = self._path + "." + word if self._path else word
        if path in DEFAULTS:
            self._engine.fields_read.append(word)
            return DEFAULTS[path]
        return Node(self._engine, path, receiver=self)

    def __call__(self, *args, **kwargs):
        name = self._path.rsplit(".", 1)[-1]
        self._engine.calls.append((name, args))
        self._engine.receivers.append((name, repr(self._receiver)))
        if name[:1].isupper():  # a class: construct a new engine object
            return Node(self._engine, name + "#%d" % len(self._engine.calls))
        # every other call returns a new object, so that a chain of calls shows in
        # the receivers (the object each call was made on)
        return Node(self._engine, name + "-result")

    def __repr__(self):
        return "<%s>" % self._path


class FakeEngine:
    def __init__(self):
        self.calls, self.fields_read, self.contexts, self.jclass = [], [], 0, []
        self.receivers = []
        self.packages = Node(self, "")
        self.wrapped = []
        self.default_metric = DEFAULT_METRIC

    def names(self):
        return [name for name, _ in self.calls]

    def args_of(self, name):
        found = [args for n, args in self.calls if n == name]
        assert len(found) == 1, (name, self.calls)
        return found[0]


class FakeMetric:
    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return "ErrorMetric." + name


@pytest.fixture
def fake_engine(monkeypatch):
    engine = FakeEngine()

    def get_context():
        engine.contexts += 1
        return engine

    def jclass(name):
        engine.jclass.append(name)
        return FakeMetric()

    def forecasting_model(*args):
        engine.wrapped.append(args)
        return ("ForecastingModel",) + args

    monkeypatch.setattr(forecasters, "_get_context", get_context)
    monkeypatch.setattr(orlu, "JClass", jclass)
    monkeypatch.setattr(forecasters, "ForecastingModel", forecasting_model)
    return engine
