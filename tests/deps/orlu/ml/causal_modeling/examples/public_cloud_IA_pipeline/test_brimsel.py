"""The windowed run-time embedder on a model trained by the trainer and packaged by the packager."""
import contextlib
import copy
import json
import os

import numpy as np
import pytest

from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import brimsel
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import caskivel as ck
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import harrowel as hw
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.carnivel import (
    appAdapterMirragFeatures,
)

from .conftest import T0, make_alerts

Server = brimsel.RuntimeWindowedAEServer
RES = 60
WIN = 4


@pytest.fixture(scope="module")
def package(feature_files, tmp_path_factory):
    """One epoch of training on a generated feature file, packaged under <root>/pkgs/pkg."""
    _, feafn, _ = feature_files
    root = tmp_path_factory.mktemp("package")
    rd, ld = root / "runs", root / "logs"
    args = hw.build_parser().parse_args(["-i", feafn, "-rd", str(rd), "-ld", str(ld), "-e", "1", "-nl", "1",
                                         "-H", "8", "-B", "16", "-lr", "0.01", "-l2", "0.001"])
    S = hw.run(args)
    run_dir = os.path.dirname(S.run_dir)
    index = [p for p in os.listdir(run_dir) if p.endswith(".index")]
    assert len(index) == 1
    modelfn = os.path.join(run_dir, index[0][:-len(".index")])
    assert ck.main(["-packdir", str(root / "pkgs" / "pkg"), "-feafn", feafn, "-modelfn", modelfn,
                    "-num_layers", "1", "-cell_size", "8", "-l2_weight", "0.001", "-encoder_version", "v4",
                    "-time_resolution", str(RES), "-dicts_fn", feafn + ".dicts.json",
                    "-timefield", "lastReceiveTime"]) == 0
    with open(root / "pkgs" / "pkg" / "config.json") as fh:
        config = json.load(fh)
    return dict(trainer=S, modelfn=modelfn, feafn=feafn, root=root / "pkgs", config=config)


def _build(package, **kw):
    """An embedder built the way the search builds one: every config member but the provenance text."""
    args = {k: v for k, v in package["config"].items() if k != "origin_info"}
    args.update(kw)
    with contextlib.chdir(package["root"]):
        return Server(**args)


@pytest.fixture(scope="module")
def server(package):
    return _build(package, verbose=False)


def test_package_holds_checkpoint_dicts_and_config(package):
    cfg, modelfn, feafn = package["config"], package["modelfn"], package["feafn"]
    base = os.path.basename(modelfn)
    files = sorted(os.listdir(package["root"] / "pkg"))
    assert files == sorted([base + ".data-00000-of-00001", base + ".index", base + ".meta",
                            os.path.basename(feafn) + ".dicts.json", "config.json"])
    import h5py

    with h5py.File(feafn, "r") as f:
        descr = json.loads(f["X_train_descr"][()])
    assert cfg == {"modelfn": "./pkg/" + base, "num_layers": 1, "cell_size": 8, "seq_length": WIN, "l2_weight": 0.001,
                   "fea_dim": len(descr), "encoder_version": "v4", "timefield": "lastReceiveTime", "fea_descr": descr,
                   "time_resolution": RES, "dicts_fn": "./pkg/" + os.path.basename(feafn) + ".dicts.json",
                   "origin_info": "Original model location: %s; Original dictsfn location: %s.dicts.json; "
                                  "Original feature file location: %s; " % (modelfn, feafn, feafn)}


def _trainer_hidden_state(S, feed):
    """The encoder's final "h" state in the trainer's own graph and session, for a feed list."""
    import tensorflow as tf

    with S.graph.as_default():
        coll = tf.compat.v1.get_collection(tf.compat.v1.GraphKeys.HIDDEN_STATE)
        fd = {ph: x for ph, x in zip(S.model.inputs, feed)}
        return S.model.session.run(coll, feed_dict=fd)[0].h


def test_embeddings_equal_the_trained_encoder_state(package, server):
    alerts = make_alerts(80, datacenters=("dc1",), seed=7)
    emb, ids, times = server.get_embeddings(alerts)
    windows, _, win_ids, win_times = server._json_to_vec(alerts)
    n = len(windows)
    assert n > 10 and emb.shape == (n, 8) and emb.dtype == np.float32
    assert ids.shape == (n,) and times.shape == (n,)
    np.testing.assert_array_equal(ids, win_ids[:, -1])
    assert "-1" not in set(ids.tolist()) and set(ids.tolist()) <= {a["id"] for a in alerts}
    # the times are grid times: whole steps from the first alert
    first = alerts[0]["lastReceiveTime"]["epoch_time"]
    steps = (times - first) / RES
    np.testing.assert_allclose(steps, np.round(steps), atol=1e-9)
    feed64 = brimsel.duskarn.create_input_feed_list(server.X_descr, windows)
    ref = _trainer_hidden_state(package["trainer"], feed64)
    np.testing.assert_allclose(emb, ref, rtol=1e-5, atol=1e-6)
    # the feed is built in the inputs' own float32: the same embeddings as a float64 feed
    feed = server._get_feed(windows)
    assert all(f.dtype == np.float32 for f in feed)
    assert all(np.array_equal(a, b) for a, b in zip(feed, feed64))
    np.testing.assert_array_equal(server._get_embeddings(feed64), emb)
    assert np.abs(emb).max() > 0


def test_construction_lines_and_stored_settings(package, capsys):
    s = _build(package)
    lines = [ln for ln in capsys.readouterr().out.splitlines() if ln.startswith("INFO")]
    assert lines == (["INFO: Feature encoder initialized."]
                     + ["INFO: using previous decoder output for time slot t=%d" % t for t in range(1, WIN)]
                     + ["INFO: loading model from " + package["config"]["modelfn"]])
    assert (s.timeparsestr, s.verbose, s.seq_len, s.X_descr) == ("%Y-%m-%dT%H:%M:%SZ", True, WIN,
                                                                 package["config"]["fea_descr"])
    quiet = _build(package, verbose=False)
    assert capsys.readouterr().out == ""
    assert quiet.timefield == "lastReceiveTime" and quiet.encoder_version == "v4"


def test_constructor_arguments(package, server):
    cfg = package["config"]
    with pytest.raises(TypeError, match="origin_info"):
        Server(**cfg)
    with pytest.raises(TypeError):
        Server(*[cfg[k] for k in ("modelfn", "num_layers", "cell_size", "seq_length", "l2_weight", "fea_dim")])
    with contextlib.chdir(package["root"]):
        nine = Server(*[cfg[k] for k in ("modelfn", "num_layers", "cell_size", "seq_length", "l2_weight", "fea_dim",
                                         "fea_descr", "dicts_fn", "time_resolution")], verbose=False)
    assert (nine.timefield, nine.encoder_version) == ("createTime", "v2")
    # a second embedder has its own graph and session; the first one still gives the same result
    alerts = make_alerts(40, datacenters=("dc1",), seed=3)
    before = server.get_embeddings(alerts)[0]
    assert nine.graph is not server.graph and nine.DNNmodel.session is not server.DNNmodel.session
    np.testing.assert_array_equal(server.get_embeddings(alerts)[0], before)


@pytest.mark.parametrize("bad, exc", [
    (dict(encoder_version="v9"), ValueError),
    (dict(dicts_fn="./pkg/missing.json"), FileNotFoundError),
    (dict(fea_descr=[["vector", 3]]), RuntimeError),
    (dict(cell_size=4), Exception),
])
def test_construction_errors(package, bad, exc):
    with pytest.raises(exc):
        _build(package, verbose=False, **bad)


def _alerts(times, ids=None):
    base = make_alerts(1)[0]
    out = []
    for i, t in enumerate(times):
        a = copy.deepcopy(base)
        a["id"] = "a%d" % i if ids is None else ids[i]
        a["lastReceiveTime"] = {"epoch_time": T0 + t}
        out.append(a)
    return out


@pytest.fixture(scope="module")
def light(package):
    """An embedder without a model: the windowing state only."""
    s = object.__new__(Server)
    s.fea_encoder = appAdapterMirragFeatures(feature_version="v4", verbose=False)
    s.fea_encoder.load(package["feafn"] + ".dicts.json")
    s.timefield, s.time_resolution, s.seq_len, s.verbose = "lastReceiveTime", RES, WIN, False
    s.X_descr = package["config"]["fea_descr"]
    return s


@pytest.mark.parametrize("times, ids, exp_ids, exp_times", [
    ([0], None, [], []),
    ([0, 100], None, [], []),
    ([0, 180], None, [["a0", "-1", "-1", "a1"]], [[0, 60, 120, 180]]),
    # two alerts on the grid point 180: the nearer one (185) stands for both
    ([0, 170, 185, 240], None, [["a0", "-1", "-1", "a2"], ["-1", "-1", "a2", "a3"]],
     [[0, 60, 120, 180], [60, 120, 180, 240]]),
    # a time of 2.4 steps is reported at the grid point of 2 steps
    ([0, 144, 180], None, [["a0", "-1", "a1", "a2"]], [[0, 60, 120, 180]]),
    ([0, 180], [11, 12], [[11, -1, -1, 12]], [[0, 60, 120, 180]]),
    # one-character text ids: the marker text "-1" is kept whole
    ([0, 180], ["x", "y"], [["x", "-1", "-1", "y"]], [[0, 60, 120, 180]]),
    # a quiet hour and a half: 7 padded points are kept, so the grid times jump before the last alert
    ([0, 100 * RES], None, [["-1", "-1", "-1", "a1"]], [[300, 360, 420, 6000]]),
    # listed out of order within one step: both on the first grid point, the nearer kept
    ([30, 0, 20], None, [], []),
])
def test_alert_windows(light, times, ids, exp_ids, exp_times):
    windows, nothing, win_ids, win_times = light._json_to_vec(_alerts(times, ids))
    assert nothing is None
    assert windows.shape == (len(exp_ids), WIN, len(light.X_descr))
    assert win_ids.shape == win_times.shape == (len(exp_ids), WIN)
    assert win_ids.tolist() == exp_ids
    np.testing.assert_allclose(win_times, T0 + np.asarray(exp_times, dtype=float).reshape(-1, WIN))
    pad = np.asarray([w - 1 for _, w in light.X_descr])
    for w, row in zip(windows, exp_ids):
        for slot, i in zip(w, row):
            assert (slot == pad).all() == (str(i) == "-1")


def test_alert_window_failures(light):
    with pytest.raises(AssertionError):
        light._json_to_vec(_alerts([180, 0]))
    with pytest.raises(AssertionError):
        light._json_to_vec([])
    bad = _alerts([0, 60])
    del bad[1]["lastReceiveTime"]["epoch_time"]
    with pytest.raises(KeyError, match="epoch_time"):
        light._json_to_vec(bad)
    one = object.__new__(Server)
    one.__dict__.update(light.__dict__, seq_len=1)
    with pytest.raises(AssertionError):
        one._json_to_vec(_alerts([0, 60, 120]))


def test_one_hot_encodings(server):
    alerts = _alerts([0, 170, 185, 240])
    oh, win_ids, win_times = server.get_oh_encodings(alerts)
    widths = [w for _, w in server.X_descr]
    assert oh.shape == (2, sum(widths))
    assert win_ids.tolist() == [["a0", "-1", "-1", "a2"], ["-1", "-1", "a2", "a3"]]
    assert win_times.shape == (2, WIN)
    np.testing.assert_array_equal(oh.sum(axis=1), [len(widths)] * 2)
    ends = np.cumsum(widths)
    codes = server.fea_encoder.encode(alerts[:1])[0][0]
    np.testing.assert_array_equal(np.flatnonzero(oh[0]), ends - np.asarray(widths) + codes)
    # a window that starts on an empty grid point has the padding code, the last of each block
    np.testing.assert_array_equal(np.flatnonzero(oh[1]), ends - 1)


def test_no_window_is_a_value_error(server):
    for call in (server.get_embeddings, server.get_oh_encodings):
        with pytest.raises(ValueError, match="no window"):
            call(_alerts([0, 60]))


def test_output_probabilities(server, light):
    windows = server._json_to_vec(_alerts([0, 170, 185, 240]))[0]
    probs = server._get_output_probs(server._get_feed(windows))
    assert probs.shape == (2, WIN, sum(w for _, w in server.X_descr))
    np.testing.assert_allclose(probs.sum(axis=-1), 1.0, rtol=1e-6)

    class Huge:
        @staticmethod
        def predict(feed):
            return np.array([[[1000.0, 0.0, 990.0], [-5.0, 3.0, 1.0]]])

    stub = object.__new__(Server)
    stub.DNNmodel = Huge
    probs = stub._get_output_probs([np.zeros(1)])
    assert np.isfinite(probs).all()
    np.testing.assert_allclose(probs[0, 0], [1 / (1 + np.exp(-10)), 0.0, np.exp(-10) / (1 + np.exp(-10))])
    small = np.exp([-5.0, 3.0, 1.0])
    np.testing.assert_allclose(probs[0, 1], small / small.sum())


def test_stacked_encoder_embeds_with_its_top_layer(package, tmp_path):
    """A two-layer model (freshly initialised, saved): one row of ``cell_size`` per window, the top layer's h."""
    import tensorflow as tf

    cfg = dict(package["config"], num_layers=2, cell_size=5, l2_weight=0.0)
    net, graph = brimsel.duskarn(WIN, cfg["fea_descr"], l2_weight=0.0).get_model_graph(
        "train", num_layers=2, cell_size=5, tensorboard_dir=str(tmp_path / "tb"), checkpoint_path=str(tmp_path / "c"))
    with graph.as_default():
        net.save(str(tmp_path / "two"))
    cfg["modelfn"] = str(tmp_path / "two")
    del cfg["origin_info"]
    with contextlib.chdir(package["root"]):
        s = Server(verbose=False, **cfg)
    windows = s._json_to_vec(_alerts([0, 170, 185, 240]))[0]
    emb = s.get_embeddings(_alerts([0, 170, 185, 240]))[0]
    feed = brimsel.duskarn.create_input_feed_list(cfg["fea_descr"], windows)
    with graph.as_default():
        state = net.session.run(tf.compat.v1.get_collection(tf.compat.v1.GraphKeys.HIDDEN_STATE),
                                feed_dict=dict(zip(net.inputs, feed)))[0]
    assert len(state) == 2 and emb.shape == (2, 5)
    np.testing.assert_allclose(emb, state[1].h, rtol=1e-5, atol=1e-6)
    assert not np.allclose(state[0].h, state[1].h)
