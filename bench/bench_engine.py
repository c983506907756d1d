"""Holt-Winters fit + forecast and season selection: the engine beside peer libraries.

1. Fit and forecast 12 steps for 1,000 seasonal series of 240 points (season 12),
   single-threaded: the engine through ``forecasters.hws``, statsmodels'
   ``ExponentialSmoothing(trend="add", seasonal="add")`` and statsforecast's
   ``HoltWinters``; prints the time of each, the time ratios and the mean sMAPE
   of each on the 12 held-out points.
2. Season lengths of 10^5 points (periods 24 and 168 in noise): the engine's
   FFT season selector beside ``scipy.signal.periodogram`` with peak picking.

The engine is also timed at several series lengths and selector input sizes,
so that the growth of its cost shows.  Options: ``--series N`` (default 1000),
``--no-sizes``, ``--skip-peers``.
"""
import argparse
import os
import sys
import time
import warnings

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
    os.environ[var] = "1"

import numpy as np  # noqa: E402
from _common import smape  # noqa: E402

SEASON = 12
TRAIN = 240
HORIZON = 12


def make_series(count, length, seed=0):
    """Positive seasonal series: level, trend, seasonal shape of random harmonics, noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(length)
    out = np.empty((count, length))
    for i in range(count):
        level = rng.uniform(50, 150)
        trend = rng.uniform(-0.1, 0.3)
        shape = np.zeros(SEASON)
        for k in range(1, 4):
            shape += rng.uniform(0, 10 / k) * np.sin(2 * np.pi * k * np.arange(SEASON) / SEASON
                                                     + rng.uniform(0, 2 * np.pi))
        noise = rng.normal(0, rng.uniform(0.5, 3.0), length)
        out[i] = level + trend * t + shape[t % SEASON] + noise
    return out


def run_engine(series):
    from quorin_ts_zove.deps.orlu import forecasters

    timestamps = np.arange(TRAIN, dtype=np.int64)
    future = np.arange(TRAIN, TRAIN + HORIZON)
    forecasts = np.empty((len(series), HORIZON))
    start = time.perf_counter()
    for i, y in enumerate(series):
        model = forecasters.hws(samples_per_season=SEASON, initial_training_seasons=TRAIN // SEASON)
        model.update_model(timestamps, y[:TRAIN])
        forecasts[i] = [model.forecast_at(t) for t in future]
    return time.perf_counter() - start, forecasts


def run_statsmodels(series):
    from statsmodels.tsa.holtwinters import ExponentialSmoothing

    forecasts = np.empty((len(series), HORIZON))
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for i, y in enumerate(series):
            fit = ExponentialSmoothing(y[:TRAIN], trend="add", seasonal="add",
                                       seasonal_periods=SEASON).fit()
            forecasts[i] = fit.forecast(HORIZON)
    return time.perf_counter() - start, forecasts


def run_statsforecast(series):
    from statsforecast.models import HoltWinters

    # compile / warm up outside the timing
    HoltWinters(season_length=SEASON).forecast(y=series[0][:TRAIN], h=HORIZON)
    forecasts = np.empty((len(series), HORIZON))
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for i, y in enumerate(series):
            out = HoltWinters(season_length=SEASON).forecast(y=y[:TRAIN], h=HORIZON)
            forecasts[i] = out["mean"]
    return time.perf_counter() - start, forecasts


def mean_smape(series, forecasts):
    return float(np.mean([smape(y[TRAIN:], f) for y, f in zip(series, forecasts)]))


def bench_holt_winters(count, skip_peers):
    series = make_series(count, TRAIN + HORIZON)
    print(f"Holt-Winters fit + {HORIZON}-step forecast, {count} series of {TRAIN} points, "
          f"season {SEASON}, single-threaded")
    results = {"engine": run_engine(series)}
    if not skip_peers:
        for name, runner in (("statsmodels", run_statsmodels), ("statsforecast", run_statsforecast)):
            try:
                results[name] = runner(series)
            except ImportError as exc:
                print(f"  {name}: not installed ({exc})")
    print(f"  {'library':<14}{'time s':>10}{'ms/series':>12}{'mean sMAPE':>12}")
    scores = {}
    for name, (seconds, forecasts) in results.items():
        scores[name] = mean_smape(series, forecasts)
        print(f"  {name:<14}{seconds:>10.3f}{1000 * seconds / count:>12.3f}{scores[name]:>12.3f}")
    engine_time = results["engine"][0]
    ok = True
    for name in ("statsmodels", "statsforecast"):
        if name in results:
            print(f"  engine speed-up over {name}: {results[name][0] / engine_time:.1f}x")
    if "statsmodels" in results and "statsforecast" in results:
        best = min(scores["statsmodels"], scores["statsforecast"])
        ratio = scores["engine"] / best
        print(f"  engine sMAPE / best peer sMAPE: {ratio:.3f}")
        targets = {
            ">= 20x faster than statsmodels": results["statsmodels"][0] / engine_time >= 20,
            "faster than statsforecast": results["statsforecast"][0] / engine_time > 1,
            "sMAPE within 5% of the better peer": ratio <= 1.05,
        }
        for text, met in targets.items():
            print(f"  target {text}: {'met' if met else 'MISSED'}")
            ok = ok and met
    return ok


def bench_sizes():
    print("Engine Holt-Winters fit + forecast by series length (100 series each)")
    for length in (120, 240, 960, 3840):
        series = make_series(100, length + HORIZON, seed=length)
        from quorin_ts_zove.deps.orlu import forecasters

        ts = np.arange(length, dtype=np.int64)
        start = time.perf_counter()
        for y in series:
            m = forecasters.hws(samples_per_season=SEASON, initial_training_seasons=length // SEASON)
            m.update_model(ts, y[:length])
            m.forecast_at(length + HORIZON - 1)
        print(f"  {length:>6} points: {1000 * (time.perf_counter() - start) / 100:.3f} ms/series")


def bench_selector_sizes():
    from quorin_ts_zove.deps.orlu import forecasters

    print("Engine FFT season selector by series length (period 24 in noise)")
    rng = np.random.default_rng(2)
    selector = forecasters.season_selector(0.0, 0)
    for n in (1_000, 10_000, 100_000, 1_000_000):
        t = np.arange(n)
        values = np.sin(2 * np.pi * t / 24) + rng.normal(0, 0.5, n)
        reps = max(1, 200_000 // n)
        start = time.perf_counter()
        for _ in range(reps):
            found = selector.get_multi_season_length(1, values)
        print(f"  {n:>8} points: {1000 * (time.perf_counter() - start) / reps:8.3f} ms  {found}")


def bench_season_selector(n=100_000):
    from scipy.signal import find_peaks, periodogram

    from quorin_ts_zove.deps.orlu import forecasters

    rng = np.random.default_rng(1)
    t = np.arange(n)
    values = (10 * np.sin(2 * np.pi * t / 24) + 6 * np.sin(2 * np.pi * t / 168)
              + rng.normal(0, 3, n) + 0.0005 * t)
    print(f"Season selection on {n} points (true periods 24 and 168)")
    selector = forecasters.season_selector(0.0, 1000)
    selector.get_multi_season_length(2, values[:1000])  # warm-up
    reps = 5
    start = time.perf_counter()
    for _ in range(reps):
        found = selector.get_multi_season_length(2, values)
    engine_time = (time.perf_counter() - start) / reps

    def scipy_pick(v):
        freqs, power = periodogram(v - v.mean(), detrend="linear")
        keep = freqs > 1.0 / 1000
        peaks, _ = find_peaks(power[keep])
        top = peaks[np.argsort(power[keep][peaks])[::-1][:2]]
        return [int(round(1.0 / f)) for f in freqs[keep][top]]

    start = time.perf_counter()
    for _ in range(reps):
        peer = scipy_pick(values)
    scipy_time = (time.perf_counter() - start) / reps
    print(f"  engine selector     {1000 * engine_time:8.2f} ms  seasons {sorted(found)}")
    print(f"  scipy periodogram   {1000 * scipy_time:8.2f} ms  seasons {sorted(peer)}")
    print(f"  engine speed-up over scipy: {scipy_time / engine_time:.2f}x")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--series", type=int, default=1000)
    parser.add_argument("--no-sizes", dest="sizes", action="store_false")
    parser.add_argument("--skip-peers", action="store_true")
    args = parser.parse_args(argv)
    bench_holt_winters(args.series, args.skip_peers)
    if args.sizes:
        bench_sizes()
    bench_season_selector()
    if args.sizes:
        bench_selector_sizes()
    return 0


if __name__ == "__main__":
    sys.exit(main())
