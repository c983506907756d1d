"""Generated alert files and feature files shared by the tests of the alert tools."""
import json

import numpy as np
import pytest

T0 = 1_700_000_000.0


def make_alerts(n, datacenters=("dc1", "dc2", "dc3"), seed=0, start=T0, step=45.0, id_prefix="a"):
    """``n`` alert records of format v2-v4, about one per ``step`` seconds, over a few datacenters."""
    rng = np.random.RandomState(seed)
    alerts = []
    t = start
    for i in range(n):
        k = int(rng.randint(0, 6))
        t += float(rng.exponential(step))
        alerts.append({
            "id": "%s%d" % (id_prefix, i), "region": "eu", "datacenter": datacenters[i % len(datacenters)],
            "service": ["svc%d" % (k % 3)], "event": "ev%d" % k, "severity": ["major", "minor", "critical"][k % 3],
            "resource": "host%d.nic%d.port%d" % (k % 4, k % 2, k % 3), "text": "link %d down" % k,
            "lastReceiveTime": {"epoch_time": t},
        })
    return alerts


def write_json(path, obj):
    with open(path, "w") as fh:
        json.dump(obj, fh)
    return str(path)


def write_fof(path, names):
    with open(path, "w") as fh:
        fh.write("".join(n + "\n" for n in names))
    return str(path)


@pytest.fixture(scope="module")
def alert_set(tmp_path_factory):
    """Two JSON alert files (a few hundred alerts over three datacenters) and their file of files."""
    d = tmp_path_factory.mktemp("alerts")
    alerts = make_alerts(360)
    a = write_json(d / "part1.json", alerts[:200])
    b = write_json(d / "part2.json", alerts[200:])
    return d, write_fof(d / "fof.txt", [a, b]), alerts


@pytest.fixture(scope="module")
def feature_files(alert_set, tmp_path_factory):
    """Feature files of two datacenters (one fallowmere run each) made from ``alert_set``, with one
    dictionaries file shared by both, so that their descriptors agree."""
    from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import fallowmere

    _, fof, _ = alert_set
    d = tmp_path_factory.mktemp("features")
    base = ["-i", fof, "-t", "60", "-win", "4", "-v", "v4", "-r", "0.2,0.2", "-s"]
    first = str(d / "dc1.h5")
    assert fallowmere.main(base + ["-o", first, "-C", "datacenter:dc1"]) == 0
    second = str(d / "dc2.h5")
    assert fallowmere.main(base + ["-o", second, "-C", "datacenter:dc2", "-LD", first + ".dicts.json"]) == 0
    return d, first, second
