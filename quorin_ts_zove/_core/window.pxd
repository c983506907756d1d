# Declarations of the window kernels of the C++ core (cpp/include/qtz/window).
from libc.stdint cimport int64_t

cdef extern from "qtz/window/table.hpp" namespace "qtz::window" nogil:
    cdef cppclass TableView[T]:
        TableView()
        TableView(const T* data, int64_t rows, int64_t cols, int64_t row_stride,
                  int64_t col_stride)
    int64_t window_count(int64_t rows, int64_t lookback, int64_t horizon, int64_t skip) except +

cdef extern from "qtz/window/windowing.hpp" namespace "qtz::window" nogil:
    int64_t cut_windows[T](const TableView[T]& x, const int64_t* fcols, int64_t nf,
                           const int64_t* tcols, int64_t nt, const int64_t* acols, int64_t na,
                           int64_t lookback, int64_t horizon, int64_t skip,
                           T* windows, T* targets, T* lookahead) except +

cdef extern from "qtz/window/flatten.hpp" namespace "qtz::window" nogil:
    int64_t flatten_windows[T](const TableView[T]& x, const int64_t* fcols, int64_t nf,
                               const int64_t* acols, int64_t na, int64_t lookback,
                               int64_t horizon, int64_t skip, T* rows) except +
    int64_t flatten_lags[In, Out](const TableView[In]& x, const int64_t* cols,
                                  const int64_t* lags, int64_t npicks, const int64_t* acols,
                                  int64_t na, int64_t lookback, int64_t horizon, int64_t skip,
                                  Out* rows) except +

cdef extern from "qtz/window/stacked.hpp" namespace "qtz::window" nogil:
    int64_t localized_rows[T](const TableView[T]& x, const int64_t* fcols, int64_t nf,
                              const int64_t* tcols, int64_t nt, int64_t lookback,
                              int64_t horizon, int64_t skip, T* features, T* targets) except +
    int64_t difference_rows[T](const TableView[T]& x, const int64_t* cols, int64_t n,
                               int64_t lookback, int64_t horizon, int64_t skip,
                               T* features, T* last, T* targets) except +
