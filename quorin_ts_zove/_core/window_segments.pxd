# Declarations of the raw-row window kernels of the C++ core (cpp/include/qtz/window/segments.hpp).
from libc.stdint cimport int64_t
from quorin_ts_zove._core.window cimport TableView

cdef extern from "qtz/window/segments.hpp" namespace "qtz::window" nogil:
    cdef cppclass PredictionView:
        PredictionView()
        const double* data
        int64_t rows
        int64_t cols
        int64_t row_stride
        int64_t col_stride
    void segment_windows(const TableView[double]& x, int64_t width, int64_t lookahead,
                         double* seg) except +
    void advance_segments(double* seg, int64_t n, int64_t width, int64_t m, int64_t lookahead,
                          const PredictionView& pred, const int64_t* tidx, int64_t nt,
                          const int64_t* eidx, int64_t ne, const double* future) except +
