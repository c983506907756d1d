# Declarations of the window kernels of the C++ core (cpp/include/qtz/window).
# Tables go in as ConstView[T] (quorin_ts_zove._core.strided), settings as a WindowSpec.
from libc.stdint cimport int64_t
from quorin_ts_zove._core.strided cimport ConstView, IndexSpan

cdef extern from "qtz/window/table.hpp" namespace "qtz::window" nogil:
    int64_t window_count(int64_t rows, int64_t lookback, int64_t horizon, int64_t skip) except +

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
        T* windows
        T* targets
        T* lookahead

    int64_t cut_windows[T](const ConstView[T]& x, const WindowSpec& spec,
                           const WindowBlocks[T]& out) except +

cdef extern from "qtz/window/flatten.hpp" namespace "qtz::window" nogil:
    int64_t flatten_windows[T](const ConstView[T]& x, const WindowSpec& spec, T* rows) except +
    int64_t flatten_lags[In, Out](const ConstView[In]& x, const WindowSpec& spec, IndexSpan lags,
                                  Out* rows) except +

cdef extern from "qtz/window/stacked.hpp" namespace "qtz::window" nogil:
    int64_t localized_rows[T](const ConstView[T]& x, const WindowSpec& spec, T* features,
                              T* targets) except +
    int64_t difference_rows[T](const ConstView[T]& x, const WindowSpec& spec, T* features,
                               T* last, T* targets) except +
