# cython: binding=True
"""Recurrent encoder-decoder autoencoder of the incident-alert pipeline.

Windows of encoded alerts go in as one one-hot block per alert field; a recurrent encoder
compresses each window into its final state (published in the ``HIDDEN_STATE`` collection, the
window embedding) and a step-wise decoder reconstructs the window from it. Every model lives
in its own ``tf.Graph``, returned with the tflearn model that trains, saves, loads and runs it.
"""
import os

from quorin_ts_zove._compat import import_tflearn

tflearn = import_tflearn()
import tensorflow as tf

tf.compat.v1.logging.set_verbosity(tf.compat.v1.logging.ERROR)

import copy
from six.moves import xrange  # no-cython-lint (bound, as the module's import list gives)
import numpy as np
from tensorflow.python.ops import array_ops, rnn_cell, rnn, nn_ops  # no-cython-lint (bound likewise)
from tensorflow.python.util import nest  # no-cython-lint (bound likewise)
import inspect
from libc.stdint cimport int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t
from libcpp.vector cimport vector

from quorin_ts_zove._core.onehot cimport check_one_hot, write_one_hot
from quorin_ts_zove._core.strided cimport ConstView, OutSpan, const_data_or_null, const_view, out_span
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import (
    modified_multi_rnn as altrnn,
)

if hasattr(inspect, "getfullargspec"):
    getargspec = inspect.getfullargspec
else:
    getargspec = inspect.getargspec

DISCRETE_KEYWORD = "discrete"

tf.compat.v1.GraphKeys.ATTENTION_MASKS = "attention_masks"
tf.compat.v1.GraphKeys.WHITEBOX_FEATURES = "whitebox_features"
tf.compat.v1.GraphKeys.HIDDEN_STATE = "hidden_state"
tf.compat.v1.GraphKeys.BOTTLENECK_FEATURES = "bottleneck_features"

# the folder that tensorboard logs go to when the caller names none; shared by every run that
# passes nothing, so the library makes it readable by its owner only
DEFAULT_TENSORBOARD_DIR = "/tmp/tensorboard_log"

_FLOAT32 = np.dtype(np.float32)
_FLOAT64 = np.dtype(np.float64)
_CODE_TYPES = frozenset(np.dtype(t) for t in (np.int8, np.int16, np.int32, np.int64,
                                              np.uint8, np.uint16, np.uint32, np.uint64))

ctypedef fused code_t:
    int8_t
    int16_t
    int32_t
    int64_t
    uint8_t
    uint16_t
    uint32_t
    uint64_t


def _build_one_hot(const code_t[:, :, :] X, const int64_t[::1] widths, bint single):
    """The one-hot blocks of the fields X[:, :, f] (f < len(widths)), float32 or float64."""
    cdef int64_t nf = widths.shape[0]
    cdef int64_t f
    cdef vector[ConstView[code_t]] views
    cdef vector[OutSpan[float]] out32
    cdef vector[OutSpan[double]] out64
    cdef float[::1] block32
    cdef double[::1] block64
    if nf == 0:
        return []
    if X.shape[0] == 0:
        raise ValueError("ERROR: no sample to build the one-hot feed of (codes of shape %s)"
                         % ((X.shape[0], X.shape[1], X.shape[2]),))
    for f in range(nf):
        views.push_back(const_view(X[:, :, f]))
    with nogil:
        check_one_hot(views.data(), const_data_or_null(widths), nf, 0)
    feed = [np.empty((X.shape[0], X.shape[1], widths[f]), dtype=np.float32 if single else np.float64)
            for f in range(nf)]
    for f in range(nf):
        if single:
            block32 = feed[f].reshape(-1)
            out32.push_back(out_span(block32))
        else:
            block64 = feed[f].reshape(-1)
            out64.push_back(out_span(block64))
    with nogil:
        if single:
            write_one_hot(views.data(), const_data_or_null(widths), nf, out32.data(), 0)
        else:
            write_one_hot(views.data(), const_data_or_null(widths), nf, out64.data(), 0)
    return feed


def _one_hot_feed(X, widths, out_type):
    codes = np.asarray(X)
    if codes.dtype not in _CODE_TYPES or not codes.dtype.isnative:
        # float (truncated toward zero), boolean or foreign-order codes: their 32-bit form
        codes = codes.astype(np.int32)
    return _build_one_hot(codes, np.asarray(widths, dtype=np.int64), out_type == _FLOAT32)


def _numpy_one_hot_feed(X, widths, out_type):
    # element types the core does not write: a gather from the identity of that type
    feed = []
    for c, width in enumerate(widths):
        codes = X[:, :, c]
        if codes.dtype.kind == "i" and codes.size:
            lo, hi = codes.min(), codes.max()
            if 0 <= lo and hi < width:
                feed.append(np.take(np.eye(width, dtype=out_type), codes, axis=0))
                continue
        codes = codes.astype(np.int32)
        lo = codes.min(axis=0)
        hi = codes.max(axis=0)
        bad = (lo < 0) | (hi >= width)
        if bad.any():
            i = int(np.argmax(bad))
            raise RuntimeError("ERROR: interpreting input data segment " + str(int(c))
                               + " as discrete symbol seq.(range=[" + str(int(lo[i])) + ","
                               + str(int(hi[i])) + "] but vocab is [0," + str(int(width - 1)) + "])")
        feed.append(np.take(np.eye(width, dtype=out_type), codes, axis=0))
    return feed


def _make_private_dir(path):
    """Create a missing log folder with owner-only rights; an existing one is left as it is."""
    if path and not os.path.exists(path):
        os.makedirs(path, mode=0o700, exist_ok=True)


def rnn_decoder(decoder_inputs, initial_state, cell, projection_dim=None, loop_function=None,
                use_previous_from_t=0, loop_fuse_range=None, scope=None, verbose=True):
    if loop_fuse_range is not None:
        inp_width = decoder_inputs[0].get_shape()[-1]
        if len(loop_fuse_range) != 2:
            raise AssertionError()
        if not np.max(loop_fuse_range) < inp_width:
            raise AssertionError()
        if not np.min(loop_fuse_range) >= 0:
            raise AssertionError()
        # a reversed pair would repeat ground-truth columns and widen the fused input
        if int(loop_fuse_range[0]) > int(loop_fuse_range[1]) + 1:
            raise ValueError("ERROR: decoder fusion range from/to=(%d, %d) is reversed; from must not "
                             "exceed to + 1" % (int(loop_fuse_range[0]), int(loop_fuse_range[1])))
    with tf.compat.v1.variable_scope(scope if scope else "rnn_decoder"):
        state = initial_state
        outputs = []
        states = []
        prev = None
        for i, inp in enumerate(decoder_inputs):
            if prev is not None:
                if loop_fuse_range is None:
                    if i >= use_previous_from_t:
                        if verbose:
                            print("INFO: using previous decoder output for time slot t=%d" % i)
                        with tf.compat.v1.variable_scope("loop_function", reuse=True):
                            inp = loop_function(prev, i)
                    elif verbose:
                        print("INFO: using decoder inputs (GT) for time slot t=%d" % i)
                else:
                    if i >= use_previous_from_t:
                        fuse_from = loop_fuse_range[0]
                        fuse_to = loop_fuse_range[1]
                        if verbose:
                            print("INFO: using masked FUSION (from/to=" + str(int(fuse_from)) + "/"
                                  + str(int(fuse_to)) + ") of previous decoder output for time slot t="
                                  + str(int(i)))
                        with tf.compat.v1.variable_scope("loop_function", reuse=True):
                            inp = tf.concat([inp[..., :fuse_from], prev[..., fuse_from:fuse_to + 1],
                                             inp[..., fuse_to + 1:]], axis=-1)
                    elif verbose:
                        print("INFO: using decoder inputs (GT) for time slot t=%d" % i)
            if i > 0:
                tf.compat.v1.get_variable_scope().reuse_variables()
            output, state = cell(inp, state)
            if projection_dim is not None:
                output = tflearn.fully_connected(output, projection_dim, activation="linear",
                                                 scope="cell_proj", reuse=(i > 0))
            outputs.append(output)
            states.append(state)
            if loop_function is not None:
                prev = output
    return outputs, states


class duskarn(object):
    """
    Main class for encoder-decoder regressor
    """

    AVAILABLE_MODELS = ["basic_rnn", "attention_rnn", "basic_rnn_with_variances", "basic_rnn_with_vardropout"]

    def __init__(self, in_seq_len, input_descr, seq2seq_model=None, verbose=None, name=None, data_dir=None,
                 go_value=-1, l2_weight=None, num_att_heads=1, att_look_at_all_layers=False,
                 nll_variance_mode=0, hidden_state_ae_layers=None, out_seq_len=None):
        """Describe the autoencoder; the graph is built later by ``get_model_graph``.

        Parameters
        ----------
        in_seq_len : int
            Time steps of an input window.
        input_descr : list of [kind, width] pairs
            Input descriptor, one pair per alert field; kept as passed (not copied).
            Must be a non-empty list.
        seq2seq_model : str, default=None
            One of ``AVAILABLE_MODELS``; None means "basic_rnn".
        verbose : int or bool, default=None
            Print level; a false value is stored as 0.
        name : str, default=None
            Stored, not used.
        data_dir : str, default=None
            Folder of the default checkpoint path.
        go_value : float, default=-1
            Value of the decoder's start (go) input.
        l2_weight : float, default=None
            L2 penalty weight; above 0 adds a Keras L2 regulariser of half this weight.
        num_att_heads : int, default=1
            Attention heads of the attention model.
        att_look_at_all_layers : bool, default=False
            Attention over the outputs of all decoder layers.
        nll_variance_mode : int, default=0
            2 trains with a fixed variance; any other value with learned variances.
        hidden_state_ae_layers : list of int, default=None
            Layer widths of an optional autoencoder over the encoder state.
        out_seq_len : int, default=None
            Decoded time steps; None means ``in_seq_len``.
        """
        self.seq2seq_model = seq2seq_model if seq2seq_model else "basic_rnn"
        if self.seq2seq_model not in self.AVAILABLE_MODELS:
            raise AssertionError()
        self.in_seq_len = in_seq_len
        self.out_seq_len = in_seq_len if out_seq_len is None else out_seq_len
        self.out_seq_dim = None
        self.dec_inp_dim = self.out_seq_dim
        self.verbose = verbose if verbose else 0
        self.input_descr = input_descr
        if not (isinstance(input_descr, list) and len(input_descr) > 0):
            raise AssertionError()
        self.model_instance = None
        self.name = name
        self.data_dir = data_dir
        self.go_value = go_value
        self.initializer = None
        self.l2_weight = None if l2_weight is None else float(l2_weight)
        self.regularizer = None
        if self.l2_weight and self.l2_weight > 0.0:
            self.regularizer = tf.keras.regularizers.l2(l=0.5 * self.l2_weight)
        self.graph = None
        self.num_att_heads = num_att_heads
        self.att_look_at_all_layers = att_look_at_all_layers
        self.nll_variance_mode = nll_variance_mode
        self.hidden_state_ae = hidden_state_ae_layers
        if self.verbose and self.in_seq_len != self.out_seq_len:
            print("WARN: AE re-configured for prediction!")

    @staticmethod
    def _mean_square_loss(targets, preds):
        with tf.compat.v1.name_scope("MeanSquare"):
            value = tf.square(preds - targets)
        return tf.reduce_mean(input_tensor=value)

    @staticmethod
    def _cross_entropy(targets, preds):
        with tf.compat.v1.name_scope("CE"):
            value = tf.nn.softmax_cross_entropy_with_logits(labels=targets, logits=preds)
        return tf.reduce_mean(input_tensor=value)

    @staticmethod
    def _mean_loglikelihood_loss(targets, preds, lvariance):
        with tf.compat.v1.name_scope("NegLogLikelihood"):
            value = tf.square(preds - targets) / tf.exp(lvariance) + lvariance
        return tf.reduce_mean(input_tensor=value)

    @staticmethod
    def _mean_loglikelihood_loss_no_variance(targets, preds, lvariance):
        with tf.compat.v1.name_scope("NegLogLikelihood"):
            value = tf.square(preds - targets)
        return tf.reduce_mean(input_tensor=value)

    @staticmethod
    def _seq_loss_by_example(logits, targets, average_across_timesteps=True, loss_function=_mean_square_loss,
                             name=None, normfactor=1.0):
        if len(targets) != len(logits):
            raise ValueError("Lengths of logits, and targets must be the same "
                             + "%d, %d." % (len(logits), len(targets)))
        with tf.compat.v1.name_scope(name, "sequence_loss_by_example", list(logits) + list(targets)):
            step_losses = []
            for logit, target in zip(logits, targets):
                step_losses.append(loss_function(target / normfactor, logit))
            if average_across_timesteps:
                step_losses = tf.reduce_mean(input_tensor=step_losses)
        return step_losses

    @staticmethod
    def _seq_loss_with_variance_by_example(logits, targets, average_across_timesteps=True,
                                           loss_function=_mean_loglikelihood_loss, name=None):
        if len(targets) != len(logits):
            raise ValueError("Lengths of logits, and targets must be the same "
                             + "%d, %d." % (len(logits), len(targets)))
        dim = int(targets[0].get_shape()[-1])
        if 2 * dim != logits[0].get_shape()[-1]:
            raise AssertionError()
        with tf.compat.v1.name_scope(name, "sequence_likelihood_loss_by_example", list(logits) + list(targets)):
            step_losses = []
            for logit, target in zip(logits, targets):
                step_losses.append(loss_function(target, logit[..., :dim], logit[..., dim:]))
            if average_across_timesteps:
                step_losses = tf.reduce_mean(input_tensor=step_losses)
        return step_losses

    @staticmethod
    def _direct_loop_function(prev, _):
        return prev

    @staticmethod
    def _direct_loop_function_with_variances(prev, _):
        dim = prev.get_shape()[-1]
        if int(dim) % 2 != 0:
            raise AssertionError()
        return prev[..., 0:int(int(dim) / 2)]

    def _regularisation_term(self, cost):
        reg = None
        if self.graph is not None:
            reg = self.graph.get_collection(tf.compat.v1.GraphKeys.REGULARIZATION_LOSSES)
        if reg and len(reg) > 0:
            cost = cost + tf.reduce_sum(input_tensor=reg, name="acc_L2_loss")
        return cost

    def _sequence_loss(self, y_pred, y_true):
        if self.verbose > 2:
            print("my_sequence_loss y_pred=" + str(y_pred) + ", y_true=" + str(y_true))
        logits = tf.unstack(y_pred, axis=1)
        targets = tf.unstack(y_true, axis=1)
        with tf.name_scope(name="sequence_loss"):
            cost = tf.reduce_sum(input_tensor=self._seq_loss_by_example(
                logits, targets, loss_function=self._mean_square_loss))
            cost = self._regularisation_term(cost)
        return cost

    def _sequence_ae_loss_ce(self, y_pred, y_true):
        if self.verbose > 2:
            print("my_sequence_loss y_pred=%s" % y_pred)
        preds = tf.unstack(y_pred, axis=1)
        targets = self.outputs
        nsegments = len(self.input_descr)
        with tf.name_scope("sequence_ae_loss_ce"):
            loss = tf.reduce_sum(input_tensor=self._seq_loss_by_example(
                preds, targets, normfactor=float(nsegments), loss_function=self._cross_entropy))
            loss = self._regularisation_term(loss)
        return loss

    def _sequence_loss_with_variances(self, y_pred, y_true):
        if self.verbose > 2:
            print("_sequence_likelihood_loss y_pred=" + str(y_pred) + ", y_true=" + str(y_true))
        logits = tf.unstack(y_pred, axis=1)
        targets = tf.unstack(y_true, axis=1)
        if self.nll_variance_mode == 2:
            step_loss = self._mean_loglikelihood_loss_no_variance
        else:
            step_loss = self._mean_loglikelihood_loss
        with tf.name_scope("sequence_likelihood_loss"):
            cost = tf.reduce_sum(input_tensor=self._seq_loss_with_variance_by_example(
                logits, targets, loss_function=step_loss))
            cost = self._regularisation_term(cost)
        return cost

    @staticmethod
    def rectify_tf2_tflearn_issues():
        """Turn the lazily evaluated entries of the regularisation-loss collection into tensors.

        Works in place on the collection of the current default graph; returns nothing.
        """
        coll = tf.compat.v1.get_collection_ref(tf.compat.v1.GraphKeys.REGULARIZATION_LOSSES)
        n = len(coll)
        for i in range(n):
            entry = coll[i]
            if "_LazyEvalTensor" in str(type(entry)):
                coll[i] = entry._as_tensor()
            else:
                coll[i] = entry

    @staticmethod
    def create_input_feed_list(input_descr, X, *, dtype=np.float64):
        """One one-hot array [samples, steps, width] per field of ``input_descr``.

        ``dtype`` is the element type of the arrays: float64 unless asked; the model's
        placeholders take float32, which a run-time caller builds directly (half the memory,
        and the session needs no conversion of its own).

        Codes are read as 32-bit integers (float codes truncated toward zero). Every field's
        codes are range checked, per time step over all samples, before any array is built; the
        fields are read in place whatever their strides and built in one pass of the core.

        Parameters
        ----------
        input_descr : list of (str, int)
            One ("discrete", number of codes) entry per field; another kind raises
            ``RuntimeError``, a count other than the last axis of ``X`` ``AssertionError``.
        X : ndarray of shape (samples, steps, fields)
            The codes, each within 0 .. number of codes - 1 of its field.
        dtype : numpy dtype, default=np.float64
            The element type of the arrays.

        Returns
        -------
        feed : list of ndarray
            One array of shape (samples, steps, number of codes) per field, in field order.
        """
        nfields = X.shape[-1]
        if nfields != len(input_descr):
            raise AssertionError()
        # the fields before the first unsupported one are built (or fail their range check) first
        widths = []
        unsupported = None
        for kind, width in input_descr:
            if kind != DISCRETE_KEYWORD:
                unsupported = kind
                break
            widths.append(width)
        out_type = np.dtype(dtype)
        if out_type in (_FLOAT32, _FLOAT64):
            feed = _one_hot_feed(X, widths, out_type)
        else:
            feed = _numpy_one_hot_feed(X, widths, out_type)
        if unsupported is not None:
            raise RuntimeError("ERROR: unsupported keyword in inp_def (%s)" % (unsupported,))
        return feed

    def get_model_graph(self, mode="train", num_layers=1, cell_size=32, cell_type="BasicLSTMCell",
                        learning_rate=0.0001, tensorboard_verbose=0, tensorboard_dir=DEFAULT_TENSORBOARD_DIR,
                        checkpoint_path=None, max_checkpoints=0, use_previous_from_t=0,
                        dec_fuse_previous_from_to=None, input_keep_prob=1.0, output_keep_prob=1.0,
                        state_keep_prob=1.0, apply_encoder_dropout=False):
        """Build the encoder-decoder network in a new graph (kept in ``graph``).

        Parameters
        ----------
        mode : str, default="train"
            "train" feeds the decoder the true previous steps; "predict" feeds it its own
            previous outputs. Another value raises ``AssertionError``.
        num_layers : int, default=1
            Recurrent layers of the encoder and of the decoder.
        cell_size : int, default=32
            Units of every recurrent cell.
        cell_type : str, default="BasicLSTMCell"
            Name of the recurrent cell class.
        learning_rate : float, default=0.0001
            Learning rate of the optimiser.
        tensorboard_verbose : int, default=0
            Verbosity of the training summaries.
        tensorboard_dir : str, default=DEFAULT_TENSORBOARD_DIR
            Folder of the training summaries; created private when missing.
        checkpoint_path : str, default=None
            Where checkpoints go; None means "s2s_checkpoint.tfl" in ``data_dir``.
        max_checkpoints : int, default=0
            Checkpoints kept.
        use_previous_from_t : int, default=0
            The first decoder step that takes the previous decoder output (where the
            loop function or the fusion range applies) instead of the true step.
        dec_fuse_previous_from_to : (int, int), default=None
            From and to (included) of the input columns that take the previous decoder
            output from ``use_previous_from_t`` on, the other columns keeping the true
            step; None takes the loop function of the mode.
        input_keep_prob, output_keep_prob, state_keep_prob : float, default=1.0
            Kept for callers; not used.
        apply_encoder_dropout : bool, default=False
            Kept for callers; not used.

        Returns
        -------
        model : network model
            The trainable model over the network.
        graph : tf.Graph
            The graph it is built in.
        """
        if mode not in ("train", "predict"):
            raise AssertionError()
        if not checkpoint_path:
            checkpoint_path = (("%s" % self.data_dir) if self.data_dir else "") + ("/" if self.data_dir else "") \
                + "s2s_checkpoint.tfl"
        GO_VALUE = self.go_value
        tfG = tf.Graph()
        self.graph = tfG
        oh_inputs = []
        oh_outputs = []
        oh_decinputs = []

        def _get_a_cell(cell_size):
            return getattr(rnn_cell, cell_type)(cell_size, state_is_tuple=True)

        with tfG.as_default():
            segc = 0
            for segtup in self.input_descr:
                segtype, cardinality = segtup
                if segtype == DISCRETE_KEYWORD:
                    ph = tf.compat.v1.placeholder(dtype=tf.float32, shape=[None, self.in_seq_len, cardinality],
                                                  name="seg%d_inputoh" % segc)
                    tf.compat.v1.add_to_collection(tf.compat.v1.GraphKeys.INPUTS, ph)
                    oh_inputs.append(ph)
                else:
                    raise RuntimeError("This implementation does not allow vector input.")
                segc += 1
            segc = 0
            for segtup in self.input_descr:
                _, cardinality = segtup
                ph = tf.compat.v1.placeholder(dtype=tf.float32, shape=[None, self.out_seq_len, cardinality],
                                              name="seg%d_decinoh" % segc)
                tf.compat.v1.add_to_collection(tf.compat.v1.GraphKeys.INPUTS, ph)
                oh_decinputs.append(ph)
                segc += 1
            segc = 0
            for segtup in self.input_descr:
                _, cardinality = segtup
                ph = tf.compat.v1.placeholder(dtype=tf.float32, shape=[None, self.out_seq_len, cardinality],
                                              name="seg%d_outputoh" % segc)
                tf.compat.v1.add_to_collection(tf.compat.v1.GraphKeys.INPUTS, ph)
                oh_outputs.append(ph)
                segc += 1

            seg_raw_input = tf.concat(oh_inputs, axis=2)
            self.dec_inp_dim = self.out_seq_dim = int(seg_raw_input.get_shape()[-1])
            encoder_inputs = tf.unstack(seg_raw_input, axis=1)

            decoder_inputs = tf.unstack(tf.concat(oh_decinputs, axis=2), axis=1)
            go_input = tf.multiply(tf.ones_like(decoder_inputs[0], dtype=tf.float32), GO_VALUE)
            decoder_inputs = [go_input] + decoder_inputs[:self.out_seq_len - 1]
            targets = tf.unstack(tf.concat(oh_outputs, axis=2), axis=1)
            self.inputs = decoder_inputs
            self.outputs = targets

            if num_layers == 1:
                dec_cell = _get_a_cell(cell_size)
            elif self.att_look_at_all_layers:
                if "output_is_tuple" not in getargspec(altrnn.MultiRNNCell).args:
                    raise RuntimeError("ERROR: User requested a feature (attention from all layers)"
                                       "that is not supported by currently installed TF version. "
                                       "TensorFlow's module rnn_cell_impl has to be patched so that "
                                       "MultiRNNCell accepts output_is_tuple.")
                dec_cell = altrnn.MultiRNNCell([_get_a_cell(cell_size) for _ in range(num_layers)],
                                               output_is_tuple=self.att_look_at_all_layers)
            else:
                dec_cell = altrnn.MultiRNNCell([_get_a_cell(cell_size) for _ in range(num_layers)])

            which_loss_function = self._sequence_ae_loss_ce
            if self.seq2seq_model != "basic_rnn":
                raise NotImplementedError("Unknown seq2seq model requested %s" % self.seq2seq_model)
            with tf.compat.v1.variable_scope("basic_rnn_seq2seq", regularizer=self.regularizer):
                enc_cell = copy.deepcopy(dec_cell)
                _, enc_state = rnn.static_rnn(enc_cell, encoder_inputs, dtype=tf.float32)
                tf.compat.v1.add_to_collection(tf.compat.v1.GraphKeys.HIDDEN_STATE, enc_state)
                if self.hidden_state_ae is not None:
                    enc_state = self._hidden_state_autoencoder(enc_state, num_layers, cell_size)
                loop_function = None if mode == "train" else self._direct_loop_function
                model_outputs, states = rnn_decoder(decoder_inputs, enc_state, dec_cell,
                                                    projection_dim=self.out_seq_dim,
                                                    loop_function=loop_function,
                                                    use_previous_from_t=use_previous_from_t,
                                                    loop_fuse_range=dec_fuse_previous_from_to,
                                                    verbose=self.verbose)
                tf.compat.v1.add_to_collection(tf.compat.v1.GraphKeys.WHITEBOX_FEATURES, states)
            tf.compat.v1.add_to_collection(tf.compat.v1.GraphKeys.LAYER_VARIABLES + "/" + "seq2seq_model",
                                           model_outputs)
            network = tf.stack(model_outputs, axis=1)
            if self.verbose > 3:
                all_vars = tf.compat.v1.get_collection(tf.compat.v1.GraphKeys.VARIABLES)
                print("INFO: all_vars = %s" % all_vars)
            network = tflearn.regression(network, placeholder=None, optimizer="adam",
                                         learning_rate=learning_rate, loss=which_loss_function, metric=None,
                                         name="Y", trainable_vars=None)
            self.rectify_tf2_tflearn_issues()
            _make_private_dir(tensorboard_dir)
            model = tflearn.DNN(network, tensorboard_verbose=tensorboard_verbose, tensorboard_dir=tensorboard_dir,
                                checkpoint_path=checkpoint_path, max_checkpoints=max_checkpoints)
        return model, tfG

    def _hidden_state_autoencoder(self, enc_state, num_layers, cell_size):
        init_state = []
        if not isinstance(self.hidden_state_ae, list):
            raise AssertionError()
        for l in range(num_layers):
            if num_layers == 1:
                htensor = enc_state._asdict()["h"]
                ctensor = enc_state._asdict()["c"]
            else:
                htensor = tf.concat([enc_state[k]._asdict()["h"] for k in range(len(enc_state))], axis=-1)
                ctensor = tf.concat([enc_state[k]._asdict()["c"] for k in range(len(enc_state))], axis=-1)
            net_h = htensor
            net_c = ctensor
            bottleneck_id = np.argmin(self.hidden_state_ae)
            for i, ls in enumerate(self.hidden_state_ae):
                net_h = tflearn.fully_connected(net_h, ls, activation="linear",
                                                scope="hidden_ae_h_" + str(i) + "_" + str(l))
                net_c = tflearn.fully_connected(net_c, ls, activation="linear",
                                                scope="hidden_ae_c_" + str(i) + "_" + str(l))
                if i == bottleneck_id:
                    tf.compat.v1.add_to_collection(tf.compat.v1.GraphKeys.BOTTLENECK_FEATURES, net_h)
            i = len(self.hidden_state_ae) - 1
            net_h = tflearn.fully_connected(net_h, cell_size, activation="linear",
                                            scope="hidden_ae_h_" + str(i + 1) + "_" + str(l))
            net_c = tflearn.fully_connected(net_c, cell_size, activation="linear",
                                            scope="hidden_ae_c_" + str(i + 1) + "_" + str(l))
            init_state.append(tf.compat.v1.nn.rnn_cell.LSTMStateTuple(net_c, net_h))
        if num_layers == 1:
            return init_state[0]
        return tuple(init_state)
