# cython: binding=True
"""Static (feed-forward) autoencoder over the encoded fields of single alerts.

Each alert's per-field one-hot vectors are joined into one input row; a stack of fully
connected layers narrows and widens it and a linear layer reconstructs it. The narrowest hidden
layer is the bottleneck, published in the ``GraphKeys.BOTTLENECK`` collection: its activations
are the alert's static embedding. Every model is built in its own ``tf.Graph``.
"""
import os

from quorin_ts_zove._compat import quiet_tensorflow

quiet_tensorflow()
import tensorflow._api.v2.compat.v1 as tf

tf.disable_v2_behavior()
tf.logging.set_verbosity(tf.logging.ERROR)

from quorin_ts_zove._compat import import_tflearn

tflearn = import_tflearn()
from tflearn.layers.core import dropout, fully_connected
from tflearn.layers.estimator import regression
import numpy as np

DISCRETE_KEYWORD = "discrete"

tf.GraphKeys.BOTTLENECK = "bottleneck"


def _make_private_dir(path):
    """Create a missing log folder with owner-only rights; an existing one is left as it is."""
    if path and not os.path.exists(path):
        os.makedirs(path, mode=0o700, exist_ok=True)


class static_autoencoder_oh(object):
    """Feed-forward autoencoder over the joined one-hot fields of one alert.

    The model itself is built by ``get_model_graph``.

    Parameters
    ----------
    input_descr : list of (kind, width) pairs
        Input descriptor, one pair per encoded field; must be a non-empty list
        (otherwise ``AssertionError``).
    """

    def __init__(self, input_descr):
        self.input_descr = input_descr
        self.inputs = None
        if not (isinstance(input_descr, list) and len(input_descr) > 0):
            raise AssertionError()

    def get_model_graph(self, nhidden, activation="tanh", dropoutp=None, learning_rate=0.001,
                        tensorboard_verbose=0, tensorboard_dir="/tmp/tensorboard_log", checkpoint_path=None,
                        max_checkpoints=0, which_loss="CE"):
        """Build the autoencoder network in a new graph.

        Parameters
        ----------
        nhidden : list of int
            Units of every hidden layer in order; the narrowest is the bottleneck.
        activation : str, default="tanh"
            Activation of the hidden layers.
        dropoutp : float, default=None
            Drop-out probability of the inputs; None for no drop-out.
        learning_rate : float, default=0.001
            Learning rate of the optimiser.
        tensorboard_verbose : int, default=0
            Verbosity of the training summaries.
        tensorboard_dir : str, default="/tmp/tensorboard_log"
            Folder of the training summaries; created private when missing.
        checkpoint_path : str, default=None
            Where checkpoints go; None for none.
        max_checkpoints : int, default=0
            Checkpoints kept.
        which_loss : str, default="CE"
            "CE" (cross entropy) or "mean_square"; another value raises ``ValueError``.

        Returns
        -------
        model : network model
            The trainable model over the network.
        graph : tf.Graph
            The graph it is built in.
        """
        graph = tf.Graph()
        with graph.as_default():
            segc = 0
            placeholders = []
            if which_loss == "CE":
                loss = self._cross_entropy
            elif which_loss == "mean_square":
                loss = self._mean_square_autoloss
            else:
                raise ValueError("ERROR: unknown loss requested (%s)" % (which_loss,))
            for entry in self.input_descr:
                kind, width = entry
                if kind == DISCRETE_KEYWORD:
                    ph = tf.placeholder(tf.float32, shape=[None, width], name="seg%d_inputoh" % segc)
                    tf.add_to_collection(tf.GraphKeys.INPUTS, ph)
                    placeholders.append(ph)
                else:
                    raise RuntimeError("This implementation does not allow vector input.")
                segc += 1
            self.inputs = tf.concat(placeholders, axis=-1)
            bottleneck_id = np.argmin(nhidden)
            net = self.inputs
            if dropoutp is not None:
                net = dropout(net, 1 - dropoutp)
            for k in range(len(nhidden)):
                net = fully_connected(net, nhidden[k], activation=activation, regularizer="L2",
                                      weight_decay=0.001)
                if k == bottleneck_id:
                    tf.add_to_collection(tf.GraphKeys.BOTTLENECK, net)
            width_total = int(self.inputs.get_shape()[-1])
            net = fully_connected(net, width_total, activation="linear")
            net = regression(net, loss=loss, optimizer="adam", learning_rate=learning_rate)
            _make_private_dir(tensorboard_dir)
            model = tflearn.DNN(net, tensorboard_verbose=tensorboard_verbose, tensorboard_dir=tensorboard_dir,
                                checkpoint_path=checkpoint_path, max_checkpoints=max_checkpoints)
        return model, graph

    @staticmethod
    def create_input_feed_list(input_descr, X):
        """One one-hot array per field of ``input_descr``, from one column of ``X`` each.

        Parameters
        ----------
        input_descr : list of (str, int)
            One ("discrete", number of codes) entry per field; another kind raises
            ``RuntimeError``.
        X : ndarray of shape (samples, fields)
            The codes, field by field; a code outside its field's range raises
            ``RuntimeError``.

        Returns
        -------
        feed : list of ndarray
            One array of shape (samples, number of codes) per field, in field order.
        """
        feed = []
        from_col = 0
        nfields = X.shape[-1]
        nrows = X.shape[0]
        rows = np.arange(nrows)
        for entry in input_descr:
            kind, width = entry
            if kind != DISCRETE_KEYWORD:
                raise RuntimeError("ERROR: unsupported keyword in inp_def (%s)" % (kind,))
            to_col = from_col + 1
            if not to_col <= nfields:
                raise AssertionError()
            x = X[:, from_col:to_col][:, 0].astype(np.int32)
            lo = np.min(x)
            hi = np.max(x)
            if not (lo >= 0 and hi < width):
                raise RuntimeError("ERROR: interpreting input data segment (dims " + str(int(from_col)) + ":"
                                   + str(int(to_col)) + ") as discrete symbol seq.(range=" + str(int(lo))
                                   + ":" + str(int(hi)) + ", but vocab is [0," + str(int(width - 1)) + "])")
            onehot = np.zeros([nrows, width])
            onehot[rows, x] = 1
            feed.append(onehot)
            from_col = to_col
        return feed

    def _mean_square_autoloss(self, preds, _):
        with tf.name_scope("MeanSquare"):
            return tf.reduce_mean(tf.square(preds - self.inputs))

    def _cross_entropy(self, preds, _):
        with tf.name_scope("CE"):
            labels = self.inputs / float(len(self.input_descr))
            return tf.reduce_mean(tf.nn.softmax_cross_entropy_with_logits_v2(labels=labels, logits=preds))
