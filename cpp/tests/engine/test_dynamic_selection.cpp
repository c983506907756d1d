#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "qtz/engine/arima.hpp"
#include "qtz/engine/bats.hpp"
#include "qtz/engine/dynamic_selection.hpp"
#include "qtz/engine/holt_winters.hpp"
#include "qtz/engine/season_selector.hpp"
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
std::string from_hex(const char* hex) {
  std::string out;
  for (std::size_t i = 0; hex[i] && hex[i + 1]; i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return out;
}

// Model bytes of a started dynamic selection written before the held-out judgement
// (format version 1), its forecasts for 0..6 steps and its selected candidate.
const char* const kOldDynamicSelection =
    "51545a4d010005008e0400000000000000000000000000003b000000000000003c0000000000000002000000000000"
    "00"
    "00000000000000000132000000000000000000000000000000013c0000000000000000000000000000000300000000"
    "00"
    "0000300100000000000051545a4d010001001c0100000000000000000000000000003b000000000000003c00000000"
    "00"
    "0000010000000000000001000000000000000000000000000000000101000000000000000000000000000000000000"
    "00"
    "0000000000000000000000000000000000000000000001007b14ae47e17a843f040001280000000000000000000000"
    "00"
    "00000000000106000000000000006b97546a47ae903f000000000000f03f1de455e29f86193f000000000000f03fe9"
    "e6"
    "9a4aef114040005b64cfdbb9cb3f0600000000000000824d063199c9c13f2a8522109a9304408b12ee8c07cb044002"
    "62"
    "1ddcf811b8bf4b82d6a1413304c003580a4ffd8605c000000000000000002169d9cb82743d40167131c97dbeb43f00"
    "00"
    "0000000000000c6ccb68640c1a401400000000000000eb124aad0200000000000000c0d68bc25d9cd43fc0e2043c61"
    "1d"
    "d73f0a0100000000000051545a4d01000400f60000000000000000000000000000003b000000000000003c00000000"
    "00"
    "0000000000000000000000012800000000000000000000000000000001010000000000000006000000000000000100"
    "00"
    "000000000000f03fe29b7847a5ef6f3f279b1738bddf9a3f000000000000f03f0100000000000000407e757d921865"
    "3e"
    "000000000000000000000000000000003419d010335850c0d8c7830d6c21404020af2baae790cb3f06000000000000"
    "00"
    "c9c1e55d8f37c23f4bcf9658e5920440090902e3c9c80440370f5eeb3e35b9bf3e749226343104c029dfd10b4a8405"
    "c0"
    "000000000000000000000000000000000000000000000000d68b3457c9923d40a772cd91020000000000000080d66a"
    "be"
    "2e95db3f0090cd1204afde3fa20100000000000051545a4d010002008e0100000000000000000000000000003b0000"
    "00"
    "000000003c0000000000000001000000000000000101000000000000000000000000000000000300000000000000ff"
    "ff"
    "ffffffffffff0000000000000000030000000000000000000000000000000103000000000000000100000000000000"
    "00"
    "000000000000000100030000000000000028934abc7223c43f9839a237eae9c8bf1ec9da5b2b4ce9bf000000000000"
    "00"
    "00bbdcd81779f6c73f000000000000000095dcc9108f94db3fcc0bbc6982e544c040dd0181dfd95740030000000000"
    "00"
    "00c8d5f4702c92014014aaf9336f4e0340a5e649947fb4c13f0900000000000000000000000000f03f000000000000"
    "00"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "00"
    "0000000000000000000300000000000000000000000000f03f00000000000000000000000000000000010100000000"
    "00"
    "00009655e9460d183d400ef458ce32f43b40233d829c24073d40000000000000000006417fb6863123401400000000"
    "00"
    "00008ce5c8a0020000000000000040fa571f5c80ee3f00731867aae8b03fa5075d66";
const double kOldDynamicSelectionForecasts[] = {
    29.455120792940878, 32.495689345206429, 35.145405201168515, 35.389078956077604,
    32.912528683623606, 30.698134844403366, 30.748858991361963};
constexpr int kOldDynamicSelectionSelected = 0;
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
    if (!std::isnan(s)) {
      EXPECT_LE(m.candidate_score(static_cast<std::size_t>(sel)), s);
    }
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
  // candidates' states and at most 50 recent errors each, not the history
  EXPECT_LT(bytes.size(), 6000u);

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
  // fields before the count: 3 x i64 time, 3 x i64 config, flag, i64, vector(0), flag,
  // 2 x i64 (fed, selected), i64 (held-out length)
  ASSERT_EQ(bytes[4], char(kExtendedFormatVersion));
  const std::size_t at = 24 + 24 + 1 + 8 + 8 + 1 + 16 + 8;
  EXPECT_NO_THROW(deserialise_model(wrap_payload(
      static_cast<std::uint16_t>(ModelKind::DynamicSelection), payload, kExtendedFormatVersion)));
  payload[at] = 7;
  EXPECT_THROW(
      deserialise_model(wrap_payload(static_cast<std::uint16_t>(ModelKind::DynamicSelection),
                                     payload, kExtendedFormatVersion)),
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

// With the default history of one error, the choice must not follow whichever candidate
// was luckiest on the last step: online updates of a noisy series change it rarely.
TEST(DynamicSelection, ShortHistoryDoesNotFlipToTheLastStepsLuckiestCandidate) {
  for (unsigned seed : {3u, 4u}) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0, 2.0);
    std::vector<double> y(260);
    for (std::size_t t = 0; t < y.size(); ++t)
      y[t] = 50 + 0.05 * double(t) + 4 * std::sin(2 * kPi * double(t) / 12) + g(rng);
    DynamicSelection m(DynamicSelectionConfig{1, 0});
    feed(m, y, 0, 200);
    ASSERT_TRUE(m.is_initialized());
    int switches = 0, last = m.selected();
    for (std::size_t t = 200; t < y.size(); ++t) {
      feed(m, y, t, t + 1);
      if (m.selected() != last) ++switches;
      last = m.selected();
    }
    EXPECT_LE(switches, 8) << seed;  // a window of one error switched about 40 times here
  }
}

TEST(DynamicSelection, ModelsStoredBeforeTheHeldOutJudgementKeepLoading) {
  const std::string old = from_hex(kOldDynamicSelection);
  auto back = deserialise_model(old);
  ASSERT_EQ(back->kind(), ModelKind::DynamicSelection);
  EXPECT_EQ(dynamic_cast<DynamicSelection&>(*back).selected(), kOldDynamicSelectionSelected);
  for (int h = 0; h <= 6; ++h)
    EXPECT_NEAR(back->forecast_ahead(h), kOldDynamicSelectionForecasts[h],
                1e-12 * std::fabs(kOldDynamicSelectionForecasts[h]))
        << h;
  EXPECT_EQ(back->serialise(), old);  // still version 1, the window of L errors
  // it goes on updating and rechoosing as before
  const std::vector<double> y = seasonal(20, 5);
  for (std::size_t t = 0; t < y.size(); ++t) back->update(static_cast<std::int64_t>(60 + t), y[t]);
  EXPECT_TRUE(std::isfinite(back->forecast_ahead(1)));
}

namespace {

// Trend, a season of length m with two harmonics and noise; without season (m = 0): an
// AR(1) process around a level.
std::vector<double> simulated(std::size_t n, int m, unsigned seed, double noise = 1.0) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0, noise);
  std::vector<double> y(n);
  double ar = 0;
  for (std::size_t t = 0; t < n; ++t) {
    if (m >= 2) {
      const double phase = 2 * kPi * double(t % static_cast<std::size_t>(m)) / m;
      y[t] = 50 + 0.05 * double(t) + 8 * std::sin(phase) + 3 * std::cos(2 * phase) + g(rng);
    } else {
      ar = 0.7 * ar + g(rng);
      y[t] = 50 + 4 * ar;
    }
  }
  return y;
}

DynamicSelection started_selection(const std::vector<double>& y, int suggested = 0) {
  DynamicSelection d(DynamicSelectionConfig{1, 0, 0});
  if (suggested) d.suggest_season(suggested);
  feed(d, y, 0, y.size());
  return d;
}

// Mean absolute error of the forecasts 1..h after training on all of `train`.
double held_out_error(ForecastingModel& m, const std::vector<double>& train,
                      const std::vector<double>& test) {
  feed(m, train, 0, train.size());
  double sum = 0;
  for (std::size_t k = 0; k < test.size(); ++k)
    sum += std::fabs(test[k] - m.forecast_ahead(static_cast<std::int64_t>(k + 1)));
  return sum / double(test.size());
}

}  // namespace

// The selection trains each candidate by a lean rule (dynamic_selection.hpp); the lean
// candidates must still see the season, and the BATS one keeps its lean form.
TEST(DynamicSelection, LeanCandidatesFindTheSeasonOfSimulatedSeries) {
  struct Case {
    int m;
    std::size_t n;
  };
  for (const Case c : {Case{12, 240}, Case{4, 100}, Case{7, 140}, Case{0, 200}})
    for (unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE("season " + std::to_string(c.m) + ", seed " + std::to_string(seed));
      const DynamicSelection d = started_selection(simulated(c.n, c.m, seed));
      ASSERT_TRUE(d.is_initialized());
      const auto& hw = dynamic_cast<const HoltWinters&>(d.candidate(0));
      const auto& bats = dynamic_cast<const Bats&>(d.candidate(1));
      const auto& arima = dynamic_cast<const Arima&>(d.candidate(2));
      ASSERT_TRUE(hw.is_initialized() && bats.is_initialized() && arima.is_initialized());
      EXPECT_EQ(hw.season_length(), c.m);
      const BatsParameters& bp = bats.parameters();
      EXPECT_EQ(bp.seasons, c.m ? std::vector<int>{c.m} : std::vector<int>{});
      EXPECT_TRUE(!bp.trend || bp.damped);  // the quick fit has no undamped trend
      EXPECT_TRUE(bp.ar.empty() && bp.ma.empty());
      EXPECT_FALSE(bp.box_cox);
      ASSERT_NE(arima.fitted(), nullptr);
      if (c.m) {
        EXPECT_EQ(arima.fitted()->m, c.m);
        EXPECT_GT(arima.fitted()->P + arima.fitted()->D + arima.fitted()->Q, 0);
      } else {
        EXPECT_EQ(arima.fitted()->m, 0);
      }
    }
}

TEST(DynamicSelection, CallersSeasonReachesTheLeanCandidates) {
  // a season the data do not show: the selector finds none, the caller's one is used
  const std::vector<double> y = simulated(150, 0, 5);
  const DynamicSelection found = started_selection(y);
  EXPECT_TRUE(dynamic_cast<const Bats&>(found.candidate(1)).parameters().seasons.empty());
  const DynamicSelection given = started_selection(y, 5);
  EXPECT_EQ(dynamic_cast<const Bats&>(given.candidate(1)).parameters().seasons,
            std::vector<int>{5});
  EXPECT_EQ(dynamic_cast<const Arima&>(given.candidate(2)).config().season, 5);
  EXPECT_THROW(given.candidate(3), std::out_of_range);
  EXPECT_THROW(DynamicSelection(DynamicSelectionConfig{}).candidate(0), std::out_of_range);
}

// The lean candidates cost a fraction of the full fits; what the selection forecasts
// must stay close to what it forecasts with fully fitted candidates.
TEST(DynamicSelection, LeanSelectionForecastsAsWellAsWithFullCandidates) {
  struct Case {
    int m;
    std::size_t n;
    double noise;
  };
  double log_ratio = 0;
  int count = 0;
  for (const Case c :
       {Case{12, 156, 1.0}, Case{12, 240, 2.5}, Case{4, 100, 1.0}, Case{0, 120, 1.0}})
    for (unsigned seed : {11u, 12u, 13u}) {
      SCOPED_TRACE("season " + std::to_string(c.m) + ", seed " + std::to_string(seed));
      const std::vector<double> y = simulated(c.n, c.m, seed, c.noise);
      const std::size_t h = c.m ? static_cast<std::size_t>(c.m) : 8;
      const std::vector<double> train(y.begin(), y.end() - static_cast<std::ptrdiff_t>(h));
      const std::vector<double> test(y.end() - static_cast<std::ptrdiff_t>(h), y.end());
      DynamicSelectionConfig config{1, 0, 0};
      DynamicSelection lean(config);
      config.lean_candidates = false;
      DynamicSelection full(config);
      const double lean_error = held_out_error(lean, train, test);
      const double full_error = held_out_error(full, train, test);
      // one held-out stretch decides between near-equal candidates, either way: a
      // single case may go to a worse one, the mean over the cases must not
      EXPECT_LT(lean_error, 1.6 * full_error);
      log_ratio += std::log(lean_error / full_error);
      ++count;
    }
  EXPECT_LT(std::exp(log_ratio / count), 1.05);
}

#include "envelope_series.hpp"

TEST(DynamicSelection, ForecastsStayWithinTheWidenedRangeOfTheValuesSeen) {
  // exact series with an outlier, a line with a final jump, a late step; on the values
  // and on their logarithm (the statistical forecaster's scale)
  for (envelope::Kind kind : envelope::kKinds)
    for (bool log : {false, true})
      for (std::uint64_t seed = 0; seed < 40; ++seed) {
        const envelope::Case c = envelope::make(kind, seed, log);
        DynamicSelection d(DynamicSelectionConfig{1, static_cast<std::int64_t>(c.train.size()), 0});
        const std::string bad = envelope::judge(d, c, 12);
        EXPECT_EQ(bad, "") << envelope::name(kind) << (log ? " log" : "") << " seed " << seed
                           << " n " << c.train.size() << " selected " << d.selected();
      }
}

TEST(DynamicSelection, CandidateWhoseForecastCurvesAwayIsNotChosen) {
  // ln(4 + t / 2) with the last value raised by 10 before the logarithm: the quick ARIMA
  // candidate (2, 2, 2) has an AR root near 1 on top of its two differences and the
  // lowest held-out score; its forecast was a parabola (4.8, 7.0, 10.7, ... 31.0)
  std::vector<double> z(60);
  for (std::size_t t = 0; t < z.size(); ++t)
    z[t] = std::log(4 + 0.5 * double(t) + (t + 1 == z.size() ? 10 : 0));
  DynamicSelection d(DynamicSelectionConfig{1, 60, 0});
  feed(d, z, 0, z.size());
  ASSERT_TRUE(d.is_initialized());
  const std::size_t arima = 2;
  ASSERT_EQ(d.candidate_kind(arima), ModelKind::Arima);
  EXPECT_FALSE(d.candidate_steady(arima));
  EXPECT_FALSE(steady_response(d.candidate(arima)));
  EXPECT_NE(d.selected(), static_cast<int>(arima));
  EXPECT_TRUE(d.candidate_steady(static_cast<std::size_t>(d.selected())));
  double prev = z.back(), prev_step = 0;
  for (int h = 1; h <= 6; ++h) {
    const double f = d.forecast_ahead(h);
    if (h > 1) {
      EXPECT_NEAR(f - prev, prev_step, 0.05) << h;  // about linear
    }
    prev_step = f - prev;
    prev = f;
  }
  EXPECT_LT(d.forecast_ahead(6), 6.0);
  // read back, the choice and the judgement stay
  auto back = deserialise_model(d.serialise());
  const auto& r = static_cast<const DynamicSelection&>(*back);
  EXPECT_EQ(r.selected(), d.selected());
  EXPECT_FALSE(r.candidate_steady(arima));
  EXPECT_EQ(r.forecast_ahead(6), d.forecast_ahead(6));
}

TEST(DynamicSelection, SteadyResponseOfPlainModels) {
  // the quick BATS fit of a seasonal series and a random walk (psi 1) respond steadily
  std::vector<double> y = seasonal(120, 5);
  BatsConfig quick;
  quick.quick = true;
  auto bats = make_bats(quick);
  feed(*bats, y, 0, y.size());
  ASSERT_TRUE(bats->is_initialized());
  EXPECT_TRUE(steady_response(*bats));
  ArimaConfig rw;
  rw.p_max = 0;
  rw.q_max = 0;
  rw.d = 1;
  auto walk = make_arima(rw);
  feed(*walk, y, 0, y.size());
  ASSERT_TRUE(walk->is_initialized());
  EXPECT_TRUE(steady_response(*walk));
}
