# cython: binding=True
"""Unit tests for the Tensorflow autoencoder embedder."""
from unittest import TestCase
import numpy as np
from copy import deepcopy

_PIPELINE = "quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline"


def _import_duskarn():
    import importlib

    return importlib.import_module(_PIPELINE + ".duskarn").duskarn


class TestDuskarn(TestCase):
    """Self-test of the recurrent autoencoder: its graph is built and trained on mock windows.

    Parameters
    ----------
    methodName : str, default "runTest"
        The test method to run, as for ``unittest.TestCase``.
    """

    def _generate_mock_data(self, batch_size, inp_seq_len, inp_symbols):
        if not isinstance(inp_symbols, list):
            inp_symbols = [inp_symbols]
        raw_input = np.zeros([batch_size, inp_seq_len, len(inp_symbols)])
        inp_def = []
        for c, nsym in enumerate(inp_symbols):
            raw_input[:, :, c:c + 1] = np.random.randint(nsym, size=[batch_size, inp_seq_len, 1])
            inp_def.append(("discrete", nsym))
        raw_output = deepcopy(raw_input)
        return raw_input, raw_output, inp_def

    def test_get_model_graph(self):
        duskarn = _import_duskarn()
        import tempfile
        import shutil

        _, _, inp_def = self._generate_mock_data(100, 10, [5, 3])
        mdl = duskarn(10, inp_def, verbose=4, l2_weight=0.001)
        # the model writes nothing here; its log folder is still a private temporary one
        logdir = tempfile.mkdtemp(prefix="veskaro-")
        try:
            mdl.get_model_graph("train", num_layers=1, cell_size=10, tensorboard_dir=logdir)
        finally:
            shutil.rmtree(logdir, ignore_errors=True)

    def _train(self, duskarn, checkpointdir):
        import os

        checkpointpath = os.path.join(checkpointdir, "checkpoints")
        l2_weight = 0.001
        raw_input, _, inp_def = self._generate_mock_data(100, 10, [5, 3])
        mdl = duskarn(10, inp_def, verbose=4, l2_weight=l2_weight)
        model, _ = mdl.get_model_graph("train", num_layers=1, cell_size=10, checkpoint_path=checkpointpath,
                                       tensorboard_verbose=3,
                                       tensorboard_dir=os.path.join(checkpointdir, "tensorboard_log"))
        X_train_feed = mdl.create_input_feed_list(inp_def, raw_input)
        if not isinstance(X_train_feed, list):
            X_train_feed = [X_train_feed]
        feed = X_train_feed + X_train_feed + X_train_feed
        model.fit(feed, None, n_epoch=2, shuffle=False, validation_set=(feed, None), show_metric=True,
                  batch_size=100, run_id="unit_test")
        return checkpointpath, inp_def, X_train_feed, feed

    def test_fit(self):
        duskarn = _import_duskarn()
        import tempfile
        import shutil
        import os
        import tensorflow as tf

        # a fresh private run folder (checkpoints and logs), removed whatever the outcome
        checkpointdir = tempfile.mkdtemp(prefix="veskaro-")
        try:
            self._train(duskarn, checkpointdir)
        finally:
            if checkpointdir and os.path.exists(checkpointdir):
                shutil.rmtree(checkpointdir)

    def test_fit_and_load_and_predict(self):
        duskarn = _import_duskarn()
        import tempfile
        import shutil
        import os
        import tensorflow as tf

        tf.compat.v1.disable_v2_behavior()
        checkpointdir = tempfile.mkdtemp(prefix="veskaro-")
        try:
            checkpointpath, inp_def, X_train_feed, feed = self._train(duskarn, checkpointdir)
            tf.compat.v1.reset_default_graph()
            mdl2 = duskarn(10, inp_def, verbose=0, l2_weight=0.001)
            model2, graph2 = mdl2.get_model_graph("predict", num_layers=1, cell_size=10,
                                                  tensorboard_dir=os.path.join(checkpointdir, "tensorboard_log"),
                                                  checkpoint_path=os.path.join(checkpointdir, "predict"))
            mdlfn = checkpointpath + "-1"
            with graph2.as_default():
                model2.load(mdlfn)
            pred = model2.predict(feed)
            self.assertEqual(np.shape(pred), np.concatenate(X_train_feed, axis=-1).shape)
        finally:
            if checkpointdir and os.path.exists(checkpointdir):
                shutil.rmtree(checkpointdir)
