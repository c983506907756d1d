# Declarations of the row standardisation kernel (cpp/include/qtz/window/normalize.hpp).
from quorin_ts_zove._core.strided cimport ConstView, StridedView
from quorin_ts_zove._core.errors cimport raise_core_error

cdef extern from "qtz/window/normalize.hpp" namespace "qtz::window" nogil:
    void normalize_rows(const ConstView[double]& rows, const double* magnitude,
                        const StridedView[double]& out, double* mean, double* std,
                        int n_threads) except +raise_core_error
