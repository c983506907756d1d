"""ARIMA, ARMA and the ARIMAX family on short and nearly constant series, at any level:
each model refuses the series (stays uninitialised, NaN forecasts) or forecasts finite
values within the training range widened by h times its width at step h, and never 0
for a series far from 0."""
import numpy as np
import pytest

from quorin_ts_zove.deps.orlu import forecasters

STEPS = np.array([1, 2, 5, 12])
EXOGENOUS_MODELS = ["arimax", "arimax_palr", "arimax_rar", "arimax_rsar", "arimax_dmlr"]


def degenerate_series(count, seed):
    """Seeded short (3 to 10 points) and nearly constant series (relative noise 1e-15 to
    1e-6, none, or an ordinary 10 %), at levels 1e-12 to 1e12 of either sign."""
    rng = np.random.default_rng(seed)
    out = []
    for i in range(count):
        n = int(rng.choice([3, 4, 5, 6, 7, 8, 9, 10, 24, 60]))
        level = (-1.0 if rng.uniform() < 0.3 else 1.0) * 10.0 ** rng.uniform(-12, 12)
        kind = rng.uniform()
        rel = 0.0 if kind < 0.1 else 0.1 if kind < 0.25 else 10.0 ** rng.uniform(-15, -6)
        out.append(pytest.param(level * (1.0 + rel * rng.normal(size=n)),
                                id=f"{i}-n{n}-level{level:.0e}-rel{rel:.0e}"))
    return out


def drifting_walk(n, seed):
    """An ordinary exogenous column: a random walk with a drift."""
    return 10.0 + np.cumsum(0.5 + np.random.default_rng(seed).normal(size=n))


def assert_sound(y, forecasts, steps):
    """Finite, within the training range widened by h times its width at step h, and not
    0 where the range lies farther from 0 than its width (residuals below 1e-12 of the
    values are rounding: such a series is its constant)."""
    lo, hi = float(np.min(y)), float(np.max(y))
    width = max(hi - lo, 1e-12 * max(abs(lo), abs(hi)))
    f = np.asarray(forecasts, dtype=float)
    assert np.isfinite(f).all(), f
    assert ((f >= lo - steps * width) & (f <= hi + steps * width)).all(), (f, lo, hi, width)
    if lo > width or hi < -width:
        assert (f != 0.0).all(), f


def trained(factory, y):
    model = factory()
    model.update_model(list(range(len(y))), [float(v) for v in y])
    return model


@pytest.mark.parametrize("factory", [forecasters.arima, forecasters.arma])
@pytest.mark.parametrize("n", [4, 5])
def test_a_short_constant_forecasts_its_constant(factory, n):
    model = trained(factory, [4.0] * n)
    assert model.is_initialized()
    np.testing.assert_allclose([model.forecast_at(n - 1 + h) for h in STEPS], 4.0, rtol=1e-12)
    spec = model._j_fm.arimaSpec()
    assert spec["constant"] and spec["sigma2"] == 0.0


@pytest.mark.parametrize("factory", [forecasters.arima, forecasters.arma])
def test_a_short_series_waits_for_the_points_its_level_needs(factory):
    y = [9.0, 11.5, 10.2, 11.0, 10.3, 10.4]
    model = factory()
    for t, v in enumerate(y):
        model.update_model(t, v)
        # no model without a constant stands in for the level meanwhile
        assert model.is_initialized() == (t >= 5), t
        if t < 5:
            assert np.isnan(model.forecast_at(t + 1))
    assert model._j_fm.arimaSpec()["constant"]
    assert_sound(np.array(y), [model.forecast_at(5 + h) for h in STEPS], STEPS)


@pytest.mark.parametrize("factory", [forecasters.arima, forecasters.arma])
@pytest.mark.parametrize("level, rel, noise_variance", [
    (1e9, 1e-11, 1e-4),  # just outside the exact-fit tolerance
    (1e12, 1e-12, 1.0),  # a large level with unit noise
    (-1e12, 1e-12, 1.0),
    (1e-12, 1e-6, 1e-36),
])
def test_a_large_level_is_forecast_with_the_variance_of_its_noise(factory, level, rel, noise_variance):
    y = level * (1 + rel * np.random.default_rng(5).normal(0, 1, 60))
    model = trained(factory, y)
    spec = model._j_fm.arimaSpec()
    assert spec["constant"]
    assert 0.3 * noise_variance < spec["sigma2"] < 3.0 * noise_variance
    assert_sound(y, [model.forecast_at(59 + h) for h in STEPS], STEPS)


@pytest.mark.parametrize("name", EXOGENOUS_MODELS)
@pytest.mark.parametrize("level, rel, seed", [(1e9, 1e-11, 5), (1e12, 1e-8, 1), (-1e6, 1e-10, 2)])
def test_arimax_family_forecasts_a_target_far_from_zero_at_its_level(name, level, rel, seed):
    n = 60
    y = level * (1 + rel * np.random.default_rng(seed).normal(0, 1, n))
    x = drifting_walk(n + STEPS.max(), seed + 10)
    model = getattr(forecasters, name)()
    model.update_model(y.tolist(), [[v] for v in x[:n]])
    assert model.is_initialized()
    assert_sound(y, [model.forecast_ahead(int(h), [x[n - 1 + h]]) for h in STEPS], STEPS)


@pytest.mark.parametrize("y", degenerate_series(48, 2026))
def test_every_arima_model_refuses_or_forecasts_within_the_values_seen(y):
    n = len(y)
    x = drifting_walk(n + STEPS.max(), n)
    models = {"arima": trained(forecasters.arima, y), "arma": trained(forecasters.arma, y)}
    for name in EXOGENOUS_MODELS:
        models[name] = getattr(forecasters, name)()
        models[name].update_model(y.tolist(), [[v] for v in x[:n]])
    for name, model in models.items():
        if name in EXOGENOUS_MODELS:
            f = [model.forecast_ahead(int(h), [x[n - 1 + h]]) for h in STEPS]
        else:
            f = [model.forecast_at(n - 1 + h) for h in STEPS]
        if not model.is_initialized():
            assert np.isnan(f).all(), (name, f)
            continue
        try:
            assert_sound(y, f, STEPS)
        except AssertionError as e:
            raise AssertionError(f"{name}: {e}") from None
