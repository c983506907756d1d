# Declarations of the table helpers of the C++ core (cpp/include/qtz/window/table.hpp).
from libc.stdint cimport int64_t
from quorin_ts_zove._core.errors cimport raise_core_error


cdef extern from "qtz/window/table.hpp" namespace "qtz::window" nogil:
    int64_t window_count(int64_t rows, int64_t lookback, int64_t horizon, int64_t skip) except +raise_core_error
