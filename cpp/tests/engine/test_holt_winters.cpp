#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "qtz/common/errors.hpp"
#include "qtz/engine/holt_winters.hpp"
#include "qtz/engine/serial.hpp"

using namespace qtz::engine;

namespace {
const double kPattern[12] = {3, 5, 9, 4, -2, -6, -8, -5, 0, 2, 1, -3};  // sums to 0

std::vector<std::int64_t> stamps(std::size_t n, std::int64_t start = 0, std::int64_t step = 1) {
  std::vector<std::int64_t> t(n);
  for (std::size_t i = 0; i < n; ++i) t[i] = start + step * static_cast<std::int64_t>(i);
  return t;
}

HoltWintersConfig seasonal_config(int season, int seasons) {
  HoltWintersConfig c;
  c.samples_per_season = season;
  c.training_season_count = seasons;
  return c;
}

std::vector<double> noisy_seasonal(std::size_t n, unsigned seed, double noise = 1.0) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, noise);
  std::vector<double> y(n);
  for (std::size_t t = 0; t < n; ++t) y[t] = 50 + 0.1 * double(t) + kPattern[t % 12] + g(rng);
  return y;
}
}  // namespace

TEST(HoltWinters, PureSeasonalSeriesIsForecastExactly) {
  for (bool trend : {false, true}) {
    std::vector<double> y(120);
    for (std::size_t t = 0; t < y.size(); ++t)
      y[t] = 20 + (trend ? 0.5 * double(t) : 0.0) + kPattern[t % 12];
    HoltWinters m(seasonal_config(12, 4));
    auto ts = stamps(y.size());
    m.update(ts.data(), y.data(), y.size());
    ASSERT_TRUE(m.is_initialized());
    EXPECT_EQ(m.season_length(), 12);
    for (int h = 1; h <= 24; ++h) {
      std::size_t t = y.size() - 1 + h;
      double want = 20 + (trend ? 0.5 * double(t) : 0.0) + kPattern[t % 12];
      EXPECT_NEAR(m.forecast_ahead(h), want, 1e-8) << "h=" << h << " trend=" << trend;
      EXPECT_NEAR(m.forecast_at(double(t)), want, 1e-8);
    }
  }
}

TEST(HoltWinters, LinearTrendWithoutSeason) {
  HoltWintersConfig c;  // no season
  c.training_sample_count = 20;
  HoltWinters m(c);
  std::vector<double> y(50);
  for (std::size_t t = 0; t < y.size(); ++t) y[t] = 5 + 2.0 * double(t);
  auto ts = stamps(y.size(), 1000, 10);
  m.update(ts.data(), y.data(), y.size());
  ASSERT_TRUE(m.is_initialized());
  EXPECT_EQ(m.season_length(), 0);
  EXPECT_EQ(m.last_time_updated(), 1490);
  EXPECT_DOUBLE_EQ(m.average_interval(), 10.0);
  EXPECT_NEAR(m.forecast_ahead(1), 5 + 2.0 * 50, 1e-8);
  EXPECT_NEAR(m.forecast_at(1490 + 30), 5 + 2.0 * 52, 1e-8);  // 3 steps ahead
  EXPECT_NEAR(m.forecast_at(1490 + 26), 5 + 2.0 * 52, 1e-8);  // 2.6 steps rounds to 3
}

TEST(HoltWinters, DampedTrendFlattens) {
  std::vector<double> y(80);
  std::mt19937 rng(3);
  std::normal_distribution<double> g(0.0, 0.3);
  for (std::size_t t = 0; t < y.size(); ++t) y[t] = 10 + 1.0 * double(t) + g(rng);
  auto ts = stamps(y.size());
  HoltWintersConfig c;
  c.training_sample_count = 80;
  c.damped = true;
  HoltWinters damped(c);
  damped.update(ts.data(), y.data(), y.size());
  c.damped = false;
  HoltWinters plain(c);
  plain.update(ts.data(), y.data(), y.size());
  ASSERT_TRUE(damped.is_initialized() && plain.is_initialized());
  const double phi = damped.parameters().phi;
  EXPECT_GE(phi, 0.8);
  EXPECT_LE(phi, 0.995);
  EXPECT_EQ(plain.parameters().phi, 1.0);
  // Each step adds phi times the previous step's increment.
  double d1 = damped.forecast_ahead(2) - damped.forecast_ahead(1);
  double d2 = damped.forecast_ahead(3) - damped.forecast_ahead(2);
  EXPECT_NEAR(d2, phi * d1, 1e-9 * std::fabs(d1) + 1e-12);
  // The damped forecast converges: far ahead it stays bounded, the plain one grows.
  double far = damped.forecast_ahead(100000);
  EXPECT_TRUE(std::isfinite(far));
  EXPECT_NEAR(far, damped.forecast_ahead(1) + d1 * phi / (1 - phi) + d1,
              std::fabs(d1) * 1e-6 + 1e-6);
  EXPECT_LT(far, plain.forecast_ahead(100000));
}

TEST(HoltWinters, MultiplicativeSeasonality) {
  std::vector<double> y(144);
  for (std::size_t t = 0; t < y.size(); ++t)
    y[t] = (100 + double(t)) * (1.0 + kPattern[t % 12] / 20.0);
  auto ts = stamps(y.size());
  HoltWintersConfig c = seasonal_config(12, 0);
  c.multiplicative = true;
  c.training_sample_count = 96;
  HoltWinters m(c);
  m.update(ts.data(), y.data(), y.size());
  ASSERT_TRUE(m.is_initialized());
  for (int h = 1; h <= 12; ++h) {
    std::size_t t = y.size() - 1 + h;
    double want = (100 + double(t)) * (1.0 + kPattern[t % 12] / 20.0);
    EXPECT_NEAR(m.forecast_ahead(h), want, 0.01 * want) << h;
  }
}

TEST(HoltWinters, MultiplicativeOnNonPositiveValuesStaysUninitialised) {
  HoltWintersConfig c = seasonal_config(12, 3);
  c.multiplicative = true;
  HoltWinters m(c);
  std::vector<double> y(60);
  for (std::size_t t = 0; t < y.size(); ++t) y[t] = kPattern[t % 12];  // has values <= 0
  auto ts = stamps(y.size());
  m.update(ts.data(), y.data(), y.size());
  EXPECT_FALSE(m.is_initialized());
  EXPECT_TRUE(std::isnan(m.forecast_at(61)));
  EXPECT_EQ(m.last_time_updated(), 59);
  // Once the training window holds positive values only, it trains.
  std::vector<double> z(36);
  for (std::size_t t = 0; t < z.size(); ++t) z[t] = 20 + kPattern[(t + 60) % 12];
  auto tz = stamps(z.size(), 60);
  m.update(tz.data(), z.data(), z.size());
  EXPECT_TRUE(m.is_initialized());
}

TEST(HoltWinters, UntrainedForecastsNaNAndStepRule) {
  HoltWinters m(seasonal_config(12, 3));
  EXPECT_TRUE(std::isnan(m.forecast_at(0)));
  EXPECT_EQ(m.last_time_updated(), -1);
  auto y = noisy_seasonal(35, 1);
  auto ts = stamps(y.size(), 0, 5);
  m.update(ts.data(), y.data(), y.size());
  EXPECT_FALSE(m.is_initialized());  // 36 needed
  EXPECT_TRUE(std::isnan(m.forecast_ahead(1)));
  m.update(175, 60.0);
  ASSERT_TRUE(m.is_initialized());
  // h <= 0: the one-step prediction made for the last observation.
  const double one_step_for_last = m.forecast_ahead(0);
  EXPECT_TRUE(std::isfinite(one_step_for_last));
  EXPECT_EQ(m.forecast_at(175), one_step_for_last);
  EXPECT_EQ(m.forecast_at(100), one_step_for_last);
  EXPECT_EQ(m.forecast_at(175 + 5 * 3), m.forecast_ahead(3));
  EXPECT_EQ(m.forecast_at(175 + 5 * 3 + 2), m.forecast_ahead(3));  // 3.4 -> 3
  EXPECT_TRUE(std::isnan(m.forecast_at(std::nan(""))));
}

TEST(HoltWinters, TimestampNotAfterTheLastThrowsAndChangesNothing) {
  HoltWinters m(seasonal_config(12, 2));
  auto y = noisy_seasonal(30, 2);
  auto ts = stamps(y.size());
  m.update(ts.data(), y.data(), y.size());
  const std::string before = m.serialise();
  EXPECT_THROW(m.update(29, 1.0), qtz::TimestampOrderError);
  std::vector<std::int64_t> bad = {30, 31, 31};
  std::vector<double> v = {1, 2, 3};
  EXPECT_THROW(m.update(bad.data(), v.data(), 3), qtz::TimestampOrderError);
  EXPECT_EQ(m.serialise(), before);  // the batch is all or nothing
  EXPECT_EQ(m.last_time_updated(), 29);
  try {
    m.update(10, 1.0);
  } catch (...) {
    EXPECT_EQ(qtz::current_exception_kind(), static_cast<int>(qtz::ErrorKind::TimestampOrder));
    EXPECT_NE(qtz::current_exception_message().find("not after"), std::string::npos);
  }
  EXPECT_EQ(qtz::current_exception_kind(), static_cast<int>(qtz::ErrorKind::NoError));
}

TEST(HoltWinters, NaNObservationAdvancesByTheForecast) {
  auto y = noisy_seasonal(72, 3);
  auto ts = stamps(y.size());
  HoltWinters a(seasonal_config(12, 4));
  a.update(ts.data(), y.data(), y.size());
  ASSERT_TRUE(a.is_initialized());
  auto b_ptr = a.clone();
  HoltWinters& b = static_cast<HoltWinters&>(*b_ptr);
  double f = a.forecast_ahead(1);
  a.update(72, std::nan(""));
  b.update(72, f);
  for (int h = 0; h <= 12; ++h) EXPECT_DOUBLE_EQ(a.forecast_ahead(h), b.forecast_ahead(h));
  // NaN inside the training samples is tolerated as well.
  auto z = noisy_seasonal(60, 4);
  z[7] = z[30] = std::nan("");
  HoltWinters c(seasonal_config(12, 5));
  c.update(ts.data(), z.data(), z.size());
  EXPECT_TRUE(c.is_initialized());
  EXPECT_TRUE(std::isfinite(c.forecast_ahead(3)));
}

// An infinite observation is a missing one, in training and online, for both forms; a
// state that overflows is not reported as usable.
TEST(HoltWinters, InfiniteObservationIsMissingAndOverflowIsNotInitialised) {
  const double inf = std::numeric_limits<double>::infinity();
  for (bool mult : {false, true}) {
    for (double bad : {inf, -inf}) {
      auto y = noisy_seasonal(72, 5), z = y;
      y[20] = bad;
      z[20] = std::nan("");
      auto ts = stamps(y.size());
      HoltWintersConfig c = seasonal_config(12, 4);
      c.multiplicative = mult;
      HoltWinters a(c), b(c);
      a.update(ts.data(), y.data(), y.size());
      b.update(ts.data(), z.data(), z.size());
      ASSERT_TRUE(a.is_initialized()) << mult;
      a.update(72, bad);
      b.update(72, std::nan(""));
      for (int h = 0; h <= 13; ++h) {
        ASSERT_TRUE(std::isfinite(a.forecast_ahead(h)));
        EXPECT_EQ(a.forecast_ahead(h), b.forecast_ahead(h)) << "h=" << h << " mult=" << mult;
      }
    }
  }
  // A wandering level (so the level follows the data: alpha > 0), then values of the
  // largest magnitude of both signs: the state overflows.
  std::mt19937 rng(6);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> y(72);
  double level = 50;
  for (std::size_t t = 0; t < y.size(); ++t) y[t] = (level += 2 * g(rng)) + kPattern[t % 12];
  auto ts = stamps(y.size() + 1);
  HoltWinters m(seasonal_config(12, 4));
  m.update(ts.data(), y.data(), y.size());
  ASSERT_TRUE(m.is_initialized());
  ASSERT_GT(m.parameters().alpha, 0.0);
  const double big = std::numeric_limits<double>::max();
  for (int k = 0; k < 4; ++k) m.update(ts[72] + k, k % 2 ? -big : big);
  EXPECT_FALSE(std::isfinite(m.forecast_ahead(1)));
  EXPECT_FALSE(m.is_initialized());
  // Only infinite values: nothing to train on.
  std::vector<double> all_inf(48, inf);
  HoltWinters e(seasonal_config(12, 4));
  e.update(ts.data(), all_inf.data(), all_inf.size());
  EXPECT_FALSE(e.is_initialized());
  EXPECT_TRUE(std::isnan(e.forecast_ahead(1)));
}

TEST(HoltWinters, SampleCountZeroMeansAllOfTheFirstUpdate) {
  HoltWintersConfig c = seasonal_config(12, 0);
  HoltWinters m(c);
  EXPECT_EQ(m.training_size(), 0);
  auto y = noisy_seasonal(60, 5);
  auto ts = stamps(y.size());
  m.update(ts.data(), y.data(), y.size());
  EXPECT_TRUE(m.is_initialized());
  // A first update that is too short: the model waits for 2 seasons.
  HoltWinters w(c);
  w.update(ts.data(), y.data(), 5);
  EXPECT_FALSE(w.is_initialized());
  EXPECT_EQ(w.training_size(), 24);
  w.update(ts.data() + 5, y.data() + 5, 19);
  EXPECT_TRUE(w.is_initialized());
  // A negative sample count behaves like 0; a negative season count is refused.
  c.training_sample_count = -5;
  HoltWinters neg(c);
  neg.update(ts.data(), y.data(), y.size());
  EXPECT_TRUE(neg.is_initialized());
  c.training_season_count = -1;
  EXPECT_THROW(HoltWinters{c}, std::invalid_argument);
}

TEST(HoltWinters, SeasonSelectorFindsTheSeasonOnTrainingSamples) {
  HoltWintersConfig c;
  c.season_selector = make_fft_season_selector(0.0, 0);
  c.max_samples_per_season = 0;
  c.training_sample_count = 120;
  HoltWinters m(c);
  auto y = noisy_seasonal(150, 6, 0.5);
  auto ts = stamps(y.size());
  m.update(ts.data(), y.data(), y.size());
  ASSERT_TRUE(m.is_initialized());
  EXPECT_EQ(m.season_length(), 12);
  // With a maximum season and a season count the model trains on max x count samples,
  // and the selector may not pick a season above the maximum.
  HoltWintersConfig bounded = c;
  bounded.training_sample_count = 0;
  bounded.max_samples_per_season = 10;
  bounded.training_season_count = 6;
  HoltWinters b(bounded);
  EXPECT_EQ(b.training_size(), 60);
  b.update(ts.data(), y.data(), 59);
  EXPECT_FALSE(b.is_initialized());
  b.update(ts.data() + 59, y.data() + 59, 1);
  ASSERT_TRUE(b.is_initialized());
  EXPECT_LE(b.season_length(), 10);
  // White noise: no season; forced initialisation falls back to no season...
  std::mt19937 rng(9);
  std::normal_distribution<double> g(0, 1);
  std::vector<double> noise(120);
  for (double& v : noise) v = 10 + g(rng);
  HoltWinters f(c);
  f.update(ts.data(), noise.data(), noise.size());
  ASSERT_TRUE(f.is_initialized());
  EXPECT_EQ(f.season_length(), 0);
  // ... and without it the model waits.
  c.forced_initialization = false;
  HoltWinters nf(c);
  nf.update(ts.data(), noise.data(), noise.size());
  EXPECT_FALSE(nf.is_initialized());
}

// The local search starts from the best grid point and only goes down, so it is never
// worse than the grid alone: checked where one estimate is refined (a series too short
// for the out-of-sample choice between estimates) and where the training loss itself is
// out of sample (held-out samples), with which the lower of the estimates is taken.
TEST(HoltWinters, ParameterSearchStaysInBoundsAndRefinesTheGrid) {
  for (auto metric : {ErrorMetric::MSE, ErrorMetric::MAE, ErrorMetric::SMAPE, ErrorMetric::MASE}) {
    for (const std::size_t n : {47, 144}) {
      auto y = noisy_seasonal(n, 7, 2.0);
      auto ts = stamps(y.size());
      HoltWintersConfig c = seasonal_config(12, 3);
      c.training_error_metric = metric;
      c.damped = true;
      if (n > 47) c.num_held_out = 24;
      HoltWinters full(c);
      full.update(ts.data(), y.data(), y.size());
      c.limit_parameter_search = true;
      HoltWinters grid(c);
      grid.update(ts.data(), y.data(), y.size());
      ASSERT_TRUE(full.is_initialized() && grid.is_initialized());
      const auto& p = full.parameters();
      for (double v : {p.alpha, p.beta, p.gamma}) {
        EXPECT_GE(v, 0.0);
        EXPECT_LE(v, 1.0);
      }
      EXPECT_LE(p.beta, p.alpha + 1e-12);
      EXPECT_LE(p.gamma, 1.0 - p.alpha + 1e-12);
      EXPECT_LE(full.training_error(), grid.training_error())
          << "n=" << n << " metric " << static_cast<int>(metric);
      EXPECT_TRUE(std::isfinite(full.training_error()));
    }
  }
}

// An additive model on a multiplicative series with a wandering level (148 months,
// the last 12 held out): an initial state fitted to all of the training months holds
// their average seasonal swing, which the search then keeps (gamma 0, alpha 1: a mean
// error of 4.3 % over these seeds); the out-of-sample choice takes the estimate from the
// first seasons, which follows the swing as it grows with the level (2.6 %).
TEST(HoltWinters, GrowingSeasonalSwingIsFollowedRatherThanAveraged) {
  const std::size_t n = 148, horizon = 12;
  double total = 0;
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 0.02);
    double level = 100;
    std::vector<double> season(12), y(n);
    for (int j = 0; j < 12; ++j) season[j] = 1 + 0.2 * std::sin(2 * std::numbers::pi * j / 12);
    for (std::size_t t = 0; t < n; ++t) {
      const double e = g(rng), base = level + 1.0;
      y[t] = base * season[t % 12] * (1 + e);
      level = base * (1 + 0.7 * e);
      season[t % 12] *= 1 + 0.09 * e;
    }
    HoltWinters m(seasonal_config(12, 2));
    auto ts = stamps(n - horizon);
    m.update(ts.data(), y.data(), n - horizon);
    ASSERT_TRUE(m.is_initialized());
    double mape = 0;
    for (std::size_t h = 1; h <= horizon; ++h)
      mape +=
          std::fabs(m.forecast_ahead(static_cast<std::int64_t>(h)) / y[n - horizon + h - 1] - 1);
    total += mape * 100.0 / double(horizon);
    EXPECT_GT(m.parameters().gamma, 0.3) << "seed " << seed;
    EXPECT_LT(m.parameters().alpha, 0.9) << "seed " << seed;
  }
  EXPECT_LT(total / 4, 3.3);
}

TEST(HoltWinters, HeldOutSamplesAndErrorHistory) {
  auto y = noisy_seasonal(120, 8);
  auto ts = stamps(y.size());
  HoltWintersConfig c = seasonal_config(12, 8);
  c.num_held_out = 12;
  c.error_horizon_length = 5;
  c.use_full_error_history = false;
  HoltWinters m(c);
  m.update(ts.data(), y.data(), 96);
  ASSERT_TRUE(m.is_initialized());
  EXPECT_TRUE(std::isnan(m.one_step_error()));  // no online step yet
  m.update(ts.data() + 96, y.data() + 96, y.size() - 96);
  EXPECT_TRUE(std::isfinite(m.forecast_ahead(12)));
  EXPECT_GT(m.one_step_error(), 0.0);
  EXPECT_LT(m.one_step_error(), 10.0);
}

TEST(HoltWinters, ResetForgetsObservationsAndKeepsSettings) {
  auto y = noisy_seasonal(60, 10);
  auto ts = stamps(y.size());
  HoltWinters m(seasonal_config(12, 3));
  m.update(ts.data(), y.data(), y.size());
  ASSERT_TRUE(m.is_initialized());
  m.reset();
  EXPECT_FALSE(m.is_initialized());
  EXPECT_EQ(m.last_time_updated(), -1);
  EXPECT_EQ(m.config().samples_per_season, 12);
  m.update(ts.data(), y.data(), y.size());  // old time stamps are fine after a reset
  EXPECT_TRUE(m.is_initialized());
}

TEST(HoltWinters, RejectsUnusableSettings) {
  HoltWintersConfig c;
  c.num_held_out = -1;
  EXPECT_THROW(HoltWinters{c}, std::invalid_argument);
  c = {};
  c.variance_scale_optimization_threshold_percent = std::nan("");
  EXPECT_THROW(HoltWinters{c}, std::invalid_argument);
}

// The training size says when a model can train, not what it learns from: the update
// that initialises it trains on everything it brings; later updates run the online
// recursion and re-estimate nothing.
TEST(HoltWinters, InitialisingUpdateTrainsOnAllItBringsThenUpdatesOnline) {
  auto y = noisy_seasonal(120, 12);
  auto ts = stamps(y.size());
  HoltWinters batch(seasonal_config(12, 2));
  batch.update(ts.data(), y.data(), y.size());
  HoltWinters whole(seasonal_config(12, 10));  // training size 120 = all of y
  whole.update(ts.data(), y.data(), y.size());
  ASSERT_TRUE(batch.is_initialized());
  EXPECT_EQ(batch.parameters().alpha, whole.parameters().alpha);
  EXPECT_EQ(batch.parameters().gamma, whole.parameters().gamma);
  for (int h = 0; h <= 12; ++h) EXPECT_DOUBLE_EQ(batch.forecast_ahead(h), whole.forecast_ahead(h));

  HoltWinters first(seasonal_config(12, 2));
  first.update(ts.data(), y.data(), 24);
  HoltWinters stepwise(seasonal_config(12, 2));
  stepwise.update(ts.data(), y.data(), 24);
  ASSERT_TRUE(stepwise.is_initialized());
  for (std::size_t t = 24; t < y.size(); ++t) stepwise.update(ts[t], y[t]);
  EXPECT_EQ(stepwise.parameters().alpha, first.parameters().alpha);
  EXPECT_EQ(stepwise.parameters().beta, first.parameters().beta);
  EXPECT_EQ(stepwise.parameters().gamma, first.parameters().gamma);
  // Learning from 120 points fits them better than learning from the first 24.
  EXPECT_LT(batch.training_error(), 2.0);
}

namespace {
// phi + phi^2 + ... + phi^h (h when phi == 1): the trend factor of an h-step forecast.
// A series drawn from the Holt-Winters model itself (alpha 0.3, beta 0.1, gamma 0.6,
// innovations of unit size; relative innovations of 1 % when multiplicative), so that
// the fitted smoothing parameters are well inside (0, 1).
std::vector<double> holt_winters_series(std::size_t n, unsigned seed, bool multiplicative) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  const double alpha = 0.3, beta = 0.1, gamma = 0.6;
  double level = 100, trend = 0.5;
  std::vector<double> season(12);
  for (int j = 0; j < 12; ++j) season[j] = multiplicative ? 1.0 + kPattern[j] / 20.0 : kPattern[j];
  std::vector<double> y(n);
  for (std::size_t t = 0; t < n; ++t) {
    double& s = season[t % 12];
    if (multiplicative) {
      const double e = 0.01 * g(rng);
      y[t] = (level + trend) * s * (1 + e);
      const double base = level + trend;
      level = base * (1 + alpha * e);
      trend += beta * alpha * base * e;
      s *= 1 + gamma * e;
    } else {
      const double e = g(rng);
      y[t] = level + trend + s + e;
      level += trend + alpha * e;
      trend += alpha * beta * e;
      s += gamma * e;
    }
  }
  return y;
}

double trend_factor(double phi, int h) {
  double sum = 0, power = 1;
  for (int i = 0; i < h; ++i) sum += (power *= phi);
  return sum;
}
// Trains m (season 12) on all of y, checks that its parameters are well inside (0, 1)
// so that every term of the recursions shows, and gives its forecasts f[h], h = 1..25.
void fit_for_step_check(HoltWinters& m, const std::vector<double>& y, std::vector<double>& f) {
  auto ts = stamps(y.size());
  m.update(ts.data(), y.data(), y.size());
  ASSERT_TRUE(m.is_initialized());
  ASSERT_EQ(m.season_length(), 12);
  const HoltWintersParameters p = m.parameters();
  ASSERT_GT(p.alpha, 0.05);
  ASSERT_GT(p.beta, 0.01);
  ASSERT_GT(p.gamma, 0.05);
  f.assign(26, 0.0);
  for (int h = 1; h <= 25; ++h) f[h] = m.forecast_ahead(h);
}
}  // namespace

// One online step checked against the error-correction form of the additive recursions:
// with e = y - F(1), the forecasts after the step are F'(h) = F(h+1) + alpha e (1 + beta
// phi_h), plus gamma e where the step's own seasonal index comes round again (h = m, 2m).
TEST(HoltWinters, OnlineStepFollowsTheAdditiveRecursions) {
  for (bool damped : {false, true}) {
    HoltWintersConfig c = seasonal_config(12, 20);
    c.damped = damped;
    HoltWinters m(c);
    std::vector<double> f;
    ASSERT_NO_FATAL_FAILURE(fit_for_step_check(m, holt_winters_series(240, 21, false), f));
    const HoltWintersParameters p = m.parameters();
    const double e = 2.5;
    m.update(240, f[1] + e);
    EXPECT_EQ(m.forecast_ahead(0), f[1]);  // the one-step prediction made for it
    for (int h = 1; h <= 24; ++h) {
      double want = f[h + 1] + p.alpha * e * (1 + p.beta * trend_factor(p.phi, h)) +
                    (h % 12 == 0 ? p.gamma * e : 0.0);
      EXPECT_NEAR(m.forecast_ahead(h), want, 1e-9) << "h=" << h << " damped=" << damped;
    }
  }
}

// The multiplicative recursions, checked on the state recovered from the forecasts:
// F(h) = (l + phi_h b) s[(h-1) mod m] gives l s and b s for each phase from F(h) and
// F(h+m). The state is fixed up to one common scale (l and b times c, s divided by c),
// which neither forecasts nor updates see, so l = 1 is taken.
TEST(HoltWinters, OnlineStepFollowsTheMultiplicativeRecursions) {
  for (bool damped : {false, true}) {
    HoltWintersConfig c = seasonal_config(12, 10);
    c.multiplicative = true;
    c.damped = damped;
    HoltWinters m(c);
    std::vector<double> f;
    ASSERT_NO_FATAL_FAILURE(fit_for_step_check(m, holt_winters_series(240, 22, true), f));
    const HoltWintersParameters p = m.parameters();
    const int season = 12;
    std::vector<double> s(season);
    double b = 0;
    for (int j = 0; j < season; ++j) {
      const int h = j + 1;
      double bs =
          (f[h + season] - f[h]) / (trend_factor(p.phi, h + season) - trend_factor(p.phi, h));
      double ls = f[h] - trend_factor(p.phi, h) * bs;
      s[j] = ls;  // l = 1
      if (j == 0) b = bs / ls;
      EXPECT_NEAR(bs / ls, b, 1e-9 * std::fabs(b) + 1e-12) << "phase " << j;
    }
    const double obs = f[1] * 1.03;
    const double prev = 1.0 + p.phi * b;
    const double level = p.alpha * obs / s[0] + (1 - p.alpha) * prev;
    const double trend = p.beta * (level - 1.0) + (1 - p.beta) * p.phi * b;
    s[0] = p.gamma * obs / prev + (1 - p.gamma) * s[0];
    m.update(240, obs);
    for (int h = 1; h <= 2 * season; ++h) {
      double want = (level + trend_factor(p.phi, h) * trend) * s[h % season];
      EXPECT_NEAR(m.forecast_ahead(h), want, 1e-9 * std::fabs(want))
          << "h=" << h << " damped=" << damped;
    }
  }
}

// Monthly deaths from lung diseases in the UK, 1974-1979 (a short series with a steady
// decline under a strong season): five years train, the sixth is forecast. The
// multiplicative fit chooses its initial state from the early seasons; fitted again on
// all five years from the parameters it had on four, the search used to stay in a
// valley where the trend follows every change of the level (beta near 1), which a
// search afresh on all five years beats on the training loss, and the forecasts of
// the sixth year ran high.
TEST(HoltWinters, RefitOnAllSamplesDoesNotStayInTheValleyOfTheShorterFit) {
  const std::vector<double> y = {
      3035, 2552, 2704, 2554, 2014, 1655, 1721, 1524, 1596, 2074, 2199, 2512, 2933, 2889, 2938,
      2497, 1870, 1726, 1607, 1545, 1396, 1787, 2076, 2837, 2787, 3891, 3179, 2011, 1636, 1580,
      1489, 1300, 1356, 1653, 2013, 2823, 3102, 2294, 2385, 2444, 1748, 1554, 1498, 1361, 1346,
      1564, 1640, 2293, 2815, 3137, 2679, 1969, 1870, 1633, 1529, 1366, 1357, 1570, 1535, 2491,
      3084, 2605, 2573, 2143, 1693, 1504, 1461, 1354, 1333, 1492, 1781, 1915};
  const std::size_t n = 60;
  auto ts = stamps(n);
  HoltWintersConfig c = seasonal_config(12, 2);
  c.multiplicative = true;
  HoltWinters m(c);
  m.update(ts.data(), y.data(), n);
  ASSERT_TRUE(m.is_initialized());
  EXPECT_LT(m.parameters().beta, 0.5);
  double smape = 0;
  for (int h = 1; h <= 12; ++h) {
    const double f = m.forecast_ahead(h), a = y[n + static_cast<std::size_t>(h) - 1];
    smape += 200.0 * std::fabs(a - f) / (std::fabs(a) + std::fabs(f)) / 12.0;
  }
  EXPECT_LT(smape, 9.0);  // 11.1 from the shorter fit's valley; 7.4 now
}

namespace {
// Real series: monthly deaths from lung diseases in the UK, males (1974-1979), quarterly
// arrivals in Australia from the UK (1981-2012), quarterly earnings per share of a US
// company (1960-1980), annual lynx trappings in Canada (1821-1934).
const std::vector<double> kLungDeathsMale = {
    2134, 1863, 1877, 1877, 1492, 1249, 1280, 1131, 1209, 1492, 1621, 1846, 2103, 2137, 2153,
    1833, 1403, 1288, 1186, 1133, 1053, 1347, 1545, 2066, 2020, 2750, 2283, 1479, 1189, 1160,
    1113, 970,  999,  1208, 1467, 2059, 2240, 1634, 1722, 1801, 1246, 1162, 1087, 1013, 959,
    1179, 1229, 1655, 2019, 2284, 1942, 1423, 1340, 1187, 1098, 1004, 970,  1140, 1110, 1812,
    2263, 1820, 1846, 1531, 1215, 1075, 1056, 975,  940,  1081, 1294, 1341};
const std::vector<double> kArrivalsUk = {
    45.266,  19.886,  24.839,  52.264,  53.636,  34.802,  31.126,  53.619,  43.423,  23.421,
    29.142,  51.771,  44.182,  24.92,   27.566,  48.88,   49.563,  23.867,  25.895,  54.092,
    54.903,  26.089,  28.248,  66.813,  61.167,  32.4,    33.287,  72.115,  81.925,  42.091,
    46.253,  90.062,  84.191,  48.709,  46.905,  93.075,  81.185,  53.693,  48.037,  94.827,
    79.365,  52.961,  42.366,  89.041,  87.85,   57.261,  51.058,  93.736,  95.137,  55.661,
    56.4,    103.089, 100.25,  57.464,  61.831,  115.736, 112.684, 64.209,  59.287,  111.719,
    108.173, 64.632,  64.742,  129.994, 126.261, 65.146,  74.071,  145.139, 143.115, 82.747,
    78.303,  163.356, 160.239, 81.152,  107.941, 179.102, 161.953, 105.394, 107.231, 205.874,
    184.901, 107.454, 121.889, 202.988, 206.655, 95.564,  115.95,  224.496, 196.276, 107.563,
    125.171, 243.894, 205.423, 111.924, 125.132, 233.761, 235.242, 105.37,  131.141, 237.053,
    224.933, 116.211, 123.808, 269.292, 231.686, 108.543, 122.734, 226.031, 230.109, 107.43,
    115.758, 218.864, 210.109, 113.973, 116.517, 223.178, 213.568, 99.497,  108.208, 225.395,
    188.56,  110.212, 107.089, 202.24,  194.64,  92.97,   101.69};
const std::vector<double> kQuarterlyEarnings = {
    0.71, 0.63, 0.85,  0.44,  0.61,  0.69, 0.92,  0.55,  0.72,  0.77, 0.92, 0.6,   0.83,  0.8,
    1,    0.77, 0.92,  1,     1.24,  1,    1.16,  1.3,   1.45,  1.25, 1.26, 1.38,  1.86,  1.56,
    1.53, 1.59, 1.83,  1.86,  1.53,  2.07, 2.34,  2.25,  2.16,  2.43, 2.7,  2.25,  2.79,  3.42,
    3.69, 3.6,  3.6,   4.32,  4.32,  4.05, 4.86,  5.04,  5.04,  4.41, 5.58, 5.85,  6.57,  5.31,
    6.03, 6.39, 6.93,  5.85,  6.93,  7.74, 7.83,  6.12,  7.74,  8.91, 8.28, 6.84,  9.54,  10.26,
    9.54, 8.73, 11.88, 12.06, 12.15, 8.91, 14.04, 12.96, 14.85, 9.99, 16.2, 14.67, 16.02, 11.61};
const std::vector<double> kLynx = {
    269,  321,  585,  871,  1475, 2821, 3928, 5943, 4950, 2577, 523,  98,   184,  279,  409,
    2285, 2685, 3409, 1824, 409,  151,  45,   68,   213,  546,  1033, 2129, 2536, 957,  361,
    377,  225,  360,  731,  1638, 2725, 2871, 2119, 684,  299,  236,  245,  552,  1623, 3311,
    6721, 4254, 687,  255,  473,  358,  784,  1594, 1676, 2251, 1426, 756,  299,  201,  229,
    469,  736,  2042, 2811, 4431, 2511, 389,  73,   39,   49,   59,   188,  377,  1292, 4031,
    3495, 587,  105,  153,  387,  758,  1307, 3465, 6991, 6313, 3794, 1836, 345,  382,  808,
    1388, 2713, 3800, 3091, 2985, 3790, 674,  81,   80,   108,  229,  399,  1132, 2432, 3574,
    2935, 1537, 529,  485,  662,  1000, 1590, 2657, 3396};

// A model of season m trained on all of y but its last season.
HoltWinters trained_on_all_but_last_season(const std::vector<double>& y, int m, bool mult) {
  HoltWintersConfig c = seasonal_config(m, 2);
  c.multiplicative = mult;
  HoltWinters model(c);
  const std::size_t n = y.size() - static_cast<std::size_t>(m);
  auto ts = stamps(n);
  model.update(ts.data(), y.data(), n);
  return model;
}

double smape_of_last_season(const HoltWinters& model, const std::vector<double>& y, int m) {
  double smape = 0;
  for (int h = 1; h <= m; ++h) {
    const double f = model.forecast_ahead(h), a = y[y.size() - static_cast<std::size_t>(m - h + 1)];
    smape += 200.0 * std::fabs(a - f) / (std::fabs(a) + std::fabs(f)) / double(m);
  }
  return smape;
}
}  // namespace

// Real series, last season held out. Outside beta <= alpha, gamma <= 1 - alpha the fit
// chased the noise of the training samples (quarterly earnings: alpha 0.09 with beta 0.76,
// a trend that takes every move of the level), and with the choice of estimate made on
// the last season alone it took the estimate that forecast worse on lung deaths (males)
// and arrivals from the UK (sMAPE 6.66 and 8.53 before, 5.50 and 5.04 now).
TEST(HoltWinters, RealSeriesAreFittedInsideTheUsualRegionAndForecastTheHeldOutSeason) {
  struct Case {
    const char* name;
    const std::vector<double>* y;
    int m;
    bool mult;
    double max_smape;  // NaN: the region alone is checked
  };
  const double none = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"lung deaths male", &kLungDeathsMale, 12, true, 6.0},
      {"lung deaths male additive", &kLungDeathsMale, 12, false, none},
      {"arrivals uk", &kArrivalsUk, 4, true, 6.5},
      {"arrivals uk additive", &kArrivalsUk, 4, false, none},
      {"quarterly earnings", &kQuarterlyEarnings, 4, true, none},
      {"quarterly earnings additive", &kQuarterlyEarnings, 4, false, none},
  };
  for (const Case& k : cases) {
    const HoltWinters model = trained_on_all_but_last_season(*k.y, k.m, k.mult);
    ASSERT_TRUE(model.is_initialized()) << k.name;
    const auto& p = model.parameters();
    EXPECT_LE(p.beta, p.alpha + 1e-12) << k.name;
    EXPECT_LE(p.gamma, 1.0 - p.alpha + 1e-12) << k.name;
    const double smape = smape_of_last_season(model, *k.y, k.m);
    EXPECT_TRUE(std::isfinite(smape)) << k.name;
    if (!std::isnan(k.max_smape)) {
      EXPECT_LT(smape, k.max_smape) << k.name;
    }
  }
}

// Lynx trappings peak every 9-10 years with a swing of several thousand about a mean
// near 1,500. Given such a cycle as a season, an additive fit used to forecast a swing
// below the level (down to -1,816 for a season of 10); forecasts of a positive series
// now stay above 0 over as many steps as the model was trained on, not only through the
// next season.
TEST(HoltWinters, PositiveSeriesIsNotForecastBelowZeroFromAFalseSeason) {
  for (int m : {9, 10, 11}) {
    const HoltWinters model = trained_on_all_but_last_season(kLynx, m, false);
    ASSERT_TRUE(model.is_initialized()) << "season " << m;
    EXPECT_TRUE(std::isfinite(model.training_error())) << "season " << m;
    for (int h = 1; h <= static_cast<int>(kLynx.size()) - m; ++h)
      EXPECT_GT(model.forecast_ahead(h), 0.0) << m << " ahead " << h;
  }
}

// Positive series whose fit forecast 0 or less further ahead than the next season: a
// monthly series whose level falls over its last two years (the multiplicative fit
// crossed 0 at the 13th step, just past the season that used to be checked; the additive
// one at the 19th), and a falling line without season, undamped (below 0 from the 8th
// step) and damped. The forecasts stay above 0 over as many steps as the series has.
TEST(HoltWinters, PositiveSeriesStaysAboveZeroOverItsLength) {
  std::vector<double> falling_season(120), line(60);
  for (std::size_t t = 0; t < falling_season.size(); ++t) {
    const double level = t < 96 ? 100 + 2.0 * double(t) : 292 - 9.0 * double(t - 96);
    falling_season[t] = level * (1 + 0.2 * std::sin(2 * std::numbers::pi * double(t) / 12)) *
                        (1 + 0.01 * std::sin(1.7 * double(t)));
  }
  for (std::size_t t = 0; t < line.size(); ++t)
    line[t] = 300 - 4.5 * double(t) + 2 * std::sin(2.3 * double(t));
  struct Case {
    const char* name;
    const std::vector<double>* y;
    int m;
    bool mult, damped;
  };
  const Case cases[] = {
      {"falling season, multiplicative", &falling_season, 12, true, false},
      {"falling season, additive", &falling_season, 12, false, false},
      {"falling season, multiplicative damped", &falling_season, 12, true, true},
      {"falling line", &line, 0, false, false},
      {"falling line damped", &line, 0, false, true},
  };
  for (const Case& k : cases) {
    HoltWintersConfig c = seasonal_config(k.m, 2);
    c.multiplicative = k.mult;
    c.damped = k.damped;
    HoltWinters model(c);
    const auto ts = stamps(k.y->size());
    model.update(ts.data(), k.y->data(), k.y->size());
    ASSERT_TRUE(model.is_initialized()) << k.name;
    double low = std::numeric_limits<double>::infinity();
    for (std::int64_t h = 1; h <= static_cast<std::int64_t>(k.y->size()); ++h)
      low = std::min(low, model.forecast_ahead(h));
    EXPECT_GT(low, 0.0) << k.name;
  }
}

// A model trained on transformed values (here ln(v + 2) of a positive series that runs
// down to 0.1) is told the value the caller's 0 maps to: its forecasts stay above that
// floor, not only above the 0 of the scale it trains on (they went down to ln(1.4) there,
// -0.6 on the caller's scale). The floor is stored with the model, in the extended
// format; models with the floor 0 keep the plain one.
TEST(HoltWinters, PositiveFloorOfATransformedScaleHoldsAndIsStored) {
  const double steps[] = {4,   3.5, 3,   2.6, 2.2, 1.8,  1.5, 1.2,  1.0,
                          0.8, 0.6, 0.5, 0.4, 0.3, 0.25, 0.2, 0.15, 0.1};
  std::vector<double> y;
  for (double v : steps) y.push_back(std::log1p(1 + v));
  const double floor = std::log(2.0);
  const auto ts = stamps(y.size());
  HoltWintersConfig c;  // no season, trained on all of the first update
  c.positive_floor = floor;
  HoltWinters model(c);
  model.update(ts.data(), y.data(), y.size());
  ASSERT_TRUE(model.is_initialized());
  for (std::int64_t h = 1; h <= static_cast<std::int64_t>(y.size()); ++h)
    EXPECT_GT(model.forecast_ahead(h), floor) << h;

  const std::string bytes = model.serialise();
  EXPECT_EQ(bytes[4], kExtendedFormatVersion);
  const auto back = deserialise_model(bytes);
  ASSERT_EQ(back->kind(), ModelKind::HoltWinters);
  EXPECT_EQ(static_cast<const HoltWinters&>(*back).config().positive_floor, floor);
  EXPECT_EQ(back->serialise(), bytes);
  EXPECT_EQ(HoltWinters(HoltWintersConfig{}).serialise()[4], kFormatVersion);

  // The floor is the last field of the payload. The extended format with a floor of 0
  // (or not finite) is no model this engine writes.
  const auto with_floor = [&bytes](double value) {
    std::string forged = bytes;
    const std::size_t at = forged.size() - kEnvelopeTrailer - sizeof(double);
    std::memcpy(forged.data() + at, &value, sizeof value);
    const std::uint32_t crc = crc32(forged.data(), forged.size() - kEnvelopeTrailer);
    for (std::size_t i = 0; i < 4; ++i)
      forged[forged.size() - 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
    return forged;
  };
  EXPECT_EQ(
      static_cast<const HoltWinters&>(*deserialise_model(with_floor(0.5))).config().positive_floor,
      0.5);
  for (double bad : {0.0, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_THROW(deserialise_model(with_floor(bad)), std::invalid_argument) << bad;
  c.positive_floor = std::numeric_limits<double>::infinity();
  EXPECT_THROW(HoltWinters{c}, std::invalid_argument);
}
