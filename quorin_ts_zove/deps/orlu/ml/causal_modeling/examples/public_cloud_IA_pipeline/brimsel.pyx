# cython: binding=True
"""
Class to encode raw sequence of Mirrag alerts, via the dynamic AE embedder (Tensorflow), to a set of dynamic vectors
This class hides from the user the complexity of the TF model and preprocessing.
"""
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.duskarn import duskarn
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import carnivel as fe
from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms import wenvarre
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import _checkpoint
import numpy as np
from quorin_ts_zove._compat import import_tflearn

tflearn = import_tflearn()
import tensorflow as tf

tf.compat.v1.logging.set_verbosity(tf.compat.v1.logging.ERROR)


def _encoder_output_state(state):
    """The "h" member of the encoder's final state: of the state pair for one layer, of the
    top layer's pair for a stacked encoder (whose output it is), so an embedding is always
    ``cell_size`` wide."""
    if hasattr(state, "_asdict"):
        return state._asdict()["h"]
    return state[-1]._asdict()["h"]


class RuntimeWindowedAEServer(object):
    """Serves one model package of the recurrent autoencoder: alert records in, one
    embedding per alert window out (``get_embeddings``; ``get_oh_encodings`` gives the
    windows' one-hot encodings).

    The constructor loads the feature encoder with the package's dicts file and rebuilds
    the trained model in prediction mode in a graph of its own. Every setting is stored
    as passed; the parameters are the members of the package config but ``origin_info``,
    plus ``timeparsestr`` and ``verbose``.

    Parameters
    ----------
    modelfn : str
        Checkpoint base path (without extension) of the trained model.
    num_layers : int
        Number of recurrent layers of the trained model.
    cell_size : int
        Recurrent cell size of the trained model, the width of an embedding.
    seq_length : int
        Window length in time steps (kept as ``seq_len``).
    l2_weight : float
        L2 penalty weight of the training run.
    fea_dim : int
        Number of encoded alert fields; stored, not used.
    fea_descr : list of [kind, width] pairs
        Padded input descriptor of the training windows (kept as ``X_descr``).
    dicts_fn : str
        Path of the dicts file of the feature encoder.
    time_resolution : float
        Seconds per time step of the equidistant grid.
    timefield : str, default="createTime"
        Key of the alert record that holds the time object.
    timeparsestr : str, default="%Y-%m-%dT%H:%M:%SZ"
        Time format text; stored, not used.
    verbose : bool, default=True
        Print this class's progress lines; also handed to the encoder and the model.
    encoder_version : str, default="v2"
        Feature version of the alert feature encoder.
    """

    def __init__(self, modelfn, num_layers, cell_size, seq_length, l2_weight, fea_dim, fea_descr, dicts_fn,
                 time_resolution, timefield="createTime", timeparsestr="%Y-%m-%dT%H:%M:%SZ", verbose=True,
                 encoder_version="v2"):
        self.num_layers = num_layers
        self.cell_size = cell_size
        self.l2_weight = l2_weight
        self.modelfn = modelfn
        self.X_descr = fea_descr
        self.seq_len = seq_length
        self.fea_dim = fea_dim
        self.dicts_fn = dicts_fn
        self.timefield = timefield
        self.time_resolution = time_resolution
        self.timeparsestr = timeparsestr
        self.verbose = verbose
        self.encoder_version = encoder_version

        self.fea_encoder = fe.appAdapterMirragFeatures(feature_version=self.encoder_version, verbose=self.verbose)
        self.fea_encoder.load(self.dicts_fn)
        if self.verbose:
            print("INFO: Feature encoder initialized.")

        self.ae = duskarn(self.seq_len, self.X_descr, seq2seq_model="basic_rnn", l2_weight=self.l2_weight,
                          verbose=self.verbose)
        res = self.ae.get_model_graph(mode="predict", num_layers=num_layers, cell_size=cell_size,
                                      tensorboard_dir="/dev/null", checkpoint_path="/dev/null")
        if not (isinstance(res, tuple) and len(res) == 2):
            raise AssertionError()
        self.DNNmodel, self.graph = res
        if self.verbose:
            print("INFO: loading model from %s" % self.modelfn)
        # a damaged checkpoint, or one of another model, is refused in one line
        _checkpoint.load_model(self.DNNmodel, self.graph, self.modelfn)

    def _json_to_vec(self, json_input):
        if self.fea_encoder is None:
            raise AssertionError()
        alert_feavecs, alert_ids, alert_encoding_descr = self.fea_encoder.encode(alerts=json_input)
        if len(alert_feavecs) != len(json_input):
            raise AssertionError()
        timefield = self.timefield
        alert_timestamps = [float(a[timefield]["epoch_time"]) for a in json_input]
        zero_pad_code = [w for _, w in alert_encoding_descr]

        TS2TE = wenvarre.timeStampedToTimeEquidistant
        ts2te = TS2TE(time_resolution=self.time_resolution, padding_object=zero_pad_code,
                      bucket_assignment_func=TS2TE._min_distance_bucket_assignment_function,
                      reconciliation_func=TS2TE._default_reconciliation_function, verbose=self.verbose)
        feavecs, feavecs_timestamps, feavecs_origidx = ts2te.transform(
            events=alert_feavecs, timestamp_list=alert_timestamps, drop_n_consecutive_paddings=2 * self.seq_len)

        if self.verbose:
            print("INFO: Windowing features...")
        TE2WIN = wenvarre.timeEquidistantToWindowed
        te2win = TE2WIN(wlen=self.seq_len, padding_mode=TE2WIN.PADDING_MODE_TAILPADDING, verbose=self.verbose)
        winfeavecs = te2win.fit(feavecs, zeroobj=zero_pad_code, dropz=True, drop_non_tail=True)
        winfeavecs_indexes = np.asarray(te2win.getOriginalIndexes())

        marker = TE2WIN.PADDING_INDEX_MARKER
        # the alert index of every slot, then its id: the marker is appended to the grid points'
        # alert indexes and to the ids, so the index -1 of a tail-padding slot or of a padding grid
        # point reads it (numpy's index from the end); two gathers, no index array is rewritten
        alert_ids = np.asarray(alert_ids)
        if alert_ids.dtype.kind == "U":
            # text ids: the marker is the text "-1", in a text type as wide as the ids (two at least)
            ids_marked = np.concatenate([alert_ids, np.asarray([str(marker)])])
        else:
            ids_marked = np.append(alert_ids, marker)
        origidx_marked = np.append(np.asarray(feavecs_origidx, dtype=np.int64), marker)
        winfeavecs_orig_idx = np.take(origidx_marked, winfeavecs_indexes)
        winfeavecs_orig_ids = np.take(ids_marked, winfeavecs_orig_idx)
        # a tail-padding slot (index -1) reads the time of the last grid point; no kept window reaches one
        win_times = np.asarray(feavecs_timestamps, dtype=np.float64)[winfeavecs_indexes]
        return winfeavecs, None, winfeavecs_orig_ids, win_times

    def _get_feed(self, fea_vec):
        if len(fea_vec) == 0:
            raise ValueError("ERROR: the alerts give no window to embed (a window needs alerts on %d grid points "
                             "that end at an alert)" % (self.seq_len,))
        # the feed reads every field's codes in place (any strides), no copy is made here;
        # float32, the element type of the model's inputs: the session takes the arrays as they are
        return duskarn.create_input_feed_list(self.X_descr, fea_vec, dtype=np.float32)

    def _get_output_probs(self, X_feed):
        out = np.asarray(self.DNNmodel.predict(X_feed + X_feed + X_feed))
        # the row maximum is taken out first, so large outputs give the same distribution
        # instead of an overflow
        e = np.exp(out - np.max(out, axis=-1, keepdims=True))
        return e / np.sum(e, axis=-1, keepdims=True)

    def _get_embeddings(self, X_feed):
        with self.graph.as_default():
            feed_dict = tflearn.utils.feed_dict_builder(X_feed, None, self.DNNmodel.inputs, None)
            hidden = tf.compat.v1.get_collection(tf.compat.v1.GraphKeys.HIDDEN_STATE)
            res = self.DNNmodel.session.run(hidden, feed_dict=feed_dict)
            return _encoder_output_state(res[0])

    def get_embeddings(self, json_inp):
        """One embedding per alert window of the records ``json_inp``.

        Parameters
        ----------
        json_inp : list of dict
            Alert records.

        Returns
        -------
        embeddings : ndarray of shape (n_windows, cell_size)
            The encoder's final state of each window.
        ids : ndarray of shape (n_windows,)
            The alert id of each window's last slot.
        times : ndarray of shape (n_windows,)
            The grid time of each window's last slot.
        """
        winfeavecs, _, win_ids, win_times = self._json_to_vec(json_inp)
        X_feed = self._get_feed(winfeavecs)
        embeddings = self._get_embeddings(X_feed)
        return embeddings, win_ids[:, -1], win_times[:, -1]

    def get_oh_encodings(self, json_inp):
        """The one-hot encodings of the alert windows of the records ``json_inp``.

        Parameters
        ----------
        json_inp : list of dict
            Alert records.

        Returns
        -------
        oh : ndarray
            The first slot's one-hot blocks of every field, side by side, one row per
            window.
        ids : ndarray of shape (n_windows, seq_len)
            The alert ids of every slot of every window.
        times : ndarray of shape (n_windows, seq_len)
            The grid times of every slot of every window.
        """
        winfeavecs, _, win_ids, win_times = self._json_to_vec(json_inp)
        X_feed = self._get_feed(winfeavecs)
        # slot 0 of the fields' one-hot blocks side by side
        oh = np.concatenate([block[:, 0, :] for block in X_feed], axis=-1)
        return oh, win_ids, win_times
