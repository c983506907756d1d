# Shared pieces of the window kernel wrappers (_window_kernels.pyx), for the modules that
# call the window kernels of the C++ core themselves.
from libc.stdint cimport int64_t
from quorin_ts_zove._core.strided cimport index_span
from quorin_ts_zove._core.windowing cimport WindowSpec


# The kernel settings of one windowing: feature, target and look-ahead columns (contiguous
# int64 positions) and the window geometry.
cdef inline WindowSpec window_spec(const int64_t[::1] f, const int64_t[::1] t,
                                   const int64_t[::1] a, int64_t L, int64_t H,
                                   int64_t S) noexcept nogil:
    cdef WindowSpec spec
    spec.features = index_span(f)
    spec.targets = index_span(t)
    spec.lookahead = index_span(a)
    spec.lookback = L
    spec.horizon = H
    spec.skip = S
    return spec
