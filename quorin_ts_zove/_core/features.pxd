# Declarations of the window feature kernel (cpp/include/qtz/features/).
from libc.stdint cimport int32_t, int64_t
from libcpp cimport bool as cbool


cdef extern from "<span>" namespace "std" nogil:
    cdef cppclass span[T]:
        span()
        span(T* data, size_t count)


cdef extern from "qtz/features/window_features.hpp" namespace "qtz::features" nogil:
    cdef enum class Feature(int32_t):
        pass

    cbool is_feature_code(int32_t code)
    size_t feature_width(Feature f, size_t length)
    double pairwise_sum(const double* x, size_t n, ptrdiff_t stride)

    cdef cppclass WindowTable:
        WindowTable()
        const double* data
        size_t n_rows
        size_t n_cols
        ptrdiff_t row_stride
        ptrdiff_t col_stride
        span[const int64_t] columns
        span[const int64_t] starts
        size_t length

    void compute_window_features(const WindowTable& table, span[const Feature] features,
                                 double* out, ptrdiff_t out_row_stride,
                                 int n_threads) except +
