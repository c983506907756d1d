"""The parallel kernels in a child started by fork and under several Python threads at once.

Each case runs in a child process with a time limit: a kernel whose threads cannot start or
finish would otherwise hang the test run.
"""
import multiprocessing as mp
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from quorin_ts_zove import mmd
from quorin_ts_zove._core import _window_kernels as wk

TIME_LIMIT = 120  # seconds; each case takes well under one


def _flatten():
    # 100,000 windows of 8 columns: enough work for the kernel to run on several threads
    x = np.arange(800_000, dtype=np.float64).reshape(100_000, 8) % 977.0
    out = np.empty((100_000 - 5) * 40)
    wk._k_flatten_windows(x, np.arange(8, dtype=np.int64), np.empty(0, dtype=np.int64),
                          5, 1, 0, out)
    return out


def _rbf_mmd():
    rng = np.random.default_rng(3)
    xs = [rng.normal(size=(200, 3)) for _ in range(4)]
    ys = [rng.normal(size=(200, 3)) + 0.5 for _ in range(4)]
    return mmd.rbf_mmd(xs, ys, [0.5, 2.0], n_jobs=4)


KERNELS = {"flatten": _flatten, "rbf_mmd": _rbf_mmd}


def _child_after_parent(name, expected, conn):
    conn.send(bool(np.array_equal(KERNELS[name](), expected)))


def _threads_at_once(name, conn):
    expected = KERNELS[name]()
    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(lambda _: KERNELS[name](), range(16)))
    conn.send(all(np.array_equal(r, expected) for r in results))


def _run_in_child(target, *args):
    ctx = mp.get_context("fork")
    parent_end, child_end = ctx.Pipe(duplex=False)
    child = ctx.Process(target=target, args=(*args, child_end))
    child.start()
    child_end.close()
    finished = parent_end.poll(TIME_LIMIT)
    if not finished:
        child.kill()
    child.join(TIME_LIMIT)
    assert finished, "the kernel did not return within {} s in the child".format(TIME_LIMIT)
    assert parent_end.recv(), "the child's result differs"
    assert child.exitcode == 0


@pytest.mark.parametrize("name", sorted(KERNELS))
def test_kernel_runs_in_a_child_forked_after_the_parent_ran_it(name):
    expected = KERNELS[name]()  # the parent runs the kernel (and its threads) first
    _run_in_child(_child_after_parent, name, expected)


@pytest.mark.parametrize("name", sorted(KERNELS))
def test_kernel_gives_the_same_result_from_several_python_threads(name):
    _run_in_child(_threads_at_once, name)
