"""TolMereForecaster's BATS and automatic algorithms on series built to provoke an
explosion: an exact series with one outlier, a line whose last points jump, a level step
late in the series. Whatever the series, the forecaster refuses it clearly or forecasts
finite values that stay, on the scale its models train on (ln(y + 2) with the log
transform), within the training range widened by h times that range at step h."""
import numpy as np
import pytest

from quorin_ts_zove.tolmere.solvette import TolMereForecaster

HORIZON = 6
SEEDS = range(24)
KINDS = ("outlier", "final-jump", "step")


def series(kind, seed):
    """The training values of one case."""
    rng = np.random.default_rng([seed, KINDS.index(kind)])
    n = int(rng.integers(12, 121))
    level = float(rng.choice([1.0, 5.0, 100.0, 1e4, -50.0])) * float(rng.uniform(0.5, 2.0))
    scale = abs(level)
    t = np.arange(n, dtype=float)
    sign = float(rng.choice([-1.0, 1.0]))
    if kind == "outlier":
        shape = rng.choice(["constant", "line", "season"])
        y = np.full(n, level)
        if shape == "line":
            y = level + scale * rng.uniform(-0.05, 0.05) * t
        elif shape == "season":
            y = level + 0.2 * scale * np.sin(2 * np.pi * t / int(rng.choice([4, 7, 12])))
        at = n - 1 if rng.random() < 0.4 else int(rng.integers(n // 2, n))
        y[at] += sign * scale * rng.uniform(0.1, 5.0)
        return y
    if kind == "final-jump":
        y = level + scale * rng.uniform(-0.05, 0.05) * t
        y[-int(rng.integers(1, 3)):] += sign * scale * rng.uniform(0.1, 5.0)
        return y
    y = np.full(n, level)
    y[int(rng.integers(n // 3, n)):] += sign * scale * rng.uniform(0.1, 5.0)
    if rng.random() < 0.5:
        y = y + 1e-3 * scale * rng.normal(size=n)
    return y


def within_envelope(forecast, seen):
    """Finite, and at step h within [min - h R, max + h R] of the values seen (R their
    range; a relative hair for a constant). The widening has a slack of a thousandth of
    the range per step: a trend that takes the whole last error (Holt's with both gains
    1) forecasts a jump at the end of a line on the edge of that range."""
    lo, hi = float(np.min(seen)), float(np.max(seen))
    spread = max(hi - lo, 1e-9 * max(abs(lo), abs(hi), 1.0))
    widen = 1.001 * np.arange(1, len(forecast) + 1) * spread
    return bool(np.isfinite(forecast).all() and (forecast >= lo - widen).all()
                and (forecast <= hi + widen).all())


def outcome(algorithm, log, y):
    """None when the forecaster refuses the series clearly, else (forecast, values seen),
    both on the scale the models train on."""
    f = TolMereForecaster(algorithm=algorithm, prediction_horizon=HORIZON, log_transformed=log)
    try:
        f.fit(y.reshape(-1, 1))
    except Exception as e:  # a refusal names itself
        assert str(e).startswith("Failed to Fit Model."), e
        return None
    if not hasattr(f, "is_fitted_"):
        with pytest.raises(Exception, match="QUORINTSLIBS0056E"):
            f.predict()
        return None
    forecast = np.asarray(f.predict(), float)[:, 0]
    if f.log_transformed:
        return np.log(forecast + 2), np.log(y + 2)
    return forecast, y


@pytest.mark.parametrize("log", [True, False], ids=["log", "plain"])
@pytest.mark.parametrize("algorithm", ["autoforecaster", "bats"])
@pytest.mark.parametrize("kind", KINDS)
def test_forecasts_stay_within_the_widened_training_range(kind, algorithm, log):
    failures = []
    for seed in SEEDS:
        y = series(kind, seed)
        got = outcome(algorithm, log, y)
        if got is not None and not within_envelope(*got):
            failures.append((seed, len(y), got[0].round(3).tolist()))
    assert not failures, failures


def test_a_line_whose_last_point_jumps_is_not_extrapolated_as_a_parabola():
    # the automatic model on ln(y + 2) of a line with its last point raised by 10 kept
    # a candidate whose forecast grew by ever larger steps (119, 1,103, 42,570, ...)
    y = 2 + 0.5 * np.arange(60.0)
    y[-1] += 10
    f = TolMereForecaster(algorithm="autoforecaster", prediction_horizon=HORIZON).fit(y.reshape(-1, 1))
    z = np.log(f.predict()[:, 0] + 2)
    assert within_envelope(z, np.log(y + 2))
    steps = np.diff(np.r_[np.log(y[-1] + 2), z])
    assert np.all(np.abs(np.diff(steps)) <= 0.05), z  # about linear on the log scale


@pytest.mark.parametrize("seed", range(5))
def test_bats_on_a_smooth_line_then_noisy_rows_forecasts_near_them(seed):
    # fitted on the log of an exact line (a smooth curve), then given new rows with
    # noise: the model kept boundary gains (alpha 1.5, beta 1, AR errors near a unit
    # root) and forecast 42, 54, 73, ... 210, or 19, 7, 1, -1, for rows near 33. Now the
    # forecasts stay within a factor 2 of the last row and go on in about a straight line
    # on the log scale.
    y = 2 + 0.5 * np.arange(60.0)
    rows = 2 + 0.5 * np.arange(60.0, 66.0) + np.random.default_rng(seed).normal(0, 1, 6)
    f = TolMereForecaster(algorithm="bats", prediction_horizon=HORIZON).fit(y.reshape(-1, 1))
    forecast = f.predict(rows.reshape(-1, 1))[:, 0]
    assert np.all((forecast > rows[-1] / 2) & (forecast < 2 * rows[-1])), forecast
    z = np.log(np.r_[rows[-1], forecast] + 2)
    assert np.all(np.abs(np.diff(z, 2)) < 0.01), forecast
