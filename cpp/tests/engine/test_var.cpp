/*
 * Checks a vector autoregression on two-series data the tests generate themselves, stored row by
 * row with both series of a step side by side. One test recovers known coefficients from a long
 * noisy run, one compares forecasts with the recursion worked out from the fitted coefficients,
 * and one covers the history limit, serialisation and rejected input. Data goes in through
 * update(); fit_order() then fixes the order where a test needs it, before coefficients or
 * forecasts are read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "qtz/engine/var.hpp"

using namespace qtz::engine;

namespace {
// A stable VAR(2) in two series with intercept, driven by unit Gaussian noise.
const double kC[2] = {1.0, -0.5};
const double kA1[2][2] = {{0.5, 0.1}, {-0.2, 0.3}};
const double kA2[2][2] = {{-0.3, 0.05}, {0.1, 0.2}};

std::vector<double> simulate(std::size_t n, unsigned seed, double noise = 1.0) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, noise);
  // Step t sits at 2 * t and 2 * t + 1. Steps 0 and 1 stay zero to serve as the lags of step 2.
  std::vector<double> y(2 * (n + 200), 0.0);
  for (std::size_t t = 2; t < n + 200; ++t)
    for (int i = 0; i < 2; ++i) {
      double v = kC[i] + g(rng);
      for (int j = 0; j < 2; ++j)
        v += kA1[i][j] * y[2 * (t - 1) + j] + kA2[i][j] * y[2 * (t - 2) + j];
      y[2 * t + i] = v;
    }
  return std::vector<double>(y.begin() + 400, y.end());  // burn-in dropped
}
}  // namespace

TEST(Var, RecoversTheCoefficientsOfASimulatedVar2) {
  const std::size_t n = 5000;
  std::vector<double> y = simulate(n, 1);
  Var v;
  v.update(y.data(), n, 2);
  ASSERT_TRUE(v.is_initialized());
  EXPECT_EQ(v.order(), 2);
  const Eigen::MatrixXd& b = v.coefficients();
  ASSERT_EQ(b.rows(), 2);
  // One intercept plus two lags of two series: 1 + 2 * 2 = 5, with lag 1 in columns 1 and 2 and
  // lag 2 in columns 3 and 4.
  ASSERT_EQ(b.cols(), 5);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NEAR(b(i, 0), kC[i], 0.1);
    for (int j = 0; j < 2; ++j) {
      EXPECT_NEAR(b(i, 1 + j), kA1[i][j], 0.03);
      EXPECT_NEAR(b(i, 3 + j), kA2[i][j], 0.03);
    }
  }
  EXPECT_NEAR(v.residual_covariance()(0, 0), 1.0, 0.06);
  EXPECT_NEAR(v.residual_covariance()(0, 1), 0.0, 0.06);
}

TEST(Var, ExactRecursionIsFittedExactlyAndForecastByIteration) {
  // Noise-free data of a known VAR(1): forecasts continue the recursion.
  std::vector<double> y;
  double a = 1.0, b = 2.0;
  for (int t = 0; t < 80; ++t) {
    y.push_back(a);
    y.push_back(b);
    const double na = 0.5 + 0.6 * a - 0.2 * b + 0.01 * std::sin(t * 1.3);
    const double nb = -0.1 + 0.3 * a + 0.4 * b + 0.01 * std::cos(t * 0.7);
    a = na;
    b = nb;
  }
  Var v;
  v.update(y.data(), 80, 2);
  // Pins the order to one, because the indices into c below assume an intercept and a single lag.
  v.fit_order(1);
  std::vector<double> f = v.forecast(2);
  ASSERT_EQ(f.size(), 4u);
  const Eigen::MatrixXd& c = v.coefficients();
  const double la = y[2 * 79], lb = y[2 * 79 + 1];
  const double f1a = c(0, 0) + c(0, 1) * la + c(0, 2) * lb,
               f1b = c(1, 0) + c(1, 1) * la + c(1, 2) * lb;
  EXPECT_DOUBLE_EQ(f[0], f1a);
  EXPECT_DOUBLE_EQ(f[1], f1b);
  EXPECT_NEAR(f[2], c(0, 0) + c(0, 1) * f1a + c(0, 2) * f1b, 1e-12);
  EXPECT_NEAR(c(0, 1), 0.6, 0.02);
  EXPECT_NEAR(c(1, 2), 0.4, 0.02);
}

TEST(Var, HistoryBytesAndBadInput) {
  std::vector<double> y = simulate(400, 2);
  Var v(100);
  // 400 rows go in but a limit of 100 keeps 100.
  v.update(y.data(), 400, 2);
  EXPECT_EQ(v.observation_count(), 100u);
  ASSERT_TRUE(v.is_initialized());
  std::unique_ptr<Var> back = Var::deserialise(v.serialise());
  EXPECT_EQ(back->order(), v.order());
  EXPECT_EQ(back->forecast(3), v.forecast(3));
  EXPECT_TRUE(back->coefficients().isApprox(v.coefficients(), 0.0) ||
              (back->coefficients() - v.coefficients()).cwiseAbs().maxCoeff() == 0.0);

  Var small;
  // Three rows are too few to fit, which is no error: the model stays uninitialised and its
  // forecast is empty.
  small.update(y.data(), 3, 2);
  EXPECT_FALSE(small.is_initialized());
  EXPECT_TRUE(small.forecast(1).empty());
  // Three series after two: the width may not change between updates.
  EXPECT_THROW(small.update(y.data(), 2, 3), std::invalid_argument);
  std::vector<double> bad = {1.0, std::nan("")};
  EXPECT_THROW(small.update(bad.data(), 1, 2), std::invalid_argument);
  EXPECT_THROW(Var(-1), std::invalid_argument);
  std::string bytes = v.serialise();
  bytes[20] ^= 0x55;
  EXPECT_THROW(Var::deserialise(bytes), std::invalid_argument);
}
