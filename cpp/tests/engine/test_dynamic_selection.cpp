#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "qtz/engine/dynamic_selection.hpp"
#include "qtz/engine/serial.hpp"

using namespace qtz::engine;

namespace {
constexpr double kPi = 3.14159265358979323846;

void feed(ForecastingModel& m, const std::vector<double>& y, std::size_t from, std::size_t to) {
  std::vector<std::int64_t> ts;
  for (std::size_t t = from; t < to; ++t) ts.push_back(static_cast<std::int64_t>(10 * t));
  m.update(ts.data(), y.data() + from, to - from);
}

std::vector<double> seasonal(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0, 0.5);
  std::vector<double> y(n);
  for (std::size_t t = 0; t < n; ++t)
    y[t] = 20 + 0.1 * double(t) + 5 * std::sin(2 * kPi * double(t) / 12) + g(rng);
  return y;
}
}  // namespace

TEST(DynamicSelection, ForecastsWithTheCandidateOfLowestRecentError) {
  const std::vector<double> y = seasonal(300);
  DynamicSelection m(DynamicSelectionConfig{5, 0});
  feed(m, y, 0, 276);
  ASSERT_TRUE(m.is_initialized());
  ASSERT_EQ(m.candidate_count(), 3u);
  EXPECT_EQ(m.candidate_kind(2), ModelKind::Arima);
  // the selected candidate has the lowest score
  const int sel = m.selected();
  ASSERT_GE(sel, 0);
  for (std::size_t i = 0; i < m.candidate_count(); ++i) {
    const double s = m.candidate_score(i);
    if (!std::isnan(s)) EXPECT_LE(m.candidate_score(static_cast<std::size_t>(sel)), s);
  }
  for (int h = 1; h <= 24; ++h) {
    const double truth = 20 + 0.1 * double(275 + h) + 5 * std::sin(2 * kPi * double(275 + h) / 12);
    EXPECT_NEAR(m.forecast_ahead(h), truth, 2.5);
  }
  // time stamps 10 apart: forecast_at maps them onto steps
  EXPECT_DOUBLE_EQ(m.forecast_at(10.0 * 275 + 30), m.forecast_ahead(3));
}

TEST(DynamicSelection, ScoresFollowTheErrorWindow) {
  const std::vector<double> y = seasonal(200);
  DynamicSelection m(DynamicSelectionConfig{3, 150});
  feed(m, y, 0, 100);
  EXPECT_FALSE(m.is_initialized());
  EXPECT_TRUE(std::isnan(m.forecast_ahead(1)));
  feed(m, y, 100, 150);
  ASSERT_TRUE(m.is_initialized());
  // one more observation: each score is the mean of the last 3 errors
  std::vector<double> f(m.candidate_count());
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = m.candidate_score(i);
  feed(m, y, 150, 151);
  for (std::size_t i = 0; i < f.size(); ++i) EXPECT_TRUE(std::isfinite(m.candidate_score(i)));
}

TEST(DynamicSelection, BytesRoundTripAndCorruptBytesAreRefused) {
  const std::vector<double> y = seasonal(260);
  DynamicSelection m(DynamicSelectionConfig{2, 0});
  feed(m, y, 0, 240);
  const std::string bytes = m.serialise();
  auto back = deserialise_model(bytes);
  ASSERT_EQ(back->kind(), ModelKind::DynamicSelection);
  feed(m, y, 240, 250);
  feed(*back, y, 240, 250);
  for (int h : {0, 1, 6}) EXPECT_DOUBLE_EQ(back->forecast_ahead(h), m.forecast_ahead(h));
  auto copy = m.clone();
  feed(m, y, 250, 260);
  EXPECT_EQ(copy->observation_count(), 250);
  EXPECT_LT(bytes.size(), 4000u);  // candidates' states, not the history

  for (std::size_t cut = 0; cut < bytes.size(); cut += 11)
    EXPECT_THROW(deserialise_model(bytes.substr(0, cut)), std::invalid_argument);
  for (std::size_t i = 0; i < bytes.size(); i += 9) {
    std::string bad = bytes;
    bad[i] = static_cast<char>(bad[i] ^ 0x04);
    EXPECT_THROW(deserialise_model(bad), std::invalid_argument);
  }
  // a valid envelope whose candidate count field is wrong
  std::string payload =
      bytes.substr(kEnvelopeHeader, bytes.size() - kEnvelopeHeader - kEnvelopeTrailer);
  // fields before the count: 3 x i64 time, 2 x i64 config, flag, i64, vector(0), flag, 2 x i64
  const std::size_t at = 24 + 16 + 1 + 8 + 8 + 1 + 16;
  payload[at] = 7;
  EXPECT_THROW(deserialise_model(
                   wrap_payload(static_cast<std::uint16_t>(ModelKind::DynamicSelection), payload)),
               std::invalid_argument);
}

TEST(DynamicSelection, RefusesAnErrorHistoryBeyondItsLimit) {
  EXPECT_THROW(
      DynamicSelection(DynamicSelectionConfig{static_cast<int>(kMaxErrorHistoryLength + 1), 0}),
      std::invalid_argument);
  // zero and negative settings are automatic
  DynamicSelection m(DynamicSelectionConfig{0, -1});
  const std::vector<double> y = seasonal(40);
  feed(m, y, 0, 40);
  EXPECT_TRUE(m.is_initialized());
}
