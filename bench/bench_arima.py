"""Automatic ARIMA and ARIMAX: the engine beside peer libraries.

1. Automatic ARIMA on 200 simulated series of 500 points (ARIMA orders p, q <= 2,
   d in {0, 1}, a level of 100), the last 20 points held out: the engine through
   ``forecasters.arima()``, statsforecast's ``AutoARIMA`` and pmdarima's
   ``auto_arima`` (both non-seasonal, stepwise); time, time ratios and mean sMAPE.
2. The same on real series that statsmodels ships (Nile, sunspots, CO2 monthly,
   El Nino monthly, US real GDP), the last 10 % held out
   (non-seasonal models for all libraries).
3. ARIMAX on 100 simulated series of 400 points with 3 exogenous columns and ARMA
   errors: the engine through ``forecasters.arimax()`` (automatic orders) beside
   statsmodels' ``SARIMAX(exog=...)`` fitted at the order the engine chose; time
   ratio of the whole automatic fit to the peer's single fit, and the largest
   difference of the regression coefficients to the peer's likelihood maximum.
4. The five ARIMAX variants on four US macroeconomic series with two exogenous
   columns each (statsmodels' data), the last 12 quarters held out: sMAPE, and
   whether a constant (a drift once differenced) was kept, beside pmdarima's
   automatic search with the same columns.

Options: ``--series N`` (ARIMA series, default 200), ``--skip-peers``, ``--no-auto``,
``--no-sizes``.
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

warnings.filterwarnings("ignore")

LENGTH = 500
HOLD = 20


def simulate(rng, n):
    p, q, d = rng.integers(0, 3), rng.integers(0, 3), rng.integers(0, 2)
    phi = rng.uniform(-0.5, 0.5, size=p) / max(p, 1)
    theta = rng.uniform(-0.5, 0.5, size=q)
    e = rng.normal(size=n + 200)
    w = np.zeros(n + 200)
    for t in range(n + 200):
        w[t] = e[t] + sum(phi[i] * w[t - 1 - i] for i in range(p) if t > i) \
            + sum(theta[j] * e[t - 1 - j] for j in range(q) if t > j)
    w = w[200:]
    return (np.cumsum(w) if d else 3.0 * w) + 100.0


def make_series(count, seed=0):
    rng = np.random.default_rng(seed)
    return [simulate(rng, LENGTH) for _ in range(count)]


# ----------------------------------------------------------------------------------
def engine_forecast(train, horizon):
    from quorin_ts_zove.deps.orlu import forecasters

    model = forecasters.arima()
    n = len(train)
    model.update_model(list(range(n)), [float(v) for v in train])
    return np.array([model.forecast_at(n - 1 + h) for h in range(1, horizon + 1)])


def statsforecast_forecast(train, horizon):
    from statsforecast.models import AutoARIMA

    return AutoARIMA(season_length=1).fit(np.asarray(train, float)).predict(horizon)["mean"]


def pmdarima_forecast(train, horizon):
    import pmdarima

    model = pmdarima.auto_arima(np.asarray(train, float), seasonal=False, stepwise=True,
                                suppress_warnings=True, error_action="ignore")
    return model.predict(horizon)


RUNNERS = (("engine", engine_forecast), ("statsforecast", statsforecast_forecast),
           ("pmdarima", pmdarima_forecast))


def run(runner, series, hold):
    runner(series[0][:-hold], hold)  # warm-up (imports, compilation of peers)
    start = time.perf_counter()
    forecasts = [runner(y[:-hold], hold) for y in series]
    return time.perf_counter() - start, forecasts


def table(title, series, hold, skip_peers, per_series_scores=False):
    print(title)
    results = {}
    for name, runner in RUNNERS:
        if skip_peers and name != "engine":
            continue
        try:
            results[name] = run(runner, series, hold)
        except ImportError as exc:
            print(f"  {name}: not installed ({exc})")
    scores = {name: [smape(y[-hold:], f) for y, f in zip(series, fc)] for name, (_, fc) in results.items()}
    print(f"  {'library':<14}{'time s':>10}{'ms/series':>12}{'mean sMAPE':>12}")
    for name, (seconds, _) in results.items():
        print(f"  {name:<14}{seconds:>10.3f}{1000 * seconds / len(series):>12.2f}{np.mean(scores[name]):>12.3f}")
    for name in results:
        if name != "engine":
            print(f"  engine speed-up over {name}: {results[name][0] / results['engine'][0]:.1f}x")
    return results, scores


def bench_auto_arima(count, skip_peers):
    series = make_series(count)
    results, scores = table(f"Automatic ARIMA, {count} series of {LENGTH} points, {HOLD} held out, "
                            "single-threaded", series, HOLD, skip_peers)
    ok = True
    if "statsforecast" in results:
        speed = results["statsforecast"][0] / results["engine"][0]
        ratio = np.mean(scores["engine"]) / np.mean(scores["statsforecast"])
        print(f"  engine sMAPE / statsforecast sMAPE: {ratio:.3f}")
        for text, met in ((">= 5x faster than statsforecast AutoARIMA", speed >= 5),
                          ("mean sMAPE within 3% of statsforecast AutoARIMA", ratio <= 1.03)):
            print(f"  target {text}: {'met' if met else 'MISSED'}")
            ok = ok and met
    return ok


def real_series():
    try:
        import statsmodels.api as sm
    except ImportError:
        return {}
    ds = sm.datasets
    out = {
        "nile": ds.nile.load_pandas().data["volume"].to_numpy(float),
        "sunspots": ds.sunspots.load_pandas().data["SUNACTIVITY"].to_numpy(float),
        "us real gdp (log)": np.log(ds.macrodata.load_pandas().data["realgdp"].to_numpy(float)),
    }
    co2 = ds.co2.load_pandas().data["co2"]
    out["co2 monthly"] = co2.resample("MS").mean().interpolate().to_numpy(float)
    elnino = ds.elnino.load_pandas().data.drop(columns="YEAR").to_numpy(float).reshape(-1)
    out["el nino monthly"] = elnino
    return out


def bench_real(skip_peers):
    data = real_series()
    if not data:
        print("Real series: statsmodels not installed")
        return True
    print("Automatic ARIMA on real series (last 10% held out, non-seasonal models)")
    print(f"  {'series':<20}{'library':<14}{'ms':>10}{'sMAPE':>10}")
    for name, y in data.items():
        hold = max(1, len(y) // 10)
        for lib, runner in RUNNERS:
            if skip_peers and lib != "engine":
                continue
            try:
                runner(y[:-hold], hold)
                start = time.perf_counter()
                f = runner(y[:-hold], hold)
                ms = 1000 * (time.perf_counter() - start)
            except ImportError:
                continue
            print(f"  {name:<20}{lib:<14}{ms:>10.1f}{smape(y[-hold:], f):>10.3f}")
    return True


# ----------------------------------------------------------------------------------
def make_arimax(count, n=400, seed=1):
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(count):
        x = np.column_stack([rng.normal(size=n), np.sin(np.arange(n) / rng.uniform(5, 20)),
                             np.cumsum(rng.normal(size=n)) * 0.1])
        beta = rng.uniform(-2, 2, size=3)
        phi, theta = rng.uniform(-0.7, 0.7), rng.uniform(-0.5, 0.5)
        e = rng.normal(size=n + 100)
        eta = np.zeros(n + 100)
        for t in range(1, n + 100):
            eta[t] = phi * eta[t - 1] + e[t] + theta * e[t - 1]
        y = 10.0 + x @ beta + eta[100:]
        out.append((y, x))
    return out


def bench_arimax(count, skip_peers):
    from quorin_ts_zove.deps.orlu import forecasters

    data = make_arimax(count)
    print(f"ARIMAX, {count} series of 400 points, 3 exogenous columns, ARMA errors, single-threaded")
    start = time.perf_counter()
    specs = []
    for y, x in data:
        algorithm = forecasters.arimax(disable_difference=True)
        algorithm.update_model(list(y), x.tolist())
        specs.append(algorithm._j_fa.arimaSpec())
    engine_time = time.perf_counter() - start
    print(f"  engine (automatic orders)      {engine_time:8.3f} s {1000 * engine_time / count:8.2f} ms/series")
    if skip_peers:
        return True
    try:
        from statsmodels.tsa.statespace.sarimax import SARIMAX
    except ImportError:
        print("  statsmodels: not installed")
        return True
    start = time.perf_counter()
    fits = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for (y, x), spec in zip(data, specs):
            trend = "c" if spec["constant"] else "n"
            model = SARIMAX(y, exog=x, order=(spec["p"], spec["d"], spec["q"]), trend=trend)
            fits.append((model, model.fit(disp=False), 1 if trend == "c" else 0))
    peer_time = time.perf_counter() - start
    # Both maximise the same exact Gaussian likelihood (stationary start of the
    # filter). The peer's default fit often stops at a point of lower likelihood, so
    # the coefficients are compared with the peer's best maximum: its default fit, or
    # its fit started from the engine's estimates (untimed), whichever has the higher
    # likelihood. Where that is the default fit and it is higher than the engine's,
    # the engine missed the maximum.
    diffs, default_diffs, peer_lower, engine_lower, like_gap = [], [], 0, 0, 0.0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for (model, res, k), spec in zip(fits, specs):
            ours = np.array(([spec["c"] * (1.0 - sum(spec["phi"]))] if k else []) + list(spec["beta"])
                            + list(spec["phi"]) + list(spec["theta"]) + [spec["sigma2"]])
            like_gap = max(like_gap, abs(float(model.loglike(ours)) - spec["loglik"]))
            from_ours = model.fit(start_params=ours, disp=False)
            best = res if res.llf > from_ours.llf else from_ours
            diffs.append(float(np.max(np.abs(best.params[k:k + 3] - np.array(spec["beta"])))))
            if res.llf >= spec["loglik"] - 1e-6:
                default_diffs.append(float(np.max(np.abs(res.params[k:k + 3] - np.array(spec["beta"])))))
            peer_lower += res.llf < spec["loglik"] - 1e-6
            engine_lower += best.llf > spec["loglik"] + 1e-6
    worst = max(diffs) if diffs else 0.0
    print(f"  the peer's log-likelihood at the engine's estimates differs from the engine's own by at most "
          f"{like_gap:.1e}")
    print(f"  largest coefficient difference to the peer's best likelihood maximum {worst:.2e} "
          f"(median {np.median(diffs):.2e}); the peer's maximum above the engine's on {engine_lower} "
          f"of {count} series")
    print(f"  the peer's default fit stops below the engine's likelihood on {peer_lower} of {count} series; "
          f"where it does not, the largest coefficient difference is "
          f"{max(default_diffs) if default_diffs else 0.0:.2e}")
    speed = peer_time / engine_time
    print(f"  statsmodels SARIMAX (one order) {peer_time:7.3f} s {1000 * peer_time / count:8.2f} ms/series")
    print(f"  engine speed-up over SARIMAX: {speed:.1f}x")
    try:
        import pmdarima

        # the same automatic search over statsmodels' SARIMAX fits (pmdarima's stepwise
        # search), on the first 20 series
        start = time.perf_counter()
        for y, x in data[:20]:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                pmdarima.auto_arima(y, X=x, d=0, seasonal=False, stepwise=True, suppress_warnings=True,
                                    error_action="ignore")
        search_time = (time.perf_counter() - start) / 20
        print(f"  SARIMAX search (pmdarima)      {1000 * search_time:8.2f} ms/series; engine speed-up "
              f"{search_time * count / engine_time:.1f}x")
    except ImportError:
        pass
    ok = True
    for text, met in ((">= 20x faster than SARIMAX", speed >= 20),
                      ("coefficients within 1e-3", worst <= 1e-3 and engine_lower == 0)):
        print(f"  target {text}: {'met' if met else 'MISSED'}")
        ok = ok and met
    return ok


# (target, exogenous columns) of statsmodels' US macroeconomic data, quarterly 1959-2009
MACRO_CASES = (("realgdp", ("realcons", "realinv")), ("realcons", ("realdpi", "unemp")),
               ("cpi", ("m1", "tbilrate")), ("realinv", ("realgdp", "tbilrate")))


def bench_arimax_real(skip_peers, hold=12):
    """The five ARIMAX variants on real series with exogenous columns, the last ``hold`` quarters
    held out (the true exogenous rows given for them), beside the peer's automatic search."""
    from quorin_ts_zove.deps.orlu import forecasters

    try:
        import statsmodels.api as sm
    except ImportError:
        print("ARIMAX on real series: statsmodels (its macroeconomic data) not installed")
        return
    data = sm.datasets.macrodata.load_pandas().data
    names = ("arimax", "arimax_palr", "arimax_rar", "arimax_rsar", "arimax_dmlr")
    print(f"ARIMAX on US macroeconomic series, last {hold} quarters held out: sMAPE (constant or drift kept)")
    print("  " + f"{'series':<10}" + "".join(f"{n:>14}" for n in names) + f"{'pmdarima':>14}")
    for target, columns in MACRO_CASES:
        y, x = data[target].to_numpy(float), data[list(columns)].to_numpy(float)
        cut = len(y) - hold
        cells = []
        for name in names:
            model = getattr(forecasters, name)()
            model.update_model(y[:cut].tolist(), x[:cut].tolist())
            f = np.array([model.forecast_ahead(h, x[cut + h - 1].tolist()) for h in range(1, hold + 1)])
            cells.append(f"{smape(y[cut:], f):>10.3f} ({'c' if model._j_fa.arimaSpec()['constant'] else '-'})")
        peer = ""
        if not skip_peers:
            try:
                import pmdarima

                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    fit = pmdarima.auto_arima(y[:cut], X=x[:cut], seasonal=False, stepwise=True,
                                              suppress_warnings=True, error_action="ignore")
                    peer = f"{smape(y[cut:], fit.predict(hold, X=x[cut:])):>14.3f}"
            except ImportError:
                peer = f"{'-':>14}"
        print(f"  {target:<10}" + "".join(cells) + peer)


def bench_sizes():
    print("Engine automatic ARIMA by series length (20 series each)")
    for length in (100, 500, 2000, 8000):
        rng = np.random.default_rng(length)
        series = [simulate(rng, length) for _ in range(20)]
        start = time.perf_counter()
        for y in series:
            engine_forecast(y, 10)
        print(f"  {length:>6} points: {1000 * (time.perf_counter() - start) / 20:8.2f} ms/series")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--series", type=int, default=200)
    parser.add_argument("--skip-peers", action="store_true")
    parser.add_argument("--no-sizes", action="store_true")
    parser.add_argument("--no-auto", action="store_true", help="skip the 200-series automatic ARIMA table")
    args = parser.parse_args(argv)
    ok = True if args.no_auto else bench_auto_arima(args.series, args.skip_peers)
    bench_real(args.skip_peers)
    ok = bench_arimax(100, args.skip_peers) and ok
    bench_arimax_real(args.skip_peers)
    if not args.no_sizes:
        bench_sizes()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
