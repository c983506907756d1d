#pragma once
// Series built to provoke an explosion, for the tests of the models that must not
// explode on them (test_bats.cpp, test_dynamic_selection.cpp), and the one judgement
// they share: a model refuses the series (stays uninitialised) or forecasts finite values
// that stay, at step h, within the range of the values it has seen widened by h times
// that range.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "qtz/engine/forecasting_model.hpp"

namespace envelope {

enum class Kind { Outlier, FinalJump, Step };
inline const Kind kKinds[] = {Kind::Outlier, Kind::FinalJump, Kind::Step};

inline const char* name(Kind k) {
  switch (k) {
    case Kind::Outlier:
      return "outlier";
    case Kind::FinalJump:
      return "final-jump";
    default:
      return "step";
  }
}

struct Case {
  std::vector<double> train;
};

// One case of a kind: an exact constant, line or season with one outlier (at the end
// 40% of the time); a line whose last one or two points jump; a level step late in the
// series (with a hair of noise half of the time). With `log`, every value v becomes
// ln(v + 2), the scale the statistical forecaster trains on with its log transform
// (first shifted up, where needed, so that the smallest value is 1).
inline Case make(Kind kind, std::uint64_t seed, bool log) {
  std::mt19937_64 rng(seed * 4 + static_cast<std::uint64_t>(kind));
  auto uniform = [&](double a, double b) {
    return a + (b - a) * (double(rng() >> 11) * (1.0 / 9007199254740992.0));
  };
  auto pick = [&](std::initializer_list<double> v) {
    return *(v.begin() + static_cast<std::ptrdiff_t>(rng() % v.size()));
  };
  const std::size_t n = 12 + static_cast<std::size_t>(rng() % 109);
  const double level = pick({1.0, 5.0, 100.0, 1e4, -50.0}) * uniform(0.5, 2.0);
  const double scale = std::fabs(level);
  const double sign = rng() % 2 ? 1.0 : -1.0;
  Case c;
  std::vector<double>& y = c.train;
  y.assign(n, level);
  if (kind == Kind::Outlier) {
    const int shape = static_cast<int>(rng() % 3);
    const double slope = scale * uniform(-0.05, 0.05);
    const double m = pick({4, 7, 12});
    for (std::size_t t = 0; t < n; ++t) {
      if (shape == 1) y[t] += slope * double(t);
      if (shape == 2) y[t] += 0.2 * scale * std::sin(2 * 3.14159265358979323846 * double(t) / m);
    }
    const std::size_t at = uniform(0, 1) < 0.4 ? n - 1 : n / 2 + rng() % (n - n / 2);
    y[at] += sign * scale * uniform(0.1, 5.0);
  } else if (kind == Kind::FinalJump) {
    const double slope = scale * uniform(-0.05, 0.05);
    for (std::size_t t = 0; t < n; ++t) y[t] += slope * double(t);
    const std::size_t k = 1 + rng() % 2;
    const double jump = sign * scale * uniform(0.1, 5.0);
    for (std::size_t t = n - k; t < n; ++t) y[t] += jump;
  } else {
    const std::size_t at = n / 3 + rng() % (n - n / 3);
    const double step = sign * scale * uniform(0.1, 5.0);
    const bool noisy = rng() % 2;
    std::normal_distribution<double> g(0.0, 1e-3 * scale);
    for (std::size_t t = 0; t < n; ++t) y[t] += (t >= at ? step : 0.0) + (noisy ? g(rng) : 0.0);
  }
  if (log) {
    const double low = *std::min_element(y.begin(), y.end());
    for (double& v : y) v = std::log(v + 2 + std::max(0.0, 1.0 - low));
  }
  return c;
}

// Trains `model` on the case in one update and says what is wrong with its forecasts of
// steps 1..horizon ("" when nothing is: it stayed uninitialised, or every forecast is
// finite and within the widened range). The widening has a slack of a thousandth of the
// range per step: a trend that takes the whole last error (Holt's with both gains 1)
// forecasts a jump at the end of a line on the edge of the range widened by h times it.
inline std::string judge(qtz::engine::ForecastingModel& model, const Case& c, int horizon) {
  std::vector<std::int64_t> ts(c.train.size());
  for (std::size_t t = 0; t < ts.size(); ++t) ts[t] = static_cast<std::int64_t>(t);
  model.update(ts.data(), c.train.data(), c.train.size());
  if (!model.is_initialized()) return "";
  const double lo = *std::min_element(c.train.begin(), c.train.end());
  const double hi = *std::max_element(c.train.begin(), c.train.end());
  const double spread = std::max(hi - lo, 1e-9 * std::max({std::fabs(lo), std::fabs(hi), 1.0}));
  std::string bad;
  for (int h = 1; h <= horizon; ++h) {
    const double f = model.forecast_ahead(h), w = 1.001 * h * spread;
    if (!(std::isfinite(f) && f >= lo - w && f <= hi + w))
      bad += " h" + std::to_string(h) + "=" + std::to_string(f);
  }
  if (!bad.empty())
    bad = "values in [" + std::to_string(lo) + ", " + std::to_string(hi) + "]:" + bad;
  return bad;
}

}  // namespace envelope
