import gzip
import logging
import os
import pickle
import re
import subprocess

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

from quorin_ts_zove.sklearn.quorin_draymont import QuorinTSPipeline
from quorin_ts_zove.utils import score as score_module
from quorin_ts_zove.utils.draymont import TSPipeline
from quorin_ts_zove.utils.score import Score

LOGGER = "quorin_ts_zove.utils.score"


class _Est:
    """A final estimator with whatever attributes a test gives it."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)

    def fit(self, X, y=None):
        return self

    def predict(self, X=None, **kwargs):
        return np.zeros((1, 1))

    def get_params(self, deep=True):
        return {}


class _Step(_Est):
    def transform(self, X):
        return X


class _RaisingFlag(_Est):
    @property
    def is_exogenous_pipeline_(self):
        raise RuntimeError("not known yet")


class _QuorinTSPipelineChild(QuorinTSPipeline):
    pass


# ---------------------------------------------------------------- settings readers

@pytest.mark.parametrize(
    "final, lookback, horizon, targets, features",
    [
        # estimator frame / auto-ensemblers
        (_Est(lookback_win=5, pred_win=3, target_columns=[0], feature_columns=[0, 1], look_ahead_fcolumns=[2]),
         5, 3, [0], [0, 1, 2]),
        (_Est(lookback_win=5, pred_win=3, target_columns=[0], feature_columns=[0, 1], look_ahead_fcolumns=[1]),
         5, 3, [0], [0, 1, 1]),
        # trend-to-residual forecaster
        (_Est(lookback_win=4, prediction_win=6, target_columns=[1], feature_columns=[1]), 4, 6, [1], [1]),
        # multivariate trend-to-residual forecaster
        (_Est(lookback_window=8, prediction_win=2, target_columns=[0, 1], feature_columns=[0, 1]),
         8, 2, [0, 1], [0, 1]),
        # windowed transformed-target regressor
        (_Est(lookback_window=7, prediction_horizon=9, target_columns=[0], feature_columns=[0, 3]), 7, 9, [0], [0, 3]),
        # statistical forecaster
        (_Est(lookback_win=2, prediction_horizon=12, target_column_indices=[4], feature_column_indices=[4, 5],
              target_columns=[9], feature_columns=[9]), 2, 12, [4], [4, 5]),
    ],
)
def test_readers_by_family_through_nested_pipelines(final, lookback, horizon, targets, features):
    nested = TSPipeline([("scale", _Step()), ("inner", Pipeline([("model", final)]))],
                        target_columns=[99], prediction_horizon=99)
    for obj in (final, nested):
        assert Score.get_estimator(obj) is final
        assert Score.get_lookback_win(obj) == lookback
        assert Score.get_prediction_win(obj) == horizon
        assert Score.get_target_columns(obj) == targets
        assert Score.get_feature_columns(obj) == features


def test_feature_columns_with_none_look_ahead_is_the_stored_list():
    est = _Est(feature_columns=[0, 1], look_ahead_fcolumns=None)
    assert Score.get_feature_columns(est) is est.feature_columns


def test_readers_fallbacks():
    est = _Est()
    assert Score.get_prediction_win(est) == 1
    first, second = Score.get_feature_columns(est), Score.get_feature_columns(est)
    assert first == [] and first is not second
    with pytest.raises(AttributeError, match="lookback_window"):
        Score.get_lookback_win(est)
    with pytest.raises(AttributeError, match="target_columns"):
        Score.get_target_columns(est)


@pytest.mark.parametrize("obj", [None, 3, _Est()])
def test_get_estimator_of_a_non_pipeline(obj):
    assert Score.get_estimator(obj) is obj


def test_quorin_pipeline_readers():
    last = _Est(lookback_window=3, prediction_horizon=4, target_columns=[0], feature_columns=[0, 1],
                lookback_win=99, pred_win=99)
    inner = QuorinTSPipeline([("s", _Step()), ("m", last)])
    outer = QuorinTSPipeline([("s", _Step()), ("inner", inner)])
    assert Score.get_estimator(outer) is inner
    assert Score.get_estimator(inner) is inner
    for obj in (outer, inner):
        assert (Score.get_lookback_win(obj), Score.get_prediction_win(obj)) == (3, 4)
        assert (Score.get_target_columns(obj), Score.get_feature_columns(obj)) == ([0], [0, 1])


@pytest.mark.parametrize(
    "final, expected",
    [
        (_Est(is_exogenous_pipeline_=True), "exogenous"),
        (_Est(is_exogenous_pipeline_=1), "exogenous"),
        (_Est(is_exogenous_pipeline_=[3]), "exogenous"),
        (_Est(is_exogenous_pipeline_=False), "non-exogenous"),
        (_Est(is_exogenous_pipeline_=None), "non-exogenous"),
        (_Est(is_exogenous_pipeline_=[]), "non-exogenous"),
        (_RaisingFlag(), "non-exogenous"),
        (_Est(), "non-exogenous"),
    ],
)
def test_model_type(final, expected):
    assert Score.get_model_type(Pipeline([("m", final)])) == expected


@pytest.mark.parametrize("short_name, expected", [("SVR", "exogenous"), ("Lasso", "non-exogenous")])
def test_model_type_of_a_quorin_pipeline_by_display_name(short_name, expected):
    last = _Est(short_name=short_name, is_exogenous_pipeline_=True)
    assert Score.get_model_type(QuorinTSPipeline([("windowed", last)])) == expected
    # a subclass is not looked up by display name
    assert Score.get_model_type(_QuorinTSPipelineChild([("windowed", last)])) == "non-exogenous"


def test_prediction_type_constants():
    assert (Score.PREDICT_SLIDING_WINDOW, Score.PREDICT_FORECAST) == ("sliding_window", "forecast")
    assert score_module.logger.name == LOGGER and score_module.logger.level == logging.WARNING


# ---------------------------------------------------------------- pickle files

@pytest.fixture
def fitted_pipeline():
    X = np.column_stack((np.arange(20.0), np.arange(20.0) * 2))
    pipe = TSPipeline([("scale", StandardScaler()), ("model", LinearRegression())],
                      feature_columns=[0, 1], target_columns=[0], prediction_horizon=3)
    pipe.fit(X, X[:, 0])
    return pipe


def test_save_and_load_round_trip(tmp_path, fitted_pipeline):
    path = tmp_path / "model.pkl.gz"
    assert Score.save(fitted_pipeline, path) is True
    loaded = Score.load(path)
    assert type(loaded) is TSPipeline
    assert Score.get_prediction_win(loaded) == Score.get_prediction_win(fitted_pipeline)
    np.testing.assert_array_equal(loaded.exogenous_state_, fitted_pipeline.exogenous_state_)
    np.testing.assert_array_equal(loaded.steps[-1][1].coef_, fitted_pipeline.steps[-1][1].coef_)
    np.testing.assert_array_equal(loaded._get_future_exogenous(None, None),
                                  fitted_pipeline._get_future_exogenous(None, None))
    with gzip.open(path, "rb") as f:
        raw = f.read()
    assert raw[:2] == b"\x80\x05"
    assert pickle.loads(raw).prediction_horizon == 3
    assert subprocess.run(["gzip", "-t", str(path)]).returncode == 0
    assert [p.name for p in tmp_path.iterdir()] == ["model.pkl.gz"]


def test_load_scorers_and_partials(tmp_path):
    from functools import partial

    from sklearn.ensemble import GradientBoostingRegressor

    import scipy.stats
    from sklearn.metrics import get_scorer, mean_squared_error

    X = np.arange(8.0).reshape(-1, 1)
    boosted = GradientBoostingRegressor(n_estimators=3).fit(X, X[:, 0])  # its loss module is also "_loss"
    obj = {"scoring": get_scorer("neg_mean_absolute_error"),
           "metric": partial(mean_squared_error, sample_weight=None), "boosted": boosted}
    path = tmp_path / "scorer"
    assert Score.save(obj, path)
    loaded = Score.load(path)
    est = LinearRegression().fit(np.arange(4.0).reshape(-1, 1), np.arange(4.0))
    assert loaded["scoring"](est, np.arange(4.0).reshape(-1, 1), np.arange(4.0)) == pytest.approx(0.0)
    assert loaded["metric"]([1.0], [3.0]) == 4.0
    np.testing.assert_array_equal(loaded["boosted"].predict(X), boosted.predict(X))
    # distributions build and run code from their stored state: refused, by name
    path.write_bytes(gzip.compress(pickle.dumps({"dist": scipy.stats.norm(loc=2.0)}, protocol=5)))
    with pytest.raises(Exception, match="QUORINTSLIBS0001E.*refused the global scipy.stats"):
        Score.load(path)


def test_load_pandas_and_numpy_objects(tmp_path):
    frame = pd.DataFrame({"v": [1.5, 2.5]}, index=pd.date_range("2024-01-01", periods=2, freq="h", tz="UTC"))
    obj = {"frame": frame, "rng": np.random.default_rng(1), "ufunc": np.log1p, "t": pd.Timedelta("2h"),
           "cat": pd.Categorical(["a", "b"]), "misc": [range(2), slice(1, 3), complex(1, 2), {1}, frozenset()]}
    path = tmp_path / "objects"
    assert Score.save(obj, path)
    loaded = Score.load(path)
    pd.testing.assert_frame_equal(loaded["frame"], frame)
    assert loaded["ufunc"] is np.log1p and loaded["misc"][2] == complex(1, 2)


@pytest.mark.parametrize("protocol", [0, 1, 2])
def test_load_files_of_old_pickle_protocols(tmp_path, fitted_pipeline, protocol):
    # protocols 0 to 2 name standard modules by their old names (copy_reg, __builtin__)
    path = tmp_path / "old"
    path.write_bytes(gzip.compress(pickle.dumps({"p": fitted_pipeline, "s": {1, 2}}, protocol=protocol)))
    loaded = Score.load(path)
    assert type(loaded["p"]) is type(fitted_pipeline) and loaded["s"] == {1, 2}


def test_old_protocol_names_are_still_judged(tmp_path):
    path = tmp_path / "crafted"
    path.write_bytes(gzip.compress(b"c__builtin__\neval\n(V1\ntR."))
    with pytest.raises(Exception, match="QUORINTSLIBS0001E") as info:
        Score.load(path)
    assert isinstance(info.value.__context__, pickle.UnpicklingError)


def test_save_verbose_line(tmp_path, capsys):
    path = tmp_path / "m"
    assert Score.save([1], path, verbose=True)
    assert capsys.readouterr().out == "Saved model  [1]  to file  {}\n".format(path)


def test_save_twice_replaces(tmp_path):
    path = tmp_path / "m"
    Score.save([1], path)
    Score.save([2], path)
    assert Score.load(path) == [2]


def test_save_to_missing_directory(tmp_path, caplog):
    path = tmp_path / "missing" / "m"
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert Score.save([1], path) is False
    assert [r.getMessage() for r in caplog.records] == ["Could not save pipeline"]
    assert not caplog.records[0].exc_info
    assert not path.exists()


def test_failed_save_keeps_the_old_file(tmp_path, caplog):
    path = tmp_path / "m"
    Score.save({"good": 1}, path)
    before = path.read_bytes()
    with open(__file__) as handle, caplog.at_level(logging.WARNING, logger=LOGGER):
        assert Score.save({"bad": handle}, path) is False
    assert path.read_bytes() == before
    assert Score.load(path) == {"good": 1}
    assert [p.name for p in tmp_path.iterdir()] == ["m"]


class _BadText:
    def __str__(self):
        raise RuntimeError("no text form")


def test_save_onto_a_directory_and_failing_verbose_line(tmp_path):
    target = tmp_path / "dir"
    target.mkdir()
    assert Score.save([1], target) is False
    assert target.is_dir() and list(target.iterdir()) == []
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dir"]
    # the verbose line fails after the file is complete: False, but the file is there
    path = tmp_path / "m"
    assert Score.save(_BadText(), path, verbose=True) is False
    assert path.is_file()


def test_save_none_then_load_is_refused(tmp_path):
    path = tmp_path / "none"
    assert Score.save(None, path) is True
    with pytest.raises(Exception, match="QUORINTSLIBS0002E") as info:
        Score.load(path)
    assert str(path) in str(info.value)


@pytest.mark.parametrize("kind", ["missing", "directory"])
def test_load_missing_or_directory(tmp_path, kind, caplog, capsys):
    path = tmp_path / "x"
    if kind == "directory":
        path.mkdir()
    with caplog.at_level(logging.ERROR, logger=LOGGER), pytest.raises(Exception) as info:
        Score.load(path, verbose=True)
    assert type(info.value) is Exception and "QUORINTSLIBS0003E" in str(info.value)
    assert [r.getMessage() for r in caplog.records] == [str(info.value)]
    assert capsys.readouterr().out == "Loading Model(s) from location  {}\n".format(path)


@pytest.mark.parametrize(
    "content, context_type",
    [
        (pickle.dumps([1, 2]), gzip.BadGzipFile),
        (b"not a gzip file at all", gzip.BadGzipFile),
        (b"", EOFError),
        (gzip.compress(pickle.dumps(list(range(1000))))[:40], EOFError),
    ],
)
def test_load_unreadable_files(tmp_path, content, context_type):
    path = tmp_path / "bad"
    path.write_bytes(content)
    with pytest.raises(Exception, match="QUORINTSLIBS0001E") as info:
        Score.load(path)
    assert isinstance(info.value.__context__, context_type)


def test_load_none_path():
    with pytest.raises(TypeError):
        Score.load(None)


class _Exploit:
    def __reduce__(self):
        return (os.system, ("echo should-not-run",))


@pytest.mark.parametrize(
    "payload",
    [
        _Exploit(),
        {"x": [eval]},
        np.memmap,
        pd.read_pickle,
        Score.save,
        _Est(a=1),
    ],
    ids=["os.system", "builtins.eval", "numpy.memmap", "pandas.read_pickle", "package function", "outside class"],
)
def test_load_refuses_unsafe_globals(tmp_path, payload, capfd):
    path = tmp_path / "crafted"
    path.write_bytes(gzip.compress(pickle.dumps(payload, protocol=5)))
    with pytest.raises(Exception, match="QUORINTSLIBS0001E") as info:
        Score.load(path)
    assert isinstance(info.value.__context__, pickle.UnpicklingError)
    assert "refused" in str(info.value.__context__)
    assert "should-not-run" not in capfd.readouterr().out


def test_trusted_modules_widen_the_allowance(tmp_path):
    path = tmp_path / "trusted"
    path.write_bytes(gzip.compress(pickle.dumps({"f": os.path.join}, protocol=5)))
    with pytest.raises(Exception, match="QUORINTSLIBS0001E"):
        Score.load(path)
    assert Score.load(path, trusted_modules=("posixpath",))["f"] is os.path.join
    assert Score.load(path, trusted_modules="posixpath")["f"] is os.path.join


def test_older_stored_pipeline_infers_its_settings(tmp_path, caplog):
    final = _Est(target_columns=[0], prediction_win=12)
    pipe = TSPipeline([("m", final)])
    for name in ("is_exogenous_pipeline_", "feature_columns", "target_columns", "prediction_horizon",
                 "exogenous_state_", "future_exogenous_cache_", "default_exogenous_model_"):
        del pipe.__dict__[name]
    path = tmp_path / "old"
    Score.save(pipe, path)
    logging.getLogger("quorin_ts_zove.utils.draymont").setLevel(logging.INFO)
    try:
        with caplog.at_level(logging.INFO):
            loaded = Score.load(path, trusted_modules=(_Est.__module__,))
    finally:
        logging.getLogger("quorin_ts_zove.utils.draymont").setLevel(logging.NOTSET)
    assert loaded.is_exogenous_pipeline_ is False
    assert loaded.target_columns == [0] and loaded.feature_columns is loaded.target_columns
    assert loaded.prediction_horizon == 12 and loaded.exogenous_state_ is None
    messages = [r.getMessage() for r in caplog.records if r.name == "quorin_ts_zove.utils.draymont"]
    assert messages[0] == "Inferring parameters" and "'prediction_horizon': 12" in messages[1]


def _global(module, name):
    """Protocol-4 opcodes that push ``module.name`` (the dotted form resolves attribute paths)."""
    return b"\x8c" + bytes([len(module)]) + module.encode() + b"\x8c" + bytes([len(name)]) + name.encode() + b"\x93"


def _text(value):
    data = value.encode()
    return b"X" + len(data).to_bytes(4, "little") + data


def _call(func, arg):
    """Opcodes of ``func(arg)``: both already opcodes that push one object."""
    return func + arg + b"\x85R"


def _getter_chain(target):
    """A crafted file that reaches os.mkdir through getters found in allowed modules, then runs it."""
    attr = _global("numpy", "core.numeric.operator.attrgetter")
    item = _global("sklearn.utils.discovery", "itemgetter")
    namespace = _call(_call(attr, _text("__globals__")), _global("numpy.core.numeric", "_frombuffer"))
    builtins = _call(_call(item, _text("__builtins__")), namespace)
    os_module = _call(_call(_call(item, _text("__import__")), builtins), _text("os"))
    mkdir = _call(_call(attr, _text("mkdir")), os_module)
    return b"\x80\x04" + _call(mkdir, _text(str(target))) + b"."


@pytest.mark.parametrize(
    "module, name",
    [
        ("numpy", "core.numeric.operator.attrgetter"),  # through a submodule to an outside class
        ("sklearn.utils.discovery", "itemgetter"),  # an outside class imported into an allowed module
        ("numpy", "ndarray.__class__"),  # a builtin type through a class attribute
        ("numpy", "core.overrides.os.system"),
        ("numpy", "core.multiarray._reconstruct.__call__"),
        ("pandas", "DataFrame.to_pickle"),
        ("numpy", "load"),
        ("operator", "methodcaller"),
        ("builtins", "exec"),
        ("builtins", "__import__"),
        ("subprocess", "Popen"),
        ("functools", "reduce"),
        ("sklearn.utils.parallel", "delayed"),
        ("sklearn.metrics._scorer", "_cached_call"),  # calls a method chosen by name
        ("joblib", "load"),
    ],
)
def test_load_refuses_globals_reached_by_other_paths(tmp_path, module, name):
    import sklearn.metrics  # noqa: F401  (the names must exist for the refusal to be the unpickler's)

    path = tmp_path / "crafted"
    path.write_bytes(gzip.compress(b"\x80\x04" + _global(module, name) + b"."))
    with pytest.raises(Exception, match="QUORINTSLIBS0001E") as info:
        Score.load(path)
    assert isinstance(info.value.__context__, pickle.UnpicklingError)


def test_load_refuses_a_getter_chain_to_os(tmp_path):
    marker = tmp_path / "ran"
    pickle.loads(_getter_chain(marker))  # a plain unpickler runs the chain
    assert marker.is_dir()
    marker.rmdir()
    path = tmp_path / "crafted"
    path.write_bytes(gzip.compress(_getter_chain(marker)))
    with pytest.raises(Exception, match="QUORINTSLIBS0001E"):
        Score.load(path)
    assert not marker.exists()
    # the same chain is refused when the package it passes through is trusted
    with pytest.raises(Exception, match="QUORINTSLIBS0001E"):
        Score.load(path, trusted_modules=("numpy", "sklearn"))
    assert not marker.exists()


def test_load_refuses_partial_of_a_dangerous_callable(tmp_path):
    from functools import partial

    path = tmp_path / "crafted"
    path.write_bytes(gzip.compress(pickle.dumps(partial(os.system, "echo should-not-run"), protocol=5)))
    with pytest.raises(Exception, match="QUORINTSLIBS0001E") as info:
        Score.load(path)
    assert "os.system" in str(info.value.__context__) or "posix.system" in str(info.value.__context__)


class _FrameWithAttributes:
    """Pickles as a data frame whose restored state carries extra attributes."""

    def __init__(self, **attrs):
        self.state = pd.DataFrame({"a": ["payload"]}).__getstate__()
        self.state.update(attrs)

    def __reduce__(self):
        return (pd.DataFrame, (), self.state)


class _CallStored:
    """Pickles as a call of a stored (not named) callable object."""

    def __init__(self, func, *args):
        self.func, self.args = func, args

    def __reduce__(self):
        return (self.func, self.args)


def test_load_never_calls_a_stored_object(tmp_path):
    from sklearn.metrics import mean_absolute_error
    from sklearn.metrics._scorer import _Scorer

    # a scorer calls the method it names on the "estimator": here a frame's to_csv, onto any path
    target = tmp_path / "written.csv"
    frame = _FrameWithAttributes(_estimator_type="classifier", classes_=np.array([0, 1]))
    data = pickle.dumps(_CallStored(_Scorer(mean_absolute_error, 1, {}, "to_csv"), frame, str(target), np.zeros(1)),
                        protocol=5)
    with pytest.raises(Exception):
        pickle.loads(data)
    assert target.exists()  # a plain unpickler writes the file
    target.unlink()
    path = tmp_path / "crafted"
    path.write_bytes(gzip.compress(data))
    with pytest.raises(Exception, match="QUORINTSLIBS0001E") as info:
        Score.load(path)
    assert isinstance(info.value.__context__, pickle.UnpicklingError)
    assert "refused to call" in str(info.value.__context__)
    assert not target.exists()


@pytest.mark.parametrize(
    "module, name",
    [("sklearn.metrics._scorer", "_Scorer"), ("sklearn.metrics", "mean_absolute_error")],
)
def test_load_never_changes_a_named_class_or_function(tmp_path, module, name):
    import importlib

    # BUILD with the slot state {"poisoned_by_file": True} onto the global itself
    data = (b"\x80\x04" + _global(module, name) + b"N}" + _text("poisoned_by_file") + b"\x88s\x86b.")
    path = tmp_path / "crafted"
    path.write_bytes(gzip.compress(data))
    with pytest.raises(Exception, match="QUORINTSLIBS0001E") as info:
        Score.load(path)
    assert isinstance(info.value.__context__, pickle.UnpicklingError)
    assert not hasattr(getattr(importlib.import_module(module), name), "poisoned_by_file")


_CATEGORIES = pd.DataFrame({"kind": pd.Categorical(list("abcab") * 8), "x": np.arange(40.0),
                            "z": np.sin(np.arange(40.0))})


def _categorical_boosting():
    from sklearn.ensemble import HistGradientBoostingRegressor

    return HistGradientBoostingRegressor(max_iter=3, categorical_features="from_dtype").fit(
        _CATEGORIES, _CATEGORIES["x"])


def _selected_columns():
    from sklearn.compose import ColumnTransformer, make_column_selector

    return ColumnTransformer([("numbers", StandardScaler(), make_column_selector(dtype_include=np.number)),
                              ("named", "passthrough", make_column_selector(pattern="^z"))]).fit(_CATEGORIES)


@pytest.mark.parametrize("make, output", [
    (_categorical_boosting, "predict"),
    (_selected_columns, "transform"),
])
def test_estimators_with_partials_and_selectors_round_trip(tmp_path, make, output):
    est = make()
    path = tmp_path / "model"
    assert Score.save(est, path) is True
    loaded = Score.load(path)
    np.testing.assert_array_equal(getattr(loaded, output)(_CATEGORIES), getattr(est, output)(_CATEGORIES))


def test_a_save_that_load_would_refuse_is_not_done(tmp_path, caplog):
    path = tmp_path / "m"
    assert Score.save({"good": 1}, path)
    before = path.read_bytes()
    # integers that differ by the hash modulus share one hash: their dictionary is never read back
    colliding = {1 + k * __import__("sys").hash_info.modulus: k for k in range(40)}
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert Score.save({"keys": colliding}, path) is False
    messages = [r.getMessage() for r in caplog.records]
    assert messages[0] == "Could not save pipeline" and not caplog.records[0].exc_info
    assert re.search("^dict: its file could not be loaded: refused more than 32 keys of one hash", messages[1])
    assert path.read_bytes() == before and [p.name for p in tmp_path.iterdir()] == ["m"]


def test_a_save_that_loads_only_when_trusted_says_so(tmp_path, caplog):
    import scipy.stats

    path = tmp_path / "m"
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert Score.save({"dist": scipy.stats.norm(loc=2.0)}, path) is True
    assert [r.getMessage() for r in caplog.records] == ["dict: its file loads only with trusted_modules=('scipy',)"]
    assert Score.load(path, trusted_modules=("scipy",))["dist"].mean() == 2.0


class _PartialSwapped:
    """Pickles as a partial of check_array whose state then hands it another function."""

    def __init__(self, func):
        self.func = func

    def __reduce__(self):
        from functools import partial

        from sklearn.utils.validation import check_array

        return (partial, (check_array,), (self.func, (), None, None))


def _selector_with(**settings):
    from sklearn.compose import make_column_selector

    selector = make_column_selector()
    selector.__dict__.update(settings)
    return selector


@pytest.mark.parametrize("obj, reason", [
    (_PartialSwapped(None), "its function is not a global the file names"),
    (_selector_with(pattern=5), "its pattern is not text"),
    (_selector_with(callback="x"), "its settings are not a pattern and dtypes"),
])
def test_partials_and_selectors_keep_to_what_estimators_make(tmp_path, obj, reason):
    from sklearn.metrics import get_scorer

    if isinstance(obj, _PartialSwapped):
        obj.func = get_scorer("r2")  # a stored callable object, not a global the file names
    path = tmp_path / "crafted"
    path.write_bytes(gzip.compress(pickle.dumps({"part": obj}, protocol=5)))
    with pytest.raises(Exception, match="QUORINTSLIBS0001E.*" + reason):
        Score.load(path)
