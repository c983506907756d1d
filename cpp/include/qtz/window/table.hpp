#pragma once
// The checks and copies shared by the window kernels. A table (rows are time steps, columns
// are series) is read in place through a ConstView (qtz/common/strided.hpp).

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "qtz/common/strided.hpp"
#include "qtz/common/threads.hpp"

namespace qtz::window {

using qtz::check_output;
using qtz::ConstView;
using qtz::Index;
using qtz::IndexSpan;
using qtz::OutSpan;
using qtz::StridedView;

// Threads for a loop that writes `work` elements (the core's policy, qtz/common/threads.hpp).
inline int worker_count(Index work) { return qtz::thread_count(work); }

// Number of windows of `lookback` rows whose `horizon` following rows fit into `rows` rows
// after `skip` leading rows; throws std::invalid_argument when not even one fits.
Index window_count(Index rows, Index lookback, Index horizon, Index skip);

// Throws std::out_of_range when a column position lies outside [0, cols).
void check_columns(Index cols, const Index* positions, Index count);
inline void check_columns(Index cols, IndexSpan positions) {
  check_columns(cols, positions.data(), static_cast<Index>(positions.size()));
}

// Throws std::invalid_argument unless rows [first, first + span) lie inside [0, rows).
void check_rows(Index rows, Index first, Index span);

// a - b with the wrap-around of the element type for integers (as numpy computes it), without
// the undefined behaviour of signed overflow.
template <class T>
inline T wrap_sub(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
  } else {
    return a - b;
  }
}

// Copies `count` rows starting at table row `first` of the listed columns into a contiguous
// column-major panel: panel[j * count + r] = x(first + r, cols[j]).
template <class In, class Out>
std::vector<Out> column_panel(const ConstView<In>& x, const Index* cols, Index ncols, Index first,
                              Index count) {
  std::vector<Out> panel(static_cast<std::size_t>(ncols * count));
  Out* p = panel.data();
  constexpr Index block = 4096;  // rows per task
  const Index blocks = (count + block - 1) / block;
  qtz::parallel_for(blocks, worker_count(ncols * count), 1, [&](Index b) {
    const Index r0 = b * block, r1 = std::min(count, r0 + block);
    for (Index j = 0; j < ncols; ++j) {
      const In* src = x.data + first * x.row_stride + cols[j] * x.col_stride;
      Out* dst = p + j * count;
      for (Index r = r0; r < r1; ++r) dst[r] = static_cast<Out>(src[r * x.row_stride]);
    }
  });
  return panel;
}

// Copies `count` rows starting at table row `first` of the listed columns into a contiguous
// row-major panel: panel[r * ncols + j] = x(first + r, cols[j]).
template <class In, class Out>
std::vector<Out> row_panel(const ConstView<In>& x, const Index* cols, Index ncols, Index first,
                           Index count) {
  std::vector<Out> panel(static_cast<std::size_t>(ncols * count));
  Out* p = panel.data();
  qtz::parallel_for(count, worker_count(ncols * count), 1024, [&](Index r) {
    const In* src = x.data + (first + r) * x.row_stride;
    Out* dst = p + r * ncols;
    for (Index j = 0; j < ncols; ++j) dst[j] = static_cast<Out>(src[cols[j] * x.col_stride]);
  });
  return panel;
}

}  // namespace qtz::window
