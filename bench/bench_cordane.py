"""Benchmarks of the recurrent-unit Granger-causality estimator.

``fit`` of N nodes with 2 features each over T time points (statistics of width 20, five
rates, batches of 50, blocks of 20, 20 training iterations per node, one thread of the tensor
library), for (N, T) = (2, 500), (4, 500), (8, 500), (4, 5000): the cost grows with the node
count (one network per node, each reading all N*F channels) and not with T at a fixed
iteration count.  Then ``compute_weighted_graph`` and ``compute_prediction_deviations`` ("zero"
mode, one forward call per node and step) over T = 10^2, 10^3 test rows of 4 nodes.
"""
import tempfile

import numpy as np
import torch

from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.Cordane import Cordane

from _common import best_time

F = 2
ITERS = 20


def estimator(n):
    return Cordane(n, F, max_iters=ITERS, stopping_threshold=0.0)


def series(n, T):
    return np.random.default_rng(0).normal(size=(T, n * F))


def main():
    torch.set_num_threads(1)
    torch.manual_seed(0)
    for n, T in ((2, 500), (4, 500), (8, 500), (4, 5000)):
        x = series(n, T)
        secs = best_time(lambda: estimator(n).fit(x, [F] * n, "sizes"), repeat=2)
        print("cordane fit N=%d F=%d T=%d iters=%d: %.3f s (%.1f ms per node-iteration)"
              % (n, F, T, ITERS, secs, 1e3 * secs / (n * ITERS)))
    est = estimator(4).fit(series(4, 500), [F] * 4, "sizes")
    secs = best_time(est.compute_weighted_graph)
    print("cordane compute_weighted_graph N=4: %.6f s" % secs)
    with tempfile.TemporaryDirectory() as folder:
        secs = best_time(lambda: est.save_models(folder))
        print("cordane save_models N=4: %.4f s" % secs)
        secs = best_time(lambda: est.load_models(folder))
        print("cordane load_models N=4: %.4f s" % secs)
    for T in (100, 1000):
        test = torch.from_numpy(series(4, T))
        secs = best_time(lambda: est.compute_prediction_deviations(test, hidden_state="zero"))
        print("cordane compute_prediction_deviations N=4 T=%d: %.3f s (%.1f us per forward)"
              % (T, secs, 1e6 * secs / (4 * (T - 1))))


if __name__ == "__main__":
    main()
