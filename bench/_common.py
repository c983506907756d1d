"""Helpers shared by the Python benchmarks (each ``bench_*.py`` imports this file beside it)."""
import gc
import time


def best_time(fn, repeat=3, keep_result=False):
    """Best wall time in seconds of ``repeat`` calls of ``fn()``.

    The garbage of the previous call is collected before each timed call, so that one
    call's leftovers are not paid by the next. With ``keep_result`` the last call's
    result is returned beside the time, as ``(seconds, result)``.
    """
    best = float("inf")
    result = None
    for _ in range(repeat):
        result = None
        gc.collect()
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return (best, result) if keep_result else best
