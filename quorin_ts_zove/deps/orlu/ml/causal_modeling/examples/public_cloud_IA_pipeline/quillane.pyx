# cython: binding=True
"""
Class to encode raw Mirrag alerts, one by one, via the static (feed-forward) AE embedder (Tensorflow),
to one vector per alert: the activations of the autoencoder's narrowest hidden layer.
"""
from quorin_ts_zove._compat import quiet_tensorflow

quiet_tensorflow()
import tensorflow._api.v2.compat.v1 as tf

tf.disable_v2_behavior()
tf.logging.set_verbosity(tf.logging.ERROR)

from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.duskarn import duskarn  # no-cython-lint (registers graph keys)
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.tumvarra import (
    static_autoencoder_oh,
)
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import glenmire as com  # no-cython-lint (loaded, unused)
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import carnivel as fe
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import _checkpoint
import pickle
import numpy as np
from quorin_ts_zove._compat import import_tflearn
from quorin_ts_zove.utils.restricted_unpickler import PLAIN as _PLAIN, restricted_load as _restricted_load

tflearn = import_tflearn()


class RuntimeStaticAEServer(object):
    """Serves a trained static (feed-forward) autoencoder: alert records in, one
    embedding per alert out (``get_embeddings``).

    The constructor reads the dictionaries file through the restricted unpickler and
    rebuilds the model with its trained weights in a graph of its own. Alerts are always
    encoded in feature format v4.

    Parameters
    ----------
    modelfn : str
        Checkpoint base path (without extension) of the trained model.
    layer_sizes : list of int
        Hidden-layer widths of the autoencoder, first layer first.
    dropout_prob : float or None
        Drop probability of the dropout layer on the model input; None for no such layer.
    l2_weight : float
        L2 penalty weight of the training run; kept, not used.
    dicts_fn : str
        Path of the pickled dictionaries file of the alert feature encoder.
    fea_descr : list of (kind, width) pairs
        Input descriptor of the model, one pair per encoded field (kept as ``X_descr``).
    verbose : bool, default=True
        Print the line naming the dictionaries file read.
    encoder_version : str, default="v2"
        Kept, not used: the encoding is always format v4.
    timefield : str, default="updateTime"
        Key of the alert record that holds the time object.
    idfield : str, default="id"
        Key of the alert record that holds the alert id.
    """

    def __init__(self, modelfn, layer_sizes, dropout_prob, l2_weight, dicts_fn, fea_descr, verbose=True,
                 encoder_version="v2", timefield="updateTime", idfield="id"):
        self.layer_sizes = layer_sizes
        self.l2_weight = l2_weight
        self.modelfn = modelfn
        self.X_descr = fea_descr
        self.dicts_fn = dicts_fn
        self.dropout_prob = dropout_prob
        self.dicts = None
        self.tokenize_func = fe.appAdapterMirragFeatures.my_tokenize
        self.verbose = verbose
        self.timefield = timefield
        self.idfield = idfield
        self.encoder_version = encoder_version
        self.static_encoder_func = fe.appAdapterMirragFeatures.encode_one_mirrag_alert_v4
        self.DNNmodel = None
        self.graph = None

        with open(self.dicts_fn, "rb") as fh:
            # the dictionaries are plain containers: nothing else is built from the file
            try:
                self.dicts = _restricted_load(fh, _PLAIN, file_kind="static embedder dictionaries file")
            except KeyError as exc:
                # the unpickler meets a byte that is no pickle opcode (a JSON file, for one)
                raise pickle.UnpicklingError("invalid load key in the static embedder dictionaries file %s: %s"
                                             % (self.dicts_fn, exc)) from None
            if self.verbose:
                print("INFO: Read dictionaries from %s" % self.dicts_fn)

        ae = static_autoencoder_oh(self.X_descr)
        self.DNNmodel, self.graph = ae.get_model_graph(self.layer_sizes, dropoutp=self.dropout_prob,
                                                       tensorboard_dir="/dev/null", checkpoint_path="/dev/null",
                                                       which_loss="CE")
        print("INFO: loading model from %s" % self.modelfn)
        # a damaged checkpoint, or one of another model, is refused in one line
        _checkpoint.load_model(self.DNNmodel, self.graph, self.modelfn)

    def get_embeddings(self, json_inp):
        """The bottleneck embeddings of alert records, in time order.

        Parameters
        ----------
        json_inp : list of dict
            The alert records; each holds its id field and a time field with an
            "epoch_time". An empty list raises ``IndexError``.

        Returns
        -------
        embeddings : ndarray of shape (alerts, bottleneck width)
            The embedding of every alert, sorted by "epoch_time".
        info : ndarray of shape (alerts, 2), dtype object
            The id and the time field of every alert, in the same order.
        timeids : list of int
            0, 1, ... : the position of every alert in that order.
        """
        X, info, timeids = self._json_to_vec(json_inp)
        X = np.asarray(X, dtype=np.int64)
        X_feed = self._get_feed(X)
        return self._get_embeddings(X_feed), np.array(info, dtype=object), timeids

    def _json_to_vec(self, json_input):
        timefield = self.timefield
        alerts = sorted(json_input, key=lambda a: a[timefield]["epoch_time"])
        if len(alerts) == 0:
            raise IndexError("ERROR: no alert records to embed")
        F = []
        info = []
        timeids = []
        for c, alert in enumerate(alerts):
            F.append(self.static_encoder_func(alert, master_dict=self.dicts, text_preproc_fct=self.tokenize_func,
                                              generate_descr=False))
            info.append((alert[self.idfield], alert[self.timefield]))
            timeids.append(c)
        return F, info, timeids

    def _get_feed(self, fea_vec):
        return static_autoencoder_oh.create_input_feed_list(self.X_descr, fea_vec)

    def _get_embeddings(self, X_feed):
        with self.graph.as_default():
            feed_dict = tflearn.utils.feed_dict_builder(X_feed, None, self.DNNmodel.inputs, None)
            bottleneck = tf.get_collection(tf.GraphKeys.BOTTLENECK)
            return self.DNNmodel.session.run(bottleneck, feed_dict=feed_dict)[0]

    def _get_output_probs(self, X_feed):
        out = np.asarray(self.DNNmodel.predict(X_feed))
        # the row maximum is taken out first, so large outputs give the same distribution
        # instead of an overflow
        e = np.exp(out - np.max(out, axis=-1, keepdims=True))
        e /= np.sum(e, axis=-1, keepdims=True)
        return e
