"""Holt-Winters on smoothly falling positive series, beside statsforecast's AutoETS.

A seeded family: series of 40, 63 and 100 points, without season and with seasons of
4 and 12, that fall steadily (their trend would reach 0 at 0.8-1.4 times their length
after their end, its slope bent by up to 15% over the series), with a season of 3-10%
of the end level and 0.5% noise. Each is forecast over the steps a forecast of its kind
is used at (6 without season, 8 for quarters, 18 for months), the values after it
drawn from the same pattern. On such series the positivity rule of the fit (forecasts
of a positive series stay above 0, and plausibly above a quarter of its lowest value)
must not bind where the forecasts are used.

Per season and form (``forecasters.hws`` additive, multiplicative for seasons): the
geometric mean over the series of the engine's sMAPE over AutoETS's (its own model
choice, the same season), the same for the last value (the last season) carried on,
and how many of the engine's fits forecast without trend (a flat forecast, or a
flat one with the season).

Options: ``--seeds N`` series per length, season and form (default 20).
"""
import argparse
import importlib.util
import os
import sys
import warnings

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
    os.environ[var] = "1"

import numpy as np  # noqa: E402
from _common import smape  # noqa: E402

LENGTHS = (40, 63, 100)
HERE = os.path.dirname(os.path.abspath(__file__))
_SPEC = importlib.util.spec_from_file_location(
    "falling_series", os.path.join(HERE, "..", "tests", "deps", "orlu", "_falling_series.py"))
_falling = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(_falling)
USED_STEPS, smooth_falling = _falling.USED_STEPS, _falling.smooth_falling


def engine(train, m, form, h):
    from quorin_ts_zove.deps.orlu import forecasters

    model = forecasters.hws(samples_per_season=m, initial_training_seasons=2, compute_seasonality=False,
                            algorithm_type=form)
    model.update_model(list(range(len(train))), [float(v) for v in train])
    return np.array([model.forecast_at(len(train) - 1 + k) for k in range(1, h + 1)])


def auto_ets(train, m, h):
    from statsforecast.models import AutoETS

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return np.asarray(AutoETS(season_length=max(m, 1)).forecast(y=train, h=h)["mean"])


def without_trend(forecast, m):
    apart = max(m, 1)
    return abs(forecast[:apart].mean() - forecast[-apart:].mean()) < 1e-9 * abs(forecast).max()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seeds", type=int, default=20)
    args = ap.parse_args(argv)
    try:
        import statsforecast  # noqa: F401
    except ImportError:
        print("statsforecast is not installed: pip install -r bench/requirements.txt")
        return 0
    print(f"Holt-Winters on smoothly falling positive series ({args.seeds} per length, season and form)")
    print(f"  {'season':>6}  {'form':<16}{'series':>7}{'engine/AutoETS':>16}{'last/AutoETS':>14}"
          f"{'no trend':>10}")
    for m in (0, 4, 12):
        for form in ("additive", "multiplicative") if m else ("additive",):
            ours, last, flat = [], [], 0
            for n in LENGTHS:
                for seed in range(args.seeds):
                    train, truth, _ = smooth_falling(n, m, 1000 * n + 10 * m + seed)
                    h = len(truth)
                    forecast = engine(train, m, form, h)
                    peer = smape(truth, auto_ets(train, m, h))
                    naive = train[-m:][np.arange(h) % m] if m else np.full(h, train[-1])
                    ours.append(smape(truth, forecast) / peer)
                    last.append(smape(truth, naive) / peer)
                    flat += without_trend(forecast, m)
            print(f"  {m:>6}  {form:<16}{len(ours):>7}{np.exp(np.mean(np.log(ours))):>16.3f}"
                  f"{np.exp(np.mean(np.log(last))):>14.3f}{flat:>10}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
