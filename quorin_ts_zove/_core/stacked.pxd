# Declarations of the stacked-row kernels of the C++ core (cpp/include/qtz/window/stacked.hpp).
from libc.stdint cimport int64_t
from quorin_ts_zove._core.strided cimport ConstView
from quorin_ts_zove._core.windowing cimport WindowSpec
from quorin_ts_zove._core.errors cimport raise_core_error


cdef extern from "qtz/window/stacked.hpp" namespace "qtz::window" nogil:
    int64_t localized_rows[T](const ConstView[T]& x, const WindowSpec& spec, T* features,
                              T* targets) except +raise_core_error
    int64_t difference_rows[T](const ConstView[T]& x, const WindowSpec& spec, T* features,
                               T* last, T* targets) except +raise_core_error
