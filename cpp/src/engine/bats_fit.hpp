#pragma once
// Internal to the engine (not installed): what the BATS model (bats.cpp: its online
// step, forecasts and bytes) and its fitting code (bats_fit.cpp: season sets, variants,
// parameter search, initial states, ARMA errors) share: the transform, the form and
// parameters of a variant, the filter that both run, the test that a parameter set
// forgets its initial state, and the fitting entry point the model calls when it trains.
#include <Eigen/Dense>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "qtz/engine/bats.hpp"
#include "season_state_solver.hpp"

namespace qtz::engine::bats_fit {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();
// Search box of the smoothing parameters; inside it a point counts only when the model
// forgets its initial state (discount matrix with no eigenvalue outside the unit circle).
// The reader of stored models refuses parameters outside it.
inline constexpr double kAlphaMin = 0.0, kAlphaMax = 2.0;
inline constexpr double kBetaMin = -1.0, kBetaMax = 1.0;
inline constexpr double kGammaMin = -1.0, kGammaMax = 1.0;
inline constexpr int kMaxSeason = 1 << 20;

// ---------------------------------------------------------------------------------
// Box-Cox transform and its inverse (lambda in [0, 1]; 0 is the logarithm).
// expm1 and log1p keep full precision for lambda near 0, where (y^lambda - 1) / lambda
// would cancel to a few distinct values.
inline double box_cox(double y, double lambda) {
  if (!(y > 0.0)) return kNaN;
  if (lambda == 0.0) return std::log(y);
  return std::expm1(lambda * std::log(y)) / lambda;
}

inline double inv_box_cox(double z, double lambda) {
  if (std::isnan(z)) return z;
  if (lambda == 0.0) return std::exp(z);
  const double u = lambda * z;
  if (u <= -1.0) return 0.0;  // below the transform's range: its lower limit
  return std::exp(std::log1p(u) / lambda);
}

// The form of a fitted variant.
struct Spec {
  std::vector<int> seasons;
  bool trend = false, damped = false, box = false;
  int p = 0, q = 0;

  std::size_t states() const {
    std::size_t k = 1 + (trend ? 1 : 0);
    for (int m : seasons) k += static_cast<std::size_t>(m);
    return k;
  }
};

struct Par {
  double alpha = 0.1, beta = 0, phi = 1, lambda = 1;
  std::vector<double> gamma, ar, ma;
};

// Initial state: level, trend, seasonal indices by phase (ARMA states start at 0).
struct X0 {
  double level = 0, trend = 0;
  std::vector<std::vector<double>> seasonal;
};

// Stationarity of x_t = sum a_k x_{t-k} (all roots of 1 - sum a_k z^k outside the
// unit circle), by the step-down recursion on the reflection coefficients.
bool stationary(const std::vector<double>& a);
bool invertible(const std::vector<double>& ma);
// Whether a variant with these parameters forgets its initial state (see bats.cpp).
bool admissible(const Spec& spec, const Par& p);
// Whether the forecasts of a variant with these parameters move with a new observation no
// faster than those of the steepest smoothing without ARMA errors: the response psi_h of
// the h-step forecast to the newest one-step error stays within kResponseLimit + h for
// h = 1..kResponseSteps (bats.hpp; see bats.cpp). A model that forgets its initial state can still
// turn an error into a forecast that grows quadratically for dozens of steps: a trend
// whose ARMA errors have an AR part near a unit root, say, which fits a smooth curve
// closely and then extrapolates each later error along a parabola.
bool bounded_response(const Spec& spec, const Par& p);
// Parameters of the classical smoothing region (0 <= alpha <= 1, 0 <= beta <= alpha,
// seasonal parameters >= 0 with alpha + their sum <= 1, no ARMA part), where the model
// is known to forget its initial state; outside it `admissible` decides.
bool classical(const Par& p);
// The parameters a fit keeps: classical, or admissible with a bounded response. The
// response bound is checked first: it runs kResponseSteps filter steps, where admissible()
// is quadratic in the season's length.
bool kept_by_fit(const Spec& spec, const Par& p);

// ---------------------------------------------------------------------------------
// The filter over a series on the transformed scale. Seasons are flat ring buffers.
struct Filter {
  double l = 0, b = 0;
  std::vector<double> s;         // all seasons, concatenated
  std::vector<std::size_t> off;  // offset of season i in s
  std::vector<std::size_t> len;  // its length
  std::vector<std::size_t> pos;  // phase of the next observation
  double dh[kBatsMaxArmaOrder] = {0, 0};
  double eh[kBatsMaxArmaOrder] = {0, 0};

  void load(const X0& x0) {
    l = x0.level;
    b = x0.trend;
    s.clear();
    off.clear();
    len.clear();
    pos.clear();
    for (const auto& v : x0.seasonal) {
      off.push_back(s.size());
      len.push_back(v.size());
      pos.push_back(0);
      s.insert(s.end(), v.begin(), v.end());
    }
    for (int i = 0; i < kBatsMaxArmaOrder; ++i) dh[i] = eh[i] = 0;
  }
};

// One step: returns the prediction made for z, advances the state by z (NaN: by
// the prediction). `err` receives the one-step error (0 for a missing value).
inline double filter_step(Filter& f, const Par& p, double z, double& err) {
  const std::size_t ns = f.len.size();
  double pred = f.l + p.phi * f.b;
  for (std::size_t i = 0; i < ns; ++i) pred += f.s[f.off[i] + f.pos[i]];
  double arma = 0;
  for (std::size_t k = 0; k < p.ar.size(); ++k) arma += p.ar[k] * f.dh[k];
  for (std::size_t k = 0; k < p.ma.size(); ++k) arma += p.ma[k] * f.eh[k];
  pred += arma;
  const double e = std::isfinite(z) ? z - pred : 0.0;
  const double d = arma + e;
  f.l = f.l + p.phi * f.b + p.alpha * d;
  f.b = p.phi * f.b + p.beta * d;
  for (std::size_t i = 0; i < ns; ++i) {
    f.s[f.off[i] + f.pos[i]] += p.gamma[i] * d;
    if (++f.pos[i] == f.len[i]) f.pos[i] = 0;
  }
  if (!p.ar.empty()) {
    f.dh[1] = f.dh[0];
    f.dh[0] = d;
  }
  if (!p.ma.empty()) {
    f.eh[1] = f.eh[0];
    f.eh[0] = e;
  }
  err = e;
  return pred;
}

// A trained model: its form and parameters and the filter state after the last
// training value.
struct Trained {
  BatsParameters params;
  double level = 0, trend = 0;
  std::vector<std::vector<double>> seasonal;  // each season by phase
  std::vector<std::int64_t> phase;            // phase of the next observation per season
  std::vector<double> d_hist, e_hist;         // newest first, lengths p and q
  double last_prediction = 0;                 // one-step prediction for the last value
};

// Fits the model to the training values y (non-finite values are missing) by the rules
// of bats.hpp; false when it cannot be trained (fewer than kBatsMinTrainingSamples
// finite values, or no variant fits).
bool train(const std::vector<double>& y, const BatsConfig& config, Trained& out);

}  // namespace qtz::engine::bats_fit
