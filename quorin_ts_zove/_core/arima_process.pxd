# Declarations of a fitted ARIMA process (cpp/include/qtz/engine/arima_process.hpp).
from libcpp cimport bool
from libcpp.vector cimport vector


cdef extern from "qtz/engine/arima_process.hpp" namespace "qtz::engine::arima" nogil:
    cdef cppclass ProcessSpec:
        int p
        int d
        int q
        bool constant
        vector[double] phi
        vector[double] theta
        double c
        vector[double] beta
        double sigma2
        double loglik
        double aicc
        bool forced
        int P
        int D
        int Q
        int m
        vector[double] sphi
        vector[double] stheta
