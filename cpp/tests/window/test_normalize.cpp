/*
 * Checks that normalize_rows centres each row on its mean, divides it by its population standard
 * deviation and reports both per row. A spread that is zero up to rounding is reported as 1, so a
 * constant row scales to zeros instead of dividing by zero. The tests also cover a caller-given
 * magnitude, NaN input, a null output view and rows without columns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "qtz/window/normalize.hpp"

TEST(NormalizeRows, PopulationSpreadAndScaledRows) {
  const std::vector<double> x = {1, 2, 3, 2, 3, 4};
  std::vector<double> out(6), mean(2), sd(2);
  qtz::window::normalize_rows(qtz::ConstView<double>(x.data(), 2, 3, 3, 1), {},
                              qtz::StridedView<double>(out.data(), 2, 3, 3, 1), mean, sd, 1);
  EXPECT_DOUBLE_EQ(mean[0], 2.0);
  EXPECT_DOUBLE_EQ(mean[1], 3.0);
  // The squared deviations 1, 0, 1 are divided by n = 3, not n - 1, so the scaled ends are 1 /
  // sqrt(2/3), about 1.2247.
  EXPECT_DOUBLE_EQ(sd[0], std::sqrt(2.0 / 3.0));
  EXPECT_NEAR(out[0], -1.224744871391589, 1e-15);
  EXPECT_EQ(out[1], 0.0);
  EXPECT_NEAR(out[5], 1.224744871391589, 1e-15);
}

TEST(NormalizeRows, ZeroSpreadUpToRoundingBecomesOne) {
  // constant rows, rows of rounding noise around a level, and a tiny real spread
  const double a = 0.1, b = 0.30000000000000004 - 0.2;  // b differs from 0.1 in the last bits
  const std::vector<double> x = {a, a, a, a, b, a, 0, 0, 0, 1e-3, 2e-3, 3e-3};
  std::vector<double> out(12), mean(4), sd(4);
  qtz::window::normalize_rows(qtz::ConstView<double>(x.data(), 4, 3, 3, 1), {},
                              qtz::StridedView<double>(out.data(), 4, 3, 3, 1), mean, sd, 2);
  EXPECT_EQ(sd[0], 1.0);
  // The mean must be exact: in doubles, 0.1 + 0.1 + 0.1 divided by 3 gives 0.10000000000000002.
  EXPECT_EQ(mean[0], a);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(sd[1], 1.0);
  EXPECT_EQ(sd[2], 1.0);
  // A small spread survives when it is large relative to the level of its row.
  EXPECT_NEAR(sd[3], std::sqrt(2.0 / 3.0) * 1e-3, 1e-18);
  // a magnitude given by the caller widens the rule: differences of large values
  const std::vector<double> d = {1e-3, 1e-3 + 1e-12};
  qtz::window::normalize_rows(qtz::ConstView<double>(d.data(), 1, 2, 2, 1), {},
                              qtz::StridedView<double>(out.data(), 1, 2, 2, 1), mean, sd, 1);
  EXPECT_NE(sd[0], 1.0);
  // The spread of d is about 5e-13. That is far above rounding at level 1e-3, but below the
  // spacing of doubles near 1e6, about 1e-10, so it now counts as zero.
  const double mag = 1e6;
  qtz::window::normalize_rows(qtz::ConstView<double>(d.data(), 1, 2, 2, 1), {&mag, 1},
                              qtz::StridedView<double>(out.data(), 1, 2, 2, 1), mean, sd, 1);
  EXPECT_EQ(sd[0], 1.0);
}

TEST(NormalizeRows, NaNRowsAndErrors) {
  const std::vector<double> x = {1, std::nan(""), 3};
  double mean = 0, sd = 0;
  // The output view has a null pointer and row stride 0, yet mean and spread are still filled in.
  // The NaN must reach both, and the spread must not be replaced by 1.
  qtz::window::normalize_rows(qtz::ConstView<double>(x.data(), 1, 3, 3, 1), {},
                              qtz::StridedView<double>(nullptr, 1, 3, 0, 1), {&mean, 1}, {&sd, 1},
                              1);
  EXPECT_TRUE(std::isnan(mean));
  EXPECT_TRUE(std::isnan(sd));
  EXPECT_THROW(qtz::window::normalize_rows(qtz::ConstView<double>(x.data(), 1, 0, 0, 1), {},
                                           qtz::StridedView<double>(nullptr, 1, 0, 0, 1),
                                           {&mean, 1}, {&sd, 1}, 1),
               std::invalid_argument);
}
