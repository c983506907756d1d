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
void copy_windows(const ConstView<In>& x, const Index* cols, Index ncols, Index first, Index length,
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
        qtz::parallel_for(count, workers, 64, [&](Index w) {
          std::memcpy(out + w * out_row_stride, base + w * ncols, sizeof(Out) * width);
        });
      } else {
        qtz::parallel_for(count, workers, 64, [&](Index w) {
          for (Index l = 0; l < length; ++l)
            std::memcpy(out + w * out_row_stride + l * ncols, base + (w + l) * x.row_stride,
                        sizeof(Out) * ncols);
        });
      }
      return;
    }
  }
  // Gather the columns once into a contiguous row-major panel; each window is then one run.
  const std::vector<Out> panel = row_panel<In, Out>(x, cols, ncols, first, count + length - 1);
  const Out* p = panel.data();
  qtz::parallel_for(count, workers, 64, [&](Index w) {
    std::memcpy(out + w * out_row_stride, p + w * ncols, sizeof(Out) * width);
  });
}

// What to cut: the column positions of each block and the window geometry. flatten_lags reads
// `features` as the column of each pick; the kernels that take no look-ahead or target block
// ignore those spans.
struct WindowSpec {
  IndexSpan features;   // feature columns of the look-back windows
  IndexSpan targets;    // target columns
  IndexSpan lookahead;  // look-ahead (known future exogenous) columns
  Index lookback = 1;   // rows per window
  Index horizon = 0;    // rows after a window's cut row that belong to it
  Index skip = 0;       // leading rows left out
};

// Caller-allocated contiguous outputs of cut_windows (lookahead may be empty when there is no
// look-ahead column).
template <class T>
struct WindowBlocks {
  OutSpan<T> windows;
  OutSpan<T> targets;
  OutSpan<T> lookahead;
};

// The three blocks of one windowing, with W = window_count(x.rows, lookback, horizon, skip)
// windows and cut rows c = skip + lookback + w (the first row after window w), nf, nt, na the
// sizes of the three column lists:
// - windows   (W, lookback, nf): rows c - lookback ... c - 1 of the feature columns;
// - targets   (W, horizon, nt) for horizon > 1: rows c ... c + horizon - 1 of the target
//             columns; (W, nt) otherwise: the single row c + horizon - 1;
// - lookahead (W, horizon, na): rows c ... c + horizon - 1 of the look-ahead columns.
// Requires lookback >= 1, horizon >= 0, skip >= 0, and every block to hold what it receives
// (std::invalid_argument otherwise, before anything is written). Returns W.
template <class T>
Index cut_windows(const ConstView<T>& x, const WindowSpec& spec, const WindowBlocks<T>& out) {
  const Index L = spec.lookback, H = spec.horizon, S = spec.skip;
  const Index count = window_count(x.rows, L, H, S);
  check_columns(x.cols, spec.features);
  check_columns(x.cols, spec.targets);
  check_columns(x.cols, spec.lookahead);
  const auto nf = static_cast<Index>(spec.features.size());
  const auto nt = static_cast<Index>(spec.targets.size());
  const auto na = static_cast<Index>(spec.lookahead.size());
  const Index target_rows = H > 1 ? H : 1;
  const bool lookahead = na > 0 && H > 0;
  check_output(out.windows, count * L * nf, "windows");
  check_output(out.targets, count * target_rows * nt, "targets");
  if (lookahead) check_output(out.lookahead, count * H * na, "look-ahead block");
  copy_windows<T, T>(x, spec.features.data(), nf, S, L, count, out.windows.data(), L * nf);
  if (H > 1)
    copy_windows<T, T>(x, spec.targets.data(), nt, S + L, H, count, out.targets.data(), H * nt);
  else
    copy_windows<T, T>(x, spec.targets.data(), nt, S + L + H - 1, 1, count, out.targets.data(), nt);
  if (lookahead)
    copy_windows<T, T>(x, spec.lookahead.data(), na, S + L, H, count, out.lookahead.data(), H * na);
  return count;
}

#define QTZ_WINDOW_DECLARE(T)                                                  \
  extern template Index cut_windows<T>(const ConstView<T>&, const WindowSpec&, \
                                       const WindowBlocks<T>&);
QTZ_WINDOW_FOR_EACH_TYPE(QTZ_WINDOW_DECLARE)
#undef QTZ_WINDOW_DECLARE

}  // namespace qtz::window
