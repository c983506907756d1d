"""Hawkes-process causal discovery: kernels, checks, update rules and the fit."""
import math
import os
import re

import numpy as np
import pytest

from quorin_ts_zove.deps.orlu.exceptions import TSError
from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms import hemmoral as hm

E = math.e
NAN = np.nan
INT_NAN = np.iinfo(np.int64).max


# ---- kernels ---------------------------------------------------------------------------------

@pytest.mark.parametrize("fn, expected", [
    (hm.decay_power, 0.25), (hm.decay_integral_power, -0.25), (hm.dh_derivative_power, 0.25),
    (hm.ln_decay_derivative_power, -1.5)])
def test_power_kernels_at_unit_lag(fn, expected):
    assert fn(1.0, 1.0, 2) == pytest.approx(expected)


@pytest.mark.parametrize("fn, expected", [
    (hm.decay_exponential, math.exp(-1)), (hm.decay_integral_exponential, -math.exp(-1)),
    (hm.dh_derivative_exponential, math.exp(-1)), (hm.ln_decay_derivative_exponential, -1.0)])
def test_exponential_kernels_at_unit_lag(fn, expected):
    assert fn(1.0, 1.0) == pytest.approx(expected)


@pytest.mark.parametrize("dispatcher, exp_fn, pow_fn", [
    (hm.decay, hm.decay_exponential, hm.decay_power),
    (hm.decay_integral, hm.decay_integral_exponential, hm.decay_integral_power),
    (hm.dh_derivative, hm.dh_derivative_exponential, hm.dh_derivative_power),
    (hm.ln_decay_derivative, hm.ln_decay_derivative_exponential, hm.ln_decay_derivative_power)])
def test_dispatchers_select_by_prefix_and_ignore_extra_keywords(dispatcher, exp_fn, pow_fn):
    u = np.array([0.5, 1.0, NAN])
    for sel in ("EXP", "Exponential"):
        np.testing.assert_array_equal(dispatcher(2.0, u, sel, 2, anything=1), exp_fn(2.0, u))
    for sel in ("pow", "POWERLAW"):
        np.testing.assert_array_equal(dispatcher(2.0, u, sel, eta=2), pow_fn(2.0, u, 2))
    assert np.isnan(dispatcher(2.0, u, "exp", 2)[2])
    with pytest.raises(TSError, match="^ex:undefined decay func type$"):
        dispatcher(1.0, 1.0, "ex", 2)
    with pytest.raises(TypeError):
        dispatcher(1.0, 1.0, "exp", 2, 5)


def test_kernel_edge_values():
    assert hm.decay_power(1.0, NAN, -1) == -1.0          # exponent 0
    assert hm.decay_integral_power(1.0, NAN, 0) == -1.0
    assert hm.dh_derivative_power(0.0, 3.0, 2) == 6.0
    assert hm.decay(0.0, 2.0, "exp", 2) == 0.0


# ---- checks and index sets ---------------------------------------------------------------------

DEFAULTS = ("power", 0.75, "gg", 0.1, 0.1, 0.1, 1.001, 0.01, 1.01, 0.01)


@pytest.mark.parametrize("changes, message", [
    ({0: "Linear"}, "Linear:decayfunc invalid"),
    ({0: "ex"}, "ex:decayfunc invalid"),
    ({0: " exp"}, " exp:decayfunc invalid"),
    ({1: 0.4999}, "0.4999:sparse_level must be in [0.5,1)"),
    ({1: 1.0}, "1.0:sparse_level must be in [0.5,1)"),
    ({2: "gau"}, "gau:prior invalid"),
    ({5: 0}, "L2 strengths must be positive"),
    ({2: "gamma", 3: -1}, "L2 strengths must be positive"),
    ({2: "gauss", 8: 0.99}, "Gamma prior shape must not be less than 1"),
    ({9: 0}, "Gamma prior rates must be positive"),
    ({3: float("nan")}, "L2 strengths must be positive"),
    ({1: float("nan")}, "nan:sparse_level must be in [0.5,1)"),
    ({2: "x", 3: -1}, "x:prior invalid"),
    ({0: "x", 1: 2}, "x:decayfunc invalid"),
])
def test_verify_input_rejects(changes, message):
    args = list(DEFAULTS)
    for i, v in changes.items():
        args[i] = v
    with pytest.raises(TSError) as err:
        hm.verify_input(*args)
    assert str(err.value) == message


@pytest.mark.parametrize("changes", [{}, {0: "Exponential", 2: "GAUSSIAN"}, {1: 0.5, 6: 1},
                                     {0: "power-law", 2: "GG"}])
def test_verify_input_accepts(changes):
    args = list(DEFAULTS)
    for i, v in changes.items():
        args[i] = v
    assert hm.verify_input(*args) is None


@pytest.mark.parametrize("t, e, nh, message", [
    (np.zeros(3), np.zeros(2), 0, "Length differs:timestamp and event_types"),
    (np.zeros(3), np.zeros(3), 3, "Nh is too large (cannot be greater than N)"),
    (np.zeros(3), np.zeros(3), -1, "Nh cannot be negative)"),
    ([0.0, 1.0], [0, 1], 1, "timestamps must be numpy 1D array"),
    (np.zeros(2), [0, 1], 1, "event_types must be numpy 1D array"),
    (np.array([0.0, 2, 1, 3]), np.zeros(4), 1, "timestamps must be time-ordered."),
    (np.array([0.0, 1, 3, 2]), np.zeros(4), 1, "timestamps must be time-ordered."),
])
def test_verify_timeorder_rejects(t, e, nh, message):
    with pytest.raises(TSError) as err:
        hm.verify_timeorder(t, e, nh)
    assert str(err.value) == message


def test_verify_timeorder_converts_and_resorts():
    t, e = np.array([0.0]), np.array(["a"])
    t1, e1 = hm.verify_timeorder(t, e, 0)
    assert t1 is t and e1 is e
    types = np.array(["a", "b", "c"])
    t2, e2 = hm.verify_timeorder(np.array([0, 1, 2]), types, 2)
    assert t2.dtype == np.float64 and e2 is types
    t3, e3 = hm.verify_timeorder(np.array([0.0, 1.0, NAN, 2.0]), np.array(list("abcd")), 1)
    np.testing.assert_array_equal(t3, [0.0, 1.0, 2.0, NAN])
    assert list(e3) == list("abdc")


@pytest.mark.parametrize("n, nh, expected", [
    (5, 3, [2, 3, 4]), (3, 3, [0, 1, 2]), (2, 3, [0, 1]), (1, 3, [0]), (0, 0, []), (4, 0, [])])
def test_history_of(n, nh, expected):
    h = hm.history_of(n, nh)
    assert h.dtype == np.int64 and list(h) == expected


def test_history_of_rejects_event_zero_and_exclude_zeroth():
    with pytest.raises(TSError, match="^0:Invalid index$"):
        hm.history_of(0, 3)
    assert list(hm.exclude_zeroth_instance(np.array([0, 3, 7]))) == [3, 7]
    src = np.array([2, 5])
    out = hm.exclude_zeroth_instance(src)
    assert list(out) == [2, 5] and out is not src
    assert len(hm.exclude_zeroth_instance(np.array([], dtype=np.int64))) == 0


# ---- initial values --------------------------------------------------------------------------

def test_initial_values_worked_example():
    t = np.array([0.0, 1.0, 3.0])
    idx = np.zeros(3, dtype=np.uint64)
    qself, qhist = hm.initialize_q(t, idx, 2, "exp", beta=np.array([1.0]), eta=2)
    assert np.isnan(qself[0]) and np.isnan(qhist[0]).all()
    assert qself[1] == pytest.approx(1 / (1 + math.exp(-1)))
    assert np.isnan(qhist[1, 1])
    r = 1 + math.exp(-3) + math.exp(-2)
    np.testing.assert_allclose(qhist[2], [math.exp(-3) / r, math.exp(-2) / r])
    assert qself[2] + qhist[2].sum() == pytest.approx(1.0)
    mu = hm.initialize_mu(t, idx, 1, 0.01)
    assert mu[0] == pytest.approx(3 / 3.01)
    np.testing.assert_array_equal(hm.initialize_A(t, idx, 5.0, 9.0), np.ones((1, 1)))


def test_initial_values_single_event_and_no_history():
    qself, qhist = hm.initialize_q(np.array([0.0]), np.zeros(1, np.uint64), 0, "power",
                                   beta=np.array([1.0]), eta=2)
    assert qself.shape == (1,) and np.isnan(qself[0]) and qhist.shape == (1, 0)
    qself, qhist = hm.initialize_q(np.array([0.0, 1, 2]), np.zeros(3, np.uint64), 0, "exp",
                                   beta=np.array([1.0]), eta=2)
    np.testing.assert_array_equal(qself[1:], [1.0, 1.0])


def test_ln_gamma_sum():
    x = np.array([0.0, 2.0])
    assert hm.ln_gamma_sum(x, 1, 0.5) == -1.0
    with np.errstate(divide="ignore"):
        assert hm.ln_gamma_sum(x, 2, 0.5) == -np.inf


# ---- prepared arrays of a small sequence -----------------------------------------------------

def prepared():
    """Events at 0 (type 0), 1 (type 1), 3 (type 0), Nh = 2."""
    return dict(
        event_types_idx=np.array([0, 1, 0], dtype=np.uint64),
        indices_of=[np.array([0, 2]), np.array([1])],
        Delta=np.array([[NAN, NAN], [1.0, NAN], [3.0, 2.0]]),
        ddtt=np.array([NAN, 1.0, 2.0]),
        types_of=np.array([[INT_NAN, INT_NAN], [0, INT_NAN], [0, 1]], dtype=np.int64))


def test_update_q_worked_example():
    p = prepared()
    qself = np.array([NAN, 1.0, 1.0])
    qhist = np.full((3, 2), NAN)
    mu = np.array([0.5, 0.25])
    A = np.array([[0.2, 0.4], [0.6, 0.8]])
    out = hm.update_q(qself, qhist, p["event_types_idx"], mu, np.array([1.0, 2.0]), p["Delta"],
                      2, A, "exp")
    assert out[0] is qself and out[1] is qhist
    l1 = 0.25 + 0.6 * 2 * math.exp(-2)
    assert qself[1] == pytest.approx(0.25 / l1) and qhist[1, 0] == pytest.approx(1.2 * math.exp(-2) / l1)
    assert np.isnan(qhist[1, 1]) and np.isnan(qself[0])
    l2 = 0.5 + 0.2 * math.exp(-3) + 0.4 * math.exp(-2)
    np.testing.assert_allclose(qhist[2], [0.2 * math.exp(-3) / l2, 0.4 * math.exp(-2) / l2])
    with pytest.raises(TSError, match="^bad:undefined decay func type$"):
        hm.update_q(qself, qhist, p["event_types_idx"], mu, np.ones(2), p["Delta"], 2, A, "bad")


@pytest.mark.parametrize("prior, expected", [
    ("gauss", 0.4975247), ("GAUSSIAN", 0.4975247), ("gau", 0.4975247), ("Gamma", 0.4996004),
    ("gam", 0.4996004), ("GG", 0.4971315)])
def test_update_mu_priors(prior, expected):
    # one type whose events 1..5 have unit background probability and gaps 2
    qself = np.array([NAN, 1, 1, 1, 1, 1.0])
    ddtt = np.array([NAN, 2, 2, 2, 2, 2.0])
    indices = [np.arange(6)]
    mu = np.array([123.0])
    out = hm.update_mu(mu, prior, qself, indices, ddtt, 0.1, 1.001, 0.01)
    assert out is mu and mu[0] == pytest.approx(expected, abs=1e-7)
    assert list(indices[0]) == list(range(6))


def test_update_mu_empty_type_and_unknown_prior():
    qself, ddtt = np.array([NAN, 0.5]), np.array([NAN, 1.0])
    mu = hm.update_mu(np.zeros(2), "gg", qself, [np.array([0]), np.array([1])], ddtt, 0.1,
                      1.001, 0.01)
    assert mu[0] == pytest.approx(0.0618034, abs=1e-7)
    mu = np.array([7.0, 8.0])
    hm.update_mu(mu, "normal", qself, [np.array([0]), np.array([1])], ddtt, 0.1, 1.001, 0.01)
    np.testing.assert_array_equal(mu, [7.0, 8.0])


@pytest.mark.parametrize("q, h, tau, x, l0", [
    (1.0, 0.0, 4.10, 1.0, 1), (1.0, 0.0, 4.11, 0.01, 0), (0.0, 1.0, 1.0, 0.0, 0),
    (0.0, -2.0, 0.0, 2.0, 1)])
def test_l0l2_solver(q, h, tau, x, l0):
    sol = hm.L0L2sqlog_plus_linear(np.array([q]), np.array([h]), tau, 1.0, 0.01)
    assert list(sol) == ["l0norm", "x", "x_sparse", "x_noL0"]
    assert sol["x"][0] == pytest.approx(x) and sol["l0norm"] == l0
    assert sol["x_sparse"][0] == (0.0 if x <= 0.01 else pytest.approx(x))


def test_l0l2_solver_strange_line_once(capsys):
    sol = hm.L0L2sqlog_plus_linear(np.array([NAN, NAN, 1.0]), np.zeros(3), 1.0, 1.0, 0.01)
    assert capsys.readouterr().out == "L0L2sqlog_plus_linear: strange value in log\n"
    assert np.isnan(sol["x"][:2]).all() and sol["l0norm"] == 1


def test_update_A_forms_agree_and_closed_form():
    p = prepared()
    rng = np.random.default_rng(1)
    qhist = np.array([[NAN, NAN], [0.3, NAN], [0.1, 0.2]])
    beta = np.array([1.0, 2.0])
    for tau in (0.0, 1e-9, 1.1):
        A1, Q1, H1 = np.ones((2, 2)), np.full((2, 2), 9.0), rng.random((2, 2))
        A2, Q2, H2 = np.ones((2, 2)), np.zeros((2, 2)), np.zeros((2, 2))
        r1 = hm.update_A3(A1, Q1, H1, p["types_of"], np.zeros(3, np.uint64), p["indices_of"],
                          qhist, 0.1, tau, 0.01, "exp", 2, beta, p["Delta"], p["ddtt"])
        r2 = hm.update_A(A2, Q2, H2, p["event_types_idx"], p["indices_of"], qhist, 0.1, tau,
                         0.01, "exp", 2, beta, p["Delta"], p["ddtt"])
        assert r1[0] is A1
        np.testing.assert_allclose(Q1, [[0.1, 0.2], [0.3, 0.0]])
        np.testing.assert_allclose(H1, [[math.exp(-1) - math.exp(-3), 1 - math.exp(-2)],
                                        [1 - math.exp(-2), 0.0]])
        np.testing.assert_allclose(Q1, Q2)
        np.testing.assert_allclose(A1, A2)
        assert r1[1] == r2[1]
        if tau == 0.0:
            assert r1[2] is None and A1[1, 1] == 0.0 and r1[1] == 3
        else:
            assert set(r1[2]) == {"l0norm", "x", "x_sparse", "x_noL0"}


def test_update_beta_forms_agree_and_hand_value():
    p = prepared()
    qself = np.array([NAN, 0.7, 0.6])
    qhist = np.array([[NAN, NAN], [0.3, NAN], [0.1, 0.3]])
    A = np.array([[0.2, 0.4], [0.6, 0.8]])
    s0 = 0.9 + 0.2 * (3 * math.exp(-3) - math.exp(-1)) + 0.4 * 2 * math.exp(-2)
    for prior in ("gauss", "Gamma", "GG"):
        b1, b2 = np.array([1.0, 2.0]), np.array([1.0, 2.0])
        assert hm.update_beta(b1, "exp", 2, prior, 0.1, 1.01, 0.01, p["event_types_idx"], A,
                              p["indices_of"], qself, qhist, p["Delta"], p["ddtt"]) is b1
        hm.update_beta3(b2, "exp", 2, prior, 0.1, 1.01, 0.01, p["types_of"], None, A,
                        p["indices_of"], qself, qhist, p["Delta"], p["ddtt"])
        np.testing.assert_allclose(b1, b2, rtol=1e-13)
        if prior == "Gamma":
            assert b1[0] == pytest.approx(0.41 / (s0 + 0.01))
    b = np.array([1.0, 2.0])
    hm.update_beta(b, "exp", 2, "normal", 0.1, 1.01, 0.01, p["event_types_idx"], A,
                   p["indices_of"], qself, qhist, p["Delta"], p["ddtt"])
    np.testing.assert_array_equal(b, [1.0, 2.0])


def test_bad_event_index_is_rejected():
    p = prepared()
    with pytest.raises(IndexError):
        hm.update_mu(np.zeros(2), "gg", np.ones(3), [np.array([0, 9]), np.array([1])],
                     p["ddtt"], 0.1, 1.001, 0.01)


def fit_step(A, Q=None):
    """One step of the prepared fit of the small sequence, A updated in place."""
    p = prepared()
    fit = hm._Fit(p["Delta"], p["ddtt"], p["event_types_idx"], p["types_of"], p["indices_of"], 2,
                  "power", "gg", 2, 0.1, 1.001, 0.01, 0.1, 1.01, 0.01, 0.1, 1.1, 0.01)
    mu, beta = np.array([0.6, 0.4]), np.array([0.6, 0.4])
    qself = np.array([NAN, 0.7, 0.5])
    qhist = np.array([[NAN, NAN], [0.3, NAN], [0.2, 0.3]])
    Q = np.zeros((2, 2)) if Q is None else Q
    out = fit.iterate(mu, beta, A, Q, np.zeros((2, 2)), qself, qhist, np.zeros(4), np.zeros(4),
                      np.zeros(4))
    return out, mu, beta, qself, qhist


def test_fit_step_updates_an_impact_matrix_of_any_layout_in_place():
    ref = np.ones((2, 2))
    out = fit_step(ref)
    big = np.ones((4, 4))
    for A in (np.asfortranarray(np.ones((2, 2))), big[::2, ::2], np.ones((2, 2))[::-1, ::-1]):
        res = fit_step(A)
        np.testing.assert_array_equal(np.ascontiguousarray(A), ref)
        assert res[0] == out[0]
        for a, b in zip(res[1:], out[1:]):
            np.testing.assert_array_equal(a, b)
    assert not np.array_equal(ref, np.ones((2, 2)))
    assert big[1::2].tolist() == np.ones((2, 4)).tolist()   # rows between the view's untouched


def test_fit_step_refuses_a_working_array_it_would_copy():
    with pytest.raises(ValueError, match="contiguous"):
        fit_step(np.ones((2, 2)), Q=np.zeros((2, 4))[:, ::2])


# ---- the fit ---------------------------------------------------------------------------------

def simulate(mu, A, beta, T, seed):
    """Multivariate Hawkes process with kernel A[k, l] beta e^{-beta u}, by thinning."""
    rng = np.random.default_rng(seed)
    D = len(mu)
    times, types = [], []
    t = 0.0
    excite = np.zeros(D)          # sum over past events of A[:, l] * beta * e^{-beta (t - s)}
    while True:
        lam_bar = float(np.sum(mu + excite))
        w = rng.exponential(1 / lam_bar)
        t += w
        if t > T:
            break
        excite *= np.exp(-beta * w)
        lam = mu + excite
        u = rng.random() * lam_bar
        if u <= lam.sum():
            k = int(np.searchsorted(np.cumsum(lam), u))
            times.append(t)
            types.append(k)
            excite += A[:, k] * beta
    return np.array(times), np.array(types)


def test_fit_recovers_excitation_structure(capsys):
    # type 0 excites type 1, which has almost no background of its own
    mu = np.array([0.5, 0.05])
    A = np.array([[0.0, 0.0], [0.8, 0.0]])
    t, e = simulate(mu, A, np.full(2, 2.0), 2000.0, seed=3)
    res = hm.L0HawkesNh(t, e, 5, decayfunc="exp", itr_max=60)
    Af = res["learned_params"]["A"]
    others = np.delete(Af.reshape(-1), 2)
    assert Af[1, 0] > 0.5 and Af[1, 0] > 4 * others.max()
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "---- N(#events)={}, D(#types)=2, Nh(hist.size)=5".format(len(t) - 1)
    assert out[1] == "---- itr_max=60,residual threshold=0.0001"
    assert out[-3] == "\tsparse_level=0.75(tau=1.099), nu_A=0.1, eps=0.01"


@pytest.fixture
def seq():
    rng = np.random.default_rng(0)
    return np.cumsum(rng.exponential(1.0, 60)), rng.choice(np.array(["x", "y"]), 60)


def test_fit_record_and_defaults(seq, capsys):
    t, e = seq
    r1 = hm.L0HawkesNh(t, e, 3)
    r2 = hm.L0HawkesNh(t, e, 3, 0.75, "power", "gg", 50, 1e-4, 10, 0.1, 0.1, 0.1, 0.01, 1.001,
                       0.01, 1.01, 0.01, 2)
    assert list(r1) == ["event_list", "learned_params", "regularizer_params", "training_data"]
    lp = r1["learned_params"]
    assert list(lp) == ["mu", "beta", "A", "A_epsilon", "l0norm", "qself", "qhist", "l0l2sol",
                        "loglik"]
    assert list(r1["regularizer_params"]) == ["decayfunc", "prior", "nu_A", "sparse_level",
                                              "tau", "epsilon", "nu_mu", "nu_beta", "a_mu",
                                              "b_mu", "a_beta", "b_beta"]
    assert list(r1["training_data"]) == ["timestamps", "event_types", "event_types_idx"]
    np.testing.assert_array_equal(lp["A"], r2["learned_params"]["A"])
    assert lp["loglik"] == r2["learned_params"]["loglik"]
    eps = r1["regularizer_params"]["epsilon"]
    np.testing.assert_array_equal(lp["A"], np.where(lp["A_epsilon"] <= eps, 0, lp["A_epsilon"]))
    assert lp["l0norm"] == int(np.sum(lp["A_epsilon"] > eps)) == lp["l0l2sol"]["l0norm"]
    assert np.shares_memory(lp["A"], lp["l0l2sol"]["x_sparse"])
    qs, qh = lp["qself"], lp["qhist"]
    np.testing.assert_allclose(qs[1:] + np.nansum(qh[1:], axis=1), 1.0)


def test_fit_report_and_convergence_lines(seq, capsys):
    t, e = seq
    r = hm.L0HawkesNh(t, e, 2, reporting_interval=1, itr_max=3, prior="GG")
    out = capsys.readouterr().out.splitlines()
    reports = [line for line in out if ":residual(mu,beta,A)=(" in line]
    assert [line[:4] for line in reports] == ["   2", "   3"]
    for line in reports:   # five decimals in a field of at least seven for the threshold 1e-4
        assert re.fullmatch(r" {3}\d:residual\(mu,beta,A\)=\(( *\d+\.\d{5},){2} *\d+\.\d{5}\)"
                            r",loglik=-?\d+\.\d+(e[-+]\d+)?", line), line
    assert out[-1].startswith("\tprior=GG, nu_mu=0.1, a_mu=1.001, b_mu=0.01, final loglik=")
    assert len(r["learned_params"]["loglik"]) == 3
    r = hm.L0HawkesNh(t, e, 2, err_threshold=10.0, itr_max=5)
    out = capsys.readouterr().out.splitlines()
    assert out[2] == "---- Converged(th=10.0) at itr=1"
    assert out[3].startswith("\tfinal residual(mu,beta,A)=(")
    assert len(r["learned_params"]["loglik"]) == 1


def test_fit_no_history_and_half_sparsity(seq, capsys):
    t, e = seq
    r = hm.L0HawkesNh(t, e, 0, sparse_level=0.5, itr_max=4, prior="gauss")
    lp = r["learned_params"]
    assert (lp["A"] == 0).all() and lp["l0norm"] == 0 and len(lp["loglik"]) == 4
    np.testing.assert_array_equal(lp["qself"][1:], 1.0)


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(decayfunc="Linear"), TSError, "Linear:decayfunc invalid"),
    (dict(Nh=100, decayfunc="Linear"), TSError, "Nh is too large (cannot be greater than N)"),
    (dict(itr_max=0), TSError, "0:itr_max must be positive"),
    (dict(nu=1), TypeError, None),
    (dict(itr_max=5.0), TypeError, None),
])
def test_fit_rejects(seq, capsys, kwargs, exc, message):
    t, e = seq
    kwargs = dict(kwargs)
    nh = kwargs.pop("Nh", 2)
    with pytest.raises(exc) as err:
        hm.L0HawkesNh(t, e, nh, **kwargs)
    if message:
        assert str(err.value) == message
        assert capsys.readouterr().out == ""


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("where", [0, 30, -1])
def test_fit_refuses_non_finite_time_stamps_before_any_work(seq, capsys, bad, where):
    t, e = seq
    t = t.copy()
    t[where] = bad
    with pytest.raises(ValueError, match="timestamps must be finite numbers"):
        hm.L0HawkesNh(t, e, 2)
    assert capsys.readouterr().out == ""


def test_fit_passes_unchecked_settings_through(seq, capsys):
    t, e = seq
    r = hm.L0HawkesNh(t, e, 2, eta=2.5, epsilon=0, itr_max=2, err_threshold=0.001)
    lp = r["learned_params"]
    assert r["regularizer_params"]["epsilon"] == 0
    np.testing.assert_array_equal(lp["A"], lp["A_epsilon"] * (lp["A_epsilon"] > 0))
    assert "---- itr_max=2,residual threshold=0.001" in capsys.readouterr().out


def test_fit_with_zero_reporting_interval_never_reports(seq, capsys):
    t, e = seq
    hm.L0HawkesNh(t, e, 2, reporting_interval=0, itr_max=3)
    assert ":residual" not in capsys.readouterr().out


def test_fit_loglik_matches_per_event_formula(seq, capsys):
    t, e = seq
    r = hm.L0HawkesNh(t, e, 3, decayfunc="exp", prior="gamma", itr_max=2)
    lp, rp = r["learned_params"], r["regularizer_params"]
    idx = r["training_data"]["event_types_idx"].astype(int)
    ts = r["training_data"]["timestamps"]
    mu, beta, A = lp["mu"], lp["beta"], lp["A_epsilon"]
    total = 0.0
    for n in range(1, len(ts)):
        d = idx[n]
        h = hm.history_of(n, 3)
        lag = ts[n] - ts[h]
        an = A[d, idx[h]]
        lam = mu[d] + np.sum(an * beta[d] * np.exp(-beta[d] * lag))
        gap = ts[n] - ts[n - 1]
        total += math.log(lam) - gap * mu[d] - np.sum(
            an * (np.exp(-beta[d] * (lag - gap)) - np.exp(-beta[d] * lag)))
    total += hm.ln_gamma_sum(mu, 1.001, 0.01) + hm.ln_gamma_sum(beta, 1.01, 0.01)
    total += -0.5 * 0.1 * np.sum(A ** 2) - rp["tau"] * lp["l0norm"]
    assert lp["loglik"][-1] == pytest.approx(total, rel=1e-10)


# ---- golden fits: results recorded once, reproduced on every machine ------------------------
# The fit itself is deterministic, but exp/log of the C library and of numpy take CPU-specific
# code paths (FMA, AVX-512) that may round the last bit differently; values are therefore held to
# 1e-12 relative, and exact zeros (the sparsity pattern) stay exact.

GOLDEN = os.path.join(os.path.dirname(__file__), "data", "hawkes_golden.npz")
GOLDEN_CASES = [
    ("exp_gg", 1, 300, 5, dict(decayfunc="exp", itr_max=30)),
    ("pow_gauss", 2, 250, 4, dict(decayfunc="power", prior="gauss", itr_max=20)),
    ("exp_gamma_half", 3, 200, 3, dict(decayfunc="Exponential", prior="gamma", sparse_level=0.5, itr_max=15)),
    ("pow_gg_sparse", 4, 300, 6, dict(sparse_level=0.95, itr_max=25, err_threshold=1e-6)),
]


@pytest.mark.parametrize("name, seed, n, nh, kwargs", GOLDEN_CASES, ids=[c[0] for c in GOLDEN_CASES])
def test_fit_reproduces_golden_results(name, seed, n, nh, kwargs, capsys):
    rng = np.random.default_rng(seed)
    t = np.cumsum(rng.exponential(0.7, n))
    e = rng.choice(np.array(["a", "b", "c"]), n, p=[0.5, 0.3, 0.2])
    lp = hm.L0HawkesNh(t, e, nh, **kwargs)["learned_params"]
    with np.load(GOLDEN) as g:
        for key in ("mu", "beta", "A", "A_epsilon", "qself", "qhist"):
            np.testing.assert_allclose(lp[key], g[name + "/" + key], rtol=1e-12, atol=0, err_msg=key)
        np.testing.assert_allclose(np.asarray(lp["loglik"]), g[name + "/loglik"], rtol=1e-12, atol=0)
        assert lp["l0norm"] == int(g[name + "/l0norm"])
        assert capsys.readouterr().out == str(g[name + "/stdout"])


# ---- sparse recovery on a simulated 5-type process -------------------------------------------

def ogata(mu, A, beta, T, seed):
    """Ogata thinning of lambda_k(t) = mu_k + sum_i A[k, d_i] beta_k exp(-beta_k (t - t_i))."""
    rng = np.random.default_rng(seed)
    t, excite, times, types = 0.0, np.zeros(len(mu)), [], []
    while True:
        bound = mu.sum() + excite.sum()          # the intensity only falls until the next event
        w = rng.exponential(1.0 / bound)
        t += w
        if t > T:
            return np.array(times), np.array(types)
        excite *= np.exp(-beta * w)
        lam = mu + excite
        u = rng.uniform() * bound
        if u < lam.sum():
            k = min(int(np.searchsorted(np.cumsum(lam), u, side="right")), len(mu) - 1)
            times.append(t)
            types.append(k)
            excite += A[:, k] * beta


def full_window_fit(t, e, D, tau, nh=20, iters=60, nu=0.1, eps=0.01):
    """Reference: the same triggering probabilities and L0-L2 solve, with the compensator of the
    ordinary likelihood (baselines over the whole window, kernels over the rest of it), decay 1."""
    N = len(t) - 1
    rows, cols = np.arange(N + 1)[:, None], np.arange(nh)[None, :]
    hist = np.where(rows >= nh, rows - nh + cols, cols)
    filled = (rows >= nh) | (cols < rows)
    filled[0] = False
    hist = np.where(filled, hist, 0)
    phi = np.where(filled, np.exp(-(t[:, None] - t[hist])), 0.0)
    htype = np.where(filled, e[hist], -1)
    window = t[-1] - t[0]
    exposure = 1 - np.exp(-(t[-1] - t[:-1]))
    H = np.tile([exposure[e[:-1] == l].sum() for l in range(D)], (D, 1))
    mu, A = np.full(D, 0.5), np.ones((D, D))
    ev = np.arange(1, N + 1)
    onehot = (htype[ev, :, None] == np.arange(D)).astype(float)
    for _ in range(iters):
        exc = A[e[ev, None], np.maximum(htype[ev], 0)] * phi[ev]
        lam = mu[e[ev]] + exc.sum(1)
        Qmu = np.bincount(e[ev], mu[e[ev]] / lam, minlength=D)
        Q = np.zeros((D, D))
        np.add.at(Q, e[ev], np.einsum("nj,njl->nl", exc / lam[:, None], onehot))
        mu = (-(window + 0.01) + np.sqrt((window + 0.01) ** 2 + 4 * (Qmu + 0.001) * nu)) / (2 * nu)
        A = hm.L0L2sqlog_plus_linear(Q.ravel(), H.ravel(), tau, nu, eps)["x"].reshape(D, D)
    return mu, A


def test_sparse_recovery_on_a_simulated_process(capsys):
    D = 5
    mu, beta, A = np.full(D, 0.15), np.ones(D), np.zeros((D, D))
    for k, l, a in [(1, 0, 0.5), (2, 1, 0.4), (3, 0, 0.4), (4, 3, 0.5), (0, 4, 0.3), (2, 3, 0.3), (4, 2, 0.3)]:
        A[k, l] = a
    rate = np.linalg.solve(np.eye(D) - A, mu)
    T = 5000 / rate.sum()
    t, e = ogata(mu, A, beta, T, seed=7)
    # the simulator: about the stationary number of events of every type
    np.testing.assert_allclose(np.bincount(e, minlength=D), rate * T, rtol=0.1)
    truth = A > 0

    def f1(est):
        tp, fp, fn = np.sum(est & truth), np.sum(est & ~truth), np.sum(~est & truth)
        return 2 * tp / (2 * tp + fp + fn)

    # with the ordinary compensator the same triggering probabilities and solver find the
    # support and the baselines
    mu_ref, A_ref = full_window_fit(t, e, D, tau=np.log(9))
    assert f1(A_ref > 0.1) == 1.0
    np.testing.assert_allclose(mu_ref, 0.15, rtol=0.25)
    # the fit measures baselines and kernel integrals over the gaps that end at each type's
    # events (about a fifth of the window per type here): every baseline comes out several
    # times too large, and the responsibility mass of the false entries is too large for the
    # L0 strength of any sparse_level in [0.5, 1) to switch them off
    labels = np.array(list("abcde"))[e]
    fits = [hm.L0HawkesNh(t, labels, 20, sparse_level=s, decayfunc="exp", itr_max=60)["learned_params"]
            for s in (0.5, 0.9)]
    capsys.readouterr()
    assert all((lp["mu"] > 3 * 0.15).all() for lp in fits)
    np.testing.assert_array_equal(fits[0]["A"] > 0, fits[1]["A"] > 0)
    assert f1(fits[1]["A"] > 0) < 0.5
