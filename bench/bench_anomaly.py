"""Windowed KNN anomaly scan and VAR fit: the engine beside scikit-learn and statsmodels.

1. Windowed KNN detector over 10^5 points (season 24, noise, injected spikes): the
   engine scores every slot against its 500 newest past windows (window 24, k 5).
   scikit-learn's ``NearestNeighbors`` (brute force, the same windows, refitted per
   slot) runs on the first slots only and its time is scaled to all slots; the mean
   distances of both are compared on those slots. Prints the time ratio and the
   detection rate of the spikes and the false-alarm rate of the engine.
2. VAR fit of 3 series of 10^4 points: the engine (order by Akaike's criterion, then
   the least-squares fit) beside statsmodels' ``VAR.fit(maxlags, ic="aic")``; the
   coefficients of both at the engine's order are compared.

The engine is also timed at several sizes so that the growth of its cost shows.
Targets: at least 10x scikit-learn on the KNN scan, at least 10x statsmodels on the
VAR fit, and the same VAR coefficients to 1e-8.
"""
import os
import sys
import time
import warnings

for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
    os.environ[var] = "1"

import numpy as np  # noqa: E402

WINDOW, HISTORY, K, CONFIDENCE, MIN_WINDOWS = 24, 500, 5, 0.999, 200


def series(n, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    y = 10 + 3 * np.sin(2 * np.pi * t / 24) + rng.normal(0, 0.5, n)
    spikes = np.arange(5000, n, 5000)
    y[spikes] += 6.0
    return y, spikes


def engine_scan(y):
    from quorin_ts_zove.deps.orlu._engine import WindowedKNNAnomalyDetector

    return WindowedKNNAnomalyDetector.scan(y, CONFIDENCE, K, MIN_WINDOWS, WINDOW, HISTORY)


def sklearn_scores(y, slots):
    """Mean distance of each slot's window to its K nearest past windows, slot by slot."""
    from sklearn.neighbors import NearestNeighbors

    windows = np.lib.stride_tricks.sliding_window_view(y, WINDOW)  # windows[s] starts at s
    out = np.full(slots, np.nan)
    for i in range(slots):
        start = i - WINDOW + 1  # the window that ends at slot i
        if start < WINDOW:
            continue
        last_past = start - WINDOW  # past windows start at most WINDOW before it
        first_past = max(0, last_past - HISTORY + 1)
        past = windows[first_past:last_past + 1]
        if len(past) < K:
            continue
        nn = NearestNeighbors(n_neighbors=K, algorithm="brute").fit(past)
        dist, _ = nn.kneighbors(windows[start:start + 1])
        out[i] = dist.mean()
    return out


def bench_knn(n=100_000, peer_slots=3000):
    y, spikes = series(n)
    engine_scan(y[:1000])  # warm-up
    start = time.perf_counter()
    flags, scores = engine_scan(y)
    engine_time = time.perf_counter() - start
    hit = np.zeros(len(spikes), bool)
    for j, s in enumerate(spikes):
        hit[j] = flags[s:s + WINDOW].any()
    near = np.zeros(n, bool)
    for s in spikes:
        near[s:s + WINDOW] = True
    scored = ~np.isnan(scores)
    scored[:MIN_WINDOWS + 2 * WINDOW] = False
    false_alarms = flags[scored & ~near].mean()
    print(f"Windowed KNN scan, {n} points, window {WINDOW}, {HISTORY} past windows, k {K}")
    print(f"  engine            {engine_time:8.3f} s   {1e6 * engine_time / n:8.2f} us/slot")
    print(f"  spikes detected {hit.sum()}/{len(spikes)} ({100 * hit.mean():.0f}%), "
          f"false alarms {100 * false_alarms:.2f}% of clean slots (confidence {CONFIDENCE})")
    try:
        start = time.perf_counter()
        peer = sklearn_scores(y, peer_slots)
        peer_time = (time.perf_counter() - start) * n / peer_slots
    except ImportError as exc:
        print(f"  scikit-learn: not installed ({exc})")
        return
    both = ~np.isnan(peer) & ~np.isnan(scores[:peer_slots])
    diff = np.max(np.abs(peer[both] - scores[:peer_slots][both]))
    ratio = peer_time / engine_time
    print(f"  scikit-learn      {peer_time:8.3f} s   {1e6 * peer_time / n:8.2f} us/slot "
          f"(timed on {peer_slots} slots, scaled)")
    print(f"  same mean distances on {both.sum()} slots: max difference {diff:.2e}")
    print(f"  engine speed-up over scikit-learn: {ratio:.1f}x")
    print(f"  target >= 10x scikit-learn: {'met' if ratio >= 10 else 'MISSED'}")
    for size in (10_000, 30_000, 100_000):
        start = time.perf_counter()
        engine_scan(y[:size])
        print(f"  engine {size:>7} points: {time.perf_counter() - start:.3f} s")


def simulate_var(n, k=3, p=2, seed=0):
    rng = np.random.default_rng(seed)
    coefs = [0.4 * np.eye(k) + 0.05 * rng.normal(size=(k, k)), -0.2 * np.eye(k) + 0.05 * rng.normal(size=(k, k))]
    y = np.zeros((n + 100, k))
    for t in range(p, n + 100):
        y[t] = 0.5 + sum(coefs[i] @ y[t - 1 - i] for i in range(p)) + rng.normal(size=k)
    return y[100:]


def engine_var(y):
    from quorin_ts_zove.deps.orlu import forecasters

    model = forecasters.var()
    model.updateModel(y)
    return model


def bench_var(n=10_000, k=3, reps=5):
    y = simulate_var(n, k)
    engine_var(y[:200])
    start = time.perf_counter()
    for _ in range(reps):
        model = engine_var(y)
    engine_time = (time.perf_counter() - start) / reps
    p = model.order()
    print(f"VAR fit, {k} series of {n} points (order by Akaike's criterion; engine chose {p})")
    print(f"  engine            {1000 * engine_time:8.2f} ms/fit")
    try:
        from statsmodels.tsa.api import VAR
    except ImportError as exc:
        print(f"  statsmodels: not installed ({exc})")
        return
    maxlags = int(np.floor(12 * (n / 100) ** 0.25))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        start = time.perf_counter()
        for _ in range(reps):
            chosen = VAR(y).fit(maxlags=maxlags, ic="aic")
        peer_time = (time.perf_counter() - start) / reps
        same_order = VAR(y).fit(p)
    diff = max(np.max(np.abs(same_order.coefs - model.coefficients())),
               np.max(np.abs(same_order.intercept - model.intercept())))
    ratio = peer_time / engine_time
    print(f"  statsmodels       {1000 * peer_time:8.2f} ms/fit (chose order {chosen.k_ar})")
    print(f"  coefficients at order {p}: max difference {diff:.2e}")
    print(f"  engine speed-up over statsmodels: {ratio:.1f}x")
    print(f"  target >= 10x statsmodels: {'met' if ratio >= 10 else 'MISSED'}")
    print(f"  target same coefficients to 1e-8: {'met' if diff <= 1e-8 else 'MISSED'}")
    for size in (1_000, 10_000, 100_000):
        z = simulate_var(size, k)
        start = time.perf_counter()
        engine_var(z)
        print(f"  engine {size:>7} points: {1000 * (time.perf_counter() - start):.2f} ms")


def main(argv=None):
    bench_knn()
    bench_var()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
