#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "qtz/engine/bats.hpp"
#include "qtz/engine/serial.hpp"

using namespace qtz::engine;

namespace {
constexpr double kPi = 3.14159265358979323846;

// Level 50, slope 0.2, season 12 of amplitude 8, Gaussian noise of sd `noise`.
std::vector<double> seasonal_trend(std::size_t n, double noise, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0, noise);
  std::vector<double> y(n);
  for (std::size_t t = 0; t < n; ++t)
    y[t] = 50 + 0.2 * double(t) + 8 * std::sin(2 * kPi * double(t) / 12) + g(rng);
  return y;
}

void feed(ForecastingModel& m, const std::vector<double>& y, std::size_t from, std::size_t to) {
  std::vector<std::int64_t> ts;
  for (std::size_t t = from; t < to; ++t) ts.push_back(static_cast<std::int64_t>(t));
  m.update(ts.data(), y.data() + from, to - from);
}

std::unique_ptr<Bats> trained(const std::vector<double>& y, std::size_t n, bool box = false) {
  auto m = std::make_unique<Bats>(BatsConfig{0, box});
  feed(*m, y, 0, n);
  return m;
}
}  // namespace

TEST(Bats, SeasonalSeriesWithTrendForecastsWithinTolerance) {
  const std::vector<double> y = seasonal_trend(264, 0.5);
  auto m = trained(y, 240);
  ASSERT_TRUE(m->is_initialized());
  const BatsParameters& p = m->parameters();
  ASSERT_EQ(p.seasons.size(), 1u);
  EXPECT_EQ(p.seasons[0], 12);
  EXPECT_TRUE(p.trend);
  double worst = 0;
  for (int h = 1; h <= 24; ++h) {
    const double truth = 50 + 0.2 * double(239 + h) + 8 * std::sin(2 * kPi * double(239 + h) / 12);
    worst = std::max(worst, std::fabs(m->forecast_ahead(h) - truth));
  }
  EXPECT_LT(worst, 2.0);  // noise sd 0.5, seasonal amplitude 8, two seasons ahead
  // forecast_at uses the time stamps (one per step)
  EXPECT_DOUBLE_EQ(m->forecast_at(245.0), m->forecast_ahead(6));
}

TEST(Bats, MultiplicativeSeriesUsesBoxCoxWhenAllowed) {
  std::mt19937 rng(3);
  std::normal_distribution<double> g(0, 0.02);
  std::vector<double> y(216);
  for (std::size_t t = 0; t < y.size(); ++t)
    y[t] = std::exp(3.0 + 0.01 * double(t) + 0.3 * std::sin(2 * kPi * double(t) / 12) + g(rng));
  auto with = trained(y, 192, true);
  auto without = trained(y, 192, false);
  ASSERT_TRUE(with->is_initialized());
  EXPECT_TRUE(with->parameters().box_cox);
  EXPECT_LT(with->parameters().lambda, 0.5);
  EXPECT_FALSE(without->parameters().box_cox);
  double err_with = 0, err_without = 0;
  for (int h = 1; h <= 24; ++h) {
    err_with += std::fabs(with->forecast_ahead(h) - y[191 + h]) / y[191 + h];
    err_without += std::fabs(without->forecast_ahead(h) - y[191 + h]) / y[191 + h];
  }
  EXPECT_LT(err_with / 24, 0.05);
  EXPECT_LE(err_with, err_without * 1.05);
}

TEST(Bats, BoxCoxIsLeftOutForNonPositiveValues) {
  std::vector<double> y = seasonal_trend(120, 0.5);
  y[30] = -1.0;
  auto m = trained(y, 120, true);
  ASSERT_TRUE(m->is_initialized());
  EXPECT_FALSE(m->parameters().box_cox);
}

TEST(Bats, ArmaErrorsAreFoundForAutocorrelatedNoise) {
  std::mt19937 rng(5);
  std::normal_distribution<double> g(0, 1);
  std::vector<double> y(600);
  double d = 0;
  for (std::size_t t = 0; t < y.size(); ++t) {
    d = 0.8 * d + g(rng);
    y[t] = 100 + 10 * std::sin(2 * kPi * double(t) / 12) + d;
  }
  auto m = trained(y, 600);
  ASSERT_TRUE(m->is_initialized());
  const BatsParameters& p = m->parameters();
  ASSERT_GE(p.ar.size() + p.ma.size(), 1u);
  // The ARMA part decays: long-range forecasts settle on level + season.
  EXPECT_TRUE(std::isfinite(m->forecast_ahead(1000000)));
  // multi-step forecasts run the ARMA recursion: a missing value moves the state
  // exactly as the forecast assumed
  const double f3 = m->forecast_ahead(3), f10 = m->forecast_ahead(10);
  m->update(600, std::nan(""));
  EXPECT_NEAR(m->forecast_ahead(2), f3, 1e-9 * std::fabs(f3));
  EXPECT_NEAR(m->forecast_ahead(9), f10, 1e-9 * std::fabs(f10));
}

TEST(Bats, LearnsFromTheWholeFirstBatch) {
  const std::vector<double> y = seasonal_trend(200, 0.5);
  Bats small(BatsConfig{10, false});  // needs 10 observations
  Bats automatic(BatsConfig{0, false});
  feed(small, y, 0, 200);
  feed(automatic, y, 0, 200);
  ASSERT_TRUE(small.is_initialized());
  for (int h = 1; h <= 12; ++h)
    EXPECT_DOUBLE_EQ(small.forecast_ahead(h), automatic.forecast_ahead(h));
}

TEST(Bats, WaitsForTheTrainingSizeAcrossUpdates) {
  const std::vector<double> y = seasonal_trend(100, 0.5);
  Bats m(BatsConfig{60, false});
  feed(m, y, 0, 30);
  EXPECT_FALSE(m.is_initialized());
  EXPECT_TRUE(std::isnan(m.forecast_ahead(1)));
  feed(m, y, 30, 59);
  EXPECT_FALSE(m.is_initialized());
  feed(m, y, 59, 60);
  EXPECT_TRUE(m.is_initialized());
  // automatic size is the first update's size, never below 8
  Bats a(BatsConfig{-1, false});
  feed(a, y, 0, 5);
  EXPECT_EQ(a.training_size(), 8);
  EXPECT_FALSE(a.is_initialized());
  feed(a, y, 5, 8);
  EXPECT_TRUE(a.is_initialized());
}

TEST(Bats, MissingValueAdvancesByTheForecast) {
  const std::vector<double> y = seasonal_trend(200, 0.5);
  auto m = trained(y, 200);
  const double one_ahead = m->forecast_ahead(1);
  const double two_ahead = m->forecast_ahead(2);
  const double three_ahead = m->forecast_ahead(3);
  m->update(200, std::nan(""));
  EXPECT_NEAR(m->forecast_ahead(1), two_ahead, 1e-9 * std::fabs(two_ahead));
  EXPECT_NEAR(m->forecast_ahead(2), three_ahead, 1e-9 * std::fabs(three_ahead));
  // the prediction made for the missing observation
  EXPECT_DOUBLE_EQ(m->forecast_ahead(0), one_ahead);
}

TEST(Bats, ModelBytesRoundTripAndStaySmall) {
  const std::vector<double> y = seasonal_trend(2400, 0.5);
  auto a = trained(y, 300);
  auto b = trained(y, 2000);
  const std::string bytes = a->serialise();
  auto back = deserialise_model(bytes);
  ASSERT_EQ(back->kind(), ModelKind::Bats);
  for (int h : {1, 5, 30}) EXPECT_DOUBLE_EQ(back->forecast_ahead(h), a->forecast_ahead(h));
  feed(*a, y, 300, 320);
  feed(*back, y, 300, 320);
  for (int h : {0, 1, 7}) EXPECT_DOUBLE_EQ(back->forecast_ahead(h), a->forecast_ahead(h));
  // the state is the model, not the training history
  EXPECT_LT(b->serialise().size(), 1000u);
  // an untrained model keeps its buffer through the bytes
  Bats u(BatsConfig{50, true});
  feed(u, y, 0, 20);
  auto ub = deserialise_model(u.serialise());
  feed(u, y, 20, 60);
  feed(*ub, y, 20, 60);
  EXPECT_DOUBLE_EQ(ub->forecast_ahead(3), u.forecast_ahead(3));
}

namespace {
// Replaces the first occurrence of the 8 bytes of `from` in the payload by `to` and
// re-wraps the payload with a valid envelope.
std::string patch_double(const std::string& bytes, double from, double to) {
  std::string payload =
      bytes.substr(kEnvelopeHeader, bytes.size() - kEnvelopeHeader - kEnvelopeTrailer);
  char a[8], b[8];
  std::memcpy(a, &from, 8);
  std::memcpy(b, &to, 8);
  std::size_t at = payload.find(std::string(a, 8));
  if (at == std::string::npos) throw std::logic_error("value not in payload");
  payload.replace(at, 8, std::string(b, 8));
  return wrap_payload(static_cast<std::uint16_t>(ModelKind::Bats), payload);
}
}  // namespace

TEST(Bats, CorruptBytesAreRefused) {
  const std::vector<double> y = seasonal_trend(200, 0.5);
  auto m = trained(y, 200);
  const std::string good = m->serialise();
  // every truncation and every single flipped bit of a few bytes
  for (std::size_t cut = 0; cut < good.size(); cut += 7)
    EXPECT_THROW(deserialise_model(good.substr(0, cut)), std::invalid_argument);
  for (std::size_t i = 0; i < good.size(); i += 5) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x10);
    EXPECT_THROW(deserialise_model(bad), std::invalid_argument);
  }
  // well-formed envelopes around values out of range
  const BatsParameters& p = m->parameters();
  EXPECT_THROW(deserialise_model(patch_double(good, p.alpha, 2.5)), std::invalid_argument);
  // inside the search box but a model that never forgets its initial state
  BatsParameters q = p;
  q.alpha = 1.99;
  q.gamma.assign(q.gamma.size(), 0.9);
  ASSERT_FALSE(detail::forgets_initial_state(q));
  std::string g2 = patch_double(good, p.alpha, q.alpha);
  for (double g : p.gamma) g2 = patch_double(g2, g, 0.9);
  EXPECT_THROW(deserialise_model(g2), std::invalid_argument);
  EXPECT_THROW(deserialise_model(patch_double(good, p.alpha, std::nan(""))), std::invalid_argument);
  EXPECT_THROW(deserialise_model(patch_double(good, p.phi, 1.2)), std::invalid_argument);
  // an extra byte after the fields
  std::string payload =
      good.substr(kEnvelopeHeader, good.size() - kEnvelopeHeader - kEnvelopeTrailer) + "x";
  EXPECT_THROW(
      deserialise_model(wrap_payload(static_cast<std::uint16_t>(ModelKind::Bats), payload)),
      std::invalid_argument);
}

TEST(Bats, ResetForgetsAndRetrains) {
  const std::vector<double> y = seasonal_trend(200, 0.5);
  auto m = trained(y, 200);
  const double f = m->forecast_ahead(3);
  m->reset();
  EXPECT_FALSE(m->is_initialized());
  EXPECT_EQ(m->last_time_updated(), -1);
  feed(*m, y, 0, 200);
  EXPECT_DOUBLE_EQ(m->forecast_ahead(3), f);
}

namespace {
// Spectral radius of the discount matrix D = F - g w' of the model in its shift form,
// leaving out the one unit eigenvalue per season (level and seasonal mean).
double discount_radius_without_season_units(const BatsParameters& p) {
  const Eigen::Index nb = p.trend ? 1 : 0;
  Eigen::Index ks = 1 + nb;
  for (int m : p.seasons) ks += m;
  const Eigen::Index np = static_cast<Eigen::Index>(p.ar.size()),
                     nq = static_cast<Eigen::Index>(p.ma.size());
  const Eigen::Index dim = ks + np + nq, d0 = ks, e0 = ks + np;
  Eigen::MatrixXd F = Eigen::MatrixXd::Zero(dim, dim);
  Eigen::VectorXd g = Eigen::VectorXd::Zero(dim), w = Eigen::VectorXd::Zero(dim);
  auto arma_into = [&](Eigen::Index row, double scale) {
    for (Eigen::Index k = 0; k < np; ++k)
      F(row, d0 + k) += scale * p.ar[static_cast<std::size_t>(k)];
    for (Eigen::Index k = 0; k < nq; ++k)
      F(row, e0 + k) += scale * p.ma[static_cast<std::size_t>(k)];
  };
  w(0) = 1;
  F(0, 0) = 1;
  g(0) = p.alpha;
  arma_into(0, p.alpha);
  if (p.trend) {
    w(1) = p.phi;
    F(0, 1) = p.phi;
    F(1, 1) = p.phi;
    g(1) = p.beta;
    arma_into(1, p.beta);
  }
  Eigen::Index o = 1 + nb;
  for (std::size_t i = 0; i < p.seasons.size(); ++i) {
    const Eigen::Index m = p.seasons[i];
    w(o + m - 1) = 1;
    F(o, o + m - 1) = 1;
    g(o) = p.gamma[i];
    arma_into(o, p.gamma[i]);
    for (Eigen::Index j = 1; j < m; ++j) F(o + j, o + j - 1) = 1;
    o += m;
  }
  for (Eigen::Index k = 0; k < np; ++k) w(d0 + k) = p.ar[static_cast<std::size_t>(k)];
  for (Eigen::Index k = 0; k < nq; ++k) w(e0 + k) = p.ma[static_cast<std::size_t>(k)];
  if (np) {
    arma_into(d0, 1.0);
    g(d0) = 1;
    for (Eigen::Index k = 1; k < np; ++k) F(d0 + k, d0 + k - 1) = 1;
  }
  if (nq) {
    g(e0) = 1;
    for (Eigen::Index k = 1; k < nq; ++k) F(e0 + k, e0 + k - 1) = 1;
  }
  Eigen::MatrixXd D = F - g * w.transpose();
  Eigen::VectorXcd ev = Eigen::EigenSolver<Eigen::MatrixXd>(D, false).eigenvalues();
  std::vector<std::complex<double>> v(ev.data(), ev.data() + ev.size());
  for (std::size_t i = 0; i < p.seasons.size(); ++i) {
    auto it = std::min_element(
        v.begin(), v.end(), [](auto a, auto b) { return std::abs(a - 1.0) < std::abs(b - 1.0); });
    v.erase(it);
  }
  double r = 0;
  for (auto z : v) r = std::max(r, std::abs(z));
  return r;
}
}  // namespace

TEST(Bats, ForgettingTheInitialStateMatchesTheDiscountMatrix) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(0, 1);
  const std::vector<std::vector<int>> season_sets{{}, {4}, {7}, {3, 5}};
  int decided = 0, admissible = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    BatsParameters p;
    p.seasons = season_sets[static_cast<std::size_t>(trial) % season_sets.size()];
    const int form = (trial / 4) % 3;
    p.trend = form > 0;
    p.damped = form == 2;
    p.phi = p.damped ? 0.8 + 0.18 * u(rng) : 1.0;
    p.alpha = 2.0 * u(rng);
    p.beta = p.trend ? -1.0 + 2.0 * u(rng) : 0.0;
    for (std::size_t i = 0; i < p.seasons.size(); ++i) p.gamma.push_back(-1.0 + 2.0 * u(rng));
    if (trial % 5 == 0) p.ar = {0.9 * (2 * u(rng) - 1)};
    if (trial % 7 == 0) p.ma = {0.9 * (2 * u(rng) - 1)};
    const double r = discount_radius_without_season_units(p);
    if (std::fabs(r - 1.0) < 1e-3) continue;  // too close to call numerically
    ++decided;
    admissible += r < 1.0;
    EXPECT_EQ(detail::forgets_initial_state(p), r < 1.0) << "trial " << trial << " radius " << r;
  }
  EXPECT_GT(decided, 2500);
  EXPECT_GT(admissible, 200);  // both answers are exercised
  EXPECT_LT(admissible, decided - 200);
  // the boundary of the local level model is alpha = 2
  BatsParameters level;
  level.alpha = 1.95;
  EXPECT_TRUE(detail::forgets_initial_state(level));
  level.alpha = 2.05;
  EXPECT_FALSE(detail::forgets_initial_state(level));
}

TEST(Bats, BoxCoxStaysAccurateForLambdaNearZero) {
  for (double y : {0.01, 1.0, 350.0, 1e6}) {
    EXPECT_NEAR(detail::box_cox(y, 1e-14), std::log(y), 1e-9 * (1 + std::fabs(std::log(y))));
    EXPECT_DOUBLE_EQ(detail::box_cox(y, 0.0), std::log(y));
    for (double lambda : {0.0, 1e-14, 1e-7, 0.3, 1.0})
      EXPECT_NEAR(detail::inv_box_cox(detail::box_cox(y, lambda), lambda), y, 1e-9 * y);
  }
  // distinct inputs stay distinct (no cancellation to a few values)
  EXPECT_LT(detail::box_cox(350.0, 1e-15), detail::box_cox(351.0, 1e-15));
  EXPECT_EQ(detail::inv_box_cox(-2.0, 0.5), 0.0);  // below the range of the transform
}

TEST(Bats, SmoothingBeyondTheClassicalRegionIsFound) {
  // level model with alpha 1.3 and a fixed season: the level overshoots each error
  std::mt19937 rng(21);
  std::normal_distribution<double> g(0, 1);
  std::vector<double> y;
  double level = 50;
  for (int t = 0; t < 600; ++t) {
    const double e = g(rng);
    y.push_back(level + 8 * std::sin(2 * kPi * t / 12) + e);
    level += 1.3 * e;
  }
  auto m = trained(y, 600);
  ASSERT_TRUE(m->is_initialized());
  EXPECT_GT(m->parameters().alpha, 1.1);
  EXPECT_TRUE(detail::forgets_initial_state(m->parameters()));
}

TEST(Bats, NoisyFirstCyclesDoNotMakeTheSeasonAdaptive) {
  // a fixed season whose first two cycles carry extra noise: read off those cycles, the
  // initial seasonal state is off and a search from it raises gamma to correct it
  std::mt19937 rng(4);
  std::normal_distribution<double> g(0, 1);
  std::vector<double> y(384);
  auto shape = [](std::size_t t) {
    return 8 * std::sin(2 * kPi * double(t) / 12) + 3 * std::cos(4 * kPi * double(t) / 12);
  };
  for (std::size_t t = 0; t < y.size(); ++t)
    y[t] = 100 + shape(t) + g(rng) + (t < 24 ? 6 * g(rng) : 0.0);
  auto m = trained(y, 360);
  ASSERT_TRUE(m->is_initialized());
  ASSERT_EQ(m->parameters().seasons, std::vector<int>{12});
  EXPECT_LT(std::fabs(m->parameters().gamma[0]), 0.05);
  double worst = 0;
  for (int h = 1; h <= 24; ++h)
    worst = std::max(worst, std::fabs(m->forecast_ahead(h) - (100 + shape(359 + h))));
  EXPECT_LT(worst, 1.5);
}

TEST(Bats, SeasonalParameterLeavesTheSaddleOfARealSeries) {
  // Monthly index of electrical equipment orders (257 months). From the regression
  // initial state the alternation of state and parameters stops at gamma = 0, a saddle
  // of the likelihood with the state solved for the parameters (AICc about 565, made
  // up for by ARMA(2, 2) errors with nearly cancelling roots); the seasonal parameter
  // moves off it.
  const std::vector<double> y{
      66.19,  65.15,  74.48,  71.26,  67.63,  76.85,  68.62,  67.41,  90.18,  72.7,   77.97,
      85.59,  68.06,  66.8,   77.88,  71.83,  69.73,  77.8,   70.26,  67.46,  92.5,   80.25,
      82.81,  89.13,  71.03,  70.3,   83.68,  77.18,  72.83,  86.88,  78.67,  76.71,  98.31,
      88.06,  93.12,  94.41,  76.69,  79.21,  92.74,  83.34,  82.08,  90.26,  83.15,  78.03,
      102.73, 91.92,  91.33,  95.27,  85.21,  80.58,  99.85,  87.12,  83.33,  100.38, 91.13,
      86.71,  112.68, 102.72, 103.37, 115.76, 97.69,  96.63,  114,    105.66, 102.84, 117.98,
      108.66, 97.79,  131.65, 123.06, 126.82, 128.08, 107.71, 106.85, 127.59, 109.88, 106.02,
      121.84, 107.75, 93.25,  121.47, 111.06, 114.99, 116.33, 97.58,  97.33,  117.34, 101.43,
      97.56,  112.38, 98.4,   86.65,  116.4,  108.53, 112.88, 112.56, 93.65,  92.9,   108.07,
      94.53,  92.38,  105.12, 98.2,   83.63,  112.8,  107.93, 112.78, 113.82, 95.34,  94.52,
      110.97, 99.25,  97.58,  112.82, 102.9,  86.84,  115.9,  112.59, 113.71, 115.59, 101.28,
      95.53,  114.22, 100.99, 97.65,  114.36, 104.38, 89.33,  122.23, 112.84, 121.37, 120.25,
      105.1,  103.54, 123.16, 109.07, 109.89, 125.52, 113.67, 97.66,  133.79, 124.07, 130.19,
      131.12, 110.17, 109.52, 130.82, 113.21, 113.85, 131.49, 119.74, 102.29, 133.88, 127.19,
      133.39, 134.14, 115.79, 114.07, 130.05, 118.76, 114.88, 129.24, 118.54, 100.6,  132.86,
      124.22, 125.03, 120.34, 87.05,  84.31,  99.01,  86.54,  84.3,   96.67,  87.68,  74.9,
      99.16,  95.36,  101.02, 104.6,  83.35,  85.79,  102.24, 91.65,  94.78,  107.24, 99.29,
      87.43,  111.55, 108.97, 114.45, 113.25, 94.27,  98.19,  113.95, 99.35,  100.32, 111.24,
      104.05, 91.87,  113,    106.44, 111.47, 113.53, 90.55,  93.5,   108.49, 95.16,  97.78,
      110.19, 100.34, 87.88,  107.78, 102,    103.97, 106.33, 87.09,  89.55,  106.49, 92.02,
      92.74,  105.7,  95.99,  84.26,  106.43, 101.27, 103.1,  105.67, 86.99,  91.62,  104.65,
      92.71,  91.51,  104.7,  98.86,  85.92,  106.46, 101.72, 104.51, 107.45, 89.89,  93.82,
      109.12, 97.19,  97.35,  109.99, 102.13, 89.56,  111.03, 106.06, 108.1,  111.03, 92.73,
      95.49,  110.57, 97.05,  97.86,
  };
  ASSERT_EQ(y.size(), 257u);
  const std::size_t n = y.size() - 12;
  auto m = trained(y, n, true);
  ASSERT_TRUE(m->is_initialized());
  const BatsParameters& p = m->parameters();
  ASSERT_EQ(p.seasons, std::vector<int>{12});
  EXPECT_GT(std::fabs(p.gamma[0]), 0.1);
  EXPECT_LT(p.aic, 545.0);
  double smape = 0;
  for (int h = 1; h <= 12; ++h) {
    const double f = m->forecast_ahead(h), a = y[n + static_cast<std::size_t>(h) - 1];
    smape += 2 * std::fabs(f - a) / (std::fabs(f) + std::fabs(a)) / 12;
  }
  EXPECT_LT(100 * smape, 2.5);  // the seasonal naive forecast: 2.85
}

// The quick fit (the dynamic selection's candidate) fits the season it is given alone,
// with no trend or a damped one and without ARMA errors; on a season without trend it
// forecasts nearly as well as the full fit (on a steady trend the selection's
// Holt-Winters candidate is the undamped one).
TEST(Bats, QuickFitKeepsTheGivenSeasonAndForecastsNearTheFullFit) {
  for (unsigned seed : {7u, 8u, 9u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    BatsConfig c;
    c.quick = true;
    c.season = 12;
    Bats trend(c);
    feed(trend, seasonal_trend(228, 1.5, seed), 0, 204);
    ASSERT_TRUE(trend.is_initialized());
    EXPECT_EQ(trend.parameters().seasons, std::vector<int>{12});
    EXPECT_TRUE(trend.parameters().trend && trend.parameters().damped);
    EXPECT_TRUE(trend.parameters().ar.empty() && trend.parameters().ma.empty());

    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0, 1.5);
    std::vector<double> y(228);
    for (std::size_t t = 0; t < y.size(); ++t)
      y[t] = 50 + 8 * std::sin(2 * kPi * double(t) / 12) + 3 * std::cos(4 * kPi * double(t) / 12) +
             g(rng);
    Bats quick(c);
    feed(quick, y, 0, 204);
    ASSERT_TRUE(quick.is_initialized());
    EXPECT_EQ(quick.parameters().seasons, std::vector<int>{12});
    EXPECT_TRUE(!quick.parameters().trend || quick.parameters().damped);
    auto full = trained(y, 204);
    double quick_error = 0, full_error = 0;
    for (int h = 1; h <= 24; ++h) {
      const double truth = y[static_cast<std::size_t>(203 + h)];
      quick_error += std::fabs(quick.forecast_ahead(h) - truth);
      full_error += std::fabs(full->forecast_ahead(h) - truth);
    }
    EXPECT_LT(quick_error, 1.1 * full_error);
    // a season that does not fit twice, or none: no season
    for (int season : {0, 1, 150}) {
      c.season = season;
      Bats none(c);
      feed(none, y, 0, 204);
      ASSERT_TRUE(none.is_initialized());
      EXPECT_TRUE(none.parameters().seasons.empty()) << season;
    }
    c.season = 12;
  }
}

TEST(Bats, ForecastResponseIsBoundedBeyondTheClassicalRegion) {
  // psi_h = alpha + h beta for a trend without ARMA errors: within 1 + h for Holt's
  // steepest classical gains and for a level gain up to 2, not for alpha 1.5 with beta 1
  BatsParameters p;
  p.trend = true;
  p.alpha = 1.0;
  p.beta = 1.0;
  EXPECT_TRUE(detail::bounded_response(p));
  p.alpha = 1.4;  // psi_1 = 2.4
  EXPECT_FALSE(detail::bounded_response(p));
  EXPECT_TRUE(detail::forgets_initial_state(p));
  BatsParameters level;
  level.alpha = 1.9;
  EXPECT_TRUE(detail::bounded_response(level));
  // AR errors near a unit root under a plain level act as a trend: psi_h about h
  level.alpha = 1.0;
  level.ar = {0.98};
  EXPECT_TRUE(detail::bounded_response(level));
  // under a trend they make psi grow quadratically
  p.alpha = 1.0;
  p.beta = 0.2;
  p.ar = {0.98};
  EXPECT_FALSE(detail::bounded_response(p));
  // the fit on the log of an exact line kept these gains: one error then moves the
  // forecast by 3.4, 6.6, 10.3, ... 53 at step 12, with an eigenvalue at -0.99999
  p.alpha = 1.51652;
  p.beta = 1.0;
  p.damped = true;
  p.phi = 0.936;
  p.ar = {0.98, -0.0883};
  EXPECT_TRUE(detail::forgets_initial_state(p));
  EXPECT_FALSE(detail::bounded_response(p));
}

TEST(Bats, SmoothLineThenNoisyObservationsForecastsNearThem) {
  // ln(4 + t / 2), 60 points (the statistical forecaster's scale for 2 + t / 2), then
  // six observations with noise: the fit kept the gains above, and its forecasts after
  // them curved away (44, 57, 77, ... 219 on the scale of 2 + t / 2 for rows near 33, or
  // down to 0). Now they stay within a factor 2 of the last row and go on in about a
  // straight line on the scale the model trains on.
  std::vector<double> z(60);
  for (std::size_t t = 0; t < z.size(); ++t) z[t] = std::log(4 + 0.5 * double(t));
  for (unsigned seed = 0; seed < 5; ++seed) {
    Bats m(BatsConfig{60, false});
    feed(m, z, 0, z.size());
    ASSERT_TRUE(m.is_initialized());
    EXPECT_TRUE(detail::bounded_response(m.parameters()));
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0, 1);
    double last = 0;
    for (int k = 0; k < 6; ++k) m.update(60 + k, last = std::log(4 + 0.5 * (60 + k) + g(rng)));
    std::vector<double> f{last};
    for (int h = 1; h <= 6; ++h) f.push_back(m.forecast_ahead(h));
    for (int h = 1; h <= 6; ++h) {
      EXPECT_LT(std::fabs(f[h] - last), std::log(2.0)) << "seed " << seed << " step " << h;
      if (h >= 2) {
        EXPECT_LT(std::fabs(f[h] - 2 * f[h - 1] + f[h - 2]), 0.01)
            << "seed " << seed << " step " << h;
      }
    }
  }
}

#include "envelope_series.hpp"

TEST(Bats, FitsStayWithinTheWidenedRangeOfTheValuesSeen) {
  // exact series with an outlier, a line with a final jump, a late step; on the values
  // and on their logarithm (the statistical forecaster's scale)
  for (envelope::Kind kind : envelope::kKinds)
    for (bool log : {false, true})
      for (std::uint64_t seed = 0; seed < 40; ++seed) {
        const envelope::Case c = envelope::make(kind, seed, log);
        for (bool quick : {false, true}) {
          BatsConfig config;
          config.training_sample_size = static_cast<std::int64_t>(c.train.size());
          config.quick = quick;
          Bats m(config);
          const std::string bad = envelope::judge(m, c, 12);
          EXPECT_EQ(bad, "") << envelope::name(kind) << (log ? " log" : "") << " seed " << seed
                             << (quick ? " quick" : "") << " n " << c.train.size();
          // (the classical region is within the bound too)
          if (m.is_initialized()) {
            EXPECT_TRUE(detail::bounded_response(m.parameters()));
          }
        }
      }
}

#include "../../src/engine/bats_fit.hpp"

namespace {
// Error responses with no data (every value 0) from an initial state: the columns of the
// least-squares problem of the initial state, negated.
std::vector<double> response(const bats_fit::Par& p, const bats_fit::X0& x0, std::size_t n) {
  bats_fit::Filter f;
  f.load(x0);
  std::vector<double> out(n);
  for (std::size_t t = 0; t < n; ++t) {
    double e;
    bats_fit::filter_step(f, p, 0.0, e);
    out[t] = -e;
  }
  return out;
}
}  // namespace

TEST(Bats, LongSeasonStateSolveMatchesTheDenseLeastSquares) {
  const std::size_t m = 60, n = 400;
  std::mt19937 rng(3);
  std::normal_distribution<double> g(0, 1);
  for (bool trend : {false, true}) {
    bats_fit::Par p;
    p.alpha = 0.3;
    p.beta = trend ? 0.05 : 0.0;
    p.phi = trend ? 0.95 : 1.0;
    p.gamma = {0.1};
    p.ar = {0.4};
    bats_fit::X0 zero;
    zero.seasonal.assign(1, std::vector<double>(m, 0.0));
    // every seasonal column is the first one delayed, bit for bit
    bats_fit::X0 unit = zero;
    unit.seasonal[0][0] = 1;
    const std::vector<double> a = response(p, unit, n);
    for (std::size_t j : {std::size_t{1}, std::size_t{17}, m - 1}) {
      bats_fit::X0 u = zero;
      u.seasonal[0][j] = 1;
      const std::vector<double> col = response(p, u, n);
      for (std::size_t t = 0; t < n; ++t)
        ASSERT_EQ(col[t], t < j ? 0.0 : a[t - j]) << "index " << j << " step " << t;
    }
    bats_fit::X0 ut = zero;
    ut.trend = 1;
    const std::vector<double> b = response(p, ut, n);
    // the dense problem without the level's column
    const Eigen::Index k = static_cast<Eigen::Index>(m) + (trend ? 1 : 0);
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n), k);
    for (std::size_t t = 0; t < n; ++t) {
      if (trend) A(static_cast<Eigen::Index>(t), 0) = b[t];
      for (std::size_t j = 0; j <= std::min(t, m - 1); ++j)
        A(static_cast<Eigen::Index>(t), static_cast<Eigen::Index>(j) + (trend ? 1 : 0)) = a[t - j];
    }
    std::vector<double> r(n);
    for (double& v : r) v = g(rng);
    const Eigen::VectorXd dense =
        A.colPivHouseholderQr().solve(Eigen::Map<const Eigen::VectorXd>(r.data(), Eigen::Index(n)));
    SeasonStateSolver s;
    ASSERT_TRUE(s.build(a, trend ? &b : nullptr, m));
    Eigen::VectorXd x;
    ASSERT_TRUE(s.solve(r, x));
    ASSERT_EQ(x.size(), dense.size());
    EXPECT_LT((x - dense).norm(), 1e-9 * (1 + dense.norm())) << "trend " << trend;
  }
  // too short for the season twice: left to the dense solve
  SeasonStateSolver s;
  EXPECT_FALSE(s.build(std::vector<double>(100, 1.0), nullptr, 60));
}

namespace {
// The coefficients a of 1 - a_1 B - ... - a_k B^k for the product of the factors 1 - c B^d
// given as (c, d).
std::vector<double> ar_of_product(const std::vector<std::pair<double, std::size_t>>& factors) {
  std::vector<double> poly{1.0};
  for (const auto& [c, d] : factors) {
    std::vector<double> next(poly.size() + d, 0.0);
    for (std::size_t i = 0; i < poly.size(); ++i) {
      next[i] += poly[i];
      next[i + d] -= c * poly[i];
    }
    poly.swap(next);
  }
  std::vector<double> a(poly.size() - 1);
  for (std::size_t k = 1; k < poly.size(); ++k) a[k - 1] = -poly[k];
  return a;
}
}  // namespace

// The step-down test on polynomials of a season's degree (of the shape admissible() builds:
// a few low terms and a few near B^m), whose answer is known from their factors: every
// root of 1 - c B^d lies on the circle of radius |c|^(-1/d), outside the unit circle when
// |c| < 1.
TEST(Bats, StationarityOfLongPolynomialsFollowsTheirFactors) {
  std::mt19937 rng(21);
  std::uniform_real_distribution<double> inside(0.3, 0.98), outside(1.02, 1.5), sign(-1, 1);
  int stable = 0, trials = 0;
  for (const std::size_t m : {std::size_t{12}, std::size_t{48}, std::size_t{60}, std::size_t{97},
                              std::size_t{216}, std::size_t{1113}}) {
    for (int trial = 0; trial < 60; ++trial) {
      const int broken = trial % 4;  // 0: none, 1: the seasonal factor, 2: the first, 3: the second
      const auto coefficient = [&](bool out) {
        return (sign(rng) < 0 ? -1.0 : 1.0) * (out ? outside(rng) : inside(rng));
      };
      const std::vector<std::pair<double, std::size_t>> factors{{coefficient(broken == 2), 1},
                                                                {coefficient(broken == 3), 1},
                                                                {coefficient(broken == 1), m}};
      const std::vector<double> a =
          ar_of_product(trial % 3 == 0 ? std::vector(factors.begin() + 1, factors.end()) : factors);
      const bool expected = broken == 0 || (trial % 3 == 0 && broken == 2);
      EXPECT_EQ(bats_fit::stationary(a), expected) << "season " << m << ", trial " << trial;
      stable += expected;
      ++trials;
    }
  }
  EXPECT_GT(stable, trials / 5);  // both answers are exercised
}
