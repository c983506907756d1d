// ARIMA: the likelihood of an ARMA model with regressors, its conditional and exact
// fits.
#include "arima_fit.hpp"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <numbers>
#include <tuple>

#include "qtz/common/optimize.hpp"
#include "qtz/engine/arima_core.hpp"

namespace qtz::engine::arima {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kBox = 3.0;             // |transformed parameter| bound: partials up to tanh(3)
constexpr double kMinRoot = 1.005;       // refused: roots closer to the unit circle
constexpr double kScreenMinRoot = 1.02;  // the same for the conditional fits of a screened search
}  // namespace

// Likelihood of one parameter vector, with beta profiled by GLS.
struct LikelihoodWork {
  const std::vector<double>* w;
  const Eigen::MatrixXd* Z;  // n x k (constant column included)
  int p, q;
  SeasonalOrder s{};  // coordinates p + q .. hold the seasonal factors' partials

  // Degree of the expanded AR polynomial.
  std::size_t ar_degree() const {
    return static_cast<std::size_t>(p) + (s.any() ? static_cast<std::size_t>(s.m * s.P) : 0);
  }

  // The factors of coordinates x: non-seasonal (phi, theta) and seasonal (sphi, stheta).
  void split_factors(const Eigen::VectorXd& x, std::vector<double>& phi, std::vector<double>& theta,
                     std::vector<double>& sphi, std::vector<double>& stheta) const {
    auto decode = [&](int offset, int count, bool ma) {
      std::vector<double> part(static_cast<std::size_t>(count));
      for (int i = 0; i < count; ++i) part[static_cast<std::size_t>(i)] = std::tanh(x(offset + i));
      std::vector<double> a = pacf_to_ar(part);
      if (ma)
        for (double& t : a) t = -t;
      return a;
    };
    phi = decode(0, p, false);
    theta = decode(p, q, true);
    if (s.any()) {
      sphi = decode(p + q, s.P, false);
      stheta = decode(p + q + s.P, s.Q, true);
    } else {
      sphi.clear();
      stheta.clear();
    }
  }

  // The expanded polynomials of coordinates x.
  void split(const Eigen::VectorXd& x, std::vector<double>& phi, std::vector<double>& theta) const {
    if (!s.any()) {
      std::vector<double> part(static_cast<std::size_t>(p));
      for (int i = 0; i < p; ++i) part[static_cast<std::size_t>(i)] = std::tanh(x(i));
      phi = pacf_to_ar(part);
      part.assign(static_cast<std::size_t>(q), 0.0);
      for (int i = 0; i < q; ++i) part[static_cast<std::size_t>(i)] = std::tanh(x(p + i));
      theta = pacf_to_ar(part);
      for (double& t : theta) t = -t;
      return;
    }
    std::vector<double> ph, th, sph, sth;
    split_factors(x, ph, th, sph, sth);
    phi = expand_ar(ph, sph, s.m);
    theta = expand_ma(th, sth, s.m);
  }

  // Returns n log(SSR / n) + sum log F (the part of -2 loglik that varies); fills beta
  // and the sums when asked.
  double evaluate(const std::vector<double>& phi, const std::vector<double>& theta,
                  Eigen::VectorXd* beta, double* ssr_out, double* sumlog_out) const {
    const ArmaStateSpace ss(phi, theta);
    const std::size_t n = w->size();
    const Eigen::Index k = Z->cols();
    const std::size_t m = static_cast<std::size_t>(k) + 1;
    const std::size_t r = static_cast<std::size_t>(ss.dim());
    ArmaFilter f;
    ss.start(f);
    // One covariance recursion, m state vectors (data and each regressor column).
    std::vector<double> A(r * m, 0.0);   // column j = state of series j
    std::vector<double> Su(m * m, 0.0);  // upper triangle of the weighted cross products
    double sumlog = 0, product = 1;      // log F summed through products of a few F >= 1
    int pending = 0;
    std::vector<double> v(m);
    ArmaFilter cov = f;  // covariance bookkeeping uses the first state (data)
    const double* wt = w->data();
    for (std::size_t t = 0; t < n; ++t) {
      const double F = cov.steady ? 1.0 : cov.P[0];
      if (!(F > 0) || !std::isfinite(F)) return kInf;
      v[0] = wt[t] - A[0];
      for (std::size_t j = 1; j < m; ++j)
        v[j] = (*Z)(static_cast<Eigen::Index>(t), static_cast<Eigen::Index>(j - 1)) - A[j * r];
      if (!cov.steady) {
        // gains from the covariance recursion, which does not depend on the state
        double vv, FF;
        cov.a.assign(r, 0.0);
        ss.step(cov, 0.0, vv, FF);
        product *= F;
        if (++pending == 16 || product > 1e200) {
          sumlog += std::log(product);
          product = 1;
          pending = 0;
        }
      }
      const double* K = cov.K.data();
      const double inv = 1.0 / F;
      for (std::size_t a = 0; a < m; ++a) {
        const double va = v[a] * inv;
        double* row = Su.data() + a * m;
        for (std::size_t b = a; b < m; ++b) row[b] += va * v[b];
      }
      for (std::size_t j = 0; j < m; ++j) {
        double* st = A.data() + j * r;
        for (std::size_t i = 0; i < r; ++i) st[i] += K[i] * v[j];
        const double a0 = st[0];
        for (std::size_t i = 0; i + 1 < r; ++i) st[i] = ss.phi_[i] * a0 + st[i + 1];
        st[r - 1] = ss.phi_[r - 1] * a0;
      }
    }
    sumlog += std::log(product);
    Eigen::MatrixXd S =
        Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
            Su.data(), static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(m));
    double ssr = S(0, 0);
    if (k > 0) {
      Eigen::MatrixXd Szz = S.bottomRightCorner(k, k).selfadjointView<Eigen::Upper>();
      Eigen::VectorXd Szw = S.block(0, 1, 1, k).transpose();
      Eigen::LDLT<Eigen::MatrixXd> ldlt(Szz);
      if (ldlt.info() != Eigen::Success) return kInf;
      Eigen::VectorXd b = ldlt.solve(Szw);
      if (!b.allFinite()) return kInf;
      ssr -= Szw.dot(b);
      if (beta) *beta = b;
    } else if (beta) {
      beta->resize(0);
    }
    if (!(ssr > 0) || !std::isfinite(ssr)) return kInf;
    if (ssr_out) *ssr_out = ssr;
    if (sumlog_out) *sumlog_out = sumlog;
    return double(n) * std::log(ssr / double(n)) + sumlog;
  }
};

namespace {

// Conditional sum of squares objective of the ARMA residuals of x: the recursion
// starts at t = p (earlier innovations taken as 0) and the squares are summed from
// t = first (>= p), so that models of different orders can be compared on the same
// observations. Returns nc log(SSR / nc), nc = n - first. `e` is workspace (size n).
double css_objective(const std::vector<double>& x, const std::vector<double>& phi,
                     const std::vector<double>& theta, std::size_t first, std::vector<double>& e) {
  const std::size_t n = x.size(), p = phi.size(), q = theta.size();
  first = std::max(first, p);
  if (n <= first) return kInf;
  e.assign(n, 0.0);
  double ss = 0;
  for (std::size_t t = p; t < n; ++t) {
    double v = x[t];
    for (std::size_t i = 0; i < p; ++i) v -= phi[i] * x[t - 1 - i];
    for (std::size_t j = 0; j < q && j < t; ++j) v -= theta[j] * e[t - 1 - j];
    e[t] = v;
    if (t >= first) ss += v * v;
  }
  const double nc = double(n - first);
  if (!(ss > 0) || !std::isfinite(ss)) return kInf;
  return nc * std::log(ss / nc);
}

// Ordinary least squares of y on X (columns), residuals into res. False on failure.
bool ols(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, Eigen::VectorXd& coef,
         Eigen::VectorXd& res) {
  if (X.cols() == 0) {
    coef.resize(0);
    res = y;
    return true;
  }
  auto c = common::least_squares(X, y);
  if (!c) return false;
  coef = *c;
  res = y - X * coef;
  return true;
}

// Hannan-Rissanen starting values on the (demeaned / regressed) series x.
void hannan_rissanen(const std::vector<double>& x, int p, int q, std::vector<double>& phi,
                     std::vector<double>& theta) {
  phi.assign(static_cast<std::size_t>(p), 0.0);
  theta.assign(static_cast<std::size_t>(q), 0.0);
  const std::size_t n = x.size();
  if (p + q == 0) return;
  std::vector<double> e(n, 0.0);
  std::size_t m = 0;
  if (q > 0) {
    // long autoregression by Yule-Walker
    m = std::min<std::size_t>(n / 4, static_cast<std::size_t>(std::max(p, q) + 8));
    m = std::max<std::size_t>(m, 1);
    std::vector<double> acov(m + 1, 0.0);
    for (std::size_t l = 0; l <= m; ++l) {
      for (std::size_t t = l; t < n; ++t) acov[l] += x[t] * x[t - l];
      acov[l] /= double(n);
    }
    if (!(acov[0] > 0)) return;
    // Durbin-Levinson on the autocovariances
    std::vector<double> a(m, 0.0), prev(m, 0.0);
    double v = acov[0];
    for (std::size_t k = 0; k < m; ++k) {
      double num = acov[k + 1];
      for (std::size_t j = 0; j < k; ++j) num -= a[j] * acov[k - j];
      const double pk = num / v;
      prev = a;
      a[k] = pk;
      for (std::size_t j = 0; j < k; ++j) a[j] = prev[j] - pk * prev[k - 1 - j];
      v *= (1 - pk * pk);
      if (!(v > 0)) break;
    }
    for (std::size_t t = m; t < n; ++t) {
      double s = x[t];
      for (std::size_t j = 0; j < m; ++j) s -= a[j] * x[t - 1 - j];
      e[t] = s;
    }
  }
  const std::size_t start = m + static_cast<std::size_t>(std::max(p, q));
  if (n <= start + static_cast<std::size_t>(p + q) + 2) return;
  const Eigen::Index rows = static_cast<Eigen::Index>(n - start);
  Eigen::MatrixXd X(rows, p + q);
  Eigen::VectorXd y(rows);
  for (std::size_t t = start; t < n; ++t) {
    const Eigen::Index i = static_cast<Eigen::Index>(t - start);
    y(i) = x[t];
    for (int j = 0; j < p; ++j) X(i, j) = x[t - 1 - static_cast<std::size_t>(j)];
    for (int j = 0; j < q; ++j) X(i, p + j) = e[t - 1 - static_cast<std::size_t>(j)];
  }
  auto c = common::least_squares(X, y);
  if (!c) return;
  for (int j = 0; j < p; ++j) phi[static_cast<std::size_t>(j)] = (*c)(j);
  for (int j = 0; j < q; ++j) theta[static_cast<std::size_t>(j)] = (*c)(p + j);
}

// Transformed coordinates of (phi, theta); parameters outside the admissible region
// are shrunk towards 0 until they fit.
Eigen::VectorXd to_coordinates(std::vector<double> phi, std::vector<double> theta) {
  const int p = static_cast<int>(phi.size()), q = static_cast<int>(theta.size());
  Eigen::VectorXd x = Eigen::VectorXd::Zero(p + q);
  auto encode = [&](std::vector<double> a, int offset) {
    std::vector<double> part;
    for (int it = 0; it < 40; ++it) {
      if (ar_to_pacf(a, part)) {
        bool inside = true;
        for (double v : part) inside = inside && std::fabs(v) < std::tanh(kBox);
        if (inside) break;
      }
      for (double& v : a) v *= 0.8;
      part.clear();
    }
    if (part.size() != a.size()) part.assign(a.size(), 0.0);
    for (std::size_t i = 0; i < part.size(); ++i)
      x(offset + static_cast<int>(i)) = std::atanh(part[i]);
  };
  encode(phi, 0);
  for (double& t : theta) t = -t;
  encode(theta, p);
  return x;
}

}  // namespace

std::size_t min_observations(int p, int q, int k) {
  const int params = p + q + k + 1;
  return static_cast<std::size_t>(std::max(2 * params + 2, p + q + 4));
}

namespace fit_detail {

Prepared prepare(const std::vector<double>& w, const Eigen::MatrixXd& Zin, bool constant) {
  Prepared pr;
  const std::size_t n = w.size();
  if (static_cast<Eigen::Index>(n) != Zin.rows()) return pr;
  pr.Z = Zin;
  if (constant) {
    pr.Z.conservativeResize(static_cast<Eigen::Index>(n), Zin.cols() + 1);
    pr.Z.col(Zin.cols()).setOnes();
  }
  Eigen::VectorXd wy = Eigen::Map<const Eigen::VectorXd>(w.data(), static_cast<Eigen::Index>(n));
  Eigen::VectorXd res;
  if (!ols(pr.Z, wy, pr.coef, res)) return pr;
  pr.x.assign(res.data(), res.data() + res.size());
  pr.ok = true;
  return pr;
}

bool centred_on_zero(const std::vector<double>& x, double standard_errors) {
  const std::size_t n = x.size();
  if (n < 2) return true;
  double mean = 0;
  for (double v : x) mean += v;
  mean /= double(n);
  if (!std::isfinite(mean)) return true;
  std::vector<double> e(n);
  double correction = 0;
  for (std::size_t t = 0; t < n; ++t) correction += x[t] - mean;
  mean += correction / double(n);
  if (mean == 0.0) return true;
  for (std::size_t t = 0; t < n; ++t) e[t] = x[t] - mean;
  // long-run variance of the mean, in the unit-root test's Bartlett window
  const double s2 = bartlett_long_run_variance(e);
  // no spread at all around a mean that is not zero: a level
  if (!(s2 > 0)) return false;
  return std::fabs(mean) <= standard_errors * std::sqrt(s2 / double(n));
}

// True when every partial autocorrelation of phi and of -theta lies within `limit`.
bool within_partials(const std::vector<double>& phi, const std::vector<double>& theta,
                     double limit) {
  std::vector<double> part;
  if (!ar_to_pacf(phi, part)) return false;
  for (double v : part)
    if (!(std::fabs(v) < limit)) return false;
  std::vector<double> neg(theta);
  for (double& t : neg) t = -t;
  if (!ar_to_pacf(neg, part)) return false;
  for (double v : part)
    if (!(std::fabs(v) < limit)) return false;
  return true;
}

// Levenberg-Marquardt on the conditional residuals e_t (t >= p) in (phi, theta), with
// the exact derivatives of the residual recursion:
//   de_t/dphi_i   = -x_{t-1-i} - sum_j theta_j de_{t-1-j}/dphi_i,
//   de_t/dtheta_l = -e_{t-1-l} - sum_j theta_j de_{t-1-j}/dtheta_l.
// Steps that leave the admissible region (partials within tanh(kBox)) or do not lower
// the sum of squares are damped. False when the start is not admissible or the sums
// are not finite; phi and theta are then unchanged.
bool css_levenberg_marquardt(const std::vector<double>& x, std::vector<double>& phi,
                             std::vector<double>& theta, int iterations) {
  const std::size_t n = x.size(), p = phi.size(), q = theta.size(), dims = p + q;
  const double limit = std::tanh(kBox);
  if (dims == 0 || n <= p + dims || !within_partials(phi, theta, limit)) return false;
  std::vector<double> e(n), J(n * dims);
  auto sum_of_squares = [&](const std::vector<double>& ph, const std::vector<double>& th) {
    double ss = 0;
    std::fill(e.begin(), e.end(), 0.0);
    for (std::size_t t = p; t < n; ++t) {
      double v = x[t];
      for (std::size_t i = 0; i < p; ++i) v -= ph[i] * x[t - 1 - i];
      for (std::size_t j = 0; j < q && j < t; ++j) v -= th[j] * e[t - 1 - j];
      e[t] = v;
      ss += v * v;
    }
    return ss;
  };
  double ss = sum_of_squares(phi, theta);
  if (!std::isfinite(ss) || !(ss > 0)) return false;
  double lambda = 1e-3;
  std::vector<double> ph2(p), th2(q);
  Eigen::MatrixXd A(static_cast<Eigen::Index>(dims), static_cast<Eigen::Index>(dims));
  Eigen::VectorXd g(static_cast<Eigen::Index>(dims));
  for (int it = 0; it < iterations; ++it) {
    // residuals at the current point (e) and their derivatives, row t of J
    sum_of_squares(phi, theta);
    std::fill(J.begin(), J.end(), 0.0);
    A.setZero();
    g.setZero();
    for (std::size_t t = p; t < n; ++t) {
      double* row = J.data() + t * dims;
      for (std::size_t i = 0; i < p; ++i) row[i] = -x[t - 1 - i];
      for (std::size_t l = 0; l < q; ++l) row[p + l] = t >= l + 1 ? -e[t - 1 - l] : 0.0;
      for (std::size_t j = 0; j < q && j < t; ++j) {
        if (t - 1 - j < p) continue;
        const double* prev = J.data() + (t - 1 - j) * dims;
        for (std::size_t c = 0; c < dims; ++c) row[c] -= theta[j] * prev[c];
      }
      for (std::size_t a = 0; a < dims; ++a) {
        g(static_cast<Eigen::Index>(a)) += row[a] * e[t];
        for (std::size_t b = a; b < dims; ++b)
          A(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) += row[a] * row[b];
      }
    }
    Eigen::MatrixXd H = A.selfadjointView<Eigen::Upper>();
    if (!H.allFinite() || !g.allFinite()) return false;
    bool accepted = false;
    for (int tries = 0; tries < 12 && !accepted; ++tries) {
      Eigen::MatrixXd M = H;
      for (Eigen::Index d = 0; d < M.rows(); ++d) M(d, d) += lambda * std::max(H(d, d), 1e-12);
      Eigen::LDLT<Eigen::MatrixXd> ldlt(M);
      const Eigen::VectorXd step = ldlt.solve(-g);
      if (ldlt.info() != Eigen::Success || !step.allFinite()) {
        lambda *= 10;
        continue;
      }
      for (std::size_t i = 0; i < p; ++i) ph2[i] = phi[i] + step(static_cast<Eigen::Index>(i));
      for (std::size_t l = 0; l < q; ++l)
        th2[l] = theta[l] + step(static_cast<Eigen::Index>(p + l));
      const double ss2 = within_partials(ph2, th2, limit) ? sum_of_squares(ph2, th2) : kInf;
      if (std::isfinite(ss2) && ss2 <= ss) {
        const double drop = ss - ss2;
        phi = ph2;
        theta = th2;
        ss = ss2;
        lambda = std::max(lambda * 0.1, 1e-9);
        accepted = true;
        if (drop <= 1e-9 * ss || step.cwiseAbs().maxCoeff() < 1e-8) return true;
      } else {
        lambda *= 10;
      }
    }
    if (!accepted) return true;  // no descent: a (numerical) minimum
  }
  return true;
}

// Residuals e_t (t >= own, earlier ones 0) of the expanded polynomials into e; returns
// their sum of squares.
double css_residuals(const std::vector<double>& x, const std::vector<double>& phi,
                     const std::vector<double>& theta, std::size_t own, std::vector<double>& e) {
  const std::size_t n = x.size(), p = phi.size(), q = theta.size();
  e.assign(n, 0.0);
  // the expanded polynomials of seasonal models are sparse: loop over their non-zeros
  thread_local std::vector<std::size_t> ar_at, ma_at;
  ar_at.clear();
  ma_at.clear();
  for (std::size_t i = 0; i < p; ++i)
    if (phi[i] != 0.0) ar_at.push_back(i);
  for (std::size_t j = 0; j < q; ++j)
    if (theta[j] != 0.0) ma_at.push_back(j);
  double ss = 0;
  // until t = q some MA terms reach before the start; from there on all take part
  const std::size_t full = std::min(n, std::max(own, q));
  for (std::size_t t = own; t < full; ++t) {
    double v = x[t];
    for (std::size_t i : ar_at) v -= phi[i] * x[t - 1 - i];
    for (std::size_t j : ma_at)
      if (j < t) v -= theta[j] * e[t - 1 - j];
    e[t] = v;
    ss += v * v;
  }
  const std::size_t* ar_i = ar_at.data();
  const std::size_t* ma_j = ma_at.data();
  const std::size_t na = ar_at.size(), nm = ma_at.size();
  for (std::size_t t = full; t < n; ++t) {
    double v = x[t];
    for (std::size_t k = 0; k < na; ++k) v -= phi[ar_i[k]] * x[t - 1 - ar_i[k]];
    for (std::size_t k = 0; k < nm; ++k) v -= theta[ma_j[k]] * e[t - 1 - ma_j[k]];
    e[t] = v;
    ss += v * v;
  }
  return ss;
}

// The conditional sum of squares of a seasonal model minimised by Levenberg-Marquardt
// on the transformed coordinates u (finite-difference Jacobian of the residuals,
// steps clamped to the box). False when the sums are not finite at the start.
bool css_levenberg_marquardt_coords(const std::vector<double>& x, const LikelihoodWork& lw,
                                    Eigen::VectorXd& u, int iterations) {
  const Eigen::Index dims = u.size();
  const std::size_t n = x.size(), own = lw.ar_degree();
  if (dims == 0 || n <= own + static_cast<std::size_t>(dims) + 2) return false;
  const std::size_t rows = n - own;
  std::vector<double> ph, th, e, e2;
  auto sum_of_squares = [&](const Eigen::VectorXd& v, std::vector<double>& out) {
    lw.split(v, ph, th);
    return css_residuals(x, ph, th, own, out);
  };
  double ss = sum_of_squares(u, e);
  if (!std::isfinite(ss) || !(ss > 0)) return false;
  Eigen::MatrixXd J(static_cast<Eigen::Index>(rows), dims);
  double lambda = 1e-2;
  constexpr double h = 1e-6;
  for (int it = 0; it < iterations; ++it) {
    for (Eigen::Index c = 0; c < dims; ++c) {
      Eigen::VectorXd v = u;
      const double step = v(c) + h > kBox ? -h : h;
      v(c) += step;
      sum_of_squares(v, e2);
      for (std::size_t t = 0; t < rows; ++t)
        J(static_cast<Eigen::Index>(t), c) = (e2[own + t] - e[own + t]) / step;
    }
    const Eigen::Map<const Eigen::VectorXd> ev(e.data() + own, static_cast<Eigen::Index>(rows));
    const Eigen::MatrixXd H = J.transpose() * J;
    const Eigen::VectorXd g = J.transpose() * ev;
    if (!H.allFinite() || !g.allFinite()) return true;
    bool accepted = false;
    for (int tries = 0; tries < 10 && !accepted; ++tries) {
      Eigen::MatrixXd M = H;
      for (Eigen::Index d = 0; d < dims; ++d) M(d, d) += lambda * std::max(H(d, d), 1e-12);
      Eigen::LDLT<Eigen::MatrixXd> ldlt(M);
      const Eigen::VectorXd step = ldlt.solve(-g);
      if (ldlt.info() != Eigen::Success || !step.allFinite()) {
        lambda *= 10;
        continue;
      }
      const Eigen::VectorXd v = (u + step).cwiseMax(-kBox).cwiseMin(kBox);
      const double ss2 = sum_of_squares(v, e2);
      if (std::isfinite(ss2) && ss2 <= ss) {
        const double drop = ss - ss2;
        const double moved = (v - u).cwiseAbs().maxCoeff();
        u = v;
        std::swap(e, e2);
        ss = ss2;
        lambda = std::max(lambda * 0.1, 1e-9);
        accepted = true;
        if (drop <= 1e-9 * ss || moved < 1e-7) return true;
      } else {
        lambda *= 10;
      }
    }
    if (!accepted) return true;
  }
  return true;
}

// Seasonal models: Hannan-Rissanen start of the non-seasonal factors (seasonal ones
// at 0), then the conditional sum of squares minimised from t = p + mP.
CssStage css_stage_seasonal(const std::vector<double>& x, int p, int q, SeasonalOrder so,
                            std::size_t first, int iterations) {
  CssStage cs;
  std::vector<double> phi, theta;
  hannan_rissanen(x, p, q, phi, theta);
  const Eigen::VectorXd head = to_coordinates(phi, theta);
  cs.coords = Eigen::VectorXd::Zero(p + q + so.P + so.Q);
  cs.coords.head(p + q) = head;
  LikelihoodWork lw{nullptr, nullptr, p, q, so};
  first = std::max(first, lw.ar_degree());
  cs.used = x.size() > first ? x.size() - first : 0;
  if (!css_levenberg_marquardt_coords(x, lw, cs.coords, iterations > 0 ? iterations : 40))
    return cs;
  std::vector<double> e;
  lw.split(cs.coords, phi, theta);
  cs.value = css_objective(x, phi, theta, first, e);
  cs.ok = std::isfinite(cs.value) && !(cs.coords.cwiseAbs().maxCoeff() > kBox - 0.05);
  return cs;
}

// Hannan-Rissanen start, then the conditional sum of squares (summed from t = p)
// minimised; `value` is the criterion at the optimum summed from t = first instead
// (the common observations of a comparison of orders).
CssStage css_stage(const std::vector<double>& x, int p, int q, std::size_t first, SeasonalOrder so,
                   int iterations) {
  if (so.any()) return css_stage_seasonal(x, p, q, so, first, iterations);
  CssStage cs;
  std::vector<double> phi, theta;
  hannan_rissanen(x, p, q, phi, theta);
  cs.coords = to_coordinates(phi, theta);
  const std::size_t own = static_cast<std::size_t>(p);
  first = std::max(first, own);
  cs.used = x.size() > first ? x.size() - first : 0;
  const int dims = p + q;
  std::vector<double> e;
  if (dims == 0) {
    cs.value = css_objective(x, phi, theta, first, e);
    cs.ok = std::isfinite(cs.value);
    return cs;
  }
  LikelihoodWork lw{nullptr, nullptr, p, q};
  if (css_levenberg_marquardt(x, phi, theta, iterations > 0 ? iterations : 50)) {
    cs.coords = to_coordinates(phi, theta);
    lw.split(cs.coords, phi, theta);
    cs.value = css_objective(x, phi, theta, first, e);
    cs.ok = std::isfinite(cs.value) && !(cs.coords.cwiseAbs().maxCoeff() > kBox - 0.05);
    return cs;
  }
  // a start outside the admissible region: the simplex on the transformed parameters
  const common::Bounds box = common::Bounds::uniform(dims, -kBox, kBox);
  auto css = [&](const Eigen::VectorXd& v) {
    std::vector<double> ph, th;
    lw.split(v, ph, th);
    return css_objective(x, ph, th, own, e);
  };
  common::NelderMeadSettings s1;
  s1.initial_step = 0.05;
  s1.max_evaluations = 40 * dims + 40;
  s1.relative_tolerance = 1e-6;
  s1.min_simplex_size = 1e-4;
  common::OptimizeResult r1 = common::nelder_mead_bounded(css, cs.coords, box, s1);
  if (std::isfinite(r1.value)) cs.coords = r1.x;
  lw.split(cs.coords, phi, theta);
  cs.value = css_objective(x, phi, theta, first, e);
  // an optimum on the edge of the admissible region (a unit root) is refused without
  // the costly exact fit: such fits are refused anyway
  cs.ok = std::isfinite(cs.value) && !(cs.coords.cwiseAbs().maxCoeff() > kBox - 0.05);
  return cs;
}

double aicc_of(double loglik, double npar, double n) {
  const double aic = -2.0 * loglik + 2.0 * npar;
  const double den = n - npar - 1.0;
  return den > 0 ? aic + 2.0 * npar * (npar + 1.0) / den : kInf;
}

// The CSS stage as a fit: its coefficients, sigma2 = SSR / nc and the AICc of the
// conditional likelihood (for comparing orders; never a final model).
// True when the factor polynomials have no root within `limit` of the unit circle
// (the seasonal factors as polynomials in z^m).
bool roots_clear(const std::vector<double>& phi, const std::vector<double>& theta,
                 const std::vector<double>& sphi, const std::vector<double>& stheta, double limit) {
  auto clear = [&](const std::vector<double>& a, bool ma) {
    if (!ma) return min_root_modulus(a) >= limit;
    std::vector<double> neg(a);
    for (double& t : neg) t = -t;
    return min_root_modulus(neg) >= limit;
  };
  return clear(phi, false) && clear(theta, true) && clear(sphi, false) && clear(stheta, true);
}

ArmaFit css_fit(const CssStage& cs, int p, int q, bool constant, int k, int extra_params,
                SeasonalOrder so) {
  ArmaFit fit;
  fit.p = p;
  fit.q = q;
  fit.constant = constant;
  if (so.any()) fit.seasonal = so;
  if (!cs.ok || cs.used == 0) return fit;
  LikelihoodWork lw{nullptr, nullptr, p, q, so};
  lw.split_factors(cs.coords, fit.phi, fit.theta, fit.sphi, fit.stheta);
  // the exact fit refuses roots within kMinRoot of the unit circle, and it moves
  // roots that the conditional fit puts near the circle closer still: such
  // candidates are left out of the comparison
  if (!roots_clear(fit.phi, fit.theta, fit.sphi, fit.stheta, kScreenMinRoot)) return fit;
  const double nc = double(cs.used);
  fit.sigma2 = std::exp(cs.value / nc);
  fit.loglik = -0.5 * (nc * std::log(2.0 * std::numbers::pi * fit.sigma2) + nc);
  fit.n = cs.used;
  const int seasonal_params = so.any() ? so.P + so.Q : 0;
  fit.aicc = aicc_of(fit.loglik, double(p + q + seasonal_params + k + extra_params + 1), nc);
  fit.ok = std::isfinite(fit.aicc);
  return fit;
}

// Exact likelihood maximised from the CSS coordinates, on the least-squares residual.
ArmaFit exact_stage(const Prepared& pr, int p, int q, bool constant, int extra_params,
                    const Eigen::VectorXd& start, SeasonalOrder so) {
  ArmaFit fit;
  fit.p = p;
  fit.q = q;
  fit.constant = constant;
  if (so.any()) fit.seasonal = so;
  if (!pr.ok) return fit;
  // the residual is the data: the GLS coefficients of it on Z are the correction to
  // the least-squares ones
  const std::vector<double>& w = pr.x;
  const std::vector<double>& css_series = pr.x;
  const Eigen::MatrixXd& Z = pr.Z;
  const std::size_t n = w.size();
  const int k = static_cast<int>(Z.cols());
  LikelihoodWork lw{&w, &Z, p, q, so};
  const int seasonal_params = so.any() ? so.P + so.Q : 0;
  const int dims = p + q + seasonal_params;
  Eigen::VectorXd best = start;
  std::vector<double> phi, theta;
  if (dims > 0) {
    // -2 loglik per observation, in coordinates u with x = start + D u: D scales each
    // coordinate by the curvature of the conditional sum of squares there (cheap, and
    // close to that of the exact likelihood), so that the optimiser's first steps are
    // of the right size; the tolerances are those of the sum scaled alike
    const double per = 1.0 / double(n);
    Eigen::VectorXd D = Eigen::VectorXd::Ones(dims);
    {
      std::vector<double> e, ph, th;
      const std::size_t own = lw.ar_degree();
      const double nc = css_series.size() > own ? double(css_series.size() - own) : 0.0;
      auto css = [&](const Eigen::VectorXd& v) {
        lw.split(v, ph, th);
        return css_objective(css_series, ph, th, own, e);
      };
      const double c0 = nc > 0 ? css(start) : kInf;
      constexpr double h = 1e-3;
      for (int i = 0; i < dims && std::isfinite(c0); ++i) {
        if (start(i) + h > kBox || start(i) - h < -kBox) continue;
        Eigen::VectorXd at = start;
        at(i) = start(i) + h;
        const double cp = css(at);
        at(i) = start(i) - h;
        const double cm = css(at);
        const double curvature = (cp - 2.0 * c0 + cm) / (h * h * nc);
        if (std::isfinite(curvature) && curvature > 1e-6)
          D(i) = std::clamp(1.0 / std::sqrt(curvature), 1e-3, 1e3);
      }
    }
    common::Bounds box;
    box.lower = ((-kBox - start.array()) / D.array()).matrix();
    box.upper = ((kBox - start.array()) / D.array()).matrix();
    auto ml = [&](const Eigen::VectorXd& u) {
      std::vector<double> ph, th;
      Eigen::VectorXd v =
          (start.array() + D.array() * u.array()).cwiseMax(-kBox).cwiseMin(kBox).matrix();
      lw.split(v, ph, th);
      return per * lw.evaluate(ph, th, nullptr, nullptr, nullptr);
    };
    common::QuasiNewtonSettings s2;
    // seasonal models start from a close conditional optimum, and each of their
    // likelihood evaluations is costly (a large state until the filter is steady)
    s2.max_iterations = so.any() ? 12 + 2 * dims : 30 + 5 * dims;
    s2.gradient_tolerance = 1e-5 * per;
    s2.value_tolerance = 1e-10;
    common::OptimizeResult r2 = common::bfgs_bounded(ml, Eigen::VectorXd::Zero(dims), box, s2);
    if (!std::isfinite(r2.value)) return fit;
    best = (start.array() + D.array() * r2.x.array()).cwiseMax(-kBox).cwiseMin(kBox).matrix();
  }
  lw.split(best, phi, theta);
  Eigen::VectorXd beta;
  double ssr = 0, sumlog = 0;
  const double obj = lw.evaluate(phi, theta, &beta, &ssr, &sumlog);
  if (!std::isfinite(obj)) return fit;
  if (so.any()) {
    std::vector<double> ph, th, sph, sth;
    lw.split_factors(best, ph, th, sph, sth);
    if (!roots_clear(ph, th, sph, sth, kMinRoot)) return fit;
    fit.phi = ph;
    fit.theta = th;
    fit.sphi = sph;
    fit.stheta = sth;
  } else {
    if (min_root_modulus(phi) < kMinRoot) return fit;
    std::vector<double> neg(theta);
    for (double& t : neg) t = -t;
    if (min_root_modulus(neg) < kMinRoot) return fit;
    fit.phi = phi;
    fit.theta = theta;
  }
  if (beta.size() != pr.coef.size()) return fit;
  beta += pr.coef;
  fit.beta.assign(beta.data(), beta.data() + beta.size());
  fit.n = n;
  fit.sigma2 = ssr / double(n);
  fit.loglik =
      -0.5 * (double(n) * std::log(2.0 * std::numbers::pi * fit.sigma2) + sumlog + double(n));
  fit.aicc = aicc_of(fit.loglik, double(p + q + seasonal_params + k + extra_params + 1), double(n));
  fit.ok = std::isfinite(fit.aicc);
  return fit;
}

}  // namespace fit_detail

using fit_detail::css_stage;
using fit_detail::CssStage;
using fit_detail::exact_stage;
using fit_detail::prepare;
using fit_detail::Prepared;

ArmaFit fit_arma(const std::vector<double>& w, const Eigen::MatrixXd& Zin, int p, int q,
                 bool constant, int extra_params, SeasonalOrder so) {
  if (!so.any()) so = SeasonalOrder{};
  ArmaFit fit;
  fit.p = p;
  fit.q = q;
  fit.constant = constant;
  fit.seasonal = so;
  const int k = static_cast<int>(Zin.cols()) + (constant ? 1 : 0);
  const int ps = p + so.m * so.P, qs = q + so.m * so.Q;
  if (so.any() &&
      (std::max(ps, qs + 1) > kMaxStateDim || so.P > kMaxSeasonalOrder || so.Q > kMaxSeasonalOrder))
    return fit;
  if (w.size() < min_observations(ps, qs, k + extra_params) ||
      static_cast<Eigen::Index>(w.size()) != Zin.rows())
    return fit;
  const Prepared pr = prepare(w, Zin, constant);
  if (!pr.ok) return fit;
  const CssStage cs = css_stage(pr.x, p, q, static_cast<std::size_t>(ps), so);
  if (p + q + so.P + so.Q > 0 && std::isfinite(cs.value) && !cs.ok) return fit;
  if (so.any() && !cs.ok) return fit;
  return exact_stage(pr, p, q, constant, extra_params, cs.coords, so);
}

}  // namespace qtz::engine::arima
