"""The pinned dependency set imports and works together."""
import importlib

import numpy as np
import pytest

MODULES = [
    "numpy", "pandas", "sklearn", "scipy", "joblib", "torch", "tensorflow", "tflearn",
    "h5py", "nltk", "punkt", "networkx", "graphviz", "pybnesian", "matplotlib", "dateutil", "six",
    "openpyxl", "lazy_import",
]


@pytest.mark.parametrize("name", MODULES)
def test_import(name):
    if name == "tflearn":
        from quorin_ts_zove._compat import import_tflearn

        assert import_tflearn().__name__ == "tflearn"
    else:
        assert importlib.import_module(name).__name__ == name


def test_tflearn_lstm_regression_with_keras_l2_under_compat_v1():
    import tensorflow.compat.v1 as tf

    from quorin_ts_zove._compat import import_tflearn

    tflearn = import_tflearn()
    rng = np.random.RandomState(0)
    X = rng.rand(16, 5, 1).astype(np.float32)
    Y = X.sum(axis=1)
    graph = tf.Graph()
    with graph.as_default():
        net = tflearn.input_data([None, 5, 1])
        net = tflearn.lstm(net, 4)
        reg = tf.keras.regularizers.l2(l=0.01)
        net = tflearn.fully_connected(net, 1, activation="linear")
        penalty = reg(tf.trainable_variables()[0])
        net = tflearn.regression(net, optimizer="adam", loss="mean_square", learning_rate=0.01)
        model = tflearn.DNN(net)
        model.fit(X, Y, n_epoch=1, batch_size=8, show_metric=False)
        pred = np.asarray(model.predict(X))
        assert pred.shape == (16, 1) and np.isfinite(pred).all()
        assert float(model.session.run(penalty)) > 0.0


def test_torch_float64_linear_layer():
    import torch

    layer = torch.nn.Linear(3, 2).double()
    with torch.no_grad():
        layer.weight.fill_(1.0)
        layer.bias.fill_(0.5)
    out = layer(torch.tensor([[1.0, 2.0, 3.0]], dtype=torch.float64))
    assert out.dtype == torch.float64
    assert out.tolist() == [[6.5, 6.5]]


def test_pybnesian_linear_correlation_pvalue():
    import pandas as pd
    import pybnesian

    rng = np.random.RandomState(1)
    a = rng.randn(400)
    df = pd.DataFrame({"a": a, "b": 2 * a + 0.1 * rng.randn(400), "c": rng.randn(400)})
    test = pybnesian.LinearCorrelation(df)
    assert test.pvalue("a", "b") < 1e-6
    assert test.pvalue("a", "c") > 1e-3
