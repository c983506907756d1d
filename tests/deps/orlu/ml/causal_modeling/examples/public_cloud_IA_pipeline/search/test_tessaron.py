"""The incident search-and-rank runner: inputs, BLEU similarity, dropped-alert scoring and the task loop."""
import datetime
import json
import math
import os
import pickle
import time

import pandas as pd
import pytest

from .conftest import PACKAGE_CONFIG, write_json, write_workbook

pytestmark = pytest.mark.usefixtures("utc")


@pytest.fixture
def utc(monkeypatch):
    monkeypatch.setenv("TZ", "UTC")
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


@pytest.fixture
def tessaron():
    from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import tessaron as mod

    return mod


# -- inputs ---------------------------------------------------------------------------------------


def test_read_task_file(tessaron, tmp_path, capsys):
    fn = tmp_path / "tasks.txt"
    fn.write_text("\n  INC1 \t tov01 \n\nINC2 tov02\n")
    assert tessaron.read_task_file(str(fn)) == [["INC1", "tov01"], ["INC2", "tov02"]]
    assert capsys.readouterr().out == "INFO: Read 2 tasks from file " + str(fn) + "\n"
    fn.write_text("   \n\n")
    assert tessaron.read_task_file(str(fn)) == []
    fn.write_text("\nINC1 tov01\nINC2 tov02 extra\n")
    with pytest.raises(RuntimeError, match=r"^ERROR: expecting 2 entries on line 3 of file .* \(but found 3\)$"):
        tessaron.read_task_file(str(fn))


@pytest.mark.parametrize("line", ["../x tov01", "INC1 a/b", "INC1 tov01,tov02", "INC:1 tov01", "INC1 ..",
                                  "a\\b tov01"])
def test_task_texts_that_would_reach_a_path_or_constraint_are_refused(tessaron, tmp_path, line):
    fn = tmp_path / "tasks.txt"
    fn.write_text("INC0 tov01\n" + line + "\n")
    with pytest.raises(RuntimeError, match="line 2"):
        tessaron.read_task_file(str(fn))


def test_host_name_words(tessaron):
    plain, hosts = tessaron.split_hostnames([
        "disk full on node7.tov01 node8.tov01 now",
        "a.b.c.d nodot node7.tov01.x1 3.5 restarted.",
        "two  blanks",
        float("nan"),
    ])
    assert hosts[0] == ["node7.tov01", "node8.tov01"] and plain[0] == "disk full on now"
    assert hosts[1] == ["node7.tov01.x1", "3.5", "restarted."] and plain[1] == "a.b.c.d nodot"
    assert hosts[2] == [] and plain[2] == "two  blanks"
    assert hosts[3] == [] and plain[3] == ""


def test_sub_select_and_incident_times(tessaron):
    col = pd.Series(pd.to_datetime(["2020-01-01 12:00:00", None, "2020-01-02 00:00:00"]))
    assert tessaron.sub_select("NaT", col) == [0, 2]
    assert tessaron.sub_select("NaT", pd.Series([pd.NaT, pd.NaT])) == []
    noon = datetime.datetime(2020, 1, 1, 12, 0, 0).replace(tzinfo=datetime.timezone.utc).timestamp() - 18000
    starts = pd.Series([pd.Timestamp("2020-01-01 12:00:00.7"), pd.Timestamp("2020-01-01 13:00:00")])
    assert tessaron.find_incident_indices(starts, noon, noon) == [0]
    assert tessaron.find_incident_indices(starts, noon, noon + 3600) == [0, 1]
    assert tessaron.find_incident_indices(starts, noon + 1, noon + 3599) == []


def test_obtain_datacenter(tessaron, capsys):
    df = pd.DataFrame({"hostnames": [["web1.tov01", "db2.tov01", "app3.zz9", "x.tov02b"], []]})
    assert tessaron.obtain_datacenter(0, df, verbose=False) == ["tov01", "tov02"]
    assert capsys.readouterr().out == "['web1.tov01', 'db2.tov01', 'app3.zz9', 'x.tov02b']\n"
    assert tessaron.obtain_datacenter(1, df) == []
    assert capsys.readouterr().out == "[]\n[]\n"


# -- similarity -----------------------------------------------------------------------------------


@pytest.mark.parametrize("part, tokens", [
    ("abc12", ["abc", "12"]), ("xabc12y", ["abc", "12"]), ("abc123", ["abc", "12"]), ("abcd12", ["bcd", "12"]),
    ("ABC12", ["ABC", "12"]), ("ab12", ["ab", "12"]), ("web", []), ("webxy", []), ("a..b", []),
    ("web01.abc12.net", ["web", "01", "abc", "12"]),
])
def test_listify_hostname(tessaron, part, tokens):
    assert tessaron.listify_hostname(0, [[part]]) == tokens


def test_distance_hostnames(tessaron):
    hosts = [["abc12.ab12"], ["ab12.abc12.abc12"], ["xyz34"], []]
    assert tessaron.distance_hostnames(0, 1, hosts) == 1.0
    assert tessaron.distance_hostnames(0, 2, hosts) == 0.0
    with pytest.raises(ZeroDivisionError):
        tessaron.distance_hostnames(3, 3, hosts)


@pytest.mark.parametrize("refs, hyp, score", [
    (["disk full link down"], "disk full link down", 1.0),
    # sentences are split first: a word before a full stop loses the stop
    (["disk full node down"], "Disk full. Node down.", 1.0),
    (["disk full port zone"], "disk full link down", 0.5),
    (["disk full port zone"], "disk full", math.exp(-1)),
    (["port zone"], "disk full", 0.0),
    ([], "disk full", 0),
])
def test_bleu_values(tessaron, refs, hyp, score):
    descriptions = refs + [hyp]
    hosts = [[] for _ in descriptions]
    idx = list(range(len(refs)))
    assert tessaron.incident_desconly_pairwise_bleu(idx, len(refs), descriptions) == pytest.approx(score, abs=1e-12)
    assert tessaron.incident_descandhostnames_pairwise_bleu(idx, len(refs), descriptions, hosts, verbose=False) \
        == pytest.approx(score, abs=1e-12)


def test_similarity_scores_leave_out_the_incident_itself(tessaron):
    starts = pd.Series(pd.to_datetime(["2020-01-01 10:00", "2020-01-01 10:30", "2020-01-03 00:00"]))
    t = pd.Timestamp("2020-01-01 10:00").timestamp() - 18000
    descs = ["disk full", "disk full", "cpu hot"]
    hosts = [["node1.abc12"], ["node2.abc12"], []]
    scores = tessaron.return_similarity_scores(0, [t, t + 10 ** 6], 3600, 3600, starts, hosts, descs, verbose=False)
    assert scores[0] == pytest.approx(1.0) and scores[1] == 0
    assert tessaron.return_similarity_scores(0, [], 1, 1, starts, hosts, descs) == []
    only_self = tessaron.return_similarity_scores(2, [t + 2 * 86400 - 36000], 3600, 3600, starts, hosts, descs,
                                                  verbose=False)
    assert only_self == [0]


@pytest.mark.parametrize("dists, scores, expect", [
    ([0.0], [0.7], 0.7),
    ([0.3, 0.3], [0.2, 0.6], 0.4),
    ([0.0, 0.5], [0.2, 0.8], 0.4),
    ([-0.2, 0.2], [0.5, 0.1], 0.3),
    ([0.1, 0.4], [0, 0], 0.0),
    ([0.5, 1.5], [0.2, 0.8], float("nan")),
])
def test_compute_dropped_score(tessaron, monkeypatch, capsys, dists, scores, expect):
    seen = {}

    def fake(index, times, before, after, starts, hosts, descs, verbose=True):
        seen["times"] = times
        return scores

    monkeypatch.setattr(tessaron, "return_similarity_scores", fake)
    r = [(d, "k", 100 + i, 200 + i) for i, d in enumerate(dists)]
    got = tessaron.compute_dropped_score(r, 0, 3600, 3600, pd.DataFrame({"Outage Start": [], "hostnames": [],
                                                                         "Description w/o hostnames": []}),
                                         verbose=False)
    assert seen["times"] == [100 + i for i in range(len(dists))]
    if math.isnan(expect):
        assert math.isnan(got) and "WARN: similarity weights sum to zero" in capsys.readouterr().out
    else:
        assert got == pytest.approx(expect, abs=1e-12)


# -- the command ----------------------------------------------------------------------------------


@pytest.fixture
def run_inputs(pellucor, tmp_path, monkeypatch):
    from .conftest import make_search_alerts

    monkeypatch.chdir(tmp_path)
    alerts = make_search_alerts(300)
    alertfn = write_json(tmp_path / "alerts.json", alerts)
    pack = tmp_path / "pack"
    pack.mkdir()
    write_json(pack / "config.json", PACKAGE_CONFIG)
    cachefn = str(tmp_path / "cache.pkl")
    pellucor.SearchAndRankWindowedEmbeddings(dict(PACKAGE_CONFIG), alertfn, verbose=False,
                                             emb_database_output_cache_file=cachefn)
    by_dc = {}
    for a in alerts:
        by_dc.setdefault(a["datacenter"], []).append(a["updateTime"]["epoch_time"])
    def at(secs):
        return datetime.datetime.utcfromtimestamp(secs)
    t1 = by_dc["tov01"][80]
    t2 = by_dc["tov02"][40]
    rows = [
        {"Incident Number": "INC1", "Outage Start": at(t1 - 600), "Opened Date": at(t1),
         "Incident Short Description": "disk full on node1.tov01"},
        {"Incident Number": "INC2", "Outage Start": at(t2), "Opened Date": at(t2 + 0.25),
         "Incident Short Description": None},
        {"Incident Number": "NODATE", "Outage Start": at(t2), "Opened Date": None,
         "Incident Short Description": "x"},
    ]
    # incidents near many database windows, with descriptions like the first
    for i, a in enumerate(alerts[::15]):
        t = a["updateTime"]["epoch_time"]
        rows.append({"Incident Number": "OLD%d" % i, "Outage Start": at(t + 18000), "Opened Date": at(t),
                     "Incident Short Description": "disk %s on node%d.tov01" % (["full", "slow"][i % 2], i)})
    incfn = write_workbook(tmp_path / "incidents.xlsx", rows)
    taskfn = tmp_path / "tasks.txt"
    taskfn.write_text("INC1 tov01\nINC2 tov02\n")
    base = ["-taskfn", str(taskfn), "-outdir", str(tmp_path / "out" / "nested"), "-incfn", incfn,
            "-alertfn", alertfn, "-cachefn", cachefn, "-packdir", "./pack", "-alert_winlen", "0.25"]
    return base, tmp_path, alerts


def test_runner_writes_one_results_file_per_task(tessaron, run_inputs, capsys):
    base, tmp, _ = run_inputs
    assert tessaron.main(base + ["-profile", str(tmp / "prof.out")]) == 0
    out = capsys.readouterr().out
    assert 'INFO: Creating folder "' + str(tmp / "out" / "nested") + '"' in out
    assert "INFO: Using MMD alphas = [0.1, 0.5]\n" in out
    assert "INFO: Task number 0: INCID=INC1, DC=tov01\n" in out and "INFO: Task number 1: INCID=INC2, DC=tov02" in out
    assert "INFO: " + "=" * 48 + "\n" in out
    files = sorted(os.listdir(tmp / "out" / "nested"))
    assert files == ["results_INC1_tov01.json", "results_INC2_tov02.json"]
    text = (tmp / "out" / "nested" / "results_INC1_tov01.json").read_text()
    R = json.loads(text)
    assert list(R) == ["alert_scores", "incident_id", "alert_window_hours", "inc_before_hours", "inc_after_hours",
                       "time_of_incident", "datacenter", "cachefile", "configfn", "alertfn"]
    assert R["configfn"] == "./pack/config.json" and R["inc_before_hours"] == 1.0 and R["inc_after_hours"] == 8.0
    assert not text.endswith("\n") and text.startswith('{\n     "alert_scores": {\n          "al')
    assert '\n     },\n     "incident_id": "INC1",\n' in text
    scores = R["alert_scores"]
    assert len(scores) >= 4 and all(0.0 <= v <= 1.0 for v in scores.values())
    assert any(0.0 < v < 1.0 for v in scores.values())
    R2 = json.loads((tmp / "out" / "nested" / "results_INC2_tov02.json").read_text())
    assert R2["time_of_incident"] % 1 == pytest.approx(0.25)
    assert os.path.getsize(tmp / "prof.out") > 0
    assert "INFO: Profile stats dumped in " + str(tmp / "prof.out") in out


def test_runner_ground_truth_and_missing_incident(tessaron, run_inputs, capsys):
    base, tmp, alerts = run_inputs
    gt = str(tmp / "gt.pkl")
    with open(gt, "wb") as fh:
        pickle.dump([("INC1", 0, "nothing"), ["INC1", 0, "none"], ("OTHER", 1, alerts[0]["id"])], fh)
    assert tessaron.main(base + ["-gt_file", gt]) == 0
    out = capsys.readouterr().out
    assert "INFO: Loaded 3 entries from ground-truth file " + gt in out
    assert "WARNING: none of the window alerts are hits...BAILING OUT as per option." in out
    assert "INFO: Problem finding alerts. Skipping this task..." in out
    assert os.listdir(tmp / "out" / "nested") == ["results_INC2_tov02.json"]
    (tmp / "tasks.txt").write_text("INC2 tov02\nMISSING tov01\nINC1 tov01\n")
    with pytest.raises(RuntimeError, match=r"^ERROR: Incident id  MISSING not found in .*incidents\.xlsx\.$"):
        tessaron.main(base)


@pytest.mark.parametrize("extra, error, text", [
    (["-mmdlibv", "v1"], NotImplementedError, "ERROR: torch-two-sample not supported in this version."),
    (["-mmdlibv", "V2"], ValueError, 'Unknown mmd version requested. Use "-v2" (MMD).'),
    (["-subsample_search", "0"], ValueError, "positive integer"),
    (["-subsample_search", "-2"], ValueError, "positive integer"),
    (["-mmd_alphas", "0.1,,0.5"], ValueError, ""),
    (["-experimental_baseline_mode", "2"], AssertionError, "Static embedder config must be provided via option."),
])
def test_runner_refused_settings(tessaron, run_inputs, extra, error, text):
    base, _, _ = run_inputs
    with pytest.raises(error) as exc:
        tessaron.main(base + extra)
    assert text in str(exc.value)


def test_runner_parser_errors(tessaron):
    with pytest.raises(SystemExit) as exc:
        tessaron.main(["-taskfn", "x"])
    assert exc.value.code == 2
