# The one boundary layer between typed memoryviews and the C++ core
# (cpp/include/qtz/common/strided.hpp).
#
#   from quorin_ts_zove._core.strided cimport ConstView, StridedView, IndexSpan, \
#       const_view, mutable_view, column_view, index_span, data_or_null
#
#   cdef ConstView[double] v = const_view(x)     # x: const double[:, :], any strides
#   cdef vector[ConstView[double]] vs = views_of(tables)   # a list of 2-D float64 arrays
#   cdef IndexSpan cols = index_span(c)          # c: const int64_t[::1]
#   cdef OutSpan[double] out = out_span(buf)     # buf: double[::1], caller-allocated
#   cdef double* out = data_or_null(buf)         # (for the core's own unsized internals only)
#
# Strides are signed element counts (reversed views give negative strides); an empty
# array gives a valid empty view with a null pointer, never &a[0] of an empty array.
# numpy strides of a typed memoryview are whole multiples of its element size.
from libc.stdint cimport (
    int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t,
)
from libcpp.vector cimport vector


cdef extern from "qtz/common/strided.hpp" namespace "qtz" nogil:
    cdef cppclass StridedView[T]:
        StridedView()
        StridedView(T* data, int64_t rows, int64_t cols, int64_t row_stride,
                    int64_t col_stride)
        T* data
        int64_t rows
        int64_t cols
        int64_t row_stride
        int64_t col_stride

    cdef cppclass ConstView[T]:
        ConstView()
        ConstView(const T* data, int64_t rows, int64_t cols, int64_t row_stride,
                  int64_t col_stride)
        const T* data
        int64_t rows
        int64_t cols
        int64_t row_stride
        int64_t col_stride

    cdef cppclass IndexSpan:
        IndexSpan()
        IndexSpan(const int64_t* data, size_t size)
        size_t size()

    # a caller-allocated contiguous output with its length, checked by the kernel
    cdef cppclass OutSpan[T]:
        OutSpan()
        OutSpan(T* data, size_t size)
        T* data()
        size_t size()


ctypedef fused strided_t:
    int8_t
    int16_t
    int32_t
    int64_t
    uint8_t
    uint16_t
    uint32_t
    uint64_t
    float
    double


cdef inline int64_t element_stride(Py_ssize_t byte_stride, Py_ssize_t size) noexcept nogil:
    # signed by signed: a negative byte stride stays negative
    return <int64_t>(byte_stride // size)


cdef inline ConstView[strided_t] const_view(const strided_t[:, :] x) noexcept nogil:
    cdef Py_ssize_t size = <Py_ssize_t>sizeof(strided_t)
    cdef ConstView[strided_t] v
    v.rows = x.shape[0]
    v.cols = x.shape[1]
    v.row_stride = element_stride(x.strides[0], size)
    v.col_stride = element_stride(x.strides[1], size)
    if x.shape[0] > 0 and x.shape[1] > 0:
        v.data = &x[0, 0]
    return v


cdef inline StridedView[strided_t] mutable_view(strided_t[:, :] x) noexcept nogil:
    # the same view as const_view, over writable memory
    cdef ConstView[strided_t] c = const_view(x)
    return StridedView[strided_t](<strided_t*>c.data, c.rows, c.cols, c.row_stride, c.col_stride)


cdef inline vector[ConstView[double]] views_of(list arrays):
    # one view per 2-D float64 array of the list, in its order (the list keeps them alive)
    cdef vector[ConstView[double]] views
    cdef const double[:, :] mv
    views.reserve(len(arrays))
    for a in arrays:
        mv = a
        views.push_back(const_view(mv))
    return views


cdef inline ConstView[strided_t] column_view(const strided_t[:] x) noexcept nogil:
    # a one-dimensional array as a table of one column
    cdef ConstView[strided_t] v
    v.rows = x.shape[0]
    v.cols = 1
    v.row_stride = element_stride(x.strides[0], <Py_ssize_t>sizeof(strided_t))
    v.col_stride = 1
    if x.shape[0] > 0:
        v.data = &x[0]
    return v


cdef inline IndexSpan index_span(const int64_t[::1] a) noexcept nogil:
    if a.shape[0] == 0:
        return IndexSpan()
    return IndexSpan(&a[0], a.shape[0])


cdef inline OutSpan[strided_t] out_span(strided_t[::1] a) noexcept nogil:
    # a caller-allocated contiguous output (an empty one: a valid empty span)
    if a.shape[0] == 0:
        return OutSpan[strided_t]()
    return OutSpan[strided_t](&a[0], <size_t>a.shape[0])


cdef inline strided_t* data_or_null(strided_t[::1] a) noexcept nogil:
    # first element of a caller-allocated contiguous buffer, null when it is empty
    if a.shape[0] == 0:
        return NULL
    return &a[0]


cdef inline const strided_t* const_data_or_null(const strided_t[::1] a) noexcept nogil:
    if a is None or a.shape[0] == 0:
        return NULL
    return &a[0]


# Spans of views and of values, for the kernels that take several tables or widths.
cdef extern from "<span>" nogil:
    cdef cppclass ViewSpan "std::span<const qtz::ConstView<double>>":
        ViewSpan()
        ViewSpan(const ConstView[double]* data, size_t size)
    cdef cppclass DoubleSpan "std::span<const double>":
        DoubleSpan()
        DoubleSpan(const double* data, size_t size)
