"""Typed wrappers of the window kernels of the C++ core (private).

One specialisation per element type (the fused ``elem_t``); the GIL is released inside
each kernel call. Callers (the windowing and flattening transformers) pass contiguous
int64 column lists and caller-allocated contiguous outputs; the window settings go
to the core as one ``WindowSpec`` (``window_spec`` of the ``.pxd``).
"""
import numpy as np

from libc.stdint cimport int32_t, int64_t
from quorin_ts_zove._core.strided cimport (
    ConstView, StridedView, IndexSpan, OutSpan, DoubleSpan, const_view, mutable_view,
    index_span, out_span, const_data_or_null, strided_t as elem_t,
)
from quorin_ts_zove._core.windowing cimport WindowSpec, WindowBlocks, cut_windows
from quorin_ts_zove._core.flatten cimport flatten_windows, flatten_lags
from quorin_ts_zove._core.stacked cimport localized_rows, difference_rows
from quorin_ts_zove._core.window_features cimport (
    Feature, FeatureWindows, compute_window_features, row_width,
)
from quorin_ts_zove._core.normalize cimport normalize_rows


_NO_COLUMNS = np.empty(0, dtype=np.int64)


def _k_cut(const elem_t[:, :] x, const int64_t[::1] f, const int64_t[::1] t,
           const int64_t[::1] a, int64_t L, int64_t H, int64_t S,
           elem_t[::1] windows, elem_t[::1] targets, elem_t[::1] lookahead):
    cdef ConstView[elem_t] view = const_view(x)
    cdef WindowSpec spec = window_spec(f, t, a, L, H, S)
    cdef WindowBlocks[elem_t] out
    out.windows = out_span(windows)
    out.targets = out_span(targets)
    out.lookahead = out_span(lookahead)
    with nogil:
        cut_windows(view, spec, out)


def _k_flatten_windows(const elem_t[:, :] x, const int64_t[::1] f, const int64_t[::1] a,
                       int64_t L, int64_t H, int64_t S, elem_t[::1] rows):
    cdef ConstView[elem_t] view = const_view(x)
    cdef WindowSpec spec = window_spec(f, _NO_COLUMNS, a, L, H, S)
    cdef OutSpan[elem_t] out = out_span(rows)
    with nogil:
        flatten_windows(view, spec, out)


def _k_flatten_lags(const elem_t[:, :] x, const int64_t[::1] cols, const int64_t[::1] lags,
                    const int64_t[::1] a, int64_t L, int64_t H, int64_t S, double[::1] rows):
    cdef ConstView[elem_t] view = const_view(x)
    cdef WindowSpec spec = window_spec(cols, _NO_COLUMNS, a, L, H, S)
    cdef IndexSpan picks = index_span(lags)
    cdef OutSpan[double] out = out_span(rows)
    with nogil:
        flatten_lags(view, spec, picks, out)


def _k_localized(const elem_t[:, :] x, const int64_t[::1] f, const int64_t[::1] t,
                 int64_t L, int64_t H, int64_t S, elem_t[::1] features, elem_t[::1] targets):
    cdef ConstView[elem_t] view = const_view(x)
    cdef WindowSpec spec = window_spec(f, t, _NO_COLUMNS, L, H, S)
    cdef OutSpan[elem_t] fo = out_span(features)
    cdef OutSpan[elem_t] to = out_span(targets)
    with nogil:
        localized_rows(view, spec, fo, to)


def _k_difference(const elem_t[:, :] x, const int64_t[::1] cols, int64_t L, int64_t H,
                  int64_t S, elem_t[::1] features, elem_t[::1] last, elem_t[::1] targets):
    cdef ConstView[elem_t] view = const_view(x)
    cdef WindowSpec spec = window_spec(cols, cols, _NO_COLUMNS, L, H, S)
    cdef OutSpan[elem_t] fo = out_span(features)
    cdef OutSpan[elem_t] lo = out_span(last)
    cdef OutSpan[elem_t] to = out_span(targets)
    with nogil:
        difference_rows(view, spec, fo, lo, to)


def step_windows(x, Py_ssize_t lookback):
    """Look-back windows of every column of the 2-D float64 table ``x``, one row per window.

    Row w holds rows w ... w + lookback - 1 of ``x`` time-major (all columns of a row
    together); there are ``x.shape[0] - lookback + 1`` rows (none for a shorter table).
    """
    x = np.ascontiguousarray(x, dtype=np.float64)
    n, m = x.shape
    count = n - lookback + 1
    if lookback < 1:
        raise ValueError("windows must hold at least one row, got {}".format(lookback))
    if count < 1 or m == 0:
        return np.empty((max(count, 0), lookback * m), dtype=np.float64)
    windows = np.empty(count * lookback * m, dtype=np.float64)
    cols = np.arange(m, dtype=np.int64)
    _k_cut(x, cols, _NO_COLUMNS, _NO_COLUMNS, lookback, 0, 0, windows,
           np.empty(0, dtype=np.float64), np.empty(0, dtype=np.float64))
    return windows.reshape(count, lookback * m)


# --- window features ---------------------------------------------------------

# Codes of the C++ feature kernel for the built-in names of the function map and for the
# data-frame aggregations it computes: the values of the kernel's own Feature enum.
_MAPPER_FEATURE_CODES = {
    "identity": <int32_t>Feature.identity,
    "rate_of_change": <int32_t>Feature.rate_of_change,
    "sum_of_change": <int32_t>Feature.sum_of_change,
    "absoluate_sum_of_change": <int32_t>Feature.absolute_sum_of_change,
    "trend_slop": <int32_t>Feature.trend_slope,
    "abs_energy": <int32_t>Feature.abs_energy,
    "mean_abs_change": <int32_t>Feature.mean_abs_change,
    "mean_change": <int32_t>Feature.mean_change,
    "mean_second_derivate_central": <int32_t>Feature.mean_second_derivative_central,
    "count_above_mean": <int32_t>Feature.count_above_mean,
    "count_below_mean": <int32_t>Feature.count_below_mean,
    "last_location_of_maximum": <int32_t>Feature.last_location_of_maximum,
    "first_location_of_maximum": <int32_t>Feature.first_location_of_maximum,
    "corr_coefficient": <int32_t>Feature.corr_coefficient,
    "wavelet_feature_haar": <int32_t>Feature.wavelet_haar,
    "fft_coefficient_real": <int32_t>Feature.fft_coefficient_real,
    "quantile_25": <int32_t>Feature.quantile_25,
    "quantile_75": <int32_t>Feature.quantile_75,
    "quantile_range": <int32_t>Feature.quantile_range,
}
_AGGREGATION_CODES = {
    "mean": <int32_t>Feature.agg_mean,
    "max": <int32_t>Feature.agg_max,
    "min": <int32_t>Feature.agg_min,
    "median": <int32_t>Feature.agg_median,
    "sum": <int32_t>Feature.agg_sum,
    "std": <int32_t>Feature.agg_std,
    "var": <int32_t>Feature.agg_var,
    "skew": <int32_t>Feature.agg_skew,
    "kurt": <int32_t>Feature.agg_kurt,
}


def _k_window_features(const double[:, :] x, const int64_t[::1] cols, const int64_t[::1] starts,
                       Py_ssize_t lookback, const int32_t[::1] codes, int n_threads):
    cdef FeatureWindows windows
    cdef size_t width
    cdef ConstView[double] table = const_view[double](x)
    cdef StridedView[double] rows
    cdef const int32_t* code_ptr = const_data_or_null(codes)
    if lookback < 1:
        raise ValueError("windows must hold at least one row, got {}".format(lookback))
    width = row_width(code_ptr, codes.shape[0], cols.shape[0], lookback)
    out = np.empty((starts.shape[0], width), dtype=np.float64)
    if starts.shape[0] == 0 or width == 0:
        return out
    rows = mutable_view[double](out)
    windows.columns = index_span(cols)
    windows.starts = index_span(starts)
    windows.length = lookback
    with nogil:
        compute_window_features(table, windows, code_ptr, codes.shape[0], rows, n_threads)
    return out


# --- normalised stacked rows ---------------------------------------------------

def _k_normalize_rows(const double[:, ::1] rows, const double[::1] magnitude):
    cdef Py_ssize_t count = rows.shape[0], length = rows.shape[1]
    scaled = np.empty((count, length), dtype=np.float64)
    mean = np.empty((count, 1), dtype=np.float64)
    std = np.empty((count, 1), dtype=np.float64)
    cdef double[::1] m = mean.reshape(-1), d = std.reshape(-1)
    cdef ConstView[double] src = const_view[double](rows)
    cdef StridedView[double] out = mutable_view[double](scaled)
    cdef DoubleSpan mag
    if count == 0:
        return scaled, mean, std
    if magnitude is not None and magnitude.shape[0] > 0:
        mag = DoubleSpan(&magnitude[0], magnitude.shape[0])
    with nogil:
        normalize_rows(src, mag, out, out_span(m), out_span(d), 0)
    return scaled, mean, std
