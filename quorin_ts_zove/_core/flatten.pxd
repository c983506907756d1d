# Declarations of the flattening kernels of the C++ core (cpp/include/qtz/window/flatten.hpp).
from libc.stdint cimport int64_t
from quorin_ts_zove._core.strided cimport ConstView, IndexSpan, OutSpan
from quorin_ts_zove._core.windowing cimport WindowSpec
from quorin_ts_zove._core.errors cimport raise_core_error


cdef extern from "qtz/window/flatten.hpp" namespace "qtz::window" nogil:
    int64_t flatten_windows[T](const ConstView[T]& x, const WindowSpec& spec,
                               OutSpan[T] rows) except +raise_core_error
    int64_t flatten_lags[In, Out](const ConstView[In]& x, const WindowSpec& spec, IndexSpan lags,
                                  OutSpan[Out] rows) except +raise_core_error
