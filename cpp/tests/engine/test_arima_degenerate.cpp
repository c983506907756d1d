// ARIMA, ARMA and the ARIMAX family on short and nearly constant series, at any level:
// each model refuses the series (stays uninitialised) or forecasts within the values
// seen; a series far from zero never gets the zero forecast of a model without a
// constant.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arima_testing.hpp"
#include "qtz/engine/arima.hpp"
#include "qtz/engine/arima_core.hpp"
#include "qtz/engine/arimax.hpp"

using namespace qtz::engine;

namespace {

ArimaConfig arma() { return arma_config(-1, 0, 5, 0, 5); }

// level * (1 + rel * N(0, 1))
std::vector<double> near_constant(std::size_t n, double level, double rel, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> y(n);
  for (double& v : y) v = level * (1.0 + rel * g(rng));
  return y;
}

// An ordinary exogenous column: a random walk with a drift, and its continuation.
std::vector<double> drifting_walk(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> x(n);
  double level = 10.0;
  for (double& v : x) v = (level += 0.5 + g(rng));
  return x;
}

constexpr int kHorizons[] = {1, 2, 5, 12};

// The oracle: a model that refuses says so (uninitialised, NaN forecasts); one that
// forecasts gives finite values within the training range widened by h times its
// width at step h, and not 0 for a series whose range lies farther from 0 than its
// width.
::testing::AssertionResult sound(const std::vector<double>& y, bool initialized,
                                 const std::function<double(int)>& forecast) {
  if (!initialized) {
    for (int h : kHorizons)
      if (!std::isnan(forecast(h)))
        return ::testing::AssertionFailure() << "an unfitted model forecasts " << forecast(h);
    return ::testing::AssertionSuccess();
  }
  const auto [lo, hi] = std::minmax_element(y.begin(), y.end());
  const double scale = std::max(std::fabs(*lo), std::fabs(*hi));
  // residuals below 1e-12 of the values are rounding: such a series is its constant
  const double width = std::max(*hi - *lo, 1e-12 * scale);
  const bool far_from_zero = *lo > width || *hi < -width;
  for (int h : kHorizons) {
    const double f = forecast(h);
    if (!std::isfinite(f) || f < *lo - h * width || f > *hi + h * width)
      return ::testing::AssertionFailure()
             << "forecast " << f << " at step " << h << " outside [" << *lo << ", " << *hi
             << "] widened by " << h << " x " << width;
    if (far_from_zero && f == 0.0)
      return ::testing::AssertionFailure() << "forecast 0 at step " << h;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

// Fewer points than the model with a constant needs: the model without one is no
// description of a series far from zero, so the model waits for the points the level
// needs; a series its constant explains exactly is that constant, from four points.
TEST(ArimaShortSeries, WaitsForTheLevelOrForecastsItsConstant) {
  for (const ArimaConfig& c : {ArimaConfig{}, arma()}) {
    SCOPED_TRACE(c.arma ? "arma" : "arima");
    for (std::size_t n : {4u, 5u}) {
      auto m = trained_arima(std::vector<double>(n, 4.0), c);
      ASSERT_TRUE(m->is_initialized()) << n;
      EXPECT_EQ(m->fitted()->sigma2, 0.0);
      for (int h : kHorizons) EXPECT_DOUBLE_EQ(m->forecast_ahead(h), 4.0);
    }
    const std::vector<double> y{9.0, 11.5, 10.2, 11.0, 10.3, 10.4};
    Arima m(c);
    for (std::size_t t = 0; t < y.size(); ++t) {
      m.update(static_cast<std::int64_t>(t), y[t]);
      EXPECT_EQ(m.is_initialized(), t + 1 >= 6) << t;
    }
    EXPECT_TRUE(m.fitted()->constant);
    EXPECT_NEAR(m.forecast_ahead(1), 10.4, 1.0);
    // a short series centred on zero keeps its model without a constant
    auto centred = trained_arima({0.3, -0.5, 0.1, 0.2}, c);
    ASSERT_TRUE(centred->is_initialized());
    EXPECT_FALSE(centred->fitted()->constant);
  }
}

// The likelihood is computed on the series less its least-squares level: a series and
// the same series raised by 1e9 or 1e12 have the same fit but for the level (their
// cross products would otherwise lose all digits of the noise).
TEST(ArimaCore, ALargeLevelCostsTheLikelihoodNoPrecision) {
  std::mt19937 rng(17);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> y(200);
  double eta = 0;
  for (double& v : y) v = (eta = 0.6 * eta + g(rng));
  const Eigen::MatrixXd none(200, 0);
  const arima::ArmaFit base = arima::fit_arma(y, none, 1, 0, true);
  ASSERT_TRUE(base.ok);
  for (double level : {1e9, 1e12}) {
    SCOPED_TRACE(level);
    std::vector<double> z = y;
    for (double& v : z) v += level;
    const arima::ArmaFit f = arima::fit_arma(z, none, 1, 0, true);
    ASSERT_TRUE(f.ok);
    // the data themselves are rounded to 1e-7 (1e9) and 1e-4 (1e12)
    const double tol = level * 1e-15;
    EXPECT_NEAR(f.phi[0], base.phi[0], tol);
    EXPECT_NEAR(f.sigma2, base.sigma2, tol);
    EXPECT_NEAR(f.loglik, base.loglik, 200 * tol);
    EXPECT_NEAR(f.beta.back() - level, base.beta.back(), tol);
  }
}

// Nearly constant series just outside the exact-fit tolerance, and a large level with
// unit noise: the level is forecast and the innovation variance is that of the noise.
TEST(ArimaNearConstant, ALargeLevelIsForecastWithTheVarianceOfItsNoise) {
  struct Case {
    double level, rel, noise_variance;
  };
  for (const Case& k : {Case{1e9, 1e-11, 1e-4}, Case{1e12, 1e-12, 1.0}, Case{-1e12, 1e-12, 1.0},
                        Case{1.0, 1e-8, 1e-16}, Case{1e-12, 1e-6, 1e-36}}) {
    for (const ArimaConfig& c : {ArimaConfig{}, arma()}) {
      SCOPED_TRACE(std::to_string(k.level) + (c.arma ? " arma" : " arima"));
      const auto y = near_constant(60, k.level, k.rel, 5);
      auto m = trained_arima(y, c);
      ASSERT_TRUE(m->is_initialized());
      EXPECT_TRUE(m->fitted()->constant);
      EXPECT_GT(m->fitted()->sigma2, 0.3 * k.noise_variance);
      EXPECT_LT(m->fitted()->sigma2, 3.0 * k.noise_variance);
      EXPECT_TRUE(sound(y, true, [&](int h) { return m->forecast_ahead(h); }));
    }
  }
}

// The same targets with an ordinary exogenous column: every ARIMAX variant forecasts
// the level, whatever the column does next.
TEST(ArimaxNearConstant, ATargetFarFromZeroIsForecastAtItsLevel) {
  const std::size_t n = 60;
  struct Case {
    unsigned seed;
    double level, rel;
  };
  for (const Case& k :
       {Case{0, 1e9, 1e-12}, Case{4, 1e12, 1e-8}, Case{8, 1e6, 1e-10}, Case{23, -1e6, 1e-12}}) {
    const auto x = drifting_walk(n + 12, k.seed);
    const auto y = near_constant(n, k.level, k.rel, 1000 + k.seed);
    for (ArimaxVariant v : {ArimaxVariant::Arimax, ArimaxVariant::Palr, ArimaxVariant::Rar,
                            ArimaxVariant::Rsar, ArimaxVariant::Dmlr}) {
      SCOPED_TRACE(std::to_string(k.level) + " variant " + std::to_string(int(v)));
      ArimaxConfig c;
      c.variant = v;
      Arimax m(c);
      m.update_exog(y.data(), x.data(), n, 1);
      ASSERT_TRUE(m.is_initialized());
      EXPECT_TRUE(sound(y, true, [&](int h) { return m.forecast_with(h, &x[n - 1 + h], 1); }));
    }
  }
}

// A seeded table of short (3 to 10 points) and nearly constant series (relative noise
// 1e-15 to 1e-6, or none, or an ordinary 10 %), at levels 1e-12 to 1e12 of either
// sign, through ARIMA, ARMA and every ARIMAX variant, against the one oracle.
TEST(ArimaDegenerateTable, EveryModelRefusesOrForecastsWithinTheValuesSeen) {
  std::mt19937 pick(2026);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const std::size_t lengths[] = {3, 4, 5, 6, 7, 8, 10, 12, 24, 60};
  int fitted = 0, cases = 0;
  for (int i = 0; i < 60; ++i) {
    const std::size_t n = lengths[static_cast<std::size_t>(i) % std::size(lengths)];
    const double sign = u(pick) < 0.3 ? -1.0 : 1.0;
    const double level = sign * std::pow(10.0, -12.0 + 24.0 * u(pick));
    const double draw = u(pick);
    const double rel = draw < 0.1 ? 0.0 : draw < 0.25 ? 0.1 : std::pow(10.0, -15.0 + 9.0 * u(pick));
    const auto y = near_constant(n, level, rel, 100u + static_cast<unsigned>(i));
    const auto x = drifting_walk(n + 12, 200u + static_cast<unsigned>(i));
    SCOPED_TRACE("case " + std::to_string(i) + ": n " + std::to_string(n) + " level " +
                 std::to_string(level) + " rel " + std::to_string(rel));
    for (const ArimaConfig& c : {ArimaConfig{}, arma()}) {
      auto m = trained_arima(y, c);
      EXPECT_TRUE(sound(y, m->is_initialized(), [&](int h) { return m->forecast_ahead(h); }))
          << (c.arma ? "arma" : "arima");
      fitted += m->is_initialized();
      ++cases;
    }
    for (ArimaxVariant v : {ArimaxVariant::Arimax, ArimaxVariant::Palr, ArimaxVariant::Rar,
                            ArimaxVariant::Rsar, ArimaxVariant::Dmlr}) {
      ArimaxConfig c;
      c.variant = v;
      Arimax m(c);
      m.update_exog(y.data(), x.data(), n, 1);
      EXPECT_TRUE(
          sound(y, m.is_initialized(), [&](int h) { return m.forecast_with(h, &x[n - 1 + h], 1); }))
          << "variant " << int(v);
      fitted += m.is_initialized();
      ++cases;
    }
  }
  // most of the table is fitted: refusing everything would pass the oracle too
  EXPECT_GT(fitted, cases / 2);
}
