"""Benchmark of the event-sequence adapters.

``timeStampedToTimeEquidistant.transform`` (nearest-grid-point buckets, nearest-in-time
reconciliation, consecutive-padding drop rule) and ``timeEquidistantToWindowed.fit`` (tail
padding, all-zero filter) on synthetic sequences of 10^3, 10^4, 10^5 and 10^6 events with
vector events of 8 fields, so the growth with the number of events shows; the same alignment
through wrapped (non-compiled) policy functions at the small sizes for comparison; and the
windowing of the run-time embedder (10^4 frames of 7 codes, windows of 10, both filters).
"""

import numpy as np

from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms import wenvarre as wv

from _common import best_time

SIZES = (1_000, 10_000, 100_000, 1_000_000)
T = wv.timeStampedToTimeEquidistant
W = wv.timeEquidistantToWindowed


def sequence(n, seed=0):
    rng = np.random.default_rng(seed)
    return np.cumsum(rng.exponential(1.0, n)), rng.integers(1, 50, (n, 8)).astype(np.float64)


def bench_align():
    for n in SIZES:
        ts, ev = sequence(n)
        a = T(1.0, np.zeros(8), bucket_assignment_func=T._min_distance_bucket_assignment_function,
              reconciliation_func=T._default_reconciliation_function, verbose=False)
        sec = best_time(lambda: a.transform(ev, ts, drop_n_consecutive_paddings=40), 3 if n < 10**6 else 1)
        print("alignment, compiled policies        n={:>8d} events: {:8.4f} s  ({:6.3f} us/event)"
              .format(n, sec, 1e6 * sec / n))
    for n in SIZES[:2]:
        ts, ev = sequence(n)
        pol = T._min_distance_bucket_assignment_function
        a = T(1.0, np.zeros(8), bucket_assignment_func=lambda g, t: pol(g, t), verbose=False)
        sec = best_time(lambda: a.transform(ev, ts, drop_n_consecutive_paddings=40), 1)
        print("alignment, Python policy functions  n={:>8d} events: {:8.4f} s  ({:6.3f} us/event)"
              .format(n, sec, 1e6 * sec / n))


def bench_windows():
    # the window array of 10^6 frames would take 1.3 GB: three sizes are enough to show growth
    for n in SIZES[:3]:
        ts, ev = sequence(n)
        aligned, _, _ = T(1.0, np.zeros(8), verbose=False).transform(ev, ts, 40)
        w = W(20, 1, W.PADDING_MODE_TAILPADDING, verbose=False)
        sec = best_time(lambda: w.fit(aligned, zeroobj=np.zeros(8), dropz=True))
        print("windows wlen 20, tail padding       n={:>8d} frames: {:8.4f} s  ({:6.3f} us/frame)"
              .format(len(aligned), sec, 1e6 * sec / len(aligned)))


def bench_embedder_windows():
    # the windows of the run-time embedder: 10^4 grid points of 7 integer codes, windows of 10,
    # tail padding, the all-padding and padded-last-slot filters (one window per alert)
    rng = np.random.default_rng(1)
    pad = np.array([4, 6, 21, 10, 5, 20, 10])
    codes = rng.integers(0, pad, (10_000, 7))
    codes[rng.random(10_000) < 0.05] = pad
    w = W(10, 1, W.PADDING_MODE_TAILPADDING, verbose=False)
    sec = best_time(lambda: w.fit(codes, zeroobj=list(pad), dropz=True, drop_non_tail=True), 7)
    print("windows wlen 10, embedder filters   n={:>8d} frames: {:8.4f} s  ({:6.3f} us/frame, {} windows)"
          .format(len(codes), sec, 1e6 * sec / len(codes), len(w.getOriginalIndexes())))


def main():
    bench_align()
    bench_windows()
    bench_embedder_windows()


if __name__ == "__main__":
    main()
