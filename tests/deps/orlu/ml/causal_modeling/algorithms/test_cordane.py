import os
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
import torch
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms import Cordane as cordane_module
from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.cordane import Cordane, CordaneInputDatatypeAdapter
from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms.estimators import CausalityEstimator

Adapter = CordaneInputDatatypeAdapter
TINY = dict(dim_stats=3, max_iters=2, batch_size=10, block_size=5)


def cols(frame):
    return list(frame.columns)


# ---------------------------------------------------------------- input adapter

@pytest.mark.parametrize("labels, kind, ncols, expected", [
    ([["a", "b", "c"], ["x", "y"]], "product", 6,
     [("a", "x"), ("a", "y"), ("b", "x"), ("b", "y"), ("c", "x"), ("c", "y")]),
    ([("a", "x"), ("b", "z")], "tuples", 2, [("a", "x"), ("b", "z")]),
    ([["a", "a", "b"], ["x", "y", "x"]], "arrays", 3, [("a", "x"), ("a", "y"), ("b", "x")]),
    (["p", "q"], "single_feature", 2, [("p", "feature_1"), ("q", "feature_1")]),
    ([2, 1], "sizes", 3, [("node_1", "feature_1"), ("node_1", "feature_2"), ("node_2", "feature_1")]),
    ([2, 0, 1], "sizes", 3, [("node_1", "feature_1"), ("node_1", "feature_2"), ("node_3", "feature_1")]),
    ([1] * 12, "sizes", 12, [("node_%d" % i, "feature_1") for i in range(1, 13)]),
])
def test_from_array_kinds(labels, kind, ncols, expected):
    data = np.arange(5 * ncols, dtype=float).reshape(5, ncols)
    frame = Adapter.from_array(data, labels, kind)
    assert cols(frame) == expected
    assert list(frame.columns.names) == ["nodes", "features"]
    assert list(frame.index) == [0, 1, 2, 3, 4]
    np.testing.assert_array_equal(frame.to_numpy(), data)


@pytest.mark.parametrize("labels, kind, ncols, error", [
    ([["a"], ["x"], ["z"]], "product", 1, AssertionError),
    ([["a", "b"], ["x"]], "product", 3, AssertionError),
    ([2, 2], "sizes", 3, AssertionError),
    ([("a", "x"), ("b", "x", "z")], "tuples", 2, AssertionError),
    ([("a", "x")], "tuples", 2, AssertionError),
    (["a"], "single_feature", 2, AssertionError),
    ([["a", "b", "c"], ["x", "y"]], "arrays", 3, AssertionError),
    ([["a", "b", "c"], ["x", "y", "z"]], "arrays", 2, ValueError),   # the frame constructor refuses
    ([["a"], ["x"]], "Product", 1, ValueError),
    ([["a"], ["x"]], None, 1, ValueError),
])
def test_from_array_refusals(labels, kind, ncols, error):
    with pytest.raises(error):
        Adapter.from_array(np.zeros((4, ncols)), labels, kind)


@pytest.mark.parametrize("kind, labels", [("product", [["a"], ["x"]]), ("sizes", [1]),
                                          ("single_feature", ["a"]), ("tuples", [("a", "x")])])
def test_one_dimensional_array_fails_unpacking(kind, labels):
    with pytest.raises(ValueError, match="to unpack"):
        Adapter.from_array(np.zeros(4), labels, kind)


def test_from_dataframe_plain_and_multi_leave_input_alone():
    plain = pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]}, index=[10, 11])
    out = Adapter.from_dataframe(plain, labels="ignored", labels_kind="tuples")
    assert cols(out) == [("a", "feature_1"), ("b", "feature_1")]
    assert list(out.index) == [10, 11] and list(plain.columns) == ["a", "b"]
    multi = pd.DataFrame(np.ones((2, 2)), columns=pd.MultiIndex.from_tuples([("a", "u"), ("b", "u")], names=["x", "y"]))
    out = Adapter.from_dataframe(multi)
    assert list(out.columns.names) == ["nodes", "features"] and cols(out) == [("a", "u"), ("b", "u")]
    assert list(multi.columns.names) == ["x", "y"]
    pd.testing.assert_frame_equal(Adapter.from_data(multi, [1], "sizes"), out)


@pytest.mark.parametrize("data, kind, error", [
    (np.zeros((3, 2)), None, ValueError),
    ([[1.0, 2.0]], "single_feature", TypeError),
    (torch.zeros(3, 2), "single_feature", TypeError),
])
def test_from_data_refusals(data, kind, error):
    with pytest.raises(error):
        Adapter.from_data(data, ["a", "b"], kind)
    with pytest.raises(TypeError):
        Adapter.from_data(np.zeros((3, 2)))


# ---------------------------------------------------------------- construction

def test_constructor_defaults_and_resolution():
    c = Cordane(3, 2)
    assert (c.n_inp_channels, c.n_out_channels, c.nodename_list) == (6, 2, None)
    assert [c.dim_iid_stats, c.dim_rec_stats, c.dim_final_stats, c.dim_rec_stats_feedback] == [20] * 4
    assert c.A == [0.0, 0.01, 0.05, 0.1, 0.99] and c.A is Cordane(1, 1).A
    assert (c.mu1, c.mu2, c.batch_size, c.block_size, c.max_iters, c.learning_rate) == (0.0, 0.0, 50, 20, 1000, 0.001)
    assert (c.learning_rate_gamma, c.learning_rate_update_gap, c.staggering_train_window,
            c.stopping_threshold, c.train_verbosity_level) == (0.99, 4, 1, 1e-05, 0)
    c = Cordane(3, 2, dim_stats=8, dim_final_stats=4)
    assert [c.dim_iid_stats, c.dim_rec_stats, c.dim_final_stats, c.dim_rec_stats_feedback] == [8, 8, 4, 8]
    assert isinstance(c, CausalityEstimator)
    with pytest.raises(NotImplementedError):
        c.get_weighted_causes()


def test_params_clone_and_pickle():
    c = Cordane(2, 1, dim_stats=4, mu2=0.3, max_iters=2, batch_size=10, block_size=5)
    params = c.get_params()
    assert params["dim_rec_stats"] == 4 and params["mu2"] == 0.3 and len(params) == 19
    assert clone(c).get_params() == params
    c.fit(np.random.default_rng(0).normal(size=(20, 2)), ["a", "b"], "single_feature")
    back = pickle.loads(pickle.dumps(c))
    np.testing.assert_array_equal(back.compute_weighted_graph(), c.compute_weighted_graph())


# ---------------------------------------------------------------- fit

def frame_of(pairs, T=20, seed=0):
    data = np.random.default_rng(seed).normal(size=(T, len(pairs)))
    return pd.DataFrame(data, columns=pd.MultiIndex.from_tuples(pairs))


def test_fit_two_nodes_two_features(monkeypatch):
    calls = []
    real = cordane_module.train_Nimbrel

    def spy(*args):
        calls.append(args)
        return real(*args)

    monkeypatch.setattr(cordane_module, "train_Nimbrel", spy)
    c = Cordane(2, 2, **TINY)
    frame = frame_of([("a", "x"), ("a", "y"), ("b", "x"), ("b", "y")], T=25)
    assert c.fit(frame) is c
    assert c.nodename_list == ["a", "b"] and c.device in ("cpu", "cuda")
    assert [a[6] for a in calls] == [0, 1] and all(a[7] == 2 for a in calls)
    assert all(a[3] == 2 and a[4] == 10 and a[5] == 5 and a[8] == 2 for a in calls)
    # the training tensor is the transposed value matrix, shared by every node
    assert calls[0][1] is calls[1][1] and tuple(calls[0][1].shape) == (4, 25)
    np.testing.assert_array_equal(calls[0][1].numpy(), frame.to_numpy().T)
    for d in (c.weight_dict, c.loss_pairs_dict, c.model_state_dict_dict, c.hidden_state_dict):
        assert list(d) == ["a", "b"]
    for node in "ab":
        w = c.weight_dict[node]
        assert isinstance(w, np.ndarray) and w.dtype == np.float64 and w.shape == (3, 4)
        np.testing.assert_array_equal(w, c.model_state_dict_dict[node]["lin_xr2phi.weight"][:, :4].numpy())
        assert tuple(c.loss_pairs_dict[node].shape) == (2, 2)
        assert tuple(c.hidden_state_dict[node].shape) == (1, 3 * 5)
    assert not hasattr(c, "model_dict")
    # a refit replaces every per-node result
    c.fit(frame_of([("c", "x"), ("c", "y"), ("d", "x"), ("d", "y")]))
    for d in (c.weight_dict, c.loss_pairs_dict, c.model_state_dict_dict, c.hidden_state_dict):
        assert list(d) == ["c", "d"]


@pytest.mark.parametrize("T, expected", [(120, 2), (49, 0)])
def test_fit_batch_count(monkeypatch, T, expected):
    seen = []
    monkeypatch.setattr(cordane_module, "train_Nimbrel",
                        lambda *a: (seen.append(a[3]), (a[0], torch.zeros(a[8], 2)))[1])
    Cordane(1, 1, dim_stats=2, batch_size=50, max_iters=1).fit(np.zeros((T, 1)), ["a"], "single_feature")
    assert seen == [expected]


def test_fit_plain_frame_single_feature():
    c = Cordane(3, 1, **TINY).fit(pd.DataFrame(np.random.default_rng(1).normal(size=(20, 3)), columns=list("abc")))
    assert c.nodename_list == ["a", "b", "c"] and c.weight_dict["a"].shape == (3, 3)


@pytest.mark.parametrize("pairs, nodes, keeps_nodes", [
    ([("a", "x"), ("b", "x"), ("a", "y"), ("b", "y")], 2, False),   # a node's columns not adjacent
    ([("a", "x"), ("a", "y"), ("b", "y"), ("b", "x")], 2, False),   # feature orders differ
    ([("a", "x"), ("a", "y"), ("b", "x"), ("b", "y")], 3, True),    # fewer nodes than constructed
])
def test_fit_layout_checks(pairs, nodes, keeps_nodes):
    c = Cordane(2, 2, **TINY).fit(frame_of([("p", "x"), ("p", "y"), ("q", "x"), ("q", "y")]))
    before = c.weight_dict
    if nodes != 2:
        c.n_inp_channels = nodes * 2
    with pytest.raises(AssertionError):
        c.fit(frame_of(pairs))
    # a failed fit never pairs the new names with the old weights
    assert c.nodename_list == ["p", "q"]
    assert c.weight_dict is before


def test_fit_without_columns_and_zero_batch():
    with pytest.raises(AssertionError):
        Cordane(1, 1, **TINY).fit(pd.DataFrame(index=range(5)))
    with pytest.raises(ZeroDivisionError):
        Cordane(1, 1, dim_stats=2, batch_size=0).fit(np.zeros((5, 1)), ["a"], "single_feature")


def test_fit_recovers_a_causal_link():
    # b(t+1) = tanh(2 a(t)) + noise; a and c are white noise
    s = 0
    rng = np.random.default_rng(s)
    torch.manual_seed(s)
    np.random.seed(s)
    x = rng.normal(size=(300, 3))
    for t in range(299):
        x[t + 1, 1] = np.tanh(2 * x[t, 0]) + 0.1 * rng.normal()
    c = Cordane(3, 1, dim_stats=5, max_iters=60, batch_size=50, block_size=10, learning_rate=0.05,
                mu2=1.0, stopping_threshold=0.0)
    G = c.fit(x, ["a", "b", "c"], "single_feature").compute_weighted_graph()
    assert G[1, 0] == 1.0
    assert G[1, 1] < 0.1 and G[1, 2] < 0.1 and G[2, 0] < 0.1 and G[0, 2] < 0.1


# ---------------------------------------------------------------- weighted graph

def with_weights(weights, m, d):
    c = Cordane(len(weights), m, dim_stats=d)
    c.nodename_list = list(weights)
    c.weight_dict = {k: np.asarray(v, dtype=float) for k, v in weights.items()}
    return c


def test_weighted_graph_block_norms():
    W_a = [[3.0, 4.0, 0.0, 0.0], [0.0, 0.0, 0.0, 0.0]]
    W_b = [[1.0, 0.0, 0.0, 2.0], [0.0, 0.0, 2.0, 0.0]]
    G = with_weights({"a": W_a, "b": W_b}, 2, 2).compute_weighted_graph()
    np.testing.assert_allclose(G, np.array([[5.0, 0.0], [1.0, np.sqrt(8)]]) / 5.0)
    assert G.max() == 1.0 and G.dtype == np.float64
    G = with_weights({"a": [[0.0, -2.0], [0.0, 0.0]], "b": [[3.0, 0.0], [4.0, 0.0]]}, 1, 2).compute_weighted_graph()
    np.testing.assert_allclose(G, [[0.0, 0.4], [1.0, 0.0]])
    np.testing.assert_array_equal(with_weights({"a": [[0.5]]}, 1, 1).compute_weighted_graph(), [[1.0]])


def test_weighted_graph_failures():
    with pytest.raises(AssertionError):
        with_weights({"a": [[1.0, 2.0]]}, 1, 1).compute_weighted_graph()
    with pytest.raises(TypeError):
        Cordane(1, 1).compute_weighted_graph()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert np.isnan(with_weights({"a": [[np.nan]]}, 1, 1).compute_weighted_graph()).all()


def test_strong_group_penalty_gives_the_zero_graph():
    x = np.random.default_rng(0).normal(size=(40, 3))
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        G = Cordane(3, 1, dim_stats=3, mu2=1e6, max_iters=3, batch_size=20, block_size=5).fit(
            x, ["a", "b", "c"], "single_feature").compute_weighted_graph()
    np.testing.assert_array_equal(G, np.zeros((3, 3)))
    np.testing.assert_array_equal(with_weights({"a": [[0.0, 0.0]], "b": [[0.0, 0.0]]}, 1, 1)
                                  .compute_weighted_graph(), np.zeros((2, 2)))


@pytest.mark.parametrize("batch_size, block_size, T, message", [
    (10, 11, 40, r"block_size \(11\) must not exceed batch_size \(10\)"),
    (50, 45, 40, r"block_size \(45\) must not exceed the series length \(40\)"),
])
def test_block_outside_its_batch_or_series_is_refused(batch_size, block_size, T, message):
    c = Cordane(2, 1, dim_stats=2, max_iters=2, batch_size=batch_size, block_size=block_size)
    with pytest.raises(ValueError, match=message):
        c.fit(np.zeros((T, 2)), ["a", "b"], "single_feature")
    assert c.nodename_list is None and not hasattr(c, "weight_dict")


# ---------------------------------------------------------------- persistence

@pytest.fixture(scope="module")
def fitted():
    torch.manual_seed(3)
    data = np.random.default_rng(3).normal(size=(30, 4))
    return Cordane(2, 2, **TINY).fit(data, [2, 2], "sizes")


def test_save_and_load_round_trip(fitted, tmp_path):
    folder = tmp_path / "deep" / "models"
    fitted.save_models(str(folder))
    assert sorted(os.listdir(folder)) == ["model_node_1.pickle", "model_node_2.pickle"]
    umask = os.umask(0)
    os.umask(umask)
    for name in os.listdir(folder):
        # ordinary new-file permissions, readable by a serving process of another user
        assert os.stat(folder / name).st_mode & 0o777 == 0o666 & ~umask
    fitted.load_models(str(folder))
    assert list(fitted.model_dict) == ["node_1", "node_2"]
    for node, net in fitted.model_dict.items():
        assert not net.training
        saved = fitted.model_state_dict_dict[node]
        for k, v in net.state_dict().items():
            assert torch.equal(v, saved[k]) and v.dtype == torch.float64
        assert not torch.any(net.u_t_prev)
        assert fitted.hidden_state_dict[node].dtype == torch.float64


def test_save_reuses_folder_and_overwrites(fitted, tmp_path):
    (tmp_path / "other.txt").write_text("keep")
    (tmp_path / "model_node_1.pickle").write_bytes(b"old")
    fitted.save_models(str(tmp_path))
    assert (tmp_path / "other.txt").read_text() == "keep"
    assert sorted(os.listdir(tmp_path)) == ["model_node_1.pickle", "model_node_2.pickle", "other.txt"]
    assert torch.load(str(tmp_path / "model_node_1.pickle"), weights_only=True).keys() == {"state_dict", "hidden_state"}


def test_load_failure_keeps_previous_maps(fitted, tmp_path):
    fitted.save_models(str(tmp_path))
    fitted.load_models(str(tmp_path))
    models, hidden = fitted.model_dict, fitted.hidden_state_dict
    os.remove(tmp_path / "model_node_2.pickle")
    with pytest.raises(FileNotFoundError):
        fitted.load_models(str(tmp_path))
    assert fitted.model_dict is models and fitted.hidden_state_dict is hidden


class _Payload:
    def __reduce__(self):
        return (os.system, ("touch " + _Payload.marker,))


def test_crafted_model_file_is_refused(fitted, tmp_path):
    fitted.save_models(str(tmp_path))
    _Payload.marker = str(tmp_path / "ran")
    torch.save({"state_dict": _Payload(), "hidden_state": torch.zeros(1)}, str(tmp_path / "model_node_1.pickle"))
    with pytest.raises(pickle.UnpicklingError):
        fitted.load_models(str(tmp_path))
    assert not (tmp_path / "ran").exists()


def test_empty_and_unfitted(tmp_path):
    c = Cordane(0, 1)
    c.nodename_list, c.device, c.model_state_dict_dict, c.hidden_state_dict = [], "cpu", {}, {}
    c.save_models(str(tmp_path / "e"))
    assert os.listdir(tmp_path / "e") == []
    c.load_models(str(tmp_path / "e"))
    assert c.model_dict == {} and c.hidden_state_dict == {}
    with pytest.raises(TypeError):
        Cordane(1, 1).save_models(str(tmp_path / "u"))
    assert (tmp_path / "u").is_dir()


@pytest.mark.parametrize("name", ["a/b", "../up"])
def test_node_name_with_separator_is_refused(tmp_path, name):
    c = Cordane(1, 1)
    c.nodename_list, c.model_state_dict_dict, c.hidden_state_dict = [name], {name: {}}, {name: torch.zeros(1)}
    with pytest.raises(ValueError, match="path separator"):
        c.save_models(str(tmp_path))
    assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------- deviations

@pytest.fixture()
def loaded(fitted, tmp_path):
    fitted.save_models(str(tmp_path))
    fitted.load_models(str(tmp_path))
    return fitted


def test_deviations_match_one_step_predictions(loaded):
    test = torch.from_numpy(np.random.default_rng(5).normal(size=(6, 4)))
    fresh = {k: v.u_t_prev.clone() for k, v in loaded.model_dict.items()}
    out = loaded.compute_prediction_deviations(test, hidden_state="zero")
    assert len(out) == 5 and all(isinstance(v, float) for v in out)
    # recompute by hand: zero statistics before every step
    expected = []
    for t in range(5):
        errs = []
        for k, node in enumerate(["node_1", "node_2"]):
            net = loaded.model_dict[node]
            net.u_t_prev = torch.zeros_like(fresh[node])
            with torch.no_grad():
                pred = net(test[t]).numpy().ravel()
            errs.append(np.linalg.norm(test[t + 1, 2 * k:2 * k + 2].numpy() - pred))
        expected.append(np.mean(errs))
    np.testing.assert_allclose(out, expected, rtol=0, atol=1e-12)
    assert loaded.compute_prediction_deviations(test, None, "zero") == out
    m1 = loaded.compute_prediction_deviations(test, hidden_state="model")
    assert loaded.compute_prediction_deviations(test, hidden_state="model") == m1


def test_deviations_keep_mode_runs_on(loaded):
    test = torch.from_numpy(np.random.default_rng(6).normal(size=(5, 4)))
    first = loaded.compute_prediction_deviations(test)
    second = loaded.compute_prediction_deviations(test, hidden_state="Zero")   # misspelt: keep
    assert first != second


def test_deviations_concurrent_lists_and_edges(loaded):
    test = torch.from_numpy(np.random.default_rng(7).normal(size=(4, 4)))
    lists = [["node_1"], ["node_2", "node_2"], []]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        out = loaded.compute_prediction_deviations(test, lists, "zero")
    single = loaded.compute_prediction_deviations(test[1:3], [["node_2"]], "zero")
    assert out[1] == single[0] and np.isnan(out[2])
    assert loaded.compute_prediction_deviations(test[:1]) == []
    assert loaded.compute_prediction_deviations(test[:0]) == []
    with pytest.raises(IndexError):
        loaded.compute_prediction_deviations(test, [["node_1"]], "zero")
    with pytest.raises(KeyError):
        loaded.compute_prediction_deviations(test, [["nope"]] * 3, "zero")
    with pytest.raises(AttributeError):
        Cordane(1, 1, **TINY).fit(np.zeros((12, 1)), ["a"], "single_feature").compute_prediction_deviations(test)


def test_failed_write_keeps_old_file(fitted, tmp_path, monkeypatch):
    fitted.save_models(str(tmp_path))
    before = (tmp_path / "model_node_1.pickle").read_bytes()

    def broken(obj, f):
        f.write(b"partial")
        raise OSError("disk full")

    monkeypatch.setattr(cordane_module.torch, "save", broken)
    with pytest.raises(OSError, match="disk full"):
        fitted.save_models(str(tmp_path))
    assert (tmp_path / "model_node_1.pickle").read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["model_node_1.pickle", "model_node_2.pickle"]


def test_fit_single_precision_values():
    data = np.random.default_rng(2).normal(size=(20, 2)).astype(np.float32)
    c = Cordane(2, 1, **TINY).fit(data, [["a", "b"], ["f", "f"]], "arrays")
    assert c.nodename_list == ["a", "b"]
    assert all(w.dtype == np.float64 and np.isfinite(w).all() for w in c.weight_dict.values())


@pytest.mark.parametrize("call", [
    lambda c, d: c.compute_weighted_graph(),
    lambda c, d: c.save_models(d),
    lambda c, d: c.load_models(d),
    lambda c, d: c.compute_prediction_deviations(torch.zeros(3, 1, dtype=torch.float64)),
])
def test_use_before_fit_raises_not_fitted(call, tmp_path):
    # NotFittedError, and still the type error that callers of the unfitted estimator met before
    with pytest.raises(NotFittedError, match="not fitted yet") as info:
        call(Cordane(1, 1, **TINY), str(tmp_path / "m"))
    assert isinstance(info.value, TypeError)


def test_deviations_before_load_raise_not_fitted():
    c = Cordane(1, 1, **TINY).fit(np.zeros((12, 1)), ["a"], "single_feature")
    with pytest.raises(NotFittedError, match="load_models"):
        c.compute_prediction_deviations(torch.zeros(3, 1, dtype=torch.float64))


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_values_are_refused_naming_the_column(bad):
    X = np.random.RandomState(0).randn(30, 2)
    X[7, 1] = bad
    c = Cordane(2, 1, **TINY)
    with pytest.raises(ValueError, match=r"Cordane\.fit: column \('b', .*\) holds 1 NaN or infinite"):
        c.fit(X, ["a", "b"], "single_feature")
    assert c.nodename_list is None
