import copy
import io
import os
import stat
import contextlib

import numpy as np
import pytest
import tensorflow as tf

import quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.duskarn as dk
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import modified_multi_rnn

D = dk.duskarn
V1 = tf.compat.v1
DESCR = [("discrete", 5), ("discrete", 3)]


def _printed(fn, *args, **kwargs):
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        result = fn(*args, **kwargs)
    return result, buf.getvalue().splitlines()


def _windows(n, t=6, seed=0):
    """Learnable windows of two fields: field 0 counts up mod 5 from a start, field 1 is start mod 3."""
    rng = np.random.RandomState(seed)
    start = rng.randint(0, 15, size=n)
    X = np.zeros([n, t, 2], dtype=np.int64)
    X[:, :, 0] = (start[:, None] + np.arange(t)[None, :]) % 5
    X[:, :, 1] = (start % 3)[:, None]
    return X


def _ce(pred, feed_targets, nfields):
    """Mean over windows and steps of the cross entropy of one softmax over all fields."""
    y = np.concatenate(feed_targets, axis=-1) / nfields
    z = pred - pred.max(axis=-1, keepdims=True)
    logp = z - np.log(np.exp(z).sum(axis=-1, keepdims=True))
    return float(-(y * logp).sum(axis=-1).mean())


# ---------------------------------------------------------------- configuration


def test_graph_keys_registered_for_the_process():
    assert tf.compat.v1.GraphKeys.HIDDEN_STATE == "hidden_state"
    assert tf.compat.v1.GraphKeys.BOTTLENECK_FEATURES == "bottleneck_features"
    assert tf.compat.v1.GraphKeys.WHITEBOX_FEATURES == "whitebox_features"
    assert tf.compat.v1.GraphKeys.ATTENTION_MASKS == "attention_masks"
    assert dk.DISCRETE_KEYWORD == "discrete"


@pytest.mark.parametrize("given, stored", [(None, "basic_rnn"), ("", "basic_rnn"), (False, "basic_rnn"),
                                           ("attention_rnn", "attention_rnn")])
def test_model_name(given, stored):
    assert D(10, list(DESCR), seq2seq_model=given).seq2seq_model == stored


@pytest.mark.parametrize("descr, model", [(tuple(DESCR), None), ([], None), (list(DESCR), "lstm")])
def test_constructor_refuses(descr, model):
    with pytest.raises(AssertionError):
        D(10, descr, seq2seq_model=model)


@pytest.mark.parametrize("l2, stored, factor", [(None, None, None), (0, 0.0, None), (-0.5, -0.5, None),
                                                (0.001, 0.001, 0.0005), (1, 1.0, 0.5), ("0.2", 0.2, 0.1)])
def test_l2_regulariser(l2, stored, factor):
    m = D(10, list(DESCR), l2_weight=l2)
    assert m.l2_weight == stored
    if factor is None:
        assert m.regularizer is None
    else:
        assert m.regularizer.l2 == pytest.approx(factor)


def test_constructor_state_and_warning():
    descr = [("discrete", 4)]
    m, lines = _printed(D, 10, descr, verbose=True, out_seq_len=5)
    assert lines == ["WARN: AE re-configured for prediction!"]
    assert m.input_descr is descr and m.out_seq_len == 5 and m.in_seq_len == 10
    assert (m.graph, m.out_seq_dim, m.dec_inp_dim, m.model_instance, m.initializer) == (None,) * 5
    m, lines = _printed(D, 10, descr, verbose=False, out_seq_len=5)
    assert lines == [] and m.verbose == 0
    assert D(10, descr).out_seq_len == 10


# ---------------------------------------------------------------- one-hot feed


def test_feed_one_hot_blocks():
    X = np.array([[[0, 1], [2, 0], [4, 1], [3, 0]], [[1, 1], [1, 0], [0, 0], [2, 1]]], dtype=float)
    X[0, 0, 0] = 2.7  # truncated toward zero: column 2
    feed = D.create_input_feed_list([("discrete", 5), ("discrete", 2)], X)
    assert [f.shape for f in feed] == [(2, 4, 5), (2, 4, 2)]
    assert all(f.dtype == np.float64 for f in feed)
    for c, f in enumerate(feed):
        assert (f.sum(axis=-1) == 1).all()
        np.testing.assert_array_equal(f.argmax(axis=-1), X[:, :, c].astype(np.int32))
    assert feed[0][0, 0, 2] == 1.0


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_feed_element_type_and_codes_of_every_kind(dtype):
    # integer codes in range, integer codes that only fit after the 32-bit conversion, float codes
    rng = np.random.default_rng(3)
    codes = np.stack([rng.integers(0, 7, size=(40, 6)), rng.integers(0, 3, size=(40, 6))], axis=-1)
    wrapped = codes.copy()
    wrapped[::3, :, 1] += 2 ** 32  # the same codes once read as 32-bit integers
    descr = [("discrete", 7), ("discrete", 3)]
    expected = [np.eye(w)[codes[:, :, c]] for c, (_, w) in enumerate(descr)]
    for X in (codes, codes.astype(np.int32), wrapped, codes + 0.5):
        feed = D.create_input_feed_list(descr, X, dtype=dtype)
        assert all(f.dtype == dtype and f.flags.c_contiguous for f in feed)
        for f, e in zip(feed, expected):
            np.testing.assert_array_equal(f, e)
    assert all(f.dtype == np.float64 for f in D.create_input_feed_list(descr, codes))


@pytest.mark.parametrize("code_type", [np.int8, np.int16, np.uint8, np.uint16, np.uint32, np.uint64, ">i8", bool])
@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.float16])
def test_feed_equals_the_identity_gather_bit_for_bit(code_type, dtype):
    # every code type and layout (reversed, Fortran-ordered, sliced steps), and an element type
    # the core does not write (float16): the same bytes as a gather from the identity
    rng = np.random.default_rng(5)
    widths = [2, 7, 3] if code_type is not bool else [2, 2]
    codes = np.stack([rng.integers(0, w, size=(30, 8)) for w in widths], axis=-1).astype(code_type)
    descr = [("discrete", w) for w in widths]
    for X in (codes, codes[::-1], np.asfortranarray(codes), codes[:, ::-3]):
        feed = D.create_input_feed_list(descr, X, dtype=dtype)
        for c, (f, w) in enumerate(zip(feed, widths)):
            expected = np.take(np.eye(w, dtype=dtype), X[:, :, c].astype(np.int32), axis=0)
            assert f.dtype == dtype and f.flags.c_contiguous and f.shape == expected.shape
            assert f.tobytes() == expected.tobytes()


def test_feed_of_no_steps_and_no_samples():
    assert [f.shape for f in D.create_input_feed_list([("discrete", 3)], np.zeros((4, 0, 1), np.int64))] \
        == [(4, 0, 3)]
    with pytest.raises(ValueError):
        D.create_input_feed_list([("discrete", 3)], np.zeros((0, 4, 1), np.int64))


def test_feed_negative_fraction_truncates_to_zero():
    feed = D.create_input_feed_list([("discrete", 2)], np.array([[[-0.5]]]))
    np.testing.assert_array_equal(feed[0], [[[1.0, 0.0]]])


@pytest.mark.parametrize("bad, text", [
    (7, "ERROR: interpreting input data segment 2 as discrete symbol seq.(range=[1,7] but vocab is [0,4])"),
    (-1, "ERROR: interpreting input data segment 2 as discrete symbol seq.(range=[-1,1] but vocab is [0,4])"),
])
@pytest.mark.parametrize("kind", [float, np.int64, np.int8, "wide"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.float16])
def test_feed_range_error(bad, text, kind, dtype):
    X = np.zeros([3, 4, 3], dtype=np.int64 if kind == "wide" else kind)
    X[:, :, 2] = 1
    X[1, 2, 2] = bad
    X[0, 3, 2] = 9  # a later step out of range too: the first failing step is reported
    if kind == "wide":
        X[2, :, :] += 2 ** 32  # read as their 32-bit form: the same codes and text
    with pytest.raises(RuntimeError) as err:
        D.create_input_feed_list([("discrete", 2), ("discrete", 2), ("discrete", 5)], X, dtype=dtype)
    assert str(err.value) == text


def test_feed_errors():
    # a descriptor width that no code fits: the range error, for integer and float codes alike
    for X in (np.zeros([2, 3, 1], np.int64), np.zeros([2, 3, 1])):
        with pytest.raises(RuntimeError, match=r"range=\[0,0\] but vocab is \[0,-2\]"):
            D.create_input_feed_list([("discrete", -1)], X)
    with pytest.raises(RuntimeError, match=r"^ERROR: unsupported keyword in inp_def \(vector\)$"):
        D.create_input_feed_list([("discrete", 2), ("vector", 2)], np.array([[[1, 9]]]))
    # a field before the unsupported one fails its range check first
    with pytest.raises(RuntimeError, match=r"^ERROR: interpreting input data segment 0 .*range=\[5,5\]"):
        D.create_input_feed_list([("discrete", 2), ("vector", 2)], np.array([[[5, 9]]]))
    with pytest.raises(AssertionError):
        D.create_input_feed_list(DESCR, np.zeros([1, 1, 3]))
    assert D.create_input_feed_list([], np.zeros([2, 3, 0])) == []


# ---------------------------------------------------------------- decoder


class _ShiftCell:
    """Stateless stand-in cell: output = input + 10, state passed through."""

    def __call__(self, inp, state):
        return inp + 10.0, state


def _decode(T, width, **kwargs):
    g = tf.Graph()
    with g.as_default():
        phs = [V1.placeholder(tf.float32, [None, width]) for _ in range(T)]
        (outs, states), lines = _printed(dk.rnn_decoder, phs, tf.zeros([1, 1]), _ShiftCell(), **kwargs)
        if not outs:
            return outs, states, lines
        gt = np.arange(T * width, dtype=np.float32).reshape(T, 1, width)
        with V1.Session(graph=g) as s:
            vals = s.run(outs, {p: gt[i] for i, p in enumerate(phs)})
    return gt, vals, lines


@pytest.mark.parametrize("T, from_t, expected", [
    (1, 0, []),
    (3, 0, ["previous decoder output for time slot t=1", "previous decoder output for time slot t=2"]),
    (4, 2, ["decoder inputs (GT) for time slot t=1", "previous decoder output for time slot t=2",
            "previous decoder output for time slot t=3"]),
])
def test_decoder_loop_function_schedule(T, from_t, expected):
    calls = []

    def loop(prev, i):
        calls.append(i)
        return prev

    gt, vals, lines = _decode(T, 3, loop_function=loop, use_previous_from_t=from_t)
    assert lines == ["INFO: using " + e for e in expected]
    assert calls == list(range(max(1, from_t), T))
    for i in range(T):
        source = vals[i - 1] if (i >= 1 and i >= from_t) else gt[i]
        np.testing.assert_allclose(vals[i], source + 10)


def test_decoder_masked_fusion():
    def loop(prev, i):
        raise AssertionError("the loop function is not called under fusion")

    gt, vals, lines = _decode(3, 5, loop_function=loop, loop_fuse_range=(1, 2))
    assert lines[0] == "INFO: using masked FUSION (from/to=1/2) of previous decoder output for time slot t=1"
    for i in (1, 2):
        fused = gt[i].copy()
        fused[:, 1:3] = vals[i - 1][:, 1:3]
        np.testing.assert_allclose(vals[i], fused + 10)


def test_decoder_without_loop_function_reads_ground_truth_silently():
    gt, vals, lines = _decode(3, 5, loop_fuse_range=(1, 2))
    assert lines == []
    for i in range(3):
        np.testing.assert_allclose(vals[i], gt[i] + 10)
    assert _decode(0, 5)[:2] == ([], [])


@pytest.mark.parametrize("rng, err", [((0, 5), AssertionError), ((-1, 2), AssertionError),
                                      ((0, 1, 2), AssertionError), ((4, 1), ValueError)])
def test_decoder_bad_fusion_range(rng, err):
    with pytest.raises(err):
        _decode(3, 5, loop_function=D._direct_loop_function, loop_fuse_range=rng)


def test_decoder_projection_and_scope_names():
    g = tf.Graph()
    with g.as_default():
        phs = [V1.placeholder(tf.float32, [None, 3]) for _ in range(3)]
        cell = dk.rnn_cell.BasicLSTMCell(4, state_is_tuple=True)
        state = cell.zero_state(2, tf.float32)
        outs, states = dk.rnn_decoder(phs, state, cell, projection_dim=7, scope="", verbose=False)
        names = sorted(v.name for v in V1.global_variables())
    assert [o.shape.as_list() for o in outs] == [[2, 7]] * 3
    assert len(states) == 3
    assert all(n.startswith("rnn_decoder/") for n in names)
    assert sum("cell_proj" in n for n in names) == 2  # one shared projection (weights and bias)


def test_loop_function_with_variances():
    g = tf.Graph()
    with g.as_default():
        assert D._direct_loop_function_with_variances(tf.zeros([2, 6]), 0).shape.as_list() == [2, 3]
        with pytest.raises(AssertionError):
            D._direct_loop_function_with_variances(tf.zeros([2, 5]), 0)


# ---------------------------------------------------------------- losses


def _run(t):
    with V1.Session(graph=t.graph) as s:
        return s.run(t)


def test_step_loss_worked_values():
    g = tf.Graph()
    with g.as_default():
        p, y = tf.constant([[1.0, 3.0]]), tf.constant([[0.0, 1.0]])
        assert _run(D._mean_square_loss(y, p)) == pytest.approx(2.5)
        assert _run(D._mean_loglikelihood_loss(y, p, tf.zeros([1, 2]))) == pytest.approx(2.5)
        lv = tf.constant([[np.log(2.0)]])
        assert _run(D._mean_loglikelihood_loss(tf.zeros([1, 1]), tf.constant([[2.0]]), lv)) == \
            pytest.approx(2.693147, abs=1e-5)
        assert _run(D._mean_loglikelihood_loss_no_variance(tf.zeros([1, 1]), tf.constant([[2.0]]), lv)) == \
            pytest.approx(4.0)


def test_seq_loss_reducers():
    g = tf.Graph()
    with g.as_default():
        steps = [tf.constant([[v]]) for v in (1.0, 2.0, 6.0)]
        zeros = [tf.zeros([1, 1])] * 3
        sq = [tf.sqrt(s) for s in steps]
        assert _run(D._seq_loss_by_example(sq, zeros)) == pytest.approx(3.0)
        per_step = D._seq_loss_by_example(sq, zeros, average_across_timesteps=False)
        assert isinstance(per_step, list) and [float(_run(s)) for s in per_step] == pytest.approx([1, 2, 6])
        seen = []
        blocks = tf.constant([[1.0, 0, 0, 1, 1, 0, 0, 1]])
        D._seq_loss_by_example([blocks], [blocks], normfactor=4,
                               loss_function=lambda t, p: seen.append((t, p)) or tf.reduce_sum(t))
        assert _run(tf.reduce_sum(seen[0][0])) == pytest.approx(1.0) and seen[0][1] is blocks
        with pytest.raises(ValueError, match=r"^Lengths of logits, and targets must be the same 3, 2\.$"):
            D._seq_loss_by_example(steps, steps[:2])
        with pytest.raises(AssertionError):
            D._seq_loss_with_variance_by_example([tf.zeros([1, 3])], [tf.zeros([1, 2])])
        named = D._seq_loss_by_example(steps, steps, name="mine")
        assert named.name.startswith("mine/")


def test_sequence_losses_with_l2_and_variance_mode():
    m = D(3, list(DESCR), nll_variance_mode=2, verbose=3)
    g = tf.Graph()
    with g.as_default():
        y_true = tf.constant(np.ones([2, 3, 2], np.float32))
        y_pred = tf.constant(np.concatenate([np.zeros([2, 3, 2]), 5 * np.ones([2, 3, 2])], -1).astype(np.float32))
        cost, lines = _printed(m._sequence_loss_with_variances, y_pred, y_true)
        assert len(lines) == 1 and lines[0].startswith("_sequence_likelihood_loss y_pred=")
        assert _run(cost) == pytest.approx(1.0)  # log-variance half ignored in mode 2
        assert "acc_L2_loss" not in [op.name.split("/")[-1] for op in g.get_operations()]
        m.graph = g
        V1.add_to_collection(V1.GraphKeys.REGULARIZATION_LOSSES, tf.constant(0.25))
        V1.add_to_collection(V1.GraphKeys.REGULARIZATION_LOSSES, tf.constant(0.5))
        cost, lines = _printed(m._sequence_loss, y_true, tf.zeros([2, 3, 2]))
        assert lines[0].startswith("my_sequence_loss y_pred=")
        assert _run(cost) == pytest.approx(1.0 + 0.75)


def test_ae_cross_entropy_two_fields_uniform_logits():
    m = D(2, [("discrete", 2), ("discrete", 2)], verbose=2)
    g = tf.Graph()
    with g.as_default():
        m.outputs = [tf.constant([[1.0, 0.0, 0.0, 1.0]])] * 2
        loss, lines = _printed(m._sequence_ae_loss_ce, tf.zeros([1, 2, 4]), None)
        assert lines == []
        assert _run(loss) == pytest.approx(np.log(4.0))


def test_rectify_replaces_only_lazy_entries():
    class _LazyEvalTensor:
        def __init__(self, t):
            self.t = t

        def _as_tensor(self):
            return self.t

    g = tf.Graph()
    with g.as_default():
        D.rectify_tf2_tflearn_issues()  # empty collection: nothing happens
        a, b, c = tf.constant(1.0), tf.constant(2.0), tf.constant(3.0)
        for e in (a, _LazyEvalTensor(b), c):
            V1.add_to_collection(V1.GraphKeys.REGULARIZATION_LOSSES, e)
        D.rectify_tf2_tflearn_issues()
        assert V1.get_collection(V1.GraphKeys.REGULARIZATION_LOSSES) == [a, b, c]


# ---------------------------------------------------------------- model graph


@pytest.fixture
def tbdir(tmp_path):
    return str(tmp_path / "tb")


def test_graph_placeholders_collections_and_dims(tbdir):
    m = D(10, [("discrete", 5), ("discrete", 3)], verbose=4)
    (model, g), lines = _printed(m.get_model_graph, tensorboard_dir=tbdir, num_layers=1, cell_size=6)
    assert g is m.graph
    inputs = g.get_collection(V1.GraphKeys.INPUTS)
    assert [p.name for p in inputs] == ["seg0_inputoh:0", "seg1_inputoh:0", "seg0_decinoh:0", "seg1_decinoh:0",
                                        "seg0_outputoh:0", "seg1_outputoh:0"]
    assert [p.shape.as_list() for p in inputs] == [[None, 10, 5], [None, 10, 3]] * 3
    assert m.out_seq_dim == m.dec_inp_dim == 8
    assert len(m.inputs) == len(m.outputs) == 10 and m.outputs[0].shape.as_list() == [None, 8]
    (h,) = g.get_collection(V1.GraphKeys.HIDDEN_STATE)
    assert h.h.shape.as_list() == [None, 6] and h.c.shape.as_list() == [None, 6]
    assert len(g.get_collection(V1.GraphKeys.WHITEBOX_FEATURES)[0]) == 10
    assert sum(line.startswith("INFO: all_vars = ") for line in lines) == 1
    assert any("acc_L2_loss" in op.name for op in g.get_operations()) is False
    # a library-made log folder is private to its owner
    assert stat.S_IMODE(os.stat(tbdir).st_mode) == 0o700


def test_graph_go_input_and_shift(tbdir):
    m = D(3, [("discrete", 2)], go_value=-1)
    model, g = m.get_model_graph(tensorboard_dir=tbdir, cell_size=4)
    dec = np.arange(3 * 2, dtype=np.float32).reshape(1, 3, 2)
    ph = g.get_tensor_by_name("seg0_decinoh:0")
    vals = model.session.run(m.inputs, {ph: dec})
    np.testing.assert_array_equal(vals[0], [[-1, -1]])
    np.testing.assert_array_equal(vals[1], dec[:, 0])
    np.testing.assert_array_equal(vals[2], dec[:, 1])


@pytest.mark.parametrize("data_dir, given, expected", [("/runs/a", None, "/runs/a/s2s_checkpoint.tfl"),
                                                       (None, None, "s2s_checkpoint.tfl"),
                                                       ("", "", "s2s_checkpoint.tfl"),
                                                       ("/runs/a", "/x/ck", "/x/ck")])
def test_default_checkpoint_path(data_dir, given, expected, tbdir):
    m = D(2, [("discrete", 2)], data_dir=data_dir)
    model, _ = m.get_model_graph(checkpoint_path=given, tensorboard_dir=tbdir, cell_size=2)
    assert model.trainer.checkpoint_path == expected


def test_graph_errors(tbdir):
    m = D(4, [("discrete", 2), ("vector", 3)])
    with pytest.raises(RuntimeError, match=r"^This implementation does not allow vector input\.$"):
        m.get_model_graph(tensorboard_dir=tbdir)
    assert [op.name for op in m.graph.get_operations()] == ["seg0_inputoh"]
    with pytest.raises(NotImplementedError, match=r"^Unknown seq2seq model requested attention_rnn$"):
        D(4, [("discrete", 2)], seq2seq_model="attention_rnn").get_model_graph(tensorboard_dir=tbdir)
    with pytest.raises(AssertionError):
        D(4, [("discrete", 2)]).get_model_graph(mode="eval", tensorboard_dir=tbdir)


def test_two_layers_with_hidden_state_autoencoder(tbdir):
    m = D(4, [("discrete", 3), ("discrete", 2)], hidden_state_ae_layers=[16, 4, 16])
    model, g = m.get_model_graph(num_layers=2, cell_size=5, tensorboard_dir=tbdir)
    (h,) = g.get_collection(V1.GraphKeys.HIDDEN_STATE)
    assert len(h) == 2 and all(layer.h.shape.as_list() == [None, 5] for layer in h)
    bott = g.get_collection(V1.GraphKeys.BOTTLENECK_FEATURES)
    assert [b.shape.as_list() for b in bott] == [[None, 4], [None, 4]]
    names = {v.name.split("/")[1] for v in g.get_collection(V1.GraphKeys.GLOBAL_VARIABLES) if "hidden_ae" in v.name}
    assert {"hidden_ae_h_0_0", "hidden_ae_h_1_0", "hidden_ae_h_3_1", "hidden_ae_c_3_1"} <= names
    enc = {v.name for v in g.get_collection(V1.GraphKeys.TRAINABLE_VARIABLES) if "/rnn/" in v.name}
    dec = {v.name for v in g.get_collection(V1.GraphKeys.TRAINABLE_VARIABLES) if "/rnn_decoder/" in v.name}
    assert len(enc) == 4 and len(dec) == 6  # encoder and decoder have their own weights per layer
    feed = D.create_input_feed_list(m.input_descr, np.zeros([3, 4, 2]))
    with g.as_default():
        emb = model.session.run(h, {p: f for p, f in zip(model.inputs, feed)})
    assert emb[1].h.shape == (3, 5)


def test_multi_layer_cell_stand_in():
    cells = [dk.rnn_cell.BasicLSTMCell(3, state_is_tuple=True) for _ in range(2)]
    multi = modified_multi_rnn.MultiRNNCell(cells, output_is_tuple=True)
    twin = copy.deepcopy(multi)
    assert twin is not multi and twin._cells[0] is not cells[0]
    assert "output_is_tuple" in dk.getargspec(modified_multi_rnn.MultiRNNCell).args
    g = tf.Graph()
    with g.as_default():
        x = [tf.ones([2, 4])] * 3
        outs, state = dk.rnn.static_rnn(multi, x, dtype=tf.float32)
        assert outs[0].shape.as_list() == [2, 6] and len(state) == 2
        assert all(set(s._asdict()) == {"c", "h"} for s in state)


def test_attention_over_layers_builds_with_the_stand_in(tbdir):
    m = D(3, [("discrete", 3)], att_look_at_all_layers=True)
    model, g = m.get_model_graph(num_layers=2, cell_size=4, tensorboard_dir=tbdir)
    assert g.get_tensor_by_name("seg0_inputoh:0") is not None


# ---------------------------------------------------------------- train, save, load, embed


def test_train_save_load_and_embed(tmp_path):
    descr = [("discrete", 5), ("discrete", 3)]
    X = _windows(120, t=6)
    feed = D.create_input_feed_list(descr, X)
    ckpt = str(tmp_path / "run" / "checkpoints")
    m = D(6, descr, l2_weight=0.0001)
    model, g = m.get_model_graph("train", cell_size=16, learning_rate=0.02, checkpoint_path=ckpt,
                                 tensorboard_dir=str(tmp_path / "tb"))
    ce_before = _ce(np.asarray(model.predict(feed * 3)), feed, 2)
    with g.as_default():
        model.fit(feed * 3, None, n_epoch=25, batch_size=40, shuffle=True, show_metric=False, run_id="t")
    ce_after = _ce(np.asarray(model.predict(feed * 3)), feed, 2)
    assert ce_after < 0.5 * ce_before  # from about log(8) toward log(2)
    saved = sorted(p.name for p in (tmp_path / "run").iterdir())
    assert any(n.startswith("checkpoints-75") for n in saved)  # 3 steps per epoch, 25 epochs

    with g.as_default():
        (h_state,) = g.get_collection(V1.GraphKeys.HIDDEN_STATE)
        emb_train = model.session.run(h_state.h, dict(zip(model.inputs[:2], feed)))

    m2 = D(6, descr, seq2seq_model="basic_rnn", l2_weight=0.0001, verbose=0)
    model2, g2 = m2.get_model_graph("predict", cell_size=16, tensorboard_dir="/dev/null", checkpoint_path="/dev/null")
    with g2.as_default():
        model2.load(ckpt + "-75")
        (h2,) = g2.get_collection(V1.GraphKeys.HIDDEN_STATE)
        emb = model2.session.run(h2.h, dict(zip(model2.inputs[:2], feed)))
    assert emb.shape == (120, 16)
    np.testing.assert_allclose(emb, emb_train, rtol=1e-5, atol=1e-6)
    # the prediction graph feeds its own output back and still reconstructs the windows
    pred = np.asarray(model2.predict(feed * 3))
    assert pred.shape == (120, 6, 8)
    assert _ce(pred, feed, 2) < ce_before


def test_self_test_case_runs_and_cleans_up(monkeypatch, tmp_path):
    import tempfile
    import unittest

    from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import veskaro

    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(veskaro.TestDuskarn)
    result = unittest.TextTestRunner(stream=io.StringIO(), verbosity=0).run(suite)
    assert result.testsRun == 3 and result.wasSuccessful(), result.errors + result.failures
    assert list(tmp_path.iterdir()) == []


def test_mock_data_generator():
    from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import veskaro

    case = veskaro.TestDuskarn()
    raw_in, raw_out, inp_def = case._generate_mock_data(2, 3, 4)
    assert raw_in.shape == (2, 3, 1) and inp_def == [("discrete", 4)] and set(raw_in.ravel()) <= {0, 1, 2, 3}
    raw_in, raw_out, inp_def = case._generate_mock_data(100, 10, [5, 1])
    assert raw_in.dtype == np.float64 and inp_def == [("discrete", 5), ("discrete", 1)]
    assert raw_in[:, :, 0].max() <= 4 and (raw_in[:, :, 1] == 0).all()
    raw_out[0, 0, 0] = 99
    assert raw_in[0, 0, 0] != 99
