"""The alert-pipeline demo runs the six tools on the bundled data (one training epoch here)."""
import importlib.util
import json
import os
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DEMO = ROOT / "examples" / "alert_pipeline_demo.py"


def _load_demo():
    spec = importlib.util.spec_from_file_location("alert_pipeline_demo", DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def restore_tz(monkeypatch):
    monkeypatch.setenv("TZ", os.environ.get("TZ", "UTC"))
    yield
    monkeypatch.undo()
    time.tzset()


def test_the_road_runs_end_to_end(tmp_path, monkeypatch, capsys, restore_tz):
    monkeypatch.setenv("QTZ_DEMO_DIR", str(tmp_path))
    demo = _load_demo()
    matches, scores = demo.main(epochs=1)
    out = capsys.readouterr().out
    work = tmp_path / "alert_pipeline_demo"
    assert out.startswith("Output folder: %s\n" % work) and out.splitlines()[-1].startswith("Summary: ")
    # the six command lines of the README, in order, each run once
    ran = [line.split()[1] for line in out.splitlines() if line.startswith("$ ")]
    assert ran == ["fallowmere", "sparrowin", "harrowel", "caskivel", "pellucor", "tessaron"]
    # the README gives the same lines, run from a working folder beside the data
    readme = (ROOT / "README.md").read_text()
    for argv in demo.command_lines(epochs=3, data="../examples/data"):
        assert " ".join(argv) in readme, argv[0]
    # the package, the cache and a results file per task; the files are kept
    config = json.loads((work / "pkg" / "config.json").read_text())
    assert (config["cell_size"], config["timefield"], config["l2_weight"]) == (16, "lastReceiveTime", 0.0)
    assert sorted(os.listdir(work / "results")) == ["results_INC0105_dc-south.json", "results_INC0109_dc-east.json"]
    assert "WARN: incident INC0107 has no Outage Start" in (work / "tessaron.log").read_text()
    # it ends with the ranked matches of the first task's incident
    assert "Ranked matches of incident INC0105 (dc-south)" in out
    assert len(matches) == 5 and [m[0] for m in matches] == sorted(m[0] for m in matches)
    R = json.loads((work / "results" / "results_INC0105_dc-south.json").read_text())
    assert len(scores) == len(R["alert_scores"]) >= 4
