"""Crafted feature files and package configs against the alert tools that read them.

Each row is a file an attacker or a broken job could hand to a tool: storage in another file,
sizes the file cannot hold, payloads out of step with their windows, config paths that lead
out of the package, sizes that build for minutes. Each is refused with the reader's own
one-line message (status 1), and no output file appears.
"""
import json
import os
import pickle
import re

import h5py
import numpy as np
import pytest

from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import _package, caskivel, harrowel
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import sparrowin
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline._feature_file import FeatureFileError
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline._fuzz import write_feature_seed

SECRET = b"secret bytes of another local file " * 64


def _secret(tmp_path):
    path = tmp_path / "secret.bin"
    path.write_bytes(SECRET)
    return str(path)


def _replace(path, name, make):
    with h5py.File(path, "a") as f:
        del f[name]
        make(f)


def external_storage(tmp_path, path):
    _replace(path, "X_train", lambda f: f.create_dataset("X_train", shape=(8, 4, 2), dtype="i8",
                                                         external=[(_secret(tmp_path), 0, 512)]))
    return "keeps its data in another file"


def external_link(tmp_path, path):
    other = write_feature_seed(str(tmp_path / "other.h5"))
    _replace(path, "X_dev", lambda f: f.__setitem__("X_dev", h5py.ExternalLink(other, "X_dev")))
    return "is a link to another file"


def virtual_dataset(tmp_path, path):
    other = write_feature_seed(str(tmp_path / "other.h5"))

    def make(f):
        layout = h5py.VirtualLayout(shape=(12, 4, 2), dtype="i8")
        layout[...] = h5py.VirtualSource(other, "X_train", shape=(12, 4, 2), dtype="i8")
        f.create_virtual_dataset("X_train", layout)

    _replace(path, "X_train", make)
    return "is a virtual dataset"


def declared_size(tmp_path, path):
    # a few kilobytes declaring 74.5 GiB of windows
    _replace(path, "X_train", lambda f: f.create_dataset("X_train", shape=(10 ** 6, 100, 100), dtype="i8"))
    return "more than its file"


def payload_out_of_step(tmp_path, path):
    ids = np.array([["a0"] * 4] * 2)  # 2 id rows for 12 windows
    _replace(path, "trainset_info", lambda f: f.create_dataset(
        "trainset_info", data=np.frombuffer(pickle.dumps(ids, protocol=4), dtype=np.uint8)))
    return "holds 2 id rows for 12 windows of X_train"


def object_elements(tmp_path, path):
    _replace(path, "Y_train", lambda f: f.create_dataset("Y_train", shape=(12, 4, 2), dtype=h5py.string_dtype()))
    return "expected numbers"


FEATURE_CASES = [external_storage, external_link, virtual_dataset, declared_size, payload_out_of_step,
                 object_elements]


@pytest.mark.parametrize("craft", FEATURE_CASES, ids=[c.__name__ for c in FEATURE_CASES])
def test_crafted_feature_file_is_refused_by_every_reader(tmp_path, capsys, craft):
    path = write_feature_seed(str(tmp_path / "in.h5"))
    text = craft(tmp_path, path)
    (tmp_path / "in.fof").write_text(path + "\n")
    out = tmp_path / "pool.h5"
    assert sparrowin.main(["-i", str(tmp_path / "in.fof"), "-o", str(out)]) == 1
    err = capsys.readouterr().err
    assert err.startswith("sparrowin: ") and len(err.strip().splitlines()) == 1 and text in err
    assert not out.exists() and not [p for p in os.listdir(tmp_path) if p.endswith(".tmp")]
    # the trainer and the packager read through the same checks
    if craft is not payload_out_of_step:
        args = harrowel.build_parser().parse_args(["-i", path, "-rd", "r", "-ld", "l", "-e", "1", "-nl", "1",
                                                   "-H", "4"])
        with pytest.raises(FeatureFileError, match=text):
            harrowel.load_training_data(harrowel.training_settings(args), args)
    if craft in (external_storage, virtual_dataset, declared_size):
        with pytest.raises(FeatureFileError, match=text):
            caskivel._read_feature_file(path)


@pytest.mark.parametrize("value, text", [
    (np.arange(64, dtype=np.int64), "is not a digest (int64 of shape (64,))"),
    (np.bytes_("0" * 63), "is not a digest (|S63"),
    (np.bytes_("z" * 64), "is not a digest"),
    (np.array([b"0" * 64] * 3), "is not a digest (|S64 of shape (3,))"),
], ids=["numbers", "short", "not-hex", "array"])
def test_crafted_dicts_identity_is_refused_by_its_readers(tmp_path, capsys, value, text):
    path = write_feature_seed(str(tmp_path / "in.h5"))
    with h5py.File(path, "a") as f:
        f.attrs["dicts_sha256"] = value
    (tmp_path / "in.fof").write_text(path + "\n")
    out = tmp_path / "pool.h5"
    assert sparrowin.main(["-i", str(tmp_path / "in.fof"), "-o", str(out)]) == 1
    err = capsys.readouterr().err
    assert err.startswith("sparrowin: ") and len(err.strip().splitlines()) == 1 and text in err, err
    assert not out.exists()
    with pytest.raises(FeatureFileError, match=re.escape(text)):
        caskivel._read_feature_file(path)


# -- package configs --------------------------------------------------------------------------------------

GOOD_CONFIG = {"modelfn": "./pkg/model", "num_layers": 1, "cell_size": 8, "seq_length": 4, "l2_weight": 0.0,
               "fea_dim": 2, "encoder_version": "v4", "timefield": "lastReceiveTime",
               "fea_descr": [["discrete", 6], ["discrete", 7]], "time_resolution": 60,
               "dicts_fn": "./pkg/dicts.json", "origin_info": ""}


@pytest.fixture
def package(tmp_path):
    pkg = tmp_path / "pkg"
    pkg.mkdir()
    (pkg / "model.index").write_text("i")
    (pkg / "dicts.json").write_text("{}")
    (tmp_path / "outside.json").write_text("{}")
    return pkg


def _write_config(pkg, cfg):
    path = pkg / "config.json"
    path.write_text(cfg if isinstance(cfg, str) else json.dumps(cfg))
    return str(path)


def test_config_paths_resolve_inside_the_package_wherever_the_reader_runs(package, tmp_path, monkeypatch):
    monkeypatch.chdir("/")
    cfg = _package.read_config(_write_config(package, GOOD_CONFIG))
    assert cfg["modelfn"] == str(package / "model") and cfg["dicts_fn"] == str(package / "dicts.json")
    # a package folder renamed after packaging still finds its own files; plain names work too
    moved = tmp_path / "renamed"
    os.rename(package, moved)
    cfg = _package.read_config(_write_config(moved, dict(GOOD_CONFIG, dicts_fn="dicts.json")))
    assert cfg["modelfn"] == str(moved / "model") and cfg["dicts_fn"] == str(moved / "dicts.json")


@pytest.mark.parametrize("over, key", [
    (dict(dicts_fn="../outside.json"), "dicts_fn"),
    (dict(dicts_fn="./pkg/../../outside.json"), "dicts_fn"),
    (dict(dicts_fn="ABS"), "dicts_fn"),
    (dict(modelfn="/etc/model"), "modelfn"),
    (dict(modelfn="./pkg/missing"), "modelfn"),
    (dict(modelfn=7), "modelfn"),
    (dict(num_layers=100000), "num_layers"),
    (dict(seq_length=1000000), "seq_length"),
    (dict(cell_size=0), "cell_size"),
    (dict(cell_size=True), "cell_size"),
    (dict(fea_dim=3), "fea_descr"),
    (dict(fea_descr=[["discrete", 6], ["discrete", 10 ** 9]]), "fea_descr"),
    (dict(time_resolution=-60), "time_resolution"),
    (dict(l2_weight="0.1"), "l2_weight"),
    (dict(encoder_version="v9"), "encoder_version"),
    (dict(timefield=None), "timefield"),
    (dict(seq_length=None), "seq_length"),
])
def test_bad_config_is_refused_naming_the_key(package, tmp_path, over, key):
    cfg = dict(GOOD_CONFIG, **over)
    if cfg.get("dicts_fn") == "ABS":
        cfg["dicts_fn"] = str(tmp_path / "outside.json")
    with pytest.raises(_package.PackageConfigError, match="key '%s'" % key):
        _package.read_config(_write_config(package, cfg))


def test_config_link_out_of_the_package_is_refused(package, tmp_path):
    os.symlink(tmp_path / "outside.json", package / "link.json")
    with pytest.raises(_package.PackageConfigError, match="leads outside the package"):
        _package.read_config(_write_config(package, dict(GOOD_CONFIG, dicts_fn="./pkg/link.json")))


@pytest.mark.parametrize("text, why", [("[" * 100000, "not JSON"), ("[]", "not a JSON object"),
                                       ("{\"modelfn\": ", "not JSON"), (" " * (2 << 20), "larger than")])
def test_config_text_that_is_no_config(package, text, why):
    with pytest.raises(_package.PackageConfigError, match=why):
        _package.read_config(_write_config(package, text))
