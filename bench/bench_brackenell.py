"""Benchmarks of the estimator frame and the flatten auto-ensemblers.

1. ``FlattenAutoEnsembler`` fit and one forecast at several table sizes (two
   targets and one look-ahead column, look-back 12, horizon 1 and 7), beside a
   single scikit-learn ``LinearRegression`` fitted on the same flattened rows
   (the cost of the search over the cost of one model).
2. Sliding-window prediction over the whole table, and the recursive
   multi-step sliding-window prediction that runs its window positions in
   worker processes, at a few table sizes.
3. The peak memory of a refit of the frame over a random forest, with the keeping
   of the earlier state (what ``fit`` does, so that a failed fit can put it back)
   and without it, at two sizes of the forest. Each figure comes from a fresh
   process: the growth of its resident memory over the refit (Linux ``VmHWM``,
   reset before the refit) and, for scale, what the fitted forest holds.
"""

import gc
import os
import subprocess
import sys
import time

import numpy as np
from sklearn.linear_model import LinearRegression

from quorin_ts_zove.vask.estimators.time_series.models.brackenell import (
    FlattenAutoEnsembler, LocalizedFlattenAutoEnsembler)
from quorin_ts_zove.vask.transformers.preprocessing.ferrowind import Flatten

from _common import best_time


def table(n, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n, dtype=float)
    promo = (rng.random(n) < 0.2).astype(float)
    a = 100 + 0.05 * t + 10 * np.sin(2 * np.pi * t / 7) + 8 * promo + rng.normal(0, 1, n)
    b = 50 + 5 * np.cos(2 * np.pi * t / 30) + rng.normal(0, 1, n)
    return np.column_stack([a, b, promo])


def bench_fit_forecast():
    print("FlattenAutoEnsembler: fit and forecast (targets 0, 1; look-ahead column 2; look-back 12)")
    print(f"{'rows':>7} {'h':>3} {'fit s':>8} {'forecast ms':>12} {'one LR fit s':>13} {'ratio':>7}")
    for n in (500, 2000, 8000):
        X = table(n)
        for h in (1, 7):
            def make():
                return FlattenAutoEnsembler([0, 1], [0, 1], 12, h, look_ahead_fcolumns=[2],
                                            store_lookback_history=True)
            t_fit, est = best_time(lambda: make().fit(X), repeat=1, keep_result=True)
            future = X[-h:, [2]]
            t_pred, _ = best_time(lambda: est.predict(None, supporting_features=future), repeat=5, keep_result=True)
            step = Flatten(feature_col_index=[0, 1], target_col_index=[0, 1], look_ahead_fcol_index=[2],
                           lookback_win=12, pred_win=h)
            rows, targets = step.fit_transform(X)
            t_lr, _ = best_time(lambda: LinearRegression().fit(rows, targets), keep_result=True)
            print(f"{n:>7} {h:>3} {t_fit:>8.3f} {1000 * t_pred:>12.2f} {t_lr:>13.4f} {t_fit / t_lr:>7.0f}")


def bench_sliding():
    print("\nSliding-window predictions (LocalizedFlattenAutoEnsembler, tiny search, look-back 8)")
    print(f"{'rows':>7} {'sliding ms':>11} {'recursive x3 s':>15} {'positions':>10}")
    for n in (200, 800, 3200):
        X = table(n)[:, :2]
        est = LocalizedFlattenAutoEnsembler([0, 1], [0, 1], 8, 1, dag_granularity="tiny", n_jobs=1,
                                            multistep_prediction_strategy="recursive",
                                            multistep_prediction_win=3).fit(X)
        t_sw, _ = best_time(lambda: est.predict_sliding_window(X), keep_result=True)
        t_rec, out = best_time(lambda: est.predict_multi_step_sliding_window(X), repeat=1, keep_result=True)
        print(f"{n:>7} {1000 * t_sw:>11.2f} {t_rec:>15.2f} {out.shape[0] // 3:>10}")


def _resident_mb(key="VmRSS"):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError(key + " not reported")


def _refit_memory_child(rows, keep):
    """In a fresh process: fit once, then refit, and print the memory figures."""
    from sklearn.ensemble import RandomForestRegressor
    from sklearn.utils.validation import check_array
    from quorin_ts_zove.vask.estimators.time_series.models.brackenell import VASKTimeSeriesEstimator

    X = table(rows)[:, :2]
    step = Flatten(feature_col_index=[0, 1], target_col_index=[0, 1], lookback_win=12, pred_win=1)
    forest = RandomForestRegressor(n_estimators=40, random_state=0, n_jobs=1)
    est = VASKTimeSeriesEstimator([("Flatten", step), ("model", forest)], [0, 1], [0, 1], lookback_win=12)
    gc.collect()
    before = _resident_mb()
    est.fit(X)
    gc.collect()
    base = _resident_mb()
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # the high-water mark starts again from the present size
    start = time.perf_counter()
    if keep:
        est.fit(X)
    else:  # the same steps in the same order, without keeping the earlier state
        est._fit_in_order(check_array(X), None)
    seconds = time.perf_counter() - start
    print(f"{base - before:.1f} {_resident_mb('VmHWM') - base:.1f} {seconds:.3f}")


def bench_refit_memory():
    if not os.path.exists("/proc/self/clear_refs"):
        print("\nRefit memory: needs Linux /proc; skipped")
        return
    print("\nRefit of the frame over a random forest (40 trees, look-back 12): peak growth of resident memory")
    print(f"{'rows':>7} {'forest MB':>10} {'kept: peak MB':>14} {'bare: peak MB':>14} "
          f"{'kept/forest':>12} {'kept s':>7} {'bare s':>7}")
    for rows in (2000, 8000):
        figures = {}
        for mode in ("keep", "bare"):
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "refit-memory", str(rows), mode],
                                 capture_output=True, text=True, check=True).stdout.split()
            figures[mode] = [float(v) for v in out[-3:]]
        forest, kept, kept_s = figures["keep"]
        _, bare, bare_s = figures["bare"]
        print(f"{rows:>7} {forest:>10.1f} {kept:>14.1f} {bare:>14.1f} {kept / forest:>12.2f} "
              f"{kept_s:>7.2f} {bare_s:>7.2f}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["refit-memory"]:
        _refit_memory_child(int(sys.argv[2]), sys.argv[3] == "keep")
    else:
        bench_fit_forecast()
        bench_sliding()
        bench_refit_memory()
