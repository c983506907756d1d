"""Benchmark of the windowed run-time embedder (``brimsel``): embeddings per second.

10^3 and 10^4 windows of 10 grid points (60 s grid, one generated alert on nearly every grid
point, format v4) go through ``get_embeddings`` of an embedder built from a model package
(a freshly initialised recurrent autoencoder with 32 cells, saved as a checkpoint). The time of
each stage is printed: encoding with windowing (``_json_to_vec``, and the alert encoding in it
on its own), the one-hot feed (``_get_feed``, float32 like the model's inputs), the feed mapping,
and the TensorFlow session run of the encoder; the share of the time spent outside the session is
the figure to keep small.
"""
import contextlib
import io
import json
import os
import tempfile
import time

import numpy as np

from quorin_ts_zove._compat import import_tflearn
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import brimsel
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.carnivel import (
    appAdapterMirragFeatures,
)
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.duskarn import duskarn

tflearn = import_tflearn()
import tensorflow as tf  # noqa: E402
from _common import best_time  # noqa: E402

GRID = 60
WINLEN = 10
CELLS = 32
REPEAT = 5


def alerts(n, seed=0):
    """``n`` alerts on distinct grid points (one point in twenty left empty), ascending in time."""
    rng = np.random.default_rng(seed)
    points = np.sort(rng.choice(int(n * 1.05), size=n, replace=False))
    times = 1.7e9 + GRID * points + rng.uniform(-10, 10, size=n)
    out = []
    for i in range(n):
        k = int(rng.integers(0, 300))
        out.append({"id": "a%d" % i, "region": "r%d" % (k % 3), "datacenter": "dc%d" % (k % 5),
                    "service": ["svc%d" % (k % 20)], "event": "ev%d" % (k % 40), "severity": "s%d" % (k % 4),
                    "resource": "host%d.nic%d.port%d" % (k % 50, k % 6, k % 9), "text": "link %d down" % k,
                    "updateTime": {"epoch_time": float(times[i])}})
    return out


def make_package(d, train_alerts):
    enc = appAdapterMirragFeatures(feature_version="v4", verbose=False)
    with contextlib.redirect_stdout(io.StringIO()):
        enc.fit(train_alerts)
    dicts_fn = os.path.join(d, "alerts.h5.dicts.json")
    enc.save(dicts_fn)
    descr = [["discrete", w + 1] for _, w in enc.encode(train_alerts[:1])[2]]
    with contextlib.redirect_stdout(io.StringIO()):
        model, graph = duskarn(WINLEN, descr, l2_weight=0.001).get_model_graph(
            "train", cell_size=CELLS, tensorboard_dir=os.path.join(d, "tb"), checkpoint_path=os.path.join(d, "ck"))
    modelfn = os.path.join(d, "checkpoints-1")
    with graph.as_default():
        model.save(modelfn)
    return dict(modelfn=modelfn, num_layers=1, cell_size=CELLS, seq_length=WINLEN, l2_weight=0.001,
                fea_dim=len(descr), fea_descr=json.loads(json.dumps(descr)), dicts_fn=dicts_fn, time_resolution=GRID,
                timefield="updateTime", encoder_version="v4")


def stages(server, data):
    t = [time.perf_counter()]
    windows, _, ids, times = server._json_to_vec(data)
    t.append(time.perf_counter())
    feed = server._get_feed(windows)
    t.append(time.perf_counter())
    with server.graph.as_default():
        fd = tflearn.utils.feed_dict_builder(feed, None, server.DNNmodel.inputs, None)
        hidden = tf.compat.v1.get_collection(tf.compat.v1.GraphKeys.HIDDEN_STATE)
        t.append(time.perf_counter())
        emb = server.DNNmodel.session.run(hidden, feed_dict=fd)[0].h
    t.append(time.perf_counter())
    return np.diff(t), len(windows), emb


def main():
    with tempfile.TemporaryDirectory() as d:
        cfg = make_package(d, alerts(5000, seed=1))
        server = brimsel.RuntimeWindowedAEServer(verbose=False, **cfg)
        for n in (1_000, 10_000):
            data = alerts(n + WINLEN)
            server.get_embeddings(data[:200])  # warm-up of the session
            best = None
            for _ in range(REPEAT):
                t0 = time.perf_counter()
                emb, _, _ = server.get_embeddings(data)
                whole = time.perf_counter() - t0
                best = whole if best is None else min(best, whole)
            parts = np.min([stages(server, data)[0] for _ in range(REPEAT)], axis=0)
            encoding = best_time(lambda: server.fea_encoder.encode(data), repeat=REPEAT)
            nwin = len(emb)
            outside = parts[:3].sum() / parts.sum()
            names = ("encode+window", "one-hot feed", "feed mapping", "session")
            detail = ", ".join("%s %.3f s" % (k, v) for k, v in zip(names, parts))
            detail += "; of encode+window: alert encoding %.3f s" % encoding
            print("brimsel get_embeddings: %6d windows x %d slots (%d fields, %d one-hot columns, %d cells): "
                  "%.3f s, %.0f embeddings/s; outside the session %.0f%% (%s)"
                  % (nwin, WINLEN, cfg["fea_dim"], sum(w for _, w in cfg["fea_descr"]), CELLS, best, nwin / best,
                     100 * outside, detail))


if __name__ == "__main__":
    main()
