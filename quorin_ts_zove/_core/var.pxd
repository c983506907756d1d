# Cython declarations of the engine's vector autoregression (cpp/include/qtz/engine/var.hpp).
#
# cimport as:  from quorin_ts_zove._core cimport var as V
from libc.stdint cimport int64_t
from libcpp cimport bool
from libcpp.memory cimport unique_ptr
from libcpp.string cimport string
from libcpp.vector cimport vector

from quorin_ts_zove._core.errors cimport raise_core_error


cdef extern from "qtz/engine/var.hpp" namespace "qtz::engine" nogil:
    cdef cppclass Var:
        Var(int64_t history_length) except +raise_core_error
        void update(const double* values, size_t rows, size_t k) except +raise_core_error
        bool is_initialized()
        void reset()
        void fit_order(int p) except +raise_core_error
        int64_t history_length()
        size_t dimension()
        size_t observation_count()
        int order()
        vector[double] forecast(int64_t steps) except +raise_core_error
        vector[double] coefficient_values()
        vector[double] residual_covariance_values()
        string serialise() except +raise_core_error

    unique_ptr[Var] var_from_bytes "qtz::engine::Var::deserialise"(const string& data) except +raise_core_error
    unique_ptr[Var] make_var(int64_t history_length) except +raise_core_error
