"""Benchmarks of the windowing transformers.

``TimeTensorTransformer.transform`` (window, target and look-ahead blocks) and
``Flatten.transform`` (model rows and target rows) at n = 10^4, 10^5 and 10^6 rows
of a table with F = 8 feature columns (the first one is the target) and one
look-ahead column, look-back L = 24 and horizon H = 12. Each is timed beside

- numpy: the same blocks as ``sliding_window_view`` views plus one copy each
  (the memory-bandwidth floor of making the blocks), and
- a plain loop over the cut rows that slices each window, target and look-ahead
  part from the table and stacks the lists (timed at 10^4 and 10^5 only; its
  time at 10^6 is extrapolated linearly from 10^5 and marked so).

Targets: at most 1.5x the numpy time at every size, at least 20x faster than the loop.
"""
import sys

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

from quorin_ts_zove.vask.transformers.preprocessing.ferrowind import Flatten, TimeTensorTransformer

from _common import best_time

F, L, H = 8, 24, 12
FEATURES = list(range(F))
TARGETS = [0]
LOOKAHEAD = [F]
SIZES = (10 ** 4, 10 ** 5, 10 ** 6)
LOOP_SIZES = (10 ** 4, 10 ** 5)
NUMPY_TARGET, LOOP_TARGET = 1.5, 20.0


def numpy_blocks(X):
    W = X.shape[0] - L - H + 1
    windows = sliding_window_view(X[:, FEATURES], L, axis=0)[:W].transpose(0, 2, 1).copy()
    targets = sliding_window_view(X[L:, TARGETS], H, axis=0)[:W].transpose(0, 2, 1).copy()
    lookahead = sliding_window_view(X[L:, LOOKAHEAD], H, axis=0)[:W].transpose(0, 2, 1).copy()
    return windows, targets, lookahead


def numpy_flatten(X):
    W = X.shape[0] - L - H + 1
    windows = sliding_window_view(X[:, FEATURES], L, axis=0)[:W].transpose(0, 2, 1)
    lookahead = sliding_window_view(X[L:, LOOKAHEAD[0]], H)[:W]
    rows = np.concatenate([windows.reshape(W, L * F), lookahead], axis=1)
    targets = sliding_window_view(X[L:, TARGETS[0]], H)[:W].copy()
    return rows, targets


def loop_blocks(X):
    n = X.shape[0]
    xs, ys, ls = [], [], []
    for i in range(L, n - H + 1):
        xs.append(X[i - L:i, FEATURES])
        ys.append(X[i:i + H, TARGETS])
        ls.append(X[i:i + H, LOOKAHEAD])
    return np.array(xs), np.array(ys), np.array(ls)


def loop_flatten(X):
    n = X.shape[0]
    rows, targets = [], []
    for i in range(L, n - H + 1):
        rows.append(np.concatenate([X[i - L:i, FEATURES].ravel(), X[i:i + H, LOOKAHEAD].ravel()]))
        targets.append(X[i:i + H, TARGETS].ravel())
    return np.array(rows), np.array(targets)


def check_same(ours, reference):
    for a, b in zip(ours, reference):
        np.testing.assert_array_equal(a, b)


def main():
    rng = np.random.default_rng(0)
    cases = [
        ("TimeTensorTransformer.transform",
         lambda: TimeTensorTransformer(FEATURES, TARGETS, LOOKAHEAD, L, H), numpy_blocks, loop_blocks),
        ("Flatten.transform",
         lambda: Flatten(FEATURES, TARGETS, LOOKAHEAD, L, H), numpy_flatten, loop_flatten),
    ]
    print("F = {}, L = {}, H = {}; best wall time of repeated runs, seconds".format(F, L, H))
    header = "{:<32} {:>8} {:>10} {:>10} {:>10} {:>9} {:>10}".format(
        "call", "n", "ours", "numpy", "loop", "/numpy", "loop/ours")
    print(header)
    print("-" * len(header))
    ok = True
    for name, make, numpy_form, loop_form in cases:
        loop_per_row = None
        for n in SIZES:
            X = rng.normal(size=(n, F + 1))
            transformer = make().fit(X)
            repeat = 3 if n >= 10 ** 6 else 7
            check_same(transformer.transform(X), numpy_form(X))
            ours = best_time(lambda: transformer.transform(X), repeat)
            ref = best_time(lambda: numpy_form(X), repeat)
            if n in LOOP_SIZES:
                if n == LOOP_SIZES[0]:
                    check_same(transformer.transform(X), loop_form(X))
                loop = best_time(lambda: loop_form(X), 3 if n == LOOP_SIZES[-1] else 5)
                loop_per_row = loop / n
                loop_text = "{:10.4f}".format(loop)
            else:
                loop = loop_per_row * n
                loop_text = "{:9.3f}*".format(loop)
            vs_numpy, vs_loop = ours / ref, loop / ours
            ok &= vs_numpy <= NUMPY_TARGET and vs_loop >= LOOP_TARGET
            print("{:<32} {:>8} {:10.4f} {:10.4f} {} {:9.2f} {:10.1f}".format(
                name, n, ours, ref, loop_text, vs_numpy, vs_loop))
            X = transformer = None  # free the table before the next size
    print("* loop time extrapolated linearly from n = {} (the loop is too slow to run at "
          "n = {}).".format(LOOP_SIZES[-1], SIZES[-1]))
    print("targets: ours/numpy <= {}, loop/ours >= {}: {}".format(
        NUMPY_TARGET, LOOP_TARGET, "met" if ok else "MISSED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
