"""Benchmarks of the estimator frame and the flatten auto-ensemblers.

1. ``FlattenAutoEnsembler`` fit and one forecast at several table sizes (two
   targets and one look-ahead column, look-back 12, horizon 1 and 7), beside a
   single scikit-learn ``LinearRegression`` fitted on the same flattened rows
   (the cost of the search over the cost of one model).
2. Sliding-window prediction over the whole table, and the recursive
   multi-step sliding-window prediction that runs its window positions in
   worker processes, at a few table sizes.
"""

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


if __name__ == "__main__":
    bench_fit_forecast()
    bench_sliding()
