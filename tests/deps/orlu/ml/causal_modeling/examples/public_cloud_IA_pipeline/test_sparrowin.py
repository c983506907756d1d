import hashlib
import json
import os
import pickle

import h5py
import numpy as np
import pytest

import quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.sparrowin as sp
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import caskivel, fallowmere

from .conftest import write_fof


def _payload(f, key):
    return pickle.loads(f[key][()].tobytes())


def _merge(capsys, tmp_path, inputs, name="pool.h5"):
    out = str(tmp_path / name)
    rc = sp.main(["-i", write_fof(tmp_path / (name + ".fof"), inputs), "-o", out])
    cap = capsys.readouterr()
    return rc, out, cap.out, cap.err


def test_two_inputs_pool_rows_and_payloads(feature_files, tmp_path, capsys):
    _, first, second = feature_files
    rc, out, text, err = _merge(capsys, tmp_path, [first, second])
    assert rc == 0, err
    with h5py.File(first, "r") as a, h5py.File(second, "r") as b, h5py.File(out, "r") as p:
        for key in sp.append_keys:
            np.testing.assert_array_equal(p[key][()], np.concatenate([a[key][()], b[key][()]]))
            assert p[key].maxshape[0] is None
        for key in sp.collateral_keys:
            np.testing.assert_array_equal(_payload(p, key), np.concatenate([_payload(a, key), _payload(b, key)]))
        np.testing.assert_array_equal(p["trainset_simid"][()], a["trainset_simid"][()])
        assert json.loads(p["X_train_descr"][()]) == json.loads(a["X_train_descr"][()])
        n = a["X_train"].shape[0] + b["X_train"].shape[0]
        assert text.splitlines() == ["INFO: Processing input file " + first, "INFO: Processing input file " + second,
                                     "INFO: Created a pool file with X_train shape=(%d, 4, 7)" % n]
    # a pool file is itself a valid input
    rc, again, _, err = _merge(capsys, tmp_path, [out], name="again.h5")
    assert rc == 0, err


def _copy_without(src, dst, drop=(), descr=None, attrs=True):
    """A copy of the feature file ``src`` without the datasets ``drop`` (and, with ``attrs`` false,
    without the dicts identity: a file written before it was kept)."""
    with h5py.File(src, "r") as f, h5py.File(dst, "w") as g:
        if attrs:
            for key, value in f.attrs.items():
                g.attrs[key] = value
        for name in f:
            if name in drop:
                continue
            if name == "X_train_descr" and descr is not None:
                g.create_dataset(name, data=json.dumps(descr))
            else:
                g.create_dataset(name, data=f[name][()])
    return str(dst)


def test_skips_and_padding(feature_files, tmp_path, capsys):
    _, first, second = feature_files
    no_test = _copy_without(first, tmp_path / "no_test.h5", drop=("X_dev", "Y_test"))
    other = _copy_without(second, tmp_path / "other.h5", descr=[["discrete", 3]])
    no_info = _copy_without(second, tmp_path / "no_info.h5", drop=("trainset_info",))
    rc, out, text, err = _merge(capsys, tmp_path, [no_test, first, other, no_info])
    assert rc == 0, err
    lines = text.splitlines()
    assert lines[0] == "WARN: Skipping " + no_test + " due to missing key X_dev"
    assert lines[2].startswith("WARN: Skipping " + other + " due to a different input descriptor")
    assert lines[4].startswith("WARN: " + no_info + " has no trainset_info")
    with h5py.File(first, "r") as a, h5py.File(no_info, "r") as b, h5py.File(out, "r") as p:
        ids = _payload(p, "trainset_info")
        na, nb = a["X_train"].shape[0], b["X_train"].shape[0]
        assert ids.shape == (na + nb, 4) and p["X_train"].shape[0] == na + nb
        np.testing.assert_array_equal(ids[:na], _payload(a, "trainset_info"))
        assert (ids[na:] == "-1").all()


def test_no_usable_input_leaves_no_file(feature_files, tmp_path, capsys):
    _, first, _ = feature_files
    broken = _copy_without(first, tmp_path / "broken.h5", drop=("X_train",))
    out = tmp_path / "pool.h5"
    out.write_bytes(b"old")
    rc, _, text, err = _merge(capsys, tmp_path, [broken])
    assert rc == 1 and "X_train" in err
    assert text.count("WARN: Could not find any content for collateral info key=") == 3
    assert out.read_bytes() == b"old"
    assert not [p for p in os.listdir(tmp_path) if p.endswith(".tmp")]


def test_foreign_payload_is_refused(feature_files, tmp_path, capsys):
    _, first, _ = feature_files
    evil = _copy_without(first, tmp_path / "evil.h5", drop=("devset_info",))
    with h5py.File(evil, "a") as g:
        g.create_dataset("devset_info", data=np.frombuffer(pickle.dumps(os.system), dtype=np.uint8))
    rc, out, _, err = _merge(capsys, tmp_path, [evil])
    assert rc == 1 and "refused the global posix.system" in err and not os.path.exists(out)


def test_usage(capsys):
    assert sp.main(["-i", "x"]) == 2
    assert sp.main(["--help"]) == 0
    assert "Merge multiple fea files" in capsys.readouterr().out


@pytest.mark.parametrize("tool, text", [("sparrowin", "Merge multiple fea files"),
                                        ("fallowmere", "Extract windowed features")])
def test_console_scripts(tool, text):
    import subprocess
    import sys

    script = os.path.join(os.path.dirname(sys.executable), tool)
    done = subprocess.run([script, "--help"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and text in done.stdout
    done = subprocess.run([script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 2 and "required" in done.stderr


@pytest.fixture(scope="module")
def other_dicts_file(alert_set, feature_files):
    """A feature file of the third datacenter encoded with another dicts file whose codes and widths
    are those of the first two (the same dictionaries, written otherwise)."""
    _, fof, _ = alert_set
    d, first, _ = feature_files
    with open(first + ".dicts.json") as fh:
        dicts = fh.read()
    other_dicts = str(d / "other.dicts.json")
    with open(other_dicts, "w") as fh:
        fh.write(" " + dicts)
    third = str(d / "dc3.h5")
    assert fallowmere.main(["-i", fof, "-t", "60", "-win", "4", "-v", "v4", "-r", "0.2,0.2", "-s", "-o", third,
                            "-C", "datacenter:dc3", "-LD", other_dicts]) == 0
    return third, other_dicts


def _digest(path):
    with open(path, "rb") as fh:
        return hashlib.sha256(fh.read()).hexdigest()


@pytest.mark.parametrize("order, pooled, identity", [
    (["first", "second"], ["first", "second"], "first"),
    (["first", "third", "second"], ["first", "second"], "first"),
    (["third", "first", "second"], ["third"], "third"),
    (["first", "older"], ["first"], "first"),
    (["older", "first"], ["older"], None),
    (["older", "older2"], ["older", "older2"], None),
], ids=["shared", "other-dicts-skipped", "other-dicts-first", "one-without-skipped", "without-first",
        "all-without"])
def test_a_pool_holds_the_windows_of_one_dicts_identity(feature_files, other_dicts_file, tmp_path, capsys, order,
                                                         pooled, identity):
    _, first, second = feature_files
    third, other_dicts = other_dicts_file
    files = {"first": first, "second": second, "third": third,
             # feature files written before the identity was kept (their datasets only)
             "older": _copy_without(first, tmp_path / "older.h5", attrs=False),
             "older2": _copy_without(second, tmp_path / "older2.h5", attrs=False)}
    with h5py.File(first, "r") as a, h5py.File(third, "r") as c:
        # the codes of the third file are read the same way: only the identity tells them apart
        assert a["X_train_descr"][()] == c["X_train_descr"][()]
    rc, out, text, err = _merge(capsys, tmp_path, [files[k] for k in order])
    assert rc == 0, err
    skipped = [k for k in order if k not in pooled]
    warned = [line for line in text.splitlines() if line.startswith("WARN: Skipping ")]
    assert len(warned) == len(skipped)
    for key, line in zip(skipped, warned):
        assert line.startswith("WARN: Skipping " + files[key] + " due to a different dicts identity")
    expected = {"first": _digest(first + ".dicts.json"), "third": _digest(other_dicts), None: None}[identity]
    with h5py.File(out, "r") as p:
        stored = p.attrs.get("dicts_sha256")
        rows = p["X_train"][()]
    assert (None if stored is None else stored.decode()) == expected
    parts = []
    for key in pooled:
        with h5py.File(files[key], "r") as f:
            parts.append(f["X_train"][()])
    np.testing.assert_array_equal(rows, np.concatenate(parts))


def test_the_packager_checks_the_identity_of_a_pool(feature_files, other_dicts_file, tmp_path, capsys):
    d, first, second = feature_files
    third, other_dicts = other_dicts_file
    rc, out, _, err = _merge(capsys, tmp_path, [first, third, second])
    assert rc == 0, err
    argv = ["-packdir", str(tmp_path / "pkg"), "-feafn", out, "-modelfn", str(d / "dc1"), "-num_layers", "1",
            "-cell_size", "8", "-l2_weight", "0", "-encoder_version", "v4", "-time_resolution", "60",
            "-timefield", "lastReceiveTime", "-dicts_fn"]
    assert caskivel.main(argv + [other_dicts]) == 1
    assert "is not the one the feature file" in capsys.readouterr().err
    # the pool's own dicts file passes the check: the packager goes on to the checkpoint
    assert caskivel.main(argv + [first + ".dicts.json"]) == 1
    assert "has no index file" in capsys.readouterr().err
    assert not os.path.exists(tmp_path / "pkg")
