/*
 * Checks that flattening turns each window of a table into one output row, lookback values first
 * and look-ahead values from the following rows last. The tests fill a buffer sized for the
 * expected row count and compare it with literal numbers, which show their source row and column.
 * flatten_windows takes whole feature columns over the lookback, while flatten_lags takes parallel
 * lists of columns and lags and so can pick single cells.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "qtz/window/flatten.hpp"
#include "table_fixture.hpp"

namespace qtz::window {
namespace {

using testing::Table;

// Ten rows, columns 0 ... 3 with x(r, c) = 10 r + c; features [0, 1], look-ahead [2],
// lookback 3, horizon 2: six rows of 3 x 2 window values then 2 look-ahead values.
TEST(FlattenWindows, WorkedExample) {
  // Both storage layouts must give the same rows: the strides of the view differ, its elements do
  // not.
  for (bool cm : {false, true}) {
    Table<std::int64_t> t(10, 4, cm);
    const std::vector<Index> f{0, 1}, a{2};
    std::vector<std::int64_t> rows(6 * 8);
    ASSERT_EQ(flatten_windows<std::int64_t>(
                  t.view,
                  qtz::window::WindowSpec{
                      qtz::IndexSpan(f.data(), 2), {}, qtz::IndexSpan(a.data(), 1), 3, 2, 0},
                  rows),
              6);
    EXPECT_EQ((std::vector<std::int64_t>(rows.begin(), rows.begin() + 8)),
              (std::vector<std::int64_t>{0, 1, 10, 11, 20, 21, 32, 42}));
    // The last of the 10 - 3 - 2 + 1 = 6 windows covers rows 5 to 7, so its look-ahead ends on row
    // 9, the table's last.
    EXPECT_EQ((std::vector<std::int64_t>(rows.end() - 8, rows.end())),
              (std::vector<std::int64_t>{50, 51, 60, 61, 70, 71, 82, 92}));
  }
}

TEST(FlattenWindows, LookAheadStepMajorAndNoFeatures) {
  // No feature columns, look-ahead columns [2, 1], horizon 2: rows of x(c,2), x(c,1),
  // x(c+1,2), x(c+1,1).
  Table<float> t(5, 3);
  const std::vector<Index> a{2, 1};
  // Lookback 1 and horizon 2 on five rows give 5 - 1 - 2 + 1 = 3 windows of 2 steps x 2 columns.
  // The first cut row is 1, hence the leading 12, 11.
  std::vector<float> rows(3 * 4);
  ASSERT_EQ(
      flatten_windows<float>(
          t.view, qtz::window::WindowSpec{{}, {}, qtz::IndexSpan(a.data(), 2), 1, 2, 0}, rows),
      3);
  EXPECT_EQ(rows, (std::vector<float>{12, 11, 22, 21, 22, 21, 32, 31, 32, 31, 42, 41}));
  EXPECT_THROW(
      flatten_windows<float>(
          t.view, qtz::window::WindowSpec{{}, {}, qtz::IndexSpan(a.data(), 2), 1, 0, 0}, rows),
      std::invalid_argument);
}

TEST(FlattenLags, PerColumnLookBackAndLagLists) {
  Table<std::int32_t> t(10, 4);
  const std::vector<Index> a{2};
  // Look-back [3, 2]: column 0 at lags 3, 2, 1, then column 1 at lags 2, 1.
  {
    // Lag k reads the row k before the cut row. The first cut row is 3, so column 0 at lag 3 is
    // x(0, 0) = 0 and column 1 at lag 2 is x(1, 1) = 11.
    const std::vector<Index> cols{0, 0, 0, 1, 1}, lags{3, 2, 1, 2, 1};
    std::vector<double> rows(6 * 7);
    ASSERT_EQ((flatten_lags<std::int32_t, double>(
                  t.view,
                  qtz::window::WindowSpec{
                      qtz::IndexSpan(cols.data(), 5), {}, qtz::IndexSpan(a.data(), 1), 3, 2, 0},
                  qtz::IndexSpan(lags.data(), 5), rows)),
              6);
    EXPECT_EQ((std::vector<double>(rows.begin(), rows.begin() + 7)),
              (std::vector<double>{0, 10, 20, 11, 21, 32, 42}));
  }
  // Look-back [[1, 3], 2] with a window of 3 rows: x(2,0), x(0,0), x(1,1), x(2,1), look-ahead.
  {
    const std::vector<Index> cols{0, 0, 1, 1}, lags{1, 3, 2, 1};
    std::vector<double> rows(6 * 6);
    flatten_lags<std::int32_t, double>(
        t.view,
        qtz::window::WindowSpec{
            qtz::IndexSpan(cols.data(), 4), {}, qtz::IndexSpan(a.data(), 1), 3, 2, 0},
        qtz::IndexSpan(lags.data(), 4), rows);
    EXPECT_EQ((std::vector<double>(rows.begin(), rows.begin() + 6)),
              (std::vector<double>{20, 0, 11, 21, 32, 42}));
    EXPECT_EQ((std::vector<double>(rows.end() - 6, rows.end())),
              (std::vector<double>{70, 50, 61, 71, 82, 92}));
  }
}

TEST(FlattenLags, RejectsLagsOutsideTheWindow) {
  Table<double> t(6, 2);
  std::vector<double> rows(64);
  // A window of 3 rows allows lags 1 to 3. Lag 0 would be the cut row itself, and lag 4 would lie
  // before the window.
  for (Index lag : {Index{0}, Index{-1}, Index{4}}) {
    const std::vector<Index> cols{0}, lags{lag};
    EXPECT_THROW(
        (flatten_lags<double, double>(
            t.view, qtz::window::WindowSpec{qtz::IndexSpan(cols.data(), 1), {}, {}, 3, 1, 0},
            qtz::IndexSpan(lags.data(), 1), rows)),
        std::out_of_range);
  }
}

}  // namespace
}  // namespace qtz::window
