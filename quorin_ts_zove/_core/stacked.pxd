# Declarations of the stacked-row kernels of the C++ core (cpp/include/qtz/window/stacked.hpp).
from libc.stdint cimport int64_t
from quorin_ts_zove._core.strided cimport ConstView, OutSpan
from quorin_ts_zove._core.windowing cimport WindowSpec
from quorin_ts_zove._core.errors cimport raise_core_error


cdef extern from "qtz/window/stacked.hpp" namespace "qtz::window" nogil:
    int64_t localized_rows[T](const ConstView[T]& x, const WindowSpec& spec, OutSpan[T] features,
                              OutSpan[T] targets) except +raise_core_error
    int64_t difference_rows[T](const ConstView[T]& x, const WindowSpec& spec,
                               OutSpan[T] features, OutSpan[T] last,
                               OutSpan[T] targets) except +raise_core_error
