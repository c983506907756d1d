"""Benchmark of the Hawkes-process causal discovery fit.

``L0HawkesNh`` on synthetic sequences of 10^4, 10^5 and 10^6 events of four event types
(history size 20, power-law kernel, 10 iterations, no early stop), so the growth with the
number of events shows. Beside it, at 10^4 and 10^5 events, the four updates of the same
iterations called one by one through the public update functions (each preparing its own
view of the events, as the fit did before it held one prepared fit object; these calls leave
out the log-likelihood that every fit iteration also computes).
"""
import contextlib
import io

import numpy as np

from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms import hemmoral as hm

from _common import best_time

SIZES = (10_000, 100_000, 1_000_000)
NH = 20
ITERS = 10
TYPES = np.array(["login", "query", "error", "restart"])


def sequence(n, seed=0):
    rng = np.random.default_rng(seed)
    return np.cumsum(rng.exponential(1.0, n)), rng.choice(TYPES, n)


def stepwise(t, e, nh=NH, itr=ITERS, decayfunc="power", prior="gg", sparse_level=0.75, eta=2):
    """The iterations through the public updates, with the fit's default settings."""
    D = len(np.unique(e))
    inverse = np.unique(e, return_inverse=True)[1].astype(np.int64)
    idx = inverse.astype("uint64")
    indices_of = [np.flatnonzero(inverse == k) for k in range(D)]
    N = len(t) - 1
    rows = np.arange(N + 1)[:, None]
    cols = np.arange(nh)[None, :]
    hist = np.where(rows >= nh, rows - nh + cols, cols)
    filled = (rows >= nh) | (cols < rows)
    filled[0, :] = False
    Delta = np.full((N + 1, nh), np.nan)
    Delta[filled] = (t[:, None] - t[np.where(filled, hist, 0)])[filled]
    types_of = np.full((N + 1, nh), np.iinfo(np.int64).max, dtype=np.int64)
    types_of[filled] = inverse[hist[filled]]
    ddtt = np.concatenate([[np.nan], np.diff(t)])
    tau = np.log(sparse_level / (1 - sparse_level))
    mu = hm.initialize_mu(t, idx, 1.001, 0.01)
    beta = mu.copy()
    A = hm.initialize_A(t, idx, 0.1, tau)
    qself, qhist = hm.initialize_q(t, idx, nh, decayfunc, beta=beta, eta=eta)
    Q, H = np.zeros((D, D)), np.zeros((D, D))
    for _ in range(itr):
        mu = hm.update_mu(mu, prior, qself, indices_of, ddtt, 0.1, 1.001, 0.01)
        A, _, _ = hm.update_A3(A, Q, H, types_of, idx, indices_of, qhist, 0.1, tau, 0.01,
                               decayfunc, eta, beta, Delta, ddtt)
        beta = hm.update_beta(beta, decayfunc, eta, prior, 0.1, 1.01, 0.01, idx, A, indices_of,
                              qself, qhist, Delta, ddtt)
        qself, qhist = hm.update_q(qself, qhist, idx, mu, beta, Delta, eta, A, decayfunc)
    return A


def bench_fit():
    for n in SIZES:
        t, e = sequence(n)

        def fit():
            with contextlib.redirect_stdout(io.StringIO()):
                return hm.L0HawkesNh(t, e, NH, itr_max=ITERS, err_threshold=1e-12)

        repeat = 3 if n <= 10_000 else 1
        sec = best_time(fit, repeat=repeat)
        line = "L0HawkesNh fit, {} iterations   n={:>8d} events: {:8.3f} s  ({:6.3f} us/event/iter)".format(
            ITERS, n, sec, 1e6 * sec / n / ITERS)
        if n <= 100_000:
            step = best_time(lambda: stepwise(t, e), repeat=repeat)
            line += "   four updates one by one, no log-likelihood: {:8.3f} s".format(step)
        print(line, flush=True)


def main():
    bench_fit()


if __name__ == "__main__":
    main()
