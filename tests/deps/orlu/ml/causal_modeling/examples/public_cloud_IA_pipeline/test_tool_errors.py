"""Errors as an operator meets them, the same in all six alert tools.

A mistake the tool can name ends with one line on standard error (the tool's name, the option or
file, the reason) and status 1; a usage error ends with status 2; an unexpected internal error
ends with its traceback and status 1. ``main`` returns the status and never raises SystemExit.
"""
import os

import pytest

from .conftest import write_fof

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
