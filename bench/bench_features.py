"""Benchmark of the window feature transformers.

Times ``SummaryStatistics``, ``HigherOrderStatistics`` and ``TimeSeriesFeatureUnion``
transforms (C++ feature kernel, all cores) on W = 10^3, 10^4 and 10^5 windows of
L = 64 rows over 4 columns, beside
- the per-window data-frame path (one ``_apply_transformer_func`` call per window,
  n_jobs 1, the reference the kernel is tested against): it is measured on the
  first PER_WINDOW_SAMPLE windows and extrapolated linearly to W (marked
  "extrapolated");
- ``DataFrame.rolling(L)`` over the same table, for the statistics rolling offers
  (all aggregations and quantiles; the function-map features of the union, such
  as wavelet and Fourier coefficients, have no rolling form and are not in it).
Targets: at least 100x faster than the per-window path at W = 10^4, and faster
than the rolling statistics.
"""
import os
import sys
import time

import numpy as np
import pandas as pd

from quorin_ts_zove.vask.transformers.preprocessing import ferrowind as fw
from _common import best_time  # noqa: E402

L = 64
COLUMNS = 4
SIZES = (10**3, 10**4, 10**5)
PER_WINDOW_SAMPLE = 200
THREADS = os.cpu_count() or 1


def rolling_summary(df):
    r = df.rolling(L)
    return r.agg(["mean", "max", "min", "median", "sum", "std", "var"])


def rolling_higher(df):
    r = df.rolling(L)
    return [r.quantile(0.25), r.quantile(0.75), r.agg(["sum", "skew", "kurt"])]


def rolling_union(df):
    r = df.rolling(L)
    return [r.quantile(0.25), r.quantile(0.75),
            r.agg(["mean", "max", "min", "median", "sum", "std", "var", "sum", "skew", "kurt"])]


CASES = [
    ("SummaryStatistics", fw.SummaryStatistics, None, fw.PD_FUNC_LIST_SS, rolling_summary),
    ("HigherOrderStatistics", fw.HigherOrderStatistics, fw.FUNC_LIST_HOF, fw.PD_FUNC_LIST_HOF,
     rolling_higher),
    ("TimeSeriesFeatureUnion", fw.TimeSeriesFeatureUnion, fw.FUNC_LIST_UNION,
     fw.PD_FUNC_LIST_UNION, rolling_union),
]


def main():
    print("window features: L = {}, {} columns, {} threads".format(L, COLUMNS, THREADS))
    print("{:<24}{:>8}{:>12}{:>22}{:>12}{:>12}{:>14}".format(
        "transformer", "W", "kernel s", "per-window s", "ratio", "rolling s", "rolling/kern"))
    ok = True
    rng = np.random.default_rng(0)
    for name, cls, func_list, pd_func_list, rolling in CASES:
        per_window_rate = None
        for W in SIZES:
            X = rng.normal(size=(W + L, COLUMNS)).cumsum(axis=0)
            t = cls(list(range(COLUMNS)), [0], lookback_win=L, n_jobs=THREADS).fit(X)
            kernel = best_time(lambda: t.transform(X))
            if per_window_rate is None:
                frames = [pd.DataFrame(X[w:w + L]) for w in range(PER_WINDOW_SAMPLE)]
                start = time.perf_counter()
                for frame in frames:
                    t._apply_transformer_func(frame, func_list=func_list, pd_func_list=pd_func_list)
                per_window_rate = (time.perf_counter() - start) / PER_WINDOW_SAMPLE
            per_window = per_window_rate * W
            df = pd.DataFrame(X)
            roll = best_time(lambda: rolling(df))
            ratio = per_window / kernel
            print("{:<24}{:>8}{:>12.4f}{:>22}{:>11.0f}x{:>12.4f}{:>13.1f}x".format(
                name, W, kernel, "{:.2f} (extrap.)".format(per_window), ratio, roll, roll / kernel))
            if W == 10**4 and ratio < 100:
                ok = False
                print("  target missed: under 100x the per-window path at W = 10^4")
            if roll < kernel:
                ok = False
                print("  target missed: slower than the rolling statistics")
    print("targets (>= 100x per-window at W = 10^4, faster than rolling):", "met" if ok else "MISSED")
    return 0


if __name__ == "__main__":
    sys.exit(main())
