"""Stacked flatten transformers: LocalizedFlatten, DifferenceFlatten and their exogenous forms."""
import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from quorin_ts_zove.utils.messages.messages import Messages
from quorin_ts_zove.vask.transformers.feature_engineering.base import TargetTransformer
from quorin_ts_zove.vask.transformers.preprocessing.ferrowind import (
    DifferenceFlatten, DifferenceFlattenX, Flatten, LocalizedFlatten, LocalizedFlattenX,
    NormalizedFlattenX, TimeTensorTransformer)

TWO_SERIES = np.array([[1, 10], [2, 8], [4, 8], [7, 5]])
EXO = np.array([[1, 10], [2, 20], [4, 30], [7, 40], [11, 50]])


def table(n=10, c=4, dtype=np.float64):
    """x(r, k) = 10 r + k."""
    return (10 * np.arange(n)[:, None] + np.arange(c)[None, :]).astype(dtype)


def fitted(cls, X, **kw):
    return cls(**kw).fit(X)


def test_bases_are_data_transformer_then_target_transformer():
    for cls in (LocalizedFlatten, DifferenceFlatten, LocalizedFlattenX, DifferenceFlattenX):
        assert cls.__bases__ == (TimeTensorTransformer, TargetTransformer)


# --- LocalizedFlatten ---------------------------------------------------------------------------

def test_localized_worked_example():
    lf = fitted(LocalizedFlatten, TWO_SERIES, feature_col_index=[0, 1], target_col_index=[0, 1],
                lookback_win=2)
    rows, targets = lf.transform(TWO_SERIES)
    np.testing.assert_array_equal(rows, [[1, 2], [10, 8], [2, 4], [8, 8]])
    np.testing.assert_array_equal(targets, [[4], [8], [7], [5]])
    lf2 = fitted(LocalizedFlatten, TWO_SERIES, feature_col_index=[0, 1], target_col_index=[0, 1],
                 lookback_win=2, pred_win=2)
    rows, targets = lf2.transform(TWO_SERIES)
    np.testing.assert_array_equal(rows, [[1, 2], [10, 8]])
    np.testing.assert_array_equal(targets, [[4, 7], [8, 5]])
    np.testing.assert_array_equal(lf2.inverse_transform(np.array([4, 7, 8, 5])), [[4, 7], [8, 5]])


@pytest.mark.parametrize("cls", [LocalizedFlatten, DifferenceFlatten])
@pytest.mark.parametrize("features, targets", [([0, 1], [1, 0]), ([0, 1], [0, 1, 2]),
                                               ([0], [0, 0]), ([0, 1], [0, 2])])
def test_unpaired_columns_are_refused(cls, features, targets):
    with pytest.raises(Exception) as err:
        cls(feature_col_index=features, target_col_index=targets)
    assert str(err.value) == Messages.get_message(message_id="QUORINTSLIBS0035E")


@pytest.mark.parametrize("cols, L, H", [([0, 1, 2], 3, 1), ([0, 2], 2, 2), ([3], 2, 3),
                                        ([2, 0, 1], 4, 2)])
def test_localized_stacked_layout(cols, L, H):
    X = table(12)
    lf = fitted(LocalizedFlatten, X, feature_col_index=cols, target_col_index=cols,
                lookback_win=L, pred_win=H, skip_observation=1)
    rows, targets = lf.transform(X)
    F, W = len(cols), 12 - L - H - 1 + 1
    assert rows.shape == (W * F, L) and targets.shape == (W * F, H)
    for w in (0, W - 1):
        c = 1 + L + w
        for j, k in enumerate(cols):
            np.testing.assert_array_equal(rows[w * F + j], X[c - L:c, k])
            np.testing.assert_array_equal(targets[w * F + j], X[c:c + H, k])


# --- DifferenceFlatten --------------------------------------------------------------------------

def test_difference_worked_example_and_inverse():
    one = fitted(DifferenceFlatten, TWO_SERIES, feature_col_index=[0], target_col_index=[0],
                 lookback_win=3)
    rows, targets = one.transform(TWO_SERIES)
    np.testing.assert_array_equal(rows, [[1, 2]])
    np.testing.assert_array_equal(one._x_last, [[4]])
    np.testing.assert_array_equal(targets, [[3]])
    np.testing.assert_array_equal(one.inverse_transform([[3]]), [[7]])
    two = fitted(DifferenceFlatten, TWO_SERIES, feature_col_index=[0, 1],
                 target_col_index=[0, 1], lookback_win=3)
    rows, targets = two.transform(TWO_SERIES)
    np.testing.assert_array_equal(rows, [[1, 2], [-2, 0]])
    np.testing.assert_array_equal(two._x_last, [[4], [8]])
    np.testing.assert_array_equal(targets, [[3], [-3]])
    assert rows.dtype == targets.dtype == two._x_last.dtype == TWO_SERIES.dtype


@pytest.mark.parametrize("cols, lookback_win, H", [([0], 1, 1), ([0, 1], [2, 4], 1), ([0], 3, 3),
                                                   ([1, 0], 2, 3)])
@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int32, np.uint16, np.float16, object])
def test_difference_rows_and_round_trip(cols, lookback_win, H, dtype):
    rng = np.random.default_rng(1)
    X = rng.integers(0, 50, size=(15, 3)).astype(dtype)
    L = max(lookback_win) if isinstance(lookback_win, list) else lookback_win
    df = fitted(DifferenceFlatten, X, feature_col_index=cols, target_col_index=cols,
                lookback_win=lookback_win, pred_win=H)
    rows, targets = df.transform(X)
    F, W = len(cols), 15 - L - H + 1
    assert rows.shape == (W * F, L - 1) and targets.shape == (W * F, H)
    stacked, future = fitted(LocalizedFlatten, X, feature_col_index=cols, target_col_index=cols,
                             lookback_win=lookback_win, pred_win=H).transform(X)
    # integer differences are taken in a type that holds them
    wide = stacked.astype(rows.dtype)
    np.testing.assert_array_equal(rows, wide[:, 1:] - wide[:, :-1])
    np.testing.assert_array_equal(df._x_last, stacked[:, -1:])
    np.testing.assert_array_equal(df.inverse_transform(targets), future)


def test_difference_latest_transform_decides_the_inverse_and_mismatched_rows_fail():
    X = table(20, 2)
    df = fitted(DifferenceFlatten, X, feature_col_index=[0, 1], target_col_index=[0, 1],
                lookback_win=3)
    long_rows = df.transform(X)[1]
    short_rows = df.transform(X[:6])[1]  # 3 windows, 6 stacked rows
    np.testing.assert_array_equal(df.inverse_transform(short_rows), X[3:6].reshape(-1, 1))
    for bad in (long_rows, short_rows[:1], short_rows[:2]):
        with pytest.raises(ValueError, match="prediction rows"):
            df.inverse_transform(bad)


def test_inverse_transform_reshapes_cleanly_or_fails():
    lf = LocalizedFlatten([0], [0], pred_win=4)
    assert lf.inverse_transform(np.arange(8)).shape == (2, 4)
    assert LocalizedFlatten([0], [0]).inverse_transform(np.arange(5)).shape == (5, 1)
    with pytest.raises(ValueError, match="rows of pred_win=4"):
        lf.inverse_transform(np.arange(6))
    with pytest.raises(AttributeError):
        DifferenceFlatten([0], [0]).inverse_transform(np.zeros(3))


def test_estimator_frame_inverse_calls():
    # Two targets, pred_win 1: predictions come as (W, T), are inverted and reshaped back.
    X = table(12, 2)
    df = fitted(DifferenceFlatten, X, feature_col_index=[0, 1], target_col_index=[0, 1],
                lookback_win=3)
    targets = df.transform(X)[1]
    per_window = targets.reshape(-1, 2)
    back = df.inverse_transform(per_window).reshape(-1, 2)
    np.testing.assert_array_equal(back, X[3:])
    # pred_win 3: the regressor's (W * T, H) rows, and a one-dimensional bound vector.
    df3 = fitted(DifferenceFlatten, X, feature_col_index=[0, 1], target_col_index=[0, 1],
                 lookback_win=3, pred_win=3)
    targets = df3.transform(X)[1]
    np.testing.assert_array_equal(df3.inverse_transform(targets.reshape(-1)),
                                  df3.inverse_transform(targets))


@pytest.mark.parametrize("cls", [LocalizedFlatten, DifferenceFlatten, LocalizedFlattenX,
                                 DifferenceFlattenX])
@pytest.mark.parametrize("pred_win", [0, -2])
def test_stacked_classes_refuse_horizons_below_one(cls, pred_win):
    kw = dict(feature_col_index=[0, 1], target_col_index=[0, 1], lookback_win=2,
              pred_win=pred_win)
    if cls in (LocalizedFlattenX, DifferenceFlattenX):
        kw["look_ahead_fcol_index"] = [2]
    with pytest.raises(ValueError, match="pred_win of 1 or more"):
        cls(**kw).fit(table())


def test_transform_errors_of_the_base_pass_through():
    df = DifferenceFlatten([0], [0], lookback_win=3, pred_win=2)
    with pytest.raises(NotFittedError):
        df.transform(table())
    with pytest.raises(Exception, match="QUORINTSLIBS0029E"):
        df.fit(table()).transform(table(4))
    zero = fitted(LocalizedFlatten, table(), feature_col_index=[0], target_col_index=[0],
                  lookback_win=0)
    with pytest.raises(Exception, match="QUORINTSLIBS0033E"):
        zero.transform(table())


# --- exogenous-aware variants -----------------------------------------------------------------

def test_exogenous_worked_examples():
    d = fitted(DifferenceFlattenX, EXO, feature_col_index=[0, 1], target_col_index=[0],
               lookback_win=3)
    assert d.flatten_features_ == [1]
    assert d.tmp_difference_flatten_.skip_observation == d.tmp_flatten_.skip_observation == 0
    rows, targets = d.transform(EXO)
    np.testing.assert_array_equal(rows, [[1, 2, 10, 20, 30], [2, 3, 20, 30, 40]])
    np.testing.assert_array_equal(targets, [[3], [4]])
    np.testing.assert_array_equal(d.inverse_transform([[3], [4]]), [[7], [11]])
    loc = fitted(LocalizedFlattenX, EXO, feature_col_index=[0, 1], target_col_index=[0],
                 lookback_win=3)
    rows, targets = loc.transform(EXO)
    np.testing.assert_array_equal(rows, [[1, 2, 4, 10, 20, 30], [2, 4, 7, 20, 30, 40]])
    np.testing.assert_array_equal(targets, [[7], [11]])
    np.testing.assert_array_equal(loc.inverse_transform([7, 11]), [[7], [11]])


@pytest.mark.parametrize("cls", [DifferenceFlattenX, LocalizedFlattenX])
@pytest.mark.parametrize("targets", [[0, 1], [1, 0]])
def test_exogenous_rows_repeat_per_target_in_target_order(cls, targets):
    X = table(9, 3)
    obj = fitted(cls, X, feature_col_index=[0, 1, 2], target_col_index=targets, lookback_win=2,
                 pred_win=2)
    assert obj.flatten_features_ == [2]
    rows, y = obj.transform(X)
    W = 9 - 2 - 2 + 1
    assert rows.shape[0] == y.shape[0] == 2 * W and y.shape[1] == 2
    np.testing.assert_array_equal(rows[0, -2:], rows[1, -2:])
    np.testing.assert_array_equal(rows[0, -2:], [X[0, 2], X[1, 2]])
    np.testing.assert_array_equal(y[0], X[2:4, targets[0]] - (X[1, targets[0]]
                                  if cls is DifferenceFlattenX else 0))


@pytest.mark.parametrize("settings, text", [
    (dict(feature_col_index=[0, 1], target_col_index=[0, 1]), "feature columns should be larger"),
    (dict(feature_col_index=[0, 2], target_col_index=[1]),
     "1 or more `target_col_index` are not present in `feature_col_index`"),
    (dict(feature_col_index=[0, 1, 2], target_col_index=[0], lookback_win=[2, 3]),
     "1 or more feature columns should have mapping lookback window"),
    (dict(feature_col_index=None, target_col_index=[0]),
     "`feature_col_index` is set to `None`. Set the value for `feature_col_index`"),
])
@pytest.mark.parametrize("cls", [DifferenceFlattenX, LocalizedFlattenX])
def test_exogenous_fit_failures(cls, settings, text):
    obj = cls(**{k: v for k, v in settings.items() if k != "feature_col_index"},
              feature_col_index=settings["feature_col_index"] or [0])
    obj.feature_col_index = settings["feature_col_index"]
    with pytest.raises(Exception) as err:
        obj.fit(table())
    assert str(err.value) == text


def test_lookahead_columns_replace_the_exogenous_lookback():
    X = table(10, 4)
    d = fitted(DifferenceFlattenX, X, feature_col_index=[0, 1], target_col_index=[0, 1],
               look_ahead_fcol_index=[2], lookback_win=3, pred_win=2)
    rows, _ = d.transform(X)
    np.testing.assert_array_equal(rows[:2], [[10, 10, 32, 42], [10, 10, 32, 42]])
    with_exo = fitted(LocalizedFlattenX, X, feature_col_index=[0, 3], target_col_index=[0],
                      look_ahead_fcol_index=[2], lookback_win=3)
    assert with_exo.flatten_features_ == [] and with_exo.flatten_lookback_win_ == 3
    np.testing.assert_array_equal(with_exo.transform(X)[0][0], [0, 10, 20, 32])


def test_per_column_lookback_skips_align_both_parts():
    X = table(12, 3)
    d = fitted(DifferenceFlattenX, X, feature_col_index=[0, 1, 2], target_col_index=[0],
               lookback_win=[2, 3, 5])
    assert d.diff_lookback_win_ == [2] and d.flatten_lookback_win_ == [3, 5]
    assert d.tmp_difference_flatten_.skip_observation == 3
    assert d.tmp_flatten_.skip_observation == 0
    rows, targets = d.transform(X)
    assert rows.shape == (12 - 5, 1 + 3 + 5)
    # first cut row 5: difference of rows 3, 4 of column 0; rows 2 ... 4 of column 1; 0 ... 4 of 2
    np.testing.assert_array_equal(rows[0], [10, 21, 31, 41, 2, 12, 22, 32, 42])
    np.testing.assert_array_equal(targets[0], [10])


@pytest.mark.parametrize("cls", [DifferenceFlattenX, LocalizedFlattenX])
def test_lookahead_with_longest_lookback_on_an_exogenous_column_is_aligned(cls):
    # The longest look-back (4) belongs to the non-target column 1: both parts start at cut
    # row 4, so every row's look-ahead value is taken at its own cut row.
    X = table(10, 3)
    obj = fitted(cls, X, feature_col_index=[0, 1], target_col_index=[0],
                 look_ahead_fcol_index=[2], lookback_win=[2, 4])
    rows, targets = obj.transform(X)
    assert rows.shape[0] == targets.shape[0] == 10 - 1 - 4 + 1
    cuts = np.arange(4, 10)
    np.testing.assert_array_equal(rows[:, -1], X[cuts, 2])
    if cls is LocalizedFlattenX:
        np.testing.assert_array_equal(targets[:, 0], X[cuts, 0])
        np.testing.assert_array_equal(rows[:, :2], np.stack([X[cuts - 2, 0], X[cuts - 1, 0]], 1))


def test_exogenous_state_transform_and_inverse_before_fit():
    loc = LocalizedFlattenX([0, 1], [0], lookback_win=2)
    with pytest.raises(NotFittedError):
        loc.transform(table())
    with pytest.raises(NotFittedError):
        loc.inverse_transform([1, 2])
    loc.fit(table())
    np.testing.assert_array_equal(loc.inverse_transform([1, 2]), [[1], [2]])
    d = DifferenceFlattenX([0, 1], [0], lookback_win=2).fit(table())
    with pytest.raises(AttributeError):
        d.inverse_transform([1, 2])
    skipped = DifferenceFlattenX([0, 1], [0], lookback_win=2, skip_observation=3).fit(table())
    d.transform(table())
    np.testing.assert_array_equal(skipped.transform(table())[0], d.transform(table())[0])
    assert not hasattr(d, "n_features_")


def _with_a_gap(X):
    X = np.array(X, dtype=np.float64)
    X[5, 0] = np.nan
    return X


def _with_text(X):
    X = np.array(X, dtype=object)
    X[5, 0] = "a"
    return X


@pytest.mark.parametrize("make", [
    lambda: DifferenceFlattenX([0, 1, 2], [0, 1], lookback_win=3, pred_win=2),
    lambda: LocalizedFlattenX([0, 1, 2], [0], look_ahead_fcol_index=[3], lookback_win=3),
    lambda: NormalizedFlattenX([0, 1, 2], [1], lookback_win=3, pred_win=2),
])
@pytest.mark.parametrize("failing", [lambda X: X[:3], _with_a_gap, _with_text],
                         ids=["too-few-rows", "missing-value", "text"])
def test_exogenous_failed_fit_keeps_the_earlier_parts(make, failing):
    X = table(14, 4)
    obj = make().fit(X)
    rows, targets = obj.transform(X)
    inverse = obj.inverse_transform(targets)
    parts = dict(vars(obj))
    with pytest.raises(Exception):
        obj.fit(failing(X))
    assert vars(obj).keys() == parts.keys()
    assert all(vars(obj)[k] is v for k, v in parts.items())
    got_rows, got_targets = obj.transform(X)
    np.testing.assert_array_equal(got_rows, rows)
    np.testing.assert_array_equal(obj.inverse_transform(got_targets), inverse)
    # a failed first fit leaves the transformer unfitted
    fresh = make()
    with pytest.raises(Exception):
        fresh.fit(failing(X))
    with pytest.raises(NotFittedError):
        fresh.transform(X)
    np.testing.assert_array_equal(fresh.fit(X).transform(X)[0], rows)


@pytest.mark.parametrize("obj", [
    DifferenceFlattenX([0, 1, 2], [1, 0], look_ahead_fcol_index=[3], lookback_win=[3, 2, 4],
                       pred_win=2),
    LocalizedFlattenX([0, 1, 2], [0], lookback_win=3),
    DifferenceFlatten([0, 1], [0, 1], lookback_win=4, pred_win=2),
    LocalizedFlatten([2], [2], lookback_win=2),
])
def test_pickle_and_clone_round_trip(obj):
    X = table(14, 4)
    rows, targets = obj.fit(X).transform(X)
    restored = pickle.loads(pickle.dumps(obj))
    got_rows, got_targets = restored.transform(X)
    np.testing.assert_array_equal(got_rows, rows)
    np.testing.assert_array_equal(restored.inverse_transform(got_targets),
                                  obj.inverse_transform(targets))
    twin = clone(obj)
    assert twin.get_params() == obj.get_params()
    np.testing.assert_array_equal(twin.fit(X).transform(X)[0], rows)


@pytest.mark.parametrize("cls, inner", [
    (DifferenceFlattenX, "tmp_difference_flatten_"),
    (LocalizedFlattenX, "tmp_localized_flatten_"),
    (NormalizedFlattenX, "tmp_localized_flatten_"),
])
def test_inner_parts_hold_the_outer_objects(cls, inner):
    obj = cls([0, 1, 2], [2, 0], lookback_win=[2, 3, 4]).fit(table(12, 3))
    stacked, flat = getattr(obj, inner), obj.tmp_flatten_
    assert type(stacked).__name__ == {DifferenceFlattenX: "DifferenceFlatten",
                                      LocalizedFlattenX: "LocalizedFlatten",
                                      NormalizedFlattenX: "NormalizedFlatten"}[cls]
    assert stacked.feature_col_index is obj.target_col_index is stacked.target_col_index
    assert stacked.lookback_win is obj.diff_lookback_win_ and obj.diff_lookback_win_ == [2, 4]
    assert stacked.skip_observation == 0 and flat.skip_observation == 1
    assert flat.feature_col_index is obj.flatten_features_ and obj.flatten_features_ == [1]
    assert flat.lookback_win is obj.flatten_lookback_win_ and flat.target_col_index is obj.target_col_index
    # without look-ahead columns of its own, NormalizedFlattenX's Flatten keeps the Flatten default
    lookahead = Flatten([0], [0]).look_ahead_fcol_index if cls is NormalizedFlattenX \
        else obj.look_ahead_fcol_index
    assert flat.look_ahead_fcol_index is lookahead


@pytest.mark.parametrize("dtype, values, wide", [
    (np.int8, [100, -100, 100], np.int16),
    (np.uint8, [200, 0, 200], np.int16),
    (np.int16, [30000, -30000, 30000], np.int32),
    (np.uint16, [60000, 0, 60000], np.int32),
    (np.int32, [2 ** 31 - 1, -2 ** 31, 2 ** 31 - 1], np.int64),
    (np.uint32, [0, 2 ** 32 - 1, 0], np.int64),
])
@pytest.mark.parametrize("columns", [[0], [0, 1]])
def test_small_integer_differences_do_not_wrap(dtype, values, wide, columns):
    X = np.column_stack([values, values[::-1]]).astype(dtype)
    df = fitted(DifferenceFlatten, X, feature_col_index=columns, target_col_index=columns,
                lookback_win=2)
    rows, targets = df.transform(X)
    exact = X.astype(np.int64)
    assert rows.dtype == targets.dtype == wide
    np.testing.assert_array_equal(rows[:, 0], (exact[1] - exact[0])[columns])
    np.testing.assert_array_equal(targets[:, 0], (exact[2] - exact[1])[columns])
    np.testing.assert_array_equal(df.inverse_transform(targets).ravel(), exact[2, columns])
