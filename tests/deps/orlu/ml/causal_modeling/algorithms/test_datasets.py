import datetime
import json
import os

import numpy as np
import pandas as pd
import pytest
import torch

from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.datasets import SockShopDataset

MIN = 60_000
T0 = 1_600_000_020_000 - 1_600_000_020_000 % MIN  # a whole minute, in ms
T0_DT = datetime.datetime.utcfromtimestamp(T0 / 1000)
GT_SERVICES = ["carts", "carts-db", "catalogue", "front-end", "orders", "orders-db",
               "payment", "queue-master", "shipping", "user", "user-db"]


def write_lines(path, records, tail="\n"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("\n".join(json.dumps(r) for r in records) + (tail if records else ""))


def rec(service, t, emb, **extra):
    return dict(timestamp=t, app=service, embeddings=emb, **extra)


def make_root(tmp_path, logs, test=None, errors=None):
    root = tmp_path / "root"
    for service, records in logs.items():
        write_lines(str(root / "training_cv" / service / "logs.json"), records)
    if test is not None:
        write_lines(str(root / "test" / "sockshop-combined-windowed-logs.json"), test)
    if errors is not None:
        os.makedirs(root / "test", exist_ok=True)
        (root / "test" / "sock_shop_abnormal_error_logs.csv").write_text(errors)
    return str(root)


def trec(t, iid, k, **extra):
    return dict(timestamp=t, instance_id=iid, embeddings=[float(k)] * 20, **extra)


# ---------------------------------------------------------------- files


def test_construction_skips_ds_store_and_keeps_listing_order(tmp_path):
    root = make_root(tmp_path, {"carts": [rec("carts", T0, [1.0])],
                                "orders": [rec("orders", T0, [2.0])]})
    (tmp_path / "root" / "training_cv" / ".DS_Store").write_text("x")
    os.makedirs(tmp_path / "root" / "training_cv" / "old.DS_Store.bak")
    ds = SockShopDataset(root)
    listing = [e for e in os.listdir(os.path.join(root, "training_cv")) if ".DS_Store" not in e]
    assert ds.services == listing and sorted(ds.services) == ["carts", "orders"]
    assert list(ds.train_df_dict) == ds.services
    assert ds.train_fpath_list == [os.path.join(root, "training_cv", s, "logs.json")
                                   for s in listing]
    assert ds.test_fpath == os.path.join(root, "test", "sockshop-combined-windowed-logs.json")
    assert ds.error_fpath == os.path.join(root, "test", "sock_shop_abnormal_error_logs.csv")
    for name in ["num_features", "nodename_feature_list", "nodename_list", "feature_list",
                 "train_df", "test_df", "error_df"]:
        assert getattr(ds, name) is None
    frame = ds.train_df_dict["carts"]
    assert list(frame.columns) == ["timestamp", "app", "embeddings"]
    assert frame.loc[0, "embeddings"] == [1.0]


def test_record_lacking_key_gets_missing_value_and_empty_file_empty_frame(tmp_path):
    root = make_root(tmp_path, {"carts": [rec("carts", T0, [1.0]), {"timestamp": T0 + 1, "x": 3}],
                                "orders": []})
    ds = SockShopDataset(root)
    f = ds.train_df_dict["carts"]
    assert list(f.columns) == ["timestamp", "app", "embeddings", "x"]
    assert pd.isna(f.loc[0, "x"]) and pd.isna(f.loc[1, "app"])
    assert ds.train_df_dict["orders"].shape == (0, 0)


@pytest.mark.parametrize("content, ok", [
    ('{"a": 1}\n{"a": 2}', True),
    ('{"a": 1}\n{"a": 2}\n', True),
    ('{"a": 1}\n{"a": 2}\n\n', False),
    ('{"a": 1}\n\n{"a": 2}\n', False),
    ('{"a": 1}\n   \n{"a": 2}\n', False),
    ('{"a": 1}\nnot json\n', False),
    ('[1, 2]\n', False),
])
def test_json_lines_format(tmp_path, content, ok):
    root = tmp_path / "root"
    os.makedirs(root / "training_cv" / "carts")
    (root / "training_cv" / "carts" / "logs.json").write_text(content)
    if ok:
        assert len(SockShopDataset(str(root)).train_df_dict["carts"]) == 2
    else:
        with pytest.raises(ValueError):
            SockShopDataset(str(root))


def test_construction_failures(tmp_path):
    with pytest.raises(FileNotFoundError):
        SockShopDataset(str(tmp_path / "nowhere"))
    root = make_root(tmp_path, {"carts": [rec("carts", T0, [1.0])]})
    (tmp_path / "root" / "training_cv" / "README").write_text("x")
    with pytest.raises(OSError):
        SockShopDataset(root)


def test_no_test_folder_constructs_but_readers_fail(tmp_path):
    ds = SockShopDataset(make_root(tmp_path, {"carts": [rec("carts", T0, [1.0])]}))
    with pytest.raises(FileNotFoundError):
        ds.create_test_dataframe()
    with pytest.raises(FileNotFoundError):
        ds.create_error_dataframe()


def test_test_frame_sorted_filtered_and_independent(tmp_path):
    test = [trec(T0 + 2, "orders", 1, level="x"), trec(T0, "rabbitmq", 2),
            trec(T0 + 1, "RabbitMQ", 3), {"timestamp": T0, "embeddings": [0.0] * 20},
            trec(T0 + 1, "elsewhere", 4)]
    ds = SockShopDataset(make_root(tmp_path, {"carts": [rec("carts", T0, [1.0])]}, test=test))
    out = ds.create_test_dataframe()
    assert list(out.columns) == ["timestamp", "instance_id", "embeddings"]
    assert list(out.index) == [3, 2, 4, 0]
    assert list(out["timestamp"]) == [T0, T0 + 1, T0 + 1, T0 + 2]
    assert pd.isna(out.loc[3, "instance_id"])
    pd.testing.assert_frame_equal(out, ds.test_df)
    out.loc[0, "instance_id"] = "changed"
    out.loc[2, "embeddings"].append(99.0)
    assert ds.test_df.loc[0, "instance_id"] == "orders"
    assert len(ds.test_df.loc[2, "embeddings"]) == 20
    # read afresh on every call
    write_lines(ds.test_fpath, [trec(T0, "carts", 1)])
    assert list(ds.create_test_dataframe()["instance_id"]) == ["carts"]


@pytest.mark.parametrize("records, exc", [
    ([], KeyError),                                         # empty file: no "timestamp"
    ([{"timestamp": T0, "embeddings": [1.0]}], KeyError),   # no "instance_id"
])
def test_test_frame_failures_keep_previous(tmp_path, records, exc):
    ds = SockShopDataset(make_root(tmp_path, {"carts": [rec("carts", T0, [1.0])]},
                                   test=[trec(T0, "carts", 1)]))
    before = ds.create_test_dataframe()
    write_lines(ds.test_fpath, records)
    with pytest.raises(exc):
        ds.create_test_dataframe()
    pd.testing.assert_frame_equal(ds.test_df, before)


def test_error_frame(tmp_path):
    csv = "_ts,_app,msg\n%d,orders,b\n%d,carts,a\n,user,c\n" % (T0 + 5, T0)
    ds = SockShopDataset(make_root(tmp_path, {"carts": [rec("carts", T0, [1.0])]}, errors=csv))
    out = ds.create_error_dataframe()
    assert list(out.columns) == ["_ts", "_app", "msg"]
    assert list(out.index) == [1, 0, 2]
    assert list(out["_app"]) == ["carts", "orders", "user"]
    out.loc[1, "_app"] = "changed"
    assert ds.error_df.loc[1, "_app"] == "carts"


@pytest.mark.parametrize("csv, exc", [
    ("_ts,msg\n1,a\n", KeyError),
    ("_app,msg\nx,a\n", KeyError),
    ("_ts,_app\nsoon,x\n", TypeError),
])
def test_error_frame_failures_keep_previous(tmp_path, csv, exc):
    good = "_ts,_app\n%d,carts\n" % T0
    ds = SockShopDataset(make_root(tmp_path, {"carts": [rec("carts", T0, [1.0])]}, errors=good))
    before = ds.create_error_dataframe()
    with open(ds.error_fpath, "w") as f:
        f.write(csv)
    with pytest.raises(exc):
        ds.create_error_dataframe()
    pd.testing.assert_frame_equal(ds.error_df, before)


# ---------------------------------------------------------------- training frame


@pytest.fixture
def shop(tmp_path):
    logs = {
        "orders": [rec("orders", T0, [9.0, 9.0]),          # at the start bound: left out
                   rec("orders", T0 + MIN, [1.0, 2.0, 7.0]),
                   rec("orders", T0 + 2 * MIN, [3.0, 4.0])],
        "carts": [rec("carts", T0 + MIN, [5.0, 6.0]),
                  rec("carts", T0 + 3 * MIN, [7.0, 8.0]),   # at the end bound: kept
                  rec("carts", T0 + 4 * MIN, [0.5, 0.5])],  # after the end: left out
        "user": [rec("user", T0 + 10 * MIN, [1.0, 1.0])],   # nothing in the window
    }
    return SockShopDataset(make_root(tmp_path, logs))


def bounds(start_min=0, end_min=3):
    s, e = T0_DT + datetime.timedelta(minutes=start_min), T0_DT + datetime.timedelta(minutes=end_min)
    return (s.year, s.month, s.day, s.hour, s.minute), e


def test_train_frame(shop):
    start, end = bounds()
    out = shop.create_train_dataframe(start, end)
    assert list(out.columns) == ["timestamp", "carts_feature-1", "carts_feature-2",
                                 "orders_feature-1", "orders_feature-2",
                                 "user_feature-1", "user_feature-2"]
    assert list(out["timestamp"]) == [str(T0 + MIN), str(T0 + 2 * MIN), str(T0 + 3 * MIN)]
    np.testing.assert_array_equal(out.iloc[:, 1:].to_numpy(), [
        [5, 6, 1, 2, 0, 0],
        [0, 0, 3, 4, 0, 0],
        [7, 8, 0, 0, 0, 0],
    ])
    assert shop.num_features == 2
    assert shop.nodename_list == ["carts", "orders", "user"]
    assert shop.feature_list == ["feature-1", "feature-2"]
    assert shop.nodename_feature_list == list(out.columns[1:])
    pd.testing.assert_frame_equal(out, shop.train_df)
    out.iloc[0, 1] = -1.0
    assert shop.train_df.iloc[0, 1] == 5.0


def test_train_frame_num_features_from_first_stored_service_and_later_record_wins(tmp_path):
    logs = {"b": [rec("b", T0 + MIN, [1.0, 2.0, 3.0])],
            "a": [rec("a", T0 + MIN, [1.0, 1.0, 1.0, 1.0]), rec("a", T0 + MIN, [2.0, 2.0, 2.0])]}
    ds = SockShopDataset(make_root(tmp_path, logs))
    first = ds.services[0]
    out = ds.create_train_dataframe(*bounds(0, 2))
    assert ds.num_features == (3 if first == "b" else 4)
    assert ds.nodename_list == ["a", "b"]
    if first == "b":
        np.testing.assert_array_equal(out.iloc[0, 1:].to_numpy(), [2, 2, 2, 1, 2, 3])


def test_train_frame_second_call_replaces(shop):
    first = shop.create_train_dataframe(*bounds())
    second = shop.create_train_dataframe(*bounds(1, 2))
    assert len(first) == 3 and len(second) == 1
    assert list(shop.train_df["timestamp"]) == [str(T0 + 2 * MIN)]


def test_train_frame_empty_window(shop):
    out = shop.create_train_dataframe(*bounds(20, 30))
    assert out.shape == (0, 7)
    assert shop.generate_train_data().shape == (6, 0)


@pytest.mark.parametrize("start, exc", [
    ((2020, 1, 1, 0), ValueError),
    ((2020, 13, 1, 0, 0), ValueError),
    (datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc), TypeError),
])
def test_train_frame_bad_bounds(shop, start, exc):
    with pytest.raises(exc):
        shop.create_train_dataframe(start, T0_DT)
    assert shop.train_df is None and shop.nodename_list is None


def test_train_frame_unknown_app_and_short_embedding(tmp_path):
    ds = SockShopDataset(make_root(tmp_path, {"carts": [rec("carts", T0 + MIN, [1.0, 2.0]),
                                                        rec("ghost", T0 + MIN, [1.0, 2.0])]}))
    with pytest.raises(KeyError, match="ghost_feature-1"):
        ds.create_train_dataframe(*bounds())
    ds = SockShopDataset(make_root(tmp_path, {"carts": [rec("carts", T0, [1.0, 2.0]),
                                                        rec("carts", T0 + MIN, [1.0])]}))
    with pytest.raises(IndexError):
        ds.create_train_dataframe(*bounds())
    assert ds.train_df is None


def test_train_frame_first_service_empty(tmp_path):
    ds = SockShopDataset(make_root(tmp_path, {"carts": []}))
    with pytest.raises(KeyError, match="embeddings"):
        ds.create_train_dataframe(*bounds())


# ---------------------------------------------------------------- tensors and graph


def test_unset_state_prints_and_returns_none(shop, capsys):
    assert shop.generate_train_data() is None
    assert shop.generate_test_data() is None
    assert shop.compute_gt_graph() is None
    assert capsys.readouterr().out.splitlines() == [
        "Run create_train_dataframe() first...",
        "Run create_test_dataframe() first...",
        "Run create_train_dataframe() first...",
    ]


def test_train_tensor(shop):
    frame = shop.create_train_dataframe(*bounds())
    t = shop.generate_train_data()
    assert t.dtype == torch.float32 and tuple(t.shape) == (6, 3)
    np.testing.assert_array_equal(t.numpy(), frame.iloc[:, 1:].to_numpy().T)
    t[0, 0] = 100.0
    assert shop.train_df.iloc[0, 1] == 5.0


def test_test_tensor(tmp_path):
    logs = {"carts": [rec("carts", T0, [1.0] * 10)], "orders": [rec("orders", T0, [1.0] * 10)]}
    test = [trec(30, "orders", 3), trec(10, "carts", 1), trec(10, "orders", 2),
            trec(20, "carts", 4), trec(20, "carts", 5), trec(10, "rabbitmq", 9)]
    ds = SockShopDataset(make_root(tmp_path, logs, test=test))
    ds.create_train_dataframe(T0_DT - datetime.timedelta(minutes=1), T0_DT)
    assert tuple(ds.generate_train_data().shape) == (20, 1)
    ds.create_test_dataframe()
    tensor, concurrent, stamps = ds.generate_test_data()
    assert tensor.dtype == torch.float32 and tuple(tensor.shape) == (40, 3)
    assert stamps == ["10", "20", "30"]
    assert concurrent == [["carts", "orders"], ["carts", "carts"], ["orders"]]
    expected = np.zeros((40, 3))
    expected[:20, 0], expected[20:, 0] = 1, 2
    expected[:20, 1] = 5          # the later of the two carts rows
    expected[20:, 2] = 3
    np.testing.assert_array_equal(tensor.numpy(), expected)


@pytest.mark.parametrize("row, exc", [
    (trec(10, "ghost", 1), KeyError),
    (dict(timestamp=10, instance_id="carts", embeddings=[1.0] * 19), IndexError),
])
def test_test_tensor_failures(tmp_path, row, exc):
    ds = SockShopDataset(make_root(tmp_path, {"carts": [rec("carts", T0, [1.0])]}, test=[row]))
    ds.create_test_dataframe()
    with pytest.raises(TypeError):
        ds.generate_test_data()       # no nodename_list yet
    ds.create_train_dataframe(*bounds())
    with pytest.raises(exc):
        ds.generate_test_data()


def test_gt_graph(shop):
    shop.nodename_list = list(GT_SERVICES)
    g = shop.compute_gt_graph()
    assert g.dtype == np.float64 and g.shape == (11, 11)
    assert g.sum() == 10 and np.trace(g) == 0
    assert g[3, 4] == 1.0 and g[4, 3] == 0.0
    assert g[GT_SERVICES.index("shipping"), GT_SERVICES.index("queue-master")] == 1.0
    shop.nodename_list = [s for s in GT_SERVICES if s != "queue-master"]
    with pytest.raises(ValueError):
        shop.compute_gt_graph()


def test_test_rows_without_timestamp_are_left_out(tmp_path):
    test = [trec(10, "carts", 1), {"instance_id": "carts", "embeddings": [7.0] * 20},
            trec(20, "carts", 2)]
    ds = SockShopDataset(make_root(tmp_path, {"carts": [rec("carts", T0 + MIN, [1.0])]},
                                   test=test))
    ds.create_train_dataframe(*bounds())
    ds.create_test_dataframe()
    tensor, concurrent, stamps = ds.generate_test_data()
    assert stamps == ["10", "20"]          # integral keys stay plain digits
    assert concurrent == [["carts"], ["carts"]]
    np.testing.assert_array_equal(tensor.numpy()[0], [1.0, 2.0])
