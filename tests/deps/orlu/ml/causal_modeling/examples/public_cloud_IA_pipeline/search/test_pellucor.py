"""The alert-window search engine, its cache file and the cache builder command."""
import gc
import os
import pickle

import numpy as np
import pytest

from .conftest import PACKAGE_CONFIG, StandInEmbedder, make_search_alerts, write_json, write_package


# -- a plain per-window walk, written out from the rules of the scan ----------------------------


def plain_scan(engine, queries, window_len, ts, te, subsample_search=1):
    """Entries (distance per query, key, t1, t2) of a scan that calls the window finder and the MMD
    routine once per candidate, in walking order."""
    out = []
    for k in engine.emb_db:
        times = engine.db_time_array[k]
        n = len(times)
        step = subsample_search if n / subsample_search >= 10 else 1
        t1i = t2i = -1
        for ti in range(0, n, step):
            t = times[ti]
            if t == 0 or t - window_len < times[0]:
                continue
            if ts <= t - window_len <= te or ts <= t <= te:
                continue
            if t1i < 0:
                t1i, t2i = engine._find_window_from_scratch(times, t, window_len, engine.win_len_tol)
                if t1i is None or t2i is None:
                    t1i = t2i = -1
                    continue
            else:
                a, b = engine._find_window_from_scratch(times[t1i:ti + 1], t, window_len, engine.win_len_tol)
                if a is None or b is None:
                    continue
                a, b = a + t1i, b + t1i
                if a == t1i and b == t2i:
                    continue
                t1i, t2i = a, b
            if t2i - t1i < 2:
                continue
            d = engine._mmd_v2(list(queries), [engine.emb_db[k][t1i:t2i + 1]], engine.mmd_alphas)
            out.append((d[:, 0], k, times[t1i], times[t2i]))
    return out


def query_bounds(engine, time_of_interest, window_len):
    tsi, tei = engine._find_window_from_scratch(engine.sorted_query_alert_times, time_of_interest, window_len, None)
    return tsi, tei, engine.sorted_query_alert_times[tsi], engine.sorted_query_alert_times[tei]


# -- construction ---------------------------------------------------------------------------------


def test_both_cache_options_refused_before_anything_is_read(pellucor):
    with pytest.raises(ValueError, match=r"^ERROR: only one of the cache file options can be set at a time "
                                         r"\(input or output\)$"):
        pellucor.SearchAndRankWindowedEmbeddings({}, "/no/such/file.json", emb_database_output_cache_file="a",
                                                 emb_database_input_cache_file="b")


@pytest.mark.parametrize("version, ok", [("v1", False), ("V1", True), ("v3", True), (None, True)])
def test_mmd_library_version(make_engine, version, ok):
    if not ok:
        with pytest.raises(AttributeError, match="_mmd_v1"):
            make_engine(mmd_lib_version=version)
    else:
        e = make_engine(mmd_lib_version=version)
        assert e.mmd_distance_routine == type(e)._mmd_v2


def test_construction_state_and_shared_default_widths(make_engine, alert_file):
    a, b = make_engine(), make_engine()
    assert a.mmd_alphas is b.mmd_alphas and a.mmd_alphas == [0.1, 0.5]
    assert a.alerts_mastercopy == alert_file[1]
    assert a.alerts_for_db is not a.alerts_mastercopy
    assert a.static_embsrv is None and a.has_shown_warn is False and a.info_db is None
    assert a._encoding_func == a._get_embeddings


def test_embedder_gets_the_config_keys_it_names(make_engine, pellucor):
    make_engine()
    emb = StandInEmbedder.instances[-1]
    assert emb.cell_size == 8 and emb.timefield == "updateTime"
    kept = pellucor.SearchAndRankWindowedEmbeddings._filter_argdict(PACKAGE_CONFIG, StandInEmbedder)
    assert list(kept) == ["modelfn", "num_layers", "cell_size", "seq_length", "l2_weight", "fea_dim", "fea_descr",
                          "dicts_fn", "time_resolution", "timefield", "encoder_version"]
    with pytest.raises(TypeError):
        pellucor.SearchAndRankWindowedEmbeddings(dict(PACKAGE_CONFIG, verbose=True), "x.json")


@pytest.mark.parametrize("mode, encoding", [(None, "_get_embeddings"), (1, "_get_oh_encodings"),
                                            (3, "_get_embeddings"), ("2", "_get_embeddings")])
def test_operating_modes_without_static_config(make_engine, mode, encoding):
    e = make_engine(experimental_operating_mode=mode)
    assert e._encoding_func == getattr(e, encoding)


def test_unknown_mode_with_static_config(pellucor, alert_file, monkeypatch):
    built = []
    monkeypatch.setattr(pellucor, "RuntimeStaticAEServer", lambda **kw: built.append(kw) or object())
    with pytest.raises(ValueError, match=r"^ERROR: unknown experimental mode None$"):
        pellucor.SearchAndRankWindowedEmbeddings(dict(PACKAGE_CONFIG), alert_file[0], verbose=False,
                                                 experimental_static_emb_config={"modelfn": "m"})


@pytest.mark.parametrize("alerts", [
    make_search_alerts(1),
    [{"id": "x"}] + make_search_alerts(3),
    [{"id": "x", "updateTime": {"t": 1}}] + make_search_alerts(3),
])
def test_alert_file_checks(make_engine, tmp_path, alerts):
    with pytest.raises(AssertionError):
        make_engine(alertfn=write_json(tmp_path / "a.json", alerts))


def test_load_alerts_line(pellucor, tmp_path, capsys):
    fn = write_json(tmp_path / "three.json", make_search_alerts(3))
    assert len(pellucor.SearchAndRankWindowedEmbeddings._load_alerts(fn, True)) == 3
    assert capsys.readouterr().out == "INFO: Loaded 3 alerts from " + fn + "\n"


# -- the embedding database -----------------------------------------------------------------------


def test_partitions_by_staggered_filter(make_engine, alert_file):
    e = make_engine(staggered_filters=" datacenter:tov01,datacenter:tov02 ,datacenter:tov01")
    assert list(e.emb_db) == ["{'datacenter': 'tov01'}", "{'datacenter': 'tov02'}"]
    for k, dc in zip(e.emb_db, ["tov01", "tov02"]):
        part = e.alerts_for_db[k]
        assert [a["datacenter"] for a in part] == [dc] * 150
        assert e.emb_db[k].shape == (150, 8) and e.db_time_array[k].dtype == np.int64
        assert list(e.db_alertid_array[k]) == [a["id"] for a in part]
    # a blank after the colon stays in the value: nothing matches it, the partition is skipped
    assert make_engine(staggered_filters="datacenter: tov01").emb_db == {}


@pytest.mark.parametrize("filters", [None, "", "  "])
def test_one_partition_of_all_alerts(make_engine, filters):
    e = make_engine(staggered_filters=filters)
    assert list(e.emb_db) == ["{'__ALL__': None}"]
    assert e.emb_db["{'__ALL__': None}"].shape == (300, 8)


@pytest.mark.parametrize("n, kept", [(4, False), (5, True)])
def test_small_partitions_are_skipped(make_engine, tmp_path, capsys, n, kept):
    alerts = make_search_alerts(20, datacenters=("big",))
    for a in alerts[:n]:
        a["datacenter"] = "small"
    e = make_engine(alertfn=write_json(tmp_path / "a.json", alerts), staggered_filters="datacenter:small",
                    verbose=True)
    assert ("{'datacenter': 'small'}" in e.emb_db) is kept
    assert ("WARN: -- --> Partition size too small SKIPPING..." in capsys.readouterr().out) is not kept


@pytest.mark.parametrize("filters, error", [("datacenter:", AssertionError), (":tov01", AssertionError),
                                            ("datacenter", ValueError), ("a:b:c", ValueError)])
def test_bad_filter_pieces(make_engine, filters, error):
    with pytest.raises(error):
        make_engine(staggered_filters=filters)


def test_pca_projection_matches_scikit_learn(make_engine, alert_file):
    from sklearn.decomposition import PCA

    raw = make_engine()
    e = make_engine(pca_dim=3)
    stacked = raw.emb_db["{'__ALL__': None}"]
    ref = PCA(n_components=8).fit(stacked)
    assert e.emb_db["{'__ALL__': None}"].shape == (300, 3)
    np.testing.assert_allclose(e.emb_db["{'__ALL__': None}"], ref.transform(stacked)[:, :3], rtol=0, atol=1e-12)
    q, _, _ = e._get_embeddings(alert_file[1][:5])
    np.testing.assert_allclose(q, ref.transform(stacked[:5])[:, :3], rtol=0, atol=1e-12)


@pytest.mark.parametrize("pca_dim", [8, 0, -1])
def test_pca_dimension_refused(make_engine, pca_dim):
    with pytest.raises(AssertionError):
        make_engine(pca_dim=pca_dim)


def test_pca_without_any_database_vector(make_engine, tmp_path):
    # every partition too small: a StopIteration here would vanish inside map() or any iterator
    alerts = write_json(tmp_path / "a.json", make_search_alerts(6))
    with pytest.raises(ValueError, match="no database vector to fit the PCA projection on"):
        list(map(lambda _: make_engine(alertfn=alerts, staggered_filters="datacenter:tov01", pca_dim=2), [0]))


@pytest.mark.parametrize("n, refused", [(5, True), (7, True), (8, False)])
def test_pca_needs_as_many_database_vectors_as_the_width(make_engine, tmp_path, n, refused):
    # one stand-in vector per alert, of width 8: the fit keeps all 8 components
    alerts = write_json(tmp_path / "a.json", make_search_alerts(n))
    if refused:
        with pytest.raises(ValueError, match="^ERROR: the PCA projection needs at least 8 database vectors "
                                             r"\(the embedding width\); the database has %d$" % n):
            make_engine(alertfn=alerts, pca_dim=2)
    else:
        assert make_engine(alertfn=alerts, pca_dim=2).emb_db["{'__ALL__': None}"].shape == (8, 2)


def test_database_partitions_are_in_time_order(make_engine, tmp_path, alert_file):
    shuffled = list(alert_file[1])
    np.random.RandomState(3).shuffle(shuffled)
    e = make_engine(alertfn=write_json(tmp_path / "a.json", shuffled), staggered_filters="datacenter:tov01")
    ordered = make_engine(staggered_filters="datacenter:tov01")
    k = "{'datacenter': 'tov01'}"
    assert np.all(np.diff(e.db_time_array[k]) >= 0)
    assert [a["id"] for a in e.alerts_for_db[k]] == [a["id"] for a in ordered.alerts_for_db[k]]
    np.testing.assert_array_equal(e.emb_db[k], ordered.emb_db[k])
    toi = e.sorted_query_alert_times[150]
    assert e.search(toi, 1800, None)[0] == ordered.search(toi, 1800, None)[0]


# -- query constraints ----------------------------------------------------------------------------


def test_query_pool_constraints(make_engine, alert_file):
    e = make_engine()
    assert len(e.alerts_for_query) == 300
    assert np.all(np.diff(e.sorted_query_alert_times) >= 0)
    e._setup_query_constraints(" datacenter : tov01 ")
    assert {a["datacenter"] for a in e.alerts_for_query} == {"tov01"} and len(e.alerts_for_query) == 150
    e._setup_query_constraints("datacenter:tov01,datacenter:tov02")
    assert {a["datacenter"] for a in e.alerts_for_query} == {"tov02"}
    e._setup_query_constraints("datacenter:tov02,event:ev1")
    assert all(a["datacenter"] == "tov02" and a["event"] == "ev1" for a in e.alerts_for_query)
    assert len(e.sorted_query_alert_times) == len(e.alerts_for_query)
    with pytest.raises(ValueError, match=r"^ERROR: no alerts left after filtering! Check constraints\?$"):
        e._setup_query_constraints("datacenter:nowhere")
    assert e.alerts_for_query == [] and len(e.sorted_query_alert_times) == 0


def test_list_valued_fields_in_query_constraints_and_filters(make_engine, tmp_path):
    alerts = make_search_alerts(40)
    for i, a in enumerate(alerts):
        a["service"] = ["svc%d" % (i % 2), "shared"]
    e = make_engine(alertfn=write_json(tmp_path / "a.json", alerts), staggered_filters="service:svc0,service:svc1")
    assert list(e.emb_db) == ["{'service': 'svc0'}", "{'service': 'svc1'}"]
    e._setup_query_constraints("service:svc1")
    assert len(e.alerts_for_query) == 20 and all("svc1" in a["service"] for a in e.alerts_for_query)


@pytest.mark.parametrize("text, error", [("datacenter:", AssertionError), ("datacenter", ValueError),
                                         ("a:b:c", ValueError), ("", ValueError), ("datacenter:tov01,", ValueError)])
def test_query_constraints_refused(make_engine, text, error):
    e = make_engine()
    with pytest.raises(error):
        e._setup_query_constraints(text)


def test_query_pool_sort_is_stable(make_engine, tmp_path):
    alerts = make_search_alerts(6)
    alerts[3]["updateTime"]["epoch_time"] = alerts[1]["updateTime"]["epoch_time"]
    e = make_engine(alertfn=write_json(tmp_path / "a.json", alerts))
    ids = [a["id"] for a in e.alerts_for_query]
    assert ids.index("al1") + 1 == ids.index("al3")


# -- the cache file -------------------------------------------------------------------------------


def test_cache_round_trip(make_engine, alert_file, tmp_path):
    fn = str(tmp_path / "cache.pkl")
    with open(fn, "w") as fh:
        fh.write("old")
    first = make_engine(emb_database_output_cache_file=fn, pca_dim=4)
    with open(fn, "rb") as fh:
        data = pickle.load(fh)
    assert list(data) == ["emb_db", "pca", "db_alertid_array", "db_time_array", "alerts_for_db", "info_db",
                          "timeids_db", "pca_dim"]
    second = make_engine(emb_database_input_cache_file=fn, pca_dim=6, staggered_filters="datacenter:tov03")
    assert second.pca_dim == 4
    for k in first.emb_db:
        np.testing.assert_array_equal(second.emb_db[k], first.emb_db[k])
        np.testing.assert_array_equal(second.db_time_array[k], first.db_time_array[k])
        np.testing.assert_array_equal(second.db_alertid_array[k], first.db_alertid_array[k])
    assert second.alerts_for_db == first.alerts_for_db
    q = alert_file[1][10:20]
    np.testing.assert_array_equal(second._get_embeddings(q)[0], first._get_embeddings(q)[0])
    # a database built without projection leaves a later engine without one
    make_engine(emb_database_output_cache_file=fn)
    third = make_engine(emb_database_input_cache_file=fn, pca_dim=6)
    assert third.pca is None and third.pca_dim is None
    assert not [p for p in os.listdir(tmp_path) if p.endswith(".tmp")]


def test_cache_with_only_the_required_keys(make_engine, tmp_path):
    fn = str(tmp_path / "small.pkl")
    emb = {"k": np.zeros((5, 8))}
    with open(fn, "wb") as fh:
        pickle.dump({"emb_db": emb, "db_alertid_array": {"k": np.arange(5)}, "db_time_array": {"k": np.arange(5)}},
                    fh)
    e = make_engine(emb_database_input_cache_file=fn, pca_dim=3)
    assert list(e.emb_db) == ["k"] and e.pca is None and e.pca_dim == 3
    assert isinstance(e.alerts_for_db, list)
    with open(fn, "wb") as fh:
        pickle.dump({"emb_db": emb, "db_time_array": {}}, fh)
    with pytest.raises(AssertionError):
        make_engine(emb_database_input_cache_file=fn)


class _Payload:
    def __reduce__(self):
        return (os.system, ("true",))


def test_cache_file_is_read_without_running_code(make_engine, tmp_path):
    fn = str(tmp_path / "evil.pkl")
    with open(fn, "wb") as fh:
        pickle.dump({"emb_db": {}, "db_alertid_array": {}, "db_time_array": {}, "pca": _Payload()}, fh)
    with pytest.raises(pickle.UnpicklingError, match="refused"):
        make_engine(emb_database_input_cache_file=fn)


# -- window finder --------------------------------------------------------------------------------


def test_window_finder(make_engine, capsys):
    e = make_engine(verbose=True)
    capsys.readouterr()
    t = np.array([0, 10, 20, 30])
    assert e._find_window_from_scratch(t, 30, 25) == (0, 3)
    assert e._find_window_from_scratch(t, 30, 25, 0.1) == (None, None)
    assert e._find_window_from_scratch(t, 30, 25, 0.1) == (None, None)
    assert capsys.readouterr().out == ("INFO: failed to find window within tolerance of 10.0% ending at 30.. "
                                       "continuing (will not show repeated warnings).\n")
    assert e._find_window_from_scratch(t, 0, 25) == (None, None)
    assert e._find_window_from_scratch(np.array([0, -5, 3]), 3, 5, None) == (0, 2)
    with pytest.raises(RuntimeError, match=r"^ERROR: Alert ordering seems off\. time1=50\.000000 time0=100\.000000$"):
        e._find_window_from_scratch(np.array([100, 50, 60]), 60, 10)
    with pytest.raises(AssertionError):
        e._find_window_from_scratch(np.array([5]), 5, 1)
    assert capsys.readouterr().out == "you got a problem\n"
    with pytest.raises(AssertionError):
        e._find_window_from_scratch([0, 1, 2], 2, 1)


# -- search ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("subsample, filters", [(1, None), (3, "datacenter:tov01,datacenter:tov02")])
def test_search_equals_plain_per_window_scan(make_engine, alert_file, subsample, filters):
    e = make_engine(staggered_filters=filters)
    toi = alert_file[1][120]["updateTime"]["epoch_time"]
    res, info = e.search(toi, 600, None, subsample_search=subsample)
    tsi, tei, ts, te = query_bounds(e, toi, 600)
    assert info == {"all_window_alerts": [a["id"] for a in e.alerts_for_query[tsi:tei + 1]], "dropped_alert": None}
    query = e._encoding_func(e.alerts_for_query[tsi:tei + 1])[0]
    ref = plain_scan(e, [query], te - ts, ts, te, subsample)
    ref = sorted([(float(d[0]), k, int(a), int(b)) for d, k, a, b in ref], key=lambda x: x[0])
    assert len(res) == len(ref) > 20
    for got, want in zip(res, ref):
        assert got[1:] == want[1:]
        assert got[0] == pytest.approx(want[0], rel=1e-9, abs=1e-12)
        # no ranked window starts or ends inside the query span
        assert not (ts <= got[3] <= te)


def test_search_topk_and_drop(make_engine, alert_file):
    e = make_engine()
    toi = alert_file[1][120]["updateTime"]["epoch_time"]
    full, _ = e.search(toi, 600, None)
    for topk, n in [(0, len(full)), (-1, len(full)), (2, 2), (10 ** 6, len(full))]:
        assert e.search(toi, 600, None, topk=topk)[0] == full[:n]
    res, info = e.search(toi, 600, 0)
    assert info["dropped_alert"] == info["all_window_alerts"][0] and res
    with pytest.raises(ValueError):
        e.search(toi, 600, len(info["all_window_alerts"]))


def test_search_early_returns(make_engine, alert_file, capsys):
    e = make_engine()
    first = e.sorted_query_alert_times[0]
    assert e.search(first, 600, None) == ([], {})
    # three alerts: enough without a drop, too few with one
    t = e.sorted_query_alert_times
    toi, wl = t[150], t[150] - t[148]
    res, info = e.search(toi, wl, None, adapt_window_len=False)
    assert len(info["all_window_alerts"]) == 3
    capsys.readouterr()
    assert e.search(toi, wl, 0, adapt_window_len=False) == ([], {})
    assert capsys.readouterr().out == "WARN: Insufficient number of alerts found within the requested window (2)\n"
    for hits in ([], ["nothing"]):
        res, info = e.search(t[150], 600, None, alert_hit_list=hits)
        assert res == [] and list(info) == ["all_window_alerts"]
        assert "WARNING: none of the window alerts are hits...BAILING OUT as per option." in capsys.readouterr().out


# -- drop-each search -----------------------------------------------------------------------------


def test_drop_each_equals_search_per_drop(make_engine, alert_file):
    e = make_engine(staggered_filters="datacenter:tov01,datacenter:tov02")
    e._setup_query_constraints("datacenter:tov01")
    toi = e.sorted_query_alert_times[60]
    info = e.search_drop_each(toi, 900)
    n = len(info["all_window_alerts"])
    assert n >= 4 and list(info) == ["all_window_alerts"] + ["dropped_alert_%d" % i for i in range(n)]
    for i in range(n):
        entry = info["dropped_alert_%d" % i]
        assert list(entry) == ["id", "query_embedding", "query_info", "query_timeids", "scores"]
        assert entry["id"] == info["all_window_alerts"][i]
        assert entry["query_embedding"].shape == (n - 1, 8)
        single, sinfo = e.search(toi, 900, i)
        assert sinfo["dropped_alert"] == entry["id"]
        assert [s[1:] for s in entry["scores"]] == [s[1:] for s in single]
        np.testing.assert_allclose([s[0] for s in entry["scores"]], [s[0] for s in single], rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("case", ["ties", "nan"])
def test_drop_each_equals_plain_scan(make_engine, tmp_path, case):
    # partitions of a periodic database (rows repeat every 7): windows of equal contents tie, within a
    # partition and across the two equal partitions, and keep their walking order
    rng = np.random.RandomState(4)
    rows = rng.normal(size=(7, 8))[np.arange(400) % 7]
    times = 10 ** 9 + 60 * np.arange(400)
    other = rows.copy()
    if case == "nan":
        other[200, 3] = np.nan
    fn = str(tmp_path / "c.pkl")
    with open(fn, "wb") as fh:
        pickle.dump({"emb_db": {"a": rows, "b": other}, "db_alertid_array": {"a": np.arange(400), "b": np.arange(400)},
                     "db_time_array": {"a": times, "b": times.copy()}}, fh)
    e = make_engine(emb_database_input_cache_file=fn)
    toi = e.sorted_query_alert_times[100]
    info = e.search_drop_each(toi, 900)
    tsi, tei, ts, te = query_bounds(e, toi, 900)
    n = tei - tsi + 1
    queries = [info["dropped_alert_%d" % i]["query_embedding"] for i in range(n)]
    ref = plain_scan(e, queries, te - ts, ts, te)
    assert len(ref) > 300
    for i in range(n):
        want = sorted([(float(d[i]), k, int(a), int(b)) for d, k, a, b in ref], key=lambda x: x[0])
        got = info["dropped_alert_%d" % i]["scores"]
        assert [g[1:] for g in got] == [w[1:] for w in want]
        np.testing.assert_allclose([g[0] for g in got], [w[0] for w in want], rtol=1e-9, atol=1e-12)
        assert all(type(v) is float for v in [g[0] for g in got[:5]])
        assert all(type(v) is int for g in got[:5] for v in g[2:])
        # entries of numbers and text keys stay out of the cyclic garbage collector
        assert not any(gc.is_tracked(g) for g in got[:5])
    dist = [g[0] for g in info["dropped_alert_0"]["scores"]]
    if case == "ties":
        # every window has an equal twin in the other partition, and in its own seven rows on
        assert len(set(dist)) * 2 < len(dist)
    else:
        assert np.isnan(dist).sum() > 0


def test_drop_each_failed_drops_and_small_windows(make_engine, capsys):
    e = make_engine()
    t = e.sorted_query_alert_times
    ids = [a["id"] for a in e.alerts_for_query]
    # four alerts, one whose leaving out still fails: the others are searched
    StandInEmbedder.fail_on = {ids[101]}
    info = e.search_drop_each(t[103], t[103] - t[100], adapt_window_len=False)
    out = capsys.readouterr().out
    assert "stand-in: cannot encode\nERROR: Query window size insufficient (< 2 vectors). Ignoring this drop." in out
    failed = [i for i in range(4) if info["dropped_alert_%d" % i]["query_embedding"] is None]
    assert failed == [0, 2, 3]
    assert info["dropped_alert_0"]["scores"] == [] and info["dropped_alert_1"]["scores"]
    # every drop failing
    StandInEmbedder.fail_on = set(ids[100:104])
    assert e.search_drop_each(t[103], t[103] - t[100], adapt_window_len=False) == {}
    assert "WARN: No queries found for this task - nothing to do!" in capsys.readouterr().out
    # three alerts
    StandInEmbedder.fail_on = set()
    assert e.search_drop_each(t[103], t[103] - t[101], adapt_window_len=False) == {}
    assert "(2)" in capsys.readouterr().out


def test_drop_each_refuses_a_cache_of_another_width(make_engine, tmp_path):
    fn = str(tmp_path / "c.pkl")
    with open(fn, "wb") as fh:
        pickle.dump({"emb_db": {"k": np.zeros((50, 5))}, "db_alertid_array": {"k": np.arange(50)},
                     "db_time_array": {"k": np.arange(50)}}, fh)
    e = make_engine(emb_database_input_cache_file=fn)
    with pytest.raises(RuntimeError, match=r"^ERROR: Query vs\. DB encoding dimensions \(8 vs\. 5\) differ! "
                                           r"\(wrong cache\?\)$"):
        e.search_drop_each(e.sorted_query_alert_times[100], 900)


def test_drop_each_progress_line(make_engine, tmp_path, capsys):
    fn = str(tmp_path / "c.pkl")
    times = T = np.arange(1, 26) * 10 ** 6
    with open(fn, "wb") as fh:
        pickle.dump({"emb_db": {"k": np.random.RandomState(0).normal(size=(25, 8))},
                     "db_alertid_array": {"k": np.arange(25)}, "db_time_array": {"k": T}}, fh)
    e = make_engine(emb_database_input_cache_file=fn)
    e.verbose = True
    capsys.readouterr()
    e.search_drop_each(e.sorted_query_alert_times[100], 900)
    out = capsys.readouterr().out
    progress = "".join("\r%d%%" % p for p in range(0, 100, 8))
    assert "DEBUG: Searching partition k ...\n" + progress + "\n" + "INFO: Done.\n" in out
    assert times[0] == 10 ** 6


# -- the command ----------------------------------------------------------------------------------


def test_cache_builder_command(pellucor, alert_file, tmp_path, capsys, monkeypatch):
    config = write_package(tmp_path / "pack")
    out = str(tmp_path / "cache.pkl")
    seen = {}
    real = pellucor.SearchAndRankWindowedEmbeddings

    def spy(**kwargs):
        seen.update(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(pellucor, "SearchAndRankWindowedEmbeddings", spy)
    assert pellucor.main(["-i", alert_file[0], "-o", out, "-config", config, "-filters", "",
                          "-mmd_alphas", " 0.2 , 1 "]) == 0
    assert capsys.readouterr().out.endswith("INFO: Completed.\n")
    assert seen["mmd_alphas"] == [0.2, 1.0] and seen["pca_dim"] is None and seen["timefield"] == "updateTime"
    assert seen["staggered_filters"] == ""
    with open(out, "rb") as fh:
        assert list(pickle.load(fh)["emb_db"]) == ["{'__ALL__': None}"]
    assert pellucor.main(["-i", alert_file[0], "-o", out, "-config", config, "-filters", "datacenter:tov01",
                          "-pca_dim", "4", "-s"]) == 0
    assert capsys.readouterr().out == ""
    assert seen["pca_dim"] == 4 and seen["verbose"] is False and seen["mmd_alphas"] == [0.1, 0.5]
    assert pellucor.main(["-i", alert_file[0]]) == 2
    capsys.readouterr()
    assert pellucor.main(["-i", alert_file[0], "-o", out, "-config", config, "-filters", "", "-pca_dim", "10.5"]) == 1
    assert capsys.readouterr().err == "pellucor: -pca_dim expects an integer (got '10.5')\n"
    # the package's paths are its own files, whatever the working directory
    monkeypatch.chdir("/")
    assert pellucor.main(["-i", alert_file[0], "-o", out, "-config", config, "-filters", "", "-s"]) == 0
    assert seen["embedding_mdl_config"]["dicts_fn"] == str(tmp_path / "pack" / "dicts.json")


@pytest.mark.parametrize("filters, silent, partitions", [
    ("datacenter:dc9", True, None),  # the filter matches no alert: nothing to cache
    ("datacenter:dc9", False, None),
    ("datacenter:tov01,datacenter:dc9", False, ["{'datacenter': 'tov01'}"]),  # one skipped among others
])
def test_a_cache_of_no_partition_is_refused(pellucor, alert_file, tmp_path, capsys, filters, silent, partitions):
    config = write_package(tmp_path / "pack")
    out = tmp_path / "cache.pkl"
    argv = ["-i", alert_file[0], "-o", str(out), "-config", config, "-filters", filters] + (["-s"] if silent else [])
    rc = pellucor.main(argv)
    std = capsys.readouterr()
    if partitions is None:
        assert rc == 1 and std.err.count("\n") == 1, std.err
        assert std.err.startswith("pellucor: ERROR: ") and repr(filters) in std.err
        assert not out.exists()
    else:
        assert rc == 0, std.err
        assert "WARN: -- --> Partition size too small SKIPPING..." in std.out
        with open(out, "rb") as fh:
            assert list(pickle.load(fh)["emb_db"]) == partitions
    assert sorted(os.listdir(tmp_path)) == sorted(["alerts.json", "pack"] + ([] if partitions is None
                                                                                 else ["cache.pkl"]))


def test_a_cache_into_a_missing_folder_names_the_given_path(pellucor, alert_file, tmp_path, capsys, monkeypatch):
    config = write_package(tmp_path / "pack")
    monkeypatch.chdir(tmp_path)
    argv = ["-i", alert_file[0], "-o", "nodir/cache.pkl", "-config", config, "-filters", "", "-s"]
    assert pellucor.main(argv) == 1
    assert capsys.readouterr().err == "pellucor: 'nodir/cache.pkl': No such file or directory\n"
