"""Errors as an operator meets them, the same in all six alert tools.

A mistake the tool can name ends with one line on standard error (the tool's name, the option or
file, the reason) and status 1; a usage error ends with status 2; an unexpected internal error
ends with its traceback and status 1. ``main`` returns the status and never raises SystemExit.
"""
import datetime
import json
import os

import pytest

from .conftest import make_alerts, write_fof, write_json

from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import (
    caskivel,
    fallowmere,
    harrowel,
    pellucor,
    sparrowin,
    tessaron,
)

TOOLS = {"fallowmere": fallowmere, "sparrowin": sparrowin, "harrowel": harrowel, "caskivel": caskivel,
         "pellucor": pellucor, "tessaron": tessaron}


def _fm(fof, *extra):
    return ["-i", fof, "-o", "out.h5", "-t", "60", "-win", "4", "-v", "v4"] + list(extra)


CASK = ["-packdir", "pkg", "-feafn", "f.h5", "-modelfn", "m", "-num_layers", "1", "-cell_size", "8", "-l2_weight",
        "0", "-encoder_version", "v4", "-time_resolution", "60", "-dicts_fn", "d.json", "-timefield", "t"]
TESS = ["-taskfn", "tasks.txt", "-outdir", "results", "-incfn", "inc.xlsx", "-alertfn", "a.json", "-cachefn", "c.pkl",
        "-packdir", "pkg", "-alert_winlen", "1"]


def _cask(**over):
    argv = list(CASK)
    for k, v in over.items():
        argv[argv.index("-" + k) + 1] = v
    return argv


def _tess(**over):
    argv = list(TESS)
    for k, v in over.items():
        argv[argv.index("-" + k) + 1] = v
    return argv


CASES = [
    ("fallowmere", _fm("FOF", "-t", "abc"), "-t expects a number (got 'abc')"),
    ("fallowmere", _fm("FOF", "-t", "-5"), "-t expects a number greater than 0"),
    ("fallowmere", _fm("FOF", "-win", "4.5"), "-win expects an integer (got '4.5')"),
    ("fallowmere", _fm("FOF", "-r", "0.5"), "-r expects 2 comma-separated numbers (got '0.5')"),
    ("fallowmere", _fm("FOF", "-r=-0.05,0.2"), "-r expects a number of at least 0 (got '-0.05')"),
    ("fallowmere", _fm("FOF", "-r", "nan,0.1"), "-r expects a finite number"),
    ("fallowmere", _fm("FOF", "-C", "datacenter:nowhere"), "-C datacenter:nowhere leaves no alert of 360"),
    ("fallowmere", _fm("FOF", "-C", "datacenter"), "-C expects comma-separated <field>:<substring> pairs"),
    ("fallowmere", _fm("FOF", "-v", "4"), "unknown input format... (-v 4; accepted: v1, v2, v3, v4)"),
    ("fallowmere", _fm("FOF", "-owin", "2"), "-owin 2 is shorter than -win 4"),
    ("fallowmere", _fm("missing.fof"), "'missing.fof': No such file or directory"),
    ("sparrowin", ["-i", "missing.fof", "-o", "pool.h5"], "'missing.fof': No such file or directory"),
    ("harrowel", ["-i", "missing.h5", "-rd", "r", "-ld", "l", "-e", "1", "-nl", "1", "-H", "4"],
     "'missing.h5': No such file or directory"),
    ("harrowel", ["-i", "x.h5", "-rd", "r", "-ld", "l", "-e", "abc", "-nl", "1", "-H", "4"],
     "-e expects an integer (got 'abc')"),
    ("caskivel", CASK[:9] + ["abc"] + CASK[10:], "-cell_size expects an integer (got 'abc')"),
    ("caskivel", CASK, "'f.h5': No such file or directory"),
    ("pellucor", ["-i", "a.json", "-o", "c.pkl", "-config", "missing.json", "-filters", ""],
     "'missing.json': No such file or directory"),
    ("pellucor", ["-i", "a.json", "-o", "c.pkl", "-config", "x.json", "-filters", "", "-pca_dim", "x"],
     "-pca_dim expects an integer (got 'x')"),
    ("fallowmere", _fm("BADFOF"), "ERROR: donno how to handle this file type: x.txt"),
    ("fallowmere", _fm("FOF")[:2] + ["-o", "nodir/x.h5"] + _fm("FOF")[4:], "'nodir/x.h5': No such file or directory"),
    ("caskivel", _cask(feafn="FEA", modelfn="nope"), 'ERROR: No model files found for the checkpoint "nope"'),
    ("caskivel", _cask(feafn="FEA", modelfn="MODEL", dicts_fn="nope.json"), 'ERROR: Dicts file "nope.json" not found'),
    ("caskivel", _cask(feafn="FEA", modelfn="MODEL", dicts_fn="OTHERDICTS"),
     'is not the one the feature file "FEA" was encoded with'),
    ("tessaron", _tess(alert_winlen="abc"), "-alert_winlen expects a number (got 'abc')"),
    ("tessaron", _tess(taskfn="missing.txt"), "'missing.txt': No such file or directory"),
    ("tessaron", _tess(taskfn="FOF") + ["-mmd_alphas", "0.1,x"], "-mmd_alphas expects a number (got 'x')"),
]


@pytest.fixture(scope="module")
def inputs(alert_set, feature_files, tmp_path_factory):
    """Paths that the rows of the table name by a placeholder."""
    _, fof, _ = alert_set
    d, first, _ = feature_files
    other = tmp_path_factory.mktemp("inputs")
    with open(first + ".dicts.json") as fh:
        dicts = fh.read()
    with open(other / "other.dicts.json", "w") as fh:
        # the dicts of another run: the same content written otherwise
        fh.write(" " + dicts)
    return {"FOF": fof, "BADFOF": write_fof(other / "bad.fof", ["x.txt"]), "FEA": first,
            # the base name of files that exist ("dc1.h5", ...), taken for a checkpoint's
            "MODEL": str(d / "dc1"), "OTHERDICTS": str(other / "other.dicts.json")}


@pytest.mark.parametrize("tool, argv, text", CASES, ids=["%s-%d" % (c[0], i) for i, c in enumerate(CASES)])
def test_a_named_mistake_is_one_line_and_status_1(inputs, tmp_path, monkeypatch, capsys, tool, argv, text):
    monkeypatch.chdir(tmp_path)
    argv = [inputs.get(a, a) for a in argv]
    for name, path in inputs.items():
        text = text.replace(name, path)
    assert TOOLS[tool].main(argv) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith(tool + ": ") and text in err, err
    assert ".tmp" not in err
    # nothing is left behind: no output, no dicts file, no results folder, no temporary file
    assert sorted(os.listdir(tmp_path)) == []


@pytest.mark.parametrize("tool", sorted(TOOLS))
def test_usage_errors_and_help_return_the_status(tool, capsys):
    assert TOOLS[tool].main(["--no-such-option"]) == 2
    assert "usage:" in capsys.readouterr().err
    assert TOOLS[tool].main(["--help"]) == 0


def test_an_unexpected_error_shows_its_traceback(alert_set, tmp_path, monkeypatch, capsys):
    _, fof, _ = alert_set
    monkeypatch.chdir(tmp_path)

    def broken(*args, **kwargs):
        raise ZeroDivisionError("internal fault")

    monkeypatch.setattr(fallowmere, "window_alerts", broken)
    assert fallowmere.main(_fm(fof, "-s")) == 1
    err = capsys.readouterr().err
    assert err.startswith("Traceback (most recent call last):") and "ZeroDivisionError: internal fault" in err
    # the run failed after the encoder was fitted: neither its dicts file nor a feature file is left
    assert os.listdir(tmp_path) == []


# a tool run in a child process whose files may not grow beyond a limit (argv: tool, limit, options)
_LIMITED_RUN = """
import resource, signal, sys
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import fallowmere, sparrowin
tool = {"fallowmere": fallowmere, "sparrowin": sparrowin}[sys.argv[1]]
# a write past the limit then fails with EFBIG instead of ending the process
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
limit = int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_FSIZE, (limit if hard == resource.RLIM_INFINITY else min(limit, hard), hard))
sys.exit(tool.main(sys.argv[3:]))
"""


@pytest.fixture(scope="module")
def large_inputs(alert_set, feature_files, tmp_path_factory):
    """Inputs whose outputs run to megabytes, with the sizes of those outputs: 6,000 alerts (and the
    feature file fallowmere makes of them) beside the small runs that leave the old files."""
    _, small_fof, _ = alert_set
    _, small_features, _ = feature_files
    d = tmp_path_factory.mktemp("large")
    big_fof = write_fof(d / "big.fof", [write_json(d / "big.json", make_alerts(6000, seed=3))])
    features = str(d / "big.h5")
    assert fallowmere.main(_fm(big_fof, "-s")[:2] + ["-o", features] + _fm(big_fof, "-s")[4:]) == 0
    pool = str(d / "pool.h5")
    assert sparrowin.main(["-i", write_fof(d / "pool.fof", [features]), "-o", pool]) == 0
    return {
        "fallowmere": (small_fof, big_fof, os.path.getsize(features)),
        "sparrowin": (write_fof(d / "small.fof", [small_features]), write_fof(d / "big_list.fof", [features]),
                      os.path.getsize(pool)),
    }


def _tool_argv(tool, fof):
    return _fm(fof, "-s") if tool == "fallowmere" else ["-i", fof, "-o", "out.h5"]


LIMITS = {"nothing": lambda size: 0, "4 KB": lambda size: 4096, "past half": lambda size: int(size * 0.57),
          "one byte short": lambda size: size - 1}


@pytest.mark.parametrize("limit", sorted(LIMITS))
@pytest.mark.parametrize("tool", ["fallowmere", "sparrowin"])
def test_a_write_past_a_file_size_limit_is_one_line_and_keeps_the_old_files(large_inputs, tmp_path, monkeypatch,
                                                                             capsys, tool, limit):
    import subprocess
    import sys

    small, big, size = large_inputs[tool]
    monkeypatch.chdir(tmp_path)
    assert TOOLS[tool].main(_tool_argv(tool, small)) == 0
    capsys.readouterr()
    before = {name: (tmp_path / name).read_bytes() for name in os.listdir(tmp_path)}
    assert "out.h5" in before
    done = subprocess.run([sys.executable, "-c", _LIMITED_RUN, tool, str(LIMITS[limit](size))]
                          + _tool_argv(tool, big), capture_output=True, text=True, timeout=600, cwd=tmp_path)
    assert done.returncode == 1, done.stderr
    assert done.stderr == tool + ": 'out.h5': File too large\n"
    # the old files are whole and nothing else is left, no temporary file either
    assert sorted(os.listdir(tmp_path)) == sorted(before)
    assert {name: (tmp_path / name).read_bytes() for name in before} == before


@pytest.mark.parametrize("tool, folder", [("fallowmere", "out.h5"), ("fallowmere", "out.h5.dicts.json"),
                                          ("sparrowin", "out.h5")])
def test_an_output_path_that_is_a_folder_is_named_alone(alert_set, feature_files, tmp_path, monkeypatch, capsys,
                                                        tool, folder):
    _, fof, _ = alert_set
    _, first, _ = feature_files
    monkeypatch.chdir(tmp_path)
    argv = _tool_argv(tool, fof if tool == "fallowmere" else write_fof(tmp_path / "list.fof", [first]))
    if folder != "out.h5":
        # an earlier feature file (of other alerts), to be kept with the dicts path taken by a folder
        assert TOOLS[tool].main(argv + ["-C", "datacenter:dc1"]) == 0
        os.remove("out.h5.dicts.json")
        capsys.readouterr()
    before = {n: open(n, "rb").read() for n in os.listdir(tmp_path)}
    os.mkdir(folder)
    assert TOOLS[tool].main(argv) == 1
    assert capsys.readouterr().err == "%s: '%s': Is a directory\n" % (tool, folder)
    assert sorted(os.listdir(tmp_path)) == sorted(list(before) + [folder]) and os.listdir(folder) == []
    assert {n: open(n, "rb").read() for n in before} == before


# -- mistakes of size and damaged files, each run in a child whose memory and time are capped ---------------

# a tool run in a fresh interpreter whose address space may grow by at most argv[2] bytes past what the tool's
# import maps, and whose time is bounded: a run that allocates what it cannot have fails there, not the machine
_CAPPED_RUN = """
import importlib, resource, sys
from quorin_ts_zove._compat import quiet_tensorflow
name, room = sys.argv[1], int(sys.argv[2])
if name in ("harrowel", "caskivel", "pellucor", "tessaron"):
    quiet_tensorflow()
tool = importlib.import_module("quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline." + name)
with open("/proc/self/statm") as fh:
    cap = int(fh.read().split()[0]) * resource.getpagesize() + room
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
resource.setrlimit(resource.RLIMIT_CPU, (300, 300))
sys.exit(tool.main(sys.argv[3:]))
"""
CAP_BYTES = 2 << 30


def _bad_text(path):
    with open(path, "wb") as fh:
        fh.write(b"\xff\xfe" + "caf\xe9.json\n".encode("latin-1"))
    return str(path)


@pytest.fixture(scope="module")
def model_inputs(alert_set, feature_files, tmp_path_factory):
    """An untrained checkpoint of one layer of 8 cells over the first feature file, its package, a cache
    of the package's embeddings, incidents and tasks; damaged copies of the checkpoint and the package."""
    import shutil

    import h5py

    from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.duskarn import duskarn

    from .search.conftest import write_workbook

    _, _, alerts = alert_set
    _, fea, _ = feature_files
    d = tmp_path_factory.mktemp("model")
    with h5py.File(fea, "r") as f:
        seq_len = f["X_train"].shape[1]
        descr = json.loads(f["X_train_descr"][()])
    model, graph = duskarn(seq_len, descr, verbose=False).get_model_graph(
        "train", num_layers=1, cell_size=8, checkpoint_path=str(d / "ck"), tensorboard_dir=str(d / "tb"))
    with graph.as_default():
        model.save(str(d / "model"))
    assert caskivel.main(_cask(packdir=str(d / "pkg"), feafn=fea, modelfn=str(d / "model"),
                               dicts_fn=fea + ".dicts.json", timefield="lastReceiveTime")) == 0
    data = "model.data-00000-of-00001"
    paths = {"FEA": fea, "FEADICTS": fea + ".dicts.json", "PKG": str(d / "pkg")}
    # checkpoints whose data file is cut short, altered in place or missing
    for key, damage in (("CUT", "cut"), ("ALTERED", "flip"), ("NODATA", "remove")):
        folder = d / key.lower()
        folder.mkdir()
        for suffix in (".index", ".meta", ".data-00000-of-00001"):
            shutil.copyfile(str(d / "model") + suffix, str(folder / "model") + suffix)
        _damage(folder / data, damage)
        paths[key] = str(folder / "model")
    shutil.copytree(d / "pkg", d / "badpkg")
    _damage(d / "badpkg" / data, "cut")
    paths["BADPKG"] = str(d / "badpkg")
    paths["BADCONFIG"] = str(d / "badpkg" / "config.json")
    rows = [dict(a, updateTime=dict(a["lastReceiveTime"])) for a in alerts]
    paths["ALERTS"] = write_json(d / "alerts.json", rows)
    paths["CACHE"] = str(d / "cache.pkl")
    assert pellucor.main(["-i", paths["ALERTS"], "-o", paths["CACHE"], "-config", str(d / "pkg" / "config.json"),
                          "-filters", "datacenter:dc1,datacenter:dc2", "-s"]) == 0
    times = [a["lastReceiveTime"]["epoch_time"] for a in alerts if a["datacenter"] == "dc1"]
    at = datetime.datetime.utcfromtimestamp
    paths["INCIDENTS"] = write_workbook(d / "inc.xlsx", [
        {"Incident Number": "INC1", "Outage Start": at(times[60]), "Opened Date": at(times[60]),
         "Incident Short Description": "link down on host1.dc1"}])
    paths["TASKS"] = write_fof(d / "tasks.txt", ["INC1 dc1"])
    paths["NOTASKS"] = write_fof(d / "none.txt", [])
    paths["BADTEXT"] = _bad_text(d / "bad.txt")
    return paths


def _damage(path, how):
    if how == "cut":
        os.truncate(path, 100)
    elif how == "flip":
        data = bytearray(open(path, "rb").read())
        for i in range(len(data) // 3, len(data) // 3 + 64):
            data[i] ^= 0xFF
        with open(path, "wb") as fh:
            fh.write(data)
    else:
        os.remove(path)


def _tessaron(*extra, packdir="PKG", taskfn="TASKS"):
    return ["-taskfn", taskfn, "-outdir", "results", "-incfn", "INCIDENTS", "-alertfn", "ALERTS", "-cachefn",
            "CACHE", "-packdir", packdir, "-alert_winlen", "1"] + list(extra)


HARROWEL = ["-i", "FEA", "-rd", "runs", "-ld", "logs", "-e", "1", "-nl", "1", "-H", "8"]

CAPPED_CASES = [
    # a window no memory could hold over the grid of the alerts
    ("fallowmere", _fm("FOF", "-win", "100000000"), "cutting windows of -win 100000000 over"),
    # windows that fit the grid, but too many and too long to hold
    ("fallowmere", _fm("FOF", "-t", "0.001", "-win", "20000"), "cutting windows of -win 20000 over"),
    # grids too fine to count or to hold
    ("fallowmere", _fm("FOF", "-t", "1e-320"), "-t 1e-320 is too fine for the"),
    ("fallowmere", _fm("FOF", "-t", "0.0001", "-win", "100000"),
     "the alerts at -t 0.0001 and -win 100000: the aligned sequence would hold"),
    # a file of files that is not text
    ("fallowmere", _fm("BADTEXT"), "ERROR: the file of files BADTEXT is not text"),
    ("sparrowin", ["-i", "BADTEXT", "-o", "pool.h5"], "ERROR: the file of files BADTEXT is not text"),
    # a model whose weights cannot be held, on its size alone and over the inputs of the feature file
    ("harrowel", HARROWEL[:-1] + ["1000000000"], "training the model of -H 1000000000 and -nl 1 over at least one"),
    ("harrowel", HARROWEL[:-3] + ["3", "-H", "30000"], "training the model of -H 30000 and -nl 3"),
    # a checkpoint whose data cannot be read is not packaged
    ("caskivel", _cask(feafn="FEA", modelfn="CUT", dicts_fn="FEADICTS"),
     'the checkpoint "CUT" declares '),
    ("caskivel", _cask(feafn="FEA", modelfn="ALTERED", dicts_fn="FEADICTS"),
     'the checkpoint "ALTERED" cannot be read (variable '),
    ("caskivel", _cask(feafn="FEA", modelfn="NODATA", dicts_fn="FEADICTS"),
     "more than its data files hold (0 bytes)"),
    # a damaged package met by the cache builder and the runner
    ("pellucor", ["-i", "ALERTS", "-o", "c.pkl", "-config", "BADCONFIG", "-filters", "datacenter:dc1"],
     'the checkpoint "BADPKG/model" declares'),
    ("tessaron", _tessaron(packdir="BADPKG"), 'the checkpoint "BADPKG/model" declares'),
    # a run in which no task gives a result: windows too short or too long for any query, no task at all
    ("tessaron", _tessaron("-alert_winlen", "0.01"), "none of the 1 tasks of TASKS gave a result"),
    ("tessaron", _tessaron("-alert_winlen", "1e308"), "none of the 1 tasks of TASKS gave a result"),
    ("tessaron", _tessaron(taskfn="NOTASKS"), "none of the 0 tasks of NOTASKS gave a result"),
]


@pytest.mark.parametrize("tool, argv, text", CAPPED_CASES,
                         ids=["%s-%d" % (c[0], i) for i, c in enumerate(CAPPED_CASES)])
def test_a_mistake_of_size_or_a_damaged_file_is_one_line_in_a_capped_child(inputs, model_inputs, tmp_path, tool,
                                                                           argv, text):
    import subprocess
    import sys

    names = dict(inputs, **model_inputs)
    argv = [names.get(a, a) for a in argv]
    for name in sorted(names, key=len, reverse=True):
        text = text.replace(name, names[name])
    env = dict(os.environ, TZ="UTC", MALLOC_ARENA_MAX="2")
    done = subprocess.run([sys.executable, "-c", _CAPPED_RUN, tool, str(CAP_BYTES)] + argv, capture_output=True,
                          text=True, timeout=900, cwd=tmp_path, env=env)
    assert done.returncode == 1, done.stderr[-3000:]
    assert done.stderr.count("\n") == 1 and done.stderr.startswith(tool + ": ") and text in done.stderr, done.stderr
    # nothing is left behind: no output, no run or results folder, no temporary file
    assert sorted(os.listdir(tmp_path)) == []
