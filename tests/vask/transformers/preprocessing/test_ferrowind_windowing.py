"""Windowing (TimeTensorTransformer) and Flatten: layouts, element types, checks, stored state."""
import pickle

import joblib
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sparse
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.pipeline import Pipeline

from quorin_ts_zove.utils.messages.messages import Messages
from quorin_ts_zove.vask.transformers.preprocessing import ferrowind as fw
from quorin_ts_zove.vask.transformers.preprocessing.ferrowind import Flatten, TimeTensorTransformer


def table(n=10, c=4, dtype=np.float64):
    """x(r, k) = 10 r + k: every value names its row and column."""
    return (10 * np.arange(n)[:, None] + np.arange(c)[None, :]).astype(dtype)


def msg(message_id, *args):
    return Messages.get_message(*[str(a) for a in args], message_id=message_id)


def fitted(cls, X, **kw):
    return cls(**kw).fit(X)


# --- windowing -------------------------------------------------------------------------------

@pytest.mark.parametrize("H, S, W, first_target_rows", [
    (2, 1, 5, [4, 5]),   # cut rows 4 ... 8
    (1, 0, 7, [3]),      # cut rows 3 ... 9, two-dimensional targets
    (0, 0, 8, [2]),      # no horizon: the target row is the window's own last row
])
def test_worked_example_windows_and_targets(H, S, W, first_target_rows):
    X = table()
    windows, targets, lookahead = fitted(
        TimeTensorTransformer, X, feature_col_index=[0, 1], target_col_index=[3],
        lookback_win=3, pred_win=H, skip_observation=S).transform(X)
    assert windows.shape == (W, 3, 2)
    np.testing.assert_array_equal(windows[0], X[S:S + 3, [0, 1]])
    np.testing.assert_array_equal(windows[-1], X[S + W - 1:S + W + 2, [0, 1]])
    if H > 1:
        assert targets.shape == (W, H, 1)
        np.testing.assert_array_equal(targets[0, :, 0], X[first_target_rows, 3])
        np.testing.assert_array_equal(targets[-1, :, 0], X[[8, 9], 3])
    else:
        assert targets.shape == (W, 1)
        assert targets[0, 0] == X[first_target_rows[0], 3]
        assert targets[-1, 0] == X[9 if H == 1 else 9, 3]
    assert lookahead.shape == (0,) and lookahead.dtype == np.float64


@pytest.mark.parametrize("H", [0, 1, 3])
def test_lookahead_block_has_horizon_rows_for_every_horizon(H):
    X = table(8)
    _, _, la = fitted(TimeTensorTransformer, X, feature_col_index=[0], target_col_index=[1],
                      look_ahead_fcol_index=[3, 2], lookback_win=2, pred_win=H).transform(X)
    W = 8 - H - 2 + 1
    assert la.shape == (W, H, 2)
    if H:
        np.testing.assert_array_equal(la[1], X[3:3 + H][:, [3, 2]])


@pytest.mark.parametrize("dtype", [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16,
                                   np.uint32, np.uint64, np.float32, np.float64, np.longlong,
                                   np.float16, bool])
@pytest.mark.parametrize("layout", ["C", "F", "sliced", "frame"])
def test_blocks_keep_element_type_and_read_any_layout(dtype, layout):
    X = (table(9, 5) % 7).astype(dtype)
    data = {"C": X, "F": np.asfortranarray(X), "frame": pd.DataFrame(X),
            "sliced": np.repeat(X, 2, axis=1)[:, ::2]}[layout]
    tt = fitted(TimeTensorTransformer, data, feature_col_index=[4, 0, 0], target_col_index=[1, 2],
                look_ahead_fcol_index=[3], lookback_win=3, pred_win=2, skip_observation=1)
    w, t, la = tt.transform(data)
    assert w.dtype == t.dtype == la.dtype == np.dtype(dtype)
    ref = np.stack([X[c - 3:c][:, [4, 0, 0]] for c in range(4, 8)])
    np.testing.assert_array_equal(w, ref)
    np.testing.assert_array_equal(t, np.stack([X[c:c + 2][:, [1, 2]] for c in range(4, 8)]))
    np.testing.assert_array_equal(la[:, :, 0], np.stack([X[c:c + 2, 3] for c in range(4, 8)]))


def test_object_input_gives_floats_and_unused_columns_are_not_converted():
    X = table(6, 3).astype(object)
    X[:, 2] = "text"  # a column no list names
    w, t, la = fitted(TimeTensorTransformer, X, feature_col_index=[0], target_col_index=[1],
                      look_ahead_fcol_index=[1], lookback_win=2).transform(X)
    assert w.dtype == t.dtype == la.dtype == np.float64
    np.testing.assert_array_equal(t[:, 0], [21, 31, 41, 51])


def test_per_column_lookback_cuts_the_largest_window_for_every_column():
    X = table()
    w, _, _ = fitted(TimeTensorTransformer, X, feature_col_index=[0, 1], target_col_index=[1],
                     lookback_win=[2, 5]).transform(X)
    assert w.shape == (5, 5, 2)


def test_unwindowed_form_for_negative_lookback():
    X = table(6, 3)
    tt = fitted(TimeTensorTransformer, X, feature_col_index=[2, 0], target_col_index=[1],
                look_ahead_fcol_index=[1], lookback_win=-1, skip_observation=2)
    w, t, la = tt.transform(X)
    np.testing.assert_array_equal(w, X[2:][:, [2, 0]].reshape(-1))
    np.testing.assert_array_equal(t, w)
    assert t is not w and not np.shares_memory(t, w)
    assert la.shape == (0,)


def test_adjust_indices_without_arguments_gives_windows_of_zero_columns():
    X = table()
    tt = fitted(TimeTensorTransformer, X, feature_col_index=[0], target_col_index=[1],
                look_ahead_fcol_index=[2], lookback_win=2)
    tt._adjust_indices()
    assert tt.feature_col_index == [] and tt.target_col_index == []
    assert tt.look_ahead_fcol_index == [2] and tt.n_features_ == 4
    w, t, la = tt.transform(X)
    assert w.shape == (8, 2, 0) and t.shape == (8, 0) and la.shape == (8, 1, 1)


def test_negative_column_indices_count_from_the_end_and_out_of_range_ones_fail():
    X = table()
    tt = fitted(TimeTensorTransformer, X, feature_col_index=[-1], target_col_index=[0],
                lookback_win=2)
    np.testing.assert_array_equal(tt.transform(X)[0][0, :, 0], [3, 13])
    tt._adjust_indices(target_columns=[0], feature_columns=[4])
    with pytest.raises(IndexError):
        tt.transform(X)


FAILURES = [
    # (constructor settings, when, exception type, expected text)
    (dict(feature_col_index=[0], target_col_index=[1], lookback_win=5, pred_win=2,
          skip_observation=4), "fit", Exception, msg("QUORINTSLIBS0029E", 5, 2, 10)),
    (dict(feature_col_index=[0, 1], target_col_index=[1], lookback_win=[2, 3, 4]), "fit",
     Exception, "1 or more feature columns should have mapping lookback window"),
    (dict(feature_col_index=[0], target_col_index=[1], skip_observation=-1), "fit", Exception,
     "skip observation should be greater than 0"),
    (dict(feature_col_index=[0], target_col_index=[1], lookback_win=0), "transform", Exception,
     msg("QUORINTSLIBS0033E", 0)),
]


@pytest.mark.parametrize("settings, when, exc, text", FAILURES)
def test_failure_table(settings, when, exc, text):
    X = table()
    tt = TimeTensorTransformer(**settings)
    with pytest.raises(exc) as err:
        tt.fit(X).transform(X)
    assert str(err.value) == text
    assert (when == "fit") != hasattr(tt, "n_features_")


def test_row_requirement_is_exact_and_runs_before_the_fitted_test():
    tt = TimeTensorTransformer([0], [1], lookback_win=3, pred_win=2, skip_observation=1)
    assert tt.fit(table(6)).transform(table(6))[0].shape == (1, 3, 1)
    with pytest.raises(Exception, match="QUORINTSLIBS0029E") as err:
        TimeTensorTransformer([0], [1], lookback_win=3, pred_win=2,
                              skip_observation=1).transform(table(5))
    assert str(err.value) == msg("QUORINTSLIBS0029E", 3, 2, 5)
    with pytest.raises(NotFittedError):
        TimeTensorTransformer([0], [1]).transform(table(5))


@pytest.mark.parametrize("attr, value, ok, message_id", [
    ("lookback_win_min", 3, 4, "QUORINTSLIBS0030E"),
    ("pred_win_min", 0, 1, "QUORINTSLIBS0031E"),
])
def test_minimum_settings_are_exclusive(attr, value, ok, message_id):
    param = "lookback_win" if attr == "lookback_win_min" else "pred_win"
    bad = TimeTensorTransformer([0], [1], **{param: value})
    setattr(bad, attr, value)
    with pytest.raises(Exception) as err:
        bad.fit(table())
    assert str(err.value) == msg(message_id, value)
    good = TimeTensorTransformer([0], [1], **{param: ok})
    setattr(good, attr, value)
    good.fit(table())


@pytest.mark.parametrize("attr", ["feature_col_index", "target_col_index"])
def test_unset_column_list(attr):
    tt = TimeTensorTransformer([0], [1])
    setattr(tt, attr, None)
    with pytest.raises(Exception) as err:
        tt.fit(table())
    mid = "QUORINTSLIBS0027E" if attr == "feature_col_index" else "QUORINTSLIBS0028E"
    assert str(err.value) == msg(mid)


def test_column_count_change_is_a_value_error():
    tt = TimeTensorTransformer([0], [1]).fit(table(c=4))
    for c in (3, 5):
        with pytest.raises(ValueError) as err:
            tt.transform(table(c=c))
        assert str(err.value) == msg("QUORINTSLIBS0032E")


def test_negative_horizon_is_refused_instead_of_giving_ragged_windows():
    tt = TimeTensorTransformer([0], [1], lookback_win=2).fit(table())
    tt.pred_win = -1
    with pytest.raises(ValueError, match="pred_win"):
        tt.transform(table())


def test_shared_default_lists_are_made_once_and_never_changed():
    a, b = TimeTensorTransformer([0], [1]), TimeTensorTransformer([1], [0])
    assert a.look_ahead_fcol_index is b.look_ahead_fcol_index == []
    assert Flatten([0], [1]).look_ahead_fcol_index is Flatten([1], [1]).look_ahead_fcol_index
    assert Flatten([0], [1]).look_ahead_fcol_index is not a.look_ahead_fcol_index
    a._adjust_indices()
    b._adjust_indices()
    assert a.feature_col_index is b.feature_col_index == []
    assert TimeTensorTransformer([0], [1], look_ahead_fcol_index=None).look_ahead_fcol_index == []
    assert TimeTensorTransformer([0, 1], [1], lookback_win=4)._output_data_dim == (None, (4, 2))


# --- stored state and the estimator contract ---------------------------------------------------

@pytest.mark.parametrize("cls", [TimeTensorTransformer, Flatten])
def test_restoring_a_state_without_skip_and_lookahead_back_fills_them(cls):
    X = table()
    obj = cls(feature_col_index=[0, 1], target_col_index=[2], lookback_win=3).fit(X)
    expected = obj.transform(X)
    state = obj.__getstate__()
    del state["skip_observation"], state["look_ahead_fcol_index"]
    restored = cls.__new__(cls)
    restored.__setstate__(state)
    assert restored.skip_observation == 0 and restored.look_ahead_fcol_index == []
    for got, want in zip(restored.transform(X), expected):
        np.testing.assert_array_equal(got, want)
    again = pickle.loads(pickle.dumps(restored))
    np.testing.assert_array_equal(again.transform(X)[0], expected[0])


def test_clone_get_params_pipeline_and_joblib_workers():
    X = table(30)
    flat = Flatten(feature_col_index=[0, 1], target_col_index=[3], look_ahead_fcol_index=[2],
                   lookback_win=[2, [1, 3]], pred_win=2)
    twin = clone(flat)
    assert twin.get_params() == flat.get_params()
    assert twin.get_params()["lookback_win"] == [2, [1, 3]]
    rows, targets = Pipeline([("flatten", flat)]).fit_transform(X)
    assert rows.shape == (26, 2 + 2 + 2) and targets.shape == (26, 2)
    results = joblib.Parallel(n_jobs=2)(
        joblib.delayed(lambda f, x: f.transform(x))(flat, X[i:]) for i in (0, 5))
    np.testing.assert_array_equal(results[0][0], rows)
    np.testing.assert_array_equal(results[1][0], rows[5:])


# --- Flatten ----------------------------------------------------------------------------------

def x(r, k):
    return 10 * r + k


@pytest.mark.parametrize("lookback_win, first_row", [
    (3, [x(0, 0), x(0, 1), x(1, 0), x(1, 1), x(2, 0), x(2, 1), x(3, 2), x(4, 2)]),
    ([3, 2], [x(0, 0), x(1, 0), x(2, 0), x(1, 1), x(2, 1), x(3, 2), x(4, 2)]),
    ([[1, 3], 2], [x(2, 0), x(0, 0), x(1, 1), x(2, 1), x(3, 2), x(4, 2)]),
    ([[2, 2], [3]], [x(1, 0), x(1, 0), x(0, 1), x(3, 2), x(4, 2)]),
    ([3, []], [x(0, 0), x(1, 0), x(2, 0), x(3, 2), x(4, 2)]),
])
def test_flatten_worked_example(lookback_win, first_row):
    X = table()
    rows, targets = fitted(Flatten, X, feature_col_index=[0, 1], target_col_index=[3],
                           look_ahead_fcol_index=[2], lookback_win=lookback_win,
                           pred_win=2).transform(X)
    assert rows.shape == (6, len(first_row))
    np.testing.assert_array_equal(rows[0], first_row)
    np.testing.assert_array_equal(rows[5], np.array(first_row) + 50)
    np.testing.assert_array_equal(targets, [[x(c, 3), x(c + 1, 3)] for c in range(3, 9)])


@pytest.mark.parametrize("T, H, A, target_shape, row_width", [
    (1, 1, 0, (9, 1), 4),
    (2, 1, 1, (9, 2), 5),
    (2, 2, 2, (8, 4), 8),
    (1, 3, 1, (7, 3), 7),
])
def test_flatten_target_and_lookahead_layout_is_step_major(T, H, A, target_shape, row_width):
    X = table(11)
    tcols, acols = [3, 1][:T], [2, 3][:A]
    rows, targets = fitted(Flatten, X, feature_col_index=[0, 1], target_col_index=tcols,
                           look_ahead_fcol_index=acols, lookback_win=2, pred_win=H).transform(X)
    assert targets.shape == target_shape and rows.shape == (target_shape[0], row_width)
    c = 2  # cut row of the first window
    np.testing.assert_array_equal(targets[0], [x(c + h, k) for h in range(H) for k in tcols])
    np.testing.assert_array_equal(rows[0, 4:], [x(c + h, k) for h in range(H) for k in acols])


def test_flatten_without_features_gives_the_lookahead_part_alone():
    X = table()
    rows, _ = fitted(Flatten, X, feature_col_index=[], target_col_index=[0],
                     look_ahead_fcol_index=[2, 1], lookback_win=2, pred_win=2).transform(X)
    np.testing.assert_array_equal(rows[0], [x(2, 2), x(2, 1), x(3, 2), x(3, 1)])


@pytest.mark.parametrize("dtype", [np.int16, np.uint32, np.float32, object])
def test_flatten_element_types(dtype):
    X = table(8).astype(dtype)
    whole, t = fitted(Flatten, X, feature_col_index=[0], target_col_index=[1],
                      look_ahead_fcol_index=[2], lookback_win=2).transform(X)
    per_col, _ = fitted(Flatten, X, feature_col_index=[0], target_col_index=[1],
                        look_ahead_fcol_index=[2], lookback_win=[2]).transform(X)
    kept = np.float64 if dtype is object else dtype
    assert whole.dtype == t.dtype == kept
    assert per_col.dtype == np.float64
    np.testing.assert_array_equal(whole, per_col)


def test_flatten_ignores_y():
    X = table()
    flat = fitted(Flatten, X, feature_col_index=[0, 1], target_col_index=[3], lookback_win=2)
    a, b = flat.transform(X), flat.transform(X, y=np.zeros(10))
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[1], b[1])


def test_flatten_unwindowed_form():
    X = table(5, 2)
    rows, targets = fitted(Flatten, X, feature_col_index=[0, 1], target_col_index=[1],
                           lookback_win=-1, skip_observation=1).transform(X)
    np.testing.assert_array_equal(rows[:, 0], X[1:].reshape(-1))
    assert targets.shape == (8, 1)


@pytest.mark.parametrize("lookback_win, exc", [([[0], 2], IndexError), ([[-1, 1], 2], IndexError),
                                               ([-1, -2], Exception)])
def test_flatten_rejects_lags_outside_the_window(lookback_win, exc):
    X = table()
    flat = Flatten(feature_col_index=[0, 1], target_col_index=[1], lookback_win=lookback_win)
    flat.n_features_ = 4
    with pytest.raises(exc):
        flat.transform(X)


@pytest.mark.parametrize("pred_win", [0, -1])
def test_flatten_refuses_horizons_below_one(pred_win):
    flat = Flatten([0], [1], lookback_win=2, pred_win=pred_win)
    with pytest.raises(ValueError, match="pred_win of 1 or more"):
        flat.fit(table())
    flat.pred_win = 1
    flat.fit(table())
    flat.pred_win = pred_win
    with pytest.raises(ValueError, match="pred_win of 1 or more"):
        flat.transform(table())


def test_flatten_output_dim_and_large_table_agrees_with_numpy_view():
    assert Flatten([0, 1], [1], lookback_win=3)._output_data_dim == (None, 6)
    assert Flatten([0, 1], [1], lookback_win=[3, 1])._output_data_dim == (None, [3, 1, 3, 1])
    rng = np.random.default_rng(0)
    X = rng.normal(size=(5000, 9))
    rows, targets = fitted(Flatten, X, feature_col_index=[1, 2, 3], target_col_index=[0],
                           look_ahead_fcol_index=[8], lookback_win=24, pred_win=12).transform(X)
    view = np.lib.stride_tricks.sliding_window_view(X, 24, axis=0)[:-12]  # (W, 9, 24)
    np.testing.assert_array_equal(rows[:, :72], view[:, [1, 2, 3], :].transpose(0, 2, 1).reshape(-1, 72))
    la = np.lib.stride_tricks.sliding_window_view(X[24:, 8], 12)
    np.testing.assert_array_equal(rows[:, 72:], la)
    np.testing.assert_array_equal(targets, np.lib.stride_tricks.sliding_window_view(X[24:, 0], 12))


@pytest.mark.parametrize("make", [lambda X: sparse.csr_matrix(X), lambda X: _read_only(X)])
def test_sparse_and_read_only_tables_are_windowed_like_dense_ones(make):
    X = table()
    flat = fitted(Flatten, X, feature_col_index=[0, 1], target_col_index=[3],
                  look_ahead_fcol_index=[2], lookback_win=3, pred_win=2)
    want = flat.transform(X)
    for got, expected in zip(flat.transform(make(X)), want):
        np.testing.assert_array_equal(got, expected)


def _read_only(X):
    X = X.copy()
    X.setflags(write=False)
    return X


@pytest.mark.parametrize("make, kwargs", [
    (fw.TimeTensorTransformer, dict(target_col_index=[3], look_ahead_fcol_index=[2])),
    (Flatten, dict(target_col_index=[3], look_ahead_fcol_index=[2])),
    (Flatten, dict(target_col_index=[3], lookback_win=[2, [1, 3]])),
    (fw.LocalizedFlatten, dict(target_col_index=[0, 1])),
    (fw.DifferenceFlatten, dict(target_col_index=[0, 1])),
    (fw.SummaryStatistics, dict(target_col_index=[3], lookback_win=4, n_jobs=1)),
])
@pytest.mark.parametrize("view", [lambda X: X[::-1], lambda X: X[:, ::-1], lambda X: X[::-2]])
def test_tables_with_negative_strides_are_read_in_place_like_copies(make, kwargs, view):
    V = view(table(24))
    assert any(s < 0 for s in V.strides)
    kwargs = dict(dict(feature_col_index=[0, 1], lookback_win=3), **kwargs)
    obj = make(**kwargs).fit(V)
    for got, want in zip(obj.transform(V), obj.transform(np.ascontiguousarray(V))):
        np.testing.assert_array_equal(got, want)
