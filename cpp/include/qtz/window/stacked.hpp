#pragma once
// Stacked rows: one row per (window, series), windows outer and series inner, so that row
// w * n + j belongs to series j of window w.

#include "qtz/window/windowing.hpp"

namespace qtz::window {

// out[(w * ncols + j) * length + l] = x(first + w + l, cols[j]) for `count` windows w: the
// `length` values of series j from row first + w on, oldest first.
template <class In, class Out>
void stack_windows(const TableView<In>& x, const Index* cols, Index ncols, Index first,
                   Index length, Index count, Out* out) {
  if (count <= 0 || length <= 0 || ncols <= 0) return;
  check_columns(x.cols, cols, ncols);
  check_rows(x.rows, first, count + length - 1);
  const Index span = count + length - 1;
  const std::vector<Out> panel = column_panel<In, Out>(x, cols, ncols, first, span);
  const Out* p = panel.data();
#pragma omp parallel for schedule(dynamic, 64) num_threads(worker_count(count * ncols * length))
  for (Index w = 0; w < count; ++w)
    for (Index j = 0; j < ncols; ++j)
      std::memcpy(out + (w * ncols + j) * length, p + j * span + w, sizeof(Out) * length);
}

// Localized rows. With cut rows c = skip + lookback + w:
// - features (W * nf, lookback): row w * nf + j holds rows c - lookback ... c - 1 of fcols[j];
// - targets  (W * nt, horizon):  row w * nt + j holds rows c ... c + horizon - 1 of tcols[j].
// Requires horizon >= 1. Returns W.
template <class T>
Index localized_rows(const TableView<T>& x, const Index* fcols, Index nf, const Index* tcols,
                     Index nt, Index lookback, Index horizon, Index skip, T* features, T* targets) {
  if (horizon < 1) throw std::invalid_argument("stacked rows need a horizon of 1 or more");
  const Index count = window_count(x.rows, lookback, horizon, skip);
  check_columns(x.cols, fcols, nf);
  check_columns(x.cols, tcols, nt);
  stack_windows<T, T>(x, fcols, nf, skip, lookback, count, features);
  stack_windows<T, T>(x, tcols, nt, skip + lookback, horizon, count, targets);
  return count;
}

// Differenced rows of the series cols[0 .. n). For window w and series j, r = w * n + j, with v
// the lookback values of the series in the window (oldest first) and c its cut row:
// - features (W * n, lookback - 1): row r holds v[1] - v[0], ..., v[lookback-1] - v[lookback-2];
// - last     (W * n): last[r] = v[lookback - 1], kept to map predictions back;
// - targets  (W * n, horizon): row r holds x(c + h, cols[j]) - last[r], h = 0 ... horizon - 1.
// Integer differences wrap around as in the element type. Requires horizon >= 1. Returns W.
template <class T>
Index difference_rows(const TableView<T>& x, const Index* cols, Index n, Index lookback,
                      Index horizon, Index skip, T* features, T* last, T* targets) {
  if (horizon < 1) throw std::invalid_argument("stacked rows need a horizon of 1 or more");
  const Index count = window_count(x.rows, lookback, horizon, skip);
  if (n <= 0) return count;
  check_columns(x.cols, cols, n);
  const Index span = count + lookback + horizon - 1;
  const std::vector<T> panel = column_panel<T, T>(x, cols, n, skip, span);
  const T* p = panel.data();
  const Index dw = lookback - 1;
#pragma omp parallel for schedule(dynamic, 64) num_threads(worker_count(count * n * (lookback + horizon)))
  for (Index w = 0; w < count; ++w) {
    for (Index j = 0; j < n; ++j) {
      const Index r = w * n + j;
      const T* v = p + j * span + w;
      T* f = features + r * dw;
      for (Index l = 0; l < dw; ++l) f[l] = wrap_sub(v[l + 1], v[l]);
      const T ref = v[lookback - 1];
      last[r] = ref;
      T* t = targets + r * horizon;
      for (Index h = 0; h < horizon; ++h) t[h] = wrap_sub(v[lookback + h], ref);
    }
  }
  return count;
}

#define QTZ_STACKED_DECLARE(T)                                                                   \
  extern template Index localized_rows<T>(const TableView<T>&, const Index*, Index, const Index*, \
                                          Index, Index, Index, Index, T*, T*);                   \
  extern template Index difference_rows<T>(const TableView<T>&, const Index*, Index, Index,      \
                                           Index, Index, T*, T*, T*);
QTZ_WINDOW_FOR_EACH_TYPE(QTZ_STACKED_DECLARE)
#undef QTZ_STACKED_DECLARE

}  // namespace qtz::window
