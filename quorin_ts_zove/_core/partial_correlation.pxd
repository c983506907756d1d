# Declarations of the lagged partial-correlation test (cpp/include/qtz/causal/partial_correlation.hpp).
from libc.stdint cimport int64_t

from quorin_ts_zove._core.strided cimport ConstView
from quorin_ts_zove._core.errors cimport raise_core_error


cdef extern from "qtz/causal/partial_correlation.hpp" namespace "qtz::causal" nogil:
    cdef cppclass PValue:
        double pvalue
        double log_pvalue

    PValue correlation_pvalue(double r, double df)

    cdef cppclass LaggedCorrelation:
        LaggedCorrelation(ConstView[double] data, int64_t tau) except +raise_core_error
        int64_t rows()
        int64_t n_vars()
        int64_t tau()
        double partial_correlation(int64_t x, int64_t y, const int64_t* z, int64_t nz) except +raise_core_error
        double pvalue(int64_t x, int64_t y, const int64_t* z, int64_t nz) except +raise_core_error
        PValue test(int64_t x, int64_t y, const int64_t* z, int64_t nz) except +raise_core_error
