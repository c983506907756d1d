"""Benchmark of alert feature extraction (the ``fallowmere`` stages) at a 60 s grid over 30 days.

10^4 and 10^5 generated alerts spread over 30 days go through the stages of one extraction
run: encoding (dictionary fit and encode, format v4), alignment on the 60 s grid, windowing
(windows of 10 grid points and the id map) and writing (partitions and the HDF5 feature file).
The time of each stage is printed with its share, so the slowest stage shows.
"""
import os
import tempfile
import time

import numpy as np

from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import fallowmere as fm

DAYS = 30
GRID = 60.0
WINLEN = 10


def alerts(n, seed=0):
    rng = np.random.default_rng(seed)
    times = np.sort(rng.uniform(0, DAYS * 86400.0, size=n)) + 1.7e9
    out = []
    for i in range(n):
        k = int(rng.integers(0, 300))
        out.append({"id": "a%d" % i, "region": "r%d" % (k % 3), "datacenter": "dc%d" % (k % 5),
                    "service": ["svc%d" % (k % 20)], "event": "ev%d" % k, "severity": "s%d" % (k % 4),
                    "resource": "host%d.nic%d.port%d" % (k % 50, k % 6, k % 9), "text": "link %d down" % k,
                    "lastReceiveTime": {"epoch_time": float(times[i])}})
    return out


def main():
    for n in (10_000, 100_000):
        data = alerts(n)
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "fea.h5")
            t = [time.perf_counter()]
            W = fm.encode_alerts(data, "v4", None, out + ".dicts.json", verbose=False)
            t.append(time.perf_counter())
            fm.align_alerts(W, GRID, WINLEN, verbose=False)
            t.append(time.perf_counter())
            fm.window_alerts(W, WINLEN, False, verbose=False)
            t.append(time.perf_counter())
            import contextlib
            import io
            with contextlib.redirect_stdout(io.StringIO()):
                D = fm.build_feature_dict(W, 0.1, 0.1, verbose=False)
                fm.write_feature_file(D, out)
            t.append(time.perf_counter())
            size = os.path.getsize(out)
        stages = np.diff(t)
        total = stages.sum()
        parts = ", ".join("%s %.3f s (%.0f%%)" % (name, s, 100 * s / total)
                          for name, s in zip(("encoding", "alignment", "windowing", "writing"), stages))
        print("fallowmere n=%6d alerts, %d days at %.0f s (%d grid points kept, %d windows, %.1f MB file): "
              "total %.3f s; %s" % (n, DAYS, GRID, len(W.feavecs), len(W.winfeavecs), size / 2**20, total, parts))


if __name__ == "__main__":
    main()
