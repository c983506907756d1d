import pickle

import numpy as np
import pytest
from sklearn.base import BaseEstimator, RegressorMixin, clone
from sklearn.exceptions import NotFittedError
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LinearRegression

from quorin_ts_zove.utils.messages.messages import Messages
from quorin_ts_zove.vask.imputers import yarrowen
from quorin_ts_zove.vask.imputers.base import TSImputer
from quorin_ts_zove.vask.imputers.interpolators import PreMLImputer
from quorin_ts_zove.vask.imputers.yarrowen import PredictiveImputer

NAN = np.nan


@pytest.fixture
def table():
    """Four related series with about 15% missing cells, and the complete table."""
    rng = np.random.default_rng(4)
    full = rng.normal(size=(60, 4))
    full[:, 2] = 2.0 * full[:, 0] - full[:, 1]
    full[:, 3] = full[:, 0] + 0.5 * full[:, 1]
    holed = full.copy()
    holed[rng.random(full.shape) < 0.15] = NAN
    return holed, full


class CountingModel(BaseEstimator, RegressorMixin):
    """A linear column model that records every fit in a shared log."""

    log = []

    def fit(self, X, y):
        CountingModel.log.append((X.shape[1], len(y)))
        self.model_ = LinearRegression().fit(X, y)
        return self

    def predict(self, X):
        return self.model_.predict(X)


# ---------------------------------------------------------------- construction and state


def test_defaults_are_shared_and_never_fitted(table):
    holed, _ = table
    a, b = PredictiveImputer(), PredictiveImputer()
    assert a.base_imputer is b.base_imputer is yarrowen._DEFAULT_BASE_IMPUTER
    assert a.base_model is b.base_model
    assert isinstance(a.base_imputer, SimpleImputer) and a.base_imputer.strategy == "mean"
    assert a.base_model.get_params()["n_estimators"] == 10
    assert a.base_model.get_params()["n_jobs"] == -1
    assert a.base_model.get_params()["random_state"] == 33
    a.fit(holed)
    assert not hasattr(a.base_imputer, "statistics_")
    assert not hasattr(a.base_model, "estimators_")
    assert a._base_imputer is not a.base_imputer and a._base_model is not a.base_model
    assert not hasattr(b, "estimators_")


def test_parameters_by_position_and_get_params():
    imputer = SimpleImputer(strategy="median")
    model = LinearRegression()
    p = PredictiveImputer(0, -1, False, 3, 4, 0.5, imputer, model)
    assert p.get_params(deep=False) == {
        "time_column": 0,
        "missing_values": -1,
        "enable_fillna": False,
        "order": 3,
        "max_iter": 4,
        "tol": 0.5,
        "base_imputer": imputer,
        "base_model": model,
    }
    assert p.base_imputer is imputer and p.base_model is model


# ---------------------------------------------------------------- fit


def test_fit_and_transform_recover_related_series(table):
    holed, full = table
    p = PredictiveImputer(base_model=LinearRegression())
    assert p.fit(holed) is p
    out = p.transform(holed)
    missing = np.isnan(holed)
    assert out.shape == holed.shape and out.dtype == np.float64
    np.testing.assert_array_equal(out[~missing], holed[~missing])
    mean_error = np.abs(SimpleImputer().fit_transform(holed) - full)[missing].mean()
    assert np.abs(out - full)[missing].mean() < 0.5 * mean_error
    assert len(p.estimators_) == 4
    assert [type(e) for e in p.estimators_] == [LinearRegression] * 4


def test_default_forest_imputer(table):
    holed, full = table
    p = PredictiveImputer(max_iter=3)
    out = p.fit_transform(holed)
    missing = np.isnan(holed)
    assert not np.isnan(out).any()
    mean_error = np.abs(SimpleImputer().fit_transform(holed) - full)[missing].mean()
    assert np.abs(out - full)[missing].mean() < mean_error


def test_visiting_order_most_missing_first_ties_higher_index_first():
    X = np.array(
        [
            [1.0, NAN, NAN, 1.0],
            [2.0, 2.0, NAN, NAN],
            [3.0, 3.0, 3.0, 4.0],
            [4.0, NAN, 5.0, 5.0],
        ]
    )
    p = PredictiveImputer(max_iter=1, base_model=LinearRegression()).fit(X)
    assert p.most_by_nan.tolist() == [2, 1, 3, 0]


@pytest.mark.parametrize(
    "max_iter, tol, holes, iterations",
    [
        (10, 1e-3, False, 2),  # no missing cell: gamma 0 twice
        (10, 0.0, False, 10),  # tol 0 never ends early
        (5, -1.0, True, 5),
        (3, 1e9, True, 2),  # the first iteration never ends the loop
        (1, 1e9, True, 1),
        (0, 1e-3, True, 0),
    ],
)
def test_iteration_count(table, max_iter, tol, holes, iterations):
    holed, full = table
    CountingModel.log = []
    p = PredictiveImputer(max_iter=max_iter, tol=tol, base_model=CountingModel())
    p.fit(holed if holes else full)
    assert len(CountingModel.log) == iterations * 4
    # every column model learns from the three other columns on its observed rows
    X = holed if holes else full
    expected = [(3, int((~np.isnan(X[:, i])).sum())) for i in p.most_by_nan] * iterations
    assert CountingModel.log == expected


def test_gamma_stops_when_the_fill_settles():
    # column 1 is twice column 0: a linear model predicts the hole exactly in the first
    # iteration, and the second iteration gives the same gamma
    X = np.array([[1.0, 2.0], [2.0, NAN], [3.0, 6.0], [4.0, 8.0], [5.0, 10.0]])
    CountingModel.log = []
    p = PredictiveImputer(max_iter=10, tol=1e-9, base_model=CountingModel()).fit(X)
    assert len(CountingModel.log) == 2 * 2
    np.testing.assert_allclose(p.transform(X), [[1, 2], [2, 4], [3, 6], [4, 8], [5, 10]])


def test_skip_fit_changes_nothing(table):
    holed, _ = table
    fresh = PredictiveImputer()
    assert fresh.fit(holed, skip_fit=True) is fresh
    assert not hasattr(fresh, "estimators_") and not hasattr(fresh, "_base_imputer")
    p = PredictiveImputer(base_model=LinearRegression()).fit(holed[:30])
    models = p.estimators_
    shifted = holed + 100.0
    out = p.fit_transform(shifted, skip_fit=True)
    assert p.estimators_ is models
    np.testing.assert_allclose(out, p.transform(shifted))
    assert p.fit(holed, skip_fit=False) is p and p.estimators_ is not models


def test_missing_value_marker_on_a_copy():
    X = np.array([[1.0, 2.0], [-1.0, 4.0], [3.0, 6.0], [4.0, -1.0], [5.0, 10.0]])
    original = X.copy()
    p = PredictiveImputer(missing_values=-1, base_model=LinearRegression()).fit(X)
    out = p.transform(X)
    np.testing.assert_allclose(out, [[1, 2], [2, 4], [3, 6], [4, 8], [5, 10]], rtol=1e-4)
    np.testing.assert_array_equal(X, original)  # the caller's table is not written
    # with the NaN marker a -1 is a value
    q = PredictiveImputer(base_model=LinearRegression()).fit(X)
    np.testing.assert_array_equal(q.transform(X), X)


def test_missing_values_must_be_a_number():
    with pytest.raises(TypeError):
        PredictiveImputer(missing_values="?").fit(np.ones((3, 2)))


@pytest.mark.parametrize(
    "X, error",
    [
        (np.array([1.0, 2.0, 3.0]), ValueError),  # one-dimensional
        (np.array([[1.0, 2.0], [NAN, NAN], [NAN, 3.0]])[:, :1], ValueError),  # one column, no inputs
        pytest.param(
        np.array([[NAN, 1.0], [NAN, 2.0], [NAN, 3.0]]),
        Exception,
        marks=pytest.mark.filterwarnings("ignore:Skipping features"),
    ),  # a column without observed cell
    ],
)
def test_fit_failures_of_the_components(X, error):
    with pytest.raises(error):
        PredictiveImputer().fit(X)


# ---------------------------------------------------------------- transform


def test_transform_of_none():
    assert PredictiveImputer().transform(None) is None


def test_transform_one_pass_in_column_order_chains_predictions():
    # the row missing both cells is first filled with the fitted column means; then
    # column 0 is predicted from that, and column 1 from the new value of column 0
    train = np.array([[0.0, 10.0], [1.0, 11.0], [2.0, 12.0], [3.0, 13.0], [NAN, 14.0], [5.0, NAN]])
    p = PredictiveImputer(max_iter=2, base_model=LinearRegression()).fit(train)
    mean0, mean1 = p._base_imputer.statistics_
    first = p.estimators_[0].predict([[mean1]])[0]
    second = p.estimators_[1].predict([[first]])[0]
    out = p.transform(np.array([[NAN, NAN], [7.0, 17.0], [NAN, 20.0]]))
    np.testing.assert_allclose(out[0], [first, second])
    np.testing.assert_allclose(out[1], [7.0, 17.0])
    np.testing.assert_allclose(out[2], [p.estimators_[0].predict([[20.0]])[0], 20.0])
    assert first != pytest.approx(mean0)


def test_transform_needs_a_fitted_imputer_and_its_width(table):
    holed, _ = table
    with pytest.raises(AttributeError):
        PredictiveImputer().transform(holed)
    p = PredictiveImputer(max_iter=0).fit(holed)
    assert all(not hasattr(e, "estimators_") for e in p.estimators_)
    with pytest.raises(NotFittedError):
        p.transform(holed)
    p = PredictiveImputer(max_iter=1, base_model=LinearRegression()).fit(holed)
    with pytest.raises(ValueError):
        p.transform(holed[:, :3])


# ---------------------------------------------------------------- series base imputer


def test_series_imputer_design_matrix_round_trip():
    ts = TSImputer()
    X = np.arange(12, dtype=float).reshape(6, 2)
    D = ts.get_X(X, order=3)
    assert D.shape == (4, 6)
    np.testing.assert_array_equal(D[1], [2, 3, 4, 5, 6, 7])
    np.testing.assert_array_equal(ts.get_TS(D, order=3), X)
    np.testing.assert_array_equal(ts.get_X(X, order=-1), X)
    assert ts.get_X(X[:2], order=3).shape == (0, 6)
    holed = X.copy()
    holed[2, 1] = NAN
    assert np.isnan(ts.get_X(holed, order=3)).sum() == 3


def test_pre_learning_imputer_interpolates_each_column():
    X = np.array([[NAN, NAN], [1.0, NAN], [NAN, NAN], [5.0, NAN]])
    np.testing.assert_allclose(PreMLImputer().fit_transform(X), [[1, 0], [1, 0], [3, 0], [5, 0]])


@pytest.mark.parametrize("order", [1, 3])
def test_with_a_series_imputer(table, order):
    holed, full = table
    p = PredictiveImputer(order=order, base_imputer=PreMLImputer(), base_model=LinearRegression())
    p.fit(holed)
    assert len(p.estimators_) == 4 * order
    out = p.transform(holed)
    assert out.shape == holed.shape
    missing = np.isnan(holed)
    np.testing.assert_allclose(out[~missing], holed[~missing])
    interpolated = PreMLImputer().fit_transform(holed)
    assert np.abs(out - full)[missing].mean() < np.abs(interpolated - full)[missing].mean()


def test_series_imputer_with_fewer_rows_than_order(table):
    holed, full = table
    p = PredictiveImputer(order=5, base_imputer=PreMLImputer(), base_model=LinearRegression()).fit(holed)
    short = [[1, 2, 3, 4], [5, 6, 7, 8]]
    out = p.transform(short)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, short)
    with pytest.raises(Exception) as info:
        p.transform(np.array([[1.0, NAN, 3.0, 4.0]]))
    assert str(info.value) == Messages.get_message(message_id="QUORINTSLIBS0057E")


# ---------------------------------------------------------------- clone and pickle


def test_clone_and_pickle(table):
    holed, _ = table
    p = PredictiveImputer(max_iter=2, base_model=LinearRegression()).fit(holed)
    c = clone(p)
    assert c.get_params()["max_iter"] == 2 and not hasattr(c, "estimators_")
    restored = pickle.loads(pickle.dumps(p))
    np.testing.assert_array_equal(restored.transform(holed), p.transform(holed))
    np.testing.assert_array_equal(restored.most_by_nan, p.most_by_nan)


def test_restoring_an_unfitted_state_binds_the_configured_objects():
    imputer, model = SimpleImputer(), LinearRegression()
    p = PredictiveImputer(base_imputer=imputer, base_model=model)
    state = p.__getstate__()
    restored = PredictiveImputer.__new__(PredictiveImputer)
    restored.__setstate__(state)
    assert restored._base_imputer is imputer and restored._base_model is model
    fitted = PredictiveImputer(base_model=LinearRegression()).fit(np.array([[1.0, 2.0], [NAN, 3.0], [2.0, 4.0]]))
    kept = pickle.loads(pickle.dumps(fitted))
    assert kept._base_imputer is not kept.base_imputer
    assert hasattr(kept._base_imputer, "statistics_")


def test_pipeline_file_round_trip(table, tmp_path):
    from quorin_ts_zove.utils.score import Score

    holed, _ = table
    p = PredictiveImputer(max_iter=2).fit(holed)
    path = str(tmp_path / "imputer.pkl.gz")
    assert Score.save(p, path)
    # the forest sums its trees in threads, in the order they finish: equal up to rounding
    np.testing.assert_allclose(Score.load(path).transform(holed), p.transform(holed), rtol=1e-12)
