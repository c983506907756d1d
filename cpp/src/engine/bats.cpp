#include "qtz/engine/bats.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "qtz/common/optimize.hpp"
#include "qtz/engine/interpolators.hpp"
#include "qtz/engine/season_selector.hpp"
#include "qtz/engine/serial.hpp"

namespace qtz::engine {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPhiMin = 0.8, kPhiMax = 0.98;
constexpr double kArmaBound = 0.98;
// Search box of the smoothing parameters; inside it a point counts only when the model
// forgets its initial state (discount matrix with no eigenvalue outside the unit circle).
constexpr double kAlphaMin = 0.0, kAlphaMax = 2.0;
constexpr double kBetaMin = -1.0, kBetaMax = 1.0;
constexpr double kGammaMin = -1.0, kGammaMax = 1.0;
// Slow smoothing for the first least-squares initial state.
constexpr double kRefAlpha = 0.09, kRefBeta = 0.05;
// Leading variants (by AICc) tried with ARMA errors.
constexpr std::size_t kArmaCandidates = 3;
constexpr int kMaxSeason = 1 << 20;
// The longest season a fit can find: two cycles of the largest training batch.
constexpr std::int64_t kMaxStoredSeason = static_cast<std::int64_t>(kMaxBatsTrainingSamples / 2);
constexpr std::size_t kMaxLeastSquaresStates = 400;
constexpr std::size_t kMaxLeastSquaresCells = std::size_t{1} << 22;
constexpr std::int64_t kMaxSimulatedSteps = 1 << 20;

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
bool stationary(const std::vector<double>& a) {
  std::vector<double> c = a;
  for (std::size_t k = c.size(); k >= 1; --k) {
    const double r = c[k - 1];
    if (!(std::fabs(r) < 1.0)) return false;
    const double den = 1.0 - r * r;
    std::vector<double> nxt(k - 1);
    for (std::size_t j = 0; j + 1 < k; ++j) nxt[j] = (c[j] + r * c[k - 2 - j]) / den;
    c.swap(nxt);
  }
  return true;
}

bool invertible(const std::vector<double>& ma) {
  std::vector<double> a(ma.size());
  for (std::size_t i = 0; i < ma.size(); ++i) a[i] = -ma[i];
  return stationary(a);
}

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

// Sum of squared one-step errors and their count; +inf when the filter diverges.
double run_sse(const std::vector<double>& z, const Par& p, const X0& x0, std::size_t& count,
               std::vector<double>* errors = nullptr) {
  Filter f;
  f.load(x0);
  double sse = 0;
  count = 0;
  if (errors) errors->assign(z.size(), 0.0);
  for (std::size_t t = 0; t < z.size(); ++t) {
    double e;
    double pred = filter_step(f, p, z[t], e);
    if (!std::isfinite(pred)) return kInf;
    if (std::isfinite(z[t])) {
      sse += e * e;
      ++count;
    }
    if (errors) (*errors)[t] = e;
  }
  return sse;
}

// Heuristic initial state from the first cycles of the (transformed) series.
X0 heuristic_x0(const std::vector<double>& raw, const Spec& spec) {
  std::vector<double> y = raw;
  fill_non_finite_linear(y);
  const std::size_t n = y.size();
  X0 x;
  const std::size_t mmax = spec.seasons.empty() ? 0 : static_cast<std::size_t>(spec.seasons.back());
  const std::size_t block = mmax >= 2 ? mmax : std::min<std::size_t>(n, 10);
  double m1 = 0;
  for (std::size_t t = 0; t < block; ++t) m1 += y[t];
  m1 /= double(block);
  double slope = 0;
  if (spec.trend && n >= 2 * block) {
    double m2 = 0;
    for (std::size_t t = block; t < 2 * block; ++t) m2 += y[t];
    m2 /= double(block);
    slope = (m2 - m1) / double(block);
  }
  // level before observation 0
  x.level = m1 - slope * (double(block) - 1.0) / 2.0 - slope;
  x.trend = slope;
  // seasonal indices, shortest season first, each from what the earlier left
  std::vector<double> rest(n);
  for (std::size_t t = 0; t < n; ++t) rest[t] = y[t] - (x.level + slope * double(t + 1));
  for (int mi : spec.seasons) {
    const std::size_t m = static_cast<std::size_t>(mi);
    std::vector<double> idx(m, 0.0), cnt(m, 0.0);
    const std::size_t cycles = std::max<std::size_t>(1, std::min<std::size_t>(n / m, 4));
    for (std::size_t t = 0; t < std::min(n, cycles * m); ++t) {
      idx[t % m] += rest[t];
      cnt[t % m] += 1;
    }
    double mean = 0;
    for (std::size_t j = 0; j < m; ++j) {
      idx[j] = cnt[j] > 0 ? idx[j] / cnt[j] : 0.0;
      mean += idx[j];
    }
    mean /= double(m);
    for (double& v : idx) v -= mean;
    for (std::size_t t = 0; t < n; ++t) rest[t] -= idx[t % m];
    x.seasonal.push_back(std::move(idx));
  }
  return x;
}

// Least-squares initial state for fixed parameters: the one-step errors are affine in
// the initial state (ARMA states at 0), so one run with the data from the zero state
// and one run per state component from the unit state with no data give a linear
// least-squares problem. The matrix depends on the parameters and on which values are
// missing only, so a solver built once serves any series with the same missing values
// (a Box-Cox transform of it, for instance) at one filter run per solve.
class StateSolver {
 public:
  // False when the system is too large or degenerate.
  bool build(const std::vector<double>& z, const Spec& spec, const Par& p) {
    spec_ = spec;
    par_ = p;
    solver_.reset();
    const std::size_t n = z.size();
    const std::size_t k = spec.states();
    if (k > kMaxLeastSquaresStates || n * k > kMaxLeastSquaresCells) return false;
    rows_.clear();
    for (std::size_t t = 0; t < n; ++t)
      if (std::isfinite(z[t])) rows_.push_back(t);
    if (rows_.size() < k + 2) return false;
    zero_ = X0{};
    zero_.seasonal.reserve(spec.seasons.size());
    for (int m : spec.seasons) zero_.seasonal.emplace_back(static_cast<std::size_t>(m), 0.0);
    std::vector<double> nodata(n, 0.0);
    for (std::size_t t = 0; t < n; ++t)
      if (!std::isfinite(z[t])) nodata[t] = kNaN;
    const Eigen::Index nr = static_cast<Eigen::Index>(rows_.size());
    Eigen::MatrixXd A(nr, static_cast<Eigen::Index>(k));
    std::vector<double> col;
    std::size_t cnt;
    for (std::size_t j = 0; j < k; ++j) {
      X0 u = zero_;
      if (j == 0) {
        u.level = 1;
      } else if (spec.trend && j == 1) {
        u.trend = 1;
      } else {
        std::size_t r = j - 1 - (spec.trend ? 1 : 0);
        for (auto& sv : u.seasonal) {
          if (r < sv.size()) {
            sv[r] = 1;
            break;
          }
          r -= sv.size();
        }
      }
      if (!std::isfinite(run_sse(nodata, p, u, cnt, &col))) return false;
      // error with unit state and no data is -(its contribution to the prediction)
      for (Eigen::Index i = 0; i < nr; ++i)
        A(i, static_cast<Eigen::Index>(j)) = -col[rows_[static_cast<std::size_t>(i)]];
    }
    if (!A.allFinite()) return false;
    solver_.emplace(A);
    return solver_->ok();
  }

  // Initial state minimising the squared one-step errors of z (same missing values as
  // the series the solver was built for).
  bool solve(const std::vector<double>& z, X0& out) const {
    if (!solver_) return false;
    std::vector<double> c;
    std::size_t cnt;
    if (!std::isfinite(run_sse(z, par_, zero_, cnt, &c))) return false;
    Eigen::VectorXd r(static_cast<Eigen::Index>(rows_.size()));
    for (std::size_t i = 0; i < rows_.size(); ++i) r(static_cast<Eigen::Index>(i)) = c[rows_[i]];
    // errors = r - A x: minimise ||r - A x||
    std::optional<Eigen::VectorXd> sol = solver_->solve(r);
    if (!sol) return false;
    const Eigen::VectorXd& x = *sol;
    out = zero_;
    out.level = x(0);
    std::size_t j = 1;
    if (spec_.trend) out.trend = x(static_cast<Eigen::Index>(j++));
    for (auto& sv : out.seasonal) {
      double mean = 0;
      for (double& v : sv) mean += (v = x(static_cast<Eigen::Index>(j++)));
      mean /= double(sv.size());
      for (double& v : sv) v -= mean;
      out.level += mean;
    }
    return true;
  }

 private:
  Spec spec_;
  Par par_;
  X0 zero_;
  std::vector<std::size_t> rows_;
  std::optional<common::LeastSquaresSolver> solver_;
};

bool least_squares_x0(const std::vector<double>& z, const Spec& spec, const Par& p, X0& out) {
  StateSolver s;
  return s.build(z, spec, p) && s.solve(z, out);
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

// Parameters of the classical smoothing region (0 <= alpha <= 1, 0 <= beta <= alpha,
// seasonal parameters >= 0 with alpha + their sum <= 1, no ARMA part), where the model
// is known to forget its initial state; outside it `admissible` decides.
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

// ---------------------------------------------------------------------------------
// Fitting one variant.
struct Fit {
  Spec spec;
  Par par;
  X0 x0;
  double loss = kInf;  // -2 log-likelihood up to a constant
  double aic = kInf;
  std::vector<double> z;  // transformed training series
};

struct Objective {
  const std::vector<double>* y;  // raw training values
  double log_sum = 0;            // sum of log y over the finite values (Box-Cox)
  Spec spec;
  bool fit_lambda = false;  // lambda is the parameter after the gammas
  double fixed_lambda = 1.0;
  X0 fixed_x0;  // used when !fit_lambda
  // initial state for each lambda while fit_lambda (the heuristic one when null)
  const StateSolver* lambda_x0 = nullptr;
  mutable std::vector<double> z;
  mutable double z_lambda = kNaN;

  std::size_t dims() const {
    return 1 + (spec.trend ? 1 : 0) + (spec.damped ? 1 : 0) + spec.seasons.size() +
           (fit_lambda ? 1 : 0) + static_cast<std::size_t>(spec.p + spec.q);
  }

  Par to_par(const double* x) const {
    Par p;
    std::size_t i = 0;
    p.alpha = x[i++];
    p.beta = spec.trend ? x[i++] : 0.0;
    p.phi = spec.damped ? x[i++] : 1.0;
    if (!spec.trend) p.phi = 1.0;
    for (std::size_t s = 0; s < spec.seasons.size(); ++s) p.gamma.push_back(x[i++]);
    p.lambda = spec.box ? (fit_lambda ? x[i++] : fixed_lambda) : 1.0;
    for (int k = 0; k < spec.p; ++k) p.ar.push_back(x[i++]);
    for (int k = 0; k < spec.q; ++k) p.ma.push_back(x[i++]);
    return p;
  }

  void bounds(std::vector<double>& lo, std::vector<double>& hi) const {
    lo.clear();
    hi.clear();
    auto add = [&](double a, double b) {
      lo.push_back(a);
      hi.push_back(b);
    };
    add(kAlphaMin, kAlphaMax);
    if (spec.trend) add(kBetaMin, kBetaMax);
    if (spec.damped) add(kPhiMin, kPhiMax);
    for (std::size_t s = 0; s < spec.seasons.size(); ++s) add(kGammaMin, kGammaMax);
    if (fit_lambda) add(0.0, 1.0);
    for (int k = 0; k < spec.p + spec.q; ++k) add(-kArmaBound, kArmaBound);
  }

  const std::vector<double>& transformed(double lambda) const {
    if (!spec.box) return *y;
    if (!(z_lambda == lambda)) {
      z.resize(y->size());
      for (std::size_t t = 0; t < y->size(); ++t) z[t] = box_cox((*y)[t], lambda);
      z_lambda = lambda;
    }
    return z;
  }

  double loss_of(const Par& p, const X0& x0) const {
    if (!stationary(p.ar) || !invertible(p.ma)) return kInf;
    if (!classical(p) && !admissible(spec, p)) return kInf;
    const std::vector<double>& zz = transformed(p.lambda);
    std::size_t count = 0;
    double sse = run_sse(zz, p, x0, count);
    if (!std::isfinite(sse) || count == 0) return kInf;
    double v = double(count) * std::log(std::max(sse / double(count), 1e-300));
    if (spec.box) v -= 2.0 * (p.lambda - 1.0) * log_sum;
    return v;
  }

  double operator()(const double* x) const {
    Par p = to_par(x);
    if (fit_lambda) {
      const std::vector<double>& zz = transformed(p.lambda);
      X0 x0;
      if (!lambda_x0 || !lambda_x0->solve(zz, x0)) x0 = heuristic_x0(zz, spec);
      return loss_of(p, x0);
    }
    return loss_of(p, fixed_x0);
  }
};

std::vector<double> start_point(const Objective& ob, double alpha, double u, double v,
                                const std::vector<double>& arma) {
  std::vector<double> x;
  x.push_back(alpha);
  if (ob.spec.trend) x.push_back(alpha * u);
  if (ob.spec.damped) x.push_back(0.95);
  for (std::size_t s = 0; s < ob.spec.seasons.size(); ++s) x.push_back((1.0 - alpha) * v);
  if (ob.fit_lambda) x.push_back(ob.fixed_lambda);
  for (int k = 0; k < ob.spec.p + ob.spec.q; ++k)
    x.push_back(static_cast<std::size_t>(k) < arma.size() ? arma[static_cast<std::size_t>(k)]
                                                          : 0.0);
  return x;
}

double minimise(const Objective& ob, std::vector<double>& x, double step) {
  std::vector<double> lo, hi;
  ob.bounds(lo, hi);
  const Eigen::Index d = static_cast<Eigen::Index>(x.size());
  common::Bounds box{Eigen::Map<const Eigen::VectorXd>(lo.data(), d),
                     Eigen::Map<const Eigen::VectorXd>(hi.data(), d)};
  common::NelderMeadSettings opt;
  opt.initial_step = step;
  opt.max_evaluations = 100 * static_cast<int>(x.size());
  opt.relative_tolerance = 1e-8;
  opt.min_simplex_size = 1e-5;
  common::OptimizeResult r =
      common::nelder_mead_bounded([&ob](const Eigen::VectorXd& v) { return ob(v.data()); },
                                  Eigen::Map<const Eigen::VectorXd>(x.data(), d), box, opt);
  x.assign(r.x.data(), r.x.data() + r.x.size());
  return r.value;
}

// A fitted variant as a starting point of another one: its parameters in the other's
// layout and its initial state (seasons the other lacks are dropped, new ones start
// at zero), so that a variant that nests the fitted one starts at its likelihood.
struct Start {
  std::vector<double> x;
  X0 x0;
};

Start warm_start(const Fit& from, const Spec& to) {
  Start st;
  const Par& p = from.par;
  st.x.push_back(p.alpha);
  if (to.trend) st.x.push_back(from.spec.trend ? p.beta : 0.0);
  if (to.damped) st.x.push_back(from.spec.damped ? std::clamp(p.phi, kPhiMin, kPhiMax) : kPhiMax);
  st.x0.level = from.x0.level;
  st.x0.trend = to.trend && from.spec.trend ? from.x0.trend : 0.0;
  for (int m : to.seasons) {
    double v = 0.0;
    std::vector<double> idx(static_cast<std::size_t>(m), 0.0);
    for (std::size_t i = 0; i < from.spec.seasons.size(); ++i)
      if (from.spec.seasons[i] == m) {
        v = p.gamma[i];
        idx = from.x0.seasonal[i];
      }
    st.x.push_back(v);
    st.x0.seasonal.push_back(std::move(idx));
  }
  for (int k = 0; k < to.p; ++k)
    st.x.push_back(to.p == from.spec.p && to.q == from.spec.q ? p.ar[static_cast<std::size_t>(k)]
                                                              : 0.0);
  for (int k = 0; k < to.q; ++k)
    st.x.push_back(to.p == from.spec.p && to.q == from.spec.q ? p.ma[static_cast<std::size_t>(k)]
                                                              : 0.0);
  return st;
}

// Fits a variant; `arma_start` holds starting AR then MA coefficients; `warm` are
// fitted variants to start from (variants without Box-Cox only).
Fit fit_variant(const std::vector<double>& y, double log_sum, const Spec& spec, std::size_t n_eff,
                const std::vector<const Fit*>& warm = {},
                const std::vector<double>& arma_start = {}) {
  Fit out;
  out.spec = spec;
  Objective ob;
  ob.y = &y;
  ob.log_sum = log_sum;
  ob.spec = spec;
  ob.fit_lambda = spec.box;
  ob.fixed_lambda = 0.5;

  std::vector<double> best;
  double best_f = kInf;
  // The first initial state is the least-squares one for slow smoothing and fixed
  // seasons (in effect a regression of the series on level, trend and seasonal
  // indices), so that the search does not raise the smoothing parameters to correct a
  // state read off the first cycles alone.
  Par ref;
  ref.alpha = kRefAlpha;
  ref.beta = spec.trend ? kRefBeta : 0.0;
  ref.phi = spec.damped ? kPhiMax : 1.0;
  ref.gamma.assign(spec.seasons.size(), 0.0);
  ref.lambda = spec.box ? ob.fixed_lambda : 1.0;
  StateSolver ref_solver;
  const bool have_ref = ref_solver.build(y, spec, ref);
  if (spec.box && have_ref) ob.lambda_x0 = &ref_solver;
  X0 start_x0;
  if (!have_ref || !ref_solver.solve(ob.transformed(ref.lambda), start_x0))
    start_x0 = heuristic_x0(ob.transformed(ref.lambda), spec);
  if (!spec.box) ob.fixed_x0 = start_x0;
  X0 best_x0 = start_x0;
  // a few starting points; Nelder-Mead from the best of them
  std::vector<std::vector<double>> starts;
  for (double a : {0.1, 0.5, 0.9})
    for (double u : {0.05, 0.4})
      for (double v : {0.0, 0.2}) {
        if (spec.seasons.empty() && v > 0) continue;
        if (!spec.trend && u > 0.05) continue;
        starts.push_back(start_point(ob, a, u, v, arma_start));
        if (!arma_start.empty()) starts.push_back(start_point(ob, a, u, v, {}));
      }
  for (auto& s : starts) {
    double f = ob(s.data());
    if (f < best_f) {
      best_f = f;
      best = s;
    }
  }
  if (!spec.box) {
    for (const Fit* w : warm) {
      if (!w || !std::isfinite(w->loss)) continue;
      Start st = warm_start(*w, spec);
      if (st.x.size() != ob.dims()) continue;
      ob.fixed_x0 = st.x0;
      double f = ob(st.x.data());
      if (f < best_f) {
        best_f = f;
        best = st.x;
        best_x0 = st.x0;
      }
    }
    ob.fixed_x0 = best_x0;
  }
  if (best.empty()) return out;
  best_f = minimise(ob, best, 0.1);
  Par par = ob.to_par(best.data());
  X0 x0 = ob.fixed_x0;
  if (spec.box && !(have_ref && ref_solver.solve(ob.transformed(par.lambda), x0)))
    x0 = heuristic_x0(ob.transformed(par.lambda), spec);
  if (!std::isfinite(best_f)) return out;

  // Alternate least-squares initial states with a local parameter search (lambda
  // stays fixed from here on, since the state depends on the scale).
  if (spec.box) {
    ob.fit_lambda = false;
    ob.fixed_lambda = par.lambda;
    std::vector<double> x2;
    const std::size_t lam_at =
        1 + (spec.trend ? 1 : 0) + (spec.damped ? 1 : 0) + spec.seasons.size();
    for (std::size_t j = 0; j < best.size(); ++j)
      if (j != lam_at) x2.push_back(best[j]);
    best = x2;
  }
  ob.fixed_x0 = x0;
  auto alternate = [&]() {
    for (int round = 0; round < 2; ++round) {
      X0 ls;
      if (!least_squares_x0(ob.transformed(par.lambda), spec, par, ls)) break;
      ob.fixed_x0 = ls;
      std::vector<double> x2 = best;
      double f = minimise(ob, x2, 0.05);
      if (!(f <= best_f)) {
        // the state alone may still be better at the old parameters
        double f0 = ob(best.data());
        if (f0 < best_f) {
          best_f = f0;
          x0 = ls;
        } else {
          ob.fixed_x0 = x0;
        }
        break;
      }
      best = x2;
      best_f = f;
      x0 = ls;
      par = ob.to_par(best.data());
    }
  };
  alternate();
  // With its initial state solved for the parameters, the likelihood can have a
  // saddle where the alternation stops (typically gamma = 0, reached from the
  // regression state): probe each seasonal parameter a step either side, each with
  // its own least-squares state, and continue from the best probe that gains.
  if (!spec.seasons.empty()) {
    const std::size_t g0 = 1 + (spec.trend ? 1 : 0) + (spec.damped ? 1 : 0);
    std::vector<double> probe_best;
    X0 probe_x0;
    double probe_f = best_f;
    for (std::size_t i = 0; i < spec.seasons.size(); ++i)
      for (double delta : {-0.2, -0.1, 0.1, 0.2}) {
        std::vector<double> xp = best;
        xp[g0 + i] = std::clamp(xp[g0 + i] + delta, kGammaMin, kGammaMax);
        const Par pp = ob.to_par(xp.data());
        X0 ls;
        if (!least_squares_x0(ob.transformed(pp.lambda), spec, pp, ls)) continue;
        ob.fixed_x0 = ls;
        const double f = ob(xp.data());
        if (f < probe_f) {
          probe_f = f;
          probe_best = xp;
          probe_x0 = ls;
        }
      }
    ob.fixed_x0 = x0;
    if (!probe_best.empty()) {
      best = probe_best;
      best_f = probe_f;
      x0 = probe_x0;
      ob.fixed_x0 = x0;
      std::vector<double> x2 = best;
      const double f = minimise(ob, x2, 0.05);
      if (f < best_f) {
        best = x2;
        best_f = f;
      }
      par = ob.to_par(best.data());
      alternate();
    }
  }
  par = ob.to_par(best.data());
  out.par = par;
  out.x0 = x0;
  out.loss = best_f;
  out.z = ob.transformed(par.lambda);
  // AICc: parameters, initial states and the variance
  const double k = double(ob.dims() + (spec.box ? 1 : 0) + spec.states() + 1);
  const double nn = double(n_eff);
  out.aic = nn - k - 1.0 > 0.0 ? best_f + 2.0 * k + 2.0 * k * (k + 1.0) / (nn - k - 1.0) : kInf;
  const bool stable = classical(par) || admissible(spec, par);
  if (!stable) out.aic = kInf;
  return out;
}

// ARMA orders for a series of one-step errors (Hannan-Rissanen, AIC). Returns the
// chosen (p, q) and starting coefficients (AR then MA).
std::pair<int, int> choose_arma(const std::vector<double>& e, std::vector<double>& coef) {
  const std::size_t n = e.size();
  coef.clear();
  const std::size_t m = std::min<std::size_t>(10, n / 10);
  if (m < 2 * static_cast<std::size_t>(kBatsMaxArmaOrder) || n < 40) return {0, 0};
  // long AR fit for the innovations
  const Eigen::Index rows = static_cast<Eigen::Index>(n - m);
  Eigen::MatrixXd X(rows, static_cast<Eigen::Index>(m));
  Eigen::VectorXd Y(rows);
  for (Eigen::Index i = 0; i < rows; ++i) {
    const std::size_t t = static_cast<std::size_t>(i) + m;
    Y(i) = e[t];
    for (std::size_t k = 0; k < m; ++k) X(i, static_cast<Eigen::Index>(k)) = e[t - 1 - k];
  }
  Eigen::VectorXd phi = X.colPivHouseholderQr().solve(Y);
  std::vector<double> a(n, 0.0);
  for (Eigen::Index i = 0; i < rows; ++i)
    a[static_cast<std::size_t>(i) + m] = Y(i) - X.row(i).dot(phi);
  const std::size_t start = m + static_cast<std::size_t>(kBatsMaxArmaOrder);
  const std::size_t N = n - start;
  double base = 0;
  for (std::size_t t = start; t < n; ++t) base += e[t] * e[t];
  if (!(base > 0)) return {0, 0};
  double best_aic = double(N) * std::log(base / double(N));
  std::pair<int, int> best{0, 0};
  for (int p = 0; p <= kBatsMaxArmaOrder; ++p)
    for (int q = 0; q <= kBatsMaxArmaOrder; ++q) {
      if (p + q == 0) continue;
      Eigen::MatrixXd Z(static_cast<Eigen::Index>(N), p + q);
      Eigen::VectorXd W(static_cast<Eigen::Index>(N));
      for (std::size_t i = 0; i < N; ++i) {
        const std::size_t t = start + i;
        W(static_cast<Eigen::Index>(i)) = e[t];
        for (int k = 0; k < p; ++k)
          Z(static_cast<Eigen::Index>(i), k) = e[t - 1 - static_cast<std::size_t>(k)];
        for (int k = 0; k < q; ++k)
          Z(static_cast<Eigen::Index>(i), p + k) = a[t - 1 - static_cast<std::size_t>(k)];
      }
      Eigen::VectorXd c = Z.colPivHouseholderQr().solve(W);
      if (!c.allFinite()) continue;
      double ssr = (W - Z * c).squaredNorm();
      if (!(ssr > 0)) continue;
      double aic = double(N) * std::log(ssr / double(N)) + 2.0 * (p + q);
      if (aic < best_aic - 2.0) {  // a clear gain only
        best_aic = aic;
        best = {p, q};
        coef.assign(c.data(), c.data() + c.size());
      }
    }
  if (best.first + best.second > 0) {
    std::vector<double> ar(coef.begin(), coef.begin() + best.first);
    std::vector<double> ma(coef.begin() + best.first, coef.end());
    for (double& v : coef) v = std::clamp(v, -0.9, 0.9);
    if (!stationary(ar) || !invertible(ma)) std::fill(coef.begin(), coef.end(), 0.0);
  }
  return best;
}

// Season sets to try, from the selector's candidates (strongest first): each candidate
// that does not divide a stronger one (a season covers its own harmonics), and the
// main season (the longest whole multiple of the strongest) with the next candidate
// that is neither its divisor nor its multiple.
std::vector<std::vector<int>> season_sets_of(const std::vector<int>& cands) {
  std::vector<std::vector<int>> sets;
  if (cands.empty()) return sets;
  for (std::size_t i = 0; i < cands.size(); ++i) {
    bool harmonic = false;
    for (std::size_t j = 0; j < i; ++j) harmonic = harmonic || cands[j] % cands[i] == 0;
    if (!harmonic) sets.push_back({cands[i]});
  }
  const int s = cands.front();
  int main = s;
  for (int c : cands)
    if (c > main && c % s == 0) main = c;
  if (main != s) sets.push_back({main});
  for (int c : cands) {
    if (std::max(main, c) % std::min(main, c) == 0) continue;
    sets.push_back({std::min(main, c), std::max(main, c)});
    break;
  }
  std::sort(sets.begin(), sets.end());
  sets.erase(std::unique(sets.begin(), sets.end()), sets.end());
  return sets;
}

void write_ints(ByteWriter& w, const std::vector<int>& v) {
  std::vector<std::int64_t> x(v.begin(), v.end());
  w.i64_vector(x);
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

namespace {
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

namespace detail {
bool forgets_initial_state(const BatsParameters& b) {
  const Par p = to_par(b);
  return classical(p) || admissible(spec_of(b), p);
}
double box_cox(double y, double lambda) { return qtz::engine::box_cox(y, lambda); }
double inv_box_cox(double z, double lambda) { return qtz::engine::inv_box_cox(z, lambda); }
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
  const std::vector<double>& y = buffer_;
  const std::size_t n = y.size();
  std::size_t finite = 0;
  bool positive = true;
  double log_sum = 0;
  for (double v : y) {
    if (!std::isfinite(v)) continue;
    ++finite;
    if (v > 0)
      log_sum += std::log(v);
    else
      positive = false;
  }
  if (finite < static_cast<std::size_t>(kBatsMinTrainingSamples)) return false;
  // non-finite values other than NaN are missing values for training
  std::vector<double> yy(y);
  for (double& v : yy)
    if (!std::isfinite(v)) v = kNaN;

  std::vector<std::vector<int>> season_sets{{}};
  {
    std::vector<double> filled = yy;
    fill_non_finite_linear(filled);
    RegularFFTSeasonSelector selector(0.0, 0);
    const int limit = static_cast<int>(std::min<std::size_t>(n / 2, kMaxSeason));
    std::vector<int> cands;
    if (limit >= 2)
      for (int m : selector.season_lengths_limited(filled.data(), n, 5, limit))
        if (m >= 2 && static_cast<std::size_t>(m) * 2 <= n) cands.push_back(m);
    for (auto& ss : season_sets_of(cands)) season_sets.push_back(ss);
  }
  const bool box_ok = config_.box_cox_transform && positive;

  std::vector<Fit> leaders;  // the variants of lowest AICc, best first
  // Each variant without Box-Cox starts (among others) from the variants it extends:
  // the same trend with a subset of its seasons, and the simpler trend with the same
  // seasons. Season sets come ordered by size, so the subsets are fitted first.
  std::stable_sort(
      season_sets.begin(), season_sets.end(),
      [](const std::vector<int>& a, const std::vector<int>& b) { return a.size() < b.size(); });
  std::map<std::vector<int>, std::vector<Fit>> fitted;  // no Box-Cox, by trend form
  for (const auto& ss : season_sets) {
    std::vector<Fit> current(3);
    for (int trend = 0; trend < 3; ++trend)
      for (int box = 0; box < (box_ok ? 2 : 1); ++box) {
        Spec s;
        s.seasons = ss;
        s.trend = trend > 0;
        s.damped = trend == 2;
        s.box = box == 1;
        std::vector<const Fit*> warm;
        for (const auto& [sub, fits] : fitted)
          if (sub.size() < ss.size() && std::includes(ss.begin(), ss.end(), sub.begin(), sub.end()))
            warm.push_back(&fits[static_cast<std::size_t>(trend)]);
        if (trend > 0) warm.push_back(&current[static_cast<std::size_t>(trend - 1)]);
        Fit f = fit_variant(yy, log_sum, s, finite, warm);
        if (std::isfinite(f.aic)) {
          leaders.push_back(f);
          std::sort(leaders.begin(), leaders.end(),
                    [](const Fit& a, const Fit& b) { return a.aic < b.aic; });
          if (leaders.size() > kArmaCandidates) leaders.pop_back();
        }
        if (box == 0) current[static_cast<std::size_t>(trend)] = std::move(f);
      }
    fitted[ss] = std::move(current);
  }
  if (leaders.empty()) return false;
  Fit best = leaders.front();

  // ARMA errors for the leading variants: a variant whose smoothing absorbs the
  // autocorrelation (a damped trend, say) can lead without ARMA errors and still lose
  // to a plainer one with them.
  for (const Fit& lead : leaders) {
    std::vector<double> errs;
    std::size_t cnt;
    run_sse(lead.z, lead.par, lead.x0, cnt, &errs);
    std::vector<double> coef;
    auto [p, q] = choose_arma(errs, coef);
    if (p + q == 0) continue;
    // the chosen orders, and the first-order ones (the regressions of the errors
    // overfit when the smoothing has absorbed part of the autocorrelation)
    std::vector<std::pair<int, int>> orders{{p, q}};
    for (std::pair<int, int> o : {std::pair{1, 0}, std::pair{0, 1}})
      if (o != orders.front()) orders.push_back(o);
    for (auto [op, oq] : orders) {
      Spec s = lead.spec;
      s.p = op;
      s.q = oq;
      Fit f = fit_variant(yy, log_sum, s, finite, {&lead},
                          op == p && oq == q ? coef : std::vector<double>{});
      if (f.aic < best.aic) best = std::move(f);
    }
  }

  // Final pass with the chosen model.
  const Spec& sp = best.spec;
  Filter f;
  f.load(best.x0);
  double last = kNaN;
  for (std::size_t t = 0; t < n; ++t) {
    double e;
    last = filter_step(f, best.par, best.z[t], e);
  }
  params_.seasons = sp.seasons;
  params_.trend = sp.trend;
  params_.damped = sp.damped;
  params_.box_cox = sp.box;
  params_.lambda = sp.box ? best.par.lambda : 1.0;
  params_.alpha = best.par.alpha;
  params_.beta = best.par.beta;
  params_.phi = best.par.phi;
  params_.gamma = best.par.gamma;
  params_.ar = best.par.ar;
  params_.ma = best.par.ma;
  params_.aic = best.aic;
  level_ = f.l;
  trend_ = f.b;
  seasonal_.clear();
  phase_.clear();
  for (std::size_t i = 0; i < f.len.size(); ++i) {
    seasonal_.emplace_back(f.s.begin() + static_cast<std::ptrdiff_t>(f.off[i]),
                           f.s.begin() + static_cast<std::ptrdiff_t>(f.off[i] + f.len[i]));
    phase_.push_back(static_cast<std::int64_t>(f.pos[i]));
  }
  d_hist_.assign(f.dh, f.dh + sp.p);
  e_hist_.assign(f.eh, f.eh + sp.q);
  last_prediction_ = sp.box ? inv_box_cox(last, params_.lambda) : last;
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
