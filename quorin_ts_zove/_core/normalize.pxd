# Declarations of the row standardisation kernel (cpp/include/qtz/window/normalize.hpp).
from quorin_ts_zove._core.strided cimport ConstView, StridedView, OutSpan, DoubleSpan
from quorin_ts_zove._core.errors cimport raise_core_error

cdef extern from "qtz/window/normalize.hpp" namespace "qtz::window" nogil:
    void normalize_rows(const ConstView[double]& rows, DoubleSpan magnitude,
                        const StridedView[double]& out, OutSpan[double] mean,
                        OutSpan[double] std, int n_threads) except +raise_core_error
