#pragma once
// Internal to the engine (not installed): the Holt-Winters recursions shared by the
// online model (holt_winters.cpp: its step, forecasts and bytes) and by the fitting
// code (holt_winters_fit.cpp: initial state, parameter search, choice of estimate),
// and the fitting entry points the model calls when it trains.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "qtz/engine/holt_winters.hpp"

namespace qtz::engine::hw_fit {

using State = HoltWintersState;
using Params = HoltWintersParameters;

// One step of the recursions: the model's online update (HoltWinters::step), its
// forecasts and the training loss all run these functions.

inline double predict_one(const State& s, const Params& p, bool mult) {
  double base = s.level + p.phi * s.trend;
  if (s.seasonal.empty()) return base;
  double sea = s.seasonal[s.pos];
  return mult ? base * sea : base + sea;
}

// The level and trend after an observation from the level and trend before it and the
// deseasonalised observation u (additive: y - s, multiplicative: y / s, without season:
// y). With prev = level + phi * trend, the updates
//   level' = alpha * u + (1 - alpha) * prev
//   trend' = beta * (level' - level) + (1 - beta) * phi * trend
// are taken as
//   level' = (1 - alpha) * prev + alpha * u
//   trend' = -alpha * beta * level + phi * (1 - alpha * beta) * trend + alpha * beta * u,
// whose dependent operations from one step to the next are fewer (the parameter search
// runs them on long series).
struct LinearUpdate {
  double ab, ll, tl, tt;
  explicit LinearUpdate(const Params& p)
      : ab(p.alpha * p.beta),
        ll(1.0 - p.alpha),
        tl(-(p.alpha * p.beta)),
        tt(p.phi * (1.0 - p.alpha * p.beta)) {}
};

// Advances the state by the observation y (NaN: by the prediction `pred`). The seasonal
// index takes gamma of its own error: s' = gamma * (y - prev) + (1 - gamma) * s, or
// gamma * y / prev + (1 - gamma) * s, as s + gamma * (... - s) (additive: s + gamma times
// the one-step error (y - s) - prev). The parameter search runs the same operations.
inline void advance(State& s, const Params& p, bool mult, double y, double pred) {
  if (std::isnan(y)) y = pred;
  const double prev = s.level + p.phi * s.trend;  // level + damped trend before y
  double u = y;
  if (!s.seasonal.empty()) {
    double& sea = s.seasonal[s.pos];
    if (mult) {
      u = sea != 0.0 ? y / sea : y;
      const double yl = prev != 0.0 ? y / prev : sea;
      sea = sea + p.gamma * (yl - sea);
    } else {
      u = y - sea;
      sea = sea + p.gamma * (u - prev);
    }
    if (++s.pos == s.seasonal.size()) s.pos = 0;
  }
  const LinearUpdate c(p);
  const double level = c.ll * prev + p.alpha * u;
  s.trend = c.tl * s.level + c.tt * s.trend + c.ab * u;
  s.level = level;
}

inline double damped_sum(double phi, std::int64_t h) {
  if (phi == 1.0) return static_cast<double>(h);
  return phi * (1.0 - std::pow(phi, static_cast<double>(h))) / (1.0 - phi);
}

// The forecast from the state s at a step whose damped-trend multiplier is d and whose
// seasonal index is `sea` (unused without season) (forecast_h and the positivity check).
inline double forecast_at(const State& s, bool mult, double d, double sea) {
  const double base = s.level + d * s.trend;
  if (s.seasonal.empty()) return base;
  return mult ? base * sea : base + sea;
}

inline double forecast_h(const State& s, const Params& p, bool mult, std::int64_t h) {
  const double d = damped_sum(p.phi, h);
  if (s.seasonal.empty()) return forecast_at(s, mult, d, 0.0);
  const std::int64_t m = static_cast<std::int64_t>(s.seasonal.size());
  const std::size_t idx =
      static_cast<std::size_t>((static_cast<std::int64_t>(s.pos) + (h - 1) % m) % m);
  return forecast_at(s, mult, d, s.seasonal[idx]);
}

// The lowest forecast from the state s at the steps 1..horizon (NaN when one is not finite).
double lowest_ahead(const State& s, const Params& p, bool mult, std::int64_t horizon);

// True when the forecasts from the state s stay above `floor` at every step 1..horizon:
// the verdict of lowest_ahead(...) > floor, worked out with fewer powers.
bool positive_ahead(const State& s, const Params& p, bool mult, std::int64_t horizon, double floor);

// The lanes of the vectors the parameter search runs its recursions in: those of the widest
// the processor has (8 with AVX-512, 4 with AVX2, else 2), at most the cap. Every width
// gives the same results; the cap lets a test compare them.
int vector_lanes();
// Caps vector_lanes() at `lanes` (2, 4 or 8) for the whole process; returns the cap before.
int cap_vector_lanes(int lanes);

// estimate() takes the result of a local search or state refinement it has made before
// where the same one would end alike (the searches under the floor repeat many of those
// without it). reuse_searches(false) makes every one afresh, for the whole process, and
// returns the setting before; reused_searches() counts those taken again in this process.
// Either setting gives the same results; the switch lets a test compare them.
bool reuse_searches(bool on);
std::uint64_t reused_searches();

// estimate() runs the fits of separate series (its forecast origins) on threads where the
// threading policy (qtz/common/threads.hpp) gives more than one; the estimate is the same on
// any number. threaded_regions() counts the loops of this process that ran on more than one
// thread.
std::uint64_t threaded_regions();

// A fitted parameter set with the initial state it starts from.
struct Estimate {
  Params params;
  State init;
  double loss = std::numeric_limits<double>::infinity();
};

// Initial state and parameters of a model of season m (0: none) on the training
// values y, by the rules of holt_winters.hpp.
Estimate estimate(const std::vector<double>& y, int m, const HoltWintersConfig& c);

// The season from the selector's candidates (strongest first): the longest whole
// multiple of the strongest candidate.
int pick_season(const std::vector<int>& cands);

}  // namespace qtz::engine::hw_fit
