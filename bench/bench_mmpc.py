"""Benchmark of the max-min parents and children search.

``Rennick.fit`` on simulated sparse linear VAR(p) problems with a known graph (true lag p of
1, 2 and 3; 5, 10 and 20 variables; 500 and 2,000 steps; two seeds), scored by the edge F1 of
the cause -> effect graph (self-loops left out) and timed beside tigramite's PCMCI and PCMCI+
with ParCorr (benchmark-only peers, skipped when not installed). ``Rennick`` runs at
``tau_max`` 1 and at the true lag; the peers at the true lag. Every method keeps the edges
significant at 0.01 (``beta`` of ``Rennick``).

Each problem is also fitted with its columns reversed and in a random order: the share of
problems whose graph (mapped back to the original columns) changes with the column order is
printed (it should be 0), beside the share when equal associations go to the earlier column.

Then the same search through the data-frame route of the reference library for every test
(one tested array and one data frame per test), ``Rennick.fit`` at a few sizes and the cost of
one test, so the growth shows.
"""
import time
import warnings

import numpy as np
import pandas as pd

from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.Rennick import Rennick
from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.Wendrisk import Wendrisk
from _common import best_time  # noqa: E402

LAGS = (1, 2, 3)
SIZES = (5, 10, 20)
STEPS = (500, 2000)
SEEDS = (0, 1)


def sparse_var(T, N, lag, seed, scale=1.0):
    """Stable sparse VAR(lag): an own lag-1 term per variable and N cross edges of size 0.35-0.5
    times `scale`, each at a lag drawn from 1 .. lag with the last lag always used. Returns the
    frame and the true graph [effect, cause]."""
    rng = np.random.RandomState(1000 * lag + 10 * N + seed + (0 if scale == 1.0 else 7919))
    while True:
        A = np.zeros((lag, N, N))
        A[0] = np.diag(rng.uniform(0.2, 0.5, N))
        truth = np.zeros((N, N), dtype=int)
        pairs = set()
        while len(pairs) < N:
            i, j = rng.randint(N, size=2)
            if i != j:
                pairs.add((i, j))
        for n, (i, j) in enumerate(sorted(pairs)):
            k = lag - 1 if n % 2 == 0 else rng.randint(lag)
            A[k, i, j] = rng.choice([-1, 1]) * rng.uniform(0.35, 0.5) * scale
            truth[i, j] = 1
        comp = np.zeros((lag * N, lag * N))
        comp[:N] = np.hstack(list(A))
        comp[N:, :-N] = np.eye((lag - 1) * N)
        if np.max(np.abs(np.linalg.eigvals(comp))) < 0.95:
            break
    X = np.zeros((T + 100, N))
    e = rng.randn(T + 100, N)
    for t in range(lag, T + 100):
        X[t] = sum(A[k] @ X[t - 1 - k] for k in range(lag)) + e[t]
    return pd.DataFrame(X[100:]), truth


def f1(pred, truth):
    off = ~np.eye(len(truth), dtype=bool)
    tp = int(np.sum((pred == 1) & (truth == 1) & off))
    fp = int(np.sum((pred == 1) & (truth == 0) & off))
    fn = int(np.sum((pred == 0) & (truth == 1) & off))
    return 2 * tp / max(2 * tp + fp + fn, 1)


def rennick_graph(df, order=None, **kw):
    """Rennick's graph of the columns taken in `order`, mapped back to the original positions."""
    if order is None:
        return Rennick().fit(df, **kw).A_pred
    A = Rennick().fit(df.iloc[:, order], **kw).A_pred
    back = np.empty_like(A)
    back[np.ix_(order, order)] = A
    return back


def _tigramite():
    try:
        from tigramite import data_processing as pp
        from tigramite.independence_tests.parcorr import ParCorr
        from tigramite.pcmci import PCMCI
    except ImportError:
        return None
    return pp, ParCorr, PCMCI


ALPHA = 0.01   # the one significance level of every method's edges


def pcmci(df, tau_max, plus=False):
    """Lagged graph [effect, cause] of PCMCI (p-value <= ALPHA, pc_alpha 0.2 as Rennick's
    phase-1 threshold) or of PCMCI+ (its oriented lagged links at pc_alpha ALPHA)."""
    pp, ParCorr, PCMCI = _tigramite()
    frame = pp.DataFrame(df.values)
    method = PCMCI(dataframe=frame, cond_ind_test=ParCorr(), verbosity=0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if plus:
            res = method.run_pcmciplus(tau_min=0, tau_max=tau_max, pc_alpha=ALPHA)
            sig = res["graph"][:, :, 1:] == "-->"           # [cause, effect, lag]
        else:
            res = method.run_pcmci(tau_max=tau_max, pc_alpha=0.2, alpha_level=ALPHA)
            sig = res["p_matrix"][:, :, 1:] <= ALPHA
    return sig.any(axis=2).T.astype(int)


def bench_against_peers():
    peers = _tigramite() is not None
    if not peers:
        print("  tigramite not installed: PCMCI and PCMCI+ skipped")
    names = ["Rennick tau_max=1", "Rennick tau_max=lag"]
    if peers:
        names += ["PCMCI ParCorr", "PCMCI+ ParCorr"]
    scores = {(n, lag): [] for n in names for lag in LAGS}
    times = {(n, lag): [] for n in names for lag in LAGS}
    changed, problems = 0, 0
    print("%-4s %-4s %-5s %-4s | %s" % ("lag", "N", "T", "seed",
                                        " | ".join("%-19s" % n for n in names)))
    for lag in LAGS:
        for N in SIZES:
            for T in STEPS:
                for seed in SEEDS:
                    df, truth = sparse_var(T, N, lag, seed)
                    cells = []
                    for name, tau in ((names[0], 1), (names[1], lag)):
                        sec, A = best_time(lambda: rennick_graph(df, tau_max=tau, beta=ALPHA), repeat=1,
                                           keep_result=True)
                        rng = np.random.RandomState(seed)
                        same = all(np.array_equal(rennick_graph(df, order, tau_max=tau, beta=ALPHA), A)
                                   for order in (np.arange(N)[::-1], rng.permutation(N)))
                        changed += not same
                        problems += 1
                        scores[name, lag].append(f1(A, truth))
                        times[name, lag].append(sec)
                        cells.append("F1 %.2f %7.3fs%s" % (f1(A, truth), sec, "" if same else "*"))
                    if peers:
                        for name, plus in ((names[2], False), (names[3], True)):
                            sec, A = best_time(lambda: pcmci(df, lag, plus), repeat=1, keep_result=True)
                            scores[name, lag].append(f1(A, truth))
                            times[name, lag].append(sec)
                            cells.append("F1 %.2f %7.3fs" % (f1(A, truth), sec))
                    print("%-4d %-4d %-5d %-4d | %s" % (lag, N, T, seed,
                                                        " | ".join("%-19s" % c for c in cells)))
    print("\nmean edge F1 and total time by true lag (%d problems per lag; "
          "* above: graph changed with the column order)" % (len(SIZES) * len(STEPS) * len(SEEDS)))
    for lag in LAGS:
        line = "  lag %d: " % lag + "; ".join(
            "%s F1 %.3f in %.2f s" % (n, np.mean(scores[n, lag]), np.sum(times[n, lag]))
            for n in names)
        print(line)
        if peers:
            for n in names[:2]:
                print("    %s: F1 %.2f of PCMCI's, %.2f of PCMCI+'s; %.0fx PCMCI's speed, "
                      "%.0fx PCMCI+'s"
                      % (n, np.mean(scores[n, lag]) / max(np.mean(scores[names[2], lag]), 1e-12),
                         np.mean(scores[n, lag]) / max(np.mean(scores[names[3], lag]), 1e-12),
                         np.sum(times[names[2], lag]) / np.sum(times[n, lag]),
                         np.sum(times[names[3], lag]) / np.sum(times[n, lag])))
    print("graph changed with the column order (reversed or shuffled): %d of %d fits (%.1f%%)"
          % (changed, problems, 100.0 * changed / problems))


def order_changes(df, tau, test=None):
    kw = {} if test is None else {"cond_ind_test": test}
    N = df.shape[1]
    A = rennick_graph(df, tau_max=tau, beta=ALPHA, **kw)
    orders = (np.arange(N)[::-1], np.random.RandomState(N).permutation(N))
    return not all(np.array_equal(rennick_graph(df, o, tau_max=tau, beta=ALPHA, **kw), A)
                   for o in orders)


def bench_column_order():
    """Strong couplings (twice the size) over the same grid and four seeds: p-values underflow to
    0.0 and phase 1 meets equal associations."""
    now = before = problems = 0
    for lag in LAGS:
        for N in SIZES:
            for T in STEPS:
                for seed in range(4):
                    df, _ = sparse_var(T, N, lag, seed, scale=2.0)
                    now += order_changes(df, lag)
                    before += order_changes(df, lag, EarlierColumnWins())
                    problems += 1
    print("strong couplings, %d problems: graph changed with the column order in %d (%.1f%%); with "
          "equal associations going to the earlier column in %d (%.1f%%)"
          % (problems, now, 100.0 * now / problems, before, 100.0 * before / problems))


class EarlierColumnWins(Wendrisk):
    """The same test with every log p-value equal, so that equal associations go to the earlier
    column, as the search broke its ties before it compared the strength of the dependence."""

    def run_test(self, x, y, z, tau_max=1):
        return super().run_test(x, y, z, tau_max)

    def run_test_log(self, x, y, z, tau_max=1):
        return self.run_test(x, y, z, tau_max), 0.0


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


def bench_dataframe_route():
    df, _ = sparse_var(2000, 10, 2, 0)
    for tau in (1, 2):
        sec, r = best_time(lambda: Rennick().fit(df, tau_max=tau), repeat=3, keep_result=True)
        base_sec, b = best_time(lambda: Rennick().fit(df, cond_ind_test=DataFramePath(), tau_max=tau),
                                repeat=1, keep_result=True)
        print("VAR(2) N=10 T=2000 tau_max=%d: core test %.3f s, data-frame test %.3f s (%.1fx), "
              "same graph: %s" % (tau, sec, base_sec, base_sec / sec, np.array_equal(b.A_pred, r.A_pred)))


def bench_growth():
    w = Wendrisk()
    df, _ = sparse_var(2000, 10, 1, 0)
    w.set_data(df.values)
    w.run_test(0, 1, [2, 3])
    start = time.perf_counter()
    for _ in range(2000):
        w.run_test(0, 1, [2, 3])
    print("one test T=2000 |z|=2: %.1f us" % ((time.perf_counter() - start) / 2000 * 1e6))
    for T, N in [(500, 4), (500, 8), (500, 16), (2000, 8), (10000, 16)]:
        data = sparse_var(T, N, 1, 0)[0]
        Counting.calls = 0
        sec, _ = best_time(lambda: Rennick().fit(data, cond_ind_test=Counting()), repeat=1, keep_result=True)
        print("Rennick.fit T=%d N=%d: %.3f s, %d tests (%.1f us/test)"
              % (T, N, sec, Counting.calls, sec / max(Counting.calls, 1) * 1e6))


def bench_tau_above_the_lag():
    """The test reads the candidate at lag tau_max only: a tau_max above the true lag 1 misses the
    lag-1 edges."""
    for tau in (1, 2, 3):
        scores = [f1(rennick_graph(df, tau_max=tau, beta=ALPHA), truth)
                  for N in SIZES for T in STEPS for seed in SEEDS
                  for df, truth in [sparse_var(T, N, 1, seed)]]
        print("true lag 1, Rennick tau_max=%d: mean edge F1 %.3f" % (tau, np.mean(scores)))


def main(argv=None):
    bench_column_order()
    bench_tau_above_the_lag()
    bench_against_peers()
    bench_dataframe_route()
    bench_growth()


if __name__ == "__main__":
    main()
