/*
 * Runs each interpolation kind over short series whose gaps and expected fills are worked out by
 * hand. Most checks go through a helper that sends the series to interpolate with a separate
 * output buffer, then a comparison that accepts NaN where NaN is expected. The remaining tests
 * call the library directly for what that helper cannot reach: output written over the input, and
 * strided tables filled column by column.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "qtz/engine/interpolators.hpp"

using namespace qtz::engine;

namespace {
const double N = std::numeric_limits<double>::quiet_NaN();

// A null t passes an empty span of positions, and the samples then count as evenly spaced.
std::vector<double> run(const Interpolator& ip, std::vector<double> v,
                        const std::vector<double>* t = nullptr, double missing = N) {
  std::vector<double> out(v.size());
  interpolate(ip, t ? std::span<const double>(*t) : std::span<const double>(), v, out, missing);
  return out;
}

// NaN never equals itself, so a value expected to stay missing is tested with isnan. A size
// mismatch leaves only this helper, and the calling test goes on.
void expect_series(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i]))
      EXPECT_TRUE(std::isnan(got[i])) << "at " << i;
    else
      EXPECT_NEAR(got[i], want[i], 1e-12) << "at " << i;
  }
}
}  // namespace

struct Case {
  const char* name;
  Interpolator ip;
  std::vector<double> in, want;
};

class InterpolatorCases : public ::testing::TestWithParam<Case> {};

TEST_P(InterpolatorCases, FillsMissingValues) {
  const Case& c = GetParam();
  expect_series(run(c.ip, c.in), c.want);
}

// Linear and nearest carry the end values outwards, while next, prev and cubic put their default
// where no known value lies on the needed side. For nearest, index 2 is one step from the 1 and
// two from the 4, so it takes 1.
INSTANTIATE_TEST_SUITE_P(
    Kinds, InterpolatorCases,
    ::testing::Values(
        Case{"linear", Interpolator::linear(), {N, 1, N, N, 4, N}, {1, 1, 2, 3, 4, 4}},
        Case{"nearest", Interpolator::nearest(), {N, 1, N, N, 4, N}, {1, 1, 1, 4, 4, 4}},
        Case{"nearest_tie_takes_earlier", Interpolator::nearest(), {1, N, 3}, {1, 1, 3}},
        Case{"next", Interpolator::next(-7), {N, 1, N, N, 4, N}, {1, 1, 4, 4, 4, -7}},
        Case{"prev", Interpolator::prev(-7), {N, 1, N, N, 4, N}, {-7, 1, 1, 1, 4, 4}},
        Case{"fill", Interpolator::fill(9), {N, 1, N, N, 4, N}, {9, 1, 9, 9, 4, 9}},
        Case{"cubic_two_points_is_a_line_and_fills_outside",
             Interpolator::cubic(-1),
             {N, 1, N, N, 4, N},
             {-1, 1, 2, 3, 4, -1}},
        Case{"linear_all_missing_stays_missing", Interpolator::linear(), {N, N}, {N, N}},
        Case{"prev_all_missing_takes_default", Interpolator::prev(5), {N, N}, {5, 5}},
        Case{"cubic_one_point", Interpolator::cubic(0.5), {N, 2, N}, {0.5, 2, 0.5}},
        Case{"no_missing_unchanged", Interpolator::cubic(0), {3, 1, 2}, {3, 1, 2}}),
    [](const ::testing::TestParamInfo<Case>& case_info) {
      // gtest needs these names unique and made of letters, digits and underscores.
      return std::string(case_info.param.name);
    });

TEST(Interpolators, NaturalCubicSplineMatchesHandWorkedValue) {
  // Knots (0,0), (1,1), (2,0): natural spline has M1 = -3, so s(0.5) = 0.5 + 1.125/6.
  std::vector<double> t = {0.0, 0.5, 1.0, 1.5, 2.0};
  // With zero curvature at both ends, 4 * M1 = 6 * (0 - 2 + 0), which gives the -3.
  std::vector<double> v = {0.0, N, 1.0, N, 0.0};
  auto out = run(Interpolator::cubic(0), v, &t);
  EXPECT_NEAR(out[1], 0.6875, 1e-12);
  EXPECT_NEAR(out[3], 0.6875, 1e-12);  // symmetric
  // On a straight line the spline is the line, with uneven spacing too.
  std::vector<double> t2 = {0, 1, 3, 4, 10};
  auto line = run(Interpolator::cubic(0), {1, N, 10, N, 31}, &t2);  // y = 1 + 3x
  EXPECT_NEAR(line[1], 4.0, 1e-12);
  EXPECT_NEAR(line[3], 13.0, 1e-12);
}

TEST(Interpolators, LinearAndNearestUsePositions) {
  std::vector<double> t = {0, 1, 10};
  // Position 1 is a tenth of the way from 0 to 10, so the fill is 1; counting by index would give
  // 5.
  expect_series(run(Interpolator::linear(), {0, N, 10}, &t), {0, 1, 10});
  std::vector<double> t2 = {0, 8, 10};
  // Position 8 is 2 from the right knot and 8 from the left; by index it would tie and take the
  // earlier 0.
  expect_series(run(Interpolator::nearest(), {0, N, 10}, &t2), {0, 10, 10});
}

TEST(Interpolators, FiniteMarkerCountsAsMissingAndInPlaceWorks) {
  std::vector<double> v = {1, -999, 3, N};
  // NaN still counts as missing beside the -999 marker, so the last entry takes the 3 before it.
  interpolate(Interpolator::linear(), {}, v, v, -999);
  expect_series(v, {1, 2, 3, 3});
}

TEST(Interpolators, RejectsPositionsThatDoNotIncrease) {
  // Equal neighbours are enough to be refused: positions must strictly increase.
  std::vector<double> t = {0, 2, 2};
  std::vector<double> v = {1, N, 3}, out(3);
  EXPECT_THROW(interpolate(Interpolator::linear(), t, v, out), std::invalid_argument);
}

TEST(InterpolateColumns, FillsEveryColumnOfAStridedTableInPlaceOrApart) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // row-major 5 x 2: column 0 has inner gaps, column 1 gaps at both ends
  std::vector<double> t{1, nan, nan, 4, nan, 3, 4, 5, 6, nan};
  std::vector<double> t2 = t;
  const auto view = qtz::contiguous_view<const double>(t.data(), 5, 2);
  // The -1 prefill makes any cell left unwritten fail the comparison.
  std::vector<double> out(10, -1.0);
  const auto lin = qtz::engine::Interpolator::linear();
  qtz::engine::interpolate_columns(lin, nullptr, view, qtz::contiguous_view(out.data(), 5, 2));
  EXPECT_EQ(out, (std::vector<double>{1, 4, 2, 4, 3, 3, 4, 5, 6, 5}));
  // in place, through negative strides (the rows read backwards)
  qtz::StridedView<double> reversed(t2.data() + 8, 5, 2, -2, 1);
  // The view starts at the last row and steps back two doubles per row; linear filling is
  // symmetric, so the result matches the forward run.
  qtz::engine::interpolate_columns(lin, nullptr, reversed, reversed);
  EXPECT_EQ(t2, out);
  // Four output rows cannot hold five input rows, so the shapes are refused.
  EXPECT_THROW(
      qtz::engine::interpolate_columns(lin, nullptr, view, qtz::contiguous_view(out.data(), 4, 2)),
      std::invalid_argument);
}
