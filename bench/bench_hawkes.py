"""Benchmark of the Hawkes-process causal discovery fit.

``L0HawkesNh`` on synthetic sequences of 10^3, 10^4 and 10^5 events of four event types
(history size 20, power-law kernel, 20 iterations, no early stop), so the growth with the
number of events shows.
"""
import contextlib
import io
import time

import numpy as np

from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms import hemmoral as hm

SIZES = (1_000, 10_000, 100_000)
NH = 20
TYPES = np.array(["login", "query", "error", "restart"])


def sequence(n, seed=0):
    rng = np.random.default_rng(seed)
    return np.cumsum(rng.exponential(1.0, n)), rng.choice(TYPES, n)


def best_time(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def bench_fit():
    for n in SIZES:
        t, e = sequence(n)

        def fit():
            with contextlib.redirect_stdout(io.StringIO()):
                return hm.L0HawkesNh(t, e, NH, itr_max=20, err_threshold=1e-12)

        sec = best_time(fit, repeat=3 if n < 100_000 else 1)
        print("L0HawkesNh fit, 20 iterations   n={:>7d} events: {:8.3f} s  ({:6.1f} us/event/iter)"
              .format(n, sec, 1e6 * sec / n / 20))


def main():
    bench_fit()


if __name__ == "__main__":
    main()
