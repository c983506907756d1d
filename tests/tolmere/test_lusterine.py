import logging
import math
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
from scipy import sparse
from sklearn.base import clone

from quorin_ts_zove.deps.orlu.functions import interpolators as core_interpolators
from quorin_ts_zove.tolmere import lusterine
from quorin_ts_zove.tolmere.lusterine import TolMereInterpolator
from quorin_ts_zove.utils.messages.messages import Messages

NAN = np.nan
NAMES = ["linear", "cubic", "prev", "next", "nearest", "fill"]


def _equal(a, b):
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    return a == b


def _message(message_id, *args):
    return Messages.get_message(*args, message_id=message_id)


# ---------------------------------------------------------------- loading


def test_loading_binds_the_core_and_sets_the_lazy_engine_switch():
    assert os.environ["ORLU_LAZY_JVM"] == "true"
    assert lusterine.orlu_interpolators is core_interpolators
    assert lusterine.logger.name == "quorin_ts_zove.tolmere.lusterine"
    assert lusterine.logger.level == logging.WARNING


_LOADER = textwrap.dedent(
    """
    import importlib.abc, sys
    FAILURES = {failures}
    class Refuse(importlib.abc.MetaPathFinder):
        count = 0
        def find_spec(self, name, path=None, target=None):
            if name == "quorin_ts_zove.deps.orlu" and Refuse.count < FAILURES:
                Refuse.count += 1
                raise ImportError("core unavailable %d" % Refuse.count)
            return None
    sys.meta_path.insert(0, Refuse())
    import os
    os.environ.pop("ORLU_LAZY_JVM", None)
    from quorin_ts_zove.tolmere import lusterine
    from quorin_ts_zove.tolmere.lusterine import TolMereInterpolator
    print("lazy", os.environ.get("ORLU_LAZY_JVM"))
    print("dist", TolMereInterpolator.get_param_dist()["interpolator_type"][0])
    try:
        TolMereInterpolator()
        print("constructed")
    except NameError as e:
        print("NameError", e)
    """
)


@pytest.mark.parametrize(
    "failures, warnings, outcome",
    [
        (1, ["Exception importing orlu", "core unavailable 1"], "constructed"),
        (
            2,
            ["Exception importing orlu", "core unavailable 1", "Exception importing orlu twice", "core unavailable 2"],
            "NameError",
        ),
    ],
)
def test_failed_core_import_warns_retries_once_and_goes_on_loading(failures, warnings, outcome):
    run = subprocess.run(
        [sys.executable, "-c", _LOADER.format(failures=failures)], capture_output=True, text=True, timeout=120
    )
    assert run.returncode == 0, run.stderr
    assert run.stderr.splitlines() == warnings
    out = run.stdout.splitlines()
    assert out[0] == "lazy true"
    assert out[1] == "dist linear"
    assert out[2].startswith(outcome)
    if outcome == "NameError":
        assert "orlu_interpolators" in out[2]


# ---------------------------------------------------------------- construction


def test_defaults():
    t = TolMereInterpolator()
    assert t.interpolator_type == "nearest"
    assert t.append_tranform is False
    assert t.ts_icol_loc == -1 and t.ts_ocol_loc == -1
    assert t.debug is False
    assert math.isnan(t.missing_val_identifier) and math.isnan(t.input_missing_val_identifier)
    assert (t.imputer_fill_type, t.imputer_fill_value, t.default_value) == ("value", 0.0, 0.0)
    assert t._timeseries is None and t._timestamps is None
    assert t.all_args == {"interpolator_type": "nearest", "append_transform": False}
    assert t.orlu_interpolators is core_interpolators


@pytest.mark.parametrize(
    "args, kwargs, fill_type, fill_value",
    [
        (("fill",), {"imputer_fill_type": "median"}, "median", None),
        (("fill",), {"imputer_fill_type": "mean", "imputer_fill_value": 4.0}, "mean", None),
        (("fill",), {"imputer_fill_type": "value", "imputer_fill_value": 3}, "value", 3),
        (("fill",), {"imputer_fill_type": "value", "imputer_fill_value": 2.5}, "value", 2.5),
        (("fill",), {"imputer_fill_type": "value", "imputer_fill_value": True}, "value", True),
        (("fill",), {"imputer_fill_type": "value"}, "value", 0.0),
        (("fill",), {"imputer_fill_value": 5.0}, "value", 0.0),
        (("Fill",), {}, "value", 0.0),
    ],
)
def test_fill_options(args, kwargs, fill_type, fill_value):
    t = TolMereInterpolator(*args, **kwargs)
    assert t.imputer_fill_type == fill_type
    assert t.imputer_fill_value is fill_value or t.imputer_fill_value == fill_value
    assert type(t.imputer_fill_value) is type(fill_value)
    for key, value in kwargs.items():
        assert t.all_args[key] == value


@pytest.mark.parametrize(
    "interpolator, kwargs, message_id",
    [
        ("fill", {"imputer_fill_type": "Mean"}, "QUORINTSLIBS0062E"),
        ("fill", {"imputer_fill_type": "avg", "imputer_fill_value": "x"}, "QUORINTSLIBS0062E"),
        ("fill", {"imputer_fill_type": "value", "imputer_fill_value": "12"}, "QUORINTSLIBS0066E"),
        ("fill", {"imputer_fill_type": "value", "imputer_fill_value": None}, "QUORINTSLIBS0066E"),
        ("linear", {"imputer_fill_value": 1.0}, "QUORINTSLIBS0064E"),
        ("linear", {"imputer_fill_type": "mean"}, "QUORINTSLIBS0064E"),
        ("Fill", {"imputer_fill_type": "value"}, "QUORINTSLIBS0064E"),
    ],
)
def test_fill_option_errors(interpolator, kwargs, message_id):
    with pytest.raises(Exception) as info:
        TolMereInterpolator(interpolator, **kwargs)
    assert type(info.value) is Exception
    assert str(info.value) == _message(message_id)


@pytest.mark.parametrize(
    "missing, default, expected",
    [
        (-1, -1, 0.0),
        (NAN, None, 0.0),
        (NAN, NAN, "nan"),
        (-1, 0.0, 0.0),
        (NAN, 7, 7),
    ],
)
def test_default_value(missing, default, expected):
    t = TolMereInterpolator(missing_val_identifier=missing, default_value=default)
    if expected == "nan":
        assert math.isnan(t.default_value)
    else:
        assert t.default_value == expected
    assert math.isnan(t.get_params()["missing_val_identifier"])
    assert t.input_missing_val_identifier is missing


def test_extra_keywords_are_kept_and_append_transform_overwritten():
    t = TolMereInterpolator("linear", True, other=3, append_transform="no")
    assert t.all_args == {"other": 3, "interpolator_type": "linear", "append_transform": True}
    assert "other" not in t.get_params()


def test_debug_record(caplog):
    lusterine.logger.setLevel(logging.DEBUG)
    try:
        with caplog.at_level(logging.DEBUG, logger=lusterine.logger.name):
            TolMereInterpolator("prev", debug=True)
    finally:
        lusterine.logger.setLevel(logging.WARNING)
    assert [r.getMessage() for r in caplog.records] == [
        "Interpolator called with {'interpolator_type': 'prev', 'append_transform': False}"
    ]


def test_param_description_on_the_class():
    assert TolMereInterpolator.get_param_dist() == {"interpolator_type": NAMES}
    assert TolMereInterpolator.get_param_dist(size=10) == {"interpolator_type": NAMES}
    first, second = TolMereInterpolator.get_param_ranges()
    assert first == {"transform_name": NAMES}
    assert second == {"transform_name": (0, 5, 0)}
    # new objects each call: a caller's change does not leak into the next answer
    TolMereInterpolator.get_param_dist()["interpolator_type"].append("x")
    assert TolMereInterpolator.get_param_dist() == {"interpolator_type": NAMES}


GAPPED = np.array([[0.0], [NAN], [4.0], [NAN], [NAN], [10.0]])


@pytest.mark.parametrize("start, params, reported, expected", [
    (dict(interpolator_type="linear"), dict(interpolator_type="prev"), "prev", [0, 0, 4, 4, 4, 10]),
    (dict(interpolator_type="next"), dict(default_value=5.0), "next", [0, 4, 4, 10, 10, 10]),
    (dict(interpolator_type="linear"), dict(append_tranform=True), "linear",
     [[0, 0], [NAN, 2], [4, 4], [NAN, 6], [NAN, 8], [10, 10]]),
    (dict(interpolator_type="linear"), dict(interpolator_type="fill", imputer_fill_type="mean"), "fill",
     [0, 14 / 3, 4, 14 / 3, 14 / 3, 10]),
    (dict(interpolator_type="fill", imputer_fill_type="value", imputer_fill_value=9.0),
     dict(imputer_fill_type="median"), "fill", [0, 4, 4, 4, 4, 10]),
    (dict(interpolator_type="fill", imputer_fill_type="mean"), dict(interpolator_type="linear"), "linear",
     [0, 2, 4, 6, 8, 10]),
])
def test_set_params_sets_what_is_used_and_reported(start, params, reported, expected):
    t = TolMereInterpolator(**start)
    assert t.set_params(**params) is t
    assert t.get_params()["interpolator_type"] == reported
    assert t.get_model_params() is t.all_args and t.all_args["interpolator_type"] == reported
    for name, value in params.items():
        assert getattr(t, name) == value
    got = t.transform(GAPPED)
    np.testing.assert_allclose(got if np.ndim(expected) == 2 else got.ravel(), expected)
    # a clone, as a parameter search makes one, fills in the same way
    np.testing.assert_allclose(clone(t).transform(GAPPED), got)


def test_set_params_applies_the_constructor_checks():
    t = TolMereInterpolator("linear")
    with pytest.raises(Exception, match="QUORINTSLIBS0064E"):
        t.set_params(imputer_fill_type="mean")
    with pytest.raises(Exception, match="QUORINTSLIBS0062E"):
        TolMereInterpolator("fill").set_params(imputer_fill_type="mode")


def test_pipeline_parameter_grid_over_the_fill_type():
    from sklearn.pipeline import Pipeline
    pipe = Pipeline([("imp", TolMereInterpolator("fill"))])
    outs = {}
    for fill_type in ("mean", "median"):
        pipe.set_params(imp__imputer_fill_type=fill_type, imp__append_tranform=False)
        outs[fill_type] = clone(pipe).fit_transform(GAPPED).ravel()
    np.testing.assert_allclose(outs["mean"][1], 14 / 3)
    np.testing.assert_allclose(outs["median"][1], 4.0)


@pytest.mark.parametrize("dtype", [np.float32, np.int64, np.int32])
def test_any_real_dtype(dtype):
    X = np.array([[0, 1], [-1, 3], [4, -1], [6, 7]], dtype=dtype)
    t = TolMereInterpolator("linear", missing_val_identifier=-1)
    np.testing.assert_allclose(t.transform(X), t.transform(X.astype(np.float64)))
    np.testing.assert_allclose(t.transform(X)[1], [2.0, 3.0])


# ---------------------------------------------------------------- interpolator choice


@pytest.mark.parametrize(
    "name, kind, value",
    [
        ("linear", "LinearInterpolator", None),
        ("cubic", "CubicInterpolator", -2.0),
        ("nearest", "NearestInterpolator", None),
        ("NEXT", "NextInterpolator", -2.0),
        ("Prev", "PrevInterpolator", -2.0),
        ("fill", "FillInterpolator", 0.0),
    ],
)
def test_get_transform(name, kind, value):
    t = TolMereInterpolator(default_value=-2)
    model = t._getTransform({"interpolator_type": name})
    assert type(model).__name__ == kind
    if value is not None:
        assert model.value == value


def test_get_transform_unknown_name_and_errors():
    t = TolMereInterpolator("spline")
    assert t._getTransform(t.all_args) is None
    with pytest.raises(KeyError):
        t._getTransform({})
    with pytest.raises(AttributeError):
        t._getTransform({"interpolator_type": 3})
    t.default_value = "x"
    with pytest.raises(ValueError):
        t._getTransform({"interpolator_type": "cubic"})


def test_fit_learns_nothing():
    t = TolMereInterpolator()
    before = dict(t.__dict__)
    assert t.fit(np.ones((2, 3))) is t
    assert t.__dict__ == {**before, "n_features_in_": 3}


# ---------------------------------------------------------------- transform: values


SERIES = np.array([[NAN], [1.0], [NAN], [3.0], [NAN]])


@pytest.mark.parametrize(
    "name, kwargs, expected",
    [
        ("linear", {}, [1, 1, 2, 3, 3]),
        ("nearest", {}, [1, 1, 1, 3, 3]),
        ("cubic", {"default_value": -7}, [-7, 1, 2, 3, -7]),
        ("next", {"default_value": -5}, [1, 1, 3, 3, -5]),
        ("prev", {"default_value": -5}, [-5, 1, 1, 3, 3]),
        ("fill", {"imputer_fill_type": "value", "imputer_fill_value": 7}, [7, 1, 7, 3, 7]),
        ("fill", {"imputer_fill_type": "mean"}, [2, 1, 2, 3, 2]),
    ],
)
def test_each_interpolator_fills_the_missing_cells(name, kwargs, expected):
    out = TolMereInterpolator(name, **kwargs).transform(SERIES)
    assert isinstance(out, np.ndarray)
    np.testing.assert_allclose(out.ravel(), expected)


@pytest.mark.parametrize(
    "fill_type, columns, fill_values, last",
    [
        ("mean", [[1, NAN, 3], [2, 2, NAN]], [2, 2], 2),
        ("median", [[1, NAN, 2, 10], [0, 5, NAN, 100]], [2, 5], 5),
    ],
)
def test_fill_mean_and_median_per_column(fill_type, columns, fill_values, last):
    X = np.array(columns, dtype=float).T
    t = TolMereInterpolator("fill", imputer_fill_type=fill_type)
    out = t.transform(X)
    for k, value in enumerate(fill_values):
        np.testing.assert_allclose(out[np.isnan(X[:, k]), k], value)
        np.testing.assert_allclose(out[~np.isnan(X[:, k]), k], X[~np.isnan(X[:, k]), k])
    assert t.imputer_fill_value == last


def test_all_missing_column_with_mean_fill_gives_nan():
    X = np.array([[NAN, 1.0], [NAN, NAN]])
    t = TolMereInterpolator("fill", imputer_fill_type="mean")
    with pytest.warns(RuntimeWarning):
        out = t.transform(X)
    assert np.isnan(out[:, 0]).all()
    np.testing.assert_allclose(out[:, 1], [1, 1])


def test_marker_cells_are_filled_and_come_back_nan_in_the_pass_through_columns():
    X = np.array([[1.0, -1.0], [-1.0, 4.0], [3.0, 6.0]])
    out = TolMereInterpolator("linear", True, missing_val_identifier=-1).transform(X)
    np.testing.assert_allclose(out, [[1, NAN, 1, 4], [NAN, 4, 2, 4], [3, 6, 3, 6]])


# ---------------------------------------------------------------- transform: layout


TIME_A_B = np.array(
    [
        [10.0, 1.0, NAN],
        [20.7, NAN, 2.0],
        [30.2, 3.0, 4.0],
    ]
)
T = [10, 20, 30]
A = [1, NAN, 3]
B = [NAN, 2, 4]
FA = [1, 2, 3]
FB = [2, 2, 4]


@pytest.mark.parametrize(
    "append, ts_ocol_loc, columns, out_of_range",
    [
        (False, -1, [FA, FB], False),
        (False, [0], [T, FA, FB], False),
        (False, [2], [FA, FB, T], False),
        (False, [5], [T, FA, FB], True),
        (False, [-1], [T, FA, FB], True),
        (True, -1, [A, B, FA, FB], False),
        (True, [0], [T, A, B, FA, FB], False),
        (True, [4], [A, B, FA, FB, T], False),
    ],
)
def test_layouts(capsys, append, ts_ocol_loc, columns, out_of_range):
    t = TolMereInterpolator("linear", append, [0], ts_ocol_loc)
    out = t.transform(TIME_A_B)
    np.testing.assert_allclose(out, np.array(columns, dtype=float).T)
    printed = capsys.readouterr().out
    if out_of_range:
        assert printed == "Timestamp output location is outside range ts_ocol_loc=%d\n" % ts_ocol_loc[0]
    else:
        assert printed == ""
    assert t._timestamps == T
    assert t.n_features_ == 3


def test_value_columns_skip_the_timestamp_column_and_keep_input_order():
    X = np.array([[1.0, 5.0, 0.0, NAN], [NAN, 6.0, 1.0, 8.0], [3.0, NAN, 2.0, 9.0]])
    out = TolMereInterpolator("linear", ts_icol_loc=[2], ts_ocol_loc=[3]).transform(X)
    np.testing.assert_allclose(out, [[1, 5, 8, 0], [2, 6, 8, 1], [3, 6, 9, 2]])


def test_row_numbers_as_timestamps_without_a_timestamp_column():
    X = np.array([[1.0, NAN], [NAN, 2.0], [3.0, 5.0]])
    t = TolMereInterpolator("prev", True, -1, [0])
    out = t.transform(X)
    np.testing.assert_allclose(out[:, 0], [0, 1, 2])
    np.testing.assert_allclose(out[:, 1:3], X[:, :2])
    np.testing.assert_allclose(out[:, 3:], [[1, 0], [1, 2], [3, 5]])
    assert t._timestamps == [0, 1, 2]


@pytest.mark.parametrize(
    "X",
    [
        np.array([[1.0, 2.0], [3.0, 4.0]]),
        np.array([[1.0, np.inf], [-np.inf, 4.0]]),
        pd.DataFrame({"a": [1, 2], "b": [3, 4]}),
        [[1, 2], [3, 4]],
    ],
)
def test_table_without_missing_cells_keeps_its_values(X):
    out = TolMereInterpolator("linear").transform(X)
    assert isinstance(out, np.ndarray)
    np.testing.assert_array_equal(out, np.asarray(X, dtype=float))


@pytest.mark.parametrize("append, ts_icol_loc, ts_ocol_loc, width", [
    (True, [0], [1], 5), (False, [0], [1], 3), (True, -1, -1, 6), (False, [0], -1, 2),
    (False, -1, [0], 4),
])
def test_output_layout_does_not_depend_on_missing_cells(append, ts_icol_loc, ts_ocol_loc, width):
    full = np.array([[0.0, 1.0, 2.0], [1.0, 3.0, 4.0], [2.0, 5.0, 6.0]])
    gaps = full.copy()
    gaps[1, 1:] = NAN
    t = TolMereInterpolator("linear", append, ts_icol_loc, ts_ocol_loc)
    with_gaps, without = t.transform(gaps), t.transform(full)
    assert with_gaps.shape == without.shape == (3, width)
    # the gaps lie on the straight line: the filled cells are the full batch's values (the
    # appended pass-through columns keep the gaps)
    assert np.all(np.isclose(with_gaps, without) | (append & np.isnan(with_gaps)))
    assert np.isnan(with_gaps).sum() == (2 if append else 0)


def test_none_gives_none():
    t = TolMereInterpolator()
    assert t.transform(None) is None
    assert t.transform(X=None) is None
    assert t._timestamps is None


def test_data_frame_and_one_row_input():
    frame = pd.DataFrame({"a": [1.0, NAN, 5.0], "b": [NAN, 1.0, 1.0]})
    np.testing.assert_allclose(TolMereInterpolator("linear").transform(frame), [[1, 1], [3, 1], [5, 1]])
    t = TolMereInterpolator("prev", ts_icol_loc=[0], ts_ocol_loc=[0], default_value=9)
    np.testing.assert_allclose(t.transform(np.array([[4.5, NAN]])), [[4, 9]])
    assert t._timestamps == [4]


def test_sparse_input_is_filled_as_its_dense_table():
    X = sparse.csr_matrix(np.array([[1.0, 0.0], [NAN, 2.0], [3.0, 4.0]]))
    np.testing.assert_allclose(TolMereInterpolator("linear").transform(X), [[1, 0], [2, 2], [3, 4]])


def test_fit_transform():
    np.testing.assert_allclose(TolMereInterpolator("linear").fit_transform(SERIES).ravel(), [1, 1, 2, 3, 3])


def test_debug_echo(capsys):
    TolMereInterpolator(debug=True).transform(np.array([[1.0]]))
    printed = capsys.readouterr().out
    assert printed.startswith(str(TolMereInterpolator) + " transform \n X==[[1.]]")


# ---------------------------------------------------------------- transform: failures


@pytest.mark.parametrize("loc", [[2], [-1], [5]])
def test_timestamp_column_out_of_range(loc):
    t = TolMereInterpolator(ts_icol_loc=loc)
    with pytest.raises(AssertionError) as info:
        t.transform(np.array([[1.0, NAN], [2.0, 3.0]]))
    assert str(info.value) == _message("QUORINTS0029E", str(loc[0]))
    assert t._timestamps == []


@pytest.mark.parametrize("bad, error", [(NAN, ValueError), (np.inf, OverflowError), (-1.0, ValueError)])
def test_timestamp_that_is_no_number_fails_after_the_rows_before_it(bad, error):
    X = np.array([[1.5, 1.0], [2.0, NAN], [bad, 3.0], [4.0, 4.0]])
    t = TolMereInterpolator(ts_icol_loc=[0], missing_val_identifier=-1.0)
    with pytest.raises(error):
        t.transform(X)
    assert t._timestamps == [1, 2]


def test_unknown_interpolator_fails_in_the_core():
    with pytest.raises(Exception):
        TolMereInterpolator("spline").transform(SERIES)


# ---------------------------------------------------------------- storing


def test_pickle_after_transform():
    t = TolMereInterpolator("fill", True, [0], [1], imputer_fill_type="median")
    t.transform(TIME_A_B)
    assert t.model is not None and t._timeseries is not None
    restored = pickle.loads(pickle.dumps(t))
    assert restored.model is None and restored._timeseries is None
    assert restored.orlu_interpolators is core_interpolators
    assert t.orlu_interpolators is core_interpolators  # storing leaves the original alone
    assert restored.__dict__.keys() == t.__dict__.keys()
    for key, value in t.__dict__.items():
        if key not in ("model", "_timeseries", "orlu_interpolators"):
            assert _equal(restored.__dict__[key], value), key
    np.testing.assert_allclose(restored.transform(TIME_A_B), t.transform(TIME_A_B))


def test_clone_takes_the_constructor_parameters():
    t = TolMereInterpolator("fill", True, [0], [1], False, -1, 3.0, imputer_fill_type="mean")
    c = clone(t)
    assert c.get_params() == t.get_params()
    assert c.input_missing_val_identifier == -1
    assert (c.imputer_fill_type, c.imputer_fill_value) == ("mean", None)


@pytest.mark.parametrize("args, kwargs", [
    (("fill",), dict(missing_val_identifier=-1, imputer_fill_type="median")),
    (("fill",), dict(missing_val_identifier=-1, imputer_fill_type="value", imputer_fill_value=9)),
    (("next", True, [0], [0]), dict(missing_val_identifier=-1, default_value=4)),
    (("cubic",), dict(default_value=-3)),
])
def test_clone_fills_as_the_original(args, kwargs):
    X = np.array([[0.0, 1.0, -1], [1.0, -1, 10.0], [2.0, 3.0, -1], [3.0, 7.0, 40.0],
                  [4.0, -1, 41.0]])
    t = TolMereInterpolator(*args, **kwargs)
    first = t.transform(X)
    twin = clone(t)
    np.testing.assert_array_equal(twin.transform(X), first)
    np.testing.assert_array_equal(clone(twin).transform(X), first)


def test_pipeline_file_round_trip(tmp_path):
    from quorin_ts_zove.utils.score import Score

    t = TolMereInterpolator("cubic", True, [0], [0], default_value=-3)
    expected = t.transform(TIME_A_B)
    path = str(tmp_path / "interpolator.pkl.gz")
    assert Score.save(t, path)
    loaded = Score.load(path)
    assert loaded.orlu_interpolators is core_interpolators and loaded.model is None
    np.testing.assert_allclose(loaded.transform(TIME_A_B), expected)


@pytest.mark.parametrize("name", NAMES)
def test_core_calls_match_the_time_series_objects(name, monkeypatch):
    rng = np.random.default_rng(4)
    X = rng.normal(size=(300, 4)).cumsum(axis=0)
    X[rng.random(X.shape) < 0.2] = NAN
    X[:3, 1] = NAN
    X[-5:, 2] = NAN
    kwargs = {"imputer_fill_type": "median"} if name == "fill" else {"default_value": 2.5}
    fast = TolMereInterpolator(name, **kwargs).transform(X)
    # a replaced interpolator module goes through the time-series objects of the core
    slow = TolMereInterpolator(name, **kwargs)
    monkeypatch.setattr(slow, "orlu_interpolators", lusterine.orlu_interpolators.__class__(
        "copy_of_interpolators"))
    for key in ("linear", "cubic", "nearest", "next", "prev", "fill"):
        setattr(slow.orlu_interpolators, key, getattr(lusterine.orlu_interpolators, key))
    np.testing.assert_array_equal(slow.transform(X), fast)


def test_linear_fill_equals_the_data_frame_interpolation():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(2000, 3)).cumsum(axis=0)
    X[rng.random(X.shape) < 0.3] = NAN
    expected = pd.DataFrame(X).interpolate(method="linear", limit_direction="both").to_numpy()
    np.testing.assert_allclose(TolMereInterpolator("linear").transform(X), expected, rtol=1e-12)
