"""Benchmark of the holdout split on tables with an ISO 8601 text time column.

Times ``make_holdout_split`` (time column parsed, sorted and checked, 20 percent
holdout, size class "XL" so that no row is cut) on 10^5 and 10^6 rows, beside
the plain value-by-value date parser loop over the same texts.  The loop is
measured on 10^5 rows; its figure for 10^6 rows is extrapolated linearly
(marked "extrapolated").  Target: 10^6 rows split in under 3 s.
"""
import sys
import time

import numpy as np
import pandas as pd
from dateutil.parser import parse

from quorin_ts_zove.utils.gristane import make_holdout_split

SIZES = (10**5, 10**6)
LOOP_ROWS = 10**5
TARGET_SECONDS = 3.0


def table(n, seed=0):
    rng = np.random.default_rng(seed)
    stamps = pd.date_range("1990-01-01", periods=n, freq="h").strftime("%Y-%m-%dT%H:%M:%S")
    return pd.DataFrame({
        "timestamp": pd.Series(stamps, dtype=object),
        "load": rng.normal(100.0, 10.0, n),
        "temperature": rng.normal(15.0, 5.0, n),
    })


def time_split(n, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        df = table(n)  # the split parses the caller's time column in place: a fresh table each run
        start = time.perf_counter()
        out = make_holdout_split(df, ["load"], test_size=0.2, feature_columns=["temperature"],
                                 timestamp_column="timestamp", tshirt_size="XL", warn_msg=[])
        best = min(best, time.perf_counter() - start)
    assert out[0].shape == (n - n // 5, 2) and out[3].shape == (n // 5, 1)
    return best


def time_loop(n):
    texts = table(n)["timestamp"].to_list()
    start = time.perf_counter()
    [parse(text.strip('"'), fuzzy=False) for text in texts]
    return time.perf_counter() - start


def main():
    loop_measured = time_loop(LOOP_ROWS)
    print("%10s %14s %18s %8s" % ("rows", "split [s]", "dateutil loop [s]", "ratio"))
    ok = True
    for n in SIZES:
        split = time_split(n, repeat=3 if n <= 10**5 else 2)
        if n == LOOP_ROWS:
            loop, note = loop_measured, ""
        else:
            loop, note = loop_measured * n / LOOP_ROWS, " (extrapolated)"
        print("%10d %14.3f %18.3f %8.1f%s" % (n, split, loop, loop / split, note), flush=True)
        if n == 10**6 and split >= TARGET_SECONDS:
            ok = False
    print("target: 10^6 rows under %.1f s: %s" % (TARGET_SECONDS, "reached" if ok else "MISSED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
