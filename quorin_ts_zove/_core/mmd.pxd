# Declarations of the MMD kernel (cpp/include/qtz/alerts/mmd.hpp).
from libcpp cimport bool as cbool

from quorin_ts_zove._core.strided cimport DoubleSpan, OutSpan, ViewSpan
from quorin_ts_zove._core.errors cimport raise_core_error


cdef extern from "qtz/alerts/mmd.hpp" namespace "qtz::alerts" nogil:
    cdef cppclass RbfMmdSettings:
        RbfMmdSettings()
        cbool squared
        int n_threads
    void rbf_mmd(ViewSpan x, ViewSpan y,
                 DoubleSpan gammas, const RbfMmdSettings& settings, OutSpan[double] out,
                 OutSpan[double] x_self) except +raise_core_error
