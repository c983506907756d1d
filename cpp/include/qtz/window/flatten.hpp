#pragma once
// Flattened model rows: one row per window, its look-back values followed by its look-ahead
// values.

#include "qtz/window/windowing.hpp"

namespace qtz::window {

// Whole-window rows. Row w (cut row c = skip + lookback + w) holds the lookback x nf window,
// time-major (for each row c - lookback ... c - 1, the nf feature values in column order),
// then the horizon x na look-ahead values, step-major (for each row c ... c + horizon - 1, the
// na look-ahead values). Row width lookback * nf + horizon * na. Requires horizon >= 1.
// Returns the number of rows.
template <class T>
Index flatten_windows(const TableView<T>& x, const Index* fcols, Index nf, const Index* acols,
                      Index na, Index lookback, Index horizon, Index skip, T* rows) {
  if (horizon < 1) throw std::invalid_argument("flattened rows need a horizon of 1 or more");
  const Index count = window_count(x.rows, lookback, horizon, skip);
  check_columns(x.cols, fcols, nf);
  check_columns(x.cols, acols, na);
  const Index width = lookback * nf + horizon * na;
  copy_windows<T, T>(x, fcols, nf, skip, lookback, count, rows, width);
  copy_windows<T, T>(x, acols, na, skip + lookback, horizon, count, rows + lookback * nf, width);
  return count;
}

// Per-column rows from picks. Pick k names column cols[k] at lags[k] rows before the cut row
// (lag 1 is the newest row of the window, lag `lookback` its oldest); row w holds
// x(c - lags[k], cols[k]) for k = 0 ... npicks - 1, then the horizon x na look-ahead values
// step-major, converted to Out. Row width npicks + horizon * na. Every lag must lie in
// [1, lookback] (std::out_of_range otherwise). Requires horizon >= 1. Returns the number of rows.
template <class In, class Out>
Index flatten_lags(const TableView<In>& x, const Index* cols, const Index* lags, Index npicks,
                   const Index* acols, Index na, Index lookback, Index horizon, Index skip,
                   Out* rows) {
  if (horizon < 1) throw std::invalid_argument("flattened rows need a horizon of 1 or more");
  const Index count = window_count(x.rows, lookback, horizon, skip);
  check_columns(x.cols, cols, npicks);
  check_columns(x.cols, acols, na);
  std::vector<Index> delta(static_cast<std::size_t>(npicks));
  for (Index k = 0; k < npicks; ++k) {
    if (lags[k] < 1 || lags[k] > lookback)
      throw std::out_of_range("lag " + std::to_string(lags[k]) + " lies outside the window of " +
                              std::to_string(lookback) + " rows");
    delta[k] = -lags[k] * x.row_stride + cols[k] * x.col_stride;
  }
  const Index width = npicks + horizon * na;
  const Index* d = delta.data();
#pragma omp parallel for schedule(dynamic, 64) num_threads(worker_count(count * width))
  for (Index w = 0; w < count; ++w) {
    const In* cut = x.data + (skip + lookback + w) * x.row_stride;
    Out* dst = rows + w * width;
    for (Index k = 0; k < npicks; ++k) dst[k] = static_cast<Out>(cut[d[k]]);
  }
  copy_windows<In, Out>(x, acols, na, skip + lookback, horizon, count, rows + npicks, width);
  return count;
}

#define QTZ_FLATTEN_DECLARE(T)                                                               \
  extern template Index flatten_windows<T>(const TableView<T>&, const Index*, Index,         \
                                           const Index*, Index, Index, Index, Index, T*);    \
  extern template Index flatten_lags<T, double>(const TableView<T>&, const Index*,           \
                                                const Index*, Index, const Index*, Index,    \
                                                Index, Index, Index, double*);
QTZ_WINDOW_FOR_EACH_TYPE(QTZ_FLATTEN_DECLARE)
#undef QTZ_FLATTEN_DECLARE

}  // namespace qtz::window
