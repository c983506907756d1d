#include "qtz/engine/bats.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bats_fit.hpp"
#include "qtz/engine/serial.hpp"

namespace qtz::engine {

namespace bats_fit {

// The step-down recursion: O(k^2) for k coefficients (the polynomials of admissible() are
// of the degree of the season), in two buffers kept between calls on a thread. From
// kLongSeason coefficients each step multiplies by the reciprocal of its divisor: the loop
// then runs at the speed of its multiplications, where the divisions take four times as
// long (what it decides can move for a root within rounding of the unit circle, where
// the parameter searches go; shorter polynomials keep the divisions and their bits).
bool stationary(const std::vector<double>& a) {
  thread_local std::vector<double> c, nxt;
  c.assign(a.begin(), a.end());
  nxt.resize(c.size());
  const bool reciprocal = c.size() >= kLongSeason;
  for (std::size_t k = c.size(); k >= 1; --k) {
    const double r = c[k - 1];
    if (!(std::fabs(r) < 1.0)) return false;
    const double den = 1.0 - r * r;
    if (reciprocal) {
      const double inv = 1.0 / den;
      for (std::size_t j = 0; j + 1 < k; ++j) nxt[j] = (c[j] + r * c[k - 2 - j]) * inv;
    } else {
      for (std::size_t j = 0; j + 1 < k; ++j) nxt[j] = (c[j] + r * c[k - 2 - j]) / den;
    }
    c.swap(nxt);
  }
  return true;
}

bool invertible(const std::vector<double>& ma) {
  std::vector<double> a(ma.size());
  for (std::size_t i = 0; i < ma.size(); ++i) a[i] = -ma[i];
  return stationary(a);
}

// Whether the model forgets its initial state: no eigenvalue of its discount matrix
// outside the unit circle, other than the unit one each season shares with the level.
// The characteristic polynomial det(I - D B) of the discount matrix is the moving-average
// side of the model's equivalent ARIMA form,
//   theta(B) = P + B (alpha T + phi beta B) S + phi beta B (1 - B) S
//              + sum_i gamma_i B^m_i (1 - B) T prod_{j != i} (1 - B^m_j)
// with T = 1 - phi B (1 without trend), S = prod_i (1 - B^m_i), P = (1 - B) T S, times
// the MA polynomial of the errors. theta has the factor (1 - B) once per season; the
// rest must have every root outside the unit circle, which the step-down recursion
// decides in O(states^2) without forming the matrix.
namespace {

using Poly = std::vector<double>;  // coefficient k of B^k

Poly poly_mul(const Poly& a, const Poly& b) {
  Poly c(a.size() + b.size() - 1, 0.0);
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != 0.0)
      for (std::size_t j = 0; j < b.size(); ++j) c[i + j] += a[i] * b[j];
  return c;
}

void poly_add(Poly& a, const Poly& b, double scale, std::size_t shift) {
  if (a.size() < b.size() + shift) a.resize(b.size() + shift, 0.0);
  for (std::size_t j = 0; j < b.size(); ++j) a[j + shift] += scale * b[j];
}

Poly one_minus_lag(std::size_t m) {  // 1 - B^m
  Poly p(m + 1, 0.0);
  p[0] = 1.0;
  p[m] = -1.0;
  return p;
}

}  // namespace

bool admissible(const Spec& spec, const Par& p) {
  if (!invertible(p.ma)) return false;
  const std::size_t ns = spec.seasons.size();
  const Poly one{1.0};
  const Poly T = spec.trend ? Poly{1.0, -p.phi} : one;
  Poly S = one;
  for (int m : spec.seasons) S = poly_mul(S, one_minus_lag(static_cast<std::size_t>(m)));
  const Poly d1 = one_minus_lag(1);
  Poly theta = poly_mul(d1, poly_mul(T, S));
  Poly lvl = T;
  for (double& v : lvl) v *= p.alpha;
  if (spec.trend) poly_add(lvl, one, p.phi * p.beta, 1);
  poly_add(theta, poly_mul(lvl, S), 1.0, 1);
  if (spec.trend) poly_add(theta, poly_mul(d1, S), p.phi * p.beta, 1);
  for (std::size_t i = 0; i < ns; ++i) {
    Poly other = poly_mul(d1, T);
    for (std::size_t j = 0; j < ns; ++j)
      if (j != i) other = poly_mul(other, one_minus_lag(static_cast<std::size_t>(spec.seasons[j])));
    poly_add(theta, other, p.gamma[i], static_cast<std::size_t>(spec.seasons[i]));
  }
  // divide out (1 - B) once per season: q_k = theta_k + q_{k-1}
  double scale = 0.0;
  for (double v : theta) scale = std::max(scale, std::fabs(v));
  for (std::size_t r = 0; r < ns; ++r) {
    Poly q(theta.size() - 1);
    double acc = 0.0;
    for (std::size_t k = 0; k + 1 < theta.size(); ++k) q[k] = acc = theta[k] + acc;
    if (!(std::fabs(acc + theta.back()) <= 1e-9 * (1.0 + scale))) return false;  // no such factor
    theta.swap(q);
  }
  while (theta.size() > 1 && theta.back() == 0.0) theta.pop_back();
  Poly a(theta.size() - 1);
  for (std::size_t k = 1; k < theta.size(); ++k) a[k - 1] = -theta[k];
  return stationary(a);
}

// psi_h is the prediction h steps after a unit one-step error met by a zero state (the
// model is linear in its state and errors on the transformed scale): the filter run on
// the error 1, then on missing values. In the classical region psi_h <= alpha + h beta +
// gamma <= 1 + h; beyond it the bound keeps a level gain up to 2 and refuses gains that
// overshoot with a trend (alpha 1.5 with beta 1: psi_1 = 2.5) or forecasts that curve
// away (AR errors near a unit root under a trend: a quadratic psi).
bool bounded_response(const Spec& spec, const Par& p) {
  thread_local Filter f;
  X0 zero;
  f.load(zero);
  for (int m : spec.seasons) {
    f.off.push_back(f.s.size());
    f.len.push_back(static_cast<std::size_t>(m));
    f.pos.push_back(0);
    f.s.resize(f.s.size() + static_cast<std::size_t>(m), 0.0);
  }
  double e;
  filter_step(f, p, 1.0, e);
  for (int h = 1; h <= kResponseSteps; ++h) {
    const double psi = filter_step(f, p, kNaN, e);
    if (!(std::fabs(psi) <= (kResponseLimit + double(h)) * (1.0 + kResponseSlack))) return false;
  }
  return true;
}

bool classical(const Par& p) {
  if (!p.ar.empty() || !p.ma.empty()) return false;
  if (!(p.alpha >= 0.0 && p.alpha <= 1.0 && p.beta >= 0.0 && p.beta <= p.alpha)) return false;
  double total = p.alpha;
  for (double g : p.gamma) {
    if (!(g >= 0.0)) return false;
    total += g;
  }
  return total <= 1.0;
}

bool kept_by_fit(const Spec& spec, const Par& p) {
  return classical(p) || (bounded_response(spec, p) && admissible(spec, p));
}

}  // namespace bats_fit

namespace {

using bats_fit::admissible;
using bats_fit::box_cox;
using bats_fit::classical;
using bats_fit::Filter;
using bats_fit::filter_step;
using bats_fit::inv_box_cox;
using bats_fit::invertible;
using bats_fit::kAlphaMax;
using bats_fit::kAlphaMin;
using bats_fit::kBetaMax;
using bats_fit::kBetaMin;
using bats_fit::kGammaMax;
using bats_fit::kGammaMin;
using bats_fit::kMaxSeason;
using bats_fit::kNaN;
using bats_fit::Par;
using bats_fit::Spec;
using bats_fit::stationary;

// The longest season a fit can find: two cycles of the largest training batch.
constexpr std::int64_t kMaxStoredSeason = static_cast<std::int64_t>(kMaxBatsTrainingSamples / 2);
constexpr std::int64_t kMaxSimulatedSteps = 1 << 20;

void write_ints(ByteWriter& w, const std::vector<int>& v) {
  std::vector<std::int64_t> x(v.begin(), v.end());
  w.i64_vector(x);
}

Par to_par(const BatsParameters& b) {
  Par p;
  p.alpha = b.alpha;
  p.beta = b.beta;
  p.phi = b.phi;
  p.lambda = b.lambda;
  p.gamma = b.gamma;
  p.ar = b.ar;
  p.ma = b.ma;
  return p;
}
Spec spec_of(const BatsParameters& b) {
  Spec s;
  s.seasons = b.seasons;
  s.trend = b.trend;
  s.damped = b.damped;
  s.box = b.box_cox;
  s.p = static_cast<int>(b.ar.size());
  s.q = static_cast<int>(b.ma.size());
  return s;
}

}  // namespace

// -----------------------------------------------------------------------------------
Bats::Bats(BatsConfig config) : config_(config) {}

std::unique_ptr<ForecastingModel> Bats::clone() const {
  return std::unique_ptr<ForecastingModel>(new Bats(*this));
}

std::unique_ptr<ForecastingModel> make_bats(const BatsConfig& config) {
  return std::make_unique<Bats>(config);
}

std::int64_t Bats::training_size() const {
  std::int64_t t =
      config_.training_sample_size > 0 ? config_.training_sample_size : first_update_size_;
  if (t <= 0) return 0;
  return std::max(t, kBatsMinTrainingSamples);
}

namespace detail {
bool forgets_initial_state(const BatsParameters& b) {
  const Par p = to_par(b);
  return classical(p) || admissible(spec_of(b), p);
}
bool bounded_response(const BatsParameters& b) {
  return bats_fit::bounded_response(spec_of(b), to_par(b));
}
double box_cox(double y, double lambda) { return bats_fit::box_cox(y, lambda); }
double inv_box_cox(double z, double lambda) { return bats_fit::inv_box_cox(z, lambda); }
}  // namespace detail

bool Bats::is_initialized() const { return initialized_ && std::isfinite(forecast_ahead(1)); }

double Bats::forecast_ahead(std::int64_t steps) const {
  if (!initialized_) return kNaN;
  if (steps <= 0) return last_prediction_;
  const BatsParameters& bp = params_;
  const bool has_arma = !bp.ar.empty() || !bp.ma.empty();
  if (steps == 1 || !has_arma) {
    // straight from the state: the one-step prediction, or level + damped trend +
    // seasonal index when no ARMA part moves the state
    double z = level_;
    if (steps == 1) {
      z += bp.phi * trend_;
      for (std::size_t k = 0; k < bp.ar.size(); ++k) z += bp.ar[k] * d_hist_[k];
      for (std::size_t k = 0; k < bp.ma.size(); ++k) z += bp.ma[k] * e_hist_[k];
    } else {
      double damp = static_cast<double>(steps);
      if (bp.phi != 1.0)
        damp = bp.phi * (1.0 - std::pow(bp.phi, static_cast<double>(steps))) / (1.0 - bp.phi);
      z += damp * trend_;
    }
    for (std::size_t i = 0; i < seasonal_.size(); ++i) {
      const std::int64_t m = static_cast<std::int64_t>(seasonal_[i].size());
      z += seasonal_[i][static_cast<std::size_t>((phase_[i] + (steps - 1) % m) % m)];
    }
    return bp.box_cox ? inv_box_cox(z, bp.lambda) : z;
  }
  const Par p = to_par(params_);
  Filter f;
  f.l = level_;
  f.b = trend_;
  for (std::size_t i = 0; i < seasonal_.size(); ++i) {
    f.off.push_back(f.s.size());
    f.len.push_back(seasonal_[i].size());
    f.pos.push_back(static_cast<std::size_t>(phase_[i]));
    f.s.insert(f.s.end(), seasonal_[i].begin(), seasonal_[i].end());
  }
  for (std::size_t k = 0; k < d_hist_.size(); ++k) f.dh[k] = d_hist_[k];
  for (std::size_t k = 0; k < e_hist_.size(); ++k) f.eh[k] = e_hist_[k];
  const bool arma = !p.ar.empty() || !p.ma.empty();
  // Run the recursion without errors while the ARMA part still moves the state;
  // afterwards the forecast is level + damped trend + seasonal index.
  std::int64_t done = 0;
  if (arma) {
    const std::int64_t least = static_cast<std::int64_t>(p.ar.size() + p.ma.size());
    const double scale = 1e-13 * (1.0 + std::fabs(f.l));
    while (done + 1 < steps && done < kMaxSimulatedSteps) {
      if (done >= least && std::fabs(f.dh[0]) + std::fabs(f.dh[1]) < scale) break;
      double e;
      filter_step(f, p, kNaN, e);
      ++done;
    }
  }
  const std::int64_t r = steps - done;  // >= 1
  double z;
  if (done + 1 == steps) {
    // one step left: the exact one-step prediction including the ARMA part
    z = f.l + p.phi * f.b;
    for (std::size_t i = 0; i < f.len.size(); ++i) z += f.s[f.off[i] + f.pos[i]];
    for (std::size_t k = 0; k < p.ar.size(); ++k) z += p.ar[k] * f.dh[k];
    for (std::size_t k = 0; k < p.ma.size(); ++k) z += p.ma[k] * f.eh[k];
  } else {
    double damp = static_cast<double>(r);
    if (p.phi != 1.0)
      damp = p.phi * (1.0 - std::pow(p.phi, static_cast<double>(r))) / (1.0 - p.phi);
    z = f.l + damp * f.b;
    for (std::size_t i = 0; i < f.len.size(); ++i) {
      const std::int64_t m = static_cast<std::int64_t>(f.len[i]);
      const std::int64_t idx = (static_cast<std::int64_t>(f.pos[i]) + (r - 1) % m) % m;
      z += f.s[f.off[i] + static_cast<std::size_t>(idx)];
    }
  }
  return params_.box_cox ? inv_box_cox(z, params_.lambda) : z;
}

void Bats::step(double y) {
  const BatsParameters& p = params_;
  // Direct in-place update (O(seasons + p + q)), same arithmetic as filter_step.
  const double z = params_.box_cox ? box_cox(y, params_.lambda) : y;
  double pred = level_ + p.phi * trend_;
  for (std::size_t i = 0; i < seasonal_.size(); ++i)
    pred += seasonal_[i][static_cast<std::size_t>(phase_[i])];
  double arma = 0;
  for (std::size_t k = 0; k < p.ar.size(); ++k) arma += p.ar[k] * d_hist_[k];
  for (std::size_t k = 0; k < p.ma.size(); ++k) arma += p.ma[k] * e_hist_[k];
  pred += arma;
  last_prediction_ = params_.box_cox ? inv_box_cox(pred, params_.lambda) : pred;
  const double e = std::isfinite(z) ? z - pred : 0.0;
  const double d = arma + e;
  level_ = level_ + p.phi * trend_ + p.alpha * d;
  // without a trend it stays 0 (beta 0 times an overflowed d would make it NaN, which
  // the reader refuses)
  trend_ = p.trend ? p.phi * trend_ + p.beta * d : 0.0;
  for (std::size_t i = 0; i < seasonal_.size(); ++i) {
    seasonal_[i][static_cast<std::size_t>(phase_[i])] += p.gamma[i] * d;
    if (++phase_[i] == static_cast<std::int64_t>(seasonal_[i].size())) phase_[i] = 0;
  }
  if (!d_hist_.empty()) {
    for (std::size_t k = d_hist_.size() - 1; k > 0; --k) d_hist_[k] = d_hist_[k - 1];
    d_hist_[0] = d;
  }
  if (!e_hist_.empty()) {
    for (std::size_t k = e_hist_.size() - 1; k > 0; --k) e_hist_[k] = e_hist_[k - 1];
    e_hist_[0] = e;
  }
}
bool Bats::try_train() {
  bats_fit::Trained t;
  if (!bats_fit::train(buffer_, config_, t)) return false;
  params_ = std::move(t.params);
  level_ = t.level;
  trend_ = t.trend;
  seasonal_ = std::move(t.seasonal);
  phase_ = std::move(t.phase);
  d_hist_ = std::move(t.d_hist);
  e_hist_ = std::move(t.e_hist);
  last_prediction_ = t.last_prediction;
  initialized_ = true;
  buffer_.clear();
  buffer_.shrink_to_fit();
  return true;
}

void Bats::observe(const double* values, std::size_t n) {
  if (!seen_update_) {
    seen_update_ = true;
    first_update_size_ =
        static_cast<std::int64_t>(std::min<std::size_t>(n, kMaxBatsTrainingSamples));
  }
  if (initialized_) {
    for (std::size_t i = 0; i < n; ++i) step(values[i]);
    return;
  }
  buffer_.insert(buffer_.end(), values, values + n);
  if (buffer_.size() > kMaxBatsTrainingSamples)
    buffer_.erase(buffer_.begin(),
                  buffer_.end() - static_cast<std::ptrdiff_t>(kMaxBatsTrainingSamples));
  const std::int64_t target = training_size();
  if (target > 0 && static_cast<std::int64_t>(buffer_.size()) >= target) try_train();
}

void Bats::reset_state() {
  buffer_.clear();
  seen_update_ = false;
  first_update_size_ = 0;
  initialized_ = false;
  params_ = BatsParameters{};
  level_ = trend_ = 0;
  seasonal_.clear();
  phase_.clear();
  d_hist_.clear();
  e_hist_.clear();
  last_prediction_ = 0;
}

void Bats::write_state(ByteWriter& w) const {
  w.i64(config_.training_sample_size);
  w.boolean(config_.box_cox_transform);
  w.boolean(seen_update_);
  w.i64(first_update_size_);
  w.f64_vector(buffer_);
  w.boolean(initialized_);
  if (!initialized_) return;
  write_ints(w, params_.seasons);
  w.boolean(params_.trend);
  w.boolean(params_.damped);
  w.boolean(params_.box_cox);
  w.f64(params_.lambda);
  w.f64(params_.alpha);
  w.f64(params_.beta);
  w.f64(params_.phi);
  w.f64_vector(params_.gamma);
  w.f64_vector(params_.ar);
  w.f64_vector(params_.ma);
  w.f64(params_.aic);
  w.f64(level_);
  w.f64(trend_);
  for (std::size_t i = 0; i < seasonal_.size(); ++i) {
    w.f64_vector(seasonal_[i]);
    w.i64(phase_[i]);
  }
  w.f64_vector(d_hist_);
  w.f64_vector(e_hist_);
  w.f64(last_prediction_);
}

std::unique_ptr<Bats> Bats::read(ByteReader& in) {
  auto model = std::make_unique<Bats>(BatsConfig{});
  Bats& b = *model;
  auto bad = [](const char* what) {
    throw std::invalid_argument(std::string("invalid model bytes: ") + what);
  };
  b.read_time_state(in);
  b.config_.training_sample_size = in.i64();
  b.config_.box_cox_transform = in.boolean();
  b.seen_update_ = in.boolean();
  b.first_update_size_ = in.i64();
  b.buffer_ = in.f64_vector(kMaxBatsTrainingSamples);
  b.initialized_ = in.boolean();
  if (b.seen_update_ != b.has_observations()) bad("update flag does not match the time stamps");
  if (b.first_update_size_ < 0 || (!b.seen_update_ && b.first_update_size_ != 0) ||
      b.first_update_size_ > static_cast<std::int64_t>(kMaxBatsTrainingSamples))
    bad("first update size");
  if (static_cast<std::int64_t>(b.buffer_.size()) > b.observation_count())
    bad("buffer longer than the observations");
  if (!b.initialized_) return model;
  if (!b.buffer_.empty()) bad("buffer of a trained model");
  std::vector<std::int64_t> seasons = in.i64_vector(static_cast<std::size_t>(kBatsMaxSeasons));
  for (std::int64_t m : seasons)
    if (m < 2 || m > kMaxStoredSeason) bad("season length");
  for (std::size_t i = 1; i < seasons.size(); ++i)
    if (seasons[i] <= seasons[i - 1]) bad("season order");
  BatsParameters& p = b.params_;
  p.seasons.assign(seasons.begin(), seasons.end());
  p.trend = in.boolean();
  p.damped = in.boolean();
  p.box_cox = in.boolean();
  p.lambda = in.f64();
  p.alpha = in.f64();
  p.beta = in.f64();
  p.phi = in.f64();
  p.gamma = in.f64_vector(static_cast<std::size_t>(kBatsMaxSeasons));
  p.ar = in.f64_vector(static_cast<std::size_t>(kBatsMaxArmaOrder));
  p.ma = in.f64_vector(static_cast<std::size_t>(kBatsMaxArmaOrder));
  p.aic = in.f64();
  auto unit = [](double v) { return v >= 0.0 && v <= 1.0; };
  auto within = [](double v, double lo, double hi) { return v >= lo && v <= hi; };
  if (!within(p.alpha, kAlphaMin, kAlphaMax) || !within(p.beta, kBetaMin, kBetaMax) ||
      !(p.phi > 0.0 && p.phi <= 1.0))
    bad("smoothing parameters");
  if (p.trend ? (!p.damped && p.phi != 1.0) : (p.damped || p.phi != 1.0 || p.beta != 0.0))
    bad("trend settings");
  if (p.box_cox ? !unit(p.lambda) : p.lambda != 1.0) bad("Box-Cox parameter");
  if (p.box_cox && !b.config_.box_cox_transform) bad("Box-Cox without the setting");
  if (p.gamma.size() != p.seasons.size()) bad("seasonal parameters");
  for (double g : p.gamma)
    if (!within(g, kGammaMin, kGammaMax)) bad("seasonal parameters");
  for (double v : p.ar)
    if (!std::isfinite(v)) bad("ARMA coefficients");
  for (double v : p.ma)
    if (!std::isfinite(v)) bad("ARMA coefficients");
  // The sizes first: the stored state must hold every seasonal index before the costly
  // test of the parameters (O(states^2)) runs.
  std::size_t state_bytes = 0;
  for (int m : p.seasons) state_bytes += 16 + 8 * static_cast<std::size_t>(m);
  if (state_bytes > in.remaining()) throw std::invalid_argument("truncated model bytes");
  b.level_ = in.f64();
  b.trend_ = in.f64();
  if (!p.trend && b.trend_ != 0.0) bad("trend of a model without trend");
  for (int m : p.seasons) {
    std::vector<double> s = in.f64_vector(static_cast<std::size_t>(kMaxSeason));
    if (s.size() != static_cast<std::size_t>(m)) bad("seasonal length");
    std::int64_t ph = in.i64();
    if (ph < 0 || ph >= m) bad("season phase");
    b.seasonal_.push_back(std::move(s));
    b.phase_.push_back(ph);
  }
  b.d_hist_ = in.f64_vector(static_cast<std::size_t>(kBatsMaxArmaOrder));
  b.e_hist_ = in.f64_vector(static_cast<std::size_t>(kBatsMaxArmaOrder));
  if (b.d_hist_.size() != p.ar.size() || b.e_hist_.size() != p.ma.size()) bad("ARMA state");
  b.last_prediction_ = in.f64();
  in.expect_end();
  if (!stationary(p.ar) || !invertible(p.ma)) bad("ARMA coefficients");
  if (!detail::forgets_initial_state(p)) bad("parameters that never forget the initial state");
  return model;
}

}  // namespace qtz::engine
