"""The core over the real C++ engine: Holt-Winters models, pickling, stored models,
the FFT season selector and the interpolators."""
import math
import pickle
import re
from pathlib import Path

import numpy as np
import pytest
from scipy.interpolate import CubicSpline

import quorin_ts_zove.deps.orlu as orlu
from quorin_ts_zove.deps.orlu import forecasters
from quorin_ts_zove.deps.orlu.data_structures.forecasting.ForecastingModel import ForecastingModel
from quorin_ts_zove.deps.orlu.exceptions import TSError

interp = orlu.functions.interpolators


def seasonal(n, season=12, seed=0, noise=0.3):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    shape = 8 * np.sin(2 * np.pi * t / season) + 3 * np.cos(4 * np.pi * t / season)
    return 50 + 0.2 * t + shape + rng.normal(0, noise, n)


def trained(options, n=120, seed=0):
    y = seasonal(n + 12, seed=seed)
    model = forecasters.hws(**options)
    model.update_model(list(range(n)), list(y[:n]))
    return model, y


def connector():
    return orlu._get_context().packages.time_series.transforms.forecastors.PythonConnector


@pytest.mark.parametrize("options", [
    dict(samples_per_season=12, initial_training_seasons=10),
    dict(samples_per_season=12, initial_training_seasons=10, algorithm_type="multiplicative"),
    dict(samples_per_season=12, initial_training_seasons=10, damp=True, training_error_metric="MAE"),
    dict(is_season_length=True, number_of_samples=12),
    dict(is_season_length=False, number_of_samples=120),
    dict(samples_per_season=0, initial_training_seasons=10),
    # negative counts: the selector has no maximum, the training size is the first update
    dict(is_season_length=False, number_of_samples=-1),
    dict(samples_per_season=-1, initial_training_seasons=2, compute_seasonality=False),
])
def test_seasonal_series_forecasts_the_next_season(options):
    model, y = trained(options)
    assert model.is_initialized()
    assert model._j_fm.seasonLength() == 12
    assert model.last_time_updated == 119 and model.average_interval == 1.0
    forecast = np.array([model.forecast_at(t) for t in range(120, 132)])
    error = np.abs(forecast - y[120:]) / np.abs(y[120:])
    assert error.max() < 0.05, (options, forecast, y[120:])
    assert error.mean() < 0.02


@pytest.mark.parametrize("make", [
    lambda: forecasters.hws(samples_per_season=12, initial_training_seasons=4),
    lambda: forecasters.hws(samples_per_season=12, initial_training_seasons=4,
                            algorithm_type="multiplicative"),
    lambda: forecasters.hws(is_season_length=False, number_of_samples=96),
    lambda: forecasters.bats(96),
])
@pytest.mark.parametrize("bad", [math.inf, -math.inf])
def test_an_infinite_training_value_is_a_missing_one(make, bad):
    y = seasonal(120, seed=3)
    with_bad, with_nan = list(y), list(y)
    with_bad[30] = bad
    with_nan[30] = math.nan
    a, b = make(), make()
    a.update_model(list(range(120)), with_bad)
    b.update_model(list(range(120)), with_nan)
    assert a.is_initialized()
    forecast = [a.forecast_at(t) for t in range(120, 132)]
    assert all(math.isfinite(v) for v in forecast)
    assert forecast == [b.forecast_at(t) for t in range(120, 132)]


def test_untrained_model_and_time_order():
    model = forecasters.hws(samples_per_season=12, initial_training_seasons=3)
    assert not model.is_initialized() and math.isnan(model.forecast_at(5))
    model.update_model(list(range(20)), list(seasonal(20)))
    assert not model.is_initialized()  # 36 samples needed
    with pytest.raises(TSError):
        model.update_model([19], [1.0])
    with pytest.raises(TSError):
        model.update_model([30, 25], [1.0, 2.0])
    assert model.last_time_updated == 19
    model.update_model(list(range(20, 40)), list(seasonal(40)[20:]))
    assert model.is_initialized()
    model.reset_model()
    assert not model.is_initialized() and math.isnan(model.forecast_at(41))


def test_engine_errors_cross_by_kind_with_the_engine_message(tmp_path):
    model = forecasters.hws(samples_per_season=12, initial_training_seasons=3)
    model.update_model([5], [1.0])
    with pytest.raises(TSError, match="time stamp 5 is not after the last update time 5") as info:
        model.update_model([5], [2.0])
    assert not isinstance(info.value, ArithmeticError)
    with pytest.raises(OSError, match="cannot open stored model"):
        forecasters.load(str(tmp_path / "missing.model"))
    with pytest.raises(ValueError, match="history length must be >= 0"):
        forecasters.var(-3)


def test_every_core_declaration_maps_errors_through_the_one_handler():
    # a plain `except +` would turn the engine's time-order error into ArithmeticError
    package = Path(__file__).resolve().parents[3] / "quorin_ts_zove"
    files = [p for ext in ("*.pxd", "*.pyx", "*.pxi") for p in package.rglob(ext)]
    assert any(p.name == "forecasting_model.pxd" for p in files)
    other = [(str(p.relative_to(package)), number, line.strip())
             for p in files
             for number, line in enumerate(p.read_text().splitlines(), 1)
             if re.search(r"except \+(?!raise_core_error\b)", line)]
    assert other == []


def test_engine_defaults_and_setting_types():
    hw = orlu._get_context().packages.time_series.forecasting.algorithms.HW.HWSAlgorithm
    assert hw.DEFAULT_IS_DAMPED is False and hw.DEFAULT_LIMIT_PARAMETER_GRID_SEARCH is False
    assert hw.DEFAULT_TRAINING_ERROR_METRIC.name == "MSE"
    assert hw.DEFAULT_VARIANCE_SCALE_OPTIMIZATION_THRESHOLD_PERCENT > 0
    with pytest.raises(TypeError):  # a flag is needed, None is refused by the engine
        forecasters.hws(samples_per_season=12, initial_training_seasons=2, damp=None)
    with pytest.raises(TypeError):
        forecasters.hws(samples_per_season=12.5, initial_training_seasons=2)
    with pytest.raises(ValueError):  # settings the engine cannot work with
        forecasters.hws(samples_per_season=12, initial_training_seasons=2, error_history_length=-1)
    with pytest.raises(ValueError):
        forecasters.hws(samples_per_season=12, initial_training_seasons=2,
                        variance_scale_optimization=math.nan)


def test_pickled_model_is_an_independent_model_in_the_same_state():
    model, y = trained(dict(samples_per_season=12, initial_training_seasons=10))
    copy = pickle.loads(pickle.dumps(model))
    assert isinstance(copy, ForecastingModel) and copy._j_fm is not model._j_fm
    future = range(120, 132)
    assert [copy.forecast_at(t) for t in future] == [model.forecast_at(t) for t in future]
    assert (copy.last_time_updated, copy.average_interval) == (119, 1.0)
    # updating the copy leaves the original unchanged, and both update alike
    before = model.forecast_at(125)
    copy.update_model(120, float(y[120]))
    assert model.forecast_at(125) == before and model.last_time_updated == 119
    model.update_model([120], [float(y[120])])
    assert copy.forecast_at(125) == model.forecast_at(125)


def test_models_copy_round_trip_of_a_list_and_of_untrained_models():
    models = [trained(dict(samples_per_season=12, initial_training_seasons=10), seed=s)[0]
              for s in range(2)]
    models.append(forecasters.hws(is_season_length=False, number_of_samples=50))
    dumps = [pickle.dumps(m) for m in models]
    copies = [pickle.loads(d) for d in dumps]
    assert [c.is_initialized() for c in copies] == [True, True, False]
    assert [c.forecast_at(130) for c in copies[:2]] == [m.forecast_at(130) for m in models[:2]]
    assert pickle.loads(pickle.dumps(copies[0])).to_bytes() == models[0].to_bytes()


def _corruptions(data):
    flipped = bytearray(data)
    flipped[len(data) // 2] ^= 0xFF
    bad_length = bytearray(data)
    bad_length[8:16] = (2 ** 63).to_bytes(8, "little")
    bad_version = bytearray(data)
    bad_version[4:6] = (999).to_bytes(2, "little")
    return {
        "empty": b"", "magic only": data[:4], "truncated": data[:-5], "flipped byte": bytes(flipped),
        "huge length": bytes(bad_length), "unknown version": bytes(bad_version),
        "wrong magic": b"XXXX" + data[4:], "extra byte": data + b"\0",
        "noise": bytes(np.random.default_rng(0).integers(0, 256, 500, dtype=np.uint8)),
    }


def test_corrupt_engine_bytes_are_rejected_with_value_error(tmp_path):
    model, _ = trained(dict(samples_per_season=12, initial_training_seasons=10))
    data = model.to_bytes()
    assert data[:4] == b"QTZM"
    for name, bad in _corruptions(data).items():
        restored = ForecastingModel.__new__(ForecastingModel)
        with pytest.raises(ValueError):
            restored.__setstate__({"engine_model": bad})
        path = tmp_path / ("%s.model" % name.replace(" ", "_"))
        path.write_bytes(bad)
        with pytest.raises(ValueError):
            forecasters.load(str(path))
    # a pickle whose engine bytes were tampered with fails the same way
    payload = pickle.dumps(model)
    start = payload.index(data[:16])
    tampered = payload[:start + 20] + bytes([payload[start + 20] ^ 0x55]) + payload[start + 21:]
    with pytest.raises(ValueError):
        pickle.loads(tampered)


def test_stored_model_load(tmp_path):
    model, _ = trained(dict(samples_per_season=12, initial_training_seasons=10))
    path = tmp_path / "hw.model"
    connector().writeForecastingModel(model, str(path))
    assert path.read_bytes() == model.to_bytes()
    assert [p.name for p in tmp_path.iterdir()] == ["hw.model"]
    loaded = forecasters.load(str(path))
    assert isinstance(loaded, ForecastingModel) and loaded.is_initialized()
    assert loaded.forecast_at(127) == model.forecast_at(127)
    assert forecasters.load(path).last_time_updated == 119  # path-like objects too
    with pytest.raises(OSError):
        forecasters.load(str(tmp_path / "missing.model"))
    with pytest.raises((OSError, ValueError)):  # a directory is no model file
        forecasters.load(str(tmp_path))


@pytest.mark.parametrize("periods", [(12,), (12, 50), (7, 30)])
def test_season_selector_finds_known_periods(periods):
    t = np.arange(600)
    rng = np.random.default_rng(3)
    values = sum((5.0 / (i + 1)) * np.sin(2 * np.pi * t / p) for i, p in enumerate(periods))
    values = values + rng.normal(0, 0.2, t.size) + 0.01 * t
    found = forecasters.season_selector().get_multi_season_length(len(periods), list(values))
    assert sorted(found) == sorted(periods)
    assert found[0] == periods[0]  # strongest first
    limited = forecasters.season_selector(0.0, 20).get_multi_season_length(2, values)
    assert all(s <= 20 for s in limited)


def test_season_selector_on_white_noise_and_tiny_input():
    noise = np.random.default_rng(5).normal(size=2000)
    assert forecasters.season_selector(0.1).get_multi_season_length(2, noise) == []
    assert forecasters.season_selector().get_multi_season_length(2, []) == []
    with pytest.raises(ValueError):
        forecasters.season_selector(-1.0)


VALUES = [math.nan, 1.0, math.nan, 3.0, math.nan, math.nan, 9.0, math.nan]


def _cubic_expected(fill):
    x = np.array([1, 3, 6])
    spline = CubicSpline(x, [1.0, 3.0, 9.0], bc_type="natural")
    return [fill if not 1 <= p <= 6 else (VALUES[p] if not math.isnan(VALUES[p]) else
                                           float(spline(p))) for p in range(8)]


@pytest.mark.parametrize("make, expected", [
    (lambda: interp.linear(), [1, 1, 2, 3, 5, 7, 9, 9]),
    (lambda: interp.nearest(), [1, 1, 1, 3, 3, 9, 9, 9]),
    (lambda: interp.next(default_value=-1), [1, 1, 3, 3, 9, 9, 9, -1]),
    (lambda: interp.prev(default_value=-1), [-1, 1, 1, 3, 3, 3, 9, 9]),
    (lambda: interp.fill(5), [5, 1, 5, 3, 5, 5, 9, 5]),
    (lambda: interp.fill(True), [1, 1, 1, 3, 1, 1, 9, 1]),
    (lambda: interp.cubic(fill_value=0.0), _cubic_expected(0.0)),
])
def test_interpolators_through_fillna(make, expected):
    out = orlu.time_series(VALUES).fillna(make(), math.nan).to_df()["value"].to_numpy()
    np.testing.assert_allclose(out, expected, rtol=1e-12, atol=1e-12)


def test_fillna_uses_the_time_stamps_as_positions():
    import pandas as pd

    ts = orlu.time_series(pd.DataFrame({"t": [0, 1, 10], "v": [0.0, math.nan, 10.0]}),
                          ts_column="t")
    assert ts.fillna(interp.linear()).to_df(convert_dates=False)["v"].tolist() == [0.0, 1.0, 10.0]
    unordered = orlu.time_series(pd.DataFrame({"t": [0, 5, 3], "v": [0.0, math.nan, 1.0]}),
                                 ts_column="t")
    with pytest.raises(ValueError):
        unordered.fillna(interp.linear())


def test_interpolators_pickle_and_series_without_present_values():
    for one in (interp.linear(), interp.nearest(), interp.cubic(2.0), interp.next(3.0),
                interp.prev(-1.0), interp.fill(1.5)):
        copy = pickle.loads(pickle.dumps(one))
        assert type(copy) is type(one) and copy.value == one.value
        np.testing.assert_array_equal(copy.interpolate(None, VALUES), one.interpolate(None, VALUES))
    empty = orlu.time_series([math.nan, math.nan])
    assert empty.fillna(interp.prev(4.0)).to_df()["value"].tolist() == [4.0, 4.0]
    assert np.isnan(empty.fillna(interp.linear()).to_df()["value"]).all()


_SHARED_MODEL_SCRIPT = """
import threading
import numpy as np
from quorin_ts_zove.deps.orlu import forecasters

model = forecasters.hws(samples_per_season=12, initial_training_seasons=3)
t = np.arange(36)
model.update_model(list(t), list(np.sin(t / 2) + 5))
done = threading.Event()

def feed():
    start = 36
    for _ in range(20):
        ts = np.arange(start, start + 100000)
        start += 100000
        model.update_model(ts, np.sin(ts / 2.0) + 5)
    done.set()

worker = threading.Thread(target=feed)
worker.start()
while not done.is_set():
    model.forecast_at(10 ** 9)
    model.to_bytes()
    model.is_initialized()
    model.last_time_updated
worker.join()
assert model.last_time_updated == 36 + 20 * 100000 - 1
print("ok")
"""


def test_a_model_used_from_two_threads_stays_consistent():
    # updates run without the interpreter lock; other calls on the same model wait for them
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-c", _SHARED_MODEL_SCRIPT], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0 and out.stdout.strip() == "ok", (out.returncode, out.stderr[-2000:])


def test_stored_model_paths_with_a_nul_byte_are_refused(tmp_path):
    model, _ = trained(dict(samples_per_season=12, initial_training_seasons=10))
    path = str(tmp_path / "hw.model")
    connector().writeForecastingModel(model, path)
    for call in (lambda: forecasters.load(path + "\0.other"),
                 lambda: connector().writeForecastingModel(model, path + "\0.other")):
        with pytest.raises(ValueError, match="null"):
            call()
    assert [p.name for p in tmp_path.iterdir()] == ["hw.model"]


_UNCONSTRUCTED_SCRIPT = """
import math
from quorin_ts_zove.deps.orlu import _engine as E

selector = E.RegularFFTSeasonSelector.__new__(E.RegularFFTSeasonSelector)
values = [math.sin(2 * math.pi * i / 12) for i in range(240)]
assert selector.getMultiSeasonLength(2, values) == [12]
model = E.EngineForecastingModel.__new__(E.EngineForecastingModel)
for call in (model.isInitialized, model.serialize, lambda: model.forecastAt(1)):
    try:
        call()
    except ValueError:
        pass
    else:
        raise AssertionError("an engine model without a model answered")
print("ok")
"""


def test_engine_objects_made_without_their_constructor_do_not_crash():
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-c", _UNCONSTRUCTED_SCRIPT], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0 and out.stdout.strip() == "ok", (out.returncode, out.stderr[-2000:])
