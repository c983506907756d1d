"""Benchmark of alert feature extraction (the ``fallowmere`` stages) at a 60 s grid over 30 days.

10^4 and 10^5 generated alerts spread over 30 days go through the stages of one extraction
run: encoding (dictionary fit and dicts file, encoding of every alert, time stamps; format v4),
alignment on the 60 s grid, windowing (windows of 10 grid points and the id map) and writing
(partitions and the HDF5 feature file). Beside them stands the plain JSON load of the same
alerts from a file, the floor of any run that reads them: encoding should cost about as much.
Each stage is the best of 3 runs. The encoded rows are checked against the record encoder
called alert by alert (the target: encoding 10^5 alerts in under 0.8 s).
"""
import contextlib
import io
import json
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _common import best_time  # noqa: E402

from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import fallowmere as fm  # noqa: E402
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.carnivel import (  # noqa: E402
    appAdapterMirragFeatures,
)

DAYS = 30
GRID = 60.0
WINLEN = 10
TARGET_S = 0.8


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


def check_rows(data, W):
    """The batch rows equal the record encoder's, alert by alert, on a sample of the alerts."""
    func = appAdapterMirragFeatures.encode_one_mirrag_alert_v4
    md = W.fe.encoder_dicts
    idx = np.linspace(0, len(data) - 1, num=min(len(data), 5000)).astype(int)
    expected = np.asarray([func(data[i], md) for i in idx], dtype=np.int64)
    return bool((W.alert_feavecs[idx] == expected).all())


def run(n, d):
    data = alerts(n)
    src = os.path.join(d, "alerts.json")
    with open(src, "w") as fh:
        json.dump(data, fh)

    def load():
        with open(src) as fh:
            return json.load(fh)

    out = os.path.join(d, "fea.h5")
    dicts_fn = out + ".dicts.json"
    stages = {}
    stages["JSON load (floor)"] = best_time(load)

    def fit():
        fe = appAdapterMirragFeatures(feature_version="v4", verbose=False)
        fe.fit(alerts=data)
        fe.save(dicts_fn)

    stages["  fit + dicts file"] = best_time(fit)
    fe = appAdapterMirragFeatures(feature_version="v4", verbose=False)
    fe.fit(alerts=data)
    stages["  encode"] = best_time(lambda: fe.encode(alerts=data))
    stages["encoding (all)"], W = best_time(lambda: fm.encode_alerts(data, "v4", None, dicts_fn, verbose=False),
                                            keep_result=True)
    stages["alignment"] = best_time(lambda: fm.align_alerts(W, GRID, WINLEN, verbose=False))
    stages["windowing"] = best_time(lambda: fm.window_alerts(W, WINLEN, False, verbose=False))

    def write():
        with contextlib.redirect_stdout(io.StringIO()):
            D = fm.build_feature_dict(W, 0.1, 0.1, verbose=False)
            fm.write_feature_file(D, out)

    stages["writing"] = best_time(write)
    return stages, W, check_rows(data, W), os.path.getsize(out)


def main():
    results = {}
    with tempfile.TemporaryDirectory() as d:
        for n in (10_000, 100_000):
            t0 = time.perf_counter()
            results[n] = run(n, d)
            print("(n=%d measured in %.1f s)" % (n, time.perf_counter() - t0), flush=True)
    ns = list(results)
    names = list(results[ns[0]][0])
    print("fallowmere stages, format v4, %d days at a %.0f s grid, windows of %d; seconds, best of 3"
          % (DAYS, GRID, WINLEN))
    print("%-20s" % "stage" + "".join("%14s" % ("n=%d" % n) for n in ns) + "%16s" % "us/alert (last)")
    for name in names:
        row = [results[n][0][name] for n in ns]
        print("%-20s" % name + "".join("%14.3f" % v for v in row) + "%16.2f" % (1e6 * row[-1] / ns[-1]))
    total = [sum(results[n][0][k] for k in ("encoding (all)", "alignment", "windowing", "writing")) for n in ns]
    print("%-20s" % "total (4 stages)" + "".join("%14.3f" % v for v in total))
    for n in ns:
        stages, W, same, size = results[n]
        enc, floor = stages["encoding (all)"], stages["JSON load (floor)"]
        print("n=%d: encoding %.3f s = %.2fx the JSON load; rows equal the alert-by-alert encoder: %s; "
              "%d grid points kept, %d windows, %.1f MB file" % (n, enc, enc / floor, "yes" if same else "NO",
                                                               len(W.feavecs), len(W.winfeavecs), size / 2**20))
    enc = results[ns[-1]][0]["encoding (all)"]
    print("target: encoding of %d alerts under %.1f s: %s (%.3f s)"
          % (ns[-1], TARGET_S, "met" if enc < TARGET_S else "NOT met", enc))


if __name__ == "__main__":
    main()
