"""Feature function map of the window feature transformers.

This is the package's own minimal implementation of the function map: ``mapper``
turns a feature name into a module-level function (so that worker processes can
unpickle and import it) that takes one window column (a pandas series or any
one-dimensional sequence, oldest value first) and returns one number or a
one-dimensional numpy array of numbers. ``get_random_featureset`` draws a random
feature set for the randomised window transformer.

Definitions, for a window column x of n values (x[0] oldest, x[n-1] newest):

=================================  ==========================================================
name                               value
=================================  ==========================================================
"identity"                         the n values themselves (array of n)
"rate_of_change"                   (x[n-1] - x[0]) / |x[0]|; for x[0] = 0 the change relative to the
                                   mean absolute value, (x[n-1] - x[0]) / mean(|x|), and 0 for a
                                   column of zeros (finite for every finite column)
"sum_of_change"                    sum of the first differences x[i+1] - x[i]
"absoluate_sum_of_change"          sum of the absolute first differences
"trend_slop"                       least-squares slope of x against the time index 0 .. n-1;
                                   0 for a constant column, NaN for n = 1
"abs_energy"                       sum of x[i]**2
"mean_abs_change"                  mean of the absolute first differences (NaN for n = 1)
"mean_change"                      mean of the first differences (NaN for n = 1)
"mean_second_derivate_central"     mean of (x[i+1] - 2 x[i] + x[i-1]) / 2 over i = 1 .. n-2 (NaN for n < 3)
"count_above_mean"                 number of values above the mean
"count_below_mean"                 number of values below the mean
"last_location_of_maximum"         1 - r / n, r the position of the maximum in the reversed column
                                   (so (i + 1) / n for the last maximum at position i)
"first_location_of_maximum"        i / n for the first maximum at position i
"corr_coefficient"                 lag-1 autocorrelation: the Pearson correlation of x[0 .. n-2]
                                   with x[1 .. n-1]; 0 when either part is constant (no
                                   variation to correlate), NaN for n < 3
"wavelet_feature_haar"             one level of the Haar wavelet transform: the ceil(n/2)
                                   approximation coefficients (x[2i] + x[2i+1]) / sqrt(2), then the
                                   ceil(n/2) detail coefficients (x[2i] - x[2i+1]) / sqrt(2); an
                                   odd column is padded by repeating its last value
"fft_coefficient_real"             real parts of the discrete Fourier coefficients
                                   X_k = sum_j x[j] exp(-2 pi i j k / n), k = 0 .. n // 2
"quantile_25", "quantile_75"       quantile with linear interpolation between order statistics
                                   (position (n - 1) q), as the data-frame library computes it
"quantile_range"                   quantile_75 - quantile_25
=================================  ==========================================================

Missing values: a column that holds a NaN gives NaN for every feature (every
element of an array feature), except "identity", which returns the values as
they are. Sums are numpy sums of the float64 values, means are such sums divided
by the count; the C++ feature kernel of the package computes the same numbers in
the same order of operations.

``get_random_featureset(n)`` draws n distinct names (all of them when n exceeds
the pool) from the pool of the data-frame aggregation names ``PD_FEATURES`` and
the function-map names ``MAPPER_FEATURES`` (the baseline "identity" is not in the
pool) with numpy's process-wide random generator, and returns two new lists: the
aggregation names, then the function-map names, each in draw order.
"""
import numpy as np

__all__ = ["mapper", "get_random_featureset", "MAPPER_FEATURES", "PD_FEATURES"]


def _values(x):
    return np.array(x, dtype=np.float64).ravel()


def _has_nan(a):
    return bool(np.isnan(a).any())


def _div(a, b):
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.float64(a) / np.float64(b)


def identity(x):
    return _values(x)


def rate_of_change(x):
    a = _values(x)
    if _has_nan(a):
        return np.nan
    change = a[-1] - a[0]
    if a[0] != 0:
        return _div(change, np.abs(a[0]))
    scale = np.sum(np.abs(a)) / a.size
    return np.float64(0.0) if scale == 0 else _div(change, scale)


def sum_of_change(x):
    a = _values(x)
    if _has_nan(a):
        return np.nan
    return np.float64(np.sum(np.diff(a)))


def absolute_sum_of_change(x):
    a = _values(x)
    if _has_nan(a):
        return np.nan
    return np.float64(np.sum(np.abs(np.diff(a))))


def trend_slope(x):
    a = _values(x)
    n = a.size
    if _has_nan(a) or n < 2:
        return np.nan
    if a.max() == a.min():
        return np.float64(0.0)
    t = np.arange(n, dtype=np.float64)
    dt = t - np.sum(t) / n
    dx = a - np.sum(a) / n
    return _div(np.sum(dt * dx), np.sum(dt * dt))


def abs_energy(x):
    a = _values(x)
    if _has_nan(a):
        return np.nan
    return np.float64(np.sum(a * a))


def mean_abs_change(x):
    a = _values(x)
    if _has_nan(a):
        return np.nan
    return _div(np.sum(np.abs(np.diff(a))), a.size - 1)


def mean_change(x):
    a = _values(x)
    if _has_nan(a):
        return np.nan
    return _div(np.sum(np.diff(a)), a.size - 1)


def mean_second_derivative_central(x):
    a = _values(x)
    if _has_nan(a) or a.size < 3:
        return np.nan
    d2 = (a[2:] - 2.0 * a[1:-1] + a[:-2]) / 2.0
    return _div(np.sum(d2), a.size - 2)


def count_above_mean(x):
    a = _values(x)
    if _has_nan(a):
        return np.nan
    m = np.sum(a) / a.size
    return np.float64(np.count_nonzero(a > m))


def count_below_mean(x):
    a = _values(x)
    if _has_nan(a):
        return np.nan
    m = np.sum(a) / a.size
    return np.float64(np.count_nonzero(a < m))


def last_location_of_maximum(x):
    a = _values(x)
    if _has_nan(a):
        return np.nan
    return np.float64(1.0 - np.argmax(a[::-1]) / a.size)


def first_location_of_maximum(x):
    a = _values(x)
    if _has_nan(a):
        return np.nan
    return np.float64(np.argmax(a) / a.size)


def corr_coefficient(x):
    a = _values(x)
    if _has_nan(a) or a.size < 3:
        return np.nan
    u, v = a[:-1], a[1:]
    if u.max() == u.min() or v.max() == v.min():
        return np.float64(0.0)
    m = u.size
    du = u - np.sum(u) / m
    dv = v - np.sum(v) / m
    return _div(np.sum(du * dv), np.sqrt(np.sum(du * du) * np.sum(dv * dv)))


def wavelet_feature_haar(x):
    a = _values(x)
    h = (a.size + 1) // 2
    if _has_nan(a):
        return np.full(2 * h, np.nan)
    if a.size % 2:
        a = np.append(a, a[-1])
    even, odd = a[0::2], a[1::2]
    root2 = np.sqrt(2.0)
    return np.concatenate([(even + odd) / root2, (even - odd) / root2])


def fft_coefficient_real(x):
    a = _values(x)
    n = a.size
    if _has_nan(a):
        return np.full(n // 2 + 1, np.nan)
    return np.fft.rfft(a).real


def _quantile(x, q):
    a = _values(x)
    if _has_nan(a):
        return np.nan
    import pandas as pd

    return np.float64(pd.Series(a).quantile(q))


def quantile_25(x):
    return _quantile(x, 0.25)


def quantile_75(x):
    return _quantile(x, 0.75)


def quantile_range(x):
    return quantile_75(x) - quantile_25(x)


_MAP = {
    "identity": identity,
    "rate_of_change": rate_of_change,
    "sum_of_change": sum_of_change,
    "absoluate_sum_of_change": absolute_sum_of_change,
    "trend_slop": trend_slope,
    "abs_energy": abs_energy,
    "mean_abs_change": mean_abs_change,
    "mean_change": mean_change,
    "mean_second_derivate_central": mean_second_derivative_central,
    "count_above_mean": count_above_mean,
    "count_below_mean": count_below_mean,
    "last_location_of_maximum": last_location_of_maximum,
    "first_location_of_maximum": first_location_of_maximum,
    "corr_coefficient": corr_coefficient,
    "wavelet_feature_haar": wavelet_feature_haar,
    "fft_coefficient_real": fft_coefficient_real,
    "quantile_25": quantile_25,
    "quantile_75": quantile_75,
    "quantile_range": quantile_range,
}

#: Names that ``mapper`` resolves (the baseline "identity" included).
MAPPER_FEATURES = tuple(_MAP)

#: Data-frame aggregation names that ``get_random_featureset`` may draw.
PD_FEATURES = ("mean", "max", "min", "median", "sum", "std", "var", "skew", "kurt")

_POOL = PD_FEATURES + tuple(name for name in MAPPER_FEATURES if name != "identity")


def mapper(name):
    """Feature function for ``name``; a callable is returned as it is.

    Raises ``KeyError`` naming the feature for a name the map does not hold.
    """
    if callable(name):
        return name
    try:
        return _MAP[name]
    except (KeyError, TypeError):
        raise KeyError("unknown window feature name: {!r}".format(name)) from None


def get_random_featureset(n):
    """Draw ``n`` feature names; returns (aggregation names, function-map names), two new lists."""
    n = int(n)
    if n <= 0:
        return [], []
    picks = np.random.choice(len(_POOL), size=min(n, len(_POOL)), replace=False)
    pd_names, map_names = [], []
    for i in picks:
        name = _POOL[int(i)]
        (pd_names if name in PD_FEATURES else map_names).append(name)
    return pd_names, map_names
