"""The core package: import, engine context and registry, wrappers' argument handling."""
import os
import subprocess
import sys

import numpy as np
import pytest

import quorin_ts_zove.deps.orlu as orlu
from quorin_ts_zove.deps.orlu import _bridge
from quorin_ts_zove.deps.orlu.data_structures.forecasting.ForecastingModel import ForecastingModel
from quorin_ts_zove.deps.orlu.exceptions import TSError, TSErrorWithMessage


@pytest.mark.parametrize("lazy", [None, "true", "false"])
def test_import_loads_no_engine_and_ignores_the_lazy_setting(lazy):
    env = dict(os.environ)
    env.pop("ORLU_LAZY_JVM", None)
    if lazy is not None:
        env["ORLU_LAZY_JVM"] = lazy
    code = (
        "import sys, quorin_ts_zove.deps.orlu as orlu\n"
        "assert 'quorin_ts_zove.deps.orlu._engine' not in sys.modules\n"
        "assert orlu._bridge._CONTEXT is None\n"
        "assert callable(orlu.time_series) and orlu.forecasters.hws\n"
        "assert orlu.functions.interpolators is orlu.functions._online_forecasting_interpolators\n"
        "print('ok')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_package_tree_reaches_registered_classes_word_by_word():
    tsc = orlu._get_context()
    assert orlu._get_context() is tsc
    hw = tsc.packages.time_series.forecasting.algorithms.HW
    assert repr(hw) == "<java package 'com.orvane.research.time_series.forecasting.algorithms.HW'>"
    for name, attr in _bridge._REGISTRY.items():
        if "$" in name:
            continue
        node = tsc.packages
        for word in name[len(_bridge.ROOT) + 1:].split("."):
            node = getattr(node, word)
        assert node.__name__ == attr


@pytest.mark.parametrize("path", [
    ("time_series", "forecasting", "algorithms", "HW", "Nope"),
    ("os",),
    ("time_series", "forecasting", "algorithms", "HW", "HWSAlgorithm", "__class__x"),
])
def test_unknown_names_are_not_reachable(path):
    node = orlu._get_context().packages
    with pytest.raises(AttributeError):
        for word in path:
            node = getattr(node, word)


def test_jclass_looks_up_the_registry_only():
    metric = orlu.JClass(
        "com.orvane.research.time_series.forecasting.errors.ErrorMetricBuilder$ErrorMetric")
    assert [m.name for m in metric] == ["MAE", "MAPE", "MAPES", "MASE", "MSE", "NRMSE", "RMSE",
                                         "SMAPE"]
    for name in ["java.lang.Runtime", "os.system", "com.orvane.research.time_series"]:
        with pytest.raises(TypeError, match="is not found"):
            orlu.JClass(name)
    with pytest.raises(TypeError):
        orlu.JClass(None)


def test_exceptions():
    err = TSErrorWithMessage("some text")
    assert isinstance(err, TSError) and isinstance(err, Exception)
    assert str(err) == "some text" and err.message == "some text"
    assert orlu.exceptions.TSError is TSError


class FakeEngineModel:
    def __init__(self):
        self.updates = []

    def updateModel(self, ts, vals):
        self.updates.append((ts.tolist(), vals.tolist(), ts.dtype, vals.dtype))


@pytest.mark.parametrize("timestamps, values, expected", [
    ([1, 2, 3], [1.0, 2.5, 3.0], ([1, 2, 3], [1.0, 2.5, 3.0])),
    (5, 7, ([5], [7.0])),
    (np.array([4, 9]), (1, 2), ([4, 9], [1.0, 2.0])),
    ([], [], ([], [])),
])
def test_update_model_forms(timestamps, values, expected):
    engine = FakeEngineModel()
    model = ForecastingModel(None, None, engine)
    model.update_model(timestamps, values)
    (ts, vals, ts_type, val_type), = engine.updates
    assert (ts, vals) == expected
    assert ts_type == np.int64 and val_type == np.float64


@pytest.mark.parametrize("timestamps, values", [
    ([1, 2], [1.0]), ([1, 2], 3.0), (1, [1.0]), ([1.0, np.nan], [1.0, 2.0]), (["a"], [1.0]),
])
def test_update_model_refuses_mismatched_input(timestamps, values):
    engine = FakeEngineModel()
    with pytest.raises(ValueError):
        ForecastingModel(None, None, engine).update_model(timestamps, values)
    assert engine.updates == []


def test_wrapper_needs_an_algorithm_or_a_model():
    with pytest.raises(TypeError):
        ForecastingModel(orlu._get_context(), None)


@pytest.mark.parametrize("state", [{}, {"engine_model": "text"}, None, {"engine_model": 3}])
def test_unpickling_a_state_without_engine_bytes_is_refused(state):
    model = ForecastingModel.__new__(ForecastingModel)
    with pytest.raises(ValueError):
        model.__setstate__(state)
