import io
import os
import pickle

import numpy as np
import pandas as pd
import pytest

import quorin_ts_zove.deps.orlu as orlu
from quorin_ts_zove.deps.orlu.ml.causal_modeling.algorithms import wenvarre as wv

T = wv.timeStampedToTimeEquidistant
W = wv.timeEquidistantToWindowed
MIN = T._min_distance_bucket_assignment_function
CAUSAL = T._causal_bucket_assignment_function


def through_python(func):
    """The same policy wrapped so that the alignment cannot take its compiled path."""
    return lambda *args: func(*args)


# ---------------------------------------------------------------------------------------------
# module frame

def test_constants_and_defaults():
    assert wv.PADDING_INDEX_MARKER == -1 == W.PADDING_INDEX_MARKER
    assert wv.ORLU_TIMESTAMP_COLNAME == "timestamps"
    assert W.PADDING_MODE_TAILPADDING == "tailnopadding"
    assert W.__init__.__defaults__ == (1, "nopadding", True)
    o = W(3)
    assert (o.wstep, o.padding_mode, o.verbose, o.verbose_prefix) == (1, "nopadding", True, "timeEquidistantToWindowed")


# ---------------------------------------------------------------------------------------------
# policies

GRID = [[0, set()], [10, set()], [20, set()], [30, set()]]


@pytest.mark.parametrize("t, md, ca", [
    (-5, 0, 0), (0, 0, 0), (4.9, 0, 0), (5, 0, 0), (9.99, 1, 0), (10, 1, 1), (15, 2, 1),
    (25, 2, 2), (29.9, 3, 2), (30, 3, 3), (1000, 3, 3)])
def test_bucket_policies(t, md, ca):
    assert MIN(GRID, t) == md and CAUSAL(GRID, t) == ca
    # the compiled path agrees with the policy functions
    for rule, expect in ((0, md), (1, ca)):
        assert wv._c_buckets(np.array([t], dtype=np.float64), 0.0, 10.0, 4, rule).tolist() == [expect]


def test_one_bucket_grid_and_nan():
    assert MIN([[7, set()]], -100) == 0 and CAUSAL([[7, set()]], 100) == 0
    with pytest.raises(ValueError):
        MIN(GRID, float("nan"))


@pytest.mark.parametrize("ts, expect", [([12, 8, 11], 2), ([12, 8], 0)])
def test_default_reconciliation(ts, expect):
    assert T._default_reconciliation_function(10, np.asarray(ts), np.asarray(ts)) == expect


@pytest.mark.parametrize("cands, ts", [([1, 2], [12, 8]), ([], np.array([])), ([1, 2, 3], np.array([1, 2]))])
def test_default_reconciliation_refuses(cands, ts):
    with pytest.raises(AssertionError):
        T._default_reconciliation_function(10, cands, ts)


def test_sort_and_order_helpers():
    ev, ts, perm = T._sort_events_by_time(np.array(list("abcd")), np.array([3, 1, 3, 2]))
    assert list(ev) == list("bdac") and list(ts) == [1, 2, 3, 3] and perm == [1, 3, 0, 2]
    ev, ts, perm = T._sort_events_by_time(np.array([]), np.array([]))
    assert len(ev) == len(ts) == 0 and perm == []
    assert T._is_sorted_ascending([]) and T._is_sorted_ascending([1]) and T._is_sorted_ascending([1, 1, 2])
    assert not T._is_sorted_ascending([1, 3, 2])


# ---------------------------------------------------------------------------------------------
# alignment

ABCD = (["a", "b", "c", "d"], [0, 4, 12, 35])


@pytest.mark.parametrize("policy, drop, events, times, orig, skipped", [
    (MIN, None, "acPPd", [0, 10, 20, 30, 40], [0, 2, -1, -1, 3], 0),
    (None, None, "acPd", [0, 10, 20, 30], [0, 2, -1, 3], 0),
    (MIN, 1, "acd", [0, 10, 40], [0, 2, 3], 2),
    (MIN, 2, "acPd", [0, 10, 20, 40], [0, 2, -1, 3], 1),
    (MIN, 2.7, "acPd", [0, 10, 20, 40], [0, 2, -1, 3], 1),
])
@pytest.mark.parametrize("compiled", [True, False])
def test_alignment_table(policy, drop, events, times, orig, skipped, compiled, capsys):
    if not compiled:
        policy = through_python(policy or CAUSAL)
    a = T(10, "P", bucket_assignment_func=policy, verbose=True)
    ev, tm, oi = a.transform(*ABCD, drop_n_consecutive_paddings=drop)
    assert list(ev) == list(events) and tm.tolist() == times and oi.tolist() == orig
    assert oi.dtype == np.int64 and tm.dtype.kind == "i"
    out = capsys.readouterr().out
    assert out.startswith("\n\n\n")
    if skipped:
        assert "Skipped total %d frames due to consecutive padding (length=%d)" % (skipped, int(drop)) in out
    else:
        assert "Skipped total" not in out
    assert "Dropped 1 (drops/obj = 0.2500)" in out


def test_alignment_all_slots_dropped_fails():
    with pytest.raises(IndexError):
        T(10, "P", bucket_assignment_func=MIN, verbose=False).transform(*ABCD, drop_n_consecutive_paddings=0)


@pytest.mark.parametrize("drop, skipped", [(None, 0), (4, 0), (3, 2), (2, 4), (1, 6)])
def test_gaps_cut_by_drop_rule(drop, skipped, capsys):
    ts = [0, 10, 50, 60, 61, 100]
    a = T(10, -9, bucket_assignment_func=MIN, verbose=True)
    ev, tm, oi = a.transform(np.arange(6), ts, drop_n_consecutive_paddings=drop)
    assert 4 not in oi.tolist() and 3 in oi.tolist()
    assert len(oi) == 11 - skipped
    assert (oi == -1).sum() == 6 - skipped
    out = capsys.readouterr().out
    assert ("Skipped total %d " % skipped in out) == (skipped > 0)


@pytest.mark.parametrize("ts, res, policy, times, orig", [
    ([7], 10, MIN, [7], [0]),
    ([5, 5, 5], 10, MIN, [5], [0]),
    ([10, 0, 20], 10, MIN, [10, 20], [0, 2]),
    ([10, 5], 10, MIN, [10], [0]),
    ([0.0, 0.3], 0.1, MIN, [0.0, 0.1, 0.2, 0.30000000000000004], [0, -1, -1, 1]),
    ([0.0, 0.3], 0.1, CAUSAL, [0.0, 0.1, 0.2], [0, -1, 1]),
])
def test_alignment_edge_cases(ts, res, policy, times, orig):
    for pol in (policy, through_python(policy)):
        ev, tm, oi = T(res, -1.0, bucket_assignment_func=pol, verbose=False).transform(
            np.arange(len(ts), dtype=float) + 1, ts)
        assert tm.tolist() == times and oi.tolist() == orig


def test_backward_span_fails_grid_assertion():
    with pytest.raises(AssertionError):
        T(10, 0, verbose=False).transform([1, 2], [30, 0])


def test_custom_reconciliation_sees_only_shared_buckets():
    calls = []

    def latest(g, cands, ts):
        calls.append((g, cands.tolist(), ts.tolist()))
        return int(np.argmax(ts))

    ev, tm, oi = T(10, "P", reconciliation_func=latest, bucket_assignment_func=MIN,
                   verbose=False).transform(*ABCD)
    assert calls == [(0, ["a", "b"], [0, 4])]
    assert oi.tolist() == [1, 2, -1, -1, 3] and list(ev) == list("bcPPd")


def test_compiled_path_matches_policy_functions():
    rng = np.random.default_rng(4)
    ts = np.sort(rng.uniform(0, 500, 400)).round(1)
    ev = rng.integers(1, 9, (400, 3)).astype(float)
    for pol in (MIN, CAUSAL):
        for drop in (None, 2, 5):
            fast = T(1.5, np.zeros(3), bucket_assignment_func=pol, verbose=False).transform(ev, ts, drop)
            slow = T(1.5, np.zeros(3), bucket_assignment_func=through_python(pol),
                     verbose=False).transform(ev, ts, drop)
            for x, y in zip(fast, slow):
                np.testing.assert_array_equal(x, y)


def dense_alignment(a, events, ts, drop):
    """The alignment over the full grid, one bucket per grid point, as a reference."""
    G = int(np.ceil((ts[-1] - ts[0]) / a.time_resolution)) + 1
    grid = [[ts[0] + i * a.time_resolution, set()] for i in range(G)]
    for n, t in enumerate(ts):
        grid[a._bucket_assignment_func(grid, t)][1].add(n)
    out, run = [], 0
    for g, members in grid:
        idx = sorted(members)
        oi = idx[a.reconciliation_func(g, events[idx], ts[idx])] if idx else -1
        run = run + 1 if oi == -1 else 0
        if drop is None or run < int(drop):
            out.append((g, oi))
    while out and out[-1][1] == -1:
        out.pop()
    return [g for g, _ in out], [oi for _, oi in out]


@pytest.mark.parametrize("policy", [
    MIN, CAUSAL, through_python(MIN), lambda grid, t: min(len(grid) - 1, int(t // 7) + 2)])
@pytest.mark.parametrize("drop", [None, 1, 3])
def test_sparse_alignment_matches_full_grid(policy, drop):
    rng = np.random.default_rng(11)
    ts = np.cumsum(rng.exponential(6.0, 300) * (rng.uniform(size=300) < 0.5)).round(1)
    ev = rng.integers(1, 50, 300)
    a = T(2.5, 0, bucket_assignment_func=policy, verbose=False)
    ev_out, tm, oi = a.transform(ev, ts, drop)
    times, orig = dense_alignment(a, ev, ts, drop)
    assert tm.tolist() == times and oi.tolist() == orig
    assert ev_out.tolist() == [ev[i] if i >= 0 else 0 for i in orig]


@pytest.mark.parametrize("ts, res, dtype, orig", [
    ([0, 1e8], 1, None, [0, -1, -1, 1]),
    ([0, 1, 1e9], 1, None, [0, 1, -1, -1, 2]),
    ([0.0, 0.5, 1.0], 1e-9, object, [0, -1, -1, 1, -1, -1, 2])])
def test_long_span_costs_only_its_output(ts, res, dtype, orig, capsys):
    ts = np.asarray(ts, dtype=dtype)
    a = T(res, -1, bucket_assignment_func=MIN, verbose=True)
    ev, tm, oi = a.transform(np.arange(len(ts)), ts, drop_n_consecutive_paddings=3)
    assert oi.tolist() == orig and ev.tolist() == orig
    np.testing.assert_allclose(tm[[0, 1, -1]].astype(float), [ts[0], ts[0] + res, ts[-1]])
    out = capsys.readouterr().out
    assert "Skipped total" in out and "Aligned %d original objects onto %d grid points" % (len(ts), len(oi)) in out
    with pytest.raises(ValueError, match=r"more than the limit of 50000000"):
        a.transform(np.arange(len(ts)), ts)


def epoch_stamps(rng, t0, res, hours=6, n=3000):
    """Sorted stamps over ``hours`` from ``t0``: anywhere, whole seconds, and a cluster in the last
    steps before the end, where a step rounded at the magnitude of t0 once ran past the grid."""
    span = hours * 3600.0
    ts = np.concatenate([[t0, t0 + span], rng.uniform(t0, t0 + span, n),
                         t0 + np.floor(rng.uniform(0, span, n)), rng.uniform(t0 + span - 3 * res, t0 + span, n)])
    return np.sort(ts)


@pytest.mark.parametrize("t0", [0.0, 1.7e9, 1.7e9 + 0.37])
@pytest.mark.parametrize("res", [0.1, 0.01, 0.001])
@pytest.mark.parametrize("policy", [MIN, CAUSAL], ids=["min_distance", "causal"])
def test_fine_resolution_at_epoch_stamps_keeps_every_stamp_on_its_grid_point(t0, res, policy):
    rng = np.random.default_rng(59)
    ts = epoch_stamps(rng, t0, res)
    ev = np.arange(len(ts))
    # padding runs cut short, so that a grid of millions of points costs only its events
    fast = T(res, -1, bucket_assignment_func=policy, verbose=False).transform(ev, ts, drop_n_consecutive_paddings=3)
    slow = T(res, -1, bucket_assignment_func=through_python(policy), verbose=False).transform(
        ev, ts, drop_n_consecutive_paddings=3)
    for x, y in zip(fast, slow):
        np.testing.assert_array_equal(x, y)
    events, times, orig = fast
    held = orig >= 0
    assert (events[held] == orig[held]).all() and len(np.unique(orig[held])) == held.sum()
    # the grid time of every kept event is the nearest one (or the latest at or before it), up to
    # the rounding that grid times carry at the magnitude of t0
    off = ts[orig[held]] - times[held]
    tol = 1e-4 * res + 4 * np.spacing(t0 + 6 * 3600.0)
    if policy is MIN:
        assert np.abs(off).max() <= res / 2 + tol
    else:
        assert off.min() >= -tol and off.max() < res + tol
    # the occupied grid points are those of the stamps: each stamp's point (both neighbours for
    # one within rounding of a tie) is occupied, by it or by a stamp that shares it
    occupied = set(np.rint((times[held] - t0) / res).astype(np.int64).tolist())
    q = (ts - t0) / res
    near = np.rint(q) if policy is MIN else np.floor(q)
    edge = q - np.floor(q)
    tie = np.abs(edge - 0.5) < 1e-3 if policy is MIN else np.minimum(edge, 1 - edge) < 1e-3
    G = int(np.ceil((ts[-1] - ts[0]) / res)) + 1
    sure = set(np.minimum(near[~tie], G - 1).astype(np.int64).tolist())
    low = np.floor(q[tie]) if policy is MIN else np.rint(q[tie]) - 1
    either = sure | set(low.astype(np.int64).tolist()) | set((low + 1).astype(np.int64).tolist())
    assert sure <= occupied <= either
    assert times[-1] >= ts[-1] - (res / 2 if policy is MIN else res) - tol


def test_six_hours_at_a_hundredth_of_a_second_from_epoch_stamps():
    # whole grid kept: one slot per point, and every stamp's point inside it
    rng = np.random.default_rng(7)
    t0 = 1.7e9
    ts = epoch_stamps(rng, t0, 0.01, n=500)
    events, times, orig = T(0.01, -1, bucket_assignment_func=MIN, verbose=False).transform(np.arange(len(ts)), ts)
    G = int(np.ceil((ts[-1] - ts[0]) / 0.01)) + 1
    assert G == 2_160_001 and len(times) in (G - 1, G)
    np.testing.assert_array_equal(times, t0 + np.arange(len(times)) * 0.01)
    assert (events == orig).all() and orig[0] == 0 and orig[-1] >= 0


def test_grid_too_long_for_an_index_is_refused():
    with pytest.raises(ValueError, match="time grid would have more than"):
        T(1e-12, 0, verbose=False).transform([1, 2], [0.0, 1e8], drop_n_consecutive_paddings=2)


def test_padding_object_shapes():
    a = T(10, 0, verbose=False)
    ev, _, _ = a.transform(np.array([[1.0], [2.0]]), [0, 25])
    assert ev.shape == (3, 1) and ev[1].tolist() == [0] and a.padding_object.shape == (1,)
    with pytest.raises(AssertionError):
        a.transform([1.0, 2.0], [0, 25])
    ev, _, _ = T(10, [0, 0], verbose=False).transform(np.ones((2, 2)), [0, 25])
    assert ev.shape == (3, 2)
    with pytest.raises(AssertionError):
        T(10, 0, verbose=False).transform(np.ones((2, 3)), [0, 25])


def test_trailing_event_equal_to_padding_is_trimmed():
    ev, tm, oi = T(10, 0, verbose=False).transform([1, 0], [0, 10])
    assert ev.tolist() == [1] and oi.tolist() == [0]


def test_progress_lines_and_summary(capsys):
    a = T(1, 0, bucket_assignment_func=MIN, verbose=True)
    a.transform(np.ones(250), np.arange(250))
    out = capsys.readouterr().out
    pass1 = [p for p in out.split("\r") if "Bucket distribution" in p]
    assert len(pass1) == 125 and pass1[-1].endswith("Bucket distribution: 100% ")
    a = T(0.5, 0, verbose=True)
    a.transform(np.ones(4), np.array([0.0, 0.5, 1.0, 1.5]))
    assert "(resolution 0)" in capsys.readouterr().out


def test_derived_class_prefix(capsys):
    class Mine(T):
        pass
    Mine(10, "P").transform(*ABCD)
    assert "Mine (INFO): Aligned 4 original objects" in capsys.readouterr().out


def test_time_series_path():
    df = pd.DataFrame({"t": [0, 4, 12, 35], "v": [1.0, 2.0, 3.0, 4.0]})
    ts = orlu.time_series(df, ts_column="t")
    a = T(10, 0, verbose=False)
    out = a.transform(ts, None)
    assert len(out) == 2
    aligned, back = out
    assert isinstance(aligned, orlu.TimeSeries)
    adf = aligned.to_df(convert_dates=False)
    assert adf.iloc[:, 0].tolist() == [0, 10, 20, 30] and adf.iloc[:, 1].tolist() == [1.0, 3.0, 0.0, 4.0]
    assert back.tolist() == [0, 2, -1, 3] and a.padding_object.tolist() == [0]
    df3 = pd.DataFrame({"t": [0, 25], "a": [1.0, 2], "b": [3.0, 4], "c": [5.0, 6]})
    with pytest.raises(AssertionError):
        T(10, 0, verbose=False).transform(orlu.time_series(df3, ts_column="t"), None)
    al, back = T(10, np.array([9.0, 9, 9]), verbose=False).transform(orlu.time_series(df3, ts_column="t"), None)
    assert al.to_df(convert_dates=False).iloc[1, 1:].tolist() == [9.0, 9.0, 9.0]


# ---------------------------------------------------------------------------------------------
# windows

@pytest.mark.parametrize("n, wlen, step, mode, expect", [
    (5, 3, 2, W.PADDING_MODE_NOPADDING, [[0, 1, 2], [2, 3, 4]]),
    (5, 3, 2, W.PADDING_MODE_HEADPADDING, [[-1, -1, 0], [0, 1, 2], [2, 3, 4]]),
    (5, 3, 2, W.PADDING_MODE_TAILPADDING, [[0, 1, 2], [2, 3, 4], [4, -1, -1]]),
    (6, 3, 2, W.PADDING_MODE_NOPADDING, [[0, 1, 2], [2, 3, 4]]),
    (3, 2, 5, W.PADDING_MODE_TAILPADDING, [[0, 1]]),
    (3, 1, 2, W.PADDING_MODE_HEADPADDING, [[0], [2]]),
    (5, 3, 2, "tailpadding", [[0, 1, 2], [2, 3, 4]]),
])
def test_window_index_array(n, wlen, step, mode, expect):
    o = W(wlen, step, mode, verbose=False)
    x = np.arange(10, 10 + n)
    d = o.fit(x)
    idx = o.getOriginalIndexes()
    assert idx.tolist() == expect and idx.dtype == np.int64
    np.testing.assert_array_equal(d, np.where(idx >= 0, x[np.maximum(idx, 0)], 0))
    assert d.dtype == (np.float64 if (idx < 0).any() else x.dtype)


def test_drop_non_tail_and_dropz():
    o = W(3, 1, W.PADDING_MODE_TAILPADDING, verbose=False)
    x = np.arange(1, 9.0).reshape(4, 2)
    d = o.fit(x, drop_non_tail=True)
    assert d.shape == (2, 3, 2) and o.getOriginalIndexes().tolist() == [[0, 1, 2], [1, 2, 3]]
    x = np.array([[1.0, 1], [0, 0], [0, 0], [0, 0]])
    d = o.fit(x, zeroobj=[0, 0], dropz=True, drop_non_tail=True)
    assert len(d) == len(o.getOriginalIndexes()) == 0
    d = o.fit(x, zeroobj=[0, 0], dropz=True)
    assert o.getOriginalIndexes().tolist() == [[0, 1, 2]] and d.shape == (1, 3, 2)


def windows_step_by_step(o, x, zeroobj, dropz, head, tail):
    """Windows and index array by the gather-then-filter steps, each on the gathered windows."""
    mode = o.padding_mode
    idx = wv._c_window_index(len(x), o.wlen, o.wstep, mode == W.PADDING_MODE_HEADPADDING,
                             mode == W.PADDING_MODE_TAILPADDING)
    d = o._grep_data_by_index(x, idx, zeroobj)
    for flag, step in ((dropz, lambda d: o._drop_full_pad_windows(d, zeroobj)),
                       (head, lambda d: o._drop_nth_zero_windows_index_based(d, 0, zeroobj)),
                       (tail, lambda d: o._drop_nth_zero_windows_index_based(d, -1, zeroobj))):
        if flag:
            d, keep = step(d)
            idx = idx[keep]
    return d, idx


@pytest.mark.parametrize("xdtype, zero", [
    (np.int64, [0, 0, 0]), (np.int64, [9, 0, 1.5]), (np.float32, [0.1, 0, 0]), (np.float64, [np.nan, 0, 0]),
    (np.int32, [7, 7, 7]),
])
@pytest.mark.parametrize("wlen, step, mode", [
    (4, 1, W.PADDING_MODE_TAILPADDING), (3, 2, W.PADDING_MODE_HEADPADDING), (3, 1, W.PADDING_MODE_NOPADDING),
    (1, 1, W.PADDING_MODE_TAILPADDING),
])
def test_filters_on_frames_match_filters_on_windows(xdtype, zero, wlen, step, mode, capsys):
    # frames with runs of padding, padding only in the first field, and ordinary frames
    rng = np.random.default_rng(wlen * 10 + step)
    zero = np.asarray(zero)
    x = rng.integers(0, 3, (40, 3)).astype(xdtype)
    pad = rng.random(40) < 0.5
    x[pad] = zero.astype(xdtype)
    x[rng.random(40) < 0.2, 0] = zero[0].astype(xdtype)
    for dropz, head, tail in [(False, False, False), (True, False, False), (True, False, True),
                              (False, True, True), (True, True, True)]:
        o = W(wlen, step, mode, verbose=True)
        capsys.readouterr()
        try:
            expect, expect_idx = windows_step_by_step(o, x, zero, dropz, head, tail)
        except AssertionError:
            expect = None
        expect_out = capsys.readouterr().out
        if expect is None:
            with pytest.raises(AssertionError):
                o.fit(x, zeroobj=zero, dropz=dropz, drop_non_head=head, drop_non_tail=tail)
            continue
        d = o.fit(x, zeroobj=zero, dropz=dropz, drop_non_head=head, drop_non_tail=tail)
        assert capsys.readouterr().out == expect_out
        assert d.dtype == expect.dtype and d.shape == expect.shape
        np.testing.assert_array_equal(d, expect)
        np.testing.assert_array_equal(o.getOriginalIndexes(), expect_idx)
        assert o.getOriginalIndexes().dtype == np.int64


def test_failed_fit_keeps_earlier_window_index():
    o = W(1, 1, W.PADDING_MODE_TAILPADDING, verbose=False)
    o.fit(np.ones((3, 2)), zeroobj=np.zeros(2))
    before = o.getOriginalIndexes().copy()
    with pytest.raises(AssertionError):
        o.fit(np.zeros((5, 2)), zeroobj=np.zeros(2), dropz=True, drop_non_tail=True)
    np.testing.assert_array_equal(o.getOriginalIndexes(), before)


def test_fit_without_windows_and_time_series():
    o = W(4, verbose=False)
    d = o.fit(np.ones((2, 3)))
    assert d.shape == (0, 4, 3) and o.getOriginalIndexes().shape == (0, 4)
    df = pd.DataFrame({"t": [0, 1, 2], "a": [1.0, 2, 3], "b": [4.0, 5, 6]})
    d = W(2, verbose=False).fit(orlu.time_series(df, ts_column="t"))
    assert d.shape == (2, 2, 2) and d[0].tolist() == [[1, 4], [2, 5]]
    with pytest.raises(AssertionError):
        W(2).fit([1, 2, 3])


def test_grep_data_by_index():
    o = W(2, verbose=False)
    idx = np.array([[0, 1], [1, -1]])
    r = o._grep_data_by_index(np.array([[1, 2], [3, 4]]), idx, np.array([0, 0]))
    assert r.tolist() == [[[1, 2], [3, 4]], [[3, 4], [0, 0]]] and idx[1, 1] == -1
    r = o._grep_data_by_index(np.array([5, 6, 7]), np.array([[1, 2], [2, -1]]))
    assert r.tolist() == [[6.0, 7.0], [7.0, 0.0]] and r.dtype == np.float64
    r = o._grep_data_by_index(np.array([5, 6, 7]), np.array([[1, 2]]), np.array(9.5))
    assert r.dtype == np.int64


def test_window_filters(capsys):
    o = W(2, verbose=True)
    d = np.array([[[0, 0], [0, 0]], [[0, 0], [0, 1]], [[1, 0], [2, 2]], [[0, 5], [3, 3]]])
    kept, keep = o._drop_full_pad_windows(d, np.array([0, 0]))
    assert keep == [1, 2, 3] and kept.shape == (3, 2, 2)
    kept, keep = o._drop_nth_zero_windows_index_based(d, 0, np.array([0, 0]))
    assert keep.tolist() == [2]
    out = capsys.readouterr().out.splitlines()
    assert out == ["timeEquidistantToWindowed (INFO): Dropped 1 (25.0%) windows due to all-pad.",
                   "timeEquidistantToWindowed (INFO): Dropped 3 (75.0%) windows due to all-pad."]
    kept, keep = o._drop_full_pad_windows(d[2:], np.array([0, 0]))
    assert kept is not None and keep == [0, 1]
    assert "Dropped 0 (0.0%)" in capsys.readouterr().out
    with pytest.raises(AssertionError):
        o._drop_nth_zero_windows_index_based(d, 2, np.array([0, 0]))
    idx = np.array([[0, 1], [-1, -1], [-1, 2]])
    assert o._drop_all_zero_windows(idx).tolist() == [[0, 1], [-1, 2]]
    plain = np.array([[0, 1]])
    assert o._drop_all_zero_windows(plain) is plain


# ---------------------------------------------------------------------------------------------
# bases and PCA embedder

def test_abstract_bases():
    with pytest.raises(TypeError):
        wv.embedder()

    class Half(wv.embedder):
        def fit(self, *a, **k):
            return super().fit()

        def transform(self, *a, **k):
            pass

    with pytest.raises(TypeError):
        Half()

    class Full(Half):
        def save(self, *a, **k):
            pass

        def load(self, *a, **k):
            pass

    obj = Full(1, 2, 3, a=4, b=5)
    assert vars(obj) == {}
    with pytest.raises(NotImplementedError):
        obj.fit()
    with pytest.raises(TypeError):
        wv.InputAdapterRawToEncoded()


@pytest.fixture
def X():
    return np.random.default_rng(0).normal(size=(5, 7, 10))


def test_pca_fit_transform_shapes(X, capsys):
    e = wv.staticPCAEmbedder(4, 3)
    out = e.fit(X)
    assert out.shape == (5, 7, 3) and e.pcaobj.n_samples_ == 35
    assert capsys.readouterr().out == "staticPCAEmbedder (INFO): Generating standardization object.\n"
    assert e.transform(X[0, :2]).shape == (2, 3)
    assert capsys.readouterr().out == ""
    np.testing.assert_allclose(e.transform(X[0].tolist()), e.transform(X[0]))


@pytest.mark.parametrize("bad", [np.ones(4), (np.ones(3), np.ones(3))])
def test_pca_refuses_inputs(bad):
    with pytest.raises(AssertionError):
        wv.staticPCAEmbedder(3, 1).fit(bad)


def test_pca_unfitted():
    e = wv.staticPCAEmbedder(3, 1)
    with pytest.raises(AssertionError):
        e.transform(np.ones((2, 3)))
    with pytest.raises(RuntimeError, match=r"^staticPCAEmbedder \(ERROR\): Need to call fit\(\) before save\(\)$"):
        e.save(5)


@pytest.mark.parametrize("handle", [5, pytest.param("path", id="pathobj")])
def test_pca_bad_handle(X, handle, tmp_path):
    import pathlib
    e = wv.staticPCAEmbedder(10, 2, verbose=False)
    e.fit(X)
    h = 5 if handle == 5 else pathlib.Path(tmp_path / "s.pkl")
    with pytest.raises(ValueError) as err:
        e.save(h)
    assert str(err.value) == "staticPCAEmbedder (ERROR): unsupported handle type " + str(type(h))
    with pytest.raises(ValueError):
        e.load(h)


@pytest.mark.parametrize("standardize", [True, False])
def test_pca_save_load_file(X, tmp_path, standardize):
    e = wv.staticPCAEmbedder(10, 3, standardize=standardize, verbose=False)
    e.fit(X)
    path = str(tmp_path / "state.pkl")
    e.save(path)
    assert os.listdir(tmp_path) == ["state.pkl"]
    umask = os.umask(0)
    os.umask(umask)
    assert os.stat(path).st_mode & 0o777 == 0o666 & ~umask
    with open(path, "rb") as fh:
        state = pickle.load(fh)
    assert list(state) == ["pcaobj", "stdscaler", "proj_dim", "orig_dim"]
    f = wv.staticPCAEmbedder(2, 1, standardize=True, verbose=False)
    f.load(path)
    assert (f.orig_dim, f.proj_dim) == (10, 3) and (f.stdscaler is None) == (not standardize)
    np.testing.assert_allclose(f.transform(X), e.transform(X))


def test_pca_streams_stay_open(X):
    e = wv.staticPCAEmbedder(10, 2, verbose=False)
    e.fit(X)
    buf = io.BytesIO()
    e.save(buf)
    assert not buf.closed
    buf.seek(0)
    f = wv.staticPCAEmbedder(10, 2, verbose=False)
    f.load(buf)
    assert not buf.closed
    np.testing.assert_allclose(f.transform(X), e.transform(X))


class _Boom:
    def __reduce__(self):
        return (os.system, ("echo hacked",))


def test_pca_load_refuses_foreign_globals(tmp_path):
    path = tmp_path / "evil.pkl"
    path.write_bytes(pickle.dumps({"pcaobj": _Boom(), "stdscaler": None, "proj_dim": 1, "orig_dim": 1}))
    e = wv.staticPCAEmbedder(1, 1)
    with pytest.raises(pickle.UnpicklingError):
        e.load(str(path))
    assert e.pcaobj is None


def test_pca_failed_save_keeps_old_file(X, tmp_path):
    e = wv.staticPCAEmbedder(10, 2, verbose=False)
    e.fit(X)
    path = str(tmp_path / "state.pkl")
    e.save(path)
    before = open(path, "rb").read()
    e.pcaobj.unpicklable = lambda: None
    with pytest.raises(Exception):
        e.save(path)
    assert open(path, "rb").read() == before and os.listdir(tmp_path) == ["state.pkl"]


@pytest.mark.parametrize("standardize", [True, False])
def test_pca_failed_fit_keeps_earlier_state(X, tmp_path, standardize):
    e = wv.staticPCAEmbedder(10, 3, standardize=standardize, verbose=False)
    with pytest.raises(ValueError):
        e.fit(np.ones((20, 2)))  # three components from two columns
    assert e.pcaobj is None
    with pytest.raises(RuntimeError, match="Need to call fit"):
        e.save(str(tmp_path / "never.pkl"))
    assert os.listdir(tmp_path) == []
    expect = e.fit(X)
    pca, scaler = e.pcaobj, e.stdscaler
    with pytest.raises(ValueError):
        e.fit(np.ones((20, 2)) * np.arange(2))
    assert e.pcaobj is pca and e.stdscaler is scaler
    if standardize:
        assert scaler.n_features_in_ == 10
    np.testing.assert_allclose(e.transform(X), expect)


def test_pca_save_refuses_unfitted_projection(tmp_path):
    from sklearn.decomposition import PCA
    e = wv.staticPCAEmbedder(3, 1, verbose=False)
    e.pcaobj = PCA(n_components=1)
    with pytest.raises(RuntimeError, match="Need to call fit"):
        e.save(io.BytesIO())


def test_pca_derived_prefix(X, capsys):
    class MyPCA(wv.staticPCAEmbedder):
        pass
    e = MyPCA(10, 2)
    e.fit(X)
    assert capsys.readouterr().out.startswith("MyPCA (INFO): ")
    with pytest.raises(RuntimeError, match="^MyPCA"):
        MyPCA(1, 1).save("x")
