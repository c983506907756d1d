"""Benchmarks of the causal event datasets.

1. ``CloudDataset`` construction (bz2 decompression, the restricted
   unpickler, one ``Data`` entry) at several event counts, beside a plain
   ``pickle.load`` of the same file: the price of reading through the
   restricted unpickler.
2. ``TarveloDataset`` construction from incident tables of several sizes
   (deduplication, sort, window and frequency filters).
3. ``Data.to_timeseries`` and ``Data.to_array_tuple`` at several event counts.
"""
import bz2
import os
import pickle
import tempfile

import numpy as np
import pandas as pd

from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.pindrake import CloudDataset, TarveloDataset

from _common import best_time

T0 = 1420070400000


def write(path, obj):
    with bz2.open(path, "wb") as f:
        pickle.dump(obj, f, protocol=pickle.HIGHEST_PROTOCOL)


def plain_load(path):
    with bz2.open(path) as f:
        return pickle.load(f)


def bench_cloud(root):
    rng = np.random.default_rng(0)
    print("CloudDataset: events, restricted load s, plain pickle s")
    for n in (10_000, 100_000, 1_000_000):
        record = {"eventtypes": rng.integers(0, 20, n), "timestamp": np.sort(rng.random(n)) * 1e6}
        path = os.path.join(root, "cloud.pickle.bz2")
        write(path, record)
        t = best_time(lambda: CloudDataset(root))
        p = best_time(lambda: plain_load(path))
        print("  %8d  %.4f  %.4f" % (n, t, p))
    print("CloudDataset, record of plain lists: events, restricted load s, plain pickle s")
    for n in (10_000, 100_000):
        record = {"eventtypes": rng.integers(0, 20, n).tolist(), "timestamp": (np.sort(rng.random(n)) * 1e6).tolist()}
        path = os.path.join(root, "cloud.pickle.bz2")
        write(path, record)
        t = best_time(lambda: CloudDataset(root))
        p = best_time(lambda: plain_load(path))
        print("  %8d  %.4f  %.4f" % (n, t, p))


def bench_tarvelo(root):
    rng = np.random.default_rng(1)
    print("TarveloDataset: table rows, construction s")
    for n in (10_000, 100_000, 1_000_000):
        frame = pd.DataFrame({
            "FIRSTOCCURRENCE": T0 + rng.integers(-10**9, 2 * 10**10, n),
            "ENTITYTYPE": rng.choice(["Router", "Switch"], n),
            "TALMCAUSETYPE": rng.integers(0, 3, n),
            "EVENTID": rng.integers(0, n // 20, n),
        })
        write(os.path.join(root, "data_Tarvelo.pickle.bz2"), frame)
        print("  %8d  %.4f" % (n, best_time(lambda: TarveloDataset(root))))


def bench_conversions(root):
    rng = np.random.default_rng(2)
    print("Data conversions: events, to_timeseries s, to_array_tuple s")
    for n in (10_000, 100_000, 1_000_000):
        write(os.path.join(root, "cloud.pickle.bz2"),
              {"eventtypes": rng.integers(0, 20, n), "timestamp": np.sort(rng.random(n)) * 1e6})
        d = CloudDataset(root)[0]
        print("  %8d  %.4f  %.4f" % (n, best_time(d.to_timeseries), best_time(d.to_array_tuple)))


def main():
    with tempfile.TemporaryDirectory() as root:
        bench_cloud(root)
        bench_tarvelo(root)
        bench_conversions(root)


if __name__ == "__main__":
    main()
