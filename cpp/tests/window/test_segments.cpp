/*
 * Checks the two steps of a rolling forecast on a flat buffer of windows x positions x columns.
 * segment_windows builds one window per table row, with NaN where a position falls outside the
 * table. advance_segments then moves all windows one step on in place, writing predictions into
 * the target columns and handing known exogenous values to the look-ahead positions. The current
 * step sits at position width - 1 - look-ahead in both.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "qtz/window/segments.hpp"

namespace qtz::window {
namespace {

// Row r, column c of the test table holds 10 * r + c.
std::vector<double> table(Index rows, Index cols) {
  std::vector<double> t(static_cast<std::size_t>(rows * cols));
  for (Index r = 0; r < rows; ++r)
    for (Index c = 0; c < cols; ++c) t[r * cols + c] = 10.0 * r + c;
  return t;
}

// Reads window w, position p, column c from the flat buffer; width is the number of positions and
// m the number of columns. With width 4 and m 2, (w, p, c) = (2, 3, 1) is entry (2 * 4 + 3) * 2 +
// 1 = 23, the last of three windows.
double at(const std::vector<double>& seg, Index width, Index m, Index w, Index p, Index c) {
  return seg[(w * width + p) * m + c];
}

TEST(SegmentWindows, WindowsEndAtTheirRowWithoutLookahead) {
  const auto t = table(4, 2);
  ConstView<double> x(t.data(), 4, 2, 2, 1);
  std::vector<double> seg(4 * 3 * 2);
  segment_windows(x, qtz::window::Segments{seg, x.rows, 3, x.cols, 0});
  for (Index l = 0; l < 4; ++l)
    for (Index p = 0; p < 3; ++p)
      for (Index c = 0; c < 2; ++c) {
        // Without look-ahead, window l ends at row l in position 2. Window 0 thus has rows -2, -1,
        // 0, and the two negative ones must be NaN padding.
        const Index r = l - 2 + p;
        if (r < 0)
          EXPECT_TRUE(std::isnan(at(seg, 3, 2, l, p, c)));
        else
          EXPECT_EQ(at(seg, 3, 2, l, p, c), 10.0 * r + c);
      }
}

TEST(SegmentWindows, LookaheadPositionPastTheLastRowIsNan) {
  const auto t = table(3, 2);
  // column-major view of the same values
  std::vector<double> f(6);
  for (Index r = 0; r < 3; ++r)
    for (Index c = 0; c < 2; ++c) f[c * 3 + r] = t[r * 2 + c];
  // Row stride 1 and column stride 3 describe the column-major copy f.
  ConstView<double> x(f.data(), 3, 2, 1, 3);
  std::vector<double> seg(3 * 4 * 2);
  segment_windows(x, qtz::window::Segments{seg, x.rows, 4, x.cols, 1});
  // window 0: steps -2 ... 1
  EXPECT_TRUE(std::isnan(at(seg, 4, 2, 0, 1, 0)));
  // With width 4 and look-ahead 1 the current row is at position 2, so window 0 holds row 0 there
  // and row 1 at position 3.
  EXPECT_EQ(at(seg, 4, 2, 0, 2, 1), 1.0);
  EXPECT_EQ(at(seg, 4, 2, 0, 3, 0), 10.0);
  // last window: steps 0 ... 3, the look-ahead step 3 lies past the table
  EXPECT_EQ(at(seg, 4, 2, 2, 0, 0), 0.0);
  EXPECT_EQ(at(seg, 4, 2, 2, 2, 1), 21.0);
  EXPECT_TRUE(std::isnan(at(seg, 4, 2, 2, 3, 0)));
  EXPECT_TRUE(std::isnan(at(seg, 4, 2, 2, 3, 1)));
}

TEST(SegmentWindows, SingleRowWithLookaheadSitsBeforeTheLastPosition) {
  const std::vector<double> t{5.0, 6.0};
  ConstView<double> x(t.data(), 1, 2, 2, 1);
  std::vector<double> seg(3 * 2);
  // The current row goes to position 3 - 1 - 1 = 1, entries 2 and 3, with padding on both sides:
  // no earlier row and no later one exists.
  segment_windows(x, qtz::window::Segments{seg, x.rows, 3, x.cols, 1});
  EXPECT_TRUE(std::isnan(seg[0]));
  EXPECT_EQ(seg[2], 5.0);
  EXPECT_EQ(seg[3], 6.0);
  EXPECT_TRUE(std::isnan(seg[4]));
}

TEST(SegmentWindows, RejectsBadShapes) {
  const auto t = table(2, 1);
  ConstView<double> x(t.data(), 2, 1, 1, 1);
  std::vector<double> seg(8);
  EXPECT_THROW(segment_windows(x, qtz::window::Segments{seg, x.rows, 0, x.cols, 0}),
               std::invalid_argument);
  // A look-ahead as large as the width would leave no position for the current row.
  EXPECT_THROW(segment_windows(x, qtz::window::Segments{seg, x.rows, 2, x.cols, 2}),
               std::invalid_argument);
  EXPECT_THROW(segment_windows(x, qtz::window::Segments{seg, x.rows, 2, x.cols, -1}),
               std::invalid_argument);
}

// Two windows of 3 positions over columns (target, exogenous), look-ahead 1.
TEST(AdvanceSegments, ShiftsWritesPredictionAndHandsOverExogenous) {
  std::vector<double> seg{
      1, 100, 2, 200, 3, 300,  // window 0: steps 0, 1 (current), 2 (look-ahead)
      2, 200, 3, 300, 9, 400,  // window 1: steps 1, 2 (current), 3 (look-ahead)
  };
  const std::vector<double> yt{7, 8};
  const std::vector<Index> tidx{0}, eidx{1};
  // The last window has no successor to take exogenous values from, so this row supplies them, one
  // value per exogenous column.
  const double future[] = {500};
  qtz::ConstView<double> p{yt.data(), 2, 1, 1, 1};
  // Window 0 needs the 400 that window 1 holds at its last position before the call, so that value
  // must be read before 500 replaces it.
  advance_segments(qtz::window::Segments{seg, 2, 3, 2, 1}, p,
                   qtz::window::SegmentMove{qtz::IndexSpan(tidx.data(), 1),
                                            qtz::IndexSpan(eidx.data(), 1), future});
  const std::vector<double> want{
      2, 200, 7, 300, 3, 400,  // current step takes the prediction, look-ahead window 1's 400
      3, 300, 8, 400, 9, 500,  // last window takes the future row; its old target 9 stays
  };
  EXPECT_EQ(seg, want);
}

TEST(AdvanceSegments, SpreadsOneColumnAndReadsStrides) {
  std::vector<double> seg{0, 0, 1, 1};         // one window of 2 positions, two target columns
  const std::vector<double> yt{4, 99, 5, 99};  // column 0 of a 2 x 2 table: rows 4 and 5
  const std::vector<Index> tidx{1, 0};
  qtz::ConstView<double> two{yt.data(), 1, 2, 2, 1};
  // The call changes its buffer in place, so the first case works on a copy and the second starts
  // from the same values.
  std::vector<double> a = seg;
  advance_segments(qtz::window::Segments{a, 1, 2, 2, 0}, two,
                   qtz::window::SegmentMove{qtz::IndexSpan(tidx.data(), 2), {}, nullptr});
  // Prediction column j goes to column tidx[j]: 4 lands in column 1 and 99 in column 0.
  EXPECT_EQ(a, (std::vector<double>{1, 1, 99, 4}));
  qtz::ConstView<double> one{yt.data(), 1, 1, 2, 1};
  advance_segments(qtz::window::Segments{seg, 1, 2, 2, 0}, one,
                   qtz::window::SegmentMove{qtz::IndexSpan(tidx.data(), 2), {}, nullptr});
  // A single prediction column is written to both target columns.
  EXPECT_EQ(seg, (std::vector<double>{1, 1, 4, 4}));
}

TEST(AdvanceSegments, RejectsMismatchedInput) {
  std::vector<double> seg(2 * 2 * 2, 0.0);
  const std::vector<double> yt{1, 2, 3, 4, 5, 6};
  const std::vector<Index> t1{0}, t2{0, 1}, bad{2}, e{1};
  // Three prediction rows do not match the two windows.
  qtz::ConstView<double> rows3{yt.data(), 3, 1, 1, 1};
  EXPECT_THROW(
      advance_segments(qtz::window::Segments{seg, 2, 2, 2, 0}, rows3,
                       qtz::window::SegmentMove{qtz::IndexSpan(t1.data(), 1), {}, nullptr}),
      std::invalid_argument);
  // The prediction may have one column or one per target; three columns for two targets is
  // neither.
  qtz::ConstView<double> cols3{yt.data(), 2, 3, 3, 1};
  EXPECT_THROW(
      advance_segments(qtz::window::Segments{seg, 2, 2, 2, 0}, cols3,
                       qtz::window::SegmentMove{qtz::IndexSpan(t2.data(), 2), {}, nullptr}),
      std::invalid_argument);
  qtz::ConstView<double> ok{yt.data(), 2, 1, 1, 1};
  EXPECT_THROW(
      advance_segments(qtz::window::Segments{seg, 2, 2, 2, 0}, ok,
                       qtz::window::SegmentMove{qtz::IndexSpan(bad.data(), 1), {}, nullptr}),
      std::out_of_range);
  // An exogenous column is named, but there is no look-ahead position and the future row is null.
  EXPECT_THROW(advance_segments(qtz::window::Segments{seg, 2, 2, 2, 0}, ok,
                                qtz::window::SegmentMove{qtz::IndexSpan(t1.data(), 1),
                                                         qtz::IndexSpan(e.data(), 1), nullptr}),
               std::invalid_argument);
}

}  // namespace
}  // namespace qtz::window
