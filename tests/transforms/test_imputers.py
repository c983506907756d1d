"""The package's time-series imputers."""
import numpy as np
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.experimental import enable_iterative_imputer  # noqa: F401
from sklearn.impute import IterativeImputer

from quorin_ts_zove.transforms.imputers import fill, linear, previous, trevallic

N = np.nan
TABLE = np.array([[0.0, N, 1.0], [10.0, 2.0, N], [20.0, N, N], [40.0, 6.0, 4.0]])


@pytest.mark.parametrize("imputer, expected", [
    (previous(), [[N, 0, 1], [N, 2, 1], [N, 2, 1], [N, 6, 4]]),
    (previous(default_value=-1, ts_icol_loc=[0], ts_ocol_loc=0), [[0, -1, 1], [10, 2, 1], [20, 2, 1], [40, 6, 4]]),
    # the imputed last value column, then the original value columns; time stamps left out
    (previous(ts_icol_loc=[0], append_tranform=True), [[1, N, 1], [1, 2, N], [1, N, N], [4, 6, 4]]),
    # time stamps put in front of column 0 when the place lies outside the output
    (fill(ts_icol_loc=[0], ts_ocol_loc=9, imputer_fill_value=7.0), [[0, 7, 1], [10, 2, 7], [20, 7, 7], [40, 6, 4]]),
    (fill(ts_icol_loc=[0], ts_ocol_loc=2, imputer_fill_value=None, default_value=3),
     [[3, 1, 0], [2, 3, 10], [3, 3, 20], [6, 4, 40]]),
    # interpolation over the time stamps, not the row positions
    (linear(ts_icol_loc=0), [[0, 2, 1], [10, 2, 1.75], [20, 2 + 4 / 3, 2.5], [40, 6, 4]]),
    (linear(ts_icol_loc=0, enable_fillna=False), [[0, N, 1], [10, 2, 1.75], [20, 2 + 4 / 3, 2.5], [40, 6, 4]]),
])
def test_imputer_layouts(imputer, expected):
    X = TABLE.copy()
    if isinstance(imputer, previous) and imputer.ts_icol_loc == -1:
        X = TABLE[:, 1:]
        expected = [row[1:] for row in expected]
    out = imputer.fit(X).transform(X)
    np.testing.assert_allclose(out, np.array(expected, dtype=float))
    np.testing.assert_array_equal(X, TABLE if X.shape == TABLE.shape else TABLE[:, 1:])  # input untouched


def test_fill_statistics_come_from_fit():
    X = np.array([[1.0, N], [N, 4.0], [5.0, N], [100.0, N]])
    median = fill(imputer_fill_type="median", default_value=-1)
    with pytest.raises(NotFittedError):
        median.transform(X)
    np.testing.assert_array_equal(median.fit(X).transform([[N, N]]), [[5.0, 4.0]])
    mean = fill(imputer_fill_type="mean").fit(X[:, :1])
    assert mean.transform([N, 2.0]).tolist() == [106 / 3, 2.0]  # one series in, one series out
    assert fill(imputer_fill_type="mean").fit([[N], [N]]).statistics_.tolist() == [0.0]
    with pytest.raises(ValueError):
        fill(imputer_fill_type="mode").fit(X)


@pytest.mark.parametrize("enable_fillna", [True, False])
def test_linear_over_unsorted_time_stamps(enable_fillna):
    # rows in another order than their time stamps: the same values, row by row
    order = [2, 0, 3, 1]
    imputer = linear(ts_icol_loc=0, enable_fillna=enable_fillna)
    np.testing.assert_allclose(imputer.transform(TABLE[order]), imputer.transform(TABLE)[order])


@pytest.mark.parametrize("enable_fillna, expected", [(True, [1, 3, 3, 3]), (False, [1, 3, 3, N])])
def test_linear_over_repeated_time_stamps(enable_fillna, expected):
    X = np.array([[0.0, 1.0], [10.0, N], [10.0, 3.0], [20.0, N]])
    out = linear(ts_icol_loc=0, enable_fillna=enable_fillna).transform(X)
    np.testing.assert_array_equal(out[:, 1], expected)


def test_missing_value_identifier():
    out = previous(missing_val_identifier=-999).transform([[1.0], [-999.0], [N]])
    assert out.tolist() == [[1.0], [1.0], [1.0]]
    assert linear(missing_val_identifier=0).transform([2.0, 0.0, 4.0]).tolist() == [2.0, 3.0, 4.0]


def test_trevallic_learns_from_lags_and_clones_its_imputers():
    t = np.arange(120, dtype=float)
    truth = np.column_stack([np.sin(t / 5), np.sin(t / 5) * 2 + 1])
    X = truth.copy()
    rng = np.random.default_rng(0)
    holes = rng.choice(120, 15, replace=False)
    X[holes, 1] = np.nan
    model = IterativeImputer(random_state=0)
    imp = trevallic(order=1, model_imputer=model).fit(X)
    out = imp.transform(X)
    assert not hasattr(model, "n_features_in_") and imp.model_imputer_ is not model
    np.testing.assert_array_equal(out[~np.isnan(X)], X[~np.isnan(X)])
    # column 1 follows column 0 exactly: the model recovers it better than interpolation
    err_model = np.abs(out[holes, 1] - truth[holes, 1]).max()
    err_linear = np.abs(linear().transform(X)[holes, 1] - truth[holes, 1]).max()
    assert err_model < 1e-6 and err_linear > 0.01
    with pytest.raises(NotFittedError):
        trevallic().transform(X)
    with pytest.raises(ValueError):
        imp.transform(X[:, :1])


def test_trevallic_with_a_column_without_values_and_a_time_stamp():
    X = np.column_stack([np.arange(8.0), [1, 2, N, 4, 5, 6, N, 8], np.full(8, N)])
    out = trevallic(ts_icol_loc=0, order=1).fit(X).transform(X)
    assert out.shape == X.shape and not np.isnan(out).any()
    np.testing.assert_array_equal(out[:, 0], X[:, 0])


@pytest.mark.parametrize("make", [
    lambda: fill(), lambda: linear(), lambda: previous(), lambda: trevallic(order=1),
    lambda: __import__("quorin_ts_zove.vask.imputers.interpolators", fromlist=["PreMLImputer"]).PreMLImputer(),
], ids=["fill", "linear", "previous", "trevallic", "PreMLImputer"])
@pytest.mark.parametrize("as_objects", [False, True])
def test_complex_input_is_refused(make, as_objects):
    X = np.array([[1 + 2j, 1.0], [np.nan, 2.0], [3.0, np.nan]])
    if as_objects:
        X = X.astype(object)
    with pytest.raises(ValueError, match="Complex data not supported"):
        make().fit(X).transform(X)
