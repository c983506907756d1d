/*
 * Builds one window per table row and later rolls all windows forward by one step, in a flat block
 * ordered by window, position and column. segment_windows fills the block from a table;
 * advance_segments shifts each window, then writes predictions at its current position and
 * exogenous values at its last. Both check shapes before writing and handle windows in parallel.
 */
#include "qtz/window/segments.hpp"

#include <cstring>
#include <limits>

namespace qtz::window {

namespace {

// A look-ahead below the width guarantees that the window still contains its own row, so the
// current position is never negative.
void check_shape(Index width, Index lookahead) {
  if (width < 1)
    throw std::invalid_argument("a window needs 1 position or more, got " + std::to_string(width));
  if (lookahead < 0 || lookahead >= width)
    throw std::invalid_argument("look-ahead " + std::to_string(lookahead) +
                                " does not fit a window of " + std::to_string(width) +
                                " positions");
}

void check_data(const Segments& seg) {
  check_output(seg.data, seg.windows * seg.width * seg.columns, "windows");
}

}  // namespace

void segment_windows(const ConstView<double>& x, const Segments& seg) {
  const Index width = seg.width, lookahead = seg.lookahead;
  check_shape(width, lookahead);
  const Index n = x.rows, m = x.cols;
  if (seg.windows != n || seg.columns != m)
    throw std::invalid_argument("windows of " + std::to_string(seg.windows) + " rows by " +
                                std::to_string(seg.columns) + " columns do not fit a table of " +
                                std::to_string(n) + " rows by " + std::to_string(m) + " columns");
  if (n <= 0 || m <= 0) return;
  check_data(seg);
  double* out = seg.data.data();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  const int threads = worker_count(n * width * m);
  qtz::parallel_for(n, threads, qtz::even_chunk(n, threads), [&](Index l) {
    double* w = out + l * width * m;
    // With width 4 and look-ahead 1, window 5 starts at row 3 and covers rows 3 to 6, with row 5
    // at position 2. Rows outside the table become NaN.
    const Index first = l + lookahead + 1 - width;
    for (Index p = 0; p < width; ++p) {
      const Index r = first + p;
      double* dst = w + p * m;
      if (r < 0 || r >= n) {
        for (Index c = 0; c < m; ++c) dst[c] = nan;
      } else {
        const double* src = x.row(r);
        for (Index c = 0; c < m; ++c) dst[c] = src[c * x.col_stride];
      }
    }
  });
}

void advance_segments(const Segments& seg, const ConstView<double>& pred, const SegmentMove& move) {
  const Index n = seg.windows, width = seg.width, m = seg.columns, lookahead = seg.lookahead;
  check_shape(width, lookahead);
  if (n <= 0) return;
  check_data(seg);
  check_columns(m, move.targets);
  check_columns(m, move.exogenous);
  const auto nt = static_cast<Index>(move.targets.size());
  const auto ne = static_cast<Index>(move.exogenous.size());
  if (nt > 0) {
    if (pred.rows != n)
      throw std::invalid_argument("a prediction of " + std::to_string(pred.rows) +
                                  " rows does not fit " + std::to_string(n) + " windows");
    if (pred.cols != nt && pred.cols != 1)
      throw std::invalid_argument("a prediction of " + std::to_string(pred.cols) +
                                  " columns does not fit " + std::to_string(nt) +
                                  " target columns");
  }
  if (ne > 0 && move.future == nullptr)
    throw std::invalid_argument("future exogenous values are needed to move the windows");
  const Index* tidx = move.targets.data();
  const Index* eidx = move.exogenous.data();
  double* data = seg.data.data();
  const Index stride = width * m;
  // Exogenous values of every window's last position, taken before any window moves.
  std::vector<double> handoff(static_cast<std::size_t>(n * ne));
  for (Index i = 0; i + 1 < n; ++i) {
    // Window i + 1 is one row ahead, so its last position holds what window i needs next. Reading
    // it inside the parallel loop could catch a window that has already moved.
    const double* last = data + (i + 1) * stride + (width - 1) * m;
    for (Index e = 0; e < ne; ++e) handoff[i * ne + e] = last[eidx[e]];
  }
  // The last window has no successor, so its values come from move.future, one per exogenous
  // column.
  for (Index e = 0; e < ne; ++e) handoff[(n - 1) * ne + e] = move.future[e];
  const Index current = width - 1 - lookahead;
  // A prediction with one column is copied to every target column.
  const bool spread = pred.cols == 1;
  const int threads = worker_count(n * stride);
  qtz::parallel_for(n, threads, qtz::even_chunk(n, threads), [&](Index i) {
    double* w = data + i * stride;
    // Source and target overlap, which memmove allows. The last position keeps a copy of its old
    // row, so columns that are not overwritten below repeat their last value.
    if (width > 1) std::memmove(w, w + m, sizeof(double) * (width - 1) * m);
    double* cur = w + current * m;
    if (nt > 0) {
      const double* row = pred.row(i);
      for (Index k = 0; k < nt; ++k) cur[tidx[k]] = row[(spread ? 0 : k) * pred.col_stride];
    }
    double* last = w + (width - 1) * m;
    // Comes after the prediction: with look-ahead 0 both write the same position, and a column in
    // both lists ends with the exogenous value.
    for (Index e = 0; e < ne; ++e) last[eidx[e]] = handoff[i * ne + e];
  });
}

}  // namespace qtz::window
