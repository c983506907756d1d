#pragma once
// Cutting a time-series table into look-back windows, target blocks and look-ahead blocks.

#include <cstring>
#include <type_traits>

#include "qtz/window/element_types.hpp"
#include "qtz/window/table.hpp"

namespace qtz::window {

namespace detail {
inline bool consecutive(const Index* cols, Index ncols) {
  for (Index j = 1; j < ncols; ++j)
    if (cols[j] != cols[0] + j) return false;
  return true;
}
}  // namespace detail

// For each of `count` windows w, copies the `length` rows from table row `first + w` on of the
// listed columns, oldest row first, into out[w * out_row_stride + l * ncols + j] =
// x(first + w + l, cols[j]). The rows of `out` may be wider than length * ncols (the caller
// places other values beside them).
template <class In, class Out>
void copy_windows(const TableView<In>& x, const Index* cols, Index ncols, Index first, Index length,
                  Index count, Out* out, Index out_row_stride) {
  if (count <= 0 || length <= 0 || ncols <= 0) return;
  check_columns(x.cols, cols, ncols);
  check_rows(x.rows, first, count + length - 1);
  const Index width = length * ncols;
  const int workers = worker_count(count * width);
  if constexpr (std::is_same_v<In, Out>) {
    if (x.col_stride == 1 && detail::consecutive(cols, ncols)) {
      const In* base = x.data + first * x.row_stride + cols[0];
      if (x.row_stride == ncols) {
        // The selected rows form one contiguous block: each window is one run of it.
#pragma omp parallel for schedule(dynamic, 64) num_threads(workers)
        for (Index w = 0; w < count; ++w)
          std::memcpy(out + w * out_row_stride, base + w * ncols, sizeof(Out) * width);
      } else {
#pragma omp parallel for schedule(dynamic, 64) num_threads(workers)
        for (Index w = 0; w < count; ++w)
          for (Index l = 0; l < length; ++l)
            std::memcpy(out + w * out_row_stride + l * ncols, base + (w + l) * x.row_stride,
                        sizeof(Out) * ncols);
      }
      return;
    }
  }
  // Gather the columns once into a contiguous row-major panel; each window is then one run.
  const std::vector<Out> panel = row_panel<In, Out>(x, cols, ncols, first, count + length - 1);
  const Out* p = panel.data();
#pragma omp parallel for schedule(dynamic, 64) num_threads(workers)
  for (Index w = 0; w < count; ++w)
    std::memcpy(out + w * out_row_stride, p + w * ncols, sizeof(Out) * width);
}

// The three blocks of one windowing, with W = window_count(x.rows, lookback, horizon, skip)
// windows and cut rows c = skip + lookback + w (the first row after window w):
// - windows   (W, lookback, nf): rows c - lookback ... c - 1 of the feature columns;
// - targets   (W, horizon, nt) for horizon > 1: rows c ... c + horizon - 1 of the target
//             columns; (W, nt) otherwise: the single row c + horizon - 1;
// - lookahead (W, horizon, na): rows c ... c + horizon - 1 of the look-ahead columns (may be
//             null when na is 0).
// Requires lookback >= 1, horizon >= 0, skip >= 0. Returns W.
template <class T>
Index cut_windows(const TableView<T>& x, const Index* fcols, Index nf, const Index* tcols, Index nt,
                  const Index* acols, Index na, Index lookback, Index horizon, Index skip,
                  T* windows, T* targets, T* lookahead) {
  const Index count = window_count(x.rows, lookback, horizon, skip);
  check_columns(x.cols, fcols, nf);
  check_columns(x.cols, tcols, nt);
  check_columns(x.cols, acols, na);
  copy_windows<T, T>(x, fcols, nf, skip, lookback, count, windows, lookback * nf);
  if (horizon > 1)
    copy_windows<T, T>(x, tcols, nt, skip + lookback, horizon, count, targets, horizon * nt);
  else
    copy_windows<T, T>(x, tcols, nt, skip + lookback + horizon - 1, 1, count, targets, nt);
  if (na > 0 && horizon > 0)
    copy_windows<T, T>(x, acols, na, skip + lookback, horizon, count, lookahead, horizon * na);
  return count;
}

#define QTZ_WINDOW_DECLARE(T)                                                                   \
  extern template Index cut_windows<T>(const TableView<T>&, const Index*, Index, const Index*, \
                                       Index, const Index*, Index, Index, Index, Index, T*, T*, \
                                       T*);
QTZ_WINDOW_FOR_EACH_TYPE(QTZ_WINDOW_DECLARE)
#undef QTZ_WINDOW_DECLARE

}  // namespace qtz::window
