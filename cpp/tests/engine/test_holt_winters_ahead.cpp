// The check that a state's forecasts stay above a floor (positive_ahead) against the lowest
// forecast itself (lowest_ahead, one pow per step it looks at): the same verdict for every
// state, above all where the lowest forecast lies within a few ulps of the floor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "../../src/engine/holt_winters_fit.hpp"

using namespace qtz::engine;
using hw_fit::lowest_ahead;
using hw_fit::positive_ahead;

namespace {

struct Form {
  bool mult;
  int season;
};

// floors around the lowest forecast: at it, and a few ulps to either side
std::vector<double> floors_near(double lowest) {
  std::vector<double> out;
  double below = lowest, above = lowest;
  out.push_back(lowest);
  for (int k = 0; k < 4; ++k) {
    below = std::nextafter(below, -std::numeric_limits<double>::infinity());
    above = std::nextafter(above, std::numeric_limits<double>::infinity());
    out.push_back(below);
    out.push_back(above);
  }
  return out;
}

// Compares the verdicts at floors next to the state's lowest forecast and next to each
// phase's own forecasts at its first and last steps; returns the number of mismatches.
int mismatches(const HoltWintersState& s, const HoltWintersParameters& p, bool mult,
               std::int64_t horizon, std::vector<double> extra = {}) {
  const double lowest = lowest_ahead(s, p, mult, horizon);
  std::vector<double> floors = floors_near(lowest);
  const std::int64_t m = static_cast<std::int64_t>(s.seasonal.size());
  const std::int64_t period = std::max<std::int64_t>(m, 1);
  for (std::int64_t first = 1; first <= std::min(period, horizon); ++first) {
    const std::int64_t last = first + (horizon - first) / period * period;
    for (std::int64_t h : {first, last}) {
      const double v = hw_fit::forecast_h(s, p, mult, h);
      floors.push_back(v);
      floors.push_back(std::nextafter(v, -std::numeric_limits<double>::infinity()));
    }
  }
  floors.insert(floors.end(), extra.begin(), extra.end());
  int bad = 0;
  for (double floor : floors) {
    const bool want = lowest > floor;
    if (positive_ahead(s, p, mult, horizon, floor) != want) {
      ++bad;
      ADD_FAILURE() << "level " << s.level << " trend " << s.trend << " phi " << p.phi
                    << " horizon " << horizon << " floor " << floor << ": want " << want;
    }
  }
  return bad;
}

HoltWintersState random_state(std::mt19937_64& rng, const Form& f, double trend_sign) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  HoltWintersState s;
  s.level = 10.0 + 990.0 * unit(rng);
  s.trend = trend_sign * s.level * std::pow(10.0, -4.0 + 4.0 * unit(rng));
  s.seasonal.resize(static_cast<std::size_t>(f.season));
  for (double& v : s.seasonal) v = f.mult ? 0.3 + 1.4 * unit(rng) : s.level * (unit(rng) - 0.5);
  // a multiplicative index of the other sign now and then (the lower step flips with it)
  if (f.mult && f.season > 0 && unit(rng) < 0.2) s.seasonal[0] = -s.seasonal[0];
  s.pos = f.season > 0 ? static_cast<std::size_t>(rng() % static_cast<unsigned>(f.season)) : 0;
  return s;
}

class PositiveAhead : public ::testing::TestWithParam<Form> {};

TEST_P(PositiveAhead, SameVerdictAsTheLowestForecastOnRandomStates) {
  const Form f = GetParam();
  std::mt19937_64 rng(1234 + 17 * f.season + (f.mult ? 1 : 0));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const std::vector<std::int64_t> fixed{1,  2,  3,  4,   5,    11,   12,  13,
                                        23, 24, 25, 719, 1500, 4000, 5000};
  const std::vector<double> phis{0.8, 0.995, 1.0};
  int bad = 0;
  for (int i = 0; i < 600; ++i) {
    HoltWintersParameters p;
    p.phi = i < static_cast<int>(phis.size()) * 20 ? phis[static_cast<std::size_t>(i) % 3]
                                                   : 0.8 + 0.195 * unit(rng);
    const std::int64_t horizon = i % 2 == 0 ? fixed[static_cast<std::size_t>(i / 2) % fixed.size()]
                                            : 1 + static_cast<std::int64_t>(rng() % 5000);
    const HoltWintersState s = random_state(rng, f, i % 3 == 0 ? 1.0 : -1.0);
    bad += mismatches(s, p, f.mult, horizon, {0.0, s.level * (unit(rng) - 0.5)});
    if (bad > 10) break;
  }
  EXPECT_EQ(bad, 0);
}

// States built so that the level cancels the damped trend at one of the steps the check
// looks at (a phase's first step for a rising trend, its last one for a falling trend,
// which the check reaches by a run of multiplications): there the forecast is sensitive to
// the last bits of phi^h, and the floors next to it tell a check that trusts a power a few
// ulps off.
TEST_P(PositiveAhead, SameVerdictWhereTheForecastCancelsAtAStep) {
  const Form f = GetParam();
  std::mt19937_64 rng(99 + f.season + (f.mult ? 7 : 0));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const std::int64_t period = std::max(f.season, 1);
  int bad = 0;
  for (int i = 0; i < 1500; ++i) {
    HoltWintersParameters p;
    p.phi = 0.8 + 0.195 * unit(rng);
    // mostly horizons whose last powers stay well above 0 (where the forecast feels them)
    const std::int64_t horizon = 1 + static_cast<std::int64_t>(rng() % (i % 4 == 0 ? 5000 : 300));
    const double sign = i % 2 == 0 ? 1.0 : -1.0;
    HoltWintersState s = random_state(rng, f, sign);
    for (double& v : s.seasonal) v = f.mult ? std::fabs(v) : v * 1e-9;
    const std::int64_t first = 1 + static_cast<std::int64_t>(rng() % std::min(period, horizon));
    const std::int64_t h = sign > 0 ? first : first + (horizon - first) / period * period;
    s.level = -hw_fit::damped_sum(p.phi, h) * s.trend * (1.0 + 1e-13 * (unit(rng) - 0.5));
    bad += mismatches(s, p, f.mult, horizon, {0.0});
    if (bad > 10) break;
  }
  EXPECT_EQ(bad, 0);
}

INSTANTIATE_TEST_SUITE_P(Forms, PositiveAhead,
                         ::testing::Values(Form{false, 0}, Form{false, 4}, Form{false, 12},
                                           Form{true, 0}, Form{true, 4}, Form{true, 12}),
                         [](const ::testing::TestParamInfo<Form>& pi) {
                           return std::string(pi.param.mult ? "mult" : "add") + "_m" +
                                  std::to_string(pi.param.season);
                         });

// States whose forecasts are not plainly finite take the lowest forecast itself: the same
// verdict, NaN forecasts included (never above a floor).
TEST(PositiveAheadLarge, HugeAndNonFiniteStates) {
  HoltWintersParameters p;
  p.phi = 0.9;
  for (const double level : {1e200, -1e200, 1e308}) {
    for (const double trend : {1e300, -1e300, 1.0}) {
      HoltWintersState s;
      s.level = level;
      s.trend = trend;
      s.seasonal = {1e200, -1e200, 0.5, 2.0};
      for (const bool mult : {false, true})
        for (const double floor : {0.0, -1e300})
          EXPECT_EQ(positive_ahead(s, p, mult, 100, floor), lowest_ahead(s, p, mult, 100) > floor);
    }
  }
  HoltWintersState nan_state;
  nan_state.level = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(positive_ahead(nan_state, p, false, 10, -1e300));
}

}  // namespace
