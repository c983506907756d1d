import io
import json
import os
import pathlib
import pickle

import numpy as np
import pytest

import quorin_ts_zove.deps.orlu.ml.causal_modeling.examples.public_cloud_IA_pipeline.carnivel as carnivel
from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.wenvarre import InputAdapterRawToEncoded

A = carnivel.appAdapterMirragFeatures


def _alert(i, **kw):
    a = {"id": "a%d" % i, "region": "eu", "datacenter": "dc1", "service": ["svc"], "event": "ev%d" % (i % 2),
         "severity": "major", "resource": "host.nic.port", "text": "link down"}
    a.update(kw)
    return a


def _md(timedelta=False):
    md = {"region": {"eu": 0}, "datacenter": {"dc1": 0, "dc2": 1}, "service": {"svc": 0},
          "event": {"ev0": 0, "ev1": 1}, "severity": {"major": 0, "minor": 1}}
    if timedelta:
        md["timedelta"] = {"5": 0}
    md["resource"] = [{"hos": 0, "ab": 1}, {"nic": 0, "cdef": 1, "": 2}, {"nic": 0, "cde": 1, "": 2},
                      {"port": 0}, {"por": 0}]
    md["text"] = {"link down": 0}
    return md


# ---------------------------------------------------------------------------------------------
# construction, helpers


def test_class_frame_and_constructor():
    assert issubclass(A, InputAdapterRawToEncoded)
    enc = A("v4", False, None, 1, 2, foo=3)
    assert enc.feature_version == "v4" and enc.verbose is False and enc.encoder_dicts is None
    assert list(enc.version_to_func_map) == ["v4", "v3", "v2", "v1"]
    assert enc.version_to_func_map["v3"] is A.encode_one_mirrag_alert_v3
    assert A().feature_version == "v4" and A().verbose_prefix == "appAdapterMirragFeatures"
    md = _md()
    assert A(encoder_dicts=md).get_encoder_params() is md


@pytest.mark.parametrize("version", ["v5", "V4", None])
def test_unsupported_version(version):
    with pytest.raises(ValueError) as e:
        A(version)
    assert str(e.value) == ("ERROR: requested feature version " + str(version)
                            + " is not supported (supported versions: v4,v3,v2,v1)")


@pytest.mark.parametrize("text,tokens", [
    ("disk 3 of node7 failed", ["disk", "$NUM", "of", "$NUM", "failed"]),
    ("link down on eth", ["link", "down", "on", "eth"]),
    ("code 404 abc12 x\u00b2 \u00bd", ["code", "$NUM", "$NUM", "$NUM", "\u00bd"]),
])
def test_my_tokenize(text, tokens):
    assert A.my_tokenize(text) == tokens


@pytest.mark.parametrize("entry,d,code", [("x", {}, 0), ("b", {"a": 0, "b": 1}, 1), ("c", {"a": 0, "b": 1}, 2),
                                          (5, {"5": 0}, 1), ("A", {"a": 0}, 1)])
def test_encode_via_dict(entry, d, code):
    assert A.encode_via_dict(entry, d) == code


# ---------------------------------------------------------------------------------------------
# capped dictionaries


@pytest.mark.parametrize("values,floor,expected", [
    (["b", "a", "a", "b", "c"], 0, {"b": 0, "a": 1, "c": 2}),
    (["b", "a", "a", "b", "c"], 1, {"b": 0, "a": 1}),
    (["x", "y", "y", "y"], 2, {"y": 0}),
    (["x", "y", "y", "y"], 3, {}),
    ([], 0, {}),
])
def test_generate_capped_dict(values, floor, expected, capsys):
    d = A.generate_capped_dict(values, floor)
    assert d == expected and list(d.values()) == list(range(len(d)))
    assert capsys.readouterr().out == "INFO: generate_capped_dict: created a dict with %d entries\n" % len(d)
    with pytest.raises(AssertionError):
        A.generate_capped_dict(values, -1)


def _train(n=12, **kw):
    return [_alert(i, **kw) for i in range(n)]


@pytest.mark.parametrize("version,verbose,keys,n_lines", [
    ("v1", True, ["service", "event", "resource", "text"], 9),
    ("v1", False, ["service", "event", "resource", "text"], 2),
    ("v2", True, ["region", "datacenter", "service", "event", "severity", "resource", "text"], 12),
    ("v4", False, ["region", "datacenter", "service", "event", "severity", "resource", "text"], 0),
])
def test_generate_lookup_dicts_structure(version, verbose, keys, n_lines, capsys):
    md = A.generate_lookup_dicts(_train(), encoder_version=version, count_floor=3, verbose=verbose)
    assert list(md) == keys
    assert len(capsys.readouterr().out.splitlines()) == n_lines
    assert md["resource"] == [{"hos": 0}, {"nic": 0}, {"nic": 0}, {"port": 0}, {"por": 0}]
    assert md["event"] == {"ev0": 0, "ev1": 1}
    assert md["text"] == {"link down": 0}
    if version != "v1":
        assert md["region"] == {"eu": 0} and md["service"] == {"svc": 0}


def test_generate_lookup_dicts_details(capsys):
    recs = _train(12, timedelta=5) + [_alert(99, resource="abcd", text="a " * 40, timedelta=5)] * 11
    md = A.generate_lookup_dicts(recs, encoder_version="v3", count_floor=20, verbose=True)
    assert len(capsys.readouterr().out.splitlines()) == 14
    # timedelta comes from the first record; its floor is 1; only region..severity use count_floor
    assert list(md)[5] == "timedelta" and md["timedelta"] == {5: 0}
    assert md["region"] == {"eu": 0} and md["datacenter"] == {"dc1": 0} and md["severity"] == {"major": 0}
    assert md["event"] == {"ev1": 0, "ev0": 1}
    assert md["resource"][0] == {"hos": 0, "abc": 1} and md["resource"][1] == {"nic": 0}
    assert md["text"] == {"link down": 0, ("a " * 15)[:30]: 1}
    # a later record without the first record's timedelta
    with pytest.raises(KeyError):
        A.generate_lookup_dicts(_train(2, timedelta=1) + [_alert(5)], "v2", verbose=False)
    # timedelta in later records only is ignored
    assert "timedelta" not in A.generate_lookup_dicts([_alert(0)] + _train(2, timedelta=1), "v2", verbose=False)
    assert A.generate_lookup_dicts(recs, "v2", 20, False) == md


@pytest.mark.parametrize("version,alerts,exc", [
    ("V2", _train(2), ValueError), ("v5", _train(2), ValueError),
    ("v2", [], IndexError), ("v1", [{"service": ["s"], "event": "e"}], KeyError),
])
def test_generate_lookup_dicts_errors(version, alerts, exc):
    with pytest.raises(exc) as e:
        A.generate_lookup_dicts(alerts, version, verbose=False)
    if exc is ValueError:
        assert str(e.value) == "ERROR: unsupported encoder format " + version
    assert A.generate_lookup_dicts([], "v1", verbose=False)["resource"] == [{}] * 5


def _plain_counts(alerts):
    # the resource and text dictionaries counted record by record, as their definition reads
    n = carnivel.RESOURCEFIELD_TAKE_NCHARS
    ch = [[], [], [], [], []]
    for a in alerts:
        parts = a["resource"].split(".")
        ch[0].append(parts[0][:n])
        for j, part in enumerate(parts[1:3]):
            ch[1 + 2 * j].append(part)
            ch[2 + 2 * j].append(part[:n])
    texts = [" ".join(A.my_tokenize(a["text"]))[:30] for a in alerts]
    return ([A.generate_capped_dict(v, 5, verbose=False) for v in ch],
            A.generate_capped_dict(texts, 10, verbose=False))


def test_lookup_dicts_equal_the_record_by_record_count():
    # many repeated resources and texts, ties between values first seen at different records
    alerts = _varied(2000, seed=3) + [_alert(9000 + i, resource=r, text=t, timedelta="0") for i, (r, t) in enumerate(
        [("zz.top.x", "Disk full. Node 3 down."), ("ab", "Disk full. Node 4 down."), ("zz.top", "a " * 40)] * 12)]
    md = A.generate_lookup_dicts(alerts, "v2", verbose=False)
    resource, text = _plain_counts(alerts)
    assert md["resource"] == resource and md["text"] == text
    assert [list(d) for d in md["resource"]] == [list(d) for d in resource] and list(md["text"]) == list(text)


@pytest.mark.parametrize("change, exc", [
    ({"resource": ["a.b"]}, AttributeError), ({"resource": 5}, AttributeError),
    ({"text": ["Disk full."]}, (TypeError, AttributeError)), ({"text": None}, (TypeError, AttributeError)),
])
def test_lookup_dicts_fail_at_the_bad_record(change, exc):
    alerts = _varied(60)
    alerts[41].update(change)
    with pytest.raises(exc):
        A.generate_lookup_dicts(alerts, "v4", verbose=False)


# ---------------------------------------------------------------------------------------------
# record encoders

V4 = A.encode_one_mirrag_alert_v4
V3 = A.encode_one_mirrag_alert_v3
V2 = A.encode_one_mirrag_alert_v2
V1 = A.encode_one_mirrag_alert_v1


@pytest.mark.parametrize("resource,v4_res,v3_res", [
    ("host.nic.port", [0, 0, 0, 0, 0], [0, 0, 0]),
    ("host.nic.port.extra", [0, 0, 0, 0, 0], [0, 0, 0]),
    ("abcdef", [2, 3, 3, 1, 1], [2, 3, 3]),
    ("ab.cdef", [1, 1, 1, 1, 1], [1, 1, 1]),
    ("a..b", [2, 2, 2, 1, 1], [2, 2, 2]),
    ("", [2, 3, 3, 1, 1], [2, 3, 3]),
])
def test_resource_codes(resource, v4_res, v3_res):
    md = _md()
    alert = _alert(1, resource=resource)
    codes, descr = V4(alert, md, generate_descr=True)
    assert codes == [1, 0] + v4_res
    assert descr == [("discrete", 3), ("discrete", 3), ("discrete", 3), ("discrete", 4), ("discrete", 4),
                     ("discrete", 2), ("discrete", 2)]
    assert V4(alert, md) == codes
    codes3, descr3 = V3(alert, md, None, 1)
    assert codes3 == [1] + v3_res and descr3 == [descr[0]] + descr[2:5]
    assert V2(alert, md)[5:10] == v4_res and V1(alert, md)[1:6] == v4_res


@pytest.mark.parametrize("flag,tuple_expected", [(1, True), ("x", True), (0, False), (None, False), ("", False)])
def test_generate_descr_truth(flag, tuple_expected):
    out = V4(_alert(0), _md(), generate_descr=flag)
    assert isinstance(out, tuple) is tuple_expected


def test_v4_v3_values_exact_and_failures():
    md = _md()
    assert V4(_alert(0, severity=5, event="nope"), md)[:2] == [2, 2]
    assert V3({"event": "ev0", "resource": "x"}, md) == [0, 2, 3, 3]
    with pytest.raises(RuntimeError, match=r"^ERROR: the key 'severity' \(needed for format v4\) not found"
                                           r" in the alert object$"):
        V4({"event": "ev0", "resource": "x"}, md)
    with pytest.raises(RuntimeError, match=r"'event' \(needed for format v3\)"):
        V3({"resource": "x"}, md)
    md_v1 = {k: v for k, v in md.items() if k != "severity"}
    assert V3(_alert(0), md_v1) == [0, 0, 0, 0]
    with pytest.raises(KeyError):
        V4(_alert(0), md_v1)
    assert V4(_alert(0), dict(md, severity={}))[1] == 0  # empty dictionary: the null code
    assert V3(_alert(0), dict(md, severity={})) == [0, 0, 0, 0]
    for n in (4, 6):
        for enc in (V1, V2, V3, V4):
            with pytest.raises(AssertionError):
                enc(_alert(0), dict(md, resource=[{}] * n))
    with pytest.raises(AssertionError):
        V4({"event": "ev0", "severity": "major"}, md)
    with pytest.raises(AttributeError):
        V4(_alert(0, resource=3), md)
    with pytest.raises(KeyError):
        V3(_alert(0), {k: v for k, v in md.items() if k != "resource"})


def test_v1_v2_codes():
    md = _md()
    long_text = "alpha beta gamma delta epsilon zeta"
    md["text"] = {long_text[:30]: 0, "link down": 1}
    alert = _alert(1, text=long_text)
    codes, descr = V1(alert, md, generate_descr=True)
    assert codes == [0, 0, 0, 0, 0, 0, 1, 0]
    assert descr[0] == ("discrete", 2) and descr[6] == ("discrete", 3) and descr[7] == ("discrete", 3)
    assert V1(_alert(1, text="link 7 down"), md)[7] == 2
    seen = []
    V1(alert, md, text_preproc_fct=lambda s: seen.append(s) or ["link", "down"])
    assert seen == [long_text]
    codes2, descr2 = V2(_alert(0, datacenter="dc2", timedelta=5), md, generate_descr=True)
    assert codes2 == [0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1] and len(descr2) == 11
    md_td = _md(timedelta=True)
    codes2, descr2 = V2(_alert(0, timedelta="5"), md_td, generate_descr=True)
    assert len(codes2) == 12 and codes2[5] == 0 and descr2[5] == ("discrete", 2)
    assert V2(_alert(0, timedelta=5), md_td)[5] == 1


@pytest.mark.parametrize("enc,alert,md_change,exc,match", [
    (V2, _alert(0), {"timedelta": {"5": 0}}, RuntimeError, r"'timedelta' \(needed for format v2\)"),
    (V2, {k: v for k, v in _alert(0).items() if k != "region"}, {}, RuntimeError, "'region'"),
    (V2, {k: v for k, v in _alert(0).items() if k != "resource"}, {}, AssertionError, None),
    (V1, {k: v for k, v in _alert(0).items() if k != "event"}, {}, AssertionError, None),
    (V1, _alert(0, service=[]), {}, IndexError, None),
])
def test_v1_v2_failures(enc, alert, md_change, exc, match):
    with pytest.raises(exc, match=match):
        enc(alert, dict(_md(), **md_change))


# ---------------------------------------------------------------------------------------------
# fit / encode


@pytest.mark.parametrize("version,width", [("v4", 7), ("v3", 4), ("v2", 11), ("v1", 8)])
def test_fit_and_encode(version, width, capsys):
    enc = A(version, verbose=False)
    md = enc.fit(_train(201))
    assert enc.get_encoder_params() is md
    fea, ids, descr = enc.encode(_train(3))
    assert capsys.readouterr().out.count("original alerts") == 0
    assert fea.dtype == np.int64 and fea.shape == (3, width)
    assert list(ids) == ["a0", "a1", "a2"] and len(descr) == width
    assert all(isinstance(d, tuple) and d[0] == "discrete" for d in descr)
    assert (fea < np.array([d[1] for d in descr])).all()
    one, _, _ = enc.encode([_alert(1)])
    assert one.shape == (1, width)
    if version in ("v2", "v4"):
        # with the default floor of 200 a dozen alerts leave the severity dictionary empty:
        # every severity then gets the null code 0 of a width-1 field
        enc.fit(_train(12))
        assert enc.get_encoder_params()["severity"] == {}
        fea, _, descr = enc.encode(_train(2))
        sev = (1 if version == "v4" else 4)
        assert descr[sev] == ("discrete", 1) and (fea[:, sev] == 0).all()


def _varied(n, seed=0):
    # repeated and unseen values, short and long resource paths, numeric look-alikes, texts
    rng = np.random.default_rng(seed)
    out = []
    for i in range(n):
        k = int(rng.integers(0, 40))
        out.append(_alert(i, region=["eu", "us", 1][k % 3], datacenter="dc%d" % (k % 3), service=["svc", "x%d" % k],
                          event=["ev0", "ev1", "ev9", 1.0][k % 4], severity=["major", "minor"][k % 2],
                          resource=["host.nic.port", "ab", "ab.cdef", "hosx.nic.portx.y", "..."][k % 5],
                          text=["link down", "link %d down" % k, "Link down"][k % 3], timedelta=str(k % 6)))
    return out


@pytest.mark.parametrize("version", ["v1", "v2", "v3", "v4"])
@pytest.mark.parametrize("timedelta", [False, True])
def test_batch_codes_are_those_of_the_alert_encoder(version, timedelta):
    enc = A(version, verbose=False, encoder_dicts=_md(timedelta))
    func = getattr(A, "encode_one_mirrag_alert_" + version)
    alerts = _varied(300)
    fea, ids, descr = enc.encode(alerts)
    expected = [func(a, enc.encoder_dicts, text_preproc_fct=A.my_tokenize) for a in alerts]
    np.testing.assert_array_equal(fea, np.asarray(expected, dtype=np.int64))
    assert fea.dtype == np.int64 and ids.tolist() == ["a%d" % i for i in range(300)]
    assert descr == func(alerts[0], enc.encoder_dicts, text_preproc_fct=A.my_tokenize, generate_descr=True)[1]


@pytest.mark.parametrize("version, change, exc, match", [
    ("v4", {"severity": None}, RuntimeError, "'severity' .* not found"),
    ("v3", {"resource": None}, AssertionError, ""),
    ("v2", {"timedelta": None}, RuntimeError, "'timedelta' .* not found"),
    ("v1", {"event": ["ev0"]}, TypeError, "unhashable"),
    ("v4", {"id": None}, KeyError, "id"),
])
def test_batch_refusals_are_those_of_the_alert_encoder(version, change, exc, match):
    # one bad alert late in the batch: the error is the alert encoder's own for that alert
    enc = A(version, verbose=False, encoder_dicts=_md(True))
    alerts = _varied(50)
    for key, value in change.items():
        if value is None:
            del alerts[37][key]
        else:
            alerts[37][key] = value
    with pytest.raises(exc, match=match):
        enc.encode(alerts)


def test_batch_encodes_each_distinct_alert_once(monkeypatch):
    original = A.encode_one_mirrag_alert_v4
    seen = []

    def counted(alert, *args, **kwargs):
        seen.append(alert["id"])
        return original(alert, *args, **kwargs)

    monkeypatch.setattr(A, "encode_one_mirrag_alert_v4", staticmethod(counted))
    alerts = [_alert(i, event="ev%d" % (i % 3 % 2), resource=["host.nic.port", "ab"][i % 3 // 2]) for i in range(30)]
    fea, _, _ = A("v4", verbose=False, encoder_dicts=_md()).encode(alerts)
    # the descriptor from the first alert, then one call per distinct (event, severity, resource)
    assert sorted(seen[1:]) == ["a0", "a1", "a2"]
    np.testing.assert_array_equal(fea, [original(a, _md()) for a in alerts])


def test_replaced_format_function_is_called_for_every_alert():
    calls = []

    def codes(alert, master_dict, text_preproc_fct=None, generate_descr=False):
        calls.append(alert["id"])
        return ([0], [("discrete", 1)]) if generate_descr else [0]

    enc = A("v4", verbose=False, encoder_dicts=_md())
    enc.version_to_func_map["v4"] = codes
    enc.encode(_train(5))
    assert calls == ["a0", "a0", "a1", "a2", "a3", "a4"]


def test_encode_contract(capsys):
    class Sub(A):
        @staticmethod
        def my_tokenize(s):
            raise AssertionError("subclass tokenizer must not be used")

    enc = Sub("v1", verbose=True, encoder_dicts=_md())
    assert enc.verbose_prefix == "Sub"
    alerts = [_alert(i, uuid=10 + i) for i in range(12)]
    fea, ids, _ = enc.encode(alerts, id_field="uuid")
    assert capsys.readouterr().out == "Sub (INFO): Processed 12 original alerts\n"
    assert ids.tolist() == list(range(10, 22))
    with pytest.raises(KeyError):
        enc.encode(alerts, id_field="nope")
    for bad in (tuple(alerts), []):
        with pytest.raises(AssertionError):
            enc.encode(bad)
    with pytest.raises(TypeError):
        A(verbose=False).encode(alerts)
    enc.feature_version = "v9"
    with pytest.raises(KeyError):
        enc.encode(alerts)


# ---------------------------------------------------------------------------------------------
# dicts file


def test_save_load_path_round_trip(tmp_path, capsys):
    enc = A("v2", verbose=True, encoder_dicts=dict(_md(timedelta=True), text={"caf\u00e9 \U0001F600": 0}))
    path = str(tmp_path / "feat.csv.dicts.json")
    pathlib.Path(path).write_text("old content")
    enc.save(path)
    text = pathlib.Path(path).read_text()
    assert text == json.dumps(enc.encoder_dicts, indent=4) and text.isascii() and not text.endswith("\n")
    assert '\n    "region": {\n        "eu": 0\n    },' in text and "\\ud83d\\ude00" in text
    assert os.listdir(tmp_path) == ["feat.csv.dicts.json"]
    other = A("v2", verbose=True)
    capsys.readouterr()
    other.load(path)
    assert other.encoder_dicts == enc.encoder_dicts and capsys.readouterr().out == ""


def _same_dicts(a, b):
    # equal and with keys of the same types (5 == 5.0 == True would hide a changed key)
    def typed(md):
        return {f: ([[(type(k), k) for k in x] for x in d] if f == "resource" else [(type(k), k) for k in d])
                for f, d in md.items()}
    return a == b and typed(a) == typed(b)


@pytest.mark.parametrize("values", [
    [0, 1, 2, 0, 1, 2, 0, 1, 2, 0],             # time deltas as numbers
    [0, "0", 0, "0", 1, 1.5, 1.5, True, True],  # look-alikes of one text form, each its own code
    [None, None, "null", "null", -1, -1],
])
@pytest.mark.parametrize("to", ["path", "stream"])
def test_reloaded_encoder_encodes_as_the_fitted_one(tmp_path, values, to):
    alerts = [_alert(i, timedelta=v, severity=[2, "2"][i % 2]) for i, v in enumerate(values)]
    fitted = A("v2", verbose=False)
    fitted.fit(alerts)
    for key in ("timedelta", "severity"):
        fitted.encoder_dicts[key] = A.generate_capped_dict([a[key] for a in alerts], 0, verbose=False)
    probes = alerts + [_alert(99, timedelta=v, severity=v) for v in (0, "0", 1, "1", 1.0, 1.5, "1.5", True, "true",
                                                                      None, "null", -1, 2, "2")]
    reloaded = A("v2", verbose=False)
    if to == "path":
        path = str(tmp_path / "x.dicts.json")
        fitted.save(path)
        reloaded.load(path)
    else:
        buf = io.StringIO()
        fitted.save(buf)
        buf.seek(0)
        reloaded.load(buf)
    assert _same_dicts(reloaded.encoder_dicts, fitted.encoder_dicts)
    np.testing.assert_array_equal(reloaded.encode(probes)[0], fitted.encode(probes)[0])


def test_dicts_file_keeps_its_text_form(tmp_path):
    enc = A("v2", verbose=False, encoder_dicts=dict(_md(), timedelta={5: 0, 7: 1}))
    path = tmp_path / "x.dicts.json"
    enc.save(str(path))
    stored = json.loads(path.read_text())
    # the lookup dictionaries as readers of the plain master_dict know them, the typed keys beside
    assert stored["timedelta"] == {"5": 0, "7": 1} and stored["typed_keys"] == {"timedelta": [[5, 0], [7, 1]]}
    assert {k: v for k, v in stored.items() if k != "typed_keys"} == dict(_md(), timedelta={"5": 0, "7": 1})


def test_stored_text_keys_keep_their_meaning(tmp_path):
    # a file written before typed keys were kept: its text keys are read as they stand
    path = tmp_path / "old.dicts.json"
    path.write_text(json.dumps(dict(_md(), timedelta={"5": 0}), indent=4))
    enc = A("v2", verbose=False)
    enc.load(str(path))
    assert enc.encoder_dicts == dict(_md(), timedelta={"5": 0})
    assert V2(_alert(0, timedelta="5"), enc.encoder_dicts)[5] == 0
    assert V2(_alert(0, timedelta=5), enc.encoder_dicts)[5] == 1


@pytest.mark.parametrize("typed", [[[5, 0]], {"timedelta": "x"}, {"timedelta": [[5]]}, {"nofield": [[5, 0]]},
                                   {"resource": [[[5, 0]]]}])
def test_malformed_typed_keys_are_refused(typed):
    md = dict(_md(), timedelta={"5": 0}, typed_keys=typed)
    enc = A("v2", verbose=False, encoder_dicts={"keep": 1})
    with pytest.raises(ValueError, match="typed_keys"):
        enc.load(io.StringIO(json.dumps(md)))
    assert enc.encoder_dicts == {"keep": 1}


def test_save_failure_keeps_old_file(tmp_path):
    path = tmp_path / "x.dicts.json"
    path.write_text("{}")
    enc = A(verbose=False, encoder_dicts={("a", "b"): 1})
    with pytest.raises(TypeError):
        enc.save(str(path))
    assert path.read_text() == "{}" and os.listdir(tmp_path) == ["x.dicts.json"]


def test_stream_round_trip():
    enc = A(verbose=False, encoder_dicts=_md())
    buf = io.StringIO()
    enc.save(buf)
    assert not buf.closed
    buf.seek(0)
    other = A(verbose=False)
    other.load(buf)
    assert not buf.closed and other.encoder_dicts == _md()
    # anything JSON is stored unchecked; the encoder fails later
    other.load(io.StringIO("[1, 2]"))
    assert other.encoder_dicts == [1, 2]
    with pytest.raises(TypeError):
        other.encode([_alert(0)])


@pytest.mark.parametrize("verbose,out", [(True, "WARN: Pickle encoder dict format is obsolete!\n"), (False, "")])
def test_load_pickle_form(tmp_path, capsys, verbose, out):
    path = tmp_path / "dicts.pkl"
    path.write_bytes(pickle.dumps(_md()))
    enc = A(verbose=verbose)
    enc.load(str(path))
    assert enc.encoder_dicts == _md() and capsys.readouterr().out == out


def test_load_pickle_refuses_code(tmp_path):
    path = tmp_path / "dicts.pkl"
    path.write_bytes(pickle.dumps(os.system))
    enc = A(verbose=False, encoder_dicts=_md())
    with pytest.raises(pickle.UnpicklingError):
        enc.load(str(path))
    assert enc.encoder_dicts == _md()


def test_load_upper_case_json_takes_pickle_branch(tmp_path):
    path = tmp_path / "dicts.JSON"
    path.write_text(json.dumps(_md()))
    enc = A(verbose=False, encoder_dicts={"keep": 1})
    with pytest.raises((pickle.UnpicklingError, KeyError)):
        enc.load(str(path))
    assert enc.encoder_dicts == {"keep": 1}


@pytest.mark.parametrize("handle", [3, b"x.json", pathlib.Path("x.json")])
def test_unsupported_handles(handle):
    class Sub(A):
        pass

    with pytest.raises(RuntimeError) as e:
        Sub(verbose=False).save(handle)
    assert str(e.value) == "Sub (ERROR): Save request failed. Encoder parameters not set."
    enc = Sub(verbose=False, encoder_dicts=_md())
    for op in (enc.save, enc.load):
        with pytest.raises(ValueError) as e:
            op(handle)
        assert str(e.value) == "Sub (ERROR): unsupported handle type " + str(type(handle))


@pytest.mark.parametrize("enc,key,pos", [(V2, "severity", 4), (V1, "text", 7), (V4, "severity", 1)])
def test_empty_dictionary_gives_the_null_code(enc, key, pos):
    codes, descr = enc(_alert(0), dict(_md(), **{key: {}}), generate_descr=True)
    assert codes[pos] == 0 and descr[pos] == ("discrete", 1)
