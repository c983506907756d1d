import io
import re

import numpy as np
import pytest
import torch

from quorin_ts_zove.deps.orlu.ml.causal_modeling.models import Nimbrel as nimbrel_module
from quorin_ts_zove.deps.orlu.ml.causal_modeling.models.Nimbrel import Nimbrel, train_Nimbrel

LAYERS = ["lin_xr2phi", "lin_r", "lin_o", "lin_y"]


def net(n_inp=3, n_out=2, d=2, fb=2, final=3, A=(0.0, 0.3, 1.0), seed=0):
    torch.manual_seed(seed)
    return Nimbrel(n_inp, n_out, d, d, fb, final, list(A), "cpu")


def np_params(m):
    return {k: v.detach().numpy().copy() for k, v in m.state_dict().items()}


def elu(v):
    return np.where(v > 0, v, np.expm1(np.minimum(v, 0)))


def np_step(p, rates, d, u_prev, x):
    """One step of the network written out in numpy (rates as single-precision values)."""
    mask = np.repeat(np.asarray(rates, dtype=np.float32).astype(np.float64), d)[None, :]
    r = elu(u_prev @ p["lin_r.weight"].T + p["lin_r.bias"])
    z = np.concatenate([x, r.ravel()])
    phi = elu(z @ p["lin_xr2phi.weight"].T + p["lin_xr2phi.bias"])
    u = mask * u_prev + (1 - mask) * np.tile(phi, len(rates))[None, :]
    o = elu(u @ p["lin_o.weight"].T + p["lin_o.bias"])
    return u, o @ p["lin_y.weight"].T + p["lin_y.bias"]


def train(model, data, **kw):
    args = dict(device="cpu", numBatches=1, batchSize=data.shape[1], blk_size=data.shape[1],
                predictedIdx=0, num_features=1, max_iter=1, lambda1=0.0, lambda2=0.0, lr=0.01,
                lr_gamma=0.99, lr_update_gap=4, staggerTrainWin=0, stoppingThresh=0.0,
                verbose=0)
    args.update(kw)
    return train_Nimbrel(model, data, **args)


def series(T=200, seed=1):
    """Two nodes with one feature: node 1 follows node 0 one step later."""
    rng = np.random.default_rng(seed)
    x0 = np.zeros(T)
    for t in range(1, T):
        x0[t] = 0.7 * x0[t - 1] + rng.normal()
    x1 = np.concatenate([[0.0], 0.9 * x0[:-1]]) + 0.05 * rng.normal(size=T)
    return torch.from_numpy(np.vstack([x0, x1]))


# ---------------------------------------------------------------- network


def test_module_names():
    assert sorted(nimbrel_module.__all__) == ["Nimbrel", "train_Nimbrel"]
    from quorin_ts_zove.deps.orlu.ml.causal_modeling.models import nimbrel
    assert nimbrel.Nimbrel is Nimbrel and nimbrel.train_Nimbrel is train_Nimbrel


def test_construction_shapes_and_parameters():
    m = Nimbrel(4, 2, 3, 3, 2, 5, [0.0, 0.99], "cpu")
    assert m.type == "nimbrel" and m.numScales == 2
    assert [(getattr(m, l).in_features, getattr(m, l).out_features) for l in LAYERS] == \
        [(6, 3), (6, 2), (6, 5), (5, 2)]
    assert m.numParams == 82 == sum(p.numel() for p in m.parameters())
    assert list(m.state_dict()) == [l + s for l in LAYERS for s in (".weight", ".bias")]
    assert [p.data_ptr() for p in m.parameters()] == \
        [getattr(getattr(m, l), s).data_ptr() for l in LAYERS for s in ("weight", "bias")]
    assert all(p.dtype == torch.float64 for p in m.parameters())
    for p, l in zip(list(m.parameters())[::2], LAYERS):   # default uniform initialisation
        assert p.abs().max() <= 1 / np.sqrt(getattr(m, l).in_features)
    shapes = {"phi_t": (3, 1), "phi_tile": (6, 1), "r_t": (2, 1), "o_t": (5, 1),
              "y_t": (2, 1), "u_t": (1, 6)}
    for name, shape in shapes.items():
        t = getattr(m, name)
        assert t.shape == shape and t.dtype == torch.float64 and t.requires_grad and not t.any()
    assert m.u_t_prev.shape == (1, 6) and not m.u_t_prev.requires_grad and not m.u_t_prev.any()
    assert not hasattr(m, "A") and not hasattr(m, "device")


@pytest.mark.parametrize("A, d, mask", [
    ([0.0, 0.99], 2, [0.0, 0.0, 0.9900000095367432, 0.9900000095367432]),
    ((0.01,), 3, [0.009999999776482582] * 3),
    (np.array([1.0, 0.5]), 1, [1.0, 0.5]),
])
def test_rate_mask(A, d, mask):
    m = Nimbrel(2, 1, d, d, 1, 1, A, "cpu")
    assert m.A_mask.dtype == torch.float64 and not m.A_mask.requires_grad
    assert m.A_mask.tolist() == [mask]


def test_step_statistics_shapes():
    m = net(n_inp=4, n_out=2, d=3, fb=2, final=5, A=(0.1, 0.5))
    y = m.forward(torch.ones(4, dtype=torch.float64))
    assert y is m.y_t
    got = {k: tuple(getattr(m, k).shape) for k in ("r_t", "phi_t", "phi_tile", "u_t", "o_t", "y_t")}
    assert got == {"r_t": (1, 2), "phi_t": (3,), "phi_tile": (1, 6), "u_t": (1, 6),
                   "o_t": (1, 5), "y_t": (1, 2)}
    assert torch.equal(m.phi_tile, torch.cat([m.phi_t, m.phi_t])[None])
    assert m.u_t_prev.shape == (1, 6) and not m.u_t_prev.requires_grad
    assert torch.equal(m.u_t_prev, m.u_t.detach())


def test_recurrence_matches_numpy_step():
    rates = (0.0, 0.3, 1.0)
    m = net(A=rates)
    p = np_params(m)
    xs = np.random.default_rng(5).normal(size=(6, 3))
    u = np.zeros((1, 6))
    for x in xs:
        u, y_ref = np_step(p, rates, 2, u, x)
        y = m.forward(torch.from_numpy(x))
        np.testing.assert_allclose(y.detach().numpy(), y_ref, rtol=1e-13, atol=1e-14)
        np.testing.assert_allclose(m.u_t_prev.numpy(), u, rtol=1e-13, atol=1e-14)
        # rate 0: the block is the step's phi; rate 1: held at its (zero) start value
        np.testing.assert_array_equal(m.u_t_prev[0, :2].numpy(), m.phi_t.detach().numpy())
        assert not m.u_t_prev[0, 4:].any()


def test_float32_input_is_promoted():
    m = net()
    x = np.array([0.5, -1.25, 2.0])
    y64 = m.forward(torch.from_numpy(x)).detach().clone()
    m.reset_recurrent_stats()
    y32 = m.forward(torch.from_numpy(x.astype(np.float32)))
    assert y32.dtype == torch.float64 and torch.equal(y32, y64)


def test_reset_and_restore_reproduce_outputs():
    m = net()
    xs = [torch.tensor(v, dtype=torch.float64) for v in np.random.default_rng(2).normal(size=(5, 3))]
    for x in xs[:3]:
        m.forward(x)
    saved = m.u_t_prev.clone()
    first = [m.forward(x).detach().clone() for x in xs[3:]]
    m.u_t_prev = saved.clone()
    assert all(torch.equal(m.forward(x), y) for x, y in zip(xs[3:], first))

    m.reset_recurrent_stats()
    assert m.u_t_prev.shape == (1, 6) and not m.u_t_prev.any()
    fresh = Nimbrel(3, 2, 2, 2, 2, 3, [0.0, 0.3, 1.0], "cpu")
    fresh.load_state_dict(m.state_dict())
    assert torch.equal(m.forward(xs[0]), fresh.forward(xs[0]))


def test_all_zero_rates_still_depend_on_previous_step_through_feedback():
    m = net(A=(0.0,))
    a, b = torch.tensor([1.0, 2.0, 3.0], dtype=torch.float64), torch.zeros(3, dtype=torch.float64)
    m.forward(a)
    after_a = m.forward(b).detach().clone()
    m.reset_recurrent_stats()
    assert not torch.equal(m.forward(b), after_a)


def test_gradient_is_truncated_to_one_step():
    xs = [torch.tensor(v, dtype=torch.float64) for v in np.random.default_rng(4).normal(size=(4, 3))]
    grads = []
    for tracked in (True, False):
        m = net()
        with torch.set_grad_enabled(tracked):
            for x in xs[:3]:
                m.forward(x)
        m.zero_grad()
        m.forward(xs[3]).sum().backward()
        grads.append([p.grad.clone() for p in m.parameters()])
    assert all(torch.equal(a, b) for a, b in zip(*grads))


@pytest.mark.parametrize("x", [torch.zeros(1, 3, dtype=torch.float64),
                               torch.zeros(4, dtype=torch.float64)])
def test_bad_input_fails_and_keeps_carried_state(x):
    m = net()
    m.forward(torch.ones(3, dtype=torch.float64))
    before = m.u_t_prev.clone()
    with pytest.raises(RuntimeError):
        m.forward(x)
    assert torch.equal(m.u_t_prev, before)


def test_unequal_statistics_widths_fail_at_first_step():
    m = Nimbrel(3, 1, 2, 3, 2, 2, [0.1, 0.2], "cpu")
    with pytest.raises(RuntimeError):
        m.forward(torch.zeros(3, dtype=torch.float64))


def test_argument_counts():
    with pytest.raises(TypeError, match="__init__"):
        Nimbrel(3, 1, 2, 2, 2, 2, [0.1])
    m = net()
    with pytest.raises(TypeError, match="forward"):
        m.forward()
    with pytest.raises(TypeError, match="reset_recurrent_stats"):
        m.reset_recurrent_stats(1)
    with pytest.raises(TypeError, match="train_Nimbrel"):
        train_Nimbrel(m, torch.zeros(3, 5))


# ---------------------------------------------------------------- trainer


def prox_net():
    """4 inputs (2 nodes x 2 features), zero output weights: the prediction is lin_y's bias."""
    m = Nimbrel(4, 2, 2, 2, 1, 1, [0.5], "cpu")
    state = {
        "lin_xr2phi.weight": [[3.0, 0.0, 0.1, 0.0, 0.5], [0.0, 4.0, 0.0, 0.1, -2.0]],
        "lin_xr2phi.bias": [0.3, -0.1],
        "lin_r.weight": [[0.2, -0.6]], "lin_r.bias": [0.05],
        "lin_o.weight": [[1.0, -1.0]], "lin_o.bias": [0.0],
        "lin_y.weight": [[0.0], [0.0]], "lin_y.bias": [1.0, -0.1],
    }
    m.load_state_dict({k: torch.tensor(v, dtype=torch.float64) for k, v in state.items()})
    return m


def prox_data():
    # rows of node 0 equal the prediction at every time point: zero loss, zero gradients,
    # so Adam leaves the parameters alone and only the proximal steps act
    other = np.array([[0.7, -0.3, 1.1], [0.2, 0.4, -0.9]])
    return torch.from_numpy(np.vstack([[[1.0] * 3, [-0.1] * 3], other]))


@pytest.mark.parametrize("lr, lam1, lam2, expected, loss, line", [
    (0.5, 0.5, 2.0, {
        "lin_xr2phi.weight": [[2.4, 0.0, 0.0, 0.0, 0.25], [0.0, 3.2, 0.0, 0.0, -1.75]],
        "lin_xr2phi.bias": [0.05, 0.0], "lin_r.weight": [[0.0, -0.35]], "lin_r.bias": [0.0],
        "lin_o.weight": [[0.75, -0.75]], "lin_o.bias": [0.0],
        "lin_y.weight": [[0.0], [0.0]], "lin_y.bias": [0.75, 0.0]},
     # 0.5 * (0.75 + 2.0 + 0.05 + 1.5 + 0.35) + 2 * (2.4 + 3.2)
     13.525, "lr = 0.2500 \t Training loss = 13.5250 \t Fit error = 0.0000 \t Delta = 1.520000"),
    # group norm 5 equal to the threshold: zero; nothing else shrinks
    (1.0, 0.0, 5.0, {"lin_xr2phi.weight": [[0.0] * 4 + [0.5], [0.0] * 4 + [-2.0]]}, 0.0,
     "lr = 0.5000 \t Training loss = 0.0000 \t Fit error = 0.0000 \t Delta = 25.020000"),
    # no penalties: nothing changes
    (0.5, 0.0, 0.0, {}, 0.0,
     "lr = 0.2500 \t Training loss = 0.0000 \t Fit error = 0.0000 \t Delta = 0.000000"),
])
def test_proximal_step(capsys, lr, lam1, lam2, expected, loss, line):
    m = prox_net()
    start = np_params(m)
    _, lossVec = train(m, prox_data(), numBatches=0, batchSize=2, blk_size=2, num_features=2,
                       lr=lr, lambda1=lam1, lambda2=lam2, lr_gamma=0.5, lr_update_gap=1,
                       verbose=1)
    got = np_params(m)
    for k in got:
        np.testing.assert_allclose(got[k], expected.get(k, start[k]), rtol=0, atol=1e-15, err_msg=k)
    assert lossVec[0, 0] == 0 and lossVec[0, 1] == pytest.approx(loss, rel=1e-6)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "Predicted Node = 0 \t epoch = 0 \t " + line


def test_tiny_group_without_penalty_is_scaled_by_its_norm_over_the_floor():
    m = prox_net()
    with torch.no_grad():
        m.lin_xr2phi.weight[:, 2:4] = torch.tensor([[1e-9, 0.0], [0.0, 0.0]])
    train(m, prox_data(), batchSize=2, blk_size=2, num_features=2)
    W = m.lin_xr2phi.weight.detach()
    assert W[0, 2].item() == pytest.approx(1e-10, rel=1e-12)
    assert W[:, :2].tolist() == [[3.0, 0.0], [0.0, 4.0]]


def test_group_step_zeroes_groups_of_sources_that_do_not_help():
    torch.manual_seed(3)
    np.random.seed(3)
    data = series(T=100)
    m = Nimbrel(2, 1, 3, 3, 2, 3, [0.0, 0.5], "cpu")
    _, lossVec = train(m, data, numBatches=5, batchSize=20, blk_size=10, predictedIdx=1,
                       max_iter=30, lambda2=20.0, lr=0.01, staggerTrainWin=1)
    # strong group penalty: both groups end exactly at zero and the reported penalty with them
    assert not m.lin_xr2phi.weight[:, :2].any()
    assert lossVec[-1, 1] == pytest.approx(lossVec[-1, 0].item(), abs=1e-6)


def test_training_reduces_the_loss_and_returns_the_model():
    torch.manual_seed(0)
    np.random.seed(0)
    data = series()
    m = Nimbrel(2, 1, 4, 4, 4, 4, [0.0, 0.5], "cpu")
    trained, lossVec = train(m, data, numBatches=4, batchSize=50, blk_size=20, predictedIdx=1,
                             max_iter=120, lambda1=1e-3, lambda2=1e-3, lr=0.02,
                             staggerTrainWin=1)
    assert trained is m
    assert lossVec.shape == (120, 2) and lossVec.dtype == torch.float32
    assert lossVec[-20:, 0].mean() < 0.5 * lossVec[:20, 0].mean()
    assert bool((lossVec[:, 1] >= lossVec[:, 0]).all())
    # the source node drives the prediction: its group outweighs the target's own past
    W = m.lin_xr2phi.weight.detach()
    assert W[:, 0].norm() > W[:, 1].norm()


def test_seeded_runs_are_identical_and_float32_series_is_converted():
    results = []
    for dtype in (torch.float64, torch.float64, torch.float32):
        torch.manual_seed(7)
        np.random.seed(7)
        data = series(T=60).to(torch.float32).to(dtype)   # values exact in both precisions
        m = Nimbrel(2, 1, 3, 3, 2, 3, [0.1, 0.9], "cpu")
        _, lossVec = train(m, data, numBatches=2, batchSize=30, blk_size=10, max_iter=6,
                           lambda1=0.01, lambda2=0.01, staggerTrainWin=1)
        results.append((lossVec, m.state_dict(), m.u_t_prev.clone()))
    for other in results[1:]:
        assert torch.equal(results[0][0], other[0]) and torch.equal(results[0][2], other[2])
        assert all(torch.equal(results[0][1][k], other[1][k]) for k in results[0][1])


def test_max_iter_zero_changes_nothing(capsys):
    m = net(n_inp=2, n_out=1)
    before = np_params(m)
    _, lossVec = train(m, torch.zeros(2, 10, dtype=torch.float64), max_iter=0, verbose=1)
    assert lossVec.shape == (0, 2)
    assert all(np.array_equal(v, before[k]) for k, v in np_params(m).items())
    assert capsys.readouterr().out == ""


PROGRESS = re.compile(r"^Predicted Node = 1 \t epoch = (\d+) \t lr = (\d+\.\d{4}) \t "
                      r"Training loss = (\d+\.\d{4}) \t Fit error = (\d+\.\d{4}) \t "
                      r"Delta = \d+\.\d{6}$")
ELAPSED = re.compile(r"^Elapsed time \(1\) = \d+\.\d+(e-\d+)? seconds$")


@pytest.mark.parametrize("numBatches, max_iter, epochs", [(1, 4, [1, 2, 3]), (2, 6, [2, 4]),
                                                         (0, 3, [0, 1, 2])])
def test_progress_lines(capsys, numBatches, max_iter, epochs):
    torch.manual_seed(0)
    m = Nimbrel(2, 1, 2, 2, 2, 2, [0.5], "cpu")
    _, lossVec = train(m, series(T=40), numBatches=numBatches, batchSize=20, blk_size=5,
                       predictedIdx=np.int64(1), max_iter=max_iter, lr=0.01, lr_gamma=0.5,
                       lr_update_gap=2, verbose=1)
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 2 * len(epochs)
    for k, e in enumerate(epochs):
        g = PROGRESS.match(out[2 * k]).groups()
        assert int(g[0]) == e
        assert float(g[1]) == pytest.approx(0.01 * 0.5 ** ((e + 1) // 2), abs=5e-5)
        assert float(g[2]) == pytest.approx(lossVec[e, 1].item(), abs=6e-5)
        assert float(g[3]) == pytest.approx(lossVec[e, 0].item(), abs=6e-5)
        assert ELAPSED.match(out[2 * k + 1])


def test_early_stop(capsys):
    torch.manual_seed(0)
    m = Nimbrel(2, 1, 2, 2, 2, 2, [0.5], "cpu")
    _, lossVec = train(m, series(T=40), numBatches=0, batchSize=20, blk_size=5, max_iter=15,
                       stoppingThresh=1e9, verbose=1)
    assert bool((lossVec[:10, 0] > 0).all()) and not lossVec[10:].any()
    out = capsys.readouterr().out.splitlines()
    # the stopping iteration prints its progress line only
    assert [bool(PROGRESS.match(l.replace("Node = 0", "Node = 1"))) for l in out] == \
        [True, False] * 9 + [True]


def test_non_positive_threshold_never_stops_early():
    torch.manual_seed(0)
    m = Nimbrel(2, 1, 2, 2, 2, 2, [0.5], "cpu")
    _, lossVec = train(m, series(T=40), numBatches=2, batchSize=20, blk_size=5, max_iter=14,
                       lr=1e-12, stoppingThresh=0.0)
    assert bool((lossVec[:, 0] > 0).all())


def nan_outside(T, used):
    data = series(T=T).clone()
    mask = torch.ones(T, dtype=torch.bool)
    mask[used] = False
    data[:, mask] = float("nan")
    return data


@pytest.mark.parametrize("stagger, used, draws", [
    (0, [c for b in range(4) for c in range(10 * b, 10 * b + 5)], 0),   # blocks at batch starts
    (1, [c for c in range(40) if c % 10 != 9], 8),    # random offset 0..4 inside each batch
    (True, [c for c in range(40) if c % 10 != 9], 8),
])
def test_block_positions_and_random_draws(stagger, used, draws):
    np.random.seed(11)
    expected_state = np.random.uniform(size=draws), np.random.uniform()
    np.random.seed(11)
    torch.manual_seed(0)
    m = Nimbrel(2, 1, 2, 2, 2, 2, [0.5], "cpu")
    _, lossVec = train(m, nan_outside(40, used), numBatches=4, batchSize=10, blk_size=5,
                       max_iter=8, staggerTrainWin=stagger)
    assert bool(torch.isfinite(lossVec).all())
    assert np.random.uniform() == expected_state[1]


@pytest.mark.parametrize("stagger", [0, 1])
def test_batch_shorter_than_block_is_refused(stagger):
    m = Nimbrel(2, 1, 2, 2, 2, 2, [0.5], "cpu")
    before = np_params(m)
    with pytest.raises(ValueError, match=r"blk_size \(8\) must not exceed batchSize \(5\)"):
        train(m, series(T=20), numBatches=4, batchSize=5, blk_size=8, max_iter=5, staggerTrainWin=stagger)
    assert all(np.array_equal(v, before[k]) for k, v in np_params(m).items())


def test_staggered_blocks_stay_inside_a_series_shorter_than_a_batch():
    # no whole batch: every block is drawn inside the 30 time points, never past them
    np.random.seed(0)
    torch.manual_seed(0)
    m = Nimbrel(2, 1, 2, 2, 2, 2, [0.5], "cpu")
    _, lossVec = train(m, series(T=30), numBatches=0, batchSize=50, blk_size=20, max_iter=40,
                       staggerTrainWin=1)
    assert bool(torch.isfinite(lossVec).all() and (lossVec[:, 0] > 0).all())


@pytest.mark.parametrize("blk_size", [1, 0])
def test_block_without_prediction_step_is_refused(blk_size):
    m = net(n_inp=2, n_out=1)
    before = np_params(m)
    with pytest.raises(ValueError, match="blk_size"):
        train(m, torch.zeros(2, 10, dtype=torch.float64), blk_size=blk_size)
    assert all(np.array_equal(v, before[k]) for k, v in np_params(m).items())


def test_block_longer_than_the_series_is_refused():
    with pytest.raises(ValueError, match=r"blk_size \(12\) must not exceed the series length \(10\)"):
        train(net(n_inp=2, n_out=1), torch.zeros(2, 10, dtype=torch.float64), batchSize=20, blk_size=12)


# ---------------------------------------------------------------- persistence


@pytest.fixture(scope="module")
def trained():
    torch.manual_seed(1)
    np.random.seed(1)
    m = Nimbrel(2, 1, 3, 3, 2, 3, [0.0, 0.5], "cpu")
    train(m, series(T=60), numBatches=3, batchSize=20, blk_size=10, predictedIdx=1,
          max_iter=9, lambda1=0.01, lambda2=0.01, staggerTrainWin=1)
    return m


def run(m, steps=5):
    return torch.cat([m.forward(series(T=steps)[:, t]).detach() for t in range(steps)])


def test_whole_model_save_load_round_trip(trained, tmp_path):
    path = tmp_path / "model.pt"
    torch.save(trained, path)
    loaded = torch.load(path, weights_only=False)
    assert type(loaded) is Nimbrel and loaded.type == "nimbrel"
    assert loaded.numParams == trained.numParams and loaded.numScales == 2
    assert torch.equal(loaded.u_t_prev, trained.u_t_prev)
    assert all(torch.equal(v, trained.state_dict()[k]) for k, v in loaded.state_dict().items())
    loaded.reset_recurrent_stats()
    trained_copy = torch.load(path, weights_only=False)
    trained_copy.reset_recurrent_stats()
    assert torch.equal(run(loaded), run(trained_copy))


def test_state_dict_and_carried_statistics_round_trip(trained):
    buf = io.BytesIO()
    torch.save({"state_dict": trained.state_dict(), "hidden_state": trained.u_t_prev.clone()}, buf)
    buf.seek(0)
    stored = torch.load(buf)   # plain tensors: loads with the default weights-only reader
    rebuilt = Nimbrel(2, 1, 3, 3, 2, 3, [0.0, 0.5], "cpu")
    rebuilt.load_state_dict(stored["state_dict"])
    rebuilt.eval()
    assert not rebuilt.u_t_prev.any()
    rebuilt.u_t_prev = stored["hidden_state"]
    reference = torch.load(io.BytesIO(_dump(trained)), weights_only=False)
    assert torch.equal(run(rebuilt), run(reference))


def _dump(m):
    buf = io.BytesIO()
    torch.save(m, buf)
    return buf.getvalue()
