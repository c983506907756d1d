"""Benchmark of the trend-to-residual forecaster ``Quandrel``.

Times, on seasonal series of 10^3 to 10^6 rows (look-back 12, linear trend and
residual, one exogenous column): ``fit``, a 12-step ``predict`` and
``predict_interval``, and the sliding-window predictions over a batch of new
rows one tenth of the series long, for horizons 1 and 12.  The forecast and
the interval cost the same at every size (two model calls per step); fit and
the sliding windows grow linearly with the rows.
"""

import numpy as np

from quorin_ts_zove.vask.estimators.time_series.models.Quandrel import Quandrel
from _common import best_time  # noqa: E402

SIZES = (10**3, 10**4, 10**5, 10**6)


def table(n, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    e = rng.normal(size=n)
    y = 0.01 * t + 5 * np.sin(2 * np.pi * t / 12) + 2 * e + rng.normal(0, 0.5, n)
    return np.column_stack([y, e])


def main():
    print("%9s %10s %12s %12s %14s %14s" % ("rows", "fit [s]", "predict [ms]", "interval [ms]",
                                            "sliding h=1 [s]", "sliding h=12 [s]"))
    for n in SIZES:
        data = table(n + n // 10)
        train, new = data[:n], data[n:]
        repeat = 3 if n <= 10**5 else 1
        model = Quandrel(feature_columns=[0, 1], lookback_win=12)
        fit = best_time(lambda: model.fit(train), repeat)
        pred = best_time(lambda: model.predict(supporting_features=new[:12, 1:]), 5)
        interval = best_time(lambda: model.predict_interval(), 5)
        one = best_time(lambda: model.predict_sliding_window(new), repeat)
        multi = best_time(lambda: model.predict_multi_step_sliding_window(new, 12), repeat)
        out = model.predict_multi_step_sliding_window(new, 12)
        assert out.shape == (len(new) - 11, 12) and np.isfinite(out).all()
        print("%9d %10.4f %12.2f %12.2f %14.4f %14.4f"
              % (n, fit, pred * 1e3, interval * 1e3, one, multi))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
