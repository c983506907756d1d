// The structured least-squares initial state of a model with one long season: additive
// Holt-Winters takes its refinement step from it, and its sums are in vectors whose width
// must change no bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../../src/engine/holt_winters_fit.hpp"
#include "../../src/engine/season_state_solver.hpp"
#include "qtz/common/simd.hpp"
#include "scoped_setting.hpp"

using namespace qtz::engine;

namespace {

using qtz::test_support::Scoped;
using LaneCap = Scoped<int, qtz::simd::cap_lanes>;
using LongSeasons = Scoped<bool, hw_fit::solve_long_seasons>;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Level, trend, a season of m with a sharp peak (not one sine: every index matters), noise.
std::vector<double> seasonal_series(std::size_t n, std::size_t m, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> shape(m);
  for (double& v : shape) v = 20.0 * noise(gen);
  std::vector<double> y(n);
  for (std::size_t t = 0; t < n; ++t)
    y[t] = 500.0 + 0.05 * static_cast<double>(t) + shape[t % m] + 3.0 * noise(gen);
  return y;
}

double sse(const std::vector<double>& y, const hw_fit::Params& p, const hw_fit::State& s) {
  std::vector<double> sea;
  double acc = 0;
  std::size_t count = 0;
  EXPECT_TRUE(hw_fit::run_series(false, false, y.data(), y.size(), p, s, sea, acc, count, nullptr));
  return acc;
}

std::vector<double> predictions(const std::vector<double>& y, const hw_fit::Params& p,
                                const hw_fit::State& s) {
  std::vector<double> sea, out(y.size());
  double acc = 0;
  std::size_t count = 0;
  EXPECT_TRUE(
      hw_fit::run_series(false, false, y.data(), y.size(), p, s, sea, acc, count, out.data()));
  return out;
}

struct Refined {
  bool improved = false;
  hw_fit::State state;
  std::uint64_t structured_steps = 0;
};

Refined refine(const std::vector<double>& y, std::size_t m, const hw_fit::Params& p,
               bool structured) {
  LongSeasons setting(structured);
  hw_fit::Problem pr{};
  pr.y = &y;
  pr.m = static_cast<int>(m);
  pr.mult = false;
  pr.damped = p.phi < 1.0;
  pr.metric = ErrorMetric::MSE;
  pr.held_out = 0;
  Refined out;
  out.state = hw_fit::start_state(y, static_cast<int>(m), false, 2);
  const std::uint64_t before = hw_fit::long_season_steps();
  out.improved = hw_fit::refine_state_afresh(pr, p, out.state, 1e-12);
  out.structured_steps = hw_fit::long_season_steps() - before;
  return out;
}

}  // namespace

// The structured step finds the state the dense step does (the least-squares state for
// the parameters), up to rounding, with and without trend and damping.
TEST(HoltWintersLongSeason, StructuredStepRefinesToTheDenseState) {
  struct Case {
    const char* name;
    double alpha, beta, gamma, phi;
  };
  const Case cases[] = {
      {"level and season", 0.3, 0.0, 0.1, 1.0},
      {"trend", 0.2, 0.05, 0.2, 1.0},
      {"damped trend", 0.5, 0.1, 0.05, 0.9},
      {"slow", 0.02, 0.01, 0.01, 1.0},
  };
  for (const std::size_t m : {std::size_t{48}, std::size_t{216}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", season " + std::to_string(m));
      const std::vector<double> y = seasonal_series(5 * m + 7, m, static_cast<unsigned>(m));
      const hw_fit::Params p{c.alpha, c.beta, c.gamma, c.phi};
      const Refined fast = refine(y, m, p, true);
      const Refined dense = refine(y, m, p, false);
      ASSERT_TRUE(fast.improved);
      ASSERT_TRUE(dense.improved);
      EXPECT_EQ(fast.structured_steps, 1u);
      EXPECT_EQ(dense.structured_steps, 0u);
      const double f_fast = sse(y, p, fast.state), f_dense = sse(y, p, dense.state);
      // the least-squares state for the parameters: the structured step's error is at most
      // the dense step's (whose Jacobian is one of differences), and their predictions
      // differ by rounding alone (the components themselves are poorly determined along the
      // trend's near-collinear direction)
      EXPECT_LE(f_fast, f_dense * (1 + 1e-12));
      EXPECT_NEAR(f_fast, f_dense, 1e-10 * f_dense);
      const std::vector<double> a = predictions(y, p, fast.state),
                                b = predictions(y, p, dense.state);
      double worst = 0;
      for (std::size_t t = 0; t < y.size(); ++t) worst = std::max(worst, std::fabs(a[t] - b[t]));
      double scale = 0;
      for (double v : y) scale = std::max(scale, std::fabs(v));
      EXPECT_LT(worst, 1e-6 * scale);
    }
  }
}

// The dense step stays where the structure does not hold or does not pay: a missing value,
// a short season, a multiplicative model.
TEST(HoltWintersLongSeason, DenseStepWhereTheStructureDoesNotHold) {
  const hw_fit::Params p{0.3, 0.05, 0.1, 1.0};
  std::vector<double> gap = seasonal_series(400, 60, 1);
  gap[130] = std::nan("");
  EXPECT_EQ(refine(gap, 60, p, true).structured_steps, 0u);
  EXPECT_EQ(refine(seasonal_series(400, 12, 2), 12, p, true).structured_steps, 0u);
  const std::vector<double> y = seasonal_series(400, 60, 3);
  hw_fit::Problem pr{};
  pr.y = &y;
  pr.m = 60;
  pr.mult = true;
  pr.metric = ErrorMetric::MSE;
  hw_fit::State s = hw_fit::start_state(y, 60, true, 2);
  const std::uint64_t before = hw_fit::long_season_steps();
  hw_fit::refine_state_afresh(pr, p, s, 1e-12);
  EXPECT_EQ(hw_fit::long_season_steps(), before);
}

// A fit of a long season gives the same estimate, to the bit, whatever the width of the
// vectors its sums use.
TEST(HoltWintersLongSeason, EveryVectorWidthFitsTheSameEstimate) {
  const std::size_t m = 96;
  const std::vector<double> y = seasonal_series(6 * m, m, 11);
  HoltWintersConfig config;
  config.samples_per_season = static_cast<int>(m);
  const int widest = qtz::simd::detected_lanes();
  hw_fit::Estimate narrow;
  const std::uint64_t before = hw_fit::long_season_steps();
  {
    LaneCap cap(2);
    narrow = hw_fit::estimate(y, static_cast<int>(m), config);
  }
  ASSERT_TRUE(std::isfinite(narrow.loss));
  EXPECT_GT(hw_fit::long_season_steps(), before) << "the fit took no structured step";
  for (const int lanes : {4, 8}) {
    if (lanes > widest) continue;
    LaneCap cap(lanes);
    const hw_fit::Estimate e = hw_fit::estimate(y, static_cast<int>(m), config);
    EXPECT_TRUE(same_bits(e.loss, narrow.loss)) << lanes << " lanes";
    EXPECT_TRUE(same_bits(e.init.level, narrow.init.level)) << lanes << " lanes";
    ASSERT_EQ(e.init.seasonal.size(), narrow.init.seasonal.size());
    for (std::size_t i = 0; i < m; ++i)
      EXPECT_TRUE(same_bits(e.init.seasonal[i], narrow.init.seasonal[i]))
          << lanes << " lanes, " << i;
  }
}

// The solver's sums: the same bits at every width, for the matrix and the right-hand side.
TEST(SeasonStateSolver, EveryVectorWidthSolvesToTheSameBits) {
  const std::size_t m = 60, n = 403;  // n not a multiple of the sums' count
  std::mt19937 gen(5);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> a(n), b(n), r(n);
  for (std::size_t t = 0; t < n; ++t) {
    a[t] = std::pow(0.99, static_cast<double>(t)) * (1.0 + 0.1 * g(gen));
    b[t] = 1.0 + 0.01 * static_cast<double>(t);
    r[t] = g(gen);
  }
  Eigen::VectorXd narrow;
  {
    LaneCap cap(2);
    SeasonStateSolver s;
    ASSERT_TRUE(s.build(a, &b, m));
    ASSERT_TRUE(s.solve(r, narrow));
  }
  for (const int lanes : {4, 8}) {
    if (lanes > qtz::simd::detected_lanes()) continue;
    LaneCap cap(lanes);
    SeasonStateSolver s;
    ASSERT_TRUE(s.build(a, &b, m));
    Eigen::VectorXd x;
    ASSERT_TRUE(s.solve(r, x));
    ASSERT_EQ(x.size(), narrow.size());
    for (Eigen::Index i = 0; i < x.size(); ++i)
      EXPECT_TRUE(same_bits(x(i), narrow(i))) << lanes << " lanes, component " << i;
  }
}
