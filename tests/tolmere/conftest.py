"""A recording stand-in for the forecaster's factories and engine models."""
import types

import numpy as np
import pytest


class FakeModel:
    """An engine model that records its calls.

    It is initialised once it has taken at least ``needs`` observations (or
    never, with ``needs`` None) and forecasts ``level + 0.5 * steps`` after its
    last observation, or the values of ``forecasts`` one per call.  An update
    with the value ``fail_value`` (or a list holding it) raises.
    """

    def __init__(self, log, factory, kwargs, needs=1, forecasts=None, level=10.0, fail_value=None):
        self.log, self.factory, self.kwargs = log, factory, kwargs
        self.fail_value = fail_value
        self.needs, self.forecasts, self.level = needs, list(forecasts or []), level
        self.stamps, self.values = [], []
        self.calls = []

    def _record(self, *call):
        self.calls.append(call)
        self.log.append((self.factory,) + call)

    def update_model(self, a, b):
        self._record("update_model", a, b)
        if self.fail_value is not None and (b == self.fail_value or (isinstance(b, list) and self.fail_value in b)):
            raise RuntimeError("update refused")
        if isinstance(a, list) and self.factory.startswith("arimax"):
            self.values += list(a)
            self.stamps += list(range(len(self.stamps), len(self.stamps) + len(a)))
        elif isinstance(a, list):
            self.stamps += list(a)
            self.values += list(b)
        else:
            self.stamps.append(a)
            self.values.append(b)

    def is_initialized(self):
        return self.needs is not None and len(self.values) >= self.needs

    def reset_model(self):
        self._record("reset_model")
        self.stamps, self.values = [], []

    def forecast_at(self, timestamp):
        self._record("forecast_at", timestamp)
        if self.forecasts:
            value = self.forecasts.pop(0)
            if isinstance(value, Exception):
                raise value
            return value
        return self.level + 0.5 * (timestamp - self.stamps[-1])

    def forecast_ahead(self, steps, exog_row):
        self._record("forecast_ahead", steps, exog_row)
        return float(steps) + sum(exog_row or [])

    @property
    def last_time_updated(self):
        return self.stamps[-1] if self.stamps else -1

    @property
    def average_interval(self):
        if len(self.stamps) < 2:
            return 1
        return (self.stamps[-1] - self.stamps[0]) / (len(self.stamps) - 1)

    def __getstate__(self):
        state = dict(self.__dict__)
        state["log"], state["calls"] = [], []
        return state


class FakeFactories:
    """``orlu.forecasters`` with recording factories of ``FakeModel``.

    ``calls`` holds (factory, kwargs) per call; ``log`` every model call.
    ``plan`` maps a factory name to a list of per-call settings for the
    models it builds (dicts of FakeModel keywords, or an exception to raise).
    """

    NAMES = ("hws", "arima", "arma", "bats", "auto", "arimax", "arimax_palr",
             "arimax_rsar", "arimax_rar", "arimax_dmlr")

    def __init__(self):
        self.calls, self.log, self.models, self.plan = [], [], [], {}

    def __getattr__(self, name):
        if name not in self.NAMES:
            raise AttributeError(name)

        def factory(**kwargs):
            self.calls.append((name, kwargs))
            plan = self.plan.get(name, [])
            setting = plan.pop(0) if plan else {}
            if isinstance(setting, Exception):
                raise setting
            model = FakeModel(self.log, name, kwargs, **setting)
            self.models.append(model)
            return model

        return factory


@pytest.fixture
def fake(monkeypatch):
    """The forecaster module wired to recording fake factories."""
    from quorin_ts_zove.tolmere import solvette

    factories = FakeFactories()
    monkeypatch.setattr(solvette, "orlu", types.SimpleNamespace(forecasters=factories))
    return factories


@pytest.fixture
def seasonal():
    """A positive monthly series with a yearly season: 120 points."""
    t = np.arange(120)
    return 100 + 0.3 * t + 10 * np.sin(2 * np.pi * t / 12)
