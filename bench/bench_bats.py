"""BATS fit + forecast: the engine beside the ``tbats`` package.

1. 20 seasonal series of 1,000 points (season 24, trend, noise), the last 48 points
   held out: the engine through ``forecasters.bats`` (season found by its own
   selector) and ``tbats.BATS(seasonal_periods=[24])``, both single-threaded and both
   free to choose Box-Cox, trend, damping and ARMA errors. Prints the time per fit,
   the time ratio and the mean sMAPE of each on the held-out points. ``tbats`` takes
   minutes per series, so by default it runs on the first 2 series (``--peer-series``)
   and the ratio and the sMAPE comparison use those same series.
2. Real seasonal series that statsmodels ships (monthly CO2, monthly El Nino, monthly
   electrical equipment orders), the last season held out: MAPE and sMAPE of each.
   One held-out year is a small sample; ``--origins N`` repeats the fit from N
   origins one season apart (the last season held out, then the one before it, ...)
   and prints the mean over them as well.
3. The engine's fit time at several series lengths, so that the growth shows.

Targets: at least 50x faster than ``tbats`` with mean sMAPE within 5% of it.
Options: ``--series N`` (20), ``--peer-series N`` (2), ``--origins N`` (1), ``--skip-peers``,
``--no-sizes``.
"""
import argparse
import os
import sys
import warnings

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
    os.environ[var] = "1"

import numpy as np  # noqa: E402
from _common import best_time, smape, mape  # noqa: E402

SEASON = 24
LENGTH = 1000
HORIZON = 48


def make_series(count, length=LENGTH, seed=0):
    """Positive series: level, trend, a seasonal shape of random harmonics, noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(length)
    out = np.empty((count, length))
    for i in range(count):
        shape = np.zeros(SEASON)
        for k in range(1, 4):
            shape += rng.uniform(0, 12 / k) * np.sin(2 * np.pi * k * np.arange(SEASON) / SEASON
                                                     + rng.uniform(0, 2 * np.pi))
        out[i] = (rng.uniform(80, 200) + rng.uniform(-0.02, 0.08) * t + shape[t % SEASON]
                  + rng.normal(0, rng.uniform(0.5, 3.0), length))
    return out


def engine_fit_forecast(train, horizon):
    from quorin_ts_zove.deps.orlu import forecasters

    model = forecasters.bats(len(train), True)
    model.update_model(np.arange(len(train), dtype=np.int64), np.asarray(train, dtype=float))
    return np.array([model.forecast_at(len(train) + h) for h in range(horizon)])


def tbats_fit_forecast(train, horizon, season):
    from tbats import BATS

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fitted = BATS(seasonal_periods=[season], n_jobs=1, show_warnings=False).fit(train)
        return np.asarray(fitted.forecast(steps=horizon))


def real_series():
    """(name, values, season) of the seasonal series that statsmodels ships."""
    try:
        import statsmodels.datasets as datasets
    except ImportError:
        return []
    out = []
    co2 = datasets.co2.load_pandas().data["co2"].resample("MS").mean().ffill().to_numpy()
    out.append(("co2 monthly", co2, 12))
    elnino = datasets.elnino.load_pandas().data.iloc[:, 1:].to_numpy().reshape(-1)
    out.append(("elnino monthly", elnino, 12))
    from statsmodels.datasets import elec_equip

    out.append(("elec_equip monthly", elec_equip.load().data.iloc[:, 0].to_numpy(), 12))
    return out


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--series", type=int, default=20)
    parser.add_argument("--peer-series", type=int, default=2)
    parser.add_argument("--origins", type=int, default=1)
    parser.add_argument("--skip-peers", action="store_true")
    parser.add_argument("--no-sizes", action="store_true")
    args = parser.parse_args(argv)

    try:
        import tbats  # noqa: F401
        have_peer = not args.skip_peers
    except ImportError:
        print("tbats is not installed: engine figures only")
        have_peer = False

    series = make_series(args.series)
    train, test = series[:, :-HORIZON], series[:, -HORIZON:]
    print(f"BATS: {args.series} series of {LENGTH} points, season {SEASON}, {HORIZON} held out")
    ours, ours_t = [], []
    engine_fit_forecast(train[0], HORIZON)  # load the engine first
    for i in range(args.series):
        dt, f = best_time(lambda: engine_fit_forecast(train[i], HORIZON), repeat=1, keep_result=True)
        ours.append(smape(test[i], f))
        ours_t.append(dt)
    print(f"  engine : {np.mean(ours_t) * 1e3:9.1f} ms per fit   mean sMAPE {np.mean(ours):6.3f}%")
    if have_peer:
        k = min(args.peer_series, args.series)
        peer, peer_t = [], []
        for i in range(k):
            dt, f = best_time(lambda: tbats_fit_forecast(train[i], HORIZON, SEASON), repeat=1, keep_result=True)
            peer.append(smape(test[i], f))
            peer_t.append(dt)
        ratio = np.sum(peer_t) / np.sum(ours_t[:k])
        ours_k, peer_k = np.mean(ours[:k]), np.mean(peer)
        print(f"  tbats  : {np.mean(peer_t) * 1e3:9.1f} ms per fit   mean sMAPE {peer_k:6.3f}%"
              f"   (first {k} series)")
        print(f"  on the same {k} series: engine sMAPE {ours_k:6.3f}% vs tbats {peer_k:6.3f}%;"
              f" engine {ratio:7.1f}x faster")
        speed_ok = ratio >= 50
        acc_ok = ours_k <= peer_k * 1.05
        print(f"  target 50x faster: {'met' if speed_ok else 'MISSED'};"
              f" sMAPE within 5%: {'met' if acc_ok else 'MISSED'}")

    reals = real_series()
    if reals:
        print("Real seasonal series (last season held out): MAPE / sMAPE, time per fit")
    for name, y, season in reals:
        ours, theirs, naive_s = [], [], []
        for k in range(max(1, args.origins)):
            end = len(y) - k * season
            tr, te = y[:end - season], y[end - season:end]
            dt, f = best_time(lambda: engine_fit_forecast(tr, season), repeat=1, keep_result=True)
            ours.append(smape(te, f))
            naive_s.append(smape(te, tr[-season:]))
            if k == 0:
                line = (f"  {name:20s} engine {mape(te, f):6.2f}% / {smape(te, f):6.2f}%"
                        f" {dt * 1e3:8.1f} ms")
                naive = tr[-season:]
                line += f"   seasonal naive {mape(te, naive):6.2f}% / {smape(te, naive):6.2f}%"
            if have_peer:
                gt, g = best_time(lambda: tbats_fit_forecast(tr, season, season), repeat=1, keep_result=True)
                theirs.append(smape(te, g))
                if k == 0:
                    line += (f"   tbats {mape(te, g):6.2f}% / {smape(te, g):6.2f}% {gt * 1e3:9.1f} ms"
                             f" ({gt / dt:7.1f}x)")
        print(line, flush=True)
        if args.origins > 1:
            line = (f"  {'':20s} mean sMAPE over {len(ours)} origins: engine {np.mean(ours):6.3f}%"
                    f"   seasonal naive {np.mean(naive_s):6.3f}%")
            if theirs:
                line += f"   tbats {np.mean(theirs):6.3f}% (ratio {np.mean(ours) / np.mean(theirs):5.3f})"
            print(line, flush=True)

    if not args.no_sizes:
        print("Engine fit time by series length (season 24)")
        long = make_series(1, 16000, seed=3)[0]
        for n in (250, 1000, 4000, 16000):
            dt, _ = best_time(lambda: engine_fit_forecast(long[:n], 24), repeat=1, keep_result=True)
            print(f"  n={n:6d}: {dt * 1e3:9.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
