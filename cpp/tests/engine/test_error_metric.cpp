/*
 * Checks compute_error against results worked by hand on four points, then on NaN, zero and empty
 * input, and finally the lookup of metrics by name and code. Each test builds its own inputs, so
 * no state or order links them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "qtz/engine/error_metric.hpp"

using namespace qtz::engine;

TEST(ErrorMetric, HandWorkedValues) {
  const double y[] = {1.0, 2.0, 4.0, 3.0};
  const double p[] = {2.0, 2.0, 2.0, 3.0};
  // errors: -1, 0, 2, 0
  EXPECT_DOUBLE_EQ(compute_error(ErrorMetric::MAE, y, p, 4), 0.75);
  EXPECT_DOUBLE_EQ(compute_error(ErrorMetric::MSE, y, p, 4), 1.25);
  EXPECT_DOUBLE_EQ(compute_error(ErrorMetric::RMSE, y, p, 4), std::sqrt(1.25));
  // The divisor is the range of the actuals, 4 - 1 = 3; the predictions span only 1.
  EXPECT_DOUBLE_EQ(compute_error(ErrorMetric::NRMSE, y, p, 4), std::sqrt(1.25) / 3.0);
  EXPECT_DOUBLE_EQ(compute_error(ErrorMetric::MAPE, y, p, 4), 100.0 * (1.0 + 0.5) / 4.0);
  // Pooled ratio: total absolute error 3 over total actuals 10, where MAPE averages the ratios
  // point by point.
  EXPECT_DOUBLE_EQ(compute_error(ErrorMetric::MAPES, y, p, 4), 100.0 * 3.0 / 10.0);
  // Each term is 2|y - p| / (|y| + |p|), so the first is 2 * 1 / (1 + 2).
  EXPECT_DOUBLE_EQ(compute_error(ErrorMetric::SMAPE, y, p, 4),
                   100.0 * (2.0 / 3.0 + 4.0 / 6.0) / 4.0);
  // naive scale: |2-1| + |4-2| + |3-4| = 4 over 3 -> MASE = 0.75 / (4/3)
  EXPECT_DOUBLE_EQ(compute_error(ErrorMetric::MASE, y, p, 4, 1), 0.75 / (4.0 / 3.0));
  // seasonal scale with lag 2: |4-1| + |3-2| = 4 over 2
  EXPECT_DOUBLE_EQ(compute_error(ErrorMetric::MASE, y, p, 4, 2), 0.75 / 2.0);
}

TEST(ErrorMetric, SkipsNonFinitePairsAndZeroActuals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double y[] = {0.0, nan, 2.0};
  const double p[] = {1.0, 5.0, 1.0};
  EXPECT_DOUBLE_EQ(compute_error(ErrorMetric::MAE, y, p, 3), 1.0);    // pairs 0 and 2
  // Only the last pair counts, |2 - 1| / 2; keeping the skipped pair in the divisor would give 25.
  EXPECT_DOUBLE_EQ(compute_error(ErrorMetric::MAPE, y, p, 3), 50.0);  // y == 0 skipped
  // With no pairs the error is infinite, so it can't pass for a perfect score.
  EXPECT_TRUE(std::isinf(compute_error(ErrorMetric::MSE, y, p, 0)));
  const double z[] = {0.0, 0.0};
  // Two 0/0 terms must yield 0, not NaN.
  EXPECT_DOUBLE_EQ(compute_error(ErrorMetric::SMAPE, z, z, 2), 0.0);
  EXPECT_TRUE(std::isinf(compute_error(ErrorMetric::NRMSE, z, z, 2)));  // zero range
}

TEST(ErrorMetric, NamesRoundTripAndUnknownNamesAreRejected) {
  for (const char* name : {"mae", "mape", "mapes", "mase", "mse", "nrmse", "rmse", "smape"})
    EXPECT_EQ(error_metric_name(error_metric_from_name(name)), name);
  // Lookup is case-sensitive.
  EXPECT_THROW(error_metric_from_name("SMAPE"), std::invalid_argument);
  EXPECT_THROW(error_metric_from_name("r2"), std::invalid_argument);
  EXPECT_THROW(error_metric_from_code(8), std::invalid_argument);
}
