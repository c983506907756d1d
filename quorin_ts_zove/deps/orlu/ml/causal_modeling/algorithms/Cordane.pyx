# cython: boundscheck=True, wraparound=True
"""Granger causality between the nodes of a multivariate series, learned by
statistical recurrent units.

``Cordane`` trains one ``Nimbrel`` network per node; the network of node k reads
the channels of all nodes at time t and predicts node k's channels at t + 1.
The trainer's group penalty shrinks the input-weight columns of source nodes
that do not help the prediction, so the norm of each source node's column
block weighs how strongly it causes node k (``compute_weighted_graph``).  The
trained networks are kept as one file per node ("model_{}.pickle") and rebuilt
for ``compute_prediction_deviations``, which scores a test series against the
networks' one-step predictions.

``CordaneInputDatatypeAdapter`` brings the input of ``fit`` (an array with a
description of its columns, or a frame) into the node/feature frame: one row
per time point, a two-level column index named "nodes" and "features".
"""
import os
from quorin_ts_zove.utils.atomic_file import atomic_write
from quorin_ts_zove.utils.restricted_unpickler import check_archive_nesting

import numpy as np
import pandas as pd
import torch
from scipy import sparse as _sparse
from sklearn.exceptions import NotFittedError

from quorin_ts_zove._checks import check_table
from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms import cobbrant  # noqa: F401  (causal data model)  # no-cython-lint
from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.estimators import CausalityEstimator
from quorin_ts_zove.deps.orlu.ml.causal_modeling.models.Nimbrel import Nimbrel, train_Nimbrel, _check_block

__all__ = ["CordaneInputDatatypeAdapter", "Cordane"]

_LEVEL_NAMES = ["nodes", "features"]
_MODEL_FILE = "model_{}.pickle"


class CordaneInputDatatypeAdapter:
    """Makes the node/feature frame out of an array or a frame (never reorders or converts values).

    Parameters
    ----------
    None
        The conversions are class methods; the class is not built.

    Examples
    --------
    >>> import numpy as np
    >>> frame = CordaneInputDatatypeAdapter.from_array(np.zeros((4, 3)), [2, 1], "sizes")
    >>> list(frame.columns)
    [('node_1', 'feature_1'), ('node_1', 'feature_2'), ('node_2', 'feature_1')]
    """

    @classmethod
    def from_array(cls, data, labels, labels_kind):
        """Frame over the (T, C) array ``data``; ``labels_kind`` says how ``labels`` names its columns.

        Parameters
        ----------
        data : ndarray of shape (T, C)
            One row per time step.
        labels : list
            The column names, in the form ``labels_kind`` gives: "product" a pair
            (node names, feature names) whose product is the C columns; "tuples" one
            (node, feature) pair per column; "arrays" a pair of equal-length lists
            (node per column, feature per column); "single_feature" one node name per
            column (feature "feature_1"); "sizes" the feature count of each node, in
            order (names "node_i", "feature_j").
        labels_kind : {"product", "tuples", "arrays", "single_feature", "sizes"}
            How ``labels`` names the columns.

        Returns
        -------
        frame : DataFrame
            ``data`` with the time points 0 .. T-1 as index and the column levels
            "nodes" and "features".

        Raises
        ------
        AssertionError
            When ``labels`` does not fit the form or the column count.
        ValueError
            For another ``labels_kind``.
        """
        if labels_kind == "product":
            if len(labels) != 2:
                raise AssertionError
            num_nodes = len(labels[0])
            num_features = len(labels[1])
            num_total_samples, n = data.shape
            if n != num_nodes * num_features:
                raise AssertionError
            multi_index = pd.MultiIndex.from_product(labels, names=_LEVEL_NAMES)
        elif labels_kind == "tuples":
            lengths = [len(label) for label in labels]
            if not all(length == 2 for length in lengths):
                raise AssertionError
            multi_index = pd.MultiIndex.from_tuples(labels, names=_LEVEL_NAMES)
            num_total_samples, n = data.shape
            if len(labels) != n:
                raise AssertionError
        elif labels_kind == "arrays":
            if len(labels) != 2:
                raise AssertionError
            if len(labels[0]) != len(labels[1]):
                raise AssertionError
            multi_index = pd.MultiIndex.from_arrays(labels, names=_LEVEL_NAMES)
            num_total_samples, n = data.shape
        elif labels_kind == "single_feature":
            feature_name = "feature_1"
            num_total_samples, n = data.shape
            if len(labels) != n:
                raise AssertionError
            multi_index = pd.MultiIndex.from_product([labels, [feature_name]], names=_LEVEL_NAMES)
        elif labels_kind == "sizes":
            num_total_samples, n = data.shape
            if n != sum(labels):
                raise AssertionError
            tuple_labels = []
            for node_idx, count in enumerate(labels):
                for feature_idx in range(count):
                    tuple_labels.append(("node_" + str(node_idx + 1), "feature_" + str(feature_idx + 1)))
            return cls.from_array(data, tuple_labels, "tuples")
        else:
            raise ValueError(
                "unsupported labels_kind {!r}: expected one of 'product', 'tuples', 'arrays', "
                "'single_feature', 'sizes'".format(labels_kind))
        time_points = list(range(num_total_samples))
        return pd.DataFrame(data, index=time_points, columns=multi_index)

    @classmethod
    def from_dataframe(cls, data, labels=None, labels_kind=None):
        """A copy of the frame ``data`` with the column levels "nodes" and "features".

        Parameters
        ----------
        data : DataFrame
            A frame with two column levels (renamed), or one level of node names (each
            node then has the one feature "feature_1").
        labels, labels_kind : ignored
            Taken for the form of ``from_array``.

        Returns
        -------
        frame : DataFrame
            The copy, values and order unchanged.
        """
        columns = data.columns
        if isinstance(columns, pd.MultiIndex):
            result = data.copy()
            result.columns.set_names(_LEVEL_NAMES, inplace=True)
        else:
            node_labels = columns.to_numpy().tolist()
            feature_labels = ["feature_1"]
            multi_index = pd.MultiIndex.from_product([node_labels, feature_labels], names=_LEVEL_NAMES)
            result = data.copy()
            result.columns = multi_index
        return result

    @classmethod
    def from_data(cls, data, labels, labels_kind):
        """``from_dataframe`` for a frame, ``from_array`` for an array; other types are refused.

        Parameters
        ----------
        data : DataFrame or ndarray
            The input.
        labels, labels_kind
            As for ``from_array`` (unused for a frame).

        Returns
        -------
        frame : DataFrame
            The node/feature frame.

        Raises
        ------
        TypeError
            For any other type of ``data``.
        """
        if isinstance(data, pd.DataFrame):
            return cls.from_dataframe(data)
        if isinstance(data, np.ndarray):
            return cls.from_array(data, labels, labels_kind)
        raise TypeError("unsupported data type {}: expected a pandas DataFrame or a numpy ndarray".format(
            type(data).__name__))


# made once, shared by every estimator built without ``A``, never changed
_DEFAULT_A = [0.0, 0.01, 0.05, 0.1, 0.99]


def _model_path(trained_model_dir, node):
    file_name = _MODEL_FILE.format(node)
    # The node name becomes part of a file name: a name that would reach
    # another folder (a path separator in it) is refused.
    seps = [s for s in (os.sep, os.altsep) if s]
    if any(s in file_name for s in seps):
        raise ValueError("node name {!r} cannot name a model file: it holds a path separator".format(node))
    return os.path.join(trained_model_dir, file_name)


def _save_atomic(obj, path):
    """``torch.save`` to a temporary file beside ``path``, renamed over it."""
    with atomic_write(path, "wb") as f:
        torch.save(obj, f)


class _CordaneNotFitted(NotFittedError, TypeError):
    """Use before ``fit``: scikit-learn's ``NotFittedError``, and the type error that the missing
    node list gave before, so that callers catching either keep working."""


def _not_fitted(what):
    return _CordaneNotFitted("This Cordane instance is not fitted yet: call 'fit' before %s." % what)


class Cordane(CausalityEstimator):
    """Granger-causality estimator with one recurrent-unit network per node.

    Parameters
    ----------
    num_nodes : int
        Number of nodes (time series, variables); one network per node.
    num_features : int
        Values per node and time point; x(t) has ``num_nodes`` x ``num_features``
        values, a prediction ``num_features``.
    dim_stats : int, default 20
        Dimension of each of the four statistics vectors of a network that is not
        given separately.
    A : list of float, default [0.0, 0.01, 0.05, 0.1, 0.99]
        Weights for combining the summary statistics of several time scales, one scale
        per entry.
    dim_iid_stats, dim_rec_stats, dim_final_stats, dim_rec_stats_feedback : int or None
        Dimensions of the per-step statistics, the summary statistics, the nonlinear
        causal features and the feedback vector (None: ``dim_stats``).
    mu1 : float, default 0.0
        Strength of the entrywise l1 penalty on the weights and biases other than the
        input block; 0.0 means none.
    mu2 : float, default 0.0
        Strength of the group penalty on the input block; 0.0 means none.
    batch_size : int, default 50
        Successive time points per batch.
    block_size : int, default 20
        Successive time points of a batch used in one training iteration (not more
        than ``batch_size``).
    max_iters : int, default 1000
        Training iterations per node.
    learning_rate : float, default 0.001
        Step size of the Adam optimiser.
    learning_rate_gamma : float, default 0.99
        Factor of the step-size decay.
    learning_rate_update_gap : int, default 4
        Period of the step-size decay, in iterations.
    staggering_train_window : int, default 1
        0: a block starts at its batch's first time point; any other value: at a random
        offset into the batch.
    stopping_threshold : float, default 1e-05
        Threshold of the stopping test: 10 successive iterations below it end a node's
        training.
    train_verbosity_level : int, default 0
        Above 0 the trainer prints progress lines.
    """

    def __init__(self, num_nodes, num_features, dim_stats=20, A=_DEFAULT_A, dim_iid_stats=None,
                 dim_rec_stats=None, dim_final_stats=None, dim_rec_stats_feedback=None, mu1=0.0,
                 mu2=0.0, batch_size=50, block_size=20, max_iters=1000, learning_rate=0.001,
                 learning_rate_gamma=0.99, learning_rate_update_gap=4, staggering_train_window=1,
                 stopping_threshold=1e-05, train_verbosity_level=0):
        self.num_nodes = num_nodes
        self.num_features = num_features
        self.n_inp_channels = num_nodes * num_features
        self.n_out_channels = num_features
        self.dim_stats = dim_stats
        self.A = A
        self.dim_iid_stats = dim_stats if dim_iid_stats is None else dim_iid_stats
        self.dim_rec_stats = dim_stats if dim_rec_stats is None else dim_rec_stats
        self.dim_final_stats = dim_stats if dim_final_stats is None else dim_final_stats
        self.dim_rec_stats_feedback = dim_stats if dim_rec_stats_feedback is None else dim_rec_stats_feedback
        self.mu1 = mu1
        self.mu2 = mu2
        self.batch_size = batch_size
        self.block_size = block_size
        self.max_iters = max_iters
        self.learning_rate = learning_rate
        self.learning_rate_gamma = learning_rate_gamma
        self.learning_rate_update_gap = learning_rate_update_gap
        self.staggering_train_window = staggering_train_window
        self.stopping_threshold = stopping_threshold
        self.train_verbosity_level = train_verbosity_level
        self.nodename_list = None

    def fit(self, data, labels=None, labels_kind=None):
        """Trains one network per node on ``data`` (rows = time points); returns the estimator.

        Parameters
        ----------
        data : DataFrame or ndarray of shape (T, channels)
            One row per time point in time order, one column per (node, feature) channel.
        labels, labels_kind : optional
            How the columns of an array are named ("product", "tuples", "arrays",
            "single_feature", "sizes"); an array needs them, a frame is adapted without.

        Returns
        -------
        self : Cordane

        Raises
        ------
        TypeError
            When ``data`` is neither a data frame nor an array (sparse matrices included).
        ValueError
            For an unknown ``labels_kind``, NaN or infinite values (the message names the
            column), or an array of fewer than two rows, without columns, of complex numbers or not
            two-dimensional.
        AssertionError
            When the labels do not match the columns, the columns of a node are not
            adjacent, or the nodes do not all have the same features.
        """
        if isinstance(data, np.ndarray) or _sparse.issparse(data):
            # the table itself is checked before its labels: sparse input, complex numbers,
            # more than two dimensions, tables without columns and tables of fewer than two
            # time points (a block needs a prediction step) are refused with scikit-learn's
            # errors (the values are not converted here)
            check_table(data, self, min_rows=2, copy=False)
        frame = CordaneInputDatatypeAdapter.from_data(data, labels, labels_kind)
        column_labels = list(frame.columns)

        node_list = []
        current = None
        have_current = False
        nodename_count = 0
        for node, _feature in column_labels:
            if not have_current or node != current:
                current = node
                have_current = True
                nodename_count += 1
            if node not in node_list:
                node_list.append(node)
        if nodename_count != len(node_list):
            raise AssertionError

        feature_sequences = {}
        for node, feature in column_labels:
            feature_sequences.setdefault(node, []).append(feature)
        distinct = []
        for node in node_list:
            seq = feature_sequences[node]
            if seq not in distinct:
                distinct.append(seq)
        if len(distinct) != 1:
            raise AssertionError

        values = frame.to_numpy()
        if values.dtype.kind in "fc":
            # a missing value would turn every weight NaN and the graph into NaN without a word
            bad = ~np.isfinite(values)
            if bad.any():
                col = int(np.flatnonzero(bad.any(axis=0))[0])
                raise ValueError(
                    "Cordane.fit: column %r holds %d NaN or infinite value(s); the networks train "
                    "on finite numbers only: drop or fill the missing values first"
                    % (column_labels[col], int(bad[:, col].sum())))
        if any(s < 0 for s in values.strides):
            values = values.copy()
        training_data = torch.from_numpy(values).T

        learning_rate = self.learning_rate
        learning_rate_gamma = self.learning_rate_gamma
        learning_rate_update_gap = self.learning_rate_update_gap
        staggering_train_window = self.staggering_train_window
        stopping_threshold = self.stopping_threshold
        train_verbosity_level = self.train_verbosity_level
        batch_size = self.batch_size
        block_size = self.block_size
        max_iters = self.max_iters
        mu1 = self.mu1
        mu2 = self.mu2

        device = "cuda" if torch.cuda.is_available() else "cpu"

        N = len(node_list)
        F = len(feature_sequences[node_list[0]])
        if self.n_inp_channels != N * F:
            raise AssertionError
        if self.n_out_channels != F:
            raise AssertionError

        T = training_data.shape[1]
        numBatches = int(T / batch_size)
        _check_block(block_size, batch_size, T, "block_size", "batch_size")

        weights = {}
        loss_records = {}
        state_dicts = {}
        carried = {}
        for k, node in enumerate(node_list):
            model = Nimbrel(self.n_inp_channels, self.n_out_channels, self.dim_iid_stats, self.dim_rec_stats,
                            self.dim_rec_stats_feedback, self.dim_final_stats, self.A, device)
            model = model.to(device)
            model, loss_vec = train_Nimbrel(
                model, training_data, device, numBatches, batch_size, block_size, k, self.n_out_channels,
                max_iters, mu1, mu2, learning_rate, learning_rate_gamma, learning_rate_update_gap,
                staggering_train_window, stopping_threshold, train_verbosity_level)
            weights[node] = (model.lin_xr2phi.weight[:, 0:self.n_inp_channels].detach().cpu()
                             .numpy().astype(np.float64, copy=True))
            loss_records[node] = loss_vec
            state_dicts[node] = model.state_dict()
            carried[node] = model.u_t_prev.detach().clone()
            del model

        # stored together at the end: a failed fit keeps the names and results of the last one
        self.nodename_list = node_list
        self.device = device
        self.weight_dict = weights
        self.loss_pairs_dict = loss_records
        self.model_state_dict_dict = state_dicts
        self.hidden_state_dict = carried
        return self

    def save_models(self, trained_model_dir):
        """Writes one file "model_{node}.pickle" per node into ``trained_model_dir``.

        Parameters
        ----------
        trained_model_dir : str
            The folder, made when missing.

        Returns
        -------
        None

        Raises
        ------
        sklearn.exceptions.NotFittedError
            Before ``fit``.
        """
        if not os.path.exists(trained_model_dir):
            os.makedirs(trained_model_dir)
        if self.nodename_list is None:
            raise _not_fitted("'save_models'")
        for node in self.nodename_list:
            path = _model_path(trained_model_dir, node)
            entry = {}
            entry["state_dict"] = self.model_state_dict_dict[node]
            entry["hidden_state"] = self.hidden_state_dict[node]
            _save_atomic(entry, path)

    def load_models(self, trained_model_dir):
        """Rebuilds the node networks from ``trained_model_dir`` into ``model_dict`` (evaluation mode).

        Parameters
        ----------
        trained_model_dir : str
            The folder that ``save_models`` wrote.

        Returns
        -------
        None

        Raises
        ------
        sklearn.exceptions.NotFittedError
            Before ``fit``.
        """
        if self.nodename_list is None:
            raise _not_fitted("'load_models'")
        models = {}
        hidden = {}
        for node in self.nodename_list:
            path = _model_path(trained_model_dir, node)
            model = Nimbrel(self.n_inp_channels, self.n_out_channels, self.dim_iid_stats, self.dim_rec_stats,
                            self.dim_rec_stats_feedback, self.dim_final_stats, self.A, self.device)
            # Only tensors and plain containers are read back: a file that
            # names any other global is refused, never run. Their reader hashes
            # the keys it builds: a key nested too deep is refused first.
            check_archive_nesting(path, "node model file")
            checkpoint = torch.load(path, weights_only=True)
            model.load_state_dict(checkpoint["state_dict"], strict=True)
            model.eval()
            models[node] = model
            hidden[node] = checkpoint["hidden_state"]
        self.model_dict = models
        self.hidden_state_dict = hidden

    def compute_prediction_deviations(self, test_data, concurrent_lists=None, hidden_state="keep"):
        """Per time step t, the mean over the active nodes of |x_node(t+1) - prediction from x(t)|.

        Parameters
        ----------
        test_data : torch.Tensor of shape (T, n_nodes * n_features)
            The test frame's values, one row per time step.
        concurrent_lists : list of lists of node names, or None, default None
            The active nodes of each step; None makes every node active.
        hidden_state : {"keep", "model", "zero"}, default "keep"
            The recurrent state a node's network predicts from: the one it holds, the
            one stored by ``fit``, or zeros.

        Returns
        -------
        list of float
            T - 1 mean deviations, one per step.

        Raises
        ------
        sklearn.exceptions.NotFittedError
            Before ``fit``, or before ``load_models``.
        """
        if self.nodename_list is None:
            raise _not_fitted("'compute_prediction_deviations'")
        if not hasattr(self, "model_dict"):
            raise _CordaneNotFitted("The networks of this Cordane instance are not loaded: call "
                                    "'save_models' and 'load_models' before "
                                    "'compute_prediction_deviations'.")
        position = {node: k for k, node in enumerate(self.nodename_list)}
        m = self.n_out_channels
        T = test_data.shape[0]
        result = []
        for t in range(T - 1):
            errors = []
            active = self.nodename_list if concurrent_lists is None else concurrent_lists[t]
            for node in active:
                k = position[node]
                observed = test_data[t + 1, k * m:(k + 1) * m].detach().cpu().numpy()
                model = self.model_dict[node]
                stored = self.hidden_state_dict[node]
                if hidden_state == "model":
                    model.u_t_prev = stored.clone()
                elif hidden_state == "zero":
                    model.u_t_prev = torch.zeros_like(stored)
                model.eval()
                with torch.no_grad():
                    prediction = model.forward(test_data[t])
                prediction = prediction.detach().clone().cpu().numpy().flatten()
                errors.append(np.linalg.norm(observed - prediction))
            result.append(float(np.mean(errors)))
        return result

    def compute_weighted_graph(self):
        """n x n matrix, row = effect, column = cause: block norms of the input weights, largest 1.

        Returns
        -------
        ndarray of float64, shape (n_nodes, n_nodes)
            The weighted causal graph.

        Raises
        ------
        sklearn.exceptions.NotFittedError
            Before ``fit``.
        """
        if self.nodename_list is None:
            raise _not_fitted("'compute_weighted_graph'")
        n = len(self.nodename_list)
        m = self.n_out_channels
        G = np.zeros((n, n), dtype=np.float64)
        for i in range(n):
            W = self.weight_dict[self.nodename_list[i]]
            if not (W.shape[0] == self.dim_iid_stats and W.shape[1] == n * m):
                raise AssertionError("input weights of node {!r} have shape {}, expected ({}, {})".format(
                    self.nodename_list[i], W.shape, self.dim_iid_stats, n * m))
            for j in range(n):
                G[i, j] = np.sqrt(np.sum(np.square(W[:, j * m:(j + 1) * m])))
        top = np.max(G) if G.size else 0.0
        if top == 0:
            # every input block shrunk to zero (strong group penalty): no edge at all
            return np.zeros_like(G)
        return G / top
