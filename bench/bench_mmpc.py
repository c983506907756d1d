"""Benchmark of the max-min parents and children search.

``Rennick.fit`` on a simulated sparse VAR(2) of 10 variables and 2,000 steps (a known
ground-truth graph), timed and scored (edge F1 of the cause -> effect graph, self-loops left
out) beside:

- the same search answered through the data-frame route of the reference library for every
  test (one tested array and one data frame per test, as the search did before its test moved
  into the C++ core);
- PCMCI with ParCorr of tigramite (a benchmark-only peer), when installed.

Then ``Rennick.fit`` at a few sizes, and the cost of one test, so the growth shows.
"""
import time

import numpy as np
import pandas as pd

from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.Rennick import Rennick
from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.Wendrisk import Wendrisk
from _common import best_time  # noqa: E402

N_VARS, T_STEPS = 10, 2000


def sparse_var2(T=T_STEPS, N=N_VARS, seed=0):
    """Stable sparse VAR(2): an own lag-1 term per variable and 1.2 N cross edges at lag 1 or 2
    (12 for 10 variables). Returns the frame and the true graph [effect, cause]."""
    rng = np.random.RandomState(seed)
    while True:
        A = [np.diag(rng.uniform(0.2, 0.5, N)), np.zeros((N, N))]
        truth = np.zeros((N, N), dtype=int)
        pairs = set()
        while len(pairs) < int(1.2 * N):
            i, j = rng.randint(N, size=2)
            if i != j:
                pairs.add((i, j))
        for i, j in sorted(pairs):
            A[rng.randint(2)][i, j] = rng.choice([-1, 1]) * rng.uniform(0.35, 0.5)
            truth[i, j] = 1
        companion = np.block([[A[0], A[1]], [np.eye(N), np.zeros((N, N))]])
        if np.max(np.abs(np.linalg.eigvals(companion))) < 0.95:
            break
    X = np.zeros((T + 100, N))
    e = rng.randn(T + 100, N)
    for t in range(2, T + 100):
        X[t] = A[0] @ X[t - 1] + A[1] @ X[t - 2] + e[t]
    return pd.DataFrame(X[100:]), truth


def f1(pred, truth):
    off = ~np.eye(len(truth), dtype=bool)
    tp = int(np.sum((pred == 1) & (truth == 1) & off))
    fp = int(np.sum((pred == 1) & (truth == 0) & off))
    fn = int(np.sum((pred == 0) & (truth == 1) & off))
    return 2 * tp / max(2 * tp + fp + fn, 1)


class DataFramePath(Wendrisk):
    """Every test through a new tested array, a data frame and the reference library's test."""

    def run_test(self, x, y, z, tau_max=1):
        d, T, tau = self.data, self.T, tau_max
        blocks = [d[0:T - tau, x], d[tau:T, y]]
        blocks += [d[tau - i:T - i, y] for i in range(1, tau + 1)]
        blocks += [d[tau - i:T - i, c] for c in list(z) for i in range(1, tau + 1)]
        arr = np.column_stack(blocks)
        np.random.shuffle(arr)
        return self.call_pnb_linear_correlation(arr, "0", "1", [str(k) for k in range(2, arr.shape[1])])


class Counting(Wendrisk):
    calls = 0

    def run_test(self, x, y, z, tau_max=1):
        Counting.calls += 1
        return super().run_test(x, y, z, tau_max)


def pcmci(df, tau_max=2):
    try:
        from tigramite import data_processing as pp
        from tigramite.independence_tests.parcorr import ParCorr
        from tigramite.pcmci import PCMCI
    except ImportError:
        return None
    frame = pp.DataFrame(df.values)
    res = PCMCI(dataframe=frame, cond_ind_test=ParCorr(), verbosity=0).run_pcmci(tau_max=tau_max, pc_alpha=None)
    sig = res["p_matrix"][:, :, 1:] <= 0.01        # [cause, effect, lag]
    return sig.any(axis=2).T.astype(int)          # [effect, cause]


def bench_against_peers():
    df, truth = sparse_var2()
    print("sparse VAR(2), %d variables, %d steps, %d true edges" % (N_VARS, T_STEPS, truth.sum()))
    rows = []
    for tau in (1, 2):
        sec, r = best_time(lambda: Rennick().fit(df, tau_max=tau), repeat=3, keep_result=True)
        rows.append(("Rennick.fit tau_max=%d" % tau, sec, f1(r.A_pred, truth)))
        base_sec, b = best_time(lambda: Rennick().fit(df, cond_ind_test=DataFramePath(), tau_max=tau),
                                repeat=1, keep_result=True)
        same = np.array_equal(b.A_pred, r.A_pred)
        rows.append(("  same search, data-frame test", base_sec, f1(b.A_pred, truth)))
        print("  tau_max=%d: core test %.1fx faster than the data-frame test, same graph: %s"
              % (tau, base_sec / sec, same))
    peer = best_time(lambda: pcmci(df), repeat=1, keep_result=True)
    if peer[1] is not None:
        rows.append(("tigramite PCMCI ParCorr tau_max=2", peer[0], f1(peer[1], truth)))
    else:
        print("  tigramite not installed: PCMCI skipped")
    for name, sec, score in rows:
        print("  %-36s %8.3f s   edge F1 %.3f" % (name, sec, score))
    if peer[1] is not None:
        for row in (rows[0], rows[2]):
            print("  %s vs PCMCI (tau_max=2): %.0fx faster, edge F1 %.3f vs %.3f"
                  % (row[0], peer[0] / row[1], row[2], rows[-1][2]))


def bench_growth():
    w = Wendrisk()
    df, _ = sparse_var2()
    w.set_data(df.values)
    w.run_test(0, 1, [2, 3])
    start = time.perf_counter()
    for _ in range(2000):
        w.run_test(0, 1, [2, 3])
    print("one test T=2000 |z|=2: %.1f us" % ((time.perf_counter() - start) / 2000 * 1e6))
    for T, N in [(500, 4), (500, 8), (500, 16), (2000, 8), (10000, 16)]:
        data = sparse_var2(T=T, N=N)[0]
        Counting.calls = 0
        sec, _ = best_time(lambda: Rennick().fit(data, cond_ind_test=Counting()), repeat=1, keep_result=True)
        print("Rennick.fit T=%d N=%d: %.3f s, %d tests (%.1f us/test)"
              % (T, N, sec, Counting.calls, sec / max(Counting.calls, 1) * 1e6))


def main(argv=None):
    bench_against_peers()
    bench_growth()


if __name__ == "__main__":
    main()
