# Declarations of the raw-row window kernels of the C++ core (cpp/include/qtz/window/segments.hpp).
from libc.stdint cimport int64_t
from quorin_ts_zove._core.strided cimport ConstView, IndexSpan, OutSpan
from quorin_ts_zove._core.errors cimport raise_core_error

cdef extern from "qtz/window/segments.hpp" namespace "qtz::window" nogil:
    cdef cppclass Segments:
        Segments()
        OutSpan[double] data
        int64_t windows
        int64_t width
        int64_t columns
        int64_t lookahead

    cdef cppclass SegmentMove:
        SegmentMove()
        IndexSpan targets
        IndexSpan exogenous
        const double* future

    void segment_windows(const ConstView[double]& x, const Segments& seg) except +raise_core_error
    void advance_segments(const Segments& seg, const ConstView[double]& pred,
                          const SegmentMove& move) except +raise_core_error
