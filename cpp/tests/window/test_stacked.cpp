/*
 * Checks two ways of stacking several series into training rows, where each window yields one
 * output row per series. localized_rows copies the lookback values and the targets of a series,
 * while difference_rows stores steps between neighbouring values, the last value, and targets
 * relative to it. Both return the number of windows, not of output rows. Expected numbers come
 * from one table of two short series, in either storage layout.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "qtz/window/stacked.hpp"
#include "qtz/window/table.hpp"

namespace qtz::window {
namespace {

// Two series 1, 2, 4, 7 and 10, 8, 8, 5 in columns 0 and 1.
template <class T>
ConstView<T> two_series(std::vector<T>& store, bool column_major) {
  // The returned view points into store, so the caller must keep that vector alive and must not
  // resize it while the view is in use.
  const T a[4] = {1, 2, 4, 7}, b[4] = {10, 8, 8, 5};
  store.resize(8);
  for (int r = 0; r < 4; ++r) {
    store[column_major ? r : 2 * r] = a[r];
    store[column_major ? 4 + r : 2 * r + 1] = b[r];
  }
  return column_major ? ConstView<T>(store.data(), 4, 2, 1, 4)
                      : ConstView<T>(store.data(), 4, 2, 2, 1);
}

TEST(LocalizedRows, WorkedExamples) {
  for (bool cm : {false, true}) {
    std::vector<double> s;
    const auto x = two_series(s, cm);
    const std::vector<Index> c{0, 1};
    std::vector<double> f(8), t(4);
    // Four rows with lookback 2 and horizon 1 give 2 windows, so two series fill 4 output rows.
    // They are ordered by window, then by series: 1, 2 and 10, 8 come before 2, 4 and 8, 8.
    ASSERT_EQ(localized_rows<double>(
                  x,
                  qtz::window::WindowSpec{
                      qtz::IndexSpan(c.data(), 2), qtz::IndexSpan(c.data(), 2), {}, 2, 1, 0},
                  f, t),
              2);
    EXPECT_EQ(f, (std::vector<double>{1, 2, 10, 8, 2, 4, 8, 8}));
    EXPECT_EQ(t, (std::vector<double>{4, 8, 7, 5}));
    std::vector<double> f2(4), t2(4);
    ASSERT_EQ(localized_rows<double>(
                  x,
                  qtz::window::WindowSpec{
                      qtz::IndexSpan(c.data(), 2), qtz::IndexSpan(c.data(), 2), {}, 2, 2, 0},
                  f2, t2),
              1);
    EXPECT_EQ(f2, (std::vector<double>{1, 2, 10, 8}));
    // With horizon 2 the targets of one series stay together: 4, 7 for the first, then 8, 5.
    EXPECT_EQ(t2, (std::vector<double>{4, 7, 8, 5}));
  }
}

TEST(DifferenceRows, WorkedExampleAndRelativeTargets) {
  std::vector<std::int64_t> s;
  const auto x = two_series(s, false);
  const std::vector<Index> c{0, 1};
  std::vector<std::int64_t> f(4), last(2), t(2);
  ASSERT_EQ(
      difference_rows<std::int64_t>(
          x, qtz::window::WindowSpec{qtz::IndexSpan(c.data(), 2), {}, {}, 3, 1, 0}, f, last, t),
      1);
  // A lookback of 3 gives two differences per series: 1, 2, 4 becomes 1, 2 and 10, 8, 8 becomes
  // -2, 0.
  EXPECT_EQ(f, (std::vector<std::int64_t>{1, 2, -2, 0}));
  EXPECT_EQ(last, (std::vector<std::int64_t>{4, 8}));
  // The targets are 7 - 4 and 5 - 8, taken from the same columns as the features.
  EXPECT_EQ(t, (std::vector<std::int64_t>{3, -3}));
  // Lookback 1, horizon 2, one series: no differences, targets relative to the single value.
  const std::vector<Index> one{0};
  std::vector<std::int64_t> f1(0), last1(2), t1(4);
  ASSERT_EQ(difference_rows<std::int64_t>(
                x, qtz::window::WindowSpec{qtz::IndexSpan(one.data(), 1), {}, {}, 1, 2, 0}, f1,
                last1, t1),
            2);
  EXPECT_EQ(last1, (std::vector<std::int64_t>{1, 2}));
  // Each target is measured from the last window value, not from the step before: after 1, the
  // values 2 and 4 give 1 and 3.
  EXPECT_EQ(t1, (std::vector<std::int64_t>{1, 3, 2, 5}));
}

TEST(DifferenceRows, UnsignedDifferencesWrapLikeTheElementType) {
  std::vector<std::uint8_t> s;
  const auto x = two_series(s, true);
  const std::vector<Index> c{1};
  std::vector<std::uint8_t> f(2), last(1), t(1);
  difference_rows<std::uint8_t>(
      x, qtz::window::WindowSpec{qtz::IndexSpan(c.data(), 1), {}, {}, 3, 1, 0}, f, last, t);
  // Wrapping loses nothing: adding 254 to 10 in the same 8-bit type gives 8 again.
  EXPECT_EQ(f, (std::vector<std::uint8_t>{254, 0}));  // 8 - 10 wraps to 254
  EXPECT_EQ(t, (std::vector<std::uint8_t>{253}));     // 5 - 8
}

TEST(StackedRows, RejectHorizonBelowOne) {
  std::vector<float> s;
  const auto x = two_series(s, false);
  const std::vector<Index> c{0};
  // The buffer is larger than these shapes need, which leaves the horizon of 0 as the reason for
  // the exception.
  std::vector<float> buf(16);
  EXPECT_THROW(localized_rows<float>(
                   x,
                   qtz::window::WindowSpec{
                       qtz::IndexSpan(c.data(), 1), qtz::IndexSpan(c.data(), 1), {}, 2, 0, 0},
                   buf, buf),
               std::invalid_argument);
  EXPECT_THROW(
      difference_rows<float>(
          x, qtz::window::WindowSpec{qtz::IndexSpan(c.data(), 1), {}, {}, 2, 0, 0}, buf, buf, buf),
      std::invalid_argument);
}

}  // namespace
}  // namespace qtz::window
