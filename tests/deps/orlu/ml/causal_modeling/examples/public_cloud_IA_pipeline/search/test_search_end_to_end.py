"""From a packaged model to results files: the cache builder, a second engine on its cache, the runner."""
import datetime
import json
import os
import re
import subprocess
import sys
import time

import numpy as np
import pytest

from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import caskivel as ck
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import harrowel as hw
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import pellucor, tessaron

from .conftest import write_workbook


@pytest.fixture(scope="module")
def package(feature_files, tmp_path_factory):
    _, feafn, _ = feature_files
    root = tmp_path_factory.mktemp("e2e")
    args = hw.build_parser().parse_args(["-i", feafn, "-rd", str(root / "runs"), "-ld", str(root / "logs"), "-e", "1",
                                         "-nl", "1", "-H", "8", "-B", "16", "-lr", "0.01", "-l2", "0.001"])
    S = hw.run(args)
    run_dir = os.path.dirname(S.run_dir)
    index = [p for p in os.listdir(run_dir) if p.endswith(".index")]
    modelfn = os.path.join(run_dir, index[0][:-len(".index")])
    assert ck.main(["-packdir", str(root / "pkg"), "-feafn", feafn, "-modelfn", modelfn, "-num_layers", "1",
                    "-cell_size", "8", "-l2_weight", "0.001", "-encoder_version", "v4", "-time_resolution", "60",
                    "-dicts_fn", feafn + ".dicts.json", "-timefield", "lastReceiveTime"]) == 0
    return root


def _write_alerts(path, alerts, drop=None):
    """Write ``alerts`` to ``path`` with their update time set to their last receive time (and the
    field ``drop`` left out); returns the path as text and the alerts written."""
    rows = [{k: v for k, v in dict(a, updateTime=dict(a["lastReceiveTime"])).items() if k != drop}
            for a in alerts]
    with open(path, "w") as fh:
        json.dump(rows, fh)
    return str(path), rows


def test_cache_builder_second_engine_and_runner(package, alert_set, monkeypatch, capsys):
    monkeypatch.setenv("TZ", "UTC")
    time.tzset()
    monkeypatch.chdir(package)
    _, _, alerts = alert_set
    alertfn, alerts = _write_alerts(package / "alerts.json", alerts)
    cachefn = str(package / "cache.pkl")
    assert pellucor.main(["-i", alertfn, "-o", cachefn, "-config", "./pkg/config.json",
                          "-filters", "datacenter:dc1,datacenter:dc2", "-s"]) == 0
    with open("./pkg/config.json") as fh:
        config = json.load(fh)
    first = pellucor.SearchAndRankWindowedEmbeddings(config, alertfn, verbose=False,
                                                     staggered_filters="datacenter:dc1,datacenter:dc2")
    second = pellucor.SearchAndRankWindowedEmbeddings(config, alertfn, verbose=False,
                                                      emb_database_input_cache_file=cachefn)
    assert list(second.emb_db) == ["{'datacenter': 'dc1'}", "{'datacenter': 'dc2'}"]
    for k in first.emb_db:
        np.testing.assert_allclose(second.emb_db[k], first.emb_db[k], rtol=1e-6, atol=1e-6)
        assert second.emb_db[k].shape[1] == 8
    toi = first.sorted_query_alert_times[200]
    a, _ = first.search(toi, 1800, None)
    b, _ = second.search(toi, 1800, None)
    assert len(a) > 5 and [e[1:] for e in a[:5]] == [e[1:] for e in b[:5]]

    def at(secs):
        return datetime.datetime.fromtimestamp(secs, datetime.timezone.utc).replace(tzinfo=None)

    by_dc = {}
    for al in alerts:
        by_dc.setdefault(al["datacenter"], []).append(al["updateTime"]["epoch_time"])
    rows = [{"Incident Number": "INC1", "Outage Start": at(by_dc["dc1"][90]), "Opened Date": at(by_dc["dc1"][90]),
             "Incident Short Description": "link down on host1.dc1"},
            {"Incident Number": "INC2", "Outage Start": at(by_dc["dc2"][60]), "Opened Date": at(by_dc["dc2"][60]),
             "Incident Short Description": "port flapping host2.dc2"}]
    for i, al in enumerate(alerts[::10]):
        t = al["updateTime"]["epoch_time"]
        rows.append({"Incident Number": "OLD%d" % i, "Outage Start": at(t + 18000), "Opened Date": at(t),
                     "Incident Short Description": "link %s on host%d.dc1" % (["down", "up"][i % 2], i)})
    incfn = write_workbook(package / "inc.xlsx", rows)
    (package / "tasks.txt").write_text("INC1 dc1\nINC2 dc2\n")
    with open(package / "gt.pkl", "wb") as fh:
        import pickle

        pickle.dump([("INC2", 0, al["id"]) for al in alerts], fh)
    capsys.readouterr()
    assert tessaron.main(["-taskfn", "tasks.txt", "-outdir", "out", "-incfn", incfn, "-alertfn", alertfn,
                          "-cachefn", cachefn, "-packdir", "./pkg", "-alert_winlen", "0.5",
                          "-gt_file", "gt.pkl"]) == 0
    assert sorted(os.listdir("out")) == ["results_INC1_dc1.json", "results_INC2_dc2.json"]
    for name, inc, dc in [("results_INC1_dc1.json", "INC1", "dc1"), ("results_INC2_dc2.json", "INC2", "dc2")]:
        with open(os.path.join("out", name)) as fh:
            text = fh.read()
        R = json.loads(text)
        assert list(R) == ["alert_scores", "incident_id", "alert_window_hours", "inc_before_hours",
                           "inc_after_hours", "time_of_incident", "datacenter", "cachefile", "configfn", "alertfn"]
        assert R["incident_id"] == inc and R["datacenter"] == dc and R["alert_window_hours"] == 0.5
        assert R["configfn"] == "./pkg/config.json" and R["cachefile"] == cachefn
        assert len(R["alert_scores"]) >= 4
        assert text.startswith('{\n     "alert_scores": {\n          "') and not text.endswith("\n")


@pytest.mark.parametrize("field, filters, line", [
    ("resource", "", "alert 'a0' (record 1 of 40) has no field 'resource', which format v4 reads"),
    ("id", "", "alert record 1 of 40 has no field 'id', which format v4 reads"),
    ("zone", "zone:z1", "alert 'a0' (record 1 of 40) has no field 'zone', which the constraint zone:z1 tests"),
])
def test_cache_builder_refuses_a_record_without_a_field_in_one_line(package, alert_set, field, filters, line):
    _, _, alerts = alert_set
    alertfn, _ = _write_alerts(package / ("no_%s.json" % field), alerts[:40], drop=field)
    cachefn = str(package / ("no_%s.pkl" % field))
    script = os.path.join(os.path.dirname(sys.executable), "pellucor")
    done = subprocess.run([script, "-i", alertfn, "-o", cachefn, "-config", "./pkg/config.json", "-filters", filters,
                           "-s"], capture_output=True, text=True, timeout=600, cwd=str(package))
    assert done.returncode == 1
    assert [t for t in done.stderr.splitlines() if t.startswith("pellucor:") or "Traceback" in t] \
        == ["pellucor: ERROR: " + line]
    assert not os.path.exists(cachefn)


def test_cache_builder_refuses_a_pca_over_fewer_vectors_than_the_width(package, alert_set):
    _, _, alerts = alert_set
    alertfn, _ = _write_alerts(package / "few.json", alerts[:12])
    cachefn = str(package / "few.pkl")
    script = os.path.join(os.path.dirname(sys.executable), "pellucor")
    done = subprocess.run([script, "-i", alertfn, "-o", cachefn, "-config", "./pkg/config.json", "-filters", "",
                           "-pca_dim", "2", "-s"], capture_output=True, text=True, timeout=600, cwd=str(package))
    assert done.returncode == 1
    lines = [t for t in done.stderr.splitlines() if t.startswith("pellucor:") or "Traceback" in t]
    assert len(lines) == 1 and re.fullmatch(r"pellucor: ERROR: the PCA projection needs at least 8 database vectors "
                                            r"\(the embedding width\); the database has [0-7]", lines[0])
    assert not os.path.exists(cachefn)


@pytest.fixture(scope="module")
def runner_cache(package, alert_set):
    """The embedding cache of the first datacenter's alerts, and the incident workbook of one incident there."""
    _, _, alerts = alert_set
    alertfn, alerts = _write_alerts(package / "runner_alerts.json", alerts)
    cachefn = str(package / "runner_cache.pkl")
    assert pellucor.main(["-i", alertfn, "-o", cachefn, "-config", str(package / "pkg" / "config.json"),
                          "-filters", "datacenter:dc1", "-s"]) == 0
    t = [a["updateTime"]["epoch_time"] for a in alerts if a["datacenter"] == "dc1"][90]
    at = datetime.datetime.fromtimestamp(t, datetime.timezone.utc).replace(tzinfo=None)
    incfn = write_workbook(package / "runner_inc.xlsx", [{"Incident Number": "INC1", "Outage Start": at,
                                                          "Opened Date": at, "Incident Short Description": "x"}])
    (package / "runner_tasks.txt").write_text("INC1 dc1\n")
    return alerts, cachefn, incfn


@pytest.mark.parametrize("field, line", [
    ("resource", "alert 'a0' (record 1 of 120) has no field 'resource', which format v4 reads"),
    ("id", "alert record 1 of 120 has no field 'id', which format v4 reads"),
])
def test_runner_refuses_a_query_record_without_a_field_in_one_line(package, runner_cache, field, line):
    alerts, cachefn, incfn = runner_cache
    alertfn = str(package / ("runner_no_%s.json" % field))
    with open(alertfn, "w") as fh:
        json.dump([{k: v for k, v in a.items() if k != field} for a in alerts], fh)
    outdir = str(package / ("runner_out_%s" % field))
    script = os.path.join(os.path.dirname(sys.executable), "tessaron")
    done = subprocess.run([script, "-taskfn", "runner_tasks.txt", "-outdir", outdir, "-incfn", incfn, "-alertfn",
                           alertfn, "-cachefn", cachefn, "-packdir", "./pkg", "-alert_winlen", "0.5"],
                          capture_output=True, text=True, timeout=600, cwd=str(package),
                          env=dict(os.environ, TZ="UTC"))
    assert done.returncode == 1
    assert [t for t in done.stderr.splitlines() if t.startswith("tessaron:") or "Traceback" in t] \
        == ["tessaron: ERROR: " + line]
    assert not os.path.exists(outdir) or os.listdir(outdir) == []
