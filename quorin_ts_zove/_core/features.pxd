# Declarations of the window feature kernel (cpp/include/qtz/features/).
from libc.stdint cimport int32_t, int64_t
from libcpp cimport bool as cbool


cdef extern from "qtz/features/window_features.hpp" namespace "qtz::features" nogil:
    cbool is_feature_code(int32_t code)
    double pairwise_sum(const double* x, size_t n, ptrdiff_t stride)

    cdef cppclass WindowTable:
        WindowTable()
        const double* data
        size_t n_rows
        size_t n_cols
        ptrdiff_t row_stride
        ptrdiff_t col_stride
        const int64_t* columns
        size_t n_columns
        const int64_t* starts
        size_t n_windows
        size_t length

    size_t row_width(const int32_t* codes, size_t n_codes, size_t n_columns,
                     size_t length) except +
    void compute_window_features(const WindowTable& table, const int32_t* codes, size_t n_codes,
                                 double* out, ptrdiff_t out_row_stride,
                                 int n_threads) except +
