#pragma once
// Raw-row windows for rolling multi-step prediction. Each of n windows is a block of
// `width` consecutive time steps (positions, oldest first) of all m columns of a table,
// stored contiguously: seg[(w * width + p) * m + c]. Window l belongs to table row l; with a
// look-ahead of `lookahead` steps its current step sits at position width - 1 - lookahead and
// the positions after it stand for the following steps.

#include "qtz/window/table.hpp"

namespace qtz::window {

// Fills seg (x.rows windows of `width` positions by x.cols columns): position p of window l
// receives row l + lookahead + 1 - width + p of x, NaN where that row lies outside the table.
// Requires width >= 1 and 0 <= lookahead < width (std::invalid_argument otherwise).
void segment_windows(const TableView<double>& x, Index width, Index lookahead, double* seg);

// One prediction of the targets for every window: row i of pred, pred(i, k) at
// pred[i * pred_row_stride + k * pred_col_stride], with pred_cols columns.
struct PredictionView {
  const double* data = nullptr;
  Index rows = 0;
  Index cols = 0;
  Index row_stride = 0;
  Index col_stride = 1;
};

// Moves every window of seg (n windows, `width` positions, m columns) one time step forward
// in place:
// - positions 0 ... width - 2 take the values of positions 1 ... width - 1; the last position
//   keeps its values except where the next two rules write;
// - position width - 1 - lookahead takes, in the columns tidx[0 .. nt), the prediction row of
//   its window (column k of the row into tidx[k]; a prediction of one column goes into every
//   target column);
// - the last position takes, in the columns eidx[0 .. ne), the values those columns held at
//   the last position of the next window before this move; the last window takes
//   future[0 .. ne) instead.
// Throws std::invalid_argument when the prediction has another row count than n or a column
// count other than nt and 1 (with nt > 0), when ne > 0 and future is null, or for a bad
// lookahead; std::out_of_range for a column position outside [0, m).
void advance_segments(double* seg, Index n, Index width, Index m, Index lookahead,
                      const PredictionView& pred, const Index* tidx, Index nt, const Index* eidx,
                      Index ne, const double* future);

}  // namespace qtz::window
