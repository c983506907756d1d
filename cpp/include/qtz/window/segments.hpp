#pragma once
// Raw-row windows for rolling multi-step prediction. Each of n windows is a block of
// `width` consecutive time steps (positions, oldest first) of all m columns of a table,
// stored contiguously: seg[(w * width + p) * m + c]. Window l belongs to table row l; with a
// look-ahead of `lookahead` steps its current step sits at position width - 1 - lookahead and
// the positions after it stand for the following steps.

#include "qtz/window/table.hpp"

namespace qtz::window {

// A caller-allocated contiguous block of `windows` windows of `width` positions by `columns`
// columns: position p, column c of window l at data[(l * width + p) * columns + c]. A window's
// current step sits at position width - 1 - lookahead.
struct Segments {
  OutSpan<double> data;  // windows * width * columns elements at least
  Index windows = 0;
  Index width = 1;
  Index columns = 0;
  Index lookahead = 0;
};

// Fills seg (one window per row of x, x.cols columns): position p of window l receives row
// l + lookahead + 1 - width + p of x, NaN where that row lies outside the table. Requires
// width >= 1 and 0 <= lookahead < width, seg to have x.rows windows of x.cols columns and its
// data to hold them (std::invalid_argument otherwise).
void segment_windows(const ConstView<double>& x, const Segments& seg);

// What one step forward writes into the windows.
struct SegmentMove {
  IndexSpan targets;               // columns that take the prediction
  IndexSpan exogenous;             // columns handed on from the next window
  const double* future = nullptr;  // exogenous values of the step after the last window
};

// Moves every window of seg one time step forward in place:
// - positions 0 ... width - 2 take the values of positions 1 ... width - 1; the last position
//   keeps its values except where the next two rules write;
// - the current position takes, in the columns move.targets, the prediction row of its window
//   (pred row i, column k into targets[k]; a prediction of one column goes into every target
//   column);
// - the last position takes, in the columns move.exogenous, the values those columns held at
//   the last position of the next window before this move; the last window takes
//   move.future instead.
// Throws std::invalid_argument when the prediction has another row count than seg.windows or a
// column count other than the number of targets and 1 (with targets), when there are exogenous
// columns and no future values, for a bad look-ahead or for data too short for the windows;
// std::out_of_range for a column
// position outside [0, seg.columns).
void advance_segments(const Segments& seg, const ConstView<double>& pred, const SegmentMove& move);

}  // namespace qtz::window
