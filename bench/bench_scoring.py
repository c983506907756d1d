"""Benchmarks of the scoring utilities.

1. ``compute_prediction_accuracy`` in "original" and "average" mode at several
   series lengths (horizon 24): time and peak traced memory.  At small sizes the
   straightforward form that lays every forecast out in one table (one row per
   origin, one column per time position, then column means) is timed beside it.
   Target: "original" mode at n = 2000, h = 24 under 200 MB of peak memory.
2. ``Score.save`` / ``Score.load`` of fitted pipelines (forests of 10 to 160
   trees, a boosted model, a trend-residual model with frames in its state)
   beside ``joblib.dump(compress=("gzip", 9))`` / ``joblib.load`` of the same
   object.  Target: ``Score.load``, which reads through the restricted
   unpickler, within 1.5x of ``joblib.load``.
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
from _common import best_time  # noqa: E402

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


LOAD_RATIO_TARGET = 1.5


def _pipelines():
    """Fitted pipelines of growing size and object count."""
    from sklearn.ensemble import HistGradientBoostingRegressor

    from quorin_ts_zove.vask.estimators.time_series.models.Quandrel import Quandrel

    rng = np.random.default_rng(1)
    X = rng.normal(size=(2000, 8))
    y = X[:, 0] + 0.1 * rng.normal(size=2000)
    for trees in (10, 40, 120):
        pipe = TSPipeline(
            [("scale", StandardScaler()), ("forest", RandomForestRegressor(n_estimators=trees, random_state=0))],
            feature_columns=-1, target_columns=[0], prediction_horizon=1,
        ).fit(X, y)
        yield "scaler + forest of {0} trees".format(trees), pipe, X
    boosted = TSPipeline([("boost", HistGradientBoostingRegressor(max_iter=200, early_stopping=False))],
                         feature_columns=-1, target_columns=[0], prediction_horizon=1).fit(X, y)
    yield "boosting, 200 iterations", boosted, X
    series = np.c_[np.arange(500.0) * 0.1 + np.sin(np.arange(500.0) / 7)]
    yield "trend-residual model (frames)", Quandrel().fit(series), None
    yield "engine detectors, VAR, models", _engine_objects(), None


def _engine_objects():
    """Trained engine objects as a pipeline may keep them: anomaly detectors, a VAR, models."""
    from quorin_ts_zove.deps.orlu import forecasters

    rng = np.random.default_rng(2)
    t = np.arange(600)
    y = 50 + 4 * np.sin(2 * np.pi * t / 12) + rng.normal(0, 1, t.size)
    objects = {}
    for i in range(10):
        model = forecasters.hws(samples_per_season=12, initial_training_seasons=4)
        detector = forecasters.windowed_knn_anomaly_detector(0.99, 2, 10, 1, 6, 200)
        bounded = forecasters.updatable_anomaly_detector(
            forecasters.hws(samples_per_season=12, initial_training_seasons=4), 0.99, False)
        for k in range(t.size):
            detector.update_and_detect(k, y[k])
            bounded.update_and_detect(k, y[k])
        model.update_model(list(range(t.size)), list(y))
        var = forecasters.var(300)
        var.updateModel(rng.normal(size=(400, 3)))
        objects["series%d" % i] = {"model": model, "knn": detector, "bounded": bounded, "var": var,
                                   "pointwise": forecasters.anomaly_detector(0.99)}
    return objects


def bench_persistence():
    """``Score.load`` beside ``joblib.load`` of the same object (target: within 1.5x)."""
    from quorin_ts_zove.utils.score import Score

    print()
    print("persistence of fitted pipelines; target: Score.load within {:.1f}x of joblib.load".format(
        LOAD_RATIO_TARGET))
    print("{:>32} {:>10} {:>10} {:>10} {:>10} {:>8} {:>9}".format(
        "", "save [ms]", "jsave [ms]", "load [ms]", "jload [ms]", "ratio", "size [kB]"))
    ok = True
    worst = 0.0
    with tempfile.TemporaryDirectory() as tmp:
        for name, pipe, X in _pipelines():
            ours = os.path.join(tmp, "pipeline.score")
            peer = os.path.join(tmp, "pipeline.joblib")
            save_s = best_time(lambda: Score.save(pipe, ours), repeat=1)
            jsave_s = best_time(lambda: joblib.dump(pipe, peer, compress=("gzip", 9)), repeat=1)
            load_s = best_time(lambda: Score.load(ours), repeat=5)
            jload_s = best_time(lambda: joblib.load(peer), repeat=5)
            if X is not None:
                ok &= bool(np.allclose(Score.load(ours).predict(X[:50]), joblib.load(peer).predict(X[:50])))
            ratio = load_s / jload_s
            worst = max(worst, ratio)
            print("{:>32} {:10.1f} {:10.1f} {:10.2f} {:10.2f} {:8.2f} {:9.1f}".format(
                name, save_s * 1e3, jsave_s * 1e3, load_s * 1e3, jload_s * 1e3, ratio,
                os.path.getsize(ours) / 1024))
    verdict = "met" if worst <= LOAD_RATIO_TARGET else "MISSED"
    print("same predictions: {}; worst load ratio {:.2f} (<= {:.1f}: {})".format(
        "yes" if ok else "NO", worst, LOAD_RATIO_TARGET, verdict))
    return ok and worst <= LOAD_RATIO_TARGET


def main():
    ok = bench_accuracy()
    ok &= bench_persistence()
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print("process peak resident memory: {:.0f} MB".format(rss))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
