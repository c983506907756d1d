/*
 * Checks how a table is cut into windows, targets and look-ahead blocks. window_count fixes the
 * number of windows from the table length, lookback, horizon and skip; cut_windows returns that
 * number and fills buffers the caller has sized to match. Cut row c separates the two sides: the
 * window holds the lookback rows before c and the targets start at c, except that horizon 0 takes
 * the window's own last row as target. The cases vary element type, storage layout, column choice
 * and stride sign.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "qtz/window/windowing.hpp"
#include "table_fixture.hpp"

namespace qtz::window {
namespace {

using testing::Table;
using testing::v;

TEST(WindowCount, CountsCutRows) {
  // The count is rows - lookback - horizon - skip + 1, here 10 - 3 - 2 - 1 + 1 = 5. The first cut
  // row is lookback + skip and the last is rows - horizon.
  EXPECT_EQ(window_count(10, 3, 2, 1), 5);  // cut rows 4 ... 8
  EXPECT_EQ(window_count(10, 3, 1, 0), 7);  // cut rows 3 ... 9
  EXPECT_EQ(window_count(6, 3, 2, 1), 1);   // exactly lookback + horizon + skip rows
  // With horizon 0 the cut row may be 10, one past the table, because no row after the window is
  // read.
  EXPECT_EQ(window_count(10, 3, 0, 0), 8);
  // One row too few would give a count of 0, which is an error rather than an empty result.
  EXPECT_THROW(window_count(5, 3, 2, 1), std::invalid_argument);
  EXPECT_THROW(window_count(10, 0, 1, 0), std::invalid_argument);
  EXPECT_THROW(window_count(10, 2, -1, 0), std::invalid_argument);
  EXPECT_THROW(window_count(10, 2, 1, -1), std::invalid_argument);
}

// Ten rows, lookback 3, horizon 2, skip 1: five windows; the first holds rows 1 ... 3 with
// target rows 4 and 5, the last holds rows 5 ... 7 with target rows 8 and 9.
template <class T>
void check_worked_example(bool column_major) {
  Table<T> t(10, 4, column_major);
  const std::vector<Index> f{0, 1}, tc{3}, a{2};
  // The blocks are laid out as window, then step, then column, and each size is the product of
  // those counts.
  std::vector<T> win(5 * 3 * 2), tgt(5 * 2 * 1), la(5 * 2 * 1);
  ASSERT_EQ(cut_windows<T>(
                t.view,
                qtz::window::WindowSpec{qtz::IndexSpan(f.data(), 2), qtz::IndexSpan(tc.data(), 1),
                                        qtz::IndexSpan(a.data(), 1), 3, 2, 1},
                qtz::window::WindowBlocks<T>{win, tgt, la}),
            5);
  for (Index w = 0; w < 5; ++w) {
    // Skip 1 moves the first window down one row, so step l of window w is row 1 + w + l and its
    // first target is row 4 + w.
    for (Index l = 0; l < 3; ++l)
      for (Index j = 0; j < 2; ++j) EXPECT_EQ(win[(w * 3 + l) * 2 + j], T(v(1 + w + l, f[j])));
    for (Index h = 0; h < 2; ++h) {
      EXPECT_EQ(tgt[w * 2 + h], T(v(4 + w + h, 3)));
      EXPECT_EQ(la[w * 2 + h], T(v(4 + w + h, 2)));
    }
  }
  // The corner values are written out as literals, so they do not depend on the index formula used
  // in the loops above.
  EXPECT_EQ(win.front(), T(10));  // row 1, column 0
  EXPECT_EQ(win.back(), T(71));   // row 7, column 1
  EXPECT_EQ(tgt.back(), T(93));   // row 9, column 3
}

TEST(CutWindows, WorkedExampleEveryElementType) {
  for (bool cm : {false, true}) {
    // The largest table value is 10 * 9 + 3 = 93, which fits the narrowest type, so no expected
    // value wraps.
    check_worked_example<std::int8_t>(cm);
    check_worked_example<std::int16_t>(cm);
    check_worked_example<std::int32_t>(cm);
    check_worked_example<std::int64_t>(cm);
    check_worked_example<std::uint8_t>(cm);
    check_worked_example<std::uint16_t>(cm);
    check_worked_example<std::uint32_t>(cm);
    check_worked_example<std::uint64_t>(cm);
    check_worked_example<float>(cm);
    check_worked_example<double>(cm);
  }
}

TEST(CutWindows, HorizonOneAndZeroTakeOneTargetRow) {
  Table<double> t(10, 3);
  const std::vector<Index> f{0}, tc{2, 1};
  // Horizon 1, skip 0: seven windows, target row = cut row.
  std::vector<double> win(7 * 3), tgt(7 * 2);
  ASSERT_EQ(cut_windows<double>(
                t.view,
                qtz::window::WindowSpec{
                    qtz::IndexSpan(f.data(), 1), qtz::IndexSpan(tc.data(), 2), {}, 3, 1, 0},
                qtz::window::WindowBlocks<double>{win, tgt, {}}),
            7);
  EXPECT_EQ((std::vector<double>{win[0], win[1], win[2]}), (std::vector<double>{0, 10, 20}));
  // Targets keep the order of tc, column 2 before column 1. Entries 12 and 13 belong to window 6,
  // whose cut row is 9.
  EXPECT_EQ((std::vector<double>{tgt[0], tgt[1], tgt[12], tgt[13]}),
            (std::vector<double>{32, 31, 92, 91}));
  // Horizon 0: eight windows, the target row is the window's own last row.
  std::vector<double> win0(8 * 3), tgt0(8 * 2);
  // Horizon 0 still writes one target row per window, so the target buffer is sized as for horizon
  // 1, but for eight windows.
  ASSERT_EQ(cut_windows<double>(
                t.view,
                qtz::window::WindowSpec{
                    qtz::IndexSpan(f.data(), 1), qtz::IndexSpan(tc.data(), 2), {}, 3, 0, 0},
                qtz::window::WindowBlocks<double>{win0, tgt0, {}}),
            8);
  EXPECT_EQ(tgt0[0], 22);   // row 2, column 2
  EXPECT_EQ(tgt0[15], 91);  // window 7: rows 7 ... 9, row 9 column 1
}

TEST(CutWindows, ContiguousColumnsAndRepeatedColumns) {
  // Columns 1, 2 of a row-major table are read in place; [2, 2] goes through the panel.
  Table<std::int32_t> t(6, 4);
  // The two calls swap these lists, so each is used once for features and once for targets.
  const std::vector<Index> f{1, 2}, r{2, 2};
  std::vector<std::int32_t> a(5 * 2 * 2), b(5 * 2 * 2), tgt(5 * 2);
  cut_windows<std::int32_t>(
      t.view,
      qtz::window::WindowSpec{
          qtz::IndexSpan(f.data(), 2), qtz::IndexSpan(r.data(), 2), {}, 2, 0, 0},
      qtz::window::WindowBlocks<std::int32_t>{a, tgt, {}});
  cut_windows<std::int32_t>(
      t.view,
      qtz::window::WindowSpec{
          qtz::IndexSpan(r.data(), 2), qtz::IndexSpan(f.data(), 2), {}, 2, 0, 0},
      qtz::window::WindowBlocks<std::int32_t>{b, tgt, {}});
  EXPECT_EQ((std::vector<std::int32_t>(a.begin(), a.begin() + 4)),
            (std::vector<std::int32_t>{1, 2, 11, 12}));
  EXPECT_EQ((std::vector<std::int32_t>(b.begin(), b.begin() + 4)),
            (std::vector<std::int32_t>{2, 2, 12, 12}));
  // The last of the 6 - 2 + 1 = 5 windows covers rows 4 and 5, so its final entry is x(5, 2) = 52.
  EXPECT_EQ(a.back(), 52);
}

TEST(CutWindows, ReadsReversedViewsThroughNegativeStrides) {
  // The rows and the columns of a row-major table read backwards, as numpy's [::-1, ::-1]:
  // element (r, c) of the view is x(5 - r, 3 - c).
  Table<double> t(6, 4);
  // The data pointer must name element (0, 0) of the view, which is the last stored value, x(5, 3)
  // = 53. From there a step of -4 goes up one row and a step of -1 goes left one column.
  const ConstView<double> reversed(t.values.data() + 5 * 4 + 3, 6, 4, -4, -1);
  const std::vector<Index> f{0, 1}, tc{2};
  std::vector<double> win(3 * 2 * 2), tgt(3 * 2);
  ASSERT_EQ(cut_windows<double>(
                reversed,
                qtz::window::WindowSpec{
                    qtz::IndexSpan(f.data(), 2), qtz::IndexSpan(tc.data(), 1), {}, 2, 2, 0},
                qtz::window::WindowBlocks<double>{win, tgt, {}}),
            3);
  for (Index w = 0; w < 3; ++w) {
    // Window 0 reads 53, 52 and then 43, 42.
    for (Index l = 0; l < 2; ++l)
      for (Index j = 0; j < 2; ++j) EXPECT_EQ(win[(w * 2 + l) * 2 + j], v(5 - w - l, 3 - j));
    // View row 2 + w + h is table row 3 - w - h, and view column 2 is table column 1, so the first
    // target is 31.
    for (Index h = 0; h < 2; ++h) EXPECT_EQ(tgt[w * 2 + h], v(3 - w - h, 1));
  }
}

TEST(CutWindows, RejectsBadColumnsAndShortTables) {
  Table<float> t(4, 2);
  const std::vector<Index> bad{2}, neg{-1}, ok{0};
  std::vector<float> out(64);
  // Four rows with lookback 2 and horizon 1 allow two windows, so the length is valid here and
  // column 2 of a two-column table must cause the error. The next case does the same for a
  // negative target column.
  EXPECT_THROW(cut_windows<float>(
                   t.view,
                   qtz::window::WindowSpec{
                       qtz::IndexSpan(bad.data(), 1), qtz::IndexSpan(ok.data(), 1), {}, 2, 1, 0},
                   qtz::window::WindowBlocks<float>{out, out, {}}),
               std::out_of_range);
  EXPECT_THROW(cut_windows<float>(
                   t.view,
                   qtz::window::WindowSpec{
                       qtz::IndexSpan(ok.data(), 1), qtz::IndexSpan(neg.data(), 1), {}, 2, 1, 0},
                   qtz::window::WindowBlocks<float>{out, out, {}}),
               std::out_of_range);
  // The columns are valid now, but lookback 3 plus horizon 2 needs five rows and the table has
  // four. The exception type tells this apart from a bad column.
  EXPECT_THROW(cut_windows<float>(
                   t.view,
                   qtz::window::WindowSpec{
                       qtz::IndexSpan(ok.data(), 1), qtz::IndexSpan(ok.data(), 1), {}, 3, 2, 0},
                   qtz::window::WindowBlocks<float>{out, out, {}}),
               std::invalid_argument);
}

}  // namespace
}  // namespace qtz::window
