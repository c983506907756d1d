"""Nearly degenerate series against every forecasting model: a seeded generator and one oracle.

Families of series (``FAMILIES``), each drawn from a seed of its own (``series(family, i)``):

- ``short``: 3 to 10 points, constant, noisy, a line or a zigzag, at levels 1e-2 to 1e4 of
  either sign;
- ``near-constant``: ``level * (1 + rel * N(0, 1))``, levels 1e-12 to 1e12 of either sign,
  relative noise 1e-15 to 1e-6;
- ``outlier``: an exact constant or an exact line with one point moved;
- ``jump``: a line whose last point jumps by 5 to 40 slopes;
- ``step``: two levels, one change, exact or with a little noise;
- ``integers``: a few integers repeated (counts over a base).

Models (``MODELS``): every forecasting model of the engine (``forecasters``: Holt-Winters in
its forms, ARIMA, ARMA, BATS, the dynamic selection and the ARIMAX family, the last fed an
exogenous random walk with drift) and every algorithm of ``TolMereForecaster``, with the log
transform on and off, forecasting ``H`` steps after the training points.

The oracle (``judge``), on the scale the model trains on (ln(y + 2) for the forecaster with
its log transform on, the Box-Cox transform a BATS model chose, the values otherwise): a
model either refuses clearly, or forecasts finite values that stay within the training range
widened by h times that range at step h, and never forecasts 0 for a series far from 0 (one
whose values all lie farther from 0 than their spread). To refuse clearly, an engine model
raises ``ValueError`` or ``TSError`` while it trains, or stays uninitialised (and forecasts
NaN, as an untrained model does); the forecaster ends ``fit`` with "Failed to Fit Model.",
or stays unfitted and ``predict`` says so (QUORINTSLIBS0056E). Anything else (another
exception, a forecast from a model that says it is untrained) is unsound.

Used by ``tests/deps/orlu/test_degenerate_class.py`` (a small table) and by
``bench/bench_degenerate_series.py`` (thousands of series, with counts per model and family).
"""
import collections
import logging

import numpy as np

from quorin_ts_zove.deps.orlu import forecasters
from quorin_ts_zove.deps.orlu.exceptions import TSError

H = 12
FAMILIES = ("short", "near-constant", "outlier", "jump", "step", "integers")
EPS = np.finfo(float).eps

Case = collections.namedtuple("Case", "name y x note")
Case.__doc__ = """One series: its name (family#index), values ``y``, an exogenous column ``x``
of ``len(y) + H`` values (its last H values are the future ones) and a note for people."""

Verdict = collections.namedtuple("Verdict", "outcome reason excess")
Verdict.__doc__ = """``outcome`` "refused", "sound" or "unsound"; ``reason`` says why; ``excess``
how far outside its band the worst forecast lies, in training ranges (inf for a non-finite
forecast, a 0 for a series far from 0, or a crash)."""


def _signed(rng, p_negative=0.3):
    return -1.0 if rng.random() < p_negative else 1.0


def _short(rng):
    n = int(rng.integers(3, 11))
    level = _signed(rng) * 10 ** rng.uniform(-2, 4)
    t = np.arange(n)
    shape = ("constant", "noisy", "line", "zigzag")[int(rng.integers(4))]
    if shape == "constant":
        y = np.full(n, level)
    elif shape == "noisy":
        y = level * (1 + 0.1 * rng.normal(0, 1, n))
    elif shape == "line":
        y = level + abs(level) * rng.uniform(-0.2, 0.2) * t
    else:
        y = level * (1 + 0.1 * (-1.0) ** t)
    return y, "%s, %d points, level %.3g" % (shape, n, level)


def _near_constant(rng):
    n = int(rng.integers(12, 81))
    level = _signed(rng) * 10 ** rng.uniform(-12, 12)
    rel = 10 ** rng.uniform(-15, -6)
    y = level * (1 + rel * rng.normal(0, 1, n))
    return y, "%d points, level %.3g, relative noise %.2g" % (n, level, rel)


def _outlier(rng):
    n = int(rng.integers(12, 81))
    level = _signed(rng) * 10 ** rng.uniform(-3, 6)
    slope = 0.0 if rng.random() < 0.5 else abs(level) * rng.uniform(-0.05, 0.05)
    y = level + slope * np.arange(n)
    k = int(rng.integers(n))
    moved = _signed(rng, 0.5) * (1 + abs(level)) * 10 ** rng.uniform(-1, 1)
    y[k] += moved
    return y, "%d points, %s at %.3g, point %d moved by %.3g" % (
        n, "constant" if slope == 0 else "line of slope %.3g" % slope, level, k, moved)


def _jump(rng):
    n = int(rng.integers(12, 81))
    slope = _signed(rng, 0.5) * 10 ** rng.uniform(-2, 1)
    start = _signed(rng) * 10 ** rng.uniform(-1, 3)
    y = start + slope * np.arange(n)
    jump = _signed(rng, 0.5) * abs(slope) * rng.uniform(5, 40)
    y[-1] += jump
    return y, "%d points, %.3g + %.3g t, last point moved by %.3g" % (n, start, slope, jump)


def _step(rng):
    n = int(rng.integers(12, 81))
    k = int(rng.integers(2, n - 1))
    level = _signed(rng) * 10 ** rng.uniform(-2, 6)
    change = _signed(rng, 0.5) * abs(level) * 10 ** rng.uniform(-3, 0.5)
    y = np.r_[np.full(k, level), np.full(n - k, level + change)]
    noise = 0.0 if rng.random() < 0.5 else abs(change) * 10 ** rng.uniform(-4, -1)
    y = y + noise * rng.normal(0, 1, n)
    return y, "%d points, %.3g then %.3g from point %d, noise %.2g" % (n, level, level + change, k, noise)


def _integers(rng):
    n = int(rng.integers(12, 81))
    base = int(rng.integers(-3, 1000))
    keep = rng.uniform(0.5, 0.95)
    y = base + (rng.random(n) > keep) * rng.integers(1, 4, n)
    return y.astype(float), "%d points, %d plus a count now and then (%.0f%% of points)" % (
        n, base, 100 * (1 - keep))


_FAMILY = dict(zip(FAMILIES, (_short, _near_constant, _outlier, _jump, _step, _integers)))


def series(family, index):
    """Series ``index`` of ``family``: the same values for the same pair, on every machine."""
    rng = np.random.default_rng([FAMILIES.index(family), index])
    y, note = _FAMILY[family](rng)
    # an ordinary exogenous column: a random walk with drift, over the future steps too
    x = np.cumsum(0.5 + rng.normal(0, 1, len(y) + H))
    return Case("%s#%d" % (family, index), np.asarray(y, dtype=float), x, note)


# --- the oracle ------------------------------------------------------------------------


def judge(z, forecast, slack=0.0, shown=None):
    """The verdict on ``forecast`` (H values, step 1 first) of a model trained on ``z``.

    Sound: every value finite, value h within [min - h R, max + h R] (R = max - min, widened
    by a few units of rounding of the values and by ``slack``), and no 0 when every value of
    ``z`` lies farther than R from 0. ``shown``: the forecasts as the caller got them, for
    the reason (when ``forecast`` is on another scale).
    """
    z = np.asarray(z, dtype=float)
    forecast = np.asarray(forecast, dtype=float).reshape(-1)
    shown = forecast if shown is None else np.asarray(shown, dtype=float).reshape(-1)
    lo, hi = float(z.min()), float(z.max())
    spread = hi - lo
    rounding = 64 * EPS * max(abs(lo), abs(hi)) + slack
    far_from_zero = lo > spread + rounding or hi < -(spread + rounding)
    worst, where = 0.0, None
    for h, value in enumerate(forecast, 1):
        if not np.isfinite(value):
            said = "step %d forecasts %r" % (h, float(shown[h - 1]))
            if shown is not forecast:
                said += " (%r on the scale it trains on)" % float(value)
            return Verdict("unsound", said, np.inf)
        if value == 0 and far_from_zero:
            return Verdict("unsound", "step %d forecasts 0 for values in [%.6g, %.6g]" % (h, lo, hi), np.inf)
        width = h * spread + rounding
        outside = max(lo - width - value, value - hi - width, 0.0)
        if outside > 0:
            excess = outside / max(spread, rounding, np.finfo(float).tiny)
            if excess > worst:
                worst, where = excess, "step %d forecasts %.8g for values in [%.8g, %.8g]%s" % (
                    h, value, lo, hi, "" if shown is forecast else " (%.6g as given back)" % shown[h - 1])
    if where is not None:
        return Verdict("unsound", where, worst)
    return Verdict("sound", "", 0.0)


# --- the models ------------------------------------------------------------------------

ENGINE_MODELS = {
    # name: (factory of an untrained model for n points, fed an exogenous column)
    "hws": (lambda n: forecasters.hws(samples_per_season=12, initial_training_seasons=2), False),
    "hws-selected": (lambda n: forecasters.hws(is_season_length=False, number_of_samples=n), False),
    "hws-damped": (lambda n: forecasters.hws(is_season_length=False, number_of_samples=n, damp=True), False),
    "hws-multiplicative": (lambda n: forecasters.hws(is_season_length=False, number_of_samples=n,
                                                     algorithm_type="multiplicative"), False),
    "arima": (lambda n: forecasters.arima(), False),
    "arma": (lambda n: forecasters.arma(), False),
    "bats": (lambda n: forecasters.bats(n), False),
    "bats-box-cox": (lambda n: forecasters.bats(n, True), False),
    "auto": (lambda n: forecasters.auto(n), False),
    "arimax": (lambda n: forecasters.arimax(), True),
    "arimax_palr": (lambda n: forecasters.arimax_palr(), True),
    "arimax_rar": (lambda n: forecasters.arimax_rar(), True),
    "arimax_rsar": (lambda n: forecasters.arimax_rsar(), True),
    "arimax_dmlr": (lambda n: forecasters.arimax_dmlr(), True),
}

_ALGORITHMS = [("hw", {}), ("hw-multiplicative", {"algorithm_type": "multiplicative"}), ("arima", {}),
               ("arma", {}), ("bats", {}), ("autoforecaster", {}), ("arimax", {}), ("arimax_palr", {}),
               ("arimax_rar", {}), ("arimax_rsar", {}), ("arimax_dmlr", {})]
FORECASTER_MODELS = {
    # name: (algorithm, further arguments, log transform)
    "TolMere-%s-%s" % (name, "log" if log else "plain"): (name.split("-")[0], kwargs, log)
    for name, kwargs in _ALGORITHMS for log in (True, False)
}
MODELS = list(ENGINE_MODELS) + list(FORECASTER_MODELS)


def _crash(stage, e):
    return Verdict("unsound", "%s raised %s: %s" % (stage, type(e).__name__, e), np.inf)


def _run_engine(name, case):
    factory, exogenous = ENGINE_MODELS[name]
    y, n = case.y, len(case.y)
    try:
        model = factory(n)
        if exogenous:
            model.update_model(y.tolist(), [[v] for v in case.x[:n]])
        else:
            model.update_model(list(range(n)), y.tolist())
    except (ValueError, TSError) as e:
        return Verdict("refused", "%s: %s" % (type(e).__name__, e), 0.0)
    except Exception as e:
        return _crash("training", e)
    initialized = model.is_initialized()
    try:
        if exogenous:
            forecast = [model.forecast_ahead(h, [case.x[n - 1 + h]]) for h in range(1, H + 1)]
        else:
            forecast = [model.forecast_at(n - 1 + h) for h in range(1, H + 1)]
    except (ValueError, TSError) as e:
        if not initialized:
            return Verdict("refused", "not initialised (%s: %s)" % (type(e).__name__, e), 0.0)
        return _crash("forecasting", e)
    except Exception as e:
        return _crash("forecasting", e)
    if not initialized:
        if np.isnan(forecast).all():
            return Verdict("refused", "not initialised", 0.0)
        return Verdict("unsound", "not initialised, yet forecasts %r" % (forecast[:3],), np.inf)
    bats = model._j_fm.batsParameters() if name.startswith("bats") else None
    if bats and bats["box_cox"]:  # trained on the Box-Cox transform of the values
        return judge(_box_cox(y, bats["lambda"]), _box_cox(forecast, bats["lambda"]), slack=64 * EPS,
                     shown=forecast)
    return judge(y, forecast)


def _box_cox(values, lam):
    """(v^lam - 1) / lam, ln v for lam 0; the value 0 (where a forecast below the transform's
    range comes back) maps to -1 / lam for lam > 0; what has no value is NaN."""
    values = np.asarray(values, dtype=float)
    with np.errstate(all="ignore"):
        logs = np.where(values > 0, np.log(np.where(values > 0, values, 1.0)), np.nan)
        if lam == 0:
            return logs
        z = np.expm1(lam * logs) / lam
        return np.where((values == 0) & (lam > 0), -1.0 / lam, z)


def _run_forecaster(name, case):
    from quorin_ts_zove.tolmere.solvette import TolMereForecaster

    algorithm, kwargs, log = FORECASTER_MODELS[name]
    y, n = case.y, len(case.y)
    exogenous = algorithm.startswith("arimax")
    if exogenous:
        X = np.c_[y, case.x[:n]]
        kwargs = dict(kwargs, target_column_indices=[0], feature_column_indices=[1])
        future = case.x[n:].reshape(-1, 1)
    else:
        X = y.reshape(-1, 1)
        future = None
    f = TolMereForecaster(algorithm=algorithm, prediction_horizon=H, log_transformed=log, **kwargs)
    try:
        f.fit(X)
    except Exception as e:
        if str(e).startswith("Failed to Fit Model."):
            return Verdict("refused", "%s (%s)" % (e, e.__cause__), 0.0)
        return _crash("fit", e)
    if not getattr(f, "is_fitted_", False):
        try:
            forecast = f.predict()
        except Exception as e:
            if "QUORINTSLIBS0056E" in str(e):
                return Verdict("refused", "not fitted", 0.0)
            return _crash("predict of an unfitted forecaster", e)
        return Verdict("unsound", "not fitted, yet forecasts %r" % (forecast.ravel()[:3].tolist(),), np.inf)
    try:
        forecast = np.asarray(f.predict(supporting_features=future), dtype=float)
    except Exception as e:
        return _crash("predict", e)
    if forecast.shape != (H, 1):
        return Verdict("unsound", "forecast of shape %r" % (forecast.shape,), np.inf)
    forecast = forecast[:, 0]
    if f.log_transformed:  # trained on ln(y + 2), unless values below -2 turned the transform off
        with np.errstate(invalid="ignore", divide="ignore"):
            return judge(np.log1p(1 + y), np.log1p(1 + forecast), slack=64 * EPS, shown=forecast)
    return judge(y, forecast)


def run(model, case):
    """Train ``model`` (a name of ``MODELS``) on ``case`` and judge it: a ``Verdict``."""
    disabled = logging.root.manager.disable
    logging.disable(logging.WARNING)  # the forecaster's warnings about failed trials
    try:
        with np.errstate(all="ignore"):
            if model in ENGINE_MODELS:
                return _run_engine(model, case)
            return _run_forecaster(model, case)
    finally:
        logging.disable(disabled)
