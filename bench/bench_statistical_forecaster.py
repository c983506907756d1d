"""The statistical forecaster ``TolMereForecaster`` beside statsforecast.

1. Fit plus a 12-step predict of a table of 10 targets and 2,000 rows (season 24),
   with "hw", "arima" and "bats", beside ``StatsForecast`` with ``HoltWinters``,
   ``AutoARIMA`` and ``AutoTBATS`` on the same series: times, speed-up and the
   mean sMAPE on the 12 held-out rows.
2. ``predict_sliding_window`` over 1,000 new rows (one-step forecasts, "hw"),
   beside statsforecast's ``cross_validation`` of one-step windows without refit.
3. The per-predict model copy (``get_models_copy``) as a share of predict time.
4. Accuracy on a real series: the monthly means of statsmodels' CO2 data set
   (held-out last 24 months), each algorithm beside its statsforecast peer.

The forecaster is also timed at several table lengths, so that the growth of
its cost shows.  Options: ``--rows N`` (default 2000), ``--targets N`` (default
10), ``--skip-peers``, ``--no-sizes``.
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

SEASON = 24
HORIZON = 12
SLIDING = 1000
ALGORITHMS = ("hw", "arima", "bats")
FACTORY = {"hw": "hws", "arima": "arima", "bats": "bats"}


def make_table(rows, targets, seed=0):
    """Positive seasonal series, one per column: level, trend, daily shape, noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(rows)
    out = np.empty((rows, targets))
    for j in range(targets):
        shape = np.zeros(SEASON)
        for k in range(1, 4):
            shape += rng.uniform(0, 10 / k) * np.sin(2 * np.pi * k * np.arange(SEASON) / SEASON
                                                     + rng.uniform(0, 2 * np.pi))
        out[:, j] = (rng.uniform(50, 150) + rng.uniform(-0.005, 0.02) * t + shape[t % SEASON]
                     + rng.normal(0, rng.uniform(0.5, 2.0), rows))
    return out


def forecaster_settings(algorithm, season):
    """The forecaster's settings that match the peer models: a known season for Holt-Winters."""
    if algorithm == "hw":
        return dict(samples_per_season=season, log_transform=False)
    return dict(log_transform=False)


def available(algorithm):
    from quorin_ts_zove.deps.orlu import forecasters

    return hasattr(forecasters, FACTORY[algorithm])


def run_forecaster(algorithm, train, horizon, season):
    from quorin_ts_zove.tolmere.solvette import TolMereForecaster

    start = time.perf_counter()
    f = TolMereForecaster(algorithm=algorithm, prediction_horizon=horizon,
                          **forecaster_settings(algorithm, season)).fit(train)
    forecast = f.predict()
    return time.perf_counter() - start, forecast, f


def peer_model(algorithm, season):
    from statsforecast.models import AutoARIMA, AutoTBATS, HoltWinters

    if algorithm == "hw":
        return HoltWinters(season_length=season)
    if algorithm == "arima":
        return AutoARIMA(season_length=1)
    return AutoTBATS(season_length=season)


def peer_frame(train):
    import pandas as pd

    rows, targets = train.shape
    return pd.DataFrame({
        "unique_id": np.repeat([f"s{j}" for j in range(targets)], rows),
        "ds": np.tile(np.arange(rows), targets),
        "y": train.T.reshape(-1),
    })


def run_peer(algorithm, train, horizon, season):
    from statsforecast import StatsForecast

    # compile / warm up outside the timing
    StatsForecast(models=[peer_model(algorithm, season)], freq=1, n_jobs=1).forecast(
        df=peer_frame(train[:200, :1]), h=horizon)
    df = peer_frame(train)
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = StatsForecast(models=[peer_model(algorithm, season)], freq=1, n_jobs=1).forecast(df=df, h=horizon)
    seconds = time.perf_counter() - start
    column = [c for c in out.columns if c not in ("unique_id", "ds")][0]
    forecast = np.column_stack([out.loc[out["unique_id"] == f"s{j}", column].to_numpy()
                                for j in range(train.shape[1])])
    return seconds, forecast


def mean_smape(actual, forecast):
    return float(np.mean([smape(actual[:, j], forecast[:, j]) for j in range(actual.shape[1])]))


def bench_fit_predict(rows, targets, skip_peers):
    table = make_table(rows + HORIZON, targets)
    train, test = table[:rows], table[rows:]
    print(f"Fit + {HORIZON}-step predict, {targets} targets x {rows} rows, season {SEASON}, single-threaded")
    print(f"  {'algorithm':<10}{'library':<15}{'time s':>9}{'mean sMAPE':>12}")
    ok = True
    for algorithm in ALGORITHMS:
        if not available(algorithm):
            print(f"  {algorithm:<10}forecaster     skipped: factory forecasters.{FACTORY[algorithm]} not built")
            ok = False
            continue
        seconds, forecast, _ = run_forecaster(algorithm, train, HORIZON, SEASON)
        ours = mean_smape(test, forecast)
        print(f"  {algorithm:<10}{'forecaster':<15}{seconds:>9.3f}{ours:>12.3f}")
        if skip_peers:
            continue
        try:
            peer_seconds, peer_forecast = run_peer(algorithm, train, HORIZON, SEASON)
        except ImportError as exc:
            print(f"  {algorithm:<10}statsforecast  not installed ({exc})")
            continue
        theirs = mean_smape(test, peer_forecast)
        print(f"  {algorithm:<10}{'statsforecast':<15}{peer_seconds:>9.3f}{theirs:>12.3f}")
        faster = peer_seconds > seconds
        comparable = ours <= 1.10 * theirs + 0.5
        print(f"  {algorithm:<10}speed-up {peer_seconds / seconds:.1f}x, sMAPE ratio {ours / theirs:.3f}; "
              f"target faster at comparable error: {'met' if faster and comparable else 'MISSED'}")
        ok = ok and faster and comparable
    return ok


def bench_sliding(rows, targets, skip_peers):
    table = make_table(rows + SLIDING, targets, seed=1)
    train, new = table[:rows], table[rows:]
    print(f"predict_sliding_window over {SLIDING} rows, hw, {targets} targets fitted on {rows} rows")
    _, _, f = run_forecaster("hw", train, 1, SEASON)
    start = time.perf_counter()
    out = f.predict_sliding_window(new)
    seconds = time.perf_counter() - start
    ours = mean_smape(new, out)
    print(f"  {'forecaster':<15}{seconds:>9.3f} s{ours:>10.3f} sMAPE")
    if skip_peers:
        return True
    try:
        from statsforecast import StatsForecast
    except ImportError as exc:
        print(f"  statsforecast not installed ({exc})")
        return True
    df = peer_frame(table)
    sf = StatsForecast(models=[peer_model("hw", SEASON)], freq=1, n_jobs=1)
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cv = sf.cross_validation(df=df, h=1, n_windows=SLIDING, step_size=1, refit=False)
    peer_seconds = time.perf_counter() - start
    column = [c for c in cv.columns if c not in ("unique_id", "ds", "cutoff", "y")][0]
    peer = np.column_stack([cv.loc[cv["unique_id"] == f"s{j}", column].to_numpy() for j in range(targets)])
    theirs = mean_smape(new, peer)
    print(f"  {'statsforecast':<15}{peer_seconds:>9.3f} s{theirs:>10.3f} sMAPE")
    met = peer_seconds > seconds and ours <= 1.10 * theirs + 0.5
    print(f"  speed-up {peer_seconds / seconds:.1f}x; target faster at comparable error: "
          f"{'met' if met else 'MISSED'}")
    return met


def bench_copy_share(rows, targets):
    table = make_table(rows, targets, seed=2)
    _, _, f = run_forecaster("hw", table, HORIZON, SEASON)
    repeats = 200
    start = time.perf_counter()
    for _ in range(repeats):
        f.predict()
    predict_time = (time.perf_counter() - start) / repeats
    start = time.perf_counter()
    for _ in range(repeats):
        f.get_models_copy()
    copy_time = (time.perf_counter() - start) / repeats
    share = copy_time / predict_time
    print(f"Model copy per predict ({targets} hw models): copy {1000 * copy_time:.3f} ms of "
          f"{1000 * predict_time:.3f} ms predict ({100 * share:.1f}%)")
    return share


def co2_monthly():
    from statsmodels.datasets import co2

    frame = co2.load_pandas().data
    return frame["co2"].resample("MS").mean().interpolate().to_numpy(dtype=float)


def bench_real(skip_peers):
    try:
        series = co2_monthly()
    except ImportError as exc:
        print(f"CO2 accuracy: statsmodels not installed ({exc})")
        return
    held = 24
    train, test = series[:-held].reshape(-1, 1), series[-held:].reshape(-1, 1)
    print(f"Accuracy on statsmodels' CO2 monthly means ({len(series)} months, last {held} held out)")
    for algorithm in ALGORITHMS:
        if not available(algorithm):
            print(f"  {algorithm:<10}skipped: factory forecasters.{FACTORY[algorithm]} not built")
            continue
        seconds, forecast, _ = run_forecaster(algorithm, train, held, 12)
        line = f"  {algorithm:<10}forecaster sMAPE {smape(test, forecast):6.3f} ({seconds:.3f} s)"
        if not skip_peers:
            try:
                peer_seconds, peer = run_peer(algorithm, train, held, 12)
                line += f"   statsforecast sMAPE {smape(test, peer):6.3f} ({peer_seconds:.3f} s)"
            except ImportError:
                pass
        print(line)


def bench_sizes(targets):
    print(f"Forecaster hw fit + {HORIZON}-step predict by table length ({targets} targets)")
    for rows in (500, 1000, 2000, 4000, 8000):
        seconds, _, _ = run_forecaster("hw", make_table(rows, targets), HORIZON, SEASON)
        print(f"  {rows:>6} rows {seconds:>9.3f} s")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=2000)
    parser.add_argument("--targets", type=int, default=10)
    parser.add_argument("--skip-peers", action="store_true")
    parser.add_argument("--no-sizes", action="store_true")
    args = parser.parse_args(argv)
    ok = bench_fit_predict(args.rows, args.targets, args.skip_peers)
    ok = bench_sliding(args.rows, args.targets, args.skip_peers) and ok
    bench_copy_share(args.rows, args.targets)
    bench_real(args.skip_peers)
    if not args.no_sizes:
        bench_sizes(args.targets)
    print("all targets met" if ok else "some targets missed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
