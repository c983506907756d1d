#pragma once
// Flattened model rows: one row per window, its look-back values followed by its look-ahead
// values.

#include "qtz/window/windowing.hpp"

namespace qtz::window {

// Whole-window rows of spec.features (nf columns) and spec.lookahead (na columns). Row w (cut
// row c = skip + lookback + w) holds the lookback x nf window, time-major (for each row
// c - lookback ... c - 1, the nf feature values in column order), then the horizon x na
// look-ahead values, step-major (for each row c ... c + horizon - 1, the na look-ahead values).
// Row width lookback * nf + horizon * na. Requires horizon >= 1 and `rows` to hold every row
// (std::invalid_argument otherwise, before anything is written). Returns the number of rows.
template <class T>
Index flatten_windows(const ConstView<T>& x, const WindowSpec& spec, OutSpan<T> rows) {
  const Index L = spec.lookback, H = spec.horizon, S = spec.skip;
  if (H < 1) throw std::invalid_argument("flattened rows need a horizon of 1 or more");
  const Index count = window_count(x.rows, L, H, S);
  check_columns(x.cols, spec.features);
  check_columns(x.cols, spec.lookahead);
  const auto nf = static_cast<Index>(spec.features.size());
  const auto na = static_cast<Index>(spec.lookahead.size());
  const Index width = L * nf + H * na;
  check_output(rows, count * width, "flattened rows");
  copy_windows<T, T>(x, spec.features.data(), nf, S, L, count, rows.data(), width);
  copy_windows<T, T>(x, spec.lookahead.data(), na, S + L, H, count, rows.data() + L * nf, width);
  return count;
}

// Per-column rows from picks. Pick k names column spec.features[k] at lags[k] rows before the
// cut row (lag 1 is the newest row of the window, lag `lookback` its oldest); row w holds
// x(c - lags[k], features[k]) for k = 0 ... npicks - 1, then the horizon x na look-ahead values
// step-major, converted to Out. Row width npicks + horizon * na. Every lag must lie in
// [1, lookback] (std::out_of_range otherwise); lags and features have one entry per pick.
// Requires horizon >= 1 and `rows` to hold every row (std::invalid_argument otherwise, before
// anything is written). Returns the number of rows.
template <class In, class Out>
Index flatten_lags(const ConstView<In>& x, const WindowSpec& spec, IndexSpan lags,
                   OutSpan<Out> out) {
  const Index L = spec.lookback, H = spec.horizon, S = spec.skip;
  if (H < 1) throw std::invalid_argument("flattened rows need a horizon of 1 or more");
  if (lags.size() != spec.features.size())
    throw std::invalid_argument("every pick needs one column and one lag");
  const Index count = window_count(x.rows, L, H, S);
  check_columns(x.cols, spec.features);
  check_columns(x.cols, spec.lookahead);
  const auto npicks = static_cast<Index>(lags.size());
  const auto na = static_cast<Index>(spec.lookahead.size());
  std::vector<Index> delta(static_cast<std::size_t>(npicks));
  for (Index k = 0; k < npicks; ++k) {
    if (lags[k] < 1 || lags[k] > L)
      throw std::out_of_range("lag " + std::to_string(lags[k]) + " lies outside the window of " +
                              std::to_string(L) + " rows");
    delta[k] = -lags[k] * x.row_stride + spec.features[k] * x.col_stride;
  }
  const Index width = npicks + H * na;
  check_output(out, count * width, "flattened rows");
  Out* const rows = out.data();
  const Index* d = delta.data();
  qtz::parallel_for(count, worker_count(count * width), 64, [&](Index w) {
    const In* cut = x.data + (S + L + w) * x.row_stride;
    Out* dst = rows + w * width;
    for (Index k = 0; k < npicks; ++k) dst[k] = static_cast<Out>(cut[d[k]]);
  });
  copy_windows<In, Out>(x, spec.lookahead.data(), na, S + L, H, count, rows + npicks, width);
  return count;
}

#define QTZ_FLATTEN_DECLARE(T)                                                                     \
  extern template Index flatten_windows<T>(const ConstView<T>&, const WindowSpec&, OutSpan<T>);    \
  extern template Index flatten_lags<T, double>(const ConstView<T>&, const WindowSpec&, IndexSpan, \
                                                OutSpan<double>);
QTZ_WINDOW_FOR_EACH_TYPE(QTZ_FLATTEN_DECLARE)
#undef QTZ_FLATTEN_DECLARE

}  // namespace qtz::window
