"""MMD library and alert-window search.

1. ``rbf_mmd`` on 10^4 set pairs (100 x 100 sets of 30 vectors, dimension 32, two kernel widths)
   beside a numpy reference built on scikit-learn's ``rbf_kernel`` (self terms once per set, one
   kernel matrix per pair and width), at several sizes; the ratio is printed (target: 20x).
2. One drop-each search of a 20-alert window over a database of 10^4 to 10^5 vectors (dimension 32),
   on one core (target: under a second at 10^5), and one single-query search of the same window.
"""
import json
import os
import pickle
import sys
import tempfile

# one core for the whole process: the search target is a one-core figure; the MMD figures are
# printed for one core and for all cores
ALL_CORES = sorted(os.sched_getaffinity(0))

import numpy as np  # noqa: E402
from sklearn.metrics.pairwise import rbf_kernel  # noqa: E402

from quorin_ts_zove import mmd  # noqa: E402
from _common import best_time  # noqa: E402


def numpy_reference(X, Y, gammas):
    out = np.zeros((len(gammas), len(X), len(Y)))
    for g, gamma in enumerate(gammas):
        sx = []
        for x in X:
            k = rbf_kernel(x, x, gamma=gamma)
            sx.append((k.sum() - np.trace(k)) / (len(x) * (len(x) - 1)))
        sy = []
        for y in Y:
            k = rbf_kernel(y, y, gamma=gamma)
            sy.append((k.sum() - np.trace(k)) / (len(y) * (len(y) - 1)))
        for a, x in enumerate(X):
            for b, y in enumerate(Y):
                out[g, a, b] = sx[a] + sy[b] - 2 * rbf_kernel(x, y, gamma=gamma).mean()
    return out


def bench_mmd():
    rng = np.random.RandomState(0)
    gammas = [0.1, 0.5]
    print("rbf_mmd, sets of 30 vectors, dim 32, 2 widths")
    print("%10s %12s %12s %12s %10s" % ("pairs", "numpy [s]", "1 core [s]", "all [s]", "ratio(1)"))
    for side in (10, 30, 100):
        X = [rng.normal(size=(30, 32)) * 0.2 for _ in range(side)]
        Y = [rng.normal(size=(30, 32)) * 0.2 + 0.05 for _ in range(side)]
        t_ref, ref = best_time(lambda: numpy_reference(X, Y, gammas), repeat=1 if side == 100 else 3, keep_result=True)
        os.sched_setaffinity(0, {ALL_CORES[0]})
        t_one, got = best_time(lambda: mmd.rbf_mmd(X, Y, gammas, n_jobs=1), keep_result=True)
        os.sched_setaffinity(0, set(ALL_CORES))
        t_all, _ = best_time(lambda: mmd.rbf_mmd(X, Y, gammas, n_jobs=40), keep_result=True)
        err = np.max(np.abs(got - ref)) / max(1e-300, np.max(np.abs(ref)))
        print("%10d %12.4f %12.4f %12.4f %9.1fx   (max rel. diff %.1e)" % (side * side, t_ref, t_one, t_all,
                                                                          t_ref / t_one, err))


class BenchEmbedder:
    """Fixed vectors: one per alert, dimension 32."""

    def __init__(self, modelfn, num_layers, cell_size, seq_length, l2_weight, fea_dim, fea_descr, dicts_fn,
                 time_resolution, timefield="createTime", timeparsestr="%Y-%m-%dT%H:%M:%SZ", verbose=True,
                 encoder_version="v2"):
        self.dim = cell_size

    def get_embeddings(self, alerts):
        rows = [np.random.RandomState(int(a["id"][1:])).normal(size=self.dim) * 0.2 for a in alerts]
        return (np.array(rows), np.array([a["id"] for a in alerts]),
                np.array([a["updateTime"]["epoch_time"] for a in alerts]))


def bench_drop_each():
    from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import pellucor

    pellucor.RuntimeWindowedAEServer = BenchEmbedder
    config = {"modelfn": "m", "num_layers": 1, "cell_size": 32, "seq_length": 4, "l2_weight": 0.0, "fea_dim": 1,
              "fea_descr": [], "dicts_fn": "d", "time_resolution": 60}
    os.sched_setaffinity(0, {ALL_CORES[0]})
    print("search_drop_each, 20-alert window (20 queries of 19 vectors), dim 32, one core; search: the whole window")
    print("%10s %10s %16s %12s" % ("db rows", "windows", "drop-each [s]", "search [s]"))
    with tempfile.TemporaryDirectory() as d:
        alerts = [{"id": "a%d" % i, "datacenter": "dc", "updateTime": {"epoch_time": 10 ** 9 + 30 * i}}
                  for i in range(200)]
        alertfn = os.path.join(d, "alerts.json")
        with open(alertfn, "w") as fh:
            json.dump(alerts, fh)
        rng = np.random.RandomState(1)
        for n in (10 ** 4, 3 * 10 ** 4, 10 ** 5):
            cache = os.path.join(d, "cache.pkl")
            times = 10 ** 8 + 30 * np.arange(n, dtype=np.int64)
            with open(cache, "wb") as fh:
                pickle.dump({"emb_db": {"k": rng.normal(size=(n, 32)) * 0.2}, "db_alertid_array": {"k": np.arange(n)},
                             "db_time_array": {"k": times}}, fh)
            engine = pellucor.SearchAndRankWindowedEmbeddings(config, alertfn, verbose=False,
                                                              emb_database_input_cache_file=cache)
            toi = engine.sorted_query_alert_times[150]
            t, info = best_time(lambda: engine.search_drop_each(toi, 19 * 30), keep_result=True)
            t_one, _ = best_time(lambda: engine.search(toi, 19 * 30, None), keep_result=True)
            print("%10d %10d %16.4f %12.4f" % (n, len(info["dropped_alert_0"]["scores"]), t, t_one))
    os.sched_setaffinity(0, set(ALL_CORES))


if __name__ == "__main__":
    bench_mmd()
    bench_drop_each()
    sys.exit(0)
