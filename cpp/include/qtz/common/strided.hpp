#pragma once
// The one view type of the binding boundary: a two-dimensional table of elements addressed by
// signed element strides, so that C-ordered, Fortran-ordered, sliced and reversed numpy arrays
// are read (or written) in place. A one-dimensional array is a view of one column.
//
// Kernels take a ConstView<T> for what they read, a StridedView<T> or an OutSpan<T> (a
// caller-allocated contiguous block with its length) for what they write, and a small settings
// struct for the rest. A kernel checks every output against what it will write before it
// writes anything (check_output), so a short buffer is refused and nothing past it is touched. The
// Cython side builds the views with the helpers of quorin_ts_zove/_core/strided.pxd.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace qtz {

using Index = std::int64_t;

// Column or row positions handed to a kernel (contiguous, read-only).
using IndexSpan = std::span<const Index>;

template <class T>
struct StridedView {
  T* data = nullptr;  // element (0, 0); null when the view is empty
  Index rows = 0;
  Index cols = 0;
  Index row_stride = 0;  // elements from one row to the next (may be negative)
  Index col_stride = 1;  // elements from one column to the next (may be negative)

  constexpr StridedView() = default;
  constexpr StridedView(T* data_, Index rows_, Index cols_, Index row_stride_, Index col_stride_)
      : data(data_), rows(rows_), cols(cols_), row_stride(row_stride_), col_stride(col_stride_) {}

  // A read-only view of the same elements.
  constexpr operator StridedView<const T>() const requires(!std::is_const_v<T>) {
    return {data, rows, cols, row_stride, col_stride};
  }

  constexpr bool empty() const { return rows <= 0 || cols <= 0; }
  constexpr T& operator()(Index r, Index c) const { return data[r * row_stride + c * col_stride]; }
  constexpr T* row(Index r) const { return data + r * row_stride; }
};

template <class T>
using ConstView = StridedView<const T>;

// A contiguous row-major view of a rows x cols block.
template <class T>
constexpr StridedView<T> contiguous_view(T* data, Index rows, Index cols) {
  return {data, rows, cols, cols, 1};
}

// A caller-allocated contiguous output and its length in elements.
template <class T>
using OutSpan = std::span<T>;

// Throws std::invalid_argument naming `what` unless `out` holds at least `needed` elements.
template <class T>
void check_output(std::span<T> out, Index needed, const char* what) {
  if (needed > 0 && static_cast<std::size_t>(needed) > out.size())
    throw std::invalid_argument(std::string(what) + ": an output of " + std::to_string(out.size()) +
                                " elements cannot hold the " + std::to_string(needed) +
                                " it needs");
}

}  // namespace qtz
