# Declarations of the event alignment and windowing loops (cpp/include/qtz/causal/event_alignment.hpp).
from libc.stdint cimport int64_t
from libcpp cimport bool as cbool

from quorin_ts_zove._core.strided cimport ConstView, OutSpan
from quorin_ts_zove._core.errors cimport raise_core_error

cdef extern from "qtz/causal/event_alignment.hpp" namespace "qtz::causal" nogil:
    cdef enum class BucketRule(int):
        min_distance
        causal
    cdef cppclass SlotResult:
        int64_t kept
        int64_t skipped
        int64_t trailing_pads
    void assign_buckets(ConstView[double] timestamps, double t0, double res, int64_t n_grid,
                        BucketRule rule, OutSpan[int64_t] bucket) except +raise_core_error
    void assign_buckets(ConstView[int64_t] timestamps, int64_t t0, int64_t res, int64_t n_grid,
                        BucketRule rule, OutSpan[int64_t] bucket) except +raise_core_error
    int64_t group_by_bucket(const int64_t* bucket, int64_t n, int64_t n_grid,
                            OutSpan[int64_t] order, OutSpan[int64_t] occupied,
                            OutSpan[int64_t] start) except +raise_core_error
    int64_t reconcile_nearest(ConstView[double] timestamps, const int64_t* order, const int64_t* occupied,
                              const int64_t* start, int64_t n_occupied, double t0, double res,
                              OutSpan[int64_t] winner) except +raise_core_error
    int64_t reconcile_nearest(ConstView[int64_t] timestamps, const int64_t* order, const int64_t* occupied,
                              const int64_t* start, int64_t n_occupied, int64_t t0, int64_t res,
                              OutSpan[int64_t] winner) except +raise_core_error
    SlotResult emit_slots(const int64_t* occupied, const int64_t* winner, int64_t n_occupied,
                          int64_t n_grid, cbool use_drop, int64_t drop_run,
                          OutSpan[int64_t] kept_bucket,
                          OutSpan[int64_t] orig) except +raise_core_error
    int64_t window_count(int64_t n, int64_t wlen, int64_t step, cbool head, cbool tail) except +raise_core_error
    void window_index(int64_t n, int64_t wlen, int64_t step, cbool head, cbool tail,
                      OutSpan[int64_t] out) except +raise_core_error
