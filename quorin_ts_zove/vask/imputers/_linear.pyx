"""Linear interpolation of the missing cells of a table, column by column, in the core.

Private helper of the imputers: every column is a series at the positions ``times``
(strictly increasing; None for the row positions 0, 1, ...). Missing cells (NaN)
between present ones lie on the straight line between them; before the first and
after the last present cell the nearest present value is repeated; a column without
a present cell stays NaN. Present cells are never changed.
"""
import numpy as np

from quorin_ts_zove._core.interpolators cimport Interpolator, InterpolatorKind, interpolate_columns
from quorin_ts_zove._core.strided cimport (
    ConstView, StridedView, const_data_or_null, const_view, mutable_view,
)


def fill_linear(table, times=None):
    """The filled copy (float64, C order) of the two-dimensional ``table``.

    Raises ValueError when ``times`` is given and not strictly increasing.
    """
    out = np.array(table, dtype=np.float64, order="C")
    if out.ndim != 2:
        raise ValueError("expected a two-dimensional table, got %d dimension(s)" % out.ndim)
    cdef const double[::1] t
    cdef const double* tp = NULL
    if times is not None:
        t = np.ascontiguousarray(times, dtype=np.float64)
        if t.shape[0] != out.shape[0]:
            raise ValueError("expected one position per row")
        tp = const_data_or_null(t)
    if out.size == 0:
        return out
    cdef double[:, ::1] view = out
    cdef Interpolator ip
    ip.kind = InterpolatorKind.Linear
    ip.value = 0.0
    cdef ConstView[double] src = const_view[double](view)
    cdef StridedView[double] dst = mutable_view[double](view)
    cdef double nan = float("nan")
    with nogil:
        interpolate_columns(ip, tp, src, dst, nan)
    return out
