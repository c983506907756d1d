# Declarations of the engine's interpolators (cpp/include/qtz/engine/interpolators.hpp).
from quorin_ts_zove._core.errors cimport raise_core_error
from quorin_ts_zove._core.strided cimport ConstView, DoubleSpan, OutSpan, StridedView


cdef extern from "qtz/engine/interpolators.hpp" namespace "qtz::engine" nogil:
    cdef enum class InterpolatorKind "qtz::engine::InterpolatorKind":
        Linear
        Nearest
        Cubic
        Next
        Prev
        Fill

    cdef cppclass Interpolator:
        Interpolator()
        InterpolatorKind kind
        double value

    # times may be empty (positions 0..n-1); missing: NaN, or a finite marker
    void interpolate(const Interpolator& interpolator, DoubleSpan times, DoubleSpan values,
                     OutSpan[double] out, double missing) except +raise_core_error
    # every column of a table (views of quorin_ts_zove._core.strided), out may be the table
    void interpolate_columns(const Interpolator& interpolator, const double* times,
                             const ConstView[double]& table, const StridedView[double]& out,
                             double missing) except +raise_core_error
