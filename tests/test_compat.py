"""TensorFlow imported by the package starts quietly and still reports what matters."""
import os
import subprocess
import sys

import pytest

SCRIPT = """
import warnings
from quorin_ts_zove._compat import import_tflearn
import_tflearn()
import tensorflow as tf
from tensorflow.python.keras.layers.legacy_rnn import rnn_cell_impl
rnn_cell_impl.BasicLSTMCell(4)                      # a deprecated cell, as the autoencoder builds it
tf.get_logger().warning("a real warning")
warnings.warn("a warning of the caller's own")
"""


@pytest.fixture(scope="module")
def quiet_run():
    env = {k: v for k, v in os.environ.items() if k != "TF_CPP_MIN_LOG_LEVEL"}
    return subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, env=env, timeout=300)


def test_no_banners_or_deprecation_notices(quiet_run):
    assert quiet_run.returncode == 0, quiet_run.stderr
    text = quiet_run.stdout + quiet_run.stderr
    for noise in ("cpu_feature_guard", "oneDNN", "is deprecated"):
        assert noise not in text


def test_real_warnings_still_show(quiet_run):
    assert "a real warning" in quiet_run.stderr and "a warning of the caller's own" in quiet_run.stderr


def test_a_log_level_set_by_the_caller_is_kept():
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="0")
    code = "import os; from quorin_ts_zove._compat import quiet_tensorflow; quiet_tensorflow(); " \
           "print(os.environ['TF_CPP_MIN_LOG_LEVEL'])"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300)
    assert out.stdout.strip() == "0"
