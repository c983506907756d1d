"""The static run-time embedder on a freshly initialised, saved feed-forward autoencoder."""
import copy
import pickle

import numpy as np
import pytest

from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import quillane
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.carnivel import (
    appAdapterMirragFeatures,
)
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.tumvarra import (
    static_autoencoder_oh,
)

from .conftest import make_alerts

Server = quillane.RuntimeStaticAEServer
LAYERS = [32, 4, 4, 16]


def _alert(i, t, event="ev1", severity="major", **extra):
    a = {"id": "s%d" % i, "event": event, "severity": severity, "resource": "host1.nic0.port2",
         "updateTime": {"epoch_time": t, "zone": "utc"}}
    a.update(extra)
    return a


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    """A pickled v4 dictionaries file and the checkpoint of a freshly initialised static autoencoder."""
    d = tmp_path_factory.mktemp("static")
    dicts = appAdapterMirragFeatures.generate_lookup_dicts(make_alerts(300), encoder_version="v4", count_floor=0,
                                                           verbose=False)
    dicts_fn = str(d / "dicts.pkl")
    with open(dicts_fn, "wb") as fh:
        pickle.dump(dicts, fh)
    _, descr = appAdapterMirragFeatures.encode_one_mirrag_alert_v4(_alert(0, 0.0), dicts, generate_descr=True)
    descr = [list(e) for e in descr]
    net, graph = static_autoencoder_oh(descr).get_model_graph(LAYERS, tensorboard_dir=str(d / "tb"),
                                                               checkpoint_path=str(d / "ck"))
    modelfn = str(d / "static.tfl")
    with graph.as_default():
        net.save(modelfn)
    return dict(net=net, graph=graph, dicts=dicts, dicts_fn=dicts_fn, descr=descr, modelfn=modelfn, dir=d)


def _build(model, **kw):
    args = dict(modelfn=model["modelfn"], layer_sizes=LAYERS, dropout_prob=None, l2_weight=0.001,
                dicts_fn=model["dicts_fn"], fea_descr=model["descr"], verbose=False)
    args.update(kw)
    return Server(**args)


@pytest.fixture(scope="module")
def server(model):
    return _build(model)


def test_embeddings_are_the_bottleneck_of_the_saved_model(model, server):
    import tensorflow as tf

    alerts = [_alert(i, 1000.0 - 10 * i, event="ev%d" % (i % 6)) for i in range(12)]
    emb, info, timeids = server.get_embeddings(alerts)
    assert emb.shape == (12, 4) and timeids == list(range(12))
    ordered = alerts[::-1]
    assert [row[0] for row in info] == [a["id"] for a in ordered]
    assert info[0][1] == {"epoch_time": 890.0, "zone": "utc"}
    codes = np.asarray([appAdapterMirragFeatures.encode_one_mirrag_alert_v4(a, model["dicts"]) for a in ordered])
    feed = static_autoencoder_oh.create_input_feed_list(model["descr"], codes)
    with model["graph"].as_default():
        layer = tf.compat.v1.get_collection("bottleneck")[0]
        ref = model["net"].session.run(layer, feed_dict=dict(zip(model["net"].inputs, feed)))
    np.testing.assert_allclose(emb, ref, rtol=1e-6)
    assert np.abs(emb).max() > 0 and np.abs(emb).max() < 1  # tanh activations


def test_per_alert_vectors(server, model):
    alerts = [_alert(0, 5.0), _alert(1, 5.0, event="never-seen", severity="odd", text="a 12 b"), _alert(2, 1.0)]
    F, info, timeids = server._json_to_vec(alerts)
    assert [i for i, _ in info] == ["s2", "s0", "s1"] and timeids == [0, 1, 2]
    assert F[2][:2] == [len(model["dicts"]["event"]), len(model["dicts"]["severity"])]
    assert all(0 <= c < w for row in F for c, (_, w) in zip(row, model["descr"]))
    assert server._json_to_vec([alerts[1]]) == ([F[2]], [info[2]], [0])


@pytest.mark.parametrize("records, exc", [
    ([], IndexError),
    ([_alert(0, 1.0), {"id": "x", "updateTime": {}}], KeyError),
    ([_alert(0, 1.0), _alert(1, "2")], TypeError),
    ([{"id": "x", "event": "ev1", "resource": "h.n.p", "updateTime": {"epoch_time": 1}}], RuntimeError),
])
def test_embedding_errors_leave_the_embedder_usable(server, records, exc):
    with pytest.raises(exc):
        server.get_embeddings(records)
    assert server.get_embeddings([_alert(0, 1.0)])[0].shape == (1, 4)


def test_construction_lines_and_settings(model, capsys):
    s = _build(model, verbose=True, encoder_version="v1", l2_weight=7.0)
    assert capsys.readouterr().out.splitlines()[-2:] == ["INFO: Read dictionaries from " + model["dicts_fn"],
                                                         "INFO: loading model from " + model["modelfn"]]
    assert (s.timefield, s.idfield, s.encoder_version) == ("updateTime", "id", "v1")
    assert s.static_encoder_func is appAdapterMirragFeatures.encode_one_mirrag_alert_v4
    _build(model, verbose=False)
    assert [ln for ln in capsys.readouterr().out.splitlines() if ln.startswith("INFO")] == [
        "INFO: loading model from " + model["modelfn"]]


def test_single_layer_and_dropout_graphs(model, tmp_path):
    net, graph = static_autoencoder_oh(model["descr"]).get_model_graph([5], tensorboard_dir=str(tmp_path))
    with graph.as_default():
        net.save(str(tmp_path / "one.tfl"))
    one = _build(model, modelfn=str(tmp_path / "one.tfl"), layer_sizes=[5])
    assert one.get_embeddings([_alert(0, 1.0), _alert(1, 2.0)])[0].shape == (2, 5)
    # dropout is a training device: the restored model embeds alike with and without it
    drop = _build(model, dropout_prob=0.2)
    assert any("Dropout" in op.name for op in drop.graph.get_operations())
    alerts = [_alert(i, float(i)) for i in range(5)]
    plain = _build(model)
    np.testing.assert_allclose(drop.get_embeddings(alerts)[0], plain.get_embeddings(alerts)[0], rtol=1e-6)


class _Boom:
    def __reduce__(self):
        import os

        return (os.system, ("true",))


@pytest.mark.parametrize("content", [
    lambda: pickle.dumps({"event": _Boom()}),
    lambda: b'{"event": {}}',
])
def test_dictionaries_file_is_unpickled_safely(model, tmp_path, content):
    bad = tmp_path / "bad.pkl"
    bad.write_bytes(content())
    with pytest.raises(pickle.UnpicklingError):
        _build(model, dicts_fn=str(bad))


def test_missing_files(model):
    with pytest.raises(FileNotFoundError):
        _build(model, dicts_fn=model["dicts_fn"] + ".gone")
    with pytest.raises(Exception):
        _build(model, modelfn=str(model["dir"] / "none.tfl"))


def test_output_probabilities(server, model):
    feed = server._get_feed(np.asarray(server._json_to_vec([_alert(0, 1.0), _alert(1, 2.0)])[0]))
    probs = server._get_output_probs(feed)
    assert probs.shape == (2, sum(w for _, w in model["descr"]))
    np.testing.assert_allclose(probs.sum(axis=1), 1.0, rtol=1e-6)
    assert (probs[:, :model["descr"][0][1]].sum(axis=1) < 1).all()

    stub = copy.copy(server)
    stub.DNNmodel = type("Huge", (), {"predict": staticmethod(lambda feed: np.array([[800.0, 790.0, -1e4]]))})
    probs = stub._get_output_probs(feed)
    np.testing.assert_allclose(probs, [[1 / (1 + np.exp(-10)), np.exp(-10) / (1 + np.exp(-10)), 0.0]])
