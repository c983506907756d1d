// The parameter search runs its recursions in vectors of 2, 4 or 8 lanes, whichever the
// processor has (qtz/common/simd.hpp), groups its points into passes by that width, and
// solves the least squares of its state refinements at that width too: every width must
// give the estimate of the scalar recursion, one parameter set at a time, to the last bit
// (so that a build fits a series alike on every processor it runs on).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../../src/engine/holt_winters_fit.hpp"
#include "qtz/common/simd.hpp"
#include "qtz/common/threads.hpp"
#include "scoped_setting.hpp"

using namespace qtz::engine;

namespace {

using qtz::test_support::Scoped;

using LaneCap = Scoped<int, qtz::simd::cap_lanes>;       // the widest vectors used
using Lanes = Scoped<bool, hw_fit::use_lanes>;           // the recursions in vectors
using Reuse = Scoped<bool, hw_fit::reuse_searches>;      // searches taken again
using ThreadLimit = Scoped<int, qtz::set_thread_limit>;  // the threads of every kernel

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string differences(const hw_fit::Estimate& a, const hw_fit::Estimate& b) {
  std::string out;
  const auto check = [&](const char* what, double x, double y) {
    if (!same_bits(x, y))
      out += std::string(what) + " " + std::to_string(x) + " vs " + std::to_string(y) + "; ";
  };
  check("alpha", a.params.alpha, b.params.alpha);
  check("beta", a.params.beta, b.params.beta);
  check("gamma", a.params.gamma, b.params.gamma);
  check("phi", a.params.phi, b.params.phi);
  check("level", a.init.level, b.init.level);
  check("trend", a.init.trend, b.init.trend);
  check("loss", a.loss, b.loss);
  if (a.init.seasonal.size() != b.init.seasonal.size()) return out + "season lengths differ";
  for (std::size_t i = 0; i < a.init.seasonal.size(); ++i)
    check("seasonal", a.init.seasonal[i], b.init.seasonal[i]);
  return out;
}

struct Case {
  const char* name;
  bool mult, damped;
  ErrorMetric metric;
  // 0: steady, 1: a fall to near zero at the end (the positivity rule refits), 2: gaps, 3: a
  // steeper fall (some searches under the floor part from those without it, some do not)
  int shape;
};

// A monthly series of n points: level, trend and a season with noise; shapes 1 and 3 fall
// steeply over their last fifth (a fit whose trend follows it forecasts below zero), shape 2
// has gaps.
std::vector<double> series(int shape, std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> y(n);
  for (std::size_t t = 0; t < n; ++t) {
    double level = 200.0 + 0.1 * static_cast<double>(t);
    if ((shape == 1 || shape == 3) && t > n * 4 / 5)
      level -= (shape == 1 ? 9.0 : 30.0) * static_cast<double>(t - n * 4 / 5);
    const double season = 1.0 + 0.3 * std::sin(2.0 * M_PI * static_cast<double>(t) / 12.0);
    y[t] = std::max(1.0, level * season + 4.0 * noise(gen));
  }
  if (shape == 2)
    for (std::size_t t = 30; t < n; t += 37) y[t] = std::nan("");
  return y;
}

// The fit of a case's form, season 12.
HoltWintersConfig monthly(const Case& c) {
  HoltWintersConfig config;
  config.samples_per_season = 12;
  config.multiplicative = c.mult;
  config.damped = c.damped;
  config.training_error_metric = c.metric;
  return config;
}

}  // namespace

TEST(HoltWintersLanes, EveryVectorWidthFitsTheEstimateOfTheScalarRecursion) {
  const Case cases[] = {
      {"additive", false, false, ErrorMetric::MSE, 0},
      {"damped", false, true, ErrorMetric::MSE, 0},
      {"multiplicative", true, false, ErrorMetric::MSE, 0},
      {"additive falling", false, false, ErrorMetric::MSE, 1},
      {"damped falling", false, true, ErrorMetric::MSE, 1},
      {"multiplicative falling", true, false, ErrorMetric::MSE, 1},
      {"additive with gaps, absolute error", false, false, ErrorMetric::MAE, 2},
      {"damped with gaps", false, true, ErrorMetric::RMSE, 2},
      {"multiplicative with gaps", true, true, ErrorMetric::MSE, 2},
  };
  const int widest = qtz::simd::detected_lanes();
  for (const Case& c : cases) {
    for (const std::size_t n : {std::size_t{150}, std::size_t{700}}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(n) + " points");
      const std::vector<double> y = series(c.shape, n, static_cast<unsigned>(n) + 7);
      const HoltWintersConfig config = monthly(c);
      hw_fit::Estimate scalar;
      {
        Lanes off(false);
        scalar = hw_fit::estimate(y, 12, config);
      }
      ASSERT_TRUE(std::isfinite(scalar.loss));
      for (const int lanes : {2, 4, 8}) {
        if (lanes > widest && lanes > 2) continue;
        LaneCap cap(lanes);
        const hw_fit::Estimate e = hw_fit::estimate(y, 12, config);
        EXPECT_EQ(differences(e, scalar), "")
            << "with vectors of " << lanes << " lanes against the scalar recursion";
      }
    }
  }
}

// Where the positivity rule fits again, the searches under the floor that would repeat a
// search without it are taken from that one: the estimate must be the one that making
// every search afresh gives, to the last bit, and some searches must have been taken.
TEST(HoltWintersReuse, SearchesTakenAgainGiveTheEstimateOfFreshOnes) {
  const Case cases[] = {
      {"additive falling", false, false, ErrorMetric::MSE, 1},
      {"damped falling", false, true, ErrorMetric::MSE, 1},
      {"multiplicative falling", true, false, ErrorMetric::MSE, 1},
      {"multiplicative falling, absolute error", true, false, ErrorMetric::MAE, 1},
      {"multiplicative falling steeply", true, false, ErrorMetric::MSE, 3},
      {"multiplicative steady", true, false, ErrorMetric::MSE, 0},
  };
  std::uint64_t taken = 0;
  for (const Case& c : cases) {
    for (const std::size_t n : {std::size_t{150}, std::size_t{480}, std::size_t{700}}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(n) + " points");
      const std::vector<double> y = series(c.shape, n, static_cast<unsigned>(n) + 11);
      const HoltWintersConfig config = monthly(c);
      hw_fit::Estimate fresh;
      {
        Reuse off(false);
        fresh = hw_fit::estimate(y, 12, config);
      }
      ASSERT_TRUE(std::isfinite(fresh.loss));
      const std::uint64_t before = hw_fit::reused_searches();
      const hw_fit::Estimate e = hw_fit::estimate(y, 12, config);
      taken += hw_fit::reused_searches() - before;
      EXPECT_EQ(differences(e, fresh), "");
    }
  }
  EXPECT_GT(taken, 0u);
}

// On long series the fits at the forecast origins run on several threads: the estimate must
// be the one a single thread gives, to the last bit, on every path (refits under the floor,
// searches taken again, gaps). The longest series are those on which the grid's passes once
// ran on threads too (and raced on a value every pass wrote).
TEST(HoltWintersThreads, SeveralThreadsGiveTheEstimateOfOne) {
  struct Long {
    Case c;
    std::size_t n;
  };
  const Long cases[] = {
      {{"additive", false, false, ErrorMetric::MSE, 0}, 2400},
      {{"damped", false, true, ErrorMetric::MSE, 0}, 2400},
      {{"multiplicative", true, false, ErrorMetric::MSE, 0}, 2400},
      {{"multiplicative falling steeply", true, false, ErrorMetric::MSE, 3}, 2400},
      {{"damped with gaps, absolute error", false, true, ErrorMetric::MAE, 2}, 2400},
      {{"additive", false, false, ErrorMetric::MSE, 0}, 9000},
      {{"multiplicative", true, false, ErrorMetric::MSE, 0}, 9000},
  };
  std::uint64_t threaded = 0;
  for (const Long& l : cases) {
    const Case& c = l.c;
    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(l.n) + " points");
    const std::vector<double> y = series(c.shape, l.n, 5);
    const HoltWintersConfig config = monthly(c);
    hw_fit::Estimate one;
    {
      ThreadLimit single(1);
      one = hw_fit::estimate(y, 12, config);
    }
    ASSERT_TRUE(std::isfinite(one.loss));
    ThreadLimit none(0);
    const std::uint64_t before = hw_fit::threaded_regions();
    const hw_fit::Estimate e = hw_fit::estimate(y, 12, config);
    threaded += hw_fit::threaded_regions() - before;
    EXPECT_EQ(differences(e, one), "");
  }
  // (a process held to one core, or to one thread by OMP_NUM_THREADS, runs them on one)
  if (qtz::thread_cap() >= 2) {
    EXPECT_GT(threaded, 0u);
  }
}
