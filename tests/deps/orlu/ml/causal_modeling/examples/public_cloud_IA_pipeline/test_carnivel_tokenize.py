"""The alert text tokenizer is NLTK's word tokenizer, sentence step included, offline."""
import pytest

from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.carnivel import (
    appAdapterMirragFeatures as A,
)


@pytest.mark.parametrize("text, tokens", [
    ("link down on port 42", ["link", "down", "on", "port", "$NUM"]),
    ("CPU load high (95%)", ["CPU", "load", "high", "(", "$NUM", "%", ")"]),
    ("Disk full. Node down.", ["Disk", "full", ".", "Node", "down", "."]),
    ("Mr. Smith rebooted node 7. It took 2.5 min.",
     ["Mr.", "Smith", "rebooted", "node", "$NUM", ".", "It", "took", "$NUM", "min", "."]),
    ("", []),
])
def test_my_tokenize(text, tokens):
    assert A.my_tokenize(text) == tokens


def test_text_dictionary_counts_sentence_tokens():
    alerts = [{"id": "a%d" % i, "region": "eu", "datacenter": "dc1", "service": ["svc"],
               "event": "ev", "severity": "major", "resource": "host.nic.port",
               "text": "Disk full. Node %d down." % i} for i in range(11)]
    md = A(feature_version="v2", verbose=False).fit(alerts)
    assert md["text"] == {"Disk full . Node $NUM down .": 0}
