// ARIMA: differencing, seasonal strength and the unit-root tests that choose the orders of
// differencing; lag polynomials and their roots.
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
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Seasons from which seasonal_strength slides its moving average.
constexpr std::size_t kSlidingSeason = 48;
}  // namespace

std::vector<double> difference(const std::vector<double>& y, int d) {
  std::vector<double> w = y;
  for (int k = 0; k < d; ++k) {
    if (w.size() <= 1) return {};
    for (std::size_t t = 0; t + 1 < w.size(); ++t) w[t] = w[t + 1] - w[t];
    w.pop_back();
  }
  return w;
}

std::vector<double> seasonal_difference(const std::vector<double>& y, int D, int m) {
  std::vector<double> w = y;
  const std::size_t lag = static_cast<std::size_t>(std::max(m, 1));
  for (int k = 0; k < D; ++k) {
    if (w.size() <= lag) return {};
    for (std::size_t t = 0; t + lag < w.size(); ++t) w[t] = w[t + lag] - w[t];
    w.resize(w.size() - lag);
  }
  return w;
}

std::vector<double> differencing_polynomial(int d, int D, int m) {
  std::vector<double> poly(1, 1.0);
  auto times = [&](std::size_t lag) {
    std::vector<double> next(poly.size() + lag, 0.0);
    for (std::size_t i = 0; i < poly.size(); ++i) {
      next[i] += poly[i];
      next[i + lag] -= poly[i];
    }
    poly = next;
  };
  for (int k = 0; k < d; ++k) times(1);
  for (int k = 0; k < D; ++k) times(static_cast<std::size_t>(m));
  return poly;
}

double seasonal_strength(const std::vector<double>& y, int m) {
  const std::size_t n = y.size();
  if (m < 2 || n < static_cast<std::size_t>(5 * m) / 2 + 1) return 0.0;
  const std::size_t M = static_cast<std::size_t>(m);
  // centred moving average of one season (2 x m for an even m): the sum of the window
  // [t - half, t + half] (even m: [t - half + 1, t + half - 1], with half the two ends)
  const std::size_t half = M / 2;
  const std::size_t width = M % 2 == 1 ? M : M - 1;
  const auto first = [&](std::size_t t) { return M % 2 == 1 ? t - half : t - half + 1; };
  // A long season of finite values moves each window's sum from the one before, summed
  // afresh every kFreshWindows windows so that rounding does not pile up: O(n) instead of
  // O(n m), and the same sums up to rounding.
  constexpr std::size_t kFreshWindows = 64;
  const bool slide = M >= kSlidingSeason &&
                     std::all_of(y.begin(), y.end(), [](double v) { return std::isfinite(v); });
  std::vector<double> detrended(n, kNaN);
  double sum = 0;
  for (std::size_t t = half; t + half < n; ++t) {
    const std::size_t i0 = first(t);
    if (!slide || (t - half) % kFreshWindows == 0) {
      sum = 0;
      for (std::size_t i = i0; i < i0 + width; ++i) sum += y[i];
    } else {
      sum += y[i0 + width - 1] - y[i0 - 1];  // in: the window's last value; out: the one before it
    }
    double s = sum;
    if (M % 2 == 0) s += 0.5 * (y[t - half] + y[t + half]);
    detrended[t] = y[t] - s / double(M);
  }
  // the season of each point: the mean of its phase over the nearest seven cycles, so
  // that a season that changes slowly is still a season
  constexpr std::size_t kCycles = 3;
  std::vector<double> season(n, kNaN);
  for (std::size_t t = 0; t < n; ++t) {
    if (std::isnan(detrended[t])) continue;
    double s = 0;
    std::size_t c = 0;
    for (std::size_t j = 1; j <= kCycles && j * M <= t; ++j)
      if (!std::isnan(detrended[t - j * M])) {
        s += detrended[t - j * M];
        ++c;
      }
    for (std::size_t j = 1; j <= kCycles && t + j * M < n; ++j)
      if (!std::isnan(detrended[t + j * M])) {
        s += detrended[t + j * M];
        ++c;
      }
    if (c == 0) return 0.0;
    season[t] = (s + detrended[t]) / double(c + 1);
  }
  double sr = 0, srr = 0, s_sr = 0, s_srr = 0;
  std::size_t k = 0;
  for (std::size_t t = 0; t < n; ++t) {
    if (std::isnan(detrended[t])) continue;
    const double season_plus_rem = detrended[t];
    const double rem = detrended[t] - season[t];
    sr += season_plus_rem;
    srr += season_plus_rem * season_plus_rem;
    s_sr += rem;
    s_srr += rem * rem;
    ++k;
  }
  if (k < 2) return 0.0;
  const double var_all = srr / double(k) - (sr / double(k)) * (sr / double(k));
  const double var_rem = s_srr / double(k) - (s_sr / double(k)) * (s_sr / double(k));
  if (!(var_all > 0)) return 0.0;
  return std::clamp(1.0 - var_rem / var_all, 0.0, 1.0);
}

int nsdiffs(const std::vector<double>& y, int m) {
  constexpr double kThreshold = 0.64;
  return seasonal_strength(y, m) >= kThreshold ? 1 : 0;
}

namespace {
// Coefficients c_1.. of (1 + s sum a_i B^i)(1 + s sum b_j B^{jm}) = 1 + s sum c_k B^k,
// s = sign (-1 for AR polynomials, +1 for MA polynomials).
std::vector<double> multiply_factors(const std::vector<double>& a, const std::vector<double>& b,
                                     int m, double sign) {
  const std::size_t M = static_cast<std::size_t>(m);
  std::vector<double> left(a.size() + 1, 0.0), right(b.size() * M + 1, 0.0);
  left[0] = right[0] = 1.0;
  for (std::size_t i = 0; i < a.size(); ++i) left[i + 1] = sign * a[i];
  for (std::size_t j = 0; j < b.size(); ++j) right[(j + 1) * M] = sign * b[j];
  std::vector<double> prod(left.size() + right.size() - 1, 0.0);
  for (std::size_t i = 0; i < left.size(); ++i)
    for (std::size_t j = 0; j < right.size(); ++j) prod[i + j] += left[i] * right[j];
  std::vector<double> c(prod.size() - 1);
  for (std::size_t k = 1; k < prod.size(); ++k) c[k - 1] = sign * prod[k];
  return c;
}
}  // namespace

std::vector<double> expand_ar(const std::vector<double>& phi, const std::vector<double>& sphi,
                              int m) {
  if (sphi.empty()) return phi;
  return multiply_factors(phi, sphi, m, -1.0);
}

std::vector<double> expand_ma(const std::vector<double>& theta, const std::vector<double>& stheta,
                              int m) {
  if (stheta.empty()) return theta;
  return multiply_factors(theta, stheta, m, 1.0);
}

double bartlett_long_run_variance(const std::vector<double>& e) {
  const std::size_t n = e.size();
  const std::size_t lag =
      static_cast<std::size_t>(std::trunc(4.0 * std::pow(double(n) / 100.0, 0.25)));
  double s2 = 0;
  for (std::size_t t = 0; t < n; ++t) s2 += e[t] * e[t];
  for (std::size_t l = 1; l <= lag && l < n; ++l) {
    double g = 0;
    for (std::size_t t = l; t < n; ++t) g += e[t] * e[t - l];
    s2 += 2.0 * (1.0 - double(l) / double(lag + 1)) * g;
  }
  s2 /= double(n);
  return s2;
}

double kpss_statistic(const double* y, std::size_t n) {
  if (n < 2) return 0.0;
  double mean = 0;
  for (std::size_t t = 0; t < n; ++t) mean += y[t];
  mean /= double(n);
  std::vector<double> e(n);
  for (std::size_t t = 0; t < n; ++t) e[t] = y[t] - mean;
  double s = 0, eta = 0;
  for (std::size_t t = 0; t < n; ++t) {
    s += e[t];
    eta += s * s;
  }
  const double s2 = bartlett_long_run_variance(e);
  if (!(s2 > 0)) return 0.0;
  return eta / (double(n) * double(n) * s2);
}

int ndiffs(const std::vector<double>& y, int max_d) {
  constexpr double kCritical = 0.463;
  std::vector<double> w = y;
  int d = 0;
  while (d < max_d) {
    if (w.size() < 8) break;
    auto [lo, hi] = std::minmax_element(w.begin(), w.end());
    if (*hi - *lo <= 1e-12 * std::max(1.0, std::fabs(*hi))) break;  // constant
    if (kpss_statistic(w.data(), w.size()) <= kCritical) break;
    w = difference(w, 1);
    if (w.size() < 8) break;
    ++d;
  }
  return d;
}

std::vector<double> pacf_to_ar(const std::vector<double>& partials) {
  const std::size_t p = partials.size();
  std::vector<double> a(p, 0.0), prev(p, 0.0);
  for (std::size_t k = 0; k < p; ++k) {
    prev = a;
    a[k] = partials[k];
    for (std::size_t j = 0; j < k; ++j) a[j] = prev[j] - partials[k] * prev[k - 1 - j];
  }
  return a;
}

bool ar_to_pacf(const std::vector<double>& phi, std::vector<double>& partials) {
  std::vector<double> a = phi;
  const std::size_t p = a.size();
  partials.assign(p, 0.0);
  for (std::size_t k = p; k-- > 0;) {
    const double pk = a[k];
    if (!(std::fabs(pk) < 1.0)) return false;
    partials[k] = pk;
    std::vector<double> b(k);
    const double den = 1.0 - pk * pk;
    for (std::size_t j = 0; j < k; ++j) b[j] = (a[j] + pk * a[k - 1 - j]) / den;
    for (std::size_t j = 0; j < k; ++j) a[j] = b[j];
  }
  return true;
}

double min_root_modulus(const std::vector<double>& a) {
  std::size_t k = a.size();
  while (k > 0 && a[k - 1] == 0.0) --k;
  if (k == 0) return kInf;
  // Roots of 1 - a1 z - ... - ak z^k are the reciprocals of the eigenvalues of the
  // companion matrix of z^k - a1 z^{k-1} - ... - ak.
  Eigen::MatrixXd C =
      Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(k));
  for (std::size_t j = 0; j < k; ++j) C(0, static_cast<Eigen::Index>(j)) = a[j];
  for (std::size_t i = 1; i < k; ++i)
    C(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i - 1)) = 1.0;
  Eigen::EigenSolver<Eigen::MatrixXd> es(C, false);
  if (es.info() != Eigen::Success) return 0.0;
  double mx = 0;
  for (Eigen::Index i = 0; i < es.eigenvalues().size(); ++i)
    mx = std::max(mx, std::abs(es.eigenvalues()(i)));
  return mx > 0 ? 1.0 / mx : kInf;
}

double long_run_gain(const std::vector<double>& phi, const std::vector<double>& theta) {
  double ar = 1.0, ma = 1.0;
  for (double a : phi) ar -= a;
  for (double b : theta) ma += b;
  // a stationary AR polynomial is positive at 1, an invertible MA one not negative
  if (!(ar > 0)) return kInf;
  return std::fabs(ma) / ar;
}

}  // namespace qtz::engine::arima
