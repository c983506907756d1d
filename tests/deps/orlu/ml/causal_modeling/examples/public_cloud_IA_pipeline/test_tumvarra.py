import os

import numpy as np
import pytest
import tensorflow as tf

import quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.tumvarra as tv

S = tv.static_autoencoder_oh
V1 = tf.compat.v1
DESCR = [["discrete", 3], ["discrete", 2]]


def test_bottleneck_key_and_constant():
    assert V1.GraphKeys.BOTTLENECK == "bottleneck"
    assert tv.DISCRETE_KEYWORD == "discrete"


def test_feed_one_hot_columns():
    X = np.array([[0, 1, 7], [2, 0, 7]])  # a third column is ignored
    a, b = S.create_input_feed_list(DESCR, X)
    np.testing.assert_array_equal(a, [[1, 0, 0], [0, 0, 1]])
    np.testing.assert_array_equal(b, [[0, 1], [1, 0]])
    assert a.dtype == np.float64
    assert S.create_input_feed_list([], X) == []


@pytest.mark.parametrize("X, text", [
    ([[0, 2], [1, 0]], "ERROR: interpreting input data segment (dims 1:2) as discrete symbol seq.(range=0:2, "
                       "but vocab is [0,1])"),
    ([[-1, 0], [1, 1]], "ERROR: interpreting input data segment (dims 0:1) as discrete symbol seq.(range=-1:1, "
                        "but vocab is [0,2])"),
])
def test_feed_range_error(X, text):
    with pytest.raises(RuntimeError) as err:
        S.create_input_feed_list(DESCR, np.array(X))
    assert str(err.value) == text


def test_feed_and_constructor_refusals():
    with pytest.raises(AssertionError):
        S.create_input_feed_list(DESCR, np.zeros([2, 1]))
    with pytest.raises(RuntimeError, match=r"^ERROR: unsupported keyword in inp_def \(vector\)$"):
        S.create_input_feed_list([["vector", 2]], np.zeros([2, 1]))
    for bad in (tuple(DESCR), []):
        with pytest.raises(AssertionError):
            S(bad)


def _graph(tmp_path, **kw):
    m = S(list(DESCR))
    kw.setdefault("tensorboard_dir", str(tmp_path / "tb"))
    model, g = m.get_model_graph([64, 8, 8, 32], **kw)
    return m, model, g


def test_graph_layout(tmp_path):
    m, model, g = _graph(tmp_path)
    assert [p.name for p in g.get_collection(V1.GraphKeys.INPUTS)] == ["seg0_inputoh:0", "seg1_inputoh:0"]
    assert m.inputs.shape.as_list() == [None, 5] and m.inputs.graph is g
    (bott,) = g.get_collection(V1.GraphKeys.BOTTLENECK)
    assert bott.shape.as_list() == [None, 8] and bott.name.startswith("FullyConnected_1/")
    dense = sorted({v.name.split("/")[0] for v in g.get_collection(V1.GraphKeys.TRAINABLE_VARIABLES)})
    assert dense == ["FullyConnected", "FullyConnected_1", "FullyConnected_2", "FullyConnected_3",
                     "FullyConnected_4"]
    assert g.get_tensor_by_name("FullyConnected_4/BiasAdd:0").shape.as_list() == [None, 5]
    assert not any(op.type == "Mul" and op.name.startswith("Dropout") for op in g.get_operations())
    m2, _, g2 = _graph(tmp_path, which_loss="mean_square")
    assert g2 is not g and m2.inputs.graph is g2
    assert any(op.name.startswith("MeanSquare") for op in g2.get_operations())


@pytest.mark.parametrize("p", [0.0, 0.25])
def test_dropout_layer_on_the_joined_input(tmp_path, p):
    _, _, g = _graph(tmp_path, dropoutp=p)
    drop_ops = [op for op in g.get_operations() if op.name.startswith("Dropout/")]
    assert drop_ops  # dropoutp 0 still adds the layer
    if p:
        # the layer drops with rate p (keep probability 1 - p) and rescales by 1 / (1 - p)
        consts = [float(tf.make_ndarray(op.get_attr("value"))) for op in drop_ops
                  if op.type == "Const" and op.get_attr("value").float_val]
        assert pytest.approx(p) in consts and pytest.approx(1 / (1 - p)) in consts


def test_graph_refusals(tmp_path):
    with pytest.raises(ValueError, match=r"^ERROR: unknown loss requested \(MeanSquare\)$"):
        _graph(tmp_path, which_loss="MeanSquare")
    with pytest.raises(RuntimeError, match=r"^This implementation does not allow vector input\.$"):
        S([["discrete", 2], ["vector", 2]]).get_model_graph([4], tensorboard_dir=str(tmp_path))


def test_cross_entropy_targets_are_scaled_by_field_count(tmp_path):
    m, model, g = _graph(tmp_path)
    X = np.array([[0, 1], [2, 0]])
    feed = S.create_input_feed_list(DESCR, X)
    with g.as_default():
        loss = m._cross_entropy(tf.zeros([2, 5]), None)
        labels = g.get_tensor_by_name(loss.name.split("/")[0] + "/truediv:0")
        got_loss, got_labels = model.session.run([loss, labels], dict(zip(model.inputs, feed)))
    np.testing.assert_allclose(got_labels, [[0.5, 0, 0, 0, 0.5], [0, 0, 0.5, 0.5, 0]])
    assert got_loss == pytest.approx(np.log(5.0))


def test_save_reload_gives_same_bottleneck(tmp_path):
    X = np.array([[0, 1], [2, 0], [1, 1]])
    feed = S.create_input_feed_list(DESCR, X)
    m, model, g = _graph(tmp_path)
    with g.as_default():
        (bott,) = g.get_collection(V1.GraphKeys.BOTTLENECK)
        before = model.session.run(bott, dict(zip(model.inputs, feed)))
        model.save(str(tmp_path / "static.tfl"))
    m2 = S(list(DESCR))
    model2, g2 = m2.get_model_graph([64, 8, 8, 32], tensorboard_dir="/dev/null", checkpoint_path="/dev/null")
    with g2.as_default():
        (bott2,) = g2.get_collection(V1.GraphKeys.BOTTLENECK)
        fresh = model2.session.run(bott2, dict(zip(model2.inputs, feed)))
        model2.load(str(tmp_path / "static.tfl"))
        after = model2.session.run(bott2, dict(zip(model2.inputs, feed)))
    assert after.shape == (3, 8)
    assert not np.allclose(fresh, before)
    np.testing.assert_allclose(after, before, rtol=1e-6)
    assert np.asarray(model2.predict(feed)).shape == (3, 5)
    assert os.path.exists(str(tmp_path / "static.tfl.index"))
