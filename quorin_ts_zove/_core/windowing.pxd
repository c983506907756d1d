# Declarations of the windowing kernel of the C++ core (cpp/include/qtz/window/windowing.hpp).
from libc.stdint cimport int64_t
from quorin_ts_zove._core.strided cimport ConstView, IndexSpan, OutSpan
from quorin_ts_zove._core.errors cimport raise_core_error


cdef extern from "qtz/window/windowing.hpp" namespace "qtz::window" nogil:
    cdef cppclass WindowSpec:
        WindowSpec()
        IndexSpan features
        IndexSpan targets
        IndexSpan lookahead
        int64_t lookback
        int64_t horizon
        int64_t skip

    cdef cppclass WindowBlocks[T]:
        WindowBlocks()
        OutSpan[T] windows
        OutSpan[T] targets
        OutSpan[T] lookahead

    int64_t cut_windows[T](const ConstView[T]& x, const WindowSpec& spec,
                           const WindowBlocks[T]& out) except +raise_core_error
