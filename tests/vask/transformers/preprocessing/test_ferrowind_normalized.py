"""Normalised stacked flatten transformers: NormalizedFlatten, DifferenceNormalizedFlatten, NormalizedFlattenX."""
import numpy as np
import pytest
from sklearn.exceptions import NotFittedError

from quorin_ts_zove.utils.messages.messages import Messages
from quorin_ts_zove.vask.transformers.preprocessing import ferrowind as fw

SPREAD = np.sqrt(2.0 / 3.0)


def col(*values):
    return np.array(values, dtype=float).reshape(-1, 1)


def test_normalized_flatten_worked_example():
    t = fw.NormalizedFlatten([0], [0], lookback_win=3).fit(col(1, 2, 3, 4, 5))
    rows, targets = t.transform(col(1, 2, 3, 4, 5))
    np.testing.assert_allclose(t._x_mean, [[2], [3]])
    np.testing.assert_allclose(t._x_std, [[SPREAD], [SPREAD]])
    np.testing.assert_allclose(rows, [[-1.2247448713915890, 0, 1.2247448713915890]] * 2)
    np.testing.assert_allclose(targets, [[2.449489742783178]] * 2)
    np.testing.assert_allclose(t.inverse_transform(targets), [[4], [5]])
    np.testing.assert_allclose(t.inverse_transform(np.zeros(2)), t._x_mean)


@pytest.mark.parametrize("level", [0.0, 0.1, 1e6 + 0.1, -3.3])
def test_constant_rows_have_unit_spread(level):
    # a constant 0.1 row has a computed spread of rounding noise, not zero
    X = np.full((6, 1), level)
    X[-1] = level + 1.0
    t = fw.NormalizedFlatten([0], [0], lookback_win=3).fit(X)
    rows, targets = t.transform(X)
    np.testing.assert_array_equal(t._x_std, np.ones((3, 1)))
    np.testing.assert_array_equal(rows, np.zeros((3, 3)))
    np.testing.assert_allclose(targets[:, 0], [0.0, 0.0, 1.0], atol=1e-9)
    np.testing.assert_allclose(t.inverse_transform(targets), X[3:], rtol=1e-15)


def test_two_series_two_steps_share_their_row_statistics():
    X = np.column_stack([np.arange(8.0) ** 2, np.sin(np.arange(8.0))])
    t = fw.NormalizedFlatten([0, 1], [0, 1], lookback_win=3, pred_win=2).fit(X)
    rows, targets = t.transform(X)
    assert rows.shape == (8, 3) and targets.shape == (8, 2)
    r = 3  # window 1, series 1: rows 1..3, targets rows 4, 5
    mean, spread = X[1:4, 1].mean(), X[1:4, 1].std()
    np.testing.assert_allclose(rows[r], (X[1:4, 1] - mean) / spread)
    np.testing.assert_allclose(targets[r], (X[4:6, 1] - mean) / spread)
    np.testing.assert_allclose(t.inverse_transform(targets), np.vstack(
        [X[w + 3:w + 5, j] for w in range(4) for j in range(2)]))


def test_statistics_follow_the_latest_transform():
    X = np.arange(20.0).reshape(10, 2) ** 1.5
    t = fw.NormalizedFlatten([0, 1], [0, 1], lookback_win=4).fit(X)
    t.transform(X)
    rows, targets = t.transform(X[5:])
    assert t._x_mean.shape == (2, 1)
    np.testing.assert_allclose(t.inverse_transform(targets), X[9].reshape(-1, 1))


@pytest.mark.parametrize("cls", [fw.NormalizedFlatten, fw.DifferenceNormalizedFlatten])
@pytest.mark.parametrize("features, targets", [([0, 1], [1, 0]), ([0, 1], [0, 1, 2])])
def test_unpaired_columns(cls, features, targets):
    with pytest.raises(Exception) as info:
        cls(features, targets)
    assert str(info.value) == Messages.get_message(message_id="QUORINTSLIBS0035E")


@pytest.mark.parametrize("cls, lookback_win, match", [
    (fw.NormalizedFlatten, -1, "lookback_win of 1 or more"),
    (fw.DifferenceNormalizedFlatten, 1, "lookback_win of 2 or more"),
    (fw.DifferenceNormalizedFlatten, -2, "lookback_win of 1 or more"),
])
def test_lookbacks_without_rows_to_scale(cls, lookback_win, match):
    X = np.arange(10.0).reshape(-1, 1)
    t = cls([0], [0], lookback_win=lookback_win).fit(X)
    with pytest.raises(ValueError, match=match):
        t.transform(X)


def test_short_lookback_is_refused_after_the_base_checks_and_keeps_the_state():
    X = np.arange(10.0).reshape(-1, 1)
    t = fw.DifferenceNormalizedFlatten([0], [0], lookback_win=1)
    with pytest.raises(NotFittedError):
        t.transform(X)
    t.fit(X)
    with pytest.raises(Exception, match="QUORINTSLIBS0029E"):
        t.transform(X[:1])
    t.lookback_win = 3
    t.transform(X)
    kept = t._x_last
    t.lookback_win = 1
    with pytest.raises(ValueError, match="lookback_win of 2 or more"):
        t.transform(X)
    assert t._x_last is kept


def test_inverse_needs_the_rows_of_the_latest_transform():
    t = fw.NormalizedFlatten([0], [0], lookback_win=3).fit(col(1, 2, 3, 4, 5))
    with pytest.raises(AttributeError):
        t.inverse_transform([1.0])
    t.transform(col(1, 2, 3, 4, 5))
    with pytest.raises(ValueError, match="2 rows of its latest transform"):
        t.inverse_transform([1.0, 2.0, 3.0])


def test_difference_normalized_worked_example():
    t = fw.DifferenceNormalizedFlatten([0], [0], lookback_win=3).fit(col(1, 2, 4, 7))
    rows, targets = t.transform(col(1, 2, 4, 7))
    np.testing.assert_allclose(rows, [[-1, 1]])
    np.testing.assert_allclose(targets, [[3]])
    np.testing.assert_allclose((t._x_mean, t._x_std, t._x_last), ([[1.5]], [[0.5]], [[4]]))
    np.testing.assert_allclose(t.inverse_transform([[3]]), [[7]])


@pytest.mark.parametrize("series", [
    np.arange(8.0) * 0.1,  # equal steps of 0.1: differences differ by rounding only
    1e6 + np.arange(8.0) * 0.1,  # equal steps on a large level
    np.arange(8.0) * 3.0,
])
def test_difference_rows_of_equal_steps(series):
    X = series.reshape(-1, 1)
    t = fw.DifferenceNormalizedFlatten([0], [0], lookback_win=4, pred_win=2).fit(X)
    rows, targets = t.transform(X)
    np.testing.assert_array_equal(t._x_std, 1.0)
    np.testing.assert_allclose(rows, 0.0, atol=1e-9)  # rounding noise, not blown up
    future = np.array([series[w + 4:w + 6] for w in range(3)])
    np.testing.assert_allclose(t.inverse_transform(targets), future, rtol=1e-12)


def test_difference_normalized_lookback_two_and_two_series():
    X = np.column_stack([np.arange(9.0) ** 2, np.cos(np.arange(9.0))])
    t = fw.DifferenceNormalizedFlatten([0, 1], [0, 1], lookback_win=2).fit(X)
    rows, targets = t.transform(X)
    np.testing.assert_array_equal(rows, 0.0)
    np.testing.assert_array_equal(t._x_std, 1.0)
    np.testing.assert_allclose(targets[:, 0], (X[2:, :] - X[1:-1, :] - (X[1:-1, :] - X[:-2, :])).ravel())
    t = fw.DifferenceNormalizedFlatten([0, 1], [0, 1], lookback_win=4, pred_win=2).fit(X)
    rows, targets = t.transform(X)
    assert rows.shape == (8, 3) and targets.shape == (8, 2)
    np.testing.assert_allclose(t.inverse_transform(targets), np.vstack(
        [X[w + 4:w + 6, j] for w in range(4) for j in range(2)]))


# --- exogenous-aware normalised flatten -------------------------------------------

def test_normalized_flatten_x_worked_example():
    X = np.column_stack([np.arange(1.0, 6.0), np.arange(10.0, 60.0, 10.0)])
    t = fw.NormalizedFlattenX([0, 1], [0], lookback_win=3).fit(X)
    assert t.flatten_features_ == [1] and t.tmp_localized_flatten_.skip_observation == 0
    rows, targets = t.transform(X)
    z = 1.2247448713915890
    np.testing.assert_allclose(rows, [[-z, 0, z, 10, 20, 30], [-z, 0, z, 20, 30, 40]])
    np.testing.assert_allclose(t.inverse_transform(targets), [[4], [5]])
    assert not hasattr(t, "n_features_")


@pytest.mark.parametrize("kwargs, n, rows_shape, targets_shape, diff, flat, features", [
    (dict(feature_col_index=[0, 1, 2], target_col_index=[0, 2], lookback_win=4), 10,
     (12, 8), (12, 1), 4, 4, [1]),
    (dict(feature_col_index=[0, 1, 2], target_col_index=[1], lookback_win=[2, 5, 3], pred_win=2), 12,
     (6, 10), (6, 2), [5], [2, 3], [0, 2]),
])
def test_normalized_flatten_x_layouts(kwargs, n, rows_shape, targets_shape, diff, flat, features):
    X = np.random.default_rng(1).normal(size=(n, 3)).cumsum(axis=0)
    t = fw.NormalizedFlattenX(**kwargs).fit(X)
    assert (t.diff_lookback_win_, t.flatten_lookback_win_, t.flatten_features_) == (diff, flat, features)
    rows, targets = t.transform(X)
    assert rows.shape == rows_shape and targets.shape == targets_shape
    if rows_shape == (12, 8):
        window = X[0:4, 2]
        np.testing.assert_allclose(rows[1, :4], (window - window.mean()) / window.std())
        np.testing.assert_array_equal(rows[0, 4:], X[0:4, 1])
        np.testing.assert_array_equal(rows[0, 4:], rows[1, 4:])
    else:
        np.testing.assert_array_equal(rows[0, 5:], np.r_[X[3:5, 0], X[2:5, 2]])
    other = fw.NormalizedFlattenX(**dict(kwargs, skip_observation=3)).fit(X)
    np.testing.assert_array_equal(other.transform(X)[0], rows)


@pytest.mark.parametrize("features, targets, lookback_win, text", [
    ([0, 1], [0, 1], 3, "feature columns should be larger"),
    ([0, 1, 2], [3], 3, "1 or more `target_col_index` are not present in `feature_col_index`"),
    ([0, 1, 2], [0], [3, 3], "1 or more feature columns should have mapping lookback window"),
])
def test_normalized_flatten_x_fit_errors(features, targets, lookback_win, text):
    with pytest.raises(Exception) as info:
        fw.NormalizedFlattenX(features, targets, lookback_win=lookback_win).fit(np.ones((10, 4)))
    assert str(info.value) == text


def test_normalized_flatten_x_not_fitted():
    t = fw.NormalizedFlattenX([0, 1], [0], lookback_win=3)
    for call in (t.transform, t.inverse_transform):
        with pytest.raises(NotFittedError):
            call(np.ones((5, 2)))
