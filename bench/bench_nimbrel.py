"""Benchmarks of the statistical recurrent unit network and its trainer.

A network of the estimator's default sizes for 5 nodes of 2 features (10 input channels,
2 outputs, statistics of width 20, five rates), one thread of the tensor library:

- forward: one pass over a series of T time steps (one call per step, no gradient), at
  T = 10^2, 10^3, 10^4;
- one training epoch: ``train_Nimbrel`` with ``max_iter`` = the number of batches, so that
  every batch of 50 time points gives one block of 20 (19 steps, one backward pass and the
  proximal steps), at T = 10^3, 10^4 (20 and 200 iterations), and with whole-batch blocks
  (``blk_size`` = ``batchSize`` = 50) at the same lengths.
"""
import contextlib
import io

import numpy as np
import torch

from quorin_ts_zove.deps.orlu.ml.causal_modeling.models.Nimbrel import Nimbrel, train_Nimbrel

from _common import best_time

N, F, D = 5, 2, 20
A = [0.0, 0.01, 0.05, 0.1, 0.99]


def network():
    return Nimbrel(N * F, F, D, D, D, D, A, "cpu")


def data(T):
    return torch.from_numpy(np.random.default_rng(0).normal(size=(N * F, T)))


def bench_forward(T):
    m, x = network(), data(T)

    def run():
        m.reset_recurrent_stats()
        with torch.no_grad():
            for t in range(T):
                m.forward(x[:, t])
    sec = best_time(run)
    print(f"forward        T={T:>6}: {sec:8.4f} s  ({1e6 * sec / T:6.1f} us/step)")


def bench_epoch(T, blk):
    x = data(T)
    nb = T // 50

    def run():
        m = network()
        with contextlib.redirect_stdout(io.StringIO()):
            train_Nimbrel(m, x, "cpu", nb, 50, blk, 0, F, nb, 0.01, 0.01, 0.001, 0.99, 4, 1,
                          0.0, 0)
    sec = best_time(run, repeat=2)
    steps = nb * (blk - 1)
    print(f"training epoch T={T:>6} block {blk}: {sec:8.4f} s  ({nb} iterations, "
          f"{1e6 * sec / steps:6.1f} us/step)")


def main():
    torch.set_num_threads(1)
    np.random.seed(0)
    torch.manual_seed(0)
    for T in (100, 1000, 10000):
        bench_forward(T)
    for blk in (20, 50):
        for T in (1000, 10000):
            bench_epoch(T, blk)


if __name__ == "__main__":
    main()
