#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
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
  for (std::size_t t = 0; t < n; ++t) y[t] = 50 + 0.2 * double(t) + 8 * std::sin(2 * kPi * double(t) / 12) + g(rng);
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
  for (int h = 1; h <= 12; ++h) EXPECT_DOUBLE_EQ(small.forecast_ahead(h), automatic.forecast_ahead(h));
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
  std::string payload = bytes.substr(kEnvelopeHeader, bytes.size() - kEnvelopeHeader - kEnvelopeTrailer);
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
  EXPECT_THROW(deserialise_model(patch_double(good, p.alpha, 1.5)), std::invalid_argument);
  EXPECT_THROW(deserialise_model(patch_double(good, p.alpha, std::nan(""))), std::invalid_argument);
  EXPECT_THROW(deserialise_model(patch_double(good, p.phi, 1.2)), std::invalid_argument);
  // an extra byte after the fields
  std::string payload = good.substr(kEnvelopeHeader, good.size() - kEnvelopeHeader - kEnvelopeTrailer) + "x";
  EXPECT_THROW(deserialise_model(wrap_payload(static_cast<std::uint16_t>(ModelKind::Bats), payload)),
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
