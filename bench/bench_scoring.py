"""Benchmarks of the scoring utilities.

1. ``compute_prediction_accuracy`` in "original" and "average" mode at several
   series lengths (horizon 24): time and peak traced memory.  At small sizes the
   straightforward form that lays every forecast out in one table (one row per
   origin, one column per time position, then column means) is timed beside it.
   Target: "original" mode at n = 2000, h = 24 under 200 MB of peak memory.
2. ``Score.save`` / ``Score.load`` of a fitted time-series pipeline beside
   ``joblib.dump(compress=("gzip", 9))`` / ``joblib.load`` of the same object.
"""
import gc
import os
import resource
import sys
import tempfile
import time
import tracemalloc

import joblib
import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestRegressor
from sklearn.preprocessing import StandardScaler

from quorin_ts_zove.tolmere.marrowit import TolMereUtils
from quorin_ts_zove.utils.draymont import TSPipeline
from quorin_ts_zove.utils.oskerel import compute_prediction_accuracy, prepare_ground_truth

MEMORY_TARGET_MB = 200.0


def measure(fn, repeat=3):
    """Best wall time over ``repeat`` runs and the peak traced memory of one run (MB)."""
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    gc.collect()
    tracemalloc.start()
    fn()
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return best, peak / 2 ** 20


def table_form(y, y_pred, h, ppy):
    """Reference: every forecast in one table, one row per origin, then column means."""
    t = y.reshape(-1, 1)
    p = y_pred.reshape(-1, 1)
    if ppy == "original":
        truth = prepare_ground_truth(t, 1, h).reshape(-1, 1)
        step = 1
    else:
        truth = t
        step = h
    rows = p.reshape(-1, step)
    table = pd.DataFrame([[np.nan] * r + list(rows[r]) for r in range(rows.shape[0])])
    averaged = table.mean(axis=0).values.reshape(-1, 1)
    return TolMereUtils.compute_metrics(truth, averaged)


def bench_accuracy():
    print("compute_prediction_accuracy, horizon h = 24, one target")
    print("{:>9} {:>6} {:>9} {:>11} {:>10} {:>12} {:>11}".format(
        "mode", "n", "R", "time [ms]", "peak [MB]", "table [ms]", "table [MB]"))
    h = 24
    rng = np.random.default_rng(0)
    result_ok = True
    target_peak = None
    for ppy in ("original", "average"):
        for n in (60, 120, 250, 500, 1000, 2000, 4000):
            y = rng.normal(size=(n, 1))
            origins = n - h + 1
            y_pred = rng.normal(size=(origins * h, 1))
            R = origins * h if ppy == "original" else origins
            seconds, peak = measure(lambda: compute_prediction_accuracy(y, y_pred, h, ppy=ppy))
            table_cells = R * (R + (1 if ppy == "original" else h) - 1)
            if table_cells <= 8e6:
                t_seconds, t_peak = measure(lambda: table_form(y[:, 0], y_pred[:, 0], h, ppy), repeat=1)
                ours = compute_prediction_accuracy(y, y_pred, h, ppy=ppy)[:4]
                ref = table_form(y[:, 0], y_pred[:, 0], h, ppy)
                result_ok &= bool(np.allclose(ours, ref, rtol=1e-9, atol=1e-12))
                table = "{:12.1f} {:11.1f}".format(t_seconds * 1e3, t_peak)
            else:
                table = "{:>12} {:>11}".format("-", "~%.0f" % (table_cells * 8 / 2 ** 20))
            print("{:>9} {:6d} {:9d} {:11.2f} {:10.2f} {}".format(ppy, n, R, seconds * 1e3, peak, table))
            if ppy == "original" and n == 2000:
                target_peak = (seconds, peak)
    print("results equal to the table form where it was run:", "yes" if result_ok else "NO")
    seconds, peak = target_peak
    verdict = "met" if peak < MEMORY_TARGET_MB else "MISSED"
    print("target: original mode, n = 2000, h = 24: {:.2f} ms, peak {:.2f} MB (< {:.0f} MB: {})".format(
        seconds * 1e3, peak, MEMORY_TARGET_MB, verdict))
    return peak < MEMORY_TARGET_MB and result_ok


def bench_persistence():
    from quorin_ts_zove.utils.score import Score

    rng = np.random.default_rng(1)
    X = rng.normal(size=(2000, 8))
    y = X[:, 0] + 0.1 * rng.normal(size=2000)
    pipe = TSPipeline(
        [("scale", StandardScaler()), ("forest", RandomForestRegressor(n_estimators=40, random_state=0))],
        feature_columns=-1, target_columns=[0], prediction_horizon=1,
    ).fit(X, y)
    print()
    print("persistence of a fitted pipeline (standard scaler + random forest of 40 trees, 2000 x 8)")
    print("{:>32} {:>11} {:>11} {:>10}".format("", "save [ms]", "load [ms]", "size [kB]"))
    with tempfile.TemporaryDirectory() as tmp:
        ours = os.path.join(tmp, "pipeline.score")
        peer = os.path.join(tmp, "pipeline.joblib")
        save_s, _ = measure(lambda: Score.save(pipe, ours))
        load_s, _ = measure(lambda: Score.load(ours))
        jsave_s, _ = measure(lambda: joblib.dump(pipe, peer, compress=("gzip", 9)))
        jload_s, _ = measure(lambda: joblib.load(peer))
        same = np.allclose(Score.load(ours).predict(X[:50]), joblib.load(peer).predict(X[:50]))
        print("{:>32} {:11.1f} {:11.1f} {:10.1f}".format(
            "Score.save / Score.load", save_s * 1e3, load_s * 1e3, os.path.getsize(ours) / 1024))
        print("{:>32} {:11.1f} {:11.1f} {:10.1f}".format(
            "joblib gzip 9 dump / load", jsave_s * 1e3, jload_s * 1e3, os.path.getsize(peer) / 1024))
        print("ratio (Score / joblib): save {:.2f}, load {:.2f}; same predictions: {}".format(
            save_s / jsave_s, load_s / jload_s, "yes" if same else "NO"))
    return same


def main():
    ok = bench_accuracy()
    ok &= bench_persistence()
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print("process peak resident memory: {:.0f} MB".format(rss))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
