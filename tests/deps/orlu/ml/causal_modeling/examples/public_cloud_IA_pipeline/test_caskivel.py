import json
import os
import subprocess
import sys

import h5py
import numpy as np
import pytest

from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import caskivel as ck

CKPT_SUFFIXES = (".index", ".meta", ".data-00000-of-00001")
DESCR = [["discrete", 201], ["discrete", 7]]


@pytest.fixture(scope="module")
def checkpoints(tmp_path_factory):
    """Checkpoints of untrained autoencoders: 1 layer of 32 cells, 2 layers of 16, 1 x 32 with L2."""
    from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.duskarn import duskarn

    d = tmp_path_factory.mktemp("ckpts")
    out = {}
    for key, (layers, cells, l2) in {"1x32": (1, 32, None), "2x16": (2, 16, None), "1x32-l2": (1, 32, 0.001)}.items():
        model, graph = duskarn(4, DESCR, l2_weight=l2, verbose=False).get_model_graph(
            "train", num_layers=layers, cell_size=cells, checkpoint_path=str(d / key / "ck"),
            tensorboard_dir=str(d / "tb"))
        with graph.as_default():
            model.save(str(d / key / "model"))
        out[key] = str(d / key / "model")
    return out


def _copy_checkpoint(src, dst):
    import shutil

    os.makedirs(os.path.dirname(dst) or ".", exist_ok=True)
    for suffix in CKPT_SUFFIXES:
        shutil.copyfile(src + suffix, dst + suffix)
    return dst


def _touch(path, text="x"):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "w") as fh:
        fh.write(text)
    return path


@pytest.fixture
def inputs(tmp_path, monkeypatch, checkpoints):
    """A feature file, a checkpoint of three files (beside a later step 39990), a dicts file; cwd = tmp_path."""
    monkeypatch.chdir(tmp_path)
    os.makedirs("feats")
    with h5py.File("feats/alerts.h5", "w") as f:
        f.create_dataset("X_train", data=np.zeros([5, 4, 2], dtype=np.int64))
        f.create_dataset("X_train_descr", data=json.dumps(DESCR))
    _copy_checkpoint(checkpoints["1x32"], "runs/exp1/checkpoints-3999")
    _touch("runs/exp1/checkpoints-39990.index")
    _touch("feats/alerts.h5.dicts.json", '{"event": {}}')
    return dict(feafn="feats/alerts.h5", modelfn="runs/exp1/checkpoints-3999", dicts_fn="feats/alerts.h5.dicts.json")


def _package(package_dir, inputs, force=False, **over):
    kw = dict(num_layers=1, cell_size=32, l2_weight=0.0, encoder_version="v4", time_resolution=60,
              timefield="lastReceiveTime")
    kw.update(inputs)
    kw.update(over)
    ck.assemble_config_and_package_all(package_dir, kw.pop("feafn"), kw.pop("modelfn"), kw.pop("num_layers"),
                                       kw.pop("cell_size"), kw.pop("l2_weight"), kw.pop("encoder_version"),
                                       kw.pop("time_resolution"), kw.pop("dicts_fn"), kw.pop("timefield"),
                                       force=force)


EXPECTED_CONFIG = """{
    "modelfn": "./pkgA/checkpoints-3999",
    "num_layers": 1,
    "cell_size": 32,
    "seq_length": 4,
    "l2_weight": 0.0,
    "fea_dim": 2,
    "encoder_version": "v4",
    "timefield": "lastReceiveTime",
    "fea_descr": [
        [
            "discrete",
            201
        ],
        [
            "discrete",
            7
        ]
    ],
    "time_resolution": 60,
    "dicts_fn": "./pkgA/alerts.h5.dicts.json",
    "origin_info": "Original model location: runs/exp1/checkpoints-3999; Original dictsfn location: \
feats/alerts.h5.dicts.json; Original feature file location: feats/alerts.h5; "
}"""


@pytest.mark.parametrize("package_dir", ["pkgA/", "out/pkgA", "ABS/pkgs//pkgA/./"])
def test_package_files_config_and_lines(inputs, tmp_path, capsys, package_dir):
    package_dir = package_dir.replace("ABS", str(tmp_path))
    _package(package_dir, inputs)
    files = sorted(os.listdir(package_dir))
    assert files == sorted(["checkpoints-3999" + s for s in CKPT_SUFFIXES] + ["alerts.h5.dicts.json", "config.json"])
    with open(os.path.join(package_dir, "config.json")) as fh:
        assert fh.read() == EXPECTED_CONFIG
    with open(os.path.join(package_dir, "checkpoints-3999.meta"), "rb") as fh, \
            open("runs/exp1/checkpoints-3999.meta", "rb") as src:
        assert fh.read() == src.read()
    lines = capsys.readouterr().out.splitlines()
    assert lines[:3] == ["INFO: Creating target directory:  " + package_dir,
                         "INFO: Reading feature file:  feats/alerts.h5",
                         "INFO: Determined seq_len=4, fea_dim=2, and descr=[['discrete', 201], ['discrete', 7]]"]
    assert lines[3] == "INFO: Copying model files..."
    assert sorted(lines[4:7]) == sorted("INFO:\t\truns/exp1/checkpoints-3999%s --> %s" % (s, package_dir)
                                        for s in CKPT_SUFFIXES)
    assert lines[7:] == ["INFO: Copying dict file...", "INFO:\t\talerts.h5.dicts.json --> " + package_dir]


def test_copies_keep_times_and_rights(inputs):
    src = inputs["modelfn"] + ".index"
    os.chmod(src, 0o640)
    os.utime(src, (1_600_000_000, 1_600_000_000))
    _package("pkgA", inputs)
    st = os.stat("pkgA/checkpoints-3999.index")
    assert (st.st_mode & 0o777, int(st.st_mtime)) == (0o640, 1_600_000_000)
    assert not [p for p in os.listdir("pkgA") if p.endswith(".tmp")]


def test_existing_directories(inputs, capsys):
    os.makedirs("empty")
    _package("empty", inputs)
    assert "WARN" not in capsys.readouterr().out
    _touch("full/stray.txt")
    with pytest.raises(RuntimeError) as err:
        _package("full", inputs)
    assert str(err.value) == 'ERROR: Package directory "full" already exists and is not empty. (Use "-f" to force)'
    assert os.listdir("full") == ["stray.txt"]
    _package("full", inputs, force=True)
    assert ('WARN: Package directory "full" already exists and is not empty. REMOVING! (-f)'
            in capsys.readouterr().out)
    assert "stray.txt" not in os.listdir("full") and "config.json" in os.listdir("full")
    _touch("afile")
    with pytest.raises(NotADirectoryError):
        _package("afile", inputs)


@pytest.mark.parametrize("target, reason", [
    (".", "it is the working directory or one of its parents"),
    ("..", "it is the working directory or one of its parents"),
    ("HOME", "it is the home folder or one of its parents"),
    ("runs", "it holds the input file runs/exp1/checkpoints-3999."),
    ("feats", "it holds the input file feats/alerts.h5"),
])
def test_forced_removal_refuses_dangerous_directories(inputs, tmp_path, monkeypatch, target, reason):
    if target == "HOME":
        home = tmp_path / "home"
        _touch(str(home / "keep.txt"))
        monkeypatch.setenv("HOME", str(home))
        target = str(home)
    before = sorted(os.listdir(target))
    with pytest.raises(RuntimeError) as err:
        _package(target, inputs, force=True)
    assert str(err.value).startswith('ERROR: Package directory "%s" will not be removed: %s' % (target, reason))
    assert sorted(os.listdir(target)) == before


@pytest.mark.parametrize("broken, exc", [
    ("modelfn", FileNotFoundError),
    ("dicts_fn", FileNotFoundError),
    ("feafn", OSError),
])
def test_inputs_are_checked_before_anything_is_removed(inputs, broken, exc):
    _touch("pkgA/old.txt")
    bad = dict(inputs)
    bad[broken] = "nowhere/missing"
    with pytest.raises(exc):
        _package("pkgA", bad, force=True)
    assert os.listdir("pkgA") == ["old.txt"]
    with pytest.raises(exc):
        _package("fresh", bad)
    assert not os.path.exists("fresh")


def test_feature_file_content_errors(inputs):
    with h5py.File("nox.h5", "w") as f:
        f.create_dataset("X_dev", data=np.zeros([2, 2, 2]))
    with pytest.raises(AssertionError):
        _package("p1", dict(inputs, feafn="nox.h5"))
    with h5py.File("flat.h5", "w") as f:
        f.create_dataset("X_train", data=np.zeros([2]))
        f.create_dataset("X_train_descr", data="[]")
    with pytest.raises(IndexError):
        _package("p2", dict(inputs, feafn="flat.h5"))


def test_model_path_is_matched_literally(inputs):
    _copy_checkpoint(inputs["modelfn"], "run[1]/ck-5")
    _touch("run1/ck-5.index", "decoy")  # what the unescaped pattern run[1]/ck-5* would take
    _touch("run[1]/ck-5")  # the base path itself is no checkpoint file
    _package("pkgA", dict(inputs, modelfn="run[1]/ck-5"))
    assert sorted(os.listdir("pkgA")) == sorted(["ck-5" + s for s in CKPT_SUFFIXES]
                                                + ["alerts.h5.dicts.json", "config.json"])
    with open("pkgA/ck-5.index", "rb") as fh, open("run[1]/ck-5.index", "rb") as src:
        assert fh.read() == src.read()
    with open("pkgA/config.json") as fh:
        assert json.load(fh)["modelfn"] == "./pkgA/ck-5"


REQ = ["-packdir", "out/pkgA/", "-feafn", "feats/alerts.h5", "-modelfn", "runs/exp1/checkpoints-3999",
       "-num_layers", "1", "-cell_size", "32", "-l2_weight", "0", "-encoder_version", "v4",
       "-time_resolution", " 60 ", "-dicts_fn", "feats/alerts.h5.dicts.json", "-timefield", "updateTime"]


def _with(**over):
    argv = list(REQ)
    for k, v in over.items():
        argv[argv.index("-" + k) + 1] = v
    return argv


def test_command_line_run(inputs, capsys):
    assert ck.main(REQ) == 0
    out = capsys.readouterr().out
    assert out.endswith("INFO: Packaging completed successfully. Package directory: out/pkgA/\n")
    with open("out/pkgA/config.json") as fh:
        cfg = json.load(fh)
    assert list(cfg) == ["modelfn", "num_layers", "cell_size", "seq_length", "l2_weight", "fea_dim",
                         "encoder_version", "timefield", "fea_descr", "time_resolution", "dicts_fn", "origin_info"]
    assert (cfg["num_layers"], cfg["cell_size"], cfg["time_resolution"], cfg["timefield"]) == (1, 32, 60, "updateTime")
    assert cfg["l2_weight"] == 0.0 and isinstance(cfg["l2_weight"], float)
    # without -f a second run is refused and prints no completion line
    assert ck.main(REQ) == 1
    out, err = capsys.readouterr()
    assert "Packaging completed" not in out and "already exists and is not empty" in err
    assert ck.main(REQ + ["-f"]) == 0


@pytest.mark.parametrize("over, text", [
    (dict(num_layers="2.0"), "-num_layers expects an integer (got '2.0')"),
    (dict(num_layers="2", cell_size="abc"), "-cell_size expects an integer (got 'abc')"),
    (dict(num_layers="x", cell_size="abc"), "-num_layers expects an integer (got 'x')"),
    (dict(l2_weight="much"), "-l2_weight expects a number (got 'much')"),
    (dict(l2_weight="-0.1"), "-l2_weight expects a number of at least 0"),
    # settings that do not describe the checkpoint's model: refused before anything is written
    (dict(cell_size="64"), "-cell_size 64 does not match the checkpoint \"runs/exp1/checkpoints-3999\", which holds "
                           "cells of size 32"),
    (dict(num_layers="2"), "-num_layers 2 does not match the checkpoint \"runs/exp1/checkpoints-3999\", which holds 1 "
                           "layers"),
    (dict(l2_weight="0.001"), "-l2_weight 0.001 does not match the checkpoint \"runs/exp1/checkpoints-3999\", which "
                              "was trained without L2 (0)"),
])
def test_mistakes_are_refused_before_anything_is_written(inputs, capsys, over, text):
    _touch("out/pkgA/old.txt")
    assert ck.main(_with(**over) + ["-f"]) == 1
    out, err = capsys.readouterr()
    assert err.startswith("caskivel: ") and err.count("\n") == 1 and text in err and "Packaging completed" not in out
    assert os.listdir("out/pkgA") == ["old.txt"] and os.listdir("out") == ["pkgA"]


@pytest.mark.parametrize("key, layers, cells, l2", [("2x16", 2, 16, 0.0), ("1x32-l2", 1, 32, 0.001)])
def test_settings_read_from_the_checkpoint(inputs, checkpoints, key, layers, cells, l2):
    assert ck.trained_settings(ck.checkpoint_variables(checkpoints[key])) == (layers, cells, l2 > 0)
    _package("pkgB", dict(inputs, modelfn=checkpoints[key]), num_layers=layers, cell_size=cells, l2_weight=l2)
    with pytest.raises(ValueError, match="-l2_weight 0.0 does not match"):
        _package("pkgC", dict(inputs, modelfn=checkpoints["1x32-l2"]), l2_weight=0.0)
    assert not os.path.exists("pkgC")


def test_forced_replacement_is_whole_or_nothing(inputs, monkeypatch):
    _package("pkgA", inputs)
    before = {n: open(os.path.join("pkgA", n), "rb").read() for n in os.listdir("pkgA")}
    real_copy = ck.shutil.copy2
    calls = []

    def failing_copy(src, dst):
        calls.append(src)
        if len(calls) == 2:
            raise OSError(28, "No space left on device", dst)
        return real_copy(src, dst)

    monkeypatch.setattr(ck.shutil, "copy2", failing_copy)
    with pytest.raises(OSError):
        _package("pkgA", dict(inputs, dicts_fn=inputs["dicts_fn"]), force=True, timefield="other")
    after = {n: open(os.path.join("pkgA", n), "rb").read() for n in os.listdir("pkgA")}
    assert after == before and sorted(os.listdir(".")) == ["feats", "pkgA", "runs"]
    monkeypatch.setattr(ck.shutil, "copy2", real_copy)
    _package("pkgA", inputs, force=True, timefield="other")
    with open("pkgA/config.json") as fh:
        assert json.load(fh)["timefield"] == "other"
    assert sorted(os.listdir(".")) == ["feats", "pkgA", "runs"]


def test_usage_errors_and_help(inputs, capsys):
    assert ck.main([a for a in REQ if a not in ("-timefield", "updateTime")]) == 2
    assert "-timefield" in capsys.readouterr().err and not os.path.exists("out")
    assert ck.main(REQ + ["-bogus"]) == 2
    assert ck.main(["--help"]) == 0
    out = " ".join(capsys.readouterr().out.split())
    for text in ("Autoencoder Model Packager", "-packdir <dir>, --packdir <dir>",
                 'checkpoint base name excluding the extension.(Ex.: "path/checkpoints-3999" which matches three '
                 "files (.index, .meta, .data)", "-f, --force Forces overwriting existing directories."):
        assert text in out


def test_console_script():
    script = os.path.join(os.path.dirname(sys.executable), "caskivel")
    done = subprocess.run([script, "--help"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and "Autoencoder Model Packager" in done.stdout


# the packager in a child process whose files may not grow beyond a limit (argv: limit, options)
_LIMITED_RUN = """
import resource, signal, sys
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import caskivel
# a write past the limit then fails with EFBIG instead of ending the process
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
limit = int(sys.argv[1])
resource.setrlimit(resource.RLIMIT_FSIZE, (limit if hard == resource.RLIM_INFINITY else min(limit, hard), hard))
sys.exit(caskivel.main(sys.argv[2:]))
"""


@pytest.mark.parametrize("limit, text", [
    (0, "'out/pkgA/': File too large"),
    (4096, "' -> 'out/pkgA/checkpoints-3999.data-00000-of-00001': File too large"),
], ids=["nothing", "4 KB"])
def test_a_copy_past_a_file_size_limit_is_one_line_and_keeps_the_old_package(inputs, tmp_path, limit, text):
    assert ck.main(REQ) == 0
    before = {n: open(os.path.join("out/pkgA", n), "rb").read() for n in os.listdir("out/pkgA")}
    done = subprocess.run([sys.executable, "-c", _LIMITED_RUN, str(limit)] + REQ + ["-f"], capture_output=True,
                          text=True, timeout=600, cwd=tmp_path)
    assert done.returncode == 1, done.stderr
    lines = [line for line in done.stderr.splitlines() if line.startswith("caskivel")]
    # (the machine-learning library may log its own lines on start)
    assert len(lines) == 1 and lines[0].startswith("caskivel: ") and lines[0].endswith(text), done.stderr
    assert "Traceback" not in done.stderr and ".tmp" not in done.stderr
    after = {n: open(os.path.join("out/pkgA", n), "rb").read() for n in os.listdir("out/pkgA")}
    assert after == before and os.listdir("out") == ["pkgA"]
