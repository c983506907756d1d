#pragma once
// Stacked rows: one row per (window, series), windows outer and series inner, so that row
// w * n + j belongs to series j of window w.

#include "qtz/window/windowing.hpp"

namespace qtz::window {

// out[(w * ncols + j) * length + l] = x(first + w + l, cols[j]) for `count` windows w: the
// `length` values of series j from row first + w on, oldest first.
template <class In, class Out>
void stack_windows(const ConstView<In>& x, const Index* cols, Index ncols, Index first,
                   Index length, Index count, Out* out) {
  if (count <= 0 || length <= 0 || ncols <= 0) return;
  check_columns(x.cols, cols, ncols);
  check_rows(x.rows, first, count + length - 1);
  const Index span = count + length - 1;
  const std::vector<Out> panel = column_panel<In, Out>(x, cols, ncols, first, span);
  const Out* p = panel.data();
  qtz::parallel_for(count, worker_count(count * ncols * length), 64, [&](Index w) {
    for (Index j = 0; j < ncols; ++j)
      std::memcpy(out + (w * ncols + j) * length, p + j * span + w, sizeof(Out) * length);
  });
}

// Localized rows of spec.features (nf columns) and spec.targets (nt columns). With cut rows
// c = skip + lookback + w:
// - features (W * nf, lookback): row w * nf + j holds rows c - lookback ... c - 1 of features[j];
// - targets  (W * nt, horizon):  row w * nt + j holds rows c ... c + horizon - 1 of targets[j].
// Requires horizon >= 1 and both outputs to hold their rows (std::invalid_argument otherwise,
// before anything is written). Returns W.
template <class T>
Index localized_rows(const ConstView<T>& x, const WindowSpec& spec, OutSpan<T> features,
                     OutSpan<T> targets) {
  const Index L = spec.lookback, H = spec.horizon, S = spec.skip;
  if (H < 1) throw std::invalid_argument("stacked rows need a horizon of 1 or more");
  const Index count = window_count(x.rows, L, H, S);
  check_columns(x.cols, spec.features);
  check_columns(x.cols, spec.targets);
  const auto nf = static_cast<Index>(spec.features.size());
  const auto nt = static_cast<Index>(spec.targets.size());
  check_output(features, count * nf * L, "feature rows");
  check_output(targets, count * nt * H, "target rows");
  stack_windows<T, T>(x, spec.features.data(), nf, S, L, count, features.data());
  stack_windows<T, T>(x, spec.targets.data(), nt, S + L, H, count, targets.data());
  return count;
}

// Differenced rows of the series spec.features (n columns; the targets are the same series).
// For window w and series j, r = w * n + j, with v the lookback values of the series in the
// window (oldest first) and c its cut row:
// - features (W * n, lookback - 1): row r holds v[1] - v[0], ..., v[lookback-1] - v[lookback-2];
// - last     (W * n): last[r] = v[lookback - 1], kept to map predictions back;
// - targets  (W * n, horizon): row r holds x(c + h, cols[j]) - last[r], h = 0 ... horizon - 1.
// Integer differences wrap around as in the element type. Requires horizon >= 1 and the three
// outputs to hold their rows (std::invalid_argument otherwise, before anything is written).
// Returns W.
template <class T>
Index difference_rows(const ConstView<T>& x, const WindowSpec& spec, OutSpan<T> feature_rows,
                      OutSpan<T> last_values, OutSpan<T> target_rows) {
  const Index lookback = spec.lookback, horizon = spec.horizon;
  if (horizon < 1) throw std::invalid_argument("stacked rows need a horizon of 1 or more");
  const Index count = window_count(x.rows, lookback, horizon, spec.skip);
  const auto n = static_cast<Index>(spec.features.size());
  if (n <= 0) return count;
  check_columns(x.cols, spec.features);
  check_output(feature_rows, count * n * (lookback - 1), "difference rows");
  check_output(last_values, count * n, "last values");
  check_output(target_rows, count * n * horizon, "target rows");
  T* const features = feature_rows.data();
  T* const last = last_values.data();
  T* const targets = target_rows.data();
  const Index span = count + lookback + horizon - 1;
  const std::vector<T> panel = column_panel<T, T>(x, spec.features.data(), n, spec.skip, span);
  const T* p = panel.data();
  const Index dw = lookback - 1;
  qtz::parallel_for(count, worker_count(count * n * (lookback + horizon)), 64, [&](Index w) {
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
  });
  return count;
}

#define QTZ_STACKED_DECLARE(T)                                                                 \
  extern template Index localized_rows<T>(const ConstView<T>&, const WindowSpec&, OutSpan<T>,  \
                                          OutSpan<T>);                                         \
  extern template Index difference_rows<T>(const ConstView<T>&, const WindowSpec&, OutSpan<T>, \
                                           OutSpan<T>, OutSpan<T>);
QTZ_WINDOW_FOR_EACH_TYPE(QTZ_STACKED_DECLARE)
#undef QTZ_STACKED_DECLARE

}  // namespace qtz::window
