# Declarations of the window feature kernel (cpp/include/qtz/features/).
from libc.stdint cimport int32_t
from libcpp cimport bool as cbool
from quorin_ts_zove._core.strided cimport ConstView, StridedView, IndexSpan
from quorin_ts_zove._core.errors cimport raise_core_error


cdef extern from "qtz/features/window_features.hpp" namespace "qtz::features" nogil:
    # the features of the kernel; their int32 values are the codes the kernel takes
    cdef enum class Feature "qtz::features::Feature"(int32_t):
        identity
        rate_of_change
        sum_of_change
        absolute_sum_of_change
        trend_slope
        abs_energy
        mean_abs_change
        mean_change
        mean_second_derivative_central
        count_above_mean
        count_below_mean
        last_location_of_maximum
        first_location_of_maximum
        corr_coefficient
        wavelet_haar
        fft_coefficient_real
        quantile_25
        quantile_75
        quantile_range
        agg_mean
        agg_max
        agg_min
        agg_median
        agg_sum
        agg_std
        agg_var
        agg_skew
        agg_kurt

    cdef cppclass FeatureWindows:
        FeatureWindows()
        IndexSpan columns
        IndexSpan starts
        size_t length

    size_t row_width(const int32_t* codes, size_t n_codes, size_t n_columns,
                     size_t length) except +raise_core_error
    void compute_window_features(const ConstView[double]& table, const FeatureWindows& windows,
                                 const int32_t* codes, size_t n_codes,
                                 const StridedView[double]& out, int n_threads) except +raise_core_error
