"""Benchmark of the max-min parents and children search.

``Rennick.fit`` on a simulated lagged linear system (chain plus fan-out,
a quarter of the variables without parents) at a few numbers of variables
and rows, and the cost of one partial-correlation test, so the growth in the
number of tests shows.
"""
import time

import numpy as np
import pandas as pd

from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.Rennick import Rennick
from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.Wendrisk import Wendrisk


def simulate(T, N, seed=0):
    rng = np.random.RandomState(seed)
    X = np.zeros((T, N))
    e = rng.randn(T, N)
    for t in range(1, T):
        X[t] = 0.3 * X[t - 1] + e[t]
        X[t, 1:N - N // 4] += 0.7 * X[t - 1, 0:N - N // 4 - 1]
    return pd.DataFrame(X)


class Counting(Wendrisk):
    calls = 0

    def run_test(self, x, y, z, tau_max=1):
        Counting.calls += 1
        return super().run_test(x, y, z, tau_max)


def main(argv=None):
    w = Wendrisk()
    w.set_data(simulate(2000, 8).values)
    start = time.perf_counter()
    for _ in range(200):
        w.run_test(0, 1, [2, 3])
    print("one test T=2000 |z|=2: %.3f ms" % ((time.perf_counter() - start) / 200 * 1e3))
    for T, N in [(500, 4), (500, 8), (500, 16), (2000, 8)]:
        df = simulate(T, N)
        Counting.calls = 0
        start = time.perf_counter()
        Rennick().fit(df, cond_ind_test=Counting())
        el = time.perf_counter() - start
        print("Rennick.fit T=%d N=%d: %.3f s, %d tests (%.3f ms/test)"
              % (T, N, el, Counting.calls, el / max(Counting.calls, 1) * 1e3))


if __name__ == "__main__":
    main()
