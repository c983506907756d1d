# Declarations of the window feature kernel (cpp/include/qtz/features/).
from libc.stdint cimport int32_t
from libcpp cimport bool as cbool
from quorin_ts_zove._core.strided cimport ConstView, StridedView, IndexSpan


cdef extern from "qtz/features/window_features.hpp" namespace "qtz::features" nogil:
    cbool is_feature_code(int32_t code)
    double pairwise_sum(const double* x, size_t n, ptrdiff_t stride)

    cdef cppclass FeatureWindows:
        FeatureWindows()
        IndexSpan columns
        IndexSpan starts
        size_t length

    size_t row_width(const int32_t* codes, size_t n_codes, size_t n_columns,
                     size_t length) except +
    void compute_window_features(const ConstView[double]& table, const FeatureWindows& windows,
                                 const int32_t* codes, size_t n_codes,
                                 const StridedView[double]& out, int n_threads) except +
