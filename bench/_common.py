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


def smape(actual, forecast):
    """Symmetric mean absolute percentage error, in percent: the mean of
    2 |a - f| / (|a| + |f|) over the points, a point where both are 0 counting 0."""
    import numpy as np

    actual, forecast = np.asarray(actual, float), np.asarray(forecast, float)
    denom = np.abs(actual) + np.abs(forecast)
    terms = np.where(denom == 0, 0.0, 2.0 * np.abs(actual - forecast) / np.where(denom == 0, 1.0, denom))
    return 100.0 * float(np.mean(terms))


def mape(actual, forecast):
    """Mean absolute percentage error, in percent: the mean of |a - f| / |a|."""
    import numpy as np

    actual, forecast = np.asarray(actual, float), np.asarray(forecast, float)
    return 100.0 * float(np.mean(np.abs(actual - forecast) / np.abs(actual)))
