"""Trend models and residual regressors of the trend-to-residual forecaster."""
import numpy as np
import pytest
from sklearn.base import clone
from sklearn.linear_model import LinearRegression

from quorin_ts_zove.vask.estimators.time_series.models.Quandrel import (
    FourierTermEstimator,
    GeneralizedDifferenceRegressor,
    GeneralizedMeanRegressor,
    MeanEstimator,
    PolyEstimator,
    TrendEstimator,
)

COLUMN = np.arange(4.0).reshape(-1, 1)


class Recorder(LinearRegression):
    """A linear regression that keeps the inputs it was given."""

    def fit(self, X, y, sample_weight=None):
        self.seen_fit_ = np.array(X, copy=True)
        return super().fit(X, y)

    def predict(self, X):
        self.seen_predict_ = np.array(X, copy=True)
        return super().predict(X)


@pytest.mark.parametrize("y, z", [
    (np.array([3.0, 5.0, 7.0, 9.0]), 6.0),   # the signal's level
    (None, 1.5),                             # without a signal: the mean of x
])
def test_mean_estimator(y, z):
    est = MeanEstimator()
    assert est.fit(COLUMN, y) is est
    assert est.z == pytest.approx(z)
    out = est.predict(np.zeros((3, 1)))
    assert out.shape == (3,) and out.dtype == float and np.all(out == z)
    assert est.predict(np.zeros((1, 1))).shape == (1,)


def test_poly_estimator_fits_the_polynomial_for_any_shape_of_x():
    y = np.array([1.0, 2.0, 5.0, 10.0])
    col = PolyEstimator().fit(COLUMN, y)
    row = PolyEstimator().fit(COLUMN.reshape(1, -1), y)
    assert col.degree == 2
    assert col.predict(np.array([[5.0]]))[0] == pytest.approx(26.0)
    np.testing.assert_allclose(row.base_model.coeffs, col.base_model.coeffs)
    line = PolyEstimator(degree=1).fit(COLUMN, 2 * COLUMN.ravel() + 1)
    np.testing.assert_allclose(line.base_model.coeffs, [2.0, 1.0], atol=1e-12)
    np.testing.assert_allclose(line.predict(np.array([[10.0], [11.0]])), [21.0, 23.0])


def test_trend_estimators_own_their_regressors():
    first, second = TrendEstimator(), TrendEstimator()
    assert first.base_model is not second.base_model
    assert first.fit(COLUMN, COLUMN.ravel()) is first
    second.fit(COLUMN, -5 * COLUMN.ravel())
    np.testing.assert_allclose(first.predict(np.array([[6.0]])), [6.0])
    # a clone holds a copy, not the same regressor
    assert clone(first).base_model is not first.base_model


def test_fourier_terms_period_12():
    est = FourierTermEstimator(12).fit()
    assert est.terms == 3 and est.total_dims_ == 6
    np.testing.assert_allclose(est.p_, [1 / 12, 2 / 12, 3 / 12])
    assert est.feature_names_ == ["Four_S12-0", "Four_C12-0", "Four_S12-1", "Four_C12-1",
                                  "Four_S12-2", "Four_C12-2"]
    out = est.predict(np.array([0.0, 3.0]))
    h = np.pi / 2
    np.testing.assert_allclose(out, [[0, 1, 0, 1, 0, 1],
                                     [np.sin(h), np.cos(h), np.sin(2 * h), np.cos(2 * h),
                                      np.sin(3 * h), np.cos(3 * h)]], atol=1e-12)
    assert est.predict(np.zeros((3, 1))).shape == (1, 3, 6)


@pytest.mark.parametrize("period, terms, p, dims", [
    (2, 5, [0.5, 1.0], 4),    # terms lowered to the period
    (0, 3, [], 0),            # no frequency at all
])
def test_fourier_terms_capped(period, terms, p, dims):
    est = FourierTermEstimator(period, terms=terms).fit()
    np.testing.assert_allclose(est.p_, p)
    assert est.total_dims_ == dims and len(est.feature_names_) == dims
    assert est.get_params()["terms"] == min(terms, period)
    if dims == 0:
        assert est.predict(np.arange(3.0)).size == 0


def test_default_column_lists_are_shared_per_class():
    a, b = MeanEstimator(), MeanEstimator()
    assert a.time_column is b.time_column
    assert a.time_column is not a.feature_columns
    assert MeanEstimator().time_column is not PolyEstimator().time_column
    assert GeneralizedMeanRegressor().target_columns is GeneralizedMeanRegressor().target_columns


def test_difference_regressor_worked_example():
    x = np.array([[3.0, 2.0, 1.0], [4.0, 3.0, 2.0], [5.0, 4.0, 3.0]])
    kept = x.copy()
    inner = Recorder()
    reg = GeneralizedDifferenceRegressor(model=inner)
    assert reg.fit(x, np.array([4.0, 5.0, 6.0])) is reg
    np.testing.assert_allclose(inner.seen_fit_, np.ones((3, 2)))
    np.testing.assert_array_equal(x, kept)          # the caller's rows are left alone
    query = np.array([[10.0, 9.0, 8.0]])
    assert reg.predict(query)[0] == pytest.approx(11.0)
    np.testing.assert_array_equal(query, [[10.0, 9.0, 8.0]])


def test_difference_regressor_widths():
    two = GeneralizedDifferenceRegressor().fit(np.array([[1.0, 0.0], [3.0, 1.0], [2.0, 2.0]]),
                                               np.array([1.0, 2.0, 3.0]))
    assert two.model.n_features_in_ == 1
    with pytest.raises(ValueError):
        GeneralizedDifferenceRegressor().fit(np.ones((4, 1)), np.ones(4))


def test_mean_regressor_widens_rows_by_their_mean():
    x = np.array([[1.0, 2.0, 3.0], [4.0, 6.0, 8.0]])
    inner = Recorder()
    reg = GeneralizedMeanRegressor(model=inner)
    assert reg.fit(x, np.array([1.0, 2.0])) is reg
    np.testing.assert_allclose(inner.seen_fit_, [[1, 2, 3, 2], [4, 6, 8, 6]])
    np.testing.assert_array_equal(x, [[1.0, 2.0, 3.0], [4.0, 6.0, 8.0]])
    reg.predict(x[:1])
    np.testing.assert_allclose(inner.seen_predict_, [[1, 2, 3, 2]])


@pytest.mark.parametrize("cls", [GeneralizedDifferenceRegressor, GeneralizedMeanRegressor])
def test_residual_regressors_own_their_inner_models(cls):
    rng = np.random.default_rng(1)
    x = rng.normal(size=(20, 3))
    first = cls().fit(x, x @ [1.0, 2.0, 3.0])
    before = first.predict(x)
    second = cls().fit(x, x @ [-3.0, 0.5, 1.0] + 4)
    assert first.model is not second.model
    np.testing.assert_array_equal(first.predict(x), before)
    assert not np.allclose(second.predict(x), before)


# ---------------------------------------------------------------- a fit that fails


class _Boom(RuntimeError):
    pass


class _ArmedRegression(LinearRegression):
    """A linear regression whose fit, once its class is armed with an exception class,
    changes its coefficients in place, adds an attribute and then raises it."""

    armed = None

    def fit(self, X, y, sample_weight=None):
        if type(self).armed is not None:
            self.coef_[...] = 99.0
            self.half_done_ = True
            raise type(self).armed("the inner fit failed")
        return super().fit(X, y)


_WINDOWS = np.random.default_rng(4).normal(size=(30, 3))
_NEXT = _WINDOWS @ [0.5, -0.2, 0.1] + 0.3


@pytest.mark.parametrize("make, data", [
    (lambda: TrendEstimator(base_model=_ArmedRegression()), (np.arange(30.0)[:, None], _NEXT)),
    (lambda: GeneralizedDifferenceRegressor(model=_ArmedRegression()), (_WINDOWS, _NEXT)),
    (lambda: GeneralizedMeanRegressor(model=_ArmedRegression()), (_WINDOWS, _NEXT)),
], ids=["TrendEstimator", "GeneralizedDifferenceRegressor", "GeneralizedMeanRegressor"])
@pytest.mark.parametrize("refit", ["same width", "other width"])
@pytest.mark.parametrize("error", [_Boom, KeyboardInterrupt])
def test_failed_refit_keeps_the_inner_model(monkeypatch, make, data, refit, error):
    est = make().fit(*data)
    name = "base_model" if isinstance(est, TrendEstimator) else "model"
    inner = getattr(est, name)
    x, y = data
    expected = est.predict(x)
    own = dict(vars(est))
    kept = {k: np.array(v, copy=True) if isinstance(v, np.ndarray) else v for k, v in vars(inner).items()}
    wider = np.c_[x, x[:, :1]] if refit == "other width" else x * 2.0
    monkeypatch.setattr(_ArmedRegression, "armed", error)
    with pytest.raises(error) as failed:
        est.fit(wider, y)
    assert failed.value.__context__ is None
    monkeypatch.setattr(_ArmedRegression, "armed", None)
    assert vars(est) == own and getattr(est, name) is inner
    assert sorted(vars(inner)) == sorted(kept)
    for k, v in kept.items():
        np.testing.assert_array_equal(vars(inner)[k], v)
    np.testing.assert_array_equal(est.predict(x), expected)
