# Declarations of the one-hot feed kernel (cpp/include/qtz/alerts/onehot.hpp).
from libc.stdint cimport int64_t

from quorin_ts_zove._core.strided cimport ConstView, OutSpan
from quorin_ts_zove._core.errors cimport raise_core_error


cdef extern from "qtz/alerts/onehot.hpp" namespace "qtz::alerts" nogil:
    void check_one_hot[C](const ConstView[C]* fields, const int64_t* widths, int64_t nfields,
                          int n_threads) except +raise_core_error
    void write_one_hot[C, O](const ConstView[C]* fields, const int64_t* widths, int64_t nfields,
                             const OutSpan[O]* out, int n_threads) except +raise_core_error
