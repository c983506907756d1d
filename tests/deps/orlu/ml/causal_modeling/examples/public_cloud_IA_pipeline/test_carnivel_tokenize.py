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


def test_missing_sentence_data_is_looked_up_once(monkeypatch):
    from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import (
        carnivel,
    )
    calls = []

    def tokenize(s, preserve_line=False):
        calls.append(preserve_line)
        if not preserve_line:
            raise LookupError("no sentence data")
        return s.split()

    monkeypatch.setattr(carnivel, "word_tokenize", tokenize)
    monkeypatch.setattr(carnivel, "_SENTENCE_DATA_MISSING", False)
    assert [A.my_tokenize("disk 1 full") for _ in range(3)] == [["disk", "$NUM", "full"]] * 3
    assert calls == [False, True, True, True]
