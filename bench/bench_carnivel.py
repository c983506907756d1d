"""Benchmark of the alert feature encoder: ``fit`` and ``encode`` of format v4 (no text) and
format v2 (with the text tokenizer) at a few alert counts, so the growth shows.
"""

import numpy as np
from nltk.tokenize import NLTKWordTokenizer

import quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.carnivel as carnivel

from _common import best_time


def alerts(n, seed=0):
    rng = np.random.default_rng(seed)
    out = []
    for i in range(n):
        k = int(rng.integers(0, 40))
        out.append({"id": i, "region": "r%d" % (k % 3), "datacenter": "dc%d" % (k % 2),
                    "service": ["svc%d" % (k % 3)], "event": "ev%d" % k, "severity": "s%d" % (k % 3),
                    "resource": "host%d.nic%d.port%d" % (k, k % 6, k % 9),
                    "text": "link %d down on nic%d after flap" % (k, k % 6)})
    return out


def main():
    # the sentence splitter needs a data package; one-sentence texts need only the word tokenizer
    carnivel.word_tokenize = NLTKWordTokenizer().tokenize
    for n in (1000, 10000, 50000):
        data = alerts(n)
        for version in ("v4", "v2"):
            enc = carnivel.appAdapterMirragFeatures(version, verbose=False)
            t_fit = best_time(lambda: enc.fit(data))
            t_enc = best_time(lambda: enc.encode(data))
            print("carnivel %s n=%6d: fit %.4f s, encode %.4f s (%.2f us/alert)"
                  % (version, n, t_fit, t_enc, 1e6 * t_enc / n))


if __name__ == "__main__":
    main()
