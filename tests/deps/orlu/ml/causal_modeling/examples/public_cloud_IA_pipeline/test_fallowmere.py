import hashlib
import json
import os
import pickle
import signal
import subprocess
import sys
import types

import h5py
import numpy as np
import pytest

import quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.fallowmere as fm
from quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline import caskivel

from .conftest import make_alerts, write_fof, write_json

KEYS = ("X_train,Y_train,X_dev,Y_dev,X_test,Y_test,trainset_simid,devset_simid,testset_simid,X_train_descr,"
        "trainset_info,devset_info,testset_info")


def _run(capsys, *argv):
    rc = fm.main(list(argv))
    out = capsys.readouterr()
    return rc, out.out, out.err


def _base(fof, out, *extra):
    return ["-i", fof, "-o", out, "-t", "60", "-win", "4", "-v", "v4"] + list(extra)


# ---------------------------------------------------------------- partitions


@pytest.mark.parametrize("N, rd, rt, sizes", [
    (95, 0.1, 0.1, (77, 9, 9)),
    (100, 0.29, 0.1, (62, 28, 10)),
    (10, 0.5, 0.5, (0, 5, 5)),
    (100, 0.0, 0.2, (80, 0, 20)),  # no dev run: training keeps every window before the test run
])
def test_partition_runs(N, rd, rt, sizes, capsys):
    F = np.arange(N * 2).reshape(N, 1, 2)
    D = fm.partition_features(F, rd, rt)
    n_train, n_dev, n_test = sizes
    assert capsys.readouterr().out == ("INFO: Partitions: |train| = %d, |dev| = %d, |test| = %d samples.\n" % sizes)
    assert list(D) == ["X_train", "Y_train", "X_dev", "Y_dev", "X_test", "Y_test", "trainset_simid", "devset_simid",
                       "testset_simid"]
    np.testing.assert_array_equal(D["trainset_simid"], np.arange(n_train))
    np.testing.assert_array_equal(D["devset_simid"], np.arange(n_train, n_train + n_dev))
    np.testing.assert_array_equal(D["testset_simid"], np.arange(N - n_test, N))
    np.testing.assert_array_equal(D["X_test"], F[N - n_test:])
    D["Y_test"][...] = -5
    assert (D["X_test"] != -5).all() and (F != -5).all()


@pytest.mark.parametrize("N, rd, rt, exc, text", [
    (10, 0.6, 0.5, AssertionError, "exceed the whole of 10 windows"),
    (10, 0.1, 0.0, ValueError, "-r gives no test window out of 10 windows"),
    (5, 0.1, 0.1, ValueError, "out of 5 windows"),
    # a negative dev fraction would put dev_start inside the test run (or before the first window)
    (100, -0.05, 0.2, ValueError, "dev fraction of -r must be a finite number of at least 0"),
    (100, -5.0, 0.2, ValueError, "dev fraction of -r"),
    (100, 0.1, float("nan"), ValueError, "test fraction of -r"),
    (100, float("inf"), 0.1, ValueError, "dev fraction of -r"),
])
def test_partition_refusals(N, rd, rt, exc, text):
    with pytest.raises(exc, match=text):
        fm.partition_features(np.zeros([N, 2, 1]), rd, rt, verbose=False)


# ---------------------------------------------------------------- filtering and ordering


def test_filter_example(capsys):
    alerts = [{"datacenter": d} for d in ("tov03", "tov01", "tov03")]
    kept = fm.filter_alerts(alerts, {"datacenter": "tov03"})
    assert kept == [alerts[0], alerts[2]] and kept[0] is alerts[0]
    assert capsys.readouterr().out.splitlines() == [
        "INFO: Filtered alerts using constraints={'datacenter': 'tov03'}",
        " --> got 2 out of 3",
        "INFO: --> after filtering the field datacenter has unique values tov03. Check if that is ok."]
    copy = fm.filter_alerts(alerts, None)
    assert copy == alerts and copy[0] is not alerts[0] and capsys.readouterr().out == ""
    assert fm.filter_alerts(alerts, {}, verbose=False) == alerts
    with pytest.raises(TypeError):
        fm.filter_alerts([{"service": 5}], {"service": "a"}, verbose=False)
    with pytest.raises(KeyError):
        fm.filter_alerts([{"x": "a"}], {"x": "b", "y": "c"}, verbose=False)


@pytest.mark.parametrize("text, expected", [
    ("datacenter:tov03", {"datacenter": "tov03"}),
    ("  datacenter : tov03 ", {"datacenter": "tov03"}),
    ("datacenter:tov03,region:eu,datacenter:tov01", {"datacenter": "tov01", "region": "eu"}),
])
def test_constraint_option(text, expected):
    got = fm.parse_constraints(text)
    assert got == expected and list(got) == list(expected)


@pytest.mark.parametrize("text, exc", [("a:b,", ValueError), ("", ValueError), ("a:b:c", ValueError),
                                       (":b", AssertionError), ("a: ", AssertionError)])
def test_constraint_option_refusals(text, exc):
    with pytest.raises(exc):
        fm.parse_constraints(text)


def test_list_valued_field_matches_by_element_and_is_counted(capsys):
    alerts = [{"service": ["svc1", "svc2"]}, {"service": ["svc2"]}, {"service": ["svc1"]}, {"service": {"svc1": 1}}]
    kept = fm.filter_alerts(alerts, {"service": "svc1"})
    assert kept == [alerts[0], alerts[2], alerts[3]]
    assert capsys.readouterr().out.splitlines()[-1] == (
        "INFO: --> after filtering the field service has unique values ('svc1', 'svc2'), ('svc1',), "
        "(('svc1', 1),). Check if that is ok.")
    assert fm.filter_alerts(alerts, {"service": "svc2"}, verbose=False) == alerts[:2]


def test_text_stamps_are_ordered_as_the_numbers_they_are_aligned_by(tmp_path, capsys):
    # across a digit-count boundary text order puts "1000" before "960": the aligner then kept 1 of 5
    stamps = ["960", "1000", "990", "1030", "1090"]
    alerts = [dict(a, lastReceiveTime={"epoch_time": t}) for a, t in zip(make_alerts(5), stamps)]
    args = types.SimpleNamespace(constraints=None, format_version="v4", timefield="lastReceiveTime",
                                 timeparsestr="%Y-%m-%dT%H:%M:%SZ")
    out, _ = fm.order_alerts(alerts, args, verbose=False)
    assert [a["lastReceiveTime"]["epoch_time"] for a in out] == ["960", "990", "1000", "1030", "1090"]
    W = fm.encode_alerts(out, "v4", None, str(tmp_path / "d.json"), verbose=False)
    assert W.alert_timestamps == [960.0, 990.0, 1000.0, 1030.0, 1090.0]
    fm.align_alerts(W, 10.0, 2, verbose=False)
    assert sorted(set(int(i) for i in W.feavecs_origidx if i >= 0)) == [0, 1, 2, 3, 4]
    bad = [dict(alerts[0], lastReceiveTime={"epoch_time": "soon"})] + alerts[1:]
    with pytest.raises(ValueError, match="a0 has a lastReceiveTime epoch_time that is not a finite number: 'soon'"):
        fm.order_alerts(bad, args, verbose=False)


def test_ordering_by_version(capsys):
    args = types.SimpleNamespace(constraints=None, format_version="v4", timefield="t",
                                 timeparsestr="%Y-%m-%dT%H:%M:%SZ")
    alerts = [{"t": {"epoch_time": 5}, "id": 0}, {"t": {"epoch_time": 1}, "id": 1}, {"t": {"epoch_time": 5}, "id": 2}]
    out, _ = fm.order_alerts(alerts, args, verbose=False)
    assert [a["id"] for a in out] == [1, 0, 2]
    assert capsys.readouterr().out == "INFO: Total alerts: 3\n"
    args.format_version = "V2"
    with pytest.raises(ValueError, match=r"^ERROR: unknown input format\.\.\. \(-v V2; accepted: v1, v2, v3, v4\)$"):
        fm.order_alerts(alerts, args, verbose=True)
    # v1: the time field is a text, read as UTC
    assert fm.alert_time({"t": "1970-01-01T00:01:00Z"}, "v1", "t", "%Y-%m-%dT%H:%M:%SZ") == 60.0


# ---------------------------------------------------------------- windowed features


def _windowed(times, codes, ids, width, winlen, timeres=60.0, dropz=False):
    W = fm.WindowedFeatures()
    W.alert_feavecs = np.array(codes).reshape(len(codes), -1)
    W.alert_ids = np.array(ids)
    W.alert_timestamps = list(times)
    W.zero_pad_code = [width]
    fm.align_alerts(W, timeres, winlen, verbose=False)
    return fm.window_alerts(W, winlen, dropz, verbose=False)


def test_worked_windowing_example():
    W = _windowed([0, 60, 200], [1, 2, 3], ["a", "b", "c"], 5, 3)
    np.testing.assert_array_equal(W.feavecs[:, 0], [1, 2, 5, 3])
    np.testing.assert_array_equal(W.feavecs_origidx, [0, 1, -1, 2])
    np.testing.assert_array_equal(W.winfeavecs_indexes, [[0, 1, 2], [1, 2, 3], [2, 3, -1], [3, -1, -1]])
    np.testing.assert_array_equal(W.winfeavecs[:, :, 0], [[1, 2, 5], [2, 5, 3], [5, 3, 5], [3, 5, 5]])
    np.testing.assert_array_equal(W.winfeavecs_orig_idx, [[0, 1, -1], [1, -1, 2], [-1, 2, -1], [2, -1, -1]])
    assert W.winfeavecs_orig_ids.tolist() == [["a", "b", "-1"], ["b", "-1", "c"], ["-1", "c", "-1"],
                                              ["c", "-1", "-1"]]


def test_long_gap_is_cut_and_all_pad_windows_dropped():
    times = [0, 60, 60 * 22]  # 20 empty grid points between the second and the third alert
    W = _windowed(times, [1, 2, 3], [10, 11, 12], 5, 3)
    assert len(W.feavecs) == 2 + 5 + 1  # 2 x 3 - 1 padded points kept
    assert len(W.winfeavecs) == len(W.feavecs)
    Wd = _windowed(times, [1, 2, 3], [10, 11, 12], 5, 3, dropz=True)
    assert len(Wd.winfeavecs) == len(W.winfeavecs) - 3
    # a padded slot holds the padding code exactly where its id is the marker
    np.testing.assert_array_equal(Wd.winfeavecs[:, :, 0] == 5, Wd.winfeavecs_orig_ids == -1)


@pytest.mark.parametrize("times, kept", [
    ([600.0], 1),  # a single alert: one grid point
    ([0.0, 0.0, 0.0], 1),  # alerts at one time stamp: one kept
    ([0.0, 60.0, 180.0], 4),  # a grid shorter than the window
])
def test_windows_longer_than_the_grid_are_tail_padded(times, kept):
    n = len(times)
    W = _windowed(times, list(range(1, n + 1)), ["a%d" % i for i in range(n)], 5, 6)
    assert len(W.feavecs) == kept and len(W.winfeavecs) == kept
    assert W.winfeavecs.shape[1:] == (6, 1)
    # the last window holds an alert and then padding only
    last_code, last_id = W.winfeavecs[-1, 0, 0], W.winfeavecs_orig_ids[-1, 0]
    assert last_code in range(1, n + 1) and last_id == "a%d" % (last_code - 1)
    np.testing.assert_array_equal(W.winfeavecs[-1, 1:, 0], [5] * 5)
    assert W.winfeavecs_orig_ids[-1, 1:].tolist() == ["-1"] * 5


# ---------------------------------------------------------------- the tool


def test_help_and_usage(capsys):
    rc, out, _ = _run(capsys, "--help")
    assert rc == 0 and "Extract windowed features from Mirrag json file list." in out
    helps = {a.dest: a.help for a in fm.build_parser()._actions}
    assert helps["constraints"] == ('Comma-separated list of fieldname:substring pairs, e.g., "datacenter:tov03"'
                                    "to be used to filter alerts. Multiple fields are AND-connected.")
    assert helps["rdevtest"].endswith('e.g., "0.2,0.2"')
    rc, _, err = _run(capsys, "-i", "x")
    assert rc == 2 and "required" in err


def test_feature_file_end_to_end(alert_set, tmp_path, capsys):
    d, fof, alerts = alert_set
    out = str(tmp_path / "out.h5")
    rc, text, err = _run(capsys, *_base(fof, out, "-C", "datacenter:dc1", "-r", "0.2,0.2"))
    assert rc == 0, err
    lines = text.splitlines()
    assert lines[0] == "INFO: Got 2 input files to read from."
    assert lines[1] == "INFO: Read 200 alerts from " + str(d / "part1.json")
    assert "INFO: Total alerts: 360" in lines and "INFO: User-supplied constraints: {'datacenter': 'dc1'}" in lines
    assert "INFO: Ratio dev=0.200000 / test=0.200000" in lines
    assert lines[-1] == "INFO: New data saved in " + out + " (keys=" + KEYS + ")"
    with h5py.File(out, "r") as f:
        names = set(f.keys())
        assert names == set(KEYS.split(","))
        X = f["X_train"][()]
        assert X.dtype == np.int64 and X.ndim == 3 and X.shape[1] == 4
        np.testing.assert_array_equal(f["Y_train"][()], X)
        n = X.shape[0] + f["X_dev"].shape[0] + f["X_test"].shape[0]
        assert f["X_test"].shape[0] == int(0.2 * n) and f["X_dev"].shape[0] == int(0.2 * n)
        descr = json.loads(f["X_train_descr"][()])
        ids = pickle.loads(f["testset_info"][()].tobytes())
        np.testing.assert_array_equal(f["testset_simid"][()], np.arange(n - ids.shape[0], n))
    # v4 fields: event, severity, five resource parts; severity was below the count floor (empty
    # dictionary): its null code has width 1, widened to 2 for the padding code
    assert [k for k, _ in descr] == ["discrete"] * 7 and descr[1] == ["discrete", 2]
    assert ids.shape[1] == 4
    dc1 = {a["id"] for a in alerts if a["datacenter"] == "dc1"}
    assert set(ids.ravel()) - {"-1"} <= dc1
    with open(out + ".dicts.json") as fh:
        assert json.load(fh)["severity"] == {}
    assert not [p for p in os.listdir(tmp_path) if p.endswith(".tmp")]


@pytest.mark.parametrize("timeres", ["0.01", "0.001", "0.1"])
def test_fine_resolutions_at_epoch_stamps_keep_every_alert(alert_set, tmp_path, capsys, timeres):
    # the alerts' stamps lie after 1.7e9: grid steps of a hundredth of a second and finer place every
    # alert on a point of its own, and no stamp falls past the grid
    _, fof, alerts = alert_set
    out = str(tmp_path / "out.h5")
    rc, _, err = _run(capsys, "-i", fof, "-o", out, "-t", timeres, "-win", "4", "-v", "v4", "-s")
    assert rc == 0, err
    with h5py.File(out, "r") as f:
        ids = [pickle.loads(f[k][()].tobytes()) for k in ("trainset_info", "devset_info", "testset_info")]
    assert set(np.concatenate([i.ravel() for i in ids])) - {"-1"} == {a["id"] for a in alerts}


def test_loaded_dicts_and_silent_run(alert_set, tmp_path, capsys):
    d, fof, _ = alert_set
    first = str(tmp_path / "a.h5")
    assert fm.main(_base(fof, first, "-s")) == 0
    text = capsys.readouterr().out
    assert "INFO: Got" not in text and "INFO: Read 200 alerts" in text and "INFO: Saving..." in text
    second = str(tmp_path / "b.h5")
    rc, text, err = _run(capsys, *_base(fof, second, "-LD", first + ".dicts.json", "-owin", "6"))
    assert rc == 0, err
    assert "INFO: Setting the output window length to 6" in text and "WARN: -owin is not used" in text
    assert not os.path.exists(second + ".dicts.json")
    with h5py.File(first, "r") as f1, h5py.File(second, "r") as f2:
        np.testing.assert_array_equal(f1["X_train"][()], f2["X_train"][()])
        assert f2["X_train"].shape[1] == 4  # windows are cut with -win


def test_v1_run_completes(tmp_path, capsys):
    alerts = []
    for i, a in enumerate(make_alerts(40)):
        alerts.append({"id": a["id"], "service": a["service"], "resource": a["resource"], "event": a["event"],
                       "text": a["text"], "lastReceiveTime": "2026-01-01T00:%02d:%02dZ" % (i // 2, 30 * (i % 2))})
    fof = write_fof(tmp_path / "fof", [write_json(tmp_path / "v1.json", alerts[::-1])])
    out = str(tmp_path / "v1.h5")
    rc, _, err = _run(capsys, "-i", fof, "-o", out, "-t", "30", "-win", "3", "-v", "v1", "-s")
    assert rc == 0, err
    with h5py.File(out, "r") as f:
        ids = pickle.loads(f["trainset_info"][()].tobytes())
    assert ids[0, 0] == "a0"  # sorted by the parsed text time


@pytest.mark.parametrize("extra, text", [
    (["-r", "0.1,0"], "-r gives no test window"),
    (["-r", "0.1"], "-r expects 2 comma-separated numbers"),
    (["-v", "v5"], "unknown input format"),
    (["-LD", "/nonexistent/d.json"], "ERROR: loading dicts requested but file /nonexistent/d.json does not exist."),
])
def test_failures_leave_no_feature_file(alert_set, tmp_path, capsys, extra, text):
    _, fof, _ = alert_set
    out = str(tmp_path / "bad.h5")
    rc, _, err = _run(capsys, *(_base(fof, out) + extra))
    assert rc == 1 and text in err
    assert not os.path.exists(out)
    # a failed run leaves no dicts file either
    assert os.listdir(tmp_path) == []


def _without(field, at=None):
    """Alert records with ``field`` removed from every record (or from record ``at`` only)."""
    def change(alerts):
        return [{k: v for k, v in a.items() if k != field or (at is not None and i != at)}
                for i, a in enumerate(alerts)]
    return change


def _set(field, value):
    return lambda alerts: [dict(a, **{field: value}) for a in alerts]


@pytest.mark.parametrize("change, extra, exc, line", [
    (_without("text"), [], KeyError, "alert 'a0' (record 1 of 60) has no field 'text', which format v4 reads"),
    (_without("id"), [], KeyError, "alert record 1 of 60 has no field 'id', which format v4 reads"),
    (_set("service", []), [], IndexError,
     "alert 'a0' (record 1 of 60) has an empty 'service' list, whose first entry format v4 reads"),
    # the dictionaries loaded: the record is refused by the encoding itself
    (_without("resource"), ["-LD"], AssertionError,
     "alert 'a0' (record 1 of 60) has no field 'resource', which format v4 reads"),
    (_without("lastReceiveTime", at=41), [], KeyError, "alert 'a41' has no time field 'lastReceiveTime'"),
    (lambda alerts: alerts[:41] + [dict(alerts[41], lastReceiveTime={})] + alerts[42:], [], KeyError,
     "alert 'a41' has a time field 'lastReceiveTime' without an epoch_time"),
    (_without("region", at=50), ["-C", "region:eu"], KeyError,
     "alert 'a50' (record 51 of 60) has no field 'region', which the constraint region:eu tests"),
], ids=["no-text", "no-id", "empty-service", "no-resource-loaded-dicts", "no-time-field", "no-epoch-time",
        "no-constraint-field"])
def test_a_record_without_a_field_is_refused_in_one_line(feature_files, tmp_path, change, extra, exc, line):
    fof = write_fof(tmp_path / "fof.txt", [write_json(tmp_path / "a.json", change(make_alerts(60)))])
    if extra == ["-LD"]:
        extra = ["-LD", feature_files[1] + ".dicts.json"]
    argv = _base(fof, str(tmp_path / "out.h5"), "-s", *extra)
    # the stage keeps the class its callers catch
    with pytest.raises(exc):
        fm.run(fm.build_parser().parse_args(argv))
    script = os.path.join(os.path.dirname(sys.executable), "fallowmere")
    done = subprocess.run([script] + argv, capture_output=True, text=True, timeout=300)
    assert done.returncode == 1
    assert done.stderr == "fallowmere: ERROR: " + line + "\n"
    assert sorted(os.listdir(tmp_path)) == ["a.json", "fof.txt"]


def test_input_list_and_alert_pickles(tmp_path, capsys):
    alerts = make_alerts(3)
    with open(tmp_path / "a.pkl", "wb") as fh:
        pickle.dump(alerts[:2], fh)
    names = [str(tmp_path / "a.pkl"), write_json(tmp_path / "b.json", alerts[2:])]
    fof = write_fof(tmp_path / "fof", names)
    assert fm.read_file_of_files(fof) == names
    assert fm.read_alert_files(names) == alerts
    assert capsys.readouterr().out.splitlines() == ["INFO: Read 2 alerts from " + names[0],
                                                    "INFO: Read 1 alerts from " + names[1]]
    with open(tmp_path / "f2", "w") as fh:
        fh.write("x.json\n\ny.json")
    assert fm.read_file_of_files(str(tmp_path / "f2")) == ["x.json", "", "y.json"]
    for bad in ("", "x.JSON", "x.json "):
        with pytest.raises(ValueError, match="ERROR: donno how to handle this file type: "):
            fm.read_alert_files([bad])


def test_alert_pickle_with_foreign_globals_is_refused(tmp_path):
    path = tmp_path / "evil.pkl"
    with open(path, "wb") as fh:
        pickle.dump([{"id": "a", "when": os.getcwd}], fh)
    with pytest.raises(pickle.UnpicklingError):
        fm.read_alert_files([str(path)])


def test_obsolete_pickled_dicts_are_read(alert_set, tmp_path, capsys):
    _, fof, _ = alert_set
    first = str(tmp_path / "a.h5")
    assert fm.main(_base(fof, first, "-s")) == 0
    with open(first + ".dicts.json") as fh:
        dicts = json.load(fh)
    with open(tmp_path / "old.pkl", "wb") as fh:
        pickle.dump(dicts, fh)
    second = str(tmp_path / "b.h5")
    rc, text, err = _run(capsys, *_base(fof, second, "-LD", str(tmp_path / "old.pkl")))
    assert rc == 0, err
    assert "WARN: Pickle encoder dict format is obsolete!" in text
    with h5py.File(first, "r") as f1, h5py.File(second, "r") as f2:
        np.testing.assert_array_equal(f1["X_test"][()], f2["X_test"][()])


# a run stopped between the two renames that put the feature file and its dicts file in place;
# the child's SIGINT disposition is set here, not inherited: a suite started as a background job
# (or under nohup) runs with SIGINT ignored, and its children would inherit that
_STOPPED_RUN = """
import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_IGN if sys.argv[2] == "ignored" else signal.default_int_handler)
import quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.fallowmere as fm
fm._critical_step = lambda: os.kill(os.getpid(), int(sys.argv[1]))
sys.exit(fm.main(sys.argv[3:]))
"""


@pytest.mark.parametrize("sig, sigint", [(signal.SIGTERM, "handled"), (signal.SIGINT, "handled"),
                                         (signal.SIGINT, "ignored"), (signal.SIGKILL, "handled")],
                         ids=["SIGTERM", "SIGINT", "SIGINT-ignored", "SIGKILL"])
def test_a_run_stopped_between_the_renames(alert_set, tmp_path, capsys, sig, sigint):
    _, fof, _ = alert_set
    out = str(tmp_path / "out.h5")
    # an earlier run on other alerts (their event dictionary above the count floor)
    old_fof = write_fof(tmp_path / "old.fof", [write_json(tmp_path / "old.json", make_alerts(2000, seed=7))])
    assert fm.main(_base(old_fof, out, "-s")) == 0
    with open(out + ".dicts.json", "rb") as fh:
        old_dicts = fh.read()
    proc = subprocess.run([sys.executable, "-c", _STOPPED_RUN, str(int(sig)), sigint] + _base(fof, out, "-s"),
                          capture_output=True, text=True, timeout=300)
    with h5py.File(out, "r") as f:
        stored = f.attrs["dicts_sha256"].decode()
    with open(out + ".dicts.json", "rb") as fh:
        dicts = fh.read()
    # the new feature file is in place in every case
    assert stored != hashlib.sha256(old_dicts).hexdigest()
    names = sorted(os.listdir(tmp_path))
    left = [n for n in names if n.startswith(".")]
    assert [n for n in names if n not in left] == ["old.fof", "old.json", "out.h5", "out.h5.dicts.json"]
    caskivel_argv = ["-packdir", str(tmp_path / "pkg"), "-feafn", out, "-modelfn", str(tmp_path / "old"),
                     "-num_layers", "1", "-cell_size", "8", "-l2_weight", "0", "-encoder_version", "v4",
                     "-time_resolution", "60", "-dicts_fn", out + ".dicts.json", "-timefield", "lastReceiveTime"]
    if sig == signal.SIGKILL:
        # nothing holds a kill back: the old dicts file stays, and the reader of the pair refuses it
        assert proc.returncode == -sig and dicts == old_dicts
        # the killed writer's new dicts file is left as its temporary (the next write removes it)
        assert len(left) == 1 and left[0].startswith(".out.h5.dicts.json.") and left[0].endswith(".tmp")
        assert caskivel.main(caskivel_argv) == 1
        assert "is not the one the feature file" in capsys.readouterr().err
    else:
        # held back until both are in place, then the run ends as stopped by the signal; an ignored
        # SIGINT stops nothing, and the run ends as a whole one
        expected = 0 if sigint == "ignored" else {signal.SIGTERM: 128 + sig, signal.SIGINT: -sig}[sig]
        assert proc.returncode == expected, proc.stderr
        assert dicts != old_dicts and stored == hashlib.sha256(dicts).hexdigest() and left == []
        assert caskivel.main(caskivel_argv) == 1
        # the pair is accepted: the packager goes on to the checkpoint
        assert "has no index file" in capsys.readouterr().err
