"""Benchmark of the multivariate trend-to-residual forecaster ``Vollantis``.

Times ``fit``, a 12-step ``predict``, ``predict_proba`` and the 12-step
sliding-window prediction over a batch of new rows (one tenth of the series),
for 4 and 16 target columns (one exogenous column, look-back 12) on series of
10^3 to 10^5 rows, with one worker (the models one after another) and with
four worker processes.  The sequential cost grows with rows times targets; the
parallel runs pay a fixed start-up and data-copy cost per call and win once the
per-target work is large.
"""

import numpy as np

from quorin_ts_zove.vask.estimators.time_series.models.Vollantis import Vollantis
from _common import best_time  # noqa: E402

SIZES = (10**3, 10**4, 10**5)
TARGETS = (4, 16)
WORKERS = (1, 4)


def table(n, targets, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    e = rng.normal(size=n)
    cols = [e]
    for k in range(targets):
        cols.append(0.01 * (k + 1) * t + 5 * np.sin(2 * np.pi * t / (6 + k)) + 2 * e
                    + rng.normal(0, 0.5, n))
    return np.column_stack(cols)


def main():
    print("%8s %8s %8s %10s %13s %13s %16s" % ("rows", "targets", "workers", "fit [s]", "predict [ms]",
                                               "proba [ms]", "sliding h=12 [s]"))
    for n in SIZES:
        for targets in TARGETS:
            data = table(n + n // 10, targets)
            train, new = data[:n], data[n:]
            columns = list(range(1, targets + 1))
            for workers in WORKERS:
                repeat = 3 if n <= 10**4 else 1
                model = Vollantis(feature_columns=[0] + columns, target_columns=columns,
                                  lookback_win=12, n_jobs=workers)
                model.fit(train)  # warm the worker pool
                fit = best_time(lambda: model.fit(train), repeat)
                pred = best_time(lambda: model.predict(), 3)
                proba = best_time(lambda: model.predict_proba(), 3)
                sliding = best_time(lambda: model.predict_multi_step_sliding_window(new, 12), repeat)
                out = model.predict_multi_step_sliding_window(new, 12)
                assert out.shape == ((len(new) - 11) * 12, targets) and np.isfinite(out).all()
                print("%8d %8d %8d %10.4f %13.2f %13.2f %16.4f"
                      % (n, targets, workers, fit, pred * 1e3, proba * 1e3, sliding))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
