"""A stand-in windowed embedder with fixed vectors, and generated alert files, for the search tests."""
import json
import zlib

import numpy as np
import pytest

T0 = 1_700_000_000

PACKAGE_CONFIG = {
    "modelfn": "./pack/model", "num_layers": 1, "cell_size": 8, "seq_length": 4, "l2_weight": 0.0, "fea_dim": 5,
    "encoder_version": "v2", "timefield": "updateTime", "fea_descr": [["discrete", 3]] * 5, "time_resolution": 60,
    "dicts_fn": "./pack/dicts.json", "origin_info": {"from": "tests"},
}


class StandInEmbedder:
    """Gives each alert one fixed vector (from its event and id): one 'window' per alert, its time
    the alert's time. ``fail_on`` names alert ids whose presence makes the encoding raise ValueError."""

    instances = []
    fail_on = set()

    def __init__(self, modelfn, num_layers, cell_size, seq_length, l2_weight, fea_dim, fea_descr, dicts_fn,
                 time_resolution, timefield="createTime", timeparsestr="%Y-%m-%dT%H:%M:%SZ", verbose=True,
                 encoder_version="v2"):
        self.cell_size = cell_size
        self.seq_length = seq_length
        self.timefield = timefield
        self.calls = 0
        StandInEmbedder.instances.append(self)

    def _vector(self, alert):
        base = np.random.RandomState(zlib.crc32(alert["event"].encode())).normal(size=self.cell_size)
        noise = np.random.RandomState(zlib.crc32(str(alert["id"]).encode())).normal(size=self.cell_size)
        return base + 0.3 * noise

    def get_embeddings(self, json_inp):
        self.calls += 1
        if any(a["id"] in self.fail_on for a in json_inp):
            raise ValueError("stand-in: cannot encode")
        alerts = sorted(json_inp, key=lambda a: a[self.timefield]["epoch_time"])
        vectors = np.array([self._vector(a) for a in alerts]).reshape(len(alerts), self.cell_size)
        ids = np.array([a["id"] for a in alerts])
        times = np.array([a[self.timefield]["epoch_time"] for a in alerts], dtype=np.float64)
        return vectors, ids, times

    def get_oh_encodings(self, json_inp):
        vectors, ids, times = self.get_embeddings(json_inp)
        n = len(ids)
        return (np.abs(np.sign(vectors)), np.repeat(ids[:, None], self.seq_length, axis=1),
                np.repeat(times[:, None], self.seq_length, axis=1).reshape(n, self.seq_length))


def make_search_alerts(n, datacenters=("tov01", "tov02"), seed=0, step=60, start=T0):
    rng = np.random.RandomState(seed)
    alerts = []
    t = start
    for i in range(n):
        t += int(rng.randint(step // 2, step * 3 // 2))
        alerts.append({"id": "al%d" % i, "datacenter": datacenters[i % len(datacenters)],
                       "event": "ev%d" % int(rng.randint(0, 4)), "updateTime": {"epoch_time": t}})
    return alerts


def write_package(folder, config=None):
    """A package folder for the stand-in embedder: its config.json, a checkpoint index and a dicts file."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "model.index").write_text("stand-in")
    (folder / "dicts.json").write_text("{}")
    return write_json(folder / "config.json", PACKAGE_CONFIG if config is None else config)


def write_json(path, obj):
    with open(path, "w") as fh:
        json.dump(obj, fh)
    return str(path)


def write_workbook(path, rows):
    from openpyxl import Workbook

    wb = Workbook()
    ws = wb.active
    header = ["Incident Number", "Extra", "Outage Start", "Opened Date", "Configuration Item (CI)",
              "Incident Tribe", "Incident Status", "Incident Short Description"]
    ws.append(header)
    for r in rows:
        ws.append([r.get(h) for h in header])
    wb.save(path)
    return str(path)


@pytest.fixture
def pellucor(monkeypatch):
    from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import pellucor as mod

    StandInEmbedder.instances = []
    StandInEmbedder.fail_on = set()
    monkeypatch.setattr(mod, "RuntimeWindowedAEServer", StandInEmbedder)
    return mod


@pytest.fixture
def alert_file(tmp_path):
    alerts = make_search_alerts(300)
    return write_json(tmp_path / "alerts.json", alerts), alerts


@pytest.fixture
def make_engine(pellucor, alert_file):
    def make(**kwargs):
        kwargs.setdefault("verbose", False)
        return pellucor.SearchAndRankWindowedEmbeddings(dict(PACKAGE_CONFIG), kwargs.pop("alertfn", alert_file[0]),
                                                        **kwargs)

    return make
