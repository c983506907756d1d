#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "qtz/engine/season_selector.hpp"

using namespace qtz::engine;

namespace {
std::vector<double> sines(std::size_t n, std::vector<std::pair<double, double>> period_amp,
                          double noise, unsigned seed, double slope = 0.0) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> y(n);
  for (std::size_t t = 0; t < n; ++t) {
    double v = slope * double(t);
    for (auto [p, a] : period_amp) v += a * std::sin(2 * std::numbers::pi * double(t) / p);
    y[t] = v + noise * g(rng);
  }
  return y;
}

std::vector<int> sorted(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}
}  // namespace

TEST(RegularFFTSeasonSelector, FindsKnownPeriodsOfSumsOfSines) {
  RegularFFTSeasonSelector sel(0.0, 0);
  auto y = sines(600, {{12, 3.0}, {30, 2.0}}, 0.5, 1);
  auto s = sel.season_lengths(y.data(), y.size(), 2);
  EXPECT_EQ(sorted(s), (std::vector<int>{12, 30}));
  EXPECT_EQ(s.front(), 12);  // the stronger one first
  // Without noise and with a trend, the same two.
  auto z = sines(480, {{7, 1.0}, {24, 1.5}}, 0.0, 2, 0.05);
  EXPECT_EQ(sorted(sel.season_lengths(z.data(), z.size(), 2)), (std::vector<int>{7, 24}));
  // One asked: the strongest.
  EXPECT_EQ(sel.season_lengths(z.data(), z.size(), 1), (std::vector<int>{24}));
  EXPECT_EQ(sel.season_length(z.data(), z.size()), 24);
}

TEST(RegularFFTSeasonSelector, WhiteNoiseHasNoSeason) {
  RegularFFTSeasonSelector sel(0.0, 0);
  int found = 0;
  for (unsigned seed = 0; seed < 20; ++seed) {
    auto y = sines(500, {}, 1.0, 100 + seed);
    found += !sel.season_lengths(y.data(), y.size(), 3).empty();
  }
  EXPECT_LE(found, 1);  // false-alarm rate about 1 % per series
  auto y = sines(500, {}, 1.0, 7);
  EXPECT_EQ(sel.season_length(y.data(), y.size()), 0);
}

TEST(RegularFFTSeasonSelector, MaximumSeasonLengthLimitsTheCandidates) {
  auto y = sines(600, {{12, 2.0}, {50, 3.0}}, 0.3, 3);
  EXPECT_EQ(RegularFFTSeasonSelector(0.0, 20).season_lengths(y.data(), y.size(), 2),
            (std::vector<int>{12}));
  EXPECT_EQ(RegularFFTSeasonSelector(0.0, 0).season_lengths(y.data(), y.size(), 1),
            (std::vector<int>{50}));
  // A negative maximum means none, like 0.
  EXPECT_EQ(RegularFFTSeasonSelector(0.0, -1).season_lengths(y.data(), y.size(), 1),
            (std::vector<int>{50}));
}

TEST(RegularFFTSeasonSelector, MergesSubSeasonsWithinTheDelta) {
  auto y = sines(4000, {{20, 3.0}, {22, 2.0}}, 0.2, 4);
  EXPECT_EQ(sorted(RegularFFTSeasonSelector(0.0, 0).season_lengths(y.data(), y.size(), 2)),
            (std::vector<int>{20, 22}));
  EXPECT_EQ(RegularFFTSeasonSelector(15.0, 0).season_lengths(y.data(), y.size(), 2),
            (std::vector<int>{20}));
}

TEST(RegularFFTSeasonSelector, ShortConstantOrMissingSeriesHaveNoSeason) {
  RegularFFTSeasonSelector sel(0.0, 0);
  std::vector<double> c(100, 3.0), nan(50, std::numeric_limits<double>::quiet_NaN()),
      tiny = {1, 2, 1};
  EXPECT_TRUE(sel.season_lengths(c.data(), c.size(), 2).empty());
  EXPECT_TRUE(sel.season_lengths(nan.data(), nan.size(), 2).empty());
  EXPECT_TRUE(sel.season_lengths(tiny.data(), tiny.size(), 2).empty());
  // Missing values inside a seasonal series are bridged.
  auto y = sines(360, {{12, 2.0}}, 0.1, 5);
  for (std::size_t i = 5; i < y.size(); i += 17) y[i] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(sel.season_length(y.data(), y.size()), 12);
}

TEST(RegularFFTSeasonSelector, RejectsBadDelta) {
  EXPECT_THROW(RegularFFTSeasonSelector(-1.0, 0), std::invalid_argument);
  EXPECT_THROW(RegularFFTSeasonSelector(std::nan(""), 0), std::invalid_argument);
}

namespace {
// A repeating pattern of length m (a spike at one phase, a smaller one at another) on a
// level that grows by `growth` per sample, with multiplicative noise.
std::vector<double> spiky(std::size_t n, std::size_t m, double growth, double noise,
                          unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, noise);
  std::vector<double> y(n);
  for (std::size_t t = 0; t < n; ++t) {
    const double shape = t % m == m - 1 ? 2.5 : (t % m == 2 ? 1.4 : 1.0);
    y[t] = 100.0 * std::exp(growth * double(t)) * shape * std::exp(g(rng));
  }
  return y;
}

// y_t = a1 y_{t-1} + a2 y_{t-2} + e_t with complex roots of modulus r: a cycle whose
// length wanders around `period`, as in yearly animal counts; not a season.
std::vector<double> quasi_cycle(std::size_t n, double period, double r, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  const double a1 = 2 * r * std::cos(2 * std::numbers::pi / period), a2 = -r * r;
  std::vector<double> y(n + 100, 0.0);
  for (std::size_t t = 2; t < y.size(); ++t) y[t] = a1 * y[t - 1] + a2 * y[t - 2] + g(rng);
  return std::vector<double>(y.begin() + 100, y.end());
}
}  // namespace

TEST(RegularFFTSeasonSelector, QuasiPeriodicCyclesAreNoSeasons) {
  RegularFFTSeasonSelector sel(0.0, 0);
  int offered = 0, tried = 0;
  for (double period : {6.0, 9.6, 11.0})
    for (std::size_t n : {114u, 300u})
      for (unsigned seed = 0; seed < 4; ++seed) {
        auto y = quasi_cycle(n, period, 0.9, 40 + seed);
        offered += !sel.season_lengths(y.data(), y.size(), 2).empty();
        ++tried;
      }
  EXPECT_LE(offered, 1) << "of " << tried;
  // The same cycle made strictly periodic is a season.
  auto y = sines(300, {{10, 2.0}}, 1.0, 11);
  EXPECT_EQ(sel.season_lengths(y.data(), y.size(), 2), (std::vector<int>{10}));
}

TEST(RegularFFTSeasonSelector, SpikySeasonOnAGrowingLevelIsFoundWithoutItsHarmonics) {
  RegularFFTSeasonSelector sel(0.0, 0);
  for (unsigned seed = 0; seed < 5; ++seed) {
    auto y = spiky(84, 12, 0.02, 0.1, 60 + seed);  // seven years of monthly sales
    EXPECT_EQ(sel.season_lengths(y.data(), y.size(), 2), (std::vector<int>{12})) << seed;
  }
  // Quarterly: one season, no second one from what the first leaves.
  for (unsigned seed = 0; seed < 5; ++seed) {
    auto y = spiky(120, 4, 0.005, 0.05, 70 + seed);
    EXPECT_EQ(sel.season_lengths(y.data(), y.size(), 2), (std::vector<int>{4})) << seed;
  }
}

TEST(RegularFFTSeasonSelector, ASeasonNeedsThreeFullCycles) {
  RegularFFTSeasonSelector sel(0.0, 0);
  auto y = sines(60, {{24, 3.0}}, 0.2, 12);  // two and a half cycles
  EXPECT_TRUE(sel.season_lengths(y.data(), y.size(), 2).empty());
  auto z = sines(72, {{24, 3.0}}, 0.2, 12);  // three
  EXPECT_EQ(sel.season_lengths(z.data(), z.size(), 2), (std::vector<int>{24}));
}

namespace {
// A random pattern of length m (standard deviation `strength` times the noise's) repeated
// on a slight trend: its power lies at any of its harmonics, not always at 1 / m.
std::vector<double> random_pattern(std::size_t n, std::size_t m, double strength, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> pattern(m);
  double mean = 0, sq = 0;
  for (double& v : pattern) {
    v = g(rng);
    mean += v / double(m);
  }
  for (double& v : pattern) {
    v -= mean;
    sq += v * v / double(m);
  }
  std::vector<double> y(n);
  for (std::size_t t = 0; t < n; ++t)
    y[t] = 10 + 0.02 * double(t) + strength * pattern[t % m] / std::sqrt(sq) + g(rng);
  return y;
}
}  // namespace

// A weekly pattern's strongest peak can lie at 3.5 or 2.33 samples, a monthly one's
// fundamental can be too weak to be a peak at all, and a daily pattern of 24 hours can
// peak first at its ninth harmonic: the season is found all the same.
TEST(RegularFFTSeasonSelector, FindsSeasonsSeenThroughTheirHarmonics) {
  RegularFFTSeasonSelector sel(0.0, 0);
  // (season, strength, least found of 30; found through the whole multiples of the first
  // six harmonics alone: 13, 18 and 17)
  const std::tuple<std::size_t, double, int> cases[] = {{7, 2.0, 27}, {12, 1.0, 19}, {24, 2.0, 25}};
  for (const auto& [m, strength, least] : cases) {
    int found = 0;
    for (std::size_t n : {120u, 240u, 600u})
      for (unsigned seed = 0; seed < 10; ++seed) {
        auto y = random_pattern(n, m, strength, 300 + seed);
        found += sel.season_lengths(y.data(), y.size(), 2) == std::vector<int>{int(m)};
      }
    EXPECT_GE(found, least) << "season " << m;
  }
}

// A cycle of about ten samples with sharp peaks (exp of a quasi-periodic process, as in
// yearly animal counts) has harmonics near 4.8 whose multiples (19) are no season.
TEST(RegularFFTSeasonSelector, MultiplesOfACyclesHarmonicsAreNoSeasons) {
  RegularFFTSeasonSelector sel(0.0, 0);
  int offered = 0, tried = 0;
  for (std::size_t n : {114u, 200u})
    for (unsigned seed = 0; seed < 20; ++seed, ++tried) {
      auto y = quasi_cycle(n, 9.6, 0.95, 500 + seed);
      for (double& v : y) v = std::exp(0.5 * v);
      offered += !sel.season_lengths(y.data(), y.size(), 2).empty();
    }
  EXPECT_LE(offered, 2) << "of " << tried;  // 4 of 40 when multiples of harmonics pass
}
