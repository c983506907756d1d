# Declarations of the row standardisation kernel (cpp/include/qtz/window/normalize.hpp).

cdef extern from "qtz/window/normalize.hpp" namespace "qtz::window" nogil:
    double zero_spread_factor
    void normalize_rows(const double* src, size_t rows, size_t length,
                        ptrdiff_t in_row_stride, const double* magnitude, double* out,
                        ptrdiff_t out_row_stride, double* mean, double* std,
                        int n_threads) except +
