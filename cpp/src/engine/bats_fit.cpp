#include "bats_fit.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "qtz/common/optimize.hpp"
#include "qtz/engine/interpolators.hpp"
#include "qtz/engine/season_selector.hpp"

namespace qtz::engine::bats_fit {

namespace {

constexpr double kPhiMin = 0.8, kPhiMax = 0.98;
constexpr double kArmaBound = 0.98;
// Slow smoothing for the first least-squares initial state.
constexpr double kRefAlpha = 0.09, kRefBeta = 0.05;
// Leading variants (by AICc) tried with ARMA errors.
constexpr std::size_t kArmaCandidates = 3;
// Largest least-squares problem of the initial state.
constexpr std::size_t kMaxLeastSquaresStates = 400;
constexpr std::size_t kMaxLeastSquaresCells = std::size_t{1} << 22;

// How thoroughly one variant is fitted (bats.hpp: the full fit, and the quick fit of
// BatsConfig::quick).
struct Effort {
  int evaluations_per_dim = 100;        // Nelder-Mead budget of the first search
  int local_evaluations_per_dim = 100;  // and of the searches that follow it
  int rounds = 2;                       // alternations of initial state and parameters
  bool probe_seasons = true;            // seasonal probes past a saddle
  bool alpha_grid = true;               // three starting alphas (else 0.1 and 0.5)
};
const Effort kFullEffort{};
const Effort kQuickEffort{10, 6, 1, false, false};

// Sum of squared one-step errors and their count; +inf when the filter diverges.
double run_sse(const std::vector<double>& z, const Par& p, const X0& x0, std::size_t& count,
               std::vector<double>* errors = nullptr) {
  if (!errors && x0.seasonal.size() <= 1 && p.ar.empty() && p.ma.empty()) {
    // the common form (at most one season, no ARMA errors): the steps of filter_step
    // with its sums written out, in the same order
    double l = x0.level, b = x0.trend;
    thread_local std::vector<double> s;
    const bool seasonal = !x0.seasonal.empty();
    if (seasonal) s = x0.seasonal.front();
    const std::size_t m = seasonal ? s.size() : 0;
    const double gamma = seasonal ? p.gamma.front() : 0.0;
    std::size_t pos = 0;
    double sse = 0;
    std::size_t cnt = 0;
    for (std::size_t t = 0; t < z.size(); ++t) {
      double pred = l + p.phi * b;
      if (seasonal) pred += s[pos];
      pred += 0.0;  // the empty ARMA part
      if (!std::isfinite(pred)) {
        count = cnt;
        return kInf;
      }
      const bool seen = std::isfinite(z[t]);
      const double e = seen ? z[t] - pred : 0.0;
      const double d = 0.0 + e;
      l = l + p.phi * b + p.alpha * d;
      b = p.phi * b + p.beta * d;
      if (seasonal) {
        s[pos] += gamma * d;
        if (++pos == m) pos = 0;
      }
      if (seen) {
        sse += e * e;
        ++cnt;
      }
    }
    count = cnt;
    return sse;
  }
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
    long_season_ = false;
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
    if (build_long_season(spec, p, nodata)) return true;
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
    if (!solver_ && !long_season_) return false;
    std::vector<double> c;
    std::size_t cnt;
    if (!std::isfinite(run_sse(z, par_, zero_, cnt, &c))) return false;
    if (long_season_) {
      // (trend, seasonal indices) with the level at 0
      Eigen::VectorXd ts;
      if (!long_.solve(c, ts)) return false;
      out = zero_;
      std::size_t j = 0;
      if (spec_.trend) out.trend = ts(static_cast<Eigen::Index>(j++));
      std::vector<double>& sv = out.seasonal.front();
      double mean = 0;
      for (double& v : sv) mean += (v = ts(static_cast<Eigen::Index>(j++)));
      mean /= double(sv.size());
      for (double& v : sv) v -= mean;
      out.level = mean;
      return true;
    }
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
  // One season of at least kLongSeason and no missing value: the structured solve
  // (bats_season_solve.cpp) from two filter runs, instead of one run per state and a
  // dense decomposition of an n x k matrix.
  bool build_long_season(const Spec& spec, const Par& p, const std::vector<double>& nodata) {
    long_season_ = false;
    if (spec.seasons.size() != 1 || rows_.size() != nodata.size() ||
        static_cast<std::size_t>(spec.seasons.front()) < kLongSeason)
      return false;
    std::size_t cnt;
    std::vector<double> season, trend;
    X0 u = zero_;
    u.seasonal.front()[0] = 1;
    if (!std::isfinite(run_sse(nodata, p, u, cnt, &season))) return false;
    for (double& v : season) v = -v;
    if (spec.trend) {
      u = zero_;
      u.trend = 1;
      if (!std::isfinite(run_sse(nodata, p, u, cnt, &trend))) return false;
      for (double& v : trend) v = -v;
    }
    long_season_ = long_.build(season, spec.trend ? &trend : nullptr,
                               static_cast<std::size_t>(spec.seasons.front()));
    return long_season_;
  }

  Spec spec_;
  Par par_;
  X0 zero_;
  std::vector<std::size_t> rows_;
  std::optional<common::LeastSquaresSolver> solver_;
  SeasonStateSolver long_;
  bool long_season_ = false;
};

bool least_squares_x0(const std::vector<double>& z, const Spec& spec, const Par& p, X0& out) {
  StateSolver s;
  return s.build(z, spec, p) && s.solve(z, out);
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
    if (!kept_by_fit(spec, p)) return kInf;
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

double minimise(const Objective& ob, std::vector<double>& x, double step,
                int evaluations_per_dim = 100) {
  std::vector<double> lo, hi;
  ob.bounds(lo, hi);
  const Eigen::Index d = static_cast<Eigen::Index>(x.size());
  common::Bounds box{Eigen::Map<const Eigen::VectorXd>(lo.data(), d),
                     Eigen::Map<const Eigen::VectorXd>(hi.data(), d)};
  common::NelderMeadSettings opt;
  opt.initial_step = step;
  opt.max_evaluations = evaluations_per_dim * static_cast<int>(x.size());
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
                const std::vector<double>& arma_start = {}, const Effort& effort = kFullEffort) {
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
  const std::vector<double> alphas =
      effort.alpha_grid ? std::vector<double>{0.1, 0.5, 0.9} : std::vector<double>{0.1, 0.5};
  for (double a : alphas)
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
  best_f = minimise(ob, best, 0.1, effort.evaluations_per_dim);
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
    for (int round = 0; round < effort.rounds; ++round) {
      X0 ls;
      if (!least_squares_x0(ob.transformed(par.lambda), spec, par, ls)) break;
      ob.fixed_x0 = ls;
      std::vector<double> x2 = best;
      double f = minimise(ob, x2, 0.05, effort.local_evaluations_per_dim);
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
  if (effort.probe_seasons && !spec.seasons.empty()) {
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
  if (!kept_by_fit(spec, par)) out.aic = kInf;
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

}  // namespace

bool train(const std::vector<double>& y, const BatsConfig& config, Trained& out) {
  const bool box_cox_transform = config.box_cox_transform;
  const bool quick = config.quick;
  const Effort& effort = quick ? kQuickEffort : kFullEffort;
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
  if (quick) {
    // the quick fit: the given season alone (none when it does not fit twice)
    if (config.season >= 2 && static_cast<std::size_t>(config.season) * 2 <= n &&
        config.season <= kMaxSeason)
      season_sets = {{config.season}};
  } else {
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
  const bool box_ok = box_cox_transform && positive;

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
        if (quick && trend == 1) continue;  // the quick fit: no trend or a damped one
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
        Fit f = fit_variant(yy, log_sum, s, finite, warm, {}, effort);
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
    if (quick) break;  // the quick fit: no ARMA errors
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
                          op == p && oq == q ? coef : std::vector<double>{}, effort);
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
  BatsParameters& params = out.params;
  params.seasons = sp.seasons;
  params.trend = sp.trend;
  params.damped = sp.damped;
  params.box_cox = sp.box;
  params.lambda = sp.box ? best.par.lambda : 1.0;
  params.alpha = best.par.alpha;
  params.beta = best.par.beta;
  params.phi = best.par.phi;
  params.gamma = best.par.gamma;
  params.ar = best.par.ar;
  params.ma = best.par.ma;
  params.aic = best.aic;
  out.level = f.l;
  out.trend = f.b;
  out.seasonal.clear();
  out.phase.clear();
  for (std::size_t i = 0; i < f.len.size(); ++i) {
    out.seasonal.emplace_back(f.s.begin() + static_cast<std::ptrdiff_t>(f.off[i]),
                              f.s.begin() + static_cast<std::ptrdiff_t>(f.off[i] + f.len[i]));
    out.phase.push_back(static_cast<std::int64_t>(f.pos[i]));
  }
  out.d_hist.assign(f.dh, f.dh + sp.p);
  out.e_hist.assign(f.eh, f.eh + sp.q);
  out.last_prediction = sp.box ? inv_box_cox(last, params.lambda) : last;
  return true;
}

}  // namespace qtz::engine::bats_fit
