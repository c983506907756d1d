# Declarations of the window-search kernels (cpp/include/qtz/alerts/window_search.hpp).
from libc.stdint cimport int64_t
from libcpp cimport bool as cbool
from libcpp.vector cimport vector

from quorin_ts_zove._core.strided cimport ConstView, DoubleSpan, IndexSpan, OutSpan, ViewSpan
from quorin_ts_zove._core.errors cimport raise_core_error


cdef extern from "qtz/alerts/window_search.hpp" namespace "qtz::alerts" nogil:
    cdef cppclass WindowFound:
        int64_t first
        int64_t last
        cbool tolerance_failed
    cdef cppclass WalkSettings:
        WalkSettings()
        double window_len
        double win_len_tol
        cbool has_tol
        double query_start
        double query_end
        int64_t step
    cdef cppclass WalkResult:
        vector[int64_t] first
        vector[int64_t] last
        int64_t tolerance_count
        double tolerance_end_time
        int64_t positions
    int64_t nearest_index(const int64_t* t, int64_t n, double target, cbool ascending) except +raise_core_error
    WalkResult walk_windows(const ConstView[int64_t]& times, const WalkSettings& settings) except +raise_core_error
    void score_windows(const ConstView[double]& db, ViewSpan queries,
                       IndexSpan first, IndexSpan last,
                       DoubleSpan gammas, int n_threads,
                       OutSpan[double] out) except +raise_core_error
    cbool stable_order(const double* keys, int64_t n, int64_t stride,
                       OutSpan[int64_t] order) except +raise_core_error
