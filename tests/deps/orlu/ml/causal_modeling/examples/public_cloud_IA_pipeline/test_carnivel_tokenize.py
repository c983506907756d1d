"""The alert text tokenizer works with NLTK as installed, sentence data or not."""
import pytest

from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.carnivel import (
    appAdapterMirragFeatures as A,
)


@pytest.mark.parametrize("text, tokens", [
    ("link down on port 42", ["link", "down", "on", "port", "$NUM"]),
    ("CPU load high (95%)", ["CPU", "load", "high", "(", "$NUM", "%", ")"]),
    ("", []),
])
def test_my_tokenize_with_installed_nltk(text, tokens):
    assert A.my_tokenize(text) == tokens


def test_fit_runs_with_installed_nltk():
    alerts = [{"id": "a%d" % i, "region": "eu", "datacenter": "dc1", "service": ["svc"],
               "event": "ev", "severity": "major", "resource": "host.nic.port",
               "text": "link down %d" % i} for i in range(5)]
    enc = A(feature_version="v3")
    enc.fit(alerts)
    assert enc.encoder_dicts
